// Pretty printing for the command-line tools: terminal hyperlinks.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whether hyperlinks may be written: $VEXMORA_URLIFY when it is a boolean, else whenever colors are
// on. Decided once.
bool urlify_enabled(void);
// text (or url, for a NULL or empty text) as a hyperlink to url when hyperlinks are enabled, else as
// plain text, in a new string. Returns 0 or -ENOMEM.
int terminal_urlify(const char *url, const char *text, char **ret);
// "page(section) man page", linked to the manual page. Returns 0 or -ENOMEM.
int terminal_urlify_man(const char *page, const char *section, char **ret);

#ifdef __cplusplus
}
#endif
