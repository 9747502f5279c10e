// Disk image dissection: which partition of an image serves which role, under an image policy; the verity
// data embedded in an image; sector sizes and file-system probing; per-partition mount options.
#pragma once

#include <stdbool.h>
#include <stdio.h>
#include <stdint.h>
#include <sys/types.h>

#include "architecture.h"
#include "gpt.h"
#include "image-policy.h"
#include "loop-util.h"
#include "macro.h"
#include "owned.h"
#include "verity-settings.h"
#include "vexmora/vx-id128.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink.h"

typedef enum DissectImageFlags : unsigned {
        DISSECT_IMAGE_RO_DEVICE = 1u << 0,
        DISSECT_IMAGE_LOOP_DISCARD = 1u << 1,
        DISSECT_IMAGE_ALWAYS_DISCARD = 1u << 2,
        DISSECT_IMAGE_LUKS_DISCARD = 1u << 3,
        DISSECT_IMAGE_GPT_ONLY = 1u << 4,
        DISSECT_IMAGE_ANY_LINUX_AS_ROOT = 1u << 5,
        DISSECT_IMAGE_ONLY_ROOT_AND_USR = 1u << 6,
        DISSECT_IMAGE_SKIP_ROOT_AND_USR = 1u << 7,
        DISSECT_IMAGE_NEED_OS_RELEASE = 1u << 8,
        DISSECT_IMAGE_NEED_EXT_RELEASE = 1u << 9,
        DISSECT_IMAGE_ANY_VAR_UUID = 1u << 10,
        DISSECT_IMAGE_CHECK_FS = 1u << 11,
        DISSECT_IMAGE_NO_PARTITION_TABLE = 1u << 12,
        DISSECT_IMAGE_SHARED_VERITY = 1u << 13,
        DISSECT_IMAGE_MAKE_MOUNT_DIRS = 1u << 14,
        DISSECT_IMAGE_USR_WITHOUT_ROOT = 1u << 15,
        DISSECT_IMAGE_NEED_ROOT = 1u << 16,
        DISSECT_IMAGE_RO_MOUNT = 1u << 17,
        DISSECT_IMAGE_GROW_FS = 1u << 18,
        DISSECT_IMAGE_IDMAP_MOUNTS = 1u << 19,
        DISSECT_IMAGE_MAKE_PARTITION_NODES = 1u << 20,
        DISSECT_IMAGE_PIN_PARTITION_NODES = 1u << 21,
        DISSECT_IMAGE_LAX_EXT_NAME = 1u << 22,
        DISSECT_IMAGE_DISKSEQ_NAMES = 1u << 23,
        DISSECT_IMAGE_EMPTY_OK = 1u << 24,
        DISSECT_IMAGE_EXCHANGE_MOUNTS = 1u << 25,
        DISSECT_IMAGE_USERSPACE_VERITY_OK = 1u << 26,
        DISSECT_IMAGE_INTERACTIVE_AUTH = 1u << 27,
        DISSECT_IMAGE_RO = DISSECT_IMAGE_RO_DEVICE | DISSECT_IMAGE_RO_MOUNT,
} DissectImageFlags;

// One partition role of an image. The empty state is all zero but partno -1, architecture -EINVAL and both
// descriptors -EBADF; strings and descriptors belong to the record.
typedef struct DissectedPartition {
        bool found;
        bool ignored; // seen, but the policy said to leave it; only while none is found
        bool rw;
        bool growfs;
        int partno; // -1: the whole device
        Architecture architecture;
        vx_id128_t uuid;
        char *fstype;
        char *node;
        char *label;
        char *decrypted_node;
        char *decrypted_fstype;
        char *mount_options;
        int mount_node_fd;
        uint64_t size;   // UINT64_MAX: unknown
        uint64_t offset; // UINT64_MAX: unknown
        uint64_t gpt_flags;
        int fsmount_fd;
} DissectedPartition;

struct crypt_device;

// One device-mapper device activated for an image.
typedef struct DecryptedPartition {
        struct crypt_device *device;
        char *name;
        bool relinquished; // left active when the image is dropped
} DecryptedPartition;

// The LUKS and verity devices activated for an image; they are deactivated with the last reference unless
// relinquished.
typedef struct DecryptedImage {
        unsigned n_ref;
        DecryptedPartition *decrypted;
        size_t n_decrypted;
} DecryptedImage;

typedef struct DissectedImage {
        bool encrypted;
        bool has_verity;
        bool has_verity_sig;
        bool verity_ready;
        bool verity_sig_ready;
        bool single_file_system;
        LoopDevice *loop;
        DissectedPartition partitions[_PARTITION_DESIGNATOR_MAX];
        DecryptedImage *decrypted_image;
        uint32_t sector_size;
        uint64_t image_size;
        char *image_name;
        vx_id128_t image_uuid;
        char *hostname;
        vx_id128_t machine_id;
        char **machine_info;
        char **os_release;
        char **initrd_release;
        char **etcpack_release;
        char **layerpack_release;
        int has_init_system; // -1: unknown
} DissectedImage;

// Extra mount options for the partitions of one designator; the nodes and their strings belong to the list.
typedef struct MountOptions MountOptions;
struct MountOptions {
        PartitionDesignator designator;
        char *options;
        MountOptions *next, *prev;
};

#ifdef __cplusplus
FLAGS_OPERATORS(DissectImageFlags)

extern "C" {
#endif

// An empty image; its name is path's file name without image suffixes, when that is a valid image name.
// Returns 0 or -errno.
int dissected_image_new(const char *path, DissectedImage **ret);
// Frees everything; NULL is fine. Returns NULL.
DissectedImage *dissected_image_unref(DissectedImage *image);
// Closes the partitions' descriptors and drops the loop device; the description stays.
void dissected_image_close(DissectedImage *image);
// Frees the record's strings, closes its descriptors and returns it to the empty state.
void dissected_partition_done(DissectedPartition *p);

// Dissects the regular file at path. The image is handed out only on success.
int dissect_image_file(const char *path, const VeritySettings *verity, const MountOptions *mount_options,
                       const ImagePolicy *policy, DissectImageFlags flags, DissectedImage **ret);
int dissect_image_file_and_warn(const char *path, const VeritySettings *verity, const MountOptions *mount_options,
                                const ImagePolicy *policy, DissectImageFlags flags, DissectedImage **ret);
// Dissects an attached loop device; the image keeps a reference on it.
int dissect_loop_device(LoopDevice *loop, const VeritySettings *verity, const MountOptions *mount_options,
                        const ImagePolicy *policy, DissectImageFlags flags, DissectedImage **ret);
int dissect_loop_device_and_warn(LoopDevice *loop, const VeritySettings *verity, const MountOptions *mount_options,
                                 const ImagePolicy *policy, DissectImageFlags flags, DissectedImage **ret);
// Logs a negative result at level with the message that explains it to a user; returns r.
int dissect_log_error(int log_level, int r, const char *name, const VeritySettings *verity);
// Fills image (sector_size set) from the partition table or single file system on fd. Returns 0; -ENOPKG
// when nothing is recognised; -EBADR for external verity data with a partition table; -EPROTONOSUPPORT
// when partition scanning is off; -ENOTUNIQ, -EADDRNOTAVAIL, -ENXIO, -ENOMSG, -ERFKILL (policy), -EUCLEAN,
// -EINVAL (a root hash with a zero half), -EBADMSG (a partition beyond any addressable size); -errno. The
// image may be partly filled on failure.
int dissect_image(DissectedImage *image, int fd, const char *devname, const VeritySettings *verity,
                  const MountOptions *mount_options, const ImagePolicy *policy, DissectImageFlags flags);
// Root's architecture, else usr's, else -EINVAL.
Architecture dissected_image_architecture(const DissectedImage *image);

// The node of partition nr (-1: the whole device; 0 is not allowed) of the disk whole. Returns 0, -EINVAL
// for an empty name, -ENOMEM.
int make_partition_devname(const char *whole, uint64_t diskseq, int nr, DissectImageFlags flags, char **ret);
// A read-only descriptor of node, which must be loop itself or (is_partition) one of its partitions, with
// loop's disk sequence number when it has one. Returns the descriptor, -ENXIO for another device, -errno.
int open_partition(const char *node, bool is_partition, const LoopDevice *loop);

// 1 to use a partition of designator, 0 to ignore it, -ERFKILL when it must be absent, or the policy's error.
int image_policy_may_use(const ImagePolicy *policy, PartitionDesignator designator);
// 0 when the read-only and growfs bits of gpt_flags are what the policy allows, else -ERFKILL.
int image_policy_check_partition_flags(const ImagePolicy *policy, PartitionDesignator designator, uint64_t gpt_flags);
// 0 when found_flags share a bit with the policy's, else -ERFKILL.
int image_policy_check_protection(const ImagePolicy *policy, PartitionDesignator designator,
                                  PartitionPolicyFlags found_flags);

// Reads the root hash and signature from the image's verity signature partition into settings. Returns 1
// when it did, 0 when there was nothing to do, -EFBIG for a partition over 4 MiB, -EINVAL for bad contents
// or a root hash unlike the one given, -EIO for a short read, -errno. settings change only on success.
int dissected_image_load_verity_sig_partition(DissectedImage *image, int fd, VeritySettings *settings);
bool dissected_image_verity_candidate(const DissectedImage *image, PartitionDesignator designator);
bool dissected_image_verity_ready(const DissectedImage *image, PartitionDesignator designator);
bool dissected_image_verity_sig_ready(const DissectedImage *image, PartitionDesignator designator);

// The sector size of the image fd from where its GPT header lies. Returns 1 when a header fixed it, 0 when
// 512 is assumed (no header, or a file shorter than 8192 bytes), -ENOTUNIQ when headers lie at the places of
// several sizes, -errno.
int probe_sector_size(int fd, uint32_t *ret);
// The logical sector size of a block device, else probe_sector_size().
int probe_sector_size_prefer_ioctl(int fd, uint32_t *ret);
// The type of the file system at offset, size bytes long (UINT64_MAX: to the end), of fd or (fd < 0) path.
// Returns 1 with a new string, 0 with NULL when there is none (or size is 0), -EUCLEAN when the probe finds
// several, -errno.
int probe_filesystem_full(int fd, const char *path, uint64_t offset, uint64_t size, char **ret_fstype);
// Whether file systems of type fstype may be mounted from a dissected image without being asked for: 1, 0,
// or -ENOMEM. The list is VEXMORA_DISSECT_FILE_SYSTEMS (':'-separated) when set.
int dissect_fstype_ok(const char *fstype);

DecryptedImage *decrypted_image_ref(DecryptedImage *d);
// At the last reference, deactivates (deferred) what is not relinquished. NULL is fine; returns NULL.
DecryptedImage *decrypted_image_unref(DecryptedImage *d);
// Activates the image's LUKS partitions with passphrase and its verity device with settings, and points
// the partitions' decrypted_node and mount_node_fd at the new devices. Returns 1 after success, 0 when the
// image is neither encrypted nor verity-ready (nothing made); -ENOKEY (LUKS without passphrase),
// -EKEYREJECTED (wrong passphrase), -EBUSY (no verity device after all attempts), -EINVAL (a root hash
// shorter than 16 bytes, a bad name or signature), -EOPNOTSUPP without libcryptsetup, -errno. Nothing it
// activated stays active after a failure.
int dissected_image_decrypt(DissectedImage *image, const char *passphrase, const VeritySettings *verity,
                            DissectImageFlags flags);
// The same, asking for the passphrase while one is needed or rejected: three prompts, two after a given
// passphrase, then -EKEYREJECTED. Failures are logged at error level.
int dissected_image_decrypt_interactively(DissectedImage *image, const char *passphrase, const VeritySettings *verity,
                                          DissectImageFlags flags);
// Leaves the image's devices to the kernel (removed once unused) and its loop device attached after this
// process. Returns 0 or the error of the first device that could not be marked.
int dissected_image_relinquish(DissectedImage *image);
// The device-mapper name (last component of node, or node itself, plus suffix) and its node under
// libcryptsetup's device directory. Returns 0; -EINVAL for an empty base or a name that is no valid file
// name; -ENOMEM; -EOPNOTSUPP without libcryptsetup.
int make_dm_name_and_node(const char *node, const char *suffix, char **ret_name, char **ret_node);
// Checks the root hash signature of settings (DER PKCS#7 over the root hash's lower-case hex text) against
// the ".crt" certificates of the verity.d directories, where flags, $VEXMORA_ALLOW_USERSPACE_VERITY and
// vexmora.allow_userspace_verity= allow that. Returns 1 for a valid signature, 0 when not validated,
// -EINVAL for signature bytes that are no PKCS#7, -ENOMEM.
int validate_signature_userspace(const VeritySettings *verity, DissectImageFlags flags);

// Reads the image's host name, machine ID, machine-info, os-release, initrd-release and extension release
// data and whether it has an init system, in a "(vx-dissect)" child that mounts it read-only (with
// extra_flags) in a mount namespace of its own (inside the user namespace userns_fd, when not -EBADF).
// Items larger than 4 MiB are skipped. Returns 0 with the fields replaced; the child's error, -EPROTO when
// it died without one, -errno, with the fields untouched.
int dissected_image_acquire_metadata(DissectedImage *image, int userns_fd, DissectImageFlags extra_flags);
// Makes sure "/run/vexmora/dissect-root" (mode 0000), the mount point of images inside private mount
// namespaces, exists; its path in ret (optional). Returns 0, -ENOMEM or -errno.
int get_common_dissect_directory(char **ret);
// For tests and fuzzers: the parent's reader of metadata item `item` (0…7: host name, machine ID,
// machine-info, os-release, initrd-release, layerpack and etcpack release, init system) from f, read to
// its end; the result replaces the image's field. Returns 0, or -EINVAL for another item.
int dissected_image_read_metadata_item(unsigned item, FILE *f, DissectedImage *image);

// Mounts the image's partitions below where: root (or a "rootfs" tmpfs for a /usr-only image), /usr, then
// /home, /srv, /var, /var/tmp and the boot partitions where the image has room for them. Without where,
// makes detached mounts in the partitions' fsmount_fd. A valid uid_shift is passed as uid=/gid= options
// where the file system takes them, else the mounts are ID-mapped through userns_fd. Returns 0; -ENXIO
// without root (or usr with DISSECT_IMAGE_USR_WITHOUT_ROOT); -ENOMEDIUM without the release file asked for;
// -EUNATCH, -EAFNOSUPPORT, -EIDRM for partitions that cannot be mounted; -EUCLEAN when fsck found errors left;
// -errno. What was mounted before a failure stays mounted.
int dissected_image_mount(DissectedImage *image, const char *where, uid_t uid_shift, uid_t uid_range, int userns_fd,
                          DissectImageFlags flags);
// The same, logging a failure at error level with what it means.
int dissected_image_mount_and_warn(DissectedImage *image, const char *where, uid_t uid_shift, uid_t uid_range,
                                   int userns_fd, DissectImageFlags flags);
// The options (may be NULL when there are none) and MS_* flags of a partition of designator d. Without
// ret_ms_flags, the flags are appended as option words. Returns 0 or -ENOMEM.
int partition_pick_mount_options(PartitionDesignator d, const char *fstype, bool rw, bool discard, char **ret_options,
                                 unsigned long *ret_ms_flags);
// Grows the file system mounted at mount_path (or the detached mount mount_fd) to the size of the block
// device node_path. Failures are logged at debug only.
void fs_grow(const char *node_path, int mount_fd, const char *mount_path);

// Attaches the image src (or src_fd; src still names its side files) to a loop device, dissects it (once
// more as a single file system when no partition table is found), activates its verity and LUKS devices
// and mounts it at dest (or makes detached mounts). With a required host ID the mounted tree must carry
// extension release data that suit the host; "x-vexmora.relax-extension-release-check" among the root's,
// usr's or the first mount options allows another name in them. The devices are relinquished, so they go
// when the mounts do. Returns 0; -EUCLEAN for an extension that does not suit the host; -errno, with
// everything it set up released.
int verity_dissect_and_mount(int src_fd, const char *src, const char *dest, const MountOptions *options,
                             const ImagePolicy *image_policy, const char *required_host_os_release_id,
                             const char *required_host_os_release_version_id,
                             const char *required_host_os_release_layerpack_level,
                             const char *required_host_os_release_etcpack_level, const char *required_layerpack_scope,
                             VeritySettings *verity, DissectedImage **ret_image);

// For interactive tools: attaches image, dissects it, asks for passphrases where needed, moves the calling
// process into a private mount namespace and mounts the image at "/run/vexmora/mount-rootfs". Hands out that
// path and a descriptor of it (both optional) and the loop device. Failures are logged at error level.
// Returns 0 or -errno; the caller may be in the new mount namespace already after a failure.
int mount_image_privately_interactively(const char *image, const ImagePolicy *image_policy, DissectImageFlags flags,
                                        char **ret_directory, int *ret_dir_fd, LoopDevice **ret_loop_device);

// Asks the image-mounting service to mount the image at path (with the user namespace userns_fd, when not
// negative) and reads its reply into a new image whose partitions carry the service's detached mounts in
// fsmount_fd. Failures are logged at error level. Returns 0; -EBADMSG for a reply naming a partition twice,
// one without a designator or none at all; the service's error mapped to an errno; -errno.
int imgattachd_mount_image(const char *path, int userns_fd, const ImagePolicy *image_policy, DissectImageFlags flags,
                           DissectedImage **ret);
// The reply part of imgattachd_mount_image(): the descriptors are taken from vl (NULL: none were received).
int imgattachd_mount_image_reply(vx_varlink *vl, const char *path, vx_json_variant *reply, DissectedImage **ret);
// JSON dispatchers of a designator and an architecture by name ('_' also read as '-'); null gives the invalid
// value. Return 0 or -EINVAL (-ENOMEM).
int dispatch_partition_designator(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                  void *userdata);
int dispatch_architecture(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);

// The options of the first node for designator whose options are not empty, or NULL.
const char *mount_options_from_designator(const MountOptions *options, PartitionDesignator designator);
// Frees every node and string; returns NULL.
MountOptions *mount_options_free_all(MountOptions *options);
// A new node at the tail of *list (which may be NULL) holding a copy of options (may be NULL). Returns 0 or -ENOMEM
// (the list unchanged).
int mount_options_append(MountOptions **list, PartitionDesignator designator, const char *options);
// A deep copy in the same order into *ret (NULL for an empty list). Returns 0 or -ENOMEM.
int mount_options_dup(const MountOptions *source, MountOptions **ret);

#ifdef __cplusplus
}

using OwnedMountOptions = Owned<MountOptions, mount_options_free_all>;
using OwnedDissectedImage = Owned<DissectedImage, dissected_image_unref>;
using OwnedDecryptedImage = Owned<DecryptedImage, decrypted_image_unref>;
#endif
