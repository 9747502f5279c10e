// Fuzz target for the TPM2 key-blob reader: what it reads writes back to a blob that reads the same, and the
// public part converts to a key or is refused, never crashes.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

#include "alloc-util.h"
#include "log.h"
#include "tpm2-blob.h"

namespace {

struct Blob {
        void *p = nullptr;
        size_t size = 0;
        ~Blob() { free(p); }
};

int write(const TPM2B_PUBLIC &pub, const TPM2B_PRIVATE &priv, const TPM2B_ENCRYPTED_SECRET &seed, Blob &out) {
        int r = tpm2_marshal_blob(&pub, &priv, seed.size > 0 ? &seed : nullptr, &out.p, &out.size);
        assert_se(r == 0 || r == -ENOTRECOVERABLE);
        return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        // Without the software stack there is nothing to read with; the test sets its library path.
        if (dlopen_tpm2() < 0)
                return 0;

        TPM2B_PUBLIC pub;
        TPM2B_PRIVATE priv;
        TPM2B_ENCRYPTED_SECRET seed;
        if (tpm2_unmarshal_blob(data, size, &pub, &priv, &seed) == 0) {
                // The stack reads some public areas that it refuses to write (an empty one); what it writes
                // must read back to the same blob.
                Blob first, second;
                if (write(pub, priv, seed, first) == 0) {
                        TPM2B_PUBLIC pub2;
                        TPM2B_PRIVATE priv2;
                        TPM2B_ENCRYPTED_SECRET seed2;
                        assert_se(tpm2_unmarshal_blob(first.p, first.size, &pub2, &priv2, &seed2) == 0);
                        assert_se(write(pub2, priv2, seed2, second) == 0);
                        assert_se(first.size == second.size && memcmp(first.p, second.p, first.size) == 0);
                        assert_se(seed2.size == seed.size);
                }

                EVP_PKEY *k = nullptr;
                if (tpm2_tpm2b_public_to_openssl_pkey(&pub, &k) == 0) {
                        TPM2B_PUBLIC back;
                        int r = tpm2_tpm2b_public_from_openssl_pkey(k, &back);
                        assert_se(r == 0 || r == -EOPNOTSUPP || r == -EINVAL || r == -EIO);
                        EVP_PKEY_free(k);
                }
        }

        // The same bytes as one separate public or private structure.
        (void) tpm2_unmarshal_public(data, size, &pub);
        (void) tpm2_unmarshal_private(data, size, &priv);
        return 0;
}
