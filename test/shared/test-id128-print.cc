// Printing 128-bit identifiers in each mode, with and without colours and hyperlinks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "id128-print.h"
#include "log-capture.h"
#include "sandbox.h"
#include "terminal-util.h"

namespace {

using vxtest::printed;

// The sixteen bytes all differ, so one that is swapped, dropped or repeated changes each of the
// printed forms.
constexpr vx_id128_t id = {
        {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};

// In a child whose colour and hyperlink choices are made from these variables.
void with_colors(const char *colors, const std::function<void()> &fn) {
        // The variables and the caches are changed in a child process, which keeps them away from
        // the other tests.
        vxtest::run_in_child([&] {
                setenv("VEXMORA_COLORS", colors, 1);
                setenv("VEXMORA_URLIFY", colors, 1);
                // Choices made before the fork may be cached, so the caches are cleared after the
                // variables are set and before fn prints. The one value serves both variables: "0"
                // turns colours and links off, "256" is expected to turn both on.
                reset_terminal_feature_caches();
                fn();
        });
}

TEST(Id128Print, Modes) {
        with_colors("0", [] {
                EXPECT_EQ(printed([] { EXPECT_EQ(id128_pretty_print(id, ID128_PRINT_ID128), 0); }),
                          "0123456789abcdeffedcba9876543210\n");
                EXPECT_EQ(printed([] { EXPECT_EQ(id128_pretty_print(id, ID128_PRINT_UUID), 0); }),
                          "01234567-89ab-cdef-fedc-ba9876543210\n");
                EXPECT_EQ(printed([] { EXPECT_EQ(id128_pretty_print(id, ID128_PRINT_PRETTY), 0); }),
                          "As string:\n0123456789abcdeffedcba9876543210\n\n"
                          "As UUID:\n01234567-89ab-cdef-fedc-ba9876543210\n\n"
                          "As vexmora-id128(1) macro:\n"
                          "#define XYZ VX_ID128_MAKE(01,23,45,67,89,ab,cd,ef,fe,dc,ba,98,76,54,32,10)\n\n"
                          "As Python constant:\n>>> import uuid\n"
                          ">>> XYZ = uuid.UUID('0123456789abcdeffedcba9876543210')\n");
        });
}

TEST(Id128Print, SampleWithColoursAndLinks) {
        with_colors("256", [] {
                // The name given here takes the place of the XYZ that the plain pretty mode prints
                // in the macro and in the Python constant.
                std::string out = printed([] { EXPECT_EQ(id128_pretty_print_sample("MY_ID", id), 0); });
                EXPECT_NE(out.find("As UUID:\n\033[0;1;39m01234567-89ab-cdef-fedc-ba9876543210\033[0m\n\n"),
                          std::string::npos)
                        << out;
                EXPECT_NE(out.find("\033[0;1;39m#define MY_ID VX_ID128_MAKE("), std::string::npos) << out;
                // A terminal link is the target between "ESC ]8;;" and "ESC \", then the visible
                // text, then the same sequence with an empty target, which ends the link.
                EXPECT_NE(out.find("\033]8;;man:vexmora-id128(1)\033\\vexmora-id128(1)\033]8;;\033\\ macro:"),
                          std::string::npos)
                        << out;
                EXPECT_NE(out.find(">>> import \033]8;;https://docs.python.org/3/library/uuid.html\033\\uuid"),
                          std::string::npos)
                        << out;
                EXPECT_TRUE(out.ends_with("\033[0;1;39mMY_ID = uuid.UUID('0123456789abcdeffedcba9876543210')\033[0m\n"))
                        << out;
        });
}

TEST(Id128Print, NewIsRandomVersion4) {
        with_colors("0", [] {
                std::string a = printed([] { EXPECT_EQ(id128_print_new(ID128_PRINT_UUID), 0); }),
                            b = printed([] { EXPECT_EQ(id128_print_new(ID128_PRINT_UUID), 0); });
                for (const std::string &u : {a, b}) {
                        // 36 characters and a newline. This is an ASSERT because the checks below
                        // index into the string.
                        ASSERT_EQ(u.size(), 37u) << u;
                        for (size_t i = 0; i < 36; i++)
                                EXPECT_TRUE(IN_SET(i, 8u, 13u, 18u, 23u) ? u[i] == '-'
                                                                         : isxdigit(u[i]) && !isupper(u[i]))
                                        << u;
                        // With dashes at 8, 13, 18 and 23, index 14 is the first digit of the
                        // third group, which holds the version.
                        EXPECT_EQ(u[14], '4') << "version 4: " << u;
                        // The first digit of the fourth group has its two top bits set to 10,
                        // which leaves 8, 9, a and b.
                        EXPECT_NE(strchr("89ab", u[19]), nullptr) << "the RFC variant: " << u;
                }
                EXPECT_NE(a, b);
        });
}

TEST(Id128Print, InterfaceExported) {
        // dlsym() takes the plain name, so a function that is hidden or has a C++ mangled name is
        // not found.
        for (const char *name : {"id128_pretty_print_sample", "id128_pretty_print", "id128_print_new"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
