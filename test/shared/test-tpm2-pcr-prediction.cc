// PCR predictions: their JSON form read and written back, the faults a policy file can hold, and their
// comparison per bank.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <string>

#include "json-text.h"
#include "ordered-set.h"
#include "tpm2-pcr-prediction.h"

namespace {

using vxtest::json_format;
using vxtest::json_parse;

// A prediction guarded for the test's scope.
struct Prediction : Tpm2PCRPrediction {
        // Value initialization clears the mask and the result pointers, so a prediction that was
        // never filled can still be compared, written and released.
        Prediction() : Tpm2PCRPrediction{} {}
        // Releases the results even when a failed ASSERT leaves the test early.
        ~Prediction() { tpm2_pcr_prediction_done(this); }
        // A copy would hold the same result pointers, and the second destructor would release them
        // again.
        Prediction(const Prediction &) = delete;
};

// Repeats one hex digit to form a digest of the given length in bytes. For example, hex('a', 32)
// gives 64 digits, which decode to 32 bytes of 0xaa.
std::string hex(char c, size_t bytes) {
        return std::string(bytes * 2, c);
}

// Builds one element of the policy array. For example, entry(7, {"aa", "bb"}) gives
// {"pcr":7,"values":["aa","bb"]}. Neither the number nor the values are checked, which lets the
// malformed rows pass bad digests through it.
std::string entry(unsigned pcr, std::initializer_list<std::string> values) {
        std::string s = "{\"pcr\":" + std::to_string(pcr) + ",\"values\":[";
        bool first = true;
        for (const auto &v : values) {
                s += (first ? "\"" : ",\"") + v + "\"";
                first = false;
        }
        return s + "]}";
}

// The parsed variant is a temporary that lives until the end of this statement, so it outlasts the
// call. Reading adds to the prediction, and one prediction can therefore be filled by several
// calls for different banks.
int read(Tpm2PCRPrediction *p, uint16_t alg, const std::string &text) {
        return tpm2_pcr_prediction_from_json(p, alg, json_parse(text.c_str()).get());
}

// A prediction without results is written as "[]". An empty string means that no variant came back
// at all, so the two cases cannot be confused in a comparison.
std::string write(const Tpm2PCRPrediction *p, uint16_t alg) {
        OwnedJsonVariant v;
        EXPECT_EQ(tpm2_pcr_prediction_to_json(p, alg, v.put()), 0);
        return v ? json_format(v.get()) : "";
}

// Symbols are looked up at run time by name, which fails for one that was linked in but kept
// hidden. A caller loading the library dynamically depends on these names staying visible.
TEST(Tpm2PcrPrediction, Exported) {
        // The hash operations and the bank list are part of the library's interface.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, "tpm2_pcr_prediction_result_hash_ops"), &tpm2_pcr_prediction_result_hash_ops);
        // Comparing addresses shows that the symbol found by name is the very table this test was
        // linked against, not a second copy.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, "tpm2_hash_algorithms"), tpm2_hash_algorithms);

        // So are the calls of the BPF link helpers, the name tables, blobs and public keys, and predictions.
        for (const char *name : {
                     "bpf_link_free",
                     "bpf_ring_buffer_free",
                     "bpf_can_link_program",
                     "bpf_serialize_link",
                     "tpm2_hash_alg_to_string",
                     "tpm2_hash_alg_from_string",
                     "tpm2_hash_alg_to_size",
                     "tpm2_asym_alg_to_string",
                     "tpm2_asym_alg_from_string",
                     "tpm2_sym_alg_to_string",
                     "tpm2_sym_alg_from_string",
                     "tpm2_sym_mode_to_string",
                     "tpm2_sym_mode_from_string",
                     "tpm2_pcr_index_to_string",
                     "tpm2_pcr_index_from_string",
                     "tpm2_pcr_mask_to_string",
                     "tpm2_userspace_event_type_to_string",
                     "tpm2_userspace_event_type_from_string",
                     "tpm2_log_event_type_to_string",
                     "tpm2_userspace_log_path",
                     "tpm2_firmware_log_path",
                     "tpm2_marshal_blob",
                     "tpm2_unmarshal_blob",
                     "tpm2_marshal_private",
                     "tpm2_unmarshal_public",
                     "tpm2_unmarshal_private",
                     "tpm2_serialize",
                     "tpm2_deserialize",
                     "tpm2_calculate_serialize",
                     "tpm2_tpm2b_public_to_openssl_pkey",
                     "tpm2_tpm2b_public_from_openssl_pkey",
                     "tpm2_tpm2b_public_to_fingerprint",
                     "tpm2_tpm2b_public_from_pem",
                     "tpm2_pcr_prediction_to_json",
                     "tpm2_pcr_prediction_from_json",
                     "tpm2_pcr_prediction_equal",
                     "tpm2_pcr_prediction_done",
                     "tpm2_pcr_prediction_result_get_hash",
                     "tpm2_pcr_values_apply_default_hash_alg",
             })
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// Each text is read, checked against the PCR mask, written back, and read once more. The written
// form is normalized, so it is compared with its own column and not with the input.
TEST(Tpm2PcrPrediction, JsonRoundTrip) {
        const std::string a = hex('a', 32), b = hex('b', 32), c = hex('c', 32);
        const struct {
                std::string in;
                // Bit n stands for PCR n, so PCRs 23 and 0 together give 1u << 23 | 1u << 0.
                uint32_t mask;
                std::string out; // what is written back for sha256
        } rows[] = {
                {"[]", 0, "[]"},
                // A PCR with no value is in the mask, but nothing is written for it.
                {"[" + entry(7, {}) + "]", 1u << 7, "[]"},
                // The same value twice is one result; order within a PCR is kept, PCRs are written ascending.
                {"[" + entry(23, {b, a, b}) + "," + entry(0, {c}) + "]", 1u << 23 | 1u << 0,
                 "[" + entry(0, {c}) + "," + entry(23, {b, a}) + "]"},
                // Unknown fields are ignored, a PCR given twice collects the values of both.
                {"[{\"pcr\":4,\"values\":[\"" + a + "\"],\"extra\":1}," + entry(4, {b, a}) + "]", 1u << 4,
                 "[" + entry(4, {a, b}) + "]"},
        };
        for (const auto &r : rows) {
                Prediction p;
                ASSERT_EQ(read(&p, TPM2_ALG_SHA256, r.in), 0) << r.in;
                EXPECT_EQ(p.pcrs, r.mask) << r.in;
                EXPECT_EQ(write(&p, TPM2_ALG_SHA256), r.out) << r.in;
                // Another bank has nothing.
                EXPECT_EQ(write(&p, TPM2_ALG_SHA1), "[]") << r.in;

                // What was written reads back equal, mask included when no PCR was left out.
                Prediction q;
                ASSERT_EQ(read(&q, TPM2_ALG_SHA256, r.out), 0);
                // Equality covers the mask as well as the values. In the row with an empty PCR 7,
                // p has bit 7 set, but the text written is "[]", so q has mask 0 and the two must
                // differ. In the other rows the masks agree and the predictions are equal.
                EXPECT_EQ(tpm2_pcr_prediction_equal(&p, &q, TPM2_ALG_SHA256), p.pcrs == q.pcrs) << r.in;
        }
}

// The error code tells what kind of fault was found: -EBADMSG for JSON of the wrong shape, -EINVAL
// for a value that is not hex or has the wrong length, and -EPIPE for hex that ends in the middle
// of a byte.
TEST(Tpm2PcrPrediction, MalformedInput) {
        const std::string ok = hex('a', 32);
        const struct {
                const char *why;
                uint16_t alg;
                std::string in;
                int want;
        } rows[] = {
                {"not an array", TPM2_ALG_SHA256, "{}", -EBADMSG},
                {"entry not an object", TPM2_ALG_SHA256, "[7]", -EBADMSG},
                {"no pcr", TPM2_ALG_SHA256, "[{\"values\":[]}]", -EBADMSG},
                {"pcr 24", TPM2_ALG_SHA256, "[{\"pcr\":24,\"values\":[]}]", -EBADMSG},
                {"pcr -1", TPM2_ALG_SHA256, "[{\"pcr\":-1,\"values\":[]}]", -EBADMSG},
                {"pcr as text", TPM2_ALG_SHA256, "[{\"pcr\":\"7\",\"values\":[]}]", -EBADMSG},
                {"pcr fraction", TPM2_ALG_SHA256, "[{\"pcr\":7.5,\"values\":[]}]", -EBADMSG},
                {"no values", TPM2_ALG_SHA256, "[{\"pcr\":7}]", -EBADMSG},
                {"values not an array", TPM2_ALG_SHA256, "[{\"pcr\":7,\"values\":\"" + ok + "\"}]", -EBADMSG},
                {"value not a string", TPM2_ALG_SHA256, "[{\"pcr\":7,\"values\":[7]}]", -EBADMSG},
                {"not hex", TPM2_ALG_SHA256, "[" + entry(7, {"xy"}) + "]", -EINVAL},
                {"odd hex", TPM2_ALG_SHA256, "[" + entry(7, {"abc"}) + "]", -EPIPE},
                {"empty value", TPM2_ALG_SHA256, "[" + entry(7, {""}) + "]", -EINVAL},
                {"65 bytes", TPM2_ALG_SHA512, "[" + entry(7, {hex('a', 65)}) + "]", -EINVAL},
                // Digests of another bank's size could never match the PCR.
                {"sha1 size in sha256", TPM2_ALG_SHA256, "[" + entry(7, {hex('a', 20)}) + "]", -EINVAL},
                {"sha256 size in sha1", TPM2_ALG_SHA1, "[" + entry(7, {ok}) + "]", -EINVAL},
                {"sha512 size in sha384", TPM2_ALG_SHA384, "[" + entry(7, {hex('a', 64)}) + "]", -EINVAL},
                {"one byte", TPM2_ALG_SHA256, "[" + entry(7, {"ab"}) + "]", -EINVAL},
        };
        for (const auto &r : rows) {
                // A new prediction for each row keeps a rejected text from affecting the next one.
                // Its destructor also runs after failed reads, so cleanup must cope with whatever
                // a partly read text left behind.
                Prediction p;
                EXPECT_EQ(read(&p, r.alg, r.in), r.want) << r.why;
        }

        // Each bank's own size is taken.
        for (const uint16_t *alg = tpm2_hash_algorithms; *alg; alg++) {
                Prediction p;
                // The size is in bytes, and hex() doubles it to digits: SHA-1 has 20 bytes, so its
                // value is 40 digits long.
                size_t size = static_cast<size_t>(tpm2_hash_alg_to_size(*alg));
                ASSERT_EQ(read(&p, *alg, "[" + entry(9, {hex('e', size)}) + "]"), 0) << *alg;
                // Results are kept in one set per PCR, indexed by PCR number. The pointer is
                // borrowed from the set and is valid only as long as p.
                auto *result = static_cast<Tpm2PCRPredictionResult *>(ordered_set_first(p.results[9]));
                ASSERT_NE(result, nullptr);
                const TPM2B_DIGEST *d = tpm2_pcr_prediction_result_get_hash(result, *alg);
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(d->size, size);
                for (const uint16_t *other = tpm2_hash_algorithms; *other; other++)
                        if (*other != *alg) {
                                // A bank without a digest is reported as null, not as a digest of
                                // size 0, so callers have to check before they read the size.
                                EXPECT_EQ(tpm2_pcr_prediction_result_get_hash(result, *other), nullptr);
                        }
                // An algorithm that is not in the list gives null too.
                EXPECT_EQ(tpm2_pcr_prediction_result_get_hash(result, 0x7), nullptr);
        }
}

// Equality is asked for one bank at a time, so two predictions can agree in one bank and differ in
// another.
TEST(Tpm2PcrPrediction, EqualityPerBank) {
        const std::string s1 = hex('1', 20), s2 = hex('2', 20), x = hex('a', 32), y = hex('b', 32);

        // Same sha256 digests, different sha1 digests: each result carries one bank.
        Prediction a, b;
        ASSERT_EQ(read(&a, TPM2_ALG_SHA256, "[" + entry(7, {x, y}) + "]"), 0);
        ASSERT_EQ(read(&a, TPM2_ALG_SHA1, "[" + entry(7, {s1}) + "]"), 0);
        // The values are given in the opposite order from a. Writing keeps the order, but equality
        // must ignore it.
        ASSERT_EQ(read(&b, TPM2_ALG_SHA256, "[" + entry(7, {y, x}) + "]"), 0);
        ASSERT_EQ(read(&b, TPM2_ALG_SHA1, "[" + entry(7, {s2}) + "]"), 0);
        EXPECT_TRUE(tpm2_pcr_prediction_equal(&a, &b, TPM2_ALG_SHA256));
        EXPECT_FALSE(tpm2_pcr_prediction_equal(&a, &b, TPM2_ALG_SHA1));
        EXPECT_FALSE(tpm2_pcr_prediction_equal(&a, &b, 0x7));
        // With a bank that is not known, a and b are unequal above, yet a equals itself. Identity
        // is therefore enough for equality, whatever bank is asked for.
        EXPECT_TRUE(tpm2_pcr_prediction_equal(&a, &a, 0x7));
        EXPECT_FALSE(tpm2_pcr_prediction_equal(&a, nullptr, TPM2_ALG_SHA256));

        // One side with an extra value, or the same values under another PCR.
        Prediction c, d, e;
        ASSERT_EQ(read(&c, TPM2_ALG_SHA256, "[" + entry(7, {x}) + "]"), 0);
        ASSERT_EQ(read(&d, TPM2_ALG_SHA256, "[" + entry(7, {x, y}) + "]"), 0);
        // PCR 7 is listed without values, so e has the digest of c under PCR 8 and still has bit 7
        // in its mask.
        ASSERT_EQ(read(&e, TPM2_ALG_SHA256, "[" + entry(7, {}) + "," + entry(8, {x}) + "]"), 0);
        // The comparison is made both ways because the values of c are a subset of those of d. A
        // check that only looked up the left side's values on the right would accept this order
        // and fail only in the next one.
        EXPECT_FALSE(tpm2_pcr_prediction_equal(&c, &d, TPM2_ALG_SHA256));
        EXPECT_FALSE(tpm2_pcr_prediction_equal(&d, &c, TPM2_ALG_SHA256));
        EXPECT_FALSE(tpm2_pcr_prediction_equal(&c, &e, TPM2_ALG_SHA256));
}

// The comparison function must give a consistent order over all banks, because the sets that drop
// duplicate results depend on it.
TEST(Tpm2PcrPrediction, ResultOrder) {
        Tpm2PCRPredictionResult a = {}, b = {};
        // Only the sizes are set, and the buffers stay zero. The bytes both sides share are
        // therefore equal, and the lengths decide: 2 sorts before 3.
        a.hash[1].size = 2;
        b.hash[1].size = 3; // same leading bytes, longer: sorts after
        EXPECT_LT(tpm2_pcr_prediction_result_hash_ops.compare(&a, &b), 0);
        EXPECT_GT(tpm2_pcr_prediction_result_hash_ops.compare(&b, &a), 0);
        // Bank 1 is now equal on both sides, so the comparison has to go on to bank 3, where a has
        // nothing and sorts first.
        b.hash[1].size = 2;
        b.hash[3] = {.size = 1, .buffer = {1}};
        EXPECT_LT(tpm2_pcr_prediction_result_hash_ops.compare(&a, &b), 0);
        // Bank 0 now says that a is greater (2 against 1), while bank 3 still says that it is
        // smaller. The result must follow bank 0.
        a.hash[0] = {.size = 1, .buffer = {2}};
        b.hash[0] = {.size = 1, .buffer = {1}};
        EXPECT_GT(tpm2_pcr_prediction_result_hash_ops.compare(&a, &b), 0); // the first bank decides
        // Zero for identical content is what makes a set treat a repeated value as one entry.
        EXPECT_EQ(tpm2_pcr_prediction_result_hash_ops.compare(&a, &a), 0);
}

TEST(Tpm2PcrPrediction, DefaultBank) {
        // Gaps take the first bank named anywhere in the list, even if it comes after the gap: {0,
        // SHA1, 0, SHA256} becomes {SHA1, SHA1, SHA1, SHA256}. If no entry names a bank, the zeros
        // stay, and an empty list is allowed.
        const struct {
                std::initializer_list<TPMI_ALG_HASH> in, want;
        } rows[] = {
                {{0, 0}, {0, 0}},
                {{0, TPM2_ALG_SHA1, 0, TPM2_ALG_SHA256},
                 {TPM2_ALG_SHA1, TPM2_ALG_SHA1, TPM2_ALG_SHA1, TPM2_ALG_SHA256}},
                {{TPM2_ALG_SHA256}, {TPM2_ALG_SHA256}},
                {{}, {}},
        };
        for (const auto &r : rows) {
                // Four slots fit the longest row. Only the n that were filled are passed on, so
                // the unused zero entries do not count as gaps.
                Tpm2PCRValue values[4] = {};
                size_t n = 0;
                for (auto h : r.in)
                        values[n++].hash = h;
                tpm2_pcr_values_apply_default_hash_alg(values, n);
                size_t i = 0;
                for (auto h : r.want)
                        EXPECT_EQ(values[i++].hash, h);
        }
}

} // namespace
