// Tests of reading host name files.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "alloc-util.h"
#include "files.h"
#include "hostname-setup.h"
#include "poisoned.h"
#include "temp-dir.h"

namespace {

TEST(ReadEtcHostname, FirstNameLineDecides) {
        const struct {
                const char *text;
                int result;
                const char *name;
        } cases[] = {
                {"foo\n", 0, "foo"},
                {"# comment\n\n  \t  bar.example.  \nbaz\n", 0, "bar.example"},
                {"no_underscores-allowed\n", 0, "nounderscores-allowed"},
                {"-\nvalid\n", -EBADMSG, nullptr},
                {"# only a comment\n\n", -ENOENT, nullptr},
                {"", -ENOENT, nullptr},
                {"last-line-without-newline", 0, "last-line-without-newline"},
        };
        vxtest::TempDir dir("hostname");
        for (const auto &c : cases) {
                std::string path = dir.file("hostname", c.text);
                vxtest::Poisoned<char *, free> name;
                int r = read_etc_hostname(path.c_str(), name.put());
                EXPECT_EQ(r, c.result) << c.text;
                if (c.name)
                        EXPECT_STREQ(r == 0 ? name.get() : "(failed)", c.name) << c.text;
                else
                        EXPECT_TRUE(name.untouched()) << c.text;
        }
        vxtest::Poisoned<char *, free> name;
        EXPECT_EQ(read_etc_hostname((dir / "missing").c_str(), name.put()), -ENOENT);
        EXPECT_TRUE(name.untouched());
}

} // namespace
