// User and group records shown as a column of labelled lines, for the tools that inspect accounts.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "group-record.h"
#include "user-record.h"

#ifdef __cplusplus
extern "C" {
#endif

// The colour of a home-directory state word: grey, green or yellow for the known words ("" for them
// with colours off), NULL for any other.
const char *user_record_state_color(const char *state);

// Prints the record on standard output; with resolve_groups the primary and auxiliary groups (users) or
// the members (groups) are looked up in the user database. Never fails: lookup errors are shown.
void user_record_show(UserRecord *hr, bool resolve_groups);
void group_record_show(GroupRecord *gr, bool resolve_groups);

// The " TMP Limit:"-style line of a tmpfs limit pair, scale being the effective one; nothing when the
// pair is unset.
void show_tmpfs_limit(const char *name, const TmpfsLimit *limit, uint32_t scale);
// The field lists users may change themselves: "none" without any, "disabled by administrator" for an
// empty one, the names grey when they are the defaults (own_list NULL).
void dump_self_modifiable(const char *heading, char **own_list, char **effective_list);

#ifdef __cplusplus
}
#endif
