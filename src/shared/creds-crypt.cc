// Encrypted credentials: the byte format, the key derivation, and encrypting and decrypting in-process.
#include <errno.h>
#include <inttypes.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "alloc-util.h"
#include "creds-util.h"
#include "efi-api.h"
#include "efivars.h"
#include "env-util.h"
#include "iovec-util.h"
#include "log.h"
#include "memory-util.h"
#include "openssl-util.h"
#include "random-util.h"
#include "string-util.h"
#include "time-format.h"
#include "tpm2-blob.h"
#include "tpm2-pcr-read.h"
#include "tpm2-policy.h"
#include "tpm2-seal.h"
#include "tpm2-unseal.h"
#include "tpm2-util.h"
#include "unaligned.h"
#include "user-util.h"

namespace {

// The fixed parts of the format; every field little-endian, read and written by offset.
constexpr size_t HEADER_SIZE = 32; // key type, key size, block size, IV size, tag size; the IV follows
// PCR mask (8), bank (2), primary key algorithm (2), blob size (4) and policy size (4); the blob
// and then the policy hash follow.
constexpr size_t TPM2_HEADER_SIZE = 20;
// PCR mask (8) and key size (4); the key bytes follow.
constexpr size_t PUBKEY_HEADER_SIZE = 12;
// A single 64-bit flags word.
constexpr size_t SCOPE_SIZE = 8;
constexpr size_t METADATA_HEADER_SIZE = 20; // timestamp, not-after, name size; the name follows
constexpr size_t METADATA_MIN = 24;         // ALIGN8 of the header without a name
constexpr size_t TAG_SIZE = 16;
constexpr size_t KEY_SIZE = 32;
// Written into the scope section and also hashed into the scope record by derive_key().
// check_scope() refuses any other value, so changing it makes existing scoped credentials
// unreadable.
constexpr uint64_t SCOPE_FLAGS = 7;
// 24 bits, one for each of the PCRs 0 to 23.
constexpr uint64_t PCR_MASK_MAX = 0xffffff;

// Stands for "no user" and makes derive_key() leave out the scope step.
constexpr uid_t UID_NONE = static_cast<uid_t>(-1);

size_t align8(size_t n) {
        // Rounds up to a multiple of 8: 44 becomes 48, and 48 stays 48.
        return (n + 7) & ~static_cast<size_t>(7);
}

// Says which secrets go into the key and which optional sections the file has. The writer and the
// parser both take the layout from these flags, so they must agree on them.
struct KeyType {
        vx_id128_t id;
        bool host, tpm2, pubkey, scoped;
};

// The types that may stand at the start of a credential; the automatic modes are left out, so a
// file carrying one is refused as unknown. Each row with a public key also uses the TPM2, and each
// scoped row also uses the host secret. The code relies on both: the public key is used only in
// TPM2 sealing and unsealing, and resolve_auto() gives up on a scoped credential without a host
// secret.
constexpr KeyType storable_key_types[] = {
        {CRED_KEY_NULL, false, false, false, false},
        {CRED_KEY_HOST, true, false, false, false},
        {CRED_KEY_HOST_SCOPED, true, false, false, true},
        {CRED_KEY_TPM2, false, true, false, false},
        {CRED_KEY_TPM2_PK, false, true, true, false},
        {CRED_KEY_HOST_TPM2, true, true, false, false},
        {CRED_KEY_HOST_SCOPED_TPM2, true, true, false, true},
        {CRED_KEY_HOST_TPM2_PK, true, true, true, false},
        {CRED_KEY_HOST_SCOPED_TPM2_PK, true, true, true, true},
};

// Returns an entry of the static table, which the caller must not free, or null for automatic and
// unknown ids.
const KeyType *storable_key_type(vx_id128_t id) {
        for (const KeyType &k : storable_key_types)
                if (vx_id128_equal(k.id, id))
                        return &k;
        return nullptr;
}

bool is_auto(vx_id128_t id) {
        // These are requests to the encrypting side only; resolve_auto() replaces them by a
        // storable type before anything is written.
        return vx_id128_equal(id, CRED_KEY_AUTO) || vx_id128_equal(id, CRED_KEY_AUTO_INITRD) ||
               vx_id128_equal(id, CRED_KEY_AUTO_SCOPED);
}

// Meant to be used as a temporary inside a log call: the buffer lives until the end of the full
// expression, so a pointer to s must not be kept beyond it.
struct Hex {
        char s[VX_ID128_STRING_MAX];
        explicit Hex(vx_id128_t id) { vx_id128_to_string(id, s); }
};

const char *openssl_error_text() {
        // Takes the oldest error off OpenSSL's queue. With a null buffer the text lands in a
        // static one that the next call overwrites, so use it at once.
        return ERR_error_string(ERR_get_error(), nullptr);
}

using OwnedSecretBytes = OwnedSecret<uint8_t>;

// The AES-256 key: SHA-256 over the host secret and the TPM2 secret, then for a scoped type the HMAC with
// the scope record of uid.
int derive_key(const struct iovec &host_key, const struct iovec &tpm2_key, uid_t uid, uint8_t ret[KEY_SIZE]) {
        OwnedEvpMdCtx md{EVP_MD_CTX_new()};
        if (!md)
                return log_oom();
        if (EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to initial SHA256 context.");
        // The host secret goes first and the TPM2 secret second, with no separator; both sides
        // must keep this order or the keys differ. An absent secret has length 0 and is skipped.
        // For the null key type both are absent, so the key depends on no secret at all.
        if (host_key.iov_len > 0 && EVP_DigestUpdate(md.get(), host_key.iov_base, host_key.iov_len) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to hash host key.");
        if (tpm2_key.iov_len > 0 && EVP_DigestUpdate(md.get(), tpm2_key.iov_base, tpm2_key.iov_len) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to hash TPM2 key.");
        uint8_t md_buf[KEY_SIZE];
        unsigned md_size = 0;
        if (EVP_DigestFinal_ex(md.get(), md_buf, &md_size) != 1 || md_size != KEY_SIZE)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to finalize SHA256 hash.");

        // Without a user the plain hash is the key. Both callers set uid to UID_NONE for unscoped
        // types, so this branch is also what keeps a stray uid from changing such a key.
        if (!uid_is_valid(uid)) {
                memcpy(ret, md_buf, KEY_SIZE);
                explicit_bzero_safe(md_buf, sizeof md_buf);
                return 0;
        }

        // The user's name is looked up afresh each time and becomes part of the key. Renaming the
        // user, or moving the file to a machine with another machine ID, therefore yields a
        // different key, and decryption fails at the tag check.
        Owned<struct passwd, free> pw;
        int r = getpwuid_malloc(uid, pw.put());
        if (r < 0) {
                explicit_bzero_safe(md_buf, sizeof md_buf);
                return log_error_errno(r, "Failed to resolve UID %u: %m", uid);
        }
        vx_id128_t machine_id;
        if ((r = vx_id128_get_machine(&machine_id)) < 0) {
                explicit_bzero_safe(md_buf, sizeof md_buf);
                return log_error_errno(r, "Failed to read machine ID: %m");
        }

        // Counts the terminating NUL, which belongs to the record.
        size_t name_size = strlen(pw->pw_name) + 1;
        Owned<uint8_t, free> rec{static_cast<uint8_t *>(malloc(28 + name_size))};
        if (!rec) {
                explicit_bzero_safe(md_buf, sizeof md_buf);
                return log_oom();
        }
        // Record layout: flags at 0, uid at 8, machine ID at 12, name with its NUL at 28. The name
        // "foo" gives 28 + 4 = 32 bytes. The bytes are hashed as they stand, so offsets and byte
        // order are part of the format.
        unaligned_write_le64(rec.get(), SCOPE_FLAGS);
        unaligned_write_le32(rec.get() + 8, uid);
        memcpy(rec.get() + 12, machine_id.bytes, 16);
        memcpy(rec.get() + 28, pw->pw_name, name_size);

        struct iovec data = {rec.get(), 28 + name_size};
        OwnedSecretBytes hmac;
        size_t hmac_size;
        r = openssl_hmac_many("SHA256", md_buf, KEY_SIZE, &data, 1, reinterpret_cast<void **>(hmac.put()), &hmac_size);
        // The hash was the HMAC key and is erased before the result is looked at, so that the
        // error path leaves no copy either.
        explicit_bzero_safe(md_buf, sizeof md_buf);
        if (r < 0)
                return log_error_errno(r, "Failed to calculate HMAC of scope record: %m");
        // The copy below takes KEY_SIZE bytes, so a shorter digest would be read past its end.
        if (hmac_size != KEY_SIZE)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "HMAC of scope record has unexpected size.");
        memcpy(ret, hmac.get(), KEY_SIZE);
        return 0;
}

// The AES key, erased when it goes.
struct DerivedKey {
        uint8_t bytes[KEY_SIZE];
        ~DerivedKey() { explicit_bzero_safe(bytes, sizeof bytes); }
};

// Owns a secret that the library calls store straight into v, and wipes it before freeing. It is
// passed on by reference or through v; copying the struct would free the same buffer twice.
struct SecretIovec {
        struct iovec v = {};
        ~SecretIovec() { erase_and_free(v.iov_base); }
};

// What sealing to the TPM2 gave: the secret and what the credential's TPM2 and public-key sections hold.
struct Tpm2Sealing {
        SecretIovec secret;
        OwnedSecret<void> blob;
        size_t blob_size = 0;
        // The digest the secret is sealed under; it is also stored behind the blob, so that the
        // reader can pass it to the unsealing.
        TPM2B_DIGEST policy = {};
        uint32_t hash_pcr_mask = 0, pubkey_pcr_mask = 0;
        uint16_t bank = 0, primary_alg = 0;
        Owned<void, free> pubkey;
        size_t pubkey_size = 0;

        // An empty secret is the one sign that no sealing took place, whether it was never tried
        // or failed in an automatic mode.
        bool sealed() const { return secret.v.iov_len > 0; }
        bool with_pubkey() const { return sealed() && pubkey_size > 0; }
        // Both section sizes include the padding to 8 bytes. A 200-byte blob with a 32-byte policy
        // takes 20 + 200 + 32 = 252, rounded to 256.
        size_t tpm2_section_size() const { return align8(TPM2_HEADER_SIZE + blob_size + policy.size); }
        size_t pubkey_section_size() const { return align8(PUBKEY_HEADER_SIZE + pubkey_size); }
};

// Seals a fresh TPM2 secret under the current values of the PCRs of hash_pcr_mask and, with a public key, under
// the PCR policies signed by it. An automatic mode goes on without the TPM2 when only the sealing fails.
int seal_to_tpm2(bool automatic, const KeyType *kt, vx_id128_t with_key, const char *tpm2_device,
                 uint32_t hash_pcr_mask, const char *pubkey_path, uint32_t pubkey_pcr_mask, Tpm2Sealing &t) {
        // In an automatic mode kt is null, so automatic has to be tested first. An explicit type
        // without a public key skips the loading, and pubkey_size stays 0.
        if (automatic || kt->pubkey) {
                int r = tpm2_load_pcr_public_key(pubkey_path, t.pubkey.put(), &t.pubkey_size);
                if (r == -ENOENT && !pubkey_path && automatic)
                        log_debug_errno(r, "Failed to read TPM2 PCR public key, proceeding without: %m");
                else if (r < 0)
                        return log_error_errno(r, "Failed read TPM PCR public key: %m");
        }
        // A public-key section must name PCRs, or no reader accepts the credential: a key with an empty mask is
        // of no use.
        if (t.pubkey_size > 0 && pubkey_pcr_mask == 0) {
                if (!automatic)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "No PCRs selected for the TPM2 PCR public key policy.");
                log_debug("No PCRs selected for the TPM2 PCR public key policy, proceeding without the key.");
                t.pubkey.reset();
                t.pubkey_size = 0;
        }
        // Without a key the mask is forced to 0, so that PCRs nobody will sign for don't influence
        // the choice of bank below.
        t.pubkey_pcr_mask = t.pubkey_size > 0 ? pubkey_pcr_mask : 0;
        t.hash_pcr_mask = hash_pcr_mask;

        OwnedTpm2Context c;
        // Failing to open the TPM2 is an error even in an automatic mode; the same goes for all
        // steps up to the sealing itself.
        if (int r = tpm2_context_new_or_warn(tpm2_device, c.put()); r < 0)
                return r;

        TPMI_ALG_HASH bank;
        // The file has room for one bank only, so it must suit the PCRs of both masks together.
        if (int r = tpm2_get_best_pcr_bank(c.get(), hash_pcr_mask | t.pubkey_pcr_mask, &bank); r < 0)
                return log_error_errno(r, "Could not find best pcr bank: %m");
        t.bank = bank;

        Owned<Tpm2PCRValue, free> values;
        size_t n_values = 0;
        // This sets up the entries for the PCRs of the mask, and the next call fills in their
        // values from the TPM2. The signed PCRs are not read here: their policy rests on the
        // public key, not on today's values.
        if (int r = tpm2_pcr_values_from_mask(hash_pcr_mask, bank, values.put(), &n_values); r < 0)
                return log_error_errno(r, "Could not read PCR values: %m");
        if (int r = tpm2_pcr_read_missing_values(c.get(), values.get(), n_values); r < 0)
                return log_error_errno(r, "Could not read PCR values: %m");

        TPM2B_PUBLIC public_ = {};
        if (t.pubkey_size > 0)
                if (int r = tpm2_tpm2b_public_from_pem(t.pubkey.get(), t.pubkey_size, &public_); r < 0)
                        return log_error_errno(r, "Could not convert public key to TPM2B_PUBLIC: %m");

        // 32 is the length of a SHA-256 digest.
        t.policy = {.size = 32};
        if (int r = tpm2_calculate_sealing_policy(values.get(), n_values, t.pubkey_size > 0 ? &public_ : nullptr, false,
                                                  nullptr, &t.policy);
            r < 0)
                return log_error_errno(r, "Could not calculate sealing policy digest: %m");

        struct iovec secret = {};
        struct iovec *blobs = nullptr;
        size_t n_blobs = 0;
        int r = tpm2_seal(c.get(), 0, &t.policy, 1, nullptr, &secret, &blobs, &n_blobs, &t.primary_alg, nullptr);
        // For an automatic mode this is the fallback. t.secret is still empty, so sealed() is
        // false and resolve_auto() picks a type without the TPM2; the key data is dropped so that
        // t describes no half-made sealing.
        if (r < 0) {
                if (!automatic)
                        return log_error_errno(r, "Failed to seal to TPM2: %m");
                if (vx_id128_equal(with_key, CRED_KEY_AUTO_INITRD))
                        log_warning("TPM2 present and used, but we didn't manage to talk to it. Credential will be "
                                    "refused if SecureBoot is enabled.");
                log_notice_errno(r, "TPM2 sealing didn't work, continuing without TPM2: %m");
                t.pubkey.reset();
                t.pubkey_size = 0;
                t.pubkey_pcr_mask = 0;
                return 0;
        }
        // From here t owns the secret, so the error return below also wipes and frees it.
        t.secret.v = secret;
        // One policy was passed, so one blob must come back; the format has a place for just one.
        assert_se(n_blobs == 1);
        t.blob.reset(blobs[0].iov_base);
        t.blob_size = blobs[0].iov_len;
        // Frees only the array: the blob's buffer was handed to t.blob just before.
        free(blobs);
        // The reader applies the same limits in check_structure(), so a larger blob or policy
        // would make a file that can't be opened again.
        if (t.blob_size > CREDENTIAL_FIELD_SIZE_MAX || t.policy.size > CREDENTIAL_FIELD_SIZE_MAX)
                return log_error_errno(SYNTHETIC_ERRNO(EOVERFLOW), "TPM2 blob or policy hash too large.");
        return 0;
}

// The storable key type an automatic mode resolves to, or CRED_KEY_AUTO when no key is available.
vx_id128_t resolve_auto(vx_id128_t with_key, bool host, bool tpm2, bool pubkey) {
        // The host secret plays no part in this mode. Without the TPM2 it falls back to the null
        // key, which check_null_key() accepts or refuses at decryption depending on the machine.
        if (vx_id128_equal(with_key, CRED_KEY_AUTO_INITRD))
                return tpm2 ? (pubkey ? CRED_KEY_TPM2_PK : CRED_KEY_TPM2) : CRED_KEY_NULL;
        // A scoped type needs the host secret, so a working TPM2 alone is not enough and the
        // result is CRED_KEY_AUTO, which the caller turns into an error.
        if (vx_id128_equal(with_key, CRED_KEY_AUTO_SCOPED)) {
                if (!host)
                        return CRED_KEY_AUTO;
                if (!tpm2)
                        return CRED_KEY_HOST_SCOPED;
                return pubkey ? CRED_KEY_HOST_SCOPED_TPM2_PK : CRED_KEY_HOST_SCOPED_TPM2;
        }
        // For the plain automatic mode: host secret and TPM2 together if both exist, else the one
        // there is. A host secret without TPM2 gives CRED_KEY_HOST, and neither gives
        // CRED_KEY_AUTO.
        if (host && tpm2)
                return pubkey ? CRED_KEY_HOST_TPM2_PK : CRED_KEY_HOST_TPM2;
        if (tpm2)
                return pubkey ? CRED_KEY_TPM2_PK : CRED_KEY_TPM2;
        return host ? CRED_KEY_HOST : CRED_KEY_AUTO;
}

int log_timestamp_included(const char *what, usec_t t) {
        char buf[FORMAT_TIMESTAMP_MAX];
        log_debug("Including %s '%s' in encrypted credential.", what,
                  format_timestamp_style(buf, sizeof buf, t, TIMESTAMP_PRETTY) ?: "n/a");
        return 0;
}

} // namespace

// Gathers the secrets first, because the final key type decides which sections the file has and
// where they start. The header and sections are written in clear and authenticated as additional
// data; metadata and payload follow as one ciphertext, with the tag last. The caller owns the
// buffer in ret, which is written only on success.
int encrypt_credential_and_warn(vx_id128_t with_key, const char *name, usec_t timestamp, usec_t not_after,
                                const char *tpm2_device, uint32_t tpm2_hash_pcr_mask, const char *tpm2_pubkey_path,
                                uint32_t tpm2_pubkey_pcr_mask, uid_t uid, const struct iovec *input,
                                CredentialCryptFlags flags, struct iovec *ret) {
        assert_se(input && iovec_is_valid(input));
        assert_se(ret);

        // Null for an automatic mode until the type is resolved further down; the code in between
        // tests for that before using it.
        const KeyType *kt = storable_key_type(with_key);
        bool automatic = is_auto(with_key);
        if (!kt && !automatic)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid key type: %s", Hex(with_key).s);

        if (name && !credential_name_valid(name))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid credential name: %s", name);

        // Checked only when both times are given, as USEC_INFINITY stands for a time left out.
        if (timestamp != USEC_INFINITY && not_after != USEC_INFINITY) {
                if (not_after < timestamp)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "Credential is invalidated before it is valid (%" PRIu64 " < %" PRIu64
                                               ").",
                                               not_after, timestamp);
                // A reader refuses a credential whose validity ends the moment it begins: don't make one.
                if (not_after == timestamp)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "Credential is invalidated the moment it becomes valid (%" PRIu64
                                               " = %" PRIu64 ").",
                                               not_after, timestamp);
        }

        if (name)
                log_debug("Including credential name '%s' in encrypted credential.", name);
        if (timestamp != USEC_INFINITY)
                log_timestamp_included("timestamp", timestamp);
        if (not_after != USEC_INFINITY)
                log_timestamp_included("not-after timestamp", not_after);

        // A scoped credential can't be made without knowing the user, so this is settled before
        // any secret is fetched or created.
        bool scoped = vx_id128_equal(with_key, CRED_KEY_AUTO_SCOPED) || (kt && kt->scoped);
        if (scoped && !uid_is_valid(uid))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Scoped credential key type %s selected, but no UID specified.",
                                       Hex(with_key).s);
        // A uid given along with an unscoped type is dropped; otherwise derive_key() would mix it
        // in and the reader would arrive at another key.
        if (!scoped)
                uid = UID_NONE;

        SecretIovec host_key;
        // The initrd mode leaves the host secret out; the other automatic modes try it, and
        // explicit types follow their table entry.
        bool want_host = (automatic && !vx_id128_equal(with_key, CRED_KEY_AUTO_INITRD)) || (kt && kt->host);
        if (want_host) {
                // A missing host secret may be created here, unlike in decryption. An automatic
                // mode won't take one from a temporary file system, as a secret lost at reboot
                // would make the credential unreadable; -ENOMEDIUM then leaves host_key empty and
                // the search for a key goes on.
                CredentialSecretFlags sflags = CREDENTIAL_SECRET_GENERATE | CREDENTIAL_SECRET_WARN_NOT_ENCRYPTED;
                if (automatic)
                        sflags |= CREDENTIAL_SECRET_FAIL_ON_TEMPORARY_FS;
                int r = get_credential_host_secret(sflags, &host_key.v);
                if (r == -ENOMEDIUM && automatic)
                        log_debug_errno(r, "Credential host secret location on temporary file system, not using.");
                else if (r < 0)
                        return log_error_errno(r, "Failed to determine local credential host secret: %m");
        }

        // An explicit TPM2 type goes ahead without this test and reports its own errors. An
        // automatic mode wants every support bit set, so partial support counts as none.
        bool use_tpm2 = kt && kt->tpm2;
        if (automatic) {
                use_tpm2 = tpm2_support_full(Tpm2Support(0xff)) == Tpm2Support(0xff);
                if (!use_tpm2)
                        log_debug("System lacks TPM2 support or running in a container, not attempting to use TPM2.");
        }
        Tpm2Sealing tpm2;
        if (use_tpm2)
                if (int r = seal_to_tpm2(automatic, kt, with_key, tpm2_device, tpm2_hash_pcr_mask, tpm2_pubkey_path,
                                         tpm2_pubkey_pcr_mask, tpm2);
                    r < 0)
                        return r;

        vx_id128_t id = with_key;
        if (automatic) {
                // The decision rests on what was really obtained, not on what was asked for, so it
                // has to come after both the host secret and the sealing.
                id = resolve_auto(with_key, host_key.v.iov_len > 0, tpm2.sealed(), tpm2.with_pubkey());
                if (vx_id128_equal(id, CRED_KEY_AUTO))
                        return log_error_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "TPM2 not available and host key located on temporary file system, no "
                                               "encryption key available.");
                // Never null from here on, since each result of resolve_auto() other than
                // CRED_KEY_AUTO is in the table.
                kt = storable_key_type(id);
        }

        // Only a warning: the file is still made, and whether it is accepted is up to the reader.
        if (vx_id128_equal(id, CRED_KEY_NULL) && !(flags & CREDENTIAL_ACCEPT_NULL_KEY))
                log_warning("Using a null key for encryption and signing. Confidentiality or authenticity will not be "
                            "provided.");

        DerivedKey key;
        if (int r = derive_key(host_key.v, tpm2.secret.v, uid, key.bytes); r < 0)
                return r;

        const EVP_CIPHER *cipher = EVP_aes_256_gcm();
        size_t key_len = EVP_CIPHER_get_key_length(cipher), block = EVP_CIPHER_get_block_size(cipher),
               iv_len = EVP_CIPHER_get_iv_length(cipher);
        assert_se(key_len == KEY_SIZE);
        assert_se(block >= 1 && block <= CREDENTIAL_FIELD_SIZE_MAX);
        assert_se(iv_len <= CREDENTIAL_FIELD_SIZE_MAX);

        size_t name_size = name ? strlen(name) : 0;
        // Offsets follow from the type. For a 12-byte IV the sections start at align8(32 + 12) =
        // 48; a type without the TPM2 has an empty TPM2 section, and so on. aad_size ends after
        // the scope section, where the ciphertext begins.
        const size_t tpm2_off = align8(HEADER_SIZE + iv_len);
        const size_t pubkey_off = tpm2_off + (kt->tpm2 ? tpm2.tpm2_section_size() : 0);
        const size_t scope_off = pubkey_off + (kt->pubkey ? tpm2.pubkey_section_size() : 0);
        size_t p = scope_off;
        size_t aad_size = p + (kt->scoped ? SCOPE_SIZE : 0);
        size_t meta_size = align8(METADATA_HEADER_SIZE + name_size);
        // An upper bound, with one spare block each for the update and the final step. A host key
        // file named "foo" with 10 bytes of input gets 48 + 24 + 10 + 2 + 16 = 100 bytes, of which
        // 98 are used.
        size_t output_size = aad_size + meta_size + input->iov_len + 2 * block + TAG_SIZE;

        // Zeroed memory matters here: the alignment gaps are never written, yet they are
        // authenticated and end up in the file.
        OwnedSecretBytes out{static_cast<uint8_t *>(calloc(1, output_size))};
        if (!out)
                return log_oom();
        uint8_t *o = out.get();
        // The id comes first, since the reader needs it to know which sections to expect.
        memcpy(o, id.bytes, 16);
        unaligned_write_le32(o + 16, key_len);
        unaligned_write_le32(o + 20, block);
        unaligned_write_le32(o + 24, iv_len);
        unaligned_write_le32(o + 28, TAG_SIZE);
        // The same secrets give the same key for many credentials, and GCM breaks down when an IV
        // is used twice with one key, so each file needs a fresh one.
        if (iv_len > 0)
                if (int r = crypto_random_bytes(o + HEADER_SIZE, iv_len); r < 0)
                        return log_error_errno(r, "Failed to acquired randomized IV: %m");
        // The sections must be written in the order in which check_structure() steps through them:
        // TPM2, public key, scope.
        if (kt->tpm2) {
                uint8_t *t = o + tpm2_off;
                unaligned_write_le64(t, tpm2.hash_pcr_mask);
                unaligned_write_le16(t + 8, tpm2.bank);
                unaligned_write_le16(t + 10, tpm2.primary_alg);
                unaligned_write_le32(t + 12, tpm2.blob_size);
                unaligned_write_le32(t + 16, tpm2.policy.size);
                memcpy(t + TPM2_HEADER_SIZE, tpm2.blob.get(), tpm2.blob_size);
                // The policy follows the blob without a gap; padding comes only at the end of the
                // section, as align8() in the size functions assumes.
                memcpy(t + TPM2_HEADER_SIZE + tpm2.blob_size, tpm2.policy.buffer, tpm2.policy.size);
        }
        if (kt->pubkey) {
                uint8_t *t = o + pubkey_off;
                unaligned_write_le64(t, tpm2.pubkey_pcr_mask);
                unaligned_write_le32(t + 8, tpm2.pubkey_size);
                memcpy(t + PUBKEY_HEADER_SIZE, tpm2.pubkey.get(), tpm2.pubkey_size);
        }
        if (kt->scoped)
                unaligned_write_le64(o + scope_off, SCOPE_FLAGS);

        OwnedEvpCipherCtx ctx{EVP_CIPHER_CTX_new()};
        if (!ctx)
                return log_error_errno(SYNTHETIC_ERRNO(ENOMEM), "Failed to allocate encryption object: %s",
                                       openssl_error_text());
        // Uses the cipher's default IV length, which is the iv_len stored in the header.
        if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.bytes, o + HEADER_SIZE) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to initialize encryption context: %s",
                                       openssl_error_text());

        int l;
        // A null output pointer marks the data as additional: authenticated but not encrypted. It
        // has to come before any plaintext. Changing any byte from the type id to the scope flags
        // then makes decryption fail.
        if (EVP_EncryptUpdate(ctx.get(), nullptr, &l, o, aad_size) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to write AAD data: %s", openssl_error_text());
        p = aad_size;

        // Zeroed so that the padding behind the name holds no stray memory. A 3-byte name gives 20
        // + 3 = 23, padded to 24.
        OwnedSecretBytes meta{static_cast<uint8_t *>(calloc(1, meta_size))};
        if (!meta)
                return log_oom();
        // A time left out is stored as USEC_INFINITY, which check_metadata() reads as "no limit".
        unaligned_write_le64(meta.get(), timestamp);
        unaligned_write_le64(meta.get() + 8, not_after);
        unaligned_write_le32(meta.get() + 16, name_size);
        // Stored without a NUL; the reader relies on name_size alone. A size of 0 means the
        // credential may be used under any name.
        if (name_size > 0)
                memcpy(meta.get() + METADATA_HEADER_SIZE, name, name_size);
        if (EVP_EncryptUpdate(ctx.get(), o + p, &l, meta.get(), meta_size) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to encrypt metadata header: %s",
                                       openssl_error_text());
        p += l;

        // An empty payload is allowed, and the ciphertext is then just the metadata.
        if (input->iov_len > 0) {
                if (EVP_EncryptUpdate(ctx.get(), o + p, &l, static_cast<const uint8_t *>(input->iov_base),
                                      input->iov_len) != 1)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to encrypt data: %s",
                                               openssl_error_text());
                p += l;
        }
        if (EVP_EncryptFinal_ex(ctx.get(), o + p, &l) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to finalize data encryption: %s",
                                       openssl_error_text());
        p += l;
        // The tag exists only once the final step has run.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, o + p) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to get tag: %s", openssl_error_text());
        p += TAG_SIZE;
        assert_se(p <= output_size);

        if (input->iov_len > 0) {
                // An estimate of the Base64 length without padding: 98 bytes give (392 + 2) / 3 =
                // 131. The check for empty input above also prevents a division by zero.
                size_t base64_size = (4 * p + 2) / 3;
                log_debug("Input of %zu bytes grew to output of %zu bytes (+%2zu%%).", input->iov_len, base64_size,
                          base64_size * 100 / input->iov_len - 100);
        }

        *ret = {out.release(), p};
        return 0;
}

namespace {

// The sections after the main header, found by the structural checks.
struct ParsedCredential {
        // The iovecs in here point into the input buffer and own nothing, so the input has to
        // outlive this struct.
        const KeyType *kt;
        size_t iv_size;
        size_t aad_size; // where the ciphertext begins
        // The TPM2 section.
        uint32_t hash_pcr_mask;
        uint16_t bank, primary_alg;
        struct iovec blob, policy;
        // The public-key section.
        uint32_t pubkey_pcr_mask;
        struct iovec pubkey;
};

int too_short() {
        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Encrypted file too short.");
}

// Every size read from the input is checked against what is left of it before it is used to step ahead.
int check_structure(const uint8_t *d, size_t n, const KeyType *kt, ParsedCredential *ret) {
        // The caller has made sure of the 16 id bytes only, so the rest of the fixed header must
        // be checked before it is read.
        if (n < HEADER_SIZE)
                return too_short();
        // Key and tag size must match exactly; the block size is only bounded here and compared
        // with the cipher's in decrypt_gcm().
        if (unaligned_read_le32(d + 16) != KEY_SIZE)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Unexpected key size in header.");
        uint32_t block = unaligned_read_le32(d + 20), iv = unaligned_read_le32(d + 24);
        if (block < 1 || block > CREDENTIAL_FIELD_SIZE_MAX)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Unexpected block size in header.");
        if (iv > CREDENTIAL_FIELD_SIZE_MAX)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "IV size too large.");
        if (unaligned_read_le32(d + 28) != TAG_SIZE)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Unexpected tag size in header.");

        size_t p = align8(HEADER_SIZE + iv);
        // The least that must follow each section. A plain host credential with a 12-byte IV needs
        // 48 + 24 + 16 = 88 bytes. The extra 4 on the TPM2 and public-key headers pad 20 to 24 and
        // 12 to 16. The test below thereby ensures that each fixed section header can be read.
        size_t after_pk = (kt->scoped ? SCOPE_SIZE : 0) + METADATA_MIN + TAG_SIZE;
        size_t after_tpm2 = (kt->pubkey ? PUBKEY_HEADER_SIZE + 4 : 0) + after_pk;
        if (n < p + (kt->tpm2 ? TPM2_HEADER_SIZE + 4 : 0) + after_tpm2)
                return too_short();

        if (kt->tpm2) {
                const uint8_t *t = d + p;
                // Compared as a full 64-bit number before it is narrowed, so that high bits are
                // refused and not cut off.
                if (unaligned_read_le64(t) > PCR_MASK_MAX)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "TPM2 PCR mask out of range.");
                uint16_t bank = unaligned_read_le16(t + 8), primary = unaligned_read_le16(t + 10);
                // Bank and algorithm must be among the listed values before they are passed on to
                // the unsealing.
                if (!IN_SET(bank, 0x0004, 0x000B, 0x000C, 0x000D))
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "TPM2 PCR bank invalid or not supported");
                if (!IN_SET(primary, 0x0001, 0x0023))
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "TPM2 primary key algorithm invalid or not supported.");
                uint32_t blob = unaligned_read_le32(t + 12), policy = unaligned_read_le32(t + 16);
                // Both sizes are bounded before they are added, so that the sum below can't wrap
                // and hide an oversized section.
                if (blob > CREDENTIAL_FIELD_SIZE_MAX)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Unexpected TPM2 blob size.");
                if (policy > CREDENTIAL_FIELD_SIZE_MAX)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Unexpected TPM2 policy hash size.");
                size_t end = p + align8(TPM2_HEADER_SIZE + blob + policy);
                // The first test guards the second: with end beyond n, the unsigned n - end would
                // wrap to a huge number and pass.
                if (end > n || n - end < after_tpm2)
                        return too_short();
                ret->hash_pcr_mask = static_cast<uint32_t>(unaligned_read_le64(t));
                ret->bank = bank;
                ret->primary_alg = primary;
                // struct iovec has no const form, hence the casts; the data is still the caller's
                // input.
                ret->blob = {const_cast<uint8_t *>(t + TPM2_HEADER_SIZE), blob};
                ret->policy = {const_cast<uint8_t *>(t + TPM2_HEADER_SIZE + blob), policy};
                p = end;
        }

        if (kt->pubkey) {
                const uint8_t *t = d + p;
                uint64_t mask = unaligned_read_le64(t);
                // Unlike the TPM2 section's mask, this one must not be 0; seal_to_tpm2() keeps to
                // the same rule when writing.
                if (mask == 0 || mask > PCR_MASK_MAX)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "TPM2 PCR mask out of range.");
                uint32_t size = unaligned_read_le32(t + 8);
                if (size > CREDENTIAL_PUBLIC_KEY_SIZE_MAX)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Unexpected public key size.");
                size_t end = p + align8(PUBKEY_HEADER_SIZE + size);
                if (end > n || n - end < after_pk)
                        return too_short();
                ret->pubkey_pcr_mask = static_cast<uint32_t>(mask);
                ret->pubkey = {const_cast<uint8_t *>(t + PUBKEY_HEADER_SIZE), size};
                p = end;
        }

        ret->kt = kt;
        ret->iv_size = iv;
        // For a scoped type this still points at the scope section; check_scope() moves it on.
        ret->aad_size = p;
        return 0;
}

// The scope section, checked once the key material is at hand.
int check_scope(const uint8_t *d, size_t n, ParsedCredential &c) {
        if (!c.kt->scoped)
                return 0;
        // The 8 bytes can be read because check_structure() kept room for the scope section when
        // it checked the remaining length.
        if (unaligned_read_le64(d + c.aad_size) != SCOPE_FLAGS)
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Scoped credential with unsupported flags.");
        if (n - c.aad_size < SCOPE_SIZE + METADATA_MIN + TAG_SIZE)
                return too_short();
        // The scope section belongs to the authenticated data, so decrypt_gcm() would start 8
        // bytes too early without this step.
        c.aad_size += SCOPE_SIZE;
        return 0;
}

int check_null_key(CredentialCryptFlags flags) {
        // The order decides the outcome: an explicit permission wins; else a machine without TPM2
        // accepts; with a TPM2, Secure Boot makes it a refusal, and without Secure Boot there is a
        // warning only.
        if (flags & CREDENTIAL_ACCEPT_NULL_KEY)
                return 0;
        if (!efi_has_tpm2()) {
                log_debug("Credential uses fixed key for use when TPM2 is absent, and TPM2 indeed is absent. "
                          "Accepting.");
                return 0;
        }
        // A null key proves nothing about who made the file, so on a machine that could have used
        // its TPM2 it would let a forged credential into a verified boot.
        if (is_efi_secure_boot())
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Credential uses fixed key for fallback use when TPM2 is absent — but TPM2 "
                                       "is present, and SecureBoot is enabled, refusing.");
        // Without Secure Boot nothing vouches for what booted: initrd credentials made without a TPM2 rely on this.
        log_warning("Credential uses fixed key for use when TPM2 is absent, but TPM2 is present! Accepting anyway, "
                    "since SecureBoot is disabled.");
        return 0;
}

int decrypt_gcm(const uint8_t *d, size_t n, const ParsedCredential &c, const uint8_t key[KEY_SIZE],
                OwnedSecretBytes &plain, size_t *ret_plain_size) {
        const EVP_CIPHER *cipher = EVP_aes_256_gcm();
        // These numbers come from the file, while the cipher is fixed; a mismatch means that the
        // file was made for another format.
        if (static_cast<uint32_t>(EVP_CIPHER_get_key_length(cipher)) != unaligned_read_le32(d + 16))
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Unexpected key size in header.");
        if (static_cast<uint32_t>(EVP_CIPHER_get_block_size(cipher)) != unaligned_read_le32(d + 20))
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Unexpected block size in header.");

        OwnedEvpCipherCtx ctx{EVP_CIPHER_CTX_new()};
        if (!ctx)
                return log_error_errno(SYNTHETIC_ERRNO(ENOMEM), "Failed to allocate decryption object: %s",
                                       openssl_error_text());
        // Set up in two steps, because the IV length has to be known before the IV itself is
        // loaded. Given all at once, the cipher would take its default length, whatever the header
        // says.
        if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to initialize decryption context: %s",
                                       openssl_error_text());
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, c.iv_size, nullptr) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to set IV size on decryption context: %s",
                                       openssl_error_text());
        if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, d + HEADER_SIZE) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to set IV and key: %s", openssl_error_text());

        int l;
        // Must cover the same bytes as in encryption, from the id up to aad_size, or the tag won't
        // match.
        if (EVP_DecryptUpdate(ctx.get(), nullptr, &l, d, c.aad_size) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to write AAD data: %s", openssl_error_text());

        // Can't wrap: the length checks left at least METADATA_MIN + TAG_SIZE behind aad_size. In
        // a 98-byte file with aad_size 48 it is 34: 24 of metadata and 10 of payload.
        size_t cipher_size = n - c.aad_size - TAG_SIZE;
        plain.reset(static_cast<uint8_t *>(malloc(cipher_size + 1)));
        if (!plain)
                return -ENOMEM;
        if (EVP_DecryptUpdate(ctx.get(), plain.get(), &l, d + c.aad_size, cipher_size) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to decrypt data: %s", openssl_error_text());
        size_t plain_size = l;

        // The expected tag has to be in place before the final step compares it. The cast is for
        // the call's signature; setting a tag only reads it.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, const_cast<uint8_t *>(d + n - TAG_SIZE)) !=
            1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to set tag: %s", openssl_error_text());
        // Until this succeeds the decrypted bytes are unverified and must not be used. A wrong
        // host secret, another user and a changed byte in header or data all show up here alike,
        // as -EBADMSG.
        if (EVP_DecryptFinal_ex(ctx.get(), plain.get() + plain_size, &l) != 1)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Decryption failed (incorrect key?): %s",
                                       openssl_error_text());
        *ret_plain_size = plain_size + l;
        return 0;
}

// A boolean variable that lets a check be waived: false waives it, true or unset keeps it.
bool check_waived(const char *env, const char *waived_message) {
        // Waiving takes a clear "false". An unset variable (-ENXIO) keeps the check silently, and
        // an unreadable value is logged and keeps it too.
        int r = secure_getenv_bool(env);
        if (r == 0) {
                log_debug("%s", waived_message);
                return true;
        }
        if (r < 0 && r != -ENXIO)
                log_debug_errno(r, "Failed to parse $%s: %m", env);
        return false;
}

int check_metadata(const uint8_t *plain, size_t plain_size, const char *validate_name, usec_t validate_timestamp,
                   size_t *ret_payload_offset) {
        // Runs on authenticated plaintext, but the sizes in it are still checked before use. This
        // one covers the fixed fields read below.
        if (plain_size < METADATA_MIN)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Metadata header incomplete.");
        usec_t timestamp = unaligned_read_le64(plain), not_after = unaligned_read_le64(plain + 8);
        // Equal times are refused as well, matching the check on the encrypting side.
        if (timestamp != USEC_INFINITY && not_after != USEC_INFINITY && timestamp >= not_after)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Timestamps of credential are not in order, refusing.");
        uint32_t name_size = unaligned_read_le32(plain + 16);
        // Bounding the name first keeps the sum below small; only then is it compared with what
        // was really decrypted.
        if (name_size > CREDENTIAL_NAME_MAX)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Embedded credential name too long, refusing.");
        size_t meta_size = align8(METADATA_HEADER_SIZE + name_size);
        if (plain_size < meta_size)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Metadata header incomplete.");

        OwnedStr embedded;
        // Without a name in the file, embedded stays null and the comparison below is skipped.
        if (name_size > 0) {
                if (int r = make_cstring(reinterpret_cast<const char *>(plain + METADATA_HEADER_SIZE), name_size,
                                         MAKE_CSTRING_NO_NUL, embedded.put());
                    r < 0)
                        return log_error_errno(r, "Unable to convert embedded credential name to C string: %m");
                // The name is checked again on reading, because it may come from a writer with
                // other rules.
                if (!credential_name_valid(embedded.get()))
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "Embedded credential name is not valid, refusing.");
        }

        if (embedded && validate_name && !streq(embedded.get(), validate_name)) {
                // Built in advance because check_waived() logs it when the check is waived. The
                // override applies to the name alone; the time limit has its own variable.
                OwnedStr waived{strjoin("Embedded credential name '", embedded.get(),
                                        "' does not match expected name '", validate_name,
                                        "', but configured to use credential anyway.")};
                if (!waived)
                        return log_oom();
                if (!check_waived("VEXMORA_CREDENTIAL_VALIDATE_NAME", waived.get()))
                        return log_error_errno(SYNTHETIC_ERRNO(EREMOTE),
                                               "Embedded credential name '%s' does not match filename '%s', refusing.",
                                               embedded.get(), validate_name);
        }

        // Passing USEC_INFINITY turns the time checks off.
        if (validate_timestamp != USEC_INFINITY) {
                // A start time in the future is only logged, because a clock that runs behind
                // would otherwise lock out good credentials.
                if (timestamp != USEC_INFINITY && timestamp > validate_timestamp)
                        log_debug("Credential timestamp is from the future, assuming clock skew.");
                // The last moment still counts: a credential is refused only once not_after lies
                // before the given time. The variable is looked up only when the time has passed.
                if (not_after != USEC_INFINITY && not_after < validate_timestamp &&
                    !check_waived(
                            "VEXMORA_CREDENTIAL_VALIDATE_NOT_AFTER",
                            "Credential not-after timestamp has passed, but configured to use credential anyway."))
                        return log_error_errno(SYNTHETIC_ERRNO(ESTALE), "Credential's time passed, refusing to use.");
        }

        *ret_payload_offset = meta_size;
        return 0;
}

} // namespace

// The type id decides everything that follows. Policy and length checks come first, then the
// secrets are fetched, the key is derived, the data is decrypted and verified, and only then are
// name and times looked at. Nothing is stored in ret unless all of it succeeds.
int decrypt_credential_and_warn(const char *validate_name, usec_t validate_timestamp, const char *tpm2_device,
                                const char *tpm2_signature_path, uid_t uid, const struct iovec *input,
                                CredentialCryptFlags flags, struct iovec *ret) {
        assert_se(input && iovec_is_valid(input));
        assert_se(ret);

        const uint8_t *d = static_cast<const uint8_t *>(input->iov_base);
        size_t n = input->iov_len;
        if (n < sizeof(vx_id128_t))
                return too_short();

        vx_id128_t id;
        memcpy(id.bytes, d, sizeof id.bytes);
        const KeyType *kt = storable_key_type(id);
        if (!kt)
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unknown encryption format, or corrupted data.");

        OwnedJsonVariant signature;
        // The signature is loaded ahead of the TPM2 work, so a missing one is reported without
        // touching the device.
        if (kt->pubkey)
                if (int r = tpm2_load_pcr_signature(tpm2_signature_path, signature.put()); r < 0)
                        return log_error_errno(r, "Failed to load pcr signature: %m");

        bool null_key = vx_id128_equal(id, CRED_KEY_NULL);
        if (null_key)
                if (int r = check_null_key(flags); r < 0)
                        return r;

        if (kt->scoped && !uid_is_valid(uid))
                return log_error_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE),
                                       "Encrypted file is scoped to a user, but no user selected.");
        // Asking for a user's credential and getting a system-wide one is refused unless the flag
        // allows any scope. In that case uid must be reset, as the file was encrypted with an
        // unscoped key.
        if (!kt->scoped) {
                if (uid_is_valid(uid) && !(flags & CREDENTIAL_ACCEPT_ANY_SCOPE))
                        return log_error_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE),
                                               "Encrypted file is scoped to the system, but user scope selected.");
                uid = UID_NONE;
        }

        ParsedCredential c = {};
        if (int r = check_structure(d, n, kt, &c); r < 0)
                return r;

        SecretIovec tpm2_key;
        if (kt->tpm2) {
                OwnedTpm2Context tpm;
                if (int r = tpm2_context_new(tpm2_device, tpm.put()); r < 0)
                        return r;
                // The PCR mask, bank, algorithm, blob and policy come from the file as stored at
                // sealing. If the PCRs have changed since, the policy no longer holds and the TPM2
                // keeps the secret back.
                if (int r = tpm2_unseal(tpm.get(), c.hash_pcr_mask, c.bank, kt->pubkey ? &c.pubkey : nullptr,
                                        c.pubkey_pcr_mask, signature.get(), nullptr, nullptr, c.primary_alg, &c.blob, 1,
                                        &c.policy, 1, nullptr, &tpm2_key.v);
                    r < 0)
                        return log_error_errno(r, "Failed to unseal secret using TPM2: %m");
        }

        // Has to run before decrypt_gcm(), since it moves aad_size past the scope section.
        if (int r = check_scope(d, n, c); r < 0)
                return r;

        SecretIovec host_key;
        // No flag to create the secret: a newly made one could never open an existing credential,
        // so a missing secret is an error here.
        if (kt->host)
                if (int r = get_credential_host_secret(CredentialSecretFlags(0), &host_key.v); r < 0)
                        return log_error_errno(r, "Failed to determine local credential key: %m");

        if (null_key && !(flags & CREDENTIAL_ACCEPT_NULL_KEY))
                log_warning("Warning: using a null key for decryption and authentication. Confidentiality or "
                            "authenticity are not provided.");

        DerivedKey key;
        // The type's flags decide which of the two secrets are filled, so an unused one is empty
        // and adds nothing, just as in encryption.
        if (int r = derive_key(host_key.v, tpm2_key.v, uid, key.bytes); r < 0)
                return r;

        OwnedSecretBytes plain;
        size_t plain_size = 0;
        if (int r = decrypt_gcm(d, n, c, key.bytes, plain, &plain_size); r < 0)
                return r;

        size_t offset = 0;
        if (int r = check_metadata(plain.get(), plain_size, validate_name, validate_timestamp, &offset); r < 0)
                return r;

        // May be 0 for an empty payload; check_metadata() has made sure that offset is not beyond
        // plain_size.
        size_t payload_size = plain_size - offset;
        // The payload gets a buffer of its own, because it starts in the middle of the plaintext
        // and the caller needs a pointer it can free. The extra byte also keeps the request
        // nonzero for an empty payload.
        uint8_t *payload = static_cast<uint8_t *>(malloc(payload_size + 1));
        if (!payload)
                return log_oom();
        memcpy(payload, plain.get() + offset, payload_size);
        // The NUL lets callers use the payload as a string; it isn't counted in the returned
        // length.
        payload[payload_size] = 0;
        *ret = {payload, payload_size};
        return 0;
}
