// Disk images: their sector size and the file systems on their partitions.
#include "dissect-image.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "alloc-util.h"
#include "blkid-util.h"
#include "blockdev-util.h"
#include "device-private.h"
#include "env-util.h"
#include "fd-util.h"
#include "gpt.h"
#include "hexdecoct.h"
#include "import-util.h"
#include "log.h"
#include "memory-util.h"
#include "mountpoint-util.h"
#include "os-util.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "vexmora/vx-json.h"

// Reads the first 8 KiB and tests for a GPT header signature at each candidate sector size.
// Returns 1 when one size matches, 0 with *ret set to 512 when none does, and a negative errno on
// failure. A caller that needs to tell a found size from the fallback must look at the return
// value, not at *ret.
int probe_sector_size(int fd, uint32_t *ret) {
        assert_return(fd >= 0, -EBADF);
        assert_return(ret, -EINVAL);

        // The primary header lies at LBA 1 of whatever size the image was made for.
        static const uint32_t sizes[] = {512, 1024, 2048, 4096};
        // Twice the largest candidate size, so that a header at byte 4096 still lies inside the
        // buffer.
        constexpr size_t want = 8192;
        uint8_t buf[want];
        size_t n = 0;
        // pread may deliver less than asked, so the loop goes on until the buffer is full or the
        // file ends. A negative result with EINTR is retried at the same position because n has
        // not moved.
        while (n < want) {
                ssize_t k = pread(fd, buf + n, want - n, static_cast<off_t>(n));
                if (k < 0) {
                        if (errno == EINTR)
                                continue;
                        return -errno;
                }
                if (k == 0)
                        break;
                n += static_cast<size_t>(k);
        }

        uint32_t found = 0;
        // Shorter images skip the search altogether, which keeps the loop from testing bytes that
        // were not read. A 6000-byte file therefore gets 512 and return value 0, even if a
        // signature sits at byte 512.
        if (n == want)
                for (uint32_t sz : sizes) {
                        if (!gpt_header_has_signature(buf + sz))
                                continue;
                        // A second hit makes the answer ambiguous: with signatures at both 512 and
                        // 4096 the loop first sets found to 512, then refuses with -ENOTUNIQ. That
                        // is why it does not stop at the first match.
                        if (found != 0) {
                                log_debug("Detected valid partition table at offsets matching multiple sector sizes, "
                                          "refusing.");
                                return -ENOTUNIQ;
                        }
                        found = sz;
                }
        if (found != 0) {
                log_debug("Determined sector size %u based on discovered partition table.", found);
                *ret = found;
                return 1;
        }

        log_debug("Couldn't find any partition table to derive sector size of.");
        *ret = 512;
        return 0;
}

// For a block device the size comes from the device itself, while other descriptors go through the
// signature search above. The return value is passed on unchanged, so for a file 0 still means the
// 512 fallback.
int probe_sector_size_prefer_ioctl(int fd, uint32_t *ret) {
        assert_return(fd >= 0, -EBADF);
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (S_ISBLK(st.st_mode))
                return blockdev_get_sector_size(fd, ret);
        return probe_sector_size(fd, ret);
}

// Takes either an open descriptor or a path; fd wins when both are given, and path then serves for
// log messages. Offset and size are in bytes, with UINT64_MAX as size meaning up to the end.
// Returns 1 with a string the caller must free, 0 with a null type when nothing was recognised,
// and -EUCLEAN when several signatures compete.
int probe_filesystem_full(int fd, const char *path, uint64_t offset, uint64_t size, char **ret_fstype) {
        assert_return(fd >= 0 || path, -EINVAL);
        assert_return(ret_fstype, -EINVAL);

        OwnedFd opened;
        if (fd < 0) {
                // O_NONBLOCK keeps the open from hanging on something like a FIFO, and O_NOCTTY
                // keeps a terminal from becoming the controlling one. The descriptor belongs to
                // opened, so it is closed on every return path, whereas a descriptor passed in by
                // the caller stays open.
                opened.reset(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
                if (!opened)
                        return -errno;
                fd = opened.get();
        }
        OwnedStr fd_path;
        if (!path) {
                (void) fd_get_path(fd, fd_path.put());
                path = fd_path ? fd_path.get() : "(unknown)";
        }

        // Has to be handled before the probe is set up, because libblkid reads a size of 0 as "to
        // the end of the device" and would look at whatever follows an empty partition.
        if (size == 0) {
                log_debug("No type detected on partition %s", path);
                *ret_fstype = nullptr;
                return 0;
        }

        OwnedBlkidProbe probe{blkid_new_probe()};
        if (!probe)
                return -ENOMEM;

        // Partitions that were just written through the whole disk may still be stale in its cache.
        if (offset != 0 && ioctl(fd, BLKFLSBUF, 0) < 0)
                log_debug_errno(-errno, "Failed to flush block device cache, ignoring: %m");

        // libblkid can fail without setting errno. Clearing it first makes sure that a value left
        // by an earlier call, such as the flush above, is not reported as the cause; if it is
        // still 0 afterwards, a fixed error code is used.
        errno = 0;
        if (blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                   size == UINT64_MAX ? 0 : static_cast<blkid_loff_t>(size)) != 0)
                return errno > 0 ? -errno : -ENOMEM;

        blkid_probe_enable_superblocks(probe.get(), 1);
        // Asks for the type alone, as no other superblock value is looked up below.
        blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE);

        errno = 0;
        int r = blkid_do_safeprobe(probe.get());
        // The probe gives 0 for one result, 1 for none, -2 for conflicting signatures and another
        // negative value for an error. The conflict gets its own code, -EUCLEAN, so that
        // dissect_log_error can tell it from an I/O failure.
        if (r == -2) {
                log_debug("Results ambiguous for partition %s", path);
                return -EUCLEAN;
        }
        if (r < 0) {
                int e = errno > 0 ? -errno : -EIO;
                return log_debug_errno(e, "Failed to probe partition %s: %m", path);
        }

        const char *type = nullptr;
        if (r == 1 || blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) < 0 || !type) {
                log_debug("No type detected on partition %s", path);
                *ret_fstype = nullptr;
                return 0;
        }

        // The looked-up string belongs to the probe and goes away with it on return, hence the
        // copy.
        char *copy = strdup(type);
        if (!copy)
                return -ENOMEM;
        log_debug("Probed fstype '%s' on partition %s.", copy, path);
        *ret_fstype = copy;
        return 1;
}

// Returns 1 if the type may be mounted, 0 if not, and a negative errno if the variable can't be
// split. Callers must compare with 0 rather than treat the result as a plain bool, since an error
// is non-zero too.
int dissect_fstype_ok(const char *fstype) {
        assert_return(fstype, -EINVAL);

        bool ok;
        // The variable replaces the built-in list rather than adding to it: with "ext4:xfs" set,
        // btrfs is refused although it is listed below. secure_getenv ignores the variable in
        // programs that run with raised privileges, such as setuid ones.
        if (const char *e = secure_getenv("VEXMORA_DISSECT_FILE_SYSTEMS")) {
                OwnedStrv l;
                if (int r = strv_split_full(l.put(), e, ":", EXTRACT_PLAIN_BACKSLASH); r < 0)
                        return r;
                ok = strv_contains(l.get(), fstype);
        } else {
                static const char *const allowed[] = {"btrfs", "erofs", "ext4", "f2fs", "squashfs", "vfat", "xfs"};
                ok = false;
                for (const char *a : allowed)
                        ok = ok || strcmp(a, fstype) == 0;
        }
        if (!ok)
                log_debug("File system type '%s' is not allowed to be mounted as result of automatic dissection.",
                          fstype);
        return ok;
}

// The first entry with a non-empty string wins, so an empty entry for a designator does not hide a
// later one that has text. The returned pointer belongs to the list and must be copied if it is to
// outlive it, as strdup_or_null does for the partition records.
const char *mount_options_from_designator(const MountOptions *options, PartitionDesignator designator) {
        for (const MountOptions *m = options; m; m = m->next)
                if (m->designator == designator && !isempty(m->options))
                        return m->options;
        return nullptr;
}

// Expects the head of the list, because it walks forward through next and would leave earlier
// entries allocated. It returns null so that a caller can clear its pointer in the same statement.
MountOptions *mount_options_free_all(MountOptions *options) {
        while (options) {
                MountOptions *next = options->next;
                free(options->options);
                free(options);
                options = next;
        }
        return nullptr;
}

// Copies the options string and adds the entry at the end of the list, which keeps the order that
// mount_options_from_designator depends on. A null string is allowed and is stored as null. On
// failure the list is left as it was.
int mount_options_append(MountOptions **list, PartitionDesignator designator, const char *options) {
        assert_return(list, -EINVAL);

        OwnedStr copy;
        if (options && !(copy = OwnedStr{strdup(options)}))
                return -ENOMEM;
        auto *m = static_cast<MountOptions *>(calloc(1, sizeof(MountOptions)));
        if (!m)
                return -ENOMEM;
        m->designator = designator;
        m->options = copy.release();

        // The first entry becomes the head; calloc has already left its next and prev null.
        if (!*list) {
                *list = m;
                return 0;
        }
        MountOptions *tail = *list;
        while (tail->next)
                tail = tail->next;
        tail->next = m;
        m->prev = tail;
        return 0;
}

// Builds the copy in a local owner and hands it out at the end, so an allocation failure halfway
// frees the partial list and leaves *ret untouched. A null source gives a null copy and success.
int mount_options_dup(const MountOptions *source, MountOptions **ret) {
        assert_return(ret, -EINVAL);

        OwnedMountOptions copy;
        MountOptions *tail = nullptr;
        for (const MountOptions *m = source; m; m = m->next) {
                // Appending at the remembered tail keeps the copy linear in the list's length.
                MountOptions *head = tail;
                // With a tail at hand, a temporary pointer to it is passed as the list. Append
                // sees a non-empty list whose last entry is that tail and links the new one right
                // behind it. Only the first round passes the real head, which is still null then.
                if (int r = mount_options_append(tail ? &head : copy.put(), m->designator, m->options); r < 0)
                        return r;
                tail = tail ? tail->next : copy.get();
        }
        *ret = copy.release();
        return 0;
}

// Image records

static void dissected_partition_init(DissectedPartition *p) {
        *p = DissectedPartition{};
        // Zero would be a valid descriptor, architecture or offset, so these fields need explicit
        // "unset" values. UINT64_MAX as offset is what probe_partition_file_systems tests to learn
        // whether the place of a partition is known.
        p->partno = -1;
        p->architecture = _ARCHITECTURE_INVALID;
        p->mount_node_fd = -EBADF;
        p->fsmount_fd = -EBADF;
        p->size = UINT64_MAX;
        p->offset = UINT64_MAX;
}

// Frees what the record owns and puts it back into its initial state, so it can be refilled or
// released again without freeing anything twice. The functions that fill a record call it first,
// which also clears found and ignored.
void dissected_partition_done(DissectedPartition *p) {
        if (!p)
                return;
        free(p->fstype);
        free(p->node);
        free(p->label);
        free(p->decrypted_node);
        free(p->decrypted_fstype);
        free(p->mount_options);
        safe_close(p->mount_node_fd);
        safe_close(p->fsmount_fd);
        dissected_partition_init(p);
}

// Creates an empty record; the image itself is not opened or read. The path serves only to derive
// a name, and null leaves the image unnamed. The caller owns the result and releases it with
// dissected_image_unref.
int dissected_image_new(const char *path, DissectedImage **ret) {
        assert_return(ret, -EINVAL);

        OwnedStr name;
        if (path) {
                OwnedStr filename;
                if (int r = path_extract_filename(path, filename.put()); r < 0)
                        return r;
                if (int r = raw_strip_suffixes(filename.get(), name.put()); r < 0)
                        return r;
                if (!image_name_is_valid(name.get())) {
                        log_debug("Image name %s is not valid, ignoring.", name.get());
                        // An unusable name is no reason to refuse the image: image_name simply
                        // stays null.
                        name.reset();
                }
        }

        auto *m = static_cast<DissectedImage *>(calloc(1, sizeof(DissectedImage)));
        if (!m)
                return -ENOMEM;
        // The zeroed memory from calloc is not yet a valid empty state: without this loop,
        // releasing the image would close descriptor 0 for each partition.
        for (DissectedPartition &p : m->partitions)
                dissected_partition_init(&p);
        m->image_name = name.release();
        m->has_init_system = -1;
        *ret = m;
        return 0;
}

// Releases the image with everything it owns, and accepts null. Despite the name there is no count
// here: one call frees the record. The null result lets the caller reset its pointer in the same
// statement.
DissectedImage *dissected_image_unref(DissectedImage *m) {
        if (!m)
                return nullptr;
        for (DissectedPartition &p : m->partitions)
                dissected_partition_done(&p);
        // After the partitions: their descriptors no longer hold the devices open.
        decrypted_image_unref(m->decrypted_image);
        // Drops the reference that dissect_loop_device took. It is null for images dissected from
        // a file.
        loop_device_unref(m->loop);
        free(m->image_name);
        free(m->hostname);
        strv_free(m->machine_info);
        strv_free(m->os_release);
        strv_free(m->initrd_release);
        strv_free(m->etcpack_release);
        strv_free(m->layerpack_release);
        free(m);
        return nullptr;
}

// Gives up the descriptors and the loop device but keeps what was learned, such as node names,
// types and UUIDs, so the record can still be read afterwards.
void dissected_image_close(DissectedImage *m) {
        if (!m)
                return;
        for (DissectedPartition &p : m->partitions) {
                // Storing the result marks the field as closed. Otherwise dissected_image_unref
                // would later close the same number again, which by then might belong to another
                // open file.
                p.mount_node_fd = safe_close(p.mount_node_fd);
                p.fsmount_fd = safe_close(p.fsmount_fd);
        }
        m->loop = loop_device_unref(m->loop);
}

Architecture dissected_image_architecture(const DissectedImage *m) {
        assert_return(m, _ARCHITECTURE_INVALID);
        const DissectedPartition &root = m->partitions[PARTITION_ROOT], &usr = m->partitions[PARTITION_USR];
        // A root found without GPT type information has no architecture, so the search moves on to
        // /usr rather than stopping here.
        if (root.found && root.architecture >= 0)
                return root.architecture;
        if (usr.found)
                return usr.architecture;
        return _ARCHITECTURE_INVALID;
}

// Partition nodes

int make_partition_devname(const char *whole, uint64_t diskseq, int nr, DissectImageFlags flags, char **ret) {
        assert_return(whole, -EINVAL);
        assert_return(ret, -EINVAL);
        // Partition numbers start at 1 and a negative number asks for the whole device, so 0 can
        // only be a mistake in the caller.
        assert_se(nr != 0);

        // A name based on the disk sequence number keeps pointing at this very image, whereas
        // /dev/loop0 may be attached to another one later. Without a sequence number, as for image
        // files, the plain name is used.
        if ((flags & DISSECT_IMAGE_DISKSEQ_NAMES) && diskseq != 0) {
                OwnedDevice dev;
                int r = vx_device_new_from_devname(dev.put(), whole);
                if (r >= 0) {
                        r = device_get_property_bool(dev.get(), "ID_IGNORE_DISKSEQ");
                        // A device without the property has not opted out, so a missing entry
                        // counts as false. Other errors lead to the plain name below, and so does
                        // a property set to true.
                        if (r == -ENOENT)
                                r = 0;
                }
                if (r < 0)
                        log_debug_errno(
                                r, "Failed to determine if diskseq should be used for %s, assuming no, ignoring: %m",
                                whole);
                else if (r == 0) {
                        char *s = nullptr;
                        int k = nr < 0 ? asprintf(&s, "/dev/disk/by-diskseq/%" PRIu64, diskseq)
                                       : asprintf(&s, "/dev/disk/by-diskseq/%" PRIu64 "-part%i", diskseq, nr);
                        if (k < 0)
                                return -ENOMEM;
                        *ret = s;
                        return 0;
                }
        }

        if (nr < 0)
                return strdup_to(ret, whole);
        // The empty string must be caught here, as the next step reads the character before the
        // terminator.
        if (isempty(whole))
                return -EINVAL;

        char *s = nullptr;
        // A "p" separates the number when the device name itself ends in a digit: /dev/loop0 with
        // partition 1 becomes /dev/loop0p1, while /dev/sda becomes /dev/sda1. Without it, loop0
        // and 1 would run together as loop01.
        bool digit = ascii_isdigit(whole[strlen(whole) - 1]);
        if (asprintf(&s, "%s%s%i", whole, digit ? "p" : "", nr) < 0)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// Opens a node and proves that it belongs to the given loop device before handing out the
// descriptor, which the caller then owns. A mismatch gives -ENXIO. The check is done on the open
// descriptor, so a later change of the name in /dev does not affect the result.
int open_partition(const char *node, bool is_partition, const LoopDevice *loop) {
        assert_return(node, -EINVAL);
        assert_return(loop, -EINVAL);

        OwnedFd fd{open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
        if (!fd)
                return -errno;

        OwnedDevice dev;
        // For a partition the lookup climbs to the disk that contains it, because loop->devno is
        // the number of the whole device. For the whole device no such step is needed.
        if (int r = block_device_new_from_fd(
                    fd.get(), is_partition ? BLOCK_DEVICE_LOOKUP_WHOLE_DISK : BlockDeviceLookupFlags{}, dev.put());
            r < 0)
                return r;
        dev_t devnum;
        if (int r = vx_device_get_devnum(dev.get(), &devnum); r < 0)
                return r;
        // Catches a node name that has come to mean a partition of some other disk.
        if (devnum != loop->devno)
                return -ENXIO;

        uint64_t diskseq = 0;
        // Device numbers are reused once a loop device is detached, so an equal number may still
        // mean a different image. The sequence number tells the two apart; when the loop record
        // has none, this check is skipped.
        if (loop->diskseq != 0) {
                if (int r = fd_get_diskseq(fd.get(), &diskseq); r < 0)
                        return r;
                if (diskseq != loop->diskseq)
                        return -ENXIO;
        }

        log_debug("Opened %s (fd=%i, whole_block_devnum=%u:%u, diskseq=%" PRIu64 ").", node, fd.get(), major(devnum),
                  minor(devnum), diskseq);
        return fd.release();
}

// Policy checks

int image_policy_may_use(const ImagePolicy *policy, PartitionDesignator designator) {
        // Returns 1 if a partition that exists may be used, 0 if the policy says to pass over it,
        // and -ERFKILL if the policy says it must not exist. It is meant to be called for a
        // partition that was actually seen.
        PartitionPolicyFlags f = image_policy_get_exhaustively(policy, designator);
        if (f < 0)
                return f;
        const char *name = partition_designator_to_string(designator);
        if ((f & _PARTITION_POLICY_USE_MASK) == PARTITION_POLICY_ABSENT)
                return log_debug_errno(
                        -ERFKILL, "Partition of designator '%s' exists, but not allowed by policy, refusing.", name);
        // The "absent" bit is masked out first, so a policy that permits both "unused" and
        // "absent" also ends up here. If a usable kind such as verity is permitted as well, the
        // comparison fails and the partition is used.
        if ((f & (_PARTITION_POLICY_USE_MASK & ~PARTITION_POLICY_ABSENT)) == PARTITION_POLICY_UNUSED) {
                log_debug("Partition of designator '%s' exists, and policy dictates to ignore it, doing so.", name);
                return 0;
        }
        return 1;
}

int image_policy_check_partition_flags(const ImagePolicy *policy, PartitionDesignator designator, uint64_t gpt_flags) {
        PartitionPolicyFlags f = image_policy_get_exhaustively(policy, designator);
        if (f < 0)
                return f;

        const struct {
                uint64_t bit;
                PartitionPolicyFlags mask, off, on;
                const char *word;
        } checks[] = {
                {GPT_FLAG_READ_ONLY, _PARTITION_POLICY_READ_ONLY_MASK, PARTITION_POLICY_READ_ONLY_OFF,
                 PARTITION_POLICY_READ_ONLY_ON, "read-only"},
                {GPT_FLAG_GROWFS, _PARTITION_POLICY_GROWFS_MASK, PARTITION_POLICY_GROWFS_OFF,
                 PARTITION_POLICY_GROWFS_ON, "growfs"},
        };
        // A policy objects only if it names exactly the opposite state. With the read-only bit set
        // and only "off" allowed, the result is -ERFKILL; if both states are allowed, want equals
        // neither c.off nor c.on and the partition passes.
        for (auto &c : checks) {
                bool set = gpt_flags & c.bit;
                PartitionPolicyFlags want = static_cast<PartitionPolicyFlags>(f & c.mask);
                if ((set && want == c.off) || (!set && want == c.on))
                        return log_debug_errno(
                                -ERFKILL, "Partition %s has '%s' flag incorrectly set (must be %s, is %s), refusing.",
                                partition_designator_to_string(designator), c.word, set ? "0" : "1", set ? "1" : "0");
        }
        return 0;
}

int image_policy_check_protection(const ImagePolicy *policy, PartitionDesignator designator,
                                  PartitionPolicyFlags found_flags) {
        PartitionPolicyFlags f = image_policy_get_exhaustively(policy, designator);
        if (f < 0)
                return f;
        // Both sides are sets, and one common bit is enough. Callers may thus pass several
        // possibilities while the exact state is not yet known: encrypted|unprotected passes a
        // policy of "encrypted" here, and the later probe narrows it down.
        if ((found_flags & f) != 0)
                return 0;

        OwnedStr found, required;
        (void) partition_policy_flags_to_string(found_flags, true, found.put());
        (void) partition_policy_flags_to_string(f, true, required.put());
        return log_debug_errno(-ERFKILL, "Partition %s discovered with policy '%s' but '%s' was required, refusing.",
                               partition_designator_to_string(designator), found ? found.get() : "(null)",
                               required ? required.get() : "(null)");
}

// Dissection

namespace {

constexpr vx_id128_t kVarTypeUuid = {
        {0x4d, 0x21, 0xb0, 0x16, 0xb5, 0x34, 0x45, 0xc2, 0xa9, 0xfb, 0x5c, 0x16, 0xe0, 0x91, 0xfd, 0x2d}};
constexpr vx_id128_t kLinuxGenericTypeUuid = {
        {0x0f, 0xc6, 0x3d, 0xaf, 0x84, 0x83, 0x47, 0x72, 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}};

// Turns the errno left by a libblkid call into a return value, with a fallback for failures that
// did not set it. It is meaningful only if errno was cleared right before that call.
int errno_or(int fallback) {
        return errno > 0 ? -errno : fallback;
}

// Null in gives null out and is no error. A failed copy sets *oom and leaves it alone otherwise,
// so several copies can be made in a row and checked once.
char *strdup_or_null(const char *s, bool *oom) {
        if (!s)
                return nullptr;
        char *c = strdup(s);
        if (!c)
                *oom = true;
        return c;
}

// Reports the attribute bits that mean nothing for the partition; false when no-auto says to leave it.
bool gpt_flags_usable(uint64_t pflags, uint64_t known, const char *node) {
        // Bits that are common on GPT partitions and harmless to the result are left out of the
        // report. The others are logged one by one, but they do not make the partition unusable.
        uint64_t unexpected = pflags & ~(known | GPT_FLAG_REQUIRED_PARTITION | GPT_FLAG_NO_BLOCK_IO_PROTOCOL |
                                         GPT_FLAG_LEGACY_BIOS_BOOTABLE);
        for (unsigned bit = 0; bit < 64; bit++)
                if (unexpected & (UINT64_C(1) << bit))
                        log_debug("Unexpected partition flag %llu set on %s!",
                                  static_cast<unsigned long long>(UINT64_C(1) << bit), node);
        return !(pflags & GPT_FLAG_NO_AUTO);
}

// Orders architectures by how well they suit this machine: native before secondary before the
// rest, where partitions without an architecture rank 0 too.
int architecture_rank(Architecture a) {
        if (a == NATIVE_ARCHITECTURE)
                return 2;
        if (a == SECONDARY_ARCHITECTURE)
                return 1;
        return 0;
}

// Whether a new partition of the same designator should replace the one already found.
bool partition_is_better(const DissectedPartition &old, PartitionDesignator d, Architecture arch, const char *label) {
        // The architecture decides first. Within the same one, or between two foreign ones, only
        // versioned designators are replaced, and only by a higher label: of "os_1" and "os_2" the
        // latter wins in whatever order they appear. Equal labels and unversioned designators keep
        // the partition found first.
        int a = architecture_rank(old.architecture), b = architecture_rank(arch);
        if (old.architecture == arch || (a == 0 && b == 0))
                return partition_designator_is_versioned(d) && strverscmp_improved(label, old.label) > 0;
        return b > a;
}

// The caller's verity settings as dissection reads them.
struct VerityView {
        // Borrowed from the caller and possibly null, in which case each of the questions below is
        // answered with false.
        const VeritySettings *v;
        // A negative designator means that the caller did not say whether the settings are for
        // root or /usr, so both this and the next method accept it.
        bool root_or_unset() const { return v && (v->designator < 0 || v->designator == PARTITION_ROOT); }
        bool usr_or_unset() const { return v && (v->designator < 0 || v->designator == PARTITION_USR); }
        bool has_hash() const { return v && v->root_hash; }
        bool has_data() const { return v && v->data_path; }
};

// Partition UUIDs derived from the root hash. A null UUID means there is no expectation, and
// gpt_candidate then accepts any partition of that type.
struct ExpectedUuids {
        vx_id128_t root, root_verity, usr, usr_verity;
};

int split_root_hash(const VeritySettings *verity, ExpectedUuids *ret) {
        *ret = ExpectedUuids{};
        if (!verity || !verity->root_hash)
                return 0;
        // Anything shorter could not fill one UUID, and the copy from the end of the hash would
        // start before its first byte.
        if (verity->root_hash_size < sizeof(vx_id128_t))
                return -EINVAL;
        const uint8_t *h = static_cast<const uint8_t *>(verity->root_hash);
        vx_id128_t data, hash;
        // The data partition carries the first 16 bytes of the hash as its UUID and the hash
        // partition the last 16. For a 32-byte hash these are bytes 0 to 15 and 16 to 31; for a
        // hash of exactly 16 bytes both are the same.
        memcpy(data.bytes, h, sizeof(data.bytes));
        memcpy(hash.bytes, h + verity->root_hash_size - sizeof(hash.bytes), sizeof(hash.bytes));
        // An all-zero half would read as "no expectation" in gpt_candidate and switch the UUID
        // match off, so such a hash is refused.
        if (vx_id128_is_null(data) || vx_id128_is_null(hash))
                return -EINVAL;
        // An unset designator falls to the else branch and is treated as root, in line with
        // check_partition_sets.
        if (verity->designator == PARTITION_USR) {
                ret->usr = data;
                ret->usr_verity = hash;
        } else {
                ret->root = data;
                ret->root_verity = hash;
        }
        return 0;
}

// The whole image as one file system (or LUKS volume).
int dissect_single_file_system(DissectedImage *m, blkid_probe probe, const char *devname, uint64_t diskseq,
                               VerityView verity, const MountOptions *mount_options, const ImagePolicy *policy,
                               DissectImageFlags flags) {
        int r = image_policy_may_use(policy, PARTITION_ROOT);
        if (r < 0)
                return r;
        // The single file system is the root, so when the policy ignores root there is nothing
        // left to offer.
        if (r == 0)
                return -ENOPKG;

        const char *fstype = nullptr, *fsuuid = nullptr;
        (void) blkid_probe_lookup_value(probe, "TYPE", &fstype, nullptr);
        (void) blkid_probe_lookup_value(probe, "UUID", &fsuuid, nullptr);
        bool encrypted = streq_ptr(fstype, "crypto_LUKS");

        // Verity needs both the root hash and the external hash data here, since an image without
        // partitions has no place for a hash partition.
        bool verity_ready = verity.root_or_unset() && verity.has_hash() && verity.has_data();
        PartitionPolicyFlags found;
        if (verity_ready)
                found = verity.v->root_hash_sig ? PARTITION_POLICY_SIGNED : PARTITION_POLICY_VERITY;
        else
                found = encrypted ? PARTITION_POLICY_ENCRYPTED : PARTITION_POLICY_UNPROTECTED;
        if (r = image_policy_check_protection(policy, PARTITION_ROOT, found); r < 0)
                return r;
        // Without a partition table there are no attribute bits, so both count as off. A policy
        // that insists on read-only or growfs being on therefore refuses such an image.
        if (r = image_policy_check_partition_flags(policy, PARTITION_ROOT, 0); r < 0)
                return r;

        OwnedFd mount_node_fd;
        if ((flags & DISSECT_IMAGE_PIN_PARTITION_NODES) && m->loop) {
                // The node is the whole device, hence false: open_partition must compare its own
                // number and not look for a parent disk.
                int fd = open_partition(devname, false, m->loop);
                if (fd < 0)
                        return fd;
                mount_node_fd.reset(fd);
        }

        vx_id128_t uuid = VX_ID128_NULL;
        // File system UUIDs need not be 128 bits long; vfat, for example, has a short serial
        // number. A failed parse is therefore logged and nothing more.
        if (fsuuid)
                if (r = vx_id128_from_string(fsuuid, &uuid); r < 0)
                        log_debug_errno(r, "Failed to parse file system UUID '%s', ignoring: %m", fsuuid);

        OwnedStr node;
        if (r = make_partition_devname(devname, diskseq, -1, flags, node.put()); r < 0)
                return r;
        bool oom = false;
        OwnedStr t{strdup_or_null(fstype, &oom)},
                o{strdup_or_null(mount_options_from_designator(mount_options, PARTITION_ROOT), &oom)};
        if (oom)
                return -ENOMEM;

        // The steps that can fail are done by now, so the image record changes completely or not
        // at all.
        m->encrypted = encrypted;
        m->has_verity = verity.has_data();
        m->verity_ready = verity_ready;
        m->has_verity_sig = false;
        m->verity_sig_ready = verity_ready && verity.v->root_hash_sig;
        m->single_file_system = true;
        m->image_uuid = uuid;

        DissectedPartition &p = m->partitions[PARTITION_ROOT];
        dissected_partition_done(&p);
        p.found = true;
        // Writing would break the hashes of a verity volume, and some file system types are
        // read-only by nature. An unknown type is left writable.
        p.rw = !verity_ready && !(fstype && fstype_is_ro(fstype));
        p.growfs = false;
        p.partno = -1;
        p.architecture = _ARCHITECTURE_INVALID;
        p.fstype = t.release();
        p.node = node.release();
        p.uuid = uuid;
        p.mount_options = o.release();
        p.mount_node_fd = mount_node_fd.release();
        p.offset = 0;
        p.size = UINT64_MAX;
        return 0;
}

// Where a GPT partition may go, as its type and attribute bits say.
struct Candidate {
        // The slot in the partitions array that the partition competes for.
        PartitionDesignator designator;
        // Set when the role alone fixes the type. Null means that probe_partition_file_systems has
        // to find out by reading the partition.
        const char *fstype;
        bool rw, growfs;
};

// 1 with the candidate, 0 to skip the partition, -errno.
int gpt_candidate(DissectedImage *m, const GptPartitionType &type, vx_id128_t id, uint64_t pflags, const char *node,
                  VerityView verity, const ExpectedUuids &expect, DissectImageFlags flags, Candidate *ret) {
        constexpr uint64_t kAll = GPT_FLAG_NO_AUTO | GPT_FLAG_READ_ONLY | GPT_FLAG_GROWFS;
        constexpr uint64_t kNoAutoRo = GPT_FLAG_NO_AUTO | GPT_FLAG_READ_ONLY;
        // Default answer for the ordinary data partitions: writable unless the read-only bit is
        // set, type still unknown. Roles with fixed properties overwrite it below.
        bool ro = pflags & GPT_FLAG_READ_ONLY, growfs = pflags & GPT_FLAG_GROWFS;
        PartitionDesignator d = type.designator;
        *ret = Candidate{d, nullptr, !ro, growfs};

        switch (d) {
        case PARTITION_HOME:
        case PARTITION_SRV:
        case PARTITION_XBOOTLDR:
        case PARTITION_TMP:
                // The bool becomes the return value: 1 to take the partition, 0 to skip it when
                // its no-auto bit is set.
                return gpt_flags_usable(pflags, kAll, node);

        case PARTITION_ESP:
                // Firmware is told by this bit to leave the partition alone, so it is not treated
                // as an ESP here either.
                if (pflags & GPT_FLAG_NO_BLOCK_IO_PROTOCOL)
                        return 0;
                *ret = Candidate{d, "vfat", true, false};
                return 1;

        case PARTITION_ROOT:
        case PARTITION_USR: {
                if (!gpt_flags_usable(pflags, kAll, node))
                        return 0;
                vx_id128_t want = d == PARTITION_ROOT ? expect.root : expect.usr;
                // With a root hash from the caller, only the partition whose UUID matches its
                // first half may be root or /usr. This picks the right one among several versions
                // regardless of their labels.
                return vx_id128_is_null(want) || vx_id128_equal(want, id);
        }

        case PARTITION_ROOT_VERITY:
        case PARTITION_USR_VERITY: {
                if (!gpt_flags_usable(pflags, kNoAutoRo, node))
                        return 0;
                // Recorded before the checks below, so the image is known to contain verity data
                // even when the caller gave no settings or another UUID and the partition itself
                // is skipped.
                m->has_verity = true;
                bool root = d == PARTITION_ROOT_VERITY;
                // Without settings from the caller this is false, and the hash partition is not
                // taken. The same holds when the settings are for the other of root and /usr.
                if (!(root ? verity.root_or_unset() : verity.usr_or_unset()))
                        return 0;
                vx_id128_t want = root ? expect.root_verity : expect.usr_verity;
                if (!vx_id128_is_null(want) && !vx_id128_equal(want, id))
                        return 0;
                *ret = Candidate{d, "DM_verity_hash", false, false};
                return 1;
        }

        case PARTITION_ROOT_VERITY_SIG:
        case PARTITION_USR_VERITY_SIG:
                if (!gpt_flags_usable(pflags, kNoAutoRo, node))
                        return 0;
                // As with has_verity, presence is noted first and usability decided afterwards. A
                // signature partition has no UUID derived from the root hash, so none is compared.
                m->has_verity_sig = true;
                if (!(d == PARTITION_ROOT_VERITY_SIG ? verity.root_or_unset() : verity.usr_or_unset()))
                        return 0;
                *ret = Candidate{d, "verity_hash_signature", false, false};
                return 1;

        case PARTITION_SWAP:
                // Read-only and growfs say nothing about swap; they are logged as unexpected and
                // otherwise ignored.
                if (!gpt_flags_usable(pflags, GPT_FLAG_NO_AUTO, node))
                        return 0;
                *ret = Candidate{d, nullptr, true, false};
                return 1;

        case PARTITION_VAR: {
                if (!gpt_flags_usable(pflags, kAll, node))
                        return 0;
                if (flags & DISSECT_IMAGE_ANY_VAR_UUID)
                        return 1;
                vx_id128_t want;
                // The expected UUID is computed from this machine's ID, so the /var/ of another
                // installation is passed over instead of being mounted by mistake.
                // DISSECT_IMAGE_ANY_VAR_UUID turns the comparison off, for instance when looking
                // at an image made for a different machine.
                if (int r = vx_id128_get_machine_app_specific(kVarTypeUuid, &want); r < 0)
                        return r;
                if (vx_id128_equal(want, id))
                        return 1;
                char a[VX_ID128_UUID_STRING_MAX], b[VX_ID128_UUID_STRING_MAX];
                log_debug("Found a /var/ partition, but its UUID didn't match our expectations (found: %s, expected: "
                          "%s), ignoring.",
                          vx_id128_to_uuid_string(id, a), vx_id128_to_uuid_string(want, b));
                return 0;
        }

        default:
                return 0;
        }
}

// The partition's offset and size in bytes from libblkid's 512-byte units.
int partition_extent(blkid_loff_t start, blkid_loff_t size, uint64_t *ret_offset, uint64_t *ret_size) {
        // The unit is 512 bytes whatever the sector size of the image: a start of 2048 becomes
        // offset 1048576, also on a disk with 4096-byte sectors. Negative values are errors from
        // libblkid, whose errno the caller must have cleared beforehand.
        if (start < 0 || size < 0)
                return errno_or(-EIO);
        // Read from the image: a crafted table must not overflow the byte values.
        if (static_cast<uint64_t>(start) >= UINT64_MAX / 512 || static_cast<uint64_t>(size) >= UINT64_MAX / 512)
                return -EBADMSG;
        *ret_offset = static_cast<uint64_t>(start) * 512;
        *ret_size = static_cast<uint64_t>(size) * 512;
        return 0;
}

// State across the partitions of a table: the one generic Linux partition that may serve as root.
struct Generic {
        // Also serves as the marker for "one was seen": take tests it to tell the first partition
        // from later ones.
        OwnedStr node;
        int nr = -1;
        bool rw = false, growfs = false, multiple = false;
        vx_id128_t uuid = VX_ID128_NULL;
        // Kept here because take_generic_root does not copy the place into the root record;
        // probe_partition_file_systems fetches it from here.
        uint64_t offset = UINT64_MAX, size = UINT64_MAX;

        int take(const char *n, int partno, bool is_rw, bool is_growfs, vx_id128_t id, uint64_t off, uint64_t sz) {
                if (node) {
                        // A second one is not an error by itself. It matters only if a generic
                        // partition is needed as root, and take_generic_root then refuses to
                        // choose.
                        multiple = true;
                        return 0;
                }
                node.reset(strdup(n));
                if (!node)
                        return -ENOMEM;
                nr = partno;
                rw = is_rw;
                growfs = is_growfs;
                uuid = id;
                offset = off;
                size = sz;
                return 0;
        }
};

// Where a partition lies and how it is marked. Offset and size are in bytes, and pflags holds the
// raw flags: attribute bits for GPT, the boot indicator for MBR.
struct PartitionPlace {
        int nr;
        uint64_t offset, size, pflags;
};

// Fills partitions[c.designator] unless the policy says no or a better one is there.
int take_candidate(DissectedImage *m, const Candidate &c, const GptPartitionType &type, vx_id128_t id,
                   const char *label, const char *plain_node, const char *devname, uint64_t diskseq,
                   const PartitionPlace &place, const MountOptions *mount_options, const ImagePolicy *policy,
                   DissectImageFlags flags) {
        int r = image_policy_may_use(policy, c.designator);
        if (r < 0)
                return r;
        DissectedPartition &p = m->partitions[c.designator];
        // Ignored is remembered so that check_partition_sets can report the partition as unused
        // rather than absent, which the policy may judge differently.
        if (r == 0) {
                if (!p.found)
                        p.ignored = true;
                return 0;
        }
        // Comes before the node is opened, so a partition that loses the comparison costs nothing
        // and can't cause a failure.
        if (p.found && !partition_is_better(p, c.designator, type.arch, label))
                return 0;

        OwnedFd mount_node_fd;
        if ((flags & DISSECT_IMAGE_PIN_PARTITION_NODES) && c.designator != PARTITION_SWAP && m->loop) {
                // Opens the plain name rather than the one based on the disk sequence number, as
                // the links in /dev/disk are made by udev and may not exist yet. Swap is left out
                // because it is not mounted.
                int fd = open_partition(plain_node, true, m->loop);
                if (fd < 0)
                        return fd;
                mount_node_fd.reset(fd);
        }
        OwnedStr node;
        if (r = make_partition_devname(devname, diskseq, place.nr, flags, node.put()); r < 0)
                return r;
        bool oom = false;
        OwnedStr t{strdup_or_null(c.fstype, &oom)}, l{strdup_or_null(label, &oom)},
                o{strdup_or_null(mount_options_from_designator(mount_options, c.designator), &oom)};
        if (oom)
                return -ENOMEM;

        // The new values are complete, so the old record can go. Doing this earlier would lose the
        // partition already found if a copy or the open failed.
        dissected_partition_done(&p);
        p.found = true;
        p.rw = c.rw;
        p.growfs = c.growfs;
        p.partno = place.nr;
        p.architecture = type.arch;
        p.node = node.release();
        p.fstype = t.release();
        p.label = l.release();
        p.uuid = id;
        p.mount_options = o.release();
        p.mount_node_fd = mount_node_fd.release();
        p.offset = place.offset;
        p.size = place.size;
        p.gpt_flags = place.pflags;
        return 0;
}

int dissect_gpt_partition(DissectedImage *m, blkid_partition pp, const char *plain_node, const char *devname,
                          uint64_t diskseq, const PartitionPlace &place, VerityView verity, const ExpectedUuids &expect,
                          Generic &generic, const MountOptions *mount_options, const ImagePolicy *policy,
                          DissectImageFlags flags) {
        vx_id128_t id, type_id;
        const char *sid = blkid_partition_get_uuid(pp);
        // A partition whose UUID or type can't be read is skipped and does not spoil the rest of
        // the image. The substitute -ENXIO merely gives the log message something to print.
        int r = sid ? vx_id128_from_string(sid, &id) : -ENXIO;
        if (r < 0) {
                log_debug_errno(r, "Failed to read partition UUID, ignoring: %m");
                return 0;
        }
        const char *stype = blkid_partition_get_type_string(pp);
        r = stype ? vx_id128_from_string(stype, &type_id) : -ENXIO;
        if (r < 0) {
                log_debug_errno(r, "Failed to read partition type UUID, ignoring: %m");
                return 0;
        }

        GptPartitionType type = gpt_partition_type_from_uuid(type_id);
        const char *label = blkid_partition_get_name(pp);
        log_debug("Dissecting %s partition with label %s and UUID %s",
                  strna(partition_designator_to_string(type.designator)), strna(label), sid);

        // An unknown type is dropped unless it is the generic Linux one, which is set aside:
        // whether it may be root can be told only after all partitions have been seen.
        if (type.designator < 0) {
                if (!vx_id128_equal(type_id, kLinuxGenericTypeUuid) ||
                    !gpt_flags_usable(place.pflags, GPT_FLAG_NO_AUTO | GPT_FLAG_READ_ONLY | GPT_FLAG_GROWFS,
                                      plain_node))
                        return 0;
                return generic.take(plain_node, place.nr, !(place.pflags & GPT_FLAG_READ_ONLY),
                                    place.pflags & GPT_FLAG_GROWFS, id, place.offset, place.size);
        }

        Candidate c;
        r = gpt_candidate(m, type, id, place.pflags, plain_node, verity, expect, flags, &c);
        // Passes on both outcomes that end the work on this partition: 0 for a skip and a negative
        // errno that aborts the dissection.
        if (r <= 0)
                return r;
        return take_candidate(m, c, type, id, label, plain_node, devname, diskseq, place, mount_options, policy, flags);
}

int dissect_mbr_partition(DissectedImage *m, blkid_partition pp, const char *plain_node, const char *devname,
                          uint64_t diskseq, const PartitionPlace &place, Generic &generic,
                          const MountOptions *mount_options, const ImagePolicy *policy, DissectImageFlags flags) {
        // MBR types are single bytes that name no role such as /usr or verity, so only a root
        // candidate and the boot loader partition can come out of this.
        switch (blkid_partition_get_type(pp)) {
        case 0x83: // Linux: only a bootable one counts
                if (place.pflags != 0x80)
                        return 0;
                return generic.take(plain_node, place.nr, true, false, VX_ID128_NULL, place.offset, place.size);

        case 0xea: { // the boot loader's extended partition
                int r = image_policy_may_use(policy, PARTITION_XBOOTLDR);
                if (r < 0)
                        return r;
                DissectedPartition &p = m->partitions[PARTITION_XBOOTLDR];
                if (r == 0) {
                        if (!p.found)
                                p.ignored = true;
                        return 0;
                }
                // The first one wins, as there is no architecture or versioned label to compare
                // here.
                if (p.found)
                        return 0;

                OwnedFd mount_node_fd;
                if ((flags & DISSECT_IMAGE_PIN_PARTITION_NODES) && m->loop) {
                        int fd = open_partition(plain_node, true, m->loop);
                        if (fd < 0)
                                return fd;
                        mount_node_fd.reset(fd);
                }
                // The UUID is optional, unlike in the GPT case: without a parsable one the
                // partition is still used.
                vx_id128_t id = VX_ID128_NULL;
                if (const char *sid = blkid_partition_get_uuid(pp))
                        (void) vx_id128_from_string(sid, &id);
                OwnedStr node;
                if (r = make_partition_devname(devname, diskseq, place.nr, flags, node.put()); r < 0)
                        return r;
                bool oom = false;
                OwnedStr o{strdup_or_null(mount_options_from_designator(mount_options, PARTITION_XBOOTLDR), &oom)};
                if (oom)
                        return -ENOMEM;

                dissected_partition_done(&p);
                p.found = true;
                p.rw = true;
                p.partno = place.nr;
                p.node = node.release();
                p.uuid = id;
                p.mount_options = o.release();
                p.mount_node_fd = mount_node_fd.release();
                p.offset = place.offset;
                p.size = place.size;
                return 0;
        }

        default:
                return 0;
        }
}

// Turns the generic Linux partition into root, when nothing else can be root.
int take_generic_root(DissectedImage *m, Generic &generic, const char *devname, uint64_t diskseq,
                      const MountOptions *mount_options, const ImagePolicy *policy, DissectImageFlags flags) {
        // Picking one of several would be a guess, so the image is refused. Since the caller gets
        // here only without a root or /usr partition, several generic partitions beside a proper
        // root do no harm.
        if (generic.multiple)
                return -ENOTUNIQ;
        if (!generic.node)
                return 0;
        int r = image_policy_may_use(policy, PARTITION_ROOT);
        if (r < 0)
                return r;
        DissectedPartition &p = m->partitions[PARTITION_ROOT];
        if (r == 0) {
                p.ignored = true;
                return 0;
        }

        OwnedFd mount_node_fd;
        if ((flags & DISSECT_IMAGE_PIN_PARTITION_NODES) && m->loop) {
                int fd = open_partition(generic.node.get(), true, m->loop);
                if (fd < 0)
                        return fd;
                mount_node_fd.reset(fd);
        }
        OwnedStr node;
        if (r = make_partition_devname(devname, diskseq, generic.nr, flags, node.put()); r < 0)
                return r;
        bool oom = false;
        OwnedStr o{strdup_or_null(mount_options_from_designator(mount_options, PARTITION_ROOT), &oom)};
        if (oom)
                return -ENOMEM;

        dissected_partition_done(&p);
        p.found = true;
        p.rw = generic.rw;
        p.growfs = generic.growfs;
        // This number is also what probe_partition_file_systems compares with generic.nr to
        // recognise the record, as offset and size stay unset here.
        p.partno = generic.nr;
        p.node = node.release();
        p.uuid = generic.uuid;
        p.mount_options = o.release();
        p.mount_node_fd = mount_node_fd.release();
        return 0;
}

// The checks once every partition has been seen; each failure ends dissection.
int check_partition_sets(DissectedImage *m, VerityView verity, const ImagePolicy *policy) {
        DissectedPartition *P = m->partitions;
        if (verity.v) {
                PartitionDesignator d = verity.v->designator;
                // The caller named a partition to be protected, so its absence ends the dissection
                // instead of passing unnoticed.
                if (d >= 0 && !P[d].found)
                        return -EADDRNOTAVAIL;
                bool have_sig = d >= 0 ? P[partition_verity_sig_of(d)].found
                                       : P[PARTITION_ROOT_VERITY_SIG].found || P[PARTITION_USR_VERITY_SIG].found;
                if (verity.has_hash()) {
                        PartitionDesignator data = d == PARTITION_USR ? PARTITION_USR : PARTITION_ROOT;
                        // A root hash is of use only with both the data and the hash partition.
                        // For a hash without a designator this means root and its verity
                        // partition.
                        if (!P[data].found || !P[partition_verity_of(data)].found)
                                return -EADDRNOTAVAIL;
                        P[data].rw = false;
                        m->verity_ready = true;
                        // The signature may come from the caller or from the image; for the
                        // latter, dissected_image_load_verity_sig_partition fetches it later.
                        m->verity_sig_ready = verity.v->root_hash_sig || have_sig;
                } else if (have_sig) {
                        // With no hash from the caller the signature partition shows what is
                        // protected. If the designator is unset, a /usr signature takes precedence
                        // over one for root.
                        PartitionDesignator data = d >= 0                              ? d
                                                   : P[PARTITION_USR_VERITY_SIG].found ? PARTITION_USR
                                                                                       : PARTITION_ROOT;
                        P[data].rw = false;
                        m->verity_ready = m->verity_sig_ready = true;
                }
        }

        // Goes over every designator, including those not found: that is how a policy demanding a
        // partition notices that it is missing, as "absent" is then checked against the
        // requirement.
        for (int i = 0; i < _PARTITION_DESIGNATOR_MAX; i++) {
                auto d = static_cast<PartitionDesignator>(i);
                PartitionPolicyFlags found;
                if (P[d].found) {
                        PartitionDesignator vi = partition_verity_of(d), si = partition_verity_sig_of(d);
                        bool vf = vi >= 0 && P[vi].found, sf = si >= 0 && P[si].found;
                        // Encryption can't be seen from the table, so a partition without verity
                        // is reported as possibly either. A policy of "encrypted" passes for now
                        // and is tested again once the file system has been probed.
                        found = vf && sf ? PARTITION_POLICY_SIGNED
                                : vf     ? PARTITION_POLICY_VERITY
                                         : static_cast<PartitionPolicyFlags>(PARTITION_POLICY_ENCRYPTED |
                                                                         PARTITION_POLICY_UNPROTECTED);
                } else
                        found = P[d].ignored ? PARTITION_POLICY_UNUSED : PARTITION_POLICY_ABSENT;
                if (int r = image_policy_check_protection(policy, d, found); r < 0)
                        return r;
                if (P[d].found)
                        if (int r = image_policy_check_partition_flags(policy, d, P[d].gpt_flags); r < 0)
                                return r;
        }
        return 0;
}

// Probes the file systems of the partitions whose role does not fix one.
int probe_partition_file_systems(DissectedImage *m, int fd, const Generic &generic, const ImagePolicy *policy) {
        for (int i = 0; i < _PARTITION_DESIGNATOR_MAX; i++) {
                auto d = static_cast<PartitionDesignator>(i);
                DissectedPartition &p = m->partitions[d];
                // A type fixed by the role, such as for the ESP or verity hash data, is trusted
                // without reading the partition.
                if (!p.found || p.fstype)
                        continue;

                // The generic root's record says nothing of its place, but the table did.
                uint64_t offset = p.offset, size = p.size;
                if (offset == UINT64_MAX && d == PARTITION_ROOT && generic.nr == p.partno) {
                        offset = generic.offset;
                        size = generic.size;
                }
                // A pinned node covers just the partition, so it is read from 0 to its end.
                // Otherwise the partition is read through the whole image at its offset, which
                // needs no device node and so also works for plain files. Opening by name is the
                // last resort.
                int r = p.mount_node_fd >= 0 ? probe_filesystem_full(p.mount_node_fd, p.node, 0, UINT64_MAX, &p.fstype)
                        : offset != UINT64_MAX ? probe_filesystem_full(fd, p.node, offset, size, &p.fstype)
                                               : probe_filesystem_full(-EBADF, p.node, 0, UINT64_MAX, &p.fstype);
                if (r < 0)
                        return r;

                PartitionPolicyFlags found;
                // Now the state is known. If the policy wants "encrypted" and no LUKS header is
                // found, the set in the else branch lacks that bit and the result is -ERFKILL,
                // although the earlier check had passed.
                if (streq_ptr(p.fstype, "crypto_LUKS")) {
                        m->encrypted = true;
                        found = PARTITION_POLICY_ENCRYPTED;
                } else
                        found = static_cast<PartitionPolicyFlags>(PARTITION_POLICY_VERITY | PARTITION_POLICY_SIGNED |
                                                                  PARTITION_POLICY_UNPROTECTED);
                if (p.fstype && fstype_is_ro(p.fstype))
                        p.rw = false;
                // A file system that can't be written can't be grown. This also covers data
                // partitions that verity made read-only in check_partition_sets.
                if (!p.rw)
                        p.growfs = false;
                if (r = image_policy_check_protection(policy, d, found); r < 0)
                        return r;
        }
        return 0;
}

} // namespace

// Reads the partition table through fd and fills m; devname is used to build node names. The
// record must be fresh and have its sector size set. On failure m may be partly filled, so the
// caller should release it rather than use it.
int dissect_image(DissectedImage *m, int fd, const char *devname, const VeritySettings *verity,
                  const MountOptions *mount_options, const ImagePolicy *policy, DissectImageFlags flags) {
        assert_se(m);
        assert_se(fd >= 0);
        assert_se(devname);
        assert_se(!verity || verity->designator < 0 || verity->designator == PARTITION_ROOT ||
                  verity->designator == PARTITION_USR);
        // A hash size or signature without the hash itself would contradict the later code, which
        // takes root_hash as the sign that verity is wanted.
        assert_se(!verity || verity->root_hash || (verity->root_hash_size == 0 && !verity->root_hash_sig));
        assert_se(!verity || verity->root_hash_sig || verity->root_hash_sig_size == 0);
        // Demanding a GPT and demanding no partition table exclude each other.
        assert_se((flags & (DISSECT_IMAGE_GPT_ONLY | DISSECT_IMAGE_NO_PARTITION_TABLE)) !=
                  (DISSECT_IMAGE_GPT_ONLY | DISSECT_IMAGE_NO_PARTITION_TABLE));
        assert_se(m->sector_size > 0);

        VerityView v{verity};
        ExpectedUuids expect;
        if (int r = split_root_hash(verity, &expect); r < 0)
                return r;
        uint64_t diskseq = m->loop ? m->loop->diskseq : 0;

        OwnedBlkidProbe probe{blkid_new_probe()};
        if (!probe)
                return -ENOMEM;
        errno = 0;
        if (blkid_probe_set_device(probe.get(), fd, 0, 0) != 0)
                return errno_or(-ENOMEM);
        errno = 0;
        // Must come before the probe runs: a GPT header lies in the second sector, so with the
        // wrong size libblkid looks for it in the wrong place.
        if (blkid_probe_set_sectorsize(probe.get(), m->sector_size) != 0)
                return errno_or(-EIO);
        // Leaving superblocks out also means that a stray file system signature beside the table
        // can't make a GPT-only probe ambiguous.
        if (!(flags & DISSECT_IMAGE_GPT_ONLY)) {
                blkid_probe_enable_superblocks(probe.get(), 1);
                blkid_probe_set_superblocks_flags(probe.get(),
                                                  BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
        }
        blkid_probe_enable_partitions(probe.get(), 1);
        blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);

        errno = 0;
        int r = blkid_do_safeprobe(probe.get());
        // Finding nothing and finding conflicting signatures are treated alike, as neither gives a
        // layout to work with.
        if (r == 1 || r == -2) {
                log_debug("Failed to identify any partition table.");
                return -ENOPKG;
        }
        if (r != 0)
                return errno_or(-EIO);

        const char *usage = nullptr;
        // A file system directly on the image is accepted under either flag. Only superblocks of
        // the kinds "filesystem" and "crypto" count; swap or RAID members, for example, go on to
        // the partition table lookup and fail there if there is none.
        if ((((flags & DISSECT_IMAGE_ANY_LINUX_AS_ROOT) && !(flags & DISSECT_IMAGE_GPT_ONLY)) ||
             (flags & DISSECT_IMAGE_NO_PARTITION_TABLE)) &&
            blkid_probe_lookup_value(probe.get(), "USAGE", &usage, nullptr) == 0 &&
            (streq_ptr(usage, "filesystem") || streq_ptr(usage, "crypto")))
                return dissect_single_file_system(m, probe.get(), devname, diskseq, v, mount_options, policy, flags);

        const char *pttype = nullptr;
        if (blkid_probe_lookup_value(probe.get(), "PTTYPE", &pttype, nullptr) != 0 || !pttype)
                return -ENOPKG;
        bool is_gpt = streq(pttype, "gpt"), is_mbr = streq(pttype, "dos");
        if ((!is_gpt && !is_mbr) || (is_mbr && (flags & DISSECT_IMAGE_GPT_ONLY)))
                return -ENOPKG;

        // External hash data belongs to an image that is one file system. This can be decided only
        // here, once a partition table is known to exist.
        if (v.has_data())
                return -EBADR;

        if (flags & DISSECT_IMAGE_MAKE_PARTITION_NODES) {
                // With partition scanning off the kernel would not accept the nodes, so this is
                // reported up front with a code that dissect_log_error explains to the user.
                r = blockdev_partscan_enabled_fd(fd);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -EPROTONOSUPPORT;
        }

        const char *ptuuid = nullptr;
        if (blkid_probe_lookup_value(probe.get(), "PTUUID", &ptuuid, nullptr) == 0 && ptuuid)
                if (r = vx_id128_from_string(ptuuid, &m->image_uuid); r < 0)
                        log_debug_errno(r, "Failed to parse partition table UUID '%s', ignoring: %m", ptuuid);

        errno = 0;
        blkid_partlist pl = blkid_probe_get_partitions(probe.get());
        if (!pl)
                return errno_or(-ENOMEM);
        errno = 0;
        int n = blkid_partlist_numof_partitions(pl);
        if (n < 0)
                return errno_or(-EIO);

        // Lives across the loop and on to the final probe, because the generic partition is judged
        // after the loop and its place is read by probe_partition_file_systems.
        Generic generic;
        for (int i = 0; i < n; i++) {
                errno = 0;
                blkid_partition pp = blkid_partlist_get_partition(pl, i);
                if (!pp)
                        return errno_or(-EIO);

                PartitionPlace place;
                place.pflags = blkid_partition_get_flags(pp);
                errno = 0;
                place.nr = blkid_partition_get_partno(pp);
                if (place.nr < 0)
                        return errno_or(-EIO);
                errno = 0;
                if (r = partition_extent(blkid_partition_get_start(pp), blkid_partition_get_size(pp), &place.offset,
                                         &place.size);
                    r < 0)
                        return r;

                OwnedStr node;
                // The plain name is built even if sequence number names are wanted, as it is used
                // for opening and logging. The name stored in the record is made separately with
                // the full flags.
                if (r = make_partition_devname(devname, diskseq, place.nr, flags & ~DISSECT_IMAGE_DISKSEQ_NAMES,
                                               node.put());
                    r < 0)
                        return r;

                if (flags & DISSECT_IMAGE_MAKE_PARTITION_NODES) {
                        // Has to precede the dissection of this partition, which may open the node
                        // to pin it. The kernel's own scan can add the same partition at any
                        // moment, so -EBUSY means that the node is there and counts as success.
                        r = block_device_add_partition(fd, node.get(), place.nr, place.offset, place.size);
                        if (r == -EBUSY)
                                log_debug("Kernel was quicker than us in adding partition %i.", place.nr);
                        else if (r < 0)
                                return log_debug_errno(r, "BLKPG_ADD_PARTITION failed: %m");
                        else
                                log_debug("We were quicker than kernel in adding partition %i.", place.nr);
                }

                r = is_gpt ? dissect_gpt_partition(m, pp, node.get(), devname, diskseq, place, v, expect, generic,
                                                   mount_options, policy, flags)
                           : dissect_mbr_partition(m, pp, node.get(), devname, diskseq, place, generic, mount_options,
                                                   policy, flags);
                if (r < 0)
                        return r;
        }

        DissectedPartition *P = m->partitions;
        static const PartitionDesignator data_designators[] = {PARTITION_ROOT, PARTITION_USR};
        for (PartitionDesignator data : data_designators) {
                bool vf = P[partition_verity_of(data)].found, sf = P[partition_verity_sig_of(data)].found;
                // A data partition may stand alone or with its hash partition, but a signature
                // needs the hash partition too. Without the data partition neither of them may be
                // present: a root hash partition with no root gives -EADDRNOTAVAIL.
                if (P[data].found ? (sf && !vf) : (vf || sf))
                        return -EADDRNOTAVAIL;
        }
        // Root and /usr are picked independently by partition_is_better, so they can end up with
        // different architectures. The pair could not run together and is refused; partitions
        // without a known architecture are not compared.
        if (P[PARTITION_ROOT].found && P[PARTITION_USR].found && P[PARTITION_ROOT].architecture >= 0 &&
            P[PARTITION_USR].architecture >= 0 && P[PARTITION_ROOT].architecture != P[PARTITION_USR].architecture)
                return -EADDRNOTAVAIL;

        // The generic partition is a last resort. It is not used when the caller's root hash is
        // for /usr, since that /usr is missing and an unrelated root must not hide it.
        if (!P[PARTITION_ROOT].found && !P[PARTITION_USR].found && (flags & DISSECT_IMAGE_ANY_LINUX_AS_ROOT) &&
            !(verity && verity->root_hash && verity->designator == PARTITION_USR))
                if (r = take_generic_root(m, generic, devname, diskseq, mount_options, policy, flags); r < 0)
                        return r;

        if ((flags & DISSECT_IMAGE_NEED_ROOT) && !P[PARTITION_ROOT].found &&
            !(P[PARTITION_USR].found && (flags & DISSECT_IMAGE_USR_WITHOUT_ROOT)))
                return -ENXIO;

        // Only one of the two can be protected by the caller's settings, so finding both leaves
        // the choice open.
        if (P[PARTITION_ROOT_VERITY].found && P[PARTITION_USR_VERITY].found)
                return -ENOTUNIQ;
        // Verity on /usr with a plain root is accepted, but not the reverse: a protected root
        // would be combined with a /usr that its hash does not cover.
        if (P[PARTITION_ROOT_VERITY].found && P[PARTITION_USR].found)
                return -EADDRNOTAVAIL;

        if (r = check_partition_sets(m, v, policy); r < 0)
                return r;

        bool any = false;
        // Ignored partitions do not count, as their found flag stays false.
        for (const DissectedPartition &p : m->partitions)
                any = any || p.found;
        if (!any && !(flags & DISSECT_IMAGE_EMPTY_OK))
                return -ENOMSG;

        // Last, because it reads from the partitions themselves; layouts that fail a check above
        // are refused before any partition content is probed.
        return probe_partition_file_systems(m, fd, generic, policy);
}

// Translates the error codes of the dissection into messages and returns r as an error again, so
// it can wrap a call directly. Values from 0 up pass through without logging. The texts depend on
// which code each check uses, so a new meaning for one of them has to be matched here.
int dissect_log_error(int log_level, int r, const char *name, const VeritySettings *verity) {
        if (r >= 0)
                return r;
        switch (r) {
        case -EOPNOTSUPP:
                return log_full_errno(log_level, r,
                                      "Dissecting images is not supported, compiled without blkid support.");
        case -ENOPKG:
                return log_full_errno(log_level, r, "%s: Couldn't identify a suitable partition table or file system.",
                                      name);
        case -EADDRNOTAVAIL:
                return log_full_errno(log_level, r, "%s: No root partition for specified root hash found.", name);
        case -ENOTUNIQ:
                return log_full_errno(log_level, r, "%s: Multiple suitable root partitions found in image.", name);
        case -ENXIO:
                return log_full_errno(log_level, r, "%s: No suitable root partition found in image.", name);
        case -EPROTONOSUPPORT:
                return log_full_errno(log_level, r,
                                      "Device '%s' is a loopback block device with partition scanning turned off, "
                                      "please turn it on.",
                                      name);
        case -ENOTBLK:
                return log_full_errno(log_level, r, "%s: Image is not a block device.", name);
        case -EBADR:
                return log_full_errno(log_level, r,
                                      "Combining partitioned images (such as '%s') with external Verity data (such as "
                                      "'%s') not supported. (Consider setting $VEXMORA_DISSECT_VERITY_SIDECAR=0 to "
                                      "disable automatic discovery of external Verity data.)",
                                      name, verity && verity->data_path ? verity->data_path : "n/a");
        case -ERFKILL:
                return log_full_errno(log_level, r, "%s: Image does not match image policy.", name);
        case -ENOMSG:
                return log_full_errno(log_level, r, "%s: No suitable partitions found.", name);
        case -EUCLEAN:
                return log_full_errno(log_level, r,
                                      "%s: Partition with ambiguous file system superblock signature found.", name);
        case -ENOMEDIUM:
                return log_full_errno(log_level, r,
                                      "%s: The image does not pass os-release/extension-release validation.", name);
        default:
                return log_full_errno(log_level, r, "%s: Cannot dissect image: %m", name);
        }
}

// Works on the file directly, without a loop device. Since m->loop stays null, no nodes are pinned
// and the names carry no sequence number; file systems are read through the file at their offsets.
int dissect_image_file(const char *path, const VeritySettings *verity, const MountOptions *mount_options,
                       const ImagePolicy *policy, DissectImageFlags flags, DissectedImage **ret) {
        assert_return(path, -EINVAL);

        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
        if (!fd)
                return -errno;
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        // Tested on the open descriptor, so the file examined is the one that is read. Block
        // devices are turned away here and have to come in through dissect_loop_device.
        if (int r = stat_verify_regular(&st); r < 0)
                return r;

        OwnedDissectedImage m;
        if (int r = dissected_image_new(path, m.put()); r < 0)
                return r;
        m->image_size = static_cast<uint64_t>(st.st_size);
        // A return of 0 is fine, as the fallback of 512 satisfies the assertion in dissect_image.
        // Signatures for several sector sizes end the attempt with -ENOTUNIQ.
        if (int r = probe_sector_size(fd.get(), &m->sector_size); r < 0)
                return r;
        if (int r = dissect_image(m.get(), fd.get(), path, verity, mount_options, policy, flags); r < 0)
                return r;
        // A null ret turns the call into a mere check: the record is then released on return, as
        // it is on each error path.
        if (ret)
                *ret = m.release();
        return 0;
}

int dissect_image_file_and_warn(const char *path, const VeritySettings *verity, const MountOptions *mount_options,
                                const ImagePolicy *policy, DissectImageFlags flags, DissectedImage **ret) {
        return dissect_log_error(LOG_ERR, dissect_image_file(path, verity, mount_options, policy, flags, ret), path,
                                 verity);
}

int dissect_loop_device(LoopDevice *loop, const VeritySettings *verity, const MountOptions *mount_options,
                        const ImagePolicy *policy, DissectImageFlags flags, DissectedImage **ret) {
        assert_return(loop, -EINVAL);

        OwnedDissectedImage m;
        // The backing file gives the better image name; the device node stands in when it is not
        // known.
        if (int r = dissected_image_new(loop->backing_file ? loop->backing_file : loop->node, m.put()); r < 0)
                return r;
        // The image holds its own reference, so the caller may drop its one while the record is in
        // use. It has to be set before dissect_image, which takes the sequence number from it and
        // checks pinned nodes against it.
        m->loop = loop_device_ref(loop);
        m->image_size = loop->device_size;
        m->sector_size = loop->sector_size;
        if (int r = dissect_image(m.get(), loop->fd, loop->node, verity, mount_options, policy, flags); r < 0)
                return r;
        if (ret)
                *ret = m.release();
        return 0;
}

int dissect_loop_device_and_warn(LoopDevice *loop, const VeritySettings *verity, const MountOptions *mount_options,
                                 const ImagePolicy *policy, DissectImageFlags flags, DissectedImage **ret) {
        // Repeated from the function called below because loop is already read here for the name
        // in the message.
        assert_return(loop, -EINVAL);
        return dissect_log_error(LOG_ERR, dissect_loop_device(loop, verity, mount_options, policy, flags, ret),
                                 loop->backing_file ? loop->backing_file : loop->node, verity);
}

// The verity signature partition

int dissected_image_load_verity_sig_partition(DissectedImage *m, int fd, VeritySettings *verity) {
        assert_return(m, -EINVAL);
        assert_return(fd >= 0, -EBADF);
        assert_return(verity, -EINVAL);

        // A complete pair from the caller takes precedence. A hash without a signature goes on,
        // and the embedded hash must then match it.
        if (verity->root_hash && verity->root_hash_sig)
                return 0;

        int r = secure_getenv_bool("VEXMORA_DISSECT_VERITY_EMBEDDED");
        // An unset variable gives -ENXIO and is no problem. Another parse failure is logged and
        // also leaves the feature on, so only a clear "no" turns it off.
        if (r < 0 && r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_DISSECT_VERITY_EMBEDDED, ignoring: %m");
        else if (r == 0)
                return 0;

        PartitionDesignator d = verity->designator < 0 ? PARTITION_ROOT : verity->designator;
        const DissectedPartition &p = m->partitions[partition_verity_sig_of(d)];
        if (!p.found)
                return 0;
        // Without a known place the partition can't be read through fd.
        if (p.offset == UINT64_MAX || p.size == UINT64_MAX)
                return -EINVAL;
        constexpr uint64_t kMax = UINT64_C(4) * 1024 * 1024;
        // The size comes from the image's partition table, so it is limited before memory of that
        // size is allocated.
        if (p.size > kMax)
                return log_debug_errno(-EFBIG, "Verity signature partition is larger than 4M, refusing.");

        size_t size = static_cast<size_t>(p.size);
        // One byte more than is read, for the terminator that the JSON parser needs if the text
        // fills the partition to the end.
        OwnedStr buf{malloc_array<char>(size + 1)};
        if (!buf)
                return -ENOMEM;
        ssize_t n = pread(fd, buf.get(), size, static_cast<off_t>(p.offset));
        if (n < 0)
                return -errno;
        if (static_cast<size_t>(n) != size)
                return -EIO;
        buf.get()[size] = 0;

        // NUL padding up to the partition's end is fine, text after it is not.
        size_t len = strnlen(buf.get(), size);
        // In a 16384-byte partition with 900 bytes of JSON, len is 900 and the remaining 15484
        // bytes must all be zero. Otherwise the parser would stop at the first NUL and silently
        // disregard what follows.
        if (len < size && !memeqbyte(0, buf.get() + len, size - len))
                return log_debug_errno(-EINVAL, "Signature data contains embedded NUL byte.");

        OwnedJsonVariant v;
        if (r = vx_json_parse(buf.get(), vx_json_parse_flags{}, v.put(), nullptr, nullptr); r < 0)
                return log_debug_errno(r, "Failed to parse signature JSON data: %m");

        vx_json_variant *rh = vx_json_variant_by_key(v.get(), "rootHash");
        if (!rh)
                return log_debug_errno(-EINVAL, "Signature JSON object lacks 'rootHash' field.");
        Owned<void, free> root_hash;
        size_t root_hash_size = 0;
        r = vx_json_variant_is_string(rh) ? unhexmem(vx_json_variant_string(rh), root_hash.put(), &root_hash_size)
                                          : -EINVAL;
        if (r < 0)
                return log_debug_errno(r, "Failed to parse root hash field: %m");

        // The caller's hash says which image is expected, so an embedded one may confirm it but
        // not replace it. The size is compared first, which also keeps memcmp within both buffers.
        if (verity->root_hash && (verity->root_hash_size != root_hash_size ||
                                  memcmp(verity->root_hash, root_hash.get(), root_hash_size) != 0)) {
                OwnedStr a{hexmem(root_hash.get(), root_hash_size)},
                        b{hexmem(verity->root_hash, verity->root_hash_size)};
                return log_debug_errno(-EINVAL,
                                       "Root hash in signature JSON data (%s) doesn't match configured hash (%s).",
                                       a ? a.get() : "n/a", b ? b.get() : "n/a");
        }

        vx_json_variant *sig = vx_json_variant_by_key(v.get(), "signature");
        if (!sig)
                return log_debug_errno(-EINVAL, "Signature JSON object lacks 'signature' field.");
        Owned<void, free> signature;
        size_t signature_size = 0;
        r = vx_json_variant_is_string(sig) ? unbase64mem(vx_json_variant_string(sig), signature.put(), &signature_size)
                                           : -EINVAL;
        if (r < 0)
                return log_debug_errno(r, "Failed to parse signature field: %m");

        // Both values have been decoded, so verity is changed only now and an error above leaves
        // it as it was. The old buffers are freed here, which means they must come from malloc and
        // belong to verity.
        free(verity->root_hash);
        verity->root_hash = root_hash.release();
        verity->root_hash_size = root_hash_size;
        free(verity->root_hash_sig);
        verity->root_hash_sig = signature.release();
        verity->root_hash_sig_size = signature_size;
        return 1;
}

// Tells whether verity is possible in principle for this designator. With a partition table only
// the role counts, not whether a hash partition was found; for a single file system it depends on
// external hash data having been given.
bool dissected_image_verity_candidate(const DissectedImage *m, PartitionDesignator d) {
        assert_se(m);
        if (m->single_file_system)
                return d == PARTITION_ROOT && m->has_verity;
        return partition_verity_of(d) >= 0;
}

// Unlike the check above, this needs everything to be at hand: verity_ready from the dissection
// and, with a partition table, the matching hash partition. The flag is shared by the whole image,
// so the lookup by designator keeps a ready /usr from making root look ready too.
bool dissected_image_verity_ready(const DissectedImage *m, PartitionDesignator d) {
        assert_se(m);
        if (!m->verity_ready)
                return false;
        if (m->single_file_system)
                return d == PARTITION_ROOT;
        PartitionDesignator k = partition_verity_of(d);
        return k >= 0 && m->partitions[k].found;
}

bool dissected_image_verity_sig_ready(const DissectedImage *m, PartitionDesignator d) {
        assert_se(m);
        if (!m->verity_sig_ready)
                return false;
        if (m->single_file_system)
                return d == PARTITION_ROOT;
        PartitionDesignator k = partition_verity_sig_of(d);
        // Looks for the signature partition itself, so a partitioned image with a signature
        // supplied by the caller alone gives false here even though verity_sig_ready is set.
        return k >= 0 && m->partitions[k].found;
}
