// Seccomp system-call filters: the named groups of system calls, parsing configured names into filter
// maps, installing filters for every local architecture, and the fixed sandboxing restrictions.
#pragma once

#include <seccomp.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hashmap.h"
#include "set.h"

// One named group of system calls. value holds NUL-terminated names ended by an empty one; a name
// beginning with "@" stands for all members of that group.
typedef struct SyscallFilterSet {
        const char *name;
        const char *help;
        const char *value;
} SyscallFilterSet;

// The rows of syscall_filter_sets, in their fixed order.
typedef enum SyscallFilterSetIndex {
        SYSCALL_FILTER_SET_DEFAULT,
        SYSCALL_FILTER_SET_AIO,
        SYSCALL_FILTER_SET_BASIC_IO,
        SYSCALL_FILTER_SET_CHOWN,
        SYSCALL_FILTER_SET_CLOCK,
        SYSCALL_FILTER_SET_CPU_EMULATION,
        SYSCALL_FILTER_SET_DEBUG,
        SYSCALL_FILTER_SET_FILE_SYSTEM,
        SYSCALL_FILTER_SET_IO_EVENT,
        SYSCALL_FILTER_SET_IPC,
        SYSCALL_FILTER_SET_KEYRING,
        SYSCALL_FILTER_SET_MEMLOCK,
        SYSCALL_FILTER_SET_MODULE,
        SYSCALL_FILTER_SET_MOUNT,
        SYSCALL_FILTER_SET_NETWORK_IO,
        SYSCALL_FILTER_SET_OBSOLETE,
        SYSCALL_FILTER_SET_PKEY,
        SYSCALL_FILTER_SET_PRIVILEGED,
        SYSCALL_FILTER_SET_PROCESS,
        SYSCALL_FILTER_SET_RAW_IO,
        SYSCALL_FILTER_SET_REBOOT,
        SYSCALL_FILTER_SET_RESOURCES,
        SYSCALL_FILTER_SET_SANDBOX,
        SYSCALL_FILTER_SET_SETUID,
        SYSCALL_FILTER_SET_SIGNAL,
        SYSCALL_FILTER_SET_SWAP,
        SYSCALL_FILTER_SET_SYNC,
        SYSCALL_FILTER_SET_SYSTEM_SERVICE,
        SYSCALL_FILTER_SET_TIMER,
        SYSCALL_FILTER_SET_KNOWN,
        _SYSCALL_FILTER_SET_MAX,
} SyscallFilterSetIndex;

// How seccomp_parse_syscall_filter() treats one configured name.
typedef enum SeccompParseFlags : unsigned {
        SECCOMP_PARSE_INVERT = 1 << 0,     // from a deny list, or a "~" entry
        SECCOMP_PARSE_ALLOW_LIST = 1 << 1, // the filter being built is an allow list
        SECCOMP_PARSE_LOG = 1 << 2,        // configuration problems are logged at warning level
        SECCOMP_PARSE_PERMISSIVE = 1 << 3, // an unknown name is logged and skipped
} SeccompParseFlags;

// The filter-map value that kills the process in place of an errno.
#define SECCOMP_ERROR_NUMBER_KILL INT32_C(0x7ffffffe)
// Ends seccomp_local_archs; a blocked entry reads 0.
#define SECCOMP_LOCAL_ARCH_END UINT32_C(0xffffffff)
#define SECCOMP_LOCAL_ARCH_BLOCKED UINT32_C(0)

#ifdef __cplusplus
static_assert(sizeof(SyscallFilterSet) == 3 * sizeof(void *));
static_assert(offsetof(SyscallFilterSet, name) == 0);
static_assert(offsetof(SyscallFilterSet, help) == sizeof(void *));
static_assert(offsetof(SyscallFilterSet, value) == 2 * sizeof(void *));

FLAGS_OPERATORS(SeccompParseFlags)

extern "C" {
#endif

extern const SyscallFilterSet syscall_filter_sets[_SYSCALL_FILTER_SET_MAX];
// The architectures whose system calls this process can make, ended by SECCOMP_LOCAL_ARCH_END. Every
// per-architecture loop walks it in order; seccomp_restrict_archs() overwrites what it blocks with 0.
extern uint32_t seccomp_local_archs[];

// The name of a libseccomp architecture value ("native" for 0), or NULL.
const char *seccomp_arch_to_string(uint32_t c);
// Returns 0, or -EINVAL for a NULL or unknown name.
int seccomp_arch_from_string(const char *n, uint32_t *ret);

// The row named name; NULL for NULL, a name without "@", or an unknown one.
const SyscallFilterSet *syscall_filter_set_find(const char *name);

// A context for exactly arch (0: the native one), not setting no_new_privs, letting calls of other
// architectures pass. Returns 0, -ENOMEM, or libseccomp's error.
int seccomp_init_for_arch(scmp_filter_ctx *ret, uint32_t arch, uint32_t default_action);

// Whether seccomp filters can be installed here (cached); $VEXMORA_SECCOMP=0 says no.
bool is_seccomp_available(void);
// The action that kills the whole process where the kernel can, else the thread.
uint32_t scmp_act_kill_process(void);

// Adds an unconditional rule with action for name, or for every member of the group it names.
// Names in exclude are skipped; added, when given, collects the calls handled. Returns 0, -EINVAL for an
// unknown group, -ENOMEM, or libseccomp's error.
int seccomp_add_syscall_filter_item(scmp_filter_ctx ctx, const char *name, uint32_t action, char **exclude,
                                    bool log_missing, char ***added);

// Installs, for every local architecture, a filter applying action to every call of set. A default
// other than allow or log becomes ENOSYS, with every known call not in set meeting default_action.
// Returns 0, or the first fatal error (-EPERM, -EACCES, -ENOMEM, -EFAULT) or context failure.
int seccomp_load_syscall_filter_set(uint32_t default_action, const SyscallFilterSet *set, uint32_t action,
                                    bool log_missing);
// The same for a filter map (key: call number + 1; value: -1, an errno, or SECCOMP_ERROR_NUMBER_KILL).
int seccomp_load_syscall_filter_set_raw(uint32_t default_action, Hashmap *filter, uint32_t action, bool log_missing);

// Puts one configured call or group (expanded) into or out of the filter map. unit, filename and line
// locate messages. Returns 0, -EINVAL for an unknown name (unless permissive) or an errno outside a
// deny entry, or -ENOMEM.
int seccomp_parse_syscall_filter(const char *name, int errno_num, Hashmap *filter, SeccompParseFlags flags,
                                 const char *unit, const char *filename, unsigned line);

// Adds (value -1) or removes one call or every member of a group. Returns 0, -ENXIO for an unknown
// group, or the map insertion's error (-EEXIST when the call is there with an errno).
int seccomp_filter_set_add_by_name(Hashmap *filter, bool add, const char *name);
int seccomp_filter_set_add(Hashmap *filter, bool add, const SyscallFilterSet *set);

// Splits "name" or "name:error" ("kill" or an errno name or number). The error is -1 without ":".
// Returns 0, -EINVAL for an empty name, parse_errno()'s error, or -ENOMEM.
int parse_syscall_and_errno(const char *in, char **name, int *error);

// An architecture set (members: value + 1) from names; NULL for an empty list. Returns 0, -EINVAL
// for an unknown name, or -ENOMEM.
int parse_syscall_archs(char **l, Set **ret_archs);

// The restrictions: each installs filters for good. Return 0 or the fatal error of a load or of
// creating a context; what fails for one architecture only leaves it unfiltered.
int seccomp_restrict_namespaces(unsigned long retain);
int seccomp_protect_sysctl(void);
int seccomp_protect_syslog(void);
int seccomp_restrict_address_families(Set *address_families, bool allow_list);
// Refuses real-time policies with error (> 0), through sched_setscheduler and sched_setattr.
int seccomp_restrict_realtime_full(int error_code);
// Returns how many architectures got a filter loaded, or a fatal error.
int seccomp_memory_deny_write_execute(void);
int seccomp_restrict_archs(Set *archs);
// -EINVAL for 0xffffffff, the query value.
int seccomp_lock_personality(unsigned long personality);
int seccomp_protect_hostname(void);
int seccomp_restrict_suid_sgid(void);
int seccomp_suppress_sync(void);

#ifdef __cplusplus
}

using OwnedSeccompFilter = Owned<void, seccomp_release>;
#endif
