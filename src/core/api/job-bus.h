// The job objects on the bus: the Job interface, their lookup, JobNew/JobRemoved and change signals, and
// the clients that keep a job alive until they have seen its end.
#pragma once

#include <stdbool.h>

#include "job.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

extern const vx_bus_vtable bus_job_vtable[];

int bus_job_method_cancel(vx_bus_message *message, void *userdata, vx_bus_error *error);
// GetAfter and GetBefore, told apart by the member's name.
int bus_job_method_get_waiting_jobs(vx_bus_message *message, void *userdata, vx_bus_error *error);
// The installed job of path: 1 with it, 0 for none.
int bus_job_find(vx_bus *bus, const char *path, const char *interface, void *userdata, void **found,
                 vx_bus_error *error);
// Every job's path: 0, or -ENOMEM.
int bus_job_enumerate(vx_bus *bus, const char *path, void *userdata, char ***ret_nodes, vx_bus_error *error);

// JobNew the first time, then PropertiesChanged of State; the job leaves the bus queue.
void bus_job_send_change_signal(Job *j);
// Sends a queued change signal now; a queued JobNew only with including_new. Nothing while reloading.
void bus_job_send_pending_change_signal(Job *j, bool including_new);
// JobRemoved, after JobNew if that never went out.
void bus_job_send_removed_signal(Job *j);
// Remembers the caller of message as a client of the job: on the API bus in the job's tracker (its
// result), on a private connection by the job's flag (0).
int bus_job_track_sender(Job *j, vx_bus_message *message);
// Tracks the clients read back for a job again, on the API bus; the read names are consumed.
// 0, or the error of tracking them.
int bus_job_coldplug_bus_track(Job *j);
// The last client of the job went: the tracker goes and the job may be collected.
int bus_job_track_handler(vx_bus_track *t, void *userdata);

} // extern "C"
