// PKCS#11 security tokens through p11-kit, opened at run time: URIs, token information, login, object lookup,
// key material, the token walk, public-key acquisition, the token listing and decryption for disk unlocking.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include "ask-password.h"
#include "time-util.h"

// The headers map their own member names onto the standard's with object-like macros (value, count, params,
// slot_id…), which would rewrite the same words in every header included later. The declarations above are
// expanded already; from here on the standard's names (pValue, ulValueLen, slotID…) are the only ones.
#undef cryptoki_version
#undef manufacturer_id
#undef library_description
#undef library_version
#undef slot_description
#undef hardware_version
#undef firmware_version
#undef serial_number
#undef max_session_count
#undef session_count
#undef max_rw_session_count
#undef rw_session_count
#undef max_pin_len
#undef min_pin_len
#undef total_public_memory
#undef free_public_memory
#undef total_private_memory
#undef free_private_memory
#undef utc_time
#undef slot_id
#undef device_error
#undef value
#undef value_len
#undef count
#undef parameter
#undef parameter_len
#undef params
#undef min_key_size
#undef max_key_size
#undef create_mutex
#undef destroy_mutex
#undef lock_mutex
#undef unlock_mutex
#undef reserved
#undef hash_alg
#undef s_len
#undef source_data
#undef source_data_len
#undef counter_bits
#undef iv_ptr
#undef iv_len
#undef iv_bits
#undef aad_ptr
#undef aad_len
#undef tag_bits
#undef shared_data_len
#undef shared_data
#undef public_data_len
#undef public_data
#undef string_data
#undef string_data_len
#undef data_params

// Called for each token of the walk with a session open on it, valid (as the records) only during the call.
// uri is the search URI, NULL for a walk without one. -EAGAIN goes on with the next token; any other value ends
// the walk and is its result.
typedef int (*Pkcs11FindTokenCallback)(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot_id,
                                       const CK_SLOT_INFO *slot_info, const CK_TOKEN_INFO *token_info, P11KitUri *uri,
                                       void *userdata);

// The user data of pkcs11_acquire_public_key_callback().
typedef struct Pkcs11AcquirePublicKeyData {
        char *pin_used; // secret: erased before it is freed
        EVP_PKEY *pkey;
        const char *askpw_friendly_name, *askpw_icon, *askpw_credential;
        AskPasswordFlags askpw_flags;
} Pkcs11AcquirePublicKeyData;

// The user data of pkcs11_crypt_device_callback().
typedef struct Pkcs11CryptDeviceCallbackData {
        const char *friendly_name;
        usec_t until;
        void *encrypted_key;
        size_t encrypted_key_size;
        void *decrypted_key; // secret, owned once set
        size_t decrypted_key_size;
        bool free_encrypted_key;
        const char *askpw_credential;
        AskPasswordFlags askpw_flags;
} Pkcs11CryptDeviceCallbackData;

#ifdef __cplusplus
extern "C" {
#endif

// Bound by dlopen_p11kit(); callable once it succeeded.
extern decltype(&p11_kit_module_get_name) sym_p11_kit_module_get_name;
extern decltype(&p11_kit_modules_finalize_and_release) sym_p11_kit_modules_finalize_and_release;
extern decltype(&p11_kit_modules_load_and_initialize) sym_p11_kit_modules_load_and_initialize;
extern decltype(&p11_kit_strerror) sym_p11_kit_strerror;
extern decltype(&p11_kit_uri_format) sym_p11_kit_uri_format;
extern decltype(&p11_kit_uri_free) sym_p11_kit_uri_free;
extern decltype(&p11_kit_uri_get_attributes) sym_p11_kit_uri_get_attributes;
extern decltype(&p11_kit_uri_get_attribute) sym_p11_kit_uri_get_attribute;
extern decltype(&p11_kit_uri_set_attribute) sym_p11_kit_uri_set_attribute;
extern decltype(&p11_kit_uri_get_module_info) sym_p11_kit_uri_get_module_info;
extern decltype(&p11_kit_uri_get_slot_info) sym_p11_kit_uri_get_slot_info;
extern decltype(&p11_kit_uri_get_token_info) sym_p11_kit_uri_get_token_info;
extern decltype(&p11_kit_uri_match_token_info) sym_p11_kit_uri_match_token_info;
extern decltype(&p11_kit_uri_message) sym_p11_kit_uri_message;
extern decltype(&p11_kit_uri_new) sym_p11_kit_uri_new;
extern decltype(&p11_kit_uri_parse) sym_p11_kit_uri_parse;

// Loads "libp11-kit.so.0" once per process and binds the slots above. Returns 1 when bound by this call, 0 when
// bound before, -EOPNOTSUPP when the library is not installed, -ELIBBAD when it lacks a function.
int dlopen_p11kit(void);

// Scope clean-ups: free a non-NULL URI, finalise and release a non-NULL module set. The library must be loaded.
void sym_p11_kit_uri_freep(P11KitUri **p);
void sym_p11_kit_modules_finalize_and_releasep(CK_FUNCTION_LIST ***p);

// Parses any kind of PKCS#11 URI. Returns 0, -ENOMEM, -EINVAL for text p11-kit refuses, or the load error.
int uri_from_string(const char *p, P11KitUri **ret);
// A new URI that names exactly the module, slot or token of the record (copied). NULL without p11-kit or memory.
P11KitUri *uri_from_module_info(const CK_INFO *info);
P11KitUri *uri_from_slot_info(const CK_SLOT_INFO *slot_info);
P11KitUri *uri_from_token_info(const CK_TOKEN_INFO *token_info);

// True for "pkcs11:" followed by at least one character, each a letter, digit or one of ".~/-_?;&%=".
// Percent escapes are not decoded. Needs no library.
bool pkcs11_uri_valid(const char *uri);

// The token's label, manufacturer ID and model, without the blanks that pad them. NULL when out of memory.
char *pkcs11_token_label(const CK_TOKEN_INFO *token_info);
char *pkcs11_token_manufacturer_id(const CK_TOKEN_INFO *token_info);
char *pkcs11_token_model(const CK_TOKEN_INFO *token_info);

// Every slot of the module, with or without a token: the array is the caller's to free(), NULL for none.
// Returns a PKCS#11 result: CKR_OK, CKR_HOST_MEMORY, CKR_BUFFER_TOO_SMALL when the list kept growing through 16
// tries, or the module's failure. Outputs are written only for CKR_OK.
CK_RV pkcs11_get_slot_list_malloc(CK_FUNCTION_LIST *m, CK_SLOT_ID **ret_slotids, CK_ULONG *ret_n_slotids);

// Logs in as the user with the PIN (pin may be NULL), or through the token's own PIN entry device, where it has
// one, whatever PIN was given. Returns 0 when logged in or when no login is needed, -ENOANO when a PIN is needed
// and none was given, -ENOLCK for a wrong PIN, -EPERM for a locked one, -EIO for other failures of the token.
int pkcs11_token_login_by_pin(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, const CK_TOKEN_INFO *token_info,
                              const char *token_label, const void *pin, size_t pin_size);

// Logs in when the token needs it: through its PIN entry device, else with $PIN or PINs asked for with
// ask_password_auto(), three attempts at most. $PIN, readable through /proc by processes of the same user for
// as long as it is set, is erased and unset as soon as it is read, so it serves one attempt. Once a PIN was
// wrong, or while the token allows a final try only, answers are asked for without the keyring cache, and after
// a wrong one without the credential either; on a final try only the first PIN of an answer is tried. With
// ret_used_pin, a copy of the PIN that logged in (NULL when none was used) is stored there: erase it. Returns 0,
// -ENOPKG when a PIN is needed and the flags say headless, -EPERM for a locked PIN or too many attempts, or
// another negative errno.
int pkcs11_token_login(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slotid,
                       const CK_TOKEN_INFO *token_info, const char *friendly_name, const char *icon_name,
                       const char *key_name, const char *credential_name, usec_t until,
                       AskPasswordFlags ask_password_flags, char **ret_used_pin);

// The one X.509 certificate the URI selects (any, when it names no object). Returns 0, -EINVAL when the URI
// selects something else, -ENOENT, -ENOTUNIQ, -EIO, -ENOMEM or the load error.
int pkcs11_token_find_x509_certificate(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, P11KitUri *search_uri,
                                       CK_OBJECT_HANDLE *ret_object);
// The one private key the URI selects that can be used: RSA keys must decrypt, EC keys derive. Returns 0,
// -EINVAL when the URI selects another class, -ENOENT, -ENOTUNIQ, -EIO or -ENOMEM.
int pkcs11_token_find_private_key(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, P11KitUri *search_uri,
                                  CK_OBJECT_HANDLE *ret_object);
// The first object of the class that shares the prototype's CKA_ID, or its CKA_LABEL when it has no ID.
// Returns 0, -EINVAL when the prototype has neither, -ENOENT, -EIO or -ENOMEM.
int pkcs11_token_find_related_object(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE prototype,
                                     CK_OBJECT_CLASS klass, CK_OBJECT_HANDLE *ret_object);
// The certificate object's value. Returns 0, -EIO, -EBADMSG for one that does not parse, -ENOMEM or the load
// error.
int pkcs11_token_read_x509_certificate(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       X509 **ret_cert);
// The public key of the object: its CKA_PUBLIC_KEY_INFO, else its RSA or EC components. Returns 0, -EIO,
// -EINVAL for empty or malformed components, -EOPNOTSUPP for other key types, or -ENOMEM.
int pkcs11_token_read_public_key(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 EVP_PKEY **ret_pkey);
// Adds random bytes of the token, as many as the kernel pool holds, to the pool without crediting them.
// Returns 0, -EOPNOTSUPP when the token gives none, or the error of writing them.
int pkcs11_token_acquire_rng(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session);

// Walks the tokens of every module p11-kit is configured with that match the URI (NULL: all) and calls the
// callback for each. Returns the first result other than -EAGAIN: the callback's, 1 for a matching token when
// callback is NULL, or an error of the walk; -EAGAIN when no token ended it.
int pkcs11_find_token(const char *pkcs11_uri, Pkcs11FindTokenCallback callback, void *userdata);
// The URI of the first token that has a random number generator and needs a login. Returns 0, -ENODEV for
// none, or another negative errno.
int pkcs11_find_token_auto(char **ret);
// The public key the URI names, from a public-key object or else from an X.509 certificate, logging in as
// needed. ret_pin_used (may be NULL) receives the PIN that logged in, NULL when none was needed: erase it.
// Returns 0, -ENXIO when no token matches, -ENOENT, -ENOTUNIQ, or another negative errno.
int pkcs11_acquire_public_key(const char *uri, const char *askpw_friendly_name, const char *askpw_icon,
                              const char *askpw_credential, AskPasswordFlags askpw_flags, EVP_PKEY **ret_pkey,
                              char **ret_pin_used);
// Prints the tokens in hardware slots as a table of "uri", "label", "manufacturer", "model" on standard output.
int pkcs11_list_tokens(void);

// The callbacks of the three walks above; their user data are a Pkcs11AcquirePublicKeyData, the out string
// (char **) and the Table.
int pkcs11_acquire_public_key_callback(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot_id,
                                       const CK_SLOT_INFO *slot_info, const CK_TOKEN_INFO *token_info, P11KitUri *uri,
                                       void *userdata);
int auto_callback(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot_id, const CK_SLOT_INFO *slot_info,
                  const CK_TOKEN_INFO *token_info, P11KitUri *uri, void *userdata);
int list_callback(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot_id, const CK_SLOT_INFO *slot_info,
                  const CK_TOKEN_INFO *token_info, P11KitUri *uri, void *userdata);

// The key that the private key recovers from the encrypted data: an RSA key decrypts it (PKCS#1 v1.5), an EC
// key derives the ECDH secret with the point it holds. The new buffer is the caller's: erase it. Returns 0,
// -EIO, -EINVAL for a point or parameters that do not decode, -EOPNOTSUPP for other key types, or -ENOMEM.
int pkcs11_token_decrypt_data(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                              const void *encrypted_data, size_t encrypted_data_size, void **ret_decrypted_data,
                              size_t *ret_decrypted_data_size);
// The walk callback of disk unlocking: logs in, seeds the random pool, finds the private key the URI selects and
// stores the decrypted key in the Pkcs11CryptDeviceCallbackData. Returns 0 or the first step's error.
int pkcs11_crypt_device_callback(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot_id,
                                 const CK_SLOT_INFO *slot_info, const CK_TOKEN_INFO *token_info, P11KitUri *uri,
                                 void *userdata);
// Erases and frees the decrypted key, and frees the encrypted one when the record owns it.
void pkcs11_crypt_device_callback_data_release(Pkcs11CryptDeviceCallbackData *data);

#ifdef __cplusplus
}

#include "owned.h"

inline void p11_kit_uri_release(P11KitUri *p) {
        sym_p11_kit_uri_freep(&p);
}
using OwnedP11KitUri = Owned<P11KitUri, p11_kit_uri_release>;

// For the modules of this library. The text of a URI naming the token: 0, -ENOMEM (logged), or -EAGAIN with a
// warning when p11-kit cannot format it.
int pkcs11_token_uri_string(const CK_TOKEN_INFO *token_info, char **ret);
// The next handle of a search begun with C_FindObjectsInit: 1, 0 at the end, or -EIO (logged).
int pkcs11_find_next_object(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *ret);
// Ends a search begun with C_FindObjectsInit whatever happened during it: r when it is an error, else 0, or -EIO
// (logged) when the module fails to end it.
int pkcs11_find_objects_end(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, int r);
#endif
