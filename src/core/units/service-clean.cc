// Cleaning a stopped service: its directories go in a helper process, its descriptor store at once.
#include <errno.h>

#include "exec-context.h"
#include "service.h"
#include "strv.h"
#include "unit.h"
#include "vexmora/vx-event.h"

extern "C" {

// Adds the descriptor store to what the exec context can clean, but only if the service may keep
// one. The result is written on success only.
int service_can_clean(Unit *u, ExecCleanMask *ret) {
        Service *s = SERVICE(u);
        assert(ret);
        ExecCleanMask mask = EXEC_CLEAN_NONE;
        if (int r = exec_context_get_clean_mask(&s->exec_context, &mask); r < 0)
                return r;
        if (s->n_fd_store_max > 0)
                mask = ExecCleanMask(mask | EXEC_CLEAN_FDSTORE);
        *ret = mask;
        return 0;
}

// Returns -EBUSY unless the service is dead, -EUNATCH when the mask matches nothing it has, and 0
// once the work is done or the helper runs. A mask of just the descriptor store with no
// descriptors and a maximum of 0 gives -EUNATCH.
int service_clean(Unit *u, ExecCleanMask mask) {
        Service *s = SERVICE(u);
        assert(mask != EXEC_CLEAN_NONE);

        if (!IN_SET(s->state, SERVICE_DEAD, SERVICE_DEAD_RESOURCES_PINNED))
                return -EBUSY;

        OwnedStrv paths;
        if (int r = exec_context_get_clean_directories(&s->exec_context, u->manager->directory_prefixes, mask,
                                                       paths.put());
            r < 0)
                return r;

        bool clean_store = FLAGS_SET(mask, EXEC_CLEAN_FDSTORE) && (s->n_fd_store > 0 || s->n_fd_store_max > 0);
        if (strv_isempty(paths.get()) && !clean_store)
                return -EUNATCH;

        if (clean_store)
                service_release_fd_store(s);

        if (strv_isempty(paths.get())) {
                // A pinned service becomes plainly dead only when the store is really gone.
                if (s->state == SERVICE_DEAD_RESOURCES_PINNED && !s->fd_store)
                        service_set_state(s, SERVICE_DEAD);
                return 0;
        }

        // The helper takes the control process's place, so service_control_exit() sees its end.
        // With no control command set, no follow-up command is run then.
        service_unwatch_control_pid(s);
        s->clean_result = SERVICE_SUCCESS;
        s->control_command = nullptr;
        s->control_command_id = _SERVICE_EXEC_COMMAND_INVALID;

        if (int r = unit_start_clean(u, paths.get(), s->exec_context.timeout_clean_usec, &s->timer_event_source,
                                     service_dispatch_timer, &s->control_pid);
            r < 0) {
                s->clean_result = SERVICE_FAILURE_RESOURCES;
                return r;
        }
        // Set after the helper has started, so a failure leaves the old state.
        service_set_state(s, SERVICE_CLEANING);
        return 0;
}

} // extern "C"
