// Parsers of the option arguments the command-line tools share: booleans, paths, signals and the JSON
// output mode. Each logs its own failure.
#pragma once

#include <stdbool.h>

#include "vexmora/vx-json.h"

#ifdef __cplusplus
extern "C" {
#endif

// NULL means true. Returns the value (0 or 1) stored in *ret (may be NULL), or -EINVAL for a word that
// is no boolean.
int parse_boolean_argument(const char *optname, const char *s, bool *ret);
// Replaces *arg by path made absolute and simplified; NULL for a NULL or empty path, and with
// suppress_root for the root directory. Returns 0, or the error of finding the working directory.
int parse_path_argument(const char *path, bool suppress_root, char **arg);
// "help" prints the names of the signals 0..64 and "list" a table of them, each returning 0; else
// returns 1 with the signal number, or the parse error.
int parse_signal_argument(const char *s, int *ret);
// "pretty", "short" and "off" return 1 with their format flags; "help" prints them and returns 0;
// -EINVAL for anything else.
int parse_json_argument(const char *s, vx_json_format_flags *ret);

#ifdef __cplusplus
}
#endif
