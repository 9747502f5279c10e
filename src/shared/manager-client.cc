// Small client operations on the service manager that the tools share.
#include "manager-client.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "bus-locator.h"
#include "bus-message.h"
#include "bus-util.h"
#include "install-change.h"
#include "log.h"
#include "string-util.h"
#include "time-util.h"
#include "unit-def.h"

struct UnitFreezer {
        char *name;
        vx_bus *bus;
};

int bus_parse_unit_info(vx_bus_message *message, UnitInfo *u) {
        assert_se(message);
        assert_se(u);

        u->machine = nullptr;
        return vx_bus_message_read(message, "(ssssssouso)", &u->id, &u->description, &u->load_state, &u->active_state,
                                   &u->sub_state, &u->following, &u->unit_path, &u->job_id, &u->job_type, &u->job_path);
}

int unit_info_compare(const UnitInfo *a, const UnitInfo *b) {
        assert_se(a);
        assert_se(b);

        if (a->machine && b->machine) {
                if (int r = strcasecmp(a->machine, b->machine); r != 0)
                        return r;
        } else if (a->machine || b->machine)
                return a->machine ? 1 : -1;

        const char *ta = strrchr(a->id, '.'), *tb = strrchr(b->id, '.');
        if (ta && tb) {
                if (int r = strcasecmp(ta, tb); r != 0)
                        return r;
        } else if (ta || tb)
                return ta ? 1 : -1;

        return strcasecmp(a->id, b->id);
}

int unit_load_state(vx_bus *bus, const char *name, char **load_state) {
        assert_se(bus);
        assert_se(name);
        assert_se(load_state);

        OwnedStr path{unit_dbus_path_from_name(name)};
        if (!path)
                return log_oom();

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        if (int r = vx_bus_get_property_string(bus, "org.freedesktop.vexmora1", path.get(),
                                               "org.freedesktop.vexmora1.Unit", "LoadState", &error, load_state);
            r < 0)
                return log_error_errno(r, "Failed to get load state of %s: %s", name, bus_error_message(&error, r));
        return 0;
}

int bus_service_manager_reload(vx_bus *bus) {
        assert_se(bus);

        OwnedBusMessage m;
        if (int r = bus_message_new_method_call(bus, m.put(), bus_vexmora_mgr, "Reload"); r < 0)
                return log_error_errno(r, "Failed to create bus message: %m");

        // Reloading may take a while: every unit file is read again.
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        if (int r = vx_bus_call(bus, m.get(), 3 * USEC_PER_MINUTE, &error, nullptr); r < 0)
                return log_error_errno(r, "Failed to reload service manager: %s", bus_error_message(&error, r));
        return 0;
}

int bus_deserialize_and_dump_unit_file_changes(vx_bus_message *m, bool quiet) {
        assert_se(m);

        auto parse_error = [](int r) { return log_error_errno(r, "Failed to parse bus message: %m"); };

        InstallChange *changes = nullptr;
        size_t n_changes = 0;
        ScopeGuard free_changes{[&] { install_changes_free(changes, n_changes); }};

        if (int r = vx_bus_message_enter_container(m, 'a', "(sss)"); r < 0)
                return parse_error(r);

        for (;;) {
                const char *type, *path, *source;
                int r = vx_bus_message_read(m, "(sss)", &type, &path, &source);
                if (r < 0)
                        return parse_error(r);
                if (r == 0)
                        break;

                InstallChangeType t = install_change_type_from_string(type);
                if (t < 0) {
                        log_notice("Manager reported unknown change type \"%s\" for path \"%s\", ignoring.", type,
                                   path);
                        continue;
                }
                if (r = install_changes_add(&changes, &n_changes, t, path, source); r < 0)
                        return r;
        }

        if (int r = vx_bus_message_exit_container(m); r < 0)
                return parse_error(r);

        install_changes_dump(0, nullptr, changes, n_changes, quiet);
        return 0;
}

int unit_freezer_new(const char *name, UnitFreezer **ret) {
        assert_se(name);
        assert_se(ret);

        OwnedUnitFreezer f{static_cast<UnitFreezer *>(calloc(1, sizeof(UnitFreezer)))};
        if (!f)
                return log_oom();
        f->name = strdup(name);
        if (!f->name)
                return log_oom();

        // The manager itself, not the system bus: freezing works while the bus is down.
        if (int r = bus_connect_system_vexmora(&f->bus); r < 0)
                return log_error_errno(r, "Failed to open connection to vexmora: %m");
        (void) vx_bus_set_method_call_timeout(f->bus, 60 * USEC_PER_SEC);

        *ret = TAKE_PTR(f);
        return 0;
}

UnitFreezer *unit_freezer_free(UnitFreezer *f) {
        if (!f)
                return nullptr;
        free(f->name);
        vx_bus_flush_close_unref(f->bus);
        free(f);
        return nullptr;
}

static int unit_freezer_action(UnitFreezer *f, bool freeze) {
        assert_se(f);
        assert_se(f->name);
        assert_se(f->bus);

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        int r = bus_call_method(f->bus, bus_vexmora_mgr, freeze ? "FreezeUnit" : "ThawUnit", &error, nullptr, "s",
                                f->name);
        if (r >= 0) {
                log_info("Successfully %s unit '%s'.", freeze ? "froze" : "thawed", f->name);
                return 1;
        }

        if (vx_bus_error_has_names_sentinel(&error, BUS_ERROR_NO_SUCH_UNIT, BUS_ERROR_UNIT_INACTIVE,
                                            BUS_ERROR_NOT_SUPPORTED, nullptr)) {
                log_debug_errno(r, "Skipping freezer for '%s': %s", f->name, bus_error_message(&error, r));
                return 0;
        }
        return log_error_errno(r, "Failed to %s unit '%s': %s", freeze ? "freeze" : "thaw", f->name,
                               bus_error_message(&error, r));
}

int unit_freezer_freeze(UnitFreezer *f) {
        return unit_freezer_action(f, true);
}

int unit_freezer_thaw(UnitFreezer *f) {
        return unit_freezer_action(f, false);
}
