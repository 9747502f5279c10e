// The firmware boot manager's side of EFI: whether the firmware measures into a TPM2.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whether the firmware has a TPM 2.0 that it measures into; decided once per process.
bool efi_has_tpm2(void);

#ifdef __cplusplus
}
#endif
