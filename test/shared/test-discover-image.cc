// Images: the locks that serialize work on them between processes, finding and describing them in their
// search paths (a pivoted sandbox whose scratch root holds the search directories), and their metadata.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "chattr-util.h"
#include "discover-image.h"
#include "fd-util.h"
#include "files.h"
#include "hashmap.h"
#include "json-text.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "malloc-string.h"
#include "strv-vector.h"
#include "strv.h"

#include <linux/fs.h>

namespace {

using vxtest::exists;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;

// Works on any LockFile that was set from LOCK_FILE_INIT or filled in by a lock call: one that
// holds nothing has a negative descriptor.
bool lock_is_held(const LockFile &l) {
        return l.fd >= 0;
}

// What another process gets when it asks for the path's locks without waiting.
int path_lock_elsewhere(const std::string &path, int operation) {
        // A forked child asks for the locks and hands the result back as text, for example "-16"
        // for -EBUSY on Linux, which is turned into a number again below. LOCK_NB is added for
        // every caller: without it the child would wait for the parent's lock while the parent
        // waits for the child.
        std::string answer = vxtest::in_fork([&] {
                LockFile g = LOCK_FILE_INIT, l = LOCK_FILE_INIT;
                int r = image_path_lock(path.c_str(), operation | LOCK_NB, &g, &l);
                // Released in the child, so that the probe leaves no lock file behind that could
                // upset a later exists() check.
                release_lock_file(&g);
                release_lock_file(&l);
                return std::to_string(r); // comes back as the failure text
        });
        return std::stoi(answer);
}

TEST(ImageLock, SharedAndExclusiveAcrossProcesses) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                unsetenv("VEXMORA_PODRUN_LOCK");
                ASSERT_EQ(mkdir("/tmp/machines", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/machines/foo", 0755), 0);

                LockFile global = LOCK_FILE_INIT, local = LOCK_FILE_INIT;
                // One call takes two locks: a global one below /run, named after the inode, and a
                // local one next to the image, named after the file. The checks that follow look
                // for both files.
                ASSERT_EQ(image_path_lock("/tmp/machines/foo", LOCK_SH, &global, &local), 0);
                EXPECT_TRUE(lock_is_held(global) && lock_is_held(local));
                EXPECT_TRUE(exists("/tmp/machines/.#foo.lck"));
                struct stat st;
                ASSERT_EQ(stat("/tmp/machines/foo", &st), 0);
                // For device 2049 and inode 77 the name would be "inode-2049:77". st_dev is
                // printed as the raw number, not split into major and minor.
                EXPECT_TRUE(exists("/run/vexmora/podrun/locks/inode-" + std::to_string(st.st_dev) + ":" +
                                   std::to_string(st.st_ino)));
                struct stat dir;
                ASSERT_EQ(stat("/run/vexmora/podrun/locks", &dir), 0);
                // Only the owner may enter the lock directory, so other users cannot open the
                // files in it and block an image.
                EXPECT_EQ(dir.st_mode & 07777, 0700u);

                // Shared holders get along with each other, but an exclusive request fails while
                // one is left. After both releases the same exclusive request succeeds.
                EXPECT_EQ(path_lock_elsewhere("/tmp/machines/foo", LOCK_SH), 0);
                EXPECT_EQ(path_lock_elsewhere("/tmp/machines/foo", LOCK_EX), -EBUSY);
                release_lock_file(&global);
                release_lock_file(&local);
                EXPECT_EQ(path_lock_elsewhere("/tmp/machines/foo", LOCK_EX), 0);
                EXPECT_FALSE(exists("/tmp/machines/.#foo.lck")); // the last holder takes its lock file away

                // Another name for the same inode meets the same global lock.
                ASSERT_EQ(mkdir("/tmp/other", 0755), 0);
                vxtest::make_file("/tmp/machines/bar.raw");
                // A hard link gives one inode two paths, and so two different local lock files but
                // a single global one.
                ASSERT_EQ(link("/tmp/machines/bar.raw", "/tmp/other/alias.raw"), 0);
                ASSERT_EQ(image_path_lock("/tmp/machines/bar.raw", LOCK_EX, &global, &local), 0);
                // The local lock of the alias is free, so -EBUSY can come only from the global
                // lock.
                EXPECT_EQ(path_lock_elsewhere("/tmp/other/alias.raw", LOCK_SH), -EBUSY);
                EXPECT_FALSE(exists("/tmp/other/.#alias.raw.lck")); // given up again with the global one
                release_lock_file(&global);
                release_lock_file(&local);

                // Without a global lock only the local one is taken.
                ASSERT_EQ(image_path_lock("/tmp/machines/bar.raw", LOCK_EX, nullptr, &local), 0);
                EXPECT_EQ(path_lock_elsewhere("/tmp/other/alias.raw", LOCK_EX), 0);
                release_lock_file(&local);
        }));
}

TEST(ImageLock, WhatIsLockedHow) {
        // A private /dev is needed for the block device node made below.
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({.private_dev = true}, [](Sandbox &) {
                unsetenv("VEXMORA_PODRUN_LOCK");
                // Poisoned fills the outputs with a pattern and can tell whether it is still
                // there, which checks the rule that a failed call leaves the caller's lock
                // variables alone.
                vxtest::Poisoned<LockFile> global, local;

                // Paths must be absolute; a relative one is refused before anything is locked.
                for (const char *bad : {"tmp/x", "", "./x"}) {
                        SCOPED_TRACE(bad);
                        EXPECT_EQ(image_path_lock(bad, LOCK_SH, global.put(), local.put()), -EINVAL);
                }
                // The operation must be either shared or exclusive. Unlocking goes through
                // release_lock_file, not through this call.
                EXPECT_EQ(image_path_lock("/tmp", LOCK_UN, global.put(), local.put()), -EINVAL);
                EXPECT_EQ(image_path_lock("/tmp", LOCK_SH | LOCK_EX, global.put(), local.put()), -EINVAL);

                // The running system: never exclusively, and shared without lock files.
                EXPECT_EQ(image_path_lock("/", LOCK_EX | LOCK_NB, global.put(), local.put()), -EBUSY);
                EXPECT_TRUE(global.untouched() && local.untouched());
                // Not initialized here, so the checks on them rely on a successful call filling in
                // both, even when it takes no lock.
                LockFile g, l;
                ASSERT_EQ(image_path_lock("/", LOCK_SH, &g, &l), 0);
                EXPECT_FALSE(lock_is_held(g) || lock_is_held(l));

                // Sockets get no global lock; a block device one by its device number, and none next to it
                // under /dev.
                int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(sock, 0);
                OwnedFd sock_fd{sock};
                struct sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = "/tmp/sock"};
                // bind() creates the socket's inode in the file system, which gives the call a
                // path that exists but is neither a file, a directory nor a device.
                ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
                EXPECT_EQ(image_path_lock("/tmp/sock", LOCK_SH, global.put(), local.put()), -ENOTTY);
                EXPECT_TRUE(global.untouched() && local.untouched());

                ASSERT_EQ(mknod("/dev/imgblk", S_IFBLK | 0600, makedev(7, 213)), 0);
                // The device number names the lock: makedev(7, 213) becomes "block-7:213". Two
                // nodes for the same device would therefore meet the same lock, whatever their
                // inodes.
                ASSERT_EQ(image_path_lock("/dev/imgblk", LOCK_EX, &g, &l), 0);
                EXPECT_TRUE(lock_is_held(g));
                EXPECT_FALSE(lock_is_held(l));
                EXPECT_FALSE(exists("/dev/.#imgblk.lck"));
                EXPECT_TRUE(exists("/run/vexmora/podrun/locks/block-7:213"));
                // Only the global lock is held at this point, so there is nothing to release in l.
                release_lock_file(&g);

                // A shared lock on a read-only file system does without the lock file next to the image.
                ASSERT_EQ(mkdir("/tmp/ro", 0755), 0);
                // A tmpfs of its own can be turned read-only without affecting /tmp. The image
                // directory must be made before the remount, as nothing can be created after it.
                ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", 0, "mode=0755"), 0);
                ASSERT_EQ(mkdir("/tmp/ro/img", 0755), 0);
                ASSERT_EQ(mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                // The global lock lives below /run, which is still writable, so readers are kept
                // apart from writers even though no file can be made next to the image.
                ASSERT_EQ(image_path_lock("/tmp/ro/img", LOCK_SH, &g, &l), 0);
                EXPECT_TRUE(lock_is_held(g));
                EXPECT_FALSE(lock_is_held(l));
                release_lock_file(&g);
                // An exclusive lock is asked for in order to change the image, which cannot work
                // here, so it fails with -EROFS. The global lock is not handed out either.
                EXPECT_EQ(image_path_lock("/tmp/ro/img", LOCK_EX, global.put(), local.put()), -EROFS);
                EXPECT_TRUE(global.untouched() && local.untouched());

                // Switched off, nothing is locked.
                setenv("VEXMORA_PODRUN_LOCK", "0", 1);
                // The same request that has just failed with -EROFS now succeeds: with locking
                // switched off the file system is not consulted at all. Both variables must still
                // be set to the unlocked state.
                ASSERT_EQ(image_path_lock("/tmp/ro/img", LOCK_EX, &g, &l), 0);
                EXPECT_FALSE(lock_is_held(g) || lock_is_held(l));
        }));
}

TEST(ImageLock, Names) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                unsetenv("VEXMORA_PODRUN_LOCK");
                vxtest::Poisoned<LockFile> bad;
                // The running system's name is reserved, so even a shared lock is refused, unlike
                // image_path_lock on "/", where a shared request succeeds.
                EXPECT_EQ(image_name_lock(".host", LOCK_SH, bad.put()), -EBUSY);
                // The name becomes part of a file name below the lock directory, so one with a
                // slash must be turned down before the path is built.
                EXPECT_EQ(image_name_lock("../x", LOCK_SH, bad.put()), -EINVAL);
                EXPECT_EQ(image_name_lock("", LOCK_SH, bad.put()), -EINVAL);
                EXPECT_TRUE(bad.untouched());

                LockFile l;
                ASSERT_EQ(image_name_lock("foo", LOCK_EX | LOCK_NB, &l), 0);
                EXPECT_TRUE(exists("/run/vexmora/podrun/locks/name-foo"));
                // The child repeats the exclusive request while the parent holds the name, and
                // must be told -EBUSY at once because of LOCK_NB.
                std::string other = vxtest::in_fork([] {
                        LockFile o;
                        return std::to_string(image_name_lock("foo", LOCK_EX | LOCK_NB, &o));
                });
                EXPECT_EQ(other, std::to_string(-EBUSY));
                release_lock_file(&l);

                // Another spelling of "off" than the "0" used above; both count as false. The call
                // succeeds without creating the lock file.
                setenv("VEXMORA_PODRUN_LOCK", "no", 1);
                ASSERT_EQ(image_name_lock("bar", LOCK_EX, &l), 0);
                EXPECT_FALSE(lock_is_held(l));
                EXPECT_FALSE(exists("/run/vexmora/podrun/locks/name-bar"));
                // The reserved name is refused even with locking off, so that check comes before
                // the variable is looked at.
                EXPECT_EQ(image_name_lock(".host", LOCK_SH, bad.put()), -EBUSY);
        }));
}

// A sandbox pivoted into its scratch root, where the search directories are made as a test needs them.
void in_image_root(const std::function<void()> &body) {
        // The variable is unset because an inherited value could switch the locks off.
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({.pivot_root = true}, [&](Sandbox &) {
                unsetenv("VEXMORA_PODRUN_LOCK");
                body();
        }));
}

// Writes a file that is an image by name and type only. That is enough for discovery, which does
// not look at the content. The text is 19 bytes long, which the JSON test relies on for the size
// limit. Paths need a slash, as everything before the last one is made as a directory.
void make_raw(const std::string &path, mode_t mode = 0644) {
        vxtest::make_dirs(path.substr(0, path.rfind('/')));
        vxtest::write_file(path, "not really an image", mode);
}

// Turns a lookup into a string for comparison, so a failure prints as "error -2" instead of
// crashing on a null image. The result is checked first because i may still hold the image of an
// earlier lookup.
std::string path_of(int r, const OwnedImage &i) {
        return r >= 0 && i ? i->path : "error " + std::to_string(r);
}

TEST(ImageDiscovery, CandidatesInOrderAndHiding) {
        in_image_root([] {
                // Two files in one directory answer to "foo". The one with the class suffix wins,
                // and both suffixes are cut off to get the name.
                make_raw("/var/lib/extensions/foo.raw");
                make_raw("/var/lib/extensions/foo.layerpack.raw");
                vxtest::make_dirs("/var/lib/extensions/bar.raw"); // a directory can't be a raw image
                vxtest::make_dirs("/var/lib/extensions/bar");
                OwnedImage i;
                int r = image_find(IMAGE_LAYERPACK, "foo", nullptr, i.put());
                EXPECT_EQ(r, 1);
                EXPECT_EQ(path_of(r, i), "/var/lib/extensions/foo.layerpack.raw");
                EXPECT_EQ(i->type, IMAGE_RAW);
                EXPECT_STREQ(i->name, "foo");
                EXPECT_TRUE(i->discoverable);
                // "bar.raw" is tried as a raw image and passed over because it is a directory, and
                // the search goes on to plain "bar".
                r = image_find(IMAGE_LAYERPACK, "bar", nullptr, i.put());
                EXPECT_EQ(path_of(r, i), "/var/lib/extensions/bar");
                EXPECT_EQ(i->type, IMAGE_DIRECTORY);

                // An earlier search directory hides the later ones.
                make_raw("/etc/extensions/foo.raw");
                r = image_find(IMAGE_LAYERPACK, "foo", nullptr, i.put());
                // /etc/extensions has only the form without the class suffix and still wins, so
                // the order of directories counts before the order of suffixes.
                EXPECT_EQ(path_of(r, i), "/etc/extensions/foo.raw");
                // Without an output the call only tells whether the image exists.
                EXPECT_EQ(image_find(IMAGE_LAYERPACK, "foo", nullptr, nullptr), 1);

                // The table owns the images put into it and frees them at the end, so pointers
                // fetched from it must not outlive h.
                OwnedHashmap h{hashmap_new(&image_hash_ops)};
                ASSERT_EQ(image_discover(IMAGE_LAYERPACK, nullptr, h.get()), 0);
                // The three are foo, bar and bar.raw. The two foo files in /var/lib/extensions do
                // not show up, since the one from /etc holds the key.
                EXPECT_EQ(hashmap_size(h.get()), 3u);
                EXPECT_TRUE(hashmap_get(h.get(), "bar.raw")); // a directory's name is taken whole
                auto *foo = static_cast<Image *>(hashmap_get(h.get(), "foo"));
                ASSERT_TRUE(foo);
                EXPECT_STREQ(foo->path, "/etc/extensions/foo.raw");
                EXPECT_TRUE(foo->discoverable);
                EXPECT_TRUE(hashmap_get(h.get(), "bar"));
                EXPECT_FALSE(hashmap_get(h.get(), ".host")); // only machines have one

                // A regular file without ".raw" is no image; nor is what has an invalid name.
                vxtest::make_dirs("/var/lib/machines");
                vxtest::write_file("/var/lib/machines/plain", "x");
                // The search skips a file of the wrong kind and ends with "not found". Only
                // image_make, which is given the exact path, says that the kind is the problem.
                EXPECT_EQ(image_find(IMAGE_MACHINE, "plain", nullptr, i.put()), -ENOENT);
                EXPECT_EQ(image_make(IMAGE_MACHINE, nullptr, AT_FDCWD, "/var/lib/machines", "/var/lib/machines/plain",
                                     nullptr, i.put()),
                          -EMEDIUMTYPE);
                // An invalid name is reported as missing, not as -EINVAL, unlike in the locking
                // calls.
                EXPECT_EQ(image_find(IMAGE_MACHINE, "../etc", nullptr, i.put()), -ENOENT);
                EXPECT_EQ(image_find(IMAGE_MACHINE, "missing", nullptr, i.put()), -ENOENT);
        });
}

TEST(ImageDiscovery, VersionedDirectoriesPickTheNewest) {
        in_image_root([] {
                // The ".v" directory stands in for the image whose name precedes it, and the
                // newest matching entry inside is taken. other_3.raw has the highest version but
                // belongs to another name, so foo_2.raw is chosen.
                make_raw("/var/lib/machines/foo.raw.v/foo_1.raw");
                make_raw("/var/lib/machines/foo.raw.v/foo_2.raw");
                make_raw("/var/lib/machines/foo.raw.v/other_3.raw");
                // The same for directory trees, which have no suffix: tree_7 is picked over
                // tree_1.
                vxtest::make_dirs("/var/lib/machines/tree.v/tree_1");
                vxtest::make_dirs("/var/lib/machines/tree.v/tree_7");
                vxtest::make_dirs("/var/lib/machines/empty.v");

                OwnedImage i;
                int r = image_find(IMAGE_MACHINE, "foo", nullptr, i.put());
                EXPECT_EQ(path_of(r, i), "/var/lib/machines/foo.raw.v/foo_2.raw");
                EXPECT_EQ(i->type, IMAGE_RAW);
                // The name stays "foo" without the version, so it does not change when a newer
                // version appears.
                EXPECT_STREQ(i->name, "foo");
                r = image_find(IMAGE_MACHINE, "tree", nullptr, i.put());
                EXPECT_EQ(path_of(r, i), "/var/lib/machines/tree.v/tree_7");
                EXPECT_EQ(i->type, IMAGE_DIRECTORY);
                // A versioned directory with nothing in it counts as no image, and is left out of
                // the discovery below as well.
                EXPECT_EQ(image_find(IMAGE_MACHINE, "empty", nullptr, i.put()), -ENOENT);

                OwnedHashmap h{hashmap_new(&image_hash_ops)};
                ASSERT_EQ(image_discover(IMAGE_MACHINE, nullptr, h.get()), 0);
                auto *foo = static_cast<Image *>(hashmap_get(h.get(), "foo"));
                ASSERT_TRUE(foo);
                EXPECT_STREQ(foo->path, "/var/lib/machines/foo.raw.v/foo_2.raw");
                auto *tree = static_cast<Image *>(hashmap_get(h.get(), "tree"));
                ASSERT_TRUE(tree);
                EXPECT_STREQ(tree->path, "/var/lib/machines/tree.v/tree_7");
                EXPECT_FALSE(hashmap_get(h.get(), "empty"));
                auto *host = static_cast<Image *>(hashmap_get(h.get(), ".host"));
                ASSERT_TRUE(host);
                EXPECT_STREQ(host->path, "/");
                // foo, tree and the host. The versions that were not picked do not appear as
                // images of their own.
                EXPECT_EQ(hashmap_size(h.get()), 3u);
        });
}

TEST(ImageDiscovery, TheHostBelowARoot) {
        in_image_root([] {
                vxtest::make_dirs("/sysroot/var/lib/machines/guest");
                OwnedImage i;
                // The host is no entry in a search directory: below a root, the lookup by name
                // returns the root directory itself. Only the machine class knows it, so the
                // portable lookup fails.
                int r = image_find(IMAGE_MACHINE, ".host", "/sysroot", i.put());
                EXPECT_EQ(path_of(r, i), "/sysroot");
                EXPECT_STREQ(i->name, ".host");
                EXPECT_TRUE(i->discoverable);
                EXPECT_EQ(image_find(IMAGE_PORTABLE, ".host", "/sysroot", i.put()), -ENOENT);

                r = image_find(IMAGE_MACHINE, "guest", "/sysroot", i.put());
                EXPECT_EQ(path_of(r, i), "/sysroot/var/lib/machines/guest");

                OwnedHashmap h{hashmap_new(&image_hash_ops)};
                ASSERT_EQ(image_discover(IMAGE_MACHINE, "/sysroot", h.get()), 0);
                auto *host = static_cast<Image *>(hashmap_get(h.get(), ".host"));
                ASSERT_TRUE(host);
                // Discovery lists the host as "/" even with a root given, where the lookup by name
                // above returned /sysroot. Code that uses the path must not treat the two as
                // equal.
                EXPECT_STREQ(host->path, "/");
                EXPECT_TRUE(hashmap_get(h.get(), "guest"));

                // The name ".host" comes from the path "/" alone, without a class or a search.
                r = image_from_path("/", i.put());
                EXPECT_EQ(path_of(r, i), "/");
                EXPECT_STREQ(i->name, ".host");
                // Given a path instead of a name, this goes to the path directly, so no root is
                // needed to reach an image below /sysroot. Nothing tells which class the image
                // belongs to, so that stays invalid.
                r = image_find_harder(IMAGE_MACHINE, "/sysroot/var/lib/machines/guest", nullptr, i.put());
                EXPECT_EQ(path_of(r, i), "/sysroot/var/lib/machines/guest");
                EXPECT_STREQ(i->name, "guest");
                EXPECT_EQ(i->image_class, _IMAGE_CLASS_INVALID);
        });
}

TEST(ImageDiscovery, ReadOnlyRules) {
        in_image_root([] {
                // For raw files the write bits decide, so mode 0444 alone makes the first one
                // read-only.
                make_raw("/var/lib/machines/ro.raw", 0444);
                make_raw("/var/lib/machines/rw.raw", 0644);
                vxtest::make_dirs("/usr/lib/machines/vendor");
                vxtest::make_dirs("/srv/bare");
                vxtest::make_dirs("/srv/frozen");
                // The content is made in /mnt/src while that can be written. It then appears in
                // the search directory through a bind mount, which needs a second call to become
                // read-only, as the flag has no effect when the mount is created.
                vxtest::make_dirs("/mnt/src/inner");
                make_raw("/mnt/src/sealed.raw");
                vxtest::make_dirs("/run/machines");
                vxtest::bind_mount_plain("/mnt/src", "/run/machines");
                ASSERT_EQ(mount(nullptr, "/run/machines", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

                // Three separate reasons lead to true: "ro" has no write bits, "vendor" lies below
                // /usr, and "sealed" and "inner" are on the read-only mount. "sealed" has mode
                // 0644, so its write bits do not outweigh the mount.
                const struct {
                        const char *name;
                        bool read_only;
                } rows[] = {{"ro", true}, {"rw", false}, {"vendor", true}, {"sealed", true}, {"inner", true}};
                for (const auto &row : rows) {
                        SCOPED_TRACE(row.name);
                        OwnedImage i;
                        ASSERT_EQ(image_find(IMAGE_MACHINE, row.name, nullptr, i.put()), 1);
                        EXPECT_EQ(i->read_only, row.read_only);
                }

                // Found by a bare path, without a directory path: only a read-only file system counts.
                OwnedImage i;
                // The baseline for the cases below: a plain directory on a writable file system,
                // with neither a class nor a location that would make it read-only.
                ASSERT_EQ(image_from_path("/srv/bare", i.put()), 0);
                EXPECT_FALSE(i->read_only);
                EXPECT_EQ(i->image_class, _IMAGE_CLASS_INVALID);
                ASSERT_EQ(image_from_path("/run/machines/inner", i.put()), 0);
                EXPECT_TRUE(i->read_only);

                // The immutable attribute, where the file system has one.
                int r = chattr_full(AT_FDCWD, "/srv/frozen", FS_IMMUTABLE_FL, FS_IMMUTABLE_FL, nullptr, nullptr,
                                    ChattrFlags(0));
                // Where the attribute could be set, it alone must make the directory read-only. It
                // is taken off again at the end, since an immutable directory could not be deleted
                // together with the scratch root.
                if (r >= 0) {
                        ASSERT_EQ(image_from_path("/srv/frozen", i.put()), 0);
                        EXPECT_TRUE(i->read_only);
                        (void) chattr_full(AT_FDCWD, "/srv/frozen", 0, FS_IMMUTABLE_FL, nullptr, nullptr,
                                           ChattrFlags(0));
                }
        });
}

TEST(ImageDiscovery, JsonAndSideFiles) {
        in_image_root([] {
                vxtest::make_dirs("/var/lib/machines/box");
                make_raw("/var/lib/machines/disk.raw");
                OwnedImage dir, raw;
                ASSERT_EQ(image_find(IMAGE_MACHINE, "box", nullptr, dir.put()), 1);
                ASSERT_EQ(image_find(IMAGE_MACHINE, "disk", nullptr, raw.put()), 1);

                // The variant is filled twice; the second put() replaces the first object, so
                // strings read from the first must not be used after that.
                OwnedJsonVariant v;
                ASSERT_EQ(image_to_json(dir.get(), v.put()), 0);
                EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(v.get(), "Type")), "directory");
                EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(v.get(), "Class")), "machine");
                EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(v.get(), "Name")), "box");
                EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(v.get(), "Path")), "/var/lib/machines/box");
                EXPECT_FALSE(vx_json_variant_boolean(vx_json_variant_by_key(v.get(), "ReadOnly")));
                // A plain directory has no known size, limit or time of change. Such fields are
                // left out of the object, so a reader has to cope with missing keys and not expect
                // zeros.
                for (const char *absent :
                     {"Usage", "UsageExclusive", "Limit", "LimitExclusive", "ModificationTimestamp"})
                        EXPECT_FALSE(vx_json_variant_by_key(v.get(), absent)) << absent;

                ASSERT_EQ(image_to_json(raw.get(), v.put()), 0);
                EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(v.get(), "Type")), "raw");
                // A raw image cannot grow beyond its file, so the file size serves as the limit:
                // 19 bytes for the text written by make_raw.
                EXPECT_EQ(vx_json_variant_unsigned(vx_json_variant_by_key(v.get(), "Limit")),
                          strlen("not really an image"));
                EXPECT_TRUE(vx_json_variant_by_key(v.get(), "ModificationTimestamp"));

                // The order is the order of preference: administrator settings in /etc, then /run,
                // and last the file next to the image. The ".raw" suffix is dropped before
                // ".podrun" is added.
                OwnedStrv settings{image_settings_path(raw.get())};
                EXPECT_EQ(
                        vxtest::strv_to_vector(settings.get()),
                        (std::vector<std::string>{"/etc/vexmora/podrun/disk.podrun", "/run/vexmora/podrun/disk.podrun",
                                                  "/var/lib/machines/disk.podrun"}));
                // The string is allocated by the callee and owned by the caller; take_string
                // copies and frees it.
                char *roothash = nullptr;
                ASSERT_EQ(image_roothash_path(raw.get(), &roothash), 0);
                EXPECT_EQ(vxtest::take_string(roothash), "/var/lib/machines/disk.roothash");

                // Names of the tables.
                EXPECT_EQ(image_type_from_string("subvolume"), IMAGE_SUBVOLUME);
                // A string that is not in the table gives the invalid value, not an error code of
                // its own, so callers have to compare against it.
                EXPECT_EQ(image_type_from_string("file"), _IMAGE_TYPE_INVALID);
                EXPECT_STREQ(image_type_to_string(IMAGE_BLOCK), "block");
                EXPECT_EQ(image_class_from_string("etcpack"), IMAGE_ETCPACK);
                EXPECT_EQ(image_class_from_string("sysext"), _IMAGE_CLASS_INVALID);
                EXPECT_STREQ(image_root_to_string(IMAGE_PORTABLE), "/var/lib/portables");
        });
}

TEST(ImageDiscovery, ExtractImageBasename) {
        // The suffixes come off from the end: "/a/foo.layerpack.raw" is first cut to its last
        // component, then loses ".raw" and ".layerpack", which leaves "foo" and the joined suffix.
        // The class suffix is optional, so "foo.raw" passes too. "foo.img" fails because none of
        // the given formats matches, and "/a/.raw" because no name is left.
        const struct {
                const char *path, *class_suffix;
                std::vector<std::string> formats; // empty: none given
                int want;
                const char *name, *suffix;
        } rows[] = {
                {"/a/foo.layerpack.raw", ".layerpack", {".raw"}, 0, "foo", ".layerpack.raw"},
                {"/a/foo.raw", ".layerpack", {".raw"}, 0, "foo", ".raw"},
                {"foo.layerpack", ".layerpack", {}, 0, "foo", ".layerpack"},
                {"foo", nullptr, {}, 0, "foo", nullptr},
                {"/a/foo/", nullptr, {}, 0, "foo", nullptr},
                {"foo.img", nullptr, {".raw"}, -EINVAL, nullptr, nullptr},
                {"foo", nullptr, {".raw", ""}, 0, "foo", ""},
                {"/a/.raw", nullptr, {".raw"}, -EINVAL, nullptr, nullptr},
                {"/a/.#foo.raw", nullptr, {".raw"}, -EINVAL, nullptr, nullptr},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(row.path);
                // The function wants a null-terminated array of char pointers. These point into
                // the row's own strings, which outlive the call, so only the array is built here.
                std::vector<char *> formats;
                for (const std::string &f : row.formats)
                        formats.push_back(const_cast<char *>(f.c_str()));
                formats.push_back(nullptr);
                char *name = nullptr, *suffix = nullptr;
                // No formats at all is passed as a null pointer and not as an empty list, since
                // the two need not mean the same.
                int r = extract_image_basename(row.path, row.class_suffix,
                                               row.formats.empty() ? nullptr : formats.data(), &name, &suffix);
                EXPECT_EQ(r, row.want);
                // On success the suffix may still be null, as for "foo", which has none to cut
                // off. On failure neither output may be set. Freeing null is harmless, so both are
                // freed in either case.
                if (r == 0) {
                        EXPECT_STREQ(name, row.name);
                        EXPECT_STREQ(suffix, row.suffix);
                } else
                        EXPECT_FALSE(name || suffix);
                free(name);
                free(suffix);
        }
}

TEST(ImageDiscovery, InSearchPath) {
        // Only direct children of a search directory count. Repeated and trailing slashes are
        // ignored, the directory itself and anything deeper are not accepted, and
        // "/var/lib/machinesfoo" shows that the comparison goes by whole components. With root
        // "/var", the directory /var/lib/machines is matched as /lib/machines, so a path has to be
        // given in that form.
        const struct {
                ImageClass c;
                const char *root, *path;
                bool want;
        } rows[] = {
                {IMAGE_MACHINE, nullptr, "/var/lib/machines/foo", true},
                {IMAGE_MACHINE, nullptr, "/var/lib/machines/foo/", true},
                {IMAGE_MACHINE, nullptr, "/var/lib/machines//foo//", true},
                {IMAGE_MACHINE, nullptr, "/var/lib/machines", false},
                {IMAGE_MACHINE, nullptr, "/var/lib/machines/", false},
                {IMAGE_MACHINE, nullptr, "/var/lib/machines/foo/bar", false},
                {IMAGE_MACHINE, nullptr, "/var/lib/machinesfoo", false},
                {IMAGE_MACHINE, "/", "/usr/lib/machines/foo.raw", true},
                {IMAGE_PORTABLE, nullptr, "/var/lib/machines/foo", false},
                {IMAGE_LAYERPACK, nullptr, "/run/extensions/foo.raw", true},
                {static_cast<ImageClass>(7), nullptr, "/var/lib/machines/foo", false},
                // Below a root, only the search directories inside it count, by the part below it.
                {IMAGE_MACHINE, "/var", "/lib/machines/foo", true},
                {IMAGE_MACHINE, "/var", "/var/lib/machines/foo", false},
                {IMAGE_MACHINE, "/sysroot", "/var/lib/machines/foo", false},
        };
        for (const auto &row : rows) {
                // The root may be null, and building a string from a null pointer is undefined,
                // hence the substitute text.
                SCOPED_TRACE(std::string(row.path) + " root " + (row.root ? row.root : "(none)"));
                EXPECT_EQ(image_in_search_path(row.c, row.root, row.path), row.want);
        }
}

TEST(ImageMetadata, DirectoryTrees) {
        in_image_root([] {
                vxtest::make_dirs("/var/lib/machines/box/etc");
                vxtest::make_dirs("/var/lib/machines/box/usr/lib");
                vxtest::write_file("/var/lib/machines/box/etc/hostname", "boxhost\n");
                vxtest::write_file("/var/lib/machines/box/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
                vxtest::write_file("/var/lib/machines/box/etc/machine-info", "PRETTY_HOSTNAME=Box\n");
                vxtest::write_file("/var/lib/machines/box/usr/lib/os-release", "ID=boxos\n");

                OwnedImage i;
                ASSERT_EQ(image_find(IMAGE_MACHINE, "box", nullptr, i.put()), 1);
                // An old value is planted to show that a reading replaces the fields. It has to
                // come from malloc, since the image owns the string and frees it.
                i->hostname = strdup("stale");
                ASSERT_EQ(image_read_metadata(i.get(), nullptr), 0);
                EXPECT_TRUE(i->metadata_valid);
                EXPECT_STREQ(i->hostname, "boxhost");
                // The id is read as hexadecimal digits, so the leading "01" of the text becomes
                // the first byte.
                EXPECT_EQ(i->machine_id.bytes[0], 0x01);
                // Key and value follow each other as separate entries, so the list always has an
                // even length.
                EXPECT_EQ(vxtest::strv_to_vector(i->machine_info),
                          (std::vector<std::string>{"PRETTY_HOSTNAME", "Box"}));
                EXPECT_EQ(vxtest::strv_to_vector(i->os_release), (std::vector<std::string>{"ID", "boxos"}));
                EXPECT_FALSE(exists("/var/lib/machines/.#box.lck")); // the shared lock went with the call

                // Held exclusively (the locks are the open file's, so this process counts as another): no reading.
                LockFile g = LOCK_FILE_INIT, l = LOCK_FILE_INIT;
                // Reading metadata takes a shared lock without waiting, so an exclusive holder
                // makes it fail at once and not hang.
                ASSERT_EQ(image_path_lock("/var/lib/machines/box", LOCK_EX, &g, &l), 0);
                EXPECT_EQ(image_read_metadata(i.get(), nullptr), -EBUSY);
                release_lock_file(&g);
                release_lock_file(&l);

                // An extension may not carry an os-release of its own.
                vxtest::make_dirs("/var/lib/extensions/ext/usr/lib");
                // An extension is merged into a host's /usr, where a plain os-release would cover
                // the host's own.
                vxtest::write_file("/var/lib/extensions/ext/usr/lib/os-release", "ID=bad\n");
                ASSERT_EQ(image_find(IMAGE_LAYERPACK, "ext", nullptr, i.put()), 1);
                // i now holds the newly found extension. A refused reading leaves its metadata
                // marked as not valid, so its fields must not be used.
                EXPECT_EQ(image_read_metadata(i.get(), nullptr), -ENOMEDIUM);
                EXPECT_FALSE(i->metadata_valid);
        });
}

TEST(ImageMetadata, RawImagesThroughALoopDevice) {
        // This sandbox is not pivoted, so that the system's own tools and /dev stay within reach;
        // the search directories are put below /tmp/root instead.
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                unsetenv("VEXMORA_PODRUN_LOCK");
                // GTEST_SKIP returns from the lambda, so nothing is prepared when there are no
                // loop devices.
                if (access("/dev/loop-control", F_OK) < 0)
                        GTEST_SKIP() << "no loop devices";
                vxtest::make_dirs("/tmp/tree/etc");
                vxtest::make_dirs("/tmp/tree/usr/lib");
                vxtest::write_file("/tmp/tree/etc/hostname", "rawhost\n");
                vxtest::write_file("/tmp/tree/usr/lib/os-release", "ID=rawos\n");
                vxtest::make_dirs("/tmp/root/var/lib/machines");
                int status = 0;
                // truncate makes a sparse 16 MiB file, and -d fills the new file system from the
                // tree without mounting it. -F is needed because mkfs.ext4 would otherwise object
                // to a regular file.
                vxtest::run_command("truncate -s 16M /tmp/root/var/lib/machines/disk.raw && mkfs.ext4 -q -F -d "
                                    "/tmp/tree /tmp/root/var/lib/machines/disk.raw >/dev/null 2>&1",
                                    &status);
                if (status != 0)
                        VX_SKIP_MISSING_PEER() << "mkfs.ext4 failed";

                OwnedImage i;
                // The root is put in front of the search directories, and the path in the result
                // includes it.
                ASSERT_EQ(image_find(IMAGE_MACHINE, "disk", "/tmp/root", i.put()), 1);
                EXPECT_STREQ(i->path, "/tmp/root/var/lib/machines/disk.raw");
                // Here the same fields have to come out of a file system inside the file, which
                // must be attached and mounted first. The values differ from those in the
                // directory test, so they can only stem from this image.
                ASSERT_EQ(image_read_metadata(i.get(), nullptr), 0);
                EXPECT_TRUE(i->metadata_valid);
                EXPECT_STREQ(i->hostname, "rawhost");
                EXPECT_EQ(vxtest::strv_to_vector(i->os_release), (std::vector<std::string>{"ID", "rawos"}));
        }));
}

} // namespace
