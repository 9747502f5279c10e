// The gates of the manager's bus methods: the SELinux policy's word on the caller, then, for privileged
// operations, polkit's.
#pragma once

#include "manager.h"
#include "unit.h"
#include "vexmora/vx-bus-creds.h"
#include "vexmora/vx-bus-error.h"
#include "vexmora/vx-bus.h"

extern "C" {

// What the policy check hands back to the audit callback while the library formats its AVC message.
typedef struct SelinuxAuditData {
        vx_bus_creds *creds;
        const char *path;    // the unit's fragment, or NULL
        const char *cmdline; // the caller's command line joined with spaces, or NULL
        const char *function;
} SelinuxAuditData;

// May the sender of call perform permission on the unit whose fragment and access label are given, or,
// with a NULL label, on the manager itself? 0 when granted, when SELinux is not in use and in permissive
// mode; else a negative errno with error set to AccessDenied. function names the asking method in the
// audit record.
int mac_selinux_access_check_internal(vx_bus_message *call, const char *unit_path, const char *unit_label,
                                      const char *permission, const char *function, vx_bus_error *error);

// The polkit gates, all through bus_verify_polkit_async_full with the manager's registry: 1 authorized,
// 0 asked (the handler returns 1 at once and runs again when polkit answers), or a negative errno.
// The unit, the verb and the message become the details that polkit shows; each may be NULL.
int bus_verify_manage_units_async_impl(Manager *m, const char *id, const char *verb, const char *polkit_message,
                                       vx_bus_message *call, vx_bus_error *error);
int bus_verify_manage_unit_files_async(Manager *m, vx_bus_message *call, vx_bus_error *error);
int bus_verify_reload_daemon_async(Manager *m, vx_bus_message *call, vx_bus_error *error);
int bus_verify_set_environment_async(Manager *m, vx_bus_message *call, vx_bus_error *error);
int bus_verify_bypass_dump_ratelimit_async(Manager *m, vx_bus_message *call, vx_bus_error *error);

} // extern "C"

// The policy's word on an operation on the manager itself.
inline int mac_selinux_manager_check(vx_bus_message *call, const char *permission, const char *function,
                                     vx_bus_error *error) {
        return mac_selinux_access_check_internal(call, nullptr, nullptr, permission, function, error);
}

// The policy's word on an operation on the unit, by its fragment and access label.
inline int mac_selinux_unit_check(vx_bus_message *call, const Unit *u, const char *permission, const char *function,
                                  vx_bus_error *error) {
        return mac_selinux_access_check_internal(call, u->fragment_path, u->access_selinux_context, permission,
                                                 function, error);
}
