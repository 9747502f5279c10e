// The operating system's release file and the release files of extension images, found below a root.
#include "os-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>

#include "alloc-util.h"
#include "chase.h"
#include "dirent-util.h"
#include "env-file.h"
#include "errno-util.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "utf8.h"
#include "xattr-util.h"

namespace {

// Finds the release file that describes an operating system or an extension image, and reads its
// assignments. The functions taking rfd resolve paths below that directory; those taking root open
// it first and run the same lookup, so the places tried are decided in open_os_release_at() and
// open_extension_release_at() alone. An extension lookup tries the exact file name, and only when
// that is missing scans the class directory with find_release_fallback(). The parsing, loading and
// support-end functions build on these lookups. Both tables are indexed by ImageClass, so their
// order must follow the enum.
constexpr const char *const image_class_table[] = {
        "machine",
        "portable",
        "layerpack",
        "etcpack",
};
// Catches a class added to the enum without a name here, but not names in the wrong order.
static_assert(ELEMENTSOF(image_class_table) == _IMAGE_CLASS_MAX);

// Directory of the release files of each class's extensions; none for whole images.
constexpr const char *const image_class_release_dir[] = {
        nullptr,
        nullptr,
        "/usr/lib/extension-release.d/",
        "/etc/extension-release.d/",
};
static_assert(ELEMENTSOF(image_class_release_dir) == _IMAGE_CLASS_MAX);

constexpr char kReleasePrefix[] = "extension-release.";
constexpr char kStrictXattr[] = "user.extension-release.strict";

// Opens root (NULL or empty: "/") as the descriptor the lookups resolve below.
int open_root(const char *root) {
        int fd = open(isempty(root) ? "/" : root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
}

// Whether a fallback candidate whose image name differs from the extension's may stand in for it:
// only when the image's author said so by setting the strict attribute to false.
bool strict_xattr_allows(int fd, const char *dir, const char *name) {
        // No path is given, so AT_EMPTY_PATH makes this read the open file itself: the very file
        // that find_release_fallback() checked, even if its name is replaced meanwhile.
        int r = getxattr_at_bool(fd, nullptr, kStrictXattr, AT_EMPTY_PATH);
        // A missing attribute, or a file system without attributes, counts as strict: the file is
        // refused.
        if (r == -ENODATA || ERRNO_IS_NOT_SUPPORTED(r)) {
                log_debug("%s/%s does not have user.extension-release.strict xattr, ignoring.", dir, name);
                return false;
        }
        if (r < 0) {
                log_debug_errno(r,
                                "%s/%s: Failed to read 'user.extension-release.strict' extended attribute from "
                                "file, ignoring: %m",
                                dir, name);
                return false;
        }
        if (r == 0) {
                log_debug("%s/%s: 'user.extension-release.strict' attribute is false%s", dir, name,
                          special_glyph(SPECIAL_GLYPH_ELLIPSIS));
                return true;
        }
        log_debug("%s/%s: 'user.extension-release.strict' attribute is true, ignoring file.", dir, name);
        return false;
}

// Looks through the class directory for the only release file that may belong to extension.
int find_release_fallback(int rfd, const char *dir_name, const char *extension, bool relax, char **ret_path,
                          int *ret_fd) {
        OwnedStr dir_path;
        OwnedDir d;
        if (int r = chase_and_opendirat(rfd, dir_name, CHASE_AT_RESOLVE_IN_ROOT, dir_path.put(), d.put()); r < 0)
                return log_debug_errno(r, "Cannot open %s, ignoring: %m", dir_name);

        OwnedStr found_path;
        OwnedFd found_fd;
        bool found = false;

        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                if (hidden_or_backup_file(de->d_name))
                        continue;
                // Some file systems report no type, so DT_UNKNOWN passes here and the check on the
                // descriptor below decides.
                if (!IN_SET(de->d_type, DT_REG, DT_UNKNOWN))
                        continue;

                const char *image_name = startswith(de->d_name, kReleasePrefix);
                if (!image_name)
                        continue;
                if (!image_name_is_valid(image_name)) {
                        log_debug("%s/%s is not a valid release file name, ignoring.", dir_path.get(), de->d_name);
                        continue;
                }

                // With O_PATH, O_NOFOLLOW does not fail on a symbolic link but opens the link
                // itself, which fd_verify_regular() then turns down.
                OwnedFd fd{openat(dirfd(d.get()), de->d_name, O_PATH | O_CLOEXEC | O_NOFOLLOW)};
                if (!fd)
                        return log_debug_errno(errno, "Failed to open release file %s/%s: %m", dir_path.get(),
                                               de->d_name);

                if (int r = fd_verify_regular(fd.get()); r < 0) {
                        log_debug_errno(r, "%s/%s is not a regular file, ignoring: %m", dir_path.get(), de->d_name);
                        continue;
                }

                // Without relax the candidate must carry the image name of extension, in which a
                // version does not count: for extension "foo_1.2" the name to match is "foo", so
                // "extension-release.foo" is taken, while "extension-release.bar" needs the strict
                // attribute set to false. An extension such as "_1", whose image name comes out
                // empty, rejects each candidate.
                if (!relax) {
                        OwnedStr extension_image_name;
                        if (int r = path_extract_image_name(extension, extension_image_name.put()); r < 0) {
                                log_debug_errno(r, "Failed to extract image name from %s, ignoring: %m", extension);
                                continue;
                        }
                        if (!streq(extension_image_name.get(), image_name) &&
                            !strict_xattr_allows(fd.get(), dir_path.get(), de->d_name))
                                continue;
                }

                // Two candidates would make the choice a matter of directory order: refuse.
                if (found)
                        return -ENOTUNIQ;
                found = true;

                if (ret_fd)
                        found_fd = std::move(fd);
                if (ret_path) {
                        found_path.reset(path_join(dir_path.get(), de->d_name));
                        if (!found_path)
                                return -ENOMEM;
                }
        }
        // Checked before the result is used: a listing cut short by an error could hide a second
        // candidate.
        if (entries.error() < 0)
                return entries.error();

        if (!found)
                return -ENOENT;

        if (ret_path)
                *ret_path = TAKE_PTR(found_path);
        if (ret_fd)
                *ret_fd = TAKE_FD(found_fd);
        return 0;
}

} // namespace

const char *image_class_to_string(ImageClass c) {
        return string_table_name(image_class_table, c);
}

ImageClass image_class_from_string(const char *s) {
        return static_cast<ImageClass>(string_table_lookup(image_class_table, ELEMENTSOF(image_class_table), s));
}

const char *os_release_pretty_name(const char *pretty_name, const char *name) {
        if (!isempty(pretty_name))
                return pretty_name;
        if (!isempty(name))
                return name;
        return "Linux";
}

bool image_name_is_valid(const char *s) {
        if (!filename_is_valid(s))
                return false;
        if (string_has_cc(s, nullptr))
                return false;
        if (!utf8_is_valid(s))
                return false;
        // Temporary files being written have this prefix.
        return !startswith(s, ".#");
}

// For example, "/a/foo_1.2.layerpack.raw" becomes "foo_1.2" after the suffix step and "foo" after
// the cut, while "/a/foo.raw/" is a directory and keeps "foo.raw".
int path_extract_image_name(const char *path, char **ret) {
        assert_se(path);
        assert_se(ret);

        OwnedStr fn;
        int r = path_extract_filename(path, fn.put());
        if (r < 0)
                return r;

        // A directory carries no image suffix.
        if (r != O_DIRECTORY)
                for (const char *suffix : {".layerpack.raw", ".etcpack.raw", ".raw"})
                        if (char *e = endswith(fn.get(), suffix)) {
                                *e = 0;
                                // At most one suffix is removed, and the longer ones are tried
                                // first: with ".raw" in front, "foo.etcpack.raw" would end up as
                                // "foo.etcpack".
                                break;
                        }

        // strcspn() returns the full length when neither character occurs, so the write then lands
        // on the existing NUL and changes nothing.
        fn.get()[strcspn(fn.get(), "_+")] = 0;

        // Checked after the cut, since that can leave nothing: "_1.raw" becomes an empty name.
        if (!image_name_is_valid(fn.get()))
                return -EINVAL;

        *ret = TAKE_PTR(fn);
        return 0;
}

int open_os_release_at(int rfd, char **ret_path, int *ret_fd) {
        assert_se(rfd >= 0 || rfd == AT_FDCWD);

        // secure_getenv() returns NULL in a process running with raised privileges, so the
        // variable has no effect there. When it is set, its path is the only one tried, even if
        // that file is missing.
        const char *e = secure_getenv("VEXMORA_OS_RELEASE");
        if (e)
                return chaseat(rfd, e, CHASE_AT_RESOLVE_IN_ROOT, ret_path, ret_fd);

        int r = chaseat(rfd, "/etc/os-release", CHASE_AT_RESOLVE_IN_ROOT, ret_path, ret_fd);
        // Only a missing file leads on to the next place; any other error is reported, not hidden
        // behind the file in /usr/lib.
        if (r != -ENOENT)
                return r;
        return chaseat(rfd, "/usr/lib/os-release", CHASE_AT_RESOLVE_IN_ROOT, ret_path, ret_fd);
}

namespace {

// Runs a lookup below root (NULL or empty: "/") opened as a directory, and prefixes the path it
// found with root.
template <class Lookup>
int open_below_root(const char *root, char **ret_path, int *ret_fd, Lookup lookup) {
        int fd = open_root(root);
        if (fd < 0)
                return fd;
        OwnedFd rfd{fd};

        OwnedStr p;
        OwnedFd release_fd;
        // The lookup writes to local holders, and only for outputs the caller wants. The caller's
        // variables are set once the prefixing has worked too, so a failure there closes the
        // descriptor and leaves them untouched.
        int r = lookup(rfd.get(), ret_path ? p.put() : nullptr, ret_fd ? release_fd.put() : nullptr);
        if (r < 0)
                return r;

        if (ret_path) {
                OwnedStr full;
                if (r = chaseat_prefix_root(p.get(), root, full.put()); r < 0)
                        return r;
                *ret_path = TAKE_PTR(full);
        }
        if (ret_fd)
                *ret_fd = TAKE_FD(release_fd);
        // A positive result of the lookup becomes 0 here, unlike in the functions that take rfd.
        return 0;
}

} // namespace

int open_os_release(const char *root, char **ret_path, int *ret_fd) {
        return open_below_root(root, ret_path, ret_fd,
                               [](int rfd, char **p, int *fd) { return open_os_release_at(rfd, p, fd); });
}

int open_extension_release_at(int rfd, ImageClass image_class, const char *extension, bool relax, char **ret_path,
                              int *ret_fd) {
        assert_se(rfd >= 0 || rfd == AT_FDCWD);
        // The class indexes image_class_release_dir below, so it must be in range. Without an
        // extension it is unused, and callers pass _IMAGE_CLASS_INVALID.
        assert_se(!extension || (image_class >= 0 && image_class < _IMAGE_CLASS_MAX));

        if (!extension)
                return open_os_release_at(rfd, ret_path, ret_fd);

        const char *dir = image_class_release_dir[image_class];
        if (!dir)
                return -EINVAL;
        if (!image_name_is_valid(extension))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "The extension name %s is invalid.", extension);

        OwnedStr expected{strjoin(dir, kReleasePrefix, extension)};
        if (!expected)
                return -ENOMEM;

        int r = chaseat(rfd, expected.get(), CHASE_AT_RESOLVE_IN_ROOT, ret_path, ret_fd);
        log_debug_errno(r < 0 ? r : 0, "Checking for %s: %m", expected.get());
        // Any other error ends the lookup, so a file of the exact name that cannot be resolved is
        // not replaced by a fallback.
        if (r != -ENOENT)
                return r;

        // Deployed image files are often renamed; their release file keeps the name it was built with.
        return find_release_fallback(rfd, dir, extension, relax, ret_path, ret_fd);
}

int open_extension_release(const char *root, ImageClass image_class, const char *extension, bool relax, char **ret_path,
                           int *ret_fd) {
        return open_below_root(root, ret_path, ret_fd, [&](int rfd, char **p, int *fd) {
                return open_extension_release_at(rfd, image_class, extension, relax, p, fd);
        });
}

int path_is_extension_tree(ImageClass image_class, const char *path, const char *extension, bool relax) {
        assert_se(path);

        // Tells a missing tree from a tree without a release file. Both would come out of the
        // lookup as -ENOENT, which is turned into 0 below; here a missing path gives the caller
        // -ENOENT.
        if (faccessat(AT_FDCWD, path, F_OK, AT_SYMLINK_NOFOLLOW) < 0)
                return -errno;

        int r = open_extension_release(path, image_class, extension, relax, nullptr, nullptr);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        return 1;
}

int parse_extension_release_atv(int rfd, ImageClass image_class, const char *extension, bool relax, va_list ap) {
        assert_se(rfd >= 0 || rfd == AT_FDCWD);

        OwnedStr p;
        OwnedFd fd;
        if (int r = open_extension_release_at(rfd, image_class, extension, relax, p.put(), fd.put()); r < 0)
                return r;
        return parse_env_file_fdv(fd.get(), p.get(), ap);
}

int parse_extension_release_at_sentinel(int rfd, ImageClass image_class, const char *extension, int relax, ...) {
        assert_se(rfd >= 0 || rfd == AT_FDCWD);

        va_list ap;
        va_start(ap, relax);
        // The callee consumes ap, so nothing may read it afterwards; r is kept so that va_end()
        // also runs on errors.
        int r = parse_extension_release_atv(rfd, image_class, extension, relax, ap);
        va_end(ap);
        return r;
}

int parse_extension_release_sentinel(const char *root, ImageClass image_class, const char *extension, int relax, ...) {
        // Opened before va_start(), so the early return leaves no argument list without its
        // va_end().
        int fd = open_root(root);
        if (fd < 0)
                return fd;
        OwnedFd rfd{fd};

        va_list ap;
        va_start(ap, relax);
        int r = parse_extension_release_atv(rfd.get(), image_class, extension, relax, ap);
        va_end(ap);
        return r;
}

int load_extension_release_pairs(const char *root, ImageClass image_class, const char *extension, bool relax,
                                 char ***ret) {
        OwnedStr p;
        OwnedFd fd;
        if (int r = open_extension_release(root, image_class, extension, relax, p.put(), fd.put()); r < 0)
                return r;
        return load_env_file_pairs_fd(fd.get(), p.get(), ret);
}

int load_os_release_pairs_with_prefix(const char *root, const char *prefix, char ***ret) {
        assert_se(ret);

        OwnedStrv pairs;
        if (int r = load_extension_release_pairs(root, _IMAGE_CLASS_INVALID, nullptr, false, pairs.put()); r < 0)
                return r;

        OwnedStrv result;
        for (char **kv = pairs.get(); kv && kv[0] && kv[1]; kv += 2) {
                if (!strv_contains(STRV_MAKE("ID", "VERSION_ID", "BUILD_ID", "VARIANT_ID"), kv[0]))
                        continue;

                // The key is lowered in a copy, while prefix and value keep their case: prefix
                // "SYS_" and VERSION_ID=41 give "SYS_version_id=41".
                OwnedStr key{strdup(kv[0])};
                if (!key)
                        return -ENOMEM;
                ascii_strlower(key.get());
                if (strv_extendf(inout(result), "%s%s=%s", prefix ? prefix : "", key.get(), kv[1]) < 0)
                        return -ENOMEM;
        }

        *ret = TAKE_PTR(result);
        return 0;
}

int os_release_support_ended(const char *support_end, bool quiet, usec_t *ret_eol) {
        int level = quiet ? LOG_DEBUG : LOG_WARNING;

        OwnedStr from_file;
        if (!support_end) {
                int r = parse_os_release(nullptr, "SUPPORT_END", from_file.put());
                // A missing file is no error: from_file stays null, and the empty check below
                // reports that no end is set.
                if (r < 0 && r != -ENOENT)
                        return log_full_errno(level, r, "Failed to read os-release file, ignoring: %m");
                support_end = from_file.get();
        }

        if (isempty(support_end)) {
                if (ret_eol)
                        *ret_eol = USEC_INFINITY;
                return 0;
        }

        // strptime() fills in just the fields its format names, so the zeroed struct makes the
        // time of day midnight.
        struct tm tm = {};
        const char *k = strptime(support_end, "%Y-%m-%d", &tm);
        // strptime() returns the first character it did not use, so "2030-06-30x" is refused
        // although the date in front parses.
        if (!k || *k != 0)
                return log_full_errno(level, SYNTHETIC_ERRNO(EINVAL),
                                      "Failed to parse SUPPORT_END= from os-release file, ignoring: %s", support_end);

        usec_t eol;
        if (int r = mktime_or_timegm_usec(&tm, /* utc= */ true, &eol); r < 0)
                return log_full_errno(level, r,
                                      "Failed to convert SUPPORT_END= time from os-release file, ignoring: %m");

        if (ret_eol)
                *ret_eol = eol;
        // The date stands for its first moment in UTC, so support counts as ended during the named
        // day: "2030-06-30" gives 1 as soon as 2030-06-30 00:00:00 UTC has passed.
        return eol < now(CLOCK_REALTIME);
}
