// User and group records from drop-in JSON files in /etc/userdb, /run/userdb, /run/host/userdb,
// /usr/local/lib/userdb and /usr/lib/userdb, each with an optional companion holding its privileged
// section.
#pragma once

#include <stdio.h>

#include "userdb.h"

#define USERDB_DROPIN_DIR_NULSTR(n) "/etc/" n "\0/run/" n "\0/run/host/" n "\0/usr/local/lib/" n "\0/usr/lib/" n "\0"

#ifdef __cplusplus
extern "C" {
#endif

// path NULL: the file is searched. 0; -ESRCH when there is no file (or its name could not be one);
// -EINVAL when the record is not of that name or id; the parser's and loader's errors. Only
// USERDB_NO_SHADOW of flags is used. ret may be NULL.
int dropin_user_record_by_name(const char *name, const char *path, UserDBFlags flags, UserRecord **ret);
int dropin_user_record_by_uid(uid_t uid, const char *path, UserDBFlags flags, UserRecord **ret);
int dropin_group_record_by_name(const char *name, const char *path, UserDBFlags flags, GroupRecord **ret);
int dropin_group_record_by_gid(gid_t gid, const char *path, UserDBFlags flags, GroupRecord **ret);

// The shared step: parse f, merge the companion next to path, load, check name and id.
int load_user(FILE *f, const char *path, const char *name, uid_t uid, UserDBFlags flags, UserRecord **ret);
int load_group(FILE *f, const char *path, const char *name, gid_t gid, UserDBFlags flags, GroupRecord **ret);

#ifdef __cplusplus
}
#endif
