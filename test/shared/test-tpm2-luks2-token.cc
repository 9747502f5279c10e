// The "vexmora-tpm2" LUKS2 token: written and read back, the faults a header can hold, and the token as the
// LUKS2 tools import and dump it.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "files.h"
#include "iovec-util.h"
#include "json-text.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "tpm2-luks2-token.h"
#include "tpm2-names.h"
#include "tpm2-pcr.h"

namespace {

using vxtest::json_format;
using vxtest::json_parse;

// The result points at the string's own bytes and owns nothing, so it is usable only while that
// string is alive and unchanged, and must not be freed.
struct iovec iov(const std::string &s) {
        return iovec_make(s.data(), s.size());
}

// The count is tested before it is decremented, so zero gives an empty string. With "ab" and 32 it
// yields the 64 hex digits of a 32-byte hash whose bytes are all 0xab.
std::string repeat(const std::string &s, size_t n) {
        std::string r;
        while (n-- > 0)
                r += s;
        return r;
}

// Copies by length rather than up to a NUL, so binary blobs and hashes compare in full.
std::string str(const struct iovec &v) {
        return std::string(static_cast<const char *>(v.iov_base), v.iov_len);
}

// Everything tpm2_parse_luks2_json() hands out, released with the test's scope.
struct Parsed {
        // -2 is no valid slot number, so a test can tell an output that was left alone from one
        // that was set, slot 0 included.
        int keyslot = -2;
        uint32_t hash_pcr_mask = 0, pubkey_pcr_mask = 0;
        uint16_t bank = 0, primary = 0;
        struct iovec pubkey = {}, salt = {}, srk = {}, nv = {};
        struct iovec *blobs = nullptr, *hashes = nullptr;
        size_t n_blobs = 0, n_hashes = 0;
        Tpm2Flags flags = Tpm2Flags(0);

        Parsed() = default;
        // The destructor frees raw pointers, so a copy would free the same buffers twice.
        Parsed(const Parsed &) = delete;
        ~Parsed() {
                // These start out with a null base, and free() accepts null, so the destructor
                // also works after a parse that failed or never ran.
                for (auto *v : {&pubkey, &salt, &srk, &nv})
                        free(v->iov_base);
                iovec_array_free(blobs, n_blobs);
                iovec_array_free(hashes, n_hashes);
        }
        // The outputs go straight into the members, and nothing releases what an earlier call
        // stored there, so use a fresh object for each parse. With want_keyslot false the parser
        // gets a null pointer for the slot, which is how a caller says it does not need one.
        int parse(vx_json_variant *v, bool want_keyslot = true) {
                return tpm2_parse_luks2_json(v, want_keyslot ? &keyslot : nullptr, &hash_pcr_mask, &bank, &pubkey,
                                             &pubkey_pcr_mask, &primary, &blobs, &n_blobs, &hashes, &n_hashes, &salt,
                                             &srk, &nv, &flags);
        }
        std::vector<std::string> blob_list() const {
                std::vector<std::string> l;
                for (size_t i = 0; i < n_blobs; i++)
                        l.push_back(str(blobs[i]));
                return l;
        }
};

// Builds a token through the writer under test with key slot 3, an RSA primary key, an empty salt
// and no NV data fixed. A write failure is only recorded by EXPECT, so the caller still gets the
// holder back and the test goes on.
OwnedJsonVariant make(const std::vector<std::string> &blobs, const std::vector<std::string> &hashes, uint32_t pcrs = 0,
                      uint16_t bank = TPM2_ALG_SHA256, Tpm2Flags flags = Tpm2Flags(0), const std::string &pubkey = "",
                      uint32_t pubkey_pcrs = 0, const std::string &srk = "") {
        // The iovecs refer to the strings in the parameters, which outlive the writer call below;
        // only the JSON leaves this function.
        std::vector<struct iovec> b, h;
        for (const auto &s : blobs)
                b.push_back(iov(s));
        for (const auto &s : hashes)
                h.push_back(iov(s));
        struct iovec pk = iov(pubkey), sk = iov(srk), salt = {};
        OwnedJsonVariant v;
        EXPECT_EQ(tpm2_make_luks2_json(3, pcrs, bank, &pk, pubkey_pcrs, TPM2_ALG_RSA, b.data(), b.size(), h.data(),
                                       h.size(), &salt, &sk, nullptr, flags, v.put()),
                  0);
        return v;
}

TEST(Tpm2Luks2Token, WrittenAndReadBack) {
        // The PCR mask is 0x80 | 0x800 = 0x880, which must come out as the list [7,11] and be
        // folded back into the same mask by the reader.
        OwnedJsonVariant one = make({"blob-one"}, {std::string(32, '\xab')}, (1u << 7) | (1u << 11), TPM2_ALG_SHA256,
                                    TPM2_FLAGS_USE_PIN, "PEM", 1u << 11, "srk-bytes");
        // Comparing the whole text pins the field order, the mix of hyphens and underscores in the
        // names, and the encodings: base64 for blob, public key and SRK, hex for the policy hash.
        // A single blob or hash is a plain string, not an array of one, and the empty salt and
        // absent NV data produce no field.
        EXPECT_EQ(json_format(one.get()),
                  "{\"type\":\"vexmora-tpm2\",\"keyslots\":[\"3\"],\"tpm2-blob\":\"YmxvYi1vbmU=\",\"tpm2-pcrs\":[7,11],"
                  "\"tpm2-pcr-bank\":\"sha256\",\"tpm2-primary-alg\":\"rsa\",\"tpm2-policy-hash\":\"" +
                          repeat("ab", 32) +
                          "\",\"tpm2-pin\":true,\"tpm2_pubkey_pcrs\":[11],\"tpm2_pubkey\":\"UEVN\",\"tpm2_srk\":"
                          "\"c3JrLWJ5dGVz\"}");

        Parsed p;
        ASSERT_EQ(p.parse(one.get()), 0);
        EXPECT_EQ(p.keyslot, 3);
        EXPECT_EQ(p.hash_pcr_mask, (1u << 7) | (1u << 11));
        EXPECT_EQ(p.bank, TPM2_ALG_SHA256);
        EXPECT_EQ(p.primary, TPM2_ALG_RSA);
        EXPECT_EQ(p.blob_list(), std::vector<std::string>{"blob-one"});
        ASSERT_EQ(p.n_hashes, 1u);
        // The hash is back to 32 raw bytes, not the 64 hex digits that stand in the JSON.
        EXPECT_EQ(str(p.hashes[0]), std::string(32, '\xab'));
        EXPECT_EQ(p.flags, TPM2_FLAGS_USE_PIN);
        EXPECT_EQ(str(p.pubkey), "PEM");
        EXPECT_EQ(p.pubkey_pcr_mask, 1u << 11);
        EXPECT_EQ(str(p.srk), "srk-bytes");
        // Fields the writer left out are read back as zero length, not as an error.
        EXPECT_EQ(p.salt.iov_len, 0u);
        EXPECT_EQ(p.nv.iov_len, 0u);

        // Two blobs and two hashes switch those fields to arrays, while the zero mask and zero
        // bank exercise the values that name nothing.
        OwnedJsonVariant two = make({"first", "second"}, {"h1", "h2"}, 0, 0, TPM2_FLAGS_USE_PINSEAL);
        std::string text = json_format(two.get());
        EXPECT_NE(text.find("\"tpm2-blob\":[\"Zmlyc3Q=\",\"c2Vjb25k\"]"), std::string::npos) << text;
        // An empty mask is still written as an empty list, because the reader refuses a token that
        // lacks this field.
        EXPECT_NE(text.find("\"tpm2-pcrs\":[]"), std::string::npos) << text;
        EXPECT_EQ(text.find("tpm2-pcr-bank"), std::string::npos) << text;
        EXPECT_NE(text.find("\"tpm2_pinseal\":true"), std::string::npos) << text;

        Parsed q;
        ASSERT_EQ(q.parse(two.get()), 0);
        EXPECT_EQ(q.blob_list(), (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(q.n_hashes, 2u);
        // The bank does not come back as it went in: 0 is written as no field at all, and a
        // missing field is read as 0xffff.
        EXPECT_EQ(q.bank, 0xffff);
        EXPECT_EQ(q.flags, TPM2_FLAGS_USE_PINSEAL);
}

// A valid token with one field replaced (or, with a null value, removed).
std::string token_with(const std::string &field, const char *value) {
        OwnedJsonVariant base = json_parse(R"({"type":"vexmora-tpm2","keyslots":["1"],"tpm2-blob":"AAEC",)"
                                           R"("tpm2-pcrs":[7],"tpm2-policy-hash":"00ff"})");
        OwnedJsonVariant out;
        if (value) {
                // The replacement is parsed as JSON itself, so a string value needs its own quotes
                // inside the C++ literal, as in "\"rsa\"".
                OwnedJsonVariant w = json_parse(value);
                EXPECT_GE(vx_json_variant_set_field(inout(base), field.c_str(), w.get()), 0);
        } else {
                // The filter takes a null-terminated array of non-const names, hence the cast and
                // the trailing nullptr.
                char *remove[] = {const_cast<char *>(field.c_str()), nullptr};
                EXPECT_GE(vx_json_variant_filter(inout(base), remove), 0);
        }
        return json_format(base.get());
}

TEST(Tpm2Luks2Token, Fields) {
        // The defaults are what the unmodified base token parses to: PCR 7 from its list, 0xffff
        // because it names no bank, and ECC because it names no primary algorithm. A row spells
        // out just the results its field changes, and a failing row needs only its error.
        struct Case {
                const char *field;
                const char *value; // nullptr: the field is removed
                int want;
                uint32_t mask = 1u << 7;
                uint16_t bank = 0xffff;
                uint16_t primary = TPM2_ALG_ECC;
                Tpm2Flags flags = Tpm2Flags(0);
        };
        // Some rows mark edges: PCR 24 is one past the last PCR of a PC client TPM, [7,7] sets the
        // same bit twice and gives 0x80, bank names match in upper case, "false" equals an absent
        // flag, and an empty signed PCR list needs no key. Fields unknown to the reader are
        // ignored.
        const Case cases[] = {
                {"tpm2-pcrs", "[]", 0, 0},
                {"tpm2-pcrs", "[24]", -EINVAL},
                {"tpm2-pcrs", "[7,7]", 0, 1u << 7},
                {"tpm2-pcrs", "[-1]", -EINVAL},
                {"tpm2-pcrs", "{}", -EINVAL},
                {"tpm2-pcrs", nullptr, -EINVAL},
                {"tpm2-pcr-bank", "\"SHA384\"", 0, 1u << 7, TPM2_ALG_SHA384},
                {"tpm2-pcr-bank", "\"md5\"", -EINVAL},
                {"tpm2-pcr-bank", "7", -EINVAL},
                {"tpm2-primary-alg", "\"rsa\"", 0, 1u << 7, 0xffff, TPM2_ALG_RSA},
                {"tpm2-primary-alg", "\"dsa\"", -EINVAL},
                {"tpm2-blob", nullptr, -EINVAL},
                {"tpm2-blob", "[]", -EINVAL},
                {"tpm2-blob", "\"not base64!\"", -EINVAL},
                {"tpm2-policy-hash", "[]", -EINVAL},
                {"tpm2-policy-hash", nullptr, -EINVAL},
                {"tpm2-policy-hash", "\"xyz\"", -EINVAL},
                {"tpm2-pin", "\"yes\"", -EINVAL},
                {"tpm2-pin", "true", 0, 1u << 7, 0xffff, TPM2_ALG_ECC, TPM2_FLAGS_USE_PIN},
                {"tpm2-pin", "false", 0},
                {"tpm2_pinseal", "1", -EINVAL},
                {"tpm2_salt", "\"!!\"", -EINVAL},
                {"tpm2_pubkey_pcrs", "[7]", -EINVAL}, // no key to check the signatures with
                {"tpm2_pubkey_pcrs", "[]", 0},
                {"tpm2_srk", "\"*\"", -EINVAL},
                {"tpm2_pinseal_nv", "\"*\"", -EINVAL},
                {"unknown-field", "\"ignored\"", 0},
        };
        for (const auto &c : cases) {
                std::string text = token_with(c.field, c.value);
                SCOPED_TRACE(text);
                OwnedJsonVariant v = json_parse(text.c_str());
                Parsed p;
                // A mismatch here ends the whole test, since the checks below depend on knowing
                // whether the parse succeeded; the trace names the token at fault.
                ASSERT_EQ(p.parse(v.get()), c.want);
                if (c.want < 0) {
                        EXPECT_EQ(p.keyslot, -2) << "nothing is handed out on failure";
                        EXPECT_EQ(p.blobs, nullptr);
                        continue;
                }
                EXPECT_EQ(p.keyslot, 1);
                EXPECT_EQ(p.hash_pcr_mask, c.mask);
                EXPECT_EQ(p.bank, c.bank);
                EXPECT_EQ(p.primary, c.primary);
                EXPECT_EQ(p.flags, c.flags);
        }
}

// Signed PCR policies need the key that checks them: an empty key is none, which the writer leaves out, so
// the reader refuses it with a mask as it refuses a missing one (it used to take it, and then refuse the copy
// written from what it read), and the writer refuses to write such a token.
TEST(Tpm2Luks2Token, SignedPcrsNeedAKey) {
        // The first variant has the key field with an empty value, the second lacks it. Each
        // carries its own leading comma, so the text stays valid JSON either way.
        for (const char *key : {R"(,"tpm2_pubkey":"")", ""}) {
                std::string text = std::string(R"({"type":"vexmora-tpm2","keyslots":["1"],"tpm2-blob":"AAEC",)") +
                                   R"("tpm2-pcrs":[7],"tpm2-policy-hash":"00ff","tpm2_pubkey_pcrs":[11])" + key + "}";
                SCOPED_TRACE(text);
                OwnedJsonVariant v = json_parse(text.c_str());
                Parsed p;
                EXPECT_EQ(p.parse(v.get()), -EINVAL);
        }
        struct iovec none = {}, blob = iov("b"), hash = iov("h");
        OwnedJsonVariant v;
        // The mask 1u << 11 asks for signed PCR 11 with a zero-length key; the call further down
        // repeats this with a null key pointer. Both must be refused, and the output must stay
        // empty, which also lets the second call reuse the same holder.
        EXPECT_EQ(tpm2_make_luks2_json(1, 0, 0, &none, 1u << 11, 0, &blob, 1, &hash, 1, nullptr, nullptr, nullptr,
                                       Tpm2Flags(0), v.put()),
                  -EINVAL);
        EXPECT_EQ(v.get(), nullptr);
        EXPECT_EQ(tpm2_make_luks2_json(1, 0, 0, nullptr, 1u << 11, 0, &blob, 1, &hash, 1, nullptr, nullptr, nullptr,
                                       Tpm2Flags(0), v.put()),
                  -EINVAL);
}

// The slot lists are empty, not a number, two entries long, or missing. Each gives -EUCLEAN when
// the slot is wanted, distinct from the -EINVAL of the other faults, and does no harm when it is
// not.
TEST(Tpm2Luks2Token, KeySlotOnlyWhenAsked) {
        // The list type is spelled out because nullptr among string literals would keep the
        // compiler from deducing one.
        for (const char *slots : std::initializer_list<const char *>{"[]", "[\"x\"]", "[\"1\",\"2\"]", nullptr}) {
                std::string text = token_with("keyslots", slots);
                SCOPED_TRACE(text);
                OwnedJsonVariant v = json_parse(text.c_str());
                Parsed asked, not_asked;
                EXPECT_EQ(asked.parse(v.get(), true), -EUCLEAN);
                EXPECT_EQ(not_asked.parse(v.get(), false), 0);
                EXPECT_EQ(not_asked.hash_pcr_mask, 1u << 7) << "the PCRs come without the key slot";
        }
}

// The LUKS2 tools take our token into a real header and hand it back unchanged.
TEST(Tpm2Luks2Token, CryptsetupImportsAndDumps) {
        if (system("command -v cryptsetup >/dev/null") != 0)
                VX_SKIP_MISSING_PEER() << "cryptsetup is not installed";
        vxtest::TempDir dir("tpm2-token");
        std::string img = dir / "header.img", key = dir.file("key", "passphrase");
        // Forcing a low PBKDF2 iteration count skips the benchmark and keeps the format quick; -q
        // suppresses the confirmation prompt, which nobody could answer here.
        vxtest::run_command("truncate -s 20M '" + img +
                            "' && cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 "
                            "--pbkdf-force-iterations 1000 --key-file '" +
                            key + "' '" + img + "' 2>&1");

        OwnedJsonVariant token = make({"one", "two"}, {std::string(32, '\x01')}, 1u << 7, TPM2_ALG_SHA256,
                                      Tpm2Flags(TPM2_FLAGS_USE_PIN | TPM2_FLAGS_USE_PINSEAL), "", 0, "srk");
        // The key slot luksFormat made.
        OwnedJsonVariant slot0 = json_parse("[\"0\"]");
        // The writer put slot 3 in the token, but the new header has only slot 0, and LUKS2 does
        // not accept a token that refers to a key slot the header lacks. The change must come
        // before the token is saved for import.
        ASSERT_GE(vx_json_variant_set_field(inout(token), "keyslots", slot0.get()), 0);
        std::string file = dir.file("token.json", json_format(token.get()));
        vxtest::run_command("cryptsetup token import --json-file '" + file + "' '" + img + "' 2>&1");

        // Unlike the commands above, stderr is not merged in, since the output is parsed as JSON
        // and a warning would spoil it.
        std::string dump = vxtest::run_command("cryptsetup luksDump --dump-json-metadata '" + img + "'");
        OwnedJsonVariant meta = json_parse(dump.c_str());
        vx_json_variant *tokens = vx_json_variant_by_key(meta.get(), "tokens");
        ASSERT_NE(tokens, nullptr) << dump;
        // Tokens are keyed by their number as a string, and the first one imported into a new
        // header is number 0.
        vx_json_variant *back = vx_json_variant_by_key(tokens, "0");
        ASSERT_NE(back, nullptr) << dump;
        // Compares JSON values rather than text, so the tool's own formatting of the dump does not
        // matter.
        EXPECT_TRUE(vx_json_variant_equal(back, token.get())) << json_format(back);

        Parsed p;
        ASSERT_EQ(p.parse(back), 0);
        // Slot 0 is a real result here, told apart from an unset output by the -2 that Parsed
        // starts with.
        EXPECT_EQ(p.keyslot, 0);
        EXPECT_EQ(p.blob_list(), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(p.flags, TPM2_FLAGS_USE_PIN | TPM2_FLAGS_USE_PINSEAL);
        EXPECT_EQ(str(p.srk), "srk");
}

} // namespace
