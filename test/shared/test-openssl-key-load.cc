// Loading keys and certificates made by the openssl command, from files and through the default provider's
// "file:" store, with the passphrases of encrypted keys asked through password prompting in a sandbox with a
// fresh session keyring.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <openssl/pem.h>
#include <openssl/ui.h>

#include "ask-password-sandbox.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "openssl-key-load.h"
#include "openssl-util.h"
#include "poisoned.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "socket-server.h"
#include "temp-dir.h"

namespace {

using OwnedCert = Owned<X509, X509_free>;

constexpr char kPassphrase[] = "vxtest-secret";

// Keys and a certificate made by openssl in dir: a plain and an encrypted private key, their public keys, the
// plain key encrypted with a cipher of the legacy provider, a certificate for the plain key, also in an
// encrypted PKCS#12 file, and a file that is no PEM at all.
struct Material {
        explicit Material(const std::string &dir) : dir(dir) {
                vxtest::run_command("cd " + dir +
                                    " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem"
                                    " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc"
                                    " -pass pass:" +
                                    kPassphrase +
                                    " -out enc.pem"
                                    " && openssl pkey -in key.pem -pubout -out key.pub"
                                    " && openssl pkey -in enc.pem -passin pass:" +
                                    kPassphrase +
                                    " -pubout -out enc.pub"
                                    " && openssl req -x509 -new -key key.pem -subj /CN=vxtest -days 1 -out cert.pem"
                                    " && openssl pkcs8 -topk8 -in key.pem -v2 bf-cbc -passout pass:" +
                                    kPassphrase +
                                    " -provider legacy -provider default -out legacy.pem"
                                    " && openssl pkcs12 -export -nokeys -in cert.pem -passout pass:" +
                                    kPassphrase +
                                    " -out cert.p12"
                                    " && chmod 0600 key.pem enc.pem legacy.pem 2>&1");
                vxtest::write_file(dir + "/garbage.pem", "-----BEGIN PRIVATE KEY-----\nnot base64\n", 0600);
        }
        std::string path(const std::string &name) const { return dir + "/" + name; }
        std::string uri(const std::string &name) const { return "file:" + path(name); }
        std::string dir;
};

// What a PEM writer of libcrypto writes.
template <class T>
std::string pem_of(int (*write)(BIO *, T *), T *object) {
        OwnedBio bio{BIO_new(BIO_s_mem())};
        EXPECT_EQ(write(bio.get(), object), 1);
        char *p;
        long n = BIO_get_mem_data(bio.get(), &p);
        return std::string(p, n);
}

std::string public_pem(EVP_PKEY *key) {
        return pem_of<const EVP_PKEY>(PEM_write_bio_PUBKEY, key);
}

std::string certificate_pem(X509 *cert) {
        return pem_of<const X509>(PEM_write_bio_X509, cert);
}

// The bridge that OpenSSL's default UI method carries, or NULL for any other method.
const void *default_bridge() {
        return UI_method_get_ex_data(UI_get_default_method(), 0);
}

struct Loaded {
        int r;
        OwnedEvpPkey key;
        OwnedOpenSSLAskPasswordUI ui;
        std::string log;
};

Loaded load_key(KeySourceType type, const char *source, const std::string &key, const AskPasswordRequest &req = {}) {
        Loaded l;
        vxtest::Poisoned<EVP_PKEY *> k;
        vxtest::Poisoned<OpenSSLAskPasswordUI *> ui;
        l.log = vxtest::capture_log(
                [&] { l.r = openssl_load_private_key(type, source, key.c_str(), &req, k.put(), ui.put()); });
        if (l.r < 0) {
                EXPECT_TRUE(k.untouched());
                EXPECT_TRUE(ui.untouched());
                return l;
        }
        l.key.reset(k.take());
        l.ui.reset(ui.take());
        return l;
}

// ---- Source arguments ----

TEST(OpensslSource, Arguments) {
        // Both parsers, by the type they give: a key's or a certificate's.
        const auto parse_key = [](const char *argument, char **source, int *type) {
                KeySourceType t;
                int r = parse_openssl_key_source_argument(argument, source, &t);
                if (r == 0)
                        *type = t;
                return r;
        };
        const auto parse_certificate = [](const char *argument, char **source, int *type) {
                CertificateSourceType t;
                int r = parse_openssl_certificate_source_argument(argument, source, &t);
                if (r == 0)
                        *type = t;
                return r;
        };
        struct {
                bool key;
                const char *argument;
                int r;
                int type;
                const char *source; // what is stored afterwards
        } const cases[] = {
                {true, "file", 0, OPENSSL_KEY_SOURCE_FILE, nullptr},
                {true, "engine:foo", 0, OPENSSL_KEY_SOURCE_ENGINE, "foo"},
                {true, "provider:pkcs11", 0, OPENSSL_KEY_SOURCE_PROVIDER, "pkcs11"},
                {true, "provider:a:b", 0, OPENSSL_KEY_SOURCE_PROVIDER, "a:b"},
                {true, "file:/etc/key.pem", -EINVAL, 0, "old"},
                {true, "engine", -EINVAL, 0, "old"},
                {true, "provider", -EINVAL, 0, "old"},
                {true, "provider:", -EINVAL, 0, "old"},
                {true, "Provider:pkcs11", -EINVAL, 0, "old"},
                {true, "", -EINVAL, 0, "old"},
                {false, "file", 0, OPENSSL_CERTIFICATE_SOURCE_FILE, nullptr},
                {false, "provider:pkcs11", 0, OPENSSL_CERTIFICATE_SOURCE_PROVIDER, "pkcs11"},
                {false, "engine:foo", -EINVAL, 0, "old"},
                {false, "file:/x", -EINVAL, 0, "old"},
                {false, "provider:", -EINVAL, 0, "old"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.key ? "key " : "certificate ") + c.argument);
                char *source = strdup("old");
                vxtest::Poisoned<int> type;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ((c.key ? parse_key : parse_certificate)(c.argument, &source, type.put()), c.r);
                });
                EXPECT_STREQ(source, c.source);
                if (c.r < 0) {
                        EXPECT_TRUE(type.untouched());
                        EXPECT_LOGGED(log, std::string(c.key ? "Invalid private key source '"
                                                             : "Invalid certificate source '") +
                                                   c.argument + "'");
                } else
                        EXPECT_EQ(type.take(), c.type);
                free(source);
        }
}

// ---- Private keys from files ----

TEST(OpensslLoadPrivateKey, FromFile) {
        vxtest::TempDir dir("key-load");
        Material m(dir.path());
        std::string pub = vxtest::read_file(m.path("key.pub"));

        Loaded l = load_key(OPENSSL_KEY_SOURCE_FILE, nullptr, m.path("key.pem"));
        ASSERT_EQ(l.r, 0) << l.log;
        EXPECT_EQ(public_pem(l.key.get()), pub);
        EXPECT_EQ(l.ui, nullptr);
        EXPECT_EQ(l.log.find("too permissive"), std::string::npos) << l.log;

        // Readable by others: it loads, with a warning.
        ASSERT_EQ(chmod(m.path("key.pem").c_str(), 0644), 0);
        l = load_key(OPENSSL_KEY_SOURCE_FILE, nullptr, m.path("key.pem"));
        ASSERT_EQ(l.r, 0) << l.log;
        EXPECT_EQ(public_pem(l.key.get()), pub);
        EXPECT_LOGGED(l.log, m.path("key.pem") + " has 0644 mode that is too permissive");

        // Relative to the working directory, or sent by a server on an AF_UNIX socket.
        vxtest::run_in_child([&] {
                ASSERT_EQ(chdir(dir.path().c_str()), 0);
                Loaded rel = load_key(OPENSSL_KEY_SOURCE_FILE, nullptr, "key.pem");
                ASSERT_EQ(rel.r, 0) << rel.log;
                EXPECT_EQ(public_pem(rel.key.get()), pub);
        });
        {
                vxtest::SocketServer server(m.path("key.sock"), vxtest::read_file(m.path("key.pem")));
                Loaded sock = load_key(OPENSSL_KEY_SOURCE_FILE, nullptr, m.path("key.sock"));
                ASSERT_EQ(sock.r, 0) << sock.log;
                EXPECT_EQ(public_pem(sock.key.get()), pub);
        }

        struct {
                const char *name;
                int r;
                const char *logged;
        } const failures[] = {
                {"missing.pem", -ENOENT, "Failed to read key file '"},
                {"garbage.pem", -EIO, "Failed to parse PEM private key: error:"},
                {"cert.pem", -EIO, "Failed to parse PEM private key: error:"},
        };
        for (const auto &c : failures) {
                SCOPED_TRACE(c.name);
                Loaded f = load_key(OPENSSL_KEY_SOURCE_FILE, "ignored", m.path(c.name));
                EXPECT_EQ(f.r, c.r);
                EXPECT_LOGGED(f.log, c.logged);
                EXPECT_EQ(f.log.find("from OpenSSL private key source"), std::string::npos) << f.log;
        }
}

// ---- Private keys through a provider ----

TEST(OpensslLoadPrivateKey, ThroughProviderWithBridge) {
        vxtest::TempDir dir("key-load");
        Material m(dir.path());

        Loaded l = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("key.pem"));
        ASSERT_EQ(l.r, 0) << l.log;
        EXPECT_EQ(public_pem(l.key.get()), vxtest::read_file(m.path("key.pub")));
        ASSERT_NE(l.ui, nullptr);
        EXPECT_EQ(UI_get_default_method(), l.ui->method);
        EXPECT_EQ(default_bridge(), l.ui.get());

        // Freeing it makes the console method the default again.
        l.ui.reset();
        EXPECT_EQ(UI_get_default_method(), UI_OpenSSL());
        EXPECT_EQ(openssl_ask_password_ui_free(nullptr), nullptr);
}

TEST(OpensslLoadPrivateKey, OneBridgeAtATime) {
        vxtest::TempDir dir("key-load");
        Material m(dir.path());

        Loaded first = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("key.pem"));
        ASSERT_EQ(first.r, 0) << first.log;
        for (KeySourceType type : {OPENSSL_KEY_SOURCE_PROVIDER, OPENSSL_KEY_SOURCE_ENGINE}) {
                Loaded second = load_key(type, "default", m.uri("key.pem"));
                EXPECT_EQ(second.r, -EBUSY);
                EXPECT_LOGGED(second.log, "Failed to allocate ask-password user interface: Device or resource busy");
                EXPECT_EQ(UI_get_default_method(), first.ui->method) << "the first bridge stays in place";
        }
        // A key from a file needs no bridge.
        Loaded file = load_key(OPENSSL_KEY_SOURCE_FILE, nullptr, m.path("key.pem"));
        EXPECT_EQ(file.r, 0) << file.log;

        first.ui.reset();
        Loaded again = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("key.pem"));
        EXPECT_EQ(again.r, 0) << again.log;
}

TEST(OpensslLoadPrivateKey, SourceFailures) {
        vxtest::TempDir dir("key-load");
        Material m(dir.path());
        struct {
                KeySourceType type;
                const char *source;
                std::string key;
                int r;
                std::string logged;
        } const cases[] = {
                {OPENSSL_KEY_SOURCE_PROVIDER, "vxtest-none", m.uri("key.pem"), -EIO,
                 "Failed to load OpenSSL provider 'vxtest-none'"},
                {OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("missing.pem"), -EIO,
                 "Failed to open OpenSSL store via '" + m.uri("missing.pem") + "'"},
                {OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("cert.pem"), -EIO,
                 "Failed to load OpenSSL store via '" + m.uri("cert.pem") + "'"},
                {OPENSSL_KEY_SOURCE_ENGINE, "vxtest-engine", m.path("key.pem"), -EOPNOTSUPP, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.key);
                Loaded l = load_key(c.type, c.source, c.key);
                EXPECT_EQ(l.r, c.r);
                EXPECT_LOGGED(l.log, c.logged);
                EXPECT_LOGGED(l.log, "Failed to load key '" + c.key + "' from OpenSSL private key source " + c.source +
                                             ": " + strerror(-c.r));
                EXPECT_EQ(UI_get_default_method(), UI_OpenSSL()) << "the bridge is gone";
        }
}

// The passphrase of an encrypted key comes from a credential, or from the kernel keyring cache.
TEST(OpensslLoadPrivateKey, PassphraseThroughPasswordPrompting) {
        vxtest::in_askpw_sandbox([](vxtest::Sandbox &) {
                Material m("/tmp");
                std::string pub = vxtest::read_file(m.path("enc.pub"));
                vxtest::make_dirs("/run/creds");
                vxtest::write_file("/run/creds/pin", kPassphrase, 0600);
                vxtest::write_file("/run/creds/wrong", "wrong", 0600);
                vxtest::write_file("/run/creds/two", std::string(kPassphrase) + '\0' + kPassphrase, 0600);
                setenv("CREDENTIALS_DIRECTORY", "/run/creds", 1);
                vxtest::add_user_key("vxtest-pin", kPassphrase);

                const AskPasswordRequest from_credential = {.credential = "pin"};
                const AskPasswordRequest from_cache = {.keyring = "vxtest-pin"};
                for (const AskPasswordRequest *req : {&from_credential, &from_cache}) {
                        SCOPED_TRACE(req->credential ?: req->keyring);
                        Loaded l = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("enc.pem"), *req);
                        ASSERT_EQ(l.r, 0) << l.log;
                        EXPECT_EQ(public_pem(l.key.get()), pub);
                }

                // The named provider is loaded: only the legacy one has the cipher of this key.
                Loaded without = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("legacy.pem"), from_credential);
                EXPECT_EQ(without.r, -EIO);
                Loaded legacy = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "legacy", m.uri("legacy.pem"), from_credential);
                ASSERT_EQ(legacy.r, 0) << legacy.log;
                EXPECT_EQ(public_pem(legacy.key.get()), vxtest::read_file(m.path("key.pub")));
                legacy.ui.reset();

                struct {
                        AskPasswordRequest req;
                        const char *logged;
                } const failures[] = {
                        {{.credential = "wrong"}, nullptr},
                        {{.credential = "two"}, "Expected only a single password/pin."},
                        // An agent question cannot hold a line break.
                        {{.id = "vxtest\nid"}, "Failed to query for PIN: Invalid argument"},
                };
                for (const auto &c : failures) {
                        SCOPED_TRACE(c.logged ?: "wrong");
                        Loaded l = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("enc.pem"), c.req);
                        EXPECT_EQ(l.r, -EIO);
                        if (c.logged) {
                                EXPECT_LOGGED(l.log, c.logged);
                        }
                        EXPECT_EQ(UI_get_default_method(), UI_OpenSSL());
                }
        });
}

// A passphrase typed on the terminal is cached, and the next prompt for the same key is answered from the cache.
TEST(OpensslLoadPrivateKey, TypedPassphraseIsCached) {
        vxtest::in_askpw_sandbox([](vxtest::Sandbox &) {
                Material m("/tmp");
                std::string pub = vxtest::read_file(m.path("enc.pub"));
                vxtest::run_in_new_session([&] {
                        signal(SIGHUP, SIG_IGN);
                        vxtest::Pty pty;
                        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                        ASSERT_EQ(dup2(pty.slave.get(), STDIN_FILENO), STDIN_FILENO);
                        const AskPasswordRequest req = {.keyring = "vxtest-typed"};
                        {
                                vxtest::ScriptedTerminal terminal(
                                        pty.master.get(),
                                        {{"(press TAB for no echo) ", std::string(kPassphrase) + "\n"}});
                                Loaded l = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("enc.pem"), req);
                                ASSERT_EQ(l.r, 0) << l.log;
                                EXPECT_EQ(public_pem(l.key.get()), pub);
                                // The prompt is the one OpenSSL composed.
                                EXPECT_NE(terminal.output().find("Enter pass phrase"), std::string::npos)
                                        << terminal.output();
                        }
                        EXPECT_EQ(vxtest::cached("vxtest-typed"), kPassphrase);

                        Loaded again = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("enc.pem"), req);
                        ASSERT_EQ(again.r, 0) << again.log;
                        EXPECT_EQ(public_pem(again.key.get()), pub);
                });
        });
}

// While a bridge exists every OpenSSL prompt of the process goes to it; strings other than prompts go to the
// console, which reads standard input without a controlling terminal.
TEST(OpensslLoadPrivateKey, BridgeAnswersEveryPrompt) {
        vxtest::in_askpw_sandbox([](vxtest::Sandbox &) {
                Material m("/tmp");
                vxtest::make_dirs("/run/creds");
                vxtest::write_file("/run/creds/pin", kPassphrase, 0600);
                setenv("CREDENTIALS_DIRECTORY", "/run/creds", 1);
                const AskPasswordRequest req = {.credential = "pin"};

                Loaded bridge = load_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("key.pem"), req);
                ASSERT_EQ(bridge.r, 0) << bridge.log;

                Loaded file = load_key(OPENSSL_KEY_SOURCE_FILE, nullptr, m.path("enc.pem"));
                ASSERT_EQ(file.r, 0) << file.log;
                EXPECT_EQ(public_pem(file.key.get()), vxtest::read_file(m.path("enc.pub")));

                // A certificate store that needs a passphrase asks the bridge too.
                OwnedCert cert;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(openssl_load_x509_certificate(OPENSSL_CERTIFICATE_SOURCE_PROVIDER, "default",
                                                                m.uri("cert.p12").c_str(), cert.put()),
                                  0);
                });
                ASSERT_NE(cert, nullptr) << log;
                EXPECT_EQ(certificate_pem(cert.get()), vxtest::read_file(m.path("cert.pem")));

                vxtest::run_in_new_session([] {
                        int p[2];
                        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                        OwnedFd rd(p[0]), wr(p[1]);
                        vxtest::write_all(wr.get(), std::string(kPassphrase) + "\n");
                        wr.reset();
                        ASSERT_EQ(dup2(rd.get(), STDIN_FILENO), STDIN_FILENO);

                        Owned<UI, UI_free> ui{UI_new()};
                        char answer[64] = {}, verified[64] = {};
                        ASSERT_GT(UI_add_input_string(ui.get(), "PIN:", 0, answer, 1, sizeof answer - 1), 0);
                        ASSERT_GT(UI_add_verify_string(ui.get(), "PIN:", 0, verified, 1, sizeof verified - 1, answer),
                                  0);
                        EXPECT_EQ(UI_process(ui.get()), 0);
                        EXPECT_STREQ(answer, kPassphrase);
                });
        });
}

// ---- Certificates ----

TEST(OpensslLoadCertificate, FromFileAndProvider) {
        vxtest::TempDir dir("key-load");
        Material m(dir.path());
        std::string pem = vxtest::read_file(m.path("cert.pem"));

        struct {
                CertificateSourceType type;
                const char *source;
                std::string certificate;
        } const loads[] = {
                {OPENSSL_CERTIFICATE_SOURCE_FILE, nullptr, m.path("cert.pem")},
                {OPENSSL_CERTIFICATE_SOURCE_PROVIDER, "default", m.uri("cert.pem")},
        };
        for (const auto &c : loads) {
                SCOPED_TRACE(c.certificate);
                OwnedCert cert;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(openssl_load_x509_certificate(c.type, c.source, c.certificate.c_str(), cert.put()),
                                  0);
                });
                ASSERT_NE(cert, nullptr) << log;
                EXPECT_EQ(certificate_pem(cert.get()), pem);
        }

        struct {
                CertificateSourceType type;
                const char *source;
                std::string certificate;
                int r;
                std::string logged;
        } const failures[] = {
                {OPENSSL_CERTIFICATE_SOURCE_FILE, nullptr, m.path("missing.pem"), -ENOENT,
                 "Failed to read certificate file '"},
                {OPENSSL_CERTIFICATE_SOURCE_FILE, nullptr, m.path("key.pem"), -EBADMSG,
                 "Failed to parse X.509 certificate: error:"},
                {OPENSSL_CERTIFICATE_SOURCE_PROVIDER, "vxtest-none", m.uri("cert.pem"), -EIO,
                 "Failed to load OpenSSL provider 'vxtest-none'"},
                {OPENSSL_CERTIFICATE_SOURCE_PROVIDER, "default", m.uri("key.pem"), -EIO,
                 "Failed to load OpenSSL store via '" + m.uri("key.pem") + "'"},
        };
        for (const auto &c : failures) {
                SCOPED_TRACE(c.certificate);
                vxtest::Poisoned<X509 *> cert;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(openssl_load_x509_certificate(c.type, c.source, c.certificate.c_str(), cert.put()),
                                  c.r);
                });
                EXPECT_TRUE(cert.untouched());
                EXPECT_LOGGED(log, c.logged);
                EXPECT_LOGGED(log, "Failed to load certificate '" + c.certificate +
                                           "' from OpenSSL certificate source " + (c.source ?: "none") + ": " +
                                           strerror(-c.r));
        }
}

// ---- The interface ----

using OpensslAskPasswordUiDeathTest = testing::Test;

TEST(OpensslAskPasswordUiDeathTest, FreeingABridgeThatIsNotTheDefault) {
        vxtest::TempDir dir("key-load");
        Material m(dir.path());
        EXPECT_DEATH(
                {
                        const AskPasswordRequest req = {};
                        EVP_PKEY *key;
                        OpenSSLAskPasswordUI *ui;
                        if (openssl_load_private_key(OPENSSL_KEY_SOURCE_PROVIDER, "default", m.uri("key.pem").c_str(),
                                                     &req, &key, &ui) == 0) {
                                UI_set_default_method(UI_OpenSSL());
                                openssl_ask_password_ui_free(ui);
                        }
                },
                vxtest::assertion_failed("UI_get_default_method() == ui->method"));
}

TEST(OpensslKeyLoad, Exported) {
        for (const char *name :
             {"parse_openssl_key_source_argument", "parse_openssl_certificate_source_argument",
              "openssl_load_private_key", "openssl_load_x509_certificate", "openssl_ask_password_ui_free"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
