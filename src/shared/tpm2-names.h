// Names of the TPM2 hash algorithms and PCRs, and the text form of PCR masks.
#pragma once

#include <stdint.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// "sha1", "sha256", "sha384" or "sha512" for the TCG algorithm id; NULL (logged at debug level) for another id.
const char *tpm2_hash_alg_to_string(uint16_t alg);
// The TCG id of one of those names in any case; -EINVAL otherwise, also for NULL.
int tpm2_hash_alg_from_string(const char *alg);
// The digest size in bytes of the algorithm, or -EINVAL for an unknown id.
int tpm2_hash_alg_to_size(uint16_t alg);

// The index of a PCR name (exact case) or of a number from 0 to 23 in any base; -EINVAL otherwise.
int tpm2_pcr_index_from_string(const char *s);
// The set bits of mask as ascending decimal numbers joined by "+" ("" for 0); NULL when out of memory.
char *tpm2_pcr_mask_to_string(uint32_t mask);

#ifdef __cplusplus
}
#endif
