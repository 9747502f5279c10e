// Evidence of virtualization for detection tests: inside a sandbox, /sys and /proc replaced by trees a
// test adds the files of another machine to.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "sandbox.h"

namespace vxtest {

// A file of evidence with its content, or a directory (nullopt).
using Evidence = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Replaces /sys with an empty tmpfs and /proc with a tmpfs whose entries link to the real ones, so that
// a test can add files the kernel would show on another machine.
inline void fake_sys_and_proc() {
        ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        make_dir("/run/real-proc");
        bind_mount("/proc", "/run/real-proc");
        ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        for (const std::string &name : entries("/run/real-proc"))
                ASSERT_EQ(symlink(("/run/real-proc/" + name).c_str(), ("/proc/" + name).c_str()), 0) << name;
}

// Puts one piece of evidence in place, replacing the link to the real /proc entry it lies under.
inline void put_evidence(const std::string &path, const std::optional<std::string> &content) {
        if (path.starts_with("/proc/")) {
                std::string top = path.substr(0, path.find('/', 6));
                struct stat st;
                if (lstat(top.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                        ASSERT_EQ(unlink(top.c_str()), 0);
                }
        }
        if (!content) {
                make_dirs(path);
                return;
        }
        if (std::string parent = path.substr(0, path.rfind('/')); !parent.empty())
                make_dirs(parent);
        write_file(path, *content);
}

inline void put_evidence(const Evidence &evidence) {
        for (const auto &[path, content] : evidence)
                ASSERT_NO_FATAL_FAILURE(put_evidence(path, content));
}

} // namespace vxtest
