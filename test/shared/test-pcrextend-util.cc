// The measurement words: ext4 on partitions of a GPT loop disk compared with what blkid reads, memory file
// systems, paths that are no mount points or pass through symbolic links, and the machine ID.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "log-listeners.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "pcrextend-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::JournalListener;
using vxtest::run_command;

using OwnedText = vxtest::Poisoned<char *, free>;

// The partitions of the disk image: a named one with a set UUID, one with neither name nor label, and one whose
// ext4 carries an ISO 9660 volume descriptor set in blocks it leaves unused, which makes the probe ambiguous.
struct Partition {
        vxtest::ImagePartition part;
        const char *mkfs; // extra mkfs.ext4 options
        // The probe is expected to refuse this file system instead of picking one of two answers.
        bool ambiguous;
};
// Each start and size is in sectors. The raw string passes the \xc3\xbc escapes on to sfdisk as
// written, and the name read back later holds the two bytes themselves. The last partition ends at
// 84992 + 40960 = 125952, within the 131072 sectors of 512 bytes that the 64 MiB image has.
const Partition kPartitions[] = {
        {{2048, 40960,
          R"(type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name="vx root:1 \xc3\xbc", uuid=6e2f0d4c-5a43-4b8c-9d1e-0a1b2c3d4e5f)"},
         "-L 'lab el:x' -U 8c4b3f36-3f4e-4c0a-a0de-2b3a1d9c0e11",
         false},
        {{43008, 40960, "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"}, "", false},
        {{84992, 40960, "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"}, "-b 1024", true},
};

// Keeps the order of the table, which lets the later loops pair node i with kPartitions[i].
std::vector<vxtest::ImagePartition> image_partitions() {
        std::vector<vxtest::ImagePartition> parts;
        for (const Partition &p : kPartitions)
                parts.push_back(p.part);
        return parts;
}

// A primary volume descriptor and the set's terminator, in the reserved group-descriptor blocks of a 1 KiB
// block ext4 that is never resized.
void add_iso9660_marks(const std::string &node) {
        // Must run after mkfs, which would otherwise write over the marks, and before the file
        // system is mounted.
        OwnedFd fd{open(node.c_str(), O_WRONLY | O_CLOEXEC)};
        ASSERT_TRUE(fd) << strerror(errno);
        // Type 1, the identifier CD001 and version 1, at sector 16 of 2048 bytes, which is 32768.
        // The literal is split because "\x01C" would be read as one longer hex escape.
        ASSERT_EQ(pwrite(fd.get(),
                         "\x01"
                         "CD001\x01",
                         7, 32768),
                  7);
        // The terminator has type 255 and sits one sector further on: 32768 + 2048 = 34816.
        ASSERT_EQ(pwrite(fd.get(),
                         "\xff"
                         "CD001\x01",
                         7, 34816),
                  7);
        // Brings the marks to the device before anything else probes it.
        ASSERT_EQ(fsync(fd.get()), 0);
}

// The order matters: the expected word is built by walking this list, so it is also the order of
// the fields after the mount point.
constexpr const char *kKeys[] = {"TYPE", "UUID", "LABEL", "PART_ENTRY_UUID", "PART_ENTRY_TYPE", "PART_ENTRY_NAME"};

// What blkid reads of the device, byte for byte (its export form would show other bytes in its own notation);
// a key it does not find is left out.
std::map<std::string, std::string> blkid_values(const std::string &node) {
        std::map<std::string, std::string> values;
        for (const char *key : kKeys) {
                std::string v = run_command("blkid -p -o value -s " + std::string(key) + " " + node);
                // A found value ends in a newline, which is cut off. No output means that the key
                // is absent, and it then gets no map entry, so contains() can tell the two apart.
                if (!v.empty() && v.back() == '\n')
                        values[key] = v.substr(0, v.size() - 1);
        }
        return values;
}

// The escaping the words use, written out independently: bytes outside printable ASCII, '\' and ':' as \xNN.
std::string escaped(const std::string &s) {
        std::string out;
        // Unsigned, because a negative char would be widened by the format below and 0xc3 would
        // print as ffffffc3.
        for (unsigned char c : s) {
                if (c < 0x20 || c > 0x7e || c == '\\' || c == ':') {
                        // Backslash, x, two digits and the NUL: ':' becomes \x3a.
                        char hex[5];
                        snprintf(hex, sizeof(hex), "\\x%02x", c);
                        out += hex;
                } else
                        out += static_cast<char>(c);
        }
        return out;
}

// Outside the sandbox: the GPT disk image, partitioned by sfdisk.
void make_disk(const vxtest::TempDir &tmp, vxtest::FsImage &ret) {
        if (std::string why =
                    vxtest::make_partitioned_image(tmp / "disk.img", 64 << 20, "gpt", image_partitions(), ret);
            !why.empty())
                VX_SKIP_MISSING_PEER() << why;
}

// Inside the sandbox: the disk on a loop device with its partitions, and an ext4 file system made on each. The
// partitions' nodes are returned.
void attach_disk(const vxtest::FsImage &img, OwnedFd &ret_loop, std::vector<std::string> &ret_nodes) {
        // Filled apart from ret_nodes, which receives a node once its file system is ready. A skip
        // in the middle therefore leaves ret_nodes shorter than the table, and the caller sees
        // that from its size.
        std::vector<std::string> nodes;
        ASSERT_NO_FATAL_FAILURE(vxtest::attach_partitioned_image(img, image_partitions(), ret_loop, nodes));
        for (size_t i = 0; i < nodes.size(); i++) {
                const Partition &p = kPartitions[i];
                int status = 0;
                // The output is discarded by the shell, so the exit status alone tells whether it
                // worked.
                run_command("mkfs.ext4 -q -F " + std::string(p.mkfs) + " " + nodes[i] + " >/dev/null 2>&1", &status);
                if (status != 0)
                        VX_SKIP_MISSING_PEER() << "mkfs.ext4 failed or is not installed";
                if (p.ambiguous) {
                        ASSERT_NO_FATAL_FAILURE(add_iso9660_marks(nodes[i]));
                }
                ret_nodes.push_back(nodes[i]);
        }
}

TEST(PcrextendWord, Ext4PartitionsAsBlkidReadsThem) {
        vxtest::TempDir tmp("test-pcrextend-util");
        vxtest::FsImage img;
        // A skip is no fatal failure and passes through this macro, hence the separate check for
        // it below.
        ASSERT_NO_FATAL_FAILURE(make_disk(tmp, img));
        if (testing::Test::IsSkipped())
                return;

        vxtest::with_journal([&](JournalListener &journal) {
                // Owned here so that the loop device stays open for as long as its partitions are
                // in use.
                OwnedFd loop;
                std::vector<std::string> nodes;
                ASSERT_NO_FATAL_FAILURE(attach_disk(img, loop, nodes));
                if (nodes.size() != std::size(kPartitions))
                        return; // skipped

                for (size_t i = 0; i < nodes.size(); i++) {
                        SCOPED_TRACE(nodes[i]);
                        // A colon in the mount point, which the word escapes like those in the values.
                        std::string mnt = "/tmp/part:" + std::to_string(i + 1);
                        // Each partition gets a mount point of its own, numbered from 1, as
                        // /tmp/part:1.
                        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
                        ASSERT_EQ(mount(nodes[i].c_str(), mnt.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);

                        if (kPartitions[i].ambiguous) {
                                (void) vxtest::drain_messages(journal);
                                OwnedText word, normalized;
                                // An ambiguous probe is an error of its own and does not fall back
                                // to the word with empty fields that memory file systems get.
                                EXPECT_EQ(pcrextend_file_system_word(mnt.c_str(), word.put(), normalized.put()),
                                          -ENOPKG);
                                // Both outputs keep their poison value on failure, so a caller
                                // must not read or free them then.
                                EXPECT_TRUE(word.untouched());
                                EXPECT_TRUE(normalized.untouched());
                                EXPECT_TRUE(vxtest::logged(journal,
                                                           "Failed to get file system identifier string for '" + mnt +
                                                                   "': Package not installed",
                                                           {{"PRIORITY", "3"}}));
                                // A cross-check that blkid finds the same device ambiguous, which
                                // shows that the marks were written where a probe looks.
                                int status = 0;
                                run_command("blkid -p " + nodes[i] + " >/dev/null 2>&1", &status);
                                EXPECT_EQ(WEXITSTATUS(status), 8); // blkid's "ambivalent result"
                                continue;
                        }

                        auto values = blkid_values(nodes[i]);
                        // The mount point is escaped like the values: /tmp/part:1 appears as
                        // /tmp/part\x3a1.
                        std::string want = "file-system:" + escaped(mnt);
                        // A key that is absent still adds its colon, so the number of fields stays
                        // the same. Testing contains() first matters, as values[key] alone would
                        // insert an empty entry and upset the checks for absent keys below.
                        for (const char *key : kKeys)
                                want += ":" + escaped(values.contains(key) ? values[key] : "");

                        OwnedText word, normalized;
                        ASSERT_EQ(pcrextend_file_system_word(mnt.c_str(), word.put(), normalized.put()), 0);
                        EXPECT_STREQ(word.get(), want.c_str());
                        // The normalized path is the plain one, without the escaping used in the
                        // word.
                        EXPECT_STREQ(normalized.get(), mnt.c_str());

                        // Seven fields after "file-system", none holding a ':' of its own.
                        std::vector<std::string> fields;
                        std::istringstream split(want);
                        for (std::string f; std::getline(split, f, ':');)
                                fields.push_back(f);
                        // getline() yields no last field when the text ends in the separator: "a:"
                        // gives just "a". The empty PART_ENTRY_NAME is therefore added by hand.
                        if (want.ends_with(":"))
                                fields.push_back("");
                        // Eight with "file-system" itself: that, the mount point and six values. A
                        // colon left unescaped would raise the count.
                        ASSERT_EQ(fields.size(), 8u) << want;

                        // What blkid found is what the partitions were made with.
                        EXPECT_EQ(values["TYPE"], "ext4");
                        // The partition table was written with this UUID in capitals; blkid gives
                        // it in lower case, and the word must do the same.
                        EXPECT_EQ(values["PART_ENTRY_TYPE"], "0fc63daf-8483-4772-8e79-3d69d8477de4");
                        if (i == 0) {
                                EXPECT_EQ(values["LABEL"], "lab el:x");
                                EXPECT_EQ(values["UUID"], "8c4b3f36-3f4e-4c0a-a0de-2b3a1d9c0e11");
                                EXPECT_EQ(values["PART_ENTRY_UUID"], "6e2f0d4c-5a43-4b8c-9d1e-0a1b2c3d4e5f");
                                EXPECT_EQ(values["PART_ENTRY_NAME"], "vx root:1 \xc3\xbc");
                                // Inside the word the label's colon shows as \x3a, while its space
                                // is printable and stays.
                                EXPECT_NE(want.find(":lab el\\x3ax:"), std::string::npos) << want;
                                EXPECT_NE(want.find(":vx root\\x3a1 \\xc3\\xbc"), std::string::npos) << want;
                        } else {
                                // The other partition reaching this point has neither label nor
                                // name, but mkfs.ext4 gives it a random UUID, so that is checked
                                // just for being there.
                                EXPECT_FALSE(values.contains("LABEL"));
                                EXPECT_FALSE(values.contains("PART_ENTRY_NAME"));
                                EXPECT_FALSE(values["UUID"].empty());
                                // Counting from 0 with "file-system" first: 1 is the mount point,
                                // 2 TYPE, 3 UUID, 4 LABEL, 5 to 7 the PART_ENTRY values.
                                EXPECT_EQ(fields[4], ""); // LABEL
                                EXPECT_EQ(fields[7], ""); // PART_ENTRY_NAME
                        }
                }
        });
}

TEST(PcrextendWord, MemoryFileSystemsAndSymlinks) {
        vxtest::with_journal([](JournalListener &journal) {
                vxtest::mkdir_mount_tmpfs("/tmp/real");
                vxtest::make_dir("/tmp/real/sub");
                vxtest::mkdir_mount_tmpfs("/tmp/real/sub/mnt");
                // The target is relative to the link's own directory, so /tmp/link leads to
                // /tmp/real/sub.
                ASSERT_EQ(symlink("real/sub", "/tmp/link"), 0);
                (void) vxtest::drain_messages(journal);

                // The third path must be resolved step by step: /tmp/link is /tmp/real/sub, its
                // parent /tmp/real, and from there sub/mnt. Just striking out "link/.." as text
                // would give /tmp/sub/mnt, which does not exist.
                const struct {
                        const char *path, *normalized;
                } cases[] = {
                        {"/tmp/real", "/tmp/real"},
                        {"/tmp/link/mnt", "/tmp/real/sub/mnt"},
                        {"/tmp/link/../sub/mnt/", "/tmp/real/sub/mnt"},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.path);
                        OwnedText word, normalized;
                        ASSERT_EQ(pcrextend_file_system_word(c.path, word.put(), normalized.put()), 0);
                        // Six colons for six empty values: without a block device there is nothing
                        // to probe, so the mount point alone identifies the file system.
                        EXPECT_EQ(std::string(word.get()), std::string("file-system:") + c.normalized + "::::::");
                        EXPECT_STREQ(normalized.get(), c.normalized);
                        // The message quotes the path as the caller gave it, unlike the word,
                        // which holds the resolved one. Its priority is notice, as the fallback
                        // still succeeds.
                        EXPECT_TRUE(vxtest::logged(journal,
                                                   std::string("Unable to determine backing block device of '") +
                                                           c.path +
                                                           "', using generic fallback file system identity "
                                                           "string: Block device required",
                                                   {{"PRIORITY", "5"}}));
                }

                // The normalized path is optional.
                OwnedText word;
                ASSERT_EQ(pcrextend_file_system_word("/tmp/real", word.put(), nullptr), 0);
                EXPECT_STREQ(word.get(), "file-system:/tmp/real::::::");
        });
}

TEST(PcrextendWord, Refusals) {
        vxtest::with_journal([](JournalListener &journal) {
                vxtest::mkdir_mount_tmpfs("/tmp/t");
                vxtest::make_dir("/tmp/t/dir");
                vxtest::write_file("/tmp/t/file", "");
                // Relative again, so it leads to /tmp/t/dir.
                ASSERT_EQ(symlink("dir", "/tmp/t/link"), 0);
                (void) vxtest::drain_messages(journal);

                // The link's message names its target, so the mount check comes after the path is
                // resolved. A path that can't be opened is quoted as given. The plain file gives
                // -ENOTDIR from the open already, so two different refusals share that code and
                // just the message tells them apart.
                const struct {
                        const char *path;
                        int r;
                        const char *message;
                } cases[] = {
                        {"/tmp/t/dir", -ENOTDIR, "Specified path '/tmp/t/dir' is not a mount point, refusing."},
                        {"/tmp/t/link", -ENOTDIR, "Specified path '/tmp/t/dir' is not a mount point, refusing."},
                        {"/tmp/t/missing", -ENOENT, "Failed to open path '/tmp/t/missing': No such file or directory"},
                        {"/tmp/t/file", -ENOTDIR, "Failed to open path '/tmp/t/file': Not a directory"},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.path);
                        OwnedText word, normalized;
                        EXPECT_EQ(pcrextend_file_system_word(c.path, word.put(), normalized.put()), c.r);
                        // On every refusal both outputs stay as they were, so there is nothing to
                        // free.
                        EXPECT_TRUE(word.untouched());
                        EXPECT_TRUE(normalized.untouched());
                        EXPECT_TRUE(vxtest::logged(journal, c.message, {{"PRIORITY", "3"}}));
                }
        });
}

TEST(PcrextendWord, MachineId) {
        const char id[] = "0123456789abcdef0123456789abcdef";
        // The file ends in a newline, which must not become part of the word.
        vxtest::run_in_sandbox({.files = {{"/etc/machine-id", std::string(id) + "\n"}}}, [&](vxtest::Sandbox &) {
                OwnedText word;
                ASSERT_EQ(pcrextend_machine_id_word(word.put()), 0);
                std::string w = word.get();
                EXPECT_EQ(w, std::string("machine-id:") + id);
                // 11 characters of "machine-id:" and 32 of the ID make 43.
                EXPECT_EQ(w.size(), 43u);
        });

        vxtest::with_journal([](JournalListener &journal) {
                vxtest::write_file("/tmp/empty-id", "");
                // Mounted over the existing file, so the lookup finds an empty one at the usual
                // path.
                vxtest::bind_mount("/tmp/empty-id", "/etc/machine-id");
                OwnedText word;
                // An empty file means that no ID is set, which is reported as its own error and
                // not as an empty word.
                EXPECT_EQ(pcrextend_machine_id_word(word.put()), -ENOMEDIUM);
                EXPECT_TRUE(word.untouched());
                EXPECT_TRUE(
                        vxtest::logged(journal, "Failed to acquire machine ID: No medium found", {{"PRIORITY", "3"}}));
        });
}

// Looks the names up in the dynamic symbol tables, so it fails if one is no longer exported even
// though direct calls in this program still link.
TEST(PcrextendWord, Exported) {
        for (const char *name : {"pcrextend_file_system_word", "pcrextend_machine_id_word", "block_device_new_from_fd"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
