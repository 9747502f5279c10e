// Event-loop calls on the project's own types.
#include "event-util.h"

#include <errno.h>

int event_add_child_pidref(vx_event *e, vx_event_source **ret, const PidRef *pid, int options,
                           vx_event_child_handler_t callback, void *userdata) {
        if (!pidref_is_set(pid))
                return -ESRCH;
        // Another system's process: its number may name one of ours.
        if (pid->fd == -EREMOTE)
                return -EREMOTE;
        if (pid->fd < 0)
                return vx_event_add_child(e, ret, pid->pid, options, callback, userdata);
        return vx_event_add_child_pidfd(e, ret, pid->fd, options, callback, userdata);
}
