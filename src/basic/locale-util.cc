// Locale variables, locale names, and whether the process's output may use UTF-8.
#include "locale-util.h"

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include "env-util.h"
#include "log.h"
#include "process-util.h"
#include "string-util.h"

namespace {

int cached_locale_utf8 = -1;

bool detect_locale_utf8() {
        int r = secure_getenv_bool("VEXMORA_UTF8");
        if (r >= 0)
                return r;
        if (r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_UTF8, ignoring: %m");

        // setlocale() is not thread-safe: other threads answer without loading the locale.
        if (!is_main_thread())
                return true;
        if (!setlocale(LC_ALL, ""))
                return true;

        const char *set = nl_langinfo(CODESET);
        if (!set || streq(set, "UTF-8"))
                return true;

        // The C locale chosen by default, with no locale asked for, doesn't stand in the way of UTF-8.
        const char *t = setlocale(LC_CTYPE, nullptr);
        return t && (streq(t, "C") || streq(t, "POSIX")) && !getenv("LC_ALL") && !getenv("LC_CTYPE") && !getenv("LANG");
}

} // namespace

bool is_locale_utf8(void) {
        if (cached_locale_utf8 < 0)
                cached_locale_utf8 = detect_locale_utf8();
        return cached_locale_utf8;
}
