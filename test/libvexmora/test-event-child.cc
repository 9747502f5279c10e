// Child sources, watched by pidfd and by polling after SIGCHLD ("VEXMORA_PIDFD=0"): what they refuse,
// exit, stop and continue reports, the zombie the callback sees and the reaping after it, and owned
// processes killed and reaped with their source.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "event-run.h"
#include "event-util.h"
#include "fd-util.h"
#include "macro.h"
#include "pidref.h"
#include "pipe.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "signal-util.h"
#include "vexmora/vx-event.h"

namespace {

using vxtest::run_event_until;
using vxtest::run_in_child;

// Both modes are held to the same expectations by most tests below. Where they differ, as in
// whether a source has a pidfd at all, the test compares against this value.
enum class Watch { Pidfd, Polling };

const char *name(Watch w) {
        return w == Watch::Pidfd ? "pidfd" : "polling";
}

// Runs body in a forked child with SIGCHLD blocked and child sources watched as w says.
void with_children(Watch w, const std::function<void()> &body) {
        // Names the mode in the output of a failed expectation, since the same body runs once for
        // each.
        SCOPED_TRACE(name(w));
        run_in_child([w, body] {
                // Set inside the forked child and before body creates a loop, so the choice is in
                // place for the first child source and does not leak into the next mode of a
                // caller's loop.
                if (w == Watch::Polling) {
                        ASSERT_EQ(setenv("VEXMORA_PIDFD", "0", 1), 0);
                }
                // Without this the first child source would be refused with -EBUSY, as Refusals
                // shows. It also comes before body forks a Kid, so an early exit leaves its
                // SIGCHLD pending instead of having it dropped.
                ASSERT_EQ(sigprocmask_many(SIG_BLOCK, nullptr, SIGCHLD), 0);
                body();
        });
}

// A child that waits for a byte, then exits with 7; with stop set, it stops itself first.
struct Kid {
        pid_t pid = 0;
        // The write end of the kid's pipe. One byte through it lets the kid exit with 7; when the
        // last write end closes with no byte sent, its read() returns 0 and it exits with 8.
        OwnedFd go;
        // The constructor returns in the parent only, as the kid's branch ends in _exit(). It does
        // not wait for the kid: with stop set, the kid may still be on its way to the stop when
        // the parent goes on.
        explicit Kid(bool stop = false) {
                int p[2];
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                pid = fork();
                if (pid == 0) {
                        // The kid drops its own copy of the write end; holding it, it could not
                        // see the end of file once the parent's copy is closed.
                        close(p[1]);
                        if (stop)
                                raise(SIGSTOP);
                        char c;
                        // Status 7 thus shows that the byte arrived, and 8 that it did not.
                        // _exit() is used because the kid carries copies of the parent's stdio
                        // buffers and exit handlers, which must not run twice.
                        _exit(read(p[0], &c, 1) == 1 ? 7 : 8);
                }
                close(p[0]);
                go.reset(p[1]);
        }
        // The byte waits in the pipe's buffer, so this may be called before the kid has reached
        // its read().
        void release() { EXPECT_EQ(write(go.get(), "x", 1), 1); }
};

// Looks without touching: WNOWAIT leaves the zombie in place. For a child that still runs,
// waitid() with WNOHANG also returns 0 but leaves si_pid at 0, so it is the comparison with pid
// that tells the two apart. For a reaped child the call fails.
bool is_zombie_of_ours(pid_t pid) {
        siginfo_t si = {};
        return waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

// True only if somebody else has reaped the child already. Without WNOWAIT this call takes a
// zombie itself and returns false, so a second call would then return true: ask once, at the point
// where the reaping is due. A child that still runs gives false too.
bool is_reaped(pid_t pid) {
        siginfo_t si = {};
        return waitid(P_PID, pid, &si, WEXITED | WNOHANG) < 0 && errno == ECHILD;
}

// The userdata of a child source. It is declared before the source in each test, so that it is
// destroyed after it.
struct Reports {
        std::vector<siginfo_t> seen;
        // Optional; run last in the callback, with the report already in seen. Tests use it to act
        // while the source is being dispatched.
        std::function<void(vx_event_source *, const siginfo_t *)> action;
        // Stays false unless a normal exit was reported, so a child ended by a signal does not set
        // it.
        bool zombie_in_callback = false;

        // Stores a copy of the report, since tests look at seen after the dispatch is over, then
        // checks for the zombie and runs the action.
        static int callback(vx_event_source *s, const siginfo_t *si, void *userdata) {
                auto *r = static_cast<Reports *>(userdata);
                r->seen.push_back(*si);
                // This has to be asked from within the callback: once it returns, the child is
                // reaped and there is no zombie left to see.
                if (si->si_code == CLD_EXITED)
                        r->zombie_in_callback = is_zombie_of_ours(si->si_pid);
                if (r->action)
                        r->action(s, si);
                return 0;
        }
};

// Not run through with_children(), because the first refusal needs SIGCHLD unblocked.
TEST(VxEventChild, Refusals) {
        run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Kid kid;

                // SIGCHLD must be blocked for the first child source.
                EXPECT_EQ(vx_event_add_child(e.get(), nullptr, kid.pid, WEXITED, nullptr, nullptr), -EBUSY);
                // Blocked from here on, so that the refusals below come from their arguments and
                // not from the signal mask.
                ASSERT_EQ(sigprocmask_many(SIG_BLOCK, nullptr, SIGCHLD), 0);

                // None of these names one child of ours: to waitpid(), -1 and 0 stand for groups
                // of children, and 1 is init.
                for (pid_t pid : {-1, 0, 1})
                        EXPECT_EQ(vx_event_add_child(e.get(), nullptr, pid, WEXITED, nullptr, nullptr), -EINVAL);
                // The first two name no state to wait for. The third names a valid one, but
                // WNOWAIT is refused beside it.
                for (int options : {0, WNOHANG, WEXITED | WNOWAIT})
                        EXPECT_EQ(vx_event_add_child(e.get(), nullptr, kid.pid, options, nullptr, nullptr), -EINVAL);
                EXPECT_EQ(vx_event_add_child_pidfd(e.get(), nullptr, -1, WEXITED, nullptr, nullptr), -EBADF);
                // An open descriptor that is no pidfd gives -ENOTTY, unlike the -1 above, which is
                // no descriptor at all and gives -EBADF.
                int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
                EXPECT_EQ(vx_event_add_child_pidfd(e.get(), nullptr, null, WEXITED, nullptr, nullptr), -ENOTTY);
                close(null);

                OwnedEventSource s;
                // With this source in place the kid is taken. A second source is refused with
                // -EBUSY whatever its options are, and also when it comes by a pidfd, so the check
                // goes by process and not by the way it was named.
                ASSERT_EQ(vx_event_add_child(e.get(), s.put(), kid.pid, WEXITED, nullptr, nullptr), 0);
                EXPECT_EQ(vx_event_add_child(e.get(), nullptr, kid.pid, WEXITED | WSTOPPED, nullptr, nullptr), -EBUSY);
                OwnedFd pidfd{pidfd_open(kid.pid, 0)};
                EXPECT_EQ(vx_event_add_child_pidfd(e.get(), nullptr, pidfd.get(), WEXITED, nullptr, nullptr), -EBUSY);

                pid_t pid = 0;
                EXPECT_EQ(vx_event_source_get_child_pid(s.get(), &pid), 0);
                EXPECT_EQ(pid, kid.pid);
                EXPECT_EQ(vx_event_source_get_child_pid(s.get(), nullptr), -EINVAL);
                // Questions that do not fit a child source give -EDOM, while the null pointer
                // above, a fault in the argument, gives -EINVAL.
                EXPECT_EQ(vx_event_source_get_signal(s.get()), -EDOM);
                EXPECT_EQ(vx_event_source_get_ratelimit(s.get(), nullptr, nullptr), -EDOM);
                // Signal 0, which kill() takes as a probe, is refused here; _NSIG is one past the
                // highest signal number.
                EXPECT_EQ(vx_event_source_send_child_signal(s.get(), 0, nullptr, 0), -EINVAL);
                EXPECT_EQ(vx_event_source_send_child_signal(s.get(), _NSIG, nullptr, 0), -EINVAL);

                // The other way round: the calls for child sources answer -EDOM on a source of
                // another type.
                OwnedEventSource defer;
                ASSERT_EQ(vx_event_add_defer(e.get(), defer.put(), nullptr, nullptr), 0);
                EXPECT_EQ(vx_event_source_get_child_pid(defer.get(), &pid), -EDOM);
                EXPECT_EQ(vx_event_source_get_child_pidfd(defer.get()), -EDOM);
                EXPECT_EQ(vx_event_source_set_child_process_own(defer.get(), 1), -EDOM);
                EXPECT_EQ(vx_event_source_send_child_signal(defer.get(), SIGTERM, nullptr, 0), -EDOM);

                // Taken out again, the kid ends on its own.
                s.reset();
                kid.release();
                // Getting the PID back here shows that the release of a source which does not own
                // its process left the kid unreaped.
                ASSERT_EQ(waitpid(kid.pid, nullptr, 0), kid.pid);
        });
}

// An exit, whether it happens before or after the source is added: the callback sees the zombie,
// which is reaped once the callback returns.
TEST(VxEventChild, ExitReportedWithTheZombieReapedAfterTheCallback) {
        // Four runs: each way of watching with the exit before and after the source is added.
        for (Watch w : {Watch::Pidfd, Watch::Polling})
                for (bool early : {false, true})
                        with_children(w, [w, early] {
                                SCOPED_TRACE(early ? "exited before the source" : "exits later");
                                OwnedEvent e;
                                ASSERT_EQ(vx_event_new(e.put()), 0);
                                Kid kid;
                                if (early) {
                                        kid.release();
                                        siginfo_t si = {};
                                        // Blocks until the kid has exited, so the early case does
                                        // not depend on timing. WNOWAIT leaves the zombie for the
                                        // source to find; without it the source would be given a
                                        // PID that is no longer our child.
                                        ASSERT_EQ(waitid(P_PID, kid.pid, &si, WEXITED | WNOWAIT), 0);
                                }

                                Reports rep;
                                // Runs while the zombie still exists, so -ESRCH here is the
                                // source's own answer: kill() with that PID would still succeed.
                                rep.action = [](vx_event_source *s, const siginfo_t *) {
                                        // Its PID may belong to another process once it ended.
                                        EXPECT_EQ(vx_event_source_send_child_signal(s, SIGTERM, nullptr, 0), -ESRCH);
                                };
                                OwnedEventSource s;
                                ASSERT_EQ(
                                        vx_event_add_child(e.get(), s.put(), kid.pid, WEXITED, Reports::callback, &rep),
                                        0);
                                // Added by PID, the source has a pidfd of its own in one mode and
                                // none in the other. Both sides are booleans, so this fails if a
                                // mode silently falls back to the other.
                                EXPECT_EQ(vx_event_source_get_child_pidfd(s.get()) >= 0, w == Watch::Pidfd);
                                if (w == Watch::Polling) {
                                        EXPECT_EQ(vx_event_source_get_child_pidfd(s.get()), -EOPNOTSUPP);
                                }
                                if (!early)
                                        kid.release();

                                run_event_until(e.get(), [&] { return !rep.seen.empty(); });
                                // run_event_until() stops at the first report, so more than one
                                // here would mean a doubled report.
                                ASSERT_EQ(rep.seen.size(), 1u);
                                EXPECT_EQ(rep.seen[0].si_pid, kid.pid);
                                EXPECT_EQ(rep.seen[0].si_code, CLD_EXITED);
                                EXPECT_EQ(rep.seen[0].si_status, 7);
                                EXPECT_TRUE(rep.zombie_in_callback);
                                // The test has not waited for the kid without WNOWAIT, so the
                                // reaping checked here was done by the loop. It must be done by
                                // the time the loop returns, not at some later iteration.
                                EXPECT_TRUE(is_reaped(kid.pid));

                                // Oneshot: off after the report.
                                EXPECT_EQ(vx_event_source_get_enabled(s.get(), nullptr), 0);
                        });
}

// A source left on after its child ended and was reaped has nothing more to report: the loop goes on
// without errors and without waking for it.
TEST(VxEventChild, AnEndedChildLeftOnStaysQuiet) {
        for (Watch w : {Watch::Pidfd, Watch::Polling})
                with_children(w, [] {
                        OwnedEvent e;
                        ASSERT_EQ(vx_event_new(e.put()), 0);
                        Kid kid;
                        Reports rep;
                        OwnedEventSource s;
                        ASSERT_EQ(vx_event_add_child(e.get(), s.put(), kid.pid, WEXITED, Reports::callback, &rep), 0);
                        // Registered afresh as ON, not as the oneshot it was made.
                        ASSERT_EQ(vx_event_source_set_enabled(s.get(), VX_EVENT_OFF), 0);
                        // ON, unlike the oneshot default, does not switch the source off after its
                        // report. The silence checked below must then come from the loop knowing
                        // that the child is gone.
                        ASSERT_EQ(vx_event_source_set_enabled(s.get(), VX_EVENT_ON), 0);
                        kid.release();
                        run_event_until(e.get(), [&] { return !rep.seen.empty(); });
                        EXPECT_TRUE(is_reaped(kid.pid));

                        // A pidfd of an ended process stays readable, so a source still watched
                        // through it would wake the loop each time. A result of 0 means that
                        // nothing was dispatched, and no error either.
                        for (int i = 0; i < 3; i++)
                                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                        EXPECT_EQ(rep.seen.size(), 1u);
                        // Still on: the quiet runs above are not explained by the source having
                        // been disabled.
                        EXPECT_EQ(vx_event_source_get_enabled(s.get(), nullptr), 1);
                });
}

// Stops and continues are polled for in both modes; each report is taken out of the kernel's queue,
// and the exit comes last.
TEST(VxEventChild, StopContinueAndExitReports) {
        for (Watch w : {Watch::Pidfd, Watch::Polling})
                with_children(w, [] {
                        OwnedEvent e;
                        ASSERT_EQ(vx_event_new(e.put()), 0);
                        // The stop may come before or after the source is added; the test does not
                        // wait for it, as both have to be reported.
                        Kid kid(true);

                        Reports rep;
                        // The action drives the kid through its states. The stop report sends
                        // SIGCONT, the continue report releases the byte, and the kid then exits
                        // with 7. A report that goes missing leaves the kid where it is, and the
                        // exit does not come.
                        rep.action = [&kid](vx_event_source *s, const siginfo_t *si) {
                                if (si->si_code == CLD_STOPPED) {
                                        siginfo_t again = {};
                                        // Asked before SIGCONT is sent, as a child that runs again
                                        // has no stop to report in any case. waitid() returns 0
                                        // with si_pid still 0 when nothing is queued, which shows
                                        // that the loop consumed the stop and did not merely look
                                        // at it.
                                        EXPECT_EQ(waitid(P_PID, kid.pid, &again, WSTOPPED | WNOHANG | WNOWAIT), 0);
                                        EXPECT_EQ(again.si_pid, 0) << "the stop report is still queued";
                                        EXPECT_EQ(vx_event_source_send_child_signal(s, SIGCONT, nullptr, 0), 0);
                                } else if (si->si_code == CLD_CONTINUED)
                                        kid.release();
                        };
                        OwnedEventSource s;
                        ASSERT_EQ(vx_event_add_child(e.get(), s.put(), kid.pid, WEXITED | WSTOPPED | WCONTINUED,
                                                     Reports::callback, &rep),
                                  0);
                        // A child source starts as a oneshot and would be switched off after the
                        // stop report.
                        ASSERT_EQ(vx_event_source_set_enabled(s.get(), VX_EVENT_ON), 0);

                        run_event_until(e.get(),
                                        [&] { return !rep.seen.empty() && rep.seen.back().si_code == CLD_EXITED; });
                        std::vector<int> codes;
                        for (const siginfo_t &si : rep.seen)
                                codes.push_back(si.si_code);
                        // Compares the whole sequence, so a state reported twice fails just as one
                        // left out.
                        EXPECT_EQ(codes, (std::vector<int>{CLD_STOPPED, CLD_CONTINUED, CLD_EXITED}));
                        // si_status depends on si_code: for a stop it holds the signal, for an
                        // exit the exit code.
                        EXPECT_EQ(rep.seen[0].si_status, SIGSTOP);
                        EXPECT_EQ(rep.seen.back().si_status, 7);
                        EXPECT_TRUE(rep.zombie_in_callback);
                        EXPECT_TRUE(is_reaped(kid.pid));
                });
}

// An owned process that still runs is killed and reaped with its source; one not owned is left be.
TEST(VxEventChild, OwnedProcessKilledAndReapedOnRelease) {
        for (Watch w : {Watch::Pidfd, Watch::Polling})
                with_children(w, [] {
                        OwnedEvent e;
                        ASSERT_EQ(vx_event_new(e.put()), 0);
                        // Each round has its own kid on the same loop, so the second also shows
                        // that the loop still takes child sources after the first was released.
                        for (bool own : {false, true}) {
                                SCOPED_TRACE(own ? "owned" : "not owned");
                                Kid kid; // never released: it ends only when killed
                                // A plain pointer, as the test has to drop the last reference at
                                // an exact point, before the kid is looked at.
                                vx_event_source *s = nullptr;
                                ASSERT_EQ(vx_event_add_child(e.get(), &s, kid.pid, WEXITED, nullptr, nullptr), 0);
                                EXPECT_EQ(vx_event_source_get_child_process_own(s), 0);
                                ASSERT_EQ(vx_event_source_set_child_process_own(s, own), 0);
                                EXPECT_EQ(vx_event_source_get_child_process_own(s), own);
                                // Nothing runs the loop after this, so for an owned process both
                                // the kill and the reaping have to be finished when the call
                                // returns.
                                vx_event_source_unref(s);

                                if (own) {
                                        EXPECT_TRUE(is_reaped(kid.pid));
                                        continue;
                                }
                                // Signal 0 only asks whether the process exists, and a zombie
                                // exists too. The proof that the kid was left alone is its exit
                                // status 7 below; a killed one would fail WIFEXITED().
                                EXPECT_EQ(kill(kid.pid, 0), 0);
                                kid.release();
                                int status = 0;
                                ASSERT_EQ(waitpid(kid.pid, &status, 0), kid.pid);
                                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
                        }
                });
}

// The pidfd given stays the caller's unless handed over; references add by pidfd or by PID.
TEST(VxEventChild, PidfdsAndProcessReferences) {
        // Only in pidfd mode, as the test compares descriptors that a polled source does not have.
        with_children(Watch::Pidfd, [] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Kid kid;
                int pidfd = pidfd_open(kid.pid, 0);
                ASSERT_GE(pidfd, 0);

                vx_event_source *s = nullptr;
                ASSERT_EQ(vx_event_add_child_pidfd(e.get(), &s, pidfd, WEXITED, nullptr, nullptr), 0);
                // The same number, not a duplicate: the caller has to keep it open for as long as
                // the source lives, unless it hands it over.
                EXPECT_EQ(vx_event_source_get_child_pidfd(s), pidfd);
                EXPECT_EQ(vx_event_source_get_child_pidfd_own(s), 0);
                pid_t pid = 0;
                EXPECT_EQ(vx_event_source_get_child_pid(s, &pid), 0);
                EXPECT_EQ(pid, kid.pid);
                s = vx_event_source_unref(s);
                // F_GETFD fails on a closed descriptor, so success shows that the release left the
                // pidfd open.
                EXPECT_GE(fcntl(pidfd, F_GETFD), 0);

                // The same process can be added again, since the source that held it is gone;
                // while it lived this would give -EBUSY.
                ASSERT_EQ(vx_event_add_child_pidfd(e.get(), &s, pidfd, WEXITED, nullptr, nullptr), 0);
                ASSERT_EQ(vx_event_source_set_child_pidfd_own(s, 1), 0);
                s = vx_event_source_unref(s);
                // Handed over, the descriptor was closed with the source. The check comes straight
                // after the release, before another open could take the number.
                EXPECT_LT(fcntl(pidfd, F_GETFD), 0);

                PidRef ref = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&ref, kid.pid), 0);
                PidRefGuard g{&ref};
                ASSERT_EQ(event_add_child_pidref(e.get(), &s, &ref, WEXITED, nullptr, nullptr), 0);
                // The reference's own pidfd is used, not a copy, so the source is released below
                // while ref still holds it.
                EXPECT_EQ(vx_event_source_get_child_pidfd(s), ref.fd);
                s = vx_event_source_unref(s);

                // With no usable descriptor in the reference, the source is added by the PID
                // alone.
                PidRef bare = {.pid = kid.pid, .fd = -EBADF, .pidfd_id = 0};
                ASSERT_EQ(event_add_child_pidref(e.get(), &s, &bare, WEXITED, nullptr, nullptr), 0);
                EXPECT_EQ(vx_event_source_get_child_pid(s, &pid), 0);
                EXPECT_EQ(pid, kid.pid);
                s = vx_event_source_unref(s);

                // Another system's process number says nothing about ours.
                PidRef remote = {.pid = kid.pid, .fd = -EREMOTE, .pidfd_id = 0};
                PidRef unset = PIDREF_NULL;
                EXPECT_EQ(event_add_child_pidref(e.get(), &s, &remote, WEXITED, nullptr, nullptr), -EREMOTE);
                EXPECT_EQ(event_add_child_pidref(e.get(), &s, &unset, WEXITED, nullptr, nullptr), -ESRCH);
                EXPECT_EQ(event_add_child_pidref(e.get(), &s, nullptr, WEXITED, nullptr, nullptr), -ESRCH);
                // s was null after the last release, so this shows that the three refused calls
                // stored nothing in it.
                EXPECT_EQ(s, nullptr);

                kid.release();
                // The kid has outlived each source made for it: none of the releases, not even the
                // one that closed the pidfd, ended or reaped it.
                ASSERT_EQ(waitpid(kid.pid, nullptr, 0), kid.pid);
        });
}

// Signals sent through the source: by pidfd, with the caller's flags, or by PID with the information
// queued, where flags have no meaning.
TEST(VxEventChild, SendChildSignal) {
        for (Watch w : {Watch::Pidfd, Watch::Polling})
                with_children(w, [w] {
                        OwnedEvent e;
                        ASSERT_EQ(vx_event_new(e.put()), 0);
                        Kid kid;
                        OwnedEventSource s;
                        ASSERT_EQ(vx_event_add_child(e.get(), s.put(), kid.pid, WEXITED, nullptr, nullptr), 0);

                        // Flags are the kernel's to judge; without a pidfd there is nothing to take them.
                        EXPECT_EQ(vx_event_source_send_child_signal(s.get(), SIGTERM, nullptr, 0x40000000),
                                  w == Watch::Pidfd ? -EINVAL : -EOPNOTSUPP);

                        // The kernel takes such an information block from one process for another
                        // only with a negative si_code such as SI_QUEUE, and pidfd_send_signal()
                        // also wants si_signo to match the signal sent.
                        siginfo_t si = {};
                        si.si_signo = SIGTERM;
                        si.si_code = SI_QUEUE;
                        si.si_pid = getpid();
                        si.si_uid = getuid();
                        ASSERT_EQ(vx_event_source_send_child_signal(s.get(), SIGTERM, &si, 0), 0);
                        int status = 0;
                        // The loop is not run in this test, so the child source does not reap the
                        // kid first and waitpid() gets the status.
                        ASSERT_EQ(waitpid(kid.pid, &status, 0), kid.pid);
                        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
                });
}

// A SIGCHLD signal source at another priority reads SIGCHLD through its own signalfd; polled child
// sources still hear of their children.
TEST(VxEventChild, SigchldSourceAtAnotherPriority) {
        // Only polled sources depend on SIGCHLD, so only they could lose it to another reader.
        with_children(Watch::Polling, [] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                int sigchld = 0;
                OwnedEventSource sig;
                ASSERT_EQ(vx_event_add_signal(
                                  e.get(), sig.put(), SIGCHLD,
                                  [](vx_event_source *, const struct signalfd_siginfo *, void *u) {
                                          ++*static_cast<int *>(u);
                                          return 0;
                                  },
                                  &sigchld),
                          0);
                // The child source below keeps the default priority, which puts the two apart.
                ASSERT_EQ(vx_event_source_set_priority(sig.get(), -5), 0);

                Kid kid;
                Reports rep;
                OwnedEventSource s;
                ASSERT_EQ(vx_event_add_child(e.get(), s.put(), kid.pid, WEXITED, Reports::callback, &rep), 0);
                // Uses up the look that a new source gets while the kid still runs. The exit can
                // then be found only because SIGCHLD makes the loop look again.
                EXPECT_EQ(vx_event_run(e.get(), 0), 0); // the first look finds nothing yet
                kid.release();

                // Waits for both: one arriving SIGCHLD has to count for the signal source and also
                // lead to the child's report.
                run_event_until(e.get(), [&] { return sigchld > 0 && !rep.seen.empty(); });
                EXPECT_EQ(rep.seen[0].si_code, CLD_EXITED);
                EXPECT_TRUE(is_reaped(kid.pid));

                // The child source gone, SIGCHLD is still the signal source's.
                s.reset();
                // This kid has no child source. Its SIGCHLD must raise the count to 2, and the
                // test has to reap it itself.
                Kid other;
                other.release();
                run_event_until(e.get(), [&] { return sigchld > 1; });
                ASSERT_EQ(waitpid(other.pid, nullptr, 0), other.pid);
        });
}

// An edge-triggered source that becomes ready while the loop looks for what outranks the children it just
// found is left unprocessed in that look; the kernel reports such a source once, so the loop must have it
// reported again. The readiness comes while the loop's waitid() for the child is held.
TEST(VxEventChild, EdgeTriggeredReadinessLeftUnprocessedIsReportedAgain) {
        with_children(Watch::Polling, [] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                vxtest::Pipe p;
                // Counts callback runs, not bytes: the callback leaves the byte in the pipe. With
                // EPOLLET that alone does not bring a second report.
                int reads = 0;
                OwnedEventSource io;
                ASSERT_EQ(vx_event_add_io(
                                  e.get(), io.put(), p.r.get(), EPOLLIN | EPOLLET,
                                  [](vx_event_source *, int, uint32_t, void *u) {
                                          ++*static_cast<int *>(u);
                                          return 0;
                                  },
                                  &reads),
                          0);

                Kid kid(/* stop= */ true);
                siginfo_t si = {};
                // Waits until the kid has really stopped but leaves the report queued, so that the
                // single iteration below is sure to find it.
                ASSERT_EQ(waitid(P_PID, kid.pid, &si, WSTOPPED | WNOWAIT), 0) << strerror(errno);
                Reports rep;
                OwnedEventSource child;
                ASSERT_EQ(
                        vx_event_add_child(e.get(), child.put(), kid.pid, WEXITED | WSTOPPED, Reports::callback, &rep),
                        0);
                // Better than the I/O source at its default priority, so the stop outranks the
                // pipe.
                ASSERT_EQ(vx_event_source_set_priority(child.get(), -10), 0);

                // Selects waitid() calls by argument 3, counted from 0, which is their options.
                // Installed only after the test's own waitid() above, whose options differ as
                // well, so the call held is the loop's look at the child.
                int listener = vxtest::install_seccomp_listener(SYS_waitid, 3, WNOHANG | WEXITED | WSTOPPED | WNOWAIT);
                ASSERT_GE(listener, 0) << strerror(-listener);
                // Serves one held call: it writes the byte to the pipe and then lets waitid() go
                // on. A second thread is needed because the loop's thread is blocked in that call.
                std::thread server{[&] {
                        EXPECT_EQ(vxtest::serve_seccomp_call(listener,
                                                             [&](const vxtest::SeccompCall &) {
                                                                     p.put();
                                                                     return vxtest::kSeccompCallContinue;
                                                             }),
                                  0);
                }};
                // A result of 1 stands for the child's dispatch. The pipe was empty when the
                // iteration began and became ready in the middle of it.
                EXPECT_EQ(vx_event_run(e.get(), 0), 1);
                server.join();
                ASSERT_EQ(rep.seen.size(), 1u);
                EXPECT_EQ(rep.seen[0].si_code, CLD_STOPPED);
                EXPECT_EQ(reads, 0) << "outranked in that iteration";
                // Up to three iterations, as one may only gather the event and dispatch nothing.
                // No more bytes are written, so a readiness dropped in the first iteration would
                // leave reads at 0.
                for (int i = 0; i < 3 && reads == 0; i++)
                        ASSERT_GE(vx_event_run(e.get(), 0), 0);
                EXPECT_EQ(reads, 1);

                // Released before the kill, so that the end of the kid is left to waitpid().
                // SIGKILL ends a stopped process without a SIGCONT.
                child.reset();
                EXPECT_EQ(kill(kid.pid, SIGKILL), 0);
                EXPECT_EQ(waitpid(kid.pid, nullptr, 0), kid.pid);
        });
}

} // namespace
