// Another program on a test's bus, served by the test's own connection.
#include "bus-peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <system_error>

#include "time-util.h"

namespace vxtest {

void BusPeer::start(const std::function<void()> &exec_in_child) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                throw std::system_error(errno, std::generic_category(), "pipe2");
        pid_ = fork();
        if (pid_ < 0)
                throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) {
                if (dup2(p[1], STDOUT_FILENO) < 0 || dup2(p[1], STDERR_FILENO) < 0)
                        _exit(127);
                exec_in_child();
                _exit(127);
        }
        close(p[1]);
        out_.reset(p[0]);
}

BusPeer::BusPeer(const std::vector<std::string> &argv) {
        start([&] {
                std::vector<char *> v;
                for (const std::string &a : argv)
                        v.push_back(const_cast<char *>(a.c_str()));
                v.push_back(nullptr);
                execv(v[0], v.data());
        });
}

BusPeer::BusPeer(const std::function<int()> &fn) {
        start([&] { _exit(fn()); });
}

BusPeer::~BusPeer() {
        if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
        }
}

std::string BusPeer::read_line(uint64_t timeout_usec) {
        usec_t deadline = now(CLOCK_MONOTONIC) + timeout_usec;
        for (;;) {
                if (size_t e = unread_.find('\n'); e != std::string::npos) {
                        std::string line = unread_.substr(0, e);
                        unread_.erase(0, e + 1);
                        return line;
                }
                usec_t n = now(CLOCK_MONOTONIC);
                if (n >= deadline)
                        throw std::runtime_error("no line from the bus peer in time: " + unread_);
                struct pollfd fd = {.fd = out_.get(), .events = POLLIN, .revents = 0};
                int r = poll(&fd, 1, static_cast<int>((deadline - n) / 1000) + 1);
                if (r < 0 && errno != EINTR)
                        throw std::system_error(errno, std::generic_category(), "poll");
                if (r <= 0)
                        continue;
                char buf[4096];
                ssize_t k = read(out_.get(), buf, sizeof(buf));
                if (k < 0 && errno == EINTR)
                        continue;
                if (k <= 0)
                        throw std::runtime_error("the bus peer's output ended: " + unread_);
                unread_.append(buf, static_cast<size_t>(k));
        }
}

std::string BusPeer::serve(vx_bus *service, const std::function<void(const std::string &)> &on_line,
                           uint64_t timeout_usec) {
        std::string output = unread_;
        unread_.clear();
        size_t line_start = 0;
        usec_t deadline = now(CLOCK_MONOTONIC) + timeout_usec;
        bool eof = false;
        while (!eof) {
                if (now(CLOCK_MONOTONIC) >= deadline)
                        throw std::runtime_error("the bus peer did not finish in time: " + output);
                int r;
                while ((r = vx_bus_process(service, nullptr)) > 0)
                        ;
                if (r < 0)
                        throw std::system_error(-r, std::generic_category(), "vx_bus_process");

                struct pollfd fds[2] = {{.fd = out_.get(), .events = POLLIN, .revents = 0},
                                        {.fd = vx_bus_get_fd(service),
                                         .events = static_cast<short>(vx_bus_get_events(service)),
                                         .revents = 0}};
                if (poll(fds, 2, 100) < 0 && errno != EINTR)
                        throw std::system_error(errno, std::generic_category(), "poll");
                if (!(fds[0].revents & (POLLIN | POLLHUP)))
                        continue;
                char buf[4096];
                ssize_t n = read(out_.get(), buf, sizeof(buf));
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0) {
                        eof = true;
                        continue;
                }
                output.append(buf, static_cast<size_t>(n));
                for (size_t e; (e = output.find('\n', line_start)) != std::string::npos; line_start = e + 1)
                        if (on_line)
                                on_line(output.substr(line_start, e - line_start));
        }

        int s;
        if (waitpid(pid_, &s, 0) != pid_)
                throw std::system_error(errno, std::generic_category(), "waitpid");
        pid_ = 0;
        status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
        return output;
}

std::string with_python_peer(const std::string &script, vx_bus *bus, const std::string &address,
                             const std::function<void(const std::string &unique, pid_t pid)> &body) {
        BusPeer peer({"/usr/bin/python3", script, address});
        bool ran = false;
        std::string out = peer.serve(bus, [&](const std::string &line) {
                std::istringstream words(line);
                std::string word, unique;
                pid_t pid = 0;
                if (ran || !(words >> word >> unique >> pid) || word != "ready")
                        return;
                ran = true;
                body(unique, pid);
                EXPECT_GE(vx_bus_call_method(bus, unique.c_str(), "/", "io.vexmora.Test", "Quit", nullptr, nullptr, ""),
                          0);
        });
        EXPECT_TRUE(ran) << out;
        EXPECT_EQ(peer.status(), 0) << out;
        return out;
}

} // namespace vxtest
