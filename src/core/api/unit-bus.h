// The generic Unit interface of every unit object, and the unit-level cgroup members of the types
// that have a cgroup.
#pragma once

#include <stdbool.h>

#include "job.h"
#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

typedef enum BusQueueJobFlags {
        BUS_QUEUE_JOB_PREFER_RELOAD = 1 << 0, // a restart becomes a reload where the unit can reload
        BUS_QUEUE_JOB_LIST_AFFECTED = 1 << 1, // reply with the job's record and the jobs it affected
} BusQueueJobFlags;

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

// The method handlers: message, the unit as userdata, error. The manager's per-unit methods forward to
// them once they have read the unit's name.
int bus_unit_method_start(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_stop(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_reload(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_restart(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_try_restart(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_reload_or_restart(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_reload_or_try_restart(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_enqueue_job(vx_bus_message *message, void *userdata, vx_bus_error *error);
// Kill and QueueSignal, told apart by the member's name.
int bus_unit_method_kill(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_reset_failed(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_set_properties(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_ref(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_unref(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_clean(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_freeze(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_thaw(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_get_processes(vx_bus_message *message, void *userdata, vx_bus_error *error);
int bus_unit_method_attach_processes(vx_bus_message *message, void *userdata, vx_bus_error *error);

// The body of the start family (and of the manager's StartUnit family): checks, then queues a job of
// type for the unit; with prefer_reload a restart may become a reload.
int bus_unit_method_start_generic(vx_bus_message *message, Unit *u, JobType job_type, bool prefer_reload,
                                  vx_bus_error *error);
// Freeze or Thaw; the reply may wait for the cgroup to reach the new state.
int bus_unit_method_freezer_generic(vx_bus_message *message, void *userdata, vx_bus_error *error, FreezerAction action);

// Queues a job of type and mode for the unit on behalf of the caller of message and sends the reply:
// the job's path, or with BUS_QUEUE_JOB_LIST_AFFECTED its record and the affected jobs. The result of
// the send, or a negative errno with error set; nothing is sent then.
int bus_unit_queue_job(vx_bus_message *message, Unit *u, JobType type, JobMode mode, BusQueueJobFlags flags,
                       vx_bus_error *error);
// The same into a reply the caller made: 0, or a negative errno with error set.
int bus_unit_queue_job_one(vx_bus_message *message, Unit *u, JobType type, JobMode mode, BusQueueJobFlags flags,
                           vx_bus_message *reply, vx_bus_error *error);

// Client references on the unit, counted per call; while any is held the unit is not collected.
int bus_unit_track_add_name(Unit *u, const char *name);
int bus_unit_track_add_sender(Unit *u, vx_bus_message *message);
// One reference of the sender given back: 0, or -EUNATCH when nobody holds any.
int bus_unit_track_remove_sender(Unit *u, vx_bus_message *message);
// The last reference went: the unit may be collected.
int bus_unit_track_handler(vx_bus_track *t, void *userdata);

} // extern "C"
