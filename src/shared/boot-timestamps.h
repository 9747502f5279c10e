// When the firmware started the boot loader and when it handed over to the kernel, from the ACPI firmware
// performance table or the loader's variables.
#pragma once

#include "time-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// The loader's start and the exit from the boot services, in µs since the firmware started; either output may
// be NULL. Returns 0, -EINVAL for implausible times or malformed tables, -ENODATA when the table has no boot
// record, or the errors of reading sysfs and /dev/mem.
int acpi_get_boot_usec(usec_t *ret_loader_start, usec_t *ret_loader_exit);
// The firmware's and the loader's phases as times before the kernel started, against reference (NULL: now).
// Returns 0, or the error of the loader variables (outputs untouched) when no table says.
int boot_timestamps(const DualTimestamp *reference, DualTimestamp *ret_firmware, DualTimestamp *ret_loader);

#ifdef __cplusplus
}
#endif
