// Install records: the context of an operation, the search for unit files and drop-ins, links
// followed to the file they lead to, [Install] sections, alias checks and path classification.
#include "install-info.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "conf-files.h"
#include "conf-parser.h"
#include "extract-word.h"
#include "fd-util.h"
#include "hashmap.h"
#include "install-specifier.h"
#include "log.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "unit-file.h"
#include "unit-name.h"

#include "path-lookup.h"

namespace {

// Links followed from a name to its unit file before giving up.
constexpr unsigned INSTALL_FOLLOW_MAX = 64;

InstallInfo *install_info_free(InstallInfo *i) {
        if (!i)
                return nullptr;
        free(i->name);
        free(i->path);
        free(i->root);
        strv_free(i->aliases);
        strv_free(i->wanted_by);
        strv_free(i->required_by);
        strv_free(i->upheld_by);
        strv_free(i->also);
        free(i->default_instance);
        free(i->symlink_target);
        free(i);
        return nullptr;
}

// The key is the record's own name, freed with it.
const HashOps install_info_hash_ops = {string_hash_func, typed_compare<strcmp>, nullptr, typed_free<install_info_free>};

// The parent directory of path in parent. Returns 0 or the error of taking it.
int parent_of(const char *path, OwnedStr &parent) {
        return path_extract_directory(path, parent.put());
}

// The sections of unit files other than [Install], skipped without a message.
constexpr char install_sections[] = "Install\0"
                                    "-Unit\0"
                                    "-Service\0"
                                    "-Socket\0"
                                    "-Target\0"
                                    "-Device\0"
                                    "-Mount\0"
                                    "-Automount\0"
                                    "-Swap\0"
                                    "-Timer\0"
                                    "-Path\0"
                                    "-Slice\0"
                                    "-Scope\0";

int load_regular(InstallContext *ctx, InstallInfo *info, const char *path, const char *root_dir,
                 InstallSearchFlags flags) {
        bool dropin = flags & INSTALL_SEARCH_DROPIN;
        OwnedFd fd;
        if (dropin)
                fd.reset(chase_and_open(path, root_dir, ChaseFlags(0), O_RDONLY | O_CLOEXEC | O_NOCTTY, nullptr));
        else {
                fd.reset(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
                if (fd.get() < 0)
                        return -errno;
        }
        if (fd.get() < 0)
                return fd.get();

        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        if (null_or_empty(&st)) {
                if (!dropin)
                        info->install_mode = INSTALL_MODE_MASKED;
                return 0;
        }
        if (int r = stat_verify_regular(&st); r < 0)
                return r;

        OwnedFile f{fdopen(fd.get(), "r")};
        if (!f)
                return -errno;
        TAKE_FD(fd);

        const ConfigTableItem items[] = {
                {"Install", "Alias", config_parse_alias, 0, &info->aliases},
                {"Install", "WantedBy", config_parse_strv, 0, &info->wanted_by},
                {"Install", "RequiredBy", config_parse_strv, 0, &info->required_by},
                {"Install", "UpheldBy", config_parse_strv, 0, &info->upheld_by},
                {"Install", "DefaultInstance", config_parse_default_instance, 0, ctx},
                {"Install", "Also", config_parse_also, 0, ctx},
                {},
        };
        int r = config_parse(info->name, path, f.get(), install_sections, config_item_table_lookup, items,
                             ConfigParseFlags(0), info, nullptr);
        if (r < 0)
                return log_debug_errno(r, "Failed to parse \"%s\": %m", info->name);

        if (!dropin)
                info->install_mode = INSTALL_MODE_REGULAR;
        return strv_length(info->aliases) + strv_length(info->wanted_by) + strv_length(info->required_by) +
               strv_length(info->upheld_by);
}

// One candidate directory after the other; -ENOENT when none holds name.
int search_in_dirs(InstallContext *ctx, InstallInfo *info, const LookupPaths *lp, const char *name,
                   InstallSearchFlags flags, OwnedStr &found) {
        for (char **d = lp->search_path; d && *d; d++) {
                OwnedStr p{path_join(*d, name)};
                if (!p)
                        return -ENOMEM;
                int r = unit_file_load_or_readlink(ctx, info, p.get(), lp, flags);
                if (r >= 0) {
                        found = std::move(p);
                        return r;
                }
                if (!IN_SET(r, -ENOENT, -ENOTDIR, -EACCES))
                        return r;
        }
        return -ENOENT;
}

int append_dropin_dirs(char ***dirs, char *const *search_path, const char *name) {
        for (char *const *d = search_path; d && *d; d++) {
                OwnedStr p{path_join(*d, name)};
                if (!p || !strextend(inout(p), ".d"))
                        return -ENOMEM;
                if (strv_consume(dirs, TAKE_PTR(p)) < 0)
                        return -ENOMEM;
        }
        return 0;
}

} // namespace

static const char *const install_mode_table[_INSTALL_MODE_MAX] = {"regular", "linked", "alias", "masked"};

DEFINE_STRING_TABLE_LOOKUP(install_mode, InstallMode, install_mode_table)

void install_context_done(InstallContext *ctx) {
        assert_se(ctx);
        ctx->pending = ordered_hashmap_free(ctx->pending);
        ctx->processed = ordered_hashmap_free(ctx->processed);
}

InstallInfo *install_context_find(InstallContext *ctx, const char *name) {
        assert_se(ctx);
        assert_se(name);

        if (auto *i = static_cast<InstallInfo *>(ordered_hashmap_get(ctx->processed, name)))
                return i;
        return static_cast<InstallInfo *>(ordered_hashmap_get(ctx->pending, name));
}

int install_context_next(InstallContext *ctx, InstallInfo **ret) {
        assert_se(ctx);
        assert_se(ret);

        auto *i = static_cast<InstallInfo *>(ordered_hashmap_first(ctx->pending));
        if (!i)
                return 0;
        if (int r = ordered_hashmap_ensure_allocated(&ctx->processed, &install_info_hash_ops); r < 0)
                return r;
        if (int r = hashmap_move_one(ctx->processed, ctx->pending, i->name); r < 0)
                return r;
        *ret = i;
        return 1;
}

int install_info_add(InstallContext *ctx, const char *name, const char *path, const char *root, bool auxiliary,
                     InstallInfo **ret) {
        assert_se(ctx);
        assert_se(name || path);

        OwnedStr from_path;
        if (!name) {
                if (int r = path_extract_filename(path, from_path.put()); r < 0)
                        return r;
                name = from_path.get();
        }
        if (!unit_name_is_valid(name, UNIT_NAME_ANY))
                return -EINVAL;

        if (InstallInfo *i = install_context_find(ctx, name)) {
                i->auxiliary = i->auxiliary && auxiliary;
                if (ret)
                        *ret = i;
                return 0;
        }

        Owned<InstallInfo, install_info_free> i{static_cast<InstallInfo *>(calloc(1, sizeof(InstallInfo)))};
        if (!i)
                return -ENOMEM;
        i->install_mode = _INSTALL_MODE_INVALID;
        i->auxiliary = auxiliary;
        i->name = strdup(name);
        if (!i->name)
                return -ENOMEM;
        if (root && strdup_to(&i->root, root) < 0)
                return -ENOMEM;
        if (path && strdup_to(&i->path, path) < 0)
                return -ENOMEM;

        if (int r = ordered_hashmap_ensure_put(&ctx->pending, &install_info_hash_ops, i->name, i.get()); r < 0)
                return r;
        if (ret)
                *ret = i.get();
        TAKE_PTR(i);
        return 1;
}

int install_info_add_auto(InstallContext *ctx, const LookupPaths *lp, const char *name_or_path, InstallInfo **ret) {
        assert_se(ctx);
        assert_se(lp);
        assert_se(name_or_path);

        if (!path_is_absolute(name_or_path))
                return install_info_add(ctx, name_or_path, nullptr, lp->root_dir, false, ret);

        const char *p = name_or_path;
        while (p[0] == '/' && p[1] == '/')
                p++;
        OwnedStr full;
        if (!isempty(lp->root_dir)) {
                full.reset(path_join(lp->root_dir, p));
                if (!full)
                        return -ENOMEM;
                p = full.get();
        }
        return install_info_add(ctx, nullptr, p, lp->root_dir, false, ret);
}

int unit_file_load(InstallContext *ctx, InstallInfo *info, const char *path, const char *root_dir,
                   InstallSearchFlags flags) {
        assert_se(info);
        assert_se(path);

        if (!(flags & INSTALL_SEARCH_DROPIN)) {
                UnitType type = unit_name_to_type(info->name);
                if (type < 0)
                        return -EINVAL;
                if (unit_name_is_valid(info->name, UNIT_NAME_TEMPLATE | UNIT_NAME_INSTANCE) &&
                    !unit_type_may_template(type))
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "%s: unit type %s cannot be templated, ignoring.", path,
                                               unit_type_to_string(type));
        }

        if (flags & INSTALL_SEARCH_LOAD) {
                assert_se(ctx);
                return load_regular(ctx, info, path, root_dir, flags);
        }
        if (flags & INSTALL_SEARCH_DROPIN)
                return 0;

        struct stat st;
        if (lstat(path, &st) < 0)
                return -errno;
        if (null_or_empty(&st))
                info->install_mode = INSTALL_MODE_MASKED;
        else if (S_ISREG(st.st_mode))
                info->install_mode = INSTALL_MODE_REGULAR;
        else if (S_ISLNK(st.st_mode))
                return -ELOOP;
        else if (S_ISDIR(st.st_mode))
                return -EISDIR;
        else
                return -ENOTTY;
        return 0;
}

int unit_file_load_or_readlink(InstallContext *ctx, InstallInfo *info, const char *path, const LookupPaths *lp,
                               InstallSearchFlags flags) {
        assert_se(info);
        assert_se(path);
        assert_se(lp);

        int r = unit_file_load(ctx, info, path, lp->root_dir, flags);
        if (r != -ELOOP || (flags & INSTALL_SEARCH_DROPIN))
                return r;

        OwnedStr target;
        r = unit_file_resolve_symlink(lp->root_dir, lp->search_path, nullptr, AT_FDCWD, path, true, target.put());
        if (r < 0)
                return r;
        bool outside = r > 0;
        free(info->symlink_target);
        info->symlink_target = TAKE_PTR(target);

        // The target carries the root; the test takes it below the root.
        const char *rel = skip_root(lp->root_dir, info->symlink_target);
        r = null_or_empty_path_with_root(rel ? rel : info->symlink_target, lp->root_dir);
        if (r < 0 && r != -ENOENT)
                return log_debug_errno(r, "Failed to stat %s: %m", info->symlink_target);
        info->install_mode = r > 0 ? INSTALL_MODE_MASKED : outside ? INSTALL_MODE_LINKED : INSTALL_MODE_ALIAS;
        return 0;
}

int unit_file_search(InstallContext *ctx, InstallInfo *info, const LookupPaths *lp, InstallSearchFlags flags) {
        assert_se(info);
        assert_se(lp);
        assert_se(ctx || !(flags & INSTALL_SEARCH_LOAD));

        if (info->install_mode != _INSTALL_MODE_INVALID)
                return 0;
        if (info->path)
                return unit_file_load_or_readlink(ctx, info, info->path, lp, flags);

        OwnedStr template_name;
        if (unit_name_is_valid(info->name, UNIT_NAME_INSTANCE))
                if (int r = unit_name_template(info->name, template_name.put()); r < 0)
                        return r;

        OwnedStr found;
        int result = search_in_dirs(ctx, info, lp, info->name, flags, found);
        if (result == -ENOENT && template_name)
                result = search_in_dirs(ctx, info, lp, template_name.get(), flags, found);
        if (result == -ENOENT)
                return log_debug_errno(result, "Cannot find unit %s%s%s.", info->name, template_name ? " or " : "",
                                       strempty(template_name.get()));
        if (result < 0)
                return result;

        free(info->path);
        info->path = TAKE_PTR(found);
        if (info->install_mode == INSTALL_MODE_MASKED)
                return result;

        // An instance's own drop-ins come before its template's; the first name wins.
        OwnedStrv dirs;
        if (append_dropin_dirs(inout(dirs), lp->search_path, info->name) < 0 ||
            (template_name && append_dropin_dirs(inout(dirs), lp->search_path, template_name.get()) < 0))
                return -ENOMEM;
        OwnedStrv files;
        if (int r = conf_files_list_strv(files.put(), ".conf", nullptr, ConfFilesFlags(0),
                                         const_cast<const char *const *>(dirs.get()));
            r < 0)
                return log_debug_errno(r, "Failed to get list of conf files: %m");

        for (char **f = files.get(); f && *f; f++)
                if (int r = unit_file_load(ctx, info, *f, lp->root_dir, flags | INSTALL_SEARCH_DROPIN); r < 0)
                        return log_debug_errno(r, "Failed to load conf file \"%s\": %m", *f);
        return result;
}

int install_info_follow(InstallContext *ctx, InstallInfo *info, const LookupPaths *lp, InstallSearchFlags flags,
                        bool ignore_different_name) {
        assert_se(info);
        assert_se(lp);

        if (!IN_SET(info->install_mode, INSTALL_MODE_LINKED, INSTALL_MODE_ALIAS) || !info->symlink_target)
                return -EINVAL;

        if (!ignore_different_name) {
                OwnedStr fn;
                if (int r = path_extract_filename(info->symlink_target, fn.put()); r < 0)
                        return r;
                if (!streq(fn.get(), info->name))
                        return -EXDEV;
        }

        free(info->path);
        info->path = TAKE_PTR(info->symlink_target);
        info->install_mode = _INSTALL_MODE_INVALID;
        return unit_file_load_or_readlink(ctx, info, info->path, lp, flags);
}

int install_info_traverse(InstallContext *ctx, const LookupPaths *lp, InstallInfo *start, InstallSearchFlags flags,
                          InstallInfo **ret) {
        assert_se(lp);
        assert_se(start);
        assert_se(ctx);

        if (int r = unit_file_search(ctx, start, lp, flags); r < 0)
                return r;

        InstallInfo *i = start;
        for (unsigned k = 0; IN_SET(i->install_mode, INSTALL_MODE_LINKED, INSTALL_MODE_ALIAS); k++) {
                if (k >= INSTALL_FOLLOW_MAX)
                        return -ELOOP;

                if (!(flags & INSTALL_SEARCH_FOLLOW_CONFIG_LINKS)) {
                        int r = path_is_config(lp, i->path);
                        if (r < 0)
                                return r;
                        if (r > 0)
                                return -ELOOP;
                }

                // A linked file may carry any name; an alias must keep the name or hand over to the
                // record of the name it leads to.
                int r = install_info_follow(ctx, i, lp, flags, i->install_mode == INSTALL_MODE_LINKED);
                if (r == -EXDEV && i->symlink_target) {
                        OwnedStr bn;
                        if (r = path_extract_filename(i->symlink_target, bn.put()); r < 0)
                                return r;

                        if (unit_name_is_valid(i->name, UNIT_NAME_INSTANCE) &&
                            unit_name_is_valid(bn.get(), UNIT_NAME_TEMPLATE)) {
                                OwnedStr instance, filled;
                                if (r = unit_name_to_instance(i->name, instance.put()); r < 0)
                                        return r;
                                if (r = unit_name_replace_instance_full(bn.get(), instance.get(), false, filled.put());
                                    r < 0)
                                        return r;
                                if (streq(filled.get(), i->name)) {
                                        // The instance is served by the template the link names.
                                        if (r = install_info_follow(ctx, i, lp, flags, true); r < 0)
                                                return r;
                                        continue;
                                }
                                bn = std::move(filled);
                        }

                        if (r = install_info_add(ctx, bn.get(), nullptr, lp->root_dir, false, &i); r < 0)
                                return r;
                        r = unit_file_search(ctx, i, lp, flags);
                        if (r == -ENOENT)
                                return -ENOLINK;
                }
                if (r < 0)
                        return r;
        }

        if (ret)
                *ret = i;
        return 0;
}

int install_info_discover(InstallContext *ctx, const LookupPaths *lp, const char *name_or_path,
                          InstallSearchFlags flags, InstallInfo **ret, InstallChange **changes, size_t *n_changes) {
        assert_se(ctx);
        assert_se(lp);
        assert_se(name_or_path);

        InstallInfo *i = nullptr;
        int r = install_info_add_auto(ctx, lp, name_or_path, &i);
        if (r >= 0)
                r = install_info_traverse(ctx, lp, i, flags, ret);
        if (r < 0)
                return install_changes_add(changes, n_changes, r, name_or_path, nullptr);
        return r;
}

int install_info_discover_and_check(InstallContext *ctx, const LookupPaths *lp, const char *name_or_path,
                                    InstallSearchFlags flags, InstallInfo **ret, InstallChange **changes,
                                    size_t *n_changes) {
        assert_se(ret);

        InstallInfo *i = nullptr;
        if (int r = install_info_discover(ctx, lp, name_or_path, flags, &i, changes, n_changes); r < 0)
                return r;

        if (i->install_mode == INSTALL_MODE_MASKED)
                return install_changes_add(changes, n_changes, -ERFKILL, i->path, nullptr);
        // A path that cannot be classified is refused too.
        if (path_is_generator(lp, i->path) != 0 || path_is_transient(lp, i->path) != 0)
                return install_changes_add(changes, n_changes, -EADDRNOTAVAIL, i->path, nullptr);

        *ret = i;
        return 0;
}

int unit_file_exists_full(RuntimeScope scope, const LookupPaths *lp, const char *name, char **ret_path) {
        assert_se(lp);
        assert_se(name);

        if (!unit_name_is_valid(name, UNIT_NAME_ANY))
                return -EINVAL;

        InstallContext ctx{scope};
        InstallContextGuard ctx_guard{&ctx};
        InstallInfo *i = nullptr;
        int r = install_info_discover(&ctx, lp, name, InstallSearchFlags(0), &i, nullptr, nullptr);
        if (r == -ENOENT) {
                if (ret_path)
                        *ret_path = nullptr;
                return 0;
        }
        if (r < 0)
                return r;
        if (ret_path && strdup_to(ret_path, i->path) < 0)
                return -ENOMEM;
        return 1;
}

bool install_info_has_rules(const InstallInfo *info) {
        assert_se(info);
        return !strv_isempty(info->aliases) || !strv_isempty(info->wanted_by) || !strv_isempty(info->required_by) ||
               !strv_isempty(info->upheld_by);
}

bool install_info_has_also(const InstallInfo *info) {
        assert_se(info);
        return !strv_isempty(info->also);
}

namespace {

// A dst with a "/": a link in a ".wants" or ".requires" directory of a unit.
int verify_dependency_link(const InstallInfo *info, const char *dst, InstallChange **changes, size_t *n_changes) {
        OwnedStr dir;
        if (int r = path_extract_directory(dst, dir.put()); r < 0)
                return log_error_errno(r, "Failed to extract parent directory from '%s': %m", dst);

        char *p = const_cast<char *>(endswith(dir.get(), ".wants"));
        if (!p)
                p = const_cast<char *>(endswith(dir.get(), ".requires"));
        if (!p) {
                if (int r = install_changes_add(changes, n_changes, -EXDEV, dst, nullptr); r == -ENOMEM)
                        return r;
                return log_debug_errno(SYNTHETIC_ERRNO(EXDEV), "Invalid path \"%s\" in alias.", dir.get());
        }
        *p = 0;

        int type = unit_name_to_instance(dir.get(), nullptr);
        if (type < 0) {
                if (int r = install_changes_add(changes, n_changes, -EXDEV, dst, nullptr); r == -ENOMEM)
                        return r;
                return log_debug_errno(SYNTHETIC_ERRNO(EXDEV), "Invalid unit name component \"%s\" in alias.",
                                       dir.get());
        }

        int r = unit_symlink_name_compatible(last_path_component(dst), info->name, type == UNIT_NAME_TEMPLATE);
        if (r < 0)
                return log_error_errno(r, "Failed to verify alias validity: %m");
        if (r == 0) {
                if (int q = install_changes_add(changes, n_changes, -EXDEV, dst, info->name); q == -ENOMEM)
                        return q;
                return log_debug_errno(SYNTHETIC_ERRNO(EXDEV), "Invalid unit \"%s\" symlink \"%s\".", info->name, dst);
        }
        return 0;
}

} // namespace

int unit_file_verify_alias(const InstallInfo *info, const char *dst, char **ret_dst, InstallChange **changes,
                           size_t *n_changes) {
        assert_se(info);
        assert_se(dst);
        assert_se(ret_dst);

        if (strchr(dst, '/')) {
                if (int r = verify_dependency_link(info, dst, changes, n_changes); r < 0)
                        return r;
                *ret_dst = nullptr;
                return 0;
        }

        OwnedStr updated;
        if (unit_name_is_valid(dst, UNIT_NAME_TEMPLATE)) {
                OwnedStr instance;
                int r = unit_name_to_instance(info->name, instance.put());
                if (r < 0) {
                        if (int q = install_changes_add(changes, n_changes, -EUCLEAN, info->name, nullptr);
                            q == -ENOMEM)
                                return q;
                        return log_debug_errno(r, "Failed to extract instance name from \"%s\": %m", info->name);
                }
                if (r == UNIT_NAME_INSTANCE)
                        if (r = unit_name_replace_instance_full(dst, instance.get(), false, updated.put()); r < 0)
                                return log_error_errno(r, "Failed to build unit name from %s+%s: %m", dst,
                                                       instance.get());
        }

        int r = unit_validate_alias_symlink_or_warn(LOG_DEBUG, updated ? updated.get() : dst, info->name);
        if (r == -ELOOP)
                return r;
        if (r == -EINVAL)
                r = -EXDEV;
        if (r < 0) {
                if (int q = install_changes_add(changes, n_changes, r, dst, r == -EXDEV ? info->name : nullptr);
                    q == -ENOMEM)
                        return q;
                return r;
        }

        *ret_dst = TAKE_PTR(updated);
        return 0;
}

const char *skip_root(const char *root_dir, const char *path) {
        assert_se(path);

        if (!root_dir)
                return path;
        const char *e = path_startswith(path, root_dir);
        if (isempty(e))
                return nullptr;
        // path_startswith() skips the slashes after the root: the one before the rest is ours.
        assert_se(e > path && e[-1] == '/');
        return e - 1;
}

int in_search_path(const LookupPaths *lp, const char *path) {
        assert_se(lp);
        assert_se(path);

        OwnedStr parent;
        if (int r = parent_of(path, parent); r < 0)
                return r;
        return path_strv_contains(lp->search_path, parent.get());
}

int underneath_search_path(const LookupPaths *lp, const char *path) {
        assert_se(lp);
        assert_se(path);
        return path_startswith_strv(path, lp->search_path) != nullptr;
}

int path_is_config(const LookupPaths *lp, const char *path) {
        assert_se(lp);
        assert_se(path);

        OwnedStr parent;
        if (int r = parent_of(path, parent); r < 0)
                return r;
        return path_equal_ptr(parent.get(), lp->persistent_config) || path_equal_ptr(parent.get(), lp->runtime_config);
}

int path_is_generator(const LookupPaths *lp, const char *path) {
        assert_se(lp);
        assert_se(path);

        OwnedStr parent;
        if (int r = parent_of(path, parent); r < 0)
                return r;
        return path_equal_ptr(parent.get(), lp->generator) || path_equal_ptr(parent.get(), lp->generator_early) ||
               path_equal_ptr(parent.get(), lp->generator_late);
}

int path_is_transient(const LookupPaths *lp, const char *path) {
        assert_se(lp);
        assert_se(path);

        OwnedStr parent;
        if (int r = parent_of(path, parent); r < 0)
                return r;
        return path_equal_ptr(parent.get(), lp->transient);
}

int path_is_runtime(const LookupPaths *lp, const char *path, bool check_parent) {
        assert_se(lp);
        assert_se(path);

        const char *rpath = skip_root(lp->root_dir, path);
        if (rpath && path_startswith(rpath, "/run"))
                return 1;

        OwnedStr parent;
        if (check_parent) {
                if (int r = parent_of(path, parent); r < 0)
                        return r;
                path = parent.get();
        }
        return path_equal_ptr(path, lp->runtime_config) || path_equal_ptr(path, lp->generator) ||
               path_equal_ptr(path, lp->generator_early) || path_equal_ptr(path, lp->generator_late) ||
               path_equal_ptr(path, lp->transient) || path_equal_ptr(path, lp->runtime_control);
}

int config_parse_alias(const char *unit, const char *filename, unsigned line, const char *section,
                       unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                       void *userdata) {
        assert_se(unit);

        UnitType type = unit_name_to_type(unit);
        assert_se(type >= 0);
        if (!unit_type_may_alias(type)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Alias= is not allowed for %s units, ignoring.",
                           unit_type_to_string(type));
                return 0;
        }
        return config_parse_strv(unit, filename, line, section, section_line, lvalue, ltype, rvalue, data, userdata);
}

int config_parse_also(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                      unsigned /*section_line*/, const char * /*lvalue*/, int /*ltype*/, const char *rvalue, void *data,
                      void *userdata) {
        assert_se(rvalue);
        assert_se(data);
        assert_se(userdata);

        auto *ctx = static_cast<InstallContext *>(data);
        auto *info = static_cast<InstallInfo *>(userdata);
        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;

                OwnedStr printed;
                if (r = install_name_printf(ctx->scope, info, word.get(), printed.put()); r < 0)
                        return log_syntax(unit, LOG_WARNING, filename, line, r,
                                          "Failed to resolve unit name in Also=\"%s\": %m", word.get());
                if (r = install_info_add(ctx, printed.get(), nullptr, info->root, true, nullptr); r < 0)
                        return r;
                if (strv_consume(&info->also, TAKE_PTR(printed)) < 0)
                        return -ENOMEM;
        }
}

int config_parse_default_instance(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                                  unsigned /*section_line*/, const char * /*lvalue*/, int /*ltype*/, const char *rvalue,
                                  void *data, void *userdata) {
        assert_se(unit);
        assert_se(rvalue);
        assert_se(data);
        assert_se(userdata);

        if (unit_name_is_valid(unit, UNIT_NAME_INSTANCE))
                return 0;
        if (!unit_name_is_valid(unit, UNIT_NAME_TEMPLATE)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "DefaultInstance= only makes sense for template units, ignoring.");
                return 0;
        }

        auto *ctx = static_cast<InstallContext *>(data);
        auto *info = static_cast<InstallInfo *>(userdata);
        OwnedStr printed;
        if (int r = install_name_printf(ctx->scope, info, rvalue, printed.put()); r < 0)
                return log_syntax(unit, LOG_WARNING, filename, line, r,
                                  "Failed to resolve instance name in DefaultInstance=\"%s\": %m", rvalue);

        if (isempty(printed.get())) {
                free(info->default_instance);
                info->default_instance = nullptr;
                return 0;
        }
        if (!unit_instance_is_valid(printed.get()))
                return log_syntax(unit, LOG_WARNING, filename, line, SYNTHETIC_ERRNO(EINVAL),
                                  "Invalid DefaultInstance= value \"%s\".", printed.get());

        free(info->default_instance);
        info->default_instance = TAKE_PTR(printed);
        return 0;
}
