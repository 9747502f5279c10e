// Importing the system's own credentials at start-up: boot loader, firmware configuration device,
// SMBIOS OEM strings, kernel command line and the initrd's hand-over directory.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Credentials in /run/credentials/@system can be read by whoever reads that tree; the kernel
// command line's ones were readable by everyone through /proc/cmdline before they arrived here.
#define SYSTEM_CREDENTIALS_DIRECTORY "/run/credentials/@system"
#define ENCRYPTED_SYSTEM_CREDENTIALS_DIRECTORY "/run/credentials/@encrypted"
#define INITRD_CREDENTIALS_DIRECTORY "/run/credentials/@initrd"
#define QEMU_FWCFG_CREDENTIALS_PATH "/sys/firmware/qemu_fw_cfg/by_name/opt/io.vexmora.credentials"

// The most one credential, and all credentials of one target together, may hold.
#define CREDENTIAL_IMPORT_SIZE_MAX (UINT64_C(1024) * UINT64_C(1024))

// One target directory and what went into it so far.
typedef struct CredentialImportState {
        int target_dir_fd; // -EBADF until first needed
        uint64_t total_size;
        unsigned n_credentials;
} CredentialImportState;

#define CREDENTIAL_IMPORT_STATE_INIT                                                                                   \
        { .target_dir_fd = -EBADF, .total_size = 0, .n_credentials = 0 }

#ifdef __cplusplus
extern "C" {
#endif

// Imports every source once and publishes the directories in $CREDENTIALS_DIRECTORY and
// $ENCRYPTED_CREDENTIALS_DIRECTORY. Returns 0, or the first error of the boot-loader import, of
// sealing the trusted directory, or of a source group (in that order); per-credential problems are
// logged and skipped.
int import_credentials(void);

// The context's directory descriptor, creating (and with mount, mounting) path on first use. Returns
// the descriptor (owned by the context) or a negative errno (logged).
int acquire_credential_directory(CredentialImportState *c, const char *path, bool mount);
// A new file for credential name in dir_fd, mode 0400, never through a symlink. Returns the
// descriptor, -EEXIST when the credential exists already (logged at debug level), or -errno (logged).
int open_credential_file_for_write(int dir_fd, const char *dir_name, const char *name);
// True when a credential of size fits the single and the accumulated limit (a refusal is logged).
bool credential_size_ok(CredentialImportState *c, const char *name, uint64_t size);
// Makes dir a read-only mount point and sets envvar to it. Returns 0, or -errno of the setenv()
// (logged); the mount steps are best effort.
int finalize_credentials_dir(const char *dir, const char *envvar);
// Links the directory value (of envvar) to the standard path where. Returns 0, -EINVAL for a value
// that is no valid absolute path, or the link's error (logged).
int symlink_credential_dir(const char *envvar, const char *value, const char *where);
// Logs the valid credential names in the directory get() names. Returns their number, or a negative
// errno (-ENXIO, silently, when the directory is not set).
int report_credentials_per_func(const char *title, int (*get)(const char **ret));
// The kernel command line handler: data is the trusted CredentialImportState. Returns 0, or a
// negative errno that ends the walk (exhausted memory, an unusable target directory, a failed
// write).
int proc_cmdline_callback(const char *key, const char *value, void *data);
// Imports the credentials among the NUL-separated OEM strings of one SMBIOS type 11 structure into
// the trusted context c. Returns 0 or the error that ends the group (logged).
int import_credentials_smbios_strings(CredentialImportState *c, const char *data, size_t size);
// Imports the credentials of the firmware configuration device's directory dir_fd (one directory per
// credential, each with its "size" and its "raw" bytes) into the trusted context c. Returns 0 or the error
// that ends the group (logged); a bad entry is logged and skipped.
int import_credentials_fw_cfg_dir(CredentialImportState *c, int dir_fd);

#ifdef __cplusplus
}
#endif
