// Printing 128-bit identifiers for the tools: plain, as a UUID, or as a sample for programmers.
#pragma once

#include "vexmora/vx-id128.h"

typedef enum Id128PrettyPrintMode {
        ID128_PRINT_ID128,  // 32 hexadecimal digits
        ID128_PRINT_UUID,   // the dashed UUID form
        ID128_PRINT_PRETTY, // the programmer's sample, named "XYZ"
        _ID128_PRETTY_PRINT_MODE_MAX,
} Id128PrettyPrintMode;

#ifdef __cplusplus
extern "C" {
#endif

// Prints id as a string, a UUID, a C macro and a Python constant named name, on standard output.
// Returns 0 or -ENOMEM (logged).
int id128_pretty_print_sample(const char *name, vx_id128_t id);
// Prints id in mode on standard output. Returns 0 or the sample's error.
int id128_pretty_print(vx_id128_t id, Id128PrettyPrintMode mode);
// Prints a new random identifier. Returns 0, or the error of making it (logged) or of printing it.
int id128_print_new(Id128PrettyPrintMode mode);

#ifdef __cplusplus
}
#endif
