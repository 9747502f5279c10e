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

static inline const char *enable_disable(bool b) {
        return b ? "enable" : "disable";
}

// A new list of FIDO2_DEVICES_MAX entries, enumerated: libfido2's result in *ret_result, and the devices found
// when that is FIDO_OK. Returns 0, or -ENOMEM.
int fido2_enumerate_devices(OwnedFidoDevInfoList &ret, size_t *ret_found, int *ret_result);
// A new device object opened at path. Returns 0, -ENOMEM, or -EIO (logged).
int fido2_open_device(const char *path, OwnedFidoDev &ret);
// A new assertion for the HMAC secret of salt, with the basic properties set. Returns 0, -ENOMEM, or -EIO.
int fido2_new_hmac_assert(const char *rp_id, const void *salt, size_t salt_size, const void *cid, size_t cid_size,
                          OwnedFidoAssert &ret);
// Turns the assertion's user presence test on or off. Returns 0 or -EIO.
int fido2_assert_set_presence(fido_assert_t *a, bool on);
// A copy of the HMAC secret of the first statement. Returns 0, -EIO when there is none, or -ENOMEM.
int fido2_take_hmac_secret(fido_assert_t *a, void **ret, size_t *ret_size);
