// The start of the system as this program sees it: its own boot stamps, the early set-up as PID 1,
// the executor it runs units through, and the freeze of a PID 1 that cannot go on.
#pragma once

#include "manager.h"

namespace init {

// When the kernel and user space (and the initrd, inside it) started, as this program measures them.
struct BootStamps {
        DualTimestamp kernel = {};    // monotonic 0; only for a system manager outside a container
        DualTimestamp initrd = {};    // set only inside the initrd
        DualTimestamp userspace = {}; // this program's start
};

// userspace is the time this program started, taken first thing; the rest needs /proc.
BootStamps take_boot_stamps(RuntimeScope scope, const DualTimestamp &userspace);
// The stamps into the manager, before its start-up: the ones a previous instance handed over replace them.
void hand_over_boot_stamps(Manager *m, const BootStamps &s);

// Whether the machine's ID was never committed: the machine boots for the first time.
bool machine_id_missing(void);

// The kernel's API file systems, mounted by PID 1 before anything reads /proc, /sys or /dev, whatever a
// previous process left mounted (what is mounted already is kept). A boot also gets the cgroup hierarchy
// the kernel command line asks for and the root's shared propagation; a PID 1 that took over from a
// previous instance keeps the propagation it left. Returns 0, or the error of a mount the system cannot go
// on without (logged).
int mount_api_filesystems(bool booting);

// The rest of the early set-up of a boot, as PID 1 once the API file systems are there: without a previous
// instance the system credentials and the boot loader's token variable; then, also in the real root that the
// initrd switched into (switched_root), the machine ID, the host name and the loopback interface.
// *ret_first_boot tells machine_id_missing() from before the machine ID was set up. Returns 0, or the error
// of setting up the machine ID (logged), which the system cannot boot without.
int early_setup(bool switched_root, bool *ret_first_boot);

// The executor program the manager pins, found as the manager finds it: $VEXMORA_EXECUTOR_PATH, else
// the build tree's next to this program when it runs from one, else the installed one. Returns 0 with
// its path, or the error of the last candidate with that path.
int find_executor(char **ret_path);

// A PID 1 that cannot go on stays, with the reason in the log and on the console; PID 1 must not exit,
// the kernel would panic. Any other process logs the reason and returns EXIT_FAILURE.
int freeze_or_fail(const char *reason);

} // namespace init
