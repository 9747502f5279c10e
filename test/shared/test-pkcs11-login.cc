// Logging into PKCS#11 tokens: PIN pads, $PIN, prompts worded after the PIN state, wrong and locked PINs, and
// answers from the cache or a credential that are not fed to the token again once wrong.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/keyctl.h>

#include <string>
#include <vector>

#include "pkcs11-util.h"

#include "alloc-util.h"
#include "files.h"
#include "log-capture.h"
#include "memory-util.h"
#include "pkcs11-sandbox.h"
#include "poisoned.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using Calls = std::vector<std::string>;
using Script = std::vector<std::pair<std::string, std::string>>;

// The logins the module saw.
Calls logins(const vxtest::p11::State &st) {
        Calls v;
        for (const auto &c : st.calls)
                if (c.starts_with("C_Login"))
                        v.push_back(c);
        return v;
}

struct Login {
        int r;
        std::string used; // "(null)" for none
        std::string log;
};

Login login(const vxtest::ScriptedPkcs11 &mod, AskPasswordFlags flags, const char *credential = nullptr) {
        Login l{};
        CK_SESSION_HANDLE s = mod.open();
        CK_TOKEN_INFO info = mod.token_info();
        char *used = nullptr;
        l.log = vxtest::capture_log([&] {
                l.r = pkcs11_token_login(mod.m(), s, 1, &info, "vol", "icon", "pkcs11-pin", credential, USEC_INFINITY,
                                         flags, &used);
        });
        l.used = used ?: "(null)";
        erase_and_free(used);
        return l;
}

// Runs the login with the controlling terminal on a pseudo-terminal that answers as the script says; returns
// also what the terminal showed.
Login login_on_terminal(const vxtest::ScriptedPkcs11 &mod, const Script &script, AskPasswordFlags flags,
                        std::string &screen, const char *credential = nullptr) {
        // The terminal hangs up when its master closes at the end.
        signal(SIGHUP, SIG_IGN);
        vxtest::Pty pty;
        EXPECT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
        EXPECT_EQ(dup2(pty.slave.get(), STDIN_FILENO), STDIN_FILENO);
        vxtest::ScriptedTerminal term(pty.master.get(), script);
        Login l = login(mod, flags | ASK_PASSWORD_NO_AGENT, credential);
        screen = term.output();
        return l;
}

void add_cached_pins(const std::string &payload) {
        ASSERT_GE(syscall(SYS_add_key, "user", "pkcs11-pin", payload.data(), payload.size(),
                          static_cast<long>(KEY_SPEC_SESSION_KEYRING)),
                  0)
                << strerror(errno);
}

TEST(Pkcs11Login, ByPin) {
        struct Case {
                const char *name;
                CK_FLAGS flags;
                int max_tries, tries_left;
                const char *pin;
                int r;
                Calls calls;
        } cases[] = {
                {"PIN pad, a PIN given",
                 CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH,
                 0,
                 0,
                 "0000",
                 0,
                 {"C_Login pad"}},
                {"no login needed", 0, 0, 0, "0000", 0, {}},
                {"no PIN", CKF_LOGIN_REQUIRED, 0, 0, nullptr, -ENOANO, {}},
                {"right", CKF_LOGIN_REQUIRED, 3, 3, "1234", 0, {"C_Login 1234"}},
                {"wrong", CKF_LOGIN_REQUIRED, 3, 3, "4321", -ENOLCK, {"C_Login 4321"}},
                {"locked", CKF_LOGIN_REQUIRED, 3, 0, "1234", -EPERM, {"C_Login 1234"}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::ScriptedPkcs11 mod;
                mod.slot().token_flags = c.flags;
                mod.slot().max_tries = c.max_tries;
                mod.slot().tries_left = c.tries_left;
                CK_TOKEN_INFO info = mod.token_info();
                EXPECT_EQ(pkcs11_token_login_by_pin(mod.m(), mod.open(), &info, "scripted", c.pin,
                                                    c.pin ? strlen(c.pin) : 0),
                          c.r);
                EXPECT_EQ(logins(mod.state()), c.calls);
        }
}

TEST(Pkcs11Login, EnvironmentPin) {
        vxtest::run_in_child([] {
                // Taken for one attempt, and out of the environment then.
                vxtest::ScriptedPkcs11 mod;
                setenv("PIN", "1234", 1);
                Login l = login(mod, ASK_PASSWORD_HEADLESS);
                EXPECT_EQ(l.r, 0);
                EXPECT_EQ(l.used, "1234");
                EXPECT_EQ(getenv("PIN"), nullptr);
                EXPECT_LOGGED(l.log, "Successfully logged into security token 'scripted'.");

                // A PIN pad needs none and leaves it where it is; so does a token without login.
                for (CK_FLAGS flags : {CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH, CKF_RNG}) {
                        vxtest::ScriptedPkcs11 pad;
                        pad.slot().token_flags = flags;
                        setenv("PIN", "1234", 1);
                        l = login(pad, ASK_PASSWORD_HEADLESS);
                        EXPECT_EQ(l.r, 0);
                        EXPECT_EQ(l.used, "(null)");
                        EXPECT_STREQ(getenv("PIN"), "1234");
                }
                unsetenv("PIN");

                // Wrong, then nobody may be asked.
                vxtest::ScriptedPkcs11 wrong;
                setenv("PIN", "bad", 1);
                l = login(wrong, ASK_PASSWORD_HEADLESS);
                EXPECT_EQ(l.r, -ENOPKG);
                EXPECT_EQ(l.used, "(null)");
                EXPECT_EQ(getenv("PIN"), nullptr);
                EXPECT_EQ(logins(wrong.state()), Calls{"C_Login bad"});
                EXPECT_LOGGED(l.log, "PIN for token 'scripted' is incorrect, please try again.");
                EXPECT_LOGGED(l.log,
                              "PIN querying disabled via 'headless' option. Use the 'PIN' environment variable.");
        });
}

TEST(Pkcs11Login, LockedPinEndsAtOnce) {
        vxtest::run_in_child([] {
                vxtest::ScriptedPkcs11 mod;
                mod.slot().max_tries = 3;
                mod.slot().tries_left = 0;
                setenv("PIN", "1234", 1);
                // With nobody to ask, a second attempt would fail otherwise.
                Login l = login(mod, ASK_PASSWORD_NO_TTY | ASK_PASSWORD_NO_AGENT);
                EXPECT_EQ(l.r, -EPERM);
                EXPECT_EQ(logins(mod.state()), Calls{"C_Login 1234"});
                EXPECT_LOGGED(l.log, "PIN has been locked, please reset PIN of security token 'scripted'.");
        });
}

TEST(Pkcs11Login, ThreeWrongTypedPins) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &) {
                vxtest::run_in_new_session([] {
                        vxtest::ScriptedPkcs11 mod;
                        std::string screen;
                        Login l = login_on_terminal(mod,
                                                    {{"in order to unlock vol:", "one\n"},
                                                     {"in order to unlock vol (try #2):", "two\n"},
                                                     {"in order to unlock vol (try #3):", "three\n"}},
                                                    {}, screen);
                        EXPECT_EQ(l.r, -EPERM);
                        EXPECT_EQ(logins(mod.state()), (Calls{"C_Login one", "C_Login two", "C_Login three"}));
                        EXPECT_NE(screen.find("Please enter PIN for security token 'scripted' in order to unlock vol "
                                              "(try #3):"),
                                  std::string::npos)
                                << screen;
                        EXPECT_LOGGED(l.log, "Too many attempts to log into token 'scripted'.");
                });
        });
}

TEST(Pkcs11Login, PromptFollowsThePinState) {
        struct Case {
                int max_tries, tries_left;
                const char *prompt;
        } cases[] = {
                {0, 0, "Please enter PIN for security token 'scripted' in order to unlock vol:"},
                {3, 2,
                 "PIN has been entered incorrectly previously, please enter correct PIN for security token "
                 "'scripted' in order to unlock vol:"},
                {3, 1, "Please enter correct PIN for security token 'scripted' in order to unlock vol (final try):"},
        };
        vxtest::in_pkcs11_sandbox([&](vxtest::Sandbox &) {
                for (const Case &c : cases)
                        vxtest::run_in_new_session([&] {
                                SCOPED_TRACE(c.prompt);
                                vxtest::ScriptedPkcs11 mod;
                                mod.slot().max_tries = c.max_tries;
                                mod.slot().tries_left = c.tries_left;
                                std::string screen;
                                Login l = login_on_terminal(mod, {{c.prompt, "1234\n"}}, {}, screen);
                                EXPECT_EQ(l.r, 0);
                                EXPECT_EQ(l.used, "1234");
                                EXPECT_NE(screen.find(c.prompt), std::string::npos) << screen;
                        });
        });
}

TEST(Pkcs11Login, CandidatesInOrder) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &sb) {
                vxtest::ScriptedPkcs11 mod;
                vxtest::make_dirs(sb.root + "/creds");
                vxtest::write_file(sb.root + "/creds/pin", std::string("x\0y\0001234", 9));
                setenv("CREDENTIALS_DIRECTORY", (sb.root + "/creds").c_str(), 1);
                Login l = login(mod, ASK_PASSWORD_NO_TTY | ASK_PASSWORD_NO_AGENT, "pin");
                EXPECT_EQ(l.r, 0);
                EXPECT_EQ(l.used, "1234");
                EXPECT_EQ(logins(mod.state()), (Calls{"C_Login x", "C_Login y", "C_Login 1234"}));
        });
}

// A wrong PIN from the cache or a credential is not tried again: the next attempt asks the person.
TEST(Pkcs11Login, StaleAnswersAreNotRepeated) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &sb) {
                for (bool cached : {true, false})
                        vxtest::run_in_new_session([&] {
                                SCOPED_TRACE(cached ? "cache" : "credential");
                                vxtest::ScriptedPkcs11 mod;
                                if (cached)
                                        add_cached_pins("stale");
                                else {
                                        vxtest::make_dirs(sb.root + "/creds");
                                        vxtest::write_file(sb.root + "/creds/pin", "stale");
                                        setenv("CREDENTIALS_DIRECTORY", (sb.root + "/creds").c_str(), 1);
                                }
                                std::string screen;
                                Login l = login_on_terminal(mod, {{"(try #2):", "1234\n"}}, ASK_PASSWORD_ACCEPT_CACHED,
                                                            screen, cached ? nullptr : "pin");
                                EXPECT_EQ(l.r, 0);
                                EXPECT_EQ(logins(mod.state()), (Calls{"C_Login stale", "C_Login 1234"}));
                        });
        });
}

// On a final try only the first PIN of an answer is tried, and a cached answer is not taken for it.
TEST(Pkcs11Login, FinalTryIsSpentOnOnePin) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &) {
                vxtest::run_in_new_session([] {
                        vxtest::ScriptedPkcs11 mod;
                        mod.slot().max_tries = 3;
                        mod.slot().tries_left = 2;
                        add_cached_pins(std::string("a\0b\0c", 5));
                        std::string screen;
                        Login l = login_on_terminal(mod, {{"(final try):", "1234\n"}}, ASK_PASSWORD_ACCEPT_CACHED,
                                                    screen);
                        EXPECT_EQ(l.r, 0);
                        EXPECT_EQ(logins(mod.state()), (Calls{"C_Login a", "C_Login 1234"}));
                        EXPECT_LOGGED(l.log, "allows a final try only, not trying further PINs.");
                });

                // A token on its final try from the start asks the person, not the cache.
                vxtest::run_in_new_session([] {
                        vxtest::ScriptedPkcs11 mod;
                        mod.slot().max_tries = 3;
                        mod.slot().tries_left = 1;
                        add_cached_pins("old");
                        std::string screen;
                        Login l = login_on_terminal(mod, {{"(final try):", "1234\n"}}, ASK_PASSWORD_ACCEPT_CACHED,
                                                    screen);
                        EXPECT_EQ(l.r, 0);
                        EXPECT_EQ(logins(mod.state()), Calls{"C_Login 1234"});
                });
        });
}

TEST(Pkcs11Login, SoftHsmWrongPinThenRight) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &sb) {
                vxtest::SoftHsm hsm(sb);
                hsm.init_token("alpha");
                vxtest::run_in_new_session([] {
                        // softhsm2 reports the low count once a PIN was wrong: that wording wins over the try number.
                        struct Found {
                                int r = -EAGAIN;
                                std::string used;
                        } found;
                        signal(SIGHUP, SIG_IGN);
                        vxtest::Pty pty;
                        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                        ASSERT_EQ(dup2(pty.slave.get(), STDIN_FILENO), STDIN_FILENO);
                        vxtest::ScriptedTerminal term(
                                pty.master.get(),
                                {{"Please enter PIN for security token 'alpha' in order to unlock vol:", "000000\n"},
                                 {"PIN has been entered incorrectly previously, please enter correct PIN for security "
                                  "token 'alpha' in order to unlock vol:",
                                  std::string(vxtest::SoftHsm::kPin) + "\n"}});
                        int r = pkcs11_find_token(
                                "pkcs11:token=alpha",
                                [](CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot,
                                   const CK_SLOT_INFO *, const CK_TOKEN_INFO *info, P11KitUri *, void *userdata) {
                                        auto *f = static_cast<Found *>(userdata);
                                        char *used = nullptr;
                                        f->r = pkcs11_token_login(m, session, slot, info, "vol", nullptr, nullptr,
                                                                  nullptr, USEC_INFINITY, ASK_PASSWORD_NO_AGENT, &used);
                                        f->used = used ?: "";
                                        erase_and_free(used);
                                        return f->r;
                                },
                                &found);
                        EXPECT_EQ(r, 0);
                        EXPECT_EQ(found.used, vxtest::SoftHsm::kPin);
                        term.output();
                });
        });
}

} // namespace
