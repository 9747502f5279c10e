// The interface of encrypting and decrypting credentials.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto about = interface_comment("Encryption and decryption of credentials.");

constexpr auto encrypt_doc = symbol_comment("Encrypts a credential.");
constexpr auto Encrypt =
        method("Encrypt", comment("The name embedded in the credential."), input("name", nullable(String)),
               comment("The plaintext, as text."), input("text", nullable(String)),
               comment("The plaintext, as Base64."), input("data", nullable(String)),
               comment("The time of encryption, in microseconds since the epoch."), input("timestamp", nullable(Int)),
               comment("When the credential stops being valid, in microseconds since the epoch."),
               input("notAfter", nullable(Int)), comment("\"system\" or \"user\"."), input("scope", nullable(String)),
               comment("The user a user-scoped credential belongs to."), input("uid", nullable(Int)),
               comment("Whether the caller may be asked to authenticate."),
               input("allowInteractiveAuthentication", nullable(Bool)), comment("The encrypted credential, as Base64."),
               output("blob", String));

constexpr auto decrypt_doc = symbol_comment("Decrypts a credential.");
constexpr auto Decrypt =
        method("Decrypt", comment("The name the credential must carry."), input("name", nullable(String)),
               comment("The encrypted credential, as Base64."), input("blob", String),
               comment("The time to check the validity against, in microseconds since the epoch."),
               input("timestamp", nullable(Int)), comment("\"system\" or \"user\"."), input("scope", nullable(String)),
               comment("The user a user-scoped credential belongs to."), input("uid", nullable(Int)),
               comment("Whether the caller may be asked to authenticate."),
               input("allowInteractiveAuthentication", nullable(Bool)), comment("The plaintext, as Base64."),
               output("data", String));

constexpr auto bad_format_doc = symbol_comment("The blob is not an encrypted credential.");
constexpr auto BadFormat = error("BadFormat");
constexpr auto name_mismatch_doc = symbol_comment("The credential carries another name.");
constexpr auto NameMismatch = error("NameMismatch");
constexpr auto time_mismatch_doc = symbol_comment("The credential is not valid at the given time.");
constexpr auto TimeMismatch = error("TimeMismatch");
constexpr auto no_user_doc = symbol_comment("The user does not exist.");
constexpr auto NoSuchUser = error("NoSuchUser");
constexpr auto bad_scope_doc = symbol_comment("The scope is not valid, or does not fit the credential.");
constexpr auto BadScope = error("BadScope");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_Credentials, "io.vexmora.Credentials", about, encrypt_doc, Encrypt,
                         decrypt_doc, Decrypt, bad_format_doc, BadFormat, name_mismatch_doc, NameMismatch,
                         time_mismatch_doc, TimeMismatch, no_user_doc, NoSuchUser, bad_scope_doc, BadScope);
