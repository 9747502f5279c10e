// PCR predictions: the values each PCR may hold at unlock time, their JSON form and their comparison.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vexmora/vx-json.h"

#include "hash-funcs.h"
#include "hashmap.h"
#include "tpm2-names.h"
#include "tpm2-pcr.h"

// One acceptable state of a PCR: a digest per bank of tpm2_hash_algorithms, size 0 where the bank has none.
typedef struct Tpm2PCRPredictionResult {
        TPM2B_DIGEST hash[TPM2_N_HASH_ALGORITHMS];
} Tpm2PCRPredictionResult;

// The caller owns the record; tpm2_pcr_prediction_done() releases what it holds.
typedef struct Tpm2PCRPrediction {
        uint32_t pcrs;                      // the PCRs with predictions (bits 0 to 23)
        OrderedSet *results[TPM2_PCRS_MAX]; // of Tpm2PCRPredictionResult, NULL until the first one
} Tpm2PCRPrediction;

#ifdef __cplusplus
extern "C" {
#endif

// Sets of results, which they free with free().
extern const HashOps tpm2_pcr_prediction_result_hash_ops;

// [{"pcr": N, "values": ["<hex>", …]}, …] for one bank, PCRs without a value in it left out.
int tpm2_pcr_prediction_to_json(const Tpm2PCRPrediction *prediction, uint16_t alg, vx_json_variant **ret);
// Adds the array's values, as digests of the bank alg (one of tpm2_hash_algorithms), to prediction. -EBADMSG
// for a malformed array, -EINVAL for a value of another size than the bank's digests, the hex decoder's
// errors, -ENOMEM; everything is logged at error level.
int tpm2_pcr_prediction_from_json(Tpm2PCRPrediction *prediction, uint16_t alg, vx_json_variant *v);
// Whether a and b allow the same values of bank alg for every PCR.
bool tpm2_pcr_prediction_equal(const Tpm2PCRPrediction *a, const Tpm2PCRPrediction *b, uint16_t alg);
void tpm2_pcr_prediction_done(Tpm2PCRPrediction *prediction);

// The digest of bank alg, or NULL when alg is none of the four or the result has no digest for it.
const TPM2B_DIGEST *tpm2_pcr_prediction_result_get_hash(const Tpm2PCRPredictionResult *result, uint16_t alg);

// Values without a bank take the bank of the first value that names one.
void tpm2_pcr_values_apply_default_hash_alg(Tpm2PCRValue *values, size_t n_values);

#ifdef __cplusplus
}
#endif
