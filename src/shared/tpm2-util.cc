// What the machine offers of TPM2 support.
#include "tpm2-util.h"

#include <errno.h>
#include <fcntl.h>

#include "efi-api.h"
#include "log.h"
#include "stat-util.h"
#include "tpm2-context.h"
#include "virt.h"

Tpm2Support tpm2_support_full(Tpm2Support mask) {
        unsigned support = TPM2_SUPPORT_SYSTEM;

        // A container sees the host's devices, which are not its own to use.
        if ((mask & (TPM2_SUPPORT_DRIVER | TPM2_SUPPORT_SUBSYSTEM)) && detect_container() <= 0) {
                int r = dir_is_empty_at(AT_FDCWD, "/sys/class/tpmrm", false);
                if (r > 0)
                        support |= TPM2_SUPPORT_SUBSYSTEM;
                else if (r == 0)
                        support |= TPM2_SUPPORT_SUBSYSTEM | TPM2_SUPPORT_DRIVER;
                else if (r != -ENOENT)
                        log_debug_errno(r, "Unable to test whether /sys/class/tpmrm/ exists and is populated, "
                                           "assuming it is not: %m");
        }

        if ((mask & TPM2_SUPPORT_FIRMWARE) && efi_has_tpm2())
                support |= TPM2_SUPPORT_FIRMWARE;

        if (mask &
            (TPM2_SUPPORT_LIBRARIES | TPM2_SUPPORT_LIBTSS2_ESYS | TPM2_SUPPORT_LIBTSS2_RC | TPM2_SUPPORT_LIBTSS2_MU)) {
                if (dlopen_tpm2_esys() >= 0)
                        support |= TPM2_SUPPORT_LIBTSS2_ESYS;
                if (dlopen_tpm2_rc() >= 0)
                        support |= TPM2_SUPPORT_LIBTSS2_RC;
                if (dlopen_tpm2_mu() >= 0)
                        support |= TPM2_SUPPORT_LIBTSS2_MU;
                unsigned all = TPM2_SUPPORT_LIBTSS2_ESYS | TPM2_SUPPORT_LIBTSS2_RC | TPM2_SUPPORT_LIBTSS2_MU;
                if ((support & all) == all)
                        support |= TPM2_SUPPORT_LIBRARIES;
        }

        return Tpm2Support(support & mask);
}
