// What the system's services put around varlink clients and servers: the peer as a process
// reference, synchronous calls that log their failures, one answer for many connections, and servers
// that report the system's own GetInfo strings.
#pragma once

#include "pidref.h"
#include "set.h"
#include "vexmora/vx-varlink.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 with a reference by pidfd, 0 by pid where pidfds are not available, or the error.
int varlink_get_peer_pidref(vx_varlink *v, PidRef *ret);

// A synchronous call whose failure, and error reply, is logged at error level. Returns 0 with the
// reply's parameters (borrowed until the next call), the call's error or the reply's errno.
int varlink_call_and_log(vx_varlink *v, const char *method, vx_json_variant *parameters,
                         vx_json_variant **ret_parameters);
int varlink_callb_and_log(vx_varlink *v, const char *method, vx_json_variant **ret_parameters, ...);

// Every connection of the set is answered, even after a failure. 0 for an empty set, else 1 or the
// first failure.
int varlink_many_notifyb(Set *s, ...);
int varlink_many_reply(Set *s, vx_json_variant *parameters);
int varlink_many_error(Set *s, const char *error_id, vx_json_variant *parameters);

// The vendor, product, version and URL of this system as the GetInfo strings.
int varlink_set_info_vexmora(vx_varlink_server *s);
// A server with those strings and the userdata.
int varlink_server_new(vx_varlink_server **ret, vx_varlink_server_flags flags, void *userdata);

#ifdef __cplusplus
}
#endif
