// PCR selections (masks and the TCG selection structures) and lists of PCR values with their text forms.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tss2/tss2_tpm2_types.h>

#include "macro.h"

// One PCR of one bank, with or without its digest. Lists of them are sorted by hash, then index.
typedef struct Tpm2PCRValue {
        uint32_t index;
        TPMI_ALG_HASH hash; // 0: no bank given
        TPM2B_DIGEST value; // size 0: no digest given
} Tpm2PCRValue;

#define TPM2_PCRS_MAX 24U
#define TPM2_PCRS_MASK ((UINT32_C(1) << TPM2_PCRS_MAX) - 1)

#ifdef __cplusplus
extern "C" {
#endif

// One bank. The selections built here have 3 select bytes and cover PCRs 0 to 23.
uint32_t tpm2_tpms_pcr_selection_to_mask(const TPMS_PCR_SELECTION *s);
void tpm2_tpms_pcr_selection_from_mask(uint32_t mask, TPMI_ALG_HASH hash, TPMS_PCR_SELECTION *ret);
bool tpm2_tpms_pcr_selection_has_mask(const TPMS_PCR_SELECTION *s, uint32_t mask);
void tpm2_tpms_pcr_selection_add_mask(TPMS_PCR_SELECTION *s, uint32_t mask);
void tpm2_tpms_pcr_selection_sub_mask(TPMS_PCR_SELECTION *s, uint32_t mask);
// a and b must be of the same bank.
void tpm2_tpms_pcr_selection_add(TPMS_PCR_SELECTION *a, const TPMS_PCR_SELECTION *b);
void tpm2_tpms_pcr_selection_sub(TPMS_PCR_SELECTION *a, const TPMS_PCR_SELECTION *b);
// Adds b to a and empties b (unless they are the same record).
void tpm2_tpms_pcr_selection_move(TPMS_PCR_SELECTION *a, TPMS_PCR_SELECTION *b);
size_t tpm2_tpms_pcr_selection_weight(const TPMS_PCR_SELECTION *s);
// "sha256(0+7)"; NULL when out of memory.
char *tpm2_tpms_pcr_selection_to_string(const TPMS_PCR_SELECTION *s);

// Lists of banks. A lookup merges later entries of the bank into its first one.
TPMS_PCR_SELECTION *tpm2_tpml_pcr_selection_get_tpms_pcr_selection(TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash);
uint32_t tpm2_tpml_pcr_selection_to_mask(const TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash);
void tpm2_tpml_pcr_selection_from_mask(uint32_t mask, TPMI_ALG_HASH hash, TPML_PCR_SELECTION *ret);
void tpm2_tpml_pcr_selection_add_tpms_pcr_selection(TPML_PCR_SELECTION *l, const TPMS_PCR_SELECTION *s);
void tpm2_tpml_pcr_selection_sub_tpms_pcr_selection(TPML_PCR_SELECTION *l, const TPMS_PCR_SELECTION *s);
bool tpm2_tpml_pcr_selection_has_mask(TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash, uint32_t mask);
void tpm2_tpml_pcr_selection_add_mask(TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash, uint32_t mask);
void tpm2_tpml_pcr_selection_sub_mask(TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash, uint32_t mask);
void tpm2_tpml_pcr_selection_add(TPML_PCR_SELECTION *a, const TPML_PCR_SELECTION *b);
void tpm2_tpml_pcr_selection_sub(TPML_PCR_SELECTION *a, const TPML_PCR_SELECTION *b);
size_t tpm2_tpml_pcr_selection_weight(const TPML_PCR_SELECTION *l);
// "[sha1(7),sha256(0+4)]", banks without PCRs left out; NULL when out of memory.
char *tpm2_tpml_pcr_selection_to_string(const TPML_PCR_SELECTION *l);
void tpm2_log_debug_tpml_pcr_selection(const TPML_PCR_SELECTION *l, const char *msg);

// PCR values.
bool tpm2_pcr_value_valid(const Tpm2PCRValue *value);
bool tpm2_pcr_values_valid(const Tpm2PCRValue *values, size_t n_values);
bool tpm2_pcr_values_has_any_values(const Tpm2PCRValue *values, size_t n_values);
bool tpm2_pcr_values_has_all_values(const Tpm2PCRValue *values, size_t n_values);
void tpm2_sort_pcr_values(Tpm2PCRValue *values, size_t n_values);
// Returns 0 or -ENOMEM.
int tpm2_pcr_values_from_mask(uint32_t mask, TPMI_ALG_HASH hash, Tpm2PCRValue **ret_values, size_t *ret_n_values);
// -EINVAL for an invalid list.
int tpm2_pcr_values_to_mask(const Tpm2PCRValue *values, size_t n_values, TPMI_ALG_HASH hash, uint32_t *ret_mask);
// The selection of the values' PCRs and their digests in list order; every output may be NULL. -EINVAL for an
// invalid list, -ENOMEM.
int tpm2_tpml_pcr_selection_from_pcr_values(const Tpm2PCRValue *values, size_t n_values,
                                            TPML_PCR_SELECTION *ret_selection, TPM2B_DIGEST **ret_values,
                                            size_t *ret_n_values);
int tpm2_pcr_values_hash_count(const Tpm2PCRValue *values, size_t n_values, size_t *ret_count);
// "PCR[:BANK[=DIGEST]]", and lists of them separated by "," or "+". -EINVAL for bad input, the hex decoder's
// errors, -ENOMEM; lists are neither sorted nor validated.
int tpm2_pcr_value_from_string(const char *arg, Tpm2PCRValue *ret_value);
int tpm2_pcr_values_from_string(const char *arg, Tpm2PCRValue **ret_values, size_t *ret_n_values);
// NULL when out of memory.
char *tpm2_pcr_value_to_string(const Tpm2PCRValue *value);
char *tpm2_pcr_values_to_string(const Tpm2PCRValue *values, size_t n_values);
void tpm2_log_debug_pcr_value(const Tpm2PCRValue *value, const char *msg);

#ifdef __cplusplus
}
#endif
