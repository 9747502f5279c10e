// Fuzz target for the calls a varlink server receives: whatever a client sends, the connection settles,
// every call is answered or dropped, and the connection leaves its server when it ends.
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fd-util.h"
#include "log.h"
#include "varlink-idl-internal.h"
#include "varlink-internal.h"

static int echo(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags flags, void *) {
        if (flags & VX_VARLINK_METHOD_MORE)
                (void) vx_varlink_notify(link, parameters);
        return vx_varlink_reply(link, parameters);
}

static int fail(vx_varlink *, vx_json_variant *, vx_varlink_method_flags, void *) {
        return -ENOENT;
}

// Keeps the call: it ends with the connection.
static int hold(vx_varlink *, vx_json_variant *, vx_varlink_method_flags, void *) {
        return 0;
}

static int dispatch(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
        static const vx_json_dispatch_field table[] = {
                {"a", VX_JSON_VARIANT_INTEGER, vx_json_dispatch_int64, 0, VX_JSON_MANDATORY},
                {},
        };
        int64_t a = 0;
        if (int r = vx_varlink_dispatch(link, parameters, table, &a); r != 0)
                return r;
        return vx_varlink_reply(link, nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        static vx_varlink_interface *typed = [] {
                vx_varlink_interface *i = nullptr;
                assert_se(varlink_idl_parse("interface fuzz.typed\n"
                                            "type T (x: ?[]string, y: [string]int)\n"
                                            "method Call(a: int, t: ?T) -> (b: bool)\n"
                                            "error Bad (why: string)\n",
                                            nullptr, nullptr, &i) == 0);
                return i;
        }();

        OwnedVarlinkServer s;
        assert_se(vx_varlink_server_new(s.put(), 0) == 0);
        assert_se(vx_varlink_server_add_interface(s.get(), typed) == 0);
        assert_se(vx_varlink_server_bind_method_many_internal(s.get(), "fuzz.Echo", echo, "fuzz.Fail", fail,
                                                              "fuzz.Hold", hold, "fuzz.typed.Call", dispatch,
                                                              nullptr) == 0);
        int fds[2];
        assert_se(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        OwnedFd peer{fds[1]};
        vx_varlink *v;
        assert_se(vx_varlink_server_add_connection(s.get(), fds[0], &v) == 0);
        OwnedVarlink ref{vx_varlink_ref(v)};

        // The whole input fits the socket buffer, so the write never blocks.
        assert_se(write(peer.get(), data, size) == static_cast<ssize_t>(size));
        assert_se(shutdown(peer.get(), SHUT_WR) == 0);

        int r;
        while ((r = vx_varlink_process(v)) != -ENOTCONN) {
                assert_se(r >= 0 || v->state == VARLINK_PENDING_DISCONNECT || v->state == VARLINK_DISCONNECTED);
                if (r != 0)
                        continue;
                // The replies are read and dropped, so that writing never waits for room.
                char buf[65536];
                while (peer.get() >= 0 && recv(peer.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0)
                        ;
                // A held call waits for a hang-up that a half-closed peer never gives.
                if (IN_SET(v->state, VARLINK_PENDING_METHOD, VARLINK_PENDING_METHOD_MORE))
                        peer.reset();
                assert_se(vx_varlink_wait(v, USEC_INFINITY) >= 0);
        }
        assert_se(v->state == VARLINK_DISCONNECTED);
        assert_se(vx_varlink_server_current_connections(s.get()) == 0);
        return 0;
}
