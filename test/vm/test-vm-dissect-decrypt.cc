// Image partitions activated through the kernel's device-mapper: LUKS volumes opened with their passphrase, verity
// devices shared by root hash or kept private, deferred removal, relinquished devices and signed root hashes, all
// checked against what dmsetup reports.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/keyctl.h>

#include <string>
#include <vector>

#include "cryptsetup-util.h"
#include "dissect-image.h"
#include "files.h"
#include "log-capture.h"
#include "loop-util.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "verity-settings.h"

namespace {

// Activates image partitions through dissected_image_decrypt and its interactive variant, then
// compares what the image object reports with what dmsetup sees in the kernel. Tests copy a volume
// to a loop device of its own, dissect that device, decrypt the result and drop the image to see
// its mapping go. The expected names come either from the loop device or, for shared verity
// devices, from the root hash. Device-mapper names and the environment are common to the tests, so
// the verity tests first set or clear the sharing variable and drop their images before they check
// that nothing is left.
std::string volume(const std::string &name) {
        return std::string(VX_VM_IMAGE_VOLUMES) + "/" + name;
}

// A fresh copy of the volume on a loop device of its own.
OwnedLoopDevice attach_copy(const std::string &name, int open_flags) {
        // The counter keeps backing files apart: two calls for a.img as the first ones give
        // /tmp/0-a.img and /tmp/1-a.img. Equal content on distinct files is what the sharing tests
        // need.
        static int n = 0;
        std::string copy = "/tmp/" + std::to_string(n++) + "-" + name;
        // A missing volume is recorded as a failure and an empty device returned, which an
        // ASSERT_TRUE(d) in the caller then stops on.
        if (access(volume(name).c_str(), F_OK) < 0) {
                ADD_FAILURE() << volume(name) << " is missing: install cryptsetup-bin and erofs-utils and build again";
                return {};
        }
        vxtest::write_file(copy, vxtest::read_file(volume(name)));
        OwnedLoopDevice d;
        int r = loop_device_make_by_path_at(AT_FDCWD, copy.c_str(), open_flags, 0, 0, LOCK_SH, d.put());
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so works
        // only in functions returning void. The call reports errors as negative errno values,
        // hence the sign change.
        EXPECT_EQ(r, 0) << strerror(-r);
        return d;
}

std::string dmsetup(const std::string &args, int *status = nullptr) {
        int st;
        // Standard error is merged into the text, so a failed dmsetup explains itself where tests
        // print its output in their messages.
        std::string out = vxtest::run_command("dmsetup " + args + " 2>&1", &st);
        if (status)
                *status = st;
        return out;
}

// Goes by the exit status of "dmsetup info", which asks the kernel by name. The answer is
// therefore still true for a device whose node under /dev/mapper has been unlinked.
bool dm_exists(const std::string &name) {
        int st;
        dmsetup("info '" + name + "'", &st);
        return st == 0;
}

// The verity devices that exist now, one name per line.
std::string verity_devices() {
        // The target filter leaves out LUKS mappings. cut keeps the name before the tab, and
        // sorting makes the list independent of the order of creation.
        std::string out = vxtest::run_command("dmsetup ls --target verity 2>/dev/null | cut -f1 | sort");
        // With no device dmsetup prints a sentence instead of nothing, and cut passes it on whole
        // because it has no tab. Mapping it to "" lets the tests compare with an empty list.
        return out == "No devices found\n" ? "" : out;
}

// Without a device manager, libdevmapper takes the node away as soon as removal is requested, deferred or not;
// the manager would keep it until the device is gone. Puts it back as the manager would have left it.
void restore_node(const std::string &name) {
        // The columns come out joined by a colon, such as "253:3", which the scan below splits
        // into major 253 and minor 3.
        std::string numbers = dmsetup("info -c --noheadings -o major,minor '" + name + "'");
        unsigned major = 0, minor = 0;
        // A failure here returns from this helper alone, so the caller has to wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(sscanf(numbers.c_str(), "%u:%u", &major, &minor), 2) << numbers;
        std::string node = "/dev/mapper/" + name;
        (void) unlink(node.c_str());
        // mknod fails with EEXIST on an existing path, so whatever was left there is unlinked
        // first; that result is ignored since the node is normally gone already.
        ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(major, minor)), 0) << strerror(errno);
}

// "/dev/loop3" gives "loop3", and a string without a slash comes back whole. Private mappings are
// named from this, as in "loop3-verity" or "loop3-decrypted".
std::string base_name(const char *node) {
        const char *s = strrchr(node, '/');
        return s ? s + 1 : node;
}

// Takes two digits per byte: "0aff" becomes the bytes 0x0a and 0xff. An odd last character is left
// out by the loop condition, and a pair that does not start with a hex digit makes stoi throw.
std::string unhex(const std::string &hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
                out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
}

// The settings of volume v ("a", "b"): root hash, the hash tree as data path, and the signature when asked for.
struct Verity {
        // These strings own the bytes that s points into, so they have to live unchanged for as
        // long as s is in use.
        std::string hex, hash, sig, data_path;
        VeritySettings s = VERITY_SETTINGS_DEFAULT;

        Verity(const std::string &v, bool signed_) {
                // The text goes unstripped into expected device names such as a.hex + "-verity",
                // so the file must hold the bare digits without a newline.
                hex = vxtest::read_file(volume(v + ".roothash"));
                hash = unhex(hex);
                data_path = volume(v + ".hash");
                // Pointers are taken once each string has its final value; assigning to a string
                // afterwards could move its buffer and leave s with a stale address.
                s.root_hash = hash.data();
                s.root_hash_size = hash.size();
                s.data_path = data_path.data();
                // Without a signature the two fields keep their defaults. The same volume can thus
                // be described both signed and unsigned, which SignedRootHashes uses to set one
                // against the other.
                if (signed_) {
                        sig = vxtest::read_file(volume(v + ".roothash.p7s"));
                        s.root_hash_sig = sig.data();
                        s.root_hash_sig_size = sig.size();
                }
        }
        // A member-wise copy would have its own strings but an s still pointing into those of the
        // source. Declaring this also keeps the compiler from supplying a move constructor.
        Verity(const Verity &) = delete;
};

// Treats the whole device as one volume with no partition table. v is null for LUKS volumes, which
// need no verity settings. On failure the error is recorded and m is returned as it stands, so
// callers check it before use.
OwnedDissectedImage dissect(LoopDevice *d, const VeritySettings *v) {
        OwnedDissectedImage m;
        int r = dissect_loop_device(d, v, nullptr, nullptr, DISSECT_IMAGE_NO_PARTITION_TABLE, m.put());
        EXPECT_EQ(r, 0) << strerror(-r);
        return m;
}

// Returns "" instead of null when nothing was decrypted or i is past the end, so that EXPECT_STREQ
// shows a readable mismatch. Otherwise the pointer belongs to m and is dead once m is reset.
const char *entry_name(const DissectedImage *m, size_t i = 0) {
        if (!m->decrypted_image || m->decrypted_image->n_decrypted <= i)
                return "";
        return m->decrypted_image->decrypted[i].name;
}

// One loop device serves the whole test, so what the writable case stores is still there for the
// last opening. The mapping's name depends on the loop device alone, which means each image must
// be released before the next one is decrypted.
TEST(DecryptVm, LuksVolumes) {
        OwnedLoopDevice d = attach_copy("luks.img", O_RDWR);
        ASSERT_TRUE(d);
        const std::string name = base_name(d->node) + "-decrypted";

        {
                OwnedDissectedImage m = dissect(d.get(), nullptr);
                ASSERT_TRUE(m && m->encrypted);
                // No passphrase and a wrong one are told apart by their error codes, and neither
                // may leave a mapping or a decrypted_image behind.
                EXPECT_EQ(dissected_image_decrypt(m.get(), nullptr, nullptr, {}), -ENOKEY);
                EXPECT_EQ(dissected_image_decrypt(m.get(), "wrong", nullptr, {}), -EKEYREJECTED);
                EXPECT_EQ(m->decrypted_image, nullptr);
                EXPECT_FALSE(dm_exists(name));
        }

        // The order matters: the volume starts without the file system that the second, writable
        // case writes into it.
        const struct {
                const char *name;
                DissectImageFlags flags;
                bool ro, discards;
        } cases[] = {
                {"read-only with discards", DISSECT_IMAGE_RO_DEVICE | DISSECT_IMAGE_LUKS_DISCARD, true, true},
                {"writable", {}, false, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                OwnedDissectedImage m = dissect(d.get(), nullptr);
                ASSERT_TRUE(m);
                // A result of 1 means that something was decrypted; 0 would not satisfy the test
                // although it is no error.
                ASSERT_EQ(dissected_image_decrypt(m.get(), "secret", nullptr, c.flags), 1);
                const DissectedPartition &root = m->partitions[PARTITION_ROOT];
                EXPECT_STREQ(entry_name(m.get()), name.c_str());
                EXPECT_EQ(std::string(root.decrypted_node ?: ""), "/dev/mapper/" + name);
                EXPECT_GE(root.mount_node_fd, 0);
                std::string table = dmsetup("table " + name), info = dmsetup("info " + name);
                // Both flags are checked in the kernel's view: discards show up as an option of
                // the mapping's table, the read-only state in the info text.
                EXPECT_EQ(table.find("allow_discards") != std::string::npos, c.discards) << table;
                EXPECT_EQ(info.find("READ-ONLY") != std::string::npos, c.ro) << info;
                if (!c.ro)
                        // A file system for the next opening to find.
                        vxtest::write_file(root.decrypted_node, vxtest::read_file(volume("erofs.img")));
                // Dropping the image has to remove the mapping at once. The reference root points
                // into m and must not be used after this.
                m.reset();
                EXPECT_FALSE(dm_exists(name)) << dmsetup("info " + name);
        }

        // The file system written through the writable mapping is now found inside the volume,
        // which shows that probing looks at the decrypted content.
        OwnedDissectedImage m = dissect(d.get(), nullptr);
        ASSERT_EQ(dissected_image_decrypt(m.get(), "secret", nullptr, DISSECT_IMAGE_RO_DEVICE), 1);
        EXPECT_STREQ(m->partitions[PARTITION_ROOT].decrypted_fstype, "erofs");
}

// Counts matches that do not overlap, as the search goes on behind the last one: "aa" occurs twice
// in "aaaa". what must not be empty, or the search would stay in place.
size_t count(const std::string &s, const std::string &what) {
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
                n++;
        return n;
}

// The number of prompts and the number of rejections differ when a passphrase is passed in:
// "wrong" followed by the answers "a" and "b" makes two prompts but three rejections, which uses
// up the attempts.
TEST(DecryptVm, PassphrasePrompts) {
        const struct {
                const char *name;
                const char *given;
                std::vector<std::string> answers;
                int r;
                size_t rejected;
        } cases[] = {
                {"none given: three prompts", nullptr, {"a", "b", "c"}, -EKEYREJECTED, 3},
                {"a wrong one given: two more", "wrong", {"a", "b"}, -EKEYREJECTED, 3},
                {"right at the second prompt", nullptr, {"a", "secret"}, 1, 1},
                {"given right: no prompt", "secret", {}, 1, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // A new session is needed because a process can take a controlling terminal only
                // as the leader of a session that has none. Fatal assertions inside return from
                // the lambda, not from the test.
                vxtest::run_in_new_session([&] {
                        // Answers go nowhere but this session's own keyring.
                        ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0, 0, 0), 0);
                        unsetenv("CREDENTIALS_DIRECTORY");
                        setenv("VEXMORA_ASK_PASSWORD_KEYRING_TYPE", "session", 1);
                        OwnedLoopDevice d = attach_copy("luks.img", O_RDWR);
                        ASSERT_TRUE(d);
                        OwnedDissectedImage m = dissect(d.get(), nullptr);
                        ASSERT_TRUE(m);

                        // A hangup of the controlling terminal sends SIGHUP to the session leader,
                        // which would kill the process before it has reported its results.
                        signal(SIGHUP, SIG_IGN);
                        vxtest::Pty pty;
                        // The slave becomes both the controlling terminal and standard input, so a
                        // prompt meets the script whether it goes through /dev/tty or through
                        // descriptor 0.
                        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                        ASSERT_EQ(dup2(pty.slave.get(), STDIN_FILENO), STDIN_FILENO);
                        // One pair of prompt and reply per expected question; the newline ends the
                        // line as the Enter key would. The case without prompts has an empty
                        // script.
                        std::vector<std::pair<std::string, std::string>> script;
                        for (const auto &a : c.answers)
                                script.emplace_back("Please enter image passphrase:", a + "\n");
                        vxtest::ScriptedTerminal term(pty.master.get(), script);
                        int r = 0;
                        std::string log = vxtest::capture_log([&] {
                                r = dissected_image_decrypt_interactively(m.get(), c.given, nullptr,
                                                                          DISSECT_IMAGE_RO_DEVICE);
                        });
                        (void) close(STDIN_FILENO);
                        // The master sees the end of the terminal only after the last slave
                        // descriptor is closed, so both standard input and this one go before the
                        // output is collected.
                        pty.slave.reset();
                        std::string screen = term.output();
                        EXPECT_EQ(r, c.r) << log;
                        EXPECT_EQ(count(screen, "Please enter image passphrase:"), c.answers.size()) << screen;
                        EXPECT_EQ(count(log, "Incorrect passphrase, try again!"), c.rejected) << log;
                        // Giving up is logged once and only in the failing cases; a right answer
                        // at the second prompt must not produce it.
                        EXPECT_EQ(count(log, "Too many retries."), c.r < 0 ? 1u : 0u) << log;
                        EXPECT_EQ(m->decrypted_image != nullptr, c.r > 0);
                });
        }
}

// Follows one shared mapping through its users: m1 and m2 open it, m1 leaves, m4 joins, m2 leaves,
// and m4 is the last to go. m3 gets a private mapping in the meantime.
TEST(DecryptVm, SharedAndPrivateVerityDevices) {
        unsetenv("VEXMORA_VERITY_SHARING");
        Verity a("a", false);
        const std::string shared = a.hex + "-verity";
        // Four separate backing files with the same content have the same root hash, so any
        // sharing seen below rests on the hash and not on the loop device.
        OwnedLoopDevice d1 = attach_copy("a.img", O_RDONLY), d2 = attach_copy("a.img", O_RDONLY),
                        d3 = attach_copy("a.img", O_RDONLY), d4 = attach_copy("a.img", O_RDONLY);
        ASSERT_TRUE(d1 && d2 && d3 && d4);

        OwnedDissectedImage m1 = dissect(d1.get(), &a.s), m2 = dissect(d2.get(), &a.s);
        ASSERT_TRUE(m1 && m2 && m1->verity_ready);
        ASSERT_EQ(dissected_image_decrypt(m1.get(), nullptr, &a.s, DISSECT_IMAGE_RO_DEVICE), 1);
        ASSERT_EQ(dissected_image_decrypt(m2.get(), nullptr, &a.s, DISSECT_IMAGE_RO_DEVICE), 1);
        EXPECT_STREQ(entry_name(m1.get()), shared.c_str());
        EXPECT_STREQ(entry_name(m2.get()), shared.c_str());
        EXPECT_EQ(std::string(m2->partitions[PARTITION_ROOT].decrypted_node ?: ""), "/dev/mapper/" + shared);
        EXPECT_STREQ(m2->partitions[PARTITION_ROOT].decrypted_fstype, "erofs");
        // Two successful activations have made a single kernel device.
        EXPECT_EQ(verity_devices(), shared + "\n");

        // Dropping the first leaves the device to the second, marked for removal; a third user cancels that.
        m1.reset();
        EXPECT_NE(dmsetup("info " + shared).find("DEFERRED REMOVE"), std::string::npos) << dmsetup("info " + shared);
        // The request for removal took the node away. Without it the next user would end up as in
        // the "a node that never appears" case of SharedNameHeldByAnotherDevice, with a device of
        // its own.
        ASSERT_NO_FATAL_FAILURE(restore_node(shared));
        OwnedDissectedImage m4 = dissect(d4.get(), &a.s);
        ASSERT_EQ(dissected_image_decrypt(m4.get(), nullptr, &a.s, DISSECT_IMAGE_RO_DEVICE), 1);
        EXPECT_STREQ(entry_name(m4.get()), shared.c_str());
        EXPECT_EQ(dmsetup("info " + shared).find("DEFERRED REMOVE"), std::string::npos) << dmsetup("info " + shared);
        // m4 still holds the device, so it stays but is marked for removal once more.
        m2.reset();
        EXPECT_NE(dmsetup("info " + shared).find("DEFERRED REMOVE"), std::string::npos);

        // Without sharing, a device of the loop device's own.
        setenv("VEXMORA_VERITY_SHARING", "0", 1);
        // m4 keeps the shared device alive here, so the private name comes from the setting and
        // not from a lack of anything to share.
        OwnedDissectedImage m3 = dissect(d3.get(), &a.s);
        ASSERT_EQ(dissected_image_decrypt(m3.get(), nullptr, &a.s, DISSECT_IMAGE_RO_DEVICE), 1);
        unsetenv("VEXMORA_VERITY_SHARING");
        const std::string own = base_name(d3->node) + "-verity";
        EXPECT_STREQ(entry_name(m3.get()), own.c_str());
        EXPECT_TRUE(dm_exists(own));

        m4.reset();
        m3.reset();
        EXPECT_FALSE(dm_exists(shared));
        EXPECT_FALSE(dm_exists(own));
        EXPECT_EQ(verity_devices(), "");
}

// A device under the shared name that is not what this image needs, made directly with libcryptsetup.
struct Squatter {
        OwnedCryptDevice cd;
        std::string name;
        // Sets up a verity mapping with the hash tree and root hash of v over data_node, but under
        // the name as, which need not fit that root hash.
        Squatter(const Verity &v, const char *data_node, const std::string &as) : name(as) {
                EXPECT_GE(dlopen_cryptsetup(), 0);
                // The context is opened on the hash tree, whose verity superblock crypt_load
                // reads; the data device is a separate file system and has to be named before
                // activation.
                EXPECT_EQ(sym_crypt_init(cd.put(), v.data_path.c_str()), 0);
                EXPECT_EQ(sym_crypt_load(cd.get(), CRYPT_VERITY, nullptr), 0);
                EXPECT_EQ(sym_crypt_set_data_device(cd.get(), data_node), 0);
                // For verity the root hash takes the place of the volume key.
                EXPECT_EQ(sym_crypt_activate_by_volume_key(cd.get(), name.c_str(), v.hash.data(), v.hash.size(),
                                                           CRYPT_ACTIVATE_READONLY),
                          0);
        }
        // Deactivation fails while the mapping is in use, so no image may still have it open when
        // the squatter goes.
        ~Squatter() { EXPECT_EQ(sym_crypt_deactivate_by_name(cd.get(), name.c_str(), 0), 0); }
};

// In both cases the shared name is taken but unusable, and decrypting must still succeed by
// falling back to a mapping named after the loop device.
TEST(DecryptVm, SharedNameHeldByAnotherDevice) {
        unsetenv("VEXMORA_VERITY_SHARING");
        Verity a("a", false), b("b", false);
        const std::string shared = a.hex + "-verity";
        OwnedLoopDevice da = attach_copy("a.img", O_RDONLY), db = attach_copy("b.img", O_RDONLY);
        ASSERT_TRUE(da && db);

        struct {
                const char *name;
                bool same_hash; // the squatter has our root hash, but its node is gone (no device manager)
        } cases[] = {{"another root hash", false}, {"a node that never appears", true}};
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                OwnedLoopDevice copy = attach_copy("a.img", O_RDONLY);
                // The first case puts volume b under the name that belongs to a's root hash; the
                // second uses a's own data and hash. Declared after copy, the mapping is destroyed
                // before the loop device beneath it.
                Squatter sq(c.same_hash ? a : b, c.same_hash ? copy->node : db->node, shared);
                if (c.same_hash) {
                        // Only the node goes. The kernel still knows the device, so its name stays
                        // occupied while its path cannot be opened.
                        ASSERT_EQ(unlink(("/dev/mapper/" + shared).c_str()), 0);
                }
                OwnedDissectedImage m = dissect(da.get(), &a.s);
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(dissected_image_decrypt(m.get(), nullptr, &a.s, DISSECT_IMAGE_RO_DEVICE), 1);
                });
                const std::string own = base_name(da->node) + "-verity";
                EXPECT_STREQ(entry_name(m.get()), own.c_str()) << log;
                EXPECT_EQ(std::string(m->partitions[PARTITION_ROOT].decrypted_node ?: ""), "/dev/mapper/" + own);
                // Idle and without a pending removal, the other owner's device is left as it was.
                EXPECT_TRUE(dm_exists(shared));
                // Releasing the image takes its own mapping along and leaves the squatter to its
                // destructor at the end of the round.
                m.reset();
                EXPECT_FALSE(dm_exists(own));
                EXPECT_TRUE(dm_exists(shared));
        }
        EXPECT_EQ(verity_devices(), "");
}

// Private mappings are used so that the name is tied to this loop device and no other user can
// keep the device alive.
TEST(DecryptVm, RelinquishedDevicesGoAfterTheLastUnmount) {
        setenv("VEXMORA_VERITY_SHARING", "0", 1);
        Verity a("a", false);
        OwnedLoopDevice d = attach_copy("a.img", O_RDONLY);
        ASSERT_TRUE(d);
        const std::string own = base_name(d->node) + "-verity";
        OwnedDissectedImage m = dissect(d.get(), &a.s);
        ASSERT_EQ(dissected_image_decrypt(m.get(), nullptr, &a.s, DISSECT_IMAGE_RO_DEVICE), 1);
        vxtest::make_dirs("/tmp/mnt");
        // Mounting comes before relinquishing: the mount is the user that holds the mapping once m
        // and d are dropped.
        ASSERT_EQ(mount(m->partitions[PARTITION_ROOT].decrypted_node, "/tmp/mnt", "erofs", MS_RDONLY, nullptr), 0)
                << strerror(errno);
        ASSERT_EQ(dissected_image_relinquish(m.get()), 0);
        EXPECT_TRUE(m->decrypted_image->decrypted[0].relinquished);
        m.reset();
        d.reset();
        EXPECT_TRUE(dm_exists(own));
        // Reading a file shows that the mount still works, with both the image and the loop device
        // object gone.
        EXPECT_EQ(vxtest::read_file("/tmp/mnt/os-release"), "ID=a\n");
        ASSERT_EQ(umount("/tmp/mnt"), 0);
        EXPECT_FALSE(dm_exists(own)) << dmsetup("info " + own);
        unsetenv("VEXMORA_VERITY_SHARING");
}

TEST(DecryptVm, SignedRootHashes) {
        unsetenv("VEXMORA_VERITY_SHARING");
        unsetenv("VEXMORA_ALLOW_USERSPACE_VERITY");
        Verity a("a", true);
        OwnedLoopDevice d = attach_copy("a.img", O_RDONLY);
        ASSERT_TRUE(d);
        (void) unlink("/etc/verity.d/vm.crt");

        // The kernel does not know our certificate; without the userspace check that is the end.
        int kernel_error = 0;
        // Both rounds run without a certificate. The first stores the kernel's error; the second
        // may try the userspace check but has to return that same error, not one of its own.
        for (DissectImageFlags flags :
             {DISSECT_IMAGE_RO_DEVICE, DISSECT_IMAGE_RO_DEVICE | DISSECT_IMAGE_USERSPACE_VERITY_OK}) {
                OwnedDissectedImage m = dissect(d.get(), &a.s);
                ASSERT_TRUE(m && m->verity_sig_ready);
                int r = 0;
                std::string log =
                        vxtest::capture_log([&] { r = dissected_image_decrypt(m.get(), nullptr, &a.s, flags); });
                EXPECT_LT(r, 0) << log;
                EXPECT_NE(log.find("Validation of dm-verity signature failed via the kernel"), std::string::npos)
                        << log;
                if (kernel_error == 0)
                        kernel_error = r;
                EXPECT_EQ(r, kernel_error);
                EXPECT_EQ(m->decrypted_image, nullptr);
                EXPECT_EQ(verity_devices(), "");
        }

        vxtest::make_dirs("/etc/verity.d");
        // The same image and flags as in the failing second round now succeed, the certificate in
        // this directory being the one difference.
        vxtest::write_file("/etc/verity.d/vm.crt", vxtest::read_file(volume("verity.crt")));
        OwnedDissectedImage m = dissect(d.get(), &a.s);
        std::string log = vxtest::capture_log([&] {
                EXPECT_EQ(dissected_image_decrypt(m.get(), nullptr, &a.s,
                                                  DISSECT_IMAGE_RO_DEVICE | DISSECT_IMAGE_USERSPACE_VERITY_OK),
                          1);
        });
        EXPECT_NE(log.find("Userspace PKCS#7 validation succeeded."), std::string::npos) << log;
        EXPECT_STREQ(entry_name(m.get()), (a.hex + "-verity").c_str());
        m.reset();
        EXPECT_EQ(verity_devices(), "");

        // A shared device set up without a signature is not reused for a signed image.
        Verity unsigned_a("a", false);
        // m0 occupies the shared name without a signature and is kept open while the signed image
        // is decrypted.
        OwnedLoopDevice d0 = attach_copy("a.img", O_RDONLY);
        OwnedDissectedImage m0 = dissect(d0.get(), &unsigned_a.s);
        ASSERT_EQ(dissected_image_decrypt(m0.get(), nullptr, &unsigned_a.s, DISSECT_IMAGE_RO_DEVICE), 1);
        EXPECT_STREQ(entry_name(m0.get()), (a.hex + "-verity").c_str());
        m = dissect(d.get(), &a.s);
        ASSERT_EQ(dissected_image_decrypt(m.get(), nullptr, &a.s,
                                          DISSECT_IMAGE_RO_DEVICE | DISSECT_IMAGE_USERSPACE_VERITY_OK),
                  1);
        // The root hash is equal, yet the signed image gets a mapping named after its loop device
        // instead of the one m0 holds.
        EXPECT_STREQ(entry_name(m.get()), (base_name(d->node) + "-verity").c_str());
        m.reset();
        m0.reset();
        EXPECT_EQ(verity_devices(), "");
        ASSERT_EQ(unlink("/etc/verity.d/vm.crt"), 0);
}

} // namespace
