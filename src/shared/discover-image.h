// Machine, portable and extension images: finding them in their search paths, describing and changing
// them, and the locks that serialize that work between processes.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>

#include "hash-funcs.h"
#include "image-policy.h"
#include "lock-util.h"
#include "macro.h"
#include "os-util.h"
#include "time-util.h"
#include "vexmora/vx-id128.h"
#include "vexmora/vx-json.h"

typedef struct Hashmap Hashmap;

typedef enum ImageType {
        IMAGE_DIRECTORY,
        IMAGE_SUBVOLUME,
        IMAGE_RAW,
        IMAGE_BLOCK,
        _IMAGE_TYPE_MAX,
        _IMAGE_TYPE_INVALID = -EINVAL,
} ImageType;

// A machine, portable or extension image, reference-counted.
typedef struct Image {
        unsigned n_ref;
        ImageType type;
        ImageClass image_class; // -EINVAL for an image made from a bare path
        char *name;             // ".host" for the running system
        char *path;             // simplified
        bool read_only;
        usec_t crtime, mtime;                                    // 0: unknown
        uint64_t usage, usage_exclusive, limit, limit_exclusive; // UINT64_MAX: unknown

        // Filled by image_read_metadata().
        char *hostname;
        vx_id128_t machine_id;
        char **machine_info;
        char **os_release;
        char **layerpack_release;
        char **etcpack_release;

        bool metadata_valid : 1;
        bool discoverable : 1; // found through the search path
} Image;

#ifdef __cplusplus
extern "C" {
#endif

// The search directories of each class, as NUL-separated lists ended by an empty entry; the initrd's
// where it has its own (else NULL).
extern const char *const image_search_path[_IMAGE_CLASS_MAX];
extern const char *const image_search_path_initrd[_IMAGE_CLASS_MAX];
// Image names to Image references (the key is the image's own name).
extern const HashOps image_hash_ops;

const char *image_type_to_string(ImageType t) _const_;
ImageType image_type_from_string(const char *s) _pure_;
// Where images of the class are made ("/var/lib/machines" …); NULL outside the classes.
const char *image_root_to_string(ImageClass c) _const_;

Image *image_ref(Image *i);
Image *image_unref(Image *i);

// A new image of path/filename (path may be NULL), its sizes unknown. Returns 0 or -ENOMEM.
int image_new(ImageType t, ImageClass c, const char *pretty, const char *path, const char *filename, bool read_only,
              usec_t crtime, usec_t mtime, Image **ret);
// Describes dir_fd/filename (st: its stat, NULL to look), found in the directory path (NULL when
// unknown). With ret NULL only checks that it can be an image. Returns 0; -EMEDIUMTYPE for what is no
// image (a regular file without ".raw"); -ENOTTY for a device that changed its kind; -EINVAL for a name
// that makes no image name; -errno.
int image_make(ImageClass c, const char *pretty, int dir_fd, const char *path, const char *filename,
               const struct stat *st, Image **ret);
// The image of the class named name in the search path below root (NULL: the host). Returns 1 with it
// (ret optional); -ENOENT when there is none or the name is invalid; -errno.
int image_find(ImageClass c, const char *name, const char *root, Image **ret);
// image_find() for a valid image name, else image_from_path().
int image_find_harder(ImageClass c, const char *name_or_path, const char *root, Image **ret);
// The image at path: "/" is the running system (".host"). Returns 0 or image_make()'s errors.
int image_from_path(const char *path, Image **ret);
// Adds each image of the class in the search path below root to h (image_hash_ops) by name; for machines
// also ".host". Returns 0 or -errno.
int image_discover(ImageClass c, const char *root, Hashmap *h);
// Whether image lies directly in one of the class's search directories (below root, when given).
bool image_in_search_path(ImageClass c, const char *root, const char *image);

// Reads host name, machine ID, machine-info and release data of the image, under a shared path lock.
// Returns 0; -EBUSY while the image is locked exclusively; -ENOMEDIUM for an extension that carries
// what it must not; the dissection's and mount's errors; -EOPNOTSUPP for other types; -errno.
int image_read_metadata(Image *i, const ImagePolicy *image_policy);
// The image as a JSON object. Returns 0 or -ENOMEM.
int image_to_json(const Image *i, vx_json_variant **ret);
// The candidate paths of the image's ".podrun" settings file; NULL when out of memory.
char **image_settings_path(Image *i);
// The image's ".roothash" side file. Returns 0, -ENOMEM or -EINVAL.
int image_roothash_path(Image *i, char **ret);

// Changing images. The running system (path "/" or below /usr, or the name ".host") is never removed,
// renamed, switched or limited: -EROFS. -EBUSY while another process holds the image's path lock (even a
// shared one) or the new name's lock.
// Removes the image and its settings and root-hash files; a block device under /dev stays. Returns 0,
// -EOPNOTSUPP for other types, or -errno.
int image_remove(Image *i);
// Renames the image and its side files in its directory. Returns 0 with path and name updated; -EINVAL for
// an invalid name; -EEXIST when an image of its class (machines without one) has that name; -errno.
int image_rename(Image *i, const char *new_name);
// Copies the image to /var/lib/machines/<new_name> (a snapshot where it can), with its side files.
// Returns 0; -EINVAL; -EEXIST when a machine has that name; -EOPNOTSUPP; -errno.
int image_clone(Image *i, const char *new_name, bool read_only);
// Switches the image read-only or writable. Returns 0 with read_only updated; -ENOTTY for a block image
// that is no block device; -EOPNOTSUPP; -errno.
int image_read_only(Image *i, bool b);
// Limits a subvolume image with its subvolumes to referenced_max bytes. Returns 0 with the sizes refreshed;
// -EOPNOTSUPP for other types; -errno.
int image_set_limit(Image *i, uint64_t referenced_max);

// Locks the image at the absolute path with a flock() operation (LOCK_SH or LOCK_EX, optionally
// LOCK_NB): a lock file next to it (none under /dev/) and, when ret_global is given, one under /run keyed
// by its inode (or device number), so that two paths to one image share it. Returns 0; -EINVAL for a
// relative path or another operation; -EBUSY for "/" exclusively, or with LOCK_NB when held; -ENOTTY for
// a global lock of anything but a directory, regular file or block device; -errno. Both locks are empty
// when image locking is switched off ($VEXMORA_PODRUN_LOCK=0), and for "/" shared.
int image_path_lock(const char *path, int operation, LockFile *ret_global, LockFile *ret_local);
// Locks the image name under /run. Returns 0; -EBUSY for ".host" or with LOCK_NB when held; -EINVAL for an
// invalid name; -errno.
int image_name_lock(const char *name, int operation, LockFile *ret);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedImage = Owned<Image, image_unref>;

// Internals shared by the image modules, with C linkage so that tests reach them.
extern "C" {
// The last component of path without its format suffix (one of format_suffixes, which must match when
// given) and class suffix; ret_suffix (optional) gets what was cut. Returns 0, -EINVAL when no image name
// is left or no format suffix matched, or -errno.
int extract_image_basename(const char *path, const char *class_suffix, char **format_suffixes, char **ret_name,
                           char **ret_suffix);
// Reads a subvolume image's sizes from its subtree quota group (fd: the image's directory, or -EBADF).
void image_update_quota(Image *i, int fd);
}
// The running system: path "/" or below /usr, or the name ".host".
bool image_is_host(const Image *i);
#endif
