// Reading PCRs from the TPM and choosing the PCR bank that a policy or a measurement should use.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tpm2-context.h"
#include "tpm2-pcr.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every PCR of the selection with its digest, as a new sorted and valid list; PCRs the TPM refuses to read are
// missing. Returns 0, -ENOTRECOVERABLE (also for a reply that does not match the request), -ENOMEM.
int tpm2_pcr_read(Tpm2Context *c, const TPML_PCR_SELECTION *pcr_selection, Tpm2PCRValue **ret_pcr_values,
                  size_t *ret_n_pcr_values);
// Gives the values without a bank the best bank and reads every missing digest, in place. -ENOTRECOVERABLE when
// a PCR cannot be read.
int tpm2_pcr_read_missing_values(Tpm2Context *c, Tpm2PCRValue *pcr_values, size_t n_pcr_values);

// True when the bank (an entry of the context's pcr_banks) has all of PCRs 0 to 23.
bool tpm2_bank_has24(const TPMS_PCR_SELECTION *selection);
// 1 when a PCR of the mask in the bank holds something other than all zeros or all ones, 0 when none does.
int tpm2_pcr_mask_good(Tpm2Context *c, TPMI_ALG_HASH bank, uint32_t mask);
// SHA-256 unless only SHA-1 holds measurements or only SHA-1 exists; -EOPNOTSUPP with neither.
int tpm2_get_best_pcr_bank(Tpm2Context *c, uint32_t pcr_mask, TPMI_ALG_HASH *ret);
// The banks with measurements in the mask, else the enabled ones: their number, and a new array (NULL for none).
int tpm2_get_good_pcr_banks(Tpm2Context *c, uint32_t pcr_mask, TPMI_ALG_HASH **ret);
// The same banks by their OpenSSL digest names, in lower case (NULL for none).
int tpm2_get_good_pcr_banks_strv(Tpm2Context *c, uint32_t pcr_mask, char ***ret);

#ifdef __cplusplus
}
#endif
