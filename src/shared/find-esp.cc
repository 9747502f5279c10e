// Finding the mounts of the EFI System Partition and the extended boot loader partition.
#include "find-esp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "alloc-util.h"
#include "blkid-util.h"
#include "btrfs-util.h"
#include "chase.h"
#include "device-util.h"
#include "env-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "log.h"
#include "mount-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "vexmora/vx-device.h"
#include "virt.h"

namespace {

// Compared with the f_type that statfs reports in verify_esp(). The XBOOTLDR path has no such file
// system check.
constexpr long FAT_MAGIC = 0x4d44;
// Matched against the textual partition type from libblkid or from the device database, so both
// ways of verifying an ESP accept the same type.
constexpr vx_id128_t ESP_TYPE = {
        .bytes = {0xc1, 0x2a, 0x73, 0x28, 0xf8, 0x1f, 0x11, 0xd2, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
constexpr vx_id128_t XBOOTLDR_TYPE = {
        .bytes = {0xbc, 0x13, 0xc2, 0xff, 0x59, 0xe6, 0x42, 0x62, 0xa3, 0x52, 0xb2, 0x75, 0xfd, 0x6f, 0x71, 0x72}};

// A candidate that is not what we look for: quiet while searching.
#define log_not_this(flags, ...)                                                                                       \
        log_full_errno(((flags) &ESP_CHECK_SEARCHING) ? LOG_DEBUG : LOG_ERR,                                           \
                       SYNTHETIC_ERRNO(((flags) &ESP_CHECK_SEARCHING) ? EADDRNOTAVAIL : ENODEV), __VA_ARGS__)

// Picks a log level only; the error itself still reaches the caller unchanged. While searching, a
// missing path is an expected outcome, and without privileges so is a denied one. For example,
// -EACCES with only ESP_CHECK_SEARCHING set is still logged as an error, because that flag excuses
// nothing but -ENOENT.
int privilege_quiet_level(EspCheckFlags flags, int r) {
        if ((flags & ESP_CHECK_SEARCHING) && r == -ENOENT)
                return LOG_DEBUG;
        if ((flags & ESP_CHECK_UNPRIVILEGED) && IN_SET(r, -EACCES, -EPERM))
                return LOG_DEBUG;
        return LOG_ERR;
}

// Turns the caller's mode, the environment and the container state into the flags for one whole
// lookup. ESP_CHECK_SEARCHING is not set here: the find functions add it for their built-in
// candidates, so that a path given by the caller fails loudly.
EspCheckFlags verify_esp_flags_init(int unprivileged_mode, const char *env) {
        EspCheckFlags flags{};
        // The mode has three states: negative means decide by effective UID, 0 means privileged,
        // positive means unprivileged. With -1 and an effective UID of 1000 the comparison gives
        // 1, so the device database is used instead of opening the block device.
        if (unprivileged_mode < 0)
                unprivileged_mode = geteuid() != 0;
        if (unprivileged_mode)
                flags |= ESP_CHECK_UNPRIVILEGED;

        // A positive result is a true value, 0 a false one, and -ENXIO means that the variable is
        // unset. An unparsable value is only logged at debug level and leaves the checks in force.
        int r = secure_getenv_bool(env);
        if (r > 0)
                flags |= ESP_CHECK_SKIP_FSTYPE | ESP_CHECK_SKIP_DEVICE;
        else if (r < 0 && r != -ENXIO)
                log_debug_errno(r, "Failed to parse $%s environment variable, assuming false.", env);

        // Containers usually can't reach the host's block devices, so the partition checks would
        // fail there. The file system type and mount root are still checked, unless the variable
        // above relaxed the type check as well.
        if (detect_container() > 0)
                flags |= ESP_CHECK_SKIP_DEVICE;
        return flags;
}

// The last component of path, or NULL for "/".
int extract_filename(const char *path, char **ret) {
        int r = path_extract_filename(path, ret);
        // The root directory has no last component. That is turned into success with NULL, and
        // callers then work on the directory descriptor itself, using an empty name.
        if (r == -EADDRNOTAVAIL) {
                *ret = nullptr;
                return 0;
        }
        if (r < 0)
                return log_error_errno(r, "Failed to extract filename of %s: %m", path);
        // Positive results of path_extract_filename() are folded into 0, so callers only have to
        // tell failure from success.
        return 0;
}

// Checks that the last component of path, looked up in dir_fd, is the root of a mounted file
// system, and optionally reports the device behind it. dir_fd has to be the parent directory of
// path, or the root itself when path is "/". *ret_dev may come back as 0 when no single block
// device can be named, and callers must test for that.
int verify_fsroot_dir(int dir_fd, const char *path, EspCheckFlags flags, dev_t *ret_dev) {
        OwnedStr f;
        if (int r = extract_filename(path, f.put()); r < 0)
                return r;

        struct statx sx;
        // With a name, the entry below dir_fd is examined; without one, AT_EMPTY_PATH makes
        // statx() describe dir_fd itself. AT_SYMLINK_NOFOLLOW means that a symlink under that name
        // is examined as such and not its target.
        if (statx(dir_fd, f ? f.get() : "", (f ? 0 : AT_EMPTY_PATH) | AT_SYMLINK_NOFOLLOW,
                  STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) < 0)
                return log_full_errno(privilege_quiet_level(flags, -errno), errno,
                                      "Failed to determine block device node of \"%s\": %m", path);

        // The mask says whether the kernel reports this attribute at all. Without this test, a
        // clear bit from a kernel that doesn't know the attribute would be mistaken for "not a
        // mount root".
        if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
                if (!(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
                        return log_not_this(flags, "Directory \"%s\" is not the root of the file system.", path);
        } else {
                struct statx psx;
                if (statx(dir_fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MNT_ID, &psx) < 0)
                        return log_full_errno(
                                (flags & ESP_CHECK_UNPRIVILEGED) && IN_SET(errno, EACCES, EPERM) ? LOG_DEBUG : LOG_ERR,
                                errno, "Failed to determine block device node of parent of \"%s\": %m", path);
                // Fallback by comparison with the parent: an entry on the same mount as its parent
                // is an ordinary directory. If /boot is just a directory on the root file system,
                // the inodes differ and the mounts match, so it is rejected. For "/" both calls
                // describe the same inode, and the first condition keeps it from being rejected
                // for sharing a mount with itself.
                if (!statx_inode_same(&sx, &psx) && statx_mount_same(&sx, &psx))
                        return log_not_this(flags, "Directory \"%s\" is not the root of the file system.", path);
        }

        // A null ret_dev is how callers skip the device lookup; the mount root check above has
        // been made by then.
        if (!ret_dev)
                return 0;
        // Major number 0 marks an anonymous device, one that belongs to the file system and not to
        // a block device. It would be useless for the partition lookups, so btrfs is asked for the
        // real device behind it.
        if (sx.stx_dev_major == 0)
                // btrfs: its single device, or 0 for several.
                return btrfs_get_block_device_at(dir_fd, strempty(f.get()), ret_dev);
        *ret_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        return 0;
}

// The entry's UUID, number, start and size, each looked up (by its libblkid name, lookup logs a failure) and
// parsed in turn.
template <class Lookup>
int parse_partition_entry(const char *node, Lookup &&lookup, uint32_t *ret_part, uint64_t *ret_pstart,
                          uint64_t *ret_psize, vx_id128_t *ret_uuid) {
        // Values are collected in locals and copied out only after the last one has parsed. A
        // failure halfway therefore leaves the caller's result untouched, which matters when
        // find_esp() goes on to the next candidate with the same EspResult.
        const char *v;
        vx_id128_t uuid;
        unsigned part;
        unsigned long long pstart, psize;
        // The lookup callback logs its own failures, so they are passed on without a second
        // message; only parse errors are logged here. v is overwritten by each lookup and must be
        // parsed before the next one.
        if (int r = lookup("PART_ENTRY_UUID", "partition entry UUID", &v); r < 0)
                return r;
        if (int r = vx_id128_from_string(v, &uuid); r < 0)
                return log_error_errno(r, "Partition \"%s\" has invalid UUID \"%s\".", node, v);
        if (int r = lookup("PART_ENTRY_NUMBER", "partition number", &v); r < 0)
                return r;
        if (int r = safe_atou(v, &part); r < 0)
                return log_error_errno(r, "Failed to parse PART_ENTRY_NUMBER field.");
        if (int r = lookup("PART_ENTRY_OFFSET", "partition offset", &v); r < 0)
                return r;
        // Start and size are handed on in the unit in which the source reports them; nothing is
        // converted to bytes here.
        if (int r = safe_atollu(v, &pstart); r < 0)
                return log_error_errno(r, "Failed to parse PART_ENTRY_OFFSET field.");
        if (int r = lookup("PART_ENTRY_SIZE", "partition size", &v); r < 0)
                return r;
        if (int r = safe_atollu(v, &psize); r < 0)
                return log_error_errno(r, "Failed to parse PART_ENTRY_SIZE field.");

        *ret_part = part;
        *ret_pstart = pstart;
        *ret_psize = psize;
        *ret_uuid = uuid;
        return 0;
}

// A value the probe found: 0, or errno (-EIO when the library left it unset) for a missing one.
int probe_value(blkid_probe probe, const char *name, const char **ret) {
        // errno is cleared first because libblkid doesn't set it on every failure. A stale value
        // from an earlier call would otherwise be returned as the reason.
        errno = 0;
        if (blkid_probe_lookup_value(probe, name, ret, nullptr) != 0)
                return errno_or_else(EIO);
        return 0;
}

// A probe of the device node; superblocks: also the file system type.
int new_probe(const char *node, bool superblocks, OwnedBlkidProbe &ret) {
        errno = 0;
        ret.reset(blkid_new_probe_from_filename(node));
        if (!ret)
                return errno_or_else(ENOMEM);
        // libblkid probes superblocks by default, so passing false actively turns that off. The
        // XBOOTLDR check does this, as it looks at nothing but the partition table entry.
        blkid_probe_enable_superblocks(ret.get(), superblocks);
        if (superblocks)
                blkid_probe_set_superblocks_flags(ret.get(), BLKID_SUBLKS_TYPE);
        blkid_probe_enable_partitions(ret.get(), 1);
        // Without this flag the PART_ENTRY_* values that the callers look up would not be
        // provided.
        blkid_probe_set_partitions_flags(ret.get(), BLKID_PARTS_ENTRY_DETAILS);
        return 0;
}

// The partition details, probed on the device itself.
int verify_esp_blkid(dev_t devid, EspCheckFlags flags, uint32_t *ret_part, uint64_t *ret_pstart, uint64_t *ret_psize,
                     vx_id128_t *ret_uuid) {
        OwnedStr node;
        if (int r = devname_from_devnum(S_IFBLK, devid, node.put()); r < 0)
                return log_error_errno(r, "Failed to get device path for %u:%u: %m", major(devid), minor(devid));
        OwnedBlkidProbe probe;
        // Opening the node needs read access to the block device, which is why unprivileged
        // callers are sent to verify_esp_hevo() instead.
        if (int r = new_probe(node.get(), true, probe); r < 0)
                return log_error_errno(r, "Failed to open file system \"%s\": %m", node.get());

        errno = 0;
        // The safe probe returns 0 for a clear result, 1 when nothing was found, -2 for
        // conflicting signatures and another negative value on error. The last three end in errors
        // that stop a search, in contrast to the log_not_this() cases further down.
        int r = blkid_do_safeprobe(probe.get());
        if (r == -2)
                return log_error_errno(SYNTHETIC_ERRNO(ENODEV), "File system \"%s\" is ambiguous.", node.get());
        if (r == 1)
                return log_error_errno(SYNTHETIC_ERRNO(ENODEV), "File system \"%s\" does not contain a label.",
                                       node.get());
        if (r != 0)
                return log_error_errno(errno_or_else(EIO), "Failed to probe file system \"%s\": %m", node.get());

        // The strings that v points to belong to the probe, so they may be used only while probe
        // lives.
        const char *v;
        // From here on, a file system that is absent or of the wrong kind means "not this
        // candidate": -EADDRNOTAVAIL while searching, which lets find_esp() continue, and -ENODEV
        // for a path the caller named.
        if (probe_value(probe.get(), "TYPE", &v) < 0)
                return log_not_this(flags, "No filesystem found on \"%s\": %m", node.get());
        if (!streq(v, "vfat"))
                return log_not_this(flags, "File system \"%s\" is not FAT.", node.get());

        if (probe_value(probe.get(), "PART_ENTRY_SCHEME", &v) < 0)
                return log_not_this(flags, "File system \"%s\" is not located on a partitioned block device.",
                                    node.get());
        if (!streq(v, "gpt"))
                return log_not_this(flags, "File system \"%s\" is not on a GPT partition table.", node.get());

        // A GPT entry always has a type, so failing to read it is a real error and ends a search,
        // unlike a missing scheme above.
        if ((r = probe_value(probe.get(), "PART_ENTRY_TYPE", &v)) < 0)
                return log_error_errno(r, "Failed to probe partition type UUID of \"%s\": %m", node.get());
        // A negative result, for text that is not a valid ID, is treated like a mismatch.
        if (vx_id128_string_equal(v, ESP_TYPE) <= 0)
                return log_not_this(flags, "File system \"%s\" has wrong type for an EFI System Partition (ESP).",
                                    node.get());

        // Adapts the probe to parse_partition_entry(), which asks for values by their libblkid
        // names. The second argument only serves the log message.
        auto lookup = [&](const char *name, const char *what, const char **ret) {
                int k = probe_value(probe.get(), name, ret);
                if (k < 0)
                        return log_error_errno(k, "Failed to probe %s of \"%s\": %m", what, node.get());
                return 0;
        };
        return parse_partition_entry(node.get(), lookup, ret_part, ret_pstart, ret_psize, ret_uuid);
}

// Fetches a property whose absence counts as an error in every case. Where absence may just mean
// "not this candidate", as for ID_PART_ENTRY_SCHEME, callers query the device directly.
int device_property(vx_device *d, const char *key, const char **ret) {
        int r = vx_device_get_property_value(d, key, ret);
        if (r < 0)
                return log_error_errno(r, "Failed to get device property: %m");
        return 0;
}

// The partition details, from the device database: for callers that may not open the device.
int verify_esp_hevo(dev_t devid, EspCheckFlags flags, uint32_t *ret_part, uint64_t *ret_pstart, uint64_t *ret_psize,
                    vx_id128_t *ret_uuid) {
        // node and the property strings are borrowed from the device object, so d has to outlive
        // their use.
        OwnedDevice d;
        if (int r = vx_device_new_from_devnum(d.put(), 'b', devid); r < 0)
                return log_error_errno(r, "Failed to get device from device number: %m");
        const char *node, *v;
        if (int r = vx_device_get_devname(d.get(), &node); r < 0)
                return log_error_errno(r, "Failed to get device node: %m");

        if (int r = device_property(d.get(), "ID_FS_TYPE", &v); r < 0)
                return r;
        if (!streq(v, "vfat"))
                return log_not_this(flags, "File system \"%s\" is not FAT.", node);

        int r = vx_device_get_property_value(d.get(), "ID_PART_ENTRY_SCHEME", &v);
        // A device without a partition scheme is no partition of a table, so a search moves on.
        // For a path named by the caller, the same -ENOENT is logged as an error and returned.
        if (r == -ENOENT && (flags & ESP_CHECK_SEARCHING))
                return log_debug_errno(SYNTHETIC_ERRNO(EADDRNOTAVAIL), "Failed to get device property: %m");
        if (r < 0)
                return log_error_errno(r, "Failed to get device property: %m");
        if (!streq(v, "gpt"))
                return log_not_this(flags, "File system \"%s\" is not on a GPT partition table.", node);

        if ((r = device_property(d.get(), "ID_PART_ENTRY_TYPE", &v)) < 0)
                return r;
        if (vx_id128_string_equal(v, ESP_TYPE) <= 0)
                return log_not_this(flags, "File system \"%s\" has wrong type for an EFI System Partition (ESP).",
                                    node);

        auto lookup = [&](const char *name, const char *, const char **ret) {
                // The database keys are the libblkid names with "ID_" in front. The longest names
                // asked for, PART_ENTRY_NUMBER and PART_ENTRY_OFFSET, have 17 characters; with the
                // prefix that makes 20, plus the terminating NUL 21, exactly the buffer's size. A
                // longer name would be cut by snprintf() and look up a different key, so enlarge
                // the buffer when adding one.
                char key[STRLEN("ID_PART_ENTRY_NUMBER") + 1];
                snprintf(key, sizeof key, "ID_%s", name);
                return device_property(d.get(), key, ret);
        };
        return parse_partition_entry(node, lookup, ret_part, ret_pstart, ret_psize, ret_uuid);
}

// Collects what a lookup found, so that the public functions can fill their optional outputs in
// one go. Fields keep their zero defaults where a check was skipped: with relaxed checks, or in a
// container, only path is set. An XBOOTLDR lookup never fills part, pstart and psize.
struct EspResult {
        OwnedStr path;
        uint32_t part = 0;
        uint64_t pstart = 0, psize = 0;
        vx_id128_t uuid = VX_ID128_NULL;
        dev_t devid = 0;
};

// Resolves path inside rfd and opens its parent directory, while *ret_path receives the full
// resolved path and not the parent's. Holding the parent lets the later checks look up the last
// component relative to one descriptor, and compare the entry with the directory that contains it.
int open_candidate_parent(int rfd, const char *path, EspCheckFlags flags, char **ret_path, int *ret_fd) {
        int r = chaseat(rfd, path, CHASE_AT_RESOLVE_IN_ROOT | CHASE_PARENT, ret_path, ret_fd);
        if (r < 0)
                return log_full_errno(privilege_quiet_level(flags, r), r,
                                      "Failed to open parent directory of \"%s\": %m", path);
        return 0;
}

// Runs the checks from cheap to expensive: file system type, mount root, then the partition
// itself. res.path is set last, so a rejected candidate leaves no path behind.
int verify_esp(int rfd, const char *path, EspCheckFlags flags, EspResult &res) {
        OwnedStr p;
        OwnedFd pfd;
        if (int r = open_candidate_parent(rfd, path, flags, p.put(), pfd.put()); r < 0)
                return r;

        if (!(flags & ESP_CHECK_SKIP_FSTYPE)) {
                OwnedStr f;
                if (int r = extract_filename(p.get(), f.put()); r < 0)
                        return r;
                // An automount point must be mounted before it is examined; otherwise statfs would
                // describe the autofs placeholder and the FAT comparison below would fail.
                if (int r = trigger_automount_at(pfd.get(), strempty(f.get())); r < 0)
                        return log_error_errno(r, "Failed to trigger automount at %s: %m", p.get());
                struct statfs sfs;
                if (int r = xstatfsat(pfd.get(), strempty(f.get()), &sfs); r < 0)
                        return log_full_errno(((flags & ESP_CHECK_SEARCHING) && r == -ENOENT) ||
                                                              ((flags & ESP_CHECK_UNPRIVILEGED) && r == -EACCES)
                                                      ? LOG_DEBUG
                                                      : LOG_ERR,
                                              r, "Failed to check file system type of \"%s\": %m", p.get());
                if (sfs.f_type != FAT_MAGIC)
                        return log_not_this(flags,
                                            "File system \"%s\" is not a FAT EFI System Partition (ESP) file system.",
                                            p.get());
        }

        // Relaxing the file system type check also drops the device checks, since those insist on
        // FAT again. The mount root check below remains even then.
        bool skip_device = flags & (ESP_CHECK_SKIP_DEVICE | ESP_CHECK_SKIP_FSTYPE);
        dev_t devid = 0;
        // Passing nullptr avoids a device lookup whose result would not be used, and which could
        // fail for no good reason.
        if (int r = verify_fsroot_dir(pfd.get(), p.get(), flags, skip_device ? nullptr : &devid); r < 0)
                return r;

        if (!skip_device) {
                if (devid == 0)
                        return log_not_this(
                                flags, "Could not determine backing block device of directory \"%s\" (btrfs RAID?).",
                                p.get());
                // Both functions take the same arguments and apply the same criteria. They differ
                // in the source: the device database for unprivileged callers, the block device
                // itself for the others.
                auto verify = (flags & ESP_CHECK_UNPRIVILEGED) ? verify_esp_hevo : verify_esp_blkid;
                if (int r = verify(devid, flags, &res.part, &res.pstart, &res.psize, &res.uuid); r < 0)
                        return r;
                res.devid = devid;
        }
        res.path.reset(p.release());
        return 0;
}

// $VEXMORA_ESP_PATH or $VEXMORA_XBOOTLDR_PATH: taken as it is. 1 when set and used, 0 when unset.
int path_from_env(int rfd, const char *env, const char *what, EspResult &res) {
        // secure_getenv() ignores the variable in programs that run with elevated privileges, such
        // as set-user-ID ones, so it can't redirect those.
        const char *e = secure_getenv(env);
        if (!e)
                return 0;
        if (!path_is_valid(e) || !path_is_absolute(e))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "$%s does not refer to an absolute path, refusing to use it: %s", env, e);

        OwnedStr p;
        OwnedFd fd;
        // Here the directory itself is opened, not its parent: no mount root check follows, and
        // the descriptor is needed only for fstat().
        if (int r = chaseat(rfd, e, CHASE_AT_RESOLVE_IN_ROOT, p.put(), fd.put()); r < 0)
                return log_error_errno(r, "Failed to resolve path %s: %m", e);
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return log_error_errno(errno, "Failed to stat '%s': %m", p.get());
        if (!S_ISDIR(st.st_mode))
                return log_error_errno(SYNTHETIC_ERRNO(ENOTDIR), "%s path '%s' is not a directory.", what, p.get());

        res.path.reset(p.release());
        // This is the device number of the file system that holds the directory, which need not be
        // a mount point. Partition number, start, size and UUID keep their zero defaults.
        res.devid = st.st_dev;
        return 1;
}

// Tells "this candidate isn't it" from failures that must end a search. -EADDRNOTAVAIL comes from
// log_not_this() while searching. -EACCES, for example, is not in the set: a candidate that can't
// be examined might be the right one, so its error is reported instead of being passed over.
bool candidate_missing(int r) {
        return IN_SET(r, -ENOENT, -EADDRNOTAVAIL, -ENOTDIR, -ENOTTY);
}

// Three sources in falling priority: the caller's path, the environment variable, the built-in
// candidates. The first source that is present decides; if it fails, the later ones are not tried.
int find_esp(int rfd, const char *path, int unprivileged_mode, EspResult &res) {
        EspCheckFlags flags = verify_esp_flags_init(unprivileged_mode, "VEXMORA_RELAX_ESP_CHECKS");
        if (path)
                return verify_esp(rfd, path, flags, res);

        // The helper returns 1 for "used", which becomes 0 here; 0 means that the variable is
        // unset and the search below goes ahead.
        if (int r = path_from_env(rfd, "VEXMORA_ESP_PATH", "ESP", res); r != 0)
                return r < 0 ? r : 0;

        // The order matters, as the first candidate that passes wins: with valid ESPs on both /efi
        // and /boot, /efi is returned.
        static const char *const candidates[] = {"/efi", "/boot", "/boot/efi"};
        for (const char *candidate : candidates) {
                int r = verify_esp(rfd, candidate, flags | ESP_CHECK_SEARCHING, res);
                if (r >= 0)
                        return 0;
                if (!candidate_missing(r))
                        return r;
        }
        // Stands for "searched everywhere, found nothing". It differs from the errors of a single
        // candidate, so callers can treat a system without an ESP separately.
        return -ENOKEY;
}

// Accepts two partition tables. On GPT the type has to be XBOOTLDR_TYPE and the partition's UUID
// is returned; on DOS the type has to be "0xea" and the UUID is null. The file system is not
// examined, and *ret_uuid is written only on success.
int verify_xbootldr_blkid(dev_t devid, EspCheckFlags flags, vx_id128_t *ret_uuid) {
        OwnedStr node;
        if (int r = devname_from_devnum(S_IFBLK, devid, node.put()); r < 0)
                return log_error_errno(r, "Failed to get block device path for %u:%u: %m", major(devid), minor(devid));
        const char *n = node.get();
        OwnedBlkidProbe probe;
        if (int r = new_probe(n, false, probe); r < 0)
                return log_error_errno(r, "%s: Failed to create blkid probe: %m", n);

        errno = 0;
        int r = blkid_do_safeprobe(probe.get());
        if (r == -2)
                return log_error_errno(SYNTHETIC_ERRNO(ENODEV), "%s: File system is ambiguous.", n);
        // Nothing found: the device is no partition of a table, so no such partition either.
        if (r == 1)
                return log_not_this(flags, "%s: File system does not contain a label.", n);
        if (r != 0)
                return log_error_errno(errno_or_else(EIO), "%s: Failed to probe file system: %m", n);

        const char *scheme, *type, *v;
        // Outside a search a missing scheme gives -EIO, not the -ENODEV of log_not_this(), which
        // is why the macro isn't used here.
        if (probe_value(probe.get(), "PART_ENTRY_SCHEME", &scheme) < 0)
                return log_full_errno((flags & ESP_CHECK_SEARCHING) ? LOG_DEBUG : LOG_ERR,
                                      SYNTHETIC_ERRNO((flags & ESP_CHECK_SEARCHING) ? EADDRNOTAVAIL : EIO),
                                      "%s: Failed to probe PART_ENTRY_SCHEME: %m", n);

        if (streq(scheme, "gpt")) {
                if ((r = probe_value(probe.get(), "PART_ENTRY_TYPE", &type)) < 0)
                        return log_error_errno(r, "%s: Failed to probe PART_ENTRY_TYPE: %m", n);
                if (vx_id128_string_equal(type, XBOOTLDR_TYPE) <= 0)
                        return log_not_this(flags, "%s: Partition has wrong PART_ENTRY_TYPE=%s for XBOOTLDR partition.",
                                            n, type);
                if ((r = probe_value(probe.get(), "PART_ENTRY_UUID", &v)) < 0)
                        return log_error_errno(r, "%s: Failed to probe PART_ENTRY_UUID: %m", n);
                vx_id128_t uuid;
                if ((r = vx_id128_from_string(v, &uuid)) < 0)
                        return log_error_errno(r, "%s: Partition has invalid UUID PART_ENTRY_UUID=%s: %m", n, v);
                *ret_uuid = uuid;
                return 0;
        }
        if (streq(scheme, "dos")) {
                if ((r = probe_value(probe.get(), "PART_ENTRY_TYPE", &type)) < 0)
                        return log_error_errno(r, "%s: Failed to probe PART_ENTRY_TYPE: %m", n);
                // Compared as text, so the match depends on the exact spelling in lower-case
                // hexadecimal with prefix.
                if (!streq(type, "0xea"))
                        return log_not_this(flags, "%s: Wrong PART_ENTRY_TYPE=%s for XBOOTLDR partition.", n, type);
                *ret_uuid = VX_ID128_NULL;
                return 0;
        }
        return log_not_this(flags, "%s: Not on a GPT or DOS partition table (PART_ENTRY_SCHEME=%s).", n, scheme);
}

// Applies the rules of verify_xbootldr_blkid() to the properties in the device database, without
// opening the block device.
int verify_xbootldr_hevo(dev_t devid, EspCheckFlags flags, vx_id128_t *ret_uuid) {
        OwnedDevice d;
        if (int r = vx_device_new_from_devnum(d.put(), 'b', devid); r < 0)
                return log_error_errno(r, "Failed to get block device for %u:%u: %m", major(devid), minor(devid));
        const char *node, *scheme, *type, *v;
        if (int r = vx_device_get_devname(d.get(), &node); r < 0)
                return log_error_errno(r, "Failed to get device node: %m");

        int r = vx_device_get_property_value(d.get(), "ID_PART_ENTRY_SCHEME", &scheme);
        if (r == -ENOENT && (flags & ESP_CHECK_SEARCHING))
                return log_debug_errno(SYNTHETIC_ERRNO(EADDRNOTAVAIL), "Failed to query ID_PART_ENTRY_SCHEME: %m");
        if (r < 0)
                return log_error_errno(r, "Failed to query ID_PART_ENTRY_SCHEME: %m");

        if (streq(scheme, "gpt")) {
                if ((r = vx_device_get_property_value(d.get(), "ID_PART_ENTRY_TYPE", &type)) < 0)
                        return log_error_errno(r, "Failed to query ID_PART_ENTRY_TYPE: %m");
                vx_id128_t t, uuid;
                // The type is parsed before it is compared, so a malformed one is reported as an
                // error of its own and ends a search, while a valid but different type only rules
                // out the candidate.
                if ((r = vx_id128_from_string(type, &t)) < 0)
                        return log_error_errno(r, "Failed to parse ID_PART_ENTRY_TYPE=%s: %m", type);
                if (!vx_id128_equal(t, XBOOTLDR_TYPE))
                        return log_not_this(flags, "Partition has wrong ID_PART_ENTRY_TYPE=%s for XBOOTLDR partition.",
                                            type);
                if ((r = vx_device_get_property_value(d.get(), "ID_PART_ENTRY_UUID", &v)) < 0)
                        return log_error_errno(r, "Failed to query ID_PART_ENTRY_UUID: %m");
                if ((r = vx_id128_from_string(v, &uuid)) < 0)
                        return log_error_errno(r, "Partition \"%s\" has invalid UUID \"%s\".", node, v);
                *ret_uuid = uuid;
                return 0;
        }
        if (streq(scheme, "dos")) {
                if ((r = vx_device_get_property_value(d.get(), "ID_PART_ENTRY_TYPE", &type)) < 0)
                        return log_error_errno(r, "Failed to query ID_PART_ENTRY_TYPE: %m");
                if (!streq(type, "0xea"))
                        return log_not_this(flags, "Wrong ID_PART_ENTRY_TYPE=%s for XBOOTLDR partition.", type);
                *ret_uuid = VX_ID128_NULL;
                return 0;
        }
        return log_not_this(flags, "Not on a GPT or DOS partition table (ID_PART_ENTRY_SCHEME=%s).", scheme);
}

// The counterpart of verify_esp() without the file system type check, so ESP_CHECK_SKIP_FSTYPE has
// no effect here and only ESP_CHECK_SKIP_DEVICE leaves out the partition checks. The directory
// must be a mount root in either case.
int verify_xbootldr(int rfd, const char *path, EspCheckFlags flags, EspResult &res) {
        OwnedStr p;
        OwnedFd pfd;
        if (int r = open_candidate_parent(rfd, path, flags, p.put(), pfd.put()); r < 0)
                return r;

        bool skip_device = flags & ESP_CHECK_SKIP_DEVICE;
        dev_t devid = 0;
        if (int r = verify_fsroot_dir(pfd.get(), p.get(), flags, skip_device ? nullptr : &devid); r < 0)
                return r;
        if (!skip_device) {
                // Reached when btrfs spans several devices, so that there is no single partition
                // to check. The hint is added only for a path the caller named; in a search the
                // message goes to the debug log.
                if (devid == 0)
                        return log_not_this(flags,
                                            "Could not determine backing block device of directory \"%s\" (btrfs "
                                            "RAID?).%s",
                                            p.get(),
                                            (flags & ESP_CHECK_SEARCHING)
                                                    ? ""
                                                    : "\nHint: set $VEXMORA_RELAX_XBOOTLDR_CHECKS=yes environment "
                                                      "variable to bypass this and further verifications for the "
                                                      "directory.");
                auto verify = (flags & ESP_CHECK_UNPRIVILEGED) ? verify_xbootldr_hevo : verify_xbootldr_blkid;
                if (int r = verify(devid, flags, &res.uuid); r < 0)
                        return r;
                res.devid = devid;
        }
        res.path.reset(p.release());
        return 0;
}

// Same priorities as find_esp(), but with /boot as the only built-in candidate.
int find_xbootldr(int rfd, const char *path, int unprivileged_mode, EspResult &res) {
        EspCheckFlags flags = verify_esp_flags_init(unprivileged_mode, "VEXMORA_RELAX_XBOOTLDR_CHECKS");
        if (path)
                return verify_xbootldr(rfd, path, flags, res);

        if (int r = path_from_env(rfd, "VEXMORA_XBOOTLDR_PATH", "XBOOTLDR", res); r != 0)
                return r < 0 ? r : 0;

        int r = verify_xbootldr(rfd, "/boot", flags | ESP_CHECK_SEARCHING, res);
        // A /boot that is missing or of another kind becomes -ENOKEY; success and real errors pass
        // through unchanged.
        return candidate_missing(r) ? -ENOKEY : r;
}

// Copies the result into those outputs that the caller asked for. Ownership of the path moves to
// the caller, who has to free it; when ret_path is null, the string stays in res and is freed with
// it. The public functions call this only after success, so on failure their outputs are left
// unwritten.
void hand_out(EspResult &res, char **ret_path, uint32_t *ret_part, uint64_t *ret_pstart, uint64_t *ret_psize,
              vx_id128_t *ret_uuid, dev_t *ret_devid) {
        if (ret_path)
                *ret_path = res.path.release();
        if (ret_part)
                *ret_part = res.part;
        if (ret_pstart)
                *ret_pstart = res.pstart;
        if (ret_psize)
                *ret_psize = res.psize;
        if (ret_uuid)
                *ret_uuid = res.uuid;
        if (ret_devid)
                *ret_devid = res.devid;
}

// The path-based variants: the root opened, the result prefixed with it.
int below_root(const char *root, const char *path, int unprivileged_mode,
               int (*find)(int, const char *, int, EspResult &), EspResult &res) {
        // O_PATH is enough, as the descriptor only serves as the starting point for lookups. A
        // null or empty root means the host's "/".
        int fd = open(isempty(root) ? "/" : root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
                return -errno;
        OwnedFd rfd{fd};
        if (int r = find(rfd.get(), path, unprivileged_mode, res); r < 0)
                return r;
        OwnedStr q;
        // The path found is relative to the root directory, so the root is put in front of it:
        // with root "/mnt" and a hit at "/efi", the caller gets "/mnt/efi".
        if (int r = chaseat_prefix_root(res.path.get(), isempty(root) ? "/" : root, q.put()); r < 0)
                return r;
        res.path.reset(q.release());
        return 0;
}

} // namespace

// For callers that already hold a descriptor of the root directory. The returned path is the one
// resolved within that root, without a prefix, unlike that of find_esp_and_warn().
int find_esp_and_warn_at(int rfd, const char *path, int unprivileged_mode, char **ret_path, uint32_t *ret_part,
                         uint64_t *ret_pstart, uint64_t *ret_psize, vx_id128_t *ret_uuid, dev_t *ret_devid) {
        EspResult res;
        if (int r = find_esp(rfd, path, unprivileged_mode, res); r < 0)
                return r;
        hand_out(res, ret_path, ret_part, ret_pstart, ret_psize, ret_uuid, ret_devid);
        return 0;
}

int find_xbootldr_and_warn_at(int rfd, const char *path, int unprivileged_mode, char **ret_path, vx_id128_t *ret_uuid,
                              dev_t *ret_devid) {
        EspResult res;
        if (int r = find_xbootldr(rfd, path, unprivileged_mode, res); r < 0)
                return r;
        // The three null pointers stand for partition number, start and size, which the XBOOTLDR
        // checks don't determine.
        hand_out(res, ret_path, nullptr, nullptr, nullptr, ret_uuid, ret_devid);
        return 0;
}

int find_esp_and_warn(const char *root, const char *path, int unprivileged_mode, char **ret_path, uint32_t *ret_part,
                      uint64_t *ret_pstart, uint64_t *ret_psize, vx_id128_t *ret_uuid, dev_t *ret_devid) {
        EspResult res;
        // find_esp() is passed as a function pointer, so both path-based variants share the
        // opening of the root and the prefixing of the result.
        if (int r = below_root(root, path, unprivileged_mode, find_esp, res); r < 0)
                return r;
        hand_out(res, ret_path, ret_part, ret_pstart, ret_psize, ret_uuid, ret_devid);
        return 0;
}

int find_xbootldr_and_warn(const char *root, const char *path, int unprivileged_mode, char **ret_path,
                           vx_id128_t *ret_uuid, dev_t *ret_devid) {
        EspResult res;
        if (int r = below_root(root, path, unprivileged_mode, find_xbootldr, res); r < 0)
                return r;
        hand_out(res, ret_path, nullptr, nullptr, nullptr, ret_uuid, ret_devid);
        return 0;
}
