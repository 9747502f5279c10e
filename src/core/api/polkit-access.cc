// The polkit gates of the manager's bus methods: one action each, asked with the manager's registry so
// that a pending answer brings the call back.
#include "access-check.h"
#include "bus-polkit.h"
#include "user-util.h"

namespace {

// The result goes back unchanged, so the gates share one contract, which
// bus_scope_method_abandon() shows in use: negative ends the call, 0 means the answer is pending,
// positive lets the method go on.
int verify(Manager *m, const char *action, const char **details, vx_bus_message *call, vx_bus_error *error) {
        return bus_verify_polkit_async_full(call, action, const_cast<char **>(details), UID_INVALID, PolkitFlags{},
                                            &m->polkit_registry, error);
}

} // namespace

int bus_verify_manage_units_async_impl(Manager *m, const char *id, const char *verb, const char *polkit_message,
                                       vx_bus_message *call, vx_bus_error *error) {
        // Nine slots fit the fullest case exactly: two for the unit, two for the verb, four for
        // the message and its domain, one for the terminator. Another pair needs a larger array.
        const char *details[9];
        size_t n = 0;
        if (id) {
                details[n++] = "unit";
                details[n++] = id;
        }
        if (verb) {
                details[n++] = "verb";
                details[n++] = verb;
        }
        if (polkit_message) {
                details[n++] = "polkit.message";
                details[n++] = polkit_message;
                details[n++] = "polkit.gettext_domain";
                details[n++] = "vexmora";
        }
        // Keys and values alternate up to a null pointer. With only verb given, n is 2 and the
        // null lands in details[2]; with nothing given, n is 0 and a null list is passed below.
        details[n] = nullptr;
        return verify(m, "org.freedesktop.vexmora1.manage-units", n > 0 ? details : nullptr, call, error);
}

int bus_verify_manage_unit_files_async(Manager *m, vx_bus_message *call, vx_bus_error *error) {
        return verify(m, "org.freedesktop.vexmora1.manage-unit-files", nullptr, call, error);
}

int bus_verify_reload_daemon_async(Manager *m, vx_bus_message *call, vx_bus_error *error) {
        return verify(m, "org.freedesktop.vexmora1.reload-daemon", nullptr, call, error);
}

int bus_verify_set_environment_async(Manager *m, vx_bus_message *call, vx_bus_error *error) {
        return verify(m, "org.freedesktop.vexmora1.set-environment", nullptr, call, error);
}

int bus_verify_bypass_dump_ratelimit_async(Manager *m, vx_bus_message *call, vx_bus_error *error) {
        return verify(m, "org.freedesktop.vexmora1.bypass-dump-ratelimit", nullptr, call, error);
}
