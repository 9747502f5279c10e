// libidn2 opened at run time.
#include "idn-util.h"

#include "dlopen-util.h"
#include "log.h"

decltype(&idn2_lookup_u8) sym_idn2_lookup_u8;
decltype(&idn2_strerror) sym_idn2_strerror;
decltype(&idn2_to_unicode_8z8z) sym_idn2_to_unicode_8z8z;

int dlopen_idn(void) {
        static void *dl = nullptr;
        return dlopen_many_sym_or_warn_sentinel(&dl, "libidn2.so.0", LOG_DEBUG, DLSYM_ARG(idn2_lookup_u8),
                                                DLSYM_ARG(idn2_strerror), DLSYM_ARG(idn2_to_unicode_8z8z), nullptr);
}
