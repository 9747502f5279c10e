// The user database client: user and group records and memberships from the services on
// /run/vexmora/userdb, the drop-in record files, NSS and the synthetic records.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "group-record.h"
#include "user-record.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink.h"

typedef unsigned UserDBFlags;
enum {
        USERDB_SKIP_NSS = 1u << 0,
        USERDB_SKIP_VARLINK = 1u << 1,
        USERDB_SKIP_DROPIN = 1u << 2,
        USERDB_NO_SHADOW = 1u << 3,
        USERDB_SKIP_DYNAMIC_USER = 1u << 4,
        USERDB_NO_MULTIPLEXER = 1u << 5,
        USERDB_NO_SYNTHETIC_INTRINSIC = 1u << 6,
        USERDB_NO_SYNTHETIC_FOREIGN = 1u << 7,
        USERDB_NUMERIC_NAMES = 1u << 8,
};

typedef enum LookupWhat {
        LOOKUP_USER,
        LOOKUP_GROUP,
        LOOKUP_MEMBERSHIP,
        _LOOKUP_WHAT_MAX,
} LookupWhat;

#define USERDB_SOCKET_DIR "/run/vexmora/userdb/"

// One lookup in progress; single owner.
typedef struct UserDBIterator UserDBIterator;

#ifdef __cplusplus
extern "C" {
#endif

// Closes the connections and ends an open NSS enumeration; undoes this iterator's NSS module block.
UserDBIterator *userdb_iterator_free(UserDBIterator *iterator);
void userdb_iterator_freep(UserDBIterator **iterator);

// Switches the answers of the system's NSS module off (or on again) for this process, so that NSS
// lookups made here never come back into the services. Returns 0 also when the module is absent,
// -ELIBBAD when it lacks its switch, or the switch's error.
int userdb_block_nss_vexmora(bool b);

// The query core. A new iterator of kind what, with the synthetic root and nobody still to come
// unless flags say otherwise; NULL when out of memory.
UserDBIterator *userdb_iterator_new(LookupWhat what, UserDBFlags flags);
// Calls method on every service asked (all at once). Returns 0 when one was connected; -ENOLINK
// when services are not to be asked, -ESRCH when there are none, the first connection error.
int userdb_start_query(UserDBIterator *iterator, const char *method, bool more, vx_json_variant *query,
                       UserDBFlags flags);
int userdb_connect(UserDBIterator *iterator, const char *path, const char *method, bool more, vx_json_variant *query);
int userdb_on_query_reply(vx_varlink *link, vx_json_variant *parameters, const char *error_id,
                          vx_varlink_reply_flags flags, void *userdata);
// The next result of the iterator's kind (each out-parameter may be NULL). Returns 0; the stored
// service error once every connection ended (-ESRCH for none), or the event loop's error.
int userdb_process(UserDBIterator *iterator, UserRecord **ret_user_record, GroupRecord **ret_group_record,
                   char **ret_user_name, char **ret_group_name);
// Merge the set fields of match into *query ("uidMin"/"gidMin", the maxima, "fuzzyNames", "uuid",
// "dispositionMask"). -ENOMEM.
int query_append_uid_match(vx_json_variant **query, const UserDBMatch *match);
int query_append_gid_match(vx_json_variant **query, const UserDBMatch *match);
int query_append_common(vx_json_variant **query, const UserDBMatch *match);

// Lookups: the services, then the drop-in files, NSS and the synthetic records, stopping at the
// first that knows the account. 0 (ret may be NULL); -EINVAL for an invalid name or id; -ESRCH for
// no record; -ENOEXEC for a record that fails match (NULL: any).
int userdb_by_name(const char *name, const UserDBMatch *match, UserDBFlags flags, UserRecord **ret);
int userdb_by_uid(uid_t uid, const UserDBMatch *match, UserDBFlags flags, UserRecord **ret);
int groupdb_by_name(const char *name, const UserDBMatch *match, UserDBFlags flags, GroupRecord **ret);
int groupdb_by_gid(gid_t gid, const UserDBMatch *match, UserDBFlags flags, GroupRecord **ret);

// Enumerations: NSS, the drop-in files, the services, then root and nobody unless a source named
// them. Setting up fails only when no source has anything to give.
int userdb_all(const UserDBMatch *match, UserDBFlags flags, UserDBIterator **ret);
int groupdb_all(const UserDBMatch *match, UserDBFlags flags, UserDBIterator **ret);
// The next record passing match; -ESRCH at the end.
int userdb_iterator_get(UserDBIterator *iterator, const UserDBMatch *match, UserRecord **ret);
int groupdb_iterator_get(UserDBIterator *iterator, const UserDBMatch *match, GroupRecord **ret);
int membershipdb_all(UserDBFlags flags, UserDBIterator **ret);
int membershipdb_by_user(const char *name, UserDBFlags flags, UserDBIterator **ret);
int membershipdb_by_group(const char *name, UserDBFlags flags, UserDBIterator **ret);
// The next (user, group) pair as new strings (either may be NULL); -ESRCH at the end.
int membershipdb_iterator_get(UserDBIterator *iterator, char **ret_user, char **ret_group);
// The member names of a group, sorted, each once.
int membershipdb_by_group_strv(const char *name, UserDBFlags flags, char ***ret);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedUserDBIterator = Owned<UserDBIterator, userdb_iterator_free>;
#endif
