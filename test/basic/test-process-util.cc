// The cached PID, the main-thread test and process names.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <future>
#include <sys/mount.h>
#include <system_error>
#include <thread>
#include <vector>
#include <unistd.h>

#include "architecture.h"
#include "fd-util.h"
#include "live-child.h"
#include "owned.h"
#include "pidref.h"
#include "files.h"
#include "poisoned.h"
#include "process-util.h"
#include "sort-util.h"
#include "strv.h"
#include "time-util.h"
#include "death-text.h"
#include "log-listeners.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

// The first two calls fill the cache in the parent, so the forked child starts with a copy of
// memory that already holds the parent's PID. Its answer has to equal getpid() and differ from
// getppid().
TEST(GetpidCached, MatchesTheKernelAndIsResetInChildren) {
        EXPECT_EQ(getpid_cached(), getpid());
        EXPECT_EQ(getpid_cached(), getpid());

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // A child reports through its exit status: an EXPECT that fails in a forked copy of the
        // test would be recorded in the child's memory and never reach the parent.
        if (pid == 0)
                vxtest::exit_child(getpid_cached() == getpid() && getpid_cached() != getppid() ? 0 : 1);

        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child saw a stale PID";
        // Whatever the child did to its cache happened in its own copy of memory, so the parent's
        // answer has to be unchanged.
        EXPECT_EQ(getpid_cached(), getpid());
}

TEST(GetpidCached, RawCloneChildResetsTheCache) {
        // A raw clone runs none of the C library's fork handlers: the child inherits the parent's PID
        // in the cache until it resets it.
        pid_t parent = getpid_cached();
        // With SIGCHLD as the sole flag and no new stack, the child gets a copy of the memory and
        // goes on from here, as after fork(). The SIGCHLD also lets a plain waitpid() find it.
        pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                // The reference value comes straight from the kernel, so that no cache in user
                // space can colour it.
                pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
                // This has to be asked before the reset: it proves that the cache really held the
                // parent's PID, without which the reset would show nothing.
                bool stale = getpid_cached() == parent;
                reset_cached_pid();
                // Asking twice covers both paths after a reset, the call that fills the cache
                // again and the one that finds it filled. _exit() ends the child without running
                // the exit handlers and flushing the stdio buffers it copied from the parent.
                _exit(stale && getpid_cached() == self && getpid_cached() == self ? 0 : 1);
        }

        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(getpid_cached(), getpid());
}

TEST(GetpidCached, ConcurrentFirstUseAgrees) {
        // Each thread forks after asking, so a cache that is filled without the fork handler
        // shows up as a child seeing its parent's PID.
        reset_cached_pid();
        // With the cache emptied just before, the eight threads may race to fill it. They share
        // one process, so getpid() is the right answer in every one of them.
        std::vector<std::thread> threads;
        // The counter is atomic because several threads may raise it at once, and it is read after
        // the joins, when no thread can change it any more.
        std::atomic<int> bad{0};
        for (int i = 0; i < 8; i++)
                threads.emplace_back([&bad] {
                        if (getpid_cached() != getpid())
                                bad++;
                });
        for (auto &t : threads)
                t.join();
        EXPECT_EQ(bad.load(), 0);

        // The fork comes after the race is over, from the main thread. Its child then shows
        // whether a cache filled by competing threads is still replaced in a new process.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
                vxtest::exit_child(getpid_cached() == getpid() ? 0 : 1);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(IsMainThread, OnlyTheMainThread) {
        EXPECT_TRUE(is_main_thread());
        // Starting from true, the variable turns false only if the thread ran and stored its
        // answer. The join comes before the read, so the two accesses can't overlap.
        bool other = true;
        std::thread([&other] { other = is_main_thread(); }).join();
        EXPECT_FALSE(other);
        EXPECT_TRUE(is_main_thread());
}

TEST(PidGetComm, OwnNameIsTheCallingThreads) {
        // PR_SET_NAME renames the calling thread alone. Doing this in a thread of its own leaves
        // the name of the main thread as it was, and makes the two names differ, which the checks
        // below depend on.
        std::thread([] {
                ASSERT_EQ(prctl(PR_SET_NAME, "worker-x"), 0);
                char *s = nullptr;
                ASSERT_EQ(pid_get_comm(0, &s), 0);
                EXPECT_STREQ(s, "worker-x");
                free(s);
                // The process's own PID has to be treated like 0. The comm file of the process in
                // /proc carries the name of the main thread, so reading it here would not give
                // "worker-x".
                ASSERT_EQ(pid_get_comm(getpid(), &s), 0);
                EXPECT_STREQ(s, "worker-x");
                free(s);

                // Names are escaped for display.
                ASSERT_EQ(prctl(PR_SET_NAME, "a\nb\x01\"c"), 0);
                // Worked through for the six bytes of the name: the newline becomes \n, byte 0x01
                // becomes three octal digits, \001, and the double quote gets a backslash, while
                // a, b and c stay as they are.
                ASSERT_EQ(pid_get_comm(0, &s), 0);
                EXPECT_STREQ(s, "a\\nb\\001\\\"c");
                free(s);
        }).join();
}

TEST(PidGetComm, OtherProcessFromProcAndGoneProcess) {
        // The name has a DEL byte, 0x7f or octal 177, the byte 0xff or octal 377, and one
        // backslash, which comes back doubled. The read below follows the constructor directly, so
        // it relies on the callback having run in the child by then.
        vxtest::LiveChild child{[] { prctl(PR_SET_NAME, "kid\x7f\xff\\"); }};
        pid_t pid = child.pid();

        char *s = nullptr;
        EXPECT_EQ(pid_get_comm(pid, &s), 0);
        EXPECT_STREQ(s, "kid\\177\\377\\\\");
        free(s);

        // Reaping frees the PID. The saved number now names no process, which has to give -ESRCH
        // and leave the caller's pointer alone.
        child.reap();

        vxtest::Poisoned<char *> gone;
        EXPECT_EQ(pid_get_comm(pid, gone.put()), -ESRCH);
        EXPECT_TRUE(gone.untouched());
}

TEST(PidGetCommDeathTest, NegativePid) {
        char *s;
        // The call has to abort before it stores anything, so s needs no initial value.
        // EXPECT_DEATH runs the statement in a separate process, and the abort doesn't end the
        // test program.
        EXPECT_DEATH(pid_get_comm(-1, &s), "Assertion 'pid >= 0' failed");
}

TEST(GetProcessThreads, CountsThreadsOfThisAndOtherProcesses) {
        // The count is taken as a base, not assumed to be 1, because the test program may already
        // run other threads. Below, one more thread has to make it exactly one higher.
        int before = get_process_threads(0);
        ASSERT_GE(before, 1);
        EXPECT_EQ(get_process_threads(getpid()), before);

        // Two promises hold the thread in place while it is counted: "started" tells that it runs,
        // and "finish" keeps it from ending before the count is taken.
        std::promise<void> started, finish;
        std::thread t([&] {
                started.set_value();
                finish.get_future().wait();
        });
        started.get_future().wait();
        // This check must not leave the function on failure: the thread would stay blocked on
        // "finish", and destroying a std::thread that is still joinable ends the whole program.
        EXPECT_EQ(get_process_threads(0), before + 1);
        finish.set_value();
        t.join();

        // A child of a threaded process has one thread; once reaped it is gone.
        vxtest::LiveChild child;
        // The PID is copied because it is used again after reap(), when the child is gone.
        pid_t pid = child.pid();
        // fork() copies the calling thread alone, so the child has one thread however many its
        // parent runs.
        EXPECT_EQ(get_process_threads(pid), 1);
        child.reap();
        EXPECT_EQ(get_process_threads(pid), -ESRCH);

        // A negative PID is a wrong argument, -EINVAL, and is kept apart from a valid number
        // without a process, which is -ESRCH above.
        EXPECT_EQ(get_process_threads(-1), -EINVAL);
}

TEST(GetProcessThreads, WithoutProc) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        // A failed ASSERT inside the callback just returns from the callback; the wrapper makes
        // the test itself stop as well.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                // MNT_DETACH takes /proc out of the tree at once, even if something still has
                // files open in it; a plain unmount would then fail as busy.
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
                // Without /proc nothing can be said about any process. -ENOSYS keeps that apart
                // from -ESRCH, which callers would take to mean that the process has ended.
                EXPECT_EQ(get_process_threads(0), -ENOSYS);
                EXPECT_EQ(get_process_threads(getpid()), -ENOSYS);
        }));
}

TEST(OomScoreAdjustIsValid, Range) {
        // Both ends of the range are part of it: -1000 and 1000 pass, while -1001 and 1001, one
        // step further, don't. INT_MIN and INT_MAX stand for the far ends of the type.
        struct {
                int value;
                bool valid;
        } cases[] = {
                {INT_MIN, false}, {-1001, false}, {-1000, true},    {0, true},
                {1000, true},     {1001, false},  {INT_MAX, false},
        };
        for (auto c : cases)
                EXPECT_EQ(oom_score_adjust_is_valid(c.value), c.valid) << c.value;
}

TEST(OomScoreAdjust, SetAndReadBack) {
        // The value belongs to the process and, once raised, can't be lowered again without
        // privilege. Changing it in a child keeps the rest of the test program at its old value.
        vxtest::run_in_child([] {
                EXPECT_EQ(set_oom_score_adjust(1001), -EINVAL);
                EXPECT_EQ(set_oom_score_adjust(-1001), -EINVAL);
                // Raising needs no privilege (lowering needs CAP_SYS_RESOURCE: see the VM tests).
                int start;
                ASSERT_EQ(get_oom_score_adjust(&start), 0);
                // The values are meant to climb, so that every step is a raise: from a start of 0
                // they are 1, 500 and 1000.
                for (int v : {start + 1, 500, 1000}) {
                        ASSERT_EQ(set_oom_score_adjust(v), 0);
                        // 12345 lies outside the valid range, so a getter that reports success
                        // without storing a value can't pass by accident.
                        int got = 12345;
                        ASSERT_EQ(get_oom_score_adjust(&got), 0);
                        EXPECT_EQ(got, v);
                }
                // A null pointer is allowed and asks merely whether the value can be read.
                EXPECT_EQ(get_oom_score_adjust(nullptr), 0);
        });
}

TEST(OomScoreAdjust, ReadsWhatTheFileHolds) {
        // White space around the number is accepted, as " 7 \n" gives 7. A number outside the
        // range gives -ENODATA, and text that is no number gives -EINVAL, so a caller can tell the
        // two apart.
        struct {
                const char *content;
                int result, value;
        } cases[] = {
                {"-1000\n", 0, -1000},   {"1000", 0, 1000},        {" 7 \n", 0, 7},
                {"1001\n", -ENODATA, 0}, {"-1001\n", -ENODATA, 0}, {"x\n", -EINVAL, 0},
        };
        for (auto c : cases) {
                SCOPED_TRACE(c.content);
                vxtest::SandboxOptions o;
                o.pid_ns = false;
                ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [c](vxtest::Sandbox &sb) {
                        std::string f = sb.root + "/oom_score_adj";
                        vxtest::write_file(f, c.content);
                        std::string target = "/proc/" + std::to_string(getpid()) + "/oom_score_adj";
                        // The kernel would never let its own file hold 1001 or "x", so an ordinary
                        // file with that text is mounted over it. /proc/self leads to the
                        // directory of this same PID, and a read by that path meets the mounted
                        // file too.
                        ASSERT_EQ(mount(f.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
                        vxtest::Poisoned<int> v;
                        EXPECT_EQ(get_oom_score_adjust(v.put()), c.result);
                        EXPECT_TRUE(v.after(c.result, c.value));
                }));
        }
}

TEST(MustBeRoot, RootPassesOthersAreToldSo) {
        EXPECT_EQ(must_be_root(), 0);
        // The journal listener has to be in place before the call that logs, or the message would
        // be missed.
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                // Dropping just the effective user ID keeps the real and saved ones at 0, which is
                // what lets the process become root again two lines below.
                ASSERT_EQ(seteuid(65534), 0);
                EXPECT_EQ(must_be_root(), -EPERM);
                // Privileges come back before the first check of the log record that may leave the
                // callback. Otherwise a missing message would leave the process running as an
                // unprivileged user.
                ASSERT_EQ(seteuid(0), 0);
                // The wait has an upper bound, so a message that never arrives fails the test and
                // doesn't hang it.
                auto r = journal.next(std::chrono::seconds(10));
                ASSERT_TRUE(r);
                EXPECT_EQ(r->get("MESSAGE"), "Need to be root.");
                // Priority 3 is LOG_ERR. The record carries no ERRNO field, although the function
                // returns -EPERM.
                EXPECT_EQ(r->get("PRIORITY"), "3");
                EXPECT_EQ(r->get("ERRNO"), std::nullopt);
        });
}

TEST(Personality, NamesAreTheNativeArchitectureAndItsCompanion) {
        const char *native = architecture_to_string(NATIVE_ARCHITECTURE);
        EXPECT_EQ(personality_from_string(native), (unsigned long) PER_LINUX);
        EXPECT_STREQ(personality_to_string(PER_LINUX), native);

        // Not every architecture has a 32-bit companion, and a null name is a valid answer then.
        // If there is a name, it has to lead back to PER_LINUX32.
        const char *compat = personality_to_string(PER_LINUX32);
        if (compat) {
                EXPECT_EQ(personality_from_string(compat), (unsigned long) PER_LINUX32);
        }

        // Null, the empty string, a made-up word and real architectures other than the native one
        // or its companion are refused alike, with PERSONALITY_INVALID and not with a fallback to
        // PER_LINUX.
        for (const char *s : {(const char *) nullptr, "", "nonsense", "mips", "alpha"})
                EXPECT_EQ(personality_from_string(s), PERSONALITY_INVALID) << (s ?: "NULL");
        EXPECT_EQ(personality_to_string(PER_BSD), nullptr);
        EXPECT_EQ(personality_to_string(PERSONALITY_INVALID), nullptr);
}

TEST(Personality, OpinionatedIgnoresFlags) {
        // A personality has its base type in the lowest byte and flags in the bits above.
        // PER_LINUX is 0 and ADDR_NO_RANDOMIZE is 0x40000, so this value is 0x40000. The 32-bit
        // one below is 0x40008, whose lowest byte is 8, PER_LINUX32.
        constexpr unsigned long linux_no_aslr = PER_LINUX | static_cast<unsigned long>(ADDR_NO_RANDOMIZE);
        constexpr unsigned long linux32_no_aslr = PER_LINUX32 | static_cast<unsigned long>(ADDR_NO_RANDOMIZE);
        // A personality stays with the process that sets it, so the changes are made in a child
        // and end with it.
        vxtest::run_in_child([] {
                // 42 is not one of the expected results, so the check after the call fails if
                // nothing was stored.
                unsigned long p = 42;
                ASSERT_EQ(opinionated_personality(&p), 0);
                EXPECT_EQ(p, (unsigned long) PER_LINUX);

                ASSERT_GE(safe_personality(linux_no_aslr), 0);
                ASSERT_EQ(opinionated_personality(&p), 0);
                EXPECT_EQ(p, (unsigned long) PER_LINUX);

                // The kernel may lack 32-bit support. That is no failure of the functions under
                // test, so the rest is skipped.
                if (safe_personality(linux32_no_aslr) < 0)
                        GTEST_SKIP() << "no 32-bit personality on this kernel";
                // Passing PERSONALITY_INVALID asks for the current value without changing it, and
                // gives the whole of it, flags included: 0x40008. opinionated_personality()
                // reduces the same value to 8 right after.
                EXPECT_EQ(safe_personality(PERSONALITY_INVALID), static_cast<int>(linux32_no_aslr));
                ASSERT_EQ(opinionated_personality(&p), 0);
                EXPECT_EQ(p, (unsigned long) PER_LINUX32);
        });
}

TEST(Freeze, ClosesDescriptorsAndStaysAlive) {
        int p[2];
        // The pipe carries no data. Its write end serves as a marker: once the last copy of it is
        // closed, the reader sees the end of the file.
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                close(p[0]);
                freeze();
        }
        // The parent's own copy of the write end has to go first. While it is open the read below
        // would block, whatever the child does.
        close(p[1]);
        OwnedFd rd{p[0]};

        // The frozen child closed its copy of the write end.
        char c;
        // A result of 0 means end of file, so this read both waits for the child to close its
        // descriptors and proves that it did. The liveness check that follows therefore looks at a
        // child that is already well inside freeze().
        EXPECT_EQ(read(rd.get(), &c, 1), 0);
        // With WNOHANG, 0 says that the child exists and has not ended. A child that had exited
        // would be returned by its PID.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "freeze() returned";
        // A frozen child never ends by itself, so it has to be killed and reaped here.
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The signal mask of the calling thread.
sigset_t current_mask() {
        sigset_t ss;
        // With a null new set the first argument is ignored and the mask is just read.
        EXPECT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &ss), 0);
        return ss;
}

// Signal sets have no comparison operator, and comparing their bytes would include bits that stand
// for no signal. So every signal number from 1 up to NSIG - 1 is looked up in both sets.
bool same_mask(const sigset_t &a, const sigset_t &b) {
        for (int sig = 1; sig < NSIG; sig++)
                if (sigismember(&a, sig) != sigismember(&b, sig))
                        return false;
        return true;
}

TEST(SafeForkFull, WaitJudgesTheExitStatusAndKeepsTheMask) {
        sigset_t before = current_mask();
        // With FORK_WAIT the parent gets 1 once the child exited with status 0, and -EPROTO for
        // another status, such as 3 here. It can't get 0, which marks the child.
        struct {
                int exit_status;
                int result;
        } cases[] = {{0, 1}, {3, -EPROTO}};
        for (auto c : cases) {
                // Signals are handled differently in the child with FORK_RESET_SIGNALS and without
                // it. In both cases the parent has to come out with the mask it went in with.
                for (ForkFlags extra : {(ForkFlags) 0, FORK_RESET_SIGNALS}) {
                        pid_t pid = 0;
                        int r = safe_fork_full("(test-wait)", nullptr, nullptr, 0, FORK_WAIT | extra, &pid);
                        // The child returns from the call too and must end here. If it went on, it
                        // would run the checks and the rest of the loop as a second copy of the
                        // test.
                        if (r == 0)
                                _exit(c.exit_status);
                        EXPECT_EQ(r, c.result) << c.exit_status;
                        // pid is set to 0 before every call, so a value above 1 can come from this
                        // call alone. After the failing child it has to be 0 still.
                        EXPECT_EQ(pid > 1, c.result == 1) << "pid is stored only on success";
                        EXPECT_TRUE(same_mask(current_mask(), before));
                        if (c.result == 1) {
                                // The result -1 means that no such child is left, so FORK_WAIT has
                                // already collected its status.
                                EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "FORK_WAIT reaps the child";
                        }
                }
        }
}

TEST(SafeForkFull, ChildIsNamedAndReportsItsOwnPid) {
        pid_t pid = 0;
        int r = safe_fork_full("(vx-flock)", nullptr, nullptr, 0, (ForkFlags) 0, &pid);
        ASSERT_GE(r, 0);
        if (r == 0) {
                // The buffer is all zero and the read leaves its last byte alone, so comm is a
                // terminated string whatever the length read.
                char comm[32] = {};
                int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
                ssize_t n = fd < 0 ? -1 : read(fd, comm, sizeof comm - 1);
                // The ten characters of "(vx-flock)" fit into the 15 that the kernel keeps of a
                // name, so it comes back whole, with the newline the file adds. The child also has
                // to find its own PID in pid, its program name changed, and no NOTIFY_SOCKET in
                // its environment.
                bool ok = n > 0 && std::string(comm) == "(vx-flock)\n" && pid == getpid() &&
                          std::string(program_invocation_short_name).starts_with("(vx-flock)") &&
                          getenv("NOTIFY_SOCKET") == nullptr;
                _exit(ok ? 0 : 1);
        }
        EXPECT_EQ(wait_for_terminate_and_check("(vx-flock)", pid, (WaitFlags) 0), 0);
}

TEST(SafeForkFull, ResetSignalsCloseFdsAndDeathSignal) {
        // Two descriptors opened the same way differ in one point: keep is on the list of
        // exceptions given to the fork, drop is not. What happens to them in the child is thus due
        // to that list.
        int keep = open("/dev/null", O_RDONLY | O_CLOEXEC), drop = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(keep, 0);
        ASSERT_GE(drop, 0);
        // An ignored signal and a blocked one are both inherited across fork(). SIGUSR1 is ignored
        // and SIGUSR2 blocked here, so that the child can show that both were undone.
        struct sigaction ign = {}, old_usr1;
        ign.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(SIGUSR1, &ign, &old_usr1), 0);
        sigset_t usr2, before;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);

        // &keep and 1 are the array of descriptors to leave open and its length. No PID is asked
        // for, as FORK_WAIT has reaped the child by the time the parent returns.
        int r = safe_fork_full("(test-reset)", nullptr, &keep, 1,
                               FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGKILL | FORK_WAIT, nullptr);
        if (r == 0) {
                struct sigaction sa;
                sigset_t mask;
                int deathsig = 0;
                // The order inside this chain matters: errno is compared right after the fcntl()
                // on drop, before any other call could change it. EBADF shows that the descriptor
                // is closed and that the call did not fail for another reason.
                bool ok = sigaction(SIGUSR1, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL &&
                          pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && !sigismember(&mask, SIGUSR2) &&
                          fcntl(keep, F_GETFD) >= 0 && fcntl(drop, F_GETFD) < 0 && errno == EBADF &&
                          prctl(PR_GET_PDEATHSIG, &deathsig) == 0 && deathsig == SIGKILL;
                _exit(ok ? 0 : 1);
        }
        EXPECT_EQ(r, 1);
        // Mask and signal handling are shared with the tests that run later in this process. The
        // check above doesn't leave the function on failure, so they are put back even then.
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
        ASSERT_EQ(sigaction(SIGUSR1, &old_usr1, nullptr), 0);
        safe_close(keep);
        safe_close(drop);
}

TEST(WaitForTerminate, ReportsHowTheChildEnded) {
        struct {
                int exit_status; // -1: killed by SIGTERM
                int code, status, check;
        } cases[] = {
                {0, CLD_EXITED, 0, 0},
                {2, CLD_EXITED, 2, 2},
                {-1, CLD_KILLED, SIGTERM, -EPROTO},
        };
        // Waiting uses up the child, so every row runs twice with a new child, once for each of
        // the two wait functions.
        for (auto c : cases)
                for (bool check : {false, true}) {
                        pid_t pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0) {
                                // SIGTERM ends the child inside raise(), as its default action is
                                // to terminate, so the _exit() below serves the rows with a real
                                // exit status.
                                if (c.exit_status < 0)
                                        raise(SIGTERM);
                                _exit(c.exit_status);
                        }
                        if (check) {
                                // The checking form folds the outcome into one number: the exit
                                // status itself, such as 2, or -EPROTO when a signal ended the
                                // child.
                                EXPECT_EQ(wait_for_terminate_and_check(nullptr, pid, WAIT_LOG), c.check);
                                continue;
                        }
                        siginfo_t si;
                        ASSERT_EQ(wait_for_terminate(pid, &si), 0);
                        EXPECT_EQ(si.si_pid, pid);
                        EXPECT_EQ(si.si_code, c.code);
                        // si_status has two meanings, chosen by si_code: the exit status after
                        // CLD_EXITED, as in 2, and the number of the signal after CLD_KILLED, as
                        // in SIGTERM.
                        EXPECT_EQ(si.si_status, c.status);
                }
}

TEST(WaitForTerminate, NotAChildLeavesTheSiginfoAlone) {
        siginfo_t si;
        // Each byte is set to 0x5a, so an untouched four-byte si_pid reads 0x5a5a5a5a, which the
        // check below looks for.
        memset(&si, 0x5a, sizeof si);
        // Our parent is surely not our child. getppid() may be 0 when the parent lies outside our
        // PID namespace, and then 1 stands in, the lowest PID this function accepts.
        EXPECT_EQ(wait_for_terminate(getppid() > 1 ? getppid() : 1, &si), -ECHILD);
        EXPECT_EQ(si.si_pid, (pid_t) 0x5a5a5a5a);
        EXPECT_EQ(wait_for_terminate_and_check("x", getppid() > 1 ? getppid() : 2, (WaitFlags) 0), -ECHILD);
}

TEST(WaitForTerminateDeathTest, BadPids) {
        EXPECT_DEATH(wait_for_terminate(0, nullptr), vxtest::assertion_failed("pid >= 1"));
        EXPECT_DEATH(wait_for_terminate_and_check(nullptr, 1, (WaitFlags) 0), vxtest::assertion_failed("pid > 1"));
}

TEST(SigkillWaitp, KillsAndReapsKeepingErrno) {
        int pipefd[2];
        ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                char c;
                (void) read(pipefd[0], &c, 1); // blocks until killed
                vxtest::exit_child(0);
        }
        close(pipefd[0]);
        {
                pid_t p = pid;
                // The guard calls the function when the block ends. It is declared after p and so
                // runs while p still exists.
                ScopeGuard g{[&] { sigkill_waitp(&p); }};
                // EXDEV is an arbitrary value that neither kill() nor waitpid() has reason to set.
                // It is stored after the guard is set up, so the cleanup at the closing brace is
                // the one thing that could change it.
                errno = EXDEV;
        }
        EXPECT_EQ(errno, EXDEV);
        // The errno check above has to come first, as this call fails and replaces errno with
        // ECHILD. That value in turn shows that the child is gone and the call didn't fail for
        // another reason.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was reaped";
        EXPECT_EQ(errno, ECHILD);
        close(pipefd[1]);

        // These values stand for "no child" and must have no effect: kill() with PID 0 would
        // signal our whole process group, and PID 1 is init. That the test goes on is part of the
        // proof.
        for (pid_t p : {0, 1}) {
                errno = EXDEV;
                sigkill_waitp(&p);
                EXPECT_EQ(errno, EXDEV);
        }
        sigkill_waitp(nullptr);
}

// Starts a copy of /bin/sleep from dir and returns once it runs the copy (the close-on-exec pipe ends
// at the exec).
pid_t start_sleep_copy(const std::string &exe) {
        // copy_file() throws if the target exists already, so each call needs a path that is not
        // in use yet.
        std::filesystem::copy_file("/bin/sleep", exe);
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                throw std::system_error(errno, std::generic_category(), "pipe2");
        pid_t pid = fork();
        if (pid < 0)
                throw std::system_error(errno, std::generic_category(), "fork");
        if (pid == 0) {
                close(p[0]);
                // "infinity" keeps the copy running until it is killed, so the caller has to kill
                // and reap it.
                execl(exe.c_str(), exe.c_str(), "infinity", (char *) nullptr);
                _exit(127);
        }
        // The parent gives up its own write end, as the read below would otherwise never see the
        // end of the pipe.
        close(p[1]);
        char c;
        // Nobody writes to the pipe, so the read blocks and then returns 0. It is repeated if a
        // signal interrupts it, since returning early could hand out a PID that still runs the
        // test program.
        while (read(p[0], &c, 1) < 0 && errno == EINTR)
                ;
        close(p[0]);
        return pid;
}

TEST(GetProcessExe, DeletedExecutable) {
        vxtest::TempDir t("process-exe");
        // The blank in the name shows that the path is taken whole and not split or escaped.
        const std::string exe = t / "my sleep";
        pid_t pid = start_sleep_copy(exe);
        // Guards run in the reverse order of their declaration: the child is killed and reaped
        // before the temporary directory that holds its executable is removed.
        ScopeGuard reap{[pid] {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
        }};

        char *e = nullptr;
        ASSERT_EQ(get_process_exe(pid, &e), 0);
        EXPECT_EQ(std::string(e), exe);
        free(e);

        // Once the file is unlinked, the kernel adds " (deleted)" to the target of the process's
        // exe link. The second call still has to give the plain path, the same as before.
        ASSERT_EQ(unlink(exe.c_str()), 0);
        e = nullptr;
        ASSERT_EQ(get_process_exe(pid, &e), 0);
        EXPECT_EQ(std::string(e), exe);
        free(e);
}

TEST(GetProcessExe, SelfAndGone) {
        char *e = nullptr;
        ASSERT_EQ(get_process_exe(0, &e), 0);
        char buf[PATH_MAX];
        // readlink() doesn't terminate what it stores, so the string below is built from the
        // buffer and the length returned.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(e), std::string(buf, n));
        free(e);

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
                vxtest::exit_child(0);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        vxtest::Poisoned<char *> gone;
        EXPECT_EQ(get_process_exe(pid, gone.put()), -ESRCH);
        EXPECT_TRUE(gone.untouched());
}

// A shell started as: sh -c "read x" "a b" "" c — it waits for a line on standard input, which
// nobody writes; the close-on-exec pipe tells when the exec happened.
struct ShellChild {
        pid_t pid;
        // As long as this end is open, the shell's "read x" blocks. Closing it early would give
        // the shell an end of file and let it finish in the middle of a test.
        int stdin_write;
        // The environment may be replaced, so that a test can decide exactly what the environ file
        // of the shell holds; by default the shell gets ours.
        explicit ShellChild(char *const *env = environ) {
                int in[2], p[2];
                if (pipe2(in, O_CLOEXEC) < 0 || pipe2(p, O_CLOEXEC) < 0)
                        throw std::system_error(errno, std::generic_category(), "pipe2");
                pid = fork();
                if (pid < 0)
                        throw std::system_error(errno, std::generic_category(), "fork");
                if (pid == 0) {
                        // The copy made by dup2() is not close-on-exec, so standard input survives
                        // the exec while the four pipe descriptors themselves are closed by it.
                        dup2(in[0], STDIN_FILENO);
                        // After the script that follows -c, a shell takes the next words as $0, $1
                        // and so on, so "a b", "" and "c" are accepted and stay in its command
                        // line without being run.
                        const char *argv[] = {"sh", "-c", "read x", "a b", "", "c", nullptr};
                        execve("/bin/sh", const_cast<char **>(argv), env);
                        _exit(127);
                }
                close(in[0]);
                // Just the child may hold this write end now; the exec closes it, and that is what
                // ends the read below.
                close(p[1]);
                stdin_write = in[1];
                char c;
                while (read(p[0], &c, 1) < 0 && errno == EINTR)
                        ;
                close(p[0]);
        }
        ~ShellChild() {
                // The shell is killed before its input is closed, and reaped at once, so no zombie
                // is left for a later test.
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                close(stdin_write);
        }
};

TEST(PidGetCmdline, JoinedQuotedCutAndAsVector) {
        ShellChild sh;
        // A column count of SIZE_MAX sets no limit. Joined without quotes, the empty argument
        // shows as two blanks in a row, in "a b  c", and the borders between arguments are lost;
        // both quoting styles keep them. At 3 columns "sh" and the one-column ellipsis fill the
        // width exactly.
        struct Case {
                size_t columns;
                ProcessCmdlineFlags flags;
                const char *expected;
        } cases[] = {
                {SIZE_MAX, ProcessCmdlineFlags(0), "sh -c read x a b  c"},
                {SIZE_MAX, PROCESS_CMDLINE_QUOTE, "sh -c \"read x\" \"a b\" \"\" c"},
                {SIZE_MAX, PROCESS_CMDLINE_QUOTE_POSIX, "sh -c $'read x' $'a b' \"\" c"},
                // A command line that isn't empty is never replaced by the name.
                {SIZE_MAX, PROCESS_CMDLINE_COMM_FALLBACK, "sh -c read x a b  c"},
                {SIZE_MAX, PROCESS_CMDLINE_USE_LOCALE, "sh -c read x a b  c"},
                // Only as much is read as fits, and the cut is shown.
                {3, ProcessCmdlineFlags(0), "sh…"},
                {3, PROCESS_CMDLINE_QUOTE, "sh"},
        };
        // The ellipsis is a glyph: fix the answer to "may we use UTF-8".
        vxtest::run_in_child([&] {
                // The variable is set in a child, so the rest of the test program keeps its own
                // answer about UTF-8.
                ASSERT_EQ(setenv("VEXMORA_UTF8", "1", 1), 0);
                for (const Case &c : cases) {
                        char *s = nullptr;
                        ASSERT_EQ(pid_get_cmdline(sh.pid, c.columns, c.flags, &s), 0);
                        EXPECT_STREQ(s, c.expected) << c.columns << " " << c.flags;
                        free(s);
                }
        });

        // Cut to the width, and the cut shown.
        char *s = nullptr;
        // The parent has not fixed that answer, so the check below accepts the glyph as well as
        // three dots.
        ASSERT_EQ(pid_get_cmdline(sh.pid, 4, ProcessCmdlineFlags(0), &s), 0);
        std::string cut = s;
        free(s);
        EXPECT_TRUE(cut.ends_with("…") || cut.ends_with("...")) << cut;
        EXPECT_TRUE(cut.starts_with("sh")) << cut;

        char **v = nullptr;
        ASSERT_EQ(pid_get_cmdline_strv(sh.pid, ProcessCmdlineFlags(0), &v), 0);
        std::vector<std::string> args;
        // The vector ends with a null pointer, not with a count. An empty argument is a string of
        // length zero and does not end the loop.
        for (char **a = v; *a; a++)
                args.emplace_back(*a);
        strv_free(v);
        // As a vector the arguments stay apart: "read x" and "a b" are whole, and the empty one
        // keeps its place, which the joined form without quotes can't show.
        EXPECT_EQ(args, (std::vector<std::string>{"sh", "-c", "read x", "a b", "", "c"}));
}

TEST(PidGetCmdline, EmptyCommandLinesAndGoneProcesses) {
        // A zombie has no command line left.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                prctl(PR_SET_NAME, "zombie-z");
                vxtest::exit_child(0);
        }
        siginfo_t si = {};
        // WNOWAIT waits for the end of the child without reaping it. Until the waitpid() below,
        // the child remains a zombie whose state and name can still be read.
        ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED | WNOWAIT), 0);

        vxtest::Poisoned<char *, free> s;
        // A process that exists but has no command line gives -ENOENT, unlike the -ESRCH for a PID
        // without a process further down.
        EXPECT_EQ(pid_get_cmdline(pid, SIZE_MAX, ProcessCmdlineFlags(0), s.put()), -ENOENT);
        EXPECT_TRUE(s.untouched());
        ASSERT_EQ(pid_get_cmdline(pid, SIZE_MAX, PROCESS_CMDLINE_COMM_FALLBACK, s.put()), 0);
        // The brackets mark a name that stands in for a command line. As a vector the same text is
        // a single element.
        EXPECT_STREQ(s.get(), "[zombie-z]");
        char **v = nullptr;
        ASSERT_EQ(pid_get_cmdline_strv(pid, PROCESS_CMDLINE_COMM_FALLBACK, &v), 0);
        ASSERT_TRUE(v && v[0] && !v[1]);
        EXPECT_STREQ(v[0], "[zombie-z]");
        strv_free(v);

        // A zombie still has an entry with state Z and is still our child, yet it doesn't count as
        // alive.
        EXPECT_EQ(get_process_state(pid), 'Z');
        EXPECT_EQ(pid_is_alive(pid), 0);
        EXPECT_EQ(pid_is_my_child(pid), 1);

        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        // s holds the bracketed name from the fallback. It is reset so that untouched() at the end
        // can tell whether the failing calls stored anything.
        s.reset();
        EXPECT_EQ(pid_get_cmdline(pid, SIZE_MAX, PROCESS_CMDLINE_COMM_FALLBACK, s.put()), -ESRCH);
        EXPECT_EQ(pid_get_cmdline_strv(pid, ProcessCmdlineFlags(0), &v), -ESRCH);
        EXPECT_EQ(get_process_state(pid), -ESRCH);
        // For a PID that is gone the answer is a plain no, whereas the functions that read a
        // property report -ESRCH.
        EXPECT_EQ(pid_is_alive(pid), 0);
        EXPECT_EQ(get_process_ppid(pid, nullptr), -ESRCH);
        EXPECT_EQ(pid_get_start_time(pid, nullptr), -ESRCH);
        EXPECT_EQ(pid_get_uid(pid, nullptr), -ESRCH);
        EXPECT_TRUE(s.untouched());
}

TEST(PidGetCmdlineDeathTest, LocaleAndQuotingDontMix) {
        char *s;
        // Text prepared for the locale and text quoted for a shell are two different forms of
        // output, so asking for both is treated as an error of the caller and aborts.
        EXPECT_DEATH(pid_get_cmdline(0, SIZE_MAX, PROCESS_CMDLINE_USE_LOCALE | PROCESS_CMDLINE_QUOTE, &s),
                     vxtest::assertion_failed("!(flags & PROCESS_CMDLINE_USE_LOCALE)"));
        char **v;
        // In a vector there is nothing to quote or cut, so the name fallback is the one flag this
        // form accepts.
        EXPECT_DEATH(pid_get_cmdline_strv(0, PROCESS_CMDLINE_QUOTE, &v),
                     vxtest::assertion_failed("(flags & ~PROCESS_CMDLINE_COMM_FALLBACK) == 0"));
}

TEST(ProcessStat, ParentStateStartTimeAndUser) {
        // The child gives up root for good, so that its user differs from ours and a mix-up of the
        // two processes would show.
        vxtest::LiveChild child{[] { (void) !setresuid(65534, 65534, 65534); }};

        vxtest::Poisoned<pid_t> ppid;
        EXPECT_EQ(get_process_ppid(child.pid(), ppid.put()), 0);
        // take() has to leave the holder poisoned again: untouched() is asked below, after two
        // successful calls have stored their results here.
        EXPECT_EQ(ppid.take(), getpid());
        EXPECT_EQ(get_process_ppid(0, ppid.put()), 0);
        EXPECT_EQ(ppid.take(), getppid());
        // PID 1 has no parent. A PID of 0 would be read as "myself" by these functions, so the
        // caller gets an error in its place.
        EXPECT_EQ(get_process_ppid(1, ppid.put()), -EADDRNOTAVAIL);
        EXPECT_TRUE(ppid.untouched());

        EXPECT_EQ(pid_is_my_child(child.pid()), 1);
        EXPECT_EQ(pid_is_my_child(getppid()), 0);
        EXPECT_EQ(pid_is_my_child(1), 0);
        EXPECT_EQ(pid_is_my_child(-1), -ESRCH);
        EXPECT_EQ(pid_is_alive(child.pid()), 1);
        EXPECT_EQ(pid_is_alive(-1), -ESRCH);
        // A process that asks about itself is running at that moment, so R is certain. The child
        // may be asleep or still on its way there, so for it any state will do.
        EXPECT_EQ(get_process_state(0), 'R');
        EXPECT_GT(get_process_state(child.pid()), 0);

        // 1 is neither the child's user nor the root user the test runs as, so a call that stores
        // nothing would be noticed.
        uid_t uid = 1;
        EXPECT_EQ(pid_get_uid(child.pid(), &uid), 0);
        EXPECT_EQ(uid, 65534u);
        EXPECT_EQ(pid_get_uid(0, &uid), 0);
        EXPECT_EQ(uid, getuid());
        EXPECT_EQ(pid_get_uid(-1, &uid), -EINVAL);
        // The status file can be read but has no line with this label, which is -EIO and not a
        // missing process.
        EXPECT_EQ(get_process_id(child.pid(), "NoSuchField:", &uid), -EIO);

        // Our child started after us, and before now.
        usec_t mine = 0, its = 0;
        ASSERT_EQ(pid_get_start_time(0, &mine), 0);
        ASSERT_EQ(pid_get_start_time(child.pid(), &its), 0);
        // Start times count in whole clock ticks, so a child forked within the same tick has an
        // equal value, not a greater one.
        EXPECT_LE(mine, its);
        // One tick is allowed on top because of that coarse unit: at 100 ticks per second it is
        // 10000 microseconds.
        EXPECT_LE(its, now(CLOCK_BOOTTIME) + USEC_PER_SEC / sysconf(_SC_CLK_TCK));
}

// A process may name itself with a newline and what looks like the rest of the line: its state, parent,
// start time and terminal are still its own, read after the last ")" of the whole file.
TEST(ProcessStat, NameCannotForgeTheFields) {
        // The name takes 12 bytes, within the 15 the kernel keeps, so the forged piece arrives
        // whole.
        vxtest::LiveChild child{[] { (void) prctl(PR_SET_NAME, "a) Z 1 1 1\nx"); }};
        // Stopped, its state stays put between our reads (else it may still be on its way to sleep).
        ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
        // This guard is declared after the child and so runs before the child's own cleanup, also
        // when an ASSERT leaves the test early: the process is then running again and not stopped.
        struct Continue {
                pid_t pid;
                ~Continue() { (void) kill(pid, SIGCONT); }
        } cont{child.pid()};
        // kill() returns before the process has necessarily stopped. WUNTRACED makes waitpid()
        // report the stop itself, so the state read below is settled.
        ASSERT_EQ(waitpid(child.pid(), nullptr, WUNTRACED), child.pid());
        std::string text = vxtest::read_file("/proc/" + std::to_string(child.pid()) + "/stat");
        // This checks the premise: the kernel writes the name unescaped, with its bracket and
        // newline. If it ever escaped them, the checks below would prove nothing.
        ASSERT_NE(text.find("(a) Z 1 1 1\nx) T "), std::string::npos) << text;

        // Read after the first ")" the state would be Z and the parent 1. Read after the last one
        // they are T and our own PID.
        EXPECT_EQ(get_process_state(child.pid()), 'T');
        vxtest::Poisoned<pid_t> ppid;
        EXPECT_EQ(get_process_ppid(child.pid(), ppid.put()), 0);
        EXPECT_EQ(ppid.take(), getpid());
        usec_t mine = 0, its = 0;
        ASSERT_EQ(pid_get_start_time(0, &mine), 0);
        ASSERT_EQ(pid_get_start_time(child.pid(), &its), 0);
        EXPECT_LE(mine, its);
        EXPECT_EQ(pid_is_kernel_thread(child.pid()), 0);

        // n counts the fields from 1: the PID, the name, then the state as 3 and the parent as 4.
        // In "7 (a) b) R 2 7" the last bracket follows b, so field 3 is R and field 4 is 2. The
        // name, field 2, can't be asked for.
        struct Row {
                const char *text;
                unsigned n;
                int r;
                const char *field;
        } rows[] = {
                {"7 (a b) S 1 7 7 0", 3, 0, "S"},
                {"7 (a) b) R 2 7", 4, 0, "2"},
                {"7 (a\n) Z 1\n) S 3 7", 4, 0, "3"},
                {"7 (a) S", 4, -EIO, nullptr},
                {"7 (a S 1", 3, -EIO, nullptr},
                {"7 (a) S 123456789012345678901234567890", 4, -EIO, nullptr}, // longer than the buffer
                {"7 (a) S 1", 2, -EIO, nullptr},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.text);
                // 20 characters and the terminator fit, enough for the longest 64-bit number in
                // decimal, 18446744073709551615. The 30 digits in the table don't fit and have to
                // give -EIO, as a cut number would look valid.
                char buf[21];
                ASSERT_EQ(proc_stat_field(row.text, row.n, buf, sizeof buf), row.r);
                if (row.field) {
                        EXPECT_STREQ(buf, row.field);
                }
        }
}

// The parent of a process in a PID namespace of its own lies outside it.
TEST(ProcessStat, ParentOutsideOurPidNamespace) {
        vxtest::SandboxOptions opts;
        opts.net_ns = false;
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                ASSERT_EQ(getpid(), 1);
                vxtest::Poisoned<pid_t> ppid;
                // The kernel shows a parent outside the namespace as 0. That is no PID a caller
                // could use, so it becomes an error and nothing is stored.
                EXPECT_EQ(get_process_ppid(0, ppid.put()), -EADDRNOTAVAIL);
                EXPECT_TRUE(ppid.untouched());
        });
}

TEST(PidIsKernelThread, ThreadsOfTheKernelAndOthers) {
        EXPECT_EQ(pid_is_kernel_thread(0), 0);
        // PID 1 is a user process, in a container as well as on a whole system, so a low number
        // alone must not count as a sign of a kernel thread.
        EXPECT_EQ(pid_is_kernel_thread(1), 0);
        EXPECT_EQ(pid_is_kernel_thread(getpid()), 0);
        EXPECT_EQ(pid_is_kernel_thread(-1), -EINVAL);

        vxtest::LiveChild child;
        EXPECT_EQ(pid_is_kernel_thread(child.pid()), 0);

        // The kernel's thread creator, where we can see it.
        char *comm = nullptr;
        // In a PID namespace number 2 may be free or belong to any process, so its name decides.
        // comm starts as null, which makes the free() right after a failed call harmless.
        if (pid_get_comm(2, &comm) < 0 || strcmp(comm, "kthreadd") != 0) {
                free(comm);
                GTEST_SKIP() << "PID 2 is not the kernel's thread creator here";
        }
        free(comm);
        EXPECT_EQ(pid_is_kernel_thread(2), 1);
}

TEST(GetProcessExeDeathTest, NegativePid) {
        char *e = nullptr;
        EXPECT_DEATH(get_process_exe(-1, &e), "Assertion 'pid >= 0' failed");
}

TEST(ProcessEnviron, EscapedBlockAndSingleVariables) {
        // A is assigned twice, and AB begins with the same letter, so a search that compares less
        // than the whole name would show. Q holds a quote, a backslash and two bytes that can't be
        // printed.
        const char *env[] = {"A=x\ny", "EMPTY=", "Q=\"\\\x01\xff", "AB=shadowed?", "A=second", nullptr};
        ShellChild sh{const_cast<char **>(env)};

        vxtest::Poisoned<char *, free> text;
        ASSERT_EQ(get_process_environ(sh.pid, text.put()), 0);
        // Real newlines separate the assignments here, and so the newline inside the value of A
        // has to be escaped. With that, a value can't pass for another assignment.
        EXPECT_STREQ(text.get(), "A=x\\ny\nEMPTY=\nQ=\\\"\\\\\\001\\377\nAB=shadowed?\nA=second\n");

        // 1 means set, even to the empty string, and 0 means not set. EMPT is just the beginning
        // of EMPTY and must not match it.
        struct {
                const char *name;
                int result;
                const char *value;
        } cases[] = {
                {"A", 1, "x\ny"}, // the first assignment wins
                {"EMPTY", 1, ""}, {"AB", 1, "shadowed?"}, {"EMPT", 0, nullptr}, {"MISSING", 0, nullptr},
        };
        for (auto c : cases) {
                vxtest::Poisoned<char *, free> v;
                EXPECT_EQ(getenv_for_pid(sh.pid, c.name, v.put()), c.result) << c.name;
                // The value comes back raw, with its real newline, unlike in the escaped block
                // above. EXPECT_STREQ takes two null pointers as equal, so in the rows without a
                // value the output has to have been set to null.
                EXPECT_STREQ(v.get(), c.value) << c.name;
        }

        // The caller answers from its own environment.
        vxtest::run_in_child([] {
                // The environ file of a process shows the block it was started with, not what
                // setenv() adds later. Finding this variable proves that the answer comes from
                // memory.
                ASSERT_EQ(setenv("VX_TEST_OWN", "", 1), 0);
                vxtest::Poisoned<char *, free> v;
                EXPECT_EQ(getenv_for_pid(0, "VX_TEST_OWN", v.put()), 1);
                EXPECT_STREQ(v.get(), "");
                EXPECT_EQ(getenv_for_pid(getpid(), "VX_TEST_UNSET", v.put()), 0);
                // v still held the empty string of the call before. The result 0 therefore has to
                // store null, not merely leave the output alone.
                EXPECT_EQ(v.get(), nullptr);
        });
}

TEST(ProcessEnviron, GoneAndEmpty) {
        const char *env[] = {nullptr};
        ShellChild sh{const_cast<char **>(env)};
        vxtest::Poisoned<char *, free> v;
        // A process started without any variables is no error: the block is the empty string.
        ASSERT_EQ(get_process_environ(sh.pid, v.put()), 0);
        EXPECT_STREQ(v.get(), "");

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
                vxtest::exit_child(0);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        vxtest::Poisoned<char *, free> gone;
        EXPECT_EQ(get_process_environ(pid, gone.put()), -ESRCH);
        EXPECT_EQ(getenv_for_pid(pid, "PATH", gone.put()), -ESRCH);
        EXPECT_TRUE(gone.untouched());
}

// An environment larger than exec() passes on: a file placed over the environ file of a child.
TEST(ProcessEnviron, Limits) {
        // The two functions have separate limits. The six records of 1000000 bytes are too much
        // for both, yet V0 is found because it comes first, before the search gives up. The last
        // row makes 6 x 873813 = 5242878 bytes, two below 5 MiB, and passes both.
        struct {
                size_t records, record_size;
                const char *field;
                int result, environ_result;
        } cases[] = {
                // Six records of a million bytes: too much to look through, and too much text.
                {6, 1000000, "OTHER", -ENOBUFS, -ENOBUFS},
                {6, 1000000, "V0", 1, -ENOBUFS},
                // One record of more than 1 MiB.
                {1, 2 * 1024 * 1024, "OTHER", -ENOBUFS, 0},
                // Just below the text limit, and the last record still found.
                {6, 873813, "V5", 1, 0},
        };
        for (auto c : cases) {
                SCOPED_TRACE(std::to_string(c.records) + "x" + std::to_string(c.record_size));
                vxtest::SandboxOptions o;
                o.pid_ns = false;
                o.net_ns = false;
                ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [c](vxtest::Sandbox &sb) {
                        std::string content;
                        for (size_t i = 0; i < c.records; i++) {
                                std::string name = "V" + std::to_string(i) + "=";
                                // The name, the filler and the null byte add up to record_size:
                                // for "V0=" and 1000000 that is 3 + 999996 + 1.
                                content += name + std::string(c.record_size - name.size() - 1, 'x') + '\0';
                        }
                        std::string f = sb.root + "/environ";
                        vxtest::write_file(f, content);
                        vxtest::LiveChild child;
                        std::string target = "/proc/" + std::to_string(child.pid()) + "/environ";
                        // The mount covers the file of one child alone, so both functions read the
                        // made-up block when they are asked about that PID.
                        ASSERT_EQ(mount(f.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);

                        vxtest::Poisoned<char *, free> v;
                        EXPECT_EQ(getenv_for_pid(child.pid(), c.field, v.put()), c.result);
                        EXPECT_EQ(get_process_environ(child.pid(), v.put()), c.environ_result);
                        if (c.environ_result == 0) {
                                // The filler needs no escaping, and the null byte after each
                                // record turns into one newline, so the text is as long as the
                                // block it was made from.
                                EXPECT_EQ(strlen(v.get()), content.size());
                        }
                }));
        }
}

TEST(ProcessStatus, GroupCapabilitiesUmaskAndDirectories) {
        vxtest::TempDir t("process-dirs");
        std::string dir = t.path();
        // The order counts: the user ID is changed last, because a process that is no longer root
        // may not change its group any more and may lack access to the directory.
        vxtest::LiveChild child{[dir] {
                umask(027);
                (void) !chdir(dir.c_str());
                (void) !setresgid(65534, 65534, 65534);
                (void) !setresuid(65534, 65534, 65534);
        }};
        pid_t pid = child.pid();

        vxtest::Poisoned<gid_t> gid;
        EXPECT_EQ(get_process_gid(pid, gid.put()), 0);
        EXPECT_EQ(gid.take(), 65534u);
        EXPECT_EQ(get_process_gid(0, gid.put()), 0);
        EXPECT_EQ(gid.take(), getgid());
        EXPECT_EQ(get_process_gid(-1, gid.put()), -EINVAL);

        vxtest::Poisoned<char *, free> text;
        EXPECT_EQ(get_process_capeff(pid, text.put()), 0);
        // Changing all user IDs from 0 to another one clears the effective capabilities. The
        // result is a hexadecimal string without leading zeros.
        EXPECT_STREQ(text.get(), "0");
        // We run as root, with capabilities.
        EXPECT_EQ(get_process_capeff(0, text.put()), 0);
        // Which capabilities root has depends on where the test runs, so the set is just required
        // not to be empty.
        EXPECT_GT(strtoull(text.get(), nullptr, 16), 0u) << text.get();

        vxtest::Poisoned<mode_t> mask;
        EXPECT_EQ(get_process_umask(pid, mask.put()), 0);
        EXPECT_EQ(mask.take(), 027u);

        EXPECT_EQ(get_process_cwd(pid, text.put()), 0);
        // The kernel's link gives the resolved path, so this comparison needs a temporary
        // directory whose path has no symbolic links in it.
        EXPECT_EQ(std::string(text.get()), dir);
        EXPECT_EQ(get_process_root(pid, text.put()), 0);
        EXPECT_STREQ(text.get(), "/");
        EXPECT_EQ(get_process_cwd(0, text.put()), 0);
        EXPECT_EQ(std::string(text.get()), std::filesystem::current_path().string());

        child.reap();
        vxtest::Poisoned<char *, free> gone;
        EXPECT_EQ(get_process_capeff(pid, gone.put()), -ESRCH);
        EXPECT_EQ(get_process_cwd(pid, gone.put()), -ESRCH);
        // The name given here is that of a link in the process's /proc directory, the same kind of
        // source that the calls for cwd and root use.
        EXPECT_EQ(get_process_link_contents(pid, "root", gone.put()), -ESRCH);
        EXPECT_TRUE(gone.untouched());
        EXPECT_EQ(get_process_umask(pid, mask.put()), -ESRCH);
        EXPECT_TRUE(mask.untouched());
}

// As PID 1 of a PID namespace, whose root the test may look at.
TEST(PidFromSameRootFs, ChrootedChildIsNot) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &sb) {
                std::string dir = sb.root;
                // Two children differ in their root directory alone: one shares ours, the other
                // changes it to the sandbox directory.
                vxtest::LiveChild same;
                vxtest::LiveChild chrooted{[dir] { (void) !chroot(dir.c_str()); }};

                EXPECT_EQ(pid_from_same_root_fs(same.pid()), 1);
                EXPECT_EQ(pid_from_same_root_fs(chrooted.pid()), 0);
                EXPECT_EQ(pid_from_same_root_fs(0), 1);
                // A negative PID gives a plain no here, while a PID whose process has ended gives
                // -ESRCH further down.
                EXPECT_EQ(pid_from_same_root_fs(-1), 0);

                vxtest::Poisoned<char *, free> root;
                EXPECT_EQ(get_process_root(chrooted.pid(), root.put()), 0);
                // Seen from our root, the root of the other process is the directory it changed
                // to, not "/".
                EXPECT_EQ(std::string(root.get()), dir);

                // The first child ends while the second, which inherited its release pipe, lives.
                pid_t gone = same.pid();
                same.reap();
                EXPECT_EQ(pid_from_same_root_fs(gone), -ESRCH);
        });
}

TEST(ProcDir, ListsTheProcessesOfThePidNamespace) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                // Being PID 1 of a new namespace means that its /proc lists just this process and
                // its child, so the complete list can be compared.
                ASSERT_EQ(getpid(), 1);
                vxtest::LiveChild child;

                for (bool as_ref : {false, true}) {
                        DIR *d = nullptr;
                        ASSERT_EQ(proc_dir_open(&d), 0);
                        std::vector<pid_t> seen;
                        for (;;) {
                                if (as_ref) {
                                        // The reference starts with a number that is not a real
                                        // result, so the end of the list has to clear it and can't
                                        // simply leave it as it was.
                                        PidRef p = {.pid = 77, .fd = -EBADF, .pidfd_id = 0};
                                        int r = proc_dir_read_pidref(d, &p);
                                        ASSERT_GE(r, 0);
                                        if (r == 0) {
                                                EXPECT_FALSE(pidref_is_set(&p));
                                                break;
                                        }
                                        // Each entry comes with an open descriptor that the caller
                                        // owns. It has to be released in every round, or the loop
                                        // would use up one descriptor per process.
                                        EXPECT_GE(p.fd, 0);
                                        seen.push_back(p.pid);
                                        pidref_done(&p);
                                } else {
                                        pid_t pid = 77;
                                        int r = proc_dir_read(d, &pid);
                                        ASSERT_GE(r, 0);
                                        if (r == 0) {
                                                // The end of the list is marked by the result 0 and
                                                // also by a PID of 0, which replaces the 77 from
                                                // above.
                                                EXPECT_EQ(pid, 0);
                                                break;
                                        }
                                        seen.push_back(pid);
                                }
                        }
                        closedir(d);
                        // Sorting frees the comparison from the order in which the directory is
                        // read. Other entries of /proc, such as "self", must not show up in the
                        // list.
                        std::sort(seen.begin(), seen.end());
                        EXPECT_EQ(seen, (std::vector<pid_t>{1, child.pid()}));
                }
        });
}

// Machine registration records as the registration service writes them, in a private /run.
struct MachineRecords {
        static void run(const std::function<void()> &body) {
                vxtest::SandboxOptions o;
                o.pid_ns = false;
                o.net_ns = false;
                // The body runs inside the sandbox, after the directory is made, so records have
                // to be written from within the body and not before run().
                vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                        vxtest::make_dirs("/run/vexmora/machines");
                        body();
                });
        }
        static void record(const std::string &name, const std::string &content) {
                vxtest::write_file("/run/vexmora/machines/" + name, content);
        }
};

TEST(ContainerGetLeader, Records) {
        MachineRecords::run([] {
                // The comment line and the keys that aren't needed are passed over. No process
                // with the PID 4711 has to exist: the number is taken from the record as it
                // stands.
                MachineRecords::record(
                        "box", "# a container\nLEADER=4711\nCLASS=container\nROOT=/var/lib/machines/box\nNETIF=3 4\n");
                // This record is complete but of class "vm". Its leader is not that of a
                // container, so the number is withheld.
                MachineRecords::record("vm1", "LEADER=4712\nCLASS=vm\n");
                MachineRecords::record("init", "LEADER=1\nCLASS=container\n");
                MachineRecords::record("zero", "LEADER=0\nCLASS=container\n");
                MachineRecords::record("words", "LEADER=many\nCLASS=container\n");
                MachineRecords::record("noclass", "LEADER=4713\n");
                MachineRecords::record("noleader", "CLASS=container\nLEADER=\n");
                // The link leads to a good record, so the error expected for its name can't come
                // from a missing file: the name itself is refused. The same holds for
                // "../machines/box".
                ASSERT_EQ(symlink("box", "/run/vexmora/machines/unit:box.scope"), 0);

                // ".host" stands for the system itself and gives PID 1 without a record, while a
                // record that claims PID 1 is refused with -EIO. A name without a record gives
                // -EHOSTDOWN.
                struct {
                        const char *machine;
                        int result;
                        pid_t leader;
                } cases[] = {
                        {".host", 0, 1},           {"box", 0, 4711},
                        {"vm1", -EIO, 0},          {"init", -EIO, 0},
                        {"zero", -ERANGE, 0},      {"words", -EINVAL, 0},
                        {"noclass", -EIO, 0},      {"noleader", -EIO, 0},
                        {"absent", -EHOSTDOWN, 0}, {"../machines/box", -EINVAL, 0},
                        {"", -EINVAL, 0},          {"unit:box.scope", -EINVAL, 0},
                };
                for (auto c : cases) {
                        vxtest::Poisoned<pid_t> leader;
                        EXPECT_EQ(container_get_leader(c.machine, leader.put()), c.result) << c.machine;
                        if (c.result == 0) {
                                EXPECT_EQ(leader.take(), c.leader) << c.machine;
                        } else {
                                EXPECT_TRUE(leader.untouched()) << c.machine;
                        }
                }
        });
}

// A stat file with a start time beyond 32 bits of ticks, and a name that looks like the end of one.
TEST(ProcessStat, StartTimeBeyond32BitTicks) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        o.net_ns = false;
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [](vxtest::Sandbox &sb) {
                std::string f = sb.root + "/stat";
                // After the last bracket comes field 3, S, and counting on from there 5000000000
                // is field 22, the start time. It lies above 4294967296, so 32 bits would lose
                // part of it. The name holds ") S 1" to mislead a search for the first bracket.
                vxtest::write_file(f, "77 (a) S 1) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 5000000000 0 0\n");
                std::string target = "/proc/" + std::to_string(getpid()) + "/stat";
                ASSERT_EQ(mount(f.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);

                usec_t t = 0;
                ASSERT_EQ(pid_get_start_time(getpid(), &t), 0);
                // At 100 ticks per second this is 50000000000000 microseconds. Multiplying before
                // dividing keeps fractions of a second, and the product, 5 times 10 to the power
                // of 15, still fits 64 bits.
                EXPECT_EQ(t, 5000000000ULL * USEC_PER_SEC / (usec_t) sysconf(_SC_CLK_TCK));
        }));
}

// A child that names itself and ends as the case says; returned once it ended, not yet reaped, so
// that its name can be read.
pid_t child_that_ends(const char *comm, int exit_status, int sig) {
        pid_t pid = fork();
        if (pid < 0)
                throw std::system_error(errno, std::generic_category(), "fork");
        if (pid == 0) {
                prctl(PR_SET_NAME, comm);
                // The signal comes first, and its default action ends the child there; with sig 0
                // the child goes on to exit with the status given.
                if (sig > 0)
                        raise(sig);
                _exit(exit_status);
        }
        siginfo_t si = {};
        // WNOWAIT leaves the child as a zombie. The caller has to reap it, as these tests do
        // through the function under test.
        if (waitid(P_PID, pid, &si, WEXITED | WNOWAIT) < 0)
                throw std::system_error(errno, std::generic_category(), "waitid");
        return pid;
}

TEST(WaitForTerminateAndCheck, ResultsAndMessages) {
        // Priority 3 is LOG_ERR and 7 is LOG_DEBUG. Each flag lifts one kind of ending to an
        // error: a non-zero exit status or a death by signal. With the flag for the other kind, as
        // in the rows (two) and (term), the message stays at debug level and the result is the
        // same.
        struct {
                const char *name; // NULL: the process's own
                int exit_status, sig;
                WaitFlags flags;
                int result;
                const char *message, *priority;
        } cases[] = {
                {"(ok)", 0, 0, WAIT_LOG, 0, "(ok) succeeded.", "7"},
                {nullptr, 2, 0, WAIT_LOG_NON_ZERO_EXIT_STATUS, 2, "kid-two failed with exit status 2.", "3"},
                {"(two)", 2, 0, WAIT_LOG_ABNORMAL, 2, "(two) failed with exit status 2.", "7"},
                {nullptr, 0, SIGTERM, WAIT_LOG_ABNORMAL, -EPROTO, "kid-term terminated by signal TERM.", "3"},
                {"(term)", 0, SIGTERM, WAIT_LOG_NON_ZERO_EXIT_STATUS, -EPROTO, "(term) terminated by signal TERM.",
                 "7"},
        };
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                for (auto c : cases) {
                        // The process's name differs from the one handed in, so the message shows
                        // which was used. Where none is given, the name has to be read from the
                        // zombie before it is reaped.
                        pid_t pid = child_that_ends(c.sig ? "kid-term" : "kid-two", c.exit_status, c.sig);
                        EXPECT_EQ(wait_for_terminate_and_check(c.name, pid, c.flags), c.result) << c.message;
                        EXPECT_TRUE(vxtest::logged(journal, c.message, {{"PRIORITY", c.priority}}));
                }
        });
}

TEST(WaitForTerminateWithTimeout, EndsAndDeadlines) {
        struct {
                int exit_status, sig; // sig -1: never ends by itself
                usec_t timeout;
                int result;
        } cases[] = {
                {0, 0, 60 * USEC_PER_SEC, 0},
                {3, 0, 60 * USEC_PER_SEC, -EPROTO},
                {0, SIGKILL, 60 * USEC_PER_SEC, -EPROTO},
                // A deadline that passed is a time-out, not a failed child.
                {0, -1, 0, -ETIMEDOUT},
                {0, -1, 20 * USEC_PER_MSEC, -ETIMEDOUT},
        };
        // The signal mask changed below belongs to this child alone and is gone when it ends.
        vxtest::run_in_child([&] {
                sigset_t ss;
                sigemptyset(&ss);
                sigaddset(&ss, SIGCHLD);
                // This comes before the forks. A blocked SIGCHLD stays pending until somebody
                // waits for it; one that is not blocked would be dropped at once by its default
                // action, and a child that ends early could go unnoticed.
                ASSERT_EQ(sigprocmask(SIG_BLOCK, &ss, nullptr), 0);
                for (auto c : cases) {
                        pid_t pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0) {
                                // A child of this kind sleeps until it is killed, so the deadline
                                // is sure to come first. The others end at once, far within their
                                // 60 seconds.
                                if (c.sig < 0)
                                        pause();
                                if (c.sig > 0)
                                        raise(c.sig);
                                _exit(c.exit_status);
                        }
                        EXPECT_EQ(wait_for_terminate_with_timeout(pid, c.timeout), c.result) << c.exit_status;
                        if (c.sig < 0) {
                                // The child still has to be there, as what to do with it after a
                                // time-out is up to the caller. It is killed and reaped here, so
                                // the next row starts without it.
                                EXPECT_EQ(pid_is_unwaited(pid), 1) << "a time-out leaves the child alone";
                                EXPECT_EQ(sigkill_wait(pid), 0);
                        } else {
                                EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was reaped";
                        }
                }
        });
}

TEST(KillAndSigcont, StoppedProcessRunsAgain) {
        vxtest::LiveChild child;
        pid_t pid = child.pid();
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        siginfo_t si = {};
        // This waits until the child has really stopped, and also uses up that event, so the wait
        // for WCONTINUED below starts from a known state.
        ASSERT_EQ(waitid(P_PID, pid, &si, WSTOPPED), 0);

        // SIGWINCH is ignored by default: only the SIGCONT behind it wakes the child.
        ASSERT_EQ(kill_and_sigcont(pid, SIGWINCH), 0);
        // The structure is cleared so that the code checked below can't be left over from the
        // stop.
        si = {};
        ASSERT_EQ(waitid(P_PID, pid, &si, WCONTINUED), 0);
        EXPECT_EQ(si.si_code, CLD_CONTINUED);

        child.reap();
        EXPECT_EQ(kill_and_sigcont(pid, SIGTERM), -ESRCH);
}

TEST(Sigkill, TermKillAndTheirScopeForms) {
        // Two ways of ending a child are mixed here: the first two functions wait and reap, the
        // last two just send the signal, one of them from a guard at the end of a scope.
        struct {
                int sig;
                std::function<void(pid_t)> act;
        } cases[] = {
                {SIGTERM, [](pid_t p) { EXPECT_EQ(sigterm_wait(p), 0); }},
                {SIGKILL, [](pid_t p) { EXPECT_EQ(sigkill_wait(p), 0); }},
                {SIGKILL, [](pid_t p) { sigkill_nowait(p); }},
                {SIGKILL, [](pid_t p) { ScopeGuard g{[&] { sigkill_nowaitp(&p); }}; }},
        };
        for (auto &c : cases) {
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        // pause() returns after a signal that has a handler, so the loop keeps the
                        // child waiting until one ends it.
                        for (;;)
                                pause();
                }
                errno = EXDEV;
                c.act(pid);
                // waitpid() gives 0 if the child has not ended yet, and leaves errno alone then,
                // so EXDEV can still be checked. After a waiting form it gives -1. If the child
                // has already died from a non-waiting one, this very call reaps it.
                if (c.sig == SIGKILL && waitpid(pid, nullptr, WNOHANG) == 0) {
                        // The non-waiting forms leave the reaping to us.
                        EXPECT_EQ(errno, EXDEV);
                        siginfo_t si = {};
                        ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED), 0);
                        EXPECT_EQ(si.si_code, CLD_KILLED);
                        EXPECT_EQ(si.si_status, SIGKILL);
                }
                // By whichever way, the child has been reaped at this point, so its PID must no
                // longer count as present.
                EXPECT_EQ(pid_is_unwaited(pid), 0);
        }

        // As with sigkill_waitp(), these numbers and a null pointer mean that there is nothing to
        // kill.
        for (pid_t p : {0, 1}) {
                errno = EXDEV;
                sigkill_nowaitp(&p);
                EXPECT_EQ(errno, EXDEV);
        }
        sigkill_nowaitp(nullptr);
}

TEST(PidIsUnwaited, ZombiesAreUnwaitedButNotAlive) {
        EXPECT_EQ(pid_is_unwaited(-1), -ESRCH);
        // 0 stands for the calling process, which is there by definition.
        EXPECT_EQ(pid_is_unwaited(0), 1);
        EXPECT_EQ(pid_is_unwaited(1), 1);
        EXPECT_EQ(pid_is_unwaited(getpid()), 1);

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
                vxtest::exit_child(0);
        siginfo_t si = {};
        ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED | WNOWAIT), 0);
        // A zombie keeps its PID until it is reaped, so the number is still taken although nothing
        // runs under it.
        EXPECT_EQ(pid_is_unwaited(pid), 1);
        EXPECT_EQ(pid_is_alive(pid), 0);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        EXPECT_EQ(pid_is_unwaited(pid), 0);

        // Someone else's process is there, even if we may not signal it.
        vxtest::run_in_child([] {
                // All three user IDs change, which can't be undone, so this is done in a child.
                // Its parent still runs as root, out of reach for its signals.
                ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                EXPECT_EQ(pid_is_unwaited(getppid()), 1);
        });
}

TEST(Reaper, MakeAndAsk) {
        vxtest::run_in_child([] {
                // The setting is not inherited by fork(), so a new child starts without it.
                EXPECT_EQ(is_reaper_process(), 0);
                EXPECT_EQ(make_reaper_process(true), 0);
                EXPECT_EQ(is_reaper_process(), 1);
                EXPECT_EQ(make_reaper_process(false), 0);
                EXPECT_EQ(is_reaper_process(), 0);
        });
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                ASSERT_EQ(getpid(), 1);
                // PID 1 of a namespace receives the orphans in it by its role. Turning that on is
                // therefore accepted without need, and turning it off can't work and is refused.
                EXPECT_EQ(is_reaper_process(), 1);
                EXPECT_EQ(make_reaper_process(true), 0);
                EXPECT_EQ(make_reaper_process(false), -EINVAL);
        });
}

TEST(ProcessNames, SigchldCodesAndSchedulingPolicies) {
        // The index is the CLD_ value, from CLD_EXITED as 1 to CLD_CONTINUED as 6. The nulls at 0
        // and 7 check that the numbers next to the range have no name.
        const char *codes[] = {nullptr, "exited", "killed", "dumped", "trapped", "stopped", "continued", nullptr};
        for (int i = 0; i < (int) ELEMENTSOF(codes); i++) {
                EXPECT_STREQ(sigchld_code_to_string(i), codes[i]) << i;
                if (codes[i]) {
                        EXPECT_EQ(sigchld_code_from_string(codes[i]), i);
                }
        }
        EXPECT_EQ(sigchld_code_to_string(-1), nullptr);
        // Numbers are not taken as names here, unlike for the scheduling policies below, and upper
        // and lower case matter.
        for (const char *s : {(const char *) nullptr, "", "1", "Exited"})
                EXPECT_EQ(sigchld_code_from_string(s), -EINVAL) << (s ?: "NULL");

        // A policy without a name, such as 4 or 6, is written as its number and not refused. Only
        // a negative one is an error.
        struct {
                int policy;
                int result;
                const char *name;
        } to[] = {
                {SCHED_OTHER, 0, "other"},
                {SCHED_FIFO, 0, "fifo"},
                {SCHED_RR, 0, "rr"},
                {SCHED_BATCH, 0, "batch"},
                {4, 0, "4"},
                {SCHED_IDLE, 0, "idle"},
                {6, 0, "6"},
                {-1, -ERANGE, nullptr},
        };
        for (auto c : to) {
                vxtest::Poisoned<char *, free> s;
                EXPECT_EQ(sched_policy_to_string_alloc(c.policy, s.put()), c.result) << c.policy;
                if (c.name) {
                        EXPECT_STREQ(s.get(), c.name);
                } else {
                        EXPECT_TRUE(s.untouched());
                }
        }
        // The result is either the policy or a negative error, so negative input can't be
        // accepted. 2147483647 is the largest value that fits; one more would overflow and gives
        // -EINVAL.
        struct {
                const char *s;
                int result;
        } from[] = {
                {"other", 0},
                {"idle", 5},
                {"7", 7},
                {"4", 4},
                {"2147483647", INT_MAX},
                {"-1", -EINVAL},
                {"2147483648", -EINVAL},
                {"IDLE", -EINVAL},
                {"", -EINVAL},
                {nullptr, -EINVAL},
        };
        for (auto c : from)
                EXPECT_EQ(sched_policy_from_string(c.s), c.result) << (c.s ?: "NULL");
}

TEST(ParseSigno, RangeOfSignals) {
        // Signal numbers run from 1 to 64 with both ends included. Names such as TERM are refused:
        // this function reads numbers only.
        struct {
                const char *s;
                int result, sig;
        } cases[] = {
                {"1", 0, 1},        {"64", 0, 64},      {"15", 0, 15},        {"0", -EINVAL, 0},
                {"65", -EINVAL, 0}, {"-9", -EINVAL, 0}, {"TERM", -EINVAL, 0},
        };
        for (auto c : cases) {
                vxtest::Poisoned<int> sig;
                EXPECT_EQ(parse_signo(c.s, sig.put()), c.result) << c.s;
                if (c.result == 0) {
                        EXPECT_EQ(sig.take(), c.sig);
                } else {
                        EXPECT_TRUE(sig.untouched());
                }
        }
        // With a null pointer the text is just checked.
        EXPECT_EQ(parse_signo("9", nullptr), 0);
}

TEST(PidCompareFunc, SortsNumerically) {
        pid_t pids[] = {300, 2, 70000, 2, 1};
        // qsort() hands its comparison function untyped pointers; typed_compare turns one written
        // for two PIDs into that form. Compared as text, 300 would come after 2 but 70000 too
        // would follow it in another order than expected, so the values tell numeric order apart,
        // and the duplicate 2 has to be kept.
        qsort(pids, ELEMENTSOF(pids), sizeof(pid_t), typed_compare<pid_compare_func>);
        EXPECT_EQ(std::vector<pid_t>(pids, pids + ELEMENTSOF(pids)), (std::vector<pid_t>{1, 2, 2, 300, 70000}));
}

TEST(SigkillDeathTest, KillersRefusePidsUpTo1) {
        // The forms that take a PID abort on 0 and 1, where the forms that take a pointer do
        // nothing. Those serve as cleanup for a variable that may hold no child, whereas a direct
        // call with such a number is an error of the caller.
        EXPECT_DEATH(sigkill_nowait(1), vxtest::assertion_failed("pid > 1"));
        EXPECT_DEATH(sigterm_wait(0), vxtest::assertion_failed("pid > 1"));
        EXPECT_DEATH(sigkill_wait(1), vxtest::assertion_failed("pid > 1"));
}

} // namespace
