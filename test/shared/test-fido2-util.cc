// FIDO2 keys: the binding (of the stand-in libfido2.so.1 of scripted keys on the library path, and of Debian's
// library in a process without it), device checks, discovery and listing, salts from files and sockets, the
// unlocking assertion and its retries, and enrolment with PINs from a credential and a pseudo-terminal.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "environment.h"
#include "fido2-standin.h"
#include "fido2-util.h"
#include "files.h"
#include "loaded-library.h"
#include "log-capture.h"
#include "log-listeners.h"
#include "memory-util.h"
#include "openssl-util.h"
#include "poisoned.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "socket-server.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using fido2_standin::AssertCall;
using fido2_standin::Bytes;
using fido2_standin::Key;
using fido2_standin::State;
using Options = std::vector<std::pair<std::string, bool>>;

constexpr char kProbeEnv[] = "VX_TEST_FIDO2_PROBE";
constexpr char kRp[] = "vexmora.test";

#define SLOT(name) std::pair<const char *, void *>(#name, reinterpret_cast<void *>(sym_##name))

std::vector<std::pair<const char *, void *>> slots() {
        return {
                SLOT(fido_assert_allow_cred),
                SLOT(fido_assert_free),
                SLOT(fido_assert_hmac_secret_len),
                SLOT(fido_assert_hmac_secret_ptr),
                SLOT(fido_assert_new),
                SLOT(fido_assert_set_clientdata_hash),
                SLOT(fido_assert_set_extensions),
                SLOT(fido_assert_set_hmac_salt),
                SLOT(fido_assert_set_rp),
                SLOT(fido_assert_set_up),
                SLOT(fido_assert_set_uv),
                SLOT(fido_cbor_info_extensions_len),
                SLOT(fido_cbor_info_extensions_ptr),
                SLOT(fido_cbor_info_free),
                SLOT(fido_cbor_info_new),
                SLOT(fido_cbor_info_options_len),
                SLOT(fido_cbor_info_options_name_ptr),
                SLOT(fido_cbor_info_options_value_ptr),
                SLOT(fido_cred_free),
                SLOT(fido_cred_id_len),
                SLOT(fido_cred_id_ptr),
                SLOT(fido_cred_new),
                SLOT(fido_cred_set_clientdata_hash),
                SLOT(fido_cred_set_extensions),
                SLOT(fido_cred_set_prot),
                SLOT(fido_cred_set_rk),
                SLOT(fido_cred_set_rp),
                SLOT(fido_cred_set_type),
                SLOT(fido_cred_set_user),
                SLOT(fido_cred_set_uv),
                SLOT(fido_dev_free),
                SLOT(fido_dev_get_assert),
                SLOT(fido_dev_get_cbor_info),
                SLOT(fido_dev_info_free),
                SLOT(fido_dev_info_manifest),
                SLOT(fido_dev_info_manufacturer_string),
                SLOT(fido_dev_info_new),
                SLOT(fido_dev_info_path),
                SLOT(fido_dev_info_product_string),
                SLOT(fido_dev_info_ptr),
                SLOT(fido_dev_is_fido2),
                SLOT(fido_dev_make_cred),
                SLOT(fido_dev_new),
                SLOT(fido_dev_open),
                SLOT(fido_dev_close),
                SLOT(fido_init),
                SLOT(fido_set_log_handler),
                SLOT(fido_strerr),
        };
}

#undef SLOT

// The stand-in's state, once it is bound.
State &standin() {
        static State *s = [] {
                EXPECT_EQ(dlopen_libfido2(), 0);
                void *dl = dlopen("libfido2.so.1", RTLD_NOW | RTLD_NOLOAD);
                EXPECT_NE(dl, nullptr) << dlerror();
                auto get = reinterpret_cast<State *(*) ()>(dl ? dlsym(dl, "fido2_standin_state") : nullptr);
                if (!get)
                        throw std::runtime_error("libfido2.so.1 is not the stand-in");
                return get();
        }();
        return *s;
}

// Plugs these keys in, forgetting what was asked before.
void plug(std::vector<Key> keys) {
        State &s = standin();
        s.keys = std::move(keys);
        s.manifest_result = FIDO_OK;
        s.failing_call.clear();
        s.asserts.clear();
        s.credentials.clear();
}

Key key(const std::string &path, Options options = {{"rk", true}, {"up", true}, {"clientPin", true}}) {
        Key k;
        k.path = path;
        k.options = std::move(options);
        return k;
}

// Whatever a call made of devices, assertions, credentials and lists is gone again.
void expect_released() {
        EXPECT_EQ(standin().live_objects, 0);
        EXPECT_EQ(standin().open_devices, 0);
}

const Bytes kCid = {0xc1, 0xd2, 0x03, 0x04, 0x05};

// A credential on the key, with a random key of its HMAC secret.
void give_credential(Key &k, const Bytes &id = kCid) {
        std::array<uint8_t, 32> hmac_key;
        for (auto &b : hmac_key)
                b = static_cast<uint8_t>(random());
        k.credentials[id] = hmac_key;
}

Bytes salt_of(char c) {
        return Bytes(FIDO2_SALT_SIZE, static_cast<uint8_t>(c));
}

std::string as_string(const void *p, size_t n) {
        return std::string(static_cast<const char *>(p), n);
}

// What the key with this credential answers for the salt: HMAC-SHA-256 of the salt under the credential's key.
std::string expected_secret(const Key &k, const Bytes &id, const Bytes &salt) {
        const auto &hmac_key = k.credentials.at(id);
        struct iovec data = {const_cast<uint8_t *>(salt.data()), salt.size()};
        void *mac = nullptr;
        size_t n = 0;
        EXPECT_EQ(openssl_hmac_many("SHA256", hmac_key.data(), hmac_key.size(), &data, 1, &mac, &n), 0);
        std::string s = as_string(mac, n);
        free(mac);
        return s;
}

const char *opt(fido_opt_t o) {
        return o == FIDO_OPT_TRUE ? "1" : o == FIDO_OPT_FALSE ? "0" : "-";
}

// Each assertion asked of the keys, as "<pin or -> up=<0|1|-> uv=<0|1|->".
std::vector<std::string> asked() {
        std::vector<std::string> v;
        for (const AssertCall &c : standin().asserts)
                v.push_back((c.pin ? *c.pin : "-") + " up=" + opt(c.up) + " uv=" + opt(c.uv));
        return v;
}

OwnedStrv strv_of(const std::vector<std::string> &v) {
        OwnedStrv l{strv_new(nullptr)};
        for (const auto &s : v)
                EXPECT_GE(strv_extend(inout(l), s.c_str()), 0);
        return l;
}

struct Secret {
        int r = 0;
        std::string secret;
        std::string log;
};

// fido2_use_hmac_hash() (any device when path is NULL), or the one-device form with `specific`.
Secret unlock(const char *path, const Bytes &salt, const std::vector<std::string> &pins, Fido2EnrollFlags flags,
              bool specific = false, const Bytes &cid = kCid) {
        Secret s;
        OwnedStrv l = strv_of(pins);
        vxtest::Poisoned<void *> hmac;
        vxtest::Poisoned<size_t> size;
        s.log = vxtest::capture_log([&] {
                s.r = specific ? fido2_use_hmac_hash_specific_token(path, kRp, salt.data(), salt.size(), cid.data(),
                                                                    cid.size(), l.get(), flags, hmac.put(), size.put())
                               : fido2_use_hmac_hash(path, kRp, salt.data(), salt.size(), cid.data(), cid.size(),
                                                     l.get(), flags, hmac.put(), size.put());
        });
        if (s.r < 0) {
                EXPECT_TRUE(hmac.untouched());
                EXPECT_TRUE(size.untouched());
        } else {
                size_t n = size.take();
                void *p = hmac.take();
                s.secret = as_string(p, n);
                erase_and_free(p);
        }
        expect_released();
        return s;
}

size_t count(const std::string &s, const std::string &what) {
        size_t n = 0;
        for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + what.size()))
                n++;
        return n;
}

// ---- Binding ----

TEST(Fido2Binding, BindsTheStandInAndRoutesItsLog) {
        State &s = standin();
        std::string stub = vxtest::real_path(VX_FIDO2_STANDIN_DIR "/libfido2.so.1");
        ASSERT_FALSE(stub.empty());
        auto all = slots();
        EXPECT_EQ(all.size(), 48u);
        for (auto &[name, f] : all) {
                SCOPED_TRACE(name);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(vxtest::library_of(f), stub);
        }
        EXPECT_EQ(s.log_handler, &fido_log_propagate_handler);

        // Every call, not only the first, turns libfido2's debug output on and takes it.
        s.init_flags = -1;
        s.log_handler = nullptr;
        ASSERT_EQ(dlopen_libfido2(), 0);
        EXPECT_EQ(s.init_flags, FIDO_DEBUG);
        EXPECT_EQ(s.log_handler, &fido_log_propagate_handler);

        plug({key("/dev/vxfido-a")});
        std::string log =
                vxtest::capture_log([] { EXPECT_EQ(check_device_is_fido2_with_hmac_secret("/dev/vxfido-a"), 1); });
        EXPECT_LOGGED(log, "libfido2: opening /dev/vxfido-a");
        log = vxtest::capture_log([] {
                log_set_max_level(LOG_INFO);
                EXPECT_EQ(check_device_is_fido2_with_hmac_secret("/dev/vxfido-a"), 1);
                fido_log_propagate_handler(nullptr);
        });
        EXPECT_EQ(log, "");
        log = vxtest::capture_log([] { fido_log_propagate_handler(nullptr); });
        EXPECT_LOGGED(log, "libfido2: \n");
        expect_released();
}

// Debian's library, in a process without the stand-in on its path and with a /dev of no keys.
TEST(Fido2Binding, DebianLibrary) {
        std::string self = vxtest::read_link("/proc/self/exe");
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        o.private_dev = true;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                int status = 0;
                std::string out = vxtest::run_command("env -u LD_LIBRARY_PATH " + std::string(kProbeEnv) + "=1 '" +
                                                              self + "' --gtest_filter='Fido2RealLibraryProbe.*' 2>&1",
                                                      &status);
                EXPECT_EQ(status, 0) << out;
                EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        });
}

// Only runs in the process that Fido2Binding.DebianLibrary starts.
TEST(Fido2RealLibraryProbe, NoDevice) {
        if (!getenv(kProbeEnv))
                GTEST_SKIP() << "run by Fido2Binding.DebianLibrary";

        ASSERT_EQ(dlopen_libfido2(), 0);
        std::string library = vxtest::library_of(reinterpret_cast<void *>(sym_fido_init));
        ASSERT_FALSE(library.empty());
        EXPECT_EQ(library.find(VX_FIDO2_STANDIN_DIR), std::string::npos) << library;
        for (auto &[name, f] : slots())
                EXPECT_EQ(vxtest::library_of(f), library) << name;

        // Each name is a function the library defines and exports: "Num: Value Size FUNC GLOBAL DEFAULT Ndx name".
        std::set<std::string> defined;
        std::istringstream syms(vxtest::run_command("readelf --dyn-syms -W '" + library + "'"));
        for (std::string line; std::getline(syms, line);) {
                std::istringstream fields(line);
                std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
                if (f.size() >= 8 && f[3] == "FUNC" && f[4] == "GLOBAL" && f[6] != "UND")
                        defined.insert(f[7].substr(0, f[7].find('@')));
        }
        for (auto &[name, f] : slots())
                EXPECT_TRUE(defined.contains(name)) << name;

        vxtest::Poisoned<char *, free> path;
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(fido2_find_device_auto(path.put()), -ENODEV); });
        EXPECT_LOGGED(log, "No FIDO devices found.");
        EXPECT_TRUE(path.untouched());
        EXPECT_EQ(fido2_have_device(nullptr), 0);

        testing::internal::CaptureStdout();
        log = vxtest::capture_log([] { EXPECT_EQ(fido2_list_devices(), 0); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_LOGGED(log, "No FIDO2 devices found.");
}

// ---- Devices ----

TEST(Fido2Devices, Discovery) {
        Key u2f = key("/dev/vxfido-u2f");
        u2f.fido2 = false;
        Key plain = key("/dev/vxfido-plain");
        plain.extensions = {"credProtect"};
        Key dead = key("/dev/vxfido-dead");
        dead.open_result = FIDO_ERR_RX;
        struct {
                const char *name;
                std::vector<Key> keys;
                int manifest_result;
                int r;
                const char *path;
                const char *message;
                int have;
        } const cases[] = {
                {"none", {}, FIDO_OK, -ENODEV, nullptr, "No FIDO devices found.", 0},
                {"internal error",
                 {key("/dev/vxfido-a")},
                 FIDO_ERR_INTERNAL,
                 -ENODEV,
                 nullptr,
                 "No FIDO devices found.",
                 0},
                {"enumeration fails",
                 {key("/dev/vxfido-a")},
                 FIDO_ERR_RX,
                 -EIO,
                 nullptr,
                 "Failed to enumerate FIDO devices: FIDO_ERR_RX",
                 -EIO},
                {"one", {key("/dev/vxfido-a")}, FIDO_OK, 0, "/dev/vxfido-a", nullptr, 1},
                {"u2f only",
                 {u2f},
                 FIDO_OK,
                 -EOPNOTSUPP,
                 nullptr,
                 "FIDO device discovered does not implement FIDO2 with 'hmac-secret' extension.",
                 1},
                {"no hmac-secret",
                 {plain},
                 FIDO_OK,
                 -EOPNOTSUPP,
                 nullptr,
                 "FIDO device discovered does not implement FIDO2 with 'hmac-secret' extension.",
                 1},
                {"two, one usable",
                 {key("/dev/vxfido-a"), u2f},
                 FIDO_OK,
                 -ENOTUNIQ,
                 nullptr,
                 "More than one FIDO device found.",
                 2},
                {"cannot open",
                 {dead},
                 FIDO_OK,
                 -EIO,
                 nullptr,
                 "Failed to open FIDO2 device /dev/vxfido-dead: FIDO_ERR_RX",
                 1},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                plug(c.keys);
                standin().manifest_result = c.manifest_result;
                vxtest::Poisoned<char *, free> path;
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_TRUE(vxtest::wrote(fido2_find_device_auto(path.put()), c.r, path, c.path)); });
                if (c.message) {
                        EXPECT_LOGGED(log, c.message);
                }
                EXPECT_EQ(standin().manifest_size, 64u);
                EXPECT_EQ(fido2_have_device(nullptr), c.have);
                expect_released();
        }

        vxtest::TempDir dir("vxtest-fido2");
        std::string there = dir.file("hidraw", "");
        EXPECT_EQ(fido2_have_device(there.c_str()), 1);
        EXPECT_EQ(fido2_have_device((dir / "gone").c_str()), 0);
        std::string log =
                vxtest::capture_log([&] { EXPECT_EQ(fido2_have_device((there + "/below").c_str()), -ENOTDIR); });
        EXPECT_LOGGED(log, "Failed to determine whether device '" + there + "/below' exists: Not a directory");
}

// What a key offers, as verify_features() reads it from an open device.
TEST(Fido2Devices, Features) {
        struct {
                const char *name;
                Options options;
                bool rk, client_pin, up, uv;
        } const cases[] = {
                {"none listed", {}, false, false, true, false},
                {"all", {{"rk", true}, {"clientPin", true}, {"up", true}, {"uv", true}}, true, true, true, true},
                {"listed off",
                 {{"rk", false}, {"clientPin", false}, {"up", false}, {"uv", false}},
                 false,
                 false,
                 false,
                 false},
                {"names are exact",
                 {{"RK", true}, {"clientpin", true}, {"Up", false}, {"uv ", true}},
                 false,
                 false,
                 true,
                 false},
                {"others ignored", {{"plat", true}, {"uv", true}}, false, false, true, true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                Key k = key("/dev/vxfido-a", c.options);
                plug({k});
                OwnedFidoDev d{sym_fido_dev_new()};
                ASSERT_EQ(sym_fido_dev_open(d.get(), "/dev/vxfido-a"), FIDO_OK);
                bool rk = !c.rk, client_pin = !c.client_pin, up = !c.up, uv = !c.uv;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(verify_features(d.get(), "/dev/vxfido-a", LOG_ERR, &rk, &client_pin, &up, &uv), 0);
                });
                EXPECT_EQ(rk, c.rk);
                EXPECT_EQ(client_pin, c.client_pin);
                EXPECT_EQ(up, c.up);
                EXPECT_EQ(uv, c.uv);
                EXPECT_LOGGED(log, "FIDO2 device implements extension: credProtect\n"
                                   "FIDO2 device implements extension: hmac-secret\n");
                for (const auto &[name, value] : c.options)
                        EXPECT_LOGGED(log, "FIDO2 device implements option " + name + ": " + (value ? "yes" : "no"));
                // The outputs are optional.
                EXPECT_EQ(verify_features(d.get(), "/dev/vxfido-a", LOG_ERR, nullptr, nullptr, nullptr, nullptr), 0);
        }

        Key k = key("/dev/vxfido-a");
        k.cbor_info_result = FIDO_ERR_RX;
        plug({k});
        OwnedFidoDev d{sym_fido_dev_new()};
        ASSERT_EQ(sym_fido_dev_open(d.get(), "/dev/vxfido-a"), FIDO_OK);
        std::string log = vxtest::capture_log([&] {
                EXPECT_EQ(verify_features(d.get(), "/dev/vxfido-a", LOG_DEBUG, nullptr, nullptr, nullptr, nullptr),
                          -EIO);
        });
        EXPECT_LOGGED(log, "Failed to get CBOR device info for /dev/vxfido-a: FIDO_ERR_RX");
        d.reset();
        expect_released();
}

// The check loads the library itself when it is the first call of the process.
TEST(Fido2Devices, HmacSecretCheckLoadsTheLibrary) {
        vxtest::run_in_child([] {
                ASSERT_EQ(dlopen("libfido2.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr) << "loaded before the test";
                EXPECT_EQ(check_device_is_fido2_with_hmac_secret("/dev/vxfido-a"), -EIO); // no key plugged yet
                plug({key("/dev/vxfido-a")});
                EXPECT_EQ(check_device_is_fido2_with_hmac_secret("/dev/vxfido-a"), 1);
        });
}

// A key that is no FIDO2 key, or lacks the extension, is "not usable" at the level the caller gives.
TEST(Fido2Devices, NotUsableLoggedAtTheCallersLevel) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                Key u2f = key("/dev/vxfido-u2f");
                u2f.fido2 = false;
                Key plain = key("/dev/vxfido-plain");
                plain.extensions = {};
                plug({u2f, plain});
                EXPECT_EQ(check_device_is_fido2_with_hmac_secret("/dev/vxfido-u2f"), 0);
                EXPECT_EQ(check_device_is_fido2_with_hmac_secret("/dev/vxfido-plain"), 0);
                EXPECT_EQ(fido2_is_cred_in_specific_token("/dev/vxfido-u2f", kRp, kCid.data(), kCid.size(),
                                                          Fido2EnrollFlags(0)),
                          0);
                expect_released();

                std::vector<std::pair<std::string, std::string>> seen;
                for (auto &r : journal.drain()) {
                        std::string msg = r.get("MESSAGE").value_or("");
                        if (msg.starts_with("Specified device") ||
                            msg.find("is not a FIDO2 device, or") != std::string::npos)
                                seen.emplace_back(r.get("PRIORITY").value_or(""), msg);
                }
                EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                                        {"7", "Specified device /dev/vxfido-u2f is not a FIDO2 device."},
                                        {"7", "Specified device /dev/vxfido-plain is a FIDO2 device, but does not "
                                              "support the required HMAC-SECRET extension."},
                                        {"3", "Specified device /dev/vxfido-u2f is not a FIDO2 device."},
                                        {"7", "/dev/vxfido-u2f is not a FIDO2 device, or it lacks the hmac-secret "
                                              "extension"},
                                }));
        });
}

TEST(Fido2Devices, List) {
        Key u2f = key("/dev/vxfido-u2f");
        u2f.fido2 = false;
        u2f.manufacturer = "Other Maker";
        u2f.product = "Old Key";
        plug({key("/dev/vxfido-a"), u2f});
        testing::internal::CaptureStdout();
        EXPECT_EQ(fido2_list_devices(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "PATH            MANUFACTURER PRODUCT      COMPATIBLE\n"
                                                          "/dev/vxfido-a   Vexmora Test Scripted Key yes\n"
                                                          "/dev/vxfido-u2f Other Maker  Old Key      no\n");
        expect_released();

        for (int manifest_result : {FIDO_OK, FIDO_ERR_INTERNAL}) {
                plug({});
                standin().manifest_result = manifest_result;
                testing::internal::CaptureStdout();
                std::string log = vxtest::capture_log([] { EXPECT_EQ(fido2_list_devices(), 0); });
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                EXPECT_LOGGED(log, "No FIDO2 devices found.");
        }
        standin().manifest_result = FIDO_ERR_RX;
        std::string log = vxtest::capture_log([] { EXPECT_EQ(fido2_list_devices(), -EIO); });
        EXPECT_LOGGED(log, "Failed to enumerate FIDO2 devices: FIDO_ERR_RX");

        // A key that can't be opened ends the listing.
        Key dead = key("/dev/vxfido-dead");
        dead.open_result = FIDO_ERR_RX;
        plug({key("/dev/vxfido-a"), dead});
        testing::internal::CaptureStdout();
        EXPECT_EQ(fido2_list_devices(), -EIO);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        expect_released();
}

TEST(Fido2Devices, Algorithms) {
        struct {
                const char *name;
                int r, cose;
        } const cases[] = {
                {"es256", 0, -7},      {"rs256", 0, -257},     {"eddsa", 0, -8}, {"ES256", -EINVAL, 0},
                {"EdDSA", -EINVAL, 0}, {"es256 ", -EINVAL, 0}, {"", -EINVAL, 0}, {nullptr, -EINVAL, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name ?: "NULL");
                vxtest::Poisoned<int> cose;
                EXPECT_EQ(parse_fido2_algorithm(c.name, cose.put()), c.r);
                EXPECT_TRUE(cose.after(c.r, c.cose));
                EXPECT_EQ(parse_fido2_algorithm(c.name, nullptr), c.r);
        }
}

// ---- Salts ----

std::string take(struct iovec &v) {
        std::string s = as_string(v.iov_base, v.iov_len);
        erase_and_free(v.iov_base);
        v = {};
        return s;
}

TEST(Fido2Salt, Generated) {
        struct iovec a = {}, b = {};
        ASSERT_EQ(fido2_generate_salt(&a), 0);
        ASSERT_EQ(fido2_generate_salt(&b), 0);
        EXPECT_EQ(a.iov_len, 32u);
        EXPECT_EQ(b.iov_len, 32u);
        EXPECT_NE(take(a), take(b));
}

TEST(Fido2Salt, File) {
        vxtest::TempDir dir("vxtest-fido2-salt");
        std::string bytes40;
        for (int i = 0; i < 40; i++)
                bytes40 += static_cast<char>(i);
        struct {
                const char *name;
                size_t size;
                uint64_t offset;
                int r;
                const char *message;
        } const cases[] = {
                {"exact", 32, 0, 0, nullptr},
                {"short", 31, 0, -EINVAL, "FIDO2 salt file must contain exactly 32 bytes."},
                {"long", 33, 0, -E2BIG, "FIDO2 salt file must contain exactly 32 bytes."},
                {"empty", 0, 0, -EINVAL, "FIDO2 salt file must contain exactly 32 bytes."},
                {"at an offset", 40, 8, 0, nullptr},
                {"short after the offset", 39, 8, -EINVAL, "FIDO2 salt file must contain exactly 32 bytes."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::string path = dir.file("salt", bytes40.substr(0, c.size), 0600);
                vxtest::Poisoned<struct iovec> salt;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(fido2_read_salt_file(path.c_str(), c.offset, "vxtest", "node", salt.put()), c.r);
                });
                if (c.r < 0) {
                        EXPECT_TRUE(salt.untouched());
                        EXPECT_LOGGED(log, c.message);
                        continue;
                }
                struct iovec v = salt.take();
                EXPECT_EQ(take(v), bytes40.substr(c.offset, 32));
        }

        std::string missing = dir / "missing";
        std::string log = vxtest::capture_log([&] {
                vxtest::Poisoned<struct iovec> salt;
                EXPECT_EQ(fido2_read_salt_file(missing.c_str(), 0, "vxtest", "node", salt.put()), -ENOENT);
                EXPECT_TRUE(salt.untouched());
        });
        EXPECT_LOGGED(log, "Reading FIDO2 salt file '" + missing + "' failed: No such file or directory");
}

// A socket serves the salt, and sees who asks for which.
TEST(Fido2Salt, Socket) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                std::string salt(32, 's');
                std::string path = "/tmp/salt.sock";
                vxtest::SocketServer server(path, salt);
                struct iovec v = {};
                ASSERT_EQ(fido2_read_salt_file(path.c_str(), 0, "vxtest", "cryptroot", &v), 0);
                EXPECT_EQ(take(v), salt);
                std::string peer = server.peer();
                ASSERT_FALSE(peer.empty());
                EXPECT_EQ(peer[0], '\0') << "an abstract name";
                size_t hex = peer.find_first_not_of("0123456789abcdef", 1);
                EXPECT_GT(hex, 1u) << peer.substr(1);
                EXPECT_EQ(peer.substr(hex), "/vxtest-fido2-salt/cryptroot") << peer.substr(1);
                EXPECT_TRUE(server.saw_end_of_sending());
        });
}

// ---- Unlocking ----

TEST(Fido2Unlock, ResultTable) {
        struct {
                int fido;
                int r;
                const char *message;
        } const cases[] = {
                {FIDO_OK, 0, nullptr},
                {FIDO_ERR_NO_CREDENTIALS, -EBADSLT, "Wrong security token; needed credentials not present on token."},
                {FIDO_ERR_PIN_REQUIRED, -ENOANO, "Security token requires PIN."},
                {FIDO_ERR_PIN_AUTH_BLOCKED, -EOWNERDEAD,
                 "PIN of security token is blocked, please remove/reinsert token."},
                {FIDO_ERR_UV_BLOCKED, -EOWNERDEAD,
                 "Verification of security token is blocked, please remove/reinsert token."},
                {FIDO_ERR_PIN_INVALID, -ENOLCK, "PIN of security token incorrect."},
                {FIDO_ERR_UP_REQUIRED, -EMEDIUMTYPE, "User presence required."},
                {FIDO_ERR_ACTION_TIMEOUT, -ENOSTR,
                 "Token action timeout. (User didn't interact with token quickly enough.)"},
                {FIDO_ERR_PIN_BLOCKED, -EIO, "Failed to ask token for assertion: FIDO_ERR_PIN_BLOCKED"},
                {FIDO_ERR_RX, -EIO, "Failed to ask token for assertion: FIDO_ERR_RX"},
        };
        standin();
        for (const auto &c : cases) {
                SCOPED_TRACE(c.fido);
                std::string log =
                        vxtest::capture_log([&] { EXPECT_EQ(fido2_common_assert_error_handle(c.fido), c.r); });
                if (c.message)
                        EXPECT_EQ(log, std::string(c.message) + "\n");
                else
                        EXPECT_EQ(log, "");
        }
}

// The assertions the secret takes, for what the key demands and the flags allow.
TEST(Fido2Unlock, Retries) {
        constexpr auto PIN = FIDO2ENROLL_PIN, UP = FIDO2ENROLL_UP, UV = FIDO2ENROLL_UV;
        constexpr auto PIN_OD = FIDO2ENROLL_PIN_ON_DEMAND, UP_OD = FIDO2ENROLL_UP_ON_DEMAND;
        const Options uv_key = {{"rk", true}, {"up", true}, {"clientPin", true}, {"uv", true}};
        struct Case {
                const char *name;
                Fido2EnrollFlags flags;
                std::vector<std::string> pins;
                bool pin_for_secret = false;
                int presence_off_result = FIDO_OK;
                std::deque<int> script = {};
                Options options = {}; // none: those of key()
                int r = 0;
                std::vector<std::string> asked = {};
                const char *message = nullptr;
                int retries_left = 8;
        };
        const Case cases[] = {
                {"PIN on demand, the second candidate right",
                 PIN_OD,
                 {"1111", "1234"},
                 true,
                 FIDO_OK,
                 {},
                 {},
                 0,
                 {"- up=0 uv=-", "1111 up=0 uv=-", "1234 up=0 uv=-"},
                 nullptr,
                 8},
                {"PIN on demand, no candidates",
                 PIN_OD,
                 {},
                 true,
                 FIDO_OK,
                 {},
                 {},
                 -ENOANO,
                 {"- up=0 uv=-"},
                 "Security token requires PIN."},
                {"PIN demanded, not on demand",
                 Fido2EnrollFlags(0),
                 {"1234"},
                 true,
                 FIDO_OK,
                 {},
                 {},
                 -ENOANO,
                 {"- up=0 uv=-"},
                 "Security token requires PIN."},
                {"PIN required, the first candidate right",
                 PIN,
                 {"1234", "1111"},
                 true,
                 FIDO_OK,
                 {},
                 {},
                 0,
                 {"1234 up=0 uv=-"}},
                {"PIN required, no candidates",
                 PIN,
                 {},
                 true,
                 FIDO_OK,
                 {},
                 {},
                 -ENOANO,
                 {},
                 "Security token requires PIN."},
                {"three wrong PINs end it",
                 PIN,
                 {"1", "2", "3", "4", "1234"},
                 true,
                 FIDO_OK,
                 {},
                 {},
                 -ENOLCK,
                 {"1 up=0 uv=-", "2 up=0 uv=-", "3 up=0 uv=-"},
                 "PIN of security token incorrect.",
                 5},
                {"key asks again with a PIN",
                 PIN,
                 {"1234"},
                 true,
                 FIDO_OK,
                 {FIDO_ERR_PIN_REQUIRED},
                 {},
                 -EINVAL,
                 {"1234 up=0 uv=-"},
                 "Token asks for PIN but one was already supplied."},
                {"presence on demand after an unsupported option",
                 UP_OD,
                 {},
                 false,
                 FIDO_ERR_UNSUPPORTED_OPTION,
                 {},
                 {},
                 0,
                 {"- up=0 uv=-", "- up=1 uv=-"},
                 "Got unsupported option error when user presence test is turned off. Trying with user presence "
                 "test turned on."},
                {"presence on demand",
                 UP_OD,
                 {},
                 false,
                 FIDO_ERR_UP_REQUIRED,
                 {},
                 {},
                 0,
                 {"- up=0 uv=-", "- up=1 uv=-"},
                 "Please confirm presence on security to unlock."},
                {"presence demanded, not on demand",
                 Fido2EnrollFlags(0),
                 {},
                 false,
                 FIDO_ERR_UP_REQUIRED,
                 {},
                 {},
                 -EMEDIUMTYPE,
                 {"- up=0 uv=-"},
                 "User presence required."},
                {"unsupported option, not on demand",
                 Fido2EnrollFlags(0),
                 {},
                 false,
                 FIDO_ERR_UNSUPPORTED_OPTION,
                 {},
                 {},
                 -EIO,
                 {"- up=0 uv=-"},
                 "Failed to ask token for assertion: FIDO_ERR_UNSUPPORTED_OPTION"},
                {"presence demanded again",
                 UP_OD,
                 {},
                 false,
                 FIDO_OK,
                 {FIDO_ERR_UP_REQUIRED, FIDO_ERR_UP_REQUIRED},
                 {},
                 -EINVAL,
                 {"- up=0 uv=-", "- up=1 uv=-"},
                 "Token asks for user presence test but was already enabled."},
                {"presence required",
                 UP,
                 {},
                 false,
                 FIDO_ERR_UP_REQUIRED,
                 {},
                 {},
                 0,
                 {"- up=1 uv=-"},
                 "Please confirm presence on security token to unlock."},
                {"PIN and presence on demand",
                 PIN_OD | UP_OD,
                 {"1111", "1234"},
                 true,
                 FIDO_ERR_UP_REQUIRED,
                 {},
                 {},
                 0,
                 {"- up=0 uv=-", "1111 up=0 uv=-", "1234 up=0 uv=-", "1111 up=1 uv=-", "1234 up=1 uv=-"},
                 nullptr,
                 8},
                {"verification required",
                 UV,
                 {},
                 false,
                 FIDO_OK,
                 {},
                 uv_key,
                 0,
                 {"- up=0 uv=1"},
                 "Please verify user on security token to unlock."},
                {"verification off", Fido2EnrollFlags(0), {}, false, FIDO_OK, {}, uv_key, 0, {"- up=0 uv=0"}},
                {"verification left alone", FIDO2ENROLL_UV_UNSET, {}, false, FIDO_OK, {}, uv_key, 0, {"- up=0 uv=-"}},
                {"no presence option",
                 Fido2EnrollFlags(0),
                 {},
                 false,
                 FIDO_OK,
                 {},
                 {{"up", false}},
                 0,
                 {"- up=- uv=-"}},
                {"PIN the key lacks",
                 PIN,
                 {"1234"},
                 false,
                 FIDO_OK,
                 {},
                 {{"clientPin", false}},
                 -EHWPOISON,
                 {},
                 "PIN required to unlock, but FIDO2 device /dev/vxfido-a does not support it."},
                {"presence the key lacks",
                 UP,
                 {},
                 false,
                 FIDO_OK,
                 {},
                 {{"up", false}},
                 -EHWPOISON,
                 {},
                 "User presence test required to unlock, but FIDO2 device /dev/vxfido-a does not support it."},
                {"verification the key lacks",
                 UV,
                 {},
                 false,
                 FIDO_OK,
                 {},
                 {},
                 -EHWPOISON,
                 {},
                 "User verification required to unlock, but FIDO2 device /dev/vxfido-a does not support it."},
                {"PIN demanded by a key without",
                 PIN_OD,
                 {"1234"},
                 true,
                 FIDO_OK,
                 {},
                 {{"clientPin", false}},
                 -EINVAL,
                 {"- up=0 uv=-"},
                 "Token asks for PIN but doesn't advertise 'clientPin' feature."},
                {"timeout",
                 Fido2EnrollFlags(0),
                 {},
                 false,
                 FIDO_OK,
                 {FIDO_ERR_ACTION_TIMEOUT},
                 {},
                 -ENOSTR,
                 {"- up=0 uv=-"},
                 "Token action timeout. (User didn't interact with token quickly enough.)"},
                {"wrong key",
                 Fido2EnrollFlags(0),
                 {},
                 false,
                 FIDO_OK,
                 {FIDO_ERR_NO_CREDENTIALS},
                 {},
                 -EBADSLT,
                 {"- up=0 uv=-"},
                 "Wrong security token; needed credentials not present on token."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                Key k = c.options.empty() ? key("/dev/vxfido-a") : key("/dev/vxfido-a", c.options);
                k.pin = "1234";
                k.pin_for_secret = c.pin_for_secret;
                k.presence_off_result = c.presence_off_result;
                k.assert_script = c.script;
                give_credential(k);
                plug({k});
                Bytes salt = salt_of('a');
                Secret s = unlock("/dev/vxfido-a", salt, c.pins, c.flags, true);
                EXPECT_EQ(s.r, c.r) << s.log;
                EXPECT_EQ(asked(), c.asked);
                if (c.message) {
                        EXPECT_LOGGED(s.log, c.message);
                        EXPECT_EQ(count(s.log, c.message), 1u) << s.log;
                }
                if (c.r == 0) {
                        EXPECT_EQ(s.secret, expected_secret(k, kCid, salt));
                }
                EXPECT_EQ(standin().keys[0].pin_retries, c.retries_left);
                for (const auto &pin : c.pins) {
                        if (pin.size() >= 4) {
                                EXPECT_EQ(s.log.find(pin), std::string::npos) << "a PIN was logged";
                        }
                }
        }
}

TEST(Fido2Unlock, AssertionSetUpFailures) {
        struct {
                const char *call;
                const char *message;
        } const cases[] = {
                {"fido_assert_set_extensions",
                 "Failed to enable HMAC-SECRET extension on FIDO2 assertion: FIDO_ERR_INTERNAL"},
                {"fido_assert_set_hmac_salt", "Failed to set salt on FIDO2 assertion: FIDO_ERR_INTERNAL"},
                {"fido_assert_set_rp", "Failed to set FIDO2 assertion ID: FIDO_ERR_INTERNAL"},
                {"fido_assert_set_clientdata_hash",
                 "Failed to set FIDO2 assertion client data hash: FIDO_ERR_INTERNAL"},
                {"fido_assert_allow_cred", "Failed to add FIDO2 assertion credential ID: FIDO_ERR_INTERNAL"},
                {"fido_assert_set_up", "Failed to disable FIDO2 user presence test: FIDO_ERR_INTERNAL"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.call);
                Key k = key("/dev/vxfido-a");
                give_credential(k);
                plug({k});
                standin().failing_call = c.call;
                Secret s = unlock("/dev/vxfido-a", salt_of('a'), {}, Fido2EnrollFlags(0), true);
                EXPECT_EQ(s.r, -EIO);
                EXPECT_LOGGED(s.log, c.message);
                EXPECT_TRUE(standin().asserts.empty());
        }

        Key k = key("/dev/vxfido-a");
        give_credential(k);
        k.omit_secret = true;
        plug({k});
        Secret s = unlock("/dev/vxfido-a", salt_of('a'), {}, Fido2EnrollFlags(0), true);
        EXPECT_EQ(s.r, -EIO);
        EXPECT_LOGGED(s.log, "Failed to retrieve HMAC secret.");

        plug({k});
        standin().failing_call = "fido_assert_new";
        s = unlock("/dev/vxfido-a", salt_of('a'), {}, Fido2EnrollFlags(0), true);
        EXPECT_EQ(s.r, -ENOMEM);
}

TEST(Fido2Unlock, EmojiOpenTouchNotices) {
        for (const char *emoji : {"1", "0"}) {
                vxtest::run_in_child([emoji] {
                        setenv("VEXMORA_EMOJI", emoji, 1);
                        Key k = key("/dev/vxfido-a");
                        give_credential(k);
                        plug({k});
                        Secret s = unlock("/dev/vxfido-a", salt_of('a'), {}, FIDO2ENROLL_UP, true);
                        EXPECT_EQ(s.r, 0);
                        std::string prefix = std::string(emoji) == "1" ? "\U0001f446 " : "";
                        EXPECT_LOGGED(s.log, "\n" + prefix + "Please confirm presence on security token to unlock.\n");
                });
        }
}

// The pre-flight asks without a PIN and without a touch.
TEST(Fido2Unlock, PreFlight) {
        const Options uv_key = {{"up", true}, {"uv", true}};
        struct {
                const char *name;
                bool holds;
                Options options;
                Fido2EnrollFlags flags;
                std::deque<int> script;
                int r;
                std::vector<std::string> asked;
        } const cases[] = {
                {"holds it", true, {{"up", true}}, Fido2EnrollFlags(0), {}, 1, {"- up=0 uv=-"}},
                {"doesn't", false, {{"up", true}}, Fido2EnrollFlags(0), {}, 0, {"- up=0 uv=-"}},
                {"no presence option", true, {{"up", false}}, Fido2EnrollFlags(0), {}, 1, {"- up=- uv=-"}},
                {"verification required", false, uv_key, FIDO2ENROLL_UV, {}, 1, {}},
                {"verification not required", false, uv_key, FIDO2ENROLL_PIN, {}, 0, {"- up=0 uv=-"}},
                {"key fails", true, {}, Fido2EnrollFlags(0), {FIDO_ERR_PIN_AUTH_BLOCKED}, -EOWNERDEAD, {"- up=0 uv=-"}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                Key k = key("/dev/vxfido-a", c.options);
                if (c.holds)
                        give_credential(k);
                k.assert_script = c.script;
                plug({k});
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(fido2_is_cred_in_specific_token("/dev/vxfido-a", kRp, kCid.data(), kCid.size(),
                                                                  c.flags),
                                  c.r);
                });
                EXPECT_EQ(asked(), c.asked);
                for (const AssertCall &a : standin().asserts) {
                        EXPECT_EQ(a.extensions, 0);
                        EXPECT_EQ(a.rp, kRp);
                        EXPECT_EQ(a.client_data_hash, Bytes(32, 0));
                        EXPECT_EQ(a.allowed, std::vector<Bytes>{kCid});
                }
                if (c.asked.empty()) {
                        EXPECT_LOGGED(log, "Pre-flight requests with UV are unsupported, device: /dev/vxfido-a");
                }
                expect_released();
        }
}

TEST(Fido2Unlock, AnyDevice) {
        Bytes salt = salt_of('x');

        // Of two keys, the one without the credential is skipped at the pre-flight.
        Key a = key("/dev/vxfido-a"), b = key("/dev/vxfido-b");
        give_credential(b);
        plug({a, b});
        Secret s = unlock(nullptr, salt, {}, FIDO2ENROLL_UP);
        ASSERT_EQ(s.r, 0) << s.log;
        EXPECT_EQ(s.secret, expected_secret(b, kCid, salt));
        EXPECT_EQ(asked(), (std::vector<std::string>{"- up=0 uv=-", "- up=0 uv=-", "- up=1 uv=-"}));
        EXPECT_EQ(standin().asserts[0].path, "/dev/vxfido-a");
        EXPECT_EQ(standin().asserts[0].result, FIDO_ERR_NO_CREDENTIALS);
        EXPECT_EQ(standin().asserts[2].path, "/dev/vxfido-b");
        EXPECT_EQ(standin().asserts[2].salt, salt);
        EXPECT_EQ(standin().asserts[2].extensions, FIDO_EXT_HMAC_SECRET);
        EXPECT_LOGGED(s.log, "The credential is not in the token /dev/vxfido-a, skipping.");

        // A key that passes the pre-flight but says it lacks the credential is passed over too.
        Key c = key("/dev/vxfido-c");
        give_credential(c);
        c.assert_script = {FIDO_OK, FIDO_ERR_NO_CREDENTIALS};
        plug({c, b});
        s = unlock(nullptr, salt, {}, Fido2EnrollFlags(0));
        ASSERT_EQ(s.r, 0) << s.log;
        EXPECT_EQ(s.secret, expected_secret(b, kCid, salt));

        // Another result of that key is final.
        c.assert_script = {FIDO_OK, FIDO_ERR_PIN_REQUIRED};
        plug({c, b});
        EXPECT_EQ(unlock(nullptr, salt, {}, Fido2EnrollFlags(0)).r, -ENOANO);
        EXPECT_EQ(standin().asserts.size(), 2u);

        plug({a});
        EXPECT_EQ(unlock(nullptr, salt, {}, Fido2EnrollFlags(0)).r, -EAGAIN);
        plug({});
        EXPECT_EQ(unlock(nullptr, salt, {}, Fido2EnrollFlags(0)).r, -EAGAIN);
        standin().manifest_result = FIDO_ERR_INTERNAL;
        s = unlock(nullptr, salt, {}, Fido2EnrollFlags(0));
        EXPECT_EQ(s.r, -EAGAIN);
        EXPECT_LOGGED(s.log, "Got FIDO_ERR_INTERNAL, assuming no devices.");
        standin().manifest_result = FIDO_ERR_RX;
        s = unlock(nullptr, salt, {}, Fido2EnrollFlags(0));
        EXPECT_EQ(s.r, -EIO);
        EXPECT_LOGGED(s.log, "Failed to enumerate FIDO2 devices: FIDO_ERR_RX");

        // A pre-flight error ends the walk.
        Key dead = key("/dev/vxfido-dead");
        dead.open_result = FIDO_ERR_RX;
        plug({dead, b});
        s = unlock(nullptr, salt, {}, Fido2EnrollFlags(0));
        EXPECT_EQ(s.r, -EIO);
        EXPECT_LOGGED(s.log, "Token returned error during pre-flight: Input/output error");

        // A named device.
        plug({a, b});
        s = unlock("/dev/vxfido-a", salt, {}, Fido2EnrollFlags(0));
        EXPECT_EQ(s.r, -EBADSLT);
        EXPECT_LOGGED(s.log, "The credential is not in the token /dev/vxfido-a.");
        s = unlock("/dev/vxfido-b", salt, {}, Fido2EnrollFlags(0));
        EXPECT_EQ(s.r, 0);
        EXPECT_EQ(s.secret, expected_secret(b, kCid, salt));
}

// ---- Enrolment ----

struct Enrolled {
        int r = 0;
        Bytes cid;
        std::string secret;
        std::optional<std::string> pin;
        Fido2EnrollFlags locked_with = Fido2EnrollFlags(0);
        std::string log;
};

Enrolled enroll(Fido2EnrollFlags lock_with, const Bytes &salt, int alg = COSE_ES256, const char *credential = nullptr) {
        Enrolled e;
        struct iovec s = {const_cast<uint8_t *>(salt.data()), salt.size()};
        const char user[] = "vxuser";
        vxtest::Poisoned<void *> cid, secret;
        vxtest::Poisoned<size_t> cid_size, secret_size;
        vxtest::Poisoned<char *> pin;
        vxtest::Poisoned<Fido2EnrollFlags> locked;
        e.log = vxtest::capture_log([&] {
                e.r = fido2_generate_hmac_hash("/dev/vxfido-a", kRp, "Vexmora Test", user, sizeof(user) - 1, "user",
                                               "User Name", "icon", "drive-harddisk", credential, lock_with, alg, &s,
                                               cid.put(), cid_size.put(), secret.put(), secret_size.put(), pin.put(),
                                               locked.put());
        });
        if (e.r < 0) {
                EXPECT_TRUE(cid.untouched());
                EXPECT_TRUE(secret.untouched());
                EXPECT_TRUE(pin.untouched());
                EXPECT_TRUE(locked.untouched());
                expect_released();
                return e;
        }
        size_t n = cid_size.take();
        void *p = cid.take();
        e.cid = Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
        free(p);
        n = secret_size.take();
        p = secret.take();
        e.secret = as_string(p, n);
        erase_and_free(p);
        if (char *used = pin.take()) {
                e.pin = used;
                erase_and_free(used);
        }
        e.locked_with = locked.take();
        expect_released();
        return e;
}

TEST(Fido2Enroll, ThenUnlockGivesTheSameSecret) {
        plug({key("/dev/vxfido-a")});
        Bytes salt = salt_of('1');
        Enrolled e = enroll(FIDO2ENROLL_UP, salt);
        ASSERT_EQ(e.r, 0) << e.log;
        EXPECT_EQ(e.locked_with, FIDO2ENROLL_UP);
        EXPECT_FALSE(e.pin);
        ASSERT_EQ(standin().credentials.size(), 1u);
        const auto &made = standin().credentials[0];
        EXPECT_EQ(made.type, COSE_ES256);
        EXPECT_EQ(made.extensions, FIDO_EXT_HMAC_SECRET);
        EXPECT_EQ(made.protection, 0);
        EXPECT_EQ(made.rk, FIDO_OPT_FALSE);
        EXPECT_EQ(made.uv, FIDO_OPT_OMIT);
        EXPECT_EQ(made.rp_id, kRp);
        EXPECT_EQ(made.rp_name, "Vexmora Test");
        EXPECT_EQ(made.user_id, (Bytes{'v', 'x', 'u', 's', 'e', 'r'}));
        EXPECT_EQ(made.user_name, "user");
        EXPECT_EQ(made.user_display_name, "User Name");
        EXPECT_EQ(made.user_icon, "icon");
        EXPECT_EQ(made.client_data_hash, Bytes(32, 0));
        EXPECT_FALSE(made.pin);
        EXPECT_EQ(asked(), std::vector<std::string>{"- up=1 uv=-"});
        EXPECT_LOGGED(e.log, "Initializing FIDO2 credential on security token.");
        EXPECT_LOGGED(e.log, "(Hint: This might require confirmation of user presence on security token.)");
        EXPECT_LOGGED(e.log, "Generating secret key on FIDO2 security token.");
        EXPECT_LOGGED(e.log, "In order to allow secret key generation, please confirm presence on security token.");

        const Key &k = standin().keys[0];
        ASSERT_EQ(k.credentials.size(), 1u);
        EXPECT_EQ(k.credentials.begin()->first, e.cid);
        EXPECT_EQ(e.secret, expected_secret(k, e.cid, salt));

        Secret s = unlock(nullptr, salt, {}, e.locked_with, false, e.cid);
        ASSERT_EQ(s.r, 0) << s.log;
        EXPECT_EQ(s.secret, e.secret);
        Secret other = unlock(nullptr, salt_of('2'), {}, e.locked_with, false, e.cid);
        ASSERT_EQ(other.r, 0) << other.log;
        EXPECT_NE(other.secret, e.secret);
        EXPECT_EQ(other.secret.size(), 32u);
}

TEST(Fido2Enroll, WhatTheKeyLacksIsDropped) {
        plug({key("/dev/vxfido-a", {{"up", false}})});
        Enrolled e = enroll(FIDO2ENROLL_PIN | FIDO2ENROLL_UP | FIDO2ENROLL_UV, salt_of('1'));
        ASSERT_EQ(e.r, 0) << e.log;
        EXPECT_EQ(e.locked_with, Fido2EnrollFlags(0));
        for (const char *notice : {
                     "Requested to lock with PIN, but FIDO2 device /dev/vxfido-a does not support it, disabling.",
                     "Locking with user presence test requested, but FIDO2 device /dev/vxfido-a does not support it, "
                     "disabling.",
                     "Locking with user verification test requested, but FIDO2 device /dev/vxfido-a does not support "
                     "it, disabling.",
             })
                EXPECT_LOGGED(e.log, notice);
        EXPECT_EQ(standin().credentials[0].extensions, FIDO_EXT_HMAC_SECRET);
        EXPECT_EQ(standin().credentials[0].rk, FIDO_OPT_OMIT);
        EXPECT_EQ(asked(), std::vector<std::string>{"- up=- uv=-"});
        EXPECT_EQ(e.log.find("(Hint:"), std::string::npos);
}

TEST(Fido2Enroll, UserVerification) {
        plug({key("/dev/vxfido-a", {{"up", true}, {"uv", true}})});
        Enrolled e = enroll(FIDO2ENROLL_UV, salt_of('1'), COSE_EDDSA);
        ASSERT_EQ(e.r, 0) << e.log;
        EXPECT_EQ(e.locked_with, FIDO2ENROLL_UV);
        const auto &made = standin().credentials[0];
        EXPECT_EQ(made.protection, FIDO_CRED_PROT_UV_REQUIRED);
        EXPECT_EQ(made.extensions, FIDO_EXT_HMAC_SECRET | FIDO_EXT_CRED_PROTECT);
        EXPECT_EQ(made.uv, FIDO_OPT_FALSE);
        EXPECT_EQ(made.type, COSE_EDDSA);
        EXPECT_EQ(asked(), std::vector<std::string>{"- up=0 uv=1"});
        EXPECT_LOGGED(e.log, "In order to allow secret key generation, please verify user on security token.");
}

TEST(Fido2Enroll, KeyInsistsOnPresence) {
        for (int answer : {FIDO_ERR_UP_REQUIRED, FIDO_ERR_UNSUPPORTED_OPTION}) {
                SCOPED_TRACE(answer);
                Key k = key("/dev/vxfido-a");
                k.presence_off_result = answer;
                plug({k});
                Enrolled e = enroll(Fido2EnrollFlags(0), salt_of('1'));
                ASSERT_EQ(e.r, 0) << e.log;
                EXPECT_EQ(e.locked_with, FIDO2ENROLL_UP);
                EXPECT_EQ(asked(), (std::vector<std::string>{"- up=0 uv=-", "- up=1 uv=-"}));
                EXPECT_LOGGED(e.log, answer == FIDO_ERR_UP_REQUIRED
                                             ? "Locking without user presence test requested, but FIDO2 device "
                                               "/dev/vxfido-a requires it, enabling."
                                             : "Got unsupported option error when user presence test is turned off. "
                                               "Trying with user presence test turned on.");
        }

        Key k = key("/dev/vxfido-a");
        k.assert_script = {FIDO_ERR_UP_REQUIRED};
        plug({k});
        Enrolled e = enroll(FIDO2ENROLL_UP, salt_of('1'));
        EXPECT_EQ(e.r, -EINVAL);
        EXPECT_LOGGED(e.log, "Token asks for user presence test but was already enabled.");
}

TEST(Fido2Enroll, MakingTheCredentialFails) {
        struct {
                const char *name;
                int alg;
                std::deque<int> script;
                int r;
                const char *message;
        } const cases[] = {
                {"algorithm", COSE_RS256, {}, -EOPNOTSUPP, "Token doesn't support credential algorithm rs256."},
                {"PIN blocked",
                 COSE_ES256,
                 {FIDO_ERR_PIN_AUTH_BLOCKED},
                 -EPERM,
                 "Token PIN is currently blocked, please remove and reinsert token."},
                {"verification blocked",
                 COSE_ES256,
                 {FIDO_ERR_UV_BLOCKED},
                 -EPERM,
                 "Token verification is currently blocked, please remove and reinsert token."},
                {"timeout",
                 COSE_ES256,
                 {FIDO_ERR_ACTION_TIMEOUT},
                 -ENOSTR,
                 "Token action timeout. (User didn't interact with token quickly enough.)"},
                {"other", COSE_ES256, {FIDO_ERR_RX}, -EIO, "Failed to generate FIDO2 credential: FIDO_ERR_RX"},
                {"PIN demanded by a key without",
                 COSE_ES256,
                 {FIDO_ERR_PIN_REQUIRED},
                 -EINVAL,
                 "Token asks for PIN but doesn't advertise 'clientPin' feature."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                Key k = key("/dev/vxfido-a", {{"up", true}});
                k.make_credential_script = c.script;
                plug({k});
                Enrolled e = enroll(Fido2EnrollFlags(0), salt_of('1'), c.alg);
                EXPECT_EQ(e.r, c.r);
                EXPECT_LOGGED(e.log, c.message);
                EXPECT_TRUE(standin().asserts.empty());
        }

        // An identifier of no known name is printed as a null string.
        Key k = key("/dev/vxfido-a");
        plug({k});
        standin().failing_call = "fido_cred_set_type";
        Enrolled e = enroll(Fido2EnrollFlags(0), salt_of('1'), -999);
        EXPECT_EQ(e.r, -EIO);
        EXPECT_LOGGED(e.log, "Failed to set FIDO2 credential type to (null): FIDO_ERR_INVALID_ARGUMENT");
}

// A sandbox with a fresh session keyring, no color or emoji, and credentials in /tmp/creds.
void in_prompt_sandbox(const std::function<void()> &body) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0, 0, 0) < 0)
                        GTEST_SKIP() << "no session keyring: " << strerror(errno);
                vxtest::make_dirs("/tmp/creds");
                vxtest::set_environment({"XDG_RUNTIME_DIR", "VEXMORA_COLORS", "COLORTERM"},
                                        {{"CREDENTIALS_DIRECTORY", "/tmp/creds"},
                                         {"NO_COLOR", "1"},
                                         {"VEXMORA_EMOJI", "0"},
                                         {"TERM", "xterm-256color"}});
                body();
        });
}

// Runs body in a child with a pseudo-terminal as controlling terminal and standard input, typing each answer once
// the PIN prompt shows.
void on_terminal(const std::vector<std::string> &answers, const std::function<void()> &body) {
        vxtest::run_in_new_session([&] {
                signal(SIGHUP, SIG_IGN);
                vxtest::Pty pty;
                ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                ASSERT_EQ(dup2(pty.slave.get(), STDIN_FILENO), STDIN_FILENO);
                std::vector<std::pair<std::string, std::string>> script;
                for (const auto &a : answers)
                        script.emplace_back("Please enter security token PIN:", a + "\n");
                vxtest::ScriptedTerminal terminal(pty.master.get(), script);
                body();
                (void) close(STDIN_FILENO);
                pty.slave.reset();
                EXPECT_EQ(count(terminal.output(), "Please enter security token PIN:"), answers.size())
                        << terminal.output();
        });
}

Key pin_key() {
        Key k = key("/dev/vxfido-a");
        k.pin = "1234";
        k.pin_to_make_credential = true;
        k.pin_for_secret = true;
        return k;
}

TEST(Fido2Enroll, PinFromACredential) {
        in_prompt_sandbox([] {
                vxtest::write_file("/tmp/creds/vxtest-fido2-pin", "1234");
                plug({pin_key()});
                Enrolled e = enroll(Fido2EnrollFlags(0), salt_of('1'), COSE_ES256, "vxtest-fido2-pin");
                ASSERT_EQ(e.r, 0) << e.log;
                EXPECT_EQ(e.pin, "1234");
                EXPECT_EQ(e.locked_with, FIDO2ENROLL_PIN);
                ASSERT_EQ(standin().credentials.size(), 2u);
                EXPECT_FALSE(standin().credentials[0].pin);
                EXPECT_EQ(standin().credentials[1].pin, "1234");
                // The assertion is asked without the PIN first, since no PIN was asked for.
                EXPECT_EQ(asked(), (std::vector<std::string>{"- up=0 uv=-", "1234 up=0 uv=-"}));
                EXPECT_LOGGED(e.log, "Token requires PIN for assertion, enabling.");
                EXPECT_EQ(e.log.find("1234"), std::string::npos) << "the PIN was logged";

                Secret s = unlock(nullptr, salt_of('1'), {"1234"}, e.locked_with, false, e.cid);
                ASSERT_EQ(s.r, 0) << s.log;
                EXPECT_EQ(s.secret, e.secret);

                // Asked for PIN locking, the key gets the PIN at once.
                plug({pin_key()});
                e = enroll(FIDO2ENROLL_PIN, salt_of('1'), COSE_ES256, "vxtest-fido2-pin");
                ASSERT_EQ(e.r, 0) << e.log;
                EXPECT_EQ(standin().credentials.size(), 1u);
                EXPECT_EQ(asked(), std::vector<std::string>{"1234 up=0 uv=-"});
        });
}

// A key that wants its PIN only for the assertion gets it then: asked for once, and handed out as the PIN used.
TEST(Fido2Enroll, PinOnlyForTheAssertion) {
        in_prompt_sandbox([] {
                vxtest::write_file("/tmp/creds/vxtest-fido2-pin", "1234");
                Key k = pin_key();
                k.pin_to_make_credential = false;
                plug({k});
                Enrolled e = enroll(Fido2EnrollFlags(0), salt_of('1'), COSE_ES256, "vxtest-fido2-pin");
                ASSERT_EQ(e.r, 0) << e.log;
                EXPECT_EQ(e.pin, "1234");
                EXPECT_EQ(e.locked_with, FIDO2ENROLL_PIN);
                ASSERT_EQ(standin().credentials.size(), 1u);
                EXPECT_FALSE(standin().credentials[0].pin);
                EXPECT_EQ(asked(), (std::vector<std::string>{"- up=0 uv=-", "1234 up=0 uv=-"}));

                Secret s = unlock(nullptr, salt_of('1'), {"1234"}, e.locked_with, false, e.cid);
                ASSERT_EQ(s.r, 0) << s.log;
                EXPECT_EQ(s.secret, e.secret);
        });
}

// A wrong PIN in the credential is not tried again: two more prompts on the terminal, then the enrolment gives up
// with retries left on the key.
TEST(Fido2Enroll, WrongPinsEndAfterThreePrompts) {
        in_prompt_sandbox([] {
                vxtest::write_file("/tmp/creds/vxtest-fido2-pin", "1111");
                plug({pin_key()});
                on_terminal({"2222", "3333"}, [] {
                        Enrolled e = enroll(FIDO2ENROLL_PIN, salt_of('1'), COSE_ES256, "vxtest-fido2-pin");
                        EXPECT_EQ(e.r, -EPERM);
                        EXPECT_LOGGED(e.log, "Too many attempts to enter the PIN of FIDO2 device /dev/vxfido-a.");
                        EXPECT_EQ(count(e.log, "PIN incorrect, please try again."), 3u) << e.log;
                        std::vector<std::optional<std::string>> pins;
                        for (const auto &c : standin().credentials)
                                pins.push_back(c.pin);
                        EXPECT_EQ(pins, (std::vector<std::optional<std::string>>{"1111", "2222", "3333"}));
                        EXPECT_EQ(standin().keys[0].pin_retries, 5);
                });
        });
}

TEST(Fido2Enroll, EmptyPinIsSkipped) {
        in_prompt_sandbox([] {
                plug({pin_key()});
                on_terminal({"", "1234"}, [] {
                        Enrolled e = enroll(FIDO2ENROLL_PIN, salt_of('1'));
                        EXPECT_EQ(e.r, 0) << e.log;
                        EXPECT_EQ(e.pin, "1234");
                        EXPECT_LOGGED(e.log, "PIN may not be empty.");
                        EXPECT_EQ(standin().credentials.size(), 1u) << "the empty PIN never reached the key";
                        EXPECT_EQ(standin().keys[0].pin_retries, 8);
                });
        });
}

TEST(Fido2, InterfaceExported) {
        for (const char *name :
             {"dlopen_libfido2", "fido_log_propagate_handler", "fido_dev_free_wrapper", "verify_features",
              "check_device_is_fido2_with_hmac_secret", "fido2_find_device_auto", "fido2_have_device",
              "fido2_list_devices", "parse_fido2_algorithm", "fido2_generate_salt", "fido2_read_salt_file",
              "fido2_common_assert_error_handle", "fido2_assert_set_basic_properties",
              "fido2_is_cred_in_specific_token", "fido2_use_hmac_hash_specific_token", "fido2_use_hmac_hash",
              "fido2_generate_hmac_hash"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
        for (auto &[name, f] : slots())
                EXPECT_NE(dlsym(RTLD_DEFAULT, (std::string("sym_") + name).c_str()), nullptr) << name;
}

} // namespace
