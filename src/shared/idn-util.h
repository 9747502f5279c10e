// libidn2, opened on first use: the functions that turn internationalised names into their ASCII form
// and back.
#pragma once

#include <idn2.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bound by dlopen_idn(); callable once it succeeded.
extern decltype(&idn2_lookup_u8) sym_idn2_lookup_u8;
extern decltype(&idn2_strerror) sym_idn2_strerror;
extern decltype(&idn2_to_unicode_8z8z) sym_idn2_to_unicode_8z8z;

// Returns 1 when the library was loaded now, 0 when it was loaded before, -EOPNOTSUPP when it is not
// installed, -ELIBBAD when it lacks a function.
int dlopen_idn(void);

#ifdef __cplusplus
}
#endif
