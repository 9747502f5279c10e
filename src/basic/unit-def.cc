// The unit vocabulary: name tables of unit types and states, bus names of units.
#include "unit-def.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "alloc-util.h"
#include "escape.h"
#include "log.h"
#include "string-table.h"
#include "string-util.h"
#include "unit-name.h"

#define UNIT_DBUS_INTERFACE_PREFIX "org.freedesktop.vexmora1."
#define UNIT_DBUS_PATH_PREFIX "/org/freedesktop/vexmora1/unit/"

static constexpr const char *const unit_type_table[] = {
        "service", "mount", "swap", "socket", "target", "device", "automount", "timer", "path", "slice", "scope",
};
static_assert(ELEMENTSOF(unit_type_table) == _UNIT_TYPE_MAX);

const char *unit_type_to_string(UnitType t) {
        return string_table_name(unit_type_table, t);
}

// Every unit name check asks this, several times per unit loaded: the first letter picks the few
// candidates instead of comparing against the whole table.
UnitType unit_type_from_string(const char *s) {
        if (!s)
                return _UNIT_TYPE_INVALID;
        auto is = [s](UnitType t) { return strcmp(s, unit_type_table[t]) == 0; };
        switch (s[0]) {
        case 's':
                for (UnitType t : {UNIT_SERVICE, UNIT_SOCKET, UNIT_SLICE, UNIT_SWAP, UNIT_SCOPE})
                        if (is(t))
                                return t;
                break;
        case 't':
                for (UnitType t : {UNIT_TARGET, UNIT_TIMER})
                        if (is(t))
                                return t;
                break;
        case 'm':
                return is(UNIT_MOUNT) ? UNIT_MOUNT : _UNIT_TYPE_INVALID;
        case 'd':
                return is(UNIT_DEVICE) ? UNIT_DEVICE : _UNIT_TYPE_INVALID;
        case 'a':
                return is(UNIT_AUTOMOUNT) ? UNIT_AUTOMOUNT : _UNIT_TYPE_INVALID;
        case 'p':
                return is(UNIT_PATH) ? UNIT_PATH : _UNIT_TYPE_INVALID;
        }
        return _UNIT_TYPE_INVALID;
}

static constexpr const char *const unit_dbus_interface_table[] = {
        UNIT_DBUS_INTERFACE_PREFIX "Service",   UNIT_DBUS_INTERFACE_PREFIX "Mount",
        UNIT_DBUS_INTERFACE_PREFIX "Swap",      UNIT_DBUS_INTERFACE_PREFIX "Socket",
        UNIT_DBUS_INTERFACE_PREFIX "Target",    UNIT_DBUS_INTERFACE_PREFIX "Device",
        UNIT_DBUS_INTERFACE_PREFIX "Automount", UNIT_DBUS_INTERFACE_PREFIX "Timer",
        UNIT_DBUS_INTERFACE_PREFIX "Path",      UNIT_DBUS_INTERFACE_PREFIX "Slice",
        UNIT_DBUS_INTERFACE_PREFIX "Scope",
};
static_assert(ELEMENTSOF(unit_dbus_interface_table) == _UNIT_TYPE_MAX);

static constexpr const char *const unit_load_state_table[] = {
        "stub", "loaded", "not-found", "bad-setting", "error", "merged", "masked",
};
static_assert(ELEMENTSOF(unit_load_state_table) == _UNIT_LOAD_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(unit_load_state, UnitLoadState, unit_load_state_table)

static constexpr const char *const unit_active_state_table[] = {
        "active", "reloading", "inactive", "failed", "activating", "deactivating", "maintenance", "refreshing",
};
static_assert(ELEMENTSOF(unit_active_state_table) == _UNIT_ACTIVE_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(unit_active_state, UnitActiveState, unit_active_state_table)

static constexpr SpecialGlyph unit_active_state_glyph_table[] = {
        SPECIAL_GLYPH_BLACK_CIRCLE,        // active
        SPECIAL_GLYPH_CLOCKWISE_ARROW,     // reloading
        SPECIAL_GLYPH_WHITE_CIRCLE,        // inactive
        SPECIAL_GLYPH_MULTIPLICATION_SIGN, // failed
        SPECIAL_GLYPH_BLACK_CIRCLE,        // activating
        SPECIAL_GLYPH_BLACK_CIRCLE,        // deactivating
        SPECIAL_GLYPH_WHITE_CIRCLE,        // maintenance
        SPECIAL_GLYPH_CLOCKWISE_ARROW,     // refreshing
};
static_assert(ELEMENTSOF(unit_active_state_glyph_table) == _UNIT_ACTIVE_STATE_MAX);

static constexpr const char *const freezer_state_table[] = {
        "running", "freezing", "frozen", "freezing-by-parent", "frozen-by-parent", "thawing",
};
static_assert(ELEMENTSOF(freezer_state_table) == _FREEZER_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(freezer_state, FreezerState, freezer_state_table)

static constexpr FreezerState freezer_state_finish_table[] = {
        FREEZER_RUNNING,          // running
        FREEZER_FROZEN,           // freezing
        FREEZER_FROZEN,           // frozen
        FREEZER_FROZEN_BY_PARENT, // freezing-by-parent
        FREEZER_FROZEN_BY_PARENT, // frozen-by-parent
        FREEZER_RUNNING,          // thawing
};
static_assert(ELEMENTSOF(freezer_state_finish_table) == _FREEZER_STATE_MAX);

static constexpr const char *const unit_marker_table[] = {
        "needs-reload",
        "needs-restart",
};
static_assert(ELEMENTSOF(unit_marker_table) == _UNIT_MARKER_MAX);
DEFINE_STRING_TABLE_LOOKUP(unit_marker, UnitMarker, unit_marker_table)

static constexpr const char *const notify_access_table[] = {
        "none",
        "all",
        "main",
        "exec",
};
static_assert(ELEMENTSOF(notify_access_table) == _NOTIFY_ACCESS_MAX);
DEFINE_STRING_TABLE_LOOKUP(notify_access, NotifyAccess, notify_access_table)

static constexpr const char *const automount_state_table[] = {
        "dead",
        "waiting",
        "running",
        "failed",
};
static_assert(ELEMENTSOF(automount_state_table) == _AUTOMOUNT_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(automount_state, AutomountState, automount_state_table)

static constexpr const char *const device_state_table[] = {
        "dead",
        "tentative",
        "plugged",
};
static_assert(ELEMENTSOF(device_state_table) == _DEVICE_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(device_state, DeviceState, device_state_table)

static constexpr const char *const mount_state_table[] = {
        "dead",
        "mounting",
        "mounting-done",
        "mounted",
        "remounting",
        "unmounting",
        "remounting-sigterm",
        "remounting-sigkill",
        "unmounting-sigterm",
        "unmounting-sigkill",
        "failed",
        "cleaning",
};
static_assert(ELEMENTSOF(mount_state_table) == _MOUNT_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(mount_state, MountState, mount_state_table)

static constexpr const char *const path_state_table[] = {
        "dead",
        "waiting",
        "running",
        "failed",
};
static_assert(ELEMENTSOF(path_state_table) == _PATH_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(path_state, PathState, path_state_table)

static constexpr const char *const scope_state_table[] = {
        "dead", "start-chown", "running", "abandoned", "stop-sigterm", "stop-sigkill", "failed",
};
static_assert(ELEMENTSOF(scope_state_table) == _SCOPE_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(scope_state, ScopeState, scope_state_table)

static constexpr const char *const service_state_table[] = {
        "dead",
        "condition",
        "start-pre",
        "start",
        "start-post",
        "running",
        "exited",
        "reload",
        "reload-signal",
        "reload-notify",
        "mounting",
        "stop",
        "stop-watchdog",
        "stop-sigterm",
        "stop-sigkill",
        "stop-post",
        "final-watchdog",
        "final-sigterm",
        "final-sigkill",
        "failed",
        "dead-before-auto-restart",
        "failed-before-auto-restart",
        "dead-resources-pinned",
        "auto-restart",
        "auto-restart-queued",
        "cleaning",
};
static_assert(ELEMENTSOF(service_state_table) == _SERVICE_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(service_state, ServiceState, service_state_table)

static constexpr const char *const slice_state_table[] = {
        "dead",
        "active",
};
static_assert(ELEMENTSOF(slice_state_table) == _SLICE_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(slice_state, SliceState, slice_state_table)

static constexpr const char *const socket_state_table[] = {
        "dead",          "start-pre",     "start-chown",      "start-post",       "listening",
        "running",       "stop-pre",      "stop-pre-sigterm", "stop-pre-sigkill", "stop-post",
        "final-sigterm", "final-sigkill", "failed",           "cleaning",
};
static_assert(ELEMENTSOF(socket_state_table) == _SOCKET_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(socket_state, SocketState, socket_state_table)

static constexpr const char *const swap_state_table[] = {
        "dead",         "activating",           "activating-done",      "active",
        "deactivating", "deactivating-sigterm", "deactivating-sigkill", "failed",
        "cleaning",
};
static_assert(ELEMENTSOF(swap_state_table) == _SWAP_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(swap_state, SwapState, swap_state_table)

static constexpr const char *const target_state_table[] = {
        "dead",
        "active",
};
static_assert(ELEMENTSOF(target_state_table) == _TARGET_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(target_state, TargetState, target_state_table)

static constexpr const char *const timer_state_table[] = {
        "dead", "waiting", "running", "elapsed", "failed",
};
static_assert(ELEMENTSOF(timer_state_table) == _TIMER_STATE_MAX);
DEFINE_STRING_TABLE_LOOKUP(timer_state, TimerState, timer_state_table)

static constexpr const char *const unit_dependency_table[] = {
        "Requires",
        "Requisite",
        "Wants",
        "BindsTo",
        "PartOf",
        "Upholds",
        "RequiredBy",
        "RequisiteOf",
        "WantedBy",
        "BoundBy",
        "ConsistsOf",
        "UpheldBy",
        "Conflicts",
        "ConflictedBy",
        "Before",
        "After",
        "OnSuccess",
        "OnSuccessOf",
        "OnFailure",
        "OnFailureOf",
        "Triggers",
        "TriggeredBy",
        "PropagatesReloadTo",
        "ReloadPropagatedFrom",
        "PropagatesStopTo",
        "StopPropagatedFrom",
        "JoinsNamespaceOf",
        "References",
        "ReferencedBy",
        "InSlice",
        "SliceOf",
};
static_assert(ELEMENTSOF(unit_dependency_table) == _UNIT_DEPENDENCY_MAX);
DEFINE_STRING_TABLE_LOOKUP(unit_dependency, UnitDependency, unit_dependency_table)

const char *unit_dbus_interface_from_type(UnitType t) {
        return string_table_name(unit_dbus_interface_table, t);
}

const char *unit_dbus_interface_from_name(const char *name) {
        UnitType t = unit_name_to_type(name);
        if (t < 0)
                return nullptr;
        return unit_dbus_interface_from_type(t);
}

const char *unit_type_to_capitalized_string(UnitType t) {
        const char *i = unit_dbus_interface_from_type(t);
        if (!i)
                return nullptr;
        return i + STRLEN(UNIT_DBUS_INTERFACE_PREFIX);
}

char *unit_dbus_path_from_name(const char *name) {
        assert_se(name);

        OwnedStr e{bus_label_escape(name)};
        if (!e)
                return nullptr;
        return strjoin(UNIT_DBUS_PATH_PREFIX, e.get());
}

int unit_name_from_dbus_path(const char *path, char **ret) {
        assert_se(path);
        assert_se(ret);

        const char *e = startswith(path, UNIT_DBUS_PATH_PREFIX);
        if (!e)
                return -EINVAL;

        char *n = bus_label_unescape(e);
        if (!n)
                return -ENOMEM;
        *ret = n;
        return 0;
}

SpecialGlyph unit_active_state_to_glyph(UnitActiveState state) {
        if (state < 0)
                return _SPECIAL_GLYPH_INVALID;
        assert_se(state < _UNIT_ACTIVE_STATE_MAX);
        return unit_active_state_glyph_table[state];
}

FreezerState freezer_state_finish(FreezerState state) {
        assert_se(state >= 0 && state < _FREEZER_STATE_MAX);
        return freezer_state_finish_table[state];
}
