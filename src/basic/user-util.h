// Users and groups: IDs and names, lookups in the C library's database with the built-in root and
// nobody identities, group membership, switching credentials, and the password-file primitives.
#pragma once

#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <shadow.h>
#include <stdbool.h>
#include <stdio.h>
#include <sys/types.h>

#include "macro.h"

#define UID_NOBODY (static_cast<uid_t>(65534U))
#define GID_NOBODY (static_cast<gid_t>(65534U))
#define NOBODY_USER_NAME "nobody"
#define NOBODY_GROUP_NAME "nobody"
#define NOLOGIN "/usr/sbin/nologin"

// While this file exists, "nobody" is only what the user database says it is.
#define DONT_SYNTHESIZE_NOBODY_PATH "/etc/vexmora/dont-synthesize-nobody"
#define ETC_PASSWD_LOCK_PATH "/etc/.pwd.lock"

typedef enum UserCredsFlags : unsigned {
        USER_CREDS_PREFER_NSS = 1 << 0,           // the database first, the built-in identities only as a fallback
        USER_CREDS_ALLOW_MISSING = 1 << 1,        // a numeric name without a record gives just the number
        USER_CREDS_CLEAN = 1 << 2,                // home and shell only when they are valid absolute paths
        USER_CREDS_SUPPRESS_PLACEHOLDER = 1 << 3, // no home for "" or "/", no shell that refuses logins
} UserCredsFlags;

typedef enum ValidUserFlags : unsigned {
        VALID_USER_RELAX = 1 << 0,
        VALID_USER_WARN = 1 << 1,
        VALID_USER_ALLOW_NUMERIC = 1 << 2,
} ValidUserFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(UserCredsFlags)
FLAGS_OPERATORS(ValidUserFlags)

extern "C" {
#endif

// No user or group at all.
#define UID_INVALID (static_cast<uid_t>(-1))
#define GID_INVALID (static_cast<gid_t>(-1))

// False for (uid_t) -1 and for 65535 (the 16-bit -1), true otherwise; serves for group ids too.
bool uid_is_valid(uid_t uid) _const_;
static inline bool gid_is_valid(gid_t gid) {
        return uid_is_valid(static_cast<uid_t>(gid));
}
// A user or group ID in decimal: no sign, no leading whitespace, no leading zero but in "0".
// Returns 0, -EINVAL or -ERANGE from the number parser, -ENXIO for a number that is no valid ID.
// ret may be NULL.
int parse_uid(const char *s, uid_t *ret);
static inline int parse_gid(const char *s, gid_t *ret) {
        return parse_uid(s, static_cast<uid_t *>(ret));
}
// "A" or "A-B" with A <= B. Returns 0; -EINVAL for empty input, an empty upper part or B < A; or
// the errors of parse_uid().
int parse_uid_range(const char *s, uid_t *ret_lower, uid_t *ret_upper);

// Whether name may be a user or group name, strictly (a letter or "_", then letters, digits, "_"
// and "-", at most 31) or, with VALID_USER_RELAX, anything that cannot be mistaken for a number,
// a path or a field separator. VALID_USER_WARN logs relaxed names the strict rules refuse.
bool valid_user_group_name(const char *name, ValidUserFlags flags);
// Valid UTF-8 without control characters and ":"; the empty string is valid, NULL is not.
bool valid_gecos(const char *d);
// A normalized absolute path in valid UTF-8 without control characters and ":".
bool valid_home(const char *p);
// valid_home(), and no trailing "/".
bool valid_shell(const char *p);
// A copy of d with ":", control characters and bytes that start no valid UTF-8 character turned
// into spaces. NULL only when out of memory.
char *mangle_gecos(const char *d);
// One of the shells that refuse logins (nologin, false, true in /bin, /sbin, /usr/bin, /usr/sbin).
bool is_nologin_shell(const char *shell);

// Whether "nobody" is built in: decided once per process by the absence of
// DONT_SYNTHESIZE_NOBODY_PATH.
bool synthesize_nobody(void);
// "/bin/bash" when it exists below the directory rfd (AT_FDCWD: the host), else "/bin/sh".
const char *default_root_shell_at(int rfd);
// The same below root given as a path (NULL or empty: "/"); "/bin/sh" when root cannot be opened.
const char *default_root_shell(const char *root);

// One heap block each: the record followed by the strings it points to; free() it once. ret may be
// NULL to test for existence. Returns 0, -EINVAL for an empty name or an invalid ID, -ESRCH when
// the database has no record, -ENOMEM, or the lookup's -errno.
int getpwnam_malloc(const char *name, struct passwd **ret);
int getpwuid_malloc(uid_t uid, struct passwd **ret);
int getgrnam_malloc(const char *name, struct group **ret);
int getgrgid_malloc(gid_t gid, struct group **ret);

// Resolves the user name or number in *username (replaced by "root", "nobody" or, for a number,
// the record's name). Every output is optional; the strings returned live in the C library's
// static record (or are static) until the next database call. Returns 0, -ESRCH for an unknown
// user, -EBADMSG when an ID asked for is invalid in the record, or the lookup's -errno.
int get_user_creds(const char **username, uid_t *ret_uid, gid_t *ret_gid, const char **ret_home, const char **ret_shell,
                   UserCredsFlags flags);
// The same for groups; only USER_CREDS_PREFER_NSS and USER_CREDS_ALLOW_MISSING apply.
int get_group_creds(const char **groupname, gid_t *ret_gid, UserCredsFlags flags);
// The built-in identities alone. Returns 0, or -ENOMEDIUM for any other name (and for "nobody"
// while it is not built in).
int synthesize_user_creds(const char **username, uid_t *ret_uid, gid_t *ret_gid, const char **ret_home,
                          const char **ret_shell, UserCredsFlags flags);
int synthesize_group_creds(const char **groupname, gid_t *ret_gid);
// 1 when username names the calling process's real user, 0 when not, or the lookup's error.
int is_this_me(const char *username);

// A new string naming the user or group: "root", "nobody" (when built in), the database's name, or
// else the decimal number. NULL only when out of memory.
char *uid_to_name(uid_t uid);
char *gid_to_name(gid_t gid);
// $USER, else the name of the real user. NULL only when out of memory.
char *getusername_malloc(void);
// The owner of the terminal on standard input, else the real user, by name. NULL only when out of
// memory.
char *getlogname_malloc(void);
// The caller's home directory and shell: $HOME/$SHELL when valid and absolute, else the built-in
// identities' or the database's, simplified. Returns 0, -EINVAL when the record has none that is
// absolute, -ENOMEM, or the lookup's error.
int get_home_dir(char **ret);
int get_shell(char **ret);

// 1 when gid is the real, effective or a supplementary group of the caller, 0 when not; -EINVAL
// for an invalid gid.
int in_gid(gid_t gid);
// The same for a group name; -ESRCH for an unknown group.
int in_group(const char *name);
// The supplementary groups in a new array (left untouched when there are none). Returns their
// number or -errno.
int getgroups_alloc(gid_t **ret);
// list1 then list2 in a new array, every value only at its first occurrence. Returns the number of
// entries, -ENOBUFS when the sizes overflow, or -ENOMEM.
int merge_gid_lists(const gid_t *list1, size_t size1, const gid_t *list2, size_t size2, gid_t **ret);
// setgroups(), except that an empty list is not set where the user namespace denies setgroups.
// Returns 0 or -errno.
int maybe_setgroups(size_t size, const gid_t *list);
// Sets the supplementary groups, then gid and uid (each only when valid) as real, effective and
// saved IDs. Returns 0 or the first -errno.
int fully_set_uid_gid(uid_t uid, gid_t gid, const gid_t supplementary_gids[], size_t n_supplementary_gids);
// Takes the password-database lock below root (NULL: the host), waiting for it. Returns the lock's
// descriptor, which releases it when closed, or -errno.
int take_etc_passwd_lock(const char *root);

// The C library's password, shadow, group and gshadow stream functions with -errno results: a put
// returns 0 or -errno (-EIO when errno is unset); a get returns 1 with the entry (the C library's,
// overwritten by the next call), 0 with NULL at the end of the stream, or -errno.
int putpwent_sane(const struct passwd *pw, FILE *stream);
int putspent_sane(const struct spwd *sp, FILE *stream);
int putgrent_sane(const struct group *gr, FILE *stream);
int putsgent_sane(const struct sgrp *sg, FILE *stream);
int fgetpwent_sane(FILE *stream, struct passwd **pw);
int fgetspent_sane(FILE *stream, struct spwd **sp);
int fgetgrent_sane(FILE *stream, struct group **gr);
int fgetsgent_sane(FILE *stream, struct sgrp **sg);

#ifdef __cplusplus
}
#endif
