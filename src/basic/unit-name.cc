// Unit-name rules.
#include "unit-name.h"

#include <string.h>

namespace {

bool is_instance_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("@:-_.\\", c);
}

} // namespace

bool unit_instance_is_valid(const char *s) {
        if (!s || !*s)
                return false;
        for (; *s; s++)
                if (!is_instance_char(*s))
                        return false;
        return true;
}
