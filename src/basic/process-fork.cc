// Processes: the careful fork with its child set-up, spawning straight into a cgroup, and handing an
// error from a helper child back to its parent.
#include "process-util.h"

#include <alloca.h>
#include <atomic>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "argv-util.h"
#include "cgroup-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "memory-util.h"
#include "mountpoint-util.h"
#include "alloc-util.h"
#include "owned.h"
#include "pidref.h"
#include "rlimit-util.h"
#include "signal-util.h"

namespace {

const char *name_or_na(const char *name) {
        return name ? name : "n/a";
}

_noreturn_ void child_fail(void) {
        _exit(EXIT_FAILURE);
}

int deathsig_of(ForkFlags flags) {
        if (FLAGS_SET(flags, FORK_DEATHSIG_SIGTERM))
                return SIGTERM;
        if (FLAGS_SET(flags, FORK_DEATHSIG_SIGINT))
                return SIGINT;
        if (FLAGS_SET(flags, FORK_DEATHSIG_SIGKILL))
                return SIGKILL;
        return 0;
}

void child_setup_stdio(const int stdio_fds[3], ForkFlags flags, int prio) {
        if (FLAGS_SET(flags, FORK_REARRANGE_STDIO)) {
                if (stdio_fds) {
                        if (int r = rearrange_stdio(stdio_fds[0], stdio_fds[1], stdio_fds[2]); r < 0) {
                                log_full_errno(prio, r, "Failed to rearrange stdio fds: %m");
                                child_fail();
                        }
                        (void) stdio_disable_nonblock();
                } else if (int r = rearrange_stdio(-EBADF, -EBADF, -EBADF); r < 0) {
                        log_full_errno(prio, r, "Failed to connect stdin/stdout to /dev/null: %m");
                        child_fail();
                }
        } else if (FLAGS_SET(flags, FORK_STDOUT_TO_STDERR) && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
                log_full_errno(prio, errno, "Failed to connect stdout to stderr: %m");
                child_fail();
        }
}

void child_setup_fds(int except_fds[], size_t n_except_fds, ForkFlags flags, int prio) {
        if (FLAGS_SET(flags, FORK_CLOSE_ALL_FDS)) {
                log_close();
                if (int r = close_all_fds(except_fds, n_except_fds); r < 0) {
                        log_full_errno(prio, r, "Failed to close all file descriptors: %m");
                        child_fail();
                }
                if (FLAGS_SET(flags, FORK_PACK_FDS))
                        if (int r = pack_fds(except_fds, n_except_fds); r < 0) {
                                log_full_errno(prio, r, "Failed to pack file descriptors: %m");
                                child_fail();
                        }
        }

        if (FLAGS_SET(flags, FORK_CLOEXEC_OFF))
                if (int r = fd_cloexec_many(except_fds, n_except_fds, false); r < 0) {
                        log_full_errno(prio, r, "Failed to turn off O_CLOEXEC on file descriptors: %m");
                        child_fail();
                }
}

// The set-up of a safe_fork_full() child, in its fixed order. Never returns on failure.
void fork_child_setup(const char *name, const int stdio_fds[3], int except_fds[], size_t n_except_fds, ForkFlags flags,
                      int prio, pid_t parent_pid, bool blocked, const sigset_t *saved_ss) {
        if (FLAGS_SET(flags, FORK_REOPEN_LOG)) {
                // The parent's log descriptors may be among those about to be closed.
                log_close();
                log_set_open_when_needed(true);
                log_settle_target();
        }

        if (name)
                if (int r = rename_process(name); r < 0)
                        log_full_errno(FLAGS_SET(flags, FORK_LOG) ? LOG_WARNING : LOG_DEBUG, r,
                                       "Failed to rename process, ignoring: %m");

        int deathsig = deathsig_of(flags);
        if (deathsig > 0 && prctl(PR_SET_PDEATHSIG, deathsig) < 0) {
                log_full_errno(prio, errno, "Failed to set death signal: %m");
                child_fail();
        }

        if (FLAGS_SET(flags, FORK_RESET_SIGNALS)) {
                if (int r = reset_all_signal_handlers(); r < 0) {
                        log_full_errno(prio, r, "Failed to reset signal handlers: %m");
                        child_fail();
                }
                if (int r = reset_signal_mask(); r < 0) {
                        log_full_errno(prio, r, "Failed to reset signal mask: %m");
                        child_fail();
                }
        } else if (blocked && sigprocmask(SIG_SETMASK, saved_ss, nullptr) < 0) {
                log_full_errno(prio, errno, "Failed to restore signal mask: %m");
                child_fail();
        }

        if (deathsig > 0) {
                // The parent may have gone before the death signal was armed; 0 means it lives
                // outside our PID namespace.
                pid_t ppid = getppid();
                if (ppid != 0 && ppid != parent_pid) {
                        log_debug("Parent died early, raising %s.", signal_to_string(deathsig));
                        (void) raise(deathsig);
                        child_fail();
                }
        }

        // A private /tmp mounted while "/" is still shared with the parent's namespace would cover the
        // parent's /tmp too.
        if (FLAGS_SET(flags, FORK_NEW_MOUNTNS) && (flags & (FORK_MOUNTNS_SLAVE | FORK_PRIVATE_TMP)) &&
            mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) < 0) {
                log_full_errno(prio, errno, "Failed to remount root directory as MS_SLAVE: %m");
                child_fail();
        }

        if (FLAGS_SET(flags, FORK_PRIVATE_TMP))
                if (int r = mount_nofollow("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV,
                                           "mode=01777,size=20%,nr_inodes=800k");
                    r < 0) {
                        log_full_errno(prio, r, "Failed to overmount /tmp/: %m");
                        child_fail();
                }

        child_setup_stdio(stdio_fds, flags, prio);
        child_setup_fds(except_fds, n_except_fds, flags, prio);

        if (FLAGS_SET(flags, FORK_REOPEN_LOG)) {
                log_set_open_when_needed(false);
                (void) log_open();
        }

        if (FLAGS_SET(flags, FORK_RLIMIT_NOFILE_SAFE))
                if (int r = rlimit_nofile_safe(); r < 0) {
                        log_full_errno(prio, r, "Failed to lower RLIMIT_NOFILE's soft limit to 1K: %m");
                        child_fail();
                }

        if (!FLAGS_SET(flags, FORK_KEEP_NOTIFY_SOCKET) && unsetenv("NOTIFY_SOCKET") < 0) {
                log_full_errno(prio, errno, "Failed to unset $NOTIFY_SOCKET: %m");
                child_fail();
        }
}

// fork(), or with namespace flags the raw clone system call with fork semantics. Returns the
// child's PID, 0 in the child, or -errno.
pid_t fork_maybe_into_namespaces(ForkFlags flags) {
        unsigned long ns = (FLAGS_SET(flags, FORK_NEW_MOUNTNS) ? CLONE_NEWNS : 0) |
                           (FLAGS_SET(flags, FORK_NEW_USERNS) ? CLONE_NEWUSER : 0) |
                           (FLAGS_SET(flags, FORK_NEW_NETNS) ? CLONE_NEWNET : 0) |
                           (FLAGS_SET(flags, FORK_NEW_PIDNS) ? CLONE_NEWPID : 0);
        pid_t pid;
        if (ns == 0)
                pid = fork();
        else {
                // The remaining arguments are all zero, so their order (which differs between
                // architectures) does not matter.
                pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD | ns, nullptr, nullptr, nullptr, nullptr));
                if (pid == 0)
                        // The C library's fork handlers did not run.
                        reset_cached_pid();
        }
        return pid < 0 ? -errno : pid;
}

} // namespace

int safe_fork_full(const char *name, const int stdio_fds[3], int except_fds[], size_t n_except_fds, ForkFlags flags,
                   pid_t *ret_pid) {
        if (FLAGS_SET(flags, FORK_DETACH))
                assert_se(!ret_pid && (flags & (FORK_WAIT | FORK_DEATHSIG_SIGTERM | FORK_DEATHSIG_SIGINT |
                                                FORK_DEATHSIG_SIGKILL)) == 0);
        if (FLAGS_SET(flags, FORK_PRIVATE_TMP))
                assert_se(FLAGS_SET(flags, FORK_NEW_MOUNTNS));
        if (FLAGS_SET(flags, FORK_PACK_FDS))
                assert_se(FLAGS_SET(flags, FORK_CLOSE_ALL_FDS));

        int prio = FLAGS_SET(flags, FORK_LOG) ? LOG_ERR : LOG_DEBUG;
        pid_t parent_pid = getpid_cached();

        if (FLAGS_SET(flags, FORK_FLUSH_STDIO)) {
                (void) fflush(stdout);
                (void) fflush(stderr);
        }

        sigset_t ss, saved_ss;
        bool block_all = (flags & (FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGTERM | FORK_DEATHSIG_SIGINT)) != 0,
             blocked = false;
        if (block_all) {
                assert_se(sigfillset(&ss) >= 0);
                blocked = true;
        } else if (FLAGS_SET(flags, FORK_WAIT)) {
                assert_se(sigemptyset(&ss) >= 0);
                assert_se(sigaddset(&ss, SIGCHLD) >= 0);
                blocked = true;
        }
        if (blocked && sigprocmask(SIG_BLOCK, &ss, &saved_ss) < 0)
                return log_full_errno(prio, errno, "Failed to block signal mask: %m");
        ScopeGuard restore_mask{[&] {
                if (blocked)
                        (void) sigprocmask(SIG_SETMASK, &saved_ss, nullptr);
        }};

        bool intermediary = false;
        OwnedFd report; // the intermediary's end of the pipe that carries its fork's errno
        if (FLAGS_SET(flags, FORK_DETACH)) {
                int r = is_reaper_process();
                if (r < 0)
                        return log_full_errno(prio, r, "Failed to determine if we are a reaper process: %m");
                if (r == 0) {
                        // The outcome travels through a pipe rather than the exit status alone: with
                        // SIGCHLD ignored the intermediary is reaped by the kernel and its status is lost.
                        int p[2];
                        if (pipe2(p, O_CLOEXEC) < 0)
                                return log_full_errno(prio, errno, "Failed to create pipe: %m");
                        OwnedFd outcome{p[0]};
                        report.reset(p[1]);

                        pid_t pid = fork();
                        if (pid < 0)
                                return log_full_errno(prio, errno, "Failed to fork off '%s': %m", name_or_na(name));
                        if (pid > 0) {
                                log_debug("Successfully forked off intermediary '%s' as PID %i.", name_or_na(name),
                                          pid);
                                report.reset();
                                int error = 0;
                                ssize_t n = loop_read(outcome.get(), &error, sizeof error, false);
                                // Reaped here, it leaves no zombie to a caller that never asked for a child,
                                // and the child is adopted on return.
                                siginfo_t si = {};
                                bool reaped = wait_for_terminate(pid, &si) >= 0;
                                if (n == static_cast<ssize_t>(sizeof error) && error > 0)
                                        return log_full_errno(prio, error, "Failed to fork off '%s': %m",
                                                              name_or_na(name));
                                if (reaped && (si.si_code != CLD_EXITED || si.si_status != EXIT_SUCCESS))
                                        return log_full_errno(prio, EPROTO, "Failed to fork off '%s': %m",
                                                              name_or_na(name));
                                return 1;
                        }
                        intermediary = true;
                }
        }

        pid_t pid = fork_maybe_into_namespaces(flags);
        if (pid < 0) {
                if (intermediary) {
                        int error = -pid;
                        (void) loop_write(report.get(), &error, sizeof error);
                        // Errnos fit an exit status; the caller hands it on.
                        _exit(-pid < 256 ? -pid : EPROTO);
                }
                return log_full_errno(prio, pid, "Failed to fork off '%s': %m", name_or_na(name));
        }
        if (pid == 0) {
                report.reset();
                restore_mask.disarm();
                fork_child_setup(name, stdio_fds, except_fds, n_except_fds, flags, prio, parent_pid, blocked,
                                 &saved_ss);
                if (ret_pid)
                        *ret_pid = getpid_cached();
                return 0;
        }
        if (intermediary)
                // Orphans the child, which the nearest reaper adopts.
                _exit(EXIT_SUCCESS);

        log_debug("Successfully forked off '%s' as PID %i.", name_or_na(name), pid);

        if (FLAGS_SET(flags, FORK_WAIT)) {
                if (block_all) {
                        // Keep SIGCHLD blocked while waiting, the rest as the caller had it.
                        sigset_t t = saved_ss;
                        assert_se(sigaddset(&t, SIGCHLD) >= 0);
                        (void) sigprocmask(SIG_SETMASK, &t, nullptr);
                }
                int r = wait_for_terminate_and_check(name, pid,
                                                     FLAGS_SET(flags, FORK_LOG) ? WAIT_LOG : static_cast<WaitFlags>(0));
                if (r < 0)
                        return r;
                if (r != 0)
                        return -EPROTO;
        }

        if (ret_pid)
                *ret_pid = pid;
        return 1;
}

int pidref_safe_fork_full(const char *name, const int stdio_fds[3], int except_fds[], size_t n_except_fds,
                          ForkFlags flags, PidRef *ret_pidref) {
        assert_se(!FLAGS_SET(flags, FORK_WAIT));
        assert_se(ret_pidref);

        pid_t pid;
        int r = safe_fork_full(name, stdio_fds, except_fds, n_except_fds, flags, &pid);
        if (r < 0)
                return r;
        if (pidref_set_pid(ret_pidref, pid) < 0)
                *ret_pidref = PidRef{.pid = pid, .fd = -EBADF, .pidfd_id = 0};
        return r;
}

int clone_with_nested_stack(int (*fn)(void *), int flags, void *userdata) {
        assert_se((flags &
                   (CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | CLONE_SETTLS)) == 0);

        // Without CLONE_VM the child writes only to its own copy of this area, so it may live on our stack.
        size_t ps = page_size();
        uint8_t *area = static_cast<uint8_t *>(alloca(ALIGN_TO(ps * 3, 16)));
        void *stack = reinterpret_cast<void *>(ALIGN_TO(reinterpret_cast<uintptr_t>(area) + ps, ps));

        pid_t pid = clone(fn, stack, flags, userdata);
        if (pid < 0)
                return -errno;
        return pid;
}

int clone_with_nested_stack_pidfd(int (*fn)(void *), int flags, void *userdata, int *ret_pidfd) {
        assert_se((flags &
                   (CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | CLONE_SETTLS)) == 0);
        assert_se(ret_pidfd);

        size_t ps = page_size();
        uint8_t *area = static_cast<uint8_t *>(alloca(ALIGN_TO(ps * 3, 16)));
        void *stack = reinterpret_cast<void *>(ALIGN_TO(reinterpret_cast<uintptr_t>(area) + ps, ps));

        // The kernel returns the pidfd through the parent-TID slot.
        int pidfd = -EBADF;
        pid_t pid = clone(fn, stack, flags | CLONE_PIDFD, userdata, &pidfd);
        if (pid < 0)
                return -errno;
        *ret_pidfd = pidfd;
        return pid;
}

namespace {

#ifndef POSIX_SPAWN_SETCGROUP
#define POSIX_SPAWN_SETCGROUP 0x100
#endif

// What posix_spawn_wrapper() found the kernel and C library able to do; it only ever goes down.
constexpr int CLONE_ONLY_FORK = 0, CLONE_CAN_PIDFD = 1, CLONE_CAN_CGROUP = 2;
std::atomic<int> clone_support{CLONE_CAN_CGROUP};

void lower_clone_support(int level) {
        int cur = clone_support.load(std::memory_order_relaxed);
        while (cur > level && !clone_support.compare_exchange_weak(cur, level, std::memory_order_relaxed))
                ;
}

// Newer C libraries spawn with a pidfd and into a cgroup; ours may lack both, so they are looked
// up at run time.
struct LibcSpawn {
        int (*pidfd_spawn)(int *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                           char *const[], char *const[]);
        int (*setcgroup_np)(posix_spawnattr_t *, int);
};

const LibcSpawn &libc_spawn() {
        static const LibcSpawn l = {
                reinterpret_cast<decltype(LibcSpawn::pidfd_spawn)>(dlsym(RTLD_DEFAULT, "pidfd_spawn")),
                reinterpret_cast<decltype(LibcSpawn::setcgroup_np)>(
                        dlsym(RTLD_DEFAULT, "posix_spawnattr_setcgroup_np")),
        };
        return l;
}

bool sigset_same(const sigset_t *a, const sigset_t *b) {
        for (int sig = 1; sig < _NSIG; sig++)
                if (sigismember(a, sig) != sigismember(b, sig))
                        return false;
        return true;
}

// What the child of clone3_spawn() needs to execute the program. A child that shares our memory
// leaves the errno of a failed exec in child_errno; one with a copy writes it to errno_fd.
struct SpawnChild {
        int errno_fd;
        const char *path;
        const sigset_t *mask;
        bool mask_is_inherited; // the mask the child starts with, the one we block everything with
        char *const *argv;
        char *const *envp;
        volatile int child_errno;
};

// The child of clone3_spawn(), on our memory or a copy of it while we wait for its exec. It runs on
// a stack the address sanitizer does not know, so it is left uninstrumented (its frames never return
// to clear their marks, and its exit would be reported as a stack switch).
__attribute__((no_sanitize("address"))) _noreturn_ void clone3_spawn_child(void *userdata) {
        const SpawnChild *c = static_cast<const SpawnChild *>(userdata);
        // Our handlers must not run in the child, as a spawn resets them before unblocking. A child
        // that keeps every signal blocked until its exec, which resets the caught ones itself, runs
        // none of them: it is spared the pass over every signal, a system call apiece.
        bool ready = true;
        if (!c->mask_is_inherited) {
                for (int sig = 1; sig < _NSIG; sig++) {
                        struct sigaction sa;
                        if (sigaction(sig, nullptr, &sa) < 0 || sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL)
                                continue;
                        sa = {};
                        sa.sa_handler = SIG_DFL;
                        (void) sigaction(sig, &sa, nullptr);
                }
                ready = sigprocmask(SIG_SETMASK, c->mask, nullptr) >= 0;
        }
        if (ready)
                execve(c->path, c->argv, c->envp);
        int e = errno;
        if (c->errno_fd >= 0)
                (void) !write(c->errno_fd, &e, sizeof e);
        else
                const_cast<SpawnChild *>(c)->child_errno = e;
        _exit(127);
}

} // namespace

// clone3() whose child runs fn(arg) on the stack given in args and never returns: the child of a
// CLONE_VM clone cannot return into the caller's frame, which the parent still uses.
#if defined(__x86_64__) || defined(__aarch64__)
#define VX_HAVE_CLONE3_RUN 1
extern "C" long vx_clone3_run(struct clone_args *args, size_t size, void (*fn)(void *), void *arg);
#if defined(__x86_64__)
asm(".text\n"
    ".p2align 4\n"
    ".hidden vx_clone3_run\n"
    ".type vx_clone3_run,@function\n"
    "vx_clone3_run:\n"
    "        mov %rdx, %r8\n"
    "        mov %rcx, %r9\n"
    "        mov $435, %eax\n" // SYS_clone3
    "        syscall\n"
    "        test %rax, %rax\n"
    "        jnz 1f\n"
    "        xor %ebp, %ebp\n"
    "        mov %r9, %rdi\n"
    "        call *%r8\n"
    "        hlt\n"
    "1:      ret\n"
    ".size vx_clone3_run, .-vx_clone3_run\n");
#else
asm(".text\n"
    ".p2align 2\n"
    ".hidden vx_clone3_run\n"
    ".type vx_clone3_run,%function\n"
    "vx_clone3_run:\n"
    "        mov x9, x2\n"
    "        mov x10, x3\n"
    "        mov x8, #435\n" // SYS_clone3
    "        svc #0\n"
    "        cbnz x0, 1f\n"
    "        mov x29, xzr\n"
    "        mov x30, xzr\n"
    "        mov x0, x10\n"
    "        blr x9\n"
    "        brk #0\n"
    "1:      ret\n"
    ".size vx_clone3_run, .-vx_clone3_run\n");
#endif
#endif

namespace {

// The stack of a child that shares our memory; the child is done with it once we run again, so
// each thread maps one on its first spawn and reuses it for every later one.
struct ChildStack {
        static constexpr size_t SIZE = 64 * 1024;
        void *base = MAP_FAILED;
        ~ChildStack() {
                if (base != MAP_FAILED)
                        (void) munmap(base, SIZE);
        }
};

thread_local ChildStack child_stack;

// The C library's pidfd spawning done by hand: clone3() with a pidfd, optionally into the cgroup
// behind cgroup_fd, suspended until the child execs. Returns 0 with *ret_pidfd and the child's PID in
// *ret_pid, or a positive errno as pidfd_spawn() does.
int clone3_spawn(int *ret_pidfd, pid_t *ret_pid, const char *path, const sigset_t *mask, int cgroup_fd,
                 char *const argv[], char *const envp[]) {
        int pidfd = -EBADF;
        struct clone_args args = {};
        args.flags = CLONE_PIDFD | CLONE_VFORK | (cgroup_fd >= 0 ? CLONE_INTO_CGROUP : 0);
        args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
        args.exit_signal = SIGCHLD;
        if (cgroup_fd >= 0)
                args.cgroup = static_cast<uint64_t>(cgroup_fd);
        // A kernel that does not know the cgroup field refuses the larger structure with E2BIG.
        size_t size = cgroup_fd >= 0 ? CLONE_ARGS_SIZE_VER2 : CLONE_ARGS_SIZE_VER0;
        SpawnChild c = {-EBADF, path, mask, false, argv, envp, 0};

#ifdef VX_HAVE_CLONE3_RUN
        // The child shares our memory until its exec, as the C library's spawn does, rather than
        // copying all of it for the exec to throw away; it runs on a stack of its own meanwhile, and a
        // failed exec leaves its errno in our memory, read once the child has gone.
        if (child_stack.base == MAP_FAILED) {
                child_stack.base = mmap(nullptr, ChildStack::SIZE, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
                if (child_stack.base == MAP_FAILED)
                        return errno;
        }
        args.flags |= CLONE_VM;
        args.stack = reinterpret_cast<uintptr_t>(child_stack.base);
        args.stack_size = ChildStack::SIZE;
#else
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return errno;
        OwnedFd rfd{p[0]}, wfd{p[1]};
        c.errno_fd = wfd.get();
#endif

        sigset_t all, saved;
        assert_se(sigfillset(&all) >= 0);
        c.mask_is_inherited = sigset_same(mask, &all);
        if (int r = pthread_sigmask(SIG_SETMASK, &all, &saved); r != 0)
                return r;
#ifdef VX_HAVE_CLONE3_RUN
        long pid = vx_clone3_run(&args, size, clone3_spawn_child, &c);
        int e = pid < 0 ? static_cast<int>(-pid) : 0;
#else
        long pid = syscall(SYS_clone3, &args, size);
        if (pid == 0)
                clone3_spawn_child(&c);
        int e = errno;
#endif
        (void) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (pid < 0)
                return e;

        OwnedFd child{pidfd};
        int child_errno = 0;
#ifdef VX_HAVE_CLONE3_RUN
        child_errno = c.child_errno;
        bool failed = child_errno != 0;
#else
        wfd.reset();
        bool failed = read(rfd.get(), &child_errno, sizeof child_errno) == static_cast<ssize_t>(sizeof child_errno);
#endif
        if (failed) {
                siginfo_t si;
                (void) waitid(P_PIDFD, child.get(), &si, WEXITED);
                return child_errno > 0 ? child_errno : EIO;
        }
        *ret_pidfd = TAKE_FD(child);
        *ret_pid = static_cast<pid_t>(pid);
        return 0;
}

// pidfd_spawn() with the attributes of posix_spawn_wrapper(): through the C library when it has
// what is asked, else through clone3_spawn(). Returns 0 or a positive errno.
int spawn_pidfd(int *ret_pidfd, pid_t *ret_pid, const char *path, short flags, const sigset_t *mask, int cgroup_fd,
                char *const argv[], char *const envp[]) {
        const LibcSpawn &l = libc_spawn();
        if (!l.pidfd_spawn || (cgroup_fd >= 0 && !l.setcgroup_np))
                return clone3_spawn(ret_pidfd, ret_pid, path, mask, cgroup_fd, argv, envp);

        posix_spawnattr_t attr;
        if (int r = posix_spawnattr_init(&attr); r != 0)
                return r;
        int r = posix_spawnattr_setflags(&attr, flags);
        if (r == 0)
                r = posix_spawnattr_setsigmask(&attr, mask);
        if (r == 0 && cgroup_fd >= 0)
                r = l.setcgroup_np(&attr, cgroup_fd);
        if (r == 0)
                r = l.pidfd_spawn(ret_pidfd, path, nullptr, &attr, argv, envp);
        (void) posix_spawnattr_destroy(&attr);
        if (r == 0)
                *ret_pid = 0; // the C library does not tell
        return r;
}

// Takes the spawned child's pidfd into the reference. The PID is read back from the pidfd only when
// the spawn did not tell it: an unreaped child keeps its PID, so the two are the same.
int pidref_set_spawned(PidRef *ret_pidref, int pidfd, pid_t pid) {
        if (pid <= 0)
                return pidref_set_pidfd_consume(ret_pidref, pidfd);
        *ret_pidref = PidRef{.pid = pid, .fd = pidfd, .pidfd_id = 0};
        return 0;
}

bool spawn_errno_is_refusal(int r) {
        return ERRNO_IS_NOT_SUPPORTED(r) || r == EPERM || r == EACCES;
}

int plain_spawn(const char *path, const sigset_t *mask, char *const argv[], char *const envp[], PidRef *ret_pidref) {
        posix_spawnattr_t attr;
        if (int r = posix_spawnattr_init(&attr); r != 0)
                return -r;
        int r = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        if (r == 0)
                r = posix_spawnattr_setsigmask(&attr, mask);
        pid_t pid = 0;
        if (r == 0)
                r = posix_spawn(&pid, path, nullptr, &attr, argv, envp);
        (void) posix_spawnattr_destroy(&attr);
        if (r != 0)
                return -r;
        return pidref_set_pid(ret_pidref, pid);
}

} // namespace

int posix_spawn_wrapper(const char *path, char *const *argv, char *const *envp, const char *cgroup,
                        PidRef *ret_pidref) {
        assert_se(path);
        assert_se(argv);
        assert_se(ret_pidref);

        sigset_t mask;
        assert_se(sigfillset(&mask) >= 0);
        short flags = POSIX_SPAWN_SETSIGMASK;

        OwnedFd cgroup_fd;
        if (cgroup && clone_support.load(std::memory_order_relaxed) >= CLONE_CAN_CGROUP) {
                OwnedStr p;
                if (int r = cg_get_path_and_check(VEXMORA_CGROUP_CONTROLLER, cgroup, nullptr, p.put()); r < 0)
                        return r;
                cgroup_fd = OwnedFd{open(p.get(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
                if (cgroup_fd.get() < 0)
                        return -errno;
                flags |= POSIX_SPAWN_SETCGROUP;
        }

        if (clone_support.load(std::memory_order_relaxed) > CLONE_ONLY_FORK) {
                int pidfd = -EBADF;
                pid_t pid = 0;
                int r = spawn_pidfd(&pidfd, &pid, path, flags, &mask, cgroup_fd.get(), argv, envp);
                if (r == 0) {
                        if (int q = pidref_set_spawned(ret_pidref, pidfd, pid); q < 0)
                                return q;
                        return cgroup_fd.get() >= 0;
                }

                bool retry = cgroup_fd.get() >= 0 && (spawn_errno_is_refusal(r) || r == E2BIG);
                if (retry && ERRNO_IS_NOT_SUPPORTED(r) && cg_is_threaded(cgroup) > 0)
                        return -EUCLEAN;
                if (!retry && !spawn_errno_is_refusal(r))
                        return -r;

                if (retry) {
                        log_debug("Spawning into cgroup '%s' refused (%s), the caller moves the process.", cgroup,
                                  strerror(r));
                        lower_clone_support(CLONE_CAN_PIDFD);
                        cgroup_fd.reset();
                        r = spawn_pidfd(&pidfd, &pid, path, POSIX_SPAWN_SETSIGMASK, &mask, -EBADF, argv, envp);
                        if (r == 0) {
                                if (int q = pidref_set_spawned(ret_pidref, pidfd, pid); q < 0)
                                        return q;
                                return 0;
                        }
                        if (!spawn_errno_is_refusal(r))
                                return -r;
                }
                lower_clone_support(CLONE_ONLY_FORK);
        }

        if (int r = plain_spawn(path, &mask, argv, envp, ret_pidref); r < 0)
                return r;
        return 0;
}

void report_errno_and_exit(int errno_fd, int error) {
        if (error >= 0)
                _exit(EXIT_SUCCESS);

        assert_se(errno_fd >= 0);
        if (int r = loop_write_full(errno_fd, &error, sizeof error, USEC_INFINITY); r < 0)
                log_debug_errno(r, "Failed to write errno to errno_fd=%d: %m", errno_fd);
        _exit(EXIT_FAILURE);
}
