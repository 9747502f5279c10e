// Syslog level and facility names, and the priority prefix of syslog lines.
#pragma once

#include <stdbool.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

const char *log_level_to_string(int level) _const_;
// A level name, or a number of at most 7; -EINVAL otherwise (also for NULL).
int log_level_from_string(const char *s) _pure_;
// Returns 0, -ERANGE for a level outside 0..7, or -ENOMEM.
int log_level_to_string_alloc(int level, char **ret);
bool log_level_is_valid(int level) _const_;

// Facilities are unshifted here: 0 is "kern", 16 "local0".
const char *log_facility_unshifted_to_string(int facility) _const_;
// A facility name, or a number below 128; -EINVAL otherwise (also for NULL).
int log_facility_unshifted_from_string(const char *s) _pure_;
// The name, or the number as text for facilities without one. Returns 0, -ERANGE for a facility
// outside 0..127, or -ENOMEM.
int log_facility_unshifted_to_string_alloc(int facility, char **ret);
bool log_facility_unshifted_is_valid(int facility) _const_;

// Consumes a "<N>" prefix at *p. With with_facility, N (up to three digits) replaces *priority;
// without it N must be at most 7 and replaces only the level bits. Returns 1 when a prefix was
// consumed, 0 (nothing changed) otherwise.
int syslog_parse_priority(const char **p, int *priority, bool with_facility);

// A log namespace name: a file name of at most 222 characters that is a safe unit instance
// string without glob characters.
bool log_namespace_name_valid(const char *s) _pure_;

#ifdef __cplusplus
}
#endif
