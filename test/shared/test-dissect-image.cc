// Sector sizes from where an image's GPT header lies, file-system types as libblkid probes them, the
// file-system types that dissection may mount on its own, and the dissection of images: which partition serves
// which role, verity, policies, loop devices and the verity signature partition.
#include <gtest/gtest.h>

#include <blkid.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "device-private.h"
#include "dissect-image.h"
#include "fd-util.h"
#include "files.h"
#include "hexdecoct.h"
#include "log-capture.h"
#include "loop-image.h"
#include "loop-util.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "string-util.h"
#include "temp-dir.h"
#include "verity-settings.h"
#include "vexmora/vx-device.h"

namespace {

// A file of size bytes made into a file system by the mkfs command line (the path is appended). false when
// that fails.
bool make_fs(const std::string &path, off_t size, const std::string &mkfs) {
        // The && makes the status cover both steps, so a truncate that fails counts just like a
        // mkfs that fails or isn't installed. The path goes into the shell line in single quotes:
        // it may hold blanks but no single quote. Output is thrown away, which leaves the status
        // as the sole sign of trouble.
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
        // With 512-byte sectors the GPT header is in sector 1, behind the protective MBR in sector
        // 0, hence bytes 512 to 603. 92 bytes is the size of the header itself; the rest of that
        // sector and the partition entries are left out.
        return vxtest::read_file(tmp / "gpt.img").substr(512, 92);
}

// The header is copied by hand to chosen offsets in otherwise zeroed files. The offset at which it
// is found gives the sector size, since the header fills the start of sector 1. One hit returns 1
// with that size, no hit returns 0 with the fallback of 512, and two hits are an error because
// neither size can be preferred.
TEST(DissectImage, SectorSizeFromThePartitionTable) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string header = gpt_header(tmp);
        if (header.empty())
                VX_SKIP_MISSING_PEER() << "sfdisk failed or is not installed";

        // Images of 8192 bytes or fewer, with the header placed at the offsets given.
        const struct {
                const char *name;
                // 8192 bytes are just enough: the row "short" has a header at 512, a place that
                // counts in the row "512", yet with one byte less in the file it is not looked at
                // and the result is 0 with 512.
                size_t size;
                std::vector<size_t> at;
                int want;
                // Compared only when want is not negative, so the 0 in the -ENOTUNIQ row is a
                // filler.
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
                // The header overwrites zeros in place, so the content keeps c.size bytes. An
                // offset must leave room for the 92 bytes: the highest one, 4096, ends at 4188 of
                // 8192. The file of size 0 has no offsets and skips the loop.
                for (size_t at : c.at)
                        content.replace(at, header.size(), header);
                std::string path = tmp / (std::string("img-") + c.name);
                vxtest::write_file(path, content);
                OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(fd);
                vxtest::Poisoned<uint32_t> ssz;
                EXPECT_EQ(probe_sector_size(fd.get(), ssz.put()), c.want);
                if (c.want < 0) {
                        // On an error the output has to keep what it held before. A caller that
                        // reads it without looking at the return value would otherwise take a
                        // made-up size for a real one.
                        EXPECT_TRUE(ssz.untouched());
                } else {
                        EXPECT_EQ(ssz.take(), c.sector_size);
                }
                // A regular file has no sector size to ask the kernel for, so the variant that
                // prefers the ioctl has to end up with the same return value as plain probing.
                EXPECT_EQ(probe_sector_size_prefer_ioctl(fd.get(), ssz.put()), c.want);
        }
}

// The two probing functions are set against each other on one device without a partition table.
// The device has 4096-byte sectors, so the ioctl and the fallback of the table search give
// different numbers and can't be mistaken for one another.
TEST(DissectImage, SectorSizeOfABlockDevice) {
        vxtest::TempDir tmp{"test-dissect-image"};
        vxtest::FsImage img;
        ASSERT_EQ(vxtest::make_blank_image(tmp / "disk.img", 8 << 20, img), "");
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                std::string node;
                OwnedFd loop;
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img, node, loop, 0, 4096));
                // The attach helper may come back without a descriptor and without a fatal
                // failure; the rest of the body needs the device, so it ends here.
                if (!loop)
                        return;
                uint32_t ssz = 0;
                // The return value is 0 even though the size is right: 1 is for a size derived
                // from a GPT header, and this one comes from the block device.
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
        // An ambivalent result (exit status 8) becomes "" just like an empty device, so a test
        // that must tell the two apart has to look at the error of the library call. Otherwise the
        // first output line is kept; without a newline, find gives npos and substr takes the whole
        // string.
        return status != 0 || out.empty() ? "" : out.substr(0, out.find('\n'));
}

TEST(DissectImage, FileSystemTypes) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::vector<std::string> made;
        const std::pair<const char *, const char *> makers[] = {{"ext4", "mkfs.ext4 -q -F"},
                                                                {"btrfs", "mkfs.btrfs -q -f"},
                                                                {"vfat", "mkfs.vfat"},
                                                                {"xfs", "mkfs.xfs -q -f"}};
        // The files are sparse, so 320 MiB cost little disk space. The size matters for mkfs.xfs,
        // which in newer releases refuses anything below 300 MB. A maker that isn't installed
        // drops out of the list, and the test goes on with those that worked.
        for (auto [fstype, mkfs] : makers)
                if (make_fs(tmp / fstype, 320 << 20, mkfs))
                        made.push_back(fstype);
        if (made.empty())
                VX_SKIP_MISSING_PEER() << "no mkfs";

        for (const std::string &fstype : made) {
                SCOPED_TRACE(fstype);
                std::string path = tmp / fstype;
                vxtest::Poisoned<char *, free> type;
                // The file is named either by a descriptor or, with -1 in its place, by a path.
                // Offset 0 and size UINT64_MAX stand for the whole file. A return value of 1 means
                // that a type was found and stored.
                ASSERT_EQ(probe_filesystem_full(-1, path.c_str(), 0, UINT64_MAX, type.put()), 1);
                // std::string is on one side of the comparison, so the texts are compared and not
                // the pointers. The expected type is checked twice, against the blkid tool and
                // against the maker's name, so that a wrong answer shared by tool and library
                // would show too.
                EXPECT_EQ(type.get(), blkid_type(path));
                EXPECT_EQ(type.get(), fstype);

                // Through a descriptor, and with a size of 0 nothing is looked at.
                OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                ASSERT_EQ(probe_filesystem_full(fd.get(), nullptr, 0, UINT64_MAX, type.put()), 1);
                EXPECT_EQ(type.get(), fstype);
                // This is the same descriptor that gave a type two lines earlier, so the 0 comes
                // from the size alone. The output is set to null here, which is how "nothing
                // found" differs from an error.
                ASSERT_EQ(probe_filesystem_full(fd.get(), nullptr, 0, 0, type.put()), 0);
                EXPECT_EQ(type.get(), nullptr);
        }

        // A file system further in, as a partition of a disk holds it.
        std::string inner = tmp / made[0];
        std::string disk = tmp / "disk";
        int status;
        // The copy is grown by 1 MiB, for example from 320 to 321 MiB, then the file system is
        // written again from 1 MiB to the end, and the first MiB is zeroed. Without the last step
        // the superblock brought in by cp would still be found at offset 0. conv=notrunc is vital
        // there: without it dd would cut the file down to the single MiB it writes.
        vxtest::run_command("cp '" + inner + "' '" + disk + "' && truncate -s +1M '" + disk + "' && dd if='" + inner +
                                    "' of='" + disk +
                                    "' bs=1M seek=1 conv=notrunc status=none && dd if=/dev/zero of='" + disk +
                                    "' bs=1M count=1 conv=notrunc status=none",
                            &status);
        ASSERT_EQ(status, 0);
        vxtest::Poisoned<char *, free> type;
        EXPECT_EQ(probe_filesystem_full(-1, disk.c_str(), 0, UINT64_MAX, type.put()), 0);
        EXPECT_EQ(type.get(), nullptr);
        // The same file that gave nothing at offset 0 gives the type at 1 MiB (1048576 bytes), so
        // the offset moves the start of the search and superblock positions are counted from
        // there.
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

// Two valid signatures in one file must be refused, not settled by picking one: mounting by a
// guess could treat the data as the wrong file system. The same answer is wanted whether the file
// is given by path or by descriptor.
TEST(DissectImage, TwoSuperblocksAreAmbiguous) {
        vxtest::TempDir tmp{"test-dissect-image"};
        if (!make_fs(tmp / "fat", 64 << 20, "mkfs.vfat -F 32") || !make_fs(tmp / "ext", 64 << 20, "mkfs.ext4 -q -F"))
                VX_SKIP_MISSING_PEER() << "no mkfs.vfat or mkfs.ext4";
        // The ext4 superblock lies in sectors that FAT32 keeps unused.
        int status;
        // The ext4 superblock is the 1024 bytes at offset 1024, so with a block size of 1024,
        // skip=1 seek=1 count=1 moves exactly that and nothing else. It lands in the FAT's sectors
        // 2 and 3, clear of the boot sector 0 and the FSInfo sector 1, which keeps the FAT
        // recognizable.
        vxtest::run_command("dd if='" + (tmp / "ext") + "' of='" + (tmp / "fat") +
                                    "' bs=1024 skip=1 seek=1 count=1 conv=notrunc status=none && mv '" + (tmp / "fat") +
                                    "' '" + (tmp / "both") + "'",
                            &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(blkid_type(tmp / "both"), "");

        // This descriptor is opened before the count is taken, so that it is part of both counts.
        // Any difference afterwards then comes from the path variant, which has to open the file
        // by itself and close it again on the error path.
        OwnedFd fd{open((tmp / "both").c_str(), O_RDONLY | O_CLOEXEC)};
        size_t before = vxtest::count_open_fds();
        vxtest::Poisoned<char *, free> type;
        EXPECT_EQ(probe_filesystem_full(-1, (tmp / "both").c_str(), 0, UINT64_MAX, type.put()), -EUCLEAN);
        // Unlike the case where nothing is found, which stores null and returns 0, the ambiguous
        // case leaves the output alone.
        EXPECT_TRUE(type.untouched());
        EXPECT_EQ(vxtest::count_open_fds(), before);
        EXPECT_EQ(probe_filesystem_full(fd.get(), nullptr, 0, UINT64_MAX, type.put()), -EUCLEAN);
}

// A list in the variable replaces the built-in choice and doesn't add to it: with "ext4:vfat"
// btrfs is refused. Entries are split at colons and compared whole, so "ext" doesn't match "ext4",
// and a backslash is an ordinary character, as "a\b" shows.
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
                if (c.env) {
                        ASSERT_EQ(setenv("VEXMORA_DISSECT_FILE_SYSTEMS", c.env, 1), 0);
                } else {
                        ASSERT_EQ(unsetenv("VEXMORA_DISSECT_FILE_SYSTEMS"), 0);
                }
                EXPECT_EQ(dissect_fstype_ok(c.fstype), c.want);
        }
        // The environment belongs to the whole test process. Later tests dissect images and expect
        // the built-in choice, so the variable must not survive this one.
        ASSERT_EQ(unsetenv("VEXMORA_DISSECT_FILE_SYSTEMS"), 0);
}

// One list goes through its whole life here. The nodes hold several entries for the same
// designator, in mixed order, with empty and missing strings among them, so that lookup and
// copying are tried on more than the simple case.
TEST(MountOptions, AppendLookupCopyAndFree) {
        OwnedMountOptions list;
        const struct {
                PartitionDesignator designator;
                const char *options;
        } nodes[] = {
                {PARTITION_ROOT, ""},      {PARTITION_USR, "ro"},     {PARTITION_ROOT, "noatime"},
                {PARTITION_ROOT, "nodev"}, {PARTITION_HOME, nullptr}, {PARTITION_HOME, "nosuid"},
        };
        // The list may start out empty, and a null options string is accepted: home's first node
        // is stored with null and not refused or dropped.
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
                // For root the nodes are "", "noatime" and "nodev" in this order: the first is
                // passed over, the second is returned and the third never gets a say, so options
                // of several nodes are not joined. A designator without a node, like srv, gives
                // null.
                EXPECT_STREQ(mount_options_from_designator(list.get(), l.designator), l.want)
                        << partition_designator_to_string(l.designator);
                EXPECT_EQ(mount_options_from_designator(nullptr, l.designator), nullptr);
        }

        OwnedMountOptions copy;
        ASSERT_EQ(mount_options_dup(list.get(), copy.put()), 0);
        // Same nodes in the same order, linked both ways, sharing no string with the original.
        const MountOptions *a = list.get(), *b = copy.get(), *last = nullptr;
        // Original and copy are walked in step. Here last trails one node behind in the copy, so
        // the first node must have a null prev and each later one must point back at its neighbour
        // in the copy, not in the original.
        for (auto &n : nodes) {
                ASSERT_TRUE(a && b);
                EXPECT_EQ(b->designator, n.designator);
                EXPECT_STREQ(b->options, n.options);
                // Two missing strings are both null and thus equal, so the check for separate
                // storage makes sense only where there is a string.
                if (n.options) {
                        EXPECT_NE(b->options, a->options);
                }
                EXPECT_EQ(b->prev, last);
                last = b;
                a = a->next;
                b = b->next;
        }
        // The copy must end where the table ends; a surplus node would get past the loop unseen.
        EXPECT_EQ(b, nullptr);

        vxtest::Poisoned<MountOptions *> empty;
        int r = mount_options_dup(nullptr, empty.put());
        EXPECT_TRUE(empty.after(r, nullptr));
        EXPECT_EQ(mount_options_free_all(nullptr), nullptr);
        // The free function returns null, which lets a caller clear its pointer in the same
        // statement. release() gives up ownership first; without it the owner would free the copy
        // a second time at the end of the scope.
        EXPECT_EQ(mount_options_free_all(copy.release()), nullptr);
}

// --- Dissection

// The type UUID of designator for arch (or none), from the type table.
std::string type_uuid(PartitionDesignator d, Architecture arch = _ARCHITECTURE_INVALID) {
        // The table ends with an entry without a name. Designator and architecture must both
        // match, so types that belong to no architecture, such as home, are found with the default
        // argument and root or usr need a real one.
        for (const GptPartitionType *t = gpt_partition_type_table; t->name; t++)
                if (t->designator == d && t->arch == arch) {
                        // The buffer lives on the stack, but the return type is std::string, so
                        // the text is copied before the buffer goes away.
                        char s[VX_ID128_UUID_STRING_MAX];
                        return vx_id128_to_uuid_string(t->uuid, s);
                }
        // A failure that ends the function isn't possible in one that returns a value, so the
        // error is recorded and "" returned. The caller then builds a table line with an empty
        // type.
        ADD_FAILURE() << "no type for " << partition_designator_to_string(d) << " " << arch;
        return "";
}

std::string uuid_text(vx_id128_t id) {
        char s[VX_ID128_UUID_STRING_MAX];
        return vx_id128_to_uuid_string(id, s);
}

// One partition of a test image: its sfdisk fields after the place (type=…, uuid=…, name=…, attrs=…), its size
// in sectors and what to write into it.
struct Part {
        std::string fields;
        // Empty means that nothing is written and the partition stays zeroed, so no file system is
        // found on it. Content must fit into sectors * 512 bytes, because it is written from the
        // partition's start without regard to its end: 4 MiB need 8192 sectors.
        std::string content = "";
        // 2048 sectors of 512 bytes are 1 MiB, enough for partitions whose content doesn't matter.
        long long sectors = 2048;
};

// A GPT (or, for label "dos", MBR) image at path with the parts one after the other from sector 2048. Returns ""
// or why it couldn't.
std::string make_image(const std::string &path, const std::vector<Part> &parts, const std::string &label = "gpt") {
        std::vector<vxtest::ImagePartition> table;
        // Starts are running sums. With two parts of the default size they are 2048 and 4096, and
        // at ends up as 6144. Partition numbers follow the order of parts, counted from 1, which
        // is what the expected summaries in the tests rely on.
        long long at = 2048;
        for (const Part &p : parts) {
                table.push_back({at, p.sectors, p.fields});
                at += p.sectors;
        }
        vxtest::FsImage img;
        // The 2048 extra sectors leave room behind the last partition for the backup GPT at the
        // end of the disk. Two default parts give (6144 + 2048) * 512 bytes, which is 4 MiB.
        if (std::string why = vxtest::make_partitioned_image(path, (at + 2048) * 512, label, table, img); !why.empty())
                return why;
        // Content is written after the table has been made, at the start sector noted in table[i].
        // A short write is treated like a failed one, since half a file system would make a test
        // fail in a misleading way.
        for (size_t i = 0; i < parts.size(); i++)
                if (!parts[i].content.empty() &&
                    pwrite(img.image.get(), parts[i].content.data(), parts[i].content.size(), table[i].start * 512) !=
                            static_cast<ssize_t>(parts[i].content.size()))
                        return "cannot write partition content";
        return "";
}

// The bytes of a fresh file system (the mkfs command line gets the file's path), or "" when that fails.
std::string fs_bytes(const vxtest::TempDir &tmp, off_t size, const std::string &mkfs) {
        std::string path = tmp / "fs.tmp";
        // The name is the same on each call. truncate keeps the bytes of an existing file, so
        // without the removal a second file system would be made on top of the first one's
        // remains.
        unlink(path.c_str());
        if (!make_fs(path, size, mkfs))
                return "";
        return vxtest::read_file(path);
}

struct ImagePolicyDeleter {
        // A policy is one block of memory from malloc, so plain free is enough. It must not be
        // given the static image_policy_deny.
        void operator()(ImagePolicy *p) const { free(p); }
};
using PolicyPtr = std::unique_ptr<ImagePolicy, ImagePolicyDeleter>;

// A text that can't be parsed is recorded as a test failure, but the function still returns. The
// caller may then hold null, which dissection takes as having no policy at all.
PolicyPtr policy(const char *text) {
        ImagePolicy *p = nullptr;
        EXPECT_EQ(image_policy_from_string(text, &p), 0) << text;
        return PolicyPtr{p};
}

// Which partition number each designator got (0: none found).
std::string found_summary(const DissectedImage *m) {
        std::string s;
        // The order is that of the designators' enumeration and not that of the partitions on
        // disk. A root in partition 2 with its hash tree in partition 4 reads "root=2
        // root-verity=4", and a bare file system, whose partition number is -1, reads "root=-1".
        for (int i = 0; i < _PARTITION_DESIGNATOR_MAX; i++)
                if (m->partitions[i].found)
                        s += std::string(s.empty() ? "" : " ") +
                             partition_designator_to_string(static_cast<PartitionDesignator>(i)) + "=" +
                             std::to_string(m->partitions[i].partno);
        return s;
}

// These strings are built before main runs, so gpt_partition_type_table must have its contents by
// that time. They are kept as text because they are pasted into sfdisk lines.
const std::string kNative = type_uuid(PARTITION_ROOT, NATIVE_ARCHITECTURE);
const std::string kSecondary = type_uuid(PARTITION_ROOT, SECONDARY_ARCHITECTURE);
// Two architectures that are neither the native nor the secondary one.
const std::string kForeign1 = type_uuid(PARTITION_ROOT, ARCHITECTURE_RISCV64);
const std::string kForeign2 = type_uuid(PARTITION_ROOT, ARCHITECTURE_LOONGARCH64);
const std::string kHome = type_uuid(PARTITION_HOME);
const std::string kEsp = type_uuid(PARTITION_ESP);

std::string unhex(const std::string &hex) {
        void *p = nullptr;
        size_t n = 0;
        EXPECT_EQ(unhexmem(hex.c_str(), &p, &n), 0);
        // The length is passed along because the decoded bytes may contain NUL, at which a plain C
        // string would end. The decoder's buffer is then freed here, so the result owns its own
        // copy.
        std::string s(static_cast<char *>(p), n);
        free(p);
        return s;
}

// Verity settings that point at test-owned bytes (never freed through them).
VeritySettings verity_of(const std::string &hash, PartitionDesignator d = _PARTITION_DESIGNATOR_INVALID,
                         const char *data_path = nullptr) {
        VeritySettings v = VERITY_SETTINGS_DEFAULT;
        // The settings only borrow the hash bytes: the string given must outlive them, and
        // verity_settings_done must not be called on the result, since it would free memory it
        // doesn't own. With an empty hash no pointer is taken, so a temporary "" is fine.
        if (!hash.empty()) {
                v.root_hash = const_cast<char *>(hash.data());
                v.root_hash_size = hash.size();
        }
        v.data_path = const_cast<char *>(data_path);
        v.designator = d;
        return v;
}

// Gives the 16 bytes of a UUID in the order they are written. A 32-byte root hash is two such
// halves: the first is the UUID of the data partition, the second that of the hash partition, so
// tests can join two results to get a matching hash.
std::string id_bytes(const char *uuid) {
        vx_id128_t id;
        EXPECT_EQ(vx_id128_from_string(uuid, &id), 0);
        return std::string(reinterpret_cast<const char *>(id.bytes), sizeof(id.bytes));
}

// For root, a native partition beats one of the secondary architecture in either order. Between
// equals the label decides, compared as a version: os_1.10 beats os_1.2 because 10 is more than 2,
// though plain text order would say otherwise. For home labels don't count and the first partition
// stays. Partitions with the no-auto attribute (bit 63) are passed over as if they weren't there.
TEST(DissectImage, WhichPartitionServesWhichRole) {
        vxtest::TempDir tmp{"test-dissect-image"};
        const struct {
                const char *name;
                std::vector<Part> parts;
                // The value {} means no flag is set. Rows with the same partitions and different
                // flags belong together: a lone generic Linux partition is root=1 with
                // DISSECT_IMAGE_ANY_LINUX_AS_ROOT and -ENOMSG without it.
                DissectImageFlags flags;
                int want;
                // Looked at when want is 0; rows that expect an error leave it empty.
                const char *found;
        } cases[] = {
                {"secondary then native root", {{"type=" + kSecondary}, {"type=" + kNative}}, {}, 0, "root=2"},
                {"native then secondary root", {{"type=" + kNative}, {"type=" + kSecondary}}, {}, 0, "root=1"},
                {"foreign roots, newer label last",
                 {{"type=" + kForeign1 + ", name=os_1.2"}, {"type=" + kForeign2 + ", name=os_1.10"}},
                 {},
                 0,
                 "root=2"},
                {"foreign roots, newer label first",
                 {{"type=" + kForeign1 + ", name=os_1.10"}, {"type=" + kForeign2 + ", name=os_1.2"}},
                 {},
                 0,
                 "root=1"},
                {"native roots compare labels",
                 {{"type=" + kNative + ", name=os_1.2"}, {"type=" + kNative + ", name=os_1.10"}},
                 {},
                 0,
                 "root=2"},
                {"of two homes the first wins",
                 {{"type=" + kHome + ", name=home_1.2"}, {"type=" + kHome + ", name=home_1.10"}},
                 {},
                 0,
                 "home=1"},
                {"no-auto root skipped", {{"type=" + kNative + ", attrs=GUID:63"}, {"type=" + kHome}}, {}, 0, "home=2"},
                {"ESP without block I/O protocol skipped",
                 {{"type=" + kEsp + ", attrs=NoBlockIOProtocol"}, {"type=" + kHome}},
                 {},
                 0,
                 "home=2"},
                {"ESP", {{"type=" + kEsp}}, {}, 0, "esp=1"},
                {"nothing usable", {{"type=" + kNative + ", attrs=GUID:63"}}, {}, -ENOMSG, ""},
                {"nothing usable, but that is fine",
                 {{"type=" + kNative + ", attrs=GUID:63"}},
                 DISSECT_IMAGE_EMPTY_OK,
                 0,
                 ""},
                {"generic Linux partition as root", {{"type=linux"}}, DISSECT_IMAGE_ANY_LINUX_AS_ROOT, 0, "root=1"},
                {"generic Linux partition without the flag", {{"type=linux"}}, {}, -ENOMSG, ""},
                {"two generic Linux partitions",
                 {{"type=linux"}, {"type=linux"}},
                 DISSECT_IMAGE_ANY_LINUX_AS_ROOT,
                 -ENOTUNIQ,
                 ""},
                {"root needed", {{"type=" + kHome}}, DISSECT_IMAGE_NEED_ROOT, -ENXIO, ""},
                {"usr may do for root",
                 {{"type=" + type_uuid(PARTITION_USR, NATIVE_ARCHITECTURE)}},
                 DISSECT_IMAGE_NEED_ROOT | DISSECT_IMAGE_USR_WITHOUT_ROOT,
                 0,
                 "usr=1"},
                {"root and usr of two architectures",
                 {{"type=" + kNative}, {"type=" + type_uuid(PARTITION_USR, SECONDARY_ARCHITECTURE)}},
                 {},
                 -EADDRNOTAVAIL,
                 ""},
        };
        int i = 0;
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::string path = tmp / ("choice" + std::to_string(i++) + ".img");
                if (std::string why = make_image(path, c.parts); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                OwnedDissectedImage m;
                ASSERT_EQ(dissect_image_file(path.c_str(), nullptr, nullptr, nullptr, c.flags, m.put()), c.want);
                if (c.want == 0) {
                        EXPECT_EQ(found_summary(m.get()), c.found);
                } else {
                        // A failed dissection hands out no half-filled image, so the owner stays
                        // empty and there is nothing to free.
                        EXPECT_EQ(m.get(), nullptr);
                }
        }
}

// All fields of one root partition are checked against the values its table line was made from. A
// smaller home in front of it makes number and offset differ from those of a first partition, so a
// mixed-up index would show.
TEST(DissectImage, PartitionRecords) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string ext4 = fs_bytes(tmp, 4 << 20, "mkfs.ext4 -q -F");
        if (ext4.empty())
                VX_SKIP_MISSING_PEER() << "mkfs.ext4 failed or is not installed";
        std::string path = tmp / "records.img";
        const char *uuid = "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
        if (std::string why = make_image(
                    path, {{"type=" + kHome, "", 1024},
                           {"type=" + kNative + ", uuid=" + uuid + ", name=os_7, attrs=GUID:59", ext4, 8192}});
            !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        OwnedMountOptions options;
        ASSERT_EQ(mount_options_append(inout(options), PARTITION_ROOT, "noatime"), 0);
        OwnedDissectedImage m;
        ASSERT_EQ(dissect_image_file(path.c_str(), nullptr, options.get(), nullptr, {}, m.put()), 0);
        EXPECT_EQ(std::string(m->image_name), "records");
        EXPECT_EQ(m->sector_size, 512u);
        // The test doesn't choose the disk's identifier, so all it can ask is that there is one.
        EXPECT_FALSE(vx_id128_is_null(m->image_uuid));
        EXPECT_FALSE(m->single_file_system);
        EXPECT_EQ(dissected_image_architecture(m.get()), NATIVE_ARCHITECTURE);

        const DissectedPartition &root = m->partitions[PARTITION_ROOT];
        ASSERT_TRUE(root.found);
        EXPECT_EQ(root.partno, 2);
        EXPECT_EQ(uuid_text(root.uuid), uuid);
        EXPECT_STREQ(root.label, "os_7");
        EXPECT_STREQ(root.fstype, "ext4");
        // The node is the image path with the number appended. There is no "p" between them
        // because the path ends in a letter; that separator is for names that end in a digit.
        EXPECT_EQ(root.node, path + "2");
        EXPECT_STREQ(root.mount_options, "noatime");
        // Home takes 1024 sectors from 2048 on, so root starts at sector 3072, which is byte
        // 1572864.
        EXPECT_EQ(root.offset, (2048u + 1024u) * 512u);
        EXPECT_EQ(root.size, 8192u * 512u);
        // Attribute bit 59 is the growfs flag, and it is the only one set in the table. The
        // partition is writable because the read-only bit 60 is missing.
        EXPECT_EQ(root.gpt_flags, GPT_FLAG_GROWFS);
        EXPECT_TRUE(root.rw);
        EXPECT_TRUE(root.growfs);
        // An image file without a loop device has no partition nodes to open, so both descriptors
        // hold the value for "none". Closing code must be able to rely on that and not meet a 0,
        // which is a valid descriptor.
        EXPECT_EQ(root.mount_node_fd, -EBADF);
        EXPECT_EQ(root.fsmount_fd, -EBADF);
        const DissectedPartition &home = m->partitions[PARTITION_HOME];
        EXPECT_TRUE(home.found);
        EXPECT_EQ(home.fstype, nullptr); // nothing on it
        // The list given has an entry for root alone, and options of one designator don't spill
        // over to another.
        EXPECT_EQ(home.mount_options, nullptr);
}

// MBR tables have no type for a root file system, so a Linux partition (type 83) counts when it is
// marked bootable. In the first row partition 1 is passed over for lack of that mark and root is
// partition 2. Two marked ones can't be told apart and are refused, and type ea is the boot loader
// partition.
TEST(DissectImage, MbrPartitions) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string ext4 = fs_bytes(tmp, 2 << 20, "mkfs.ext4 -q -F");
        if (ext4.empty())
                VX_SKIP_MISSING_PEER() << "mkfs.ext4 failed or is not installed";
        const struct {
                const char *name;
                std::vector<Part> parts;
                int want;
                const char *found;
        } cases[] = {
                {"one bootable Linux partition", {{"type=83"}, {"type=83, bootable", ext4, 4096}}, 0, "root=2"},
                {"two bootable ones", {{"type=83, bootable"}, {"type=83, bootable"}}, -ENOTUNIQ, ""},
                {"not bootable", {{"type=83"}}, -ENOMSG, ""},
                {"boot loader partition", {{"type=ea"}}, 0, "xbootldr=1"},
        };
        int i = 0;
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::string path = tmp / ("mbr" + std::to_string(i++) + ".img");
                if (std::string why = make_image(path, c.parts, "dos"); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                OwnedDissectedImage m;
                ASSERT_EQ(dissect_image_file(path.c_str(), nullptr, nullptr, nullptr, DISSECT_IMAGE_ANY_LINUX_AS_ROOT,
                                             m.put()),
                          c.want);
                if (c.want < 0)
                        continue;
                EXPECT_EQ(found_summary(m.get()), c.found);
                // The boot loader row succeeds too but has no root to look at.
                if (m->partitions[PARTITION_ROOT].found) {
                        const DissectedPartition &root = m->partitions[PARTITION_ROOT];
                        // UINT64_MAX means that the place isn't known to the record. Code that
                        // uses offset and size must check for it before calculating with them.
                        EXPECT_EQ(root.offset, UINT64_MAX);
                        EXPECT_EQ(root.size, UINT64_MAX);
                        EXPECT_TRUE(root.rw);
                        EXPECT_EQ(root.gpt_flags, 0u);
                        // Probed where the table puts it, though the record leaves the place open.
                        EXPECT_STREQ(root.fstype, "ext4");
                }
        }
}

// An image that is one bare file system is accepted when the flags allow it, and is presented as a
// root partition numbered -1 that starts at 0. Afterwards the same ext4 file is dissected with
// verity settings, and last a partitioned image shows that the flag doesn't hide a partition
// table.
TEST(DissectImage, SingleFileSystems) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string src = tmp / "src", key = tmp / "key";
        vxtest::make_dir(src);
        vxtest::write_file(src + "/os-release", "ID=test\n");
        vxtest::write_file(key, "secret");
        // The @ stands for the image path and is replaced before the command runs. A marker is
        // needed because the tools disagree on the order: mkfs.erofs wants the image before the
        // source directory, mkfs.ext4 after it.
        const std::string ext4 = "mkfs.ext4 -q -F -d " + src + " @";
        const struct {
                std::string name, mkfs;
                DissectImageFlags flags;
                int want;
                const char *fstype;
                // squashfs and erofs can't be written to by design, so root is read-only for them
                // without any flag in a table. A LUKS container counts as writable, since what is
                // inside it isn't known yet.
                bool rw;
        } cases[] = {
                {"ext4", ext4, DISSECT_IMAGE_NO_PARTITION_TABLE, 0, "ext4", true},
                {"ext4 as any Linux", ext4, DISSECT_IMAGE_ANY_LINUX_AS_ROOT, 0, "ext4", true},
                {"ext4, GPT only", ext4, DISSECT_IMAGE_GPT_ONLY, -ENOPKG, nullptr, false},
                {"ext4, no flag", ext4, {}, -ENOPKG, nullptr, false},
                {"vfat", "mkfs.vfat @", DISSECT_IMAGE_NO_PARTITION_TABLE, 0, "vfat", true},
                {"squashfs", "mksquashfs " + src + " @ -noappend -quiet -no-progress", DISSECT_IMAGE_NO_PARTITION_TABLE,
                 0, "squashfs", false},
                {"erofs", "mkfs.erofs --quiet @ " + src, DISSECT_IMAGE_NO_PARTITION_TABLE, 0, "erofs", false},
                {"LUKS",
                 "cryptsetup luksFormat -q --type luks1 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file=" +
                         key + " @",
                 DISSECT_IMAGE_NO_PARTITION_TABLE, 0, "crypto_LUKS", true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // The name of the row becomes the file name, blanks included, which is why the
                // path is quoted in the commands. The file of the row "ext4" is used again for the
                // verity cases below, so that name must stay.
                std::string path = tmp / (c.name + ".raw");
                std::string cmd = c.mkfs;
                cmd.replace(cmd.find('@'), 1, "'" + path + "'");
                int status;
                // The file exists before the maker runs, because mkfs.ext4 and cryptsetup would
                // otherwise have no size to work with. That is also why mksquashfs gets -noappend:
                // given an existing file, it would try to add to it.
                vxtest::run_command("truncate -s 8M '" + path + "' && " + cmd + " >/dev/null 2>&1", &status);
                if (status != 0)
                        VX_SKIP_MISSING_PEER() << cmd << " failed or is not installed";

                OwnedDissectedImage m;
                ASSERT_EQ(dissect_image_file(path.c_str(), nullptr, nullptr, nullptr, c.flags, m.put()), c.want);
                if (c.want < 0)
                        continue;
                EXPECT_TRUE(m->single_file_system);
                EXPECT_EQ(found_summary(m.get()), "root=-1");
                const DissectedPartition &root = m->partitions[PARTITION_ROOT];
                EXPECT_STREQ(root.fstype, c.fstype);
                EXPECT_EQ(root.rw, c.rw);
                EXPECT_FALSE(root.growfs);
                EXPECT_EQ(root.offset, 0u);
                // The file system reaches to the end of the file, and the record leaves the size
                // open instead of working it out.
                EXPECT_EQ(root.size, UINT64_MAX);
                EXPECT_EQ(root.node, path);
                EXPECT_EQ(m->encrypted, c.name == "LUKS");
                EXPECT_FALSE(m->verity_ready);
                // The file system's UUID where it has one of 128 bits (FAT's serial number is none).
                std::string blkid_uuid = vxtest::run_command("blkid -p -s UUID -o value '" + path + "'");
                // The constant counts 36 characters and the closing NUL, and blkid's output is 36
                // characters and a newline, so 37 in both cases means a full UUID. FAT's short
                // serial number or an empty output has another length, and the record must then
                // hold a null UUID.
                if (blkid_uuid.size() == VX_ID128_UUID_STRING_MAX) {
                        EXPECT_EQ(uuid_text(root.uuid) + "\n", blkid_uuid);
                } else {
                        EXPECT_TRUE(vx_id128_is_null(root.uuid)) << blkid_uuid;
                }
                // With no partition table there is no disk identifier, so the image takes over
                // that of its file system, even where that is null.
                EXPECT_TRUE(vx_id128_equal(m->image_uuid, root.uuid));
        }

        // A single file system with a hash tree file and a root hash is verity-protected as a whole.
        std::string ext4_path = tmp / "ext4.raw", hash(32, 'h'), sig = "signature";
        // A policy names the exact kind of protection. With a signature the image counts as signed
        // and no longer as plain verity, so a rule of "root=verity" refuses it, just as
        // "root=signed" refuses an image without a signature.
        const struct {
                const char *name;
                bool with_sig;
                const char *policy;
                int want;
        } verity_cases[] = {
                {"verity", false, "root=verity", 0},
                {"signed", true, "root=signed", 0},
                {"signed, but a verity rule", true, "root=verity", -ERFKILL},
                {"unsigned, but a signed rule", false, "root=signed", -ERFKILL},
        };
        for (const auto &c : verity_cases) {
                SCOPED_TRACE(c.name);
                // Nothing in this test creates the hash tree file: dissection takes its path as a
                // sign that verity data is at hand and doesn't need the file itself for these
                // results.
                VeritySettings v = verity_of(hash, PARTITION_ROOT, "/images/ext4.verity");
                if (c.with_sig) {
                        // The signature is borrowed from a local string, like the hash, so these
                        // settings must not go to verity_settings_done either.
                        v.root_hash_sig = sig.data();
                        v.root_hash_sig_size = sig.size();
                }
                PolicyPtr p = policy(c.policy);
                OwnedDissectedImage m;
                ASSERT_EQ(dissect_image_file(ext4_path.c_str(), &v, nullptr, p.get(), DISSECT_IMAGE_NO_PARTITION_TABLE,
                                             m.put()),
                          c.want);
                if (c.want < 0)
                        continue;
                EXPECT_TRUE(m->has_verity && m->verity_ready);
                // The same file was writable without verity. A change to the data would no longer
                // match the hash tree, so protection forces read-only.
                EXPECT_FALSE(m->partitions[PARTITION_ROOT].rw);
                EXPECT_EQ(m->verity_sig_ready, c.with_sig);
                EXPECT_TRUE(dissected_image_verity_candidate(m.get(), PARTITION_ROOT));
                EXPECT_FALSE(dissected_image_verity_candidate(m.get(), PARTITION_USR));
                EXPECT_TRUE(dissected_image_verity_ready(m.get(), PARTITION_ROOT));
                EXPECT_FALSE(dissected_image_verity_ready(m.get(), PARTITION_USR));
                EXPECT_EQ(dissected_image_verity_sig_ready(m.get(), PARTITION_ROOT), c.with_sig);
        }

        // A GPT image whose whole device carries no file system is taken by its table.
        std::string gpt = tmp / "gpt.img";
        // The partition is blank and so is the place of a whole-disk superblock. The search for a
        // bare file system comes up empty and the partition table decides, giving partition number
        // 1 and not -1.
        if (std::string why = make_image(gpt, {{"type=" + kNative}}); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
        OwnedDissectedImage m;
        ASSERT_EQ(dissect_image_file(gpt.c_str(), nullptr, nullptr, nullptr, DISSECT_IMAGE_NO_PARTITION_TABLE, m.put()),
                  0);
        EXPECT_FALSE(m->single_file_system);
        EXPECT_EQ(found_summary(m.get()), "root=1");
}

// Data, hash tree and signature must form a complete chain: a signature needs a hash tree, and a
// hash tree needs its data partition. A gap gives -EADDRNOTAVAIL, and hash trees for both root and
// usr give -ENOTUNIQ, as it is then open which one is meant.
TEST(DissectImage, VerityPartitionSets) {
        vxtest::TempDir tmp{"test-dissect-image"};
        const std::string usr = type_uuid(PARTITION_USR, NATIVE_ARCHITECTURE),
                          rv = type_uuid(PARTITION_ROOT_VERITY, NATIVE_ARCHITECTURE),
                          uv = type_uuid(PARTITION_USR_VERITY, NATIVE_ARCHITECTURE),
                          rs = type_uuid(PARTITION_ROOT_VERITY_SIG, NATIVE_ARCHITECTURE);
        const char *A = "11111111-1111-4111-8111-111111111111", *B = "22222222-2222-4222-8222-222222222222",
                   *VA = "33333333-3333-4333-8333-333333333333", *VB = "44444444-4444-4444-8444-444444444444";
        // The hash is made from the UUIDs of the second root and the second hash tree. Its root is
        // labelled os_1.2 and would lose to os_1.10 by version, but the hash outranks the label:
        // the result is root=2 root-verity=4. The row with VA in the first half fails, because VA
        // belongs to no root partition.
        const std::string two_roots_hash = id_bytes(B) + id_bytes(VB);
        const std::vector<Part> two_roots = {{"type=" + kNative + ", uuid=" + A + ", name=os_1.10"},
                                             {"type=" + kNative + ", uuid=" + B + ", name=os_1.2"},
                                             {"type=" + rv + ", uuid=" + VA},
                                             {"type=" + rv + ", uuid=" + VB}};
        const struct {
                const char *name;
                std::vector<Part> parts;
                // false passes null in place of the settings. The verity partitions are then left
                // out of the found set although the image still reports that it has verity; with
                // settings, even without a hash in them, they are taken in.
                bool settings;
                std::string hash;
                // Says which partition the settings are meant for. The invalid value leaves it
                // open, while PARTITION_USR insists on usr: a complete root pair doesn't help and
                // the image is refused.
                PartitionDesignator designator;
                int want;
                const char *found;
                bool verity_ready, verity_sig_ready;
        } cases[] = {
                {"signature without verity",
                 {{"type=" + kNative}, {"type=" + rs}},
                 true,
                 "",
                 _PARTITION_DESIGNATOR_INVALID,
                 -EADDRNOTAVAIL,
                 "",
                 false,
                 false},
                {"verity without data",
                 {{"type=" + kHome}, {"type=" + rv}},
                 true,
                 "",
                 _PARTITION_DESIGNATOR_INVALID,
                 -EADDRNOTAVAIL,
                 "",
                 false,
                 false},
                {"root verity with usr",
                 {{"type=" + kNative}, {"type=" + rv}, {"type=" + usr}},
                 true,
                 "",
                 _PARTITION_DESIGNATOR_INVALID,
                 -EADDRNOTAVAIL,
                 "",
                 false,
                 false},
                {"both verity partitions",
                 {{"type=" + kNative}, {"type=" + rv}, {"type=" + usr}, {"type=" + uv}},
                 true,
                 "",
                 _PARTITION_DESIGNATOR_INVALID,
                 -ENOTUNIQ,
                 "",
                 false,
                 false},
                {"verity partitions without settings",
                 {{"type=" + kNative}, {"type=" + rv}, {"type=" + rs}},
                 false,
                 "",
                 _PARTITION_DESIGNATOR_INVALID,
                 0,
                 "root=1",
                 false,
                 false},
                {"signature partition",
                 {{"type=" + kNative}, {"type=" + rv}, {"type=" + rs}},
                 true,
                 "",
                 _PARTITION_DESIGNATOR_INVALID,
                 0,
                 "root=1 root-verity=2 root-verity-sig=3",
                 true,
                 true},
                {"root hash picks the older root", two_roots, true, two_roots_hash, _PARTITION_DESIGNATOR_INVALID, 0,
                 "root=2 root-verity=4", true, false},
                {"root hash of no root", two_roots, true, id_bytes(VA) + id_bytes(B), _PARTITION_DESIGNATOR_INVALID,
                 -EADDRNOTAVAIL, "", false, false},
                {"usr hash",
                 {{"type=" + usr + ", uuid=" + A}, {"type=" + uv + ", uuid=" + VA}},
                 true,
                 id_bytes(A) + id_bytes(VA),
                 PARTITION_USR,
                 0,
                 "usr=1 usr-verity=2",
                 true,
                 false},
                {"designated usr missing",
                 {{"type=" + kNative}, {"type=" + rv}},
                 true,
                 "",
                 PARTITION_USR,
                 -EADDRNOTAVAIL,
                 "",
                 false,
                 false},
        };
        int i = 0;
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::string path = tmp / ("verity" + std::to_string(i++) + ".img");
                if (std::string why = make_image(path, c.parts); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                VeritySettings v = verity_of(c.hash, c.designator);
                OwnedDissectedImage m;
                ASSERT_EQ(dissect_image_file(path.c_str(), c.settings ? &v : nullptr, nullptr, nullptr, {}, m.put()),
                          c.want);
                if (c.want < 0)
                        continue;
                EXPECT_EQ(found_summary(m.get()), c.found);
                EXPECT_TRUE(m->has_verity);
                EXPECT_EQ(m->verity_ready, c.verity_ready);
                EXPECT_EQ(m->verity_sig_ready, c.verity_sig_ready);
                // With the designator left open root is the data partition in the rows that
                // succeed, so just the usr row needs the other one.
                PartitionDesignator data = c.designator == PARTITION_USR ? PARTITION_USR : PARTITION_ROOT;
                // Writable and ready exclude each other. In the row without settings verity isn't
                // ready, so root stays writable although a hash tree is on the disk.
                EXPECT_EQ(m->partitions[data].rw, !c.verity_ready);
                EXPECT_TRUE(dissected_image_verity_candidate(m.get(), data));
                EXPECT_FALSE(dissected_image_verity_candidate(m.get(), PARTITION_HOME));
                EXPECT_EQ(dissected_image_verity_ready(m.get(), data), c.verity_ready);
                EXPECT_EQ(dissected_image_verity_sig_ready(m.get(), data), c.verity_sig_ready);
                EXPECT_FALSE(dissected_image_verity_ready(m.get(), PARTITION_HOME));
        }
}

// The rows prove an order of checks by their errors. The blank file can't pass probing, so it
// would give -ENOPKG; a row that gives -EINVAL on it was turned down for its hash before the file
// was looked at.
TEST(DissectImage, RootHashesAndExternalVerityData) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string gpt = tmp / "gpt.img";
        if (std::string why = make_image(gpt, {{"type=" + kNative}}); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
        std::string blank = tmp / "blank.img"; // would be -ENOPKG, had it been probed
        vxtest::write_file(blank, std::string(65536, '\0'));

        // Half of a 32-byte hash is 16 bytes, the size of a UUID. A hash of 16 bytes in total is
        // long enough: its row gets through to the probing and fails there with -ENOPKG, whereas
        // the one with 10 characters doesn't.
        const std::string half(16, 'x'), zero(16, '\0');
        const struct {
                const char *name;
                // A reference to one of the two path strings above, which therefore have to
                // outlive the table.
                const std::string &path;
                std::string hash;
                const char *data_path;
                int want;
        } cases[] = {
                {"first half zero", blank, zero + half, nullptr, -EINVAL},
                {"last half zero", blank, half + zero, nullptr, -EINVAL},
                {"shorter than 16 bytes", blank, "0123456789", nullptr, -EINVAL},
                {"16 bytes", blank, half, nullptr, -ENOPKG},
                {"partition table with a hash file", gpt, "", "/somewhere/image.verity", -EBADR},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                VeritySettings v = verity_of(c.hash, _PARTITION_DESIGNATOR_INVALID, c.data_path);
                // No row yields an image, so null is passed for the output.
                EXPECT_EQ(dissect_image_file(c.path.c_str(), &v, nullptr, nullptr, {}, nullptr), c.want);
        }
}

// Rules are tried on three things: the read-only (bit 60) and growfs (bit 59) attributes, the kind
// of protection, and whether a partition may exist. "unused" drops an existing partition from the
// result and carries on, while "absent" refuses the whole image for it; a partition that a rule
// requires but the image lacks is refused as well.
TEST(DissectImage, ImagePolicies) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string key = tmp / "key", luks = tmp / "luks";
        vxtest::write_file(key, "secret");
        // 4 MiB match the 8192 sectors that the LUKS rows reserve. The iteration count is set very
        // low so that making the container takes no noticeable time; its passphrase is never
        // needed, as the container isn't opened.
        if (!make_fs(luks, 4 << 20,
                     "cryptsetup luksFormat -q --type luks1 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file=" +
                             key))
                VX_SKIP_MISSING_PEER() << "cryptsetup failed or is not installed";
        const std::string luks_bytes = vxtest::read_file(luks);

        const struct {
                const char *name;
                std::vector<Part> parts;
                const char *policy; // nullptr: none; "deny": image_policy_deny
                int want;
                const char *found;
        } cases[] = {
                {"read-only root, must not be",
                 {{"type=" + kNative + ", attrs=GUID:60"}},
                 "root=read-only-off",
                 -ERFKILL,
                 ""},
                {"read-only root, must be",
                 {{"type=" + kNative + ", attrs=GUID:60"}},
                 "root=read-only-on",
                 0,
                 "root=1"},
                {"writable root, must not be", {{"type=" + kNative}}, "root=read-only-on", -ERFKILL, ""},
                {"growfs root, must not be",
                 {{"type=" + kNative + ", attrs=GUID:59"}},
                 "root=growfs-off",
                 -ERFKILL,
                 ""},
                {"growfs root, must be", {{"type=" + kNative + ", attrs=GUID:59"}}, "root=growfs-on", 0, "root=1"},
                {"plain root, must grow", {{"type=" + kNative}}, "root=growfs-on", -ERFKILL, ""},
                {"LUKS under a verity rule", {{"type=" + kNative, luks_bytes, 8192}}, "root=verity", -ERFKILL, ""},
                {"LUKS allowed", {{"type=" + kNative, luks_bytes, 8192}}, "root=encrypted", 0, "root=1"},
                {"plain under an encrypted rule", {{"type=" + kNative}}, "root=encrypted", -ERFKILL, ""},
                {"deny", {{"type=" + kNative}}, "deny", -ERFKILL, ""},
                {"no policy",
                 {{"type=" + kNative + ", attrs=\"GUID:59,60\""}, {"type=" + kHome}},
                 nullptr,
                 0,
                 "root=1 home=2"},
                {"home ignored", {{"type=" + kNative}, {"type=" + kHome}}, "root=open:home=unused", 0, "root=1"},
                {"home must be absent",
                 {{"type=" + kNative}, {"type=" + kHome}},
                 "root=open:home=absent",
                 -ERFKILL,
                 ""},
                {"home required", {{"type=" + kNative}}, "root=open:home=unprotected", -ERFKILL, ""},
        };
        int i = 0;
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::string path = tmp / ("policy" + std::to_string(i++) + ".img");
                if (std::string why = make_image(path, c.parts); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                PolicyPtr p;
                const ImagePolicy *pol = nullptr;
                // The deny policy is a static object and not the result of parsing. It is pointed
                // to by pol and kept out of p, whose deleter would otherwise call free on static
                // memory.
                if (c.policy && streq(c.policy, "deny"))
                        pol = &image_policy_deny;
                else if (c.policy) {
                        // pol only borrows, so p has to stay in scope until dissection has
                        // returned.
                        p = policy(c.policy);
                        pol = p.get();
                }
                OwnedDissectedImage m;
                ASSERT_EQ(dissect_image_file(path.c_str(), nullptr, nullptr, pol, {}, m.put()), c.want);
                if (c.want == 0) {
                        EXPECT_EQ(found_summary(m.get()), c.found);
                }
        }
}

// The checks are called directly, without an image, because the text of their messages matters as
// much as their results. May-use knows three answers: 1 to go ahead, 0 to ignore the partition and
// a negative error to refuse.
TEST(DissectImage, PolicyChecksAndTheirMessages) {
        PolicyPtr p = policy("root=verity+signed+read-only-on+growfs-off:usr=unused:home=absent");
        const struct {
                const char *name;
                // The checks take different arguments, so each row wraps its call in a lambda
                // without any. The lambdas hold p by reference, which is why the policy is made
                // before the table.
                std::function<int()> check;
                int want;
                // Null means that no text is demanded; it doesn't claim that nothing is logged.
                const char *message;
        } cases[] = {
                {"may use root", [&] { return image_policy_may_use(p.get(), PARTITION_ROOT); }, 1, nullptr},
                {"usr unused", [&] { return image_policy_may_use(p.get(), PARTITION_USR); }, 0,
                 "Partition of designator 'usr' exists, and policy dictates to ignore it, doing so."},
                {"home absent", [&] { return image_policy_may_use(p.get(), PARTITION_HOME); }, -ERFKILL,
                 "Partition of designator 'home' exists, but not allowed by policy, refusing."},
                {"read-only and growfs wrong: read-only comes first",
                 [&] { return image_policy_check_partition_flags(p.get(), PARTITION_ROOT, GPT_FLAG_GROWFS); }, -ERFKILL,
                 "Partition root has 'read-only' flag incorrectly set (must be 1, is 0), refusing."},
                {"growfs wrong",
                 [&] {
                         // The read-only flag is as the policy wants it here, so the check gets
                         // past it and the growfs mismatch is the one reported. In the row before
                         // both flags are wrong and read-only wins.
                         return image_policy_check_partition_flags(p.get(), PARTITION_ROOT,
                                                                   GPT_FLAG_READ_ONLY | GPT_FLAG_GROWFS);
                 },
                 -ERFKILL, "Partition root has 'growfs' flag incorrectly set (must be 0, is 1), refusing."},
                {"flags right",
                 [&] { return image_policy_check_partition_flags(p.get(), PARTITION_ROOT, GPT_FLAG_READ_ONLY); }, 0,
                 nullptr},
                {"protection refused",
                 [&] { return image_policy_check_protection(p.get(), PARTITION_ROOT, PARTITION_POLICY_UNPROTECTED); },
                 -ERFKILL,
                 "Partition root discovered with policy 'unprotected' but 'verity+signed+read-only-on+growfs-off' was "
                 "required, refusing."},
                {"protection shared",
                 [&] { return image_policy_check_protection(p.get(), PARTITION_ROOT, PARTITION_POLICY_SIGNED); }, 0,
                 nullptr},
                {"no policy",
                 [&] { return image_policy_check_protection(nullptr, PARTITION_SRV, PARTITION_POLICY_ABSENT); }, 0,
                 nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = c.check(); });
                EXPECT_EQ(r, c.want);
                if (c.message) {
                        EXPECT_LOGGED(log, c.message);
                }
        }
}

// Dissection returns bare error numbers, and this function turns them into text while handing the
// number back, so a caller can log and return in one statement. An error without a text of its
// own, like -EBADMSG, falls back to the system's description.
TEST(DissectImage, ErrorMessages) {
        VeritySettings with_data = verity_of("", _PARTITION_DESIGNATOR_INVALID, "/images/os.verity");
        const struct {
                int r;
                const VeritySettings *verity;
                // Need not be the whole line: the second -EBADR row checks just the part where a
                // missing verity path is printed as 'n/a'.
                const char *message;
        } cases[] = {
                {-EOPNOTSUPP, nullptr, "Dissecting images is not supported, compiled without blkid support."},
                {-ENOPKG, nullptr, "os.raw: Couldn't identify a suitable partition table or file system."},
                {-EADDRNOTAVAIL, nullptr, "os.raw: No root partition for specified root hash found."},
                {-ENOTUNIQ, nullptr, "os.raw: Multiple suitable root partitions found in image."},
                {-ENXIO, nullptr, "os.raw: No suitable root partition found in image."},
                {-EPROTONOSUPPORT, nullptr,
                 "Device 'os.raw' is a loopback block device with partition scanning turned off, please turn it on."},
                {-ENOTBLK, nullptr, "os.raw: Image is not a block device."},
                {-EBADR, &with_data,
                 "Combining partitioned images (such as 'os.raw') with external Verity data (such as "
                 "'/images/os.verity') not supported. (Consider setting $VEXMORA_DISSECT_VERITY_SIDECAR=0 to disable "
                 "automatic discovery of external Verity data.)"},
                {-EBADR, nullptr, "(such as 'n/a')"},
                {-ERFKILL, nullptr, "os.raw: Image does not match image policy."},
                {-ENOMSG, nullptr, "os.raw: No suitable partitions found."},
                {-EUCLEAN, nullptr, "os.raw: Partition with ambiguous file system superblock signature found."},
                {-ENOMEDIUM, nullptr, "os.raw: The image does not pass os-release/extension-release validation."},
                {-EBADMSG, nullptr, "os.raw: Cannot dissect image: Bad message"},
        };
        for (const auto &c : cases) {
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = dissect_log_error(LOG_ERR, c.r, "os.raw", c.verity); });
                EXPECT_EQ(r, c.r);
                EXPECT_LOGGED(log, c.message);
        }
        // A value that isn't negative is no error: it passes through unchanged and nothing is
        // logged, so a result can be handed over without testing it first.
        std::string log = vxtest::capture_log([] { EXPECT_EQ(dissect_log_error(LOG_ERR, 3, "os.raw", nullptr), 3); });
        EXPECT_EQ(log, "");

        // The file forms log with the path; what is not a regular file is refused before anything is probed.
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string blank = tmp / "blank.raw";
        vxtest::write_file(blank, std::string(65536, '\0'));
        // One poisoned pointer is used for all three failing calls, so the last check covers them
        // together.
        vxtest::Poisoned<DissectedImage *> m;
        log = vxtest::capture_log([&] {
                EXPECT_EQ(dissect_image_file_and_warn(blank.c_str(), nullptr, nullptr, nullptr, {}, m.put()), -ENOPKG);
        });
        EXPECT_LOGGED(log, blank + ": Couldn't identify a suitable partition table or file system.");
        EXPECT_TRUE(m.untouched());
        // A directory gets an error of its own and not -ENOPKG, which would suggest that its
        // contents had been looked at.
        EXPECT_EQ(dissect_image_file(tmp.path().c_str(), nullptr, nullptr, nullptr, {}, m.put()), -EISDIR);
        EXPECT_EQ(dissect_image_file((tmp / "missing.raw").c_str(), nullptr, nullptr, nullptr, {}, m.put()), -ENOENT);
        EXPECT_TRUE(m.untouched());
}

// A "p" goes between name and number when the name ends in a digit, or else partition 1 of loop3
// would read loop31. A number of -1 asks for the disk itself.
TEST(DissectImage, PartitionDeviceNames) {
        const struct {
                const char *whole;
                // 0 means that no sequence number is known. The plain name is then used even if
                // the flag asks for the other kind.
                uint64_t diskseq;
                int nr;
                DissectImageFlags flags;
                int want;
                const char *name;
        } cases[] = {
                {"/dev/nvme0n1", 0, 2, {}, 0, "/dev/nvme0n1p2"},
                {"/dev/loop3", 0, 1, {}, 0, "/dev/loop3p1"},
                {"/dev/sda", 0, 1, {}, 0, "/dev/sda1"},
                {"/dev/sda", 0, -1, {}, 0, "/dev/sda"},
                {"/dev/sda", 7, 1, {}, 0, "/dev/sda1"}, // the flag asks for diskseq names
                {"", 0, 1, {}, -EINVAL, nullptr},
                // No such device: its property can't be read, so the plain name it is.
                {"/dev/no-such-disk", 7, 2, DISSECT_IMAGE_DISKSEQ_NAMES, 0, "/dev/no-such-disk2"},
                {"/dev/no-such-disk", 0, 2, DISSECT_IMAGE_DISKSEQ_NAMES, 0, "/dev/no-such-disk2"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.whole) + " " + std::to_string(c.nr));
                vxtest::Poisoned<char *, free> name;
                int r = make_partition_devname(c.whole, c.diskseq, c.nr, c.flags, name.put());
                EXPECT_EQ(r, c.want);
                if (c.name) {
                        EXPECT_STREQ(name.get(), c.name);
                } else {
                        EXPECT_TRUE(name.untouched());
                }
        }
}

// The UUID of a /var partition ties it to one machine, so that an image doesn't pick up the
// variable data of another installation. The sandbox supplies a fixed machine ID, which makes the
// expected UUID the same on any host that runs the test.
TEST(DissectImage, VarPartitionOfThisMachine) {
        vxtest::SandboxOptions opts;
        opts.files = {{"/etc/machine-id", "0123456789abcdef0123456789abcdef\n"}};
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                vx_id128_t var_type, want;
                ASSERT_EQ(vx_id128_from_string("4d21b016-b534-45c2-a9fb-5c16e091fd2d", &var_type), 0);
                // The expected UUID is derived from the machine ID and the type UUID of /var. Both
                // inputs have to be in place first: the derivation reads /etc/machine-id, so it
                // must run inside the sandbox.
                ASSERT_EQ(vx_id128_get_machine_app_specific(var_type, &want), 0);
                const std::string var = type_uuid(PARTITION_VAR);
                const struct {
                        const char *name;
                        std::string uuid;
                        DissectImageFlags flags;
                        bool found;
                } cases[] = {
                        {"this machine's", uuid_text(want), {}, true},
                        {"another machine's", "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d", {}, false},
                        {"any", "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d", DISSECT_IMAGE_ANY_VAR_UUID, true},
                };
                vxtest::TempDir tmp{"test-dissect-image"};
                int i = 0;
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        std::string path = tmp / ("var" + std::to_string(i++) + ".img");
                        // Home is there to keep the image usable. When /var is ignored and nothing
                        // else is left, dissection ends with -ENOMSG, and the row could no longer
                        // tell an ignored partition from a failed dissection.
                        if (std::string why =
                                    make_image(path, {{"type=" + var + ", uuid=" + c.uuid}, {"type=" + kHome}});
                            !why.empty())
                                VX_SKIP_MISSING_PEER() << why;
                        OwnedDissectedImage m;
                        std::string log = vxtest::capture_log([&] {
                                EXPECT_EQ(dissect_image_file(path.c_str(), nullptr, nullptr, nullptr, c.flags, m.put()),
                                          0);
                        });
                        // A failed expectation inside the captured call doesn't stop the test, so
                        // the pointer is checked before it is followed.
                        ASSERT_TRUE(m);
                        EXPECT_EQ(m->partitions[PARTITION_VAR].found, c.found);
                        if (!c.found) {
                                EXPECT_LOGGED(log,
                                              "Found a /var/ partition, but its UUID didn't match our expectations "
                                              "(found: " +
                                                      c.uuid + ", expected: " + uuid_text(want) + "), ignoring.");
                        }
                }
        });
}

// In a sandbox: the image at path on a fresh loop device with partition scanning (or without).
OwnedLoopDevice attach(const std::string &path, bool partscan = true) {
        OwnedLoopDevice d;
        // The lock is a shared one, so the same image file can be attached more than once at the
        // same time, as the loop device test does with a.img. If attaching fails the result is
        // empty, and callers must check it before use.
        int r = loop_device_make_by_path_at(AT_FDCWD, path.c_str(), O_RDONLY, 0, partscan ? LO_FLAGS_PARTSCAN : 0,
                                            LOCK_SH, d.put());
        EXPECT_EQ(r, 0) << strerror(-r);
        return d;
}

// This needs real loop devices, hence the sandbox and the skip. Two equal images on two devices,
// and one of them on a third without partition scanning, allow for checks of mixed-up devices that
// a single one couldn't show.
TEST(DissectImage, LoopDevices) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::TempDir tmp{"test-dissect-image"};
                std::string a = tmp / "a.img", b = tmp / "b.img";
                for (const std::string &p : {a, b})
                        if (std::string why = make_image(p, {{"type=" + kHome}, {"type=" + kNative}}); !why.empty())
                                VX_SKIP_MISSING_PEER() << why;
                if (access("/dev/loop-control", F_OK) < 0)
                        GTEST_SKIP() << "no loop devices";
                OwnedLoopDevice da = attach(a), db = attach(b), plain = attach(a, false);
                ASSERT_TRUE(da && db && plain);

                // Whoever adds the partitions first, once they exist the second dissection finds them there.
                OwnedDissectedImage m;
                const DissectImageFlags flags = DISSECT_IMAGE_MAKE_PARTITION_NODES | DISSECT_IMAGE_PIN_PARTITION_NODES;
                // In the first round either the kernel's own scan or the dissection may add the
                // partitions, so nothing is said about the log. In the second they exist for
                // certain, and finding them there must be logged and not be an error.
                for (int round = 0; round < 2; round++) {
                        m.reset();
                        std::string log = vxtest::capture_log([&] {
                                EXPECT_EQ(dissect_loop_device(da.get(), nullptr, nullptr, nullptr, flags, m.put()), 0);
                        });
                        ASSERT_TRUE(m);
                        if (round == 1) {
                                EXPECT_LOGGED(log, "Kernel was quicker than us in adding partition 1.");
                                EXPECT_LOGGED(log, "Kernel was quicker than us in adding partition 2.");
                        }
                }
                EXPECT_EQ(m->loop, da.get());
                EXPECT_STREQ(m->image_name, "a");
                EXPECT_EQ(m->image_size, da->device_size);
                const DissectedPartition &root = m->partitions[PARTITION_ROOT];
                EXPECT_EQ(root.node, std::string(da->node) + "p2");
                ASSERT_GE(root.mount_node_fd, 0);
                struct stat pinned, node;
                // Equal device numbers show that the descriptor kept open is for the very
                // partition the node path leads to.
                ASSERT_EQ(fstat(root.mount_node_fd, &pinned), 0);
                ASSERT_EQ(stat(root.node, &node), 0);
                EXPECT_EQ(pinned.st_rdev, node.st_rdev);
                // Closing lets go of the loop device and the open descriptors but keeps the
                // findings, so the image can still be queried. The loop device itself belongs to
                // da and lives on for the checks below.
                dissected_image_close(m.get());
                EXPECT_EQ(m->loop, nullptr);
                EXPECT_EQ(m->partitions[PARTITION_ROOT].mount_node_fd, -EBADF);
                EXPECT_TRUE(m->partitions[PARTITION_ROOT].found);

                // Without scanning the kernel creates no partition devices, so asking for nodes
                // can't succeed and is refused with an error of its own, for which there is a
                // message telling the user to turn scanning on.
                EXPECT_EQ(dissect_loop_device(plain.get(), nullptr, nullptr, nullptr,
                                              DISSECT_IMAGE_MAKE_PARTITION_NODES, nullptr),
                          -EPROTONOSUPPORT);

                // A partition is pinned only to the disk it belongs to, in the same incarnation.
                std::string a2 = std::string(da->node) + "p2";
                OwnedFd fd{open_partition(a2.c_str(), true, da.get())};
                EXPECT_TRUE(fd);
                // The partition exists and can be opened, as the call before proved, but it hangs
                // off another disk. The owner is checked after the name has been resolved, since a
                // name alone may lead to a device that has taken over its number.
                EXPECT_EQ(open_partition(a2.c_str(), true, db.get()), -ENXIO);
                // A plain copy of the structure, made for comparing and not owned, so nothing is
                // closed or freed through it. Same device number with the next sequence number is
                // what a reused loop device looks like.
                LoopDevice changed = *da;
                changed.diskseq++;
                EXPECT_EQ(open_partition(a2.c_str(), true, &changed), -ENXIO);
                EXPECT_EQ(open_partition(da->node, false, db.get()), -ENXIO);
                OwnedFd whole{open_partition(da->node, false, da.get())};
                EXPECT_TRUE(whole);
        });
}

// Loop device numbers are reused, while the kernel gives each attached disk a new sequence number.
// Names built on it can't silently come to mean another disk. The test checks both forms, then the
// property that switches them off for one disk.
TEST(DissectImage, DiskSequenceNames) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::TempDir tmp{"test-dissect-image"};
                std::string a = tmp / "a.img";
                if (std::string why = make_image(a, {{"type=" + kHome}, {"type=" + kNative}}); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                if (access("/dev/loop-control", F_OK) < 0)
                        GTEST_SKIP() << "no loop devices";
                OwnedLoopDevice d = attach(a);
                ASSERT_TRUE(d);
                if (d->diskseq == 0)
                        GTEST_SKIP() << "the kernel gives no disk sequence numbers";
                std::string seq = std::to_string(d->diskseq);

                OwnedDissectedImage m;
                ASSERT_EQ(dissect_loop_device(d.get(), nullptr, nullptr, nullptr, DISSECT_IMAGE_DISKSEQ_NAMES, m.put()),
                          0);
                EXPECT_STREQ(m->partitions[PARTITION_ROOT].node, ("/dev/disk/by-diskseq/" + seq + "-part2").c_str());
                OwnedStr whole;
                // For the whole disk the name ends with the sequence number; "-part2" is added for
                // partitions only.
                ASSERT_EQ(make_partition_devname(d->node, d->diskseq, -1, DISSECT_IMAGE_DISKSEQ_NAMES, whole.put()), 0);
                EXPECT_STREQ(whole.get(), ("/dev/disk/by-diskseq/" + seq).c_str());

                // The device manager's record says the numbers are not to be used for this disk.
                OwnedDevice dev;
                ASSERT_EQ(vx_device_new_from_devname(dev.put(), d->node), 0);
                ASSERT_EQ(device_add_property_aux(dev.get(), "ID_IGNORE_DISKSEQ", "1", true), 0);
                // The property has to be written to the database before the second dissection,
                // because that one looks the device up afresh and doesn't see the object changed
                // here.
                ASSERT_EQ(device_update_db(dev.get()), 0);
                m.reset();
                ASSERT_EQ(dissect_loop_device(d.get(), nullptr, nullptr, nullptr, DISSECT_IMAGE_DISKSEQ_NAMES, m.put()),
                          0);
                // Same device and same flag as before, yet the name is the plain one with "p2", so
                // the property outranks the flag.
                EXPECT_EQ(m->partitions[PARTITION_ROOT].node, std::string(d->node) + "p2");
        });
}

// A DissectedImage whose root signature partition holds content at offset 4096 of a file.
struct SignaturePartition {
        // Members are destroyed in reverse order, so the descriptor and the image go before the
        // directory that holds the file.
        vxtest::TempDir tmp{"test-dissect-image"};
        OwnedDissectedImage m;
        OwnedFd fd;

        // A size of UINT64_MAX here means "as long as content" and isn't stored. A test that wants
        // the record itself to say the size is unknown must set it afterwards.
        explicit SignaturePartition(const std::string &content, uint64_t size = UINT64_MAX) {
                std::string path = tmp / "sig.img";
                // The filler isn't JSON, so a read that ignored the partition's offset would fail
                // to parse and not pass by accident.
                vxtest::write_file(path, std::string(4096, 'x') + content);
                fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
                // The image is built empty and its one partition record filled in by hand, so the
                // loader can be tested without a partition table, a loop device or sfdisk.
                EXPECT_EQ(dissected_image_new(nullptr, m.put()), 0);
                DissectedPartition &p = m->partitions[PARTITION_ROOT_VERITY_SIG];
                p.found = true;
                p.offset = 4096;
                p.size = size == UINT64_MAX ? content.size() : size;
        }
};

// The partition holds a JSON object with the root hash in hex and the signature in base64. NUL
// bytes may follow it as padding, but not stand in front of further data, and unknown fields such
// as "other" are ignored. Something that parses but isn't an object is reported as lacking its
// first field.
TEST(DissectImage, SignaturePartitionContents) {
        // 64 hex digits are a hash of 32 bytes.
        const std::string hash_hex = "00112233445566778899aabbccddeeff0102030405060708090a0b0c0d0e0f10";
        const std::string hash = unhex(hash_hex);
        const std::string good = "{\"rootHash\":\"" + hash_hex + "\",\"signature\":\"c2lnbmF0dXJl\",\"other\":1}";
        const struct {
                const char *name;
                std::string content;
                std::string given_hash;
                int want;
                std::string message;
        } cases[] = {
                {"plain", good, "", 1, ""},
                {"NUL padding kept", good + std::string(3000, '\0'), "", 1, ""},
                {"the same hash given", good, hash, 1, ""},
                {"embedded NUL", good + std::string(4, '\0') + "{}", "", -EINVAL,
                 "Signature data contains embedded NUL byte."},
                {"another hash given", good, std::string(32, 'h'), -EINVAL,
                 "Root hash in signature JSON data (" + hash_hex + ") doesn't match configured hash ("},
                {"no root hash", "{\"signature\":\"c2lnbmF0dXJl\"}", "", -EINVAL,
                 "Signature JSON object lacks 'rootHash' field."},
                {"no signature", "{\"rootHash\":\"" + hash_hex + "\"}", "", -EINVAL,
                 "Signature JSON object lacks 'signature' field."},
                {"bad hex", "{\"rootHash\":\"xyz\",\"signature\":\"c2lnbmF0dXJl\"}", "", -EINVAL,
                 "Failed to parse root hash field"},
                {"hash not a string", "{\"rootHash\":12,\"signature\":\"c2lnbmF0dXJl\"}", "", -EINVAL,
                 "Failed to parse root hash field"},
                {"bad base64", "{\"rootHash\":\"" + hash_hex + "\",\"signature\":\"!!!\"}", "", -EINVAL,
                 "Failed to parse signature field"},
                {"not JSON", "rootHash", "", -EINVAL, "Failed to parse signature JSON data"},
                {"not an object", "[1,2]", "", -EINVAL, "Signature JSON object lacks 'rootHash' field."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                SignaturePartition s{c.content};
                VeritySettings v = VERITY_SETTINGS_DEFAULT;
                if (!c.given_hash.empty()) {
                        // The loader may replace the hash, and verity_settings_done frees it, so
                        // it must be memory from malloc and not a pointer into the test's string
                        // as verity_of gives.
                        v.root_hash = malloc(c.given_hash.size());
                        memcpy(v.root_hash, c.given_hash.data(), c.given_hash.size());
                        v.root_hash_size = c.given_hash.size();
                }
                int r = 0;
                std::string log = vxtest::capture_log(
                        [&] { r = dissected_image_load_verity_sig_partition(s.m.get(), s.fd.get(), &v); });
                EXPECT_EQ(r, c.want);
                if (!c.message.empty()) {
                        EXPECT_LOGGED(log, c.message);
                }
                if (r > 0) {
                        EXPECT_EQ(std::string(static_cast<char *>(v.root_hash), v.root_hash_size), hash);
                        EXPECT_EQ(std::string(static_cast<char *>(v.root_hash_sig), v.root_hash_sig_size), "signature");
                        EXPECT_EQ(v.designator, _PARTITION_DESIGNATOR_INVALID);
                } else {
                        // A failure must leave the settings as they were: a hash that was given
                        // stays and no signature appears. Otherwise a caller could go on with a
                        // hash from one source and a signature from another.
                        EXPECT_EQ(v.root_hash_size, c.given_hash.size());
                        EXPECT_EQ(v.root_hash_sig, nullptr);
                }
                verity_settings_done(&v);
        }
}

TEST(DissectImage, SignaturePartitionLimits) {
        const std::string good = "{\"rootHash\":\"00112233445566778899aabbccddeeff\",\"signature\":\"c2ln\"}";
        VeritySettings v = VERITY_SETTINGS_DEFAULT;

        // One byte above 4 MiB is refused and exactly 4 MiB, the JSON text padded with NULs, is
        // still accepted, so the limit belongs to the allowed range.
        SignaturePartition big{std::string((4 << 20) + 1, '\0')};
        std::string log = vxtest::capture_log(
                [&] { EXPECT_EQ(dissected_image_load_verity_sig_partition(big.m.get(), big.fd.get(), &v), -EFBIG); });
        EXPECT_LOGGED(log, "Verity signature partition is larger than 4M, refusing.");
        SignaturePartition largest{good + std::string((4 << 20) - good.size(), '\0')};
        EXPECT_EQ(dissected_image_load_verity_sig_partition(largest.m.get(), largest.fd.get(), &v), 1);
        // The settings are used again below. Had they kept the hash and the signature, the next
        // calls would return 0 without reading anything and the errors expected there couldn't
        // occur.
        verity_settings_done(&v);

        // The record claims 10 bytes more than the file has. The read ends early, which must be an
        // error and not a shorter text that happens to parse.
        SignaturePartition short_read{good, good.size() + 10};
        EXPECT_EQ(dissected_image_load_verity_sig_partition(short_read.m.get(), short_read.fd.get(), &v), -EIO);
        SignaturePartition unknown{good};
        unknown.m->partitions[PARTITION_ROOT_VERITY_SIG].size = UINT64_MAX;
        EXPECT_EQ(dissected_image_load_verity_sig_partition(unknown.m.get(), unknown.fd.get(), &v), -EINVAL);

        // usr's partition is read for usr's settings only.
        SignaturePartition s{good};
        // The image has a signature partition for root and none for usr, so settings meant for usr
        // find nothing and get 0. Root's hash must not slip into them.
        v.designator = PARTITION_USR;
        EXPECT_EQ(dissected_image_load_verity_sig_partition(s.m.get(), s.fd.get(), &v), 0);
        // Set back to root so that the 0 expected next comes from the settings being complete and
        // not from the designator.
        v.designator = PARTITION_ROOT;
        EXPECT_EQ(v.root_hash, nullptr);

        // Nothing to do once both are known.
        v.root_hash = strdup("0123456789abcdef");
        // Both values are on the heap because verity_settings_done frees them. Their contents
        // don't matter: the loader leaves them alone and doesn't compare them with the partition.
        v.root_hash_size = 16;
        v.root_hash_sig = strdup("x");
        v.root_hash_sig_size = 1;
        EXPECT_EQ(dissected_image_load_verity_sig_partition(s.m.get(), s.fd.get(), &v), 0);
        verity_settings_done(&v);

        // A child process keeps the changes to the environment away from the tests that follow.
        // "0" and "no" switch the loader off, which then returns 0; a value that can't be parsed
        // is logged and the partition is read as if the variable weren't set.
        vxtest::run_in_child([&] {
                const struct {
                        const char *value;
                        int want;
                } env[] = {{"0", 0}, {"no", 0}, {"1", 1}, {"bogus", 1}};
                for (const auto &e : env) {
                        ASSERT_EQ(setenv("VEXMORA_DISSECT_VERITY_EMBEDDED", e.value, 1), 0);
                        // Fresh settings in each round, for the same reason as above: complete
                        // ones would give 0 whatever the variable says.
                        VeritySettings w = VERITY_SETTINGS_DEFAULT;
                        std::string l = vxtest::capture_log([&] {
                                EXPECT_EQ(dissected_image_load_verity_sig_partition(s.m.get(), s.fd.get(), &w), e.want)
                                        << e.value;
                        });
                        if (streq(e.value, "bogus")) {
                                EXPECT_LOGGED(l, "Failed to parse $VEXMORA_DISSECT_VERITY_EMBEDDED, ignoring");
                        }
                        verity_settings_done(&w);
                }
        });
}

// Real tools make the file system, the hash tree and the signature, and the image ties them
// together by UUID. It is dissected twice: first without a hash, when the signature partition
// supplies hash and signature, then with both loaded and a policy that demands a signed root.
TEST(DissectImage, EmbeddedVerityEndToEnd) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string data = tmp / "data", hashes = tmp / "hashes", src = tmp / "src";
        vxtest::make_dir(src);
        vxtest::write_file(src + "/os-release", "ID=test\n");
        if (!make_fs(data, 4 << 20, "mkfs.ext4 -q -F -d " + src))
                VX_SKIP_MISSING_PEER() << "mkfs.ext4 failed or is not installed";
        int status;
        std::string out =
                vxtest::run_command("veritysetup format '" + data + "' '" + hashes + "' 2>/dev/null", &status);
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "veritysetup failed or is not installed";
        size_t at = out.find("Root hash:");
        ASSERT_NE(at, std::string::npos) << out;
        // "Root hash:" is 10 characters long. What follows is padding and the hex digits: the
        // blanks in front are removed, then the text is cut at the next blank or newline. The 64
        // digits checked afterwards are the 32 bytes of a SHA-256 hash.
        std::string hex = out.substr(at + 10);
        hex.erase(0, hex.find_first_not_of(" \t"));
        hex.resize(hex.find_first_of(" \t\n"));
        ASSERT_EQ(hex.size(), 64u) << out;

        // A signature of the hex text by a throwaway certificate.
        std::string key = tmp / "key.pem", cert = tmp / "cert.pem", sig = tmp / "sig";
        // The hex text is written without a newline, because the signature covers the exact bytes
        // of the file. For the same reason openssl is told -binary, which stops it from converting
        // line ends.
        vxtest::write_file(tmp / "roothash", hex);
        vxtest::run_command("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                                    "' -subj /CN=test -days 1 >/dev/null 2>&1 && openssl cms -sign -nocerts -noattr "
                                    "-binary -in '" +
                                    tmp / "roothash" + "' -signer '" + cert + "' -inkey '" + key +
                                    "' -outform der -out '" + sig + "' 2>/dev/null",
                            &status);
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "openssl failed or is not installed";
        // -w0 keeps the output on one line; a line break inside a JSON string would make the
        // object unreadable.
        std::string b64 = vxtest::run_command("base64 -w0 '" + sig + "'");
        std::string json = "{\"rootHash\":\"" + hex + "\",\"signature\":\"" + b64 + "\"}";

        VeritySettings v = VERITY_SETTINGS_DEFAULT;
        const std::string root_hash = unhex(hex);
        // The reverse of id_bytes: 16 raw bytes become the text that sfdisk wants. It reads 16
        // bytes regardless of the length given, so both halves of the 32-byte hash must be
        // complete.
        auto uuid_of = [](const std::string &bytes) {
                vx_id128_t id;
                memcpy(id.bytes, bytes.data(), sizeof(id.bytes));
                return uuid_text(id);
        };
        std::string image = tmp / "os.raw";
        const std::string hash_bytes = vxtest::read_file(hashes), data_bytes = vxtest::read_file(data);
        // Root gets the first half of the hash as its UUID and the hash tree the second half,
        // which is how dissection finds them again. For 4 MiB of data the tree is small: 1024
        // blocks of 4096 bytes need 8 blocks of hashes, one above them and a superblock, 40 KiB in
        // all, so 1 MiB is plenty.
        if (std::string why = make_image(
                    image, {{"type=" + kNative + ", uuid=" + uuid_of(root_hash.substr(0, 16)), data_bytes, 8192},
                            {"type=" + type_uuid(PARTITION_ROOT_VERITY, NATIVE_ARCHITECTURE) +
                                     ", uuid=" + uuid_of(root_hash.substr(16)),
                             hash_bytes},
                            {"type=" + type_uuid(PARTITION_ROOT_VERITY_SIG, NATIVE_ARCHITECTURE),
                             json + std::string(7, '\0')}});
            !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        // Without a root hash the signature partition alone makes verity ready.
        OwnedDissectedImage m;
        ASSERT_EQ(dissect_image_file(image.c_str(), &v, nullptr, nullptr, {}, m.put()), 0);
        EXPECT_TRUE(m->has_verity && m->has_verity_sig && m->verity_ready && m->verity_sig_ready);
        EXPECT_STREQ(m->partitions[PARTITION_ROOT].fstype, "ext4");
        EXPECT_STREQ(m->partitions[PARTITION_ROOT_VERITY].fstype, "DM_verity_hash");
        EXPECT_STREQ(m->partitions[PARTITION_ROOT_VERITY_SIG].fstype, "verity_hash_signature");
        EXPECT_FALSE(m->partitions[PARTITION_ROOT].rw);

        OwnedFd fd{open(image.c_str(), O_RDONLY | O_CLOEXEC)};
        // Fills v, on which the second dissection depends. The values are compared with what
        // veritysetup and openssl produced, so hex and base64 decoding are covered as well.
        ASSERT_EQ(dissected_image_load_verity_sig_partition(m.get(), fd.get(), &v), 1);
        EXPECT_EQ(std::string(static_cast<char *>(v.root_hash), v.root_hash_size), root_hash);
        EXPECT_EQ(std::string(static_cast<char *>(v.root_hash_sig), v.root_hash_sig_size), vxtest::read_file(sig));

        // With the hash the data and hash partitions are found by their UUIDs, and a signed policy is met.
        PolicyPtr signed_only = policy("root=signed:=unused+absent");
        m.reset();
        ASSERT_EQ(dissect_image_file(image.c_str(), &v, nullptr, signed_only.get(), {}, m.put()), 0);
        EXPECT_TRUE(m->verity_ready && m->verity_sig_ready);
        EXPECT_TRUE(dissected_image_verity_ready(m.get(), PARTITION_ROOT));
        EXPECT_TRUE(dissected_image_verity_sig_ready(m.get(), PARTITION_ROOT));
        EXPECT_FALSE(dissected_image_verity_ready(m.get(), PARTITION_USR));
        EXPECT_FALSE(m->partitions[PARTITION_ROOT].rw);
        verity_settings_done(&v);
}

} // namespace

// The table's partition places, as libblkid reports them, can be made to lie past anything addressable. A crafted
// table cannot get there through libblkid's own checks, so the test takes its place.
namespace {
// -1 lets the real value through, so outside the one test that sets them these variables change
// nothing. Valid places aren't negative, which keeps -1 free for this purpose.
std::atomic<blkid_loff_t> fake_start{-1}, fake_size{-1};
}

// A function of this name in the executable is found before the one in the shared library, so
// calls made by the dissection code end up here. extern "C" gives it the library's plain symbol
// name, and RTLD_NEXT looks past the executable for the real one, which requires libblkid to be
// linked dynamically.
extern "C" blkid_loff_t blkid_partition_get_start(blkid_partition par) {
        static auto real =
                reinterpret_cast<blkid_loff_t (*)(blkid_partition)>(dlsym(RTLD_NEXT, "blkid_partition_get_start"));
        return fake_start >= 0 ? fake_start.load() : real(par);
}

extern "C" blkid_loff_t blkid_partition_get_size(blkid_partition par) {
        // Looked up on the first call and kept, as a local static is initialized once even with
        // several threads.
        static auto real =
                reinterpret_cast<blkid_loff_t (*)(blkid_partition)>(dlsym(RTLD_NEXT, "blkid_partition_get_size"));
        return fake_size >= 0 ? fake_size.load() : real(par);
}

namespace {

TEST(DissectImage, PartitionPlacesBeyondAnyDisk) {
        vxtest::TempDir tmp{"test-dissect-image"};
        std::string path = tmp / "far.img";
        if (std::string why = make_image(path, {{"type=" + kNative}}); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
        // UINT64_MAX / 512 is 2^55 - 1. Sectors are turned into bytes by multiplying by 512, and
        // from 2^55 on the product no longer fits into 64 bits. The limit itself is expected to be
        // refused too, so a valid place lies below it.
        constexpr blkid_loff_t limit = static_cast<blkid_loff_t>(UINT64_MAX / 512);
        const struct {
                // The first row fakes neither value and must succeed, which shows that the
                // replaced functions do no harm by themselves. The next ones spoil one value at a
                // time, so start and size must each have a check of its own.
                blkid_loff_t start, size;
                int want;
        } cases[] = {
                {-1, -1, 0},
                {limit, -1, -EBADMSG},
                {-1, limit, -EBADMSG},
                {INT64_MAX, -1, -EBADMSG},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.size));
                fake_start = c.start;
                fake_size = c.size;
                OwnedDissectedImage m;
                // With this flag a partition that was merely skipped would give 0, so -EBADMSG
                // shows that the image as a whole is refused.
                int r = dissect_image_file(path.c_str(), nullptr, nullptr, nullptr, DISSECT_IMAGE_EMPTY_OK, m.put());
                // Put back right after the call and before the check, so no later dissection in
                // this process sees a faked place.
                fake_start = fake_size = -1;
                EXPECT_EQ(r, c.want);
        }
}

} // namespace
