// libpwquality, opened on first use: password quality checks and suggested passwords.
#pragma once

#include <pwquality.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bound by dlopen_pwquality(); callable once it succeeded.
extern decltype(&pwquality_check) sym_pwquality_check;
extern decltype(&pwquality_default_settings) sym_pwquality_default_settings;
extern decltype(&pwquality_free_settings) sym_pwquality_free_settings;
extern decltype(&pwquality_generate) sym_pwquality_generate;
extern decltype(&pwquality_get_str_value) sym_pwquality_get_str_value;
extern decltype(&pwquality_read_config) sym_pwquality_read_config;
extern decltype(&pwquality_set_int_value) sym_pwquality_set_int_value;
extern decltype(&pwquality_strerror) sym_pwquality_strerror;

// Returns 1 when the library was loaded now, 0 when it was loaded before, -EOPNOTSUPP when it is not
// installed, -ELIBBAD when it lacks a function.
int dlopen_pwquality(void);

// Frees *p (NULL is a no-op) with the bound pwquality_free_settings and clears it; the library must be loaded.
void sym_pwquality_free_settingsp(pwquality_settings_t **p);

// New settings: the defaults, the system's configuration, and no dictionary check when the configured
// dictionary is not there. Returns 0, the error of dlopen_pwquality(), or -ENOMEM.
int pwq_allocate_context(pwquality_settings_t **ret);

// Returns 1 when the password is good enough, 0 when too weak (the library's reason in *ret_error when
// given), -EOPNOTSUPP without libpwquality, or -ENOMEM. old_password and username may be NULL.
int check_password_quality(const char *password, const char *old_password, const char *username, char **ret_error);

// Prints six random passwords on standard output. Returns 1, 0 without libpwquality, -EIO when the library
// cannot make one, or another negative errno.
int suggest_passwords(void);

#ifdef __cplusplus
}

#include "owned.h"

inline void pwquality_settings_release(pwquality_settings_t *p) {
        sym_pwquality_free_settingsp(&p);
}
using OwnedPwqSettings = Owned<pwquality_settings_t, pwquality_settings_release>;
#endif
