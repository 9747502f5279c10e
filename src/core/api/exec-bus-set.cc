// The execution settings of a transient unit set over the bus: read, checked, stored in the unit's
// execution context and written as the unit-file lines the loader reads back.
#include <errno.h>
#include <inttypes.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <algorithm>
#include <string>

#include "alloc-util.h"
#include "bus-error.h"
#include "cap-list.h"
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
#include "securebits-util.h"
#include "string-util.h"
#include "strv.h"
#include "unit-set-properties.h"
#include "user-util.h"

template <>
inline ExecContext *bus_setter_owner<ExecContext>(Unit *u) {
        return unit_get_exec_context(u);
}

namespace {

constexpr int kIoprioClassShift = 13;
constexpr int kIoprioLevelMask = (1 << kIoprioClassShift) - 1;
constexpr int kIoprioDefault = (2 << kIoprioClassShift) | 4;

// A setter of this context: the dispatcher hands it the context it was given.
using ExecSetHandler = int (*)(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *error);
struct ExecSetter {
        const char *name;
        ExecSetHandler handler;
};

int invalid_setting(vx_bus_error *error, const char *name, const char *value) {
        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %s", name, value);
}

bool applying(UnitWriteFlags flags) {
        return unit_write_flags_is_applying(flags);
}

// The name of an enumeration (boolean words too, where its table takes them). The line carries the value
// as given, or with TableName the table's own name; Key replaces the property name as the line's key.
template <auto Member, auto FromString, auto ToString, bool TableName = false, const char *Key = nullptr>
int set_enum(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
             vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        auto v = FromString(s);
        if (static_cast<int>(v) < 0)
                return invalid_setting(error, name, s);
        if (!applying(flags))
                return 1;
        c->*Member = v;
        const char *key = name;
        if constexpr (Key != nullptr)
                key = Key;
        bus_setter_write_settingf(u, flags, name, "%s=%s", key, TableName ? ToString(v) : s);
        return 1;
}

constexpr char kPrivateTmp[] = "PrivateTmp", kPrivateUsers[] = "PrivateUsers",
               kProtectControlGroups[] = "ProtectControlGroups";

int set_personality(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                    vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        unsigned long p = personality_from_string(s);
        if (p == PERSONALITY_INVALID)
                return invalid_setting(error, name, s);
        if (!applying(flags))
                return 1;
        c->personality = p;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, s);
        return 1;
}

// PrivateTmp=, PrivateUsers= and ProtectControlGroups= as booleans: true is the mode's second value.
template <auto Member, auto Yes, auto No>
int set_mode_bool(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                  vx_bus_error *) {
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!applying(flags))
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

int set_log_level_max(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                      vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 7, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %i", name, v);
        if (!applying(flags))
                return 1;
        c->log_level_max = v;
        bus_setter_write_settingf(u, flags, name, "%s=%i", name, v);
        return 1;
}

int set_syslog_level(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                     vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 7, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Log level value out of range");
        if (!applying(flags))
                return 1;
        c->syslog_priority = (c->syslog_priority & ~7) | v;
        bus_setter_write_settingf(u, flags, name, "SyslogLevel=%i", v);
        return 1;
}

int set_syslog_facility(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                        vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 127, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Log facility value out of range");
        if (!applying(flags))
                return 1;
        c->syslog_priority = (v << 3) | (c->syslog_priority & 7);
        bus_setter_write_settingf(u, flags, name, "SyslogFacility=%i", v);
        return 1;
}

int set_oom_score_adjust(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, -1000, 1000, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "OOM score adjust value out of range");
        if (!applying(flags))
                return 1;
        c->oom_score_adjust = v;
        c->oom_score_adjust_set = true;
        bus_setter_write_settingf(u, flags, name, "OOMScoreAdjust=%i", v);
        return 1;
}

int set_coredump_filter(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                        vx_bus_error *) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!applying(flags))
                return 1;
        c->coredump_filter = v;
        c->coredump_filter_set = true;
        bus_setter_write_settingf(u, flags, name, "CoredumpFilter=0x%" PRIx64, v);
        return 1;
}

int set_timer_slack(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                    vx_bus_error *) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!applying(flags))
                return 1;
        c->timer_slack_nsec = v;
        bus_setter_write_settingf(u, flags, name, "%s=%" PRIu64, name, v);
        return 1;
}

int set_nice(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
             vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, -20, 19, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid Nice value: %i", v);
        if (!applying(flags))
                return 1;
        c->nice = v;
        c->nice_set = true;
        bus_setter_write_settingf(u, flags, name, "Nice=%i", v);
        return 1;
}

int set_cpu_sched_policy(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        int32_t v;
        if (int r = vx_bus_message_read(message, "i", &v); r < 0)
                return r;
        if (!IN_SET(v, SCHED_OTHER, SCHED_FIFO, SCHED_RR, SCHED_BATCH, SCHED_IDLE))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid CPU scheduling policy: %i", v);
        if (!applying(flags))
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

int set_cpu_sched_priority(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 99, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid CPU scheduling priority: %i", v);
        if (!applying(flags))
                return 1;
        c->cpu_sched_priority = v;
        c->cpu_sched_set = true;
        bus_setter_write_settingf(u, flags, name, "CPUSchedulingPriority=%i", v);
        return 1;
}

// Class 0 asks for nothing; the kernel's default in its place is best effort, level 4.
void store_ioprio(ExecContext *c, int v) {
        c->ioprio = (v >> kIoprioClassShift) == 0 ? kIoprioDefault : v;
        c->ioprio_set = true;
}

int set_io_class(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                 vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 3, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid IO scheduling class: %i", v);
        if (!applying(flags))
                return 1;
        OwnedStr s;
        if (int r = ioprio_class_to_string_alloc(v, s.put()); r < 0)
                return r;
        store_ioprio(c, (v << kIoprioClassShift) | (c->ioprio & kIoprioLevelMask));
        bus_setter_write_settingf(u, flags, name, "IOSchedulingClass=%s", s.get());
        return 1;
}

int set_io_priority(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                    vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 7, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid IO scheduling priority: %i", v);
        if (!applying(flags))
                return 1;
        store_ioprio(c, (c->ioprio & ~kIoprioLevelMask) | v);
        bus_setter_write_settingf(u, flags, name, "IOSchedulingPriority=%i", v);
        return 1;
}

int set_secure_bits(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                    vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 255, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %i", name, v);
        if (!applying(flags))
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
        if (!applying(flags))
                return 1;
        *p = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, strempty(s.get()));
        return 1;
}

int format_namespaces(uint64_t v, char **ret) {
        return namespace_flags_to_string(static_cast<unsigned long>(v), ret);
}

int set_restrict_namespaces(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        uint64_t v = c->restrict_namespaces;
        int r = set_named_mask<format_namespaces>(u, name, &v, message, flags, error);
        if (r > 0)
                c->restrict_namespaces = static_cast<unsigned long>(v);
        return r;
}

int set_mount_flags(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                    vx_bus_error *error) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!IN_SET(v, UINT64_C(0), static_cast<uint64_t>(MS_SHARED), static_cast<uint64_t>(MS_SLAVE),
                    static_cast<uint64_t>(MS_PRIVATE)))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %" PRIu64, name, v);
        if (!applying(flags))
                return 1;
        c->mount_propagation_flag = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, strempty(mount_propagation_flag_to_string(v)));
        return 1;
}

int set_numa_policy(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                    vx_bus_error *error) {
        int v;
        bool ok;
        if (int r = read_int_in(message, 0, 4, &v, &ok); r < 0)
                return r;
        if (!ok)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid NUMAPolicy value: %i", v);
        if (!applying(flags))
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
        std::string r = resource;
        *soft = false;
        if (int z = rlimit_from_string(r.c_str()); z >= 0)
                return z;
        if (!endswith(r.c_str(), "Soft"))
                return -1;
        r.resize(r.size() - 4);
        *soft = true;
        return rlimit_from_string(r.c_str());
}

int set_rlimit(Unit *u, ExecContext *c, int resource, bool soft, vx_bus_message *message, UnitWriteFlags flags) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!applying(flags))
                return 1;
        struct rlimit *&rl = c->rlimit[resource];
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
        std::string key = std::string("Limit") + rlimit_to_string(resource);
        bus_setter_write_settingf(u, flags, key.c_str(), "%s=%s", key.c_str(), s.get());
        return 1;
}

int set_working_directory(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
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
        if (!applying(flags))
                return 1;
        free(c->working_directory);
        c->working_directory = path.release();
        c->working_directory_missing_ok = missing_ok;
        c->working_directory_home = home;
        bus_setter_write_settingf(u, flags | UNIT_ESCAPE_SPECIFIERS, name, "WorkingDirectory=%s%s",
                                  missing_ok ? "-" : "", home ? "~" : strempty(c->working_directory));
        return 1;
}

int set_supplementary_groups(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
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
        if (!applying(flags))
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
        if (!applying(flags))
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

int set_cpu_affinity(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                     vx_bus_error *) {
        return set_cpu_set(u, &c->cpu_set, name, message, flags);
}

int set_numa_mask(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                  vx_bus_error *) {
        return set_cpu_set(u, &c->numa_policy.nodes, name, message, flags);
}

int set_cpu_affinity_from_numa(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *) {
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!applying(flags))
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
int set_selinux_context(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                        vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (s[0] == '-')
                return invalid_setting(error, name, s);
        if (int r = bus_setter_check_text(name, s, flags | UNIT_ESCAPE_SPECIFIERS, error); r < 0)
                return r;
        if (!applying(flags))
                return 1;
        if (int r = free_and_strdup(&c->selinux_context, isempty(s) ? nullptr : s); r < 0)
                return r;
        bus_setter_write_settingf(u, flags | UNIT_ESCAPE_SPECIFIERS, name, "%s=%s", name, s);
        return 1;
}

// Fields inside nested records, which a member pointer cannot reach.
int set_log_ratelimit_interval(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *error) {
        return bus_set_transient_usec(u, name, &c->log_ratelimit.interval, message, flags, error);
}
int set_log_ratelimit_burst(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        return bus_set_transient_unsigned(u, name, &c->log_ratelimit.burst, message, flags, error);
}
template <ExecDirectoryType T>
int set_directory_mode(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                       vx_bus_error *error) {
        return bus_set_transient_mode_t(u, name, &c->directories[T].mode, message, flags, error);
}

template <auto Member>
int set_capability(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                   vx_bus_error *error) {
        return bus_set_transient_capability(u, name, &(c->*Member), message, flags, error);
}

template <auto Member>
int set_std_output(Unit *u, ExecContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                   vx_bus_error *error) {
        return bus_set_transient_std_output(u, name, &(c->*Member), message, flags, error);
}

int set_runtime_directory_preserve(Unit *u, ExecContext *c, const char *name, vx_bus_message *message,
                                   UnitWriteFlags flags, vx_bus_error *error) {
        return bus_set_transient_exec_preserve_mode(u, name, &c->runtime_directory_preserve_mode, message, flags,
                                                    error);
}

#define MEMBER(field, setter) bus_set_transient_member<&ExecContext::field, setter>

// The settings that go through the generic setters, on the unit's own context.
const BusPropertySetter generic_setters[] = {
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
};

const ExecSetter exec_setters[] = {
        {"SELinuxContext", set_selinux_context},
        {"LogRateLimitBurst", set_log_ratelimit_burst},
        {"LogRateLimitIntervalUSec", set_log_ratelimit_interval},
        {"RuntimeDirectoryMode", set_directory_mode<EXEC_DIRECTORY_RUNTIME>},
        {"StateDirectoryMode", set_directory_mode<EXEC_DIRECTORY_STATE>},
        {"CacheDirectoryMode", set_directory_mode<EXEC_DIRECTORY_CACHE>},
        {"LogsDirectoryMode", set_directory_mode<EXEC_DIRECTORY_LOGS>},
        {"ConfigurationDirectoryMode", set_directory_mode<EXEC_DIRECTORY_CONFIGURATION>},
        {"StandardInput", set_enum<&ExecContext::std_input, exec_input_from_string, exec_input_to_string>},
        {"StandardOutput", set_std_output<&ExecContext::std_output>},
        {"StandardError", set_std_output<&ExecContext::std_error>},
        {"UtmpMode", set_enum<&ExecContext::utmp_mode, exec_utmp_mode_from_string, exec_utmp_mode_to_string>},
        {"ProtectSystem", set_enum<&ExecContext::protect_system, protect_system_from_string, protect_system_to_string>},
        {"ProtectHome", set_enum<&ExecContext::protect_home, protect_home_from_string, protect_home_to_string>},
        {"KeyringMode",
         set_enum<&ExecContext::keyring_mode, exec_keyring_mode_from_string, exec_keyring_mode_to_string>},
        {"ProtectProc", set_enum<&ExecContext::protect_proc, protect_proc_from_string, protect_proc_to_string>},
        {"ProcSubset", set_enum<&ExecContext::proc_subset, proc_subset_from_string, proc_subset_to_string>},
        {"RuntimeDirectoryPreserve", set_runtime_directory_preserve},
        {"PrivatePIDs", set_enum<&ExecContext::private_pids, private_pids_from_string, private_pids_to_string, true>},
        {"PrivateTmpEx",
         set_enum<&ExecContext::private_tmp, private_tmp_from_string, private_tmp_to_string, true, kPrivateTmp>},
        {"PrivateUsersEx", set_enum<&ExecContext::private_users, private_users_from_string, private_users_to_string,
                                    true, kPrivateUsers>},
        {"ProtectControlGroupsEx", set_enum<&ExecContext::protect_control_groups, protect_control_groups_from_string,
                                            protect_control_groups_to_string, true, kProtectControlGroups>},
        {"Personality", set_personality},
        {"PrivateTmp", set_mode_bool<&ExecContext::private_tmp, PRIVATE_TMP_CONNECTED, PRIVATE_TMP_NO>},
        {"PrivateUsers", set_mode_bool<&ExecContext::private_users, PRIVATE_USERS_SELF, PRIVATE_USERS_NO>},
        {"ProtectControlGroups",
         set_mode_bool<&ExecContext::protect_control_groups, PROTECT_CONTROL_GROUPS_YES, PROTECT_CONTROL_GROUPS_NO>},
        {"LogLevelMax", set_log_level_max},
        {"SyslogLevel", set_syslog_level},
        {"SyslogFacility", set_syslog_facility},
        {"OOMScoreAdjust", set_oom_score_adjust},
        {"CoredumpFilter", set_coredump_filter},
        {"TimerSlackNSec", set_timer_slack},
        {"Nice", set_nice},
        {"CPUSchedulingPolicy", set_cpu_sched_policy},
        {"CPUSchedulingPriority", set_cpu_sched_priority},
        {"IOSchedulingClass", set_io_class},
        {"IOSchedulingPriority", set_io_priority},
        {"SecureBits", set_secure_bits},
        {"CapabilityBoundingSet", set_capability<&ExecContext::capability_bounding_set>},
        {"AmbientCapabilities", set_capability<&ExecContext::capability_ambient_set>},
        {"RestrictNamespaces", set_restrict_namespaces},
        {"MountFlags", set_mount_flags},
        {"NUMAPolicy", set_numa_policy},
        {"WorkingDirectory", set_working_directory},
        {"SupplementaryGroups", set_supplementary_groups},
        {"CPUAffinity", set_cpu_affinity},
        {"NUMAMask", set_numa_mask},
        {"CPUAffinityFromNUMA", set_cpu_affinity_from_numa},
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
                return invalid_setting(error, name, s);
        if (!applying(flags))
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
                return invalid_setting(error, name, s);
        if (!applying(flags))
                return 1;
        *p = m;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, s);
        return 1;
}

int bus_exec_context_set_transient_property(Unit *u, ExecContext *c, const char *name, vx_bus_message *message,
                                            UnitWriteFlags flags, vx_bus_error *error) {
        assert(u);
        assert(c);
        flags = UnitWriteFlags(flags | UNIT_PRIVATE);

        if (int r = bus_property_setter_dispatch(generic_setters, u, name, message, flags, error); r != 0)
                return r;
        for (const ExecSetter &s : exec_setters)
                if (streq(s.name, name))
                        return s.handler(u, c, name, message, flags, error);

        bool soft;
        int resource = rlimit_of(name, &soft);
        if (resource >= 0)
                return set_rlimit(u, c, resource, soft, message, flags);
        return 0;
}
