// Cutting words off a string: the tokenizer behind command lines, lists and quoted values.
#pragma once

#include "log.h"
#include "macro.h"

#ifdef __cplusplus
#include <type_traits>
#endif

typedef enum ExtractFlags : unsigned {
        EXTRACT_LENIENT = 1 << 0,            // unterminated quotes end the word, trailing backslashes are dropped
        EXTRACT_C_ESCAPES = 1 << 1,          // backslash escapes are decoded as in C strings
        EXTRACT_KEEP_BAD_ESCAPES = 1 << 2,   // escapes that don't decode are kept as they are
        EXTRACT_ESCAPED_SEPARATORS = 1 << 3, // a backslash before a separator or backslash yields that character
        EXTRACT_KEEP_QUOTE = 1 << 4,         // quotes group characters and stay in the word
        EXTRACT_UNQUOTE = 1 << 5,            // quotes group characters and are removed
        EXTRACT_EMPTY_FIELDS = 1 << 6,       // every separator ends a word, so fields may be empty
        EXTRACT_PLAIN_BACKSLASH = 1 << 7,    // backslash is an ordinary character
        EXTRACT_STOP_AT_SEPARATOR = 1 << 8,  // the cursor stays on the separator that ended the word
} ExtractFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(ExtractFlags)

extern "C" {
#endif

// Cuts the next word off *p, splitting at any character of separators (NULL: whitespace).
// Returns 1 with a new word in *ret, or 0 when no word is left (*p and *ret set to NULL).
// Returns -EINVAL for bad quoting or escapes, leaving *p at the offending character, or -ENOMEM;
// *ret is untouched on failure. EXTRACT_KEEP_QUOTE and EXTRACT_UNQUOTE must not be combined.
int extract_first_word(const char **p, char **ret, const char *separators, ExtractFlags flags);

// extract_first_word() for configuration values: an -EINVAL is retried once keeping bad escapes
// (with a warning), and every failure is logged as a syntax message about rvalue of filename:line.
// Returns 1 or 0 as extract_first_word(), or its negative error.
int extract_first_word_and_warn(const char **p, char **ret, const char *separators, ExtractFlags flags,
                                const char *unit, const char *filename, unsigned line, const char *rvalue);

// Extracts up to as many words as output pointers are given before the NULL. Returns the number of
// words found, with NULL in the outputs left over, or a negative error with the outputs untouched.
// flags are ExtractFlags, passed as their integer value.
int extract_many_words_internal(const char **p, const char *separators, unsigned flags, ...) _sentinel_;

#ifdef __cplusplus
}

// extract_many_words(&p, separators, flags, &a, &b): the NULL sentinel is appended here.
template <class... Args>
static inline int extract_many_words(const char **p, const char *separators, ExtractFlags flags, Args... args) {
        static_assert((std::is_same_v<Args, char **> && ...), "extract_many_words takes char ** outputs");
        // A NULL output would end the list early.
        assert_se(((args != nullptr) && ...));
        return extract_many_words_internal(p, separators, flags, args..., static_cast<char **>(nullptr));
}
#endif
