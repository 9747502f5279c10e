// Forwarding between two pseudo-terminals the test opens: the user's (its slave is our standard input and
// output, its master typed on and read by the test) and the program's (its master forwarded, its slave
// played by the test). Both sides the test plays are event sources of the forwarder's own loop, so every
// wait is on an event. The scanners are also driven directly, on a clock of the test's choosing.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sched.h>
#include <unistd.h>

#include <malloc.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event-run.h"
#include "files.h"
#include "pseudo-terminal.h"
#include "ptyfwd-internal.h"
#include "ptyfwd.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "terminal-util.h"
#include "utf8.h"

namespace {

// The bare parameters of the colour sequence, as the forwarder takes them. kBg below is the same
// colour as a whole sequence, ESC [ in front and m behind. The two must agree: after a line feed
// the tests expect all of kBg, after a reset such as ESC [0m just a semicolon and these
// parameters.
constexpr char kBackground[] = "48;2;10;20;30";
constexpr char kBg[] = "\033[48;2;10;20;30m";

// Turns off echo, line editing, signal keys and newline translation, so that the kernel passes
// bytes through the slave as they are. A failed ASSERT returns from this helper only; the caller
// goes on.
void make_raw(int fd) {
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

// One end the test plays: what it reads is kept, what it has to write goes out as the descriptor takes it.
// Reading can be held back, so that the forwarder meets a full terminal.
class Side {
      public:
        // The descriptor stays the caller's and is not closed here. It has to be non-blocking,
        // because drain() reads until a read fails and flush() writes until a write does; on a
        // blocking one either would stall the loop that the forwarder shares.
        Side(vx_event *e, int fd) : fd_(fd) {
                EXPECT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
                EXPECT_EQ(vx_event_add_io(e, source_.put(), fd, EPOLLIN, on_io, this), 0);
        }
        // The event source holds a pointer to this object, so the object must stay at its address.
        // Session keeps its sides behind unique_ptr for the same reason.
        Side(const Side &) = delete;
        Side &operator=(const Side &) = delete;
        // Drops the source first, so that the loop cannot call on_io with a pointer to a side that
        // is gone.
        ~Side() { close_source(); }

        // Queues behind whatever is still waiting, so the order is kept, and writes what fits at
        // once. The rest goes out on EPOLLOUT as the loop runs; a caller that needs it delivered
        // has to run the loop.
        void write(const std::string &s) {
                out_ += s;
                flush();
        }
        // Holding leaves the bytes in the kernel, whose buffer then fills until the other end can
        // write no more. Letting go reads what piled up right away, without waiting for the loop.
        void hold(bool b) {
                holding_ = b;
                update();
                if (!b)
                        drain();
        }
        // Stops watching the descriptor, before it is closed.
        void close_source() { source_.reset(vx_event_source_disable_unref(source_.release())); }

        // All that was read since this side was made. It is never cleared, so the tests compare
        // with the whole history.
        std::string got;

      private:
        static int on_io(vx_event_source *, int, uint32_t revents, void *userdata) {
                auto s = static_cast<Side *>(userdata);
                if (revents & EPOLLOUT)
                        s->flush();
                // A hang-up can come while bytes are still unread, so it leads to a read too.
                if (revents & (EPOLLIN | EPOLLHUP))
                        s->drain();
                return 0;
        }
        void drain() {
                char buf[65536];
                ssize_t k;
                // Ends on a hold, on a full read-out (EAGAIN), on end of file and on an error
                // alike. A hang-up is thus no failure here; what came before it is kept.
                while (!holding_ && (k = read(fd_, buf, sizeof buf)) > 0)
                        got.append(buf, k);
        }
        void flush() {
                while (!out_.empty()) {
                        // A terminal may take just a part. The part taken is cut off the front,
                        // and the loop tries again until a write takes nothing.
                        ssize_t k = ::write(fd_, out_.data(), out_.size());
                        if (k <= 0)
                                break;
                        out_.erase(0, k);
                }
                // Asks for EPOLLOUT while something is left and drops it once the queue is empty.
                // With it left on, a writable descriptor would wake the loop on every iteration,
                // and settle() would not come to an end.
                update();
        }
        void update() {
                // For example, a side on hold with bytes queued waits for EPOLLOUT only, and one
                // on hold with nothing queued for 0, where epoll still reports hang-ups and
                // errors.
                uint32_t events = (holding_ ? 0u : uint32_t(EPOLLIN)) | (out_.empty() ? 0u : uint32_t(EPOLLOUT));
                // After close_source() there is no source left to change.
                if (source_) {
                        EXPECT_GE(vx_event_source_set_io_events(source_.get(), events), 0);
                }
        }

        int fd_;
        OwnedEventSource source_;
        std::string out_;
        // While true, neither the loop nor drain() takes anything from the descriptor.
        bool holding_ = false;
};

// The two terminals and the forwarder between them, with the user's terminal on our standard input and
// output. For forked children: it changes both, and the colour choice.
struct Session {
        // The order matters: the colour choice, the user's attributes and the standard descriptors
        // must be in place before pty_forward_new(). The before hook runs just ahead of that call,
        // for tests that change the window size or swap the standard streams; the forwarder and
        // both sides do not exist yet at that point.
        explicit Session(PtyForwardFlags flags, const char *colors = "0",
                         const std::function<void(Session &)> &before = {}) {
                // The variable is set before the caches are reset, so that an answer remembered
                // from earlier does not decide the colours of this session.
                setenv("VEXMORA_COLORS", colors, 1);
                reset_terminal_feature_caches();
                make_raw(program.slave.get());
                // Taken before the forwarder makes this terminal raw; the tests compare with it to
                // see that the old state came back.
                EXPECT_EQ(tcgetattr(user.slave.get(), &user_attr), 0);
                // This replaces the process's own standard input and output, hence the forked
                // children. The copies share their open file description with the slave, so a file
                // status flag set on one would show on the other.
                EXPECT_EQ(dup2(user.slave.get(), STDIN_FILENO), STDIN_FILENO);
                EXPECT_EQ(dup2(user.slave.get(), STDOUT_FILENO), STDOUT_FILENO);
                EXPECT_EQ(vx_event_new(event.put()), 0);
                if (before)
                        before(*this);
                EXPECT_EQ(pty_forward_new(event.get(), program.master.get(), flags, f.put()), 0);
                // Creation may have failed. The failure is recorded above, and the rest of the
                // constructor still runs.
                if (f)
                        pty_forward_set_handler(f.get(), on_end, this);
                terminal = std::make_unique<Side>(event.get(), user.master.get());
                app = std::make_unique<Side>(event.get(), program.slave.get());
        }

        // Runs the loop until done() holds, checking check() after every iteration; 60 s bound it.
        void run_until(const std::function<bool()> &done, const std::function<void()> &check = {}) {
                // check() comes before done() in each iteration, so what it changes, such as
                // ending a hold, is in effect when done() looks.
                vxtest::run_event_until(
                        event.get(),
                        [&] {
                                if (check)
                                        check();
                                return done();
                        },
                        60 * USEC_PER_SEC);
        }
        // Runs every iteration that is due now.
        void settle() {
                // A timeout of 0 does not wait. The loop stops when nothing was dispatched, and
                // also on an error, which is negative.
                while (vx_event_run(event.get(), 0) > 0)
                        ;
        }

        // The program closes its terminal; waits until the kernel says so on the master, and with settle
        // until the forwarder saw it.
        void program_hangs_up(bool settle_after = true) {
                // The source goes before its descriptor is closed. The Side itself stays, so
                // app->got can still be read, but nothing may be written to it until
                // program_comes_back().
                app->close_source();
                program.slave.reset();
                // Polling takes nothing from the master, so output still on its way is left for
                // the forwarder. POLLHUP is reported without being asked for, once no slave
                // descriptor is open any more.
                struct pollfd p = {.fd = program.master.get(), .events = POLLIN, .revents = 0};
                ASSERT_EQ(poll(&p, 1, 10000), 1);
                ASSERT_TRUE(p.revents & POLLHUP);
                // Without settling, the hang-up is there but no iteration has handled it.
                // WithoutHandlerTheLoopExits needs that, as the exit has to fall into its own
                // vx_event_loop() call.
                if (settle_after)
                        settle();
        }
        void program_comes_back() {
                // Opens the same terminal again by its path, which works as long as the master is
                // open. O_NOCTTY keeps it from becoming our controlling terminal.
                program.slave.reset(open(program.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(program.slave);
                make_raw(program.slave.get());
                // The new Side starts with an empty got, while the user's side keeps what it has.
                app = std::make_unique<Side>(event.get(), program.slave.get());
        }

        // Only records the result and returns 0, so the loop can be run further. Some tests do
        // that to read the last bytes the forwarder wrote.
        static int on_end(PtyForward *, int rcode, void *userdata) {
                auto s = static_cast<Session *>(userdata);
                s->rcode = rcode;
                s->ended = true;
                return 0;
        }

        // Members are destroyed in reverse order: first the sides with their sources, then the
        // forwarder, then the loop and last the terminals. No source outlives its loop, and no
        // descriptor is closed while a source still watches it. Keep this order when adding
        // members.
        vxtest::Pty user, program;
        struct termios user_attr;
        OwnedEvent event;
        OwnedPtyForward f;
        std::unique_ptr<Side> terminal, app;
        // No result the tests expect, so a handler that never ran cannot pass for one that got 0.
        int rcode = INT_MIN;
        bool ended = false;
};

// Every byte value but the escape key, in an order that repeats seldom.
std::string noise(size_t n, unsigned seed) {
        // The same n and seed give the same bytes, so a failure can be repeated.
        std::string s(n, 0);
        for (size_t i = 0; i < n; i++) {
                // Unsigned arithmetic wraps, which makes this a generator modulo 2^32. The low
                // bits of such a generator repeat soon, so bits 16 to 23 are used; they repeat
                // after 2^24 bytes, more than the 4 MiB asked for at most.
                seed = seed * 1103515245 + 12345;
                s[i] = static_cast<char>(seed >> 16);
                // Three escape keys within a second would end the session in the middle of the
                // transfer.
                if (s[i] == PTY_FORWARD_ESCAPE_CHAR)
                        s[i] = 'x';
        }
        return s;
}

// Compares field by field, because a memcmp() of the whole structure would also look at padding
// and at members that do not matter here.
bool same_attr(const struct termios &a, const struct termios &b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
               memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Megabytes out and in, each with a side that stops reading until the forwarder's writes would block.
TEST(PtyForward, BytesUnchangedBothWays) {
        vxtest::run_in_child([] {
                Session s(PtyForwardFlags(0));
                ASSERT_TRUE(s.f);
                struct termios raw;
                ASSERT_EQ(tcgetattr(s.user.slave.get(), &raw), 0);
                EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO)) << "the user's terminal is raw while forwarding";
                EXPECT_TRUE(s.f->flags & PTY_FORWARD_DUMB_TERMINAL) << "colours are off";

                // 4 MiB out and 1 MiB in, far more than a pseudo-terminal buffers, so both
                // directions have to run full.
                std::string out = noise(4 << 20, 1), in = noise(1 << 20, 2);
                bool output_blocked = false, input_blocked = false;
                // Both sides are on hold before the first byte is written, so that nothing drains
                // early and hides the blocked state.
                s.terminal->hold(true);
                s.app->hold(true);
                s.app->write(out);
                s.terminal->write(in);
                s.run_until([&] { return s.terminal->got.size() >= out.size() && s.app->got.size() >= in.size(); },
                            [&] {
                                    PtyForward *f = s.f.get();
                                    // Bytes in the buffer while the descriptor is not writable
                                    // mean that the forwarder had to stop halfway. Only then is
                                    // the hold ended. Should this state never come, the hold stays
                                    // and run_until() runs into its limit.
                                    if (!output_blocked && !f->stdout_writable && f->out_buffer_full > 0) {
                                            output_blocked = true;
                                            s.terminal->hold(false);
                                    }
                                    // The same for the other direction, on its own flag, since the
                                    // two may block in different iterations.
                                    if (!input_blocked && !f->master_writable && f->in_buffer_full > 0) {
                                            input_blocked = true;
                                            s.app->hold(false);
                                    }
                            });
                EXPECT_TRUE(output_blocked);
                EXPECT_TRUE(input_blocked);
                // Compared inside EXPECT_TRUE, so that a failure does not print megabytes.
                EXPECT_TRUE(s.terminal->got == out) << "output changed";
                EXPECT_TRUE(s.app->got == in) << "input changed";
                EXPECT_FALSE(s.ended);
                char c;
                EXPECT_EQ(pty_forward_get_last_char(s.f.get(), &c), 0);
                EXPECT_EQ(c, out.back());

                s.program_hangs_up();
                s.run_until([&] { return s.ended; });
                EXPECT_EQ(s.rcode, 0);
                EXPECT_TRUE(pty_forward_is_done(s.f.get()));
                struct termios after;
                ASSERT_EQ(tcgetattr(s.user.slave.get(), &after), 0);
                EXPECT_TRUE(same_attr(after, s.user_attr)) << "restored";
                // O_NONBLOCK belongs to the open file description, which others may share with us.
                // It would outlast the forwarder if it were set on ours.
                EXPECT_FALSE(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) << "our descriptions were never touched";
        });
}

TEST(PtyForward, EscapeKeysEndIt) {
        vxtest::run_in_child([] {
                Session s(PtyForwardFlags(0));
                s.terminal->write("ab\x1d");
                s.run_until([&] { return s.app->got.size() == 3; });
                EXPECT_EQ(s.app->got, "ab\x1d") << "escape keys before the third are passed on";

                // Three keys, although one was already typed. If the first still counts, the run
                // is complete within this read; if more than a second has passed, the three make a
                // run of their own. Either way the result does not depend on how fast the test
                // runs.
                s.terminal->write("\x1d\x1d\x1d");
                s.run_until([&] { return s.ended; });
                EXPECT_EQ(s.rcode, -ECANCELED);
                EXPECT_EQ(s.app->got, "ab\x1d") << "the read that completed the sequence is not";
                struct termios after;
                ASSERT_EQ(tcgetattr(s.user.slave.get(), &after), 0);
                EXPECT_TRUE(same_attr(after, s.user_attr)) << "restored before the handler runs";
        });
}

TEST(PtyForward, WithoutHandlerTheLoopExits) {
        for (bool escape : {true, false}) {
                SCOPED_TRACE(escape);
                vxtest::run_in_child([&] {
                        Session s(PtyForwardFlags(0));
                        // With no handler to tell, the forwarder has to end the loop itself, and
                        // the exit code carries the reason.
                        pty_forward_set_handler(s.f.get(), nullptr, nullptr);
                        if (escape)
                                s.terminal->write("\x1d\x1d\x1d");
                        else
                                s.program_hangs_up(false);
                        // 1 stands for the escape keys, 0 for a hang-up.
                        EXPECT_EQ(vx_event_loop(s.event.get()), escape ? 1 : 0);
                });
        }
}

// The escape detector on a clock of the test's own; each entry is one read.
TEST(PtyForward, EscapeTable) {
        // The reads are given as offsets from t0, and no real time passes.
        constexpr usec_t ms = USEC_PER_MSEC, t0 = 1000 * USEC_PER_SEC;
        // Three keys count if the third comes at most 1000 ms after the first. Keys at 0, 900 and
        // 1100 ms do not cancel, as 1100 is past the window of the first. Keys at 0, 1500, 1600
        // and 1700 ms do: the one at 1500 starts a new window, and the one at 1700 is its third.
        // Any other byte in between starts the count again.
        const struct {
                const char *name;
                std::vector<std::pair<std::string, usec_t>> reads;
                bool cancel;
        } cases[] = {
                {"three within 0.9 s", {{"\x1d", 0}, {"\x1d", 450 * ms}, {"\x1d", 900 * ms}}, true},
                {"three in one read", {{"\x1d\x1d\x1d", 0}}, true},
                {"the third exactly a second after the first",
                 {{"\x1d", 0}, {"\x1d", 10 * ms}, {"\x1d", 1000 * ms}},
                 true},
                {"three across 1.5 s", {{"\x1d", 0}, {"\x1d", 750 * ms}, {"\x1d", 1500 * ms}}, false},
                {"the window counts from the first", {{"\x1d", 0}, {"\x1d", 900 * ms}, {"\x1d", 1100 * ms}}, false},
                {"split by a byte", {{"\x1d", 0}, {"x", 100 * ms}, {"\x1d", 200 * ms}, {"\x1d", 300 * ms}}, false},
                {"split by a byte in one read",
                 {{"\x1d"
                   "x\x1d\x1d",
                   0}},
                 false},
                {"a new run after a pause",
                 {{"\x1d", 0}, {"\x1d", 1500 * ms}, {"\x1d", 1600 * ms}, {"\x1d", 1700 * ms}},
                 true},
                {"a new run after a byte", {{"\x1d\x1dx", 0}, {"\x1d\x1d\x1d", 2 * ms}}, true},
                {"other keys only", {{"abc\x1c\x1e", 0}}, false},
        };
        vxtest::run_in_child([&] {
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        // Each case gets its own forwarder, as the count and the start of the
                        // window carry over from read to read.
                        Session s(PtyForwardFlags(0));
                        bool cancelled = false;
                        for (const auto &[bytes, at] : c.reads) {
                                // Only the last read of a case may cancel; without this check an
                                // earlier one could go unnoticed, because the next result
                                // overwrites it.
                                EXPECT_FALSE(cancelled) << "cancelled before the last read";
                                cancelled = pty_forward_escape_scan(s.f.get(), bytes.data(), bytes.size(), t0 + at);
                        }
                        EXPECT_EQ(cancelled, c.cancel);
                }
        });
}

// How each flag takes the program's hang-ups: whether the session survives the program closing its
// terminal before and after it wrote something, and that clearing the flag later ends it.
TEST(PtyForward, VhangupFlags) {
        // The initial flag covers hang-ups until the first output is read, the other one covers
        // all of them. Each row says whether the session lives through a hang-up in either phase.
        const struct {
                const char *name;
                PtyForwardFlags flags;
                bool survives_initial, survives_later;
        } cases[] = {
                {"none", PtyForwardFlags(0), false, false},
                {"initial", PTY_FORWARD_IGNORE_INITIAL_VHANGUP, true, false},
                {"all", PTY_FORWARD_IGNORE_VHANGUP, true, true},
                {"both", PTY_FORWARD_IGNORE_VHANGUP | PTY_FORWARD_IGNORE_INITIAL_VHANGUP, true, true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::run_in_child([&] {
                        Session s(c.flags);
                        // Reports the general flag only, so the row with just the initial flag
                        // expects false.
                        EXPECT_EQ(pty_forward_get_ignore_vhangup(s.f.get()), !!(c.flags & PTY_FORWARD_IGNORE_VHANGUP));
                        // Lets the forwarder do its first pass while the program is still there,
                        // so that what follows is a hang-up and not a terminal closed from the
                        // start.
                        s.settle();
                        s.program_hangs_up();
                        if (!c.survives_initial) {
                                s.run_until([&] { return s.ended; });
                                EXPECT_EQ(s.rcode, 0);
                                return;
                        }
                        EXPECT_FALSE(s.ended) << "a hang-up before any output";

                        s.program_comes_back();
                        // Once this output has been read, a hang-up no longer counts as an initial
                        // one.
                        s.app->write("one");
                        s.run_until([&] { return s.terminal->got == "one"; });
                        s.program_hangs_up();
                        if (!c.survives_later) {
                                s.run_until([&] { return s.ended; });
                                EXPECT_EQ(s.rcode, 0);
                                return;
                        }
                        EXPECT_FALSE(s.ended) << "a hang-up after output";

                        s.program_comes_back();
                        s.app->write("two");
                        // The user's side lasts for the whole session, so the second text stands
                        // behind the first.
                        s.run_until([&] { return s.terminal->got == "onetwo"; });
                        s.program_hangs_up();
                        EXPECT_FALSE(s.ended);
                        // Setting the value it already has does nothing, even though the terminal
                        // is hung up at this moment.
                        EXPECT_EQ(pty_forward_set_ignore_vhangup(s.f.get(), true), 0) << "unchanged";
                        // The session ends within this call: no iteration runs between it and the
                        // check of ended.
                        EXPECT_EQ(pty_forward_set_ignore_vhangup(s.f.get(), false), 0);
                        EXPECT_TRUE(s.ended) << "the hang-up that is there counts now";
                        EXPECT_EQ(s.rcode, 0);
                });
        }
}

TEST(PtyForward, ClearingIgnoreVhangupBeforeOutputWaits) {
        vxtest::run_in_child([] {
                // Clearing the general flag leaves the initial one, and as the program wrote
                // nothing, that one still applies. In the last part of VhangupFlags output was
                // read before, so there the same call ends the session.
                Session s(PTY_FORWARD_IGNORE_VHANGUP | PTY_FORWARD_IGNORE_INITIAL_VHANGUP);
                s.settle();
                s.program_hangs_up();
                EXPECT_EQ(pty_forward_set_ignore_vhangup(s.f.get(), false), 0);
                EXPECT_FALSE(pty_forward_get_ignore_vhangup(s.f.get()));
                EXPECT_FALSE(s.ended) << "only initial hang-ups are ignored still, and nothing was read";
        });
}

TEST(PtyForward, Drain) {
        vxtest::run_in_child([] {
                Session s(PtyForwardFlags(0));
                s.settle();
                // True means there is nothing to wait for. When it is false, the session goes on
                // and ends with 0 once the output has passed.
                EXPECT_TRUE(pty_forward_drain(s.f.get())) << "nothing on its way";
        });
        vxtest::run_in_child([] {
                Session s(PtyForwardFlags(0));
                s.settle();
                std::string out = noise(1000, 3);
                s.app->write(out);
                // Until the program's terminal has passed it all to the master side.
                usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
                // What is written to the slave reaches the master a little later, so the test
                // counts the bytes readable there. The loop does not run meanwhile, which leaves
                // all 1000 of them unread when drain is asked.
                for (int q = 0; q < static_cast<int>(out.size()); sched_yield()) {
                        ASSERT_EQ(ioctl(s.program.master.get(), TIOCINQ, &q), 0);
                        ASSERT_LT(now(CLOCK_MONOTONIC), deadline);
                }
                EXPECT_FALSE(pty_forward_drain(s.f.get())) << "output on its way";
                s.run_until([&] { return s.ended; });
                EXPECT_EQ(s.rcode, 0) << "drained, while the program's terminal is still open";
                // The end may be reported before the test's side has read the last bytes, so the
                // loop runs on until they are all there.
                s.run_until([&] { return s.terminal->got.size() == out.size(); });
                EXPECT_TRUE(s.terminal->got == out);
        });
}

TEST(PtyForward, WindowSize) {
        vxtest::run_in_child([] {
                // The size has to be set before the forwarder is made, because it copies the
                // user's size when it starts.
                Session s(PtyForwardFlags(0), "0", [](Session &before) {
                        struct winsize ws = {.ws_row = 50, .ws_col = 132, .ws_xpixel = 0, .ws_ypixel = 0};
                        ASSERT_EQ(ioctl(before.user.slave.get(), TIOCSWINSZ, &ws), 0);
                });
                // Columns first, then rows, the order of pty_forward_set_width_height(), while
                // struct winsize has the rows first.
                auto size = [&] {
                        struct winsize ws;
                        EXPECT_EQ(ioctl(s.program.master.get(), TIOCGWINSZ, &ws), 0);
                        return std::pair<unsigned, unsigned>(ws.ws_col, ws.ws_row);
                };
                EXPECT_EQ(size(), (std::pair<unsigned, unsigned>(132, 50))) << "the user's size at the start";

                struct winsize ws = {.ws_row = 30, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
                ASSERT_EQ(ioctl(s.user.slave.get(), TIOCSWINSZ, &ws), 0);
                // The kernel signals a new size to the foreground process group of that terminal,
                // which need not be ours, so the test raises the signal itself.
                ASSERT_EQ(raise(SIGWINCH), 0);
                s.run_until([&] { return size() == std::pair<unsigned, unsigned>(100, 30); });

                // Each row starts from the size the row before left. UINT_MAX keeps a dimension:
                // with 100x30, the pair UINT_MAX and 40 gives 100x40. 0 and 65536 are refused with
                // -ERANGE and change neither dimension, not even the valid one; 65535 is the most
                // a field of struct winsize can hold.
                const struct {
                        unsigned width, height;
                        int result;
                        unsigned columns, rows;
                } cases[] = {
                        {UINT_MAX, UINT_MAX, 0, 100, 30}, {UINT_MAX, 40, 0, 100, 40},      {0, 40, -ERANGE, 100, 40},
                        {80, 65536, -ERANGE, 100, 40},    {65535, UINT_MAX, 0, 65535, 40}, {80, 24, 0, 80, 24},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
                        EXPECT_EQ(pty_forward_set_width_height(s.f.get(), c.width, c.height), c.result);
                        EXPECT_EQ(size(), (std::pair<unsigned, unsigned>(c.columns, c.rows)));
                }
                // A size set by hand stays: a later SIGWINCH must not bring back the size of the
                // user's terminal.
                EXPECT_EQ(s.f->sigwinch_event_source, nullptr) << "the user's size is no longer passed on";
                EXPECT_EQ(pty_forward_set_priority(s.f.get(), -5), 0);
        });
}

// With colours on: the background and the title at the start, the background again after line breaks and
// resets, the terminal reset and the old title at the end.
TEST(PtyForward, Decoration) {
        vxtest::run_in_child([] {
                Session s(PtyForwardFlags(0), "256");
                EXPECT_FALSE(s.f->flags & PTY_FORWARD_DUMB_TERMINAL);
                // 1 says that the value changed, 0 that it was the same already.
                EXPECT_EQ(pty_forward_set_background_color(s.f.get(), kBackground), 1);
                EXPECT_EQ(pty_forward_set_background_color(s.f.get(), kBackground), 0);
                // ESC and BEL are taken out, which leaves the title a]0;bc. Left in, the BEL would
                // end the title sequence and the rest would reach the terminal as text.
                EXPECT_EQ(pty_forward_set_title(s.f.get(), "a\033]0;b\ac"), 0) << "cannot end the sequence early";
                // The BEL is dropped before the prefix is stored, so the next call compares equal
                // to it.
                EXPECT_EQ(pty_forward_set_title_prefix(s.f.get(), "[c1]\a "), 1);
                EXPECT_EQ(pty_forward_set_title_prefix(s.f.get(), "[c1] "), 0) << "the same once stripped";
                s.app->write("a\nb\033[0mc\033]0;vim\033\\d");
                s.run_until([&] { return s.terminal->got.ends_with("d"); });
                // The title is written ahead of the first output, so it can no longer change once
                // output has passed.
                EXPECT_EQ(pty_forward_set_title(s.f.get(), "late"), -EBUSY);
                EXPECT_EQ(pty_forward_set_titlef(s.f.get(), "%s", "late"), -EBUSY);
                s.program_hangs_up();
                s.run_until([&] { return s.ended; });
                // The closing sequences are written as the session ends, and the user's side may
                // read them only after the handler has run.
                s.run_until([&] { return s.terminal->got.ends_with("\033[23;2t"); });
                // In order: the background, erase to the end of the line, save the window title,
                // set ours; then the output, with the background after the line feed and added to
                // the reset, and the program's title repeated with the prefix; last, reset the
                // attributes, erase what is below and restore the saved title.
                EXPECT_EQ(s.terminal->got,
                          std::string(kBg) + "\033[K\033[22;2t\033]2;a]0;bc\033\\" + "a\n" + kBg + "b\033[0;" +
                                  kBackground + "mc\033]0;vim\033\\\033]0;[c1] vim\033\\d" + "\033[0m\033[J\033[23;2t");
        });
}

TEST(PtyForward, Titles) {
        vxtest::run_in_child([] {
                Session s(PtyForwardFlags(0));
                std::string wide;
                // 200 letters of one column each; the title is cut to 128 columns.
                for (int i = 0; i < 200; i++)
                        wide += static_cast<char>('a' + i % 26);
                EXPECT_EQ(pty_forward_set_title(s.f.get(), wide.c_str()), 0);
                EXPECT_EQ(utf8_console_width(s.f->title), 128u) << s.f->title;
                EXPECT_EQ(pty_forward_set_titlef(s.f.get(), "%s on %s", "shell", "host"), 0);
                EXPECT_STREQ(s.f->title, "shell on host");
                // Null removes the title. The two null calls further down find nothing set and so
                // report no change.
                EXPECT_EQ(pty_forward_set_title(s.f.get(), nullptr), 0);
                EXPECT_EQ(s.f->title, nullptr);
                EXPECT_EQ(pty_forward_set_title_prefix(s.f.get(), nullptr), 0);
                EXPECT_EQ(pty_forward_set_background_color(s.f.get(), nullptr), 0);
                char c;
                // There is no last character before the first output.
                EXPECT_EQ(pty_forward_get_last_char(s.f.get(), &c), -ENXIO);
                // The first pass alone closes the time for setting a title, even if the program
                // has written nothing.
                s.settle();
                EXPECT_EQ(pty_forward_set_title(s.f.get(), "x"), -EBUSY) << "after the first pass";
        });
}

// Files cannot be polled: standard output is written at once, standard input never read.
TEST(PtyForward, RegularFiles) {
        vxtest::TempDir dir("vx-ptyfwd");
        std::string typed = dir.file("typed", "never read"), shown = dir.file("shown", "");
        // Opening shown for writing truncates it, so the second round does not find the output of
        // the first.
        for (bool read_only : {false, true}) {
                SCOPED_TRACE(read_only);
                vxtest::run_in_child([&] {
                        Session s(read_only ? PTY_FORWARD_READ_ONLY : PtyForwardFlags(0), "0", [&](Session &) {
                                // Runs after the user's terminal was put on the standard
                                // descriptors and before the forwarder looks at them, so that it
                                // finds regular files there. epoll refuses such files, which is
                                // why no event source is expected below.
                                ASSERT_TRUE(freopen(typed.c_str(), "re", stdin));
                                ASSERT_TRUE(freopen(shown.c_str(), "we", stdout));
                        });
                        ASSERT_TRUE(s.f);
                        EXPECT_EQ(s.f->stdin_event_source, nullptr);
                        EXPECT_EQ(s.f->stdout_event_source, nullptr);
                        EXPECT_TRUE(s.f->stdout_writable);
                        // Read-only forwarding opens no input at all; otherwise the input is open
                        // although it has no event source.
                        EXPECT_EQ(s.f->input_fd >= 0, !read_only);
                        s.app->write("hello\n");
                        // The output goes to a file, so the user's side sees nothing to wait for.
                        // The forwarder's own mark of having read output serves instead.
                        s.run_until([&] { return s.f->last_char_set; });
                        s.program_hangs_up();
                        s.run_until([&] { return s.ended; });
                        EXPECT_EQ(s.rcode, 0);
                        EXPECT_EQ(vxtest::read_file(shown), "hello\n");
                        EXPECT_EQ(s.app->got, "") << "nothing typed reached the program";
                        // A read through our own standard input would have moved its offset.
                        EXPECT_EQ(lseek(STDIN_FILENO, 0, SEEK_CUR), 0);
                });
        }
}

// ---- The output scanner, driven directly ----

// Feeds the reads to the scanner as the forwarder does and returns what it would write.
std::string scan(PtyForward *f, const std::vector<std::string> &reads) {
        std::string out;
        for (const auto &r : reads) {
                // Makes room for the raw read only; what the scanner inserts is its own business.
                // The usable size may be larger than what was asked for, and the forwarder's
                // record of the size has to match the buffer it now owns.
                size_t need = f->out_buffer_full + r.size();
                if (need > f->out_buffer_size) {
                        f->out_buffer = static_cast<char *>(realloc(f->out_buffer, need));
                        f->out_buffer_size = malloc_usable_size(f->out_buffer);
                }
                // The scanner starts at the new bytes, the way it is called after a read.
                size_t from = f->out_buffer_full;
                memcpy(f->out_buffer + from, r.data(), r.size());
                f->out_buffer_full += r.size();
                EXPECT_EQ(pty_forward_ansi_scan(f, from), 0);
                // Pointer and length are taken from the forwarder again after the scan, since
                // insertions change the length.
                out.append(f->out_buffer, f->out_buffer_full);
                // Empties the buffer as a complete write would, while the parser's state stays in
                // the forwarder. That is how a sequence split over several reads is still
                // recognised.
                f->out_buffer_full = 0;
        }
        return out;
}

std::string repeat(const std::string &s, size_t n) {
        std::string r;
        while (n-- > 0)
                r += s;
        return r;
}

TEST(PtyForward, ScannerTable) {
        // A reset is extended, not followed by a second sequence: ESC [0m becomes ESC
        // [0;48;2;10;20;30m.
        const std::string bg = kBg, reset_bg = std::string(";") + kBackground + "m";
        // 95 times two characters plus 00 make 192, the longest that is still handled. With 0;0 at
        // the end it is 193, and the sequence passes unchanged although it ends in a reset.
        const std::string long_params = repeat("1;", 95) + "00", longer_params = repeat("1;", 95) + "0;0";
        // The 0; in front counts too: 188 makes 190 characters and gets its prefixed copy, 191
        // makes 193 and gets none.
        const std::string long_title = repeat("x", 188), longer_title = repeat("x", 191);
        // What decides is the state at the end of the sequence: 0;41 leaves a red background and
        // stays as it is, 41;0 leaves none and is extended. Colour arguments are not resets: in
        // 38;5;49 the 49 is a palette index, and in 38;2;0;0;0;0 three zeros belong to the colour
        // and the fourth resets. An empty parameter counts as 0.
        const struct {
                const char *name;
                // Which of the two decorations is set; with neither the colour nor the prefix
                // wanted, the scanner has to leave the matching sequences alone.
                bool background, prefix;
                // Several entries split one sequence over reads, and the result must be the same
                // as for a single read.
                std::vector<std::string> reads;
                // The output of all reads joined. The program's own title goes through untouched
                // and the prefixed copy follows it; control characters, here DEL and the two-byte
                // U+009B, are dropped from the copy only. An ESC without a backslash ends the
                // title with no copy made and starts the next sequence.
                std::string out;
        } cases[] = {
                {"reset 0", true, false, {"\033[0m"}, "\033[0" + reset_bg},
                {"reset 00", true, false, {"\033[00m"}, "\033[00" + reset_bg},
                {"reset 49", true, false, {"\033[49m"}, "\033[49" + reset_bg},
                {"reset by the empty parameter", true, false, {"\033[m"}, "\033[" + reset_bg},
                {"empty after a background", true, false, {"\033[41;m"}, "\033[41;" + reset_bg},
                {"bold and red background", true, false, {"\033[1;41m"}, "\033[1;41m"},
                {"palette background", true, false, {"\033[48;5;1m"}, "\033[48;5;1m"},
                {"reset, then a background", true, false, {"\033[0;41m"}, "\033[0;41m"},
                {"a background, then reset", true, false, {"\033[41;0m"}, "\033[41;0" + reset_bg},
                {"palette index 49", true, false, {"\033[38;5;49m"}, "\033[38;5;49m"},
                {"direct colour of zeros", true, false, {"\033[38;2;0;0;0m"}, "\033[38;2;0;0;0m"},
                {"direct colour, then reset", true, false, {"\033[38;2;0;0;0;0m"}, "\033[38;2;0;0;0;0" + reset_bg},
                {"other sequences", true, false, {"\033[2J\033[1;1H"}, "\033[2J\033[1;1H"},
                {"split across reads", true, false, {"\033", "[", "0", "m"}, "\033[0" + reset_bg},
                {"line feed", true, false, {"a\nb"}, "a\n" + bg + "b"},
                {"line feed ending a read", true, false, {"a\n", "b"}, "a\n" + bg + "b"},
                {"carriage return and line feed", true, false, {"a\r\nb"}, "a\r" + bg + "\n" + bg + "b"},
                {"full reset", true, false, {"\033cx"}, "\033c" + bg + "x"},
                {"soft reset", true, false, {"\033[!px"}, "\033[!p" + bg + "x"},
                {"no background to restore", false, true, {"\033[0m\na"}, "\033[0m\na"},
                {"parameters of 192 characters",
                 true,
                 false,
                 {"\033[" + long_params + "m"},
                 "\033[" + long_params + reset_bg},
                {"parameters beyond", true, false, {"\033[" + longer_params + "m"}, "\033[" + longer_params + "m"},

                {"title after BEL", false, true, {"\033]0;vim\a$"}, "\033]0;vim\a\033]0;[c1] vim\033\\$"},
                {"title after ESC \\", false, true, {"\033]0;vim\033\\$"}, "\033]0;vim\033\\\033]0;[c1] vim\033\\$"},
                {"string terminator split",
                 false,
                 true,
                 {"\033]0;vim\033", "\\$"},
                 "\033]0;vim\033\\\033]0;[c1] vim\033\\$"},
                {"title split", false, true, {"\033]0", ";v", "im\a"}, "\033]0;vim\a\033]0;[c1] vim\033\\"},
                {"ESC without the \\", true, true, {"\033]0;vim\033[0m"}, "\033]0;vim\033[0" + reset_bg},
                {"window title only", false, true, {"\033]2;vim\a"}, "\033]2;vim\a"},
                {"control characters dropped",
                 false,
                 true,
                 {"\033]0;v\177i\302\233m\a"},
                 "\033]0;v\177i\302\233m\a\033]0;[c1] vim\033\\"},
                {"no prefix", true, false, {"\033]0;vim\a"}, "\033]0;vim\a"},
                {"title of 190 characters",
                 false,
                 true,
                 {"\033]0;" + long_title + "\a"},
                 "\033]0;" + long_title + "\a\033]0;[c1] " + long_title + "\033\\"},
                {"title beyond", false, true, {"\033]0;" + longer_title + "\a"}, "\033]0;" + longer_title + "\a"},
                {"UTF-8 kept", false, true, {"\033]0;v\xc3\xa4\a"}, "\033]0;v\xc3\xa4\a\033]0;[c1] v\xc3\xa4\033\\"},
        };
        vxtest::run_in_child([&] {
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        // The loop is never run here, so the decoration written at the start of a
                        // session does not mix with the scanner's output. A new session per row
                        // keeps an unfinished sequence from reaching the next one.
                        Session s(PtyForwardFlags(0));
                        if (c.background) {
                                EXPECT_EQ(pty_forward_set_background_color(s.f.get(), kBackground), 1);
                        }
                        if (c.prefix) {
                                EXPECT_EQ(pty_forward_set_title_prefix(s.f.get(), "[c1] "), 1);
                        }
                        EXPECT_EQ(scan(s.f.get(), c.reads), c.out);
                }
        });
}

// dlsym() finds only symbols in the dynamic symbol tables. A function that links into the test but
// is not exported gives null, so a new public function should be added to this list by name.
TEST(PtyForward, InterfaceExported) {
        for (const char *name :
             {"pty_forward_new", "pty_forward_free", "pty_forward_set_handler", "pty_forward_get_last_char",
              "pty_forward_set_ignore_vhangup", "pty_forward_get_ignore_vhangup", "pty_forward_is_done",
              "pty_forward_drain", "pty_forward_set_priority", "pty_forward_set_width_height",
              "pty_forward_set_background_color", "pty_forward_set_title", "pty_forward_set_titlef",
              "pty_forward_set_title_prefix"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
