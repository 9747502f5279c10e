// The log sink stand-ins, fed by hand-written senders: journal datagrams, syslog, the kernel log FIFO, the console.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cstring>

#include "fd-util.h"
#include "log-listeners.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using vxtest::ConsolePty;
using vxtest::JournalFields;
using vxtest::JournalListener;
using vxtest::KmsgListener;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;
using vxtest::SyslogListener;

// Checks the log listeners at two levels: the parsing functions get literal records, good and
// malformed, and whole listeners get traffic from plain sockets, a FIFO or a terminal inside a
// sandbox. The helpers here build and send that traffic without the project's log code, so the
// expected bytes are spelled out independently. The listener tests mostly follow one pattern:
// create the listener, which makes its endpoint, then connect, send, wait for the first record
// with next() and collect the rest with drain().
OwnedFd connect_unix(const std::string &path, int type) {
        OwnedFd fd{socket(AF_UNIX, type | SOCK_CLOEXEC, 0)};
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        // A socket type that differs from the listener's fails here too, which the stream test for
        // /dev/log relies on.
        if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
                throw std::system_error(errno, std::generic_category(), "connect " + path);
        return fd;
}

// A stream socket may accept only part of the data, hence the loop; on a datagram socket one
// send() carries it all as a single record. MSG_NOSIGNAL turns a vanished reader into an exception
// instead of a SIGPIPE that ends the process.
void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
                ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0)
                        throw std::system_error(errno, std::generic_category(), "send");
                data.remove_prefix(n);
        }
}

// A field in the binary form: the name, "\n", the little-endian length, the value, "\n".
std::string binary_field(std::string_view name, std::string_view value) {
        std::string s(name);
        s += '\n';
        uint64_t len = value.size();
        // The lowest byte goes first: the 9 bytes of "two\nlines" give a 9 followed by seven zero
        // bytes.
        for (int i = 0; i < 8; i++)
                s += static_cast<char>(len >> (8 * i) & 0xff);
        s += value;
        s += '\n';
        return s;
}

// An empty datagram is valid and has no fields. A text field splits at its first "=", so "B=x=y"
// has the value "x=y", and a repeated name keeps both entries in order. The s suffix on the binary
// value keeps its NUL byte, at which a plain literal would end.
TEST(JournalParse, TextAndBinaryFieldsInOrder) {
        using namespace std::string_literals;
        struct {
                std::string data;
                JournalFields fields;
        } cases[] = {
                {"", {}},
                {"MESSAGE=hello\n", {{"MESSAGE", "hello"}}},
                {"A=\nB=x=y\n", {{"A", ""}, {"B", "x=y"}}},
                {binary_field("MESSAGE", "two\nlines"), {{"MESSAGE", "two\nlines"}}},
                {"PRIORITY=6\n" + binary_field("BLOB", "a\0b\n"s) + "CODE_LINE=7\n",
                 {{"PRIORITY", "6"}, {"BLOB", "a\0b\n"s}, {"CODE_LINE", "7"}}},
                {binary_field("EMPTY", ""), {{"EMPTY", ""}}},
                {"X=1\nX=2\n", {{"X", "1"}, {"X", "2"}}},
        };
        for (const auto &c : cases) {
                auto fields = vxtest::parse_journal_datagram(c.data);
                ASSERT_TRUE(fields) << c.data;
                EXPECT_EQ(*fields, c.fields) << c.data;
        }
}

TEST(JournalParse, MalformedDatagrams) {
        // These 14 bytes are the name and its newline, 8 bytes of length, "abc" and the closing
        // newline; several cases below damage the end.
        std::string good = binary_field("M", "abc");
        // In the case with the length past the end, "ab\n" fills the three announced bytes and
        // nothing is left for the closing newline. The absurd length is the largest 64-bit number,
        // which would wrap around if a parser added it to an offset. The valid "OK=1" before it
        // does not help: one bad field rejects the whole datagram.
        const std::string cases[] = {
                "MESSAGE=no newline",
                "=value\n",
                "\n",
                "NAME\n\x03\x00\x00",                           // length cut short
                good.substr(0, good.size() - 1),                // value's "\n" missing
                good.substr(0, good.size() - 2) + "\n",         // length past the end
                good.substr(0, good.size() - 1) + "X",          // no "\n" after the value
                "OK=1\nNAME\n" + std::string(8, '\xff') + "\n", // absurd length
        };
        for (const auto &c : cases)
                EXPECT_FALSE(vxtest::parse_journal_datagram(c)) << c;
}

TEST(JournalListener, ReceivesDatagramsAtTheJournalSocket) {
        run_in_sandbox({}, [](Sandbox &) {
                JournalListener journal;
                EXPECT_EQ(journal.path(), "/run/vexmora/journal/socket");
                OwnedFd c = connect_unix(journal.path(), SOCK_DGRAM);

                std::string binary = binary_field("MESSAGE", "line one\nline two");
                // sendmsg() joins the three pieces into one datagram, so they must come out as one
                // record, with text and binary fields mixed. The lengths 11 and 23 leave out the
                // literals' terminating NUL.
                struct iovec iov[] = {
                        {const_cast<char *>("PRIORITY=3\n"), 11},
                        {binary.data(), binary.size()},
                        {const_cast<char *>("SYSLOG_IDENTIFIER=test\n"), 23},
                };
                struct msghdr mh = {};
                mh.msg_iov = iov;
                mh.msg_iovlen = 3;
                ASSERT_GT(sendmsg(c.get(), &mh, MSG_NOSIGNAL), 0);
                send_all(c.get(), "MESSAGE=second\n");

                auto r = journal.next(5s);
                ASSERT_TRUE(r);
                EXPECT_FALSE(r->malformed);
                EXPECT_EQ(r->fields, (JournalFields{{"PRIORITY", "3"},
                                                    {"MESSAGE", "line one\nline two"},
                                                    {"SYSLOG_IDENTIFIER", "test"}}));
                EXPECT_EQ(r->get("MESSAGE"), "line one\nline two");
                EXPECT_EQ(r->get("NONE"), std::nullopt);
                auto rest = journal.drain();
                ASSERT_EQ(rest.size(), 1u);
                EXPECT_EQ(rest[0].get("MESSAGE"), "second");
                // With nothing left to read, next() returns an empty optional after its timeout
                // and reports no failure.
                EXPECT_EQ(journal.next(10ms), std::nullopt);
        });
}

// A null message expects that nothing was logged, and a null field value expects that the record
// lacks this field. All steps share one listener, so each counts on the earlier calls having taken
// their records.
TEST(JournalListener, LoggedWantsExactlyOneRecordWithItsFields) {
        run_in_sandbox({}, [](Sandbox &) {
                JournalListener journal;
                OwnedFd c = connect_unix(journal.path(), SOCK_DGRAM);
                EXPECT_TRUE(vxtest::logged(journal, nullptr));

                send_all(c.get(), "PRIORITY=3\nMESSAGE=one\n");
                EXPECT_TRUE(vxtest::logged(journal, "one", {{"PRIORITY", "3"}, {"ERRNO", nullptr}}));
                send_all(c.get(), "PRIORITY=3\nMESSAGE=one\nERRNO=2\n");
                // The message matches, but the record has an ERRNO field that must be absent.
                EXPECT_FALSE(vxtest::logged(journal, "one", {{"ERRNO", nullptr}}));
                send_all(c.get(), "MESSAGE=one\n");
                send_all(c.get(), "MESSAGE=two\n");
                // One of the two records matches, yet the result is false because a second one
                // arrived.
                EXPECT_FALSE(vxtest::logged(journal, "one"));
                send_all(c.get(), "MESSAGE=unexpected\n");
                EXPECT_FALSE(vxtest::logged(journal, nullptr));
        });
}

// The listener itself reports a malformed datagram as a test failure, so a test that never looks
// at the malformed flag fails as well.
TEST(JournalListener, MalformedDatagramIsAFailure) {
        run_in_sandbox({}, [](Sandbox &) {
                JournalListener journal;
                OwnedFd c = connect_unix(journal.path(), SOCK_DGRAM);
                send_all(c.get(), "MESSAGE=unterminated");
                std::optional<vxtest::JournalRecord> r;
                // The macro catches the failure that next() adds and passes only if its text
                // contains this string. It sees failures of the calling thread only. The record is
                // still returned, so r is declared outside for the checks below.
                EXPECT_NONFATAL_FAILURE(r = journal.next(5s), "malformed journal datagram");
                ASSERT_TRUE(r);
                EXPECT_TRUE(r->malformed);
                EXPECT_EQ(r->raw, "MESSAGE=unterminated");
        });
}

TEST(Listeners, RefuseHostPathsOutsideTheSandboxsPrivateDirectories) {
        // /dev and /run are the host's here: nothing may be created there.
        run_in_sandbox({.private_run = false}, [](Sandbox &) {
                EXPECT_THROW(JournalListener{}, std::system_error);
                EXPECT_THROW(SyslogListener{}, std::system_error);
                EXPECT_THROW(KmsgListener{}, std::system_error);
        });
        // Checked outside the sandbox, on the host's own /run, so the test needs a host that does
        // not have this directory.
        EXPECT_NE(access("/run/vexmora", F_OK), 0);
}

// The good records mark the edges of the format: 191 is the highest syslog priority (facility 23 *
// 8 + severity 7), a one-digit day is padded with a blank, and the identifier and the message may
// be empty. In the second record the pid comes from "[1]", while the later "x[2]:" stays part of
// the message.
TEST(SyslogParse, Records) {
        struct {
                const char *data;
                int priority;
                const char *timestamp, *identifier;
                pid_t pid;
                const char *message;
        } good[] = {
                {"<30>Jan  5 12:34:56 prog[42]: hello", 30, "Jan  5 12:34:56", "prog", 42, "hello"},
                {"<3>Dec 31 23:59:59 [1]: unit: failed: x[2]: y", 3, "Dec 31 23:59:59", "", 1, "unit: failed: x[2]: y"},
                {"<191>Feb 10 00:00:00 a b[7]: ", 191, "Feb 10 00:00:00", "a b", 7, ""},
        };
        for (auto c : good) {
                auto r = vxtest::parse_syslog_record(c.data);
                ASSERT_TRUE(r) << c.data;
                EXPECT_EQ(r->priority, c.priority);
                EXPECT_EQ(r->timestamp, c.timestamp);
                EXPECT_EQ(r->identifier, c.identifier);
                EXPECT_EQ(r->pid, c.pid);
                EXPECT_EQ(r->message, c.message);
                EXPECT_EQ(r->raw, c.data);
        }
        // Each string breaks one thing: nothing at all, no "<", a priority that is no number, a
        // day without its padding, no pid, a pid that is no number, no timestamp.
        for (const char *bad :
             {"", "30>Jan  5 12:34:56 p[1]: m", "<x>Jan  5 12:34:56 p[1]: m", "<30>Jan 5 12:34:56 p[1]: m",
              "<30>Jan  5 12:34:56 p: m", "<30>Jan  5 12:34:56 p[x]: m", "<30>prog[42]: no timestamp"})
                EXPECT_FALSE(vxtest::parse_syslog_record(bad)) << bad;
}

// Kernel log records have the same form without a timestamp. The message starts after the first
// "]: ", so "prefix: text" stays whole; a missing pid, empty brackets or a missing colon reject
// the record.
TEST(KmsgParse, Records) {
        auto r = vxtest::parse_kmsg_record("<14>vexmora[1]: prefix: text");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->priority, 14);
        EXPECT_EQ(r->identifier, "vexmora");
        EXPECT_EQ(r->pid, 1);
        EXPECT_EQ(r->message, "prefix: text");
        for (const char *bad : {"", "vexmora[1]: m", "<14>vexmora: m", "<14>vexmora[]: m", "<14>vexmora[1] m"})
                EXPECT_FALSE(vxtest::parse_kmsg_record(bad)) << bad;
}

TEST(SyslogListener, DatagramsAtDevLog) {
        // The listener creates /dev/log, so it needs a /dev of the sandbox's own; on the host's it
        // throws.
        run_in_sandbox({.private_dev = true}, [](Sandbox &) {
                SyslogListener syslog;
                EXPECT_EQ(syslog.path(), "/dev/log");
                OwnedFd c = connect_unix("/dev/log", SOCK_DGRAM);
                send_all(c.get(), "<30>Jan  5 12:34:56 prog[42]: first");
                send_all(c.get(), "<31>Jan  5 12:34:57 prog[42]: second");
                auto r = syslog.next(5s);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->message, "first");
                auto rest = syslog.drain();
                ASSERT_EQ(rest.size(), 1u);
                EXPECT_EQ(rest[0].priority, 31);
                EXPECT_EQ(rest[0].message, "second");
        });
}

// A stream has no record boundaries, so a NUL ends each record and the listener has to put the
// pieces together for each connection separately.
TEST(SyslogListener, StreamRecordsEndWithNul) {
        run_in_sandbox({.private_dev = true}, [](Sandbox &) {
                SyslogListener syslog(SyslogListener::Type::Stream);
                // A datagram sender cannot reach a stream socket: the log code then falls back to a stream.
                EXPECT_THROW(connect_unix("/dev/log", SOCK_DGRAM), std::system_error);
                OwnedFd a = connect_unix("/dev/log", SOCK_STREAM);
                OwnedFd b = connect_unix("/dev/log", SOCK_STREAM);
                using namespace std::string_literals;
                // Carries one whole record and the start of a second, whose "o" and NUL follow
                // only after b has sent a record of its own. The s suffix keeps the NULs inside
                // the data.
                send_all(a.get(), "<30>Jan  5 12:34:56 a[1]: one\0<30>Jan  5 12:34:56 a[1]: tw"s);
                send_all(b.get(), "<30>Jan  5 12:34:56 b[2]: other\0"s);
                send_all(a.get(), "o\0"s);
                std::vector<std::string> messages;
                while (messages.size() < 3) {
                        auto r = syslog.next(5s);
                        ASSERT_TRUE(r) << messages.size();
                        EXPECT_FALSE(r->malformed);
                        messages.push_back(r->identifier + ":" + r->message);
                }
                // The order in which records of two connections arrive is not fixed, so they are
                // compared sorted.
                std::sort(messages.begin(), messages.end());
                EXPECT_EQ(messages, (std::vector<std::string>{"a:one", "a:two", "b:other"}));

                send_all(b.get(), "<30>Jan  5 12:34:56 b[2]: cut off");
                // The close has to come before drain(): only then is the text without a NUL known
                // to be cut off rather than still on its way.
                b.reset();
                EXPECT_NONFATAL_FAILURE(syslog.drain(), "closed without its NUL");
        });
}

TEST(KmsgListener, FifoAtDevKmsgSplitsWritevRecords) {
        run_in_sandbox({.private_dev = true}, [](Sandbox &) {
                // Must exist before the open() below, because a blocking write-only open of a FIFO
                // waits until there is a reader.
                KmsgListener kmsg;
                // As the log code opens it: write-only, blocking.
                OwnedFd w{open("/dev/kmsg", O_WRONLY | O_NOCTTY | O_CLOEXEC)};
                ASSERT_TRUE(w);
                for (const char *text : {"first", "second"}) {
                        // The seven pieces make one line, "<30>prog[42]: unit: first\n". A FIFO
                        // keeps no boundaries between writes, so the newline is what separates the
                        // records. A writev() this small goes into the pipe in one piece.
                        struct iovec iov[] = {
                                {const_cast<char *>("<30>"), 4},   {const_cast<char *>("prog"), 4},
                                {const_cast<char *>("[42]: "), 6}, {const_cast<char *>("unit"), 4},
                                {const_cast<char *>(": "), 2},     {const_cast<char *>(text), strlen(text)},
                                {const_cast<char *>("\n"), 1},
                        };
                        ASSERT_GT(writev(w.get(), iov, 7), 0);
                }
                w.reset(); // the listener's own writer keeps the reader from seeing end-of-file
                auto r = kmsg.next(5s);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->priority, 30);
                EXPECT_EQ(r->identifier, "prog");
                EXPECT_EQ(r->pid, 42);
                EXPECT_EQ(r->message, "unit: first");
                auto rest = kmsg.drain();
                ASSERT_EQ(rest.size(), 1u);
                EXPECT_EQ(rest[0].message, "unit: second");
                // The only outside writer is closed by now, and still the listener just times out.
                EXPECT_EQ(kmsg.next(10ms), std::nullopt);
        });
}

// A terminal by default turns "\n" into "\r\n" on output, so "plain\n" arriving unchanged shows
// that this is off for the pty. Both kinds of /dev are tried, since the slave has to be under
// /dev/pts either way.
TEST(ConsolePty, LinesArriveUnchangedWithTheirEnds) {
        for (bool private_dev : {false, true})
                run_in_sandbox({.private_dev = private_dev}, [](Sandbox &) {
                        ConsolePty console;
                        EXPECT_TRUE(isatty(console.slave_fd()));
                        EXPECT_TRUE(console.slave_path().starts_with("/dev/pts/")) << console.slave_path();
                        ASSERT_EQ(dup2(console.slave_fd(), STDERR_FILENO), STDERR_FILENO);
                        const char out[] = "crlf\r\nplain\npartial";
                        ASSERT_EQ(write(STDERR_FILENO, out, sizeof out - 1), static_cast<ssize_t>(sizeof out - 1));
                        EXPECT_EQ(console.next(5s), "crlf\r\n");
                        // drain() also hands out a last line that has no end yet, and hands it out
                        // once: the next call finds nothing.
                        EXPECT_EQ(console.drain(), (std::vector<std::string>{"plain\n", "partial"}));
                        EXPECT_EQ(console.drain(), std::vector<std::string>{});
                });
}

TEST(ConsolePty, CanStandInForDevConsole) {
        run_in_sandbox({.private_dev = true}, [](Sandbox &) {
                ConsolePty console;
                // Covers /dev/console with the pty's slave, so code that opens the console by its
                // fixed name writes to the listener. The private /dev keeps the mount away from
                // the host's console.
                vxtest::bind_mount(console.slave_path(), "/dev/console");
                // O_NOCTTY keeps the terminal from becoming the controlling terminal of the
                // process.
                OwnedFd fd{open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC)};
                ASSERT_TRUE(fd);
                ASSERT_EQ(write(fd.get(), "boot\n", 5), 5);
                EXPECT_EQ(console.next(5s), "boot\n");
        });
}

} // namespace
