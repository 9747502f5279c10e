// Build information (version banner, feature list) and finding the helper programs the library starts.
#pragma once

#include "macro.h"

// PROJECT_VERSION (a number) and PROJECT_VERSION_FULL (a string) come from the build (project()).
#if !defined(PROJECT_VERSION) || !defined(PROJECT_VERSION_FULL)
#error "the build defines PROJECT_VERSION and PROJECT_VERSION_FULL"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Blank-separated words, "+" before a compiled-in option and "-" before a left-out one.
extern const char vexmora_features[];

// Prints the version banner and the feature list to standard output. Returns 0.
int version(void);

// The directory of the running program's executable when it runs from its build tree (its run path
// starts with "$ORIGIN/"). Returns 0, -ENOEXEC when it does not, -ENOTRECOVERABLE when its program
// headers can't be understood, or the error of reading the executable's path.
int get_build_exec_dir(char **ret);

// The override of helper program name from $<NAME>_PATH (upper-cased, "-" as "_"); *ret points
// into the environment. Returns 0, -ENXIO when unset, or -ENOMEM.
int find_environment_binary(const char *name, const char **ret);
// fn in the build directory. Returns 0, get_build_exec_dir()'s errors, or -ENOMEM.
int find_build_dir_binary(const char *fn, char **ret);

// Executes helper program path, preferring its override, then its build-directory copy. Returns
// only on failure: -errno of the last execv(), -EISDIR for a path ending in "/", or the error of
// taking its file name.
int invoke_callout_binary(const char *path, char *const argv[]);
// Opens the binary invoke_callout_binary() would run with O_PATH. Returns the descriptor, -errno of
// the last open, -EISDIR for a path ending in "/", or the error of taking its file name.
int pin_callout_binary(const char *path);

#ifdef __cplusplus
}
#endif
