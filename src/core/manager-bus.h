// The manager's connections: the API bus with its name, the system bus, the private socket's direct
// connections, and the fan-out of signals to them.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "install-change.h"
#include "job-bus.h"
#include "unit.h"
#include "vexmora/vx-bus-error.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Whether any bus client could receive unit signals: subscribers, trackers or private connections.
bool manager_has_bus_listeners(Manager *m);
// Messages waiting to be written on the API bus and the private connections; one that cannot be asked
// counts 0.
uint64_t manager_bus_n_queued_write(Manager *m);
// Sends the unit's UnitNew, or PropertiesChanged once UnitNew went out, to every client that may hear it,
// and takes the unit off the bus queue. Failures are logged at debug level.
void bus_unit_send_change_signal(Unit *u);
// Sends a queued change signal of the unit now, before its state moves on; one whose UnitNew has not
// gone out yet only with including_new; nothing while the manager reloads.
void bus_unit_send_pending_change_signal(Unit *u, bool including_new);
// The unit is going: its UnitNew or queued change first, then UnitRemoved.
void bus_unit_send_removed_signal(Unit *u);
// PropertiesChanged of the manager object, which carries NFailedUnits. Failures are logged at debug level.
void bus_manager_send_change_signal(Manager *m);
// StartupFinished with the six durations. Failures are logged at debug level.
void bus_manager_send_finished(Manager *m, usec_t firmware, usec_t loader, usec_t kernel, usec_t initrd,
                               usec_t userspace, usec_t total);
// Reloading(active). Failures are logged at debug level.
void bus_manager_send_reloading(Manager *m, bool active);
// After a unit-file operation: when a change created or removed a link, unit files are marked changed and
// UnitFilesChanged is sent; a list without such a change sends nothing. Failures are logged at debug level.
void manager_unit_files_changed(Manager *m, const InstallChange *changes, size_t n_changes);
// The system manager tells user managers on the system bus that a cgroup ran empty: 1 when sent, 0
// when there is nobody to tell, or -errno (logged).
int bus_forward_agent_released(Manager *m, const char *path);
void bus_send_pending_reload_message(Manager *m);
// Answers the unit's stored Freeze or Thaw call, as cancelled when the kernel did otherwise; 0.
int bus_unit_send_pending_freezer_message(Unit *u, bool cancelled);
int bus_init_api(Manager *m);
int bus_init_system(Manager *m);
int bus_init_private(Manager *m);
void bus_done_api(Manager *m);
void bus_done_system(Manager *m);
// Closes and drops every private connection.
void bus_done_private(Manager *m);
void bus_done(Manager *m);
// Calls send on every ready private connection, then on the API bus when it has subscribers or extra
// (the clients of the object the signal is about) is not empty. 0, or the first failure; every
// recipient is tried.
int bus_foreach_bus(Manager *m, vx_bus_track *extra, int (*send)(vx_bus *bus, void *userdata), void *userdata);
// The names of every visible property of every unit, job and manager interface, one a line.
void dump_bus_properties(FILE *f);
// Copies of the descriptors of the API bus, the system bus and every private connection go into fds,
// so that clients stay connected across a re-execution. 0 or the first error.
int bus_fdset_add_all(Manager *m, FDSet *fds);
// One key=name line per reference a client holds on the track (a name held twice is written twice);
// nothing without a track. 0, or the first write error.
int bus_track_serialize(vx_bus_track *t, FILE *f, const char *key);
// The varlink server and the OOM killer's connection: 0 or a negative errno.
int manager_varlink_init(Manager *m);
void manager_varlink_done(Manager *m);
// The manager's varlink server, on its event loop without listening sockets; nothing when it exists.
// 0 or a negative errno.
int manager_setup_varlink_server(Manager *m);
// Before a reload or re-execution asked for by a signal: verify_run_space(), its refusal logged at error
// level; 0 or the negative errno.
int verify_run_space_and_log(const char *message);
// 0 for a loaded unit, else the bus error that says why a job cannot be had for it, and its errno.
int bus_unit_validate_load_state(Unit *u, vx_bus_error *error);

} // extern "C"
