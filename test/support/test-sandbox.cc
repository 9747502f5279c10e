// The sandbox runner: namespaces, private file systems, and results carried back from the child.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <tuple>

#include "fd-util.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

namespace {

using vxtest::read_link;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;
using Type = testing::TestPartResult::Type;

// text is evaluated a second time for the message when the check fails, so a call passed here runs
// again then. Callers can stream more after the macro.
#define EXPECT_CONTAINS(text, part) EXPECT_NE(std::string(text).find(part), std::string::npos) << (text)

// Runs f with the current test's results intercepted, and returns them instead.
std::vector<testing::TestPartResult> capture(const std::function<void()> &f) {
        // Declared outside the block because the reporter below writes into it and must be gone
        // first.
        testing::TestPartResultArray array;
        {
                // Takes over the current thread's result reporter until the block ends. Results
                // reported inside f land in array and do not count for the running test; after the
                // block, expectations count again.
                testing::ScopedFakeTestPartResultReporter spy(
                        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &array);
                f();
        }
        std::vector<testing::TestPartResult> results;
        for (int i = 0; i < array.size(); i++)
                results.push_back(array.GetTestPartResult(i));
        return results;
}

// Gives -1 when statfs() fails, so comparing a missing path with a file system's magic number is
// simply false.
long fs_type(const std::string &path) {
        struct statfs sfs;
        return statfs(path.c_str(), &sfs) < 0 ? -1 : static_cast<long>(sfs.f_type);
}

// Names come in the order the directory yields them, without "." and "..". A path that cannot be
// opened throws instead of giving an empty list.
std::vector<std::string> list_dir(const std::string &path) {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(path))
                names.push_back(e.path().filename());
        return names;
}

// Runs body in a sandbox and returns what it produced (so a test sees that the body ran at all).
std::string sandbox_output(const SandboxOptions &opts, const std::function<std::string(Sandbox &)> &body) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                throw std::system_error(errno, std::generic_category(), "pipe2");
        // From here both ends are closed on every way out, also when an exception passes through.
        OwnedFd r{p[0]}, w{p[1]};
        // The body runs in another process, where assigning to a captured variable would change
        // only that process's copy. Its string therefore comes back through the pipe.
        run_in_sandbox(opts, [&](Sandbox &sb) {
                std::string out = body(sb);
                // The parent starts to read only after run_in_sandbox() has returned, so out has
                // to fit into the pipe's buffer: a larger one would block here with nobody
                // reading.
                EXPECT_EQ(write(w.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
        });
        // The parent's own write end has to go before the loop: while it is open, read() would
        // wait forever instead of reporting the end of the data.
        w.reset();
        std::string out;
        char buf[4096];
        ssize_t n;
        // Ends at end of file and on an error alike. If the body never ran, the result is empty,
        // which matches none of the values that the tests expect.
        while ((n = read(r.get(), buf, sizeof buf)) > 0)
                out.append(buf, n);
        return out;
}

TEST(Sandbox, BodyIsPidOneWithFreshProcAndPrivateFileSystems) {
        std::string out = sandbox_output({}, [](Sandbox &sb) {
                std::ostringstream o;
                // /proc/self names the reader's PID as the mounted proc sees it. It says 1 only if
                // /proc was mounted for the new PID namespace; the host's would show another
                // number or none.
                o << getpid() << " " << read_link("/proc/self") << " " << (fs_type("/run") == TMPFS_MAGIC)
                  << (fs_type("/tmp") == TMPFS_MAGIC) << (fs_type(sb.root) == TMPFS_MAGIC) << " "
                  << sb.root.starts_with("/tmp/");
                return o.str();
        });
        EXPECT_EQ(out, "1 1 111 1");
}

TEST(Sandbox, OptionsOffKeepTheHostPidNamespace) {
        // A process whose parent lives outside its PID namespace sees parent PID 0, so a nonzero
        // getppid() shows that no new one was made. The equal link shows the same for the network
        // namespace.
        SandboxOptions o{.pid_ns = false, .net_ns = false, .uts_ns = false, .private_run = false, .private_tmp = false};
        std::string out = sandbox_output(
                o, [](Sandbox &) { return std::to_string(getppid() != 0) + read_link("/proc/self/ns/net"); });
        EXPECT_EQ(out, "1" + read_link("/proc/self/ns/net"));
}

TEST(Sandbox, FailuresInTheChildAreReportedWithTheirLocation) {
        auto results = capture([&] {
                // ASSERT_TRUE returns from this lambda, so the fourth failure is never raised and
                // three results arrive, in the order they were raised.
                run_in_sandbox({}, [&](Sandbox &) {
                        EXPECT_EQ(1, 2) << "first marker";
                        ADD_FAILURE() << "second marker";
                        ASSERT_TRUE(false) << "fatal marker";
                        ADD_FAILURE() << "not reached";
                });
        });
        // An ASSERT, since the lines below index the vector.
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].type(), Type::kNonFatalFailure);
        EXPECT_STREQ(results[0].file_name(), __FILE__);
        EXPECT_CONTAINS(results[0].message(), "first marker");
        EXPECT_EQ(results[1].type(), Type::kNonFatalFailure);
        EXPECT_CONTAINS(results[1].message(), "second marker");
        EXPECT_EQ(results[2].type(), Type::kFatalFailure);
        EXPECT_CONTAINS(results[2].message(), "fatal marker");
        // The fatal assertion stands two lines below the first expectation. A line added between
        // them in the body changes this distance.
        EXPECT_EQ(results[2].line_number(), results[0].line_number() + 2);
}

TEST(Sandbox, LineNumbersTravelExactly) {
        // The place is invented, so it can only have come from the child's result and not from the
        // line of the call here.
        auto results = capture([] { run_in_sandbox({}, [](Sandbox &) { ADD_FAILURE_AT("some/file.cc", 4242); }); });
        ASSERT_EQ(results.size(), 1u);
        EXPECT_STREQ(results[0].file_name(), "some/file.cc");
        EXPECT_EQ(results[0].line_number(), 4242);
}

TEST(Sandbox, StandardFailureMacrosSeeChildFailures) {
        // The gtest macro wants exactly one non-fatal failure with this text, so it also shows
        // that the runner adds none of its own to a body that ended normally.
        EXPECT_NONFATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) { EXPECT_TRUE(false) << "inner"; }), "inner");
        EXPECT_NONFATAL_FAILURE(run_in_child([] { EXPECT_TRUE(false) << "in child"; }), "in child");
}

TEST(Sandbox, SkipInTheChildSkipsTheTest) {
        // Without capture() the skip would be recorded for this test itself, and there would be
        // nothing left to compare.
        auto results = capture([] { run_in_sandbox({}, [](Sandbox &) { GTEST_SKIP() << "no such device here"; }); });
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].type(), Type::kSkip);
        EXPECT_CONTAINS(results[0].message(), "no such device here");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaksChecked = true;
#elif defined(__has_feature)
// Kept in a branch of its own because a compiler without __has_feature could not parse the call.
constexpr bool kLeaksChecked = __has_feature(address_sanitizer);
#else
constexpr bool kLeaksChecked = false;
#endif

void lose_memory() {
        // The leak checker treats a block as still in use while a pointer to it is left in a
        // register or on the stack. Each round overwrites p, so a leftover copy of the last
        // pointer does not hide the earlier blocks.
        for (int i = 0; i < 4; i++) {
                char *p = strdup("lost on purpose");
                asm volatile("" : : "g"(p) : "memory"); // kept from the optimizer, then forgotten
        }
}

// Memory a forked body loses fails the test in the sanitizer build, although the child ends with _exit().
TEST(Sandbox, LeakInAForkedChildFails) {
        if (!kLeaksChecked)
                GTEST_SKIP() << "no leak checker in this build";
        EXPECT_NONFATAL_FAILURE(run_in_child(lose_memory), "LeakSanitizer found leaks");
        EXPECT_NONFATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) { lose_memory(); }), "LeakSanitizer found leaks");
        // in_fork() hands its outcome back as a string instead of a test result, so the text is
        // searched directly. The body returns an empty string; the report of the leak takes its
        // place.
        EXPECT_CONTAINS(vxtest::in_fork([&] {
                                lose_memory();
                                return std::string();
                        }),
                        "LeakSanitizer found leaks");
        run_in_child([] { free(strdup("freed")); }); // and a child that frees what it takes passes
}

// Run by Sandbox.LeakInARawChildFailsTheProgram: a process forked by the test itself, which loses memory when
// asked and ends through exit_child(). Its status is printed; the program's own is what the test checks.
TEST(ExitChildProbe, RawChild) {
        // The variable is unset in an ordinary run of the whole program, where this probe skips
        // itself. Only the command built in the test below sets it, to "leak" or "clean".
        const char *what = getenv("VX_EXIT_CHILD_PROBE");
        if (!what)
                GTEST_SKIP() << "run by Sandbox.LeakInARawChildFailsTheProgram";
        pid_t pid = fork();
        ASSERT_GE(pid, 0) << strerror(errno);
        if (pid == 0) {
                if (strcmp(what, "leak") == 0)
                        lose_memory();
                // 7 differs from both success and the leak status, so the printed number tells
                // whether the child's own status came through.
                vxtest::exit_child(7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Printed instead of checked: the program must not fail because of an expectation here, as
        // the caller looks at its exit status. -1 stands for a child that did not exit by itself.
        printf("child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// A leak in a process the test forked itself changes that process's status and fails the test program at its
// exit, whatever the test made of the status; the status of one that took nothing comes through.
TEST(Sandbox, LeakInARawChildFailsTheProgram) {
        if (!kLeaksChecked)
                GTEST_SKIP() << "no leak checker in this build";
        const std::string self = read_link("/proc/self/exe");
        // Each row holds the request, the status the probe prints for its child, and the exit
        // status of the whole program. After "leak" the child does not end with 7 and the program
        // exits with 1; after "clean" they are 7 and 0. Naming std::tuple once lets the second row
        // be a plain brace list.
        for (auto [what, child, program] : {std::tuple{"leak", vxtest::kChildLeakedStatus, 1}, {"clean", 7, 0}}) {
                SCOPED_TRACE(what);
                int status = 0;
                // The program starts itself again with only the probe selected. The quotes keep a
                // path with spaces in one piece, and 2>&1 puts the error output into the text
                // shown on failure.
                std::string out = vxtest::run_command(std::string("VX_EXIT_CHILD_PROBE=") + what + " '" + self +
                                                              "' --gtest_filter=ExitChildProbe.RawChild 2>&1",
                                                      &status);
                // The newline belongs to the match: without it, an expected 7 would also be found
                // in "child status 70".
                EXPECT_CONTAINS(out, "child status " + std::to_string(child) + "\n");
                ASSERT_TRUE(WIFEXITED(status)) << out;
                EXPECT_EQ(WEXITSTATUS(status), program) << out;
        }
}

// A missing peer that the set-up installs skips on a developer's machine and fails in CI, from a child too.
TEST(Sandbox, MissingPeerFailsInCi) {
        // The cast gives the list a single element type; a bare nullptr has a type of its own. It
        // stands for CI being unset.
        for (const char *ci : {static_cast<const char *>(nullptr), "false", "true", "1"}) {
                SCOPED_TRACE(ci ? ci : "unset");
                // Only "true" and "1" count as CI. Unset and "false" must both end in a skip.
                bool fails = ci && (strcmp(ci, "true") == 0 || strcmp(ci, "1") == 0);
                std::vector<testing::TestPartResult> results;
                // CI is changed in a child so that the environment of the test program, and of the
                // tests after this one, stays as it was.
                run_in_child([&] {
                        if (ci)
                                setenv("CI", ci, 1);
                        else
                                unsetenv("CI");
                        // This assigns the child's copy of results, and the parent's stays empty.
                        // The checks therefore have to stay inside the child too; their failures
                        // are forwarded like any other.
                        results = capture(
                                [] { run_in_child([] { VX_SKIP_MISSING_PEER() << "frobnicate is not installed"; }); });
                        ASSERT_EQ(results.size(), 1u);
                        EXPECT_EQ(results[0].type(), fails ? Type::kFatalFailure : Type::kSkip);
                        EXPECT_CONTAINS(results[0].message(), "frobnicate is not installed");
                });
        }
}

TEST(Sandbox, RefusedNamespacesSkipWithReason) {
        // One way of asking for namespaces, with the words that the reason for the skip must
        // contain.
        struct Case {
                SandboxOptions opts;
                const char *reason;
        } cases[] = {
                {{}, "refuses the namespaces"},
                {{.user_ns = true}, "refuses a user namespace"},
        };
        for (const Case &c : cases) {
                auto results = capture([&] {
                        run_in_child([&] {
                                // A seccomp filter cannot be taken off again and passes to every
                                // process forked later. It is installed in a child, so that the
                                // test program can still unshare, while the sandbox started below
                                // meets EPERM.
                                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_unshare, EPERM}}), 0);
                                run_in_sandbox(c.opts, [](Sandbox &) { ADD_FAILURE() << "body ran"; });
                        });
                });
                // One result proves two things: the body did not run, as it would have added a
                // failure, and the skip was reported once although it passed through two runners.
                ASSERT_EQ(results.size(), 1u) << c.reason;
                EXPECT_EQ(results[0].type(), Type::kSkip);
                EXPECT_CONTAINS(results[0].message(), c.reason);
                EXPECT_CONTAINS(results[0].message(), strerror(EPERM));
                EXPECT_STREQ(results[0].file_name(), __FILE__);
        }
}

TEST(Sandbox, AbnormalEndsAreFailures) {
        // A way for the body to end badly and the words the report must contain. The signal case
        // runs without a PID namespace because the kernel does not let PID 1 of a namespace kill
        // itself with SIGKILL: the raise() would have no effect there.
        struct Case {
                const char *name;
                SandboxOptions opts;
                std::function<void(Sandbox &)> body;
                const char *expected;
        } cases[] = {
                {"exit", {}, [](Sandbox &) { _exit(3); }, "exited with status 3"},
                {"signal", {.pid_ns = false}, [](Sandbox &) { raise(SIGKILL); }, "killed by signal 9"},
                {"exception", {}, [](Sandbox &) { throw std::runtime_error("boom"); }, "uncaught exception"},
                {"lost results",
                 {},
                 [](Sandbox &) {
                         // Closes all descriptors above standard error, whatever their numbers,
                         // and with them the way back for results. The failure raised next cannot
                         // arrive, and the parent has to notice that.
                         close_range(3, ~0U, 0);
                         ADD_FAILURE() << "after closing everything";
                 },
                 "results were lost"},
                {"timeout", {.timeout = std::chrono::milliseconds(200)}, [](Sandbox &) { pause(); }, "timed out"},
        };
        for (const Case &c : cases) {
                auto results = capture([&] { run_in_sandbox(c.opts, c.body); });
                // The report on how the child ended is expected last, so back() is checked and
                // results before it are allowed.
                ASSERT_FALSE(results.empty()) << c.name;
                EXPECT_TRUE(results.back().failed()) << c.name;
                EXPECT_CONTAINS(results.back().message(), (c.expected)) << c.name;
                EXPECT_STREQ(results.back().file_name(), __FILE__) << c.name;
        }
}

TEST(Sandbox, TimeOutKillsTheWholeTree) {
        // With a PID namespace the kernel kills all the rest once its PID 1 dies. Without one the
        // runner has to reach the forked process by itself, so both ways are tried.
        for (bool pid_ns : {true, false}) {
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                OwnedFd r{p[0]}, w{p[1]};
                auto results = capture([&] {
                        run_in_sandbox({.pid_ns = pid_ns, .timeout = std::chrono::milliseconds(300)}, [&](Sandbox &) {
                                // Both hold the pipe's write end until they die.
                                if (fork() == 0) {
                                        // In a new PID namespace this number means nothing to the
                                        // parent, which is why it is used for kill() below only
                                        // when pid_ns is false.
                                        pid_t self = getpid();
                                        EXPECT_EQ(write(w.get(), &self, sizeof self), 4);
                                        for (;;)
                                                pause();
                                }
                                for (;;)
                                        pause();
                        });
                });
                // With the parent's copy closed, only processes of the sandbox can hold the write
                // end, and end of file means that all of them are gone.
                w.reset();
                ASSERT_EQ(results.size(), 1u);
                EXPECT_CONTAINS(results[0].message(), "timed out");
                pid_t grandchild = 0;
                ssize_t n = read(r.get(), &grandchild, sizeof grandchild);
                if (n == 0) // killed before it could even tell its pid
                        continue;
                ASSERT_EQ(n, 4);
                // A pipe whose last writer is gone wakes poll() even though only POLLIN is asked
                // for. Up to 10 seconds are allowed for that, and read() then has to return 0. It
                // is called only after poll() has reported something, so it does not block on a
                // survivor.
                struct pollfd pfd = {r.get(), POLLIN, 0};
                char c;
                if (poll(&pfd, 1, 10000) == 1 && read(r.get(), &c, 1) == 0)
                        continue;
                ADD_FAILURE() << "a process of the tree survived, pid_ns=" << pid_ns;
                if (!pid_ns) // its pid is ours to end
                        kill(grandchild, SIGKILL);
        }
}

TEST(Sandbox, FailuresOfForksOfTheBodyAreReported) {
        auto results = capture([] {
                run_in_sandbox({}, [](Sandbox &) {
                        pid_t pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0) {
                                // Holds, as the body is PID 1 and the parent of this process. Only
                                // the failure on the next line is left to be reported.
                                EXPECT_EQ(getppid(), 1) << "from the grandchild";
                                ADD_FAILURE() << "from the grandchild";
                                // The fork has to end here. Running on, it would go through the
                                // rest of the body as a second copy.
                                vxtest::exit_child(0);
                        }
                        int status;
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        // The status is 0 although the fork raised a failure: failures travel as
                        // results and do not change the exit status.
                        EXPECT_EQ(status, 0);
                });
        });
        ASSERT_EQ(results.size(), 1u);
        EXPECT_CONTAINS(results[0].message(), "from the grandchild");
}

TEST(Sandbox, NestedSandboxesReportToTheOutermostTest) {
        auto results = capture([] {
                run_in_sandbox({}, [](Sandbox &) {
                        run_in_sandbox({.user_ns = true}, [](Sandbox &) {
                                run_in_child([] { ADD_FAILURE_AT("deep.cc", 7) << "three levels down"; });
                        });
                });
        });
        // The failure crosses three process boundaries and must still arrive once, with no level
        // adding a report of its own.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_STREQ(results[0].file_name(), "deep.cc");
        EXPECT_EQ(results[0].line_number(), 7);
        EXPECT_CONTAINS(results[0].message(), "three levels down");
}

TEST(Sandbox, FilesAreBoundOverProcCmdlineAndIntoPrivateRun) {
        for (bool user_ns : {false, true}) {
                SandboxOptions o{.user_ns = user_ns};
                // One target exists already and is covered; the other, with its directory, has to
                // be made in the private /run first.
                o.files = {{"/proc/cmdline", "quiet vexmora.log_level=debug"}, {"/run/vexmora/test.conf", "a=b\n"}};
                std::string out = sandbox_output(o, [](Sandbox &) {
                        return vxtest::read_file("/proc/cmdline") + "|" + vxtest::read_file("/run/vexmora/test.conf");
                });
                EXPECT_EQ(out, "quiet vexmora.log_level=debug|a=b\n") << "user_ns=" << user_ns;
        }
        // Read outside the sandbox: the file bound over it must not show on the host.
        EXPECT_NE(vxtest::read_file("/proc/cmdline"), "quiet vexmora.log_level=debug");
}

TEST(Sandbox, HostRunIsUntouched) {
        // Made before the sandbox starts, so both sides use the same name. The PID in it keeps
        // programs that run at the same time apart.
        std::string marker = "/run/vxtest-marker-" + std::to_string(getpid());
        std::string out = sandbox_output({}, [&](Sandbox &) {
                std::string empty = std::to_string(access("/run/vexmora", F_OK) < 0);
                return empty + std::to_string(mkdir(marker.c_str(), 0755));
        });
        // "1" because access() fails on the empty /run, then "0" from a mkdir() that worked.
        EXPECT_EQ(out, "10");
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(Sandbox, VarTmpIsItsOwnOnTheHostsDiskAndGoesWithIt) {
        std::string marker = "vxtest-marker-" + std::to_string(getpid());
        struct stat host;
        ASSERT_EQ(stat("/var/tmp", &host), 0);
        // Declining the trees: a checkout below /var/tmp would be bound back into it.
        std::string out = sandbox_output({.trees = false}, [&](Sandbox &) {
                struct stat st;
                EXPECT_EQ(stat("/var/tmp", &st), 0);
                std::ostringstream o;
                // Three flags: mode 1777 with the sticky bit, the same device as the host's
                // directory and so no tmpfs, and nothing in it yet.
                o << ((st.st_mode & 07777) == 01777) << (st.st_dev == host.st_dev) << list_dir("/var/tmp").empty();
                vxtest::make_dirs("/var/tmp/" + marker + "/deeper");
                vxtest::write_file("/var/tmp/" + marker + "/deeper/file", "x");
                return o.str();
        });
        EXPECT_EQ(out, "111");
        // Looks in the host's /var/tmp itself and one level down, where a directory backing the
        // sandbox's would show the marker. ls finds nothing when all is well, and "|| :" keeps
        // that from counting as an error.
        EXPECT_EQ(vxtest::run_command("ls -d /var/tmp/" + marker + " /var/tmp/*/" + marker + " 2>/dev/null || :"), "");
}

// Where the checkout lies below /tmp or /var/tmp, a sandbox sees it there unless it declines: its first directory
// takes a name that a test's scratch paths may have.
TEST(Sandbox, TreesAreBoundBackUnlessDeclined) {
        std::string exe = read_link("/proc/self/exe");
        // The name expected below dir: for /tmp/src/build/test and "/tmp/" the next slash is at 8,
        // so 8 - 5 = 3 characters from 5 on give "src". Empty if the program lies elsewhere or the
        // trees are declined.
        auto first_below = [&](const std::string &dir, bool trees) {
                if (!trees || !exe.starts_with(dir))
                        return std::string();
                return exe.substr(dir.size(), exe.find('/', dir.size()) - dir.size());
        };
        bool below = exe.starts_with("/tmp/") || exe.starts_with("/var/tmp/");
        for (bool trees : {false, true}) {
                std::string out = sandbox_output({.trees = trees}, [&](Sandbox &sb) {
                        std::string tmp;
                        // The sandbox's own root lies in /tmp as well and is no part of the
                        // checkout, so it is left out.
                        for (const auto &e : list_dir("/tmp"))
                                if ("/tmp/" + e != sb.root)
                                        tmp += e;
                        std::string var_tmp;
                        for (const auto &e : list_dir("/var/tmp"))
                                var_tmp += e;
                        return tmp + "|" + var_tmp + "|" + std::to_string(access(exe.c_str(), X_OK) == 0);
                });
                // For a program at /tmp/src/build/test this gives "src||1" with the trees and
                // "||0" without. For one outside both directories it is "||1" either way, as
                // nothing hides it.
                EXPECT_EQ(out, first_below("/tmp/", trees) + "|" + first_below("/var/tmp/", trees) + "|" +
                                       std::to_string(trees || !below))
                        << "trees=" << trees;
        }
}

TEST(Sandbox, BindsHostDirectoriesAndRefusesToCreateOnTheHost) {
        vxtest::TempDir host{"vxtest-host"};
        ASSERT_EQ(mkdir((host.path() + "/sub").c_str(), 0755), 0);
        vxtest::write_file(host.path() + "/sub/in", "from host");

        SandboxOptions o;
        o.binds = {{host.path(), "/run/data"}};
        std::string out = sandbox_output(o, [](Sandbox &) {
                vxtest::write_file("/run/data/out", "from sandbox");
                return vxtest::read_file("/run/data/sub/in");
        });
        EXPECT_EQ(out, "from host");
        EXPECT_EQ(vxtest::read_file(host.path() + "/out"), "from sandbox");

        // Missing targets on host file systems: neither /etc nor the bound host directory may gain entries.
        for (auto files :
             std::vector<std::pair<std::string, std::string>>{{"/etc/vxtest-missing/x", "x"}, {"/run/data/new", "x"}}) {
                // The bind from above stays in o, so /run/data is the host's directory here too,
                // and a file made in it would appear on the host.
                o.files = {files};
                auto results = capture([&] { run_in_sandbox(o, [](Sandbox &) { ADD_FAILURE() << "body ran"; }); });
                ASSERT_EQ(results.size(), 1u);
                EXPECT_CONTAINS(results[0].message(), "refusing to create");
        }
        EXPECT_NE(access("/etc/vxtest-missing", F_OK), 0);
        EXPECT_NE(access((host.path() + "/new").c_str(), F_OK), 0);
}

TEST(Sandbox, PivotRootShowsOnlyWhatIsBoundIn) {
        vxtest::TempDir host{"vxtest-host"};
        vxtest::write_file(host.path() + "/file", "bound");
        SandboxOptions o{.private_dev = true, .pivot_root = true};
        o.binds = {{host.path(), "/data"}};
        o.files = {{"/etc/os-release", "ID=vxtest\n"}};
        std::string out = sandbox_output(o, [](Sandbox &sb) {
                std::ostringstream s;
                s << sb.root << " " << vxtest::read_file("/data/file") << " " << vxtest::read_file("/etc/os-release")
                  << access("/usr", F_OK) << " " << read_link("/proc/self");
                OwnedFd null{open("/dev/null", O_WRONLY | O_CLOEXEC)};
                s << " " << (write(null.get(), "x", 1) == 1);
                return s.str();
        });
        // The root is now "/" itself, and /usr was not bound in, hence the -1. The line break
        // comes from the os-release text. The last 1 shows that /dev/null can be written to, not
        // just that it exists.
        EXPECT_EQ(out, "/ bound ID=vxtest\n-1 1 1");
}

TEST(Sandbox, PrivateDevHasTheBasicNodesAndIsWritable) {
        std::string out = sandbox_output({.private_dev = true}, [](Sandbox &) {
                std::ostringstream s;
                for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
                        struct stat st;
                        s << (stat((std::string("/dev/") + n).c_str(), &st) == 0 && S_ISCHR(st.st_mode));
                }
                s << " " << access("/dev/kmsg", F_OK) << " " << (mkdir("/dev/vxtest", 0755) == 0) << " "
                  << (fs_type("/dev") == TMPFS_MAGIC) << (fs_type("/dev/pts") == DEVPTS_SUPER_MAGIC);
                OwnedFd ptmx{open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC)};
                s << (ptmx.get() >= 0);
                return s.str();
        });
        // Six character devices, no kmsg, a directory that could be made, then one flag each for
        // the tmpfs on /dev, devpts on /dev/pts, and a ptmx that opens.
        EXPECT_EQ(out, "111111 -1 1 111");
        EXPECT_NE(access("/dev/vxtest", F_OK), 0);
}

TEST(Sandbox, UserNamespaceMapsRootToRoot) {
        std::string out = sandbox_output({.user_ns = true}, [](Sandbox &) {
                std::istringstream map(vxtest::read_file("/proc/self/uid_map"));
                std::string inside, outside, count;
                map >> inside >> outside >> count;
                return std::to_string(getuid()) + " " + std::to_string(getpid()) + " " + inside + " " + outside + " " +
                       count + " " + read_link("/proc/self/ns/user");
        });
        // Where user namespaces are refused the sandbox skips this test. The body has not run
        // then, out is empty, and the parsing below would turn the skip into a failure.
        if (testing::Test::IsSkipped())
                return;
        size_t sp = out.rfind(' ');
        ASSERT_NE(sp, std::string::npos);
        // User 0, PID 1, then the mapping: 0 inside is 0 outside, for 4294967295 ids. That is 2^32
        // - 1, every id but the last, which is reserved as (uid_t) -1.
        EXPECT_EQ(out.substr(0, sp), "0 1 0 0 4294967295");
        EXPECT_NE(out.substr(sp + 1), read_link("/proc/self/ns/user"));
}

TEST(Sandbox, LoopbackIsUpInTheNetworkNamespace) {
        std::string out = sandbox_output({}, [](Sandbox &) {
                OwnedFd s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof a;
                // Port 0 lets the kernel pick a free one, and getsockname() then writes it into a.
                // The datagram goes to the socket's own address. A new network namespace starts
                // with its loopback down, so sending works only if the set-up has raised it.
                EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr *>(&a), len), 0);
                EXPECT_EQ(getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
                EXPECT_EQ(sendto(s.get(), "ping", 4, 0, reinterpret_cast<sockaddr *>(&a), len), 4);
                char buf[8] = {};
                EXPECT_EQ(recv(s.get(), buf, sizeof buf, 0), 4);
                return std::string(buf);
        });
        EXPECT_EQ(out, "ping");
}

TEST(Sandbox, PathIsSandboxPrivateOnlyForTheSandboxsOwnFileSystems) {
        // Outside a sandbox none of these paths may count as private.
        EXPECT_FALSE(vxtest::path_is_sandbox_private("/run/x"));
        EXPECT_FALSE(vxtest::path_is_sandbox_private("/tmp/x"));
        EXPECT_FALSE(vxtest::path_is_sandbox_private("/var/tmp/x"));
        vxtest::TempDir host{"vxtest-host"};
        SandboxOptions o{.private_dev = false};
        o.binds = {{host.path(), "/run/bound"}};
        std::string out = sandbox_output(o, [](Sandbox &sb) {
                std::string s;
                for (const char *p : {"/run/vexmora/journal/socket", "/tmp/a/b", "/var/tmp/a/b", "/dev/log", "/etc/x",
                                      "/var/lib/vxtest-missing/x", "/run/bound/x", "relative"})
                        s += std::to_string(vxtest::path_is_sandbox_private(p));
                return s + std::to_string(vxtest::path_is_sandbox_private(sb.root + "/x"));
        });
        // One digit for each path in order. /run, /tmp and /var/tmp give 111; /dev, not private
        // here, /etc, /var/lib, the host directory bound below /run, and the relative path give
        // 00000; the sandbox's root gives the last 1. The paths need not exist.
        EXPECT_EQ(out, "111000001");
}

TEST(Sandbox, RunInChildForwardsAndStaysInTheHostNamespaces) {
        // Points at the ADD_FAILURE() line, four below this one. Moving either means changing the
        // 4.
        int line = __LINE__ + 4;
        auto results = capture([] {
                run_in_child([] {
                        EXPECT_NE(getpid(), 1);
                        ADD_FAILURE() << "mount ns " << read_link("/proc/self/ns/mnt");
                        _exit(5);
                });
        });
        // The failure raised before _exit() still arrives, followed by the report on the status.
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].line_number(), line);
        EXPECT_CONTAINS(results[0].message(), "mount ns " + read_link("/proc/self/ns/mnt"));
        EXPECT_CONTAINS(results[1].message(), "exited with status 5");
}

TEST(Sandbox, ForkedChildrenRunAsPidOneOfANewPidNamespace) {
        // After unshare(CLONE_NEWPID) the next child is PID 1 there and sees no parent PID: it must still run,
        // and the unsharing process, which the leak checker cannot trace, must still end cleanly.
        const std::function<void()> runners[] = {
                [] { run_in_child([] { ADD_FAILURE() << "ran as PID " << getpid(); }); },
                [] { run_in_sandbox({}, [](Sandbox &) { ADD_FAILURE() << "ran as PID " << getpid(); }); },
        };
        for (const auto &runner : runners) {
                // Each runner gets a fresh process to unshare in: once PID 1 of a PID namespace
                // has ended, the kernel refuses further forks into it. It also keeps the test
                // program in its own namespace.
                auto results = capture([&] {
                        run_in_child([&] {
                                ASSERT_EQ(unshare(CLONE_NEWPID), 0) << strerror(errno);
                                runner();
                        });
                });
                // A second result would come from the unsharing process ending badly, so the last
                // message is shown.
                ASSERT_EQ(results.size(), 1u) << results[results.size() - 1].message();
                EXPECT_CONTAINS(results[0].message(), "ran as PID 1");
        }
}

} // namespace
