// Whether the process's output may use UTF-8.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "locale-util.h"
#include "log.h"
#include "sandbox.h"

namespace {

// Each case decides afresh in its own process, with exactly the given variables set.
void expect_locale_utf8(std::initializer_list<std::pair<const char *, const char *>> env, bool expected) {
        vxtest::run_in_child([&] {
                for (const char *v : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE", "VEXMORA_UTF8"})
                        ASSERT_EQ(unsetenv(v), 0);
                for (auto [name, value] : env)
                        ASSERT_EQ(setenv(name, value, 1), 0);
                EXPECT_EQ(is_locale_utf8(), expected);
                // The answer is kept, whatever changes later.
                ASSERT_EQ(setenv("VEXMORA_UTF8", expected ? "0" : "1", 1), 0);
                EXPECT_EQ(is_locale_utf8(), expected);
        });
}

TEST(IsLocaleUtf8, OverrideAndLocale) {
        expect_locale_utf8({}, true); // the default C locale
        expect_locale_utf8({{"LANG", "C"}}, false);
        expect_locale_utf8({{"LC_ALL", "POSIX"}}, false);
        expect_locale_utf8({{"VEXMORA_UTF8", "0"}}, false);
        expect_locale_utf8({{"VEXMORA_UTF8", "yes"}, {"LANG", "C"}}, true);
        // An invalid override is ignored.
        expect_locale_utf8({{"VEXMORA_UTF8", "maybe"}, {"LANG", "C"}}, false);
        expect_locale_utf8({{"VEXMORA_UTF8", ""}}, true);
        // A UTF-8 codeset, also when other variables name the C locale.
        expect_locale_utf8({{"LANG", "C.UTF-8"}}, true);
        expect_locale_utf8({{"LC_ALL", "C.UTF-8"}, {"LANG", "C"}}, true);
        expect_locale_utf8({{"LC_CTYPE", "C.UTF-8"}, {"LANG", "POSIX"}}, true);
        // The C locale, asked for by any of the three variables, even an empty one.
        expect_locale_utf8({{"LC_CTYPE", "C"}}, false);
        expect_locale_utf8({{"LANG", ""}}, false);
        // LANGUAGE selects messages only.
        expect_locale_utf8({{"LANGUAGE", "C"}}, true);
        // A locale that can't be loaded leaves the answer at UTF-8.
        expect_locale_utf8({{"LANG", "xx_XX.NOT-A-CODESET"}}, true);
}

TEST(IsLocaleUtf8DeathTest, UnparsableOverrideIsLoggedAtDebugLevel) {
        EXPECT_EXIT(
                {
                        setenv("VEXMORA_UTF8", "maybe", 1);
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_DEBUG);
                        log_open();
                        (void) is_locale_utf8();
                        _exit(0);
                },
                ::testing::ExitedWithCode(0), "Failed to parse \\$VEXMORA_UTF8, ignoring: Invalid argument");
}

// Other threads must not call setlocale(): they answer true without looking at the locale.
TEST(IsLocaleUtf8, OtherThreadDoesNotLoadLocale) {
        vxtest::run_in_child([] {
                ASSERT_EQ(unsetenv("VEXMORA_UTF8"), 0);
                ASSERT_EQ(setenv("LANG", "C", 1), 0);
                bool r = false;
                std::thread([&] { r = is_locale_utf8(); }).join();
                EXPECT_TRUE(r);
        });
}

} // namespace
