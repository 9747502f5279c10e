// A stand-in credential service on the sandbox's /run.
#include "creds-service.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "creds-sandbox.h"
#include "creds-util.h"
#include "files.h"
#include "json-util.h"
#include "mkdir.h"
#include "user-util.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-varlink-idl.h"
#include "vexmora/vx-varlink.h"

namespace vxtest {

namespace {

// Runs a varlink server in a forked child that answers Encrypt and Decrypt calls. Each handler
// first writes the call's parameters to a file, then looks for a one-shot scripted answer, and
// otherwise calls the library and sends its result as base64. Test and service share no memory
// after the fork, so the two files under /run carry parameters out and scripts in.
constexpr uid_t NO_UID = static_cast<uid_t>(-1);

// Returns void because ASSERT_GE leaves the enclosing function with a bare return.
void record(vx_json_variant *params) {
        char *text = nullptr;
        ASSERT_GE(vx_json_variant_format(params, 0, &text), 0);
        write_file(kCredsServiceParams, text);
        free(text);
}

// 1 when the call was answered from the script.
int scripted(vx_varlink *link) {
        std::string script = read_file(kCredsServiceScript);
        if (script.empty())
                return 0;
        // The script goes before the answer is sent, so it serves one call and the next gets the
        // library's result.
        unlink(kCredsServiceScript);
        // Both prefixes, "error " and "reply ", are six characters long, so substr(6) yields the
        // payload in either case: "error a.B" sends the error a.B. The comma operator drops the
        // send's result and returns 1.
        if (script.starts_with("error "))
                return vx_varlink_error(link, script.substr(6).c_str(), nullptr), 1;
        OwnedJsonVariant v;
        EXPECT_EQ(vx_json_parse(script.substr(6).c_str(), 0, v.put(), nullptr, nullptr), 0);
        return vx_varlink_reply(link, v.get()), 1;
}

// An absent uid becomes NO_UID, the same default the encrypt() and decrypt() helpers use.
uid_t uid_of(vx_json_variant *params) {
        vx_json_variant *u = vx_json_variant_by_key(params, "uid");
        return u ? static_cast<uid_t>(vx_json_variant_unsigned(u)) : NO_UID;
}

// An absent time becomes USEC_INFINITY, so a call without the field looks like a helper call with
// its default.
usec_t time_of(vx_json_variant *params, const char *key) {
        vx_json_variant *t = vx_json_variant_by_key(params, key);
        return t ? vx_json_variant_unsigned(t) : USEC_INFINITY;
}

const char *string_of(vx_json_variant *params, const char *key) {
        vx_json_variant *s = vx_json_variant_by_key(params, key);
        return s ? vx_json_variant_string(s) : nullptr;
}

// Takes over out when r is not negative; an error r is sent as an errno error and out is left
// alone.
int reply_base64(vx_varlink *link, const char *field, int r, struct iovec &out) {
        if (r < 0)
                return vx_varlink_error_errno(link, r);
        OwnedJsonVariant v;
        int q = vx_json_build(v.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, field, VX_JSON_BUILD_BASE64,
                              out.iov_base, out.iov_len, VX_JSON_BUILD_OBJECT_END);
        // Called for its erase and free, with the returned string dropped. It comes after the
        // base64 is built from the buffer and before q is checked, so the buffer is released on
        // both paths.
        take_iovec(out);
        if (q < 0)
                return q;
        return vx_varlink_reply(link, v.get());
}

int fake_encrypt(vx_varlink *link, vx_json_variant *params, vx_varlink_method_flags, void *) {
        // Recording comes before the script check, so scripted calls leave their parameters too.
        record(params);
        if (scripted(link))
                return 0;
        struct iovec in = {}, out = {};
        EXPECT_EQ(json_variant_unbase64_iovec(vx_json_variant_by_key(params, "data"), &in), 0);
        // The key is the host key and the uid is NO_UID whatever the parameters hold.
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
        // A call without "scope" accepts a credential of either scope; with "scope" present the
        // flags are 0 and the uid counts as given.
        bool any_scope = !vx_json_variant_by_key(params, "scope");
        int r = decrypt_credential_and_warn(string_of(params, "name"), time_of(params, "timestamp"), nullptr, nullptr,
                                            uid_of(params), &in,
                                            any_scope ? CREDENTIAL_ACCEPT_ANY_SCOPE : CredentialCryptFlags(0), &out);
        take_iovec(in);
        // These two errors get names of their own in the interface; other failures go out through
        // reply_base64() as plain errno errors.
        if (r == -EREMOTE)
                return vx_varlink_error(link, "io.vexmora.Credentials.NameMismatch", nullptr);
        if (r == -EMEDIUMTYPE)
                return vx_varlink_error(link, "io.vexmora.Credentials.BadScope", nullptr);
        return reply_base64(link, "data", r, out);
}

} // namespace

pid_t start_creds_service() {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
                close(ready[0]);
                OwnedEvent e;
                OwnedVarlinkServer s;
                // The chain stops at the first failing step. The directory has to exist before the
                // socket is bound in it.
                if (vx_event_new(e.put()) < 0 || vx_varlink_server_new(s.put(), 0) < 0 ||
                    vx_varlink_server_add_interface(s.get(), &vl_interface_io_vexmora_Credentials) < 0 ||
                    vx_varlink_server_bind_method(s.get(), "io.vexmora.Credentials.Encrypt", fake_encrypt) < 0 ||
                    vx_varlink_server_bind_method(s.get(), "io.vexmora.Credentials.Decrypt", fake_decrypt) < 0 ||
                    mkdir_p("/run/vexmora", 0755) < 0 ||
                    vx_varlink_server_listen_address(s.get(), "/run/vexmora/io.vexmora.Credentials", 0666) < 0 ||
                    vx_varlink_server_attach_event(s.get(), e.get(), 0) < 0)
                        vxtest::exit_child(1);
                close(ready[1]);
                vxtest::exit_child(vx_event_loop(e.get()) < 0);
        }
        // The parent must drop its own write end, or the read below would never see end of file.
        close(ready[1]);
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 0) << "the service closes its end once it listens";
        close(ready[0]);
        // End of file also arrives when the child exits during set-up, so the socket's presence is
        // what tells a listening service from a failed one.
        EXPECT_TRUE(exists("/run/vexmora/io.vexmora.Credentials"));
        return pid;
}

} // namespace vxtest
