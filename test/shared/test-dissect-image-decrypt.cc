// Activating the partitions of dissected images: device-mapper names, LUKS passphrases given and asked for,
// and the userspace check of root hash signatures against the verity.d certificates with its gates.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "ask-password-sandbox.h"
#include "capability-util.h"
#include "dissect-image.h"
#include "environment.h"
#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "loop-util.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "verity-settings.h"

namespace {

// Matches do not overlap: the search resumes just past the last hit, so "aaa" holds "aa" once. The
// text looked for must not be empty, because its length is what moves the search forward.
size_t count(const std::string &s, const std::string &what) {
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
                n++;
        return n;
}

// Each name is the last path component of the node plus the suffix, and the node path is that name
// under /dev/mapper/. A bare hash without a slash is its own last component, which is how the
// verity names come about.
TEST(DissectImageDecrypt, DeviceMapperNames) {
        // "-decrypted" has 10 characters, so 245 + 10 = 255 is accepted, and the row with one more
        // "a" makes 256 and must give -EINVAL.
        const std::string long_base(245, 'a'); // with "-decrypted", 255 bytes: the longest file name
        // The refused rows are those from which no usable file name comes: one too long, one with
        // a trailing slash, an empty node, and "." and "..", which an empty suffix leaves
        // unchanged.
        const struct {
                std::string node;
                const char *suffix;
                int r;
                std::string name;
        } cases[] = {
                {"/dev/loop3p2", "-decrypted", 0, "loop3p2-decrypted"},
                {"/dev/disk/by-id/x", "-verity", 0, "x-verity"},
                {"0123456789abcdef0123456789abcdef", "-verity", 0, "0123456789abcdef0123456789abcdef-verity"},
                {"/dev/" + long_base, "-decrypted", 0, long_base + "-decrypted"},
                {"/dev/" + long_base + "a", "-decrypted", -EINVAL, ""},
                {"/dev/loop0/", "-verity", -EINVAL, ""},
                {"", "-verity", -EINVAL, ""},
                {"/dev/.", "", -EINVAL, ""},
                {"/dev/..", "", -EINVAL, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.node + c.suffix);
                vxtest::Poisoned<char *, free> name, node;
                int r = make_dm_name_and_node(c.node.c_str(), c.suffix, name.put(), node.put());
                // Checked before the comparison with the expected result. No row expects
                // -EOPNOTSUPP, so this skip cannot hide a wrong answer to one of the cases.
                if (r == -EOPNOTSUPP)
                        VX_SKIP_MISSING_PEER() << "libcryptsetup12 is not installed";
                ASSERT_EQ(r, c.r);
                if (c.r < 0) {
                        // A failed call must leave both output pointers as they were, so that
                        // callers may keep their own initial values. There is no name to compare
                        // after that, hence the continue.
                        EXPECT_TRUE(name.untouched());
                        EXPECT_TRUE(node.untouched());
                        continue;
                }
                EXPECT_EQ(name.get(), c.name);
                EXPECT_EQ(node.get(), "/dev/mapper/" + c.name);
        }
}

// libcryptsetup checks passphrases only where it can reach the kernel's device-mapper (containers often
// have no such access).
bool device_mapper_usable() {
        // The version query also asks the kernel driver, so it fails where only the tool is
        // present. A missing dmsetup gives a non-zero status from the shell as well and counts as
        // unusable.
        int status;
        vxtest::run_command("dmsetup version >/dev/null 2>&1", &status);
        return status == 0;
}

// In a sandbox: path on a fresh loop device.
OwnedLoopDevice attach(const std::string &path) {
        // The checks here are EXPECT and not ASSERT because a function that returns a value cannot
        // use ASSERT. After a failure the caller still gets d back and has to test it before use.
        OwnedLoopDevice d;
        int r = loop_device_make_by_path_at(AT_FDCWD, path.c_str(), O_RDONLY, 0, 0, LOCK_SH, d.put());
        EXPECT_EQ(r, 0) << strerror(-r);
        return d;
}

// A LUKS2 volume whose passphrase is "secret", quick to open; "" or why it could not be made.
std::string make_luks(const std::string &path) {
        // printf adds no newline, which matters because a key file is taken byte for byte: with a
        // newline the passphrase would no longer be "secret". The status is that of cryptsetup,
        // the last command of the pipe, or of truncate if that failed first. The path stands in
        // single quotes and so must not contain one.
        int status;
        vxtest::run_command("truncate -s 24M '" + path +
                                    "' && printf secret | cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 "
                                    "--pbkdf-force-iterations 1000 --key-file=- '" +
                                    path + "' >/dev/null 2>&1",
                            &status);
        return status == 0 ? "" : "cryptsetup failed or is not installed";
}

// An unencrypted image makes decryption a successful no-op: the result is 0 even with a passphrase
// given, and no decrypted image is attached to the dissected one.
TEST(DissectImageDecrypt, NothingToActivate) {
        vxtest::TempDir tmp{"test-dissect-image-decrypt"};
        std::string path = tmp / "plain.raw";
        int status;
        vxtest::run_command("truncate -s 8M '" + path + "' && mkfs.ext4 -q -F '" + path + "' >/dev/null 2>&1", &status);
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "mkfs.ext4 failed or is not installed";
        OwnedDissectedImage m;
        ASSERT_EQ(
                dissect_image_file(path.c_str(), nullptr, nullptr, nullptr, DISSECT_IMAGE_NO_PARTITION_TABLE, m.put()),
                0);
        EXPECT_EQ(dissected_image_decrypt(m.get(), "secret", nullptr, {}), 0);
        EXPECT_EQ(m->decrypted_image, nullptr);

        // A root hash too short to name anything is refused before anything else.
        char hash[15] = {};
        // The hash and its size come first, then the signature and its size, here absent. The size
        // counts, not the content: 15 bytes are too few.
        VeritySettings v = {hash, sizeof(hash), nullptr, 0, nullptr, _PARTITION_DESIGNATOR_INVALID};
        // The image is the same one for which the call above returned 0, so -EINVAL shows that the
        // hash is checked before it is noticed that there is nothing to decrypt.
        EXPECT_EQ(dissected_image_decrypt(m.get(), nullptr, &v, {}), -EINVAL);
        EXPECT_EQ(m->decrypted_image, nullptr);
}

// Runs body with the LUKS image dissected from a loop device, in a sandbox for password prompts.
void with_luks_image(const std::function<void(DissectedImage *)> &body) {
        // The body borrows the image and must not keep the pointer. At the end of the lambda the
        // locals go in reverse order: first the dissected image, then the loop device under it,
        // then the directory with the backing file. A skip or a failed ASSERT leaves only this
        // lambda, so nothing that depends on it may follow in the callers.
        vxtest::in_askpw_sandbox([&](vxtest::Sandbox &) {
                vxtest::TempDir tmp{"test-dissect-image-decrypt"};
                std::string path = tmp / "luks.raw";
                if (std::string why = make_luks(path); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                // Tested before attach(), which would report the lack of loop devices as a failure
                // instead of a skip.
                if (access("/dev/loop-control", F_OK) < 0)
                        GTEST_SKIP() << "no loop devices";
                OwnedLoopDevice d = attach(path);
                ASSERT_TRUE(d);
                OwnedDissectedImage m;
                // Without a partition table the whole device is taken as one file system and ends
                // up in the root partition's slot, which is why the checks below and in the tests
                // look at PARTITION_ROOT.
                ASSERT_EQ(dissect_loop_device(d.get(), nullptr, nullptr, nullptr, DISSECT_IMAGE_NO_PARTITION_TABLE,
                                              m.put()),
                          0);
                // These two checks make sure that the body really gets an encrypted root.
                // Otherwise decryption would return 0 as in NothingToActivate, and the tests would
                // fail for a misleading reason.
                ASSERT_TRUE(m->encrypted);
                ASSERT_STREQ(m->partitions[PARTITION_ROOT].fstype, "crypto_LUKS");
                body(m.get());
        });
}

TEST(DissectImageDecrypt, LuksPassphrases) {
        with_luks_image([](DissectedImage *m) {
                // A null passphrase means none was given and yields -ENOKEY, while an empty string
                // is a passphrase like any other and is rejected as a wrong one. The rows share
                // one image, so a failed attempt must also leave it fit for the next.
                struct {
                        const char *passphrase;
                        int r;
                } cases[] = {{nullptr, -ENOKEY}, {"wrong", -EKEYREJECTED}, {"", -EKEYREJECTED}};
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.passphrase ?: "(none)");
                        int r = dissected_image_decrypt(m, c.passphrase, nullptr, DISSECT_IMAGE_RO_DEVICE);
                        // The row without a passphrase is never skipped, since its answer must not
                        // depend on device-mapper. For the others the probe runs only after an
                        // unexpected result, so a working machine does not pay for it and a real
                        // mismatch there still fails below.
                        if (c.passphrase && r != c.r && !device_mapper_usable())
                                GTEST_SKIP() << "device-mapper is not usable here";
                        EXPECT_EQ(r, c.r);
                        // A rejected attempt may leave nothing half activated: neither the image
                        // nor its root partition may refer to a decrypted device.
                        EXPECT_EQ(m->decrypted_image, nullptr);
                        EXPECT_EQ(m->partitions[PARTITION_ROOT].decrypted_node, nullptr);
                }
        });
}

// Asks with the controlling terminal on a pseudo-terminal that types each answer at the prompt; returns what
// the terminal showed and stores the result.
std::string decrypt_on_terminal(DissectedImage *m, const char *passphrase, const std::vector<std::string> &answers,
                                int *ret, std::string *log) {
        // The caller must be the leader of a session without a controlling terminal, or TIOCSCTTY
        // fails. Once the pseudo-terminal goes away on return, the kernel sends SIGHUP to the
        // session leader, and the default action would end the process before its checks have run.
        signal(SIGHUP, SIG_IGN);
        vxtest::Pty pty;
        EXPECT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
        EXPECT_EQ(dup2(pty.slave.get(), STDIN_FILENO), STDIN_FILENO);
        // Each pair is the text to wait for and what to type then. The newline stands for the
        // Enter key that completes the answer.
        std::vector<std::pair<std::string, std::string>> script;
        for (const auto &a : answers)
                script.emplace_back("Please enter image passphrase:", a + "\n");
        // Set up before the decrypt call, which blocks at the prompt until an answer is typed on
        // the master side.
        vxtest::ScriptedTerminal term(pty.master.get(), script);
        *log = vxtest::capture_log(
                [&] { *ret = dissected_image_decrypt_interactively(m, passphrase, nullptr, DISSECT_IMAGE_RO_DEVICE); });
        (void) close(STDIN_FILENO);
        // Standard input is a second descriptor of the slave, so both are closed before the output
        // is collected: the master sees the end of the output only when no slave descriptor is
        // open any more.
        pty.slave.reset();
        return term.output();
}

TEST(DissectImageDecrypt, PromptsForThePassphrase) {
        // There are three tries in all, and a passphrase given by the caller uses up one. With
        // "wrong" given, 1 + 2 prompted answers make 3 rejections. With none given, the first
        // attempt lacks a key and is not counted as an incorrect passphrase, so 3 prompts make 3
        // rejections.
        const struct {
                const char *name;
                const char *given;
                size_t prompts;
                size_t rejected;
        } cases[] = {
                {"none given: three prompts", nullptr, 3, 3},
                {"a wrong one given: two more", "wrong", 2, 3},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                with_luks_image([&](DissectedImage *m) {
                        // A process can take a terminal as its controlling one only as a session
                        // leader that has none yet, which decrypt_on_terminal relies on.
                        vxtest::run_in_new_session([&] {
                                int r = 0;
                                std::string log;
                                // One answer for each expected prompt, and each of them wrong, as
                                // the volume's passphrase is "secret".
                                std::vector<std::string> answers(c.prompts, "nope");
                                std::string screen = decrypt_on_terminal(m, c.given, answers, &r, &log);
                                // Without device-mapper the passphrase cannot be checked, and
                                // decryption fails with another error than a rejected key. The log
                                // shows that case, and the probe confirms it before the test is
                                // skipped.
                                if (count(log, "Failed to decrypt image:") > 0 && !device_mapper_usable())
                                        GTEST_SKIP() << "device-mapper is not usable here";
                                // Running out of tries is reported to the caller as a rejected
                                // key, not as a missing one, whether or not a passphrase was given
                                // at first.
                                EXPECT_EQ(r, -EKEYREJECTED);
                                EXPECT_EQ(count(screen, "Please enter image passphrase:"), c.prompts) << screen;
                                EXPECT_EQ(count(log, "Incorrect passphrase, try again!"), c.rejected) << log;
                                EXPECT_EQ(count(log, "Too many retries."), 1u) << log;
                                EXPECT_EQ(m->decrypted_image, nullptr);
                        });
                });
        }
}

// A throwaway certificate with its key, and signatures by it.
struct Signer {
        // Paths of the PEM files in the test's temporary directory, not their contents, so a
        // Signer is of use only as long as that directory exists.
        std::string key, cert;
};

// Returns an empty string on success, else the reason for a skip. The certificate is self-signed
// and can therefore be listed by itself, and -nodes leaves the key unencrypted so that sign() is
// not asked for a passphrase. The name becomes both file name and CN, so two signers in one
// directory need different names.
std::string make_signer(const vxtest::TempDir &tmp, const std::string &name, Signer *ret) {
        ret->key = tmp / (name + ".key");
        ret->cert = tmp / (name + ".crt");
        int status;
        vxtest::run_command("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + ret->key + "' -out '" + ret->cert +
                                    "' -subj /CN=" + name + " -days 1 >/dev/null 2>&1",
                            &status);
        return status == 0 ? "" : "openssl failed or is not installed";
}

// The DER PKCS#7 signature of text by signer, as the verity tools make it.
std::string sign(const vxtest::TempDir &tmp, const Signer &s, const std::string &text) {
        // Each call reuses the same two files, so calls with one directory must not overlap. The
        // signature is detached and, with -nocerts, carries no certificate: the verifier has to
        // supply both the text and the certificate itself. -noattr signs the content directly,
        // without signed attributes, and -binary keeps the text from being converted.
        std::string in = tmp / "content", out = tmp / "sig";
        vxtest::write_file(in, text);
        vxtest::run_command("openssl cms -sign -nocerts -noattr -binary -in '" + in + "' -signer '" + s.cert +
                            "' -inkey '" + s.key + "' -outform der -out '" + out + "' 2>/dev/null");
        return vxtest::read_file(out);
}

// In the sandbox's own mount namespace: /etc writable through an overlay whose changes stay in the private
// /tmp, so that /etc/verity.d can be made without touching the machine's.
void overlay_etc() {
        // An overlay needs its upper and work directories on the same file system, so both are
        // made under /tmp. The skip below returns from this function only, so callers must ask
        // IsSkipped() before they write to /etc.
        vxtest::make_dir("/tmp/etc-upper");
        vxtest::make_dir("/tmp/etc-work");
        if (mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/etc-upper,workdir=/tmp/etc-work") < 0)
                GTEST_SKIP() << "no overlay on /etc: " << strerror(errno);
}

TEST(DissectImageDecrypt, UserspaceSignatureCheck) {
        vxtest::TempDir tmp{"test-dissect-image-decrypt"};
        Signer a, b;
        for (auto [name, s] : {std::pair{"a", &a}, std::pair{"b", &b}})
                if (std::string why = make_signer(tmp, name, s); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
        // The bytes run 1, 8, 15, 22 and so on up to 31 * 7 + 1 = 218, so they are all different
        // and the hex text begins with 01080f16. It contains letters, without which the upper-case
        // row would sign the very same text.
        std::string hash(32, '\0');
        for (size_t i = 0; i < hash.size(); i++)
                hash[i] = static_cast<char>(i * 7 + 1);
        // What gets signed is not the raw hash but its lower-case hex form, 64 characters for 32
        // bytes.
        std::string hex;
        // The bytes are read as unsigned because those from 128 on would be negative in a signed
        // char, and the shift would then give a negative index.
        for (unsigned char ch : hash) {
                static const char digits[] = "0123456789abcdef";
                hex += digits[ch >> 4];
                hex += digits[ch & 15];
        }
        // Only by_a and by_b cover the right text. The other two are valid signatures by a listed
        // signer over something else: the hex with one more digit, and the same digits in upper
        // case.
        const std::string by_a = sign(tmp, a, hex), by_b = sign(tmp, b, hex), other_text = sign(tmp, a, hex + "0"),
                          upper = sign(tmp, a, vxtest::run_command("printf %s " + hex + " | tr a-f A-F"));
        const std::string cert_a = vxtest::read_file(a.cert), cert_b = vxtest::read_file(b.cert);

        // A result of 1 means accepted, 0 means not accepted without being an error, and -EINVAL
        // is left for a signature that cannot be parsed. A file in /etc/verity.d hides one of the
        // same name in /run/verity.d: an empty a.crt there leaves no certificate at all, while an
        // empty x.crt leaves a.crt in force. Certificates that cannot be opened or parsed are
        // skipped, and the rest still count.
        const struct {
                const char *name;
                std::vector<std::pair<std::string, std::string>>
                        files; // path → content ("@null": a link to /dev/null; "@unreadable": a
                               // certificate that cannot be read)
                std::string sig;
                int r;
                const char *logged;
        } cases[] = {
                {"listed signer", {{"/run/verity.d/a.crt", cert_a}}, by_a, 1, "Userspace PKCS#7 validation succeeded."},
                {"listed among others",
                 {{"/etc/verity.d/b.crt", cert_b}, {"/run/verity.d/a.crt", cert_a}, {"/run/verity.d/junk.crt", "junk"}},
                 by_a,
                 1,
                 "Failed to load X509 certificate '/run/verity.d/junk.crt', ignoring."},
                {"another signer", {{"/run/verity.d/b.crt", cert_b}}, by_a, 0, "Userspace PKCS#7 validation failed: "},
                {"signed by b, only a listed", {{"/etc/verity.d/a.crt", cert_a}}, by_b, 0, "validation failed"},
                {"over other text", {{"/run/verity.d/a.crt", cert_a}}, other_text, 0, "validation failed"},
                {"over the upper-case hex", {{"/run/verity.d/a.crt", cert_a}}, upper, 0, "validation failed"},
                {"masked by an empty file",
                 {{"/etc/verity.d/a.crt", ""}, {"/run/verity.d/a.crt", cert_a}},
                 by_a,
                 0,
                 "No userspace dm-verity certificates found."},
                {"masked by a link to /dev/null",
                 {{"/etc/verity.d/a.crt", "@null"}, {"/run/verity.d/a.crt", cert_a}},
                 by_a,
                 0,
                 "No userspace dm-verity certificates found."},
                {"another name is no mask",
                 {{"/etc/verity.d/x.crt", ""}, {"/run/verity.d/a.crt", cert_a}},
                 by_a,
                 1,
                 "validation succeeded"},
                {"unreadable, another listed",
                 {{"/run/verity.d/a.crt", "@unreadable"}, {"/run/verity.d/b.crt", cert_b}},
                 by_a,
                 0,
                 "Failed to open '/run/verity.d/a.crt', ignoring: "},
                {"not a .crt",
                 {{"/run/verity.d/a.pem", cert_a}},
                 by_a,
                 0,
                 "No userspace dm-verity certificates found."},
                {"no certificates", {}, by_a, 0, "No userspace dm-verity certificates found."},
                {"garbage signature",
                 {{"/run/verity.d/a.crt", cert_a}},
                 "garbage",
                 -EINVAL,
                 "Failed to parse PKCS7 DER signature data."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Every row starts from a new sandbox, since a certificate left by an earlier row
                // would change which ones are found.
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // This passes on fatal failures only. A skip is not a failure, so it is
                        // tested separately, and without that return the row would go on to write
                        // to an /etc that has no overlay.
                        ASSERT_NO_FATAL_FAILURE(overlay_etc());
                        if (testing::Test::IsSkipped())
                                return;
                        // A value inherited from the caller, such as "0", would turn the check off
                        // and make the rows that expect 1 fail.
                        vxtest::set_environment({"VEXMORA_ALLOW_USERSPACE_VERITY"}, {});
                        vxtest::make_dir("/etc/verity.d");
                        vxtest::make_dir("/run/verity.d");
                        for (const auto &[path, content] : c.files)
                                if (content == "@null")
                                        ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
                                else if (content == "@unreadable") {
                                        // Root reads any file: the check runs without that privilege.
                                        vxtest::write_file(path, cert_a);
                                        // The file holds the certificate that matches by_a. If it
                                        // could still be read, the row would return 1 instead of
                                        // the expected 0.
                                        ASSERT_EQ(chmod(path.c_str(), 0), 0);
                                        // Either capability alone lets a process read a file of
                                        // mode 0, so both have to go.
                                        ASSERT_EQ(drop_capability(CAP_DAC_OVERRIDE), 0);
                                        ASSERT_EQ(drop_capability(CAP_DAC_READ_SEARCH), 0);
                                } else
                                        vxtest::write_file(path, content);
                        // The settings only borrow the hash and the signature, which outlive the
                        // call. The const_cast is needed because the fields are plain pointers,
                        // and the explicit sizes allow for zero bytes within the DER data.
                        VeritySettings v = {hash.data(),  hash.size(), const_cast<char *>(c.sig.data()),
                                            c.sig.size(), nullptr,     _PARTITION_DESIGNATOR_INVALID};
                        int r = 0;
                        std::string log = vxtest::capture_log(
                                [&] { r = validate_signature_userspace(&v, DISSECT_IMAGE_USERSPACE_VERITY_OK); });
                        EXPECT_EQ(r, c.r) << log;
                        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
                });
        }
}

// Hash, signature and certificate match in every row, so a 0 can come only from one of the gates:
// the caller's flag, the environment variable or the kernel command line.
TEST(DissectImageDecrypt, UserspaceSignatureGates) {
        vxtest::TempDir tmp{"test-dissect-image-decrypt"};
        Signer a;
        if (std::string why = make_signer(tmp, "a", &a); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
        // Two forms of one value: 32 bytes of 0xaa are 64 times the digit "a" in hex, so no
        // conversion is needed here.
        const std::string hex(64, 'a'), hash(32, static_cast<char>(0xaa));
        const std::string sig = sign(tmp, a, hex), cert = vxtest::read_file(a.cert);

        // Each gate can refuse, and none can overrule another: "yes" in the environment does not
        // help against "no" on the kernel command line. An unset variable or absent option
        // permits, an option without a value counts as on, and an unparsable value refuses with 0
        // rather than an error. The messages also fix the order, flag first and then environment,
        // as those rows leave the machine's command line in place.
        const struct {
                const char *name;
                DissectImageFlags flags;
                const char *env;     // $VEXMORA_ALLOW_USERSPACE_VERITY, NULL: unset
                const char *cmdline; // the kernel command line, NULL: the machine's
                int r;
                const char *logged;
        } cases[] = {
                {"allowed", DISSECT_IMAGE_USERSPACE_VERITY_OK, nullptr, "quiet", 1, "validation succeeded"},
                {"allowed everywhere", DISSECT_IMAGE_USERSPACE_VERITY_OK, "1", "vexmora.allow_userspace_verity", 1,
                 "validation succeeded"},
                {"no flag", {}, nullptr, nullptr, 0, "Userspace dm-verity signature authentication disabled via flag."},
                {"environment off", DISSECT_IMAGE_USERSPACE_VERITY_OK, "0", nullptr, 0,
                 "Userspace dm-verity signature authentication disabled via $VEXMORA_ALLOW_USERSPACE_VERITY "
                 "environment variable."},
                {"environment garbage", DISSECT_IMAGE_USERSPACE_VERITY_OK, "maybe", nullptr, 0,
                 "Failed to parse $VEXMORA_ALLOW_USERSPACE_VERITY environment variable, refusing userspace dm-verity "
                 "signature authentication."},
                {"kernel option off", DISSECT_IMAGE_USERSPACE_VERITY_OK, nullptr,
                 "quiet vexmora.allow_userspace_verity=0", 0,
                 "Userspace dm-verity signature authentication disabled via vexmora.allow_userspace_verity= kernel "
                 "command line variable."},
                {"kernel option garbage", DISSECT_IMAGE_USERSPACE_VERITY_OK, nullptr,
                 "vexmora.allow_userspace_verity=maybe", 0,
                 "Failed to parse vexmora.allow_userspace_verity= kernel command line option, refusing userspace "
                 "dm-verity signature authentication."},
                {"environment on, kernel option off", DISSECT_IMAGE_USERSPACE_VERITY_OK, "yes",
                 "vexmora.allow_userspace_verity=no", 0, "kernel command line variable."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // Set here rather than bound over /proc/cmdline: in a container the command line is PID
                        // 1's.
                        vxtest::set_environment(
                                {"VEXMORA_ALLOW_USERSPACE_VERITY", "VEXMORA_PROC_CMDLINE"},
                                {{"VEXMORA_ALLOW_USERSPACE_VERITY", c.env}, {"VEXMORA_PROC_CMDLINE", c.cmdline}});
                        vxtest::make_dir("/run/verity.d");
                        // The certificate goes to /run/verity.d only, so this test does without
                        // the overlay on /etc.
                        vxtest::write_file("/run/verity.d/a.crt", cert);
                        VeritySettings v = {const_cast<char *>(hash.data()),
                                            hash.size(),
                                            const_cast<char *>(sig.data()),
                                            sig.size(),
                                            nullptr,
                                            _PARTITION_DESIGNATOR_INVALID};
                        int r = 0;
                        std::string log = vxtest::capture_log([&] { r = validate_signature_userspace(&v, c.flags); });
                        EXPECT_EQ(r, c.r) << log;
                        // The result alone cannot tell the gates apart, as all of them return 0.
                        // The message shows which one refused.
                        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
                });
        }
}

} // namespace
