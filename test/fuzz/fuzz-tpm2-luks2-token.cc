// Fuzz target for the TPM2 LUKS2 token reader: a token that reads is written again from what was read, and the
// new token reads to the same values.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "iovec-util.h"
#include "log.h"
#include "tpm2-luks2-token.h"

namespace {

// Parses JSON text into a token, writes a second JSON token from the parsed fields, parses that as
// well and compares the two field by field. The first parse may refuse the input, which ends the
// run quietly; once it succeeds, each later step must succeed too. The struct holds what a parse
// returns and releases it on destruction, so the early returns need no cleanup.
struct Token {
        int keyslot = 0;
        uint32_t pcrs = 0, pubkey_pcrs = 0;
        uint16_t bank = 0, primary = 0;
        struct iovec pubkey = {}, salt = {}, srk = {}, nv = {};
        struct iovec *blobs = nullptr, *hashes = nullptr;
        size_t n_blobs = 0, n_hashes = 0;
        Tpm2Flags flags = Tpm2Flags(0);

        // Frees the buffers that parse() stored. Do not copy a Token: both copies would free the
        // same pointers.
        ~Token() {
                for (auto *v : {&pubkey, &salt, &srk, &nv})
                        free(v->iov_base);
                iovec_array_free(blobs, n_blobs);
                iovec_array_free(hashes, n_hashes);
        }
        int parse(vx_json_variant *v) {
                return tpm2_parse_luks2_json(v, &keyslot, &pcrs, &bank, &pubkey, &pubkey_pcrs, &primary, &blobs,
                                             &n_blobs, &hashes, &n_hashes, &salt, &srk, &nv, &flags);
        }
};

bool same(const struct iovec &a, const struct iovec &b) {
        // Lengths go first, so memcmp() reads within both buffers and is skipped for empty ones,
        // whose base may be null.
        return a.iov_len == b.iov_len && (a.iov_len == 0 || memcmp(a.iov_base, b.iov_base, a.iov_len) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));

        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0)
                return 0;
        Token t;
        if (t.parse(v.get()) < 0)
                return 0;
        assert_se(t.n_blobs >= 1 && t.n_hashes >= 1);
        // One comparison bounds both masks: bit 23 (0x800000) passes, bit 24 (0x1000000) in either
        // one fails.
        assert_se((t.pcrs | t.pubkey_pcrs) < (UINT32_C(1) << 24));

        OwnedJsonVariant again;
        // A bank of UINT16_MAX is handed to the writer as 0, and the bank check below then
        // requires that it reads back as UINT16_MAX.
        assert_se(tpm2_make_luks2_json(t.keyslot, t.pcrs, t.bank == UINT16_MAX ? 0 : t.bank, &t.pubkey, t.pubkey_pcrs,
                                       t.primary, t.blobs, t.n_blobs, t.hashes, t.n_hashes, &t.salt, &t.srk, &t.nv,
                                       t.flags, again.put()) == 0);
        Token u;
        assert_se(u.parse(again.get()) == 0);
        assert_se(u.keyslot == t.keyslot && u.pcrs == t.pcrs && u.bank == t.bank && u.primary == t.primary);
        assert_se(u.pubkey_pcrs == t.pubkey_pcrs && u.flags == t.flags);
        assert_se(same(u.pubkey, t.pubkey) && same(u.salt, t.salt) && same(u.srk, t.srk) && same(u.nv, t.nv));
        // Must precede the loops, which index the arrays of both tokens by the counts of the
        // first.
        assert_se(u.n_blobs == t.n_blobs && u.n_hashes == t.n_hashes);
        for (size_t i = 0; i < t.n_blobs; i++)
                assert_se(same(u.blobs[i], t.blobs[i]));
        for (size_t i = 0; i < t.n_hashes; i++)
                assert_se(same(u.hashes[i], t.hashes[i]));
        return 0;
}
