// Bringing the loopback interface up with its two addresses, at boot and in a unit's own network namespace.
#pragma once

#include "vexmora/vx-netlink.h"

#ifdef __cplusplus
extern "C" {
#endif

// What one of the three requests of loopback_setup() waits for and how its outcome is told.
typedef struct LoopbackRequest {
        int n_messages; // replies outstanding
        int rcode;      // of the last reply: 0 or a negative errno
        const char *error_message;
        const char *success_message;
        const char *eexist_message; // NULL: -EEXIST is an error like the others
} LoopbackRequest;

// The reply callback of the three requests; userdata is their LoopbackRequest. Always 0.
int generic_handler(vx_netlink *rtnl, vx_netlink_message *m, void *userdata);

// Adds 127.0.0.1/8 and ::1/128 to interface 1 and brings it up, waiting for every answer. 0 when the
// interface is up (also when it already was and changing it was not allowed); otherwise the error,
// logged as a warning. Callers go on either way.
int loopback_setup(void);

#ifdef __cplusplus
}
#endif
