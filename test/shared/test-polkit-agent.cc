// The polkit text agent, played by a stub put over its path in a private mount namespace: when it starts,
// with which arguments, how long the call waits for it, and that it is stopped again.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "polkit-agent.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "time-util.h"

namespace {

constexpr char kAgentPath[] = "/usr/bin/pkttyagent";
constexpr char kState[] = "/run/agent";

// Logs each start with its arguments, tells the test on a FIFO and waits for its go ahead there before it
// closes the notification descriptor, as the real agent does once it is registered; with $STUCK it never
// does.
constexpr char kStubAgent[] = "#!/bin/sh\n"
                              "echo \"$$ $*\" >>/run/agent/log\n"
                              "[ -n \"$STUCK\" ] && exec sleep 600\n"
                              "echo started >/run/agent/started\n"
                              "read go </run/agent/go\n"
                              "eval \"exec $2>&-\"\n"
                              "exec sleep 600\n";

// Runs body in a new session of a sandbox that has the stub agent, as uid 65534 once it has taken the
// pseudo-terminal for its controlling terminal; before that it checks that nothing starts without a
// controlling terminal, or as root.
void with_stub_agent(const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                if (!vxtest::install_stub_program(kAgentPath, kStubAgent))
                        GTEST_SKIP() << "no overlay on /usr/bin: " << strerror(errno);
                vxtest::make_dir(kState, 0777);
                for (const char *fifo : {"/run/agent/started", "/run/agent/go"}) {
                        ASSERT_EQ(mkfifo(fifo, 0666), 0);
                        ASSERT_EQ(chmod(fifo, 0666), 0); // beyond the umask: the agent runs as 65534
                }
                vxtest::run_in_new_session([&] {
                        ASSERT_EQ(setenv("HOME", "/", 1), 0);
                        ASSERT_EQ(geteuid(), 0u);
                        EXPECT_EQ(polkit_agent_open(), 0) << "no controlling terminal";

                        signal(SIGHUP, SIG_IGN); // the terminal hangs up when its master closes at the end
                        vxtest::Pty pty;
                        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                        EXPECT_EQ(polkit_agent_open(), 0) << "root needs no agent";
                        EXPECT_FALSE(vxtest::exists("/run/agent/log")) << "nothing was started";

                        ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
                        ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                        EXPECT_EQ(polkit_agent_open_if_enabled(BUS_TRANSPORT_REMOTE, true), 0);
                        EXPECT_EQ(polkit_agent_open_if_enabled(BUS_TRANSPORT_LOCAL, false), 0);
                        std::thread([] { EXPECT_EQ(polkit_agent_open(), -EPERM); }).join();
                        EXPECT_FALSE(vxtest::exists("/run/agent/log")) << "nothing was started";
                        body();
                });
        });
}

// The PID in the stub's log line.
pid_t agent_pid(const std::string &line) {
        return static_cast<pid_t>(std::stol(line.substr(0, line.find(' '))));
}

TEST(PolkitAgent, StartsAndWaitsUntilReady) {
        with_stub_agent([] {
                std::atomic<bool> returned = false;
                bool waited = false;
                std::thread terminal([&] {
                        // Blocks until the stub runs; the call must still be waiting then.
                        EXPECT_EQ(vxtest::read_file("/run/agent/started"), "started\n");
                        waited = !returned;
                        OwnedFd go(open("/run/agent/go", O_WRONLY | O_CLOEXEC));
                        ASSERT_TRUE(go);
                        vxtest::write_all(go.get(), "go\n");
                });
                EXPECT_EQ(polkit_agent_open_if_enabled(BUS_TRANSPORT_LOCAL, true), 0);
                returned = true;
                terminal.join();
                EXPECT_TRUE(waited) << "returned before the agent closed its notification descriptor";

                std::string log = vxtest::read_file("/run/agent/log");
                ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
                pid_t pid = agent_pid(log);
                std::string args = log.substr(log.find(' ') + 1);
                EXPECT_TRUE(args.starts_with("--notify-fd ")) << args;
                EXPECT_TRUE(args.ends_with(" --fallback\n")) << args;
                int fd = std::stoi(args.substr(strlen("--notify-fd ")));
                EXPECT_GT(fd, 2) << args;
                EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "our copy of the write end is closed";

                EXPECT_EQ(polkit_agent_open(), 0) << "running already";
                log = vxtest::read_file("/run/agent/log");
                EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "no second agent: " << log;

                EXPECT_EQ(kill(pid, 0), 0);
                EXPECT_EQ(polkit_agent_close(), 0);
                EXPECT_EQ(kill(pid, 0), -1) << "stopped and reaped";
                EXPECT_EQ(errno, ESRCH);
                EXPECT_EQ(polkit_agent_close(), 0) << "none left";
        });
}

// A stuck agent costs a bounded wait, not the tool.
TEST(PolkitAgent, StuckAgentIsWaitedForBoundedly) {
        with_stub_agent([] {
                ASSERT_EQ(setenv("STUCK", "1", 1), 0);
                usec_t start = now(CLOCK_MONOTONIC);
                std::string log = vxtest::capture_log([] { EXPECT_EQ(polkit_agent_open(), 0); });
                usec_t waited = now(CLOCK_MONOTONIC) - start;
                EXPECT_GE(waited, 10 * USEC_PER_SEC);
                EXPECT_LT(waited, 60 * USEC_PER_SEC);
                EXPECT_LOGGED(log, "The polkit agent did not get ready within 10s, going on without waiting for it.");

                pid_t pid = agent_pid(vxtest::read_file("/run/agent/log"));
                EXPECT_EQ(kill(pid, 0), 0) << "still ours to stop";
                EXPECT_EQ(polkit_agent_close(), 0);
                EXPECT_EQ(kill(pid, 0), -1);
        });
}

TEST(PolkitAgent, InterfaceExported) {
        for (const char *name : {"polkit_agent_open", "polkit_agent_open_if_enabled", "polkit_agent_close"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
