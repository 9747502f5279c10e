// Well-known directories and search lists by number: fixed system paths, the user's XDG base and user
// directories, and search lists built from the environment or from the unit search paths.
#include "vexmora/vx-path.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "alloc-util.h"
#include "architecture.h"
#include "fd-util.h"
#include "fileio.h"
#include "find-executable.h"
#include "fs-util.h"
#include "log.h"
#include "path-lookup.h"
#include "path-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"

namespace {

// The environment is not trusted in set-user-ID and set-group-ID processes.
const char *getenv_absolute(const char *name) {
        const char *e = secure_getenv(name);
        return path_is_absolute(e) ? e : nullptr;
}

int from_home_dir(const char *envname, const char *relative, char **ret) {
        if (envname)
                if (const char *e = getenv_absolute(envname))
                        return strdup_to(ret, e);

        OwnedStr home;
        if (int r = get_home_dir(home.put()); r < 0)
                return r;
        char *p = path_join(home.get(), relative);
        if (!p)
                return -ENOMEM;
        *ret = p;
        return 0;
}

// The value of field in one stripped line of user-dirs.dirs: 1 with the directory, 0 when the line does
// not assign the field a usable value.
int xdg_user_dir_from_line(const char *line, const char *field, char **ret) {
        const char *p = startswith(line, field);
        if (!p)
                return 0;
        p += strspn(p, WHITESPACE);
        if (*p != '=')
                return 0;
        p++;
        p += strspn(p, WHITESPACE);
        if (*p != '"')
                return 0;
        p++;
        const char *end = strrchr(p, '"');
        if (!end)
                return 0;

        std::string_view value{p, static_cast<size_t>(end - p)};
        if (value == "$HOME" || value.starts_with("$HOME/")) {
                OwnedStr home;
                if (int r = get_home_dir(home.put()); r < 0)
                        return r;
                std::string_view after = value.substr(5);
                OwnedStr rest{strndup(after.data(), after.size())};
                if (!rest)
                        return -ENOMEM;
                char *j = path_join(home.get(), rest.get());
                if (!j)
                        return -ENOMEM;
                *ret = j;
                return 1;
        }
        if (!value.starts_with('/'))
                return 0;

        char *c = strndup(value.data(), value.size());
        if (!c)
                return -ENOMEM;
        *ret = c;
        return 1;
}

int from_xdg_user_dir(const char *field, char **ret) {
        OwnedStr fn;
        if (int r = vx_path_lookup(VX_PATH_USER_CONFIG, "user-dirs.dirs", fn.put()); r < 0)
                return r;

        OwnedFile f{fopen(fn.get(), "re")};
        if (!f && errno != ENOENT)
                return -errno;

        while (f) {
                OwnedStr line;
                int r = read_line(f.get(), LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                char *d;
                r = xdg_user_dir_from_line(strstrip(line.get()), field, &d);
                if (r < 0)
                        return r;
                if (r > 0) {
                        *ret = d;
                        return 0;
                }
        }

        return from_home_dir(nullptr, streq(field, "XDG_DESKTOP_DIR") ? "Desktop" : nullptr, ret);
}

int xdg_runtime_dir(char **ret) {
        const char *e = getenv_absolute("XDG_RUNTIME_DIR");
        if (!e)
                return -ENXIO;
        return strdup_to(ret, e);
}

struct FixedPath {
        uint64_t kind;
        const char *path;
};

constexpr FixedPath fixed_paths[] = {
        {VX_PATH_SYSTEM_PROGRAMS, "/usr/bin"},
        {VX_PATH_SYSTEM_HEADERS, "/usr/include"},
        {VX_PATH_SYSTEM_LIBDIR, "/usr/lib"},
        {VX_PATH_SYSTEM_ARCH_LIBDIR, "/usr/lib64"},
        {VX_PATH_SYSTEM_DATA, "/usr/share"},
        {VX_PATH_FACTORY_CONFIG, "/usr/share/factory/etc"},
        {VX_PATH_FACTORY_STATE, "/usr/share/factory/var"},
        {VX_PATH_SYSTEM_CONFIG, "/etc"},
        {VX_PATH_SYSTEM_RUN, "/run"},
        {VX_PATH_SYSTEM_RUN_LOG, "/run/log"},
        {VX_PATH_SYSTEM_STATE, "/var/lib"},
        {VX_PATH_SYSTEM_LOG, "/var/log"},
        {VX_PATH_SYSTEM_CACHE, "/var/cache"},
        {VX_PATH_SYSTEM_SPOOL, "/var/spool"},
        {VX_PATH_OWN_LIBDIR, "/usr/lib/vexmora"},
        {VX_PATH_SYSTEM_UNIT_DIR, "/usr/lib/vexmora/system"},
        {VX_PATH_SYSTEM_PRESET_DIR, "/usr/lib/vexmora/system-preset"},
        {VX_PATH_SYSTEM_CONFIG_UNIT_DIR, "/etc/vexmora/system"},
        {VX_PATH_USER_UNIT_DIR, "/usr/lib/vexmora/user"},
        {VX_PATH_USER_PRESET_DIR, "/usr/lib/vexmora/user-preset"},
        {VX_PATH_USER_CONFIG_UNIT_DIR, "/etc/vexmora/user"},
        {VX_PATH_SYSTEM_GENERATOR_DIR, "/usr/lib/vexmora/system-generators"},
        {VX_PATH_USER_GENERATOR_DIR, "/usr/lib/vexmora/user-generators"},
        {VX_PATH_SLEEP_HOOK_DIR, "/usr/lib/vexmora/system-sleep"},
        {VX_PATH_SHUTDOWN_HOOK_DIR, "/usr/lib/vexmora/system-shutdown"},
        {VX_PATH_TMPFILES_DIR, "/usr/lib/tmpfiles.d"},
        {VX_PATH_SYSUSERS_DIR, "/usr/lib/sysusers.d"},
        {VX_PATH_SYSCTL_DIR, "/usr/lib/sysctl.d"},
        {VX_PATH_BINFMT_DIR, "/usr/lib/binfmt.d"},
        {VX_PATH_MODULES_LOAD_DIR, "/usr/lib/modules-load.d"},
        {VX_PATH_CATALOG_DIR, "/usr/lib/vexmora/catalog"},
        {VX_PATH_SYSTEM_ENV_GENERATOR_DIR, "/usr/lib/vexmora/system-environment-generators"},
        {VX_PATH_USER_ENV_GENERATOR_DIR, "/usr/lib/vexmora/user-environment-generators"},
        {VX_PATH_SYSTEM_CREDSTORE, "/etc/credstore"},
        {VX_PATH_SYSTEM_CREDSTORE_ENCRYPTED, "/etc/credstore.encrypted"},
};

struct XdgUserDir {
        uint64_t kind;
        const char *field;
};

constexpr XdgUserDir xdg_user_dirs[] = {
        {VX_PATH_XDG_DOCUMENTS, "XDG_DOCUMENTS_DIR"}, {VX_PATH_XDG_MUSIC, "XDG_MUSIC_DIR"},
        {VX_PATH_XDG_PICTURES, "XDG_PICTURES_DIR"},   {VX_PATH_XDG_VIDEOS, "XDG_VIDEOS_DIR"},
        {VX_PATH_XDG_DOWNLOAD, "XDG_DOWNLOAD_DIR"},   {VX_PATH_XDG_PUBLICSHARE, "XDG_PUBLICSHARE_DIR"},
        {VX_PATH_XDG_TEMPLATES, "XDG_TEMPLATES_DIR"}, {VX_PATH_XDG_DESKTOP, "XDG_DESKTOP_DIR"},
};

// The directory of a single-directory kind, without suffix; -EOPNOTSUPP for any other kind.
int get_path_alloc(uint64_t kind, char **ret) {
        for (const FixedPath &f : fixed_paths)
                if (f.kind == kind)
                        return strdup_to(ret, f.path);
        for (const XdgUserDir &x : xdg_user_dirs)
                if (x.kind == kind)
                        return from_xdg_user_dir(x.field, ret);

        const char *t;
        switch (kind) {
        case VX_PATH_TMP:
        case VX_PATH_VAR_TMP:
                if (int r = kind == VX_PATH_TMP ? tmp_dir(&t) : var_tmp_dir(&t); r < 0)
                        return r;
                return strdup_to(ret, t);
        case VX_PATH_USER_PROGRAMS:
                return from_home_dir(nullptr, ".local/bin", ret);
        case VX_PATH_USER_LIBDIR:
                return from_home_dir(nullptr, ".local/lib", ret);
        case VX_PATH_USER_ARCH_LIBDIR:
                return from_home_dir(nullptr, ".local/lib/" LIB_ARCH_TUPLE, ret);
        case VX_PATH_USER_DATA:
                return from_home_dir("XDG_DATA_HOME", ".local/share", ret);
        case VX_PATH_USER_CONFIG:
                return from_home_dir("XDG_CONFIG_HOME", ".config", ret);
        case VX_PATH_USER_RUN:
                return xdg_runtime_dir(ret);
        case VX_PATH_USER_CACHE:
                return from_home_dir("XDG_CACHE_HOME", ".cache", ret);
        case VX_PATH_USER_STATE:
                return from_home_dir("XDG_STATE_HOME", ".local/state", ret);
        case VX_PATH_USER_HOME:
                return get_home_dir(ret);
        case VX_PATH_USER_CREDSTORE:
                return vx_path_lookup(VX_PATH_USER_CONFIG, "credstore", ret);
        case VX_PATH_USER_CREDSTORE_ENCRYPTED:
                return vx_path_lookup(VX_PATH_USER_CONFIG, "credstore.encrypted", ret);
        default:
                return -EOPNOTSUPP;
        }
}

// dir with suffix after exactly one slash, simplified; a trailing slash of the suffix stays.
char *append_suffix(const char *dir, const char *suffix) {
        char *p = path_join(dir, suffix);
        if (!p)
                return nullptr;
        return path_simplify_full(p, PATH_SIMPLIFY_KEEP_SLASH);
}

struct SearchRule {
        const char *home_env;    // taken first when set and absolute
        const char *home_suffix; // else $HOME joined with it
        const char *list_env;    // a ':'-separated list replacing the defaults
        bool list_alone;         // the list is the result, with no home entry
        const char *const *defaults;
};

int search_from_environment(const SearchRule &rule, char ***ret) {
        OwnedStrv l;
        const char *e = rule.list_env ? secure_getenv(rule.list_env) : nullptr;
        if (e) {
                if (strv_split_full(l.put(), e, ":", EXTRACT_PLAIN_BACKSLASH) < 0)
                        return -ENOMEM;
                if (rule.list_alone) {
                        *ret = TAKE_PTR(l);
                        return 0;
                }
        } else {
                l.reset(strv_copy(const_cast<char **>(rule.defaults)));
                if (!l)
                        return -ENOMEM;
        }

        // $HOME directly: no fallback to the user database here.
        const char *h = rule.home_env ? getenv_absolute(rule.home_env) : nullptr;
        OwnedStr joined;
        if (!h && rule.home_suffix)
                if (const char *home = getenv_absolute("HOME")) {
                        joined.reset(path_join(home, rule.home_suffix));
                        if (!joined)
                                return -ENOMEM;
                        h = joined.get();
                }
        if (h && strv_prepend(inout(l), h) < 0)
                return -ENOMEM;

        *ret = TAKE_PTR(l);
        return 0;
}

constexpr const char *programs_defaults[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", nullptr};
constexpr const char *libdir_defaults[] = {"/usr/local/lib", "/usr/lib", nullptr};
constexpr const char *arch_libdir_defaults[] = {"/usr/lib64", nullptr};
constexpr const char *data_defaults[] = {"/usr/local/share", "/usr/share", nullptr};
constexpr const char *config_defaults[] = {"/etc", nullptr};
constexpr const char *factory_config_defaults[] = {"/usr/local/share/factory/etc", "/usr/share/factory/etc", nullptr};
constexpr const char *factory_state_defaults[] = {"/usr/local/share/factory/var", "/usr/share/factory/var", nullptr};
constexpr const char *network_config_defaults[] = {"/etc/vexmora/network", "/run/vexmora/network",
                                                   "/usr/local/lib/vexmora/network", "/usr/lib/vexmora/network",
                                                   nullptr};
constexpr const char *credstore_parents[] = {"/etc/", "/run/", "/usr/local/lib/", "/usr/lib/", nullptr};

int credstore_search(const char *name, bool user, char ***ret) {
        OwnedStrv l;
        if (!user) {
                if (strv_extend_strv_biconcat(inout(l), nullptr, const_cast<char **>(credstore_parents), name) < 0)
                        return -ENOMEM;
                *ret = TAKE_PTR(l);
                return 0;
        }

        for (uint64_t k : {VX_PATH_USER_CONFIG, VX_PATH_USER_RUN, VX_PATH_USER_LIBDIR}) {
                char *p;
                int r = vx_path_lookup(k, name, &p);
                if (r == -ENXIO)
                        continue;
                if (r < 0)
                        return r;
                if (strv_consume(inout(l), p) < 0)
                        return -ENOMEM;
        }
        // An empty list is a vector, not NULL.
        if (!l) {
                l.reset(strv_copy(nullptr));
                if (!l)
                        return -ENOMEM;
        }
        *ret = TAKE_PTR(l);
        return 0;
}

int unit_search_path(RuntimeScope scope, char ***ret) {
        LookupPaths lp = {};
        if (int r = lookup_paths_init(&lp, scope, LookupPathsFlags(0), nullptr); r < 0)
                return r;
        char **l = TAKE_PTR(lp.search_path);
        lookup_paths_done(&lp);
        if (!l) {
                l = strv_copy(nullptr);
                if (!l)
                        return -ENOMEM;
        }
        *ret = l;
        return 0;
}

int generator_search_path(RuntimeScope scope, bool env_generator, char ***ret) {
        char **l = generator_binary_paths_internal(scope, env_generator);
        if (!l)
                return -ENOMEM;
        *ret = l;
        return 0;
}

int get_search(uint64_t kind, char ***ret) {
        switch (kind) {
        case VX_PATH_SEARCH_PROGRAMS:
                return search_from_environment({nullptr, ".local/bin", "PATH", true, programs_defaults}, ret);
        case VX_PATH_SEARCH_PROGRAMS_DEFAULT: {
                char **l;
                if (strv_split_full(&l, default_PATH(), ":", EXTRACT_PLAIN_BACKSLASH) < 0)
                        return -ENOMEM;
                *ret = l;
                return 0;
        }
        case VX_PATH_SEARCH_LIBDIR:
                return search_from_environment({nullptr, ".local/lib", nullptr, false, libdir_defaults}, ret);
        case VX_PATH_SEARCH_ARCH_LIBDIR:
                return search_from_environment(
                        {nullptr, ".local/lib/" LIB_ARCH_TUPLE, "LD_LIBRARY_PATH", true, arch_libdir_defaults}, ret);
        case VX_PATH_SEARCH_DATA:
                return search_from_environment({"XDG_DATA_HOME", ".local/share", "XDG_DATA_DIRS", false, data_defaults},
                                               ret);
        case VX_PATH_SEARCH_FACTORY_CONFIG:
                return search_from_environment({nullptr, nullptr, nullptr, false, factory_config_defaults}, ret);
        case VX_PATH_SEARCH_FACTORY_STATE:
                return search_from_environment({nullptr, nullptr, nullptr, false, factory_state_defaults}, ret);
        case VX_PATH_SEARCH_CONFIG:
                return search_from_environment(
                        {"XDG_CONFIG_HOME", ".config", "XDG_CONFIG_DIRS", false, config_defaults}, ret);
        case VX_PATH_SEARCH_SYSTEM_UNITS:
                return unit_search_path(RUNTIME_SCOPE_SYSTEM, ret);
        case VX_PATH_SEARCH_USER_UNITS:
                return unit_search_path(RUNTIME_SCOPE_USER, ret);
        case VX_PATH_SEARCH_SYSTEM_GENERATORS:
                return generator_search_path(RUNTIME_SCOPE_SYSTEM, false, ret);
        case VX_PATH_SEARCH_USER_GENERATORS:
                return generator_search_path(RUNTIME_SCOPE_USER, false, ret);
        case VX_PATH_SEARCH_SYSTEM_ENV_GENERATORS:
                return generator_search_path(RUNTIME_SCOPE_SYSTEM, true, ret);
        case VX_PATH_SEARCH_USER_ENV_GENERATORS:
                return generator_search_path(RUNTIME_SCOPE_USER, true, ret);
        case VX_PATH_SEARCH_NETWORK_CONFIG:
                return search_from_environment({nullptr, nullptr, nullptr, false, network_config_defaults}, ret);
        case VX_PATH_SEARCH_SYSTEM_CREDSTORE:
                return credstore_search("credstore", false, ret);
        case VX_PATH_SEARCH_SYSTEM_CREDSTORE_ENCRYPTED:
                return credstore_search("credstore.encrypted", false, ret);
        case VX_PATH_SEARCH_USER_CREDSTORE:
                return credstore_search("credstore", true, ret);
        case VX_PATH_SEARCH_USER_CREDSTORE_ENCRYPTED:
                return credstore_search("credstore.encrypted", true, ret);
        default:
                return -EOPNOTSUPP;
        }
}

int lookup_single(uint64_t kind, const char *suffix, char **ret) {
        OwnedStr p;
        if (int r = get_path_alloc(kind, p.put()); r < 0)
                return r;
        if (!isempty(suffix)) {
                p.reset(append_suffix(p.get(), suffix));
                if (!p)
                        return -ENOMEM;
        }
        *ret = TAKE_PTR(p);
        return 0;
}

} // namespace

int vx_path_lookup_strv(uint64_t kind, const char *suffix, char ***ret) {
        assert_return(ret, -EINVAL);

        OwnedStrv l;
        int r = get_search(kind, l.put());
        if (r == -EOPNOTSUPP) {
                OwnedStr p;
                if (r = lookup_single(kind, suffix, p.put()); r < 0)
                        return r;
                l.reset(strv_new(p.get()));
                if (!l)
                        return -ENOMEM;
                *ret = TAKE_PTR(l);
                return 0;
        }
        if (r < 0)
                return r;

        if (suffix)
                for (char **e = l.get(); *e; e++) {
                        char *n = append_suffix(*e, suffix);
                        if (!n)
                                return -ENOMEM;
                        free(*e);
                        *e = n;
                }

        *ret = TAKE_PTR(l);
        return 0;
}

int vx_path_lookup(uint64_t kind, const char *suffix, char **ret) {
        assert_return(ret, -EINVAL);

        int r = lookup_single(kind, suffix, ret);
        if (r != -EOPNOTSUPP)
                return r;

        OwnedStrv l;
        if (r = vx_path_lookup_strv(kind, suffix, l.put()); r < 0)
                return r;
        char *j = strv_join(l.get(), ":");
        if (!j)
                return -ENOMEM;
        *ret = j;
        return 0;
}
