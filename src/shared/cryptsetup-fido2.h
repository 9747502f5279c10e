// The FIDO2 side of unlocking a LUKS2 volume: the "vexmora-fido2" tokens and the key a security token derives.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "ask-password.h"
#include "cryptsetup-util.h"
#include "fido2-util.h"
#include "time-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// The HMAC secret of credential cid for the salt (salt_data, else read from key_file at key_file_offset, whose
// key_file_size is ignored). A PIN comes from $PIN, taken out of the environment and erased at once (until then any
// process that may read our environment can see it), then from prompts; each PIN is tried once. friendly_name and
// askpw_credential are accepted for the callers and unused. Returns 0 with the key (erase it); -EAGAIN when no
// device is there yet, or none holds the credential; -ENOPKG when the token needs the user and headless is set, or
// needs a PIN with headless set and $PIN unset or wrong; -EPERM after three wrong PINs; or the security token's
// error.
int acquire_fido2_key(const char *volume_name, const char *friendly_name, const char *device, const char *rp_id,
                      const void *cid, size_t cid_size, const char *key_file, size_t key_file_size,
                      uint64_t key_file_offset, const struct iovec *salt_data, usec_t until, Fido2EnrollFlags required,
                      const char *askpw_credential, AskPasswordFlags askpw_flags, void **ret_decrypted_key,
                      size_t *ret_decrypted_key_size);

// acquire_fido2_key() with each "vexmora-fido2" token of cd's header in turn, until one unlocks. Returns 0 with the
// key; -ENXIO when no token has a credential; -EINVAL for a malformed token; or the error of the last token tried.
int acquire_fido2_key_auto(struct crypt_device *cd, const char *volume_name, const char *friendly_name,
                           const char *device, usec_t until, const char *askpw_credential, AskPasswordFlags askpw_flags,
                           void **ret_decrypted_key, size_t *ret_decrypted_key_size);

// The fields of one token's JSON, logged at error level when wrong. Returns 0 with the credential ID and salt (caller
// frees), the relying party (NULL for the default; borrowed from v) and the requirement flags, which start from none
// for every token; -EINVAL for a missing or malformed field, the Base64 decoder's errors, or -ENOMEM.
int fido2_parse_luks2_json(vx_json_variant *v, struct iovec *ret_cid, struct iovec *ret_salt, const char **ret_rp_id,
                           Fido2EnrollFlags *ret_required);

#ifdef __cplusplus
}
#endif
