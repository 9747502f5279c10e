// Logging into a PKCS#11 token: through its PIN entry device, with $PIN, or with PINs asked for.
#include "pkcs11-util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "env-util.h"
#include "escape.h"
#include "log.h"
#include "memory-util.h"
#include "string-util.h"
#include "strv.h"

// Reports its outcome by errno so that pkcs11_token_login can tell the cases apart: 0 means logged
// in or no login needed, -ENOANO that a PIN is required but none was given, -ENOLCK that the token
// refused this PIN and another may be tried, -EPERM that the PIN is locked, and -EIO any other
// login failure. Negative results of dlopen_p11kit are passed on.
int pkcs11_token_login_by_pin(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, const CK_TOKEN_INFO *token_info,
                              const char *token_label, const void *pin, size_t pin_size) {
        assert_se(m);
        assert_se(token_info);

        if (int r = dlopen_p11kit(); r < 0)
                return r;

        // This case comes first, so a PIN handed in is ignored when the token has its own entry
        // path. A null PIN of length 0 is how PKCS#11 asks the token to collect the PIN itself,
        // and the call may block while the user types.
        if (token_info->flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
                CK_RV rv = m->C_Login(session, CKU_USER, nullptr, 0);
                if (rv != CKR_OK)
                        return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to log into security token '%s': %s",
                                               token_label, sym_p11_kit_strerror(rv));
                log_info("Successfully logged into security token '%s' via protected authentication path.",
                         token_label);
                return 0;
        }

        if (!(token_info->flags & CKF_LOGIN_REQUIRED)) {
                log_info("No login into security token '%s' required.", token_label);
                return 0;
        }

        // Nothing is logged here, since the caller uses this result as its cue to ask for a PIN.
        if (!pin)
                return -ENOANO;

        // The length is explicit, so the PIN needs no terminating NUL. The casts are needed
        // because C_Login takes a non-const pointer.
        CK_RV rv = m->C_Login(session, CKU_USER, static_cast<CK_UTF8CHAR *>(const_cast<void *>(pin)), pin_size);
        switch (rv) {
        case CKR_OK:
                log_info("Successfully logged into security token '%s'.", token_label);
                return 0;
        // A locked PIN must not share the code of a wrong one, or the caller would go on trying.
        case CKR_PIN_LOCKED:
                return log_error_errno(SYNTHETIC_ERRNO(EPERM),
                                       "PIN has been locked, please reset PIN of security token '%s'.", token_label);
        // A PIN of impossible length counts as a wrong PIN, so the user may try again instead of
        // getting a hard error.
        case CKR_PIN_INCORRECT:
        case CKR_PIN_LEN_RANGE:
                log_notice("PIN for token '%s' is incorrect, please try again.", token_label);
                return -ENOLCK;
        default:
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to log into security token '%s': %s", token_label,
                                       sym_p11_kit_strerror(rv));
        }
}

namespace {

// The prompt for attempt n, worded after the token's PIN state.
char *login_prompt(const CK_TOKEN_INFO &info, const char *label, const char *friendly_name, unsigned n) {
        char *s = nullptr;
        int k;
        // The token's own flags win over the attempt number: with n = 0 the user still sees a
        // warning if an earlier session left the retry count low. Final try is tested before count
        // low, as a token may set both. Without flags, n = 1 gives "try #2".
        if (info.flags & CKF_USER_PIN_FINAL_TRY)
                k = asprintf(&s, "Please enter correct PIN for security token '%s' in order to unlock %s (final try):",
                             label, friendly_name);
        else if (info.flags & CKF_USER_PIN_COUNT_LOW)
                k = asprintf(&s,
                             "PIN has been entered incorrectly previously, please enter correct PIN for security "
                             "token '%s' in order to unlock %s:",
                             label, friendly_name);
        else if (n == 0)
                k = asprintf(&s, "Please enter PIN for security token '%s' in order to unlock %s:", label,
                             friendly_name);
        else
                k = asprintf(&s, "Please enter PIN for security token '%s' in order to unlock %s (try #%u):", label,
                             friendly_name, n + 1);
        // After a failed asprintf the content of s is not to be relied on, so the result code
        // decides.
        return k < 0 ? nullptr : s;
}

// The PINs of one attempt: $PIN, or the answers to a prompt. 1 with candidates, or a negative errno.
int login_candidates(const CK_TOKEN_INFO &info, const char *label, const char *friendly_name,
                     const AskPasswordRequest &base, usec_t until, AskPasswordFlags flags, bool wrong_seen, unsigned n,
                     OwnedStrvErase &ret) {
        OwnedSecret<char> envpin;
        int r = getenv_steal_erase("PIN", envpin.put());
        if (r < 0)
                return log_error_errno(r, "Failed to acquire PIN from environment: %m");
        // Zero means there was no PIN in the environment, and control goes on to the prompt.
        if (r > 0) {
                // Two zeroed slots hold the one PIN and the terminating NULL. The array is
                // allocated before envpin gives up its string, so running out of memory leaves the
                // PIN with its owner.
                OwnedStrvErase l{static_cast<char **>(calloc(2, sizeof(char *)))};
                if (!l)
                        return log_oom();
                l.get()[0] = envpin.release();
                ret.reset(l.release());
                return 1;
        }

        // Checked only after $PIN, so a headless run still works when the variable supplies the
        // PIN.
        if (flags & ASK_PASSWORD_HEADLESS)
                return log_error_errno(SYNTHETIC_ERRNO(ENOPKG),
                                       "PIN querying disabled via 'headless' option. Use the 'PIN' environment "
                                       "variable.");

        OwnedStr text{login_prompt(info, label, friendly_name, n)};
        if (!text)
                return log_oom();

        // Every wrong PIN costs one of the token's retries: a PIN cached a while ago, or a stale credential, must
        // not be fed again once it failed, nor spend the last try unseen.
        if (wrong_seen || (info.flags & CKF_USER_PIN_FINAL_TRY))
                flags &= ~ASK_PASSWORD_ACCEPT_CACHED;
        if (wrong_seen)
                flags |= ASK_PASSWORD_NO_CREDENTIAL;

        // The copy lets each attempt carry its own message while base stays unchanged. The message
        // is borrowed from text, which must live until ask_password_auto returns.
        AskPasswordRequest req = base;
        req.message = text.get();
        if (int k = ask_password_auto(&req, until, flags, ret.put()); k < 0)
                return log_error_errno(k, "Failed to query PIN for security token '%s': %m", label);
        return 1;
}

} // namespace

// First tries the ways that need no PIN, then asks for candidates in up to three rounds. When
// ret_used_pin is given, success stores a copy there that the caller owns, or NULL if no PIN was
// used.
int pkcs11_token_login(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slotid,
                       const CK_TOKEN_INFO *token_info, const char *friendly_name, const char *icon_name,
                       const char *key_name, const char *credential_name, usec_t until,
                       AskPasswordFlags ask_password_flags, char **ret_used_pin) {
        assert_se(m);
        assert_se(token_info);

        if (int r = dlopen_p11kit(); r < 0)
                return r;

        OwnedStr token_label{pkcs11_token_label(token_info)};
        if (!token_label)
                return log_oom();

        OwnedStr token_uri_string;
        if (int r = pkcs11_token_uri_string(token_info, token_uri_string.put()); r < 0)
                return r;

        // The null PIN makes this a probe: it finishes the login on tokens with a protected path
        // or without a login requirement, and otherwise yields -ENOANO.
        int r = pkcs11_token_login_by_pin(m, session, token_info, token_label.get(), nullptr, 0);
        if (r == 0) {
                if (ret_used_pin)
                        *ret_used_pin = nullptr;
                return 0;
        }
        if (r != -ENOANO)
                return r;

        OwnedStr escaped{cescape(token_uri_string.get())};
        if (!escaped)
                return log_oom();
        OwnedStr id{strjoin("pkcs11:", escaped.get())};
        if (!id)
                return log_oom();

        const AskPasswordRequest base = {
                .message = nullptr,
                .keyring = key_name,
                .icon = icon_name,
                .id = id.get(),
                .credential = credential_name,
        };

        // The caller's structure is const and would go stale, so a local copy is refreshed after
        // each wrong PIN and steers the later prompts and the final-try check.
        CK_TOKEN_INFO info = *token_info;
        bool wrong_seen = false;
        // Rounds are counted, not PINs: an answer holding two wrong PINs uses up one round but two
        // of the token's retries.
        for (unsigned n = 0; n < 3; n++) {
                OwnedStrvErase pins;
                r = login_candidates(info, token_label.get(), friendly_name, base, until, ask_password_flags,
                                     wrong_seen, n, pins);
                if (r < 0)
                        return r;

                for (char **i = pins.get(); i && *i; i++) {
                        // The last try goes to the first PIN of an answer only, never to one more guess.
                        if (i != pins.get() && (info.flags & CKF_USER_PIN_FINAL_TRY)) {
                                log_notice("Security token '%s' allows a final try only, not trying further PINs.",
                                           token_label.get());
                                break;
                        }

                        r = pkcs11_token_login_by_pin(m, session, &info, token_label.get(), *i, strlen(*i));
                        if (r == 0) {
                                // The PIN is duplicated because pins is released when this round's
                                // scope ends.
                                if (ret_used_pin) {
                                        char *copy = strdup(*i);
                                        if (!copy)
                                                return log_oom();
                                        *ret_used_pin = copy;
                                }
                                return 0;
                        }
                        // Only a refused PIN leads to another candidate. A locked PIN or an I/O
                        // error ends the login at once.
                        if (r != -ENOLCK)
                                return r;
                        wrong_seen = true;

                        // The PIN state changed: the next candidate and prompt see the new one.
                        if (CK_RV rv = m->C_GetTokenInfo(slotid, &info); rv != CKR_OK)
                                return log_error_errno(
                                        SYNTHETIC_ERRNO(EIO),
                                        "Failed to acquire updated security token information for slot %lu: %s", slotid,
                                        sym_p11_kit_strerror(rv));
                }
        }

        return log_error_errno(SYNTHETIC_ERRNO(EPERM), "Too many attempts to log into token '%s'.", token_label.get());
}
