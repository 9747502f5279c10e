// Conditions and asserts of units: the clause record, its kinds, and the tests behind each kind.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "compare-operator.h"
#include "macro.h"

typedef enum ConditionType : int8_t {
        CONDITION_ARCHITECTURE,
        CONDITION_FIRMWARE,
        CONDITION_VIRTUALIZATION,
        CONDITION_HOST,
        CONDITION_KERNEL_COMMAND_LINE,
        CONDITION_KERNEL_VERSION,
        CONDITION_CREDENTIAL,
        CONDITION_SECURITY,
        CONDITION_CAPABILITY,
        CONDITION_AC_POWER,
        CONDITION_MEMORY,
        CONDITION_CPUS,
        CONDITION_ENVIRONMENT,
        CONDITION_CPU_FEATURE,
        CONDITION_OS_RELEASE,
        CONDITION_MEMORY_PRESSURE,
        CONDITION_CPU_PRESSURE,
        CONDITION_IO_PRESSURE,
        CONDITION_NEEDS_UPDATE,
        CONDITION_FIRST_BOOT,
        CONDITION_PATH_EXISTS,
        CONDITION_PATH_EXISTS_GLOB,
        CONDITION_PATH_IS_DIRECTORY,
        CONDITION_PATH_IS_SYMBOLIC_LINK,
        CONDITION_PATH_IS_MOUNT_POINT,
        CONDITION_PATH_IS_READ_WRITE,
        CONDITION_PATH_IS_ENCRYPTED,
        CONDITION_DIRECTORY_NOT_EMPTY,
        CONDITION_FILE_NOT_EMPTY,
        CONDITION_FILE_IS_EXECUTABLE,
        CONDITION_USER,
        CONDITION_GROUP,
        CONDITION_CONTROL_GROUP_CONTROLLER,
        _CONDITION_TYPE_MAX,
        _CONDITION_TYPE_INVALID = -EINVAL,
} ConditionType;

typedef enum ConditionResult {
        CONDITION_UNTESTED,
        CONDITION_SUCCEEDED,
        CONDITION_FAILED,
        CONDITION_ERROR,
        _CONDITION_RESULT_MAX,
        _CONDITION_RESULT_INVALID = -EINVAL,
} ConditionResult;

// One clause of a condition or assert list; the owner holds the first clause.
typedef struct Condition {
        ConditionType type : 8;
        bool trigger : 1; // written with "|": one of the trigger group must hold
        bool negate : 1;  // written with "!"
        ConditionResult result : 6;

        char *parameter;

        struct Condition *next, *prev;
} Condition;

typedef int (*ConditionTestLogger)(void *userdata, int level, int error, const char *file, int line, const char *func,
                                   const char *format, ...) _printf_(7, 8);

#ifdef __cplusplus
extern "C" {
#endif

// A new untested clause holding a copy of parameter; NULL when memory runs out.
Condition *condition_new(ConditionType type, const char *parameter, bool trigger, bool negate);
void condition_free(Condition *c);
// Unlinks and frees every clause of the given type (all of them for a negative type); returns the
// new head.
Condition *condition_free_list_type(Condition *head, ConditionType type);

// 1 when the clause holds after negation, 0 when not, or the test's negative errno.
int condition_test(Condition *c, char **env);
// 1 when the list passes, 0 when not; never negative. A clause that errors counts as false.
int condition_test_list(Condition *first, char **env, const char *(*to_string)(ConditionType t),
                        ConditionTestLogger logger, void *userdata);

int condition_dump(Condition *c, FILE *f, const char *prefix, const char *(*to_string)(ConditionType t));
int condition_dump_list(Condition *first, FILE *f, const char *prefix, const char *(*to_string)(ConditionType t));

const char *condition_type_to_string(ConditionType t) _const_;
ConditionType condition_type_from_string(const char *s) _pure_;
const char *assert_type_to_string(ConditionType t) _const_;
ConditionType assert_type_from_string(const char *s) _pure_;
const char *condition_result_to_string(ConditionResult r) _const_;
ConditionResult condition_result_from_string(const char *s) _pure_;

// The outcome of op on a three-way comparison result; -EINVAL for the string and glob operators.
int test_order(int k, CompareOperator op);
// Compares a with the version or glob pattern b under op: 1, 0 or -EINVAL.
int version_or_fnmatch_compare(CompareOperator op, const char *a, const char *b);

#ifdef __cplusplus
}
#endif

static inline Condition *condition_free_list(Condition *first) {
        return condition_free_list_type(first, _CONDITION_TYPE_INVALID);
}
