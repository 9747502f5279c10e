// Live mounts into a running service's mount namespace: a helper enters it, and the request waiting
// for the mount is answered when the helper is done.
#include <errno.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "exec-context.h"
#include "exec-credential.h"
#include "image-policy.h"
#include "mount-util.h"
#include "path-util.h"
#include "service.h"
#include "string-util.h"
#include "strv.h"
#include "unit.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"

namespace {

// Whether path is at or below an entry of InaccessiblePaths=, read past the entry's "-" and "+" marks.
bool below_inaccessible(const ExecContext *c, const char *path) {
        // The marks are read in the order "-" then "+", so "-+/srv" and "+/srv" both compare as
        // "/srv". Whole path components are compared: "/srv/a" is below "/srv", "/srvx" is not.
        for (char *i : strv_range(c->inaccessible_paths)) {
                const char *e = i;
                if (e[0] == '-')
                        e++;
                if (e[0] == '+')
                        e++;
                if (path_startswith(path, e))
                        return true;
        }
        return false;
}

} // namespace

extern "C" {

// Looks only at whether the service has a mount namespace of its own. Whether it is running is
// checked by service_live_mount.
int service_can_live_mount(Unit *u, vx_bus_error *error) {
        Service *s = SERVICE(u);
        if (!exec_needs_mount_namespace(&s->exec_context, nullptr, s->exec_runtime))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Unit '%s' not running in private mount namespace, cannot live mount.", u->id);
        return 0;
}

// Returns 0 once the helper is running, not when the mount is done; the reply to message is sent
// later by service_live_mount_finish. An error return fills error and keeps no reference to
// message. The caller must not start a second mount while mount_request is set, as the assertion
// demands.
int service_live_mount(Unit *u, const char *src, const char *dst, vx_bus_message *message, MountInNamespaceFlags flags,
                       const MountOptions *options, vx_bus_error *error) {
        Service *s = SERVICE(u);
        assert(src && dst && !s->mount_request);

        // The main process has to be known because the helper gets to the mount namespace through
        // it.
        if (s->state != SERVICE_RUNNING || !pidref_is_set(&s->main_pid)) {
                log_unit_warning(u, "Service is not running, cannot live mount.");
                return vx_bus_error_setf(error, BUS_ERROR_UNIT_INACTIVE,
                                         "Live mounting '%s' on '%s' for unit '%s' cannot be scheduled: service not "
                                         "running",
                                         src, dst, u->id);
        }
        // Textual checks: the helper resolves dst inside the namespace, and refuses a symbolic-link src.
        if (mount_point_is_credentials(u->manager->directory_prefixes[EXEC_DIRECTORY_RUNTIME], dst)) {
                log_unit_warning(u, "Refusing to live mount over credential mount '%s'.", dst);
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Live mounting '%s' on '%s' for unit '%s' cannot be scheduled: cannot mount "
                                         "over credential mount",
                                         src, dst, u->id);
        }
        if (below_inaccessible(&s->exec_context, dst)) {
                log_unit_warning(u, "%s is not accessible to this unit, cannot live mount.", dst);
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Live mounting '%s' on '%s' for unit '%s' cannot be scheduled: destination "
                                         "is not accessible to this unit",
                                         src, dst, u->id);
        }

        // The helper will take the control process slot, so the old watch and the old control
        // command are dropped first. The result is reset as well, so that a previous failure does
        // not show for this mount.
        service_unwatch_control_pid(s);
        s->live_mount_result = SERVICE_SUCCESS;
        s->control_command = nullptr;
        s->control_command_id = _SERVICE_EXEC_COMMAND_INVALID;

        // Back to running, with the live mount's result recording the failure.
        auto fail = [s](int r) {
                s->live_mount_result = SERVICE_FAILURE_RESOURCES;
                // The service itself has not failed, hence SERVICE_SUCCESS here while
                // live_mount_result holds the failure. Returning r lets the callers undo and
                // return in one statement.
                service_enter_running(s, SERVICE_SUCCESS);
                return r;
        };

        // Armed before the fork, so the helper does not run without a deadline. The start timeout
        // serves as the limit, counted from now.
        int r = unit_arm_timer(u, &s->timer_event_source, /* relative= */ true, s->timeout_start_usec,
                               service_dispatch_timer);
        if (r < 0) {
                log_unit_error_errno(u, r, "Failed to install timer: %m");
                vx_bus_error_set_errnof(error, r,
                                        "Live mounting '%s' on '%s' for unit '%s': failed to install timer: %m", src,
                                        dst, u->id);
                return fail(r);
        }

        OwnedStr propagate{path_join("/run/vexmora/propagate/", u->id)};
        if (!propagate) {
                return fail(vx_bus_error_set_errnof(error, -ENOMEM, "Live mounting '%s' on '%s' for unit '%s': %m", src,
                                                    dst, u->id));
        }

        PidRef helper = PIDREF_NULL;
        // Drops the reference to the helper on the error returns below, until release() hands it
        // to s->control_pid.
        PidRefGuard helper_guard{&helper};
        r = unit_fork_helper_process(u, "(vx-mount-in-ns)", /* into_cgroup= */ false, &helper);
        if (r < 0) {
                log_unit_error_errno(u, r, "Failed to fork process to mount '%s' on '%s' in unit's namespace: %m", src,
                                     dst);
                vx_bus_error_set_errnof(error, r,
                                        "Live mounting '%s' on '%s' for unit '%s': failed to fork off helper process "
                                        "into namespace: %m",
                                        src, dst, u->id);
                return fail(r);
        }
        // Zero means the child, a positive value the parent. The child must leave through _exit on
        // both outcomes: returning would run the manager's own code in a second process, and exit
        // would run its exit handlers. The exit status tells the parent how the mount went.
        if (r == 0) {
                // Images are mounted under the unit's own image policy or, when it has none, under
                // the default for services. Bind mounts take neither a policy nor options.
                if (FLAGS_SET(flags, MOUNT_IN_NAMESPACE_IS_IMAGE))
                        r = mount_image_in_namespace(&s->main_pid, propagate.get(), "/run/vexmora/incoming/", src, dst,
                                                     flags, options,
                                                     s->exec_context.mount_image_policy ?: &image_policy_service);
                else
                        r = bind_mount_in_namespace(&s->main_pid, propagate.get(), "/run/vexmora/incoming/", src, dst,
                                                    flags);
                if (r < 0) {
                        log_unit_error_errno(u, r, "Failed to mount '%s' on '%s' in unit's namespace: %m", src, dst);
                        _exit(EXIT_FAILURE);
                }
                log_unit_debug(u, "Mounted '%s' on '%s' in unit's namespace", src, dst);
                _exit(EXIT_SUCCESS);
        }

        // Without the watch the manager would not learn of the helper's exit through this unit and
        // the request would stay unanswered, so a failure here ends the operation.
        r = unit_watch_pidref(u, &helper, /* exclusive= */ true);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to watch live mount helper process: %m");
                vx_bus_error_set_errnof(error, r,
                                        "Live mounting '%s' on '%s' for unit '%s': failed to watch live mount helper "
                                        "process: %m",
                                        src, dst, u->id);
                return fail(r);
        }

        // The request is kept only after the last step that can fail. Until then the caller gets
        // the error from the return value, and storing the message earlier could lead to two
        // answers.
        s->mount_request = vx_bus_message_ref(message);
        s->control_pid = helper;
        // s->control_pid now holds the same reference, so the guard must not release it.
        helper_guard.release();
        service_set_state(s, SERVICE_MOUNTING);
        return 0;
}

// Records f even when no request is waiting, then answers at most one request. error_name must be
// given on success too, because of the assertion, though only a failure uses it.
void service_live_mount_finish(Service *s, ServiceResult f, const char *error_name) {
        assert(s && error_name);
        Unit *u = &s->meta;
        s->live_mount_result = f;
        if (!s->mount_request)
                return;

        const char *method = vx_bus_message_get_member(s->mount_request);
        if (f != SERVICE_SUCCESS) {
                (void) vx_bus_reply_method_errorf(s->mount_request, error_name, "method '%s' for unit '%s' failed",
                                                  strna(method), u->id);
                log_unit_debug(u, "'%s' method failed: %s", strna(method), error_name);
        } else {
                (void) vx_bus_reply_method_return(s->mount_request, nullptr);
                log_unit_debug(u, "'%s' method succeeded", strna(method));
        }
        // Dropping the request makes a repeated call send no second reply and lets the next
        // service_live_mount pass its assertion.
        s->mount_request = vx_bus_message_unref(s->mount_request);
}

} // extern "C"
