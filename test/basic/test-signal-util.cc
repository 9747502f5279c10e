// Signal names and numbers.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>

#include "death-text.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "signal-util.h"

namespace {

// Three kinds of result are covered: a bare name without "SIG", an offset from RTMIN for realtime
// signals, and the plain decimal number for anything else, including 0 and negative values.
TEST(SignalToString, NamesFormattedFormsAndNumbers) {
        EXPECT_STREQ(signal_to_string(SIGHUP), "HUP");
        EXPECT_STREQ(signal_to_string(SIGSTKFLT), "STKFLT");
        EXPECT_STREQ(signal_to_string(SIGSYS), "SYS");
        EXPECT_STREQ(signal_to_string(0), "0");
        // 32 has no name although the kernel counts it as realtime: the C library keeps the first
        // realtime signals for itself, so SIGRTMIN starts above it.
        EXPECT_STREQ(signal_to_string(32), "32");
        EXPECT_STREQ(signal_to_string(-3), "-3");
        EXPECT_STREQ(signal_to_string(SIGRTMIN), "RTMIN+0");
        // With a std::string on one side the texts are compared, not the pointers. With SIGRTMIN
        // 34 and SIGRTMAX 64 this expects "RTMIN+30", and the next line expects "65".
        EXPECT_EQ(signal_to_string(SIGRTMAX), "RTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN));
        EXPECT_EQ(signal_to_string(SIGRTMAX + 1), std::to_string(SIGRTMAX + 1));
}

TEST(SignalToString, EveryTableNameParsesBackWithAndWithoutPrefix) {
        // Signals 1 to 31 have fixed names, and each must survive the round trip in both
        // spellings.
        for (int sig = 1; sig < 32; sig++) {
                std::string name = signal_to_string(sig);
                EXPECT_EQ(signal_from_string(name.c_str()), sig) << name;
                EXPECT_EQ(signal_from_string(("SIG" + name).c_str()), sig) << name;
        }
        // Starts at SIGRTMIN and so leaves out the numbers reserved by the C library. Here the
        // "RTMIN+n" form is what gets parsed back.
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
                EXPECT_EQ(signal_from_string(signal_to_string(sig)), sig);
}

TEST(SignalToString, FormattedResultsArePerThread) {
        const char *mine = signal_to_string(SIGRTMIN + 1);
        // The other thread formats a different signal while mine is still held. With one buffer
        // for all threads, mine would now read "RTMIN+2"; join() makes sure that the write has
        // happened before the check.
        std::thread([] { EXPECT_STREQ(signal_to_string(SIGRTMIN + 2), "RTMIN+2"); }).join();
        EXPECT_STREQ(mine, "RTMIN+1");
}

TEST(SignalFromString, AcceptedAndRefusedTexts) {
        struct Case {
                const char *text;
                int expected;
        };
        // A number that parses but is no signal gives -ERANGE (0, 65, -1), while text that is
        // neither number nor name gives -EINVAL. Names are case-sensitive, an offset needs its
        // sign and digits, and RTMIN takes only "+" and RTMAX only "-".
        const Case cases[] = {
                {"SIGTERM", SIGTERM}, {"TERM", SIGTERM},    {"15", 15},
                {"64", 64},           {"0", -ERANGE},       {"65", -ERANGE},
                {"-1", -ERANGE},      {"SIGSTKFLT", 16},    {"term", -EINVAL},
                {"SIGterm", -EINVAL}, {"sigterm", -EINVAL}, {"SIG", -EINVAL},
                {"", -EINVAL},        {"FOO", -EINVAL},     {"SIGRTMIN3", -EINVAL},
                {"RTMAX+1", -EINVAL}, {"RTMIN+", -EINVAL},  {"RTMIN-1", -EINVAL},
        };
        for (const Case &c : cases)
                EXPECT_EQ(signal_from_string(c.text), c.expected) << c.text;
        EXPECT_EQ(signal_from_string(nullptr), -EINVAL);
}

TEST(SignalFromString, RealtimeOffsetsFollowTheRuntimeRange) {
        // Computed at run time because SIGRTMIN and SIGRTMAX are not constants in the C library.
        // With 34 and 64 the span is 30: "RTMIN+30" is the last valid offset, and "RTMIN+31" would
        // be 65.
        const int span = SIGRTMAX - SIGRTMIN;
        EXPECT_EQ(signal_from_string("RTMIN"), SIGRTMIN);
        EXPECT_EQ(signal_from_string("SIGRTMIN"), SIGRTMIN);
        EXPECT_EQ(signal_from_string("RTMIN+0"), SIGRTMIN);
        EXPECT_EQ(signal_from_string("SIGRTMIN+3"), SIGRTMIN + 3);
        EXPECT_EQ(signal_from_string(("RTMIN+" + std::to_string(span)).c_str()), SIGRTMAX);
        EXPECT_EQ(signal_from_string(("RTMIN+" + std::to_string(span + 1)).c_str()), -ERANGE);
        EXPECT_EQ(signal_from_string("RTMAX"), SIGRTMAX);
        EXPECT_EQ(signal_from_string("RTMAX-0"), SIGRTMAX);
        EXPECT_EQ(signal_from_string("RTMAX-2"), SIGRTMAX - 2);
        EXPECT_EQ(signal_from_string(("RTMAX-" + std::to_string(span)).c_str()), SIGRTMIN);
        // One step below SIGRTMIN is refused even though the resulting number, 33 in that example,
        // is a positive one.
        EXPECT_EQ(signal_from_string(("RTMAX-" + std::to_string(span + 1)).c_str()), -ERANGE);
}

TEST(ResetSignals, HandlersBackToDefaultAndMaskEmptied) {
        vxtest::run_in_child([] {
                // SIGUSR1 gets a real handler and the two others are ignored, so the reset has to
                // undo both kinds of action.
                struct sigaction sa = {};
                sa.sa_handler = [](int) {};
                ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
                ASSERT_EQ(sigaction(SIGTERM, &sigaction_ignore, nullptr), 0);
                // The highest signal number is the top bit of the masks /proc shows.
                ASSERT_EQ(sigaction(SIGRTMAX, &sigaction_ignore, nullptr), 0);
                sigset_t ss;
                sigemptyset(&ss);
                sigaddset(&ss, SIGUSR2);
                ASSERT_EQ(sigprocmask(SIG_BLOCK, &ss, nullptr), 0);

                // The C library refuses its own signals with EINVAL: that is not a failure.
                EXPECT_EQ(reset_all_signal_handlers(), 0);
                EXPECT_EQ(reset_signal_mask(), 0);

                for (int sig : {SIGUSR1, SIGTERM, SIGRTMAX}) {
                        struct sigaction now = {};
                        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
                        EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
                        // SIGUSR1 was installed without flags, so finding SA_RESTART shows that
                        // the reset wrote a new action.
                        EXPECT_TRUE(now.sa_flags & SA_RESTART) << sig;
                }
                sigset_t blocked;
                // With a null set the mask is only read; the first argument then has no effect.
                ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &blocked), 0);
                EXPECT_FALSE(sigismember(&blocked, SIGUSR2));
        });
}

TEST(SignalSets, ManyAtOnceAndTheFirstErrorAfterAll) {
        sigset_t ss;
        sigemptyset(&ss);
        // A 0 in the list is skipped and is not an error, so callers can pass 0 for a signal they
        // don't want.
        EXPECT_EQ(sigset_add_many(&ss, SIGUSR1, 0, SIGUSR2), 0);
        EXPECT_TRUE(sigismember(&ss, SIGUSR1) && sigismember(&ss, SIGUSR2));

        // A bad number does not stop the list.
        sigemptyset(&ss);
        // 200 is above the highest signal number. The error is kept and returned at the end, after
        // SIGHUP has been added too.
        EXPECT_EQ(sigset_add_many(&ss, SIGTERM, 200, SIGHUP), -EINVAL);
        EXPECT_TRUE(sigismember(&ss, SIGTERM) && sigismember(&ss, SIGHUP));
}

TEST(SignalSetsDeathTest, NullSet) {
        // Uses the internal form, where the closing -1 is written by hand.
        EXPECT_DEATH(sigset_add_many_internal(nullptr, SIGTERM, -1), vxtest::assertion_failed("ss"));
}

TEST(SignalMask, BlockManyAndAskWhatIsBlocked) {
        vxtest::run_in_child([] {
                EXPECT_EQ(signal_is_blocked(SIGUSR1), 0);
                sigset_t old;
                ASSERT_EQ(sigprocmask_many(SIG_BLOCK, &old, SIGUSR1, SIGUSR2), 0);
                // old holds the mask from before the call, so SIGUSR1 isn't in it yet.
                EXPECT_FALSE(sigismember(&old, SIGUSR1));
                EXPECT_EQ(signal_is_blocked(SIGUSR1), 1);
                EXPECT_EQ(signal_is_blocked(SIGUSR2), 1);
                EXPECT_EQ(signal_is_blocked(SIGTERM), 0);
                EXPECT_EQ(signal_is_blocked(0), -EINVAL);
                // _NSIG is one past the highest signal, the first number that must be refused.
                EXPECT_EQ(signal_is_blocked(_NSIG), -EINVAL);

                // One bad number: the mask stays as it is.
                EXPECT_EQ(sigprocmask_many(SIG_UNBLOCK, nullptr, SIGUSR1, 200), -EINVAL);
                // Unlike sigset_add_many, which keeps the good signals, changing the mask is all
                // or nothing: SIGUSR1 was valid in that call and still stays blocked.
                EXPECT_EQ(signal_is_blocked(SIGUSR1), 1);
                EXPECT_EQ(sigprocmask_many(SIG_UNBLOCK, nullptr, SIGUSR1), 0);
                EXPECT_EQ(signal_is_blocked(SIGUSR1), 0);
                EXPECT_EQ(signal_is_blocked(SIGUSR2), 1);
        });
}

// The mask is the calling thread's own.
TEST(SignalMask, BlockedIsPerThread) {
        vxtest::run_in_child([] {
                ASSERT_EQ(sigprocmask_many(SIG_BLOCK, nullptr, SIGUSR1), 0);
                // A new thread inherits the mask of its creator, so SIGUSR1 is blocked here at
                // first and the unblocking is a real change. It must not reach back to the thread
                // that started it.
                std::thread([] {
                        ASSERT_EQ(sigprocmask_many(SIG_UNBLOCK, nullptr, SIGUSR1), 0);
                        EXPECT_EQ(signal_is_blocked(SIGUSR1), 0);
                }).join();
                EXPECT_EQ(signal_is_blocked(SIGUSR1), 1);
        });
}

TEST(SignalActions, ManyAtOnce) {
        vxtest::run_in_child([] {
                struct sigaction nop = {};
                nop.sa_sigaction = nop_signal_handler;
                // The handler takes three arguments, which requires this flag and the sa_sigaction
                // member.
                nop.sa_flags = SA_SIGINFO;
                EXPECT_EQ(sigaction_many(&nop, SIGUSR1, 0, SIGUSR2), 0);
                for (int sig : {SIGUSR1, SIGUSR2}) {
                        struct sigaction now = {};
                        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
                        EXPECT_EQ(now.sa_sigaction, nop_signal_handler) << sig;
                }
                // Delivered, and nothing happens.
                EXPECT_EQ(raise(SIGUSR1), 0);

                // SIGKILL can't be caught; the rest of the list is set all the same.
                EXPECT_EQ(sigaction_many(&sigaction_ignore, SIGKILL, SIGUSR1), -EINVAL);
                // SIGUSR1 came after the refused SIGKILL in the list, so its new action shows that
                // the error did not end the loop.
                struct sigaction now = {};
                ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
                EXPECT_EQ(now.sa_handler, SIG_IGN);
        });
}

// Blocks the signals in the calling thread.
void block(std::initializer_list<int> sigs) {
        sigset_t ss;
        sigemptyset(&ss);
        for (int sig : sigs)
                sigaddset(&ss, sig);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &ss, nullptr), 0);
}

// Looks at the pending set without taking the signal out, so it can be asked between pops.
bool is_pending(int sig) {
        sigset_t ss;
        EXPECT_EQ(sigpending(&ss), 0);
        return sigismember(&ss, sig) == 1;
}

TEST(PopPendingSignal, TakesOnlyWatchedPendingSignals) {
        vxtest::run_in_child([] {
                // Has to come before the signals are sent: unblocked, the default action of each
                // would end the process, while blocked they stay pending until popped.
                block({SIGUSR1, SIGUSR2, SIGTERM});
                EXPECT_EQ(pop_pending_signal(SIGUSR1, SIGUSR2), 0); // nothing pending: at once

                ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
                ASSERT_EQ(kill(getpid(), SIGTERM), 0);
                // Two signals are pending at this point, but neither is the one asked for, so the
                // result is 0 and both stay.
                EXPECT_EQ(pop_pending_signal(SIGUSR1), 0);
                EXPECT_EQ(pop_pending_signal(0, 0, SIGUSR2), SIGUSR2); // zeros are skipped
                EXPECT_FALSE(is_pending(SIGUSR2));
                EXPECT_TRUE(is_pending(SIGTERM));

                // A bad number anywhere takes nothing.
                EXPECT_EQ(pop_pending_signal(-1, SIGTERM), -EINVAL);
                // Here the pending SIGTERM comes before the bad number, so the whole list must be
                // checked before anything is taken.
                EXPECT_EQ(pop_pending_signal(SIGTERM, 200), -EINVAL);
                EXPECT_EQ(pop_pending_signal(200, SIGTERM), -EINVAL);
                EXPECT_TRUE(is_pending(SIGTERM));
                EXPECT_EQ(pop_pending_signal_internal(SIGTERM, -1), SIGTERM);
                EXPECT_FALSE(is_pending(SIGTERM));

                // The mask is left as it was.
                sigset_t now;
                ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &now), 0);
                EXPECT_TRUE(sigismember(&now, SIGUSR1) && sigismember(&now, SIGTERM));
        });
}

// Builds the siginfo that sigqueue() would produce from this process, with value as the payload to
// recognise later.
siginfo_t queued_info(int sig, int value) {
        siginfo_t si = {};
        si.si_signo = sig;
        si.si_code = SI_QUEUE;
        si.si_pid = getpid();
        si.si_uid = getuid();
        si.si_value.sival_int = value;
        return si;
}

TEST(PropagateSignal, ResendsWithTheSameSiginfo) {
        vxtest::run_in_child([] {
                // Blocked so that the resent signal stays pending and can be collected together
                // with its siginfo.
                block({SIGUSR1});
                siginfo_t si = queued_info(SIGUSR1, 4242);
                EXPECT_EQ(propagate_signal(SIGUSR1, &si), 0);

                sigset_t ss;
                sigemptyset(&ss);
                sigaddset(&ss, SIGUSR1);
                siginfo_t got = {};
                // A zero timeout makes sigtimedwait() poll: the signal must already be pending
                // when propagate_signal returns.
                const struct timespec zero = {};
                ASSERT_EQ(sigtimedwait(&ss, &got, &zero), SIGUSR1);
                EXPECT_EQ(got.si_code, SI_QUEUE);
                // The payload can arrive only if the siginfo itself was resent and not just the
                // signal number.
                EXPECT_EQ(got.si_value.sival_int, 4242);
        });
}

TEST(PropagateSignal, FallsBackToKill) {
        vxtest::run_in_child([] {
                block({SIGUSR1});
                // Makes the siginfo-carrying system call fail with EPERM. A seccomp filter can't
                // be removed again, so this has to run in the child.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_rt_tgsigqueueinfo, EPERM}}), 0);
                siginfo_t si = queued_info(SIGUSR1, 1);
                EXPECT_EQ(propagate_signal(SIGUSR1, &si), 0);

                sigset_t ss;
                sigemptyset(&ss);
                sigaddset(&ss, SIGUSR1);
                siginfo_t got = {};
                const struct timespec zero = {};
                ASSERT_EQ(sigtimedwait(&ss, &got, &zero), SIGUSR1);
                // SI_USER is the code that kill() gives, which shows the second way was taken. The
                // siginfo passed in, payload included, is not carried over.
                EXPECT_EQ(got.si_code, SI_USER);
        });
}

TEST(PropagateSignalDeathTest, AbortsWhenNothingCanSendIt) {
        siginfo_t si = queued_info(SIGUSR1, 1);
        // The filters are installed inside the statement, which runs in the death test's own
        // child, so the test process keeps its system calls. With both ways of sending refused,
        // the function must abort and not return an error.
        EXPECT_DEATH(
                {
                        vxtest::install_seccomp_faults({{SYS_rt_tgsigqueueinfo, EPERM}, {SYS_kill, EPERM}});
                        propagate_signal(SIGUSR1, &si);
                },
                vxtest::assertion_failed("kill(p, sig) >= 0"));
}

} // namespace
