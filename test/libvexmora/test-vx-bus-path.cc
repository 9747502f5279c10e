// Names carried in object paths: below a prefix and in templates.
#include <gtest/gtest.h>

#include "alloc-util.h"
#include "poisoned.h"
#include "vexmora/vx-bus.h"

// Each row is encoded and the result decoded again below the same prefix, so one row checks both
// directions. Encoding returns 0; decoding returns 1 for a match and 0 for a path outside the
// prefix.
TEST(VxBusPath, EncodeAndDecodeBelowAPrefix) {
        const struct {
                // A byte that may not stand in a path label becomes '_' and its two hex digits:
                // '-' is 0x2d, so "foo-bar" turns into foo_2dbar. A leading digit is escaped too,
                // and an empty name becomes a lone '_', since a label cannot be empty.
                const char *prefix, *name, *path;
        } cases[] = {
                {"/org/example/unit", "foo-bar.service", "/org/example/unit/foo_2dbar_2eservice"},
                {"/org/example/unit", "", "/org/example/unit/_"},
                {"/org/example/unit", "1st", "/org/example/unit/_31st"},
                {"/", "a/b", "/a_2fb"},
        };
        for (const auto &c : cases) {
                OwnedStr p, back;
                ASSERT_EQ(vx_bus_path_encode(c.prefix, c.name, p.put()), 0) << c.name;
                EXPECT_STREQ(p.get(), c.path);
                ASSERT_EQ(vx_bus_path_decode(p.get(), c.prefix, back.put()), 1) << c.path;
                EXPECT_STREQ(back.get(), c.name);
        }

        OwnedStr id;
        ASSERT_EQ(vx_bus_path_decode("/org/example", "/org/example", id.put()), 1);
        EXPECT_STREQ(id.get(), "");
        // The place starts at a sentinel, so the null found afterwards must have been written by
        // the decoder.
        char *outside = vxtest::sentinel<char>;
        EXPECT_EQ(vx_bus_path_decode("/org/other/x", "/org/example", &outside), 0);
        EXPECT_EQ(outside, nullptr);

        // On -EINVAL the place is not written at all, unlike the plain mismatch above, which sets
        // it to null.
        vxtest::Poisoned<char *> untouched;
        EXPECT_EQ(vx_bus_path_encode("not/a/path", "x", untouched.put()), -EINVAL);
        EXPECT_EQ(vx_bus_path_encode("/a", nullptr, untouched.put()), -EINVAL);
        EXPECT_EQ(vx_bus_path_decode("/a//b", "/a", untouched.put()), -EINVAL);
        EXPECT_TRUE(untouched.untouched());
}

TEST(VxBusPath, Templates) {
        OwnedStr p;
        ASSERT_EQ(vx_bus_path_encode_many(p.put(), "/a/%/b/%", "x", "y"), 0);
        EXPECT_STREQ(p.get(), "/a/x/b/y");
        p.reset();
        ASSERT_EQ(vx_bus_path_encode_many(p.put(), "/a/%", "x.y"), 0);
        EXPECT_STREQ(p.get(), "/a/x_2ey");
        vxtest::Poisoned<char *> untouched;
        EXPECT_EQ(vx_bus_path_encode_many(untouched.put(), "/a/%", static_cast<const char *>(nullptr)), -EINVAL);
        EXPECT_TRUE(untouched.untouched());

        // A '%' takes one label, or the part of it before a fixed suffix given in escaped form:
        // against %_2eslice, unit_2eslice yields "unit" and _2eslice alone yields "". It does not
        // reach across a slash, so the extra /z is a mismatch.
        const struct {
                const char *path, *tmpl;
                int result;
                const char *first, *second;
        } cases[] = {
                {"/a/x/b/y", "/a/%/b/%", 1, "x", "y"},
                {"/a/x/c/y", "/a/%/b/%", 0, nullptr, nullptr},
                {"/a/x/b/y/z", "/a/%/b/%", 0, nullptr, nullptr},
                {"/a/x_2ey/b/unit_2eslice", "/a/%/b/%_2eslice", 1, "x.y", "unit"},
                {"/a/x/b/other", "/a/%/b/%_2eslice", 0, nullptr, nullptr},
                {"/a/x/b/_2eslice", "/a/%/b/%_2eslice", 1, "x", ""},
        };
        for (const auto &c : cases) {
                char *first = nullptr, *second = nullptr;
                EXPECT_EQ(vx_bus_path_decode_many(c.path, c.tmpl, &first, &second), c.result) << c.path;
                OwnedStr f{first}, s{second};
                if (c.result > 0) {
                        EXPECT_STREQ(f.get(), c.first) << c.path;
                        EXPECT_STREQ(s.get(), c.second) << c.path;
                } else
                        EXPECT_TRUE(!first && !second) << c.path;
        }

        // A NULL place drops its label.
        char *second = nullptr;
        ASSERT_EQ(vx_bus_path_decode_many("/a/x/b/y", "/a/%/b/%", nullptr, &second), 1);
        OwnedStr s{second};
        EXPECT_STREQ(second, "y");
}
