// Process references: construction, copying and release, equality and hashing, verified reads of
// process attributes, signals and waiting, and the PID behind a pidfd.
#include "pidref.h"

#include <algorithm>
#include <atomic>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "process-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// The file-system magic of pidfs, on which pidfds live on kernels that give them inode numbers of
// their own.
constexpr statfs_f_type_t PID_FS_MAGIC = 0x50494446;

// Errors after which a reference still works, only without a pidfd.
bool pidfd_error_is_tolerable(int e) {
        return ERRNO_IS_NOT_SUPPORTED(e) || ERRNO_IS_PRIVILEGE(e) || IN_SET(e, ENOMEM, ENFILE, EMFILE);
}

bool pidref_is_remote(const PidRef *p) {
        return p && p->fd == -EREMOTE;
}

// The checks every operation on the process itself makes first.
int pidref_check_local(const PidRef *p) {
        if (!pidref_is_set(p))
                return -ESRCH;
        if (pidref_is_remote(p))
                return -EREMOTE;
        return 0;
}

// -1: not known yet, 0: no, 1: yes; a negative errno: the probe failed, ask again. A race between
// threads only repeats the probe.
int have_pidfs = -1;

// Whether pidfds live on pidfs: 1, 0, or -errno.
int pidfd_check_pidfs(void) {
        if (have_pidfs >= 0)
                return have_pidfs;

        OwnedFd fd{pidfd_open(getpid_cached(), 0)};
        if (!fd) {
                if (ERRNO_IS_NOT_SUPPORTED(errno))
                        return have_pidfs = 0;
                return -errno;
        }
        return have_pidfs = is_fs_type_at(fd.get(), nullptr, PID_FS_MAGIC);
}

// Stores the result of a PID-based read in *ret once the reference is verified, else drops it.
template <class T, class Read>
int pidref_read_verified(const PidRef *p, T *ret, Read read) {
        if (int r = pidref_check_local(p); r < 0)
                return r;
        T value{};
        if (int r = read(p->pid, &value); r < 0)
                return r;
        if (int r = pidref_verify(p); r < 0)
                return r;
        if (ret)
                *ret = std::move(value);
        return 0;
}

// A PID-based predicate, its answer kept only when the reference is verified.
int pidref_test_verified(const PidRef *p, int (*test)(pid_t)) {
        if (int r = pidref_check_local(p); r < 0)
                return r;
        int r = test(p->pid);
        if (r < 0)
                return r;
        if (int k = pidref_verify(p); k < 0)
                return k;
        return r;
}

// Where new pidfds go: at or above this number, where the descriptor limit leaves room.
std::atomic<int> pidfd_floor{0};

// A close-on-exec copy of fd at or above the floor, else anywhere from 3; -1 with errno on failure.
int dup_pidfd(int fd) {
        int floor = pidfd_floor.load(std::memory_order_relaxed);
        if (floor > 3) {
                int copy = fcntl(fd, F_DUPFD_CLOEXEC, floor);
                // EINVAL: the floor lies above the limit; EMFILE: nothing is free above it.
                if (copy >= 0 || !IN_SET(errno, EINVAL, EMFILE))
                        return copy;
        }
        return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

} // namespace

void pidref_set_fd_floor(int floor) {
        pidfd_floor.store(std::max(floor, 0), std::memory_order_relaxed);
}

int pidfd_move_above_floor(int fd) {
        int floor = pidfd_floor.load(std::memory_order_relaxed);
        if (fd < 0 || floor <= 3 || fd >= floor)
                return fd;
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, floor);
        if (copy < 0)
                return fd;
        safe_close(fd);
        return copy;
}

int pidref_set_pid(PidRef *pidref, pid_t pid) {
        assert_se(pidref);

        if (pid < 0)
                return -ESRCH;
        if (pid == 0)
                pid = getpid_cached();

        int fd = pidfd_open(pid, 0);
        if (fd < 0) {
                if (!pidfd_error_is_tolerable(errno))
                        return log_debug_errno(errno, "Failed to open pidfd for pid %i: %m", pid);
                fd = -EBADF;
        }

        *pidref = PidRef{.pid = pid, .fd = pidfd_move_above_floor(fd), .pidfd_id = 0};
        return 0;
}

int pidref_set_pidstr(PidRef *pidref, const char *pid) {
        assert_se(pidref);

        pid_t nr;
        if (int r = parse_pid(pid, &nr); r < 0)
                return r;
        return pidref_set_pid(pidref, nr);
}

int pidref_set_pidfd_take(PidRef *pidref, int fd) {
        assert_se(pidref);

        if (fd < 0)
                return -EBADF;

        pid_t pid;
        if (int r = pidfd_get_pid(fd, &pid); r < 0)
                return r;

        *pidref = PidRef{.pid = pid, .fd = fd, .pidfd_id = 0};
        return 0;
}

int pidref_set_pidfd_consume(PidRef *pidref, int fd) {
        int r = pidref_set_pidfd_take(pidref, fd);
        if (r < 0)
                safe_close(fd);
        return r;
}

int pidref_set_pidfd(PidRef *pidref, int fd) {
        assert_se(pidref);

        if (fd < 0)
                return -EBADF;

        int copy = dup_pidfd(fd);
        if (copy >= 0)
                return pidref_set_pidfd_consume(pidref, copy);
        if (!IN_SET(errno, ENOMEM, ENFILE, EMFILE))
                return -errno;

        // Out of descriptors: the borrowed one still tells the PID.
        pid_t pid;
        if (int r = pidfd_get_pid(fd, &pid); r < 0)
                return r;
        *pidref = PidRef{.pid = pid, .fd = -EBADF, .pidfd_id = 0};
        return 0;
}

int pidref_set_parent(PidRef *ret) {
        assert_se(ret);

        pid_t ppid = getppid();
        for (;;) {
                // A parent outside our PID namespace has no number here; 0 would name ourselves.
                if (ppid == 0)
                        return -EADDRNOTAVAIL;

                PidRef parent = PIDREF_NULL;
                if (int r = pidref_set_pid(&parent, ppid); r < 0)
                        return r;
                if (parent.fd < 0) {
                        *ret = parent;
                        return 0;
                }

                // Re-parented between the two calls: the pidfd may name a process that took the
                // dead parent's number.
                pid_t now = getppid();
                if (now == ppid) {
                        *ret = parent;
                        return 0;
                }
                pidref_done(&parent);
                ppid = now;
        }
}

int pidref_new_from_pid(pid_t pid, PidRef **ret) {
        assert_se(ret);

        if (pid < 0)
                return -ESRCH;

        OwnedPidRef n{static_cast<PidRef *>(malloc(sizeof(PidRef)))};
        if (!n)
                return -ENOMEM;
        *n = PIDREF_NULL;
        if (int r = pidref_set_pid(n.get(), pid); r < 0)
                return r;

        *ret = TAKE_PTR(n);
        return 0;
}

int pidref_copy(const PidRef *src, PidRef *dest) {
        assert_se(dest);

        PidRef c = PIDREF_NULL;
        if (src) {
                c.pid = src->pid < 0 ? 0 : src->pid;
                if (pidref_is_remote(src))
                        c.fd = -EREMOTE;
                else if (src->fd >= 0) {
                        int fd = dup_pidfd(src->fd);
                        if (fd >= 0)
                                c.fd = fd;
                        else if (!IN_SET(errno, ENOMEM, ENFILE, EMFILE))
                                return -errno;
                }
        }

        *dest = c;
        return 0;
}

int pidref_dup(const PidRef *src, PidRef **ret) {
        assert_se(ret);

        OwnedPidRef n{static_cast<PidRef *>(malloc(sizeof(PidRef)))};
        if (!n)
                return -ENOMEM;
        *n = PIDREF_NULL;
        if (int r = pidref_copy(src, n.get()); r < 0)
                return r;

        *ret = TAKE_PTR(n);
        return 0;
}

void pidref_done(PidRef *pidref) {
        assert_se(pidref);

        safe_close(pidref->fd);
        *pidref = PIDREF_NULL;
}

PidRef *pidref_free(PidRef *pidref) {
        if (!pidref)
                return nullptr;
        pidref_done(pidref);
        free(pidref);
        return nullptr;
}

bool pidref_is_set(const PidRef *p) {
        return p && p->pid > 0;
}

bool pidref_is_automatic(const PidRef *p) {
        return p && p->pid == INT_MIN;
}

bool pidref_is_self(const PidRef *p) {
        return pidref_is_set(p) && !pidref_is_remote(p) && p->pid == getpid_cached();
}

bool pidref_equal(PidRef *a, PidRef *b) {
        if (!pidref_is_set(a))
                return !pidref_is_set(b);
        if (!pidref_is_set(b) || a->pid != b->pid)
                return false;

        bool ra = pidref_is_remote(a), rb = pidref_is_remote(b);
        if (ra && rb)
                return a->pidfd_id == 0 || b->pidfd_id == 0 || a->pidfd_id == b->pidfd_id;
        if (ra != rb)
                return false;

        // Without both ids the PIDs are all there is to compare.
        if (a->fd < 0 || b->fd < 0 || pidref_acquire_pidfd_id(a) < 0 || pidref_acquire_pidfd_id(b) < 0)
                return true;
        return a->pidfd_id == b->pidfd_id;
}

int pidref_acquire_pidfd_id(PidRef *p) {
        assert_se(p);

        if (!pidref_is_set(p))
                return -ESRCH;
        if (pidref_is_remote(p))
                return -EREMOTE;
        if (p->fd < 0)
                return -ENOMEDIUM;
        if (p->pidfd_id > 0)
                return 0;

        int r = pidfd_check_pidfs();
        if (r < 0)
                return r;
        if (r == 0)
                return -EOPNOTSUPP;

        struct stat st;
        if (fstat(p->fd, &st) < 0)
                return log_debug_errno(errno, "Failed to get inode number of pidfd for pid %i: %m", p->pid);
        p->pidfd_id = st.st_ino;
        return 0;
}

int pidref_verify(const PidRef *p) {
        if (int r = pidref_check_local(p); r < 0)
                return r;
        if (p->pid == 1)
                return 1; // never reused
        if (p->fd < 0)
                return 0;
        if (int r = pidfd_verify_pid(p->fd, p->pid); r < 0)
                return r;
        return 1;
}

int pidref_get_comm(const PidRef *p, char **ret) {
        OwnedStr comm;
        int r = pidref_read_verified(p, &comm, [](pid_t pid, OwnedStr *v) { return pid_get_comm(pid, v->put()); });
        if (r >= 0 && ret)
                *ret = TAKE_PTR(comm);
        return r;
}

int pidref_get_cmdline(const PidRef *p, size_t max_columns, ProcessCmdlineFlags flags, char **ret) {
        OwnedStr line;
        int r = pidref_read_verified(
                p, &line, [=](pid_t pid, OwnedStr *v) { return pid_get_cmdline(pid, max_columns, flags, v->put()); });
        if (r >= 0 && ret)
                *ret = TAKE_PTR(line);
        return r;
}

int pidref_get_cmdline_strv(const PidRef *p, ProcessCmdlineFlags flags, char ***ret) {
        OwnedStrv args;
        int r = pidref_read_verified(
                p, &args, [=](pid_t pid, OwnedStrv *v) { return pid_get_cmdline_strv(pid, flags, v->put()); });
        if (r >= 0 && ret)
                *ret = TAKE_PTR(args);
        return r;
}

int pidref_get_uid(const PidRef *p, uid_t *ret) {
        return pidref_read_verified(p, ret, pid_get_uid);
}

int pidref_get_start_time(const PidRef *p, usec_t *ret) {
        return pidref_read_verified(p, ret, pid_get_start_time);
}

int pidref_is_kernel_thread(const PidRef *p) {
        return pidref_test_verified(p, pid_is_kernel_thread);
}

int pidref_is_my_child(const PidRef *p) {
        if (int r = pidref_check_local(p); r < 0)
                return r;
        // Only our own children can be waited for: asking through the pidfd, without collecting
        // anything, spares reading /proc. Every other answer (not a child, gone, an older kernel)
        // comes from the parent recorded there.
        if (p->fd >= 0 && p->pid > 1) {
                siginfo_t si = {};
                if (waitid(static_cast<idtype_t>(P_PIDFD), p->fd, &si, WEXITED | WNOHANG | WNOWAIT | __WALL) >= 0)
                        return 1;
        }
        return pidref_test_verified(p, pid_is_my_child);
}

int pidref_is_alive(const PidRef *p) {
        if (int r = pidref_check_local(p); r < 0)
                return r;

        int result = pid_is_alive(p->pid);
        assert_se(result != -ESRCH);
        if (result < 0)
                return result;

        // Gone, or the number went to another process: either way ours is not alive.
        int r = pidref_verify(p);
        if (r == -ESRCH)
                return 0;
        if (r < 0)
                return r;
        return result;
}

int pidref_kill(const PidRef *p, int sig) {
        if (!p)
                return -ESRCH;
        if (pidref_is_remote(p))
                return -EREMOTE;
        if (p->fd >= 0)
                return pidfd_send_signal(p->fd, sig, nullptr, 0) < 0 ? -errno : 0;
        if (p->pid > 0)
                return kill(p->pid, sig) < 0 ? -errno : 0;
        return -ESRCH;
}

int pidref_kill_and_sigcont(const PidRef *p, int sig) {
        if (int r = pidref_kill(p, sig); r < 0)
                return r;
        if (!IN_SET(sig, SIGKILL, SIGCONT))
                (void) pidref_kill(p, SIGCONT);
        return 0;
}

int pidref_sigqueue(const PidRef *p, int sig, int value) {
        if (!p)
                return -ESRCH;
        if (pidref_is_remote(p))
                return -EREMOTE;
        if (p->fd >= 0) {
                siginfo_t si = {};
                si.si_signo = sig;
                si.si_code = SI_QUEUE;
                si.si_pid = getpid_cached();
                si.si_uid = getuid();
                si.si_value.sival_int = value;
                return pidfd_send_signal(p->fd, sig, &si, 0) < 0 ? -errno : 0;
        }
        if (p->pid > 0) {
                union sigval v = {};
                v.sival_int = value;
                return sigqueue(p->pid, sig, v) < 0 ? -errno : 0;
        }
        return -ESRCH;
}

int pidref_is_unwaited(const PidRef *p) {
        if (int r = pidref_check_local(p); r < 0)
                return r;
        if (p->pid == 1 || pidref_is_self(p))
                return 1;

        int r = pidref_kill(p, 0);
        if (r == -ESRCH)
                return 0;
        if (r < 0)
                return r;
        return 1;
}

int pidref_wait(const PidRef *p, siginfo_t *ret, int options) {
        if (int r = pidref_check_local(p); r < 0)
                return r;
        if (p->pid == 1 || pidref_is_self(p))
                return -ECHILD;

        auto wait = [options](idtype_t type, id_t id, siginfo_t *si) {
                *si = {};
                return waitid(type, id, si, options) < 0 ? -errno : 0;
        };
        siginfo_t si;
        int r = p->fd >= 0 ? wait(P_PIDFD, p->fd, &si) : -EINVAL;
        // Kernels that can't wait on a pidfd refuse the id type.
        if (r == -EINVAL)
                r = wait(P_PID, p->pid, &si);
        if (r < 0)
                return r;

        if (ret)
                *ret = si;
        return 0;
}

int pidref_wait_for_terminate(const PidRef *p, siginfo_t *ret) {
        for (;;) {
                int r = pidref_wait(p, ret, WEXITED);
                if (r != -EINTR)
                        return r;
        }
}

namespace {

// The kernel's first layout of the pidfd information (64 bytes), as linux/pidfd.h gives it from 6.13.
struct PidfdInfo {
        uint64_t mask;
        uint64_t cgroupid;
        uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
        int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64 && offsetof(PidfdInfo, cgroupid) == 8 && offsetof(PidfdInfo, exit_code) == 60);
constexpr unsigned long PIDFD_GET_INFO_IOCTL = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t PIDFD_INFO_CGROUPID_BIT = 1ULL << 2, PIDFD_INFO_EXIT_BIT = 1ULL << 3;

} // namespace

int pidfd_get_exit_cgroupid(int pidfd, uint64_t *ret) {
        assert_se(pidfd >= 0);
        assert_se(ret);
        PidfdInfo info = {.mask = PIDFD_INFO_EXIT_BIT | PIDFD_INFO_CGROUPID_BIT};
        if (ioctl(pidfd, PIDFD_GET_INFO_IOCTL, &info) < 0)
                return errno == EINVAL ? -ENOTTY : -errno;
        // Only the record of the exit names the cgroup the process ended in.
        if ((info.mask & (PIDFD_INFO_EXIT_BIT | PIDFD_INFO_CGROUPID_BIT)) !=
                    (PIDFD_INFO_EXIT_BIT | PIDFD_INFO_CGROUPID_BIT) ||
            info.cgroupid == 0)
                return -ESRCH;
        *ret = info.cgroupid;
        return 0;
}

int pidfd_get_pid(int fd, pid_t *ret) {
        assert_se(fd >= 0);

        char path[STRLEN("/proc/self/fdinfo/") + DECIMAL_STR_MAX(int)];
        snprintf(path, sizeof path, "/proc/self/fdinfo/%i", fd);

        OwnedStr fdinfo;
        int r = read_virtual_file_at(AT_FDCWD, path, SIZE_MAX, fdinfo.put(), nullptr);
        if (r == -ENOENT)
                return proc_fd_enoent_errno();
        if (r < 0)
                return r;

        char *p = find_line_startswith(fdinfo.get(), "Pid:");
        if (!p)
                return -ENOTTY; // not a pidfd

        p += strspn(p, WHITESPACE);
        p[strcspn(p, WHITESPACE)] = '\0';

        if (streq(p, "0"))
                return -EREMOTE; // in a PID namespace we can't see
        if (streq(p, "-1"))
                return -ESRCH; // exited

        pid_t pid;
        if (r = parse_pid(p, &pid); r < 0)
                return r;
        if (ret)
                *ret = pid;
        return 0;
}

int pidfd_verify_pid(int pidfd, pid_t pid) {
        assert_se(pidfd >= 0);
        assert_se(pid > 0);

        pid_t current;
        if (int r = pidfd_get_pid(pidfd, &current); r < 0)
                return r;
        return current == pid ? 0 : -ESRCH;
}

void pidref_hash_func(const PidRef *p, SipHash *state) {
        siphash24_compress(&p->pid, sizeof p->pid, state);
}

int pidref_compare_func(const PidRef *a, const PidRef *b) {
        return a->pid < b->pid ? -1 : a->pid > b->pid ? 1 : 0;
}

const HashOps pidref_hash_ops = {typed_hash<pidref_hash_func>, typed_compare<pidref_compare_func>, nullptr, nullptr};
const HashOps pidref_hash_ops_free = {typed_hash<pidref_hash_func>, typed_compare<pidref_compare_func>,
                                      typed_free<pidref_free>, nullptr};
