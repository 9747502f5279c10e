// The process's name and arguments, and how it was invoked.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The argument count and vector the program was started with; main() stores them.
extern int saved_argc;
extern char **saved_argv;

// Whether the last path component of argv[0] contains token; false for NULL or empty arguments.
bool invoked_as(char *argv[], const char *token);

// True when $VEXMORA_EXEC_PID is "*" or names the calling process.
bool invoked_by_vexmora(void);

// Renames the calling process wherever its name shows: the kernel's command name, the C
// library's program name, the kernel's command line (with CAP_SYS_RESOURCE) and the saved
// argument vector. Returns 1 when the name fitted everywhere, 0 when it was cut somewhere,
// -EINVAL for NULL or "", -EPERM off the main thread.
int rename_process(const char *name);

// Whether the arguments ask for help: none at all, "help" first, or "--help" or "-h" anywhere.
bool argv_looks_like_help(int argc, char **argv);

#ifdef __cplusplus
}
#endif
