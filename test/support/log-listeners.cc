// Log sink stand-ins: sockets, a FIFO and a pseudo-terminal that queue and parse what the log code writes.
#include "log-listeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>

#include "fd-util.h"
#include "files.h"
#include "log.h"

namespace vxtest {
namespace {

// The fixed paths of the log sinks live in the host's /dev and /run: only a sandbox's own copies may be used.
void prepare_path(const std::string &path) {
        // Paths elsewhere, such as in a scratch directory, pass without a check. The test comes
        // before make_dirs(), so a refused path leaves no directories behind.
        for (const char *host_dir : {"/dev/", "/run/"})
                if (path.starts_with(host_dir) && !path_is_sandbox_private(path))
                        throw std::system_error(EPERM, std::generic_category(),
                                                "refusing to create " + path +
                                                        " outside a sandbox's private /dev or /run");
        make_dirs(std::filesystem::path(path).parent_path());
}

// The socket is non-blocking because the read_ready() methods call recv or accept until EAGAIN; on
// a blocking socket, accept would hang once nothing is waiting.
OwnedFd bind_unix(const std::string &path, int type) {
        prepare_path(path);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        // The comparison is >= to keep one byte for the terminating NUL, which the memcpy below
        // copies along with the path.
        if (path.size() >= sizeof sa.sun_path)
                throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        OwnedFd fd{socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        if (!fd)
                throw errno_error("socket");
        if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0)
                throw errno_error("bind " + path);
        return fd;
}

// Receives one datagram whole; nullopt when none is queued.
std::optional<std::string> receive_datagram(int fd) {
        // MSG_PEEK with MSG_TRUNC reports the datagram's full length and leaves it queued, so the
        // buffer can be sized exactly before the second recv takes it. An empty datagram gives an
        // empty string, which callers can tell from nullopt.
        ssize_t n = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
                // An interrupted call counts as "none queued": the datagram stays in the socket
                // and the next poll reports it again.
                if (errno == EAGAIN || errno == EINTR)
                        return std::nullopt;
                throw errno_error("recv");
        }
        std::string buf(n, '\0');
        n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
                throw errno_error("recv");
        buf.resize(n);
        return buf;
}

// Appends what can be read without blocking; false at end of file.
bool read_available(int fd, std::string &into) {
        // The descriptor must be non-blocking, since the normal way out of this loop is EAGAIN.
        // Bytes read before an end of file are already in `into` when false is returned, so the
        // caller still has to process them.
        char buf[4096];
        for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                        into.append(buf, n);
                        continue;
                }
                if (n == 0)
                        return false;
                if (errno == EINTR)
                        continue;
                if (errno == EAGAIN)
                        return true;
                if (errno == EIO) // a pty master whose slave is closed everywhere
                        return false;
                throw errno_error("read");
        }
}

std::string printable(std::string_view s) {
        std::string out;
        for (unsigned char c : s) {
                // The backslash is escaped too, so that an escape in the output can't be mistaken
                // for literal text: a newline shows as \x0a and a backslash as \x5c.
                if (isprint(c) && c != '\\') {
                        out += static_cast<char>(c);
                        continue;
                }
                char b[8];
                snprintf(b, sizeof b, "\\x%02x", c);
                out += b;
        }
        return out;
}

bool all_digits(std::string_view s) {
        // Empty text is refused because the callers hand the digits to std::stoi, which throws
        // when there are none.
        if (s.empty())
                return false;
        for (char c : s)
                if (!isdigit(static_cast<unsigned char>(c)))
                        return false;
        return true;
}

bool parse_priority(std::string_view &s, int &priority) {
        if (!s.starts_with('<'))
                return false;
        size_t end = s.find('>');
        // The bound allows at most four digits, which std::stoi can hold. For "<30>x", end is 3,
        // the digits are the two characters from index 1, and four characters are removed below,
        // leaving "x". On failure s is left untouched.
        if (end == std::string_view::npos || end > 5 || !all_digits(s.substr(1, end - 1)))
                return false;
        priority = std::stoi(std::string(s.substr(1, end - 1)));
        s.remove_prefix(end + 1);
        return true;
}

// "ident[pid]: message"
bool parse_ident_pid_message(std::string_view s, SyslogRecord &r) {
        // The first "]: " ends the header, so the message may contain more of them. The search for
        // the bracket then runs backwards, so an identifier may contain brackets: "a[b][12]: hi"
        // gives identifier "a[b]", PID 12 and message "hi".
        size_t close = s.find("]: ");
        if (close == std::string_view::npos)
                return false;
        size_t open = s.rfind('[', close);
        if (open == std::string_view::npos)
                return false;
        std::string_view pid = s.substr(open + 1, close - open - 1);
        // Nine digits are at most 999999999, which fits an int, so std::stoi can't throw. The
        // record is filled only after these checks have passed.
        if (!all_digits(pid) || pid.size() > 9)
                return false;
        r.identifier = s.substr(0, open);
        r.pid = std::stoi(std::string(pid));
        r.message = s.substr(close + 3);
        return true;
}

// "Mmm dd hh:mm:ss", the day padded with a blank.
bool is_timestamp(std::string_view t) {
        // "Jan  5 09:07:03" matches. Only the shape is compared, not the meaning: "Xyz 99
        // 99:99:99" matches as well.
        static constexpr char shape[] = "aaa Dd dd:dd:dd"; // a: letter, d: digit, D: digit or blank
        if (t.size() != sizeof shape - 1)
                return false;
        for (size_t i = 0; i < t.size(); i++) {
                unsigned char c = t[i];
                bool ok = shape[i] == 'a'   ? isalpha(c)
                          : shape[i] == 'd' ? isdigit(c)
                          : shape[i] == 'D' ? isdigit(c) || c == ' '
                                            : c == static_cast<unsigned char>(shape[i]);
                if (!ok)
                        return false;
        }
        return true;
}

// Splits complete records off the front of `pending`.
void split_records(std::string &pending, char end, const std::function<void(std::string_view)> &push) {
        // With "a;b;c" and the end character ';', "a" and "b" are pushed and "c" stays for the
        // next read. The views point into `pending`, so push must not change that string or keep a
        // view, and the erase has to wait until the loop is over.
        size_t start = 0;
        for (size_t i; (i = pending.find(end, start)) != std::string::npos; start = i + 1)
                push(std::string_view(pending).substr(start, i - start));
        pending.erase(0, start);
}

} // namespace

std::optional<std::string> JournalRecord::get(std::string_view name) const {
        // A journal field may occur several times in one record; this returns the first value, and
        // all() returns them in the order they were sent.
        for (const auto &[n, v] : fields)
                if (n == name)
                        return v;
        return std::nullopt;
}

std::vector<std::string> JournalRecord::all(std::string_view name) const {
        std::vector<std::string> values;
        for (const auto &[n, v] : fields)
                if (n == name)
                        values.push_back(v);
        return values;
}

// Fields are taken off the front one at a time until nothing is left. One bad field rejects the
// whole datagram, while an empty datagram parses as a record without fields.
std::optional<JournalFields> parse_journal_datagram(std::string_view data) {
        JournalFields fields;
        while (!data.empty()) {
                size_t nl = data.find('\n');
                if (nl == std::string_view::npos)
                        return std::nullopt;
                // The search stops at the newline, so an '=' inside a later binary value can't be
                // taken for this field's. In "A=b=c" the first '=' splits, giving the value "b=c".
                size_t eq = data.substr(0, nl).find('=');
                if (eq != std::string_view::npos) {
                        if (eq == 0)
                                return std::nullopt;
                        fields.emplace_back(data.substr(0, eq), data.substr(eq + 1, nl - eq - 1));
                        data.remove_prefix(nl + 1);
                        continue;
                }
                // Binary form: the name alone on its line, then the length and the raw value.
                if (nl == 0 || data.size() - nl - 1 < 8)
                        return std::nullopt;
                uint64_t len = 0;
                // The length is little-endian, so the loop starts at the last of the eight bytes,
                // the most significant: 03 00 00 00 00 00 00 00 gives 3.
                for (int i = 7; i >= 0; i--)
                        len = len << 8 | static_cast<unsigned char>(data[nl + 1 + i]);
                std::string_view rest = data.substr(nl + 1 + 8);
                // The length is compared as it is, without adding to it, so a huge 64-bit value
                // can't wrap around and pass. With a length of 3, rest[3] must exist and be the
                // closing newline.
                if (len >= rest.size() || rest[len] != '\n')
                        return std::nullopt;
                fields.emplace_back(data.substr(0, nl), rest.substr(0, len));
                data = rest.substr(len + 1);
        }
        return fields;
}

std::optional<SyslogRecord> parse_syslog_record(std::string_view data) {
        SyslogRecord r;
        // The raw text is stored first because parse_priority() cuts the priority off `data`.
        r.raw = data;
        // After the priority there must be 15 characters of timestamp and a blank, hence the
        // minimum of 16; the size test has to precede the indexing of data[15]. What follows from
        // index 16 is "ident[pid]: message".
        if (!parse_priority(data, r.priority) || data.size() < 16 || !is_timestamp(data.substr(0, 15)) ||
            data[15] != ' ')
                return std::nullopt;
        r.timestamp = data.substr(0, 15);
        if (!parse_ident_pid_message(data.substr(16), r))
                return std::nullopt;
        return r;
}

std::optional<KmsgRecord> parse_kmsg_record(std::string_view data) {
        KmsgRecord r;
        r.raw = data;
        // The kernel log form has no timestamp, so the identifier follows the priority directly.
        if (!parse_priority(data, r.priority) || !parse_ident_pid_message(data, r))
                return std::nullopt;
        return r;
}

template <class Record>
std::optional<Record> Listener<Record>::next(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
                // The queue is looked at before the clock, so a record that is already queued is
                // returned even with a timeout of zero.
                if (!queue_.empty()) {
                        Record r = std::move(queue_.front());
                        queue_.pop_front();
                        return r;
                }
                // The remaining time is worked out anew on each pass, so signals and half-received
                // records don't extend the total wait.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                // The set is rebuilt on each pass because read_ready() can add or drop stream
                // connections.
                std::vector<struct pollfd> p;
                for (int fd : poll_fds())
                        p.push_back({fd, POLLIN, 0});
                // A negative timeout would make poll wait forever, so a passed deadline becomes 0,
                // and a very long wait is capped at what an int holds.
                int n = poll(p.data(), p.size(),
                             std::max(0, static_cast<int>(std::min<long long>(left.count(), INT_MAX))));
                if (n < 0 && errno != EINTR)
                        throw errno_error("poll");
                // Readable data need not complete a record; in that case the loop goes round again
                // with the queue still empty.
                if (n > 0)
                        read_ready();
                else if (left.count() <= 0)
                        return std::nullopt;
        }
}

template <class Record>
std::vector<Record> Listener<Record>::drain() {
        // This has to come before polling: ConsolePty uses it to wait until the terminal has
        // delivered everything written so far.
        prepare_drain();
        for (;;) {
                std::vector<struct pollfd> p;
                for (int fd : poll_fds())
                        p.push_back({fd, POLLIN, 0});
                // The zero timeout makes this collect only what has already arrived. A record sent
                // later stays for the next call.
                int n = poll(p.data(), p.size(), 0);
                if (n < 0 && errno != EINTR)
                        throw errno_error("poll");
                if (n <= 0)
                        break;
                read_ready();
        }
        // The records are moved out, so the queue still holds emptied elements until it is
        // cleared.
        std::vector<Record> records(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        return records;
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations named here; a listener for another record type needs its own line.
template class Listener<JournalRecord>;
template class Listener<SyslogRecord>;
template class Listener<std::string>;

JournalListener::JournalListener(std::string path) : path_(std::move(path)) {
        // Once this returns, datagrams queue in the kernel, so the test may log before it calls
        // next() or drain().
        fd_ = bind_unix(path_, SOCK_DGRAM);
        // Room for bursts: the log code does not wait for us.
        int size = 8 * 1024 * 1024;
        (void) setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

JournalListener::~JournalListener() {
        // Closing a Unix socket leaves its file behind, and a later bind to the same path would
        // fail with EADDRINUSE.
        unlink(path_.c_str());
}

void JournalListener::read_ready() {
        while (std::optional<std::string> d = receive_datagram(fd_.get())) {
                JournalRecord r;
                // The datagram is moved first and parsed from its new place; after the move *d no
                // longer holds the text.
                r.raw = std::move(*d);
                std::optional<JournalFields> fields = parse_journal_datagram(r.raw);
                if (fields)
                        r.fields = std::move(*fields);
                else {
                        // A malformed datagram fails the test but is still queued with its raw
                        // bytes, so the test body can look at it and record counts stay right.
                        r.malformed = true;
                        ADD_FAILURE() << "malformed journal datagram at " << path_ << ": \"" << printable(r.raw)
                                      << "\"";
                }
                queue_.push_back(std::move(r));
        }
}

SyslogListener::SyslogListener(Type type, std::string path) : type_(type), path_(std::move(path)) {
        fd_ = bind_unix(path_, type == Type::Datagram ? SOCK_DGRAM : SOCK_STREAM);
        // Only the stream form needs listen(). Clients can then connect at once and wait in the
        // backlog until read_ready() accepts them.
        if (type == Type::Stream && listen(fd_.get(), SOMAXCONN) < 0)
                throw errno_error("listen " + path_);
}

SyslogListener::~SyslogListener() {
        unlink(path_.c_str());
}

std::vector<int> SyslogListener::poll_fds() const {
        // Besides the listening socket, the accepted connections are polled, since stream records
        // arrive on those. Datagram mode has none.
        std::vector<int> fds = {fd_.get()};
        for (const Connection &c : connections_)
                fds.push_back(c.fd.get());
        return fds;
}

void SyslogListener::push(std::string_view raw) {
        std::optional<SyslogRecord> r = parse_syslog_record(raw);
        if (!r) {
                ADD_FAILURE() << "malformed syslog record at " << path_ << ": \"" << printable(raw) << "\"";
                // The optional is empty after a failed parse, so a blank record is made to carry
                // the raw text and the mark.
                r.emplace();
                r->raw = raw;
                r->malformed = true;
        }
        queue_.push_back(std::move(*r));
}

void SyslogListener::read_ready() {
        if (type_ == Type::Datagram) {
                // Each datagram is one record, so no terminator is looked for.
                while (std::optional<std::string> d = receive_datagram(fd_.get()))
                        push(*d);
                return;
        }
        // New connections are accepted before any are read, so a client that connected, wrote and
        // closed between two polls is picked up in one pass.
        for (;;) {
                OwnedFd c{accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
                if (!c) {
                        // ECONNABORTED means that a client left before it was accepted, which is
                        // no fault of the listener. As with EINTR, connections still waiting are
                        // reported by the next poll.
                        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                                break;
                        throw errno_error("accept " + path_);
                }
                connections_.push_back({std::move(c), {}});
        }
        // Connections are read whether or not poll named them; an idle one just gives EAGAIN. The
        // iterator advances by hand because erase() already returns the next element.
        for (auto i = connections_.begin(); i != connections_.end();) {
                bool open = read_available(i->fd.get(), i->pending);
                // Splitting comes before the check for a closed connection, so records that
                // arrived together with the end of file are not lost.
                split_records(i->pending, '\0', [&](std::string_view r) { push(r); });
                if (open) {
                        ++i;
                        continue;
                }
                // Bytes left over at the end of file are a record without its terminator: they are
                // reported as a failure and not queued.
                if (!i->pending.empty()) {
                        ADD_FAILURE() << "syslog stream record at " << path_ << " closed without its NUL: \""
                                      << printable(i->pending) << "\"";
                }
                i = connections_.erase(i);
        }
}

KmsgListener::KmsgListener(std::string path) : path_(std::move(path)) {
        prepare_path(path_);
        if (mkfifo(path_.c_str(), 0600) < 0)
                throw errno_error("mkfifo " + path_);
        // The read end must be opened first: opening a FIFO for writing with O_NONBLOCK fails with
        // ENXIO while it has no reader.
        reader_.reset(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!reader_) {
                // errno is saved because unlink() may overwrite it. The FIFO is removed here
                // because the destructor doesn't run when a constructor throws.
                int e = errno;
                unlink(path_.c_str());
                throw std::system_error(e, std::generic_category(), "open " + path_);
        }
        // This write end is kept open so that the FIFO is never without a writer; otherwise the
        // reader would see end of file, and poll a hangup, as soon as the log code closed its end.
        writer_.reset(open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!writer_) {
                int e = errno;
                unlink(path_.c_str());
                throw std::system_error(e, std::generic_category(), "open " + path_ + " for writing");
        }
}

KmsgListener::~KmsgListener() {
        unlink(path_.c_str());
}

void KmsgListener::read_ready() {
        // An unfinished line stays in pending_ until a later read brings its newline.
        read_available(reader_.get(), pending_);
        split_records(pending_, '\n', [&](std::string_view raw) {
                std::optional<KmsgRecord> r = parse_kmsg_record(raw);
                if (!r) {
                        ADD_FAILURE() << "malformed kernel log record at " << path_ << ": \"" << printable(raw) << "\"";
                        r.emplace();
                        r->raw = raw;
                        r->malformed = true;
                }
                queue_.push_back(std::move(*r));
        });
}

ConsolePty::ConsolePty() {
        int m, s;
        if (openpty(&m, &s, nullptr, nullptr, nullptr) < 0)
                throw errno_error("openpty");
        master_.reset(m);
        // Holding the slave open keeps the master readable between writers; with no slave open,
        // reads on the master fail with EIO.
        slave_.reset(s);
        // openpty() sets neither flag. Only the master becomes non-blocking, as read_available()
        // needs; the slave stays blocking.
        if (fcntl(m, F_SETFD, FD_CLOEXEC) < 0 || fcntl(s, F_SETFD, FD_CLOEXEC) < 0 ||
            fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK) < 0)
                throw errno_error("fcntl pty");
        struct termios t;
        if (tcgetattr(s, &t) < 0)
                throw errno_error("tcgetattr");
        // In its default mode the terminal turns "\n" into "\r\n" on output; raw mode passes bytes
        // through unchanged, so tests see what was written.
        cfmakeraw(&t);
        if (tcsetattr(s, TCSANOW, &t) < 0)
                throw errno_error("tcsetattr");
        char name[PATH_MAX];
        // ttyname_r() returns the error number itself, so errno is not used here.
        if (int r = ttyname_r(s, name, sizeof name); r != 0)
                throw std::system_error(r, std::generic_category(), "ttyname_r");
        slave_path_ = name;
}

// Queued lines keep their newline: "a\nb" queues "a\n" and leaves "b" in the text. With
// partial_too, "b" is queued as well and the text ends up empty.
void ConsolePty::queue_lines(std::string &text, bool partial_too) {
        size_t start = 0;
        for (size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
                queue_.push_back(text.substr(start, i + 1 - start));
        if (partial_too && start < text.size()) {
                queue_.push_back(text.substr(start));
                start = text.size();
        }
        text.erase(0, start);
}

void ConsolePty::read_ready() {
        read_available(master_.get(), pending_);
        queue_lines(pending_, false);
}

// The terminal passes output on asynchronously: a marker written after everything else shows where it ends.
void ConsolePty::prepare_drain() {
        // The counter makes each marker unique, so a drain can't stop at the marker of an earlier
        // one.
        std::string marker = "\x1b]vxtest-drain-" + std::to_string(++drains_) + "\x07";
        if (write(slave_.get(), marker.data(), marker.size()) != static_cast<ssize_t>(marker.size()))
                throw errno_error("write drain marker");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        size_t at;
        // The whole of pending_ is searched each time because the marker may arrive split over
        // several reads. If poll times out or is interrupted, the loop returns to the deadline
        // check.
        while ((at = pending_.find(marker)) == std::string::npos) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                if (left.count() <= 0)
                        throw std::runtime_error("console output did not arrive");
                struct pollfd p = {master_.get(), POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(left.count())) > 0)
                        read_available(master_.get(), pending_);
        }
        // Everything in front of the marker is final, so an unfinished last line is queued too.
        // The marker itself is cut out and never reaches a test, and bytes behind it stay pending.
        std::string before = pending_.substr(0, at);
        pending_.erase(0, at + marker.size());
        queue_lines(before, true);
}

void with_journal(const std::function<void(JournalListener &)> &body, SandboxOptions opts, Location where) {
        run_in_sandbox(
                opts,
                [&](Sandbox &) {
                        // The listener has to be bound before the log target is opened, so that
                        // the log code finds a socket to send to.
                        JournalListener journal;
                        log_set_target_and_open(LOG_TARGET_JOURNAL);
                        log_set_max_level(LOG_DEBUG);
                        body(journal);
                },
                where);
}

void in_log_sandbox(const std::function<void()> &body, bool pid1,
                    std::vector<std::pair<std::string, std::string>> files, Location where) {
        SandboxOptions o;
        // Running as PID 1 takes a PID namespace of its own. The private /dev is what lets
        // prepare_path() accept a sink below /dev; the body creates the listeners it needs.
        o.pid_ns = pid1;
        o.private_dev = true;
        o.files = std::move(files);
        run_in_sandbox(
                o, [&](Sandbox &) { body(); }, where);
}

namespace {

std::string describe(const std::vector<JournalRecord> &records) {
        std::string s;
        // PrintToString() quotes the message and escapes control characters, so differences in
        // blanks or newlines are visible in the failure text.
        for (const JournalRecord &r : records)
                s += "\n  " + r.get("PRIORITY").value_or("?") + " " +
                     testing::PrintToString(r.get("MESSAGE").value_or(""));
        return s.empty() ? " nothing" : s;
}

testing::AssertionResult logged_one(JournalListener &journal, const std::optional<std::string> &message,
                                    const ExpectedFields &fields) {
        // Draining consumes the records, so each check covers what was logged since the previous
        // drain, and a failed check can't be repeated on the same records.
        std::vector<JournalRecord> records = journal.drain();
        if (!message) {
                if (records.empty())
                        return testing::AssertionSuccess();
                return testing::AssertionFailure() << "expected nothing logged, got:" << describe(records);
        }
        if (records.size() != 1)
                return testing::AssertionFailure()
                       << "expected one record " << testing::PrintToString(*message) << ", got:" << describe(records);
        const JournalRecord &r = records[0];
        // A record without MESSAGE gives nullopt, which differs from the expected text and fails
        // here.
        if (r.get("MESSAGE") != message)
                return testing::AssertionFailure()
                       << "expected " << testing::PrintToString(*message) << ", got:" << describe(records);
        // Only the listed fields are compared, each by its first value; others in the record are
        // ignored.
        for (const auto &[name, want] : fields)
                if (r.get(name) != want.value)
                        return testing::AssertionFailure() << "record " << testing::PrintToString(*message) << ": "
                                                           << name << " is " << testing::PrintToString(r.get(name))
                                                           << ", expected " << testing::PrintToString(want.value);
        return testing::AssertionSuccess();
}

} // namespace

testing::AssertionResult logged(JournalListener &journal, const char *message, const ExpectedFields &fields) {
        // A null message means that nothing may have been logged. It is mapped to nullopt here
        // because a std::string can't be built from a null pointer.
        return logged_one(journal, message ? std::optional<std::string>(message) : std::nullopt, fields);
}

testing::AssertionResult logged(JournalListener &journal, const std::string &message, const ExpectedFields &fields) {
        return logged_one(journal, message, fields);
}

std::vector<std::pair<std::string, std::string>> drain_messages(JournalListener &journal) {
        std::vector<std::pair<std::string, std::string>> m;
        for (const JournalRecord &r : journal.drain())
                m.emplace_back(r.get("PRIORITY").value_or("?"), r.get("MESSAGE").value_or("?"));
        return m;
}

testing::AssertionResult logged_among(JournalListener &journal, const std::string &message, const char *priority) {
        // With an empty message there is nothing to find, so the check only requires that no error
        // was logged.
        bool found = message.empty(), other_error = false;
        std::string arrived;
        for (const auto &[p, m] : drain_messages(journal)) {
                arrived += "\n  <" + p + "> " + m;
                // The first match is exempt from the error test, so an expected record may itself
                // have priority 3. A second copy is not exempt: at priority 3 it fails the check,
                // at 4 it passes. Priorities "0" to "3" are the syslog levels from emergency to
                // error.
                if (!found && m == message && p == priority)
                        found = true;
                else if (p.size() == 1 && p[0] <= '3')
                        other_error = true;
        }
        if (found && !other_error)
                return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << (message.empty() ? "no error" : "<" + std::string(priority) + "> " + message)
               << " expected; arrived:" << arrived;
}

testing::AssertionResult config_logged(const std::vector<JournalRecord> &records, const std::string &file,
                                       unsigned line, const std::string &text, const char *priority, const char *unit) {
        const std::string want = file + ":" + std::to_string(line) + ": " + text;
        std::string all;
        for (const JournalRecord &r : records) {
                std::string message = r.get("MESSAGE").value_or("");
                all += r.get("PRIORITY").value_or("?") + " " + message + "\n";
                // Searching backwards from position 0 tests only the start, so `text` may be a
                // prefix: "a.conf:3: Unknown" also matches a message that goes on after "Unknown".
                if (message.rfind(want, 0) != 0)
                        continue;
                // The first record with a matching message decides: a wrong field fails the check
                // without a look at later records. When no unit is given, UNIT is compared with
                // the record's own value and so passes whether it is set or not.
                const std::pair<const char *, std::optional<std::string>> fields[] = {
                        {"MESSAGE_ID", "c772d24e9a884cbeb9ea12625c306c01"},
                        {"CONFIG_FILE", file},
                        {"CONFIG_LINE", std::to_string(line)},
                        {"PRIORITY", priority},
                        {"UNIT", unit ? std::optional<std::string>(unit) : r.get("UNIT")},
                };
                for (auto &[field, value] : fields)
                        if (r.get(field) != value)
                                return testing::AssertionFailure()
                                       << message << ": " << field << " is " << r.get(field).value_or("(none)")
                                       << ", not " << value.value_or("");
                return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "no record \"" << want << "\" among:\n" << all;
}

} // namespace vxtest
