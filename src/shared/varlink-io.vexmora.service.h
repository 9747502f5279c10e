// The methods of "io.vexmora.service" that every service of the system binds to its varlink server.
#pragma once

#include "vexmora/vx-varlink.h"

#ifdef __cplusplus
extern "C" {
#endif

// io.vexmora.service.Ping: replies at once; any parameter is refused.
int varlink_method_ping(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags flags, void *userdata);
// io.vexmora.service.SetLogLevel {level}: sets the process's maximum log level, for root and the
// service's own uid only (PermissionDenied for others).
int varlink_method_set_log_level(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags flags,
                                 void *userdata);

#ifdef __cplusplus
}
#endif
