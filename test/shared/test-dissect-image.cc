// Sector sizes from where an image's GPT header lies, file-system types as libblkid probes them, and the
// file-system types that dissection may mount on its own.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dissect-image.h"
#include "fd-util.h"
#include "files.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

// A file of size bytes made into a file system by the mkfs command line (the path is appended). false when
// that fails.
bool make_fs(const std::string &path, off_t size, const std::string &mkfs) {
        int status;
        vxtest::run_command("truncate -s " + std::to_string(size) + " '" + path + "' && " + mkfs + " '" + path +
                                    "' >/dev/null 2>&1",
                            &status);
        return status == 0;
}

// The primary GPT header of a fresh 512-byte-sector table, or "" without sfdisk.
std::string gpt_header(const vxtest::TempDir &tmp) {
        vxtest::FsImage img;
        if (!vxtest::make_partitioned_image(tmp / "gpt.img", 4 << 20, "gpt", {{2048, 2048, "type=linux"}}, img).empty())
                return "";
        return vxtest::read_file(tmp / "gpt.img").substr(512, 92);
}

TEST(DissectImage, SectorSizeFromThePartitionTable) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string header = gpt_header(tmp);
        if (header.empty())
                VX_SKIP_MISSING_PEER() << "sfdisk failed or is not installed";

        // Images of 8192 bytes or fewer, with the header placed at the offsets given.
        const struct {
                const char *name;
                size_t size;
                std::vector<size_t> at;
                int want;
                uint32_t sector_size;
        } cases[] = {
                {"none", 8192, {}, 0, 512},
                {"512", 8192, {512}, 1, 512},
                {"2048", 8192, {2048}, 1, 2048},
                {"4096", 8192, {4096}, 1, 4096},
                {"512 and 4096", 8192, {512, 4096}, -ENOTUNIQ, 0},
                {"misplaced", 8192, {768}, 0, 512},
                {"short", 8191, {512}, 0, 512},
                {"empty", 0, {}, 0, 512},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::string content(c.size, '\0');
                for (size_t at : c.at)
                        content.replace(at, header.size(), header);
                std::string path = tmp / (std::string("img-") + c.name);
                vxtest::write_file(path, content);
                OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(fd);
                vxtest::Poisoned<uint32_t> ssz;
                EXPECT_EQ(probe_sector_size(fd.get(), ssz.put()), c.want);
                if (c.want < 0)
                        EXPECT_TRUE(ssz.untouched());
                else
                        EXPECT_EQ(ssz.take(), c.sector_size);
                EXPECT_EQ(probe_sector_size_prefer_ioctl(fd.get(), ssz.put()), c.want);
        }
}

TEST(DissectImage, SectorSizeOfABlockDevice) {
        vxtest::TempDir tmp{"test-dissect-image"};
        vxtest::FsImage img;
        ASSERT_EQ(vxtest::make_blank_image(tmp / "disk.img", 8 << 20, img), "");
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                std::string node;
                OwnedFd loop;
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img, node, loop, 0, 4096));
                if (!loop)
                        return;
                uint32_t ssz = 0;
                EXPECT_EQ(probe_sector_size_prefer_ioctl(loop.get(), &ssz), 0);
                EXPECT_EQ(ssz, 4096u);
                EXPECT_EQ(probe_sector_size(loop.get(), &ssz), 0); // no table on it
                EXPECT_EQ(ssz, 512u);
        }));
}

// What `blkid -p` reports as the type of path, "" for none.
std::string blkid_type(const std::string &path, const std::string &offset = "") {
        int status; // 2 for nothing found, 8 for an ambivalent result
        std::string out =
                vxtest::run_command("blkid -p -o value -s TYPE " + offset + " '" + path + "' 2>/dev/null", &status);
        return status != 0 || out.empty() ? "" : out.substr(0, out.find('\n'));
}

TEST(DissectImage, FileSystemTypes) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::vector<std::string> made;
        const std::pair<const char *, const char *> makers[] = {{"ext4", "mkfs.ext4 -q -F"},
                                                                {"btrfs", "mkfs.btrfs -q -f"},
                                                                {"vfat", "mkfs.vfat"},
                                                                {"xfs", "mkfs.xfs -q -f"}};
        for (auto [fstype, mkfs] : makers)
                if (make_fs(tmp / fstype, 320 << 20, mkfs))
                        made.push_back(fstype);
        if (made.empty())
                GTEST_SKIP() << "no mkfs";

        for (const std::string &fstype : made) {
                SCOPED_TRACE(fstype);
                std::string path = tmp / fstype;
                vxtest::Poisoned<char *, free> type;
                ASSERT_EQ(probe_filesystem_full(-1, path.c_str(), 0, UINT64_MAX, type.put()), 1);
                EXPECT_EQ(type.get(), blkid_type(path));
                EXPECT_EQ(type.get(), fstype);

                // Through a descriptor, and with a size of 0 nothing is looked at.
                OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                ASSERT_EQ(probe_filesystem_full(fd.get(), nullptr, 0, UINT64_MAX, type.put()), 1);
                EXPECT_EQ(type.get(), fstype);
                ASSERT_EQ(probe_filesystem_full(fd.get(), nullptr, 0, 0, type.put()), 0);
                EXPECT_EQ(type.get(), nullptr);
        }

        // A file system further in, as a partition of a disk holds it.
        std::string inner = tmp / made[0];
        std::string disk = tmp / "disk";
        int status;
        vxtest::run_command("cp '" + inner + "' '" + disk + "' && truncate -s +1M '" + disk + "' && dd if='" + inner +
                                    "' of='" + disk +
                                    "' bs=1M seek=1 conv=notrunc status=none && dd if=/dev/zero of='" + disk +
                                    "' bs=1M count=1 conv=notrunc status=none",
                            &status);
        ASSERT_EQ(status, 0);
        vxtest::Poisoned<char *, free> type;
        EXPECT_EQ(probe_filesystem_full(-1, disk.c_str(), 0, UINT64_MAX, type.put()), 0);
        EXPECT_EQ(type.get(), nullptr);
        ASSERT_EQ(probe_filesystem_full(-1, disk.c_str(), 1 << 20, UINT64_MAX, type.put()), 1);
        EXPECT_EQ(type.get(), made[0]);
        EXPECT_EQ(type.get(), blkid_type(disk, "-O 1048576"));

        // Nothing on it, and nothing there at all.
        std::string blank = tmp / "blank";
        vxtest::write_file(blank, std::string(1 << 20, '\0'));
        EXPECT_EQ(probe_filesystem_full(-1, blank.c_str(), 0, UINT64_MAX, type.put()), 0);
        EXPECT_EQ(type.get(), nullptr);
        EXPECT_EQ(probe_filesystem_full(-1, (tmp / "missing").c_str(), 0, UINT64_MAX, type.put()), -ENOENT);
}

TEST(DissectImage, TwoSuperblocksAreAmbiguous) {
        vxtest::TempDir tmp{"test-dissect-image"};
        if (!make_fs(tmp / "fat", 64 << 20, "mkfs.vfat -F 32") || !make_fs(tmp / "ext", 64 << 20, "mkfs.ext4 -q -F"))
                GTEST_SKIP() << "no mkfs.vfat or mkfs.ext4";
        // The ext4 superblock lies in sectors that FAT32 keeps unused.
        int status;
        vxtest::run_command("dd if='" + (tmp / "ext") + "' of='" + (tmp / "fat") +
                                    "' bs=1024 skip=1 seek=1 count=1 conv=notrunc status=none && mv '" + (tmp / "fat") +
                                    "' '" + (tmp / "both") + "'",
                            &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(blkid_type(tmp / "both"), "");

        OwnedFd fd{open((tmp / "both").c_str(), O_RDONLY | O_CLOEXEC)};
        size_t before = vxtest::count_open_fds();
        vxtest::Poisoned<char *, free> type;
        EXPECT_EQ(probe_filesystem_full(-1, (tmp / "both").c_str(), 0, UINT64_MAX, type.put()), -EUCLEAN);
        EXPECT_TRUE(type.untouched());
        EXPECT_EQ(vxtest::count_open_fds(), before);
        EXPECT_EQ(probe_filesystem_full(fd.get(), nullptr, 0, UINT64_MAX, type.put()), -EUCLEAN);
}

TEST(DissectImage, FileSystemsDissectionMayMount) {
        const struct {
                const char *env; // nullptr: unset
                const char *fstype;
                int want;
        } cases[] = {
                {nullptr, "erofs", 1},   {nullptr, "ext4", 1},     {nullptr, "ntfs", 0},
                {nullptr, "", 0},        {"ext4:vfat", "vfat", 1}, {"ext4:vfat", "btrfs", 0},
                {"ext4:vfat", "ext", 0}, {"a\\b:c", "a\\b", 1},    {"", "ext4", 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " " + c.fstype);
                if (c.env)
                        ASSERT_EQ(setenv("VEXMORA_DISSECT_FILE_SYSTEMS", c.env, 1), 0);
                else
                        ASSERT_EQ(unsetenv("VEXMORA_DISSECT_FILE_SYSTEMS"), 0);
                EXPECT_EQ(dissect_fstype_ok(c.fstype), c.want);
        }
        ASSERT_EQ(unsetenv("VEXMORA_DISSECT_FILE_SYSTEMS"), 0);
}

TEST(MountOptions, AppendLookupCopyAndFree) {
        OwnedMountOptions list;
        const struct {
                PartitionDesignator designator;
                const char *options;
        } nodes[] = {
                {PARTITION_ROOT, ""},      {PARTITION_USR, "ro"},     {PARTITION_ROOT, "noatime"},
                {PARTITION_ROOT, "nodev"}, {PARTITION_HOME, nullptr}, {PARTITION_HOME, "nosuid"},
        };
        for (auto &n : nodes)
                ASSERT_EQ(mount_options_append(inout(list), n.designator, n.options), 0);

        // The first non-empty one counts: root's empty and home's missing strings are passed over.
        const struct {
                PartitionDesignator designator;
                const char *want;
        } lookups[] = {{PARTITION_ROOT, "noatime"},
                       {PARTITION_USR, "ro"},
                       {PARTITION_HOME, "nosuid"},
                       {PARTITION_SRV, nullptr}};
        for (auto &l : lookups) {
                EXPECT_STREQ(mount_options_from_designator(list.get(), l.designator), l.want)
                        << partition_designator_to_string(l.designator);
                EXPECT_EQ(mount_options_from_designator(nullptr, l.designator), nullptr);
        }

        OwnedMountOptions copy;
        ASSERT_EQ(mount_options_dup(list.get(), copy.put()), 0);
        // Same nodes in the same order, linked both ways, sharing no string with the original.
        const MountOptions *a = list.get(), *b = copy.get(), *last = nullptr;
        for (auto &n : nodes) {
                ASSERT_TRUE(a && b);
                EXPECT_EQ(b->designator, n.designator);
                EXPECT_STREQ(b->options, n.options);
                if (n.options) {
                        EXPECT_NE(b->options, a->options);
                }
                EXPECT_EQ(b->prev, last);
                last = b;
                a = a->next;
                b = b->next;
        }
        EXPECT_EQ(b, nullptr);

        vxtest::Poisoned<MountOptions *> empty;
        int r = mount_options_dup(nullptr, empty.put());
        EXPECT_TRUE(empty.after(r, nullptr));
        EXPECT_EQ(mount_options_free_all(nullptr), nullptr);
        EXPECT_EQ(mount_options_free_all(copy.release()), nullptr);
}

} // namespace
