// For the programs that drive vexmora-init as PID 1 of their guest, or end the guest themselves: the kernel log
// read from its start, the report of the status before the boot ends some other way than through the reporter,
// the roles the manager runs the program in again, the message bus as units, and the check's view of the manager.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "files.h"
#include "vexmora/vx-bus.h"

namespace vxtest {

// The kernel log from its start, one record a read.
class KernelLog {
      public:
        KernelLog() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
        ~KernelLog() {
                if (fd_ >= 0)
                        close(fd_);
        }
        KernelLog(const KernelLog &) = delete;
        KernelLog &operator=(const KernelLog &) = delete;
        bool ok() const { return fd_ >= 0; }
        // The first record from here on whose message holds text; "" when none came within a minute.
        std::string wait_for(const std::string &text) { return next(&text); }
        // Every record left, as text.
        std::string rest() {
                std::string all;
                for (std::string r; !(r = next(nullptr)).empty();)
                        all += r + "\n";
                return all;
        }

      private:
        // The next record holding text (any record without), "" at the end of what came within the wait.
        std::string next(const std::string *text) {
                for (;;) {
                        char buf[8192];
                        ssize_t n = read(fd_, buf, sizeof buf - 1);
                        if (n < 0 && errno == EAGAIN) {
                                struct pollfd p = {.fd = fd_, .events = POLLIN, .revents = 0};
                                if (poll(&p, 1, text ? 60 * 1000 : 0) <= 0)
                                        return "";
                                continue;
                        }
                        if (n < 0 && errno == EPIPE) // overwritten records: go on with the next
                                continue;
                        if (n <= 0)
                                return "";
                        std::string rec(buf, static_cast<size_t>(n));
                        std::string msg = rec.substr(rec.find(';') + 1);
                        if (!text || msg.find(*text) != std::string::npos)
                                return msg.substr(0, msg.find('\n'));
                }
        }

        int fd_;
};

// Whether done() came to hold within seconds, asked every 50 ms.
inline bool wait_until(const std::function<bool()> &done, int seconds = 60) {
        for (int i = 0; i < seconds * 20; i++) {
                if (done())
                        return true;
                usleep(50 * 1000);
        }
        return false;
}

// A role the manager runs the test program in as a service: its one argument, and what it does (never
// returning).
struct Role {
        const char *argument;
        void (*run)();
};

// Runs the role the program's one argument names, if any. Called from a constructor, so that the role runs
// before the test program's own main sees the argument.
inline void run_role(std::initializer_list<Role> roles) {
        std::string cmdline = read_file("/proc/self/cmdline");
        size_t end = cmdline.find('\0');
        if (end == std::string::npos)
                return;
        const std::string rest = cmdline.substr(end + 1);
        for (const Role &role : roles)
                if (rest == std::string(role.argument) + '\0')
                        role.run();
}

// Sends the status of the tests so far over the result port without powering off: what ends the boot comes
// next, and the runner checks how it ended from the console.
inline void report_and_keep_running() {
        char status[16];
        // The current test's failures, and those of the tests before it when called after them.
        bool failed = testing::Test::HasFailure() || testing::UnitTest::GetInstance()->Failed();
        snprintf(status, sizeof status, "%d", failed ? 1 : 0);
        fflush(stdout);
        fflush(stderr);
        const char *reporter = getenv("VX_VM_REPORTER");
        ASSERT_NE(reporter, nullptr);
        pid_t r = fork();
        ASSERT_GE(r, 0);
        if (r == 0) {
                execl(reporter, reporter, "report", status, "keep", static_cast<char *>(nullptr));
                _exit(127);
        }
        (void) waitpid(r, nullptr, 0);
        // A check unit's end does not report again (vm-main.cc).
        setenv("VX_VM_REPORTED", "1", 1);
}

// Lets /dev/kmsg writers past the default rate limit (ten lines in five seconds), which would drop the
// lines of vexmora-init a driver waits for. A guest that the kernel starts vexmora-init in has it so from
// the command line, which also locks it.
inline void unlimit_devkmsg() {
        if (read_file("/proc/sys/kernel/printk_devkmsg") == "on\n")
                return;
        int fd = open("/proc/sys/kernel/printk_devkmsg", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(write(fd, "on\n", 3), 3) << strerror(errno);
        close(fd);
}

// Lets every kernel log record reach the console, and /dev/kmsg writers past the default rate limit.
inline void kernel_log_to_console() {
        unlimit_devkmsg();
        int fd = open("/proc/sys/kernel/printk", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "/proc/sys/kernel/printk: " << strerror(errno);
        EXPECT_EQ(write(fd, "8\n", 2), 2) << "/proc/sys/kernel/printk";
        close(fd);
}

// The lines of the kernel log that vexmora-init wrote (and those holding also, when given).
inline std::string init_records(const char *also = nullptr) {
        KernelLog all;
        std::string log = all.rest(), own;
        for (size_t p = 0, e; (e = log.find('\n', p)) != std::string::npos; p = e + 1)
                if (log.compare(p, strlen("vexmora-init"), "vexmora-init") == 0 || (also && log.find(also, p) < e))
                        own += log.substr(p, e - p + 1);
        return own;
}

// The system bus as a socket and a service of the manager's own in the unit directory of the tree at root
// (dbus.socket and dbus.service), with the bus daemon's configuration.
inline void write_message_bus_units(const std::string &root) {
        const std::string dir = root + "/etc/vexmora/system/";
        make_dirs(dir);
        // The bus daemon authenticates its peers by user name, which the guest has no database for.
        if (access((root + "/etc/passwd").c_str(), F_OK) < 0)
                write_file(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        if (access((root + "/etc/group").c_str(), F_OK) < 0)
                write_file(root + "/etc/group", "root:x:0:\n");
        write_file(root + "/etc/vexmora/road-bus.conf", "<busconfig>\n"
                                                        "  <type>system</type>\n"
                                                        "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
                                                        "  <auth>EXTERNAL</auth>\n"
                                                        "  <policy context=\"default\">\n"
                                                        "    <allow user=\"root\"/>\n"
                                                        "    <allow own=\"*\"/>\n"
                                                        "    <allow send_destination=\"*\"/>\n"
                                                        "    <allow receive_sender=\"*\"/>\n"
                                                        "  </policy>\n"
                                                        "</busconfig>\n");
        write_file(dir + "dbus.socket", "[Unit]\nDescription=Road Bus Socket\nDefaultDependencies=no\n"
                                        "[Socket]\nListenStream=/run/dbus/system_bus_socket\n");
        write_file(dir + "dbus.service", "[Unit]\nDescription=Road Message Bus\nDefaultDependencies=no\n"
                                         "Requires=dbus.socket\nAfter=dbus.socket\n"
                                         "[Service]\nType=notify\nExecStart=/usr/bin/dbus-daemon --nofork "
                                         "--nopidfile --config-file=/etc/vexmora/road-bus.conf\n");
        // Where clients look for the system bus by default.
        make_dirs(root + "/var");
        if (symlink("../run", (root + "/var/run").c_str()) < 0 && errno != EEXIST)
                throw errno_error("symlink /var/run");
}

constexpr char kManagerDestination[] = "org.freedesktop.vexmora1";
constexpr char kManagerPath[] = "/org/freedesktop/vexmora1";
constexpr char kManagerInterface[] = "org.freedesktop.vexmora1.Manager";

// Connects bus to the manager's private socket once the manager has made it.
inline void open_private(Owned<vx_bus, vx_bus_flush_close_unref> &bus) {
        ASSERT_TRUE(wait_until([] { return access("/run/vexmora/private", F_OK) == 0; }));
        ASSERT_GE(vx_bus_new(bus.put()), 0);
        ASSERT_GE(vx_bus_set_address(bus.get(), "unix:path=/run/vexmora/private"), 0);
        ASSERT_GE(vx_bus_start(bus.get()), 0);
}

// The manager's property name, of the trivial D-Bus type type held in a T; a failure fails the test.
template <typename T>
T manager_property(vx_bus *bus, const char *name, char type) {
        vx_bus_error error = {};
        T v{};
        int r = vx_bus_get_property_trivial(bus, kManagerDestination, kManagerPath, kManagerInterface, name, &error,
                                            type, &v);
        EXPECT_GE(r, 0) << name << ": " << (error.message ?: strerror(-r));
        vx_bus_error_free(&error);
        return v;
}

// The main process of the service unit as the manager tells it; 0, failing the test, when it cannot.
inline uint32_t main_pid(vx_bus *bus, const char *unit) {
        vx_bus_error error = {};
        vx_bus_message *reply = nullptr;
        const char *path = nullptr;
        uint32_t pid = 0;
        int r = vx_bus_call_method(bus, kManagerDestination, kManagerPath, kManagerInterface, "GetUnit", &error, &reply,
                                   "s", unit);
        if (r >= 0)
                r = vx_bus_message_read(reply, "o", &path);
        if (r >= 0)
                r = vx_bus_get_property_trivial(bus, kManagerDestination, path, "org.freedesktop.vexmora1.Service",
                                                "MainPID", &error, 'u', &pid);
        EXPECT_GE(r, 0) << unit << ": " << (error.message ?: strerror(-r));
        vx_bus_message_unref(reply);
        vx_bus_error_free(&error);
        return pid;
}

} // namespace vxtest
