// Event-loop calls for the system's programs besides the public ones: sources on the project's own
// types.
#pragma once

#include "pidref.h"
#include "vexmora/vx-event.h"

#ifdef __cplusplus
extern "C" {
#endif

// A child source on the process of pid: through its pidfd when it has one, else by PID. Returns 0,
// -ESRCH for NULL or an unset reference, -EREMOTE for a process of another system, or the errors of
// vx_event_add_child() and vx_event_add_child_pidfd().
int event_add_child_pidref(vx_event *e, vx_event_source **ret, const PidRef *pid, int options,
                           vx_event_child_handler_t callback, void *userdata);

#ifdef __cplusplus
}
#endif
