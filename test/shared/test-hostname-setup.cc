// Tests of reading host name files and of setting the host name at boot.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "files.h"
#include "hostname-setup.h"
#include "hostname-util.h"
#include "log-capture.h"
#include "notify-receiver.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

// The first line that is neither blank nor a comment settles the result. It is trimmed, loses its
// trailing dot and has underscores dropped instead of being refused. A bad deciding line ends the
// search, so "-" gives -EBADMSG although "valid" follows. A file with no such line gives -ENOENT,
// as a missing file does.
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
        // The rows share one directory and one file name, so each row's text has to replace that
        // of the row before.
        vxtest::TempDir dir("hostname");
        for (const auto &c : cases) {
                std::string path = dir.file("hostname", c.text);
                // A fresh holder per row, so that a pointer stored for an earlier row cannot hide
                // a write on a failing one.
                vxtest::Poisoned<char *, free> name;
                int r = read_etc_hostname(path.c_str(), name.put());
                EXPECT_EQ(r, c.result) << c.text;
                // After a failure the holder has no string to read, so a placeholder that matches
                // no row is compared instead.
                if (c.name)
                        EXPECT_STREQ(r == 0 ? name.get() : "(failed)", c.name) << c.text;
                else
                        EXPECT_TRUE(name.untouched()) << c.text;
        }
        vxtest::Poisoned<char *, free> name;
        EXPECT_EQ(read_etc_hostname((dir / "missing").c_str(), name.put()), -ENOENT);
        EXPECT_TRUE(name.untouched());
}

// Asks the kernel, so the checks do not depend on what hostname_setup() says it did. The check in
// here is an EXPECT because gtest's ASSERT macros only work in functions returning void.
std::string nodename() {
        struct utsname u;
        EXPECT_EQ(uname(&u), 0);
        return u.nodename;
}

// A failed ASSERT leaves only this helper and the caller goes on. Both callers run inside the
// sandbox, as the call changes the name of the running system.
void set_nodename(const char *name) {
        ASSERT_EQ(sethostname(name, strlen(name)), 0) << strerror(errno);
}

// The order is command line, /etc/hostname, credential, default, and a source that is refused or
// empty passes the choice on. The sources differ in strictness: "bad_name" is refused on the
// command line while "my_host" from the file becomes "myhost". A trailing dot is kept in
// "two.labels." but makes the credential "single-label." invalid.
TEST(HostnameSetup, FirstSourceWins) {
        const struct {
                const char *cmdline;
                const char *etc_hostname;
                const char *credential; // NULL: none
                const char *name;       // NULL: the default host name
                // Text that must turn up in the log. In rows with a refused source this is the
                // complaint about that source, not the message about the final name.
                const char *logged;
        } cases[] = {
                {"vexmora.hostname=from-cmdline", "static-name\n", "cred-name", "from-cmdline", "Hostname set to"},
                {"vexmora.hostname=two.labels.", "static-name\n", nullptr, "two.labels.", "Hostname set to"},
                {"vexmora.hostname=bad_name", "my_host\n", nullptr, "myhost",
                 "Hostname specified on kernel command line is invalid, ignoring: bad_name"},
                {"quiet", "-\nlater-lines-do-not-count\n", "cred-name", "cred-name",
                 "Failed to read configured hostname, ignoring: Bad message"},
                {"quiet", "# only comments\n\n", "single-label.", nullptr,
                 "Hostname specified in system.hostname credential is invalid, ignoring: single-label."},
                {"quiet", "# only comments\n", nullptr, nullptr, "No hostname configured, using default hostname."},
        };
        for (const auto &c : cases) {
                vxtest::SandboxOptions opts;
                opts.files = {{"/etc/hostname", c.etc_hostname}};
                vxtest::run_in_sandbox(opts, [&c](vxtest::Sandbox &) {
                        setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1);
                        // The directory exists in every row, so a row without a credential tests a
                        // missing entry and not an unset variable.
                        vxtest::TempDir creds("hostname-creds");
                        setenv("CREDENTIALS_DIRECTORY", creds.path().c_str(), 1);
                        if (c.credential)
                                creds.file("system.hostname", c.credential);
                        vxtest::make_dirs("/run/vexmora");
                        // Has to be listening before hostname_setup() runs, because the message is
                        // sent during that call.
                        vxtest::NotifyReceiver notify(vxtest::NotifyReceiver::abstract_name());
                        setenv("NOTIFY_SOCKET", notify.address().c_str(), 1);
                        // The kernel's value for a name that was never set. With a real name here,
                        // the rows that end at the default would keep that name, as the next test
                        // shows.
                        set_nodename("(none)");

                        std::string log = vxtest::capture_log([] { EXPECT_EQ(hostname_setup(true), 0); });
                        // The default is asked for instead of being spelled out, so the rows hold
                        // whatever it is.
                        OwnedStr def{get_default_hostname()};
                        std::string want = c.name ?: def.get();
                        EXPECT_EQ(nodename(), want) << c.cmdline;
                        EXPECT_LOGGED(log, c.logged);
                        // Only the default name leaves the hint behind.
                        EXPECT_EQ(vxtest::read_file("/run/vexmora/default-hostname"), c.name ? "" : want + "\n");
                        // The message must exist before it is dereferenced. It carries the name
                        // exactly as set, for instance "X_VEXMORA_HOSTNAME=two.labels." with the
                        // dot.
                        auto m = notify.next();
                        ASSERT_TRUE(m);
                        EXPECT_EQ(m->payload, "X_VEXMORA_HOSTNAME=" + want);
                });
        }
}

TEST(HostnameSetup, ExistingNameAndDryRunTouchNothing) {
        vxtest::SandboxOptions opts;
        opts.files = {{"/etc/hostname", "# nothing configured\n"}};
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                setenv("VEXMORA_PROC_CMDLINE", "quiet", 1);
                // A directory inherited from the environment could otherwise supply a name and
                // defeat the "nothing configured" case.
                unsetenv("CREDENTIALS_DIRECTORY");
                vxtest::make_dirs("/run/vexmora");
                // Old content shows both a rewrite and a removal of the hint, which an absent file
                // could not.
                vxtest::write_file("/run/vexmora/default-hostname", "stale\n");

                // A container manager named us: the name and the hint stay.
                set_nodename("given-by-manager");
                std::string log = vxtest::capture_log([] { EXPECT_EQ(hostname_setup(true), 0); });
                EXPECT_EQ(nodename(), "given-by-manager");
                EXPECT_LOGGED(log, "leaving existing hostname <given-by-manager> in place.");
                EXPECT_EQ(vxtest::read_file("/run/vexmora/default-hostname"), "stale\n");

                // Now a name is configured, so it is the false argument that keeps the system
                // unchanged. The log still names the choice.
                setenv("VEXMORA_PROC_CMDLINE", "vexmora.hostname=wanted", 1);
                log = vxtest::capture_log([] { EXPECT_EQ(hostname_setup(false), 0); });
                EXPECT_EQ(nodename(), "given-by-manager");
                EXPECT_LOGGED(log, "Hostname would have been set to <wanted>.");
                EXPECT_EQ(vxtest::read_file("/run/vexmora/default-hostname"), "stale\n");

                // 1 reports a change and 0 that the name was already right. The first call needs
                // the manager's name still in place.
                EXPECT_EQ(sethostname_idempotent("wanted"), 1);
                EXPECT_EQ(sethostname_idempotent("wanted"), 0);
                EXPECT_EQ(nodename(), "wanted");
        });
}

// A valid name passes unchanged with 0, and 1 means it was shortened. The cut at the first dot
// comes first: the 70 letters before ".example" remain and are then cut to 64. An invalid later
// label also triggers the cut, so "first.-bad-.labels" becomes "first". "-.example" leaves only
// "-", which is no valid name, hence -EDOM.
TEST(ShortenOverlong, CutAtDotThenLength) {
        const std::string label70(70, 'a');
        const struct {
                std::string in;
                int result;
                std::string out;
        } cases[] = {
                {"host.example.com", 0, "host.example.com"},
                {label70, 1, std::string(64, 'a')},
                {"first.-bad-.labels", 1, "first"},
                {label70 + ".example", 1, std::string(64, 'a')},
                {"-.example", -EDOM, ""},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<char *, free> s;
                EXPECT_EQ(shorten_overlong(c.in.c_str(), s.put()), c.result) << c.in;
                // Both 0 and 1 hand out a string; a negative result must leave the output alone.
                if (c.result >= 0)
                        EXPECT_STREQ(s.get(), c.out.c_str()) << c.in;
                else
                        EXPECT_TRUE(s.untouched()) << c.in;
        }
}

TEST(HostnameSource, Names) {
        // The round trip fails for a value without a name and for two values sharing one.
        for (int i = 0; i < _HOSTNAME_SOURCE_MAX; i++)
                EXPECT_EQ(hostname_source_from_string(hostname_source_to_string(static_cast<HostnameSource>(i))), i);
        // The round trip would also pass with a changed spelling, so one name is pinned here. The
        // lookup is case-sensitive.
        EXPECT_STREQ(hostname_source_to_string(HOSTNAME_TRANSIENT), "transient");
        EXPECT_EQ(hostname_source_from_string("Static"), -EINVAL);
}

} // namespace
