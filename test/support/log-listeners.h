// Stand-ins for the log sinks: the journal socket, the syslog socket, the kernel log device and the console,
// each set up at a given path and parsing the records it receives.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "fd-util.h"
#include "sandbox.h"

namespace vxtest {

// Paths the system's log code uses.
inline constexpr char kJournalSocketPath[] = "/run/vexmora/journal/socket";
inline constexpr char kSyslogSocketPath[] = "/dev/log";
inline constexpr char kKmsgPath[] = "/dev/kmsg";

using JournalFields = std::vector<std::pair<std::string, std::string>>;

struct JournalRecord {
        JournalFields fields; // in the order sent
        std::string raw;      // the datagram
        bool malformed = false;

        // The first value of field `name`, if present.
        std::optional<std::string> get(std::string_view name) const;
        // Every value of field `name`, in order.
        std::vector<std::string> all(std::string_view name) const;
};

// Parses one datagram of the journal's native protocol: fields "NAME=value\n", or "NAME\n", a little-endian 64-bit
// length, the value's bytes and "\n". nullopt when it is malformed (an empty name, a field without its "\n", a
// length past the end).
std::optional<JournalFields> parse_journal_datagram(std::string_view data);

// "<prio>Mmm dd hh:mm:ss ident[pid]: message" (syslog) or "<prio>ident[pid]: message" (kernel log).
struct SyslogRecord {
        std::string raw;       // without the stream's NUL or the kernel log's "\n"
        int priority = -1;     // facility included
        std::string timestamp; // syslog only: "Mmm dd hh:mm:ss"
        std::string identifier;
        pid_t pid = 0;
        std::string message;
        bool malformed = false;
};
using KmsgRecord = SyslogRecord;

// nullopt when the record does not have the shape above.
std::optional<SyslogRecord> parse_syslog_record(std::string_view data);
std::optional<KmsgRecord> parse_kmsg_record(std::string_view data);

// Records queued by a listener; next() waits on poll() for the next one, drain() takes what has arrived. A record
// that does not parse is a test failure (and is returned with `malformed` set).
template <class Record>
class Listener {
      public:
        Listener() = default;
        Listener(const Listener &) = delete;
        Listener &operator=(const Listener &) = delete;
        virtual ~Listener() = default;

        std::optional<Record> next(std::chrono::milliseconds timeout);
        std::vector<Record> drain();

      protected:
        // Descriptors to wait on, and the reading of whatever is ready (without blocking) into the queue.
        virtual std::vector<int> poll_fds() const = 0;
        virtual void read_ready() = 0;
        virtual void prepare_drain() {}

        std::deque<Record> queue_;
};

// A datagram socket bound at `path` (parent directories created): the journal's native protocol.
class JournalListener : public Listener<JournalRecord> {
      public:
        explicit JournalListener(std::string path = kJournalSocketPath);
        ~JournalListener() override;
        const std::string &path() const { return path_; }
        int fd() const { return fd_.get(); }

      private:
        std::vector<int> poll_fds() const override { return {fd_.get()}; }
        void read_ready() override;

        std::string path_;
        OwnedFd fd_;
};

// Runs body in a sandbox (run_in_sandbox with opts; /run is private there) with the log going, at debug level,
// to a journal socket whose records body reads from the listener.
void with_journal(const std::function<void(JournalListener &)> &body, SandboxOptions opts = {.pid_ns = false},
                  Location where = Location::current());

// Runs body in a sandbox with a private /dev, where the stand-ins can take the sinks' paths: for tests that change
// the logging configuration. As PID 1 of a PID namespace of its own when pid1; files are placed as
// SandboxOptions::files places them.
void in_log_sandbox(const std::function<void()> &body, bool pid1 = true,
                    std::vector<std::pair<std::string, std::string>> files = {}, Location where = Location::current());

// The value a record's field must have; NULL or nullopt: the field is absent.
struct FieldValue {
        std::optional<std::string> value;
        FieldValue(const char *s) : value(s ? std::optional<std::string>(s) : std::nullopt) {}
        FieldValue(std::string s) : value(std::move(s)) {}
        FieldValue(std::nullopt_t) {}
};
using ExpectedFields = std::vector<std::pair<std::string, FieldValue>>;

// Drains the listener. Succeeds when exactly one record arrived, with MESSAGE message and the fields given, or,
// for a NULL message, when none arrived; the failure (reported where the caller checks it) lists what arrived.
testing::AssertionResult logged(JournalListener &journal, const char *message, const ExpectedFields &fields = {});
testing::AssertionResult logged(JournalListener &journal, const std::string &message,
                                const ExpectedFields &fields = {});

// Drains the listener: the PRIORITY and MESSAGE of each record, in order.
std::vector<std::pair<std::string, std::string>> drain_messages(JournalListener &journal);

// Drains the listener, where debug records may come in any number. Succeeds when one record has MESSAGE message at
// PRIORITY priority and no other is at error level or above; for an empty message, when none is. The failure lists
// what arrived.
testing::AssertionResult logged_among(JournalListener &journal, const std::string &message, const char *priority);

// Among records, the one of the configuration log whose MESSAGE is "<file>:<line>: " followed by text (a
// prefix of the rest), with the configuration message ID, CONFIG_FILE file, CONFIG_LINE line, PRIORITY
// priority and, when given, UNIT unit. The failure lists what arrived.
testing::AssertionResult config_logged(const std::vector<JournalRecord> &records, const std::string &file,
                                       unsigned line, const std::string &text, const char *priority = "4",
                                       const char *unit = nullptr);

// The syslog socket at `path`: datagrams (one record each) or a listening stream socket (records ending in NUL,
// several connections at a time).
class SyslogListener : public Listener<SyslogRecord> {
      public:
        enum class Type { Datagram, Stream };
        explicit SyslogListener(Type type = Type::Datagram, std::string path = kSyslogSocketPath);
        ~SyslogListener() override;
        const std::string &path() const { return path_; }

      private:
        struct Connection {
                OwnedFd fd;
                std::string pending;
        };
        std::vector<int> poll_fds() const override;
        void read_ready() override;
        void push(std::string_view raw);

        Type type_;
        std::string path_;
        OwnedFd fd_;
        std::vector<Connection> connections_;
};

// A FIFO standing in for the kernel log device at `path`: its reader is opened before any writer, and the
// listener keeps a writer of its own so that the reader never sees end-of-file. Records end with "\n".
class KmsgListener : public Listener<KmsgRecord> {
      public:
        explicit KmsgListener(std::string path = kKmsgPath);
        ~KmsgListener() override;
        const std::string &path() const { return path_; }

      private:
        std::vector<int> poll_fds() const override { return {reader_.get()}; }
        void read_ready() override;

        std::string path_;
        OwnedFd reader_, writer_;
        std::string pending_;
};

// A pseudo-terminal standing in for the console, in raw mode so that the bytes written arrive unchanged. Make it
// the console with dup2(slave_fd(), STDERR_FILENO), or bind_mount(slave_path(), "/dev/console") in a sandbox with
// private_dev. Records are lines including their "\n" (and a "\r" before it, if one was written); drain() also
// returns an unterminated last line.
class ConsolePty : public Listener<std::string> {
      public:
        ConsolePty();
        const std::string &slave_path() const { return slave_path_; }
        int slave_fd() const { return slave_.get(); }
        int master_fd() const { return master_.get(); }

      private:
        std::vector<int> poll_fds() const override { return {master_.get()}; }
        void read_ready() override;
        void prepare_drain() override;
        void queue_lines(std::string &text, bool partial_too);

        OwnedFd master_, slave_;
        std::string slave_path_;
        std::string pending_;
        unsigned drains_ = 0;
};

} // namespace vxtest
