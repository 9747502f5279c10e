// Sealing on a software TPM, each sealed shard loaded and unsealed again by tpm2-tools; the per-boot entropy
// marker in the sandbox's own /run.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "files.h"
#include "hex.h"
#include "iovec-util.h"
#include "tpm2-blob.h"
#include "tpm2-pcr-read.h"
#include "tpm2-policy.h"
#include "tpm2-seal.h"
#include "tpm2-test.h"

namespace {

using vxtest::to_hex;

// Seals secrets through a software TPM and has tpm2-tools open them again, so that the library's
// own unsealing code is not what vouches for its sealing. Sealed makes the tpm2_seal call and
// keeps its results; write_halves stores a blob's two parts as files, and tools_unseal loads those
// under the SRK, satisfies the policy and returns the secret. Further tests cover key handles,
// size limits and the marker file that limits feeding the random pool to once per boot. The last
// one runs on a scripted TPM, whose counters show what was asked and in what order.
std::string str(const void *p, size_t n) {
        return {static_cast<const char *>(p), n};
}

// Owns everything tpm2_seal returns. Use a fresh instance for each seal() call: a second call
// would be given the same addresses while nothing here has freed the first results.
struct Sealed {
        struct iovec secret = {}, srk = {};
        struct iovec *blobs = nullptr;
        size_t n_blobs = 0;
        uint16_t alg = 0;
        ~Sealed() {
                free(secret.iov_base);
                free(srk.iov_base);
                iovec_array_free(blobs, n_blobs);
        }
        // With srk_mode false a null srk output goes to tpm2_seal, which is how the legacy mode
        // with a transient primary key is chosen. An empty policies vector means a single shard
        // without a policy.
        int seal(Tpm2Context *c, uint32_t handle, const std::vector<TPM2B_DIGEST> &policies, const char *pin,
                 bool srk_mode = true) {
                return tpm2_seal(c, handle, policies.data(), policies.size(), pin, &secret, &blobs, &n_blobs, &alg,
                                 srk_mode ? &srk : nullptr);
        }
};

// Writes the public and private halves of an object for tpm2_load.
void write_halves(const TPM2B_PUBLIC &pub, const TPM2B_PRIVATE &priv, const std::string &prefix) {
        void *p = nullptr;
        size_t n = 0;
        // A failed ASSERT returns from this helper alone, not from the test calling it, so callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(tpm2_marshal_public(&pub, &p, &n), 0);
        vxtest::write_file(prefix + ".pub", str(p, n));
        free(p);
        ASSERT_EQ(tpm2_marshal_private(&priv, &p, &n), 0);
        vxtest::write_file(prefix + ".priv", str(p, n));
        free(p);
}

// tpm2-tools loads the halves under the SRK and unseals them, satisfying policy_verbs in a policy session first.
std::string tools_unseal(vxtest::Swtpm &tpm, const std::string &prefix, const std::vector<std::string> &policy_verbs,
                         const std::string &auth = "") {
        // The SRK must already be at 0x81000001. Callers see to that by sealing with handle 0 or
        // by calling tpm2_get_or_create_srk first.
        tpm.tool("tpm2_load -C 0x81000001 -u " + prefix + ".pub -r " + prefix + ".priv -c " + prefix + ".ctx");
        // Sealed objects open only through a policy session, the empty one for a zero policy.
        tpm.tool("tpm2_startauthsession --policy-session -S " + prefix + ".session");
        // Callers leave out the session option, which is added here. Order counts, as each policy
        // command extends the digest left by the one before.
        for (const auto &verb : policy_verbs)
                tpm.tool(verb + " -S " + prefix + ".session");
        // An authorization value joins the session after a plus sign, as in
        // session:shard0.session+hex:31ab.
        std::string p = " -p session:" + prefix + ".session" + (auth.empty() ? "" : "+" + auth);
        tpm.tool("tpm2_unseal -c " + prefix + ".ctx" + p + " -o " + prefix + ".out");
        // Frees the session and the loaded object, since this runs once per shard and the TPM has
        // few slots for either.
        tpm.tool("tpm2_flushcontext " + prefix + ".session");
        tpm.tool("tpm2_flushcontext -t");
        return vxtest::read_file(prefix + ".out");
}

// The policy binds to the value the PCR has at this moment. Extending that PCR between this call
// and the unsealing would make the shard impossible to open.
TPM2B_DIGEST pcr_policy(Tpm2Context *c, unsigned pcr) {
        TPML_PCR_SELECTION selection;
        // The selection is a bit mask: PCR 7 is 1 << 7 = 0x80.
        tpm2_tpml_pcr_selection_from_mask(UINT32_C(1) << pcr, TPM2_ALG_SHA256, &selection);
        Tpm2PCRValue *raw = nullptr;
        size_t n = 0;
        EXPECT_EQ(tpm2_pcr_read(c, &selection, &raw, &n), 0);
        // A policy digest is built up from 32 zero bytes; naming just the size here leaves the
        // buffer zeroed.
        TPM2B_DIGEST d = {.size = 32};
        EXPECT_EQ(tpm2_calculate_policy_pcr(raw, n, &d), 0);
        free(raw);
        return d;
}

TEST(Tpm2Seal, ShardsUnsealWithTools) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                vxtest::TempDir dir("seal");
                // Moves PCR 7 off its reset value, so that one policy covers a PCR with something
                // measured into it. It has to happen before pcr_policy reads the register.
                tpm.tool("tpm2_pcrextend 7:sha256=" + std::string(64, '7'));

                TPM2B_DIGEST auth_policy = {.size = 32};
                ASSERT_EQ(tpm2_calculate_policy_auth_value(&auth_policy), 0);
                // The object's authorization is derived from the PIN and is not the PIN text, so
                // the tools are later given this value in hex.
                TPM2B_AUTH pin_auth;
                ASSERT_EQ(tpm2_auth_value_from_pin(TPM2_ALG_SHA256, "1234", &pin_auth), 0);

                // A row with PCRs or a PIN gets one policy for each, and a row with neither gets
                // none.
                struct Row {
                        const char *name;
                        std::vector<unsigned> pcrs; // one shard per PCR, under PolicyPCR of it
                        const char *pin;
                } rows[] = {{"no policy", {}, nullptr},
                            {"one policy", {7}, nullptr},
                            {"three policies", {0, 7, 11}, nullptr},
                            {"PIN", {}, "1234"}};
                for (const auto &row : rows) {
                        std::vector<TPM2B_DIGEST> policies;
                        for (unsigned pcr : row.pcrs)
                                policies.push_back(pcr_policy(c.get(), pcr));
                        if (row.pin)
                                policies.push_back(auth_policy);
                        Sealed s;
                        // Handle 0 selects the default SRK, the key tools_unseal names as parent.
                        ASSERT_EQ(s.seal(c.get(), 0, policies, row.pin), 0) << row.name;
                        // No policy still makes one shard. Three policies make three, and with
                        // them a secret of 96 bytes.
                        size_t shards = std::max(policies.size(), size_t{1});
                        ASSERT_EQ(s.n_blobs, shards) << row.name;
                        ASSERT_EQ(s.secret.iov_len, 32 * shards) << row.name;
                        EXPECT_NE(s.srk.iov_len, 0u) << row.name;

                        for (size_t i = 0; i < shards; i++) {
                                TPM2B_PUBLIC pub;
                                TPM2B_PRIVATE priv;
                                TPM2B_ENCRYPTED_SECRET seed;
                                ASSERT_EQ(tpm2_unmarshal_blob(s.blobs[i].iov_base, s.blobs[i].iov_len, &pub, &priv,
                                                              &seed),
                                          0);
                                // The object was created on this TPM and needs no import, so its
                                // blob carries an empty seed, unlike one sealed offline.
                                EXPECT_EQ(seed.size, 0);
                                // Dictionary-attack protection applies exactly when there is a PIN to guess.
                                EXPECT_EQ(pub.publicArea.objectAttributes, row.pin ? 0x12u : 0x412u) << row.name;
                                // Neither value above contains 0x40, the userWithAuth bit, so the
                                // object opens through its policy alone. 0x12 is fixedTPM and
                                // fixedParent, and 0x412 adds noDA. Sealing without a policy
                                // leaves 32 zero bytes, 64 hex digits, as the digest.
                                std::string want_policy =
                                        policies.empty() ? std::string(64, '0') : to_hex({policies[i].buffer, 32});
                                EXPECT_EQ(to_hex({pub.publicArea.authPolicy.buffer, pub.publicArea.authPolicy.size}),
                                          want_policy);

                                // The names repeat from row to row, so shard0 is overwritten; each
                                // shard is unsealed before that happens.
                                std::string prefix = dir / ("shard" + std::to_string(i));
                                ASSERT_NO_FATAL_FAILURE(write_halves(pub, priv, prefix));
                                std::vector<std::string> verbs;
                                std::string auth;
                                // Policies were pushed in the order of row.pcrs, so shard i opens
                                // with PCR number pcrs[i].
                                if (!row.pcrs.empty())
                                        verbs.push_back("tpm2_policypcr -l sha256:" + std::to_string(row.pcrs[i]));
                                // PolicyAuthValue makes the session demand the object's
                                // authorization, so the verb and the value must be given together.
                                if (row.pin) {
                                        verbs.push_back("tpm2_policyauthvalue");
                                        auth = "hex:" + to_hex({pin_auth.buffer, pin_auth.size});
                                }
                                std::string out = tools_unseal(tpm, prefix, verbs, auth);
                                // Each shard holds its own 32 bytes of the joined secret: shard 2
                                // starts at offset 64.
                                EXPECT_EQ(to_hex({reinterpret_cast<const uint8_t *>(out.data()), out.size()}),
                                          to_hex({static_cast<uint8_t *>(s.secret.iov_base) + 32 * i, 32}))
                                        << row.name << " shard " << i;
                        }
                }
        });
}

TEST(Tpm2Seal, PrimaryKeysAndHandles) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);

                // The legacy mode makes a transient ECC primary key, which this TPM takes.
                Sealed legacy;
                // Nothing is stored at 0x81000005, yet this succeeds, while the same handle gives
                // -ENOENT in SRK mode below: the legacy mode does not depend on a key at that
                // handle.
                ASSERT_EQ(legacy.seal(c.get(), 0x81000005, {}, nullptr, false), 0);
                EXPECT_EQ(legacy.alg, TPM2_ALG_ECC);
                EXPECT_EQ(legacy.n_blobs, 1u);
                EXPECT_EQ(legacy.srk.iov_base, nullptr);

                // An absent persistent key is -ENOENT, but handles of another kind, a hierarchy or
                // an NV index, are -EINVAL. 0x81000001 succeeds although this test puts no key
                // there first.
                struct {
                        uint32_t handle;
                        int want;
                } cases[] = {{0x81000005, -ENOENT}, {0x40000001, -EINVAL}, {0x01800001, -EINVAL}, {0x81000001, 0}};
                for (const auto &t : cases) {
                        Sealed s;
                        EXPECT_EQ(s.seal(c.get(), t.handle, {}, nullptr), t.want) << std::hex << t.handle;
                        // A refused seal must leave the outputs null, as the destructor frees
                        // whatever they hold.
                        if (t.want < 0) {
                                EXPECT_EQ(s.blobs, nullptr);
                                EXPECT_EQ(s.secret.iov_base, nullptr);
                        }
                }
        });
}

TEST(Tpm2Seal, DataUpTo255Bytes) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                vxtest::TempDir dir("seal");
                OwnedTpm2Handle srk;
                // The result can be positive as well as 0 on success, hence GE. Besides giving the
                // handle used for sealing, this puts the SRK where tools_unseal looks for it.
                ASSERT_GE(tpm2_get_or_create_srk(c.get(), nullptr, nullptr, nullptr, nullptr, srk.put()), 0);

                // This TPM keeps at most 128 bytes of sealed data; more than 255 never reach a TPM.
                struct {
                        size_t size;
                        int want;
                } cases[] = {{1, 0},       {64, 0}, {128, 0}, {129, -ENOTRECOVERABLE}, {255, -ENOTRECOVERABLE},
                             {256, -E2BIG}};
                for (const auto &t : cases) {
                        const size_t size = t.size;
                        std::string data(size, 'x');
                        // Byte i holds the value i, so the data starts with a zero byte, and
                        // anything that treated it as a C string would lose it. The largest size,
                        // 256, just reaches 255 without wrapping.
                        for (size_t i = 0; i < size; i++)
                                data[i] = static_cast<char>(i);
                        const struct iovec iov = {.iov_base = data.data(), .iov_len = size};
                        struct iovec pub = {}, priv = {};
                        int r = tpm2_seal_data(c.get(), &iov, srk.get(), nullptr, nullptr, &pub, &priv);
                        EXPECT_EQ(r, t.want) << size;
                        if (r < 0) {
                                EXPECT_EQ(pub.iov_base, nullptr);
                                continue;
                        }
                        std::string prefix = dir / ("data" + std::to_string(size));
                        // tpm2_seal_data returns both halves already marshalled, so they go to
                        // files as they are, without write_halves.
                        vxtest::write_file(prefix + ".pub", str(pub.iov_base, pub.iov_len));
                        vxtest::write_file(prefix + ".priv", str(priv.iov_base, priv.iov_len));
                        free(pub.iov_base);
                        free(priv.iov_base);
                        // Sealed without a policy or an authorization value, so an empty policy
                        // session is enough.
                        EXPECT_EQ(tools_unseal(tpm, prefix, {}), data) << size;
                }
        });
}

TEST(Tpm2Seal, EntropyOncePerBoot) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                struct stat st;
                // The marker must be absent at the start, or its presence after the first seal
                // would prove nothing.
                ASSERT_NE(stat(TPM2_RNG_CREDITED_PATH, &st), 0);
                {
                        Sealed s;
                        ASSERT_EQ(s.seal(c.get(), 0, {}, nullptr), 0);
                }
                ASSERT_EQ(stat(TPM2_RNG_CREDITED_PATH, &st), 0);

                // A marker from earlier in the boot is left as it is.
                const struct utimbuf old = {.actime = 1000, .modtime = 1000};
                ASSERT_EQ(utime(TPM2_RNG_CREDITED_PATH, &old), 0);
                {
                        Sealed s;
                        ASSERT_EQ(s.seal(c.get(), 0, {}, nullptr), 0);
                }
                ASSERT_EQ(stat(TPM2_RNG_CREDITED_PATH, &st), 0);
                // Rewriting the marker would set its time to now, so the planted 1000 seconds
                // after the epoch shows that the second seal left it alone.
                EXPECT_EQ(st.st_mtime, 1000);

                // Deleting the marker stands in for a reboot, which empties /run; the next seal
                // has to create it anew with a current time.
                ASSERT_EQ(unlink(TPM2_RNG_CREDITED_PATH), 0);
                {
                        Sealed s;
                        ASSERT_EQ(s.seal(c.get(), 0, {}, nullptr), 0);
                }
                ASSERT_EQ(stat(TPM2_RNG_CREDITED_PATH, &st), 0);
                EXPECT_GT(st.st_mtime, 1000);
        });
}

// On a scripted TPM, which counts what it is asked: ECC is tried before RSA for the legacy primary key, RSA only
// once ECC is refused, and the TPM's random generator is asked once per boot (as the marker says). The scripted TPM
// refuses to create the key, so each seal fails after those steps.
TEST(Tpm2Seal, LegacyKeyOrderAndEntropyOnScriptedTpm) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::quiet_tss2();
                // Returns the key types among the parameter checks made since index from. The
                // record keeps growing over the whole test and may hold other algorithms, which
                // are left out so that the order of ECC and RSA can be compared directly.
                auto asked = [](unsigned from) {
                        std::vector<uint16_t> types;
                        auto *parms = vxtest::fake_symbol<uint16_t>("vxfake_test_parms");
                        unsigned n = *vxtest::fake_symbol<unsigned>("vxfake_n_test_parms");
                        for (unsigned i = from; i < n; i++)
                                if (parms[i] == TPM2_ALG_ECC || parms[i] == TPM2_ALG_RSA)
                                        types.push_back(parms[i]);
                        return types;
                };
                struct {
                        const char *scenario;
                        std::vector<uint16_t> want;
                } rows[] = {{"ok", {TPM2_ALG_ECC}}, {"no-ecc", {TPM2_ALG_ECC, TPM2_ALG_RSA}}};
                for (const auto &row : rows) {
                        OwnedTpm2Context c = vxtest::fake_context(row.scenario);
                        ASSERT_TRUE(c);
                        // Taken after the context is opened, so checks made while opening it do
                        // not count towards the seal.
                        unsigned from = *vxtest::fake_symbol<unsigned>("vxfake_n_test_parms");
                        Sealed s;
                        // The error is expected in both scenarios and comes from creating the key.
                        // The choice of key type precedes that, so what was asked can still be
                        // compared.
                        EXPECT_EQ(s.seal(c.get(), 0, {}, nullptr, false), -ENOTRECOVERABLE) << row.scenario;
                        EXPECT_EQ(asked(from), row.want) << row.scenario;
                }

                // The first seal above fed the pool and left the marker; no later seal asks the TPM again.
                struct stat st;
                ASSERT_EQ(stat(TPM2_RNG_CREDITED_PATH, &st), 0);
                // A pointer to the live counter: each later *calls reads the current number, while
                // before keeps a snapshot.
                auto *calls = vxtest::fake_symbol<unsigned>("vxfake_get_random_calls");
                EXPECT_GT(*calls, 0u);
                unsigned before = *calls;
                OwnedTpm2Context c = vxtest::fake_context("ok");
                Sealed again;
                // The count staying equal shows that the marker file, not something remembered in
                // a context, holds the TPM back: this context is new.
                EXPECT_EQ(again.seal(c.get(), 0, {}, nullptr, false), -ENOTRECOVERABLE);
                EXPECT_EQ(*calls, before);

                ASSERT_EQ(unlink(TPM2_RNG_CREDITED_PATH), 0);
                Sealed after_deletion;
                // With the marker gone the same context asks for random bytes again. The marker
                // returns even though the seal fails, because it is written before the key is
                // created.
                EXPECT_EQ(after_deletion.seal(c.get(), 0, {}, nullptr, false), -ENOTRECOVERABLE);
                EXPECT_GT(*calls, before);
                EXPECT_EQ(stat(TPM2_RNG_CREDITED_PATH, &st), 0);
        });
}

} // namespace
