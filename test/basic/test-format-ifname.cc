// Interface indexes as names, in a network namespace of the test's own (only "lo", index 1).
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "format-ifname.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::run_in_sandbox;

// The fallback flag lets the number stand in for a missing name, and the prefix flag puts a
// percent sign before that number, so 42 becomes "%42".
constexpr auto BOTH = FORMAT_IFNAME_NUMERIC_FALLBACK | FORMAT_IFNAME_PERCENT_PREFIX;

TEST(FormatIfname, NamesAndFallbacks) {
        run_in_sandbox({}, [](vxtest::Sandbox &) {
                char buf[IF_NAMESIZE];
                EXPECT_EQ(format_ifname_full(1, {}, buf), 0);
                EXPECT_STREQ(buf, "lo");
                // An existing interface gives its plain name whatever the flags: they matter only
                // once the lookup has failed.
                EXPECT_EQ(format_ifname_full(1, BOTH, buf), 0);
                EXPECT_STREQ(buf, "lo");

                // No interface 42 here: the lookup's error, or the number.
                memset(buf, 'x', sizeof buf);
                EXPECT_EQ(format_ifname_full(42, {}, buf), -ENXIO);
                EXPECT_EQ(buf[0], 'x');
                EXPECT_EQ(format_ifname_full(42, FORMAT_IFNAME_NUMERIC_FALLBACK, buf), 0);
                EXPECT_STREQ(buf, "42");
                EXPECT_EQ(format_ifname_full(42, BOTH, buf), 0);
                EXPECT_STREQ(buf, "%42");
                // The percent flag alone changes nothing.
                EXPECT_EQ(format_ifname_full(42, FORMAT_IFNAME_PERCENT_PREFIX, buf), -ENXIO);
                // The longest number still fits.
                EXPECT_EQ(format_ifname_full(INT_MAX, BOTH, buf), 0);
                // The percent sign and ten digits make 11 characters, or 12 bytes with the NUL,
                // within the 16 of IF_NAMESIZE.
                EXPECT_STREQ(buf, "%2147483647");

                // Indexes below 1 are invalid, not just unknown, so they are refused even with the
                // numeric fallback set and do not come out as "%0" or "%-1".
                for (int bad : {0, -1, INT_MIN}) {
                        memset(buf, 'x', sizeof buf);
                        EXPECT_EQ(format_ifname_full(bad, BOTH, buf), -EINVAL) << bad;
                        EXPECT_EQ(buf[0], 'x');
                }

                char *s = nullptr;
                EXPECT_EQ(format_ifname_full_alloc(1, {}, &s), 0);
                OwnedStr name{s};
                EXPECT_STREQ(s, "lo");
                // The first string already belongs to name, so clearing s loses nothing and keeps
                // a stale pointer from passing for the next result.
                s = nullptr;
                EXPECT_EQ(format_ifname_full_alloc(42, BOTH, &s), 0);
                OwnedStr number{s};
                EXPECT_STREQ(s, "%42");
                vxtest::Poisoned<char *> failed;
                EXPECT_EQ(format_ifname_full_alloc(42, {}, failed.put()), -ENXIO);
                EXPECT_EQ(format_ifname_full_alloc(0, BOTH, failed.put()), -EINVAL);
                // Checked after both failures: neither the failed lookup nor the invalid index may
                // write the output pointer.
                EXPECT_TRUE(failed.untouched());
        });
}

} // namespace
