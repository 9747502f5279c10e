// Enablement links: one link at a time with its change records, the links of an install context, and
// removal of the links that lead to marked units.
#include "install-link.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "glyph-util.h"
#include "install-specifier.h"
#include "log.h"
#include "mkdir.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "unit-name.h"

#include "path-lookup.h"

namespace {

// The link text as an absolute path: below the root when absolute, else next to the link.
int absolute_link_text(const LookupPaths *lp, const char *link_path, const char *text, OwnedStr &ret) {
        // A root-relative text such as "/usr/lib/systemd/system/a.service" with root "/srv/img"
        // becomes "/srv/img/usr/lib/systemd/system/a.service"; without a root it stays below "/".
        if (path_is_absolute(text)) {
                ret.reset(path_join(lp->root_dir ? lp->root_dir : "/", text));
                return ret ? 0 : -ENOMEM;
        }
        OwnedStr dir;
        if (int r = path_extract_directory(link_path, dir.put()); r < 0)
                return r;
        // A ".." in the text is kept: "../b.service" in "/etc/systemd/system/x.target.wants" gives
        // "/etc/systemd/system/x.target.wants/../b.service". Comparing inodes or resolving the
        // path deals with it later.
        ret.reset(path_join(dir.get(), text));
        return ret ? 0 : -ENOMEM;
}

// Whether the existing link text names what the wanted one does: the same path or inode, or a unit
// file of the same name somewhere in the search path. 1, 0, or the error of comparing.
int link_texts_equivalent(const LookupPaths *lp, const char *link_path, const char *existing, const char *wanted) {
        // Both texts go through the same conversion because create_symlink() has already cut the
        // root off the wanted one; the root is put back on both sides before the file system is
        // asked.
        OwnedStr a, b;
        if (int r = absolute_link_text(lp, link_path, existing, a); r < 0)
                return r;
        if (int r = absolute_link_text(lp, link_path, wanted, b); r < 0)
                return r;

        int r = path_equal_or_inode_same_full(a.get(), b.get(), 0);
        // A side that does not exist is not the same file; that is an answer, not a failure.
        if (r == -ENOENT)
                r = 0;
        // Leaves with 1 for the same file as well as with a real error; only a plain "different"
        // goes on to the comparison by name.
        if (r != 0)
                return r;

        OwnedStr fa, fb;
        if (r = path_extract_filename(a.get(), fa.put()); r < 0)
                return r;
        if (r = path_extract_filename(b.get(), fb.put()); r < 0)
                return r;
        // Units are looked up by name along the search path, so
        // "/usr/lib/systemd/system/a.service" and "/etc/systemd/system/a.service" count as the
        // same target. An error of underneath_search_path() is negative and so counts as "not
        // below it".
        return streq(fa.get(), fb.get()) && underneath_search_path(lp, a.get()) > 0 &&
               underneath_search_path(lp, b.get()) > 0;
}

// The first error of a run of steps is its result.
void keep_first(int &result, int r) {
        // With result 0, a first -EEXIST is stored and a later -EXDEV is dropped. Positive values
        // are ignored, so callers track success separately.
        if (r < 0 && result >= 0)
                result = r;
}

// Records a failure of type for path; -ENOMEM when even that failed, else 0.
int record_failure(InstallChange **changes, size_t *n_changes, int type, const char *path, const char *source) {
        int r = install_changes_add(changes, n_changes, type, path, source);
        // When the failure being recorded is itself -ENOMEM, the two cases look alike and 0 is
        // returned; expand_value() then still stores that -ENOMEM in result.
        return r == -ENOMEM && type != -ENOMEM ? r : 0;
}

// Expands one [Install] value of info into ret. A failure is recorded for the raw value and kept in
// result. Returns 1 with the expansion, 0 after a failure, or -ENOMEM when it could not be recorded.
int expand_value(RuntimeScope scope, const InstallInfo *info, const char *value, OwnedStr &ret, int &result,
                 InstallChange **changes, size_t *n_changes) {
        int r = install_name_printf(scope, info, value, ret.put());
        if (r >= 0)
                return 1;
        if (int q = record_failure(changes, n_changes, r, value, nullptr); q < 0)
                return q;
        keep_first(result, r);
        return 0;
}

// The aliases of a regular unit; target is what they point to.
int install_info_symlink_alias(RuntimeScope scope, UnitFileFlags flags, InstallInfo *info, const LookupPaths *lp,
                               const char *config_path, const char *target, InstallChange **changes,
                               size_t *n_changes) {
        int result = 0;
        bool present = false;
        // One bad alias does not stop the others: its error is kept and the loop goes on. Only
        // running out of memory ends it early. A NULL list is the same as an empty one.
        for (char **s = info->aliases; s && *s; s++) {
                OwnedStr dst;
                if (int r = expand_value(scope, info, *s, dst, result, changes, n_changes); r <= 0) {
                        if (r < 0)
                                return r;
                        continue;
                }

                OwnedStr updated;
                int r = unit_file_verify_alias(info, dst.get(), updated.put(), changes, n_changes);
                // An alias equal to the unit's own name needs no link, so it is passed over
                // without touching the result.
                if (r == -ELOOP)
                        continue;
                if (r == -ENOMEM)
                        return r;
                if (r < 0) {
                        // unit_file_verify_alias() has already recorded this failure as a change,
                        // so it is only kept here and not recorded twice.
                        keep_first(result, r);
                        continue;
                }

                // The verified name wins over the expanded one, since it carries the unit's
                // instance where the alias left it out.
                OwnedStr alias_path{path_join(config_path, updated ? updated.get() : dst.get())};
                if (!alias_path)
                        return -ENOMEM;

                // CHASE_NONEXISTENT makes a missing end of the path an answer of 0 instead of an
                // error, so an alias that does not exist yet and one that dangles both come out as
                // r <= 0.
                r = chase(alias_path.get(), lp->root_dir, CHASE_NONEXISTENT, nullptr, nullptr);
                if (r < 0 && r != -ENOENT) {
                        keep_first(result, r);
                        continue;
                }
                // A dangling alias is replaced whatever the force flag says.
                bool broken = r <= 0;

                r = create_symlink(lp, target, alias_path.get(), (flags & UNIT_FILE_FORCE) || broken, changes,
                                   n_changes);
                if (r == -ENOMEM)
                        return r;
                keep_first(result, r);
                if (r > 0)
                        present = true;
        }
        // Three links made still give 1, as present is a flag and not a count; an error takes
        // precedence over links that were made.
        return result < 0 ? result : present;
}

// The links of one regular unit. Returns what install_context_apply() adds for it.
int install_info_apply(RuntimeScope scope, UnitFileFlags flags, InstallInfo *info, const LookupPaths *lp,
                       const char *config_path, InstallChange **changes, size_t *n_changes) {
        bool force = flags & UNIT_FILE_FORCE;

        int r = in_search_path(lp, info->path);
        if (r < 0)
                return r;
        OwnedStr own_link;
        // For "/srv/app/a.service" this makes the link a.service in config_path. A failure here
        // ends the unit before any alias or dependency link is tried, because the aliases are to
        // point to this link.
        if (r == 0) {
                // A file outside the search path is made available under its name first.
                own_link.reset(path_join(config_path, info->name));
                if (!own_link)
                        return -ENOMEM;
                if (r = create_symlink(lp, info->path, own_link.get(), force, changes, n_changes); r < 0)
                        return r;
        }

        int result = install_info_symlink_alias(scope, flags, info, lp, config_path,
                                                own_link ? own_link.get() : info->path, changes, n_changes);
        // The suffixes end in a slash because the link name is appended to them directly:
        // "multi-user.target" + ".wants/" + "a.service".
        const struct {
                char **list;
                const char *suffix;
        } dependencies[] = {
                {info->wanted_by, ".wants/"},
                {info->required_by, ".requires/"},
                {info->upheld_by, ".upholds/"},
        };
        for (const auto &d : dependencies) {
                int q = install_info_symlink_wants(scope, flags, info, lp, config_path, d.list, d.suffix, changes,
                                                   n_changes);
                // An error from one list does not keep the next list from being handled. A zero
                // leaves the result alone, an error replaces an earlier success, and once there is
                // an error nothing replaces it.
                if (q != 0 && result >= 0)
                        result = q;
        }
        return result;
}

} // namespace

// Returns 1 whenever the wanted link stands at the end, be it new, replaced or an equivalent one
// found in place; callers therefore count a link that needed no change as present. Failures are
// recorded for new_path before they are returned.
int create_symlink(const LookupPaths *lp, const char *old_path, const char *new_path, bool force,
                   InstallChange **changes, size_t *n_changes) {
        assert_se(lp);
        assert_se(old_path);
        assert_se(new_path);

        // The link must work once the root is the root of a booted system.
        if (const char *rp = skip_root(lp->root_dir, old_path))
                old_path = rp;

        (void) mkdirat_parents_label(AT_FDCWD, new_path, 0755);

        // Creation is tried first and the existing entry is examined only after EEXIST. If the
        // parent directory could not be made, symlink() fails as well and the problem is recorded
        // through its error.
        if (symlink(old_path, new_path) >= 0) {
                if (int r = install_changes_add(changes, n_changes, INSTALL_CHANGE_SYMLINK, new_path, old_path); r < 0)
                        return r;
                return 1;
        }
        if (errno != EEXIST)
                return install_changes_add(changes, n_changes, -errno, new_path, nullptr);

        OwnedStr dest;
        int r = readlinkat_malloc(AT_FDCWD, new_path, dest.put());
        // -EINVAL from reading the link means that new_path is a file or directory and not a link.
        // It is refused before force is looked at, so force replaces links but not real files.
        if (r == -EINVAL)
                return install_changes_add(changes, n_changes, -EEXIST, new_path, nullptr);
        if (r < 0)
                return install_changes_add(changes, n_changes, r, new_path, nullptr);

        r = link_texts_equivalent(lp, new_path, dest.get(), old_path);
        if (r < 0)
                return install_changes_add(changes, n_changes, r, new_path, nullptr);
        // An equivalent link is left with the text it has, even under force, and adds no change
        // record.
        if (r > 0) {
                log_debug("Symlink %s %s %s already exists", new_path, special_glyph(SPECIAL_GLYPH_ARROW_RIGHT),
                          dest.get());
                return 1;
        }

        // The present target goes into the record as the source, so that the message can tell what
        // the name already points to.
        if (!force)
                return install_changes_add(changes, n_changes, -EEXIST, new_path, dest.get());

        if (r = symlinkat_atomic_full(old_path, AT_FDCWD, new_path, false); r < 0)
                return install_changes_add(changes, n_changes, r, new_path, nullptr);
        // Both changes are recorded only after the replacement succeeded, the removal before the
        // new link, so a failed replacement does not show up as an unlink.
        if (r = install_changes_add(changes, n_changes, INSTALL_CHANGE_UNLINK, new_path, nullptr); r < 0)
                return r;
        if (r = install_changes_add(changes, n_changes, INSTALL_CHANGE_SYMLINK, new_path, old_path); r < 0)
                return r;
        return 1;
}

// Drains the pending records of ctx. With INSTALL_SEARCH_LOAD the traversal may append units named
// by Also=, which is why the loop asks for the next record each time instead of walking a fixed
// list. Returns the sum of what the units add, or the first error of applying one.
int install_context_apply(InstallContext *ctx, const LookupPaths *lp, UnitFileFlags flags, const char *config_path,
                          InstallSearchFlags search_flags, InstallChange **changes, size_t *n_changes) {
        assert_se(ctx);
        assert_se(lp);
        assert_se(config_path);

        int r = 0;
        for (;;) {
                InstallInfo *i = nullptr;
                int q = install_context_next(ctx, &i);
                if (q < 0)
                        return q;
                if (q == 0)
                        return r;

                // i is both the start and the result: after success it may be a different record,
                // the one the links led to, while the failure branch reads the name and the
                // auxiliary mark of the record it started from.
                q = install_info_traverse(ctx, lp, i, search_flags, &i);
                if (q < 0) {
                        // A unit pulled in only through Also= may be missing without failing the
                        // operation: it is noted as a change and r stays as it was.
                        if (i->auxiliary) {
                                if (q = install_changes_add(changes, n_changes, INSTALL_CHANGE_AUXILIARY_FAILED,
                                                            i->name, nullptr);
                                    q < 0)
                                        return q;
                                continue;
                        }
                        // A unit that was asked for directly ends the run here. Links made for
                        // earlier records stay, and later records remain pending.
                        return install_changes_add(changes, n_changes, q, i->name, nullptr);
                }

                if (i->install_mode == INSTALL_MODE_MASKED) {
                        if (q = install_changes_add(changes, n_changes, INSTALL_CHANGE_IS_MASKED, i->path, nullptr);
                            q < 0)
                                return q;
                        // A masked unit adds one to the result although no link is made for it,
                        // unless an error is already held.
                        if (r >= 0)
                                r++;
                        continue;
                }
                if (i->install_mode != INSTALL_MODE_REGULAR)
                        continue;

                q = install_info_apply(ctx->scope, flags, i, lp, config_path, changes, n_changes);
                // With r at 2 and q at 1 the result is 3; with q at -EEXIST it becomes -EEXIST and
                // stays so, yet the remaining units still get their links.
                if (r >= 0)
                        r = q < 0 ? q : r + q;
        }
}

// Makes one link per entry of list, named config_path/ENTRY SUFFIX NAME without the spaces, for
// example "/etc/systemd/system/multi-user.target.wants/a.service", pointing to the unit file.
// Returns 1 when at least one link stands, 0 when there was nothing to do, or the first error.
int install_info_symlink_wants(RuntimeScope scope, UnitFileFlags flags, InstallInfo *info, const LookupPaths *lp,
                               const char *config_path, char **list, const char *suffix, InstallChange **changes,
                               size_t *n_changes) {
        assert_se(info);
        assert_se(lp);
        assert_se(config_path);
        assert_se(suffix);

        if (strv_isempty(list))
                return 0;

        // The name the links carry, and what a template without a default instance may be wanted by.
        OwnedStr filled;
        // name borrows either info->name or the buffer of filled, so filled has to live in this
        // outer scope until the loop is done.
        const char *name = info->name;
        UnitNameFlags valid_dst = UNIT_NAME_ANY;
        if (unit_name_is_valid(info->name, UNIT_NAME_TEMPLATE)) {
                if (info->default_instance) {
                        if (int r = unit_name_replace_instance_full(info->name, info->default_instance, false,
                                                                    filled.put());
                            r < 0)
                                return r;
                        InstallInfo instance = {};
                        instance.name = filled.get();
                        // The zeroed record would read as INSTALL_MODE_REGULAR, that is, as
                        // already searched. The invalid mode makes unit_file_search() really look;
                        // without the load flag it needs no context.
                        instance.install_mode = _INSTALL_MODE_INVALID;
                        int r = unit_file_search(nullptr, &instance, lp, InstallSearchFlags(0));
                        // The strings the search allocated are taken over before r is tested, so
                        // they are freed on each way out. The name stays with filled and is not
                        // freed through this record.
                        OwnedStr ipath{instance.path}, itarget{instance.symlink_target};
                        if (r < 0)
                                return r;
                        // An instance can be masked on its own while its template is not; in that
                        // case no link of this list is made.
                        if (instance.install_mode == INSTALL_MODE_MASKED)
                                return install_changes_add(changes, n_changes, -ERFKILL, ipath.get(), nullptr);
                        name = filled.get();
                } else
                        valid_dst = UNIT_NAME_TEMPLATE | UNIT_NAME_INSTANCE;
        }

        int result = 0;
        bool present = false;
        for (char **s = list; *s; s++) {
                OwnedStr dst;
                if (int r = expand_value(scope, info, *s, dst, result, changes, n_changes); r <= 0) {
                        if (r < 0)
                                return r;
                        continue;
                }

                if (!unit_name_is_valid(dst.get(), valid_dst)) {
                        if (flags & UNIT_FILE_IGNORE_AUXILIARY_FAILURE)
                                continue;
                        // -EIDRM is for a proper unit name that this unit may not be wanted by,
                        // such as multi-user.target for foo@.service without a default instance;
                        // -EUCLEAN is for text that is no unit name at all.
                        int e = unit_name_is_valid(dst.get(), UNIT_NAME_ANY) ? -EIDRM : -EUCLEAN;
                        if (int q = record_failure(changes, n_changes, e, dst.get(), e == -EIDRM ? name : nullptr);
                            q < 0)
                                return q;
                        keep_first(result, e);
                        continue;
                }

                OwnedStr path{path_join(config_path, dst.get())};
                if (!path || !strextend(inout(path), suffix, name))
                        return -ENOMEM;
                // Force is passed regardless of flags, so a link of this name with a different
                // target is replaced where an alias would fail with -EEXIST.
                int r = create_symlink(lp, info->path, path.get(), true, changes, n_changes);
                if (r == -ENOMEM)
                        return r;
                keep_first(result, r);
                if (r > 0)
                        present = true;

                // The link is kept even when the unit it hangs on does not exist; the change only
                // reports it. An error of the lookup is negative and raises no such report.
                if (unit_file_exists_full(scope, lp, dst.get(), nullptr) == 0)
                        if (r = install_changes_add(changes, n_changes, INSTALL_CHANGE_DESTINATION_NOT_PRESENT,
                                                    dst.get(), info->path);
                            r < 0)
                                return r;
        }
        return result < 0 ? result : present;
}

// The set holds two kinds of strings, unit names and absolute paths without the root, both
// simplified so that equal paths compare equal. Returns a positive value when the entry is new and
// 0 when it was there, which remove_marked_link() uses to decide about another scan. The copy
// passes to the set, so it is not freed here.
int mark_symlink_for_removal(Set **remove_symlinks_to, const char *path) {
        assert_se(remove_symlinks_to);
        assert_se(path);

        char *n = strdup(path);
        if (!n)
                return -ENOMEM;
        path_simplify_full(n, PathSimplifyFlags(0));
        return set_ensure_consume(remove_symlinks_to, &path_hash_ops_free, n);
}

// Marks names only; the links are removed later by remove_marked_symlinks(). A unit whose lookup
// fails is marked too, so that links which outlived their unit file can still be cleared away,
// whereas masked units and other modes are skipped.
int install_context_mark_for_removal(InstallContext *ctx, const LookupPaths *lp, Set **remove_symlinks_to,
                                     const char * /*config_path*/, InstallChange **changes, size_t *n_changes) {
        assert_se(ctx);
        assert_se(lp);
        assert_se(remove_symlinks_to);

        for (;;) {
                InstallInfo *i = nullptr;
                int r = install_context_next(ctx, &i);
                if (r <= 0)
                        return r;

                // No result record is asked for, so the checks below judge the record taken from
                // ctx and its own name is marked, not that of a unit its links lead to. Loading
                // the file also queues the units of its Also=.
                r = install_info_traverse(ctx, lp, i, INSTALL_SEARCH_LOAD | INSTALL_SEARCH_FOLLOW_CONFIG_LINKS,
                                          nullptr);
                if (r == -ENOMEM)
                        return r;
                // A record whose file was not found may have no path, and the change then names
                // the unit instead.
                const char *where = i->path ? i->path : i->name;
                if (r == -ENOLINK) {
                        log_debug("Name %s leads to a dangling symlink, removing name.", i->name);
                        if (int q = install_changes_add(changes, n_changes, INSTALL_CHANGE_IS_DANGLING, where, nullptr);
                            q < 0)
                                return q;
                } else if (r == -ENOENT && i->auxiliary)
                        log_debug("Auxiliary unit of %s not found, removing name.", i->name);
                else if (r == -ENOENT) {
                        log_debug("Unit %s not found, removing name.", i->name);
                        if (int q = record_failure(changes, n_changes, r, where, nullptr); q < 0)
                                return q;
                } else if (r < 0) {
                        log_debug_errno(r, "Failed to find unit %s, removing name: %m", i->name);
                        if (int q = record_failure(changes, n_changes, r, where, nullptr); q < 0)
                                return q;
                } else if (i->install_mode == INSTALL_MODE_MASKED) {
                        log_debug("Unit file %s is masked, ignoring.", i->name);
                        if (int q = install_changes_add(changes, n_changes, INSTALL_CHANGE_IS_MASKED, where, nullptr);
                            q < 0)
                                return q;
                        // Skipping the mark leaves the links of a masked unit in place.
                        continue;
                } else if (i->install_mode != INSTALL_MODE_REGULAR) {
                        const char *m = install_mode_to_string(i->install_mode);
                        log_debug("Unit %s has install mode %s, ignoring.", i->name, m ? m : "invalid");
                        continue;
                }

                if (r = mark_symlink_for_removal(remove_symlinks_to, i->name); r < 0)
                        return r;
        }
}

namespace {

// State shared by all levels of the recursive scan. The pointers are borrowed from
// remove_marked_symlinks(). remove is a double pointer because removing a link adds its path to
// the set, and restart carries the wish for another scan from any depth up to the outer loop.
struct RemovalScan {
        Set **remove;
        const char *config_path;
        const LookupPaths *lp;
        bool dry_run;
        bool restart;
        InstallChange **changes;
        size_t *n_changes;
};

int remove_marked_symlinks_fd(RemovalScan &s, int fd, const char *path);

// Whether a link on the way from p is marked, followed one hop at a time. A dry run removes nothing, so
// a link to a marked link still leads on through it (to /dev/null, for a mask) and is found only so.
// Returns 1 or 0; what cannot be followed is left to the full resolution.
int link_chain_is_marked(RemovalScan &s, const char *p) {
        OwnedStr cur{strdup(p)};
        if (!cur)
                return -ENOMEM;
        for (unsigned hop = 0; hop < 32; hop++) { // as many as a resolution follows
                OwnedStr target;
                // Failing to read a link is the normal end of the chain: cur is then a real file
                // or does not exist.
                if (readlinkat_malloc(AT_FDCWD, cur.get(), target.put()) < 0)
                        return 0;
                OwnedStr dir;
                if (path_extract_directory(cur.get(), dir.put()) < 0)
                        return 0;
                OwnedStr joined{!path_is_absolute(target.get()) ? path_join(dir.get(), target.get())
                                : s.lp->root_dir                ? path_join(s.lp->root_dir, target.get())
                                                                : strdup(target.get())};
                if (!joined)
                        return -ENOMEM;
                // The directories canonical, the last component as it is: it may be a link itself.
                OwnedStr parent, base, resolved;
                // Only the parent is resolved, since resolving the whole path would jump over the
                // very link being looked for. "/etc/systemd/system/x.target.wants/../b.service"
                // becomes "/etc/systemd/system/b.service", which matches if that link was marked
                // earlier in the scan.
                if (path_extract_directory(joined.get(), parent.put()) < 0 ||
                    path_extract_filename(joined.get(), base.put()) < 0 ||
                    chase(parent.get(), s.lp->root_dir, CHASE_NONEXISTENT, resolved.put(), nullptr) < 0)
                        return 0;
                OwnedStr next{path_join(resolved.get(), base.get())};
                if (!next)
                        return -ENOMEM;
                const char *rel = skip_root(s.lp->root_dir, next.get());
                if (set_contains(*s.remove, rel ? rel : next.get()))
                        return 1;
                cur.reset(next.release());
        }
        return 0;
}

// Whether the link name at p is marked: by its name, its template, or what it leads to. Returns 1 or
// 0; a link that cannot be resolved is recorded, kept in first_error and not marked; other errors
// end the scan.
int link_is_marked(RemovalScan &s, const char *name, const char *p, int &first_error) {
        if (set_contains(*s.remove, name))
                return 1;
        if (unit_name_is_valid(name, UNIT_NAME_TEMPLATE | UNIT_NAME_INSTANCE)) {
                OwnedStr t;
                int r = unit_name_template(name, t.put());
                if (r < 0 && r != -EINVAL)
                        return r;
                if (r >= 0 && set_contains(*s.remove, t.get()))
                        return 1;
        }

        if (s.dry_run)
                if (int r = link_chain_is_marked(s, p); r != 0)
                        return r;

        OwnedStr dest;
        // With CHASE_NONEXISTENT a link whose final target is gone still yields a path, so links
        // to an already deleted unit file or link can be matched.
        int r = chase(p, s.lp->root_dir, CHASE_NONEXISTENT, dest.put(), nullptr);
        if (r == -ENOENT)
                return 0;
        if (r < 0) {
                log_debug_errno(r, "Failed to resolve symlink \"%s\": %m", p);
                keep_first(first_error, r);
                return record_failure(s.changes, s.n_changes, r, p, nullptr);
        }
        // The set holds paths without the root.
        const char *rel = skip_root(s.lp->root_dir, dest.get());
        // The path finds links that pointed to a link removed before; the last component finds
        // links under another name, such as alias.service leading to a marked foo.service.
        // skip_root() gives NULL for a target outside the root, which leaves just the name to
        // compare.
        return (rel && set_contains(*s.remove, rel)) || set_contains(*s.remove, last_path_component(dest.get()));
}

int remove_marked_link(RemovalScan &s, int fd, const char *name, const char *p, int &first_error) {
        // fd is the directory that holds name, while p is the full path used for records and for
        // clearing emptied parent directories up to config_path. A link already gone counts as
        // removed, and one that cannot be unlinked stays unmarked.
        if (!s.dry_run) {
                if (unlinkat(fd, name, 0) < 0 && errno != ENOENT) {
                        int e = -errno;
                        keep_first(first_error, e);
                        return record_failure(s.changes, s.n_changes, e, p, nullptr);
                }
                (void) rmdir_parents(p, s.config_path);
        }

        // A dry run records the same change as a real removal, so the caller gets the list of what
        // would go.
        if (int r = install_changes_add(s.changes, s.n_changes, INSTALL_CHANGE_UNLINK, p, nullptr); r < 0)
                return r;

        // Links that pointed to this one go too, in another scan.
        const char *rel = skip_root(s.lp->root_dir, p);
        int r = mark_symlink_for_removal(s.remove, rel ? rel : p);
        if (r < 0)
                return r;
        // Links to p may have been read before p was marked, hence the new scan. It is asked for
        // only when the path is new to the set, which keeps the rescans from going on forever. In
        // a dry run the links are still there and a rescan would record them again.
        if (r > 0 && !s.dry_run)
                s.restart = true;
        return 0;
}

// Scans one directory and those below it. The descriptor is duplicated because the directory
// stream takes over and closes its own, while the caller needs fd again for the next scan.
int remove_marked_symlinks_fd(RemovalScan &s, int fd, const char *path) {
        OwnedFd dfd{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
        if (!dfd)
                return -errno;
        OwnedDir d{take_fdopendir(dfd)};
        if (!d)
                return -errno;
        // A duplicated descriptor shares its read position with the original, so without rewinding
        // a second scan would start at the end and find nothing.
        rewinddir(d.get());

        int first_error = 0;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                if (hidden_or_backup_file(de->d_name))
                        continue;

                OwnedStr p{path_join(path, de->d_name)};
                if (!p)
                        return -ENOMEM;

                if (de->d_type == DT_DIR) {
                        // O_NOFOLLOW keeps the scan inside the tree if the directory has been
                        // replaced by a link since it was listed; one that vanished meanwhile is
                        // no error.
                        OwnedFd sub{
                                openat(dirfd(d.get()), de->d_name, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW)};
                        if (sub.get() < 0) {
                                if (errno != ENOENT)
                                        keep_first(first_error, -errno);
                                continue;
                        }
                        int r = remove_marked_symlinks_fd(s, sub.get(), p.get());
                        // An error inside a subdirectory is kept while its siblings are still
                        // scanned; only running out of memory stops everything.
                        if (r == -ENOMEM)
                                return r;
                        keep_first(first_error, r);
                        continue;
                }
                // Regular files are left alone, so a unit file placed in the configuration
                // directory survives even when its name is marked.
                if (de->d_type != DT_LNK || !unit_name_is_valid(de->d_name, UNIT_NAME_ANY))
                        continue;

                int r = link_is_marked(s, de->d_name, p.get(), first_error);
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                if (r = remove_marked_link(s, dirfd(d.get()), de->d_name, p.get(), first_error); r < 0)
                        return r;
        }
        // An error of reading the directory itself is returned ahead of the first error of a
        // single entry, as the scan was then incomplete.
        if (entries.error() < 0)
                return entries.error();
        return first_error;
}

} // namespace

// remove_symlinks_to is extended while scanning. It is not empty past the first check, so new
// paths go into the caller's own set, even though the scan holds only the address of this
// parameter.
int remove_marked_symlinks(Set *remove_symlinks_to, const char *config_path, const LookupPaths *lp, bool dry_run,
                           InstallChange **changes, size_t *n_changes) {
        assert_se(config_path);
        assert_se(lp);

        if (set_isempty(remove_symlinks_to))
                return 0;

        OwnedFd fd{open(config_path, O_RDONLY | O_CLOEXEC | O_DIRECTORY)};
        // A configuration directory that does not exist holds no links, so there is nothing to
        // remove.
        if (fd.get() < 0)
                return errno == ENOENT ? 0 : -errno;

        RemovalScan s = {&remove_symlinks_to, config_path, lp, dry_run, false, changes, n_changes};
        int r = 0;
        // Scans until a pass marks no new path. A chain a → b → c with c marked may need several
        // passes, depending on the order in which the directory lists the links. The first error
        // is kept, but it does not stop further passes.
        do {
                s.restart = false;
                int q = remove_marked_symlinks_fd(s, fd.get(), config_path);
                if (r == 0)
                        r = q;
        } while (s.restart);
        return r;
}
