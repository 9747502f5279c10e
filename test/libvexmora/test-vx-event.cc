// The event loop: the order in which deferred, post and exit work runs; the state machine and what
// it refuses; failing and self-releasing callbacks; rate limits; I/O sources on real descriptors.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fd-util.h"
#include "macro.h"
#include "pipe.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vexmora/vx-event.h"

namespace {

using vxtest::Pipe;

// The pointer value 1 is a marker, not an object, and must not be dereferenced. Calls that take a
// loop resolve it to the calling thread's default loop, and answer -ENOPKG when that thread has
// none.
vx_event *const DEFAULT_LOOP = reinterpret_cast<vx_event *>(1);

// The descriptors registered in an epoll instance, with their event masks (from its fdinfo).
std::map<int, uint32_t> epoll_registrations(int epfd) {
        // On Linux the fdinfo of an epoll descriptor has one "tfd:" line per registered
        // descriptor, so the tests can compare what the kernel watches with what the loop believes
        // it watches.
        std::ifstream f("/proc/self/fdinfo/" + std::to_string(epfd));
        std::map<int, uint32_t> m;
        for (std::string line; std::getline(f, line);) {
                std::istringstream in(line);
                std::string tag, events_tag;
                int fd;
                std::string hex;
                // A line such as "tfd: 5 events: 19 data: ..." yields m[5] = 0x19, since the mask
                // is printed in hex without a prefix. Header lines such as "pos: 0" hold too few
                // fields, so the extraction fails and they are skipped. The kernel adds EPOLLERR
                // and EPOLLHUP to a registered mask by itself, which is why callers test single
                // bits instead of comparing the whole value.
                if (in >> tag >> fd >> events_tag >> hex && tag == "tfd:")
                        m[fd] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        }
        return m;
}

// A loop whose sources record their names, in dispatch order, when their callbacks run.
class Loop {
      public:
        // EXPECT is used because the ASSERT macros return from the enclosing function, which a
        // constructor does not permit.
        Loop() { EXPECT_EQ(vx_event_new(e_.put()), 0); }
        vx_event *get() const { return e_.get(); }

        // The userdata of the sources made by the helpers below. Callbacks are plain function
        // pointers and cannot capture, so the loop to record in, the name to record and the
        // optional behaviour travel through this struct.
        struct Tag {
                Loop *loop;
                std::string name;
                std::function<int(vx_event_source *)> action;
        };

        // The name is recorded before the action runs, so the log shows the dispatch even when the
        // action fails or exits the loop. The action's result is handed to the loop unchanged: a
        // negative value counts as a failure of the source. A tag without an action returns 0.
        static int callback(vx_event_source *s, void *userdata) {
                auto *t = static_cast<Tag *>(userdata);
                t->loop->record(t->name);
                return t->action ? t->action(s) : 0;
        }
        // Keeps the event mask for the test, then consumes up to 16 bytes so that a descriptor
        // with little data does not stay readable and get dispatched again. Tests that need the
        // source to stay ready write more than that. When the mask was collected in an earlier
        // iteration the data may be gone already, so such a descriptor has to be non-blocking or
        // the read would hang.
        static int io_callback(vx_event_source *s, int fd, uint32_t revents, void *userdata) {
                auto *t = static_cast<Tag *>(userdata);
                t->loop->last_revents = revents;
                char buf[16];
                (void) read(fd, buf, sizeof buf);
                return callback(s, userdata);
        }

        Tag *tag(const std::string &name, std::function<int(vx_event_source *)> action) {
                // Tags are allocated one by one because sources hold their addresses as userdata:
                // storing them directly in the vector would move them whenever it grows.
                tags_.push_back(std::make_unique<Tag>(Tag{this, name, std::move(action)}));
                return tags_.back().get();
        }
        // Takes over the caller's reference, which is dropped when the Loop is destroyed. A source
        // handed in here must not be released by hand as well.
        vx_event_source *keep(vx_event_source *s) {
                sources_.emplace_back(s);
                return s;
        }

        using Action = std::function<int(vx_event_source *)>;
        vx_event_source *defer(const std::string &name, int64_t prio, int enabled = VX_EVENT_ONESHOT, Action a = {}) {
                vx_event_source *s = nullptr;
                EXPECT_EQ(vx_event_add_defer(get(), &s, callback, tag(name, std::move(a))), 0);
                return configure(s, prio, enabled);
        }
        // Post sources are switched to ON, so they can run again after later dispatches. Defer and
        // exit sources default to ONESHOT and run once unless the case says otherwise.
        vx_event_source *post(const std::string &name, int64_t prio, Action a = {}) {
                vx_event_source *s = nullptr;
                EXPECT_EQ(vx_event_add_post(get(), &s, callback, tag(name, std::move(a))), 0);
                return configure(s, prio, VX_EVENT_ON);
        }
        vx_event_source *exit(const std::string &name, int64_t prio, int enabled = VX_EVENT_ONESHOT, Action a = {}) {
                vx_event_source *s = nullptr;
                EXPECT_EQ(vx_event_add_exit(get(), &s, callback, tag(name, std::move(a))), 0);
                return configure(s, prio, enabled);
        }
        vx_event_source *io(const std::string &name, int fd, uint32_t events, int64_t prio, Action a = {}) {
                vx_event_source *s = nullptr;
                EXPECT_EQ(vx_event_add_io(get(), &s, fd, events, io_callback, tag(name, std::move(a))), 0);
                return configure(s, prio, VX_EVENT_ON);
        }

        void record(const std::string &name) { log += (log.empty() ? "" : " ") + name; }

        // Runs iterations without sleeping until one finds nothing to do or the loop finished.
        void drain(int max_iterations = 50) {
                for (int i = 0; i < max_iterations; i++) {
                        int r = vx_event_run(get(), 0);
                        ASSERT_GE(r, 0) << strerror(-r);
                        // The state has to be checked before the next round, because running a
                        // finished loop returns -ESTALE and would trip the assertion above.
                        if (r == 0 || vx_event_get_state(get()) == VX_EVENT_FINISHED)
                                return;
                }
                FAIL() << "still busy after " << max_iterations << " iterations: " << log;
        }

        std::string log;
        uint32_t last_revents = 0;

      private:
        vx_event_source *configure(vx_event_source *s, int64_t prio, int enabled) {
                // The pointer is still NULL when adding the source failed. The helper has reported
                // that already, and going on would only add follow-up failures.
                if (!s)
                        return nullptr;
                EXPECT_EQ(vx_event_source_set_priority(s, prio), 0);
                EXPECT_EQ(vx_event_source_set_enabled(s, enabled), 0);
                return keep(s);
        }

        // Declared first so that it goes last: sources are released before the loop.
        OwnedEvent e_;
        // Members are destroyed in reverse order, so the tags outlive the sources that point at
        // them. Resources captured by an action, such as a shared pipe, therefore also stay open
        // until the source watching them is gone.
        std::vector<std::unique_ptr<Tag>> tags_;
        std::vector<OwnedEventSource> sources_;
};

TEST(VxEventOrder, DeferPostAndExitInterplay) {
        // One scenario: setup adds sources to a fresh loop, which is then drained. The log must
        // equal expected. An empty exit_code means that the loop must not have finished and must
        // be back in its initial state.
        struct Case {
                const char *what;
                std::function<void(Loop &)> setup;
                const char *expected;
                std::optional<int> exit_code; // the loop finished with it
        };
        // Exits the loop with code from a callback.
        auto exits = [](int code) {
                // The loop is looked up through the source, because the Loop of a case does not
                // exist yet when this lambda is built. The result of vx_event_exit, 0 on success,
                // doubles as the callback's result.
                return [code](vx_event_source *s) { return vx_event_exit(vx_event_source_get_event(s), code); };
        };
        const Case cases[] = {
                {"lower priority value first",
                 [](Loop &l) {
                         // Added in the order 5, -5, 0 but dispatched as -5, 0, 5, which shows
                         // that insertion order does not decide.
                         l.defer("a", 5);
                         l.defer("b", -5);
                         l.defer("c", 0);
                 },
                 "b c a"},
                {"a disabled defer stays pending and is skipped; enabling makes it due at once",
                 [](Loop &l) {
                         // Iteration 1 skips a, although -10 sorts first, and runs b. That turns a
                         // on, and iteration 2 dispatches it: "b a".
                         vx_event_source *a = l.defer("a", -10, VX_EVENT_OFF);
                         l.defer("b", 0, VX_EVENT_ONESHOT,
                                 [a](vx_event_source *) { return vx_event_source_set_enabled(a, VX_EVENT_ONESHOT); });
                 },
                 "b a"},
                {"an ON defer runs on every iteration until disabled",
                 [](Loop &l) {
                         // The counter is shared with the callback because setup returns before
                         // the callback runs, so a local variable would be gone by then.
                         auto n = std::make_shared<int>(0);
                         l.defer("a", 0, VX_EVENT_ON, [n](vx_event_source *s) {
                                 return ++*n == 3 ? vx_event_source_set_enabled(s, VX_EVENT_OFF) : 0;
                         });
                         // One source is dispatched per iteration, and a at priority 0 is due in
                         // each of the first three. So z waits until the third call has turned a
                         // off.
                         l.defer("z", 1);
                 },
                 "a a a z"},
                {"a ONESHOT source that enables itself with ON stays on",
                 [](Loop &l) {
                         auto n = std::make_shared<int>(0);
                         l.defer("a", 0, VX_EVENT_ONESHOT, [n](vx_event_source *s) {
                                 ++*n;
                                 // The source is switched off before its callback is called, so
                                 // what the callback sets survives. Calls 1 and 2 set ON and call
                                 // 3 sets OFF, giving three runs. Were it switched off after the
                                 // callback, the log would be a single "a".
                                 return vx_event_source_set_enabled(s, *n < 3 ? VX_EVENT_ON : VX_EVENT_OFF);
                         });
                 },
                 "a a a"},
                {"a rate-limited source goes behind the rest whatever its priority",
                 [](Loop &l) {
                         vx_event_source *r = l.defer("r", -100, VX_EVENT_ON);
                         // A burst of 1 is used up by the first dispatch. The next iteration
                         // suspends r instead of running it, and x gets its turn. The interval of
                         // an hour keeps the window from ending during the test.
                         EXPECT_EQ(vx_event_source_set_ratelimit(r, USEC_PER_HOUR, 1), 0);
                         l.defer("x", 100);
                 },
                 "r x"},
                {"the source pending longest goes first among equal priorities",
                 [](Loop &l) {
                         // r exists before p, but its descriptor becomes ready only after p was marked.
                         auto pipe = std::make_shared<Pipe>();
                         // The action does nothing but hold the shared pipe, which keeps the
                         // descriptors open for as long as the source's tag exists.
                         l.io("r", pipe->r.get(), EPOLLIN, 0, [pipe](vx_event_source *) { return 0; });
                         auto n = std::make_shared<int>(0);
                         l.defer("tick", -1, VX_EVENT_ON, [n, pipe](vx_event_source *s) {
                                 // The first tick marks p as pending. The second makes the pipe
                                 // readable and stops ticking. In the third iteration p and r tie
                                 // at priority 0, and p wins because it was marked earlier. Then r
                                 // runs, and being a non-post dispatch it marks p once more: "tick
                                 // tick p r p".
                                 if (++*n < 2)
                                         return 0;
                                 pipe->put();
                                 return vx_event_source_set_enabled(s, VX_EVENT_OFF);
                         });
                         l.post("p", 0);
                 },
                 "tick tick p r p"},
                {"a post source runs once after any number of other dispatches",
                 [](Loop &l) {
                         // Dispatching a marks p, but b at priority 1 goes before p at 5. The
                         // dispatch of b marks p a second time, and the two marks collapse into
                         // one run.
                         l.post("p", 5);
                         l.defer("a", 0);
                         l.defer("b", 1);
                 },
                 "a b p"},
                {"post runs only after a non-post dispatch",
                 [](Loop &l) {
                         // The dispatch of a marks both post sources. Neither of them marks the
                         // other when it runs; otherwise they would keep each other going and
                         // drain would hit its limit.
                         l.post("p1", 1);
                         l.post("p2", 2);
                         l.defer("a", 0);
                 },
                 "a p1 p2"},
                {"a post source alone never runs", [](Loop &l) { l.post("p", 0); }, ""},
                {"exit sources run by priority, one per iteration, once the loop exits",
                 [&](Loop &l) {
                         l.exit("x", 10);
                         l.exit("y", -10);
                         // After d asks for the exit, the exit sources run in the order -10, 10.
                         // The loop counts as finished once both are done, and keeps the code 7.
                         l.defer("d", 0, VX_EVENT_ONESHOT, exits(7));
                 },
                 "d y x", 7},
                {"an exit source that is off never runs",
                 [&](Loop &l) {
                         // x sorts before y in the exit queue but is off. It must not block the
                         // queue: y still runs and the loop still finishes.
                         l.exit("x", 0, VX_EVENT_OFF);
                         l.exit("y", 1);
                         l.defer("d", 0, VX_EVENT_ONESHOT, exits(0));
                 },
                 "d y", 0},
                {"a new priority re-sorts the exit queue",
                 [&](Loop &l) {
                         l.exit("x", 0);
                         vx_event_source *y = l.exit("y", 5);
                         l.defer("d", 0, VX_EVENT_ONESHOT, [y](vx_event_source *s) {
                                 // y moves from 5 to -5 while it is already queued, so it passes x
                                 // at 0. Without a re-sort the log would be "d x y".
                                 EXPECT_EQ(vx_event_source_set_priority(y, -5), 0);
                                 return vx_event_exit(vx_event_source_get_event(s), 1);
                         });
                 },
                 "d y x", 1},
                {"the last exit code asked for wins",
                 [](Loop &l) {
                         l.defer("d", 0, VX_EVENT_ONESHOT, [](vx_event_source *s) {
                                 // The exit is only requested here, not carried out, so the
                                 // callback goes on and its second call replaces code 1 by 2.
                                 EXPECT_EQ(vx_event_exit(vx_event_source_get_event(s), 1), 0);
                                 return vx_event_exit(vx_event_source_get_event(s), 2);
                         });
                 },
                 "d", 2},
                {"a failing source with exit-on-failure ends the loop after the exit sources",
                 [](Loop &l) {
                         l.exit("x", 0);
                         vx_event_source *f = l.defer("f", 0, VX_EVENT_ON, [](vx_event_source *) { return -EINVAL; });
                         // The 1 reports that the setting changed. With it on, the error -EINVAL
                         // becomes the loop's exit code, and the exit sources still get their run.
                         // Without it a failing callback merely turns its own source off.
                         EXPECT_EQ(vx_event_source_set_exit_on_failure(f, 1), 1);
                 },
                 "f x", -EINVAL},
                {"a source without callback exits with its userdata",
                 [](Loop &l) { EXPECT_EQ(vx_event_add_defer(l.get(), nullptr, nullptr, INT_TO_PTR(3)), 0); }, "", 3},
        };

        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                Loop l;
                c.setup(l);
                l.drain();
                EXPECT_EQ(l.log, c.expected);
                // A marker value: when the loop has no exit code, the getter must fail with
                // -ENODATA and leave the output as it was.
                int code = 12345;
                if (c.exit_code) {
                        EXPECT_EQ(vx_event_get_state(l.get()), VX_EVENT_FINISHED);
                        EXPECT_EQ(vx_event_get_exit_code(l.get(), &code), 0);
                        EXPECT_EQ(code, *c.exit_code);
                } else {
                        EXPECT_EQ(vx_event_get_state(l.get()), VX_EVENT_INITIAL);
                        EXPECT_EQ(vx_event_get_exit_code(l.get(), &code), -ENODATA);
                        EXPECT_EQ(code, 12345);
                }
        }
}

TEST(VxEventOrder, AnEnabledDeferSourceMeansNoSleep) {
        Loop l;
        vx_event_source *d = l.defer("d", 0, VX_EVENT_ON);
        // UINT64_MAX means waiting without a limit. With nothing else to wake the loop, the test
        // would hang here if the enabled defer source did not suppress the sleep.
        EXPECT_EQ(vx_event_run(l.get(), UINT64_MAX), 1);
        EXPECT_EQ(vx_event_run(l.get(), UINT64_MAX), 1);
        EXPECT_EQ(l.log, "d d");
        EXPECT_EQ(vx_event_source_get_pending(d), 1);
        EXPECT_EQ(vx_event_source_set_enabled(d, VX_EVENT_OFF), 0);
        EXPECT_EQ(vx_event_source_get_pending(d), 1) << "a defer source stays pending while off";
        // Pending alone is not enough for a dispatch: the source is still marked but off, so this
        // iteration finds nothing to do.
        EXPECT_EQ(vx_event_run(l.get(), 0), 0);
}

TEST(VxEventOrder, LoopReturnsTheExitCodeAfterTheExitSources) {
        Loop l;
        l.exit("x", 10);
        l.exit("y", -10);
        // Without a callback the userdata 3 becomes the exit code. Such a source records no name,
        // which is why the log holds only the exit sources.
        EXPECT_EQ(vx_event_add_defer(l.get(), nullptr, nullptr, INT_TO_PTR(3)), 0);
        EXPECT_EQ(vx_event_loop(l.get()), 3);
        EXPECT_EQ(l.log, "y x");
        uint64_t iteration = 0;
        EXPECT_EQ(vx_event_get_iteration(l.get(), &iteration), 0);
        EXPECT_EQ(iteration, 3u) << "one iteration for the defer source and one for each exit source";
}

// Stands in wherever a test needs a callback but not its effect, including prepare callbacks,
// which share this signature. I/O sources need the variant below.
int do_nothing(vx_event_source *, void *) {
        return 0;
}
int io_nothing(vx_event_source *, int, uint32_t, void *) {
        return 0;
}

// The parent's loop, which a forked child refuses to free.
vx_event *volatile loop_refused_in_child = nullptr;

// A loop driven into one of its states, with an I/O source watching a pipe.
struct StatedLoop {
        OwnedEvent e;
        Pipe pipe;
        // Declared last so that the source is released before the pipe it watches is closed and
        // before the loop goes.
        OwnedEventSource s;

        // Uses the public calls to reach the wanted state, then checks at the end that it really
        // got there, so that a broken set-up is not mistaken for a wrong result of the call under
        // test.
        explicit StatedLoop(int state) {
                EXPECT_EQ(vx_event_new(e.put()), 0);
                EXPECT_EQ(vx_event_add_io(e.get(), s.put(), pipe.r.get(), EPOLLIN, io_nothing, nullptr), 0);
                // The 1 stands for a changed description. The row source_set_description later
                // sets the same text again and expects 0 for no change.
                EXPECT_EQ(vx_event_source_set_description(s.get(), "io"), 1);
                switch (state) {
                case VX_EVENT_INITIAL:
                        break;
                case VX_EVENT_ARMED:
                        // Nothing is due and the pipe is empty, so prepare returns 0 and leaves
                        // the loop waiting for a wait call.
                        EXPECT_EQ(vx_event_prepare(e.get()), 0);
                        break;
                case VX_EVENT_PENDING:
                        // The pipe has to be readable before the wait, because the wait has a
                        // timeout of 0 and would otherwise find nothing and not reach the pending
                        // state.
                        pipe.put();
                        EXPECT_EQ(vx_event_prepare(e.get()), 0);
                        EXPECT_EQ(vx_event_wait(e.get(), 0), 1);
                        break;
                case VX_EVENT_FINISHED:
                        EXPECT_EQ(vx_event_exit(e.get(), 0), 0);
                        // There are no exit sources, so the loop finishes straight away and
                        // returns the code 0 requested above.
                        EXPECT_EQ(vx_event_loop(e.get()), 0);
                        break;
                default:
                        ADD_FAILURE() << "no such set-up";
                }
                EXPECT_EQ(vx_event_get_state(e.get()), state);
        }
};

TEST(VxEventState, MisuseIsRefusedInEveryState) {
        // Results normalised: a descriptor or a pointer counts as 0, a NULL pointer as -ECHILD (the
        // only way those calls can refuse).
        using Fn = std::function<int(vx_event *, vx_event_source *, int fd)>;
        // INT_MIN cannot be confused with a negated errno value. Skipping is needed for
        // vx_event_loop in the initial state, where it would sleep forever on the silent pipe.
        // Calls on a source are tried in the finished state only, besides the forked child.
        constexpr int SKIP = INT_MIN, OK = 0;
        auto nonneg = [](int r) { return r >= 0 ? OK : r; };
        auto ptr = [](const void *p) { return p ? OK : -ECHILD; };
        // One call with its expected result per state. Rows that work on the source leave
        // takes_loop false, since they have no loop argument to put the default-loop pointer into.
        struct Row {
                const char *call;
                Fn fn;
                int initial, armed, pending, finished; // SKIP: not tried in that state
                bool takes_loop;                       // also tried with the default-loop pointer
        };
        const Row rows[] = {
                {"prepare", [](vx_event *e, vx_event_source *, int) { return vx_event_prepare(e); }, 0, -EBUSY,
                 -EBUSY, -ESTALE, true},
                {"wait", [](vx_event *e, vx_event_source *, int) { return vx_event_wait(e, 0); }, -EBUSY, 0, -EBUSY,
                 -ESTALE, true},
                {"dispatch", [](vx_event *e, vx_event_source *, int) { return vx_event_dispatch(e); }, -EBUSY, -EBUSY,
                 1, -ESTALE, true},
                {"run", [](vx_event *e, vx_event_source *, int) { return vx_event_run(e, 0); }, 0, -EBUSY, -EBUSY,
                 -ESTALE, true},
                {"loop", [](vx_event *e, vx_event_source *, int) { return vx_event_loop(e); }, SKIP, -EBUSY, -EBUSY,
                 -EBUSY, true},
                {"exit", [](vx_event *e, vx_event_source *, int) { return vx_event_exit(e, 1); }, 0, 0, 0, -ESTALE,
                 true},
                {"get_fd", [=](vx_event *e, vx_event_source *, int) { return nonneg(vx_event_get_fd(e)); }, 0, 0, 0, 0,
                 true},
                {"get_state", [](vx_event *e, vx_event_source *, int) { return vx_event_get_state(e); },
                 VX_EVENT_INITIAL, VX_EVENT_ARMED, VX_EVENT_PENDING, VX_EVENT_FINISHED, true},
                {"get_exit_code", [](vx_event *e, vx_event_source *, int) { return vx_event_get_exit_code(e, nullptr); },
                 -ENODATA, -ENODATA, -ENODATA, 0, true},
                // Only a wait takes the iteration's time; an exit skips it.
                {"now",
                 [](vx_event *e, vx_event_source *, int) {
                         // The value is ignored; the result tells where it came from. It is 0 once
                         // a wait has taken a time for the iteration, and 1 before that.
                         uint64_t t;
                         return vx_event_now(e, CLOCK_MONOTONIC, &t);
                 },
                 1, 1, 0, 1, true},
                {"get_tid",
                 [](vx_event *e, vx_event_source *, int) {
                         // A loop made with vx_event_new is not bound to a thread, so there is no
                         // thread id to report in any state.
                         pid_t t;
                         return vx_event_get_tid(e, &t);
                 },
                 -ENXIO, -ENXIO, -ENXIO, -ENXIO, true},
                {"get_iteration",
                 [](vx_event *e, vx_event_source *, int) {
                         uint64_t i;
                         return vx_event_get_iteration(e, &i);
                 },
                 0, 0, 0, 0, true},
                {"add_io",
                 [](vx_event *e, vx_event_source *, int fd) {
                         // Another descriptor for the same pipe: the loop does not watch it yet.
                         OwnedFd d{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
                         // Passing no place for the source makes the loop own it. In the
                         // default-loop check the incoming descriptor is invalid and the
                         // duplication fails, yet -ENOPKG is expected: the loop has to be looked
                         // up before the descriptor is judged.
                         return vx_event_add_io(e, nullptr, d.get(), EPOLLIN, io_nothing, nullptr);
                 },
                 0, 0, 0, -ESTALE, true},
                {"add_defer",
                 [](vx_event *e, vx_event_source *, int) {
                         return vx_event_add_defer(e, nullptr, do_nothing, nullptr);
                 },
                 0, 0, 0, -ESTALE, true},
                {"add_post",
                 [](vx_event *e, vx_event_source *, int) { return vx_event_add_post(e, nullptr, do_nothing, nullptr); },
                 0, 0, 0, -ESTALE, true},
                {"add_exit",
                 [](vx_event *e, vx_event_source *, int) { return vx_event_add_exit(e, nullptr, do_nothing, nullptr); },
                 0, 0, 0, -ESTALE, true},
                {"source_set_enabled ON",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_enabled(s, VX_EVENT_ON); }, SKIP,
                 SKIP, SKIP, -ESTALE, false},
                {"source_set_enabled OFF",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_enabled(s, VX_EVENT_OFF); }, SKIP,
                 SKIP, SKIP, 0, false},
                {"source_get_enabled",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_get_enabled(s, nullptr); }, SKIP,
                 SKIP, SKIP, 1, false},
                {"source_set_priority",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_priority(s, 5); }, SKIP, SKIP,
                 SKIP, -ESTALE, false},
                {"source_get_priority",
                 [](vx_event *, vx_event_source *s, int) {
                         int64_t p;
                         return vx_event_source_get_priority(s, &p);
                 },
                 SKIP, SKIP, SKIP, 0, false},
                {"source_set_description",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_description(s, "io"); }, SKIP,
                 SKIP, SKIP, 0, false},
                {"source_get_description",
                 [](vx_event *, vx_event_source *s, int) {
                         const char *d;
                         return vx_event_source_get_description(s, &d);
                 },
                 SKIP, SKIP, SKIP, 0, false},
                {"source_get_event",
                 [=](vx_event *, vx_event_source *s, int) { return ptr(vx_event_source_get_event(s)); }, SKIP, SKIP,
                 SKIP, 0, false},
                {"source_get_userdata",
                 [=](vx_event *, vx_event_source *s, int) {
                         // The source was created with NULL userdata, which the getter would
                         // return just like a refusal. Storing a non-NULL pointer first makes the
                         // two distinguishable.
                         vx_event_source_set_userdata(s, s);
                         return ptr(vx_event_source_get_userdata(s));
                 },
                 SKIP, SKIP, SKIP, 0, false},
                {"source_get_pending",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_get_pending(s); }, SKIP, SKIP, SKIP,
                 -ESTALE, false},
                {"source_set_prepare",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_prepare(s, do_nothing); }, SKIP,
                 SKIP, SKIP, -ESTALE, false},
                {"source_set_destroy_callback",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_destroy_callback(s, nullptr); },
                 SKIP, SKIP, SKIP, 0, false},
                {"source_get_destroy_callback",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_get_destroy_callback(s, nullptr); },
                 SKIP, SKIP, SKIP, 0, false},
                {"source_set_floating",
                 [](vx_event *, vx_event_source *s, int) {
                         int r = vx_event_source_set_floating(s, 1);
                         // Making the source float gives the loop a reference of its own, so the
                         // change is undone to leave ownership as StatedLoop expects it. After a
                         // refusal there is nothing to undo.
                         if (r > 0) {
                                 EXPECT_EQ(vx_event_source_set_floating(s, 0), 1);
                         }
                         return r;
                 },
                 SKIP, SKIP, SKIP, 1, false},
                {"source_get_floating",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_get_floating(s); }, SKIP, SKIP,
                 SKIP, 0, false},
                {"source_set_exit_on_failure",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_exit_on_failure(s, 0); }, SKIP,
                 SKIP, SKIP, 0, false},
                {"source_get_exit_on_failure",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_get_exit_on_failure(s); }, SKIP, SKIP,
                 SKIP, 0, false},
                {"source_set_ratelimit",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_ratelimit(s, 0, 0); }, SKIP,
                 SKIP, SKIP, 0, false},
                {"source_get_ratelimit",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_get_ratelimit(s, nullptr, nullptr); },
                 SKIP, SKIP, SKIP, -ENOEXEC, false},
                {"source_is_ratelimited",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_is_ratelimited(s); }, SKIP, SKIP,
                 SKIP, 0, false},
                {"source_set_ratelimit_expire_callback",
                 [](vx_event *, vx_event_source *s, int) {
                         return vx_event_source_set_ratelimit_expire_callback(s, nullptr);
                 },
                 SKIP, SKIP, SKIP, 0, false},
                {"source_get_io_fd",
                 [=](vx_event *, vx_event_source *s, int) { return nonneg(vx_event_source_get_io_fd(s)); }, SKIP, SKIP,
                 SKIP, 0, false},
                {"source_set_io_fd",
                 [](vx_event *, vx_event_source *s, int fd) { return vx_event_source_set_io_fd(s, fd); }, SKIP, SKIP,
                 SKIP, 0, false},
                {"source_get_io_fd_own",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_get_io_fd_own(s); }, SKIP, SKIP,
                 SKIP, 0, false},
                {"source_set_io_fd_own",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_io_fd_own(s, 0); }, SKIP, SKIP,
                 SKIP, 0, false},
                {"source_get_io_events",
                 [](vx_event *, vx_event_source *s, int) {
                         uint32_t ev;
                         return vx_event_source_get_io_events(s, &ev);
                 },
                 SKIP, SKIP, SKIP, 0, false},
                {"source_set_io_events",
                 [](vx_event *, vx_event_source *s, int) { return vx_event_source_set_io_events(s, EPOLLOUT); }, SKIP,
                 SKIP, SKIP, -ESTALE, false},
                {"source_get_io_revents",
                 [](vx_event *, vx_event_source *s, int) {
                         // The pipe was never written to in the finished state, so no events were
                         // collected and -ENODATA is the right answer, not a mask of 0.
                         uint32_t ev;
                         return vx_event_source_get_io_revents(s, &ev);
                 },
                 SKIP, SKIP, SKIP, -ENODATA, false},
        };

        const int states[] = {VX_EVENT_INITIAL, VX_EVENT_ARMED, VX_EVENT_PENDING, VX_EVENT_FINISHED};
        for (const Row &row : rows) {
                SCOPED_TRACE(row.call);
                // The order must match that of states, since both arrays are read with the same
                // index.
                const int expected[] = {row.initial, row.armed, row.pending, row.finished};
                for (size_t i = 0; i < ELEMENTSOF(states); i++) {
                        if (expected[i] == SKIP)
                                continue;
                        SCOPED_TRACE(testing::Message() << "state " << states[i]);
                        // A new loop for each combination, because many of the calls change the
                        // state, and the next row must not see the effect of the one before.
                        StatedLoop l(states[i]);
                        // The descriptor passed is the one the source watches already, so
                        // source_set_io_fd changes nothing and succeeds even in a finished loop.
                        EXPECT_EQ(row.fn(l.e.get(), l.s.get(), l.pipe.r.get()), expected[i]);
                }

                // The pointer value 1 on a thread without a default loop.
                if (row.takes_loop)
                        std::thread([&] {
                                // With a NULL argument the call just asks whether this thread has
                                // a default loop. A new thread starts without one, whatever the
                                // main thread did before.
                                ASSERT_EQ(vx_event_default(nullptr), 0);
                                EXPECT_EQ(row.fn(DEFAULT_LOOP, nullptr, -EBADF), -ENOPKG);
                        }).join();
        }

        // In a forked child every call refuses the parent's loop and its sources, and the parent's loop
        // is left as it was.
        StatedLoop l(VX_EVENT_PENDING);
        // The rows run here without looking at their per-state results: those marked SKIP are
        // tried too, because a refused call can neither block nor change anything.
        vxtest::run_in_child([&] {
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.call);
                        // The row looks at the getter alone. Both calls report through a pointer
                        // and refuse with NULL, so the setter is checked separately here.
                        if (std::string(row.call) == "source_get_userdata") {
                                EXPECT_EQ(vx_event_source_get_userdata(l.s.get()), nullptr);
                                EXPECT_EQ(vx_event_source_set_userdata(l.s.get(), nullptr), nullptr);
                                continue;
                        }
                        EXPECT_EQ(row.fn(l.e.get(), l.s.get(), l.pipe.r.get()), -ECHILD);
                }
                EXPECT_EQ(vx_event_ref(l.e.get()), nullptr);
                EXPECT_EQ(vx_event_unref(l.e.get()), nullptr);
                // Releasing the parent's objects here must leave the parent's kernel objects alone. The child
                // refuses to free the parent's loop, so it stays reachable for the leak check.
                loop_refused_in_child = l.e.get();
                l.s.reset();
                l.e.reset();
        });
        // The event collected before the fork must still be there for the parent. One dispatch
        // consumes it and clears the pending mark, although the callback leaves the data in the
        // pipe: only another wait would mark the source again.
        EXPECT_EQ(vx_event_get_state(l.e.get()), VX_EVENT_PENDING);
        EXPECT_EQ(vx_event_source_get_pending(l.s.get()), 1);
        EXPECT_EQ(vx_event_dispatch(l.e.get()), 1);
        EXPECT_EQ(vx_event_source_get_pending(l.s.get()), 0);
}

TEST(VxEventState, ArgumentChecks) {
        EXPECT_EQ(vx_event_new(nullptr), -EINVAL);
        EXPECT_EQ(vx_event_ref(nullptr), nullptr);
        EXPECT_EQ(vx_event_unref(nullptr), nullptr);
        EXPECT_EQ(vx_event_source_ref(nullptr), nullptr);
        EXPECT_EQ(vx_event_source_unref(nullptr), nullptr);
        EXPECT_EQ(vx_event_source_disable_unref(nullptr), nullptr);
        EXPECT_EQ(vx_event_get_state(nullptr), -EINVAL);
        // Turning off a missing source succeeds as a no-op, so clean-up code needs no NULL check,
        // while turning one on is an error. A missing source reads as off.
        EXPECT_EQ(vx_event_source_set_enabled(nullptr, VX_EVENT_OFF), 0);
        EXPECT_EQ(vx_event_source_set_enabled(nullptr, VX_EVENT_ON), -EINVAL);
        EXPECT_EQ(vx_event_source_get_enabled(nullptr, nullptr), 0);

        Loop l;
        vx_event_source *s = l.defer("d", 0);
        EXPECT_EQ(vx_event_source_set_enabled(s, 2), -EINVAL);
        // Defer and I/O sources may omit the callback and use their userdata as exit code. For an
        // exit source that would make no sense, as the loop is exiting already, so it is refused.
        EXPECT_EQ(vx_event_add_exit(l.get(), nullptr, nullptr, nullptr), -EINVAL);
        uint64_t t = 12345;
        EXPECT_EQ(vx_event_now(l.get(), CLOCK_PROCESS_CPUTIME_ID, &t), -EOPNOTSUPP);
        EXPECT_EQ(vx_event_now(l.get(), CLOCK_MONOTONIC, nullptr), -EINVAL);
        EXPECT_EQ(t, 12345u);
        EXPECT_EQ(vx_event_add_io(l.get(), nullptr, -1, EPOLLIN, io_nothing, nullptr), -EBADF);
        Pipe p;
        EXPECT_EQ(vx_event_add_io(l.get(), nullptr, p.r.get(), EPOLLIN | EPOLLEXCLUSIVE, io_nothing, nullptr), -EINVAL);

        // Kind-specific calls on the wrong kind.
        EXPECT_EQ(vx_event_source_get_io_fd(s), -EDOM);
        EXPECT_EQ(vx_event_source_set_io_events(s, EPOLLIN), -EDOM);
        vx_event_source *x = l.exit("x", 0);
        // -EDOM means that the kind of source lacks the property altogether. Exit sources have no
        // pending state, no exit-on-failure and no rate limit. The defer source below does support
        // a rate limit but has none set, so it answers -ENOEXEC instead.
        EXPECT_EQ(vx_event_source_get_pending(x), -EDOM);
        EXPECT_EQ(vx_event_source_set_exit_on_failure(x, 1), -EDOM);
        EXPECT_EQ(vx_event_source_set_ratelimit(x, 1, 1), -EDOM);
        vx_event_source *post = l.post("p", 0);
        EXPECT_EQ(vx_event_source_get_ratelimit(post, nullptr, nullptr), -EDOM);
        EXPECT_EQ(vx_event_source_get_ratelimit(s, nullptr, nullptr), -ENOEXEC);
        const char *d = "untouched";
        // NULL clears the description and is not an error. Reading it then fails with -ENXIO and
        // leaves the output pointer alone.
        EXPECT_EQ(vx_event_source_set_description(s, nullptr), 0);
        EXPECT_EQ(vx_event_source_get_description(s, &d), -ENXIO);
        EXPECT_STREQ(d, "untouched");
}

TEST(VxEventState, DefaultLoopPerThread) {
        // Runs on a thread of its own, so that a default loop made by other code on the main
        // thread cannot influence the results.
        std::thread([] {
                EXPECT_EQ(vx_event_default(nullptr), 0);
                OwnedEvent a, b, c;
                // The 1 means that a loop was created. The later call for b returns 0 because it
                // hands out another reference to the existing one.
                ASSERT_EQ(vx_event_default(a.put()), 1);
                EXPECT_EQ(vx_event_default(nullptr), 1);
                ASSERT_EQ(vx_event_default(b.put()), 0);
                EXPECT_EQ(a.get(), b.get());

                pid_t tid = 0;
                EXPECT_EQ(vx_event_get_tid(DEFAULT_LOOP, &tid), 0);
                EXPECT_EQ(tid, gettid());
                EXPECT_EQ(vx_event_get_state(DEFAULT_LOOP), VX_EVENT_INITIAL);
                ASSERT_EQ(vx_event_new(c.put()), 0);
                // Having a default loop on the thread does not bind other loops to it: c is
                // separate and has no thread id.
                EXPECT_EQ(vx_event_get_tid(c.get(), &tid), -ENXIO);

                // Another thread may hold a reference, but not run it.
                std::thread([&] {
                        EXPECT_EQ(vx_event_default(nullptr), 0);
                        EXPECT_EQ(vx_event_prepare(a.get()), -EREMOTEIO);
                }).join();

                // b still holds a reference, so the default loop survives. It goes with the second
                // reset, which also proves that the queries with NULL take no reference.
                // Afterwards the marker pointer resolves to nothing again.
                a.reset();
                EXPECT_EQ(vx_event_default(nullptr), 1);
                b.reset();
                EXPECT_EQ(vx_event_default(nullptr), 0);
                EXPECT_EQ(vx_event_get_state(DEFAULT_LOOP), -ENOPKG);
        }).join();
}

TEST(VxEventState, NowIsTheIterationsTime) {
        Loop l;
        uint64_t before, t;
        EXPECT_EQ(vx_event_now(l.get(), CLOCK_MONOTONIC, &before), 1);
        auto seen = std::make_shared<std::vector<uint64_t>>();
        l.defer("d", 0, VX_EVENT_ONESHOT, [seen](vx_event_source *s) {
                // The values land in seen in this order: 0 and 1 are the same clock read twice, 2
                // and 3 as well as 4 and 5 are a clock and its alarm variant. Each pair must be
                // equal, because the time is taken once per iteration and alarm clocks share the
                // value of their base clock.
                for (clockid_t c : {CLOCK_MONOTONIC, CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_REALTIME_ALARM,
                                    CLOCK_BOOTTIME, CLOCK_BOOTTIME_ALARM}) {
                        uint64_t v;
                        EXPECT_EQ(vx_event_now(vx_event_source_get_event(s), c, &v), 0);
                        seen->push_back(v);
                }
                return 0;
        });
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        ASSERT_EQ(seen->size(), 6u);
        EXPECT_EQ((*seen)[0], (*seen)[1]);
        EXPECT_EQ((*seen)[2], (*seen)[3]);
        EXPECT_EQ((*seen)[4], (*seen)[5]);
        EXPECT_GE((*seen)[0], before);
        // The result 0 shows that the stored time is used even between iterations, where code
        // might expect the current time.
        EXPECT_EQ(vx_event_now(l.get(), CLOCK_MONOTONIC, &t), 0);
        EXPECT_EQ(t, (*seen)[0]) << "the iteration's time until the next one";
}

int log_event(const std::shared_ptr<std::string> &log, const char *what) {
        *log += *log == "" ? what : std::string(" ") + what;
        return 0;
}

TEST(VxEventCallbacks, AFailingCallbackDisablesItsSource) {
        Loop l;
        Pipe p;
        p.put();
        vx_event_source *s = l.io("io", p.r.get(), EPOLLIN, 0, [](vx_event_source *) { return -EIO; });
        p.put();
        l.drain();
        // Still readable, but the source was turned off after its first failure: the loop goes on.
        EXPECT_EQ(l.log, "io");
        int enabled = 1;
        EXPECT_EQ(vx_event_source_get_enabled(s, &enabled), 0);
        EXPECT_EQ(enabled, VX_EVENT_OFF);
        // The failure stays with its source: without exit-on-failure the loop neither finishes nor
        // gets an exit code.
        EXPECT_EQ(vx_event_get_state(l.get()), VX_EVENT_INITIAL);

        // A failing prepare callback does the same.
        int prepared = 0;
        // Added directly rather than through the Loop helper, because the prepare callback
        // receives the source's userdata and needs the counter there, not a Tag.
        vx_event_source *d = nullptr;
        ASSERT_EQ(vx_event_add_defer(l.get(), &d, do_nothing, &prepared), 0);
        l.keep(d);
        EXPECT_EQ(vx_event_source_set_enabled(d, VX_EVENT_ON), 0);
        EXPECT_EQ(vx_event_source_set_prepare(d,
                                              [](vx_event_source *, void *u) {
                                                      ++*static_cast<int *>(u);
                                                      return -EPERM;
                                              }),
                  0);
        // The defer source was due, but its prepare callback runs first and fails, which turns it
        // off before dispatch. The result is therefore 0, with one prepare call counted.
        EXPECT_EQ(vx_event_run(l.get(), 0), 0);
        EXPECT_EQ(prepared, 1);
        EXPECT_EQ(vx_event_source_get_enabled(d, nullptr), 0);
}

TEST(VxEventCallbacks, ASourceReleasedInItsOwnCallbackIsFreedAfterIt) {
        OwnedEvent e;
        ASSERT_EQ(vx_event_new(e.put()), 0);
        struct State {
                std::string log;
                vx_event_source *s = nullptr;
        } st;
        ASSERT_EQ(vx_event_add_defer(
                          e.get(), &st.s,
                          [](vx_event_source *s, void *u) {
                                  auto *state = static_cast<State *>(u);
                                  state->log += "callback";
                                  // Drops the only reference while the loop is still executing
                                  // this callback. The source is disconnected at once, but its
                                  // memory and its destroy callback have to wait until the
                                  // callback has returned.
                                  vx_event_source_unref(s);
                                  state->log += " released";
                                  // Detached from its loop, but its memory stays valid until the callback returned.
                                  state->log += vx_event_source_get_userdata(s) == u ? " attached" : " detached";
                                  // The failure still counts although the source was released:
                                  // exit-on-failure was set, so the loop ends and returns -EINVAL.
                                  return -EINVAL;
                          },
                          &st),
                  0);
        ASSERT_EQ(vx_event_source_set_destroy_callback(st.s,
                                                       [](void *u) { static_cast<State *>(u)->log += " destroyed"; }),
                  0);
        ASSERT_EQ(vx_event_source_set_exit_on_failure(st.s, 1), 1);
        EXPECT_EQ(vx_event_loop(e.get()), -EINVAL);
        EXPECT_EQ(st.log, "callback released detached destroyed");
}

TEST(VxEventCallbacks, AFloatingSourceIsReleasedWithItsLoop) {
        auto log = std::make_shared<std::string>();
        OwnedEventSource kept;
        {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                vx_event_source *f = nullptr;
                // The userdata is the address of the shared pointer itself, not a copy. The
                // variable is declared before kept and thus outlives the source, whose destroy
                // callback uses it last.
                ASSERT_EQ(vx_event_add_post(e.get(), &f, do_nothing, &log), 0);
                ASSERT_EQ(vx_event_source_set_floating(f, 1), 1);
                EXPECT_EQ(vx_event_source_get_floating(f), 1);
                kept.reset(f); // the caller's own reference, beside the loop's
                ASSERT_EQ(vx_event_source_set_destroy_callback(
                                  f, [](void *u) { log_event(*static_cast<std::shared_ptr<std::string> *>(u), "f"); }),
                          0);
                // Nobody but the loop holds this source, so it goes together with the loop at the
                // end of the block.
                ASSERT_EQ(vx_event_add_defer(e.get(), nullptr, do_nothing, nullptr), 0);
        }
        // The loop is gone: the source it floated on is disconnected but still held here.
        EXPECT_EQ(*log, "");
        EXPECT_EQ(vx_event_source_get_event(kept.get()), nullptr);
        EXPECT_EQ(vx_event_source_set_floating(kept.get(), 0), -ESTALE);
        // The refusal leaves the earlier destroy callback installed, which is why "f" is still
        // logged when the last reference goes.
        EXPECT_EQ(vx_event_source_set_destroy_callback(kept.get(), nullptr), -EINVAL);
        EXPECT_EQ(vx_event_source_set_enabled(kept.get(), VX_EVENT_ON), -ESTALE);
        kept.reset();
        EXPECT_EQ(*log, "f");
}

TEST(VxEventRatelimit, SuspendedUntilTheWindowEnds) {
        constexpr usec_t interval = 100 * USEC_PER_MSEC;
        Loop l;
        vx_event_source *s = l.defer("d", 0, VX_EVENT_ON);
        // Two dispatches are allowed per window of 100 ms. The third attempt within the window
        // suspends the source.
        EXPECT_EQ(vx_event_source_set_ratelimit(s, interval, 2), 0);
        uint64_t got_interval = 0;
        unsigned got_burst = 0;
        EXPECT_EQ(vx_event_source_get_ratelimit(s, &got_interval, &got_burst), 0);
        EXPECT_EQ(got_interval, interval);
        EXPECT_EQ(got_burst, 2u);
        EXPECT_EQ(vx_event_source_set_ratelimit_expire_callback(s,
                                                                [](vx_event_source *, void *u) {
                                                                        // The expiry callback gets the same userdata as the
                                                                        // source's ordinary callback, here the Tag made by
                                                                        // the helper.
                                                                        static_cast<Loop::Tag *>(u)->loop->record(
                                                                                "expired");
                                                                        return 0;
                                                                }),
                  0);

        // Taken before the first dispatch, so the window cannot have begun earlier and the elapsed
        // time measured below must be at least one full interval.
        usec_t start = now(CLOCK_MONOTONIC);
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(vx_event_source_is_ratelimited(s), 0);
        EXPECT_EQ(vx_event_run(l.get(), 0), 1); // over the limit: suspended instead of dispatched
        EXPECT_EQ(vx_event_source_is_ratelimited(s), 1);
        EXPECT_EQ(l.log, "d d");
        // The source is still ON, but suspension outweighs that: the loop has nothing to run and
        // does not spin.
        EXPECT_EQ(vx_event_run(l.get(), 0), 0);

        // The loop sleeps on its monotonic timer until the window ends; the expiry callback takes
        // that iteration's place.
        EXPECT_EQ(vx_event_run(l.get(), UINT64_MAX), 0);
        EXPECT_GE(now(CLOCK_MONOTONIC) - start, interval);
        EXPECT_EQ(vx_event_source_is_ratelimited(s), 0);
        EXPECT_EQ(l.log, "d d expired");
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(l.log, "d d expired d");

        // Leaving by hand skips the callback.
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(vx_event_source_is_ratelimited(s), 1);
        EXPECT_EQ(vx_event_source_leave_ratelimit(s), 1);
        // The second call has nothing to leave and reports 0 instead of an error.
        EXPECT_EQ(vx_event_source_leave_ratelimit(s), 0);
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(l.log, "d d expired d d d");
        EXPECT_EQ(vx_event_source_set_enabled(s, VX_EVENT_OFF), 0);
}

TEST(VxEventRatelimit, AnExpiryCallbackMayDropTheLastReferenceToTheLoop) {
        // The loop is kept as a raw pointer because the expiry callback gives up the caller's
        // reference. An owning wrapper would release it a second time at the end of the test.
        struct State {
                vx_event *e = nullptr;
                bool destroyed = false;
        } st;
        ASSERT_EQ(vx_event_new(&st.e), 0);
        vx_event_source *s = nullptr;
        ASSERT_EQ(vx_event_add_defer(st.e, &s, do_nothing, &st), 0);
        // Owned by the loop from now on: it goes when the loop goes.
        ASSERT_EQ(vx_event_source_set_floating(s, 1), 1);
        // This must follow the switch to floating: the loop's reference is what keeps s valid for
        // the calls below.
        vx_event_source_unref(s);
        ASSERT_EQ(vx_event_source_set_destroy_callback(s, [](void *u) { static_cast<State *>(u)->destroyed = true; }),
                  0);
        ASSERT_EQ(vx_event_source_set_enabled(s, VX_EVENT_ON), 0);
        ASSERT_EQ(vx_event_source_set_ratelimit(s, 50 * USEC_PER_MSEC, 1), 0);
        ASSERT_EQ(vx_event_source_set_ratelimit_expire_callback(s,
                                                                [](vx_event_source *, void *u) {
                                                                        vx_event_unref(static_cast<State *>(u)->e);
                                                                        return 0;
                                                                }),
                  0);

        EXPECT_EQ(vx_event_run(st.e, 0), 1); // dispatched
        EXPECT_EQ(vx_event_run(st.e, 0), 1); // suspended
        // Prepare and wait are called separately to pin the release to the wait itself, which
        // still has to touch the loop after the callback has returned.
        ASSERT_EQ(vx_event_prepare(st.e), 0);
        // The wait runs the expiry callback, which drops the caller's reference: the loop lives on
        // until the wait returned, then goes with its source.
        EXPECT_EQ(vx_event_wait(st.e, UINT64_MAX), 0);
        // The loop and its source are gone by now, so st.e dangles and must not be used. The flag
        // lives outside both and can still be read.
        EXPECT_TRUE(st.destroyed);
}

TEST(VxEventIo, EventsAccumulateAcrossWakeUps) {
        int sv[2];
        // Both ends are non-blocking, so that the loops that fill and empty the buffers stop with
        // EAGAIN. The read in the I/O callback also depends on it, since the byte it might expect
        // has been taken by then.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        OwnedFd a{sv[0]}, b{sv[1]};
        // a is not writable while its peer's buffer is full, and becomes readable.
        char buf[4096] = {};
        while (write(a.get(), buf, sizeof buf) > 0)
                ;
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_EQ(write(b.get(), "x", 1), 1);

        Loop l;
        vx_event_source *s = l.io("a", a.get(), EPOLLIN | EPOLLOUT, 0, [](vx_event_source *) { return 0; });
        uint32_t revents = 0;
        EXPECT_EQ(vx_event_source_get_io_revents(s, &revents), -ENODATA);
        l.defer("blocker", -1);
        // A source that may outrank the blocker has the loop look at the kernel while the blocker is due.
        Pipe idle;
        l.io("idle", idle.r.get(), EPOLLIN, -2);

        // First wake-up: readable only; the blocker goes first.
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(l.log, "blocker");
        EXPECT_EQ(vx_event_source_get_io_revents(s, &revents), 0);
        EXPECT_EQ(revents, (uint32_t) EPOLLIN);

        // Second wake-up: writable only.
        ASSERT_EQ(read(a.get(), buf, 1), 1);
        while (read(b.get(), buf, sizeof buf) > 0)
                ;
        // a is pending already, but the idle source at -2 could outrank it, so the kernel is asked
        // again. The new EPOLLOUT is added to the stored EPOLLIN, and the callback sees both at
        // once.
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(l.log, "blocker a");
        EXPECT_EQ(l.last_revents, (uint32_t) (EPOLLIN | EPOLLOUT));
}

TEST(VxEventIo, OneshotRegistrationAndReEnabling) {
        Loop l;
        Pipe p;
        p.put();
        vx_event_source *s = l.io("r", p.r.get(), EPOLLIN, 0, [](vx_event_source *) { return 0; });
        int epfd = vx_event_get_fd(l.get());
        EXPECT_EQ(epoll_registrations(epfd).at(p.r.get()) & EPOLLONESHOT, 0u);

        // The bit follows the state at the last registration, not a switch between ON and ONESHOT.
        EXPECT_EQ(vx_event_source_set_enabled(s, VX_EVENT_OFF), 0);
        EXPECT_EQ(epoll_registrations(epfd).count(p.r.get()), 0u);
        // Turning the source off removed its registration, so enabling it registers the descriptor
        // afresh, this time with the one-shot bit.
        EXPECT_EQ(vx_event_source_set_enabled(s, VX_EVENT_ONESHOT), 0);
        EXPECT_NE(epoll_registrations(epfd).at(p.r.get()) & EPOLLONESHOT, 0u);

        p.put(); // the callback reads at most 16 bytes: data stays behind
        std::string many(64, 'x');
        ASSERT_EQ(write(p.w.get(), many.data(), many.size()), (ssize_t) many.size());
        l.drain();
        EXPECT_EQ(l.log, "r") << "a ONESHOT source runs once";
        EXPECT_EQ(vx_event_source_get_enabled(s, nullptr), 0);
        EXPECT_EQ(epoll_registrations(epfd).count(p.r.get()), 0u);

        EXPECT_EQ(vx_event_source_set_enabled(s, VX_EVENT_ON), 0);
        // The three callbacks read at most 48 bytes in total, fewer than the 64 written above. The
        // descriptor therefore stays readable, and both runs find the source due without new data.
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(l.log, "r r r");
}

TEST(VxEventIo, DuplicatesAndUnpollableDescriptorsAreRefused) {
        Loop l;
        Pipe p;
        l.io("r", p.r.get(), EPOLLIN, 0);
        EXPECT_EQ(vx_event_add_io(l.get(), nullptr, p.r.get(), EPOLLIN, io_nothing, nullptr), -EEXIST);

        vxtest::TempDir dir("vx-event");
        // A regular file can be opened but not polled: epoll refuses it with EPERM, which makes it
        // a simple way to have the registration fail after the source was set up.
        vxtest::write_file(dir / "regular", "data");
        OwnedFd f{open((dir / "regular").c_str(), O_RDONLY | O_CLOEXEC)};
        for (bool floating : {false, true}) {
                // A recognisable value that is compared but not dereferenced. A failed add must
                // leave the caller's pointer alone, not even setting it to NULL.
                vx_event_source *s = reinterpret_cast<vx_event_source *>(0x1234);
                EXPECT_EQ(vx_event_add_io(l.get(), floating ? nullptr : &s, f.get(), EPOLLIN, io_nothing, nullptr),
                          -EPERM);
                EXPECT_EQ(s, reinterpret_cast<vx_event_source *>(0x1234));
        }
        // Nothing is left behind: only the pipe is watched, and the file was not closed.
        auto regs = epoll_registrations(vx_event_get_fd(l.get()));
        EXPECT_EQ(regs.size(), 1u);
        EXPECT_EQ(regs.count(p.r.get()), 1u);
        // F_GETFD succeeds only on an open descriptor, so this shows that undoing the failed add
        // did not close the caller's file.
        EXPECT_GE(fcntl(f.get(), F_GETFD), 0);
        EXPECT_EQ(vx_event_run(l.get(), 0), 0);
}

TEST(VxEventIo, ChangingDescriptorAndMask) {
        Loop l;
        Pipe a, b;
        vx_event_source *s = l.io("s", a.r.get(), EPOLLIN, 0);
        int epfd = vx_event_get_fd(l.get());

        // The source is on, so the change takes effect in the kernel straight away: the old
        // descriptor is removed and the new one is registered.
        EXPECT_EQ(vx_event_source_set_io_fd(s, b.r.get()), 0);
        auto regs = epoll_registrations(epfd);
        EXPECT_EQ(regs.count(a.r.get()), 0u);
        EXPECT_EQ(regs.count(b.r.get()), 1u);
        EXPECT_EQ(vx_event_source_get_io_fd(s), b.r.get());

        // A descriptor the loop watches already through another source is refused; nothing changes.
        Pipe c;
        l.io("other", c.r.get(), EPOLLIN, 0);
        EXPECT_EQ(vx_event_source_set_io_fd(s, c.r.get()), -EEXIST);
        EXPECT_EQ(vx_event_source_get_io_fd(s), b.r.get());

        EXPECT_EQ(vx_event_source_set_io_events(s, EPOLLIN | EPOLLPRI), 0);
        // The result is masked because the kernel's own additions to the mask would make a plain
        // comparison fail.
        EXPECT_EQ(epoll_registrations(epfd).at(b.r.get()) & (EPOLLIN | EPOLLPRI), (uint32_t) (EPOLLIN | EPOLLPRI));
        uint32_t ev = 0;
        EXPECT_EQ(vx_event_source_get_io_events(s, &ev), 0);
        EXPECT_EQ(ev, (uint32_t) (EPOLLIN | EPOLLPRI));

        // A disabled source only stores a new descriptor; one it owns is closed when replaced.
        EXPECT_EQ(vx_event_source_set_enabled(s, VX_EVENT_OFF), 0);
        // A duplicate gives the source a descriptor of its own to close, while b's pipe stays
        // intact.
        int owned = fcntl(b.r.get(), F_DUPFD_CLOEXEC, 3);
        EXPECT_EQ(vx_event_source_set_io_fd(s, owned), 0);
        EXPECT_EQ(vx_event_source_set_io_fd_own(s, 1), 0);
        EXPECT_EQ(vx_event_source_get_io_fd_own(s), 1);
        EXPECT_EQ(vx_event_source_set_io_fd(s, a.r.get()), 0);
        // Replacing the descriptor closed the owned one, so its number is no longer valid. This
        // has to be checked before anything else opens a descriptor and gets the same number.
        EXPECT_EQ(fcntl(owned, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(epoll_registrations(epfd).count(a.r.get()), 0u);
        // Ownership is given up again because the descriptor now stored belongs to the pipe a,
        // which closes it itself.
        EXPECT_EQ(vx_event_source_set_io_fd_own(s, 0), 0);
}

TEST(VxEventIo, ReleasingInAForkedChildLeavesTheParentsEpollAlone) {
        Loop l;
        Pipe p;
        vx_event_source *s = nullptr;
        // The source is not handed to the Loop, because both the child and the parent release it
        // by hand in this test.
        ASSERT_EQ(vx_event_add_io(l.get(), &s, p.r.get(), EPOLLIN, Loop::io_callback, l.tag("r", {})), 0);
        int epfd = vx_event_get_fd(l.get());

        vxtest::run_in_child([&] {
                EXPECT_EQ(vx_event_source_unref(s), nullptr);
                EXPECT_EQ(vx_event_unref(l.get()), nullptr);
                // The epoll instance is shared with the parent: the child changed nothing in it.
                EXPECT_EQ(epoll_registrations(epfd).count(p.r.get()), 1u);
        });
        // The fork copies the process but not the epoll instance, so a removal in the child would
        // have left the parent's source deaf. The check is repeated here and then confirmed by a
        // real dispatch.
        EXPECT_EQ(epoll_registrations(epfd).count(p.r.get()), 1u);
        p.put();
        EXPECT_EQ(vx_event_run(l.get(), 0), 1);
        EXPECT_EQ(l.log, "r");
        // In the process that owns the loop the same call does remove the registration, which
        // shows that the child's release was held back on purpose.
        vx_event_source_unref(s);
        EXPECT_EQ(epoll_registrations(epfd).count(p.r.get()), 0u);
}

TEST(VxEventIo, WaitsForTheDescriptorAndFinishesTheLoop) {
        // A source without callback ends the loop when its descriptor becomes ready, from another thread.
        OwnedEvent e;
        ASSERT_EQ(vx_event_new(e.put()), 0);
        Pipe p;
        ASSERT_EQ(vx_event_add_io(e.get(), nullptr, p.r.get(), EPOLLIN, nullptr, INT_TO_PTR(42)), 0);
        // The write may come before or after the loop starts to wait. Both orders work, because
        // the data stays in the pipe until someone reads it.
        std::thread writer([&] { p.put(); });
        EXPECT_EQ(vx_event_loop(e.get()), 42);
        writer.join();
        // A finished loop cannot be restarted: a single iteration is refused with -ESTALE and a
        // full loop with -EBUSY, as in the table of misuse above.
        EXPECT_EQ(vx_event_run(e.get(), 0), -ESTALE);
        EXPECT_EQ(vx_event_loop(e.get()), -EBUSY);
}

} // namespace
