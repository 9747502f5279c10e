// Environment variables of the process and environment blocks.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"

typedef enum ReplaceEnvFlags : unsigned {
        REPLACE_ENV_USE_ENVIRONMENT = 1 << 0, // a name missing from the block is looked up with getenv()
        REPLACE_ENV_ALLOW_BRACELESS = 1 << 1, // "$NAME" is expanded too
        REPLACE_ENV_ALLOW_EXTENDED = 1 << 2,  // "${NAME:-default}" and "${NAME:+alternate}"
} ReplaceEnvFlags;

#ifdef __cplusplus
#include <type_traits>

FLAGS_OPERATORS(ReplaceEnvFlags)

extern "C" {
#endif

// sysconf(_SC_ARG_MAX), read on every call: the bound of names, values and assignments.
size_t sc_arg_max(void);

// Validity. A name is [A-Za-z0-9_]+ not starting with a digit; a value is valid UTF-8 (control
// characters allowed); both are bounded by the argument maximum. NULL is invalid.
// env_name_is_valid_n() looks at n bytes (SIZE_MAX: up to the NUL).
bool env_name_is_valid_n(const char *e, size_t n);
bool env_name_is_valid(const char *e);
bool env_value_is_valid(const char *e);
bool env_assignment_is_valid(const char *e);
// Each entry valid and no name assigned or listed twice; NULL vectors are valid.
bool strv_env_is_valid(char **e);
bool strv_env_name_is_valid(char **l);
bool strv_env_name_or_assignment_is_valid(char **l);

// The value of the last assignment of the first n bytes of name (SIZE_MAX: all), pointing into the
// block; NULL if none or n is 0. With REPLACE_ENV_USE_ENVIRONMENT a name missing from the block is
// looked up in the process environment.
char *strv_env_get_n(char *const *l, const char *name, size_t n, ReplaceEnvFlags flags);
// strv_env_get_n() of a name checked for validity first. Returns 1 with the value in *ret, or 0
// with NULL there, appending a copy of the name to *unset_variables (valid but not found) or
// *bad_variables (invalid) when those lists are given. -ENOMEM.
int strv_env_get_n_validated(char **env, const char *name, size_t n, ReplaceEnvFlags flags, char **ret,
                             char ***unset_variables, char ***bad_variables);
// The value that follows the last occurrence of name as a key in a vector of alternating keys
// and values; NULL if none.
char *strv_env_pairs_get(char **l, const char *name);
// A new block with "NAME=VALUE" for each pair of the pair list; NULL for an empty list. -ENOMEM.
int strv_env_get_merged(char **l, char ***ret);

// Whether pattern hits the entry: equal to it, or (when pattern has no "=") naming its variable.
bool env_match(const char *t, const char *pattern);
// Drop, in place, every entry a pattern hits; return l.
char **strv_env_unset(char **l, const char *p);
char **strv_env_unset_many_internal(char **l, ...) _sentinel_;

// Put the assignment p (always consumed) in place of the first entry of its name, dropping later
// entries equal to it, or append it. Returns 0 replaced, 1 appended, -EINVAL without "=", -ENOMEM.
int strv_env_replace_consume(char ***l, char *p);
// strv_env_replace_consume() for many assignments to one list in a row, each at the cost of the assignment,
// not of the list: the list's names are indexed for the run of calls that tag (an object of the caller's)
// and run (nonzero) name, while nothing else changes the list. Run 0 is the plain call. Returns as
// strv_env_replace_consume().
int strv_env_replace_consume_in_run(char ***l, char *p, const void *tag, uint64_t run);
// Forgets that index: the caller emptied or replaced the list.
void strv_env_replace_run_reset(void);
int strv_env_replace_strdup(char ***l, const char *assignment);
// As strv_env_replace_strdup(); a bare valid name takes its value from the process environment
// (empty when unset). -EINVAL for an invalid assignment or name.
int strv_env_replace_strdup_passthrough(char ***l, const char *assignment);
// Set key to value (NULL: remove it). Returns as strv_env_replace_consume(), 0 for a removal,
// -EINVAL for an invalid name.
int strv_env_assign(char ***l, const char *key, const char *value);
int strv_env_assignf(char ***l, const char *key, const char *valuef, ...) _printf_(3, 4);
// strv_env_assign() for each key, value pair before the NULL key; stops at the first error, leaving
// the earlier pairs applied.
int _strv_env_assign_many(char ***l, ...) _sentinel_;
// In place: drops invalid entries (reported to filter first, when given) and all but the last
// assignment of each name. Returns l.
char **strv_env_clean_with_callback(char **l, void (*filter)(const char *p, void *userdata), void *userdata);

// A new block merging the blocks (each may be NULL) up to the all-ones pointer: later assignments
// override earlier ones in place. NULL when memory runs out.
char **_strv_env_merge(char **first, ...);
// A copy of x without the entries that any entry of the n_lists given lists hits. NULL on OOM.
char **strv_env_delete(char **x, size_t n_lists, ...);

// Expands ${NAME} and "$$" (plus what flags allow) in the first n bytes of format (SIZE_MAX: all)
// against env. Each out may be NULL; the lists get the names referenced but unset, and those not
// valid. Returns 0, -ENOMEM, or -EINVAL when taken ":-"/":+" branches nest more than 64 deep.
int replace_env_full(const char *format, size_t n, char **env, ReplaceEnvFlags flags, char **ret,
                     char ***ret_unset_variables, char ***ret_bad_variables);
// Expands a command line: a "$NAME" argument is replaced by the words of its value, any other is
// expanded as one word. The lists come sorted and unique. Returns 0, -ENOMEM or -EINVAL.
int replace_env_argv(char **argv, char **env, char ***ret, char ***ret_unset_variables, char ***ret_bad_variables);

// Returns 1 or 0 for a boolean value, -EINVAL for anything else, -ENXIO when unset.
int getenv_bool(const char *p);
// As getenv_bool(), but reads nothing (-ENXIO) in a privileged (set-id) context.
int secure_getenv_bool(const char *p);
// Unsigned number (prefix picks the base) from secure_getenv(). -ENXIO when unset, -EINVAL, -ERANGE.
int secure_getenv_uint64(const char *p, uint64_t *ret);

// The process environment; failures of the C library are returned as -errno.
// setenv(), or unsetenv() for a NULL value.
int set_unset_env(const char *name, const char *value, bool overwrite);
// setenv() of "NAME=VALUE" split at the first "=" (-EINVAL without one).
int putenv_dup(const char *assignment, bool override);
// setenv() of a formatted value, nothing when it is already that; a NULL format unsets.
int setenvf(const char *name, bool overwrite, const char *valuef, ...) _printf_(3, 4);
// Replaces the whole environment by the block. -EINVAL for an entry without "=".
int set_full_environment(char **env);
// Sets VEXMORA_EXEC_PID to our pid unless it is "*" or (with update_only) unset. Returns 1 when set.
int setenv_vexmora_exec_pid(bool update_only);
// Sets VEXMORA_LOG_LEVEL to the name of the current maximum log level.
int setenv_vexmora_log_level(void);
// Takes a secret out of the environment: zeroes the value in place and unsets it. Returns 1 with a
// copy in *ret (when given), or 0 with NULL there when the variable is unset.
int getenv_steal_erase(const char *name, char **ret);
// The ":"-separated absolute, normalized, non-root paths of a variable. Returns 1, -ENXIO when
// unset, -EINVAL for an empty list or a bad entry.
int getenv_path_list(const char *name, char ***ret_paths);

#ifdef __cplusplus
}

static inline char *strv_env_get(char *const *l, const char *name) {
        return strv_env_get_n(l, name, SIZE_MAX, ReplaceEnvFlags(0));
}

static inline char **strv_env_clean(char **l) {
        return strv_env_clean_with_callback(l, nullptr, nullptr);
}

static inline int replace_env(const char *format, char **env, ReplaceEnvFlags flags, char **ret) {
        return replace_env_full(format, SIZE_MAX, env, flags, ret, nullptr, nullptr);
}

// strv_env_unset_many(l, "A", "B=1"): the NULL sentinel is appended here.
template <class... Args>
static inline char **strv_env_unset_many(char **l, Args... patterns) {
        static_assert((std::is_convertible_v<Args, const char *> && ...), "strv_env_unset_many takes strings");
        return strv_env_unset_many_internal(l, static_cast<const char *>(patterns)...,
                                            static_cast<const char *>(nullptr));
}

// strv_env_merge(a, b, c): any block may be NULL, so the list ends with the all-ones pointer.
template <class... Args>
static inline char **strv_env_merge(Args... blocks) {
        static_assert((std::is_convertible_v<Args, char **> && ...), "strv_env_merge takes blocks");
        return _strv_env_merge(static_cast<char **>(blocks)..., reinterpret_cast<char **>(UINTPTR_MAX));
}

// strv_env_assign_many(&l, "A", a, "B", b): the NULL sentinel is appended here.
template <class... Args>
static inline int strv_env_assign_many(char ***l, Args... pairs) {
        static_assert(sizeof...(Args) % 2 == 0, "strv_env_assign_many takes name, value pairs");
        static_assert((std::is_convertible_v<Args, const char *> && ...), "strv_env_assign_many takes strings");
        return _strv_env_assign_many(l, static_cast<const char *>(pairs)..., static_cast<const char *>(nullptr));
}
#endif
