// What the system's boot loader and stub report through EFI variables.
#include "efi-loader.h"

#include <errno.h>

#include "alloc-util.h"
#include "efi-api.h"
#include "efivars.h"
#include "env-util.h"
#include "log.h"
#include "parse-util.h"

int efi_measured_uki(int level) {
        static int cached = -1;
        if (cached >= 0)
                return cached;

        int r = secure_getenv_bool("VEXMORA_FORCE_MEASURE");
        if (r >= 0)
                return (cached = r);
        if (r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_FORCE_MEASURE, ignoring: %m");

        if (!efi_has_tpm2())
                return (cached = 0);

        OwnedStr pcr_string;
        r = efi_get_variable_string(EFI_LOADER_VARIABLE(StubPcrKernelImage), pcr_string.put());
        if (r == -ENOENT)
                return (cached = 0);
        if (r < 0)
                return log_full_errno(level, r, "Failed to get StubPcrKernelImage EFI variable: %m");

        unsigned pcr_nr;
        r = safe_atou_full(pcr_string.get(), 0, &pcr_nr);
        if (r < 0)
                return log_full_errno(level, r, "Failed to parse StubPcrKernelImage EFI variable: %s",
                                      pcr_string.get());
        if (pcr_nr != 11)
                return log_full_errno(
                        level, SYNTHETIC_ERRNO(EREMOTE),
                        "Kernel stub measured kernel image into PCR %u, which is different than expected %i.", pcr_nr,
                        11);
        return (cached = 1);
}
