// Connecting by transport, idle exit of bus daemons, peer checks and the small conversions the
// system's bus services share.
#include "bus-util.h"

#include <inttypes.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "bus-internal.h"
#include "bus-message-util.h"
#include "bus-message.h"
#include "chase.h"
#include "data-fd.h"
#include "env-util.h"
#include "escape.h"
#include "fd-util.h"
#include "log.h"
#include "memstream-util.h"
#include "path-util.h"
#include "socket-util.h"
#include "stdio-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "uid-classification.h"
#include "user-util.h"
#include "vexmora/vx-bus-creds.h"
#include "vexmora/vx-daemon.h"
#include "vx-bus-private.h"

namespace {

// The default connections say 1 when they were made just now: ours give 0 for either.
int zero_or_error(int r) {
        // A positive success is flattened and errors pass through: 1 becomes 0, 0 stays 0 and
        // -ENOMEDIUM stays -ENOMEDIUM.
        return r < 0 ? r : 0;
}

// Indexed by the enum value, so a new transport needs its row here. bus_log_connect_error() prints
// these words through bus_transport_to_string().
constexpr const char *const bus_transport_table[_BUS_TRANSPORT_MAX] = {
        [BUS_TRANSPORT_LOCAL] = "local",
        [BUS_TRANSPORT_REMOTE] = "remote",
        [BUS_TRANSPORT_MACHINE] = "machine",
        [BUS_TRANSPORT_CAPSULE] = "capsule",
};

// 0 when this system's manager runs the machine, else -EHOSTDOWN (logged).
int check_booted() {
        // Zero and errors from vx_booted() are treated alike, as a plain no.
        if (vx_booted() > 0)
                return 0;
        return log_error_errno(SYNTHETIC_ERRNO(EHOSTDOWN),
                               "System has not been booted with vexmora as init system (PID 1). Can't operate.");
}

// Takes ownership of bus at once, so a failed start or peer check closes it and the caller has
// nothing left to clean up; that is why callers pass b.release(). *ret is written only after both
// steps succeeded.
int connect_started(vx_bus *bus, vx_bus **ret) {
        OwnedBusClose b{bus};
        if (int r = vx_bus_start(b.get()); r < 0)
                return r;
        // Needs the connected socket, so it has to follow vx_bus_start(). The address names just a
        // path; this check ties the other end to root or our own effective user.
        if (int r = bus_check_peercred(b.get()); r < 0)
                return r;
        *ret = TAKE_PTR(b);
        return 0;
}

// Does not go through connect_started(): its peer check would refuse a capsule's socket, which
// belongs to a regular user who is neither root nor, as a rule, the caller. The ownership test in
// bus_set_address_capsule() takes its place.
int connect_capsule(const char *capsule, const char *suffix, bool bus_client, vx_bus **ret) {
        OwnedBusClose b;
        if (int r = vx_bus_new(b.put()); r < 0)
                return r;
        // The address refers to this descriptor by number under /proc/self/fd, so closing it
        // before the connect would leave the address pointing at nothing.
        OwnedFd pin;
        if (int r = bus_set_address_capsule(b.get(), capsule, suffix, pin.put()); r < 0)
                return r;
        // Set for the broker but not for the capsule's service manager, which is a direct peer.
        // bus_manager_signal_sender() later reads the same flag to decide whether signals can be
        // matched by sender.
        if (bus_client)
                if (int r = vx_bus_set_bus_client(b.get(), true); r < 0)
                        return r;
        // The pin only has to outlive connect(), which start does.
        if (int r = vx_bus_start(b.get()); r < 0)
                return r;
        *ret = TAKE_PTR(b);
        return 0;
}

// Cached once it parses; only an explicit "no" keeps a daemon running.
int exit_on_idle_cached = -1;

// The cache holds -1 while unknown, then 0 or 1. An unset or unparsable variable allows the exit
// but leaves the cache at -1, so the environment is looked at again on the next call; a variable
// that says no gives r = 0, is cached as 0 and settles it for the life of the process.
bool idle_exit_allowed() {
        if (exit_on_idle_cached >= 0)
                return exit_on_idle_cached;
        int r = secure_getenv_bool("VEXMORA_EXIT_ON_IDLE");
        if (r == -ENXIO)
                return true;
        if (r < 0) {
                log_debug_errno(r, "Failed to parse $VEXMORA_EXIT_ON_IDLE, ignoring: %m");
                return true;
        }
        exit_on_idle_cached = r > 0;
        return exit_on_idle_cached;
}

} // namespace

const char *bus_transport_to_string(BusTransport transport) {
        return string_table_name(bus_transport_table, transport);
}

// The file name test comes first because the name also becomes a directory under /run/capsules:
// "a/b" gives 0 before anything is allocated. "foo" is then tested as the user name "c-foo".
// Callers have to tell a negative result (no memory) from 0 (a bad name).
int capsule_name_is_valid(const char *name) {
        if (!filename_is_valid(name))
                return 0;
        OwnedStr user{strjoin("c-", name)};
        if (!user)
                return -ENOMEM;
        return valid_user_group_name(user.get(), ValidUserFlags{});
}

int bus_connect_system_vexmora(vx_bus **ret) {
        assert_return(ret, -EINVAL);
        OwnedBusClose b;
        if (int r = vx_bus_new(b.put()); r < 0)
                return r;
        if (int r = vx_bus_set_address(b.get(), "unix:path=/run/vexmora/private"); r < 0)
                return r;
        return connect_started(b.release(), ret);
}

int bus_connect_user_vexmora(vx_bus **ret) {
        assert_return(ret, -EINVAL);
        const char *dir = secure_getenv("XDG_RUNTIME_DIR");
        // bus_connect_transport_vexmora() tests for exactly this error to decide on its fallback
        // to the session bus, so no other failure here should share it.
        if (!dir)
                return -ENOMEDIUM;
        // The directory comes from the environment and may hold characters such as ',' or ';' that
        // separate parts of a bus address. Unescaped, they would cut the path short or add further
        // keys.
        OwnedStr escaped{bus_address_escape(dir)};
        if (!escaped)
                return -ENOMEM;
        OwnedStr address{strjoin("unix:path=", escaped.get(), "/vexmora/private")};
        if (!address)
                return -ENOMEM;
        OwnedBusClose b;
        if (int r = vx_bus_new(b.put()); r < 0)
                return r;
        if (int r = vx_bus_set_address(b.get(), address.get()); r < 0)
                return r;
        return connect_started(b.release(), ret);
}

// Resolves the path once, checks the owner of what was found and then builds an address that leads
// to that same inode. Every step works on the pinned descriptor rather than the path, so replacing
// the socket in between cannot change which one was checked. On failure the descriptor is closed
// and *ret_pin_fd is left alone.
int bus_set_address_capsule(vx_bus *bus, const char *capsule, const char *suffix, int *ret_pin_fd) {
        assert_return(bus, -EINVAL);
        assert_return(capsule, -EINVAL);
        assert_return(suffix, -EINVAL);
        assert_return(ret_pin_fd, -EINVAL);

        int r = capsule_name_is_valid(capsule);
        if (r < 0)
                return r;
        // A bad name is 0 and not an error to the validator, but returning 0 here would tell the
        // caller that the address was set.
        if (r == 0)
                return -EINVAL;
        OwnedStr path{path_join("/run/capsules", capsule, suffix)};
        if (!path)
                return -ENOMEM;
        OwnedFd pin;
        // The resulting descriptor pins the inode. Symlinks are refused, so a link planted in the
        // capsule's directory cannot lead to a socket elsewhere.
        if (r = chase(path.get(), nullptr, CHASE_SAFE_OWNERSHIP | CHASE_REFUSE_SYMLINKS, nullptr, pin.put()); r < 0)
                return r;
        struct stat st;
        if (fstat(pin.get(), &st) < 0)
                return -errno;
        // A system uid or a system gid alone is enough to refuse. Since root counts as a system
        // user, a capsule path cannot be used to reach a root-owned socket.
        if (uid_is_system(st.st_uid) || gid_is_system(st.st_gid))
                return -EPERM;

        // Holds the 14 characters of the prefix plus the longest decimal int with its terminating
        // NUL.
        char fd_path[STRLEN("/proc/self/fd/") + DECIMAL_STR_MAX(int)];
        // Going through /proc also keeps the socket path short, whatever the length of the capsule
        // name; the path in a Unix socket address is limited to 108 bytes on Linux.
        xsprintf(fd_path, "/proc/self/fd/%i", pin.get());
        OwnedStr escaped{bus_address_escape(fd_path)};
        if (!escaped)
                return -ENOMEM;
        OwnedStr address;
        // With descriptor 7 and a socket owned by uid and gid 1500 this gives
        // "unix:path=/proc/self/fd/7,uid=1500,gid=1500". The ids come from the fstat() of the
        // pinned inode.
        if (asprintf(address.put(), "unix:path=%s,uid=%u,gid=%u", escaped.get(), st.st_uid, st.st_gid) < 0)
                return -ENOMEM;
        if (r = vx_bus_set_address(bus, address.get()); r < 0)
                return r;
        *ret_pin_fd = TAKE_FD(pin);
        return 0;
}

int bus_set_address_capsule_bus(vx_bus *bus, const char *capsule, int *ret_pin_fd) {
        return bus_set_address_capsule(bus, capsule, "bus", ret_pin_fd);
}

int bus_connect_capsule_vexmora(const char *capsule, vx_bus **ret) {
        assert_return(ret, -EINVAL);
        return connect_capsule(capsule, "vexmora/private", false, ret);
}

int bus_connect_capsule_bus(const char *capsule, vx_bus **ret) {
        assert_return(ret, -EINVAL);
        return connect_capsule(capsule, "bus", true, ret);
}

// Picks the opening call by transport and scope, then applies the same disconnect setting to
// whatever was opened. A bad transport or a null ret aborts as a programming error, while
// unsupported combinations come back as errors.
int bus_connect_transport(BusTransport transport, const char *host, RuntimeScope scope, vx_bus **ret) {
        assert_se(transport >= 0 && transport < _BUS_TRANSPORT_MAX);
        assert_se(ret);
        // There is no other host to name on the local transport, so a host here means that the
        // caller mixed up its options.
        assert_return(transport != BUS_TRANSPORT_LOCAL || !host, -EINVAL);
        assert_return(transport != BUS_TRANSPORT_REMOTE || scope == RUNTIME_SCOPE_SYSTEM, -EOPNOTSUPP);
        assert_return(transport != BUS_TRANSPORT_CAPSULE || scope == RUNTIME_SCOPE_USER, -EINVAL);

        OwnedBusClose bus;
        int r;
        switch (transport) {
        case BUS_TRANSPORT_LOCAL:
                switch (scope) {
                case RUNTIME_SCOPE_SYSTEM:
                        // Asked just for the local system bus: the remote and machine transports
                        // lead to another system, whose state this test says nothing about.
                        if (r = check_booted(); r < 0)
                                return r;
                        // May return a positive number on success. That is harmless here, because
                        // r is only tested for being negative and the function ends with a plain
                        // 0.
                        r = vx_bus_default_system(bus.put());
                        break;
                case RUNTIME_SCOPE_USER:
                        r = vx_bus_default_user(bus.put());
                        break;
                default:
                        assert_not_reached();
                }
                break;
        case BUS_TRANSPORT_REMOTE:
                r = vx_bus_open_system_remote(bus.put(), host);
                break;
        case BUS_TRANSPORT_MACHINE:
                switch (scope) {
                case RUNTIME_SCOPE_SYSTEM:
                        r = vx_bus_open_system_machine(bus.put(), host);
                        break;
                case RUNTIME_SCOPE_USER:
                        r = vx_bus_open_user_machine(bus.put(), host);
                        break;
                default:
                        assert_not_reached();
                }
                break;
        case BUS_TRANSPORT_CAPSULE:
                r = bus_connect_capsule_bus(host, bus.put());
                break;
        default:
                assert_not_reached();
        }
        if (r < 0)
                return r;
        // bus_connect_transport_vexmora() does not make this setting, so the two functions differ
        // in what follows a lost connection, not just in the peer they reach.
        if (r = vx_bus_set_exit_on_disconnect(bus.get(), true); r < 0)
                return r;
        *ret = TAKE_PTR(bus);
        return 0;
}

// Unlike bus_connect_transport() this returns the result of each branch directly, and the machine
// transport is limited to system scope. Root and users with a runtime directory get the manager's
// private socket; the bus is the way for everybody else.
int bus_connect_transport_vexmora(BusTransport transport, const char *host, RuntimeScope scope, vx_bus **ret) {
        assert_se(transport >= 0 && transport < _BUS_TRANSPORT_MAX);
        assert_se(ret);
        assert_return(transport != BUS_TRANSPORT_LOCAL || !host, -EINVAL);
        assert_return(!IN_SET(transport, BUS_TRANSPORT_REMOTE, BUS_TRANSPORT_MACHINE) || scope == RUNTIME_SCOPE_SYSTEM,
                      -EOPNOTSUPP);
        assert_return(transport != BUS_TRANSPORT_CAPSULE || scope == RUNTIME_SCOPE_USER, -EINVAL);

        switch (transport) {
        case BUS_TRANSPORT_LOCAL:
                switch (scope) {
                case RUNTIME_SCOPE_SYSTEM:
                        if (int r = check_booted(); r < 0)
                                return r;
                        // Root talks to the manager directly, so that it works while the bus is down.
                        if (geteuid() == 0)
                                return bus_connect_system_vexmora(ret);
                        // Unprivileged callers reach the manager through the broker, so for them
                        // the system bus has to be up.
                        return zero_or_error(vx_bus_default_system(ret));
                case RUNTIME_SCOPE_USER: {
                        int r = bus_connect_user_vexmora(ret);
                        // The fallback needs both conditions: no runtime directory and a session
                        // bus address to use instead. Other errors, such as a refused connection
                        // or a failed peer check, are returned as they are, so trouble with the
                        // private socket is not hidden behind a different route.
                        if (r != -ENOMEDIUM || !secure_getenv("DBUS_SESSION_BUS_ADDRESS"))
                                return r;
                        log_debug("$XDG_RUNTIME_DIR not set, unable to connect to private bus. Falling back to "
                                  "session bus.");
                        return zero_or_error(vx_bus_default_user(ret));
                }
                default:
                        assert_not_reached();
                }
        case BUS_TRANSPORT_REMOTE:
                return vx_bus_open_system_remote(ret, host);
        case BUS_TRANSPORT_MACHINE:
                return vx_bus_open_system_machine(ret, host);
        case BUS_TRANSPORT_CAPSULE:
                return bus_connect_capsule_vexmora(host, ret);
        default:
                assert_not_reached();
        }
}

// Everything is configured before vx_bus_start(), which acts on the settings. If a step fails, the
// half-configured bus is dropped and *ret stays untouched.
int bus_open_system_watch_bind_with_description(vx_bus **ret, const char *description) {
        assert_return(ret, -EINVAL);
        OwnedBusClose bus;
        if (int r = vx_bus_new(bus.put()); r < 0)
                return r;
        if (description)
                if (int r = vx_bus_set_description(bus.get(), description); r < 0)
                        return r;
        // Falls back just for a null result: a variable that is set but empty is used as it
        // stands.
        const char *address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS") ?: "unix:path=/run/dbus/system_bus_socket";
        if (int r = vx_bus_set_address(bus.get(), address); r < 0)
                return r;
        if (int r = vx_bus_set_bus_client(bus.get(), true); r < 0)
                return r;
        if (int r = vx_bus_negotiate_creds(bus.get(), true,
                                           VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_EFFECTIVE_CAPS);
            r < 0)
                return r;
        // Makes a missing socket something to wait for and not an error, so a service can start
        // before the broker does.
        if (int r = vx_bus_set_watch_bind(bus.get(), true); r < 0)
                return r;
        // Since the connection may come up long after this function returned, the signal is how
        // the caller learns that the bus is usable.
        if (int r = vx_bus_set_connected_signal(bus.get(), true); r < 0)
                return r;
        if (int r = vx_bus_start(bus.get()); r < 0)
                return r;
        *ret = TAKE_PTR(bus);
        return 0;
}

int bus_log_address_error(int r, BusTransport transport) {
        // Both variables are absent in this case, which the bare errno text would not tell. Other
        // errors get the plain message below.
        if (transport == BUS_TRANSPORT_LOCAL && r == -ENOMEDIUM)
                return log_error_errno(r, "Failed to set bus address: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR "
                                          "not defined (consider using --machine=<user>@.host --user to connect to "
                                          "bus of other user)");
        return log_error_errno(r, "Failed to set bus address: %m");
}

int bus_log_connect_error(int r, BusTransport transport, RuntimeScope scope) {
        const char *s = runtime_scope_to_string(scope), *t = bus_transport_to_string(transport);
        if (transport == BUS_TRANSPORT_LOCAL && r == -ENOMEDIUM)
                return log_error_errno(r,
                                       "Failed to connect to %s scope bus via %s transport: $DBUS_SESSION_BUS_ADDRESS "
                                       "and $XDG_RUNTIME_DIR not defined (consider using --machine=<user>@.host "
                                       "--user to connect to bus of other user)",
                                       s, t);
        // One way to get here is the peer check: root running with another user's $XDG_RUNTIME_DIR
        // finds a manager with uid 1000, which is neither 0 nor root's own euid, and
        // bus_check_peercred() gives -EPERM. The machine transport is the way that works, hence
        // the hint.
        if (transport == BUS_TRANSPORT_LOCAL && IN_SET(r, -EPERM, -EACCES))
                return log_error_errno(r,
                                       "Failed to connect to %s scope bus via %s transport: Operation not permitted "
                                       "(consider using --machine=<user>@.host --user to connect to bus of other "
                                       "user)",
                                       s, t);
        return log_error_errno(r, "Failed to connect to %s scope bus via %s transport: %m", s, t);
}

// Each pass first looks for the finished state, then decides whether the loop may time out. An
// exit takes two stages: a quiet period makes it ask for the name's release, and the loop goes on
// running until name_owner_change_callback() ends it. Calls the broker still routes here in the
// meantime are dispatched and not lost.
int bus_event_loop_with_idle(vx_event *e, vx_bus *bus, const char *name, usec_t timeout, check_idle_t check_idle,
                             void *userdata) {
        assert_return(e, -EINVAL);
        // Set once the release was requested. From then on the loop waits without a timeout, so a
        // slow broker does not cause a second request.
        bool exiting = false;
        for (;;) {
                int r = vx_event_get_state(e);
                if (r < 0)
                        return r;
                if (r == VX_EVENT_FINISHED) {
                        int code;
                        if (r = vx_event_get_exit_code(e, &code); r < 0)
                                return r;
                        // After an idle exit this is the 0 that name_owner_change_callback()
                        // passed to vx_event_exit().
                        return code;
                }

                // Worked out anew on each pass, as the events just handled may have changed the
                // answer. The tests run from left to right, so check_idle is not called while our
                // own method calls are pending; a negative count is taken as none pending.
                bool idle = idle_exit_allowed() && vx_bus_pending_method_calls(bus) <= 0 &&
                            (!check_idle || check_idle(userdata));
                if (!idle || exiting) {
                        // UINT64_MAX means no timeout: while busy or already leaving, just an
                        // event can wake the loop.
                        if (r = vx_event_run(e, UINT64_MAX); r < 0)
                                return r;
                        continue;
                }
                if (r = vx_event_run(e, timeout); r < 0)
                        return r;
                // A positive result means that something was dispatched, which starts the quiet
                // period over. With a timeout of 30 s and an event after 29 s, the exit is at
                // least another 30 s away. Zero means the whole timeout passed.
                if (r > 0)
                        continue;

                char ts[FORMAT_TIMESPAN_MAX];
                log_debug("Idle for %s, exiting.", format_timespan(ts, sizeof ts, timeout, 1));
                (void) vx_notify(false, "STOPPING=1\nSTATUS=Shutting down...");
                // Just queues the messages and returns; the loop has to keep running for them to
                // be sent and answered.
                if (r = bus_async_unregister_and_exit(e, bus, name); r < 0)
                        return r;
                exiting = true;
        }
}

// Subscribes before releasing: in the other order the signal could go out before the match exists,
// and the loop would wait forever. Both requests travel over the same connection, so the broker
// sees them in this order.
int bus_async_unregister_and_exit(vx_event *e, vx_bus *bus, const char *name) {
        assert_return(e, -EINVAL);
        assert_return(bus, -EINVAL);
        assert_return(name, -EINVAL);

        const char *unique;
        if (int r = vx_bus_get_unique_name(bus, &unique); r < 0)
                return r;
        // arg0 is the name, arg1 the old owner and arg2 the new one, empty for nobody. For
        // org.example.Foo held by :1.42 the match ends in
        // arg0='org.example.Foo',arg1=':1.42',arg2='', so other names and earlier changes of owner
        // do not trigger the exit.
        OwnedStr match{strjoin("sender='org.freedesktop.DBus',type='signal',interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='",
                               name, "',", "arg1='", unique, "',", "arg2=''")};
        if (!match)
                return -ENOMEM;
        // The event loop goes along as userdata and has to outlive the match.
        if (int r = vx_bus_add_match_async(bus, nullptr, match.get(), name_owner_change_callback, nullptr, e); r < 0)
                return r;
        // Given no callback, because the signal matched above is what confirms the release.
        if (int r = vx_bus_release_name_async(bus, nullptr, name, nullptr, nullptr); r < 0)
                return r;
        return 0;
}

int name_owner_change_callback(vx_bus_message *m, void *userdata, vx_bus_error *) {
        vx_event *e = static_cast<vx_event *>(userdata);
        assert_se(m);
        assert_se(e);

        // Only the driver speaks of names: a peer's copy of its signal must not stop the service.
        if (!streq_ptr(vx_bus_message_get_sender(m), "org.freedesktop.DBus"))
                return 0;
        // Closed before the exit is requested, so no further message is taken in after the name is
        // gone.
        vx_bus_close(vx_bus_message_get_bus(m));
        vx_event_exit(e, 0);
        return 1;
}

// Listens through a match on method calls instead of registering an object. The destination in the
// rule keeps it to calls meant for this service.
int bus_register_malloc_status(vx_bus *bus, const char *destination) {
        assert_return(bus, -EINVAL);
        assert_se(!isempty(destination));

        OwnedStr match{strjoin("type='method_call',interface='org.freedesktop.MemoryAllocation1',"
                               "path='/org/freedesktop/MemoryAllocation1',destination='",
                               destination, "',", "member='GetMallocInfo'")};
        if (!match)
                return -ENOMEM;
        // dummy_install_callback() swallows the broker's answer to the match request, so a refusal
        // has no effect on the service beyond the missing report. An error returned here means
        // that the request could not even be queued.
        if (int r = vx_bus_add_match_async(bus, nullptr, match.get(), method_dump_memory_state_by_fd,
                                           dummy_install_callback, nullptr);
            r < 0)
                return log_debug_errno(r, "Failed to subscribe to GetMallocInfo() calls on MemoryAllocation1 "
                                          "interface: %m");
        return 0;
}

int method_dump_memory_state_by_fd(vx_bus_message *message, void *, vx_bus_error *) {
        assert_se(message);

        // The report shows what the process holds: only root and the service's own user may see it.
        int r = vx_bus_query_sender_privilege(message, -1);
        if (r < 0)
                return r;
        // Zero is a plain no, answered with a D-Bus error. Once that reply is out the call counts
        // as handled, hence 1.
        if (r == 0) {
                r = vx_bus_reply_method_errorf(message, BUS_ERROR_ACCESS_DENIED, "Access denied");
                return r < 0 ? r : 1;
        }

        MemStream m{};
        // Declared after m so that it is destroyed first, which cleans up the stream on each early
        // return below.
        MemStreamGuard m_guard{&m};
        FILE *f = memstream_init(&m);
        if (!f)
                return -ENOMEM;
        if (malloc_info(0, f) < 0)
                return -errno;
        OwnedStr dump;
        size_t size;
        // Has to come before dump and size are used: until the stream is finalized, part of the
        // report may still sit in stdio's buffer.
        if (r = memstream_finalize(&m, dump.put(), &size); r < 0)
                return r;
        OwnedFd fd{acquire_data_fd_full(dump.get(), size, AcquireDataFdFlags{})};
        // On failure the wrapper holds the negative errno in place of a descriptor, so get()
        // yields the error.
        if (!fd)
                return fd.get();
        if (r = vx_bus_reply_method_return(message, "h", fd.get()); r < 0)
                return r;
        return 1;
}

int dummy_install_callback(vx_bus_message *, void *, vx_bus_error *) {
        return 1;
}

int bus_name_has_owner(vx_bus *bus, const char *name, vx_bus_error *error) {
        assert_return(bus, -EINVAL);
        assert_return(name, -EINVAL);
        OwnedBusMessage reply;
        if (int r = vx_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/dbus", "org.freedesktop.DBus",
                                       "NameHasOwner", error, reply.put(), "s", name);
            r < 0)
                return r;
        // An int and not a bool, because a D-Bus boolean is four bytes wide and the read call
        // fills an object of that size.
        int has_owner;
        // Also stored in error, so a caller that prints the bus error sees the parse failure too.
        if (int r = vx_bus_message_read_basic(reply.get(), 'b', &has_owner); r < 0)
                return vx_bus_error_set_errno(error, r);
        return has_owner;
}

int bus_get_instance_id(vx_bus *bus, vx_id128_t *ret) {
        assert_return(bus, -EINVAL);
        assert_return(ret, -EINVAL);
        OwnedBusMessage reply;
        if (int r = vx_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetId", nullptr, reply.put(), nullptr);
            r < 0)
                return r;
        const char *id;
        if (int r = vx_bus_message_read_basic(reply.get(), 's', &id); r < 0)
                return r;
        // id is not a copy of our own, so it is parsed while reply is still held.
        return vx_id128_from_string(id, ret);
}

// The list has to end in nullptr, as the callee cannot count its arguments. A missing unit is
// included because a name may be known to the broker while the unit meant to provide it is not
// there.
bool bus_error_is_unknown_service(const vx_bus_error *error) {
        return vx_bus_error_has_names_sentinel(error, BUS_ERROR_SERVICE_UNKNOWN, BUS_ERROR_NAME_HAS_NO_OWNER,
                                               BUS_ERROR_NO_SUCH_UNIT, nullptr) > 0;
}

// Asks the kernel who is at the other end, so the bus must be connected already. For euid 1000,
// peers with uid 0 or 1000 pass and 1001 gives -EPERM. Success is 1, so callers test for a
// negative result.
int bus_check_peercred(vx_bus *bus) {
        assert_return(bus, -EINVAL);
        int fd = vx_bus_get_fd(bus);
        if (fd < 0)
                return fd;
        struct ucred ucred;
        if (int r = getpeercred(fd, &ucred); r < 0)
                return r;
        if (ucred.uid != 0 && ucred.uid != geteuid())
                return -EPERM;
        return 1;
}

// The bus is needed just to fill in a missing part, so it may be null when both ids are given. The
// result is a new string that the caller frees, and *ret_path is written on success alone.
int bus_path_encode_unique(vx_bus *bus, const char *prefix, const char *sender_id, const char *external_id,
                           char **ret_path) {
        assert_return(bus || (sender_id && external_id), -EINVAL);
        assert_return(prefix && vx_bus_object_path_is_valid(prefix) > 0, -EINVAL);
        assert_return(ret_path, -EINVAL);

        if (!sender_id)
                if (int r = vx_bus_get_unique_name(bus, &sender_id); r < 0)
                        return r;
        char id[DECIMAL_STR_MAX(uint64_t)];
        if (!external_id) {
                vx_bus *b = bus_resolve(bus);
                assert_return(b, -ENOPKG);
                // Takes the next number from the connection's own counter and advances it, so two
                // calls on one connection give different paths. At 41 the path ends in 42, and 42
                // is used up.
                xsprintf(id, "%" PRIu64, ++b->last_cookie);
                external_id = id;
        }
        // A unique name such as :1.42 contains ':' and '.', which object path elements may not.
        // Escaping also keeps a '/' in the external id from adding a level, on which the split in
        // bus_path_decode_unique() relies.
        OwnedStr sender{bus_label_escape(sender_id)}, external{bus_label_escape(external_id)};
        if (!sender || !external)
                return -ENOMEM;
        char *p = strjoin(prefix, "/", sender.get(), "/", external.get());
        if (!p)
                return -ENOMEM;
        *ret_path = p;
        return 0;
}

// Reverses bus_path_encode_unique(). With prefix /a/b, the path /a/b/x/y leaves "x/y", split into
// "x" and "y"; /a/b/x has no second part and gives 0. Invalid paths abort, so input from a peer
// must be checked beforehand.
int bus_path_decode_unique(const char *path, const char *prefix, char **ret_sender, char **ret_external) {
        assert_se(path && vx_bus_object_path_is_valid(path) > 0);
        assert_se(prefix && vx_bus_object_path_is_valid(prefix) > 0);
        assert_se(ret_sender);
        assert_se(ret_external);

        const char *rest = object_path_startswith(path, prefix);
        const char *slash = rest ? strchr(rest, '/') : nullptr;
        if (!slash) {
                *ret_sender = *ret_external = nullptr;
                return 0;
        }
        // Unescaped by length, since the sender part ends at the slash and not at a NUL.
        OwnedStr sender{bus_label_unescape_n(rest, static_cast<size_t>(slash - rest))};
        OwnedStr external{bus_label_unescape(slash + 1)};
        // Both parts are made before either is handed out, so running out of memory leaves the two
        // results as they were.
        if (!sender || !external)
                return -ENOMEM;
        *ret_sender = TAKE_PTR(sender);
        *ret_external = TAKE_PTR(external);
        return 1;
}

// An error does not stop the loop: the remaining names are still tried and the first error is
// kept. A null or empty list gives 0, and positive results from adding are not passed on.
int bus_track_add_name_many(vx_bus_track *t, char **l) {
        int result = 0;
        for (char *const *i = l; i && *i; i++) {
                int r = vx_bus_track_add_name(t, *i);
                if (r < 0 && result >= 0)
                        result = r;
        }
        return result < 0 ? result : 0;
}

// A name counted twice appears twice: a with count 2 and b with count 1 give a, a, b. Feeding the
// list to bus_track_add_name_many() therefore repeats each add. If memory runs out, the partial
// list is freed and *ret is not written.
int bus_track_to_strv(vx_bus_track *t, char ***ret) {
        assert_return(ret, -EINVAL);
        OwnedStrv l;
        for (const char *n = vx_bus_track_first(t); n; n = vx_bus_track_next(t))
                for (int i = vx_bus_track_count_name(t, n); i > 0; i--)
                        if (strv_extend(inout(l), n) < 0)
                                return -ENOMEM;
        *ret = TAKE_PTR(l);
        return 0;
}

int bus_reply_pair_array(vx_bus_message *m, char **l) {
        assert_return(m, -EINVAL);
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(m, reply.put()); r < 0)
                return r;
        // Filled completely before sending, so a failure sends nothing and the caller can still
        // answer with an error.
        if (int r = bus_message_append_strv_key_value(reply.get(), l); r < 0)
                return r;
        return vx_bus_send(vx_bus_message_get_bus(m), reply.get(), nullptr);
}

int bus_creds_get_pidref(vx_bus_creds *c, PidRef *ret) {
        assert_return(c, -EINVAL);
        assert_return(ret, -EINVAL);
        pid_t pid;
        if (int r = vx_bus_creds_get_pid(c, &pid); r < 0)
                return r;
        // Starts out invalid so that a reference without a pidfd does not carry 0, which is a real
        // descriptor.
        int fd = -EBADF;
        // Having no pidfd is fine and leaves the plain pid; other errors fail the call. A
        // descriptor obtained here goes into *ret, and the caller has to release it.
        if (int r = vx_bus_creds_get_pidfd_dup(c, &fd); r < 0 && r != -ENODATA)
                return r;
        *ret = PidRef{.pid = pid, .fd = fd, .pidfd_id = 0};
        return 0;
}

int bus_query_sender_pidref(vx_bus_message *m, PidRef *ret) {
        assert_return(m, -EINVAL);
        assert_return(ret, -EINVAL);
        OwnedBusCreds creds;
        // Asks for both fields, as bus_creds_get_pidref() reads both. The credentials are dropped
        // on return, which is why that function takes a duplicate of the pidfd.
        if (int r = vx_bus_query_sender_creds(m, VX_BUS_CREDS_PID | VX_BUS_CREDS_PIDFD, creds.put()); r < 0)
                return r;
        return bus_creds_get_pidref(creds.get(), ret);
}

int bus_query_sender_euid(vx_bus_message *m, uid_t *ret) {
        assert_return(m, -EINVAL);
        assert_return(ret, -EINVAL);
        OwnedBusCreds creds;
        if (int r = vx_bus_query_sender_creds(m, VX_BUS_CREDS_EUID, creds.put()); r < 0)
                return r;
        return vx_bus_creds_get_euid(creds.get(), ret);
}
