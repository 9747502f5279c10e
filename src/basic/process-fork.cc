// Processes: the careful fork with its child set-up, spawning straight into a cgroup, and handing an
// error from a helper child back to its parent.
#include "process-util.h"

#include <alloca.h>
#include <atomic>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/futex.h>
#include <linux/sched.h>
#include <stddef.h>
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
#include <sys/resource.h>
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
#include "sched-attr.h"
#include "signal-util.h"
#include "time-util.h"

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

} // namespace

// A system call that leaves errno alone: the child that shares our memory runs beside us on our
// thread's C-library state, so it must not write errno or take a C-library lock.
#if defined(__x86_64__) || defined(__aarch64__)
#define VX_HAVE_CLONE3_RUN 1
extern "C" long vx_raw_syscall(long nr, long a, long b, long c, long d);
extern "C" long vx_clone3_run(struct clone_args *args, size_t size, void (*fn)(void *), void *arg);
// clone3() whose child runs fn(arg) on the stack given in args and never returns: the child of a
// CLONE_VM clone cannot return into the caller's frame, which the parent still uses.
#if defined(__x86_64__)
asm(".text\n"
    ".p2align 4\n"
    ".hidden vx_raw_syscall\n"
    ".type vx_raw_syscall,@function\n"
    "vx_raw_syscall:\n"
    "        mov %rdi, %rax\n"
    "        mov %rsi, %rdi\n"
    "        mov %rdx, %rsi\n"
    "        mov %rcx, %rdx\n"
    "        mov %r8, %r10\n"
    "        syscall\n"
    "        ret\n"
    ".size vx_raw_syscall, .-vx_raw_syscall\n"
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
    ".hidden vx_raw_syscall\n"
    ".type vx_raw_syscall,%function\n"
    "vx_raw_syscall:\n"
    "        mov x8, x0\n"
    "        mov x0, x1\n"
    "        mov x1, x2\n"
    "        mov x2, x3\n"
    "        mov x3, x4\n"
    "        svc #0\n"
    "        ret\n"
    ".size vx_raw_syscall, .-vx_raw_syscall\n"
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

// The priority a child runs at until its exec, marked by the reset-on-fork flag.
constexpr uint32_t SPAWN_BOOST_PRIORITY = 1;

#ifdef VX_HAVE_CLONE3_RUN
void cpu_relax() {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#else
        asm volatile("yield" ::: "memory");
#endif
}
#endif

// What the child of clone3_spawn() needs to execute the program. A child that shares our memory
// leaves the errno of a failed exec in child_errno; one with a copy writes it to errno_fd.
struct SpawnChild {
        int errno_fd;
        const char *path;
        char *const *argv;
        char *const *envp;
        int keep_below; // the descriptors the program needs are all below this; negative: all of them
        int child_errno;
        // Non-zero while the child runs on our memory: the kernel clears it and wakes its futex when
        // the child executes or ends (CLONE_CHILD_CLEARTID).
        uint32_t on_our_memory;
        // Our affinity, which the child takes back once we have set its scheduling; null when we set
        // nothing. The child waits for released (a futex, 2 while it sleeps on it) before it does.
        const cpu_set_t *cpus;
        uint32_t released;
};

// The child of clone3_spawn(), on our memory or a copy of it. It starts with every signal blocked
// and goes to its exec without touching one: the exec resets what we catch, and the spawn asks for
// everything blocked. It runs on a stack the address sanitizer does not know, so it is left
// uninstrumented (its frames never return to clear their marks, and its exit would be reported as a
// stack switch).
__attribute__((no_sanitize("address"))) _noreturn_ void clone3_spawn_child(void *userdata) {
        SpawnChild *c = static_cast<SpawnChild *>(userdata);
#ifdef VX_HAVE_CLONE3_RUN
        if (c->cpus) {
                // We may be on the spawner's processor, which it needs to let us go: a short spin, then sleep.
                for (int i = 0; i < 1000 && __atomic_load_n(&c->released, __ATOMIC_ACQUIRE) == 0; i++)
                        cpu_relax();
                uint32_t expected = 0;
                if (__atomic_compare_exchange_n(&c->released, &expected, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                        while (__atomic_load_n(&c->released, __ATOMIC_ACQUIRE) == 2)
                                (void) vx_raw_syscall(SYS_futex, reinterpret_cast<long>(&c->released), FUTEX_WAIT, 2,
                                                      0);
                (void) vx_raw_syscall(SYS_sched_setaffinity, 0, sizeof(cpu_set_t), reinterpret_cast<long>(c->cpus), 0);
        }
        // Beside us, on our thread's C-library state: only raw system calls. It shares our descriptor
        // table; it takes a copy of the part the program needs rather than of every descriptor, a copy
        // that would grow with each running service's pidfds. A kernel without the call leaves the
        // copy to the exec.
        if (c->keep_below >= 0)
                (void) vx_raw_syscall(SYS_close_range, c->keep_below, ~0L & 0xffffffffL, CLOSE_RANGE_UNSHARE, 0);
        long r = vx_raw_syscall(SYS_execve, reinterpret_cast<long>(c->path), reinterpret_cast<long>(c->argv),
                                reinterpret_cast<long>(c->envp), 0);
        __atomic_store_n(&c->child_errno, static_cast<int>(-r), __ATOMIC_RELEASE);
        for (;;)
                (void) vx_raw_syscall(SYS_exit, 127, 0, 0, 0);
#else
        execve(c->path, c->argv, c->envp);
        int e = errno;
        (void) !write(c->errno_fd, &e, sizeof e);
        _exit(127);
#endif
}

// The stack of a child that shares our memory; the child is done with it once it has executed, so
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

#ifdef VX_HAVE_CLONE3_RUN
// Whether a child may be given a real-time priority until its exec; it only ever goes down.
std::atomic<bool> boost_allowed{true};

// Lets the child run at once rather than queue behind the machine's load for a processor while we wait
// for its exec: a real-time priority, which the executor drops as it starts, on any processor but ours,
// which we keep. The reset-on-fork flag marks the priority as ours, and keeps it from whatever the
// program starts. The child waits to be released meanwhile. Returns whether it is boosted.
bool boost_child(pid_t pid, const cpu_set_t *cpus) {
        cpu_set_t others = *cpus;

        int cpu = sched_getcpu();
        if (cpu >= 0 && cpu < CPU_SETSIZE)
                CPU_CLR(cpu, &others);
        if (CPU_COUNT(&others) == 0)
                return false; // it would only take our processor from us
        // The child restores our affinity itself once released, so it is ours to set until then.
        if (vx_raw_syscall(SYS_sched_setaffinity, pid, sizeof others, reinterpret_cast<long>(&others), 0) < 0)
                return false;
        SchedAttr attr = {};
        attr.size = sizeof attr;
        attr.sched_policy = SCHED_FIFO;
        attr.sched_priority = SPAWN_BOOST_PRIORITY;
        attr.sched_flags = SCHED_RESET_ON_FORK_FLAG;
        if (vx_raw_syscall(SYS_sched_setattr, pid, reinterpret_cast<long>(&attr), 0, 0) < 0) {
                boost_allowed.store(false, std::memory_order_relaxed); // unprivileged, or no real-time budget
                return false;
        }
        return true;
}

void release_child(SpawnChild *c) {
        if (__atomic_exchange_n(&c->released, 1, __ATOMIC_ACQ_REL) == 2)
                (void) syscall(SYS_futex, &c->released, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Waits until the child has executed or ended. A boosted child gets there within a few hundred
// microseconds: for up to a millisecond we stay on the processor, as sleeping would hand it to the load
// and queue us behind it when we wake. A child that waits for a processor like any other is waited
// for asleep.
void wait_off_our_memory(SpawnChild *c, bool boosted) {
        usec_t until = now(CLOCK_MONOTONIC) + (boosted ? USEC_PER_MSEC : 0);
        while (__atomic_load_n(&c->on_our_memory, __ATOMIC_ACQUIRE) != 0 && now(CLOCK_MONOTONIC) < until)
                cpu_relax();
        uint32_t v;
        while ((v = __atomic_load_n(&c->on_our_memory, __ATOMIC_ACQUIRE)) != 0)
                (void) syscall(SYS_futex, &c->on_our_memory, FUTEX_WAIT, v, nullptr, nullptr, 0);
}
#endif

// The C library's pidfd spawning done by hand: clone3() with a pidfd, optionally into the cgroup
// behind cgroup_fd, returning once the child has executed; with boost, the child runs at the spawn's
// real-time priority. The child starts with every signal blocked. Returns 0 with *ret_pidfd and the
// child's PID in *ret_pid, or a positive errno as pidfd_spawn() does.
int clone3_spawn(int *ret_pidfd, pid_t *ret_pid, const char *path, int cgroup_fd, int keep_below, bool boost,
                 char *const argv[], char *const envp[]) {
        int pidfd = -EBADF;
        struct clone_args args = {};
        args.flags = CLONE_PIDFD | (cgroup_fd >= 0 ? CLONE_INTO_CGROUP : 0);
        args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
        args.exit_signal = SIGCHLD;
        if (cgroup_fd >= 0)
                args.cgroup = static_cast<uint64_t>(cgroup_fd);
        // A kernel that does not know the cgroup field refuses the larger structure with E2BIG.
        size_t size = cgroup_fd >= 0 ? CLONE_ARGS_SIZE_VER2 : CLONE_ARGS_SIZE_VER0;
        SpawnChild c = {-EBADF, path, argv, envp, keep_below, 0, 1, nullptr, 0};

#ifdef VX_HAVE_CLONE3_RUN
        // The child shares our memory and our descriptor table until its exec, as the C library's spawn
        // does, rather than a copy of each for the exec to throw away; it runs on a stack of its own
        // meanwhile, and a failed exec leaves its errno in our memory, read once the child is off it.
        // We wait for that point on the word the kernel clears then, rather than suspended in the clone
        // (CLONE_VFORK), so that the child can be boosted once it exists.
        if (child_stack.base == MAP_FAILED) {
                child_stack.base = mmap(nullptr, ChildStack::SIZE, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
                if (child_stack.base == MAP_FAILED)
                        return errno;
        }
        args.flags |= CLONE_VM | CLONE_FILES | CLONE_CHILD_CLEARTID;
        args.child_tid = reinterpret_cast<uintptr_t>(&c.on_our_memory);
        args.stack = reinterpret_cast<uintptr_t>(child_stack.base);
        args.stack_size = ChildStack::SIZE;
#else
        args.flags |= CLONE_VFORK;
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return errno;
        OwnedFd rfd{p[0]}, wfd{p[1]};
        c.errno_fd = wfd.get();
#endif

        // Everything stays blocked until the child is off our memory: it starts with our mask, and
        // nothing of ours runs on the table it shares meanwhile.
        sigset_t all, saved;
        assert_se(sigfillset(&all) >= 0);
        if (int r = pthread_sigmask(SIG_SETMASK, &all, &saved); r != 0)
                return r;
#ifdef VX_HAVE_CLONE3_RUN
        // Only a child of a thread of the default policy is boosted: the executor returns to that policy.
        cpu_set_t cpus;
        if (boost && boost_allowed.load(std::memory_order_relaxed) && sched_getscheduler(0) == SCHED_OTHER &&
            sched_getaffinity(0, sizeof cpus, &cpus) >= 0)
                c.cpus = &cpus;
        long pid = vx_clone3_run(&args, size, clone3_spawn_child, &c);
        int e = pid < 0 ? static_cast<int>(-pid) : 0;
        if (pid > 0) {
                bool boosted = false;
                if (c.cpus) {
                        boosted = boost_child(static_cast<pid_t>(pid), &cpus);
                        release_child(&c);
                }
                wait_off_our_memory(&c, boosted);
        }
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
        child_errno = __atomic_load_n(&c.child_errno, __ATOMIC_ACQUIRE);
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

// pidfd_spawn() with the attributes of posix_spawn_wrapper(): by hand where we can wait for the exec
// without being suspended in the clone, else through the C library when it has what is asked, else
// by hand with the clone suspended. Returns 0 or a positive errno.
int spawn_pidfd(int *ret_pidfd, pid_t *ret_pid, const char *path, short flags, const sigset_t *mask, int cgroup_fd,
                int keep_below, bool boost, char *const argv[], char *const envp[]) {
        const LibcSpawn &l = libc_spawn();
#ifndef VX_HAVE_CLONE3_RUN
        if (!l.pidfd_spawn || (cgroup_fd >= 0 && !l.setcgroup_np))
#endif
                return clone3_spawn(ret_pidfd, ret_pid, path, cgroup_fd, keep_below, boost, argv, envp);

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
        pidfd = pidfd_move_above_floor(pidfd);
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
        return posix_spawn_wrapper_full(path, argv, envp, cgroup, -1, false, ret_pidref);
}

int posix_spawn_wrapper_full(const char *path, char *const *argv, char *const *envp, const char *cgroup, int keep_below,
                             bool boost, PidRef *ret_pidref) {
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
                int r = spawn_pidfd(&pidfd, &pid, path, flags, &mask, cgroup_fd.get(), keep_below, boost, argv, envp);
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
                        r = spawn_pidfd(&pidfd, &pid, path, POSIX_SPAWN_SETSIGMASK, &mask, -EBADF, keep_below, boost,
                                        argv, envp);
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

int spawn_boost_drop(void) {
        SchedAttr attr = {};
        // Without the call there was no boost either: it is made with its sibling.
        if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) < 0)
                return ERRNO_IS_NOT_SUPPORTED(errno) ? 0 : -errno;
        if (attr.sched_policy != SCHED_FIFO || attr.sched_priority != SPAWN_BOOST_PRIORITY ||
            !(attr.sched_flags & SCHED_RESET_ON_FORK_FLAG))
                return 0;
        // The nice level is left alone by a real-time policy: it is still the one the spawn started with.
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, 0);
        if (errno != 0)
                return -errno;
        attr = {};
        attr.size = sizeof attr;
        attr.sched_policy = SCHED_OTHER;
        attr.sched_nice = nice;
        if (syscall(SYS_sched_setattr, 0, &attr, 0) < 0)
                return -errno;
        return 1;
}

void report_errno_and_exit(int errno_fd, int error) {
        if (error >= 0)
                _exit(EXIT_SUCCESS);

        assert_se(errno_fd >= 0);
        if (int r = loop_write_full(errno_fd, &error, sizeof error, USEC_INFINITY); r < 0)
                log_debug_errno(r, "Failed to write errno to errno_fd=%d: %m", errno_fd);
        _exit(EXIT_FAILURE);
}
