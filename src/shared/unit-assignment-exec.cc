// Execution settings of units: the order in which their names are tried, and those with simple values
// (identity, sandboxing switches, scheduling, logging, limits, capabilities, filters, namespaces).
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>

#include "alloc-util.h"
#include "cap-list.h"
#include "cpu-set-util.h"
#include "namespace-util.h"
#include "parse-util.h"
#include "rlimit-util.h"
#include "string-util.h"
#include "unit-assignment-internal.h"

namespace {

// The namespaces a unit can be kept from creating: mount, cgroup, UTS, IPC, user, PID and network.
constexpr uint64_t all_namespaces =
        CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
// CLONE_NEWNS is 0x00020000 and the other six flags fill 0x7e000000. The mask is sent as a number
// and is the base for "~" lists, so adding or dropping a flag above stops the build until this
// value is changed as well.
static_assert(all_namespaces == 0x7e020000);

// Escapes are resolved in addition to quotes, so one word can hold spaces or special characters:
// "A=b c" in quotes stays a single assignment, and D=\x41 becomes D=A.
int append_unescaped_words(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_strv(m, field, eq, EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES);
}

// Serves as the match function of a table row, in place of a list of names. Both the prefix and a
// known resource name are required, so a field that merely starts with "Limit" doesn't match.
bool is_resource_limit(const char *field) {
        const char *resource = startswith(field, "Limit");
        return resource && rlimit_from_string(resource) >= 0;
}

// The hard limit under the name, then the soft one under the name with "Soft" appended.
int append_resource_limit(vx_bus_message *m, const char *field, const char *eq) {
        struct rlimit rl;
        // The resource lookup isn't checked again because the row only matches when
        // is_resource_limit() has found the name. A call from elsewhere would have to make that
        // test first.
        if (int r = rlimit_parse(rlimit_from_string(field + strlen("Limit")), eq, &rl); r < 0)
                return log_error_errno(r, "Failed to parse resource limit: %s", eq);

        // With "LimitNOFILE=1024:4096", LimitNOFILE is sent as 4096 and LimitNOFILESoft as 1024.
        // The casts matter because the variadic append reads 64 bits for "t", whatever the width
        // of rlim_t.
        if (int r = bus_append_sv(m, field, "t", static_cast<uint64_t>(rl.rlim_max)); r < 0)
                return r;
        OwnedStr soft{strjoin(field, "Soft")};
        if (!soft)
                return log_oom();
        return bus_append_sv(m, soft.get(), "t", static_cast<uint64_t>(rl.rlim_cur));
}

// A leading "-" says that a missing profile or label is fine.
int append_label(vx_bus_message *m, const char *field, const char *eq) {
        // "-web" is sent as (1, "web") and "web" as (0, "web"). The flag comes before the string,
        // the reverse of the order used for environment files.
        bool ignore = eq[0] == '-';
        return bus_append_sv(m, field, "(bs)", static_cast<int>(ignore), ignore ? eq + 1 : eq);
}

int append_capabilities(vx_bus_message *m, const char *field, const char *eq) {
        // With "~" the complement covers all 64 bits, not just those of known capabilities:
        // CAP_CHOWN is bit 0, so "~CAP_CHOWN" starts from 1 and sends 0xfffffffffffffffe. The "~"
        // applies to the whole list and is recognized only at its start.
        bool invert = eq[0] == '~';
        uint64_t set;
        if (int r = capability_set_from_string(invert ? eq + 1 : eq, &set); r < 0)
                return log_error_errno(r, "Failed to parse %s value %s: %m", field, eq);
        return bus_append_sv(m, field, "t", invert ? ~set : set);
}

int append_cpu_affinity(vx_bus_message *m, const char *field, const char *eq) {
        // "numa" isn't a CPU list but asks for the set to be derived from the NUMA settings, so it
        // is sent as a boolean under another name and CPUAffinity itself is left out.
        if (streq(eq, "numa"))
                return bus_append_sv(m, "CPUAffinityFromNUMA", "b", 1);

        CPUSet set{};
        // The guard is created before parsing, so an early return on a parse error goes through
        // its cleanup as well. It keeps a pointer to the set, which must therefore be declared
        // first.
        CPUSetGuard guard{&set};
        if (int r = parse_cpu_set(eq, &set); r < 0)
                return log_error_errno(r, "Failed to parse %s value: %s", field, eq);
        return bus_append_cpu_set(m, "CPUAffinity", &set, "CPUAffinity");
}

int append_numa_policy(vx_bus_message *m, const char *field, const char *eq) {
        // The name is translated here and the policy goes out as a plain int; a negative result is
        // the error code and is never sent.
        int policy = mpol_from_string(eq);
        if (policy < 0)
                return log_error_errno(policy, "Failed to parse %s value: %s", field, eq);
        return bus_append_sv(m, field, "i", policy);
}

int append_numa_mask(vx_bus_message *m, const char *field, const char *eq) {
        CPUSet set{};
        CPUSetGuard guard{&set};
        // "all" has to be tested first, as it isn't a CPU list; other values use the same list
        // syntax as CPUAffinity, with node numbers in place of CPU numbers.
        if (streq(eq, "all")) {
                if (int r = numa_mask_add_all(&set); r < 0)
                        return log_error_errno(r, "Failed to create NUMA mask representing \"all\" NUMA nodes: %m");
        } else if (int r = parse_cpu_set(eq, &set); r < 0)
                return log_error_errno(r, "Failed to parse %s value: %s", field, eq);
        return bus_append_cpu_set(m, "NUMAMask", &set, "NUMAMask");
}

// A boolean allows all or none; names allow those, or with "~" all others.
int append_namespaces(vx_bus_message *m, const char *field, const char *eq) {
        // The number sent is the set of namespaces still allowed, so the boolean is turned around:
        // "yes" restricts everything and sends 0, "no" restricts nothing and sends 0x7e020000.
        // Text that isn't a boolean gives a negative result and is read as names.
        if (int b = parse_boolean(eq); b >= 0)
                return bus_append_sv(m, field, "t", b ? UINT64_C(0) : all_namespaces);

        bool invert = eq[0] == '~';
        const char *names = invert ? eq + 1 : eq;
        unsigned long flags;
        if (int r = namespace_flags_from_string(names, &flags); r < 0)
                return log_error_errno(r, "Failed to parse %s value %s.", field, names);
        // "net" is 0x40000000 and is sent as such; "~net" sends 0x7e020000 without that bit, which
        // is 0x3e020000. Masking with all_namespaces keeps the complement from setting bits that
        // are no namespace flags.
        return bus_append_sv(m, field, "t", invert ? all_namespaces & ~static_cast<uint64_t>(flags) : flags);
}

// Each row gives the field names or a match function, then the function that appends the value.
// Names form one string with a NUL after each, so a new name needs its own "\0": without it, the
// compiler joins it with the next name and neither is found. Functions shared by several names
// receive the field and may act on it, as the credential, image and directory ones do, so moving a
// name to another row changes how its value is parsed and typed.
constexpr AssignmentRow execute_rows[] = {
        {"User\0"
         "Group\0"
         "UtmpIdentifier\0"
         "UtmpMode\0"
         "PAMName\0"
         "TTYPath\0"
         "WorkingDirectory\0"
         "RootDirectory\0"
         "SyslogIdentifier\0"
         "ProtectSystem\0"
         "ProtectHome\0"
         "PrivateTmpEx\0"
         "PrivateUsersEx\0"
         "ProtectControlGroupsEx\0"
         "SELinuxContext\0"
         "RootImage\0"
         "RootVerity\0"
         "RuntimeDirectoryPreserve\0"
         "Personality\0"
         "KeyringMode\0"
         "ProtectProc\0"
         "ProcSubset\0"
         "NetworkNamespacePath\0"
         "IPCNamespacePath\0"
         "LogNamespace\0"
         "RootImagePolicy\0"
         "MountImagePolicy\0"
         "ExtensionImagePolicy\0"
         "PrivatePIDs\0",
         nullptr, bus_append_string},
        {"IgnoreSIGPIPE\0"
         "TTYVHangup\0"
         "TTYReset\0"
         "TTYVTDisallocate\0"
         "PrivateTmp\0"
         "PrivateDevices\0"
         "PrivateNetwork\0"
         "PrivateUsers\0"
         "PrivateMounts\0"
         "PrivateIPC\0"
         "NoNewPrivileges\0"
         "SyslogLevelPrefix\0"
         "MemoryDenyWriteExecute\0"
         "RestrictRealtime\0"
         "DynamicUser\0"
         "RemoveIPC\0"
         "ProtectKernelTunables\0"
         "ProtectKernelModules\0"
         "ProtectKernelLogs\0"
         "ProtectClock\0"
         "ProtectControlGroups\0"
         "MountAPIVFS\0"
         "BindLogSockets\0"
         "CPUSchedulingResetOnFork\0"
         "LockPersonality\0"
         "ProtectHostname\0"
         "MemoryKSM\0"
         "RestrictSUIDSGID\0"
         "RootEphemeral\0"
         "SetLoginEnvironment\0",
         nullptr, bus_append_parse_boolean},
        {"ReadWriteDirectories\0"
         "ReadOnlyDirectories\0"
         "InaccessibleDirectories\0"
         "ReadWritePaths\0"
         "ReadOnlyPaths\0"
         "InaccessiblePaths\0"
         "ExecPaths\0"
         "NoExecPaths\0"
         "ExecSearchPath\0"
         "ExtensionDirectories\0"
         "ConfigurationDirectory\0"
         "SupplementaryGroups\0"
         "SystemCallArchitectures\0",
         nullptr, bus_append_words},
        {"SyslogLevel\0"
         "LogLevelMax\0",
         nullptr, bus_append_log_level_from_string},
        {"SyslogFacility\0", nullptr, bus_append_log_facility_unshifted_from_string},
        {"SecureBits\0", nullptr, bus_append_secure_bits_from_string},
        {"CPUSchedulingPolicy\0", nullptr, bus_append_sched_policy_from_string},
        {"CPUSchedulingPriority\0"
         "OOMScoreAdjust\0",
         nullptr, bus_append_safe_atoi},
        {"CoredumpFilter\0", nullptr, bus_append_coredump_filter_mask_from_string},
        {"Nice\0", nullptr, bus_append_parse_nice},
        {"SystemCallErrorNumber\0", nullptr, bus_append_seccomp_parse_errno_or_action},
        {"IOSchedulingClass\0", nullptr, bus_append_ioprio_class_from_string},
        {"IOSchedulingPriority\0", nullptr, bus_append_ioprio_parse_priority},
        {"RuntimeDirectoryMode\0"
         "StateDirectoryMode\0"
         "CacheDirectoryMode\0"
         "LogsDirectoryMode\0"
         "ConfigurationDirectoryMode\0"
         "UMask\0",
         nullptr, bus_append_parse_mode},
        {"TimerSlackNSec\0", nullptr, bus_append_parse_nsec},
        {"LogRateLimitIntervalSec\0", nullptr, bus_append_parse_sec_rename},
        {"LogRateLimitBurst\0"
         "TTYRows\0"
         "TTYColumns\0",
         nullptr, bus_append_safe_atou},
        {"MountFlags\0", nullptr, bus_append_mount_propagation_flag_from_string},
        {"Environment\0"
         "UnsetEnvironment\0"
         "PassEnvironment\0",
         nullptr, append_unescaped_words},
        {"EnvironmentFile\0", nullptr, bus_append_environment_file},
        {"SetCredential\0"
         "SetCredentialEncrypted\0",
         nullptr, bus_append_set_credential},
        {"LoadCredential\0"
         "LoadCredentialEncrypted\0",
         nullptr, bus_append_load_credential},
        {"ImportCredential\0", nullptr, bus_append_whole_value_list},
        {"ImportCredentialEx\0", nullptr, bus_append_import_credential_ex},
        {"LogExtraFields\0", nullptr, bus_append_log_extra_fields},
        {"LogFilterPatterns\0", nullptr, bus_append_log_filter_patterns},
        {"StandardInput\0"
         "StandardOutput\0"
         "StandardError\0",
         nullptr, bus_append_standard_stream},
        {"StandardInputText\0", nullptr, bus_append_standard_input_text},
        {"StandardInputData\0", nullptr, bus_append_standard_input_data},
        {nullptr, is_resource_limit, append_resource_limit},
        {"AppArmorProfile\0"
         "SmackProcessLabel\0",
         nullptr, append_label},
        {"CapabilityBoundingSet\0"
         "AmbientCapabilities\0",
         nullptr, append_capabilities},
        {"CPUAffinity\0", nullptr, append_cpu_affinity},
        {"NUMAPolicy\0", nullptr, append_numa_policy},
        {"NUMAMask\0", nullptr, append_numa_mask},
        {"RestrictAddressFamilies\0"
         "RestrictFileSystems\0"
         "SystemCallFilter\0"
         "SystemCallLog\0"
         "RestrictNetworkInterfaces\0",
         nullptr, bus_append_filter_list},
        {"RestrictNamespaces\0", nullptr, append_namespaces},
        {"BindPaths\0"
         "BindReadOnlyPaths\0",
         nullptr, bus_append_bind_paths},
        {"TemporaryFileSystem\0", nullptr, bus_append_temporary_file_system},
        {"RootHash\0", nullptr, bus_append_root_hash},
        {"RootHashSignature\0", nullptr, bus_append_root_hash_signature},
        {"RootImageOptions\0", nullptr, bus_append_root_image_options},
        {"MountImages\0"
         "ExtensionImages\0",
         nullptr, bus_append_images},
        {"StateDirectory\0"
         "RuntimeDirectory\0"
         "CacheDirectory\0"
         "LogsDirectory\0",
         nullptr, bus_append_exec_directories},
};

} // namespace

int bus_append_execute_property(vx_bus_message *m, const char *field, const char *eq) {
        // All knowledge of single settings is in the table, so a new one needs a row there and no
        // change here.
        return bus_append_from_rows(execute_rows, m, field, eq);
}
