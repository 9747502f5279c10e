// Loop devices on real images: attaching files, regions and memory copies, the ways an attachment can go
// wrong (a refused or careless LOOP_CONFIGURE, refused direct I/O), locks seen from another process, and
// detaching. Every device is ours, made inside a sandbox, and goes when its last user lets go.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "loop-image.h"
#include "loop-util.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "environment.h"
#include "temp-dir.h"

namespace {

using vxtest::run_in_sandbox;
using vxtest::Sandbox;

// A sysfs attribute's first line, "" when unreadable (devices of others come and go meanwhile).
std::string sysfs_line(const std::string &path) {
        // An attribute that is missing, cannot be read or is empty gives "" here, and getline
        // drops the newline, so callers compare with bare strings such as "1". A vanished device
        // then shows up as a failed comparison and not as an error of its own.
        std::string s;
        std::ifstream f{path};
        if (!f || !std::getline(f, s))
                return "";
        return s;
}

// A sysfs attribute of the block device devno.
std::string block_attr(dev_t devno, const std::string &attr) {
        // The path goes by device number, for example /sys/dev/block/7:3/loop/offset, so the same
        // helper serves whole disks and partitions, whatever their nodes are called.
        return sysfs_line("/sys/dev/block/" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno)) + "/" +
                          attr);
}

// Whether any loop device is backed by the file at path now. Other sandboxes may attach files of the same
// name, so the kernel's inode and device numbers decide.
bool attached(const std::string &path) {
        // The file's identity is read once, before the scan. The path must still exist at this
        // point, since its inode and device numbers settle the match.
        struct stat st = vxtest::lstat_of(path);
        for (const std::string &name : vxtest::entries("/sys/block")) {
                // The name is only a cheap first filter that spares opening devices that belong to
                // others. A loop device with nothing bound has no backing_file attribute, reads as
                // "" and is passed over.
                if (!name.starts_with("loop") || sysfs_line("/sys/block/" + name + "/loop/backing_file") != path)
                        continue;
                // Opening the node keeps the device from going away while it is queried, and the
                // descriptor is closed again at the end of each round, so a probe does not hold a
                // device past its own iteration.
                OwnedFd fd{open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
                struct loop_info64 info;
                // If the device was detached between the sysfs read and the open,
                // LOOP_GET_STATUS64 fails and the device counts as not attached, which is the
                // truth by then.
                if (fd && ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0 && info.lo_inode == st.st_ino &&
                    info.lo_device == st.st_dev)
                        return true;
        }
        return false;
}

// The ASSERTs return from this helper only, not from the test that calls it, which is why callers
// wrap it in ASSERT_NO_FATAL_FAILURE.
void make_image(const std::string &path, off_t size) {
        // O_EXCL makes a second image at the same path an error, so a test cannot pick up an
        // earlier file with other contents by mistake.
        OwnedFd fd{open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        ASSERT_TRUE(fd) << strerror(errno);
        // Extending an empty file leaves a hole that reads as zeros: the image takes up next to no
        // space and holds no partition table for the sector size probe to find.
        ASSERT_EQ(ftruncate(fd.get(), size), 0);
}

// Sandboxes that can reach the loop devices; skips where the kernel has none.
void in_loop_sandbox(const std::function<void(Sandbox &)> &body) {
        // GTEST_SKIP returns from this function, so neither the sandbox nor the body runs on a
        // kernel without loop support.
        if (access("/dev/loop-control", F_OK) < 0)
                GTEST_SKIP() << "no /dev/loop-control";
        run_in_sandbox({}, [&](Sandbox &sb) {
                // Whether LOOP_CONFIGURE is usable is remembered between attachments. Clearing
                // that first lets every body start undecided, whatever ran before it.
                loop_configure_reset_for_test();
                body(sb);
        });
}

// Checks how the environment variable overrides the caller's direct I/O flag: a true value adds
// it, a false one strips it, and an unset or unparsable one counts as true.
TEST(LoopDevice, FlagsFollowTheEnvironment) {
        const struct {
                const char *value; // nullptr: unset
                bool direct;
        } cases[] = {{nullptr, true}, {"1", true}, {"yes", true}, {"0", false}, {"no", false}, {"garbage", true}};
        // The variable is changed in a child process, so the values tried here do not leak into
        // the tests that run afterwards.
        vxtest::run_in_child([&] {
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.value ? c.value : "(unset)");
                        vxtest::set_environment({"VEXMORA_LOOP_DIRECT_IO"}, {{"VEXMORA_LOOP_DIRECT_IO", c.value}});
                        uint32_t dio = c.direct ? uint32_t(LO_FLAGS_DIRECT_IO) : 0u;
                        // Both directions are covered. With "no", PARTSCAN | DIRECT_IO comes back
                        // as PARTSCAN alone; with "1", a plain 0 on the next line comes back as
                        // DIRECT_IO although the caller did not ask for it. PARTSCAN passes
                        // through untouched either way.
                        EXPECT_EQ(loop_flags_mangle(LO_FLAGS_PARTSCAN | LO_FLAGS_DIRECT_IO), LO_FLAGS_PARTSCAN | dio);
                        EXPECT_EQ(loop_flags_mangle(0), dio);
                }
        });
}

// Runs each way of attaching through the same checks: first the fields of the returned object,
// then the kernel's view in sysfs, then that letting go detaches. The rows share the image files,
// so each must be detached before the next begins.
TEST(LoopDevice, AttachTable) {
        in_loop_sandbox([](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_image("/tmp/plain.img", 8 << 20));

                // A GPT header at 4096 bytes is what a 4096-byte-sector table leaves.
                vxtest::FsImage gpt;
                // This image uses 512-byte sectors, so its GPT header, which lives in sector 1,
                // starts at byte 512. It serves only as the source of a valid header for the
                // 4096-byte case below.
                if (!vxtest::make_partitioned_image("/tmp/gpt.img", 4 << 20, "gpt", {{2048, 2048, "type=linux"}}, gpt)
                             .empty())
                        VX_SKIP_MISSING_PEER() << "sfdisk failed or is not installed";
                ASSERT_NO_FATAL_FAILURE(make_image("/tmp/gpt4k.img", 8 << 20));
                {
                        // A GPT header is 92 bytes long. Copying it from byte 512 of one image to
                        // byte 4096 of the other puts it where sector 1 begins when sectors are
                        // 4096 bytes, and that position is what the probe has to recognise.
                        std::string header = vxtest::read_file("/tmp/gpt.img").substr(512, 92);
                        OwnedFd fd{open("/tmp/gpt4k.img", O_WRONLY | O_CLOEXEC)};
                        ASSERT_EQ(pwrite(fd.get(), header.data(), header.size(), 4096), ssize_t(header.size()));
                }

                // A file on a read-only mount: read-write is refused with EROFS.
                ASSERT_EQ(mkdir("/tmp/ro", 0755), 0);
                // The mount starts out writable, because the image has to be created on it before
                // the remount makes it read-only.
                ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", 0, nullptr), 0);
                ASSERT_NO_FATAL_FAILURE(make_image("/tmp/ro/ro.img", 4 << 20));
                ASSERT_EQ(mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

                const struct {
                        const char *name, *path;
                        int how; // 0: by path, 1: region of an open file, 2: memory copy
                        // -1 leaves the access mode to the callee: on the read-only mount it has
                        // to end up with a read-only device, where an explicit O_RDWR would insist
                        // on writing.
                        int open_flags;
                        // A size of 0 or UINT64_MAX sets no limit. In the "offset to the end" row
                        // an 8 MiB file attached from 1 MiB on therefore gives a device of 7 MiB.
                        uint64_t offset, size;
                        // 0 takes the default of 512, UINT32_MAX asks for the size to be probed
                        // from the partition table, falling back to 512 when there is none, and
                        // any other value is used as given.
                        uint32_t sector_size;
                        uint32_t want_ssz;
                        uint64_t want_size;
                        bool want_ro;
                } cases[] = {
                        {"whole file", "/tmp/plain.img", 0, O_RDWR, 0, 0, 0, 512, 8 << 20, false},
                        {"read-only explicitly", "/tmp/plain.img", 0, O_RDONLY, 0, 0, 0, 512, 8 << 20, true},
                        {"read-only file, automatic", "/tmp/ro/ro.img", 0, -1, 0, 0, 0, 512, 4 << 20, true},
                        {"sector size 4096 probed", "/tmp/gpt4k.img", 0, O_RDWR, 0, 0, UINT32_MAX, 4096, 8 << 20,
                         false},
                        {"sector size probed, no table", "/tmp/plain.img", 0, O_RDWR, 0, 0, UINT32_MAX, 512, 8 << 20,
                         false},
                        {"sector size given", "/tmp/plain.img", 0, O_RDWR, 0, 0, 2048, 2048, 8 << 20, false},
                        {"offset region", "/tmp/plain.img", 1, O_RDWR, 1 << 20, 2 << 20, 0, 512, 2 << 20, false},
                        {"offset to the end", "/tmp/plain.img", 1, O_RDWR, 1 << 20, UINT64_MAX, 0, 512, 7 << 20, false},
                        {"memory copy", "/tmp/plain.img", 2, O_RDONLY, 0, 0, 0, 512, 8 << 20, true},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        // A new, empty owner for each row: what one row attached cannot be taken
                        // for the result of the next.
                        OwnedLoopDevice d;
                        int r;
                        if (c.how == 0)
                                r = loop_device_make_by_path_at(AT_FDCWD, c.path, c.open_flags, c.sector_size, 0,
                                                                LOCK_SH, inout(d));
                        else if (c.how == 1) {
                                // This descriptor is closed at the end of the branch, before any
                                // of the checks. The kernel holds its own reference to the backing
                                // file, so the device must go on working without it.
                                OwnedFd fd{open(c.path, c.open_flags | O_CLOEXEC)};
                                ASSERT_TRUE(fd);
                                r = loop_device_make(fd.get(), c.open_flags, c.offset, c.size, c.sector_size, 0,
                                                     LOCK_SH, inout(d));
                        } else
                                r = loop_device_make_by_path_memory(c.path, c.open_flags, c.sector_size,
                                                                    LO_FLAGS_DIRECT_IO, LOCK_SH, inout(d));
                        ASSERT_EQ(r, 0) << strerror(-r);
                        ASSERT_TRUE(d);
                        EXPECT_TRUE(d->created);
                        // Not relinquished means that the object still owns the attachment and
                        // will detach it on its last unref, which the end of the loop body relies
                        // on.
                        EXPECT_FALSE(d->relinquished);
                        EXPECT_GE(d->nr, 0);
                        EXPECT_EQ(std::string(d->node), "/dev/loop" + std::to_string(d->nr));
                        EXPECT_EQ(d->sector_size, c.want_ssz);
                        EXPECT_EQ(d->device_size, c.want_size);
                        // LOCK_SH was asked for, so a descriptor holding the lock must be there;
                        // with LOCK_UN there is none, as the by-path opening in a later test
                        // shows.
                        EXPECT_GE(d->lock_fd, 0);

                        // What the kernel itself says about the device.
                        EXPECT_EQ(block_attr(d->devno, "queue/logical_block_size"), std::to_string(c.want_ssz));
                        EXPECT_EQ(block_attr(d->devno, "ro"), c.want_ro ? "1" : "0");
                        EXPECT_EQ(block_attr(d->devno, "loop/offset"), std::to_string(c.offset));
                        EXPECT_EQ(block_attr(d->devno, "loop/autoclear"), "1");
                        if (c.how == 2) {
                                // Direct I/O was requested for the memory copy, yet it must be off
                                // in the resulting device.
                                EXPECT_EQ(block_attr(d->devno, "loop/dio"), "0");
                                // The kernel shows a memfd as "/memfd:NAME (deleted)", so only the
                                // beginning is compared. The name part comes from the last
                                // component of the image's path.
                                EXPECT_TRUE(std::string(d->backing_file).starts_with("/memfd:plain.img"))
                                        << d->backing_file;
                        } else {
                                EXPECT_EQ(std::string(d->backing_file), c.path);
                                EXPECT_EQ(block_attr(d->devno, "loop/backing_file"), c.path);
                                struct stat st = vxtest::lstat_of(c.path);
                                EXPECT_EQ(d->backing_inode, st.st_ino);
                                EXPECT_EQ(d->backing_devno, st.st_dev);
                        }
                        // Detaching has to be complete when this returns, because the check that
                        // follows looks once and does not wait.
                        d.reset();
                        // A memory copy is backed by the memfd and not by the file at this path,
                        // so the check would hold there without proving anything.
                        if (c.how != 2) {
                                EXPECT_FALSE(attached(c.path)) << "still attached";
                        }
                }
                EXPECT_FALSE(attached("/tmp/plain.img"));
        });
}

// A path that cannot back a device must give a plain errno and leave the caller's pointer null, so
// that there is nothing to clean up after a failure.
TEST(LoopDevice, BadBackingFiles) {
        in_loop_sandbox([](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/dir", 0755), 0);
                ASSERT_EQ(mkfifo("/tmp/fifo", 0600), 0);
                const struct {
                        const char *path;
                        int want;
                } cases[] = {{"/tmp/missing", -ENOENT}, {"/tmp/dir", -EISDIR}};
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.path);
                        OwnedLoopDevice d;
                        EXPECT_EQ(loop_device_make_by_path_at(AT_FDCWD, c.path, O_RDONLY, 0, 0, LOCK_UN, inout(d)),
                                  c.want);
                        EXPECT_FALSE(d);
                }
                OwnedLoopDevice d;
                // The memory variant reads the file instead of attaching it, and reports a
                // directory as -EBADF where the direct one says -EISDIR.
                EXPECT_EQ(loop_device_make_by_path_memory("/tmp/dir", O_RDONLY, 0, 0, LOCK_UN, inout(d)), -EBADF);
        });
}

// A whole block device is opened, not looped again; it stays attached when we let go, and so does a device we
// relinquished until its last descriptor closes.
TEST(LoopDevice, OpenedAndRelinquishedDevicesStay) {
        in_loop_sandbox([](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_image("/tmp/a.img", 4 << 20));
                OwnedLoopDevice made;
                ASSERT_EQ(loop_device_make_by_path_at(AT_FDCWD, "/tmp/a.img", O_RDWR, 0, 0, LOCK_UN, inout(made)), 0);

                // Both values stand for the whole device when the offset is 0, so both must take
                // the path that opens the existing device.
                for (uint64_t size : {UINT64_C(0), UINT64_MAX}) {
                        OwnedLoopDevice opened;
                        // The descriptor passed as backing file is that of the loop device itself.
                        // Attaching it again would stack a second loop device on the first; equal
                        // nr and devno below show that this did not happen.
                        ASSERT_EQ(loop_device_make(made->fd, O_RDWR, 0, size, 0, 0, LOCK_SH, inout(opened)), 0);
                        EXPECT_FALSE(opened->created);
                        // An object for a device that it did not create starts out relinquished,
                        // so its destruction at the end of each round leaves the attachment to its
                        // maker.
                        EXPECT_TRUE(opened->relinquished);
                        EXPECT_EQ(opened->nr, made->nr);
                        EXPECT_EQ(opened->devno, made->devno);
                        EXPECT_EQ(std::string(opened->backing_file), "/tmp/a.img");
                        EXPECT_EQ(opened->device_size, uint64_t(4 << 20));
                }
                OwnedLoopDevice by_path;
                ASSERT_EQ(loop_device_open_from_path(made->node, O_RDONLY, LOCK_UN, inout(by_path)), 0);
                EXPECT_EQ(by_path->nr, made->nr);
                EXPECT_LT(by_path->lock_fd, 0);
                by_path.reset();
                EXPECT_TRUE(attached("/tmp/a.img"));

                // Relinquished: our unref leaves it; the kernel's autoclear ends it with the last descriptor.
                OwnedFd user{open(made->node, O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(user);
                loop_device_relinquish(made.get());
                made.reset();
                EXPECT_TRUE(attached("/tmp/a.img"));
                user.reset();
                // Autoclear runs when the last descriptor closes, and another process may have the
                // node open for a moment, so the detachment is polled for: 100 rounds of 10 ms,
                // about one second at most.
                for (int i = 0; i < 100 && attached("/tmp/a.img"); i++)
                        usleep(10000);
                EXPECT_FALSE(attached("/tmp/a.img"));

                // Unrelinquished again: detached by us.
                ASSERT_EQ(loop_device_make_by_path_at(AT_FDCWD, "/tmp/a.img", O_RDWR, 0, 0, LOCK_UN, inout(made)), 0);
                // The two calls must cancel out. If the object stayed relinquished, its unref
                // would leave the detaching to autoclear, whereas the check after the reset
                // expects the device to be gone at once.
                loop_device_relinquish(made.get());
                loop_device_unrelinquish(made.get());
                made.reset();
                EXPECT_FALSE(attached("/tmp/a.img"));
        });
}

// Every way LOOP_CONFIGURE can let us down ends in a correctly configured device.
TEST(LoopDevice, ConfigureFallbacks) {
        const struct {
                const char *name;
                bool refuse_configure; // seccomp makes ioctl(LOOP_CONFIGURE) fail with ENOTTY
                unsigned faults;
                // Whether the failure is remembered against LOOP_CONFIGURE as a whole. Refused
                // direct I/O is not: the call itself works there, and only the one flag has to be
                // given up.
                bool want_unusable;
                // nullptr leaves direct I/O unchecked, since in those rows it depends on what the
                // backing filesystem supports.
                const char *want_dio;
        } cases[] = {
                {"refused", true, 0, true, nullptr},
                {"not honoured", false, LOOP_TEST_NOT_HONOURED, true, nullptr},
                {"direct I/O refused", false, LOOP_TEST_NO_DIRECT_IO, false, "0"},
        };
        if (access("/dev/loop-control", F_OK) < 0)
                GTEST_SKIP() << "no /dev/loop-control";
        // A seccomp filter cannot be removed once it is installed, so each row gets a sandbox of
        // its own instead of all rows sharing one.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                run_in_sandbox({}, [&](Sandbox &) {
                        loop_configure_reset_for_test();
                        ASSERT_NO_FATAL_FAILURE(make_image("/tmp/f.img", 8 << 20));
                        if (c.refuse_configure) {
                                // The filter looks at argument 1 of ioctl, the request code, and
                                // fails only LOOP_CONFIGURE. The other loop requests, which the
                                // fallback depends on, still reach the kernel.
                                ASSERT_EQ(vxtest::install_seccomp_faults(
                                                  {{SYS_ioctl, ENOTTY, 1, 0xffffffff, LOOP_CONFIGURE}}),
                                          0);
                        }
                        loop_test_faults_set(c.faults);
                        OwnedFd fd{open("/tmp/f.img", O_RDWR | O_CLOEXEC)};
                        OwnedLoopDevice d;
                        // Offset, size, sector size and flags all differ from their defaults, so a
                        // setting lost on the way through a fallback shows in one of the sysfs
                        // checks below.
                        ASSERT_EQ(loop_device_make(fd.get(), O_RDWR, 512 << 10, 1 << 20, 4096,
                                                   LO_FLAGS_PARTSCAN | LO_FLAGS_DIRECT_IO, LOCK_EX, inout(d)),
                                  0);
                        // The injected faults end here, so the attachment further down runs
                        // without them and can only go by what was remembered.
                        loop_test_faults_set(0);
                        EXPECT_EQ(loop_configure_unusable_for_test(), c.want_unusable);
                        EXPECT_EQ(d->sector_size, 4096u);
                        EXPECT_EQ(block_attr(d->devno, "queue/logical_block_size"), "4096");
                        EXPECT_EQ(block_attr(d->devno, "loop/offset"), std::to_string(512 << 10));
                        // The limit is in bytes, 1048576 here. It must be set as well as the
                        // offset, or the device would run on to the end of the 8 MiB file and be
                        // 7.5 MiB long.
                        EXPECT_EQ(block_attr(d->devno, "loop/sizelimit"), std::to_string(1 << 20));
                        EXPECT_EQ(block_attr(d->devno, "loop/partscan"), "1");
                        EXPECT_EQ(block_attr(d->devno, "loop/autoclear"), "1");
                        if (c.want_dio) {
                                EXPECT_EQ(block_attr(d->devno, "loop/dio"), c.want_dio);
                        }
                        EXPECT_EQ(d->device_size, uint64_t(1 << 20));
                        d.reset();
                        EXPECT_FALSE(attached("/tmp/f.img"));

                        // Once found unusable it stays so: the next attachment goes the long way at once.
                        if (c.want_unusable) {
                                // The same descriptor serves again, this time without offset or
                                // limit. The result must be the full 8 MiB, with nothing carried
                                // over from the first attachment.
                                ASSERT_EQ(loop_device_make(fd.get(), O_RDWR, 0, 0, 0, 0, LOCK_UN, inout(d)), 0);
                                EXPECT_TRUE(loop_configure_unusable_for_test());
                                EXPECT_EQ(d->device_size, uint64_t(8 << 20));
                        }
                });
        }
}

// A free number that turns out to be bound already (another attacher was faster) costs one attempt: the
// next number is asked for, and the bound device is left alone.
TEST(LoopDevice, BoundDeviceIsSkipped) {
        in_loop_sandbox([](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_image("/tmp/theirs.img", 1 << 20));
                ASSERT_NO_FATAL_FAILURE(make_image("/tmp/ours.img", 1 << 20));
                OwnedLoopDevice theirs;
                ASSERT_EQ(
                        loop_device_make_by_path_at(AT_FDCWD, "/tmp/theirs.img", O_RDWR, 0, 0, LOCK_UN, inout(theirs)),
                        0);
                int bound = theirs->nr;

                // The first LOOP_CTL_GET_FREE answers the bound number, later ones go to the kernel.
                int answered = 0;
                std::thread server;
                std::atomic<int> listener{-1};
                std::atomic<bool> ready{false};
                // The thread is started before the filter is installed, because a thread created
                // later would inherit the filter. It then waits for ready, as the listener
                // descriptor does not exist yet.
                server = std::thread([&] {
                        while (!ready)
                                usleep(1000);
                        for (int i = 0; i < 2; i++)
                                if (vxtest::serve_seccomp_call(listener, [&](const vxtest::SeccompCall &) -> int64_t {
                                            // The first call returns the bound number to the
                                            // caller without entering the kernel; the second is
                                            // let through and yields a number that is really free.
                                            return answered++ == 0 ? bound : vxtest::kSeccompCallContinue;
                                    }) < 0)
                                        break;
                });
                // Only ioctl calls whose argument 1 is LOOP_CTL_GET_FREE are handed to the
                // listener, so the configuring and status requests run undisturbed.
                listener = vxtest::install_seccomp_listener(SYS_ioctl, 1, LOOP_CTL_GET_FREE);
                ASSERT_GE(listener.load(), 0) << strerror(-listener.load());
                // Set only after the listener has been stored, so the server cannot see ready and
                // still pick up the initial -1.
                ready = true;

                OwnedLoopDevice ours;
                int r = loop_device_make_by_path_at(AT_FDCWD, "/tmp/ours.img", O_RDWR, 0, 0, LOCK_UN, inout(ours));
                // The join comes before the ASSERTs: a failed one returns from the lambda, and
                // destroying a std::thread that is still joinable ends the process.
                server.join();
                ASSERT_EQ(r, 0) << strerror(-r);
                // One answer for the bound number and one for the retry. Fewer would mean that the
                // bound number was not tried or not given up.
                EXPECT_EQ(answered, 2);
                EXPECT_NE(ours->nr, bound);
                EXPECT_EQ(block_attr(theirs->devno, "loop/backing_file"), "/tmp/theirs.img");
                EXPECT_EQ(block_attr(ours->devno, "loop/backing_file"), "/tmp/ours.img");
        });
}

// Eight processes attaching eight images each, all at once, never share a device.
TEST(LoopDevice, ConcurrentAttachersGetDistinctDevices) {
        in_loop_sandbox([](Sandbox &) {
                constexpr int kProcs = 8, kImages = 8;
                for (int i = 0; i < kProcs * kImages; i++)
                        ASSERT_NO_FATAL_FAILURE(make_image("/tmp/c" + std::to_string(i) + ".img", 1 << 20));

                // The results pipe carries device numbers to the parent. Nothing is written to the
                // go pipe: its end of file is the signal that releases all children together.
                int results[2], go[2];
                ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
                ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
                std::vector<pid_t> pids;
                for (int p = 0; p < kProcs; p++) {
                        pid_t pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0) {
                                close(go[1]); // so that the parent's close is the end of the pipe
                                // Every device is kept until the parent gives the signal. If a
                                // child released one early, its number could rightly be handed out
                                // again and the duplicate check would mean nothing.
                                std::vector<LoopDevice *> held;
                                for (int i = 0; i < kImages; i++) {
                                        // Each child has its own range of images: child 2 takes
                                        // c16 to c23. Only the loop devices are contended for, not
                                        // the files.
                                        std::string path = "/tmp/c" + std::to_string(p * kImages + i) + ".img";
                                        LoopDevice *d = nullptr;
                                        int r = loop_device_make_by_path_at(AT_FDCWD, path.c_str(), O_RDWR, 0, 0,
                                                                            LOCK_SH, &d);
                                        // One int carries either outcome, as errors are negative
                                        // and device numbers are not. So small a write to a pipe
                                        // is atomic, and numbers from different children do not
                                        // mix.
                                        int v = r < 0 ? r : d->nr;
                                        (void) !write(results[1], &v, sizeof(v));
                                        if (d)
                                                held.push_back(d);
                                }
                                // Blocks until the last write end of the go pipe is closed, since
                                // no byte is sent.
                                char c;
                                (void) !read(go[0], &c, 1);
                                for (LoopDevice *d : held)
                                        loop_device_unref(d);
                                vxtest::exit_child(0);
                        }
                        pids.push_back(pid);
                }
                // With the parent's copy of the write end closed, children that die early lead to
                // an end of file and a failed read below, not to a wait without end.
                close(results[1]);
                std::set<int> seen;
                for (int i = 0; i < kProcs * kImages; i++) {
                        int v;
                        ASSERT_EQ(read(results[0], &v, sizeof(v)), ssize_t(sizeof(v)));
                        EXPECT_GE(v, 0) << strerror(-v);
                        EXPECT_TRUE(seen.insert(v).second) << "loop" << v << " handed out twice";
                }
                // Closed only after all 64 results are in. At that moment every successful
                // attachment is still held, which is what makes the numbers comparable.
                close(go[1]);
                for (pid_t pid : pids) {
                        int status;
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                }
                // The children have been waited for, so their unrefs are done, and not one of the
                // 64 images may still back a device.
                for (int i = 0; i < kProcs * kImages; i++)
                        EXPECT_FALSE(attached("/tmp/c" + std::to_string(i) + ".img")) << i;
        });
}

TEST(LoopDevice, LocksAsAnotherProcessSeesThem) {
        in_loop_sandbox([](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_image("/tmp/l.img", 1 << 20));
                OwnedLoopDevice d;
                ASSERT_EQ(loop_device_make_by_path_at(AT_FDCWD, "/tmp/l.img", O_RDWR, 0, 0, LOCK_SH, inout(d)), 0);
                std::string node = d->node;

                // What a separate process gets with a non-blocking lock of its own descriptor.
                auto other = [&](int op) {
                        // flock locks belong to the open file description. An inherited descriptor
                        // would share ours and not conflict with it, so the child has to open the
                        // node anew.
                        std::string why = vxtest::in_fork([&]() -> std::string {
                                OwnedFd fd{open(node.c_str(), O_RDONLY | O_CLOEXEC)};
                                FORK_CHECK(fd);
                                // LOCK_NB turns a conflict into EWOULDBLOCK at once instead of
                                // hanging the test. A lock that is granted goes away with the
                                // child's descriptor and does not affect the next probe.
                                if (flock(fd.get(), op | LOCK_NB) < 0)
                                        return "locked: " + std::to_string(errno);
                                return "";
                        });
                        return why;
                };
                const struct {
                        const char *name;
                        int ours;
                        // What the other process gets for each kind of lock: "" when it is
                        // granted, else the errno. A shared lock of ours admits other shared locks
                        // but no exclusive one; an exclusive lock admits neither.
                        std::string shared, exclusive;
                } cases[] = {
                        {"shared", LOCK_SH, "", "locked: " + std::to_string(EWOULDBLOCK)},
                        {"exclusive", LOCK_EX, "locked: " + std::to_string(EWOULDBLOCK),
                         "locked: " + std::to_string(EWOULDBLOCK)},
                        {"none", LOCK_UN, "", ""},
                        {"shared again", LOCK_SH | LOCK_NB, "", "locked: " + std::to_string(EWOULDBLOCK)},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        // The rows change one lock in place, so their order matters: shared is
                        // raised to exclusive, then dropped, then taken again after there was
                        // none.
                        ASSERT_EQ(loop_device_flock(d.get(), c.ours), 0);
                        EXPECT_EQ(other(LOCK_SH), c.shared);
                        EXPECT_EQ(other(LOCK_EX), c.exclusive);
                }
                EXPECT_EQ(loop_device_sync(d.get()), 0);
        });
}

TEST(LoopDevice, StatusChanges) {
        in_loop_sandbox([](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_image("/tmp/s.img", 4 << 20));
                OwnedLoopDevice d;
                ASSERT_EQ(loop_device_make_by_path_at(AT_FDCWD, "/tmp/s.img", O_RDWR, 0, 0, LOCK_UN, inout(d)), 0);

                // The return value tells whether anything changed: 0 when the setting was already
                // so, 1 when it was altered. A new device has autoclear on, hence 0 here.
                EXPECT_EQ(loop_device_set_autoclear(d.get(), true), 0);
                EXPECT_EQ(loop_device_set_autoclear(d.get(), false), 1);
                EXPECT_EQ(block_attr(d->devno, "loop/autoclear"), "0");
                EXPECT_EQ(loop_device_set_autoclear(d.get(), false), 0);
                EXPECT_EQ(loop_device_set_autoclear(d.get(), true), 1);
                EXPECT_EQ(block_attr(d->devno, "loop/autoclear"), "1");

                // The kernel's name field has 64 bytes including the terminating NUL, so 63
                // characters are the longest name that fits and 64 must be refused, not cut short.
                std::string n63(63, 'n'), n64(64, 'n');
                const struct {
                        const char *name;
                        // 1 for changed, 0 for already so, or a negative errno. Each result
                        // depends on the row before, as with "image-name" set twice, so the rows
                        // cannot be reordered freely.
                        int want;
                } names[] = {{"image-name", 1}, {"image-name", 0}, {n64.c_str(), -ENOBUFS},
                             {n63.c_str(), 1},  {n63.c_str(), 0},  {nullptr, 1},
                             {nullptr, 0}};
                for (const auto &c : names) {
                        SCOPED_TRACE(c.name ? c.name : "(null)");
                        EXPECT_EQ(loop_device_set_filename(d.get(), c.name), c.want);
                        struct loop_info64 info;
                        ASSERT_EQ(ioctl(d->fd, LOOP_GET_STATUS64, &info), 0);
                        // A refused name leaves nothing new to compare, so the field is checked
                        // only after a success; a null name must read back as "".
                        if (c.want >= 0) {
                                EXPECT_EQ(std::string(reinterpret_cast<char *>(info.lo_file_name)),
                                          c.name ? c.name : "");
                        }
                }

                const struct {
                        // UINT64_MAX keeps the current value, and a size of 0 lifts the limit. The
                        // rows build on each other: the second sets a limit of 1 MiB, the third
                        // moves only the offset to 1 MiB and must keep that limit, and the last
                        // returns to the full 4 MiB.
                        uint64_t offset, size, want_offset, want_size;
                } sizes[] = {
                        {UINT64_MAX, UINT64_MAX, 0, 4 << 20},
                        {UINT64_MAX, 1 << 20, 0, 1 << 20},
                        {1 << 20, UINT64_MAX, 1 << 20, 1 << 20},
                        {1 << 20, 1 << 20, 1 << 20, 1 << 20},
                        {0, 0, 0, 4 << 20},
                };
                for (const auto &c : sizes) {
                        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
                        EXPECT_EQ(loop_device_refresh_size(d.get(), c.offset, c.size), 0);
                        EXPECT_EQ(block_attr(d->devno, "loop/offset"), std::to_string(c.want_offset));
                        // The sysfs size counts units of 512 bytes whatever the sector size is:
                        // 8192 for 4 MiB, 2048 for 1 MiB.
                        EXPECT_EQ(block_attr(d->devno, "size"), std::to_string(c.want_size / 512));
                }
        });
}

// A partition opened directly is resized through its parent; a whole disk opened directly is no partition.
TEST(LoopDevice, PartitionResizedThroughItsParent) {
        in_loop_sandbox([](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_image("/tmp/p.img", 8 << 20));
                OwnedLoopDevice disk;
                // LO_FLAGS_PARTSCAN makes the loop device one that can have partitions, which the
                // next step needs.
                ASSERT_EQ(loop_device_make_by_path_at(AT_FDCWD, "/tmp/p.img", O_RDWR, 0, LO_FLAGS_PARTSCAN, LOCK_UN,
                                                      inout(disk)),
                          0);
                ASSERT_NO_FATAL_FAILURE(vxtest::add_loop_partition(disk->fd, 1, 1 << 20, 2 << 20));
                std::string part = std::string(disk->node) + "p1";
                // The partition's node may appear a little after the kernel has added the
                // partition, so its path is waited for, about one second at most.
                for (int i = 0; i < 100 && access(part.c_str(), F_OK) < 0; i++)
                        usleep(10000);
                OwnedLoopDevice p;
                ASSERT_EQ(loop_device_open_from_path(part.c_str(), O_RDONLY, LOCK_UN, inout(p)), 0);
                // A partition has no loop number and no backing file of its own. The number -1 is
                // what sends the resizing below through the parent disk.
                EXPECT_EQ(p->nr, -1);
                EXPECT_EQ(p->backing_file, nullptr);
                // The first call keeps both values and the second names the geometry that is
                // already there, so both must succeed without a change. The third keeps the start
                // at 1 MiB and grows the size from 2 MiB to 3 MiB, which still fits on the 8 MiB
                // disk.
                EXPECT_EQ(loop_device_refresh_size(p.get(), UINT64_MAX, UINT64_MAX), 0);
                EXPECT_EQ(loop_device_refresh_size(p.get(), 1 << 20, 2 << 20), 0);
                EXPECT_EQ(loop_device_refresh_size(p.get(), UINT64_MAX, 3 << 20), 0);
                // Again in units of 512 bytes: 6144 for the new size, and 2048 for the start,
                // which must not have moved.
                EXPECT_EQ(block_attr(p->devno, "size"), std::to_string((3 << 20) / 512));
                EXPECT_EQ(block_attr(p->devno, "start"), std::to_string((1 << 20) / 512));
                p.reset();

                // The loop device itself opened as a plain block device: not a partition.
                OwnedDevice dev;
                ASSERT_EQ(vx_device_new_from_devnum(dev.put(), 'b', disk->devno), 0);
                OwnedLoopDevice whole;
                ASSERT_EQ(loop_device_open(dev.get(), O_RDONLY, LOCK_UN, inout(whole)), 0);
                whole->nr = -1; // as a disk that is no loop device would be
                // With no loop number the device is treated as a possible partition, and as it is
                // none, the call gives -ENOTTY. That holds when nothing is to change as well as
                // for explicit values, so a whole disk is not reported as resized.
                EXPECT_EQ(loop_device_refresh_size(whole.get(), UINT64_MAX, UINT64_MAX), -ENOTTY);
                EXPECT_EQ(loop_device_refresh_size(whole.get(), 0, 1 << 20), -ENOTTY);
        });
}

} // namespace
