// Signal sources: what they require of the signal mask and what they undo, delivery through one
// signalfd per priority, one signal per priority and iteration, and sources that move or go while
// their signal waits.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "event-run.h"
#include "macro.h"
#include "sandbox.h"
#include "signal-util.h"
#include "time-util.h"
#include "vexmora/vx-event.h"

namespace {

using vxtest::run_event_until;
using vxtest::run_in_child;

// The signals whose callbacks ran, in order; a callback may also act.
struct Recorder {
        // Grows in step with infos, so the same index in both describes one delivery.
        std::vector<int> signals;
        std::vector<struct signalfd_siginfo> infos;

        // userdata has to be the Recorder given when the source was added. The siginfo is copied
        // whole, so a test can still examine it after the callback has returned.
        static int callback(vx_event_source *, const struct signalfd_siginfo *si, void *userdata) {
                auto *r = static_cast<Recorder *>(userdata);
                r->signals.push_back(static_cast<int>(si->ssi_signo));
                r->infos.push_back(*si);
                return 0;
        }
};

// sigpending reports blocked signals that the kernel still holds. Reading a signalfd takes a
// signal out of that set, so after a kill, true means that the loop has not read it and false that
// it has.
bool is_pending(int sig) {
        sigset_t ss;
        EXPECT_EQ(sigpending(&ss), 0);
        return sigismember(&ss, sig) == 1;
}

// One iteration that must find work at once: the signals are queued before it starts.
void run_once(vx_event *e) {
        // Timeout 0 never sleeps, so a missing signal gives 0 instead of a hang. A failed ASSERT
        // leaves only this helper; the calling test carries on.
        ASSERT_EQ(vx_event_run(e, 0), 1);
}

// The body runs in a child so that its changes to the signal mask end with it. The steps build on
// each other: SIGTERM has to be unblocked at the start.
TEST(VxEventSignal, TheSignalMustBeBlockedOrIsBlockedForTheSource) {
        run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Recorder rec;

                // Unblocked it would be delivered the usual way, never to the loop.
                vx_event_source *s = nullptr;
                EXPECT_EQ(vx_event_add_signal(e.get(), &s, SIGTERM, Recorder::callback, &rec), -EBUSY);
                EXPECT_EQ(s, nullptr);

                // The flag, ORed into the number, asks the call to block the signal itself. It is
                // no part of what the source reports, which is plain SIGTERM.
                ASSERT_EQ(vx_event_add_signal(e.get(), &s, SIGTERM | VX_EVENT_SIGNAL_BLOCK, Recorder::callback, &rec),
                          0);
                EXPECT_EQ(signal_is_blocked(SIGTERM), 1);
                EXPECT_EQ(vx_event_source_get_signal(s), SIGTERM);
                const char *d = nullptr;
                ASSERT_EQ(vx_event_source_get_description(s, &d), 0);
                EXPECT_STREQ(d, "TERM");

                // One source per signal, whatever the flag.
                EXPECT_EQ(vx_event_add_signal(e.get(), nullptr, SIGTERM, Recorder::callback, &rec), -EBUSY);
                // SIGTERM is blocked by now, so this -EBUSY cannot come from the mask; it comes
                // from the source that already holds the signal.
                EXPECT_EQ(vx_event_add_signal(e.get(), nullptr, SIGTERM | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          -EBUSY);

                vx_event_source_unref(s);
                EXPECT_EQ(signal_is_blocked(SIGTERM), 0);

                // What was blocked before stays blocked.
                ASSERT_EQ(sigprocmask_many(SIG_BLOCK, nullptr, SIGUSR2), 0);
                // SIGUSR2 is blocked already, so this source does not own the block; if it forgot
                // that, its release would unblock what the caller had blocked.
                ASSERT_EQ(vx_event_add_signal(e.get(), &s, SIGUSR2 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback, &rec),
                          0);
                vx_event_source_unref(s);
                EXPECT_EQ(signal_is_blocked(SIGUSR2), 1);
                ASSERT_EQ(vx_event_add_signal(e.get(), &s, SIGUSR2, Recorder::callback, &rec), 0);
                vx_event_source_unref(s);
                EXPECT_EQ(signal_is_blocked(SIGUSR2), 1);

                // Valid numbers run from 1 to _NSIG - 1. The last two values carry the flag, which
                // has to come off before the range check: 65 is then too high, and the bare flag
                // leaves signal 0.
                for (int sig : {0, -1, _NSIG, 65 | VX_EVENT_SIGNAL_BLOCK, VX_EVENT_SIGNAL_BLOCK})
                        EXPECT_EQ(vx_event_add_signal(e.get(), nullptr, sig, Recorder::callback, &rec), -EINVAL) << sig;

                vx_event_source *defer = nullptr;
                ASSERT_EQ(vx_event_add_defer(e.get(), &defer, nullptr, nullptr), 0);
                EXPECT_EQ(vx_event_source_get_signal(defer), -EDOM);
                EXPECT_EQ(vx_event_source_get_signal(nullptr), -EINVAL);
                vx_event_source_unref(defer);
        });
}

TEST(VxEventSignal, DeliveredWithItsInformation) {
        run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Recorder rec;
                OwnedEventSource s;
                ASSERT_EQ(vx_event_add_signal(e.get(), s.put(), SIGUSR1 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          0);
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);

                union sigval v = {};
                v.sival_int = 4711;
                // Unlike kill, sigqueue carries a value along, which arrives as ssi_int next to
                // the code SI_QUEUE and the sender's pid.
                ASSERT_EQ(sigqueue(getpid(), SIGUSR1, v), 0);
                run_event_until(e.get(), [&] { return !rec.signals.empty(); });
                ASSERT_EQ(rec.signals, std::vector<int>{SIGUSR1});
                EXPECT_EQ(rec.infos[0].ssi_code, SI_QUEUE);
                EXPECT_EQ(rec.infos[0].ssi_pid, static_cast<uint32_t>(getpid()));
                EXPECT_EQ(rec.infos[0].ssi_int, 4711);
                EXPECT_FALSE(is_pending(SIGUSR1));

                // Stays on for the next one.
                ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
                run_event_until(e.get(), [&] { return rec.signals.size() == 2; });
                EXPECT_EQ(rec.infos[1].ssi_code, SI_USER);
        });
}

// Signals of one priority come out of the kernel one per iteration; other priorities are read
// independently.
TEST(VxEventSignal, OneSignalPerPriorityAndIteration) {
        run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Recorder rec;
                OwnedEventSource a, b, c;
                ASSERT_EQ(vx_event_add_signal(e.get(), a.put(), SIGUSR1 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          0);
                ASSERT_EQ(vx_event_add_signal(e.get(), b.put(), SIGUSR2 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          0);
                ASSERT_EQ(
                        vx_event_add_signal(e.get(), c.put(), SIGHUP | VX_EVENT_SIGNAL_BLOCK, Recorder::callback, &rec),
                        0);
                // a and b keep the default priority and share one signalfd; c moves to a signalfd
                // of its own. Lower numbers are dispatched first, so SIGHUP at -10 wins although
                // it is sent last.
                ASSERT_EQ(vx_event_source_set_priority(c.get(), -10), 0);

                for (int sig : {SIGUSR1, SIGUSR2, SIGHUP})
                        ASSERT_EQ(kill(getpid(), sig), 0);

                // The better priority first; the other priority's signal was read in the same
                // iteration, the second signal of that priority was not.
                run_once(e.get());
                EXPECT_EQ(rec.signals, std::vector<int>{SIGHUP});
                // Each call gives 0 or 1, so a sum of 1 says that exactly one of the two was read,
                // without fixing which.
                EXPECT_EQ(vx_event_source_get_pending(a.get()) + vx_event_source_get_pending(b.get()), 1);
                EXPECT_TRUE(is_pending(SIGUSR1) || is_pending(SIGUSR2));

                // One callback per iteration: one for the source already marked pending, one for
                // the signal still in the kernel.
                run_once(e.get());
                run_once(e.get());
                ASSERT_EQ(rec.signals.size(), 3u);
                EXPECT_TRUE((rec.signals[1] == SIGUSR1 && rec.signals[2] == SIGUSR2) ||
                            (rec.signals[1] == SIGUSR2 && rec.signals[2] == SIGUSR1));
                EXPECT_FALSE(is_pending(SIGUSR1) || is_pending(SIGUSR2));
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
        });
}

// A source whose signal was read moves to another priority, or goes, before it is dispatched: the
// signals of the priority it left are read on.
TEST(VxEventSignal, APendingSourceThatMovesOrGoesLeavesItsPriorityReadable) {
        for (bool release : {false, true}) {
                SCOPED_TRACE(release ? "released" : "moved");
                run_in_child([release] {
                        OwnedEvent e;
                        ASSERT_EQ(vx_event_new(e.put()), 0);
                        Recorder rec;
                        vx_event_source *a = nullptr, *b = nullptr;
                        ASSERT_EQ(vx_event_add_signal(e.get(), &a, SIGUSR1 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                                      &rec),
                                  0);
                        ASSERT_EQ(vx_event_add_signal(e.get(), &b, SIGUSR2 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                                      &rec),
                                  0);
                        ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
                        ASSERT_EQ(kill(getpid(), SIGUSR2), 0);

                        // The kernel hands out the lower number first.
                        ASSERT_EQ(vx_event_prepare(e.get()), 0);
                        // Splitting the run into prepare, wait and dispatch opens the moment
                        // between reading a signal and calling its callback. Prepare gives 0 as
                        // nothing is due yet, wait gives 1 as a signal was read.
                        ASSERT_EQ(vx_event_wait(e.get(), 0), 1);
                        ASSERT_EQ(vx_event_source_get_pending(a), 1);
                        ASSERT_EQ(vx_event_source_get_pending(b), 0);
                        // Releasing a also unblocks SIGUSR1, whose default action would end the
                        // process, but by now the signal has been read out of the kernel. a takes
                        // the result of the unref because the unref at the end runs in both cases.
                        if (release)
                                a = vx_event_source_unref(a);
                        else
                                ASSERT_EQ(vx_event_source_set_priority(a, 5), 0);
                        // The result is 1 even when a is gone and no callback is left to run. If a
                        // was only moved, SIGUSR1 is delivered here.
                        ASSERT_EQ(vx_event_dispatch(e.get()), 1);

                        // SIGUSR2 still waits in the kernel; a priority that went on waiting for a
                        // to be dispatched would never read it.
                        run_event_until(e.get(), [&] {
                                return std::count(rec.signals.begin(), rec.signals.end(), SIGUSR2) == 1;
                        });
                        // A signal that was read goes down with its released source: it is neither
                        // delivered nor queued again.
                        EXPECT_EQ(std::count(rec.signals.begin(), rec.signals.end(), SIGUSR1), release ? 0 : 1);
                        vx_event_source_unref(a);
                        vx_event_source_unref(b);
                });
        }
}

// A source held back by its rate limit keeps the signal it took, and its priority's signalfd stays
// readable with the next signal: the loop sleeps until the window ends all the same, then hands out both.
TEST(VxEventSignal, ARateLimitedSourceLetsTheLoopSleep) {
        run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Recorder rec;
                OwnedEventSource a, b;
                ASSERT_EQ(vx_event_add_signal(e.get(), a.put(), SIGUSR1 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          0);
                ASSERT_EQ(vx_event_add_signal(e.get(), b.put(), SIGUSR2 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          0);
                ASSERT_EQ(vx_event_source_set_ratelimit(a.get(), 200 * USEC_PER_MSEC, 1), 0);

                ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
                run_once(e.get());
                ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
                // This returns 1 as well, though no callback runs: the limit is one per 200 ms, so
                // the iteration's work is to suspend a, which keeps the signal it has read.
                run_once(e.get());
                ASSERT_EQ(vx_event_source_is_ratelimited(a.get()), 1);
                EXPECT_EQ(rec.signals, std::vector<int>{SIGUSR1});

                ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
                int runs = 0;
                // UINT64_MAX sets no timeout, and the cap of 20 stops a loop that wakes without
                // progress. The three entries are the one recorded above, the held-back SIGUSR1
                // and SIGUSR2.
                for (; runs < 20 && rec.signals.size() < 3; runs++)
                        ASSERT_GE(vx_event_run(e.get(), UINT64_MAX), 0);
                // Ending the window and handing out two signals takes a few iterations. A loop
                // woken again and again by the readable signalfd would run into the cap instead.
                EXPECT_LE(runs, 4);
                EXPECT_EQ(rec.signals, (std::vector<int>{SIGUSR1, SIGUSR1, SIGUSR2}));
        });
}

TEST(VxEventSignal, MovedSourcesAreReadAtTheirNewPriority) {
        run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Recorder rec;
                OwnedEventSource a, b;
                ASSERT_EQ(vx_event_add_signal(e.get(), a.put(), SIGUSR1 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          0);
                ASSERT_EQ(vx_event_add_signal(e.get(), b.put(), SIGUSR2 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          0);
                ASSERT_EQ(vx_event_source_set_priority(b.get(), -1), 0);
                // Offline it only stores the priority; enabled again it reads there.
                ASSERT_EQ(vx_event_source_set_enabled(a.get(), VX_EVENT_OFF), 0);
                ASSERT_EQ(vx_event_source_set_priority(a.get(), -2), 0);
                ASSERT_EQ(vx_event_source_set_enabled(a.get(), VX_EVENT_ON), 0);

                // Sent in the opposite order to the expected one, so the priorities decide: a at
                // -2 goes before b at -1.
                ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
                ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
                run_once(e.get());
                run_once(e.get());
                EXPECT_EQ(rec.signals, (std::vector<int>{SIGUSR1, SIGUSR2}));

                // While off, its signal stays queued in the kernel.
                ASSERT_EQ(vx_event_source_set_enabled(a.get(), VX_EVENT_OFF), 0);
                // SIGUSR1 remains blocked while a is off; otherwise its default action would end
                // the process at this kill.
                ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                EXPECT_TRUE(is_pending(SIGUSR1));
                ASSERT_EQ(vx_event_source_set_enabled(a.get(), VX_EVENT_ON), 0);
                run_once(e.get());
                EXPECT_EQ(rec.signals.size(), 3u);
        });
}

TEST(VxEventSignal, WithoutCallbackTheLoopExitsWithTheUserdata) {
        run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                // The null slot leaves the source to the loop, so there is nothing to release
                // here. The userdata pointer is read back as an integer and becomes the exit code:
                // INT_TO_PTR(5) makes vx_event_loop return 5.
                ASSERT_EQ(
                        vx_event_add_signal(e.get(), nullptr, SIGUSR1 | VX_EVENT_SIGNAL_BLOCK, nullptr, INT_TO_PTR(5)),
                        0);
                ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
                EXPECT_EQ(vx_event_loop(e.get()), 5);
        });
}

// A forked child shares the signalfd with its parent: releasing its copy of a source there must not
// change what the parent reads.
TEST(VxEventSignal, ReleasedInAForkedChildTheParentStillReads) {
        run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Recorder rec;
                OwnedEventSource a, b;
                ASSERT_EQ(vx_event_add_signal(e.get(), a.put(), SIGUSR1 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          0);
                ASSERT_EQ(vx_event_add_signal(e.get(), b.put(), SIGUSR2 | VX_EVENT_SIGNAL_BLOCK, Recorder::callback,
                                              &rec),
                          0);

                // The fork comes after both sources exist, so that the child inherits the very
                // signalfd that the parent reads, mask included.
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        // Both descriptors refer to one open file, so taking SIGUSR2 out of the
                        // mask here would take it out for the parent too.
                        b.reset();
                        // The loop notices that it is used outside the process that made it and
                        // answers -ECHILD. The child reports that in its exit status and ends at
                        // once, so it never reaches the parent's checks below.
                        vxtest::exit_child(vx_event_get_state(e.get()) == -ECHILD ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

                // SIGUSR2 belongs to b, the source the child let go, so its arrival shows that the
                // shared mask is unchanged.
                ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
                run_event_until(e.get(), [&] { return !rec.signals.empty(); });
                EXPECT_EQ(rec.signals, std::vector<int>{SIGUSR2});
        });
}

} // namespace
