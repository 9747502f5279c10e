// Unlocking a LUKS2 volume through its FIDO2 tokens: each token's credential and salt, the security token's HMAC
// secret as the volume key, and the PIN prompts on the way.
#include "cryptsetup-fido2.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "env-util.h"
#include "iovec-util.h"
#include "log.h"
#include "memory-util.h"
#include "strv.h"

namespace {

// A security token allows eight PIN tries in all: three wrong ones in a row leave the rest for another day.
constexpr size_t kWrongPinsMax = 3;

// A vector of the one PIN of a try, erased when released.
int one_pin(char *pin, OwnedStrvErase &ret) {
        // Takes ownership before anything can fail, so the PIN is released on the out-of-memory
        // path too. The caller must not use or free its pointer after the call, whatever the
        // result.
        OwnedSecret<char> p{pin};
        // Two zeroed slots: the first receives the PIN, the second stays NULL and ends the vector,
        // which is where strv_length() stops counting.
        OwnedStrvErase l{static_cast<char **>(calloc(2, sizeof(char *)))};
        if (!l)
                return log_oom();
        l.get()[0] = p.release();
        ret.reset(l.release());
        return 0;
}

// true sets bit, false clears it, and a missing field adds on_demand.
int parse_requirement(vx_json_variant *v, const char *field, Fido2EnrollFlags bit, Fido2EnrollFlags on_demand,
                      Fido2EnrollFlags *flags) {
        vx_json_variant *w = vx_json_variant_by_key(v, field);
        // The caller starts from no flags, so a missing field leaves bit unset and on_demand alone
        // records that the token said nothing.
        if (!w) {
                *flags |= on_demand;
                return 0;
        }
        // A quoted "true" is a string and fails here with -EINVAL. Taking it for false would
        // silently drop a requirement.
        if (!vx_json_variant_is_boolean(w))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "FIDO2 token data's '%s' field is not a boolean.",
                                       field);
        if (vx_json_variant_boolean(w))
                *flags |= bit;
        else
                *flags &= ~bit;
        return 0;
}

} // namespace

int fido2_parse_luks2_json(vx_json_variant *v, struct iovec *ret_cid, struct iovec *ret_salt, const char **ret_rp_id,
                           Fido2EnrollFlags *ret_required) {
        assert_return(v, -EINVAL);

        vx_json_variant *w = vx_json_variant_by_key(v, "fido2-credential");
        if (!w)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "FIDO2 token data lacks 'fido2-credential' field.");
        void *cid = nullptr;
        size_t cid_size = 0;
        if (int r = vx_json_variant_unbase64(w, &cid, &cid_size); r < 0)
                return log_error_errno(r, "Invalid base64 data in 'fido2-credential' field: %m");
        // The owner frees the decoded credential on each error return below, until release() hands
        // it on at the end. The salt is held the same way.
        Owned<void, free> cid_owner{cid};

        w = vx_json_variant_by_key(v, "fido2-salt");
        if (!w)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "FIDO2 token data lacks 'fido2-salt' field.");
        void *salt = nullptr;
        size_t salt_size = 0;
        if (int r = vx_json_variant_unbase64(w, &salt, &salt_size); r < 0)
                return log_error_errno(r, "Failed to decode base64 encoded salt: %m");
        OwnedSecret<void> salt_owner{salt};

        // Stays NULL when the token names no relying party, and acquire_fido2_key() then puts in
        // its default. No owner is needed as the string belongs to v, so the result must not be
        // used once v is released.
        const char *rp_id = nullptr;
        if ((w = vx_json_variant_by_key(v, "fido2-rp"))) {
                if (!vx_json_variant_is_string(w))
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "FIDO2 token data's 'fido2-rp' field is not a string.");
                rp_id = vx_json_variant_string(w);
        }

        // Each token says what it needs: nothing carries over from the token before.
        Fido2EnrollFlags required = {};
        // The three calls add to the same flags. A token with just "fido2-clientPin-required":
        // true ends up with FIDO2ENROLL_PIN, FIDO2ENROLL_UP_ON_DEMAND and FIDO2ENROLL_UV_UNSET.
        if (int r = parse_requirement(v, "fido2-clientPin-required", FIDO2ENROLL_PIN, FIDO2ENROLL_PIN_ON_DEMAND,
                                      &required);
            r < 0)
                return r;
        if (int r = parse_requirement(v, "fido2-up-required", FIDO2ENROLL_UP, FIDO2ENROLL_UP_ON_DEMAND, &required);
            r < 0)
                return r;
        if (int r = parse_requirement(v, "fido2-uv-required", FIDO2ENROLL_UV, FIDO2ENROLL_UV_UNSET, &required); r < 0)
                return r;

        // Nothing can fail from here on, so a caller sees either all the outputs it asked for or
        // none. An output passed as NULL is skipped, and its buffer is freed by the owner.
        if (ret_cid)
                *ret_cid = {.iov_base = cid_owner.release(), .iov_len = cid_size};
        if (ret_salt)
                *ret_salt = {.iov_base = salt_owner.release(), .iov_len = salt_size};
        if (ret_rp_id)
                *ret_rp_id = rp_id;
        if (ret_required)
                *ret_required = required;
        return 0;
}

int acquire_fido2_key(const char *volume_name, const char *friendly_name, const char *device, const char *rp_id,
                      const void *cid, size_t cid_size, const char *key_file, size_t key_file_size,
                      uint64_t key_file_offset, const struct iovec *salt_data, usec_t until, Fido2EnrollFlags required,
                      const char *askpw_credential, AskPasswordFlags askpw_flags, void **ret_decrypted_key,
                      size_t *ret_decrypted_key_size) {
        (void) friendly_name;
        (void) askpw_credential;
        assert_return(ret_decrypted_key && ret_decrypted_key_size, -EINVAL);
        assert_return(cid || cid_size == 0, -EINVAL);

        // Checked before the salt file is read or a device is looked for, as no later step could
        // satisfy the token. The on-demand flags are not tested here: they get as far as the PIN
        // check inside the loop.
        if ((required & (FIDO2ENROLL_PIN | FIDO2ENROLL_UP | FIDO2ENROLL_UV)) && (askpw_flags & ASK_PASSWORD_HEADLESS))
                return log_error_errno(SYNTHETIC_ERRNO(ENOPKG),
                                       "Local verification is required to unlock this volume, but the 'headless' "
                                       "parameter was set.");

        // A view that owns nothing: it points either into the caller's salt_data, which stays the
        // caller's, or into salt_from_file, which must therefore live until the last
        // fido2_use_hmac_hash() call.
        struct iovec salt = {};
        OwnedSecret<void> salt_from_file;
        if (salt_data && salt_data->iov_base) {
                salt = *salt_data;
        } else {
                // A salt_data with a NULL iov_base counts as not given, which makes key_file
                // mandatory. acquire_fido2_key_auto() passes no key_file and so depends on the
                // token's own salt.
                assert_return(key_file, -EINVAL);
                if (key_file_size > 0)
                        log_debug("Ignoring 'keyfile-size=' option for a FIDO2 salt file.");
                struct iovec s = {};
                if (int r = fido2_read_salt_file(key_file, key_file_offset, "cryptsetup", volume_name, &s); r < 0)
                        return r;
                salt_from_file.reset(s.iov_base);
                salt = s;
        }

        // Empty unless $PIN is set, so the first round then runs without a PIN and the security
        // token itself tells whether it wants one.
        OwnedStrvErase pins;
        {
                char *envpin = nullptr;
                int r = getenv_steal_erase("PIN", &envpin);
                if (r < 0)
                        return log_error_errno(r, "Failed to acquire password from environment: %m");
                if (r > 0)
                        if ((r = one_pin(envpin, pins)) < 0)
                                return r;
        }

        if (!rp_id)
                rp_id = "io.vexmora.cryptsetup";

        // Zero is not a failure but "nothing plugged in yet". It becomes -EAGAIN, so that a caller
        // can wait and call again, and no PIN is asked for before a device is there.
        int r = fido2_have_device(device);
        if (r < 0)
                return r;
        if (r == 0)
                return -EAGAIN;

        AskPasswordRequest req = {
                .message = "Please enter security token PIN:",
                .keyring = "fido2-pin",
                .icon = "drive-harddisk",
                .credential = "cryptsetup.fido2-pin",
        };
        // Without $PIN, a first round ending in -ENOANO leaves wrong at 0. Three single wrong
        // answers then make it 1, 2 and 3, and the function gives up before a fourth prompt. A
        // wrong $PIN counts as well and leaves two prompts.
        for (size_t wrong = 0;;) {
                r = fido2_use_hmac_hash(device, rp_id, salt.iov_base, salt.iov_len, cid, cid_size, pins.get(), required,
                                        ret_decrypted_key, ret_decrypted_key_size);
                // Just these two errors can be cured by another PIN. Success and all other errors
                // go straight back to the caller.
                if (!IN_SET(r, -ENOANO, -ENOLCK))
                        return r;
                // Every PIN is tried once: a wrong one costs one of the token's retries each time it is sent. All
                // answers of a round were wrong when the key says so.
                if (r == -ENOLCK)
                        wrong += std::max<size_t>(strv_length(pins.get()), 1);
                if (wrong >= kWrongPinsMax)
                        return log_error_errno(SYNTHETIC_ERRNO(EPERM), "Too many wrong PINs, giving up.");

                if (askpw_flags & ASK_PASSWORD_HEADLESS)
                        return log_error_errno(SYNTHETIC_ERRNO(ENOPKG),
                                               "PIN querying disabled via 'headless' option. Use the '$PIN' "
                                               "environment variable.");

                OwnedStrvErase answers;
                if (int k = ask_password_auto(&req, until, askpw_flags, answers.put()); k < 0)
                        return log_error_errno(k, "Failed to ask for user password: %m");
                // Cached answers are good for the first prompt only. Otherwise the cache could
                // return the same wrong PIN each round and use up the retries.
                askpw_flags &= ~ASK_PASSWORD_ACCEPT_CACHED;
                // Replaces the old PINs instead of adding to them, so the next round sends nothing
                // that has already been refused.
                pins.reset(answers.release());
        }
}

int acquire_fido2_key_auto(struct crypt_device *cd, const char *volume_name, const char *friendly_name,
                           const char *device, usec_t until, const char *askpw_credential, AskPasswordFlags askpw_flags,
                           void **ret_decrypted_key, size_t *ret_decrypted_key_size) {
        (void) askpw_credential;
        assert_return(cd, -EINVAL);
        assert_return(ret_decrypted_key && ret_decrypted_key_size, -EINVAL);

        // Must come first: the sym_ function pointers used below are filled in by loading the
        // library.
        if (int r = dlopen_cryptsetup(); r < 0)
                return r;

        bool found = false;
        int result = -ENXIO;
        // A negative result means the loop body is not entered, and the function ends with -ENXIO.
        int max = sym_crypt_token_max(CRYPT_LUKS2);
        for (int token = 0; token < max; token++) {
                OwnedJsonVariant v;
                int r = cryptsetup_get_token_as_json(cd, token, "vexmora-fido2", v.put());
                // These errors stand for a slot without a "vexmora-fido2" token, which is normal
                // in a header with mixed or unused slots. Any other error ends the search.
                if (IN_SET(r, -ENOENT, -EINVAL, -EMEDIUMTYPE))
                        continue;
                if (r < 0)
                        return log_error_errno(r, "Failed to read JSON token data off disk: %m");

                // The slot number itself is not used; the call just tests that the token has a
                // readable one. A skipped token does not set found.
                if (int k = cryptsetup_get_keyslot_from_token(v.get()); k < 0) {
                        log_warning_errno(k,
                                          "Failed to extract keyslot index from FIDO2 JSON data token %i, skipping: %m",
                                          token);
                        continue;
                }

                struct iovec cid = {}, salt = {};
                const char *rp_id;
                Fido2EnrollFlags required;
                // Unlike an unreadable key slot, a malformed field ends the whole search, even if
                // later tokens are intact.
                if ((r = fido2_parse_luks2_json(v.get(), &cid, &salt, &rp_id, &required)) < 0)
                        return r;
                // Both buffers last for this iteration, as does v, which rp_id points into. All
                // three are needed until acquire_fido2_key() returns.
                Owned<void, free> cid_owner{cid.iov_base};
                OwnedSecret<void> salt_owner{salt.iov_base};
                found = true;

                result = acquire_fido2_key(volume_name, friendly_name, device, rp_id, cid.iov_base, cid.iov_len,
                                           nullptr, 0, 0, &salt, until, required, "cryptsetup.fido2-pin", askpw_flags,
                                           ret_decrypted_key, ret_decrypted_key_size);
                // Any failure moves on to the next token and is overwritten by that token's
                // result: -EPERM from the first and -EAGAIN from the second give -EAGAIN.
                if (result >= 0)
                        break;
        }

        if (!found)
                return log_error_errno(SYNTHETIC_ERRNO(ENXIO), "No valid FIDO2 token data found.");
        if (result >= 0) {
                log_info("Unlocked volume via automatically discovered security FIDO2 token.");
                return 0;
        }
        // An absent device is an expected state while a caller waits for one, so it is logged at
        // debug level, not as an error.
        if (result == -EAGAIN)
                return log_debug_errno(result, "FIDO2 token does not exist, or UV is blocked.");
        return log_error_errno(result, "Failed to unlock LUKS volume with FIDO2 token: %m");
}
