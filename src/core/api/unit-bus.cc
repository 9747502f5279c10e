// The generic Unit interface of unit objects and the enumeration of unit paths.
#include "unit-bus.h"

#include <errno.h>

#include "activation-details.h"
#include "hashmap.h"
#include "manager.h"
#include "string-util.h"
#include "strv.h"

const vx_bus_vtable bus_unit_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};

const vx_bus_vtable bus_unit_cgroup_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};

int bus_unit_enumerate(vx_bus *bus, const char *path, void *userdata, char ***ret_nodes, vx_bus_error *error) {
        (void) bus;
        (void) path;
        (void) error;
        Manager *m = static_cast<Manager *>(userdata);
        Owned<char *, strv_free> l;
        char ***slot = l.put();
        for (auto [id, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                // Aliases are keys of the same unit: one path per unit.
                if (!streq(id, u->id))
                        continue;
                char *p = unit_dbus_path(u);
                if (!p || strv_consume(slot, p) < 0)
                        return -ENOMEM;
        }
        *ret_nodes = l.release();
        return 0;
}

int bus_property_get_activation_details(vx_bus *bus, const char *path, const char *interface, const char *property,
                                        vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        (void) bus;
        (void) path;
        (void) interface;
        (void) property;
        (void) error;
        ActivationDetails **details = static_cast<ActivationDetails **>(userdata);
        Owned<char *, strv_free> pairs;
        if (*details)
                if (int r = activation_details_append_pair(*details, pairs.put()); r < 0)
                        return r;
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        for (char **p = pairs.get(); p && p[0] && p[1]; p += 2)
                if (int r = vx_bus_message_append(reply, "(ss)", p[0], p[1]); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}
