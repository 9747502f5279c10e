// What the system's tools, daemons and the service manager share on top of the bus library:
// connecting to the service manager or a bus by transport, daemons that give their name back and exit
// when idle, peer checks, unique object paths, tracked names as lists and the allocator report hook.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <sys/types.h>

#include "architecture.h"
#include "pidref.h"
#include "time-util.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"

// How a tool reaches a bus.
typedef enum BusTransport
    : int { BUS_TRANSPORT_LOCAL,
            BUS_TRANSPORT_REMOTE,
            BUS_TRANSPORT_MACHINE,
            BUS_TRANSPORT_CAPSULE,
            _BUS_TRANSPORT_MAX,
            _BUS_TRANSPORT_INVALID = -EINVAL,
    } BusTransport;

// Whether the event loop may stop now, for bus_event_loop_with_idle().
typedef bool (*check_idle_t)(void *userdata);

#ifdef __cplusplus
extern "C" {
#endif

// "local", "remote", "machine", "capsule"; NULL out of range.
const char *bus_transport_to_string(BusTransport transport) _const_;

// 1 when name is a file name and "c-" + name a user name under the strict rules, else 0; -ENOMEM.
int capsule_name_is_valid(const char *name);

// The service manager's private socket, system or user ($XDG_RUNTIME_DIR; -ENOMEDIUM without it). The
// peer must be root or this process's effective uid (-EPERM).
int bus_connect_system_vexmora(vx_bus **ret);
int bus_connect_user_vexmora(vx_bus **ret);

// Points bus at /run/capsules/<capsule>/<suffix> through a pinned O_PATH descriptor, which the caller
// keeps open until the connection is started. -EINVAL for an invalid name, -EPERM for a socket owned by
// a system user or group, the errors of resolving the path.
int bus_set_address_capsule(vx_bus *bus, const char *capsule, const char *suffix, int *ret_pin_fd);
int bus_set_address_capsule_bus(vx_bus *bus, const char *capsule, int *ret_pin_fd);
// A capsule's service manager and its bus broker.
int bus_connect_capsule_vexmora(const char *capsule, vx_bus **ret);
int bus_connect_capsule_bus(const char *capsule, vx_bus **ret);

// A bus or the service manager over transport in scope. -EINVAL for a host with LOCAL or for CAPSULE
// in system scope, -EOPNOTSUPP for the combinations no transport serves, -EHOSTDOWN when the system was
// not booted with this service manager, or the errors of connecting.
int bus_connect_transport(BusTransport transport, const char *host, RuntimeScope scope, vx_bus **ret);
int bus_connect_transport_vexmora(BusTransport transport, const char *host, RuntimeScope scope, vx_bus **ret);

// The system bus, waiting for its socket to appear.
int bus_open_system_watch_bind_with_description(vx_bus **ret, const char *description);

// Log a failure to set the address or to connect, with hints where they help; return the error.
int bus_log_address_error(int r, BusTransport transport);
int bus_log_connect_error(int r, BusTransport transport, RuntimeScope scope);

// Runs e until it finishes; once nothing happened for timeout while no call of bus's own is pending
// and check_idle (when given) agrees, tells the service manager, gives name back and leaves when the
// broker confirms. Returns the loop's exit code or a negative errno.
int bus_event_loop_with_idle(vx_event *e, vx_bus *bus, const char *name, usec_t timeout, check_idle_t check_idle,
                             void *userdata);
// Releases name and arranges for e to exit with 0 once the broker says it went from us to nobody.
int bus_async_unregister_and_exit(vx_event *e, vx_bus *bus, const char *name);
// The handler of that signal; userdata is the event loop.
int name_owner_change_callback(vx_bus_message *m, void *userdata, vx_bus_error *ret_error);

// Answers GetMallocInfo on org.freedesktop.MemoryAllocation1 calls to destination.
int bus_register_malloc_status(vx_bus *bus, const char *destination);
// Replies with a descriptor holding the C library's allocator report.
int method_dump_memory_state_by_fd(vx_bus_message *message, void *userdata, vx_bus_error *ret_error);
// An install callback that takes any answer.
int dummy_install_callback(vx_bus_message *message, void *userdata, vx_bus_error *ret_error);

// 1 when name has an owner, 0 when not, or the error.
int bus_name_has_owner(vx_bus *bus, const char *name, vx_bus_error *error);
// The bus's instance id (GetId).
int bus_get_instance_id(vx_bus *bus, vx_id128_t *ret);
// Whether error says the service is not there.
bool bus_error_is_unknown_service(const vx_bus_error *error);
// 1 when the peer of bus's socket is root or this process's effective uid, else -EPERM.
int bus_check_peercred(vx_bus *bus);

// prefix/<sender>/<external id>, both label-escaped; NULL sender: bus's unique name, NULL id: a
// fresh number.
int bus_path_encode_unique(vx_bus *bus, const char *prefix, const char *sender_id, const char *external_id,
                           char **ret_path);
// 1 with both parts, 0 (NULL in both) for a path not of that form, -ENOMEM.
int bus_path_decode_unique(const char *path, const char *prefix, char **ret_sender, char **ret_external);

// Tracks every name of l; the first error, else 0.
int bus_track_add_name_many(vx_bus_track *t, char **l);
// Every tracked name, as often as it is counted; NULL for none.
int bus_track_to_strv(vx_bus_track *t, char ***ret);

// Replies to m with one "a{ss}" of the alternating keys and values of l.
int bus_reply_pair_array(vx_bus_message *m, char **l);

// The process of creds (pid required, pidfd when there) and of a call's sender.
int bus_creds_get_pidref(vx_bus_creds *c, PidRef *ret);
int bus_query_sender_pidref(vx_bus_message *m, PidRef *ret);
// The effective user of a call's sender.
int bus_query_sender_euid(vx_bus_message *m, uid_t *ret);

#ifdef __cplusplus
}

// Runs callback once bus is lost (the local Disconnected signal), the match requested without waiting.
static inline int bus_match_disconnected_async(vx_bus *bus, vx_bus_slot **ret, vx_bus_message_handler_t callback,
                                               void *userdata) {
        return vx_bus_match_signal_async(bus, ret, "org.freedesktop.DBus.Local", nullptr, "org.freedesktop.DBus.Local",
                                         "Disconnected", callback, nullptr, userdata);
}

// The sender to match the service manager's signals by: none on a direct connection to it, whose
// messages carry no sender.
static inline const char *bus_manager_signal_sender(vx_bus *bus) {
        return vx_bus_is_bus_client(bus) > 0 ? "org.freedesktop.vexmora1" : nullptr;
}
#endif
