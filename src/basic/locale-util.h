// Locale variables, locale names, and whether the process's output may use UTF-8.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when text output may use UTF-8. Decided once per process: by $VEXMORA_UTF8 when it is a
// valid boolean, else by the locale of the environment (which the first call, in the main thread,
// loads with setlocale()).
bool is_locale_utf8(void);

#ifdef __cplusplus
}
#endif
