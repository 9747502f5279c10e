// Tests for the encrypted credential format and in-process encryption and decryption.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "creds-sandbox.h"
#include "creds-util.h"
#include "files.h"
#include "hexdecoct.h"
#include "sandbox.h"
#include "temp-dir.h"

using namespace vxtest;

namespace {

constexpr uid_t NO_UID = static_cast<uid_t>(-1);

std::string le32(uint32_t v) {
        return {reinterpret_cast<const char *>(&v), 4};
}
std::string le64(uint64_t v) {
        return {reinterpret_cast<const char *>(&v), 8};
}
std::string le16(uint16_t v) {
        return {reinterpret_cast<const char *>(&v), 2};
}
std::string id_bytes(vx_id128_t id) {
        return {reinterpret_cast<const char *>(id.bytes), 16};
}

// A main header with a 12-byte IV, padded to 48 bytes.
std::string header(vx_id128_t id, uint32_t key = 32, uint32_t block = 1, uint32_t iv = 12, uint32_t tag = 16) {
        return id_bytes(id) + le32(key) + le32(block) + le32(iv) + le32(tag) + std::string(16, '\0');
}
std::string tpm2_section(uint64_t mask, uint16_t bank, uint16_t primary, uint32_t blob, uint32_t policy) {
        return le64(mask) + le16(bank) + le16(primary) + le32(blob) + le32(policy) + std::string(4, '\0');
}
std::string pubkey_section(uint64_t mask, uint32_t size) {
        return le64(mask) + le32(size) + std::string(4, '\0');
}
std::string zeros(size_t n) {
        return std::string(n, '\0');
}

std::string fixture(const std::string &args, const std::string &input) {
        TempDir t("creds-fixture");
        std::string in = t.file("in", input);
        return run_command(std::string(VX_TEST_CREDS_FIXTURE) + " " + args + " < " + in);
}

} // namespace

TEST(CredsCrypt, NamesAndGlobs) {
        struct Case {
                std::string s;
                bool name, glob;
        } cases[] = {
                {"a", true, true},
                {"with blank", true, true},
                {std::string(255, 'x'), true, true},
                {std::string(256, 'x'), false, false},
                {"a:b", false, false},
                {"a/b", false, false},
                {".", false, false},
                {"..", false, false},
                {"", false, false},
                {"tab\tname", false, false},
                // Pattern characters are printable, so these are names too; as globs only a final star works.
                {"a*", true, true},
                {"*", true, true},
                {"*a", true, false},
                {"a*b", true, false},
                {"a**", true, false},
                {"a?", true, false},
                {"a[b]", true, false},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(credential_name_valid(c.s.c_str()), c.name) << c.s;
                EXPECT_EQ(credential_glob_valid(c.s.c_str()), c.glob) << c.s;
        }
        EXPECT_FALSE(credential_glob_valid(nullptr));
}

// Each malformed input is refused by the check meant for it, with its message, before any key is read.
TEST(CredsCrypt, ReaderChecksInOrder) {
        std::string null_tail = zeros(40);
        struct Case {
                const char *what;
                std::string blob;
                uid_t uid;
                int error;
                const char *message;
        } cases[] = {
                {"15 bytes", id_bytes(CRED_KEY_NULL).substr(0, 15), NO_UID, -EBADMSG, "Encrypted file too short."},
                {"31 bytes", id_bytes(CRED_KEY_NULL) + zeros(15), NO_UID, -EBADMSG, "Encrypted file too short."},
                {"automatic key type", header(CRED_KEY_AUTO) + null_tail, NO_UID, -EOPNOTSUPP,
                 "Unknown encryption format, or corrupted data."},
                {"key size", header(CRED_KEY_NULL, 31) + null_tail, NO_UID, -EBADMSG, "Unexpected key size in header."},
                {"block size 0", header(CRED_KEY_NULL, 32, 0) + null_tail, NO_UID, -EBADMSG,
                 "Unexpected block size in header."},
                {"IV size", header(CRED_KEY_NULL, 32, 1, 16385) + null_tail, NO_UID, -EBADMSG, "IV size too large."},
                {"tag size", header(CRED_KEY_NULL, 32, 1, 12, 15) + null_tail, NO_UID, -EBADMSG,
                 "Unexpected tag size in header."},
                {"one byte short", header(CRED_KEY_NULL) + zeros(39), NO_UID, -EBADMSG, "Encrypted file too short."},
                {"IV past the end", header(CRED_KEY_NULL, 32, 1, 4096) + null_tail, NO_UID, -EBADMSG,
                 "Encrypted file too short."},
                {"PCR mask", header(CRED_KEY_TPM2) + tpm2_section(0x1000000, 0xb, 1, 0, 0) + null_tail, NO_UID,
                 -EBADMSG, "TPM2 PCR mask out of range."},
                {"PCR bank", header(CRED_KEY_TPM2) + tpm2_section(0, 5, 1, 0, 0) + null_tail, NO_UID, -EBADMSG,
                 "TPM2 PCR bank invalid or not supported"},
                {"primary algorithm", header(CRED_KEY_TPM2) + tpm2_section(0, 0xb, 2, 0, 0) + null_tail, NO_UID,
                 -EBADMSG, "TPM2 primary key algorithm invalid or not supported."},
                {"blob size", header(CRED_KEY_TPM2) + tpm2_section(0, 0xb, 0x23, 16385, 0) + null_tail, NO_UID,
                 -EBADMSG, "Unexpected TPM2 blob size."},
                {"policy size", header(CRED_KEY_TPM2) + tpm2_section(0, 0xb, 0x23, 0, 16385) + null_tail, NO_UID,
                 -EBADMSG, "Unexpected TPM2 policy hash size."},
                // Sizes within their bounds that run past the end of the input.
                {"blob past the end", header(CRED_KEY_TPM2) + tpm2_section(0, 0xb, 1, 16384, 16384) + null_tail, NO_UID,
                 -EBADMSG, "Encrypted file too short."},
                {"public key mask 0",
                 header(CRED_KEY_TPM2_PK) + tpm2_section(0, 0xb, 1, 0, 0) + pubkey_section(0, 0) + null_tail, NO_UID,
                 -EBADMSG, "TPM2 PCR mask out of range."},
                {"public key size",
                 header(CRED_KEY_TPM2_PK) + tpm2_section(0, 0xb, 1, 0, 0) + pubkey_section(1, 1048577) + null_tail,
                 NO_UID, -EBADMSG, "Unexpected public key size."},
                {"public key past the end",
                 header(CRED_KEY_TPM2_PK) + tpm2_section(0, 0xb, 1, 0, 0) + pubkey_section(1, 1048576) + null_tail,
                 NO_UID, -EBADMSG, "Encrypted file too short."},
                // A TPM2 section with PCR mask 0 passes every check: only unsealing stops it, here already for the
                // lack of the TPM2 libraries.
                {"TPM2 PCR mask 0", header(CRED_KEY_TPM2) + tpm2_section(0, 0xb, 1, 0, 0) + null_tail, NO_UID,
                 -EOPNOTSUPP, "TPM2 support not installed"},
                {"scope flags 3", header(CRED_KEY_HOST_SCOPED) + le64(3) + null_tail, 0, -EOPNOTSUPP,
                 "Scoped credential with unsupported flags."},
                {"scope section short", header(CRED_KEY_HOST_SCOPED) + le64(7) + zeros(39), 0, -EBADMSG,
                 "Encrypted file too short."},
        };
        with_creds_sandbox([&](const DiskDir &) {
                // The public-key types load their signature document first.
                ASSERT_EQ(mkdir("/run/vexmora", 0755), 0);
                vxtest::write_file("/run/vexmora/tpm2-pcr-signature.json", "{}");
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        Decrypted d;
                        std::string log = capture_log([&] {
                                d = decrypt(c.blob, nullptr, USEC_INFINITY, c.uid, CREDENTIAL_ACCEPT_NULL_KEY);
                        });
                        EXPECT_EQ(d.r, c.error);
                        EXPECT_LOGGED(log, c.message);
                }
        });
}

// The library and the python3-cryptography script open each other's null-key and host-key credentials.
TEST(CredsCrypt, CrossOpensWithScript) {
        with_creds_sandbox([&](const DiskDir &dir) {
                ASSERT_EQ(get_credential_host_secret(CREDENTIAL_SECRET_GENERATE, nullptr), 0);
                std::string secret = dir / "credential.secret";
                std::string payload("pay\0load", 8);
                for (const char *kind : {"null", "host"}) {
                        SCOPED_TRACE(kind);
                        vx_id128_t key = strcmp(kind, "null") == 0 ? CRED_KEY_NULL : CRED_KEY_HOST;
                        std::string blob =
                                encrypt(key, payload, "db.password", 1000, 2000, NO_UID, CREDENTIAL_ACCEPT_NULL_KEY);
                        EXPECT_EQ(fixture("decrypt " + secret, blob),
                                  std::string(kind) + " db.password 1000 2000 706179006c6f6164\n");

                        std::string theirs = fixture(std::string("encrypt ") + kind + " " + secret +
                                                             " db.password 1000 18446744073709551615",
                                                     payload);
                        Decrypted d = decrypt(theirs, "db.password", 1500, NO_UID, CREDENTIAL_ACCEPT_NULL_KEY);
                        EXPECT_EQ(d.r, 0);
                        EXPECT_EQ(d.payload, payload);
                }

                // Metadata only another writer makes: the reader refuses it.
                struct Case {
                        const char *args;
                        int error;
                        const char *message;
                } cases[] = {
                        {" - 5 5", -EBADMSG, "Timestamps of credential are not in order, refusing."},
                        {" hex:610062 5 6", -EINVAL, "Unable to convert embedded credential name to C string"},
                        {" a:b 5 6", -EBADMSG, "Embedded credential name is not valid, refusing."},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.args);
                        std::string bad = fixture("encrypt null " + secret + c.args, "x");
                        Decrypted d;
                        std::string log = capture_log(
                                [&] { d = decrypt(bad, nullptr, USEC_INFINITY, NO_UID, CREDENTIAL_ACCEPT_NULL_KEY); });
                        EXPECT_EQ(d.r, c.error);
                        EXPECT_LOGGED(log, c.message);
                }
        });
}

// Header, IV, padding and tag are all authenticated; a host-key credential without name or payload is 88 bytes.
TEST(CredsCrypt, EveryByteIsAuthenticated) {
        with_creds_sandbox([&](const DiskDir &) {
                std::string blob = encrypt(CRED_KEY_HOST, "");
                ASSERT_EQ(blob.size(), 88u);
                EXPECT_EQ(decrypt(blob).r, 0);
                for (size_t offset :
                     {size_t(32), size_t(43), size_t(44), size_t(47), size_t(48), size_t(71), size_t(72), size_t(87)}) {
                        SCOPED_TRACE(offset);
                        std::string changed = blob;
                        changed[offset] ^= 0x01;
                        Decrypted d;
                        std::string log = capture_log([&] { d = decrypt(changed); });
                        EXPECT_EQ(d.r, -EBADMSG);
                        EXPECT_LOGGED(log, "Decryption failed (incorrect key?)");
                }
        });
}

TEST(CredsCrypt, ScopeChecks) {
        with_creds_sandbox([&](const DiskDir &) {
                std::string scoped = encrypt(CRED_KEY_HOST_SCOPED, "secret", nullptr, USEC_INFINITY, USEC_INFINITY, 0);
                std::string system = encrypt(CRED_KEY_HOST, "secret", nullptr, USEC_INFINITY, USEC_INFINITY, 0);
                EXPECT_EQ(scoped.size(), system.size() + 8) << "only the scoped one has a scope section";

                struct Case {
                        const std::string *blob;
                        uid_t uid;
                        CredentialCryptFlags flags;
                        int error;
                        const char *message;
                } cases[] = {
                        {&scoped, 0, {}, 0, ""},
                        {&scoped, NO_UID, {}, -EMEDIUMTYPE, "scoped to a user, but no user selected."},
                        {&scoped, 65534, {}, -EBADMSG, "Decryption failed (incorrect key?)"},
                        {&system, NO_UID, {}, 0, ""},
                        {&system, 1000, {}, -EMEDIUMTYPE, "scoped to the system, but user scope selected."},
                        {&system, 1000, CREDENTIAL_ACCEPT_ANY_SCOPE, 0, ""},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message()
                                     << (c.blob == &scoped ? "scoped" : "system") << " uid " << c.uid);
                        Decrypted d;
                        std::string log =
                                capture_log([&] { d = decrypt(*c.blob, nullptr, USEC_INFINITY, c.uid, c.flags); });
                        EXPECT_EQ(d.r, c.error);
                        EXPECT_LOGGED(log, c.message);
                        if (c.error == 0) {
                                EXPECT_EQ(d.payload, "secret");
                        }
                }

                int r;
                std::string log = capture_log([&] {
                        encrypt(CRED_KEY_AUTO_SCOPED, "x", nullptr, USEC_INFINITY, USEC_INFINITY, NO_UID, {}, &r);
                });
                EXPECT_EQ(r, -EINVAL);
                EXPECT_LOGGED(log, "Scoped credential key type 238896856f74488a9c786f6ab0e73b6a selected, but no UID");
        });
}

TEST(CredsCrypt, NameChecks) {
        struct Case {
                const char *env;
                int error;
                const char *message;
        } cases[] = {
                {nullptr, -EREMOTE, "Embedded credential name 'db' does not match filename 'web', refusing."},
                {"1", -EREMOTE, "does not match filename 'web', refusing."},
                {"0", 0, "but configured to use credential anyway."},
                {"maybe", -EREMOTE, "Failed to parse $VEXMORA_CREDENTIAL_VALIDATE_NAME"},
        };
        with_creds_sandbox([&](const DiskDir &) {
                std::string named = encrypt(CRED_KEY_HOST, "x", "db");
                std::string unnamed = encrypt(CRED_KEY_HOST, "x");
                EXPECT_EQ(decrypt(named, "db").r, 0);
                EXPECT_EQ(decrypt(unnamed, "web").r, 0) << "no embedded name, nothing to compare";
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.env ? c.env : "unset");
                        if (c.env)
                                setenv("VEXMORA_CREDENTIAL_VALIDATE_NAME", c.env, 1);
                        else
                                unsetenv("VEXMORA_CREDENTIAL_VALIDATE_NAME");
                        Decrypted d;
                        std::string log = capture_log([&] { d = decrypt(named, "web"); });
                        EXPECT_EQ(d.r, c.error);
                        EXPECT_LOGGED(log, c.message);
                }

                int r;
                std::string log = capture_log(
                        [&] { encrypt(CRED_KEY_HOST, "x", "a/b", USEC_INFINITY, USEC_INFINITY, NO_UID, {}, &r); });
                EXPECT_EQ(r, -EINVAL);
                EXPECT_LOGGED(log, "Invalid credential name: a/b");
        });
}

TEST(CredsCrypt, TimeChecks) {
        with_creds_sandbox([&](const DiskDir &) {
                int r;
                // Equal times would make a credential no reader opens.
                for (auto [ts, na] : {std::pair<usec_t, usec_t>{2000, 1000}, {1000, 1000}}) {
                        SCOPED_TRACE(na);
                        encrypt(CRED_KEY_HOST, "x", nullptr, ts, na, NO_UID, {}, &r);
                        EXPECT_EQ(r, -EINVAL);
                }

                std::string blob = encrypt(CRED_KEY_HOST, "x", nullptr, 1000, 2000);
                EXPECT_EQ(decrypt(blob, nullptr, 500).r, 0) << "from the future: clock skew";
                EXPECT_EQ(decrypt(blob, nullptr, 2000).r, 0) << "not after 2000";
                EXPECT_EQ(decrypt(blob, nullptr, USEC_INFINITY).r, 0) << "no time check";

                Decrypted d;
                std::string log = capture_log([&] { d = decrypt(blob, nullptr, 2001); });
                EXPECT_EQ(d.r, -ESTALE);
                EXPECT_LOGGED(log, "Credential's time passed, refusing to use.");

                setenv("VEXMORA_CREDENTIAL_VALIDATE_NOT_AFTER", "no", 1);
                EXPECT_EQ(decrypt(blob, nullptr, 2001).r, 0);
                setenv("VEXMORA_CREDENTIAL_VALIDATE_NOT_AFTER", "perhaps", 1);
                EXPECT_EQ(decrypt(blob, nullptr, 2001).r, -ESTALE);
        });
}

// The public null key is refused only where a TPM2 and Secure Boot show that a better key was available.
TEST(CredsCrypt, NullKeyAndFirmware) {
        struct Case {
                Firmware fw;
                CredentialCryptFlags flags;
                int error;
                const char *message;
        } cases[] = {
                {{true, true, true}, {}, -EBADMSG, "but TPM2 is present, and SecureBoot is enabled, refusing."},
                {{true, true, true}, CREDENTIAL_ACCEPT_NULL_KEY, 0, ""},
                {{true, true, false}, {}, 0, "Accepting anyway, since SecureBoot is disabled."},
                {{true, false, true}, {}, 0, "and TPM2 indeed is absent. Accepting."},
                {{false, true, false}, {}, 0, "and TPM2 indeed is absent. Accepting."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << "efi " << c.fw.efi << " tpm2 " << c.fw.tpm2 << " secure boot "
                                                << c.fw.secure_boot << " flags " << c.flags);
                with_creds_sandbox(
                        [&](const DiskDir &) {
                                std::string blob = encrypt(CRED_KEY_NULL, "x", nullptr, USEC_INFINITY, USEC_INFINITY,
                                                           NO_UID, CREDENTIAL_ACCEPT_NULL_KEY);
                                Decrypted d;
                                std::string log = capture_log(
                                        [&] { d = decrypt(blob, nullptr, USEC_INFINITY, NO_UID, c.flags); });
                                EXPECT_EQ(d.r, c.error);
                                EXPECT_LOGGED(log, c.message);
                                EXPECT_EQ(log.find("using a null key for decryption") == std::string::npos,
                                          c.error < 0 || (c.flags & CREDENTIAL_ACCEPT_NULL_KEY));
                        },
                        c.fw);
        }
}

// What the automatic key types resolve to without a TPM2, with the host secret on disk or on tmpfs.
TEST(CredsCrypt, AutomaticKeyTypes) {
        struct Case {
                vx_id128_t key;
                bool on_tmpfs;
                uid_t uid;
                int error;
                vx_id128_t stored;
        } cases[] = {
                {CRED_KEY_AUTO, false, NO_UID, 0, CRED_KEY_HOST},
                {CRED_KEY_AUTO, false, 0, 0, CRED_KEY_HOST}, // the UID is dropped
                {CRED_KEY_AUTO_SCOPED, false, 0, 0, CRED_KEY_HOST_SCOPED},
                {CRED_KEY_AUTO_INITRD, false, NO_UID, 0, CRED_KEY_NULL},
                {CRED_KEY_AUTO, true, NO_UID, -ENOTRECOVERABLE, {}},
                {CRED_KEY_AUTO_SCOPED, true, 0, -ENOTRECOVERABLE, {}},
                {CRED_KEY_AUTO_INITRD, true, NO_UID, 0, CRED_KEY_NULL},
                // The TPM2 types without the TPM2 libraries, and without a PCR public key to load.
                {CRED_KEY_TPM2, false, NO_UID, -EOPNOTSUPP, {}},
                {CRED_KEY_HOST_SCOPED_TPM2_PK, false, 0, -ENOENT, {}},
        };
        with_creds_sandbox([&](const DiskDir &dir) {
                for (const auto &c : cases) {
                        char hex[VX_ID128_STRING_MAX];
                        SCOPED_TRACE(testing::Message() << vx_id128_to_string(c.key, hex) << " tmpfs " << c.on_tmpfs);
                        setenv("VEXMORA_CREDENTIAL_SECRET",
                               c.on_tmpfs ? "/tmp/credential.secret" : (dir / "credential.secret").c_str(), 1);
                        int r;
                        std::string blob;
                        std::string log = capture_log([&] {
                                blob = encrypt(c.key, "x", nullptr, USEC_INFINITY, USEC_INFINITY, c.uid, {}, &r);
                        });
                        EXPECT_EQ(r, c.error);
                        if (c.error == -ENOTRECOVERABLE) {
                                EXPECT_LOGGED(log, "TPM2 not available and host key located on temporary file system");
                        }
                        if (c.error < 0)
                                continue;
                        ASSERT_GE(blob.size(), 16u);
                        EXPECT_EQ(blob.substr(0, 16), id_bytes(c.stored));
                        bool null = vx_id128_equal(c.stored, CRED_KEY_NULL);
                        EXPECT_EQ(log.find("Using a null key for encryption") != std::string::npos, null);
                        EXPECT_EQ(decrypt(blob, nullptr, USEC_INFINITY, c.uid, CREDENTIAL_ACCEPT_ANY_SCOPE).r, 0);
                }
                EXPECT_FALSE(exists("/tmp/credential.secret")) << "the automatic modes never write to tmpfs";

                int r;
                std::string log = capture_log([&] {
                        encrypt(CRED_KEY_AUTO_INITRD, "x", nullptr, USEC_INFINITY, USEC_INFINITY, NO_UID,
                                CREDENTIAL_ACCEPT_NULL_KEY, &r);
                });
                EXPECT_EQ(r, 0);
                EXPECT_EQ(log.find("Using a null key"), std::string::npos) << log;
        });
}
