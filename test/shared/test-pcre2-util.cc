// Regular-expression patterns through the run-time loaded libpcre2-8: loading once, automatic letter
// case, bad patterns, match offsets and sets of compiled patterns (a system without the library:
// test-pcre2-missing.cc).
#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "log-capture.h"
#include "pcre2-util.h"
#include "sandbox.h"
#include "set.h"

namespace {

using vxtest::capture_log;

// The library handle is state of the whole process. A child keeps this load from affecting the
// other tests, and the steps depend on their order.
TEST(Pcre2, LoadsOnce) {
        vxtest::run_in_child([] {
                EXPECT_EQ(pattern_free(nullptr), nullptr);
                EXPECT_EQ(pcre2_dl, nullptr) << "releasing nothing loads nothing";
                // 1 says that this call loaded the library, 0 below that it was loaded already.
                EXPECT_EQ(dlopen_pcre2(), 1);
                EXPECT_NE(pcre2_dl, nullptr);
                EXPECT_EQ(dlopen_pcre2(), 0);
        });
}

// Automatic mode goes by the pattern's letters, not the message's: "hello" has no capital and
// matches "HeLLo", while "Hello" has one and does not match "hello". An explicit request overrides
// this, as "HELLO" shows.
TEST(Pcre2, CaseModes) {
        struct Case {
                const char *pattern;
                PatternCompileCase case_;
                const char *message;
                int match;
                // The logged reason tells a choice made from the pattern apart from one that was
                // requested, which the match result alone can't show.
                const char *reason;
        };
        const Case cases[] = {
                {"hello", PATTERN_COMPILE_CASE_AUTO, "say HeLLo", 1,
                 "Doing case insensitive matching based on pattern casing"},
                {"Hello", PATTERN_COMPILE_CASE_AUTO, "say hello", 0,
                 "Doing case sensitive matching based on pattern casing"},
                {"Hello", PATTERN_COMPILE_CASE_AUTO, "say Hello", 1,
                 "Doing case sensitive matching based on pattern casing"},
                {"hello", PATTERN_COMPILE_CASE_SENSITIVE, "say HELLO", 0,
                 "Doing case sensitive matching based on request"},
                {"HELLO", PATTERN_COMPILE_CASE_INSENSITIVE, "say hello", 1,
                 "Doing case insensitive matching based on request"},
        };
        for (const Case &c : cases) {
                // Declared inside the loop, so each compiled pattern is released before the next
                // one.
                OwnedPcre2Code p;
                int r = 0;
                std::string log = capture_log([&] { r = pattern_compile_and_log(c.pattern, c.case_, p.put()); });
                ASSERT_EQ(r, 0) << c.pattern;
                EXPECT_LOGGED(log, c.reason);
                EXPECT_EQ(pattern_matches_and_log(p.get(), c.message, strlen(c.message), nullptr), c.match)
                        << c.pattern << " in " << c.message;
        }
}

TEST(Pcre2, BadPatternAndOffsets) {
        int r = 0;
        std::string log =
                capture_log([&] { r = pattern_compile_and_log("foo(bar", PATTERN_COMPILE_CASE_AUTO, nullptr); });
        EXPECT_EQ(r, -EINVAL);
        EXPECT_LOGGED(log, "Bad pattern \"foo(bar\": missing closing parenthesis");

        // Without a place for the result the pattern is just validated, and nothing is left for
        // the caller to free.
        EXPECT_EQ(pattern_compile_and_log("fo+", PATTERN_COMPILE_CASE_AUTO, nullptr), 0) << "checked only";

        OwnedPcre2Code p;
        ASSERT_EQ(pattern_compile_and_log("b[a-z]+", PATTERN_COMPILE_CASE_AUTO, p.put()), 0);
        // 99 lies beyond the end of these messages, so offsets that were not written stand out.
        size_t ovec[2] = {99, 99};
        // Ten bytes without the closing NUL. "bcd" fills offsets 2 to 4, so the match is reported
        // as 2 and 5, the end being exclusive.
        const char msg[] = "a bcd\0bxyz";
        EXPECT_EQ(pattern_matches_and_log(p.get(), msg, sizeof msg - 1, ovec), 1);
        EXPECT_EQ(ovec[0], 2U);
        EXPECT_EQ(ovec[1], 5U);
        // Starts at the embedded NUL with five bytes left. "bxyz" follows it, giving 1 and 5:
        // offsets count from the pointer passed, and the length, not a NUL, ends the text.
        EXPECT_EQ(pattern_matches_and_log(p.get(), msg + 5, sizeof msg - 6, ovec), 1) << "past the NUL byte";
        EXPECT_EQ(ovec[0], 1U);
        EXPECT_EQ(ovec[1], 5U);
        ovec[0] = ovec[1] = 99;
        EXPECT_EQ(pattern_matches_and_log(p.get(), "none", 4, ovec), 0);
        EXPECT_EQ(ovec[0], 99U) << "untouched without a match";
}

TEST(Pcre2, SetOfPatternsReleasesItsMembers) {
        // These hash operations free the keys, so destroying the set at the end of the test
        // releases the patterns in it.
        Owned<Set, set_free> s{set_new(&pcre2_code_hash_ops_free)};
        for (const char *t : {"a", "b+", "[c-d]"}) {
                pcre2_code *p = nullptr;
                ASSERT_EQ(pattern_compile_and_log(t, PATTERN_COMPILE_CASE_AUTO, &p), 0);
                // 1 means newly added. From here the set owns the pattern, so p must not be freed
                // separately.
                ASSERT_EQ(set_put(s.get(), p), 1);
        }
        EXPECT_EQ(set_size(s.get()), 3U);
}

} // namespace
