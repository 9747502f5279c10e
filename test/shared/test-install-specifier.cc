// Specifiers in [Install] values: the letters taken from the install record, the shared letters, the
// length limit and the letters this table lacks.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "install-specifier.h"
#include "poisoned.h"
#include "temp-dir.h"

namespace {

// An install record with just the fields the specifiers look at. It borrows its strings and frees
// none of them, so whatever is passed in has to outlive it; the casts only satisfy the struct's
// char * fields.
struct Record {
        InstallInfo info = {};
        explicit Record(const char *name, const char *default_instance = nullptr, const char *root = nullptr) {
                info.name = const_cast<char *>(name);
                info.default_instance = const_cast<char *>(default_instance);
                info.root = const_cast<char *>(root);
                info.install_mode = _INSTALL_MODE_INVALID;
        }
};

// With ret the caller judges the result; without it, anything but 0 fails the test here. That way
// plain expansions stay one-line comparisons.
std::string expand(const Record &r, const std::string &format, int *ret = nullptr,
                   RuntimeScope scope = RUNTIME_SCOPE_SYSTEM) {
        char *out = nullptr;
        int q = install_name_printf(scope, &r.info, format.c_str(), &out);
        // Ownership is taken before the result is looked at, so the string is freed on each way
        // out.
        OwnedStr o{out};
        if (ret)
                *ret = q;
        else {
                EXPECT_EQ(q, 0) << format;
        }
        return o ? o.get() : "<none>";
}

TEST(InstallSpecifier, UnitLetters) {
        const struct {
                const char *name, *default_instance;
                const char *i, *n, *N, *p, *j;
        } cases[] = {
                {"getty@tty1.service", nullptr, "tty1", "getty@tty1.service", "getty@tty1", "getty", "getty"},
                {"serial-getty@.service", "ttyS0", "ttyS0", "serial-getty@ttyS0.service", "serial-getty@ttyS0",
                 "serial-getty", "getty"},
                {"serial-getty@.service", nullptr, "", "serial-getty@.service", "serial-getty@", "serial-getty",
                 "getty"},
                {"a-b-c.service", nullptr, "", "a-b-c.service", "a-b-c", "a-b-c", "c"},
                // An instance keeps its own instance whatever the default says.
                {"x@y.socket", "z", "y", "x@y.socket", "x@y", "x", "x"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                Record r(c.name, c.default_instance);
                EXPECT_EQ(expand(r, "%i"), c.i);
                EXPECT_EQ(expand(r, "%n"), c.n);
                EXPECT_EQ(expand(r, "%N"), c.N);
                EXPECT_EQ(expand(r, "%p"), c.p);
                EXPECT_EQ(expand(r, "%j"), c.j);
        }
        Record r("getty@tty1.service");
        // Ordinary text between the letters is copied as it stands.
        EXPECT_EQ(expand(r, "%p-%i.target"), "getty-tty1.target");
        EXPECT_EQ(expand(r, "100%%"), "100%");
}

TEST(InstallSpecifier, SharedLettersAndErrors) {
        vxtest::TempDir root("install-specifier");
        // The record keeps only a pointer into the path, so root must outlive it. The directory is
        // empty, which the letters looked up below the root depend on.
        Record r("a.service", nullptr, root.path().c_str());

        EXPECT_EQ(expand(r, "%u"), "root");
        EXPECT_EQ(expand(r, "%U"), "0");
        EXPECT_EQ(expand(r, "%g"), "root");

        int q = 0;
        // None of these letters has an entry in the table used for [Install], and such a letter is
        // an error instead of being copied through.
        for (const char *f : {"%T", "%V", "%h", "%Z"}) {
                expand(r, f, &q);
                EXPECT_EQ(q, -EBADSLT) << f;
        }
        // Neither machine ID nor os-release below the root.
        expand(r, "%m", &q);
        EXPECT_EQ(q, -EUNATCH);
        expand(r, "%o", &q);
        EXPECT_EQ(q, -EUNATCH);

        // The longest result allowed and one character more, with no specifier in either, so that
        // only the length decides.
        std::string f256(256, 'x'), f257(257, 'x');
        EXPECT_EQ(expand(r, f256), f256);
        expand(r, f257, &q);
        EXPECT_EQ(q, -ENAMETOOLONG);
        // The limit is on the expansion, not the format.
        std::string grows = std::string(250, 'x') + "%n";
        expand(r, grows, &q);
        EXPECT_EQ(q, -ENAMETOOLONG);

        // The out pointer starts with a marker value, which shows that a failed expansion leaves
        // it alone instead of setting it to null.
        vxtest::Poisoned<char *, free> out;
        EXPECT_EQ(install_name_printf(RUNTIME_SCOPE_SYSTEM, &r.info, "%Z", out.put()), -EBADSLT);
        EXPECT_TRUE(out.untouched());
}

} // namespace
