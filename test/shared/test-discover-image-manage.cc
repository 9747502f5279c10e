// Image management in a pivoted sandbox whose scratch root holds the search directories: renaming, removing,
// cloning and switching images with their side files, a btrfs loop mount for subvolumes and quotas.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "btrfs-util.h"
#include "chattr-util.h"
#include "discover-image.h"
#include "files.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::exists;
using vxtest::read_file;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::write_file;

// Runs body with the scratch root as "/", so absolute paths such as /var/lib/machines lie inside
// the sandbox. VEXMORA_PODRUN_LOCK is unset because a value that switches locking off would make
// the expected -EBUSY results fail. private_dev is needed by tests that create device nodes.
void in_image_root(const std::function<void()> &body, bool private_dev = false) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({.private_dev = private_dev, .pivot_root = true}, [&](Sandbox &) {
                unsetenv("VEXMORA_PODRUN_LOCK");
                vxtest::make_dirs("/etc/vexmora/podrun");
                vxtest::make_dirs("/var/lib/machines");
                body();
        }));
}

// Looks an image up by name, where 1 means found. The check is an EXPECT_, since ASSERT_ cannot be
// used in a function that returns a value; callers that go on to dereference the result test it
// themselves.
OwnedImage find(ImageClass c, const char *name) {
        OwnedImage i;
        EXPECT_EQ(image_find(c, name, nullptr, i.put()), 1) << name;
        return i;
}

TEST(ImageManage, RenameTakesTheSideFiles) {
        in_image_root([] {
                // The side files lie in two places: settings under /etc/vexmora/podrun, the root
                // hash next to the image. Both must follow the new name.
                write_file("/var/lib/machines/foo.raw", "disk");
                write_file("/etc/vexmora/podrun/foo.podrun", "[Exec]\n");
                write_file("/var/lib/machines/foo.roothash", "abcd");
                write_file("/var/lib/machines/taken.raw", "other");

                OwnedImage i = find(IMAGE_MACHINE, "foo");
                ASSERT_TRUE(i);
                // Refused renames come first, and the checks after them show that neither the
                // object's path nor the other image was touched.
                EXPECT_EQ(image_rename(i.get(), "taken"), -EEXIST);
                EXPECT_EQ(image_rename(i.get(), "../x"), -EINVAL);
                EXPECT_STREQ(i->path, "/var/lib/machines/foo.raw");
                EXPECT_EQ(read_file("/var/lib/machines/taken.raw"), "other");

                // A rename also updates the Image object, so i goes on describing the file under
                // its new name. The new name is given without a suffix, and ".raw" is kept.
                ASSERT_EQ(image_rename(i.get(), "bar"), 0);
                EXPECT_STREQ(i->path, "/var/lib/machines/bar.raw");
                EXPECT_STREQ(i->name, "bar");
                EXPECT_EQ(read_file("/var/lib/machines/bar.raw"), "disk");
                EXPECT_FALSE(exists("/var/lib/machines/foo.raw"));
                EXPECT_EQ(read_file("/etc/vexmora/podrun/bar.podrun"), "[Exec]\n");
                EXPECT_FALSE(exists("/etc/vexmora/podrun/foo.podrun"));
                EXPECT_EQ(read_file("/var/lib/machines/bar.roothash"), "abcd");
                EXPECT_FALSE(exists("/run/vexmora/podrun/bar.podrun")); // there was none

                // A directory keeps its immutable attribute across the rename, where the file system has one.
                vxtest::make_dirs("/var/lib/machines/tree");
                // A negative result means the file system cannot set the attribute, and this part
                // is left out. The kernel refuses to rename an immutable directory, so the
                // attribute has to come off for the rename and be put back afterwards.
                if (chattr_full(AT_FDCWD, "/var/lib/machines/tree", FS_IMMUTABLE_FL, FS_IMMUTABLE_FL, nullptr, nullptr,
                                ChattrFlags(0)) >= 0) {
                        OwnedImage t = find(IMAGE_MACHINE, "tree");
                        ASSERT_EQ(image_rename(t.get(), "forest"), 0);
                        unsigned attr = 0;
                        // Read from the directory itself rather than from the Image, to see what
                        // is really on disk.
                        ASSERT_EQ(read_attr_at(AT_FDCWD, "/var/lib/machines/forest", &attr), 0);
                        EXPECT_TRUE(attr & FS_IMMUTABLE_FL);
                        // Removal clears it first.
                        EXPECT_EQ(image_remove(t.get()), 0);
                        EXPECT_FALSE(exists("/var/lib/machines/forest"));
                }
        });
}

TEST(ImageManage, RenameChecksTheNameInTheImagesOwnClass) {
        in_image_root([] {
                vxtest::make_dirs("/var/lib/extensions");
                vxtest::make_dirs("/etc/extensions");
                // Three images in three directories: one to rename, one of the same class
                // elsewhere in its search path, and one of another class.
                write_file("/var/lib/extensions/ext.raw", "x");
                write_file("/etc/extensions/used.raw", "y");
                write_file("/var/lib/machines/machine.raw", "z");

                // A layerpack named "used" exists, elsewhere in the search path: taking its name would hide one of
                // the two.
                OwnedImage ext = find(IMAGE_LAYERPACK, "ext");
                ASSERT_TRUE(ext);
                // The target file /var/lib/extensions/used.raw does not exist, so a plain check
                // for an existing file would let this through. The conflict comes from
                // /etc/extensions/used.raw.
                EXPECT_EQ(image_rename(ext.get(), "used"), -EEXIST);
                EXPECT_TRUE(exists("/var/lib/extensions/ext.raw"));
                EXPECT_FALSE(exists("/var/lib/extensions/used.raw"));

                // A machine of that name is no conflict for an extension.
                EXPECT_EQ(image_rename(ext.get(), "machine"), 0);
                // The image stays in its own directory; only the name part changes.
                EXPECT_STREQ(ext->path, "/var/lib/extensions/machine.raw");
        });
}

TEST(ImageManage, RemoveAndWhatStays) {
        in_image_root(
                [] {
                        write_file("/var/lib/machines/gone.raw", "x");
                        write_file("/etc/vexmora/podrun/gone.podrun", "");
                        write_file("/var/lib/machines/gone.roothash", "");
                        OwnedImage i = find(IMAGE_MACHINE, "gone");
                        ASSERT_EQ(image_remove(i.get()), 0);
                        EXPECT_FALSE(exists("/var/lib/machines/gone.raw"));
                        EXPECT_FALSE(exists("/etc/vexmora/podrun/gone.podrun"));
                        EXPECT_FALSE(exists("/var/lib/machines/gone.roothash"));
                        // The lock file is named after the whole file name, suffix included, and
                        // must not be left behind when the image goes.
                        EXPECT_FALSE(exists("/var/lib/machines/.#gone.raw.lck"));

                        // A directory image with content has to be removed recursively; a plain
                        // rmdir would fail on it.
                        vxtest::make_dirs("/var/lib/machines/dir/sub");
                        write_file("/var/lib/machines/dir/sub/f", "x");
                        i = find(IMAGE_MACHINE, "dir");
                        ASSERT_EQ(image_remove(i.get()), 0);
                        EXPECT_FALSE(exists("/var/lib/machines/dir"));

                        // A device node under /dev is no file of ours: only its side files go.
                        ASSERT_EQ(mknod("/dev/imgdisk", S_IFBLK | 0600, makedev(7, 222)), 0);
                        write_file("/etc/vexmora/podrun/imgdisk.podrun", "");
                        // The node is opened by path, as /dev is no search directory for images.
                        ASSERT_EQ(image_from_path("/dev/imgdisk", i.put()), 0);
                        EXPECT_EQ(i->type, IMAGE_BLOCK);
                        // Renaming is refused outright, while removal returns 0 and leaves the
                        // node in place, so success of image_remove does not prove that the path
                        // is gone.
                        EXPECT_EQ(image_rename(i.get(), "other"), -EROFS);
                        ASSERT_EQ(image_remove(i.get()), 0);
                        EXPECT_TRUE(exists("/dev/imgdisk"));
                        EXPECT_FALSE(exists("/etc/vexmora/podrun/imgdisk.podrun"));
                },
                true);
}

TEST(ImageManage, TheHostAndHeldLocks) {
        in_image_root([] {
                OwnedImage host;
                // Two images that may not be changed: the running system itself and one below
                // /usr/lib/machines. All four operations give -EROFS for both, and the directory
                // is still there afterwards.
                ASSERT_EQ(image_from_path("/", host.put()), 0);
                vxtest::make_dirs("/usr/lib/machines/vendor");
                OwnedImage vendor = find(IMAGE_MACHINE, "vendor");
                for (Image *i : {host.get(), vendor.get()}) {
                        SCOPED_TRACE(i->path);
                        EXPECT_EQ(image_remove(i), -EROFS);
                        EXPECT_EQ(image_rename(i, "x"), -EROFS);
                        EXPECT_EQ(image_read_only(i, true), -EROFS);
                        EXPECT_EQ(image_set_limit(i, 1 << 20), -EROFS);
                }
                EXPECT_TRUE(exists("/usr/lib/machines/vendor"));

                // While another process reads the image (a shared lock), nothing changes it.
                write_file("/var/lib/machines/busy.raw", "x", 0644);
                OwnedImage busy = find(IMAGE_MACHINE, "busy");
                LockFile g = LOCK_FILE_INIT, l = LOCK_FILE_INIT;
                // The lock is taken in this very process. The calls below open the lock files
                // anew, and flock-style locks belong to the open file, so they collide as if
                // another process held them.
                ASSERT_EQ(image_path_lock(busy->path, LOCK_SH, &g, &l), 0);
                EXPECT_EQ(image_remove(busy.get()), -EBUSY);
                EXPECT_EQ(image_rename(busy.get(), "calm"), -EBUSY);
                EXPECT_EQ(image_read_only(busy.get(), true), -EBUSY);
                EXPECT_TRUE(exists("/var/lib/machines/busy.raw"));
                // Both must be released here, or the later calls would report -EBUSY because of
                // these locks and not because of the name lock under test.
                release_lock_file(&g);
                release_lock_file(&l);

                // Nor while another clone or rename takes the new name.
                LockFile n = LOCK_FILE_INIT;
                // Nothing named "calm" exists, so the refusals come from the name lock alone. It
                // keeps two operations from both finding a new name free and then both taking it.
                ASSERT_EQ(image_name_lock("calm", LOCK_EX, &n), 0);
                EXPECT_EQ(image_rename(busy.get(), "calm"), -EBUSY);
                EXPECT_EQ(image_clone(busy.get(), "calm", false), -EBUSY);
                release_lock_file(&n);

                // Read-only switching of a raw file is its write bit.
                ASSERT_EQ(image_read_only(busy.get(), true), 0);
                struct stat st;
                ASSERT_EQ(stat("/var/lib/machines/busy.raw", &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0444u);
                EXPECT_TRUE(busy->read_only);
                ASSERT_EQ(image_read_only(busy.get(), false), 0);
                ASSERT_EQ(stat("/var/lib/machines/busy.raw", &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0644u);

                vxtest::make_dirs("/var/lib/machines/plain");
                OwnedImage plain = find(IMAGE_MACHINE, "plain");
                // The directory may be changed, unlike the host above, but a plain directory has
                // no quota to set, hence a different error.
                EXPECT_EQ(image_set_limit(plain.get(), 1 << 20), -EOPNOTSUPP);
        });
}

TEST(ImageManage, CloneOfARawImage) {
        in_image_root([] {
                vxtest::make_dirs("/var/lib/portables");
                write_file("/var/lib/portables/app.raw", "payload", 0644);
                write_file("/etc/vexmora/podrun/app.podrun", "[Files]\n");
                OwnedImage app = find(IMAGE_PORTABLE, "app");
                ASSERT_TRUE(app);

                // The source is a portable image, yet the copy lands in /var/lib/machines: clones
                // go there whatever the class of the original. Asking for a read-only copy gives
                // mode 0444 although the source is 0644.
                ASSERT_EQ(image_clone(app.get(), "copy", true), 0);
                EXPECT_EQ(read_file("/var/lib/machines/copy.raw"), "payload");
                struct stat st;
                ASSERT_EQ(stat("/var/lib/machines/copy.raw", &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0444u);
                EXPECT_EQ(read_file("/etc/vexmora/podrun/copy.podrun"), "[Files]\n");
                // Cloning copies the settings file where a rename moves it.
                EXPECT_TRUE(exists("/etc/vexmora/podrun/app.podrun"));

                // The name is refused because the first clone is there already; nothing is
                // overwritten.
                EXPECT_EQ(image_clone(app.get(), "copy", false), -EEXIST);
                ASSERT_EQ(image_clone(app.get(), "rw", false), 0);
                ASSERT_EQ(stat("/var/lib/machines/rw.raw", &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0644u);
        });
}

TEST(ImageManage, SubvolumesWithQuota) {
        vxtest::TempDir tmp{"test-discover-image-manage"};
        vxtest::FsImage img;
        // The image file is made before the sandbox is entered. An empty string means success,
        // anything else is the reason why no btrfs image could be made, and the test is then
        // skipped.
        if (std::string why = vxtest::make_fs_image(tmp / "btrfs.img", "btrfs", 128 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        in_image_root([&] {
                // A skip inside the helper ends only the helper and is no fatal failure, so it has
                // to be looked for separately before going on.
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/var/lib/machines"));
                if (testing::Test::IsSkipped())
                        return;
                // Quotas must be on before the limit is set. Enabling them starts a scan, which is
                // waited for so that the group figures are settled; the result of the wait does
                // not matter.
                ASSERT_EQ(btrfs_quota_enable("/var/lib/machines", true), 0);
                OwnedFd top{open("/var/lib/machines", O_DIRECTORY | O_CLOEXEC)};
                (void) btrfs_quota_scan_wait(top.get());
                ASSERT_EQ(btrfs_subvol_make(AT_FDCWD, "/var/lib/machines/src"), 0);
                // A btrfs snapshot does not descend into nested subvolumes and shows them as empty
                // directories. The nested one with a file in it therefore tells whether cloning
                // handles them one by one.
                ASSERT_EQ(btrfs_subvol_make(AT_FDCWD, "/var/lib/machines/src/nested"), 0);
                write_file("/var/lib/machines/src/nested/f", "inside");

                OwnedImage src = find(IMAGE_MACHINE, "src");
                ASSERT_TRUE(src);
                EXPECT_EQ(src->type, IMAGE_SUBVOLUME);
                EXPECT_NE(src->crtime, 0u);
                // 64 << 20 is 67108864 bytes. The limit field is updated by the call, without
                // looking the image up again.
                ASSERT_EQ(image_set_limit(src.get(), 64 << 20), 0);
                EXPECT_EQ(src->limit, uint64_t(64 << 20));

                // A read-only clone still has to receive its nested subvolume, so it can be sealed
                // only after that is in place.
                ASSERT_EQ(image_clone(src.get(), "dup", true), 0);
                OwnedImage dup = find(IMAGE_MACHINE, "dup");
                ASSERT_TRUE(dup);
                EXPECT_EQ(dup->type, IMAGE_SUBVOLUME);
                EXPECT_TRUE(dup->read_only);
                EXPECT_EQ(read_file("/var/lib/machines/dup/nested/f"), "inside");
                EXPECT_EQ(btrfs_is_subvol_at(AT_FDCWD, "/var/lib/machines/dup/nested"), 1);
                // Its own subtree group, with the original's limit.
                BtrfsQuotaInfo q;
                ASSERT_EQ(btrfs_subvol_get_subtree_quota("/var/lib/machines/dup", 0, &q), 0);
                EXPECT_EQ(q.referenced_max, uint64_t(64 << 20));
                uint64_t dup_id, group;
                ASSERT_EQ(btrfs_subvol_get_id(top.get(), "dup", &dup_id), 0);
                // A result of 1 means the subvolume has a subtree group of its own. Without one,
                // the limit read above would have come from somewhere else.
                ASSERT_EQ(btrfs_subvol_find_subtree_qgroup(top.get(), dup_id, &group), 1);

                ASSERT_EQ(image_read_only(dup.get(), false), 0);
                // The temporary OwnedFd lives until the end of the full expression, so the
                // descriptor is still open during the call.
                EXPECT_EQ(btrfs_subvol_get_read_only_fd(
                                  OwnedFd{open("/var/lib/machines/dup", O_DIRECTORY | O_CLOEXEC)}.get()),
                          0);
                // Removal has to take the nested subvolume along, and the file checked last shows
                // that the source does not share its fate.
                ASSERT_EQ(image_remove(dup.get()), 0);
                EXPECT_FALSE(exists("/var/lib/machines/dup"));
                EXPECT_TRUE(exists("/var/lib/machines/src/nested/f"));
        });
}

} // namespace
