// Unlocking a LUKS2 volume through its TPM2 token: the token found in the header, the key unsealed on the TPM, a PIN
// asked for when the token needs one.
#include "cryptsetup-tpm2.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "env-util.h"
#include "fileio.h"
#include "hexdecoct.h"
#include "iovec-util.h"
#include "log.h"
#include "memory-util.h"
#include "random-util.h"
#include "strv.h"
#include "tpm2-context.h"
#include "tpm2-pinseal.h"
#include "tpm2-unseal.h"
#include "tpm2-util.h"

namespace {

// What tpm2_parse_luks2_json() hands out for one token, released unless handed on.
struct TokenData {
        uint32_t hash_pcr_mask = 0, pubkey_pcr_mask = 0;
        uint16_t pcr_bank = 0, primary_alg = 0;
        // Each of these owns its iov_base. Empty initial values let the destructor run after a
        // parse that failed halfway.
        struct iovec pubkey = {}, salt = {}, srk = {}, pinseal_nv = {};
        struct iovec *blobs = nullptr, *policy_hash = nullptr;
        size_t n_blobs = 0, n_policy_hash = 0;
        Tpm2Flags flags = {};
        int keyslot = -1;

        TokenData() = default;
        // A copy would hold the same pointers, and both destructors would free them.
        TokenData(const TokenData &) = delete;
        TokenData &operator=(const TokenData &) = delete;
        // Frees what was not handed on. A field that went to the caller has been reset by then, so
        // its buffer is left alone.
        ~TokenData() {
                free(pubkey.iov_base);
                free(salt.iov_base);
                free(srk.iov_base);
                free(pinseal_nv.iov_base);
                iovec_array_free(blobs, n_blobs);
                iovec_array_free(policy_hash, n_policy_hash);
        }
};

// Moves a field out: the caller gets the value and the source goes back to its empty state, so
// ~TokenData() does not free a buffer the caller now owns. With a NULL ret the field stays with
// the token and is freed there.
template <class T>
void hand_over(T *ret, T &v) {
        if (ret) {
                *ret = v;
                v = T{};
        }
}

// An unsealed key or a blob read from a file, erased when released.
struct SecretBytes {
        struct iovec v = {};
        SecretBytes() = default;
        SecretBytes(const SecretBytes &) = delete;
        SecretBytes &operator=(const SecretBytes &) = delete;
        // Also runs on the empty initial value, as when acquire_tpm2_key() is given its blobs and
        // reads no file.
        ~SecretBytes() { erase_and_free(v.iov_base); }
};

// The PIN of one attempt: $PIN (taken out of the environment), else one typed answer. Returns 0 or a negative errno.
int get_pin(usec_t until, const char *askpw_credential, AskPasswordFlags askpw_flags, OwnedSecret<char> &ret) {
        OwnedSecret<char> pin;
        int r = getenv_steal_erase("PIN", pin.put());
        if (r < 0)
                return log_error_errno(r, "Failed to acquire PIN from environment: %m");
        // Since reading $PIN removes it, it serves one attempt. If it is wrong, the next call gets
        // past this point to the prompt.
        if (r > 0) {
                ret.reset(pin.release());
                return 0;
        }

        // Tested after $PIN, so a headless run can still unlock with the variable. A wrong $PIN in
        // such a run ends here on the second attempt with -ENOPKG.
        if (askpw_flags & ASK_PASSWORD_HEADLESS)
                return log_error_errno(SYNTHETIC_ERRNO(ENOPKG),
                                       "PIN querying disabled via 'headless' option. Use the '$PIN' environment "
                                       "variable.");

        AskPasswordRequest req = {
                .message = "Please enter TPM2 PIN:",
                .keyring = "tpm2-pin",
                .icon = "drive-harddisk",
                .credential = askpw_credential,
        };
        OwnedStrvErase answers;
        if (int k = ask_password_auto(&req, until, askpw_flags, answers.put()); k < 0)
                return log_error_errno(k, "Failed to ask for user pin: %m");
        // One attempt sends one PIN to the TPM, so an empty answer list or one with several
        // entries is refused. The FIDO2 side differs: it passes on the whole vector.
        if (strv_length(answers.get()) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Expected a single PIN, got %zu.",
                                       strv_length(answers.get()));
        // Moves the string out without copying it. Its slot must then be cleared, or releasing
        // answers would erase and free the PIN that ret now holds.
        ret.reset(answers.get()[0]);
        answers.get()[0] = nullptr;
        return 0;
}

// The PIN as the token's enrolment stored it: with a salt, the Base64 text of its PBKDF2 key.
int salt_pin(const char *pin, const struct iovec *salt, OwnedSecret<char> &ret) {
        // 32 bytes is the size of a SHA-256 result. Base64 turns them into 44 characters: eleven
        // groups of four, the last one padded.
        uint8_t key[32];
        if (int r = tpm2_util_pbkdf2_hmac_sha256(pin, strlen(pin), salt->iov_base, salt->iov_len, key); r < 0)
                return log_error_errno(r, "Failed to perform PBKDF2: %m");
        OwnedSecret<char> b64;
        ssize_t n = base64mem(key, sizeof(key), b64.put());
        // Comes before the check of n, so the raw key is wiped from the stack whether or not the
        // encoding worked.
        explicit_bzero_safe(key, sizeof(key));
        if (n < 0)
                return log_error_errno(static_cast<int>(n), "Failed to base64 encode salted pin: %m");
        ret.reset(b64.release());
        return 0;
}

// Both a pinseal file and pinseal credentials absent is the caller's error to report.
int load_pinseal_policy(const char *path, const struct iovec *srk, const struct iovec *pinseal_nv,
                        Tpm2PinsealPolicy *ret) {
        // Three outcomes: above zero the file gave a policy, zero means there was none and the
        // credentials are tried, below zero is an error. A file that fails to load is therefore
        // reported and not replaced by the credentials.
        int r = tpm2_pinseal_policy_load(path, ret);
        if (r < 0)
                return log_error_errno(r, "Failed to load pinseal policy: %m");
        if (r > 0)
                return 0;
        r = tpm2_pinseal_policy_from_credentials(srk, pinseal_nv, ret);
        if (r < 0)
                return log_error_errno(r, "Failed to load pinseal policy from credentials: %m");
        if (r == 0)
                return log_error_errno(SYNTHETIC_ERRNO(EREMOTE), "Couldn't find pinseal policy for volume.");
        return 0;
}

} // namespace

int find_tpm2_auto_data(struct crypt_device *cd, uint32_t search_pcr_mask, int start_token, uint32_t *ret_hash_pcr_mask,
                        uint16_t *ret_pcr_bank, struct iovec *ret_pubkey, uint32_t *ret_pubkey_pcr_mask,
                        uint16_t *ret_primary_alg, struct iovec **ret_blobs, size_t *ret_n_blobs,
                        struct iovec **ret_policy_hash, size_t *ret_n_policy_hash, struct iovec *ret_salt,
                        struct iovec *ret_srk, struct iovec *ret_pinseal_nv, Tpm2Flags *ret_flags, int *ret_keyslot,
                        int *ret_token) {
        assert_return(cd, -EINVAL);

        if (int r = dlopen_cryptsetup(); r < 0)
                return r;

        int max = sym_crypt_token_max(CRYPT_LUKS2);
        // A negative start_token counts as 0. To look for a further match, a caller passes the
        // returned token index plus one.
        for (int token = std::max(start_token, 0); token < max; token++) {
                OwnedJsonVariant v;
                int r = cryptsetup_get_token_as_json(cd, token, "vexmora-tpm2", v.put());
                if (IN_SET(r, -ENOENT, -EINVAL, -EMEDIUMTYPE))
                        continue;
                if (r < 0)
                        return log_error_errno(r, "Failed to read JSON token data off disk: %m");

                // Created anew for each token, so no field carries over, and each continue below
                // releases what was parsed.
                TokenData t;
                r = tpm2_parse_luks2_json(v.get(), &t.keyslot, &t.hash_pcr_mask, &t.pcr_bank, &t.pubkey,
                                          &t.pubkey_pcr_mask, &t.primary_alg, &t.blobs, &t.n_blobs, &t.policy_hash,
                                          &t.n_policy_hash, &t.salt, &t.srk, &t.pinseal_nv, &t.flags);
                // The one parse error that skips a token. Others end the search, even if a later
                // token would fit.
                if (r == -EUCLEAN)
                        continue;
                if (r < 0)
                        return log_error_errno(r, "Failed to parse TPM2 JSON data: %m");

                // The masks must be equal; overlapping is not enough. A search for 0x80 (PCR 7)
                // passes over a token with 0x81 (PCRs 0 and 7). The mask bound to the public key
                // plays no part.
                if (search_pcr_mask != UINT32_MAX && search_pcr_mask != t.hash_pcr_mask)
                        continue;

                // A search resumed at index 1 or higher does not print the message.
                if (start_token <= 0)
                        log_info("Automatically discovered security TPM2 token unlocks volume.");

                // No step below can fail, which is what keeps the outputs untouched on every error
                // return.
                hand_over(ret_hash_pcr_mask, t.hash_pcr_mask);
                hand_over(ret_pcr_bank, t.pcr_bank);
                hand_over(ret_pubkey, t.pubkey);
                hand_over(ret_pubkey_pcr_mask, t.pubkey_pcr_mask);
                hand_over(ret_primary_alg, t.primary_alg);
                // As in hand_over(), the token's pointer is cleared so that the destructor can't
                // free the array the caller has just received.
                if (ret_blobs) {
                        *ret_blobs = t.blobs;
                        t.blobs = nullptr;
                }
                hand_over(ret_n_blobs, t.n_blobs);
                if (ret_policy_hash) {
                        *ret_policy_hash = t.policy_hash;
                        t.policy_hash = nullptr;
                }
                hand_over(ret_n_policy_hash, t.n_policy_hash);
                hand_over(ret_salt, t.salt);
                hand_over(ret_srk, t.srk);
                hand_over(ret_pinseal_nv, t.pinseal_nv);
                hand_over(ret_flags, t.flags);
                hand_over(ret_keyslot, t.keyslot);
                if (ret_token)
                        *ret_token = token;
                return 0;
        }

        return log_error_errno(SYNTHETIC_ERRNO(ENXIO), "No valid TPM2 token data found.");
}

int acquire_tpm2_key(const char *volume_name, const char *device, uint32_t hash_pcr_mask, uint16_t pcr_bank,
                     const struct iovec *pubkey, uint32_t pubkey_pcr_mask, const char *signature_path,
                     const char *pinseal_path, uint16_t primary_alg, const char *key_file, size_t key_file_size,
                     uint64_t key_file_offset, const struct iovec blobs[], size_t n_blobs,
                     const struct iovec policy_hash[], size_t n_policy_hash, const struct iovec *salt,
                     const struct iovec *srk, const struct iovec *pinseal_nv, Tpm2Flags flags, usec_t until,
                     const char *askpw_credential, AskPasswordFlags askpw_flags, struct iovec *ret_decrypted_key) {
        assert_return(volume_name, -EINVAL);
        assert_return(ret_decrypted_key, -EINVAL);
        assert_return(n_blobs > 0 || key_file, -EINVAL);

        // Declared outside the if because device points into it until the TPM context has been
        // created.
        OwnedStr auto_device;
        if (!device) {
                int r = tpm2_find_device_auto(auto_device.put());
                if (r == -ENODEV)
                        return -EAGAIN; // the caller waits for a TPM to show up
                if (r < 0)
                        return log_error_errno(r, "Could not find TPM2 device: %m");
                device = auto_device.get();
        }

        // Lives as long as the function, since blobs may point at it and is read again on each PIN
        // attempt.
        SecretBytes file_blob;
        if (n_blobs == 0) {
                // The local address used if key_file is a socket. It tells the serving side which
                // volume is meant, and the random number keeps the addresses of parallel runs
                // apart.
                OwnedStr bind_name;
                if (asprintf(bind_name.put(), "@%" PRIx64 "/cryptsetup-tpm2/%s", random_u64_range(0), volume_name) < 0)
                        return log_oom();
                char *data = nullptr;
                size_t size = 0;
                // Zero means "not set" for both numbers: they become UINT64_MAX for no offset and
                // SIZE_MAX for no limit. With offset 512 and size 0, everything from byte 512 on
                // is read.
                int r = read_full_file_full(AT_FDCWD, key_file, key_file_offset == 0 ? UINT64_MAX : key_file_offset,
                                            key_file_size == 0 ? SIZE_MAX : key_file_size,
                                            READ_FULL_FILE_CONNECT_SOCKET, bind_name.get(), &data, &size);
                if (r < 0)
                        return log_error_errno(r, "Failed to read key file %s: %m", key_file);
                file_blob.v = {.iov_base = data, .iov_len = size};
                blobs = &file_blob.v;
                n_blobs = 1;
        }

        // Loaded only if the token binds PCRs through a public key. Otherwise it stays empty and
        // tpm2_unseal() gets NULL.
        OwnedJsonVariant signature;
        if (pubkey_pcr_mask != 0)
                if (int r = tpm2_load_pcr_signature(signature_path, signature.put()); r < 0)
                        return log_error_errno(r, "Failed to load pcr signature: %m");

        Tpm2PinsealPolicy pinseal = {};
        // Set up on the zeroed policy before it is loaded, so each return from here on releases
        // it, including one after a failed load.
        PinsealPolicyGuard pinseal_guard{&pinseal};
        if (flags & TPM2_FLAGS_USE_PINSEAL)
                if (int r = load_pinseal_policy(pinseal_path, srk, pinseal_nv, &pinseal); r < 0)
                        return r;
        const Tpm2PinsealPolicy *policy = (flags & TPM2_FLAGS_USE_PINSEAL) ? &pinseal : nullptr;

        // One context serves all PIN attempts. It is opened after the files and policies are read,
        // so a missing signature or policy is reported without opening the TPM.
        OwnedTpm2Context c;
        if (int r = tpm2_context_new_or_warn(device, c.put()); r < 0)
                return r;

        // Shared by the paths with and without a PIN. It captures by reference and so sees the
        // blobs as replaced by the key file above. The caller's output is written on success only.
        auto unseal = [&](const char *pin) {
                struct iovec secret = {};
                int r = tpm2_unseal(c.get(), hash_pcr_mask, pcr_bank, pubkey, pubkey_pcr_mask, signature.get(), pin,
                                    policy, primary_alg, blobs, n_blobs, policy_hash, n_policy_hash, srk, &secret);
                if (r < 0)
                        return log_error_errno(r, "Failed to unseal secret using TPM2: %m");
                *ret_decrypted_key = secret;
                return 0;
        };

        // Without a PIN nothing changes between tries, so there is one try and its error is
        // returned as it is.
        if (!(flags & TPM2_FLAGS_USE_PIN))
                return unseal(nullptr);

        // With a wrong $PIN, attempt 0 uses the variable and attempts 1 to 4 prompt. Without $PIN
        // there are up to five prompts, of which just the first may be answered from the cache.
        for (unsigned attempt = 0; attempt < 5; attempt++) {
                OwnedSecret<char> pin;
                if (int r = get_pin(until, askpw_credential, askpw_flags, pin); r < 0)
                        return r;
                // A cached PIN was tried: the next one must be typed.
                askpw_flags &= ~ASK_PASSWORD_ACCEPT_CACHED;

                // Declared outside the if because its text must last until unseal() returns. With
                // no salt, or one of length 0, it stays empty and the PIN is used as entered.
                OwnedSecret<char> salted;
                if (salt && salt->iov_len > 0)
                        if (int r = salt_pin(pin.get(), salt, salted); r < 0)
                                return r;

                int r = unseal(salted ? salted.get() : pin.get());
                // Another PIN can't help against a lockout or a policy mismatch, so these two
                // errors end the loop at once. Other errors lead to the next attempt.
                if (r >= 0 || IN_SET(r, -ENOLCK, -EPERM))
                        return r;
        }
        return -EACCES;
}
