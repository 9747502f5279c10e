// Tests for the credential service client, against a stand-in service on the sandbox's /run built on the
// library's varlink server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "creds-sandbox.h"
#include "creds-util.h"
#include "files.h"
#include "hexdecoct.h"
#include "json-util.h"
#include "mkdir.h"
#include "poisoned.h"
#include "user-util.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-varlink-idl.h"
#include "vexmora/vx-varlink.h"

using namespace vxtest;

namespace {

constexpr uid_t NO_UID = static_cast<uid_t>(-1);
// The parameters of the last call the service received, and a reply it is told to give instead of its own:
// "error NAME" or "reply JSON".
constexpr char kParamsFile[] = "/run/fake-creds.params";
constexpr char kScriptFile[] = "/run/fake-creds.script";

void record(vx_json_variant *params) {
        char *text = nullptr;
        ASSERT_GE(vx_json_variant_format(params, 0, &text), 0);
        write_file(kParamsFile, text);
        free(text);
}

// 1 when the call was answered from the script.
int scripted(vx_varlink *link) {
        std::string script = read_file(kScriptFile);
        if (script.empty())
                return 0;
        unlink(kScriptFile);
        if (script.starts_with("error "))
                return vx_varlink_error(link, script.substr(6).c_str(), nullptr), 1;
        OwnedJsonVariant v;
        EXPECT_EQ(vx_json_parse(script.substr(6).c_str(), 0, v.put(), nullptr, nullptr), 0);
        return vx_varlink_reply(link, v.get()), 1;
}

uid_t uid_of(vx_json_variant *params) {
        vx_json_variant *u = vx_json_variant_by_key(params, "uid");
        return u ? static_cast<uid_t>(vx_json_variant_unsigned(u)) : NO_UID;
}

usec_t time_of(vx_json_variant *params, const char *key) {
        vx_json_variant *t = vx_json_variant_by_key(params, key);
        return t ? vx_json_variant_unsigned(t) : USEC_INFINITY;
}

const char *string_of(vx_json_variant *params, const char *key) {
        vx_json_variant *s = vx_json_variant_by_key(params, key);
        return s ? vx_json_variant_string(s) : nullptr;
}

int reply_base64(vx_varlink *link, const char *field, int r, struct iovec &out) {
        if (r < 0)
                return vx_varlink_error_errno(link, r);
        OwnedJsonVariant v;
        int q = vx_json_build(v.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, field, VX_JSON_BUILD_BASE64,
                              out.iov_base, out.iov_len, VX_JSON_BUILD_OBJECT_END);
        take_iovec(out);
        if (q < 0)
                return q;
        return vx_varlink_reply(link, v.get());
}

int fake_encrypt(vx_varlink *link, vx_json_variant *params, vx_varlink_method_flags, void *) {
        record(params);
        if (scripted(link))
                return 0;
        struct iovec in = {}, out = {};
        EXPECT_EQ(json_variant_unbase64_iovec(vx_json_variant_by_key(params, "data"), &in), 0);
        int r = encrypt_credential_and_warn(CRED_KEY_HOST, string_of(params, "name"), time_of(params, "timestamp"),
                                            time_of(params, "notAfter"), nullptr, 0, nullptr, 0, NO_UID, &in, {}, &out);
        take_iovec(in);
        return reply_base64(link, "blob", r, out);
}

int fake_decrypt(vx_varlink *link, vx_json_variant *params, vx_varlink_method_flags, void *) {
        record(params);
        if (scripted(link))
                return 0;
        struct iovec in = {}, out = {};
        EXPECT_EQ(json_variant_unbase64_iovec(vx_json_variant_by_key(params, "blob"), &in), 0);
        bool any_scope = !vx_json_variant_by_key(params, "scope");
        int r = decrypt_credential_and_warn(string_of(params, "name"), time_of(params, "timestamp"), nullptr, nullptr,
                                            uid_of(params), &in,
                                            any_scope ? CREDENTIAL_ACCEPT_ANY_SCOPE : CredentialCryptFlags(0), &out);
        take_iovec(in);
        if (r == -EREMOTE)
                return vx_varlink_error(link, "io.vexmora.Credentials.NameMismatch", nullptr);
        return reply_base64(link, "data", r, out);
}

// Forks the service; returns once it listens.
pid_t start_fake_service() {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
                close(ready[0]);
                OwnedEvent e;
                OwnedVarlinkServer s;
                if (vx_event_new(e.put()) < 0 || vx_varlink_server_new(s.put(), 0) < 0 ||
                    vx_varlink_server_add_interface(s.get(), &vl_interface_io_vexmora_Credentials) < 0 ||
                    vx_varlink_server_bind_method(s.get(), "io.vexmora.Credentials.Encrypt", fake_encrypt) < 0 ||
                    vx_varlink_server_bind_method(s.get(), "io.vexmora.Credentials.Decrypt", fake_decrypt) < 0 ||
                    mkdir_p("/run/vexmora", 0755) < 0 ||
                    vx_varlink_server_listen_address(s.get(), "/run/vexmora/io.vexmora.Credentials", 0666) < 0 ||
                    vx_varlink_server_attach_event(s.get(), e.get(), 0) < 0)
                        _exit(1);
                close(ready[1]);
                _exit(vx_event_loop(e.get()) < 0);
        }
        close(ready[1]);
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 0) << "the service closes its end once it listens";
        close(ready[0]);
        EXPECT_TRUE(exists("/run/vexmora/io.vexmora.Credentials"));
        return pid;
}

void with_fake_service(const std::function<void(const DiskDir &)> &body, Location where = Location::current()) {
        with_creds_sandbox(
                [&](const DiskDir &dir) {
                        start_fake_service();
                        body(dir);
                },
                {}, where);
}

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
                EXPECT_EQ(r, -ENOENT);
                EXPECT_LOGGED(log, "Failed to connect to io.vexmora.Credentials: No such file or directory");
        });
}

// Each field is sent exactly when its condition holds.
TEST(CredsIpc, ExactParameters) {
        with_fake_service([&](const DiskDir &) {
                std::string blob, out;
                ASSERT_EQ(ipc_encrypt("x", nullptr, USEC_INFINITY, USEC_INFINITY, NO_UID, {}, &blob), 0);
                EXPECT_EQ(read_file(kParamsFile), R"({"data":"eA==","scope":"system"})");

                ASSERT_EQ(ipc_encrypt("", "db", 1000, 2000, 1000, CREDENTIAL_ACCEPT_NULL_KEY, &out), 0);
                EXPECT_EQ(read_file(kParamsFile),
                          R"({"name":"db","data":"","timestamp":1000,"notAfter":2000,"scope":"user","uid":1000})");

                ASSERT_EQ(ipc_decrypt(blob, nullptr, USEC_INFINITY, 1000, CREDENTIAL_ACCEPT_ANY_SCOPE, &out), 0);
                EXPECT_EQ(out, "x");
                EXPECT_EQ(read_file(kParamsFile), R"({"blob":")" + base64_of(blob) + R"(","uid":1000})");

                ASSERT_EQ(ipc_decrypt(blob, "x", 1500, NO_UID, {}, &out), 0);
                EXPECT_EQ(read_file(kParamsFile),
                          R"({"name":"x","blob":")" + base64_of(blob) + R"(","timestamp":1500,"scope":"system"})");
        });
}

// The service's error names, and replies short of their field or with more fields.
TEST(CredsIpc, ErrorNamesAndReplies) {
        struct Case {
                bool decrypt;
                const char *script;
                int error;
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
                        write_file(kScriptFile, c.script);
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
                                EXPECT_EQ(out, "x");
                        }
                }
        });
}

// An unprivileged program reads its encrypted credential through the service.
TEST(CredsIpc, UnprivilegedReadsThroughService) {
        with_fake_service([&](const DiskDir &) {
                std::string blob = encrypt(CRED_KEY_HOST, "hunter2", "web.password");
                make_dirs("/tmp/creds", 0755);
                make_dirs("/tmp/encrypted", 0755);
                write_file("/tmp/encrypted/web.password", blob, 0644);
                setenv("CREDENTIALS_DIRECTORY", "/tmp/creds", 1);
                setenv("ENCRYPTED_CREDENTIALS_DIRECTORY", "/tmp/encrypted", 1);

                std::string failure = in_fork([] {
                        if (setresgid(65534, 65534, 65534) < 0 || setresuid(65534, 65534, 65534) < 0)
                                return std::string("cannot drop privileges");
                        void *data = nullptr;
                        size_t size = 0;
                        int r = read_credential_with_decryption("web.password", &data, &size);
                        FORK_CHECK(r == 1);
                        FORK_CHECK(std::string(static_cast<char *>(data), size) == "hunter2");
                        free(data);
                        FORK_CHECK(read_credential_with_decryption("other", &data, &size) == 0);
                        FORK_CHECK(!data && size == 0);
                        return std::string();
                });
                EXPECT_EQ(failure, "");
                EXPECT_NE(read_file(kParamsFile).find("\"uid\":65534"), std::string::npos) << "the real UID";
                EXPECT_NE(read_file(kParamsFile).find("\"name\":\"web.password\""), std::string::npos);
                EXPECT_EQ(read_file(kParamsFile).find("scope"), std::string::npos) << "any scope is accepted";
        });
}
