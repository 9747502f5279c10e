// The end of a live mount into a running service's namespace: the request waiting for it is answered.
#include "service.h"
#include "string-util.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

extern "C" {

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
        s->mount_request = vx_bus_message_unref(s->mount_request);
}

} // extern "C"
