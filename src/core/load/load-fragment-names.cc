// The name-table parsers of the execution, resource-control and manager settings: one shape, each
// storing what its owner's name function makes of the value.
#include <errno.h>
#include <stdint.h>

#include "cgroup-context.h"
#include "cgroup-setup.h"
#include "cgroup-util.h"
#include "cpu-set-util.h"
#include "exec-context.h"
#include "load-fragment.h"
#include "log.h"
#include "manager.h"
#include "mountpoint-util.h"
#include "namespace.h"
#include "securebits-util.h"
#include "string-util.h"

#define DEFINE_NAME_TABLE_PARSER(function, from_string)                                                                \
        DECLARE_CONFIG_PARSER(function) {                                                                              \
                (void) section, (void) section_line, (void) ltype, (void) userdata;                                    \
                return config_parse_name_table<int, from_string>(unit, filename, line, lvalue, rvalue, data);          \
        }

DEFINE_NAME_TABLE_PARSER(config_parse_device_policy, cgroup_device_policy_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_exec_keyring_mode, exec_keyring_mode_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_protect_proc, protect_proc_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_proc_subset, proc_subset_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_private_tmp, private_tmp_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_private_users, private_users_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_protect_control_groups, protect_control_groups_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_exec_utmp_mode, exec_utmp_mode_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_protect_home, protect_home_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_protect_system, protect_system_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_exec_preserve_mode, exec_preserve_mode_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_oom_policy, oom_policy_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_memory_pressure_watch, cgroup_pressure_watch_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_status_unit_format, status_unit_format_from_string)
DEFINE_NAME_TABLE_PARSER(config_parse_managed_oom_preference, managed_oom_preference_from_string)

namespace {

int secure_bits_or_oom(const char *s) {
        int bits = secure_bits_from_string(s);
        return bits == -ENOMEM ? log_oom() : bits;
}

// The weights' own parsers take the empty value as unset.
template <int (*Parse)(const char *, uint64_t *)>
int parse_weight(const char *unit, const char *filename, unsigned line, const char *lvalue, const char *rvalue,
                 void *data) {
        uint64_t w;
        if (int r = Parse(rvalue, &w); r < 0)
                return log_syntax_parse_error(unit, filename, line, r, lvalue, rvalue);
        *static_cast<uint64_t *>(data) = w;
        return 1;
}

} // namespace

// The empty value is the policy's unset marker, not a bad name.
DECLARE_CONFIG_PARSER(config_parse_numa_policy) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        if (isempty(rvalue)) {
                *static_cast<int *>(data) = -1;
                return 1;
        }
        return config_parse_name_table<int, mpol_from_string>(unit, filename, line, lvalue, rvalue, data);
}

DECLARE_CONFIG_PARSER(config_parse_exec_secure_bits) {
        (void) unit, (void) filename, (void) line, (void) section, (void) section_line, (void) lvalue, (void) ltype,
                (void) userdata;
        int bits = secure_bits_or_oom(rvalue);
        if (bits < 0)
                return bits;
        *static_cast<int *>(data) = bits;
        return 1;
}

DECLARE_CONFIG_PARSER(config_parse_exec_mount_propagation_flag) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        unsigned long flag;
        if (int r = mount_propagation_flag_from_string(rvalue, &flag); r < 0)
                return log_syntax_parse_error(unit, filename, line, r, lvalue, rvalue);
        *static_cast<unsigned long *>(data) = flag;
        return 1;
}

DECLARE_CONFIG_PARSER(config_parse_blockio_weight) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return parse_weight<cg_blkio_weight_parse>(unit, filename, line, lvalue, rvalue, data);
}

DECLARE_CONFIG_PARSER(config_parse_cg_weight) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return parse_weight<cg_weight_parse>(unit, filename, line, lvalue, rvalue, data);
}

DECLARE_CONFIG_PARSER(config_parse_cg_cpu_weight) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return parse_weight<cg_cpu_weight_parse>(unit, filename, line, lvalue, rvalue, data);
}
