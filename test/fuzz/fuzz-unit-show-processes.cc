// Fuzz target for the tree of a unit's processes as the manager lists them: the input's first line is the
// width and the group to draw from, every other line a tab-separated row (group, PID, command) of the
// GetUnitProcesses reply that a peer on a socket pair sends back.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus-fuzz.h"
#include "bus-message.h"
#include "cgroup-show.h"
#include "log.h"
#include "plain-schedule.h"

namespace {

using fuzz::field;
using fuzz::split;

// The reply to call, the rows of lines after the first; an error reply when they make no valid message.
int answer(vx_bus *server, vx_bus_message *call, const std::vector<std::string> &lines) {
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(call, reply.put()); r < 0)
                return r;
        int r = vx_bus_message_open_container(reply.get(), 'a', "(sus)");
        for (size_t i = 1; r >= 0 && i < lines.size(); i++) {
                std::vector<std::string> f = split(lines[i], '\t');
                r = vx_bus_message_append(reply.get(), "(sus)", field(f, 0),
                                          static_cast<uint32_t>(strtoul(field(f, 1), nullptr, 10)), field(f, 2));
        }
        if (r >= 0)
                r = vx_bus_message_close_container(reply.get());
        if (r < 0)
                return vx_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.InvalidArgs", "no rows");
        return vx_bus_send(server, reply.get(), nullptr);
}

// Serves one GetUnitProcesses call.
void serve(vx_bus *server, const std::vector<std::string> &lines) {
        for (;;) {
                OwnedBusMessage m;
                int r = vx_bus_process(server, m.put());
                if (r < 0)
                        return;
                if (m && vx_bus_message_is_method_call(m.get(), nullptr, "GetUnitProcesses") > 0) {
                        assert_se(answer(server, m.get(), lines) >= 0);
                        assert_se(vx_bus_flush(server) >= 0);
                        return;
                }
                if (r == 0)
                        (void) vx_bus_wait(server, UINT64_MAX);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static bool once = [] {
                log_set_max_level(LOG_CRIT);
                // The trees go nowhere.
                int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
                assert_se(fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO);
                close(fd);
                return true;
        }();
        (void) once;

        std::vector<std::string> lines = split(std::string_view(reinterpret_cast<const char *>(data), size), '\n');
        std::vector<std::string> head = split(lines[0], ' ');
        size_t n_columns = strtoul(field(head, 0), nullptr, 10) % 300;
        const char *cgroup = head.size() > 1 ? head[1].c_str() : nullptr;

        int s[2];
        assert_se(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) == 0);
        OwnedBus server, client;
        assert_se(vx_bus_new(server.put()) >= 0);
        assert_se(vx_bus_set_server(server.get(), 1, vx_id128_t{{1}}) >= 0);
        assert_se(vx_bus_set_fd(server.get(), s[0], s[0]) >= 0);
        assert_se(vx_bus_start(server.get()) >= 0);
        assert_se(vx_bus_new(client.put()) >= 0);
        assert_se(vx_bus_set_fd(client.get(), s[1], s[1]) >= 0);
        assert_se(vx_bus_start(client.get()) >= 0);

        // Each connection is used by one thread only.
        std::thread peer(serve, server.get(), std::cref(lines));
        vx_bus_error error = {};
        (void) unit_show_processes(client.get(), "a.service", cgroup, "", n_columns,
                                   lines.size() % 2 ? OUTPUT_FULL_WIDTH : OutputFlags(0), &error);
        vx_bus_error_free(&error);
        // A call that never went out leaves the peer waiting until the connection goes.
        vx_bus_close(client.get());
        peer.join();
        return 0;
}
