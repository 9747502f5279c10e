// Process resource limits: their names, the text form of limit values, and applying them as closely as
// the process is allowed to.
#pragma once

#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

// The number of resources the kernel has limits for.
#define _RLIMIT_MAX RLIMIT_NLIMITS

#ifdef __cplusplus
extern "C" {
#endif

// "NOFILE" and the like; NULL outside 0 to 15.
const char *rlimit_to_string(int resource);
// The resource named exactly s ("NOFILE"), or -EINVAL.
int rlimit_from_string(const char *s);
// As rlimit_from_string(), also accepting the names with an "RLIMIT_" or "Limit" prefix.
int rlimit_from_string_harder(const char *s);

// A soft value, or soft and hard separated by ":", each in the resource's unit. Returns 0, -EINVAL
// for malformed text or an unknown resource, -ERANGE, or -EILSEQ when soft exceeds hard; *ret is
// untouched on failure.
int rlimit_parse(int resource, const char *val, struct rlimit *ret);
// One value in the resource's unit. Returns 0, -EINVAL or -ERANGE.
int rlimit_parse_one(int resource, const char *val, uint64_t *ret);
// The value parsers: a number, a byte size, seconds (rounded up), microseconds, and a nice level
// ("+n" and "-n" as nice levels, a bare number as the kernel's 0 to 40). All but the nice parser
// take "infinity". Return 0, -EINVAL or -ERANGE.
int rlimit_parse_u64(const char *val, uint64_t *ret);
int rlimit_parse_size(const char *val, uint64_t *ret);
int rlimit_parse_sec(const char *val, uint64_t *ret);
int rlimit_parse_usec(const char *val, uint64_t *ret);
int rlimit_parse_nice(const char *val, uint64_t *ret);
// The text rlimit_parse() reads back: "infinity", "soft", or "soft:hard". Returns 0 or -ENOMEM.
int rlimit_format(const struct rlimit *rl, char **ret);

// Copies the set entries of source into new records in target, whose old pointers are overwritten, not
// freed. Returns 0, or -ENOMEM with target untouched.
int rlimit_copy_all(struct rlimit *target[_RLIMIT_MAX], struct rlimit *const source[_RLIMIT_MAX]);
// Frees every entry and clears it.
void rlimit_free_all(struct rlimit *rl[_RLIMIT_MAX]);

// Sets the limit, or when raising the hard limit is refused the closest one the current hard limit
// allows. Returns 0 or -errno.
int setrlimit_closest(int resource, const struct rlimit *rlim);
// setrlimit_closest() for every set entry in order; stops at the first failure, storing its resource in
// *which_failed (-1 on success; may be NULL). Returns 0 or the error.
int setrlimit_closest_all(struct rlimit *const rlim[_RLIMIT_MAX], int *which_failed);

// Sets both open-file limits to limit (negative: the kernel's nr_open), at least 3. Returns 0 or -errno.
int rlimit_nofile_bump(int limit);
// Lowers the open-file soft limit to 1024 for programs that still use select(). Returns 1 when it did,
// 0 when nothing had to change, or -errno.
int rlimit_nofile_safe(void);

// The limits of process pid (0: ours), from its limits file when we may not ask the kernel. Returns 0,
// -EPERM when neither works, -ENOTRECOVERABLE when the file lacks the resource, or -errno.
int pid_getrlimit(pid_t pid, int resource, struct rlimit *ret);

#ifdef __cplusplus
}
#endif
