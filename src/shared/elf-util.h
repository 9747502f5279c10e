// Core files and ELF objects: stack traces of a core's threads, its modules with the packages they came
// from, and the package and dlopen metadata notes of any ELF object, read with libdw and libelf opened
// at run time, in a child process of their own.
#pragma once

#include <stdbool.h>

#include "vexmora/vx-json.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the library was opened now, 0 when it was before, -EOPNOTSUPP when it is not installed, or
// -ELIBBAD for a missing function.
int dlopen_dw(void);
int dlopen_elf(void);

// Analyses the ELF file fd in a "(vx-parse-elf)" child in new user and mount namespaces (root, when
// not NULL, "" or "/", is where libdw looks for the modules; fork_disable_dump makes the child not
// dumpable). Each requested output may come back NULL when there is nothing: ret the text (module
// lines, stack traces, architecture), ret_package_metadata the JSON object with "elfType",
// "elfArchitecture" and one member per module, ret_dlopen_metadata the JSON array of dlopen notes.
// Returns 0; the loaders' errors; -EOPNOTSUPP for a root when libdw cannot set one; the child's error;
// -EIO when the child reported its error only in part or not at all; -EPROTO when it failed
// otherwise; or -errno.
int parse_elf_object(int fd, const char *executable, const char *root, bool fork_disable_dump, char **ret,
                     vx_json_variant **ret_package_metadata, vx_json_variant **ret_dlopen_metadata);
// The same analysis in the calling process, without the child's isolation, for a caller that is its own
// sandbox (a fuzzer, which should see a crash where it happens). Returns 0, the loaders' errors, or the
// analysis's.
int parse_elf_object_in_process(int fd, const char *executable, const char *root, char **ret,
                                vx_json_variant **ret_package_metadata, vx_json_variant **ret_dlopen_metadata);

#ifdef __cplusplus
}
#endif
