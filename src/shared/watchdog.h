// The hardware watchdog: the device kept armed by the service manager and pinged from its main loop,
// so that the machine resets when the manager hangs. One process-wide state, for one thread.
#pragma once

#include <stdbool.h>
#include <time.h>

#include "time-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// The device to use; NULL, "/dev/watchdog" and "/dev/watchdog0" mean the first of "/dev/watchdog0" and
// "/dev/watchdog" that exists. Returns 1 when the path changed (an open device is then disarmed and
// closed, and the next set-up or ping opens the new one), 0 if not, or -ENOMEM.
int watchdog_set_device(const char *path);
// The configured device, or the one automatic selection opened; NULL before either.
const char *watchdog_get_device(void);

// Arms the watchdog with timeout (USEC_INFINITY: whatever the hardware has), opening the device when it
// is closed; 0 disarms and closes it. Returns 0; -ENOENT when no device exists; or the error of opening
// or programming the device, after which a device just opened is disarmed and closed again and a
// changed timeout of an open device is restored.
int watchdog_setup(usec_t timeout);
// The pretimeout (0: none; USEC_INFINITY: keep the device's), programmed at once when the device is
// open. Returns 0; -EINVAL when it is not shorter than the timeout (the device's own is read back) or
// no pretimeout governor is loaded; or the error of reading the governor or setting the pretimeout.
int watchdog_setup_pretimeout(usec_t timeout);
// The governor selected before a pretimeout is programmed (NULL or "": the kernel's choice), written to
// the device at once. Returns 0, -EBADF while no device is open (the name is kept for later), -ENOMEM,
// or the error of writing it.
int watchdog_setup_pretimeout_governor(const char *governor);

// Pings the device unless the last ping is less than a quarter of the effective timeout (the timeout
// less the pretimeout) ago; opens it when it is closed and the watchdog armed. Returns 0 or the error
// of opening or pinging.
int watchdog_ping(void);
// How long the caller may sleep before the next ping is due: USEC_INFINITY when nothing is armed.
usec_t watchdog_runtime_wait(void);
// The time of the last ping on clock, or USEC_INFINITY for none.
usec_t watchdog_get_last_ping(clockid_t clock);

// Forgets the timeout and closes the device; with disarm, the device is disabled first and told with
// the magic close character that the close is intended, else it keeps counting down.
void watchdog_close(bool disarm);

// The ioctl(2) through which the device is driven (-1 and errno on failure); NULL restores the
// kernel's. Lets tests script a device.
typedef int (*watchdog_ioctl_t)(int fd, unsigned long request, void *arg);
void watchdog_set_ioctl(watchdog_ioctl_t f);

#ifdef __cplusplus
}
#endif
