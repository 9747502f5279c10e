// The generic Unit interface of every unit object, and the unit-level cgroup members of the types
// that have a cgroup.
#pragma once

#include "vexmora/vx-bus-vtable.h"

extern "C" {

extern const vx_bus_vtable bus_unit_vtable[];
extern const vx_bus_vtable bus_unit_cgroup_vtable[];

// The object paths of every loaded unit below prefix: 0 with the NULL-terminated list, or -ENOMEM.
int bus_unit_enumerate(vx_bus *bus, const char *path, void *userdata, char ***ret_nodes, vx_bus_error *error);

// The property getters of the Unit interface and of the cgroup members, with the bus getter signature.
// Userdata is the unit, or for job_mode, mounts_for and conditions the field of the entry; each appends one value
// and fails only when the reply cannot take it.
int property_get_names(vx_bus *bus, const char *path, const char *interface, const char *property,
                       vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_following(vx_bus *bus, const char *path, const char *interface, const char *property,
                           vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_dependencies(vx_bus *bus, const char *path, const char *interface, const char *property,
                              vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_mounts_for(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_description(vx_bus *bus, const char *path, const char *interface, const char *property,
                             vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_load_state(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_active_state(vx_bus *bus, const char *path, const char *interface, const char *property,
                              vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_freezer_state(vx_bus *bus, const char *path, const char *interface, const char *property,
                               vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_sub_state(vx_bus *bus, const char *path, const char *interface, const char *property,
                           vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_unit_file_state(vx_bus *bus, const char *path, const char *interface, const char *property,
                                 vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_unit_file_preset(vx_bus *bus, const char *path, const char *interface, const char *property,
                                  vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_can_start(vx_bus *bus, const char *path, const char *interface, const char *property,
                           vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_can_stop(vx_bus *bus, const char *path, const char *interface, const char *property,
                          vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_can_reload(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_can_isolate(vx_bus *bus, const char *path, const char *interface, const char *property,
                             vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_can_clean(vx_bus *bus, const char *path, const char *interface, const char *property,
                           vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_can_freeze(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_can_live_mount(vx_bus *bus, const char *path, const char *interface, const char *property,
                                vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_job(vx_bus *bus, const char *path, const char *interface, const char *property, vx_bus_message *reply,
                     void *userdata, vx_bus_error *error);
int property_get_job_mode(vx_bus *bus, const char *path, const char *interface, const char *property,
                          vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_need_daemon_reload(vx_bus *bus, const char *path, const char *interface, const char *property,
                                    vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_markers(vx_bus *bus, const char *path, const char *interface, const char *property,
                         vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_conditions(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_load_error(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_collect_mode(vx_bus *bus, const char *path, const char *interface, const char *property,
                              vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_refs(vx_bus *bus, const char *path, const char *interface, const char *property, vx_bus_message *reply,
                      void *userdata, vx_bus_error *error);
int property_get_empty_strv(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_slice(vx_bus *bus, const char *path, const char *interface, const char *property,
                       vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_cgroup(vx_bus *bus, const char *path, const char *interface, const char *property,
                        vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_cgroup_id(vx_bus *bus, const char *path, const char *interface, const char *property,
                           vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_current_memory(vx_bus *bus, const char *path, const char *interface, const char *property,
                                vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_memory_accounting(vx_bus *bus, const char *path, const char *interface, const char *property,
                                   vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_available_memory(vx_bus *bus, const char *path, const char *interface, const char *property,
                                  vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_effective_limit(vx_bus *bus, const char *path, const char *interface, const char *property,
                                 vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_cpu_usage(vx_bus *bus, const char *path, const char *interface, const char *property,
                           vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_cpuset_cpus(vx_bus *bus, const char *path, const char *interface, const char *property,
                             vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_cpuset_mems(vx_bus *bus, const char *path, const char *interface, const char *property,
                             vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_current_tasks(vx_bus *bus, const char *path, const char *interface, const char *property,
                               vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_ip_counter(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_io_counter(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);

// The id of the first unit this one triggers, or the empty string (the Unit property of timers and paths).
int bus_property_get_triggered_unit(vx_bus *bus, const char *path, const char *interface, const char *property,
                                    vx_bus_message *reply, void *userdata, vx_bus_error *error);

// The activation details (of a unit or job, userdata's field) as a(ss) pairs, "trigger_unit" first.
int bus_property_get_activation_details(vx_bus *bus, const char *path, const char *interface, const char *property,
                                        vx_bus_message *reply, void *userdata, vx_bus_error *error);

} // extern "C"
