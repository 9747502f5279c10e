// FIDO2 security keys through libfido2, opened at run time: the function slots, device checks, discovery and
// listing, salts, the HMAC-secret assertion that unlocks a volume, and the enrolment of a key.
#pragma once

#include <fido.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "macro.h"

// What unlocking needs of the key; enrolment takes only the first three.
typedef enum Fido2EnrollFlags : uint32_t {
        FIDO2ENROLL_PIN = 1 << 0,
        FIDO2ENROLL_UP = 1 << 1,            // user presence
        FIDO2ENROLL_UV = 1 << 2,            // user verification
        FIDO2ENROLL_PIN_ON_DEMAND = 1 << 3, // the key asks for a PIN that was not required: try the supplied ones
        FIDO2ENROLL_UP_ON_DEMAND = 1 << 4,  // the key insists on user presence: retry with it on
        FIDO2ENROLL_UV_UNSET = 1 << 5,      // leave the assertion's user-verification option alone
} Fido2EnrollFlags;

// A FIDO2 salt is exactly this long.
#define FIDO2_SALT_SIZE 32U

#ifdef __cplusplus
FLAGS_OPERATORS(Fido2EnrollFlags)

extern "C" {
#endif

// Bound by dlopen_libfido2().
extern decltype(&fido_assert_allow_cred) sym_fido_assert_allow_cred;
extern decltype(&fido_assert_free) sym_fido_assert_free;
extern decltype(&fido_assert_hmac_secret_len) sym_fido_assert_hmac_secret_len;
extern decltype(&fido_assert_hmac_secret_ptr) sym_fido_assert_hmac_secret_ptr;
extern decltype(&fido_assert_new) sym_fido_assert_new;
extern decltype(&fido_assert_set_clientdata_hash) sym_fido_assert_set_clientdata_hash;
extern decltype(&fido_assert_set_extensions) sym_fido_assert_set_extensions;
extern decltype(&fido_assert_set_hmac_salt) sym_fido_assert_set_hmac_salt;
extern decltype(&fido_assert_set_rp) sym_fido_assert_set_rp;
extern decltype(&fido_assert_set_up) sym_fido_assert_set_up;
extern decltype(&fido_assert_set_uv) sym_fido_assert_set_uv;
extern decltype(&fido_cbor_info_extensions_len) sym_fido_cbor_info_extensions_len;
extern decltype(&fido_cbor_info_extensions_ptr) sym_fido_cbor_info_extensions_ptr;
extern decltype(&fido_cbor_info_free) sym_fido_cbor_info_free;
extern decltype(&fido_cbor_info_new) sym_fido_cbor_info_new;
extern decltype(&fido_cbor_info_options_len) sym_fido_cbor_info_options_len;
extern decltype(&fido_cbor_info_options_name_ptr) sym_fido_cbor_info_options_name_ptr;
extern decltype(&fido_cbor_info_options_value_ptr) sym_fido_cbor_info_options_value_ptr;
extern decltype(&fido_cred_free) sym_fido_cred_free;
extern decltype(&fido_cred_id_len) sym_fido_cred_id_len;
extern decltype(&fido_cred_id_ptr) sym_fido_cred_id_ptr;
extern decltype(&fido_cred_new) sym_fido_cred_new;
extern decltype(&fido_cred_set_clientdata_hash) sym_fido_cred_set_clientdata_hash;
extern decltype(&fido_cred_set_extensions) sym_fido_cred_set_extensions;
extern decltype(&fido_cred_set_prot) sym_fido_cred_set_prot;
extern decltype(&fido_cred_set_rk) sym_fido_cred_set_rk;
extern decltype(&fido_cred_set_rp) sym_fido_cred_set_rp;
extern decltype(&fido_cred_set_type) sym_fido_cred_set_type;
extern decltype(&fido_cred_set_user) sym_fido_cred_set_user;
extern decltype(&fido_cred_set_uv) sym_fido_cred_set_uv;
extern decltype(&fido_dev_free) sym_fido_dev_free;
extern decltype(&fido_dev_get_assert) sym_fido_dev_get_assert;
extern decltype(&fido_dev_get_cbor_info) sym_fido_dev_get_cbor_info;
extern decltype(&fido_dev_info_free) sym_fido_dev_info_free;
extern decltype(&fido_dev_info_manifest) sym_fido_dev_info_manifest;
extern decltype(&fido_dev_info_manufacturer_string) sym_fido_dev_info_manufacturer_string;
extern decltype(&fido_dev_info_new) sym_fido_dev_info_new;
extern decltype(&fido_dev_info_path) sym_fido_dev_info_path;
extern decltype(&fido_dev_info_product_string) sym_fido_dev_info_product_string;
extern decltype(&fido_dev_info_ptr) sym_fido_dev_info_ptr;
extern decltype(&fido_dev_is_fido2) sym_fido_dev_is_fido2;
extern decltype(&fido_dev_make_cred) sym_fido_dev_make_cred;
extern decltype(&fido_dev_new) sym_fido_dev_new;
extern decltype(&fido_dev_open) sym_fido_dev_open;
extern decltype(&fido_dev_close) sym_fido_dev_close;
extern decltype(&fido_init) sym_fido_init;
extern decltype(&fido_set_log_handler) sym_fido_set_log_handler;
extern decltype(&fido_strerr) sym_fido_strerr;

// Loads "libfido2.so.1" once and binds the slots above; on every successful call turns libfido2's debug
// output on and routes it into our debug log. Returns 0, -EOPNOTSUPP when the library is missing, or
// -ELIBBAD when it lacks a function.
int dlopen_libfido2(void);
// libfido2's log callback: the message at debug level, as "libfido2: …".
void fido_log_propagate_handler(const char *s);
// Closes and frees *d when set.
void fido_dev_free_wrapper(fido_dev_t **d);

// Checks an open device: FIDO2, with the "hmac-secret" extension. "Not usable" is logged at log_level. The
// optional outputs tell the options "rk", "clientPin", "up" (true when not listed) and "uv". Returns 0,
// -ENODEV for a device that is not usable, -EIO when its information can't be read, or -ENOMEM.
int verify_features(fido_dev_t *d, const char *path, int log_level, bool *ret_has_rk, bool *ret_has_client_pin,
                    bool *ret_has_up, bool *ret_has_uv);
// Returns 1 when the device at path is usable, 0 when it is not, -EIO when it can't be opened, or -ENOMEM.
int check_device_is_fido2_with_hmac_secret(const char *path);
// The path of the one usable device. Returns 0, -ENODEV when there is none, -ENOTUNIQ when more than one
// device is plugged in (usable or not), -EOPNOTSUPP when the one device is not usable or libfido2 is
// missing, -EIO, or -ENOMEM.
int fido2_find_device_auto(char **ret);
// With a path: 1 when it exists, 0 when not. Without: the number of FIDO devices (0 for none). Or -errno.
int fido2_have_device(const char *device);
// Prints the devices as a table to standard output ("No FIDO2 devices found." without any). Returns 0 or
// -errno.
int fido2_list_devices(void);
// The COSE identifier of "es256", "rs256" or "eddsa" (exact names). Returns 0, or -EINVAL.
int parse_fido2_algorithm(const char *s, int *ret);
// 32 fresh random bytes in a new buffer (erase it). Returns 0 or -errno.
int fido2_generate_salt(struct iovec *ret_salt);
// Reads the salt from a file (from offset, 0 for the start) or an AF_UNIX socket, which sees us bound to
// "@<random>/<client>-fido2-salt/<node>". Returns 0 with the 32 bytes (erase them), -E2BIG for more,
// -EINVAL for fewer, or the read's error.
int fido2_read_salt_file(const char *filename, uint64_t offset, const char *client, const char *node,
                         struct iovec *ret_salt);

// libfido2's result of an assertion as an errno, logged: 0, -EBADSLT (credential not on the key),
// -ENOANO (PIN needed), -EOWNERDEAD (PIN or verification blocked), -ENOLCK (wrong PIN), -EMEDIUMTYPE (user
// presence needed), -ENOSTR (timeout) or -EIO.
int fido2_common_assert_error_handle(int r);
// Sets the relying party, the zero client data hash and the one allowed credential. Returns 0 or -EIO.
int fido2_assert_set_basic_properties(fido_assert_t *a, const char *rp_id, const void *cid, size_t cid_size);
// Whether the key at path holds the credential, asked without user interaction. Returns 1 (also when that
// can't be asked without user verification), 0 when it doesn't or is not a usable key, or -errno.
int fido2_is_cred_in_specific_token(const char *path, const char *rp_id, const void *cid, size_t cid_size,
                                    Fido2EnrollFlags required);
// The HMAC secret of the key at path for salt and credential. pins are tried when a PIN is needed, at most
// three wrong ones. Returns 0 with the secret (erase it), -EHWPOISON when the key can't meet a requirement,
// -EINVAL when the key asks for what it doesn't offer, the errors of fido2_common_assert_error_handle(), or
// -errno.
int fido2_use_hmac_hash_specific_token(const char *path, const char *rp_id, const void *salt, size_t salt_size,
                                       const void *cid, size_t cid_size, char **pins, Fido2EnrollFlags required,
                                       void **ret_hmac, size_t *ret_hmac_size);
// As above on the device at path, or on the first device that holds the credential (NULL). Returns 0 with the
// secret, -EBADSLT when the named device lacks the credential, -EAGAIN when no device holds it, or the errors
// above.
int fido2_use_hmac_hash(const char *device, const char *rp_id, const void *salt, size_t salt_size, const void *cid,
                        size_t cid_size, char **pins, Fido2EnrollFlags required, void **ret_hmac,
                        size_t *ret_hmac_size);

// Makes a new non-resident credential with the HMAC-secret extension on the key at device and asks it for the
// secret of salt. Requirements of lock_with that the key can't honour are dropped; a PIN is asked for when the
// key needs one, three times at most. Returns 0 with the credential ID and the secret (erase it), optionally
// the PIN used (erase it; NULL when none) and the requirements in force; -EPERM for a blocked PIN or too many
// wrong ones, -EOPNOTSUPP for an algorithm the key lacks, -ENOSTR on a timeout, -EINVAL when the key asks for
// what it doesn't offer, the prompt's error, or -EIO.
int fido2_generate_hmac_hash(const char *device, const char *rp_id, const char *rp_name, const void *user_id,
                             size_t user_id_len, const char *user_name, const char *user_display_name,
                             const char *user_icon, const char *askpw_icon, const char *askpw_credential,
                             Fido2EnrollFlags lock_with, int cred_alg, const struct iovec *salt, void **ret_cid,
                             size_t *ret_cid_size, void **ret_secret, size_t *ret_secret_size, char **ret_usedpin,
                             Fido2EnrollFlags *ret_locked_with);

#ifdef __cplusplus
}

#include "owned.h"

inline void fido_dev_release(fido_dev_t *d) {
        fido_dev_free_wrapper(&d);
}
using OwnedFidoDev = Owned<fido_dev_t, fido_dev_release>;
inline void fido_assert_release(fido_assert_t *a) {
        sym_fido_assert_free(&a);
}
using OwnedFidoAssert = Owned<fido_assert_t, fido_assert_release>;
inline void fido_cred_release(fido_cred_t *c) {
        sym_fido_cred_free(&c);
}
using OwnedFidoCred = Owned<fido_cred_t, fido_cred_release>;
inline void fido_cbor_info_release(fido_cbor_info_t *i) {
        sym_fido_cbor_info_free(&i);
}
using OwnedFidoCborInfo = Owned<fido_cbor_info_t, fido_cbor_info_release>;
#endif
