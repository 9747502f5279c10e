// Seccomp fault injection: makes chosen system calls of the calling process fail with a chosen errno, or return
// what a supervisor answers in their place.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace vxtest {

// System call `nr` (a SYS_* number of the architecture being built) fails with `error`. With `arg` 0…5, only
// when (argument[arg] & mask) == value, all 64 bits compared.
struct SyscallFault {
        long nr;
        int error;
        int arg = -1;
        uint64_t mask = 0, value = 0;
        // Instead of failing, the call does nothing and reports success (0); error must then be 0.
        bool skip = false;
};

// Installs a seccomp filter for every thread of the calling process (and what it forks and executes; it cannot
// be removed), after setting no_new_privs: call it only in a forked child (run_in_child, run_in_sandbox). The
// first fault that matches a call decides; other calls, and calls of a foreign architecture, go through.
// Returns 0, -EINVAL for an errno outside 1…4095 (0 with skip), an argument index outside -1…5 or a value with bits
// outside the mask, or -errno from the kernel.
int install_seccomp_faults(std::initializer_list<SyscallFault> faults);

// Calls of system call `nr` whose argument `arg` (0…5) equals `value` (all 64 bits) do not run: the kernel holds
// each for the returned listener descriptor until answer_seccomp_call() gives it a result. Call it only in a
// forked child, as above. Returns the listener, -EINVAL for an argument index outside 0…5, or -errno.
int install_seccomp_listener(long nr, int arg, uint64_t value);
// Waits for the next call held for listener and makes it return result (≥ 0), or fail with -result. Returns 0
// or -errno.
int answer_seccomp_call(int listener, int64_t result);

// A call held for a listener: its system call number and arguments. The caller is a thread of this process
// (the one that installed the listener, or one it started later), so pointers among the arguments point
// into this address space.
struct SeccompCall {
        long nr;
        std::array<uint64_t, 6> args;
};
// The answer that lets a held call run as it was made.
inline constexpr int64_t kSeccompCallContinue = INT64_MIN;
// Waits for the next call held for listener and makes it return what answer gives: a result (≥ 0), -errno,
// or kSeccompCallContinue. Serve from a thread that was running before the listener was installed, so that
// its own calls are never held. Returns 0 or -errno.
int serve_seccomp_call(int listener, const std::function<int64_t(const SeccompCall &)> &answer);

} // namespace vxtest
