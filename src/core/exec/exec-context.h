// The execution context of a unit's processes: how they run (environment, identity, sandboxing,
// standard streams, logging, limits, scheduling, system calls, directories and credentials), the
// name tables of the execution environment, and the effective values and namespace predicates.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "cpu-set-util.h"
#include "exec-command.h"
#include "hashmap.h"
#include "image-policy.h"
#include "namespace.h"
#include "ordered-set.h"
#include "process-util.h"
#include "ratelimit.h"
#include "rlimit-util.h"
#include "seccomp-util.h"
#include "set.h"
#include "time-util.h"

typedef struct ExecParameters ExecParameters;
typedef struct ExecRuntime ExecRuntime;
typedef struct Unit Unit;

typedef enum ExecInput {
        EXEC_INPUT_NULL,
        EXEC_INPUT_TTY,
        EXEC_INPUT_TTY_FORCE,
        EXEC_INPUT_TTY_FAIL,
        EXEC_INPUT_SOCKET,
        EXEC_INPUT_NAMED_FD,
        EXEC_INPUT_DATA,
        EXEC_INPUT_FILE,
        _EXEC_INPUT_MAX,
        _EXEC_INPUT_INVALID = -22,
} ExecInput;

typedef enum ExecOutput {
        EXEC_OUTPUT_INHERIT,
        EXEC_OUTPUT_NULL,
        EXEC_OUTPUT_TTY,
        EXEC_OUTPUT_KMSG,
        EXEC_OUTPUT_KMSG_AND_CONSOLE,
        EXEC_OUTPUT_JOURNAL,
        EXEC_OUTPUT_JOURNAL_AND_CONSOLE,
        EXEC_OUTPUT_SOCKET,
        EXEC_OUTPUT_NAMED_FD,
        EXEC_OUTPUT_FILE,
        EXEC_OUTPUT_FILE_APPEND,
        EXEC_OUTPUT_FILE_TRUNCATE,
        _EXEC_OUTPUT_MAX,
        _EXEC_OUTPUT_INVALID = -22,
} ExecOutput;

typedef enum ExecUtmpMode {
        EXEC_UTMP_INIT,
        EXEC_UTMP_LOGIN,
        EXEC_UTMP_USER,
        _EXEC_UTMP_MODE_MAX,
        _EXEC_UTMP_MODE_INVALID = -22,
} ExecUtmpMode;

typedef enum ExecPreserveMode {
        EXEC_PRESERVE_NO,
        EXEC_PRESERVE_YES,
        EXEC_PRESERVE_RESTART,
        _EXEC_PRESERVE_MODE_MAX,
        _EXEC_PRESERVE_MODE_INVALID = -22,
} ExecPreserveMode;

typedef enum ExecKeyringMode {
        EXEC_KEYRING_INHERIT,
        EXEC_KEYRING_PRIVATE,
        EXEC_KEYRING_SHARED,
        _EXEC_KEYRING_MODE_MAX,
        _EXEC_KEYRING_MODE_INVALID = -22,
} ExecKeyringMode;

typedef enum ExecDirectoryType {
        EXEC_DIRECTORY_RUNTIME,
        EXEC_DIRECTORY_STATE,
        EXEC_DIRECTORY_CACHE,
        EXEC_DIRECTORY_LOGS,
        EXEC_DIRECTORY_CONFIGURATION,
        _EXEC_DIRECTORY_TYPE_MAX,
        _EXEC_DIRECTORY_TYPE_INVALID = -22,
} ExecDirectoryType;

// One bit per directory type, and the unit's descriptor store.
typedef enum ExecCleanMask {
        EXEC_CLEAN_RUNTIME = 1U << EXEC_DIRECTORY_RUNTIME,
        EXEC_CLEAN_STATE = 1U << EXEC_DIRECTORY_STATE,
        EXEC_CLEAN_CACHE = 1U << EXEC_DIRECTORY_CACHE,
        EXEC_CLEAN_LOGS = 1U << EXEC_DIRECTORY_LOGS,
        EXEC_CLEAN_CONFIGURATION = 1U << EXEC_DIRECTORY_CONFIGURATION,
        EXEC_CLEAN_FDSTORE = 1U << _EXEC_DIRECTORY_TYPE_MAX,
        EXEC_CLEAN_NONE = 0,
        EXEC_CLEAN_ALL = (1U << (_EXEC_DIRECTORY_TYPE_MAX + 1)) - 1,
        _EXEC_CLEAN_MASK_INVALID = -22,
} ExecCleanMask;

// Plain data: the unit types embed it, and the executor program fills its own from the stream.
typedef struct ExecContext {
        // Root, working directory and images.
        char *working_directory;
        bool working_directory_missing_ok : 1;
        bool working_directory_home : 1;
        char *root_directory;
        char *root_image;
        MountOptions *root_image_options;
        char *root_hash_path;
        void *root_hash;
        size_t root_hash_size;
        char *root_hash_sig_path;
        void *root_hash_sig;
        size_t root_hash_sig_size;
        char *root_verity;
        bool root_ephemeral;
        ImagePolicy *root_image_policy;
        ImagePolicy *mount_image_policy;
        ImagePolicy *extension_image_policy;

        // Sandboxing switches.
        mode_t umask;
        bool non_blocking;
        PrivateTmp private_tmp;
        bool private_devices;
        bool protect_kernel_tunables;
        bool protect_kernel_modules;
        bool protect_kernel_logs;
        bool protect_clock;
        ProtectControlGroups protect_control_groups;
        bool private_network;
        PrivateUsers private_users;
        PrivatePIDs private_pids;
        bool private_ipc;
        int private_mounts; // tristate
        ProtectHome protect_home;
        ProtectSystem protect_system;
        int mount_apivfs;     // tristate
        int bind_log_sockets; // tristate
        int memory_ksm;       // tristate
        bool ignore_sigpipe;
        bool memory_deny_write_execute;
        bool restrict_realtime;
        bool restrict_suid_sgid;
        ExecKeyringMode keyring_mode;
        bool protect_hostname;
        ProtectProc protect_proc;
        ProcSubset proc_subset;
        int set_login_environment; // tristate
        bool dynamic_user;
        bool remove_ipc;
        bool no_new_privileges;
        bool lock_personality;
        unsigned long personality; // PERSONALITY_INVALID: unset
        char *network_namespace_path;
        char *ipc_namespace_path;
        bool same_pgrp; // the processes stay in the manager's process group (mount units)

        // Environment.
        char **environment;
        char **environment_files;
        char **pass_environment;
        char **unset_environment;

        // Directories.
        ExecDirectory directories[_EXEC_DIRECTORY_TYPE_MAX];
        ExecPreserveMode runtime_directory_preserve_mode;
        usec_t timeout_clean_usec;

        // Process attributes; each value counts only with its set bit.
        int nice;
        int oom_score_adjust;
        uint64_t coredump_filter;
        struct rlimit *rlimit[_RLIMIT_MAX];
        int ioprio;
        int cpu_sched_policy;
        int cpu_sched_priority;
        bool cpu_sched_reset_on_fork;
        CPUSet cpu_set;
        bool cpu_affinity_from_numa;
        NUMAPolicy numa_policy;
        uint64_t timer_slack_nsec; // all bits set: unset
        bool oom_score_adjust_set : 1;
        bool coredump_filter_set : 1;
        bool nice_set : 1;
        bool ioprio_set : 1;
        bool cpu_sched_set : 1;

        // Standard input and output, terminal.
        ExecInput std_input;
        ExecOutput std_output;
        ExecOutput std_error;
        char *stdio_fdname[3];
        char *stdio_file[3];
        void *stdin_data;
        size_t stdin_data_size;
        bool stdio_as_fds; // the standard descriptors were passed in directly (transient units)
        char *tty_path;
        bool tty_reset;
        bool tty_vhangup;
        bool tty_vt_disallocate;
        unsigned tty_rows;
        unsigned tty_cols;

        // Logging.
        int syslog_priority; // facility << 3 | level
        bool syslog_level_prefix;
        char *syslog_identifier;
        int log_level_max;
        RateLimit log_ratelimit; // only interval and burst set
        Set *log_filter_allowed_patterns;
        Set *log_filter_denied_patterns;
        struct iovec *log_extra_fields; // "NAME=value" each
        size_t n_log_extra_fields;
        char *log_namespace;

        // Identity and privileges.
        int secure_bits;
        uint64_t capability_bounding_set;
        uint64_t capability_ambient_set;
        char *user;
        char *group;
        char **supplementary_groups;
        char *pam_name;
        char *utmp_id;
        ExecUtmpMode utmp_mode;
        char *selinux_context;
        char *apparmor_profile;
        char *smack_process_label;
        bool selinux_context_ignore : 1;
        bool apparmor_profile_ignore : 1;
        bool smack_process_label_ignore : 1;

        // File-system views.
        char **read_write_paths;
        char **read_only_paths;
        char **inaccessible_paths;
        char **exec_paths;
        char **no_exec_paths;
        char **exec_search_path;
        unsigned long mount_propagation_flag;
        BindMount *bind_mounts;
        size_t n_bind_mounts;
        TemporaryFileSystem *temporary_filesystems;
        size_t n_temporary_filesystems;
        MountImage *mount_images;
        size_t n_mount_images;
        MountImage *extension_images;
        size_t n_extension_images;
        char **extension_directories;

        // System calls and kernel features.
        Hashmap *syscall_filter; // number + 1 → errno, SECCOMP_ERROR_NUMBER_KILL, or < 0 for the default
        bool syscall_allow_list;
        int syscall_errno;
        Set *syscall_archs; // architecture + 1
        Hashmap *syscall_log;
        bool syscall_log_allow_list;
        Set *address_families;
        bool address_families_allow_list;
        unsigned long restrict_namespaces; // all bits set: unrestricted
        Set *restrict_filesystems;
        bool restrict_filesystems_allow_list;

        // Credentials: id → entry maps, and the ordered import globs.
        Hashmap *set_credentials;
        Hashmap *load_credentials;
        OrderedSet *import_credentials;
} ExecContext;

// The report record of environment-file lines refused while a unit's processes are spawned.
typedef struct InvalidEnvInfo {
        const Unit *unit;
        const char *path;
} InvalidEnvInfo;

#ifdef __cplusplus
extern "C" {
#endif

void exec_context_init(ExecContext *c);
// Frees what the context owns; the scalar settings keep their values.
void exec_context_done(ExecContext *c);
void exec_context_free_log_extra_fields(ExecContext *c);

const char *exec_input_to_string(ExecInput i) _const_;
ExecInput exec_input_from_string(const char *s) _pure_;
const char *exec_output_to_string(ExecOutput i) _const_;
ExecOutput exec_output_from_string(const char *s) _pure_;
const char *exec_utmp_mode_to_string(ExecUtmpMode i) _const_;
ExecUtmpMode exec_utmp_mode_from_string(const char *s) _pure_;
const char *exec_preserve_mode_to_string(ExecPreserveMode i) _const_;
// A boolean word gives "no" or "yes"; else a name of the table, else -EINVAL.
ExecPreserveMode exec_preserve_mode_from_string(const char *s) _pure_;
const char *exec_keyring_mode_to_string(ExecKeyringMode i) _const_;
ExecKeyringMode exec_keyring_mode_from_string(const char *s) _pure_;
const char *exec_directory_type_to_string(ExecDirectoryType i) _const_;
ExecDirectoryType exec_directory_type_from_string(const char *s) _pure_;
const char *exec_directory_type_symlink_to_string(ExecDirectoryType i) _const_;
ExecDirectoryType exec_directory_type_symlink_from_string(const char *s) _pure_;
const char *exec_directory_type_mode_to_string(ExecDirectoryType i) _const_;
ExecDirectoryType exec_directory_type_mode_from_string(const char *s) _pure_;
const char *exec_resource_type_to_string(ExecDirectoryType i) _const_;
ExecDirectoryType exec_resource_type_from_string(const char *s) _pure_;
// "all", "fdstore" or a resource name; else -EINVAL.
ExecCleanMask exec_clean_mask_from_string(const char *s) _pure_;

// Effective values: the configured one, else what the calling process has (the failures of asking
// fall back as each says, logged at debug level).
int exec_context_get_effective_ioprio(const ExecContext *c);
bool exec_context_get_effective_mount_apivfs(const ExecContext *c) _pure_;
bool exec_context_get_effective_bind_log_sockets(const ExecContext *c) _pure_;
int exec_context_get_nice(const ExecContext *c);
int exec_context_get_cpu_sched_policy(const ExecContext *c);
int exec_context_get_cpu_sched_priority(const ExecContext *c);
uint64_t exec_context_get_timer_slack_nsec(const ExecContext *c);
int exec_context_get_oom_score_adjust(const ExecContext *c);
uint64_t exec_context_get_coredump_filter(const ExecContext *c);
bool exec_context_get_set_login_environment(const ExecContext *c) _pure_;
bool exec_context_get_cpu_affinity_from_numa(const ExecContext *c) _pure_;
bool exec_context_maintains_privileges(const ExecContext *c) _pure_;
// Sorted vectors of names; empty when there is nothing to list, NULL when memory runs out.
char **exec_context_get_syscall_filter(const ExecContext *c);
char **exec_context_get_syscall_archs(const ExecContext *c);
char **exec_context_get_syscall_log(const ExecContext *c);
char **exec_context_get_address_families(const ExecContext *c);
// The strings stay the set's: free only the array.
char **exec_context_get_restrict_filesystems(const ExecContext *c);

bool exec_needs_network_namespace(const ExecContext *c) _pure_;
bool exec_needs_ipc_namespace(const ExecContext *c) _pure_;
bool exec_needs_pid_namespace(const ExecContext *c);
// "private" and "strict" act as "no" and "yes" without a full cgroup2 tree and cgroup namespaces.
ProtectControlGroups exec_get_protect_control_groups(const ExecContext *c);
bool exec_needs_cgroup_namespace(const ExecContext *c);
bool exec_needs_cgroup_mount(const ExecContext *c);
bool exec_is_cgroup_mount_read_only(const ExecContext *c);
bool exec_directory_is_private(const ExecContext *c, ExecDirectoryType type) _pure_;
// params and runtime may be NULL.
bool exec_needs_mount_namespace(const ExecContext *c, const ExecParameters *params, const ExecRuntime *runtime);

// Sets the bit of each directory type that has items.
int exec_context_get_clean_mask(const ExecContext *c, ExecCleanMask *ret);
// The paths a clean operation removes, for the types in mask whose prefix is given. 0 or -ENOMEM.
int exec_context_get_clean_directories(const ExecContext *c, char **prefix, ExecCleanMask mask, char ***ret);

// The name of standard stream i (0 to 2) for "fd:", or NULL when that stream takes no descriptor.
const char *exec_context_fdname(const ExecContext *c, int fd_index) _pure_;

// The environment cleaner's callback for environment files; userdata is an InvalidEnvInfo.
void invalid_env(const char *p, void *userdata);

// The human-readable description of c, one "Label: value" line each, every line led by prefix (NULL
// for none).
void exec_context_dump(const ExecContext *c, FILE *f, const char *prefix);
// One line, prefix and name then " " and each entry; nothing for a NULL or empty vector.
void strv_dump(FILE *f, const char *prefix, const char *name, char *const *l);
// The terminal of the unit's processes: NULL when the standard descriptors were passed in, else
// TTYPath= or "/dev/console".
const char *exec_context_tty_path(const ExecContext *c) _pure_;
// A terminal setting is on or a standard stream is a terminal.
bool exec_context_may_touch_tty(const ExecContext *c) _pure_;
// exec_context_may_touch_tty() and the terminal may be the console (also when that can't be told).
bool exec_context_may_touch_console(const ExecContext *c);
// Sets the size from TTYRows=/TTYColumns=, the kernel command line's "vexmora.tty.rows.<tty>" and
// "vexmora.tty.columns.<tty>", or (with TTYReset= on a real terminal) the terminal's own answer.
// tty_path NULL: the context's. Returns 0 when output_fd is no terminal, else the result of setting.
int exec_context_apply_tty_size(const ExecContext *c, int input_fd, int output_fd, const char *tty_path);
// Resets, sizes, hangs up and deallocates the terminal as set, under the /dev/console lock; the
// terminal is p's standard output when that is one (p may be NULL). Problems are logged and ignored.
void exec_context_tty_reset(const ExecContext *c, const ExecParameters *p);
// The reset, then the device node given back to root, group tty, mode 0620. Problems are logged.
void exec_context_revert_tty(ExecContext *c);

#ifdef __cplusplus
}

#include <type_traits>
static_assert(std::is_standard_layout_v<ExecContext>);
#endif
