// A private dbus-daemon for one test.
#include "dbus-broker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "files.h"

namespace vxtest {

// Starts a dbus-daemon on a socket of the test's own and opens client connections to it. The
// constructor writes the configuration, forks the daemon and blocks until the daemon prints its
// address through a pipe, so a constructed object has a bus that can be connected to. The
// destructor ends the process and reaps it. Both connect_client() overloads build on the socket
// path fixed at construction.
static constexpr const char *daemon_path = "/usr/bin/dbus-daemon";

bool DbusBroker::available() {
        return access(daemon_path, X_OK) == 0;
}

// The listen text goes into the XML unescaped, so it must already be valid there.
std::string DbusBroker::configuration(const std::string &listen) {
        return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>" +
               listen +
               "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow user=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
}

DbusBroker::DbusBroker(const std::string &dir, const std::string &socket)
    : socket_(socket.empty() ? dir + "/bus" : socket) {
        std::string config = dir + "/bus.conf";
        write_file(config, configuration("unix:path=" + socket_));

        // The daemon prints its address once it listens: reading it is the wait.
        int p[2];
        // Close-on-exec keeps both pipe ends out of the daemon, which should hold just the copy on
        // descriptor 3.
        if (pipe2(p, O_CLOEXEC) < 0)
                throw std::system_error(errno, std::generic_category(), "pipe2");
        pid_ = fork();
        if (pid_ < 0)
                throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) {
                // A test's manager blocks the signals it reads through its signalfd; the daemon must
                // still end on SIGTERM.
                sigset_t none;
                // The signal mask and ignored signals survive exec, while handlers do not, so both
                // are reset here. SIGKILL and SIGSTOP cannot be changed.
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                for (int sig = 1; sig < _NSIG; sig++)
                        if (sig != SIGKILL && sig != SIGSTOP)
                                signal(sig, SIG_DFL);
                // dup2 gives a copy without close-on-exec, but does nothing when source and target
                // are equal. If the write end is already 3, its flag has to be cleared instead.
                if (p[1] == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(p[1], 3) < 0)
                        _exit(127);
                std::string c = "--config-file=" + config;
                // With --nofork the daemon keeps the forked PID, which the destructor signals and
                // waits for.
                execl(daemon_path, daemon_path, c.c_str(), "--nofork", "--nosyslog", "--print-address=3",
                      static_cast<char *>(nullptr));
                // Reached when exec fails; _exit skips the exit handlers and stdio buffers
                // inherited from the test, and the parent sees end of file.
                _exit(127);
        }
        // Without this close, a daemon that died early would leave the read below waiting forever.
        close(p[1]);
        std::string out;
        char buf[256];
        // The address may come in pieces, so reading goes on until a newline, end of file or an
        // error other than EINTR.
        for (;;) {
                ssize_t n = read(p[0], buf, sizeof(buf));
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        break;
                out.append(buf, static_cast<size_t>(n));
                if (out.find('\n') != std::string::npos)
                        break;
        }
        close(p[0]);
        // The printed line must name our socket, e.g. "unix:path=/tmp/x/bus,..." for the directory
        // /tmp/x. A throwing constructor gets no destructor call, so the child is killed and
        // reaped here.
        if (out.find(socket_) == std::string::npos) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                throw std::runtime_error("dbus-daemon did not start: " + out);
        }
}

DbusBroker::~DbusBroker() {
        if (pid_ > 0) {
                kill(pid_, SIGTERM);
                waitpid(pid_, nullptr, 0);
        }
}

// Each step runs if the ones before it succeeded, so r holds the first error. *ret is written on
// success alone.
int DbusBroker::connect_client(vx_bus **ret) const {
        vx_bus *bus = nullptr;
        int r = vx_bus_new(&bus);
        if (r >= 0)
                r = vx_bus_set_address(bus, address().c_str());
        if (r >= 0)
                r = vx_bus_set_bus_client(bus, 1);
        if (r >= 0)
                r = vx_bus_start(bus);
        if (r < 0) {
                vx_bus_flush_close_unref(bus);
                return r;
        }
        *ret = bus;
        return 0;
}

// Holds the connection in a local until attaching and naming succeed, so a late failure closes it
// and leaves *ret untouched.
int DbusBroker::connect_client(vx_bus **ret, vx_event *event, const char **ret_unique_name) const {
        vx_bus *bus = nullptr;
        int r = connect_client(&bus);
        if (r >= 0)
                r = vx_bus_attach_event(bus, event, 0);
        if (r >= 0)
                r = vx_bus_get_unique_name(bus, ret_unique_name);
        if (r < 0) {
                vx_bus_flush_close_unref(bus);
                return r;
        }
        *ret = bus;
        return 0;
}

} // namespace vxtest
