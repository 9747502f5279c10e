// What the machine offers of TPM2 support, and the TPM2 settings the tools share: PCR arguments, the signed PCR
// policy files, the PIN key derivation and the TPM2 devices.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vexmora/vx-json.h"

#include "tpm2-pcr.h"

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
// Prints "yes", "partial" or "no" and a line per support bit unless quiet; returns the missing bits among
// firmware, driver, system, subsystem and libraries, for an exit status.
int verb_has_tpm2_generic(bool quiet);
// One line of that summary: prefix, "+" or "-", name.
void print_field(const char *prefix, const char *name, bool supported);

// "7+11:sha256", names, banks and digests, sorted and checked. -EINVAL for bad or inconsistent values, -ENOMEM.
int tpm2_parse_pcr_argument(const char *arg, Tpm2PCRValue **ret_values, size_t *ret_n_values);
// Merges arg's values into the array, which is replaced only on success.
int tpm2_parse_pcr_argument_append(const char *arg, Tpm2PCRValue **values, size_t *n_values);
// Merges arg's PCRs into *mask: replacing it while it is 0xffffffff (not set yet), ORed otherwise; an empty
// argument sets 0. -EINVAL also when arg names two banks.
int tpm2_parse_pcr_argument_to_mask(const char *arg, uint32_t *mask);

// "tpm2-pcr-signature.json" (or path) from the configuration directories, and in the initrd from "/.extra" when
// no path was given. -ENOENT when there is none, the parser's errors, -ENOMEM.
int tpm2_load_pcr_signature(const char *path, vx_json_variant **ret);
// "tpm2-pcr-public-key.pem" (or path) from the configuration directories, as bytes.
int tpm2_load_pcr_public_key(const char *path, void **ret_pubkey, size_t *ret_pubkey_size);

// PBKDF2 with HMAC-SHA256, 10000 rounds, 32 bytes. An empty password is fine (an empty PIN); -EINVAL for an empty
// salt.
int tpm2_util_pbkdf2_hmac_sha256(const void *pass, size_t pass_len, const void *salt, size_t salt_len,
                                 uint8_t ret_key[32]);

// The one TPM2 resource-manager device, as "/dev/tpmrmN". Returns 0, -ENODEV when there is none, -ENOTUNIQ when
// there are several, the stack's load error, or -errno.
int tpm2_find_device_auto(char **ret);
// Prints the resource-manager devices with their device and driver names as a table to standard output. Returns 0
// (also for none), the stack's load error, or -errno.
int tpm2_list_devices(void);

#ifdef __cplusplus
}
#endif
