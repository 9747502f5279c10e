// Unit settings given as Name=Value text, turned into the "(sv)" entries the service manager takes for
// transient units and property changes.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "extract-word.h"
#include "in-addr-util.h"
#include "pidref.h"
#include "unit-def.h"
#include "vexmora/vx-bus.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every function here appends complete "(sv)" structs at the message's write position and logs its own
// failures at error level. A failure may leave a partly built struct: the caller discards the message.

// Appends the setting of one assignment, trying the families of unit type t. Returns 1, or a negative errno
// (-EINVAL for text without "=", and for a name that no family of t knows).
int bus_append_unit_property_assignment(vx_bus_message *m, UnitType t, const char *assignment);
// The above for each assignment of l in order, stopping at the first failure, which it returns (entries
// appended before it stay). Returns 0; a NULL vector does nothing.
int bus_append_unit_property_assignment_many(vx_bus_message *m, UnitType t, char **l);
// The main process of a scope being created: ("PIDFDs", ah) when allow_pidfd and the reference holds a
// pidfd, else ("PIDs", au). Returns 0, -ESRCH for an unset reference, or the message's error; logs nothing.
int bus_append_scope_pidref(vx_bus_message *m, const PidRef *pidref, bool allow_pidfd);

// The families. Each returns 0 when field is none of its names (nothing appended), 1 when it appended the
// setting, or a negative errno after logging.
int bus_append_unit_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_cgroup_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_execute_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_kill_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_service_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_socket_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_timer_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_path_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_mount_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_automount_property(vx_bus_message *m, const char *field, const char *eq);
int bus_append_scope_property(vx_bus_message *m, const char *field, const char *eq);

// The encoders: each parses eq and appends (field, value), returning 1 or a negative errno after logging.
// A parser that maps a word to a value fails with -EINVAL ("Failed to parse %s: %s"); one that stores a
// result fails with its own error ("Failed to parse %s=%s: %m").
int bus_append_string(vx_bus_message *m, const char *field, const char *eq);
int bus_append_parse_boolean(vx_bus_message *m, const char *field, const char *eq);
int bus_append_safe_atoi(vx_bus_message *m, const char *field, const char *eq);
int bus_append_safe_atou(vx_bus_message *m, const char *field, const char *eq);
int bus_append_safe_atoi64(vx_bus_message *m, const char *field, const char *eq);
int bus_append_safe_atou64(vx_bus_message *m, const char *field, const char *eq);
int bus_append_parse_mode(vx_bus_message *m, const char *field, const char *eq);
int bus_append_parse_size(vx_bus_message *m, const char *field, const char *eq);
// Sent under the name with its final "Sec" replaced by "USec".
int bus_append_parse_sec_rename(vx_bus_message *m, const char *field, const char *eq);
int bus_append_parse_nsec(vx_bus_message *m, const char *field, const char *eq);
int bus_append_parse_nice(vx_bus_message *m, const char *field, const char *eq);
int bus_append_ioprio_parse_priority(vx_bus_message *m, const char *field, const char *eq);
int bus_append_coredump_filter_mask_from_string(vx_bus_message *m, const char *field, const char *eq);
int bus_append_mount_propagation_flag_from_string(vx_bus_message *m, const char *field, const char *eq);
int bus_append_cg_weight_parse(vx_bus_message *m, const char *field, const char *eq);
int bus_append_cg_cpu_weight_parse(vx_bus_message *m, const char *field, const char *eq);
int bus_append_cg_cpu_shares_parse(vx_bus_message *m, const char *field, const char *eq);
int bus_append_cg_blkio_weight_parse(vx_bus_message *m, const char *field, const char *eq);
int bus_append_signal_from_string(vx_bus_message *m, const char *field, const char *eq);
int bus_append_ip_tos_from_string(vx_bus_message *m, const char *field, const char *eq);
int bus_append_parse_ip_protocol(vx_bus_message *m, const char *field, const char *eq);
int bus_append_log_level_from_string(vx_bus_message *m, const char *field, const char *eq);
int bus_append_log_facility_unshifted_from_string(vx_bus_message *m, const char *field, const char *eq);
int bus_append_secure_bits_from_string(vx_bus_message *m, const char *field, const char *eq);
int bus_append_sched_policy_from_string(vx_bus_message *m, const char *field, const char *eq);
int bus_append_ioprio_class_from_string(vx_bus_message *m, const char *field, const char *eq);
// "kill" or an errno name or number.
int bus_append_seccomp_parse_errno_or_action(vx_bus_message *m, const char *field, const char *eq);

// (field, as): the words of eq cut at whitespace with flags. -ENOMEM, or the splitting's error.
int bus_append_strv(vx_bus_message *m, const char *field, const char *eq, ExtractFlags flags);
// (field, ay) of the size bytes at buf.
int bus_append_byte_array(vx_bus_message *m, const char *field, const void *buf, size_t size);
// A command line with its prefix characters, as "a(sasb)", or "a(sasas)" under the name with "Ex" appended
// when it is an "Ex" setting or needs the flags only that form carries. An empty value resets the commands.
int bus_append_exec_command(vx_bus_message *m, const char *field, const char *eq);

// One "(iayu)" at the current position, inside an array the caller opened. family is AF_INET or AF_INET6.
int bus_append_ip_address_access(vx_bus_message *m, int family, const InAddrUnion *prefix, unsigned char prefixlen);
// (field, a(iiss)): the NFT sets that the cgroup, user or group of a unit goes into.
int bus_append_nft_set(vx_bus_message *m, const char *field, const char *eq);
// (field, a(sst)): one file to open for a service.
int bus_append_open_file(vx_bus_message *m, const char *field, const char *eq);

#ifdef __cplusplus
}
#endif
