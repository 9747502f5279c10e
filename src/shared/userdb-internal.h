// The state of one user database lookup, shared by the query core and the lookups built on it; not
// part of the interface.
#pragma once

#include "hashmap.h"
#include "userdb.h"
#include "vexmora/vx-event.h"

struct UserDBIterator {
        LookupWhat what;
        UserDBFlags flags;
        Set *links; // owned connections, keyed by pointer
        const char *method;
        vx_json_variant *query;
        bool more : 1;
        bool nss_covered : 1;
        bool nss_iterating : 1;
        bool dropin_covered : 1;
        bool synthesize_root : 1;
        bool synthesize_nobody : 1;
        bool nss_blocked : 1;
        char **dropins;
        size_t current_dropin;
        int error; // positive errno
        unsigned n_found;
        vx_event *event;
        UserRecord *found_user;
        GroupRecord *found_group;
        char *found_user_name;
        char *found_group_name;
        char **members_of_group;
        size_t index_members_of_group;
        char *filter_user_name;
        char *filter_group_name;
};
