// The polkit gates of the manager's bus methods.
#include "access-check.h"
#include "bus-polkit.h"
#include "user-util.h"

int bus_verify_manage_units_async_impl(Manager *m, const char *id, const char *verb, const char *polkit_message,
                                       vx_bus_message *call, vx_bus_error *error) {
        (void) id;
        (void) verb;
        (void) polkit_message;
        return bus_verify_polkit_async_full(call, "org.freedesktop.vexmora1.manage-units", nullptr, UID_INVALID,
                                            PolkitFlags{}, &m->polkit_registry, error);
}

int bus_verify_manage_unit_files_async(Manager *m, vx_bus_message *call, vx_bus_error *error) {
        return bus_verify_polkit_async_full(call, "org.freedesktop.vexmora1.manage-unit-files", nullptr, UID_INVALID,
                                            PolkitFlags{}, &m->polkit_registry, error);
}

int bus_verify_reload_daemon_async(Manager *m, vx_bus_message *call, vx_bus_error *error) {
        return bus_verify_polkit_async_full(call, "org.freedesktop.vexmora1.reload-daemon", nullptr, UID_INVALID,
                                            PolkitFlags{}, &m->polkit_registry, error);
}

int bus_verify_set_environment_async(Manager *m, vx_bus_message *call, vx_bus_error *error) {
        return bus_verify_polkit_async_full(call, "org.freedesktop.vexmora1.set-environment", nullptr, UID_INVALID,
                                            PolkitFlags{}, &m->polkit_registry, error);
}

int bus_verify_bypass_dump_ratelimit_async(Manager *m, vx_bus_message *call, vx_bus_error *error) {
        return bus_verify_polkit_async_full(call, "org.freedesktop.vexmora1.bypass-dump-ratelimit", nullptr,
                                            UID_INVALID, PolkitFlags{}, &m->polkit_registry, error);
}
