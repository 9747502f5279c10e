// Perl-compatible regular expressions through libpcre2-8, opened when a pattern is first needed.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <errno.h>
#include <pcre2.h>

#include "hash-funcs.h"

typedef enum PatternCompileCase {
        PATTERN_COMPILE_CASE_AUTO, // case-insensitive unless the pattern holds an upper-case letter
        PATTERN_COMPILE_CASE_SENSITIVE,
        PATTERN_COMPILE_CASE_INSENSITIVE,
        _PATTERN_COMPILE_CASE_MAX,
        _PATTERN_COMPILE_CASE_INVALID = -EINVAL,
} PatternCompileCase;

#ifdef __cplusplus
extern "C" {
#endif

// The library handle, set once by dlopen_pcre2() and never reset.
extern void *pcre2_dl;

// Bound by dlopen_pcre2(); callable once it succeeded.
extern decltype(&pcre2_match_data_create) sym_pcre2_match_data_create;
extern decltype(&pcre2_match_data_free) sym_pcre2_match_data_free;
extern decltype(&pcre2_code_free) sym_pcre2_code_free;
extern decltype(&pcre2_compile) sym_pcre2_compile;
extern decltype(&pcre2_get_error_message) sym_pcre2_get_error_message;
extern decltype(&pcre2_match) sym_pcre2_match;
extern decltype(&pcre2_get_ovector_pointer) sym_pcre2_get_ovector_pointer;

// Sets of compiled patterns, keyed by the pointer; members are released with the library.
extern const HashOps pcre2_code_hash_ops_free;

// Returns 1 when the library was loaded now, 0 when it was loaded before, -EOPNOTSUPP when it is not
// installed, -ELIBBAD when it lacks a function.
int dlopen_pcre2(void);

// Compiles pattern; with ret the caller owns the result, without it the call only checks the pattern.
// Returns 0, the error of dlopen_pcre2(), -EINVAL for a bad pattern (logged) or -ENOMEM.
int pattern_compile_and_log(const char *pattern, PatternCompileCase case_, pcre2_code **ret);
// Returns 1 on a match (its byte range in ret_ovec when given), 0 without one, -EINVAL when matching
// failed (logged) or -ENOMEM. The library must be loaded.
int pattern_matches_and_log(pcre2_code *compiled_pattern, const char *message, size_t size, size_t *ret_ovec);
// Releases a compiled pattern; NULL needs no library. Returns NULL.
pcre2_code *pattern_free(pcre2_code *p);

// Scope-bound release of a variable's object: nothing for NULL, else released and cleared.
void sym_pcre2_match_data_freep(pcre2_match_data **p);
void sym_pcre2_code_freep(pcre2_code **p);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedPcre2Code = Owned<pcre2_code, pattern_free>;
#endif
