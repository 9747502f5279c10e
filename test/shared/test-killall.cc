// Tests of signalling the processes left at the end of shutdown.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "files.h"
#include "killall.h"
#include "log-capture.h"
#include "sandbox.h"
#include "time-util.h"

namespace {

// Starts /bin/sleep as argv0, as uid, in the cgroup below /sys/fs/cgroup (empty: ours); returns once it runs.
pid_t start_sleeper(const char *argv0, uid_t uid, const std::string &cgroup) {
        // The pipe carries no data: it tells the parent when the child has got past exec, because
        // the child's write end closes at that moment.
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
                close(p[0]);
                // The cgroup is joined while the child still has its first uid, since an
                // unprivileged uid could not write there. Writing "0" to cgroup.procs moves the
                // writing process itself.
                if (!cgroup.empty())
                        vxtest::write_file("/sys/fs/cgroup/" + cgroup + "/cgroup.procs", "0");
                // Real, effective and saved uid all change, so the process that execs belongs
                // wholly to uid.
                if (uid != 0 && setresuid(uid, uid, uid) < 0)
                        _exit(1);
                // argv0 is free to differ from the program's path, which is how a sleeper gets a
                // command line starting with "@".
                execl("/bin/sleep", argv0, "1000", static_cast<char *>(nullptr));
                _exit(2);
        }
        // The parent's own write end has to go first, or the read below would never see the end of
        // the pipe.
        close(p[1]);
        char c;
        EXPECT_EQ(read(p[0], &c, 1), 0); // the end of the pipe: exec'd
        close(p[0]);
        return pid;
}

// Makes a cgroup below /sys/fs/cgroup, hands it to owner unless that is 0, and sets the attribute
// unless xattr is null. The ASSERT returns from this function alone, so the caller goes on after a
// failed chown.
void make_cgroup(const std::string &name, uid_t owner, const char *xattr, const char *value) {
        std::string path = "/sys/fs/cgroup/" + name;
        vxtest::make_dir(path);
        if (owner != 0) {
                ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        }
        // The value is stored without a terminating NUL. A refused attribute is thrown as
        // CgroupMountRefused with the errno text rather than recorded as a failed expectation.
        if (xattr && setxattr(path.c_str(), xattr, value, strlen(value), 0) < 0)
                throw vxtest::CgroupMountRefused(std::string("no ") + xattr + " on cgroups: " + strerror(errno));
}

TEST(BroadcastSignal, WhoIsSpared) {
        vxtest::run_in_cgroup_sandbox([] {
                make_cgroup("keep", 0, "user.survive_final_kill_signal", "1");
                make_cgroup("nokeep", 0, "user.survive_final_kill_signal", "0");
                // A user may set user. attributes on the cgroup delegated to them: that must not exempt them.
                make_cgroup("delegated", 4711, "user.survive_final_kill_signal", "1");
                make_cgroup("trusted", 4711, "trusted.survive_final_kill_signal", "yes");

                // Each row changes one condition: the "@" in argv[0], the uid it runs as, or the
                // owner and attribute of its cgroup. An "@" counts for uid 0 and not for 65534; a
                // trusted. attribute counts even on a cgroup owned by 4711.
                const struct {
                        const char *argv0;
                        uid_t uid;
                        const char *cgroup;
                        bool survives;
                } cases[] = {
                        {"sleep", 0, "", false},       {"@sleep", 0, "", true},       {"@sleep", 65534, "", false},
                        {"sleep", 0, "keep", true},    {"sleep", 0, "nokeep", false}, {"sleep", 0, "delegated", false},
                        {"sleep", 0, "trusted", true},
                };
                std::vector<pid_t> pids;
                for (const auto &c : cases)
                        pids.push_back(start_sleeper(c.argv0, c.uid, c.cgroup));

                // Without waiting, the call returns how many processes it signalled: the four rows
                // of the seven with survives false.
                int r = broadcast_signal(SIGTERM, /* wait_for_exit= */ false, false, 0);
                EXPECT_EQ(r, 4);
                for (size_t i = 0; i < std::size(cases); i++) {
                        const auto &c = cases[i];
                        SCOPED_TRACE(std::string(c.argv0) + " uid " + std::to_string(c.uid) + " in " + c.cgroup);
                        // A spared process is still running, so waitpid() with WNOHANG gives 0. It
                        // is then killed so that the blocking wait below ends, and SIGKILL as its
                        // final signal shows that SIGTERM had not ended it.
                        if (c.survives) {
                                EXPECT_EQ(waitpid(pids[i], nullptr, WNOHANG), 0);
                                kill(pids[i], SIGKILL);
                        }
                        int status;
                        // This wait blocks because the broadcast did not wait: a sleeper may not
                        // have died of its SIGTERM yet.
                        ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
                        EXPECT_TRUE(WIFSIGNALED(status));
                        EXPECT_EQ(WTERMSIG(status), c.survives ? SIGKILL : SIGTERM);
                }
        });
}

// A child without a terminal that ignores SIGTERM and ends by itself after seconds (0: never). Returns once
// it ignores it.
pid_t start_ignorer(unsigned seconds) {
        pid_t pid = fork();
        if (pid == 0) {
                signal(SIGTERM, SIG_IGN);
                (void) setsid(); // no controlling terminal, whoever runs the test
                if (seconds > 0) {
                        // Leaving through _exit() keeps the forked copy of the test from running
                        // exit handlers and flushing inherited buffers.
                        sleep(seconds);
                        _exit(0);
                }
                for (;;)
                        pause();
        }
        // There is no exec here to close a pipe, so the parent polls the kernel's view of the
        // child until SIGTERM shows as ignored. A broadcast sent earlier could kill the child.
        for (;;) {
                std::string st = vxtest::read_file("/proc/" + std::to_string(pid) + "/status");
                size_t i = st.find("SigIgn:");
                // SigIgn is a hexadecimal mask in which signal n has bit n - 1: SIGTERM is 15, so
                // bit 14, 0x4000. The 7 skips "SigIgn:", and stoull() skips the blank after it.
                if (i != std::string::npos && (std::stoull(st.substr(i + 7), nullptr, 16) & (1ULL << (SIGTERM - 1))))
                        return pid;
                usleep(1000);
        }
}

TEST(BroadcastSignal, WaitsRemindsAndCounts) {
        vxtest::run_in_sandbox(vxtest::SandboxOptions{}, [](vxtest::Sandbox &) {
                // One child goes at once, one after 3 s, one never: the reminder, due at half of the 4 s, still
                // names the second, and the deadline finds only the third.
                pid_t quick = start_sleeper("sleep", 0, "");
                pid_t three = start_ignorer(3);
                pid_t forever = start_ignorer(0);

                int r = 0;
                usec_t start = now(CLOCK_MONOTONIC);
                std::string log = vxtest::capture_log(
                        [&] { r = broadcast_signal(SIGTERM, /* wait_for_exit= */ true, false, 4 * USEC_PER_SEC); });
                usec_t took = now(CLOCK_MONOTONIC) - start;
                // When waiting, the result is the number of processes still there at the deadline,
                // here the one that never ends.
                EXPECT_EQ(r, 1);
                // One child never goes, so the call has to use up its whole timeout.
                EXPECT_GE(took, 4 * USEC_PER_SEC);
                size_t reminder = log.find("Waiting for process: ");
                ASSERT_NE(reminder, std::string::npos) << log;
                // Cuts the log down to the reminder's own line, so that a PID named in another
                // message cannot satisfy or break the checks below.
                std::string line = log.substr(reminder, log.find('\n', reminder) - reminder);
                // The " (" after the number keeps a PID from matching the beginning of a longer
                // one, as 12 would in "123 (".
                EXPECT_NE(line.find(std::to_string(three) + " ("), std::string::npos) << line;
                EXPECT_NE(line.find(std::to_string(forever) + " ("), std::string::npos) << line;
                EXPECT_EQ(line.find(std::to_string(quick) + " ("), std::string::npos) << line;
                EXPECT_EQ(log.find("Waiting for process: ", reminder + 1), std::string::npos) << "reminded twice";
                // waitpid() gives -1 for a child that has already been collected, whereas a
                // running one would give 0.
                EXPECT_EQ(waitpid(quick, nullptr, WNOHANG), -1); // reaped while waiting
                EXPECT_EQ(waitpid(three, nullptr, WNOHANG), -1);
                // Ended here so that the second round has just the new sleeper to wait for.
                kill(forever, SIGKILL);

                // Everybody gone in time: 0, and no reminder.
                start_sleeper("sleep", 0, "");
                // SIGKILL cannot be ignored, so the wait ends long before half of the 60 s, when a
                // reminder would be due.
                log = vxtest::capture_log(
                        [&] { r = broadcast_signal(SIGKILL, /* wait_for_exit= */ true, false, 60 * USEC_PER_SEC); });
                EXPECT_EQ(r, 0);
                EXPECT_LOGGED(log, "Sending SIGKILL to PID");
                EXPECT_EQ(log.find("Waiting for process"), std::string::npos) << log;
        });
}

// A child that ignores SIGTERM, in a session of its own with the terminal behind pts as its controlling terminal.
pid_t start_terminal_ignorer(const char *pts) {
        // The child never execs, so O_CLOEXEC does not signal readiness here: the child closes its
        // write end itself once it has its terminal.
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
                // With SIGTERM ignored, the signal that finally ends this child shows whether
                // SIGHUP was sent.
                signal(SIGTERM, SIG_IGN);
                // setsid() has to come first: a session leader without a controlling terminal gets
                // one by opening a terminal without O_NOCTTY.
                if (setsid() < 0 || open(pts, O_RDWR) < 0) // the session leader's first terminal
                        _exit(1);
                close(p[1]);
                for (;;)
                        pause();
        }
        close(p[1]);
        char c;
        EXPECT_EQ(read(p[0], &c, 1), 0);
        close(p[0]);
        return pid;
}

TEST(BroadcastSignal, HangupOnlyForTerminals) {
        for (bool send_sighup : {false, true}) {
                SCOPED_TRACE(send_sighup ? "with SIGHUP" : "without SIGHUP");
                vxtest::SandboxOptions opts;
                opts.private_dev = true;
                vxtest::run_in_sandbox(opts, [send_sighup](vxtest::Sandbox &) {
                        // O_NOCTTY keeps the test process itself from taking the new terminal as
                        // its own.
                        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                        ASSERT_GE(master, 0) << strerror(errno);
                        // The other side of the terminal can be opened only after grantpt() and
                        // unlockpt(), so both precede the child's start.
                        ASSERT_EQ(grantpt(master), 0);
                        ASSERT_EQ(unlockpt(master), 0);
                        pid_t shell = start_terminal_ignorer(ptsname(master));
                        pid_t daemon = start_ignorer(0);

                        // Both children are counted once in either run: the extra SIGHUP does not
                        // raise the result.
                        EXPECT_EQ(broadcast_signal(SIGTERM, false, send_sighup, 0), 2);
                        // A daemon without a terminal is never made to reload.
                        EXPECT_EQ(waitpid(daemon, nullptr, WNOHANG), 0);
                        kill(daemon, SIGKILL);
                        // After a SIGHUP the child is left to die of it, since a SIGKILL sent here
                        // could win the race and hide the SIGHUP from the status.
                        if (!send_sighup)
                                kill(shell, SIGKILL);
                        int status;
                        ASSERT_EQ(waitpid(shell, &status, 0), shell);
                        EXPECT_TRUE(WIFSIGNALED(status));
                        EXPECT_EQ(WTERMSIG(status), send_sighup ? SIGHUP : SIGKILL);
                        // The master stays open until the status has been read. Closing it earlier
                        // would hang up the terminal, and the kernel would then send the session
                        // leader a SIGHUP of its own.
                        close(master);
                });
        }
}

TEST(ArgvHasAt, OwnAndMissing) {
        // PID 0 means the calling process, whose argv[0] has no leading "@". INT32_MAX is above
        // any PID Linux hands out, so there is no command line to read.
        EXPECT_FALSE(argv_has_at(0));
        EXPECT_TRUE(argv_has_at(INT32_MAX)); // unreadable: spared
}

} // namespace
