// Unsealing on a software TPM: what tpm2_seal() and tpm2_calculate_seal() made opens again under its policies, PCR
// changes during a session start it over, and mismatches, wrong PINs and lockout are refused.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "files.h"
#include "hex.h"
#include "iovec-util.h"
#include "json-text.h"
#include "sandbox.h"
#include "tpm2-blob.h"
#include "tpm2-nv.h"
#include "tpm2-pcr-read.h"
#include "tpm2-policy.h"
#include "tpm2-seal.h"
#include "tpm2-test.h"
#include "tpm2-unseal.h"

namespace {

using vxtest::to_hex;

// Masks in these tests carry one bit per PCR index, so this is 0x80, and PCR7 | 1 in the table
// below is 0x81, PCRs 0 and 7.
constexpr uint32_t PCR7 = UINT32_C(1) << 7;

// Secrets and digests are compared as hex text: a mismatch prints readable bytes, and as n bytes
// give 2n digits, a difference in length shows up as well as one in content.
std::string hex(const void *p, size_t n) {
        return to_hex({static_cast<const uint8_t *>(p), n});
}

// Owns what one seal() call returns: the destructor frees the secret, the serialized SRK and the
// array of blobs. The implicit copy would share those pointers and free them twice, so it is
// handed around by reference or pointer. Use a fresh one for each sealing, since a second seal()
// would overwrite pointers that nobody frees any more.
struct Sealed {
        struct iovec secret = {}, srk = {};
        struct iovec *blobs = nullptr;
        size_t n_blobs = 0;
        // The algorithm of the primary key as tpm2_seal() reports it. It has to go back into the
        // unsealing together with srk, which stays empty when seal() ran without srk_mode.
        uint16_t alg = 0;
        TPM2B_DIGEST policy = {};
        ~Sealed() {
                free(secret.iov_base);
                free(srk.iov_base);
                iovec_array_free(blobs, n_blobs);
        }
        // Borrows policy.buffer rather than copying it, so the result must not outlive this object
        // nor be freed.
        struct iovec known() {
                return {.iov_base = policy.buffer, .iov_len = policy.size};
        }
};

// The sealing policy of the PCRs of mask as they are now, with or without a PIN (and with public_ for signed
// PCRs), and a secret sealed under it.
void seal(Tpm2Context *c, uint32_t mask, const char *pin, const TPM2B_PUBLIC *public_, bool srk_mode, Sealed &s) {
        // With mask 0 nothing is read: values stays null and n stays 0, and the policy gets no
        // literal PCR part.
        Owned<Tpm2PCRValue, free> values;
        size_t n = 0;
        if (mask != 0) {
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(mask, TPM2_ALG_SHA256, &selection);
                ASSERT_EQ(tpm2_pcr_read(c, &selection, values.put(), &n), 0);
        }
        // The digest starts as 32 zero bytes, the length of a SHA-256 digest and the value a TPM
        // policy session begins with. The calculation extends it in place, so the size must be set
        // beforehand.
        s.policy = {.size = 32};
        // The policy records just the fact that a PIN is needed, never the PIN. The PIN itself
        // goes to tpm2_seal() below, and both calls look at the same pin argument so that they
        // cannot disagree.
        ASSERT_EQ(tpm2_calculate_sealing_policy(values.get(), n, public_, pin != nullptr, nullptr, &s.policy), 0);
        ASSERT_EQ(tpm2_seal(c, 0, &s.policy, 1, pin, &s.secret, &s.blobs, &s.n_blobs, &s.alg,
                            srk_mode ? &s.srk : nullptr),
                  0);
}

// Receives and frees one unsealed secret. It may be passed on to a later call that is expected to
// fail, as that leaves the output alone, but a second success into the same object would leak the
// first secret.
struct Opened {
        struct iovec secret = {};
        ~Opened() { free(secret.iov_base); }
};

// The plain form of the call: SHA-256 bank, literal PCRs, no public key, signature or pinseal
// policy. It returns the error instead of asserting, so callers can expect failures. With
// with_known false it passes no digests, which leaves the check of the policy to the TPM.
int unseal(Tpm2Context *c, uint32_t mask, const char *pin, Sealed &s, Opened &o, bool with_known = true) {
        struct iovec known = s.known();
        return tpm2_unseal(c, mask, TPM2_ALG_SHA256, nullptr, 0, nullptr, pin, nullptr, s.alg, s.blobs, s.n_blobs,
                           with_known ? &known : nullptr, with_known ? 1 : 0, &s.srk, &o.secret);
}

// First come round trips over the ways to seal, then a table of calls that must fail, then a PCR
// change. The order matters: extending PCR 7 at the end cannot be undone, and after it the blob
// sealed in the middle no longer opens.
TEST(Tpm2Unseal, RoundTripsAndRefusals) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                // Puts PCR 7 at a value of this test's making before anything is sealed. The 64
                // hex digits are the 32 bytes of one SHA-256 digest.
                tpm.tool("tpm2_pcrextend 7:sha256=" + std::string(64, '7'));

                struct {
                        const char *name;
                        uint32_t mask;
                        const char *pin;
                        bool srk_mode;
                        // UINT16_MAX leaves the choice of the bank to tpm2_unseal(). seal() reads
                        // the SHA-256 bank in any case, so the row using it passes when that
                        // choice arrives at SHA-256 too; another bank would give another policy
                        // digest.
                        uint16_t bank;
                } rows[] = {{"SRK, PCR 7", PCR7, nullptr, true, TPM2_ALG_SHA256},
                            {"SRK, best bank", PCR7, nullptr, true, UINT16_MAX},
                            {"legacy primary key, no PCRs", 0, nullptr, false, TPM2_ALG_SHA256},
                            {"SRK, PCR 0+7 and a PIN", PCR7 | 1, "1234", true, TPM2_ALG_SHA256}};
                for (const auto &row : rows) {
                        // A new pair per row, so that no srk or algorithm of one row can help the
                        // next one open.
                        Sealed s;
                        ASSERT_NO_FATAL_FAILURE(seal(c.get(), row.mask, row.pin, nullptr, row.srk_mode, s));
                        struct iovec known = s.known();
                        Opened o;
                        // Called directly rather than through unseal(), which is fixed to the
                        // SHA-256 bank and could not pass row.bank.
                        ASSERT_EQ(tpm2_unseal(c.get(), row.mask, row.bank, nullptr, 0, nullptr, row.pin, nullptr, s.alg,
                                              s.blobs, s.n_blobs, &known, 1, &s.srk, &o.secret),
                                  0)
                                << row.name;
                        EXPECT_EQ(hex(o.secret.iov_base, o.secret.iov_len), hex(s.secret.iov_base, s.secret.iov_len))
                                << row.name;
                }

                // The blob that the refusals work on needs both PCR 7 and the PIN. The same
                // arguments without a mistake open it further down, which shows that each refusal
                // comes from what its row changes.
                Sealed s;
                ASSERT_NO_FATAL_FAILURE(seal(c.get(), PCR7, "1234", nullptr, true, s));
                // The same digest twice, and below it the same blob twice: the entries are valid
                // by themselves, so the first two rows fail for the count alone. These arrays
                // borrow their memory from s.
                struct iovec known[2] = {s.known(), s.known()};
                struct iovec two_blobs[2] = {s.blobs[0], s.blobs[0]};
                // A digest of the right length, 32 characters, but with other content. This way
                // the comparison of the values has to refuse it, with -EPERM, and not a check of
                // the size.
                struct iovec wrong = {.iov_base = const_cast<char *>("0123456789abcdef0123456789abcdef"),
                                      .iov_len = 32};
                // Shares the start of the real blob and ends after 10 bytes, so decoding begins on
                // good data and runs out of it.
                struct iovec cut = {.iov_base = s.blobs[0].iov_base, .iov_len = 10};
                struct iovec pem = {.iov_base = const_cast<char *>("x"), .iov_len = 1};
                // Left empty, like the one-byte key above, because the row is about counting: a
                // public key together with a pinseal policy goes with two blobs, one per policy,
                // as SignedAndPinsealShards seals them.
                Tpm2PinsealPolicy pinseal = {};
                struct {
                        const char *name;
                        const struct iovec *blobs;
                        size_t n_blobs;
                        const struct iovec *known;
                        size_t n_known;
                        const char *pin;
                        const struct iovec *pubkey;
                        const Tpm2PinsealPolicy *pinseal;
                        const struct iovec *srk;
                        int want;
                } refusals[] = {
                        {"two blobs for one policy", two_blobs, 2, known, 1, "1234", nullptr, nullptr, &s.srk, -EINVAL},
                        {"two digests for one blob", s.blobs, 1, known, 2, "1234", nullptr, nullptr, &s.srk, -EINVAL},
                        {"one blob for a public key and pinseal", s.blobs, 1, known, 1, "1234", &pem, &pinseal, &s.srk,
                         -EINVAL},
                        {"another digest", s.blobs, 1, &wrong, 1, "1234", nullptr, nullptr, &s.srk, -EPERM},
                        {"a cut blob", &cut, 1, known, 1, "1234", nullptr, nullptr, &s.srk, -ENOTRECOVERABLE},
                        {"no primary key", s.blobs, 1, known, 1, "1234", nullptr, nullptr, nullptr, -EINVAL},
                        {"a wrong PIN", s.blobs, 1, known, 1, "4321", nullptr, nullptr, &s.srk, -ENOTRECOVERABLE},
                        // The sessions are bound to the object, so a missing PIN fails as a wrong one does.
                        {"no PIN", s.blobs, 1, known, 1, nullptr, nullptr, nullptr, &s.srk, -ENOTRECOVERABLE},
                };
                for (const auto &t : refusals) {
                        // Marker values that a failing call must leave as they are. They also rule
                        // out the use of Opened here, whose destructor would hand the address 0x1
                        // to free().
                        struct iovec out = {.iov_base = reinterpret_cast<void *>(0x1), .iov_len = 7};
                        // The primary key algorithm is 0 in these calls. The row without an SRK
                        // depends on that: with neither an SRK nor an algorithm there is nothing
                        // to load the blob under, hence -EINVAL.
                        EXPECT_EQ(tpm2_unseal(c.get(), PCR7, TPM2_ALG_SHA256, t.pubkey, 0, nullptr, t.pin, t.pinseal, 0,
                                              t.blobs, t.n_blobs, t.known, t.n_known, t.srk, &out),
                                  t.want)
                                << t.name;
                        // Both fields are checked, since a caller that frees its iovec after an
                        // error would otherwise free a pointer it never received.
                        EXPECT_EQ(out.iov_base, reinterpret_cast<void *>(0x1)) << t.name;
                        EXPECT_EQ(out.iov_len, 7u) << t.name;
                }
                {
                        // Without an SRK the algorithm argument decides the error: 0 gave -EINVAL
                        // in the table, while a value that is set but not supported gives
                        // -EOPNOTSUPP.
                        struct iovec out = {};
                        EXPECT_EQ(tpm2_unseal(c.get(), PCR7, TPM2_ALG_SHA256, nullptr, 0, nullptr, nullptr, nullptr,
                                              0x0004, s.blobs, 1, known, 1, nullptr, &out),
                                  -EOPNOTSUPP);
                }

                // Zero known digests skip the comparison: the TPM's own policy check is what refuses a changed PCR.
                Opened o;
                // The success that the refusals are measured against. It also shows that the
                // failed attempts, a wrong PIN among them, did not lock the TPM or spoil the blob.
                ASSERT_EQ(unseal(c.get(), PCR7, "1234", s, o, false), 0);
                // Changes PCR 7 itself, the register the secret is bound to. An extension hashes
                // the new digest into the old value, so there is no way back within this TPM's
                // run.
                tpm.tool("tpm2_pcrextend 7:sha256=" + std::string(64, '8'));
                Opened after;
                // The same mismatch is caught in two places. Without known digests the TPM refuses
                // to unseal, -ENOTRECOVERABLE; with the digest given, the calculated policy
                // already differs from it and the result is -EPERM.
                EXPECT_EQ(unseal(c.get(), PCR7, "1234", s, after, false), -ENOTRECOVERABLE);
                EXPECT_EQ(unseal(c.get(), PCR7, "1234", s, after), -EPERM);
                // Stands for both calls above, as they share this output and neither may have set
                // it.
                EXPECT_EQ(after.secret.iov_base, nullptr);
        });
}

// Counts wrong PINs against the TPM's dictionary attack protection. A software TPM of its own
// keeps the lockout away from the other tests.
TEST(Tpm2Unseal, WrongPinThenLockout) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                Sealed s;
                ASSERT_NO_FATAL_FAILURE(seal(c.get(), PCR7, "1234", nullptr, true, s));
                // Two failed tries are allowed, and the recovery times are an hour each, so no
                // failure is forgiven by the clock while the test runs.
                tpm.tool("tpm2_dictionarylockout -s -n 2 -t 3600 -l 3600");
                Opened o;
                // One wrong PIN must cost a single try. If the call tried the PIN twice inside,
                // the limit of 2 would be reached here and the right PIN on the next line would be
                // turned away.
                EXPECT_EQ(unseal(c.get(), PCR7, "0000", s, o), -ENOTRECOVERABLE);
                EXPECT_EQ(unseal(c.get(), PCR7, "1234", s, o), 0);
                EXPECT_EQ(hex(o.secret.iov_base, o.secret.iov_len), hex(s.secret.iov_base, s.secret.iov_len));
                // Passes o while it still holds the secret of the success above. That works
                // because a failing call leaves its output untouched, so the destructor still has
                // one valid pointer to free.
                EXPECT_EQ(unseal(c.get(), PCR7, "0000", s, o), -ENOTRECOVERABLE);
                // The second failure locks the TPM out (a success in between does not forgive the first): even the
                // right PIN is turned away now.
                Opened locked;
                // Lockout has an error of its own, -ENOLCK, apart from the -ENOTRECOVERABLE of a
                // wrong PIN, so a caller can tell that asking for the PIN again is pointless.
                EXPECT_EQ(unseal(c.get(), PCR7, "1234", s, locked), -ENOLCK);
                EXPECT_EQ(locked.secret.iov_base, nullptr);
        });
}

// Seals with nothing but the public part of the SRK, outside the TPM, and opens the result with
// the ordinary call. Such a blob is not yet wrapped by the TPM's own key, so it has to go through
// an import before it can be loaded.
TEST(Tpm2Unseal, OfflineSealedBlobIsImportedFirst) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                OwnedEsys<TPM2B_PUBLIC> srk_public;
                {
                        // The handle lives just for this block: the sealing below needs the public
                        // area and no key loaded in the TPM.
                        OwnedTpm2Handle srk;
                        // Success is any value from 0 up, not 0 alone, hence the comparison with
                        // GE here and wherever the SRK is fetched.
                        ASSERT_GE(
                                tpm2_get_or_create_srk(c.get(), nullptr, srk_public.put(), nullptr, nullptr, srk.put()),
                                0);
                }
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(PCR7, TPM2_ALG_SHA256, &selection);
                Owned<Tpm2PCRValue, free> values;
                size_t n = 0;
                ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, values.put(), &n), 0);
                TPM2B_DIGEST policy = {.size = 32};
                // The PCR values still come from the TPM, since the policy must match what the
                // registers hold when the blob is opened; the digest itself is calculated in
                // software.
                ASSERT_EQ(tpm2_calculate_sealing_policy(values.get(), n, nullptr, false, nullptr, &policy), 0);

                struct iovec secret = {}, blob = {}, parent = {};
                // There is no context among the arguments, which is the point of the test: the
                // secret is encrypted to srk_public. parent receives the serialized SRK that the
                // unsealing later needs to find the key.
                ASSERT_EQ(tpm2_calculate_seal(0, srk_public.get(), nullptr, nullptr, &policy, nullptr, &secret, &blob,
                                              &parent),
                          0);
                TPM2B_PUBLIC pub;
                TPM2B_PRIVATE priv;
                TPM2B_ENCRYPTED_SECRET seed;
                ASSERT_EQ(tpm2_unmarshal_blob(blob.iov_base, blob.iov_len, &pub, &priv, &seed), 0);
                // The encrypted seed is what marks a blob for import: a TPM needs it to derive the
                // keys that protect the private part. Were it empty, the unsealing below would
                // pass without the import having been tried.
                EXPECT_GT(seed.size, 0);

                struct iovec known = {.iov_base = policy.buffer, .iov_len = 32};
                Opened o;
                // The algorithm 0 is enough here because parent names the primary key.
                EXPECT_EQ(tpm2_unseal(c.get(), PCR7, TPM2_ALG_SHA256, nullptr, 0, nullptr, nullptr, nullptr, 0, &blob,
                                      1, &known, 1, &parent, &o.secret),
                          0);
                EXPECT_EQ(hex(o.secret.iov_base, o.secret.iov_len), hex(secret.iov_base, secret.iov_len));
                // The three buffers belong to the caller and are plain iovecs without a
                // destructor. They go last, as the unsealing reads blob and parent and the
                // comparison reads secret.
                free(secret.iov_base);
                free(blob.iov_base);
                free(parent.iov_base);
        });
}

// Extends PCR 8 on the first extend_first calls. Every PCR extension moves the TPM's PCR update counter, which a
// policy session holding a PolicyPCR checks; PCR 7, the one the secret is bound to, stays as it is.
struct Extender {
        // Borrowed from the test, which keeps the TPM alive for longer than the hook is installed.
        vxtest::Swtpm *tpm;
        unsigned extend_first = 0;
        unsigned calls = 0;
        // Static, because the library takes a plain function pointer; the object travels along as
        // userdata.
        static void hook(Tpm2Context *, void *userdata) {
                auto *e = static_cast<Extender *>(userdata);
                // The counter moves on each call, also when nothing is extended any more. With
                // extend_first 1 the first call sees 0 < 1 and extends, the second sees 1 < 1 and
                // does not, and calls ends at 2.
                if (e->calls++ < e->extend_first)
                        e->tpm->tool("tpm2_pcrextend 8:sha256=" + std::string(64, 'e'));
        }
};

// The hook runs inside tpm2_unseal() and moves the PCR update counter there, as another process
// might between the policy and the unsealing. The secret must still come out as long as the
// counter settles within the allowed attempts.
TEST(Tpm2Unseal, PcrChangeDuringSessionStartsOver) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                Sealed s;
                ASSERT_NO_FATAL_FAILURE(seal(c.get(), PCR7, nullptr, nullptr, true, s));
                // The hook is called once per attempt, and there are at most 31 attempts. With 30
                // disturbed ones the 31st goes through; with 31 disturbed none is left, and the
                // call gives up after the same 31 calls instead of looping on.
                struct {
                        unsigned extend_first;
                        int want;
                        unsigned want_calls;
                } rows[] = {{0, 0, 1}, {1, 0, 2}, {30, 0, 31}, {31, -ENOTRECOVERABLE, 31}};
                for (const auto &row : rows) {
                        // A new counter for each row. The blob s can serve them all, because the
                        // hook extends PCR 8 and leaves PCR 7 at the value it was sealed to.
                        Extender e = {.tpm = &tpm, .extend_first = row.extend_first};
                        tpm2_unseal_set_test_hook(Extender::hook, &e);
                        Opened o;
                        int r = unseal(c.get(), PCR7, nullptr, s, o);
                        // The hook is state of the library, not of the context, and e ends with
                        // this iteration. It is removed before the first check so that no later
                        // unsealing can call it with a dangling pointer.
                        tpm2_unseal_set_test_hook(nullptr, nullptr);
                        EXPECT_EQ(r, row.want) << row.extend_first;
                        EXPECT_EQ(e.calls, row.want_calls) << row.extend_first;
                        if (r == 0) {
                                EXPECT_EQ(hex(o.secret.iov_base, o.secret.iov_len),
                                          hex(s.secret.iov_base, s.secret.iov_len));
                        } else {
                                EXPECT_EQ(o.secret.iov_base, nullptr);
                        }
                }
        });
}

// An RSA key made with openssl, and a signed PCR policy document with openssl signatures of the given policies.
struct Signer {
        // Holds the private key, the public key and the digest last signed, and goes away with the
        // object. In the commands below, / binds tighter than +, so each path is put together
        // before it joins the text.
        vxtest::TempDir dir{"signed"};
        // The public key as PEM text, the form in which tpm2_unseal() takes it; key is the same
        // key in the TPM's structure, the form in which it goes into a sealing policy.
        std::string pem;
        TPM2B_PUBLIC key = {};
        std::string fp_hex;
        // Has to run before entry(), which needs the private key file and the fingerprint. The
        // assertions return from this function alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        void make() {
                int status = -1;
                // The two commands are chained with &&, so a failure of either one ends up in
                // status.
                vxtest::run_command("openssl genrsa -out " + dir / "key.pem" + " 2048 2>/dev/null && openssl rsa -in " +
                                            dir / "key.pem" + " -pubout -out " + dir / "pub.pem" + " 2>/dev/null",
                                    &status);
                ASSERT_EQ(status, 0);
                pem = vxtest::read_file(dir / "pub.pem");
                ASSERT_EQ(tpm2_tpm2b_public_from_pem(pem.data(), pem.size(), &key), 0);
                // The fingerprint is handed over in allocated memory; only its hex form is kept,
                // to name the key in each entry.
                void *fp = nullptr;
                size_t fp_size = 0;
                ASSERT_EQ(tpm2_tpm2b_public_to_fingerprint(&key, &fp, &fp_size), 0);
                fp_hex = hex(fp, fp_size);
                free(fp);
        }
        // Builds one object of the signed policy document: PCR list, key fingerprint, policy
        // digest and signature. The list is fixed to PCR 7, so the policy passed in has to be one
        // for PCR 7 if the entry is meant to be usable.
        std::string entry(const TPM2B_DIGEST &policy) {
                // The raw digest bytes are what gets signed, not their hex form. The file is
                // overwritten by each call, which is fine because its signature is read back
                // before the function returns.
                vxtest::write_file(dir / "pol.bin", {reinterpret_cast<const char *>(policy.buffer), policy.size});
                int status = -1;
                // base64 -w0 turns off line wrapping: a line break inside the string would make
                // the document invalid JSON.
                std::string sig = vxtest::run_command("openssl dgst -sha256 -sign " + dir / "key.pem" + " " +
                                                              dir / "pol.bin" + " | base64 -w0",
                                                      &status);
                // EXPECT and not ASSERT, because a function that returns a string cannot use the
                // bare return of ASSERT.
                EXPECT_EQ(status, 0);
                return "{\"pcrs\":[7],\"pkfp\":\"" + fp_hex + "\",\"pol\":\"" + hex(policy.buffer, policy.size) +
                       "\",\"sig\":\"" + sig + "\"}";
        }
};

// The secret is bound to a key instead of to PCR values: it opens while the document holds a
// signature by that key over the policy of the current PCR 7. The two enrolments differ in the
// exponent stored with the key.
TEST(Tpm2Unseal, SignedPcrPolicyAndExponentFallback) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                Signer signer;
                ASSERT_NO_FATAL_FAILURE(signer.make());

                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(PCR7, TPM2_ALG_SHA256, &selection);
                Owned<Tpm2PCRValue, free> values;
                size_t n = 0;
                ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, values.put(), &n), 0);
                TPM2B_DIGEST now = {.size = 32}, other = {.size = 32};
                ASSERT_EQ(tpm2_calculate_policy_pcr(values.get(), n, &now), 0);
                // A digest that no reading of PCR 7 here gives. Its entry is correctly signed, so
                // the stale document fails because the policy does not fit, not because of a bad
                // signature.
                memset(other.buffer, 0x42, 32);
                // The entry that fits comes second, so the search has to go on past one with the
                // same key and the same PCR list but another policy.
                auto good = vxtest::json_parse(
                        ("{\"sha256\":[" + signer.entry(other) + "," + signer.entry(now) + "]}").c_str());
                auto stale = vxtest::json_parse(("{\"sha256\":[" + signer.entry(other) + "]}").c_str());

                // Enrolled with the key as it is and with its exponent field 0, as some enrolments stored it.
                TPM2B_PUBLIC key0 = signer.key;
                // In a TPM key structure exponent 0 stands for the default, 65537. It is the same
                // key, but the key's name is a hash over the structure, so the name changes and
                // with it any policy that includes it.
                key0.publicArea.parameters.rsaDetail.exponent = 0;
                Sealed plain, zero;
                // Mask 0, as the PCRs are covered by the signature. Literal PCR values in the
                // policy would tie the secret to them again and defeat the signed document.
                ASSERT_NO_FATAL_FAILURE(seal(c.get(), 0, nullptr, &signer.key, true, plain));
                ASSERT_NO_FATAL_FAILURE(seal(c.get(), 0, nullptr, &key0, true, zero));
                // Without a difference between the two digests the exponent 0 row would be a
                // repetition of the first one and prove nothing.
                EXPECT_NE(hex(plain.policy.buffer, 32), hex(zero.policy.buffer, 32));

                // The PEM is the same in each row and knows nothing of the enrolment. Which
                // exponent was used has to be found from the known digest, by trying both.
                struct iovec pem = {.iov_base = signer.pem.data(), .iov_len = signer.pem.size()};
                // Reuses the 0x42 bytes as a digest of the right length that belongs to neither
                // enrolment, for the row that must end in -EPERM.
                struct iovec garbage = {.iov_base = other.buffer, .iov_len = 32};
                struct {
                        const char *name;
                        Sealed *sealed;
                        vx_json_variant *doc;
                        bool garbage_digest;
                        int want;
                } rows[] = {{"signed", &plain, good.get(), false, 0},
                            {"exponent 0 enrolment", &zero, good.get(), false, 0},
                            {"no signature for the PCRs now", &plain, stale.get(), false, -ENXIO},
                            {"digest matches neither exponent", &plain, good.get(), true, -EPERM}};
                for (const auto &row : rows) {
                        struct iovec known = row.garbage_digest ? garbage : row.sealed->known();
                        Opened o;
                        // PCR 7 goes in as the mask of the signed PCRs, while the mask of literal
                        // PCRs is 0. That mirrors the sealing above; swapping them would calculate
                        // a different policy.
                        EXPECT_EQ(tpm2_unseal(c.get(), 0, TPM2_ALG_SHA256, &pem, PCR7, row.doc, nullptr, nullptr, 0,
                                              row.sealed->blobs, 1, &known, 1, &row.sealed->srk, &o.secret),
                                  row.want)
                                << row.name;
                        if (row.want == 0) {
                                EXPECT_EQ(hex(o.secret.iov_base, o.secret.iov_len),
                                          hex(row.sealed->secret.iov_base, row.sealed->secret.iov_len))
                                        << row.name;
                        }
                }
        });
}

// Works one layer below tpm2_unseal(): the caller seals bytes of its own and sets up the sessions
// and the policy itself. There is no starting over at this layer, so a PCR change comes back as an
// error.
TEST(Tpm2Unseal, SealedData) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                OwnedTpm2Handle srk;
                ASSERT_GE(tpm2_get_or_create_srk(c.get(), nullptr, nullptr, nullptr, nullptr, srk.put()), 0);

                std::string data = "data sealed under the SRK";
                const struct iovec in = {.iov_base = data.data(), .iov_len = data.size()};
                struct iovec pub = {}, priv = {};
                ASSERT_EQ(tpm2_seal_data(c.get(), &in, srk.get(), nullptr, nullptr, &pub, &priv), 0);
                // The iovecs do not free their memory, so guards take it over at once. pub and
                // priv go on being used as views of it.
                Owned<void, free> pub_guard{pub.iov_base}, priv_guard{priv.iov_base};
                OwnedTpm2Handle session;
                Opened o;
                // No policy was given: the object opens through a policy session with the empty policy.
                OwnedTpm2Handle encryption;
                // The encryption session protects the parameters on their way to and from the TPM;
                // the policy session made next carries the policy.
                ASSERT_EQ(tpm2_make_encryption_session(c.get(), srk.get(), nullptr, encryption.put()), 0);
                ASSERT_EQ(tpm2_make_policy_session(c.get(), srk.get(), encryption.get(), session.put()), 0);
                ASSERT_EQ(tpm2_unseal_data(c.get(), &pub, &priv, srk.get(), session.get(), nullptr, &o.secret), 0);
                EXPECT_EQ(std::string(static_cast<char *>(o.secret.iov_base), o.secret.iov_len), data);

                // One byte too many in either blob is refused before the TPM sees it.
                std::string longer(static_cast<char *>(pub.iov_base), pub.iov_len);
                longer.push_back('\0');
                const struct iovec long_pub = {.iov_base = longer.data(), .iov_len = longer.size()};
                struct iovec out = {};
                // No session is passed, and none is needed, since the blob is to be turned down
                // while it is decoded.
                EXPECT_EQ(tpm2_unseal_data(c.get(), &long_pub, &priv, srk.get(), nullptr, nullptr, &out),
                          -ENOTRECOVERABLE);
                EXPECT_EQ(out.iov_base, nullptr);

                // Sealed under PolicyPCR of PCR 7: a PCR extension between the policy and the unsealing is -ESTALE.
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(PCR7, TPM2_ALG_SHA256, &selection);
                Owned<Tpm2PCRValue, free> values;
                size_t n = 0;
                ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, values.put(), &n), 0);
                TPM2B_DIGEST policy = {.size = 32};
                ASSERT_EQ(tpm2_calculate_policy_pcr(values.get(), n, &policy), 0);
                struct iovec ppub = {}, ppriv = {};
                ASSERT_EQ(tpm2_seal_data(c.get(), &in, srk.get(), nullptr, &policy, &ppub, &ppriv), 0);
                Owned<void, free> ppub_guard{ppub.iov_base}, ppriv_guard{ppriv.iov_base};
                OwnedTpm2Handle pcr_session;
                // A session collects the policy steps made in it, so this object gets a new one.
                // The encryption session carries no policy and can be used again.
                ASSERT_EQ(tpm2_make_policy_session(c.get(), srk.get(), encryption.get(), pcr_session.put()), 0);
                // Besides the PCR values, the session now remembers the TPM's PCR update counter.
                ASSERT_EQ(tpm2_policy_pcr(c.get(), pcr_session.get(), &selection, nullptr), 0);
                // PCR 8 is not part of the policy and PCR 7 keeps its value, yet the update
                // counter moves on. That alone makes the TPM refuse the session, and -ESTALE keeps
                // this apart from a policy that truly does not match.
                tpm.tool("tpm2_pcrextend 8:sha256=" + std::string(64, '8'));
                EXPECT_EQ(tpm2_unseal_data(c.get(), &ppub, &ppriv, srk.get(), pcr_session.get(), nullptr, &out),
                          -ESTALE);
                EXPECT_EQ(out.iov_base, nullptr);
        });
}

// Two shards: one under the signed PCR policy, one under a pinseal policy whose digest an NV index holds; both also
// under the literal PCR 0.
TEST(Tpm2Unseal, SignedAndPinsealShards) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                Signer signer;
                ASSERT_NO_FATAL_FAILURE(signer.make());

                // A lambda without a return value, so that ASSERT can be used in it. The failure
                // then stays inside, which is why each call is wrapped in ASSERT_NO_FATAL_FAILURE.
                auto read = [&](uint32_t mask, Owned<Tpm2PCRValue, free> &values, size_t &n) {
                        TPML_PCR_SELECTION selection;
                        tpm2_tpml_pcr_selection_from_mask(mask, TPM2_ALG_SHA256, &selection);
                        ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, values.put(), &n), 0);
                };
                Owned<Tpm2PCRValue, free> pcr0, pcr7;
                size_t n0 = 0, n7 = 0;
                // Mask 1 is bit 0, that is PCR 0, the literal part of both shards. PCR 7 is read
                // separately, for the signature and the prediction.
                ASSERT_NO_FATAL_FAILURE(read(1, pcr0, n0));
                ASSERT_NO_FATAL_FAILURE(read(PCR7, pcr7, n7));
                TPM2B_DIGEST pcr7_policy = {.size = 32};
                ASSERT_EQ(tpm2_calculate_policy_pcr(pcr7.get(), n7, &pcr7_policy), 0);
                auto doc = vxtest::json_parse(("{\"sha256\":[" + signer.entry(pcr7_policy) + "]}").c_str());

                // The pinseal policy: PCR 7 predicted at its value now, the digest of that in an NV index.
                Tpm2PinsealPolicy pinseal = {.algorithm = TPM2_ALG_SHA256};
                auto prediction = vxtest::json_parse(
                        ("[{\"pcr\":7,\"values\":[\"" + hex(pcr7.get()[0].value.buffer, 32) + "\"]}]").c_str());
                ASSERT_EQ(tpm2_pcr_prediction_from_json(&pinseal.prediction, TPM2_ALG_SHA256, prediction.get()), 0);
                // The digest that goes into the NV index. The sealing policy refers to the index
                // and not to this value, so the prediction could be replaced by writing the index
                // again, without sealing anew.
                TPM2B_DIGEST super = {.size = 32};
                ASSERT_EQ(tpm2_calculate_policy_super_pcr(&pinseal.prediction, TPM2_ALG_SHA256, &super), 0);

                // Says who may write the index: a session that has done PolicyAuthValue. The
                // digest calculated here and the step made in write_session below must be the
                // same, or the TPM refuses the write.
                TPM2B_DIGEST write_policy = {.size = 32};
                ASSERT_EQ(tpm2_calculate_policy_auth_value(&write_policy), 0);
                OwnedTpm2Handle nv;
                TPM2B_NV_PUBLIC nv_public;
                ASSERT_EQ(tpm2_define_policy_nv_index(c.get(), nullptr, 0, &write_policy, &pinseal.nv_index, nv.put(),
                                                      &nv_public),
                          0);
                OwnedTpm2Handle srk, encryption, write_session;
                ASSERT_GE(tpm2_get_or_create_srk(c.get(), nullptr, nullptr, nullptr, nullptr, srk.put()), 0);
                ASSERT_EQ(tpm2_make_encryption_session(c.get(), srk.get(), nullptr, encryption.put()), 0);
                ASSERT_EQ(tpm2_make_policy_session(c.get(), srk.get(), encryption.get(), write_session.put()), 0);
                ASSERT_EQ(tpm2_policy_auth_value(c.get(), write_session.get(), nullptr), 0);
                ASSERT_EQ(tpm2_write_policy_nv_index(c.get(), write_session.get(), pinseal.nv_index, nv.get(), &super),
                          0);
                // The sessions are done with, and a TPM has room for only a few at a time. Sealing
                // and unsealing need that room for their own.
                write_session.reset();
                encryption.reset();
                // The index is named with its written state.
                nv_public.nvPublic.attributes |= TPMA_NV_WRITTEN;
                // The name of an index is a hash over its public area, attributes included, and
                // the TPM sets the written bit with the first write. The structure as returned by
                // the definition would give the old name, and the policy calculated from it would
                // not match.
                ASSERT_EQ(tpm2_marshal_nv_public(&nv_public, &pinseal.nv_public.iov_base, &pinseal.nv_public.iov_len),
                          0);
                void *serialized = nullptr;
                size_t serialized_size = 0;
                ASSERT_EQ(tpm2_serialize(c.get(), nv.get(), &serialized, &serialized_size), 0);
                // The serialized handle comes from the TPM library and goes back through its own
                // free function, so the pinseal policy gets a copy that it can own.
                pinseal.nv_handle.iov_base = memdup(serialized, serialized_size);
                pinseal.nv_handle.iov_len = serialized_size;
                sym_Esys_Free(serialized);

                // The order is fixed from here on: shard 0 belongs to the signed policy and shard
                // 1 to the pinseal policy. Blobs and known digests have to follow it.
                TPM2B_DIGEST policies[2] = {{.size = 32}, {.size = 32}};
                ASSERT_EQ(tpm2_calculate_sealing_policy(pcr0.get(), n0, &signer.key, false, nullptr, &policies[0]), 0);
                ASSERT_EQ(tpm2_calculate_sealing_policy(pcr0.get(), n0, nullptr, false, &pinseal, &policies[1]), 0);
                Sealed s;
                ASSERT_EQ(tpm2_seal(c.get(), 0, policies, 2, nullptr, &s.secret, &s.blobs, &s.n_blobs, &s.alg, &s.srk),
                          0);
                ASSERT_EQ(s.n_blobs, 2u);
                // Each shard holds 32 bytes of the secret, so two of them give 64. Neither blob
                // alone opens the whole.
                ASSERT_EQ(s.secret.iov_len, 64u);

                struct iovec pem = {.iov_base = signer.pem.data(), .iov_len = signer.pem.size()};
                struct iovec known[2] = {{policies[0].buffer, 32}, {policies[1].buffer, 32}};
                Opened o;
                EXPECT_EQ(tpm2_unseal(c.get(), 1, TPM2_ALG_SHA256, &pem, PCR7, doc.get(), nullptr, &pinseal, 0, s.blobs,
                                      2, known, 2, &s.srk, &o.secret),
                          0);
                EXPECT_EQ(hex(o.secret.iov_base, o.secret.iov_len), hex(s.secret.iov_base, s.secret.iov_len));

                // The shards in the other order meet each other's policies: refused.
                struct iovec swapped[2] = {s.blobs[1], s.blobs[0]};
                struct iovec out = {};
                EXPECT_EQ(tpm2_unseal(c.get(), 1, TPM2_ALG_SHA256, &pem, PCR7, doc.get(), nullptr, &pinseal, 0, swapped,
                                      2, nullptr, 0, &s.srk, &out),
                          -ENOTRECOVERABLE);
                EXPECT_EQ(out.iov_base, nullptr);

                // An index is kept in the TPM's nonvolatile memory until it is undefined. This
                // comes before the release of pinseal, which holds the number of the index.
                EXPECT_EQ(tpm2_undefine_policy_nv_index(c.get(), nullptr, pinseal.nv_index, nv.get()), 0);
                tpm2_pinseal_policy_done(&pinseal);
        });
}

// Looks the names up as a program linked to the library would. dlsym() finds a symbol only if it
// is exported and has the plain C name, so a hidden function or a C++ mangled one comes back as
// null.
TEST(Tpm2Unseal, InterfaceExported) {
        // The unsealing, NV index and measurement calls are the library's interface.
        for (const char *name : {"tpm2_unseal", "tpm2_unseal_data", "tpm2_import", "tpm2_get_legacy_template",
                                 "tpm2_define_policy_nv_index", "tpm2_write_policy_nv_index",
                                 "tpm2_undefine_policy_nv_index", "tpm2_get_capability_handles", "tpm2_extend_bytes"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
