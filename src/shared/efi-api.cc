// The firmware boot manager's side of EFI: whether the firmware measures into a TPM2.
#include "efi-api.h"

#include <errno.h>
#include <unistd.h>

#include "alloc-util.h"
#include "efivars.h"
#include "fileio.h"
#include "log.h"
#include "string-util.h"

bool efi_has_tpm2(void) {
        static int cache = -1;
        if (cache >= 0)
                return cache;

        if (!is_efi_boot())
                return (cache = false);

        if (access("/sys/firmware/acpi/tables/TPM2", F_OK) >= 0)
                return (cache = true);
        if (errno != ENOENT)
                log_debug_errno(
                        errno, "Unable to test whether /sys/firmware/acpi/tables/TPM2 exists, assuming it doesn't: %m");

        if (access("/sys/kernel/security/tpm0/binary_bios_measurements", F_OK) < 0) {
                if (errno != ENOENT)
                        log_debug_errno(errno,
                                        "Unable to test whether /sys/kernel/security/tpm0/binary_bios_measurements "
                                        "exists, assuming it doesn't: %m");
                return (cache = false);
        }

        OwnedStr major;
        int r = read_virtual_file("/sys/class/tpm/tpm0/tpm_version_major", SIZE_MAX, major.put(), nullptr);
        if (r < 0) {
                log_debug_errno(r, "Unable to read /sys/class/tpm/tpm0/tpm_version_major, assuming TPM does not "
                                   "qualify as TPM2: %m");
                return (cache = false);
        }
        return (cache = streq(strstrip(major.get()), "2"));
}
