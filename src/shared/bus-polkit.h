// Asking the polkit authority whether a client may do a privileged action: synchronously, or from a
// D-Bus or varlink method handler without blocking, by dispatching the call again once the answer is
// in and answering the second verify from what it said.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "hashmap.h"
#include "macro.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-varlink.h"

typedef enum PolkitFlags : unsigned {
        POLKIT_ALLOW_INTERACTIVE = 1 << 0, // polkit may ask the user
        POLKIT_ALWAYS_QUERY = 1 << 1,      // ask even for a privileged caller
        POLKIT_DEFAULT_ALLOW = 1 << 2,     // allow when polkit is not there
        POLKIT_DONT_REPLY = 1 << 3,        // varlink: leave answering a remembered refusal to the caller
} PolkitFlags;

typedef struct AsyncPolkitQuery AsyncPolkitQuery;

#ifdef __cplusplus
FLAGS_OPERATORS(PolkitFlags)

extern "C" {
#endif

// Registries of pending and answered queries: keyed by the call or the connection, each value
// holding one reference.
extern const HashOps async_polkit_query_hash_ops;

// 0 for good_user UID_INVALID, else 1 when the sender's effective uid is good_user, 0 when not;
// -EPERM when the bus did not vouch for that uid.
int bus_message_check_good_user(vx_bus_message *m, uid_t good_user);
// The CheckAuthorization call for the sender of m. -EBADMSG for a call without sender.
int bus_message_new_polkit_auth_call_for_bus(vx_bus_message *m, const char *action, char **details, PolkitFlags flags,
                                             vx_bus_message **ret);

// 1 allowed, 0 not but polkit offers a challenge (only with ret_challenge, then set), -EACCES denied
// otherwise (also when polkit is not there), or the errors of the call.
int bus_test_polkit(vx_bus_message *call, const char *action, char **details, uid_t good_user, bool *ret_challenge,
                    vx_bus_error *ret_error);

// 1 allowed; 0 asked: the handler returns without replying and the call comes again; -EACCES
// refused; an error answer's errno with ret_error filled.
int bus_verify_polkit_async_full(vx_bus_message *call, const char *action, char **details, uid_t good_user,
                                 PolkitFlags flags, Hashmap **registry, vx_bus_error *ret_error);
// The same for a varlink call; bus NULL: the system bus. A peer known only by its pid is never
// authorized (-EPERM). A remembered refusal is answered to the client unless POLKIT_DONT_REPLY.
int varlink_verify_polkit_async_full(vx_varlink *link, vx_bus *bus, const char *action, char **details, uid_t good_user,
                                     PolkitFlags flags, Hashmap **registry);
// 1 when polkit already granted action with these details on link, else 0. Asks nothing.
int varlink_has_polkit_action(vx_varlink *link, const char *action, char **details, Hashmap **registry);

// The query's life, for the registry and the callbacks of its pending call and deferred source.
AsyncPolkitQuery *async_polkit_query_ref(AsyncPolkitQuery *q);
AsyncPolkitQuery *async_polkit_query_unref(AsyncPolkitQuery *q);
AsyncPolkitQuery *async_polkit_query_free(AsyncPolkitQuery *q);
int async_polkit_defer(vx_event_source *s, void *userdata);
int async_polkit_callback(vx_bus_message *reply, void *userdata, vx_bus_error *error);
int async_polkit_query_check_action(AsyncPolkitQuery *q, const char *action, char **details, PolkitFlags flags,
                                    vx_bus_error *ret_error);

#ifdef __cplusplus
}
#endif
