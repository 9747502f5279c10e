// Log settings from text, the environment and the kernel command line; assertion reports;
// configuration syntax messages.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string>

#include "log-listeners.h"
#include "log.h"
#include "owned.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using vxtest::ConsolePty;
using vxtest::in_log_sandbox;
using vxtest::JournalListener;

// Renders the current levels as text so a test can compare one string. The text is handed over in
// heap memory, so it is copied into r and released with free. If the call fails and leaves s null,
// the result is "".
std::string max_levels(void) {
        char *s = nullptr;
        // This has to be EXPECT, not ASSERT: a gtest ASSERT returns without a value, which does
        // not compile in a function returning a string.
        EXPECT_EQ(log_max_levels_to_string(log_get_max_level(), &s), 0);
        std::string r = s ? s : "";
        free(s);
        return r;
}

// Levels belong to the process, so the cases check both the return value and the state left
// behind, read back through max_levels().
TEST(LogSettings, MaxLevelFromString) {
        struct Case {
                const char *text;
                int result;
                // Levels expected afterwards, on failure too. "notice,console:8" returns -EINVAL
                // yet leaves "notice", because the part before the comma has already been applied
                // when the bad part is met.
                const char *after;
        };
        // Numbers and names are both accepted, but names are read back: "4" becomes "warning" and
        // "syslog:0" becomes "syslog:emerg". Names must match in full, so "warn" is refused, and 8
        // is one above LOG_DEBUG, the highest level.
        const Case cases[] = {
                {"debug,console:info", 0, "debug,console:info"},
                {"4", 0, "warning"},
                {"", 0, "info"},
                {"err,kmsg:debug,journal:notice,syslog:0", 0, "err,kmsg:debug,journal:notice,syslog:emerg"},
                {"console-prefixed:info", -EINVAL, "info"},
                {"bogus:info", -EINVAL, "info"},
                {"info,bogus", -EINVAL, "info"},
                {"notice,console:8", -EINVAL, "notice"},
                {"warn", -EINVAL, "info"},
        };
        // A child per case keeps results apart. In a shared process the "notice" left by
        // "notice,console:8" would still be set when "warn" runs, and that case expects "info".
        for (const Case &c : cases)
                vxtest::run_in_child([&] {
                        // The expectations are the same lines for each case, so the trace is what
                        // tells which text failed.
                        SCOPED_TRACE(c.text);
                        EXPECT_EQ(log_set_max_level_from_string(c.text), c.result);
                        EXPECT_EQ(max_levels(), c.after);
                });
}

// After each refused value the getter is asked again, to show that a failed parse keeps the
// earlier setting instead of resetting it.
TEST(LogSettings, BooleansAndTargetFromString) {
        vxtest::run_in_child([] {
                EXPECT_EQ(log_show_color_from_string("yes"), 0);
                EXPECT_TRUE(log_get_show_color());
                // Color was turned on just before, so a parser that stored false for an unknown
                // word would be caught by the next check.
                EXPECT_EQ(log_show_color_from_string("maybe"), -EINVAL);
                EXPECT_TRUE(log_get_show_color());
                EXPECT_EQ(log_show_location_from_string("1"), 0);
                EXPECT_TRUE(log_get_show_location());
                EXPECT_EQ(log_show_time_from_string("on"), 0);
                EXPECT_TRUE(log_get_show_time());
                EXPECT_EQ(log_show_tid_from_string("off"), 0);
                EXPECT_FALSE(log_get_show_tid());
                EXPECT_EQ(log_set_target_from_string("kmsg"), 0);
                EXPECT_EQ(log_get_target(), LOG_TARGET_KMSG);
                // The target was moved to kmsg first; reading kmsg back shows that an unknown name
                // neither changes the target nor falls back to some default.
                EXPECT_EQ(log_set_target_from_string("nowhere"), -EINVAL);
                EXPECT_EQ(log_get_target(), LOG_TARGET_KMSG);
        });
}

// Level and time are given in both places with different values, so the checks show which source
// has the last word. Color and thread ID come from the command line alone.
TEST(LogSettings, EnvironmentOverridesKernelCommandLine) {
        // One switch per form: with a value, without one, with the "rd." prefix, with a dash in
        // place of the underscore, lacking a required argument, and with a value that is no
        // boolean.
        const char *cmdline = "quiet debug=1 vexmora.log_level=debug vexmora.log_color rd.vexmora.log_time=yes "
                              "vexmora.log-tid vexmora.log_target vexmora.log_location=sometimes";
        in_log_sandbox(
                [cmdline] {
                        // Supplies the text that is parsed as the kernel command line, so the test
                        // does not depend on how the machine was booted.
                        setenv("VEXMORA_PROC_CMDLINE", cmdline, 1);
                        ConsolePty console;
                        // Complaints are printed during parsing, so standard error must already be
                        // the pty by then. dup2() returns the new descriptor, hence the comparison
                        // with STDERR_FILENO.
                        ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);
                        setenv("VEXMORA_LOG_LEVEL", "notice", 1);
                        setenv("VEXMORA_LOG_TIME", "no", 1);
                        log_parse_environment();

                        // The command line asked for debug and the environment for notice; notice
                        // wins.
                        EXPECT_EQ(log_get_max_level(), LOG_NOTICE);
                        // A boolean switch without a value counts as true, here for color and for
                        // the thread ID.
                        EXPECT_TRUE(log_get_show_color());
                        EXPECT_TRUE(log_get_show_tid());
                        EXPECT_FALSE(log_get_show_time());
                        // "sometimes" does not parse, so the location setting stays off and only a
                        // complaint is printed.
                        EXPECT_FALSE(log_get_show_location());
                        // The lines are joined and searched, so the check does not depend on their
                        // order or on other lines printed in between.
                        auto lines = console.drain();
                        std::string all;
                        for (auto &l : lines)
                                all += l;
                        // Unlike the boolean switches, the target needs a value, so leaving it out
                        // is reported and not taken as true.
                        EXPECT_NE(all.find("Missing argument for vexmora.log_target= kernel command line switch, "
                                           "ignoring."),
                                  std::string::npos)
                                << all;
                        EXPECT_NE(all.find("Failed to parse log location setting 'sometimes', ignoring."),
                                  std::string::npos)
                                << all;
                },
                /* pid1= */ true);

        // Neither PID 1 nor started by the service manager: the kernel command line is not read,
        // unless $VEXMORA_EXEC_PID names the process.
        in_log_sandbox(
                [] {
                        setenv("VEXMORA_PROC_CMDLINE", "vexmora.log_level=debug", 1);
                        // The variable could be inherited from whatever started the test, which
                        // would make the next check fail for the wrong reason.
                        unsetenv("VEXMORA_EXEC_PID");
                        log_parse_environment();
                        EXPECT_EQ(log_get_max_level(), LOG_INFO);

                        // "*" is accepted in place of a process ID. The same process that ignored
                        // the command line a moment ago now takes debug from it.
                        setenv("VEXMORA_EXEC_PID", "*", 1);
                        log_parse_environment();
                        EXPECT_EQ(log_get_max_level(), LOG_DEBUG);
                },
                /* pid1= */ false);
}

// Each bad variable must cost exactly one line and change nothing: target and level are checked
// against console and info.
TEST(LogSettings, BadEnvironmentValuesAreReportedAndIgnored) {
        in_log_sandbox(
                [] {
                        ConsolePty console;
                        // The pty has to be in place before the variables are parsed, since the
                        // complaints go to standard error at that moment.
                        ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);
                        setenv("VEXMORA_LOG_TARGET", "everywhere", 1);
                        setenv("VEXMORA_LOG_LEVEL", "loud", 1);
                        setenv("VEXMORA_LOG_COLOR", "purple", 1);
                        setenv("VEXMORA_LOG_RATELIMIT_KMSG", "perhaps", 1);
                        log_parse_environment_variables();
                        EXPECT_EQ(log_get_target(), LOG_TARGET_CONSOLE);
                        EXPECT_EQ(log_get_max_level(), LOG_INFO);
                        std::vector<std::string> expected = {
                                "Failed to parse log target 'everywhere', ignoring.\r\n",
                                "Failed to parse log level 'loud', ignoring.\r\n",
                                "Failed to parse log color 'purple', ignoring.\r\n",
                                "Failed to parse log ratelimit kmsg boolean 'perhaps', ignoring.\r\n",
                        };
                        // Comparing whole vectors fixes the number and order of the complaints as
                        // well as their text, so an extra line fails too. "\r\n" is the line end
                        // expected on a terminal.
                        EXPECT_EQ(console.drain(), expected);
                },
                /* pid1= */ false);
}

TEST(LogSettings, SetupTurnsColorsOnForTheConsoleUnlessSet) {
        // The cast lets both list elements deduce to const char *; a bare nullptr next to a string
        // literal would not compile. Null means the variable is left unset.
        for (const char *env : {(const char *) nullptr, "0"})
                in_log_sandbox(
                        [env] {
                                ConsolePty console;
                                ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);
                                // With this variable matching standard error, the automatic target
                                // could pick the journal; without it the console is expected.
                                unsetenv("JOURNAL_STREAM");
                                if (env)
                                        setenv("VEXMORA_LOG_COLOR", env, 1);
                                log_setup();
                                EXPECT_EQ(log_get_target(), LOG_TARGET_AUTO);
                                EXPECT_TRUE(log_on_console());
                                // With nothing set, setup turns color on for the console. An
                                // explicit "0" is a decision already made and must survive setup.
                                EXPECT_EQ(log_get_show_color(), env == nullptr);
                        },
                        /* pid1= */ false);
}

// ---- assertions ----

void fail_hard(void) {
        // The death test matches the source text of this condition and the function name, so a
        // change to either needs a change to the pattern.
        assert_se(1 + 1 == 3);
}

void fail_unreachable(void) {
        assert_not_reached();
}

// The condition is always false, so the outcome depends on the critical setting alone: normally
// the function returns -EINVAL, and with the setting on the process aborts inside the macro. The
// final return is not reached.
int fail_soft(void) {
        assert_return(2 + 2 == 5, -EINVAL);
        return 0;
}

// EXPECT_DEATH runs its statement in a child process and matches what that child wrote to standard
// error. Settings changed inside a statement therefore do not reach the next one.
TEST(LogAssertDeathTest, HardAssertionsPrintTheirTextAndAbort) {
        // The line number is left open as [0-9]+ so edits above do not break the match, but the
        // path is spelled out and must equal the one given to the compiler.
        EXPECT_DEATH(fail_hard(),
                     "^Assertion '1 \\+ 1 == 3' failed at test/basic/test-log-settings.cc:[0-9]+, function "
                     "fail_hard\\(\\)\\. Aborting\\.\n$");
        EXPECT_DEATH(fail_unreachable(), "^Code should not be reached at test/basic/test-log-settings.cc:[0-9]+, "
                                         "function fail_unreachable\\(\\)\\. Aborting\\. \xF0\x9F\x92\xA5\n$");
        // The same soft assertion that returns -EINVAL elsewhere must abort once it is made
        // critical, and its text then ends in "Aborting." instead of "ignoring."
        EXPECT_DEATH(
                {
                        log_set_assert_return_is_critical(true);
                        fail_soft();
                },
                "^Assertion '2 \\+ 2 == 5' failed at .*, function fail_soft\\(\\)\\. Aborting\\.");
        // With the level below critical nothing is printed, but the process still aborts.
        EXPECT_DEATH(
                {
                        log_set_max_level(LOG_ALERT);
                        fail_hard();
                },
                "^$");
}

// Two rounds with the same failing call: first at the default level, where the report is filtered,
// then at debug, where it appears. The return value is the same in both.
TEST(LogAssert, SoftAssertionsReportAtDebugAndReturn) {
        vxtest::run_in_child([] {
                ConsolePty console;
                ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);
                EXPECT_EQ(fail_soft(), -EINVAL);
                EXPECT_EQ(console.drain().size(), 0u);

                log_set_max_level(LOG_DEBUG);
                // An arbitrary value that the report, which writes to a terminal, must leave
                // untouched.
                errno = 77;
                EXPECT_EQ(fail_soft(), -EINVAL);
                EXPECT_EQ(errno, 77);
                auto line = console.next(5s);
                ASSERT_TRUE(line);
                // Start and end are matched separately because the line number sits between them.
                EXPECT_TRUE(line->starts_with("Assertion '2 + 2 == 5' failed at test/basic/test-log-settings.cc:"))
                        << *line;
                EXPECT_TRUE(line->ends_with(", function fail_soft(), ignoring.\r\n")) << *line;
        });
}

// ---- standard messages ----

TEST(LogMessages, OutOfMemoryAndReceivedSignals) {
        in_log_sandbox(
                [] {
                        ConsolePty console;
                        ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);
                        EXPECT_EQ(log_oom(), -ENOMEM);

                        // Zeroed first, so only the signal number and sender set below carry
                        // information.
                        struct signalfd_siginfo si = {};
                        si.ssi_signo = SIGTERM;
                        si.ssi_pid = getpid();
                        log_received_signal(LOG_INFO, &si);
                        si.ssi_signo = SIGHUP;
                        // A sender of 0 means there is no process to name, so the message stops
                        // after the signal.
                        si.ssi_pid = 0;
                        log_received_signal(LOG_INFO, &si);
                        si.ssi_signo = SIGUSR1;
                        // Meant as an ID that no process has: the number is still printed, and
                        // "n/a" takes the place of the name.
                        si.ssi_pid = 999999;
                        log_received_signal(LOG_INFO, &si);

                        // The kernel keeps at most 15 characters of a process name. A program
                        // called test-log-settings would show up as "test-log-settin", so the
                        // expected name is cut the same way.
                        std::string comm(program_invocation_short_name, 0, 15);
                        std::vector<std::string> expected = {
                                "Out of memory.\r\n",
                                "Received SIGTERM from PID " + std::to_string(getpid()) + " (" + comm + ").\r\n",
                                "Received SIGHUP.\r\n",
                                "Received SIGUSR1 from PID 999999 (n/a).\r\n",
                        };
                        EXPECT_EQ(console.drain(), expected);
                },
                /* pid1= */ false);
}

// ---- configuration syntax messages ----

struct SyntaxCall {
        // Empty when the callback was given a null unit.
        std::string unit;
        int level;
};

// Appends one entry per call to the vector passed as userdata, which must outlive the
// registration. Null is replaced because a std::string cannot be built from it.
void record_syntax(const char *unit, int level, void *userdata) {
        static_cast<std::vector<SyntaxCall> *>(userdata)->push_back({unit ? unit : "", level});
}

// Runs once as an ordinary process and once as PID 1, because the unit is recorded under a
// different field name in each.
TEST(LogSyntax, RecordsCallbackAndForms) {
        for (bool pid1 : {false, true})
                in_log_sandbox(
                        [pid1] {
                                // The listener must exist before the target is opened, or there
                                // would be no journal to connect to.
                                JournalListener journal;
                                log_set_target_and_open(LOG_TARGET_JOURNAL);
                                std::vector<SyntaxCall> calls;
                                set_log_syntax_callback(record_syntax, &calls);

                                // The error is passed as a positive number and comes back
                                // negative. With no file given, the unit name leads the message.
                                EXPECT_EQ(log_syntax("foo.service", LOG_WARNING, nullptr, 0, EINVAL, "bad %s", "x"),
                                          -EINVAL);
                                auto r = journal.next(5s);
                                ASSERT_TRUE(r);
                                EXPECT_EQ(r->get("MESSAGE"), "foo.service: bad x");
                                EXPECT_EQ(r->get("MESSAGE_ID"), "c772d24e9a884cbeb9ea12625c306c01");
                                EXPECT_EQ(r->get(pid1 ? "UNIT" : "USER_UNIT"), "foo.service");
                                // Checking the other name as well makes sure the unit is not
                                // recorded under both.
                                EXPECT_FALSE(r->get(pid1 ? "USER_UNIT" : "UNIT"));

                                log_syntax(nullptr, LOG_ERR, "/etc/a.conf", 7, 0, "line %d", 7);
                                r = journal.next(5s);
                                ASSERT_TRUE(r);
                                EXPECT_EQ(r->get("MESSAGE"), "/etc/a.conf:7: line 7");
                                EXPECT_EQ(r->get("CONFIG_FILE"), "/etc/a.conf");
                                EXPECT_EQ(r->get("CONFIG_LINE"), "7");

                                log_syntax("u.mount", LOG_ERR, "/etc/b.conf", 0, 0, "whole file");
                                r = journal.next(5s);
                                ASSERT_TRUE(r);
                                EXPECT_EQ(r->get("MESSAGE"), "/etc/b.conf: whole file");
                                EXPECT_FALSE(r->get("CONFIG_LINE"));

                                log_syntax(nullptr, LOG_ERR, nullptr, 0, 0, "bare");
                                r = journal.next(5s);
                                ASSERT_TRUE(r);
                                EXPECT_EQ(r->get("MESSAGE"), "bare");

                                // Filtered out, yet the callback still sees it.
                                log_syntax("quiet.service", LOG_DEBUG, nullptr, 0, 0, "filtered");
                                EXPECT_EQ(journal.drain().size(), 0u);
                                // The five calls so far are foo.service, a.conf, u.mount, the bare
                                // one and quiet.service, so index 4 is the filtered one.
                                ASSERT_EQ(calls.size(), 5u);
                                EXPECT_EQ(calls[4].unit, "quiet.service");
                                EXPECT_EQ(calls[4].level, LOG_DEBUG);

                                // A file name cannot forge fields into the record.
                                log_syntax(nullptr, LOG_ERR, "/etc/x\nPRIORITY=0", 1, 0, "evil");
                                r = journal.next(5s);
                                ASSERT_TRUE(r);
                                // The whole list of values is compared, so a second PRIORITY taken
                                // from the file name would show up beside the real "3", LOG_ERR.
                                EXPECT_EQ(r->all("PRIORITY"), std::vector<std::string>{"3"});
                                EXPECT_EQ(r->get("CONFIG_FILE"), "/etc/x\nPRIORITY=0");

                                // The callback holds a pointer to calls, which ends with this
                                // lambda, so it is removed first.
                                set_log_syntax_callback(nullptr, nullptr);
                        },
                        pid1);
}

TEST(LogSyntax, ParseErrorsAndInvalidUtf8) {
        in_log_sandbox(
                [] {
                        JournalListener journal;
                        log_set_target_and_open(LOG_TARGET_JOURNAL);
                        struct Case {
                                // Either sign is accepted: ENOENT and -EINVAL both give their
                                // error text. With 0 the message ends without one.
                                int error;
                                // A critical error is logged at priority 3 instead of 4, drops ",
                                // ignoring" and is returned to the caller.
                                bool critical;
                                const char *lvalue, *rvalue;
                                // Zero tells the caller to carry on, as for ENOENT when not
                                // critical. ENOMEM is the exception: it is returned, and logged at
                                // priority 3, even when not critical.
                                int result;
                                const char *priority, *message;
                        };
                        // A null name prints as "n/a" and a null value as nothing, giving "n/a=".
                        // The byte \xff cannot occur in UTF-8, so it is replaced and the text
                        // marked "(escaped)".
                        const Case cases[] = {
                                {ENOENT, false, "Foo", "bar", 0, "4",
                                 "Failed to parse Foo=bar, ignoring: No such file or directory"},
                                {0, false, "Foo", "bar", 0, "4", "Failed to parse Foo=bar, ignoring."},
                                {-EINVAL, true, "Foo", "bar", -EINVAL, "3",
                                 "Failed to parse Foo=bar: Invalid argument"},
                                {0, true, nullptr, nullptr, 0, "3", "Failed to parse n/a=."},
                                {EINVAL, false, "X", "a\xff", 0, "4",
                                 "Failed to parse X=a\xef\xbf\xbd (escaped), ignoring: Invalid argument"},
                                {ENOMEM, false, "Foo", "bar", -ENOMEM, "3", "Out of memory."},
                        };
                        for (const Case &c : cases) {
                                SCOPED_TRACE(c.message);
                                EXPECT_EQ(log_syntax_parse_error_full("a.service", "/etc/a.conf", 2, c.error,
                                                                      c.critical, c.lvalue, c.rvalue),
                                          c.result);
                                auto r = journal.next(5s);
                                ASSERT_TRUE(r);
                                EXPECT_EQ(r->get("PRIORITY"), c.priority);
                                std::string message = *r->get("MESSAGE");
                                // Only the end is compared, so the table need not repeat what
                                // comes before the message, such as file and line.
                                EXPECT_TRUE(message.ends_with(c.message)) << message;
                        }

                        // \xc3 opens a two-byte sequence that the string does not complete, so it
                        // is replaced in the message.
                        EXPECT_EQ(log_syntax_invalid_utf8("a.service", LOG_WARNING, "/etc/a.conf", 3, "b\xc3"),
                                  -EINVAL);
                        auto r = journal.next(5s);
                        ASSERT_TRUE(r);
                        EXPECT_EQ(r->get("MESSAGE"),
                                  "/etc/a.conf:3: String is not UTF-8 clean, ignoring assignment: b\xef\xbf\xbd");
                        // The caller gets -EINVAL, but no system call failed, so the record must
                        // not claim an error number.
                        EXPECT_FALSE(r->get("ERRNO"));
                },
                /* pid1= */ false);
}

} // namespace
