// btrfs subvolumes: name checks, where the request goes, and the plain-directory fallback (on tmpfs).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <vector>
#include <functional>
#include <string>

#include "btrfs-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "loop-image.h"
#include "malloc-string.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::exists;
using vxtest::make_file;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;

// Exercises the btrfs helpers at three levels: checks on names, ids and hand-built search records,
// calls on tmpfs where the btrfs requests are refused, and calls on a real btrfs image. on_btrfs
// and on_btrfs_devices prepare the images, enter a sandbox, mount the file system at /tmp/b and
// run the test body there, so a body can use fixed paths. Several results are compared with the
// output of the btrfs command, read by show_field and qgroup_show, which gives a second opinion on
// ids, limits and flags. Quota tests enable quotas and wait for the scan before they compare group
// usage.
TEST(Btrfs, ValidateSubvolumeName) {
        EXPECT_EQ(btrfs_validate_subvolume_name("sub"), 0);
        // 255 characters is the longest name Linux allows for a directory entry, so it has to
        // pass.
        EXPECT_EQ(btrfs_validate_subvolume_name(std::string(255, 'x').c_str()), 0);
        for (const char *bad : {"", ".", "..", "a/b", "/"}) {
                SCOPED_TRACE(bad);
                EXPECT_EQ(btrfs_validate_subvolume_name(bad), -EINVAL);
        }
        EXPECT_EQ(btrfs_validate_subvolume_name(std::string(4040, 'x').c_str()), -EINVAL);
}

TEST(Btrfs, RequestGoesToTheParentAndFallsBack) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/p", 0755), 0);
                // The same directory is opened twice because an O_PATH descriptor can be used to
                // resolve paths but not for an ioctl.
                OwnedFd tmp{open("/tmp", O_DIRECTORY | O_CLOEXEC)},
                        tmp_path{open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(tmp && tmp_path);

                // tmpfs refuses the request itself, which shows the parent was found and opened.
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "p/s"), -ENOTTY);
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "s"), -ENOTTY);
                EXPECT_EQ(btrfs_subvol_make(tmp_path.get(), "s"), -ENOTTY); // O_PATH: reopened for the ioctl
                EXPECT_EQ(btrfs_subvol_make(AT_FDCWD, "/tmp/p/s"), -ENOTTY);
                ASSERT_EQ(chdir("/tmp"), 0);
                EXPECT_EQ(btrfs_subvol_make(AT_FDCWD, "s"), -ENOTTY);
                // The error tells how far the call came: -ENOENT is from looking up the parent,
                // -EINVAL from the check of the last component, and -EADDRNOTAVAIL from a path
                // that has no last component. -ENOTTY above means that all of this succeeded and
                // the request was sent.
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "missing/s"), -ENOENT);
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "p/.."), -EINVAL);
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "/"), -EADDRNOTAVAIL);

                // The fallback makes a plain directory with the mode under the umask, and leaves the
                // umask as it was.
                struct {
                        // want is mode with the umask bits removed, for example 0777 without 022
                        // is 0755, and 0755 without 077 is 0700.
                        mode_t umask, mode, want;
                } cases[] = {
                        {022, 0777, 0755},
                        {077, 0755, 0700},
                        {0, 0700, 0700},
                };
                int i = 0;
                for (const auto &c : cases) {
                        std::string name = "d" + std::to_string(i++);
                        // The umask belongs to the whole process, so the old value is kept and put
                        // back before the next case.
                        mode_t saved = umask(c.umask);
                        EXPECT_EQ(btrfs_subvol_make_fallback(tmp.get(), name.c_str(), c.mode), 0);
                        // One call does two things: it restores the saved mask and returns the one
                        // in force until now, which shows whether the helper changed it.
                        EXPECT_EQ(umask(saved), c.umask);
                        struct stat st;
                        ASSERT_EQ(fstatat(tmp.get(), name.c_str(), &st, 0), 0);
                        EXPECT_TRUE(S_ISDIR(st.st_mode));
                        EXPECT_EQ(st.st_mode & 07777, c.want) << name;
                }
                // d0 is left over from the first case. The fallback must report an existing
                // directory instead of accepting it as made.
                EXPECT_EQ(btrfs_subvol_make_fallback(tmp.get(), "d0", 0755), -EEXIST);
                EXPECT_EQ(btrfs_subvol_make_fallback(tmp.get(), "missing/d", 0755), -ENOENT);
        }));
}

// Runs body in a sandbox with a new btrfs file system mounted at /tmp/b. Skips without mkfs.btrfs.
void on_btrfs(const std::function<void()> &body) {
        // The image lives in this directory outside the sandbox, and the directory has to last
        // until the sandboxed run is over.
        vxtest::TempDir tmp{"test-btrfs-util"};
        vxtest::FsImage img;
        if (std::string why = vxtest::make_fs_image(tmp / "btrfs.img", "btrfs", 128 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/b"));
                body();
        }));
}

TEST(Btrfs, SubvolumeTestsIdsAndReadOnly) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)}, tmp_dir{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b && tmp_dir);
                // s, plain and file are the three kinds of entry told apart below: a subvolume, an
                // ordinary directory and a regular file on the same file system.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                ASSERT_EQ(mkdir("/tmp/b/plain", 0755), 0);
                make_file("/tmp/b/file");

                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "s"), 1);
                EXPECT_EQ(btrfs_is_subvol_at(AT_FDCWD, "/tmp/b/s"), 1);
                // A null path asks about the descriptor itself.
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), nullptr), 1); // the file system's top
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "plain"), 0);
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "file"), 0);
                // A directory on another file system is answered with 0, not with an error. Only a
                // path that can't be looked up fails.
                EXPECT_EQ(btrfs_is_subvol_at(tmp_dir.get(), ""), 0);
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "missing"), -ENOENT);

                uint64_t top = 0, sub = 0;
                EXPECT_EQ(btrfs_subvol_get_id_fd(b.get(), &top), 0);
                EXPECT_EQ(top, 5u); // the file-system tree
                OwnedFd s{open("/tmp/b/s", O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(btrfs_subvol_get_id_fd(s.get(), &sub), 0);
                // Subvolumes made by users get ids from 256 up, as btrfs keeps the lower ones for
                // its own trees.
                EXPECT_GE(sub, 256u);
                // A failing call must leave the output alone, which the poisoned value makes
                // visible.
                vxtest::Poisoned<uint64_t> other;
                EXPECT_EQ(btrfs_subvol_get_id_fd(tmp_dir.get(), other.put()), -ENOTTY);
                EXPECT_TRUE(other.untouched());

                EXPECT_EQ(btrfs_subvol_set_read_only_at(b.get(), "s", true), 0);
                // The file system is mounted writable, so EROFS here can only come from the flag
                // on the subvolume.
                EXPECT_EQ(open("/tmp/b/s/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
                EXPECT_EQ(errno, EROFS);
                // s was opened before the flag was set and still works for changing it. Asking for
                // the state that is already there succeeds.
                EXPECT_EQ(btrfs_subvol_set_read_only_at(s.get(), nullptr, true), 0); // no change
                EXPECT_EQ(btrfs_subvol_set_read_only_at(s.get(), "", false), 0);
                // Creating a file again proves that the flag was really cleared, not just reported
                // so.
                make_file("/tmp/b/s/f");
                // The flag belongs to a whole subvolume, so a directory inside one is refused.
                EXPECT_EQ(btrfs_subvol_set_read_only_at(b.get(), "plain", true), -EINVAL);
        });
}

TEST(Btrfs, FallbackMakesSubvolumesWithTheMode) {
        on_btrfs([&] {
                // An O_PATH descriptor makes the fallback reopen the directory before it can send
                // the request.
                OwnedFd b{open("/tmp/b", O_PATH | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);

                struct {
                        mode_t umask, mode, want;
                } cases[] = {
                        {022, 0777, 0755},
                        {077, 0755, 0700},
                        {0, 0750, 0750},
                        {0, 01777, 01777},
                };
                int i = 0;
                for (const auto &c : cases) {
                        std::string name = "s" + std::to_string(i++);
                        SCOPED_TRACE(name);
                        mode_t saved = umask(c.umask);
                        // The result tells what was made: 1 for a subvolume, where the same call
                        // on tmpfs gives 0 for a plain directory.
                        EXPECT_EQ(btrfs_subvol_make_fallback(b.get(), name.c_str(), c.mode), 1);
                        EXPECT_EQ(umask(saved), c.umask);
                        EXPECT_EQ(btrfs_is_subvol_at(b.get(), name.c_str()), 1);
                        struct stat st;
                        ASSERT_EQ(fstatat(b.get(), name.c_str(), &st, 0), 0);
                        // Masking with 07777 keeps the sticky bit in the comparison. With a umask
                        // of 0, mode 01777 must arrive whole, not cut down to 0777.
                        EXPECT_EQ(st.st_mode & 07777, c.want);
                }
                EXPECT_EQ(btrfs_subvol_make_fallback(b.get(), "s0", 0755), -EEXIST);
                // A subvolume can be made inside another one, here through an absolute path.
                EXPECT_EQ(btrfs_subvol_make_fallback(AT_FDCWD, "/tmp/b/s0/nested", 0700), 1);
                EXPECT_EQ(btrfs_is_subvol_at(AT_FDCWD, "/tmp/b/s0/nested"), 1);
        });
}

TEST(Btrfs, SubvolumeRemoval) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);

                // s holds n directly and m two directories down, m holds its own nested k; s is read-only.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                make_file("/tmp/b/s/f");
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/n"), 0);
                ASSERT_EQ(mkdir("/tmp/b/s/d", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/b/s/d/e", 0755), 0);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/d/e/m"), 0);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/d/e/m/k"), 0);
                make_file("/tmp/b/s/d/e/m/k/g");
                // Both flags come after the content, because nothing can be created in a read-only
                // subvolume. m is marked before s, so the recursive removal later meets a
                // read-only subvolume inside another.
                ASSERT_EQ(btrfs_subvol_set_read_only_at(b.get(), "s/d/e/m", true), 0);
                ASSERT_EQ(btrfs_subvol_set_read_only_at(b.get(), "s", true), 0);

                // Without the recursive flag the call must refuse before it deletes anything, so
                // the deepest file is checked afterwards.
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "s", SubvolRemoveFlags(0)), -ENOTEMPTY);
                EXPECT_TRUE(exists("/tmp/b/s/d/e/m/k/g"));

                // A subvolume can't go while it holds others, so the innermost must be removed
                // first: k before m, and both m and n before s. The read-only flags on m and s
                // must not stop this.
                EXPECT_EQ(btrfs_subvol_remove_at(AT_FDCWD, "/tmp/b/s", BTRFS_REMOVE_RECURSIVE | BTRFS_REMOVE_QUOTA), 0);
                EXPECT_FALSE(exists("/tmp/b/s"));

                // What is no subvolume, or not there.
                ASSERT_EQ(mkdir("/tmp/b/plain", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/plain", 0755), 0);
                // An ordinary directory is refused even with the recursive flag, on btrfs and on
                // tmpfs alike. The check below makes sure that it was not deleted as a tree of
                // files.
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "plain", BTRFS_REMOVE_RECURSIVE), -ENOTTY);
                EXPECT_EQ(btrfs_subvol_remove_at(AT_FDCWD, "/tmp/plain", BTRFS_REMOVE_RECURSIVE), -ENOTTY);
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "s", BTRFS_REMOVE_RECURSIVE), -ENOENT);
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "missing/s", BTRFS_REMOVE_RECURSIVE), -ENOENT);
                EXPECT_TRUE(exists("/tmp/b/plain"));

                // An empty one goes without the recursive flag.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "plain/e"), 0);
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "plain/e", SubvolRemoveFlags(0)), 0);
                EXPECT_FALSE(exists("/tmp/b/plain/e"));
        });
}

TEST(Btrfs, RemovalTakesTheSubvolumesQuotaGroups) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                uint64_t sid;
                OwnedFd s{open("/tmp/b/s", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_EQ(btrfs_subvol_get_id_fd(s.get(), &sid), 0);

                // Quotas off: no groups, nothing to destroy.
                uint64_t *parents = vxtest::sentinel<uint64_t>;
                // The pointer starts as a sentinel, so finding null shows that the call wrote it
                // even though it returned no parents.
                EXPECT_EQ(btrfs_qgroup_find_parents(b.get(), sid, &parents), 0);
                EXPECT_EQ(parents, nullptr);
                EXPECT_EQ(btrfs_qgroup_destroy(b.get(), sid), -ENOTCONN);

                // The subvolume's own group sits in a group made for it (same id part) and in a shared one.
                std::string own = "1/" + std::to_string(sid), leaf = "0/" + std::to_string(sid);
                vxtest::run_command("btrfs quota enable /tmp/b");
                vxtest::run_command("btrfs qgroup create " + own + " /tmp/b");
                vxtest::run_command("btrfs qgroup create 1/100 /tmp/b");
                vxtest::run_command("btrfs qgroup assign --no-rescan " + leaf + " " + own + " /tmp/b");
                vxtest::run_command("btrfs qgroup assign --no-rescan " + leaf + " 1/100 /tmp/b");

                // The id 0 stands for the subvolume the descriptor is open on, so the parents of
                // its own group are found without naming it.
                int n = btrfs_qgroup_find_parents(s.get(), 0, &parents);
                EXPECT_EQ(n, 2);
                if (n == 2) {
                        std::set<uint64_t> got{parents[0], parents[1]};
                        // A group id packs the level into the top 16 bits and the id into the low
                        // 48, so 1/100 is 1 << 48 | 100. A set is used so that the order of the
                        // parents does not matter.
                        EXPECT_EQ(got, (std::set<uint64_t>{UINT64_C(1) << 48 | sid, UINT64_C(1) << 48 | 100}));
                }
                // The array belongs to the caller, also when its length is not the expected one.
                free(parents);
                s.reset();

                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "s", BTRFS_REMOVE_QUOTA), 0);
                std::string show = vxtest::run_command("btrfs qgroup show /tmp/b");
                // The group that shares the subvolume's id goes with it, while 1/100 stays because
                // its id part differs. The space after the name keeps 1/256 from matching 1/2560.
                EXPECT_EQ(show.find(own + " "), std::string::npos) << show;
                EXPECT_NE(show.find("1/100 "), std::string::npos) << show;
        });
}

// A search result of records with the given item lengths, one after the other.
btrfs_ioctl_search_args search_result(const std::vector<uint32_t> &lens, uint32_t nr_items) {
        btrfs_ioctl_search_args args = {};
        // The count is given separately from the records, so a result can claim more or fewer
        // records than it holds.
        args.key.nr_items = nr_items;
        size_t off = 0;
        for (uint32_t len : lens) {
                btrfs_ioctl_search_header h = {};
                h.objectid = off;
                h.len = len;
                // A header that would cross the end of the buffer is left out, yet the offset
                // still moves on. This lets a case describe a record that starts too late without
                // writing outside the buffer.
                if (off + sizeof(h) <= sizeof(args.buf))
                        memcpy(args.buf + off, &h, sizeof(h));
                off += sizeof(h) + len;
        }
        return args;
}

// The result buffer is 3992 bytes and a record header 32, which sets the limits here. An item of
// 3960 bytes ends exactly at 3992, and one of 3961 is a byte too long. After an item of 3928 the
// next header starts at 32 + 3928 = 3960 and just fits, while 3929 pushes it to 3961, where it
// would end at 3993.
TEST(BtrfsSearch, RecordsMustLieInTheBuffer) {
        struct Case {
                const char *name;
                std::vector<uint32_t> lens;
                uint32_t nr_items;
                // n_read is the number of records handed out before the walk stops, and last is
                // the return value that stopped it: 0 at a regular end, negative for a malformed
                // result. Good records before a bad one are still delivered.
                int n_read, last;
        } cases[] = {
                {"no items", {}, 0, 0, 0},
                {"count ends the walk", {8, 8, 8}, 2, 2, 0},
                {"item ends at byte 3992", {3960}, 1, 1, 0},
                {"item ends past 3992", {3961}, 1, 0, -EBADMSG},
                {"header starts at 3960", {3928, 0}, 2, 2, 0},
                {"header starts past 3960", {3929, 0}, 2, 1, -EBADMSG},
                {"count beyond the records", {3960}, 5, 1, -EBADMSG},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                btrfs_ioctl_search_args args = search_result(c.lens, c.nr_items);
                BtrfsIterator it{&args};
                const btrfs_ioctl_search_header *h;
                const uint8_t *body;
                int n = 0, r;
                while ((r = btrfs_iterate(it, &h, &body)) > 0) {
                        EXPECT_EQ(body, reinterpret_cast<const uint8_t *>(h) + sizeof(*h));
                        // What the caller relies on is that the whole item can be read, so its end
                        // is checked and not just its start.
                        EXPECT_LE(size_t(body - reinterpret_cast<const uint8_t *>(args.buf)) + h->len,
                                  sizeof(args.buf));
                        n++;
                }
                EXPECT_EQ(n, c.n_read);
                EXPECT_EQ(r, c.last);
        }
}

// The search key counts like a three-digit number, with offset as the lowest digit, then type,
// then objectid. An offset at its maximum goes to 0 and carries into type, and type carries after
// 255, so {7, 255, max} becomes {8, 0, 0}. With all three at their maxima there is no next key:
// the call returns false and leaves the key as it was.
TEST(BtrfsSearch, KeyStepsCarryAtTheMaxima) {
        struct Case {
                uint64_t objectid;
                uint32_t type;
                uint64_t offset;
                bool more;
                uint64_t want_objectid;
                uint32_t want_type;
                uint64_t want_offset;
        } cases[] = {
                {7, 3, 9, true, 7, 3, 10},
                {7, 3, UINT64_MAX, true, 7, 4, 0},
                {7, 255, UINT64_MAX, true, 8, 0, 0},
                {UINT64_MAX, 255, UINT64_MAX, false, UINT64_MAX, 255, UINT64_MAX},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.objectid);
                btrfs_ioctl_search_key k = {};
                k.min_objectid = c.objectid;
                k.min_type = c.type;
                k.min_offset = c.offset;
                EXPECT_EQ(btrfs_search_key_advance(k), c.more);
                EXPECT_EQ(k.min_objectid, c.want_objectid);
                EXPECT_EQ(k.min_type, c.want_type);
                EXPECT_EQ(k.min_offset, c.want_offset);
        }

        // The range is compared as objectid, then type, then offset.
        btrfs_ioctl_search_key k = {};
        // The search stands at (1, 200, 9) and ends at (2, 1, 0). Objectid 1 is below 2 and
        // decides at once, so it does not matter that type 200 is above 1.
        k.min_objectid = 1, k.max_objectid = 2, k.min_type = 200, k.max_type = 1, k.min_offset = 9;
        EXPECT_FALSE(btrfs_search_key_done(k));
        k.max_objectid = 1;
        // With equal objectids the type decides, and 200 is past 1.
        EXPECT_TRUE(btrfs_search_key_done(k));
        k.max_type = 200, k.max_offset = 9;
        // A key equal to the upper end is still inside the range. Lowering the end to offset 8
        // puts 9 just outside.
        EXPECT_FALSE(btrfs_search_key_done(k));
        k.max_offset = 8;
        EXPECT_TRUE(btrfs_search_key_done(k));
}

// A record header of the given type and item length.
btrfs_ioctl_search_header record(uint32_t type, uint32_t len, uint64_t objectid = 256, uint64_t offset = 0) {
        btrfs_ioctl_search_header h = {};
        h.objectid = objectid;
        h.offset = offset;
        h.type = type;
        h.len = len;
        return h;
}

// Writes the low bytes of v, least significant first, as btrfs stores numbers on disk whatever the
// machine's byte order. 65536 in 8 bytes becomes 0, 0, 1 and five more zeros. The item must
// already reach to at + bytes, as it is not extended here.
void put_le(std::vector<uint8_t> &item, size_t at, uint64_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; i++)
                item[at + i] = uint8_t(v >> (8 * i));
}

TEST(BtrfsItems, ChunkItemsAreCheckedBeforeUse) {
        // length, stripe length, type, stripe count, then stripes of 32 bytes.
        auto chunk = [](uint16_t stripes, uint64_t stripe_len, size_t len) {
                // The buffer has room for four stripes however short len is. For a cut case the
                // bytes behind len therefore look valid, and a reader that ignored the length in
                // the header would accept them and fail the test.
                std::vector<uint8_t> item(std::max<size_t>(len, 48 + 32 * 4));
                put_le(item, 0, 1 << 30, 8);
                put_le(item, 16, stripe_len, 8);
                put_le(item, 44, stripes, 2);
                for (uint16_t i = 0; i < 4; i++) {
                        // Each stripe gets its own device id and offset, counted from 1, so that a
                        // reader taking the wrong stripe gives a wrong value instead of an equal
                        // one.
                        put_le(item, 48 + 32 * i, i + 1, 8);
                        put_le(item, 48 + 32 * i + 8, (i + 1) << 20, 8);
                }
                return item;
        };
        const struct {
                const char *name;
                uint16_t stripes;
                uint64_t stripe_len;
                size_t len;
                // The fixed part is 48 bytes and each stripe 32, so one stripe needs 80 bytes and
                // two need 112. 79 and 111 are one byte short of that, and 47 ends inside the
                // stripe count.
                int want;
        } cases[] = {
                {"one stripe", 1, 65536, 80, 0},
                {"two stripes", 2, 65536, 112, 0},
                {"no stripes", 0, 65536, 80, -EBADMSG},
                {"stripe length 0", 1, 0, 80, -EBADMSG},
                {"stripe cut short", 1, 65536, 79, -EBADMSG},
                {"second stripe missing", 2, 65536, 111, -EBADMSG},
                {"no stripe count", 1, 65536, 47, -EBADMSG},
                {"empty", 1, 65536, 0, -EBADMSG},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::vector<uint8_t> item = chunk(c.stripes, c.stripe_len, c.len);
                btrfs_ioctl_search_header h = record(228, c.len, 256, 1 << 20);
                BtrfsChunk ch = {};
                ASSERT_EQ(btrfs_chunk_item_read(&h, item.data(), &ch), c.want);
                if (c.want < 0)
                        continue;
                // The chunk's offset comes from the record header, whereas its length comes from
                // the item.
                EXPECT_EQ(ch.offset, uint64_t(1 << 20));
                EXPECT_EQ(ch.length, uint64_t(1 << 30));
                ASSERT_EQ(ch.n_stripes, c.stripes);
                // The last stripe shows that the whole array was read: with two stripes, entry 1
                // must hold 2 << 20.
                EXPECT_EQ(ch.stripes[c.stripes - 1].offset, uint64_t(c.stripes) << 20);
                // The tree takes a heap array of one chunk, and its cleanup must leave a null
                // pointer behind.
                BtrfsChunkTree t{reinterpret_cast<BtrfsChunk *>(malloc(sizeof(BtrfsChunk))), 1};
                t.chunks[0] = ch;
                btrfs_chunk_tree_done(&t);
                EXPECT_EQ(t.chunks, nullptr);
        }
}

TEST(BtrfsItems, RootAndQuotaItemsAreCheckedBeforeUse) {
        std::vector<uint8_t> item(512);
        put_le(item, 208, 1, 8);          // read-only
        put_le(item, 339, 1700000000, 8); // creation time
        put_le(item, 347, 999999, 4);
        item[247] = 0xab;
        // The last field needed starts at byte 347 and is 4 bytes long, so 351 is the shortest
        // item with everything in it. Longer items must be accepted as well.
        for (size_t len : {size_t(351), size_t(512)}) {
                SCOPED_TRACE(len);
                btrfs_ioctl_search_header h = record(132, len, 257);
                BtrfsSubvolInfo info = {};
                ASSERT_EQ(btrfs_root_item_read(&h, item.data(), &info), 1);
                EXPECT_EQ(info.subvol_id, 257u);
                // The time is kept in microseconds: seconds times 1000000, plus 999999 ns / 1000 =
                // 999, rounded down.
                EXPECT_EQ(info.otime, UINT64_C(1700000000) * 1000000 + 999);
                EXPECT_TRUE(info.read_only);
                EXPECT_EQ(info.uuid[0], 0xab);
        }
        // A short root item is skipped with 0, unlike a short chunk item, which is an error. 350
        // is a single byte below the limit, so a field that is only partly there is not read.
        for (size_t len : {size_t(0), size_t(239), size_t(350)}) {
                SCOPED_TRACE(len);
                btrfs_ioctl_search_header h = record(132, len, 257);
                vxtest::Poisoned<BtrfsSubvolInfo> info;
                EXPECT_EQ(btrfs_root_item_read(&h, item.data(), info.put()), 0); // an older format: skipped
                EXPECT_TRUE(info.untouched());
        }

        // One buffer serves both record types, which read it differently. Type 242 takes 111 from
        // byte 8 and 333 from byte 24 as usage. Type 244 treats the first number as flags and
        // takes only 222 from byte 16, because the flag for the limit at byte 8 is not set.
        std::vector<uint8_t> q(40);
        put_le(q, 0, 2, 8); // only the exclusive limit is set
        put_le(q, 8, 111, 8);
        put_le(q, 16, 222, 8);
        put_le(q, 24, 333, 8);
        const struct {
                uint32_t type, len;
                int want;
                BtrfsQuotaInfo info;
        } cases[] = {
                {242, 40, 242, {111, 333, UINT64_MAX, UINT64_MAX}},
                {242, 32, 242, {111, 333, UINT64_MAX, UINT64_MAX}},
                {242, 31, -EBADMSG, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
                {244, 24, 244, {UINT64_MAX, UINT64_MAX, UINT64_MAX, 222}},
                {244, 23, -EBADMSG, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
                {240, 0, 0, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
        };
        // The return value names the type that was read, 0 means a type of no interest, and
        // negative means a short item. The last field used ends at 24 + 8 = 32 for type 242 and at
        // 16 + 8 = 24 for type 244, so 31 and 23 must fail.
        for (const auto &c : cases) {
                SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.len));
                btrfs_ioctl_search_header h = record(c.type, c.len, 0, 5);
                // UINT64_MAX marks a value that is not known. The reader fills in only what its
                // record supplies, so usage and limits arriving in separate records can be
                // gathered in one structure, and a failure leaves all four fields as they were.
                BtrfsQuotaInfo info = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
                EXPECT_EQ(btrfs_qgroup_item_read(&h, q.data(), &info), c.want);
                EXPECT_EQ(info.referenced, c.info.referenced);
                EXPECT_EQ(info.exclusive, c.info.exclusive);
                EXPECT_EQ(info.referenced_max, c.info.referenced_max);
                EXPECT_EQ(info.exclusive_max, c.info.exclusive_max);
        }
}

TEST(BtrfsItems, BackReferenceNamesArePlainFileNames) {
        // Directory inode, sequence, name length, then the name.
        auto backref = [](const std::string &name, size_t extra_len = 0) {
                // The fixed part takes 8 + 8 + 2 = 18 bytes, and the name follows without a
                // terminator.
                std::vector<uint8_t> item(18 + name.size());
                put_le(item, 0, 256, 8);
                // Only the stored length grows by extra_len, not the data. For child with 1 extra
                // the item claims 6 characters and holds 5.
                put_le(item, 16, name.size() + extra_len, 2);
                memcpy(item.data() + 18, name.data(), name.size());
                return item;
        };
        const struct {
                std::string name;
                size_t extra_len;
                int want;
        } cases[] = {
                {"child", 0, 0},        {std::string(255, 'x'), 0, 0},
                {"..", 0, -EBADMSG},    {".", 0, -EBADMSG},
                {"../x", 0, -EBADMSG},  {"a/b", 0, -EBADMSG},
                {"", 0, -EBADMSG},      {std::string("a\0b", 3), 0, -EBADMSG}, // a NUL would cut the name short
                {"child", 1, -EBADMSG},                                        // runs past the item
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::vector<uint8_t> item = backref(c.name, c.extra_len);
                btrfs_ioctl_search_header h = record(144, item.size(), 257, 5);
                vxtest::Poisoned<char *> name;
                // The type of this reader's output is a plain string pointer that the caller owns
                // on success. On failure it must not be set, or a caller would free a wild
                // pointer.
                int r = btrfs_root_backref_read(&h, item.data(), name.put());
                EXPECT_EQ(r, c.want);
                if (r == 0)
                        EXPECT_EQ(vxtest::take_string(name.take()), c.name);
                else
                        EXPECT_TRUE(name.untouched());
        }
        // 17 bytes is one less than the fixed part, so even the name length can't be read in full.
        btrfs_ioctl_search_header h = record(144, 17, 257, 5);
        std::vector<uint8_t> item(17);
        char *name;
        EXPECT_EQ(btrfs_root_backref_read(&h, item.data(), &name), -EBADMSG);
}

// The value after "key:" on the line of `btrfs subvolume show` output that has it.
std::string show_field(const std::string &show, const std::string &key) {
        // The tab before the key ties the match to the start of a field, so UUID is not found
        // inside Parent UUID, where a space comes before it.
        size_t at = show.find("\t" + key + ":");
        if (at == std::string::npos)
                return "";
        // The search for the value starts behind the key, with 2 added for the tab and the colon.
        // The value then runs to the end of the line and may contain spaces.
        at = show.find_first_not_of(" \t", at + key.size() + 2);
        return show.substr(at, show.find('\n', at) - at);
}

std::string uuid_text(const uint8_t u[16]) {
        // 32 digits, 4 dashes and the terminating NUL make 37.
        char s[37];
        snprintf(s, sizeof(s), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
                 u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
        return s;
}

TEST(Btrfs, SubvolumeInfoParentAndDefault) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/nested"), 0);
                // The snapshot is made by the btrfs command, so the helpers have to read a
                // subvolume they did not create. It is also the one case here with a parent UUID,
                // namely that of s.
                vxtest::run_command("btrfs subvolume snapshot -r /tmp/b/s /tmp/b/snap >/dev/null");

                struct Case {
                        const char *path;
                        bool read_only;
                } cases[] = {{"/tmp/b/s", false}, {"/tmp/b/s/nested", false}, {"/tmp/b/snap", true}};
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.path);
                        OwnedFd fd{open(c.path, O_DIRECTORY | O_CLOEXEC)};
                        ASSERT_TRUE(fd);
                        std::string show = vxtest::run_command(std::string("btrfs subvolume show ") + c.path);
                        BtrfsSubvolInfo info;
                        // An id of 0 means the subvolume the descriptor is open on.
                        ASSERT_EQ(btrfs_subvol_get_info_fd(fd.get(), 0, &info), 0);
                        EXPECT_EQ(std::to_string(info.subvol_id), show_field(show, "Subvolume ID"));
                        EXPECT_EQ(uuid_text(info.uuid), show_field(show, "UUID"));
                        std::string parent = show_field(show, "Parent UUID");
                        // The command prints a dash when there is no parent UUID, whereas the
                        // structure then holds sixteen zero bytes, so the dash is turned into
                        // their text form before comparing.
                        EXPECT_EQ(parent == "-" ? uuid_text((const uint8_t[16]){}) : parent,
                                  uuid_text(info.parent_uuid));
                        EXPECT_EQ(info.read_only, c.read_only);
                        EXPECT_EQ(btrfs_subvol_get_read_only_fd(fd.get()), c.read_only);
                        time_t now = time(nullptr);
                        EXPECT_LE(info.otime / 1000000, uint64_t(now));
                        // The creation time is in microseconds and is divided down to seconds. The
                        // window of a minute leaves room for a slow machine while still catching a
                        // wrong unit.
                        EXPECT_GE(info.otime / 1000000, uint64_t(now - 60));

                        // The subvolume it sits in, by id as `subvolume show` names it.
                        uint64_t parent_id;
                        ASSERT_EQ(btrfs_subvol_get_parent(fd.get(), 0, &parent_id), 0);
                        EXPECT_EQ(std::to_string(parent_id), show_field(show, "Parent ID"));
                }

                vxtest::Poisoned<uint64_t> none;
                // Tree 5 is the top of the file system and sits in no other subvolume, so there is
                // no parent to report.
                EXPECT_EQ(btrfs_subvol_get_parent(b.get(), 5, none.put()), -ENXIO);
                EXPECT_TRUE(none.untouched());
                BtrfsSubvolInfo info;
                // No subvolume with this id exists, which is told apart from a descriptor on
                // another file system, answered with -ENOTTY below.
                EXPECT_EQ(btrfs_subvol_get_info_fd(b.get(), 4242, &info), -ENODATA);
                OwnedFd s{open("/tmp/b/s", O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(btrfs_subvol_get_read_only_fd(s.get()), 0);
                ASSERT_EQ(mkdir("/tmp/b/plain", 0755), 0);
                OwnedFd plain{open("/tmp/b/plain", O_DIRECTORY | O_CLOEXEC)};
                // The directory is on btrfs but is not the root of a subvolume, and the flag can
                // be read only there.
                EXPECT_EQ(btrfs_subvol_get_read_only_fd(plain.get()), -EINVAL);
                OwnedFd tmp{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(btrfs_subvol_get_info_fd(tmp.get(), 0, &info), -ENOTTY);

                uint64_t sid;
                ASSERT_EQ(btrfs_subvol_get_id(b.get(), "s", &sid), 0);
                EXPECT_EQ(btrfs_subvol_get_id(b.get(), "missing", &sid), -ENOENT);
                ASSERT_EQ(btrfs_subvol_make_default("/tmp/b/s"), 0);
                // Searching backwards from position 0 matches only at the very start, so 0 means
                // the output begins with exactly this id. The space after it keeps a longer id
                // from matching.
                EXPECT_EQ(vxtest::run_command("btrfs subvolume get-default /tmp/b")
                                  .rfind("ID " + std::to_string(sid) + " ", 0),
                          0u);
        });
}

TEST(Btrfs, PhysicalOffsetOfASwapFile) {
        on_btrfs([&] {
                constexpr unsigned nocow = 0x800000;
                struct Case {
                        const char *name;
                        bool nocow;
                        size_t size;
                        // A file that is copied on write has no lasting place on disk, hence
                        // -EINVAL, and an empty one has no extent to locate, hence -ENODATA.
                        int want;
                } cases[] = {
                        {"nocow", true, 1 << 20, 0},
                        {"cow", false, 1 << 20, -EINVAL},
                        {"empty", true, 0, -ENODATA},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.name);
                        std::string path = std::string("/tmp/b/") + c.name;
                        OwnedFd fd{open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
                        ASSERT_TRUE(fd);
                        if (c.nocow) {
                                unsigned attrs = nocow;
                                // The attribute has to be set while the file is still empty,
                                // because btrfs does not apply it to data that was already
                                // written.
                                ASSERT_EQ(ioctl(fd.get(), FS_IOC_SETFLAGS, &attrs), 0) << strerror(errno);
                        }
                        std::string data(c.size, 'x');
                        ASSERT_EQ(write(fd.get(), data.data(), data.size()), ssize_t(data.size()));
                        // btrfs picks the place on disk only when data is written back, so without
                        // the sync there might be no physical offset yet.
                        ASSERT_EQ(fsync(fd.get()), 0);

                        uint64_t offset = 0;
                        ASSERT_EQ(btrfs_get_file_physical_offset_fd(fd.get(), &offset), c.want);
                        if (c.want == 0) {
                                std::string pages =
                                        vxtest::run_command("btrfs inspect-internal map-swapfile -r " + path);
                                // The command answers in pages and the helper in bytes. With
                                // 4096-byte pages, an offset of 1048576 corresponds to page 256.
                                EXPECT_EQ(std::to_string(offset / sysconf(_SC_PAGESIZE)) + "\n", pages);
                        }
                }
                OwnedFd dir{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)};
                uint64_t offset;
                EXPECT_EQ(btrfs_get_file_physical_offset_fd(dir.get(), &offset), -ENOTTY);

                // Uses the file the loop above left behind. The directory after it is refused with
                // -EISDIR instead of being walked.
                EXPECT_EQ(btrfs_defrag("/tmp/b/cow"), 0);
                EXPECT_EQ(btrfs_defrag_fd(dir.get()), -EISDIR);
                EXPECT_EQ(btrfs_defrag("/tmp/b/missing"), -ENOENT);
        });
}

TEST(Btrfs, ForgetDeviceRefusesLongPaths) {
        // A private /dev has no control node: what gets past the length check fails to open it.
        SandboxOptions opts;
        opts.private_dev = true;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(opts, [](Sandbox &) {
                // The request has a path field of 4088 bytes including the NUL. A slash and 4087
                // characters leave no room for the NUL, and one character less fits exactly, so
                // the second call gets as far as opening the control node.
                EXPECT_EQ(btrfs_forget_device(("/" + std::string(4087, 'x')).c_str()), -E2BIG);
                EXPECT_EQ(btrfs_forget_device(("/" + std::string(4086, 'x')).c_str()), -ENOENT);
        }));
}

// A btrfs file system mounted at /tmp/b from nodes made on the sandbox's private /dev: "node" for the first
// image's loop device, further images added as devices of the same file system.
void on_btrfs_devices(const std::vector<std::string> &nodes, const std::function<void()> &body) {
        vxtest::TempDir tmp{"test-btrfs-util"};
        std::vector<vxtest::FsImage> imgs(nodes.size());
        for (size_t i = 0; i < nodes.size(); i++)
                if (std::string why = vxtest::make_blank_image(tmp / ("d" + std::to_string(i)), 128 << 20, imgs[i]);
                    !why.empty())
                        GTEST_SKIP() << why;
        // This is asked before the sandbox is entered, so a missing tool skips the test early
        // instead of failing the mkfs step below.
        if (system("command -v mkfs.btrfs >/dev/null") != 0)
                VX_SKIP_MISSING_PEER() << "mkfs.btrfs is not installed";

        SandboxOptions opts;
        opts.private_dev = true;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(opts, [&](Sandbox &) {
                // The loop descriptors are held here from before mkfs until after the unmount, so
                // the devices stay in use by this process for as long as the file system needs
                // them.
                std::vector<OwnedFd> loops;
                std::string list;
                for (size_t i = 0; i < nodes.size(); i++) {
                        std::string node;
                        OwnedFd loop;
                        ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(imgs[i], node, loop));
                        // Without a loop device there is nothing to format, so the run ends here
                        // before the body is called.
                        if (!loop)
                                return;
                        struct stat st;
                        ASSERT_EQ(fstat(loop.get(), &st), 0);
                        // The node gets the name the test asked for but the device number of the
                        // loop device. The file system is then mounted under that name, which
                        // matters to tests about the device path.
                        ASSERT_EQ(mknod(nodes[i].c_str(), S_IFBLK | 0600, st.st_rdev), 0) << strerror(errno);
                        loops.push_back(std::move(loop));
                        list += " " + nodes[i];
                }
                int status;
                vxtest::run_command("mkfs.btrfs -q -f -d single -m single" + list + " >/dev/null 2>&1", &status);
                ASSERT_EQ(status, 0);
                ASSERT_EQ(mkdir("/tmp/b", 0755), 0);
                std::string opt;
                // The kernel has to be told about the further devices of a file system, or the
                // mount would not find them. For /dev/disk0 and /dev/disk1 the option is
                // device=/dev/disk1, and with one node it stays empty.
                for (size_t i = 1; i < nodes.size(); i++)
                        opt += (opt.empty() ? "device=" : ",device=") + nodes[i];
                ASSERT_EQ(mount(nodes[0].c_str(), "/tmp/b", "btrfs", 0, opt.c_str()), 0) << strerror(errno);
                body();
                // The unmount comes before the loop descriptors in this scope are closed.
                ASSERT_EQ(umount("/tmp/b"), 0);
        }));
}

TEST(Btrfs, BlockDeviceOfTheFileSystem) {
        struct stat st;
        on_btrfs_devices({"/dev/disk0"}, [&] {
                ASSERT_EQ(stat("/dev/disk0", &st), 0);
                dev_t d = 0;
                // With a single device the call returns 1 and gives the number of that block
                // device, here the one behind /dev/disk0.
                EXPECT_EQ(btrfs_get_block_device_at(AT_FDCWD, "/tmp/b", &d), 1);
                EXPECT_EQ(d, st.st_rdev);
        });
        on_btrfs_devices({"/dev/disk0", "/dev/disk1"}, [&] {
                // Several devices have no single answer, so the call returns 0. The variable
                // starts at 1 to show that the 0 in it was written by the call.
                dev_t d = 1;
                EXPECT_EQ(btrfs_get_block_device_at(AT_FDCWD, "/tmp/b", &d), 0);
                EXPECT_EQ(d, 0u);
        });
        // The kernel's name for the root device has no node outside this sandbox; no answer may come from it.
        on_btrfs_devices({"/dev/root"}, [&] {
                vxtest::Poisoned<dev_t> d;
                EXPECT_EQ(btrfs_get_block_device_at(AT_FDCWD, "/tmp/b", d.put()), -EUCLEAN);
                EXPECT_TRUE(d.untouched());
        });
}

// The level must fit in 16 bits and the id in 48, as the two are packed into one number. The
// largest allowed pair is 65535 and 2^48 - 1. One more in either part is refused, since it would
// spill over into the other part or be lost, and whatever is packed must split into the same pair
// again.
TEST(BtrfsQuota, GroupIds) {
        struct Case {
                uint64_t level, id;
                int want;
        } cases[] = {
                {0, 5, 0},
                {65535, (UINT64_C(1) << 48) - 1, 0},
                {65536, 1, -EINVAL},
                {1, UINT64_C(1) << 48, -EINVAL},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.level);
                uint64_t q = 0;
                ASSERT_EQ(btrfs_qgroupid_make(c.level, c.id, &q), c.want);
                if (c.want < 0)
                        continue;
                uint16_t level;
                uint64_t id;
                EXPECT_EQ(btrfs_qgroupid_split(q, &level, &id), 0);
                EXPECT_EQ(level, c.level);
                EXPECT_EQ(id, c.id);
        }
}

int busy_calls;
// Stands in for an ioctl that is busy for its first n calls: with n = 2, calls 1 and 2 fail with
// EBUSY and call 3 succeeds. busy_calls has to be reset before each use, as it keeps counting.
int busy_for(int n) {
        return ++busy_calls <= n ? (errno = EBUSY, -1) : 0;
}

TEST(BtrfsQuota, BusyChangesAreRetriedTenTimes) {
        // One first attempt and ten retries make at most 11 calls. Being busy 10 times still ends
        // in success on call 11, while 11 times uses up the last attempt, and 50 must not lead to
        // more calls.
        struct Case {
                int busy;
                int want, calls;
        } cases[] = {{0, 0, 1}, {10, 0, 11}, {11, -EBUSY, 11}, {50, -EBUSY, 11}};
        // Static, because a lambda that is passed as a plain function pointer can't capture a
        // local variable.
        static int busy;
        for (const Case &c : cases) {
                SCOPED_TRACE(c.busy);
                busy = c.busy;
                busy_calls = 0;
                // The waits in between go to a descriptor that is no btrfs: they fail and are ignored.
                EXPECT_EQ(btrfs_ioctl_busy_retry(-EBADF, 0, nullptr,
                                                 [](int, unsigned long, void *) { return busy_for(busy); }),
                          c.want);
                EXPECT_EQ(busy_calls, c.calls);
        }
        // Other failures end it at once.
        busy_calls = 0;
        EXPECT_EQ(btrfs_ioctl_busy_retry(-EBADF, 0, nullptr,
                                         [](int, unsigned long, void *) {
                                                 busy_calls++;
                                                 errno = EPERM;
                                                 return -1;
                                         }),
                  -EPERM);
        // A single call shows that only EBUSY is retried, so an error that won't go away is
        // reported without waiting.
        EXPECT_EQ(busy_calls, 1);
}

// The rows of `btrfs qgroup show -pcre --raw` after its two heading lines, by group name.
std::map<std::string, std::vector<std::string>> qgroup_show(const std::string &path) {
        std::map<std::string, std::vector<std::string>> rows;
        std::istringstream in{vxtest::run_command("btrfs qgroup show -pcre --raw " + path)};
        std::string line;
        for (int i = 0; std::getline(in, line); i++) {
                std::istringstream words{line};
                std::vector<std::string> row;
                for (std::string w; words >> w;)
                        row.push_back(w);
                // The two heading lines are counted off, and blank lines are passed over. The name
                // in the first column stays in the row as well, so column 1 is the first value
                // behind it.
                if (i >= 2 && !row.empty())
                        rows[row[0]] = row;
        }
        return rows;
}

// Writes a packed group id the way the btrfs command does: UINT64_C(255) << 48 | 256 becomes
// 255/256, and a plain subvolume id gets level 0, as in 0/256.
std::string qgroup_name(uint64_t q) {
        return std::to_string(q >> 48) + "/" + std::to_string(q & ((UINT64_C(1) << 48) - 1));
}

TEST(BtrfsQuota, GroupsLimitsAndTheAutomaticLayout) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                uint64_t sid;
                ASSERT_EQ(btrfs_subvol_get_id(b.get(), "s", &sid), 0);

                // Quotas never enabled.
                BtrfsQuotaInfo q;
                EXPECT_EQ(btrfs_qgroup_get_quota_fd(b.get(), sid, &q), -ENODATA);
                // Reading and changing fail differently without quotas: a lookup finds no data,
                // and creating a group reports that quotas are not on.
                EXPECT_EQ(btrfs_qgroup_create(b.get(), UINT64_C(1) << 48 | 7), -ENOTCONN);
                uint64_t found;
                EXPECT_EQ(btrfs_subvol_find_subtree_qgroup(b.get(), sid, &found), 0);
                // With no group made for the subtree, the answer falls back to the subvolume's own
                // level-0 group, whose number equals the subvolume id. The return value 0 tells
                // this from a real find.
                EXPECT_EQ(found, sid);

                ASSERT_EQ(btrfs_quota_enable("/tmp/b", true), 0);
                (void) btrfs_quota_scan_wait(b.get());
                EXPECT_EQ(btrfs_quota_scan_ongoing(b.get()), 0);

                // Without parent groups the subvolume gets a group of its own at level 255; once it has one,
                // nothing changes.
                EXPECT_EQ(btrfs_subvol_auto_qgroup("/tmp/b/s", 0, true), 1);
                EXPECT_EQ(btrfs_subvol_auto_qgroup("/tmp/b/s", 0, true), 0);
                uint64_t own = UINT64_C(255) << 48 | sid;
                EXPECT_EQ(btrfs_subvol_find_subtree_qgroup(b.get(), sid, &found), 1);
                EXPECT_EQ(found, own);
                // The call starts from a subvolume's level-0 group. own has level 255, so it is no
                // valid starting point.
                EXPECT_EQ(btrfs_subvol_find_subtree_qgroup(b.get(), own, &found), -EINVAL);

                // A nested subvolume goes one level below the groups of its parent, and also into them.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/n"), 0);
                uint64_t nid;
                ASSERT_EQ(btrfs_subvol_get_id(b.get(), "s/n", &nid), 0);
                EXPECT_EQ(btrfs_subvol_auto_qgroup("/tmp/b/s/n", 0, true), 1);
                // One level under the 255 of s, with the id of n itself as the id part.
                uint64_t nown = UINT64_C(254) << 48 | nid;

                // The two limits go to different groups: the subtree limit lands on the group at
                // 255 that covers everything below s, the other on the level-0 group of n alone.
                ASSERT_EQ(btrfs_subvol_set_subtree_quota_limit("/tmp/b/s", 0, 64 << 20), 0);
                ASSERT_EQ(btrfs_qgroup_set_limit("/tmp/b/s/n", 0, 32 << 20), 0);
                // Copies the 32 MiB limit from n's level-0 group to its group at 254 and returns
                // 1. A source group that does not exist has no limits to copy, which gives 0 and
                // not an error.
                EXPECT_EQ(btrfs_qgroup_copy_limits(b.get(), nid, nown), 1);
                EXPECT_EQ(btrfs_qgroup_copy_limits(b.get(), UINT64_C(1) << 48 | 4242, nown), 0);

                (void) btrfs_quota_scan_wait(b.get());
                auto rows = qgroup_show("/tmp/b");
                // qgroupid rfer excl max_rfer max_excl parent child
                for (uint64_t g : {sid, own, nid, nown}) {
                        SCOPED_TRACE(qgroup_name(g));
                        // Tested before the lookup, because the square brackets of a map would
                        // insert an empty row for a missing group. The size check after it covers
                        // the columns read by index.
                        ASSERT_TRUE(rows.count(qgroup_name(g)));
                        const auto &row = rows[qgroup_name(g)];
                        ASSERT_GE(row.size(), 7u);
                        ASSERT_EQ(btrfs_qgroup_get_quota_fd(b.get(), g, &q), 0);
                        EXPECT_EQ(std::to_string(q.referenced), row[1]);
                        EXPECT_EQ(std::to_string(q.exclusive), row[2]);
                        // UINT64_MAX means no limit, for which the command prints the word none.
                        EXPECT_EQ(q.referenced_max == UINT64_MAX ? "none" : std::to_string(q.referenced_max), row[3]);
                        EXPECT_EQ(q.exclusive_max == UINT64_MAX ? "none" : std::to_string(q.exclusive_max), row[4]);
                }
                EXPECT_EQ(rows[qgroup_name(own)][3], std::to_string(64 << 20));
                EXPECT_EQ(rows[qgroup_name(nown)][3], std::to_string(32 << 20));
                // The parent column is compared as a whole, so each group has exactly this one
                // parent. For n the chain is 0/n in 254/n in 255/s, and s itself hangs directly
                // under 255/s.
                EXPECT_EQ(rows[qgroup_name(nid)][5], qgroup_name(nown));
                EXPECT_EQ(rows[qgroup_name(nown)][5], qgroup_name(own));
                EXPECT_EQ(rows[qgroup_name(sid)][5], qgroup_name(own));
                BtrfsQuotaInfo sub;
                ASSERT_EQ(btrfs_subvol_get_subtree_quota("/tmp/b/s", 0, &sub), 0);
                EXPECT_EQ(sub.referenced_max, uint64_t(64 << 20));

                // No level is left below a level-1 group.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "t"), 0);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "t/u"), 0);
                // A group at level 1 leaves no free level between it and the level-0 groups of
                // subvolumes, which is what the next calls need.
                uint64_t tid, l1 = UINT64_C(1) << 48 | 100;
                ASSERT_EQ(btrfs_subvol_get_id(b.get(), "t", &tid), 0);
                ASSERT_EQ(btrfs_qgroup_create(b.get(), l1), 0);
                // A positive result is accepted too, since only a negative one means that the
                // assignment failed.
                ASSERT_GE(btrfs_qgroup_assign(b.get(), tid, l1), 0);
                EXPECT_EQ(btrfs_subvol_auto_qgroup("/tmp/b/t/u", 0, true), -EBUSY);
                // With the last argument false, no group is made for u. It only joins the groups
                // of its parent, which works at level 1, and a second call finds this already
                // done.
                EXPECT_EQ(btrfs_subvol_auto_qgroup("/tmp/b/t/u", 0, false), 1);
                EXPECT_EQ(btrfs_subvol_auto_qgroup("/tmp/b/t/u", 0, false), 0);

                OwnedFd plain{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(btrfs_subvol_auto_qgroup_fd(plain.get(), 0, true), -ENOTTY);
        });
}

bool is_locked(int fd) {
        // Opening the directory anew is essential: flock treats separately opened descriptors as
        // rivals even in one process, whereas a duplicate of fd would share its lock and never
        // conflict. If the lock is obtained after all, it goes away with this descriptor.
        OwnedFd other{openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        return other && ::flock(other.get(), LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
}

std::string subvol_flag(const std::string &path) {
        return vxtest::run_command("btrfs property get -ts '" + path + "' ro");
}

TEST(BtrfsSnapshot, NestedReadOnlySubvolumesWithTheirQuotaLayout) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);
                ASSERT_EQ(btrfs_quota_enable("/tmp/b", true), 0);
                (void) btrfs_quota_scan_wait(b.get());

                // s holds n two directories down; n is read-only; both have groups of their own, and s a limit.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                vxtest::write_file("/tmp/b/s/f", "top");
                ASSERT_EQ(link("/tmp/b/s/f", "/tmp/b/s/g"), 0);
                ASSERT_EQ(mkdir("/tmp/b/s/d", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/b/s/d/e", 0755), 0);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/d/e/n"), 0);
                vxtest::write_file("/tmp/b/s/d/e/n/inner", "nested");
                ASSERT_EQ(btrfs_subvol_auto_qgroup("/tmp/b/s", 0, true), 1);
                // The outer subvolume must have its group first, as the level of the inner one is
                // derived from it: 255 for s, then 254 for n.
                ASSERT_EQ(btrfs_subvol_auto_qgroup("/tmp/b/s/d/e/n", 0, true), 1);
                ASSERT_EQ(btrfs_subvol_set_subtree_quota_limit("/tmp/b/s", 0, 64 << 20), 0);
                // Set last, after the file was written, since n takes no new files from here on.
                ASSERT_EQ(btrfs_subvol_set_read_only_at(b.get(), "s/d/e/n", true), 0);

                // Into the source itself: the walk over its children must not meet the new snapshot.
                int r = btrfs_subvol_snapshot_at_full(b.get(), "s", b.get(), "s/copy",
                                                      BTRFS_SNAPSHOT_RECURSIVE | BTRFS_SNAPSHOT_QUOTA |
                                                              BTRFS_SNAPSHOT_READ_ONLY | BTRFS_SNAPSHOT_LOCK_BSD,
                                                      nullptr, nullptr, nullptr);
                // With the lock flag the call returns a descriptor on the new subvolume that holds
                // the lock. Without it, a successful call returns 0, as in the next test.
                ASSERT_GE(r, 0);
                OwnedFd locked{r};
                EXPECT_TRUE(is_locked(locked.get()));
                EXPECT_EQ(btrfs_is_subvol_at(locked.get(), nullptr), 1);

                EXPECT_EQ(vxtest::read_file("/tmp/b/s/copy/f"), "top");
                EXPECT_EQ(vxtest::read_file("/tmp/b/s/copy/d/e/n/inner"), "nested");
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "s/copy/d/e/n"), 1);
                // Either a missing entry or an empty directory is acceptable at this place. What
                // must not be there is a snapshot of the snapshot.
                EXPECT_NE(btrfs_is_subvol_at(b.get(), "s/copy/copy"), 1);
                EXPECT_EQ(subvol_flag("/tmp/b/s/copy"), "ro=true\n");
                EXPECT_EQ(subvol_flag("/tmp/b/s/copy/d/e/n"), "ro=true\n");
                // The read-only flag goes to the copies and must not reach the source.
                EXPECT_EQ(subvol_flag("/tmp/b/s"), "ro=false\n");

                // Each copy is accounted like its source: a group of its own, one level below its parent's.
                uint64_t sid, cid, ncid;
                ASSERT_EQ(btrfs_subvol_get_id(b.get(), "s", &sid), 0);
                ASSERT_EQ(btrfs_subvol_get_id(b.get(), "s/copy", &cid), 0);
                ASSERT_EQ(btrfs_subvol_get_id(b.get(), "s/copy/d/e/n", &ncid), 0);
                // The copy was made inside s, so its groups nest under those of s: 255 for s, 254
                // for the copy and 253 for the subvolume n inside the copy.
                uint64_t sown = UINT64_C(255) << 48 | sid, cown = UINT64_C(254) << 48 | cid,
                         ncown = UINT64_C(253) << 48 | ncid;
                (void) btrfs_quota_scan_wait(b.get());
                auto rows = qgroup_show("/tmp/b");
                // qgroupid rfer excl max_rfer max_excl parent child
                ASSERT_TRUE(rows.count(qgroup_name(cown)) && rows.count(qgroup_name(ncown)));
                EXPECT_EQ(rows[qgroup_name(cid)][5], qgroup_name(cown));
                EXPECT_EQ(rows[qgroup_name(cown)][5], qgroup_name(sown));
                // The 64 MiB limit of s has to be on the copy's own group as well.
                EXPECT_EQ(rows[qgroup_name(cown)][3], std::to_string(64 << 20));
                EXPECT_EQ(rows[qgroup_name(ncid)][5], qgroup_name(ncown));
                EXPECT_EQ(rows[qgroup_name(ncown)][5], qgroup_name(cown));

                // Removal takes the nested read-only copy first, and the groups made for them.
                locked.reset();
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "s/copy", SubvolRemoveFlags(0)), -ENOTEMPTY);
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "s/copy", BTRFS_REMOVE_RECURSIVE), 0);
                EXPECT_FALSE(exists("/tmp/b/s/copy"));
                // The removal walks the copy only, so the original nested subvolume must still
                // have its file.
                EXPECT_TRUE(exists("/tmp/b/s/d/e/n/inner"));
                rows = qgroup_show("/tmp/b");
                EXPECT_FALSE(rows.count(qgroup_name(cown)) || rows.count(qgroup_name(ncown)));
                EXPECT_TRUE(rows.count(qgroup_name(sown)));
        });
}

TEST(BtrfsSnapshot, SnapshotWithoutRecursionOrQuota) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/n"), 0);
                vxtest::write_file("/tmp/b/s/n/x", "x");

                // Paths can be absolute with AT_FDCWD on both sides, and without the lock flag
                // success is a plain 0.
                ASSERT_EQ(btrfs_subvol_snapshot_at_full(AT_FDCWD, "/tmp/b/s", AT_FDCWD, "/tmp/b/t",
                                                        SubvolSnapshotFlags(0), nullptr, nullptr, nullptr),
                          0);
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "t"), 1);
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "t/n"), 0); // the empty directory the snapshot keeps
                EXPECT_FALSE(exists("/tmp/b/t/n/x"));
                EXPECT_EQ(subvol_flag("/tmp/b/t"), "ro=false\n");

                EXPECT_EQ(btrfs_subvol_snapshot_at_full(b.get(), "s", b.get(), "t", SubvolSnapshotFlags(0), nullptr,
                                                        nullptr, nullptr),
                          -EEXIST);
                EXPECT_EQ(btrfs_subvol_snapshot_at_full(b.get(), "s", b.get(), "missing/t", SubvolSnapshotFlags(0),
                                                        nullptr, nullptr, nullptr),
                          -ENOENT);
                EXPECT_EQ(btrfs_subvol_snapshot_at_full(b.get(), "s", b.get(), "..", SubvolSnapshotFlags(0), nullptr,
                                                        nullptr, nullptr),
                          -EINVAL);

                // A plain directory on btrfs is copied into a new subvolume, made read-only when asked.
                ASSERT_EQ(mkdir("/tmp/b/plain", 0755), 0);
                vxtest::write_file("/tmp/b/plain/f", "data");
                // A plain directory can't be snapshotted. Unless the copy is asked for, the call
                // refuses and leaves no empty target behind.
                EXPECT_EQ(btrfs_subvol_snapshot_at_full(b.get(), "plain", b.get(), "p2", SubvolSnapshotFlags(0),
                                                        nullptr, nullptr, nullptr),
                          -EISDIR);
                EXPECT_FALSE(exists("/tmp/b/p2"));
                // The file below arrives although the result is read-only, so the flag has to be
                // set after the copy and not when the subvolume is made.
                ASSERT_EQ(btrfs_subvol_snapshot_at_full(b.get(), "plain", b.get(), "p2",
                                                        BTRFS_SNAPSHOT_FALLBACK_COPY | BTRFS_SNAPSHOT_READ_ONLY,
                                                        nullptr, nullptr, nullptr),
                          0);
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "p2"), 1);
                EXPECT_EQ(vxtest::read_file("/tmp/b/p2/f"), "data");
                EXPECT_EQ(subvol_flag("/tmp/b/p2"), "ro=true\n");
        });
}

// Counts the entries the copy reaches and stops it at the second.
int fail_after_first(const char *, const struct stat *, void *userdata) {
        // The counter is reached through userdata and belongs to the caller. The first entry is
        // let through with 0, so the copy has really begun when the second one cancels it.
        return ++*static_cast<int *>(userdata) > 1 ? -ECANCELED : 0;
}

TEST(BtrfsSnapshot, DirectoriesAreCopiedWhereSubvolumesCantBeMade) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                OwnedFd tmp{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(tmp);
                ASSERT_EQ(mkdir("/tmp/src", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/src/sub", 0700), 0);
                vxtest::write_file("/tmp/src/sub/f", "data");
                // A hard link, a symbolic link and a directory with a tighter mode are the things
                // a naive copy by content would lose.
                ASSERT_EQ(link("/tmp/src/sub/f", "/tmp/src/hard"), 0);
                ASSERT_EQ(symlink("sub/f", "/tmp/src/link"), 0);

                EXPECT_EQ(btrfs_subvol_snapshot_at_full(tmp.get(), "src", tmp.get(), "dst",
                                                        BTRFS_SNAPSHOT_FALLBACK_COPY, nullptr, nullptr, nullptr),
                          -ENOTTY); // tmpfs makes no subvolumes, and no directory was asked for
                EXPECT_FALSE(exists("/tmp/dst"));

                // Two permissions are needed here: one to copy instead of taking a snapshot, the
                // other to accept a plain directory as the target when no subvolume can be made.
                int r = btrfs_subvol_snapshot_at_full(tmp.get(), "src", tmp.get(), "dst",
                                                      BTRFS_SNAPSHOT_FALLBACK_COPY | BTRFS_SNAPSHOT_FALLBACK_DIRECTORY |
                                                              BTRFS_SNAPSHOT_LOCK_BSD,
                                                      nullptr, nullptr, nullptr);
                ASSERT_GE(r, 0);
                OwnedFd locked{r};
                EXPECT_TRUE(is_locked(locked.get()));
                EXPECT_EQ(vxtest::read_file("/tmp/dst/sub/f"), "data");
                struct stat a, h, sub;
                ASSERT_EQ(stat("/tmp/dst/sub/f", &a), 0);
                ASSERT_EQ(stat("/tmp/dst/hard", &h), 0);
                // Equal inode numbers mean that the two names are still one file in the copy, not
                // two files with the same content.
                EXPECT_EQ(a.st_ino, h.st_ino);
                ASSERT_EQ(stat("/tmp/dst/sub", &sub), 0);
                EXPECT_EQ(sub.st_mode & 07777, 0700u);
                char target[16] = {};
                // readlink adds no terminator, so one byte of the zeroed buffer is held back for
                // it. 5 is the length of sub/f.
                EXPECT_EQ(readlink("/tmp/dst/link", target, sizeof(target) - 1), 5);
                EXPECT_STREQ(target, "sub/f");

                // A copy that fails half-way leaves nothing behind, whether a callback or a signal stops it.
                int calls = 0;
                EXPECT_EQ(
                        btrfs_subvol_snapshot_at_full(tmp.get(), "src", tmp.get(), "cancelled",
                                                      BTRFS_SNAPSHOT_FALLBACK_COPY | BTRFS_SNAPSHOT_FALLBACK_DIRECTORY,
                                                      fail_after_first, nullptr, &calls),
                        -ECANCELED);
                EXPECT_FALSE(exists("/tmp/cancelled"));

                sigset_t ss;
                sigemptyset(&ss);
                sigaddset(&ss, SIGINT);
                // The signal is blocked before it is raised, so it stays pending instead of ending
                // the process, and the copy can notice it on its way.
                ASSERT_EQ(sigprocmask(SIG_BLOCK, &ss, nullptr), 0);
                ASSERT_EQ(raise(SIGINT), 0);
                EXPECT_EQ(btrfs_subvol_snapshot_at_full(tmp.get(), "src", tmp.get(), "interrupted",
                                                        BTRFS_SNAPSHOT_FALLBACK_COPY |
                                                                BTRFS_SNAPSHOT_FALLBACK_DIRECTORY |
                                                                BTRFS_SNAPSHOT_SIGINT,
                                                        nullptr, nullptr, nullptr),
                          -EINTR);
                EXPECT_FALSE(exists("/tmp/interrupted"));

                // Not a directory at all.
                vxtest::make_file("/tmp/file");
                EXPECT_EQ(btrfs_subvol_snapshot_at_full(tmp.get(), "file", tmp.get(), "x", BTRFS_SNAPSHOT_FALLBACK_COPY,
                                                        nullptr, nullptr, nullptr),
                          -ENOTDIR);
        }));
}

TEST(BtrfsDeathTest, Preconditions) {
        EXPECT_DEATH(btrfs_subvol_make(AT_FDCWD, ""), vxtest::assertion_failed("!isempty(path)"));
        // -3 is neither a descriptor nor AT_FDCWD, so it must be caught as a caller's mistake and
        // not passed on to the kernel.
        EXPECT_DEATH(btrfs_subvol_make(-3, "x"), vxtest::assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
}

} // namespace
