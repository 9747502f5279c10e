// Files a service asks to have opened: parsing, validation, the text form and the flag names.
#include <gtest/gtest.h>

#include <errno.h>

#include "alloc-util.h"
#include "open-file.h"
#include "poisoned.h"

namespace {

TEST(OpenFile, ParseAndFormat) {
        const struct {
                const char *text;
                int result;
                const char *path, *fdname;
                unsigned flags;
                const char *formatted;
        } cases[] = {
                {"/etc/x", 0, "/etc/x", "x", 0, "/etc/x"},
                {"/etc/x:", 0, "/etc/x", "x", 0, "/etc/x"},
                {"/etc/x:x", 0, "/etc/x", "x", 0, "/etc/x"},
                {"/etc/x:cfg:", 0, "/etc/x", "cfg", 0, "/etc/x:cfg"},
                {"/etc/x::read-only", 0, "/etc/x", "x", OPEN_FILE_READ_ONLY, "/etc/x::read-only"},
                {"/etc/x:cfg:graceful,append", 0, "/etc/x", "cfg", OPEN_FILE_APPEND | OPEN_FILE_GRACEFUL,
                 "/etc/x:cfg:append,graceful"},
                {"/run/a\\x3ab:sock:truncate", 0, "/run/a:b", "sock", OPEN_FILE_TRUNCATE, "/run/a\\x3ab:sock:truncate"},
                {"/a/../b", 0, "/a/../b", "b", 0, "/a/../b"},
                // Without a last component to imply it, the name is always written.
                {"/a/..:up", 0, "/a/..", "up", 0, "/a/..:up"},
                {"/:root:graceful", 0, "/", "root", OPEN_FILE_GRACEFUL, "/:root:graceful"},
                // A backslash in the descriptor name is escaped as in the path, so that it reads back.
                {"/etc/x:a\\\\b", 0, "/etc/x", "a\\b", 0, "/etc/x:a\\x5cb"},
                {"/etc/x\\x5cy", 0, "/etc/x\\y", "x\\y", 0, "/etc/x\\x5cy"},
                {"/etc/x::read-only,append", -EINVAL},
                {"/etc/x::read-only,read-only", -EINVAL},
                {"/etc/x::bogus", -EINVAL},
                {"relative", -EINVAL},
                {"", -EINVAL},
                {"/a:b\\x3ac", -EINVAL},
                {"/run/a\\x3ab", -EINVAL}, // the default name holds the ":"
                {"/a:b:read-only:x", -EINVAL},
                {"/a:b:read-only:", -EINVAL},
                {"/a:b\\q", -EINVAL},
                {"/", -EADDRNOTAVAIL},
                {"/a/..", -EINVAL},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                vxtest::Poisoned<OpenFile *, open_file_free> of;
                ASSERT_EQ(open_file_parse(c.text, of.put()), c.result);
                if (c.result < 0) {
                        EXPECT_TRUE(of.untouched());
                        continue;
                }
                EXPECT_STREQ(of.get()->path, c.path);
                EXPECT_STREQ(of.get()->fdname, c.fdname);
                EXPECT_EQ(unsigned(of.get()->flags), c.flags);
                EXPECT_EQ(open_file_validate(of.get()), 0);

                OwnedStr s;
                ASSERT_EQ(open_file_to_string(of.get(), s.put()), 0);
                EXPECT_STREQ(s.get(), c.formatted);

                OwnedOpenFile again;
                ASSERT_EQ(open_file_parse(s.get(), again.put()), 0);
                EXPECT_STREQ(again->path, c.path);
                EXPECT_STREQ(again->fdname, c.fdname);
                EXPECT_EQ(again->flags, of.get()->flags);
        }
}

TEST(OpenFile, Validate) {
        char path[] = "/etc/x", fdname[] = "x", relative[] = "etc/x", colon[] = "a:b";
        const struct {
                char *path, *fdname;
                unsigned flags;
                int result;
        } cases[] = {
                {path, fdname, OPEN_FILE_GRACEFUL | OPEN_FILE_READ_ONLY, 0},
                {path, fdname, OPEN_FILE_APPEND | OPEN_FILE_TRUNCATE, -EINVAL},
                {path, fdname, 16, -EINVAL},
                {relative, fdname, 0, -EINVAL},
                {path, colon, 0, -EINVAL},
        };
        for (const auto &c : cases) {
                OpenFile of = {c.path, c.fdname, OpenFileFlags(c.flags), nullptr, nullptr};
                EXPECT_EQ(open_file_validate(&of), c.result) << c.path << " " << c.fdname << " " << c.flags;
        }
}

TEST(OpenFile, FlagNames) {
        EXPECT_STREQ(open_file_flags_to_string(OPEN_FILE_READ_ONLY), "read-only");
        EXPECT_STREQ(open_file_flags_to_string(OPEN_FILE_GRACEFUL), "graceful");
        EXPECT_EQ(open_file_flags_to_string(OpenFileFlags(3)), nullptr);
        EXPECT_EQ(open_file_flags_to_string(OpenFileFlags(0)), nullptr);
        EXPECT_EQ(open_file_flags_from_string("truncate"), OPEN_FILE_TRUNCATE);
        EXPECT_EQ(open_file_flags_from_string("Truncate"), -EINVAL);
        EXPECT_EQ(open_file_free(nullptr), nullptr);
}

} // namespace
