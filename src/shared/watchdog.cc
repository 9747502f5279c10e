// The hardware watchdog: opening and probing the device, its timeout and pretimeout with the
// pretimeout governor, when pings are due, and disarming on close.
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "path-util.h"
#include "string-util.h"
#include "time-format.h"

namespace {

// Drives one process-wide watchdog device through a replaceable ioctl function, with the state
// kept in the variables below. Setting up or pinging a closed watchdog runs watchdog_open(), which
// finds the device and calls update_timeout(); that programs the timeout, then the pretimeout,
// enables the card and sends the first ping. Later pings are spaced by the effective timeout,
// which watchdog_ping() and watchdog_runtime_wait() share. A nonzero timeout with a closed device
// means that the watchdog is still wanted, and the next ping opens it again.
int kernel_ioctl(int fd, unsigned long request, void *arg) {
        return ioctl(fd, request, arg);
}

// Device ioctls go through this pointer, so a replacement sees the whole programming sequence. It
// follows the ioctl(2) convention: negative on failure, with the reason in errno.
watchdog_ioctl_t watchdog_ioctl = kernel_ioctl;

char *watchdog_device = nullptr;
// Negative while the device is closed. Functions here test this, not the timeout, to learn whether
// there is a device to talk to.
int watchdog_fd = -EBADF;
// Starts as the caller's request and is replaced by what the driver reports, so it may differ from
// the value asked for.
usec_t watchdog_timeout = 0; // 0: disabled; USEC_INFINITY: the hardware's
// CLOCK_BOOTTIME of the last successful ping; USEC_INFINITY until the device now open has been
// pinged.
usec_t watchdog_last_ping = USEC_INFINITY;
// Set once a pretimeout governor has been read from the device. While it is false,
// effective_timeout() leaves the pretimeout out of account.
bool watchdog_supports_pretimeout = false;
usec_t watchdog_pretimeout = 0; // 0: none; USEC_INFINITY: the device's
char *watchdog_pretimeout_governor = nullptr;

// The device interface counts whole seconds in an int.
int sec_from_usec(usec_t t) {
        // Rounds up, so 1.5 s becomes 2 s and a small nonzero time does not turn into 0. Adding
        // the remainder test after the division avoids the overflow that adding almost a second to
        // a huge t would cause. The cap keeps the result within an int.
        usec_t sec = t / USEC_PER_SEC + (t % USEC_PER_SEC != 0);
        return static_cast<int>(std::min<usec_t>(sec, 4294967));
}

// What pings are spaced by: the time until the pretimeout fires, where one is set.
usec_t effective_timeout(void) {
        // The pretimeout counts back from the end of the timeout: with 60 s and 10 s it fires
        // after 50 s, and pings must come before that. The comparison guards the unsigned
        // subtraction against wrapping.
        if (watchdog_supports_pretimeout && watchdog_timeout != USEC_INFINITY &&
            !IN_SET(watchdog_pretimeout, 0U, USEC_INFINITY) && watchdog_timeout >= watchdog_pretimeout)
                return watchdog_timeout - watchdog_pretimeout;
        return watchdog_timeout;
}

const char *format_span(char buf[FORMAT_TIMESPAN_MAX], usec_t t) {
        return format_timespan(buf, FORMAT_TIMESPAN_MAX, t, 0);
}

// The device's sysfs attribute name, found through the number of the open device node.
int governor_path(char **ret) {
        // With no device open this gives -EBADF, which watchdog_setup_pretimeout_governor() passes
        // on after it has stored the name.
        if (watchdog_fd < 0)
                return -EBADF;
        struct stat st;
        if (fstat(watchdog_fd, &st) < 0)
                return -errno;
        if (!S_ISCHR(st.st_mode))
                return -EBADF;
        char *p;
        if (asprintf(&p, "/sys/dev/char/%u:%u/pretimeout_governor", major(st.st_rdev), minor(st.st_rdev)) < 0)
                return -ENOMEM;
        *ret = p;
        return 0;
}

int set_pretimeout_governor(const char *governor) {
        // No name means that nothing is written and the device keeps the governor it has.
        if (isempty(governor))
                return 0;

        OwnedStr path;
        if (int r = governor_path(path.put()); r < 0)
                return r;
        log_info("Watchdog: setting pretimeout_governor to '%s' via '%s'", governor, path.get());
        int r = write_string_file(path.get(), governor,
                                  WRITE_STRING_FILE_UNBUFFERED | WRITE_STRING_FILE_VERIFY_ON_FAILURE |
                                          WRITE_STRING_FILE_VERIFY_IGNORE_NEWLINE);
        if (r < 0)
                return log_error_errno(r, "Failed to set watchdog pretimeout_governor to '%s': %m", governor);
        return 0;
}

int read_pretimeout_governor(char **ret) {
        OwnedStr path;
        int r = governor_path(path.put());
        if (r >= 0) {
                log_info("Watchdog: reading from %s", path.get());
                r = read_virtual_file(path.get(), 19, ret, nullptr);
        }
        if (r < 0)
                return log_warning_errno(r, "Watchdog: failed to read pretimeout governor: %m");
        // Sysfs ends the value with a newline; without trimming, an attribute with no governor
        // would not look empty to update_pretimeout().
        delete_trailing_chars(*ret, WHITESPACE);
        return 0;
}

// Replaces the wanted pretimeout by the one the device reports, as a driver may adjust what it was
// given. If it cannot be read, 0 is recorded, so pings are then spaced by the full timeout.
void read_pretimeout(void) {
        int sec = 0;
        if (watchdog_ioctl(watchdog_fd, WDIOC_GETPRETIMEOUT, &sec) < 0) {
                int r = -errno;
                watchdog_pretimeout = 0;
                log_full_errno(ERRNO_IS_NOT_SUPPORTED(r) ? LOG_DEBUG : LOG_WARNING, r,
                               "Failed to get watchdog pretimeout value, ignoring: %m");
                return;
        }
        watchdog_pretimeout = static_cast<usec_t>(std::max(sec, 0)) * USEC_PER_SEC;
}

int update_pretimeout(void) {
        // With a timeout or pretimeout of USEC_INFINITY the device's own setting is left alone. A
        // pretimeout of 0 needs programming only if one may have been set before, which the
        // support flag tells.
        if (watchdog_fd < 0 || watchdog_timeout == USEC_INFINITY || watchdog_pretimeout == USEC_INFINITY ||
            (watchdog_pretimeout == 0 && !watchdog_supports_pretimeout))
                return 0;

        // Cleared first, so that a return before a governor is found leaves pings spaced by the
        // full timeout.
        watchdog_supports_pretimeout = false;
        (void) set_pretimeout_governor(watchdog_pretimeout_governor);

        OwnedStr governor;
        if (int r = read_pretimeout_governor(governor.put()); r < 0)
                return r;
        if (isempty(governor.get())) {
                log_warning("Watchdog: no pretimeout governor detected - is the required kernel module loaded?");
                return -EINVAL;
        }
        watchdog_supports_pretimeout = true;

        int timeout_sec = sec_from_usec(watchdog_timeout), pretimeout_sec = sec_from_usec(watchdog_pretimeout);
        int r = 0;
        // Compared in the whole seconds the device will get: a pretimeout of 9.5 s rounds up to 10
        // s and is refused with a timeout of 10 s. The device's current value is then read back,
        // so that the recorded pretimeout matches what is in force.
        if (pretimeout_sec >= timeout_sec) {
                r = log_error_errno(
                        SYNTHETIC_ERRNO(EINVAL), "Cannot set watchdog pretimeout to %is (%s watchdog timeout of %is)",
                        pretimeout_sec, pretimeout_sec == timeout_sec ? "same as" : "longer than", timeout_sec);
                read_pretimeout();
        } else if (watchdog_ioctl(watchdog_fd, WDIOC_SETPRETIMEOUT, &pretimeout_sec) < 0) {
                int k = -errno;
                // Kept for the error message, because the recorded pretimeout is cleared before
                // the message is written.
                usec_t requested = watchdog_pretimeout;
                watchdog_pretimeout = 0;
                if (ERRNO_IS_NOT_SUPPORTED(k)) {
                        log_info("Watchdog does not support pretimeouts.");
                        return 0;
                }
                char buf[FORMAT_TIMESPAN_MAX];
                return log_error_errno(k, "Failed to set watchdog pretimeout to %s: %m", format_span(buf, requested));
        } else
                read_pretimeout();

        if (watchdog_pretimeout != 0) {
                char buf[FORMAT_TIMESPAN_MAX];
                log_info("Watchdog running with a pretimeout of %s with governor '%s'.",
                         format_span(buf, watchdog_pretimeout), governor.get());
        } else
                log_info("Watchdog pretimeout is disabled.");
        return r;
}

int ping_now(void) {
        int unused = 0;
        if (watchdog_ioctl(watchdog_fd, WDIOC_KEEPALIVE, &unused) < 0)
                return log_warning_errno(errno, "Failed to ping hardware watchdog, ignoring: %m");
        // Recorded only after a successful ping, so a failed one does not delay the next attempt.
        // CLOCK_BOOTTIME goes on counting while the system is suspended.
        watchdog_last_ping = now(CLOCK_BOOTTIME);
        return 0;
}

// A driver that reports a timeout of no seconds would leave nothing to space pings by.
int adopt_timeout(int sec) {
        if (sec <= 0)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Watchdog hardware reported a timeout of %is, refusing.", sec);
        watchdog_timeout = static_cast<usec_t>(sec) * USEC_PER_SEC;
        return 0;
}

// Programs an open device from the recorded state. The timeout comes first because
// update_pretimeout() compares the pretimeout with the timeout actually in force. A pretimeout
// failure is not passed on: the watchdog runs without it.
int update_timeout(void) {
        if (watchdog_fd < 0)
                return 0;
        // Callers handle 0, which means disabled, before they get here.
        assert_se(watchdog_timeout > 0);

        char buf[FORMAT_TIMESPAN_MAX];
        bool set = false;
        if (watchdog_timeout != USEC_INFINITY) {
                int sec = sec_from_usec(watchdog_timeout);
                // The driver writes the timeout it really chose back into sec. Asked for 90 s,
                // hardware limited to 60 s may answer 60, and pings must then follow the 60.
                if (watchdog_ioctl(watchdog_fd, WDIOC_SETTIMEOUT, &sec) >= 0) {
                        if (int r = adopt_timeout(sec); r < 0)
                                return r;
                        set = true;
                } else {
                        int r = -errno;
                        if (!ERRNO_IS_NOT_SUPPORTED(r))
                                return log_error_errno(r, "Failed to set watchdog hardware timeout to %s: %m",
                                                       format_span(buf, watchdog_timeout));
                        log_info("Modifying watchdog hardware timeout is not supported, reusing the programmed "
                                 "timeout.");
                        // The requested value is not in force, so it is dropped and the query
                        // below asks the device for its programmed timeout.
                        watchdog_timeout = USEC_INFINITY;
                }
        }

        if (!set) {
                int sec = 0;
                if (watchdog_ioctl(watchdog_fd, WDIOC_GETTIMEOUT, &sec) >= 0) {
                        if (int r = adopt_timeout(sec); r < 0)
                                return r;
                } else {
                        int r = -errno;
                        if (!ERRNO_IS_NOT_SUPPORTED(r))
                                return log_error_errno(r, "Failed to query watchdog hardware timeout: %m");
                        log_info("Reading watchdog hardware timeout is not supported, reusing the configured "
                                 "timeout.");
                }
        }

        (void) update_pretimeout();

        int flags = WDIOS_ENABLECARD;
        // A driver without this option is accepted, as opening the device commonly starts the
        // timer already.
        if (watchdog_ioctl(watchdog_fd, WDIOC_SETOPTIONS, &flags) < 0) {
                int r = -errno;
                if (!ERRNO_IS_NOT_SUPPORTED(r))
                        return log_warning_errno(r, "Failed to enable hardware watchdog, ignoring: %m");
                log_debug_errno(r, "Failed to enable hardware watchdog, ignoring: %m");
        }

        log_info("Watchdog running with a hardware timeout of %s.", format_span(buf, watchdog_timeout));
        // The first ping starts a full period from now and gives later pings a time to count from.
        return ping_now();
}

// Closes the device; the timeout stays, so that the next set-up or ping opens it again.
void close_device(bool disarm) {
        if (watchdog_fd < 0)
                return;
        // Disabling may fail or be unsupported, so the magic character is written in either case.
        // Without disarm neither step is taken and the hardware keeps running.
        if (disarm) {
                int flags = WDIOS_DISABLECARD;
                if (watchdog_ioctl(watchdog_fd, WDIOC_SETOPTIONS, &flags) < 0)
                        log_warning_errno(errno, "Failed to disable hardware watchdog, ignoring: %m");
                // The magic close character: without it the driver keeps counting down after the close.
                for (;;) {
                        if (write(watchdog_fd, "V", 1) > 0)
                                break;
                        // An interrupted write is tried again; after another error the device is
                        // closed nonetheless.
                        if (errno != EINTR) {
                                log_warning_errno(errno, "Failed to disarm watchdog timer, ignoring: %m");
                                break;
                        }
                }
        }
        watchdog_fd = safe_close(watchdog_fd);
}

// Opens the device if it is closed and brings it fully into service. The caller must have set a
// nonzero timeout, which update_timeout() asserts. Once the device is open the timer may be
// running, so the error paths from there on disarm before closing; otherwise a failed set-up could
// reset the machine.
int watchdog_open(void) {
        if (watchdog_fd >= 0)
                return 0;

        static const char *const automatic[] = {"/dev/watchdog0", "/dev/watchdog"};
        // Automatic selection stores the path it opened in watchdog_device. Treating both standard
        // names as automatic keeps the fallback between them working when the device is opened
        // again.
        bool is_auto = !watchdog_device || path_equal(watchdog_device, "/dev/watchdog") ||
                       path_equal(watchdog_device, "/dev/watchdog0");
        const char *const configured[] = {watchdog_device};
        const char *const *begin = is_auto ? automatic : configured;
        size_t n = is_auto ? ELEMENTSOF(automatic) : 1;

        for (size_t i = 0; i < n && watchdog_fd < 0; i++) {
                int fd = open(begin[i], O_WRONLY | O_CLOEXEC);
                if (fd < 0) {
                        // A missing node moves on to the next candidate. Another error, such as a
                        // busy device, ends the search instead of falling through to a different
                        // path.
                        if (errno == ENOENT)
                                continue;
                        return log_debug_errno(errno, "Failed to open watchdog device %s: %m", begin[i]);
                }
                watchdog_fd = fd;
                // The comparison also matters for a configured path: begin[i] is then
                // watchdog_device itself, which must not be freed while it is being copied.
                if (!streq_ptr(watchdog_device, begin[i]) && free_and_strdup(&watchdog_device, begin[i]) < 0) {
                        close_device(true);
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOMEM), "Failed to remember the watchdog device: %m");
                }
        }
        if (watchdog_fd < 0) {
                log_debug("Failed to open watchdog device %s.", watchdog_device ?: "auto");
                return -ENOENT;
        }

        // An earlier ping went to a previous opening and says nothing about this one's countdown.
        watchdog_last_ping = USEC_INFINITY;
        struct watchdog_info ident = {};
        if (watchdog_ioctl(watchdog_fd, WDIOC_GETSUPPORT, &ident) < 0)
                log_debug_errno(errno, "Hardware watchdog %s does not support WDIOC_GETSUPPORT ioctl, ignoring: %m",
                                watchdog_device);
        else // the identity need not be terminated
                log_info("Using hardware watchdog '%.*s', version %x, device %s",
                         static_cast<int>(sizeof ident.identity), reinterpret_cast<const char *>(ident.identity),
                         ident.firmware_version, watchdog_device);

        if (int r = update_timeout(); r < 0) {
                close_device(true);
                return r;
        }
        return 0;
}

} // namespace

int watchdog_set_device(const char *path) {
        // The comparison is with the stored path, which automatic selection may have replaced by
        // the one it opened.
        if (streq_ptr(path, watchdog_device))
                return 0;
        // The new path is stored before the old device is closed, so running out of memory leaves
        // the running watchdog untouched. The timeout survives the close, and the next ping
        // therefore opens the new device.
        if (int r = free_and_strdup(&watchdog_device, path); r < 0)
                return r;
        close_device(true);
        return 1;
}

const char *watchdog_get_device(void) {
        return watchdog_device;
}

int watchdog_setup(usec_t timeout) {
        if (timeout == 0) {
                watchdog_close(true);
                return 0;
        }
        if (watchdog_fd < 0) {
                // Stays recorded if opening fails, so later calls of watchdog_ping() try to open
                // the device again.
                watchdog_timeout = timeout;
                return watchdog_open();
        }
        // The comparison is with the adopted timeout: if 90 s was requested and the driver chose
        // 60 s, asking for 60 s does nothing, while asking for 90 s programs the device again.
        if (timeout == watchdog_timeout || timeout == USEC_INFINITY)
                return 0;

        // update_timeout() reads the new value from the global, so the old one is kept here to put
        // back on failure.
        usec_t previous = watchdog_timeout;
        watchdog_timeout = timeout;
        int r = update_timeout();
        if (r < 0)
                watchdog_timeout = previous;
        return r;
}

int watchdog_setup_pretimeout(usec_t timeout) {
        // An equal value is skipped only with the device open. While it is closed the value is
        // just recorded, and update_timeout() applies it once the device is opened.
        if (timeout == USEC_INFINITY || (watchdog_fd >= 0 && timeout == watchdog_pretimeout))
                return 0;
        watchdog_pretimeout = timeout;
        return update_pretimeout();
}

int watchdog_setup_pretimeout_governor(const char *governor) {
        // Stored before it is written, because update_pretimeout() writes it again whenever it
        // programs a pretimeout.
        if (int r = free_and_strdup(&watchdog_pretimeout_governor, governor); r < 0)
                return r;
        return set_pretimeout_governor(watchdog_pretimeout_governor);
}

int watchdog_ping(void) {
        if (watchdog_timeout == 0)
                return 0;
        // Opening ends with a ping of its own, so none is needed afterwards.
        if (watchdog_fd < 0)
                return watchdog_open();

        usec_t n = now(CLOCK_BOOTTIME);
        // Limits how often a busy caller reaches the hardware: with an effective timeout of 50 s,
        // a call within 12.5 s of the last ping does nothing. The order test keeps the unsigned
        // difference from wrapping.
        if (timestamp_is_set(watchdog_last_ping) && n >= watchdog_last_ping &&
            n - watchdog_last_ping < effective_timeout() / 4)
                return 0;
        return ping_now();
}

// Aims at half the effective timeout after the last ping: 25 s for 50 s, which leaves the other
// half as margin. That is beyond the quarter within which watchdog_ping() skips, so a caller that
// sleeps this long does ping on waking.
usec_t watchdog_runtime_wait(void) {
        usec_t t = effective_timeout();
        if (!timestamp_is_set(t))
                return USEC_INFINITY;
        if (!timestamp_is_set(watchdog_last_ping))
                return t / 2;
        // The subtraction stops at 0 when the ping is already overdue, so the caller does not
        // sleep.
        return usec_sub_unsigned(usec_add(watchdog_last_ping, t / 2), now(CLOCK_BOOTTIME));
}

usec_t watchdog_get_last_ping(clockid_t clock) {
        if (!timestamp_is_set(watchdog_last_ping))
                return USEC_INFINITY;
        // The stored time is on CLOCK_BOOTTIME and is converted for callers that use another
        // clock.
        return map_clock_usec(watchdog_last_ping, CLOCK_BOOTTIME, clock);
}

void watchdog_close(bool disarm) {
        // Clearing the timeout is what separates this from close_device(): with it at 0,
        // watchdog_ping() does nothing instead of opening the device again.
        watchdog_timeout = 0;
        close_device(disarm);
}

void watchdog_set_ioctl(watchdog_ioctl_t f) {
        watchdog_ioctl = f ?: kernel_ioctl;
}
