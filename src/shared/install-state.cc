// Unit file states from where the file lies and the links that lead to it, and the list of unit files.
#include "install-state.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fs-util.h"
#include "hashmap.h"
#include "log.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "unit-name.h"

#include "path-lookup.h"

static const char *const unit_file_state_table[_UNIT_FILE_STATE_MAX] = {
        "enabled", "enabled-runtime", "linked",   "linked-runtime", "alias",     "masked", "masked-runtime",
        "static",  "disabled",        "indirect", "generated",      "transient", "bad",
};

DEFINE_STRING_TABLE_LOOKUP(unit_file_state, UnitFileState, unit_file_state_table)

namespace {

// Whether a counted link named link_name satisfies a query that matches names: the unit's own name,
// one of its aliases as written, or its template with the default instance filled in. 1, 0, -ENOMEM.
int link_name_matches(const InstallInfo *info, const char *link_name) {
        if (streq(link_name, info->name) || strv_contains(info->aliases, link_name))
                return 1;
        if (!unit_name_is_valid(info->name, UNIT_NAME_TEMPLATE) || !info->default_instance)
                return 0;
        OwnedStr instance;
        int r = unit_name_replace_instance_full(info->name, info->default_instance, false, instance.put());
        if (r == -EINVAL)
                return 0;
        if (r < 0)
                return r;
        return streq(instance.get(), link_name);
}

// A link inside a dependency directory counts by its name: the unit's, or an instance of it.
int dependency_link_counts(const InstallInfo *info, const char *link_name) {
        if (streq(link_name, info->name))
                return 1;
        if (!unit_name_is_valid(link_name, UNIT_NAME_INSTANCE))
                return 0;
        OwnedStr t;
        int r = unit_name_template(link_name, t.put());
        if (r == -EINVAL)
                return 0;
        if (r < 0)
                return r;
        return streq(t.get(), info->name);
}

void unit_file_list_entry_free(UnitFileListEntry *e) {
        if (!e)
                return;
        free(e->path);
        free(e);
}

const HashOps unit_file_list_hash_ops = {string_hash_func, typed_compare<strcmp>, free,
                                         typed_free<unit_file_list_entry_free>};

} // namespace

int find_symlinks_in_directory(DIR *dir, const char *dir_path, const InstallInfo *info, bool ignore_destination,
                               bool match_name, bool ignore_same_name, const char *config_path, bool *same_name_link) {
        assert_se(dir);
        assert_se(dir_path);
        assert_se(info);
        assert_se(unit_name_is_valid(info->name, UNIT_NAME_ANY));
        assert_se(config_path);
        assert_se(same_name_link);

        int first_error = 0;
        DirEntries entries{dir};
        for (struct dirent *de : entries) {
                if (hidden_or_backup_file(de->d_name) || de->d_type != DT_LNK)
                        continue;

                if (ignore_destination) {
                        int r = dependency_link_counts(info, de->d_name);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                continue;
                } else {
                        OwnedStr dest;
                        int r = readlinkat_malloc(dirfd(dir), de->d_name, dest.put());
                        if (r < 0) {
                                if (r != -ENOENT && first_error == 0)
                                        first_error = r;
                                continue;
                        }
                        bool found_dest = streq(last_path_component(dest.get()), info->name);
                        if (ignore_same_name) {
                                // Below the unit file itself only links to it say something.
                                if (!found_dest)
                                        continue;
                        } else {
                                bool found_path = streq(de->d_name, info->name);
                                if (found_path && found_dest) {
                                        OwnedStr p{path_join(dir_path, de->d_name)},
                                                t{path_join(config_path, info->name)};
                                        if (!p || !t)
                                                return -ENOMEM;
                                        if (path_equal(p.get(), t.get())) {
                                                // The unit file made available under its own name: linked.
                                                *same_name_link = true;
                                                continue;
                                        }
                                }
                                if (!found_path && !found_dest)
                                        continue;
                        }
                }

                if (!match_name)
                        return 1;
                int r = link_name_matches(info, de->d_name);
                if (r != 0)
                        return r;
        }
        if (entries.error() < 0)
                return entries.error();
        return first_error;
}

int find_symlinks(const InstallInfo *info, bool match_name, bool ignore_same_name, const char *config_path,
                  bool *same_name_link) {
        assert_se(info);
        assert_se(config_path);
        assert_se(same_name_link);

        OwnedDir d{opendir(config_path)};
        if (!d) {
                if (IN_SET(errno, ENOENT, ENOTDIR, EACCES))
                        return 0;
                return -errno;
        }

        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                if (hidden_or_backup_file(de->d_name) || de->d_type != DT_DIR)
                        continue;
                const char *suffix = strrchr(de->d_name, '.');
                if (!suffix || !(streq(suffix, ".wants") || streq(suffix, ".requires") || streq(suffix, ".upholds")))
                        continue;

                OwnedStr path{path_join(config_path, de->d_name)};
                if (!path)
                        return -ENOMEM;
                OwnedFd fd{openat(dirfd(d.get()), de->d_name, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW)};
                OwnedDir sub;
                if (fd.get() >= 0) {
                        sub.reset(fdopendir(fd.get()));
                        if (sub)
                                (void) TAKE_FD(fd);
                }
                if (!sub) {
                        log_error_errno(errno,
                                        "Failed to open directory \"%s\" while scanning for symlinks, ignoring: %m",
                                        path.get());
                        continue;
                }

                int r = find_symlinks_in_directory(sub.get(), path.get(), info, true, match_name, ignore_same_name,
                                                   config_path, same_name_link);
                if (r > 0)
                        return 1;
                if (r < 0)
                        log_debug_errno(r, "Failed to look up symlinks in \"%s\": %m", path.get());
        }
        if (entries.error() < 0)
                return entries.error();

        rewinddir(d.get());
        return find_symlinks_in_directory(d.get(), config_path, info, false, match_name, ignore_same_name, config_path,
                                          same_name_link);
}

int find_symlinks_in_scope(RuntimeScope scope, const LookupPaths *lp, const InstallInfo *info, bool match_name,
                           UnitFileState *ret_state) {
        assert_se(lp);
        assert_se(info);
        assert_se(ret_state);

        bool enabled_in_runtime = false, enabled_at_all = false, same_name_in_config = false,
             same_name_at_runtime = false, ignore_same_name = false;
        for (char **d = lp->search_path; d && *d; d++) {
                bool same_name_link = false;
                int r = find_symlinks(info, match_name, ignore_same_name, *d, &same_name_link);
                if (r < 0)
                        return r;
                if (r > 0) {
                        if (path_equal_ptr(*d, lp->persistent_config)) {
                                *ret_state = UNIT_FILE_ENABLED;
                                return 1;
                        }
                        if (scope == RUNTIME_SCOPE_USER) {
                                if (r = path_is_user_config_dir(*d); r < 0)
                                        return r;
                                if (r > 0) {
                                        *ret_state = UNIT_FILE_ENABLED;
                                        return 1;
                                }
                        }
                        if (r = path_is_runtime(lp, *d, false); r < 0)
                                return r;
                        if (r > 0)
                                enabled_in_runtime = true;
                        else
                                enabled_at_all = true;
                } else if (same_name_link) {
                        if (path_equal_ptr(*d, lp->persistent_config))
                                same_name_in_config = true;
                        else {
                                if (r = path_is_runtime(lp, *d, false); r < 0)
                                        return r;
                                if (r > 0)
                                        same_name_at_runtime = true;
                        }
                }

                // Links in directories of lower priority than the unit file itself are not its own.
                if (info->path && path_startswith(info->path, *d))
                        ignore_same_name = true;
        }

        if (enabled_in_runtime)
                *ret_state = UNIT_FILE_ENABLED_RUNTIME;
        else if (enabled_at_all && unit_name_is_valid(info->name, UNIT_NAME_INSTANCE))
                // An instance linked from a vendor directory: its enablement is not ours to change.
                *ret_state = UNIT_FILE_STATIC;
        else if (same_name_in_config)
                *ret_state = UNIT_FILE_LINKED;
        else if (same_name_at_runtime)
                *ret_state = UNIT_FILE_LINKED_RUNTIME;
        else
                return 0;
        return 1;
}

int unit_file_lookup_state(RuntimeScope scope, const LookupPaths *lp, const char *name, UnitFileState *ret) {
        assert_se(lp);
        assert_se(name);

        if (!unit_name_is_valid(name, UNIT_NAME_ANY))
                return -EINVAL;

        InstallContext ctx{scope};
        InstallContextGuard ctx_guard{&ctx};
        InstallInfo *i = nullptr;
        int r = install_info_discover(&ctx, lp, name, INSTALL_SEARCH_LOAD | INSTALL_SEARCH_FOLLOW_CONFIG_LINKS, &i,
                                      nullptr, nullptr);
        if (r < 0)
                return log_debug_errno(r, "Failed to discover unit %s: %m", name);

        assert_se(IN_SET(i->install_mode, INSTALL_MODE_REGULAR, INSTALL_MODE_MASKED));
        log_debug("Found unit %s at %s (%s)", name, i->path ? i->path : "n/a",
                  i->install_mode == INSTALL_MODE_REGULAR ? "regular file" : "mask");
        if (!ret)
                return 0;

        UnitFileState state;
        if (i->install_mode == INSTALL_MODE_MASKED) {
                if (r = path_is_runtime(lp, i->path, true); r < 0)
                        return r;
                state = r > 0 ? UNIT_FILE_MASKED_RUNTIME : UNIT_FILE_MASKED;
        } else if (!streq(last_path_component(name), last_path_component(i->path)) &&
                   !unit_name_is_valid(i->name, UNIT_NAME_INSTANCE))
                // An instance served by its template file is no alias.
                state = UNIT_FILE_ALIAS;
        else if (r = path_is_generator(lp, i->path); r != 0) {
                if (r < 0)
                        return r;
                state = UNIT_FILE_GENERATED;
        } else if (r = path_is_transient(lp, i->path); r != 0) {
                if (r < 0)
                        return r;
                state = UNIT_FILE_TRANSIENT;
        } else if (r = find_symlinks_in_scope(scope, lp, i, true, &state); r != 0) {
                if (r < 0)
                        return r;
        } else if (r = find_symlinks_in_scope(scope, lp, i, false, &state); r != 0) {
                if (r < 0)
                        return r;
                state = UNIT_FILE_INDIRECT;
        } else if (install_info_has_rules(i))
                state = UNIT_FILE_DISABLED;
        else if (install_info_has_also(i))
                state = UNIT_FILE_INDIRECT;
        else
                state = UNIT_FILE_STATIC;

        *ret = state;
        return 0;
}

int unit_file_get_state(RuntimeScope scope, const char *root_dir, const char *name, UnitFileState *ret) {
        assert_se(scope >= 0 && scope < _RUNTIME_SCOPE_MAX);
        assert_se(name);

        LookupPaths lp = {};
        if (int r = lookup_paths_init(&lp, scope, LookupPathsFlags(0), root_dir); r < 0)
                return r;
        LookupPathsGuard done{&lp};
        return unit_file_lookup_state(scope, &lp, name, ret);
}

int unit_file_get_list(RuntimeScope scope, const char *root_dir, char **states, char **patterns, Hashmap **ret) {
        assert_se(scope >= 0 && scope < _RUNTIME_SCOPE_MAX);
        assert_se(ret);

        LookupPaths lp = {};
        if (int r = lookup_paths_init(&lp, scope, LookupPathsFlags(0), root_dir); r < 0)
                return r;
        LookupPathsGuard done{&lp};

        OwnedHashmap h{hashmap_new(&unit_file_list_hash_ops)};
        if (!h)
                return -ENOMEM;
        for (char **dir = lp.search_path; dir && *dir; dir++) {
                OwnedDir d{opendir(*dir)};
                if (!d) {
                        if (errno == ENOENT)
                                continue;
                        if (IN_SET(errno, EACCES, ENOTDIR)) {
                                log_debug_errno(errno, "Failed to open \"%s\": %m", *dir);
                                continue;
                        }
                        return -errno;
                }

                DirEntries entries{d.get()};
                for (struct dirent *de : entries) {
                        if (hidden_or_backup_file(de->d_name) || !IN_SET(de->d_type, DT_REG, DT_LNK) ||
                            hashmap_contains(h.get(), de->d_name) || !unit_name_is_valid(de->d_name, UNIT_NAME_ANY))
                                continue;
                        if (!strv_isempty(patterns) && !strv_fnmatch_full(patterns, de->d_name, FNM_NOESCAPE, nullptr))
                                continue;

                        UnitFileState state;
                        if (unit_file_lookup_state(scope, &lp, de->d_name, &state) < 0)
                                state = UNIT_FILE_BAD;
                        if (!strv_isempty(states) && !strv_contains(states, unit_file_state_to_string(state)))
                                continue;

                        Owned<UnitFileListEntry, unit_file_list_entry_free> e{
                                static_cast<UnitFileListEntry *>(malloc(sizeof(UnitFileListEntry)))};
                        if (!e)
                                return -ENOMEM;
                        e->state = state;
                        e->path = path_join(*dir, de->d_name);
                        OwnedStr key{strdup(de->d_name)};
                        if (!e->path || !key || hashmap_put(h.get(), key.get(), e.get()) < 0)
                                return -ENOMEM;
                        (void) TAKE_PTR(key);
                        (void) TAKE_PTR(e);
                }
                if (entries.error() < 0)
                        return entries.error();
        }

        *ret = TAKE_PTR(h);
        return 0;
}
