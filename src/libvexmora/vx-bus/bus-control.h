// Requests to the bus driver that the match machinery makes on a connection's behalf.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vexmora/vx-bus.h"

#define DRIVER_SERVICE "org.freedesktop.DBus"
#define DRIVER_PATH "/org/freedesktop/DBus"
#define DRIVER_INTERFACE "org.freedesktop.DBus"

// The rule for the driver's signal that name changed hands, malloc'd; NULL when memory runs out.
char *bus_name_owner_changed_match(const char *name);

#ifdef __cplusplus
extern "C" {
#endif

// AddMatch with timeout_usec (0: the default). When asked, stores the read counter of the reply,
// so that the match ignores what arrived before it. -EINVAL on a connection without a broker.
int bus_add_match_internal(vx_bus *bus, const char *match, uint64_t timeout_usec, uint64_t *ret_counter);
int bus_add_match_internal_async(vx_bus *bus, vx_bus_slot **ret_slot, const char *match,
                                 vx_bus_message_handler_t callback, void *userdata, uint64_t timeout_usec);
// RemoveMatch, sent without waiting for or expecting an answer.
int bus_remove_match_internal(vx_bus *bus, const char *match);
// vx_bus_get_name_creds; of_sender says name sent the call being answered, so that the UID the
// broker gave for that unique name before is reused: it held when the call was sent.
int bus_get_name_creds_full(vx_bus *bus, const char *name, uint64_t mask, bool of_sender, vx_bus_creds **creds);

#ifdef __cplusplus
}
#endif
