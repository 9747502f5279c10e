// The execution context: defaults and release, the name tables of the execution environment, the
// effective values, the namespace predicates, the clean-up paths and the environment-file report.
#include "exec-context.h"

#include <errno.h>
#include <sys/mount.h>
#include <sched.h>
#include <seccomp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#include "af-list.h"
#include "alloc-util.h"
#include "cgroup-util.h"
#include "errno-list.h"
#include "fileio.h"
#include "ioprio-util.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "seccomp-util.h"
#include "string-table.h"
#include "strv.h"
#include "syslog-util.h"
#include "unit.h"
#include "exec-runtime.h"
#include "execute.h"

namespace {

// An enum value is used as the index into its table, so the strings must stand in the order of the
// enum. An enum value added without a string leaves a NULL entry at the end instead of a build
// error.
constexpr const char *exec_input_table[_EXEC_INPUT_MAX] = {
        "null", "tty", "tty-force", "tty-fail", "socket", "fd", "data", "file",
};

constexpr const char *exec_output_table[_EXEC_OUTPUT_MAX] = {
        "inherit",         "null",   "tty", "kmsg", "kmsg+console", "journal",
        "journal+console", "socket", "fd",  "file", "append",       "truncate",
};

constexpr const char *exec_utmp_mode_table[_EXEC_UTMP_MODE_MAX] = {"init", "login", "user"};
constexpr const char *exec_preserve_mode_table[_EXEC_PRESERVE_MODE_MAX] = {"no", "yes", "restart"};
constexpr const char *exec_keyring_mode_table[_EXEC_KEYRING_MODE_MAX] = {"inherit", "private", "shared"};

// Four tables share the index ExecDirectoryType: this one, the symlink names, the mode names and
// the resource names. A new directory type needs an entry at the same position in all four.
constexpr const char *exec_directory_type_table[_EXEC_DIRECTORY_TYPE_MAX] = {
        "RuntimeDirectory", "StateDirectory", "CacheDirectory", "LogsDirectory", "ConfigurationDirectory",
};

constexpr const char *exec_directory_type_symlink_table[_EXEC_DIRECTORY_TYPE_MAX] = {
        "RuntimeDirectorySymlink", "StateDirectorySymlink",         "CacheDirectorySymlink",
        "LogsDirectorySymlink",    "ConfigurationDirectorySymlink",
};

constexpr const char *exec_directory_type_mode_table[_EXEC_DIRECTORY_TYPE_MAX] = {
        "RuntimeDirectoryMode", "StateDirectoryMode",         "CacheDirectoryMode",
        "LogsDirectoryMode",    "ConfigurationDirectoryMode",
};

// The short names that exec_clean_mask_from_string() looks up; the position found there becomes
// the bit number of the clean mask.
constexpr const char *exec_resource_type_table[_EXEC_DIRECTORY_TYPE_MAX] = {
        "runtime", "state", "cache", "logs", "configuration",
};

// The kernel's I/O priority word: class in the bits above 13, the level below.

bool root_directory_set(const ExecContext *c) {
        // NULL, an empty string and "/" all count as no separate root, because "/" is the root the
        // process has anyway.
        return !isempty(c->root_directory) && !path_equal(c->root_directory, "/");
}

// Allocates one slot that holds just the terminator. An empty list is thus a real pointer, and
// callers can keep NULL for lack of memory.
char **strv_new_empty() {
        char **l = malloc_array<char *>(1);
        if (l)
                l[0] = nullptr;
        return l;
}

// A sorted vector from the names fill() adds; NULL when memory runs out.
template <class Fill>
char **sorted_names(Fill fill) {
        // Starting from an allocated empty list makes a fill() that adds nothing return an empty
        // vector, not NULL. When fill() reports an error, the partly built list is freed and the
        // caller gets NULL.
        char **l = strv_new_empty();
        if (!l)
                return nullptr;
        if (fill(&l) < 0)
                return strv_free(l);
        return strv_sort(l);
}

char *syscall_name_native(const void *key) {
        // Keys hold the syscall number plus one, because number 0 would otherwise become a NULL
        // key. Key 1 therefore stands for syscall 0. The name comes from libseccomp as an
        // allocated string that the caller must free, or NULL when the number has no name.
        int nr = PTR_TO_INT(key) - 1;
        return seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
}

void free_iovec_array(struct iovec *v, size_t n) {
        for (size_t i = 0; i < n; i++)
                free(v[i].iov_base);
        free(v);
}

} // namespace

// Each line defines the lookups between an enum and its table. The preserve mode is written by
// hand below because it also takes booleans.
DEFINE_STRING_TABLE_LOOKUP(exec_input, ExecInput, exec_input_table)
DEFINE_STRING_TABLE_LOOKUP(exec_output, ExecOutput, exec_output_table)
DEFINE_STRING_TABLE_LOOKUP(exec_utmp_mode, ExecUtmpMode, exec_utmp_mode_table)
DEFINE_STRING_TABLE_LOOKUP(exec_keyring_mode, ExecKeyringMode, exec_keyring_mode_table)
DEFINE_STRING_TABLE_LOOKUP(exec_directory_type, ExecDirectoryType, exec_directory_type_table)
DEFINE_STRING_TABLE_LOOKUP(exec_directory_type_symlink, ExecDirectoryType, exec_directory_type_symlink_table)
DEFINE_STRING_TABLE_LOOKUP(exec_directory_type_mode, ExecDirectoryType, exec_directory_type_mode_table)
DEFINE_STRING_TABLE_LOOKUP(exec_resource_type, ExecDirectoryType, exec_resource_type_table)

const char *exec_preserve_mode_to_string(ExecPreserveMode i) {
        return string_table_name(exec_preserve_mode_table, i);
}

// A boolean is tried first, so spellings that parse_boolean() knows work as well as the table's
// "yes" and "no". "restart" is no boolean and is found in the table. NULL is turned away before
// either parser sees it.
ExecPreserveMode exec_preserve_mode_from_string(const char *s) {
        if (!s)
                return _EXEC_PRESERVE_MODE_INVALID;
        int b = parse_boolean(s);
        if (b >= 0)
                return b ? EXEC_PRESERVE_YES : EXEC_PRESERVE_NO;
        return static_cast<ExecPreserveMode>(
                string_table_lookup(exec_preserve_mode_table, ELEMENTSOF(exec_preserve_mode_table), s));
}

// "all" and "fdstore" are not directory types and must be matched before the table lookup. Other
// names give one bit by table position: "cache" is at index 2, so the result is 1 << 2 = 4.
ExecCleanMask exec_clean_mask_from_string(const char *s) {
        if (streq_ptr(s, "all"))
                return EXEC_CLEAN_ALL;
        if (streq_ptr(s, "fdstore"))
                return EXEC_CLEAN_FDSTORE;
        ExecDirectoryType t = exec_resource_type_from_string(s);
        // An unknown name returns the negative lookup result cast to the mask type, so a caller
        // must check for failure before it reads the bits.
        if (t < 0)
                return static_cast<ExecCleanMask>(t);
        return static_cast<ExecCleanMask>(1U << t);
}

// Overwrites the whole context without freeing anything, so a context in use must go through
// exec_context_done() first. After the zeroing, only fields whose default is not zero are set.
void exec_context_init(ExecContext *c) {
        assert(c);
        *c = ExecContext{};
        c->umask = 0022;
        c->ignore_sigpipe = true;
        // In these tristates -1 means not configured, while 0 is an explicit no. The effective
        // getters and exec_needs_mount_namespace() work out a value only while the field is
        // negative.
        c->private_mounts = -1;
        c->mount_apivfs = -1;
        c->bind_log_sockets = -1;
        c->memory_ksm = -1;
        c->set_login_environment = -1;
        c->personality = PERSONALITY_INVALID;
        for (ExecDirectory &d : c->directories)
                d.mode = 0755;
        c->timeout_clean_usec = USEC_INFINITY;
        c->ioprio = IOPRIO_DEFAULT_CLASS_AND_PRIO;
        c->numa_policy.type = -1;
        // UINT64_MAX marks the slack as not configured, which keeps 0 free as a real setting;
        // exec_context_get_timer_slack_nsec() then asks the kernel.
        c->timer_slack_nsec = UINT64_MAX;
        c->tty_rows = UINT_MAX;
        c->tty_cols = UINT_MAX;
        // Facility and level share one integer, as in syslog(3): LOG_DAEMON is 24 and LOG_INFO is
        // 6, which gives 30.
        c->syslog_priority = LOG_DAEMON | LOG_INFO;
        c->syslog_level_prefix = true;
        c->log_level_max = -1;
        // All bits set means that no capability is taken out of the bounding set.
        c->capability_bounding_set = UINT64_MAX;
        c->syscall_errno = SECCOMP_ERROR_NUMBER_KILL;
        c->restrict_namespaces = ULONG_MAX;
}

void exec_context_free_log_extra_fields(ExecContext *c) {
        assert(c);
        free_iovec_array(c->log_extra_fields, c->n_log_extra_fields);
        c->log_extra_fields = nullptr;
        // The count is cleared together with the pointer, so a second call, or a later
        // exec_context_done(), loops over nothing.
        c->n_log_extra_fields = 0;
}

// Releases what the context owns and clears the pointers as it goes, so that a repeated call does
// not free twice. Plain settings such as umask, dynamic_user and the tristates mostly keep their
// values; only exec_context_init() brings back the defaults.
void exec_context_done(ExecContext *c) {
        assert(c);

        // The list holds the addresses of the fields, so the loop can free a vector and also
        // overwrite the field itself. A string vector added to the context must be added here too,
        // or it leaks.
        for (char ***l : {&c->environment, &c->environment_files, &c->pass_environment, &c->unset_environment,
                          &c->supplementary_groups, &c->read_write_paths, &c->read_only_paths, &c->inaccessible_paths,
                          &c->exec_paths, &c->no_exec_paths, &c->exec_search_path, &c->extension_directories})
                *l = strv_free(*l);

        // The loop variable is a reference to the array slot; with a plain copy, the assignment
        // below would leave a dangling pointer in the context.
        for (struct rlimit *&r : c->rlimit) {
                free(r);
                r = nullptr;
        }
        // The three slots are stdin, stdout and stderr, indexed by descriptor number as in
        // exec_context_fdname().
        for (size_t i = 0; i < 3; i++) {
                free(c->stdio_fdname[i]);
                free(c->stdio_file[i]);
                c->stdio_fdname[i] = c->stdio_file[i] = nullptr;
        }

        for (char **s :
             {&c->working_directory, &c->root_directory, &c->root_image, &c->root_hash_path, &c->root_hash_sig_path,
              &c->root_verity, &c->tty_path, &c->syslog_identifier, &c->user, &c->group, &c->pam_name, &c->utmp_id,
              &c->selinux_context, &c->apparmor_profile, &c->smack_process_label, &c->network_namespace_path,
              &c->ipc_namespace_path, &c->log_namespace}) {
                free(*s);
                *s = nullptr;
        }

        c->root_image_options = mount_options_free_all(c->root_image_options);
        free(c->root_hash);
        c->root_hash = nullptr;
        c->root_hash_size = 0;
        free(c->root_hash_sig);
        c->root_hash_sig = nullptr;
        c->root_hash_sig_size = 0;

        c->extension_images = mount_image_free_many(c->extension_images, &c->n_extension_images);
        c->mount_images = mount_image_free_many(c->mount_images, &c->n_mount_images);
        // This helper gets the count by value and cannot clear it, so pointer and count are reset
        // here. A count left behind would make exec_needs_mount_namespace() report bind mounts
        // that are gone.
        bind_mount_free_many(c->bind_mounts, c->n_bind_mounts);
        c->bind_mounts = nullptr;
        c->n_bind_mounts = 0;
        temporary_filesystem_free_many(c->temporary_filesystems, c->n_temporary_filesystems);
        c->temporary_filesystems = nullptr;
        c->n_temporary_filesystems = 0;

        cpu_set_reset(&c->cpu_set);
        cpu_set_reset(&c->numa_policy.nodes);
        // Resetting the node set does not touch the policy type, which goes back to the -1 that
        // exec_context_init() uses.
        c->numa_policy.type = -1;

        c->restrict_filesystems = set_free(c->restrict_filesystems);
        c->syscall_filter = hashmap_free(c->syscall_filter);
        c->syscall_archs = set_free(c->syscall_archs);
        c->syscall_log = hashmap_free(c->syscall_log);
        c->address_families = set_free(c->address_families);

        for (ExecDirectory &d : c->directories)
                exec_directory_done(&d);

        exec_context_free_log_extra_fields(c);
        c->log_filter_allowed_patterns = set_free(c->log_filter_allowed_patterns);
        c->log_filter_denied_patterns = set_free(c->log_filter_denied_patterns);
        c->log_ratelimit = RateLimit{};
        c->log_level_max = -1;

        free(c->stdin_data);
        c->stdin_data = nullptr;
        c->stdin_data_size = 0;

        c->set_credentials = hashmap_free(c->set_credentials);
        c->load_credentials = hashmap_free(c->load_credentials);
        c->import_credentials = ordered_set_free(c->import_credentials);

        for (ImagePolicy **p : {&c->root_image_policy, &c->mount_image_policy, &c->extension_image_policy}) {
                free(*p);
                *p = nullptr;
        }
}

// Without a configured priority the answer is that of the calling process, since an ID of 0 means
// the caller. The other getters that fall back to the kernel or to /proc/self work the same way.
int exec_context_get_effective_ioprio(const ExecContext *c) {
        assert(c);
        if (c->ioprio_set)
                return c->ioprio;
        // The C library has no wrapper for this call, so it is made by number.
        long p = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
        if (p < 0)
                return IOPRIO_DEFAULT_CLASS_AND_PRIO;
        return ioprio_normalize(static_cast<int>(p));
}

// An explicit setting wins. Otherwise the API file systems are mounted only for a separate root
// directory or an image; a root directory of "/" does not count.
bool exec_context_get_effective_mount_apivfs(const ExecContext *c) {
        assert(c);
        if (c->mount_apivfs >= 0)
                return c->mount_apivfs > 0;
        return root_directory_set(c) || c->root_image;
}

bool exec_context_get_effective_bind_log_sockets(const ExecContext *c) {
        assert(c);
        // A log namespace is tested before the explicit setting, so bind_log_sockets = 0 has no
        // effect once a namespace is named.
        if (c->log_namespace)
                return true;
        if (c->bind_log_sockets >= 0)
                return c->bind_log_sockets > 0;
        if (exec_context_get_effective_mount_apivfs(c))
                return true;
        // With a separate root this point is reached only when mount_apivfs was explicitly turned
        // off, as the test above returned otherwise. Private devices alone then decide.
        if (root_directory_set(c) || c->root_image)
                return c->private_devices;
        return false;
}

int exec_context_get_nice(const ExecContext *c) {
        assert(c);
        if (c->nice_set)
                return c->nice;
        // getpriority() may return -1 as a valid nice value, so only errno can tell an error. It
        // must be cleared first, because a successful call leaves an old value in place.
        errno = 0;
        int n = getpriority(PRIO_PROCESS, 0);
        if (errno != 0) {
                log_debug_errno(-errno, "Failed to get process nice value, ignoring: %m");
                return 0;
        }
        return n;
}

int exec_context_get_cpu_sched_policy(const ExecContext *c) {
        assert(c);
        if (c->cpu_sched_set)
                return c->cpu_sched_policy;
        int p = sched_getscheduler(0);
        if (p < 0) {
                log_debug_errno(-errno, "Failed to get scheduler policy, ignoring: %m");
                return 0;
        }
        return p;
}

int exec_context_get_cpu_sched_priority(const ExecContext *c) {
        assert(c);
        if (c->cpu_sched_set)
                return c->cpu_sched_priority;
        struct sched_param p = {};
        if (sched_getparam(0, &p) < 0) {
                log_debug_errno(-errno, "Failed to get scheduler priority, ignoring: %m");
                return 0;
        }
        return p.sched_priority;
}

uint64_t exec_context_get_timer_slack_nsec(const ExecContext *c) {
        assert(c);
        if (c->timer_slack_nsec != UINT64_MAX)
                return c->timer_slack_nsec;
        // The kernel hands back the slack as the return value of prctl() itself, so a negative
        // number is the error case.
        int r = prctl(PR_GET_TIMERSLACK);
        if (r < 0) {
                log_debug_errno(-errno, "Failed to get timer slack, ignoring: %m");
                return 0;
        }
        return static_cast<uint64_t>(r);
}

int exec_context_get_oom_score_adjust(const ExecContext *c) {
        assert(c);
        if (c->oom_score_adjust_set)
                return c->oom_score_adjust;
        OwnedStr t;
        int n = 0;
        int r = read_one_line_file("/proc/self/oom_score_adj", t.put());
        // Parsing runs only if the read worked, and both steps report through r, so one check
        // below handles either failure.
        if (r >= 0)
                r = safe_atoi(t.get(), &n);
        if (r < 0) {
                log_debug_errno(r, "Failed to read /proc/self/oom_score_adj, ignoring: %m");
                return 0;
        }
        return n;
}

uint64_t exec_context_get_coredump_filter(const ExecContext *c) {
        assert(c);
        if (c->coredump_filter_set)
                return c->coredump_filter;
        OwnedStr t;
        if (int r = read_one_line_file("/proc/self/coredump_filter", t.put()); r < 0) {
                log_debug_errno(r, "Failed to read /proc/self/coredump_filter, ignoring: %m");
                return 0x33;
        }
        unsigned long long v;
        // The kernel writes this mask in hexadecimal without a "0x" prefix, so the base must be
        // given: "00000033" means 51, not 33.
        if (int r = safe_atollu_full(t.get(), 16, &v); r < 0) {
                log_debug_errno(r, "Failed to parse \"%s\" from /proc/self/coredump_filter, ignoring: %m", t.get());
                return 0x33;
        }
        return v;
}

// When not configured, the login variables are set only if the unit has a user, a dynamic user or
// a PAM session name.
bool exec_context_get_set_login_environment(const ExecContext *c) {
        assert(c);
        if (c->set_login_environment >= 0)
                return c->set_login_environment > 0;
        return c->user || c->dynamic_user || c->pam_name;
}

bool exec_context_get_cpu_affinity_from_numa(const ExecContext *c) {
        assert(c);
        return c->cpu_affinity_from_numa;
}

bool exec_context_maintains_privileges(const ExecContext *c) {
        assert(c);
        // The user is compared as text, with no lookup in the user database: only an absent user,
        // "root" and "0" match.
        return !c->user || streq(c->user, "root") || streq(c->user, "0");
}

// Returns one sorted entry per stored syscall. A negative map value means the syscall has no
// action of its own and gives the bare name; otherwise the action follows a colon, as in
// "mount:EPERM" or "mount:kill". The caller frees the vector; NULL means that building it failed.
char **exec_context_get_syscall_filter(const ExecContext *c) {
        assert(c);
        return sorted_names([c](char ***l) {
                void *value;
                const void *key;
                Iterator i = ITERATOR_FIRST;
                while (hashmap_iterate(c->syscall_filter, &i, &value, &key)) {
                        int num = PTR_TO_INT(value);
                        // On an allow list, an entry with its own error number is a call that gets
                        // that error, not an allowed one, so it is left out.
                        if (c->syscall_allow_list && num >= 0)
                                continue;
                        OwnedStr name{syscall_name_native(key)};
                        // A syscall without a name on the native architecture is skipped and does
                        // not fail the whole list.
                        if (!name)
                                continue;
                        int r;
                        // release() gives the string to strv_consume(), which takes over
                        // ownership. The strv_extendf() branches format a new string, so there the
                        // wrapper still frees the name. The kill marker is tested before the errno
                        // names, and a number without a name is printed in decimal.
                        if (num < 0)
                                r = strv_consume(l, name.release());
                        else if (num == SECCOMP_ERROR_NUMBER_KILL)
                                r = strv_extendf(l, "%s:kill", name.get());
                        else if (const char *e = errno_to_name(num))
                                r = strv_extendf(l, "%s:%s", name.get(), e);
                        else
                                r = strv_extendf(l, "%s:%d", name.get(), num);
                        if (r < 0)
                                return r;
                }
                return 0;
        });
}

char **exec_context_get_syscall_archs(const ExecContext *c) {
        assert(c);
        return sorted_names([c](char ***l) {
                for (void *id : set_items(c->syscall_archs)) {
                        // Architecture IDs are stored plus one, like the syscall keys, because
                        // SCMP_ARCH_NATIVE is 0.
                        const char *name = seccomp_arch_to_string(PTR_TO_UINT(id) - 1);
                        if (!name)
                                continue;
                        if (int r = strv_extend(l, name); r < 0)
                                return r;
                }
                return 0;
        });
}

char **exec_context_get_syscall_log(const ExecContext *c) {
        assert(c);
        return sorted_names([c](char ***l) {
                const void *key;
                Iterator i = ITERATOR_FIRST;
                while (hashmap_iterate(c->syscall_log, &i, nullptr, &key)) {
                        char *name = syscall_name_native(key);
                        if (!name)
                                continue;
                        // The name was allocated for this call and is passed on for good, so it is
                        // not freed here, even on failure.
                        if (int r = strv_consume(l, name); r < 0)
                                return r;
                }
                return 0;
        });
}

char **exec_context_get_address_families(const ExecContext *c) {
        assert(c);
        return sorted_names([c](char ***l) {
                for (void *af : set_items(c->address_families)) {
                        // Address families are stored as they are, without the added one of
                        // syscalls and architectures. The name is not owned here, so strv_extend()
                        // is used to add a copy.
                        const char *name = af_to_name(PTR_TO_INT(af));
                        if (!name)
                                continue;
                        if (int r = strv_extend(l, name); r < 0)
                                return r;
                }
                return 0;
        });
}

char **exec_context_get_restrict_filesystems(const ExecContext *c) {
        assert(c);
        char **l = set_get_strv(c->restrict_filesystems);
        if (!l)
                return nullptr;
        return strv_sort(l);
}

bool exec_needs_network_namespace(const ExecContext *c) {
        assert(c);
        // A new private namespace and joining an existing one by path both count.
        return c->private_network || c->network_namespace_path;
}

bool exec_needs_ipc_namespace(const ExecContext *c) {
        assert(c);
        return c->private_ipc || c->ipc_namespace_path;
}

bool exec_needs_pid_namespace(const ExecContext *c) {
        assert(c);
        // If the kernel has no PID namespaces the setting is dropped without an error, and the
        // answer is false.
        return c->private_pids != PRIVATE_PIDS_NO && ns_type_supported(NAMESPACE_PID);
}

// Private and strict need the unified hierarchy and cgroup namespaces. Without them private falls
// back to no and strict to yes, so strict keeps its read-only mount. An error from
// cg_all_unified() is negative and counts as not unified. The three predicates below use this
// result, never the raw field.
ProtectControlGroups exec_get_protect_control_groups(const ExecContext *c) {
        assert(c);
        ProtectControlGroups p = c->protect_control_groups;
        if (p != PROTECT_CONTROL_GROUPS_PRIVATE && p != PROTECT_CONTROL_GROUPS_STRICT)
                return p;
        if (cg_all_unified() > 0 && ns_type_supported(NAMESPACE_CGROUP))
                return p;
        return p == PROTECT_CONTROL_GROUPS_PRIVATE ? PROTECT_CONTROL_GROUPS_NO : PROTECT_CONTROL_GROUPS_YES;
}

bool exec_needs_cgroup_namespace(const ExecContext *c) {
        ProtectControlGroups p = exec_get_protect_control_groups(c);
        // Both modes survive the fallback only where cgroup namespaces are supported, so no
        // further check is needed.
        return p == PROTECT_CONTROL_GROUPS_PRIVATE || p == PROTECT_CONTROL_GROUPS_STRICT;
}

bool exec_needs_cgroup_mount(const ExecContext *c) {
        return exec_get_protect_control_groups(c) != PROTECT_CONTROL_GROUPS_NO;
}

bool exec_is_cgroup_mount_read_only(const ExecContext *c) {
        ProtectControlGroups p = exec_get_protect_control_groups(c);
        // Yes and strict give a read-only mount, private a writable one. For no the answer is also
        // false, but then there is no mount, so ask exec_needs_cgroup_mount() first.
        return p == PROTECT_CONTROL_GROUPS_YES || p == PROTECT_CONTROL_GROUPS_STRICT;
}

// Only a dynamic user has private directories, and never for configuration. The runtime directory
// is private only when it is preserved after the run.
bool exec_directory_is_private(const ExecContext *c, ExecDirectoryType type) {
        assert(c);
        if (!c->dynamic_user || type == EXEC_DIRECTORY_CONFIGURATION)
                return false;
        if (type == EXEC_DIRECTORY_RUNTIME)
                return c->runtime_directory_preserve_mode != EXEC_PRESERVE_NO;
        // State, cache and logs are the valid types left here, and they give true; the range check
        // makes an invalid type false.
        return type >= 0 && type < _EXEC_DIRECTORY_TYPE_MAX;
}

// Any single test is enough, so the first match returns. Both params and runtime may be NULL.
bool exec_needs_mount_namespace(const ExecContext *c, const ExecParameters *params, const ExecRuntime *runtime) {
        assert(c);

        if (c->root_image)
                return true;
        if (!strv_isempty(c->read_write_paths) || !strv_isempty(c->read_only_paths) ||
            !strv_isempty(c->inaccessible_paths) || !strv_isempty(c->exec_paths) || !strv_isempty(c->no_exec_paths))
                return true;
        if (c->n_bind_mounts > 0 || c->n_temporary_filesystems > 0 || c->n_mount_images > 0 ||
            c->n_extension_images > 0 || !strv_isempty(c->extension_directories))
                return true;
        // Zero is unset and MS_SHARED keeps mounts travelling both ways, so neither needs a
        // namespace. Another mode, such as MS_SLAVE, does.
        if (!IN_SET(c->mount_propagation_flag, 0UL, static_cast<unsigned long>(MS_SHARED)))
                return true;
        if (c->private_tmp == PRIVATE_TMP_DISCONNECTED)
                return true;
        // Connected temporary directories count only once the shared runtime really holds one; the
        // setting alone is not enough.
        if (c->private_tmp == PRIVATE_TMP_CONNECTED && runtime && runtime->shared &&
            (runtime->shared->tmp_dir || runtime->shared->var_tmp_dir))
                return true;
        if (c->private_devices)
                return true;
        // Left unset, private mounts follow the network namespace. An explicit 0 breaks that link,
        // though the tests below may still ask for a mount namespace.
        if (c->private_mounts > 0 || (c->private_mounts < 0 && exec_needs_network_namespace(c)))
                return true;
        if (c->protect_system != PROTECT_SYSTEM_NO || c->protect_home != PROTECT_HOME_NO ||
            c->protect_kernel_tunables || c->protect_kernel_modules || c->protect_kernel_logs)
                return true;
        if (exec_needs_cgroup_mount(c))
                return true;
        if (c->protect_proc != PROTECT_PROC_DEFAULT || c->proc_subset != PROC_SUBSET_ALL)
                return true;
        if (exec_needs_ipc_namespace(c) || exec_needs_pid_namespace(c))
                return true;

        if (c->root_directory) {
                if (exec_context_get_effective_mount_apivfs(c))
                        return true;
                // Directories must be made visible inside the other root. Without params the
                // prefixes are unknown, and a type with items is then taken to need it.
                for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++)
                        if ((!params || params->prefix[t]) && c->directories[t].n_items > 0)
                                return true;
        }

        if (c->dynamic_user &&
            (c->directories[EXEC_DIRECTORY_STATE].n_items > 0 || c->directories[EXEC_DIRECTORY_CACHE].n_items > 0 ||
             c->directories[EXEC_DIRECTORY_LOGS].n_items > 0))
                return true;

        if (exec_context_get_effective_bind_log_sockets(c))
                return true;

        for (const ExecDirectory &d : c->directories)
                for (size_t i = 0; i < d.n_items; i++)
                        if (d.items[i].flags & EXEC_DIRECTORY_READ_ONLY)
                                return true;

        return false;
}

// Sets bit t for a directory type with items, the same bits exec_clean_mask_from_string() gives. A
// unit with state and logs directories gets 2 + 8 = 10.
int exec_context_get_clean_mask(const ExecContext *c, ExecCleanMask *ret) {
        assert(c);
        assert(ret);
        unsigned mask = 0;
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++)
                if (c->directories[t].n_items > 0)
                        mask |= 1U << t;
        *ret = static_cast<ExecCleanMask>(mask);
        return 0;
}

// Lists the paths to clean for the types in mask that have a prefix. With prefix "/var/lib", item
// "foo" and symlink "bar", the state type gives "/var/lib/foo", "/var/lib/private/foo" and
// "/var/lib/bar". The caller owns the result; on failure *ret is untouched.
int exec_context_get_clean_directories(const ExecContext *c, char **prefix, ExecCleanMask mask, char ***ret) {
        assert(c);
        assert(prefix);
        assert(ret);

        OwnedStrv l;
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                if (!(mask & (1U << t)) || !prefix[t])
                        continue;
                const ExecDirectory &d = c->directories[t];
                for (size_t i = 0; i < d.n_items; i++) {
                        if (strv_consume(inout(l), path_join(prefix[t], d.items[i].path)) < 0)
                                return -ENOMEM;
                        // The private twin is listed whether or not the unit has a dynamic user
                        // now, so a listed path need not exist. Configuration directories are
                        // never private and have none.
                        if (t != EXEC_DIRECTORY_CONFIGURATION &&
                            strv_consume(inout(l), path_join(prefix[t], "private", d.items[i].path)) < 0)
                                return -ENOMEM;
                        for (char **s = d.items[i].symlinks; s && *s; s++)
                                if (strv_consume(inout(l), path_join(prefix[t], *s)) < 0)
                                        return -ENOMEM;
                }
        }
        // If nothing matched, an allocated empty list is returned, so success never hands out
        // NULL.
        if (!l) {
                l.reset(strv_new_empty());
                if (!l)
                        return -ENOMEM;
        }
        *ret = l.release();
        return 0;
}

// Gives a name only when the stream is set to a named descriptor, and the stream's own name if
// none was configured. The string belongs to the context or is a literal, so the caller must not
// free it.
const char *exec_context_fdname(const ExecContext *c, int fd_index) {
        assert(c);
        switch (fd_index) {
        case STDIN_FILENO:
                if (c->std_input != EXEC_INPUT_NAMED_FD)
                        return nullptr;
                return c->stdio_fdname[STDIN_FILENO] ?: "stdin";
        case STDOUT_FILENO:
                if (c->std_output != EXEC_OUTPUT_NAMED_FD)
                        return nullptr;
                return c->stdio_fdname[STDOUT_FILENO] ?: "stdout";
        case STDERR_FILENO:
                if (c->std_error != EXEC_OUTPUT_NAMED_FD)
                        return nullptr;
                return c->stdio_fdname[STDERR_FILENO] ?: "stderr";
        default:
                return nullptr;
        }
}

void invalid_env(const char *p, void *userdata) {
        // A callback for the environment parser: userdata must point to an InvalidEnvInfo, which
        // supplies the unit and the file path for the message.
        const auto *info = static_cast<const InvalidEnvInfo *>(userdata);
        assert(info);

        // Environment files hold passwords and tokens: name only the variable, never its value.
        OwnedStr name{strndup(p, strcspn(p, "="))};
        // For "TOKEN=abc" the copy stops after five characters and holds "TOKEN". If the copy
        // fails, an empty name is logged; falling back to p would put the value in the log.
        const char *shown = name ? name.get() : "";

        log_unit_error(info->unit, "Ignoring invalid environment assignment '%s': %s", shown, info->path);
}
