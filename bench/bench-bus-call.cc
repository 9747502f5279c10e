// Round trip of a method call with a 64-byte argument through a private dbus-daemon: a vexmora
// client and a libdbus client call the same vexmora service, with every process and thread on one
// CPU (pinned) and left to the scheduler (unpinned).
#include <dbus/dbus.h>
#include <sched.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "bench-summary.h"
#include "bus-echo-service.h"

namespace {

using bench::apply_affinity;

constexpr size_t payload_size = 64;
const std::string payload(payload_size, 'x');

// The broker with the echo service, and a client of each library.
struct Setup {
        std::unique_ptr<bench::BusEchoService> bus;
        std::string service_name;
        OwnedBus client;
        DBusConnection *peer = nullptr;

        explicit Setup(bool pinned) {
                // The daemon and the service thread inherit it.
                apply_affinity(pinned);
                bus = std::make_unique<bench::BusEchoService>();
                service_name = bus->service_name;
                client = bench::connect_bus(bus->broker->address());
                DBusError e;
                dbus_error_init(&e);
                peer = dbus_connection_open_private(bus->broker->address().c_str(), &e);
                if (!peer || !dbus_bus_register(peer, &e))
                        abort();
        }

        ~Setup() {
                dbus_connection_close(peer);
                dbus_connection_unref(peer);
                client.reset();
                bus.reset();
        }
};

Setup &setup(bool pinned) {
        return bench::setup_for<Setup>(pinned);
}

void BM_call_vexmora(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        bench::call_bus_echo(state, s.client.get(), s.service_name, payload);
}

void BM_call_libdbus(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        const char *arg = payload.c_str();
        for (auto _ : state) {
                DBusMessage *m = dbus_message_new_method_call(s.service_name.c_str(), "/", "org.example.Bench", "Echo");
                dbus_message_append_args(m, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
                DBusMessage *reply = dbus_connection_send_with_reply_and_block(s.peer, m, 25000, nullptr);
                if (!reply)
                        state.SkipWithError("call failed");
                else
                        dbus_message_unref(reply);
                dbus_message_unref(m);
        }
}

BENCHMARK(BM_call_vexmora)->Name("call/vexmora")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_call_libdbus)->Name("call/libdbus")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
        if (sched_getaffinity(0, sizeof(bench::original_cpus), &bench::original_cpus) < 0)
                return EXIT_FAILURE;
        bench::PinnedPairReporter reporter("vexmora", "vexmora", "libdbus", "libdbus");
        return bench::run_with_summary(argc, argv, reporter);
}
