// The boot entry token from its option, from entry-token files, the machine ID and os-release below a scratch root.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "boot-entry.h"
#include "files.h"
#include "log-capture.h"
#include "temp-dir.h"

namespace {

using vxtest::capture_log;

// The run 01 23 45 67 89 ab cd ef stands here twice. Written as two lowercase hex digits per byte
// in array order, the sixteen bytes give kMachineIdText, so the two constants have to change
// together.
constexpr vx_id128_t kMachineId = {
        .bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
constexpr const char *kMachineIdText = "0123456789abcdef0123456789abcdef";

// The accepted names show that a space, an at sign and a multi-byte UTF-8 letter are allowed, so
// the check is wider than plain ASCII identifiers.
TEST(BootEntryToken, Valid) {
        for (const char *ok : {"vexmora", "a b", "ü-1.2", "x@y"})
                EXPECT_TRUE(boot_entry_token_valid(ok)) << ok;
        // The refused names are the empty one, the two directory names, a path separator, both
        // quotes, a backslash, a tab, DEL, and the byte 0xff, which cannot occur in UTF-8.
        for (const char *bad : {"", ".", "..", "a/b", "a\"b", "a'b", "a\\b", "a\tb", "\x7f", "\xff"})
                EXPECT_FALSE(boot_entry_token_valid(bad)) << bad;
        // 256 bytes is one more than NAME_MAX on Linux, which is 255, so such a token could not
        // serve as a file name.
        EXPECT_FALSE(boot_entry_token_valid(std::string(256, 'a').c_str()));
        EXPECT_STREQ(boot_entry_token_type_to_string(BOOT_ENTRY_TOKEN_OS_IMAGE_ID), "os-image-id");
        // The end marker of the enum has no name, and the lookup has to answer null for it.
        EXPECT_EQ(boot_entry_token_type_to_string(_BOOT_ENTRY_TOKEN_TYPE_MAX), nullptr);
}

// The parser returns 1 when a literal brings a new text and 0 when the type is a named one or the
// literal equals the token already held. A named type also drops the old token, which is why null
// is expected there. On -EINVAL both the type and the token stay as they were.
TEST(BootEntryToken, Option) {
        const struct {
                const char *value;
                int r;
                BootEntryTokenType type;
                const char *token, *message;
        } cases[] = {
                {"machine-id", 0, BOOT_ENTRY_TOKEN_MACHINE_ID, nullptr, nullptr},
                {"os-image-id", 0, BOOT_ENTRY_TOKEN_OS_IMAGE_ID, nullptr, nullptr},
                {"os-id", 0, BOOT_ENTRY_TOKEN_OS_ID, nullptr, nullptr},
                {"literal:vex 1", 1, BOOT_ENTRY_TOKEN_LITERAL, "vex 1", nullptr},
                {"literal:old", 0, BOOT_ENTRY_TOKEN_LITERAL, "old", nullptr}, // the same text again
                {"literal:", -EINVAL, BOOT_ENTRY_TOKEN_AUTO, "old",
                 "Invalid entry token literal is specified for --entry-token=."},
                {"literal:a/b", -EINVAL, BOOT_ENTRY_TOKEN_AUTO, "old",
                 "Invalid entry token literal is specified for --entry-token=."},
                {"auto", -EINVAL, BOOT_ENTRY_TOKEN_AUTO, "old", "Unexpected parameter for --entry-token=: auto"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                BootEntryTokenType type = BOOT_ENTRY_TOKEN_AUTO;
                // The token has to come from malloc, because the loop frees whatever pointer the
                // parser leaves behind. Starting from "old" rather than null lets a case tell a
                // kept token from a replaced or dropped one.
                char *token = strdup("old");
                int r;
                // The lambda captures by reference, so r, type and token carry the results out
                // while capture_log returns the log text.
                std::string log = capture_log([&] { r = parse_boot_entry_token_type(c.value, &type, &token); });
                EXPECT_EQ(r, c.r);
                EXPECT_EQ(type, c.type);
                // EXPECT_STREQ takes two null pointers as equal and null as different from a
                // string, so the cases with a null token need no branch of their own.
                EXPECT_STREQ(token, c.token);
                if (c.message) {
                        EXPECT_LOGGED(log, c.message);
                }
                free(token);
        }
}

// With the type on auto, the entry-token files are asked first, then the machine ID and os-release
// in the order the flag gives. An empty or invalid token moves the search on, while an overlong
// line ends it with an error. The failing cases expect the type unchanged and no token.
TEST(BootEntryToken, Ensure) {
        // At 256 bytes this line is too long to read as a token. The expected result is -ENOBUFS
        // although a machine ID is at hand, unlike the invalid token, which falls through to it.
        const std::string long_line(256, 't');
        const struct {
                const char *what;
                std::map<std::string, std::string> files;
                // When true, "/conf" is passed as the configuration directory below the scratch
                // root. In the case that uses it, etc/kernel/entry-token is there too and must not
                // be taken.
                bool conf_root;
                // Without machine_id the call gets VX_ID128_NULL. The second flag decides between
                // two usable sources: with ID=os and a machine ID both present, true gives "os"
                // and false gives the ID's text.
                bool machine_id, os_release_first;
                BootEntryTokenType type;
                int r;
                BootEntryTokenType want_type;
                // An empty token here stands for no token, and an empty message means that the log
                // is not checked.
                std::string token, message;
        } cases[] = {
                {"a token file wins over the machine ID",
                 {{"etc/kernel/entry-token", "tok\nsecond\n"}, {"etc/os-release", "ID=os\n"}},
                 false,
                 true,
                 false,
                 BOOT_ENTRY_TOKEN_AUTO,
                 1,
                 BOOT_ENTRY_TOKEN_LITERAL,
                 "tok",
                 ""},
                {"an empty first line: the next file",
                 {{"etc/kernel/entry-token", "\ntok\n"}, {"usr/lib/kernel/entry-token", "lib"}},
                 false,
                 true,
                 false,
                 BOOT_ENTRY_TOKEN_AUTO,
                 1,
                 BOOT_ENTRY_TOKEN_LITERAL,
                 "lib",
                 ""},
                {"an invalid token: the machine ID",
                 {{"etc/kernel/entry-token", "a\"b\n"}},
                 false,
                 true,
                 false,
                 BOOT_ENTRY_TOKEN_AUTO,
                 1,
                 BOOT_ENTRY_TOKEN_MACHINE_ID,
                 kMachineIdText,
                 ""},
                {"a line too long",
                 {{"etc/kernel/entry-token", long_line + "\n"}},
                 false,
                 true,
                 false,
                 BOOT_ENTRY_TOKEN_AUTO,
                 -ENOBUFS,
                 BOOT_ENTRY_TOKEN_AUTO,
                 "",
                 "/etc/kernel/entry-token: No buffer space available"},
                {"the configuration directory only",
                 {{"conf/entry-token", "conf"}, {"etc/kernel/entry-token", "tok"}},
                 true,
                 true,
                 false,
                 BOOT_ENTRY_TOKEN_AUTO,
                 1,
                 BOOT_ENTRY_TOKEN_LITERAL,
                 "conf",
                 ""},
                {"IMAGE_ID before ID",
                 {{"etc/os-release", "IMAGE_ID=img\nID=os\n"}},
                 false,
                 false,
                 false,
                 BOOT_ENTRY_TOKEN_AUTO,
                 1,
                 BOOT_ENTRY_TOKEN_OS_IMAGE_ID,
                 "img",
                 ""},
                {"an IMAGE_ID with a slash: ID",
                 {{"etc/os-release", "IMAGE_ID=a/b\nID=os\n"}},
                 false,
                 false,
                 false,
                 BOOT_ENTRY_TOKEN_AUTO,
                 1,
                 BOOT_ENTRY_TOKEN_OS_ID,
                 "os",
                 ""},
                {"os-release first",
                 {{"etc/os-release", "ID=os\n"}},
                 false,
                 true,
                 true,
                 BOOT_ENTRY_TOKEN_AUTO,
                 1,
                 BOOT_ENTRY_TOKEN_OS_ID,
                 "os",
                 ""},
                {"the machine ID first",
                 {{"etc/os-release", "ID=os\n"}},
                 false,
                 true,
                 false,
                 BOOT_ENTRY_TOKEN_AUTO,
                 1,
                 BOOT_ENTRY_TOKEN_MACHINE_ID,
                 kMachineIdText,
                 ""},
                {"nothing",
                 {},
                 false,
                 false,
                 false,
                 BOOT_ENTRY_TOKEN_AUTO,
                 -EINVAL,
                 BOOT_ENTRY_TOKEN_AUTO,
                 "",
                 "No machine ID set, and /etc/os-release carries no ID=/IMAGE_ID= fields."},
                {"machine-id without one",
                 {{"etc/os-release", "ID=os\n"}},
                 false,
                 false,
                 false,
                 BOOT_ENTRY_TOKEN_MACHINE_ID,
                 -EINVAL,
                 BOOT_ENTRY_TOKEN_MACHINE_ID,
                 "",
                 "No machine ID set."},
                {"os-image-id without one",
                 {{"etc/os-release", "ID=os\n"}},
                 false,
                 true,
                 false,
                 BOOT_ENTRY_TOKEN_OS_IMAGE_ID,
                 -EINVAL,
                 BOOT_ENTRY_TOKEN_OS_IMAGE_ID,
                 "",
                 "IMAGE_ID= field not set in /etc/os-release."},
                {"os-id",
                 {{"etc/os-release", "IMAGE_ID=img\nID=os\n"}},
                 false,
                 true,
                 false,
                 BOOT_ENTRY_TOKEN_OS_ID,
                 1,
                 BOOT_ENTRY_TOKEN_OS_ID,
                 "os",
                 ""},
                {"literal without a token",
                 {},
                 false,
                 true,
                 false,
                 BOOT_ENTRY_TOKEN_LITERAL,
                 -EINVAL,
                 BOOT_ENTRY_TOKEN_LITERAL,
                 "",
                 ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                // Each case gets a root of its own, so a token file from one case cannot decide
                // the next.
                vxtest::TempDir root("boot-entry");
                for (const auto &[path, content] : c.files) {
                        // Cuts the file name off, so "etc/kernel/entry-token" gives "etc/kernel".
                        // A path in the table needs a slash: without one rfind returns npos, and
                        // the whole path would be made a directory.
                        vxtest::make_dirs(root / path.substr(0, path.rfind('/')));
                        root.file(path, content);
                }
                BootEntryTokenType type = c.type;
                char *token = nullptr;
                int r;
                std::string log = capture_log([&] {
                        // The root is passed separately from the configuration directory, and the
                        // expected messages name paths such as /etc/kernel/entry-token without the
                        // scratch root in front.
                        r = boot_entry_token_ensure(root.path().c_str(), c.conf_root ? "/conf" : nullptr,
                                                    c.machine_id ? kMachineId : VX_ID128_NULL, c.os_release_first,
                                                    &type, &token);
                });
                EXPECT_EQ(r, c.r) << log;
                EXPECT_EQ(type, c.want_type);
                // The null check has to come first because a failed call leaves the pointer null.
                // The comparison is by content, since c.token is a std::string.
                EXPECT_EQ(token ? token : "", c.token);
                if (!c.message.empty()) {
                        EXPECT_LOGGED(log, c.message);
                }
                free(token);
        }
}

// A token that is already set ends both functions with 0 before they look anywhere. The root path
// does not exist, the descriptor is -EBADF and the machine ID is null, so a search would have
// nothing to find. The type stays on auto even though a token is present.
TEST(BootEntryToken, AlreadySet) {
        BootEntryTokenType type = BOOT_ENTRY_TOKEN_AUTO;
        char *token = strdup("set");
        EXPECT_EQ(boot_entry_token_ensure("/nonexistent-root", nullptr, VX_ID128_NULL, false, &type, &token), 0);
        EXPECT_EQ(boot_entry_token_ensure_at(-EBADF, nullptr, VX_ID128_NULL, false, &type, &token), 0);
        EXPECT_STREQ(token, "set");
        EXPECT_EQ(type, BOOT_ENTRY_TOKEN_AUTO);
        free(token);
}

} // namespace
