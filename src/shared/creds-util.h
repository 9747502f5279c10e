// Credentials handed to services: names and the directories they are found in, the host secret, the
// encrypted credential format, encryption and decryption in-process and through the credential service.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "macro.h"
#include "time-util.h"
#include "vexmora/vx-id128.h"

// Bounds the block size, the IV size, the TPM2 blob and the policy hash of a credential.
#define CREDENTIAL_FIELD_SIZE_MAX (16U * 1024U)
// The embedded name and the PCR public key.
#define CREDENTIAL_NAME_MAX 255U
#define CREDENTIAL_PUBLIC_KEY_SIZE_MAX (1024U * 1024U)

// The key type identifiers: the first 16 bytes of every credential, in storage order.
#define CREDENTIAL_ID128(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p)                                               \
        ((vx_id128_t){.bytes = {0x##a, 0x##b, 0x##c, 0x##d, 0x##e, 0x##f, 0x##g, 0x##h, 0x##i, 0x##j, 0x##k, 0x##l,    \
                                0x##m, 0x##n, 0x##o, 0x##p}})
#define CRED_KEY_NULL CREDENTIAL_ID128(05, 84, 69, da, f6, f5, 43, 24, 80, 05, 49, da, 0f, 8e, a2, fb)
#define CRED_KEY_HOST CREDENTIAL_ID128(5a, 1c, 6a, 86, df, 9d, 40, 96, b1, d5, a6, 5e, 08, 62, f1, 9a)
#define CRED_KEY_HOST_SCOPED CREDENTIAL_ID128(55, b9, ed, 1d, 38, 59, 4d, 43, a8, 31, 9d, 2e, bb, 33, 2a, c6)
#define CRED_KEY_TPM2 CREDENTIAL_ID128(0c, 7c, c0, 7b, 11, 76, 45, 91, 9c, 4b, 0b, ea, 08, bc, 20, fe)
#define CRED_KEY_TPM2_PK CREDENTIAL_ID128(fa, f7, eb, 93, 41, e3, 41, 2c, a1, a4, 36, f9, 5a, 29, 36, 2f)
#define CRED_KEY_HOST_TPM2 CREDENTIAL_ID128(93, a8, 94, 09, 48, 74, 44, 90, 90, ca, f2, fc, 93, ca, b5, 53)
#define CRED_KEY_HOST_SCOPED_TPM2 CREDENTIAL_ID128(ef, 4a, c1, 36, 79, a9, 48, 0e, a7, db, 68, 89, 7f, 9f, 16, 5d)
#define CRED_KEY_HOST_TPM2_PK CREDENTIAL_ID128(af, 49, 50, a8, 49, 13, 4e, b1, a7, 38, 46, 30, 4f, f3, 0c, 05)
#define CRED_KEY_HOST_SCOPED_TPM2_PK CREDENTIAL_ID128(ad, bc, 4c, a3, ef, b6, 42, 01, ba, 88, 1b, 6f, 2e, 40, 95, ea)
// Requests to pick one of the above; never stored.
#define CRED_KEY_AUTO CREDENTIAL_ID128(a2, 19, cb, 07, 85, b2, 4c, 04, b1, 6d, 18, ca, b9, d2, ee, 01)
#define CRED_KEY_AUTO_INITRD CREDENTIAL_ID128(02, dc, 8e, de, 3a, 02, 43, ab, a9, ec, 54, 9c, 05, e6, a0, 71)
#define CRED_KEY_AUTO_SCOPED CREDENTIAL_ID128(23, 88, 96, 85, 6f, 74, 48, 8a, 9c, 78, 6f, 6a, b0, e7, 3b, 6a)

typedef enum CredentialCryptFlags : unsigned {
        CREDENTIAL_ACCEPT_NULL_KEY = 1 << 0,
        CREDENTIAL_ACCEPT_ANY_SCOPE = 1 << 1,
} CredentialCryptFlags;

typedef enum CredentialSecretFlags : unsigned {
        CREDENTIAL_SECRET_GENERATE = 1 << 0,
        CREDENTIAL_SECRET_WARN_NOT_ENCRYPTED = 1 << 1,
        CREDENTIAL_SECRET_FAIL_ON_TEMPORARY_FS = 1 << 2,
} CredentialSecretFlags;

// A row of pick_up_credentials(): credentials whose names start with prefix are copied into target_dir,
// named by the rest of the name followed by suffix.
typedef struct CredentialPickupRule {
        const char *prefix;
        const char *target_dir;
        const char *suffix;
} CredentialPickupRule;

#ifdef __cplusplus
FLAGS_OPERATORS(CredentialCryptFlags)
FLAGS_OPERATORS(CredentialSecretFlags)

extern "C" {
#endif

// A file name of at most 255 printable ASCII characters without ":".
bool credential_name_valid(const char *s);
// A credential name, a name followed by one "*", or a lone "*".
bool credential_glob_valid(const char *s);

// $CREDENTIALS_DIRECTORY / $ENCRYPTED_CREDENTIALS_DIRECTORY (borrowed from the environment).
// Returns 0, -ENXIO when unset, or -EINVAL when not an absolute normalized path.
int get_credentials_dir(const char **ret);
int get_encrypted_credentials_dir(const char **ret);
// The credentials directory opened read-only. Returns the descriptor or the errors above and of open().
int open_credentials_dir(void);

// The whole file of the credential, NUL-terminated, erased when released. Returns 0, -EINVAL for an
// invalid name, -ENXIO without a credentials directory, -ENOENT for a missing credential, -ENOMEM, or
// the reader's errors.
int read_credential(const char *name, void **ret, size_t *ret_size);
// Pairs of a name and a char ** (replaced by the credential's content when found), ended by NULL.
// Returns 1 when every credential was found, 0 when some were missing or there is no credentials
// directory (outputs untouched), or the first error.
int read_credential_strings_many_internal(const char *first_name, char **first_value, ...) _sentinel_;
// 1 or 0 from the credential parsed as a boolean; 0 also without it or its directory; -EINVAL.
int read_credential_bool(const char *name);
// From the credentials directory, else decrypted from the encrypted one (in-process as root, through the
// credential service otherwise). Returns 1 with the credential, 0 when neither has it (outputs cleared), or
// a negative errno (logged).
int read_credential_with_decryption(const char *name, void **ret, size_t *ret_size);
// "passwd.hashed-password.<user>", else "passwd.plaintext-password.<user>". Returns 0, or the read error
// (-ENOENT, -ENXIO, …) with *ret_password NULL.
int get_credential_user_password(const char *username, char **ret_password, bool *ret_is_hashed);
// "loader/credentials" on the extended boot loader partition, else on the ESP. Returns 1 with the path, 0
// with NULL when neither exists, or a negative errno (logged).
int get_global_boot_credentials_path(char **ret);
// Copies the credentials the rows select. Returns 0, or the first failure; every credential is tried.
int pick_up_credentials(const CredentialPickupRule *table, size_t n_table_entry);

// The 4096 bytes of the host secret, created with CREDENTIAL_SECRET_GENERATE. Returns 0 (ret, when given,
// takes a copy to erase before freeing), -ENOENT when there is none or it belongs to another machine,
// -ENOMEDIUM on a temporary file system with CREDENTIAL_SECRET_FAIL_ON_TEMPORARY_FS, -EPERM for a file
// with other access bits or links, -EINVAL for a relative $VEXMORA_CREDENTIAL_SECRET, -EIO when three
// attempts fail, or -errno. Messages are at debug level.
int get_credential_host_secret(CredentialSecretFlags flags, struct iovec *ret);
// Writes a new secret bound to machine_id as fn in dfd. Returns 0, -EEXIST when the name exists already, or
// -errno.
int make_credential_host_secret(int dfd, vx_id128_t machine_id, CredentialSecretFlags flags, const char *dirname,
                                const char *fn, struct iovec *ret);
// With CREDENTIAL_SECRET_WARN_NOT_ENCRYPTED, warns when fd's file system is not on encrypted storage.
void warn_not_encrypted(int fd, CredentialSecretFlags flags, const char *dirname, const char *filename);

// Encrypts input into a new credential in ret. Returns 0, -EINVAL for bad arguments, -ENOTRECOVERABLE when
// an automatic key type finds no key, -EOPNOTSUPP for a key type bound to a TPM2, or the host secret's
// errors. Every failure is logged.
int encrypt_credential_and_warn(vx_id128_t with_key, const char *name, usec_t timestamp, usec_t not_after,
                                const char *tpm2_device, uint32_t tpm2_hash_pcr_mask, const char *tpm2_pubkey_path,
                                uint32_t tpm2_pubkey_pcr_mask, uid_t uid, const struct iovec *input,
                                CredentialCryptFlags flags, struct iovec *ret);
// Checks and opens a credential; ret gets the payload with a NUL beyond its length. Returns 0, -EBADMSG for
// a malformed or wrongly keyed credential, -EOPNOTSUPP for an unknown key type, unsupported scope flags or a
// key type bound to a TPM2, -EMEDIUMTYPE for a scope mismatch, -EREMOTE for a name mismatch, -ESTALE for an
// expired credential, or the host secret's errors. Every failure is logged.
int decrypt_credential_and_warn(const char *validate_name, usec_t validate_timestamp, const char *tpm2_device,
                                const char *tpm2_signature_path, uid_t uid, const struct iovec *input,
                                CredentialCryptFlags flags, struct iovec *ret);

// The same through the credential service "/run/vexmora/io.vexmora.Credentials". Errors are logged and
// mapped from the service's error names (-EBADMSG, -EREMOTE, -ESTALE, -ESRCH, -EMEDIUMTYPE).
int ipc_encrypt_credential(const char *name, usec_t timestamp, usec_t not_after, uid_t uid, const struct iovec *input,
                           CredentialCryptFlags flags, struct iovec *ret);
int ipc_decrypt_credential(const char *validate_name, usec_t validate_timestamp, uid_t uid, const struct iovec *input,
                           CredentialCryptFlags flags, struct iovec *ret);

#ifdef __cplusplus
}

// Name, &value pairs; the NULL that ends them is added.
#define read_credential_strings_many(...) read_credential_strings_many_internal(__VA_ARGS__, nullptr)
#endif
