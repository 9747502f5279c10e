// Host-name validity, clean-up, local names, the kernel, pretty and default host names, URL checks.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "alloc-util.h"
#include "files.h"
#include "hostname-util.h"
#include "log-listeners.h"
#include "log.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;
using vxtest::TempDir;

constexpr auto NONE = ValidHostnameFlags(0);

TEST(HostnameIsValid, Table) {
        // The limit is 64 characters for the whole name, and the rows below show no separate limit
        // for a label: a single label of 64 passes, 65 fails.
        const std::string l63(63, 'a'), l64(64, 'a'), l65(65, 'a');
        const std::string dotted64 = std::string(31, 'a') + "." + std::string(32, 'b'); // 64 with the dot
        static const struct {
                std::string s;
                // The three results are for no flag, the trailing-dot flag and the dot-host flag.
                // A trailing dot needs at least two labels before it, so "foo.bar." passes where
                // "foo." does not, and the dot-host flag admits ".host" but not ".foo".
                bool none, trailing, dot_host;
        } cases[] = {
                {"foo-bar.example", true, true, true},
                {"a", true, true, true},
                {"a1-2-b", true, true, true},
                {"-foo", false, false, false},
                {"foo-", false, false, false},
                {"foo..bar", false, false, false},
                {".foo", false, false, false},
                {"foo-.bar", false, false, false},
                {"foo.-bar", false, false, false},
                {"foo_bar", false, false, false},
                {"foo bar", false, false, false},
                {"föö", false, false, false},
                {"foo.bar.", false, true, false},
                {"foo.", false, false, false},
                {".", false, false, false},
                {".host", false, false, true},
                {"", false, false, false},
                {l63, true, true, true},
                {l64, true, true, true},
                {l65, false, false, false},
                {dotted64, true, true, true},
                {dotted64 + ".", false, false, false}, // the trailing dot counts towards the limit
        };
        for (const auto &c : cases) {
                EXPECT_EQ(hostname_is_valid(c.s.c_str(), NONE), c.none) << c.s;
                EXPECT_EQ(hostname_is_valid(c.s.c_str(), HOSTNAME_ALLOW_TRAILING_DOT), c.trailing) << c.s;
                EXPECT_EQ(hostname_is_valid(c.s.c_str(), HOSTNAME_ALLOW_DOT_HOST), c.dot_host) << c.s;
        }
        // A null name is reported as invalid instead of hitting an assertion, unlike in
        // hostname_cleanup().
        EXPECT_FALSE(hostname_is_valid(nullptr, HOSTNAME_ALLOW_TRAILING_DOT | HOSTNAME_ALLOW_DOT_HOST));
        EXPECT_TRUE(hostname_is_valid("a.b.", HOSTNAME_ALLOW_TRAILING_DOT | HOSTNAME_ALLOW_DOT_HOST));
}

TEST(HostnameIsValid, LdhChars) {
        // The loop goes up to 255, so on platforms with a signed char the upper half arrives as
        // negative values. These must be refused like other characters outside the set.
        for (int c = 1; c < 256; c++) {
                bool want = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                EXPECT_EQ(valid_ldh_char(char(c)), want) << c;
        }
}

TEST(HostnameCleanup, Table) {
        static const struct {
                // In "..Foo_Bar..-baz-" the leading dots go, the underscore goes, the second dot
                // and the hyphen after a dot go, and so does the last hyphen. Only one hyphen is
                // taken off the end, hence "a--" gives "a-", and a dot directly after a hyphen is
                // dropped, hence "a-.b" gives "a-b".
                std::string in, out;
        } cases[] = {
                {"..Foo_Bar..-baz-", "FooBar.baz"},
                {"a--", "a-"},
                {"foo", "foo"},
                {"", ""},
                {"...", ""},
                {"---", ""},
                {"-a", "a"},
                {"a.-b", "a.b"},
                {"a-.b", "a-b"},
                {"a.", "a"},
                {"ä b\tc", "bc"},
                {std::string(70, 'x'), std::string(64, 'x')},
                {std::string(63, 'x') + ".y", std::string(63, 'x')}, // cut at 64, then the dot dropped
        };
        for (const auto &c : cases) {
                // The clean-up works in place and needs a writable copy. It may shorten the text
                // without buf knowing, so the result is compared as a C string through r and not
                // by buf.size().
                std::string buf = c.in;
                char *r = hostname_cleanup(buf.data());
                EXPECT_EQ(r, buf.data());
                EXPECT_STREQ(r, c.out.c_str()) << c.in;
        }
}

TEST(HostnameCleanupDeathTest, NullAsserts) {
        EXPECT_DEATH(hostname_cleanup(nullptr), "Assertion 's' failed");
}

TEST(IsLocalhost, Table) {
        static const struct {
                // Matching ignores case and accepts one trailing dot, and a subdomain counts only
                // when a dot separates it: "foo.localhost" is local, "foolocalhost" is not.
                // "localdomain" by itself is not local either.
                const char *s;
                bool want;
        } cases[] = {
                {"localhost", true},
                {"LOCALHOST", true},
                {"localhost.", true},
                {"localhost.localdomain", true},
                {"localhost.localdomain.", true},
                {"LocalHost.LocalDomain", true},
                {"foo.localhost", true},
                {"foo.localhost.", true},
                {"foo.bar.localhost.localdomain", true},
                {"foo.LOCALHOST.localdomain.", true},
                {"localhostx", false},
                {"foolocalhost", false},
                {"localdomain", false},
                {"localhost.localdomainx", false},
                {"", false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(is_localhost(c.s), c.want) << c.s;
}

// Runs body in a UTS namespace whose node name is nodename.
void with_nodename(const char *nodename, const std::function<void()> &body) {
        SandboxOptions o;
        // The UTS namespace keeps sethostname() from changing the name of the machine that runs
        // the tests.
        o.uts_ns = true;
        o.pid_ns = false;
        o.net_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [&](Sandbox &) {
                // sethostname() takes a length, so no terminator is counted. If it fails, ASSERT
                // leaves the lambda and body never runs under a wrong name.
                ASSERT_EQ(sethostname(nodename, strlen(nodename)), 0) << strerror(errno);
                body();
        }));
}

std::string gethostname_str(GetHostnameFlags flags, int *ret_r) {
        vxtest::Poisoned<char *> s;
        *ret_r = gethostname_full(flags, s.put());
        // On failure the caller gets "" and must look at *ret_r, because the returned text alone
        // does not tell an error.
        if (*ret_r < 0) {
                EXPECT_TRUE(s.untouched());
                return "";
        }
        OwnedStr g{s.take()};
        return g.get();
}

TEST(GethostnameFull, Flags) {
        vxtest::run_in_child([&] {
                constexpr auto F = GetHostnameFlags(0);
                constexpr auto L = GETHOSTNAME_ALLOW_LOCALHOST, D = GETHOSTNAME_FALLBACK_DEFAULT, S = GETHOSTNAME_SHORT;
                static const struct {
                        const char *node;
                        // "(none)" is what Linux reports as long as no node name was set, and
                        // counts as unset here; so does "localhost" unless L is given. An unset
                        // name gives -ENXIO, or the default name with D. The short form is cut at
                        // the first dot: ".odd" would leave nothing, so S gives -ENXIO and S | D
                        // gives "dflt" out of "dflt.example".
                        GetHostnameFlags flags;
                        int r;
                        const char *want;
                } cases[] = {
                        {"foo.bar.example", F, 0, "foo.bar.example"},
                        {"foo.bar.example", S, 0, "foo"},
                        {"(none)", F, -ENXIO, nullptr},
                        {"(none)", D, 0, "dflt.example"},
                        {"(none)", D | S, 0, "dflt"},
                        {"(none)", L, -ENXIO, nullptr},
                        {"localhost", F, -ENXIO, nullptr},
                        {"localhost", L, 0, "localhost"},
                        {"foo.localhost", L | S, 0, "foo"},
                        {"localhost", D, 0, "dflt.example"},
                        {".odd", F, 0, ".odd"},
                        {".odd", S, -ENXIO, nullptr},
                        {".odd", S | D, 0, "dflt"},
                };
                ASSERT_EQ(setenv("VEXMORA_DEFAULT_HOSTNAME", "dflt.example", 1), 0);
                for (const auto &c : cases)
                        with_nodename(c.node, [&] {
                                int r;
                                std::string got = gethostname_str(c.flags, &r);
                                EXPECT_EQ(r, c.r) << c.node << " " << int(c.flags);
                                if (c.want) {
                                        EXPECT_EQ(got, c.want) << c.node << " " << int(c.flags);
                                }
                        });
                unsetenv("VEXMORA_DEFAULT_HOSTNAME");
        });
}

TEST(GethostnameFull, DefaultStartingWithDotIsUnsetWhenShort) {
        vxtest::run_in_child([&] {
                TempDir t("hostname");
                vxtest::write_file(t / "os-release", "ID=test\nDEFAULT_HOSTNAME=.x\n");
                ASSERT_EQ(setenv("VEXMORA_OS_RELEASE", (t / "os-release").c_str(), 1), 0);
                // The variable would win over os-release, so it has to be gone for the file to be
                // consulted.
                unsetenv("VEXMORA_DEFAULT_HOSTNAME");
                // ".x" is no valid host name, so the default is "localhost": shortened it stays.
                with_nodename("(none)", [] {
                        int r;
                        // "localhost" comes back although GETHOSTNAME_ALLOW_LOCALHOST is not set:
                        // that restriction applies to the node name and not to the fallback.
                        EXPECT_EQ(gethostname_str(GETHOSTNAME_FALLBACK_DEFAULT | GETHOSTNAME_SHORT, &r), "localhost");
                        EXPECT_EQ(r, 0);
                });
                unsetenv("VEXMORA_OS_RELEASE");
        });
}

TEST(GetDefaultHostname, Order) {
        vxtest::run_in_child([&] {
                TempDir t("hostname");
                const std::string osr = t / "os-release";
                static const struct {
                        // Sources are tried in the order variable, os-release, built-in
                        // "localhost", and a value that is no valid host name moves on to the next
                        // one. The underscore makes "bad_name" invalid, so the second row ends at
                        // "oshost" and the third, with both invalid, at "localhost". An empty
                        // variable is passed over as well.
                        const char *env;        // NULL: unset
                        const char *os_release; // NULL: no file
                        const char *want;
                } cases[] = {
                        {"envhost", "DEFAULT_HOSTNAME=oshost\n", "envhost"},
                        {"bad_name", "DEFAULT_HOSTNAME=oshost\n", "oshost"},
                        {"bad_name", "DEFAULT_HOSTNAME=also_bad\n", "localhost"},
                        {nullptr, "DEFAULT_HOSTNAME=oshost\n", "oshost"},
                        {nullptr, "ID=x\n", "localhost"},
                        {nullptr, nullptr, "localhost"},
                        {"", "DEFAULT_HOSTNAME=oshost\n", "oshost"},
                };
                ASSERT_EQ(setenv("VEXMORA_OS_RELEASE", osr.c_str(), 1), 0);
                for (const auto &c : cases) {
                        // Removes the file of the previous row, so that a row without one really
                        // runs without it. On the first round there is nothing to remove, and the
                        // result is not checked.
                        unlink(osr.c_str());
                        if (c.os_release)
                                vxtest::write_file(osr, c.os_release);
                        // Both branches act, since the value of the previous row would otherwise
                        // still be set.
                        if (c.env)
                                setenv("VEXMORA_DEFAULT_HOSTNAME", c.env, 1);
                        else
                                unsetenv("VEXMORA_DEFAULT_HOSTNAME");
                        OwnedStr h{get_default_hostname()};
                        ASSERT_TRUE(h);
                        EXPECT_STREQ(h.get(), c.want) << (c.env ?: "(unset)") << " / " << (c.os_release ?: "(no file)");
                }
                unsetenv("VEXMORA_DEFAULT_HOSTNAME");
                unsetenv("VEXMORA_OS_RELEASE");
        });
}

TEST(GetDefaultHostname, LogsWhatItSkips) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                TempDir t("hostname");
                const std::string osr = t / "os-release";
                setenv("VEXMORA_OS_RELEASE", osr.c_str(), 1);
                // The first call finds both sources present but invalid, so it passes over each of
                // them and logs two messages.
                setenv("VEXMORA_DEFAULT_HOSTNAME", "bad_name", 1);
                vxtest::write_file(osr, "DEFAULT_HOSTNAME=also_bad\n");
                OwnedStr h{get_default_hostname()};
                EXPECT_STREQ(h.get(), "localhost");

                unlink(osr.c_str());
                // For the second call both sources are absent. The missing file is logged, the
                // unset variable is not, which is why three messages are expected in all and not
                // four.
                unsetenv("VEXMORA_DEFAULT_HOSTNAME");
                h.reset(get_default_hostname());
                EXPECT_STREQ(h.get(), "localhost");

                std::vector<std::pair<std::string, std::string>> got;
                // Other code may write to the journal too, so only records whose source file is
                // hostname-util.cc are kept, in the order they arrived.
                for (auto &r : journal.drain())
                        if (r.get("CODE_FILE").value_or("").ends_with("hostname-util.cc"))
                                got.emplace_back(r.get("PRIORITY").value_or(""), r.get("MESSAGE").value_or(""));
                EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                                       {"7", "Invalid hostname in $VEXMORA_DEFAULT_HOSTNAME, ignoring: bad_name"},
                                       {"7", "Invalid hostname in os-release, ignoring: also_bad"},
                                       {"7", "Failed to parse os-release, ignoring: No such file or directory"},
                               }));
        });
}

TEST(GetPrettyHostname, MachineInfo) {
        TempDir etc("hostname-etc");
        SandboxOptions o;
        o.pid_ns = false;
        o.net_ns = false;
        o.binds = {{etc.path(), "/etc"}};
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [](Sandbox &) {
                vxtest::Poisoned<char *> p;
                EXPECT_EQ(get_pretty_hostname(p.put()), -ENOENT);
                EXPECT_TRUE(p.untouched());

                // A file that exists without a usable name gives -ENXIO, apart from the -ENOENT of
                // a missing file. An empty file, an empty value and an unrelated key are treated
                // alike.
                for (const char *content : {"", "PRETTY_HOSTNAME=\n", "OTHER=1\n"}) {
                        vxtest::write_file("/etc/machine-info", content);
                        EXPECT_EQ(get_pretty_hostname(p.put()), -ENXIO) << content;
                        EXPECT_TRUE(p.untouched());
                }

                vxtest::write_file("/etc/machine-info", "PRETTY_HOSTNAME=\"Kitchen's Laptop ☺\"\n");
                // Quotes are removed and the rest is kept byte for byte: a pretty name may hold
                // blanks, an apostrophe and non-ASCII characters that hostname_is_valid() refuses.
                ASSERT_EQ(get_pretty_hostname(p.put()), 0);
                OwnedStr g{p.take()};
                EXPECT_STREQ(g.get(), "Kitchen's Laptop ☺");
        }));
}

TEST(UrlChecks, Table) {
        static const struct {
                const char *s;
                bool http, file, doc;
        } cases[] = {
                {"http://example.com/", true, false, true},
                {"https://example.com/x?y", true, false, true},
                {"http://", false, false, false},
                {"https://", false, false, false},
                {"http://ex\xc3\xa4mple", false, false, false},
                {"HTTP://example.com", false, false, false},
                {"ftp://example.com", false, false, false},
                {"file:/usr/share/doc", false, true, true},
                {"file:///x", false, true, true},
                {"file:/", false, false, false},
                {"file:x", false, false, false},
                {"man:foo(1)", false, false, true},
                {"man:", false, false, false},
                {"man:f\xc3\xb6\xc3\xb6", false, false, false},
                {"info:coreinfo", false, false, true},
                {"info:", false, false, false},
                {"", false, false, false},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(http_url_is_valid(c.s), c.http) << c.s;
                EXPECT_EQ(file_url_is_valid(c.s), c.file) << c.s;
                EXPECT_EQ(documentation_url_is_valid(c.s), c.doc) << c.s;
        }
        EXPECT_FALSE(http_url_is_valid(nullptr));
        EXPECT_FALSE(file_url_is_valid(nullptr));
        EXPECT_FALSE(documentation_url_is_valid(nullptr));
}

TEST(UrlChecks, Etags) {
        static const struct {
                const char *s;
                // The weak prefix is matched with a capital W only, and it does not replace the
                // quotes: both w/"abc" and W/abc are refused.
                bool want;
        } cases[] = {
                {"\"abc\"", true},    {"W/\"abc\"", true}, {"\"\"", true},   {"\"", true},
                {"abc", false},       {"W/abc", false},    {"\"abc", false}, {"abc\"", false},
                {"w/\"abc\"", false}, {"W/\"", true},      {"", false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(http_etag_is_valid(c.s), c.want) << c.s;
        EXPECT_FALSE(http_etag_is_valid(nullptr));
}

} // namespace
