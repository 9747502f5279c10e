// Control groups drawn as trees for status displays: sub-groups with their processes, read from the
// cgroup file system or from the service manager's list of a unit's processes.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "output-mode.h"
#include "vexmora/vx-bus.h"

#ifdef __cplusplus
extern "C" {
#endif

// The tree below the cgroup directory path, to standard output; n_columns 0 is the terminal's width.
// Groups without processes are left out unless OUTPUT_SHOW_ALL. Returns 0, or the error of reading
// the directory or of printing a group's name.
int show_cgroup_by_path(const char *path, const char *prefix, size_t n_columns, OutputFlags flags);
// The same for the cgroup path in controller's hierarchy.
int show_cgroup(const char *controller, const char *path, const char *prefix, size_t n_columns, OutputFlags flags);
// The tree, then those of extra_pids that live outside it, marked with a bullet.
int show_cgroup_and_extra(const char *controller, const char *path, const char *prefix, size_t n_columns,
                          const pid_t extra_pids[], size_t n_extra_pids, OutputFlags flags);

// The unit's "ControlGroup". Returns 0, or the logged error.
int show_cgroup_get_unit_path_and_warn(vx_bus *bus, const char *unit, char **ret);
// The control group of the machine's scope unit, or the root of the system's tree, with prefix
// joined to it. Returns 0, or the logged error.
int show_cgroup_get_path_and_warn(const char *machine, const char *prefix, char **ret);

// The unit's processes as the manager lists them, as a tree from cgroup_path (NULL: "/"); processes
// outside it follow with a bullet. Returns 0, or the error of the call (in error too) or of reading.
int unit_show_processes(vx_bus *bus, const char *unit, const char *cgroup_path, const char *prefix, size_t n_columns,
                        OutputFlags flags, vx_bus_error *error);

#ifdef __cplusplus
}
#endif
