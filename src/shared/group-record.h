// Group records: the JSON group description, loaded into GroupRecord and matched against filters.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "user-record.h"

// Plain data: the dispatch tables store member offsets.
typedef struct GroupRecord {
        unsigned n_ref;
        UserRecordMask mask;
        bool incomplete;

        char *group_name;
        char *realm;
        char *group_name_and_realm_auto;
        vx_id128_t uuid;
        char *description;
        UserDisposition disposition;
        uint64_t last_change_usec;
        gid_t gid;
        char **members;
        char *service;
        char **administrators;
        char **hashed_password; // erased on free

        vx_json_variant *json;
} GroupRecord;

#ifdef __cplusplus
extern "C" {
#endif

// Every member unset, one reference; NULL when out of memory.
GroupRecord *group_record_new(void);
GroupRecord *group_record_ref(GroupRecord *h);
GroupRecord *group_record_unref(GroupRecord *h);
void group_record_unrefp(GroupRecord **h);

// Loads v into the empty record h. Requiring the secret or privileged section is refused
// (-EINVAL); otherwise the errors of user_record_load(). A failure leaves h to be released.
int group_record_load(GroupRecord *h, vx_json_variant *v, UserRecordLoadFlags load_flags);
// Builds the JSON with the vx_json_build() language and loads it with every section allowed.
int group_record_build(GroupRecord **ret, ...);
int group_record_clone(GroupRecord *h, UserRecordLoadFlags flags, GroupRecord **ret);

const char *group_record_group_name_and_realm(GroupRecord *h) _pure_;
bool group_record_matches_group_name(const GroupRecord *g, const char *name) _pure_;
// The disposition member, else the one the gid implies; -EINVAL without a valid gid.
UserDisposition group_record_disposition(GroupRecord *h) _pure_;
bool group_record_match(GroupRecord *h, const UserDBMatch *match);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedGroupRecord = Owned<GroupRecord, group_record_unref>;
#endif
