// The hardware clock's time scale and the kernel's time zone.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Whether the adjtime file at path (NULL: "/etc/adjtime") says the hardware clock keeps local time:
// 1 when its third line is "LOCAL", 0 otherwise (also for a missing or short file), or the read error.
int clock_is_localtime(const char *adjtime_path);
// Tells the kernel the offset of local time from UTC, stored (in minutes east of UTC) in
// ret_minutesdelta when given. Returns 0 or -errno.
int clock_set_timezone(int *ret_minutesdelta);

#ifdef __cplusplus
}
#endif
