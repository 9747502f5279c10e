// Test sandboxes: a test body run in a forked child, in fresh namespaces with private scratch file systems,
// its GoogleTest results carried back to the test that started it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vxtest {

// A call site, taken as a defaulted argument (std::source_location is not available to every compiler we support).
struct Location {
        const char *file;
        int line;
        static constexpr Location current(const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
                return {file, line};
        }
};

struct SandboxOptions {
        bool user_ns = false; // also a new user namespace (maps root to root)
        bool pid_ns = true;   // the body runs as PID 1 of a new PID namespace (fresh /proc mounted)
        bool net_ns = true;   // loopback is brought up
        bool uts_ns = true;
        bool private_run = true; // tmpfs on /run
        bool private_dev =
                false; // tmpfs on /dev with null, zero, full, random, urandom, tty bind-mounted from the host,
                       // a private devpts on /dev/pts with /dev/ptmx, and /dev/fd, /dev/std{in,out,err}
        bool private_tmp = true; // tmpfs on /tmp
        // Without pivot_root, /var/tmp is always the sandbox's own: a fresh directory of the host's /var/tmp
        // (so on the same disk file system), removed with its contents when the sandbox ends.
        // The source and build trees stay at their paths where a private /tmp or /var/tmp would hide them (bound
        // back into it), for bodies that run the build's programs or read the tree. A body that needs neither and
        // makes fixed names at the top of /tmp or /var/tmp turns this off: a checkout there (/tmp/x) would take
        // one of its names.
        bool trees = true;
        bool pivot_root = false; // pivot_root into the scratch root (then only what you bind in is visible)
        std::vector<std::pair<std::string, std::string>> binds; // host source → target path (created if missing)
        std::vector<std::pair<std::string, std::string>>
                files; // target path → content, written then bind-mounted
                       // (e.g. {"/proc/cmdline", "quiet vexmora.log_level=debug"})
        std::chrono::milliseconds timeout{std::chrono::seconds(120)}; // then the child tree is killed: a failure
};

struct Sandbox {
        std::string root; // the tmpfs scratch root, as seen from inside ("/" after pivot_root)
        // The host's checkout and build trees that lie under /tmp or /var/tmp, bound back into the private ones.
        std::vector<std::string> host_trees;

        // True when path is what the harness itself put there: the scratch root, a host tree or a
        // directory leading to one. For tests that expect the private /tmp to hold nothing of theirs.
        bool is_harness_path(const std::string &path) const {
                if (path == root)
                        return true;
                for (const auto &t : host_trees)
                        if (t == path || t.starts_with(path + "/"))
                                return true;
                return false;
        }
};

// Runs body in a forked child in new namespaces (mount ns always, made private recursively). Failures recorded in
// the child by EXPECT_*/ASSERT_* (and GTEST_SKIP) are reported in the parent's current test with their file/line;
// a crash, signal, non-zero exit or time-out of the child is a failure. Skips (GTEST_SKIP) with a reason when the
// kernel refuses a namespace.
//
// The body may fork: failures recorded by its children are carried back as well, as long as they are recorded
// before the body's process ends (with a PID namespace, its end kills them all). A fatal failure is re-raised as a
// fatal failure of the caller, which goes on afterwards: use ASSERT_NO_FATAL_FAILURE(run_in_sandbox(…)) to stop,
// and check testing::Test::IsSkipped() after a skip. Inside the body, failures are only forwarded, so
// HasFatalFailure() there does not see them. Target paths that are missing are created only on the sandbox's own
// file systems; a missing target elsewhere (which would change the host) is a failure.
// Errors thrown by the body are failures.
void run_in_sandbox(const SandboxOptions &opts, const std::function<void(Sandbox &)> &body,
                    Location where = Location::current());

// Runs body in a sandbox without a PID namespace (so that logging never looks for a console), with the private
// tmpfs on /tmp as its working directory.
void run_in_private_tmp(const std::function<void()> &body, Location where = Location::current());

// Runs fn in a forked child (no namespaces) with the same reporting, time-out and failure rules.
void run_in_child(const std::function<void()> &fn, std::chrono::milliseconds timeout = std::chrono::seconds(120),
                  Location where = Location::current());

// Runs fn in a plain forked process (no namespaces, no harness connection) that may close or renumber every
// descriptor; fn returns its first failure as text ("" for none), which comes back through shared memory. Returns
// that text, or a description of the process's death.
std::string in_fork(const std::function<std::string()> &fn);

// Ends a process the test forked itself as _exit(status) does, after the LeakSanitizer check that _exit() skips
// (in the sanitizer build): a leak prints the checker's report and ends the process with kChildLeakedStatus
// instead, and the test program fails at its exit, whatever its test makes of that status. A process that
// cannot be checked (test/support/README.md lists why and where) says so on standard error.
inline constexpr int kChildLeakedStatus = 23;
[[noreturn]] void exit_child(int status);

// Runs cmd through /bin/sh and returns its standard output, byte for byte. With status, pclose()'s status
// is stored there; without, a status other than 0 throws std::runtime_error (with the output).
std::string run_command(const std::string &cmd, int *status = nullptr);

// For the body of in_fork(): returns the failed condition and its line as the failure text.
#define FORK_CHECK(cond)                                                                                               \
        do {                                                                                                           \
                if (!(cond))                                                                                           \
                        return std::string("line ") + std::to_string(__LINE__) + ": " #cond;                           \
        } while (false)

// True inside a sandbox when creating `path` (or what is missing of it) would only change file systems the sandbox
// mounted itself (scratch root, /run, /tmp, /dev) or its private /var/tmp, never the host's.
bool path_is_sandbox_private(const std::string &path);

// Bind-mounts source onto target (recursively), creating a missing target (a directory or an empty file, as the
// source is) where path_is_sandbox_private() allows it. Throws std::system_error.
void bind_mount(const std::string &source, const std::string &target);

// Inside a sandbox: puts an executable with content at path (a program the code under test runs by its
// fixed path) for this mount namespace only, bound over what is there; where nothing is, path's directory
// first gets an overlay, its changes kept in the private /tmp. Returns false when the kernel refuses the
// overlay; other failures throw std::system_error.
bool install_stub_program(const std::string &path, const std::string &content);

// Inside a sandbox: a tmpfs (mode 0755) on the directory at path, the same on a new directory, and a plain
// (non-recursive) bind mount. Failures are GoogleTest failures of the calling test.
void mount_tmpfs(const std::string &path);
void mkdir_mount_tmpfs(const std::string &path);
void bind_mount_plain(const std::string &source, const std::string &target);

} // namespace vxtest
