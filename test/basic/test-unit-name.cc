// Unit names: validity, taking apart and building, escaping, hashed long names and mangling.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "death-text.h"
#include "log-listeners.h"
#include "poisoned.h"
#include "sandbox.h"
#include "string-util.h"
#include "unit-name.h"

namespace {

using vxtest::Poisoned;
using Str = Poisoned<char *, free>;

// These are separate bits. The tables use them as the expected form of a name, combine them as
// filters, and compare them with the positive return value of unit_name_to_instance().
constexpr UnitNameFlags P = UNIT_NAME_PLAIN, T = UNIT_NAME_TEMPLATE, I = UNIT_NAME_INSTANCE;

// 'what' with the type suffix, made exactly n characters long by repeating 'a' in front.
std::string name_of_length(size_t n, const std::string &what = ".service") {
        // n must not be smaller than what.size(): the subtraction is unsigned and would wrap to a
        // huge length. For 255 and ".service" it puts 247 letters before the 8 characters of the
        // suffix.
        return std::string(n - what.size(), 'a') + what;
}

// The longest valid name has 255 characters, whatever its form: "a@" with 253 more is still an
// instance name, with 254 more it is nothing. Type suffixes are case-sensitive, and the part after
// the last dot must be a known type.
TEST(UnitNameIsValid, Forms) {
        struct {
                std::string name;
                unsigned form; // the one form it is valid in, or 0
        } cases[] = {
                {"a.service", P},
                {"a@.service", T},
                {"a@b.service", I},
                {"a@b@c.service", I}, // a second '@' belongs to the instance
                {"getty@tty1.service", I},
                {"a.b.service", P},
                {"-.slice", P},
                {"-.mount", P},
                {"foo\\x2dbar.mount", P},
                {"a:b_c-d.socket", P},
                {"x.automount", P},
                {"@a.service", 0},
                {"@.service", 0},
                {".service", 0},
                {"a.foo", 0},
                {"a", 0},
                {"", 0},
                {"a.", 0},
                {"a.Service", 0},
                {"a b.service", 0},
                {"a/b.service", 0},
                {"a*.service", 0},
                {"a.service ", 0},
                {"fo\xc3\xb6.service", 0},
                // An e-mail address is no unit name: "com" is no unit type.
                {"user@example.com", 0},
                {name_of_length(255), P},
                {name_of_length(256), 0},
                {"a@" + name_of_length(253), I},
                {"a@" + name_of_length(254), 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                const char *n = c.name.c_str();
                // Each flag is tried alone, so a name accepted in a second form fails as surely as
                // one refused in its own.
                for (UnitNameFlags f : {P, T, I})
                        EXPECT_EQ(unit_name_is_valid(n, f), (c.form & f) != 0) << f;
                EXPECT_EQ(unit_name_is_valid(n, UNIT_NAME_ANY), c.form != 0);
                // Combined flags accept a name in any of the forms given, here a template or an
                // instance but not a plain name.
                EXPECT_EQ(unit_name_is_valid(n, T | I), (c.form & (T | I)) != 0);
                // Without flags no form is allowed, so even a correct name is refused.
                EXPECT_FALSE(unit_name_is_valid(n, UnitNameFlags(0)));

                // The classification agrees.
                EXPECT_EQ(unit_name_to_instance(n, nullptr), c.form ? static_cast<int>(c.form) : -EINVAL);
        }
        // Null counts as an invalid name, not as a caller's mistake.
        EXPECT_FALSE(unit_name_is_valid(nullptr, UNIT_NAME_ANY));
}

// A bit outside UNIT_NAME_ANY is a mistake in the calling code, so it aborts, whereas a bad name
// just gives false.
TEST(UnitNameIsValidDeathTest, UnknownFlagsAbort) {
        EXPECT_DEATH((void) unit_name_is_valid("a.service", UnitNameFlags(8)),
                     vxtest::assertion_failed("(flags & ~UNIT_NAME_ANY) == 0"));
}

TEST(UnitNameParts, Validity) {
        // A prefix may hold dots, colons and backslashes, so escaped text such as "\x2d" passes,
        // but no '@', since that starts the instance.
        for (const char *s : {"a", "foo-bar_baz:qux.quux", "\\x2d"})
                EXPECT_TRUE(unit_prefix_is_valid(s)) << s;
        for (const char *s : {"", "a@b", "a b", "a/b", "a*"})
                EXPECT_FALSE(unit_prefix_is_valid(s)) << s;
        EXPECT_FALSE(unit_prefix_is_valid(nullptr));

        // Unlike a prefix, an instance may contain '@'; glob characters are refused in both.
        EXPECT_TRUE(unit_instance_is_valid("a@b"));
        EXPECT_FALSE(unit_instance_is_valid("a*"));

        for (const char *s : {".service", ".scope", ".automount"})
                EXPECT_TRUE(unit_suffix_is_valid(s)) << s;
        // A suffix is one dot and an exact type name, with nothing before or after.
        for (const char *s : {"service", ".", "", ".Service", ".service.", "..service"})
                EXPECT_FALSE(unit_suffix_is_valid(s)) << s;
        EXPECT_FALSE(unit_suffix_is_valid(nullptr));

        // Compares what stands before the '@', or before the type suffix if there is none. That
        // suffix starts at the last dot, so the prefix of "a.b.service" is "a.b" and does not
        // equal "a". A bare "a" has no suffix and matches nothing, even though its text equals the
        // prefix.
        EXPECT_TRUE(unit_name_prefix_equal("a.service", "a.socket"));
        EXPECT_TRUE(unit_name_prefix_equal("a@x.service", "a@.socket"));
        EXPECT_TRUE(unit_name_prefix_equal("a.b.service", "a.b.mount"));
        EXPECT_FALSE(unit_name_prefix_equal("a.service", "ab.service"));
        EXPECT_FALSE(unit_name_prefix_equal("a.service", "a"));
        EXPECT_FALSE(unit_name_prefix_equal("a.b.service", "a.service"));
}

TEST(UnitName, TakingApart) {
        struct {
                const char *name;
                // The instance tells three cases apart: null for a plain name, "" for a template
                // and the text for an instance.
                const char *prefix, *instance, *prefix_and_instance;
                // unit_name_to_instance() returns the form on success, so a caller must test for r
                // < 0, not for r != 0. The other two splitting functions return 0.
                int form;
                UnitType type;
        } cases[] = {
                {"foo.service", "foo", nullptr, "foo", P, UNIT_SERVICE},
                {"foo.bar.mount", "foo.bar", nullptr, "foo.bar", P, UNIT_MOUNT},
                {"foo@.socket", "foo", "", "foo@", T, UNIT_SOCKET},
                {"foo@bar.baz.timer", "foo", "bar.baz", "foo@bar.baz", I, UNIT_TIMER},
                {"a@b@c.service", "a", "b@c", "a@b@c", I, UNIT_SERVICE},
                {"-.slice", "-", nullptr, "-", P, UNIT_SLICE},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                Str s;
                ASSERT_EQ(unit_name_to_prefix(c.name, s.put()), 0);
                EXPECT_STREQ(s.get(), c.prefix);
                ASSERT_EQ(unit_name_to_instance(c.name, s.put()), c.form);
                // EXPECT_STREQ takes two nulls as equal but null and "" as different, so a plain
                // name cannot pass for a template.
                EXPECT_STREQ(s.get(), c.instance);
                ASSERT_EQ(unit_name_to_prefix_and_instance(c.name, s.put()), 0);
                EXPECT_STREQ(s.get(), c.prefix_and_instance);
                EXPECT_EQ(unit_name_to_type(c.name), c.type);
        }

        // "@foo.service" has a good type suffix, yet even the type is refused, because
        // unit_name_to_type() looks at the name as a whole.
        for (const char *n : {"user@example.com", "foo", "@foo.service", ""}) {
                SCOPED_TRACE(n);
                Str s;
                EXPECT_EQ(unit_name_to_prefix(n, s.put()), -EINVAL);
                EXPECT_EQ(unit_name_to_instance(n, s.put()), -EINVAL);
                EXPECT_EQ(unit_name_to_prefix_and_instance(n, s.put()), -EINVAL);
                EXPECT_TRUE(s.untouched());
                EXPECT_EQ(unit_name_to_type(n), _UNIT_TYPE_INVALID);
        }
}

TEST(UnitName, Building) {
        Str s;
        // A null instance asks for a plain name. An empty one is refused below, so this function
        // does not build templates such as "a@.service".
        EXPECT_EQ(unit_name_build("foo", nullptr, ".service", s.put()), 0);
        EXPECT_STREQ(s.get(), "foo.service");
        EXPECT_EQ(unit_name_build("foo", "bar", ".socket", s.put()), 0);
        EXPECT_STREQ(s.get(), "foo@bar.socket");
        // Dots in the prefix and '@' in the instance need no escaping: the first '@' and the last
        // dot still split the result correctly.
        EXPECT_EQ(unit_name_build_from_type("a.b", "c@d", UNIT_PATH, s.put()), 0);
        EXPECT_STREQ(s.get(), "a.b@c@d.path");
        // Drops the last string, so that untouched() below speaks about the failing calls and not
        // about this earlier success.
        s.reset();

        struct {
                const char *prefix, *instance, *suffix;
        } invalid[] = {
                {"", nullptr, ".service"},    {"a@b", nullptr, ".service"}, {"a", "", ".service"},
                {"a", "b c", ".service"},     {"a", nullptr, "service"},    {"a", nullptr, ".foo"},
                {"a b", nullptr, ".service"}, {"user", "example", ".com"},
        };
        for (const auto &c : invalid) {
                EXPECT_EQ(unit_name_build(c.prefix, c.instance, c.suffix, s.put()), -EINVAL) << c.prefix;
                EXPECT_TRUE(s.untouched());
        }
        // The result must still fit.
        std::string p(247, 'a');
        // 247 letters and the 8 characters of ".service" make exactly 255; one more letter is too
        // many. In the instance case "a", '@', 246 letters and the suffix make 256.
        EXPECT_EQ(unit_name_build_from_type(p.c_str(), nullptr, UNIT_SERVICE, s.put()), 0);
        EXPECT_EQ(strlen(s.get()), 255u);
        EXPECT_EQ(unit_name_build_from_type((p + "a").c_str(), nullptr, UNIT_SERVICE, s.put()), -EINVAL);
        EXPECT_EQ(unit_name_build_from_type("a", std::string(246, 'b').c_str(), UNIT_SERVICE, s.put()), -EINVAL);
}

// Strings are checked and refused with -EINVAL, but a type is an enum value chosen by the code, so
// one outside the table aborts.
TEST(UnitNameDeathTest, TypesOutsideTheTableAbort) {
        char *s = nullptr;
        EXPECT_DEATH(unit_name_build_from_type("a", nullptr, _UNIT_TYPE_MAX, &s),
                     vxtest::assertion_failed("type >= 0 && type < _UNIT_TYPE_MAX"));
}

TEST(UnitName, ChangingSuffixAndInstance) {
        struct {
                const char *name, *arg;
                int r;
                // Null in the rows that fail, where no string is expected.
                const char *result;
        } suffix[] = {
                {"foo.service", ".socket", 0, "foo.socket"},
                {"foo@bar.service", ".mount", 0, "foo@bar.mount"},
                {"foo.bar.service", ".timer", 0, "foo.bar.timer"},
                {"foo.service", "socket", -EINVAL, nullptr},
                {"foo.service", ".foo", -EINVAL, nullptr},
                {"user@example.com", ".service", -EINVAL, nullptr},
                // 255 characters with ".service"; one more with ".automount".
                {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.service",
                 ".automount", -EINVAL, nullptr},
        };
        for (const auto &c : suffix) {
                Str s;
                // wrote() gets the actual and the expected return value, then the holder and the
                // expected text, so one check covers both the code and the output.
                EXPECT_TRUE(wrote(unit_name_change_suffix(c.name, c.arg, s.put()), c.r, s, c.result)) << c.name;
        }

        struct {
                const char *name;
                int r;
                const char *result;
        } templates[] = {
                {"a@b.service", 0, "a@.service"}, {"a@.service", 0, "a@.service"},
                {"a@b@c.socket", 0, "a@.socket"}, {"a@b.c.service", 0, "a@.service"},
                {"a.service", -EINVAL, nullptr},  {"user@example.com", -EINVAL, nullptr},
        };
        for (const auto &c : templates) {
                Str s;
                EXPECT_TRUE(wrote(unit_name_template(c.name, s.put()), c.r, s, c.result)) << c.name;
        }

        struct {
                const char *name, *instance;
                bool glob;
                int r;
                const char *result;
        } instances[] = {
                {"a@.service", "b", false, 0, "a@b.service"},
                {"a@x.service", "b@c", false, 0, "a@b@c.service"},
                {"a@.service", "", false, -EINVAL, nullptr},
                {"a@.service", "b*", false, -EINVAL, nullptr},
                {"a@.service", "b*[x]?!", true, 0, "a@b*[x]?!.service"},
                {"a@x.service", "", true, 0, "a@.service"},
                {"a@.service", "b c", true, -EINVAL, nullptr},
                {"a.service", "b", false, -EINVAL, nullptr},
                {"user@example.com", "b", false, -EINVAL, nullptr},
        };
        for (const auto &c : instances) {
                Str s;
                EXPECT_TRUE(
                        wrote(unit_name_replace_instance_full(c.name, c.instance, c.glob, s.put()), c.r, s, c.result))
                        << c.name << " " << c.instance;
        }
        // Without globs the result is checked: it must not grow too long.
        Str s;
        // "a@" and ".service" take 10 characters, so 245 are left for the instance: 246 would make
        // 256.
        EXPECT_EQ(unit_name_replace_instance_full("a@.service", std::string(246, 'b').c_str(), false, s.put()),
                  -EINVAL);
        EXPECT_EQ(unit_name_replace_instance_full("a@.service", std::string(245, 'b').c_str(), false, s.put()), 0);
}

// In a slice name, '-' separates the levels of the tree: "a-b-c.slice" lies in "a-b.slice", which
// lies in "a.slice".
TEST(UnitName, Slices) {
        for (const char *s : {"-.slice", "a.slice", "a-b.slice", "a-b-c.slice", "a_b.slice", "a.b-c.slice"})
                EXPECT_TRUE(slice_name_is_valid(s)) << s;
        // A dash at the start or the end, or two in a row, would mean a level without a name.
        // "-.slice", the root, is the one exception. Templates and instances cannot be slices.
        for (const char *s : {"-a.slice", "a--b.slice", "a-.slice", "--.slice", "a.service", "a@b.slice", "a@.slice",
                              ".slice", "a", ""})
                EXPECT_FALSE(slice_name_is_valid(s)) << s;
        EXPECT_FALSE(slice_name_is_valid(nullptr));

        struct {
                const char *slice;
                // 1 means that there is a parent, 0 that the slice is the root and has none, and a
                // negative value that the name is no slice. A caller that treats 0 as plain
                // success would go on with a null string.
                int r;
                // The last level is cut off; when only one is left, as in "a.slice", the parent is
                // the root.
                const char *parent;
        } parents[] = {
                {"a-b-c.slice", 1, "a-b.slice"}, {"a-b.slice", 1, "a.slice"},      {"a.slice", 1, "-.slice"},
                {"-.slice", 0, nullptr},         {"a--b.slice", -EINVAL, nullptr}, {"a.service", -EINVAL, nullptr},
        };
        for (const auto &c : parents) {
                Str s;
                EXPECT_TRUE(wrote(slice_build_parent_slice(c.slice, s.put()), c.r, s, c.parent)) << c.slice;
        }

        // The new level is joined to the parent with a dash, except below the root, whose own dash
        // is dropped: "-.slice" and "a" give "a.slice". The parent is checked as a slice, so
        // "a-.slice" is refused although it is a valid unit name.
        struct {
                const char *slice, *name;
                int r;
                const char *sub;
        } subs[] = {
                {"-.slice", "a", 0, "a.slice"},       {"a-b.slice", "c", 0, "a-b-c.slice"},
                {"a.slice", "b.c", 0, "a-b.c.slice"}, {"a.slice", "b@c", -EINVAL, nullptr},
                {"a.slice", "", -EINVAL, nullptr},    {"a-.slice", "b", -EINVAL, nullptr},
                {"a.service", "b", -EINVAL, nullptr},
        };
        for (const auto &c : subs) {
                Str t;
                EXPECT_TRUE(wrote(slice_build_subslice(c.slice, c.name, t.put()), c.r, t, c.sub))
                        << c.slice << " " << c.name;
        }
}

// '/' becomes '-', so a real '-' has to be written as \x2d, and a real backslash as \x5c, or the
// text could not be restored. A dot is escaped only as the first character: ".." gives \x2e and a
// plain dot.
TEST(UnitNameEscape, Text) {
        struct {
                const char *text, *escaped;
        } cases[] = {
                {"foo/bar-baz", "foo-bar\\x2dbaz"},
                {".hidden/dir", "\\x2ehidden-dir"},
                {"a.b.c", "a.b.c"},
                {"..", "\\x2e."},
                {"a b\\c", "a\\x20b\\x5cc"},
                {"a:b_c@d", "a:b_c\\x40d"},
                {"\xff\x01", "\\xff\\x01"},
                {"/", "-"},
                {"", ""},
        };
        for (const auto &c : cases) {
                OwnedStr e{unit_name_escape(c.text)};
                EXPECT_STREQ(e.get(), c.escaped) << c.text;

                Str u;
                // Unescapes the text from the table and not the result above, so each direction is
                // checked by itself.
                ASSERT_EQ(unit_name_unescape(c.escaped, u.put()), 0);
                EXPECT_STREQ(u.get(), c.text);
        }

        // Every byte comes back, and escaping leaves only name characters.
        std::string all;
        // Starts at 1, because a zero byte would end the C string. The counter is an int, since an
        // unsigned char could never reach 256 and the loop would not end.
        for (int c = 1; c < 256; c++)
                all += static_cast<char>(c);
        OwnedStr e{unit_name_escape(all.c_str())};
        // The escaped text is far longer than 255 characters, so this checks the characters only;
        // the length limit applies to whole names.
        EXPECT_TRUE(unit_prefix_is_valid(e.get()));
        Str u;
        ASSERT_EQ(unit_name_unescape(e.get(), u.put()), 0);
        EXPECT_EQ(u.get(), all);
}

// Hex digits may be in either case. An escape that is cut short, has a digit that is not hex or a
// letter other than 'x' is refused. \x00 is decoded as well, and the zero byte ends the C string,
// so "a\x00b" reads as "a".
TEST(UnitNameEscape, Unescape) {
        struct {
                const char *escaped;
                int r;
                const char *text;
        } cases[] = {
                {"\\x41\\x4a", 0, "AJ"},    {"\\x4A", 0, "J"},           {"a-b", 0, "a/b"},
                {"a\\x00b", 0, "a"},        {"\\", -EINVAL, nullptr},    {"\\x", -EINVAL, nullptr},
                {"\\x4", -EINVAL, nullptr}, {"\\x4g", -EINVAL, nullptr}, {"\\y41", -EINVAL, nullptr},
                {"a\\", -EINVAL, nullptr},
        };
        for (const auto &c : cases) {
                Str u;
                EXPECT_TRUE(wrote(unit_name_unescape(c.escaped, u.put()), c.r, u, c.text)) << c.escaped;
        }
}

// Escaping a path tidies it first: repeated and trailing slashes and "." components go, then the
// leading slash, and only then is the rest escaped as text. Nothing left means the root, written
// "-". A ".." component is refused, and so is "." alone, although "/./" counts as the root.
TEST(UnitNameEscape, Paths) {
        struct {
                const char *path;
                int r;
                const char *escaped;
        } cases[] = {
                {"/", 0, "-"},
                {"", 0, "-"},
                {"//", 0, "-"},
                {"/./", 0, "-"},
                {"/home/user/", 0, "home-user"},
                {"/home//user/./x", 0, "home-user-x"},
                {"relative/path", 0, "relative-path"},
                {"/foo-bar/.hidden", 0, "foo\\x2dbar-.hidden"},
                {"/.hidden", 0, "\\x2ehidden"},
                {"/a b", 0, "a\\x20b"},
                {"/a/../b", -EINVAL, nullptr},
                {"/a/..", -EINVAL, nullptr},
                {".", -EINVAL, nullptr},
                {"./a", 0, "a"},
        };
        for (const auto &c : cases) {
                Str s;
                EXPECT_TRUE(wrote(unit_name_path_escape(c.path, s.put()), c.r, s, c.escaped)) << c.path;
        }

        // The way back accepts only what escaping can produce. "foo-" would stand for "/foo/",
        // "a--b" for "/a//b" and "a-.-b" for "/a/./b", none of which is a normalized path, so they
        // are refused rather than repaired. The empty string is refused too, as the root is
        // written "-".
        struct {
                const char *escaped;
                int r;
                const char *path;
        } back[] = {
                {"-", 0, "/"},
                {"home-user", 0, "/home/user"},
                {"foo\\x2dbar-.hidden", 0, "/foo-bar/.hidden"},
                {"\\x2ehidden", 0, "/.hidden"},
                {"", -EINVAL, nullptr},
                {"-foo", -EINVAL, nullptr}, // a leading '/' never comes out of escaping
                {"foo-", -EINVAL, nullptr},
                {"a--b", -EINVAL, nullptr},
                {"a-.-b", -EINVAL, nullptr},
                {"a-..-b", -EINVAL, nullptr},
                {"\\x2f", -EINVAL, nullptr},
                {"a\\", -EINVAL, nullptr},
        };
        for (const auto &c : back) {
                Str s;
                EXPECT_TRUE(wrote(unit_name_path_unescape(c.escaped, s.put()), c.r, s, c.path)) << c.escaped;
                // A null output pointer just checks the text: the return value must be the same as
                // with one.
                EXPECT_EQ(unit_name_path_unescape(c.escaped, nullptr), c.r) << c.escaped;
        }

        // Normalized absolute paths survive the round trip, whatever bytes they hold.
        for (const char *p : {"/", "/a", "/a/b.c/d-e", "/a b/\\x/\xff", "/.a/..b/c."}) {
                // Two holders are needed, because the escaped string must still be there while it
                // is unescaped.
                Str e, u;
                ASSERT_EQ(unit_name_path_escape(p, e.put()), 0) << p;
                ASSERT_EQ(unit_name_path_unescape(e.get(), u.put()), 0) << p;
                EXPECT_STREQ(u.get(), p);
        }
}

// A path becomes either the whole name, as with "home.mount", or the instance of a given prefix,
// as with "vx-fsck@dev-sda1.service". The suffix and the prefix are checked as well as the path.
TEST(UnitName, FromAndToPaths) {
        struct {
                const char *path, *suffix;
                int r;
                const char *name;
        } from[] = {
                {"/home", ".mount", 0, "home.mount"},           {"/", ".mount", 0, "-.mount"},
                {"/dev/sda1", ".device", 0, "dev-sda1.device"}, {"/a-b", ".swap", 0, "a\\x2db.swap"},
                {"/home", "mount", -EINVAL, nullptr},           {"/a/../b", ".mount", -EINVAL, nullptr},
        };
        for (const auto &c : from) {
                Str s;
                EXPECT_TRUE(wrote(unit_name_from_path(c.path, c.suffix, s.put()), c.r, s, c.name)) << c.path;
        }

        struct {
                const char *prefix, *path, *suffix;
                int r;
                const char *name;
        } instance[] = {
                {"vx-fsck", "/dev/sda1", ".service", 0, "vx-fsck@dev-sda1.service"},
                {"a", "/", ".service", 0, "a@-.service"},
                {"a@b", "/x", ".service", -EINVAL, nullptr},
                {"a", "/x", ".x", -EINVAL, nullptr},
                {"a", "/a/../b", ".service", -EINVAL, nullptr},
        };
        for (const auto &c : instance) {
                Str s;
                EXPECT_TRUE(wrote(unit_name_from_path_instance(c.prefix, c.path, c.suffix, s.put()), c.r, s, c.name))
                        << c.path;
        }
        Str s;
        // The escaped path has 301 characters. An instance name that gets too long is an error,
        // unlike a name from unit_name_from_path(), which is shortened with a hash instead.
        std::string long_path = "/" + std::string(150, 'a') + "/" + std::string(150, 'a');
        EXPECT_EQ(unit_name_from_path_instance("a", long_path.c_str(), ".service", s.put()), -ENAMETOOLONG);
        EXPECT_TRUE(s.untouched());

        // Only the prefix is read as a path, so "foo@bar-baz.service" gives "/foo" and its
        // instance is lost. "-foo.mount" is refused, because escaping drops the leading slash and
        // does not turn it into a dash.
        struct {
                const char *name;
                int r;
                const char *path;
        } to[] = {
                {"home-user.mount", 0, "/home/user"},   {"-.mount", 0, "/"},
                {"dev-sda1.device", 0, "/dev/sda1"},    {"a\\x2db.swap", 0, "/a-b"},
                {"foo@bar-baz.service", 0, "/foo"},     {"-foo.mount", -EINVAL, nullptr},
                {"user@example.com", -EINVAL, nullptr},
        };
        for (const auto &c : to) {
                Str t;
                EXPECT_TRUE(wrote(unit_name_to_path(c.name, t.put()), c.r, t, c.path)) << c.name;
        }
}

TEST(UnitName, HashedLongNames) {
        // Escaped, this has 150 + 1 + 150 = 301 characters, and ".mount" makes 307, well over the
        // limit of 255.
        std::string path = "/" + std::string(150, 'a') + "/" + std::string(150, 'a');

        Str a, b;
        ASSERT_EQ(unit_name_from_path(path.c_str(), ".mount", a.put()), 0);
        // The second call shows that the result depends on the path alone: the same path must lead
        // to the same unit each time.
        ASSERT_EQ(unit_name_from_path(path.c_str(), ".mount", b.put()), 0);
        EXPECT_STREQ(a.get(), b.get());
        // The key of the hash is part of every stored name: it must never change.
        EXPECT_EQ(a.get(), std::string(150, 'a') + "-" + std::string(81, 'a') + "_bb90fbabe27ec481.mount");
        // 232 characters kept from the start, '_', 16 hex digits and ".mount" add up to exactly
        // 255.
        EXPECT_EQ(strlen(a.get()), 255u);
        EXPECT_TRUE(unit_name_is_valid(a.get(), UNIT_NAME_PLAIN));
        EXPECT_TRUE(unit_name_is_hashed(a.get()));

        // The path can't be had back.
        Str p;
        // The name is valid, but unescaping it would give a wrong path, so the hash is recognized
        // and reported with its own error.
        EXPECT_EQ(unit_name_to_path(a.get(), p.put()), -ENAMETOOLONG);
        EXPECT_TRUE(p.untouched());

        // The whole name is hashed, not only what is kept of it.
        std::string other = path + "b";
        // The added 'b' lies in the part that is cut off, so only the hash can tell the two names
        // apart.
        ASSERT_EQ(unit_name_from_path(other.c_str(), ".mount", b.put()), 0);
        EXPECT_STRNE(a.get(), b.get());
        // The first 233 characters, 232 from the path and the '_', are the same in both.
        EXPECT_EQ(strncmp(a.get(), b.get(), 233), 0);

        // Exactly at the limit: hashed. One below: not.
        Str s;
        // 250 letters and ".mount" make 256, one more than a name may have; 249 make 255, which
        // fits and is kept in full.
        ASSERT_EQ(unit_name_from_path(("/" + std::string(250, 'a')).c_str(), ".mount", s.put()), 0);
        EXPECT_TRUE(unit_name_is_hashed(s.get()));
        ASSERT_EQ(unit_name_from_path(("/" + std::string(249, 'a')).c_str(), ".mount", s.put()), 0);
        EXPECT_EQ(strlen(s.get()), 255u);
        EXPECT_FALSE(unit_name_is_hashed(s.get()));

        // Calling the function directly shows what it demands: a name that is really too long, or
        // -EMSGSIZE, and a known type suffix, or -EINVAL.
        struct {
                std::string name;
                int r;
        } direct[] = {
                {name_of_length(255), -EMSGSIZE},
                {std::string(300, 'a'), -EINVAL},
                {std::string(300, 'a') + ".foo", -EINVAL},
                {name_of_length(300, ".automount"), 0},
                // What is kept of the start must make a plain name: no '@', no stray bytes.
                {"a@" + name_of_length(300), -EINVAL},
                {"a b" + name_of_length(300), -EINVAL},
        };
        for (const auto &c : direct) {
                Str h;
                int r = unit_name_hash_long(c.name.c_str(), h.put());
                EXPECT_EQ(r, c.r) << c.name;
                if (r < 0)
                        EXPECT_TRUE(h.untouched());
                else {
                        // The one row that succeeds ends in ".automount", so that suffix can be
                        // named outright. The hash goes before it and the start is cut further to
                        // make room, so the type of the unit survives.
                        EXPECT_EQ(strlen(h.get()), 255u);
                        EXPECT_TRUE(unit_name_is_hashed(h.get()));
                        EXPECT_TRUE(endswith(h.get(), ".automount"));
                }
        }

        // Only the pattern counts, not the length: '_' and 16 lowercase hex digits right before
        // the type suffix. A short name of that shape is therefore taken as hashed, and nothing
        // needs to stand before the '_'.
        for (const char *n : {"aaaaaaaaaaaaaaaaaaa_0123456789abcdef.service", "_0123456789abcdef.service"})
                EXPECT_TRUE(unit_name_is_hashed(n)) << n;
        // In order: no '_' at all, '-' in its place, an uppercase digit, 15 digits, an instance
        // name, and no type suffix.
        for (const char *n : {"0123456789abcdef.service", "a-0123456789abcdef.service", "a_0123456789abcdeF.service",
                              "a_0123456789abcde.service", "a@_0123456789abcdef.service", "a_0123456789abcdef"})
                EXPECT_FALSE(unit_name_is_hashed(n)) << n;
}

// Turns what a user typed into a unit name. A valid name is returned as it is, even if its type
// differs from the suffix given: "foo@.service" stays so with ".socket". An absolute path becomes
// a device below /dev or /sys and a mount elsewhere, with "/dev" itself a mount. The rest is
// escaped as text and gets the suffix if it has no valid one. "/a/../b" cannot be converted as a
// path, so it falls through to this.
TEST(UnitName, Mangling) {
        struct {
                const char *name;
                // With the glob flag the pattern characters stay and a pattern gets no suffix:
                // "foo*" is unchanged. Other characters are still escaped, and text without a
                // pattern is treated as usual.
                UnitNameMangle flags;
                const char *suffix;
                // 1 if the result differs from the input, 0 if it is the same, negative if no
                // valid name can be made.
                int r;
                const char *result;
        } cases[] = {
                {"foo.service", UnitNameMangle(0), ".service", 0, "foo.service"},
                {"foo@.service", UnitNameMangle(0), ".socket", 0, "foo@.service"},
                {"foo", UnitNameMangle(0), ".service", 1, "foo.service"},
                {"foo", UnitNameMangle(0), ".socket", 1, "foo.socket"},
                {"foo.bar", UnitNameMangle(0), ".service", 1, "foo.bar.service"},
                {"/dev/sda", UnitNameMangle(0), ".service", 1, "dev-sda.device"},
                {"/dev//sda/", UnitNameMangle(0), ".service", 1, "dev-sda.device"},
                {"/sys/devices/x", UnitNameMangle(0), ".service", 1, "sys-devices-x.device"},
                {"/dev", UnitNameMangle(0), ".service", 1, "dev.mount"},
                {"/home", UnitNameMangle(0), ".service", 1, "home.mount"},
                {"/", UnitNameMangle(0), ".service", 1, "-.mount"},
                {"/a/../b", UnitNameMangle(0), ".service", 1, "-a-..-b.service"},
                {"foo*", UnitNameMangle(0), ".service", 1, "foo\\x2a.service"},
                {"foo*", UNIT_NAME_MANGLE_KEEP_GLOB, ".service", 0, "foo*"},
                {"foo*.service", UNIT_NAME_MANGLE_KEEP_GLOB, ".service", 0, "foo*.service"},
                {"foo bar*", UNIT_NAME_MANGLE_KEEP_GLOB, ".service", 1, "foo\\x20bar*"},
                {"foo bar", UNIT_NAME_MANGLE_KEEP_GLOB, ".service", 1, "foo\\x20bar.service"},
                {"foo bar", UnitNameMangle(0), ".service", 1, "foo\\x20bar.service"},
                {"a/b", UnitNameMangle(0), ".service", 1, "a-b.service"},
                // Followed by the rules: the address's dot is kept, and the suffix makes it an instance name.
                {"user@example.com", UnitNameMangle(0), ".service", 1, "user@example.com.service"},
                {"@foo.service", UnitNameMangle(0), ".service", -EINVAL, nullptr},
                {"", UnitNameMangle(0), ".service", -EINVAL, nullptr},
                {"foo", UnitNameMangle(0), "service", -EINVAL, nullptr},
                {"foo", UnitNameMangle(0), ".foo", -EINVAL, nullptr},
        };
        for (const auto &c : cases) {
                Str s;
                EXPECT_TRUE(wrote(unit_name_mangle_with_suffix(c.name, nullptr, c.flags, c.suffix, s.put()), c.r, s,
                                  c.result))
                        << c.name;
        }
}

// A message appears when characters had to be escaped. Its priority is 7 (debug) by default and 5
// (notice) with UNIT_NAME_MANGLE_NOTICE.
TEST(UnitName, ManglingSaysWhatItChanged) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                OwnedStr s;
                // Adding the suffix changes the name and returns 1, but it is not worth a message,
                // so the journal must stay empty.
                ASSERT_EQ(unit_name_mangle_with_suffix("foo", "start", UnitNameMangle(0), ".service", s.put()), 1);
                EXPECT_TRUE(vxtest::logged(journal, nullptr));

                ASSERT_EQ(
                        unit_name_mangle_with_suffix("foo bar", nullptr, UNIT_NAME_MANGLE_NOTICE, ".service", s.put()),
                        1);
                EXPECT_TRUE(vxtest::logged(journal,
                                           "Invalid unit name \"foo bar\" escaped as \"foo\\x20bar\" (maybe you should "
                                           "use vexmora-escape?).",
                                           {{"PRIORITY", "5"}}));

                // A glob gets its own message, and no hint to escape it.
                ASSERT_EQ(unit_name_mangle_with_suffix("foo*", "start", UnitNameMangle(0), ".service", s.put()), 1);
                // One call logs two messages, the glob first and then the escaping. Both are taken
                // out here, so that the next check starts with an empty journal.
                auto messages = vxtest::drain_messages(journal);
                EXPECT_EQ(messages, (std::vector<std::pair<std::string, std::string>>{
                                            {"7", "Glob pattern passed start, but globs are not supported for this."},
                                            {"7", "Invalid unit name \"foo*\" escaped as \"foo\\x2a\"."}}));

                // Without an operation the message leaves the word out: "Glob pattern passed, but"
                // instead of "passed start, but".
                ASSERT_EQ(unit_name_mangle_with_suffix("f?", nullptr, UNIT_NAME_MANGLE_NOTICE, ".service", s.put()), 1);
                messages = vxtest::drain_messages(journal);
                // Must hold before messages[0] is read.
                ASSERT_EQ(messages.size(), 2u);
                EXPECT_EQ(messages[0],
                          std::make_pair(std::string("5"), std::string("Glob pattern passed, but globs are "
                                                                       "not supported for this.")));
        });
}

// The variable counts only if it is an absolute path without ".." or doubled slashes; otherwise
// "/home" is used with no error. An accepted value is returned as written, so "/a/" keeps its
// trailing slash and callers cannot rely on there being none.
TEST(UnitName, HomeRoot) {
        struct {
                const char *value, *root;
        } cases[] = {
                {nullptr, "/home"},   {"/srv/home", "/srv/home"}, {"/", "/"},    {"relative", "/home"},
                {"/a/../b", "/home"}, {"/a//b", "/home"},         {"", "/home"}, {"/a/", "/a/"},
        };
        // Each case sets or clears the variable in a child process, so the change does not reach
        // the other cases or later tests.
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        // Null stands for an unset variable, which is not the same as an empty
                        // one; both end up at "/home", but by different rows.
                        if (c.value)
                                ASSERT_EQ(setenv("VEXMORA_HOME_ROOT", c.value, 1), 0);
                        else
                                ASSERT_EQ(unsetenv("VEXMORA_HOME_ROOT"), 0);
                        EXPECT_STREQ(get_home_root(), c.root) << (c.value ?: "(unset)");
                });
}

} // namespace
