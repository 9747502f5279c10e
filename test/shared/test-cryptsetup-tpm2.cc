// Unlocking LUKS2 volumes through TPM2 tokens: volumes made by cryptsetup in a sandbox, secrets sealed on a software
// TPM, the key found through the token and accepted by cryptsetup itself, and the PIN prompts on a terminal.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cryptsetup-tpm2.h"
#include "cryptsetup-util.h"
#include "files.h"
#include "hex.h"
#include "json-text.h"
#include "hexdecoct.h"
#include "iovec-util.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "pseudo-terminal.h"
#include "tpm2-blob.h"
#include "tpm2-nv.h"
#include "tpm2-pcr-prediction.h"
#include "tpm2-pcr-read.h"
#include "tpm2-pinseal.h"
#include "tpm2-policy.h"
#include "tpm2-seal.h"
#include "tpm2-test.h"
#include "tpm2-util.h"

namespace {

// PCR masks have bit n set for PCR n, so PCR 7 is 1 << 7 = 128.
constexpr uint32_t PCR7 = UINT32_C(1) << 7;
constexpr char kVolume[] = "/tmp/volume.luks";
constexpr char kPin[] = "1234";

// A LUKS2 volume made by cryptsetup, key slot 0 behind "/tmp/pass". Skips when cryptsetup is missing.
void format_volume() {
        vxtest::write_file("/tmp/pass", "vx-test-passphrase");
        vxtest::write_file(kVolume, "");
        // 20 << 20 is 20 MiB, sparse, and leaves room behind the 16 MiB that a LUKS2 header takes
        // by default.
        ASSERT_EQ(truncate(kVolume, 20 << 20), 0);
        int status = 0;
        // The forced low iteration count skips the key derivation benchmark and makes the many
        // unlock attempts quick. Error text is sent to the same stream, so that it appears in the
        // skip message.
        std::string out = vxtest::run_command(std::string("cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 "
                                                          "--pbkdf-force-iterations 1000 --key-file /tmp/pass ") +
                                                      kVolume + " 2>&1",
                                              &status);
        // The skip leaves this function alone, so callers have to ask IsSkipped() before they
        // touch the volume.
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "cryptsetup luksFormat failed or is not installed: " << out;
}

// Whether cryptsetup opens key slot `slot` with the bytes of key.
bool cryptsetup_accepts(const struct iovec &key, int slot) {
        // The length is passed along, so zero bytes in a binary key reach the file unchanged.
        vxtest::write_file("/tmp/try", std::string(static_cast<const char *>(key.iov_base), key.iov_len));
        int status = 0;
        // --test-passphrase checks the key without setting up a mapping, and --key-slot keeps a
        // match in another slot, such as the one of /tmp/pass, from counting.
        vxtest::run_command("cryptsetup open --test-passphrase --key-file /tmp/try --key-slot " + std::to_string(slot) +
                                    " " + kVolume + " 2>&1",
                            &status);
        return status == 0;
}

// Reads the header into a new handle. Tests call it after cryptsetup or enrol() has changed the
// volume, so that the new key slot and token are seen. When the device cannot be set up the
// failure is recorded and an empty handle comes back, which some callers check with ASSERT_TRUE.
OwnedCryptDevice load() {
        EXPECT_GE(dlopen_cryptsetup(), 0);
        OwnedCryptDevice cd;
        EXPECT_EQ(sym_crypt_init(cd.put(), kVolume), 0);
        if (cd) {
                EXPECT_EQ(sym_crypt_load(cd.get(), CRYPT_LUKS2, nullptr), 0);
        }
        return cd;
}

// What an enrolment leaves: the sealed secret as a new key slot and a token naming it.
struct Enrolled {
        struct iovec secret = {}, srk = {};
        struct iovec *blobs = nullptr;
        size_t n_blobs = 0;
        uint16_t alg = 0;
        TPM2B_DIGEST policy = {};
        std::vector<uint8_t> salt;
        // Frees the buffers that tpm2_seal() handed over; policy and salt manage their own
        // storage. A copy of this struct would free the same pointers twice, which is why enrol()
        // fills one by reference.
        ~Enrolled() {
                free(secret.iov_base);
                free(srk.iov_base);
                iovec_array_free(blobs, n_blobs);
        }
};

// The PIN as enrolment seals it: the Base64 text of its PBKDF2 key with the token's salt.
std::string salted(const char *pin, const std::vector<uint8_t> &salt) {
        // 32 bytes, the output length of SHA-256. Base64 turns them into 44 characters without a
        // zero byte, so the result can be passed on as a C string.
        uint8_t key[32];
        EXPECT_EQ(tpm2_util_pbkdf2_hmac_sha256(pin, strlen(pin), salt.data(), salt.size(), key), 0);
        char *b64 = nullptr;
        EXPECT_GT(base64mem(key, sizeof(key), &b64), 0);
        std::string s = b64 ? b64 : "";
        free(b64);
        return s;
}

// Seals a secret to PCR 7 (with the salted PIN, when given), adds it as key slot 1 with cryptsetup and stores a
// token for it (with `flags` on top of the PIN bit).
void enrol(Tpm2Context *c, const char *pin, Tpm2Flags flags, Enrolled &e) {
        TPML_PCR_SELECTION selection;
        tpm2_tpml_pcr_selection_from_mask(PCR7, TPM2_ALG_SHA256, &selection);
        Owned<Tpm2PCRValue, free> values;
        size_t n = 0;
        // The policy is bound to the value that PCR 7 has now. Nothing in these tests extends it
        // later, so the same value is found when the key is unsealed.
        ASSERT_EQ(tpm2_pcr_read(c, &selection, values.put(), &n), 0);
        // The digest starts as 32 zero bytes, the length of SHA-256, and the calculation builds
        // the policy from there.
        e.policy = {.size = 32};
        // Whether the policy asks for an auth value is decided here, and tpm2_seal() below gets
        // the PIN text. Both follow from pin, and they have to agree, or the secret could not be
        // unsealed with the PIN.
        ASSERT_EQ(tpm2_calculate_sealing_policy(values.get(), n, nullptr, pin != nullptr, nullptr, &e.policy), 0);
        std::string pin_text;
        if (pin) {
                // The salt is kept in e because the token has to carry the same bytes: unlocking
                // derives the auth value again from the typed PIN and the stored salt.
                e.salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                pin_text = salted(pin, e.salt);
        }
        ASSERT_EQ(tpm2_seal(c, 0, &e.policy, 1, pin ? pin_text.c_str() : nullptr, &e.secret, &e.blobs, &e.n_blobs,
                            &e.alg, &e.srk),
                  0);

        // The raw secret is the key file, so what acquire() returns later has to be these very
        // bytes for cryptsetup to accept it.
        vxtest::write_file("/tmp/new", std::string(static_cast<char *>(e.secret.iov_base), e.secret.iov_len));
        int status = 0;
        // Opens with the passphrase of slot 0 and adds the secret to the next free slot, 1. The
        // token made below names that number.
        std::string out = vxtest::run_command(std::string("cryptsetup luksAddKey -q --pbkdf pbkdf2 "
                                                          "--pbkdf-force-iterations 1000 --key-file /tmp/pass ") +
                                                      kVolume + " /tmp/new 2>&1",
                                              &status);
        ASSERT_EQ(status, 0) << out;

        struct iovec known = {.iov_base = e.policy.buffer, .iov_len = e.policy.size};
        // Without a PIN the vector is empty, and the token maker gets an iovec of length 0 and not
        // a null pointer.
        struct iovec salt = {.iov_base = e.salt.data(), .iov_len = e.salt.size()};
        OwnedJsonVariant token;
        // The PIN bit is added from pin here and not left to the caller, so the token cannot
        // disagree with how the secret was sealed.
        ASSERT_EQ(tpm2_make_luks2_json(1, PCR7, TPM2_ALG_SHA256, nullptr, 0, e.alg, e.blobs, e.n_blobs, &known, 1,
                                       &salt, &e.srk, nullptr, Tpm2Flags(flags | (pin ? TPM2_FLAGS_USE_PIN : 0u)),
                                       token.put()),
                  0);
        // Loaded after luksAddKey has rewritten the header. A handle opened earlier would hold the
        // metadata from before slot 1 existed.
        OwnedCryptDevice cd = load();
        ASSERT_TRUE(cd);
        ASSERT_EQ(cryptsetup_add_token_json(cd.get(), token.get()), 0);
}

// The token's fields as find_tpm2_auto_data() hands them out.
struct Found {
        uint32_t mask = 0, pubkey_mask = 0;
        uint16_t bank = 0, alg = 0;
        struct iovec pubkey = {}, salt = {}, srk = {}, pinseal_nv = {};
        struct iovec *blobs = nullptr, *hashes = nullptr;
        size_t n_blobs = 0, n_hashes = 0;
        Tpm2Flags flags = {};
        // -1 is no valid index, so a search that finds nothing stays recognisable.
        int keyslot = -1, token = -1;
        // Frees the buffers found for the token. They have to come from malloc(), also where a
        // test fills the struct by hand.
        ~Found() {
                free(pubkey.iov_base);
                free(salt.iov_base);
                free(srk.iov_base);
                free(pinseal_nv.iov_base);
                iovec_array_free(blobs, n_blobs);
                iovec_array_free(hashes, n_hashes);
        }
};

// Searches from token number start on for one whose PCR mask fits, and stores its fields in f. The
// members are plain output pointers, so callers pass a new Found for each search and do not reuse
// a filled one.
int find(struct crypt_device *cd, uint32_t mask, int start, Found &f) {
        return find_tpm2_auto_data(cd, mask, start, &f.mask, &f.bank, &f.pubkey, &f.pubkey_mask, &f.alg, &f.blobs,
                                   &f.n_blobs, &f.hashes, &f.n_hashes, &f.salt, &f.srk, &f.pinseal_nv, &f.flags,
                                   &f.keyslot, &f.token);
}

// acquire_tpm2_key() with what the token holds.
int acquire(const std::string &device, const Found &f, AskPasswordFlags flags, struct iovec *key,
            const char *pinseal_path = nullptr) {
        // An empty device name becomes a null pointer, which leaves finding the TPM to the
        // function. The key file arguments are null and 0, because the blobs come from the token.
        return acquire_tpm2_key("vol", device.empty() ? nullptr : device.c_str(), f.mask, f.bank, &f.pubkey,
                                f.pubkey_mask, nullptr, pinseal_path, f.alg, nullptr, 0, 0, f.blobs, f.n_blobs,
                                f.hashes, f.n_hashes, &f.salt, &f.srk, &f.pinseal_nv, f.flags, USEC_INFINITY, nullptr,
                                flags, key);
}

// Owns the key that acquire() returns and frees it at the end of the scope, also when an ASSERT
// leaves the test early.
struct Key {
        struct iovec v = {};
        ~Key() { free(v.iov_base); }
};

// A volume with tokens at the given indexes, each naming key slot 0 and with its own PCR mask (1 << index);
// index 2 holds one whose key slot list is empty, index 0 a token of another type.
void tokens_at(struct crypt_device *cd) {
        // It names a key slot like the usable tokens do, so its type alone is what makes the
        // search pass over it.
        ASSERT_GE(sym_crypt_token_json_set(cd, 0, R"({"type":"other","keyslots":["0"]})"), 0);
        for (int idx : {1, 2, 3}) {
                // These tokens are for searching and are not unsealed, so arbitrary bytes do for
                // the blob. Its length of 4 is checked again after the search.
                uint8_t blob[] = {0, 1, 2, 3}, digest[32] = {};
                struct iovec b = {.iov_base = blob, .iov_len = sizeof(blob)},
                             h = {.iov_base = digest, .iov_len = sizeof(digest)};
                OwnedJsonVariant token;
                // The mask differs by token, 1 << 1 = 2, 1 << 2 = 4 and 1 << 3 = 8, so the mask
                // found tells which token it came from.
                ASSERT_EQ(tpm2_make_luks2_json(0, UINT32_C(1) << idx, TPM2_ALG_SHA256, nullptr, 0, TPM2_ALG_ECC, &b, 1,
                                               &h, 1, nullptr, nullptr, nullptr, Tpm2Flags(0), token.put()),
                          0);
                char *text = nullptr;
                ASSERT_GE(vx_json_variant_format(token.get(), 0, &text), 0);
                std::string s = text;
                free(text);
                if (idx == 2) {
                        // The token maker is given a slot number and writes it into the list, so
                        // the empty list is made by editing the text. The piece searched for is 16
                        // characters long: 10 for the quoted name, 1 for the colon and 5 for the
                        // list.
                        size_t at = s.find(R"("keyslots":["0"])");
                        ASSERT_NE(at, std::string::npos) << s;
                        s.replace(at, 16, R"("keyslots":[])");
                }
                // Set by number and not appended, since the cases rely on exact token indexes. The
                // library returns the number it used.
                ASSERT_EQ(sym_crypt_token_json_set(cd, idx, s.c_str()), idx) << s;
        }
}

TEST(CryptsetupTpm2, FindsTokens) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(format_volume());
                if (testing::Test::IsSkipped())
                        return;
                OwnedCryptDevice cd = load();
                ASSERT_TRUE(cd);
                ASSERT_NO_FATAL_FAILURE(tokens_at(cd.get()));

                struct Case {
                        // UINT32_MAX accepts any mask. A single bit asks for that PCR: 1 << 3
                        // passes over tokens 1 and 2 and finds token 3, while 1 << 2 fits token 2
                        // alone, which has no key slot, so the search ends in -ENXIO.
                        uint32_t mask;
                        int start, want, want_token;
                        // The message is logged when a search from index 0 succeeds. One that
                        // starts further on, such as from 2, finds its token silently.
                        bool discovered;
                } const cases[] = {
                        {UINT32_MAX, 0, 0, 1, true},
                        {UINT32_MAX, 2, 0, 3, false}, // token 2 has no key slot
                        {UINT32_C(1) << 3, 0, 0, 3, true},
                        {UINT32_C(1) << 2, 0, -ENXIO, -1, false},
                        {UINT32_C(1) << 5, 0, -ENXIO, -1, false},
                        {UINT32_MAX, 4, -ENXIO, -1, false},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::to_string(c.mask) + " from " + std::to_string(c.start));
                        // New for each case, so the indexes begin at -1 and the previous buffers
                        // have been freed.
                        Found f;
                        int r = 0;
                        std::string log = vxtest::capture_log([&] { r = find(cd.get(), c.mask, c.start, f); });
                        EXPECT_EQ(r, c.want);
                        EXPECT_EQ(f.token, c.want_token);
                        EXPECT_EQ(log.find("Automatically discovered security TPM2 token unlocks volume.") !=
                                          std::string::npos,
                                  c.discovered)
                                << log;
                        if (r < 0) {
                                EXPECT_LOGGED(log, "No valid TPM2 token data found.");
                                EXPECT_EQ(f.blobs, nullptr);
                                continue;
                        }
                        // Ties the mask to the token number, which proves that the fields and the
                        // index belong to the same token.
                        EXPECT_EQ(f.mask, UINT32_C(1) << c.want_token);
                        EXPECT_EQ(f.keyslot, 0);
                        ASSERT_EQ(f.n_blobs, 1u);
                        EXPECT_EQ(f.blobs[0].iov_len, 4u);
                }
        });
}

// Runs body next to a software TPM with a fresh volume; the TPM's dictionary-attack protection allows max_tries.
void with_volume(const std::function<void(vxtest::Swtpm &, Tpm2Context *)> &body, int max_tries = 32) {
        vxtest::with_swtpm([&](vxtest::Swtpm &tpm) {
                ASSERT_NO_FATAL_FAILURE(format_volume());
                if (testing::Test::IsSkipped())
                        return;
                OwnedTpm2Context c; // starts the TPM up
                ASSERT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
                // Sent after the context has started the TPM up, since it takes no such command
                // before that. The two times of 3600 seconds are far longer than a test, so no
                // failed try is forgiven while it runs.
                tpm.tool("tpm2_dictionarylockout -s -n " + std::to_string(max_tries) + " -t 3600 -l 3600");
                body(tpm, c.get());
        });
}

TEST(CryptsetupTpm2, UnlocksWithoutPin) {
        with_volume([](vxtest::Swtpm &tpm, Tpm2Context *c) {
                Enrolled e;
                ASSERT_NO_FATAL_FAILURE(enrol(c, nullptr, Tpm2Flags(0), e));
                OwnedCryptDevice cd = load();
                Found f;
                ASSERT_EQ(find(cd.get(), UINT32_MAX, 0, f), 0);
                // The slot comes from the token: enrol() wrote 1 there, the slot that luksAddKey
                // had filled.
                EXPECT_EQ(f.keyslot, 1);

                Key key;
                ASSERT_EQ(acquire(tpm.device(), f, AskPasswordFlags(0), &key.v), 0);
                EXPECT_TRUE(cryptsetup_accepts(key.v, 1));
                // Proves that the helper can say no, so the acceptance above is a real check.
                EXPECT_FALSE(cryptsetup_accepts(IOVEC_MAKE_STRING("not the key"), 1)) << "cryptsetup checks the key";

                // The one blob from a key file, at an offset.
                std::string blob(static_cast<char *>(f.blobs[0].iov_base), f.blobs[0].iov_len);
                // The four bytes of "junk" are what the offset 4 in the call below skips. The size
                // is 0, which reads on to the end of the file.
                vxtest::write_file("/tmp/blob", "junk" + blob);
                Key from_file;
                // The blob comes from the file this time, so the blob array is null with a count
                // of 0. The policy hash, SRK and flags still come from the token.
                ASSERT_EQ(acquire_tpm2_key("vol", tpm.device().c_str(), f.mask, f.bank, nullptr, 0, nullptr, nullptr,
                                           f.alg, "/tmp/blob", 0, 4, nullptr, 0, f.hashes, f.n_hashes, nullptr, &f.srk,
                                           nullptr, f.flags, USEC_INFINITY, nullptr, AskPasswordFlags(0), &from_file.v),
                          0);
                EXPECT_TRUE(cryptsetup_accepts(from_file.v, 1));

                // A pinseal policy asked for, but neither a file nor a credential has one.
                f.flags = Tpm2Flags(f.flags | TPM2_FLAGS_USE_PINSEAL);
                Key none;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(acquire(tpm.device(), f, AskPasswordFlags(0), &none.v, "/tmp/none.json"), -EREMOTE);
                });
                EXPECT_LOGGED(log, "Couldn't find pinseal policy for volume.");
                EXPECT_EQ(none.v.iov_base, nullptr);

                // A pinseal file is read before the credentials are looked at.
                vxtest::write_file("/tmp/pinseal.json", "{\"pcrBank\":");
                int r = 0;
                log = vxtest::capture_log(
                        [&] { r = acquire(tpm.device(), f, AskPasswordFlags(0), &none.v, "/tmp/pinseal.json"); });
                EXPECT_LT(r, 0);
                // -EREMOTE would mean that no policy was found anywhere. Another error shows that
                // the file was read and that its failure was not hidden by going on to the
                // credentials.
                EXPECT_NE(r, -EREMOTE);
                EXPECT_LOGGED(log, "Failed to load pinseal policy: ");
        });
}

TEST(CryptsetupTpm2, NoTpmYetMeansTryAgain) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::quiet_tss2();
                // Covers the host's device classes with an empty directory, so a TPM of the
                // machine running the test is not found. The mount stays within the sandbox.
                ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                Found f;
                uint8_t blob[] = {1};
                struct iovec b = {.iov_base = blob, .iov_len = 1};
                // Built with calloc() and malloc() because ~Found() frees the array and its
                // entries; pointing it at the local blob would free stack memory.
                f.blobs = static_cast<struct iovec *>(calloc(1, sizeof(struct iovec)));
                f.blobs[0] = {.iov_base = malloc(1), .iov_len = 1};
                memcpy(f.blobs[0].iov_base, b.iov_base, 1);
                f.n_blobs = 1;
                Key key;
                std::string log;
                // The empty device name asks for a search, which finds nothing. The driver may
                // still be loading at that point, so the answer is -EAGAIN and not a final error.
                log = vxtest::capture_log([&] { EXPECT_EQ(acquire("", f, AskPasswordFlags(0), &key.v), -EAGAIN); });
                // The caller is expected to try again, so the missing device must not be logged as
                // a failure.
                EXPECT_EQ(log.find("Could not find TPM2 device"), std::string::npos) << log;
        });
}

// The PIN prompts: $PIN first, then the terminal, each answer tried once.
TEST(CryptsetupTpm2, PinAttempts) {
        struct Case {
                const char *name;
                const char *env; // $PIN
                // Answers in the order of the prompts. Five attempts are allowed and $PIN counts
                // as one: four wrong answers leave a fifth that may be right, while a wrong $PIN
                // and four wrong answers use up all five and give -EACCES.
                std::vector<const char *> typed;
                AskPasswordFlags flags;
                int want;
                const char *log;
        } const cases[] = {
                {"four wrong, then right",
                 nullptr,
                 {"0000", "1111", "2222", "3333", kPin},
                 AskPasswordFlags(0),
                 0,
                 nullptr},
                {"$PIN wrong, four typed wrong",
                 "0000",
                 {"1111", "2222", "3333", "4444"},
                 AskPasswordFlags(0),
                 -EACCES,
                 nullptr},
                {"$PIN right", kPin, {}, ASK_PASSWORD_HEADLESS, 0, nullptr},
                {"headless, $PIN wrong",
                 "0000",
                 {},
                 ASK_PASSWORD_HEADLESS,
                 -ENOPKG,
                 "PIN querying disabled via 'headless' option. Use the '$PIN' environment variable."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // A new TPM and volume for each case, so wrong PINs do not add up across cases.
                // The default of 32 tries stays well above the five that one case can spend.
                with_volume([&](vxtest::Swtpm &tpm, Tpm2Context *ctx) {
                        Enrolled e;
                        ASSERT_NO_FATAL_FAILURE(enrol(ctx, kPin, Tpm2Flags(0), e));
                        OwnedCryptDevice cd = load();
                        Found f;
                        ASSERT_EQ(find(cd.get(), UINT32_MAX, 0, f), 0);
                        // enrol() got no other flags, so the PIN bit has to be the only one stored
                        // and read back.
                        EXPECT_EQ(f.flags, TPM2_FLAGS_USE_PIN);
                        std::string device = tpm.device();

                        // A new session has no controlling terminal, which lets the
                        // pseudo-terminal become one below. The PIN prompt then appears there and
                        // not on the terminal of whoever runs the tests.
                        vxtest::run_in_new_session([&] {
                                // A hangup of the controlling terminal sends SIGHUP to the session
                                // leader and would end it before the results are reported.
                                signal(SIGHUP, SIG_IGN);
                                vxtest::Pty pty;
                                ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                                ASSERT_EQ(dup2(pty.slave.get(), STDIN_FILENO), STDIN_FILENO);
                                std::vector<std::pair<std::string, std::string>> script;
                                // Pairs each answer with the prompt that has to appear first, so
                                // the next PIN is typed only after the previous one was turned
                                // down and the question came again.
                                for (const char *t : c.typed)
                                        script.emplace_back("Please enter TPM2 PIN:", std::string(t) + "\n");
                                vxtest::ScriptedTerminal terminal(pty.master.get(), script);
                                if (c.env)
                                        setenv("PIN", c.env, 1);

                                Key key;
                                int r = 0;
                                std::string log = vxtest::capture_log([&] {
                                        // ASK_PASSWORD_NO_AGENT keeps the question away from
                                        // password agents, leaving $PIN and the terminal as
                                        // sources.
                                        r = acquire(device, f, AskPasswordFlags(c.flags | ASK_PASSWORD_NO_AGENT),
                                                    &key.v);
                                });
                                EXPECT_EQ(r, c.want) << log;
                                EXPECT_EQ(getenv("PIN"), nullptr) << "taken out of the environment";
                                if (c.log) {
                                        EXPECT_LOGGED(log, c.log);
                                }
                                // A good result is confirmed by cryptsetup opening slot 1; after
                                // an error no key may be left in the output.
                                if (r == 0)
                                        EXPECT_TRUE(cryptsetup_accepts(key.v, 1));
                                else
                                        EXPECT_EQ(key.v.iov_base, nullptr);
                                std::string screen = terminal.output();
                                // A try with $PIN shows no prompt, so the count equals the typed
                                // answers alone: 0 for "$PIN right", 4 when a wrong $PIN is
                                // followed by four wrong answers.
                                size_t prompts = 0;
                                for (size_t i = screen.find("Please enter TPM2 PIN:"); i != std::string::npos;
                                     i = screen.find("Please enter TPM2 PIN:", i + 1))
                                        prompts++;
                                EXPECT_EQ(prompts, c.typed.size()) << screen;
                        });
                });
        }
}

TEST(CryptsetupTpm2, LockoutEndsAtOnce) {
        // The 1 passed at the end as max_tries makes the TPM lock after a single wrong PIN, where
        // the other tests allow 32.
        with_volume(
                [](vxtest::Swtpm &tpm, Tpm2Context *ctx) {
                        Enrolled e;
                        ASSERT_NO_FATAL_FAILURE(enrol(ctx, kPin, Tpm2Flags(0), e));
                        OwnedCryptDevice cd = load();
                        Found f;
                        ASSERT_EQ(find(cd.get(), UINT32_MAX, 0, f), 0);

                        // One wrong PIN spends the only try; then even the right one meets the lockout, and no
                        // second attempt is made (headless would refuse it).
                        Key key;
                        setenv("PIN", "0000", 1);
                        // The TPM turns the PIN down and headless forbids asking for another, so
                        // the result is -ENOPKG. The lockout itself shows up in the next call.
                        EXPECT_EQ(acquire(tpm.device(), f, ASK_PASSWORD_HEADLESS, &key.v), -ENOPKG);
                        // Set again because the first call took the variable out of the
                        // environment.
                        setenv("PIN", kPin, 1);
                        std::string log = vxtest::capture_log(
                                [&] { EXPECT_EQ(acquire(tpm.device(), f, ASK_PASSWORD_HEADLESS, &key.v), -ENOLCK); });
                        // That text would come from a second attempt looking for another PIN. Its
                        // absence shows that -ENOLCK ended the loop at once.
                        EXPECT_EQ(log.find("PIN querying disabled"), std::string::npos) << log;
                        EXPECT_EQ(key.v.iov_base, nullptr);
                },
                1);
}

// A key sealed under a pinseal policy only: the policy comes from "pinseal.json", whose NV index holds its digest.
TEST(CryptsetupTpm2, PinsealPolicyFromFile) {
        // Builds by hand what enrolment with a pinseal policy leaves behind. An NV index is
        // defined and filled with the policy for the current PCR 7, a secret is sealed to that
        // index, and "pinseal.json", key slot 1 and a token are written to match. enrol() does not
        // fit, since it binds the secret to the PCR value directly.
        with_volume([](vxtest::Swtpm &tpm, Tpm2Context *c) {
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(PCR7, TPM2_ALG_SHA256, &selection);
                Owned<Tpm2PCRValue, free> pcr7;
                size_t n7 = 0;
                ASSERT_EQ(tpm2_pcr_read(c, &selection, pcr7.put(), &n7), 0);
                // Used twice, for the prediction below and as "pcrValues" in the file. The digest
                // written to the NV index and the policy rebuilt at unlock therefore start from
                // the same PCR value.
                std::string values = R"([{"pcr":7,"values":[")" +
                                     vxtest::to_hex({pcr7.get()[0].value.buffer, pcr7.get()[0].value.size}) + R"("]}])";

                Tpm2PinsealPolicy pinseal = {.algorithm = TPM2_ALG_SHA256};
                OwnedJsonVariant prediction = vxtest::json_parse(values.c_str());
                ASSERT_EQ(tpm2_pcr_prediction_from_json(&pinseal.prediction, TPM2_ALG_SHA256, prediction.get()), 0);
                TPM2B_DIGEST super = {.size = 32}, write_policy = {.size = 32};
                // super is the digest for the predicted PCR values and becomes the content of the
                // NV index. write_policy is the separate condition for writing to that index: an
                // auth value.
                ASSERT_EQ(tpm2_calculate_policy_super_pcr(&pinseal.prediction, TPM2_ALG_SHA256, &super), 0);
                ASSERT_EQ(tpm2_calculate_policy_auth_value(&write_policy), 0);
                OwnedTpm2Handle nv, srk, encryption, write_session;
                TPM2B_NV_PUBLIC nv_public;
                // Defining the index also settles its number, which goes into pinseal.nv_index and
                // later into the file.
                ASSERT_EQ(tpm2_define_policy_nv_index(c, nullptr, 0, &write_policy, &pinseal.nv_index, nv.put(),
                                                      &nv_public),
                          0);
                ASSERT_GE(tpm2_get_or_create_srk(c, nullptr, nullptr, nullptr, nullptr, srk.put()), 0);
                ASSERT_EQ(tpm2_make_encryption_session(c, srk.get(), nullptr, encryption.put()), 0);
                ASSERT_EQ(tpm2_make_policy_session(c, srk.get(), encryption.get(), write_session.put()), 0);
                // The session has to meet the write policy before it is used. This step brings its
                // digest to the one in write_policy; without it the TPM would refuse the write
                // below.
                ASSERT_EQ(tpm2_policy_auth_value(c, write_session.get(), nullptr), 0);
                ASSERT_EQ(tpm2_write_policy_nv_index(c, write_session.get(), pinseal.nv_index, nv.get(), &super), 0);
                // Both sessions have done their work, and they are released here and not at the
                // end of the test, before the sealing starts.
                write_session.reset();
                encryption.reset();
                // nv_public was filled when the index was defined, before anything was written,
                // while the TPM sets this attribute at the first write. The attributes are part of
                // the index's name, and the name goes into the policy, so a public area without
                // the bit would give a policy that never matches.
                nv_public.nvPublic.attributes |= TPMA_NV_WRITTEN;
                ASSERT_EQ(tpm2_marshal_nv_public(&nv_public, &pinseal.nv_public.iov_base, &pinseal.nv_public.iov_len),
                          0);
                void *serialized = nullptr;
                size_t serialized_size = 0;
                // Serialised after the write, so the stored handle describes the index as it is
                // when the key is unlocked.
                ASSERT_EQ(tpm2_serialize(c, nv.get(), &serialized, &serialized_size), 0);
                std::string nv_handle(static_cast<char *>(serialized), serialized_size);
                // The buffer was allocated by the TSS library, so it goes back through that
                // library's own free function.
                sym_Esys_Free(serialized);

                Enrolled e;
                e.policy = {.size = 32};
                // No PCR values and no PIN: the NV index is the only condition. PCR 7 still
                // counts, but through the digest kept in the index, which can be replaced without
                // sealing the secret again.
                ASSERT_EQ(tpm2_calculate_sealing_policy(nullptr, 0, nullptr, false, &pinseal, &e.policy), 0);
                ASSERT_EQ(tpm2_seal(c, 0, &e.policy, 1, nullptr, &e.secret, &e.blobs, &e.n_blobs, &e.alg, &e.srk), 0);
                // Copied now, because the next call releases the contents of pinseal and the bytes
                // are needed for the file.
                std::string nv_public_bytes(static_cast<char *>(pinseal.nv_public.iov_base), pinseal.nv_public.iov_len);
                tpm2_pinseal_policy_done(&pinseal);

                auto b64 = [](const std::string &bytes) {
                        char *t = nullptr;
                        EXPECT_GT(base64mem(bytes.data(), bytes.size(), &t), 0);
                        std::string r = t ? t : "";
                        free(t);
                        return r;
                };
                // The file has to describe the same index and SRK as the sealed secret. Handles
                // and the public area are binary and stored as Base64, while the index is a plain
                // number.
                vxtest::write_file("/tmp/pinseal.json",
                                   R"({"pcrBank":"sha256","pcrValues":)" + values + R"(,"nvIndex":)" +
                                           std::to_string(pinseal.nv_index) + R"(,"nvHandle":")" + b64(nv_handle) +
                                           R"(","nvPublic":")" + b64(nv_public_bytes) + R"(","srkHandle":")" +
                                           b64(std::string(static_cast<char *>(e.srk.iov_base), e.srk.iov_len)) +
                                           R"(","pinPublic":"AA==","pinPrivate":"AA=="})");

                // Same steps as in enrol(): the raw secret goes to the next free slot, 1, opened
                // with the passphrase of slot 0.
                vxtest::write_file("/tmp/new", std::string(static_cast<char *>(e.secret.iov_base), e.secret.iov_len));
                int status = 0;
                std::string out =
                        vxtest::run_command(std::string("cryptsetup luksAddKey -q --pbkdf pbkdf2 "
                                                        "--pbkdf-force-iterations 1000 --key-file /tmp/pass ") +
                                                    kVolume + " /tmp/new 2>&1",
                                            &status);
                ASSERT_EQ(status, 0) << out;
                struct iovec known = {.iov_base = e.policy.buffer, .iov_len = e.policy.size};
                OwnedJsonVariant token;
                // The PCR mask is 0, since the secret is not bound to PCRs directly. The pinseal
                // flag is what makes unlocking look for the policy file.
                ASSERT_EQ(tpm2_make_luks2_json(1, 0, TPM2_ALG_SHA256, nullptr, 0, e.alg, e.blobs, e.n_blobs, &known, 1,
                                               nullptr, &e.srk, nullptr, TPM2_FLAGS_USE_PINSEAL, token.put()),
                          0);
                OwnedCryptDevice cd = load();
                ASSERT_EQ(cryptsetup_add_token_json(cd.get(), token.get()), 0);

                Found f;
                // A token with PCR mask 0 is found as well, so UINT32_MAX means "any mask" and not
                // "shares a bit with".
                ASSERT_EQ(find(cd.get(), UINT32_MAX, 0, f), 0);
                EXPECT_EQ(f.flags, TPM2_FLAGS_USE_PINSEAL);
                Key key;
                std::string log;
                log = vxtest::capture_log([&] {
                        EXPECT_EQ(acquire(tpm.device(), f, AskPasswordFlags(0), &key.v, "/tmp/pinseal.json"), 0);
                });
                EXPECT_TRUE(cryptsetup_accepts(key.v, 1)) << log;

                // Without the file nothing else has the policy.
                Key none;
                // The token, the TPM and the NV index are unchanged, so the missing file alone
                // makes the difference. No credential holds the policy either, which gives
                // -EREMOTE.
                EXPECT_EQ(acquire(tpm.device(), f, AskPasswordFlags(0), &none.v, "/tmp/missing.json"), -EREMOTE);
        });
}

TEST(CryptsetupTpm2, Exported) {
        // Looks the names up as plain text among the dynamic symbols, so a function that is hidden
        // or has a mangled C++ name would come back as null.
        for (const char *name :
             {"find_tpm2_auto_data", "acquire_tpm2_key", "tpm2_find_device_auto", "tpm2_list_devices"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
