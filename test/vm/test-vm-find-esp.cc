// The ESP on FAT partitions of loop disks: found below a root at the candidate paths, its partition probed on the
// device or read from the device database, and each kind of disk that holds none refused.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "fd-util.h"
#include "files.h"
#include "find-esp.h"
#include "log-listeners.h"
#include "loop-image.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::JournalListener;

// The partition UUID expected of gpt.img's first partition, both from blkid and from
// find_esp_and_warn().
constexpr const char *kEspUuid = "3b1f6c2e-8d4a-4f6b-a1c9-5e7d2f0b8a64";
constexpr const char *kRecordedUuid = "e1a7d9c4-0b2f-4c6d-8e3a-91f5b7c2d40e"; // the database's, not the disk's

// The partitions of the disks make-boot-disks.sh made, and the loop devices holding them.
struct Disks {
        // The loop descriptors live as long as the struct, which with_disks() keeps until the body
        // has returned, so the node names below are used only while they are open.
        OwnedFd loops[3];
        std::string esp, xbootldr, reserved, ext4, dos_esp, bare;
};

// A copy of the image on the sandbox's /tmp, attached (flags: LO_FLAGS_PARTSCAN for the partitions the kernel reads
// from its table).
void attach(const std::string &name, unsigned flags, OwnedFd &ret_loop, std::string &ret_node) {
        // The tests write to a copy: RefusedPartitions overwrites the start of a partition, and
        // the built image must stay as it is for the next run.
        std::string image = std::string(VX_VM_BOOT_DISKS) + "/" + name;
        if (access(image.c_str(), F_OK) < 0)
                FAIL() << image << " is missing: install fdisk and dosfstools (scripts/setup.sh) and build again";
        std::string copy = "/tmp/" + name;
        vxtest::write_file(copy, vxtest::read_file(image));
        vxtest::FsImage img{OwnedFd{open(copy.c_str(), O_RDWR | O_CLOEXEC)},
                            OwnedFd{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)}, "vfat"};
        ASSERT_TRUE(img.image && img.dev_dir) << strerror(errno);
        ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img, ret_node, ret_loop, flags));
}

void attach_disks(Disks &ret) {
        std::string gpt, dos, bare;
        // An ASSERT in a helper returns from that helper only. The wrapper makes the caller stop
        // too, so no node name is built from a disk that failed to attach.
        ASSERT_NO_FATAL_FAILURE(attach("gpt.img", LO_FLAGS_PARTSCAN, ret.loops[0], gpt));
        ASSERT_NO_FATAL_FAILURE(attach("dos.img", LO_FLAGS_PARTSCAN, ret.loops[1], dos));
        // Attached without a partition scan, because here the whole device is the file system and
        // its own node is what gets mounted.
        ASSERT_NO_FATAL_FAILURE(attach("bare.img", 0, ret.loops[2], bare));
        // The kernel names a loop device's partitions with a "p" and the number: /dev/loop0 gives
        // /dev/loop0p1 to /dev/loop0p4.
        ret.esp = gpt + "p1";
        ret.xbootldr = gpt + "p2";
        ret.reserved = gpt + "p3";
        ret.ext4 = gpt + "p4";
        ret.dos_esp = dos + "p1";
        ret.bare = bare;
        // Catches a partition scan that yielded no nodes here, with the node's name, and not later
        // as a puzzling mount error.
        for (const std::string *node : {&ret.esp, &ret.xbootldr, &ret.reserved, &ret.ext4, &ret.dos_esp, &ret.bare})
                ASSERT_EQ(access(node->c_str(), F_OK), 0) << *node << ": " << strerror(errno);
}

// Runs body in a sandbox (not a container, no path variables) with the disks attached and an empty root.
void with_disks(const std::function<void(JournalListener &, const Disks &)> &body) {
        vxtest::with_journal(
                [&](JournalListener &journal) {
                        setenv("container", "", 1);
                        for (const char *v : {"VEXMORA_ESP_PATH", "VEXMORA_RELAX_ESP_CHECKS", "VEXMORA_XBOOTLDR_PATH",
                                              "VEXMORA_RELAX_XBOOTLDR_CHECKS"})
                                unsetenv(v);
                        Disks disks;
                        // On failure this leaves the lambda, so the body never runs with only some
                        // of the disks.
                        ASSERT_NO_FATAL_FAILURE(attach_disks(disks));
                        vxtest::make_dirs("/tmp/root/efi");
                        vxtest::make_dirs("/tmp/root/boot");
                        (void) journal.drain();
                        body(journal, disks);
                },
                {});
}

void mount_fat(const std::string &node, const std::string &target) {
        ASSERT_EQ(mount(node.c_str(), target.c_str(), "vfat", 0, nullptr), 0) << node << ": " << strerror(errno);
}

// st_rdev is the number of the device that the node stands for; st_dev would be that of the file
// system holding the node. The result is what the devid output is compared with, and it also names
// the database record.
dev_t rdev_of(const std::string &node) {
        struct stat st = {};
        EXPECT_EQ(stat(node.c_str(), &st), 0) << node;
        return st.st_rdev;
}

vx_id128_t id(const char *s) {
        vx_id128_t v;
        EXPECT_EQ(vx_id128_from_string(s, &v), 0) << s;
        return v;
}

// What a successful lookup must return. Start and size count 512-byte sectors, as blkid does, so
// 2048 stands for 1 MiB. The device number is not stored but read from node when the results are
// compared.
struct Found {
        const char *path;
        uint32_t part;
        uint64_t pstart, psize;
        const char *uuid;
        std::string node;
};

// The ESP below /tmp/root (path NULL: searched for): what it found, nothing logged as an error.
void expect_esp(JournalListener &journal, const char *path, int unprivileged_mode, const Found &want) {
        vxtest::Poisoned<char *, free> ret_path;
        uint32_t part = 0;
        uint64_t pstart = 0, psize = 0;
        vx_id128_t uuid = VX_ID128_NULL;
        dev_t devid = 0;
        // All outputs are requested here, whereas the refusal cases pass NULL for start and size.
        ASSERT_EQ(find_esp_and_warn("/tmp/root", path, unprivileged_mode, ret_path.put(), &part, &pstart, &psize, &uuid,
                                    &devid),
                  0);
        EXPECT_TRUE(vxtest::logged_among(journal, "", "3"));
        EXPECT_STREQ(ret_path.get(), want.path);
        EXPECT_EQ(part, want.part);
        EXPECT_EQ(pstart, want.pstart);
        EXPECT_EQ(psize, want.psize);
        EXPECT_TRUE(vx_id128_equal(uuid, id(want.uuid)));
        EXPECT_EQ(devid, rdev_of(want.node));
}

Found esp_of(const Disks &d) {
        return {"/tmp/root/efi", 1, 2048, 2048, kEspUuid, d.esp};
}

// What libblkid's own tool reads of a partition: number, start, size and UUID, as find_esp_and_warn() gives them.
std::string peer_partition(const std::string &node) {
        // With -p blkid probes the device itself and bypasses its cache; the export format prints
        // one KEY=value per line.
        std::string out = vxtest::run_command("/usr/sbin/blkid -p -o export " + node);
        std::string fields;
        // The same order as in found_fields(), since the two strings are compared whole.
        for (const char *key : {"PART_ENTRY_NUMBER=", "PART_ENTRY_OFFSET=", "PART_ENTRY_SIZE=", "PART_ENTRY_UUID="}) {
                // The newline in front ties the key to the start of a line, so the tail of a
                // longer key cannot match.
                size_t at = out.find(std::string("\n") + key);
                EXPECT_NE(at, std::string::npos) << key << " in " << out;
                // The position is that of the newline before the key, so the length computed from
                // it takes in the line's own closing newline. With newlines at 10 and 30, the 20
                // characters from 11 to 30 are copied.
                if (at != std::string::npos)
                        fields += out.substr(at + 1, out.find('\n', at + 1) - at);
        }
        return fields;
}

std::string found_fields(const Found &f) {
        return "PART_ENTRY_NUMBER=" + std::to_string(f.part) + "\nPART_ENTRY_OFFSET=" + std::to_string(f.pstart) +
               "\nPART_ENTRY_SIZE=" + std::to_string(f.psize) + "\nPART_ENTRY_UUID=" + f.uuid + "\n";
}

TEST(VmFindEsp, GptPartitionOfTheRightType) {
        with_disks([](JournalListener &journal, const Disks &d) {
                // Checks the disk against an independent reader first, so a wrongly built image is
                // not mistaken for an error in the lookup.
                EXPECT_EQ(peer_partition(d.esp), found_fields(esp_of(d)));
                ASSERT_NO_FATAL_FAILURE(mount_fat(d.esp, "/tmp/root/efi"));
                // Mode 0 probes the device. Mode -1 must come to the same result here, where the
                // test has written no database record.
                for (int mode : {0, -1}) {
                        SCOPED_TRACE(mode);
                        expect_esp(journal, "/efi", mode, esp_of(d));
                        expect_esp(journal, nullptr, mode, esp_of(d));
                }

                // Not what the search looks for at /boot, so it goes on to /boot/efi.
                ASSERT_EQ(umount("/tmp/root/efi"), 0);
                // This partition is FAT but sits on a DOS partition table, so the search has to
                // pass over it. /efi was unmounted before, or the search would have ended there.
                ASSERT_NO_FATAL_FAILURE(mount_fat(d.dos_esp, "/tmp/root/boot"));
                // Made only after the mount on /boot, because the directory has to exist inside
                // the mounted file system; one made earlier would be hidden beneath it.
                vxtest::make_dirs("/tmp/root/boot/efi");
                ASSERT_NO_FATAL_FAILURE(mount_fat(d.esp, "/tmp/root/boot/efi"));
                expect_esp(journal, nullptr, 0, {"/tmp/root/boot/efi", 1, 2048, 2048, kEspUuid, d.esp});
        });
}

TEST(VmFindEsp, RefusedPartitions) {
        with_disks([](JournalListener &journal, const Disks &d) {
                // The probe sees what the device now holds: ext4's superblock, copied over the boot sector of the
                // FAT mounted from it (which keeps its tables past the copy).
                auto overwrite = [&] {
                        // ext4's superblock starts at byte 1024 and is 1024 bytes long, so 2048
                        // bytes hold all of it and also replace the FAT boot sector at byte 0.
                        char head[2048];
                        OwnedFd from{open(d.ext4.c_str(), O_RDONLY | O_CLOEXEC)},
                                to{open(d.reserved.c_str(), O_WRONLY | O_CLOEXEC)};
                        ASSERT_TRUE(from && to) << strerror(errno);
                        ASSERT_EQ(pread(from.get(), head, sizeof head, 0), ssize_t(sizeof head));
                        ASSERT_EQ(pwrite(to.get(), head, sizeof head, 0), ssize_t(sizeof head));
                        ASSERT_EQ(fsync(to.get()), 0);
                };
                // Each node fails for a different reason, and its message shows which check
                // refused it. The nodes are references into the disks, which outlive the table.
                // The overwritten partition is used by no other case.
                const struct {
                        const std::string &node;
                        std::string message;
                        bool overwrite;
                } cases[] = {
                        {d.xbootldr,
                         "File system \"" + d.xbootldr + "\" has wrong type for an EFI System Partition (ESP).", false},
                        {d.dos_esp, "File system \"" + d.dos_esp + "\" is not on a GPT partition table.", false},
                        {d.bare, "File system \"" + d.bare + "\" is not located on a partitioned block device.", false},
                        {d.reserved, "File system \"" + d.reserved + "\" is not FAT.", true},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.node);
                        ASSERT_NO_FATAL_FAILURE(mount_fat(c.node, "/tmp/root/efi"));
                        // Overwriting has to follow the mount: with the boot sector gone, the
                        // kernel would no longer mount the partition as vfat.
                        if (c.overwrite) {
                                ASSERT_NO_FATAL_FAILURE(overwrite());
                        }
                        (void) journal.drain();
                        // The cast gives both list elements the type const char *; a bare nullptr
                        // beside a string literal would leave the list without a common type.
                        for (const char *path : {"/efi", static_cast<const char *>(nullptr)}) {
                                SCOPED_TRACE(path ? "named" : "searching");
                                vxtest::Poisoned<char *, free> ret_path;
                                vxtest::Poisoned<uint32_t> part;
                                vxtest::Poisoned<vx_id128_t> uuid;
                                vxtest::Poisoned<dev_t> devid;
                                // The same refusal has two outcomes. For a named path it is the
                                // result, -ENODEV, logged at priority 3. In a search it only rules
                                // out one candidate, logged at 7, and -ENOKEY then says that no
                                // candidate was left.
                                EXPECT_EQ(find_esp_and_warn("/tmp/root", path, 0, ret_path.put(), part.put(), nullptr,
                                                            nullptr, uuid.put(), devid.put()),
                                          path ? -ENODEV : -ENOKEY);
                                EXPECT_TRUE(vxtest::logged_among(journal, c.message, path ? "3" : "7"));
                                // A failed lookup must leave the caller's outputs as they were, so
                                // each one has to still hold its poison.
                                EXPECT_TRUE(ret_path.untouched());
                                EXPECT_TRUE(part.untouched());
                                EXPECT_TRUE(uuid.untouched());
                                EXPECT_TRUE(devid.untouched());
                        }
                        // Frees /efi for the next case, whose file system would otherwise be
                        // stacked on top of this one.
                        ASSERT_EQ(umount("/tmp/root/efi"), 0);
                }
        });
}

// Unprivileged, the device manager's record of the partition counts, not the device.
TEST(VmFindEsp, DeviceDatabaseWhenUnprivileged) {
        with_disks([](JournalListener &journal, const Disks &d) {
                ASSERT_NO_FATAL_FAILURE(mount_fat(d.esp, "/tmp/root/efi"));
                // Records are named after the device number: a block device 259:1 has its record
                // in /run/hevo/data/b259:1.
                dev_t dev = rdev_of(d.esp);
                vxtest::make_dirs("/run/hevo/data");
                // Number, start, size and UUID all differ from the disk's (7, 100 and 200 against
                // 1, 2048 and 2048), so each field shows which source it came from.
                vxtest::write_file("/run/hevo/data/b" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)),
                                   "E:ID_FS_TYPE=vfat\nE:ID_PART_ENTRY_SCHEME=gpt\n"
                                   "E:ID_PART_ENTRY_TYPE=c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n"
                                   "E:ID_PART_ENTRY_UUID=" +
                                           std::string(kRecordedUuid) +
                                           "\nE:ID_PART_ENTRY_NUMBER=7\nE:ID_PART_ENTRY_OFFSET=100\n"
                                           "E:ID_PART_ENTRY_SIZE=200\nV:1\n");
                // Mode 1 must return the record's values, while path and device number still come
                // from the mounted partition.
                expect_esp(journal, "/efi", 1, {"/tmp/root/efi", 7, 100, 200, kRecordedUuid, d.esp});
                // With the record still in place, mode 0 must ignore it and return what the disk
                // holds.
                expect_esp(journal, "/efi", 0, esp_of(d));
        });
}

} // namespace
