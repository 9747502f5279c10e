// Online resizing of ext4, btrfs and xfs.
#include "resize-fs.h"

#include <errno.h>
#include <inttypes.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

#include "log.h"
#include "string-util.h"

namespace {

// Neither request is in the kernel's exported headers; both are the same on every architecture.
constexpr unsigned long EXT4_IOC_RESIZE_FS_REQUEST = 0x40086610;
constexpr unsigned long XFS_IOC_FSGEOMETRY_V4_REQUEST = 0x8070587c;
constexpr unsigned long XFS_IOC_FSGROWFSDATA_REQUEST = 0x4010586e;

// The kernel fills this by position, so order and widths must stay as they are, although only
// blocksize and imaxpct are read here.
struct XfsGeometryV4 {
        uint32_t blocksize;
        uint32_t rtextsize;
        uint32_t agblocks;
        uint32_t agcount;
        uint32_t logblocks;
        uint32_t sectsize;
        uint32_t inodesize;
        uint32_t imaxpct;
        uint64_t datablocks;
        uint64_t rtblocks;
        uint64_t rtextents;
        uint64_t logstart;
        unsigned char uuid[16];
        uint32_t sunit;
        uint32_t swidth;
        int32_t version;
        uint32_t flags;
        uint32_t logsectsize;
        uint32_t rtsectsize;
        uint32_t dirblocksize;
        uint32_t logsunit;
};
// The size is part of the request number: 0x70 in 0x8070587c is 112. A struct of another size
// would not match the request.
static_assert(sizeof(XfsGeometryV4) == 112);

// One request sets both values, so the inode percentage has to be sent along even when only the
// size is to change.
struct XfsGrowFsData {
        uint64_t newblocks;
        uint32_t imaxpct;
};
// 12 bytes of fields and 4 of padding, the 0x10 in 0x4010586e.
static_assert(sizeof(XfsGrowFsData) == 16);

constexpr uint64_t EXT4_MINIMAL_SIZE = UINT64_C(32) * 1024 * 1024;
constexpr uint64_t BTRFS_MINIMAL_SIZE = UINT64_C(256) * 1024 * 1024;
constexpr uint64_t XFS_MINIMAL_SIZE = UINT64_C(300) * 1024 * 1024;

} // namespace

int resize_fs(int fd, uint64_t sz, uint64_t *ret_size) {
        assert_se(fd >= 0);

        // UINT64_MAX is also what the minimal_size functions return for an unknown file system, so
        // such a result passed on as a size is refused.
        if (sz == 0 || sz == UINT64_MAX)
                return -ERANGE;

        struct statfs sfs;
        if (fstatfs(fd, &sfs) < 0)
                return -errno;

        uint64_t result;
        if (is_fs_type(&sfs, EXT4_SUPER_MAGIC)) {
                if (sz < EXT4_MINIMAL_SIZE)
                        return -ERANGE;
                uint64_t bsize = static_cast<uint64_t>(sfs.f_bsize);
                // ext4 takes a number of blocks. With 4096-byte blocks, 33559432 bytes give 8193
                // blocks, and 33558528 is reported back.
                uint64_t blocks = sz / bsize;
                if (ioctl(fd, EXT4_IOC_RESIZE_FS_REQUEST, &blocks) < 0)
                        return -errno;
                result = blocks * bsize;
        } else if (is_fs_type(&sfs, BTRFS_SUPER_MAGIC)) {
                if (sz < BTRFS_MINIMAL_SIZE)
                        return -ERANGE;
                uint64_t bsize = static_cast<uint64_t>(sfs.f_bsize);
                // Rounded down first, so that the size sent and the size reported are the same
                // number.
                uint64_t size = sz / bsize * bsize;
                // btrfs takes the new size as decimal text in the name field; a plain number
                // without sign or suffix is an absolute size in bytes.
                struct btrfs_ioctl_vol_args args = {};
                (void) snprintf(args.name, sizeof(args.name), "%" PRIu64, size);
                if (ioctl(fd, BTRFS_IOC_RESIZE, &args) < 0)
                        return -errno;
                result = size;
        } else if (is_fs_type(&sfs, XFS_SUPER_MAGIC)) {
                if (sz < XFS_MINIMAL_SIZE)
                        return -ERANGE;
                // The block size comes from the file system's own geometry, because the grow
                // request counts in those blocks. The current inode percentage is read with it and
                // sent back unchanged.
                XfsGeometryV4 geo = {};
                if (ioctl(fd, XFS_IOC_FSGEOMETRY_V4_REQUEST, &geo) < 0)
                        return -errno;
                // Guards the division below.
                if (geo.blocksize == 0)
                        return -EIO;
                XfsGrowFsData data = {
                        .newblocks = sz / geo.blocksize,
                        .imaxpct = geo.imaxpct,
                };
                if (ioctl(fd, XFS_IOC_FSGROWFSDATA_REQUEST, &data) < 0)
                        return -errno;
                result = data.newblocks * geo.blocksize;
        } else
                return -EOPNOTSUPP;

        // Written only after the request succeeded; on an error the caller's variable keeps its
        // value.
        if (ret_size)
                *ret_size = result;
        return 0;
}

uint64_t minimal_size_by_fs_magic(statfs_f_type_t magic) {
        switch (magic) {
        case static_cast<statfs_f_type_t>(EXT4_SUPER_MAGIC):
                return EXT4_MINIMAL_SIZE;
        case static_cast<statfs_f_type_t>(BTRFS_SUPER_MAGIC):
                return BTRFS_MINIMAL_SIZE;
        case static_cast<statfs_f_type_t>(XFS_SUPER_MAGIC):
                return XFS_MINIMAL_SIZE;
        default:
                // Larger than any real size, so a caller comparing a size with the minimum finds
                // an unknown file system too small for everything.
                return UINT64_MAX;
        }
}

// Exact names only: "ext3" is unknown here, while by magic it counts as ext4, since ext2, ext3 and
// ext4 share one magic number.
uint64_t minimal_size_by_fs_name(const char *name) {
        if (streq_ptr(name, "ext4"))
                return EXT4_MINIMAL_SIZE;
        if (streq_ptr(name, "btrfs"))
                return BTRFS_MINIMAL_SIZE;
        if (streq_ptr(name, "xfs"))
                return XFS_MINIMAL_SIZE;
        return UINT64_MAX;
}

// Narrower than what resize_fs() accepts: ext4 can grow while mounted but not shrink, so it gets
// false here.
bool fs_can_online_shrink_and_grow(statfs_f_type_t magic) {
        return magic == static_cast<statfs_f_type_t>(BTRFS_SUPER_MAGIC);
}
