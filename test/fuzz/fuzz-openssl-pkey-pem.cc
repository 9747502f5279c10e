// Fuzz target for the PEM public-key reader: a key it accepts survives the trip through its components.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "openssl-pkey.h"
#include "openssl-util.h"

namespace {

struct Digest {
        void *p = nullptr;
        size_t size = 0;
        ~Digest() { free(p); }
        bool operator==(const Digest &o) const { return size == o.size && memcmp(p, o.p, size) == 0; }
};

int fingerprint(EVP_PKEY *k, Digest &d) {
        int r = pubkey_fingerprint(k, EVP_sha256(), &d.p, &d.size);
        assert_se(r == 0 || r == -EIO || r == -ENOMEM);
        assert_se(r < 0 || d.size == 32);
        return r;
}

// The key rebuilt from its components has the same fingerprint; components OpenSSL accepted in the PEM
// may still be refused here (a point off the curve of explicit parameters), but never crash.
void round_trip(EVP_PKEY *k) {
        // Not every key type has an encoding of its own (Ed25519 has none).
        Digest want;
        if (fingerprint(k, want) < 0)
                return;

        OwnedEvpPkey back;
        int type = EVP_PKEY_get_base_id(k);
        if (type == EVP_PKEY_RSA) {
                void *n, *e;
                size_t n_size, e_size;
                if (rsa_pkey_to_n_e(k, &n, &n_size, &e, &e_size) < 0)
                        return;
                OwnedStr n_owner{static_cast<char *>(n)}, e_owner{static_cast<char *>(e)};
                if (n_size == 0 || e_size == 0 || rsa_pkey_from_n_e(n, n_size, e, e_size, back.put()) < 0)
                        return;
        } else if (type == EVP_PKEY_EC) {
                int nid;
                void *x, *y;
                size_t x_size, y_size;
                if (ecc_pkey_to_curve_x_y(k, &nid, &x, &x_size, &y, &y_size) < 0)
                        return;
                OwnedStr x_owner{static_cast<char *>(x)}, y_owner{static_cast<char *>(y)};
                if (ecc_pkey_from_curve_x_y(nid, x, x_size, y, y_size, back.put()) < 0)
                        return;
        } else
                return;

        Digest got;
        assert_se(fingerprint(back.get(), got) == 0);
        assert_se(got == want);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static bool initialized = false;
        if (!initialized) {
                log_set_max_level(LOG_CRIT);
                initialized = true;
        }

        OwnedEvpPkey k;
        int r = openssl_pkey_from_pem(data, size, k.put());
        if (r < 0) {
                assert_se(r == -EIO || r == -ENOMEM);
                return 0;
        }
        round_trip(k.get());
        return 0;
}
