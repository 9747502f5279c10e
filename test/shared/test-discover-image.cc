// Images: the locks that serialize work on them between processes.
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

#include "discover-image.h"
#include "fd-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::exists;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;

bool lock_is_held(const LockFile &l) {
        return l.fd >= 0;
}

// What another process gets when it asks for the path's locks without waiting.
int path_lock_elsewhere(const std::string &path, int operation) {
        std::string answer = vxtest::in_fork([&] {
                LockFile g = LOCK_FILE_INIT, l = LOCK_FILE_INIT;
                int r = image_path_lock(path.c_str(), operation | LOCK_NB, &g, &l);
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
                ASSERT_EQ(image_path_lock("/tmp/machines/foo", LOCK_SH, &global, &local), 0);
                EXPECT_TRUE(lock_is_held(global) && lock_is_held(local));
                EXPECT_TRUE(exists("/tmp/machines/.#foo.lck"));
                struct stat st;
                ASSERT_EQ(stat("/tmp/machines/foo", &st), 0);
                EXPECT_TRUE(exists("/run/vexmora/podrun/locks/inode-" + std::to_string(st.st_dev) + ":" +
                                   std::to_string(st.st_ino)));
                struct stat dir;
                ASSERT_EQ(stat("/run/vexmora/podrun/locks", &dir), 0);
                EXPECT_EQ(dir.st_mode & 07777, 0700u);

                EXPECT_EQ(path_lock_elsewhere("/tmp/machines/foo", LOCK_SH), 0);
                EXPECT_EQ(path_lock_elsewhere("/tmp/machines/foo", LOCK_EX), -EBUSY);
                release_lock_file(&global);
                release_lock_file(&local);
                EXPECT_EQ(path_lock_elsewhere("/tmp/machines/foo", LOCK_EX), 0);
                EXPECT_FALSE(exists("/tmp/machines/.#foo.lck")); // the last holder takes its lock file away

                // Another name for the same inode meets the same global lock.
                ASSERT_EQ(mkdir("/tmp/other", 0755), 0);
                vxtest::make_file("/tmp/machines/bar.raw");
                ASSERT_EQ(link("/tmp/machines/bar.raw", "/tmp/other/alias.raw"), 0);
                ASSERT_EQ(image_path_lock("/tmp/machines/bar.raw", LOCK_EX, &global, &local), 0);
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
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({.private_dev = true}, [](Sandbox &) {
                unsetenv("VEXMORA_PODRUN_LOCK");
                vxtest::Poisoned<LockFile> global, local;

                for (const char *bad : {"tmp/x", "", "./x"}) {
                        SCOPED_TRACE(bad);
                        EXPECT_EQ(image_path_lock(bad, LOCK_SH, global.put(), local.put()), -EINVAL);
                }
                EXPECT_EQ(image_path_lock("/tmp", LOCK_UN, global.put(), local.put()), -EINVAL);
                EXPECT_EQ(image_path_lock("/tmp", LOCK_SH | LOCK_EX, global.put(), local.put()), -EINVAL);

                // The running system: never exclusively, and shared without lock files.
                EXPECT_EQ(image_path_lock("/", LOCK_EX | LOCK_NB, global.put(), local.put()), -EBUSY);
                EXPECT_TRUE(global.untouched() && local.untouched());
                LockFile g, l;
                ASSERT_EQ(image_path_lock("/", LOCK_SH, &g, &l), 0);
                EXPECT_FALSE(lock_is_held(g) || lock_is_held(l));

                // Sockets get no global lock; a block device one by its device number, and none next to it
                // under /dev.
                int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(sock, 0);
                OwnedFd sock_fd{sock};
                struct sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = "/tmp/sock"};
                ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
                EXPECT_EQ(image_path_lock("/tmp/sock", LOCK_SH, global.put(), local.put()), -ENOTTY);
                EXPECT_TRUE(global.untouched() && local.untouched());

                ASSERT_EQ(mknod("/dev/imgblk", S_IFBLK | 0600, makedev(7, 213)), 0);
                ASSERT_EQ(image_path_lock("/dev/imgblk", LOCK_EX, &g, &l), 0);
                EXPECT_TRUE(lock_is_held(g));
                EXPECT_FALSE(lock_is_held(l));
                EXPECT_FALSE(exists("/dev/.#imgblk.lck"));
                EXPECT_TRUE(exists("/run/vexmora/podrun/locks/block-7:213"));
                release_lock_file(&g);

                // A shared lock on a read-only file system does without the lock file next to the image.
                ASSERT_EQ(mkdir("/tmp/ro", 0755), 0);
                ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", 0, "mode=0755"), 0);
                ASSERT_EQ(mkdir("/tmp/ro/img", 0755), 0);
                ASSERT_EQ(mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                ASSERT_EQ(image_path_lock("/tmp/ro/img", LOCK_SH, &g, &l), 0);
                EXPECT_TRUE(lock_is_held(g));
                EXPECT_FALSE(lock_is_held(l));
                release_lock_file(&g);
                EXPECT_EQ(image_path_lock("/tmp/ro/img", LOCK_EX, global.put(), local.put()), -EROFS);
                EXPECT_TRUE(global.untouched() && local.untouched());

                // Switched off, nothing is locked.
                setenv("VEXMORA_PODRUN_LOCK", "0", 1);
                ASSERT_EQ(image_path_lock("/tmp/ro/img", LOCK_EX, &g, &l), 0);
                EXPECT_FALSE(lock_is_held(g) || lock_is_held(l));
        }));
}

TEST(ImageLock, Names) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                unsetenv("VEXMORA_PODRUN_LOCK");
                vxtest::Poisoned<LockFile> bad;
                EXPECT_EQ(image_name_lock(".host", LOCK_SH, bad.put()), -EBUSY);
                EXPECT_EQ(image_name_lock("../x", LOCK_SH, bad.put()), -EINVAL);
                EXPECT_EQ(image_name_lock("", LOCK_SH, bad.put()), -EINVAL);
                EXPECT_TRUE(bad.untouched());

                LockFile l;
                ASSERT_EQ(image_name_lock("foo", LOCK_EX | LOCK_NB, &l), 0);
                EXPECT_TRUE(exists("/run/vexmora/podrun/locks/name-foo"));
                std::string other = vxtest::in_fork([] {
                        LockFile o;
                        return std::to_string(image_name_lock("foo", LOCK_EX | LOCK_NB, &o));
                });
                EXPECT_EQ(other, std::to_string(-EBUSY));
                release_lock_file(&l);

                setenv("VEXMORA_PODRUN_LOCK", "no", 1);
                ASSERT_EQ(image_name_lock("bar", LOCK_EX, &l), 0);
                EXPECT_FALSE(lock_is_held(l));
                EXPECT_FALSE(exists("/run/vexmora/podrun/locks/name-bar"));
                EXPECT_EQ(image_name_lock(".host", LOCK_SH, bad.put()), -EBUSY);
        }));
}

} // namespace
