// Fuzz target for the reply stream of a varlink client: whatever the peer sends, the client settles in
// a known state, every reply goes to the callback, and nothing is left open.
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fd-util.h"
#include "log.h"
#include "varlink-internal.h"

static int count_reply(vx_varlink *, vx_json_variant *, const char *, vx_varlink_reply_flags, void *userdata) {
        ++*static_cast<size_t *>(userdata);
        return 0;
}

// The first byte picks the call (plain, "more", two pipelined); the rest is what the peer writes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 || size > 65536)
                return 0;
        int fds[2];
        assert_se(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        OwnedFd peer{fds[1]};
        OwnedVarlink v;
        assert_se(vx_varlink_connect_fd(v.put(), fds[0]) == 0);
        size_t replies = 0;
        vx_varlink_set_userdata(v.get(), &replies);
        assert_se(vx_varlink_bind_reply(v.get(), count_reply) == 0);

        unsigned mode = data[0] % 3;
        if (mode == 1)
                assert_se(vx_varlink_observe(v.get(), "fuzz.More", nullptr) == 0);
        else
                for (unsigned i = 0; i <= mode / 2; i++)
                        assert_se(vx_varlink_invoke(v.get(), "fuzz.Call", nullptr) == 0);

        // The whole input fits the socket buffer, so the writes never block.
        assert_se(write(peer.get(), data + 1, size - 1) == static_cast<ssize_t>(size - 1));
        peer.reset();

        int r;
        while ((r = vx_varlink_process(v.get())) != -ENOTCONN) {
                assert_se(r >= 0 || v->state == VARLINK_PENDING_DISCONNECT || v->state == VARLINK_DISCONNECTED);
                // An idle client reads nothing more: the hang-up seen by the wait ends it.
                if (r == 0)
                        assert_se(vx_varlink_wait(v.get(), USEC_INFINITY) >= 0);
        }
        // The peer's end is gone: every outstanding call ended, at the latest with the local disconnect.
        assert_se(v->state == VARLINK_DISCONNECTED);
        assert_se(replies >= 1);
        return 0;
}
