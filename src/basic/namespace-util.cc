// Namespaces: the table of the eight kinds, opening, entering and comparing them, detaching the
// mount namespace, making empty user and network namespaces, and their names as flag lists.
#include "namespace-util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "mountpoint-util.h"
#include "owned.h"
#include "parse-util.h"
#include "pidref.h"
#include "process-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "uid-range.h"
#include "user-util.h"

const NamespaceInfo namespace_info[_NAMESPACE_TYPE_MAX + 1] = {
        [NAMESPACE_CGROUP] = {"cgroup", "ns/cgroup", CLONE_NEWCGROUP, 0xEFFFFFFBU},
        [NAMESPACE_IPC] = {"ipc", "ns/ipc", CLONE_NEWIPC, 0xEFFFFFFFU},
        [NAMESPACE_NET] = {"net", "ns/net", CLONE_NEWNET, 0},
        [NAMESPACE_MOUNT] = {"mnt", "ns/mnt", CLONE_NEWNS, 0},
        [NAMESPACE_PID] = {"pid", "ns/pid", CLONE_NEWPID, 0xEFFFFFFCU},
        [NAMESPACE_USER] = {"user", "ns/user", CLONE_NEWUSER, 0xEFFFFFFDU},
        [NAMESPACE_UTS] = {"uts", "ns/uts", CLONE_NEWUTS, 0xEFFFFFFEU},
        [NAMESPACE_TIME] = {"time", "ns/time", CLONE_NEWTIME, 0xEFFFFFFAU},
        [_NAMESPACE_TYPE_MAX] = {},
};

namespace {

constexpr unsigned long NAMESPACE_FLAGS_ALL = 0x7E020080UL;
static_assert((CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUSER |
               CLONE_NEWUTS | CLONE_NEWTIME) == NAMESPACE_FLAGS_ALL);

void assert_type(NamespaceType type) {
        assert_se(type >= 0 && type < _NAMESPACE_TYPE_MAX);
}

// A missing namespace file: the kernel lacks the namespace when /proc is there, else /proc is missing.
int missing_ns_file(int missing_with_proc) {
        return proc_mounted() > 0 ? missing_with_proc : -ENOSYS;
}

} // namespace

int namespace_open_by_type(NamespaceType type) {
        assert_type(type);
        int fd = open(ProcPath(0, namespace_info[type].proc_path).get(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
                return errno == ENOENT ? missing_ns_file(-ENOENT) : -errno;
        return fd;
}

int pidref_namespace_open(const PidRef *pidref, int *ret_pidns_fd, int *ret_mntns_fd, int *ret_netns_fd,
                          int *ret_userns_fd, int *ret_root_fd) {
        assert_se(pidref_is_set(pidref));

        struct {
                int *ret;
                const char *name;
                int flags;
                bool optional;
                OwnedFd fd;
        } slots[] = {
                {ret_pidns_fd, "ns/pid", 0, false, {}},        {ret_mntns_fd, "ns/mnt", 0, false, {}},
                {ret_netns_fd, "ns/net", 0, false, {}},        {ret_userns_fd, "ns/user", 0, true, {}},
                {ret_root_fd, "root", O_DIRECTORY, false, {}},
        };
        for (auto &s : slots) {
                if (!s.ret)
                        continue;
                s.fd = OwnedFd{open(ProcPath(pidref->pid, s.name).get(), O_RDONLY | O_NOCTTY | O_CLOEXEC | s.flags)};
                if (!s.fd && !(s.optional && errno == ENOENT))
                        return -errno;
        }

        // The files may be of another process by now that reuses the PID.
        if (int r = pidref_verify(pidref); r < 0)
                return r;

        for (auto &s : slots)
                if (s.ret)
                        *s.ret = s.fd ? TAKE_FD(s.fd) : -1;
        return 0;
}

int namespace_open(pid_t pid, int *ret_pidns_fd, int *ret_mntns_fd, int *ret_netns_fd, int *ret_userns_fd,
                   int *ret_root_fd) {
        PidRef pidref = PIDREF_NULL;
        if (int r = pidref_set_pid(&pidref, pid); r < 0)
                return r;
        PidRefGuard g{&pidref};
        return pidref_namespace_open(&pidref, ret_pidns_fd, ret_mntns_fd, ret_netns_fd, ret_userns_fd, ret_root_fd);
}

int namespace_enter(int pidns_fd, int mntns_fd, int netns_fd, int userns_fd, int root_fd) {
        if (userns_fd >= 0) {
                // Joining our own user namespace is refused by the kernel, and not needed.
                int r = inode_same_at(userns_fd, "", AT_FDCWD, "/proc/self/ns/user", AT_EMPTY_PATH);
                if (r < 0)
                        return r;
                if (r > 0)
                        userns_fd = -EBADF;
        }

        const struct {
                int fd, type;
        } joins[] = {
                {pidns_fd, CLONE_NEWPID},
                {mntns_fd, CLONE_NEWNS},
                {netns_fd, CLONE_NEWNET},
                {userns_fd, CLONE_NEWUSER},
        };
        for (auto j : joins)
                if (j.fd >= 0 && setns(j.fd, j.type) < 0)
                        return -errno;

        if (root_fd >= 0 && (fchdir(root_fd) < 0 || chroot(".") < 0))
                return -errno;

        return fully_set_uid_gid(0, 0, nullptr, 0);
}

int namespace_fork(const char *outer_name, const char *inner_name, int except_fds[], size_t n_except_fds,
                   ForkFlags flags, int pidns_fd, int mntns_fd, int netns_fd, int userns_fd, int root_fd,
                   pid_t *ret_pid) {
        ForkFlags outer_flags = (flags & ~(FORK_REOPEN_LOG | FORK_NEW_MOUNTNS | FORK_MOUNTNS_SLAVE)) |
                                FORK_DEATHSIG_SIGTERM | FORK_DEATHSIG_SIGINT | FORK_DEATHSIG_SIGKILL;
        int r = safe_fork_full(outer_name, nullptr, except_fds, n_except_fds, outer_flags, ret_pid);
        if (r != 0)
                return r;

        int prio = FLAGS_SET(flags, FORK_LOG) ? LOG_ERR : LOG_DEBUG;
        if (r = namespace_enter(pidns_fd, mntns_fd, netns_fd, userns_fd, root_fd); r < 0) {
                log_full_errno(prio, r, "Failed to join namespace: %m");
                _exit(EXIT_FAILURE);
        }

        pid_t pid;
        r = safe_fork_full(inner_name, nullptr, except_fds, n_except_fds,
                           flags & ~(FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_REARRANGE_STDIO | FORK_WAIT), &pid);
        if (r < 0)
                _exit(EXIT_FAILURE);
        if (r == 0) {
                if (ret_pid)
                        *ret_pid = pid;
                return 0;
        }

        r = wait_for_terminate_and_check(inner_name, pid,
                                         FLAGS_SET(flags, FORK_LOG) ? WAIT_LOG : static_cast<WaitFlags>(0));
        _exit(r < 0 ? EXIT_FAILURE : r);
}

int namespace_get_leader(pid_t pid, NamespaceType type, pid_t *ret) {
        for (;;) {
                pid_t ppid;
                if (int r = get_process_ppid(pid, &ppid); r < 0)
                        return r;
                int r = in_same_namespace(pid, ppid, type);
                if (r < 0)
                        return r;
                if (r == 0) {
                        *ret = pid;
                        return 0;
                }
                pid = ppid;
        }
}

int in_same_namespace(pid_t pid1, pid_t pid2, NamespaceType type) {
        assert_type(type);
        if (pid1 == pid2)
                return 1;

        struct stat a, b;
        if (stat(ProcPath(pid1, namespace_info[type].proc_path).get(), &a) < 0 ||
            stat(ProcPath(pid2, namespace_info[type].proc_path).get(), &b) < 0)
                return -errno;
        return stat_inode_same(&a, &b);
}

int is_our_namespace(int fd, NamespaceType type) {
        assert_se(fd >= 0);

        int clone_flag = ioctl(fd, NS_GET_NSTYPE);
        if (clone_flag < 0)
                return -errno;
        NamespaceType found = _NAMESPACE_TYPE_INVALID;
        for (int t = 0; t < _NAMESPACE_TYPE_MAX; t++)
                if ((static_cast<unsigned long>(clone_flag) & NAMESPACE_FLAGS_ALL) == namespace_info[t].clone_flag)
                        found = static_cast<NamespaceType>(t);
        if (found < 0)
                return -EBADF;
        if (type >= 0 && type != found)
                return -EUCLEAN;

        struct stat a, b;
        if (fstat(fd, &a) < 0)
                return -errno;
        if (stat(ProcPath(0, namespace_info[found].proc_path).get(), &b) < 0)
                return errno == ENOENT ? missing_ns_file(-ENOENT) : -errno;
        return stat_inode_same(&a, &b);
}

int namespace_is_init(NamespaceType type) {
        assert_type(type);
        if (namespace_info[type].root_inode == 0)
                return -EBADR;

        struct stat st;
        if (stat(ProcPath(0, namespace_info[type].proc_path).get(), &st) < 0)
                // Without the file the kernel lacks the namespace: everyone shares the initial one.
                return errno == ENOENT ? missing_ns_file(1) : -errno;
        return st.st_ino == namespace_info[type].root_inode;
}

int detach_mount_namespace(void) {
        if (unshare(CLONE_NEWNS) < 0)
                return log_debug_errno(errno, "Failed to acquire mount namespace: %m");
        if (mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) < 0)
                return log_debug_errno(errno, "Failed to set mount propagation to MS_SLAVE for all mounts: %m");
        if (mount(nullptr, "/", nullptr, MS_SHARED | MS_REC, nullptr) < 0)
                return log_debug_errno(errno, "Failed to set mount propagation back to MS_SHARED for all mounts: %m");
        return 0;
}

int detach_mount_namespace_harder(uid_t uid, gid_t gid) {
        if (!uid_is_valid(uid) || !gid_is_valid(gid))
                return -EINVAL;

        int r = detach_mount_namespace();
        if (r != -EPERM)
                return r;

        uid_t our_uid = getuid();
        gid_t our_gid = getgid();
        if (unshare(CLONE_NEWUSER) < 0)
                return log_debug_errno(errno, "Failed to acquire user namespace: %m");

        char buf[2 * DECIMAL_STR_MAX(uid_t) + 5];
        (void) snprintf(buf, sizeof buf, "%u %u 1\n", uid, our_uid);
        if (r = write_string_file("/proc/self/uid_map", buf, WRITE_STRING_FILE_UNBUFFERED); r < 0)
                return log_debug_errno(r, "Failed to write uid map: %m");
        if (r = write_string_file("/proc/self/setgroups", "deny", WRITE_STRING_FILE_UNBUFFERED); r < 0)
                return log_debug_errno(r, "Failed to write setgroups file: %m");
        (void) snprintf(buf, sizeof buf, "%u %u 1\n", gid, our_gid);
        if (r = write_string_file("/proc/self/gid_map", buf, WRITE_STRING_FILE_UNBUFFERED); r < 0)
                return log_debug_errno(r, "Failed to write gid map: %m");

        return detach_mount_namespace();
}

int detach_mount_namespace_userns(int userns_fd) {
        assert_se(userns_fd >= 0);
        if (setns(userns_fd, CLONE_NEWUSER) < 0)
                return log_debug_errno(errno, "Failed to join user namespace: %m");
        if (int r = fully_set_uid_gid(0, 0, nullptr, 0); r < 0)
                return log_debug_errno(r, "Failed to become root in user namespace: %m");
        return detach_mount_namespace();
}

namespace {

// A frozen child in a new namespace, whose namespace outlives it through the descriptor we return.
int acquire_ns(const char *name, ForkFlags ns_flag, NamespaceType type, const char *uid_map, const char *gid_map,
               int open_prio) {
        pid_t pid;
        int r = safe_fork_full(name, nullptr, nullptr, 0, FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGKILL | ns_flag, &pid);
        if (r < 0) {
                if (ns_flag == FORK_NEW_NETNS)
                        log_debug_errno(r, "Failed to fork process (vx-mknetns): %m");
                return r;
        }
        if (r == 0)
                freeze();
        // Killed and reaped on every path.
        ScopeGuard kill_child{[&] { sigkill_waitp(&pid); }};

        if (uid_map) {
                if (r = write_string_file(ProcPath(pid, "uid_map").get(), uid_map, WRITE_STRING_FILE_UNBUFFERED); r < 0)
                        return log_debug_errno(r, "Failed to write UID map: %m");
                if (r = write_string_file(ProcPath(pid, "gid_map").get(), gid_map, WRITE_STRING_FILE_UNBUFFERED); r < 0)
                        return log_debug_errno(r, "Failed to write GID map: %m");
        }

        int fd = -EBADF;
        r = type == NAMESPACE_USER ? namespace_open(pid, nullptr, nullptr, nullptr, &fd, nullptr)
                                   : namespace_open(pid, nullptr, nullptr, &fd, nullptr, nullptr);
        if (r < 0)
                return log_full_errno(open_prio, r,
                                      type == NAMESPACE_USER ? "Failed to open userns fd: %m"
                                                             : "Failed to open netns fd: %m");
        if (fd < 0)
                return -EOPNOTSUPP;
        return fd;
}

} // namespace

int userns_acquire(const char *uid_map, const char *gid_map) {
        assert_se(uid_map);
        assert_se(gid_map);
        return acquire_ns("(vx-mkuserns)", FORK_NEW_USERNS, NAMESPACE_USER, uid_map, gid_map, LOG_DEBUG);
}

int userns_acquire_empty(void) {
        return acquire_ns("(vx-mkuserns)", FORK_NEW_USERNS, NAMESPACE_USER, nullptr, nullptr, LOG_ERR);
}

int netns_acquire(void) {
        return acquire_ns("(vx-mknetns)", FORK_NEW_NETNS, NAMESPACE_NET, nullptr, nullptr, LOG_DEBUG);
}

namespace {

bool idmap_errno_is_refusal(int r) {
        return ERRNO_IS_NOT_SUPPORTED(r) || IN_SET(r, EINVAL, EACCES, EPERM);
}

} // namespace

int is_idmapping_supported(const char *path) {
        if (!mount_new_api_supported())
                return 0;

        char map[3 * DECIMAL_STR_MAX(uid_t) + 4];
        (void) snprintf(map, sizeof map, "%u %u %u\n", 65534U, 65534U, 1U);
        int r = userns_acquire(map, map);
        if (r < 0) {
                if (r == -ENOSPC) {
                        log_debug_errno(r, "Failed to acquire new user namespace, user.max_user_namespaces seems to be "
                                           "exhausted or maybe even zero, assuming ID-mapping is not supported: %m");
                        return 0;
                }
                if (idmap_errno_is_refusal(-r))
                        return 0;
                return log_debug_errno(r,
                                       "Failed to acquire new user namespace for checking if '%s' supports "
                                       "ID-mapping: %m",
                                       path);
        }
        OwnedFd userns{r};

        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd) {
                if (ERRNO_IS_NOT_SUPPORTED(errno))
                        return 0;
                return log_debug_errno(errno, "Failed to open '%s', cannot determine if ID-mapping is supported: %m",
                                       path);
        }

        OwnedFd tree{open_tree(fd.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)};
        if (!tree) {
                if (idmap_errno_is_refusal(errno))
                        return 0;
                return log_debug_errno(
                        errno, "Failed to open mount tree '%s', cannot determine if ID-mapping is supported: %m", path);
        }

        struct mount_attr attr = {};
        attr.attr_set = MOUNT_ATTR_IDMAP | MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
        attr.userns_fd = static_cast<uint64_t>(userns.get());
        static_assert(sizeof attr == 32);
        if (mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) < 0) {
                if (idmap_errno_is_refusal(errno))
                        return 0;
                return log_debug_errno(errno,
                                       "Failed to set mount attribute to '%s', cannot determine if ID-mapping is "
                                       "supported: %m",
                                       path);
        }
        return 1;
}

int parse_userns_uid_range(const char *s, uid_t *ret_uid_shift, uid_t *ret_uid_range) {
        uid_t shift, range = 0x10000;
        const char *colon = strchr(s, ':');
        OwnedStr uid_part{strndup(s, colon ? static_cast<size_t>(colon - s) : strlen(s))};
        if (!uid_part)
                return log_oom();

        if (colon)
                if (int r = safe_atou(colon + 1, &range); r < 0)
                        return log_error_errno(r, "Failed to parse UID range \"%s\": %m", colon + 1);
        if (int r = parse_uid(uid_part.get(), &shift); r < 0)
                return log_error_errno(r, "Failed to parse UID \"%s\": %m", s);
        if (range == 0 || shift > UINT32_MAX - range)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "UID range cannot be empty or go beyond %u.",
                                       UINT32_MAX);

        if (ret_uid_shift)
                *ret_uid_shift = shift;
        if (ret_uid_range)
                *ret_uid_range = range;
        return 0;
}

bool userns_has_single_user(void) {
        OwnedUIDRange uid_range, gid_range;
        if (uid_range_load_userns(nullptr, UID_RANGE_USERNS_INSIDE, uid_range.put()) < 0 ||
            uid_range_load_userns(nullptr, GID_RANGE_USERNS_INSIDE, gid_range.put()) < 0)
                return false;
        auto single = [](const UIDRange *r) { return r->n_entries == 1 && r->entries[0].count == 1; };
        return single(uid_range.get()) && single(gid_range.get());
}

int namespace_flags_from_string(const char *name, unsigned long *ret) {
        assert_se(ret);
        unsigned long flags = 0;
        for (const char *p = name;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, static_cast<ExtractFlags>(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                unsigned long f = 0;
                for (int t = 0; t < _NAMESPACE_TYPE_MAX; t++)
                        if (streq(word.get(), namespace_info[t].proc_name))
                                f = namespace_info[t].clone_flag;
                if (f == 0)
                        return -EINVAL;
                flags |= f;
        }
        *ret = flags;
        return 0;
}

int namespace_flags_to_string(unsigned long flags, char **ret) {
        OwnedStr s;
        for (int t = 0; t < _NAMESPACE_TYPE_MAX; t++)
                if ((flags & namespace_info[t].clone_flag) == namespace_info[t].clone_flag)
                        if (!strextend_with_separator(inout(s), " ", namespace_info[t].proc_name))
                                return -ENOMEM;
        *ret = TAKE_PTR(s);
        return 0;
}

const char *namespace_single_flag_to_string(unsigned long flag) {
        for (int t = 0; t < _NAMESPACE_TYPE_MAX; t++)
                if (namespace_info[t].clone_flag == flag)
                        return namespace_info[t].proc_name;
        return nullptr;
}
