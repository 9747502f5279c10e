// The manager's object tree as data, the find callbacks that hand a unit, job or context to the
// vtables, and the SELinux filter of the bus's built-in interfaces.
#include "object-tree.h"

#include <errno.h>

#include <initializer_list>

#include "access-check.h"
#include "automount-bus.h"
#include "bus-util.h"
#include "cgroup-bus.h"
#include "cgroup.h"
#include "device-bus.h"
#include "exec-bus.h"
#include "job-bus.h"
#include "kill-bus.h"
#include "log.h"
#include "manager-bus.h"
#include "manager-object.h"
#include "mount-bus.h"
#include "path-bus.h"
#include "path-util.h"
#include "pidref.h"
#include "scope-bus.h"
#include "service-bus.h"
#include "slice-bus.h"
#include "socket-bus.h"
#include "string-util.h"
#include "swap-bus.h"
#include "target-bus.h"
#include "timer-bus.h"
#include "unit-bus.h"

namespace {

constexpr const char *self_path = "/org/freedesktop/vexmora1/unit/self";

// The unit whose cgroup holds the sender of the message the connection is dispatching: 1 with it, 0
// for none, or the error of asking for the sender.
int find_self(Manager *m, vx_bus *bus, Unit **ret) {
        vx_bus_message *message = vx_bus_get_current_message(bus);
        if (!message)
                return 0;
        PidRef pid = PIDREF_NULL;
        if (int r = bus_query_sender_pidref(message, &pid); r < 0)
                return r;
        Unit *u = manager_get_unit_by_pidref(m, &pid);
        pidref_done(&pid);
        if (!u)
                return 0;
        *ret = u;
        return 1;
}

int find_unit(Manager *m, vx_bus *bus, const char *path, Unit **ret, vx_bus_error *) {
        if (streq(path, self_path))
                return find_self(m, bus, ret);
        Unit *u;
        // A bad path has no object: the bus answers that, not the loading error.
        if (manager_load_unit_from_dbus_path(m, path, nullptr, &u) < 0)
                return 0;
        *ret = u;
        return 1;
}

int bus_unit_find(vx_bus *bus, const char *path, const char *, void *userdata, void **found, vx_bus_error *error) {
        Unit *u;
        int r = find_unit(static_cast<Manager *>(userdata), bus, path, &u, error);
        if (r > 0)
                *found = u;
        return r;
}

// The unit when interface is its type's own.
int find_typed_unit(vx_bus *bus, const char *path, const char *interface, void *userdata, Unit **ret,
                    vx_bus_error *error) {
        Unit *u;
        int r = find_unit(static_cast<Manager *>(userdata), bus, path, &u, error);
        if (r <= 0)
                return r;
        if (!streq_ptr(interface, unit_dbus_interface_from_type(u->type)))
                return 0;
        *ret = u;
        return 1;
}

int bus_unit_interface_find(vx_bus *bus, const char *path, const char *interface, void *userdata, void **found,
                            vx_bus_error *error) {
        Unit *u;
        int r = find_typed_unit(bus, path, interface, userdata, &u, error);
        if (r > 0)
                *found = u;
        return r;
}

int bus_unit_cgroup_find(vx_bus *bus, const char *path, const char *interface, void *userdata, void **found,
                         vx_bus_error *error) {
        Unit *u;
        int r = find_typed_unit(bus, path, interface, userdata, &u, error);
        if (r <= 0)
                return r;
        if (UNIT_VTABLE(u)->cgroup_context_offset == 0)
                return 0;
        *found = u;
        return 1;
}

template <auto get_context>
int bus_context_find(vx_bus *bus, const char *path, const char *interface, void *userdata, void **found,
                     vx_bus_error *error) {
        Unit *u;
        int r = find_typed_unit(bus, path, interface, userdata, &u, error);
        if (r <= 0)
                return r;
        void *c = get_context(u);
        if (!c)
                return 0;
        *found = c;
        return 1;
}

constexpr vx_bus_object_find_t bus_cgroup_context_find = bus_context_find<unit_get_cgroup_context>;
constexpr vx_bus_object_find_t bus_exec_context_find = bus_context_find<unit_get_exec_context>;
constexpr vx_bus_object_find_t bus_kill_context_find = bus_context_find<unit_get_kill_context>;

// Method calls on the bus's own interfaces need a permission; every other message passes.
const char *filter_permission(vx_bus_message *message) {
        if (vx_bus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Set") > 0)
                return "reload";
        for (const char *i : {"org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Properties",
                              "org.freedesktop.DBus.ObjectManager", "org.freedesktop.DBus.Peer"})
                if (vx_bus_message_is_method_call(message, i, nullptr) > 0)
                        return "status";
        return nullptr;
}

int mac_selinux_filter(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = static_cast<Manager *>(userdata);
        const char *permission = filter_permission(message);
        const char *path = vx_bus_message_get_path(message);
        if (!permission || !path)
                return 0;
        if (path_startswith("/org/freedesktop/vexmora1", path))
                return mac_selinux_manager_check(message, permission, "mac_selinux_filter", error);
        Unit *u = nullptr;
        if (streq(path, self_path)) {
                PidRef pid = PIDREF_NULL;
                if (bus_query_sender_pidref(message, &pid) < 0)
                        return 0;
                u = manager_get_unit_by_pidref(m, &pid);
                pidref_done(&pid);
        } else if (Job * j; manager_get_job_from_dbus_path(m, path, &j) >= 0)
                u = j->unit;
        else
                (void) manager_load_unit_from_dbus_path(m, path, nullptr, &u);
        if (!u)
                return 0;
        int r = mac_selinux_unit_check(message, u, permission, "mac_selinux_filter", error);
        return r < 0 ? r : 0;
}

constexpr BusFallbackVtablePair unit_fallbacks(const vx_bus_vtable *type_vtable) {
        return {type_vtable, bus_unit_interface_find};
}

// The four context vtables that follow the type's own on a type with every context.
#define FULL_CONTEXT_FALLBACKS                                                                                         \
        {bus_unit_cgroup_vtable, bus_unit_cgroup_find}, {bus_cgroup_vtable, bus_cgroup_context_find},                  \
                {bus_exec_vtable, bus_exec_context_find}, {bus_kill_vtable, bus_kill_context_find}, {                  \
                nullptr, nullptr                                                                                       \
        }

constexpr BusFallbackVtablePair job_fallbacks[] = {{bus_job_vtable, bus_job_find}, {nullptr, nullptr}};
constexpr BusFallbackVtablePair unit_generic_fallbacks[] = {{bus_unit_vtable, bus_unit_find}, {nullptr, nullptr}};
constexpr BusFallbackVtablePair service_fallbacks[] = {unit_fallbacks(bus_service_vtable), FULL_CONTEXT_FALLBACKS};
constexpr BusFallbackVtablePair socket_fallbacks[] = {unit_fallbacks(bus_socket_vtable), FULL_CONTEXT_FALLBACKS};
constexpr BusFallbackVtablePair mount_fallbacks[] = {unit_fallbacks(bus_mount_vtable), FULL_CONTEXT_FALLBACKS};
constexpr BusFallbackVtablePair swap_fallbacks[] = {unit_fallbacks(bus_swap_vtable), FULL_CONTEXT_FALLBACKS};
constexpr BusFallbackVtablePair scope_fallbacks[] = {unit_fallbacks(bus_scope_vtable),
                                                     {bus_unit_cgroup_vtable, bus_unit_cgroup_find},
                                                     {bus_cgroup_vtable, bus_cgroup_context_find},
                                                     {bus_kill_vtable, bus_kill_context_find},
                                                     {nullptr, nullptr}};
constexpr BusFallbackVtablePair slice_fallbacks[] = {unit_fallbacks(bus_slice_vtable),
                                                     {bus_unit_cgroup_vtable, bus_unit_cgroup_find},
                                                     {bus_cgroup_vtable, bus_cgroup_context_find},
                                                     {nullptr, nullptr}};
constexpr BusFallbackVtablePair timer_fallbacks[] = {unit_fallbacks(bus_timer_vtable), {nullptr, nullptr}};
constexpr BusFallbackVtablePair target_fallbacks[] = {unit_fallbacks(bus_target_vtable), {nullptr, nullptr}};
constexpr BusFallbackVtablePair path_fallbacks[] = {unit_fallbacks(bus_path_vtable), {nullptr, nullptr}};
constexpr BusFallbackVtablePair device_fallbacks[] = {unit_fallbacks(bus_device_vtable), {nullptr, nullptr}};
constexpr BusFallbackVtablePair automount_fallbacks[] = {unit_fallbacks(bus_automount_vtable), {nullptr, nullptr}};

constexpr const char *unit_prefix = "/org/freedesktop/vexmora1/unit";

constexpr BusObjectImplementation unit_type_object(const char *interface, const BusFallbackVtablePair *fallbacks) {
        return {unit_prefix, interface, nullptr, fallbacks, nullptr, false, nullptr};
}

constexpr BusObjectImplementation job_object = {"/org/freedesktop/vexmora1/job",
                                                "org.freedesktop.vexmora1.Job",
                                                nullptr,
                                                job_fallbacks,
                                                bus_job_enumerate,
                                                false,
                                                nullptr};
constexpr BusObjectImplementation unit_object = {
        unit_prefix, "org.freedesktop.vexmora1.Unit", nullptr, unit_generic_fallbacks, bus_unit_enumerate, false,
        nullptr};
constexpr BusObjectImplementation automount_object =
        unit_type_object("org.freedesktop.vexmora1.Automount", automount_fallbacks);
constexpr BusObjectImplementation device_object = unit_type_object("org.freedesktop.vexmora1.Device", device_fallbacks);
constexpr BusObjectImplementation mount_object = unit_type_object("org.freedesktop.vexmora1.Mount", mount_fallbacks);
constexpr BusObjectImplementation path_object = unit_type_object("org.freedesktop.vexmora1.Path", path_fallbacks);
constexpr BusObjectImplementation scope_object = unit_type_object("org.freedesktop.vexmora1.Scope", scope_fallbacks);
constexpr BusObjectImplementation service_object =
        unit_type_object("org.freedesktop.vexmora1.Service", service_fallbacks);
constexpr BusObjectImplementation slice_object = unit_type_object("org.freedesktop.vexmora1.Slice", slice_fallbacks);
constexpr BusObjectImplementation socket_object = unit_type_object("org.freedesktop.vexmora1.Socket", socket_fallbacks);
constexpr BusObjectImplementation swap_object = unit_type_object("org.freedesktop.vexmora1.Swap", swap_fallbacks);
constexpr BusObjectImplementation target_object = unit_type_object("org.freedesktop.vexmora1.Target", target_fallbacks);
constexpr BusObjectImplementation timer_object = unit_type_object("org.freedesktop.vexmora1.Timer", timer_fallbacks);

constexpr const BusObjectImplementation *manager_children[] = {
        &job_object,     &unit_object,  &automount_object, &device_object, &mount_object,  &path_object,  &scope_object,
        &service_object, &slice_object, &socket_object,    &swap_object,   &target_object, &timer_object, nullptr};

constexpr const vx_bus_vtable *manager_vtables[] = {bus_manager_vtable, nullptr};
constexpr const vx_bus_vtable *log_control_vtables[] = {bus_manager_log_control_vtable, nullptr};

} // namespace

const BusObjectImplementation manager_object = {"/org/freedesktop/vexmora1",
                                                "org.freedesktop.vexmora1.Manager",
                                                manager_vtables,
                                                nullptr,
                                                nullptr,
                                                false,
                                                manager_children};
const BusObjectImplementation manager_log_control_object = {"/org/freedesktop/LogControl1",
                                                            "org.freedesktop.LogControl1",
                                                            log_control_vtables,
                                                            nullptr,
                                                            nullptr,
                                                            false,
                                                            nullptr};
const BusObjectImplementation *const manager_bus_objects[] = {&manager_object, &manager_log_control_object, nullptr};

int bus_setup_api_filter(Manager *m, vx_bus *bus) {
        assert(m);
        assert(bus);
        if (int r = vx_bus_add_filter(bus, nullptr, mac_selinux_filter, m); r < 0)
                return log_error_errno(r, "Failed to add SELinux access filter: %m");
        return 0;
}

int bus_setup_api_objects(Manager *m, vx_bus *bus) {
        assert(m);
        assert(bus);
        for (const BusObjectImplementation *const *i = manager_bus_objects; *i; i++)
                if (int r = bus_add_implementation(bus, *i, m); r < 0)
                        return r;
        return 0;
}

int bus_setup_api_vtables(Manager *m, vx_bus *bus) {
        if (int r = bus_setup_api_filter(m, bus); r < 0)
                return r;
        return bus_setup_api_objects(m, bus);
}

namespace {

void vtable_dump_bus_properties(FILE *f, const vx_bus_vtable *table) {
        for (const vx_bus_vtable *i = table; (i->type_and_flags & 0xff) != _VX_BUS_VTABLE_END; i++) {
                char kind = static_cast<char>(i->type_and_flags & 0xff);
                uint64_t flags = i->type_and_flags >> 8;
                if (kind != _VX_BUS_VTABLE_PROPERTY && kind != _VX_BUS_VTABLE_WRITABLE_PROPERTY)
                        continue;
                if (flags & (VX_BUS_VTABLE_DEPRECATED | VX_BUS_VTABLE_HIDDEN))
                        continue;
                fprintf(f, "%s\n", i->x.property.member);
        }
}

} // namespace

void dump_bus_properties(FILE *f) {
        assert(f);
        for (const vx_bus_vtable *t :
             {bus_automount_vtable, bus_cgroup_vtable, bus_device_vtable, bus_exec_vtable, bus_job_vtable,
              bus_kill_vtable, bus_manager_vtable, bus_mount_vtable, bus_path_vtable, bus_scope_vtable,
              bus_service_vtable, bus_slice_vtable, bus_socket_vtable, bus_swap_vtable, bus_target_vtable,
              bus_timer_vtable, bus_unit_vtable, bus_unit_cgroup_vtable})
                vtable_dump_bus_properties(f, t);
}
