// The operating system's release file and the release files of extension images, found below a root.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>

#include "macro.h"
#include "time-util.h"

typedef enum ImageClass {
        IMAGE_MACHINE,
        IMAGE_PORTABLE,
        IMAGE_LAYERPACK,
        IMAGE_ETCPACK,
        _IMAGE_CLASS_MAX,
        _IMAGE_CLASS_INVALID = -EINVAL,
} ImageClass;

#ifdef __cplusplus
extern "C" {
#endif

// NULL outside the known classes.
const char *image_class_to_string(ImageClass c) _const_;
// The class of "machine", "portable", "layerpack" or "etcpack"; -EINVAL for anything else.
ImageClass image_class_from_string(const char *s) _pure_;

// pretty_name, else name, else "Linux" (borrowed, never NULL).
const char *os_release_pretty_name(const char *pretty_name, const char *name);

// A valid file name, free of control characters, valid UTF-8, not a temporary file's ".#" name.
bool image_name_is_valid(const char *s) _pure_;
// The image name of an image file or directory: the last component without its image suffix
// (not for a directory, i.e. a path ending in "/"), cut at the first '_' or '+'. Returns 0,
// path_extract_filename()'s error, or -EINVAL for a name that isn't a valid image name.
int path_extract_image_name(const char *path, char **ret);

// Resolves the os-release file below rfd (or AT_FDCWD): $VEXMORA_OS_RELEASE when set, else
// "/etc/os-release", else "/usr/lib/os-release". Returns chaseat()'s result for the last path tried,
// with the path relative to rfd and an O_PATH descriptor when asked; -ENOENT when there is none.
int open_os_release_at(int rfd, char **ret_path, int *ret_fd);
// The same below root (NULL or empty: "/"); the path carries root. Returns 0 or -errno.
int open_os_release(const char *root, char **ret_path, int *ret_fd);

// The release file of extension (of a layerpack or etcpack image; NULL: the os-release file) below
// rfd. When the expected name is missing, the only acceptable "extension-release.*" file of the class
// directory is taken: one of the same image name, one whose "user.extension-release.strict" attribute
// is false, or with relax any. Returns as chaseat() for the expected name, 0 for the fallback;
// -EINVAL for a wrong class or an invalid name, -ENOENT when none is found, -ENOTUNIQ when several
// are acceptable, or -errno.
int open_extension_release_at(int rfd, ImageClass image_class, const char *extension, bool relax, char **ret_path,
                              int *ret_fd);
// The same below root (NULL or empty: "/"); the path carries root. Returns 0 or -errno.
int open_extension_release(const char *root, ImageClass image_class, const char *extension, bool relax, char **ret_path,
                           int *ret_fd);

// 1 when the existing directory tree path holds the release file of extension (NULL: an os-release
// file), 0 when it holds none, or -errno.
int path_is_extension_tree(ImageClass image_class, const char *path, const char *extension, bool relax);

// Read the listed keys of the release file into their variables as parse_env_file_fdv() does: pairs
// of key and char ** ended by NULL. Return the parser's result or the opening error.
int parse_extension_release_atv(int rfd, ImageClass image_class, const char *extension, bool relax, va_list ap);
// relax is an int here: va_start() needs a last named parameter that is not promoted.
int parse_extension_release_at_sentinel(int rfd, ImageClass image_class, const char *extension, int relax,
                                        ...) _sentinel_;
int parse_extension_release_sentinel(const char *root, ImageClass image_class, const char *extension, int relax,
                                     ...) _sentinel_;

// All assignments of the release file as alternating keys and values. Returns 0 or -errno.
int load_extension_release_pairs(const char *root, ImageClass image_class, const char *extension, bool relax,
                                 char ***ret);
// "<prefix><key in lower case>=<value>" for each of ID, VERSION_ID, BUILD_ID and VARIANT_ID that the
// os-release file of root sets, in file order (NULL when none). Returns 0 or -errno.
int load_os_release_pairs_with_prefix(const char *root, const char *prefix, char ***ret);

// Whether the end of support (support_end, or "SUPPORT_END" of the host's os-release when NULL) has
// passed; ret_eol (optional) gets it (USEC_INFINITY when unset). Logs at warning level unless quiet.
// Returns 1 or 0; -EINVAL for a value that isn't a "%Y-%m-%d" date, or the reading's error.
int os_release_support_ended(const char *support_end, bool quiet, usec_t *ret_eol);

#ifdef __cplusplus
}

// The sentinel-terminated readers with the sentinel added:
//   parse_os_release(root, "ID", &id, "VERSION_ID", &version_id)
template <class... Args>
static inline int parse_extension_release_at(int rfd, ImageClass image_class, const char *extension, bool relax,
                                             Args... args) {
        static_assert(sizeof...(Args) % 2 == 0, "parse_extension_release_at takes pairs of key and char **");
        return parse_extension_release_at_sentinel(rfd, image_class, extension, relax, args...,
                                                   static_cast<const char *>(nullptr));
}
template <class... Args>
static inline int parse_extension_release(const char *root, ImageClass image_class, const char *extension, bool relax,
                                          Args... args) {
        static_assert(sizeof...(Args) % 2 == 0, "parse_extension_release takes pairs of key and char **");
        return parse_extension_release_sentinel(root, image_class, extension, relax, args...,
                                                static_cast<const char *>(nullptr));
}
template <class... Args>
static inline int parse_os_release(const char *root, Args... args) {
        return parse_extension_release(root, _IMAGE_CLASS_INVALID, nullptr, false, args...);
}
template <class... Args>
static inline int parse_os_release_at(int rfd, Args... args) {
        return parse_extension_release_at(rfd, _IMAGE_CLASS_INVALID, nullptr, false, args...);
}
#endif
