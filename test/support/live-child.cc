// Child processes that wait, released by a byte on a pipe. Not by the pipe's end of file: a child forked
// later inherits the write end, and the first could not end while the second lives.
#include "live-child.h"
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

namespace vxtest {

LiveChild::LiveChild(const std::function<void()> &setup) {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) < 0)
                throw std::system_error(errno, std::generic_category(), "pipe2");
        OwnedFd ready_read{ready[0]}, ready_write{ready[1]};
        if (pipe2(release, O_CLOEXEC) < 0)
                throw std::system_error(errno, std::generic_category(), "pipe2");
        // The parent keeps the read end too, so that releasing a child that has died raises no SIGPIPE.
        release_read_.reset(release[0]);
        release_.reset(release[1]);

        pid_ = fork();
        if (pid_ < 0)
                throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) {
                release_.reset();
                if (setup)
                        setup();
                (void) !write(ready_write.get(), "x", 1);
                char c;
                (void) !read(release_read_.get(), &c, 1);
                vxtest::exit_child(0);
        }
        ready_write.reset();
        char c;
        if (read(ready_read.get(), &c, 1) != 1) {
                reap();
                throw std::system_error(ECHILD, std::generic_category(), "child ended before it was ready");
        }
}

void LiveChild::reap() {
        if (pid_ <= 0)
                return;
        (void) !write(release_.get(), "x", 1);
        release_.reset();
        release_read_.reset();
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR)
                ;
        pid_ = 0;
}

} // namespace vxtest
