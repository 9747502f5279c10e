// "%" specifiers: the expansion rules and limits, the shared callbacks, the system table and escaping.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "architecture.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"
#include "percent-expand.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "vexmora/vx-id128.h"

namespace {

int fail_with_eio(char, const void *, const char *, const void *, char **) {
        return -EIO;
}

// The root and userdata the callback was given, as text.
int echo_args(char c, const void *, const char *root, const void *userdata, char **ret) {
        std::string s = std::string(1, c) + ":" + (root ? root : "-") + ":" + static_cast<const char *>(userdata);
        return strdup_to(ret, s.c_str());
}

const Specifier test_table[] = {
        {'s', specifier_string, "value"},
        {'e', specifier_string, ""},
        {'n', specifier_string, nullptr},
        {'p', specifier_string, "%s"}, // inserted text is not expanded again
        {'s', specifier_string, "shadowed"},
        {'x', fail_with_eio, nullptr},
        {'y', nullptr, nullptr},
        {'r', echo_args, nullptr},
        {},
};

struct Case {
        const char *text;
        int r;
        const char *out;
};

std::string expand(const char *text, size_t max, int *ret_r, const Specifier *table = test_table,
                   const char *root = nullptr) {
        vxtest::Poisoned<char *, free> out;
        *ret_r = specifier_printf(text, max, table, root, "ud", out.put());
        if (*ret_r < 0) {
                EXPECT_TRUE(out.untouched()) << text;
                return "";
        }
        return out.get() ? std::string(out.get()) : "(null)";
}

TEST(SpecifierPrintf, Rules) {
        const Case cases[] = {
                {"", 0, ""},
                {"plain", 0, "plain"},
                {"%%", 0, "%"},
                {"100%%%%", 0, "100%%"},
                {"a%", 0, "a%"},
                {"%", 0, "%"},
                {"%% %", 0, "% %"},
                {"a% b", 0, "a% b"},
                {"%-%.%/%\xc3\xa4", 0, "%-%.%/%\xc3\xa4"},
                {"<%s>", 0, "<value>"},
                {"<%e%n>", 0, "<>"},
                {"%p%s", 0, "%svalue"},
                {"%r", 0, "r:-:ud"},
                {"%z", -EBADSLT, nullptr},
                {"%Z", -EBADSLT, nullptr},
                {"%9", -EBADSLT, nullptr},
                {"%y", -EBADSLT, nullptr},
                {"ok %x", -EIO, nullptr},
        };
        int r;
        EXPECT_EQ(expand("%r", 1024, &r, test_table, "/root"), "r:/root:ud");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                std::string out = expand(c.text, 1024, &r);
                EXPECT_EQ(r, c.r);
                if (c.out) {
                        EXPECT_EQ(out, c.out);
                }
        }
}

TEST(SpecifierPrintf, LengthLimit) {
        const struct {
                const char *text;
                size_t max;
                int r;
        } cases[] = {
                {"abc", 3, 0},
                {"abcd", 3, -ENAMETOOLONG},
                {"%s", 5, 0}, // "value"
                {"%s", 4, -ENAMETOOLONG},
                {"ab%", 3, 0},
                {"abc%", 3, -ENAMETOOLONG},
                {"a%%", 2, 0},
                {"a% ", 2, -ENAMETOOLONG},
                {"", 0, 0},
                {"%e", 0, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.text) + " max " + std::to_string(c.max));
                int r;
                (void) expand(c.text, c.max, &r);
                EXPECT_EQ(r, c.r);
        }

        // Long texts grow the result past its first size.
        std::string many;
        for (int i = 0; i < 2000; i++)
                many += "%s";
        int r;
        EXPECT_EQ(expand(many.c_str(), 10000, &r).size(), 10000u);
        EXPECT_EQ(r, 0);
        (void) expand(many.c_str(), 9999, &r);
        EXPECT_EQ(r, -ENAMETOOLONG);
}

TEST(Specifier, ValueCallbacks) {
        const uint64_t number = UINT64_MAX;
        const vx_id128_t id = {.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89,
                                         0xab, 0xcd, 0xef}};
        const Specifier table[] = {
                {'u', specifier_uint64, &number},
                {'i', specifier_id128, &id},
                {'U', specifier_uuid, &id},
                {},
        };
        int r;
        EXPECT_EQ(expand("%u %i %U", 1024, &r, table),
                  "18446744073709551615 0123456789abcdef0123456789abcdef 01234567-89ab-cdef-0123-456789abcdef");
        EXPECT_EQ(r, 0);
}

TEST(Specifier, PathsBelowRoot) {
        vxtest::TempDir root("specifier");
        vxtest::make_dirs(root / "usr/lib/app");
        root.file("usr/lib/app/real", "");
        ASSERT_EQ(symlink("/usr/lib/app/real", (root / "link").c_str()), 0);

        char *out = nullptr;
        // The path carries the root, as the paths of the files of an image do.
        const std::string link = root / "link";
        ASSERT_EQ(specifier_real_path('P', link.c_str(), root.path().c_str(), nullptr, &out), 0);
        OwnedStr p{out};
        EXPECT_EQ(std::string(p.get()), root / "usr/lib/app/real");
        ASSERT_EQ(specifier_real_directory('P', link.c_str(), root.path().c_str(), nullptr, &out), 0);
        p.reset(out);
        EXPECT_EQ(std::string(p.get()), root / "usr/lib/app");

        vxtest::Poisoned<char *, free> bad;
        EXPECT_EQ(specifier_real_path('P', nullptr, root.path().c_str(), nullptr, bad.put()), -ENOENT);
        EXPECT_EQ(specifier_real_path('P', (root / "missing").c_str(), root.path().c_str(), nullptr, bad.put()),
                  -ENOENT);
        EXPECT_TRUE(bad.untouched());
}

TEST(Specifier, ReleaseFieldsAndMachineIdOfRoot) {
        vxtest::TempDir root("specifier");
        const Specifier *table = system_and_tmp_specifier_table;

        // Without the files the letters fail; with them, unset fields expand to nothing.
        vxtest::make_dirs(root / "etc");
        for (const char *letter : {"%o", "%w", "%B", "%W", "%M", "%A", "%m"}) {
                vxtest::Poisoned<char *, free> out;
                EXPECT_EQ(specifier_printf(letter, 100, table, root.path().c_str(), nullptr, out.put()), -EUNATCH)
                        << letter;
                EXPECT_TRUE(out.untouched());
        }

        root.file("etc/os-release", "ID=hevo\nVERSION_ID=\"7.1\"\nIMAGE_ID=img\n");
        root.file("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
        vxtest::Poisoned<char *, free> out;
        ASSERT_EQ(specifier_printf("%o-%w-%B-%W-%M-%A-%m", 100, table, root.path().c_str(), nullptr, out.put()), 0);
        EXPECT_STREQ(out.get(), "hevo-7.1---img--0123456789abcdef0123456789abcdef");
}

TEST(Specifier, SystemTable) {
        std::string letters;
        for (const Specifier *s = system_and_tmp_specifier_table; s->specifier; s++) {
                letters += s->specifier;
                EXPECT_NE(s->lookup, nullptr);
                EXPECT_EQ(s->data, nullptr);
        }
        EXPECT_EQ(letters, "aAbBHlqmMovwWTV");

        struct utsname u;
        ASSERT_EQ(uname(&u), 0);
        int r;
        EXPECT_EQ(expand("%a|%v", 1024, &r, system_and_tmp_specifier_table),
                  std::string(architecture_to_string(uname_architecture())) + "|" + u.release);
        EXPECT_EQ(r, 0);

        vx_id128_t boot;
        ASSERT_EQ(vx_id128_get_boot(&boot), 0);
        char buf[VX_ID128_STRING_MAX];
        EXPECT_EQ(expand("%b", 1024, &r, system_and_tmp_specifier_table), vx_id128_to_string(boot, buf));

        // The short host name is the host name up to its first ".".
        std::string host = expand("%H", 1024, &r, system_and_tmp_specifier_table);
        EXPECT_EQ(r, 0);
        EXPECT_FALSE(host.empty());
        EXPECT_EQ(expand("%l", 1024, &r, system_and_tmp_specifier_table), host.substr(0, host.find('.')));
}

TEST(Specifier, TemporaryDirectories) {
        vxtest::TempDir tmp("specifier");
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("TMPDIR", tmp.path().c_str(), 1), 0);
                int r;
                EXPECT_EQ(expand("%T %V", 100, &r, system_and_tmp_specifier_table), tmp.path() + " " + tmp.path());
                // Below a root the process's environment says nothing.
                vxtest::Poisoned<char *, free> out;
                ASSERT_EQ(specifier_printf("%T %V", 100, system_and_tmp_specifier_table, "/some/root", nullptr,
                                           out.put()),
                          0);
                EXPECT_STREQ(out.get(), "/tmp /var/tmp");
        });
}

TEST(Specifier, Credentials) {
        const Specifier table[] = {
                COMMON_CREDS_SPECIFIERS(RUNTIME_SCOPE_SYSTEM),
                {'x', specifier_user_id, INT_TO_PTR(RUNTIME_SCOPE_USER)},
                {'y', specifier_group_id, INT_TO_PTR(RUNTIME_SCOPE_USER)},
                {'z', specifier_user_name, INT_TO_PTR(RUNTIME_SCOPE_GLOBAL)},
                {},
        };
        vxtest::run_in_child([&] {
                // As another user the system scope still names root.
                ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
                ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                int r;
                EXPECT_EQ(expand("%u:%g %U:%G %x:%y", 100, &r, table), "root:root 0:0 65534:65534");
                (void) expand("%z", 100, &r, table);
                EXPECT_EQ(r, -EINVAL);
        });
}

TEST(SpecifierEscapeStrv, DoublesEveryPercent) {
        OwnedStrv in{strv_new("a%%b", "plain", "%", "")};
        char **out = nullptr;
        ASSERT_EQ(specifier_escape_strv(in.get(), &out), 0);
        OwnedStrv owned{out};
        ASSERT_EQ(strv_length(out), 4u);
        EXPECT_STREQ(out[0], "a%%%%b");
        EXPECT_STREQ(out[1], "plain");
        EXPECT_STREQ(out[2], "%%");
        EXPECT_STREQ(out[3], "");

        // Escaped texts expand back to themselves.
        int r;
        EXPECT_EQ(expand(out[0], 100, &r), "a%%b");

        char *empty_list[] = {nullptr};
        vxtest::Poisoned<char **> none;
        EXPECT_EQ(specifier_escape_strv(nullptr, none.put()), 0);
        EXPECT_TRUE(none.after(0, nullptr));
        EXPECT_EQ(specifier_escape_strv(empty_list, none.put()), 0);
        EXPECT_TRUE(none.after(0, nullptr));
}

} // namespace
