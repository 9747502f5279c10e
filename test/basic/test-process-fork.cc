// Forking and spawning: the set-up steps of safe_fork_full() children, detaching, the death signal of an
// orphan, spawning into a real cgroup2 sub-cgroup with its fallbacks, and errors handed back by helpers.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fd-util.h"
#include "cgroup-sandbox.h"
#include "files.h"
#include "pidref.h"
#include "poisoned.h"
#include "process-util.h"
#include "sandbox.h"
#include "sched-attr.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

namespace {

// A page shared with forked children, through which a failing check reports itself whatever the child did
// to its descriptors and namespaces.
class SharedText {
      public:
        SharedText() {
                buf_ = static_cast<char *>(
                        mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
                if (buf_ == MAP_FAILED)
                        throw std::system_error(errno, std::generic_category(), "mmap");
                buf_[0] = 0;
        }
        ~SharedText() { munmap(buf_, kSize); }
        SharedText(const SharedText &) = delete;
        SharedText &operator=(const SharedText &) = delete;

        void fail(int line, const char *what) { snprintf(buf_, kSize, "line %d: %s", line, what); }
        std::string str() const { return buf_; }

      private:
        static constexpr size_t kSize = 4096;
        char *buf_;
};

#define CHILD_CHECK(t, cond)                                                                                           \
        do {                                                                                                           \
                if (!(cond)) {                                                                                         \
                        (t).fail(__LINE__, #cond);                                                                     \
                        _exit(1);                                                                                      \
                }                                                                                                      \
        } while (false)

// Forks with flags and runs check in the child; returns what the check reported, or how the child ended.
std::string fork_and_check(ForkFlags flags, const std::function<void(SharedText &, pid_t)> &check,
                           std::vector<int> except = {}, const int *stdio = nullptr) {
        SharedText t;
        pid_t pid = 0;
        int r = safe_fork_full("(test-fork)", stdio, except.data(), except.size(), flags, &pid);
        if (r == 0) {
                check(t, pid);
                _exit(0);
        }
        if (r < 0)
                return "safe_fork_full: " + std::string(strerror(-r));
        int q = wait_for_terminate_and_check("(test-fork)", pid, (WaitFlags) 0);
        if (!t.str().empty())
                return t.str();
        return q == 0 ? "" : "child ended with " + std::to_string(q);
}

bool is_dev_null(int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

bool same_file(int a, int b) {
        struct stat x, y;
        return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

sigset_t current_mask() {
        sigset_t s;
        sigemptyset(&s);
        pthread_sigmask(SIG_SETMASK, nullptr, &s);
        return s;
}

bool same_mask(const sigset_t &a, const sigset_t &b) {
        for (int sig = 1; sig < NSIG; sig++)
                if (sigismember(&a, sig) != sigismember(&b, sig))
                        return false;
        return true;
}

} // namespace

TEST(SafeForkFull, CloseAllAndPackRenumbersTheKeptDescriptors) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)}, r{p[0]}, w{p[1]};
        // Kept descriptors well above the packed ones, in an order the packing must keep.
        OwnedFd a{fcntl(null.get(), F_DUPFD_CLOEXEC, 50)}, b{fcntl(r.get(), F_DUPFD_CLOEXEC, 70)};
        ASSERT_TRUE(a && b);

        EXPECT_EQ(fork_and_check(FORK_CLOSE_ALL_FDS | FORK_PACK_FDS | FORK_CLOEXEC_OFF,
                                 [](SharedText &t, pid_t) {
                                         CHILD_CHECK(t, is_dev_null(3));
                                         struct stat st;
                                         CHILD_CHECK(t, fstat(4, &st) == 0 && S_ISFIFO(st.st_mode));
                                         CHILD_CHECK(t, fcntl(3, F_GETFD) == 0 && fcntl(4, F_GETFD) == 0);
                                         // Nothing but 0…4 is open (the listing's own descriptor aside).
                                         CHILD_CHECK(t, vxtest::count_open_fds() == 5);
                                 },
                                 {a.get(), b.get()}),
                  "");

        // The caller's array is updated in the child only.
        std::vector<int> keep = {a.get(), b.get()};
        SharedText t;
        int ret = safe_fork_full("(test-pack)", nullptr, keep.data(), keep.size(),
                                 FORK_CLOSE_ALL_FDS | FORK_PACK_FDS | FORK_WAIT, nullptr);
        if (ret == 0) {
                CHILD_CHECK(t, keep[0] == 3 && keep[1] == 4);
                _exit(0);
        }
        EXPECT_EQ(ret, 1) << t.str();
        EXPECT_EQ(keep, (std::vector<int>{a.get(), b.get()}));
}

TEST(SafeForkFull, StdioRearrangedOrJoined) {
        EXPECT_EQ(fork_and_check(FORK_REARRANGE_STDIO | FORK_STDOUT_TO_STDERR,
                                 [](SharedText &t, pid_t) {
                                         for (int fd : {0, 1, 2})
                                                 CHILD_CHECK(t, is_dev_null(fd));
                                 }),
                  "");

        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        OwnedFd r{p[0]}, w{p[1]};
        int stdio[3] = {-EBADF, w.get(), -EBADF};
        EXPECT_EQ(fork_and_check(
                          FORK_REARRANGE_STDIO,
                          [](SharedText &t, pid_t) {
                                  CHILD_CHECK(t, is_dev_null(0) && is_dev_null(2));
                                  CHILD_CHECK(t, (fcntl(1, F_GETFL) & O_NONBLOCK) == 0);
                                  CHILD_CHECK(t, write(1, "hi", 2) == 2);
                          },
                          {}, stdio),
                  "");
        w.reset();
        EXPECT_EQ(vxtest::read_fd(r.get()), "hi");

        EXPECT_EQ(fork_and_check(FORK_STDOUT_TO_STDERR, [](SharedText &t, pid_t) { CHILD_CHECK(t, same_file(1, 2)); }),
                  "");
}

TEST(SafeForkFull, EnvironmentLimitsAndMask) {
        vxtest::run_in_child([] {
                ASSERT_EQ(setenv("NOTIFY_SOCKET", "/run/notify", 1), 0);
                EXPECT_EQ(fork_and_check((ForkFlags) 0,
                                         [](SharedText &t, pid_t) { CHILD_CHECK(t, !getenv("NOTIFY_SOCKET")); }),
                          "");
                EXPECT_EQ(fork_and_check(FORK_KEEP_NOTIFY_SOCKET,
                                         [](SharedText &t, pid_t) { CHILD_CHECK(t, getenv("NOTIFY_SOCKET")); }),
                          "");

                struct rlimit rl;
                ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
                if (rl.rlim_max > 1024) {
                        rl.rlim_cur = rl.rlim_max;
                        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
                        EXPECT_EQ(fork_and_check(FORK_RLIMIT_NOFILE_SAFE,
                                                 [](SharedText &t, pid_t) {
                                                         struct rlimit c;
                                                         CHILD_CHECK(t, getrlimit(RLIMIT_NOFILE, &c) == 0 &&
                                                                                c.rlim_cur == 1024);
                                                 }),
                                  "");
                }

                // The caller's mask comes back whatever was blocked around the fork; the child starts with it
                // unless told to reset it.
                sigset_t usr1;
                sigemptyset(&usr1);
                sigaddset(&usr1, SIGUSR1);
                ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
                sigset_t before = current_mask();
                for (ForkFlags f : {(ForkFlags) 0, FORK_DEATHSIG_SIGTERM, FORK_DEATHSIG_SIGINT, FORK_RESET_SIGNALS,
                                    FORK_DEATHSIG_SIGKILL}) {
                        bool reset = FLAGS_SET(f, FORK_RESET_SIGNALS);
                        EXPECT_EQ(fork_and_check(f,
                                                 [&](SharedText &t, pid_t) {
                                                         CHILD_CHECK(t, same_mask(current_mask(), before) != reset);
                                                 }),
                                  "")
                                << f;
                        EXPECT_TRUE(same_mask(current_mask(), before)) << f;
                }
        });
}

TEST(SafeForkFull, NewNamespacesAndPrivateTmp) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // A new PID namespace: we are its PID 1 and our parent lies outside, which is no reason to
                // raise the death signal.
                EXPECT_EQ(fork_and_check(FORK_NEW_PIDNS | FORK_DEATHSIG_SIGTERM,
                                         [](SharedText &t, pid_t pid) {
                                                 CHILD_CHECK(t, pid == 1 && getpid() == 1 && getpid_cached() == 1);
                                                 CHILD_CHECK(t, getppid() == 0);
                                         }),
                          "");
                EXPECT_EQ(fork_and_check(FORK_NEW_USERNS | FORK_NEW_NETNS,
                                         [](SharedText &t, pid_t) {
                                                 CHILD_CHECK(t, getuid() == 65534);
                                                 CHILD_CHECK(t, getpid_cached() == getpid());
                                         }),
                          "");

                // A shared "/" in our namespace: a /tmp mounted in the child must not propagate back to it.
                ASSERT_EQ(mount(nullptr, "/", nullptr, MS_SHARED | MS_REC, nullptr), 0);
                vxtest::write_file("/tmp/ours", "x");
                for (ForkFlags slave : {FORK_MOUNTNS_SLAVE, (ForkFlags) 0}) {
                        EXPECT_EQ(fork_and_check(FORK_NEW_MOUNTNS | FORK_PRIVATE_TMP | slave,
                                                 [](SharedText &t, pid_t) {
                                                         struct stat st;
                                                         CHILD_CHECK(t, stat("/tmp", &st) == 0 &&
                                                                                (st.st_mode & 07777) == 01777);
                                                         struct statfs sf;
                                                         CHILD_CHECK(t, statfs("/tmp", &sf) == 0 &&
                                                                                sf.f_type == TMPFS_MAGIC);
                                                         CHILD_CHECK(t, vxtest::entries("/tmp").empty());
                                                 }),
                                  "")
                                << slave;
                        EXPECT_TRUE(vxtest::exists("/tmp/ours")) << "our /tmp changed, flags " << slave;
                }
        });
}

TEST(SafeForkFull, DetachedChildIsAdoptedByTheNearestReaper) {
        vxtest::run_in_child([] {
                ASSERT_EQ(make_reaper_process(true), 0);
                pid_t reaper = getpid();
                int res[2];
                ASSERT_EQ(pipe2(res, O_CLOEXEC), 0);
                OwnedFd res_r{res[0]}, res_w{res[1]};

                pid_t caller = fork();
                ASSERT_GE(caller, 0);
                if (caller == 0) {
                        int gone[2];
                        if (pipe2(gone, O_CLOEXEC) < 0)
                                vxtest::exit_child(2);
                        int r = safe_fork_full("(test-detach)", nullptr, nullptr, 0, FORK_DETACH, nullptr);
                        if (r == 0) {
                                // Wait until the intermediary and the caller let go of the pipe. A process
                                // closes its descriptors before its children are handed on, so an
                                // intermediary still named as parent is waited for until it has ended.
                                close(gone[1]);
                                char c;
                                (void) !read(gone[0], &c, 1);
                                pid_t ppid = getppid();
                                if (ppid != reaper) {
                                        OwnedFd intermediary{pidfd_open(ppid, 0)};
                                        struct pollfd p = {.fd = intermediary.get(), .events = POLLIN};
                                        if (intermediary)
                                                (void) poll(&p, 1, 30 * 1000);
                                        ppid = getppid();
                                }
                                (void) !write(res_w.get(), &ppid, sizeof ppid);
                                vxtest::exit_child(0);
                        }
                        vxtest::exit_child(r == 1 ? 0 : 3);
                }
                res_w.reset();
                int status;
                ASSERT_EQ(waitpid(caller, &status, 0), caller);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                pid_t ppid = 0;
                ASSERT_EQ(read(res_r.get(), &ppid, sizeof ppid), (ssize_t) sizeof ppid);
                EXPECT_EQ(ppid, getpid());
                while (waitpid(-1, nullptr, 0) > 0) // the detached child, now ours
                        ;
        });
}

// A caller that is no reaper is left no zombie of the intermediary, and learns when the intermediary's
// own fork failed, also when it ignores SIGCHLD and so never sees the intermediary's exit status.
TEST(SafeForkFull, DetachedFromANonReaper) {
        struct {
                ForkFlags flags;
                bool fail_inner_fork;
                bool ignore_sigchld;
                int want;
        } cases[] = {
                {FORK_DETACH, false, false, 1},
                // Only the intermediary's fork makes a user namespace, so only that one is refused.
                {FORK_DETACH | FORK_NEW_USERNS, true, false, -ENOSPC},
                {FORK_DETACH, false, true, 1},
                {FORK_DETACH | FORK_NEW_USERNS, true, true, -ENOSPC},
        };
        for (const auto &c : cases)
                // PID 1 of its namespace: the reaper that adopts what the caller detaches.
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        SCOPED_TRACE(testing::Message() << c.want << (c.ignore_sigchld ? ", SIGCHLD ignored" : ""));
                        pid_t caller = fork();
                        ASSERT_GE(caller, 0);
                        if (caller == 0) {
                                int f = c.fail_inner_fork ? vxtest::install_seccomp_faults({{.nr = SYS_clone,
                                                                                             .error = ENOSPC,
                                                                                             .arg = 0,
                                                                                             .mask = CLONE_NEWUSER,
                                                                                             .value = CLONE_NEWUSER}})
                                                          : 0;
                                EXPECT_EQ(f, 0);
                                if (c.ignore_sigchld) {
                                        EXPECT_NE(signal(SIGCHLD, SIG_IGN), SIG_ERR);
                                }
                                int r = safe_fork_full("(test-detach)", nullptr, nullptr, 0, c.flags, nullptr);
                                if (r == 0)
                                        vxtest::exit_child(0);
                                EXPECT_EQ(r, c.want);
                                siginfo_t si = {};
                                EXPECT_EQ(waitid(P_ALL, 0, &si, WEXITED | WNOHANG), -1);
                                EXPECT_EQ(errno, ECHILD);
                                vxtest::exit_child(0);
                        }
                        int status;
                        ASSERT_EQ(waitpid(caller, &status, 0), caller);
                        EXPECT_EQ(status, 0);
                        while (waitpid(-1, nullptr, 0) > 0)
                                ;
                });
}

TEST(SafeForkFull, OrphanRaisesItsDeathSignal) {
        // The child is held just before it arms its death signal (seccomp hands that prctl() to us) until
        // its parent is gone; it must notice and raise the signal itself.
        vxtest::run_in_child([] {
                ASSERT_EQ(make_reaper_process(true), 0);
                int to_us[2], to_it[2];
                ASSERT_EQ(pipe2(to_us, O_CLOEXEC), 0);
                ASSERT_EQ(pipe2(to_it, O_CLOEXEC), 0);
                OwnedFd from_parent{to_us[0]}, to_parent{to_it[1]};

                pid_t parent = fork();
                ASSERT_GE(parent, 0);
                if (parent == 0) {
                        sock_filter code[] = {
                                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
                                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args)),
                                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_PDEATHSIG, 0, 1),
                                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
                                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                        };
                        sock_fprog prog = {.len = ELEMENTSOF(code), .filter = code};
                        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
                                vxtest::exit_child(2);
                        int listener = (int) syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                     SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
                        char c;
                        if (listener < 0 || write(to_us[1], &listener, sizeof listener) != sizeof listener ||
                            read(to_it[0], &c, 1) != 1)
                                vxtest::exit_child(2);
                        int r = safe_fork_full("(test-orphan)", nullptr, nullptr, 0, FORK_DEATHSIG_SIGTERM, nullptr);
                        if (r == 0)
                                vxtest::exit_child(0); // not reached: the signal ends it
                        vxtest::exit_child(r == 1 ? 0 : 3);
                }
                int num = -1;
                ASSERT_EQ(read(from_parent.get(), &num, sizeof num), (ssize_t) sizeof num);
                OwnedFd pidfd{(int) syscall(SYS_pidfd_open, parent, 0)};
                ASSERT_TRUE(pidfd);
                OwnedFd listener{(int) syscall(SYS_pidfd_getfd, pidfd.get(), num, 0)};
                ASSERT_TRUE(listener) << strerror(errno);
                ASSERT_EQ(write(to_parent.get(), "x", 1), 1);

                seccomp_notif req = {};
                ASSERT_EQ(ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &req), 0);
                int status;
                ASSERT_EQ(waitpid(parent, &status, 0), parent);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                seccomp_notif_resp resp = {
                        .id = req.id, .val = 0, .error = 0, .flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE};
                ASSERT_EQ(ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &resp), 0);

                pid_t child = (pid_t) req.pid;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        });
}

TEST(PidrefSafeForkFull, BothSidesGetAReference) {
        SharedText t;
        PidRef ref = PIDREF_NULL;
        int r = pidref_safe_fork_full("(test-pidref)", nullptr, nullptr, 0, (ForkFlags) 0, &ref);
        if (r == 0) {
                CHILD_CHECK(t, ref.pid == getpid());
                _exit(5);
        }
        PidRefGuard g{&ref};
        ASSERT_EQ(r, 1);
        EXPECT_GE(ref.fd, 0);
        siginfo_t si = {};
        ASSERT_EQ(pidref_wait_for_terminate(&ref, &si), 0);
        EXPECT_EQ(si.si_status, 5) << t.str();
}

TEST(ReportErrnoAndExit, HandsTheErrorBack) {
        for (int error : {-ENOENT, 0}) {
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                OwnedFd r{p[0]}, w{p[1]};
                pid_t pid;
                int q = safe_fork_full("(test-errno)", nullptr, nullptr, 0, (ForkFlags) 0, &pid);
                if (q == 0)
                        report_errno_and_exit(w.get(), error);
                w.reset();
                EXPECT_EQ(wait_for_terminate_and_check("(test-errno)", pid, (WaitFlags) 0), error < 0 ? 1 : 0);
                int got = 0;
                EXPECT_EQ(read(r.get(), &got, sizeof got), error < 0 ? (ssize_t) sizeof got : 0);
                EXPECT_EQ(got, error);
        }
}

namespace {

extern "C" char **environ;

int spawn_script(const char *cgroup, const std::string &script, PidRef *ret) {
        const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
        return posix_spawn_wrapper("/bin/sh", const_cast<char *const *>(argv), environ, cgroup, ret);
}

// Spawns a shell that exits 0 when it finds itself in the cgroup want (as our cgroup namespace shows it).
int spawn_checking_cgroup(const char *cgroup, const std::string &want, PidRef *ret) {
        return spawn_script(cgroup, "grep -qx '0::" + want + "' /proc/self/cgroup", ret);
}

int spawn_missing(const char *cgroup, PidRef *ret) {
        const char *argv[] = {"missing", nullptr};
        return posix_spawn_wrapper("/nonexistent/missing", const_cast<char *const *>(argv), environ, cgroup, ret);
}

int exit_status_of(PidRef *ref) {
        siginfo_t si = {};
        if (int r = pidref_wait_for_terminate(ref, &si); r < 0)
                return r;
        return si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
}

} // namespace

TEST(PosixSpawnWrapper, IntoACgroupOrAnInvalidOne) {
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::make_dir("/sys/fs/cgroup/sub");
                PidRef ref = PIDREF_NULL;
                ASSERT_EQ(spawn_checking_cgroup("/sub", "/sub", &ref), 1);
                EXPECT_GE(ref.fd, 0);
                EXPECT_EQ(pidref_verify(&ref), 1) << "the PID is the pidfd's";
                EXPECT_EQ(exit_status_of(&ref), 0);
                pidref_done(&ref);

                ASSERT_EQ(spawn_checking_cgroup(nullptr, "/", &ref), 0);
                EXPECT_EQ(exit_status_of(&ref), 0);
                pidref_done(&ref);

                // A cgroup that is not there is an error while spawning into cgroups works.
                vxtest::Poisoned<PidRef> untouched;
                EXPECT_EQ(spawn_checking_cgroup("/missing", "/", untouched.put()), -ENOENT);
                EXPECT_TRUE(untouched.untouched());

                // Beside a threaded cgroup, a domain cgroup becomes invalid: the kernel refuses new processes there.
                vxtest::make_dirs("/sys/fs/cgroup/dom/thr");
                vxtest::write_file("/sys/fs/cgroup/dom/thr/cgroup.type", "threaded");
                vxtest::make_dir("/sys/fs/cgroup/dom/invalid");
                ASSERT_EQ(vxtest::read_file("/sys/fs/cgroup/dom/invalid/cgroup.type"), "domain invalid\n");
                EXPECT_EQ(spawn_checking_cgroup("/dom/invalid", "/dom/invalid", untouched.put()), -EUCLEAN);
                EXPECT_TRUE(untouched.untouched());
        });
}

// The child runs on our memory until its exec: a failed exec comes back as the error, with no
// process left and the next spawn unharmed.
TEST(PosixSpawnWrapper, ProgramThatCannotBeExecuted) {
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::make_dir("/sys/fs/cgroup/sub");
                for (const char *cg : {(const char *) nullptr, "/sub"}) {
                        vxtest::Poisoned<PidRef> untouched;
                        EXPECT_EQ(spawn_missing(cg, untouched.put()), -ENOENT) << (cg ? cg : "no cgroup");
                        EXPECT_TRUE(untouched.untouched());
                        siginfo_t si = {};
                        EXPECT_EQ(waitid(P_ALL, 0, &si, WEXITED | WNOHANG), -1) << "no child left";
                        PidRef ref = PIDREF_NULL;
                        ASSERT_GE(spawn_checking_cgroup(cg, cg ? cg : "/", &ref), 0);
                        EXPECT_EQ(exit_status_of(&ref), 0);
                        pidref_done(&ref);
                }
        });
}

// The program starts with every signal blocked, what we ignore still ignored and what we catch back
// at its default: the child goes to its exec without touching a signal.
TEST(PosixSpawnWrapper, SignalStateOfTheProgram) {
        vxtest::run_in_child([] {
                struct sigaction caught = {};
                caught.sa_handler = [](int) {};
                ASSERT_EQ(sigaction(SIGUSR1, &caught, nullptr), 0);
                ASSERT_NE(signal(SIGUSR2, SIG_IGN), SIG_ERR);
                const char *script = "while read k v; do case $k in "
                                     "SigBlk:) b=$((0x$v & 0x200));; SigIgn:) i=$((0x$v & 0x800));; "
                                     "SigCgt:) c=$((0x$v & 0x200));; esac; done < /proc/$$/status; "
                                     "[ \"$b/$i/$c\" = 512/2048/0 ]";
                PidRef ref = PIDREF_NULL;
                ASSERT_EQ(spawn_script(nullptr, script, &ref), 0);
                EXPECT_EQ(exit_status_of(&ref), 0);
                pidref_done(&ref);
        });
}

// Each thread's child runs on a stack of its own: spawns from several threads at once all succeed.
TEST(PosixSpawnWrapper, FromSeveralThreadsAtOnce) {
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::make_dir("/sys/fs/cgroup/sub");
                std::atomic<int> good{0};
                std::vector<std::thread> threads;
                for (int t = 0; t < 4; t++)
                        threads.emplace_back([&good] {
                                for (int i = 0; i < 25; i++) {
                                        PidRef ref = PIDREF_NULL;
                                        if (spawn_checking_cgroup("/sub", "/sub", &ref) == 1 &&
                                            pidref_verify(&ref) == 1 && exit_status_of(&ref) == 0)
                                                good++;
                                        pidref_done(&ref);
                                }
                        });
                for (auto &t : threads)
                        t.join();
                EXPECT_EQ(good.load(), 100);
        });
}

TEST(PosixSpawnWrapper, FallbacksAreRememberedForTheProcess) {
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::make_dir("/sys/fs/cgroup/sub");
                // A kernel that does not know spawning into a cgroup refuses the larger clone3() arguments.
                vxtest::run_in_child([] {
                        ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_clone3, E2BIG, 1, ~0ULL, CLONE_ARGS_SIZE_VER2}}),
                                  0);
                        PidRef ref = PIDREF_NULL;
                        ASSERT_EQ(spawn_checking_cgroup("/sub", "/", &ref), 0) << "the caller moves the process";
                        EXPECT_GE(ref.fd, 0);
                        EXPECT_EQ(exit_status_of(&ref), 0);
                        pidref_done(&ref);
                        // The cgroup is no longer even looked at.
                        ASSERT_EQ(spawn_checking_cgroup("/missing", "/", &ref), 0);
                        EXPECT_EQ(exit_status_of(&ref), 0);
                        pidref_done(&ref);
                });
                // Without clone3() at all: the C library's plain spawn.
                vxtest::run_in_child([] {
                        ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_clone3, ENOSYS}}), 0);
                        for (const char *cg : {"/sub", (const char *) nullptr, "/missing"}) {
                                PidRef ref = PIDREF_NULL;
                                ASSERT_EQ(spawn_checking_cgroup(cg, "/", &ref), 0) << (cg ? cg : "no cgroup");
                                EXPECT_GT(ref.pid, 0);
                                EXPECT_EQ(exit_status_of(&ref), 0);
                                pidref_done(&ref);
                        }
                });
        });
}

namespace {

// Spawns a shell running script through posix_spawn_wrapper_full(); its exit status comes back.
int exit_status_of_full(const std::string &script, int keep_below, bool boost) {
        const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
        PidRef ref = PIDREF_NULL;
        if (int r = posix_spawn_wrapper_full("/bin/sh", const_cast<char *const *>(argv), environ, nullptr, keep_below,
                                             boost, &ref);
            r < 0)
                return r;
        int status = exit_status_of(&ref);
        pidref_done(&ref);
        return status;
}

// The scheduling attributes of the calling thread, set as a whole; false when the kernel refuses them.
bool set_sched(uint32_t policy, uint32_t priority, uint64_t flags) {
        SchedAttr a = {};
        a.size = sizeof a;
        a.sched_policy = policy;
        a.sched_priority = priority;
        a.sched_flags = flags;
        return syscall(SYS_sched_setattr, 0, &a, 0) == 0;
}

} // namespace

// The child keeps the part of the descriptor table below the bound and nothing above it, whether or
// not a descriptor there is marked close-on-exec; without a bound it keeps all that are not.
TEST(PosixSpawnWrapperFull, DescriptorsBelowTheBound) {
        vxtest::run_in_child([] {
                ASSERT_EQ(dup2(STDERR_FILENO, 50), 50);
                ASSERT_EQ(dup2(STDERR_FILENO, 900), 900);
                struct Row {
                        int keep_below;
                        const char *script;
                } rows[] = {
                        {51, "[ -e /proc/$$/fd/50 ] && [ ! -e /proc/$$/fd/900 ]"},
                        {-1, "[ -e /proc/$$/fd/50 ] && [ -e /proc/$$/fd/900 ]"},
                };
                for (const Row &row : rows)
                        EXPECT_EQ(exit_status_of_full(row.script, row.keep_below, false), 0) << row.keep_below;
        });
}

// A boosted child runs at the spawn's real-time priority until the program drops it; without boost, or
// where real-time priorities are refused, it runs as we do.
TEST(PosixSpawnWrapperFull, BoostLastsUntilTheProgramDropsIt) {
        vxtest::run_in_child([] {
                const std::string policy = "exit $(cut -d' ' -f41 /proc/$$/stat)";
                EXPECT_EQ(exit_status_of_full(policy, -1, false), SCHED_OTHER);
                // It runs on another processor than ours, so one processor alone runs it unboosted.
                cpu_set_t cpus;
                bool allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1 &&
                               set_sched(SCHED_FIFO, 1, 0) && set_sched(SCHED_OTHER, 0, 0);
                EXPECT_EQ(exit_status_of_full(policy, -1, true), allowed ? SCHED_FIFO : SCHED_OTHER);
                // A thread of another policy is not boosted: what the program drops it to would be wrong.
                if (allowed && set_sched(SCHED_BATCH, 0, 0)) {
                        EXPECT_EQ(exit_status_of_full(policy, -1, true), SCHED_BATCH);
                }
        });
}

// Only the spawn's mark, the lowest real-time priority with reset-on-fork, is dropped, to the default
// policy at the nice level the process had.
TEST(SpawnBoostDrop, DropsOnlyTheSpawnsPriority) {
        vxtest::run_in_child([] {
                EXPECT_EQ(spawn_boost_drop(), 0) << "nothing to drop";
                ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 3), 0);
                if (!set_sched(SCHED_FIFO, 1, SCHED_RESET_ON_FORK_FLAG))
                        GTEST_SKIP() << "real-time priorities refused";
                EXPECT_EQ(spawn_boost_drop(), 1);
                EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
                EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 3);
                struct Row {
                        uint32_t priority;
                        uint64_t flags;
                } others[] = {{2, SCHED_RESET_ON_FORK_FLAG}, {1, 0}};
                for (const Row &row : others) {
                        ASSERT_TRUE(set_sched(SCHED_FIFO, row.priority, row.flags));
                        EXPECT_EQ(spawn_boost_drop(), 0) << row.priority;
                        EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_FIFO) << row.priority;
                }
        });
}
