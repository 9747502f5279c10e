// Demonstrates unit installation and the two IPC mechanisms: enables and disables a unit below a
// scratch root, serves an object on a private dbus-daemon and calls it, and serves a varlink
// interface on a socket and calls it; every service runs in a child process of its own.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-message.h"
#include "fd-util.h"
#include "fileio.h"
#include "install-change.h"
#include "install-operation.h"
#include "install-state.h"
#include "log.h"
#include "mkdir.h"
#include "rm-rf.h"
#include "string-util.h"
#include "varlink-io.vexmora.service.h"
#include "varlink-util.h"
#include "vx-bus-private.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink-idl.h"
#include "vexmora/vx-varlink.h"

namespace {

// Runs three demonstrations in turn below one temporary directory and ends with failure if one of
// them reports it. The unit part works on files, while the bus and varlink parts fork a service,
// learn over a pipe that it is ready, connect as a client and print the replies. The bus part
// needs its broker up first, because service and client meet at the address the broker prints. The
// parent keeps the process IDs and reaps its children before a part returns. The greeting count
// lives in the service's process, so the client reads it through the bus.
constexpr const char *service_name = "io.vexmora.Demo1", *object_path = "/io/vexmora/Demo1";

// Takes a negative errno and negates it for strerror(). The fixed return value lets a caller
// report and leave with one "return fail(...)".
int fail(const char *what, int r) {
        fprintf(stderr, "%s: %s\n", what, strerror(-r));
        return EXIT_FAILURE;
}

// Unit installation: a unit with an [Install] section below root, its state before and after.
int demo_install(const std::string &root) {
        printf("== unit installation below %s\n", root.c_str());
        std::string dir = root + "/usr/lib/vexmora/system";
        if (int r = mkdir_p(dir.c_str(), 0755); r < 0)
                return fail("mkdir", r);
        // WantedBy= and Alias= give the enabling below something to act on; the rest is the least
        // a service needs.
        if (int r = write_string_file((dir + "/demo.service").c_str(),
                                      "[Unit]\nDescription=Demo\n\n[Service]\nExecStart=/bin/true\n\n"
                                      "[Install]\nWantedBy=multi-user.target\nAlias=demo-alias.service\n",
                                      WRITE_STRING_FILE_CREATE);
            r < 0)
                return fail("write demo.service", r);

        // A failed lookup is printed in place of the state and does not stop the sequence.
        auto state = [&](const char *when) {
                UnitFileState s;
                if (int r = unit_file_get_state(RUNTIME_SCOPE_SYSTEM, root.c_str(), "demo.service", &s); r < 0)
                        printf("   state %s: %s\n", when, strerror(-r));
                else
                        printf("   state %s: %s\n", when, unit_file_state_to_string(s));
        };
        // The operation is a parameter because enabling and disabling take the same arguments and
        // report the same kind of change list.
        auto run = [&](const char *verb, auto op) {
                // The list of names ends at the null pointer, so no count is passed. The cast only
                // fits the literal to the parameter type.
                char *names[] = {const_cast<char *>("demo.service"), nullptr};
                InstallChange *changes = nullptr;
                size_t n_changes = 0;
                int r = op(RUNTIME_SCOPE_SYSTEM, UnitFileFlags{}, root.c_str(), names, &changes, &n_changes);
                printf("   %s: %s\n", verb, r < 0 ? strerror(-r) : "done");
                // One line for each change: its type, its path and, when the change has a source,
                // an arrow and that source.
                for (size_t i = 0; i < n_changes; i++)
                        printf("     %s %s%s%s\n", install_change_type_to_string(InstallChangeType(changes[i].type)),
                               changes[i].path, changes[i].source ? " -> " : "", strempty(changes[i].source));
                // Freed only after the loop above, which prints strings held by the changes.
                install_changes_free(changes, n_changes);
        };
        state("at first");
        run("enable", unit_file_enable);
        state("after enabling");
        run("disable", unit_file_disable);
        state("after disabling");
        // Only the preparation can make this part fail; how the operations went is told by the
        // printed lines.
        return EXIT_SUCCESS;
}

// A private dbus-daemon listening in dir; its process ID, or a negative errno.
pid_t start_broker(const std::string &dir, std::string *address) {
        std::string config = dir + "/bus.conf";
        // The broker listens on the socket "bus" inside dir, peers authenticate by their Unix
        // credentials, and the policy lets every peer own names, send and receive. For a dir of
        // /tmp/x the address is unix:path=/tmp/x/bus.
        std::string text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path=" +
                           dir +
                           "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                           "<allow user=\"*\"/>"
                           "</policy></busconfig>\n";
        if (int r = write_string_file(config.c_str(), text.c_str(), WRITE_STRING_FILE_CREATE); r < 0)
                return r;
        // Carries the daemon's address back to the parent. Both ends are close-on-exec, so the
        // daemon gets only the copy made for it on descriptor 3.
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return -errno;
        OwnedFd read_end{p[0]}, write_end{p[1]};
        pid_t pid = fork();
        if (pid < 0)
                return -errno;
        if (pid == 0) {
                // It complains on stderr about limits it may not raise here.
                int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
                // Descriptor 3 is the number given to --print-address below. A duplicate made by
                // dup2() does not carry the close-on-exec flag, so it outlives the exec, as does
                // the redirected stderr.
                if (dup2(write_end.get(), 3) < 0 || null < 0 || dup2(null, STDERR_FILENO) < 0)
                        _exit(127);
                std::string c = "--config-file=" + config;
                // With --nofork the daemon stays in this process, so the PID that fork() returned
                // is the one to signal and to wait for.
                execl("/usr/bin/dbus-daemon", "dbus-daemon", c.c_str(), "--nofork", "--nosyslog", "--print-address=3",
                      static_cast<char *>(nullptr));
                // Reached only if the exec failed. Exiting closes the pipe, which the parent sees
                // as end of file.
                _exit(127);
        }
        // While the parent held a write end of its own, the read below could never see end of file
        // if the child died without a word.
        write_end.reset();
        // The daemon prints its address once it listens: reading it is the wait.
        char buf[512];
        // One byte is held back for the terminator stored below.
        ssize_t n = read(read_end.get(), buf, sizeof(buf) - 1);
        if (n <= 0) {
                (void) waitpid(pid, nullptr, 0);
                return -EIO;
        }
        buf[n] = 0;
        // Cuts the address at the line break the daemon prints after it; without a line break this
        // rewrites the existing terminator.
        buf[strcspn(buf, "\n")] = 0;
        *address = buf;
        return pid;
}

// Opens a client connection to the bus at address. Address and client mode are set before the
// start, which acts on them. *ret is written only on success; on an earlier return the local owner
// still holds the unfinished connection.
int connect_bus(const std::string &address, vx_bus **ret) {
        OwnedBus bus;
        if (int r = vx_bus_new(bus.put()); r < 0)
                return r;
        if (int r = vx_bus_set_address(bus.get(), address.c_str()); r < 0)
                return r;
        if (int r = vx_bus_set_bus_client(bus.get(), 1); r < 0)
                return r;
        if (int r = vx_bus_start(bus.get()); r < 0)
                return r;
        *ret = TAKE_PTR(bus);
        return 0;
}

// The state behind the served object. serve_bus() registers its address with the vtable, and
// method_greet() gets it back as userdata.
struct Greeter {
        // The width has to match the "u" in the vtable, which reads the field by its offset.
        uint32_t greetings;
};

int method_greet(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto g = static_cast<Greeter *>(userdata);
        const char *whom;
        if (int r = vx_bus_message_read(m, "s", &whom); r < 0)
                return r;
        // Counted only once the argument was read, so a malformed call leaves the count alone.
        // After one good call the property reads 1.
        g->greetings++;
        std::string text = "Hello, " + std::string(whom) + "!";
        return vx_bus_reply_method_return(m, "s", text.c_str());
}

// Answers before it asks the loop to exit, so the caller gets its reply. The event loop is found
// through the message's bus, which works because serve_bus() attached the two before running the
// loop.
int method_quit(vx_bus_message *m, void *, vx_bus_error *) {
        if (int r = vx_bus_reply_method_return(m, nullptr); r < 0)
                return r;
        return vx_event_exit(vx_bus_get_event(vx_bus_message_get_bus(m)), 0);
}

// Binds the D-Bus names and signatures to the handlers. The argument names form one string with a
// zero byte after each, inputs before outputs: "whom" goes with the first "s", "greeting" with the
// second. Greetings has no getter, so its value is taken from the registered Greeter at the given
// offset.
const vx_bus_vtable greeter_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_method_with_names("Greet", "s", "s", "whom\0greeting\0", method_greet,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("Quit", "", "", method_quit, 0),
        vx_bus_vtable_property("Greetings", "u", nullptr, offsetof(Greeter, greetings), 0),
        vx_bus_vtable_end(),
};

// The service: owns the name, serves the object, tells ready once both hold, runs until Quit.
[[noreturn]] void serve_bus(const std::string &address, int ready) {
        // May live on the stack although the vtable keeps its address: this function never
        // returns, so the object lasts as long as the process.
        Greeter g = {};
        OwnedBus bus;
        OwnedEvent event;
        // Each step below runs only if those before it succeeded, so r ends up holding the first
        // error.
        int r = connect_bus(address, bus.put());
        if (r >= 0)
                r = vx_bus_add_object_vtable(bus.get(), nullptr, object_path, service_name, greeter_vtable, &g);
        // The name is requested after the object is in place, so a client that finds the name also
        // finds the object.
        if (r >= 0)
                r = vx_bus_request_name(bus.get(), service_name, 0);
        if (r >= 0)
                r = vx_event_new(event.put());
        if (r >= 0)
                r = vx_bus_attach_event(bus.get(), event.get(), 0);
        // _exit() leaves out the stdio flush: the child inherited a copy of the parent's unwritten
        // output, which would otherwise appear twice.
        if (r < 0)
                _exit(fail("bus service", r));
        (void) write(ready, "r", 1);
        close(ready);
        // Returns once method_quit() has asked the loop to exit.
        r = vx_event_loop(event.get());
        _exit(r < 0 ? EXIT_FAILURE : EXIT_SUCCESS);
}

// Forks a service that writes one byte to its end of a pipe once it listens, and waits for that byte.
// Returns the service's PID (or -errno); *ready tells whether it got as far.
template <class Serve>
pid_t fork_service(Serve serve, bool *ready) {
        *ready = false;
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return -errno;
        pid_t service = fork();
        // Saves errno as the result at once, before the calls below can change it.
        if (service < 0)
                service = -errno;
        else if (service == 0) {
                close(p[0]);
                // Must not return, or the child would carry on with the parent's code. Both
                // services passed in are declared noreturn.
                serve(p[1]);
        }
        // Leaves the child with the only write end, so if it dies early the read below returns 0
        // and *ready stays false instead of blocking.
        close(p[1]);
        char c;
        *ready = service > 0 && read(p[0], &c, 1) == 1;
        close(p[0]);
        return service;
}

int demo_bus(const std::string &dir) {
        printf("== D-Bus, through a private dbus-daemon\n");
        std::string address;
        pid_t broker = start_broker(dir, &address);
        if (broker < 0)
                return fail("dbus-daemon", broker);
        bool ready;
        // Capturing by reference is enough: the child works on its own copy of this stack frame.
        pid_t service = fork_service([&](int fd) { serve_bus(address, fd); }, &ready);

        int ret = EXIT_FAILURE;
        OwnedBus bus;
        if (ready && connect_bus(address, bus.put()) >= 0) {
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                OwnedBusMessage reply;
                const char *text;
                uint32_t n = 0;
                if (vx_bus_call_method(bus.get(), service_name, object_path, service_name, "Greet", &error, reply.put(),
                                       "s", "world") >= 0 &&
                    vx_bus_message_read(reply.get(), "s", &text) >= 0)
                        printf("   Greet(\"world\") = \"%s\"\n", text);
                if (vx_bus_get_property_trivial(bus.get(), service_name, object_path, service_name, "Greetings", &error,
                                                'u', &n) >= 0)
                        printf("   Greetings = %u\n", n);
                // Drops the Greet reply before the holder is used again. The text read from it has
                // been printed by now and is read anew below.
                reply.reset();
                if (vx_bus_call_method(bus.get(), service_name, object_path, "org.freedesktop.DBus.Introspectable",
                                       "Introspect", &error, reply.put(), nullptr) >= 0 &&
                    vx_bus_message_read(reply.get(), "s", &text) >= 0) {
                        printf("   Introspect:\n%s", text);
                        ret = EXIT_SUCCESS;
                }
                if (vx_bus_error_is_set(&error))
                        printf("   error: %s: %s\n", error.name, error.message);
                (void) vx_bus_call_method(bus.get(), service_name, object_path, service_name, "Quit", nullptr, nullptr,
                                          nullptr);
        }
        bus.reset();
        // The service is waited for while the broker still runs, since its connection and the Quit
        // call depend on it. The check matters because service may be a negative errno, which
        // waitpid() would take for a process group.
        if (service > 0)
                (void) waitpid(service, nullptr, 0);
        kill(broker, SIGTERM);
        (void) waitpid(broker, nullptr, 0);
        return ret;
}

// The varlink service: the system's own service interface on a socket, until it is killed.
[[noreturn]] void serve_varlink(const std::string &path, int ready) {
        OwnedVarlinkServer server;
        OwnedEvent event;
        int r = varlink_server_new(server.put(), vx_varlink_server_flags{}, nullptr);
        if (r >= 0)
                r = vx_varlink_server_add_interface(server.get(), &vl_interface_io_vexmora_service);
        // Ping is the only method bound here, although demo_varlink() also calls GetInfo from the
        // general varlink interface.
        if (r >= 0)
                r = vx_varlink_server_bind_method(server.get(), "io.vexmora.service.Ping", varlink_method_ping);
        // Listening comes before the ready byte, so the parent finds the socket when it connects.
        // Mode 0600 keeps it to the owner.
        if (r >= 0)
                r = vx_varlink_server_listen_address(server.get(), path.c_str(), 0600);
        if (r >= 0)
                r = vx_event_new(event.put());
        if (r >= 0)
                r = vx_varlink_server_attach_event(server.get(), event.get(), 0);
        if (r < 0)
                _exit(fail("varlink service", r));
        (void) write(ready, "r", 1);
        close(ready);
        // No method ends this loop; the parent stops the process with SIGTERM.
        r = vx_event_loop(event.get());
        _exit(r < 0 ? EXIT_FAILURE : EXIT_SUCCESS);
}

int demo_varlink(const std::string &dir) {
        printf("== varlink, on a socket of its own\n");
        std::string path = dir + "/varlink";
        bool ready;
        pid_t service = fork_service([&](int fd) { serve_varlink(path, fd); }, &ready);

        int ret = EXIT_FAILURE;
        OwnedVarlink link;
        if (ready && vx_varlink_connect_address(link.put(), path.c_str()) >= 0) {
                for (const char *method : {"io.vexmora.service.Ping", "org.varlink.service.GetInfo"}) {
                        vx_json_variant *reply = nullptr;
                        const char *error = nullptr;
                        // A call can fail in two ways: a negative result, or a reply that carries
                        // an error name.
                        if (vx_varlink_call(link.get(), method, nullptr, &reply, &error) < 0 || error) {
                                printf("   %s failed: %s\n", method, error ? error : "no reply");
                                // Takes back a success recorded by an earlier round: if Ping works
                                // and GetInfo does not, the part as a whole fails.
                                ret = EXIT_FAILURE;
                                break;
                        }
                        printf("   %s:\n", method);
                        (void) vx_json_variant_dump(reply, VX_JSON_FORMAT_PRETTY, stdout, nullptr);
                        ret = EXIT_SUCCESS;
                }
        }
        link.reset();
        // A failed fork leaves a negative errno here, and kill() treats negative numbers as
        // groups: -1, the value of -EPERM, would signal every process it may.
        if (service > 0) {
                kill(service, SIGTERM);
                (void) waitpid(service, nullptr, 0);
        }
        return ret;
}

} // namespace

int main() {
        // Keeps informational log messages out of the demonstration's output.
        log_set_max_level(LOG_WARNING);
        // A writable array, because mkdtemp() replaces the six X characters in place.
        char tmpl[] = "/tmp/vexmora-demo-XXXXXX";
        if (!mkdtemp(tmpl))
                return fail("mkdtemp", -errno);
        std::string dir = tmpl;
        RmRfPhysicalPath remove{strdup(tmpl)};

        int ret = demo_install(dir + "/root");
        // A failing part does not keep the next from running; it only turns the final result into
        // a failure.
        if (int r = demo_bus(dir); r != EXIT_SUCCESS)
                ret = r;
        if (int r = demo_varlink(dir); r != EXIT_SUCCESS)
                ret = r;
        return ret;
}
