// The TPM2 settings the tools share: PCR arguments, the signed PCR policy files and their search order, the PIN
// key derivation against openssl's, and the support summary on a made-up sysfs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "creds-sandbox.h"
#include "files.h"
#include "hex.h"
#include "initrd-util.h"
#include "json-text.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "tpm2-names.h"
#include "tpm2-util.h"

namespace {

using vxtest::json_format;

// Writes masks as lists of PCR numbers: bits({7, 11}) is 0x80 | 0x800 = 0x880, and an empty list
// gives 0. The numbers have to be below 32, the width of the shift.
uint32_t bits(std::initializer_list<unsigned> pcrs) {
        uint32_t m = 0;
        for (unsigned p : pcrs)
                m |= 1u << p;
        return m;
}

// The mask goes in as well as out, so each case gives its value before the call. A failed parse
// must leave that value in place.
TEST(Tpm2Util, PcrArgumentToMask) {
        struct Case {
                const char *arg;
                uint32_t mask_before, want_mask;
                int want;
        };
        // A mask of all ones counts as not set and is replaced, while any other is added to:
        // "7,11" on top of PCR 0 gives 0, 7 and 11. An empty argument clears the mask in both
        // situations. A mask cannot say which bank a PCR belongs to, so two banks in one argument
        // are an error, and 24 is one past the last PCR, 23.
        const Case cases[] = {
                {"", 0xffffffff, 0, 0},
                {"", bits({3}), 0, 0},
                {"7+11", 0xffffffff, bits({7, 11}), 0},
                {"7,11", bits({0}), bits({0, 7, 11}), 0},
                {"7+11:sha256", 0, bits({7, 11}), 0},
                {"secure-boot-policy+11", 0xffffffff, bits({7, 11}), 0},
                {"7:sha1+11:sha256", 0xffffffff, 0xffffffff, -EINVAL},
                {"24", 0xffffffff, 0xffffffff, -EINVAL},
                {"7:md5", 0xffffffff, 0xffffffff, -EINVAL},
                {"no-such-pcr", 0xffffffff, 0xffffffff, -EINVAL},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.arg);
                uint32_t mask = c.mask_before;
                EXPECT_EQ(tpm2_parse_pcr_argument_to_mask(c.arg, &mask), c.want);
                // Compared after failures too, where want_mask repeats mask_before.
                EXPECT_EQ(mask, c.want_mask);
        }
}

// Frees the allocated text and returns a copy, so it can stand inside an expectation. A failed
// allocation shows up as a text that no expectation contains.
std::string values_text(const Tpm2PCRValue *v, size_t n) {
        char *s = tpm2_pcr_values_to_string(v, n);
        std::string r = s ?: "(oom)";
        free(s);
        return r;
}

TEST(Tpm2Util, PcrArgumentBanksAndAppend) {
        Tpm2PCRValue *v = nullptr;
        size_t n = 0;
        // Two banks are fine for a list; the unnamed bank follows the first one named. Sorted by bank, then index.
        ASSERT_EQ(tpm2_parse_pcr_argument("11:sha256+7:sha1+4", &v, &n), 0);
        // The 4 has no bank of its own and takes sha256 from the first named one, 11:sha256,
        // although 7:sha1 stands right before it. PCR 7 comes first because the bank sorts ahead
        // of the index.
        EXPECT_EQ(values_text(v, n), "7:sha1+4:sha256+11:sha256");
        free(v);

        // The append call extends the list it is given, so the freed pointer and the old count
        // have to be cleared first.
        v = nullptr;
        n = 0;
        ASSERT_EQ(tpm2_parse_pcr_argument_append("7", &v, &n), 0);
        ASSERT_EQ(tpm2_parse_pcr_argument_append("0:sha256+4", &v, &n), 0);
        // The new PCRs are sorted in among the old ones rather than put at the end, and a PCR
        // given without a bank comes out as sha256.
        EXPECT_EQ(values_text(v, n), "0:sha256+4:sha256+7:sha256");
        // Kept to show that a refused append does not even reallocate: the caller's pointer stays
        // valid and is still the one to free.
        Tpm2PCRValue *before = v;
        // A PCR given twice is a conflict: the list stays as it was.
        EXPECT_EQ(tpm2_parse_pcr_argument_append("7", &v, &n), -EINVAL);
        EXPECT_EQ(v, before);
        EXPECT_EQ(values_text(v, n), "0:sha256+4:sha256+7:sha256");
        EXPECT_EQ(tpm2_parse_pcr_argument_append("x", &v, &n), -EINVAL);
        EXPECT_EQ(n, 3u);
        free(v);
}

// The reference value, derived by openssl with 10000 rounds and 32 bytes of output. Password and
// salt travel as hex, because NUL bytes could not be part of a command line.
std::string openssl_pbkdf2(const std::string &pass, const std::string &salt) {
        std::string out = vxtest::run_command(
                "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" + vxtest::to_hex(pass) +
                " -kdfopt hexsalt:" + vxtest::to_hex(salt) + " -kdfopt iter:10000 PBKDF2");
        // openssl prints upper case pairs with colons between them and a line break. Keeping the
        // hex digits and lowering them turns "0A:1F" into "0a1f", the form to_hex() gives.
        std::string hex;
        for (char c : out)
                if (isxdigit(static_cast<unsigned char>(c)))
                        hex += static_cast<char>(tolower(c));
        return hex;
}

TEST(Tpm2Util, Pbkdf2MatchesOpenssl) {
        if (system("command -v openssl >/dev/null") != 0)
                VX_SKIP_MISSING_PEER() << "openssl is not installed";
        struct Case {
                // Strings with a length, not C strings: one password contains a NUL byte, and
                // cutting it there would test "pin" instead of all 12 bytes.
                std::string pass, salt;
        };
        const Case cases[] = {
                {"1234", "salt"},
                {"", "salt"}, // Enter alone at the PIN prompt
                {std::string("pin\0with nul", 12), std::string(64, '\x5a')},
                {std::string(100, 'p'), std::string(1, '\0')}, // a password longer than a block is hashed first
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(vxtest::to_hex(c.pass) + "/" + vxtest::to_hex(c.salt));
                uint8_t key[32];
                ASSERT_EQ(tpm2_util_pbkdf2_hmac_sha256(c.pass.data(), c.pass.size(), c.salt.data(), c.salt.size(), key),
                          0);
                EXPECT_EQ(vxtest::to_hex(std::string(reinterpret_cast<char *>(key), sizeof(key))),
                          openssl_pbkdf2(c.pass, c.salt));
        }

        // A key must not be derived without a salt, whether it is an empty string or a null
        // pointer. The 1 in the first byte is the marker that shows the output was not touched.
        uint8_t key[32] = {1};
        EXPECT_EQ(tpm2_util_pbkdf2_hmac_sha256("pin", 3, "", 0, key), -EINVAL);
        EXPECT_EQ(tpm2_util_pbkdf2_hmac_sha256("pin", 3, nullptr, 0, key), -EINVAL);
        EXPECT_EQ(key[0], 1) << "nothing written on failure";
}

// The directories the PCR policy files are looked up in, with the name of each file the content it holds.
const char *const policy_dirs[] = {"/etc/vexmora", "/run/vexmora", "/usr/local/lib/vexmora", "/usr/lib/vexmora",
                                   "/.extra"};

// Puts both outcomes into one string, the error number such as "-2" or the document as text, so
// that a test can compare either with a single line.
std::string loaded_signature(const char *path) {
        OwnedJsonVariant v;
        int r = tpm2_load_pcr_signature(path, v.put());
        if (r < 0)
                return std::to_string(r);
        return json_format(v.get());
}

// In a root of the sandbox's own, so that every search directory can be made.
void with_private_root(const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        // The search directories are absolute paths, /etc and /usr/lib among them. With a root of
        // its own the test can create and delete files there without meeting those of the machine.
        opts.pivot_root = true;
        opts.net_ns = false;
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                for (const char *d : policy_dirs)
                        vxtest::make_dirs(d);
                body();
        });
}

// Each directory gets a file that names the directory it lies in, so the loaded content tells
// where the search stopped. Removing the files from the front then uncovers the order step by
// step.
TEST(Tpm2Util, PcrSignatureSearchOrder) {
        with_private_root([] {
                for (const char *d : policy_dirs)
                        vxtest::write_file(std::string(d) + "/tpm2-pcr-signature.json",
                                           "{\"dir\":\"" + std::string(d) + "\"}");
                vxtest::write_file("/elsewhere.json", "{\"dir\":\"/\"}");

                // Set explicitly, so that the result does not depend on where the test runs.
                in_initrd_force(false);
                EXPECT_EQ(loaded_signature(nullptr), "{\"dir\":\"/etc/vexmora\"}");
                // An absolute path is opened as it is, although each search directory has a file
                // to offer.
                EXPECT_EQ(loaded_signature("/elsewhere.json"), "{\"dir\":\"/\"}");
                // Removes the file at place i and expects the one at i + 1: without /etc the
                // answer is /run, and so on up to /usr/lib. The loop ends at 3 because the next
                // directory, /.extra, follows a rule of its own.
                for (size_t i = 0; i < 3; i++) {
                        unlink((std::string(policy_dirs[i]) + "/tpm2-pcr-signature.json").c_str());
                        EXPECT_EQ(loaded_signature(nullptr), "{\"dir\":\"" + std::string(policy_dirs[i + 1]) + "\"}");
                }
                unlink("/usr/lib/vexmora/tpm2-pcr-signature.json");

                // Only the initrd looks into "/.extra", and only for the file of the default name.
                EXPECT_EQ(loaded_signature(nullptr), std::to_string(-ENOENT));
                in_initrd_force(true);
                EXPECT_EQ(loaded_signature(nullptr), "{\"dir\":\"/.extra\"}");
                // The file is there and has just been found by default. Asking for the same name
                // explicitly is a different request, which leaves /.extra out.
                EXPECT_EQ(loaded_signature("tpm2-pcr-signature.json"), std::to_string(-ENOENT));

                // Found by its bare name in /run, so the error comes from parsing and not from the
                // search. Which error it is stays open; it merely has to be negative.
                vxtest::write_file("/run/vexmora/broken.json", "{");
                EXPECT_LT(std::stoi(loaded_signature("broken.json")), 0);
        });
}

TEST(Tpm2Util, PcrPublicKeyFile) {
        with_private_root([] {
                // The initrd is where /.extra counts for signatures. Setting it makes sure that
                // the key is turned down because of its directory, not because the test is outside
                // an initrd.
                in_initrd_force(true);
                vxtest::write_file("/.extra/tpm2-pcr-public-key.pem", "extra");
                void *data = nullptr;
                size_t size = 0;
                EXPECT_EQ(tpm2_load_pcr_public_key(nullptr, &data, &size), -ENOENT) << "never from /.extra";

                // Nine bytes with a NUL in the middle: the size returned must be that of the file,
                // not the length up to the first NUL.
                vxtest::write_file("/usr/lib/vexmora/tpm2-pcr-public-key.pem", std::string("PEM\0bytes", 9));
                ASSERT_EQ(tpm2_load_pcr_public_key(nullptr, &data, &size), 0);
                EXPECT_EQ(std::string(static_cast<char *>(data), size), std::string("PEM\0bytes", 9));
                // The buffer belongs to the caller, and the next load overwrites the pointer.
                free(data);

                vxtest::write_file("/run/vexmora/other.pem", "other");
                ASSERT_EQ(tpm2_load_pcr_public_key("other.pem", &data, &size), 0);
                EXPECT_EQ(std::string(static_cast<char *>(data), size), "other");
                free(data);
        });
}

// What fn writes to standard output.
std::string stdout_of(const std::function<void()> &fn) {
        // A file in memory takes any amount of output. A pipe would block fn once it was full, as
        // nobody reads until fn has returned.
        int fd = memfd_create("stdout", MFD_CLOEXEC);
        int saved = dup(STDOUT_FILENO);
        // Text that is still buffered from before would otherwise be written into the capture.
        fflush(stdout);
        dup2(fd, STDOUT_FILENO);
        fn();
        // Has to come before the descriptor is put back, or the buffered output of fn would go to
        // the real standard output and be lacking in the result.
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::string s = vxtest::read_fd_at(fd);
        close(fd);
        return s;
}

bool tss2_loaded() {
        // RTLD_NOLOAD asks without loading: the handle is null unless the library is already in
        // the process. A handle that is returned counts as a reference, so it is closed again.
        void *h = dlopen("libtss2-esys.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (h)
                dlclose(h);
        return h;
}

// A sysfs class directory for the TPM resource manager: absent, empty or with a device.
enum class Tpmrm { Missing, Empty, Device };

void fake_tpmrm(Tpmrm t) {
        // Covers the machine's own /sys/class with an empty tree, so a real TPM cannot influence
        // the result. This is for use inside a sandbox, as the mount would hide the directory for
        // the caller too.
        ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        if (t != Tpmrm::Missing)
                vxtest::make_dir("/sys/class/tpmrm");
        if (t == Tpmrm::Device)
                vxtest::make_dir("/sys/class/tpmrm/tpmrm0");
}

// Support is a set of bits that the caller can ask for in part. Besides the values, the test
// checks that a question about less does less: the TPM libraries are not loaded unless they are
// asked about.
TEST(Tpm2Util, SupportBits) {
        struct Case {
                const char *container; // $container of PID 1: "" on the host
                Tpmrm tpmrm;
                bool firmware;
                unsigned want;
        };
        // The rows differ in the low bits. An existing tpmrm directory without a device adds 0x08
        // to 0xf4, and a device with matching firmware completes 0xff. In a container the result
        // falls back to 0xf4 although both are there.
        const Case cases[] = {
                {"", Tpmrm::Device, true, 0xff},
                {"", Tpmrm::Empty, false, 0xf4 | 0x08},
                {"", Tpmrm::Missing, false, 0xf4},
                {"lxc", Tpmrm::Device, true, 0xf4}, // neither the host's TPM nor its firmware is the container's
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.container) + "/" + std::to_string(static_cast<int>(c.tpmrm)));
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        setenv("container", c.container, 1);
                        ASSERT_NO_FATAL_FAILURE(vxtest::fake_firmware({.efi = c.firmware, .tpm2 = c.firmware}));
                        ASSERT_NO_FATAL_FAILURE(fake_tpmrm(c.tpmrm));

                        // The order of the checks counts: the full mask comes last because it
                        // looks at the libraries, and after it tss2_loaded() could say nothing
                        // about the narrower questions.
                        EXPECT_EQ(tpm2_support_full(Tpm2Support(0)), 0u);
                        EXPECT_FALSE(tss2_loaded()) << "an empty mask loads nothing";
                        // A question about the driver is answered from sysfs, which the check
                        // after it confirms by finding the library still not loaded.
                        EXPECT_EQ(tpm2_support_full(TPM2_SUPPORT_DRIVER), c.want & TPM2_SUPPORT_DRIVER);
                        EXPECT_FALSE(tss2_loaded());
                        EXPECT_EQ(tpm2_support_full(Tpm2Support(0xff)), c.want);
                });
        }
}

// The return value holds the bits that are lacking, so 0 means full support. With neither firmware
// nor device there is 0xf4 of 0xff, which leaves 0x0b: firmware, driver and subsystem, the three
// lines with a minus.
TEST(Tpm2Util, SupportSummary) {
        struct Case {
                Tpmrm tpmrm;
                bool firmware, colors;
                int want;
                std::string head;
        };
        const Case cases[] = {
                {Tpmrm::Device, true, false, 0, "yes\n"},
                {Tpmrm::Missing, false, false, 0x0b, "partial\n"},
                {Tpmrm::Device, true, true, 0, "\033[0;1;32myes\033[0m\n"},
                {Tpmrm::Missing, false, true, 0x0b, "\033[0;1;33mpartial\033[0m\n"},
        };
        for (const auto &c : cases) {
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        setenv("container", "", 1);
                        setenv("VEXMORA_COLORS", c.colors ? "16" : "0", 1);
                        ASSERT_NO_FATAL_FAILURE(vxtest::fake_firmware({.efi = c.firmware, .tpm2 = c.firmware}));
                        ASSERT_NO_FATAL_FAILURE(fake_tpmrm(c.tpmrm));

                        int r = 0;
                        // The quiet form prints nothing and must return the same value as the one
                        // with output.
                        EXPECT_EQ(stdout_of([&] { r = verb_has_tpm2_generic(true); }), "");
                        EXPECT_EQ(r, c.want);
                        std::string out = stdout_of([&] { r = verb_has_tpm2_generic(false); });
                        EXPECT_EQ(r, c.want);
                        // In colour the escape sequence comes before the sign and the reset after
                        // the word, so sign and line end are put together here once for both
                        // forms.
                        std::string plus = c.colors ? "\033[0;32m+" : "+", minus = c.colors ? "\033[0;31m-" : "-",
                                    end = c.colors ? "\033[0m\n" : "\n";
                        // One sign serves the firmware, driver and subsystem lines, because the
                        // cases switch firmware and device together. A case with just one of the
                        // two would need separate signs.
                        const char *hw = c.firmware ? plus.c_str() : minus.c_str();
                        EXPECT_EQ(out, c.head + hw + "firmware" + end + hw + "driver" + end + plus + "system" + end +
                                               hw + "subsystem" + end + plus + "libraries" + end + "  " + plus +
                                               "libtss2-esys.so.0" + end + "  " + plus + "libtss2-rc.so.0" + end +
                                               "  " + plus + "libtss2-mu.so.0" + end);
                });
        }
}

// Without the software stack on the loader's path: a child process of this test started without it.
TEST(Tpm2Util, SummaryWithoutLibraries) {
        // The test plays both roles. The parent starts the same program again with this variable
        // set, and the child, which finds it, does the checks and returns before it could start
        // another one.
        if (getenv("VX_TPM2_UTIL_CHILD")) {
                if (tpm2_support_full(Tpm2Support(0xf0)) != 0)
                        return; // the machine has the stack installed itself
                int r = 0;
                std::string out = stdout_of([&] { r = verb_has_tpm2_generic(false); });
                // The returned bits are those lacking, so the library bit being set means that the
                // libraries were not found. The listing then has to name each one with a minus.
                EXPECT_TRUE(r & TPM2_SUPPORT_LIBRARIES);
                EXPECT_NE(out.find("\n-libraries\n  -libtss2-esys.so.0\n  -libtss2-rc.so.0\n  -libtss2-mu.so.0\n"),
                          std::string::npos)
                        << out;
                return;
        }
        int status = 0;
        // The loader reads LD_LIBRARY_PATH when a program starts, so changing it in this process
        // would be too late. The path names this process by its number, since /proc/self would
        // mean the env command that resolves it.
        std::string out =
                vxtest::run_command("env -u LD_LIBRARY_PATH VX_TPM2_UTIL_CHILD=1 /proc/" + std::to_string(getpid()) +
                                            "/exe --gtest_filter=Tpm2Util.SummaryWithoutLibraries 2>&1",
                                    &status);
        EXPECT_EQ(status, 0) << out;
}

// Discovery and listing on a made-up /sys/class/tpmrm: none, one, two devices, and one without its device link.
TEST(Tpm2Util, DeviceDiscoveryAndListing) {
        struct Case {
                const char *name;
                std::vector<std::string> entries; // with a device link to "MSFT0101:00" and its driver "tpm_tis",
                                                  // except those named "-…" (no device link at all)
                bool directory;
                int want;
                const char *want_path;
                std::vector<std::string> rows; // the listing, without its header
                const char *log;
        };
        // Discovery and listing treat the same entries differently: two devices make the automatic
        // choice fail with -ENOTUNIQ, but both are listed. A device without its link is still
        // found and listed, with nothing in the other two columns.
        const Case cases[] = {
                {"no directory", {}, false, -ENODEV, nullptr, {}, "No TPM2 (tpmrm) device found."},
                {"empty", {}, true, -ENODEV, nullptr, {}, "No TPM2 (tpmrm) device found."},
                {"one", {"tpmrm0"}, true, 0, "/dev/tpmrm0", {"/dev/tpmrm0 MSFT0101:00 tpm_tis"}, nullptr},
                {"two",
                 {"tpmrm0", "tpmrm1"},
                 true,
                 -ENOTUNIQ,
                 nullptr,
                 {"/dev/tpmrm0 MSFT0101:00 tpm_tis", "/dev/tpmrm1 MSFT0101:00 tpm_tis"},
                 "More than one TPM2 (tpmrm) device found."},
                {"no device link", {"-tpmrm3"}, true, 0, "/dev/tpmrm3", {"/dev/tpmrm3"}, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        setenv("VEXMORA_COLORS", "0", 1);
                        // Just the directory is made here; the devices of the case are added one
                        // by one below.
                        ASSERT_NO_FATAL_FAILURE(fake_tpmrm(c.directory ? Tpmrm::Empty : Tpmrm::Missing));
                        vxtest::make_dir("/sys/class/devices");
                        vxtest::make_dir("/sys/class/devices/MSFT0101:00");
                        // The target of this link does not exist. The driver's name is the last
                        // part of the link text, so reading the link is enough to learn it.
                        ASSERT_EQ(symlink("/sys/class/drivers/tpm_tis", "/sys/class/devices/MSFT0101:00/driver"), 0);
                        // Taken by value, since the marking dash is cut off and the cases are
                        // constant.
                        for (std::string e : c.entries) {
                                bool linked = e[0] != '-';
                                if (!linked)
                                        e.erase(0, 1);
                                vxtest::make_dir("/sys/class/tpmrm/" + e);
                                if (linked) {
                                        // Relative to the directory of the device, as in a real
                                        // sysfs: two steps up from /sys/class/tpmrm/tpmrm0 is
                                        // /sys/class, where devices was made.
                                        ASSERT_EQ(symlink("../../devices/MSFT0101:00",
                                                          ("/sys/class/tpmrm/" + e + "/device").c_str()),
                                                  0);
                                }
                        }

                        // Starts as null so that the comparison with a null want_path shows that a
                        // failed search sets no path; free() accepts null as well.
                        char *path = nullptr;
                        std::string log = vxtest::capture_log([&] { EXPECT_EQ(tpm2_find_device_auto(&path), c.want); });
                        EXPECT_STREQ(path, c.want_path);
                        free(path);
                        if (c.log) {
                                EXPECT_LOGGED(log, c.log);
                        }

                        int r = -1;
                        std::string out;
                        // The table goes to standard output and messages go to the log, so the two
                        // captures are nested to tell them apart.
                        log = vxtest::capture_log([&] { out = stdout_of([&] { r = tpm2_list_devices(); }); });
                        EXPECT_EQ(r, 0);
                        if (c.rows.empty()) {
                                EXPECT_EQ(out, "");
                                EXPECT_LOGGED(log, "No suitable TPM2 devices found.");
                                // Leaves the body of this case, not the loop over the cases.
                                // Without devices there is not even a header to check.
                                return;
                        }
                        std::vector<std::string> rows;
                        // Cuts the output at its line breaks: i is the start of a line and j the
                        // break that ends it. Text after the last break is not looked at.
                        for (size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1) {
                                std::string line = out.substr(i, j - i);
                                while (!line.empty() && line.back() == ' ')
                                        line.pop_back();
                                std::string squeezed;
                                // Column widths depend on the content, so runs of spaces shrink to
                                // one and leading ones go: "PATH   DEVICE" becomes "PATH DEVICE".
                                // Trailing spaces were cut before, which lets the row with empty
                                // columns compare as its path alone.
                                for (char ch : line)
                                        if (ch != ' ' || (squeezed.size() > 0 && squeezed.back() != ' '))
                                                squeezed += ch;
                                rows.push_back(squeezed);
                        }
                        // Has to stop here when there is no line at all, since the next check
                        // reads the first one.
                        ASSERT_FALSE(rows.empty()) << out;
                        EXPECT_EQ(rows[0], "PATH DEVICE DRIVER");
                        // The header goes before the sorting, which would otherwise move it among
                        // the devices.
                        rows.erase(rows.begin());
                        std::sort(rows.begin(), rows.end()); // directory order
                        EXPECT_EQ(rows, c.rows) << out;
                        // Picks the case whose device has no link. It is reported and then
                        // ignored, so the listing still returned 0 above. The message holds the
                        // full path, which ties this check to the name tpmrm3.
                        if (c.entries.size() == 1 && c.entries[0][0] == '-') {
                                EXPECT_LOGGED(log,
                                              "Failed to read device symlink /sys/class/tpmrm/tpmrm3/device, ignoring");
                        }
                });
        }
}

} // namespace
