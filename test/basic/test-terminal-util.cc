// Terminals: opening them, and the color mode and log colors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "live-child.h"
#include "log.h"
#include "process-util.h"
#include "sandbox.h"
#include "terminal-util.h"

namespace {

// A pseudo-terminal pair; the slave's path is kept for open_terminal().
struct Pty {
        Pty() {
                int m, s;
                char name[128];
                EXPECT_EQ(openpty(&m, &s, name, nullptr, nullptr), 0);
                master.reset(m);
                slave.reset(s);
                path = name;
        }
        OwnedFd master, slave;
        std::string path;
};

TEST(IsattySafe, TerminalsOthersAndHungUpTerminals) {
        Pty pty;
        EXPECT_TRUE(isatty_safe(pty.slave.get()));
        EXPECT_TRUE(isatty_safe(pty.master.get()));

        OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        EXPECT_FALSE(isatty_safe(null.get()));
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd r(p[0]), w(p[1]);
        EXPECT_FALSE(isatty_safe(r.get()));

        // Closing the master hangs the slave up; it stays a terminal.
        pty.master.reset();
        EXPECT_TRUE(isatty_safe(pty.slave.get()));
}

TEST(IsattySafeDeathTest, BadDescriptors) {
        EXPECT_DEATH(isatty_safe(-1), "Assertion 'fd >= 0' failed");

        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 3);
        close(fd);
        EXPECT_DEATH(
                isatty_safe(fd),
                "Assertion 'errno != EBADF \\|\\| IN_SET\\(fd, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO\\)' failed");

        // A closed standard descriptor is no terminal, but no programming error either.
        EXPECT_EXIT(
                {
                        close(STDIN_FILENO);
                        _exit(isatty_safe(STDIN_FILENO) ? 1 : 0);
                },
                ::testing::ExitedWithCode(0), "");
}

TEST(OpenTerminal, OpensTerminalsAboveStdio) {
        Pty pty;
        int fd = open_terminal(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 3);
        EXPECT_TRUE(isatty(fd));
        OwnedFd owned(fd);

        // With stdin closed the new descriptor would land on 0.
        vxtest::run_in_child([&pty] {
                close(STDIN_FILENO);
                int r = open_terminal(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                EXPECT_GE(r, 3);
                EXPECT_TRUE(isatty(r));
                EXPECT_LT(fcntl(STDIN_FILENO, F_GETFD), 0);
        });
}

TEST(OpenTerminal, ErrorsLeaveNoDescriptorOpen) {
        size_t before = vxtest::count_open_fds();
        EXPECT_EQ(open_terminal("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC), -ENOTTY);
        EXPECT_EQ(open_terminal("/proc/self/status", O_RDONLY | O_NOCTTY | O_CLOEXEC), -ENOTTY);
        EXPECT_EQ(open_terminal("/nonexistent/tty", O_RDWR | O_NOCTTY | O_CLOEXEC), -ENOENT);
        EXPECT_EQ(vxtest::count_open_fds(), before);
}

TEST(OpenTerminal, GivesUpOnPersistentEio) {
        // The slave side of a pseudo-terminal that is still locked refuses to open with EIO.
        OwnedFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(master);
        ASSERT_EQ(grantpt(master.get()), 0);
        std::string path = ptsname(master.get());

        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(open_terminal(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), -EIO);
        clock_gettime(CLOCK_MONOTONIC, &end);
        double elapsed = (double) (end.tv_sec - start.tv_sec) + (double) (end.tv_nsec - start.tv_nsec) / 1e9;
        EXPECT_GE(elapsed, 0.95); // 20 pauses of 50 ms between 21 attempts
        EXPECT_LT(elapsed, 5.0);

        ASSERT_EQ(unlockpt(master.get()), 0);
        OwnedFd fd(open_terminal(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(fd);
}

TEST(OpenTerminalDeathTest, RefusedModes) {
        for (int mode : {O_RDWR | O_CREAT, O_PATH, O_RDONLY | O_DIRECTORY, O_RDWR | O_TMPFILE})
                EXPECT_DEATH(open_terminal("/dev/null", mode),
                             "Assertion '\\(mode & \\(O_CREAT\\|O_PATH\\|O_DIRECTORY\\|O_TMPFILE\\)\\) == 0' failed");
}

TEST(GetCtty, PseudoTerminalNoneAndGone) {
        int master, slave;
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        vxtest::Fd m{master}, sl{slave};
        struct stat st;
        ASSERT_EQ(fstat(slave, &st), 0);

        pid_t gone;
        {
                // A session leader that takes the pseudo-terminal as its controlling terminal.
                vxtest::LiveChild child([&] {
                        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
                                abort();
                });
                dev_t devnr = 0;
                char *n = nullptr;
                EXPECT_EQ(get_ctty(child.pid(), &devnr, &n), 0);
                OwnedStr tty{n};
                EXPECT_STREQ(tty.get(), name + strlen("/dev/"));
                EXPECT_EQ(devnr, st.st_rdev);
                EXPECT_EQ(get_ctty_devnr(child.pid(), nullptr), 0);
                gone = child.pid();
        }

        vxtest::LiveChild detached([] {
                if (setsid() < 0)
                        abort();
        });
        EXPECT_EQ(get_ctty(detached.pid(), nullptr, nullptr), -ENXIO);
        EXPECT_EQ(get_ctty(gone, nullptr, nullptr), -ENOENT);
}

TEST(ColorMode, Names) {
        EXPECT_STREQ(color_mode_to_string(COLOR_OFF), "off");
        EXPECT_STREQ(color_mode_to_string(COLOR_24BIT), "24bit");
        EXPECT_EQ(color_mode_to_string(_COLOR_MODE_MAX), nullptr);
        EXPECT_EQ(color_mode_to_string(_COLOR_MODE_INVALID), nullptr);

        struct {
                const char *text;
                ColorMode mode;
        } const cases[] = {
                {"off", COLOR_OFF},        {"16", COLOR_16},
                {"256", COLOR_256},        {"24bit", COLOR_24BIT},
                {"yes", COLOR_24BIT},      {"TRUE", COLOR_24BIT},
                {"0", COLOR_OFF},          {"no", COLOR_OFF},
                {"OFF", COLOR_OFF},        {"24BIT", _COLOR_MODE_INVALID},
                {"", _COLOR_MODE_INVALID}, {"bogus", _COLOR_MODE_INVALID},
        };
        for (const auto &c : cases)
                EXPECT_EQ(color_mode_from_string(c.text), c.mode) << c.text;
        EXPECT_EQ(color_mode_from_string(nullptr), _COLOR_MODE_INVALID);
}

enum class Out { tty, file, dev_null, tty_and_file };

struct ColorCase {
        const char *name;
        Out out;
        const char *term, *colorterm, *vexmora_colors, *no_color; // NULL: unset
        ColorMode expected;
};

class GetColorMode : public ::testing::TestWithParam<ColorCase> {};

TEST_P(GetColorMode, DecidesFromEnvironmentAndStreams) {
        const ColorCase &c = GetParam();
        Pty pty;
        char tmpl[] = "/tmp/test-terminal-util.XXXXXX";
        OwnedFd file(mkostemp(tmpl, O_CLOEXEC));
        ASSERT_TRUE(file);
        unlink(tmpl);

        vxtest::run_in_child([&] {
                int out = c.out == Out::file       ? file.get()
                          : c.out == Out::dev_null ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                                   : pty.slave.get();
                int err = c.out == Out::tty ? pty.slave.get() : c.out == Out::dev_null ? out : file.get();
                ASSERT_GE(dup2(out, STDOUT_FILENO), 0);
                ASSERT_GE(dup2(err, STDERR_FILENO), 0);

                auto set = [](const char *name, const char *v) {
                        if (v)
                                setenv(name, v, 1);
                        else
                                unsetenv(name);
                };
                set("TERM", c.term);
                set("COLORTERM", c.colorterm);
                set("VEXMORA_COLORS", c.vexmora_colors);
                set("NO_COLOR", c.no_color);

                reset_terminal_feature_caches();
                ColorMode m = get_color_mode();
                EXPECT_EQ(m, c.expected);
                // Decided once: later changes of the environment do not matter.
                setenv("VEXMORA_COLORS", m == COLOR_OFF ? "24bit" : "off", 1);
                EXPECT_EQ(get_color_mode(), m);
        });
}

INSTANTIATE_TEST_SUITE_P(
        Cases, GetColorMode,
        ::testing::Values(ColorCase{"colors_yes", Out::tty, "xterm", nullptr, "yes", nullptr, COLOR_24BIT},
                          ColorCase{"colors_0", Out::tty, "xterm", nullptr, "0", nullptr, COLOR_OFF},
                          ColorCase{"colors_16", Out::file, nullptr, nullptr, "16", "1", COLOR_16},
                          ColorCase{"colors_bogus_ignored", Out::tty, "xterm", nullptr, "bogus", nullptr, COLOR_256},
                          ColorCase{"no_color_empty", Out::tty, "xterm", "truecolor", nullptr, "", COLOR_OFF},
                          ColorCase{"truecolor", Out::tty, "xterm", "truecolor", nullptr, nullptr, COLOR_24BIT},
                          ColorCase{"colorterm_24bit", Out::tty, "xterm", "24bit", nullptr, nullptr, COLOR_24BIT},
                          ColorCase{"colorterm_other", Out::tty, "xterm", "yes", nullptr, nullptr, COLOR_256},
                          ColorCase{"plain_tty", Out::tty, "xterm", nullptr, nullptr, nullptr, COLOR_256},
                          ColorCase{"dumb", Out::tty, "dumb", "truecolor", nullptr, nullptr, COLOR_OFF},
                          ColorCase{"term_unset", Out::tty, nullptr, nullptr, nullptr, nullptr, COLOR_OFF},
                          ColorCase{"to_file", Out::file, "xterm", "truecolor", nullptr, nullptr, COLOR_OFF},
                          ColorCase{"to_dev_null", Out::dev_null, "xterm", nullptr, nullptr, nullptr, COLOR_256},
                          ColorCase{"stderr_to_file", Out::tty_and_file, "xterm", nullptr, nullptr, nullptr,
                                    COLOR_OFF}),
        [](const ::testing::TestParamInfo<ColorCase> &p) { return std::string(p.param.name); });

TEST(GetColorModeDeathTest, BadVexmoraColorsIsLoggedOnceDecided) {
        // The message itself goes through the console, which asks for the color mode again.
        EXPECT_EXIT(
                {
                        setenv("VEXMORA_COLORS", "bogus", 1);
                        setenv("TERM", "xterm", 1);
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_DEBUG);
                        log_show_color(true);
                        log_open();
                        reset_terminal_feature_caches();
                        ColorMode m = get_color_mode();
                        _exit(m == COLOR_OFF ? 0 : 1); // stderr is a pipe here
                },
                ::testing::ExitedWithCode(0),
                "Failed to parse \\$VEXMORA_COLORS value 'bogus', ignoring: Invalid argument");
}

TEST(GetColorModeInPid1, LooksAtTermOnly) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_EQ(getpid_cached(), 1);
                OwnedFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
                ASSERT_EQ(dup2(null.get(), STDOUT_FILENO), STDOUT_FILENO);
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                OwnedFd r(p[0]), w(p[1]);
                ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO); // neither a terminal nor /dev/null
                unsetenv("VEXMORA_COLORS");
                unsetenv("NO_COLOR");
                unsetenv("COLORTERM");

                setenv("TERM", "linux", 1);
                reset_terminal_feature_caches();
                EXPECT_EQ(get_color_mode(), COLOR_256);

                setenv("TERM", "dumb", 1);
                reset_terminal_feature_caches();
                EXPECT_EQ(get_color_mode(), COLOR_OFF);
        });
}

TEST(GetenvTerminalIsDumb, UnsetOrDumb) {
        vxtest::run_in_child([] {
                unsetenv("TERM");
                EXPECT_TRUE(getenv_terminal_is_dumb());
                setenv("TERM", "dumb", 1);
                EXPECT_TRUE(getenv_terminal_is_dumb());
                setenv("TERM", "dumber", 1);
                EXPECT_FALSE(getenv_terminal_is_dumb());
                setenv("TERM", "", 1);
                EXPECT_FALSE(getenv_terminal_is_dumb());
        });
}

struct LogColors {
        const char *on = "preset", *off = "preset", *highlight = "preset";
};

LogColors log_colors_in_mode(const char *mode, int priority) {
        setenv("VEXMORA_COLORS", mode, 1);
        reset_terminal_feature_caches();
        LogColors c;
        get_log_colors(priority, &c.on, &c.off, &c.highlight);
        unsetenv("VEXMORA_COLORS");
        reset_terminal_feature_caches();
        return c;
}

TEST(GetLogColors, PerPriorityAndMode) {
        vxtest::run_in_child([&] {
                struct {
                        const char *mode;
                        int priority;
                        const char *on, *off, *highlight;
                } const cases[] = {
                        {"256", LOG_EMERG, "\033[0;1;31m", "\033[0m", "\033[0;1;39m"},
                        {"256", LOG_ERR, "\033[0;1;31m", "\033[0m", "\033[0;1;39m"},
                        {"16", LOG_WARNING, "\033[0;1;33m", "\033[0m", "\033[0;1;39m"},
                        {"256", LOG_WARNING, "\033[0;1;38:5:185m", "\033[0m", "\033[0;1;39m"},
                        {"24bit", LOG_WARNING, "\033[0;1;38:5:185m", "\033[0m", "\033[0;1;39m"},
                        {"256", LOG_NOTICE, "\033[0;1;39m", "\033[0m", "\033[0;1;31m"},
                        {"16", LOG_DEBUG, "\033[0;90m", "\033[0m", "\033[0;1;31m"},
                        {"256", LOG_DEBUG, "\033[0;38;5;245m", "\033[0m", "\033[0;1;31m"},
                        {"off", LOG_ERR, "", "", ""},
                        {"off", LOG_DEBUG, "", "", ""},
                        {"256", LOG_INFO, "preset", "preset", "preset"},
                        {"off", LOG_INFO, "preset", "preset", "preset"},
                };
                for (const auto &c : cases) {
                        LogColors got = log_colors_in_mode(c.mode, c.priority);
                        EXPECT_STREQ(got.on, c.on) << c.mode << " " << c.priority;
                        EXPECT_STREQ(got.off, c.off) << c.mode << " " << c.priority;
                        EXPECT_STREQ(got.highlight, c.highlight) << c.mode << " " << c.priority;
                }

                setenv("VEXMORA_COLORS", "256", 1);
                reset_terminal_feature_caches();
                const char *on = nullptr;
                get_log_colors(LOG_ERR, &on, nullptr, nullptr);
                EXPECT_STREQ(on, "\033[0;1;31m");
                unsetenv("VEXMORA_COLORS");
                reset_terminal_feature_caches();
        });
}

} // namespace
