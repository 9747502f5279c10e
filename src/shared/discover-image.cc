// Image discovery: the search paths of each class, describing what lies there as images, their metadata
// and their JSON form.
#include "discover-image.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "blockdev-util.h"
#include "btrfs-util.h"
#include "chase.h"
#include "chattr-util.h"
#include "dirent-util.h"
#include "dissect-image.h"
#include "env-file.h"
#include "extension-util.h"
#include "fd-util.h"
#include "hashmap.h"
#include "hostname-setup.h"
#include "id128-util.h"
#include "initrd-util.h"
#include "log.h"
#include "loop-util.h"
#include "nulstr-util.h"
#include "path-util.h"
#include "process-util.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "vpick.h"
#include "xattr-util.h"

// One entry per class, in the order of the class values; the other tables indexed by class must
// keep the same order. An entry is several strings ending in \0 that the compiler glues into one,
// so only the commas separate classes: a comma inside an entry would shift all later ones. The
// order inside an entry is the priority, as both image_find() and image_discover() let the earlier
// directory win.
const char *const image_search_path[_IMAGE_CLASS_MAX] = {
        "/etc/machines\0"
        "/run/machines\0"
        "/var/lib/machines\0"
        "/var/lib/container\0"
        "/usr/local/lib/machines\0"
        "/usr/lib/machines\0",

        "/etc/portables\0"
        "/run/portables\0"
        "/var/lib/portables\0"
        "/usr/local/lib/portables\0"
        "/usr/lib/portables\0",

        "/etc/extensions\0"
        "/run/extensions\0"
        "/var/lib/extensions\0",

        "/run/etcpacks\0"
        "/var/lib/etcpacks\0"
        "/usr/local/lib/etcpacks\0"
        "/usr/lib/etcpacks\0",
};

// A nullptr means the class has no list of its own for the initrd, and search_path_of() falls back
// to the table above.
const char *const image_search_path_initrd[_IMAGE_CLASS_MAX] = {
        nullptr,
        nullptr,
        "/etc/extensions\0"
        "/run/extensions\0"
        "/var/lib/extensions\0"
        "/.extra/layerpack\0",

        "/run/etcpacks\0"
        "/var/lib/etcpacks\0"
        "/usr/local/lib/etcpacks\0"
        "/.extra/etcpack\0",
};

// For maps from name to Image. The key needs no destructor because it is the name inside the
// image, which lives as long as the value; the value's destructor gives up the reference the map
// holds.
const HashOps image_hash_ops = {string_hash_func, typed_compare<strcmp>, nullptr, typed_free<image_unref>};

namespace {

constexpr const char *const image_type_table[_IMAGE_TYPE_MAX] = {
        "directory",
        "subvolume",
        "raw",
        "block",
};

constexpr const char *const image_root_table[_IMAGE_CLASS_MAX] = {
        "/var/lib/machines",
        "/var/lib/portables",
        "/var/lib/extensions",
        "/var/lib/etcpacks",
};

// The optional part of file names that says the class: foo.layerpack.raw holds the layerpack image foo.
constexpr const char *const image_class_suffix_table[_IMAGE_CLASS_MAX] = {
        nullptr,
        nullptr,
        ".layerpack",
        ".etcpack",
};

const char *image_class_suffix(ImageClass c) {
        return c >= 0 && c < _IMAGE_CLASS_MAX ? image_class_suffix_table[c] : nullptr;
}

const char *search_path_of(ImageClass c) {
        if (in_initrd() && image_search_path_initrd[c])
                return image_search_path_initrd[c];
        return image_search_path[c];
}

// Runs when image_unref() drops the last reference. It also has to cope with an image that
// image_new() gave up half built; the calloc() there leaves the missing fields NULL.
void image_free(Image *i) {
        free(i->name);
        free(i->path);
        free(i->hostname);
        strv_free(i->machine_info);
        strv_free(i->os_release);
        strv_free(i->layerpack_release);
        strv_free(i->etcpack_release);
        free(i);
}

// Opens search directory dir below root. 0 with the directory, 0 with none when it is missing, or -errno.
int open_search_dir(const char *dir, const char *root, char **ret_resolved, DIR **ret) {
        int r = chase_and_opendir(dir, root, CHASE_PREFIX_ROOT, ret_resolved, ret);
        if (r == -ENOENT) {
                *ret = nullptr;
                return 0;
        }
        return r < 0 ? r : 0;
}

// Resolves the versioned directory name (in resolved) to its newest entry of basename and suffix: 1 with
// "<name>/<entry>" and its stat, 0 when there is none (logged).
int pick_versioned(const char *resolved, const char *name, const char *basename, const char *suffix, const char *root,
                   char **ret_entry, struct stat *ret_st) {
        // The entry is returned relative to the search directory, since the callers open it
        // through that directory's descriptor: for name foo.v and a picked path ending in
        // foo.v/foo_2.raw it is foo.v/foo_2.raw. The stat is the entry's, replacing that of the
        // foo.v directory.
        OwnedStr p{path_join(resolved, name)};
        if (!p)
                return -ENOMEM;

        char *suffixes[] = {const_cast<char *>(suffix), nullptr};
        // The suffix decides what may be picked: with .raw at its end, as in .layerpack.raw, a
        // regular file or block device, otherwise a directory.
        const PickFilter filter = {
                .type_mask = endswith(suffix, ".raw") ? INODE_TYPE_MASK(S_IFREG) | INODE_TYPE_MASK(S_IFBLK)
                                                      : INODE_TYPE_MASK(S_IFDIR),
                .basename = basename,
                .version = nullptr,
                .architecture = _ARCHITECTURE_INVALID,
                .suffix = suffixes,
        };
        PickResult result = PICK_RESULT_NULL;
        PickResultGuard result_guard{&result};
        int r = path_pick(root, AT_FDCWD, p.get(), &filter, PICK_MATCH_ARCHITECTURE | PICK_PARSE_TRIES, &result);
        // A versioned directory that can't be resolved is skipped with 0 so that it doesn't stop
        // the search of the others; the negative returns in this function are failed allocations.
        if (r < 0) {
                log_debug_errno(r, "Failed to pick versioned image on '%s', skipping: %m", p.get());
                return 0;
        }
        if (!result.path) {
                log_debug_errno(SYNTHETIC_ERRNO(ENOENT),
                                "Found versioned directory '%s', without matching entry, skipping: %m", p.get());
                return 0;
        }

        OwnedStr fn;
        if (r = path_extract_filename(result.path, fn.put()); r < 0) {
                log_debug_errno(r, "Failed to extract basename of image path '%s', skipping: %m", result.path);
                return 0;
        }
        OwnedStr entry{path_join(name, fn.get())};
        if (!entry)
                return -ENOMEM;
        *ret_entry = entry.release();
        *ret_st = result.st;
        return 1;
}

// Without a root, links in a search directory are followed. With one, the kernel would resolve an
// absolute link against the running system instead of root, so the link itself is looked at; being
// neither file, directory nor device, it is then skipped.
int at_flags_for(const char *root) {
        return isempty(root) ? 0 : AT_SYMLINK_NOFOLLOW;
}

// pretty may be NULL when only a path is known; the name is then taken from filename. With a
// pretty name given, filename may have a different form, such as an entry inside a versioned
// directory.
int make_directory_image(ImageClass c, const char *pretty, int dir_fd, const char *path, const char *filename,
                         const struct stat *st, bool read_only, Image **ret) {
        OwnedStr pretty_buf;
        if (!pretty) {
                if (int r = extract_image_basename(filename, image_class_suffix(c), nullptr, pretty_buf.put(), nullptr);
                    r < 0)
                        return r;
                pretty = pretty_buf.get();
        }

        OwnedFd fd{openat(dir_fd, filename, O_DIRECTORY | O_CLOEXEC | O_NOCTTY)};
        if (!fd)
                return -errno;

        OwnedImage image;
        // The root of a btrfs subvolume has inode number 256. Other file systems can use that
        // number for ordinary directories, hence the second test, which runs only when the first
        // one holds.
        if (st->st_ino == 256 && is_fs_type_at(fd.get(), nullptr, BTRFS_SUPER_MAGIC) > 0) {
                BtrfsSubvolInfo info;
                if (int r = btrfs_subvol_get_info_fd(fd.get(), 0, &info); r < 0)
                        return r;
                if (int r = image_new(IMAGE_SUBVOLUME, c, pretty, path, filename, info.read_only || read_only,
                                      info.otime, 0, image.put());
                    r < 0)
                        return r;
                image_update_quota(image.get(), fd.get());
        } else {
                // Both are optional: a missing creation time stays 0, which image_to_json() leaves
                // out, and unreadable attributes count as no immutable flag.
                usec_t crtime = 0;
                (void) fd_getcrtime_at(fd.get(), nullptr, AT_EMPTY_PATH, &crtime);
                unsigned attr = 0;
                (void) read_attr_fd(fd.get(), &attr);
                if (int r = image_new(IMAGE_DIRECTORY, c, pretty, path, filename, read_only || (attr & FS_IMMUTABLE_FL),
                                      crtime, 0, image.put());
                    r < 0)
                        return r;
        }
        *ret = image.release();
        return 0;
}

int make_raw_image(ImageClass c, const char *pretty, int dir_fd, const char *path, const char *filename,
                   const struct stat *st, bool read_only, Image **ret) {
        usec_t crtime = 0;
        (void) fd_getcrtime_at(dir_fd, filename, AT_SYMLINK_FOLLOW, &crtime);

        OwnedStr pretty_buf;
        if (!pretty) {
                if (int r = extract_image_basename(filename, image_class_suffix(c), STRV_MAKE(".raw"), pretty_buf.put(),
                                                   nullptr);
                    r < 0)
                        return r;
                pretty = pretty_buf.get();
        }

        OwnedImage image;
        // No write bit for anybody makes the image read-only, even for root, who could write to it
        // regardless. image_read_only() sets and clears this state through the same bits.
        if (int r = image_new(IMAGE_RAW, c, pretty, path, filename, read_only || !(st->st_mode & 0222), crtime,
                              timespec_load(&st->st_mtim), image.put());
            r < 0)
                return r;
        // st_blocks counts units of 512 bytes whatever the file system's block size is. usage is
        // thus the space really allocated and limit the apparent size: a sparse 1 GiB file with
        // 2048 blocks gets usage 1048576 and limit 1073741824.
        image->usage = image->usage_exclusive = static_cast<uint64_t>(st->st_blocks) * 512;
        image->limit = image->limit_exclusive = static_cast<uint64_t>(st->st_size);
        *ret = image.release();
        return 0;
}

// msg_dir: the directory as messages name it (looked up when path is NULL), or NULL.
int make_block_image(ImageClass c, const char *pretty, int dir_fd, const char *path, const char *msg_dir,
                     const char *filename, const struct stat *st, bool read_only, Image **ret) {
        OwnedStr pretty_buf;
        if (!pretty) {
                if (int r = extract_image_basename(filename, nullptr, nullptr, pretty_buf.put(), nullptr); r < 0)
                        return r;
                pretty = pretty_buf.get();
        }

        uint64_t size = UINT64_MAX;
        // A device that can't be opened still becomes an image, just without a size and with
        // read_only judged from the mode and the caller alone. O_NONBLOCK keeps the open from
        // waiting for a device that isn't ready.
        OwnedFd block{openat(dir_fd, filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
        if (!block)
                log_debug_errno(errno, "Failed to open block device %s/%s, ignoring: %m", msg_dir ? msg_dir : "(null)",
                                filename);
        else {
                struct stat bst;
                if (fstat(block.get(), &bst) < 0)
                        return -errno;
                if (!S_ISBLK(bst.st_mode))
                        return -ENOTTY;
                if (!read_only) {
                        int state = 0;
                        if (ioctl(block.get(), BLKROGET, &state) < 0)
                                log_debug_errno(errno, "Failed to issue BLKROGET on device %s/%s, ignoring: %m",
                                                msg_dir ? msg_dir : "(null)", filename);
                        else if (state)
                                read_only = true;
                }
                if (int r = blockdev_get_device_size(block.get(), &size); r < 0)
                        log_debug_errno(r, "Failed to issue BLKGETSIZE64 on device %s/%s, ignoring: %m",
                                        msg_dir ? msg_dir : "(null)", filename);
        }

        OwnedImage image;
        if (int r = image_new(IMAGE_BLOCK, c, pretty, path, filename, read_only || !(st->st_mode & 0222), 0, 0,
                              image.put());
            r < 0)
                return r;
        // A size of 0 or one that couldn't be read leaves the fields at the UINT64_MAX set by
        // image_new(), which stands for unknown.
        if (size != 0 && size != UINT64_MAX)
                image->usage = image->usage_exclusive = image->limit = image->limit_exclusive = size;
        *ret = image.release();
        return 0;
}

// The candidate file names of image name, in the order they are tried.
int image_candidates(ImageClass c, const char *name, OwnedStrv &ret) {
        // For each format the name with the class suffix goes before the plain one. For the
        // layerpack image foo, foo.layerpack.raw is tried before foo.raw, and both before
        // foo.layerpack.v and foo.v.
        const char *s = image_class_suffix(c);
        for (const char *format : {"", ".raw", ".v", ".raw.v"}) {
                if (s && strv_consume(inout(ret), strjoin(name, s, format)) < 0)
                        return -ENOMEM;
                if (strv_consume(inout(ret), strjoin(name, format)) < 0)
                        return -ENOMEM;
        }
        return 0;
}

} // namespace

const char *image_type_to_string(ImageType t) {
        return string_table_name(image_type_table, t);
}

ImageType image_type_from_string(const char *s) {
        return static_cast<ImageType>(string_table_lookup(image_type_table, ELEMENTSOF(image_type_table), s));
}

const char *image_root_to_string(ImageClass c) {
        return string_table_name(image_root_table, c);
}

// NULL is passed through. The assertion stops the count from wrapping to 0, after which an image
// still in use could be freed.
Image *image_ref(Image *i) {
        if (!i)
                return nullptr;
        assert_se(i->n_ref < UINT_MAX);
        i->n_ref++;
        return i;
}

// Returns NULL in all cases, so a caller can drop its reference and clear its pointer in one
// assignment.
Image *image_unref(Image *i) {
        if (!i)
                return nullptr;
        assert_se(i->n_ref > 0);
        if (--i->n_ref == 0)
                image_free(i);
        return nullptr;
}

// True for more than the root directory: images below /usr count as part of the host as well, so
// removing, renaming, limiting or switching them is refused with -EROFS.
bool image_is_host(const Image *i) {
        assert_se(i);
        if (i->path && (path_equal(i->path, "/") || path_startswith(i->path, "/usr")))
                return true;
        return streq_ptr(i->name, ".host");
}

// Takes the last component of path and cuts first the format suffix, then the class suffix from
// its end. foo.layerpack.raw with .layerpack and .raw gives the name foo and the suffix
// .layerpack.raw. The class suffix may be missing, but if format_suffixes is given, one of them
// must match, or the result is -EINVAL.
int extract_image_basename(const char *path, const char *class_suffix, char **format_suffixes, char **ret_name,
                           char **ret_suffix) {
        assert_se(path);
        assert_se(ret_name);

        OwnedStr name, suffix;
        if (int r = path_extract_filename(path, name.put()); r < 0)
                return r;

        if (format_suffixes) {
                char *e = nullptr;
                for (char **s = format_suffixes; *s; s++)
                        if ((e = endswith(name.get(), *s)))
                                break;
                if (!e)
                        return -EINVAL;
                // e points into name, so the suffix is copied before the name is cut there.
                suffix.reset(strdup(e));
                if (!suffix)
                        return -ENOMEM;
                *e = 0;
        }
        if (class_suffix)
                if (char *e = endswith(name.get(), class_suffix)) {
                        *e = 0;
                        suffix.reset(strjoin(class_suffix, strempty(suffix.get())));
                        if (!suffix)
                                return -ENOMEM;
                }

        if (!image_name_is_valid(name.get()))
                return -EINVAL;

        *ret_name = name.release();
        if (ret_suffix)
                *ret_suffix = suffix.release();
        return 0;
}

// path may be NULL, in which case filename is the whole path. The image starts with one reference,
// owned by the caller, and with discoverable false; image_find() and image_discover() set that
// later.
int image_new(ImageType t, ImageClass c, const char *pretty, const char *path, const char *filename, bool read_only,
              usec_t crtime, usec_t mtime, Image **ret) {
        assert_se(t >= 0 && t < _IMAGE_TYPE_MAX);
        assert_se(pretty && filename && ret);

        auto *raw = static_cast<Image *>(calloc(1, sizeof(Image)));
        if (!raw)
                return -ENOMEM;
        OwnedImage i{raw};
        // Set before the first return below, because image_unref() asserts that the count is above
        // 0.
        i->n_ref = 1;
        i->type = t;
        i->image_class = c;
        i->read_only = read_only;
        i->crtime = crtime;
        i->mtime = mtime;
        i->usage = i->usage_exclusive = i->limit = i->limit_exclusive = UINT64_MAX;
        i->name = strdup(pretty);
        i->path = path ? path_join(path, filename) : strdup(filename);
        if (!i->name || !i->path)
                return -ENOMEM;
        path_simplify_full(i->path, static_cast<PathSimplifyFlags>(0));

        *ret = i.release();
        return 0;
}

// Turns one file into an image according to its type. pretty and st may be NULL and are then
// derived from the file. With ret NULL it only tests whether the file's type and ending would do.
// -EMEDIUMTYPE means not an image, which the searches skip instead of failing.
int image_make(ImageClass c, const char *pretty, int dir_fd, const char *path, const char *filename,
               const struct stat *st, Image **ret) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(filename);

        struct stat stbuf;
        if (!st) {
                if (fstatat(dir_fd, filename, &stbuf, 0) < 0)
                        return -errno;
                st = &stbuf;
        }

        // Below /usr lies what came with the system, which is never changed in place.
        bool read_only;
        // Only EROFS counts from faccessat(). A caller who merely lacks permission gets EACCES,
        // and that says nothing about the image being read-only.
        if (path && path_startswith(path, "/usr"))
                read_only = true;
        else
                read_only = faccessat(dir_fd, filename, W_OK, AT_EACCESS) < 0 && errno == EROFS;

        if (S_ISDIR(st->st_mode)) {
                if (!ret)
                        return 0;
                return make_directory_image(c, pretty, dir_fd, path, filename, st, read_only, ret);
        }
        if (S_ISREG(st->st_mode)) {
                // A regular file needs the .raw ending, which keeps side files and other files
                // beside images from being taken for images.
                if (!endswith(filename, ".raw"))
                        return -EMEDIUMTYPE;
                if (!ret)
                        return 0;
                return make_raw_image(c, pretty, dir_fd, path, filename, st, read_only, ret);
        }
        if (S_ISBLK(st->st_mode)) {
                if (!ret)
                        return 0;
                // Messages name the directory even when the caller did not.
                OwnedStr parent;
                if (!path) {
                        if (dir_fd == AT_FDCWD)
                                (void) safe_getcwd(parent.put());
                        else
                                (void) fd_get_path(dir_fd, parent.put());
                }
                return make_block_image(c, pretty, dir_fd, path, path ? path : parent.get(), filename, st, read_only,
                                        ret);
        }
        return -EMEDIUMTYPE;
}

// Searches the directories of the class in order, and in each one all candidate names before the
// next directory, so foo.raw in an earlier directory beats foo in a later one. Returns 1 when
// found, -ENOENT otherwise, also for a name that isn't valid. ret may be NULL to ask only whether
// the image exists.
int image_find(ImageClass c, const char *name, const char *root, Image **ret) {
        assert_return(c >= 0 && c < _IMAGE_CLASS_MAX, -EINVAL);
        assert_return(name, -EINVAL);

        if (!image_name_is_valid(name))
                return -ENOENT;

        OwnedStrv candidates;
        if (int r = image_candidates(c, name, candidates); r < 0)
                return r;

        for (const char *dir : nulstr_range(search_path_of(c))) {
                OwnedStr resolved;
                OwnedDir d;
                if (int r = open_search_dir(dir, root, resolved.put(), d.put()); r < 0)
                        return r;
                if (!d)
                        continue;

                for (char **cand = candidates.get(); *cand; cand++) {
                        struct stat st;
                        if (fstatat(dirfd(d.get()), *cand, &st, at_flags_for(root)) < 0) {
                                if (errno == ENOENT)
                                        continue;
                                return -errno;
                        }

                        OwnedStr entry{strdup(*cand)};
                        if (!entry)
                                return -ENOMEM;
                        // The ending of the candidate fixes the type it must have. A mismatch
                        // isn't an error; the next candidate is tried.
                        if (endswith(*cand, ".raw")) {
                                if (!S_ISREG(st.st_mode)) {
                                        log_debug("Ignoring non-regular file '%s' with .raw suffix.", *cand);
                                        continue;
                                }
                        } else if (endswith(*cand, ".v")) {
                                if (!S_ISDIR(st.st_mode)) {
                                        log_debug("Ignoring non-directory file '%s' with .v suffix.", *cand);
                                        continue;
                                }
                                // The text between the name and ".v" is what the entries end in.
                                OwnedStr suffix{strndup(*cand + strlen(name), strlen(*cand) - strlen(name) - 2)};
                                // For name foo and candidate foo.layerpack.raw.v the length is 19
                                // - 3 - 2 = 14, which gives .layerpack.raw.
                                if (!suffix)
                                        return -ENOMEM;
                                // entry and st are overwritten with the picked entry and its stat,
                                // so that image_make() below judges that entry and not the
                                // directory around it.
                                int r = pick_versioned(resolved.get(), *cand, name, suffix.get(), root, entry.put(),
                                                       &st);
                                if (r < 0)
                                        return r;
                                if (r == 0)
                                        continue;
                        } else if (!S_ISDIR(st.st_mode) && !S_ISBLK(st.st_mode)) {
                                log_debug("Ignoring non-directory and non-block device file '%s' without suffix.",
                                          *cand);
                                continue;
                        }

                        OwnedImage image;
                        int r = image_make(c, name, dirfd(d.get()), resolved.get(), entry.get(), &st,
                                           ret ? image.put() : nullptr);
                        // The file may vanish between the stat and the open, or not be an image
                        // after all; either way the next candidate gets its turn.
                        if (r == -EMEDIUMTYPE || r == -ENOENT)
                                continue;
                        if (r < 0)
                                return r;
                        if (ret) {
                                image->discoverable = true;
                                *ret = image.release();
                        }
                        return 1;
                }
        }

        // Reached only when no search directory held an image of that name. The host has no file
        // of its own to search for, so it is described by its root directory.
        if (c == IMAGE_MACHINE && streq(name, ".host")) {
                OwnedImage image;
                int r = image_make(c, ".host", AT_FDCWD, nullptr, empty_or_root(root) ? "/" : root, nullptr,
                                   ret ? image.put() : nullptr);
                if (r < 0)
                        return r;
                if (ret) {
                        image->discoverable = true;
                        *ret = image.release();
                }
                return 1;
        }
        return -ENOENT;
}

int image_from_path(const char *path, Image **ret) {
        assert_return(path, -EINVAL);
        // The root directory has no last component to take a name from, so the name is given.
        if (path_equal(path, "/"))
                return image_make(IMAGE_MACHINE, ".host", AT_FDCWD, nullptr, "/", nullptr, ret);
        // Without a class no class suffix is cut, so foo.layerpack.raw becomes the image
        // foo.layerpack.
        return image_make(_IMAGE_CLASS_INVALID, nullptr, AT_FDCWD, nullptr, path, nullptr, ret);
}

int image_find_harder(ImageClass c, const char *name_or_path, const char *root, Image **ret) {
        assert_return(name_or_path, -EINVAL);
        // Whatever passes as a name is searched for and never tried as a file in the working
        // directory.
        if (image_name_is_valid(name_or_path))
                return image_find(c, name_or_path, root, ret);
        return image_from_path(name_or_path, ret);
}

namespace {

// The pretty name (and for a versioned directory the entry and its stat) of one directory entry; 0 to skip it.
int discover_entry(ImageClass c, const char *resolved, const char *root, const char *d_name, struct stat *st,
                   char **ret_pretty, char **ret_entry) {
        // The reverse of image_candidates(): from a file name to the image name. st goes in as the
        // stat of the directory entry and, for a versioned directory, comes out as that of the
        // picked entry.
        const char *s = image_class_suffix(c);
        OwnedStr pretty, entry{strdup(d_name)};
        if (!entry)
                return -ENOMEM;

        int r;
        if (S_ISREG(st->st_mode))
                r = extract_image_basename(d_name, s, STRV_MAKE(".raw"), pretty.put(), nullptr);
        else if (S_ISDIR(st->st_mode) && endswith(d_name, ".v")) {
                // foo.raw.v is first cut to foo.raw, which then gives the name foo and the suffix
                // .raw to look for inside the directory.
                OwnedStr base{strndup(d_name, strlen(d_name) - 2)}, suffix;
                if (!base)
                        return -ENOMEM;
                if (extract_image_basename(base.get(), s, STRV_MAKE(".raw", ""), pretty.put(), suffix.put()) < 0) {
                        log_debug("Skipping directory entry '%s', which doesn't look like a versioned image.", d_name);
                        return 0;
                }
                r = pick_versioned(resolved, d_name, pretty.get(), strempty(suffix.get()), root, entry.put(), st);
                if (r <= 0)
                        return r;
        } else if (S_ISDIR(st->st_mode))
                r = extract_image_basename(d_name, s, nullptr, pretty.put(), nullptr);
        else if (S_ISBLK(st->st_mode))
                r = extract_image_basename(d_name, nullptr, nullptr, pretty.put(), nullptr);
        else {
                log_debug("Skipping directory entry '%s', which is neither regular file, directory nor block device.",
                          d_name);
                return 0;
        }
        // A name that doesn't fit isn't an error: foo.roothash beside an image lacks .raw, gives
        // -EINVAL and is skipped. Here only a failed allocation ends the search.
        if (r < 0) {
                if (r == -ENOMEM)
                        return r;
                log_debug("Skipping directory entry '%s', which doesn't look like an image.", d_name);
                return 0;
        }

        *ret_pretty = pretty.release();
        *ret_entry = entry.release();
        return 1;
}

// On success the map owns the reference and image is emptied; on failure image keeps it and the
// caller's scope gives it up. The key passed is the name inside the image, not a copy.
int hashmap_put_image(Hashmap *h, OwnedImage &image) {
        image->discoverable = true;
        if (int r = hashmap_put(h, image->name, image.get()); r < 0)
                return r;
        (void) image.release();
        return 0;
}

} // namespace

// Adds what it finds to h without replacing anything: a name already in h, from an earlier
// directory or from before the call, hides later ones. On an error the images added so far stay in
// h.
int image_discover(ImageClass c, const char *root, Hashmap *h) {
        assert_return(c >= 0 && c < _IMAGE_CLASS_MAX, -EINVAL);
        assert_return(h, -EINVAL);

        for (const char *dir : nulstr_range(search_path_of(c))) {
                OwnedStr resolved;
                OwnedDir d;
                if (int r = open_search_dir(dir, root, resolved.put(), d.put()); r < 0)
                        return r;
                if (!d)
                        continue;

                DirEntries entries{d.get()};
                for (struct dirent *de : entries) {
                        struct stat st;
                        if (fstatat(dirfd(d.get()), de->d_name, &st, at_flags_for(root)) < 0) {
                                if (errno == ENOENT)
                                        continue;
                                return -errno;
                        }

                        OwnedStr pretty, entry;
                        int r = discover_entry(c, resolved.get(), root, de->d_name, &st, pretty.put(), entry.put());
                        if (r < 0)
                                return r;
                        if (r == 0 || hashmap_contains(h, pretty.get())) // earlier directories win
                                continue;

                        OwnedImage image;
                        r = image_make(c, pretty.get(), dirfd(d.get()), resolved.get(), entry.get(), &st, image.put());
                        if (r == -EMEDIUMTYPE || r == -ENOENT)
                                continue;
                        if (r < 0)
                                return r;
                        if (r = hashmap_put_image(h, image); r < 0)
                                return r;
                }
                // A failed directory read ends the loop just like the end of the directory, so it
                // has to be asked for afterwards.
                if (entries.error() < 0)
                        return entries.error();
        }

        if (c == IMAGE_MACHINE && !hashmap_contains(h, ".host")) {
                OwnedImage image;
                if (int r = image_make(IMAGE_MACHINE, ".host", AT_FDCWD, nullptr, "/", nullptr, image.put()); r < 0)
                        return r;
                if (int r = hashmap_put_image(h, image); r < 0)
                        return r;
        }
        return 0;
}

// True only for a direct child of a search directory. With /var/lib/machines,
// /var/lib/machines/foo/ passes, while /var/lib/machines/foo/bar and the directory itself don't.
// Just the path strings are compared, so links aren't resolved.
bool image_in_search_path(ImageClass c, const char *root, const char *image) {
        if (c < 0 || c >= _IMAGE_CLASS_MAX || !image)
                return false;

        for (const char *dir : nulstr_range(search_path_of(c))) {
                const char *p = dir;
                OwnedStr below_root;
                // Below a root, a search directory stands for the part of it below the root, taken as an
                // absolute path.
                if (!empty_or_root(root)) {
                        // With root /var, the directory /var/lib/machines leaves lib/machines and
                        // becomes /lib/machines; directories outside root are skipped.
                        const char *rel = path_startswith(dir, root);
                        if (!rel)
                                continue;
                        below_root.reset(strjoin("/", rel));
                        if (!below_root)
                                return false;
                        p = below_root.get();
                }

                const char *rest = path_startswith(image, p);
                if (isempty(rest))
                        continue;
                // Exactly one more component, optionally followed by slashes.
                rest += strcspn(rest, "/");
                // rest now stands at the first slash or the end. For foo/ nothing follows the
                // slashes, which is a match; for foo/bar the b follows, which isn't.
                if (rest[strspn(rest, "/")] == 0)
                        return true;
        }
        return false;
}

namespace {

// "/etc/<file>" of the image tree at root, resolved below it; NULL (logged unless missing) when it can't be.
int chase_in_image(const Image *i, const char *file, char **ret) {
        int r = chase(file, i->path, CHASE_PREFIX_ROOT | CHASE_TRAIL_SLASH, ret, nullptr);
        if (r < 0) {
                *ret = nullptr;
                if (r != -ENOENT)
                        log_debug_errno(r, "Failed to chase %s in image %s: %m", file, i->name);
        }
        return 0;
}

// Collects everything into locals and replaces the fields of i at the end, so an error return
// leaves the old metadata in place. Apart from the content check, failures are just logged and the
// field is left without a value; metadata_valid therefore means that the reading was done, not
// that every field was found.
int read_tree_metadata(Image *i) {
        if (i->image_class == IMAGE_LAYERPACK) {
                int r = extension_has_forbidden_content(i->path);
                if (r < 0)
                        return r;
                if (r > 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOMEDIUM),
                                               "Conflicting content found in image %s, refusing.", i->name);
        }

        // path is used twice. chase_in_image() stores NULL when it finds nothing, so the second
        // use can't pick up the hostname file again.
        OwnedStr hostname, path;
        (void) chase_in_image(i, "/etc/hostname", path.put());
        if (path)
                if (int r = read_etc_hostname(path.get(), hostname.put()); r < 0)
                        log_debug_errno(r, "Failed to read /etc/hostname of image %s: %m", i->name);

        vx_id128_t machine_id = {};
        if (int r = id128_get_machine(i->path, &machine_id); r < 0)
                log_debug_errno(r, "Failed to read machine ID in image %s, ignoring: %m", i->name);

        OwnedStrv machine_info, os_release, layerpack_release, etcpack_release;
        (void) chase_in_image(i, "/etc/machine-info", path.put());
        if (path)
                if (int r = load_env_file_pairs(nullptr, path.get(), machine_info.put()); r < 0)
                        log_debug_errno(r, "Failed to parse machine-info data of %s: %m", i->name);

        if (int r = load_extension_release_pairs(i->path, _IMAGE_CLASS_INVALID, nullptr, false, os_release.put());
            r < 0)
                log_debug_errno(r, "Failed to read os-release in image, ignoring: %m");
        if (i->image_class == IMAGE_LAYERPACK)
                if (int r = load_extension_release_pairs(i->path, IMAGE_LAYERPACK, i->name, false,
                                                         layerpack_release.put());
                    r < 0)
                        log_debug_errno(r, "Failed to read layerpack-release in image, ignoring: %m");
        if (i->image_class == IMAGE_ETCPACK)
                if (int r = load_extension_release_pairs(i->path, IMAGE_ETCPACK, i->name, false, etcpack_release.put());
                    r < 0)
                        log_debug_errno(r, "Failed to read etcpack-release in image, ignoring: %m");

        free(i->hostname);
        i->hostname = hostname.release();
        i->machine_id = machine_id;
        strv_free(i->machine_info);
        i->machine_info = machine_info.release();
        strv_free(i->os_release);
        i->os_release = os_release.release();
        strv_free(i->layerpack_release);
        i->layerpack_release = layerpack_release.release();
        strv_free(i->etcpack_release);
        i->etcpack_release = etcpack_release.release();
        i->metadata_valid = true;
        return 0;
}

constexpr DissectImageFlags kMetadataFlags =
        DISSECT_IMAGE_RO | DISSECT_IMAGE_ANY_LINUX_AS_ROOT | DISSECT_IMAGE_NEED_ROOT | DISSECT_IMAGE_ANY_VAR_UUID |
        DISSECT_IMAGE_USR_WITHOUT_ROOT | DISSECT_IMAGE_NEED_OS_RELEASE | DISSECT_IMAGE_NEED_EXT_RELEASE |
        DISSECT_IMAGE_MAKE_PARTITION_NODES | DISSECT_IMAGE_PIN_PARTITION_NODES | DISSECT_IMAGE_USERSPACE_VERITY_OK;
// Pins the combined value, so a changed flag is noticed when compiling and not when images are
// read.
static_assert(kMetadataFlags == 0x4338721);

// Attaches the image read-only to a loop device with partition scanning, dissects it and reads the
// metadata from the result. An error returns before i is touched. m is declared after loop and so
// released before the device it rests on.
int read_disk_metadata(Image *i, const ImagePolicy *policy) {
        OwnedLoopDevice loop;
        if (int r = loop_device_make_by_path_at(AT_FDCWD, i->path, O_RDONLY, UINT32_MAX, LO_FLAGS_PARTSCAN, LOCK_SH,
                                                loop.put());
            r < 0)
                return r;
        OwnedDissectedImage m;
        if (int r = dissect_loop_device(loop.get(), nullptr, nullptr, policy, kMetadataFlags, m.put()); r < 0)
                return r;
        if (int r = dissected_image_acquire_metadata(m.get(), -EBADF, kMetadataFlags); r < 0)
                return r;

        // Swapping hands the old strings to m, which is released at the end of the scope, and
        // needs no allocation that could fail.
        std::swap(i->hostname, m->hostname);
        i->machine_id = m->machine_id;
        std::swap(i->machine_info, m->machine_info);
        std::swap(i->os_release, m->os_release);
        std::swap(i->layerpack_release, m->layerpack_release);
        std::swap(i->etcpack_release, m->etcpack_release);
        i->metadata_valid = true;
        return 0;
}

} // namespace

// Holds shared locks while reading: several readers may run together, but a removal, renaming or
// switch in progress makes this fail at once instead of waiting. image_policy matters for disk
// images only.
int image_read_metadata(Image *i, const ImagePolicy *image_policy) {
        assert_return(i, -EINVAL);

        LockFile global = LOCK_FILE_INIT, local = LOCK_FILE_INIT;
        if (int r = image_path_lock(i->path, LOCK_SH | LOCK_NB, &global, &local); r < 0)
                return r;
        LockFileGuard global_guard{&global}, local_guard{&local};

        switch (i->type) {
        case IMAGE_DIRECTORY:
        case IMAGE_SUBVOLUME:
                return read_tree_metadata(i);
        case IMAGE_RAW:
        case IMAGE_BLOCK:
                return read_disk_metadata(i, image_policy);
        default:
                return -EOPNOTSUPP;
        }
}

// After a PAIR_CONDITION comes the condition, then the name and value, which must be there even
// when the condition is 0. Values the image doesn't know are left out this way: times of 0 and
// sizes of UINT64_MAX. The casts give an argument the type that its token stands for.
int image_to_json(const Image *i, vx_json_variant **ret) {
        assert_return(i && ret, -EINVAL);
        return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "Type", VX_JSON_BUILD_STRING,
                             image_type_to_string(i->type), VX_JSON_BUILD_PAIR, "Class", VX_JSON_BUILD_STRING,
                             image_class_to_string(i->image_class), VX_JSON_BUILD_PAIR, "Name", VX_JSON_BUILD_STRING,
                             i->name, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!i->path), "Path",
                             VX_JSON_BUILD_STRING, i->path, VX_JSON_BUILD_PAIR, "ReadOnly", VX_JSON_BUILD_BOOLEAN,
                             static_cast<int>(i->read_only), VX_JSON_BUILD_PAIR_CONDITION,
                             static_cast<int>(i->crtime != 0), "CreationTimestamp", VX_JSON_BUILD_UNSIGNED,
                             static_cast<uint64_t>(i->crtime), VX_JSON_BUILD_PAIR_CONDITION,
                             static_cast<int>(i->mtime != 0), "ModificationTimestamp", VX_JSON_BUILD_UNSIGNED,
                             static_cast<uint64_t>(i->mtime), VX_JSON_BUILD_PAIR_CONDITION,
                             static_cast<int>(i->usage != UINT64_MAX), "Usage", VX_JSON_BUILD_UNSIGNED, i->usage,
                             VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(i->usage_exclusive != UINT64_MAX),
                             "UsageExclusive", VX_JSON_BUILD_UNSIGNED, i->usage_exclusive, VX_JSON_BUILD_PAIR_CONDITION,
                             static_cast<int>(i->limit != UINT64_MAX), "Limit", VX_JSON_BUILD_UNSIGNED, i->limit,
                             VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(i->limit_exclusive != UINT64_MAX),
                             "LimitExclusive", VX_JSON_BUILD_UNSIGNED, i->limit_exclusive, VX_JSON_BUILD_OBJECT_END);
}

// Lists where a settings file may lie, without checking that one does: for
// /var/lib/machines/foo.raw these are /etc/vexmora/podrun/foo.podrun,
// /run/vexmora/podrun/foo.podrun and /var/lib/machines/foo.podrun. NULL means a failed allocation.
// The caller owns the list.
char **image_settings_path(Image *i) {
        assert_se(i);

        OwnedStr fn{strjoin(i->name, ".podrun")};
        if (!fn)
                return nullptr;
        OwnedStrv l;
        for (const char *dir : {"/etc/vexmora/podrun", "/run/vexmora/podrun"})
                if (strv_consume(inout(l), path_join(dir, fn.get())) < 0)
                        return nullptr;

        OwnedStr beside;
        int r = file_in_same_dir(i->path, fn.get(), beside.put());
        if (r == -ENOMEM)
                return nullptr;
        // Without a usable directory the list just lacks this entry. One that is in the list
        // already isn't added again, so removing or renaming doesn't handle the same file twice.
        if (r < 0)
                log_debug_errno(r, "Failed to generate .podrun settings path from image path, ignoring: %m");
        else if (!strv_contains(l.get(), beside.get()) && strv_consume(inout(l), beside.release()) < 0)
                return nullptr;
        return l.release();
}

int image_roothash_path(Image *i, char **ret) {
        assert_return(i && ret, -EINVAL);
        // The image's name is used, not its file name: /var/lib/machines/foo.raw has
        // /var/lib/machines/foo.roothash.
        OwnedStr fn{strjoin(i->name, ".roothash")};
        if (!fn)
                return -ENOMEM;
        return file_in_same_dir(i->path, fn.get(), ret);
}

// Refreshes the usage figures from btrfs as far as possible. A failure returns silently with the
// old figures kept, so callers can't tell whether they are fresh. fd may be negative, and the path
// is then opened here; a descriptor passed in stays the caller's.
void image_update_quota(Image *i, int fd) {
        assert_se(i);
        if (image_is_host(i) || i->type != IMAGE_SUBVOLUME)
                return;

        OwnedFd opened;
        if (fd < 0) {
                opened.reset(open(i->path, O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
                if (!opened)
                        return;
                fd = opened.get();
        }
        // Figures are incomplete while a quota scan runs. A negative result, meaning that the
        // state couldn't be read, stops here too.
        if (btrfs_quota_scan_ongoing(fd) != 0)
                return;

        BtrfsQuotaInfo q;
        if (btrfs_subvol_get_subtree_quota_fd(fd, 0, &q) < 0)
                return;
        i->usage = q.referenced;
        i->usage_exclusive = q.exclusive;
        i->limit = q.referenced_max;
        i->limit_exclusive = q.exclusive_max;
}
