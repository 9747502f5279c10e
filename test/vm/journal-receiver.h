// A small log receiver for the guest's tests, on the project's own journal library: it listens on the
// stream socket the executor connects services' output to, reads each stream's header, and writes each
// line as an entry of one journal file with the library's writer. What the manager publishes about the
// stream's unit (log level, extra fields, rate limit, filter patterns) is read when a stream opens; the
// extra fields go on its entries and lines above the level are dropped, the rest is only recorded.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "journal-file.h"
#include "mmap-cache.h"

namespace vxtest {

// One stream as its header and the manager's files described it.
struct ReceivedStream {
        // line() uses the first four: the syslog identifier, the unit, the default priority as a
        // digit, and "1" if lines may carry a priority prefix. The others are kept for the tests
        // to look at.
        std::vector<std::string> header; // the seven lines
        pid_t pid = 0;
        uid_t uid = 0;
        std::string level_max, rate_interval, rate_burst, filter; // as published, "" where nothing is
        std::vector<std::string> extra_fields;
        // Set at end of file or on a read error; the stream stays listed afterwards.
        bool ended = false;
        // Needs at least two header lines; the callers here ask only once all seven are in.
        const std::string &unit() const { return header[1]; }
};

// One thread, started by run(), accepts, reads and writes the journal; the test's thread only
// looks at the results through ended_streams_of(). The two share connections_ under mutex_, and
// changed_ tells the waiting side of news. Connections are appended and not removed, so an ended
// stream can still be asked for.
class JournalReceiver {
      public:
        // Listens at path; make it before the manager starts, run() it where the entries are to be written.
        explicit JournalReceiver(std::string path = "/run/vexmora/journal/stdout") : path_(std::move(path)) {
                std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
                // Nonblocking, because accept_all() accepts until nothing is left and would
                // otherwise hang there.
                listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                struct sockaddr_un sa = {};
                sa.sun_family = AF_UNIX;
                strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
                EXPECT_EQ(bind(listener_.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0)
                        << strerror(errno);
                // Up to the backlog, streams can connect from now on; they wait in the queue until
                // run() starts the thread.
                EXPECT_EQ(listen(listener_.get(), 64), 0);
        }
        ~JournalReceiver() { stop(); }
        JournalReceiver(const JournalReceiver &) = delete;
        JournalReceiver &operator=(const JournalReceiver &) = delete;

        // Serves in a thread of its own, into a journal file at journal.
        void run(const std::string &journal) {
                cache_.reset(mmap_cache_new());
                ASSERT_EQ(journal_file_open(-EBADF, journal.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644,
                                            UINT64_MAX, nullptr, cache_.get(), nullptr, file_.put()),
                          0);
                int p[2];
                // The pipe wakes the thread for stop(): poll() has no timeout, and a byte in the
                // pipe makes it return.
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                stop_read_.reset(p[0]);
                stop_write_.reset(p[1]);
                thread_ = std::thread([this] { serve(); });
        }
        // Ends the thread, closes the file and the socket, and removes its path: nobody listens any more.
        void stop() {
                // Without a successful run(), or on the destructor's call after an explicit
                // stop(), there is no thread to join.
                if (thread_.joinable()) {
                        (void) !write(stop_write_.get(), "x", 1);
                        thread_.join();
                }
                // Only after the join, as the thread writes through file_ and polls the listener.
                file_.reset();
                listener_.reset();
                (void) unlink(path_.c_str());
        }
        // The streams of unit so far, once one of them has ended (the wait is up to a minute).
        std::vector<ReceivedStream> ended_streams_of(const std::string &unit) {
                std::unique_lock lock(mutex_);
                std::vector<ReceivedStream> out;
                // The condition rebuilds out each time it is checked, under the lock. The result
                // thus also holds streams of the unit that are still open, and after a timeout
                // whatever was there at the last check, possibly nothing. The copies stay valid
                // while the thread goes on.
                changed_.wait_for(lock, std::chrono::minutes(1), [&] {
                        out.clear();
                        bool ended = false;
                        for (const Connection &c : connections_)
                                if (c.stream.header.size() == 7 && c.stream.unit() == unit) {
                                        out.push_back(c.stream);
                                        ended = ended || c.stream.ended;
                                }
                        return ended;
                });
                return out;
        }

      private:
        struct Connection {
                OwnedFd fd;
                // Bytes received after the last newline, kept until the rest of their line
                // arrives.
                std::string pending;
                ReceivedStream stream;
        };

        void serve() {
                for (;;) {
                        // Built anew each round: slot 0 is the stop pipe, slot 1 the listener, and
                        // slot i from 2 on belongs to connections_[i - 2]. Ended connections keep
                        // their slot, with no events asked for, so that this mapping holds.
                        // Reading connections_ without the lock works because no other thread
                        // changes it.
                        std::vector<struct pollfd> p = {{stop_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
                        for (const Connection &c : connections_)
                                p.push_back({c.fd.get(), static_cast<short>(c.stream.ended ? 0 : POLLIN), 0});
                        if (poll(p.data(), p.size(), -1) < 0 && errno != EINTR)
                                return;
                        // Stopping comes before reading: output still in the sockets is not
                        // recorded. A test that needs all of a stream waits for its end before it
                        // calls stop().
                        if (p[0].revents)
                                return;
                        // Taken only after poll(), so that a waiting test can get at the
                        // connections while the thread sleeps.
                        std::lock_guard lock(mutex_);
                        if (p[1].revents)
                                accept_all();
                        // The bound is the size from before accept_all(), so connections accepted
                        // in this round are first read in the next one.
                        for (size_t i = 2; i < p.size(); i++)
                                if (p[i].revents)
                                        read_from(connections_[i - 2]);
                        changed_.notify_all();
                }
        }

        void accept_all() {
                for (int fd; (fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                        Connection c;
                        c.fd.reset(fd);
                        struct ucred cred = {};
                        socklen_t len = sizeof(cred);
                        // The kernel recorded these credentials at connect(), so they name the
                        // process that opened the stream, even if a child of it writes the lines.
                        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
                                c.stream.pid = cred.pid;
                                c.stream.uid = cred.uid;
                        }
                        connections_.push_back(std::move(c));
                }
        }

        void read_from(Connection &c) {
                char buf[4096];
                ssize_t n = read(c.fd.get(), buf, sizeof buf);
                if (n < 0 && errno == EAGAIN)
                        return;
                if (n > 0)
                        c.pending.append(buf, static_cast<size_t>(n));
                // A read may end inside a line or hold several: "ab\ncd" yields the line "ab" and
                // leaves "cd" pending.
                for (size_t e; (e = c.pending.find('\n')) != std::string::npos;) {
                        line(c, c.pending.substr(0, e));
                        c.pending.erase(0, e + 1);
                }
                // At the end, text without a final newline still counts as a line, and it is
                // written before ended is set.
                if (n <= 0) {
                        if (!c.pending.empty())
                                line(c, c.pending);
                        c.stream.ended = true;
                        c.fd.reset();
                }
        }

        // Single values are published as the targets of symlinks. A missing link gives "";
        // readlink() adds no NUL, so the length comes from its result.
        static std::string link_target(const std::string &path) {
                char t[64];
                ssize_t n = readlink(path.c_str(), t, sizeof t);
                return n < 0 ? "" : std::string(t, static_cast<size_t>(n));
        }

        // What the manager published for the stream's unit, read when its header is complete.
        static void read_published(ReceivedStream &s) {
                std::string base = "/run/vexmora/units/";
                s.level_max = link_target(base + "log-level-max:" + s.unit());
                s.rate_interval = link_target(base + "log-rate-limit-interval:" + s.unit());
                s.rate_burst = link_target(base + "log-rate-limit-burst:" + s.unit());
                std::string fields;
                if (access((base + "log-extra-fields:" + s.unit()).c_str(), F_OK) == 0)
                        fields = read_file(base + "log-extra-fields:" + s.unit());
                // Each field is a 64-bit little-endian length followed by that many bytes. "A=b"
                // has length 3 and takes 11 bytes, so the next length is read at offset 11. Fewer
                // than 8 bytes left end the loop.
                for (size_t at = 0; at + 8 <= fields.size();) {
                        uint64_t le;
                        memcpy(&le, fields.data() + at, 8);
                        size_t l = le64toh(le);
                        s.extra_fields.push_back(fields.substr(at + 8, l));
                        at += 8 + l;
                }
                std::string cgroup = read_file("/proc/" + std::to_string(s.pid) + "/cgroup");
                // On cgroup2 the line reads "0::/path": the first 3 characters are skipped and the
                // newline is left out. For "0::/a.service" the newline is at 13, which leaves the
                // 10 characters "/a.service".
                std::string dir = "/sys/fs/cgroup" + cgroup.substr(3, cgroup.find('\n') - 3);
                char v[1024];
                ssize_t n = getxattr(dir.c_str(), "user.scrivend_log_filter_patterns", v, sizeof v);
                if (n > 0)
                        s.filter.assign(v, static_cast<size_t>(n));
        }

        void line(Connection &c, std::string text) {
                ReceivedStream &s = c.stream;
                // The seventh line completes the header and triggers the one read of the published
                // settings; what the manager changes later has no effect on this stream.
                if (s.header.size() < 7) {
                        s.header.push_back(text);
                        if (s.header.size() == 7)
                                read_published(s);
                        return;
                }
                int priority = s.header[2][0] - '0';
                // With the flag set, "<3>disk" becomes "disk" with priority 3. Without it, or with
                // a digit above 7, the prefix stays in the text and the header's priority holds.
                if (s.header[3] == "1" && text.size() >= 3 && text[0] == '<' && text[2] == '>' && text[1] >= '0' &&
                    text[1] <= '7') {
                        priority = text[1] - '0';
                        text.erase(0, 3);
                }
                // A higher number is less urgent: a level of "4" keeps 0 to 4 and drops 5 to 7.
                // The check follows the prefix parsing so that a line's own priority decides.
                if (!s.level_max.empty() && priority > s.level_max[0] - '0')
                        return;
                std::vector<std::string> fields = {"MESSAGE=" + text,
                                                   "PRIORITY=" + std::to_string(priority),
                                                   "_PID=" + std::to_string(s.pid),
                                                   "_UID=" + std::to_string(s.uid),
                                                   "_TRANSPORT=stdout",
                                                   "_VEXMORA_UNIT=" + s.unit()};
                if (!s.header[0].empty())
                        fields.push_back("SYSLOG_IDENTIFIER=" + s.header[0]);
                fields.insert(fields.end(), s.extra_fields.begin(), s.extra_fields.end());
                // The iovecs point into the strings of fields, so they are made only when the
                // vector has its final size; growing it could move the strings.
                std::vector<struct iovec> iov;
                for (std::string &f : fields)
                        iov.push_back({f.data(), f.size()});
                EXPECT_EQ(journal_file_append_entry(file_.get(), nullptr, nullptr, iov.data(), iov.size(), nullptr,
                                                    nullptr, nullptr, nullptr),
                          0);
        }

        std::string path_;
        OwnedFd listener_, stop_read_, stop_write_;
        OwnedMMapCache cache_;
        // Declared after cache_, so it is destroyed first: the open file uses the cache.
        OwnedJournalFile file_;
        std::thread thread_;
        std::mutex mutex_;
        std::condition_variable changed_;
        std::vector<Connection> connections_;
};

} // namespace vxtest
