// A scratch directory for the targets that read files, made on first use and removed at exit: in memory
// (/dev/shm) where there is one, so that a file written for each input costs no write-back to a disk.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "log.h"
#include "rm-rf.h"

namespace fuzz {

// "<base>/<name>-XXXXXX" for mkdtemp() and mkstemp(), the base /dev/shm when writable, else /tmp.
inline std::string scratch_template(const char *name) {
        return std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") + name + "-XXXXXX";
}

// A new directory of scratch_template().
inline std::string make_scratch_dir(const char *name) {
        std::string t = scratch_template(name);
        assert_se(mkdtemp(t.data()));
        return t;
}

struct ScratchDir {
        std::string dir;
        explicit ScratchDir(const char *name) : dir(make_scratch_dir(name)) {}
        ~ScratchDir() { (void) rm_rf_at(AT_FDCWD, dir.c_str(), RmRfFlags(RM_RF_ROOT | RM_RF_PHYSICAL)); }
        ScratchDir(const ScratchDir &) = delete;
        ScratchDir &operator=(const ScratchDir &) = delete;

        // The file name in the directory, holding text alone; returns its path. The file is new each time:
        // one truncated while it holds data is written out at its close (ext4 does so for a file replaced
        // that way), which on a busy disk costs milliseconds per input.
        std::string put(const std::string &name, const std::string &text, mode_t mode = 0644) const {
                std::string path = dir + "/" + name;
                (void) unlink(path.c_str());
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
                assert_se(fd >= 0);
                assert_se(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
                close(fd);
                return path;
        }
};

} // namespace fuzz
