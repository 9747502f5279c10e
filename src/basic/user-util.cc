// Users and groups: IDs and names, lookups in the C library's database with the built-in root and
// nobody identities, group membership, switching credentials, and the password-file primitives.
#include "user-util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "fd-util.h"
#include "fileio.h"
#include "lock-util.h"
#include "log.h"
#include "mkdir.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-util.h"
#include "terminal-util.h"
#include "utf8.h"

bool uid_is_valid(uid_t uid) {
        return uid != static_cast<uid_t>(-1) && uid != static_cast<uid_t>(0xFFFFU);
}

int parse_uid(const char *s, uid_t *ret) {
        unsigned u;
        if (int r = safe_atou_full(s, 10 | SAFE_ATO_NO_LEADING_SPACE | SAFE_ATO_NO_LEADING_ZERO | SAFE_ATO_NO_SIGN, &u);
            r < 0)
                return r;
        if (!uid_is_valid(u))
                return -ENXIO;
        if (ret)
                *ret = u;
        return 0;
}

int parse_uid_range(const char *s, uid_t *ret_lower, uid_t *ret_upper) {
        assert_return(s, -EINVAL);

        const char *dash = strchr(s, '-');
        OwnedStr first{dash ? strndup(s, dash - s) : strdup(s)};
        if (!first)
                return -ENOMEM;

        uid_t lower, upper;
        if (int r = parse_uid(first.get(), &lower); r < 0)
                return r;
        if (!dash)
                upper = lower;
        else {
                if (isempty(dash + 1))
                        return -EINVAL;
                if (int r = parse_uid(dash + 1, &upper); r < 0)
                        return r;
                if (upper < lower)
                        return -EINVAL;
        }

        if (ret_lower)
                *ret_lower = lower;
        if (ret_upper)
                *ret_upper = upper;
        return 0;
}

namespace {

bool only_digits(const char *s) {
        for (; *s; s++)
                if (!ascii_isdigit(*s))
                        return false;
        return true;
}

bool valid_user_group_name_strict(const char *u) {
        if (!ascii_isalpha(u[0]) && u[0] != '_')
                return false;
        for (const char *i = u + 1; *i; i++)
                if (!ascii_isalnum(*i) && !IN_SET(*i, '_', '-'))
                        return false;

        long sz = sysconf(_SC_LOGIN_NAME_MAX);
        assert_se(sz > 0);
        size_t l = strlen(u);
        return l <= 31 && l <= static_cast<size_t>(sz);
}

bool valid_user_group_name_relaxed(const char *u) {
        size_t l = strlen(u);
        if (u[0] == ' ' || u[l - 1] == ' ')
                return false;
        if (!utf8_is_valid(u) || string_has_cc(u, nullptr))
                return false;
        if (strpbrk(u, ":/"))
                return false;
        // Neither something that reads as a number nor a path component of its own.
        if (only_digits(u))
                return false;
        if (u[0] == '-' && only_digits(u + 1))
                return false;
        return !dot_or_dot_dot(u);
}

} // namespace

bool valid_user_group_name(const char *u, ValidUserFlags flags) {
        if (isempty(u))
                return false;

        if (parse_uid(u, nullptr) >= 0)
                return FLAGS_SET(flags, VALID_USER_ALLOW_NUMERIC);

        if (!FLAGS_SET(flags, VALID_USER_RELAX))
                return valid_user_group_name_strict(u);

        if (!valid_user_group_name_relaxed(u))
                return false;
        if (FLAGS_SET(flags, VALID_USER_WARN) && !valid_user_group_name_strict(u))
                log_struct(LOG_NOTICE,
                           LOG_MESSAGE("Accepting user/group name '%s', which does not match strict user/group name "
                                       "rules.",
                                       u),
                           "USER_GROUP_NAME=%s", u, LOG_MESSAGE_ID("b61fdac612e94b9182285b998843061f"));
        return true;
}

bool valid_gecos(const char *d) {
        if (!d)
                return false;
        if (!utf8_is_valid(d) || string_has_cc(d, nullptr))
                return false;
        return !strchr(d, ':');
}

bool valid_home(const char *p) {
        if (isempty(p))
                return false;
        if (!utf8_is_valid(p) || string_has_cc(p, nullptr))
                return false;
        if (!path_is_absolute(p) || !path_is_normalized(p))
                return false;
        return !strchr(p, ':');
}

bool valid_shell(const char *p) {
        return valid_home(p) && !endswith(p, "/");
}

char *mangle_gecos(const char *d) {
        char *mangled = strdup(d);
        if (!mangled)
                return nullptr;

        size_t n = strlen(mangled);
        for (size_t i = 0; i < n;) {
                char &c = mangled[i];
                if (c == ':' || static_cast<unsigned char>(c) < ' ') {
                        c = ' ';
                        i++;
                        continue;
                }
                int l = utf8_encoded_valid_unichar(mangled + i, n - i);
                if (l < 0) {
                        c = ' ';
                        i++;
                        continue;
                }
                i += l;
        }
        return mangled;
}

bool is_nologin_shell(const char *shell) {
        static const char *const nologin[] = {
                "/bin/nologin", "/sbin/nologin",  "/usr/bin/nologin", "/usr/sbin/nologin",
                "/bin/false",   "/usr/bin/false", "/bin/true",        "/usr/bin/true",
        };
        if (!shell)
                return false;
        for (const char *s : nologin)
                if (path_equal(shell, s))
                        return true;
        return false;
}

bool synthesize_nobody(void) {
        // No lock: concurrent first callers at worst both ask.
        static int cache = -1;
        if (cache >= 0)
                return cache;

        if (access(DONT_SYNTHESIZE_NOBODY_PATH, F_OK) >= 0)
                cache = false;
        else if (IN_SET(errno, ENOENT, ENOTDIR))
                cache = true;
        else
                return true; // not kept: the next call asks again
        return cache;
}

const char *default_root_shell_at(int rfd) {
        int r = chaseat(rfd, "/bin/bash", CHASE_AT_RESOLVE_IN_ROOT, nullptr, nullptr);
        if (r >= 0)
                return "/bin/bash";
        if (r != -ENOENT)
                log_debug_errno(r, "Failed to look up shell '%s': %m", "/bin/bash");
        return "/bin/sh";
}

const char *default_root_shell(const char *root) {
        if (empty_or_root(root))
                root = "/";
        OwnedFd rfd{open(root, O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!rfd)
                return "/bin/sh";
        return default_root_shell_at(rfd.get());
}

namespace {

// One block of record plus strings, grown until the C library's reentrant lookup fits into it.
template <class Record, class Key>
int lookup_malloc(Key key, int (*lookup)(Key, Record *, char *, size_t, Record **), int size_name, Record **ret) {
        long sz = sysconf(size_name);
        size_t bufsize = sz > 0 ? static_cast<size_t>(sz) : 4096;

        for (;;) {
                OwnedStr block{static_cast<char *>(malloc(sizeof(Record) + bufsize))};
                if (!block)
                        return -ENOMEM;

                auto *record = reinterpret_cast<Record *>(block.get());
                char *buf = block.get() + sizeof(Record);
                Record *result = nullptr;
                int r = lookup(key, record, buf, bufsize, &result);
                if (r == 0) {
                        if (!result)
                                return -ESRCH;
                        if (ret)
                                *ret = reinterpret_cast<Record *>(TAKE_PTR(block));
                        return 0;
                }
                // How the C library says "no such entry".
                if (IN_SET(r, ENOENT, ESRCH, EBADF, EPERM))
                        return -ESRCH;
                if (r != ERANGE)
                        return -r;
                if (bufsize > SIZE_MAX / 2 - sizeof(Record))
                        return -ENOMEM;
                bufsize *= 2;
        }
}

} // namespace

int getpwnam_malloc(const char *name, struct passwd **ret) {
        if (isempty(name))
                return -EINVAL;
        return lookup_malloc<struct passwd, const char *>(name, getpwnam_r, _SC_GETPW_R_SIZE_MAX, ret);
}

int getpwuid_malloc(uid_t uid, struct passwd **ret) {
        if (!uid_is_valid(uid))
                return -EINVAL;
        return lookup_malloc<struct passwd, uid_t>(uid, getpwuid_r, _SC_GETPW_R_SIZE_MAX, ret);
}

int getgrnam_malloc(const char *name, struct group **ret) {
        if (isempty(name))
                return -EINVAL;
        return lookup_malloc<struct group, const char *>(name, getgrnam_r, _SC_GETGR_R_SIZE_MAX, ret);
}

int getgrgid_malloc(gid_t gid, struct group **ret) {
        if (!gid_is_valid(gid))
                return -EINVAL;
        return lookup_malloc<struct group, gid_t>(gid, getgrgid_r, _SC_GETGR_R_SIZE_MAX, ret);
}

namespace {

bool is_one_of(const char *s, const char *a, const char *b) {
        return streq(s, a) || streq(s, b);
}

template <class T>
T *new_array(size_t n) {
        if (size_multiply_overflow(sizeof(T), n))
                return nullptr;
        return static_cast<T *>(malloc(sizeof(T) * n));
}

} // namespace

int synthesize_user_creds(const char **username, uid_t *ret_uid, gid_t *ret_gid, const char **ret_home,
                          const char **ret_shell, UserCredsFlags flags) {
        assert_return(username && *username, -EINVAL);

        bool placeholders = !FLAGS_SET(flags, USER_CREDS_SUPPRESS_PLACEHOLDER);
        if (is_one_of(*username, "root", "0")) {
                *username = "root";
                if (ret_uid)
                        *ret_uid = 0;
                if (ret_gid)
                        *ret_gid = 0;
                if (ret_home)
                        *ret_home = "/root";
                if (ret_shell)
                        *ret_shell = default_root_shell(nullptr);
                return 0;
        }

        if (is_one_of(*username, NOBODY_USER_NAME, "65534") && synthesize_nobody()) {
                *username = NOBODY_USER_NAME;
                if (ret_uid)
                        *ret_uid = UID_NOBODY;
                if (ret_gid)
                        *ret_gid = GID_NOBODY;
                if (ret_home)
                        *ret_home = placeholders ? "/" : nullptr;
                if (ret_shell)
                        *ret_shell = placeholders ? NOLOGIN : nullptr;
                return 0;
        }

        return -ENOMEDIUM;
}

int synthesize_group_creds(const char **groupname, gid_t *ret_gid) {
        assert_return(groupname && *groupname, -EINVAL);

        if (is_one_of(*groupname, "root", "0")) {
                *groupname = "root";
                if (ret_gid)
                        *ret_gid = 0;
                return 0;
        }
        if (is_one_of(*groupname, NOBODY_GROUP_NAME, "65534") && synthesize_nobody()) {
                *groupname = NOBODY_GROUP_NAME;
                if (ret_gid)
                        *ret_gid = GID_NOBODY;
                return 0;
        }
        return -ENOMEDIUM;
}

namespace {

// The error for "no record", from the errno the lookup left behind.
int lookup_missing_errno(int saved) {
        return IN_SET(saved, 0, ENOENT) ? -ESRCH : -saved;
}

// With both flags a path must pass both tests.
const char *creds_home(const char *home, UserCredsFlags flags) {
        if (FLAGS_SET(flags, USER_CREDS_SUPPRESS_PLACEHOLDER) && empty_or_root(home))
                return nullptr;
        if (FLAGS_SET(flags, USER_CREDS_CLEAN))
                return path_is_valid(home) && path_is_absolute(home) ? home : nullptr;
        return home;
}

const char *creds_shell(const char *shell, UserCredsFlags flags) {
        if (FLAGS_SET(flags, USER_CREDS_SUPPRESS_PLACEHOLDER) && (isempty(shell) || is_nologin_shell(shell)))
                return nullptr;
        if (FLAGS_SET(flags, USER_CREDS_CLEAN))
                return path_is_valid(shell) && path_is_absolute(shell) ? shell : nullptr;
        return shell;
}

} // namespace

int get_user_creds(const char **username, uid_t *ret_uid, gid_t *ret_gid, const char **ret_home, const char **ret_shell,
                   UserCredsFlags flags) {
        assert_return(username && *username, -EINVAL);
        // Cleaning up a home or shell that nobody asked for is a caller's mistake.
        assert_se((ret_home || ret_shell) || !(flags & (USER_CREDS_CLEAN | USER_CREDS_SUPPRESS_PLACEHOLDER)));

        if ((!ret_home && !ret_shell) || !FLAGS_SET(flags, USER_CREDS_PREFER_NSS))
                if (synthesize_user_creds(username, ret_uid, ret_gid, ret_home, ret_shell, flags) >= 0)
                        return 0;

        uid_t u;
        bool by_uid = parse_uid(*username, &u) >= 0;
        errno = 0;
        struct passwd *p = by_uid ? getpwuid(u) : getpwnam(*username);
        if (!p) {
                int saved = errno;
                if (by_uid && FLAGS_SET(flags, USER_CREDS_ALLOW_MISSING) && !ret_gid && !ret_home && !ret_shell) {
                        if (ret_uid)
                                *ret_uid = u;
                        return 0;
                }
                if (FLAGS_SET(flags, USER_CREDS_PREFER_NSS))
                        if (synthesize_user_creds(username, ret_uid, ret_gid, ret_home, ret_shell, flags) >= 0)
                                return 0;
                return lookup_missing_errno(saved);
        }

        if ((ret_uid && !uid_is_valid(p->pw_uid)) || (ret_gid && !gid_is_valid(p->pw_gid)))
                return -EBADMSG;

        if (ret_uid)
                *ret_uid = p->pw_uid;
        if (ret_gid)
                *ret_gid = p->pw_gid;
        if (ret_home)
                *ret_home = creds_home(p->pw_dir, flags);
        if (ret_shell)
                *ret_shell = creds_shell(p->pw_shell, flags);
        if (by_uid && p->pw_name)
                *username = p->pw_name;
        return 0;
}

int get_group_creds(const char **groupname, gid_t *ret_gid, UserCredsFlags flags) {
        assert_return(groupname && *groupname, -EINVAL);

        if (!FLAGS_SET(flags, USER_CREDS_PREFER_NSS))
                if (synthesize_group_creds(groupname, ret_gid) >= 0)
                        return 0;

        gid_t id;
        bool by_gid = parse_gid(*groupname, &id) >= 0;
        errno = 0;
        struct group *g = by_gid ? getgrgid(id) : getgrnam(*groupname);
        if (!g) {
                int saved = errno;
                if (by_gid && FLAGS_SET(flags, USER_CREDS_ALLOW_MISSING)) {
                        if (ret_gid)
                                *ret_gid = id;
                        return 0;
                }
                if (FLAGS_SET(flags, USER_CREDS_PREFER_NSS))
                        if (synthesize_group_creds(groupname, ret_gid) >= 0)
                                return 0;
                return lookup_missing_errno(saved);
        }

        if (ret_gid) {
                if (!gid_is_valid(g->gr_gid))
                        return -EBADMSG;
                *ret_gid = g->gr_gid;
        }
        if (by_gid && g->gr_name)
                *groupname = g->gr_name;
        return 0;
}

int is_this_me(const char *username) {
        uid_t uid;
        if (int r = get_user_creds(&username, &uid, nullptr, nullptr, nullptr, USER_CREDS_ALLOW_MISSING); r < 0)
                return r;
        return uid == getuid();
}

namespace {

char *decimal(unsigned id) {
        char *s;
        if (asprintf(&s, "%u", id) < 0)
                return nullptr;
        return s;
}

} // namespace

char *uid_to_name(uid_t uid) {
        if (uid == 0)
                return strdup("root");
        if (uid == UID_NOBODY && synthesize_nobody())
                return strdup(NOBODY_USER_NAME);

        if (uid_is_valid(uid)) {
                Owned<struct passwd, free> pw;
                int r = getpwuid_malloc(uid, pw.put());
                if (r == -ENOMEM)
                        return nullptr;
                if (r >= 0 && !isempty(pw->pw_name))
                        return strdup(pw->pw_name);
        }
        return decimal(uid);
}

char *gid_to_name(gid_t gid) {
        if (gid == 0)
                return strdup("root");
        if (gid == GID_NOBODY && synthesize_nobody())
                return strdup(NOBODY_GROUP_NAME);

        if (gid_is_valid(gid)) {
                Owned<struct group, free> gr;
                int r = getgrgid_malloc(gid, gr.put());
                if (r == -ENOMEM)
                        return nullptr;
                if (r >= 0 && !isempty(gr->gr_name))
                        return strdup(gr->gr_name);
        }
        return decimal(gid);
}

char *getusername_malloc(void) {
        if (const char *e = secure_getenv("USER"))
                return strdup(e);
        return uid_to_name(getuid());
}

char *getlogname_malloc(void) {
        uid_t uid = getuid();
        struct stat st;
        if (isatty_safe(STDIN_FILENO) && fstat(STDIN_FILENO, &st) >= 0)
                uid = st.st_uid;
        return uid_to_name(uid);
}

namespace {

// A simplified copy of path into *ret.
int simplified_copy(const char *path, char **ret) {
        char *c = strdup(path);
        if (!c)
                return -ENOMEM;
        *ret = path_simplify(c);
        return 0;
}

bool valid_absolute(const char *p) {
        return path_is_valid(p) && path_is_absolute(p);
}

} // namespace

int get_home_dir(char **ret) {
        assert_return(ret, -EINVAL);

        if (const char *e = secure_getenv("HOME"); valid_absolute(e))
                return simplified_copy(e, ret);

        uid_t u = getuid();
        if (u == 0)
                return simplified_copy("/root", ret);
        if (u == UID_NOBODY && synthesize_nobody())
                return simplified_copy("/", ret);

        Owned<struct passwd, free> pw;
        if (int r = getpwuid_malloc(u, pw.put()); r < 0)
                return r;
        if (!valid_absolute(pw->pw_dir))
                return -EINVAL;
        return simplified_copy(pw->pw_dir, ret);
}

int get_shell(char **ret) {
        assert_return(ret, -EINVAL);

        if (const char *e = secure_getenv("SHELL"); valid_absolute(e))
                return simplified_copy(e, ret);

        uid_t u = getuid();
        if (u == 0)
                return simplified_copy(default_root_shell(nullptr), ret);
        if (u == UID_NOBODY && synthesize_nobody())
                return simplified_copy(NOLOGIN, ret);

        Owned<struct passwd, free> pw;
        if (int r = getpwuid_malloc(u, pw.put()); r < 0)
                return r;
        if (!valid_absolute(pw->pw_shell))
                return -EINVAL;
        return simplified_copy(pw->pw_shell, ret);
}

int in_gid(gid_t gid) {
        if (getgid() == gid || getegid() == gid)
                return 1;
        if (!gid_is_valid(gid))
                return -EINVAL;

        Owned<gid_t, free> groups;
        int n = getgroups_alloc(groups.put());
        if (n < 0)
                return n;
        for (int i = 0; i < n; i++)
                if (groups.get()[i] == gid)
                        return 1;
        return 0;
}

int in_group(const char *name) {
        gid_t gid;
        if (int r = get_group_creds(&name, &gid, UserCredsFlags(0)); r < 0)
                return r;
        return in_gid(gid);
}

int getgroups_alloc(gid_t **ret) {
        assert_return(ret, -EINVAL);

        size_t n = 8;
        for (unsigned attempt = 0; attempt < 12; attempt++) {
                Owned<gid_t, free> p{new_array<gid_t>(n)};
                if (!p)
                        return -ENOMEM;

                int k = getgroups(static_cast<int>(n), p.get());
                if (k >= 0) {
                        if (k == 0)
                                return 0;
                        *ret = TAKE_PTR(p);
                        return k;
                }
                if (errno != EINVAL)
                        return -errno;

                // Too small: ask for the count, which may have grown again by the next call.
                k = getgroups(0, nullptr);
                if (k < 0)
                        return -errno;
                if (k == 0)
                        return 0;
                n = static_cast<size_t>(k);
        }
        return -EINVAL;
}

int merge_gid_lists(const gid_t *list1, size_t size1, const gid_t *list2, size_t size2, gid_t **ret) {
        assert_return(ret, -EINVAL);
        assert_return(list1 || size1 == 0, -EINVAL);
        assert_return(list2 || size2 == 0, -EINVAL);

        if (size1 > INT_MAX || size2 > INT_MAX - size1)
                return -ENOBUFS;

        size_t total = size1 + size2;
        Owned<gid_t, free> merged{new_array<gid_t>(total > 0 ? total : 1)};
        if (!merged)
                return -ENOMEM;

        size_t n = 0;
        auto add = [&](gid_t g) {
                for (size_t i = 0; i < n; i++)
                        if (merged.get()[i] == g)
                                return;
                merged.get()[n++] = g;
        };
        for (size_t i = 0; i < size1; i++)
                add(list1[i]);
        for (size_t i = 0; i < size2; i++)
                add(list2[i]);

        *ret = TAKE_PTR(merged);
        return static_cast<int>(n);
}

int maybe_setgroups(size_t size, const gid_t *list) {
        assert_return(list || size == 0, -EINVAL);

        // An empty list is what a user namespace that denies setgroups() has anyway.
        if (size == 0) {
                OwnedStr setgroups_content;
                int r = read_one_line_file("/proc/self/setgroups", setgroups_content.put());
                if (r < 0 && r != -ENOENT)
                        return r;
                if (r >= 0 && !streq(setgroups_content.get(), "allow")) {
                        log_debug("Skipping setgroups(), /proc/self/setgroups is set to 'deny'");
                        return 0;
                }
        }

        if (setgroups(size, list) < 0)
                return -errno;
        return 0;
}

int fully_set_uid_gid(uid_t uid, gid_t gid, const gid_t supplementary_gids[], size_t n_supplementary_gids) {
        assert_se(supplementary_gids || n_supplementary_gids == 0);

        if (int r = maybe_setgroups(n_supplementary_gids, supplementary_gids); r < 0)
                return r;
        if (gid_is_valid(gid) && setresgid(gid, gid, gid) < 0)
                return -errno;
        if (uid_is_valid(uid) && setresuid(uid, uid, uid) < 0)
                return -errno;
        return 0;
}

int take_etc_passwd_lock(const char *root) {
        OwnedStr path{path_join(root, ETC_PASSWD_LOCK_PATH)};
        if (!path)
                return log_oom_debug();

        (void) mkdirat_parents(AT_FDCWD, path.get(), 0755);

        OwnedFd fd{open(path.get(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600)};
        if (!fd)
                return log_debug_errno(errno, "Cannot open %s: %m", path.get());

        if (int r = unposix_lock(fd.get(), LOCK_EX); r < 0)
                return log_debug_errno(r, "Locking %s failed: %m", path.get());

        return TAKE_FD(fd);
}

namespace {

int put_result(int r) {
        if (r == 0)
                return 0;
        return errno > 0 ? -errno : -EIO;
}

template <class Entry>
int get_result(Entry *e, Entry **ret) {
        if (!e && !IN_SET(errno, 0, ENOENT))
                return -errno;
        *ret = e;
        return !!e;
}

} // namespace

int putpwent_sane(const struct passwd *pw, FILE *stream) {
        assert_return(pw && stream, -EINVAL);
        errno = 0;
        return put_result(putpwent(pw, stream));
}

int putspent_sane(const struct spwd *sp, FILE *stream) {
        assert_return(sp && stream, -EINVAL);
        errno = 0;
        return put_result(putspent(sp, stream));
}

int putgrent_sane(const struct group *gr, FILE *stream) {
        assert_return(gr && stream, -EINVAL);
        errno = 0;
        return put_result(putgrent(gr, stream));
}

int putsgent_sane(const struct sgrp *sg, FILE *stream) {
        assert_return(sg && stream, -EINVAL);
        errno = 0;
        return put_result(putsgent(sg, stream));
}

int fgetpwent_sane(FILE *stream, struct passwd **pw) {
        assert_return(stream && pw, -EINVAL);
        errno = 0;
        return get_result(fgetpwent(stream), pw);
}

int fgetspent_sane(FILE *stream, struct spwd **sp) {
        assert_return(stream && sp, -EINVAL);
        errno = 0;
        return get_result(fgetspent(stream), sp);
}

int fgetgrent_sane(FILE *stream, struct group **gr) {
        assert_return(stream && gr, -EINVAL);
        errno = 0;
        return get_result(fgetgrent(stream), gr);
}

int fgetsgent_sane(FILE *stream, struct sgrp **sg) {
        assert_return(stream && sg, -EINVAL);
        errno = 0;
        return get_result(fgetsgent(stream), sg);
}
