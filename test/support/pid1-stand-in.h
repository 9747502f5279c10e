// A PID 1 of the test's choosing: a program run with the arguments and environment a test needs it to
// have, seen by the test's body from inside its PID namespace.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vxtest {

// Runs body in a forked process that is PID 2 of a new PID namespace (with a /proc of its own) whose PID 1
// is /bin/sh started with argv (argv[0] included, so that "-s" makes it wait on a pipe for commands) and
// exactly the environment env. The body starts once PID 1 has executed, and PID 1 ends after the body.
// Call it inside a sandbox: it mounts /proc in a mount namespace of its own, but that namespace is a copy
// of the caller's. Failures of the body are reported as in a sandbox's body; a PID 1 that cannot be
// started is a failure of the caller.
void run_under_pid1(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::function<void()> &body);

} // namespace vxtest
