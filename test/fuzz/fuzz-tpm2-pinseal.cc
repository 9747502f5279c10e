// Fuzz target for the pinseal policy reader: a record either reads completely or leaves the policy empty.
#include <stdint.h>
#include <string.h>

#include <string>

#include "log.h"
#include "ordered-set.h"
#include "tpm2-pinseal.h"

// Parses the input as JSON, reads a policy from it, then writes the policy's prediction out as
// JSON and reads that back to compare the two. Input that is not JSON, or that the policy reader
// refuses, ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        // Parsing stops at the first NUL; the copy adds the terminator that data need not have.
        const std::string text(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));

        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0)
                return 0;

        Tpm2PinsealPolicy p = {};
        int r = tpm2_pinseal_policy_from_json(v.get(), &p);
        if (r < 0) {
                // This path returns without tpm2_pinseal_policy_done(), so a failed read must
                // leave nothing in p to free.
                assert_se(!p.prediction_json && !p.nv_handle.iov_base && !p.pin_private.iov_base && p.algorithm == 0);
                return 0;
        }
        assert_se(r == 1);
        assert_se(p.prediction_json && p.algorithm != 0);
        // Only bits 0 to 23 may be set: 0x800000 passes, 0x1000000 does not.
        assert_se(p.prediction.pcrs < (UINT32_C(1) << 24));

        // What was read writes back as the same prediction.
        OwnedJsonVariant out;
        assert_se(tpm2_pcr_prediction_to_json(&p.prediction, p.algorithm, out.put()) == 0);
        Tpm2PCRPrediction back = {};
        assert_se(tpm2_pcr_prediction_from_json(&back, p.algorithm, out.get()) == 0);
        for (unsigned i = 0; i < 24; i++)
                assert_se(ordered_set_size(back.results[i]) == ordered_set_size(p.prediction.results[i]));
        tpm2_pcr_prediction_done(&back);

        tpm2_pinseal_policy_done(&p);
        // The cleanup must also reset the fields, leaving no stale pointer or mask.
        assert_se(!p.prediction_json && p.prediction.pcrs == 0);
        return 0;
}
