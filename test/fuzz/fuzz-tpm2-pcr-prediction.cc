// Fuzz target for the PCR prediction reader: what it reads writes JSON that reads back to an equal prediction.
#include <stdint.h>
#include <string.h>

#include <string>

#include "log.h"
#include "tpm2-pcr-prediction.h"

namespace {

struct Prediction : Tpm2PCRPrediction {
        Prediction() : Tpm2PCRPrediction{} {}
        ~Prediction() { tpm2_pcr_prediction_done(this); }
        Prediction(const Prediction &) = delete;
};

} // namespace

// The first byte picks the bank; the rest, up to a NUL, is the JSON text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size < 1)
                return 0;
        uint16_t alg = tpm2_hash_algorithms[data[0] % TPM2_N_HASH_ALGORITHMS];
        const std::string text(reinterpret_cast<const char *>(data + 1),
                               strnlen(reinterpret_cast<const char *>(data + 1), size - 1));

        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0)
                return 0;

        Prediction p;
        if (tpm2_pcr_prediction_from_json(&p, alg, v.get()) < 0)
                return 0;
        assert_se((p.pcrs & ~TPM2_PCRS_MASK) == 0);

        OwnedJsonVariant written;
        assert_se(tpm2_pcr_prediction_to_json(&p, alg, written.put()) == 0);
        Prediction q;
        assert_se(tpm2_pcr_prediction_from_json(&q, alg, written.get()) == 0);
        // PCRs without values are not written; everything else comes back.
        assert_se((q.pcrs & ~p.pcrs) == 0);
        q.pcrs = p.pcrs;
        assert_se(tpm2_pcr_prediction_equal(&p, &q, alg));

        OwnedJsonVariant again;
        assert_se(tpm2_pcr_prediction_to_json(&q, alg, again.put()) == 0);
        assert_se(vx_json_variant_equal(written.get(), again.get()));
        return 0;
}
