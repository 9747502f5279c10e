// A cgroup2 tree of a test's own: a scratch cgroup of the machine's cgroup2 hierarchy, seen through a
// private cgroup namespace as the whole tree on /sys/fs/cgroup, under each layout the system knows.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "sandbox.h"

namespace vxtest {

// Thrown by a set-up step when the kernel refuses a mount the test needs: the test is skipped.
struct CgroupMountRefused : std::runtime_error {
        using std::runtime_error::runtime_error;
};

// How the file systems under /sys/fs/cgroup are made around the move into the scratch cgroup.
struct CgroupSandboxMounts {
        // Before the process joins the scratch cgroup: a v1 hierarchy made here lives where the machine's do.
        std::function<void()> before_join;
        // Inside the new cgroup namespace, so that a cgroup2 mount's root is the scratch cgroup. By default
        // cgroup2 over /sys/fs/cgroup (the full cgroup2 layout).
        std::function<void()> in_namespace;
};

// Runs body in a sandbox (private mount namespace) in a forked process that sits in a new scratch cgroup,
// the root of its new cgroup namespace. Whatever the body creates below it is removed afterwards; nothing
// else of the machine's tree is touched. /dev/kmsg and /dev/console are /dev/null there. Skips when not
// root or when the kernel refuses cgroup2.
void run_in_cgroup_sandbox(const std::function<void()> &body, const CgroupSandboxMounts &mounts = {},
                           Location where = Location::current());
// The same with a time limit of the body's other than the sandbox's default.
void run_in_cgroup_sandbox(std::chrono::milliseconds timeout, const std::function<void()> &body,
                           Location where = Location::current());

// The layouts of /sys/fs/cgroup that tests build.
enum class Layout {
        Full,        // cgroup2 on /sys/fs/cgroup
        Hybrid,      // tmpfs, cgroup2 on "unified"
        HybridOlder, // tmpfs, cgroup2 on "vexmora"
        Legacy,      // tmpfs, the named v1 hierarchy on "vexmora" (the machine's one of that name, shared)
        TmpfsOnly,   // tmpfs and nothing in it
        Nothing,     // nothing mounted on /sys/fs/cgroup
};

const char *layout_name(Layout l);

// Mounts cgroup2 on where. Throws std::system_error.
void mount_cgroup2(const std::string &where);

// Runs body in a cgroup sandbox where /sys/fs/cgroup has the layout, its process in a scratch cgroup of its own
// that is the root of its cgroup namespace: /proc/self/cgroup reads "0::/".
void with_layout(Layout layout, const std::function<void()> &body, Location where = Location::current());

// Makes the file at target read content (a bind mount) until the object goes. Throws std::system_error.
class FakeFile {
      public:
        FakeFile(const std::string &target, const std::string &content);
        ~FakeFile();
        FakeFile(const FakeFile &) = delete;
        FakeFile &operator=(const FakeFile &) = delete;

      private:
        std::string target_;
};

} // namespace vxtest
