// Enrolling a FIDO2 key: a new credential with the HMAC-secret extension, and the secret it gives for a salt.
#include <errno.h>
#include <string.h>

#include "alloc-util.h"
#include "ask-password.h"
#include "fido2-util-internal.h"
#include "fido2-util.h"
#include "log.h"
#include "memory-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Every wrong PIN uses up one of the key's retries, and a key whose retries are gone can only be reset, which
// loses every credential on it. So prompting ends after this many prompts, or this many wrong PINs.
constexpr unsigned kPinAttemptsMax = 3;

// Serves the log messages only. An algorithm outside the three gives NULL, which the callers print
// as "(null)"; whether the key accepts it is decided by libfido2 and the key, not here.
const char *algorithm_name(int cose) {
        switch (cose) {
        case COSE_ES256:
                return "es256";
        case COSE_RS256:
                return "rs256";
        case COSE_EDDSA:
                return "eddsa";
        default:
                return nullptr;
        }
}

// Each text goes to libfido2 as given, a NULL included.
int set_credential_properties(fido_cred_t *c, const char *rp_id, const char *rp_name, const void *user_id,
                              size_t user_id_len, const char *user_name, const char *user_display_name,
                              const char *user_icon, int cred_alg, bool has_rk, bool has_uv) {
        int f;
        // Relying party, type and client data hash must all be set before the request, as libfido2
        // refuses to make a credential without them. The same rp_id is put into the assertion
        // later, because a credential answers only for the relying party it was made for.
        if ((f = sym_fido_cred_set_rp(c, rp_id, rp_name)) != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to set FIDO2 credential relying party ID/name: %s",
                                       sym_fido_strerr(f));
        if ((f = sym_fido_cred_set_type(c, cred_alg)) != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to set FIDO2 credential type to %s: %s",
                                       algorithm_name(cred_alg) ?: "(null)", sym_fido_strerr(f));
        if ((f = sym_fido_cred_set_user(c, static_cast<const unsigned char *>(user_id), user_id_len, user_name,
                                        user_display_name, user_icon)) != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to set FIDO2 credential user data: %s",
                                       sym_fido_strerr(f));
        // The assertions are given the same constant hash, so nothing about it has to be stored
        // with the enrolment.
        if ((f = sym_fido_cred_set_clientdata_hash(c, fido2_zero_client_data_hash,
                                                   sizeof(fido2_zero_client_data_hash))) != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to set FIDO2 client data hash: %s",
                                       sym_fido_strerr(f));
        // The key is told not to store the credential itself, so the ID handed back to the caller
        // is needed to use it again. The option is named only when the key advertises it, since a
        // key may reject options it doesn't know.
        if (has_rk && (f = sym_fido_cred_set_rk(c, FIDO_OPT_FALSE)) != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO),
                                       "Failed to turn off FIDO2 resident key option of credential: %s",
                                       sym_fido_strerr(f));
        // Making the credential goes without user verification even when the caller wants it: that
        // wish is carried by the credential protection level and by the assertion that follows.
        if (has_uv && (f = sym_fido_cred_set_uv(c, FIDO_OPT_FALSE)) != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO),
                                       "Failed to turn off FIDO2 user verification option of credential: %s",
                                       sym_fido_strerr(f));
        return 0;
}

// Makes an attempt (a credential or an assertion) with PINs asked for, and keeps the one the key took. Returns 0
// with libfido2's last answer in *ret_result, -EPERM after too many attempts, the prompt's error, or -ENOMEM.
template <class F>
int attempt_with_pin(const char *path, const char *askpw_icon, const char *askpw_credential,
                     OwnedSecret<char> &used_pin, int *ret_result, const F &attempt) {
        // One request serves all rounds; only the flags change between them, so the first round
        // may still be answered without a person.
        AskPasswordRequest req = {
                .message = "Please enter security token PIN:",
                .keyring = "fido2-pin",
                .icon = askpw_icon,
                .id = nullptr,
                .credential = askpw_credential,
        };
        AskPasswordFlags flags = AskPasswordFlags(0);
        // Two counts are needed because one answer may hold several PINs. If the first prompt
        // gives two wrong PINs and the second gives two more, the third wrong one brings the count
        // to 3, the fourth is never sent, and the next round ends with -EPERM after two prompts.
        unsigned wrong_pins = 0;
        for (unsigned prompts = 0;; prompts++) {
                // Checked ahead of the prompt, so nobody is asked for a PIN that would not be
                // tried.
                if (prompts >= kPinAttemptsMax || wrong_pins >= kPinAttemptsMax)
                        return log_error_errno(SYNTHETIC_ERRNO(EPERM),
                                               "Too many attempts to enter the PIN of FIDO2 device %s.", path);

                // Declared inside the loop, so the answers of one round are released before the
                // next prompt.
                OwnedStrvErase pins;
                if (int r = ask_password_auto(&req, USEC_INFINITY, flags, pins.put()); r < 0)
                        return log_error_errno(r, "Failed to acquire user PIN: %m");

                // Stays in place when the answer holds nothing but empty PINs; the round then
                // counts as a failed prompt, though the key was never asked.
                int f = FIDO_ERR_PIN_INVALID;
                for (const char *pin : strv_range(pins.get())) {
                        // An empty PIN is dropped here and uses up none of the key's retries, so
                        // it doesn't count as a wrong one.
                        if (isempty(pin)) {
                                log_notice("PIN may not be empty.");
                                continue;
                        }
                        // Leaves f at FIDO_ERR_PIN_INVALID, so the code after the loop goes back
                        // to the limit check instead of reporting a result.
                        if (wrong_pins >= kPinAttemptsMax)
                                break;
                        f = attempt(pin);
                        // Any answer but "wrong PIN" ends the attempts. The PIN is kept even if
                        // that answer is another error: after FIDO_ERR_UP_REQUIRED,
                        // get_secret_assertion() repeats its request with this PIN and doesn't
                        // prompt again.
                        if (f != FIDO_ERR_PIN_INVALID) {
                                used_pin.reset(strdup(pin));
                                if (!used_pin)
                                        return log_oom();
                        }
                        if (f != FIDO_ERR_PIN_INVALID)
                                break;
                        wrong_pins++;
                }
                // Returning 0 says only that the PIN question is settled; the caller still has to
                // judge the stored answer, which may be a failure.
                if (f != FIDO_ERR_PIN_INVALID) {
                        *ret_result = f;
                        return 0;
                }

                log_notice("PIN incorrect, please try again.");
                // A credential gives the same answer again: only a person may try once more.
                flags |= ASK_PASSWORD_NO_CREDENTIAL;
        }
}

// Turns the answer to the credential request into an errno. A wrong PIN doesn't get this far,
// because attempt_with_pin() keeps that case to itself until it gives up.
int make_credential_result(int f, int cred_alg) {
        switch (f) {
        case FIDO_OK:
                return 0;
        case FIDO_ERR_UNSUPPORTED_ALGORITHM:
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Token doesn't support credential algorithm %s.",
                                       algorithm_name(cred_alg) ?: "(null)");
        // A blocked PIN gives -EPERM, the same as too many attempts in attempt_with_pin(): in both
        // cases another PIN right now won't help.
        case FIDO_ERR_PIN_AUTH_BLOCKED:
                return log_notice_errno(SYNTHETIC_ERRNO(EPERM),
                                        "Token PIN is currently blocked, please remove and reinsert token.");
        case FIDO_ERR_UV_BLOCKED:
                return log_notice_errno(SYNTHETIC_ERRNO(EPERM),
                                        "Token verification is currently blocked, please remove and reinsert token.");
        // Goes through the handler shared with unlocking, so a user who was too slow gives -ENOSTR
        // in either step.
        case FIDO_ERR_ACTION_TIMEOUT:
                return fido2_common_assert_error_handle(f);
        default:
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to generate FIDO2 credential: %s",
                                       sym_fido_strerr(f));
        }
}

// Asks for the secret, turning on what the key insists on; a PIN it wants only here is asked for then. Returns 0,
// -EINVAL, -ENOSTR, -EIO, or the errors of asking for the PIN.
int get_secret_assertion(fido_dev_t *d, fido_assert_t *a, const char *path, const char *askpw_icon,
                         const char *askpw_credential, OwnedSecret<char> &used_pin, bool has_client_pin, bool has_up,
                         Fido2EnrollFlags *lock_with) {
        // Each further round needs a flag that was not yet set, so there are three rounds at most.
        // Starting from no flags, a key may answer FIDO_ERR_PIN_REQUIRED, then
        // FIDO_ERR_UP_REQUIRED, then FIDO_OK, which leaves *lock_with holding both the PIN and the
        // UP flag. A demand for something already turned on is an error, as asking again would
        // loop forever.
        for (;;) {
                int f = FIDO_ERR_PIN_REQUIRED; // set by either branch
                // A PIN typed while making the credential is reused here without a prompt. Without
                // the PIN flag the request goes out with no PIN even if one is known, so the flag
                // ends up set only when the assertion itself needs it.
                if ((*lock_with & FIDO2ENROLL_PIN) && !used_pin) {
                        if (int r = attempt_with_pin(
                                    path, askpw_icon, askpw_credential, used_pin, &f,
                                    [&](const char *pin) { return sym_fido_dev_get_assert(d, a, pin); });
                            r < 0)
                                return r;
                } else
                        f = sym_fido_dev_get_assert(d, a, (*lock_with & FIDO2ENROLL_PIN) ? used_pin.get() : nullptr);
                switch (f) {
                case FIDO_OK:
                        return 0;
                case FIDO_ERR_PIN_REQUIRED:
                        if (!has_client_pin)
                                return log_error_errno(
                                        SYNTHETIC_ERRNO(EINVAL),
                                        "Token asks for client PIN check but doesn't advertise 'clientPin' feature.");
                        if (*lock_with & FIDO2ENROLL_PIN)
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                       "Token asks for user client PIN check but was already enabled.");
                        log_debug("Token requires PIN for assertion, enabling.");
                        *lock_with |= FIDO2ENROLL_PIN;
                        // Starts the next round directly, leaving the presence setting alone; the
                        // cases that break out of the switch reach the code below it, which turns
                        // presence on.
                        continue;
                case FIDO_ERR_UP_REQUIRED:
                        // A key without this feature was never sent the option, so there is
                        // nothing that could be turned on.
                        if (!has_up)
                                return log_error_errno(
                                        SYNTHETIC_ERRNO(EINVAL),
                                        "Token asks for user presence test but doesn't advertise 'up' feature.");
                        if (*lock_with & FIDO2ENROLL_UP)
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                       "Token asks for user presence test but was already enabled.");
                        log_notice("%s%sLocking without user presence test requested, but FIDO2 device %s requires it, "
                                   "enabling.",
                                   fido2_touch_glyph(), fido2_touch_gap(), path);
                        break;
                case FIDO_ERR_UNSUPPORTED_OPTION:
                        // Some keys reject an explicit "no presence test" as an unsupported option
                        // instead of asking for presence. That explains the error only if the
                        // option was sent, hence has_up, and was sent as off, hence the flag test.
                        if (has_up && !(*lock_with & FIDO2ENROLL_UP)) {
                                log_notice("%s%sGot unsupported option error when user presence test is turned off. "
                                           "Trying with user presence test turned on.",
                                           fido2_touch_glyph(), fido2_touch_gap());
                                break;
                        }
                        return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to ask token for assertion: %s",
                                               sym_fido_strerr(f));
                case FIDO_ERR_ACTION_TIMEOUT:
                        return fido2_common_assert_error_handle(f);
                default:
                        return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to ask token for assertion: %s",
                                               sym_fido_strerr(f));
                }

                // The assertion object is reused, so its option has to change along with the flag;
                // with the flag alone the next round would send the same request again.
                if (int r = fido2_assert_set_presence(a, true); r < 0)
                        return r;
                *lock_with |= FIDO2ENROLL_UP;
        }
}

} // namespace

// Works in two requests to the key: the first makes the credential, the second is an assertion on
// that new credential whose HMAC output is the secret. Both may need the PIN, which is why
// used_pin spans them. The outputs are written only at the very end, so a failure leaves them
// untouched, although the key may by then have made the credential.
int fido2_generate_hmac_hash(const char *device, const char *rp_id, const char *rp_name, const void *user_id,
                             size_t user_id_len, const char *user_name, const char *user_display_name,
                             const char *user_icon, const char *askpw_icon, const char *askpw_credential,
                             Fido2EnrollFlags lock_with, int cred_alg, const struct iovec *salt, void **ret_cid,
                             size_t *ret_cid_size, void **ret_secret, size_t *ret_secret_size, char **ret_usedpin,
                             Fido2EnrollFlags *ret_locked_with) {
        assert_se(device);
        assert_se(ret_cid);
        assert_se(ret_cid_size);
        assert_se(ret_secret);
        assert_se(ret_secret_size);
        // The on-demand and unset flags known to the unlocking side are refused here: enrolment
        // settles each point itself and reports the outcome.
        assert_se((lock_with & ~(FIDO2ENROLL_PIN | FIDO2ENROLL_UP | FIDO2ENROLL_UV)) == 0);
        assert_message_se(salt && salt->iov_base && salt->iov_len > 0, "iovec_is_set(salt)");

        // Runs ahead of every sym_fido_ call below, so a system without the library stops here
        // with a plain message.
        if (int r = dlopen_libfido2(); r < 0)
                return log_error_errno(r, "FIDO2 token support is not installed.");

        OwnedFidoDev d;
        if (int r = fido2_open_device(device, d); r < 0)
                return r;
        bool has_rk, has_client_pin, has_up, has_uv;
        // These four answers steer everything that follows: options are sent only for features the
        // key has, and a demand for one it lacks is treated as an error.
        if (int r = verify_features(d.get(), device, LOG_ERR, &has_rk, &has_client_pin, &has_up, &has_uv); r < 0)
                return r;

        // What the key can't do is dropped rather than refused: the caller learns from the final flags.
        if (!has_client_pin && (lock_with & FIDO2ENROLL_PIN)) {
                log_notice("Requested to lock with PIN, but FIDO2 device %s does not support it, disabling.", device);
                lock_with &= ~FIDO2ENROLL_PIN;
        }
        if (!has_up && (lock_with & FIDO2ENROLL_UP)) {
                log_notice("Locking with user presence test requested, but FIDO2 device %s does not support it, "
                           "disabling.",
                           device);
                lock_with &= ~FIDO2ENROLL_UP;
        }
        if (!has_uv && (lock_with & FIDO2ENROLL_UV)) {
                log_notice("Locking with user verification test requested, but FIDO2 device %s does not support it, "
                           "disabling.",
                           device);
                lock_with &= ~FIDO2ENROLL_UV;
        }

        OwnedFidoCred c{sym_fido_cred_new()};
        if (!c)
                return log_oom();
        int f;
        if (lock_with & FIDO2ENROLL_UV) {
                // With this level the key refuses to use the credential unless the user was
                // verified, whatever a later request asks for. Failing to set it is only a
                // warning, as the assertion still asks for verification itself.
                if ((f = sym_fido_cred_set_prot(c.get(), FIDO_CRED_PROT_UV_REQUIRED)) != FIDO_OK)
                        log_warning("Failed to set protection level on FIDO2 credential, ignoring: %s",
                                    sym_fido_strerr(f));
                f = sym_fido_cred_set_extensions(c.get(), FIDO_EXT_HMAC_SECRET | FIDO_EXT_CRED_PROTECT);
        } else
                f = sym_fido_cred_set_extensions(c.get(), FIDO_EXT_HMAC_SECRET);
        if (f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to enable extensions on FIDO2 credential: %s",
                                       sym_fido_strerr(f));
        if (int r = set_credential_properties(c.get(), rp_id, rp_name, user_id, user_id_len, user_name,
                                              user_display_name, user_icon, cred_alg, has_rk, has_uv);
            r < 0)
                return r;

        log_info("Initializing FIDO2 credential on security token.");
        if (has_up || has_uv)
                log_notice("%s%s(Hint: This might require confirmation of user presence on security token.)",
                           fido2_touch_glyph(), fido2_touch_gap());

        OwnedSecret<char> used_pin;
        // Preset so that a caller who wants a PIN goes straight to the prompt, with no PIN-less
        // request that might cost the user an extra touch.
        f = FIDO_ERR_PIN_REQUIRED;
        if (!(lock_with & FIDO2ENROLL_PIN))
                f = sym_fido_dev_make_cred(d.get(), c.get(), nullptr);
        if (f == FIDO_ERR_PIN_REQUIRED) {
                // Can only be reached when the key itself asked: a caller's wish for a PIN was
                // already dropped above if the key has no such feature.
                if (!has_client_pin)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "Token asks for PIN but doesn't advertise 'clientPin' feature.");
                if (int r = attempt_with_pin(
                            device, askpw_icon, askpw_credential, used_pin, &f,
                            [&](const char *pin) { return sym_fido_dev_make_cred(d.get(), c.get(), pin); });
                    r < 0)
                        return r;
        }
        if (int r = make_credential_result(f, cred_alg); r < 0)
                return r;

        // Points into the credential object, so c has to stay alive until the ID has been copied
        // at the end.
        const unsigned char *cid = sym_fido_cred_id_ptr(c.get());
        size_t cid_size = sym_fido_cred_id_len(c.get());
        if (!cid || cid_size == 0)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to get FIDO2 credential ID.");

        OwnedFidoAssert a;
        // The secret depends on both the credential and the salt, so the same pair must be
        // presented again to get it back.
        if (int r = fido2_new_hmac_assert(rp_id, salt->iov_base, salt->iov_len, cid, cid_size, a); r < 0)
                return r;
        log_info("Generating secret key on FIDO2 security token.");

        // Presence is switched off explicitly when it wasn't asked for, since keys test it by
        // default. A key that insists is dealt with in get_secret_assertion().
        if (has_up) {
                bool on = lock_with & FIDO2ENROLL_UP;
                if (int r = fido2_assert_set_presence(a.get(), on); r < 0)
                        return r;
                if (on)
                        log_notice("%s%sIn order to allow secret key generation, please confirm presence on security "
                                   "token.",
                                   fido2_touch_glyph(), fido2_touch_gap());
        }
        // Unlike presence, verification is not turned on later: what is set here holds for every
        // round of the assertion.
        if (has_uv) {
                bool on = lock_with & FIDO2ENROLL_UV;
                if ((f = sym_fido_assert_set_uv(a.get(), on ? FIDO_OPT_TRUE : FIDO_OPT_FALSE)) != FIDO_OK)
                        return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to %s FIDO user verification: %s",
                                               enable_disable(on), sym_fido_strerr(f));
                if (on)
                        log_notice("%s%sIn order to allow secret key generation, please verify user on security token.",
                                   fido2_touch_glyph(), fido2_touch_gap());
        }

        // lock_with goes in by pointer because the key may add the PIN or presence flag to it.
        if (int r = get_secret_assertion(d.get(), a.get(), device, askpw_icon, askpw_credential, used_pin,
                                         has_client_pin, has_up, &lock_with);
            r < 0)
                return r;

        OwnedSecret<void> secret;
        size_t secret_size;
        if (int r = fido2_take_hmac_secret(a.get(), secret.put(), &secret_size); r < 0)
                return r;
        // The last step that can fail. It comes before the outputs are written, and if it does
        // fail the secret is still held by its guard and released.
        void *cid_copy = memdup(cid, cid_size);
        if (!cid_copy)
                return log_oom();

        *ret_cid = cid_copy;
        *ret_cid_size = cid_size;
        *ret_secret = secret.release();
        *ret_secret_size = secret_size;
        // NULL when no PIN was asked for. It can also be set while the final flags lack the PIN
        // flag, namely when only making the credential needed one.
        if (ret_usedpin)
                *ret_usedpin = used_pin.release();
        // Has to be kept with the enrolment: under CTAP 2.1 a key derives a different secret with
        // user verification, a PIN included, than without, so unlocking must ask in the same way.
        if (ret_locked_with)
                *ret_locked_with = lock_with;
        return 0;
}
