// The comparison operators that prefix the values of conditions ("<=5", "$=6.*").
#include "compare-operator.h"

#include "log.h"
#include "string-util.h"

namespace {

struct OperatorText {
        const char *text;
        CompareOperator op;
        unsigned participate; // the row is tried only when one of these flags is given
        unsigned permit;      // a match without one of these flags is refused
};

// Order matters: longer texts before their prefixes ("<=" before "<", "!$=" before "!=").
constexpr OperatorText operators[] = {
        {"$=", COMPARE_GLOB_EQ, 0, COMPARE_ALLOW_GLOB},
        {"!$=", COMPARE_GLOB_NE, 0, COMPARE_ALLOW_GLOB},
        {"<>", COMPARE_NE, 0, 0},
        {"<=", COMPARE_LE, 0, 0},
        {">=", COMPARE_GE, 0, 0},
        {"<", COMPARE_LT, 0, 0},
        {">", COMPARE_GT, 0, 0},
        {"==", COMPARE_EQ, 0, 0},
        {"=", COMPARE_STR_EQ, COMPARE_EQUAL_BY_STRING, 0},
        {"=", COMPARE_EQ, 0, 0},
        {"!=", COMPARE_STR_NE, COMPARE_EQUAL_BY_STRING, 0},
        {"!=", COMPARE_NE, 0, 0},
        {"lt", COMPARE_LT, 0, COMPARE_ALLOW_TEXTUAL},
        {"le", COMPARE_LE, 0, COMPARE_ALLOW_TEXTUAL},
        {"eq", COMPARE_EQ, 0, COMPARE_ALLOW_TEXTUAL},
        {"ne", COMPARE_NE, 0, COMPARE_ALLOW_TEXTUAL},
        {"ge", COMPARE_GE, 0, COMPARE_ALLOW_TEXTUAL},
        {"gt", COMPARE_GT, 0, COMPARE_ALLOW_TEXTUAL},
};

} // namespace

CompareOperator parse_compare_operator(const char **s, CompareOperatorParseFlags flags) {
        assert_se(s);

        if (!*s)
                return _COMPARE_OPERATOR_INVALID;

        for (const OperatorText &o : operators) {
                if (o.participate != 0 && !(flags & o.participate))
                        continue;

                const char *e = startswith(*s, o.text);
                if (!e)
                        continue;
                if (o.permit != 0 && !(flags & o.permit))
                        return _COMPARE_OPERATOR_INVALID;

                *s = e;
                return o.op;
        }

        return _COMPARE_OPERATOR_INVALID;
}
