// What the machine offers of TPM2 support.
#pragma once

typedef enum Tpm2Support : unsigned {
        TPM2_SUPPORT_NONE = 0,
        TPM2_SUPPORT_FIRMWARE = 1 << 0,  // the firmware measures into a TPM2
        TPM2_SUPPORT_DRIVER = 1 << 1,    // the kernel has a TPM device
        TPM2_SUPPORT_SYSTEM = 1 << 2,    // this library is built with TPM2 support
        TPM2_SUPPORT_SUBSYSTEM = 1 << 3, // the kernel has the TPM resource-manager class
        TPM2_SUPPORT_LIBRARIES = 1 << 4, // all three libraries below load
        TPM2_SUPPORT_LIBTSS2_ESYS = 1 << 5,
        TPM2_SUPPORT_LIBTSS2_RC = 1 << 6,
        TPM2_SUPPORT_LIBTSS2_MU = 1 << 7,
        TPM2_SUPPORT_FIRMWARE_AND_SUBSYSTEM = TPM2_SUPPORT_FIRMWARE | TPM2_SUPPORT_SUBSYSTEM,
} Tpm2Support;

#ifdef __cplusplus
extern "C" {
#endif

// The support bits within mask; only the groups asked for are tested.
Tpm2Support tpm2_support_full(Tpm2Support mask);

#ifdef __cplusplus
}
#endif
