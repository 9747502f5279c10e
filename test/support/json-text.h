// JSON values from and to text, for the tests of the JSON code and its users.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "vexmora/vx-json.h"

namespace vxtest {

// A value parsed from text that must be valid JSON.
inline OwnedJsonVariant json_parse(const char *text) {
        OwnedJsonVariant v;
        EXPECT_EQ(vx_json_parse(text, 0, v.put(), nullptr, nullptr), 0) << text;
        return v;
}

// The compact text of a value ("" when formatting fails, which the test then reports).
inline std::string json_format(vx_json_variant *v) {
        char *s = nullptr;
        EXPECT_GE(vx_json_variant_format(v, 0, &s), 0);
        std::string r = s ?: "";
        free(s);
        return r;
}

} // namespace vxtest
