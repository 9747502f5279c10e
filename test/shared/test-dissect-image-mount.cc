// Mounting dissected images: the options chosen per partition, the refusals, and real ext4, btrfs and vfat
// partitions on loop devices mounted, checked and detached in a sandbox.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "dissect-image.h"
#include "fd-util.h"
#include "image-policy.h"
#include "files.h"
#include "log-capture.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "user-util.h"

namespace {

using namespace vxtest;

// Each row gives a designator, a type and the two switches, and expects both outputs: the option
// string for the file system and the MS_* flags. The switches are requests, not results: discard
// is asked for squashfs and for an unknown type, and no option comes out.
TEST(PartitionPickMountOptions, Table) {
        // Where the kernel lacks MS_NOSYMFOLLOW the expected flags have to lack it as well. With 0
        // here the table's "| nosym" changes nothing, and the same rows hold on both kinds of
        // kernel.
        const unsigned long nosym = ms_nosymfollow_supported() ? MS_NOSYMFOLLOW : 0;
        struct {
                PartitionDesignator d;
                const char *fstype;
                bool rw, discard;
                // nullptr expects that no string is returned at all, not an empty one.
                const char *options;
                unsigned long flags;
        } const cases[] = {
                {PARTITION_ROOT, "ext4", false, false, "norecovery", MS_NODEV | MS_RDONLY},
                {PARTITION_ROOT, "ext4", true, false, nullptr, MS_NODEV},
                {PARTITION_ROOT, "ext4", true, true, "discard", MS_NODEV},
                {PARTITION_ROOT, "squashfs", false, true, nullptr, MS_NODEV | MS_RDONLY},
                {PARTITION_ESP, "vfat", true, false, "umask=0077", MS_NODEV | MS_NOSUID | MS_NOEXEC | nosym},
                {PARTITION_XBOOTLDR, nullptr, true, true, "umask=0077", MS_NODEV | MS_NOSUID | MS_NOEXEC | nosym},
                {PARTITION_ESP, "ext4", false, false, "norecovery",
                 MS_NODEV | MS_NOSUID | MS_NOEXEC | MS_RDONLY | nosym},
                {PARTITION_TMP, "xfs", true, false, nullptr, MS_NODEV | MS_NOSUID},
                {PARTITION_HOME, nullptr, false, true, nullptr, MS_NODEV | MS_RDONLY},
        };
        for (const auto &c : cases) {
                // A row may have no type, and a null pointer must not be added to a std::string,
                // so the trace prints "(none)" for it.
                SCOPED_TRACE(std::string(partition_designator_to_string(c.d)) + " " + (c.fstype ?: "(none)") +
                             (c.rw ? " rw" : " ro") + (c.discard ? " discard" : ""));
                OwnedStr o;
                unsigned long f = 0;
                // With a flags pointer, read-only, nodev and the like are returned as bits and
                // stay out of the string: the first row gives just "norecovery" next to MS_NODEV |
                // MS_RDONLY.
                ASSERT_EQ(partition_pick_mount_options(c.d, c.fstype, c.rw, c.discard, o.put(), &f), 0);
                EXPECT_STREQ(o.get(), c.options);
                EXPECT_EQ(f, c.flags);
        }

        // Without a flags pointer the flags become words.
        OwnedStr o;
        // In words, both states of a flag are spelled out. /tmp is writable, nodev and nosuid but
        // not noexec, so the string says "rw" and "exec" explicitly.
        ASSERT_EQ(partition_pick_mount_options(PARTITION_TMP, nullptr, true, false, o.put(), nullptr), 0);
        EXPECT_STREQ(o.get(), "rw,nodev,nosuid,exec");
        // The same input as the first row of the table. The file system's own option comes first,
        // and "ro,nodev,suid,exec" follows in place of the bits.
        ASSERT_EQ(partition_pick_mount_options(PARTITION_ROOT, "ext4", false, false, o.put(), nullptr), 0);
        EXPECT_STREQ(o.get(), "norecovery,ro,nodev,suid,exec");
}

// An image whose partition d is "found" with a descriptor (of /dev/null unless given) and the file system type.
OwnedDissectedImage image_with(PartitionDesignator d, const char *fstype, int fd = -1, const char *node = nullptr,
                               bool rw = false) {
        OwnedDissectedImage m;
        // EXPECT, since ASSERT returns without a value and does not compile in a function that
        // returns one.
        EXPECT_EQ(dissected_image_new("/images/ext.raw", m.put()), 0);
        DissectedPartition &p = m.get()->partitions[d];
        p.found = true;
        p.rw = rw;
        // The image gets heap copies of its own, so callers may pass literals or the c_str() of a
        // string that goes away before the image does.
        p.fstype = fstype ? strdup(fstype) : nullptr;
        p.node = node ? strdup(node) : nullptr;
        // A given descriptor is duplicated, so the caller's loop descriptor stays open when the
        // image lets go of its own and several images can be made from one device. The lower bound
        // 3 keeps the copy off standard input, output and error.
        p.mount_node_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : open("/dev/null", O_RDONLY | O_CLOEXEC);
        return m;
}

// Each row makes an image with a single partition and expects one particular error, the message
// that goes with it, and an untouched target directory. The first row finds only a /home
// partition, which cannot take the place of a root.
TEST(DissectedImageMount, Refusals) {
        run_in_private_tmp([] {
                struct {
                        const char *what;
                        PartitionDesignator d;
                        const char *fstype;
                        DissectImageFlags flags;
                        // false passes a null target, which asks for a detached mount. An
                        // os-release check needs a place to look, so that combination is refused
                        // with -EOPNOTSUPP.
                        bool target;
                        int result;
                        // nullptr leaves the log unchecked and compares the error code alone.
                        const char *message;
                        // The default lets the rows that do not care leave this member out.
                        bool unpinned = false; // dissected without its node opened
                } const cases[] = {
                        {"nothing found", PARTITION_HOME, "ext4", DissectImageFlags(0), true, -ENXIO,
                         "No root file system found in image."},
                        {"usr without the flag", PARTITION_USR, "ext4", DissectImageFlags(0), true, -ENXIO, nullptr},
                        {"release file without a target", PARTITION_ROOT, "ext4", DISSECT_IMAGE_NEED_OS_RELEASE, false,
                         -EOPNOTSUPP, "Failed to mount image: "},
                        {"no type", PARTITION_ROOT, nullptr, DissectImageFlags(0), true, -EAFNOSUPPORT,
                         "File system type not supported or not known."},
                        {"LUKS not decrypted", PARTITION_ROOT, "crypto_LUKS", DissectImageFlags(0), true, -EUNATCH,
                         "Encrypted file system discovered, but decryption not requested."},
                        {"uncommon type", PARTITION_ROOT, "ntfs", DissectImageFlags(0), true, -EIDRM,
                         "File system is too uncommon, refused."},
                        {"no type, detached", PARTITION_ROOT, nullptr, DissectImageFlags(0), false, -EAFNOSUPPORT,
                         nullptr},
                        // Nothing mounted is no success, and not an image without os-release either.
                        {"not pinned", PARTITION_ROOT, "ext4", DissectImageFlags(0), true, -EBADF,
                         "Partition root has no open node to mount, refusing.", true},
                        {"not pinned, os-release needed", PARTITION_ROOT, "ext4", DISSECT_IMAGE_NEED_OS_RELEASE, true,
                         -EBADF, "Failed to mount image: Bad file descriptor", true},
                        {"not pinned, detached", PARTITION_ROOT, "ext4", DissectImageFlags(0), false, -EBADF, nullptr,
                         true},
                };
                // The ntfs row relies on the built-in choice of types. A value inherited from the
                // caller's environment could allow ntfs and change the result.
                unsetenv("VEXMORA_DISSECT_FILE_SYSTEMS");
                make_dir("/tmp/t");
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        OwnedDissectedImage m = image_with(c.d, c.fstype);
                        // Leaves the image with a node path but no descriptor. The expected -EBADF
                        // shows that mounting does not fall back to opening the path. image_with()
                        // got no node here, so the strdup() below overwrites a null pointer.
                        if (c.unpinned) {
                                DissectedPartition &p = m->partitions[c.d];
                                p.mount_node_fd = safe_close(p.mount_node_fd);
                                p.node = strdup("/dev/loop7p1");
                        }
                        int r = 0;
                        std::string log = capture_log([&] {
                                r = dissected_image_mount_and_warn(m.get(), c.target ? "/tmp/t" : nullptr, UID_INVALID,
                                                                   UID_INVALID, -EBADF, c.flags);
                        });
                        // The result is compared outside the capture, so a failure is reported
                        // after the log has been collected.
                        EXPECT_EQ(r, c.result);
                        if (c.message) {
                                EXPECT_LOGGED(log, c.message);
                        }
                        // Holds for the detached rows as well: a refused mount leaves no file
                        // system and no new entry at the target.
                        EXPECT_TRUE(entries("/tmp/t").empty());
                }

                // Asked for, an uncommon type is fine: the mount itself fails on /dev/null.
                setenv("VEXMORA_DISSECT_FILE_SYSTEMS", "ntfs:ext4", 1);
                OwnedDissectedImage m = image_with(PARTITION_ROOT, "ntfs");
                // Which error the mount gives is left open. Only -EIDRM is ruled out, since that
                // would mean the type was still refused.
                EXPECT_NE(dissected_image_mount(m.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF,
                                                DissectImageFlags(0)),
                          -EIDRM);
        });
}

// A sandbox with the file system of fstype (made with mkfs options) on a loop device; body gets its
// descriptor and node. fsck scripts that log their arguments and exit with $FSCK_EXIT come first on PATH.
void with_fs_partition(const std::string &fstype, const std::string &mkfs_options,
                       const std::function<void(int, const std::string &)> &body, off_t size = 64 * 1024 * 1024) {
        // The image is built before the sandbox is entered, so a missing mkfs skips the test
        // early. Attaching to a loop device happens inside.
        TempDir d("vx-dimount");
        FsImage img;
        // vfat takes two steps: a blank file of the wanted size, then mkfs.vfat over it. Its
        // output is discarded and only the exit status decides between going on and skipping.
        if (fstype == "vfat") {
                // mkfs.vfat takes neither -q nor -F without a size, as make_fs_image() passes them.
                if (std::string why = make_blank_image(d / "fs.img", size, img); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                int status = 0;
                run_command("mkfs.vfat " + mkfs_options + " '" + (d / "fs.img") + "' >/dev/null 2>&1", &status);
                if (status != 0)
                        VX_SKIP_MISSING_PEER() << "mkfs.vfat failed or is not installed";
        } else if (std::string why = make_fs_image(d / "fs.img", fstype, size, img, mkfs_options); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
        run_in_sandbox({}, [&](Sandbox &) {
                std::string node;
                OwnedFd loop;
                ASSERT_NO_FATAL_FAILURE(attach_fs_image(img, node, loop));
                // An empty descriptor without a fatal failure means that no device could be had.
                // Returning here leaves body uncalled.
                if (!loop)
                        return;
                make_dirs("/tmp/fake-fsck");
                // The log is appended to, so two runs of the checker would show as two lines.
                // Without FSCK_EXIT in the environment the script reports success.
                const char *script = "#!/bin/sh\necho \"fsck $*\" >>/tmp/fsck.log\nexit ${FSCK_EXIT:-0}\n";
                // The script is written under the general name and under the name for the type, so
                // a lookup of either one finds it. Mode 0755 makes it executable.
                write_file("/tmp/fake-fsck/fsck", script, 0755);
                write_file("/tmp/fake-fsck/fsck." + fstype, script, 0755);
                make_dir("/tmp/t");
                // body runs inside the sandbox with /tmp/t as an empty mount point. It borrows the
                // loop descriptor, which is closed when this lambda ends.
                body(loop.get(), node);
        });
}

TEST(DissectedImageMount, CheckAndReadOnly) {
        with_fs_partition("ext4", "", [](int fd, const std::string &node) {
                // Copied into a string before setenv(), because the pointer from getenv() may no
                // longer be valid once the variable changes. The copy is also needed to restore
                // the path later.
                std::string path = getenv("PATH") ?: "/usr/bin:/bin";
                setenv("PATH", ("/tmp/fake-fsck:" + path).c_str(), 1);
                const DissectImageFlags check = DISSECT_IMAGE_CHECK_FS | DISSECT_IMAGE_GROW_FS;

                // Read-only: no check, no growth, and the journal is left alone.
                OwnedDissectedImage m = image_with(PARTITION_ROOT, "ext4", fd, node.c_str(), true);
                // Growth is asked for by the partition and by the flags, so that a missing
                // "Resizing" message can be put down to the read-only mount.
                m.get()->partitions[PARTITION_ROOT].growfs = true;
                std::string log = capture_log([&] {
                        ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF,
                                                        check | DISSECT_IMAGE_RO_MOUNT),
                                  0);
                });
                // In mountinfo the options of the mount follow right after the mount point.
                // Searching for both together avoids matching the "ro" of the file system's own
                // options further along the line.
                std::string line = mountinfo_line("/tmp/t");
                EXPECT_NE(line.find(" /tmp/t ro,nodev"), std::string::npos) << line;
                EXPECT_NE(line.find("norecovery"), std::string::npos) << line;
                // The fake checker creates this file whenever it runs, so its absence proves that
                // no check took place.
                EXPECT_FALSE(exists("/tmp/fsck.log"));
                EXPECT_EQ(log.find("Resizing"), std::string::npos) << log;
                ASSERT_EQ(umount("/tmp/t"), 0);

                // Exit status 1 (errors corrected) mounts; 4 (errors left) refuses; both see the node by descriptor.
                struct {
                        const char *status;
                        int result;
                } const rows[] = {{"1", 0}, {"4", -EUCLEAN}, {"2", -EUCLEAN}, {"8", 0}};
                for (const auto &row : rows) {
                        SCOPED_TRACE(std::string("fsck exit ") + row.status);
                        // The script reads the variable from the environment it inherits, which is
                        // why the status is kept as text.
                        setenv("FSCK_EXIT", row.status, 1);
                        // The script appends, so a line left by the row before would break the
                        // exact comparison below.
                        unlink("/tmp/fsck.log");
                        OwnedDissectedImage c = image_with(PARTITION_ROOT, "ext4", fd, node.c_str(), true);
                        int r = 0;
                        log = capture_log([&] {
                                r = dissected_image_mount(c.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF, check);
                        });
                        EXPECT_EQ(r, row.result);
                        // The descriptor keeps its number in the checker's process, so
                        // /proc/self/fd there leads to the same node. With mount_node_fd 9 the
                        // line is "fsck -aT /proc/self/fd/9". The number is read after the call,
                        // so it also has to be unchanged by it.
                        std::string want = "fsck -aT /proc/self/fd/" +
                                           std::to_string(c.get()->partitions[PARTITION_ROOT].mount_node_fd) + "\n";
                        EXPECT_EQ(read_file("/tmp/fsck.log"), want);
                        // Both sides are true or both false: a negative result goes with no mount,
                        // a result of 0 with one.
                        EXPECT_EQ(mountinfo_line("/tmp/t").empty(), row.result < 0);
                        if (row.result == 0) {
                                EXPECT_NE(mountinfo_line("/tmp/t").find(" /tmp/t rw,nodev"), std::string::npos);
                                // Unmounted within the loop, so that the next row starts with a
                                // free /tmp/t and a refused mount is not hidden by an old one.
                                ASSERT_EQ(umount("/tmp/t"), 0);
                        } else {
                                EXPECT_LOGGED(log, "File system is corrupted, refusing.");
                        }
                }

                // The real checker passes a clean file system.
                setenv("PATH", path.c_str(), 1);
                // FSCK_EXIT still holds "8" from the last row, but that only matters to the
                // script, which is no longer found on the restored PATH.
                OwnedDissectedImage real = image_with(PARTITION_ROOT, "ext4", fd, node.c_str(), true);
                EXPECT_EQ(dissected_image_mount(real.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF, check), 0);
                // mkfs.ext4 creates lost+found, so seeing it proves that the file system, and not
                // the empty mount point, is at /tmp/t.
                EXPECT_TRUE(exists("/tmp/t/lost+found"));
                ASSERT_EQ(umount("/tmp/t"), 0);

                // Neither os-release nor an extension-release file: refused after mounting.
                OwnedDissectedImage e = image_with(PARTITION_ROOT, "ext4", fd, node.c_str(), false);
                // Both release flags are set, and the fresh file system has neither kind of file.
                // A tree with one of them is mounted in the extension and private mount tests
                // below.
                EXPECT_EQ(dissected_image_mount(e.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF,
                                                DISSECT_IMAGE_NEED_OS_RELEASE | DISSECT_IMAGE_NEED_EXT_RELEASE),
                          -ENOMEDIUM);
        });
}

// Covers the two steps of mounting: a call without a target creates the mount and keeps it in
// fsmount_fd, and a later call with a target puts that mount in place.
TEST(DissectedImageMount, DetachedThenAttached) {
        with_fs_partition("ext4", "", [](int fd, const std::string &node) {
                OwnedDissectedImage m = image_with(PARTITION_ROOT, "ext4", fd, node.c_str(), false);
                ASSERT_EQ(
                        dissected_image_mount(m.get(), nullptr, UID_INVALID, UID_INVALID, -EBADF, DissectImageFlags(0)),
                        0);
                // The number is remembered to show further down that a second detached call
                // neither closes the mount nor replaces it with a new one.
                int mfd = m.get()->partitions[PARTITION_ROOT].fsmount_fd;
                ASSERT_GE(mfd, 0);
                // A detached mount belongs to no path yet, so mountinfo has no line for the
                // target.
                EXPECT_TRUE(mountinfo_line("/tmp/t").empty());
                // A descriptor without a target is left alone; with one, it is attached.
                ASSERT_EQ(
                        dissected_image_mount(m.get(), nullptr, UID_INVALID, UID_INVALID, -EBADF, DissectImageFlags(0)),
                        0);
                EXPECT_EQ(m.get()->partitions[PARTITION_ROOT].fsmount_fd, mfd);
                ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF,
                                                DissectImageFlags(0)),
                          0);
                // The partition was made with rw false. That choice was fixed when the mount was
                // created and still shows after attaching.
                EXPECT_NE(mountinfo_line("/tmp/t").find(" /tmp/t ro,nodev"), std::string::npos)
                        << mountinfo_line("/tmp/t");
                EXPECT_TRUE(exists("/tmp/t/lost+found"));
        });
}

TEST(DissectedImageMount, UsrOnlyGetsAnEmptyRoot) {
        with_fs_partition("ext4", "", [](int fd, const std::string &node) {
                OwnedDissectedImage m = image_with(PARTITION_USR, "ext4", fd, node.c_str(), false);
                // /tmp/t/sub does not exist, and without DISSECT_IMAGE_MAKE_MOUNT_DIRS it is not
                // created. This has to run before the next call, which does create it.
                EXPECT_EQ(dissected_image_mount(m.get(), "/tmp/t/sub", UID_INVALID, UID_INVALID, -EBADF,
                                                DISSECT_IMAGE_USR_WITHOUT_ROOT),
                          -ENOENT);
                // The shift is 1000 and the range 100, with no user namespace. The shift gives the
                // owner of the empty root, for the user and the group alike.
                ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/t/sub", 1000, 100, -EBADF,
                                                DISSECT_IMAGE_USR_WITHOUT_ROOT | DISSECT_IMAGE_MAKE_MOUNT_DIRS),
                          0);
                std::string root = mountinfo_line("/tmp/t/sub");
                // After the " - " separator mountinfo has the type and the source, so this asks
                // for a tmpfs named "rootfs".
                EXPECT_NE(root.find(" - tmpfs rootfs "), std::string::npos) << root;
                EXPECT_NE(root.find("uid=1000,gid=1000"), std::string::npos) << root;
                // The empty root is writable even though the /usr partition was given as
                // read-only.
                EXPECT_NE(root.find(" /tmp/t/sub rw,nodev"), std::string::npos) << root;
                EXPECT_NE(mountinfo_line("/tmp/t/sub/usr").find(" - ext4 "), std::string::npos);
        });
}

// The host ID that ID 0 of the image is mapped to. With the range of 65536 used below, IDs 0 to
// 65535 become 65536 to 131071.
constexpr uid_t shift = 65536;

// The counterpart of the ID-mapped test below: the same shift and user namespace are passed, but
// for vfat, which stores no owners, the shift has to arrive as mount options.
TEST(DissectedImageMount, UidShiftAsVfatOptions) {
        // Lines in this file have a tab before the type and a newline after it. Including both
        // keeps a longer name that contains "vfat" from matching.
        if (read_file("/proc/filesystems").find("\tvfat\n") == std::string::npos)
                GTEST_SKIP() << "this kernel has no vfat (the guest's image tests mount it)";
        with_fs_partition("vfat", "-F 32", [&](int fd, const std::string &node) {
                OwnedFd userns{make_userns(shift, 65536, UID_INVALID, UID_INVALID, REMOUNT_IDMAPPING_HOST_ROOT)};
                // A failed make_userns() leaves a negative errno in place of a descriptor, so
                // negating it gives the code for strerror().
                ASSERT_TRUE(userns) << strerror(-userns.get());
                OwnedDissectedImage m = image_with(PARTITION_ROOT, "vfat", fd, node.c_str(), true);
                ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/t", shift, 65536, userns.get(), DissectImageFlags(0)),
                          0);
                std::string line = mountinfo_line("/tmp/t");
                EXPECT_NE(line.find("uid=65536,gid=65536"), std::string::npos) << line;
                // The namespace was handed over but must not be used for this mount, or the shift
                // would be applied twice.
                EXPECT_EQ(line.find("idmapped"), std::string::npos) << line;
                // Every file on vfat gets the owner from the options, so the mount's root
                // directory shows 65536.
                EXPECT_EQ(lstat_of("/tmp/t").st_uid, shift);
        });
}

TEST(DissectedImageMount, UidShiftAsIdMappedMount) {
        with_fs_partition("ext4", "", [&](int fd, const std::string &node) {
                OwnedFd userns{make_userns(shift, 65536, UID_INVALID, UID_INVALID, REMOUNT_IDMAPPING_HOST_ROOT)};
                ASSERT_TRUE(userns) << strerror(-userns.get());
                OwnedDissectedImage m = image_with(PARTITION_ROOT, "ext4", fd, node.c_str(), true);
                ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/t", shift, 65536, userns.get(), DissectImageFlags(0)),
                          0);
                std::string line = mountinfo_line("/tmp/t");
                // ext4 stores owners on disk, so the shift is made by the mount and not by
                // options.
                EXPECT_NE(line.find("idmapped"), std::string::npos) << line;
                // mkfs.ext4 gives lost+found to ID 0, and 0 plus the shift is 65536.
                EXPECT_EQ(lstat_of("/tmp/t/lost+found").st_uid, shift);
        });
}

// XBOOTLDR belongs at /boot and the ESP at /efi, or at /boot when there is no XBOOTLDR. A
// directory that already has content, or a path that is no directory, is not covered by a mount.
// Each row builds such a root tree and lists where the two file systems should end up.
TEST(DissectedImageMount, BootPartitionsWhereTheRootHasRoom) {
        struct {
                const char *what;
                std::vector<std::string> root_files; // directories end in "/"
                bool xbootldr;
                // Also nullptr when the partition exists but /boot is full: the "full /boot" row
                // still has an XBOOTLDR and expects it nowhere.
                const char *xbootldr_at; // nullptr: not mounted
                // With /boot and /efi both unusable the ESP is left out, and mounting the image
                // still succeeds.
                const char *esp_at;
        } const rows[] = {
                {"both", {"boot/", "efi/"}, true, "/boot", "/efi"},
                {"no xbootldr", {"boot/", "efi/"}, false, nullptr, "/boot"},
                {"full /boot", {"boot/x", "efi/"}, true, nullptr, "/efi"},
                {"no /boot, no /efi", {}, true, "/boot", "/efi"},
                {"full /boot and /efi", {"boot/x", "efi/y"}, true, nullptr, nullptr},
                {"/efi a file", {"boot/x", "efi"}, false, nullptr, nullptr},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                TempDir d("vx-dimount");
                make_dir(d / "root");
                for (const std::string &f : row.root_files) {
                        std::string p = d / ("root/" + f);
                        // "boot/" makes an empty directory, "boot/x" makes the directory with a
                        // file in it, and plain "efi" makes a file directly in the root, where the
                        // directory is expected.
                        if (f.ends_with("/"))
                                make_dirs(p);
                        else {
                                make_dirs(p.substr(0, p.rfind('/')));
                                write_file(p, "");
                        }
                }
                // Each boot file system carries a file named after its role.
                make_dir(d / "esp.d");
                write_file(d / "esp.d/esp", "");
                make_dir(d / "xbootldr.d");
                write_file(d / "xbootldr.d/xbootldr", "");
                // The tuples below hold pointers to these objects. The loop copies each tuple, and
                // only through the pointer does the result reach the variable used later.
                FsImage root, esp, xbootldr;
                for (auto [img, name, opts] : {std::tuple{&root, "root", "-d '" + (d / "root") + "'"},
                                               std::tuple{&esp, "esp", "-d '" + (d / "esp.d") + "'"},
                                               std::tuple{&xbootldr, "xbootldr", "-d '" + (d / "xbootldr.d") + "'"}})
                        if (std::string why = make_fs_image(d / (std::string(name) + ".img"), "ext4", 8 * 1024 * 1024,
                                                            *img, opts);
                            !why.empty())
                                VX_SKIP_MISSING_PEER() << why;
                run_in_sandbox({}, [&](Sandbox &) {
                        std::string nodes[3];
                        OwnedFd loops[3];
                        // Index 0 is the root, 1 the ESP and 2 the XBOOTLDR. The calls of add()
                        // below depend on this order.
                        const FsImage *imgs[3] = {&root, &esp, &xbootldr};
                        for (int i = 0; i < 3; i++) {
                                ASSERT_NO_FATAL_FAILURE(attach_fs_image(*imgs[i], nodes[i], loops[i]));
                                if (!loops[i])
                                        return;
                        }
                        OwnedDissectedImage m =
                                image_with(PARTITION_ROOT, "ext4", loops[0].get(), nodes[0].c_str(), true);
                        // Adds a further partition to the image that image_with() began. It sets
                        // no node path, as mounting goes by the descriptor, and duplicates the
                        // loop descriptor so that image and test each hold their own.
                        auto add = [&](PartitionDesignator des, int i) {
                                DissectedPartition &p = m.get()->partitions[des];
                                p.found = true;
                                p.rw = true;
                                p.fstype = strdup("ext4");
                                p.mount_node_fd = fcntl(loops[i].get(), F_DUPFD_CLOEXEC, 3);
                        };
                        add(PARTITION_ESP, 1);
                        if (row.xbootldr)
                                add(PARTITION_XBOOTLDR, 2);
                        make_dir("/tmp/t");
                        // The outcome for the boot partitions does not show in the return value,
                        // which is 0 in every row. It has to be read from the log and the mount
                        // table.
                        std::string log = capture_log([&] {
                                ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF,
                                                                DissectImageFlags(0)),
                                          0);
                        });
                        for (auto [at, label] :
                             {std::pair{row.xbootldr_at, "xbootldr"}, std::pair{row.esp_at, "esp"}}) {
                                if (!at)
                                        continue;
                                std::string line = mountinfo_line(std::string("/tmp/t") + at);
                                EXPECT_NE(line.find(" - ext4 "), std::string::npos) << label << ": " << line;
                                // Boot file systems get the strict flags whatever their type, here
                                // on ext4. The order of the words is the one the kernel prints.
                                EXPECT_NE(line.find("nosuid,nodev,noexec"), std::string::npos) << line;
                                // Proves that the right one of the two landed here: "esp" has to
                                // be found below /efi in the "both" row and below /boot in the "no
                                // xbootldr" row.
                                EXPECT_TRUE(exists(std::string("/tmp/t") + at + "/" + label)) << label;
                        }
                        // Counting catches a mount that no row asked for, which the loop above
                        // would not notice. "both" gives 1 + 1 + 1 = 3, "no xbootldr" gives 1 + 0
                        // + 1 = 2, and the full or unusable cases without an ESP give 1.
                        int mounts = 0;
                        for (const char *at : {"/tmp/t", "/tmp/t/boot", "/tmp/t/efi"})
                                mounts += !mountinfo_line(at).empty();
                        EXPECT_EQ(mounts, 1 + !!row.xbootldr_at + !!row.esp_at);
                        if (!row.esp_at) {
                                EXPECT_LOGGED(log,
                                              "Neither /boot nor /efi of the image can take its ESP, not mounting it.");
                                EXPECT_TRUE(mountinfo_line("/tmp/t").find(" - ext4 ") != std::string::npos);
                        }
                });
        }
}

// Whether a loop device is attached to path.
bool loop_backs(const std::string &path) {
        // Goes by the backing file that sysfs shows and not by a device number, as the tests do
        // not know which loop device the code under test picked. The attribute is there only while
        // a file is attached, and its text ends in a newline.
        for (const std::string &e : entries("/sys/block"))
                if (e.starts_with("loop") && exists("/sys/block/" + e + "/loop/backing_file") &&
                    read_file("/sys/block/" + e + "/loop/backing_file") == path + "\n")
                        return true;
        return false;
}

// The image is called ext.raw, so its own release file is extension-release.ext, and its content
// is compared with the host values "os" and "1" passed to the call. A mismatch gives -EUCLEAN,
// while a file under another name counts as missing and gives -ENOENT unless the relax option is
// set.
TEST(VerityDissectAndMount, ExtensionChecks) {
        struct {
                const char *what;
                const char *release_name; // below usr/lib/extension-release.d/
                const char *release;
                // The last row ends the option in "-not". It must not match as a prefix, so the
                // result is the same as without options.
                const char *root_options; // nullptr: no mount options
                int result;
        } const rows[] = {
                {"suits", "extension-release.ext", "ID=os\nVERSION_ID=1\n", nullptr, 0},
                {"ID _any", "extension-release.ext", "ID=_any\n", nullptr, 0},
                {"foreign", "extension-release.ext", "ID=other\n", nullptr, -EUCLEAN},
                {"other version", "extension-release.ext", "ID=os\nVERSION_ID=2\n", nullptr, -EUCLEAN},
                {"other name", "extension-release.other", "ID=os\nVERSION_ID=1\n", nullptr, -ENOENT},
                {"other name, relaxed", "extension-release.other", "ID=os\nVERSION_ID=1\n",
                 "ro,x-vexmora.relax-extension-release-check", 0},
                {"relax word must be whole", "extension-release.other", "ID=os\nVERSION_ID=1\n",
                 "x-vexmora.relax-extension-release-check-not", -ENOENT},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                run_in_sandbox({}, [&](Sandbox &) {
                        if (access("/dev/loop-control", F_OK) < 0)
                                GTEST_SKIP() << "no loop devices";
                        TempDir d("vx-vdm");
                        make_dirs(d / "tree/usr/lib/extension-release.d");
                        write_file(d / ("tree/usr/lib/extension-release.d/" + std::string(row.release_name)),
                                   row.release);
                        // Unlike in with_fs_partition(), the image is made inside the sandbox, so
                        // that its path is the one loop_backs() compares with later.
                        FsImage img;
                        // A bare file system: the partition table probe finds nothing and it is dissected again.
                        if (std::string why = make_fs_image(d / "ext.raw", "ext4", 8 * 1024 * 1024, img,
                                                            "-d '" + (d / "tree") + "'");
                            !why.empty())
                                VX_SKIP_MISSING_PEER() << why;
                        const std::string image = d / "ext.raw";
                        OwnedMountOptions options;
                        // Without options the list stays empty and a null pointer is passed on.
                        // The option is filed under the root partition, the designator a bare file
                        // system gets here.
                        if (row.root_options) {
                                ASSERT_EQ(mount_options_append(options.put(), PARTITION_ROOT, row.root_options), 0);
                        }
                        OwnedDissectedImage m;
                        int r = 0;
                        std::string log = capture_log([&] {
                                r = verity_dissect_and_mount(-EBADF, image.c_str(), "/tmp/dest", options.get(), nullptr,
                                                             "os", "1", nullptr, nullptr, nullptr, nullptr, m.put());
                        });
                        EXPECT_EQ(r, row.result) << log;
                        if (r == 0) {
                                ASSERT_TRUE(m);
                                // Confirms that the image was taken as one file system without a
                                // partition table.
                                EXPECT_TRUE(m.get()->single_file_system);
                                EXPECT_NE(mountinfo_line("/tmp/dest").find(" - ext4 "), std::string::npos);
                                EXPECT_TRUE(exists("/tmp/dest/usr/lib/extension-release.d/" +
                                                   std::string(row.release_name)));
                                // Dropping the image must not take the device away from under the
                                // mount, so this comes before the unmount and loop_backs() still
                                // has to be true.
                                m.reset();
                                // Relinquished: the loop device stays while mounted, and goes with the mount.
                                EXPECT_TRUE(loop_backs(image));
                                ASSERT_EQ(umount("/tmp/dest"), 0);
                        } else {
                                // On failure the out parameter stays empty, so the caller has
                                // nothing to release.
                                EXPECT_FALSE(m);
                                if (row.result == -EUCLEAN) {
                                        EXPECT_LOGGED(log,
                                                      "Image ext extension-release metadata does not match the root's");
                                }
                        }
                        // The kernel may detach the device a little after its last user is gone,
                        // so this polls up to 50 times at 20 ms, one second in all. It covers
                        // failed rows too, which must not leave a device behind.
                        for (int i = 0; i < 50 && loop_backs(image); i++)
                                usleep(20 * 1000);
                        EXPECT_FALSE(loop_backs(image));
                });
        }
}

TEST(MountImagePrivatelyInteractively, ChildNamespaceOnly) {
        run_in_sandbox({}, [&](Sandbox &) {
                if (access("/dev/loop-control", F_OK) < 0)
                        GTEST_SKIP() << "no loop devices";
                TempDir d("vx-mipi");
                make_dirs(d / "tree/etc");
                write_file(d / "tree/etc/os-release", "ID=os\n");
                FsImage img;
                if (std::string why =
                            make_fs_image(d / "os.raw", "ext4", 8 * 1024 * 1024, img, "-d '" + (d / "tree") + "'");
                    !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                const std::string image = d / "os.raw";

                // The call puts its mount into a namespace private to the calling process, so it
                // runs in a child. The parent keeps its own view and can check that nothing
                // appeared in it.
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        OwnedStr dir;
                        OwnedFd dir_fd;
                        OwnedLoopDevice loop;
                        // The image is a bare file system, hence DISSECT_IMAGE_NO_PARTITION_TABLE.
                        // The os-release file written above satisfies the last flag.
                        int r = mount_image_privately_interactively(
                                image.c_str(), nullptr,
                                DISSECT_IMAGE_RO | DISSECT_IMAGE_NO_PARTITION_TABLE | DISSECT_IMAGE_NEED_OS_RELEASE,
                                dir.put(), dir_fd.put(), loop.put());
                        EXPECT_EQ(r, 0);
                        EXPECT_STREQ(dir.get(), "/run/vexmora/mount-rootfs");
                        EXPECT_TRUE(loop);
                        // Reads relative to the returned descriptor, which shows that it refers to
                        // the mounted root and not to the directory beneath it.
                        EXPECT_EQ(read_file_at(dir_fd.get(), "etc/os-release"), "ID=os\n");
                        EXPECT_NE(mountinfo_line("/run/vexmora/mount-rootfs").find(" ro,nodev"), std::string::npos);
                        // The child has to end here. If it went on it would run the parent's
                        // checks a second time, with pid 0.
                        vxtest::exit_child(r == 0 ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                // The mount lived in the child's namespace alone, and the loop device went with it.
                EXPECT_TRUE(mountinfo_line("/run/vexmora/mount-rootfs").empty());
                // The child's exit ends its namespace, the mount and its loop descriptor, and the
                // device follows with the same short delay as above, so this waits up to one
                // second.
                for (int i = 0; i < 50 && loop_backs(image); i++)
                        usleep(20 * 1000);
                EXPECT_FALSE(loop_backs(image));

                // A missing image is an error, logged.
                pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        OwnedLoopDevice loop;
                        std::string log = capture_log([&] {
                                // The directory and its descriptor may be left out with null
                                // pointers. The missing file makes the call fail with -ENOENT
                                // before a device is set up.
                                EXPECT_EQ(mount_image_privately_interactively((d / "missing.raw").c_str(), nullptr,
                                                                              DISSECT_IMAGE_RO, nullptr, nullptr,
                                                                              loop.put()),
                                          -ENOENT);
                        });
                        EXPECT_LOGGED(log, "Failed to set up loopback device for");
                        vxtest::exit_child(0);
                }
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        });
}

// Runs the service stand-in (the script's text, read before the sandbox's /tmp could hide the source tree) for
// one call with the case (JSON), then fn; returns what the peer recorded.
std::string with_mount_fs_peer(const std::string &peer, const std::string &case_json, const std::function<void()> &fn) {
        // The script is written again on each call, from text the caller read earlier. Script,
        // case, record and socket have fixed paths, so calls have to follow one another and cannot
        // overlap.
        write_file("/tmp/peer.py", peer);
        write_file("/tmp/peer-case.json", case_json);
        // Removed first, so that a peer which records nothing yields "" and not the record of the
        // call before.
        unlink("/tmp/peer-record.json");
        pid_t pid = fork();
        if (pid == 0) {
                execl("/usr/bin/python3", "python3", "/tmp/peer.py", "/tmp/peer-case.json", "/tmp/peer-record.json",
                      nullptr);
                // Reached only if exec fails. _exit() skips the exit handlers and buffers copied
                // from the test process, and 127 then shows up in the status check below.
                _exit(127);
        }
        EXPECT_GT(pid, 0);
        // The peer needs time to start, and a call made before its socket exists would fail to
        // connect. The wait is bounded at 500 times 10 ms, five seconds, after which fn runs
        // anyway.
        for (int i = 0; i < 500 && !exists("/run/vexmora/io.vexmora.MountFileSystem"); i++)
                usleep(10 * 1000);
        fn();
        int status = 0;
        // Nothing here stops the peer: it is expected to serve its call and exit with status 0 on
        // its own.
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // A path left behind would end the wait of the next call at once, before its own peer is
        // listening.
        unlink("/run/vexmora/io.vexmora.MountFileSystem");
        return exists("/tmp/peer-record.json") ? read_file("/tmp/peer-record.json") : "";
}

// One entry of a reply's partition list, used by both tests below. mountFileDescriptor is an index
// into the descriptors sent along with the reply, not a descriptor number, so 0 means the first
// one.
constexpr char root_partition[] =
        R"({"designator":"root","writable":true,"growFileSystem":false,"partitionNumber":2,"architecture":"x86_64",)"
        R"("partitionUuid":"0b3bb4ab-1b04-4bfc-8e41-21b49a7cf2ac","fileSystemType":"ext4","partitionLabel":"Root",)"
        R"("size":1048576,"offset":4096,"mountFileDescriptor":0})";

TEST(ImgattachdMountImage, RequestAndReply) {
        std::string peer = read_file(VX_TEST_MOUNT_FS_PEER);
        run_in_sandbox({}, [&](Sandbox &) {
                make_dirs("/tmp/tree-root/etc");
                write_file("/tmp/tree-root/etc/marker", "root");
                make_dirs("/tmp/tree-home");
                // An empty file is enough, since the reply is fixed by the case and does not
                // depend on what the image contains.
                write_file("/tmp/image.raw", "");

                // Without policy or user namespace: one descriptor, no "imagePolicy" member.
                OwnedDissectedImage m;
                // The reply has three partitions: a full entry for the root, a home entry without
                // the optional members, and an ESP without a descriptor. "futureMember" and
                // "extra" are unknown names that must be ignored.
                std::string rec = with_mount_fs_peer(
                        peer,
                        std::string(R"({"fds":["/tmp/tree-root","/tmp/tree-home"],"reply":{"partitions":[)") +
                                root_partition +
                                R"(,{"designator":"home","writable":false,"growFileSystem":true,"fileSystemType":"xfs",)"
                                R"("size":5,"offset":6,"mountFileDescriptor":1},)"
                                R"({"designator":"esp","writable":false,"growFileSystem":false,"fileSystemType":"vfat",)"
                                R"("size":5,"offset":6,"mountFileDescriptor":4294967295,"futureMember":1}],)"
                                R"("imagePolicy":"root=verity","imageSize":8388608,"sectorSize":4096,)"
                                R"("imageUuid":"a1d2e1b0-5a1e-4a3e-9d46-3f1f07d6b0a1","extra":true}})",
                        [&] {
                                EXPECT_EQ(imgattachd_mount_image("/tmp/image.raw", -EBADF, nullptr,
                                                                 DISSECT_IMAGE_RO_MOUNT, m.put()),
                                          0);
                        });
                // The whole record is compared, so an additional member would show.
                // DISSECT_IMAGE_RO_MOUNT became "readOnly": true, and the missing user namespace
                // and policy are left out and not sent as null.
                EXPECT_EQ(rec, R"({"request": {"method": "io.vexmora.MountFileSystem.MountImage", "parameters": )"
                               R"({"imageFileDescriptor": 0, "readOnly": true, "growFileSystems": false, )"
                               R"("allowInteractiveAuthentication": false}}, "fds": 1})");
                ASSERT_TRUE(m);
                const DissectedPartition &root = m.get()->partitions[PARTITION_ROOT];
                EXPECT_TRUE(root.found && root.rw && !root.growfs);
                EXPECT_EQ(root.partno, 2);
                EXPECT_EQ(root.architecture, ARCHITECTURE_X86_64);
                EXPECT_STREQ(root.fstype, "ext4");
                EXPECT_STREQ(root.label, "Root");
                EXPECT_EQ(root.size, 1048576u);
                EXPECT_EQ(root.offset, 4096u);
                // The service hands over finished mounts, so there is no node to mount from, only
                // fsmount_fd.
                EXPECT_EQ(root.mount_node_fd, -EBADF);
                ASSERT_GE(root.fsmount_fd, 0);
                const DissectedPartition &home = m.get()->partitions[PARTITION_HOME];
                EXPECT_TRUE(home.found && !home.rw && home.growfs);
                // Members the reply leaves out get marked as unknown: -1 for the number and the
                // invalid value for the architecture.
                EXPECT_EQ(home.partno, -1);
                EXPECT_EQ(home.architecture, _ARCHITECTURE_INVALID);
                EXPECT_GE(home.fsmount_fd, 0);
                // 4294967295 is the largest 32-bit value and says that no descriptor belongs to
                // this entry. The partition counts as found all the same.
                EXPECT_TRUE(m.get()->partitions[PARTITION_ESP].found);
                EXPECT_LT(m.get()->partitions[PARTITION_ESP].fsmount_fd, 0);
                EXPECT_EQ(m.get()->image_size, 8388608u);
                EXPECT_EQ(m.get()->sector_size, 4096u);
                // The name comes from the path given to the call, with directory and ".raw"
                // removed.
                EXPECT_STREQ(m.get()->image_name, "image");

                // The descriptors are real detached mounts: mounting the image attaches them.
                make_dir("/tmp/t");
                ASSERT_EQ(dissected_image_mount(m.get(), "/tmp/t", UID_INVALID, UID_INVALID, -EBADF,
                                                DissectImageFlags(0)),
                          0);
                // The marker was written to /tmp/tree-root, so the tree behind descriptor 0 is now
                // the root at /tmp/t.
                EXPECT_EQ(read_file("/tmp/t/etc/marker"), "root");
                EXPECT_FALSE(mountinfo_line("/tmp/t/home").empty());

                // With a policy and a user namespace: two descriptors, the policy as text.
                OwnedFd userns{open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC)};
                Owned<ImagePolicy, free> policy;
                ASSERT_EQ(image_policy_from_string("root=verity+signed", policy.put()), 0);
                m.reset();
                rec = with_mount_fs_peer(
                        peer,
                        std::string(R"({"fds":["/tmp/tree-root"],"reply":{"partitions":[)") + root_partition +
                                R"(],"imageSize":1,"sectorSize":512}})",
                        [&] {
                                EXPECT_EQ(imgattachd_mount_image("/tmp/image.raw", userns.get(), policy.get(),
                                                                 DISSECT_IMAGE_GROW_FS | DISSECT_IMAGE_INTERACTIVE_AUTH,
                                                                 m.put()),
                                          0);
                        });
                // The image is descriptor 0, so the namespace follows as 1. The policy is sent in
                // its full text form: the string parsed above has no default rule, and
                // ":=unused+absent" is added for the partitions it does not name.
                EXPECT_NE(rec.find(R"("userNamespaceFileDescriptor": 1, "readOnly": false, "growFileSystems": true, )"
                                   R"("imagePolicy": "root=verity+signed:=unused+absent")"),
                          std::string::npos)
                        << rec;
                EXPECT_NE(rec.find(R"("allowInteractiveAuthentication": true}}, "fds": 2})"), std::string::npos) << rec;
        });
}

TEST(ImgattachdMountImage, BadReplies) {
        std::string peer = read_file(VX_TEST_MOUNT_FS_PEER);
        run_in_sandbox({}, [&](Sandbox &) {
                write_file("/tmp/image.raw", "");
                std::string root = root_partition;
                // The replaced text is 23 characters long. The copy says that no descriptor is
                // sent, so rows using it fail for the reason they name and not for a missing
                // descriptor. The last row uses the unchanged constant for just that case.
                root.replace(root.find(R"("mountFileDescriptor":0)"), 23, R"("mountFileDescriptor":4294967295)");
                struct {
                        const char *what;
                        std::string reply;
                        // Structural errors the code detects itself give -EBADMSG, an unknown
                        // designator -EINVAL, and a missing member or descriptor -ENXIO.
                        int result;
                        const char *logged;
                } const rows[] = {
                        {"root twice",
                         R"({"partitions":[)" + root + "," + root + R"(],"imageSize":1,"sectorSize":512})", -EBADMSG,
                         "Duplicate partition data for 'root'."},
                        {"no partitions", R"({"partitions":[],"imageSize":1,"sectorSize":512})", -EBADMSG, nullptr},
                        {"null designator",
                         R"({"partitions":[{"designator":null,"writable":true,"growFileSystem":false,)"
                         R"("fileSystemType":"ext4","size":1,"offset":0,"mountFileDescriptor":4294967295}],)"
                         R"("imageSize":1,"sectorSize":512})",
                         -EBADMSG, nullptr},
                        {"unknown designator",
                         R"({"partitions":[{"designator":"attic","writable":true,"growFileSystem":false,)"
                         R"("fileSystemType":"ext4","size":1,"offset":0,"mountFileDescriptor":4294967295}],)"
                         R"("imageSize":1,"sectorSize":512})",
                         -EINVAL, "Failed to parse partition data"},
                        {"no image size", R"({"partitions":[)" + root + R"(],"sectorSize":512})", -ENXIO,
                         "Failed to parse MountImage() reply"},
                        {"descriptor never sent",
                         R"({"partitions":[)" + std::string(root_partition) + R"(],"imageSize":1,"sectorSize":512})",
                         -ENXIO, nullptr},
                };
                for (const auto &row : rows) {
                        SCOPED_TRACE(row.what);
                        OwnedDissectedImage m;
                        std::string log;
                        // None of these cases sends descriptors. The log is captured within the
                        // callback, so it covers the call and not the start or end of the peer.
                        with_mount_fs_peer(peer, R"({"reply":)" + row.reply + "}", [&] {
                                log = capture_log([&] {
                                        EXPECT_EQ(imgattachd_mount_image("/tmp/image.raw", -EBADF, nullptr,
                                                                         DissectImageFlags(0), m.put()),
                                                  row.result);
                                });
                        });
                        // The result is set only on full success: even in the "root twice" row,
                        // where the first entry is valid, no half-filled image comes out.
                        EXPECT_FALSE(m);
                        if (row.logged) {
                                EXPECT_LOGGED(log, row.logged);
                        }
                }

                // An error reply is mapped; no service at all is a connection error.
                OwnedDissectedImage m;
                std::string log;
                // The case has "error" in place of "reply". The varlink error name is translated
                // to -EACCES and also appears in the log as it came.
                with_mount_fs_peer(peer, R"({"error":"org.varlink.service.PermissionDenied"})", [&] {
                        log = capture_log([&] {
                                EXPECT_EQ(imgattachd_mount_image("/tmp/image.raw", -EBADF, nullptr,
                                                                 DissectImageFlags(0), m.put()),
                                          -EACCES);
                        });
                });
                EXPECT_LOGGED(log, "Failed to call MountImage() varlink call: org.varlink.service.PermissionDenied");
                // The peer has exited and its socket path was removed, so there is nothing to
                // connect to. Only the sign is checked, as the exact connection error does not
                // matter here.
                EXPECT_LT(imgattachd_mount_image("/tmp/image.raw", -EBADF, nullptr, DissectImageFlags(0), m.put()), 0);
        });
}

} // namespace
