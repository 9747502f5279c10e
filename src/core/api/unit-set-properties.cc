// Unit settings set over the bus: the two passes over an "a(sv)" array, the unit-level and live settings,
// and the generic setters the per-type and per-context setters are made of.
#include "unit-set-properties.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "alloc-util.h"
#include "async.h"
#include "bitmap.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "emergency-action.h"
#include "fd-util.h"
#include "hostname-util.h"
#include "job.h"
#include "list.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "reboot-util.h"
#include "signal-util.h"
#include "special.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "user-util.h"
#include "vexmora/vx-bus.h"

int bus_read_flagged_strv(vx_bus_message *message, bool *allow, char ***ret) {
        if (int r = vx_bus_message_enter_container(message, 'r', "bas"); r < 0)
                return r;
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (int r = vx_bus_message_read_strv(message, ret); r < 0)
                return r;
        *allow = b;
        return vx_bus_message_exit_container(message);
}

int bus_setter_invalid_setting(vx_bus_error *error, const char *name, const char *value) {
        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %s", name, value);
}

namespace {

// A string setter whose check applies to non-empty values; the empty value unsets.
template <bool (*Valid)(const char *)>
int set_transient_string_checked(Unit *u, const char *name, char **p, vx_bus_message *message, UnitWriteFlags flags,
                                 vx_bus_error *error) {
        const char *v;
        if (int r = vx_bus_message_read(message, "s", &v); r < 0)
                return r;
        if (!isempty(v) && !Valid(v))
                return bus_setter_invalid_setting(error, name, v);
        if (int r = bus_setter_check_text(name, v, flags | UNIT_ESCAPE_SPECIFIERS, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = free_and_strdup(p, isempty(v) ? nullptr : v); r < 0)
                return r;
        bus_setter_write_settingf(u, flags | UNIT_ESCAPE_SPECIFIERS, name, "%s=%s", name, strempty(v));
        return 1;
}

bool user_name_relaxed_is_valid(const char *v) {
        return valid_user_group_name(v, ValidUserFlags(VALID_USER_RELAX | VALID_USER_ALLOW_NUMERIC));
}

bool path_is_valid_setting(const char *v) {
        return path_is_absolute(v);
}

bool reboot_parameter_is_valid_setting(const char *v) {
        return reboot_parameter_is_valid(v);
}

bool any_text(const char *) {
        return true;
}

// A value written inside double quotes, so that blanks stay in it: "%" doubled against specifiers, and a
// backslash before every backslash and quote, as the word splitter of the reader undoes it. NULL when out of
// memory.
char *quoted_for_unquote(const char *v) {
        char *out = malloc_array<char>(2 * strlen(v) + 3);
        if (!out)
                return nullptr;
        char *o = out;
        *o++ = '"';
        for (const char *c = v; *c; c++) {
                if (*c == '%')
                        *o++ = '%';
                else if (*c == '\\' || *c == '"')
                        *o++ = '\\';
                *o++ = *c;
        }
        *o++ = '"';
        *o = 0;
        return out;
}

// As above for a reader that takes backslashes as they are: only the quote character differs.
char *quoted_plain(const char *v) {
        char q = strchr(v, '"') ? '\'' : '"';
        char *out = malloc_array<char>(2 * strlen(v) + 3);
        if (!out)
                return nullptr;
        char *o = out;
        *o++ = q;
        for (const char *c = v; *c; c++) {
                if (*c == '%')
                        *o++ = '%';
                *o++ = *c;
        }
        *o++ = q;
        *o = 0;
        return out;
}

bool condition_takes_path(ConditionType t) {
        return t == CONDITION_NEEDS_UPDATE || (t >= CONDITION_PATH_EXISTS && t <= CONDITION_FILE_IS_EXECUTABLE);
}

int set_documentation(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        for (char *url : strv_range(l.get())) {
                if (!documentation_url_is_valid(url))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid URL in %s: %s", name, url);
                if (int r = bus_setter_check_text(name, url, flags, error); r < 0)
                        return r;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (strv_isempty(l.get())) {
                u->documentation = strv_free(u->documentation);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        if (int r = strv_extend_strv(&u->documentation, l.get(), false); r < 0)
                return r;
        for (char *url : strv_range(l.get())) {
                OwnedStr quoted{quoted_plain(url)};
                if (!quoted)
                        return -ENOMEM;
                bus_setter_write_settingf(u, flags, name, "%s=%s", name, quoted.get());
        }
        return 1;
}

int set_slice(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        // Refused before the value is read: the type decides, not the value.
        if (!unit_get_cgroup_context(u))
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                              "The slice property is only available for units with control groups.");
        if (u->type == UNIT_SLICE)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Slice may not be set for slice units.");
        if (unit_has_name(u, SPECIAL_INIT_SCOPE))
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Cannot set slice for init.scope");

        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!unit_name_is_valid(s, UNIT_NAME_PLAIN))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid unit name '%s'", s);

        Unit *slice = nullptr;
        if (int r = manager_load_unit_prepare(u->manager, s, nullptr, error, &slice); r < 0)
                return r;
        if (slice->type != UNIT_SLICE)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unit name '%s' is not a slice", s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = unit_set_slice(u, slice); r < 0)
                return r;
        bus_setter_write_settingf(u, flags | UNIT_PRIVATE, name, "Slice=%s", slice->id);
        return 1;
}

int set_mounts_for(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        UnitMountDependencyType type = unit_mount_dependency_type_from_string(name);
        assert_se(type >= 0);

        if (int r = vx_bus_message_enter_container(message, 'a', "s"); r < 0)
                return r;
        for (;;) {
                const char *path;
                int r = vx_bus_message_read(message, "s", &path);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                OwnedStr copy{strdup(path)};
                if (!copy)
                        return -ENOMEM;
                path_simplify_full(copy.get(), PathSimplifyFlags(0));
                if (!path_is_absolute(copy.get()))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Path specified in %s is not absolute: %s", name, copy.get());
                if (!path_is_valid_full(copy.get(), true))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Path specified in %s has invalid length: %s", name, copy.get());
                if (!path_is_normalized(copy.get()))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Path specified in %s is not normalized: %s", name, copy.get());
                if (r = bus_setter_check_text(name, copy.get(), flags, error); r < 0)
                        return r;
                if (!unit_write_flags_is_applying(flags))
                        continue;

                if (r = unit_add_mounts_for(u, copy.get(), UNIT_DEPENDENCY_FILE, type); r < 0) {
                        errno = -r; // for the %m of the text
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Failed to add requested mount \"%s\": %m", copy.get());
                }
                OwnedStr quoted{quoted_for_unquote(copy.get())};
                if (!quoted)
                        return -ENOMEM;
                bus_setter_write_settingf(u, flags, name, "%s=%s", name, quoted.get());
        }
        return vx_bus_message_exit_container(message);
}

bool dependency_may_be_transient(UnitDependency d) {
        switch (d) {
        case UNIT_REQUIRES:
        case UNIT_REQUISITE:
        case UNIT_WANTS:
        case UNIT_BINDS_TO:
        case UNIT_PART_OF:
        case UNIT_UPHOLDS:
        case UNIT_CONFLICTS:
        case UNIT_BEFORE:
        case UNIT_AFTER:
        case UNIT_ON_SUCCESS:
        case UNIT_ON_FAILURE:
        case UNIT_PROPAGATES_RELOAD_TO:
        case UNIT_RELOAD_PROPAGATED_FROM:
        case UNIT_PROPAGATES_STOP_TO:
        case UNIT_STOP_PROPAGATED_FROM:
        case UNIT_JOINS_NAMESPACE_OF:
                return true;
        default:
                return false;
        }
}

int set_dependency(Unit *u, UnitDependency d, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                   vx_bus_error *error) {
        if (!dependency_may_be_transient(d))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Dependency type %s may not be created transiently.",
                                         unit_dependency_to_string(d));
        if (int r = vx_bus_message_enter_container(message, 'a', "s"); r < 0)
                return r;
        for (;;) {
                const char *other;
                int r = vx_bus_message_read(message, "s", &other);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                if (!unit_name_is_valid(other, UnitNameFlags(UNIT_NAME_PLAIN | UNIT_NAME_INSTANCE)))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid unit name %s", other);
                if (!unit_write_flags_is_applying(flags))
                        continue;

                if (r = unit_add_dependency_by_name(u, d, other, true, UNIT_DEPENDENCY_FILE); r < 0)
                        return r;
                const char *key = unit_dependency_to_string(d);
                OwnedStr setting{strjoin(name, "-", other)};
                if (!setting)
                        return -ENOMEM;
                bus_setter_write_settingf(u, flags, setting.get(), "%s=%s", key, other);
        }
        return vx_bus_message_exit_container(message);
}

int set_job_timeout(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        int r = bus_set_transient_usec_fix_0(u, name, &u->job_timeout, message, flags, error);
        if (r > 0 && unit_write_flags_is_applying(flags) && !u->job_running_timeout_set)
                u->job_running_timeout = u->job_timeout;
        return r;
}

int set_job_running_timeout(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        int r = bus_set_transient_usec_fix_0(u, name, &u->job_running_timeout, message, flags, error);
        if (r > 0 && unit_write_flags_is_applying(flags))
                u->job_running_timeout_set = true;
        return r;
}

int set_start_limit_interval(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        return bus_set_transient_usec(u, name, &u->start_ratelimit.interval, message, flags, error);
}

int set_start_limit_burst(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        return bus_set_transient_unsigned(u, name, &u->start_ratelimit.burst, message, flags, error);
}

int set_conditions(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        return bus_set_transient_conditions(u, name, &u->conditions, true, message, flags, error);
}

int set_asserts(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        return bus_set_transient_conditions(u, name, &u->asserts, false, message, flags, error);
}

int set_add_ref(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (unit_write_flags_is_applying(flags))
                u->bus_track_add = b;
        return 1;
}

template <auto Member>
constexpr BusPropertySetHandler bool_setter = bus_set_transient_member<Member, bus_set_transient_bool>;

// The settings only a transient unit being created takes, in the order they are looked for.
constexpr BusPropertySetter unit_transient_rows[] = {
        {"SourcePath", bus_set_transient_member<&Unit::source_path, bus_set_transient_path>},
        {"StopWhenUnneeded", bool_setter<&Unit::stop_when_unneeded>},
        {"RefuseManualStart", bool_setter<&Unit::refuse_manual_start>},
        {"RefuseManualStop", bool_setter<&Unit::refuse_manual_stop>},
        {"AllowIsolate", bool_setter<&Unit::allow_isolate>},
        {"DefaultDependencies", bool_setter<&Unit::default_dependencies>},
        {"SurviveFinalKillSignal", bool_setter<&Unit::survive_final_kill_signal>},
        {"OnSuccessJobMode", bus_set_transient_member<&Unit::on_success_job_mode, bus_set_transient_job_mode>},
        {"OnFailureJobMode", bus_set_transient_member<&Unit::on_failure_job_mode, bus_set_transient_job_mode>},
        {"IgnoreOnIsolate", bool_setter<&Unit::ignore_on_isolate>},
        {"JobTimeoutUSec", set_job_timeout},
        {"JobRunningTimeoutUSec", set_job_running_timeout},
        {"JobTimeoutAction", bus_set_transient_member<&Unit::job_timeout_action, bus_set_transient_emergency_action>},
        {"JobTimeoutRebootArgument",
         bus_set_transient_member<&Unit::job_timeout_reboot_arg, bus_set_transient_reboot_parameter>},
        {"StartLimitIntervalUSec", set_start_limit_interval},
        {"StartLimitBurst", set_start_limit_burst},
        {"StartLimitAction", bus_set_transient_member<&Unit::start_limit_action, bus_set_transient_emergency_action>},
        {"FailureAction", bus_set_transient_member<&Unit::failure_action, bus_set_transient_emergency_action>},
        {"SuccessAction", bus_set_transient_member<&Unit::success_action, bus_set_transient_emergency_action>},
        {"FailureActionExitStatus",
         bus_set_transient_member<&Unit::failure_action_exit_status,
                                  static_cast<int (*)(Unit *, const char *, int *, vx_bus_message *, UnitWriteFlags,
                                                      vx_bus_error *)>(bus_set_transient_exit_status)>},
        {"SuccessActionExitStatus",
         bus_set_transient_member<&Unit::success_action_exit_status,
                                  static_cast<int (*)(Unit *, const char *, int *, vx_bus_message *, UnitWriteFlags,
                                                      vx_bus_error *)>(bus_set_transient_exit_status)>},
        {"RebootArgument", bus_set_transient_member<&Unit::reboot_arg, bus_set_transient_reboot_parameter>},
        {"CollectMode",
         bus_set_transient_member<&Unit::collect_mode,
                                  bus_set_transient_enum<collect_mode_from_string, collect_mode_to_string>>},
        {"Conditions", set_conditions},
        {"Asserts", set_asserts},
        {"Documentation", set_documentation},
        {"Slice", set_slice},
        {"RequiresMountsFor", set_mounts_for},
        {"WantsMountsFor", set_mounts_for},
};
constexpr BusPropertySetterTable unit_transient_setters{unit_transient_rows, true};

int set_unit_transient_property(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                                vx_bus_error *error) {
        if (!unit_is_being_created(u))
                return 0;
        if (int r = bus_property_setter_dispatch(unit_transient_setters, u, name, message, flags, error); r != 0)
                return r;

        // After the table: every dependency name, two obsolete spellings among them, and AddRef.
        if (streq(name, "RequiresOverridable"))
                return set_dependency(u, UNIT_REQUIRES, name, message, flags, error);
        if (streq(name, "RequisiteOverridable"))
                return set_dependency(u, UNIT_REQUISITE, name, message, flags, error);
        if (UnitDependency d = unit_dependency_from_string(name); d >= 0)
                return set_dependency(u, d, name, message, flags, error);
        if (streq(name, "AddRef"))
                return set_add_ref(u, name, message, flags, error);
        return 0;
}

int set_description(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        const char *d;
        if (int r = vx_bus_message_read(message, "s", &d); r < 0)
                return r;
        if (int r = bus_setter_check_text(name, d, flags | UNIT_ESCAPE_SPECIFIERS, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = unit_set_description(u, d); r < 0)
                return r;
        bus_setter_write_settingf(u, flags | UNIT_ESCAPE_SPECIFIERS, name, "Description=%s", d);
        return 1;
}

int set_markers(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;

        uint32_t set = 0, clear = 0;
        bool some_plain = false, some_prefixed = false;
        for (const char *entry : strv_range(l.get())) {
                const char *n = entry;
                bool clearing = false;
                if (*n == '+' || *n == '-') {
                        clearing = *n == '-';
                        n++;
                        some_prefixed = true;
                } else
                        some_plain = true;
                UnitMarker m = unit_marker_from_string(n);
                if (m < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_BAD_UNIT_SETTING, "Unknown marker \"%s\".", n);
                (clearing ? clear : set) |= UINT32_C(1) << m;
        }
        if (some_plain && some_prefixed)
                return vx_bus_error_set_const(error, BUS_ERROR_BAD_UNIT_SETTING, "Bad marker syntax.");
        if (!unit_write_flags_is_applying(flags) || strv_isempty(l.get()))
                return 1;

        uint32_t markers = some_plain ? set : (u->markers | set) & ~clear;
        if (markers != u->markers) {
                u->markers = markers;
                unit_add_to_dbus_queue(u);
        }
        return 1;
}

// The settings any unit takes at run time.
constexpr BusPropertySetter unit_live_rows[] = {
        {"Description", set_description},
        {"Markers", set_markers},
};
constexpr BusPropertySetterTable unit_live_setters{unit_live_rows, false};

// One pair of the array, the message inside its variant: 1 when a setter took it, or -errno.
int set_one_property(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        if (UNIT_VTABLE(u)->bus_set_property) {
                int r = UNIT_VTABLE(u)->bus_set_property(u, name, message, static_cast<int>(flags), error);
                if (r != 0)
                        return r;
        }
        if (int r = set_unit_transient_property(u, name, message, flags, error); r != 0)
                return r;
        if (int r = bus_property_setter_dispatch(unit_live_setters, u, name, message, flags, error); r != 0)
                return r;
        return vx_bus_error_setf(error, BUS_ERROR_PROPERTY_READ_ONLY, "Cannot set property %s, or unknown property.",
                                 name);
}

uint64_t set_properties_runs = 0;
thread_local uint64_t set_properties_run = 0;

int set_properties(Unit *u, vx_bus_message *message, UnitWriteFlags flags, bool commit, vx_bus_error *error) {
        UnitWriteFlags checking = flags & ~(UNIT_RUNTIME | UNIT_PERSISTENT);
        if (int r = vx_bus_message_enter_container(message, 'a', "(sv)"); r < 0)
                return r;

        uint64_t outer = set_properties_run;
        ScopeGuard restore_run{[outer] { set_properties_run = outer; }};

        // The checking pass runs first; the applying pass only when the caller asked for one.
        for (bool applying = false;; applying = true) {
                UnitWriteFlags pass = applying ? flags : checking;
                set_properties_run = applying ? ++set_properties_runs : 0;
                int n = 0;
                for (unsigned seen = 0;; seen++) {
                        int r = vx_bus_message_enter_container(message, 'r', "sv");
                        if (r < 0)
                                return r;
                        if (r == 0)
                                break;
                        if (seen >= UNIT_PROPERTIES_MAX)
                                return vx_bus_error_setf(error, BUS_ERROR_LIMITS_EXCEEDED,
                                                         "Too many properties (more than %u), refusing.",
                                                         UNIT_PROPERTIES_MAX);
                        const char *name;
                        if (r = vx_bus_message_read(message, "s", &name); r < 0)
                                return r;
                        if (r = vx_bus_message_enter_container(message, 'v', nullptr); r < 0)
                                return r;
                        if (r = set_one_property(u, name, message, pass, error); r < 0)
                                return r;
                        if (r = vx_bus_message_exit_container(message); r < 0)
                                return r;
                        if (r = vx_bus_message_exit_container(message); r < 0)
                                return r;
                        if (applying)
                                n++;
                }

                if (!applying && unit_write_flags_is_applying(flags)) {
                        if (int r = vx_bus_message_rewind(message, false); r < 0)
                                return r;
                        continue;
                }
                if (int r = vx_bus_message_exit_container(message); r < 0)
                        return r;
                if (commit && n > 0 && UNIT_VTABLE(u)->bus_commit_properties)
                        (void) UNIT_VTABLE(u)->bus_commit_properties(u);
                return n;
        }
}

} // namespace

uint64_t bus_unit_set_properties_run(void) {
        return set_properties_run;
}

bool unit_is_being_created(const Unit *u) {
        return u->transient && u->load_state == UNIT_STUB;
}

int bus_setter_check_text(const char *name, const char *text, UnitWriteFlags flags, vx_bus_error *error) {
        if (flags & UNIT_ESCAPE_C)
                return 0;
        for (const char *c = text; *c; c++)
                if (static_cast<unsigned char>(*c) < ' ' || *c == 0x7f)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Invalid %s setting: control character in value", name);
        return 0;
}

void bus_setter_write_settingf(Unit *u, UnitWriteFlags flags, const char *name, const char *format, ...) {
        if (!unit_write_flags_is_applying(flags))
                return;
        va_list ap;
        va_start(ap, format);
        OwnedStr text;
        int n = vasprintf(text.put(), format, ap);
        va_end(ap);
        int r = n < 0 ? -ENOMEM : unit_write_setting(u, flags, name, text.get());
        if (r < 0)
                log_unit_warning_errno(u, r, "Failed to write setting %s, the change lasts until the next reload: %m",
                                       name);
}

int bus_property_setter_dispatch(const BusPropertySetterTable &table, Unit *u, const char *name,
                                 vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        if (table.creation_only && !unit_is_being_created(u))
                return 0;
        for (const BusPropertySetter &row : table.rows)
                if (streq(row.name, name))
                        return row.handler(u, name, message, flags, error);
        return 0;
}

int bus_set_transient_mode_t(Unit *u, const char *name, mode_t *p, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *) {
        uint32_t v;
        if (int r = vx_bus_message_read(message, "u", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = v;
        bus_setter_write_settingf(u, flags, name, "%s=%04o", name, v);
        return 1;
}

int bus_set_transient_unsigned(Unit *u, const char *name, unsigned *p, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *) {
        uint32_t v;
        if (int r = vx_bus_message_read(message, "u", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = v;
        bus_setter_write_settingf(u, flags, name, "%s=%u", name, v);
        return 1;
}

int bus_set_transient_user_relaxed(Unit *u, const char *name, char **p, vx_bus_message *message, UnitWriteFlags flags,
                                   vx_bus_error *error) {
        return set_transient_string_checked<user_name_relaxed_is_valid>(u, name, p, message, flags, error);
}

int bus_set_transient_path(Unit *u, const char *name, char **p, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error) {
        return set_transient_string_checked<path_is_valid_setting>(u, name, p, message, flags, error);
}

int bus_set_transient_reboot_parameter(Unit *u, const char *name, char **p, vx_bus_message *message,
                                       UnitWriteFlags flags, vx_bus_error *error) {
        return set_transient_string_checked<reboot_parameter_is_valid_setting>(u, name, p, message, flags, error);
}

int bus_set_transient_string(Unit *u, const char *name, char **p, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        return set_transient_string_checked<any_text>(u, name, p, message, flags, error);
}

int bus_set_transient_bool(Unit *u, const char *name, bool *p, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *) {
        int v;
        if (int r = vx_bus_message_read(message, "b", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, yes_no(v));
        return 1;
}

int bus_set_transient_tristate(Unit *u, const char *name, int *p, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *) {
        int v;
        if (int r = vx_bus_message_read(message, "b", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = !!v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, yes_no(v));
        return 1;
}

int bus_set_transient_usec_internal(Unit *u, const char *name, usec_t *p, bool fix_0, vx_bus_message *message,
                                    UnitWriteFlags flags, vx_bus_error *) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = fix_0 && v == 0 ? USEC_INFINITY : v;

        // To the microsecond, so that the line reads back as the value it was.
        char ts[FORMAT_TIMESPAN_MAX];
        size_t n = strlen(name);
        int stem = static_cast<int>(n >= 4 ? n - 4 : n);
        bus_setter_write_settingf(u, flags, name, "%.*sSec=%s", stem, name, format_timespan(ts, sizeof(ts), v, 1));
        return 1;
}

int bus_set_transient_usec(Unit *u, const char *name, usec_t *p, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error) {
        return bus_set_transient_usec_internal(u, name, p, false, message, flags, error);
}

int bus_set_transient_usec_fix_0(Unit *u, const char *name, usec_t *p, vx_bus_message *message, UnitWriteFlags flags,
                                 vx_bus_error *error) {
        return bus_set_transient_usec_internal(u, name, p, true, message, flags, error);
}

int bus_set_transient_job_mode(Unit *u, const char *name, int *p, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        JobMode m = job_mode_from_string(s);
        if (m < 0)
                return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = m;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, job_mode_to_string(m));
        return 1;
}

int bus_set_transient_emergency_action(Unit *u, const char *name, EmergencyAction *p, vx_bus_message *message,
                                       UnitWriteFlags flags, vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        EmergencyAction a;
        int r = parse_emergency_action(s, u->manager->scope, &a);
        if (r == -EOPNOTSUPP)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s setting invalid for manager type: %s", name,
                                         s);
        if (r < 0)
                return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = a;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, emergency_action_to_string(a));
        return 1;
}

int bus_set_transient_exit_status(Unit *u, const char *name, int *p, vx_bus_message *message, UnitWriteFlags flags,
                                  vx_bus_error *error) {
        int32_t k;
        if (int r = vx_bus_message_read(message, "i", &k); r < 0)
                return r;
        if (k > 255)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                              "Exit status must be in range 0…255 or negative.");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = k < 0 ? -1 : k;
        if (k < 0)
                bus_setter_write_settingf(u, flags, name, "%s=", name);
        else
                bus_setter_write_settingf(u, flags, name, "%s=%i", name, k);
        return 1;
}

int bus_set_transient_exit_status_set(Unit *u, const char *name, ExitStatusSet *p, vx_bus_message *message,
                                      UnitWriteFlags flags, vx_bus_error *error) {
        if (int r = vx_bus_message_enter_container(message, 'r', "aiai"); r < 0)
                return r;
        const int32_t *codes, *signals;
        size_t n_codes, n_signals;
        if (int r = vx_bus_message_read_array(message, 'i', reinterpret_cast<const void **>(&codes), &n_codes); r < 0)
                return r;
        if (int r = vx_bus_message_read_array(message, 'i', reinterpret_cast<const void **>(&signals), &n_signals);
            r < 0)
                return r;
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;
        n_codes /= sizeof(int32_t);
        n_signals /= sizeof(int32_t);

        for (size_t i = 0; i < n_codes; i++)
                if (codes[i] < 0 || codes[i] > 255)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid status code in %s: %i", name,
                                                 codes[i]);
        // The signal is written by name, and only a real signal's name reads back as a signal.
        for (size_t i = 0; i < n_signals; i++)
                if (!SIGNAL_VALID(signals[i]))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid signal in %s: %i", name,
                                                 signals[i]);
        if (!unit_write_flags_is_applying(flags))
                return 1;

        if (n_codes == 0 && n_signals == 0) {
                exit_status_set_free(p);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        for (size_t i = 0; i < n_codes; i++) {
                if (int r = bitmap_set(&p->status, static_cast<unsigned>(codes[i])); r < 0)
                        return r;
                bus_setter_write_settingf(u, flags, name, "%s=%i", name, codes[i]);
        }
        for (size_t i = 0; i < n_signals; i++) {
                if (int r = bitmap_set(&p->signal, static_cast<unsigned>(signals[i])); r < 0)
                        return r;
                bus_setter_write_settingf(u, flags, name, "%s=%s", name, signal_to_string(signals[i]));
        }
        return 1;
}

int bus_set_transient_timeout_failure_mode(Unit *u, const char *name, ServiceTimeoutFailureMode *p,
                                           vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        ServiceTimeoutFailureMode m = service_timeout_failure_mode_from_string(s);
        if (m < 0)
                return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = m;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, service_timeout_failure_mode_to_string(m));
        return 1;
}

int bus_set_transient_std_fd(Unit *, const char *, int *p, bool *fds_supplied, vx_bus_message *message,
                             UnitWriteFlags flags, vx_bus_error *) {
        int fd;
        if (int r = vx_bus_message_read(message, "h", &fd); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
                return -errno;
        asynchronous_close(*p);
        *p = copy;
        *fds_supplied = true;
        return 1;
}

int bus_set_transient_size_t_check_truncation(Unit *u, const char *name, size_t *p, vx_bus_message *message,
                                              UnitWriteFlags flags, vx_bus_error *) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = static_cast<size_t>(v);
        bus_setter_write_settingf(u, flags, name, "%s=%" PRIu64, name, v);
        return 1;
}

int bus_set_transient_conditions(Unit *u, const char *name, Condition **list, bool is_condition,
                                 vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        if (int r = vx_bus_message_enter_container(message, 'a', "(sbbs)"); r < 0)
                return r;
        bool empty = true;
        for (;;) {
                const char *type_name, *param;
                int trigger, negate;
                int r = vx_bus_message_read(message, "(sbbs)", &type_name, &trigger, &negate, &param);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                empty = false;

                ConditionType t =
                        is_condition ? condition_type_from_string(type_name) : assert_type_from_string(type_name);
                if (t < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid condition type: %s",
                                                 type_name);
                if (isempty(param))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Condition parameter in %s is empty",
                                                 type_name);
                if (condition_takes_path(t) && !path_is_absolute(param))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Path in condition %s is not absolute: %s", type_name, param);
                // The reader takes a leading "|" or "!" as a mark, not as part of the parameter.
                if (*param == '|' || *param == '!')
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Condition parameter in %s may not start with \"%c\": %s", type_name,
                                                 *param, param);
                if (r = bus_setter_check_text(type_name, param, flags | UNIT_ESCAPE_SPECIFIERS, error); r < 0)
                        return r;
                if (!unit_write_flags_is_applying(flags))
                        continue;

                Condition *c = condition_new(t, param, trigger, negate);
                if (!c)
                        return -ENOMEM;
                list_prepend(list, c);
                bus_setter_write_settingf(u, flags | UNIT_ESCAPE_SPECIFIERS, name, "%s=%s%s%s", type_name,
                                          trigger ? "|" : "", negate ? "!" : "", param);
        }
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;

        if (empty && unit_write_flags_is_applying(flags)) {
                *list = condition_free_list(*list);
                bus_setter_write_settingf(u, flags, name, "%sNull=", is_condition ? "Condition" : "Assert");
        }
        return 1;
}

int bus_unit_set_properties(Unit *u, vx_bus_message *message, UnitWriteFlags flags, bool commit, vx_bus_error *error) {
        assert_se(u);
        assert_se(message);

        int r = set_properties(u, message, flags, commit, error);
        if (r >= 0 || vx_bus_error_is_set(error))
                return r;
        // A value of another type than the setting's is the caller's mistake, told as such.
        if (r == -ENXIO)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                              "Failed to set unit properties: Unexpected message contents");
        return vx_bus_error_set_errnof(error, r, "Failed to set unit properties: %m");
}
