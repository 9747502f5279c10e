// Finding the ESP and XBOOTLDR mounts below a root: the candidates, and XBOOTLDR partitions of GPT and MBR loop
// disks probed on the device or read from the device database. (This kernel has no FAT: the ESP's partitions are
// checked in the VM tests.)
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <tuple>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "find-esp.h"
#include "log-listeners.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::JournalListener;
using vxtest::run_command;

using OwnedText = vxtest::Poisoned<char *, free>;

// Written into the GPT image as the partition's own UUID, so the tests know beforehand what a
// probe of the device has to return.
constexpr const char *kXbootldrUuid = "5c3e3b9a-7d1f-4b3e-9a55-0e6f2b8c4d71";
// The same type as the second entry of kGpt. It is spelled in lower case here because it is pasted
// into the expected log messages and into the device records.
constexpr const char *kLinuxType = "0fc63daf-8483-4772-8e79-3d69d8477de4";

// The disks: GPT with an XBOOTLDR partition and a Linux one, MBR with partitions of type 0xea and 0x83, and one
// without a partition table.
struct Disks {
        vxtest::FsImage gpt, dos, bare;
};
// The order matters: attach_disks takes index 0 as the XBOOTLDR partition and index 1 as the Linux
// one. The second starts at 6144 = 2048 + 4096, directly behind the first.
const std::vector<vxtest::ImagePartition> kGpt = {
        {2048, 4096, std::string("type=BC13C2FF-59E6-4262-A352-B275FD6F7172, uuid=") + kXbootldrUuid},
        {6144, 4096, "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
};
// Same layout and order as kGpt, but no UUID is given, and the tests expect an all-zero one for
// the 0xea partition.
const std::vector<vxtest::ImagePartition> kDos = {{2048, 4096, "type=ea"}, {6144, 4096, "type=83"}};

// The nodes of the disks' ext4 file systems, in the order above.
struct Nodes {
        // Kept together with the node paths so that the descriptors stay open for as long as the
        // body uses those paths.
        OwnedFd loops[3];
        std::string xbootldr, linux_part, dos_xbootldr, dos_linux, bare;
};

// The check is EXPECT and not ASSERT because a fatal assertion can only be used in a function
// returning void, and this one is called inside expressions.
vx_id128_t id(const char *s) {
        vx_id128_t v;
        EXPECT_EQ(vx_id128_from_string(s, &v), 0) << s;
        return v;
}

// Takes st_rdev, the device that the node stands for, and not st_dev, which would be the file
// system holding the node. If stat fails, the zeroed struct makes the result 0 besides the
// recorded failure.
dev_t rdev_of(const std::string &node) {
        struct stat st = {};
        EXPECT_EQ(stat(node.c_str(), &st), 0) << node;
        return st.st_rdev;
}

// A failure skips the test instead of failing it. The skip only ends this function, so the caller
// has to check IsSkipped() before going on.
void mkfs_ext4(const std::string &node) {
        int status = 0;
        run_command("mkfs.ext4 -q -F " + node + " >/dev/null 2>&1", &status);
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "mkfs.ext4 failed or is not installed";
}

// Outside the sandbox.
void make_disks(const vxtest::TempDir &tmp, Disks &ret) {
        // Each tuple holds a pointer to the image to fill, so the results land in ret although the
        // tuples themselves are copies. A non-empty string returned by the helper is the reason
        // for a skip.
        for (auto [name, label, parts, img] :
             {std::tuple{"gpt.img", "gpt", &kGpt, &ret.gpt}, std::tuple{"dos.img", "dos", &kDos, &ret.dos}})
                if (std::string why = vxtest::make_partitioned_image(tmp / name, 8 << 20, label, *parts, *img);
                    !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
        // The ext4 file system fills the whole image with no table around it. This gives the probe
        // a valid file system that has no partition entry.
        if (std::string why = vxtest::make_fs_image(tmp / "bare.img", "ext4", 4 << 20, ret.bare); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
}

// Inside the sandbox: the disks on loop devices, ext4 on each partition. Nodes stay empty after a skip.
void attach_disks(const Disks &disks, Nodes &ret) {
        // The nodes are collected in locals first and copied to ret only at the very end, so ret
        // never names a partition that has not been formatted.
        std::vector<std::string> gpt, dos;
        ASSERT_NO_FATAL_FAILURE(vxtest::attach_partitioned_image(disks.gpt, kGpt, ret.loops[0], gpt));
        ASSERT_NO_FATAL_FAILURE(vxtest::attach_partitioned_image(disks.dos, kDos, ret.loops[1], dos));
        std::string bare;
        ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(disks.bare, bare, ret.loops[2]));
        // A skip in the helpers is not a fatal failure and passes through ASSERT_NO_FATAL_FAILURE.
        // This check has to come before gpt[0] to dos[1] are indexed below.
        if (gpt.empty() || dos.empty() || bare.empty())
                return; // skipped
        // The bare disk is left out because its image was already created with ext4 on it.
        for (const std::string &node : {gpt[0], gpt[1], dos[0], dos[1]}) {
                ASSERT_NO_FATAL_FAILURE(mkfs_ext4(node));
                if (testing::Test::IsSkipped())
                        return;
        }
        // Reached only when every partition has its file system. The caller tests just nodes.bare
        // to learn whether this point was reached.
        ret.xbootldr = gpt[0];
        ret.linux_part = gpt[1];
        ret.dos_xbootldr = dos[0];
        ret.dos_linux = dos[1];
        ret.bare = bare;
}

// Runs body in a sandbox on the host (not a container, no path variables) with the disks attached, and a root with
// an empty /boot to mount them on.
void with_disks(const std::function<void(JournalListener &, const Nodes &)> &body) {
        // Declared outside the sandbox callback, so the image files exist until the body has
        // finished and the loop devices are no longer used.
        vxtest::TempDir tmp("test-find-esp");
        Disks disks;
        ASSERT_NO_FATAL_FAILURE(make_disks(tmp, disks));
        if (testing::Test::IsSkipped())
                return;
        vxtest::with_journal(
                [&](JournalListener &journal) {
                        setenv("container", "", 1);
                        // Values inherited from the caller's environment could redirect the search
                        // or relax the checks, and the expected refusals would then not appear.
                        for (const char *v : {"VEXMORA_XBOOTLDR_PATH", "VEXMORA_RELAX_XBOOTLDR_CHECKS",
                                              "VEXMORA_ESP_PATH", "VEXMORA_RELAX_ESP_CHECKS"})
                                unsetenv(v);
                        Nodes nodes;
                        ASSERT_NO_FATAL_FAILURE(attach_disks(disks, nodes));
                        // A skip in attach_disks returns only from that function, so it has to be
                        // noticed here, or the body would try to mount empty node names.
                        if (nodes.bare.empty())
                                return; // skipped
                        vxtest::make_dirs("/tmp/root/boot");
                        (void) vxtest::drain_messages(journal);
                        // The journal has just been drained, so the body does not see messages
                        // from attaching the disks.
                        body(journal, nodes);
                },
                {});
}

struct Expected {
        // For example, a Linux partition gives -ENODEV when /boot is named, but -ENOKEY when the
        // same /boot is merely a candidate.
        int r;                 // named; searching turns a refusal into -ENOKEY
        const char *uuid;      // on success; NULL: all-zero
        std::string message;   // of a refusal
        std::string searching; // of the refusal while searching, when it differs
};

// /boot of the root, named and searched for: the result, what is written and what is logged.
void check_xbootldr(JournalListener &journal, const std::string &node, int unprivileged_mode, const Expected &want) {
        SCOPED_TRACE(node + " unprivileged_mode=" + std::to_string(unprivileged_mode));
        for (const char *path : {"/boot", static_cast<const char *>(nullptr)}) {
                SCOPED_TRACE(path ? "named" : "searching");
                // The outputs start out with a marker value and are declared inside the loop, so
                // each pass can tell anew whether the call wrote to them. The path is released
                // with free().
                OwnedText ret_path;
                vxtest::Poisoned<vx_id128_t> uuid;
                vxtest::Poisoned<dev_t> devid;
                int r = find_xbootldr_and_warn("/tmp/root", path, unprivileged_mode, ret_path.put(), uuid.put(),
                                               devid.put());
                if (want.r == 0) {
                        EXPECT_TRUE(vxtest::logged_among(journal, "", "3"));
                        // Fatal, because the outputs checked below are only meaningful after
                        // success.
                        ASSERT_EQ(r, 0);
                        EXPECT_STREQ(ret_path.get(), "/tmp/root/boot");
                        EXPECT_TRUE(vx_id128_equal(uuid.get(), want.uuid ? id(want.uuid) : VX_ID128_NULL));
                        // Left out for mode 1, where the UUID comes from the device record. The
                        // record in the database test deliberately carries another UUID than the
                        // partition, so blkid would disagree with a correct result.
                        if (want.uuid && unprivileged_mode <= 0) {
                                // libblkid's own tool reads the same partition entry.
                                std::string peer = run_command("blkid -p -o value -s PART_ENTRY_UUID " + node);
                                // Cuts the output at the first newline, since the parser gets the
                                // bare UUID. Without a newline, find() returns npos and substr()
                                // keeps the whole text.
                                EXPECT_TRUE(vx_id128_equal(uuid.get(), id(peer.substr(0, peer.find('\n')).c_str())))
                                        << peer;
                        }
                        // The device reported is the partition's own, so it must equal the number
                        // of the node that was mounted.
                        EXPECT_EQ(devid.get(), rdev_of(node));
                        continue;
                }
                // The || binds tighter than the ?:, so want.message is used when the path is named
                // or when no separate text is given. Only the case of the missing record sets a
                // separate one.
                const std::string &message = path || want.searching.empty() ? want.message : want.searching;
                // These are syslog priorities: a refusal of a named path is an error (3), while a
                // rejected candidate is only worth a debug message (7).
                EXPECT_TRUE(vxtest::logged_among(journal, message, path ? "3" : "7"));
                EXPECT_EQ(r, path ? want.r : -ENOKEY);
                // A refusal must leave all three outputs as they were, so callers cannot pick up
                // half a result.
                EXPECT_TRUE(ret_path.untouched());
                EXPECT_TRUE(uuid.untouched());
                EXPECT_TRUE(devid.untouched());
        }
}

TEST(FindXbootldr, PartitionsProbedOnTheDevice) {
        with_disks([](JournalListener &journal, const Nodes &n) {
                // The node member is a reference into n, which outlives the table. Where Expected
                // is given three values, searching stays empty and the same message is expected in
                // both passes.
                const struct {
                        const std::string &node;
                        Expected want;
                } cases[] = {
                        {n.xbootldr, {0, kXbootldrUuid, ""}},
                        {n.dos_xbootldr, {0, nullptr, ""}},
                        {n.linux_part,
                         {-ENODEV, nullptr,
                          n.linux_part + ": Partition has wrong PART_ENTRY_TYPE=" + kLinuxType +
                                  " for XBOOTLDR partition."}},
                        {n.dos_linux,
                         {-ENODEV, nullptr, n.dos_linux + ": Wrong PART_ENTRY_TYPE=0x83 for XBOOTLDR partition."}},
                        {n.bare, {-ENODEV, nullptr, n.bare + ": File system does not contain a label."}},
                };
                for (const auto &c : cases) {
                        // The file system has to be mounted first, since only a mount root is
                        // accepted as a candidate. The journal is drained afterwards so that only
                        // messages of the lookups are compared.
                        ASSERT_EQ(mount(c.node.c_str(), "/tmp/root/boot", "ext4", 0, nullptr), 0) << strerror(errno);
                        (void) vxtest::drain_messages(journal);
                        // Run as root, a negative mode probes the device too.
                        for (int mode : {0, -1})
                                check_xbootldr(journal, c.node, mode, c.want);
                        // Frees /boot for the next case; otherwise the mounts would pile up on it.
                        ASSERT_EQ(umount("/tmp/root/boot"), 0) << strerror(errno);
                }
        });
}

// Unprivileged, the device manager's record of the partition counts, not the device.
TEST(FindXbootldr, DeviceDatabaseWhenUnprivileged) {
        with_disks([](JournalListener &journal, const Nodes &n) {
                ASSERT_EQ(mount(n.xbootldr.c_str(), "/tmp/root/boot", "ext4", 0, nullptr), 0) << strerror(errno);
                (void) vxtest::drain_messages(journal);

                // Has to run before any record is written. The missing record shows as ENOENT when
                // the path is named, but as a different error text when searching, hence the
                // fourth value.
                check_xbootldr(journal, n.xbootldr, 1,
                               {-ENOENT, nullptr, "Failed to query ID_PART_ENTRY_SCHEME: No such file or directory",
                                "Failed to query ID_PART_ENTRY_SCHEME: Cannot assign requested address"});

                dev_t dev = rdev_of(n.xbootldr);
                // The record is found by device number: a block device 259:3 would have its record
                // at /run/hevo/data/b259:3.
                std::string record = "/run/hevo/data/b" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
                vxtest::make_dirs("/run/hevo/data");
                // Differs from kXbootldrUuid on purpose, so the UUID returned shows whether the
                // record or the device was read.
                const char *recorded = "e1a7d9c4-0b2f-4c6d-8e3a-91f5b7c2d40e";
                const struct {
                        std::string record;
                        Expected want;
                } cases[] = {
                        {std::string("E:ID_PART_ENTRY_SCHEME=gpt\nE:ID_PART_ENTRY_TYPE=bc13c2ff-59e6-4262-a352-"
                                     "b275fd6f7172\n"
                                     "E:ID_PART_ENTRY_UUID=") +
                                 recorded + "\n",
                         {0, recorded, ""}},
                        {"E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0xea\n", {0, nullptr, ""}},
                        {"E:ID_PART_ENTRY_SCHEME=gpt\nE:ID_PART_ENTRY_TYPE=" + std::string(kLinuxType) + "\n",
                         {-ENODEV, nullptr,
                          "Partition has wrong ID_PART_ENTRY_TYPE=" + std::string(kLinuxType) +
                                  " for XBOOTLDR partition."}},
                        {"E:ID_PART_ENTRY_SCHEME=atari\n",
                         {-ENODEV, nullptr, "Not on a GPT or DOS partition table (ID_PART_ENTRY_SCHEME=atari)."}},
                };
                // The partition stays mounted throughout and only its record changes. The last
                // record names the atari scheme and is still in place after the loop, so the
                // privileged check there could not succeed if it relied on the record.
                for (const auto &c : cases) {
                        vxtest::write_file(record, c.record + "V:1\n");
                        check_xbootldr(journal, n.xbootldr, 1, c.want);
                }
                // Privileged, the device itself.
                check_xbootldr(journal, n.xbootldr, 0, {0, kXbootldrUuid, ""});
        });
}

// The candidates below a root: only a mount root of the right kind counts.
TEST(FindEsp, Candidates) {
        // The steps build on each other: mounts, files and environment variables set in one step
        // stay in force for the following ones, so their order cannot be changed freely.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                setenv("container", "", 1);
                unsetenv("VEXMORA_ESP_PATH");
                vxtest::make_dirs("/tmp/root/boot/efi");
                vxtest::make_dirs("/tmp/root/efi");
                OwnedText path;
                EXPECT_EQ(find_esp_and_warn("/tmp/root", nullptr, 0, path.put(), nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
                          -ENOKEY)
                        << "plain directories";
                EXPECT_TRUE(path.untouched());

                // A tmpfs makes /boot/efi a mount root but is not FAT, so it gets past the first
                // condition and fails the next. The search then reports that nothing was found,
                // while naming the path reports the refusal itself.
                ASSERT_EQ(mount("tmpfs", "/tmp/root/boot/efi", "tmpfs", 0, nullptr), 0);
                EXPECT_EQ(find_esp_and_warn("/tmp/root", nullptr, 0, path.put(), nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
                          -ENOKEY)
                        << "a mount, but no FAT";
                EXPECT_EQ(find_esp_and_warn("/tmp/root", "/boot/efi", 0, path.put(), nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
                          -ENODEV)
                        << "named, it is an error";

                // With the checks relaxed, the tmpfs that was just refused is accepted.
                setenv("VEXMORA_RELAX_ESP_CHECKS", "yes", 1);
                // Both outputs start non-zero, so finding zeros afterwards proves that the call
                // reset them, there being no partition behind a tmpfs.
                uint32_t part = 1;
                vx_id128_t uuid = {.bytes = {1}};
                ASSERT_EQ(
                        find_esp_and_warn("/tmp/root", nullptr, 0, path.put(), &part, nullptr, nullptr, &uuid, nullptr),
                        0);
                // /efi exists as well but is a plain directory, so the mount at /boot/efi is the
                // one found.
                EXPECT_STREQ(path.get(), "/tmp/root/boot/efi");
                EXPECT_EQ(part, 0u);
                EXPECT_TRUE(vx_id128_is_null(uuid));

                // A path from the environment has to be absolute; this one lacks the leading slash
                // and is refused with -EINVAL.
                setenv("VEXMORA_ESP_PATH", "efi", 1);
                EXPECT_EQ(find_esp_and_warn("/tmp/root", nullptr, 0, path.put(), nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
                          -EINVAL);
                // The path from the environment is looked up below the root, so /file means
                // /tmp/root/file, which is a regular file and not a directory.
                vxtest::write_file("/tmp/root/file", "");
                setenv("VEXMORA_ESP_PATH", "/file", 1);
                EXPECT_EQ(find_esp_and_warn("/tmp/root", nullptr, 0, path.put(), nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
                          -ENOTDIR);
                // Any directory, no checks: its own device.
                setenv("VEXMORA_ESP_PATH", "/efi", 1);
                dev_t devid = 0;
                ASSERT_EQ(find_esp_and_warn("/tmp/root", nullptr, 0, path.put(), nullptr, nullptr, nullptr, nullptr,
                                            &devid),
                          0);
                // The variable takes precedence over the search: the tmpfs at /boot/efi is still
                // mounted and would otherwise have been found.
                EXPECT_STREQ(path.get(), "/tmp/root/efi");
                // /efi is not a mount point, so its device is that of the file system around it.
                EXPECT_EQ(devid, vxtest::lstat_of("/tmp/root/efi").st_dev);
        });
}

// In a container only the mount root is tested: an XBOOTLDR mount root at /boot is taken without device details.
TEST(FindXbootldr, ContainerSkipsTheDevice) {
        // Needs no loop disks, so it runs in a plain sandbox and has to clear the variables
        // itself.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                for (const char *v : {"VEXMORA_XBOOTLDR_PATH", "VEXMORA_RELAX_XBOOTLDR_CHECKS"})
                        unsetenv(v);
                vxtest::make_dirs("/tmp/root/boot");
                setenv("container", "lxc", 1);
                OwnedText path;
                EXPECT_EQ(find_xbootldr_and_warn("/tmp/root", nullptr, 0, path.put(), nullptr, nullptr), -ENOKEY)
                        << "a plain directory is no mount root";
                // A tmpfs has no partition to probe, so success here shows that the partition
                // checks were passed over.
                ASSERT_EQ(mount("tmpfs", "/tmp/root/boot", "tmpfs", 0, nullptr), 0);
                // Non-zero at the start, like devid, so the zeros expected below must have been
                // written by the call.
                vx_id128_t uuid = {.bytes = {1}};
                dev_t devid = 1;
                ASSERT_EQ(find_xbootldr_and_warn("/tmp/root", nullptr, 0, path.put(), &uuid, &devid), 0);
                EXPECT_STREQ(path.get(), "/tmp/root/boot");
                EXPECT_TRUE(vx_id128_is_null(uuid));
                EXPECT_EQ(devid, 0u);
        });
}

} // namespace
