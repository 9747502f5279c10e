// Finding programs by name along a search path, the built-in search path and the checker probes.
#include "find-executable.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fs-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Both lists name /usr/local before /usr, so a locally installed program wins over one of the same
// name below /usr.
constexpr char kPathMerged[] = "/usr/local/bin:/usr/bin";
constexpr char kPathSplit[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";

// -1 until first asked, then 0 (merged) or 1 (split).
int saved_path_split = -1;

// Checks one candidate: it has to open, be a regular file and be executable, in that order. The
// outputs are written after the last step that can fail, so on an error they stay untouched and a
// search can pass the same pointers for its next candidate.
int find_executable_impl(const char *name, const char *root, char **ret_filename, int *ret_fd) {
        assert_se(name);

        OwnedStr resolved;
        if (root) {
                // The root-prefixed result of the resolution is what we open and report.
                if (int r = chase(name, root, CHASE_PREFIX_ROOT, resolved.put(), nullptr); r < 0)
                        return r;
                // From here on name points into resolved, which therefore has to live until the
                // end of the function.
                name = resolved.get();
        }

        // O_PATH, so that programs we may execute but not read are found too.
        OwnedFd fd{open(name, O_PATH | O_CLOEXEC)};
        if (!fd)
                return -errno;

        // Tested before the access check, because directories usually carry execute bits too and
        // would pass X_OK.
        if (int r = fd_verify_regular(fd.get()); r < 0)
                return r;

        // Asking through the descriptor ties the answer to the very file opened above.
        if (int r = access_fd(fd.get(), X_OK); r == -ENOSYS) {
                // No /proc to check the descriptor through: check the path instead.
                if (access(name, X_OK) < 0)
                        return -errno;
        } else if (r < 0)
                return r;

        if (ret_filename) {
                OwnedStr path;
                if (int r = path_make_absolute_cwd(name, path.put()); r < 0)
                        return r;
                path_simplify(path.get());
                *ret_filename = TAKE_PTR(path);
        }
        if (ret_fd)
                *ret_fd = TAKE_FD(fd);
        return 0;
}

// Tries dir/name; 1 when found, 0 to go on (with *last_error updated), or a fatal -ENOMEM.
int try_search_entry(const char *dir, const char *name, const char *root, int *last_error, char **ret_filename,
                     int *ret_fd) {
        // An empty entry, as between the colons of "/usr/bin::/bin", isn't absolute either, so it
        // is dropped here and doesn't stand for the current directory.
        if (!path_is_absolute(dir)) {
                log_debug("Exec search path '%s' isn't absolute, ignoring.", dir);
                return 0;
        }

        OwnedStr element{path_join(dir, name)};
        if (!element)
                return -ENOMEM;

        int r = find_executable_impl(element.get(), root, ret_filename, ret_fd);
        if (r >= 0)
                return 1;
        // Search entries we may not look into are skipped silently.
        if (r != -EACCES)
                *last_error = r;
        return 0;
}

} // namespace

int find_executable_full(const char *name, const char *root, char **exec_search_path, bool use_path_envvar,
                         char **ret_filename, int *ret_fd) {
        assert_se(name);

        // A slash anywhere makes name a path, "./foo" as well as "/bin/foo". No search happens
        // then, and errors reach the caller unfiltered, -EACCES included.
        if (strchr(name, '/'))
                return find_executable_impl(name, root, ret_filename, ret_fd);

        // Stays the result when each entry was skipped or failed with -EACCES. Otherwise the
        // latest failure counts: -EISDIR from one entry followed by -ENOENT from the next gives
        // -ENOENT.
        int last_error = -ENOENT;

        // A list that is given but empty ends in -ENOENT; $PATH is not consulted as a substitute.
        if (exec_search_path) {
                for (char *dir : strv_range(exec_search_path)) {
                        int r = try_search_entry(dir, name, root, &last_error, ret_filename, ret_fd);
                        if (r < 0)
                                return r;
                        if (r > 0)
                                return 0;
                }
                return last_error;
        }

        // Only an unset PATH leads to the built-in one; a PATH set to the empty string does not.
        const char *p = use_path_envvar ? getenv("PATH") : nullptr;
        if (!p)
                p = default_PATH();

        for (;;) {
                OwnedStr dir;
                int r = extract_first_word(&p, dir.put(), ":", EXTRACT_LENIENT | EXTRACT_EMPTY_FIELDS);
                if (r < 0)
                        return r;
                if (r == 0)
                        return last_error;

                r = try_search_entry(dir.get(), name, root, &last_error, ret_filename, ret_fd);
                if (r < 0)
                        return r;
                if (r > 0)
                        return 0;
        }
}

// Compares each bin directory with its sbin sibling by inode. The result is a constant string that
// must not be freed.
const char *default_PATH(void) {
        static constexpr const char *pairs[][2] = {
                {"/usr/bin", "/usr/sbin"},
                {"/usr/local/bin", "/usr/local/sbin"},
        };

        if (saved_path_split >= 0)
                return saved_path_split ? kPathSplit : kPathMerged;

        for (const auto &pair : pairs) {
                int r = inode_same_at(AT_FDCWD, pair[0], AT_FDCWD, pair[1], AT_NO_AUTOMOUNT);
                // A pair counts as merged when both names lead to one inode, as with /usr/sbin
                // linked to /usr/bin, or when a directory is missing. The first pair that differs
                // decides for the split form.
                if (r > 0 || r == -ENOENT)
                        continue;
                if (r < 0)
                        log_debug_errno(r, "Failed to compare \"%s\" and \"%s\", using compat $PATH: %m", pair[0],
                                        pair[1]);
                // Errors other than -ENOENT end here as well. The split form contains both merged
                // directories, so nothing is lost by choosing it in doubt.
                saved_path_split = 1;
                return kPathSplit;
        }

        saved_path_split = 0;
        return kPathMerged;
}

// With *timestamp at 100, update set and paths modified at 120, 110 and 130, it moves to 120,
// skips 110 and ends at 130.
bool paths_check_timestamp(char **paths, usec_t *timestamp, bool update) {
        assert_se(timestamp);

        // Kept apart because *timestamp moves during the loop; 0 marks a first load and only
        // selects the log text.
        usec_t initial = *timestamp;
        bool changed = false;

        for (char *p : strv_range(paths)) {
                struct stat st;
                if (stat(p, &st) < 0)
                        continue;

                usec_t u = timespec_load(&st.st_mtim);
                if (u <= *timestamp)
                        continue;

                if (initial != 0)
                        log_debug("Timestamp of '%s' changed.", p);
                else
                        log_debug("Loaded timestamp for '%s'.", p);

                // Without update one newer path settles the answer, and *timestamp keeps its
                // value.
                if (!update)
                        return true;
                *timestamp = u;
                changed = true;
        }

        return changed;
}

namespace {

int executable_is_good(const char *name) {
        OwnedStr p;
        int r = find_executable_full(name, nullptr, nullptr, true, p.put(), nullptr);
        // A name that leads to no regular file (a link to /dev/null, a directory) is no usable
        // program either.
        if (IN_SET(r, -ENOENT, -EISDIR, -ELOOP, -EBADFD))
                return 0;
        if (r < 0)
                return r;

        OwnedStr target;
        // Reads the text of the link itself, one step only: a link reading "/bin/true" gives 0,
        // one reading "e2fsck" gives 1.
        r = readlinkat_malloc(AT_FDCWD, p.get(), target.put());
        if (r == -EINVAL)
                return 1; // not a symlink: a real program
        if (r < 0)
                return r;

        // Distributions turn a checker off by linking it to a no-op.
        return !path_strv_contains(STRV_MAKE("true", "/bin/true", "/usr/bin/true", "/dev/null"), target.get());
}

} // namespace

int fsck_exists(void) {
        return executable_is_good("fsck");
}

int fsck_exists_for_fstype(const char *fstype) {
        assert_se(fstype);

        // "auto" asks for detection and names no type, so there is no checker to look for.
        if (strcmp(fstype, "auto") == 0)
                return -EINVAL;

        // Without a usable "fsck" the checker for the type isn't looked up; 0 and errors are
        // passed on.
        int r = fsck_exists();
        if (r <= 0)
                return r;

        OwnedStr checker{strjoin("fsck.", fstype)};
        if (!checker)
                return -ENOMEM;
        return executable_is_good(checker.get());
}
