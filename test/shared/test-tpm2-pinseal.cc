// Pinseal policies: the record's faults, the file searched in /run and /var/lib, the encrypted system credentials
// they also come in (only those under the host's key count), a PIN loaded as an HMAC key into a software TPM and
// public areas read from files.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "creds-sandbox.h"
#include "files.h"
#include "hexdecoct.h"
#include "iovec-util.h"
#include "json-text.h"
#include "log-capture.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "tpm2-pinseal.h"
#include "tpm2-test.h"

namespace {

using vxtest::json_parse;

std::string b64(const std::string &s) {
        char *t = nullptr;
        EXPECT_GE(base64mem(s.data(), s.size(), &t), 0);
        std::string r = t ?: "";
        free(t);
        return r;
}

std::string bytes(const struct iovec &v) {
        return std::string(static_cast<const char *>(v.iov_base), v.iov_len);
}

const std::string kDigest(64, 'a');

// A complete record; srk and nv tell policies apart.
std::string record(const std::string &srk = "srk", const std::string &nv = "nv", const std::string &bank = "sha256") {
        return "{\"pcrBank\":\"" + bank + "\",\"pcrValues\":[{\"pcr\":7,\"values\":[\"" + kDigest +
               "\"]}],\"nvIndex\":25165824,\"nvHandle\":\"" + b64(nv) + "\",\"nvPublic\":\"" + b64("nvpub") +
               "\",\"srkHandle\":\"" + b64(srk) + "\",\"pinPublic\":\"" + b64("pinpub") + "\",\"pinPrivate\":\"" +
               b64("pinpriv") + "\"}";
}

struct Policy : Tpm2PinsealPolicy {
        Policy() : Tpm2PinsealPolicy{} {}
        ~Policy() { tpm2_pinseal_policy_done(this); }
        Policy(const Policy &) = delete;
        bool empty() const {
                return algorithm == 0 && nv_index == 0 && !nv_handle.iov_base && !srk_handle.iov_base &&
                       !pin_private.iov_base && !prediction_json && prediction.pcrs == 0;
        }
};

// The record with one field set to value (JSON text), or removed when value is nullptr.
std::string record_with(const char *field, const char *value) {
        OwnedJsonVariant v = json_parse(record().c_str());
        if (value) {
                OwnedJsonVariant w = json_parse(value);
                EXPECT_GE(vx_json_variant_set_field(inout(v), field, w.get()), 0);
        } else {
                char *remove[] = {const_cast<char *>(field), nullptr};
                EXPECT_GE(vx_json_variant_filter(inout(v), remove), 0);
        }
        return vxtest::json_format(v.get());
}

TEST(Tpm2Pinseal, FromJson) {
        Policy p;
        OwnedJsonVariant good = json_parse(record().c_str());
        ASSERT_EQ(tpm2_pinseal_policy_from_json(good.get(), &p), 1);
        EXPECT_EQ(p.algorithm, TPM2_ALG_SHA256);
        EXPECT_EQ(p.nv_index, 0x1800000u);
        EXPECT_EQ(bytes(p.nv_handle), "nv");
        EXPECT_EQ(bytes(p.nv_public), "nvpub");
        EXPECT_EQ(bytes(p.srk_handle), "srk");
        EXPECT_EQ(bytes(p.pin_public), "pinpub");
        EXPECT_EQ(bytes(p.pin_private), "pinpriv");
        EXPECT_EQ(p.prediction.pcrs, 1u << 7);
        ASSERT_NE(p.prediction_json, nullptr);
        EXPECT_EQ(vxtest::json_format(p.prediction_json), "[{\"pcr\":7,\"values\":[\"" + kDigest + "\"]}]");

        struct Case {
                const char *field, *value;
                int want;
                uint16_t bank = TPM2_ALG_SHA256;
        };
        const Case cases[] = {
                {"pinPrivate", nullptr, -ENXIO},   {"pcrBank", nullptr, -ENXIO},
                {"extra", "1", -EADDRNOTAVAIL},    {"pcrBank", "\"SHA256\"", 1},
                {"pcrBank", "\"md5\"", -EINVAL},   {"pcrBank", "256", -EINVAL},
                {"pcrValues", "{}", -EINVAL},      {"pcrValues", "[{\"pcr\":24,\"values\":[]}]", -EBADMSG},
                {"nvIndex", "-1", -EINVAL},        {"nvIndex", "4294967296", -ERANGE},
                {"nvHandle", "\"@@@@\"", -EINVAL}, {"pinPublic", "7", -EINVAL},
        };
        for (const auto &c : cases) {
                std::string text = record_with(c.field, c.value);
                SCOPED_TRACE(text);
                OwnedJsonVariant v = json_parse(text.c_str());
                Policy q;
                EXPECT_EQ(tpm2_pinseal_policy_from_json(v.get(), &q), c.want);
                if (c.want < 0)
                        EXPECT_TRUE(q.empty()) << "nothing is handed out on failure";
                else
                        EXPECT_EQ(q.algorithm, c.bank);
        }

        // A sha1 record: the same digest is too long for the bank.
        OwnedJsonVariant sha1 = json_parse(record("srk", "nv", "sha1").c_str());
        Policy q;
        EXPECT_EQ(tpm2_pinseal_policy_from_json(sha1.get(), &q), -EINVAL);
        EXPECT_TRUE(q.empty());
}

// A sandbox with private /run and /var/lib, and the credential secret of creds-sandbox.h.
void with_pinseal_sandbox(const std::function<void(const vxtest::DiskDir &)> &body) {
        vxtest::with_creds_sandbox([&](const vxtest::DiskDir &dir) {
                ASSERT_EQ(mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                vxtest::make_dirs("/var/lib/vexmora");
                vxtest::make_dirs("/run/vexmora");
                body(dir);
        });
}

TEST(Tpm2Pinseal, LoadFile) {
        with_pinseal_sandbox([](const vxtest::DiskDir &) {
                Policy p;
                EXPECT_EQ(tpm2_pinseal_policy_load(nullptr, &p), 0);
                EXPECT_TRUE(p.empty());

                vxtest::write_file("/var/lib/vexmora/pinseal.json", record("var"));
                ASSERT_EQ(tpm2_pinseal_policy_load(nullptr, &p), 1);
                EXPECT_EQ(bytes(p.srk_handle), "var");
                tpm2_pinseal_policy_done(&p);
                EXPECT_TRUE(p.empty());

                vxtest::write_file("/run/vexmora/pinseal.json", record("run"));
                ASSERT_EQ(tpm2_pinseal_policy_load(nullptr, &p), 1);
                EXPECT_EQ(bytes(p.srk_handle), "run") << "/run comes first";
                tpm2_pinseal_policy_done(&p);

                vxtest::write_file("/run/vexmora/other.json", "{\"pcrBank\":");
                EXPECT_EQ(tpm2_pinseal_policy_load("other.json", &p), -EINVAL);
                EXPECT_TRUE(p.empty());
                vxtest::write_file("/run/vexmora/other.json", record_with("extra", "true"));
                EXPECT_EQ(tpm2_pinseal_policy_load("other.json", &p), -EADDRNOTAVAIL);
                EXPECT_EQ(tpm2_pinseal_policy_load("/run/vexmora/missing.json", &p), 0);

                char *found = nullptr;
                ASSERT_EQ(tpm2_pinseal_search_file(nullptr, nullptr, &found), 0);
                EXPECT_STREQ(found, "/run/vexmora/pinseal.json");
                free(found);
        });
}

// A credential in the directory: base64 text of the credential encrypted under key for the lower-case name.
void put_credential(const std::string &dir, const std::string &file, vx_id128_t key, const std::string &payload) {
        std::string lower = file;
        for (auto &ch : lower)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        std::string blob = vxtest::encrypt(key, payload, lower.c_str());
        ASSERT_FALSE(blob.empty());
        vxtest::write_file(dir + "/" + file, b64(blob));
}

TEST(Tpm2Pinseal, FromCredentials) {
        with_pinseal_sandbox([](const vxtest::DiskDir &disk) {
                std::string dir = disk / "encrypted";
                setenv("VEXMORA_ENCRYPTED_SYSTEM_CREDENTIALS_DIRECTORY", dir.c_str(), 1);

                Policy p;
                EXPECT_EQ(tpm2_pinseal_policy_from_credentials(nullptr, nullptr, &p), 0) << "no directory";
                EXPECT_TRUE(p.empty());

                vxtest::make_dir(dir);
                // Under the fixed fallback key: anyone could have written it, so it never counts.
                ASSERT_NO_FATAL_FAILURE(put_credential(dir, "pinseal.null", CRED_KEY_NULL, record("null")));
                ASSERT_NO_FATAL_FAILURE(put_credential(dir, "other.cred", CRED_KEY_HOST, record("other")));
                ASSERT_NO_FATAL_FAILURE(put_credential(dir, "pinseal.nul", CRED_KEY_HOST, record() + '\0'));
                // Encrypted for another name than the file's.
                std::string renamed = vxtest::encrypt(CRED_KEY_HOST, record("renamed"), "pinseal.elsewhere");
                vxtest::write_file(dir + "/pinseal.moved", b64(renamed));
                vxtest::write_file(dir + "/pinseal.garbage", "not base64 at all!");

                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(tpm2_pinseal_policy_from_credentials(nullptr, nullptr, &p), 0); });
                EXPECT_TRUE(p.empty());
                EXPECT_NE(log.find("Loading of pinseal policy from credential '" + dir +
                                   "/pinseal.null' failed, "
                                   "skipping."),
                          std::string::npos)
                        << log;
                EXPECT_NE(log.find("contains embedded NUL byte"), std::string::npos) << log;
                EXPECT_NE(log.find("No pinseal policy found among system credentials."), std::string::npos) << log;

                ASSERT_NO_FATAL_FAILURE(put_credential(dir, "PINSEAL.first", CRED_KEY_HOST, record("srk-1", "nv-1")));
                ASSERT_NO_FATAL_FAILURE(put_credential(dir, "pinseal.second", CRED_KEY_HOST, record("srk-2", "nv-2")));

                struct Case {
                        const char *srk, *nv;
                        int want;
                        const char *want_srk;
                };
                const Case cases[] = {
                        {"srk-1", nullptr, 1, "srk-1"},  {"srk-2", nullptr, 1, "srk-2"}, {nullptr, "nv-2", 1, "srk-2"},
                        {"srk-2", "nv-2", 1, "srk-2"},   {"srk-1", "nv-2", 0, nullptr},  {"srk", nullptr, 0, nullptr},
                        {"srk-1x", nullptr, 0, nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.srk ?: "-") + "/" + (c.nv ?: "-"));
                        struct iovec srk = iovec_make(c.srk, c.srk ? strlen(c.srk) : 0),
                                     nv = iovec_make(c.nv, c.nv ? strlen(c.nv) : 0);
                        Policy q;
                        EXPECT_EQ(
                                tpm2_pinseal_policy_from_credentials(c.srk ? &srk : nullptr, c.nv ? &nv : nullptr, &q),
                                c.want);
                        if (c.want_srk)
                                EXPECT_EQ(bytes(q.srk_handle), c.want_srk);
                        else
                                EXPECT_TRUE(q.empty());
                }
        });
}

TEST(Tpm2Pinseal, PublicKeyFile) {
        ASSERT_EQ(dlopen_tpm2(), 0);
        TPM2B_PUBLIC pub = {};
        pub.publicArea.type = TPM2_ALG_KEYEDHASH;
        pub.publicArea.nameAlg = TPM2_ALG_SHA256;
        pub.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
        pub.publicArea.unique.keyedHash.size = 32;
        void *m = nullptr;
        size_t n = 0;
        ASSERT_EQ(tpm2_marshal_public(&pub, &m, &n), 0);
        std::string marshalled(static_cast<char *>(m), n);
        free(m);

        vxtest::TempDir dir("tpm2-pinseal");
        struct Case {
                std::string content;
                int want;
        };
        const Case cases[] = {
                {marshalled, 0},
                {marshalled + "x", -EINVAL},
                {marshalled.substr(0, marshalled.size() - 1), -EINVAL},
                {"", -EINVAL},
        };
        for (const auto &c : cases) {
                std::string path = dir.file("key.pub", c.content);
                TPM2B_PUBLIC got = {};
                EXPECT_EQ(tpm2_load_public_key_file(path.c_str(), &got), c.want) << c.content.size();
                if (c.want == 0) {
                        EXPECT_EQ(got.publicArea.type, TPM2_ALG_KEYEDHASH);
                        EXPECT_EQ(got.publicArea.unique.keyedHash.size, 32);
                }
        }
        TPM2B_PUBLIC got = {};
        EXPECT_EQ(tpm2_load_public_key_file((dir / "missing").c_str(), &got), -ENOENT);
}

// The TPM refuses an HMAC key whose unique field is not the digest of its seed and key.
TEST(Tpm2Pinseal, PinAsHmacKey) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c;
                ASSERT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
                for (const std::string &pin : {std::string("1234"), std::string(), std::string(64, 'p')}) {
                        TPM2B_AUTH auth = {};
                        auth.size = static_cast<uint16_t>(pin.size());
                        memcpy(auth.buffer, pin.data(), pin.size());
                        OwnedTpm2Handle h;
                        EXPECT_EQ(tpm2_hmac_key_from_pin(c.get(), nullptr, &auth, h.put()), 0) << pin.size();
                        EXPECT_NE(h.get(), nullptr);
                }
        });
}

} // namespace
