// Round trip of a method call with a 64-byte argument: over varlink, a vexmora client straight to a
// vexmora server, and over D-Bus through a private dbus-daemon to a vexmora service, with every
// process and thread on one CPU (pinned) and left to the scheduler (unpinned).
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bench-summary.h"
#include "bus-echo-service.h"
#include "vexmora/vx-varlink.h"

namespace {

using bench::apply_affinity;

constexpr size_t payload_size = 64;
const std::string payload(payload_size, 'x');

int varlink_echo(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
        return vx_varlink_reply(link, parameters);
}

int varlink_quit(vx_varlink *link, vx_json_variant *, vx_varlink_method_flags, void *) {
        return vx_event_exit(vx_varlink_server_get_event(vx_varlink_get_server(link)), 0);
}

// A varlink server in an event loop on a thread of its own, until a client calls Quit.
struct VarlinkEchoServer {
        static inline unsigned counter = 0;
        // One of its own for each mode's server.
        std::string address = "@vx-bench-varlink-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        std::thread loop;

        VarlinkEchoServer() {
                std::atomic<bool> ready{false};
                loop = std::thread([this, &ready] {
                        vx_event *e = nullptr;
                        OwnedVarlinkServer s;
                        if (vx_event_new(&e) < 0 || vx_varlink_server_new(s.put(), 0) < 0 ||
                            vx_varlink_server_bind_method_many_internal(s.get(), "org.example.Bench.Echo", varlink_echo,
                                                                        "org.example.Bench.Quit", varlink_quit,
                                                                        nullptr) < 0 ||
                            vx_varlink_server_listen_address(s.get(), address.c_str(), 0600) < 0 ||
                            vx_varlink_server_attach_event(s.get(), e, 0) < 0)
                                abort();
                        ready = true;
                        if (vx_event_loop(e) < 0)
                                abort();
                        s.reset();
                        vx_event_unref(e);
                });
                while (!ready)
                        std::this_thread::yield();
        }

        ~VarlinkEchoServer() {
                OwnedVarlink v = connect();
                if (vx_varlink_send(v.get(), "org.example.Bench.Quit", nullptr) < 0 || vx_varlink_flush(v.get()) < 0)
                        abort();
                loop.join();
        }

        OwnedVarlink connect() const {
                OwnedVarlink v;
                if (vx_varlink_connect_address(v.put(), address.c_str()) < 0)
                        abort();
                return v;
        }
};

// Both services, started on the CPUs that the mode allows, and a client of each.
struct Setup {
        std::unique_ptr<bench::BusEchoService> bus;
        std::unique_ptr<VarlinkEchoServer> varlink;
        OwnedBus bus_client;
        OwnedVarlink varlink_client;

        explicit Setup(bool pinned) {
                // The daemon and the service threads inherit it.
                apply_affinity(pinned);
                bus = std::make_unique<bench::BusEchoService>();
                varlink = std::make_unique<VarlinkEchoServer>();
                bus_client = bench::connect_bus(bus->broker->address());
                varlink_client = varlink->connect();
        }

        ~Setup() {
                varlink_client.reset();
                varlink.reset();
                bus_client.reset();
                bus.reset();
        }
};

Setup &setup(bool pinned) {
        return bench::setup_for<Setup>(pinned);
}

void BM_call_varlink(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        for (auto _ : state) {
                vx_json_variant *reply = nullptr;
                if (vx_varlink_callb(s.varlink_client.get(), "org.example.Bench.Echo", &reply, nullptr,
                                     VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "s", VX_JSON_BUILD_STRING,
                                     payload.c_str(), VX_JSON_BUILD_OBJECT_END) < 0)
                        state.SkipWithError("call failed");
                benchmark::DoNotOptimize(reply);
        }
}

void BM_call_dbus(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        bench::call_bus_echo(state, s.bus_client.get(), s.bus->service_name, payload);
}

BENCHMARK(BM_call_varlink)->Name("call/varlink")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_call_dbus)->Name("call/dbus")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
        if (sched_getaffinity(0, sizeof(bench::original_cpus), &bench::original_cpus) < 0)
                return EXIT_FAILURE;
        bench::PinnedPairReporter reporter("varlink", "varlink", "dbus", "D-Bus");
        return bench::run_with_summary(argc, argv, reporter);
}
