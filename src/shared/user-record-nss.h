// User and group records from the C library's account databases (NSS with shadow data), and the
// records built in for root, nobody and the foreign-image id range.
#pragma once

#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <shadow.h>
#include <stdbool.h>

#include "group-record.h"
#include "user-record.h"

#define FOREIGN_UID_BASE UINT32_C(0x7FFE0000)

#ifdef __cplusplus
extern "C" {
#endif

// -EINVAL for an empty name or a shadow entry of another account; -ENOMEM; the loader's errors. ret
// may be NULL.
int nss_passwd_to_user_record(const struct passwd *pwd, const struct spwd *spwd, UserRecord **ret);
int nss_group_to_group_record(const struct group *grp, const struct sgrp *sgrp, GroupRecord **ret);

// The shadow entry of the account; its strings point into *ret_buffer, which the caller frees.
// -ESRCH without an entry, -ERANGE when it would need an absurd buffer, the lookup's -errno.
int nss_spwd_for_passwd(const struct passwd *pwd, struct spwd *ret_spwd, char **ret_buffer);
int nss_sgrp_for_group(const struct group *grp, struct sgrp *ret_sgrp, char **ret_buffer);

// Lookup and conversion in one. The record is incomplete when no shadow data was asked for or the
// shadow database refused us. -ESRCH for an unknown account.
int nss_user_record_by_name(const char *name, bool with_shadow, UserRecord **ret);
int nss_user_record_by_uid(uid_t uid, bool with_shadow, UserRecord **ret);
int nss_group_record_by_name(const char *name, bool with_shadow, GroupRecord **ret);
int nss_group_record_by_gid(gid_t gid, bool with_shadow, GroupRecord **ret);

int synthetic_root_user_build(UserRecord **ret);
int synthetic_nobody_user_build(UserRecord **ret);
// n below 65535; else -ESRCH.
int synthetic_foreign_user_build(uid_t n, UserRecord **ret);
int synthetic_foreign_group_build(gid_t n, GroupRecord **ret);

#ifdef __cplusplus
}
#endif
