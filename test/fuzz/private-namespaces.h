// Private namespaces for the fuzz targets that use kernel interfaces, so that the machine's own stay
// untouched.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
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

// Makes this process PID 1 of new PID and mount namespaces, on no container manager, with a tmpfs over
// /sys/firmware for the firmware's stand-ins; the parent waits for it and ends as it did. False where
// the kernel refuses the namespaces: nothing was mounted then.
inline bool become_firmware_pid1() {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) < 0)
                return false;
        pid_t pid = fork();
        assert_se(pid >= 0);
        if (pid > 0) {
                int status;
                assert_se(waitpid(pid, &status, 0) == pid);
                if (WIFSIGNALED(status)) {
                        signal(WTERMSIG(status), SIG_DFL);
                        raise(WTERMSIG(status));
                }
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        setenv("container", "", 1);
        assert_se(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) >= 0);
        assert_se(mount("tmpfs", "/sys/firmware", "tmpfs", 0, "mode=0755") >= 0);
        return true;
}

} // namespace fuzz
