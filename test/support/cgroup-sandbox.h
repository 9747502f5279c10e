// A cgroup2 tree of a test's own: a scratch cgroup of the machine's cgroup2 hierarchy, seen through a
// private cgroup namespace as the whole tree on /sys/fs/cgroup.
#pragma once

#include <functional>

#include "sandbox.h"

namespace vxtest {

// Runs body in a sandbox (private mount namespace) in a forked process that sits in a new scratch cgroup,
// the root of its new cgroup namespace, with cgroup2 mounted over /sys/fs/cgroup (the full cgroup2 layout).
// Whatever the body creates below it is removed afterwards; nothing else of the machine's tree is touched.
// Skips when not root or when the kernel refuses cgroup2.
void run_in_cgroup_sandbox(const std::function<void()> &body, Location where = Location::current());

} // namespace vxtest
