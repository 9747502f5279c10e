// Path strings: validity of file-name parts.
#include <gtest/gtest.h>

#include <string>

#include "path-util.h"

namespace {

TEST(PathUtil, FilenamePartIsValid) {
        struct Case {
                std::string s;
                bool valid;
        };
        for (const Case &c : {Case{"", true}, Case{"a", true}, Case{".", true}, Case{"..", true}, Case{"a b\n", true},
                              Case{std::string(255, 'x'), true}, Case{std::string(256, 'x'), false}, Case{"a/b", false},
                              Case{"/", false}, Case{"abc/", false}, Case{std::string(254, 'x') + "/", false}}) {
                SCOPED_TRACE(c.s);
                EXPECT_EQ(filename_part_is_valid(c.s.c_str()), c.valid);
        }
        EXPECT_FALSE(filename_part_is_valid(nullptr));
}

} // namespace
