// PCR predictions: the values each PCR may hold at unlock time, their JSON form and their comparison.
#include "tpm2-pcr-prediction.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "ordered-set.h"

namespace {

void result_hash_func(const void *p, SipHash *state) {
        const auto *r = static_cast<const Tpm2PCRPredictionResult *>(p);
        for (const auto &h : r->hash)
                if (h.size > 0)
                        siphash24_compress(h.buffer, h.size, state);
}

int result_compare_func(const void *pa, const void *pb) {
        const auto *a = static_cast<const Tpm2PCRPredictionResult *>(pa);
        const auto *b = static_cast<const Tpm2PCRPredictionResult *>(pb);
        for (size_t i = 0; i < TPM2_N_HASH_ALGORITHMS; i++) {
                size_t n = a->hash[i].size < b->hash[i].size ? a->hash[i].size : b->hash[i].size;
                if (int r = memcmp(a->hash[i].buffer, b->hash[i].buffer, n); r != 0)
                        return r < 0 ? -1 : 1;
                if (a->hash[i].size != b->hash[i].size)
                        return a->hash[i].size < b->hash[i].size ? -1 : 1;
        }
        return 0;
}

// The bank index of alg in tpm2_hash_algorithms, or -1.
int bank_index(uint16_t alg) {
        for (size_t i = 0; i < TPM2_N_HASH_ALGORITHMS; i++)
                if (tpm2_hash_algorithms[i] == alg)
                        return static_cast<int>(i);
        return -1;
}

bool digest_equal(const TPM2B_DIGEST *a, const TPM2B_DIGEST *b) {
        return a->size == b->size && memcmp(a->buffer, b->buffer, a->size) == 0;
}

// Whether some result in set agrees with r: the same result, else one with r's digest in bank i.
bool set_has_match(OrderedSet *set, const Tpm2PCRPredictionResult *r, size_t i) {
        if (ordered_set_contains(set, r))
                return true;
        for (auto *o : ordered_set_items<Tpm2PCRPredictionResult *>(set))
                if (digest_equal(&o->hash[i], &r->hash[i]))
                        return true;
        return false;
}

bool set_covered_by(OrderedSet *a, OrderedSet *b, size_t i) {
        for (auto *r : ordered_set_items<Tpm2PCRPredictionResult *>(a))
                if (!set_has_match(b, r, i))
                        return false;
        return true;
}

int append_pcr(vx_json_variant **array, unsigned pcr, OrderedSet *set, size_t i) {
        OwnedJsonVariant values;
        for (auto *r : ordered_set_items<Tpm2PCRPredictionResult *>(set)) {
                if (r->hash[i].size == 0)
                        continue;
                OwnedJsonVariant hex;
                int k = vx_json_variant_new_hex(hex.put(), r->hash[i].buffer, r->hash[i].size);
                if (k >= 0)
                        k = vx_json_variant_append_array(inout(values), hex.get());
                if (k < 0)
                        return log_error_errno(k, "Failed to append hash variant to JSON array: %m");
        }
        if (!values)
                return 0;

        int k = vx_json_variant_append_arrayb(array, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "pcr",
                                              VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(pcr), VX_JSON_BUILD_PAIR,
                                              "values", VX_JSON_BUILD_VARIANT, values.get(), VX_JSON_BUILD_OBJECT_END);
        if (k < 0)
                return log_error_errno(k, "Failed to append PCR variants to JSON array: %m");
        return 0;
}

} // namespace

const HashOps tpm2_pcr_prediction_result_hash_ops = {
        .hash = result_hash_func,
        .compare = result_compare_func,
        .free_key = free,
        .free_value = nullptr,
};

int tpm2_pcr_prediction_to_json(const Tpm2PCRPrediction *prediction, uint16_t alg, vx_json_variant **ret) {
        assert_se(prediction);
        assert_se(ret);

        int i = bank_index(alg);
        if (i < 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unknown hash algorithm id 0x%x", alg);

        OwnedJsonVariant array;
        if (int r = vx_json_variant_new_array(array.put(), nullptr, 0); r < 0)
                return log_oom();
        for (unsigned pcr = 0; pcr < TPM2_PCRS_MAX; pcr++)
                if ((prediction->pcrs & (UINT32_C(1) << pcr)) && prediction->results[pcr])
                        if (int r = append_pcr(inout(array), pcr, prediction->results[pcr], static_cast<size_t>(i));
                            r < 0)
                                return r;

        *ret = array.release();
        return 0;
}

int tpm2_pcr_prediction_from_json(Tpm2PCRPrediction *prediction, uint16_t alg, vx_json_variant *v) {
        assert_se(prediction);
        int bank = bank_index(alg);
        assert_se(bank >= 0);
        size_t digest_size = static_cast<size_t>(tpm2_hash_alg_to_size(alg));

        if (!vx_json_variant_is_array(v))
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "PCR variant array is not an array.");

        for (size_t e = 0; e < vx_json_variant_elements(v); e++) {
                vx_json_variant *entry = vx_json_variant_by_index(v, e);

                vx_json_variant *jpcr =
                        vx_json_variant_is_object(entry) ? vx_json_variant_by_key(entry, "pcr") : nullptr;
                if (!jpcr)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "PCR array entry lacks PCR index field");
                if (!vx_json_variant_is_unsigned(jpcr) || vx_json_variant_unsigned(jpcr) >= TPM2_PCRS_MAX)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "PCR array entry PCR index is not an integer in the range 0…23");
                auto pcr = static_cast<unsigned>(vx_json_variant_unsigned(jpcr));

                vx_json_variant *jvalues = vx_json_variant_by_key(entry, "values");
                if (!jvalues)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "PCR array entry lacks values field");
                if (!vx_json_variant_is_array(jvalues))
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "PCR array entry values field is not an array");

                prediction->pcrs |= UINT32_C(1) << pcr;

                for (size_t k = 0; k < vx_json_variant_elements(jvalues); k++) {
                        vx_json_variant *jv = vx_json_variant_by_index(jvalues, k);
                        const char *text = vx_json_variant_is_string(jv) ? vx_json_variant_string(jv) : nullptr;
                        if (!text)
                                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                                       "PCR policy array hash value is not a string.");

                        Owned<void, free> data;
                        size_t size = 0;
                        if (int r = unhexmem(text, data.put(), &size); r < 0)
                                return log_error_errno(r, "Failed to decode PCR policy array hash value");
                        if (size == 0)
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "PCR policy array hash value is zero.");
                        if (size > sizeof(TPM2B_DIGEST::buffer))
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                       "PCR policy array hash value is too large.");
                        // A value of another size than the bank's digests could never match the PCR.
                        if (size != digest_size)
                                return log_error_errno(
                                        SYNTHETIC_ERRNO(EINVAL),
                                        "PCR policy array hash value has %zu bytes, not the %zu of a %s digest.", size,
                                        digest_size, tpm2_hash_alg_to_string(alg));

                        Owned<Tpm2PCRPredictionResult, free> result{
                                static_cast<Tpm2PCRPredictionResult *>(calloc(1, sizeof(Tpm2PCRPredictionResult)))};
                        if (!result)
                                return log_oom();
                        result->hash[bank].size = static_cast<uint16_t>(size);
                        memcpy(result->hash[bank].buffer, data.get(), size);

                        int r = ordered_set_ensure_put(&prediction->results[pcr], &tpm2_pcr_prediction_result_hash_ops,
                                                       result.get());
                        if (r == -EEXIST)
                                continue; // the same value again
                        if (r == -ENOMEM)
                                return log_oom();
                        if (r < 0)
                                return log_error_errno(r, "Failed to insert result into set: %m");
                        TAKE_PTR(result);
                }
        }
        return 0;
}

bool tpm2_pcr_prediction_equal(const Tpm2PCRPrediction *a, const Tpm2PCRPrediction *b, uint16_t alg) {
        if (a == b)
                return true;
        if (!a || !b || a->pcrs != b->pcrs)
                return false;
        int i = bank_index(alg);
        if (i < 0)
                return false;

        for (size_t pcr = 0; pcr < TPM2_PCRS_MAX; pcr++)
                if (!set_covered_by(a->results[pcr], b->results[pcr], static_cast<size_t>(i)) ||
                    !set_covered_by(b->results[pcr], a->results[pcr], static_cast<size_t>(i)))
                        return false;
        return true;
}

void tpm2_pcr_prediction_done(Tpm2PCRPrediction *prediction) {
        assert_se(prediction);
        for (auto &s : prediction->results)
                s = ordered_set_free(s);
}

const TPM2B_DIGEST *tpm2_pcr_prediction_result_get_hash(const Tpm2PCRPredictionResult *result, uint16_t alg) {
        assert_se(result);
        int i = bank_index(alg);
        if (i < 0 || result->hash[i].size == 0)
                return nullptr;
        return &result->hash[i];
}

void tpm2_pcr_values_apply_default_hash_alg(Tpm2PCRValue *values, size_t n_values) {
        assert_se(values || n_values == 0);
        TPMI_ALG_HASH hash = 0;
        for (size_t i = 0; i < n_values && hash == 0; i++)
                hash = values[i].hash;
        if (hash == 0)
                return;
        for (size_t i = 0; i < n_values; i++)
                if (values[i].hash == 0)
                        values[i].hash = hash;
}
