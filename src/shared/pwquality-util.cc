// libpwquality opened at run time: quality contexts, checks and suggestions.
#include "pwquality-util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "dlopen-util.h"
#include "errno-util.h"
#include "log.h"
#include "string-util.h"
#include "memory-util.h"
#include "strv.h"

decltype(&pwquality_check) sym_pwquality_check;
decltype(&pwquality_default_settings) sym_pwquality_default_settings;
decltype(&pwquality_free_settings) sym_pwquality_free_settings;
decltype(&pwquality_generate) sym_pwquality_generate;
decltype(&pwquality_get_str_value) sym_pwquality_get_str_value;
decltype(&pwquality_read_config) sym_pwquality_read_config;
decltype(&pwquality_set_int_value) sym_pwquality_set_int_value;
decltype(&pwquality_strerror) sym_pwquality_strerror;

int dlopen_pwquality(void) {
        static void *dl = nullptr;
        return dlopen_many_sym_or_warn_sentinel(
                &dl, "libpwquality.so.1", LOG_DEBUG, DLSYM_ARG(pwquality_check), DLSYM_ARG(pwquality_default_settings),
                DLSYM_ARG(pwquality_free_settings), DLSYM_ARG(pwquality_generate), DLSYM_ARG(pwquality_get_str_value),
                DLSYM_ARG(pwquality_read_config), DLSYM_ARG(pwquality_set_int_value), DLSYM_ARG(pwquality_strerror),
                nullptr);
}

void sym_pwquality_free_settingsp(pwquality_settings_t **p) {
        assert_se(p);
        if (!*p)
                return;
        assert_se(sym_pwquality_free_settings);
        sym_pwquality_free_settings(*p);
        *p = nullptr;
}

namespace {

// The library's text for an error; it frees what auxerror holds, so every error goes through here.
struct PwqErrorText {
        char buf[PWQ_MAX_ERROR_MESSAGE_LEN];
        const char *get(int r, void *auxerror) { return sym_pwquality_strerror(buf, sizeof buf, r, auxerror); }
};

// The dictionary library opens "<path>.pwd", and the usual setting names the files without their suffix:
// either form counts. Returns 1 when there, 0 when not, or -errno.
int dictionary_exists(const char *path) {
        if (access(path, F_OK) >= 0)
                return 1;
        if (errno != ENOENT)
                return -errno;

        OwnedStr with_suffix;
        if (asprintf(with_suffix.put(), "%s.pwd", path) < 0)
                return -ENOMEM;
        if (access(with_suffix.get(), F_OK) >= 0)
                return 1;
        return errno == ENOENT ? 0 : -errno;
}

// Switches the dictionary check off when the configured dictionary is not there, which would otherwise fail
// every check. Failures other than -ENOMEM are logged and ignored.
int disable_missing_dictionary(pwquality_settings_t *pwq) {
        PwqErrorText text;
        const char *path = nullptr;
        int r = sym_pwquality_get_str_value(pwq, PWQ_SETTING_DICT_PATH, &path);
        if (r < 0) {
                const char *e = text.get(r, nullptr);
                log_debug("Failed to read libpwquality dictionary path, ignoring: %s", e);
                return 0;
        }
        if (isempty(path)) {
                log_debug("Weird, no dictionary file configured, ignoring.");
                return 0;
        }

        r = dictionary_exists(path);
        if (r == -ENOMEM)
                return r;
        if (r < 0) {
                log_debug_errno(r, "Failed to check if dictionary file %s exists, ignoring: %m", path);
                return 0;
        }
        if (r > 0)
                return 0;

        r = sym_pwquality_set_int_value(pwq, PWQ_SETTING_DICT_CHECK, 0);
        if (r < 0) {
                const char *e = text.get(r, nullptr);
                log_debug("Failed to disable libpwquality dictionary check, ignoring: %s", e);
        }
        return 0;
}

} // namespace

int pwq_allocate_context(pwquality_settings_t **ret) {
        assert_se(ret);

        if (int r = dlopen_pwquality(); r < 0)
                return r;

        OwnedPwqSettings pwq{sym_pwquality_default_settings()};
        if (!pwq)
                return -ENOMEM;

        PwqErrorText text;
        void *auxerror = nullptr;
        if (int r = sym_pwquality_read_config(pwq.get(), nullptr, &auxerror); r < 0) {
                const char *e = text.get(r, auxerror);
                log_debug("Failed to read libpwquality configuration, ignoring: %s", e);
        }

        if (int r = disable_missing_dictionary(pwq.get()); r < 0)
                return r;

        *ret = TAKE_PTR(pwq);
        return 0;
}

int check_password_quality(const char *password, const char *old_password, const char *username, char **ret_error) {
        assert_se(password);

        OwnedPwqSettings pwq;
        if (int r = pwq_allocate_context(pwq.put()); r < 0)
                return log_debug_errno(r, "Failed to allocate libpwquality context: %m");

        void *auxerror = nullptr;
        int r = sym_pwquality_check(pwq.get(), password, old_password, username, &auxerror);
        if (r >= 0)
                return 1;

        PwqErrorText text;
        const char *e = text.get(r, auxerror);
        if (ret_error) {
                char *copy = strdup(e);
                if (!copy)
                        return -ENOMEM;
                *ret_error = copy;
        }
        return 0;
}

int suggest_passwords(void) {
        OwnedPwqSettings pwq;
        if (int r = pwq_allocate_context(pwq.put()); r < 0) {
                if (ERRNO_IS_NOT_SUPPORTED(r))
                        return 0;
                return log_error_errno(r, "Failed to allocate libpwquality context: %m");
        }

        constexpr size_t n = 6;
        OwnedStrvErase suggestions{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!suggestions)
                return log_oom();

        for (size_t i = 0; i < n; i++)
                if (int r = sym_pwquality_generate(pwq.get(), 64, &suggestions.get()[i]); r < 0) {
                        PwqErrorText text;
                        const char *e = text.get(r, nullptr);
                        return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to generate password, ignoring: %s", e);
                }

        OwnedSecret<char> joined{strv_join(suggestions.get(), " ")};
        if (!joined)
                return log_oom();

        printf("Password suggestions: %s\n", joined.get());
        return 1;
}
