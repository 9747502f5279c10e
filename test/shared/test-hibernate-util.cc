// Choosing the hibernation swap space from made-up /proc/swaps and /sys/power files over real loop devices
// and swap files that are made but never activated.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "hibernate-util.h"
#include "log-capture.h"
#include "log.h"
#include "loop-image.h"
#include "memory-util.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"

using namespace vxtest;

namespace {

// The kernel's view for one case: /sys/power/resume and resume_offset (nullptr: the file is missing), and
// the text of /proc/swaps below its header.
void set_kernel(const char *resume, const char *resume_offset, const std::string &swaps) {
        // Both files go first, so that an offset from an earlier case cannot survive into one that
        // passes nullptr.
        unlink("/sys/power/resume");
        unlink("/sys/power/resume_offset");
        write_file("/sys/power/resume", std::string(resume) + "\n");
        if (resume_offset)
                write_file("/sys/power/resume_offset", std::string(resume_offset) + "\n");
        // Once the file is bound over /proc/swaps, the mount refers to this inode. It therefore
        // has to be rewritten in place; a new file renamed over it would leave the old text
        // visible.
        write_file("/tmp/fake-swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + swaps);
}

// The amount is a decimal number of KiB, the unit of /proc/meminfo. It is the one figure that
// varies between cases; the other lines are fixed surroundings for the parser.
void set_meminfo(const std::string &active_anon_kib) {
        write_file("/tmp/fake-meminfo", "MemTotal:        4000000 kB\nActive(anon):    " + active_anon_kib +
                                                " kB\nInactive(anon):  10 kB\n");
}

// Runs body with the fakes bound over the kernel's files, all inside the sandbox's own mounts. /dev is
// private too, so that the loop devices get the /dev/block links the host lacks.
void with_fake_kernel(const std::function<void()> &body) {
        SandboxOptions opts;
        opts.private_dev = true;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(opts, [&](Sandbox &) {
                // Must precede set_kernel(), which creates its files in this directory. The two
                // fakes in /tmp must in turn exist before they can be bound over the files in
                // /proc.
                ASSERT_NO_FATAL_FAILURE(mount_tmpfs("/sys/power"));
                set_kernel("0:0", "0", "");
                set_meminfo("0");
                ASSERT_NO_FATAL_FAILURE(bind_mount_plain("/tmp/fake-swaps", "/proc/swaps"));
                ASSERT_NO_FATAL_FAILURE(bind_mount_plain("/tmp/fake-meminfo", "/proc/meminfo"));
                // Replaces the kernel command line with one that has no "noresume", whatever the
                // host was booted with. One case later overrides it.
                ASSERT_EQ(setenv("VEXMORA_PROC_CMDLINE", "quiet", 1), 0);
                // A value inherited from the caller's environment would turn the expected refusals
                // into successes.
                ASSERT_EQ(unsetenv("VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK"), 0);
                body();
        }));
}

// The form /sys/power/resume uses, such as "7:3". Comparing these strings instead of raw numbers
// also makes a failed expectation readable.
std::string devnum_str(dev_t d) {
        return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// Gives the loop device d a node in the private /dev and its /dev/block link; returns the node.
std::string expose_loop(dev_t d) {
        // The node is named after the minor number, which holds for whole loop devices without
        // partitions: minor 3 becomes /dev/loop3. Existing nodes and links are left as they are,
        // so a second call for the same device does no harm.
        std::string node = "/dev/loop" + std::to_string(minor(d));
        if (access(node.c_str(), F_OK) < 0) {
                // EXPECT rather than ASSERT here and in the next helpers: a fatal assertion needs
                // a function that returns void.
                EXPECT_EQ(mknod(node.c_str(), S_IFBLK | 0600, d), 0) << node << ": " << strerror(errno);
        }
        make_dirs("/dev/block");
        std::string link = "/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d));
        if (access(link.c_str(), F_OK) < 0) {
                // substr(5) cuts off "/dev/", so the target becomes "../loop3", which leads from
                // /dev/block back to the node.
                EXPECT_EQ(symlink(("../" + node.substr(5)).c_str(), link.c_str()), 0) << strerror(errno);
        }
        return node;
}

// Attaches img and returns its node in the private /dev (empty after a skip).
std::string attach_exposed(const FsImage &img, OwnedFd &loop) {
        // The caller owns the loop descriptor and has to keep it open while it uses the unmounted
        // device. The node that attach_fs_image() reports is replaced by the one made from the
        // device number, since that is the one present in the private /dev.
        std::string node;
        attach_fs_image(img, node, loop);
        if (!loop)
                return "";
        struct stat st;
        EXPECT_EQ(fstat(loop.get(), &st), 0);
        return expose_loop(st.st_rdev);
}

// Attaches img and mounts it at target through its exposed node; returns the node (empty after a skip).
std::string mount_exposed(const FsImage &img, const std::string &target) {
        OwnedFd loop;
        std::string node = attach_exposed(img, loop);
        if (node.empty())
                return "";
        make_dirs(target);
        // Must happen while loop is still open. From here on the mount keeps the device in use, so
        // the descriptor may close on return.
        EXPECT_EQ(mount(node.c_str(), target.c_str(), img.fstype.c_str(), 0, nullptr), 0) << strerror(errno);
        return node;
}

dev_t devnum_of(const std::string &node) {
        struct stat st;
        EXPECT_EQ(stat(node.c_str(), &st), 0) << node;
        // st_rdev is the device the node stands for; st_dev would be the file system that holds
        // the node.
        return st.st_rdev;
}

// A swap file of `size` bytes of real data, so that it has extents.
void make_swap_file(const std::string &path, size_t size) {
        write_file(path, std::string(size, 'S'), 0600);
        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(fd);
        // ext4 may put off allocating blocks until the data is written back. Without the sync the
        // extents, and with them the offset, might not exist yet when they are read.
        ASSERT_EQ(fsync(fd.get()), 0);
}

struct PeerExtent {
        uint64_t logical, physical, length; // bytes
};

// The extents filefrag reports, converted to bytes.
std::vector<PeerExtent> filefrag_extents(const std::string &path) {
        // With -b1024 the numbers are counted in KiB, whatever the block size of the file system.
        // Error output is merged in, but it does not look like an extent line and is skipped
        // below.
        std::string out = run_command("filefrag -v -b1024 '" + path + "' 2>&1");
        std::vector<PeerExtent> ext;
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);) {
                // "   0:        0..     255:      34816..     35071:    256:             last,eof"
                unsigned long long logical, logical_end, physical, physical_end, length;
                unsigned n;
                // Only a line with all six numbers is an extent; headings and the summary fail to
                // match. In the sample, physical 34816 becomes 35651584 bytes and length 256
                // becomes 262144. If the tool fails the list stays empty, which callers have to
                // check.
                if (sscanf(l.c_str(), " %u: %llu.. %llu: %llu.. %llu: %llu:", &n, &logical, &logical_end, &physical,
                           &physical_end, &length) == 6)
                        ext.push_back({logical * 1024, physical * 1024, length * 1024});
        }
        return ext;
}

// Two blank 8 MiB images serve as swap partitions and a 128 MiB one carries a file system for swap
// files. Creation stops at the first failure and leaves the reason in why; an empty why means that
// all three are usable.
struct Images {
        // Declared first, so the directory exists before the constructor puts images into it and
        // is destroyed after the other members.
        TempDir tmp{"test-hibernate-util"};
        FsImage a, b, fs;
        std::string why;

        explicit Images(const char *fstype = "ext4") {
                why = make_blank_image(tmp.path() + "/a.img", 8 << 20, a);
                if (why.empty())
                        why = make_blank_image(tmp.path() + "/b.img", 8 << 20, b);
                if (why.empty())
                        why = make_fs_image(tmp.path() + "/fs.img", fstype, 128 << 20, fs);
        }
};

} // namespace

// Runs a table of resume settings and swap lists through the search. A configured resume device
// has to be found in the list, whatever the priorities say; with "0:0" the best usable entry is
// chosen by priority and then by free space.
TEST(HibernateUtil, ChoosesSwapSpace) {
        Images img;
        if (!img.why.empty())
                VX_SKIP_MISSING_PEER() << img.why;

        with_fake_kernel([&] {
                // Both descriptors live until the end of the body, so the two loop devices stay
                // attached for the whole table.
                OwnedFd la, lb;
                std::string a = attach_exposed(img.a, la);
                if (!la)
                        return;
                std::string b = attach_exposed(img.b, lb);
                std::string file_dev = mount_exposed(img.fs, "/tmp/m");
                ASSERT_NO_FATAL_FAILURE(make_swap_file("/tmp/m/swap", 1 << 20));
                // A sparse file has no extents: no offset can be given for it.
                write_file("/tmp/m/sparse", "");
                // Extending an empty file by truncate() allocates nothing: 1 MiB long, but a hole
                // throughout.
                ASSERT_EQ(truncate("/tmp/m/sparse", 1 << 20), 0);

                dev_t da = devnum_of(a), db = devnum_of(b);
                dev_t dfile = devnum_of(file_dev);
                std::vector<PeerExtent> ext = filefrag_extents("/tmp/m/swap");
                ASSERT_FALSE(ext.empty());
                // The resume offset is counted in pages, not bytes: an extent at byte 35651584
                // gives 8704 with 4096-byte pages. The string must outlive the table, which keeps
                // its c_str().
                std::string file_offset = std::to_string(ext[0].physical / page_size());
                // One page off is the smallest mismatch, enough to make the configured swap count
                // as not found.
                std::string other_offset = std::to_string(ext[0].physical / page_size() + 1);

                // The columns are name, type, size, used and priority, with sizes in KiB: 2097152
                // less 1048576 leaves 1048576, which is 1 GiB.
                std::string line_a = a + " partition 2097152 1048576 10\n"; // 1 GiB free
                std::string line_b = b + " partition 2097152 0 5\n";        // 2 GiB free
                std::string line_b_hi = b + " partition 2097152 0 10\n";    // as A's priority, more free
                std::string line_file = "/tmp/m/swap file 1048576 0 100\n"; // the highest priority
                // This line and the two after it have higher priorities than the usable entries.
                // When another entry is chosen, they were really passed over and did not just lose
                // the comparison.
                std::string line_sparse = "/tmp/m/sparse file 8388608 0 200\n";
                std::string line_zram = "/dev/zram0 partition 8388608 0 300\n";
                // Blanks in names appear as \040 in /proc/swaps, so this stands for a name that
                // ends in " (deleted)", as the kernel shows an unlinked swap file.
                std::string line_gone = "/tmp/m/old\\040(deleted) file 8388608 0 300\n";

                struct {
                        const char *what;
                        std::string resume;
                        // nullptr leaves /sys/power/resume_offset out. The offset matters when the
                        // device holds a swap file: a known wrong one gives -ESTALE, a missing one
                        // is tolerated with a log line.
                        const char *offset;
                        std::string swaps;
                        // 1 when the entry matches the configured resume device, 0 when it was
                        // chosen freely, otherwise a negative errno.
                        int result;
                        // Device and path are compared only on success, so failing cases leave
                        // them at their defaults. A null log text means that the log is not
                        // checked.
                        dev_t devno = 0;
                        std::string path = "";
                        const char *log = nullptr;
                } const cases[] = {
                        {"resume device over a higher-priority file", devnum_str(da), "0", line_file + line_a, 1, da,
                         a},
                        {"resume device is the file's, offsets agree", devnum_str(dfile), file_offset.c_str(),
                         line_a + line_file, 1, dfile, file_dev},
                        {"resume device is the file's, offset unknown", devnum_str(dfile), nullptr, line_a + line_file,
                         1, dfile, file_dev, "Kernel does not expose resume_offset"},
                        {"resume device is the file's, offsets differ", devnum_str(dfile), other_offset.c_str(),
                         line_a + line_file, -ESTALE, 0, "",
                         "Cannot find swap entry corresponding to /sys/power/resume."},
                        {"resume device not active", devnum_str(db), "0", line_a, -ESTALE},
                        {"free choice: priority first", "0:0", "0", line_a + line_b, 0, da, a},
                        {"free choice: the same in the other order", "0:0", "0", line_b + line_a, 0, da, a},
                        {"free choice: equal priority, more free space", "0:0", "0", line_a + line_b_hi, 0, db, b},
                        {"free choice: the swap file", "0:0", "0", line_a + line_file, 0, dfile, file_dev},
                        {"zram and deleted files are passed over", "0:0", "0", line_zram + line_gone + line_b, 0, db, b,
                         "is a zram device, ignoring."},
                        {"a file without extents is passed over", "0:0", "0", line_sparse + line_a, 0, da, a,
                         "Unable to acquire backing block device for swap file '/tmp/m/sparse'"},
                        {"nothing usable", "0:0", "0", line_zram + line_gone + line_sparse, -ENOSPC, 0, "",
                         "No swap space available for hibernation."},
                        {"unsupported type", "0:0", "0", "/dev/foo weird 10 0 1\n", -ENOSPC, 0, "",
                         "Swap type weird is not supported for hibernation, ignoring device: /dev/foo"},
                        {"offset without device", "0:0", "8", line_a, -ENOMEDIUM},
                        {"a broken line", "0:0", "0", line_a + "/dev/sdz partition twelve 0 1\n", -EIO, 0, "",
                         "Failed to parse /proc/swaps line 2."},
                        {"a missing swap device", "0:0", "0", "/dev/vx-no-such-device partition 10 0 1\n", -ENOENT, 0,
                         "", "Failed to get devno and offset for swap '/dev/vx-no-such-device'"},
                        {"a partition that is no block device", "0:0", "0", "/tmp/m/swap partition 10 0 1\n", -ENOTBLK},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        set_kernel(c.resume.c_str(), c.offset, c.swaps);
                        // Starts out zeroed, so that the null check after a failure shows that the
                        // search left no path behind for the caller to free.
                        HibernationDevice dev = {};
                        uint64_t size = 0, used = 0;
                        int r = 0;
                        std::string log = capture_log([&] {
                                // The level has to be set inside the capture and before the
                                // search, so that debug messages about skipped entries are
                                // recorded as well.
                                log_set_max_level(LOG_DEBUG);
                                r = find_suitable_hibernation_device_full(&dev, &size, &used);
                        });
                        EXPECT_EQ(r, c.result) << log;
                        if (c.log) {
                                EXPECT_LOGGED(log, c.log);
                        }
                        if (r < 0) {
                                EXPECT_EQ(dev.path, nullptr);
                                continue;
                        }
                        EXPECT_EQ(devnum_str(dev.devno), devnum_str(c.devno));
                        ASSERT_NE(dev.path, nullptr);
                        // For a swap file this is the node of the block device below its file
                        // system, not the path of the file, since that device is what the kernel
                        // resumes from.
                        EXPECT_EQ(dev.path, c.path);
                        // Just the file system's device has a swap file on it, so its expected
                        // offset comes from filefrag; a swap partition starts at offset 0.
                        EXPECT_EQ(std::to_string(dev.offset), dev.devno == dfile ? file_offset : "0");
                        hibernation_device_done(&dev);
                        // The release also clears the pointer, so a second release would find
                        // nothing to free.
                        EXPECT_EQ(dev.path, nullptr);
                }

                // "noresume" refuses before /proc/swaps is read (this one would not parse).
                set_kernel("0:0", "0", "garbage\n");
                ASSERT_EQ(setenv("VEXMORA_PROC_CMDLINE", "quiet noresume", 1), 0);
                // Had the list been read, its broken line would have given another error, as -EIO
                // does in the table. The call also shows that the three outputs may be left out.
                EXPECT_EQ(find_suitable_hibernation_device_full(nullptr, nullptr, nullptr), -ENOTRECOVERABLE);
        });
}

// The offsets given to the kernel are the ones the file systems' own tools report.
TEST(HibernateUtil, SwapFileOffsetsMatchPeers) {
        // Both file systems get the same treatment, but a fresh set of images and a fresh sandbox
        // each.
        for (const char *fstype : {"ext4", "btrfs"}) {
                SCOPED_TRACE(fstype);
                Images img{fstype};
                if (!img.why.empty()) {
                        ADD_FAILURE() << img.why; // e2fsprogs and btrfs-progs are in the test packages
                        continue;
                }
                with_fake_kernel([&] {
                        if (mount_exposed(img.fs, "/tmp/m").empty())
                                return;
                        std::string expected;
                        // On btrfs the physical column of FIEMAP is an address in the file
                        // system's own logical space, not a position on the device, so filefrag
                        // cannot supply the expected value. The btrfs tool translates it, and -r
                        // prints just the resume offset in pages.
                        if (std::string(fstype) == "btrfs") {
                                run_command("btrfs filesystem mkswapfile --size 16m /tmp/m/swap >/dev/null 2>&1");
                                expected = run_command("btrfs inspect-internal map-swapfile -r /tmp/m/swap");
                                while (!expected.empty() && expected.back() == '\n')
                                        expected.pop_back();
                        } else {
                                ASSERT_NO_FATAL_FAILURE(make_swap_file("/tmp/m/swap", 4 << 20));
                                std::vector<PeerExtent> ext = filefrag_extents("/tmp/m/swap");
                                ASSERT_FALSE(ext.empty());
                                expected = std::to_string(ext[0].physical / page_size());
                        }
                        // An empty string means that the tool failed or is too old. Stopping here
                        // reports that instead of a misleading offset mismatch.
                        ASSERT_FALSE(expected.empty());

                        // The kernel is not really swapping on the file; this line alone makes it
                        // a candidate. Its size figure is 16 MiB for both file systems, although
                        // the ext4 file has 4 MiB.
                        set_kernel("0:0", "0", "/tmp/m/swap file 16384 0 -2\n");
                        HibernationDevice dev = {};
                        // 0 and not 1, because no resume device is configured.
                        ASSERT_EQ(find_suitable_hibernation_device_full(&dev, nullptr, nullptr), 0);
                        EXPECT_EQ(std::to_string(dev.offset), expected);
                        // Rules out that both sides agree on a meaningless zero: the first block
                        // of a file cannot lie at the start of the file system.
                        EXPECT_NE(dev.offset, 0u);
                        hibernation_device_done(&dev);
                });
        }
}

TEST(HibernateUtil, ReadFiemap) {
        Images img;
        if (!img.why.empty())
                VX_SKIP_MISSING_PEER() << img.why;
        with_fake_kernel([&] {
                if (mount_exposed(img.fs, "/tmp/m").empty())
                        return;
                // Three runs of data with holes between them: one extent each.
                OwnedFd fd{open("/tmp/m/holes", O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
                ASSERT_TRUE(fd);
                // 64 KiB at 0, 1 MiB and 3 MiB. The gaps are never written, so the runs cannot be
                // merged into one extent.
                std::string chunk(64 << 10, 'x');
                for (off_t at : {off_t(0), off_t(1 << 20), off_t(3 << 20)})
                        ASSERT_EQ(pwrite(fd.get(), chunk.data(), chunk.size(), at), ssize_t(chunk.size()));
                // As for swap files, the sync makes the file system allocate the blocks before the
                // map is read.
                ASSERT_EQ(fsync(fd.get()), 0);

                struct fiemap *fm = nullptr;
                ASSERT_EQ(read_fiemap(fd.get(), &fm), 0);
                // The map comes from malloc() and belongs to the caller. The guard keeps the first
                // pointer, so fm itself can be reused for the calls further down.
                Owned<struct fiemap, free> guard{fm};
                std::vector<PeerExtent> peer = filefrag_extents("/tmp/m/holes");
                // Checked before the loop: both lists must have three entries, or the indexing
                // below would run past one of them.
                ASSERT_EQ(peer.size(), 3u);
                ASSERT_EQ(fm->fm_mapped_extents, peer.size());
                for (size_t i = 0; i < peer.size(); i++) {
                        // The kernel's map is in bytes, which is why filefrag_extents() converts
                        // its numbers.
                        EXPECT_EQ(fm->fm_extents[i].fe_logical, peer[i].logical) << i;
                        EXPECT_EQ(fm->fm_extents[i].fe_physical, peer[i].physical) << i;
                        EXPECT_EQ(fm->fm_extents[i].fe_length, peer[i].length) << i;
                }
                EXPECT_TRUE(fm->fm_extents[2].fe_flags & FIEMAP_EXTENT_LAST);

                OwnedFd dir{open("/tmp/m", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                // The directory on this ext4 mount is refused with -ENOTTY, and nothing is handed
                // out that would need freeing.
                EXPECT_EQ(read_fiemap(dir.get(), &fm), -ENOTTY);

                // No extents is a valid answer, not an error. Both files still get a map, with a
                // count of 0, and it has to be freed like any other.
                for (const char *name : {"/tmp/m/empty", "/tmp/m/sparse"}) {
                        OwnedFd f{open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
                        ASSERT_TRUE(f);
                        ASSERT_EQ(ftruncate(f.get(), std::string(name) == "/tmp/m/sparse" ? 1 << 20 : 0), 0);
                        ASSERT_EQ(read_fiemap(f.get(), &fm), 0) << name;
                        EXPECT_EQ(fm->fm_mapped_extents, 0u) << name;
                        free(fm);
                }
        });
}

// Compares the memory in use with the free swap. The limit is 98% of the swap size: of 1000 KiB,
// 980 pass and 981 do not.
TEST(HibernateUtil, HibernationIsSafe) {
        Images img;
        if (!img.why.empty())
                VX_SKIP_MISSING_PEER() << img.why;
        with_fake_kernel([&] {
                OwnedFd la;
                std::string a = attach_exposed(img.a, la);
                if (!la)
                        return;
                std::string resume = devnum_str(devnum_of(a));
                // 1000 KiB with nothing used makes the percentage easy to read off: one KiB is a
                // tenth of a percent.
                std::string one = a + " partition 1000 0 -2\n";

                struct {
                        const char *what;
                        std::string resume, swaps, active_anon;
                        // The value of the environment variable, parsed as a boolean: "yes" and
                        // "1" bypass the check, "no" leaves it in force, and nullptr removes the
                        // variable.
                        const char *bypass;
                        // 1 when the check itself passed and 0 when the bypass let it through, so
                        // a caller must treat any result that is not negative as success.
                        int result;
                        const char *log = nullptr;
                } const cases[] = {
                        {"980 of 1000 KiB", resume, one, "980", nullptr, 1,
                         "Detected enough swap for hibernation: Active(anon)=980 kB, size=1000 kB, used=0 kB, "
                         "threshold=98%"},
                        {"981 of 1000 KiB", resume, one, "981", nullptr, -ENOSPC, "Detected not enough swap"},
                        {"981 of 1000 KiB, bypassed", resume, one, "981", "yes", 0},
                        {"bypass that is false", resume, one, "981", "no", -ENOSPC},
                        {"no swap", "0:0", "", "0", nullptr, -ENOSPC},
                        {"no swap, bypassed", "0:0", "", "0", "1", 0},
                        {"resume device gone, bypassed", resume, "", "0", "1", 0},
                        {"resume device gone", resume, "", "0", nullptr, -ESTALE},
                        {"not configured, no EFI", "0:0", one, "0", nullptr, -ENOTRECOVERABLE,
                         "Not running on EFI and resume= is not set. Hibernation is not safe."},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        set_kernel(c.resume.c_str(), "0", c.swaps);
                        set_meminfo(c.active_anon);
                        // Set or removed anew for each case, otherwise the bypass of one case
                        // would carry over into the next.
                        ASSERT_EQ(c.bypass ? setenv("VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK", c.bypass, 1)
                                           : unsetenv("VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK"),
                                  0);
                        int r = 0;
                        std::string log = capture_log([&] {
                                log_set_max_level(LOG_DEBUG);
                                r = hibernation_is_safe();
                        });
                        EXPECT_EQ(r, c.result) << log;
                        if (c.log) {
                                EXPECT_LOGGED(log, c.log);
                        }
                }
        });
}

// The device numbers and paths are made up: the number is only formatted, and the path shows up in
// messages. The files on the tmpfs stand in for the kernel and are read back to see what was
// written.
TEST(HibernateUtil, WriteResumeConfig) {
        with_fake_kernel([] {
                // Emptied first, so that the contents found afterwards can only come from the
                // call.
                write_file("/sys/power/resume", "");
                write_file("/sys/power/resume_offset", "");
                EXPECT_EQ(write_resume_config(makedev(259, 3), 34816, "/dev/nvme0n1p3"), 0);
                EXPECT_EQ(read_file("/sys/power/resume_offset"), "34816\n");
                EXPECT_EQ(read_file("/sys/power/resume"), "259:3\n");

                // The offset goes first: when it cannot be written the device stays as it was.
                write_file("/sys/power/resume", "");
                ASSERT_EQ(unlink("/sys/power/resume_offset"), 0);
                // A directory in place of the file makes the write fail with -EISDIR even for
                // root, whom file permissions would not stop.
                make_dirs("/sys/power/resume_offset");
                std::string log =
                        capture_log([] { EXPECT_EQ(write_resume_config(makedev(8, 2), 0, "/dev/sda2"), -EISDIR); });
                EXPECT_NE(log.find("Failed to write swap file offset 0 to /sys/power/resume_offset for device "
                                   "'/dev/sda2'"),
                          std::string::npos)
                        << log;
                // Still empty: with the device written first, the kernel would have been left with
                // a new device and an offset that does not belong to it.
                EXPECT_EQ(read_file("/sys/power/resume"), "");
                // Now the name is gone altogether, which is what a kernel without this file looks
                // like to the function.
                ASSERT_EQ(rmdir("/sys/power/resume_offset"), 0);

                // A kernel without resume_offset takes a partition, not a file.
                log = capture_log([] { EXPECT_EQ(write_resume_config(makedev(8, 2), 0, "/dev/sda2"), 0); });
                EXPECT_NE(log.find("/sys/power/resume_offset is unavailable, skipping writing swap file offset."),
                          std::string::npos)
                        << log;
                EXPECT_EQ(read_file("/sys/power/resume"), "8:2\n");

                // Emptied again, because the successful call above left "8:2" in it.
                write_file("/sys/power/resume", "");
                log = capture_log(
                        [] { EXPECT_EQ(write_resume_config(makedev(8, 1), 4096, "/dev/sda1"), -EOPNOTSUPP); });
                EXPECT_NE(log.find("Can't configure swap file offset 4096, kernel does not support "
                                   "/sys/power/resume_offset. Refusing."),
                          std::string::npos)
                        << log;
                // An offset that cannot be passed on is refused before the device is written. For
                // offset 0 the missing file was harmless, since a partition needs none.
                EXPECT_EQ(read_file("/sys/power/resume"), "");

                // -ENOENT on a writable tmpfs also shows that the write does not create a missing
                // file. The offset is 0, so the missing resume_offset is skipped and the device
                // write is what fails.
                ASSERT_EQ(unlink("/sys/power/resume"), 0);
                log = capture_log([] { EXPECT_EQ(write_resume_config(makedev(8, 2), 0, "/dev/sda2"), -ENOENT); });
                EXPECT_NE(log.find("Failed to write device '/dev/sda2' (8:2) to /sys/power/resume"), std::string::npos)
                        << log;
        });
}

TEST(HibernateUtil, ClearEfiHibernateLocationWithoutEfi) {
        // This test runs outside a sandbox, so on an EFI machine the call would reach the
        // machine's real variables. Without EFI there is nothing to clear, and that counts as
        // success.
        if (access("/sys/firmware/efi/", F_OK) == 0)
                GTEST_SKIP() << "booted through EFI";
        EXPECT_EQ(clear_efi_hibernate_location_and_warn(), 0);
}
