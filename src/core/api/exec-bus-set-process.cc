// A transient unit's identity, privileges, scheduling, resource limits and working directory, set over the
// bus.
#include <errno.h>
#include <inttypes.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>

#include "exec-bus.h"
#include "ioprio-util.h"
#include "securebits-util.h"
#include "user-util.h"

#include "exec-bus-set-internal.h"

namespace exec_bus_set {

namespace {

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

// Class 0 asks for nothing; the kernel's default in its place is best effort, level 4.
void store_ioprio(ExecContext *c, int v) {
        c->ioprio = ioprio_normalize(v);
        c->ioprio_set = true;
}

// The loader takes the policy by name.
int format_numa_policy(int v, char **ret) {
        return strdup_to(ret, mpol_to_string(v));
}

constexpr char kBadOOMScoreAdjust[] = "OOM score adjust value out of range", kBadNice[] = "Invalid Nice value: %i",
               kBadCPUSchedulingPriority[] = "Invalid CPU scheduling priority: %i",
               kBadIOSchedulingClass[] = "Invalid IO scheduling class: %i",
               kBadIOSchedulingPriority[] = "Invalid IO scheduling priority: %i",
               kBadSecureBits[] = "Invalid SecureBits setting: %i", kBadNUMAPolicy[] = "Invalid NUMAPolicy value: %i";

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
        if (strv_isempty(l.get()))
                return empty_list(u, flags, name, &c->supplementary_groups);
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

const BusPropertySetter process_rows[] = {
        {"IgnoreSIGPIPE", MEMBER(ignore_sigpipe, bus_set_transient_bool)},
        {"NoNewPrivileges", MEMBER(no_new_privileges, bus_set_transient_bool)},
        {"DynamicUser", MEMBER(dynamic_user, bus_set_transient_bool)},
        {"CPUSchedulingResetOnFork", MEMBER(cpu_sched_reset_on_fork, bus_set_transient_bool)},
        {"SetLoginEnvironment", MEMBER(set_login_environment, bus_set_transient_tristate)},
        {"MemoryKSM", MEMBER(memory_ksm, bus_set_transient_tristate)},
        {"PAMName", MEMBER(pam_name, bus_set_transient_string)},
        {"User", MEMBER(user, bus_set_transient_user_relaxed)},
        {"Group", MEMBER(group, bus_set_transient_user_relaxed)},
        {"UMask", MEMBER(umask, bus_set_transient_mode_t)},
        {"KeyringMode", MEMBER(keyring_mode, bus_set_transient_enum<exec_keyring_mode_from_string>)},
        // An unknown name gives PERSONALITY_INVALID, -1 as an int.
        {"Personality", MEMBER(personality, bus_set_transient_enum<personality_from_string>)},
        {"OOMScoreAdjust", set_int_in<-1000, 1000, kBadOOMScoreAdjust,
                                      +[](ExecContext *c, int v) {
                                              c->oom_score_adjust = v;
                                              c->oom_score_adjust_set = true;
                                      }>},
        {"CoredumpFilter", set_coredump_filter},
        {"TimerSlackNSec", set_timer_slack},
        {"Nice", set_int_in<-20, 19, kBadNice,
                            +[](ExecContext *c, int v) {
                                    c->nice = v;
                                    c->nice_set = true;
                            }>},
        {"CPUSchedulingPolicy", set_cpu_sched_policy},
        {"CPUSchedulingPriority", set_int_in<0, 99, kBadCPUSchedulingPriority,
                                             +[](ExecContext *c, int v) {
                                                     c->cpu_sched_priority = v;
                                                     c->cpu_sched_set = true;
                                             }>},
        {"IOSchedulingClass",
         set_int_in<0, 3, kBadIOSchedulingClass,
                    +[](ExecContext *c, int v) { store_ioprio(c, ioprio_prio_value(v, ioprio_prio_data(c->ioprio))); },
                    ioprio_class_to_string_alloc>},
        {"IOSchedulingPriority", set_int_in<0, 7, kBadIOSchedulingPriority,
                                            +[](ExecContext *c, int v) {
                                                    store_ioprio(c, ioprio_prio_value(ioprio_prio_class(c->ioprio), v));
                                            }>},
        {"SecureBits", set_int_in<0, 255, kBadSecureBits, +[](ExecContext *c, int v) { c->secure_bits = v; },
                                  secure_bits_to_string_alloc>},
        {"CapabilityBoundingSet", MEMBER(capability_bounding_set, bus_set_transient_capability)},
        {"AmbientCapabilities", MEMBER(capability_ambient_set, bus_set_transient_capability)},
        {"NUMAPolicy",
         set_int_in<0, 4, kBadNUMAPolicy, +[](ExecContext *c, int v) { c->numa_policy.type = v; }, format_numa_policy>},
        {"WorkingDirectory", set_working_directory},
        {"SupplementaryGroups", set_supplementary_groups},
        {"CPUAffinity", set_cpu_affinity},
        {"NUMAMask", set_numa_mask},
        {"CPUAffinityFromNUMA", set_cpu_affinity_from_numa},
};

} // namespace

const BusPropertySetterTable process_setters{process_rows, false};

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

} // namespace exec_bus_set
