// Names of the TPM2 algorithms, PCRs and measurement-log event types, the text form of PCR masks, and where the
// two measurement logs are.
#pragma once

#include <stdint.h>

#include "macro.h"

#define TPM2_N_HASH_ALGORITHMS 4U

#ifdef __cplusplus
extern "C" {
#endif

// sha1, sha256, sha384, sha512, then 0: the order of the PCR banks wherever banks are indexed.
extern const uint16_t tpm2_hash_algorithms[TPM2_N_HASH_ALGORITHMS + 1];

// "sha1", "sha256", "sha384" or "sha512" for the TCG algorithm id; NULL (logged at debug level) for another id.
const char *tpm2_hash_alg_to_string(uint16_t alg);
// The TCG id of one of those names in any case; -EINVAL otherwise, also for NULL.
int tpm2_hash_alg_from_string(const char *alg);
// The digest size in bytes of the algorithm, or -EINVAL for an unknown id.
int tpm2_hash_alg_to_size(uint16_t alg);

// The same pattern for "rsa"/"ecc", "aes" and the symmetric modes "ctr", "ofb", "cbc", "cfb", "ecb".
const char *tpm2_asym_alg_to_string(uint16_t alg);
int tpm2_asym_alg_from_string(const char *alg);
const char *tpm2_sym_alg_to_string(uint16_t alg);
int tpm2_sym_alg_from_string(const char *alg);
const char *tpm2_sym_mode_to_string(uint16_t mode);
int tpm2_sym_mode_from_string(const char *mode);

// The PCR's name; NULL above 23 and for the PCRs without one.
const char *tpm2_pcr_index_to_string(int pcr);
// The index of a PCR name (exact case) or of a decimal number from 0 to 23, also in "0x" hex; a number with a
// leading 0 before further digits is refused, as it would read as octal elsewhere. -EINVAL otherwise.
int tpm2_pcr_index_from_string(const char *s);
// The set bits of mask as ascending decimal numbers joined by "+" ("" for 0); NULL when out of memory.
char *tpm2_pcr_mask_to_string(uint32_t mask);

// Event types of the userspace measurement log: "phase", "filesystem", "volume-key", "machine-id".
const char *tpm2_userspace_event_type_to_string(int type);
int tpm2_userspace_event_type_from_string(const char *s);
// The name of a firmware event log event type; NULL for one without a name.
const char *tpm2_log_event_type_to_string(uint32_t type);

// $VEXMORA_MEASURE_LOG_USERSPACE, else "/run/log/vexmora/tpm2-measure.log".
const char *tpm2_userspace_log_path(void);
// $VEXMORA_MEASURE_LOG_FIRMWARE, else "/sys/kernel/security/tpm0/binary_bios_measurements".
const char *tpm2_firmware_log_path(void);

#ifdef __cplusplus
}
#endif
