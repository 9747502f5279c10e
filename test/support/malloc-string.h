// Strings that calls hand over with malloc, as standard strings for assertions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "alloc-util.h"

namespace vxtest {

// The text of s, which is released. A NULL s is a failure of the calling test, and reads "(null)".
inline std::string take_string(char *s) {
        OwnedStr owner{s};
        if (!s) {
                ADD_FAILURE() << "a call handed over NULL where a string was due";
                return "(null)";
        }
        return s;
}

} // namespace vxtest
