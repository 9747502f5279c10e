// Unit settings given as Name=Value text: the families each unit type takes, the settings every unit has,
// and the main process of a new scope.
#include "unit-assignment.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "condition.h"
#include "parse-util.h"
#include "string-util.h"
#include "unit-assignment-internal.h"

namespace {

int append_exit_status(vx_bus_message *m, const char *field, const char *eq) {
        int32_t status = -1; // none
        if (!isempty(eq)) {
                uint8_t u;
                if (int r = safe_atou8_full(eq, 0, &u); r < 0)
                        return log_error_errno(r, "Failed to parse %s=%s", field, eq);
                status = u;
        }
        return bus_append_sv(m, field, "i", status);
}

// One condition or assert as (name, trigger, negate, parameter) under property; "|" comes before "!".
int append_condition(vx_bus_message *m, const char *property, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, property, "a(sbbs)", 0u);

        const char *p = eq;
        bool trigger = false, negate = false;
        if (*p == '|') {
                trigger = true;
                p++;
        }
        if (*p == '!') {
                negate = true;
                p++;
        }
        return bus_append_sv(m, property, "a(sbbs)", 1u, field, static_cast<int>(trigger), static_cast<int>(negate), p);
}

int append_conditions(vx_bus_message *m, const char *field, const char *eq) {
        return append_condition(m, "Conditions", field, eq);
}

int append_asserts(vx_bus_message *m, const char *field, const char *eq) {
        return append_condition(m, "Asserts", field, eq);
}

bool is_dependency(const char *field) {
        return unit_dependency_from_string(field) >= 0;
}

bool is_condition(const char *field) {
        return condition_type_from_string(field) >= 0;
}

bool is_assert(const char *field) {
        return assert_type_from_string(field) >= 0;
}

constexpr AssignmentRow unit_rows[] = {
        {"Description\0"
         "SourcePath\0"
         "OnFailureJobMode\0"
         "JobTimeoutAction\0"
         "JobTimeoutRebootArgument\0"
         "StartLimitAction\0"
         "FailureAction\0"
         "SuccessAction\0"
         "RebootArgument\0"
         "CollectMode\0",
         nullptr, bus_append_string},
        {"StopWhenUnneeded\0"
         "RefuseManualStart\0"
         "RefuseManualStop\0"
         "AllowIsolate\0"
         "IgnoreOnIsolate\0"
         "SurviveFinalKillSignal\0"
         "DefaultDependencies\0",
         nullptr, bus_append_parse_boolean},
        {"JobTimeoutSec\0"
         "JobRunningTimeoutSec\0"
         "StartLimitIntervalSec\0",
         nullptr, bus_append_parse_sec_rename},
        {"StartLimitBurst\0", nullptr, bus_append_safe_atou},
        {"SuccessActionExitStatus\0"
         "FailureActionExitStatus\0",
         nullptr, append_exit_status},
        {nullptr, is_dependency, bus_append_words},
        {"Documentation\0"
         "RequiresMountsFor\0"
         "WantsMountsFor\0"
         "Markers\0",
         nullptr, bus_append_words},
        {nullptr, is_condition, append_conditions},
        {nullptr, is_assert, append_asserts},
};

// The families each unit type tries, in order, before the settings every unit has.
constexpr AssignmentEncoder families[][4] = {
        /* service */ {bus_append_cgroup_property, bus_append_execute_property, bus_append_kill_property,
                       bus_append_service_property},
        /* mount */
        {bus_append_cgroup_property, bus_append_execute_property, bus_append_kill_property, bus_append_mount_property},
        /* swap */ {},
        /* socket */
        {bus_append_cgroup_property, bus_append_execute_property, bus_append_kill_property, bus_append_socket_property},
        /* target */ {},
        /* device */ {},
        /* automount */ {bus_append_automount_property},
        /* timer */ {bus_append_timer_property},
        /* path */ {bus_append_path_property},
        /* slice */ {bus_append_cgroup_property},
        /* scope */ {bus_append_cgroup_property, bus_append_kill_property, bus_append_scope_property},
};
static_assert(ELEMENTSOF(families) == _UNIT_TYPE_MAX && UNIT_SERVICE == 0 && UNIT_MOUNT == 1 && UNIT_SWAP == 2 &&
              UNIT_SOCKET == 3 && UNIT_TARGET == 4 && UNIT_DEVICE == 5 && UNIT_AUTOMOUNT == 6 && UNIT_TIMER == 7 &&
              UNIT_PATH == 8 && UNIT_SLICE == 9 && UNIT_SCOPE == 10);

} // namespace

int bus_append_unit_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(unit_rows, m, field, eq);
}

int bus_append_unit_property_assignment(vx_bus_message *m, UnitType t, const char *assignment) {
        assert_se(m);
        assert_se(assignment);
        assert_se(t >= 0 && t < _UNIT_TYPE_MAX);

        const char *eq = strchr(assignment, '=');
        if (!eq)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Not an assignment: %s", assignment);

        // On the heap: the name is as long as the caller made it.
        OwnedStr field{strndup(assignment, eq - assignment)};
        if (!field)
                return log_oom();
        eq++;

        for (AssignmentEncoder family : families[t]) {
                if (!family)
                        break;
                if (int r = family(m, field.get(), eq); r != 0)
                        return r;
        }
        if (int r = bus_append_unit_property(m, field.get(), eq); r != 0)
                return r;
        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Unknown assignment: %s", assignment);
}

int bus_append_unit_property_assignment_many(vx_bus_message *m, UnitType t, char **l) {
        assert_se(m);
        for (char **i = l; i && *i; i++)
                if (int r = bus_append_unit_property_assignment(m, t, *i); r < 0)
                        return r;
        return 0;
}

int bus_append_scope_pidref(vx_bus_message *m, const PidRef *pidref, bool allow_pidfd) {
        assert_se(m);
        if (!pidref_is_set(pidref))
                return -ESRCH;

        int r = allow_pidfd && pidref->fd >= 0
                        ? vx_bus_message_append(m, "(sv)", "PIDFDs", "ah", 1u, pidref->fd)
                        : vx_bus_message_append(m, "(sv)", "PIDs", "au", 1u, static_cast<uint32_t>(pidref->pid));
        return r < 0 ? r : 0;
}
