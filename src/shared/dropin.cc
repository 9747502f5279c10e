// Drop-in and dependency directories of units, and single drop-in files.
#include "dropin.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <span>
#include <utility>

#include "alloc-util.h"
#include "chase.h"
#include "conf-files.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "hashmap.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "set.h"
#include "stdio-util.h"
#include "string-util.h"
#include "strv.h"
#include "unit-name.h"

namespace {

// The directories found, in order, each with the descriptor that resolving it opened (else -EBADF), so
// that listing it does not open it again.
class FoundDirs {
      public:
        FoundDirs() = default;
        FoundDirs(const FoundDirs &) = delete;
        FoundDirs &operator=(const FoundDirs &) = delete;
        ~FoundDirs() {
                for (size_t i = 0; i < n_; i++)
                        safe_close(fds_.get()[i]);
        }

        // Takes path and fd. Returns 0 or -ENOMEM.
        int add(OwnedStr path, OwnedFd fd) {
                // Room for the descriptor first, so that the two arrays stay in step.
                if (!GREEDY_REALLOC(inout(fds_), n_ + 1) || strv_consume(inout(paths_), path.release()) < 0)
                        return -ENOMEM;
                fds_.get()[n_++] = fd.release();
                return 0;
        }
        char **paths() const { return paths_.get(); }
        const int *fds() const { return fds_.get(); }

      private:
        OwnedStrv paths_;
        Owned<int, free> fds_;
        size_t n_ = 0;
};

// chase() of path without flags. A plain path that crosses no symlink resolves to itself, which one
// openat2() tells where the walk opens and stats every component; a directory stays open for the listing.
int resolve_dir(const char *path, const char *root, OwnedStr &ret, OwnedFd &ret_fd) {
        if (empty_or_root(root)) {
                int fd = open_unresolved(path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
                if (fd >= 0) {
                        OwnedFd owned{fd};
                        ret.reset(strdup(path));
                        if (!ret)
                                return -ENOMEM;
                        ret_fd = std::move(owned);
                        return 1;
                }
                if (fd == -ENOENT)
                        return fd;
        }
        return chase(path, root, ChaseFlags(0), ret.put(), nullptr);
}

// Name lists, each a string vector, released together.
class NameLists {
      public:
        explicit NameLists(size_t n) : lists_(static_cast<char ***>(calloc(n, sizeof(char **)))), n_(n) {}
        NameLists(const NameLists &) = delete;
        NameLists &operator=(const NameLists &) = delete;
        ~NameLists() {
                for (size_t i = 0; lists_ && i < n_; i++)
                        strv_free(lists_[i]);
                free(lists_);
        }
        bool ok() const { return lists_; }
        char ***at(size_t i) { return &lists_[i]; }

      private:
        char ***lists_;
        size_t n_;
};

// The names whose directories apply to name, in the order they are searched: name itself, then the
// template of an instance with its own, then the dash prefixes of name ("a-b-c" → "a-b-" → "a-"). Appended
// to *names; an error ends the list where it stands.
int expand_name(const char *name, char ***names) {
        if (strv_extend(names, name) < 0)
                return log_oom();

        bool instance = unit_name_is_valid(name, UNIT_NAME_INSTANCE);
        if (instance) {
                OwnedStr t;
                if (int r = unit_name_template(name, t.put()); r < 0)
                        return log_error_errno(r, "Failed to generate template from unit name: %m");
                if (int r = expand_name(t.get(), names); r < 0)
                        return r;
        }

        // The directories of a whole unit type have no prefixes.
        if (unit_type_from_string(name) >= 0)
                return 0;

        OwnedStr prefix;
        if (int r = unit_name_to_prefix(name, prefix.put()); r < 0)
                return log_error_errno(r, "Failed to derive unit name prefix from unit name: %m");

        char *dash = strrchr(prefix.get(), '-');
        if (dash && dash != prefix.get() && dash[1] == 0) {
                // "a-b-" has been searched already: go on with "a-".
                *dash = 0;
                dash = strrchr(prefix.get(), '-');
        }
        if (!dash || dash == prefix.get())
                return 0;
        dash[1] = 0;
        if (!unit_prefix_is_valid(prefix.get()))
                return 0;

        UnitType type = unit_name_to_type(name);
        if (type < 0)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to derive unit type from unit name: %s", name);
        OwnedStr inst;
        if (instance)
                if (int r = unit_name_to_instance(name, inst.put()); r < 0)
                        return log_error_errno(r, "Failed to derive unit name instance from unit name: %m");

        OwnedStr built;
        if (int r = unit_name_build_from_type(prefix.get(), inst.get(), type, built.put()); r < 0)
                return log_error_errno(r, "Failed to build prefix unit name: %m");
        return expand_name(built.get(), names);
}

// Appends the directory unit_path/name+suffix when it exists. Returns 0, or an error that makes the
// caller skip the rest of this name's list in this search directory.
int find_dir(const char *original_root, Set *unit_path_cache, const char *unit_path, const char *name,
             const char *suffix, FoundDirs &dirs) {
        // Most candidates do not exist: they are looked up without an allocation, or a formatting call.
        char buf[PATH_MAX];
        size_t a = strlen(unit_path), b = strlen(name), c = strlen(suffix);
        if (a + 1 + b + c >= sizeof buf) {
                log_debug_errno(SYNTHETIC_ERRNO(ENAMETOOLONG), "Path '%s/%s%s' too long, ignoring.", unit_path, name,
                                suffix);
                return 0;
        }
        memcpy(buf, unit_path, a);
        buf[a] = '/';
        memcpy(buf + a + 1, name, b);
        memcpy(buf + a + 1 + b, suffix, c + 1);
        if (unit_path_cache && !set_contains(unit_path_cache, buf))
                return 0;

        OwnedStr resolved;
        OwnedFd fd;
        int r = resolve_dir(buf, original_root, resolved, fd);
        if (r == -ENAMETOOLONG)
                log_debug_errno(r, "Path '%s' too long, couldn't canonicalize, ignoring.", buf);
        else if (r < 0 && r != -ENOENT)
                return log_warning_errno(r, "Failed to canonicalize path '%s': %m", buf);
        else if (r >= 0 && dirs.add(std::move(resolved), std::move(fd)) < 0)
                return log_oom();
        return 0;
}

bool name_less(const char *a, const char *b) {
        return strcmp(a, b) < 0;
}

} // namespace

int drop_in_file(const char *dir, const char *unit, uint32_t level, const char *name, char **ret_unit_dir,
                 char **ret_file) {
        assert_se(dir);
        assert_se(unit);
        assert_se(name);

        // "/" and "." escaped keep the name one path component that is never "." or "..".
        OwnedStr escaped{xescape(name, "/.")};
        if (!escaped)
                return -ENOMEM;
        if (!filename_is_valid(escaped.get()))
                return -EINVAL;

        char prefix[DECIMAL_STR_MAX(uint32_t) + 1] = "";
        if (level != DROP_IN_NO_LEVEL)
                xsprintf(prefix, "%" PRIu32 "-", level);

        // The level and suffix must still leave a file name.
        OwnedStr filename{strjoin(prefix, escaped.get(), ".conf")};
        if (!filename)
                return -ENOMEM;
        if (!filename_is_valid(filename.get()))
                return -EINVAL;

        OwnedStr unit_dir{strjoin(dir, "/", unit, ".d")};
        if (!unit_dir)
                return -ENOMEM;
        OwnedStr file{path_join(unit_dir.get(), filename.get())};
        if (!file)
                return -ENOMEM;

        if (ret_unit_dir)
                *ret_unit_dir = TAKE_PTR(unit_dir);
        if (ret_file)
                *ret_file = TAKE_PTR(file);
        return 0;
}

int write_drop_in(const char *dir, const char *unit, uint32_t level, const char *name, const char *data) {
        assert_se(data);

        OwnedStr p;
        if (int r = drop_in_file(dir, unit, level, name, nullptr, p.put()); r < 0)
                return r;
        return write_string_file_full(AT_FDCWD, p.get(), data,
                                      WRITE_STRING_FILE_CREATE | WRITE_STRING_FILE_ATOMIC |
                                              WRITE_STRING_FILE_MKDIR_0755 | WRITE_STRING_FILE_LABEL,
                                      nullptr, nullptr);
}

int write_drop_in_format(const char *dir, const char *unit, uint32_t level, const char *name, const char *format, ...) {
        assert_se(format);

        va_list ap;
        va_start(ap, format);
        OwnedStr data;
        int n = vasprintf(data.put(), format, ap);
        va_end(ap);
        if (n < 0)
                return -ENOMEM;
        return write_drop_in(dir, unit, level, name, data.get());
}

int unit_file_find_dropin_paths(const char *original_root, char *const *lookup_path, Set *unit_path_cache,
                                const char *dir_suffix, const char *file_suffix, const char *name, const Set *aliases,
                                char ***ret) {
        assert_se(dir_suffix);
        assert_se(ret);
        const char *files[] = {file_suffix};
        char **found = nullptr;
        int result;
        if (int r = unit_file_find_dropin_paths_many(original_root, lookup_path, unit_path_cache, &dir_suffix, files, 1,
                                                     name, aliases, &found, &result);
            r < 0)
                return r;
        if (result >= 0)
                *ret = found;
        return result;
}

int unit_file_find_dropin_paths_many(const char *original_root, char *const *lookup_path, Set *unit_path_cache,
                                     const char *const *dir_suffixes, const char *const *file_suffixes, size_t n,
                                     const char *name, const Set *aliases, char ***ret, int *ret_results) {
        assert_se(dir_suffixes);
        assert_se(file_suffixes);
        assert_se(ret);
        assert_se(ret_results);

        // Aliases in sorted order: which alias's drop-in wins must not depend on hash order.
        size_t n_sorted = 0;
        Owned<const char *, free> sorted_aliases{malloc_array<const char *>(set_size(aliases))};
        if (!sorted_aliases)
                return log_oom();
        for (const char *a : set_items<const char *>(aliases))
                sorted_aliases.get()[n_sorted++] = a;
        std::span sorted(sorted_aliases.get(), n_sorted);
        std::sort(sorted.begin(), sorted.end(), name_less);

        // The names of every search, once: the unit's own, each alias's, and the unit type's (whose
        // directories apply to every unit of it), each list searched in every directory in turn.
        NameLists lists((name ? 1 : 0) + sorted.size() + 1);
        if (!lists.ok())
                return log_oom();
        size_t k = 0;
        if (name)
                (void) expand_name(name, lists.at(k++));
        for (const char *alias : sorted)
                (void) expand_name(alias, lists.at(k++));
        if (const char *first = name ? name : (sorted.empty() ? nullptr : sorted.front())) {
                UnitType type = unit_name_to_type(first);
                if (type < 0)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to derive unit type from unit name: %s",
                                               first);
                if (strv_extend(lists.at(k++), unit_type_to_string(type)) < 0)
                        return log_oom();
        }

        for (size_t i = 0; i < n; i++) {
                // A directory that cannot be examined is left out; the other names still count.
                FoundDirs dirs;
                for (size_t l = 0; l < k; l++)
                        for (const char *p : strv_range(lookup_path))
                                for (const char *c : strv_range(*lists.at(l)))
                                        if (find_dir(original_root, unit_path_cache, p, c, dir_suffixes[i], dirs) < 0)
                                                break;

                ret[i] = nullptr;
                if (strv_isempty(dirs.paths())) {
                        ret_results[i] = 0;
                        continue;
                }
                // The listing has no root of its own: the paths carry it already.
                OwnedStrv files;
                if (int r = conf_files_list_strv_opened(files.put(), file_suffixes[i], ConfFilesFlags(0),
                                                        const_cast<const char *const *>(dirs.paths()), dirs.fds());
                    r < 0) {
                        ret_results[i] = log_warning_errno(r, "Failed to create the list of configuration files: %m");
                        continue;
                }
                ret[i] = files.release();
                ret_results[i] = 1;
        }
        return 0;
}
