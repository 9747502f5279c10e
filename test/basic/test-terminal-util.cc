// Terminals: opening them, their identity and size, and the color mode, log colors and background.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <stdlib.h>
#include <string>
#include <vector>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "live-child.h"
#include "log.h"
#include "pid1-stand-in.h"
#include "poisoned.h"
#include "process-util.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "time-util.h"
#include "terminal-util.h"

namespace {

using vxtest::Pty;
using vxtest::strv_to_vector;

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
        OwnedFd m{master}, sl{slave};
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

// Makes the pseudo-terminal's peer standard input, output and error, with a terminal $TERM, as an
// interactive program would find them. For forked children only.
void use_as_stdio(const Pty &pty) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                ASSERT_EQ(dup2(pty.slave.get(), fd), fd);
        setenv("TERM", "xterm", 1);
        unsetenv("VEXMORA_COLORS");
        unsetenv("NO_COLOR");
        reset_terminal_feature_caches();
}

usec_t elapsed_since(usec_t start) {
        return now(CLOCK_MONOTONIC) - start;
}

struct DsrCase {
        const char *name;
        std::string reply; // typed by the terminal once both queries were written
        int result;
        unsigned rows, cols; // when result is 0
        std::string restore; // the cursor movement back, "" for none
};

class TerminalGetSizeByDsr : public ::testing::TestWithParam<DsrCase> {};

TEST_P(TerminalGetSizeByDsr, ParsesReportsAndRestores) {
        const DsrCase &c = GetParam();
        Pty pty;
        vxtest::run_in_child([&] {
                ASSERT_NO_FATAL_FAILURE(use_as_stdio(pty));
                struct termios before;
                ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);

                const std::string queries = "\033[6n\033[32766;32766H\033[6n";
                vxtest::ScriptedTerminal terminal(pty.master.get(), {{queries, c.reply}});
                unsigned rows = 7, cols = 7;
                usec_t start = now(CLOCK_MONOTONIC);
                int r = terminal_get_size_by_dsr(STDIN_FILENO, STDOUT_FILENO, &rows, &cols);
                usec_t took = elapsed_since(start);
                EXPECT_EQ(r, c.result);
                if (c.result == 0) {
                        EXPECT_EQ(rows, c.rows);
                        EXPECT_EQ(cols, c.cols);
                } else {
                        EXPECT_EQ(rows, 7u);
                        EXPECT_EQ(cols, 7u);
                }
                if (c.result == -EOPNOTSUPP) {
                        EXPECT_GE(took, 333 * USEC_PER_MSEC);
                }

                // Whatever was written after the queries is the cursor going back; a marker ends it.
                ASSERT_EQ(write(STDOUT_FILENO, "|", 1), 1);
                std::string out = terminal.output() + vxtest::read_until(pty.master.get(), "|");
                EXPECT_EQ(out, queries + c.restore + "|");

                struct termios after;
                ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
                EXPECT_EQ(after.c_lflag, before.c_lflag);
                EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        });
}

// The first read takes 6 bytes ("x\033[24;" in the first case), every later one a single byte: reports
// arrive split over reads.
INSTANTIATE_TEST_SUITE_P(
        Cases, TerminalGetSizeByDsr,
        ::testing::Values(DsrCase{"typed_ahead", "x\033[24;80R\033[50;132R", 0, 50, 132, "\033[24;80H"},
                          DsrCase{"bytes_after_report", "\033[5;7Rq\033[50;132R", 0, 50, 132, "\033[5;7H"},
                          DsrCase{"noise_before", "\033X\033[;5R\033[24;80R\033[50;132R", 0, 50, 132, "\033[24;80H"},
                          // An escape inside a report is no new start: the report is lost.
                          DsrCase{"escape_inside", "\033[2\033[24;80R\033[50;132R", -EOPNOTSUPP, 0, 0, "\033[50;132H"},
                          DsrCase{"second_too_small", "\033[24;80R\033[3;80R", -ENODATA, 0, 0, "\033[24;80H"},
                          DsrCase{"first_too_large", "\033[32766;1R", -ENODATA, 0, 0, ""},
                          DsrCase{"overflow_skipped", "\033[99999999999;1R", -EOPNOTSUPP, 0, 0, ""},
                          DsrCase{"no_answer", "", -EOPNOTSUPP, 0, 0, ""},
                          DsrCase{"only_first", "\033[2;3R", -EOPNOTSUPP, 0, 0, "\033[2;3H"}),
        [](const ::testing::TestParamInfo<DsrCase> &p) { return std::string(p.param.name); });

TEST(TerminalGetSizeByDsr, RefusesDumbTerminalsAndDistinctFds) {
        Pty pty, other;
        vxtest::run_in_child([&] {
                ASSERT_NO_FATAL_FAILURE(use_as_stdio(pty));
                EXPECT_EQ(terminal_get_size_by_dsr(STDIN_FILENO, other.slave.get(), nullptr, nullptr), -ENOLINK);
                setenv("TERM", "dumb", 1);
                EXPECT_EQ(terminal_get_size_by_dsr(STDIN_FILENO, STDOUT_FILENO, nullptr, nullptr), -EOPNOTSUPP);
                // Nothing was asked.
                ASSERT_EQ(write(STDOUT_FILENO, "|", 1), 1);
                EXPECT_EQ(vxtest::read_until(pty.master.get(), "|"), "|");
        });
}

TEST(TerminalFixSize, SetsWhatTheTerminalReports) {
        Pty pty;
        vxtest::run_in_child([&] {
                ASSERT_NO_FATAL_FAILURE(use_as_stdio(pty));
                struct winsize ws = {.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
                ASSERT_EQ(ioctl(pty.slave.get(), TIOCSWINSZ, &ws), 0);

                const std::string queries = "\033[6n\033[32766;32766H\033[6n";
                {
                        vxtest::ScriptedTerminal terminal(pty.master.get(), {{queries, "\033[1;1R\033[50;132R"}});
                        EXPECT_EQ(terminal_fix_size(STDIN_FILENO, STDOUT_FILENO), 1);
                }
                ASSERT_EQ(ioctl(pty.slave.get(), TIOCGWINSZ, &ws), 0);
                EXPECT_EQ(ws.ws_row, 50);
                EXPECT_EQ(ws.ws_col, 132);

                vxtest::ScriptedTerminal terminal(pty.master.get(), {{queries, "\033[1;1R\033[50;132R"}});
                EXPECT_EQ(terminal_fix_size(STDIN_FILENO, STDOUT_FILENO), 0);
        });
}

struct BackgroundCase {
        const char *name;
        std::string reply;
        int result;
        double red, green, blue;
};

class GetDefaultBackgroundColor : public ::testing::TestWithParam<BackgroundCase> {};

TEST_P(GetDefaultBackgroundColor, ParsesTheReply) {
        const BackgroundCase &c = GetParam();
        Pty pty;
        vxtest::run_in_child([&] {
                ASSERT_NO_FATAL_FAILURE(use_as_stdio(pty));
                struct termios before;
                ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);

                vxtest::ScriptedTerminal terminal(pty.master.get(), {{"\033]11;?\033\\", c.reply}});
                double red = -1, green = -1, blue = -1;
                usec_t start = now(CLOCK_MONOTONIC);
                EXPECT_EQ(get_default_background_color(&red, &green, &blue), c.result);
                if (c.result == 0) {
                        EXPECT_NEAR(red, c.red, 0.001);
                        EXPECT_NEAR(green, c.green, 0.001);
                        EXPECT_NEAR(blue, c.blue, 0.001);
                } else {
                        EXPECT_EQ(red, -1);
                        EXPECT_GE(elapsed_since(start), 333 * USEC_PER_MSEC);
                }
                EXPECT_EQ(terminal.output(), "\033]11;?\033\\");

                struct termios after;
                ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
                EXPECT_EQ(after.c_lflag, before.c_lflag);
        });
}

INSTANTIATE_TEST_SUITE_P(
        Cases, GetDefaultBackgroundColor,
        ::testing::Values(BackgroundCase{"bel", "\033]11;rgb:0000/8080/ffff\007", 0, 0.0, 0x8080 / 65535.0, 1.0},
                          BackgroundCase{"st", "\033]11;rgb:0000/8080/FFFF\033\\", 0, 0.0, 0x8080 / 65535.0, 1.0},
                          BackgroundCase{"short_components", "abc\033]11;rgb:f/80/fff\007", 0, 1.0, 0x80 / 255.0, 1.0},
                          BackgroundCase{"restart_after_noise", "\033]11;rgb:12/x\033]11;rgb:00/00/ff\007", 0, 0.0, 0.0,
                                         1.0},
                          BackgroundCase{"empty_red", "\033]11;rgb:/0/0\007", -EOPNOTSUPP, 0, 0, 0},
                          BackgroundCase{"empty_blue", "\033]11;rgb:0/0/\007", -EOPNOTSUPP, 0, 0, 0},
                          BackgroundCase{"nine_digits", "\033]11;rgb:123456789/0/0\007", -EOPNOTSUPP, 0, 0, 0},
                          BackgroundCase{"no_answer", "", -EOPNOTSUPP, 0, 0, 0}),
        [](const ::testing::TestParamInfo<BackgroundCase> &p) { return std::string(p.param.name); });

TEST(GetDefaultBackgroundColor, AsksNothingOfLinuxConsolesOrWithoutColors) {
        Pty pty;
        vxtest::run_in_child([&] {
                ASSERT_NO_FATAL_FAILURE(use_as_stdio(pty));
                setenv("TERM", "linux", 1);
                double red = -1, green = -1, blue = -1;
                EXPECT_EQ(get_default_background_color(&red, &green, &blue), 0);
                EXPECT_EQ(red + green + blue, 0.0);

                setenv("VEXMORA_COLORS", "off", 1);
                reset_terminal_feature_caches();
                EXPECT_EQ(get_default_background_color(&red, &green, &blue), -EOPNOTSUPP);

                ASSERT_EQ(write(STDOUT_FILENO, "|", 1), 1);
                EXPECT_EQ(vxtest::read_until(pty.master.get(), "|"), "|");
        });
}

TEST(UnderlineEnabled, OffForTheLinuxConsoleAndWithoutColors) {
        vxtest::run_in_child([] {
                struct {
                        const char *colors, *term;
                        bool expected;
                } const cases[] = {{"256", "xterm", true},
                                   {"256", nullptr, true},
                                   {"256", "linux", false},
                                   {"off", "xterm", false}};
                for (const auto &c : cases) {
                        setenv("VEXMORA_COLORS", c.colors, 1);
                        if (c.term)
                                setenv("TERM", c.term, 1);
                        else
                                unsetenv("TERM");
                        reset_terminal_feature_caches();
                        EXPECT_EQ(underline_enabled(), c.expected) << c.colors << " " << (c.term ? c.term : "unset");
                }
        });
}

TEST(DevConsoleColorsEnabled, EnvironmentFirst) {
        vxtest::run_in_child([] {
                setenv("VEXMORA_COLORS", "16", 1);
                setenv("NO_COLOR", "1", 1);
                EXPECT_TRUE(dev_console_colors_enabled());
                setenv("VEXMORA_COLORS", "no", 1);
                EXPECT_FALSE(dev_console_colors_enabled());
                unsetenv("VEXMORA_COLORS");
                EXPECT_FALSE(dev_console_colors_enabled());
        });
}

TEST(DevConsoleColorsEnabled, TermOfPid1OrTheKernelCommandLine) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                unsetenv("VEXMORA_COLORS");
                unsetenv("NO_COLOR");
                struct {
                        const char *pid1_term, *cmdline; // NULL: none
                        bool expected;
                } const cases[] = {
                        {"dumb", "TERM=xterm", false}, {"xterm", "TERM=dumb", true}, {nullptr, "TERM=dumb", false},
                        {nullptr, "TERM=vt220", true}, {nullptr, "quiet", true},
                };
                for (const auto &c : cases) {
                        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
                        if (c.pid1_term)
                                env.push_back(std::string("TERM=") + c.pid1_term);
                        setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1);
                        setenv("VEXMORA_EFI_OPTIONS", "", 1);
                        vxtest::run_under_pid1({"sh", "-s"}, env, [&] {
                                EXPECT_EQ(dev_console_colors_enabled(), c.expected)
                                        << (c.pid1_term ? c.pid1_term : "none") << " " << c.cmdline;
                        });
                }
        });
}

TEST(VtnrFromTty, Names) {
        struct {
                const char *tty;
                int vtnr;
        } const cases[] = {
                {"tty63", 63},      {"tty64", -EINVAL}, {"/dev/tty0", 0},   {"tty1", 1},          {"ttyS0", -EINVAL},
                {"tty1x", -EINVAL}, {"tty", -EINVAL},   {"pts/0", -EINVAL}, {"console", -EINVAL},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(vtnr_from_tty(c.tty), c.vtnr) << c.tty;
                EXPECT_EQ(tty_is_vc(c.tty), c.vtnr >= 0) << c.tty;
        }

        EXPECT_TRUE(tty_is_console("console"));
        EXPECT_TRUE(tty_is_console("/dev/console"));
        EXPECT_FALSE(tty_is_console("tty1"));
        EXPECT_STREQ(default_term_for_tty(nullptr), "vt220");
        EXPECT_STREQ(default_term_for_tty("tty3"), "linux");
        EXPECT_STREQ(default_term_for_tty("/dev/ttyS0"), "vt220");
}

// A /sys of our own with the kernel console's files, for a sandbox body.
void fake_console_sysfs(const char *active, const char *tty0_active) {
        ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        vxtest::make_dirs("/sys/class/tty/console");
        vxtest::make_dirs("/sys/class/tty/tty0");
        vxtest::write_file("/sys/class/tty/console/active", std::string(active) + "\n");
        vxtest::write_file("/sys/class/tty/tty0/active", std::string(tty0_active) + "\n");
}

TEST(ResolveDevConsole, ActiveConsoleAndSymlink) {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(fake_console_sysfs("tty0 ttyS0", "tty2"));
                vxtest::make_file("/dev/console");

                OwnedStr r;
                EXPECT_EQ(resolve_dev_console(r.put()), 0);
                EXPECT_STREQ(r.get(), "ttyS0"); // the last word
                EXPECT_FALSE(tty_is_vc_resolve("/dev/console"));
                EXPECT_STREQ(default_term_for_tty("console"), "vt220");

                vxtest::write_file("/sys/class/tty/console/active", "ttyS0 tty0\n");
                EXPECT_EQ(resolve_dev_console(r.put()), 0);
                EXPECT_STREQ(r.get(), "tty2"); // the foreground virtual console
                EXPECT_TRUE(tty_is_vc_resolve("console"));
                EXPECT_STREQ(default_term_for_tty("/dev/console"), "linux");

                ASSERT_EQ(mount(nullptr, "/sys", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                EXPECT_EQ(resolve_dev_console(r.put()), -ENOMEDIUM);
                EXPECT_FALSE(tty_is_vc_resolve("console"));

                ASSERT_EQ(unlink("/dev/console"), 0);
                vxtest::make_file("/dev/ttyS1");
                ASSERT_EQ(symlink("ttyS1", "/dev/console"), 0);
                EXPECT_EQ(resolve_dev_console(r.put()), 0);
                EXPECT_STREQ(r.get(), "/dev/ttyS1");
        });
}

TEST(GetKernelConsoles, AccessibleDevicesOrTheConsole) {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(fake_console_sysfs("ttyS0 tty0 ttyX9", "tty2"));
                vxtest::make_file("/dev/ttyS0");
                vxtest::make_file("/dev/tty2");

                OwnedStrv l;
                ASSERT_EQ(get_kernel_consoles(l.put()), 0);
                EXPECT_EQ(strv_to_vector(l.get()), (std::vector<std::string>{"/dev/ttyS0", "/dev/tty2"}));

                vxtest::write_file("/sys/class/tty/console/active", "ttyX9\n");
                ASSERT_EQ(get_kernel_consoles(l.put()), 0);
                EXPECT_EQ(strv_to_vector(l.get()), (std::vector<std::string>{"/dev/console"}));

                ASSERT_EQ(mount(nullptr, "/sys", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                ASSERT_EQ(get_kernel_consoles(l.put()), 0);
                EXPECT_EQ(strv_to_vector(l.get()), (std::vector<std::string>{"/dev/console"}));
        });
}

TEST(Getttyname, NamesAndTheDevTtyAlias) {
        Pty pty;
        OwnedStr name;
        ASSERT_EQ(getttyname_malloc(pty.slave.get(), name.put()), 0);
        EXPECT_EQ(std::string("/dev/") + name.get(), pty.path);

        OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        vxtest::Poisoned<char *> untouched;
        EXPECT_EQ(getttyname_malloc(null.get(), untouched.put()), -ENOTTY);
        EXPECT_TRUE(untouched.untouched());

        vxtest::run_in_new_session([&] {
                ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                OwnedFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(tty);
                OwnedStr n;
                ASSERT_EQ(getttyname_malloc(tty.get(), n.put()), 0);
                EXPECT_STREQ(n.get(), "tty");
                ASSERT_EQ(getttyname_harder(tty.get(), n.put()), 0);
                EXPECT_EQ(std::string("/dev/") + n.get(), pty.path);
        });
}

TEST(TerminalVerifySame, SameTerminalOnly) {
        Pty pty, other;
        OwnedFd again(open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd r(p[0]), w(p[1]);

        EXPECT_EQ(terminal_verify_same(pty.slave.get(), pty.slave.get()), 0);
        EXPECT_EQ(terminal_verify_same(pty.slave.get(), again.get()), 0);
        EXPECT_EQ(terminal_verify_same(pty.slave.get(), other.slave.get()), -ENOLINK);
        EXPECT_EQ(terminal_verify_same(pty.slave.get(), w.get()), -ENOTTY);
        EXPECT_EQ(terminal_verify_same(r.get(), r.get()), -ENOTTY);
        EXPECT_EQ(terminal_verify_same(null.get(), null.get()), -ENOTTY); // a character device, but no terminal
}

TEST(FdColumnsAndLines, SizesAndErrors) {
        Pty pty;
        EXPECT_EQ(fd_columns(pty.slave.get()), -ENODATA); // a new pseudo-terminal has no size yet
        EXPECT_EQ(fd_lines(pty.slave.get()), -ENODATA);
        EXPECT_EQ(fd_columns(-1), -EBADF);
        OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        EXPECT_EQ(fd_lines(null.get()), -ENOTTY);

        struct winsize ws = {.ws_row = 50, .ws_col = 132, .ws_xpixel = 0, .ws_ypixel = 0};
        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSWINSZ, &ws), 0);
        EXPECT_EQ(fd_columns(pty.slave.get()), 132);
        EXPECT_EQ(fd_lines(pty.slave.get()), 50);
}

TEST(ColumnsAndLines, EnvironmentTerminalOrDefault) {
        Pty pty;
        struct winsize ws = {.ws_row = 50, .ws_col = 132, .ws_xpixel = 0, .ws_ypixel = 0};
        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSWINSZ, &ws), 0);

        vxtest::run_in_child([&] {
                OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
                struct {
                        bool on_tty;
                        const char *columns, *lines; // NULL: unset
                        unsigned expected_columns, expected_lines;
                } const cases[] = {
                        {true, nullptr, nullptr, 132, 50}, {true, "100", "30", 100, 30},
                        {true, "0", "0", 132, 50},         {true, "70000", "70000", 132, 50},
                        {true, "x", "-5", 132, 50},        {false, nullptr, nullptr, 80, 24},
                        {false, "0", "-5", 80, 24},        {false, "65535", "0x10", 65535, 16},
                };
                for (const auto &c : cases) {
                        ASSERT_EQ(dup2(c.on_tty ? pty.slave.get() : null.get(), STDOUT_FILENO), STDOUT_FILENO);
                        for (auto [name, v] : {std::pair{"COLUMNS", c.columns}, std::pair{"LINES", c.lines}})
                                if (v)
                                        setenv(name, v, 1);
                                else
                                        unsetenv(name);
                        columns_lines_cache_reset();
                        EXPECT_EQ(columns(), c.expected_columns) << (c.columns ? c.columns : "unset");
                        EXPECT_EQ(lines(), c.expected_lines) << (c.lines ? c.lines : "unset");

                        // Cached until reset.
                        setenv("COLUMNS", "33", 1);
                        EXPECT_EQ(columns(), c.expected_columns);
                }
                setenv("COLUMNS", "70000", 1);
                EXPECT_EQ(getenv_columns(), -ERANGE);
                unsetenv("COLUMNS");
                EXPECT_EQ(getenv_columns(), -ENXIO);
        });
}

TEST(TerminalSetSizeFd, KeepsClampsAndSkips) {
        Pty pty;
        struct winsize ws = {.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSWINSZ, &ws), 0);
        struct {
                unsigned rows, cols;
                unsigned short expected_rows, expected_cols;
        } const cases[] = {
                {UINT_MAX, UINT_MAX, 24, 80},
                {100000, UINT_MAX, 65535, 80},
                {UINT_MAX, 40, 65535, 40},
                {30, 100, 30, 100},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(terminal_set_size_fd(pty.slave.get(), "test", c.rows, c.cols), 0);
                ASSERT_EQ(ioctl(pty.slave.get(), TIOCGWINSZ, &ws), 0);
                EXPECT_EQ(ws.ws_row, c.expected_rows);
                EXPECT_EQ(ws.ws_col, c.expected_cols);
        }

        OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        EXPECT_EQ(terminal_set_size_fd(null.get(), nullptr, 1, 1), -ENOTTY);
        EXPECT_EQ(terminal_set_size_fd(null.get(), nullptr, UINT_MAX, UINT_MAX), 0);
}

TEST(ProcCmdlineTtySize, KeysOfTheTerminal) {
        vxtest::run_in_child([] {
                setenv("VEXMORA_EFI_OPTIONS", "", 1);
                struct {
                        const char *cmdline, *tty;
                        int result;
                        unsigned rows, cols;
                } const cases[] = {
                        {"quiet vexmora.tty.rows.ttyS0=50", "/dev/ttyS0", 1, 50, UINT_MAX},
                        {"vexmora.tty.columns.tty1=0x20 vexmora.tty.rows.tty1=10", "tty1", 1, 10, 32},
                        {"vexmora.tty.rows.ttyS0=50", "ttyS1", 0, UINT_MAX, UINT_MAX},
                        {"vexmora.tty.rows.console=40 vexmora.tty.rows.console=41", "console", 1, 41, UINT_MAX},
                        {"vexmora.tty.rows.pts/0=5", "/dev/pts/0", -EMEDIUMTYPE, 0, 0},
                        {"", "ttyUSB-0", -EINVAL, 0, 0},
                        {"vexmora.tty.rows.ttyS0=many", "ttyS0", -EINVAL, 0, 0},
                        {"vexmora.tty.columns.ttyS0=-1", "ttyS0", -ERANGE, 0, 0},
                };
                for (const auto &c : cases) {
                        setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1);
                        unsigned rows = 7, cols = 7;
                        EXPECT_EQ(proc_cmdline_tty_size(c.tty, &rows, &cols), c.result) << c.cmdline;
                        EXPECT_EQ(rows, c.result >= 0 ? c.rows : 7) << c.cmdline;
                        EXPECT_EQ(cols, c.result >= 0 ? c.cols : 7) << c.cmdline;
                }
                setenv("VEXMORA_PROC_CMDLINE", "vexmora.tty.rows.ttyS0=50", 1);
                EXPECT_EQ(proc_cmdline_tty_size("ttyS0", nullptr, nullptr), 0);
                unsigned rows;
                EXPECT_EQ(proc_cmdline_tty_size("ttyS0", &rows, nullptr), 1);
                EXPECT_EQ(rows, 50u);
        });
}

} // namespace
