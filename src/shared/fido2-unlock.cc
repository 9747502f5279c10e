// The HMAC secret of a FIDO2 key that holds a volume's credential: finding the key, the assertion, its retries.
#include <errno.h>
#include <string.h>

#include "alloc-util.h"
#include "fido2-util-internal.h"
#include "fido2-util.h"
#include "log.h"
#include "strv.h"

namespace {

// More wrong PINs than this in one call could use up the key's retries and block its PIN for good.
constexpr unsigned kWrongPinsMax = 3;

// Gives -EINVAL and not the -ENOANO used for a missing PIN, so that a caller isn't led to prompt
// for a PIN the key has no use for.
int pin_not_advertised() {
        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                               "Token asks for PIN but doesn't advertise 'clientPin' feature.");
}

// Asks with each candidate PIN in turn, as long as the key says the PIN is wrong, and stores the key's last
// answer. Returns 0, or -EINVAL (logged) when the key still asks for a PIN.
int assert_with_pins(fido_dev_t *d, fido_assert_t *a, char **pins, bool has_client_pin, unsigned *wrong_pins,
                     int *ret_result) {
        // Any other final answer comes from the key; this value also stands for "none of the PINs
        // was right".
        int f = FIDO_ERR_PIN_INVALID;
        for (const char *pin : strv_range(pins)) {
                // The count belongs to the caller and lasts across its rounds. With the PINs {bad,
                // good} and a key that then wants presence, the first round makes it 1 and the
                // second, which starts over with the bad PIN, makes it 2.
                if (*wrong_pins >= kWrongPinsMax) {
                        log_debug("Tried %u wrong PINs, not trying the others.", *wrong_pins);
                        f = FIDO_ERR_PIN_INVALID;
                        break;
                }
                f = sym_fido_dev_get_assert(d, a, pin);
                // Only this answer moves on to the next candidate. After any other one the PIN
                // isn't the problem, and more tries would only spend retries.
                if (f == FIDO_ERR_PIN_INVALID) {
                        ++*wrong_pins;
                        continue;
                }
                if (f == FIDO_ERR_PIN_REQUIRED) {
                        if (!has_client_pin)
                                return pin_not_advertised();
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "Token asks for PIN but one was already supplied.");
                }
                // Success lands here, and so do errors such as FIDO_ERR_UP_REQUIRED, which the
                // caller may be able to resolve and try again.
                break;
        }
        *ret_result = f;
        return 0;
}

} // namespace

// Takes a libfido2 code, not an errno, and gives each cause its own errno so callers can act on
// it: -ENOANO means a PIN is needed, -ENOLCK that it was wrong, and -EBADSLT that another key
// should be tried, which is what fido2_use_hmac_hash() does.
int fido2_common_assert_error_handle(int r) {
        switch (r) {
        case FIDO_OK:
                return 0;
        case FIDO_ERR_NO_CREDENTIALS:
                return log_error_errno(SYNTHETIC_ERRNO(EBADSLT),
                                       "Wrong security token; needed credentials not present on token.");
        case FIDO_ERR_PIN_REQUIRED:
                return log_error_errno(SYNTHETIC_ERRNO(ENOANO), "Security token requires PIN.");
        case FIDO_ERR_PIN_AUTH_BLOCKED:
                return log_error_errno(SYNTHETIC_ERRNO(EOWNERDEAD),
                                       "PIN of security token is blocked, please remove/reinsert token.");
        case FIDO_ERR_UV_BLOCKED:
                return log_error_errno(SYNTHETIC_ERRNO(EOWNERDEAD),
                                       "Verification of security token is blocked, please remove/reinsert token.");
        case FIDO_ERR_PIN_INVALID:
                return log_error_errno(SYNTHETIC_ERRNO(ENOLCK), "PIN of security token incorrect.");
        case FIDO_ERR_UP_REQUIRED:
                return log_error_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE), "User presence required.");
        case FIDO_ERR_ACTION_TIMEOUT:
                return log_error_errno(SYNTHETIC_ERRNO(ENOSTR),
                                       "Token action timeout. (User didn't interact with token quickly enough.)");
        default:
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to ask token for assertion: %s",
                                       sym_fido_strerr(r));
        }
}

// Sets what the probe and the real request have in common; extension, salt and presence are left
// to the callers.
int fido2_assert_set_basic_properties(fido_assert_t *a, const char *rp_id, const void *cid, size_t cid_size) {
        assert_se(a);
        assert_se(rp_id);
        assert_se(cid);
        assert_se(cid_size > 0);

        if (int f = sym_fido_assert_set_rp(a, rp_id); f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to set FIDO2 assertion ID: %s",
                                       sym_fido_strerr(f));
        if (int f = sym_fido_assert_set_clientdata_hash(a, fido2_zero_client_data_hash,
                                                        sizeof(fido2_zero_client_data_hash));
            f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to set FIDO2 assertion client data hash: %s",
                                       sym_fido_strerr(f));
        // The credential isn't stored on the key under a name it could look up, so the request has
        // to carry its ID; a key that doesn't recognise it answers FIDO_ERR_NO_CREDENTIALS.
        if (int f = sym_fido_assert_allow_cred(a, static_cast<const unsigned char *>(cid), cid_size); f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to add FIDO2 assertion credential ID: %s",
                                       sym_fido_strerr(f));
        return 0;
}

int fido2_new_hmac_assert(const char *rp_id, const void *salt, size_t salt_size, const void *cid, size_t cid_size,
                          OwnedFidoAssert &ret) {
        OwnedFidoAssert a{sym_fido_assert_new()};
        if (!a)
                return log_oom();
        if (int f = sym_fido_assert_set_extensions(a.get(), FIDO_EXT_HMAC_SECRET); f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO),
                                       "Failed to enable HMAC-SECRET extension on FIDO2 assertion: %s",
                                       sym_fido_strerr(f));
        // libfido2 takes a salt of 32 or 64 bytes; other sizes fail here with -EIO before the key
        // is asked.
        if (int f = sym_fido_assert_set_hmac_salt(a.get(), static_cast<const unsigned char *>(salt), salt_size);
            f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to set salt on FIDO2 assertion: %s",
                                       sym_fido_strerr(f));
        if (int r = fido2_assert_set_basic_properties(a.get(), rp_id, cid, cid_size); r < 0)
                return r;
        // Moved out only when complete, so after a failure ret still holds what it held before.
        ret = static_cast<OwnedFidoAssert &&>(a);
        return 0;
}

// Also used to turn presence on between two rounds, as the option of an existing assertion can be
// changed and the request sent again.
int fido2_assert_set_presence(fido_assert_t *a, bool on) {
        if (int f = sym_fido_assert_set_up(a, on ? FIDO_OPT_TRUE : FIDO_OPT_FALSE); f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to %s FIDO2 user presence test: %s",
                                       enable_disable(on), sym_fido_strerr(f));
        return 0;
}

int fido2_take_hmac_secret(fido_assert_t *a, void **ret, size_t *ret_size) {
        // Valid only after a successful assertion made with the HMAC-secret extension. Index 0 is
        // the first statement, and the request allows just one credential.
        const unsigned char *secret = sym_fido_assert_hmac_secret_ptr(a, 0);
        if (!secret)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to retrieve HMAC secret.");
        size_t size = sym_fido_assert_hmac_secret_len(a, 0);
        // The original belongs to the assertion, which the callers free on return, so the caller
        // gets a copy of its own.
        void *copy = memdup(secret, size);
        if (!copy)
                return log_oom();
        *ret = copy;
        *ret_size = size;
        return 0;
}

// Asks the key for an assertion without touch, PIN or HMAC secret, just to see whether it knows
// the credential. Returns 1 when it does or can't be asked quietly, 0 when it doesn't or isn't a
// suitable device, or an error.
int fido2_is_cred_in_specific_token(const char *path, const char *rp_id, const void *cid, size_t cid_size,
                                    Fido2EnrollFlags required) {
        assert_se(path);

        OwnedFidoDev d;
        if (int r = fido2_open_device(path, d); r < 0)
                return r;

        bool has_up, has_uv;
        // With several devices plugged in, an unsuitable one must not end the search, so -ENODEV
        // becomes "not here".
        if (int r = verify_features(d.get(), path, LOG_ERR, nullptr, nullptr, &has_up, &has_uv); r == -ENODEV) {
                log_debug_errno(r, "%s is not a FIDO2 device, or it lacks the hmac-secret extension", path);
                return 0;
        } else if (r < 0)
                return r;

        OwnedFidoAssert a{sym_fido_assert_new()};
        if (!a)
                return log_oom();
        if (int r = fido2_assert_set_basic_properties(a.get(), rp_id, cid, cid_size); r < 0)
                return r;

        // A key that verifies its user would want to do so even for this probe.
        if (has_uv && (required & FIDO2ENROLL_UV)) {
                log_debug("Pre-flight requests with UV are unsupported, device: %s", path);
                // This 1 means "possibly": the key wasn't asked. The real request finds out, and
                // answers -EBADSLT if the credential isn't there.
                return 1;
        }

        // Presence is turned off so the user needn't touch every key in turn. A key without the
        // feature gets no such option, as it might reject it.
        if (int f = sym_fido_assert_set_up(a.get(), has_up ? FIDO_OPT_FALSE : FIDO_OPT_OMIT); f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to set assertion user presence: %s",
                                       sym_fido_strerr(f));

        int f = sym_fido_dev_get_assert(d.get(), a.get(), nullptr);
        if (f == FIDO_OK)
                return 1;
        // The expected answer from a foreign key, so it is returned as 0 and not logged as an
        // error.
        if (f == FIDO_ERR_NO_CREDENTIALS)
                return 0;
        return fido2_common_assert_error_handle(f);
}

// Makes the real request to one key and returns its HMAC secret. Requirements the key can't meet
// are refused before the user is bothered; after that, rounds of requests follow, in which the
// on-demand flags decide whether the key's extra wishes may be met.
int fido2_use_hmac_hash_specific_token(const char *path, const char *rp_id, const void *salt, size_t salt_size,
                                       const void *cid, size_t cid_size, char **pins, Fido2EnrollFlags required,
                                       void **ret_hmac, size_t *ret_hmac_size) {
        assert_se(path);
        assert_se(ret_hmac);
        assert_se(ret_hmac_size);

        OwnedFidoDev d;
        if (int r = fido2_open_device(path, d); r < 0)
                return r;
        bool has_client_pin, has_up, has_uv;
        if (int r = verify_features(d.get(), path, LOG_ERR, nullptr, &has_client_pin, &has_up, &has_uv); r < 0)
                return r;

        // Enrolment drops a flag the key can't honour, but here it is an error: the flags describe
        // how the secret was made, and a key without the feature can't be the one that made it.
        if (!has_client_pin && (required & FIDO2ENROLL_PIN))
                return log_error_errno(SYNTHETIC_ERRNO(EHWPOISON),
                                       "PIN required to unlock, but FIDO2 device %s does not support it.", path);
        if (!has_up && (required & FIDO2ENROLL_UP))
                return log_error_errno(
                        SYNTHETIC_ERRNO(EHWPOISON),
                        "User presence test required to unlock, but FIDO2 device %s does not support it.", path);
        if (!has_uv && (required & FIDO2ENROLL_UV))
                return log_error_errno(SYNTHETIC_ERRNO(EHWPOISON),
                                       "User verification required to unlock, but FIDO2 device %s does not support it.",
                                       path);

        OwnedFidoAssert a;
        if (int r = fido2_new_hmac_assert(rp_id, salt, salt_size, cid, cid_size, a); r < 0)
                return r;
        log_info("Asking FIDO2 token for authentication.");

        if (has_up) {
                bool on = required & FIDO2ENROLL_UP;
                if (int r = fido2_assert_set_presence(a.get(), on); r < 0)
                        return r;
                if (on)
                        log_notice("%s%sPlease confirm presence on security token to unlock.", fido2_touch_glyph(),
                                   fido2_touch_gap());
        }
        // With the unset flag the option isn't sent at all and the key's own default applies;
        // otherwise it is sent as on or off.
        if (has_uv && !(required & FIDO2ENROLL_UV_UNSET)) {
                bool on = required & FIDO2ENROLL_UV;
                if (int f = sym_fido_assert_set_uv(a.get(), on ? FIDO_OPT_TRUE : FIDO_OPT_FALSE); f != FIDO_OK)
                        return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to %s FIDO2 user verification: %s",
                                               enable_disable(on), sym_fido_strerr(f));
                if (on)
                        log_notice("%s%sPlease verify user on security token to unlock.", fido2_touch_glyph(),
                                   fido2_touch_gap());
        }

        // The caller's flags stay as they are: the key's demands change only this call's copy.
        Fido2EnrollFlags flags = required;
        // Outside the loop on purpose: starting again at 0 in each round would allow more wrong
        // PINs than the limit.
        unsigned wrong_pins = 0;
        int f = FIDO_ERR_INTERNAL;
        // Runs twice at most: a further round happens only after presence was turned on, and that
        // can be done once.
        for (;;) {
                // Tries without a PIN first when none is required. If the key wants one and the
                // on-demand flag allows it, the PIN flag is set and the same round goes on to the
                // PINs below; any other answer skips them, as the flag is still unset.
                if (!(flags & FIDO2ENROLL_PIN)) {
                        f = sym_fido_dev_get_assert(d.get(), a.get(), nullptr);
                        if (f == FIDO_ERR_PIN_REQUIRED) {
                                if (!has_client_pin)
                                        return pin_not_advertised();
                                if (!(flags & FIDO2ENROLL_PIN_ON_DEMAND))
                                        break;
                                log_debug("Retrying to create credential with PIN.");
                                flags |= FIDO2ENROLL_PIN;
                        }
                }
                if (flags & FIDO2ENROLL_PIN) {
                        // Leaves with "PIN required", which becomes -ENOANO, so the caller can get
                        // a PIN and call again.
                        if (strv_isempty(pins)) {
                                if (!has_client_pin)
                                        return pin_not_advertised();
                                f = FIDO_ERR_PIN_REQUIRED;
                                break;
                        }
                        // A return of 0 only means f is valid; it may still hold a wrong PIN or a
                        // demand for presence.
                        if (int r = assert_with_pins(d.get(), a.get(), pins, has_client_pin, &wrong_pins, &f); r < 0)
                                return r;
                }

                if (f == FIDO_ERR_UP_REQUIRED) {
                        if (!has_up)
                                return log_error_errno(
                                        SYNTHETIC_ERRNO(EINVAL),
                                        "Token asks for user presence test but doesn't advertise 'up' feature.");
                        // Presence was already sent as on, so another round would get the same
                        // answer.
                        if (flags & FIDO2ENROLL_UP)
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                       "Token asks for user presence test but was already enabled.");
                        // Without permission to add presence the loop ends with f unchanged, and
                        // the caller gets -EMEDIUMTYPE.
                        if (!(flags & FIDO2ENROLL_UP_ON_DEMAND))
                                break;
                        log_notice("%s%sPlease confirm presence on security to unlock.", fido2_touch_glyph(),
                                   fido2_touch_gap());
                } else if (f == FIDO_ERR_UNSUPPORTED_OPTION && has_up && (flags & FIDO2ENROLL_UP_ON_DEMAND) &&
                           !(flags & FIDO2ENROLL_UP)) {
                        log_notice(
                                "%s%sGot unsupported option error when user presence test is turned off. Trying with "
                                "user presence test turned on.",
                                fido2_touch_glyph(), fido2_touch_gap());
                } else
                        break;

                // Reached only when presence is to be added. The option and the flag change
                // together: the option alters the request, the flag stops a third round. A PIN
                // flag set earlier also stays, so the next round goes straight to the PINs.
                if (int r = fido2_assert_set_presence(a.get(), true); r < 0)
                        return r;
                flags |= FIDO2ENROLL_UP;
        }

        // Every break above arrives here with the key's last answer in f, and only FIDO_OK gets
        // past, so the secret is read from a completed assertion.
        if (int r = fido2_common_assert_error_handle(f); r < 0)
                return r;
        return fido2_take_hmac_secret(a.get(), ret_hmac, ret_hmac_size);
}

// Entry point for unlocking: with a device given only that key is tried, otherwise every connected
// one in turn until a key gives the secret or an error that isn't about having the wrong key.
int fido2_use_hmac_hash(const char *device, const char *rp_id, const void *salt, size_t salt_size, const void *cid,
                        size_t cid_size, char **pins, Fido2EnrollFlags required, void **ret_hmac,
                        size_t *ret_hmac_size) {
        if (int r = dlopen_libfido2(); r < 0)
                return log_error_errno(r, "FIDO2 support is not installed.");

        if (device) {
                // The probe comes first so that a key without the credential is turned down before
                // the user has to touch it.
                int r = fido2_is_cred_in_specific_token(device, rp_id, cid, cid_size, required);
                if (r < 0)
                        return log_error_errno(r, "Token returned error during pre-flight: %m");
                // Returns -EBADSLT rather than -EAGAIN, as the caller named this key and it is the
                // wrong one.
                if (r == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADSLT), "The credential is not in the token %s.",
                                               device);
                return fido2_use_hmac_hash_specific_token(device, rp_id, salt, salt_size, cid, cid_size, pins, required,
                                                          ret_hmac, ret_hmac_size);
        }

        OwnedFidoDevInfoList di;
        size_t found;
        int r = fido2_enumerate_devices(di, &found, "FIDO2 devices");
        if (r < 0)
                return r;
        // No usable device list is reported as -EAGAIN, the same as when no listed key fits, so a
        // caller can wait for a key and try again.
        if (r == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EAGAIN), "Got FIDO_ERR_INTERNAL, assuming no devices.");

        for (size_t i = 0; i < found; i++) {
                const char *path;
                if ((r = fido2_device_info_path(di.get(), i, nullptr, &path)) < 0)
                        return r;

                r = fido2_is_cred_in_specific_token(path, rp_id, cid, cid_size, required);
                // A probe that fails ends the whole search; only a clear "not here" moves on to
                // the next key.
                if (r < 0)
                        return log_error_errno(r, "Token returned error during pre-flight: %m");
                if (r == 0) {
                        log_debug("The credential is not in the token %s, skipping.", path);
                        continue;
                }

                r = fido2_use_hmac_hash_specific_token(path, rp_id, salt, salt_size, cid, cid_size, pins, required,
                                                       ret_hmac, ret_hmac_size);
                // Needed because the probe says "possibly" for keys that verify their user: with
                // two such keys, the wrong one answers -EBADSLT here and the second still gets its
                // turn. Success returns too, as do errors such as a wrong PIN, so the PINs aren't
                // spent on other keys.
                if (!IN_SET(r, -EBADSLT, -ENODEV))
                        return r;
        }
        // Every key was passed over; the outputs are untouched.
        return -EAGAIN;
}
