// Fuzz target for a bus connection's stream: the authentication lines of either side and the messages
// framed after them. The first byte picks the side (bit 0: the input is what a client sends to our server,
// else what a server answers our client), descriptor passing (bit 1) and anonymous clients (bit 2); the
// rest arrives on the other end of a socket pair, which then closes. The connection reads it to its end
// or refuses it, answering on the pair (drained, never read back), and frees everything.
#include <errno.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fd-util.h"
#include "log.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-id128.h"
#include "vx-bus-private.h"

namespace {

void drain(int fd) {
        char buf[4096];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
                ;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 || size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        uint8_t mode = data[0];
        data++, size--;

        int pair[2];
        assert_se(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        OwnedFd ours{pair[1]};
        vx_bus *bus = nullptr;
        assert_se(vx_bus_new(&bus) == 0);
        assert_se(vx_bus_set_fd(bus, pair[0], pair[0]) == 0);
        if (mode & 1) {
                static const vx_id128_t id = {{0x4a, 0x67, 0xb0, 0x82, 0x0a, 0x4c, 0x41, 0xcf, 0xb6, 0xc7, 0x44, 0x0b,
                                               0x29, 0xbb, 0x8c, 0x4f}};
                assert_se(vx_bus_set_server(bus, 1, id) == 0);
        }
        assert_se(vx_bus_negotiate_fds(bus, !!(mode & 2)) == 0);
        assert_se(vx_bus_set_anonymous(bus, !!(mode & 4)) == 0);
        assert_se(vx_bus_start(bus) == 0);

        // The whole input fits the pair's buffer; its end tells the connection that nothing more comes.
        assert_se(size == 0 || write(ours.get(), data, size) == static_cast<ssize_t>(size));
        assert_se(shutdown(ours.get(), SHUT_WR) == 0);

        for (unsigned i = 0; i < 100000; i++) {
                vx_bus_message *m = nullptr;
                int r = vx_bus_process(bus, &m);
                vx_bus_message_unref(m);
                drain(ours.get());
                if (r < 0 || bus->state == BUS_CLOSED || bus->state == BUS_CLOSING)
                        break;
                if (r == 0 && vx_bus_wait(bus, 0) == 0)
                        break; // nothing more to do with what came
        }
        vx_bus_close_unref(bus);
        return 0;
}
