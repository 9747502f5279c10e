// Timestamp parsing in every accepted form and time-zone names: checking, the local zone, the zone list.
#pragma once

#include "time-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// A point in time on CLOCK_REALTIME, with an optional trailing "UTC", numeric offset, local zone
// abbreviation or zone name. Returns 0, -EINVAL for malformed or out-of-range text, -ERANGE from the
// calendar conversion, -ENOMEM, or the fork or mapping error of parsing in another zone. ret may be NULL.
int parse_timestamp(const char *t, usec_t *ret);

// Returns 0 when name is a zone name backed by a zone file (or "UTC"); -EINVAL for a malformed name,
// -ENAMETOOLONG, -EBADMSG for a file without the zone magic, or the open/read error. Logs at level.
int verify_timezone(const char *name, int level);

// The local zone named by the /etc/localtime link; "UTC" without a link. Returns 0, -EINVAL for a link
// outside the zone database, or the read error.
int get_timezone(char **ret);

// All zone names the database lists, sorted, without duplicates, always with "UTC". A missing database
// is not an error. Returns 0, or the open/read error.
int get_timezones(char ***ret);

#ifdef __cplusplus
}
#endif
