// File-system images on loop devices for tests: made on the host side, attached and mounted only
// inside a sandbox's own mount namespace, detached by the kernel once the last user lets go.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace vxtest {

// An image file with a fresh file system on it, and the host's /dev, both held open so that a
// sandbox (one that pivoted too) can reach them.
struct FsImage {
        OwnedFd image;
        OwnedFd dev_dir;
        std::string fstype;
};

// Makes an image of `size` bytes at path with mkfs.<fstype> (and extra mkfs options). Returns "" or why it
// couldn't.
inline std::string make_fs_image(const std::string &path, const std::string &fstype, off_t size, FsImage &ret,
                                 const std::string &options = "") {
        OwnedFd image{open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (!image || ftruncate(image.get(), size) < 0)
                return "cannot create image file: " + std::string(strerror(errno));
        std::string force = fstype == "btrfs" || fstype == "xfs" ? "-f" : "-F";
        std::string cmd = "mkfs." + fstype + " -q " + force + " " + options + " '" + path + "' >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
                return "mkfs." + fstype + " failed or is not installed";
        OwnedFd dev{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!dev)
                return "cannot open /dev";
        ret = FsImage{std::move(image), std::move(dev), fstype};
        return "";
}

// An image of `size` zero bytes without a file system, for loop devices that get their partitions from
// add_loop_partition(). Returns "" or why it couldn't.
inline std::string make_blank_image(const std::string &path, off_t size, FsImage &ret) {
        OwnedFd image{open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (!image || ftruncate(image.get(), size) < 0)
                return "cannot create image file: " + std::string(strerror(errno));
        OwnedFd dev{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!dev)
                return "cannot open /dev";
        ret = FsImage{std::move(image), std::move(dev), ""};
        return "";
}

// Inside a sandbox: attaches the image to a free loop device that detaches itself once unused (flags:
// more LO_FLAGS_*, such as LO_FLAGS_PARTSCAN; a logical block size, 0 for the default). Records a failure,
// or a skip when the kernel refuses loop devices.
inline void attach_fs_image(const FsImage &img, std::string &ret_node, OwnedFd &ret_loop, unsigned flags = 0,
                            unsigned block_size = 0) {
        OwnedFd ctl{openat(img.dev_dir.get(), "loop-control", O_RDWR | O_CLOEXEC)};
        if (!ctl)
                GTEST_SKIP() << "no loop devices: " << strerror(errno);

        for (int attempt = 0; attempt < 64; attempt++) {
                int n = ioctl(ctl.get(), LOOP_CTL_GET_FREE);
                ASSERT_GE(n, 0) << strerror(errno);
                std::string name = "loop" + std::to_string(n);
                OwnedFd fd{openat(img.dev_dir.get(), name.c_str(), O_RDWR | O_CLOEXEC)};
                ASSERT_TRUE(fd) << strerror(errno);
                struct loop_config config = {};
                config.fd = img.image.get();
                config.info.lo_flags = LO_FLAGS_AUTOCLEAR | flags;
                config.block_size = block_size;
                if (ioctl(fd.get(), LOOP_CONFIGURE, &config) == 0) {
                        ret_node = "/dev/" + name;
                        ret_loop = std::move(fd);
                        return;
                }
                ASSERT_EQ(errno, EBUSY) << strerror(errno); // taken by someone else meanwhile
        }
        FAIL() << "no free loop device";
}

// Adds partition `number` of `length` bytes at `start` to a loop device attached with LO_FLAGS_PARTSCAN.
// No partition table is involved, so the kernel needs no parser for one; the partition goes when the
// device is detached.
inline void add_loop_partition(int loop_fd, int number, long long start, long long length) {
        struct blkpg_partition part = {};
        part.start = start;
        part.length = length;
        part.pno = number;
        struct blkpg_ioctl_arg arg = {};
        arg.op = BLKPG_ADD_PARTITION;
        arg.datalen = sizeof(part);
        arg.data = &part;
        ASSERT_EQ(ioctl(loop_fd, BLKPG, &arg), 0) << "adding partition " << number << ": " << strerror(errno);
}

// A partition of a disk image: where it lies, in 512-byte sectors, and the rest of its sfdisk line ("type=…").
struct ImagePartition {
        long long start, size;
        std::string sfdisk;
};

// A blank image of `size` bytes (make_blank_image) with a partition table of the sfdisk label ("gpt", "dos")
// holding parts. Returns "" or why it couldn't.
inline std::string make_partitioned_image(const std::string &path, off_t size, const std::string &label,
                                          const std::vector<ImagePartition> &parts, FsImage &ret) {
        if (std::string why = make_blank_image(path, size, ret); !why.empty())
                return why;
        std::string script = "label: " + label + "\n";
        for (const ImagePartition &p : parts)
                script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.size) + ", " + p.sfdisk +
                          "\n";
        write_file(path + ".sfdisk", script);
        int status = 0;
        run_command("sfdisk -q '" + path + "' <'" + path + ".sfdisk' >/dev/null 2>&1", &status);
        return status == 0 ? "" : "sfdisk failed or is not installed";
}

// Inside a sandbox: attaches the image and adds its partitions as parts lists them (the kernel need not read
// the table). Returns their nodes, or nothing after a skip.
inline void attach_partitioned_image(const FsImage &img, const std::vector<ImagePartition> &parts, OwnedFd &ret_loop,
                                     std::vector<std::string> &ret_nodes) {
        std::string node;
        ASSERT_NO_FATAL_FAILURE(attach_fs_image(img, node, ret_loop, LO_FLAGS_PARTSCAN));
        if (!ret_loop)
                return; // skipped
        for (size_t i = 0; i < parts.size(); i++) {
                ASSERT_NO_FATAL_FAILURE(
                        add_loop_partition(ret_loop.get(), int(i + 1), parts[i].start * 512, parts[i].size * 512));
                ret_nodes.push_back(node + "p" + std::to_string(i + 1));
        }
}

// Inside a sandbox: attaches the image (attach_fs_image) and mounts it at target (created). It is mounted
// by the device's /dev path where that is visible (btrfs keeps the path it was mounted from as its
// device's name), else, after pivot_root, through our descriptor of the device.
inline void mount_fs_image(const FsImage &img, const std::string &target) {
        std::string node;
        OwnedFd loop;
        ASSERT_NO_FATAL_FAILURE(attach_fs_image(img, node, loop));
        if (!loop)
                return; // skipped

        // Closing our descriptor afterwards leaves the mount as the last user: its end detaches it.
        ASSERT_EQ(mkdir(target.c_str(), 0755) == 0 || errno == EEXIST, true) << strerror(errno);
        std::string source = access(node.c_str(), F_OK) == 0 ? node : "/proc/self/fd/" + std::to_string(loop.get());
        ASSERT_EQ(mount(source.c_str(), target.c_str(), img.fstype.c_str(), 0, nullptr), 0)
                << "mount " << img.fstype << ": " << strerror(errno);
}

} // namespace vxtest
