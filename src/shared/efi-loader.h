// What the system's boot loader and stub report through EFI variables.
#pragma once

#define EFI_LOADER_VARIABLE_STR "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
#define EFI_LOADER_VARIABLE(name) #name "-" EFI_LOADER_VARIABLE_STR

#ifdef __cplusplus
extern "C" {
#endif

// Whether the stub measured the kernel image into PCR 11: 1, 0, or a negative errno (-EREMOTE for
// another PCR). Failures are logged at level.
int efi_measured_uki(int level);

#ifdef __cplusplus
}
#endif
