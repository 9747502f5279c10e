// Broadcast messages to pseudo-terminals of the sandbox's own devpts, found through utmp files written
// by utmpdump or through login-manager session files.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "wall.h"

namespace {

using vxtest::Pty;
using vxtest::run_command;

// A terminal that shows what was written byte for byte.
std::unique_ptr<Pty> raw_pty() {
        auto p = std::make_unique<Pty>();
        struct termios t;
        EXPECT_EQ(tcgetattr(p->slave.get(), &t), 0);
        cfmakeraw(&t);
        EXPECT_EQ(tcsetattr(p->slave.get(), TCSANOW, &t), 0);
        return p;
}

// Everything the terminal has to read now (the write is over once wall() returned).
std::string drain(const Pty &p) {
        std::string got;
        int fl = fcntl(p.master.get(), F_GETFL);
        fcntl(p.master.get(), F_SETFL, fl | O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = read(p.master.get(), buf, sizeof(buf))) > 0;)
                got.append(buf, n);
        return got;
}

// A utmp file of entries in utmpdump's text form: type, user, line, address.
struct Entry {
        int type;
        std::string user, line, addr;
};
void write_utmp(const std::vector<Entry> &entries) {
        std::string text;
        int pid = 10100; // utmpdump reads five digits, and a blank for an empty field
        for (const auto &e : entries) {
                pid++;
                text += "[" + std::to_string(e.type) + "] [" + std::to_string(pid) + "] [x" + std::to_string(pid) +
                        "] [" + (e.user.empty() ? " " : e.user) + "] [" + e.line + "] [ ] [" + e.addr +
                        "] [2026-12-19T17:00:00,000000+00:00]\n";
        }
        vxtest::write_file("/run/utmp.txt", text);
        int status;
        run_command("utmpdump -r -o /run/utmp < /run/utmp.txt 2>&1", &status);
        ASSERT_EQ(status, 0);
}

std::string bare(const Pty &p) {
        return p.path.substr(strlen("/dev/"));
}

void with_terminals(const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                ASSERT_EQ(sethostname("vxhost", 6), 0);
                // Standard input is no terminal, so only an origin given names one.
                int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
                ASSERT_GE(null, 0);
                ASSERT_EQ(dup2(null, STDIN_FILENO), 0);
                close(null);
                body();
        }));
}

TEST(Wall, HeaderAndEscapes) {
        struct Row {
                const char *message, *sender, *origin, *expected; // "DATE" stands for the time
        } rows[] = {
                {"hello", "alice", nullptr, "\r\nBroadcast message from alice@vxhost (DATE):\r\n\r\nhello\r\n\r\n"},
                {"hello", "alice", "pts/7",
                 "\r\nBroadcast message from alice@vxhost on pts/7 (DATE):\r\n\r\nhello\r\n\r\n"},
                // Nothing the message or the sender hold may drive the terminal; newlines become
                // "\r\n", tabs and UTF-8 stay.
                {"clear\x1b[2J\tnow\nnext\rline\x7f\xc3\xa4", "ev\x07il", "pts/\x1b]0;x",
                 "\r\nBroadcast message from ev\\x07il@vxhost on pts/\\x1b]0;x (DATE):\r\n\r\n"
                 "clear\\x1b[2J\tnow\r\nnext\\x0dline\\x7f\xc3\xa4\r\n\r\n"},
        };
        with_terminals([&] {
                auto pty = raw_pty();
                ASSERT_NO_FATAL_FAILURE(write_utmp({{7, "alice", bare(*pty), "0.0.0.0"}}));
                for (const auto &row : rows) {
                        SCOPED_TRACE(row.expected);
                        ASSERT_EQ(wall(row.message, row.sender, row.origin, nullptr, nullptr), 0);
                        std::string got = drain(*pty);
                        std::string expected = row.expected;
                        size_t at = expected.find("DATE"), open = got.find(" (");
                        ASSERT_NE(open, std::string::npos) << got;
                        size_t close = got.find("):", open);
                        ASSERT_NE(close, std::string::npos) << got;
                        std::string date = got.substr(open + 2, close - open - 2);
                        // "Sat 2026-12-19 17:45:00 UTC"
                        EXPECT_TRUE(date.size() > 24 && date[3] == ' ' && date[8] == '-' && date[17] == ':') << date;
                        expected.replace(at, 4, date);
                        EXPECT_EQ(got, expected);
                }

                // Without an origin, standard input's terminal is named.
                auto origin = raw_pty();
                ASSERT_EQ(dup2(origin->slave.get(), STDIN_FILENO), 0);
                ASSERT_EQ(wall("x", "alice", nullptr, nullptr, nullptr), 0);
                EXPECT_NE(drain(*pty).find("Broadcast message from alice@vxhost on " + bare(*origin) + " ("),
                          std::string::npos);
                int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
                ASSERT_EQ(dup2(null, STDIN_FILENO), 0);
                close(null);

                // Without a sender the login name stands in.
                ASSERT_EQ(wall("x", nullptr, nullptr, nullptr, nullptr), 0);
                EXPECT_NE(drain(*pty).find("Broadcast message from root@vxhost ("), std::string::npos);
        });
}

bool local_only(const char *, bool is_local, void *userdata) {
        static_cast<std::vector<bool> *>(userdata)->push_back(is_local);
        return is_local;
}

// Which entries count, how their line becomes a path, and what the filter is told.
TEST(Wall, UtmpEntries) {
        with_terminals([] {
                auto local = raw_pty(), remote = raw_pty(), login = raw_pty(), nouser = raw_pty();
                ASSERT_NO_FATAL_FAILURE(write_utmp({
                        {7, "alice", bare(*local), "0.0.0.0"},
                        {7, "bob", remote->path, "192.0.2.7"}, // the "/dev/" form is taken as it is
                        {6, "LOGIN", bare(*login), "0.0.0.0"},
                        {7, "", bare(*nouser), "0.0.0.0"},
                }));

                std::vector<bool> seen;
                ASSERT_EQ(wall("local only", "root", nullptr, local_only, &seen), 0);
                EXPECT_EQ(seen, (std::vector<bool>{true, false}));
                EXPECT_NE(drain(*local).find("local only"), std::string::npos);
                EXPECT_EQ(drain(*remote), "");

                ASSERT_EQ(wall("everyone", "root", nullptr, nullptr, nullptr), 0);
                EXPECT_NE(drain(*local).find("everyone"), std::string::npos);
                EXPECT_NE(drain(*remote).find("everyone"), std::string::npos);
                EXPECT_EQ(drain(*login), "");
                EXPECT_EQ(drain(*nouser), "");
        });
}

// A regular file and a terminal that takes no more output are errors of their own; the first is the
// result, and the terminals after them still get the message.
TEST(Wall, FailingTerminalsDoNotStopTheOthers) {
        with_terminals([] {
                auto stuck = raw_pty(), good = raw_pty();
                // Fill the stuck terminal's buffers: nobody reads its master. The kernel moves output on
                // between its buffers for a while, so the filling goes on until the terminal has stayed
                // unwritable for 200 ms.
                int fd = open(stuck->path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                std::string block(4096, 'x');
                for (;;) {
                        struct pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
                        if (poll(&p, 1, 200) <= 0)
                                break;
                        for (size_t chunk : {block.size(), size_t(1)})
                                while (write(fd, block.data(), chunk) > 0) {
                                }
                        ASSERT_EQ(errno, EAGAIN);
                }
                close(fd);
                vxtest::write_file("/dev/vxfile", "");

                ASSERT_NO_FATAL_FAILURE(write_utmp({
                        {7, "alice", stuck->path, "0.0.0.0"},
                        {7, "bob", "/dev/vxfile", "0.0.0.0"},
                        {7, "carol", bare(*good), "0.0.0.0"},
                }));
                auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(wall("to all", "root", nullptr, nullptr, nullptr), -ETIME);
                auto took = std::chrono::steady_clock::now() - start;
                EXPECT_GE(took, std::chrono::milliseconds(50));
                EXPECT_LT(took, std::chrono::milliseconds(1000));
                EXPECT_NE(drain(*good).find("to all"), std::string::npos);
                EXPECT_EQ(vxtest::read_file("/dev/vxfile"), "");

                EXPECT_EQ(write_to_terminal("/dev/vxfile", "x"), -ENOTTY);
                EXPECT_EQ(write_to_terminal("/dev/vxmissing", "x"), -ENOENT);
                EXPECT_EQ(write_to_terminal(good->path.c_str(), "direct"), 0);
                EXPECT_EQ(drain(*good), "direct");

                ASSERT_NO_FATAL_FAILURE(write_utmp({
                        {7, "bob", "/dev/vxfile", "0.0.0.0"},
                        {7, "alice", stuck->path, "0.0.0.0"},
                        {7, "carol", bare(*good), "0.0.0.0"},
                }));
                EXPECT_EQ(wall("again", "root", nullptr, nullptr, nullptr), -ENOTTY);
                EXPECT_NE(drain(*good).find("again"), std::string::npos);
        });
}

// Without a utmp file the login manager's sessions name the terminals.
TEST(Wall, Sessions) {
        with_terminals([] {
                ASSERT_EQ(access("/run/utmp", F_OK), -1);
                EXPECT_EQ(wall("nobody", "root", nullptr, nullptr, nullptr), 0);

                auto local = raw_pty(), remote = raw_pty();
                vxtest::make_dirs("/run/vexmora/sessions");
                vxtest::write_file("/run/vexmora/sessions/1", "TTY=" + bare(*local) + "\n");
                vxtest::write_file("/run/vexmora/sessions/2", "USER=x\n"); // no terminal
                vxtest::write_file("/run/vexmora/sessions/3", "TTY=" + bare(*remote) + "\nREMOTE_HOST=example.org\n");
                std::vector<bool> seen;
                EXPECT_EQ(wall("sessions", "root", nullptr, local_only, &seen), 0);
                std::sort(seen.begin(), seen.end());
                EXPECT_EQ(seen, (std::vector<bool>{false, true}));
                EXPECT_NE(drain(*local).find("sessions"), std::string::npos);
                EXPECT_EQ(drain(*remote), "");
        });
}

} // namespace
