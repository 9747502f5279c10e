// What the FIDO2 modules share inside the library: the device list, opening a device, and assertions.
#pragma once

#include "fido2-util.h"
#include "glyph-util.h"

// Enumeration always asks for this many devices.
#define FIDO2_DEVICES_MAX 64U

inline void fido_dev_info_list_release(fido_dev_info_t *l) {
        sym_fido_dev_info_free(&l, FIDO2_DEVICES_MAX);
}
using OwnedFidoDevInfoList = Owned<fido_dev_info_t, fido_dev_info_list_release>;

// The touch glyph and a blank that open notices asking for a touch, or two empty strings.
static inline const char *fido2_touch_glyph(void) {
        return emoji_enabled() ? special_glyph(SPECIAL_GLYPH_POINTING_UP) : "";
}
static inline const char *fido2_touch_gap(void) {
        return emoji_enabled() ? " " : "";
}

// Credentials and assertions sign this client data hash: the secret is what matters, not the signature.
inline constexpr unsigned char fido2_zero_client_data_hash[32] = {};

static inline const char *enable_disable(bool b) {
        return b ? "enable" : "disable";
}

// A new list of FIDO2_DEVICES_MAX entries, enumerated; "Failed to enumerate <what>" is logged. Returns 1, 0
// when libfido2 reports an internal error (which it does when there is nothing to enumerate; no devices then),
// -EIO, or -ENOMEM.
int fido2_enumerate_devices(OwnedFidoDevInfoList &ret, size_t *ret_found, const char *what);
// Entry i of an enumerated list (ret_entry may be NULL) and its path. Returns 0, or -EIO (logged) when either is
// missing.
int fido2_device_info_path(const fido_dev_info_t *list, size_t i, const fido_dev_info_t **ret_entry,
                           const char **ret_path);
// A new device object opened at path. Returns 0, -ENOMEM, or -EIO (logged).
int fido2_open_device(const char *path, OwnedFidoDev &ret);
// A new assertion for the HMAC secret of salt, with the basic properties set. Returns 0, -ENOMEM, or -EIO.
int fido2_new_hmac_assert(const char *rp_id, const void *salt, size_t salt_size, const void *cid, size_t cid_size,
                          OwnedFidoAssert &ret);
// Turns the assertion's user presence test on or off. Returns 0 or -EIO.
int fido2_assert_set_presence(fido_assert_t *a, bool on);
// A copy of the HMAC secret of the first statement. Returns 0, -EIO when there is none, or -ENOMEM.
int fido2_take_hmac_secret(fido_assert_t *a, void **ret, size_t *ret_size);
