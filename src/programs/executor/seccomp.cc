// The system-call filters of a unit's settings: the fixed restrictions, the groups the kernel-interface
// protections forbid, then the unit's own log and filter lists.
#include "seccomp.h"

#include <errno.h>
#include <seccomp.h>

#include "invocation.h"
#include "log.h"
#include "process-util.h"
#include "seccomp-util.h"
#include "set.h"

namespace executor {
namespace {

uint32_t errno_action(int e) {
        return e == SECCOMP_ERROR_NUMBER_KILL ? scmp_act_kill_process() : SCMP_ACT_ERRNO(static_cast<uint32_t>(e));
}

// Every call of the group fails with EPERM; the rest of the system calls are left alone.
int forbid_group(SyscallFilterSetIndex group) {
        return seccomp_load_syscall_filter_set(SCMP_ACT_ALLOW, &syscall_filter_sets[group], SCMP_ACT_ERRNO(EPERM),
                                               false);
}

int lock_personality(const ExecContext &c) {
        unsigned long p = c.personality;
        if (p == PERSONALITY_INVALID)
                if (int r = opinionated_personality(&p); r < 0)
                        return r;
        return seccomp_lock_personality(p);
}

int memory_deny_write_execute(const ExecContext &) {
        int r = seccomp_memory_deny_write_execute();
        // Not one architecture of this process filtered: the mappings would all be allowed.
        return r == 0 ? -EOPNOTSUPP : r < 0 ? r : 0;
}

int syscall_log(const ExecContext &c) {
        return c.syscall_log_allow_list
                       ? seccomp_load_syscall_filter_set_raw(SCMP_ACT_LOG, c.syscall_log, SCMP_ACT_ALLOW, false)
                       : seccomp_load_syscall_filter_set_raw(SCMP_ACT_ALLOW, c.syscall_log, SCMP_ACT_LOG, false);
}

int syscall_filter(const ExecContext &c) {
        uint32_t refused = errno_action(c.syscall_errno);
        return c.syscall_allow_list
                       ? seccomp_load_syscall_filter_set_raw(refused, c.syscall_filter, SCMP_ACT_ALLOW, false)
                       : seccomp_load_syscall_filter_set_raw(SCMP_ACT_ALLOW, c.syscall_filter, refused, false);
}

struct FilterSetting {
        const char *name;
        bool (*wanted)(const ExecContext &c);
        int (*install)(const ExecContext &c); // 0 or a negative errno
        int status;
};

// In the order they are loaded. The architectures come first, as the later filters are built only for
// the architectures left; the unit's own filter comes last, as it may forbid loading further ones.
constexpr FilterSetting filter_settings[] = {
        {"SystemCallArchitectures", [](const ExecContext &c) { return !set_isempty(c.syscall_archs); },
         [](const ExecContext &c) { return seccomp_restrict_archs(c.syscall_archs); }, EXIT_SECCOMP},
        {"RestrictAddressFamilies",
         [](const ExecContext &c) { return !set_isempty(c.address_families) || c.address_families_allow_list; },
         [](const ExecContext &c) {
                 return seccomp_restrict_address_families(c.address_families, c.address_families_allow_list);
         },
         EXIT_ADDRESS_FAMILIES},
        {"RestrictNamespaces", [](const ExecContext &c) { return c.restrict_namespaces != ULONG_MAX; },
         [](const ExecContext &c) { return seccomp_restrict_namespaces(c.restrict_namespaces); }, EXIT_SECCOMP},
        {"LockPersonality", [](const ExecContext &c) { return c.lock_personality; }, lock_personality, EXIT_SECCOMP},
        {"MemoryDenyWriteExecute", [](const ExecContext &c) { return c.memory_deny_write_execute; },
         memory_deny_write_execute, EXIT_SECCOMP},
        {"RestrictRealtime", [](const ExecContext &c) { return c.restrict_realtime; },
         [](const ExecContext &) { return seccomp_restrict_realtime_full(EPERM); }, EXIT_SECCOMP},
        // A dynamic user's UID goes to another unit later: nothing may keep a set-user-ID file of it.
        {"RestrictSUIDSGID", [](const ExecContext &c) { return c.restrict_suid_sgid || c.dynamic_user; },
         [](const ExecContext &) { return seccomp_restrict_suid_sgid(); }, EXIT_SECCOMP},
        {"ProtectHostname", [](const ExecContext &c) { return c.protect_hostname; },
         [](const ExecContext &) { return seccomp_protect_hostname(); }, EXIT_SECCOMP},
        {"ProtectClock", [](const ExecContext &c) { return c.protect_clock; },
         [](const ExecContext &) { return forbid_group(SYSCALL_FILTER_SET_CLOCK); }, EXIT_SECCOMP},
        {"ProtectKernelModules", [](const ExecContext &c) { return c.protect_kernel_modules; },
         [](const ExecContext &) { return forbid_group(SYSCALL_FILTER_SET_MODULE); }, EXIT_SECCOMP},
        {"ProtectKernelLogs", [](const ExecContext &c) { return c.protect_kernel_logs; },
         [](const ExecContext &) { return seccomp_protect_syslog(); }, EXIT_SECCOMP},
        {"ProtectKernelTunables", [](const ExecContext &c) { return c.protect_kernel_tunables; },
         [](const ExecContext &) { return seccomp_protect_sysctl(); }, EXIT_SECCOMP},
        {"SystemCallLog",
         [](const ExecContext &c) { return !hashmap_isempty(c.syscall_log) || c.syscall_log_allow_list; }, syscall_log,
         EXIT_SECCOMP},
        {"SystemCallFilter",
         [](const ExecContext &c) { return !hashmap_isempty(c.syscall_filter) || c.syscall_allow_list; },
         syscall_filter, EXIT_SECCOMP},
};

} // namespace

bool context_has_seccomp(const ExecContext &c) {
        for (const FilterSetting &f : filter_settings)
                if (f.wanted(c))
                        return true;
        return false;
}

int install_syscall_filters(const ExecContext &c) {
        for (const FilterSetting &f : filter_settings) {
                if (!f.wanted(c))
                        continue;
                if (!is_seccomp_available())
                        return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                               "%s= cannot be enforced: seccomp filters are not available here.",
                                               f.name),
                               EXIT_SECCOMP;
                if (int r = f.install(c); r < 0)
                        return log_error_errno(r, "Failed to install the system call filter of %s=: %m", f.name),
                               f.status;
        }
        return 0;
}

} // namespace executor
