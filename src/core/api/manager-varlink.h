// The manager's varlink services and its connection to the userspace OOM killer. Set-up and tear-down
// (manager_varlink_init, manager_varlink_done, manager_setup_varlink_server) are declared with the
// manager's bus connections.
#pragma once

#include <sys/types.h>

#include "manager.h"
#include "unit.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink.h"

extern "C" {

// Tells memwardd the unit's managed-OOM settings: 0 when nothing needed sending, else the result of
// sending them.
int manager_varlink_send_managed_oom_update(Unit *u);

// A user manager's connection to memwardd: 1 connected (now or before), 0 when memwardd is not there,
// -errno on failure (-EINVAL for another manager).
int manager_varlink_managed_oom_connect(Manager *m);

// The records and reports the services send, as new values owned by the caller. 0 or -errno.
int build_user_json(const char *name, uid_t uid, vx_json_variant **ret);
int build_group_json(const char *name, gid_t gid, vx_json_variant **ret);
// -EOPNOTSUPP for a type without managed OOM, -EINVAL for a unit without cgroup context or runtime, or
// for another property of an active unit.
int build_managed_oom_json_array_element(Unit *u, const char *property, vx_json_variant **ret);
// {"cgroups": [...]} of every running unit with a property set to "kill".
int build_managed_oom_cgroups_json(Manager *m, vx_json_variant **ret);

// The method handlers of the system manager's server, the user manager's reply callback, and the
// server's disconnect callback (userdata: the Manager).
int vl_method_get_user_record(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags flags,
                              void *userdata);
int vl_method_get_group_record(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags flags,
                               void *userdata);
int vl_method_get_memberships(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags flags,
                              void *userdata);
int vl_method_subscribe_managed_oom_cgroups(vx_varlink *link, vx_json_variant *parameters,
                                            vx_varlink_method_flags flags, void *userdata);
int managed_oom_vl_reply(vx_varlink *link, vx_json_variant *parameters, const char *error_id,
                         vx_varlink_reply_flags flags, void *userdata);
void vl_disconnect(vx_varlink_server *s, vx_varlink *link, void *userdata);

} // extern "C"
