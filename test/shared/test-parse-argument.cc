// The shared option parsers on tables of arguments: booleans, paths, signals and the JSON mode.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "log-capture.h"
#include "parse-argument.h"
#include "sandbox.h"

namespace {

using vxtest::printed;

TEST(ParseBooleanArgument, Table) {
        const struct {
                const char *value;
                // Both status and value: 1 or 0 for a parsed boolean, negative for an error. A
                // missing argument counts as true, an empty one is an error.
                int result;
        } cases[] = {
                {nullptr, 1}, {"yes", 1}, {"1", 1},           {"on", 1},     {"no", 0},
                {"false", 0}, {"0", 0},   {"maybe", -EINVAL}, {"", -EINVAL},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.value ? c.value : "(null)");
                // For "no" b starts as true and must become false, for "yes" the other way round,
                // so a parser that stores nothing is noticed.
                bool b = c.result != 1; // the opposite of what a success stores
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(parse_boolean_argument("--flag", c.value, &b), c.result); });
                if (c.result >= 0) {
                        EXPECT_EQ(b, c.result == 1);
                } else {
                        // A negative result also makes b start as true, and an error must leave it
                        // so.
                        EXPECT_EQ(b, true) << "untouched";
                        EXPECT_LOGGED(log, std::string("Failed to parse boolean argument to --flag: ") + c.value + ".");
                }
        }
        EXPECT_EQ(parse_boolean_argument("--flag", "no", nullptr), 0) << "the result alone";
}

TEST(ParsePathArgument, Table) {
        const struct {
                const char *path;
                // When set, a path that comes down to the root, such as "/" or "//", is stored as
                // NULL; "/etc" is unaffected.
                bool suppress_root;
                const char *stored; // NULL: NULL
        } cases[] = {
                {"foo//bar/", false, "/tmp/foo/bar"},
                {"./a/./b", false, "/tmp/a/b"},
                {"/x//y", false, "/x/y"},
                {"/", false, "/"},
                {"/", true, nullptr},
                {"//", true, nullptr},
                {"/etc", true, "/etc"},
                {"", false, nullptr},
                {nullptr, false, nullptr},
        };
        // The working directory belongs to the whole process, so it is changed in a child and the
        // other tests keep theirs.
        vxtest::run_in_child([&] {
                // Relative paths are made absolute against this directory: "foo//bar/" becomes
                // "/tmp/foo/bar", without the doubled and trailing slashes.
                ASSERT_EQ(chdir("/tmp"), 0);
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.path ? c.path : "(null)");
                        // On the heap because the parser replaces the string in place; what is
                        // freed below is the new value.
                        char *arg = strdup("previous");
                        EXPECT_EQ(parse_path_argument(c.path, c.suppress_root, &arg), 0);
                        if (c.stored) {
                                EXPECT_STREQ(arg, c.stored);
                        } else {
                                // An empty or missing path is no error: it resets the option,
                                // dropping the previous value.
                                EXPECT_EQ(arg, nullptr);
                        }
                        free(arg);
                }
        });
}

TEST(ParseSignalArgument, Table) {
        const struct {
                const char *text;
                // 1 means that a signal was stored; 0 is kept for "help" and "list", which print
                // and leave nothing to act on.
                int result;
                int signal;
        } cases[] = {
                {"SIGTERM", 1, SIGTERM}, {"TERM", 1, SIGTERM},   {"15", 1, SIGTERM},  {"RTMIN+1", 1, SIGRTMIN + 1},
                {"KILL", 1, SIGKILL},    {"SIGFOO", -EINVAL, 0}, {"999", -ERANGE, 0}, {"", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                // No signal has number -1, so it shows whether an error left the variable alone.
                int sig = -1;
                std::string log =
                        vxtest::capture_log([&] { EXPECT_EQ(parse_signal_argument(c.text, &sig), c.result); });
                EXPECT_EQ(sig, c.result > 0 ? c.signal : -1);
                if (c.result < 0) {
                        EXPECT_LOGGED(log, std::string("Failed to parse signal string \"") + c.text + "\".");
                }
        }
}

TEST(ParseSignalArgument, HelpAndList) {
        int sig = -1;
        std::string help = printed([&] { EXPECT_EQ(parse_signal_argument("help", &sig), 0); });
        EXPECT_EQ(sig, -1);
        // One line each for 0 to 64, which makes 65. These names come without the SIG prefix,
        // while "list" prints it.
        EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 65) << help;
        EXPECT_TRUE(help.starts_with("0\nHUP\nINT\n")) << help;
        EXPECT_NE(help.find("\nTERM\n"), std::string::npos);

        // The environment change stays in the child.
        vxtest::run_in_child([] {
                // Colors are turned off so that the table starts with the bare header and its rows
                // can be matched as plain text.
                setenv("VEXMORA_COLORS", "0", 1);
                int s = -1;
                std::string list = printed([&] { EXPECT_EQ(parse_signal_argument("list", &s), 0); });
                EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 65) << "a header and 64 rows: " << list;
                EXPECT_TRUE(list.starts_with("SIGNAL NAME")) << list;
                EXPECT_NE(list.find("\n15     SIGTERM\n"), std::string::npos) << list;
        });
}

TEST(ParseJsonArgument, Table) {
        const struct {
                const char *text;
                int result;
                vx_json_format_flags flags;
        } cases[] = {
                {"pretty", 1, 0x24}, {"short", 1, 0x2}, {"off", 1, 0x1}, {"Pretty", -EINVAL, 0}, {"", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                // No row expects this value, so it reveals both a missing store on success and a
                // store on failure.
                vx_json_format_flags flags = 0x8000;
                std::string log =
                        vxtest::capture_log([&] { EXPECT_EQ(parse_json_argument(c.text, &flags), c.result); });
                EXPECT_EQ(flags, c.result > 0 ? c.flags : 0x8000u);
                if (c.result < 0) {
                        EXPECT_LOGGED(log, std::string("Unknown argument to --json= switch: ") + c.text);
                }
        }
        vx_json_format_flags flags = 0x8000;
        // The inner check looks at the result while the outer one compares what was printed; 0
        // tells the caller that there is no mode to use.
        EXPECT_EQ(printed([&] { EXPECT_EQ(parse_json_argument("help", &flags), 0); }), "pretty\nshort\noff\n");
        EXPECT_EQ(flags, 0x8000u);
}

// dlsym() finds names in the dynamic symbol tables alone, so a parser that is linked but hidden
// fails here.
TEST(ParseArgument, InterfaceExported) {
        for (const char *name :
             {"parse_boolean_argument", "parse_path_argument", "parse_signal_argument", "parse_json_argument"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
