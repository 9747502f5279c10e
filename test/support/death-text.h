// Regular expressions for the exact texts that death tests expect.
#pragma once

#include <string.h>

#include <string>
#include <string_view>

namespace vxtest {

// Matches "Assertion '<text>' failed", with every regex meta-character of text escaped.
inline std::string assertion_failed(std::string_view text) {
        std::string r = "Assertion '";
        for (char c : text) {
                if (strchr("\\^$.|?*+()[]{}", c))
                        r += '\\';
                r += c;
        }
        return r + "' failed";
}

} // namespace vxtest
