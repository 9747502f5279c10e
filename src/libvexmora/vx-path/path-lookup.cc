// Unit search paths per runtime scope, the special directories inside them, and the generator
// program directories.
#include "path-lookup.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "log.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "tmpfile-util.h"
#include "vexmora/vx-path.h"

namespace {

// Listed twice on purpose: the duplicate is harmless and keeps the order other tools expect.
constexpr const char *user_config_unit_dirs[] = {"/etc/vexmora/user", "/etc/vexmora/user", nullptr};
// The order is the priority, highest first. The user search path takes these entries after the
// data directories from user_search_dirs, and path_is_user_data_dir compares against them. The
// closing nullptr ends the list for code that walks it as a strv.
constexpr const char *user_data_unit_dirs[] = {"/usr/local/lib/vexmora/user", "/usr/local/share/vexmora/user",
                                               "/usr/lib/vexmora/user",       "/usr/lib/vexmora/user",
                                               "/usr/share/vexmora/user",     nullptr};

// The /run entry comes first, then /etc, then the two under /usr. generator_binary_paths_internal
// picks one of these four tables by scope and by kind of generator.
constexpr const char *system_generator_dirs[] = {"/run/vexmora/system-generators", "/etc/vexmora/system-generators",
                                                 "/usr/local/lib/vexmora/system-generators",
                                                 "/usr/lib/vexmora/system-generators", nullptr};
constexpr const char *system_env_generator_dirs[] = {"/run/vexmora/system-environment-generators",
                                                     "/etc/vexmora/system-environment-generators",
                                                     "/usr/local/lib/vexmora/system-environment-generators",
                                                     "/usr/lib/vexmora/system-environment-generators", nullptr};
constexpr const char *user_generator_dirs[] = {"/run/vexmora/user-generators", "/etc/vexmora/user-generators",
                                               "/usr/local/lib/vexmora/user-generators",
                                               "/usr/lib/vexmora/user-generators", nullptr};
constexpr const char *user_env_generator_dirs[] = {
        "/run/vexmora/user-environment-generators", "/etc/vexmora/user-environment-generators",
        "/usr/local/lib/vexmora/user-environment-generators", "/usr/lib/vexmora/user-environment-generators", nullptr};

// Drops const because the strv helpers take char **. The tables behind it are constants, so the
// result may be read or copied from, but never changed, extended or freed.
char **as_strv(const char *const *l) {
        return const_cast<char **>(l);
}

// The user runtime directory with suffix; absent (0 and NULL) when there is none.
int user_runtime_dir(const char *suffix, OwnedStr &ret) {
        int r = vx_path_lookup(VX_PATH_USER_RUN, suffix, ret.put());
        // Turns a missing runtime directory into success with an empty string, so a user lookup
        // carries on without its runtime, generator and transient directories.
        if (IN_SET(r, -ENXIO, -EOPNOTSUPP))
                return 0;
        return r;
}

int dup_into(const char *s, OwnedStr &ret) {
        return strdup_to(ret.put(), s);
}

// Every directory a lookup computes, before it is moved into the caller's record.
struct Dirs {
        // An empty member means that there is no such directory for this lookup. The strings are
        // owned here, so an early return of lookup_paths_init frees them.
        OwnedStr persistent_config, runtime_config;
        // Filled for the user scope alone. They go into its search path but have no counterpart in
        // LookupPaths.
        OwnedStr global_persistent_config, global_runtime_config;
        OwnedStr persistent_attached, runtime_attached;
        OwnedStr generator, generator_early, generator_late;
        OwnedStr transient;
        OwnedStr persistent_control, runtime_control;
};

// Takes two strings rather than a whole Dirs because lookup_paths_init calls it twice for the user
// scope: once for the user's own pair and once, as the global scope, for the machine-wide pair.
int acquire_config_dirs(RuntimeScope scope, OwnedStr &persistent, OwnedStr &runtime) {
        switch (scope) {
        case RUNTIME_SCOPE_SYSTEM:
                if (int r = dup_into("/etc/vexmora/system", persistent); r < 0)
                        return r;
                return dup_into("/run/vexmora/system", runtime);
        case RUNTIME_SCOPE_GLOBAL:
                if (int r = dup_into("/etc/vexmora/user", persistent); r < 0)
                        return r;
                return dup_into("/run/vexmora/user", runtime);
        case RUNTIME_SCOPE_USER:
                if (int r = vx_path_lookup(VX_PATH_USER_CONFIG, "vexmora/user", persistent.put()); r < 0)
                        return r;
                // Can succeed and leave runtime empty, so code for the user scope must not count
                // on it.
                return user_runtime_dir("vexmora/user", runtime);
        default:
                assert_not_reached();
        }
}

// The global scope takes the default branch: it has no control directories, and that is a success.
int acquire_control_dirs(RuntimeScope scope, Dirs &d) {
        switch (scope) {
        case RUNTIME_SCOPE_SYSTEM:
                if (int r = dup_into("/etc/vexmora/system.control", d.persistent_control); r < 0)
                        return r;
                return dup_into("/run/vexmora/system.control", d.runtime_control);
        case RUNTIME_SCOPE_USER:
                if (int r = vx_path_lookup(VX_PATH_USER_CONFIG, "vexmora/user.control", d.persistent_control.put());
                    r < 0)
                        return r;
                return user_runtime_dir("vexmora/user.control", d.runtime_control);
        default:
                return 0;
        }
}

// Attached directories belong to the system scope alone, where default_search_path asserts that
// both are set.
int acquire_attached_dirs(RuntimeScope scope, Dirs &d) {
        if (scope != RUNTIME_SCOPE_SYSTEM)
                return 0;
        if (int r = dup_into("/etc/vexmora/system.attached", d.persistent_attached); r < 0)
                return r;
        return dup_into("/run/vexmora/system.attached", d.runtime_attached);
}

// Chooses a parent directory and joins three names to it; nothing is created on disk. A temporary
// directory is the parent in either scope. Otherwise the system scope gets /run/vexmora/generator,
// /run/vexmora/generator.early and /run/vexmora/generator.late. Whatever is not the system scope
// is treated as the user scope, so the caller has to keep the global scope out.
int acquire_generator_dirs(RuntimeScope scope, const char *tempdir, Dirs &d) {
        OwnedStr prefix;
        if (tempdir) {
                if (int r = dup_into(tempdir, prefix); r < 0)
                        return r;
        } else if (scope == RUNTIME_SCOPE_SYSTEM) {
                if (int r = dup_into("/run/vexmora", prefix); r < 0)
                        return r;
        } else if (int r = user_runtime_dir("vexmora", prefix); r < 0)
                return r;
        // Reached without a prefix only by a user who has no runtime directory; the three members
        // then stay empty.
        if (!prefix)
                return 0;

        d.generator.reset(path_join(prefix.get(), "generator"));
        d.generator_early.reset(path_join(prefix.get(), "generator.early"));
        d.generator_late.reset(path_join(prefix.get(), "generator.late"));
        if (!d.generator || !d.generator_early || !d.generator_late)
                return -ENOMEM;
        return 0;
}

// Follows the temporary directory as the generator directories do. Unlike them it is also set up
// under LOOKUP_PATHS_EXCLUDE_GENERATED, because lookup_paths_init checks only the scope before
// this call.
int acquire_transient_dir(RuntimeScope scope, const char *tempdir, Dirs &d) {
        if (tempdir) {
                d.transient.reset(path_join(tempdir, "transient"));
                return d.transient ? 0 : -ENOMEM;
        }
        if (scope == RUNTIME_SCOPE_SYSTEM)
                return dup_into("/run/vexmora/transient", d.transient);
        return user_runtime_dir("vexmora/transient", d.transient);
}

// The order of the entries is their priority, highest first, so moving one changes which unit file
// wins. Some directories occur more than once; lookup_paths_init removes the repeats after the
// whole path is put together.
int default_search_path(RuntimeScope scope, LookupPathsFlags flags, const Dirs &d, char ***ret) {
        OwnedStrv l;
        switch (scope) {
        case RUNTIME_SCOPE_SYSTEM:
                // The system scope always has these.
                assert_se(d.persistent_control && d.runtime_control && d.transient && d.persistent_attached &&
                          d.runtime_attached && d.runtime_config);
                // The three generator directories sit at different heights: the early one ranks
                // above /etc, the normal one below /etc and /run but above /usr, and the late one
                // below everything else. The control and transient directories rank above them
                // all.
                if (strv_extend_many(inout(l), d.persistent_control.get(), d.runtime_control.get(), d.transient.get(),
                                     d.generator_early.get(), d.persistent_config.get(), "/etc/vexmora/system",
                                     d.persistent_attached.get(), d.runtime_config.get(), "/run/vexmora/system",
                                     d.runtime_attached.get(), d.generator.get(), "/usr/local/lib/vexmora/system",
                                     "/usr/lib/vexmora/system", "/usr/lib/vexmora/system",
                                     (flags & LOOKUP_PATHS_LEGACY_LIB) ? "/lib/vexmora/system" : nullptr,
                                     d.generator_late.get()) < 0)
                        return -ENOMEM;
                break;

        case RUNTIME_SCOPE_GLOBAL:
                // There are no control, transient or generator entries here, since
                // lookup_paths_init does not acquire them for the global scope.
                if (strv_extend_many(inout(l), d.persistent_config.get(), "/etc/vexmora/user", "/etc/vexmora/user",
                                     d.runtime_config.get(), "/run/vexmora/user", "/usr/local/share/vexmora/user",
                                     "/usr/share/vexmora/user", "/usr/local/lib/vexmora/user", "/usr/lib/vexmora/user",
                                     "/usr/lib/vexmora/user") < 0)
                        return -ENOMEM;
                break;

        case RUNTIME_SCOPE_USER: {
                OwnedStrv config_dirs, data_dirs;
                if (int r = user_search_dirs("/vexmora/user", config_dirs.put(), data_dirs.put()); r < 0)
                        return r;
                // Only this one is asserted. The runtime, transient and generator members may be
                // empty for a user without a runtime directory.
                assert_se(d.persistent_control);
                // Configuration directories come first, the user's own before the machine-wide
                // ones, then the runtime directories, then the data directories, with late
                // generator output at the end. The conditions run from left to right, so their
                // order is the order of the list.
                if (strv_extend_many(inout(l), d.persistent_control.get(), d.runtime_control.get(), d.transient.get(),
                                     d.generator_early.get(), d.persistent_config.get()) < 0 ||
                    strv_extend_strv(inout(l), config_dirs.get(), false) < 0 ||
                    strv_extend(inout(l), d.global_persistent_config.get()) < 0 ||
                    strv_extend_strv(inout(l), as_strv(user_config_unit_dirs), false) < 0 ||
                    strv_extend_many(inout(l), d.runtime_config.get(), d.global_runtime_config.get(),
                                     d.generator.get()) < 0 ||
                    strv_extend_strv(inout(l), data_dirs.get(), false) < 0 ||
                    strv_extend_strv(inout(l), as_strv(user_data_unit_dirs), false) < 0 ||
                    strv_extend(inout(l), d.generator_late.get()) < 0)
                        return -ENOMEM;
                // Relative entries of XDG_CONFIG_DIRS and XDG_DATA_DIRS.
                if (int r = path_strv_make_absolute_cwd(l.get()); r < 0)
                        return r;
                break;
        }

        default:
                assert_not_reached();
        }

        *ret = TAKE_PTR(l);
        return 0;
}

// Puts root in front of the path in place. An empty string stays empty, so a directory that the
// scope lacks does not turn into the bare root.
int prefix_root(const char *root, OwnedStr &p) {
        if (!p)
                return 0;
        char *j = path_join(root, p.get());
        if (!j)
                return -ENOMEM;
        // The old string is freed only now, because path_join still had to read it.
        p.reset(j);
        return 0;
}

} // namespace

// Gathers everything in locals and moves it into lp at the very end, so lp is unchanged after an
// error. What lp held before is overwritten without being freed, so a filled record has to go
// through lookup_paths_done first.
int lookup_paths_init(LookupPaths *lp, RuntimeScope scope, LookupPathsFlags flags, const char *root_dir) {
        assert_se(lp);
        assert_se(scope >= 0 && scope < _RUNTIME_SCOPE_MAX);
        // The two flags contradict each other: one leaves the generator directories out, the other
        // moves them to a temporary place.
        assert_se(!FLAGS_SET(flags, LOOKUP_PATHS_EXCLUDE_GENERATED | LOOKUP_PATHS_TEMPORARY_GENERATED));

        OwnedStr root;
        if (!empty_or_root(root_dir)) {
                // Since the user scope never gets past this point with a root, the prefix loop
                // further down can leave out the two global_ members.
                if (scope == RUNTIME_SCOPE_USER)
                        return -EINVAL;
                int r = is_dir(root_dir, true);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENOTDIR;
                if (r = dup_into(root_dir, root); r < 0)
                        return r;
        }

        OwnedStr tempdir;
        if (flags & LOOKUP_PATHS_TEMPORARY_GENERATED)
                if (int r = mkdtemp_malloc("/tmp/vexmora-temporary-XXXXXX", tempdir.put()); r < 0)
                        return log_debug_errno(r, "Failed to create temporary directory: %m");
        // Takes the new directory away again on every early return. rmdir is enough because
        // nothing is put into it here, and PROTECT_ERRNO keeps the cleanup from changing the errno
        // of the failure.
        ScopeGuard remove_tempdir{[&] {
                PROTECT_ERRNO;
                if (tempdir)
                        (void) rmdir(tempdir.get());
        }};

        Dirs d;
        if (int r = acquire_config_dirs(scope, d.persistent_config, d.runtime_config); r < 0)
                return r;
        // A user's search path also lists the machine-wide directories for user units, hence the
        // second call with the global scope.
        if (scope == RUNTIME_SCOPE_USER)
                if (int r = acquire_config_dirs(RUNTIME_SCOPE_GLOBAL, d.global_persistent_config,
                                                d.global_runtime_config);
                    r < 0)
                        return r;
        if (int r = acquire_control_dirs(scope, d); r < 0)
                return r;
        if (int r = acquire_attached_dirs(scope, d); r < 0)
                return r;
        // Skipping this leaves the generator members empty. default_search_path allows for that:
        // they are not among the members it asserts.
        if (!(flags & LOOKUP_PATHS_EXCLUDE_GENERATED) && scope != RUNTIME_SCOPE_GLOBAL)
                if (int r = acquire_generator_dirs(scope, tempdir.get(), d); r < 0)
                        return r;
        if (scope != RUNTIME_SCOPE_GLOBAL)
                if (int r = acquire_transient_dir(scope, tempdir.get(), d); r < 0)
                        return r;

        // Not taken from the environment of set-user-ID or set-group-ID programs: the search path
        // decides which unit files, and so which programs, get run.
        OwnedStrv paths;
        bool append = true;
        if (const char *e = secure_getenv("VEXMORA_UNIT_PATH")) {
                // A trailing colon asks for the defaults as well: "/a:/b:" puts /a and /b ahead of
                // them, while "/a:/b" replaces them. An empty value has no trailing colon, so it
                // leaves the defaults out too.
                append = endswith(e, ":");
                if (int r = path_split_and_make_absolute(e, paths.put()); r < 0)
                        return r;
        }
        if (append) {
                OwnedStrv defaults;
                if (int r = default_search_path(scope, flags, d, defaults.put()); r < 0)
                        return r;
                // The defaults go behind the entries from the environment, which therefore have
                // the higher priority. TAKE_PTR gives the list up, so it is not freed a second
                // time here.
                if (strv_extend_strv_consume(inout(paths), TAKE_PTR(defaults), false) < 0)
                        return -ENOMEM;
        }

        // Done after the merge, so entries from the environment get the prefix just as the
        // defaults do. With root /mnt, /etc/vexmora/system becomes /mnt/etc/vexmora/system.
        if (root) {
                for (OwnedStr *p : {&d.persistent_config, &d.runtime_config, &d.generator, &d.generator_early,
                                    &d.generator_late, &d.transient, &d.persistent_control, &d.runtime_control,
                                    &d.persistent_attached, &d.runtime_attached})
                        if (int r = prefix_root(root.get(), *p); r < 0)
                                return r;
                // Each string is swapped in its own slot, old one freed and new one stored, so the
                // list can still be freed as a whole when a later join fails.
                for (char **i = paths.get(); i && *i; i++) {
                        char *j = path_join(root.get(), *i);
                        if (!j)
                                return -ENOMEM;
                        free(*i);
                        *i = j;
                }
        }

        // Removes the repeats that the fixed names bring in. In the system scope, for example,
        // persistent_config and the literal next to it are both /etc/vexmora/system.
        strv_uniq(paths.get());

        // No step below can fail, so the temporary directory now stays on disk for the caller, who
        // finds its path in temporary_dir.
        remove_tempdir.disarm();
        lp->search_path = TAKE_PTR(paths);
        lp->persistent_config = TAKE_PTR(d.persistent_config);
        lp->runtime_config = TAKE_PTR(d.runtime_config);
        lp->persistent_attached = TAKE_PTR(d.persistent_attached);
        lp->runtime_attached = TAKE_PTR(d.runtime_attached);
        lp->generator = TAKE_PTR(d.generator);
        lp->generator_early = TAKE_PTR(d.generator_early);
        lp->generator_late = TAKE_PTR(d.generator_late);
        lp->transient = TAKE_PTR(d.transient);
        lp->persistent_control = TAKE_PTR(d.persistent_control);
        lp->runtime_control = TAKE_PTR(d.runtime_control);
        lp->root_dir = TAKE_PTR(root);
        lp->temporary_dir = TAKE_PTR(tempdir);
        return 0;
}

// Logs the failure and still returns the error, so callers need not log it again. The root is
// named in the message only when one was given.
int lookup_paths_init_or_warn(LookupPaths *lp, RuntimeScope scope, LookupPathsFlags flags, const char *root_dir) {
        int r = lookup_paths_init(lp, scope, flags, root_dir);
        if (r < 0)
                return log_error_errno(r, "Failed to initialize unit search paths%s%s: %m",
                                       isempty(root_dir) ? "" : " for root directory ", strempty(root_dir));
        return r;
}

// Releases memory only. A directory named by temporary_dir stays on disk, so a caller that wants
// it removed must do so before its path is freed here.
void lookup_paths_done(LookupPaths *p) {
        assert_se(p);

        p->search_path = strv_free(p->search_path);
        // Each pointer is cleared after its free, so a repeated call does not free anything twice.
        // A new string member of LookupPaths has to be added to this list or it leaks.
        for (char **m : {&p->persistent_config, &p->runtime_config, &p->persistent_attached, &p->runtime_attached,
                         &p->generator, &p->generator_early, &p->generator_late, &p->transient, &p->persistent_control,
                         &p->runtime_control, &p->root_dir, &p->temporary_dir}) {
                free(*m);
                *m = nullptr;
        }
}

// This does more than log: an empty search path is freed and the member replaced, so the record
// may change.
void lookup_paths_log(LookupPaths *p) {
        assert_se(p);

        if (strv_isempty(p->search_path)) {
                log_debug("Ignoring unit files.");
                p->search_path = strv_free(p->search_path);
                return;
        }

        // The join may fail for lack of memory; the message then shows "n/a" and the lookup itself
        // is not affected.
        OwnedStr t{strv_join(p->search_path, "\n\t")};
        log_debug("Looking for unit files in (higher priority first):\n\t%s", t ? t.get() : "n/a");
}

// Returns a list that the caller owns, or NULL on failure. No error code comes with it, so the
// cause is lost to the caller.
char **generator_binary_paths_internal(RuntimeScope scope, bool env_generator) {
        assert_se(IN_SET(scope, RUNTIME_SCOPE_SYSTEM, RUNTIME_SCOPE_USER));

        // The directories named here hold programs that get run: never from a privileged
        // process's environment.
        OwnedStrv paths;
        bool append = true;
        if (const char *e =
                    secure_getenv(env_generator ? "VEXMORA_ENVIRONMENT_GENERATOR_PATH" : "VEXMORA_GENERATOR_PATH")) {
                // Same rule as for the unit path: "/a:" puts /a ahead of the default directories,
                // "/a" alone replaces them.
                append = endswith(e, ":");
                if (path_split_and_make_absolute(e, paths.put()) < 0)
                        return nullptr;
        }

        if (append) {
                // The assertion at the top admits two scopes, so whatever is not the system scope
                // here is the user scope.
                const char *const *defaults =
                        scope == RUNTIME_SCOPE_SYSTEM
                                ? (env_generator ? system_env_generator_dirs : system_generator_dirs)
                                : (env_generator ? user_env_generator_dirs : user_generator_dirs);
                if (strv_extend_strv(inout(paths), as_strv(defaults), true) < 0)
                        return nullptr;
        }
        return TAKE_PTR(paths);
}

// Returns 0 when the path comes from RUNTIME_DIRECTORY and 1 when it is built here, so a caller
// can tell the two apart. In the first case suffix and scope have no effect on the path. The
// caller owns the string in both.
int runtime_directory(RuntimeScope scope, const char *suffix, char **ret) {
        assert_se(IN_SET(scope, RUNTIME_SCOPE_SYSTEM, RUNTIME_SCOPE_USER));
        assert_se(suffix);
        assert_se(ret);

        // Set by the service manager for services with a runtime directory of their own.
        if (const char *e = getenv("RUNTIME_DIRECTORY")) {
                if (int r = strdup_to(ret, e); r < 0)
                        return r;
                return 0;
        }

        OwnedStr d;
        // For the system scope the suffix "foo" gives /run/foo. For the user scope a missing
        // runtime directory is an error here, while user_runtime_dir lets it pass.
        if (scope == RUNTIME_SCOPE_SYSTEM) {
                d.reset(path_join("/run", suffix));
                if (!d)
                        return -ENOMEM;
        } else if (int r = vx_path_lookup(VX_PATH_USER_RUN, suffix, d.put()); r < 0)
                return r;

        *ret = TAKE_PTR(d);
        return 1;
}

// Both lists are gathered in locals and handed out together, so a failure of the second lookup
// leaves neither output written.
int user_search_dirs(const char *suffix, char ***ret_config_dirs, char ***ret_data_dirs) {
        assert_se(ret_config_dirs);
        assert_se(ret_data_dirs);

        OwnedStrv config_dirs, data_dirs;
        if (int r = vx_path_lookup_strv(VX_PATH_SEARCH_CONFIG, suffix, config_dirs.put()); r < 0)
                return r;
        if (int r = vx_path_lookup_strv(VX_PATH_SEARCH_DATA, suffix, data_dirs.put()); r < 0)
                return r;

        *ret_config_dirs = TAKE_PTR(config_dirs);
        *ret_data_dirs = TAKE_PTR(data_dirs);
        return 0;
}

// Compares with the fixed machine-wide table alone; directories from the user's environment are
// not looked at.
int path_is_user_config_dir(const char *path) {
        assert_se(path);
        return path_strv_contains(as_strv(user_config_unit_dirs), path);
}

// The same test against the data table: /usr/share/vexmora/user is in it, while a directory known
// only through XDG_DATA_DIRS is not.
int path_is_user_data_dir(const char *path) {
        assert_se(path);
        return path_strv_contains(as_strv(user_data_unit_dirs), path);
}
