// The hardware watchdog against a scripted driver: the device calls go to the driver below, the device
// node is a real one (a character device or a FIFO that shows what is written), and the pretimeout
// governor lives in a scratch /sys, all inside a sandbox with a /dev of its own.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "sandbox.h"
#include "time-util.h"
#include "watchdog.h"

namespace {

// A watchdog driver as scripted: the hardware's timeout and pretimeout, the errno each request fails
// with (0: it works), and what was asked of it.
struct Driver {
        int timeout = 60, pretimeout = 0;
        std::map<unsigned long, int> fails;
        unsigned keepalives = 0;
        std::vector<int> options;
        std::vector<int> set_timeouts;

        int handle(unsigned long request, void *arg) {
                if (auto f = fails.find(request); f != fails.end() && f->second != 0) {
                        errno = f->second;
                        return -1;
                }
                int *v = static_cast<int *>(arg);
                switch (request) {
                case WDIOC_GETSUPPORT: {
                        auto *info = static_cast<watchdog_info *>(arg);
                        *info = {};
                        info->firmware_version = 7;
                        memcpy(info->identity, "scripted watchdog", 17);
                        return 0;
                }
                case WDIOC_SETTIMEOUT:
                        set_timeouts.push_back(*v);
                        timeout = *v;
                        return 0;
                case WDIOC_GETTIMEOUT:
                        *v = timeout;
                        return 0;
                case WDIOC_SETPRETIMEOUT:
                        pretimeout = *v;
                        return 0;
                case WDIOC_GETPRETIMEOUT:
                        *v = pretimeout;
                        return 0;
                case WDIOC_SETOPTIONS:
                        options.push_back(*v);
                        return 0;
                case WDIOC_KEEPALIVE:
                        keepalives++;
                        return 0;
                }
                errno = ENOTTY;
                return -1;
        }
};

Driver *driver;

int scripted_ioctl(int, unsigned long request, void *arg) {
        return driver->handle(request, arg);
}

// The device node the tests open: the null device's number, under a name of our own.
constexpr char kDevice[] = "/dev/wd-test";
const std::string kGovernor = "/sys/dev/char/1:3/pretimeout_governor";

// Runs body in a sandbox with the scripted driver, the device node, and governor (nullptr: no
// attribute) as the content of the pretimeout governor attribute.
void with_driver(Driver &d, const char *governor, const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        o.net_ns = false;
        o.private_dev = true;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                ASSERT_EQ(mknod(kDevice, S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
                ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                if (governor) {
                        vxtest::make_dirs("/sys/dev/char/1:3");
                        vxtest::write_file(kGovernor, governor);
                }
                driver = &d;
                watchdog_set_ioctl(scripted_ioctl);
                body();
        });
}

// The runtime wait right after a ping is half the effective timeout, less what has passed since.
void expect_wait_near(usec_t half) {
        usec_t w = watchdog_runtime_wait();
        EXPECT_LE(w, half);
        EXPECT_GT(w, half - 2 * USEC_PER_SEC);
}

TEST(Watchdog, NoDevice) {
        Driver d;
        with_driver(d, nullptr, [&] {
                for (const char *device : {(const char *) nullptr, "/dev/watchdog", "/dev//watchdog0"}) {
                        SCOPED_TRACE(device ? device : "auto");
                        EXPECT_EQ(watchdog_set_device(device) >= 0, true);
                        EXPECT_EQ(watchdog_setup(30 * USEC_PER_SEC), -ENOENT);
                        // The open is retried by every ping; meanwhile the wait is half the timeout.
                        EXPECT_EQ(watchdog_runtime_wait(), 15 * USEC_PER_SEC);
                        EXPECT_EQ(watchdog_ping(), -ENOENT);
                }
                EXPECT_EQ(watchdog_set_device("/dev/not-there"), 1);
                EXPECT_EQ(watchdog_setup(USEC_INFINITY), -ENOENT);
                EXPECT_EQ(d.keepalives, 0u);
                EXPECT_EQ(watchdog_get_last_ping(CLOCK_MONOTONIC), USEC_INFINITY);

                watchdog_close(true);
                EXPECT_EQ(watchdog_runtime_wait(), USEC_INFINITY);
                EXPECT_EQ(watchdog_ping(), 0);
        });
}

TEST(Watchdog, PingsAQuarterOfTheEffectiveTimeoutApart) {
        Driver d;
        with_driver(d, "panic\n", [&] {
                ASSERT_EQ(watchdog_set_device(kDevice), 1);
                ASSERT_EQ(watchdog_setup_pretimeout_governor("noop"), -EBADF); // kept for later
                ASSERT_EQ(watchdog_setup_pretimeout(10 * USEC_PER_SEC), 0);    // nothing while closed
                usec_t before = now(CLOCK_BOOTTIME);
                ASSERT_EQ(watchdog_setup(30 * USEC_PER_SEC), 0);
                EXPECT_EQ(d.set_timeouts, std::vector<int>{30});
                EXPECT_EQ(d.pretimeout, 10);
                EXPECT_EQ(d.options, std::vector<int>{WDIOS_ENABLECARD});
                // The attribute file keeps what a longer name left behind it; the kernel's would not.
                EXPECT_TRUE(vxtest::read_file(kGovernor).starts_with("noop\n"));
                EXPECT_EQ(d.keepalives, 1u);
                usec_t last = watchdog_get_last_ping(CLOCK_BOOTTIME);
                EXPECT_GE(last, before);
                EXPECT_LE(last, now(CLOCK_BOOTTIME));

                // 30 s less 10 s of pretimeout: a ping is due within 10 s, and none sooner than 5 s.
                expect_wait_near(10 * USEC_PER_SEC);
                EXPECT_EQ(watchdog_ping(), 0);
                EXPECT_EQ(d.keepalives, 1u);

                // Without the pretimeout, a one-second timeout: a quarter of a second later the next ping goes out.
                ASSERT_EQ(watchdog_setup_pretimeout(0), 0);
                EXPECT_EQ(d.pretimeout, 0);
                ASSERT_EQ(watchdog_setup(USEC_PER_SEC / 2), 0); // rounded up to whole seconds
                EXPECT_EQ(d.set_timeouts.back(), 1);
                EXPECT_EQ(d.keepalives, 2u); // reprogramming pings at once
                last = watchdog_get_last_ping(CLOCK_BOOTTIME);
                EXPECT_EQ(watchdog_ping(), 0);
                EXPECT_EQ(d.keepalives, 2u);
                usec_t due = last + USEC_PER_SEC / 4;
                struct timespec ts = {.tv_sec = static_cast<time_t>(due / USEC_PER_SEC),
                                      .tv_nsec = static_cast<long>(due % USEC_PER_SEC * 1000)};
                while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                EXPECT_EQ(watchdog_ping(), 0);
                EXPECT_EQ(d.keepalives, 3u);
                EXPECT_LE(watchdog_runtime_wait(), USEC_PER_SEC / 2);

                // Far beyond what the device interface counts: capped.
                ASSERT_EQ(watchdog_setup(10000000 * USEC_PER_SEC), 0);
                EXPECT_EQ(d.set_timeouts.back(), 4294967);
        });
}

TEST(Watchdog, TheHardwareTimeoutIsAdoptedWhereItCannotBeSet) {
        struct {
                const char *what;
                usec_t timeout;
                int set_fails;
                int get_fails;
                int r;
                usec_t wait;
                int hardware = 45;
        } cases[] = {
                {"setting not supported", 30 * USEC_PER_SEC, ENOTTY, 0, 0, 45 * USEC_PER_SEC / 2},
                {"keep the hardware's", USEC_INFINITY, 0, 0, 0, 45 * USEC_PER_SEC / 2},
                {"neither supported", 30 * USEC_PER_SEC, EOPNOTSUPP, ENOTTY, 0, USEC_INFINITY},
                {"setting fails", 30 * USEC_PER_SEC, EIO, 0, -EIO, 15 * USEC_PER_SEC},
                {"reading fails", USEC_INFINITY, 0, EIO, -EIO, USEC_INFINITY},
                // Nothing to space pings by: refused rather than taken for "disabled".
                {"the hardware reports no seconds", USEC_INFINITY, 0, 0, -EINVAL, USEC_INFINITY, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                Driver d;
                d.timeout = c.hardware;
                d.fails[WDIOC_SETTIMEOUT] = c.set_fails;
                d.fails[WDIOC_GETTIMEOUT] = c.get_fails;
                with_driver(d, nullptr, [&] {
                        ASSERT_EQ(watchdog_set_device(kDevice), 1);
                        EXPECT_EQ(watchdog_setup(c.timeout), c.r);
                        if (c.timeout == USEC_INFINITY) {
                                EXPECT_TRUE(d.set_timeouts.empty());
                        }
                        if (c.r == 0) {
                                EXPECT_EQ(d.keepalives, 1u);
                                if (c.wait != USEC_INFINITY) {
                                        expect_wait_near(c.wait);
                                } else {
                                        EXPECT_EQ(watchdog_runtime_wait(), USEC_INFINITY);
                                }
                        } else {
                                // Disarmed and closed again; the timeout is kept for the next try.
                                EXPECT_EQ(d.options, std::vector<int>{WDIOS_DISABLECARD});
                                EXPECT_EQ(d.keepalives, 0u);
                                EXPECT_EQ(watchdog_runtime_wait(), c.wait);
                        }
                });
        }
}

TEST(Watchdog, PretimeoutNotShorterThanTheTimeoutIsRefused) {
        struct {
                const char *what;
                const char *governor;
                usec_t pretimeout;
                int set_pretimeout_fails;
                int r;
                int device_pretimeout; // after the call
                usec_t wait;
        } cases[] = {
                {"same as", "panic\n", 10 * USEC_PER_SEC, 0, -EINVAL, 3, 7 * USEC_PER_SEC / 2},
                {"longer than", "panic", 11 * USEC_PER_SEC, 0, -EINVAL, 3, 7 * USEC_PER_SEC / 2},
                {"shorter", "panic", 4 * USEC_PER_SEC, 0, 0, 4, 3 * USEC_PER_SEC},
                {"rounded up", "panic", 3 * USEC_PER_SEC + 1, 0, 0, 4, 3 * USEC_PER_SEC},
                {"no governor loaded", "\n", 4 * USEC_PER_SEC, 0, -EINVAL, 3, 5 * USEC_PER_SEC},
                {"not supported", "panic", 4 * USEC_PER_SEC, ENOTTY, 0, 3, 5 * USEC_PER_SEC},
                {"setting fails", "panic", 4 * USEC_PER_SEC, EIO, -EIO, 3, 5 * USEC_PER_SEC},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                Driver d;
                d.pretimeout = 3;
                d.fails[WDIOC_SETPRETIMEOUT] = c.set_pretimeout_fails;
                with_driver(d, c.governor, [&] {
                        ASSERT_EQ(watchdog_set_device(kDevice), 1);
                        ASSERT_EQ(watchdog_setup(10 * USEC_PER_SEC), 0);
                        EXPECT_EQ(watchdog_setup_pretimeout(c.pretimeout), c.r);
                        EXPECT_EQ(d.pretimeout, c.device_pretimeout);
                        expect_wait_near(c.wait);
                });
        }
}

TEST(Watchdog, DisarmingWritesTheMagicCharacter) {
        Driver d;
        with_driver(d, nullptr, [&] {
                ASSERT_EQ(mkfifo("/dev/wd-fifo", 0600), 0);
                OwnedFd reader{open("/dev/wd-fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
                ASSERT_GE(reader.get(), 0);
                auto written = [&] {
                        char buf[16];
                        ssize_t n = read(reader.get(), buf, sizeof buf);
                        return n > 0 ? std::string(buf, n) : std::string();
                };

                ASSERT_EQ(watchdog_set_device("/dev/wd-fifo"), 1);
                ASSERT_EQ(watchdog_setup(10 * USEC_PER_SEC), 0);
                watchdog_close(false); // keeps counting down
                EXPECT_EQ(written(), "");
                EXPECT_EQ(d.options, std::vector<int>{WDIOS_ENABLECARD});
                EXPECT_EQ(watchdog_ping(), 0); // nothing armed any more
                EXPECT_EQ(d.keepalives, 1u);

                ASSERT_EQ(watchdog_setup(10 * USEC_PER_SEC), 0);
                ASSERT_EQ(watchdog_setup(0), 0);
                EXPECT_EQ(written(), "V");
                EXPECT_EQ(d.options.back(), WDIOS_DISABLECARD);

                // A new device path disarms the open one; the next ping opens the new one.
                ASSERT_EQ(watchdog_setup(10 * USEC_PER_SEC), 0);
                EXPECT_EQ(watchdog_set_device("/dev/wd-fifo"), 0);
                EXPECT_EQ(watchdog_set_device(kDevice), 1);
                EXPECT_EQ(written(), "V");
                unsigned before = d.keepalives;
                EXPECT_EQ(watchdog_ping(), 0);
                EXPECT_EQ(d.keepalives, before + 1);
                EXPECT_STREQ(watchdog_get_device(), kDevice);

                // A failing disable still writes the character.
                ASSERT_EQ(watchdog_set_device("/dev/wd-fifo"), 1);
                ASSERT_EQ(watchdog_ping(), 0);
                d.fails[WDIOC_SETOPTIONS] = EIO;
                watchdog_close(true);
                EXPECT_EQ(written(), "V");
        });
}

} // namespace
