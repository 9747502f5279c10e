// The execution settings of a transient unit set over the bus: read, checked, stored in the unit's
// execution context and written as the unit-file lines the loader reads back.
#include <errno.h>
#include <inttypes.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <seccomp.h>

#include <algorithm>

#include "af-list.h"
#include "alloc-util.h"
#include "bpf-restrict-fs.h"
#include "bus-error.h"
#include "bus-message-util.h"
#include "cap-list.h"
#include "creds-util.h"
#include "env-util.h"
#include "errno-list.h"
#include "escape.h"
#include "exec-credential.h"
#include "exec-serialize-context.h"
#include "fd-util.h"
#include "gpt.h"
#include "hexdecoct.h"
#include "image-policy.h"
#include "journal-def.h"
#include "list.h"
#include "memory-util.h"
#include "pcre2-util.h"
#include "set.h"
#include "utf8.h"
#include "cpu-set-util.h"
#include "exec-bus.h"
#include "ioprio-util.h"
#include "log.h"
#include "mountpoint-util.h"
#include "namespace-util.h"
#include "namespace.h"
#include "path-util.h"
#include "process-util.h"
#include "rlimit-util.h"
#include "seccomp-util.h"
#include "securebits-util.h"
#include "service-bus.h"
#include "string-util.h"
#include "strv.h"
#include "syslog-util.h"
#include "unit-set-properties.h"
#include "user-util.h"

template <>
inline ExecContext *bus_setter_owner<ExecContext>(Unit *u) {
        return unit_get_exec_context(u);
}

namespace {

// The name of an enumeration under another key: the line carries the table's own name for the value.
template <auto Member, auto FromString, auto ToString, const char *Key>
int set_enum_as(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        auto v = FromString(s);
        if (static_cast<int>(v) < 0)
                return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        unit_get_exec_context(u)->*Member = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", Key, ToString(v));
        return 1;
}

constexpr char kPrivateTmp[] = "PrivateTmp", kPrivateUsers[] = "PrivateUsers",
               kProtectControlGroups[] = "ProtectControlGroups";

int set_personality(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        unsigned long p = personality_from_string(s);
        if (p == PERSONALITY_INVALID)
                return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->personality = p;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, s);
        return 1;
}

// PrivateTmp=, PrivateUsers= and ProtectControlGroups= as booleans: true is the mode's second value.
template <auto Member, auto Yes, auto No>
int set_mode_bool(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->*Member = b ? Yes : No;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, yes_no(b));
        return 1;
}

int read_int_in(vx_bus_message *message, int min, int max, int *ret, bool *in_range) {
        int32_t v;
        if (int r = vx_bus_message_read(message, "i", &v); r < 0)
                return r;
        *ret = v;
        *in_range = v >= min && v <= max;
        return 0;
}

int set_log_level_max(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 7, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %i", name, v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->log_level_max = v;
        bus_setter_write_settingf(u, flags, name, "%s=%i", name, v);
        return 1;
}

int set_syslog_level(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 7, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Log level value out of range");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->syslog_priority = (c->syslog_priority & ~7) | v;
        bus_setter_write_settingf(u, flags, name, "SyslogLevel=%i", v);
        return 1;
}

int set_syslog_facility(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 127, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Log facility value out of range");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->syslog_priority = (v << 3) | (c->syslog_priority & 7);
        bus_setter_write_settingf(u, flags, name, "SyslogFacility=%i", v);
        return 1;
}

int set_oom_score_adjust(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, -1000, 1000, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "OOM score adjust value out of range");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->oom_score_adjust = v;
        c->oom_score_adjust_set = true;
        bus_setter_write_settingf(u, flags, name, "OOMScoreAdjust=%i", v);
        return 1;
}

int set_coredump_filter(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->coredump_filter = v;
        c->coredump_filter_set = true;
        bus_setter_write_settingf(u, flags, name, "CoredumpFilter=0x%" PRIx64, v);
        return 1;
}

int set_timer_slack(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->timer_slack_nsec = v;
        bus_setter_write_settingf(u, flags, name, "%s=%" PRIu64, name, v);
        return 1;
}

int set_nice(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, -20, 19, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid Nice value: %i", v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->nice = v;
        c->nice_set = true;
        bus_setter_write_settingf(u, flags, name, "Nice=%i", v);
        return 1;
}

int set_cpu_sched_policy(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int32_t v;
        if (int r = vx_bus_message_read(message, "i", &v); r < 0)
                return r;
        if (!IN_SET(v, SCHED_OTHER, SCHED_FIFO, SCHED_RR, SCHED_BATCH, SCHED_IDLE))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid CPU scheduling policy: %i", v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        OwnedStr s;
        if (int r = sched_policy_to_string_alloc(v, s.put()); r < 0)
                return r;
        c->cpu_sched_policy = v;
        // The stored priority must suit the new policy.
        c->cpu_sched_priority = std::clamp(c->cpu_sched_priority, sched_get_priority_min(v), sched_get_priority_max(v));
        c->cpu_sched_set = true;
        bus_setter_write_settingf(u, flags, name, "CPUSchedulingPolicy=%s", s.get());
        return 1;
}

int set_cpu_sched_priority(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 99, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid CPU scheduling priority: %i", v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->cpu_sched_priority = v;
        c->cpu_sched_set = true;
        bus_setter_write_settingf(u, flags, name, "CPUSchedulingPriority=%i", v);
        return 1;
}

// Class 0 asks for nothing; the kernel's default in its place is best effort, level 4.
void store_ioprio(ExecContext *c, int v) {
        c->ioprio = ioprio_normalize(v);
        c->ioprio_set = true;
}

int set_io_class(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 3, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid IO scheduling class: %i", v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        OwnedStr s;
        if (int r = ioprio_class_to_string_alloc(v, s.put()); r < 0)
                return r;
        store_ioprio(c, ioprio_prio_value(v, ioprio_prio_data(c->ioprio)));
        bus_setter_write_settingf(u, flags, name, "IOSchedulingClass=%s", s.get());
        return 1;
}

int set_io_priority(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 7, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid IO scheduling priority: %i", v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        store_ioprio(c, ioprio_prio_value(ioprio_prio_class(c->ioprio), v));
        bus_setter_write_settingf(u, flags, name, "IOSchedulingPriority=%i", v);
        return 1;
}

int set_secure_bits(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 255, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %i", name, v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        OwnedStr s;
        if (int r = secure_bits_to_string_alloc(v, s.put()); r < 0)
                return r;
        c->secure_bits = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, strempty(s.get()));
        return 1;
}

// A 64-bit mask whose names the formatter gives; the line names the set bits.
template <auto Format>
int set_named_mask(Unit *u, const char *name, uint64_t *p, vx_bus_message *message, UnitWriteFlags flags,
                   vx_bus_error *error) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        OwnedStr s;
        if (int r = Format(v, s.put()); r < 0) {
                if (r == -ENOMEM)
                        return r;
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %" PRIu64, name, v);
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, strempty(s.get()));
        return 1;
}

int format_namespaces(uint64_t v, char **ret) {
        return namespace_flags_to_string(static_cast<unsigned long>(v), ret);
}

int set_restrict_namespaces(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        uint64_t v = c->restrict_namespaces;
        int r = set_named_mask<format_namespaces>(u, name, &v, message, flags, error);
        if (r > 0)
                c->restrict_namespaces = static_cast<unsigned long>(v);
        return r;
}

int set_mount_flags(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!IN_SET(v, UINT64_C(0), static_cast<uint64_t>(MS_SHARED), static_cast<uint64_t>(MS_SLAVE),
                    static_cast<uint64_t>(MS_PRIVATE)))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %" PRIu64, name, v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->mount_propagation_flag = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, strempty(mount_propagation_flag_to_string(v)));
        return 1;
}

int set_numa_policy(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 4, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid NUMAPolicy value: %i", v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->numa_policy.type = v;
        // The loader takes the policy by name.
        bus_setter_write_settingf(u, flags, name, "NUMAPolicy=%s", mpol_to_string(v));
        return 1;
}

// "Limit<RESOURCE>" and "Limit<RESOURCE>Soft": the resource, or -1 for a name that is none.
int rlimit_of(const char *name, bool *soft) {
        const char *resource = startswith(name, "Limit");
        if (!resource)
                return -1;
        *soft = false;
        if (int z = rlimit_from_string(resource); z >= 0)
                return z;
        const char *suffix = endswith(resource, "Soft");
        if (!suffix)
                return -1;
        // A name longer than the buffer is no resource's.
        char hard[32];
        if (strnscpy(hard, sizeof hard, resource, suffix - resource) == 0)
                return -1;
        *soft = true;
        return rlimit_from_string(hard);
}

// Every "Limit<RESOURCE>" and "Limit<RESOURCE>Soft"; 0 for any other name.
int set_rlimit(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        bool soft;
        int resource = rlimit_of(name, &soft);
        if (resource < 0)
                return 0;
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        struct rlimit *&rl = unit_get_exec_context(u)->rlimit[resource];
        if (!rl) {
                rl = static_cast<struct rlimit *>(malloc(sizeof(struct rlimit)));
                if (!rl)
                        return -ENOMEM;
                *rl = {v, v};
        } else if (soft)
                rl->rlim_cur = v;
        else
                rl->rlim_max = v;
        OwnedStr s;
        if (int r = rlimit_format(rl, s.put()); r < 0)
                return r;
        OwnedStr key{strjoin("Limit", rlimit_to_string(resource))};
        if (!key)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, key.get(), "%s=%s", key.get(), s.get());
        return 1;
}

int set_working_directory(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        bool missing_ok = false, home = false;
        OwnedStr path;
        if (!isempty(s)) {
                if (s[0] == '-') {
                        missing_ok = true;
                        s++;
                }
                if (streq(s, "~"))
                        home = true;
                else if (s[0] == '/') {
                        path.reset(strdup(s));
                        if (!path)
                                return -ENOMEM;
                        path_simplify(path.get());
                        if (!path_is_normalized(path.get()))
                                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                              "WorkingDirectory= expects a normalized path or '~'");
                } else
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "WorkingDirectory= expects an absolute path or '~'");
        }
        if (path)
                if (int r = bus_setter_check_text(name, path.get(), flags, error); r < 0)
                        return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        free(c->working_directory);
        c->working_directory = path.release();
        c->working_directory_missing_ok = missing_ok;
        c->working_directory_home = home;
        bus_setter_write_settingf(u, flags | UNIT_ESCAPE_SPECIFIERS, name, "WorkingDirectory=%s%s",
                                  missing_ok ? "-" : "", home ? "~" : strempty(c->working_directory));
        return 1;
}

int set_supplementary_groups(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        for (const char *g : strv_range(l.get())) {
                if (isempty(g))
                        continue;
                if (!valid_user_group_name(
                            g, ValidUserFlags(VALID_USER_RELAX | VALID_USER_ALLOW_NUMERIC | VALID_USER_WARN)))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "Invalid supplementary group names");
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (strv_isempty(l.get())) {
                c->supplementary_groups = strv_free(c->supplementary_groups);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        for (const char *g : strv_range(l.get()))
                if (!isempty(g) && !strv_contains(c->supplementary_groups, g))
                        if (int r = strv_extend(&c->supplementary_groups, g); r < 0)
                                return r;
        OwnedStr joined{strv_join(c->supplementary_groups, " ")};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags | UNIT_ESCAPE_SPECIFIERS, name, "%s=%s", name, joined.get());
        return 1;
}

// CPUAffinity= and NUMAMask=: the bus's bytes added to the stored set, or an empty array clearing it.
int set_cpu_set(Unit *u, CPUSet *set, const char *name, vx_bus_message *message, UnitWriteFlags flags) {
        const void *bytes;
        size_t n;
        if (int r = vx_bus_message_read_array(message, 'y', &bytes, &n); r < 0)
                return r;
        CPUSet add = {};
        if (int r = cpu_set_from_dbus(static_cast<const uint8_t *>(bytes), n, &add); r < 0)
                return r;
        CPUSetGuard guard{&add};
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (n == 0) {
                cpu_set_reset(set);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        if (int r = cpu_set_add_all(set, &add); r < 0)
                return r;
        OwnedStr s{cpu_set_to_string(&add)};
        if (!s)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, s.get());
        return 1;
}

int set_cpu_affinity(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        return set_cpu_set(u, &c->cpu_set, name, message, flags);
}

int set_numa_mask(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        return set_cpu_set(u, &c->numa_policy.nodes, name, message, flags);
}

int set_cpu_affinity_from_numa(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->cpu_affinity_from_numa = b;
        if (b) {
                bus_setter_write_settingf(u, flags, name, "%s=%s", "CPUAffinity", "numa");
                return 1;
        }
        // "CPUAffinity=numa" read earlier is undone by the reset; the stored set follows it.
        bus_setter_write_settingf(u, flags, name, "CPUAffinity=");
        if (c->cpu_set.set) {
                OwnedStr s{cpu_set_to_string(&c->cpu_set)};
                if (!s)
                        return -ENOMEM;
                bus_setter_write_settingf(u, flags, name, "CPUAffinity=%s", s.get());
        }
        return 1;
}

// SELinux labels never begin with "-", which the loader reads as the ignore-failure prefix.
int set_selinux_context(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (s[0] == '-')
                return bus_setter_invalid_setting(error, name, s);
        if (int r = bus_setter_check_text(name, s, flags | UNIT_ESCAPE_SPECIFIERS, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = free_and_strdup(&c->selinux_context, isempty(s) ? nullptr : s); r < 0)
                return r;
        bus_setter_write_settingf(u, flags | UNIT_ESCAPE_SPECIFIERS, name, "%s=%s", name, s);
        return 1;
}

// Fields inside nested records, which a member pointer cannot reach.
int set_log_ratelimit_interval(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        return bus_set_transient_usec(u, name, &c->log_ratelimit.interval, message, flags, error);
}
int set_log_ratelimit_burst(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        return bus_set_transient_unsigned(u, name, &c->log_ratelimit.burst, message, flags, error);
}
template <ExecDirectoryType T>
int set_directory_mode(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        return bus_set_transient_mode_t(u, name, &c->directories[T].mode, message, flags, error);
}

// "NAME=" lines of the entries of l, each of few enough that the line stays far below what the unit-file
// reader takes (1 MiB): a list of a hundred thousand entries must read back after a reload. NULL when out
// of memory.
char *setting_lines(const char *name, char **l, UnitWriteFlags escape) {
        constexpr size_t kLineMax = 128 * 1024;
        OwnedStr text;
        for (size_t i = 0; l[i];) {
                // Escaping makes at most four bytes of one.
                size_t j = i, size = 0;
                while (l[j] && (j == i || size + 4 * strlen(l[j]) + 3 <= kLineMax))
                        size += 4 * strlen(l[j++]) + 3;
                char *rest = l[j];
                l[j] = nullptr; // the entries of this line alone
                OwnedStr joined{unit_concat_strv(l + i, escape)};
                l[j] = rest;
                if (!joined || !strextend(inout(text), text ? "\n" : "", name, "=", joined.get()))
                        return nullptr;
                i = j;
        }
        return text.release();
}

// Entries of one Environment=, UnsetEnvironment= or PassEnvironment= property: more than a process's
// environment can hold (execve() takes a quarter of the stack limit, 2 MiB by default), refused before they
// are read on, so that one call cannot keep the manager busy for long.
constexpr size_t ENV_SETTING_ENTRIES_MAX = 256 * 1024;

// Environment=, UnsetEnvironment= and PassEnvironment=: new entries merged in, or an empty array clears.
template <auto Member, bool (*Valid)(char **), const char *Error, bool Assignments, UnitWriteFlags Escape>
int set_env_list(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        char what[64];
        (void) snprintf(what, sizeof what, "%s= entries", name);
        if (int r = bus_message_read_strv_bounded(message, what, ENV_SETTING_ENTRIES_MAX, SIZE_MAX, error, l.put());
            r < 0)
                return r;
        if (!Valid(l.get()))
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, Error);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        char **&field = c->*Member;
        if (strv_isempty(l.get())) {
                field = strv_free(field);
                strv_env_replace_run_reset();
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        // Within one call each assignment goes in through an index of the list's names: many Environment=
        // properties then cost linear time, not a merge of the whole list each.
        static constexpr char run_tag = 0;
        if constexpr (Assignments) {
                if (uint64_t run = bus_unit_set_properties_run(); run != 0)
                        for (const char *x : strv_range(l.get())) {
                                char *copy = strdup(x);
                                if (!copy)
                                        return -ENOMEM;
                                if (int r = strv_env_replace_consume_in_run(&field, copy, &run_tag, run); r < 0)
                                        return r;
                        }
                else {
                        char **merged = strv_env_merge(field, l.get());
                        if (!merged)
                                return -ENOMEM;
                        strv_free(field);
                        field = merged;
                }
        } else if (int r = strv_extend_strv(&field, l.get(), true); r < 0)
                return r;
        OwnedStr lines{setting_lines(name, l.get(), Escape)};
        if (!lines)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, name, "%s", lines.get());
        return 1;
}

constexpr char kBadEnvironment[] = "Invalid environment block.",
               kBadUnsetEnvironment[] = "Invalid UnsetEnvironment= list.",
               kBadPassEnvironment[] = "Invalid PassEnvironment= block.";
constexpr UnitWriteFlags kEscapeSC = UnitWriteFlags(UNIT_ESCAPE_SPECIFIERS | UNIT_ESCAPE_C);

// Lines that belong together are written one by one: the dispatcher runs only while a transient unit
// is created, so they all go into its open file.
int write_environment_file(Unit *u, UnitWriteFlags flags, const char *entry) {
        OwnedStr escaped{strreplace(entry, "%", "%%")};
        if (!escaped)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, "EnvironmentFile", "EnvironmentFile=%s", escaped.get());
        return 0;
}

int set_environment_files(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        constexpr char key[] = "EnvironmentFile";
        if (int r = vx_bus_message_enter_container(message, 'a', "(sb)"); r < 0)
                return r;
        OwnedStrv added;
        const char *path;
        int missing_ok;
        int r;
        while ((r = vx_bus_message_read(message, "(sb)", &path, &missing_ok)) > 0) {
                if (!path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path %s is not absolute.", path);
                if (int k = bus_setter_check_text(key, path, flags, error); k < 0)
                        return k;
                char *entry = strjoin(missing_ok ? "-" : "", path);
                if (!entry || strv_consume(inout(added), entry) < 0)
                        return -ENOMEM;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (strv_isempty(added.get())) {
                c->environment_files = strv_free(c->environment_files);
                bus_setter_write_settingf(u, flags, key, "EnvironmentFile=");
                return 1;
        }
        // The reset, then the whole list: the old entries and the new ones.
        bus_setter_write_settingf(u, flags, key, "EnvironmentFile=");
        for (const char *f : strv_range(c->environment_files))
                if (int k = write_environment_file(u, flags, f); k < 0)
                        return k;
        for (const char *f : strv_range(added.get()))
                if (int k = write_environment_file(u, flags, f); k < 0)
                        return k;
        for (const char *f : strv_range(added.get()))
                if (!strv_contains(c->environment_files, f))
                        if (int k = strv_extend(&c->environment_files, f); k < 0)
                                return k;
        return 1;
}

int set_set_credential(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool encrypted = endswith(name, "Encrypted");
        if (int r = vx_bus_message_enter_container(message, 'a', "(say)"); r < 0)
                return r;
        bool any = false;
        int r;
        while ((r = vx_bus_message_enter_container(message, 'r', "say")) > 0) {
                const char *id;
                const void *data;
                size_t size;
                if (r = vx_bus_message_read(message, "s", &id); r < 0)
                        return r;
                if (r = vx_bus_message_read_array(message, 'y', &data, &size); r < 0)
                        return r;
                if (r = vx_bus_message_exit_container(message); r < 0)
                        return r;
                any = true;
                if (!credential_name_valid(id))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Credential ID is invalid: %s", id);
                // A larger value could not be handed to the unit's processes: the unit would never start.
                if (size_t max = exec_context_set_credential_max_size(id); size > max)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Credential %s holds %zu bytes, more than the %zu a unit's processes "
                                                 "can be given.",
                                                 id, size, max);
                if (!unit_write_flags_is_applying(flags))
                        continue;
                void *copy = memdup(data, size);
                if (!copy && size > 0)
                        return -ENOMEM;
                if (r = exec_context_put_set_credential(c, id, copy, size, encrypted); r < 0)
                        return r;
                // The encrypted form is read back as Base64; the plain one as C-escaped text.
                OwnedSecret<char> text;
                if (encrypted) {
                        if (base64mem(data, size, text.put()) < 0)
                                return -ENOMEM;
                } else {
                        text.reset(cescape_length(static_cast<const char *>(data), size));
                        if (!text)
                                return -ENOMEM;
                }
                OwnedStr escaped_id{strreplace(id, "%", "%%")};
                if (!escaped_id)
                        return -ENOMEM;
                OwnedSecret<char> line{strjoin(name, "=", escaped_id.get(), ":", text.get())};
                if (!line)
                        return -ENOMEM;
                // Anyone may read unit files: a file holding a secret is its owner's alone.
                int k = unit_write_setting_mode(u, flags, name, line.get(), 0600);
                if (k < 0)
                        log_unit_warning_errno(
                                u, k, "Failed to write setting %s, the change lasts until the next reload: %m", name);
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!any && unit_write_flags_is_applying(flags)) {
                c->set_credentials = hashmap_free(c->set_credentials);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
        }
        return 1;
}

bool credential_source_valid(const char *s) {
        if (s[0] == '/')
                return path_is_normalized(s);
        return credential_name_valid(s);
}

int set_load_credential(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool encrypted = endswith(name, "Encrypted");
        if (int r = vx_bus_message_enter_container(message, 'a', "(ss)"); r < 0)
                return r;
        bool any = false;
        const char *id, *source;
        int r;
        while ((r = vx_bus_message_read(message, "(ss)", &id, &source)) > 0) {
                any = true;
                if (!credential_name_valid(id))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Credential ID is invalid: %s", id);
                if (!credential_source_valid(source))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Credential source is invalid: %s",
                                                 source);
                if (int k = bus_setter_check_text(name, source, flags, error); k < 0)
                        return k;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                if (int k = exec_context_put_load_credential(c, id, source, encrypted); k < 0)
                        return k;
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s:%s", name, id,
                                          source);
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!any && unit_write_flags_is_applying(flags)) {
                c->load_credentials = hashmap_free(c->load_credentials);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
        }
        return 1;
}

int set_import_credential(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool ex = streq(name, "ImportCredentialEx");
        constexpr char key[] = "ImportCredential";
        if (int r = vx_bus_message_enter_container(message, 'a', ex ? "(ss)" : "s"); r < 0)
                return r;
        bool any = false;
        int r;
        for (;;) {
                const char *glob, *rename = "";
                r = ex ? vx_bus_message_read(message, "(ss)", &glob, &rename)
                       : vx_bus_message_read(message, "s", &glob);
                if (r <= 0)
                        break;
                any = true;
                if (!credential_glob_valid(glob))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Credential name or glob is invalid: %s", glob);
                if (!isempty(rename) && !credential_name_valid(rename))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Credential name is invalid: %s",
                                                 rename);
                if (!unit_write_flags_is_applying(flags))
                        continue;
                if (int k = exec_context_put_import_credential(c, glob, rename); k < 0)
                        return k;
                bool renamed = !isempty(rename);
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), key,
                                          "ImportCredential=%s%s%s", glob, renamed ? ":" : "", renamed ? rename : "");
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!any && unit_write_flags_is_applying(flags)) {
                c->import_credentials = ordered_set_free(c->import_credentials);
                bus_setter_write_settingf(u, flags, key, "ImportCredential=");
        }
        return 1;
}

constexpr const char *kStreamKey[] = {"StandardInput", "StandardOutput", "StandardError"};
constexpr const char *kStreamDefault[] = {"stdin", "stdout", "stderr"};

template <int Fd>
int set_stdio_fdname(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!isempty(s) && !fdname_is_valid(s))
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Invalid file descriptor name");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = free_and_strdup(&c->stdio_fdname[Fd], isempty(s) ? nullptr : s); r < 0)
                return r;
        if constexpr (Fd == STDIN_FILENO)
                c->std_input = EXEC_INPUT_NAMED_FD;
        else if constexpr (Fd == STDOUT_FILENO)
                c->std_output = EXEC_OUTPUT_NAMED_FD;
        else
                c->std_error = EXEC_OUTPUT_NAMED_FD;
        const char *effective = c->stdio_fdname[Fd] ? c->stdio_fdname[Fd] : kStreamDefault[Fd];
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=fd:%s", kStreamKey[Fd],
                                  effective);
        return 1;
}

constexpr char kFile[] = "file", kAppend[] = "append", kTruncate[] = "truncate";

template <int Fd, int Type, const char *Kind>
int set_stdio_file(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!isempty(s)) {
                if (!path_is_absolute(s))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path %s is not absolute", s);
                if (!path_is_normalized(s))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path %s is not normalized", s);
        }
        if (int r = bus_setter_check_text(name, s, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = free_and_strdup(&c->stdio_file[Fd], isempty(s) ? nullptr : s); r < 0)
                return r;
        if constexpr (Fd == STDIN_FILENO)
                c->std_input = static_cast<ExecInput>(Type);
        else if constexpr (Fd == STDOUT_FILENO)
                c->std_output = static_cast<ExecOutput>(Type);
        else
                c->std_error = static_cast<ExecOutput>(Type);
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s:%s", kStreamKey[Fd],
                                  Kind, s);
        return 1;
}

constexpr size_t kStdinDataMax = 64 * 1024 * 1024;

int set_stdin_data(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        const void *data;
        size_t size;
        if (int r = vx_bus_message_read_array(message, 'y', &data, &size); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (size == 0) {
                free(c->stdin_data);
                c->stdin_data = nullptr;
                c->stdin_data_size = 0;
                bus_setter_write_settingf(u, flags, name, "StandardInputData=");
                return 1;
        }
        if (c->stdin_data_size + size < c->stdin_data_size || c->stdin_data_size + size > kStdinDataMax)
                return -E2BIG;
        OwnedStr text;
        if (base64mem(data, size, text.put()) < 0)
                return -ENOMEM;
        void *grown = realloc(c->stdin_data, c->stdin_data_size + size);
        if (!grown)
                return -ENOMEM;
        memcpy(static_cast<char *>(grown) + c->stdin_data_size, data, size);
        c->stdin_data = grown;
        c->stdin_data_size += size;
        bus_setter_write_settingf(u, flags, name, "StandardInputData=%s", text.get());
        return 1;
}

int set_log_extra_fields(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        if (int r = vx_bus_message_enter_container(message, 'a', "ay"); r < 0)
                return r;
        bool any = false;
        for (;;) {
                const void *p;
                size_t n;
                int r = vx_bus_message_read_array(message, 'y', &p, &n);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                any = true;
                const char *f = static_cast<const char *>(p);
                if (memchr(f, 0, n))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "Journal field contains zero byte");
                const char *eq = static_cast<const char *>(memchr(f, '=', n));
                if (!eq)
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "Journal field contains no '=' character");
                if (!journal_field_valid(f, eq - f, false))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Journal field invalid");
                OwnedStr field{strndup(f, n)};
                if (!field)
                        return -ENOMEM;
                if (!utf8_is_valid(field.get()))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "Journal field is not valid UTF-8");
                if (!unit_write_flags_is_applying(flags))
                        continue;
                struct iovec *grown = static_cast<struct iovec *>(
                        reallocarray(c->log_extra_fields, c->n_log_extra_fields + 1, sizeof(struct iovec)));
                if (!grown)
                        return -ENOMEM;
                c->log_extra_fields = grown;
                char *copy = field.release();
                c->log_extra_fields[c->n_log_extra_fields++] = {copy, n};
                // The loader splits the value into words: quoted, a field with blanks stays one.
                OwnedStr escaped{cescape(copy)};
                if (!escaped)
                        return -ENOMEM;
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name,
                                          "LogExtraFields=\"%s\"", escaped.get());
        }
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!any && unit_write_flags_is_applying(flags)) {
                exec_context_free_log_extra_fields(c);
                bus_setter_write_settingf(u, flags, name, "LogExtraFields=");
        }
        return 1;
}

int set_log_filter_patterns(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        if (int r = vx_bus_message_enter_container(message, 'a', "(bs)"); r < 0)
                return r;
        OwnedStrv allowed, denied;
        int allow;
        const char *pattern;
        int r;
        while ((r = vx_bus_message_read(message, "(bs)", &allow, &pattern)) > 0) {
                if (isempty(pattern))
                        continue;
                if (int k = pattern_compile_and_log(pattern, PATTERN_COMPILE_CASE_AUTO, nullptr); k < 0)
                        return k;
                if (int k = bus_setter_check_text(name, pattern, flags, error); k < 0)
                        return k;
                if (int k = strv_extend(inout(allow ? allowed : denied), pattern); k < 0)
                        return k;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (strv_isempty(allowed.get()) && strv_isempty(denied.get())) {
                c->log_filter_allowed_patterns = set_free_free(c->log_filter_allowed_patterns);
                c->log_filter_denied_patterns = set_free_free(c->log_filter_denied_patterns);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        for (const char *p : strv_range(allowed.get())) {
                if (int k = set_put_strdup(&c->log_filter_allowed_patterns, p); k < 0)
                        return k;
                bus_setter_write_settingf(u, flags, name, "%s=%s", name, p);
        }
        for (const char *p : strv_range(denied.get())) {
                if (int k = set_put_strdup(&c->log_filter_denied_patterns, p); k < 0)
                        return k;
                bus_setter_write_settingf(u, flags, name, "%s=~%s", name, p);
        }
        return 1;
}

int set_log_namespace(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!isempty(s) && !log_namespace_name_valid(s))
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Log namespace name not valid");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = free_and_strdup(&c->log_namespace, isempty(s) ? nullptr : s); r < 0)
                return r;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, s);
        return 1;
}

// The root image's partition options ("a(ss)"), appended to the stored ones.
int set_root_image_options(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        MountOptions *read = nullptr;
        OwnedStr text;
        if (int r = bus_read_mount_options(message, error, &read, text.put(), " "); r < 0)
                return r;
        OwnedMountOptions added{read};
        if (text)
                if (int r = bus_setter_check_text(name, text.get(), flags, error); r < 0)
                        return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (!added) {
                c->root_image_options = mount_options_free_all(c->root_image_options);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        MountOptions *add = added.release();
        list_join(&c->root_image_options, &add);
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s", name, text.get());
        return 1;
}

// RootHash= and RootHashSignature= take bytes or a path; each form drops the other.
struct VerityField {
        void *ExecContext::*bytes;
        size_t ExecContext::*size;
        char *ExecContext::*path;
};
constexpr VerityField kRootHash = {&ExecContext::root_hash, &ExecContext::root_hash_size, &ExecContext::root_hash_path};
constexpr VerityField kRootHashSig = {&ExecContext::root_hash_sig, &ExecContext::root_hash_sig_size,
                                      &ExecContext::root_hash_sig_path};

void drop_verity_bytes(ExecContext *c, const VerityField &f) {
        free(c->*f.bytes);
        c->*f.bytes = nullptr;
        c->*f.size = 0;
}

template <bool Signature>
int set_verity_bytes(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        const VerityField &f = Signature ? kRootHashSig : kRootHash;
        const void *data;
        size_t n;
        if (int r = vx_bus_message_read_array(message, 'y', &data, &n); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (n == 0) {
                drop_verity_bytes(c, f);
                free_and_clear(c->*f.path);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        OwnedStr text;
        if (Signature) {
                if (base64mem(data, n, text.put()) < 0)
                        return -ENOMEM;
        } else {
                text.reset(hexmem(data, n));
                if (!text)
                        return -ENOMEM;
        }
        void *copy = memdup(data, n);
        if (!copy)
                return -ENOMEM;
        drop_verity_bytes(c, f);
        c->*f.bytes = copy;
        c->*f.size = n;
        free_and_clear(c->*f.path);
        bus_setter_write_settingf(u, flags, name, Signature ? "%s=base64:%s" : "%s=%s", name, text.get());
        return 1;
}

template <bool Signature>
int set_verity_path(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const VerityField &f = Signature ? kRootHashSig : kRootHash;
        int r = bus_set_transient_path(u, Signature ? "RootHashSignature" : "RootHash", &(c->*f.path), message, flags,
                                       error);
        if (r > 0 && unit_write_flags_is_applying(flags))
                drop_verity_bytes(c, f);
        return r;
}

// One field of a MountImages=/ExtensionImages= or exec directory line. The loader splits entries at
// blanks (quotes honoured) and fields at ":" (C escapes and escaped ":" decoded), so blanks and quotes go
// as \xNN.
char *escape_field(const char *s) {
        size_t n = strlen(s);
        // No byte takes more than four.
        if (n > (SIZE_MAX - 1) / 4)
                return nullptr;
        char *out = malloc_array<char>(4 * n + 1);
        if (!out)
                return nullptr;
        char *p = out;
        for (; *s; s++) {
                unsigned char ch = static_cast<unsigned char>(*s);
                if (ch == '\\' || ch == ':') {
                        *p++ = '\\';
                        *p++ = *s;
                } else if (ch <= ' ' || ch == 0x7f || ch == '"' || ch == '\'') {
                        *p++ = '\\';
                        *p++ = 'x';
                        *p++ = hexchar(ch >> 4);
                        *p++ = hexchar(ch);
                } else
                        *p++ = *s;
        }
        *p = 0;
        return out;
}

// Appends the separator (unless *text is still empty) and the escaped field. Returns 0 or -ENOMEM.
int extend_field(char **text, const char *separator, const char *s) {
        OwnedStr escaped{escape_field(s)};
        if (!escaped || !strextend_with_separator(text, separator, escaped.get()))
                return -ENOMEM;
        return 0;
}

// The entry after its "-" and then "+" prefixes.
char *path_list_path(char *entry) {
        if (*entry == '-')
                entry++;
        if (*entry == '+')
                entry++;
        return entry;
}

char ***path_list_of(ExecContext *c, const char *name) {
        if (streq(name, "ReadWriteDirectories") || streq(name, "ReadWritePaths"))
                return &c->read_write_paths;
        if (streq(name, "ReadOnlyDirectories") || streq(name, "ReadOnlyPaths"))
                return &c->read_only_paths;
        if (streq(name, "ExecPaths"))
                return &c->exec_paths;
        if (streq(name, "NoExecPaths"))
                return &c->no_exec_paths;
        if (streq(name, "ExtensionDirectories"))
                return &c->extension_directories;
        return &c->inaccessible_paths;
}

// The mount-namespace path lists: the line names only the entries that are new to the list, as the
// loader appends every one it reads.
int set_path_list(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        for (char **i = l.get(); i && *i; i++) {
                char *entry = *i, *path = path_list_path(entry);
                if (!path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s", name);
                path_simplify(path);
                if (int r = bus_setter_check_text(name, entry, flags, error); r < 0)
                        return r;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        char ***list = path_list_of(c, name);
        if (strv_isempty(l.get())) {
                *list = strv_free(*list);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        // The new entries, borrowed from l.
        Owned<char *, free> added{malloc_array<char *>(strv_length(l.get()) + 1)};
        if (!added)
                return -ENOMEM;
        size_t n = 0;
        for (char *entry : strv_range(l.get())) {
                if (strv_contains(*list, entry))
                        continue;
                if (int r = strv_extend(list, entry); r < 0)
                        return r;
                added.get()[n++] = entry;
        }
        added.get()[n] = nullptr;
        // Each entry is quoted: a backslash goes before quotes and backslashes within it.
        OwnedStr joined{
                unit_concat_strv(added.get(), UnitWriteFlags(UNIT_ESCAPE_SPECIFIERS | UNIT_ESCAPE_EXEC_SYNTAX))};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, joined.get());
        return 1;
}

// The loader appends what each line names: the reset line goes first, then the whole list.
int set_exec_search_path(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        for (const char *p : strv_range(l.get())) {
                if (!path_is_absolute(p) || !path_is_normalized(p) || strchr(p, ':'))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s", name);
                if (int r = bus_setter_check_text(name, p, flags, error); r < 0)
                        return r;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        UnitWriteFlags esc = UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS);
        if (strv_isempty(l.get())) {
                c->exec_search_path = strv_free(c->exec_search_path);
                bus_setter_write_settingf(u, esc, name, "ExecSearchPath=");
                return 1;
        }
        if (int r = strv_extend_strv(&c->exec_search_path, l.get(), true); r < 0)
                return r;
        OwnedStr joined{strv_join(c->exec_search_path, ":")};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, esc, name, "ExecSearchPath=");
        bus_setter_write_settingf(u, esc, name, "ExecSearchPath=%s", joined.get());
        return 1;
}

template <ExecDirectoryType T>
int set_directories(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        for (const char *p : strv_range(l.get())) {
                if (!path_is_normalized(p))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s= path is not normalized: %s", name,
                                                 p);
                if (path_is_absolute(p))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s= path is absolute: %s", name, p);
                if (path_startswith(p, "private"))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s= path can't be 'private': %s", name,
                                                 p);
                if (int r = bus_setter_check_text(name, p, flags, error); r < 0)
                        return r;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        ExecDirectory *d = &c->directories[T];
        if (strv_isempty(l.get())) {
                exec_directory_done(d);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        for (const char *p : strv_range(l.get()))
                if (exec_directory_add(d, p, nullptr, ExecDirectoryFlags(0)) < 0)
                        return log_oom();
        exec_directory_sort(d);
        // A ":" would start the symlink field.
        OwnedStr joined;
        for (const char *p : strv_range(l.get()))
                if (int r = extend_field(inout(joined), " ", p); r < 0)
                        return r;
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s", name, joined.get());
        return 1;
}

// A relative path of a directory symlink entry: the checks in their order, with the entry's side.
int check_symlink_path(const char *side, const char *p, vx_bus_error *error) {
        if (!path_is_valid(p))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s path %s is not valid.", side, p);
        if (path_is_absolute(p))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s path %s is absolute.", side, p);
        if (!path_is_normalized(p))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s path %s is not normalized.", side, p);
        return 0;
}

template <ExecDirectoryType T>
int set_directory_symlinks(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *key = exec_directory_type_to_string(T);
        ExecDirectory *d = &c->directories[T];
        if (int r = vx_bus_message_enter_container(message, 'a', "(sst)"); r < 0)
                return r;
        const char *path, *symlink;
        uint64_t f;
        bool any = false;
        int r;
        while ((r = vx_bus_message_read(message, "(sst)", &path, &symlink, &f)) > 0) {
                if (f > 1)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Invalid 'flags' parameter '%" PRIu64 "'", f);
                if (int k = check_symlink_path("Source", path, error); k < 0)
                        return k;
                if (!isempty(symlink))
                        if (int k = check_symlink_path("Destination", symlink, error); k < 0)
                                return k;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                if (exec_directory_add(d, path, isempty(symlink) ? nullptr : symlink, ExecDirectoryFlags(f)) < 0)
                        return log_oom();
                any = true;
                OwnedStr escaped_path{escape_field(path)}, escaped_symlink{escape_field(symlink)};
                if (!escaped_path || !escaped_symlink)
                        return -ENOMEM;
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), key, "%s=%s%s%s%s", key,
                                          escaped_path.get(), !isempty(symlink) || (f & 1) ? ":" : "",
                                          escaped_symlink.get(), f & 1 ? ":ro" : "");
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (any)
                exec_directory_sort(d);
        return 1;
}

// A bind-mount path as the loader's field splitter reads it back: a backslash before each character
// that would end the field or start a quote.
char *escape_bind_path(const char *p) {
        return shell_escape(p, ": \t\"'");
}

int set_bind_paths(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        if (int r = vx_bus_message_enter_container(message, 'a', "(ssbt)"); r < 0)
                return r;
        const char *source, *destination;
        int ignore_enoent;
        uint64_t mount_flags;
        bool any = false;
        int r;
        while ((r = vx_bus_message_read(message, "(ssbt)", &source, &destination, &ignore_enoent, &mount_flags)) > 0) {
                any = true;
                if (!path_is_absolute(source))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Source path %s is not absolute.",
                                                 source);
                if (!path_is_absolute(destination))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Destination path %s is not absolute.",
                                                 destination);
                if (mount_flags & ~static_cast<uint64_t>(MS_REC))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Unknown mount flags.");
                for (const char *p : {source, destination})
                        if (int k = bus_setter_check_text(name, p, flags, error); k < 0)
                                return k;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                BindMount b = {};
                b.source = const_cast<char *>(source);
                b.destination = const_cast<char *>(destination);
                b.read_only = strstr(name, "ReadOnly");
                b.recursive = mount_flags & MS_REC;
                b.ignore_enoent = ignore_enoent;
                if (int k = bind_mount_add(&c->bind_mounts, &c->n_bind_mounts, &b); k < 0)
                        return k;
                OwnedStr s{escape_bind_path(source)}, d{escape_bind_path(destination)};
                if (!s || !d)
                        return -ENOMEM;
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s%s:%s:%s",
                                          name, ignore_enoent ? "-" : "", s.get(), d.get(),
                                          b.recursive ? "rbind" : "norbind");
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!any && unit_write_flags_is_applying(flags)) {
                bind_mount_free_many(c->bind_mounts, c->n_bind_mounts);
                c->bind_mounts = nullptr;
                c->n_bind_mounts = 0;
                bus_setter_write_settingf(u, flags, name, "%s=", name);
        }
        return 1;
}

int set_temporary_filesystems(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                              vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        if (int r = vx_bus_message_enter_container(message, 'a', "(ss)"); r < 0)
                return r;
        const char *path, *options;
        bool any = false;
        int r;
        while ((r = vx_bus_message_read(message, "(ss)", &path, &options)) > 0) {
                any = true;
                if (!path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Mount point %s is not absolute.",
                                                 path);
                for (const char *t : {path, options})
                        if (int k = bus_setter_check_text(name, t, flags, error); k < 0)
                                return k;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                if (int k = temporary_filesystem_add(&c->temporary_filesystems, &c->n_temporary_filesystems, path,
                                                     options);
                    k < 0)
                        return k;
                // The loader takes the entry apart at blanks and quotes, then cuts the path off at the first
                // ":", honouring a backslash before the next character each time.
                OwnedStr in_entry{shell_escape(path, ":")};
                if (!in_entry)
                        return -ENOMEM;
                OwnedStr p{shell_escape(in_entry.get(), " \t\"'")}, o{shell_escape(options, " \t\"'")};
                if (!p || !o)
                        return -ENOMEM;
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s:%s", name,
                                          p.get(), o.get());
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!any && unit_write_flags_is_applying(flags)) {
                temporary_filesystem_free_many(c->temporary_filesystems, c->n_temporary_filesystems);
                c->temporary_filesystems = nullptr;
                c->n_temporary_filesystems = 0;
                bus_setter_write_settingf(u, flags, name, "%s=", name);
        }
        return 1;
}

struct MountImageList {
        MountImage *images = nullptr;
        size_t n = 0;
        ~MountImageList() { mount_image_free_many(images, &n); }
};

// Every entry is read and checked before any is stored, and they all go on one line.
template <bool Extension>
int set_images(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *entry = Extension ? "sba(ss)" : "ssba(ss)";
        if (int r = vx_bus_message_enter_container(message, 'a', Extension ? "(sba(ss))" : "(ssba(ss))"); r < 0)
                return r;
        OwnedStr text;
        MountImageList collected;
        int r;
        while ((r = vx_bus_message_enter_container(message, 'r', entry)) > 0) {
                const char *source, *destination = nullptr;
                int ignore_enoent;
                r = Extension ? vx_bus_message_read(message, "sb", &source, &ignore_enoent)
                              : vx_bus_message_read(message, "ssb", &source, &destination, &ignore_enoent);
                if (r < 0)
                        return r;
                if (!path_is_absolute(source))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Source path %s is not absolute.",
                                                 source);
                if (!path_is_normalized(source))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Source path %s is not normalized.",
                                                 source);
                if (!Extension) {
                        if (!path_is_absolute(destination))
                                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                         "Destination path %s is not absolute.", destination);
                        if (!path_is_normalized(destination))
                                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                         "Destination path %s is not normalized.", destination);
                }
                if (!strextend_with_separator(inout(text), " ", ignore_enoent ? "-" : ""))
                        return -ENOMEM;
                if (r = extend_field(inout(text), nullptr, source); r < 0)
                        return r;
                if (!Extension)
                        if (r = extend_field(inout(text), ":", destination); r < 0)
                                return r;
                MountOptions *options = nullptr;
                if (r = bus_read_mount_options(message, error, &options, nullptr, ":"); r < 0)
                        return r;
                OwnedMountOptions owned{options};
                for (const MountOptions *o = options; o; o = o->next) {
                        if (r = extend_field(inout(text), ":", partition_designator_to_string(o->designator)); r < 0)
                                return r;
                        if (r = extend_field(inout(text), ":", strempty(o->options)); r < 0)
                                return r;
                }
                if (r = vx_bus_message_exit_container(message); r < 0)
                        return r;
                MountImage image = {};
                image.source = const_cast<char *>(source);
                image.destination = const_cast<char *>(destination);
                image.mount_options = options;
                image.ignore_enoent = ignore_enoent;
                image.type = Extension ? MOUNT_IMAGE_EXTENSION : MOUNT_IMAGE_DISCRETE;
                if (r = mount_image_add(&collected.images, &collected.n, &image); r < 0)
                        return r;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        MountImage *&images = Extension ? c->extension_images : c->mount_images;
        size_t &n = Extension ? c->n_extension_images : c->n_mount_images;
        if (collected.n == 0) {
                images = mount_image_free_many(images, &n);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        for (size_t i = 0; i < collected.n; i++)
                if (int k = mount_image_add(&images, &n, &collected.images[i]); k < 0)
                        return k;
        // The fields carry their own escapes: a C escape of the whole line would double them.
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s", name, text.get());
        return 1;
}

template <ImagePolicy *ExecContext::*Member>
int set_image_policy(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        Owned<ImagePolicy, free> policy;
        if (int r = image_policy_from_string(s, policy.put()); r < 0) {
                if (r == -ENOMEM)
                        return r;
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Failed to parse image policy string: %s", s);
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        OwnedStr text;
        if (int r = image_policy_to_string(policy.get(), true, text.put()); r < 0)
                return r;
        free(c->*Member);
        c->*Member = policy.release();
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, text.get());
        return 1;
}

bool syscall_name_resolves(const char *name) {
        if (name[0] == '@')
                return syscall_filter_set_find(name);
        return seccomp_syscall_resolve_name(name) != __NR_SCMP_ERROR;
}

// An entry of SystemCallFilter= ("name" or "name:errno") or of SystemCallLog= (the name alone): its call
// or group, pointing into the entry or into buf, and its errno, -1 for none.
struct SyscallEntry {
        OwnedStr buf;
        const char *name;
        int error;
};

// Returns 0, -EINVAL for an entry the setting refuses, or -ENOMEM.
template <bool Filter>
int split_syscall_entry(const char *s, bool allow, SyscallEntry *ret) {
        if (!Filter) {
                ret->name = s;
                ret->error = -1;
                return 0;
        }
        int e;
        OwnedStr n;
        if (int r = parse_syscall_and_errno(s, n.put(), &e); r < 0)
                return r == -ENOMEM ? r : -EINVAL;
        if (allow && e >= 0)
                return -EINVAL;
        ret->buf.reset(n.release());
        ret->name = ret->buf.get();
        ret->error = e;
        return 0;
}

// Appends a blank (unless *line is empty) and the entry in the form the loader reads back. Returns 0 or
// -ENOMEM.
int extend_syscall_line(char **line, const char *name, int error) {
        if (error == SECCOMP_ERROR_NUMBER_KILL)
                return strextendf_with_separator(line, " ", "%s:kill", name);
        if (error < 0)
                return strextendf_with_separator(line, " ", "%s", name);
        if (const char *e = errno_to_name(error))
                return strextendf_with_separator(line, " ", "%s:%s", name, e);
        return strextendf_with_separator(line, " ", "%s:%i", name, error);
}

// SystemCallFilter= and SystemCallLog=. Every entry is checked in checking calls too, so that a bad
// one is refused before earlier properties are applied; names that resolve to no call or group are
// ignored and left out of the line.
template <bool Filter>
int set_syscalls(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool allow;
        OwnedStrv l;
        if (int r = bus_read_flagged_strv(message, &allow, l.put()); r < 0)
                return r;
        for (const char *s : strv_range(l.get())) {
                SyscallEntry e;
                if (int r = split_syscall_entry<Filter>(s, allow, &e); r < 0)
                        return r == -ENOMEM ? r : bus_setter_invalid_setting(error, name, s);
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        Hashmap *&map = Filter ? c->syscall_filter : c->syscall_log;
        bool &allow_list = Filter ? c->syscall_allow_list : c->syscall_log_allow_list;
        if (strv_isempty(l.get())) {
                allow_list = false;
                map = hashmap_free(map);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        bool created = false;
        if (!map) {
                map = hashmap_new(nullptr);
                if (!map)
                        return log_oom();
                created = true;
                allow_list = allow;
                if (Filter && allow)
                        if (int r = seccomp_parse_syscall_filter("@default", -1, map,
                                                                 SECCOMP_PARSE_PERMISSIVE | SECCOMP_PARSE_ALLOW_LIST,
                                                                 u->id, nullptr, 0);
                            r < 0)
                                return r;
        }
        SeccompParseFlags pf = SECCOMP_PARSE_LOG | SECCOMP_PARSE_PERMISSIVE;
        if (!allow)
                pf |= SECCOMP_PARSE_INVERT;
        if (allow_list)
                pf |= SECCOMP_PARSE_ALLOW_LIST;
        OwnedStr line;
        for (const char *s : strv_range(l.get())) {
                SyscallEntry e;
                // Checked above: only memory can run out here.
                if (int r = split_syscall_entry<Filter>(s, allow, &e); r < 0)
                        return r;
                if (int r = seccomp_parse_syscall_filter(e.name, e.error, map, pf, u->id, nullptr, 0); r < 0)
                        return r;
                if (!syscall_name_resolves(e.name))
                        continue;
                if (int r = extend_syscall_line(inout(line), e.name, e.error); r < 0)
                        return r;
        }
        // Nothing resolved: a new table still has to come back, with no entries in it.
        const char *text = strempty(line.get());
        if (isempty(text) && !created)
                return 1;
        if (isempty(text) && Filter && allow)
                text = "@default";
        bus_setter_write_settingf(u, flags, name, "%s=%s%s", name, allow ? "" : "~", text);
        return 1;
}

int set_syscall_archs(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        size_t n = strv_length(l.get());
        Owned<uint32_t, free> archs{malloc_array<uint32_t>(n)};
        if (!archs)
                return -ENOMEM;
        for (size_t i = 0; i < n; i++)
                if (seccomp_arch_from_string(l.get()[i], &archs.get()[i]) < 0)
                        return bus_setter_invalid_setting(error, name, l.get()[i]);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (n == 0)
                c->syscall_archs = set_free(c->syscall_archs);
        for (size_t i = 0; i < n; i++)
                if (set_ensure_put(&c->syscall_archs, nullptr, UINT_TO_PTR(archs.get()[i] + 1)) < 0)
                        return -ENOMEM;
        OwnedStr joined{strv_join(l.get(), " ")};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, joined.get());
        return 1;
}

int set_syscall_errno(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int32_t v;
        if (int r = vx_bus_message_read(message, "i", &v); r < 0)
                return r;
        if ((v < 1 || v > 4095) && v != SECCOMP_ERROR_NUMBER_KILL)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %i", name, v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->syscall_errno = v;
        // The loader takes the marker by its word; its number is no errno.
        if (v == SECCOMP_ERROR_NUMBER_KILL)
                bus_setter_write_settingf(u, flags, name, "%s=kill", name);
        else
                bus_setter_write_settingf(u, flags, name, "%s=%i", name, v);
        return 1;
}

// Every family name is checked in checking calls too, as for the system-call filter.
int set_address_families(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool allow;
        OwnedStrv l;
        if (int r = bus_read_flagged_strv(message, &allow, l.put()); r < 0)
                return r;
        for (const char *s : strv_range(l.get()))
                if (af_from_name(s) < 0)
                        return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (strv_isempty(l.get())) {
                c->address_families_allow_list = allow;
                c->address_families = set_free(c->address_families);
                bus_setter_write_settingf(u, flags, name, "RestrictAddressFamilies=%s", allow ? "none" : "");
                return 1;
        }
        if (!c->address_families) {
                c->address_families = set_new(nullptr);
                if (!c->address_families)
                        return log_oom();
                c->address_families_allow_list = allow;
        }
        for (const char *s : strv_range(l.get())) {
                int af = af_from_name(s); // a family: checked above
                if (c->address_families_allow_list == allow) {
                        if (set_put(c->address_families, INT_TO_PTR(af)) < 0)
                                return -ENOMEM;
                } else
                        set_remove(c->address_families, INT_TO_PTR(af));
        }
        OwnedStr joined{strv_join(l.get(), " ")};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, name, "RestrictAddressFamilies=%s%s", allow ? "" : "~", joined.get());
        return 1;
}

int set_restrict_filesystems(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool allow;
        OwnedStrv l;
        if (int r = bus_read_flagged_strv(message, &allow, l.put()); r < 0)
                return r;
        for (const char *s : strv_range(l.get()))
                if (int r = bus_setter_check_text(name, s, flags, error); r < 0)
                        return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (strv_isempty(l.get())) {
                c->restrict_filesystems_allow_list = false;
                c->restrict_filesystems = set_free_free(c->restrict_filesystems);
                bus_setter_write_settingf(u, flags, name, "RestrictFileSystems=");
                return 1;
        }
        if (!c->restrict_filesystems)
                c->restrict_filesystems_allow_list = allow;
        FilesystemParseFlags pf = FILESYSTEM_PARSE_LOG;
        if (!allow)
                pf |= FILESYSTEM_PARSE_INVERT;
        if (c->restrict_filesystems_allow_list)
                pf |= FILESYSTEM_PARSE_ALLOW_LIST;
        for (const char *s : strv_range(l.get()))
                if (int r = bpf_restrict_fs_parse_filesystem(s, &c->restrict_filesystems, pf, u->id, nullptr, 0); r < 0)
                        return r;
        OwnedStr joined{strv_join(l.get(), " ")};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, name, "%s=%s%s", name, allow ? "" : "~", joined.get());
        return 1;
}

// AppArmorProfile= and SmackProcessLabel=: "-" in front asks to ignore a failure to apply it.
template <bool Smack>
int set_security_label(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int ignore;
        const char *s;
        if (int r = vx_bus_message_read(message, "(bs)", &ignore, &s); r < 0)
                return r;
        if (int r = bus_setter_check_text(name, s, flags, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        char *&label = Smack ? c->smack_process_label : c->apparmor_profile;
        if (int r = free_and_strdup(&label, isempty(s) ? nullptr : s); r < 0)
                return r;
        bool b = !isempty(s) && ignore;
        if (Smack)
                c->smack_process_label_ignore = b;
        else
                c->apparmor_profile_ignore = b;
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s%s", name,
                                  ignore ? "-" : "", s);
        return 1;
}

#define MEMBER(field, setter) bus_set_transient_member<&ExecContext::field, setter>

// Every setting of the context but the resource limits, on the unit's own context.
const BusPropertySetter exec_setters[] = {
        {"IgnoreSIGPIPE", MEMBER(ignore_sigpipe, bus_set_transient_bool), false},
        {"TTYVHangup", MEMBER(tty_vhangup, bus_set_transient_bool), false},
        {"TTYReset", MEMBER(tty_reset, bus_set_transient_bool), false},
        {"TTYVTDisallocate", MEMBER(tty_vt_disallocate, bus_set_transient_bool), false},
        {"RootEphemeral", MEMBER(root_ephemeral, bus_set_transient_bool), false},
        {"PrivateDevices", MEMBER(private_devices, bus_set_transient_bool), false},
        {"PrivateNetwork", MEMBER(private_network, bus_set_transient_bool), false},
        {"PrivateIPC", MEMBER(private_ipc, bus_set_transient_bool), false},
        {"NoNewPrivileges", MEMBER(no_new_privileges, bus_set_transient_bool), false},
        {"SyslogLevelPrefix", MEMBER(syslog_level_prefix, bus_set_transient_bool), false},
        {"MemoryDenyWriteExecute", MEMBER(memory_deny_write_execute, bus_set_transient_bool), false},
        {"RestrictRealtime", MEMBER(restrict_realtime, bus_set_transient_bool), false},
        {"RestrictSUIDSGID", MEMBER(restrict_suid_sgid, bus_set_transient_bool), false},
        {"DynamicUser", MEMBER(dynamic_user, bus_set_transient_bool), false},
        {"RemoveIPC", MEMBER(remove_ipc, bus_set_transient_bool), false},
        {"ProtectKernelTunables", MEMBER(protect_kernel_tunables, bus_set_transient_bool), false},
        {"ProtectKernelModules", MEMBER(protect_kernel_modules, bus_set_transient_bool), false},
        {"ProtectKernelLogs", MEMBER(protect_kernel_logs, bus_set_transient_bool), false},
        {"ProtectClock", MEMBER(protect_clock, bus_set_transient_bool), false},
        {"CPUSchedulingResetOnFork", MEMBER(cpu_sched_reset_on_fork, bus_set_transient_bool), false},
        {"NonBlocking", MEMBER(non_blocking, bus_set_transient_bool), false},
        {"LockPersonality", MEMBER(lock_personality, bus_set_transient_bool), false},
        {"ProtectHostname", MEMBER(protect_hostname, bus_set_transient_bool), false},
        {"SetLoginEnvironment", MEMBER(set_login_environment, bus_set_transient_tristate), false},
        {"PrivateMounts", MEMBER(private_mounts, bus_set_transient_tristate), false},
        {"MountAPIVFS", MEMBER(mount_apivfs, bus_set_transient_tristate), false},
        {"BindLogSockets", MEMBER(bind_log_sockets, bus_set_transient_tristate), false},
        {"MemoryKSM", MEMBER(memory_ksm, bus_set_transient_tristate), false},
        {"SyslogIdentifier", MEMBER(syslog_identifier, bus_set_transient_string), false},
        {"UtmpIdentifier", MEMBER(utmp_id, bus_set_transient_string), false},
        {"PAMName", MEMBER(pam_name, bus_set_transient_string), false},
        {"TTYPath", MEMBER(tty_path, bus_set_transient_path), false},
        {"RootImage", MEMBER(root_image, bus_set_transient_path), false},
        {"RootVerity", MEMBER(root_verity, bus_set_transient_path), false},
        {"RootDirectory", MEMBER(root_directory, bus_set_transient_path), false},
        {"NetworkNamespacePath", MEMBER(network_namespace_path, bus_set_transient_path), false},
        {"IPCNamespacePath", MEMBER(ipc_namespace_path, bus_set_transient_path), false},
        {"User", MEMBER(user, bus_set_transient_user_relaxed), false},
        {"Group", MEMBER(group, bus_set_transient_user_relaxed), false},
        {"TTYRows", MEMBER(tty_rows, bus_set_transient_unsigned), false},
        {"TTYColumns", MEMBER(tty_cols, bus_set_transient_unsigned), false},
        {"UMask", MEMBER(umask, bus_set_transient_mode_t), false},
        {"SELinuxContext", set_selinux_context, false},
        {"LogRateLimitBurst", set_log_ratelimit_burst, false},
        {"LogRateLimitIntervalUSec", set_log_ratelimit_interval, false},
        {"RuntimeDirectoryMode", set_directory_mode<EXEC_DIRECTORY_RUNTIME>, false},
        {"StateDirectoryMode", set_directory_mode<EXEC_DIRECTORY_STATE>, false},
        {"CacheDirectoryMode", set_directory_mode<EXEC_DIRECTORY_CACHE>, false},
        {"LogsDirectoryMode", set_directory_mode<EXEC_DIRECTORY_LOGS>, false},
        {"ConfigurationDirectoryMode", set_directory_mode<EXEC_DIRECTORY_CONFIGURATION>, false},
        {"StandardInput", MEMBER(std_input, bus_set_transient_enum<exec_input_from_string>), false},
        {"StandardOutput", MEMBER(std_output, bus_set_transient_std_output), false},
        {"StandardError", MEMBER(std_error, bus_set_transient_std_output), false},
        {"UtmpMode", MEMBER(utmp_mode, bus_set_transient_enum<exec_utmp_mode_from_string>), false},
        {"ProtectSystem", MEMBER(protect_system, bus_set_transient_enum<protect_system_from_string>), false},
        {"ProtectHome", MEMBER(protect_home, bus_set_transient_enum<protect_home_from_string>), false},
        {"KeyringMode", MEMBER(keyring_mode, bus_set_transient_enum<exec_keyring_mode_from_string>), false},
        {"ProtectProc", MEMBER(protect_proc, bus_set_transient_enum<protect_proc_from_string>), false},
        {"ProcSubset", MEMBER(proc_subset, bus_set_transient_enum<proc_subset_from_string>), false},
        {"RuntimeDirectoryPreserve", MEMBER(runtime_directory_preserve_mode, bus_set_transient_exec_preserve_mode),
         false},
        {"PrivatePIDs",
         MEMBER(private_pids, (bus_set_transient_enum<private_pids_from_string, private_pids_to_string>) ), false},
        {"PrivateTmpEx",
         set_enum_as<&ExecContext::private_tmp, private_tmp_from_string, private_tmp_to_string, kPrivateTmp>, false},
        {"PrivateUsersEx",
         set_enum_as<&ExecContext::private_users, private_users_from_string, private_users_to_string, kPrivateUsers>,
         false},
        {"ProtectControlGroupsEx",
         set_enum_as<&ExecContext::protect_control_groups, protect_control_groups_from_string,
                     protect_control_groups_to_string, kProtectControlGroups>,
         false},
        {"Personality", set_personality, false},
        {"PrivateTmp", set_mode_bool<&ExecContext::private_tmp, PRIVATE_TMP_CONNECTED, PRIVATE_TMP_NO>, false},
        {"PrivateUsers", set_mode_bool<&ExecContext::private_users, PRIVATE_USERS_SELF, PRIVATE_USERS_NO>, false},
        {"ProtectControlGroups",
         set_mode_bool<&ExecContext::protect_control_groups, PROTECT_CONTROL_GROUPS_YES, PROTECT_CONTROL_GROUPS_NO>,
         false},
        {"LogLevelMax", set_log_level_max, false},
        {"SyslogLevel", set_syslog_level, false},
        {"SyslogFacility", set_syslog_facility, false},
        {"OOMScoreAdjust", set_oom_score_adjust, false},
        {"CoredumpFilter", set_coredump_filter, false},
        {"TimerSlackNSec", set_timer_slack, false},
        {"Nice", set_nice, false},
        {"CPUSchedulingPolicy", set_cpu_sched_policy, false},
        {"CPUSchedulingPriority", set_cpu_sched_priority, false},
        {"IOSchedulingClass", set_io_class, false},
        {"IOSchedulingPriority", set_io_priority, false},
        {"SecureBits", set_secure_bits, false},
        {"CapabilityBoundingSet", MEMBER(capability_bounding_set, bus_set_transient_capability), false},
        {"AmbientCapabilities", MEMBER(capability_ambient_set, bus_set_transient_capability), false},
        {"RestrictNamespaces", set_restrict_namespaces, false},
        {"MountFlags", set_mount_flags, false},
        {"NUMAPolicy", set_numa_policy, false},
        {"WorkingDirectory", set_working_directory, false},
        {"SupplementaryGroups", set_supplementary_groups, false},
        {"CPUAffinity", set_cpu_affinity, false},
        {"NUMAMask", set_numa_mask, false},
        {"CPUAffinityFromNUMA", set_cpu_affinity_from_numa, false},
        {"Environment", set_env_list<&ExecContext::environment, strv_env_is_valid, kBadEnvironment, true, kEscapeSC>,
         false},
        {"UnsetEnvironment",
         set_env_list<&ExecContext::unset_environment, strv_env_name_or_assignment_is_valid, kBadUnsetEnvironment,
                      false, kEscapeSC>,
         false},
        {"PassEnvironment",
         set_env_list<&ExecContext::pass_environment, strv_env_name_is_valid, kBadPassEnvironment, false,
                      UNIT_ESCAPE_SPECIFIERS>,
         false},
        {"EnvironmentFiles", set_environment_files, false},
        {"SetCredential", set_set_credential, false},
        {"SetCredentialEncrypted", set_set_credential, false},
        {"LoadCredential", set_load_credential, false},
        {"LoadCredentialEncrypted", set_load_credential, false},
        {"ImportCredential", set_import_credential, false},
        {"ImportCredentialEx", set_import_credential, false},
        {"StandardInputFileDescriptorName", set_stdio_fdname<STDIN_FILENO>, false},
        {"StandardOutputFileDescriptorName", set_stdio_fdname<STDOUT_FILENO>, false},
        {"StandardErrorFileDescriptorName", set_stdio_fdname<STDERR_FILENO>, false},
        {"StandardInputFile", set_stdio_file<STDIN_FILENO, EXEC_INPUT_FILE, kFile>, false},
        {"StandardOutputFile", set_stdio_file<STDOUT_FILENO, EXEC_OUTPUT_FILE, kFile>, false},
        {"StandardOutputFileToAppend", set_stdio_file<STDOUT_FILENO, EXEC_OUTPUT_FILE_APPEND, kAppend>, false},
        {"StandardOutputFileToTruncate", set_stdio_file<STDOUT_FILENO, EXEC_OUTPUT_FILE_TRUNCATE, kTruncate>, false},
        {"StandardErrorFile", set_stdio_file<STDERR_FILENO, EXEC_OUTPUT_FILE, kFile>, false},
        {"StandardErrorFileToAppend", set_stdio_file<STDERR_FILENO, EXEC_OUTPUT_FILE_APPEND, kAppend>, false},
        {"StandardErrorFileToTruncate", set_stdio_file<STDERR_FILENO, EXEC_OUTPUT_FILE_TRUNCATE, kTruncate>, false},
        {"StandardInputData", set_stdin_data, false},
        {"LogExtraFields", set_log_extra_fields, false},
        {"LogFilterPatterns", set_log_filter_patterns, false},
        {"LogNamespace", set_log_namespace, false},
        {"RootImageOptions", set_root_image_options, false},
        {"RootHash", set_verity_bytes<false>, false},
        {"RootHashPath", set_verity_path<false>, false},
        {"RootHashSignature", set_verity_bytes<true>, false},
        {"RootHashSignaturePath", set_verity_path<true>, false},
        {"ReadWritePaths", set_path_list, false},
        {"ReadOnlyPaths", set_path_list, false},
        {"InaccessiblePaths", set_path_list, false},
        {"ExecPaths", set_path_list, false},
        {"NoExecPaths", set_path_list, false},
        {"ExtensionDirectories", set_path_list, false},
        {"ReadWriteDirectories", set_path_list, false},
        {"ReadOnlyDirectories", set_path_list, false},
        {"InaccessibleDirectories", set_path_list, false},
        {"ExecSearchPath", set_exec_search_path, false},
        {"RuntimeDirectory", set_directories<EXEC_DIRECTORY_RUNTIME>, false},
        {"StateDirectory", set_directories<EXEC_DIRECTORY_STATE>, false},
        {"CacheDirectory", set_directories<EXEC_DIRECTORY_CACHE>, false},
        {"LogsDirectory", set_directories<EXEC_DIRECTORY_LOGS>, false},
        {"ConfigurationDirectory", set_directories<EXEC_DIRECTORY_CONFIGURATION>, false},
        {"RuntimeDirectorySymlink", set_directory_symlinks<EXEC_DIRECTORY_RUNTIME>, false},
        {"StateDirectorySymlink", set_directory_symlinks<EXEC_DIRECTORY_STATE>, false},
        {"CacheDirectorySymlink", set_directory_symlinks<EXEC_DIRECTORY_CACHE>, false},
        {"LogsDirectorySymlink", set_directory_symlinks<EXEC_DIRECTORY_LOGS>, false},
        {"BindPaths", set_bind_paths, false},
        {"BindReadOnlyPaths", set_bind_paths, false},
        {"TemporaryFileSystem", set_temporary_filesystems, false},
        {"MountImages", set_images<false>, false},
        {"ExtensionImages", set_images<true>, false},
        {"RootImagePolicy", set_image_policy<&ExecContext::root_image_policy>, false},
        {"MountImagePolicy", set_image_policy<&ExecContext::mount_image_policy>, false},
        {"ExtensionImagePolicy", set_image_policy<&ExecContext::extension_image_policy>, false},
        {"SystemCallFilter", set_syscalls<true>, false},
        {"SystemCallLog", set_syscalls<false>, false},
        {"SystemCallArchitectures", set_syscall_archs, false},
        {"SystemCallErrorNumber", set_syscall_errno, false},
        {"RestrictAddressFamilies", set_address_families, false},
        {"RestrictFileSystems", set_restrict_filesystems, false},
        {"AppArmorProfile", set_security_label<false>, false},
        {"SmackProcessLabel", set_security_label<true>, false},
};

} // namespace

int bus_set_transient_capability(Unit *u, const char *name, uint64_t *p, vx_bus_message *message, UnitWriteFlags flags,
                                 vx_bus_error *error) {
        return set_named_mask<capability_set_to_string>(u, name, p, message, flags, error);
}

int bus_set_transient_std_output(Unit *u, const char *name, ExecOutput *p, vx_bus_message *message,
                                 UnitWriteFlags flags, vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        ExecOutput o = exec_output_from_string(s);
        if (o < 0)
                return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = o;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, s);
        return 1;
}

int bus_set_transient_exec_preserve_mode(Unit *u, const char *name, ExecPreserveMode *p, vx_bus_message *message,
                                         UnitWriteFlags flags, vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        ExecPreserveMode m = exec_preserve_mode_from_string(s);
        if (m < 0)
                return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = m;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, s);
        return 1;
}

int bus_set_transient_exec_command(Unit *u, const char *name, ExecCommand **exec_command, vx_bus_message *message,
                                   UnitWriteFlags flags, vx_bus_error *error) {
        bool ex = endswith(name, "Ex");
        OwnedStr key{strndup(name, strlen(name) - (ex ? 2 : 0))};
        if (!key)
                return -ENOMEM;
        if (int r = vx_bus_message_enter_container(message, 'a', ex ? "(sasas)" : "(sasb)"); r < 0)
                return r;
        bool any = false;
        int r;
        while ((r = vx_bus_message_enter_container(message, 'r', ex ? "sasas" : "sasb")) > 0) {
                any = true;
                const char *path;
                OwnedStrv argv, flag_names;
                int ignore = 0;
                if (r = vx_bus_message_read(message, "s", &path); r < 0)
                        return r;
                if (r = vx_bus_message_read_strv(message, argv.put()); r < 0)
                        return r;
                r = ex ? vx_bus_message_read_strv(message, flag_names.put())
                       : vx_bus_message_read(message, "b", &ignore);
                if (r < 0)
                        return r;
                if (r = vx_bus_message_exit_container(message); r < 0)
                        return r;
                if (!path_is_absolute(path) && !filename_is_valid(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "\"%s\" is neither a valid executable name nor an absolute path",
                                                 path);
                if (strv_isempty(argv.get()))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "\"%s\" argv cannot be empty", name);
                if (!unit_write_flags_is_applying(flags))
                        continue;
                ExecCommandFlags cmd_flags = ignore ? EXEC_COMMAND_IGNORE_FAILURE : ExecCommandFlags(0);
                if (ex)
                        if (r = exec_command_flags_from_strv(flag_names.get(), &cmd_flags); r < 0)
                                return r;
                ExecCommand *cmd = static_cast<ExecCommand *>(calloc(1, sizeof(ExecCommand)));
                if (!cmd)
                        return -ENOMEM;
                cmd->path = strdup(path);
                if (!cmd->path) {
                        free(cmd);
                        return -ENOMEM;
                }
                path_simplify(cmd->path);
                cmd->argv = argv.release();
                cmd->flags = cmd_flags;
                exec_command_append_list(exec_command, cmd);
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (!any)
                *exec_command = exec_command_free_list(*exec_command);

        // The reset, then every command of the list, old and new. Lines that belong together are written one
        // by one: the dispatcher runs only while a transient unit is created, so they all go into its open file.
        bus_setter_write_settingf(u, flags, key.get(), "%s=", key.get());
        for (const ExecCommand *cmd = *exec_command; cmd; cmd = cmd->next) {
                ExecCommandFlags f = cmd->flags;
                UnitWriteFlags esc = UnitWriteFlags(UNIT_ESCAPE_SPECIFIERS |
                                                    static_cast<unsigned>(f & EXEC_COMMAND_NO_ENV_EXPAND
                                                                                  ? UNIT_ESCAPE_EXEC_SYNTAX
                                                                                  : UNIT_ESCAPE_EXEC_SYNTAX_ENV));
                OwnedStr args{unit_concat_strv(cmd->argv, esc)};
                if (!args)
                        return -ENOMEM;
                // The path goes in front only where it is not argv[0].
                OwnedStr buf;
                const char *path = nullptr;
                if (!streq_ptr(cmd->path, cmd->argv ? cmd->argv[0] : nullptr)) {
                        path = unit_escape_setting(cmd->path, esc, buf.put());
                        if (!path)
                                return -ENOMEM;
                }
                // Each flag's mark once: "-:+!!!" at most.
                char prefix[8];
                strscpyl(prefix, sizeof prefix, f & EXEC_COMMAND_IGNORE_FAILURE ? "-" : "",
                         f & EXEC_COMMAND_NO_ENV_EXPAND ? ":" : "", f & EXEC_COMMAND_FULLY_PRIVILEGED ? "+" : "",
                         f & EXEC_COMMAND_NO_SETUID ? "!" : "", f & EXEC_COMMAND_AMBIENT_MAGIC ? "!!" : "");
                if (path)
                        bus_setter_write_settingf(u, flags, key.get(), "%s=%s@%s %s", key.get(), prefix, path,
                                                  args.get());
                else
                        bus_setter_write_settingf(u, flags, key.get(), "%s=%s%s", key.get(), prefix, args.get());
        }
        return 1;
}

int bus_exec_context_set_transient_property(Unit *u, [[maybe_unused]] ExecContext *c, const char *name,
                                            vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        assert(u);
        assert(c == unit_get_exec_context(u));
        flags = UnitWriteFlags(flags | UNIT_PRIVATE);

        // Only a service is passed sockets, and only [Service] has the key: elsewhere it would not read back.
        if (streq(name, "NonBlocking") && u->type != UNIT_SERVICE)
                return 0;
        if (int r = bus_property_setter_dispatch(exec_setters, u, name, message, flags, error); r != 0)
                return r;
        return set_rlimit(u, name, message, flags, error);
}
