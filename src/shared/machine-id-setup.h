// Setting up the machine ID at boot, transiently where /etc is read-only, and committing it later.
#pragma once

#include <vexmora/vx-id128.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MachineIdSetupFlags {
        MACHINE_ID_SETUP_FORCE_TRANSIENT = 1 << 0, // never store the ID in /etc/machine-id
        MACHINE_ID_SETUP_FORCE_FIRMWARE = 1 << 1,  // prefer the hardware's UUID over a caller's ID
} MachineIdSetupFlags;

// Makes sure root/etc/machine-id (root NULL or "": the host) holds a machine ID: a valid stored one is
// kept, else machine_id (when not null) or one acquired from the usual sources is written, or mounted
// from root/run/machine-id when /etc is read-only or the ID is to be transient. Returns 0 with the ID in
// ret (may be NULL), or a negative error (logged); -ENOENT when the file is missing on a read-only /etc.
int machine_id_setup(const char *root, vx_id128_t machine_id, unsigned flags, vx_id128_t *ret);
// Writes a transient machine ID to the file under its mount and removes the mount. Returns 0, also
// when there was nothing to do, or a negative error (logged); -EROFS when the mounted file is not on a
// temporary file system.
int machine_id_commit(const char *root);

#ifdef __cplusplus
}
#endif
