// Service units: processes the manager starts, watches and restarts.
#include "service.h"

#include <libaudit.h>

const UnitVTable service_vtable = {
        .object_size = sizeof(Service),
        .exec_context_offset = offsetof(Service, exec_context),
        .cgroup_context_offset = offsetof(Service, cgroup_context),
        .kill_context_offset = offsetof(Service, kill_context),
        .exec_runtime_offset = offsetof(Service, exec_runtime),
        .has_cgroup_runtime = true,
        .private_section = "Service",
        .sections = "Unit\0"
                    "Service\0"
                    "Install\0",
        .can_transient = true,
        .can_delegate = true,
        .can_fail = true,
        .can_set_managed_oom = true,
        .notify_plymouth = true,
        .audit_start_message_type = AUDIT_SERVICE_START,
        .audit_stop_message_type = AUDIT_SERVICE_STOP,
        .may_alias = true,
        .may_template = true,
};
