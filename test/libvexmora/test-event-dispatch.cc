// The order in which the loop dispatches what the kernel reports: better priorities first even when
// they arrive behind a burst, equal ones by how long they have been pending, disabled and rate-limited
// sources passed over, and every readiness reported again after its dispatch, none lost.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipe.h"
#include "time-util.h"
#include "vexmora/vx-event.h"

namespace {

using vxtest::Pipe;

// A loop of named sources on pipes. Each I/O callback reads one byte, so that a descriptor with more
// written to it stays ready, records its name (a burst source records "x", as the order within one
// burst is the queue's), and then runs the action given for its source.
class Loop {
      public:
        using Action = std::function<void()>;

        // EXPECT and not ASSERT, as ASSERT returns from the function and cannot be used in a
        // constructor.
        Loop() { EXPECT_EQ(vx_event_new(e_.put()), 0); }
        vx_event *get() const { return e_.get(); }

        // A source on a new pipe, written to `ready` times now.
        vx_event_source *io(const std::string &name, int64_t prio, int ready = 0, uint32_t events = EPOLLIN,
                            int enabled = VX_EVENT_ON, Action action = {}) {
                // On the heap because its address is the callback's userdata: the pointer moves
                // into tags_ later, but the Tag itself stays where it is.
                auto t = std::make_unique<Tag>(Tag{this, name, std::move(action)});
                // Written before the source exists, so a source with ready above 0 is ready in the
                // first iteration.
                t->pipe.put(ready);
                vx_event_source *s = nullptr;
                EXPECT_EQ(vx_event_add_io(get(), &s, t->pipe.r.get(), events, on_io, t.get()), 0);
                return add(s, prio, enabled, std::move(t));
        }
        // A burst of BURST sources of one priority, all ready; the AT-th of them to run runs action.
        // By then the rest have waited long enough to be reported no longer while they wait.
        static constexpr int BURST = 12, AT = 10;
        // For example, twelve sources "x" with one byte each: the tenth dispatch runs action while
        // two sources are still waiting. Which source comes tenth does not matter, since n counts
        // dispatches over the whole burst.
        void burst(int64_t prio, uint32_t events, int enabled, Action action = {}) {
                // Shared by the lambdas of all sources in the burst, which live on in their Tags
                // after this function has returned.
                auto n = std::make_shared<int>(0);
                auto act = std::make_shared<Action>(std::move(action));
                for (int i = 0; i < BURST; i++)
                        io("x", prio, 1, events, enabled, [n, act] {
                                // Equality, not "at least", so the action runs once. An empty
                                // action is skipped.
                                if (++*n == AT && *act)
                                        (*act)();
                        });
        }
        // A CLOCK_MONOTONIC timer an hour away.
        vx_event_source *timer(const std::string &name, int64_t prio) {
                auto t = std::make_unique<Tag>(Tag{this, name, {}});
                vx_event_source *s = nullptr;
                // Far enough away not to elapse during a test. A case makes it due by setting its
                // time to 0, which is long past on this clock.
                EXPECT_EQ(vx_event_add_time_relative(get(), &s, CLOCK_MONOTONIC, USEC_PER_HOUR, 1, on_time, t.get()),
                          0);
                return add(s, prio, VX_EVENT_ONESHOT, std::move(t));
        }
        // A deferred callback that runs action on each of its dispatches.
        vx_event_source *defer(const std::string &name, int64_t prio, Action action) {
                auto t = std::make_unique<Tag>(Tag{this, name, std::move(action)});
                vx_event_source *s = nullptr;
                EXPECT_EQ(vx_event_add_defer(get(), &s, on_defer, t.get()), 0);
                // ON, so it is ready again in each iteration. Its action has to switch it off at
                // some point, or drain() runs into its limit.
                return add(s, prio, VX_EVENT_ON, std::move(t));
        }

        // The accessors find a source by name and throw for one that is not there. Several sources
        // may share a name, as in a burst, and then the first one added is meant.
        Pipe &pipe(const std::string &name) { return tag(name).pipe; }
        vx_event_source *source(const std::string &name) const { return tag(name).source; }
        uint32_t revents(const std::string &name) const { return tag(name).revents; }

        // Runs iterations without sleeping until one finds nothing to do.
        void drain() {
                // Far above what a case needs: the longest expected log has 16 dispatches. A
                // source that stays ready by mistake ends in the failure below instead of an
                // endless loop.
                for (int i = 0; i < 100; i++) {
                        int r = vx_event_run(get(), 0);
                        ASSERT_GE(r, 0) << strerror(-r);
                        if (r == 0)
                                return;
                }
                FAIL() << "still busy: " << log;
        }

        // The names in the order of dispatch, separated by single spaces, as in "x y d".
        std::string log;

      private:
        struct Tag {
                Loop *loop;
                std::string name;
                Action action;
                Pipe pipe;
                // Not a reference of its own: sources_ holds that.
                vx_event_source *source = nullptr;
                // The events passed to the latest dispatch; 0 if there was none.
                uint32_t revents = 0;
        };

        // Logs before it acts, so the source's own name is in the log ahead of whatever its action
        // makes ready.
        void ran(Tag *t) {
                log += (log.empty() ? "" : " ") + t->name;
                if (t->action)
                        t->action();
        }
        static int on_io(vx_event_source *, int fd, uint32_t revents, void *userdata) {
                auto *t = static_cast<Tag *>(userdata);
                // Kept before the read and the action, so it shows what the loop passed in,
                // whatever has become of the pipe since.
                t->revents = revents;
                char c;
                (void) read(fd, &c, 1);
                t->loop->ran(t);
                return 0;
        }
        static int on_time(vx_event_source *, uint64_t, void *userdata) {
                static_cast<Tag *>(userdata)->loop->ran(static_cast<Tag *>(userdata));
                return 0;
        }
        static int on_defer(vx_event_source *, void *userdata) {
                static_cast<Tag *>(userdata)->loop->ran(static_cast<Tag *>(userdata));
                return 0;
        }

        // Shared by the three kinds of source. It takes over the reference in s and keeps the Tag
        // for as long as the loop lives. If s could not be created, the Tag is dropped and nothing
        // is recorded; the caller's EXPECT has reported it by then.
        vx_event_source *add(vx_event_source *s, int64_t prio, int enabled, std::unique_ptr<Tag> t) {
                if (!s)
                        return nullptr;
                // Done before the loop runs again, so the source is first looked at with its final
                // priority and enablement.
                EXPECT_EQ(vx_event_source_set_priority(s, prio), 0);
                EXPECT_EQ(vx_event_source_set_enabled(s, enabled), 0);
                t->source = s;
                sources_.emplace_back(s);
                tags_.push_back(std::move(t));
                return s;
        }
        Tag &tag(const std::string &name) const {
                for (const auto &t : tags_)
                        if (t->name == name)
                                return *t;
                throw std::out_of_range(name);
        }

        // Declared first so that it goes last: sources are released before the loop.
        OwnedEvent e_;
        // Members are destroyed in reverse order, so this outlasts sources_: the Tags hold the
        // userdata and the pipes that the sources still refer to.
        std::vector<std::unique_ptr<Tag>> tags_;
        std::vector<OwnedEventSource> sources_;
};

constexpr uint32_t LT = EPOLLIN, ET = EPOLLIN | EPOLLET;

// The log of a burst with name dispatched after the source that made it ready, and at its end.
std::string xs(int n) {
        // xs(3) gives "x x x", with no space at the end.
        std::string s;
        for (int i = 0; i < n; i++)
                s += s.empty() ? "x" : " x";
        return s;
}
// With ten before and two after: "x x x x x x x x x x h x x" for "h". The source gets in ahead of
// the two that were already pending.
std::string burst_with(const std::string &name) {
        return xs(Loop::AT) + " " + name + " " + xs(Loop::BURST - Loop::AT);
}
std::string burst_then(const std::string &name) {
        return xs(Loop::BURST) + " " + name;
}
// Each tick is followed by a space, so the result can be put directly in front of the next name.
std::string ticks(int n) {
        std::string s;
        for (int i = 0; i < n; i++)
                s += "tick ";
        return s;
}

TEST(EventDispatch, OrderOfWhatTheKernelReports) {
        struct Case {
                const char *what;
                std::function<void(Loop &)> setup;
                std::string expected;
                // A source and the events its callback got.
                const char *name = nullptr;
                // Compared only when a name is given; the other cases check the order alone.
                uint32_t revents = 0;
        };
        const Case cases[] = {
                {"a better source ready during a level-triggered burst goes next",
                 [](Loop &l) {
                         // Idle until the tenth "x" writes to it. At -1 it must then go before the
                         // two left at 0, although those became pending much earlier.
                         l.io("h", -1);
                         l.burst(0, LT, VX_EVENT_ON, [&l] { l.pipe("h").put(); });
                 },
                 burst_with("h")},
                {"a better source ready during an edge-triggered burst goes next",
                 [](Loop &l) {
                         l.io("h", -1);
                         l.burst(0, ET, VX_EVENT_ON, [&l] { l.pipe("h").put(); });
                 },
                 burst_with("h")},
                {"a better source ready during a burst of oneshot sources goes next",
                 [](Loop &l) {
                         l.io("h", -1);
                         l.burst(0, LT, VX_EVENT_ONESHOT, [&l] { l.pipe("h").put(); });
                 },
                 burst_with("h")},
                {"a better timer due during a burst goes next",
                 [](Loop &l) {
                         // The same with a timer, which becomes due without any descriptor of its
                         // own being written to.
                         vx_event_source *t = l.timer("t", -1);
                         l.burst(0, LT, VX_EVENT_ON, [t] { EXPECT_EQ(vx_event_source_set_time(t, 0), 0); });
                 },
                 burst_with("t")},
                {"an equal source ready during a burst goes after it",
                 [](Loop &l) {
                         // At an equal priority the time of becoming pending decides, so all
                         // twelve come first.
                         l.io("e", 0);
                         l.burst(0, LT, VX_EVENT_ON, [&l] { l.pipe("e").put(); });
                 },
                 burst_then("e")},
                {"an equal timer due during a burst goes after it",
                 [](Loop &l) {
                         vx_event_source *t = l.timer("t", 0);
                         l.burst(0, ET, VX_EVENT_ON, [t] { EXPECT_EQ(vx_event_source_set_time(t, 0), 0); });
                 },
                 burst_then("t")},
                {"equal sources go by the iteration they became pending in, one still ready after its turn behind "
                 "the rest",
                 [](Loop &l) {
                         // The expected end "a b c a" follows from the bytes: a has two and is
                         // dispatched first, as the oldest. With one byte left it becomes pending
                         // anew, now behind b and c.
                         l.io("a", 0);
                         l.io("b", 0);
                         l.io("c", 0);
                         auto n = std::make_shared<int>(0);
                         // Makes a, b and c ready in three iterations, a with a second byte for later,
                         // and keeps them waiting long.
                         l.defer("tick", -1, [&l, n] {
                                 const char *next[] = {"a", "b", "c"};
                                 // The first three ticks make one source ready each; the other
                                 // nine only let time pass. The ticks at -1 outrank a, b and c, so
                                 // none of these runs meanwhile.
                                 if (*n < 3)
                                         l.pipe(next[*n]).put(*n == 0 ? 2 : 1);
                                 if (++*n == 12) {
                                         EXPECT_EQ(vx_event_source_set_enabled(l.source("tick"), VX_EVENT_OFF), 0);
                                 }
                         });
                 },
                 ticks(12) + "a b c a"},
                {"a pending source given an equal priority goes before those of its new run that became pending "
                 "after it",
                 [](Loop &l) {
                         // Looked at on every iteration: the idle source may outrank the ticks.
                         l.io("idle", -2);
                         // These two start in a worse run than n1 and n3 and are moved into theirs
                         // while all four are pending.
                         l.io("o", 5);
                         l.io("m", 5);
                         l.io("n1", 0);
                         l.io("n3", 0);
                         auto n = std::make_shared<int>(0);
                         l.defer("tick", -1, [&l, n] {
                                 const char *next[] = {"n1", "o", "m", "n3"};
                                 if (*n < 4)
                                         l.pipe(next[*n]).put();
                                 // The sources become pending in ticks 1 to 4 as n1, o, m, n3, and
                                 // tick 6 gives o and m priority 0. They keep their age, so they
                                 // land between n1 and n3; if the change counted as becoming
                                 // pending anew, they would follow n3.
                                 if (++*n < 6)
                                         return;
                                 EXPECT_EQ(vx_event_source_set_priority(l.source("o"), 0), 0);
                                 EXPECT_EQ(vx_event_source_set_priority(l.source("m"), 0), 0);
                                 EXPECT_EQ(vx_event_source_set_enabled(l.source("tick"), VX_EVENT_OFF), 0);
                         });
                 },
                 ticks(6) + "n1 o m n3"},
                {"a source made better during a burst that has nothing to outrank it goes next",
                 [](Loop &l) {
                         // Worse than the burst at first, so when the burst begins no source
                         // outranks it. The tenth "x" then changes the priority and makes it ready
                         // within the same dispatch.
                         l.io("h", 1);
                         l.burst(0, LT, VX_EVENT_ON, [&l] {
                                 EXPECT_EQ(vx_event_source_set_priority(l.source("h"), -1), 0);
                                 l.pipe("h").put();
                         });
                 },
                 burst_with("h")},
                {"a better source added during a burst that has nothing to outrank it goes next",
                 [](Loop &l) { l.burst(0, ET, VX_EVENT_ON, [&l] { l.io("h", -1, 1); }); }, burst_with("h")},
                {"a pending source disabled before its turn is passed over; enabled again it is reported anew",
                 [](Loop &l) {
                         // All three are ready in the first iteration. x disables d, so y is next
                         // although it ranks below d. y enables d again, and its byte, still
                         // unread, gets it dispatched last.
                         l.io("d", -1, 1);
                         l.io("x", -2, 1, LT, VX_EVENT_ON,
                              [&l] { EXPECT_EQ(vx_event_source_set_enabled(l.source("d"), VX_EVENT_OFF), 0); });
                         l.io("y", 0, 1, LT, VX_EVENT_ON,
                              [&l] { EXPECT_EQ(vx_event_source_set_enabled(l.source("d"), VX_EVENT_ON), 0); });
                 },
                 "x y d"},
                {"a rate-limited source is passed over until it leaves the limit",
                 [](Loop &l) {
                         // Ten bytes keep it ready throughout. One dispatch an hour is allowed, so
                         // despite its priority x and y get their turn. Eight bytes are still
                         // unread at the end, and drain() finds nothing to do because the source
                         // is suspended.
                         vx_event_source *r = l.io("r", -10, 10);
                         EXPECT_EQ(vx_event_source_set_ratelimit(r, USEC_PER_HOUR, 1), 0);
                         l.io("x", 0, 1);
                         // The result 1 confirms that the source was indeed suspended at this
                         // point.
                         l.io("y", 1, 1, LT, VX_EVENT_ON, [r] { EXPECT_EQ(vx_event_source_leave_ratelimit(r), 1); });
                 },
                 // Its second turn suspends it; once out, it runs once more and is suspended again.
                 "r x y r"},
                {"a level-triggered source drained before its turn is still dispatched",
                 [](Loop &l) {
                         // Ready together with x, which goes first and empties the pipe. s has
                         // been taken as pending by then, so it still runs and gets EPOLLIN,
                         // though there is nothing left to read.
                         l.io("s", 0, 1, LT);
                         l.io("x", -1, 1, LT, VX_EVENT_ON, [&l] { l.pipe("s").drain(); });
                 },
                 "x s", "s", EPOLLIN},
                {"an edge-triggered source drained before its turn is still dispatched",
                 [](Loop &l) {
                         l.io("s", 0, 1, ET);
                         l.io("x", -1, 1, LT, VX_EVENT_ON, [&l] { l.pipe("s").drain(); });
                 },
                 "x s", "s", EPOLLIN},
                {"a oneshot source drained before its turn is still dispatched",
                 [](Loop &l) {
                         l.io("s", 0, 1, LT, VX_EVENT_ONESHOT);
                         l.io("x", -1, 1, LT, VX_EVENT_ON, [&l] { l.pipe("s").drain(); });
                 },
                 "x s", "s", EPOLLIN},
                {"a pending source gets what its descriptor reports until its turn",
                 [](Loop &l) {
                         // Hung up, it stays ready: it goes off after its turn.
                         l.io("s", 0, 1, LT, VX_EVENT_ON,
                              [&l] { EXPECT_EQ(vx_event_source_set_enabled(l.source("s"), VX_EVENT_OFF), 0); });
                         auto n = std::make_shared<int>(0);
                         // Long after s became pending its writer goes away.
                         l.defer("tick", -1, [&l, n] {
                                 // Eleven ticks pass with nothing but the waiting s, so the
                                 // hang-up comes long after its first report.
                                 if (++*n < 12)
                                         return;
                                 // Closes the only write end. The byte is still unread, so the
                                 // descriptor now reports EPOLLHUP beside EPOLLIN, and s must get
                                 // both in a single dispatch.
                                 l.pipe("s").w.reset();
                                 EXPECT_EQ(vx_event_source_set_enabled(l.source("tick"), VX_EVENT_OFF), 0);
                         });
                 },
                 ticks(12) + "s", "s", EPOLLIN | EPOLLHUP},
                {"an edge-triggered pending source gets what its descriptor reports until its turn",
                 [](Loop &l) {
                         // Unlike the case above, s need not be disabled: edge-triggered, the
                         // lasting hang-up is not reported again after its turn.
                         l.io("s", 0, 1, ET);
                         l.io("x", -1, 1, LT, VX_EVENT_ON, [&l] { l.pipe("s").w.reset(); });
                 },
                 "x s", "s", EPOLLIN | EPOLLHUP},
        };

        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                // A new loop for each case, so no source, pending state or log carries over.
                Loop l;
                c.setup(l);
                l.drain();
                EXPECT_EQ(l.log, c.expected);
                if (c.name) {
                        EXPECT_EQ(l.revents(c.name), c.revents);
                }
        }
}

// The soft limit raised so that n more pipes fit; false when the hard limit does not allow it.
bool make_room_for_pipes(int n) {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
                return false;
        // Two descriptors for each pipe and 256 for everything else: 2256 for 1000 pipes.
        rlim_t want = 2 * static_cast<rlim_t>(n) + 256;
        if (rl.rlim_cur >= want)
                return true;
        if (rl.rlim_max < want)
                return false;
        // Only the soft limit changes, which needs no privilege up to the hard one. It stays
        // raised for the rest of the process.
        rl.rlim_cur = want;
        return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

TEST(EventDispatch, EveryReadinessOfABurstIsDispatched) {
        constexpr int N = 1000;
        if (!make_room_for_pipes(N))
                GTEST_SKIP() << "the descriptor limit leaves no room for " << N << " pipes";

        // The second burst reaches half of the pipes still pending from the first, half dispatched.
        OwnedEvent e;
        ASSERT_EQ(vx_event_new(e.put()), 0);
        std::vector<Pipe> pipes(N);
        // By descriptor and not only as a sum, so that a failure can name the pipe that was
        // missed.
        std::map<int, int> reads; // by descriptor
        int total = 0;
        struct Counter {
                std::map<int, int> *reads;
                int *total;
        } counter{&reads, &total};
        // Declared after the loop, the pipes and the counter, so the sources are released before
        // all of these.
        std::vector<OwnedEventSource> sources;
        for (const Pipe &p : pipes) {
                vx_event_source *s = nullptr;
                ASSERT_EQ(vx_event_add_io(
                                  e.get(), &s, p.r.get(), EPOLLIN,
                                  [](vx_event_source *, int fd, uint32_t, void *u) {
                                          auto *c = static_cast<Counter *>(u);
                                          char ch;
                                          // Only a byte actually read counts, so a dispatch
                                          // without data cannot make up for a lost one.
                                          if (read(fd, &ch, 1) == 1) {
                                                  (*c->reads)[fd]++;
                                                  ++*c->total;
                                          }
                                          return 0;
                                  },
                                  &counter),
                          0);
                sources.emplace_back(s);
        }

        for (const Pipe &p : pipes)
                p.put();
        // A result of 1 each time shows that no iteration came back without a dispatch. The loop
        // ends at 500, with the other 500 pipes still holding their byte.
        while (total < N / 2)
                ASSERT_EQ(vx_event_run(e.get(), 0), 1);
        // The 500 pipes still pending now hold two bytes, the others one again, which makes 1500
        // to come.
        for (const Pipe &p : pipes)
                p.put();
        // At most 4000 iterations, so a count that stops growing ends the loop and fails below
        // instead of hanging.
        for (int i = 0; i < 4 * N && total < 2 * N; i++)
                ASSERT_EQ(vx_event_run(e.get(), 0), 1);

        EXPECT_EQ(total, 2 * N);
        // A pipe that was not dispatched at all has no entry; the lookup then yields 0 and fails
        // the comparison.
        for (const Pipe &p : pipes)
                EXPECT_EQ(reads[p.r.get()], 2) << "descriptor " << p.r.get();
        EXPECT_EQ(vx_event_run(e.get(), 0), 0) << "nothing left behind";
}

} // namespace
