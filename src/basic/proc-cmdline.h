// The kernel command line: its words, the "rd." rules and key lookups.
#pragma once

#include <stdbool.h>

#include "macro.h"

typedef enum ProcCmdlineFlags : unsigned {
        PROC_CMDLINE_DROP_RD_PREFIX = 1 << 0,    // "rd.foo" is handed on as "foo"
        PROC_CMDLINE_VALUE_OPTIONAL = 1 << 1,    // a bare key counts as found, without a value
        PROC_CMDLINE_RD_ONLY_IN_INITRD = 1 << 2, // in the initrd, words without "rd." are ignored
        PROC_CMDLINE_SKIP_EFI_OPTIONS = 1 << 3,  // the EFI options variable is not consulted
        PROC_CMDLINE_TRUE_WHEN_MISSING = 1 << 4, // proc_cmdline_get_bool() is true for an absent key
} ProcCmdlineFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(ProcCmdlineFlags)
#endif

// Called with the key, the value (NULL for a bare key) and the caller's data; a negative
// result stops the walk and is returned.
typedef int (*proc_cmdline_parse_t)(const char *key, const char *value, void *data);

#ifdef __cplusplus
extern "C" {
#endif

// The kernel command line as one text: $VEXMORA_PROC_CMDLINE, else in a container PID 1's
// arguments joined by spaces, else /proc/cmdline. Returns 0, -ENOMEM or the read error.
int proc_cmdline(char **ret);
// The words of the kernel command line ($VEXMORA_PROC_CMDLINE overrides it); in a container PID 1's
// arguments. With filter, argv[0] and the service manager's own options are left out of those.
// Returns 0, -ENOMEM or the read error.
int proc_cmdline_strv_internal(char ***ret, bool filter);
int proc_cmdline_strv(char ***ret);
// PID 1's arguments without argv[0] and without the service manager's own options.
// Returns 0 or -ENOMEM; an empty result is NULL.
int proc_cmdline_filter_pid1_args(char **argv, char ***ret);

// The rest of s after the key prefix, "-" and "_" counting as the same character; NULL when s does
// not begin with it.
const char *proc_cmdline_key_startswith(const char *s, const char *prefix);
// True when both keys are equal, "-" and "_" counting as the same character.
bool proc_cmdline_key_streq(const char *x, const char *y);
// The word to use under the "rd." rules and flags, or NULL when it is to be ignored.
const char *mangle_word(const char *word, ProcCmdlineFlags flags);

// Calls parse_item for every word of args that counts, split at its first "=".
int proc_cmdline_parse_strv(char **args, proc_cmdline_parse_t parse_item, void *data, ProcCmdlineFlags flags);
// Calls parse_item for every word of the EFI options and then of the kernel command line, so the
// latter's value comes last. Returns 0, the first negative callback result, or -errno.
int proc_cmdline_parse(proc_cmdline_parse_t parse_item, void *data, ProcCmdlineFlags flags);

// Looks key up on the kernel command line, then (unless skipped) in the EFI options. With ret_value
// the last key=value word's value is handed out (NULL when only a bare key counted, or when not
// found); without, only a bare key counts. Returns 1 when found, 0 if not, -EINVAL for an empty
// key or VALUE_OPTIONAL without ret_value, -ENOMEM, or a read error.
int proc_cmdline_get_key(const char *key, ProcCmdlineFlags flags, char **ret_value);
// For each (key, char **value) pair up to a NULL key, stores the value of the last key=value word,
// the kernel command line's over the EFI options'; a value not found stays as it was. Returns the
// number of words assigned, -ENOMEM, or a read error of the kernel command line. flags are
// ProcCmdlineFlags, taken as a plain unsigned: va_start() needs a last parameter that is not promoted.
int proc_cmdline_get_key_many_internal(unsigned flags, ...) _sentinel_;
// A bare key is true, key=value is parsed as a boolean; an absent key is false, or true with
// PROC_CMDLINE_TRUE_WHEN_MISSING. Returns 1 when found, 0 if not, or the errors of the lookup and of
// parse_boolean() (then ret is untouched).
int proc_cmdline_get_bool(const char *key, ProcCmdlineFlags flags, bool *ret);

#ifdef __cplusplus
}
#endif
