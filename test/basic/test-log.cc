// The logging facility's sinks and wire formats, observed through real listeners in sandboxes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "log-context.h"
#include "log-listeners.h"
#include "log.h"
#include "process-util.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using vxtest::ConsolePty;
using vxtest::in_log_sandbox;
using vxtest::JournalListener;
using vxtest::JournalRecord;
using vxtest::KmsgListener;
using vxtest::SyslogListener;

// Field names of a record, in order.
std::vector<std::string> names(const JournalRecord &r) {
        // Repeated names are kept, so comparing the result with a list checks duplicates as well
        // as order.
        std::vector<std::string> v;
        for (auto &[k, _] : r.fields)
                v.push_back(k);
        return v;
}

// ---- journal ----

TEST(LogJournal, HeaderFieldOrderAndOmissionRules) {
        struct Case {
                int level, error;
                const char *file;
                int line;
                const char *func;
                // The complete list of names in the order they must arrive, so both a missing and
                // an extra field fail the case.
                std::vector<std::string> fields;
                // Empty when the record must have no ERRNO field at all, as for a zero or
                // synthetic error.
                std::optional<std::string> errno_value;
        };
        const Case cases[] = {
                {LOG_INFO,
                 ENOENT,
                 "src/a.cc",
                 42,
                 "func",
                 {"PRIORITY", "SYSLOG_FACILITY", "TID", "CODE_FILE", "CODE_LINE", "CODE_FUNC", "ERRNO",
                  "SYSLOG_IDENTIFIER", "MESSAGE"},
                 "2"},
                {LOG_WARNING,
                 -ENOENT,
                 "src/a.cc",
                 0,
                 nullptr,
                 {"PRIORITY", "SYSLOG_FACILITY", "TID", "CODE_FILE", "ERRNO", "SYSLOG_IDENTIFIER", "MESSAGE"},
                 "2"},
                {LOG_ERR,
                 SYNTHETIC_ERRNO(EINVAL),
                 "",
                 7,
                 "",
                 {"PRIORITY", "SYSLOG_FACILITY", "TID", "CODE_LINE", "SYSLOG_IDENTIFIER", "MESSAGE"},
                 std::nullopt},
                {LOG_DEBUG | LOG_LOCAL0,
                 0,
                 nullptr,
                 0,
                 nullptr,
                 {"PRIORITY", "SYSLOG_FACILITY", "TID", "SYSLOG_IDENTIFIER", "MESSAGE"},
                 std::nullopt},
        };

        // Called without its second argument, the sandbox runs the function as PID 1.
        in_log_sandbox([&] {
                JournalListener journal;
                // The last case logs at debug and would be filtered at the default level, leaving
                // the wait for its record to run out.
                log_set_max_level(LOG_DEBUG);
                log_set_target_and_open(LOG_TARGET_JOURNAL);

                for (const Case &c : cases) {
                        // The field counts are 9, 7, 6 and 5, so the number alone identifies the
                        // case.
                        SCOPED_TRACE(c.fields.size());
                        // %m must be expanded from the error passed in, not from whatever errno
                        // holds at the time. ENOENT and -ENOENT both return -2.
                        EXPECT_EQ(log_internal(c.level, c.error, c.file, c.line, c.func, "text: %m"),
                                  -ERRNO_VALUE(c.error));
                        auto r = journal.next(5s);
                        ASSERT_TRUE(r);
                        EXPECT_EQ(names(*r), c.fields);
                        // The facility bits are masked off: LOG_DEBUG | LOG_LOCAL0 gives "7".
                        EXPECT_EQ(r->get("PRIORITY"), std::to_string(LOG_PRI(c.level)));
                        // Without facility bits the daemon facility is filled in. The field holds
                        // the number without its shift: LOG_DAEMON is 24 and gives "3", LOG_LOCAL0
                        // is 128 and gives "16".
                        int facility = (c.level & LOG_FACMASK) ? (c.level & LOG_FACMASK) : LOG_DAEMON;
                        EXPECT_EQ(r->get("SYSLOG_FACILITY"), std::to_string(facility >> 3));
                        EXPECT_EQ(r->get("TID"), std::to_string(gettid()));
                        EXPECT_EQ(r->get("ERRNO"), c.errno_value);
                        EXPECT_EQ(r->get("SYSLOG_IDENTIFIER"), program_invocation_short_name);
                        // With error 0, %m is expected to read "Success".
                        std::string text = c.error ? strerror(ERRNO_VALUE(c.error)) : "Success";
                        EXPECT_EQ(r->get("MESSAGE"), "text: " + text);
                }
        });
}

TEST(LogJournal, MultiLineMessagesBecomeOneRecordPerLine) {
        in_log_sandbox([] {
                JournalListener journal;
                log_set_target_and_open(LOG_TARGET_JOURNAL);
                // Only "a" and "b" carry text. The empty line between them and the "\r\n" at the
                // end must not produce records of their own.
                char text[] = "a\n\nb\r\n";
                log_dump_internal(LOG_INFO, 0, "f.cc", 1, "f", text);
                char only_breaks[] = "\n\r\n";
                log_dump_internal(LOG_INFO, 0, "f.cc", 1, "f", only_breaks);
                // Serves as an end mark: if the buffer of bare line breaks had produced a record,
                // that would arrive third instead of this one.
                log_info("end");

                std::vector<std::string> messages;
                for (int i = 0; i < 3; i++) {
                        auto r = journal.next(5s);
                        ASSERT_TRUE(r);
                        messages.push_back(*r->get("MESSAGE"));
                }
                EXPECT_EQ(messages, (std::vector<std::string>{"a", "b", "end"}));
        });
}

TEST(LogJournal, ObjectFieldsAndPrefix) {
        in_log_sandbox([] {
                JournalListener journal;
                log_set_target_and_open(LOG_TARGET_JOURNAL);
                // The two name and value pairs become fields between the code location and the
                // identifier. The first value, "foo.service", also becomes the prefix of the
                // message.
                log_object_internal(LOG_NOTICE, 0, "f.cc", 3, "f", "UNIT=", "foo.service", "INVOCATION_ID=", "abc",
                                    "started");
                auto r = journal.next(5s);
                ASSERT_TRUE(r);
                EXPECT_EQ(names(*r), (std::vector<std::string>{"PRIORITY", "SYSLOG_FACILITY", "TID", "CODE_FILE",
                                                               "CODE_LINE", "CODE_FUNC", "UNIT", "INVOCATION_ID",
                                                               "SYSLOG_IDENTIFIER", "MESSAGE"}));
                EXPECT_EQ(r->get("UNIT"), "foo.service");
                EXPECT_EQ(r->get("MESSAGE"), "foo.service: started");
                // The prefix is the thread's only while the call runs.
                EXPECT_EQ(_log_set_prefix(nullptr, false), nullptr);
        });
}

TEST(LogJournal, StructuredFieldsInOrderWithContextsAndNothingForged) {
        in_log_sandbox([] {
                JournalListener journal;
                log_set_target_and_open(LOG_TARGET_JOURNAL);

                // The context lasts until the end of the enclosing scope, so it is still active
                // when the record below is built.
                LOG_CONTEXT_PUSH("CTX=outer");
                // Each format must consume exactly its own arguments: an int, a double, a pointer
                // and a long long inside the message, then the 'z' of AFTER. If the walk went
                // wrong by one argument, AFTER would show it.
                EXPECT_EQ(log_struct_errno(LOG_INFO, ENOENT, "MESSAGE_ID=%s", "c772d24e9a884cbeb9ea12625c306c01",
                                           LOG_MESSAGE("n=%d x=%.1f s=%s l=%lld", 5, 2.5, "str", 7LL),
                                           "EVIL=a\nPRIORITY=0\nMESSAGE_ID=forged", "AFTER=%c", 'z'),
                          -ENOENT);
                auto r = journal.next(5s);
                ASSERT_TRUE(r);
                EXPECT_FALSE(r->malformed);
                // Only the real level, LOG_INFO, may appear; the "PRIORITY=0" inside EVIL has to
                // stay part of that value.
                EXPECT_EQ(r->all("PRIORITY"), std::vector<std::string>{"6"});
                EXPECT_EQ(r->all("MESSAGE_ID"), std::vector<std::string>{"c772d24e9a884cbeb9ea12625c306c01"});
                EXPECT_EQ(r->get("MESSAGE"), "n=5 x=2.5 s=str l=7");
                EXPECT_EQ(r->get("EVIL"), "a\nPRIORITY=0\nMESSAGE_ID=forged");
                EXPECT_EQ(r->get("AFTER"), "z");
                EXPECT_EQ(r->get("ERRNO"), "2");
                // Context fields come after the fields of the call itself.
                EXPECT_EQ(names(*r).back(), "CTX");
                EXPECT_EQ(r->get("CTX"), "outer");
        });
}

TEST(LogJournal, ContextFieldsNewestFirstUpToTheEntryCap) {
        in_log_sandbox([] {
                JournalListener journal;
                log_set_target_and_open(LOG_TARGET_JOURNAL);

                // 200 one-field contexts want 400 entries: the record holds what fits in 256,
                // newest first, and the oldest are the ones left out.
                // The contexts keep pointers to these vectors: they must stay put.
                std::vector<std::string> texts;
                // Created at full size, so no element moves later. Each one is a list of a single
                // string, closed by a null pointer.
                std::vector<std::array<char *, 2>> vectors(200);
                std::vector<LogContext *> contexts;
                for (int i = 0; i < 200; i++)
                        texts.push_back("CTX" + std::to_string(i) + "=" + std::to_string(i));
                // Pointers are taken in a second loop, once texts has stopped growing. Growth can
                // move the strings, and with them the characters that data() points to.
                for (int i = 0; i < 200; i++) {
                        vectors[i] = {texts[i].data(), nullptr};
                        // Not owned: the context refers to the list without taking over its
                        // memory, which stays with the vectors above.
                        contexts.push_back(log_context_new_strv(vectors[i].data(), /* owned= */ false));
                }
                log_info("capped");
                auto r = journal.next(5s);
                ASSERT_TRUE(r);
                std::vector<int> seen;
                for (const auto &n : names(*r))
                        if (n.starts_with("CTX"))
                                seen.push_back(std::stoi(n.substr(3)));
                ASSERT_FALSE(seen.empty());
                // A field takes two entries, itself and its separator, so 256 entries could hold
                // 128 fields. The header and the message need some of them, so fewer contexts fit.
                EXPECT_LT(seen.size(), 128U);
                // Starts at CTX199 and counts down without gaps: seen[0] is 199, seen[1] is 198. A
                // gap would mean that something other than the oldest was dropped.
                for (size_t i = 0; i < seen.size(); i++)
                        EXPECT_EQ(seen[i], 199 - (int) i);
                // The references are given up while the strings and lists they point to still
                // exist.
                for (LogContext *c : contexts)
                        log_context_unref(c);
        });
}

TEST(LogJournal, StructuredFieldsBeyondTheVectorAreDropped) {
        in_log_sandbox([] {
                JournalListener journal;
                log_set_target_and_open(LOG_TARGET_JOURNAL);
                // Ten fields are passed and eight fit: one entry for the header plus eight times
                // two makes 17, so F8 is the first to be dropped.
                log_struct(LOG_INFO, "F0=0", "F1=1", "F2=2", "F3=3", "F4=4", "F5=5", "F6=6", "F7=7", "F8=8", "F9=9");
                auto r = journal.next(5s);
                ASSERT_TRUE(r);
                // Room for 17 entries: the header and eight fields with their separators.
                EXPECT_TRUE(r->get("F7"));
                EXPECT_FALSE(r->get("F8"));
        });
}

TEST(LogJournal, IovecRecordsAndTheirTextFallback) {
        in_log_sandbox([] {
                JournalListener journal;
                ConsolePty console;
                // Standard error is moved to the pty already, although the console is only used
                // after the target changes.
                ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);

                const char msg[] = "MESSAGE=from iovec";
                const char evil[] = "X=1\nPRIORITY=0";
                // strlen() leaves out the terminating zero, which would otherwise become part of
                // the value. The casts are needed because iov_base is not a pointer to const.
                const struct iovec iov[] = {{(void *) msg, strlen(msg)}, {(void *) evil, strlen(evil)}};

                log_set_target_and_open(LOG_TARGET_JOURNAL);
                EXPECT_EQ(log_struct_iovec_errno(LOG_INFO, 0, iov, 2), 0);
                auto r = journal.next(5s);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->get("MESSAGE"), "from iovec");
                // The newline belongs to the value because the range has a length; it does not
                // start a new field.
                EXPECT_EQ(r->get("X"), "1\nPRIORITY=0");
                EXPECT_EQ(r->all("PRIORITY"), std::vector<std::string>{"6"});

                // Without a journal the message range alone reaches the console.
                log_set_target_and_open(LOG_TARGET_CONSOLE);
                log_struct_iovec_errno(LOG_INFO, 0, iov, 2);
                auto line = console.next(5s);
                ASSERT_TRUE(line);
                // The name "MESSAGE=" is stripped and the X range does not appear at all.
                EXPECT_EQ(*line, "from iovec\r\n");
        });
}

// ---- kernel log ----

TEST(LogKmsg, RecordFormatAndRateLimit) {
        in_log_sandbox([] {
                KmsgListener kmsg;
                ConsolePty console;
                ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);
                log_set_target_and_open(LOG_TARGET_KMSG);

                log_info("hello");
                auto r = kmsg.next(5s);
                ASSERT_TRUE(r);
                // 30 is LOG_DAEMON, 24, plus LOG_INFO, 6. The process ID is 1 because the sandbox
                // runs this as PID 1.
                EXPECT_EQ(r->raw, "<30>" + std::string(program_invocation_short_name) + "[1]: hello");

                // 199 more fill the window of 200; the 201st becomes the warning, the 202nd is left to the
                // console step, which writes nothing since opening the kernel log closed the console.
                for (int i = 2; i <= 202; i++)
                        log_info("line %d", i);
                // drain() returns what has arrived so far, so the loop below waits for the rest of
                // the 200 records.
                auto records = kmsg.drain();
                while (records.size() < 200) {
                        auto more = kmsg.next(5s);
                        ASSERT_TRUE(more);
                        records.push_back(*more);
                }
                EXPECT_EQ(records[198].message, "line 200");
                EXPECT_EQ(records[199].message, "Too many messages being logged to kmsg, ignoring");
                EXPECT_EQ(kmsg.drain().size(), 0u);
                EXPECT_EQ(console.drain().size(), 0u);

                // Without the rate limit every line is written.
                setenv("VEXMORA_LOG_RATELIMIT_KMSG", "no", 1);
                // A changed variable has no effect until it is parsed again. The window is already
                // used up here, so a line getting through shows that the limit is really off.
                log_parse_environment_variables();
                log_info("unlimited");
                auto last = kmsg.next(5s);
                ASSERT_TRUE(last);
                EXPECT_EQ(last->message, "unlimited");
        });
}

// ---- syslog ----

TEST(LogSyslog, DatagramAndStreamRecords) {
        // Both kinds of socket must lead to the same records, so the checks are shared and only
        // the listener differs.
        for (auto type : {SyslogListener::Type::Datagram, SyslogListener::Type::Stream}) {
                in_log_sandbox(
                        [type] {
                                SyslogListener syslog(type);
                                log_set_target_and_open(LOG_TARGET_SYSLOG);
                                _log_set_prefix("obj", false);
                                log_warning("first");
                                log_error("second");
                                // Both messages are sent before either is read, so on a stream the
                                // records must be separable. The numbers are LOG_DAEMON, 24, plus
                                // 4 for warning and plus 3 for error.
                                for (auto [level, text] : {std::pair{28, "obj: first"}, {27, "obj: second"}}) {
                                        auto r = syslog.next(5s);
                                        ASSERT_TRUE(r);
                                        EXPECT_FALSE(r->malformed) << r->raw;
                                        EXPECT_EQ(r->priority, level);
                                        EXPECT_EQ(r->identifier, program_invocation_short_name);
                                        // Compared with getpid() and not with 1, because this
                                        // sandbox does not run as PID 1.
                                        EXPECT_EQ(r->pid, getpid());
                                        EXPECT_EQ(r->message, text);
                                        // The traditional form has a fixed width: "Dec 17
                                        // 19:26:04" is 15 characters.
                                        EXPECT_EQ(r->timestamp.size(), 15u) << r->raw;
                                }
                        },
                        /* pid1= */ false);
        }
}

// ---- fallbacks ----

TEST(LogFallback, JournalOrKmsgWithoutAndLosingTheJournal) {
        in_log_sandbox([] {
                // Kept for the whole test, so the kernel log can receive lines before, during and
                // after the life of the journal.
                KmsgListener kmsg;
                {
                        // Nobody listens: the kernel log is opened instead.
                        log_set_target_and_open(LOG_TARGET_JOURNAL_OR_KMSG);
                        log_info("no journal");
                        auto r = kmsg.next(5s);
                        ASSERT_TRUE(r);
                        EXPECT_EQ(r->message, "no journal");
                        log_close();
                }

                // Held by pointer so the listener can be destroyed halfway through while the
                // logging side still has its connection open.
                auto journal = std::make_unique<JournalListener>();
                log_set_target_and_open(LOG_TARGET_JOURNAL_OR_KMSG);
                log_info("to journal");
                ASSERT_TRUE(journal->next(5s));
                // While the journal works, a line goes there alone and is not copied to the kernel
                // log.
                EXPECT_EQ(kmsg.drain().size(), 0u);

                // The journal goes away: the failed send closes it and the line goes to the kernel log.
                journal.reset();
                log_info("journal gone");
                auto r = kmsg.next(5s);
                // The same line that hit the dead connection must arrive; it is not sacrificed to
                // discover the failure.
                ASSERT_TRUE(r);
                EXPECT_EQ(r->message, "journal gone");
        });
}

TEST(LogFallback, AutoOpensTheJournalOnlyForPid1OrAJournalStream) {
        // Not PID 1 and no matching JOURNAL_STREAM: console only.
        in_log_sandbox(
                [] {
                        // The journal listens from the start, so choosing the console is a
                        // decision and not the result of a missing journal.
                        JournalListener journal;
                        unsetenv("JOURNAL_STREAM");
                        log_set_target_and_open(LOG_TARGET_AUTO);
                        EXPECT_TRUE(log_on_console());
                        log_info("to console");
                        EXPECT_EQ(journal.drain().size(), 0u);

                        // Standard error connected to the journal: the journal is used.
                        struct stat st;
                        // The variable names a file as device and inode, for example "5:1234".
                        // Taking both from standard error makes them match, without a real journal
                        // stream behind it.
                        ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
                        std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
                        setenv("JOURNAL_STREAM", stream.c_str(), 1);
                        EXPECT_TRUE(stderr_is_journal());
                        // The variable is looked at when the log is opened, so it has to be opened
                        // again. The target itself is still the automatic one.
                        log_open();
                        EXPECT_FALSE(log_on_console());
                        log_info("to journal");
                        auto r = journal.next(5s);
                        ASSERT_TRUE(r);
                        EXPECT_EQ(r->get("MESSAGE"), "to journal");

                        // Digits followed by anything else must be refused, even though the
                        // numbers before the "x" match.
                        setenv("JOURNAL_STREAM", (stream + "x").c_str(), 1);
                        EXPECT_FALSE(stderr_is_journal());
                },
                /* pid1= */ false);

        // PID 1: journal first.
        in_log_sandbox([] {
                JournalListener journal;
                log_set_target_and_open(LOG_TARGET_AUTO);
                log_info("pid1");
                auto r = journal.next(5s);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->get("MESSAGE"), "pid1");
        });
}

TEST(LogFallback, JournalTargetFailingGoesToTheConsoleStepWhichLogOpenClosed) {
        in_log_sandbox([] {
                ConsolePty console;
                ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);
                // A pointer again, so that the journal can be taken away after the target has been
                // opened.
                auto journal = std::make_unique<JournalListener>();
                log_set_target_and_open(LOG_TARGET_JOURNAL);
                journal.reset();
                // The send fails and the line falls through to the console step, but that was
                // closed when the journal was opened. The line appears nowhere, although the pty
                // is still standard error.
                log_info("lost");
                EXPECT_EQ(console.drain().size(), 0u);

                // The next open finds no journal and settles on the console.
                log_open();
                log_info("found");
                auto line = console.next(5s);
                ASSERT_TRUE(line);
                EXPECT_EQ(*line, "found\r\n");
        });
}

TEST(LogFallback, NullTargetWritesNothing) {
        in_log_sandbox([] {
                // All three listeners are ready to receive, so silence comes from the target and
                // not from a lack of places to write to.
                JournalListener journal;
                KmsgListener kmsg;
                ConsolePty console;
                ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);
                log_set_open_when_needed(true);
                log_set_target_and_open(LOG_TARGET_NULL);
                // Writing nothing does not change the return value: the caller still gets the
                // negative error.
                EXPECT_EQ(log_error_errno(EIO, "nothing"), -EIO);
                log_struct(LOG_ERR, LOG_MESSAGE("nothing either"));
                EXPECT_EQ(journal.drain().size(), 0u);
                EXPECT_EQ(kmsg.drain().size(), 0u);
                EXPECT_EQ(console.drain().size(), 0u);
        });
}

// ---- console ----

TEST(LogConsole, PrefixedTimeTidLocationAndLineEnds) {
        in_log_sandbox([] {
                ConsolePty console;
                ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);

                log_set_target_and_open(LOG_TARGET_CONSOLE_PREFIXED);
                log_info("prefixed");
                // The prefix is the same number as in the kernel log, 24 plus 6.
                EXPECT_EQ(console.next(5s), "<30>prefixed\r\n");

                log_set_target_and_open(LOG_TARGET_CONSOLE);
                log_show_time(true);
                log_show_tid(true);
                log_show_location(true);
                _log_set_prefix("pfx", false);
                // Called directly so that file and line are fixed values; the macro would insert
                // those of this test.
                log_internal(LOG_INFO, 0, "src/x.cc", 12, "f", "decorated");
                auto line = console.next(5s);
                ASSERT_TRUE(line);
                // Fixes the order of the decorations: thread ID, location, prefix, message. The
                // time in front changes from run to run, so only the end is compared exactly.
                std::string tail = "(" + std::to_string(gettid()) + ") src/x.cc:12: pfx: decorated\r\n";
                // Strictly longer, because the next checks look at the character before the tail;
                // with equal sizes that index would wrap around.
                ASSERT_GT(line->size(), tail.size());
                EXPECT_EQ(line->substr(line->size() - tail.size()), tail);
                // A pretty time stamp and a blank come first: "Thu 2026-12-17 19:26:04 UTC ".
                EXPECT_EQ((*line)[line->size() - tail.size() - 1], ' ');
                // The time starts with a three-letter weekday, so the character at index 3 is the
                // blank after it.
                EXPECT_EQ(line->substr(3, 1), " ");

                // Not a terminal: plain "\n".
                int p[2];
                ASSERT_EQ(pipe(p), 0);
                dup2(p[1], STDERR_FILENO);
                // Decorations and prefix are switched off again so the line read from the pipe can
                // be compared as a whole.
                log_show_time(false);
                log_show_tid(false);
                log_show_location(false);
                _log_set_prefix(nullptr, true);
                // Standard error now refers to a pipe, so the log is opened again before the next
                // line is written.
                log_open();
                log_info("piped");
                char buf[64] = {};
                // Reads at most one byte less than the zeroed buffer holds, which keeps the text
                // terminated for the string comparison.
                ASSERT_GT(read(p[0], buf, sizeof(buf) - 1), 0);
                EXPECT_STREQ(buf, "piped\n");
        });
}

// ---- the error convention ----

TEST(LogErrno, KeptAcrossEveryEntryPoint) {
        in_log_sandbox([] {
                JournalListener journal;
                // At the default level the log_debug() call below would be dropped early and its
                // sending path would go unchecked.
                log_set_max_level(LOG_DEBUG);
                log_set_target_and_open(LOG_TARGET_JOURNAL);
                char buf[] = "dump";
                // 9 is the length of "MESSAGE=x" without the terminating zero.
                const struct iovec iov = {(void *) "MESSAGE=x", 9};
                // The order matters: log_close() comes before the last two, so log_syntax() and
                // log_oom() are also tried with the log closed.
                const std::function<void()> calls[] = {
                        [] { log_info("plain %m"); },
                        [] { log_error_errno(EBADF, "with error %m"); },
                        [] { log_debug("filtered?"); },
                        [&] { log_dump_internal(LOG_INFO, EIO, "f", 1, "f", buf); },
                        [] { log_struct_errno(LOG_INFO, EIO, LOG_MESSAGE("s %m"), "A=%s", "b"); },
                        [&] { log_struct_iovec_errno(LOG_INFO, EIO, &iov, 1); },
                        [] { log_object_internal(LOG_INFO, EIO, "f", 1, "f", "UNIT=", "u", nullptr, nullptr, "o"); },
                        [] { log_open(); },
                        [] { log_close(); },
                        [] { log_syntax(nullptr, LOG_WARNING, "a.conf", 3, EINVAL, "bad"); },
                        [] { log_oom(); },
                };
                for (auto &call : calls) {
                        // Set anew before each call, to a number no failing system call is
                        // expected to leave behind, so any change can be traced to that one call.
                        errno = 4242;
                        call();
                        EXPECT_EQ(errno, 4242);
                }
                // From here on info messages are filtered. The early way out must also keep errno
                // and return the negative error.
                log_set_max_level(LOG_ERR);
                errno = 4242;
                EXPECT_EQ(log_info_errno(ENOENT, "filtered"), -ENOENT);
                EXPECT_EQ(errno, 4242);
        });
}

TEST(LogErrno, ReturnValues) {
        in_log_sandbox([] {
                // The return value depends on the error passed in alone, so no sink is needed.
                log_set_target_and_open(LOG_TARGET_NULL);
                EXPECT_EQ(log_error_errno(0, "x"), 0);
                // The result is negative whichever sign goes in: 2 and -2 both give -2, and 0
                // stays 0.
                EXPECT_EQ(log_error_errno(2, "x"), -2);
                EXPECT_EQ(log_error_errno(-2, "x"), -2);
                // The synthetic mark is removed before returning, so callers see a plain -EINVAL.
                EXPECT_EQ(log_error_errno(SYNTHETIC_ERRNO(EINVAL), "x"), -EINVAL);
                EXPECT_EQ(log_debug_errno(SYNTHETIC_ERRNO(EPERM), "filtered"), -EPERM);
        });
}

// ---- PID 1 ----

TEST(LogPid1, EmergencyLevelAndSettledTarget) {
        in_log_sandbox([] {
                // The expectations that follow hold only for PID 1, so the test stops here if the
                // sandbox did not provide it.
                ASSERT_EQ(getpid(), 1);
                EXPECT_EQ(log_emergency_level(), LOG_EMERG);
                // Settling replaces the automatic target with the concrete one it stands for,
                // which log_get_target() then reports.
                log_set_target(LOG_TARGET_AUTO);
                log_settle_target();
                EXPECT_EQ(log_get_target(), LOG_TARGET_JOURNAL_OR_KMSG);
                log_set_prohibit_ipc(true);
                // The first settling has overwritten the target, so it is set to automatic again
                // before the second try. With IPC prohibited the journal is ruled out and only the
                // kernel log remains.
                log_set_target(LOG_TARGET_AUTO);
                log_settle_target();
                EXPECT_EQ(log_get_target(), LOG_TARGET_KMSG);
        });
        in_log_sandbox(
                [] {
                        // A matching stream variable could make the journal the answer, so it is
                        // removed to reach the console case.
                        unsetenv("JOURNAL_STREAM");
                        EXPECT_EQ(log_emergency_level(), LOG_ERR);
                        log_set_target(LOG_TARGET_AUTO);
                        log_settle_target();
                        EXPECT_EQ(log_get_target(), LOG_TARGET_CONSOLE);
                },
                /* pid1= */ false);
}

TEST(LogTarget, NamesAndSyslogUpgrade) {
        vxtest::run_in_child([] {
                // Turns each target into its name and back. A target added without a name, or two
                // sharing one, fails here.
                for (int t = 0; t < _LOG_TARGET_MAX; t++)
                        EXPECT_EQ(log_target_from_string(log_target_to_string((LogTarget) t)), t);
                EXPECT_EQ(log_target_from_string("journal-or-syslog"), -EINVAL);
                EXPECT_STREQ(log_target_to_string(LOG_TARGET_CONSOLE_PREFIXED), "console-prefixed");

                // The upgrade is switched on after this target was set and before the next one is,
                // so it must affect both: syslog-or-kmsg reads back as journal-or-kmsg, and syslog
                // as journal.
                log_set_target(LOG_TARGET_SYSLOG_OR_KMSG);
                log_set_upgrade_syslog_to_journal(true);
                EXPECT_EQ(log_get_target(), LOG_TARGET_JOURNAL_OR_KMSG);
                log_set_target(LOG_TARGET_SYSLOG);
                EXPECT_EQ(log_get_target(), LOG_TARGET_JOURNAL);
        });
}

} // namespace
