// The comparison operators that prefix the values of conditions ("<=5", "$=6.*").
#pragma once

#include <errno.h>

#include "macro.h"

typedef enum CompareOperator {
        COMPARE_STR_EQ, // string equality
        COMPARE_STR_NE,
        COMPARE_GLOB_EQ, // shell-pattern match
        COMPARE_GLOB_NE,
        COMPARE_LE,
        COMPARE_GE,
        COMPARE_LT,
        COMPARE_GT,
        COMPARE_EQ,
        COMPARE_NE,
        _COMPARE_OPERATOR_MAX,
        _COMPARE_OPERATOR_INVALID = -EINVAL,
} CompareOperator;

typedef enum CompareOperatorParseFlags : unsigned {
        COMPARE_ALLOW_GLOB = 1 << 0,      // "$=" and "!$=" are allowed
        COMPARE_EQUAL_BY_STRING = 1 << 1, // "=" and "!=" compare strings
        COMPARE_ALLOW_TEXTUAL = 1 << 2,   // "lt", "le", "eq", "ne", "ge" and "gt" are allowed
} CompareOperatorParseFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(CompareOperatorParseFlags)

extern "C" {
#endif

// Takes the operator at the start of *s and advances *s past it. Returns the operator, or
// -EINVAL (*s untouched) for NULL text, text without an operator, or one the flags don't allow.
CompareOperator parse_compare_operator(const char **s, CompareOperatorParseFlags flags);

#ifdef __cplusplus
}
#endif
