// The installation operations: each computes fresh search paths, works with its own install context
// and reports every step as a change.
#include "install-operation.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fs-util.h"
#include "install-info.h"
#include "install-link.h"
#include "log.h"
#include "path-util.h"
#include "rm-rf.h"
#include "set.h"
#include "special.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "unit-name.h"

#include "path-lookup.h"

namespace {

// The state every operation sets up and releases.
struct Operation {
        // Zeroed at construction, so the destructor can release it even when init failed partway
        // or was not reached.
        LookupPaths lp = {};
        InstallContext ctx;
        // Borrowed from lp and valid only as long as the operation lives. It stays null when the
        // one-argument init is used, as revert and the default target operations do, because they
        // pick their directories themselves.
        const char *config_path = nullptr;

        // The scope goes into ctx here because init reads it back from there to compute the search
        // paths.
        explicit Operation(RuntimeScope scope) : ctx{scope} {}
        // The destructor releases what lp and ctx own, so a copy would lead to a double free.
        Operation(const Operation &) = delete;
        Operation &operator=(const Operation &) = delete;
        ~Operation() {
                lookup_paths_done(&lp);
                install_context_done(&ctx);
        }
        int init(const char *root_dir) { return lookup_paths_init(&lp, ctx.scope, LookupPathsFlags(0), root_dir); }
        // Also the directory the operation writes to for flags: -ENXIO when the scope has none.
        int init(const char *root_dir, UnitFileFlags flags, bool portable) {
                // The search paths come first, as install_config_path only picks one of the
                // strings they hold.
                if (int r = init(root_dir); r < 0)
                        return r;
                config_path = install_config_path(&lp, flags, portable);
                return config_path ? 0 : -ENXIO;
        }
};

// A scope out of range is a programming error and aborts instead of being returned as an error.
void assert_scope(RuntimeScope scope) {
        assert_se(scope >= 0);
        assert_se(scope < _RUNTIME_SCOPE_MAX);
}

// Works in two phases: every argument is looked up and collected in ctx, and only then are links
// created. An argument that cannot be found therefore ends the call before config_path has been
// touched. On success the result is that of install_context_apply.
int do_unit_file_enable(const LookupPaths *lp, InstallContext *ctx, UnitFileFlags flags, const char *config_path,
                        char **names_or_paths, InstallChange **changes, size_t *n_changes) {
        for (char **s = names_or_paths; s && *s; s++) {
                InstallInfo *i = nullptr;
                // The record stays in ctx, which is where install_context_apply picks it up; the
                // pointer in i is only needed to satisfy the call.
                if (int r = install_info_discover_and_check(ctx, lp, *s,
                                                            INSTALL_SEARCH_LOAD | INSTALL_SEARCH_FOLLOW_CONFIG_LINKS,
                                                            &i, changes, n_changes);
                    r < 0)
                        return r;
        }
        return install_context_apply(ctx, lp, flags, config_path, INSTALL_SEARCH_LOAD, changes, n_changes);
}

// Only links made or removed count. Recorded errors and notes, such as the one about a generator's
// mask, do not make the result true. The scan covers the whole list, not only the entries of the
// latest step.
bool has_link_changes(const InstallChange *changes, size_t n_changes) {
        for (size_t i = 0; i < n_changes; i++)
                if (IN_SET(changes[i].type, INSTALL_CHANGE_SYMLINK, INSTALL_CHANGE_UNLINK))
                        return true;
        return false;
}

// Collects all names in ctx, turns them into a set, then removes the links that match the set.
// Returns 1 when a unit had install information or a link change is on record, 0 when neither
// holds, or a negative error. Nothing is removed until each name has been handled.
int do_unit_file_disable(const LookupPaths *lp, InstallContext *ctx, UnitFileFlags flags, const char *config_path,
                         char **names, InstallChange **changes, size_t *n_changes) {
        bool has_install_info = false;
        for (char **s = names; s && *s; s++) {
                if (!unit_name_is_valid(*s, UNIT_NAME_ANY))
                        return install_changes_add(changes, n_changes, -EUCLEAN, *s, nullptr);

                // Reset for each name, and tested for null further down because a failed lookup
                // may leave it unset.
                InstallInfo *i = nullptr;
                // The name is added before its file is searched for. When the search then ends in
                // -ENOENT the record is still in ctx, so its name can reach the removal set.
                int r = install_info_add(ctx, *s, nullptr, lp->root_dir, false, &i);
                if (r >= 0)
                        r = install_info_traverse(ctx, lp, i, INSTALL_SEARCH_LOAD | INSTALL_SEARCH_FOLLOW_CONFIG_LINKS,
                                                  nullptr);
                if (r < 0) {
                        // Leftover links of a unit that was removed still go.
                        r = install_changes_add(changes, n_changes, r, *s, nullptr);
                        if (r != -ENOENT)
                                return r;
                }
                // Sticky across the loop: one unit with rules or an Also= list is enough for a
                // result of 1, even when no link was there to remove.
                has_install_info = has_install_info || (i && (install_info_has_rules(i) || install_info_has_also(i)));
        }

        // Starts out null; the marking step creates the set on first use.
        OwnedSet remove;
        if (int r = install_context_mark_for_removal(ctx, lp, remove.put(), config_path, changes, n_changes); r < 0)
                return r;
        if (int r = remove_marked_symlinks(remove.get(), config_path, lp, flags & UNIT_FILE_DRY_RUN, changes,
                                           n_changes);
            r < 0)
                return r;

        // A caller that passes no change list gets an answer based on the install information
        // alone. In a dry run the removals are recorded too, so they count here as if they had
        // been made.
        return has_install_info || (changes && has_link_changes(*changes, *n_changes));
}

// The names to disable and the files to enable again for the arguments of reenable.
int normalize_linked_files(RuntimeScope scope, const LookupPaths *lp, char **names_or_paths, char ***ret_names,
                           char ***ret_files) {
        // Both lists are owned locally until the end, so an early return frees them and leaves the
        // output parameters unwritten.
        OwnedStrv names, files;
        for (char **a = names_or_paths; a && *a; a++) {
                OwnedStr name;
                // For "/opt/app/foo.service" the name to disable is "foo.service", while the file
                // to enable stays the full path. A plain unit name comes back unchanged. A
                // trailing slash yields O_DIRECTORY, a positive value, which is why it is tested
                // apart from the errors.
                int r = path_extract_filename(*a, name.put());
                if (r < 0)
                        return r;
                if (r == O_DIRECTORY)
                        return log_debug_errno(SYNTHETIC_ERRNO(EISDIR),
                                               "Unexpected path to a directory \"%s\", refusing.", *a);

                // A throwaway context for each argument: the lookup serves only to learn a path,
                // and its records must not mix with those of the disable and enable steps.
                InstallContext ctx{scope};
                InstallContextGuard ctx_guard{&ctx};
                InstallInfo *i = nullptr;
                if (!strchr(*a, '/') && !unit_name_is_valid(*a, UNIT_NAME_INSTANCE)) {
                        r = install_info_discover(&ctx, lp, *a,
                                                  INSTALL_SEARCH_LOAD | INSTALL_SEARCH_FOLLOW_CONFIG_LINKS, &i, nullptr,
                                                  nullptr);
                        // Not fatal: the argument is kept as a plain name. Clearing i makes the
                        // code below fall back to it.
                        if (r < 0) {
                                log_debug_errno(r, "Failed to discover unit \"%s\", operating on name: %m", *a);
                                i = nullptr;
                        }
                }

                // A unit found by name is enabled from the file it was found in, which disabling
                // may remove the link to.
                const char *file = *a;
                // The root is stripped from the path found: with root "/mnt",
                // "/mnt/usr/lib/systemd/system/foo.service" becomes
                // "/usr/lib/systemd/system/foo.service". When skip_root yields null, the path is
                // used whole.
                if (i && i->path) {
                        const char *rel = skip_root(lp->root_dir, i->path);
                        file = rel ? rel : i->path;
                }
                // Each argument adds one entry to either list, so equal positions belong to the
                // same argument. Ownership of name moves into names, while file is copied and may
                // point into ctx, which is released at the end of this iteration.
                if (strv_consume(inout(names), TAKE_PTR(name)) < 0 || strv_extend(inout(files), file) < 0)
                        return -ENOMEM;
        }

        *ret_names = TAKE_PTR(names);
        *ret_files = TAKE_PTR(files);
        return 0;
}

// "/dev/null", an empty file or a character device: 1, 0, -ENOENT, or another error.
int is_mask(const char *path) {
        // No root is passed because the callers' path already starts with it.
        return null_or_empty_path_with_root(path, nullptr);
}

} // namespace

// The returned string belongs to lp and is null when the scope lacks such a directory.
// UNIT_FILE_PORTABLE only matters when the caller allows it: flags of 5 (runtime and portable)
// select runtime_attached with portable set, but runtime_config without it.
const char *install_config_path(const LookupPaths *lp, UnitFileFlags flags, bool portable) {
        assert_se(lp);

        bool runtime = flags & UNIT_FILE_RUNTIME;
        if (portable && (flags & UNIT_FILE_PORTABLE))
                return runtime ? lp->runtime_attached : lp->persistent_attached;
        return runtime ? lp->runtime_config : lp->persistent_config;
}

int unit_file_enable(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names_or_paths,
                     InstallChange **changes, size_t *n_changes) {
        assert_scope(scope);

        Operation op(scope);
        // Passing true lets UNIT_FILE_PORTABLE choose the attached directory, so enable, disable
        // and reenable all work on the same place for the same flags.
        if (int r = op.init(root_dir, flags, true); r < 0)
                return r;
        const char *config_path = op.config_path;
        return do_unit_file_enable(&op.lp, &op.ctx, flags, config_path, names_or_paths, changes, n_changes);
}

int unit_file_disable(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                      InstallChange **changes, size_t *n_changes) {
        assert_scope(scope);

        Operation op(scope);
        if (int r = op.init(root_dir, flags, true); r < 0)
                return r;
        const char *config_path = op.config_path;
        return do_unit_file_disable(&op.lp, &op.ctx, flags, config_path, names, changes, n_changes);
}

// Disables and then enables, with both halves appending to the same change list, so removals come
// before the new links. The result is that of the enable half; from the disable half only an error
// is passed on, and it prevents the enabling.
int unit_file_reenable(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names_or_paths,
                       InstallChange **changes, size_t *n_changes) {
        assert_scope(scope);

        Operation op(scope);
        if (int r = op.init(root_dir, flags, true); r < 0)
                return r;
        const char *config_path = op.config_path;

        OwnedStrv names, files;
        // Has to run before the disabling: a unit may be reachable only through a link that the
        // next step removes, and its file could not be found by name afterwards.
        if (int r = normalize_linked_files(scope, &op.lp, names_or_paths, names.put(), files.put()); r < 0)
                return r;
        if (int r = do_unit_file_disable(&op.lp, &op.ctx, flags, config_path, names.get(), changes, n_changes); r < 0)
                return r;

        // A context of its own: the records of the names disabled are done with.
        InstallContext enable_ctx{scope};
        InstallContextGuard enable_ctx_guard{&enable_ctx};
        return do_unit_file_enable(&op.lp, &enable_ctx, flags, config_path, files.get(), changes, n_changes);
}

// The first pass checks all paths and collects those that need a link, the second creates the
// links. A path that is refused thus stops the call before any link exists. Returns 0 on success,
// not a count.
int unit_file_link(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **paths, InstallChange **changes,
                   size_t *n_changes) {
        assert_scope(scope);
        assert_se(changes);
        assert_se(n_changes);

        Operation op(scope);
        if (int r = op.init(root_dir, flags, false); r < 0)
                return r;
        const char *config_path = op.config_path;

        for (char **p = paths; p && *p; p++) {
                if (!path_is_absolute(*p))
                        return install_changes_add(changes, n_changes, -EINVAL, *p, nullptr);
                OwnedStr fn;
                if (int r = path_extract_filename(*p, fn.put()); r < 0)
                        return install_changes_add(changes, n_changes, r, *p, nullptr);
                if (!unit_name_is_valid(fn.get(), UNIT_NAME_ANY))
                        return install_changes_add(changes, n_changes, -EUCLEAN, *p, nullptr);

                // Paths are given as seen inside the root: with root "/mnt", "/opt/foo.service" is
                // checked as "/mnt/opt/foo.service".
                OwnedStr full{path_join(op.lp.root_dir, *p)};
                if (!full)
                        return -ENOMEM;
                if (int r = verify_regular_at(AT_FDCWD, full.get(), false); r < 0)
                        return install_changes_add(changes, n_changes, r, *p, nullptr);

                // The order of the two checks matters, since a file directly in a search directory
                // also lies underneath it. With "/etc/systemd/system" in the search path,
                // "foo.service" in it is skipped, whereas "sub/foo.service" below it is refused
                // with -ETXTBSY.
                int r = in_search_path(&op.lp, full.get());
                if (r < 0)
                        return install_changes_add(changes, n_changes, r, *p, nullptr);
                if (r > 0)
                        continue; // already loadable under its name
                if (underneath_search_path(&op.lp, full.get()) > 0)
                        return install_changes_add(changes, n_changes, -ETXTBSY, *p, nullptr);

                // No name is passed, only the path; the second pass names the link after the
                // record's own name.
                if (r = install_info_add(&op.ctx, nullptr, full.get(), op.lp.root_dir, false, nullptr); r < 0)
                        return r;
        }

        // Keeps the first error while the remaining links are still attempted. Positive results of
        // create_symlink are dropped.
        int result = 0;
        for (InstallInfo *i = nullptr; install_context_next(&op.ctx, &i) > 0;) {
                OwnedStr link{path_join(config_path, i->name)};
                if (!link)
                        return -ENOMEM;
                // The path in the record includes the root; create_symlink stores the link target
                // without it.
                int r = create_symlink(&op.lp, i->path, link.get(), flags & UNIT_FILE_FORCE, changes, n_changes);
                if (r < 0 && result == 0)
                        result = r;
        }
        return result;
}

// Unlike linking, an invalid name does not end the call: it sets the result to -EINVAL if no
// earlier error did, leaves no entry in the change list, and the other names are still masked.
int unit_file_mask(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names, InstallChange **changes,
                   size_t *n_changes) {
        assert_scope(scope);

        Operation op(scope);
        if (int r = op.init(root_dir, flags, false); r < 0)
                return r;
        const char *config_path = op.config_path;

        int result = 0;
        for (char **s = names; s && *s; s++) {
                if (!unit_name_is_valid(*s, UNIT_NAME_ANY)) {
                        if (result == 0)
                                result = -EINVAL;
                        continue;
                }
                OwnedStr path{path_join(config_path, *s)};
                if (!path)
                        return -ENOMEM;
                // Without force, a real unit file of that name in config_path is in the way and
                // gives -EEXIST, so masking does not silently discard it.
                int r = create_symlink(&op.lp, "/dev/null", path.get(), flags & UNIT_FILE_FORCE, changes, n_changes);
                if (r < 0 && result == 0)
                        result = r;
        }
        return result;
}

// First finds out which names are masked in config_path, then unlinks those masks, and last
// removes links that lead to them. One invalid name fails the call before anything is examined.
int unit_file_unmask(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                     InstallChange **changes, size_t *n_changes) {
        assert_scope(scope);

        Operation op(scope);
        if (int r = op.init(root_dir, flags, false); r < 0)
                return r;
        const char *config_path = op.config_path;
        bool dry_run = flags & UNIT_FILE_DRY_RUN;

        for (char **s = names; s && *s; s++)
                if (!unit_name_is_valid(*s, UNIT_NAME_ANY))
                        return -EINVAL;

        OwnedStrv todo;
        for (char **s = names; s && *s; s++) {
                if (!op.lp.root_dir) {
                        // A mask a generator wrote comes back on the next run: it is not ours to remove.
                        InstallInfo info = {};
                        // The name is borrowed from the caller, so the record is not released as a
                        // whole; only the two strings the search fills in are freed.
                        info.name = *s;
                        // Set to the invalid value because zeroing would leave whichever mode is
                        // numbered zero, and the test for a masked unit must reflect what the
                        // search found.
                        info.install_mode = _INSTALL_MODE_INVALID;
                        int r = unit_file_search(nullptr, &info, &op.lp, InstallSearchFlags(0));
                        // Taken over before r is looked at, so strings left behind by a failed
                        // search are freed as well.
                        OwnedStr ipath{info.path}, itarget{info.symlink_target};
                        if (r < 0) {
                                if (r != -ENOENT)
                                        log_debug_errno(r, "Failed to look up unit %s, ignoring: %m", *s);
                        } else if (info.install_mode == INSTALL_MODE_MASKED &&
                                   path_is_generator(&op.lp, ipath.get()) > 0) {
                                // Only a note to the caller. The name is not skipped, because
                                // config_path may hold a mask of its own for the same unit, which
                                // is examined next.
                                if (r = install_changes_add(changes, n_changes, INSTALL_CHANGE_IS_MASKED_GENERATOR, *s,
                                                            ipath.get());
                                    r < 0)
                                        return r;
                        }
                }

                OwnedStr path{path_join(config_path, *s)};
                if (!path)
                        return -ENOMEM;
                int r = is_mask(path.get());
                if (r == -ENOENT || r == 0)
                        continue;
                if (r < 0)
                        return r;
                // A name given twice is queued once; otherwise a dry run would report its removal
                // twice.
                if (!strv_contains(todo.get(), *s) && strv_extend(inout(todo), *s) < 0)
                        return -ENOMEM;
        }

        int result = 0;
        OwnedSet remove;
        for (char **s = todo.get(); s && *s; s++) {
                OwnedStr path{path_join(config_path, *s)};
                if (!path)
                        return -ENOMEM;
                // In a dry run the unlink is skipped and control falls through to the recording. A
                // mask that vanished since the check is passed over without an entry, and other
                // failures are recorded while the loop goes on.
                if (!dry_run && unlink(path.get()) < 0) {
                        if (errno != ENOENT) {
                                // Saved at once, since later calls may overwrite errno.
                                int e = -errno;
                                if (result == 0)
                                        result = e;
                                // install_changes_add hands back the error it was given, so a
                                // negative result is expected here and only -ENOMEM ends the call.
                                if (int q = install_changes_add(changes, n_changes, e, path.get(), nullptr);
                                    q == -ENOMEM)
                                        return q;
                        }
                        continue;
                }
                if (int q = install_changes_add(changes, n_changes, INSTALL_CHANGE_UNLINK, path.get(), nullptr); q < 0)
                        return q;
                // Entries of the set are paths without the root, matching how link targets are
                // stored.
                const char *rel = skip_root(op.lp.root_dir, path.get());
                if (int q = mark_symlink_for_removal(inout(remove), rel ? rel : path.get()); q < 0)
                        return q;
        }

        // Also runs after a failed unlink, to clean up behind the masks that did go. The earlier
        // error takes precedence in the result.
        int q = remove_marked_symlinks(remove.get(), config_path, &op.lp, dry_run, changes, n_changes);
        return result < 0 ? result : q;
}

namespace {

// What revert removes for one name: drop-in and control directories of the configuration, and with
// a vendor copy the configuration's own copies and links.
int revert_queue(const LookupPaths *lp, const char *name, char ***queue, InstallChange **changes, size_t *n_changes) {
        // True once a regular file of this name is found under /usr or in a generator directory. A
        // symlink does not count, as lstat does not follow it.
        bool has_vendor = false;
        for (char **d = lp->search_path; d && *d; d++) {
                OwnedStr path{path_join(*d, name)};
                if (!path)
                        return -ENOMEM;
                struct stat st;
                if (lstat(path.get(), &st) < 0) {
                        if (errno != ENOENT)
                                return install_changes_add(changes, n_changes, -errno, path.get(), nullptr);
                } else if (S_ISREG(st.st_mode)) {
                        const char *rel = skip_root(lp->root_dir, path.get());
                        if ((rel && path_startswith(rel, "/usr")) || path_is_generator(lp, path.get()) > 0)
                                has_vendor = true;
                }

                // For "foo.service" in "/etc/systemd/system" this is
                // "/etc/systemd/system/foo.service.d".
                OwnedStr dropin{strjoin(path.get(), ".d")};
                if (!dropin)
                        return -ENOMEM;
                if (lstat(dropin.get(), &st) < 0) {
                        if (errno != ENOENT)
                                return install_changes_add(changes, n_changes, -errno, dropin.get(), nullptr);
                        continue;
                }
                if (!S_ISDIR(st.st_mode))
                        continue;
                // Drop-ins in these directories are queued whether or not a vendor copy exists.
                // Drop-in directories elsewhere, such as those under /usr, are left alone.
                if (path_equal_ptr(*d, lp->persistent_config) || path_equal_ptr(*d, lp->runtime_config) ||
                    path_equal_ptr(*d, lp->persistent_control) || path_equal_ptr(*d, lp->runtime_control) ||
                    path_equal_ptr(*d, lp->transient))
                        if (strv_extend(queue, dropin.get()) < 0)
                                return -ENOMEM;
        }
        // Without a vendor copy, the file in the configuration may be the only one there is, and
        // removing it would delete the unit instead of reverting it.
        if (!has_vendor)
                return 0;

        // A second pass is needed because the configuration directories can come before the vendor
        // ones in the search path, so has_vendor is not settled when they are first visited.
        for (char **d = lp->search_path; d && *d; d++) {
                OwnedStr path{path_join(*d, name)};
                if (!path)
                        return -ENOMEM;
                struct stat st;
                if (lstat(path.get(), &st) < 0) {
                        if (errno != ENOENT)
                                return install_changes_add(changes, n_changes, -errno, path.get(), nullptr);
                        continue;
                }
                // Links are included, so a mask in the configuration is reverted too.
                if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
                        continue;
                if (int r = path_is_config(lp, path.get()); r < 0)
                        return r;
                else if (r > 0 && strv_extend(queue, path.get()) < 0)
                        return -ENOMEM;
        }
        return 0;
}

} // namespace

// Takes no flags and covers the runtime and the persistent configuration alike. The queue is
// complete for all names before the first deletion, so an error while collecting leaves the disk
// unchanged.
int unit_file_revert(RuntimeScope scope, const char *root_dir, char **names, InstallChange **changes,
                     size_t *n_changes) {
        assert_scope(scope);

        Operation op(scope);
        if (int r = op.init(root_dir); r < 0)
                return r;

        for (char **s = names; s && *s; s++)
                if (!unit_name_is_valid(*s, UNIT_NAME_ANY))
                        return -EINVAL;

        OwnedStrv queue;
        for (char **s = names; s && *s; s++)
                if (int r = revert_queue(&op.lp, *s, inout(queue), changes, n_changes); r < 0)
                        return r;
        // Needed for names given twice: an entry that is already gone counts as removed below and
        // would be reported a second time.
        strv_uniq(queue.get());

        int result = 0;
        OwnedSet remove;
        for (char **e = queue.get(); e && *e; e++) {
                OwnedStrv files;
                (void) get_files_in_directory(*e, files.put()); // nothing to list in a file
                // RM_RF_ROOT removes the entry itself and not just its contents; RM_RF_PHYSICAL
                // allows this on ordinary disk file systems. A failure skips the reporting and
                // marking of this entry only.
                int r = rm_rf_at(AT_FDCWD, *e, RM_RF_ROOT | RM_RF_PHYSICAL);
                if (r < 0 && r != -ENOENT) {
                        if (result == 0)
                                result = r;
                        continue;
                }
                for (char **f = files.get(); f && *f; f++) {
                        OwnedStr p{path_join(*e, *f)};
                        if (!p)
                                return -ENOMEM;
                        if (int q = install_changes_add(changes, n_changes, INSTALL_CHANGE_UNLINK, p.get(), nullptr);
                            q < 0)
                                return q;
                }
                // The directory is reported after the files in it, so a drop-in directory with one
                // file gives two entries.
                if (int q = install_changes_add(changes, n_changes, INSTALL_CHANGE_UNLINK, *e, nullptr); q < 0)
                        return q;
                const char *rel = skip_root(op.lp.root_dir, *e);
                if (int q = mark_symlink_for_removal(inout(remove), rel ? rel : *e); q < 0)
                        return q;
        }

        // Both directories are cleaned before either result is examined, so an error in one does
        // not spare the other. A deletion error from the loop is returned first, then the runtime
        // one, then the persistent one.
        int r1 = op.lp.runtime_config
                         ? remove_marked_symlinks(remove.get(), op.lp.runtime_config, &op.lp, false, changes, n_changes)
                         : 0;
        int r2 = op.lp.persistent_config ? remove_marked_symlinks(remove.get(), op.lp.persistent_config, &op.lp, false,
                                                                  changes, n_changes)
                                         : 0;
        if (result < 0)
                return result;
        return r1 < 0 ? r1 : r2 < 0 ? r2 : 0;
}

int unit_file_set_default(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, const char *name,
                          InstallChange **changes, size_t *n_changes) {
        assert_scope(scope);
        assert_se(name);

        // The default target itself is refused because the link would then point to its own name.
        if (unit_name_to_type(name) != UNIT_TARGET || streq(name, SPECIAL_DEFAULT_TARGET))
                return -EINVAL;

        Operation op(scope);
        if (int r = op.init(root_dir); r < 0)
                return r;
        // The link is made in the persistent configuration whatever the flags say;
        // UNIT_FILE_RUNTIME is not consulted.
        if (!op.lp.persistent_config)
                return -ENXIO;

        InstallInfo *i = nullptr;
        if (int r = install_info_discover_and_check(&op.ctx, &op.lp, name, InstallSearchFlags(0), &i, changes,
                                                    n_changes);
            r < 0)
                return r;
        OwnedStr link{path_join(op.lp.persistent_config, SPECIAL_DEFAULT_TARGET)};
        if (!link)
                return -ENOMEM;
        // An existing default that leads to another target is in the way, so changing it takes
        // UNIT_FILE_FORCE; without it the result is -EEXIST.
        return create_symlink(&op.lp, i->path, link.get(), flags & UNIT_FILE_FORCE, changes, n_changes);
}

int unit_file_get_default(RuntimeScope scope, const char *root_dir, char **ret) {
        assert_scope(scope);
        assert_se(ret);

        Operation op(scope);
        if (int r = op.init(root_dir); r < 0)
                return r;

        // Following the links makes i the unit behind the default: where "default.target" is a
        // link to "graphical.target", the name returned is "graphical.target".
        InstallInfo *i = nullptr;
        if (int r = install_info_discover(&op.ctx, &op.lp, SPECIAL_DEFAULT_TARGET, INSTALL_SEARCH_FOLLOW_CONFIG_LINKS,
                                          &i, nullptr, nullptr);
            r < 0)
                return r;
        // A masked default target is not a default a caller can start.
        if (i->install_mode == INSTALL_MODE_MASKED)
                return -ERFKILL;
        // A copy is needed because the record goes away with op on return.
        return strdup_to(ret, i->name);
}

int unit_file_add_dependency(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                             const char *target, UnitDependency dep, InstallChange **changes, size_t *n_changes) {
        assert_scope(scope);
        assert_se(target);
        assert_se(IN_SET(dep, UNIT_WANTS, UNIT_REQUIRES));

        if (!unit_name_is_valid(target, UNIT_NAME_ANY))
                return install_changes_add(changes, n_changes, -EUCLEAN, target, nullptr);

        Operation op(scope);
        if (int r = op.init(root_dir, flags, false); r < 0)
                return r;
        const char *config_path = op.config_path;

        // Looked up once, ahead of the names, so an unusable target fails the call before any unit
        // is handled. Its record lives in op.ctx, which keeps t->name valid for the loop.
        InstallInfo *t = nullptr;
        if (int r = install_info_discover_and_check(&op.ctx, &op.lp, target, INSTALL_SEARCH_FOLLOW_CONFIG_LINKS, &t,
                                                    changes, n_changes);
            r < 0)
                return r;

        for (char **s = names; s && *s; s++) {
                InstallInfo *i = nullptr;
                if (int r = install_info_discover_and_check(&op.ctx, &op.lp, *s, INSTALL_SEARCH_FOLLOW_CONFIG_LINKS, &i,
                                                            changes, n_changes);
                    r < 0)
                        return r;
                // The chosen list is emptied and then holds just the target, so
                // install_context_apply makes the link asked for here instead of those the list
                // named before. For "foo.service", UNIT_WANTS and "multi-user.target" that is
                // "multi-user.target.wants/foo.service" in config_path.
                char ***l = dep == UNIT_WANTS ? &i->wanted_by : &i->required_by;
                *l = strv_free(*l);
                if (strv_extend(l, t->name) < 0)
                        return -ENOMEM;
        }

        // Links are created only after all names were found, and the result is the count or first
        // error that install_context_apply gives.
        return install_context_apply(&op.ctx, &op.lp, flags, config_path, INSTALL_SEARCH_FOLLOW_CONFIG_LINKS, changes,
                                     n_changes);
}
