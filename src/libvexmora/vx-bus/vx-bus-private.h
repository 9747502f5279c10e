// The connection record and the library-internal operations on it.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "owned.h"
#include "vexmora/vx-bus.h"

typedef enum BusState
    : int { BUS_UNSET,
            BUS_WATCH_BIND,
            BUS_OPENING,
            BUS_AUTHENTICATING,
            BUS_HELLO,
            BUS_RUNNING,
            BUS_CLOSING,
            BUS_CLOSED,
            _BUS_STATE_MAX,
            _BUS_STATE_INVALID = -EINVAL,
    } BusState;

#define BUS_DEFAULT_TIMEOUT_USEC (25 * UINT64_C(1000000))

// What a connection always asks of its peers: their unique and well-known names.
#define BUS_CREDS_MASK_ALWAYS (VX_BUS_CREDS_UNIQUE_NAME | VX_BUS_CREDS_WELL_KNOWN_NAMES)

// So far the part of the connection that messages rely on; the transport, the queues and the
// registrations join it as they are built.
struct vx_bus {
        unsigned n_ref;
        BusState state;

        int protocol_version; // written into new messages; 0 = any
        int byte_order;       // 'l' or 'B' that outgoing messages must carry; 0 = any

        bool fds_negotiated;
        bool bus_client;
        bool allow_interactive_authorization;

        uint64_t creds_mask;
        uint64_t last_cookie;
        uint64_t read_seq;
        char *unique_name;
        char *description;

        uint64_t origin_id;
        pid_t tid;
        vx_bus **default_slot; // the thread's default-bus variable that points here, cleared on free

        uint64_t method_call_timeout; // 0: not resolved yet
};

using OwnedBus = Owned<vx_bus, vx_bus_unref>;

static inline bool bus_state_is_open(BusState s) {
        return s > BUS_UNSET && s < BUS_CLOSING;
}

#ifdef __cplusplus
extern "C" {
#endif

// The connection a caller's handle stands for: the thread's default for the reserved values,
// the handle itself otherwise. May be NULL.
vx_bus *bus_resolve(vx_bus *bus);
// True in a process forked after the connection was made.
bool bus_origin_changed(vx_bus *bus);
void bus_free(vx_bus *bus);
// Unmaps size bytes (rounded up to pages) at address unless size is 0, then closes fd.
void close_and_munmap(int fd, void *address, size_t size);

#ifdef __cplusplus
}
#endif
