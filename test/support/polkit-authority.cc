// The stand-in polkit authority of the tests.
#include "polkit-authority.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <vector>

namespace vxtest {

// Runs a Python script as a child process and gathers what it prints over a pipe. The constructor
// starts the script and waits for a first line "ready"; calls() then drains the pipe without
// waiting and returns the lines gathered since. Both go through read_lines(), which keeps an
// unfinished line in buffer_ until its newline arrives. The destructor ends the child and reaps
// it.
static constexpr const char *python = "/usr/bin/python3";
static constexpr const char *script = VX_TEST_SOURCE_DIR "/test/support/polkit-authority.py";

bool PolkitAuthority::available() {
        pid_t pid = fork();
        if (pid < 0)
                return false;
        if (pid == 0) {
                int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0)
                        _exit(127);
                // The interpreter exits with 0 only if the imports succeed; a failed exec falls
                // through to 127.
                execl(python, python, "-c", "import dbus, dbus.mainloop.glib, gi.repository.GLib",
                      static_cast<char *>(nullptr));
                _exit(127);
        }
        int s;
        return waitpid(pid, &s, 0) == pid && WIFEXITED(s) && WEXITSTATUS(s) == 0;
}

PolkitAuthority::PolkitAuthority(const std::string &address, bool ordered_details, const std::string &delayed_allow) {
        // A named string, since argv keeps a pointer into it until the exec.
        std::string allow = "--allow-after=" + delayed_allow;
        std::vector<const char *> argv = {python, script, address.c_str()};
        if (ordered_details)
                argv.push_back("--ordered-details");
        if (!delayed_allow.empty())
                argv.push_back(allow.c_str());
        argv.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                throw std::system_error(errno, std::generic_category(), "pipe2");
        pid_ = fork();
        if (pid_ < 0)
                throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) {
                // The duplicate does not inherit close-on-exec, so it alone survives into the
                // script.
                if (dup2(p[1], STDOUT_FILENO) < 0)
                        _exit(127);
                execv(python, const_cast<char *const *>(argv.data()));
                _exit(127);
        }
        // While this copy stayed open, the script's death would not show as end of file.
        close(p[1]);
        out_.reset(p[0]);
        // Reading its first line is the wait.
        for (int i = 0; i < 600 && lines_.empty(); i++)
                read_lines(100);
        if (lines_.empty() || lines_[0] != "ready")
                throw std::runtime_error("the polkit authority did not start: " + buffer_);
        // Drops "ready", so that calls() returns only what came later.
        lines_.clear();
}

PolkitAuthority::~PolkitAuthority() {
        if (pid_ > 0) {
                kill(pid_, SIGTERM);
                waitpid(pid_, nullptr, 0);
        }
}

void PolkitAuthority::read_lines(int timeout_ms) {
        struct pollfd p = {.fd = out_.get(), .events = POLLIN, .revents = 0};
        while (poll(&p, 1, timeout_ms) > 0) {
                char buf[4096];
                ssize_t n = read(out_.get(), buf, sizeof buf);
                if (n <= 0)
                        break;
                buffer_.append(buf, static_cast<size_t>(n));
                // With "a\nb" buffered, "a" becomes a line and "b" waits for its newline.
                for (size_t e; (e = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, e + 1))
                        lines_.push_back(buffer_.substr(0, e));
                // Once something came, take only what is already there.
                timeout_ms = 0;
        }
}

std::vector<std::string> PolkitAuthority::calls() {
        read_lines(0);
        return lines_;
}

} // namespace vxtest
