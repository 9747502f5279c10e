// Configuration file lists: layered directories merged by file name with masks, slotting in a
// replacement, and reading line-oriented configuration files.
#include "conf-files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "alloc-util.h"
#include "chase.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "glyph-util.h"
#include "hashmap.h"
#include "log.h"
#include "nulstr-util.h"
#include "owned.h"
#include "path-util.h"
#include "recurse-dir.h"
#include "set.h"
#include "sort-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Both type filters as one mask. With neither bit set files_add() takes entries of every type;
// with either set it has to stat an entry before the entry may enter the list.
constexpr ConfFilesFlags CONF_FILES_TYPES = CONF_FILES_ACCEPT_REGULAR | CONF_FILES_ACCEPT_DIRECTORY;

// A directory being listed: opened with one step, or as a stream by the walk. Its entries are read
// from the descriptor either way, so that a plain opening needs no stream at all.
struct OpenedDir {
        // Set by the one-step opening only, in which case dir stays null. It keeps the directory
        // open while files_add() reads from the number that get() hands out.
        OwnedFd fd;
        OwnedDir dir;

        // The number is borrowed: it closes together with this object, which therefore has to
        // outlive its use.
        int get() const { return dir ? dirfd(dir.get()) : fd.get(); }
};

// Where the directories are resolved: below a root given as a path, or inside a root descriptor.
struct Root {
        const char *path = nullptr;
        int fd = AT_FDCWD;
        // Tells the two kinds of root apart: path counts while this is false, fd while it is true.
        // The value of fd can't tell, since AT_FDCWD is its default and also a valid argument of
        // inside().
        bool at = false;

        // Without a root, stat_entry() can leave symlinks to the kernel and opendir() may try its
        // one-step opening.
        bool none() const { return at ? fd == AT_FDCWD : empty_or_root(path); }

        // On success ret holds the directory in one of its two forms, and ret_path a newly
        // allocated path that becomes the prefix of the entries listed.
        int opendir(const char *dir, char **ret_path, OpenedDir &ret) const {
                if (at)
                        return chase_and_opendirat(fd, dir, CHASE_AT_RESOLVE_IN_ROOT, ret_path, ret.dir.put());
                // A plain path that crosses no symlink is what resolving it gives, so one openat2() that
                // refuses symlinks does the work of a walk that opens and stats each component; where it
                // fails otherwise than a walk would, the walk decides, with its own messages.
                if (none()) {
                        int r = open_unresolved(dir, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
                        // A missing directory is final, as a walk would find it missing too. A
                        // symlink on the way is the sort of failure that falls through to the
                        // walk.
                        if (r == -ENOENT)
                                return r;
                        if (r >= 0) {
                                // Stored before the path is copied, so that a failed allocation
                                // still closes the descriptor.
                                ret.fd.reset(r);
                                return strdup_to(ret_path, dir) < 0 ? -ENOMEM : 0;
                        }
                }
                return chase_and_opendir(dir, path, CHASE_PREFIX_ROOT, ret_path, ret.dir.put());
        }

        // p is a path as opendir() returned it: carrying the root, or relative to the descriptor.
        int stat(const char *p, struct stat *ret) const {
                // p carries the root already, so CHASE_PREFIX_ROOT, which opendir() passes, is
                // left out. With root /srv and p /srv/etc/a.conf, prefixing again would look for
                // /srv/srv/etc/a.conf.
                return at ? chase_and_statat(fd, p, CHASE_AT_RESOLVE_IN_ROOT, nullptr, ret)
                          : chase_and_stat(p, path, ChaseFlags(0), nullptr, ret);
        }
};

// Looks at an entry, following symlinks. Below a root they are followed inside it, so that an
// absolute link means there what it means in the tree; a link to /dev/null is a mask by its text,
// as the tree need not have the device. Returns 0 or -errno.
int stat_entry(const Root &root, int dir_fd, const char *dirpath, const char *name, struct stat *ret) {
        // Here the kernel's own link following is right, and a link to /dev/null leads to the real
        // device.
        if (root.none())
                return fstatat(dir_fd, name, ret, 0) < 0 ? -errno : 0;

        struct stat st;
        // The first look doesn't follow links, so that they can be told from everything else; for
        // any other type this result is already the answer.
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0)
                return -errno;
        if (!S_ISLNK(st.st_mode)) {
                *ret = st;
                return 0;
        }

        OwnedStr target;
        if (int r = readlinkat_malloc(dir_fd, name, target.put()); r < 0)
                return r;
        if (path_equal(target.get(), "/dev/null")) {
                *ret = {};
                // Stands in for the device. null_or_empty() takes a character device for a mask;
                // when masks aren't asked for, a type filter still drops it, being neither a
                // regular file nor a directory, and so does CONF_FILES_EXECUTABLE, as 0666 has no
                // execute bit.
                ret->st_mode = S_IFCHR | 0666;
                return 0;
        }

        // Resolves the entry's own path instead of the target just read, so that relative and
        // chained links are followed from the entry's place in the tree.
        OwnedStr p{path_join(dirpath, name)};
        if (!p)
                return -ENOMEM;
        return root.stat(p.get(), ret);
}

// Enters the matching entries of the directory open at dir_fd into files (name → entry) and masks
// into masked. Returns 0, -ENOMEM, or the directory read's -errno.
int files_add(int dir_fd, const char *dirpath, const Root &root, Hashmap **files, Set **masked, const char *suffix,
              ConfFilesFlags flags) {
        assert_se(dir_fd >= 0);
        assert_se(dirpath);
        assert_se(files);
        assert_se(masked);

        Owned<DirEntryArray, free> entries;
        if (int r = readdir_all(dir_fd, RecurseDirFlags(0), entries.put()); r < 0)
                return r;
        for (struct dirent *de : std::span(entries.get()->entries, entries.get()->n_entries)) {
                // Points into entries, which goes away on return, so whatever enters files or
                // masked has to be a copy.
                const char *name = de->d_name;
                if ((suffix && !endswith(name, suffix)) || hidden_or_backup_file(name))
                        continue;

                // Overriding goes by the bare name. With directories /etc/x and /usr/x, an a.conf
                // entered from the first hides the a.conf of the second, as list_files() goes
                // through the directories in order.
                if (hashmap_contains(*files, name)) {
                        log_debug("Skipping overridden file '%s/%s'.", dirpath, name);
                        continue;
                }

                // Remains zero when no flag needs it. The type and execute tests further down
                // apply only under flags that also lead through stat_entry().
                struct stat st = {};
                if (flags & (CONF_FILES_SKIP_MASKED | CONF_FILES_EXECUTABLE | CONF_FILES_TYPES)) {
                        if ((flags & CONF_FILES_SKIP_MASKED) && set_contains(*masked, name)) {
                                log_debug("File '%s/%s' is masked by previous entry.", dirpath, name);
                                continue;
                        }

                        int r = stat_entry(root, dir_fd, dirpath, name, &st);
                        // Only a lack of memory ends the listing. A dangling link is dropped
                        // without entering either table, so a later directory may still supply
                        // that name.
                        if (r == -ENOMEM)
                                return r;
                        if (r < 0) {
                                log_debug_errno(r, "Failed to stat '%s/%s', ignoring: %m", dirpath, name);
                                continue;
                        }

                        // The name goes into masked and not into files: an empty a.conf in the
                        // first directory removes a.conf from the result, even if later
                        // directories hold a full one. A mask found after a real file of that name
                        // has no effect, as the test for overridden names comes first.
                        if ((flags & CONF_FILES_SKIP_MASKED) && null_or_empty(&st)) {
                                r = set_put_strdup(masked, name);
                                if (r < 0)
                                        return r;
                                log_debug("File '%s/%s' is a mask.", dirpath, name);
                                continue;
                        }
                }

                // A rejected entry leaves no trace in the tables, so an entry of the same name but
                // the right type in a later directory can still be listed.
                if ((flags & CONF_FILES_TYPES) && !(((flags & CONF_FILES_ACCEPT_REGULAR) && S_ISREG(st.st_mode)) ||
                                                    ((flags & CONF_FILES_ACCEPT_DIRECTORY) && S_ISDIR(st.st_mode)))) {
                        log_debug("Ignoring '%s/%s', as it does not have the right type.", dirpath, name);
                        continue;
                }

                // One execute bit of the three is enough: 0744 passes, 0644 does not.
                if ((flags & CONF_FILES_EXECUTABLE) && !(st.st_mode & 0111)) {
                        log_debug("Ignoring '%s/%s', as it is not marked executable.", dirpath, name);
                        continue;
                }

                // Key and value are two allocations even when CONF_FILES_BASE_NAMES makes their
                // texts equal, because the table's hash operations free both.
                OwnedStr key{strdup(name)};
                OwnedStr value{(flags & CONF_FILES_BASE_NAMES) ? strdup(name) : path_join(dirpath, name)};
                if (!key || !value)
                        return -ENOMEM;
                // The name was found absent above, so apart from -ENOMEM the result has to say
                // that a new entry was made. The strings are released to the table only after
                // that; on failure they are still freed here.
                int r = hashmap_ensure_put(files, &string_hash_ops_free_free, key.get(), value.get());
                if (r == -ENOMEM)
                        return r;
                assert_se(r > 0);
                TAKE_PTR(key);
                TAKE_PTR(value);
        }
        return 0;
}

// What path_compare_filename() compares, found without copying: each entry ends in the name that
// readdir() gave, never empty and without a slash.
const char *entry_filename(const char *entry) {
        const char *slash = strrchr(entry, '/');
        return slash ? slash + 1 : entry;
}

// Orders whole paths by their last part alone: /usr/x/10-a.conf comes before /etc/x/20-b.conf.
// File names in the table are unique, so no two entries compare equal and the order doesn't depend
// on how the sort treats ties.
int compare_by_filename(char *const *a, char *const *b) {
        return strcmp(entry_filename(*a), entry_filename(*b));
}

// Hands out the entries of files sorted by file name; files is left empty.
int dump_sorted(Hashmap *files, char ***ret) {
        // Taken before the loop, since stealing entries shrinks the table.
        size_t n = hashmap_size(files);
        // The extra zeroed slot terminates the list, so an empty table yields a valid empty list
        // and not NULL.
        OwnedStrv l{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!l)
                return -ENOMEM;

        for (size_t i = 0; i < n; i++) {
                void *key = nullptr;
                // Both strings leave the table here: the value moves into the list, while the key
                // served only for lookups and is freed.
                l.get()[i] = static_cast<char *>(hashmap_steal_first_key_and_value(files, &key));
                free(key);
        }
        typed_qsort(l.get(), n, compare_by_filename);

        *ret = TAKE_PTR(l);
        return 0;
}

// dir_fds, when given, holds for each of dirs the descriptor it is open at already (no root), or -EBADF.
int list_files(const Root &root, char ***ret, const char *suffix, ConfFilesFlags flags, const char *const *dirs,
               const int *dir_fds = nullptr) {
        assert_se(ret);

        // Both tables own their strings through their hash operations.
        OwnedHashmap files;
        OwnedSet masked;

        // The order of dirs is the order of priority, and the index is shared with dir_fds.
        for (size_t i = 0; dirs && dirs[i]; i++) {
                const char *d = dirs[i];
                OwnedStr copy;
                OpenedDir dir;
                const char *dirpath = d;
                // A descriptor passed in is only borrowed: dir stays empty and closes nothing, and
                // dirpath remains the caller's text and not a resolved copy.
                int fd = dir_fds ? dir_fds[i] : -EBADF;
                if (fd < 0) {
                        int r = root.opendir(d, copy.put(), dir);
                        if (r == -ENOENT)
                                continue;
                        if (r < 0) {
                                log_debug_errno(r, "Failed to chase and open directory '%s', ignoring: %m", d);
                                continue;
                        }
                        dirpath = copy.get();
                        fd = dir.get();
                }

                // Both tables live across the loop, which is how names and masks of an earlier
                // directory reach the later ones.
                int r = files_add(fd, dirpath, root, inout(files), inout(masked), suffix, flags);
                // Any other error costs only the directory at hand; what earlier ones entered is
                // kept.
                if (r == -ENOMEM)
                        return r;
                if (r < 0)
                        log_debug_errno(r, "Failed to search for files in '%s', ignoring: %m", dirpath);
        }

        return dump_sorted(files.get(), ret);
}

int list_files_nulstr(const Root &root, char ***ret, const char *suffix, ConfFilesFlags flags, const char *dirs) {
        // The split list is owned here, and the strings handed to list_files() are valid for the
        // length of that call, which copies what it keeps.
        OwnedStrv l{strv_split_nulstr(dirs)};
        if (!l)
                return -ENOMEM;
        return list_files(root, ret, suffix, flags, l.get());
}

// A null or "/" root may be passed as it is; none() then reports that there is no root.
Root below(const char *root) {
        return {root, AT_FDCWD, false};
}

// With AT_FDCWD none() holds and links of entries are followed the ordinary way, while opendir()
// still takes the descriptor branch.
Root inside(int rfd) {
        assert_se(rfd >= 0 || rfd == AT_FDCWD);
        return {nullptr, rfd, true};
}

} // namespace

int conf_files_list_strv(char ***ret, const char *suffix, const char *root, ConfFilesFlags flags,
                         const char *const *dirs) {
        return list_files(below(root), ret, suffix, flags, dirs);
}

int conf_files_list_strv_opened(char ***ret, const char *suffix, ConfFilesFlags flags, const char *const *dirs,
                                const int *dir_fds) {
        // list_files() would read a null array as nothing being open, so this form insists on one.
        assert_se(dir_fds);
        return list_files(below(nullptr), ret, suffix, flags, dirs, dir_fds);
}

int conf_files_list(char ***ret, const char *suffix, const char *root, ConfFilesFlags flags, const char *dir) {
        // A null dir ends the array at its first slot, which gives an empty list.
        const char *dirs[] = {dir, nullptr};
        return list_files(below(root), ret, suffix, flags, dirs);
}

int conf_files_list_nulstr(char ***ret, const char *suffix, const char *root, ConfFilesFlags flags, const char *dirs) {
        return list_files_nulstr(below(root), ret, suffix, flags, dirs);
}

int conf_files_list_strv_at(char ***ret, const char *suffix, int rfd, ConfFilesFlags flags, const char *const *dirs) {
        return list_files(inside(rfd), ret, suffix, flags, dirs);
}

int conf_files_list_at(char ***ret, const char *suffix, int rfd, ConfFilesFlags flags, const char *dir) {
        const char *dirs[] = {dir, nullptr};
        return list_files(inside(rfd), ret, suffix, flags, dirs);
}

int conf_files_list_nulstr_at(char ***ret, const char *suffix, int rfd, ConfFilesFlags flags, const char *dirs) {
        return list_files_nulstr(inside(rfd), ret, suffix, flags, dirs);
}

int conf_files_list_dropins(char ***ret, const char *dropin_dirname, const char *root, const char *const *dirs) {
        assert_se(ret);
        assert_se(dropin_dirname);

        // No directories (an empty search path) is no drop-ins.
        OwnedStrv dropin_dirs;
        for (const char *d : strv_range(dirs)) {
                OwnedStr p{path_join(d, dropin_dirname)};
                // p is given up before the outcome is known, as strv_consume() frees a string it
                // can't add.
                if (!p || strv_consume(inout(dropin_dirs), TAKE_PTR(p)) < 0)
                        return -ENOMEM;
        }

        // Without flags empty files are not masks here: they stay in the list like any other, and
        // hide later files of their name.
        return conf_files_list_strv(ret, ".conf", root, ConfFilesFlags(0), dropin_dirs.get());
}

int conf_files_insert(char ***strv, const char *root, const char *const *config_dirs, const char *path) {
        assert_se(strv);
        assert_se(path);

        // Ends up as the insertion point. For a list of 10-a.conf and 30-c.conf and the path
        // 20-b.conf, the first compares smaller and is passed, the second is larger and stops the
        // scan at 1.
        size_t i = 0;
        for (; *strv && (*strv)[i]; i++) {
                const char *entry = (*strv)[i];
                int c = path_compare_filename(entry, path);
                if (c > 0)
                        break;
                if (c < 0)
                        continue;

                // The same name: the first directory that holds either decides.
                for (const char *d : strv_range(config_dirs)) {
                        // Entries carry the root but path does not, so the entry is compared with
                        // root plus d and path with d alone.
                        OwnedStr rooted{path_join(root, d)};
                        if (!rooted)
                                return log_oom();
                        // Tested before path, so when both lie in the same directory the existing
                        // entry stays.
                        if (path_startswith(entry, rooted.get()))
                                return 0;
                        if (path_startswith(path, d)) {
                                // Built before the old entry is freed, so that a failed allocation
                                // leaves the list intact.
                                char *p = path_join(root, path);
                                if (!p)
                                        return log_oom();
                                free((*strv)[i]);
                                (*strv)[i] = p;
                                return 0;
                        }
                }
        }

        // Reached when no entry has this name, or when one has but neither it nor path lies in any
        // of config_dirs; path then lands right behind that entry.
        OwnedStr p{path_join(root, path)};
        if (!p)
                return -ENOMEM;
        // The list takes p over only on success; until then p still frees it.
        if (int r = strv_insert(strv, i, p.get()); r < 0)
                return r;
        TAKE_PTR(p);
        return 0;
}

int conf_files_list_with_replacement(const char *root, const char *const *config_dirs, const char *replacement,
                                     char ***ret_files, char **ret_replace_file) {
        assert_se(config_dirs);
        assert_se(ret_files);
        assert_se(ret_replace_file || !replacement);

        // Kept local until the last step that can fail, so the caller's results are written only
        // on success.
        OwnedStrv files;
        int r = conf_files_list_strv(files.put(), ".conf", root, ConfFilesFlags(0), config_dirs);
        if (r < 0)
                return log_error_errno(r, "Failed to enumerate config files: %m");

        OwnedStr replace_file;
        if (replacement) {
                r = conf_files_insert(inout(files), root, config_dirs, replacement);
                if (r < 0)
                        return log_error_errno(r, "Failed to extend config file list: %m");

                // The list may hold a different file of that name after the insertion, so the path
                // returned is built anew and not looked up in the list.
                replace_file.reset(path_join(root, replacement));
                if (!replace_file)
                        return log_oom();
        }

        *ret_files = TAKE_PTR(files);
        if (ret_replace_file)
                *ret_replace_file = TAKE_PTR(replace_file);
        return 0;
}

int conf_file_read(const char *root, const char *const *dirs, const char *fn, conf_file_parse_line_t parse_line,
                   void *userdata, bool ignore_enoent, bool *invalid_config) {
        assert_se(fn);
        assert_se(parse_line);

        OwnedFile owned;
        OwnedStr path;
        FILE *f;
        const char *name;
        int r;

        if (streq(fn, "-")) {
                // owned stays empty, so that standard input is not closed on return.
                f = stdin;
                name = "<stdin>";
                log_debug("Reading config from stdin%s", special_glyph(SPECIAL_GLYPH_ELLIPSIS));
        } else {
                // A name with a slash ignores root and dirs altogether; only a bare name is
                // searched for.
                if (strchr(fn, '/')) {
                        r = path_make_absolute_cwd(fn, path.put());
                        if (r < 0)
                                return log_error_errno(r, "Failed to make path absolute: %m");
                        r = xfopenat_full(AT_FDCWD, path.get(), "re", 0, XFOPEN_UNLOCKED, nullptr, owned.put());
                } else
                        r = search_and_fopen(fn, "re", root, dirs, owned.put(), path.put());
                // Covers both ways of opening. It returns 0 where a file that was read gives 1, so
                // the caller can tell a missing file from an empty one.
                if (r == -ENOENT && ignore_enoent) {
                        log_debug_errno(r, "Failed to open \"%s\", ignoring: %m", fn);
                        return 0;
                }
                if (r < 0)
                        return log_error_errno(r, "Failed to read '%s': %m", fn);

                f = owned.get();
                name = path.get();
                log_debug("Reading config file \"%s\"%s", name, special_glyph(SPECIAL_GLYPH_ELLIPSIS));
        }

        int result = 0;
        // The count advances on every pass, skipped lines included, so the numbers given to
        // parse_line match the file.
        for (unsigned line = 1;; line++) {
                OwnedStr buf;
                r = read_stripped_line(f, LONG_LINE_MAX, buf.put());
                if (r < 0)
                        return log_error_errno(r, "Failed to read '%s': %m", name);
                // Zero means end of file; a blank line gives a positive result and is skipped
                // below.
                if (r == 0)
                        break;

                if (isempty(buf.get()) || buf.get()[0] == '#')
                        continue;

                // parse_line gets a flag of its own for this line, and none when the caller wants
                // none. So invalid can be true only if invalid_config is there to be written.
                bool invalid = false;
                r = parse_line(name, line, buf.get(), invalid_config ? &invalid : nullptr, userdata);
                if (r >= 0)
                        continue;
                if (invalid)
                        *invalid_config = true;
                else if (result == 0)
                        result = r;
        }

        // An error of the stream takes second place to an earlier parse failure, which is kept as
        // the result.
        if (ferror(f)) {
                log_error("Failed to read from file %s.", name);
                if (result == 0)
                        result = -EIO;
        }
        return result < 0 ? result : 1;
}
