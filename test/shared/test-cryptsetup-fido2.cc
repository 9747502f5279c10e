// Unlocking LUKS2 volumes through FIDO2 tokens on the stand-in security keys: the token fields and the requirement
// flags they give, the key accepted by cryptsetup itself, and the PINs from $PIN and a terminal, each tried once.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cryptsetup-fido2.h"
#include "environment.h"
#include "fido2-standin.h"
#include "files.h"
#include "hexdecoct.h"
#include "json-text.h"
#include "log-capture.h"
#include "memory-util.h"
#include "missing-peer.h"
#include "openssl-util.h"
#include "pseudo-terminal.h"
#include "sandbox.h"

namespace {

using fido2_standin::Bytes;
using fido2_standin::Key;
using fido2_standin::State;

constexpr char kVolume[] = "/tmp/volume.luks";
// The relying party expected in the recorded assertion when a token has no "fido2-rp" field.
constexpr char kRp[] = "io.vexmora.cryptsetup";
// The credential ID shared by make_key(), secret_of() and the tokens. It is the lookup key in
// Key::credentials, so these have to agree on it.
const Bytes kCid = {0xc1, 0xd2, 0x03, 0x04, 0x05};
const Bytes kSalt(32, 0x5a);

// Hands out the state inside the loaded libfido2, through which the tests plug in keys and read
// back the assertions made. The lookup runs once and is kept in a static; if it throws, the static
// stays uninitialised and the next call tries again.
State &standin() {
        static State *s = [] {
                EXPECT_EQ(dlopen_libfido2(), 0);
                // RTLD_NOLOAD gives a handle only to a library already in the process, so this is
                // the copy that dlopen_libfido2() loaded just before and that the code under test
                // uses. Loading a second copy would mean a second, unrelated state.
                void *dl = dlopen("libfido2.so.1", RTLD_NOW | RTLD_NOLOAD);
                auto get = reinterpret_cast<State *(*) ()>(dl ? dlsym(dl, "fido2_standin_state") : nullptr);
                // A real libfido2 has no such symbol. Stopping here keeps the tests from talking
                // to hardware keys.
                if (!get)
                        throw std::runtime_error("libfido2.so.1 is not the stand-in");
                return get();
        }();
        return *s;
}

// A key holding kCid, with a PIN when pin is not empty (then needed for the secret).
Key make_key(const std::string &pin = "") {
        Key k;
        k.path = "/dev/vxfido-a";
        k.options = {{"rk", true}, {"up", true}, {"clientPin", !pin.empty()}};
        k.pin = pin;
        // Ties the PIN to the secret as well: a key made with a PIN does not give its secret
        // without it, while one made with an empty PIN does.
        k.pin_for_secret = !pin.empty();
        std::array<uint8_t, 32> hmac_key;
        // A fixed pattern, so the secret can be worked out again in secret_of(). The bytes run 1,
        // 8, 15 and so on up to 31 * 7 + 1 = 218, which fits a byte without wrapping.
        for (size_t i = 0; i < hmac_key.size(); i++)
                hmac_key[i] = static_cast<uint8_t>(i * 7 + 1);
        k.credentials[kCid] = hmac_key;
        return k;
}

// Replaces the plugged-in keys and forgets the recorded assertions. The state lives as long as the
// process, so a test calls this before it looks at asserts or pins_sent(); an empty list means
// that no key is present. The keys are taken by value, which leaves the test's own copy usable for
// secret_of().
void plug(std::vector<Key> keys) {
        State &s = standin();
        s.keys = std::move(keys);
        s.manifest_result = FIDO_OK;
        s.failing_call.clear();
        s.asserts.clear();
}

// What the key answers for kSalt.
std::string secret_of(const Key &k) {
        // at() throws when the key lacks kCid, so a wrongly built key cannot pass as an empty
        // secret.
        const auto &hmac_key = k.credentials.at(kCid);
        struct iovec data = {const_cast<uint8_t *>(kSalt.data()), kSalt.size()};
        void *mac = nullptr;
        size_t n = 0;
        // The secret is the HMAC-SHA256 of the salt under the credential's own key. The PIN is no
        // part of it, so the expected value is the same with and without one.
        EXPECT_EQ(openssl_hmac_many("SHA256", hmac_key.data(), hmac_key.size(), &data, 1, &mac, &n), 0);
        std::string s(static_cast<char *>(mac), n);
        free(mac);
        return s;
}

// The PINs the keys were asked with, in order (assertions without one left out).
std::vector<std::string> pins_sent() {
        std::vector<std::string> v;
        for (const auto &c : standin().asserts)
                if (c.pin)
                        v.push_back(*c.pin);
        return v;
}

// Expects a positive length, so it is meant for non-empty input. On failure it records the error
// and returns an empty string, which lets the caller carry on to its own checks.
std::string b64(const Bytes &b) {
        char *s = nullptr;
        EXPECT_GT(base64mem(b.data(), b.size(), &s), 0);
        std::string r = s ? s : "";
        free(s);
        return r;
}

// A sandbox with a fresh session keyring, an empty credentials directory and no colors.
void in_prompt_sandbox(const std::function<void()> &body) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                // A null name joins a new anonymous session keyring, so nothing cached in the
                // keyring the tests were started with can answer a PIN question. The skip leaves
                // this lambda, so body does not run then.
                if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0, 0, 0) < 0)
                        GTEST_SKIP() << "no session keyring: " << strerror(errno);
                vxtest::make_dirs("/tmp/creds");
                vxtest::set_environment({"XDG_RUNTIME_DIR", "VEXMORA_COLORS", "COLORTERM", "PIN"},
                                        {{"CREDENTIALS_DIRECTORY", "/tmp/creds"},
                                         {"NO_COLOR", "1"},
                                         {"VEXMORA_EMOJI", "0"},
                                         {"TERM", "xterm-256color"}});
                body();
        });
}

// Runs body with a pseudo-terminal as controlling terminal, typing each answer once the PIN prompt shows; returns
// the number of prompts.
size_t on_terminal(const std::vector<std::string> &answers, const std::function<void()> &body) {
        size_t prompts = 0;
        vxtest::run_in_new_session([&] {
                // When its controlling terminal hangs up, a session leader gets SIGHUP, whose
                // default action would end the process before the results are reported.
                signal(SIGHUP, SIG_IGN);
                vxtest::Pty pty;
                // TIOCSCTTY works for a session leader that has no controlling terminal yet, which
                // is why this runs in a new session.
                ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                ASSERT_EQ(dup2(pty.slave.get(), STDIN_FILENO), STDIN_FILENO);
                std::vector<std::pair<std::string, std::string>> script;
                // One entry for each answer, so {"1111", "1234"} types the second PIN after the
                // prompt has shown again. With no answers nothing is typed.
                for (const auto &a : answers)
                        script.emplace_back("Please enter security token PIN:", a + "\n");
                vxtest::ScriptedTerminal terminal(pty.master.get(), script);
                body();
                (void) close(STDIN_FILENO);
                // Closes the second of the two slave descriptors opened here, stdin being the
                // first. A master sees the hangup only when no slave end is left open.
                pty.slave.reset();
                std::string out = terminal.output();
                size_t n = 0;
                for (size_t i = out.find("Please enter security token PIN:"); i != std::string::npos;
                     i = out.find("Please enter security token PIN:", i + 1))
                        n++;
                // Counts what was really shown, so a surplus prompt fails just as a missing one
                // does. The text on the terminal is printed with the failure.
                EXPECT_EQ(n, answers.size()) << out;
        });
        prompts = answers.size();
        return prompts;
}

// Outcome of one acquire() call. key stays empty unless r is zero or more; log is filled either
// way.
struct Result {
        int r = 0;
        std::string key, log;
};

// Runs acquire_fido2_key() for kCid and gathers its result, key and log. The salt comes from one
// source at a time: with a salt_file the pointer to kSalt is null, without one kSalt is passed
// directly. ASK_PASSWORD_NO_AGENT is added to the caller's flags in all cases, so a PIN question
// goes to the terminal and not to a password agent.
Result acquire(Fido2EnrollFlags required, AskPasswordFlags flags, const char *salt_file = nullptr,
               size_t salt_file_size = 0) {
        Result res;
        struct iovec salt = {const_cast<uint8_t *>(kSalt.data()), kSalt.size()};
        void *key = nullptr;
        size_t n = 0;
        res.log = vxtest::capture_log([&] {
                res.r = acquire_fido2_key("vol", nullptr, nullptr, nullptr, kCid.data(), kCid.size(), salt_file,
                                          salt_file_size, 0, salt_file ? nullptr : &salt, USEC_INFINITY, required,
                                          nullptr, AskPasswordFlags(flags | ASK_PASSWORD_NO_AGENT), &key, &n);
        });
        // On success the buffer belongs to the caller: it is copied for the comparison, then wiped
        // and freed. On failure no key may have been handed out.
        if (res.r >= 0) {
                res.key.assign(static_cast<char *>(key), n);
                erase_and_free(key);
        } else
                EXPECT_EQ(key, nullptr);
        return res;
}

TEST(CryptsetupFido2, TokenFields) {
        // Holds the two required fields and lacks the outer braces. The extra fields of a case
        // begin with a comma, so "{" + base + fields + "}" is valid JSON, also when fields is
        // empty.
        const std::string base = R"("type":"vexmora-fido2","keyslots":["0"],"fido2-credential":")" + b64(kCid) +
                                 R"(","fido2-salt":")" + b64(kSalt) + R"(")";
        struct Case {
                std::string fields;
                int want;
                // A boolean that is absent gives the "on demand" or "unset" flag, true gives the
                // plain flag and false gives neither. In the second case PIN is true, presence
                // false and UV true, which leaves FIDO2ENROLL_PIN | FIDO2ENROLL_UV.
                unsigned flags;
                const char *rp, *log;
        } const cases[] = {
                {"", 0, FIDO2ENROLL_PIN_ON_DEMAND | FIDO2ENROLL_UP_ON_DEMAND | FIDO2ENROLL_UV_UNSET, nullptr, nullptr},
                {R"(,"fido2-clientPin-required":true,"fido2-up-required":false,"fido2-uv-required":true,"fido2-rp":"x")",
                 0, FIDO2ENROLL_PIN | FIDO2ENROLL_UV, "x", nullptr},
                {R"(,"fido2-clientPin-required":false,"fido2-up-required":true)", 0,
                 FIDO2ENROLL_UP | FIDO2ENROLL_UV_UNSET, nullptr, nullptr},
                {R"(,"fido2-rp":7)", -EINVAL, 0, nullptr, "FIDO2 token data's 'fido2-rp' field is not a string."},
                {R"(,"fido2-up-required":"yes")", -EINVAL, 0, nullptr,
                 "FIDO2 token data's 'fido2-up-required' field is not a boolean."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.fields);
                OwnedJsonVariant v;
                ASSERT_EQ(vx_json_parse(("{" + base + c.fields + "}").c_str(), 0, v.put(), nullptr, nullptr), 0);
                struct iovec cid = {}, salt = {};
                // Preset values that no case expects from a successful parse, so an output that
                // was not written shows up. After an error rp has to be just as it was.
                const char *rp = "untouched";
                Fido2EnrollFlags flags = Fido2EnrollFlags(0xff);
                int r = 0;
                std::string log =
                        vxtest::capture_log([&] { r = fido2_parse_luks2_json(v.get(), &cid, &salt, &rp, &flags); });
                EXPECT_EQ(r, c.want);
                if (c.log) {
                        EXPECT_LOGGED(log, c.log);
                }
                if (r < 0) {
                        EXPECT_EQ(cid.iov_base, nullptr);
                        EXPECT_STREQ(rp, "untouched");
                        continue;
                }
                EXPECT_EQ(flags, c.flags);
                // EXPECT_STREQ takes two null pointers as equal, which covers the cases without
                // "fido2-rp". Unlike cid and salt, rp is not freed here, and it is read while v is
                // still alive.
                EXPECT_STREQ(rp, c.rp);
                EXPECT_EQ(
                        Bytes(static_cast<uint8_t *>(cid.iov_base), static_cast<uint8_t *>(cid.iov_base) + cid.iov_len),
                        kCid);
                EXPECT_EQ(salt.iov_len, kSalt.size());
                free(cid.iov_base);
                free(salt.iov_base);
        }

        // The two required fields.
        for (const char *json : {R"({"fido2-salt":"AAAA"})", R"({"fido2-credential":"AAAA"})",
                                 R"({"fido2-credential":"!!","fido2-salt":"AAAA"})"}) {
                OwnedJsonVariant v;
                ASSERT_EQ(vx_json_parse(json, 0, v.put(), nullptr, nullptr), 0);
                // The first two texts lack one field each; the third has both, but "!!" is not
                // Base64. Null output pointers are passed for everything, so the fields must be
                // checked even when nobody wants their values.
                std::string log = vxtest::capture_log([&] {
                        EXPECT_LT(fido2_parse_luks2_json(v.get(), nullptr, nullptr, nullptr, nullptr), 0) << json;
                });
                EXPECT_NE(log.find("fido2-"), std::string::npos) << log;
        }
}

// A volume made by cryptsetup whose key slot 1 opens with the key's secret, and FIDO2 tokens in its header.
void format_volume(const std::string &secret) {
        vxtest::write_file("/tmp/pass", "vx-test-passphrase");
        vxtest::write_file(kVolume, "");
        // 20 << 20 is 20 MiB, a sparse file with room for the 16 MiB that a LUKS2 header takes by
        // default.
        ASSERT_EQ(truncate(kVolume, 20 << 20), 0);
        int status = 0;
        // A fixed, low iteration count avoids the key derivation benchmark and keeps the repeated
        // unlocking quick.
        std::string opts = " -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file /tmp/pass ";
        std::string out = vxtest::run_command("cryptsetup luksFormat" + opts + kVolume + " 2>&1", &status);
        // A skip or a failed ASSERT leaves just this function. Callers therefore wrap the call in
        // ASSERT_NO_FATAL_FAILURE and then ask IsSkipped() before they use the volume.
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "cryptsetup luksFormat failed or is not installed: " << out;
        vxtest::write_file("/tmp/new", secret);
        // luksFormat took slot 0 for /tmp/pass, so the new key lands in slot 1, the one that the
        // tokens and cryptsetup_accepts() name.
        out = vxtest::run_command("cryptsetup luksAddKey" + opts + kVolume + " /tmp/new 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
}

// Asks cryptsetup itself whether the key opens slot 1. --test-passphrase checks the key without
// setting up a mapping, and the fixed slot keeps the passphrase in slot 0 from counting as a
// match.
bool cryptsetup_accepts(const std::string &key) {
        vxtest::write_file("/tmp/try", key);
        int status = 0;
        vxtest::run_command(std::string("cryptsetup open --test-passphrase --key-file /tmp/try --key-slot 1 ") +
                                    kVolume + " 2>&1",
                            &status);
        return status == 0;
}

// Tokens carry no requirement flags over: a first token that needs the user (and is refused, headless) leaves
// nothing for the second, which the key answers without.
TEST(CryptsetupFido2, TokensWalkedEachOnItsOwn) {
        in_prompt_sandbox([] {
                Key k = make_key();
                ASSERT_NO_FATAL_FAILURE(format_volume(secret_of(k)));
                if (testing::Test::IsSkipped())
                        return;
                plug({k});
                // Loads libcryptsetup at run time, so it comes before the first sym_crypt_ call.
                ASSERT_GE(dlopen_cryptsetup(), 0);
                OwnedCryptDevice cd;
                ASSERT_EQ(sym_crypt_init(cd.put(), kVolume), 0);
                ASSERT_EQ(sym_crypt_load(cd.get(), CRYPT_LUKS2, nullptr), 0);

                std::string common = R"("type":"vexmora-fido2","fido2-credential":")" + b64(kCid) +
                                     R"(","fido2-salt":")" + b64(kSalt) + R"(")";
                // The position in this array becomes the token number, and the walk goes by
                // number: 0 has a foreign type, 1 asks for PIN and presence, 2 has no key slot,
                // and 3 is usable without the user.
                const std::string tokens[] = {
                        R"({"type":"other","keyslots":["1"]})",
                        "{" + common + R"(,"keyslots":["1"],"fido2-clientPin-required":true,"fido2-up-required":true})",
                        "{" + common + R"(,"keyslots":[]})", // no key slot: skipped
                        "{" + common + R"(,"keyslots":["1"]})",
                };
                // libcryptsetup returns the token number on success, so each result must equal the
                // index asked for.
                for (size_t i = 0; i < std::size(tokens); i++)
                        ASSERT_EQ(sym_crypt_token_json_set(cd.get(), static_cast<int>(i), tokens[i].c_str()),
                                  static_cast<int>(i))
                                << tokens[i];

                void *key = nullptr;
                size_t n = 0;
                int r = 0;
                std::string log = vxtest::capture_log([&] {
                        // Headless refuses token 1, since nobody can be asked, and the walk has to
                        // go on. Requirement flags left over from it would make token 3 fail the
                        // same way, and r would not be 0.
                        r = acquire_fido2_key_auto(cd.get(), "vol", nullptr, nullptr, USEC_INFINITY, nullptr,
                                                   ASK_PASSWORD_HEADLESS, &key, &n);
                });
                ASSERT_EQ(r, 0) << log;
                std::string got(static_cast<char *>(key), n);
                erase_and_free(key);
                EXPECT_TRUE(cryptsetup_accepts(got));
                // Shows that the check can fail at all, so the success above means something.
                EXPECT_FALSE(cryptsetup_accepts("something else"));
                EXPECT_LOGGED(log, "Local verification is required to unlock this volume, but the 'headless' "
                                   "parameter was set.");
                EXPECT_LOGGED(log, "Failed to extract keyslot index from FIDO2 JSON data token 2, skipping");
                EXPECT_LOGGED(log, "Unlocked volume via automatically discovered security FIDO2 token.");
                // back() on an empty vector is undefined, hence the ASSERT before the last
                // assertion is looked at.
                ASSERT_FALSE(standin().asserts.empty());
                EXPECT_EQ(standin().asserts.back().rp, kRp);
                EXPECT_EQ(standin().asserts.back().up, FIDO_OPT_FALSE) << "presence only when the key insists";

                // Without a usable token, and with the key unplugged.
                plug({});
                // The tokens are still in the header and the key is gone, which is a state that
                // may change: -EAGAIN tells the caller to wait for the device and try again.
                log = vxtest::capture_log([&] {
                        EXPECT_EQ(acquire_fido2_key_auto(cd.get(), "vol", nullptr, nullptr, USEC_INFINITY, nullptr,
                                                         AskPasswordFlags(0), &key, &n),
                                  -EAGAIN);
                });
                EXPECT_LOGGED(log, "FIDO2 token does not exist, or UV is blocked.");
                // Null JSON removes a token. The ones left, 0 and 2, cannot be used, so waiting
                // for a key would not help and the result is -ENXIO.
                for (int i : {1, 3})
                        ASSERT_EQ(sym_crypt_token_json_set(cd.get(), i, nullptr), i);
                log = vxtest::capture_log([&] {
                        EXPECT_EQ(acquire_fido2_key_auto(cd.get(), "vol", nullptr, nullptr, USEC_INFINITY, nullptr,
                                                         AskPasswordFlags(0), &key, &n),
                                  -ENXIO);
                });
                EXPECT_LOGGED(log, "No valid FIDO2 token data found.");
        });
}

// Each PIN goes to the key once: known-wrong ones are not sent again, and three wrong ones end the attempt before
// the key's own retry counter runs out.
TEST(CryptsetupFido2, PinAttempts) {
        struct Case {
                const char *name;
                const char *env;
                // Answers for the terminal, one for each expected prompt. $PIN is tried before
                // them and counts as an attempt: in "three wrong" it uses up the first of three,
                // so two prompts follow and a third is never shown.
                std::vector<std::string> typed;
                AskPasswordFlags flags;
                int want;
                // The exact sequence the key must see. A PIN sent twice or in another order makes
                // the comparison fail.
                std::vector<std::string> sent;
                const char *log;
        } const cases[] = {
                {"$PIN right", "1234", {}, ASK_PASSWORD_HEADLESS, 0, {"1234"}, nullptr},
                {"$PIN wrong, then typed wrong and right",
                 "0000",
                 {"1111", "1234"},
                 AskPasswordFlags(0),
                 0,
                 {"0000", "1111", "1234"},
                 nullptr},
                {"typed right", nullptr, {"1234"}, AskPasswordFlags(0), 0, {"1234"}, nullptr},
                {"three wrong",
                 "0000",
                 {"1111", "2222"},
                 AskPasswordFlags(0),
                 -EPERM,
                 {"0000", "1111", "2222"},
                 "Too many wrong PINs, giving up."},
                {"headless, $PIN wrong",
                 "0000",
                 {},
                 ASK_PASSWORD_HEADLESS,
                 -ENOPKG,
                 {"0000"},
                 "PIN querying disabled via 'headless' option. Use the '$PIN' environment variable."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                in_prompt_sandbox([&] {
                        Key k = make_key("1234");
                        // Also clears the recorded assertions, so the PINs of the previous case do
                        // not show up in pins_sent().
                        plug({k});
                        on_terminal(c.typed, [&] {
                                if (c.env)
                                        setenv("PIN", c.env, 1);
                                // An assertion made without a PIN may come first here; pins_sent()
                                // leaves it out, so it does not disturb the expected list.
                                Result res = acquire(FIDO2ENROLL_PIN_ON_DEMAND | FIDO2ENROLL_UP_ON_DEMAND, c.flags);
                                EXPECT_EQ(res.r, c.want) << res.log;
                                // The variable is consumed by the attempt, whether the PIN was
                                // right or wrong, so it is not passed on to child processes.
                                EXPECT_EQ(getenv("PIN"), nullptr);
                                if (res.r == 0) {
                                        // A PIN unlocks the secret but does not enter into it, so
                                        // the expected value comes from the credential key and
                                        // kSalt alone.
                                        EXPECT_EQ(res.key, secret_of(k));
                                }
                                if (c.log) {
                                        EXPECT_LOGGED(res.log, c.log);
                                }
                                EXPECT_EQ(pins_sent(), c.sent);
                                EXPECT_EQ(res.log.find("1234"), std::string::npos) << "a PIN was logged";
                        });
                });
        }
}

TEST(CryptsetupFido2, RefusalsAndSaltFile) {
        in_prompt_sandbox([] {
                // The key has no PIN and would answer at once, so the refusals below can come from
                // the requested flags alone.
                Key k = make_key();
                plug({k});

                // Headless with a requirement refuses before the key is asked.
                for (Fido2EnrollFlags f : {FIDO2ENROLL_PIN, FIDO2ENROLL_UP, FIDO2ENROLL_UV}) {
                        Result res = acquire(f, ASK_PASSWORD_HEADLESS);
                        EXPECT_EQ(res.r, -ENOPKG);
                        EXPECT_LOGGED(res.log, "Local verification is required to unlock this volume");
                }
                // plug() emptied the list, so this shows that none of the three refused calls
                // reached the key.
                EXPECT_TRUE(standin().asserts.empty());

                // The salt from a file, whose size setting is ignored.
                vxtest::write_file("/tmp/salt", std::string(kSalt.begin(), kSalt.end()));
                // The file holds 32 bytes and the size given is 99. The secret matches the one for
                // the whole of kSalt, so the file's full content was used as the salt.
                Result res = acquire(Fido2EnrollFlags(0), AskPasswordFlags(0), "/tmp/salt", 99);
                ASSERT_EQ(res.r, 0) << res.log;
                EXPECT_EQ(res.key, secret_of(k));
                EXPECT_LOGGED(res.log, "Ignoring 'keyfile-size=' option for a FIDO2 salt file.");

                // No key plugged in yet.
                plug({});
                // An absent key is reported as -EAGAIN here too, as in the token walk, so both
                // ways in let the caller wait for the device.
                res = acquire(Fido2EnrollFlags(0), AskPasswordFlags(0));
                EXPECT_EQ(res.r, -EAGAIN);
        });
}

// dlsym() looks the names up as plain text among the dynamic symbols. A function that is hidden,
// or that has a mangled C++ name, would not be found.
TEST(CryptsetupFido2, Exported) {
        for (const char *name : {"acquire_fido2_key", "acquire_fido2_key_auto", "fido2_parse_luks2_json"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
