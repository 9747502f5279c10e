// The pager: long output of the command-line tools piped through a child pager, and manual pages.
#pragma once

#include <stdbool.h>

#include "macro.h"

typedef enum PagerFlags : unsigned {
        PAGER_DISABLE = 1 << 0,     // start no pager
        PAGER_JUMP_TO_END = 1 << 1, // the pager starts at the end of the output
} PagerFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(PagerFlags)

extern "C" {
#endif

// Starts the pager and points standard output and error into it. Failures are logged and leave
// output where it was; only the main thread may call it.
void pager_open(PagerFlags flags);
// Points standard output and error back, lets the pager read to the end and waits for it. Returns 0
// (also without a pager) or the error of waiting.
int pager_close(void);
// Whether output currently goes into a pager.
bool pager_have(void);

// Shows a manual page ("name(section)" or a plain name), with standard input, output and error on
// /dev/null when null_stdio is set. Returns the viewer's exit status, or the error of forking or
// waiting.
int show_man_page(const char *page, bool null_stdio);

#ifdef __cplusplus
}
#endif
