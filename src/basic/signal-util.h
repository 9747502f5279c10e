// Signal names and numbers, and safe wrappers around the signal interfaces.
#pragma once

#include <signal.h>
#include <stdbool.h>

#include "macro.h"

// The numbers the kernel knows as signals: 1.._NSIG-1 (64 on the architectures we build for).
static inline bool SIGNAL_VALID(int sig) {
        return sig > 0 && sig < _NSIG;
}

#ifdef __cplusplus
extern "C" {
#endif

// The name without "SIG" for 1..31, "RTMIN+%d" for realtime signals, else the number as text.
// Never NULL; the formatted forms live in a per-thread buffer until the thread's next call.
const char *signal_to_string(int sig);
// Accepts "TERM", "SIGTERM", "15", "RTMIN", "RTMIN+3", "RTMAX-2" (case-sensitive). Returns the
// signal number, -ERANGE for a number or offset out of range, -EINVAL for anything else.
int signal_from_string(const char *s);

// Read-only dispositions with an empty mask and SA_RESTART: SIG_DFL and SIG_IGN.
extern const struct sigaction sigaction_default;
extern const struct sigaction sigaction_ignore;

// Installs sigaction_default for every signal 1..64 but SIGKILL and SIGSTOP; the C library's own
// (EINVAL) are skipped. Returns 0, or the first other failure as -errno after trying all.
int reset_all_signal_handlers(void);
// Empties the calling thread's blocked-signal mask. Returns 0 or -errno.
int reset_signal_mask(void);

// The lists below are int signal numbers ended by a negative value; zeros are skipped. Every signal
// is tried: the first failure is returned as -errno after the whole list.
// Adds the listed signals to *ss. Returns 0 or -errno.
int sigset_add_many_internal(sigset_t *ss, ...);
// sigprocmask(how) with a set of exactly the listed signals; old may be NULL. Nothing is changed
// when a number is refused. Returns 0 or -errno.
int sigprocmask_many_internal(int how, sigset_t *old, ...);
// Installs *sa for each listed signal. Returns 0 or -errno.
int sigaction_many_internal(const struct sigaction *sa, ...);
// Whether sig is blocked in the calling thread. Returns 1 or 0, or -errno (-EINVAL for a number
// that is no signal).
int signal_is_blocked(int sig);
// A handler that does nothing: the signal only interrupts a blocking call.
void nop_signal_handler(int sig, siginfo_t *info, void *ucontext);

// Takes one of sig (skipped when 0) and the listed signals (ended by a negative value, zeros
// skipped) if it is pending, without waiting and without changing the mask: the caller blocks
// them. Returns the signal taken, 0 when none was pending, -EINVAL for a negative sig, or -errno.
int pop_pending_signal_internal(int sig, ...);
// Sends a received signal again, with its siginfo, to the calling thread; falls back to kill() on
// the own process and aborts if that fails too. Returns 0.
int propagate_signal(int sig, siginfo_t *siginfo);

#ifdef __cplusplus
}
#endif

#define pop_pending_signal(...) pop_pending_signal_internal(__VA_ARGS__, -1)
#define sigset_add_many(ss, ...) sigset_add_many_internal(ss, __VA_ARGS__, -1)
#define sigprocmask_many(how, old, ...) sigprocmask_many_internal(how, old, __VA_ARGS__, -1)
#define sigaction_many(sa, ...) sigaction_many_internal(sa, __VA_ARGS__, -1)
