// Fuzz target for the text form of PCR values: what parses prints back to text that parses to the same values.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "log.h"
#include "tpm2-pcr.h"

// The input (up to a NUL) is a list of values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string text(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));

        Tpm2PCRValue *values = nullptr;
        size_t n = 0;
        if (tpm2_pcr_values_from_string(text.c_str(), &values, &n) < 0)
                return 0;
        Owned<Tpm2PCRValue, free> owner{values};

        OwnedStr printed{tpm2_pcr_values_to_string(values, n)};
        assert_se(printed);

        Tpm2PCRValue *again = nullptr;
        size_t n_again = 0;
        assert_se(tpm2_pcr_values_from_string(printed.get(), &again, &n_again) == 0);
        Owned<Tpm2PCRValue, free> again_owner{again};
        assert_se(n_again == n);
        for (size_t i = 0; i < n; i++) {
                assert_se(again[i].index == values[i].index && again[i].hash == values[i].hash);
                assert_se(again[i].value.size == values[i].value.size);
                assert_se(memcmp(again[i].value.buffer, values[i].value.buffer, values[i].value.size) == 0);
        }

        // Sorted, a list is valid unless it holds duplicates or digests of the wrong size; a valid one selects
        // exactly its PCRs.
        tpm2_sort_pcr_values(values, n);
        if (!tpm2_pcr_values_valid(values, n))
                return 0;
        TPML_PCR_SELECTION selection;
        TPM2B_DIGEST *digests = nullptr;
        size_t n_digests = 0;
        assert_se(tpm2_tpml_pcr_selection_from_pcr_values(values, n, &selection, &digests, &n_digests) == 0);
        Owned<TPM2B_DIGEST, free> digests_owner{digests};
        assert_se(n_digests == n);
        assert_se(tpm2_tpml_pcr_selection_weight(&selection) == n);
        return 0;
}
