// cgroups: the layout of /sys/fs/cgroup and the controllers, cgroup paths and the cgroup of a
// process, the attribute files and extended attributes of a cgroup, and its members.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "macro.h"
#include "pidref.h"
#include "set.h"

// The system's own hierarchy, on every layout.
#define VEXMORA_CGROUP_CONTROLLER "_vexmora"

// How control groups are arranged under /sys/fs/cgroup.
typedef enum CGroupUnified {
        CGROUP_UNIFIED_UNKNOWN = -1,
        CGROUP_UNIFIED_LEGACY = 0, // v1 hierarchies only, ours the named one at /sys/fs/cgroup/vexmora
        CGROUP_UNIFIED_HYBRID = 1, // v1 controller hierarchies, ours on cgroup2 ("unified", or "vexmora")
        CGROUP_UNIFIED_FULL = 2,   // /sys/fs/cgroup is cgroup2 and holds everything
} CGroupUnified;

typedef enum CGroupController {
        CGROUP_CONTROLLER_CPU,
        CGROUP_CONTROLLER_CPUACCT, // v1 only
        CGROUP_CONTROLLER_CPUSET,  // v2 only
        CGROUP_CONTROLLER_IO,      // v2 only
        CGROUP_CONTROLLER_BLKIO,   // v1 only
        CGROUP_CONTROLLER_MEMORY,
        CGROUP_CONTROLLER_DEVICES, // v1 only
        CGROUP_CONTROLLER_PIDS,
        // BPF programs, no kernel controllers.
        CGROUP_CONTROLLER_BPF_FIREWALL,
        CGROUP_CONTROLLER_BPF_DEVICES,
        CGROUP_CONTROLLER_BPF_FOREIGN,
        CGROUP_CONTROLLER_BPF_SOCKET_BIND,
        CGROUP_CONTROLLER_BPF_RESTRICT_NETWORK_INTERFACES,
        _CGROUP_CONTROLLER_MAX,
        _CGROUP_CONTROLLER_INVALID = -EINVAL,
} CGroupController;

#define CGROUP_CONTROLLER_TO_MASK(c) (static_cast<CGroupMask>(1U << (c)))

// Bit n is controller n.
typedef enum CGroupMask : unsigned {
        CGROUP_MASK_CPU = 1U << CGROUP_CONTROLLER_CPU,
        CGROUP_MASK_CPUACCT = 1U << CGROUP_CONTROLLER_CPUACCT,
        CGROUP_MASK_CPUSET = 1U << CGROUP_CONTROLLER_CPUSET,
        CGROUP_MASK_IO = 1U << CGROUP_CONTROLLER_IO,
        CGROUP_MASK_BLKIO = 1U << CGROUP_CONTROLLER_BLKIO,
        CGROUP_MASK_MEMORY = 1U << CGROUP_CONTROLLER_MEMORY,
        CGROUP_MASK_DEVICES = 1U << CGROUP_CONTROLLER_DEVICES,
        CGROUP_MASK_PIDS = 1U << CGROUP_CONTROLLER_PIDS,
        CGROUP_MASK_BPF_FIREWALL = 1U << CGROUP_CONTROLLER_BPF_FIREWALL,
        CGROUP_MASK_BPF_DEVICES = 1U << CGROUP_CONTROLLER_BPF_DEVICES,
        CGROUP_MASK_BPF_FOREIGN = 1U << CGROUP_CONTROLLER_BPF_FOREIGN,
        CGROUP_MASK_BPF_SOCKET_BIND = 1U << CGROUP_CONTROLLER_BPF_SOCKET_BIND,
        CGROUP_MASK_BPF_RESTRICT_NETWORK_INTERFACES = 1U << CGROUP_CONTROLLER_BPF_RESTRICT_NETWORK_INTERFACES,

        // The kernel controllers of each version.
        CGROUP_MASK_V1 = CGROUP_MASK_CPU | CGROUP_MASK_CPUACCT | CGROUP_MASK_BLKIO | CGROUP_MASK_MEMORY |
                         CGROUP_MASK_DEVICES | CGROUP_MASK_PIDS,
        CGROUP_MASK_V2 = CGROUP_MASK_CPU | CGROUP_MASK_CPUSET | CGROUP_MASK_IO | CGROUP_MASK_MEMORY | CGROUP_MASK_PIDS,

        _CGROUP_MASK_ALL = (1U << _CGROUP_CONTROLLER_MAX) - 1,
} CGroupMask;

typedef enum CGroupIOLimitType {
        CGROUP_IO_RBPS_MAX,
        CGROUP_IO_WBPS_MAX,
        CGROUP_IO_RIOPS_MAX,
        CGROUP_IO_WIOPS_MAX,
        _CGROUP_IO_LIMIT_TYPE_MAX,
        _CGROUP_IO_LIMIT_TYPE_INVALID = -EINVAL,
} CGroupIOLimitType;

typedef enum ManagedOOMMode {
        MANAGED_OOM_AUTO,
        MANAGED_OOM_KILL,
        _MANAGED_OOM_MODE_MAX,
        _MANAGED_OOM_MODE_INVALID = -EINVAL,
} ManagedOOMMode;

typedef enum ManagedOOMPreference {
        MANAGED_OOM_PREFERENCE_NONE,
        MANAGED_OOM_PREFERENCE_AVOID,
        MANAGED_OOM_PREFERENCE_OMIT,
        _MANAGED_OOM_PREFERENCE_MAX,
        _MANAGED_OOM_PREFERENCE_INVALID = -EINVAL,
} ManagedOOMPreference;

// How cg_get_keyed_attribute_full() treats keys the file lacks.
typedef enum CGroupKeyMode {
        CGROUP_KEY_MODE_STRICT,   // every key must be there
        CGROUP_KEY_MODE_TOLERANT, // missing keys give NULL values
} CGroupKeyMode;

// How cgroup members are read, signalled and moved.
typedef enum CGroupFlags : unsigned {
        CGROUP_SEND_SIGCONT = 1 << 0,  // SIGCONT after the signal (never after SIGKILL or SIGCONT)
        CGROUP_SKIP_SELF = 1 << 1,     // leave the calling process alone
        CGROUP_KEEP_UNMAPPED = 1 << 2, // report the 0 entries of processes in another pid namespace
        CGROUP_WITHOUT_PIDFD = 1 << 3, // references hold only the pid (thread ids have no pidfd)
} CGroupFlags;

// Called just before each process is signalled; while the kill call's result is still 0, a
// successful signal makes the callback's value the result.
typedef int (*CGroupKillLogCallback)(const PidRef *pid, int sig, void *userdata);

#ifdef __cplusplus
FLAGS_OPERATORS(CGroupMask)
FLAGS_OPERATORS(CGroupFlags)

extern "C" {
#endif

// Layout and controllers. Answers about the running system are cached per thread; errors never are.

// The layout (CGROUP_UNIFIED_LEGACY, _HYBRID or _FULL), detected once; flush detects again.
// Returns -ENOMEDIUM when /sys/fs/cgroup holds no layout this system can use, or statfs()'s -errno.
int cg_unified_cached(bool flush);
// 1 on the full cgroup2 layout, else 0; or the layout error.
int cg_all_unified(void);
// 1 on the hybrid layout with our hierarchy at /sys/fs/cgroup/unified, else 0; or the layout error.
int cg_hybrid_unified(void);
// Whether the controller's hierarchy is cgroup2: 1 or 0, or the layout error.
int cg_unified_controller(const char *controller);

const char *cgroup_controller_to_string(CGroupController c) _const_;
CGroupController cgroup_controller_from_string(const char *s) _pure_;
const char *cgroup_io_limit_type_to_string(CGroupIOLimitType t) _const_;
CGroupIOLimitType cgroup_io_limit_type_from_string(const char *s) _pure_;
const char *managed_oom_mode_to_string(ManagedOOMMode m) _const_;
ManagedOOMMode managed_oom_mode_from_string(const char *s) _pure_;
const char *managed_oom_preference_to_string(ManagedOOMPreference p) _const_;
ManagedOOMPreference managed_oom_preference_from_string(const char *s) _pure_;

// The default of every I/O limit: none (UINT64_MAX).
extern const uint64_t cgroup_io_limit_defaults[_CGROUP_IO_LIMIT_TYPE_MAX];

// The names of the controllers in mask, in controller order, separated by spaces; NULL for an
// empty mask. Returns 0 or -ENOMEM.
int cg_mask_to_string(CGroupMask mask, char **ret);
// The controllers named among the whitespace-separated words of s; other words are skipped.
// Returns 0, or the error of splitting the words.
int cg_mask_from_string(const char *s, CGroupMask *ret);
// The kernel controllers usable below the cgroup root: on cgroup2 those its cgroup.controllers
// lists, on v1 those whose hierarchy lets us write root's cgroup.procs. Returns 0, or the layout
// and read errors.
int cg_mask_supported_subtree(const char *root, CGroupMask *ret);
// The same for the root of the system's tree.
int cg_mask_supported(CGroupMask *ret);
// The controllers the kernel has enabled, from /proc/cgroups (NULL when there is no such file).
// Returns 0, -EBADMSG for a line that does not read as a controller, or -errno.
int cg_kernel_controllers(Set **ret);
// Whether this kernel has cgroup namespaces.
bool cg_ns_supported(void);
// Whether the full cgroup2 layout has cgroup.freeze / cgroup.kill in init.scope.
bool cg_freezer_supported(void);
bool cg_kill_supported(void);
// The controllers to enable to account CPU time: none on cgroup2 of kernels 4.15 and later (the
// base cpu.stat has it), cpu on older ones, cpuacct on v1.
CGroupMask get_cpu_accounting_mask(void);
bool cpu_accounting_is_cheap(void);

// Paths. A cgroup is named by a controller (its hierarchy: VEXMORA_CGROUP_CONTROLLER, a kernel
// controller, or "name=<hierarchy>") and a path below the hierarchy's root.

// The directory of the controller's hierarchy under /sys/fs/cgroup ("unified", "vexmora", "cpu", "foo" for
// "name=foo"), pointing into the argument or a constant. Returns 0 or the layout error.
int controller_to_dirname(const char *controller, const char **ret);
// The file-system path of path and suffix in the controller's hierarchy, simplified; with no
// controller (NULL or "") just path and suffix joined. Empty texts count as absent. Returns 0,
// -EINVAL for an invalid controller or when all three are absent, the layout error, or -ENOMEM.
int cg_get_path(const char *controller, const char *path, const char *suffix, char **ret);
// cg_get_path() after checking that the controller's hierarchy exists. Returns also the error of
// that check (-ENOENT), or -EOPNOTSUPP for a named v1 hierarchy on full cgroup2.
int cg_get_path_and_check(const char *controller, const char *path, const char *suffix, char **ret);
// Whether the controller's v1 hierarchy exists (root NULL), or lets us write root's cgroup.procs.
// Returns 0, the layout error, or faccessat()'s -errno.
int controller_is_v1_accessible(const char *root, const char *controller);
// VEXMORA_CGROUP_CONTROLLER, or an optional "name=" and at most 255 ASCII letters, digits and '_'
// not starting with '_'.
bool cg_controller_is_valid(const char *p) _pure_;

// Whether a cgroup directory called p could clash with a kernel attribute file (or is no file name).
bool cg_needs_escape(const char *p) _pure_;
// A copy of p, with '_' in front where cg_needs_escape(). Returns 0, -EINVAL when that still is
// no valid file name, or -ENOMEM.
int cg_escape(const char *p, char **ret);
// p without one leading '_'; points into p.
const char *cg_unescape(const char *p) _pure_;

// Splits "controller:/path", "controller" or "/path" into its parts (absent ones stored as NULL);
// only the requested parts are copied. Returns 0, -EINVAL, -ENOMEM.
int cg_split_spec(const char *spec, char **ret_controller, char **ret_path);
// A file-system path below /sys/fs/cgroup as it is (simplified), or the file-system path of a
// specification (default: our hierarchy, its root). Returns 0, the errors of the two, -ENOMEM.
int cg_mangle_path(const char *path, char **ret);

// The cgroup of a process (0: the caller) in the controller's hierarchy (NULL: ours), from
// /proc/<pid>/cgroup. Returns 0, -EINVAL for an invalid controller, -ESRCH for a process that is
// gone, -ENODATA when it has no line for the hierarchy, -EUNATCH when its cgroup lies outside our
// cgroup namespace, the layout error, -ENOMEM or -errno.
int cg_pid_get_path(const char *controller, pid_t pid, char **ret);
// The same from f, a stream of the format of /proc/<pid>/cgroup (-ENODATA at its end without the line).
int cg_proc_cgroup_get_path(FILE *f, const char *controller, char **ret);
// The same for a process reference, which must still name its process. -ESRCH for an unset one.
int cg_pidref_get_path(const char *controller, const PidRef *pidref, char **ret);
// The root of the system's tree: PID 1's cgroup without a final "/init.scope", "/system.slice" or
// "/system" ("" on a host whose PID 1 is in /init.scope). Returns 0 or cg_pid_get_path()'s errors.
int cg_get_root_path(char **ret);
// The part of cgroup below root (NULL: the system's root), with its leading '/', or cgroup itself
// when it does not lie below root; points into cgroup. Returns 0 or cg_get_root_path()'s errors.
int cg_shift_path(const char *cgroup, const char *root, const char **ret_shifted);
// cg_pid_get_path() in our hierarchy, shifted below root, as a new string.
int cg_pid_get_path_shifted(pid_t pid, const char *root, char **ret_cgroup);
// The cgroup path of a slice: "a.slice/a-b.slice" for "a-b.slice", "" for "-.slice". Returns 0,
// -EINVAL for an invalid slice name, -ENOMEM.
int cg_slice_to_path(const char *unit, char **ret);

// Units, sessions, slices and owners that a cgroup path (relative to the system's root) names.
// Each returns 0, -ENXIO when the path names none, or -ENOMEM.

// Non-empty, only ASCII letters and digits.
bool session_id_valid(const char *id) _pure_;
// The unit the first component of cgroup names, unescaped: a plain or instance name.
int cg_path_decode_unit(const char *cgroup, char **ret);
// Past the slices at the start of path: the unit's component, or the end.
const char *skip_slices(const char *path) _pure_;
// Past the slices and the user manager ("user@<uid>.service") or session ("session-<id>.scope")
// after them; NULL when neither follows.
const char *skip_user_prefix(const char *path);
// The unit after the slices; a slice is no unit.
int cg_path_get_unit(const char *path, char **ret);
// The unit inside a user manager or session.
int cg_path_get_user_unit(const char *path, char **ret);
// The id of a "session-<id>.scope" unit. ret may be NULL.
int cg_path_get_session(const char *path, char **ret);
// The last slice of the path, "-.slice" without one. Also -EINVAL for an over-long or ".." component.
int cg_path_get_slice(const char *path, char **ret);
// The slice inside a user manager or session.
int cg_path_get_user_slice(const char *path, char **ret);
// The uid of a "user-<uid>.slice" slice. ret may be NULL.
int cg_path_get_owner_uid(const char *path, uid_t *ret);
// A copy of path cut after the unit's component.
int cg_path_get_unit_path(const char *path, char **ret);
// The registered machine the path's unit belongs to, from the link "/run/vexmora/machines/unit:<unit>".
// Returns 0, cg_path_get_unit()'s errors, or the link's (-ENOENT for a unit of no machine).
int cg_path_get_machine_name(const char *path, char **ret);

// The same of a process (0: the caller), from its cgroup below the system's root. Each returns also
// cg_pid_get_path_shifted()'s errors (-ESRCH, -ENODATA, -EUNATCH).
int cg_pid_get_unit(pid_t pid, char **ret);
int cg_pid_get_user_unit(pid_t pid, char **ret);
// ret may be NULL.
int cg_pid_get_session(pid_t pid, char **ret);
int cg_pid_get_machine_name(pid_t pid, char **ret);
int cg_pid_get_slice(pid_t pid, char **ret);
// ret may be NULL.
int cg_pid_get_owner_uid(pid_t pid, uid_t *ret);
int cg_pid_get_user_slice(pid_t pid, char **ret);
// cg_pid_get_unit() of a reference that must still name its process: -ESRCH for an unset one.
int cg_pidref_get_unit(const PidRef *pidref, char **ret);

// The cgroup directory, opened O_DIRECTORY|O_CLOEXEC. Returns the descriptor or -errno.
int cg_path_open(const char *controller, const char *path);
// The cgroup2 directory with the id, through cgroupfs_fd (negative: /sys/fs/cgroup). Returns the
// descriptor or -errno.
int cg_cgroupid_open(int cgroupfs_fd, uint64_t id);
// The 64-bit id of the cgroup2 directory at path or fd. Returns 0 or -errno.
int cg_path_get_cgroupid(const char *path, uint64_t *ret);
int cg_fd_get_cgroupid(int fd, uint64_t *ret);

// Attributes: the files of a cgroup (controller, path, file name as cg_get_path() combines them).

// Writes value (a newline added unless it ends in one) in one write(2). Returns 0 or -errno.
int cg_set_attribute(const char *controller, const char *path, const char *attribute, const char *value);
// The first line. Returns the bytes consumed, -ENOENT when there is no such file, or -errno.
int cg_get_attribute(const char *controller, const char *path, const char *attribute, char **ret);
// The value as a number, "max" as UINT64_MAX. Returns 0, -ENODATA when there is no such file, the
// parse error, or -errno.
int cg_get_attribute_as_uint64(const char *controller, const char *path, const char *attribute, uint64_t *ret);
// The value as a boolean. Returns 0, -ENODATA when there is no such file, -EINVAL, or -errno.
int cg_get_attribute_as_bool(const char *controller, const char *path, const char *attribute, bool *ret);
// The values of keys (NULL-terminated) in a file of "key value" lines, each from the first line
// of its key, into ret_values (one new string per key; NULL for missing keys in tolerant mode).
// Returns 0 (tolerant: the number of keys found), -ENXIO for a missing key in strict mode,
// -ENOENT when there is no such file, -ENOMEM, or -errno.
int cg_get_keyed_attribute_full(const char *controller, const char *path, const char *attribute, char **keys,
                                char **ret_values, CGroupKeyMode mode);
// The same for the text contents of such a file.
int cg_parse_keyed_attribute(const char *contents, char **keys, char **ret_values, CGroupKeyMode mode);
// The value of the first line of cgroup.events whose first word is key. Returns 0, -ENOENT when
// there is none, -EINVAL for a blank line before it, -ENOMEM, or the read error.
int cg_read_event(const char *controller, const char *path, const char *key, char **ret);

// Extended attributes, owner and type: always the cgroup's directory in our hierarchy.

// setxattr() with flags (XATTR_CREATE, XATTR_REPLACE or 0); value may be NULL only with size 0.
// Returns 0 or -errno.
int cg_set_xattr(const char *path, const char *name, const void *value, size_t size, int flags);
// getxattr() into the caller's buffer. Returns the value's size or -errno.
int cg_get_xattr(const char *path, const char *name, void *value, size_t size);
// The value in a new NUL-terminated buffer. Returns its size or -errno (-ENODATA when unset).
int cg_get_xattr_malloc(const char *path, const char *name, char **ret);
// The value as a boolean: 1 or 0, -EINVAL for a value that is none, or -errno.
int cg_get_xattr_bool(const char *path, const char *name);
int cg_remove_xattr(const char *path, const char *name);
// Whether the cgroup is delegated: "trusted.delegate", else "user.delegate", else not (0). An
// attribute that is unset or unsupported counts as absent; other errors are returned.
int cg_is_delegated(const char *path);
int cg_is_delegated_fd(int fd);
// Whether "user.coredump_receive" is set true: 1, 0 (also when unset or unsupported), or -errno.
int cg_has_coredump_receive(const char *path);
// The owner of the cgroup directory. Returns 0, -ENOTDIR, or -errno.
int cg_get_owner(const char *path, uid_t *ret);
// Whether cgroup.type says "threaded" (or "invalid", which the kernel reports for a cgroup that
// can be neither): 1 or 0 (also without the file), -ENOMEM, or the read error.
int cg_is_threaded(const char *path);

// Members: the processes and sub-cgroups of a cgroup, and killing them (cgroup-members.cc).

// Opens the list file item of the cgroup for reading. Returns 0, cg_get_path()'s errors, or -errno.
int cg_enumerate_items(const char *controller, const char *path, FILE **ret, const char *item);
int cg_enumerate_processes(const char *controller, const char *path, FILE **ret);
// The next pid of a list; 0 entries are skipped unless CGROUP_KEEP_UNMAPPED. Returns 1 with it, 0 at
// the end (*ret 0), -EIO for a number above INT_MAX or text that is none, or the read's -errno.
int cg_read_pid(FILE *f, pid_t *ret, CGroupFlags flags);
// The next process of a list as a reference with a pidfd (only the pid with CGROUP_WITHOUT_PIDFD);
// processes gone meanwhile are skipped. Returns 1, 0 at the end (an unset reference), -EREMOTE for a
// 0 entry, or the errors of reading and of pidref_set_pid().
int cg_read_pidref(FILE *f, PidRef *ret, CGroupFlags flags);
// Opens the cgroup's directory. Returns 0, cg_get_path()'s errors, or -errno.
int cg_enumerate_subgroups(const char *controller, const char *path, DIR **ret);
// The name of the next sub-cgroup. Returns 1, 0 at the end (*ret NULL), -ENOMEM, or the read's -errno.
int cg_read_subgroup(DIR *d, char **ret);
// Whether the cgroup lists no process (a missing cgroup is empty): 1 or 0, or the errors of reading.
int cg_is_empty(const char *controller, const char *path);
// Whether the cgroup and all below it are empty; with a controller, a hierarchy's root never is.
// 1 or 0, or the errors of the layout and of reading.
int cg_is_empty_recursive(const char *controller, const char *path);

// Signals every process listed in the list file item of the cgroup in our hierarchy, again and again
// until no new one shows up; s (NULL: a set of the call's own) holds the pids already handled.
// Returns >0 when something was signalled (the callback decides what counts), 0 when nothing, or the
// first error; a cgroup or process that vanishes is none.
int cg_kill_items(const char *path, const char *item, int sig, CGroupFlags flags, Set *s,
                  CGroupKillLogCallback log_kill, void *userdata);
// The processes of the cgroup, and with SIGKILL on cgroup2 also the threads (those of threaded
// sub-cgroups). Returns as cg_kill_items(), or the layout error.
int cg_kill(const char *path, int sig, CGroupFlags flags, Set *s, CGroupKillLogCallback log_kill, void *userdata);
// cg_kill() of the cgroup and all below it, depth first, with one set of pids handled.
int cg_kill_recursive(const char *path, int sig, CGroupFlags flags, Set *s, CGroupKillLogCallback log_kill,
                      void *userdata);
// Kills the whole subtree at once through cgroup.kill. Returns 0, -EOPNOTSUPP when the kernel lacks
// it, or the write's error.
int cg_kill_kernel_sigkill(const char *path);

#ifdef __cplusplus
}
#endif
