// Locale variables, locale names, and whether the process's output may use UTF-8.
#pragma once

#include <errno.h>
#include <stdbool.h>

#include "macro.h"

// The environment variables of a locale setting, named as the variables themselves.
typedef enum LocaleVariable {
        VARIABLE_LANG,
        VARIABLE_LANGUAGE,
        VARIABLE_LC_CTYPE,
        VARIABLE_LC_NUMERIC,
        VARIABLE_LC_TIME,
        VARIABLE_LC_COLLATE,
        VARIABLE_LC_MONETARY,
        VARIABLE_LC_MESSAGES,
        VARIABLE_LC_PAPER,
        VARIABLE_LC_NAME,
        VARIABLE_LC_ADDRESS,
        VARIABLE_LC_TELEPHONE,
        VARIABLE_LC_MEASUREMENT,
        VARIABLE_LC_IDENTIFICATION,
        _VARIABLE_LC_MAX,
        _VARIABLE_LC_INVALID = -EINVAL,
} LocaleVariable;

#ifdef __cplusplus
extern "C" {
#endif

// NULL outside the table.
const char *locale_variable_to_string(LocaleVariable i) _const_;
// Returns the variable, or -EINVAL for an unknown name.
LocaleVariable locale_variable_from_string(const char *s) _pure_;

// Frees every value of a locale setting (_VARIABLE_LC_MAX entries, NULL: unset) and unsets it.
void locale_variables_free(char *l[_VARIABLE_LC_MAX]);
// Unsets every variable but LANG that is empty or repeats LANG's value.
void locale_variables_simplify(char *l[_VARIABLE_LC_MAX]);

// Whether name may name a locale: a file name of fewer than 128 bytes of ASCII letters, digits and
// "_.-@".
bool locale_is_valid(const char *name) _pure_;
// Returns 1 when the C library can load the locale ("C" and "POSIX" always), 0 when it can't or the
// name is invalid, or -ENOMEM.
int locale_is_installed(const char *name);
// A copy of name with a ".utf8" codeset spelled ".UTF-8"; NULL when memory runs out.
char *normalize_locale(const char *name);

// The installed locales, from the locale archive and the locale directories, sorted; only UTF-8
// ones unless $VEXMORA_LIST_NON_UTF8_LOCALES is true. Returns 0, -EBADMSG for a damaged archive,
// -ENOMEM, or -errno.
int get_locales(char ***ret);

// True when text output may use UTF-8. Decided once per process: by $VEXMORA_UTF8 when it is a
// valid boolean, else by the locale of the environment (which the first call, in the main thread,
// loads with setlocale()).
bool is_locale_utf8(void);

#ifdef __cplusplus
}
#endif
