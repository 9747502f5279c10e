// libcryptsetup, opened at run time: its function slots, its messages routed into the log, the key-derivation
// setting for keys that are strong already, and the JSON token records of LUKS2 headers.
#pragma once

#include <libcryptsetup.h>

#include "vexmora/vx-json.h"

#ifdef __cplusplus
extern "C" {
#endif

// Only libcryptsetup 2.7 and later have it (and declare it): the prototype of those releases.
int crypt_token_set_external_path(const char *path);

// Bound by dlopen_cryptsetup(). sym_crypt_token_set_external_path stays NULL when the library lacks it.
extern decltype(&crypt_activate_by_passphrase) sym_crypt_activate_by_passphrase;
extern decltype(&crypt_activate_by_signed_key) sym_crypt_activate_by_signed_key;
extern decltype(&crypt_activate_by_volume_key) sym_crypt_activate_by_volume_key;
extern decltype(&crypt_deactivate_by_name) sym_crypt_deactivate_by_name;
extern decltype(&crypt_format) sym_crypt_format;
extern decltype(&crypt_free) sym_crypt_free;
extern decltype(&crypt_get_cipher) sym_crypt_get_cipher;
extern decltype(&crypt_get_cipher_mode) sym_crypt_get_cipher_mode;
extern decltype(&crypt_get_data_offset) sym_crypt_get_data_offset;
extern decltype(&crypt_get_device_name) sym_crypt_get_device_name;
extern decltype(&crypt_get_dir) sym_crypt_get_dir;
extern decltype(&crypt_get_type) sym_crypt_get_type;
extern decltype(&crypt_get_uuid) sym_crypt_get_uuid;
extern decltype(&crypt_get_verity_info) sym_crypt_get_verity_info;
extern decltype(&crypt_get_volume_key_size) sym_crypt_get_volume_key_size;
extern decltype(&crypt_header_restore) sym_crypt_header_restore;
extern decltype(&crypt_init) sym_crypt_init;
extern decltype(&crypt_init_by_name) sym_crypt_init_by_name;
extern decltype(&crypt_keyslot_add_by_volume_key) sym_crypt_keyslot_add_by_volume_key;
extern decltype(&crypt_keyslot_destroy) sym_crypt_keyslot_destroy;
extern decltype(&crypt_keyslot_max) sym_crypt_keyslot_max;
extern decltype(&crypt_load) sym_crypt_load;
extern decltype(&crypt_metadata_locking) sym_crypt_metadata_locking;
extern decltype(&crypt_reencrypt_init_by_passphrase) sym_crypt_reencrypt_init_by_passphrase;
extern decltype(&crypt_reencrypt_run) sym_crypt_reencrypt_run;
extern decltype(&crypt_resize) sym_crypt_resize;
extern decltype(&crypt_resume_by_volume_key) sym_crypt_resume_by_volume_key;
extern decltype(&crypt_set_data_device) sym_crypt_set_data_device;
extern decltype(&crypt_set_data_offset) sym_crypt_set_data_offset;
extern decltype(&crypt_set_debug_level) sym_crypt_set_debug_level;
extern decltype(&crypt_set_log_callback) sym_crypt_set_log_callback;
extern decltype(&crypt_set_metadata_size) sym_crypt_set_metadata_size;
extern decltype(&crypt_set_pbkdf_type) sym_crypt_set_pbkdf_type;
extern decltype(&crypt_suspend) sym_crypt_suspend;
extern decltype(&crypt_token_json_get) sym_crypt_token_json_get;
extern decltype(&crypt_token_json_set) sym_crypt_token_json_set;
extern decltype(&crypt_token_max) sym_crypt_token_max;
extern decltype(&crypt_token_set_external_path) sym_crypt_token_set_external_path;
extern decltype(&crypt_token_status) sym_crypt_token_status;
extern decltype(&crypt_volume_key_get) sym_crypt_volume_key_get;
extern decltype(&crypt_volume_key_keyring) sym_crypt_volume_key_keyring;

// Loads "libcryptsetup.so.12" once per process and binds the slots above. The first load routes the library's
// global messages into the log and hands $VEXMORA_CRYPTSETUP_TOKEN_PATH, when it names an absolute directory
// owned by root and writable by nobody else, to the library as the directory of its token plug-ins. Returns 1
// when loaded by this call, 0 when loaded before, -EOPNOTSUPP when the library is not installed, -ELIBBAD
// when it lacks a function.
int dlopen_cryptsetup(void);

// Routes the messages of cd (NULL: the library's global ones) through cryptsetup_log_glue(), and turns the
// library's debug output on when the log's maximum level is debug, else off. Returns 0 or the load error.
int cryptsetup_enable_logging(struct crypt_device *cd);
// The library's log callback: the message is logged as it is, at the level that matches the library's.
void cryptsetup_log_glue(int level, const char *msg, void *usrptr);

// Sets the fastest key derivation on cd (PBKDF2 with SHA-512, 1000 iterations, no benchmark), for volume keys
// that need no stretching. Returns 0, the load error, or the library's error.
int cryptsetup_set_minimal_pbkdf(struct crypt_device *cd);

// The token at index idx of cd's header, parsed. With verify_type, its "type" must be that: -EINVAL when
// it has none, -EMEDIUMTYPE when it is another. ret may be NULL. Returns 0, the load error, the library's
// error (for an empty slot, say) or the parser's.
int cryptsetup_get_token_as_json(struct crypt_device *cd, int idx, const char *verify_type, vx_json_variant **ret);
// Stores v as a new token in the first free token slot of cd's header. Returns 0, the load error, or the
// error of formatting or storing it (logged at debug level).
int cryptsetup_add_token_json(struct crypt_device *cd, vx_json_variant *v);
// The one key slot a token names in its "keyslots": -ENOENT when the field is missing, -EMEDIUMTYPE when it
// is not an array of exactly one string, -EINVAL or -ERANGE when that is no non-negative decimal number.
int cryptsetup_get_keyslot_from_token(vx_json_variant *v);

#ifdef __cplusplus
}

#include "owned.h"

static inline void crypt_device_free(struct crypt_device *cd) {
        sym_crypt_free(cd);
}
using OwnedCryptDevice = Owned<struct crypt_device, crypt_device_free>;

#endif
