// A real manager (not a test run) as PID 1 of new mount, PID and cgroup namespaces, on a private
// dbus-daemon that it runs as its units, for tests of what a manager does only in production: its private socket, its
// API bus connection across reloads, the processes it spawns. Make one inside run_in_cgroup_sandbox().
#pragma once

#include <sys/types.h>
#include <unistd.h>
#include <syslog.h>

#include <functional>
#include <optional>
#include <string>

#include "temp-dir.h"
#include "time-util.h"

struct Manager;

namespace vxtest {

struct ManagerPid1Options {
        bool user = false; // a user manager (else the system manager)
        std::string units; // the test's unit directory, searched before the harness's own
        // The production search path after both, with /etc/vexmora/system (a tmpfs of PID 1's) and
        // /run/vexmora/system, where the unit-file methods make their links.
        bool default_search_path = false;
        std::string executor; // the build's executor program: VX_EXECUTOR_PATH
        // Run by PID 1 in the manager's loop for each command(): its one-line answer.
        std::function<std::string(Manager *, const std::string &)> on_command;
        int log_level = LOG_INFO;
        // The state a previous manager handed over, as on re-execution: read at start-up, with no descriptors.
        std::string saved_state;
        // VEXMORA_UNIT_PATH as given, in place of the test's and the harness's directories: the bus's units
        // then never load, and the manager serves its private socket alone (wait_private_socket()).
        std::optional<std::string> unit_path;
};

// What runs as PID 1 (manager-pid1-main.cc, in the vx-test-manager-pid1 library that links the
// core): returns its exit status.
struct ManagerPid1Child {
        const ManagerPid1Options *options;
        int control_fd; // commands, one a line; its end asks the manager to exit
        int answer_fd;  // their answers, one a line
};
int manager_pid1_main(const ManagerPid1Child &child);

// Waits (a minute at most) until done() holds, as the manager's state moves on in another process.
inline bool wait_for(const std::function<bool()> &done) {
        usec_t deadline = now(CLOCK_MONOTONIC) + 60 * USEC_PER_SEC;
        while (!done()) {
                if (now(CLOCK_MONOTONIC) >= deadline)
                        return false;
                usleep(20 * 1000);
        }
        return true;
}

// PID 1 runs the manager, which starts the bus daemon (Debian's dbus-daemon) as its units dbus.socket
// and dbus.service and connects once the daemon told it is ready. The manager's standard output and
// error, with its log, go to a file.
class ManagerPid1 {
      public:
        explicit ManagerPid1(ManagerPid1Options options) : ManagerPid1(std::move(options), &manager_pid1_main) {}
        // Stops the manager; a PID 1 that does not end in time is killed with its namespace.
        ~ManagerPid1();
        ManagerPid1(const ManagerPid1 &) = delete;
        ManagerPid1 &operator=(const ManagerPid1 &) = delete;

        // The manager's PID as the caller sees it.
        pid_t pid() const { return pid_; }
        // "unix:path=…" of the bus for the caller, also valid inside. There it listens where the bus does
        // in production, at /run/dbus/system_bus_socket (system) or /run/user/0/bus (user), which the
        // manager gets as DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS and its services may use.
        std::string bus_address() const {
                return "unix:path=" + (dir_ / (options_.user ? "run/user/0/bus" : "run/dbus/system_bus_socket"));
        }
        // The manager's private socket as the caller sees it: the manager's /run is a tmpfs of the
        // caller's scratch directory (which any user may traverse), bound over /run inside. Set once
        // wait_ready() returned true.
        const std::string &private_socket() const { return private_socket_; }
        // Where the manager's cgroup tree is seen by the caller: a directory of its /sys/fs/cgroup.
        const std::string &cgroup() const { return cgroup_; }

        // Waits until the private socket exists and the manager owns "org.freedesktop.vexmora1" on
        // the bus; false when it did not within the time-out or PID 1 ended.
        bool wait_ready();
        // Waits until the private socket exists, for a manager without the bus; false as wait_ready().
        bool wait_private_socket();
        // Waits until the log holds text; false when it did not within the time-out or PID 1 ended.
        bool wait_for_log(const std::string &text);
        // What the manager logged so far.
        std::string log() const;
        // Runs manager-bus-client.py with args (as root, or under setpriv as as_uid) inside the
        // manager's PID and mount namespaces (nsenter), where the manager and the bus daemon see its PID:
        // its output and error output. client_command() is the command line, for a ServedCommand.
        std::string client(const std::string &args, const std::string &as_uid = "") const;
        std::string client_command(const std::string &args, const std::string &as_uid = "") const;
        // Runs body in a process of the manager's PID and mount namespaces, a peer the manager sees (its
        // failures are the test's), and waits for it: its exit status, 0 when body returned.
        int run_inside(const std::function<void()> &body) const;
        // Hands line to on_command inside PID 1: its answer ("" after a time-out or PID 1's end).
        std::string command(const std::string &line);
        // SIGHUP, the production trigger, then waits until that reload is done: false if it is not.
        bool reload();
        // Asks the manager to exit and returns PID 1's exit status: 0 after a clean exit without
        // leaks, else as listed in manager-pid1-main.cc; 128 + the signal for a killed PID 1.
        int stop();

      private:
        ManagerPid1(ManagerPid1Options options, int (*main)(const ManagerPid1Child &));
        void kill_namespace();

        ManagerPid1Options options_;
        TempDir dir_{"manager-pid1"};
        std::string private_socket_, cgroup_;
        pid_t pid_ = 0;    // PID 1 of the namespace
        pid_t waiter_ = 0; // its parent outside, which ends with its status
        int control_fd_ = -1, answer_fd_ = -1;
        int status_ = -1;
        unsigned reloads_ = 0;
};

} // namespace vxtest
