// Encrypting and decrypting credentials through the credential service, for callers without the host secret.
#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "creds-util.h"
#include "iovec-util.h"
#include "json-util.h"
#include "log.h"
#include "memory-util.h"
#include "string-util.h"
#include "user-util.h"
#include "vexmora/vx-varlink.h"

namespace {

constexpr const char CREDENTIALS_SOCKET[] = "/run/vexmora/io.vexmora.Credentials";

struct ErrorMapping {
        const char *name;
        const char *message;
        int error;
        bool decrypt_only;
};

// Compared in this order; the first match wins.
constexpr ErrorMapping error_mappings[] = {
        {"io.vexmora.Credentials.BadFormat", "Bad credential format.", -EBADMSG, true},
        {"io.vexmora.Credentials.NameMismatch", "Name in credential doesn't match expectations.", -EREMOTE, true},
        {"io.vexmora.Credentials.TimeMismatch", "Outside of credential validity time window.", -ESTALE, true},
        {"io.vexmora.Credentials.NoSuchUser", "No such user.", -ESRCH, false},
        {"io.vexmora.Credentials.BadScope", "Scope mismtach.", -EMEDIUMTYPE, true},
};

int map_error(const char *error_id, vx_json_variant *reply, bool decrypt) {
        for (const ErrorMapping &m : error_mappings)
                if ((decrypt || !m.decrypt_only) && streq(error_id, m.name))
                        return log_error_errno(SYNTHETIC_ERRNO(-m.error), "%s", m.message);
        return log_error_errno(vx_varlink_error_to_errno(error_id, reply),
                               decrypt ? "Failed to decrypt: %s" : "Failed to encrypt: %s", error_id);
}

int connect_sensitive(OwnedVarlink &vl) {
        if (int r = vx_varlink_connect_address(vl.put(), CREDENTIALS_SOCKET); r < 0)
                return log_error_errno(r, "Failed to connect to io.vexmora.Credentials: %m");
        if (int r = vx_varlink_set_input_sensitive(vl.get()); r < 0)
                return log_error_errno(r, "Failed to enable sensitive Varlink input: %m");
        return 0;
}

int sensitive_base64(const struct iovec *input, OwnedJsonVariant &ret) {
        if (int r = vx_json_variant_new_base64(ret.put(), input->iov_base, input->iov_len); r < 0)
                return log_error_errno(r, "Failed to create input object: %m");
        vx_json_variant_sensitive(ret.get());
        return 0;
}

// The one field of a reply, Base64-decoded into ret; other fields are allowed.
int dispatch_reply(vx_json_variant *reply, const char *field, struct iovec *ret) {
        const vx_json_dispatch_field table[] = {
                {field, VX_JSON_VARIANT_STRING, json_dispatch_unbase64_iovec, 0, VX_JSON_MANDATORY},
                {},
        };
        struct iovec out = {};
        int r = vx_json_dispatch(reply, table, VX_JSON_LOG | VX_JSON_ALLOW_EXTENSIONS, &out);
        OwnedSecret<uint8_t> data{static_cast<uint8_t *>(out.iov_base)};
        if (r < 0)
                return r;
        (void) data.release();
        *ret = out;
        return 0;
}

// Calls method; the reply's field goes to ret.
int call(vx_varlink *vl, const char *method, vx_json_variant *params, const char *field, struct iovec *ret) {
        bool decrypt = streq(method, "Decrypt");
        OwnedStr full{strjoin("io.vexmora.Credentials.", method)};
        if (!full)
                return log_oom();
        vx_json_variant *reply = nullptr;
        const char *error_id = nullptr;
        if (int r = vx_varlink_call(vl, full.get(), params, &reply, &error_id); r < 0)
                return log_error_errno(r, "Failed to call %s() varlink call.", method);
        if (!isempty(error_id))
                return map_error(error_id, reply, decrypt);
        return dispatch_reply(reply, field, ret);
}

const char *scope_of(uid_t uid) {
        return uid_is_valid(uid) ? "user" : "system";
}

// One call: the parameters in their order, each only when its condition holds (Decrypt has no not-after).
int call_credentials(const char *method, const char *name, const char *input_field, const struct iovec *input,
                     usec_t timestamp, usec_t not_after, uid_t uid, CredentialCryptFlags flags,
                     const char *output_field, struct iovec *ret) {
        OwnedVarlink vl;
        if (int r = connect_sensitive(vl); r < 0)
                return r;
        OwnedJsonVariant data;
        if (int r = sensitive_base64(input, data); r < 0)
                return r;

        OwnedJsonVariant params;
        int r = vx_json_build(params.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_CONDITION,
                              static_cast<int>(!!name), "name", VX_JSON_BUILD_STRING, name, VX_JSON_BUILD_PAIR,
                              input_field, VX_JSON_BUILD_VARIANT, data.get(), VX_JSON_BUILD_PAIR_CONDITION,
                              static_cast<int>(timestamp != USEC_INFINITY), "timestamp", VX_JSON_BUILD_UNSIGNED,
                              static_cast<uint64_t>(timestamp), VX_JSON_BUILD_PAIR_CONDITION,
                              static_cast<int>(not_after != USEC_INFINITY), "notAfter", VX_JSON_BUILD_UNSIGNED,
                              static_cast<uint64_t>(not_after), VX_JSON_BUILD_PAIR_CONDITION,
                              static_cast<int>(!(flags & CREDENTIAL_ACCEPT_ANY_SCOPE)), "scope", VX_JSON_BUILD_STRING,
                              scope_of(uid), VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(uid_is_valid(uid)), "uid",
                              VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(uid), VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return log_error_errno(r, "Failed to create input object: %m");

        return call(vl.get(), method, params.get(), output_field, ret);
}

} // namespace

int ipc_encrypt_credential(const char *name, usec_t timestamp, usec_t not_after, uid_t uid, const struct iovec *input,
                           CredentialCryptFlags flags, struct iovec *ret) {
        assert_se(input && iovec_is_valid(input));
        assert_se(ret);
        return call_credentials("Encrypt", name, "data", input, timestamp, not_after, uid, flags, "blob", ret);
}

int ipc_decrypt_credential(const char *validate_name, usec_t validate_timestamp, uid_t uid, const struct iovec *input,
                           CredentialCryptFlags flags, struct iovec *ret) {
        assert_se(input && iovec_is_valid(input));
        assert_se(ret);
        return call_credentials("Decrypt", validate_name, "blob", input, validate_timestamp, USEC_INFINITY, uid, flags,
                                "data", ret);
}
