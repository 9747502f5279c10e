// Tests for the credentials given to containers and virtual machines on the command line: literal values,
// files, sockets and credentials passed to the program, and the refusals of both options.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creds-sandbox.h"
#include "machine-credential.h"
#include "sandbox.h"
#include "socket-server.h"
#include "temp-dir.h"

using namespace std::string_literals;
using namespace vxtest;

namespace {

std::string content_of(const MachineCredential &c) {
        // Reads one byte past the counted size, so the buffer must hold size + 1 bytes. Even an
        // empty credential needs a data pointer that can be read: for "foo:" the size is 0 and
        // data[0] is the NUL.
        EXPECT_EQ(static_cast<const char *>(c.data)[c.size], '\0') << "the content ends in a NUL";
        // The explicit size keeps NUL bytes inside the content, where a plain C string would end
        // at the first one.
        return std::string(static_cast<const char *>(c.data), c.size);
}

// The context holds exactly these id and content pairs, in order.
void expect_credentials(const MachineCredentialContext &ctx,
                        const std::vector<std::pair<std::string, std::string>> &want) {
        // Has to be fatal, as the loop indexes ctx.credentials by the length of want and would run
        // past a shorter array.
        ASSERT_EQ(ctx.n_credentials, want.size());
        for (size_t i = 0; i < want.size(); i++) {
                EXPECT_EQ(ctx.credentials[i].id, want[i].first);
                EXPECT_EQ(content_of(ctx.credentials[i]), want[i].second);
        }
}

// The sign of result decides how content is read: as the exact bytes expected of the credential,
// or as a piece of the log message. On failure id is unused and may be null.
struct Case {
        const char *value;
        int result;
        const char *id;      // on success
        std::string content; // on success; otherwise a text the log shows
};

using Parser = int (*)(MachineCredentialContext *, const char *);

// Each case on a fresh context, which a failure leaves empty.
void run_cases(Parser parse, const std::vector<Case> &cases) {
        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                // Most rows use the id "foo", which a context shared between them would refuse
                // with -EEXIST from the second row on.
                MachineCredentialContext ctx{};
                MachineCredentialContextGuard ctx_guard{&ctx};
                int r = 0;
                std::string log = capture_log([&] { r = parse(&ctx, c.value); });
                // Fatal, because after an unexpected failure there is no credential to look at. It
                // also ends the whole table, so later rows are not tried.
                ASSERT_EQ(r, c.result) << log;
                if (r < 0) {
                        EXPECT_LOGGED(log, c.content);
                        EXPECT_EQ(ctx.n_credentials, 0U);
                        // Besides the count, the array pointer must still be null, so a refused
                        // value leaves nothing allocated in the context.
                        EXPECT_EQ(ctx.credentials, nullptr);
                } else
                        expect_credentials(ctx, {{c.id, c.content}});
        }
}

} // namespace

// The first unescaped colon ends the id, and what follows is content: "foo:bar:baz" gives "foo"
// and "bar:baz". In the id a backslash merely protects the next character, so "f\oo" becomes "foo"
// and "a\:b" becomes "a:b", which is then refused as a name. In the content the backslash starts a
// C-style escape, so "\:" and "\q" are errors there.
TEST(MachineCredential, SetParsesIdAndEscapedContent) {
        // The backslashes are doubled for C++, so the parser sees \x00 or \101 as text and decodes
        // it itself. Expected values with a NUL carry the s suffix to keep their full length. The
        // "A" stands in a literal of its own because the compiler would otherwise take it as a
        // further hex digit of \xa9.
        run_cases(machine_credential_set,
                  {
                          {"foo:bar:baz", 0, "foo", "bar:baz"},
                          {"foo:", 0, "foo", ""},
                          {"foo:a\\x00b", 0, "foo", "a\0b"s},
                          {"foo:a\\000b", 0, "foo", "a\0b"s},
                          {"foo:\\n\\t\\u00e9\\101", 0, "foo",
                           "\n\t\xc3\xa9"
                           "A"},
                          {"f\\oo:x", 0, "foo", "x"},
                          {"foo:a\\\\b", 0, "foo", "a\\b"},
                          {"foo", -EINVAL, nullptr, "Missing value for --set-credential=: foo"},
                          {"", -EINVAL, nullptr, "Missing value for --set-credential=: "},
                          {"foo\\", -EINVAL, nullptr, "Failed to parse --set-credential= parameter: "},
                          {".:x", -EINVAL, nullptr, "Credential name is not valid: ."},
                          {"a/b:x", -EINVAL, nullptr, "Credential name is not valid: a/b"},
                          {":x", -EINVAL, nullptr, "Credential name is not valid: "},
                          {"a\\:b:x", -EINVAL, nullptr, "Credential name is not valid: a:b"},
                          {"foo:bad\\q", -EINVAL, nullptr, "Failed to unescape credential data of 'foo'"},
                          {"foo:a\\:b", -EINVAL, nullptr, "Failed to unescape credential data of 'foo'"},
                          {"foo:trailing\\", -EINVAL, nullptr, "Failed to unescape credential data of 'foo'"},
                  });
}

TEST(MachineCredential, SetLogsNoContent) {
        MachineCredentialContext ctx{};
        MachineCredentialContextGuard ctx_guard{&ctx};
        // The invalid escape \q comes after the secret part, so the parser fails while holding it.
        // The error may name the credential but must not quote its content.
        std::string log = capture_log([&] { EXPECT_EQ(machine_credential_set(&ctx, "pw:hunter2\\q"), -EINVAL); });
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST(MachineCredential, DuplicatesKeepTheFirst) {
        TempDir d("test-machine-credential");
        std::string file = d.file("file", "from a file");

        MachineCredentialContext ctx{};
        MachineCredentialContextGuard ctx_guard{&ctx};
        ASSERT_EQ(machine_credential_set(&ctx, "foo:first"), 0);
        ASSERT_EQ(machine_credential_set(&ctx, "bar:second"), 0);
        EXPECT_TRUE(machine_credentials_contains(&ctx, "foo"));
        EXPECT_TRUE(machine_credentials_contains(&ctx, "bar"));
        EXPECT_FALSE(machine_credentials_contains(&ctx, "baz"));

        // Both ways of adding share one set of ids. The file for "bar" exists and is readable, so
        // -EEXIST can come from nothing but the id.
        std::string log = capture_log([&] {
                EXPECT_EQ(machine_credential_set(&ctx, "foo:again"), -EEXIST);
                EXPECT_EQ(machine_credential_load(&ctx, ("bar:" + file).c_str()), -EEXIST);
        });
        EXPECT_LOGGED(log, "Duplicate credential 'foo', refusing.");
        EXPECT_LOGGED(log, "Duplicate credential 'bar', refusing.");
        // The refused values must neither replace the earlier content nor change the order.
        expect_credentials(ctx, {{"foo", "first"}, {"bar", "second"}});

        // Many appends keep every earlier entry.
        for (int i = 0; i < 100; i++)
                ASSERT_EQ(machine_credential_set(&ctx, ("n" + std::to_string(i) + ":" + std::to_string(i)).c_str()), 0);
        // Two credentials from above plus 100 from the loop make 102, at indexes 0 to 101. Index
        // 101 is the last one added, "n99" with content "99". Index 0 shows that growing the array
        // kept the oldest entry.
        ASSERT_EQ(ctx.n_credentials, 102U);
        EXPECT_EQ(content_of(ctx.credentials[0]), "first");
        EXPECT_EQ(content_of(ctx.credentials[101]), "99");

        // Releasing must also reset the count and the pointer, because ctx remains in use: the
        // checks below read it and its guard has yet to go out of scope.
        machine_credential_context_done(&ctx);
        EXPECT_EQ(ctx.n_credentials, 0U);
        EXPECT_EQ(ctx.credentials, nullptr);
}

TEST(MachineCredential, LoadWithoutCredentialsDirectory) {
        // The environment and the working directory belong to the whole process, so the test
        // changes them in a child and leaves the other tests alone.
        run_in_child([] {
                unsetenv("CREDENTIALS_DIRECTORY");
                TempDir d("test-machine-credential");
                d.file("file", "x");
                ASSERT_EQ(chdir(d.path().c_str()), 0);
                // A source without a slash is a credential name and needs the directory. "./file"
                // is a path, so it loads although no directory is set.
                run_cases(machine_credential_load,
                          {
                                  {"foo:bar", -ENXIO, nullptr,
                                   "Credential not available (no credentials passed at all): bar"},
                                  {"foo:./file", 0, "foo", "x"},
                          });
                // A credentials directory that is not an absolute path is an error of its own,
                // -EINVAL and not -ENXIO, even though the log message is the same.
                setenv("CREDENTIALS_DIRECTORY", "relative", 1);
                run_cases(machine_credential_load, {{"foo:bar", -EINVAL, nullptr,
                                                     "Credential not available (no credentials passed at all): bar"}});
        });
}

TEST(MachineCredential, LoadFromSources) {
        run_in_child([] {
                TempDir d("test-machine-credential");
                make_dir(d / "creds");
                // The NUL in the middle shows that a passed credential is read by its size and not
                // as a C string.
                write_file(d / "creds/passed", "passed\0on"s, 0400);
                make_dir(d / "sub");
                d.file("sub/file", "in a file\n");
                setenv("CREDENTIALS_DIRECTORY", (d / "creds").c_str(), 1);
                // The working directory differs from the credentials directory, so each row tells
                // which of the two was searched: "passed" exists in creds alone, "./file" in sub
                // alone.
                ASSERT_EQ(chdir((d / "sub").c_str()), 0);

                const std::string sub = d / "sub", missing = d / "creds/missing";
                // The split happens at the first colon, so "foo:a:b" has the source "a:b", which
                // is not a valid name. For a missing credential name the log shows the full path
                // below the credentials directory, for a missing path the text as it was given.
                // The last two kinds of refusal, an empty source and one with a control character,
                // happen before any file is opened.
                run_cases(machine_credential_load,
                          {
                                  {"foo:passed", 0, "foo", "passed\0on"s},
                                  {"foo:./file", 0, "foo", "in a file\n"},
                                  {"foo:../sub/file", 0, "foo", "in a file\n"},
                                  {"foo:missing", -ENOENT, nullptr, "Failed to read credential '" + missing + "': "},
                                  {"foo:./missing", -ENOENT, nullptr, "Failed to read credential './missing': "},
                                  {"foo:./", -EISDIR, nullptr, "Failed to read credential './': "},
                                  {"foo", -EINVAL, nullptr, "Missing value for --load-credential=: foo"},
                                  {"foo\\", -EINVAL, nullptr, "Failed to parse --load-credential= parameter: "},
                                  {"a/b:./file", -EINVAL, nullptr, "Credential name is not valid: a/b"},
                                  {"foo:", -EINVAL, nullptr,
                                   "Credential source appears to be neither a valid path nor a credential name: "},
                                  {"foo:bad\x01name", -EINVAL, nullptr,
                                   "Credential source appears to be neither a valid path nor a credential name"},
                                  {"foo:a:b", -EINVAL, nullptr,
                                   "Credential source appears to be neither a valid path nor a credential name: a:b"},
                          });

                // An absolute path, and a component too long for any path.
                const std::string abs = "foo:" + sub + "/file", too_long = "foo:./" + std::string(256, 'x');
                // The rows keep bare pointers into abs and too_long, so both strings have to
                // outlive this call. 256 characters are one more than Linux allows in a single
                // path component, so the value is refused as a path with -EINVAL before any
                // attempt to read it.
                run_cases(machine_credential_load,
                          {
                                  {abs.c_str(), 0, "foo", "in a file\n"},
                                  {too_long.c_str(), -EINVAL, nullptr,
                                   "Credential source appears to be neither a valid path nor a credential name"},
                          });
        });
}

TEST(MachineCredential, LoadFromSocket) {
        TempDir d("test-machine-credential");
        std::string path = d / "sock", payload(100000, 's');
        // The server must be listening before the load below, which connects to this path. The
        // source looks like any other path; that it is a socket is found out by the loader.
        SocketServer server(path, payload);
        MachineCredentialContext ctx{};
        MachineCredentialContextGuard ctx_guard{&ctx};
        ASSERT_EQ(machine_credential_load(&ctx, ("sock:" + path).c_str()), 0);
        // Compares all 100000 bytes, so a load that stopped after a first partial read would fail
        // here.
        expect_credentials(ctx, {{"sock", payload}});
        EXPECT_TRUE(server.saw_end_of_sending());
}

// A null argument is a programming error that aborts, unlike bad user input, which returns an
// errno. EXPECT_DEATH runs each statement in a child process, so the aborts leave this process and
// ctx untouched.
TEST(MachineCredentialDeathTest, ArgumentsMustBeGiven) {
        MachineCredentialContext ctx{};
        MachineCredentialContextGuard ctx_guard{&ctx};
        EXPECT_DEATH(machine_credential_set(nullptr, "a:b"), "Assertion 'context' failed");
        EXPECT_DEATH(machine_credential_load(&ctx, nullptr), "Assertion 'cred_path' failed");
        EXPECT_DEATH(machine_credentials_contains(&ctx, nullptr), "Assertion 'id' failed");
}
