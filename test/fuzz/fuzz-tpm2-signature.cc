// Fuzz target for the search of a signed PCR policy document: any document gives a signature or a plain error.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "tpm2-policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));

        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0)
                return 0;

        const uint8_t fp[] = {0xF1, 0xF2}, pol[] = {0xAB, 0xCD};
        for (TPMI_ALG_HASH bank : {TPM2_ALG_SHA256, TPM2_ALG_SHA1}) {
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask((UINT32_C(1) << 7) | (UINT32_C(1) << 11), bank, &selection);
                void *sig = nullptr;
                size_t sig_size = 0;
                int r = find_signature(v.get(), &selection, fp, sizeof fp, pol, sizeof pol, &sig, &sig_size);
                // Decoder errors pass through as they are; nothing is handed out with one.
                assert_se(r <= 0 && r != -EOPNOTSUPP);
                assert_se(r == 0 || !sig);
                free(sig);
        }
        return 0;
}
