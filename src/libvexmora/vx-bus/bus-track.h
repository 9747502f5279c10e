// Trackers: sets of bus names whose owners a service outlives, and their hooks into processing.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hashmap.h"
#include "vexmora/vx-bus.h"

struct vx_bus_track {
        unsigned n_ref;
        unsigned n_adding; // additions in progress: the tracker is not queued meanwhile
        vx_bus *bus;
        vx_bus_track_handler_t handler;
        void *userdata;
        vx_bus_destroy_t destroy_callback;
        Hashmap *names; // name → BusTrackItem
        Iterator iterator;
        bool in_list : 1;
        bool in_queue : 1;
        bool modified : 1;
        bool recursive : 1;
        vx_bus_track *queue_prev, *queue_next;
        vx_bus_track *tracks_prev, *tracks_next;
};

#ifdef __cplusplus
extern "C" {
#endif

// Runs the handler of the tracker at the head of the connection's queue.
void bus_track_dispatch(vx_bus_track *track);
// Empties a tracker of a closing connection and runs its handler once if it held names.
void bus_track_close(vx_bus_track *track);

#ifdef __cplusplus
}
#endif
