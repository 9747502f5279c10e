// Private namespaces for the fuzz targets that use kernel interfaces, so that the machine's own stay
// untouched.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "log.h"

namespace fuzz {

inline void write_id_map(const char *file, const char *content) {
        int fd = open(file, O_WRONLY | O_CLOEXEC);
        assert_se(fd >= 0);
        assert_se(write(fd, content, strlen(content)) == (ssize_t) strlen(content));
        close(fd);
}

// New namespaces of the CLONE_NEW* flags; unprivileged, inside a user namespace of our own that makes
// us root over them.
inline void enter_private_namespaces(int flags) {
        if (unshare(flags) == 0)
                return;
        char uid_map[64], gid_map[64];
        snprintf(uid_map, sizeof uid_map, "0 %u 1", getuid());
        snprintf(gid_map, sizeof gid_map, "0 %u 1", getgid());
        assert_se(unshare(CLONE_NEWUSER | flags) == 0);
        write_id_map("/proc/self/setgroups", "deny");
        write_id_map("/proc/self/uid_map", uid_map);
        write_id_map("/proc/self/gid_map", gid_map);
}

} // namespace fuzz
