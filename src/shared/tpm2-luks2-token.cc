// The "vexmora-tpm2" LUKS2 token: its JSON record, and the PCR arrays and shard arrays it is made of.
#include "tpm2-luks2-token.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <utility>

#include "alloc-util.h"
#include "cryptsetup-util.h"
#include "iovec-util.h"
#include "json-util.h"
#include "log.h"
#include "tpm2-names.h"
#include "tpm2-pcr.h"

namespace {

// A decoded byte string owned until handed out.
struct Bytes {
        struct iovec v = {};
        Bytes() = default;
        Bytes(const Bytes &) = delete;
        Bytes &operator=(const Bytes &) = delete;
        ~Bytes() { free(v.iov_base); }
        // Hands the buffer to the caller and empties this object, so the destructor then calls
        // free() on a null pointer. Without the reset, the caller and the destructor would both
        // free the same memory.
        struct iovec take() {
                struct iovec r = v;
                v = {};
                return r;
        }
};

// An array of byte strings together with its count, owned until the fields are cleared. The
// destructor covers the early returns of the parsers below; copying is deleted because two owners
// would free the same array twice.
struct Shards {
        struct iovec *v = nullptr;
        size_t n = 0;
        Shards() = default;
        Shards(const Shards &) = delete;
        Shards &operator=(const Shards &) = delete;
        ~Shards() { iovec_array_free(v, n); }
};

// Treats a null pointer and a zero-length buffer alike as "not given". The writer uses it to
// decide which optional fields to emit, the reader to decide whether a public key is present.
bool iovec_set(const struct iovec *v) {
        return v && v->iov_len > 0;
}

// An optional Base64 field; absent leaves out untouched.
int parse_base64_field(vx_json_variant *v, const char *field, Bytes *out) {
        // A missing key is success, so the caller's Bytes stays empty and its output later becomes
        // a zero-length iovec. Only a field that is present but undecodable is an error.
        vx_json_variant *w = vx_json_variant_by_key(v, field);
        if (!w)
                return 0;
        if (int r = json_variant_unbase64_iovec(w, &out->v); r < 0)
                return log_debug_errno(r, "Invalid base64 data in '%s' field.", field);
        return 0;
}

// ORs one bit into *flags when the field is true. Absent and false both leave the bit alone, so
// calls for different fields can share one accumulator. The "what" text is used only in the log
// message.
int parse_bool_flag(vx_json_variant *v, const char *field, const char *what, Tpm2Flags bit, uint32_t *flags) {
        vx_json_variant *w = vx_json_variant_by_key(v, field);
        if (!w)
                return 0;
        if (!vx_json_variant_is_boolean(w))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 %s policy is not a boolean.", what);
        // The type was checked above, so a string such as "true" has already been refused rather
        // than read as false.
        if (vx_json_variant_boolean(w))
                *flags |= bit;
        return 0;
}

// This and encode_hex() give the JSON constructors the exact function pointer type that
// tpm2_make_shard_array() takes as its encoder.
int encode_base64(vx_json_variant **ret, const void *p, size_t n) {
        return vx_json_variant_new_base64(ret, p, n);
}

int encode_hex(vx_json_variant **ret, const void *p, size_t n) {
        return vx_json_variant_new_hex(ret, p, n);
}

} // namespace

int tpm2_make_pcr_json_array(uint32_t mask, vx_json_variant **ret) {
        assert_se(ret);

        // One slot for each bit of a uint32_t, so n can't pass the end. Only the first n entries
        // are ever initialized, and the cleanup loop below relies on that.
        vx_json_variant *pcrs[32];
        size_t n = 0;
        int r = 0;
        // Walking the bits upwards gives an ascending list: mask 0x85 (bits 0, 2 and 7) becomes
        // [0, 2, 7]. The r >= 0 test ends the loop at the first failed allocation, and n then
        // still counts just the elements that were created.
        for (unsigned i = 0; i < 32 && r >= 0; i++)
                if (mask & (UINT32_C(1) << i))
                        if ((r = vx_json_variant_new_unsigned(&pcrs[n], i)) >= 0)
                                n++;
        if (r >= 0)
                r = vx_json_variant_new_array(ret, pcrs, n);
        // Runs on success and on failure alike, dropping this function's own reference to each
        // element.
        for (size_t i = 0; i < n; i++)
                vx_json_variant_unref(pcrs[i]);
        return r;
}

int tpm2_parse_pcr_json_array(vx_json_variant *v, uint32_t *ret) {
        if (!vx_json_variant_is_array(v))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 PCR array is not a JSON array.");

        uint32_t mask = 0;
        for (size_t i = 0; i < vx_json_variant_elements(v); i++) {
                vx_json_variant *e = vx_json_variant_by_index(v, i);
                if (!vx_json_variant_is_unsigned(e))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 PCR is not an unsigned integer.");
                uint64_t pcr = vx_json_variant_unsigned(e);
                // The comparison is made on the full 64-bit value, before the shift. A shift by 32
                // or more on a 32-bit operand is undefined in C++, and narrowing first would let
                // 4294967296 pass as PCR 0.
                if (pcr >= TPM2_PCRS_MAX)
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 PCR number out of range: %" PRIu64, pcr);
                // OR makes repeats harmless and order irrelevant: [7, 0, 7] gives 0x80, then 0x81,
                // then 0x81 again.
                mask |= UINT32_C(1) << pcr;
        }

        // A caller that passes NULL gets the validation alone.
        if (ret)
                *ret = mask;
        return 0;
}

int tpm2_make_shard_array(const struct iovec data[], size_t n, int (*encoder)(vx_json_variant **, const void *, size_t),
                          vx_json_variant **ret) {
        assert_se(data);
        assert_se(n >= 1);
        assert_se(encoder);
        assert_se(ret);

        // A single shard is written bare, not as a one-element array. tpm2_parse_shard_array()
        // accepts both forms, so a token with one blob holds "tpm2-blob": "…" and one with two
        // holds "tpm2-blob": ["…", "…"].
        if (n == 1)
                return encoder(ret, data[0].iov_base, data[0].iov_len);

        // Starts out null and is replaced by each append through inout(). If an encoder or an
        // append fails midway, the partial array is released here and *ret is not touched.
        OwnedJsonVariant array;
        for (size_t i = 0; i < n; i++) {
                OwnedJsonVariant e;
                if (int r = encoder(e.put(), data[i].iov_base, data[i].iov_len); r < 0)
                        return r;
                if (int r = vx_json_variant_append_array(inout(array), e.get()); r < 0)
                        return r;
        }
        *ret = array.release();
        return 0;
}

int tpm2_parse_shard_array(vx_json_variant *v, const char *name, int (*decoder)(vx_json_variant *, struct iovec *),
                           struct iovec **ret_data, size_t *ret_n) {
        assert_se(v);
        assert_se(name);
        assert_se(decoder);
        assert_se(ret_data);
        assert_se(ret_n);

        // A value that isn't an array is handled as a list of one, which lets the loop below serve
        // both forms. Whether that single value has the right type is left to the decoder.
        bool array = vx_json_variant_is_array(v);
        size_t n = array ? vx_json_variant_elements(v) : 1;
        if (n == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 token data contains empty '%s' array.", name);

        Shards shards;
        // calloc() zeroes the entries, so each one handed to the decoder starts as a null pointer
        // with length 0.
        shards.v = static_cast<struct iovec *>(calloc(n, sizeof(struct iovec)));
        if (!shards.v)
                return log_oom_debug();
        for (size_t i = 0; i < n; i++) {
                vx_json_variant *e = array ? vx_json_variant_by_index(v, i) : v;
                if (int r = decoder(e, &shards.v[i]); r < 0)
                        return log_debug_errno(r, "Invalid data in '%s' field.", name);
                // Raised only after the entry was decoded. If the third of four entries fails, n
                // is 2 and the destructor releases two buffers and the array itself.
                shards.n = i + 1;
        }

        *ret_data = shards.v;
        *ret_n = shards.n;
        // Ownership has moved to the caller, so the local owner must be emptied before it goes out
        // of scope, or the caller would be left with freed memory.
        shards.v = nullptr;
        shards.n = 0;
        return 0;
}

// Builds the PCR arrays and shard arrays first, then assembles the object in a single call. Field
// names and encodings have to match tpm2_parse_luks2_json(): blobs, keys, salt and NV data are
// Base64, policy hashes are hex.
int tpm2_make_luks2_json(int keyslot, uint32_t hash_pcr_mask, uint16_t pcr_bank, const struct iovec *pubkey,
                         uint32_t pubkey_pcr_mask, uint16_t primary_alg, const struct iovec blobs[], size_t n_blobs,
                         const struct iovec policy_hash[], size_t n_policy_hash, const struct iovec *salt,
                         const struct iovec *srk, const struct iovec *pinseal_nv, Tpm2Flags flags,
                         vx_json_variant **ret) {
        // At least one blob and one policy hash are required of the caller, since
        // tpm2_make_shard_array() asserts the same and the reader refuses a token lacking either
        // field.
        assert_se(blobs && n_blobs >= 1);
        assert_se(policy_hash && n_policy_hash >= 1);
        assert_se(iovec_is_valid(pubkey));
        assert_se(ret);
        // Signed PCR policies without a key to check them with: no reader would take the token.
        if (pubkey_pcr_mask != 0 && !iovec_set(pubkey))
                return -EINVAL;

        // LUKS2 metadata names key slots by decimal strings, so slot 3 goes out as ["3"] rather
        // than as a number.
        char slot[DECIMAL_STR_MAX(int)];
        if (snprintf(slot, sizeof(slot), "%i", keyslot) < 0)
                return -ENOMEM;

        // These own the sub-objects until the function returns; the final build call only borrows
        // them through get(). pkmj stays null when there is no public-key PCR mask, and the same
        // test on the mask then leaves its field out.
        OwnedJsonVariant hmj, pkmj, bj, phj;
        if (int r = tpm2_make_pcr_json_array(hash_pcr_mask, hmj.put()); r < 0)
                return r;
        if (pubkey_pcr_mask != 0)
                if (int r = tpm2_make_pcr_json_array(pubkey_pcr_mask, pkmj.put()); r < 0)
                        return r;
        if (int r = tpm2_make_shard_array(blobs, n_blobs, encode_base64, bj.put()); r < 0)
                return r;
        if (int r = tpm2_make_shard_array(policy_hash, n_policy_hash, encode_hex, phj.put()); r < 0)
                return r;

        // An algorithm ID of 0 means "not specified", and a null name leaves the field out. On
        // reading, a missing bank comes back as UINT16_MAX and a missing primary algorithm as
        // TPM2_ALG_ECC, so 0 doesn't survive a round trip.
        const char *bank = pcr_bank != 0 ? tpm2_hash_alg_to_string(pcr_bank) : nullptr;
        const char *primary = primary_alg != 0 ? tpm2_asym_alg_to_string(primary_alg) : nullptr;
        // Stands in for optional buffers that are NULL, so the variadic builder is handed a valid
        // iovec pointer even for pairs whose condition is false.
        const struct iovec empty = {};

        // The arguments are variadic, so the compiler checks neither their order nor their types;
        // that is why the conditions are cast to int. The names mix dashes and underscores
        // ("tpm2-pin" but "tpm2_pinseal"), and the reader looks up these exact spellings, so
        // changing one breaks tokens already stored on disk. PIN and pinseal are written only when
        // set, as absence already reads as false.
        return vx_json_build(
                ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "type", VX_JSON_BUILD_STRING, "vexmora-tpm2",
                VX_JSON_BUILD_PAIR, "keyslots", VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_STRING, slot,
                VX_JSON_BUILD_ARRAY_END, VX_JSON_BUILD_PAIR, "tpm2-blob", VX_JSON_BUILD_VARIANT, bj.get(),
                VX_JSON_BUILD_PAIR, "tpm2-pcrs", VX_JSON_BUILD_VARIANT, hmj.get(), VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(!!bank), "tpm2-pcr-bank", VX_JSON_BUILD_STRING, bank, VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(!!primary), "tpm2-primary-alg", VX_JSON_BUILD_STRING, primary, VX_JSON_BUILD_PAIR,
                "tpm2-policy-hash", VX_JSON_BUILD_VARIANT, phj.get(), VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(!!(flags & TPM2_FLAGS_USE_PIN)), "tpm2-pin", VX_JSON_BUILD_BOOLEAN, 1,
                VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!(flags & TPM2_FLAGS_USE_PINSEAL)), "tpm2_pinseal",
                VX_JSON_BUILD_BOOLEAN, 1, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(pubkey_pcr_mask != 0),
                "tpm2_pubkey_pcrs", VX_JSON_BUILD_VARIANT, pkmj.get(), VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(iovec_set(pubkey)), "tpm2_pubkey", VX_JSON_BUILD_IOVEC_BASE64,
                iovec_set(pubkey) ? pubkey : &empty, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(iovec_set(salt)),
                "tpm2_salt", VX_JSON_BUILD_IOVEC_BASE64, iovec_set(salt) ? salt : &empty, VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(iovec_set(srk)), "tpm2_srk", VX_JSON_BUILD_IOVEC_BASE64, iovec_set(srk) ? srk : &empty,
                VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(iovec_set(pinseal_nv)), "tpm2_pinseal_nv",
                VX_JSON_BUILD_IOVEC_BASE64, iovec_set(pinseal_nv) ? pinseal_nv : &empty, VX_JSON_BUILD_OBJECT_END);
}

int tpm2_parse_luks2_json(vx_json_variant *v, int *ret_keyslot, uint32_t *ret_hash_pcr_mask, uint16_t *ret_pcr_bank,
                          struct iovec *ret_pubkey, uint32_t *ret_pubkey_pcr_mask, uint16_t *ret_primary_alg,
                          struct iovec **ret_blobs, size_t *ret_n_blobs, struct iovec **ret_policy_hash,
                          size_t *ret_n_policy_hash, struct iovec *ret_salt, struct iovec *ret_srk,
                          struct iovec *ret_pinseal_nv, Tpm2Flags *ret_flags) {
        assert_se(v);

        int keyslot = -1;
        // The key slot is examined only when the caller wants it, so a token with an unusable
        // "keyslots" entry can still be parsed for its other fields. The separate -EUCLEAN lets
        // callers tell this case from a malformed TPM2 field, which gives -EINVAL.
        if (ret_keyslot) {
                keyslot = cryptsetup_get_keyslot_from_token(v);
                if (keyslot < 0) {
                        log_debug_errno(keyslot,
                                        "Failed to extract keyslot index from TPM2 JSON data token, skipping: %m");
                        return -EUCLEAN;
                }
        }

        vx_json_variant *w = vx_json_variant_by_key(v, "tpm2-pcrs");
        if (!w)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 token data lacks 'tpm2-pcrs' field.");
        // Parsed into a local, like the other values here. The output pointers are written only at
        // the end, once nothing can fail any more.
        uint32_t hash_pcr_mask;
        if (int r = tpm2_parse_pcr_json_array(w, &hash_pcr_mask); r < 0)
                return log_debug_errno(r, "Failed to parse TPM2 PCR mask: %m");

        uint16_t pcr_bank = UINT16_MAX; // not recorded: the unlocking side picks one
        if ((w = vx_json_variant_by_key(v, "tpm2-pcr-bank"))) {
                if (!vx_json_variant_is_string(w))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 PCR bank is not a string.");
                // The result is either a negative error or an algorithm ID, so it is kept as an
                // int until the sign has been checked. Narrowing to uint16_t first would turn an
                // error into a plausible ID.
                int r = tpm2_hash_alg_from_string(vx_json_variant_string(w));
                if (r < 0)
                        return log_debug_errno(r, "TPM2 PCR bank invalid or not supported: %s",
                                               vx_json_variant_string(w));
                pcr_bank = static_cast<uint16_t>(r);
        }

        // The value for tokens without the field, which includes those written with primary_alg 0.
        uint16_t primary_alg = TPM2_ALG_ECC;
        if ((w = vx_json_variant_by_key(v, "tpm2-primary-alg"))) {
                if (!vx_json_variant_is_string(w))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 primary key algorithm is not a string.");
                int r = tpm2_asym_alg_from_string(vx_json_variant_string(w));
                if (r < 0)
                        return log_debug_errno(r, "TPM2 asymmetric algorithm invalid or not supported: %s",
                                               vx_json_variant_string(w));
                primary_alg = static_cast<uint16_t>(r);
        }

        // Both own their arrays from here on, so any later return frees whatever was decoded up to
        // that point.
        Shards blobs, policy_hash;
        if (!(w = vx_json_variant_by_key(v, "tpm2-blob")))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 token data lacks 'tpm2-blob' field.");
        if (int r = tpm2_parse_shard_array(w, "tpm2-blob", json_variant_unbase64_iovec, &blobs.v, &blobs.n); r < 0)
                return r;
        if (!(w = vx_json_variant_by_key(v, "tpm2-policy-hash")))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 token data lacks 'tpm2-policy-hash' field.");
        if (int r = tpm2_parse_shard_array(w, "tpm2-policy-hash", json_variant_unhex_iovec, &policy_hash.v,
                                           &policy_hash.n);
            r < 0)
                return r;

        // Kept as a plain integer because C++ has no built-in |= for an unscoped enum without a
        // cast; it is converted to Tpm2Flags when handed out.
        uint32_t flags = 0;
        if (int r = parse_bool_flag(v, "tpm2-pin", "PIN", TPM2_FLAGS_USE_PIN, &flags); r < 0)
                return r;
        if (int r = parse_bool_flag(v, "tpm2_pinseal", "pinseal", TPM2_FLAGS_USE_PINSEAL, &flags); r < 0)
                return r;

        // Buffers for the optional fields. One that is absent from the token, or not asked for by
        // the caller, needs no special handling: take() yields an empty iovec, and the destructor
        // frees what wasn't taken.
        Bytes salt, pubkey, srk, pinseal_nv;
        if (int r = parse_base64_field(v, "tpm2_salt", &salt); r < 0)
                return r;

        // Stays 0 when the field is missing, which means no signed PCR policy. An explicit empty
        // array gives the same result and so doesn't require a public key either.
        uint32_t pubkey_pcr_mask = 0;
        if ((w = vx_json_variant_by_key(v, "tpm2_pubkey_pcrs")))
                if (int r = tpm2_parse_pcr_json_array(w, &pubkey_pcr_mask); r < 0)
                        return r;

        if ((w = vx_json_variant_by_key(v, "tpm2_pubkey")))
                if (int r = json_variant_unbase64_iovec(w, &pubkey.v); r < 0)
                        return log_debug_errno(r, "Failed to decode PCR public key.");
        // An empty key is none, which the writer leaves out: a mask needs a key to check its signatures.
        if (!iovec_set(&pubkey.v) && pubkey_pcr_mask != 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Public key PCR mask set, but not public key included in JSON data, refusing.");

        if (int r = parse_base64_field(v, "tpm2_srk", &srk); r < 0)
                return r;
        if (int r = parse_base64_field(v, "tpm2_pinseal_nv", &pinseal_nv); r < 0)
                return r;

        // Every check has passed, and the rest is plain assignment and transfer of ownership. A
        // new field that can fail to parse must be handled above this point, or a caller could see
        // outputs set along with an error.
        if (ret_keyslot)
                *ret_keyslot = keyslot;
        if (ret_hash_pcr_mask)
                *ret_hash_pcr_mask = hash_pcr_mask;
        if (ret_pcr_bank)
                *ret_pcr_bank = pcr_bank;
        if (ret_pubkey)
                *ret_pubkey = pubkey.take();
        if (ret_pubkey_pcr_mask)
                *ret_pubkey_pcr_mask = pubkey_pcr_mask;
        if (ret_primary_alg)
                *ret_primary_alg = primary_alg;
        // An array is of no use without its count, so the pair is handed out only when both
        // pointers are given. Otherwise neither is written and the destructor of blobs frees the
        // data. The policy hashes below follow the same rule.
        if (ret_blobs && ret_n_blobs) {
                *ret_blobs = std::exchange(blobs.v, nullptr);
                *ret_n_blobs = std::exchange(blobs.n, 0);
        }
        if (ret_policy_hash && ret_n_policy_hash) {
                *ret_policy_hash = std::exchange(policy_hash.v, nullptr);
                *ret_n_policy_hash = std::exchange(policy_hash.n, 0);
        }
        if (ret_salt)
                *ret_salt = salt.take();
        if (ret_srk)
                *ret_srk = srk.take();
        if (ret_pinseal_nv)
                *ret_pinseal_nv = pinseal_nv.take();
        // The cast is sound because only the two enumerator bits can have been set by the
        // parse_bool_flag() calls above.
        if (ret_flags)
                *ret_flags = Tpm2Flags(flags);
        return 0;
}
