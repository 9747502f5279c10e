// Console status output and the job status messages, read as exact bytes from a pseudo-terminal bound
// over /dev/console in a private /dev; notices caught at a notification socket and a splash stand-in.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus-error.h"
#include "condition.h"
#include "context-unit.h"
#include "emergency-action.h"
#include "fd-util.h"
#include "event-run.h"
#include "files.h"
#include "job.h"
#include "log-capture.h"
#include "log-listeners.h"
#include "manager-process-state.h"
#include "manager.h"
#include "notify-receiver.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "transaction.h"
#include "scripted-unit.h"
#include "unit.h"
#include "virt.h"

namespace {

// Loaded, as units with jobs are: a start reaches the type for loaded units only.
Unit *loaded_unit(Manager *m, const char *name) {
        // A null from make_unit is handed on as it is; the caller that passes the 255-byte name
        // checks for it.
        Unit *u = vxtest::make_unit(m, name);
        if (u)
                u->load_state = UNIT_LOADED;
        return u;
}

// The cast is needed because combining two enumerators with a bitwise or gives a plain integer in
// C++. MarkerFollowsTheEffectiveSetting clears these flags for a while on its manager.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The console of a sandbox: a raw pseudo-terminal of the given width bound over /dev/console.
struct Console {
        // Tests read what was printed from the master end; the slave end is the terminal that
        // opening /dev/console reaches.
        vxtest::Pty pty;
        // Build this only inside a sandbox with a private /dev, because it mounts over
        // /dev/console. The width is the one thing tests vary; the height stays 25 rows.
        explicit Console(unsigned short columns = 80) {
                struct termios t;
                EXPECT_EQ(tcgetattr(pty.slave.get(), &t), 0);
                // Raw mode turns off the terminal's output processing, which would otherwise turn
                // "\n" into "\r\n". The line ends that tests compare are therefore the writer's
                // own: "\r\n" on a linux terminal, a bare "\n" on a dumb one.
                cfmakeraw(&t);
                EXPECT_EQ(tcsetattr(pty.slave.get(), TCSANOW, &t), 0);
                struct winsize w = {.ws_row = 25, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
                EXPECT_EQ(ioctl(pty.master.get(), TIOCSWINSZ, &w), 0);
                // The bind mount makes a later open of /dev/console reach this pseudo-terminal;
                // the state reset follows once that path is in place.
                vxtest::bind_mount(pty.path, "/dev/console");
                manager_process_state_reset();
        }
        // Everything written so far, up to and including the marker line the test writes last.
        std::string drain() {
                // The marker goes through the status writer itself, so it lands behind all earlier
                // output. It is an ordinary status line too: after an ephemeral line it first
                // brings the escape bytes that replace that line, and those end up in the drained
                // text.
                EXPECT_EQ(status_printf(nullptr, ShowStatusFlags(0), "%s", "<end>"), 0);
                std::string s = vxtest::read_until(pty.master.get(), "<end>");
                // Cutting at the last marker also drops what was read behind it, such as the
                // marker's own line end. A second call returns only what was written since the
                // first.
                return s.substr(0, s.rfind("<end>"));
        }
};

void in_console_sandbox(const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        // Without a /dev of its own, the sandbox would let Console mount over the machine's real
        // console.
        o.private_dev = true;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // The terminal type is fixed before the body runs, so a body that wants another
                // one, such as "dumb", sets it itself and before it prints anything. COLUMNS is
                // removed so that a width inherited from the calling shell cannot compete with the
                // pseudo-terminal's.
                setenv("TERM", "linux", 1);
                unsetenv("COLUMNS");
                body();
        });
}

// Counts every byte that is not a UTF-8 continuation byte (binary 10xxxxxx), which gives the
// number of code points. The ellipsis "…" is the three bytes E2 80 A6 and counts once. Wide or
// combining characters would be miscounted, but the texts measured here hold none.
size_t utf8_columns(const std::string &s) {
        size_t n = 0;
        for (unsigned char c : s)
                n += (c & 0xC0) != 0x80;
        return n;
}

// The two readers differ on purpose of this table: show_status_from_string knows the name
// "temporary", while parse_show_status, the form for settings, refuses it with -EINVAL. Both take
// boolean words, so "true" gives yes and "0" gives no.
TEST(ShowStatus, NamesAndTheConfigurationForm) {
        struct Row {
                const char *text;
                ShowStatus from_string;
                int parsed;
        };
        for (const Row &r : std::vector<Row>{{"yes", SHOW_STATUS_YES, 0},
                                             {"true", SHOW_STATUS_YES, 0},
                                             {"0", SHOW_STATUS_NO, 0},
                                             {"error", SHOW_STATUS_ERROR, 0},
                                             {"auto", SHOW_STATUS_AUTO, 0},
                                             {"temporary", SHOW_STATUS_TEMPORARY, -EINVAL},
                                             {"sometimes", _SHOW_STATUS_INVALID, -EINVAL}}) {
                SCOPED_TRACE(r.text);
                EXPECT_EQ(show_status_from_string(r.text), r.from_string);
                // Starting from the invalid value makes a parse that returns 0 without storing
                // anything fail the comparison below.
                ShowStatus v = _SHOW_STATUS_INVALID;
                EXPECT_EQ(parse_show_status(r.text, &v), r.parsed);
                if (r.parsed == 0) {
                        EXPECT_EQ(v, r.from_string);
                }
        }
        EXPECT_EQ(show_status_from_string(nullptr), _SHOW_STATUS_INVALID);
        EXPECT_EQ(status_unit_format_from_string("combined"), STATUS_UNIT_FORMAT_COMBINED);
        EXPECT_STREQ(status_unit_format_to_string(STATUS_UNIT_FORMAT_DESCRIPTION), "description");
}

// The bracketed word and its space take 9 columns and one more is left free, so an 80-column
// console has 80 - 9 - 1 = 70 for the text. At 5 columns that sum is negative and the text still
// gets 3.
TEST(StatusWriter, ShortensToTheConsoleWidth) {
        struct Row {
                unsigned short columns;
                size_t room;
        };
        for (Row row : {Row{80, 70}, Row{5, 3}}) {
                SCOPED_TRACE(row.columns);
                in_console_sandbox([&] {
                        Console c(row.columns);
                        std::string text;
                        // Ten words of 9 characters and ten of 10 make 190, and the resize adds
                        // ten "z". The text is thus longer than either console and has a
                        // recognisable start and end.
                        for (int i = 0; i < 20; i++)
                                text += "word" + std::to_string(i) + "-xy ";
                        text.resize(200, 'z');
                        ASSERT_EQ(status_printf("  OK  ", SHOW_STATUS_ELLIPSIZE, "%s", text.c_str()), 0);
                        std::string out = c.drain();
                        ASSERT_TRUE(out.starts_with("[  OK  ] ")) << out;
                        ASSERT_TRUE(out.ends_with("\r\n")) << out;
                        // Skips the 9 bytes of "[  OK  ] " and leaves out the 2 bytes of "\r\n",
                        // hence 9 + 2 = 11 off the size.
                        std::string shown = out.substr(9, out.size() - 11);
                        // The room is measured in columns, not bytes: 70 columns with one ellipsis
                        // among them are 72 bytes.
                        EXPECT_EQ(utf8_columns(shown), row.room) << shown;
                        EXPECT_NE(shown.find("…"), std::string::npos) << shown;
                        if (row.room > 3) { // the cut is in the middle: both ends stay
                                EXPECT_TRUE(shown.starts_with("word0") && shown.ends_with("zzz")) << shown;
                        }
                });
        }
}

TEST(StatusWriter, EphemeralLinesAreReplacedAndDumbTerminalsGetPlainLines) {
        in_console_sandbox([] {
                Console c;
                // An ephemeral line ends in a line break like any other; it is the next line
                // printed that goes back and takes its place.
                ASSERT_EQ(status_printf("*     ", SHOW_STATUS_EPHEMERAL, "waiting"), 0);
                ASSERT_EQ(status_printf("", ShowStatusFlags(0), "next"), 0);
                ASSERT_EQ(status_printf(nullptr, ShowStatusFlags(0), "plain"), 0);
                // "\033M" moves up one row, "\r" goes to its start and "\033[K" erases it, then
                // "next" is written there and the row below is erased as well. "plain" follows a
                // line that was not ephemeral, so no escapes come with it. An empty status word
                // still indents by 9 blanks, while a null one gives no indent at all.
                EXPECT_EQ(c.drain(), "[*     ] waiting\r\n"
                                     "\033M\r\033[K         next\r\n\033[K"
                                     "plain\r\n");
        });
        in_console_sandbox([] {
                // Overrides the "linux" that in_console_sandbox has just set.
                setenv("TERM", "dumb", 1);
                Console c(20);
                ASSERT_EQ(status_printf("*     ", ShowStatusFlags(SHOW_STATUS_EPHEMERAL | SHOW_STATUS_ELLIPSIZE), "%s",
                                        "a line far longer than twenty columns"),
                          0);
                ASSERT_EQ(status_printf("  OK  ", SHOW_STATUS_ELLIPSIZE, "done"), 0);
                // On a dumb terminal the 37-character text is printed whole on a 20-column console
                // despite the ellipsize flag, the ephemeral line is not replaced, and lines end in
                // a bare "\n".
                EXPECT_EQ(c.drain(), "[*     ] a line far longer than twenty columns\n[  OK  ] done\n");
        });
        // No Console is built here, so nothing is mounted on the path and it can be unlinked. The
        // missing device comes back to the caller as a negative errno.
        in_console_sandbox([] {
                (void) unlink("/dev/console");
                EXPECT_EQ(status_printf(nullptr, ShowStatusFlags(0), "nowhere"), -ENOENT);
        });
}

// A system manager in a sandbox, with a scripted service whose jobs the tests run.
struct ManagerConsole {
        // Members are built in this order and destroyed in reverse, so the unit type is there
        // before the manager is created and outlives it, and so does the console.
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        Console console;
        ManagerConsole() {
                // Runs in the constructor's body, when the pseudo-terminal is already mounted;
                // anything the manager prints while starting goes there and not to a real console.
                EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                // Without colours the status words come out as plain text such as "[  OK  ]",
                // which lets tests compare whole lines byte for byte.
                log_show_color(false);
        }
        // The destructor's body runs before the members go away, so the manager is freed while its
        // unit type and console still exist.
        ~ManagerConsole() { manager_free(m); }
};

// Twelve lines are sent under changing conditions and the console is read once at the end, so the
// expected text is also the proof of what was dropped. Each text names its condition, which makes
// a stray line easy to place.
TEST(StatusGate, StatesSettingsOverridesAndPasswordQueries) {
        in_console_sandbox([] {
                ManagerConsole mc;
                Manager *m = mc.m;
                auto line = [&](StatusType t, const char *text) { manager_status_printf(m, t, "WORD  ", "%s", text); };

                // Off by default; notices pass unless the setting is no.
                line(STATUS_TYPE_NORMAL, "normal-off");
                // Set directly in the field, without manager_set_show_status. At this setting a
                // notice passes and a normal line does not.
                m->show_status = SHOW_STATUS_ERROR;
                line(STATUS_TYPE_NOTICE, "notice-error");
                line(STATUS_TYPE_NORMAL, "normal-error");
                manager_set_show_status(m, SHOW_STATUS_YES, "test");
                EXPECT_TRUE(manager_get_show_status_on(m));
                line(STATUS_TYPE_NORMAL, "normal-yes");
                // A count above zero means some unit holds the console; an ephemeral line is then
                // dropped even though the setting is yes.
                m->n_on_console = 1;
                line(STATUS_TYPE_EPHEMERAL, "ephemeral-owned");
                m->n_on_console = 0;

                std::string log = vxtest::capture_log([&] {
                        manager_override_show_status(m, SHOW_STATUS_NO, "test");
                        line(STATUS_TYPE_NORMAL, "normal-overridden");
                        // The invalid value is how an override is lifted. The configured yes was
                        // kept underneath and applies again, so "normal-restored" appears while
                        // "normal-overridden" does not.
                        manager_override_show_status(m, _SHOW_STATUS_INVALID, "test");
                });
                EXPECT_LOGGED(log, "Overriding (no) showing of status (test).");
                EXPECT_LOGGED(log, "Restoring (yes) showing of status (test).");
                line(STATUS_TYPE_NORMAL, "normal-restored");

                // A pending password query holds everything back but emergencies.
                vxtest::make_dirs("/run/vexmora/ask-password");
                vxtest::write_file("/run/vexmora/ask-password/ask.1234", "");
                // A second file without the "ask." prefix. It stays in place when ask.1234 is
                // removed below, and the state still falls back to 0, so it does not count as a
                // query.
                vxtest::write_file("/run/vexmora/ask-password/other", "");
                // The state changes from within the event loop, so the loop has to run until the
                // new file has been noticed; checking right after the write would be too early.
                vxtest::run_event_until(m->event_loop, [&] { return m->ask_password_state == 1; });
                line(STATUS_TYPE_NORMAL, "normal-asking");
                line(STATUS_TYPE_NOTICE, "notice-asking");
                line(STATUS_TYPE_EMERGENCY, "emergency-asking");
                EXPECT_EQ(m->ask_password_state, 1);
                ASSERT_EQ(unlink("/run/vexmora/ask-password/ask.1234"), 0);
                vxtest::run_event_until(m->event_loop, [&] { return m->ask_password_state == 0; });

                // Normal running: nothing at all.
                m->timestamps[MANAGER_TIMESTAMP_FINISH] = DualTimestamp{.realtime = 1, .monotonic = 1};
                line(STATUS_TYPE_EMERGENCY, "emergency-running");
                m->timestamps[MANAGER_TIMESTAMP_FINISH] = DualTimestamp{};
                m->console_output_suppressed = true;
                line(STATUS_TYPE_EMERGENCY, "emergency-suppressed");
                m->console_output_suppressed = false;

                // Four of the twelve lines are left, in the order they were sent.
                EXPECT_EQ(mc.console.drain(), "[WORD  ] notice-error\r\n"
                                              "[WORD  ] normal-yes\r\n"
                                              "[WORD  ] normal-restored\r\n"
                                              "[WORD  ] emergency-asking\r\n");
        });
}

TEST(StatusGate, UserManagerShowsNothing) {
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        // The scope is switched only after the manager was created as a system one. From then on
        // asking for yes leaves the setting at no, and the line gate reports off.
        m->scope = RUNTIME_SCOPE_USER;
        manager_set_show_status(m, SHOW_STATUS_YES, "test");
        EXPECT_EQ(m->show_status, SHOW_STATUS_NO);
        EXPECT_FALSE(manager_get_show_status_on(m));
        manager_free(m);
}

// Outside a test run the marker follows the effective setting, the override's restore included.
TEST(StatusGate, MarkerFollowsTheEffectiveSetting) {
        in_console_sandbox([] {
                ManagerConsole mc;
                Manager *m = mc.m;
                // The directory is made first because the marker is a file inside it.
                vxtest::make_dirs("/run/vexmora");
                const char *marker = "/run/vexmora/show-status";
                // The flags are put back at the end of the body, so the manager is freed under the
                // same flags it was created with.
                ManagerTestRunFlags saved = m->test_run;
                m->test_run = ManagerTestRunFlags(0); // the sandbox's /run is its own
                manager_set_show_status(m, SHOW_STATUS_YES, "test");
                EXPECT_TRUE(vxtest::exists(marker));
                // The mask keeps the permission bits and drops the file type from the mode.
                EXPECT_EQ(vxtest::mode_of(marker) & 07777, 0644u);
                manager_override_show_status(m, SHOW_STATUS_NO, "test");
                EXPECT_FALSE(vxtest::exists(marker));
                // The configured value changes under the override: the marker waits for the restore.
                manager_set_show_status(m, SHOW_STATUS_TEMPORARY, "test");
                EXPECT_FALSE(vxtest::exists(marker));
                std::string log =
                        vxtest::capture_log([&] { manager_override_show_status(m, _SHOW_STATUS_INVALID, "test"); });
                EXPECT_LOGGED(log, "Restoring (temporary) showing of status (test).");
                // Temporary counts as showing status, so the restore creates the marker, although
                // yes was the value in force when the override began. Auto, set next, does not
                // count and removes it.
                EXPECT_TRUE(vxtest::exists(marker));
                manager_set_show_status(m, SHOW_STATUS_AUTO, "boot finished");
                EXPECT_FALSE(vxtest::exists(marker));
                m->test_run = saved;
        });
}

// The announcement of an emergency action is an emergency line: its word bold red with colours off, shown
// while a password query holds the other lines back.
TEST(StatusGate, EmergencyActionAnnouncement) {
        in_console_sandbox([] {
                ManagerConsole mc;
                Manager *m = mc.m;
                // Gives the objective a known start, so that the check for MANAGER_HALT below
                // proves the action changed it.
                m->objective = MANAGER_OK;
                manager_set_show_status(m, SHOW_STATUS_YES, "test");
                vxtest::make_dirs("/run/vexmora/ask-password");
                vxtest::write_file("/run/vexmora/ask-password/ask.1", "");
                // The event loop has not run since the query file was written, yet this line must
                // already be held back; it is missing from the expected output.
                manager_status_printf(m, STATUS_TYPE_NORMAL, "  OK  ", "held back");
                vxtest::run_event_until(m->event_loop, [&] { return m->ask_password_state == 1; });
                // Without EMERGENCY_ACTION_WARN the action is carried out but not announced, so
                // "quiet" never reaches the console. The second call is announced although the
                // objective was already changed by the first.
                emergency_action(m, EMERGENCY_ACTION_HALT_FORCE, EmergencyActionFlags(0), nullptr, -1, "quiet");
                emergency_action(m, EMERGENCY_ACTION_HALT_FORCE, EMERGENCY_ACTION_WARN, nullptr, -1, "loud");
                EXPECT_EQ(m->objective, MANAGER_HALT);
                // The bytes "0;1;31" mean reset, bold and red. They appear even though
                // ManagerConsole turned colours off, unlike the words of the other status lines in
                // these tests.
                EXPECT_EQ(mc.console.drain(), "[\033[0;1;31m  !!  \033[0m] Forcibly halting: loud\r\n");
        });
}

// The record with this message among those that arrived, or nullopt.
std::optional<vxtest::JournalRecord> record_of(vxtest::JournalListener &j, const std::string &message) {
        for (auto &r : j.drain())
                if (r.get("MESSAGE") == message)
                        return r;
        return std::nullopt;
}

// Does the work of in_console_sandbox with a journal listener added. With pid1 set the sandbox
// also gets its own PID namespace, which the splash notice test needs because it acts as PID 1.
void in_journal_console_sandbox(const std::function<void(vxtest::JournalListener &)> &body, bool pid1 = false) {
        vxtest::SandboxOptions o;
        o.pid_ns = pid1;
        o.private_dev = true;
        vxtest::with_journal(
                [&](vxtest::JournalListener &j) {
                        setenv("TERM", "linux", 1);
                        unsetenv("COLUMNS");
                        body(j);
                },
                o);
}

struct DoneRow {
        JobType type;
        JobResult result;
        const char *log; // the record's message, or NULL for none
        // Compared only when a message is expected; rows without one put 0 here.
        int level;
        // Null in a row that has a message means that the record must carry no MESSAGE_ID field.
        const char *message_id;
        const char *console; // the console's bytes
};

TEST(JobStatus, DoneMessagesByTypeAndResult) {
        // The four results that leave a unit not started (failed, timeout, dependency, collected)
        // share one id and differ only in message and level. A restart uses the id and wording for
        // stopping.
        const char *started = "39f53479d3a045ac8e11786248231fbf", *not_started = "be02cf6855d2428ba40df7e9d022f03d",
                   *stopped = "9d1aaa27d60140bd96365438aad20286", *reloaded = "7b05ebc668384222baa8881179cfda54";
        // The record and the console line are decided separately: a finished reload and a
        // collected start are logged but print nothing, and a cancelled start does neither. Only
        // the failed start adds the hint with the status command.
        for (const DoneRow &r : std::vector<DoneRow>{
                     {JOB_START, JOB_DONE, "Started a.service.", LOG_INFO, started, "[  OK  ] Started a.service.\r\n"},
                     {JOB_START, JOB_CANCELED, nullptr, 0, nullptr, ""},
                     {JOB_START, JOB_FAILED, "Failed to start a.service.", LOG_ERR, not_started,
                      "[FAILED] Failed to start a.service.\r\nSee 'vexctl status a.service' for details.\r\n"},
                     {JOB_START, JOB_TIMEOUT, "Timed out starting a.service.", LOG_ERR, not_started,
                      "[ TIME ] Timed out starting a.service.\r\n"},
                     {JOB_START, JOB_DEPENDENCY, "Dependency failed for a.service.", LOG_WARNING, not_started,
                      "[DEPEND] Dependency failed for a.service.\r\n"},
                     {JOB_START, JOB_COLLECTED, "Unnecessary job was removed for a.service.", LOG_INFO, not_started,
                      ""},
                     {JOB_STOP, JOB_DONE, "Stopped a.service.", LOG_INFO, stopped, "[  OK  ] Stopped a.service.\r\n"},
                     {JOB_RESTART, JOB_FAILED, "Stopped a.service with error.", LOG_ERR, stopped,
                      "[FAILED] Stopped a.service with error.\r\n"},
                     {JOB_RELOAD, JOB_DONE, "Reloaded a.service.", LOG_INFO, reloaded, ""},
                     {JOB_VERIFY_ACTIVE, JOB_SKIPPED, "a.service is inactive.", LOG_NOTICE, nullptr,
                      "[ INFO ] a.service is inactive.\r\n"},
                     {JOB_VERIFY_ACTIVE, JOB_DONE, nullptr, 0, nullptr, ""},
                     {JOB_NOP, JOB_DONE, nullptr, 0, nullptr, ""},
             }) {
                SCOPED_TRACE(std::string(job_type_to_string(r.type)) + "/" + job_result_to_string(r.result));
                // Every row gets a new sandbox, manager and unit, so nothing from one result can
                // show up in the next.
                in_journal_console_sandbox([&](vxtest::JournalListener &j) {
                        ManagerConsole mc;
                        manager_set_show_status(mc.m, SHOW_STATUS_YES, "test");
                        Unit *u = loaded_unit(mc.m, "a.service");
                        (void) j.drain();
                        // The message is built from the unit, a job id, the type and the result
                        // alone. No Job object exists here, and the 7 only has to come back in the
                        // record.
                        job_emit_done_message(u, 7, r.type, r.result);
                        std::vector<vxtest::JournalRecord> got = j.drain();
                        std::vector<vxtest::JournalRecord> records;
                        // The manager may log other things in between; records without a JOB_ID
                        // are not job messages and are left out before counting.
                        for (auto &rec : got)
                                if (rec.get("JOB_ID"))
                                        records.push_back(rec);
                        if (!r.log) {
                                EXPECT_TRUE(records.empty());
                        } else {
                                ASSERT_EQ(records.size(), 1u);
                                auto &rec = records[0];
                                EXPECT_EQ(rec.get("MESSAGE"), r.log);
                                // The journal carries the level as a decimal string, so LOG_ERR is
                                // compared as "3" and LOG_INFO as "6".
                                EXPECT_EQ(rec.get("PRIORITY"), std::to_string(r.level));
                                EXPECT_EQ(rec.get("JOB_ID"), "7");
                                EXPECT_EQ(rec.get("JOB_TYPE"), job_type_to_string(r.type));
                                EXPECT_EQ(rec.get("JOB_RESULT"), job_result_to_string(r.result));
                                EXPECT_EQ(rec.get("UNIT"), "a.service");
                                EXPECT_TRUE(rec.get("INVOCATION_ID").has_value());
                                if (r.message_id) {
                                        EXPECT_EQ(rec.get("MESSAGE_ID"), r.message_id);
                                } else {
                                        EXPECT_FALSE(rec.get("MESSAGE_ID").has_value());
                                }
                        }
                        // Checked for silent rows as well, where the expected text is empty.
                        EXPECT_EQ(mc.console.drain(), r.console);
                });
        }
}

TEST(JobStatus, StartMessagesConditionsAndTheUnitLogLevel) {
        in_journal_console_sandbox([](vxtest::JournalListener &j) {
                ManagerConsole mc;
                manager_set_show_status(mc.m, SHOW_STATUS_YES, "test");
                Unit *u = loaded_unit(mc.m, "a.service");
                (void) j.drain();

                job_emit_start_message(u, 3, JOB_START);
                auto rec = record_of(j, "Starting a.service...");
                ASSERT_TRUE(rec);
                EXPECT_EQ(rec->get("MESSAGE_ID"), "7d4958e842da4a758f6c1cdc7b36dcc5");
                // A reload's begin is logged but not shown, so the console read below finds only
                // the start line.
                job_emit_start_message(u, 3, JOB_RELOAD);
                rec = record_of(j, "Reloading a.service...");
                ASSERT_TRUE(rec);
                EXPECT_EQ(rec->get("MESSAGE_ID"), "d34d037fff1847e6ae669a370e694725");
                EXPECT_EQ(mc.console.drain(), "         Starting a.service...\r\n");

                // A negated path condition that failed: the record names it, the console stays quiet.
                Condition *c = condition_new(CONDITION_PATH_EXISTS, "/etc/skip-me", false, true);
                ASSERT_NE(c, nullptr);
                // The result is written by hand and no path is looked up, so the test does not
                // depend on what exists in /etc.
                c->result = CONDITION_FAILED;
                u->conditions = c;
                // This flag turns a start that ended in JOB_DONE into a skip: the message is no
                // longer "Started" and names the failed condition, with "!" standing for its
                // negation.
                u->condition_result = false;
                job_emit_done_message(u, 3, JOB_START, JOB_DONE);
                rec = record_of(j, "a.service was skipped because of an unmet condition check "
                                   "(ConditionPathExists=!/etc/skip-me).");
                EXPECT_TRUE(rec);
                // The same condition as a trigger changes the wording. With triggers it is enough
                // for one to hold, so no single one is to blame and the message names none.
                c->trigger = true;
                job_emit_done_message(u, 3, JOB_START, JOB_DONE);
                EXPECT_TRUE(record_of(j, "a.service was skipped because no trigger condition checks were met."));
                EXPECT_EQ(mc.console.drain(), "");
        });
}

TEST(JobStatus, UnitLogLevelFilter) {
        // This type gives its units an exec context, where the log limit is kept. It is declared
        // before the manager is created and is still there when the manager is freed.
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        Unit *u = &vxtest::make_context_unit(m, "ctx.service")->meta;
        ExecContext *c = unit_get_exec_context(u);
        ASSERT_NE(c, nullptr);
        // Syslog levels grow as they become less severe: with the limit at warning (4), error (3)
        // and warning pass, while notice (5) and info (6) do not.
        c->log_level_max = LOG_WARNING;
        EXPECT_TRUE(unit_log_level_test(u, LOG_ERR));
        EXPECT_TRUE(unit_log_level_test(u, LOG_WARNING));
        EXPECT_FALSE(unit_log_level_test(u, LOG_NOTICE));
        EXPECT_FALSE(unit_log_level_test(u, LOG_INFO));
        // Debugging the invocation lifts the limit without changing it; the field still says
        // warning.
        u->debug_invocation = true;
        EXPECT_TRUE(unit_log_level_test(u, LOG_DEBUG));
        u->debug_invocation = false;
        // A negative limit means that none is set, so even debug messages pass.
        c->log_level_max = -1;
        EXPECT_TRUE(unit_log_level_test(u, LOG_DEBUG));
        manager_free(m);
}

// With the log on the console, start and stop messages appear once, as the status line; a reload's as
// the record. LogLevelMax=warning keeps only the results at warning or above; debugging keeps all.
TEST(JobStatus, ConsoleLogTargetAndUnitLogLevel) {
        in_console_sandbox([] {
                // ManagerConsole is not used because it brings the scripted type; this test needs
                // units with an exec context. The manager must then be freed by hand, while the
                // type and the console are still in scope.
                vxtest::ContextUnitType services{UNIT_SERVICE};
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                Console console;
                log_show_color(false);
                manager_set_show_status(m, SHOW_STATUS_YES, "test");
                // The doubled backslash is C++ spelling; the unit's name is a\x20b.service with a
                // single one. In the hint for the failed start the name is therefore quoted and
                // its backslash doubled, so that the command can be pasted into a shell.
                Unit *u = &vxtest::make_context_unit(m, "a\\x20b.service")->meta;
                std::string log = vxtest::capture_log([&] {
                        job_emit_start_message(u, 1, JOB_START);
                        job_emit_start_message(u, 1, JOB_RELOAD);
                        job_emit_done_message(u, 1, JOB_STOP, JOB_DONE);
                        job_emit_done_message(u, 1, JOB_START, JOB_FAILED);
                });
                // These messages went to the console as status lines, and a second copy in the log
                // would show them twice. The reload has no status line, so its record has to be
                // there.
                EXPECT_EQ(log.find("Starting"), std::string::npos) << log;
                EXPECT_EQ(log.find("Stopped"), std::string::npos) << log;
                EXPECT_LOGGED(log, "Reloading a\\x20b.service...");
                EXPECT_EQ(console.drain(), "         Starting a\\x20b.service...\r\n"
                                           "[  OK  ] Stopped a\\x20b.service.\r\n"
                                           "[FAILED] Failed to start a\\x20b.service.\r\n"
                                           "See 'vexctl status \"a\\\\x20b.service\"' for details.\r\n");

                unit_get_exec_context(u)->log_level_max = LOG_WARNING;
                // The plain success is logged at info and falls under the limit. Timeout and
                // failure are errors, and the failed dependency is a warning, exactly at the
                // limit, so those three are printed.
                for (JobResult r : {JOB_DONE, JOB_TIMEOUT, JOB_FAILED, JOB_DEPENDENCY})
                        job_emit_done_message(u, 1, JOB_START, r);
                // The begin line is filtered by the same limit and is missing from the output
                // below.
                job_emit_start_message(u, 1, JOB_START);
                EXPECT_EQ(console.drain(), "[ TIME ] Timed out starting a\\x20b.service.\r\n"
                                           "[FAILED] Failed to start a\\x20b.service.\r\n"
                                           "See 'vexctl status \"a\\\\x20b.service\"' for details.\r\n"
                                           "[DEPEND] Dependency failed for a\\x20b.service.\r\n");
                u->debug_invocation = true;
                job_emit_done_message(u, 1, JOB_START, JOB_DONE);
                EXPECT_EQ(console.drain(), "[  OK  ] Started a\\x20b.service.\r\n");
                manager_free(m);
        });
}

// The job code's calls: a start under way shows its begin line, its end the result; a start whose
// effect was already in place (-EALREADY) shows nothing; a restart begins as a stop.
TEST(JobStatus, MessagesFromRunningJobs) {
        in_console_sandbox([] {
                ManagerConsole mc;
                Manager *m = mc.m;
                manager_set_show_status(m, SHOW_STATUS_YES, "test");
                // Does by hand the steps that put a job to work: enter it in the manager's table
                // under its id, make it the unit's job, queue it and run the queue. Installing
                // must return the same job, which holds as long as the unit has none in the way.
                auto run = [&](Unit *u, JobType t) {
                        Job *j = job_new(u, t);
                        EXPECT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                        EXPECT_EQ(job_install(j), j);
                        job_add_to_run_queue(j);
                        manager_dispatch_run_queue(m);
                };
                Unit *a = loaded_unit(m, "a.service"), *b = loaded_unit(m, "b.service");
                // A positive answer means the operation is under way: the job stays on the unit
                // after the queue has run, and the test ends it itself. With -EALREADY the job is
                // finished during the dispatch, so b has no job left afterwards.
                vxtest::answers_of(a).start_result = 1;
                vxtest::answers_of(a).stop_result = 1;
                vxtest::answers_of(b).start_result = -EALREADY;
                run(a, JOB_START);
                ASSERT_NE(a->job, nullptr);
                job_finish_and_invalidate(a->job, JOB_DONE, true, false);
                run(b, JOB_START);
                EXPECT_EQ(b->job, nullptr);
                vxtest::answers_of(a).active_state = UNIT_ACTIVE; // only a running unit is stopped
                run(a, JOB_RESTART);
                ASSERT_NE(a->job, nullptr);
                // Cancelling adds no line, so the last thing on the console is the begin of the
                // stop half.
                job_finish_and_invalidate(a->job, JOB_CANCELED, true, false);
                EXPECT_EQ(mc.console.drain(), "         Starting a.service...\r\n"
                                              "[  OK  ] Started a.service.\r\n"
                                              "         Stopping a.service...\r\n");
        });
}

// Breaking an ordering cycle tells the console which unit's job went.
TEST(JobStatus, OrderingCycleSkipLine) {
        in_console_sandbox([] {
                ManagerConsole mc;
                Manager *m = mc.m;
                m->show_status = SHOW_STATUS_ERROR; // notices only
                Unit *a = loaded_unit(m, "a.service"), *b = loaded_unit(m, "b.service");
                a->load_state = b->load_state = UNIT_LOADED;
                // With each unit ordered after the other, no order satisfies both, and one start
                // job has to go.
                ASSERT_GE(unit_add_dependency(a, UNIT_AFTER, b, false, UNIT_DEPENDENCY_FILE), 0);
                ASSERT_GE(unit_add_dependency(b, UNIT_AFTER, a, false, UNIT_DEPENDENCY_FILE), 0);
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                // The id is raised before use, so each transaction gets a new one.
                Transaction *tr = transaction_new(false, ++m->last_transaction_id);
                ASSERT_NE(tr, nullptr);
                // Added without a requesting job, this one becomes the anchor of the transaction.
                // The job for b is then added on its behalf without TX_LINK_MATTERS, which leaves
                // it free to be dropped; that is why the message names b and not a.
                ASSERT_EQ(transaction_add_job_and_dependencies(tr, JOB_START, a, nullptr, TX_LINK_MATTERS, &error), 0);
                ASSERT_EQ(transaction_add_job_and_dependencies(tr, JOB_START, b, tr->anchor_job, TransactionAddFlags(0),
                                                               &error),
                          0);
                ASSERT_EQ(transaction_activate(tr, m, JOB_REPLACE, nullptr, &error), 0);
                // The transaction can go as soon as it is activated; the job for a lives on and is
                // finished at the end of the test.
                transaction_free(tr);
                EXPECT_EQ(mc.console.drain(), "[ SKIP ] Ordering cycle found, skipping b.service\r\n");
                job_finish_and_invalidate(a->job, JOB_CANCELED, false, false);
        });
}

// A stand-in for the boot splash on its abstract socket: what one connection sent.
std::string splash_receives(const std::function<void()> &send) {
        // A new listener is opened for each call and closed on return, which frees the name for
        // the next call.
        OwnedFd l{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        EXPECT_GE(l.get(), 0);
        struct sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = {}};
        const char name[] = "/org/freedesktop/plymouthd";
        // An abstract address starts with a zero byte, left by the initialiser at sun_path[0], and
        // the name follows without a terminator.
        memcpy(sa.sun_path + 1, name, sizeof name - 1);
        // All bytes within the given length belong to an abstract name, so the length must be
        // exact: the offset of sun_path, 1 for the leading zero and 26 for the name. Passing the
        // size of the whole structure would bind a different name.
        socklen_t len = offsetof(struct sockaddr_un, sun_path) + 1 + sizeof name - 1;
        EXPECT_EQ(bind(l.get(), reinterpret_cast<struct sockaddr *>(&sa), len), 0) << strerror(errno);
        EXPECT_EQ(listen(l.get(), 4), 0);
        // When nothing was sent there is no connection to accept, and a blocking listener would
        // hang the test instead of returning.
        EXPECT_EQ(fcntl(l.get(), F_SETFL, O_NONBLOCK), 0);
        // The sender runs on this same thread. Its connect and write complete against the listen
        // queue and the socket buffer, before anything is accepted.
        send();
        OwnedFd c{accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (c.get() < 0)
                return "<nothing>";
        std::string got;
        char buf[512];
        ssize_t n;
        // Reads to the end of the stream, so it relies on the sender having closed its end by the
        // time send returned.
        while ((n = read(c.get(), buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
        return got;
}

TEST(UnitNotices, SplashAndSupervisor) {
        in_journal_console_sandbox(
                [](vxtest::JournalListener &j) {
                        ManagerConsole mc;
                        Manager *m = mc.m;
                        // Both notices are switched on per unit type; the splash one is switched
                        // off again below to show that nothing is sent then.
                        mc.services.table().notify_plymouth = true;
                        mc.services.table().notify_supervisor = true;
                        Unit *u = loaded_unit(m, "ab.service");
                        ASSERT_EQ(strlen(u->id), 10u);
                        // PID 1 told by an empty $container that it runs on the host: no container, whatever
                        // the machine running the tests is. The answer is cached per thread, so ask in a new one.
                        setenv("container", "", 1);
                        // Only this thread touches the manager until the join, so no locking is
                        // needed.
                        std::thread splash([&] {
                                ASSERT_EQ(detect_container(), VIRTUALIZATION_NONE);
                                // The notice is "U", the byte 2, a length byte, the id and a zero:
                                // 3 + 10 + 1 = 14 bytes. The length counts the zero, hence 0x0b
                                // for ten characters. The literal is split because "ab" are hex
                                // digits and would be read as part of the escape; the size is
                                // given since the text holds a zero byte.
                                EXPECT_EQ(splash_receives([&] { manager_send_unit_plymouth(m, u); }),
                                          std::string("U\x02\x0b"
                                                      "ab.service\0",
                                                      14));

                                // The length byte would wrap: no notice, a debug record instead.
                                std::string long_name(255 - strlen(".service"), 'x');
                                // 247 times "x" and the 8 characters of the suffix make 255. With
                                // the closing zero the length would be 256, which does not fit
                                // into one byte.
                                long_name += ".service";
                                Unit *l = loaded_unit(m, long_name.c_str());
                                ASSERT_NE(l, nullptr);
                                (void) j.drain();
                                EXPECT_EQ(splash_receives([&] { manager_send_unit_plymouth(m, l); }), "<nothing>");
                                EXPECT_TRUE(record_of(
                                        j,
                                        long_name + ": Unit id too long for the boot splash notice, not sending it."));
                                // A reload in progress holds the notice back, also for a unit
                                // whose notice was sent a moment ago.
                                m->n_reloading = 1;
                                EXPECT_EQ(splash_receives([&] { manager_send_unit_plymouth(m, u); }), "<nothing>");
                                m->n_reloading = 0;
                                mc.services.table().notify_plymouth = false;
                                EXPECT_EQ(splash_receives([&] { manager_send_unit_plymouth(m, u); }), "<nothing>");
                        });
                        splash.join();

                        vxtest::NotifyReceiver supervisor(vxtest::NotifyReceiver::abstract_name());
                        // Set only now, after the splash part, so the receiver starts empty and
                        // the messages counted below come from the three calls that follow.
                        setenv("NOTIFY_SOCKET", supervisor.address().c_str(), 1);
                        manager_send_unit_supervisor(m, u, true);
                        m->n_reloading = 1;
                        manager_send_unit_supervisor(m, u, false); // not while reloading
                        m->n_reloading = 0;
                        manager_send_unit_supervisor(m, u, false);
                        // Asking for a third message proves that the call made during the reload
                        // was dropped and not merely delayed.
                        auto first = supervisor.next(), second = supervisor.next(), third = supervisor.next(200);
                        ASSERT_TRUE(first && second);
                        EXPECT_EQ(first->payload, "X_VEXMORA_UNIT_ACTIVE=ab.service");
                        EXPECT_EQ(second->payload, "X_VEXMORA_UNIT_INACTIVE=ab.service");
                        EXPECT_FALSE(third);
                        unsetenv("NOTIFY_SOCKET");
                },
                /* pid1= */ true);
}

// Three running jobs: each is shown for three ticks, numbered, and the supervisor hears the same.
TEST(JobsInProgress, CyclesThroughTheRunningJobs) {
        in_console_sandbox([] {
                ManagerConsole mc;
                Manager *m = mc.m;
                m->show_status = SHOW_STATUS_AUTO;
                std::vector<Unit *> units;
                for (const char *name : {"a.service", "b.service", "c.service"}) {
                        Unit *u = loaded_unit(m, name);
                        // Keeps each start under way, so all three jobs are still running when the
                        // display is called.
                        vxtest::answers_of(u).start_result = 1;
                        Job *j = job_new(u, JOB_START);
                        ASSERT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                        ASSERT_EQ(job_install(j), j);
                        ASSERT_EQ(job_start_timer(j, false), 0);
                        job_add_to_run_queue(j);
                        units.push_back(u);
                }
                vxtest::NotifyReceiver supervisor(vxtest::NotifyReceiver::abstract_name());
                // Set before the jobs start, and taken away again before they are finished, so
                // that finishing them sends nothing more.
                setenv("NOTIFY_SOCKET", supervisor.address().c_str(), 1);
                manager_dispatch_run_queue(m);
                ASSERT_EQ(m->n_running_jobs, 3u);
                // auto shows nothing until the display first fires
                EXPECT_EQ(mc.console.drain(), "");
                ASSERT_NE(m->jobs_in_progress_source, nullptr);

                // The order of the jobs table decides which job comes first.
                std::vector<std::string> order;
                // A hash table has no order to count on, so the expected sequence is read from the
                // table and not taken from the names.
                for (Job *j : hashmap_values<Job *>(m->jobs))
                        order.push_back(j->unit->id);
                std::string console;
                for (unsigned tick = 0; tick < 9; tick++) {
                        // The timer's handler is called directly, which spares the test the real
                        // waiting time. Each call is one tick, and nine ticks take three jobs
                        // through three ticks each.
                        ASSERT_EQ(manager_dispatch_jobs_in_progress(m->jobs_in_progress_source, 0, m), 0);
                        // The first tick turns auto into temporary, which is what lets the line
                        // through.
                        EXPECT_EQ(m->show_status, SHOW_STATUS_TEMPORARY);
                        // Ticks 0 to 2 show the first job, 3 to 5 the second and 6 to 8 the third.
                        // At tick 4, for example, k is 1 and the prefix is "(2 of 3) ".
                        unsigned k = tick / 3;
                        std::string prefix = "(" + std::to_string(k + 1) + " of 3) ";
                        auto msg = supervisor.next();
                        ASSERT_TRUE(msg);
                        // The running time is whatever the clock says; there is no limit.
                        EXPECT_TRUE(msg->payload.starts_with("STATUS=" + prefix + "User job " + order[k] +
                                                             "/start running (") &&
                                    msg->payload.ends_with(" / no limit)..."))
                                << msg->payload;
                        std::string line = mc.console.drain();
                        // Searched for and not compared whole, because the moving indicator, the
                        // running time and the escapes that replace the previous line vary. The
                        // console says "Job" where the supervisor's text says "User job" and ends
                        // in dots.
                        EXPECT_NE(line.find("] " + prefix + "Job " + order[k] + "/start running ("), std::string::npos)
                                << line;
                        EXPECT_NE(line.find(" / no limit)\r\n"), std::string::npos) << line;
                        // Progress messages must not count as the ready status, which is still to
                        // be sent.
                        EXPECT_FALSE(m->ready_status_sent);
                }
                unsetenv("NOTIFY_SOCKET");
                for (Unit *u : units)
                        job_finish_and_invalidate(u->job, JOB_CANCELED, false, false);
        });
}

// The display names the unit as the status-unit format says, adds the type's status text to the name form,
// and shows the job's time-out as its limit.
TEST(JobsInProgress, WordingByStatusUnitFormat) {
        struct Row {
                StatusUnitFormat format;
                const char *line; // between the indicator and the running time
                const char *end;
        } rows[] = {
                {STATUS_UNIT_FORMAT_DESCRIPTION, "] A start job is running for Alpha Service (", " / 1min 30s)\r\n"},
                {STATUS_UNIT_FORMAT_NAME, "] Job a.service/start running (", " / 1min 30s): waiting for disks\r\n"},
                // The display has no room for the combined form: the id stands alone.
                {STATUS_UNIT_FORMAT_COMBINED, "] Job a.service/start running (", " / 1min 30s): waiting for disks\r\n"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(status_unit_format_to_string(row.format));
                in_console_sandbox([&] {
                        ManagerConsole mc;
                        Manager *m = mc.m;
                        // Status text offered by the unit type; the two forms that show the id
                        // append it after the limit, and the description form leaves it out.
                        mc.services.table().status_text = [](Unit *) { return "waiting for disks"; };
                        manager_set_show_status(m, SHOW_STATUS_YES, "test");
                        m->status_unit_format = row.format;
                        Unit *u = loaded_unit(m, "a.service");
                        u->description = strdup("Alpha Service");
                        // Ninety seconds appear as "1min 30s". The value is set before the job's
                        // timer is started further down.
                        u->job_timeout = 90 * USEC_PER_SEC;
                        vxtest::answers_of(u).start_result = 1;
                        Job *j = job_new(u, JOB_START);
                        ASSERT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                        ASSERT_EQ(job_install(j), j);
                        ASSERT_EQ(job_start_timer(j, false), 0);
                        job_add_to_run_queue(j);
                        manager_dispatch_run_queue(m);
                        (void) mc.console.drain();
                        // The begin line was drained just before, so what is read after this tick
                        // comes from the display.
                        ASSERT_EQ(manager_dispatch_jobs_in_progress(m->jobs_in_progress_source, 0, m), 0);
                        std::string line = mc.console.drain();
                        EXPECT_NE(line.find(row.line), std::string::npos) << line;
                        EXPECT_NE(line.find(row.end), std::string::npos) << line;
                        // A single running job is shown without a count.
                        EXPECT_EQ(line.find("(1 of 1)"), std::string::npos) << line;
                        job_finish_and_invalidate(u->job, JOB_CANCELED, false, false);
                });
        }
}

} // namespace
