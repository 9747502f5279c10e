// Opening optional libraries at run time and binding their functions into process-wide slots.
#pragma once

#include <stdarg.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Closes a handle from dlopen(); closing must succeed. NULL is a no-op. Returns NULL.
void *safe_dlclose(void *dl);

// Binds each (slot address, symbol name) pair of the list, which ends with a NULL slot address, from
// the open handle dl. Returns 0, or -ELIBBAD (logged at log_level) at the first missing symbol: the
// slots before it are set, that one and the later ones are left alone.
int dlsym_many_or_warnv(void *dl, int log_level, va_list ap);
// As dlsym_many_or_warnv() over the arguments that follow log_level.
int dlsym_many_or_warn_sentinel(void *dl, int log_level, ...) _sentinel_;
// Opens filename once and binds the listed symbols (pairs as above, then NULL). Returns 0 when *dlp
// is already set, 1 when the library was opened and bound now, -EOPNOTSUPP when it cannot be
// opened, -ELIBBAD when a symbol is missing; *dlp is set only when 1 is returned.
int dlopen_many_sym_or_warn_sentinel(void **dlp, const char *filename, int log_level, ...) _sentinel_;

#ifdef __cplusplus
}

// One (slot address, name) pair of a symbol list for the slot sym_<name>. The unevaluated assignment
// makes the compiler check the slot's type against the library's prototype without referencing it.
#define DLSYM_ARG(name) ((void) sizeof(sym_##name = &name), static_cast<void *>(&sym_##name)), #name
#endif
