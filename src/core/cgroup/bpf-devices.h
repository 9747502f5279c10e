// Device access control of a unit's cgroup: a cgroup-device BPF program on cgroup2, the devices
// controller's allow and deny lines on the legacy hierarchy.
#pragma once

#include <stdio.h>

#include "bpf-program.h"
#include "cgroup-context.h"

typedef struct Unit Unit;

#ifdef __cplusplus
extern "C" {
#endif

// 1 when device programs can be loaded, 0 when not (cached), or a negative errno when the hierarchy is
// unknown (asked again next time).
int bpf_devices_supported(void);
// 0 with *ret NULL for policy auto without entries, else 1 and a new program with its prologue.
int bpf_devices_cgroup_init(BPFProgram **ret, CGroupDevicePolicy policy, bool has_entries);
// One device node into the program (NULL: nothing on cgroup2) or, on the legacy hierarchy, into the
// cgroup's devices.allow: 1 item added, 0 skipped or a line written, or a negative errno.
int bpf_devices_allow_list_device(BPFProgram *prog, const char *cgroup_path, const char *node,
                                  CGroupDevicePermissions p);
// Devices of type 'b' or 'c' by major: "*", a number below 4096, or a driver-name pattern matched against
// /proc/devices. 1, 0 as above, -ENOENT when the pattern matched nothing, or a negative errno.
int bpf_devices_allow_list_major(BPFProgram *prog, const char *cgroup_path, const char *name, char type,
                                 CGroupDevicePermissions p);
// The pattern case of it, with the driver names read from f, a stream of the format of /proc/devices.
int bpf_devices_allow_list_major_from(FILE *f, BPFProgram *prog, const char *cgroup_path, const char *name, char type,
                                      CGroupDevicePermissions p);
// The pseudo devices every closed unit may use: the first error, else the last positive result, else 0.
int bpf_devices_allow_list_static(BPFProgram *prog, const char *cgroup_path);
// Finishes *prog, attaches it to the cgroup and makes it the installed one (taking it from *prog); with no
// program the installed one is freed. A failure keeps the installed program. 0 or a negative errno.
int bpf_devices_apply_policy(BPFProgram **prog, CGroupDevicePolicy policy, bool allow_list, const char *cgroup_path,
                             BPFProgram **prog_installed);
// The devices step of a unit's realization.
int cgroup_apply_devices(Unit *u);

#ifdef __cplusplus
}
#endif
