// Encrypted credentials bound to a software TPM: sealed to PCR values, to PCR policies signed with an openssl key,
// and the automatic key types on a machine whose firmware and kernel announce the TPM.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "creds-sandbox.h"
#include "creds-util.h"
#include "files.h"
#include "hex.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "tpm2-blob.h"
#include "tpm2-pcr-read.h"
#include "tpm2-policy.h"
#include "tpm2-test.h"

namespace {

using vxtest::DiskDir;
using vxtest::iovec_of;
using vxtest::take_iovec;
using vxtest::to_hex;

constexpr uint32_t PCR7 = UINT32_C(1) << 7;
constexpr uid_t NO_UID = static_cast<uid_t>(-1);

std::string id_bytes(vx_id128_t id) {
        return {reinterpret_cast<const char *>(id.bytes), 16};
}

struct Encrypted {
        int r;
        std::string blob;
};

Encrypted encrypt(vx_id128_t key, uint32_t hash_mask, const char *pubkey_path, uint32_t pubkey_mask, uid_t uid = NO_UID,
                  const char *device = nullptr) {
        const std::string payload = "payload";
        struct iovec in = iovec_of(payload), out = {};
        int r = encrypt_credential_and_warn(key, "name", USEC_INFINITY, USEC_INFINITY, device, hash_mask, pubkey_path,
                                            pubkey_mask, uid, &in, CredentialCryptFlags(0), &out);
        return {r, r < 0 ? std::string() : take_iovec(out)};
}

int decrypt(const std::string &blob, const char *signature_path = nullptr, uid_t uid = NO_UID) {
        struct iovec in = iovec_of(blob), out = {};
        int r = decrypt_credential_and_warn("name", USEC_INFINITY, nullptr, signature_path, uid, &in,
                                            CREDENTIAL_ACCEPT_ANY_SCOPE, &out);
        if (r == 0) {
                EXPECT_EQ(take_iovec(out), "payload");
        }
        return r;
}

// A sandbox with a software TPM that $VEXMORA_TPM2_DEVICE points at, and firmware that announces a TPM2.
void with_tpm_creds(const std::function<void(const DiskDir &, vxtest::Swtpm &)> &body) {
        vxtest::with_creds_sandbox(
                [&](const DiskDir &dir) {
                        vxtest::quiet_tss2();
                        vxtest::TempDir state("swtpm");
                        vxtest::Swtpm tpm(state.path());
                        setenv("VEXMORA_TPM2_DEVICE", tpm.device().c_str(), 1);
                        body(dir, tpm);
                        vxtest::expect_no_leaks();
                },
                {.efi = true, .tpm2 = true});
}

// An openssl RSA key and signed PCR policy documents for PCR 7.
struct Signer {
        std::string dir;
        std::string fp_hex;
        explicit Signer(const std::string &d) : dir(d) {
                int status = -1;
                vxtest::run_command("openssl genrsa -out " + dir + "/key.pem 2048 2>/dev/null && openssl rsa -in " +
                                            dir + "/key.pem -pubout -out " + dir + "/pub.pem 2>/dev/null",
                                    &status);
                EXPECT_EQ(status, 0);
                std::string pem = vxtest::read_file(dir + "/pub.pem");
                TPM2B_PUBLIC key;
                EXPECT_EQ(tpm2_tpm2b_public_from_pem(pem.data(), pem.size(), &key), 0);
                void *fp = nullptr;
                size_t fp_size = 0;
                EXPECT_EQ(tpm2_tpm2b_public_to_fingerprint(&key, &fp, &fp_size), 0);
                fp_hex = to_hex({static_cast<uint8_t *>(fp), fp_size});
                free(fp);
        }
        std::string pubkey() const { return dir + "/pub.pem"; }
        // A document signing the PolicyPCR of PCR 7 as it is now (or a digest no PCR value gives), at path.
        void sign(vxtest::Swtpm &tpm, bool current, const std::string &path) const {
                TPM2B_DIGEST policy = {.size = 32};
                if (current) {
                        OwnedTpm2Context c;
                        ASSERT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
                        TPML_PCR_SELECTION selection;
                        tpm2_tpml_pcr_selection_from_mask(PCR7, TPM2_ALG_SHA256, &selection);
                        Owned<Tpm2PCRValue, free> values;
                        size_t n = 0;
                        ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, values.put(), &n), 0);
                        ASSERT_EQ(tpm2_calculate_policy_pcr(values.get(), n, &policy), 0);
                } else
                        memset(policy.buffer, 0x42, 32);
                vxtest::write_file(dir + "/pol.bin", {reinterpret_cast<const char *>(policy.buffer), 32});
                int status = -1;
                std::string sig = vxtest::run_command(
                        "openssl dgst -sha256 -sign " + dir + "/key.pem " + dir + "/pol.bin | base64 -w0", &status);
                ASSERT_EQ(status, 0);
                vxtest::write_file(path, "{\"sha256\":[{\"pcrs\":[7],\"pkfp\":\"" + fp_hex + "\",\"pol\":\"" +
                                                 to_hex({policy.buffer, 32}) + "\",\"sig\":\"" + sig + "\"}]}");
        }
};

TEST(Tpm2Creds, BoundToPcrValues) {
        with_tpm_creds([](const DiskDir &, vxtest::Swtpm &tpm) {
                struct {
                        const char *name;
                        vx_id128_t key;
                        uid_t uid;
                } rows[] = {{"TPM2", CRED_KEY_TPM2, NO_UID},
                            {"host and TPM2", CRED_KEY_HOST_TPM2, NO_UID},
                            {"host, scoped, TPM2", CRED_KEY_HOST_SCOPED_TPM2, 0}};
                for (const auto &row : rows) {
                        SCOPED_TRACE(row.name);
                        Encrypted e = encrypt(row.key, PCR7, nullptr, 0, row.uid);
                        ASSERT_EQ(e.r, 0);
                        EXPECT_EQ(e.blob.substr(0, 16), id_bytes(row.key));
                        EXPECT_EQ(decrypt(e.blob, nullptr, row.uid), 0);

                        // The primary key is made again from its template after a power cycle, and PCR 7 starts
                        // from the same value. The shutdown is an orderly one: a TPM counts a power loss while
                        // keys without dictionary-attack exemption (the legacy primary key) were in use as a failure.
                        tpm.tool("tpm2_shutdown");
                        tpm.restart();
                        EXPECT_EQ(decrypt(e.blob, nullptr, row.uid), 0);

                        tpm.tool("tpm2_pcrextend 7:sha256=" + std::string(64, '7'));
                        EXPECT_EQ(decrypt(e.blob, nullptr, row.uid), -EPERM);
                        tpm.tool("tpm2_shutdown");
                        tpm.restart();
                }
        });
}

TEST(Tpm2Creds, SignedPcrPolicy) {
        with_tpm_creds([](const DiskDir &, vxtest::Swtpm &tpm) {
                vxtest::TempDir dir("signer");
                Signer signer(dir.path());
                Encrypted e = encrypt(CRED_KEY_TPM2_PK, 0, signer.pubkey().c_str(), PCR7);
                ASSERT_EQ(e.r, 0);
                EXPECT_EQ(e.blob.substr(0, 16), id_bytes(CRED_KEY_TPM2_PK));

                const std::string good = dir / "good.json", stale = dir / "stale.json";
                ASSERT_NO_FATAL_FAILURE(signer.sign(tpm, true, good));
                ASSERT_NO_FATAL_FAILURE(signer.sign(tpm, false, stale));
                EXPECT_EQ(decrypt(e.blob, good.c_str()), 0);
                EXPECT_EQ(decrypt(e.blob, stale.c_str()), -ENXIO);
                EXPECT_EQ(decrypt(e.blob, (dir / "missing.json").c_str()), -ENOENT);

                // The policy is the signed one: a PCR that moves needs a new signature, not a new credential.
                tpm.tool("tpm2_pcrextend 7:sha256=" + std::string(64, '7'));
                EXPECT_EQ(decrypt(e.blob, good.c_str()), -ENXIO);
                ASSERT_NO_FATAL_FAILURE(signer.sign(tpm, true, good));
                EXPECT_EQ(decrypt(e.blob, good.c_str()), 0);

                // A public key without PCRs to sign for would make a credential nobody can read.
                EXPECT_EQ(encrypt(CRED_KEY_TPM2_PK, 0, signer.pubkey().c_str(), 0).r, -EINVAL);
        });
}

TEST(Tpm2Creds, AutomaticKeyTypesWithTpm) {
        with_tpm_creds([](const DiskDir &dir, vxtest::Swtpm &tpm) {
                // The kernel's resource manager, as the support check looks for it.
                ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                vxtest::make_dir("/sys/class/tpmrm");
                vxtest::make_dir("/sys/class/tpmrm/tpmrm0");
                ASSERT_EQ(mkdir("/run/vexmora", 0755), 0);
                Signer signer("/run/vexmora");
                ASSERT_NO_FATAL_FAILURE(signer.sign(tpm, true, "/run/vexmora/tpm2-pcr-signature.json"));
                const std::string key_file = "/run/vexmora/tpm2-pcr-public-key.pem";
                const std::string disk_secret = dir / "credential.secret";

                struct {
                        const char *name;
                        vx_id128_t key;
                        bool pubkey;       // the default public key file exists
                        uint32_t pk_mask;  // the PCRs the public key signs for
                        bool secret_tmpfs; // the host secret lies on a temporary file system
                        uid_t uid;
                        const char *device; // NULL: the software TPM
                        vx_id128_t want;
                } rows[] = {
                        {"auto", CRED_KEY_AUTO, false, PCR7, false, NO_UID, nullptr, CRED_KEY_HOST_TPM2},
                        {"auto, public key", CRED_KEY_AUTO, true, PCR7, false, NO_UID, nullptr, CRED_KEY_HOST_TPM2_PK},
                        {"auto, public key without PCRs", CRED_KEY_AUTO, true, 0, false, NO_UID, nullptr,
                         CRED_KEY_HOST_TPM2},
                        {"auto, host secret on tmpfs", CRED_KEY_AUTO, false, PCR7, true, NO_UID, nullptr,
                         CRED_KEY_TPM2},
                        {"auto, tmpfs, public key", CRED_KEY_AUTO, true, PCR7, true, NO_UID, nullptr, CRED_KEY_TPM2_PK},
                        {"initrd", CRED_KEY_AUTO_INITRD, false, PCR7, false, NO_UID, nullptr, CRED_KEY_TPM2},
                        {"initrd, public key", CRED_KEY_AUTO_INITRD, true, PCR7, false, NO_UID, nullptr,
                         CRED_KEY_TPM2_PK},
                        {"scoped", CRED_KEY_AUTO_SCOPED, false, PCR7, false, 0, nullptr, CRED_KEY_HOST_SCOPED_TPM2},
                        {"scoped, public key", CRED_KEY_AUTO_SCOPED, true, PCR7, false, 0, nullptr,
                         CRED_KEY_HOST_SCOPED_TPM2_PK},
                        // A TPM that refuses to seal: the automatic modes go on without it.
                        {"auto, sealing fails", CRED_KEY_AUTO, true, PCR7, false, NO_UID, "vxfake:ok", CRED_KEY_HOST},
                        {"initrd, sealing fails", CRED_KEY_AUTO_INITRD, false, PCR7, false, NO_UID, "vxfake:ok",
                         CRED_KEY_NULL},
                };
                for (const auto &row : rows) {
                        SCOPED_TRACE(row.name);
                        if (row.pubkey)
                                vxtest::write_file(key_file, vxtest::read_file(signer.pubkey()));
                        else
                                (void) unlink(key_file.c_str());
                        setenv("VEXMORA_CREDENTIAL_SECRET",
                               row.secret_tmpfs ? "/tmp/credential.secret" : disk_secret.c_str(), 1);
                        Encrypted e;
                        std::string log = vxtest::capture_log(
                                [&] { e = encrypt(row.key, 0, nullptr, row.pk_mask, row.uid, row.device); });
                        ASSERT_EQ(e.r, 0);
                        EXPECT_EQ(to_hex({reinterpret_cast<const uint8_t *>(e.blob.data()), 16}),
                                  to_hex({row.want.bytes, 16}));
                        if (row.device) {
                                EXPECT_LOGGED(log, "TPM2 sealing didn't work, continuing without TPM2");
                        }
                        if (vx_id128_equal(row.want, CRED_KEY_NULL)) {
                                EXPECT_LOGGED(log, "TPM2 present and used, but we didn't manage to talk to it.");
                                continue; // a null key with a TPM2 announced is refused only under Secure Boot
                        }
                        EXPECT_EQ(decrypt(e.blob, nullptr, row.uid), 0);
                }
        });
}

} // namespace
