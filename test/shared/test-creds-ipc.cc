// Tests for the credential service client, against the stand-in service on the sandbox's /run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "creds-sandbox.h"
#include "creds-service.h"
#include "creds-util.h"
#include "files.h"
#include "hexdecoct.h"
#include "poisoned.h"
#include "user-util.h"
#include "vexmora/vx-varlink.h"

using namespace vxtest;

namespace {

constexpr uid_t NO_UID = static_cast<uid_t>(-1);

// The service starts inside the sandbox and before the body, so the body can call the client at
// once. The location is forwarded explicitly because its default is evaluated at the calling test.
void with_fake_service(const std::function<void(const DiskDir &)> &body, Location where = Location::current()) {
        with_creds_sandbox(
                [&](const DiskDir &dir) {
                        start_creds_service();
                        body(dir);
                },
                {}, where);
}

// The output is taken over only when the call succeeds; after a failure *ret keeps what it held
// before.
int ipc_encrypt(const std::string &payload, const char *name, usec_t ts, usec_t na, uid_t uid,
                CredentialCryptFlags flags, std::string *ret) {
        struct iovec in = iovec_of(payload), out = {};
        int r = ipc_encrypt_credential(name, ts, na, uid, &in, flags, &out);
        if (r >= 0)
                *ret = take_iovec(out);
        return r;
}

int ipc_decrypt(const std::string &blob, const char *name, usec_t ts, uid_t uid, CredentialCryptFlags flags,
                std::string *ret) {
        struct iovec in = iovec_of(blob), out = {};
        int r = ipc_decrypt_credential(name, ts, uid, &in, flags, &out);
        if (r >= 0)
                *ret = take_iovec(out);
        return r;
}

std::string base64_of(const std::string &s) {
        char *b = nullptr;
        EXPECT_GE(base64mem(s.data(), s.size(), &b), 0);
        // A failed EXPECT doesn't stop the function, so b may still be null here, and a
        // std::string must not be built from a null pointer.
        std::string r = b ? b : "";
        free(b);
        return r;
}

} // namespace

TEST(CredsIpc, NoServiceListening) {
        with_creds_sandbox([&](const DiskDir &) {
                std::string out;
                int r;
                std::string log = capture_log(
                        [&] { r = ipc_encrypt("x", nullptr, USEC_INFINITY, USEC_INFINITY, NO_UID, {}, &out); });
                // The sandbox is used without starting the service, so the socket path doesn't
                // exist. A socket file without a listener would give ECONNREFUSED instead.
                EXPECT_EQ(r, -ENOENT);
                EXPECT_LOGGED(log, "Failed to connect to io.vexmora.Credentials: No such file or directory");
        });
}

// Each field is sent exactly when its condition holds.
TEST(CredsIpc, ExactParameters) {
        with_fake_service([&](const DiskDir &) {
                std::string blob, out;
                // A null name, infinite times and NO_UID each leave their field out, so only data
                // and scope remain. The byte "x" is "eA==" in base64.
                ASSERT_EQ(ipc_encrypt("x", nullptr, USEC_INFINITY, USEC_INFINITY, NO_UID, {}, &blob), 0);
                EXPECT_EQ(read_file(kCredsServiceParams), R"({"data":"eA==","scope":"system"})");

                // Here each optional field is present. An empty payload is still sent as an empty
                // string, a real UID turns the scope into "user", and the null-key flag adds no
                // field. The result goes to out because blob is needed again below.
                ASSERT_EQ(ipc_encrypt("", "db", 1000, 2000, 1000, CREDENTIAL_ACCEPT_NULL_KEY, &out), 0);
                EXPECT_EQ(read_file(kCredsServiceParams),
                          R"({"name":"db","data":"","timestamp":1000,"notAfter":2000,"scope":"user","uid":1000})");

                // Accepting any scope drops the scope field, while the UID is still sent.
                ASSERT_EQ(ipc_decrypt(blob, nullptr, USEC_INFINITY, 1000, CREDENTIAL_ACCEPT_ANY_SCOPE, &out), 0);
                EXPECT_EQ(out, "x");
                EXPECT_EQ(read_file(kCredsServiceParams), R"({"blob":")" + base64_of(blob) + R"(","uid":1000})");

                // The blob was encrypted without a name or time limits, and decrypting it under a
                // name and at time 1500 is expected to succeed.
                ASSERT_EQ(ipc_decrypt(blob, "x", 1500, NO_UID, {}, &out), 0);
                EXPECT_EQ(read_file(kCredsServiceParams),
                          R"({"name":"x","blob":")" + base64_of(blob) + R"(","timestamp":1500,"scope":"system"})");
        });
}

// The service's error names, and replies short of their field or with more fields.
TEST(CredsIpc, ErrorNamesAndReplies) {
        struct Case {
                bool decrypt;
                const char *script;
                int error;
                // Text expected in the log. For an empty reply it is the name of the field the
                // client needs: blob when encrypting, data when decrypting.
                const char *message;
        } cases[] = {
                {true, "error io.vexmora.Credentials.BadFormat", -EBADMSG, "Bad credential format."},
                {true, "error io.vexmora.Credentials.NameMismatch", -EREMOTE,
                 "Name in credential doesn't match expectations."},
                {true, "error io.vexmora.Credentials.TimeMismatch", -ESTALE,
                 "Outside of credential validity time window."},
                {true, "error io.vexmora.Credentials.NoSuchUser", -ESRCH, "No such user."},
                {false, "error io.vexmora.Credentials.NoSuchUser", -ESRCH, "No such user."},
                {true, "error io.vexmora.Credentials.BadScope", -EMEDIUMTYPE, "Scope mismtach."},
                {false, "error io.vexmora.Credentials.BadScope",
                 vx_varlink_error_to_errno("io.vexmora.Credentials.BadScope", nullptr),
                 "Failed to encrypt: io.vexmora.Credentials.BadScope"},
                {true, "error org.varlink.service.PermissionDenied",
                 vx_varlink_error_to_errno("org.varlink.service.PermissionDenied", nullptr),
                 "Failed to decrypt: org.varlink.service.PermissionDenied"},
                {false, "reply {}", -ENXIO, "blob"},
                {true, "reply {}", -ENXIO, "data"},
                {false, R"(reply {"blob":"eA==","more":1})", 0, ""},
                {true, R"(reply {"data":"eA==","more":1})", 0, ""},
        };
        with_fake_service([&](const DiskDir &) {
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message() << (c.decrypt ? "Decrypt " : "Encrypt ") << c.script);
                        // Rewritten in each round before the call, so no case sees the reply of
                        // the one before it.
                        write_file(kCredsServiceScript, c.script);
                        std::string out;
                        int r;
                        std::string log = capture_log([&] {
                                r = c.decrypt
                                            ? ipc_decrypt("blob", nullptr, USEC_INFINITY, NO_UID, {}, &out)
                                            : ipc_encrypt("x", nullptr, USEC_INFINITY, USEC_INFINITY, NO_UID, {}, &out);
                        });
                        EXPECT_EQ(r, c.error);
                        EXPECT_LOGGED(log, c.message);
                        if (r == 0) {
                                // Both successful replies carry "eA==", which decodes to "x"; the
                                // extra field is ignored.
                                EXPECT_EQ(out, "x");
                        }
                }
        });
}

// An unprivileged program reads its encrypted credential through the service.
TEST(CredsIpc, UnprivilegedReadsThroughService) {
        with_fake_service([&](const DiskDir &) {
                std::string blob = encrypt(CRED_KEY_HOST, "hunter2", "web.password");
                // The modes let UID 65534 enter the directories and read the blob. The plain
                // credentials directory stays empty, so the credential can only come from the
                // encrypted one.
                make_dirs("/tmp/creds", 0755);
                make_dirs("/tmp/encrypted", 0755);
                write_file("/tmp/encrypted/web.password", blob, 0644);
                setenv("CREDENTIALS_DIRECTORY", "/tmp/creds", 1);
                setenv("ENCRYPTED_CREDENTIALS_DIRECTORY", "/tmp/encrypted", 1);

                // The child reports through the returned string, empty for success, because gtest
                // failures recorded in a forked child don't reach the parent.
                std::string failure = in_fork([] {
                        // The group IDs go first: once the user ID is no longer root, changing
                        // them would fail.
                        if (setresgid(65534, 65534, 65534) < 0 || setresuid(65534, 65534, 65534) < 0)
                                return std::string("cannot drop privileges");
                        void *data = nullptr;
                        size_t size = 0;
                        int r = read_credential_with_decryption("web.password", &data, &size);
                        FORK_CHECK(r == 1);
                        FORK_CHECK(std::string(static_cast<char *>(data), size) == "hunter2");
                        free(data);
                        FORK_CHECK(read_credential_with_decryption("other", &data, &size) == 0);
                        // After the first read data still holds the freed pointer and size is 7,
                        // so this shows that a missing credential returns 0 and resets both.
                        FORK_CHECK(!data && size == 0);
                        return std::string();
                });
                EXPECT_EQ(failure, "");
                EXPECT_NE(read_file(kCredsServiceParams).find("\"uid\":65534"), std::string::npos) << "the real UID";
                // The lookup of "other" came later, so finding this name also shows that it sent
                // no request.
                EXPECT_NE(read_file(kCredsServiceParams).find("\"name\":\"web.password\""), std::string::npos);
                EXPECT_EQ(read_file(kCredsServiceParams).find("scope"), std::string::npos) << "any scope is accepted";
        });
}
