// The system's locale settings: loading them from their sources, the environment they give, and
// /etc/locale.conf.
#pragma once

#include <stdbool.h>
#include <sys/stat.h>

#include "locale-util.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LocaleContext {
        struct stat st; // of /etc/locale.conf when last loaded or written; zero when none
        char *locale[_VARIABLE_LC_MAX];
} LocaleContext;

typedef enum LocaleLoadFlags {
        LOCALE_LOAD_PROC_CMDLINE = 1 << 0,
        LOCALE_LOAD_LOCALE_CONF = 1 << 1,
        LOCALE_LOAD_ENVIRONMENT = 1 << 2,
        LOCALE_LOAD_SIMPLIFY = 1 << 3, // LC_* values that are empty or equal to LANG are dropped
} LocaleLoadFlags;

void locale_context_clear(LocaleContext *c);
// Loads the first of the sources in flags that yields anything (in the order of the flags' bits). Returns
// 0 or a negative error, and then c is cleared.
int locale_context_load(LocaleContext *c, unsigned flags);
// The NAME=value assignments of the set values and the names of the unset ones, each only when asked for.
// Returns 0 or -ENOMEM.
int locale_context_build_env(const LocaleContext *c, char ***ret_set, char ***ret_unset);
// Writes /etc/locale.conf, or removes it when nothing is set. Returns 0 or -errno.
int locale_context_save(LocaleContext *c, char ***ret_set, char ***ret_unset);
// Fills the unset entries of l with copies of c's values. Returns 0 or -ENOMEM.
int locale_context_merge(const LocaleContext *c, char *l[_VARIABLE_LC_MAX]);
// Moves the values of l into c; l is left unset.
void locale_context_take(LocaleContext *c, char *l[_VARIABLE_LC_MAX]);
bool locale_context_equal(const LocaleContext *c, char *l[_VARIABLE_LC_MAX]);

// Adds the system's locale (the kernel command line, else /etc/locale.conf, else "LANG=C.UTF-8") to the
// environment *environment, replacing assignments of the same names. Returns 0 or a negative error.
int locale_setup(char ***environment);

#ifdef __cplusplus
}
#endif
