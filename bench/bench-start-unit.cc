// Round trip of the manager's StartUnit for an active target (the reply only, not the job's end)
// through a private dbus-daemon, next to a plain method call on the echo service through the same
// daemon: every process and thread on one CPU (pinned) and left to the scheduler (unpinned).
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bench-summary.h"
#include "bus-echo-service.h"
#include "files.h"
#include "manager-bus.h"
#include "manager.h"
#include "rm-rf.h"
#include "unit-search-path.h"
#include "unit.h"

namespace {

using bench::apply_affinity;

// The echo call's argument: about what StartUnit carries.
const std::string payload = "bench.target replace";

// A user manager with one target, on the echo service's broker, in its own event loop on a thread.
struct ManagerOnBus {
        std::string dir;
        std::atomic<bool> stop{false}, ready{false}, failed{false};
        std::thread loop;

        explicit ManagerOnBus(const std::string &address) {
                char t[] = "/tmp/vx-bench-start-unit-XXXXXX";
                if (!mkdtemp(t))
                        abort();
                dir = t;
                vxtest::write_file(dir + "/bench.target", "[Unit]\nDescription=Benchmark target\n");
                setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
                loop = std::thread([this, address] {
                        Manager *m = nullptr;
                        Unit *u = nullptr;
                        if (manager_new(RUNTIME_SCOPE_USER,
                                        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                        &m) < 0 ||
                            vxtest::set_unit_search_path(m, dir, RUNTIME_SCOPE_USER) < 0 ||
                            manager_load_unit(m, "bench.target", nullptr, nullptr, &u) < 0 ||
                            manager_add_job_full(m, JOB_START, u, JOB_REPLACE, TransactionAddFlags{}, nullptr, nullptr,
                                                 nullptr) < 0)
                                failed = true;
                        // Active before the bus comes: a unit that changes state makes a manager without a
                        // running bus service let go of the bus, and each call's job then finishes at once.
                        while (!failed && unit_active_state(u) != UNIT_ACTIVE)
                                if (vx_event_run(m->event_loop, 100 * USEC_PER_MSEC) < 0)
                                        failed = true;
                        // A user manager sets up its own bus address: this one comes after it.
                        if (!failed &&
                            (setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1) < 0 || bus_init_api(m) < 0))
                                failed = true;
                        if (failed) {
                                ready = true;
                                manager_free(m);
                                return;
                        }
                        ready = true;
                        while (!stop)
                                if (vx_event_run(m->event_loop, 100 * USEC_PER_MSEC) < 0)
                                        abort();
                        manager_free(m);
                });
                while (!ready)
                        std::this_thread::yield();
                if (failed)
                        abort();
        }

        ~ManagerOnBus() {
                stop = true;
                loop.join();
                (void) rm_rf_at(AT_FDCWD, dir.c_str(), RM_RF_ROOT | RM_RF_PHYSICAL);
        }
};

struct Setup {
        std::unique_ptr<bench::BusEchoService> bus;
        std::unique_ptr<ManagerOnBus> manager;
        OwnedBus client;

        explicit Setup(bool pinned) {
                // The daemon, the service thread and the manager inherit it.
                apply_affinity(pinned);
                bus = std::make_unique<bench::BusEchoService>();
                manager = std::make_unique<ManagerOnBus>(bus->broker->address());
                client = bench::connect_bus(bus->broker->address());
                // The manager asks for its name without waiting for the answer.
                for (int i = 0;; i++) {
                        OwnedBusMessage reply;
                        if (vx_bus_call_method(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetNameOwner", nullptr, reply.put(), "s",
                                               "org.freedesktop.vexmora1") >= 0)
                                break;
                        if (i == 1000)
                                abort();
                        usleep(10000);
                }
        }

        ~Setup() {
                client.reset();
                manager.reset();
                bus.reset();
        }
};

Setup &setup(bool pinned) {
        return bench::setup_for<Setup>(pinned);
}

void BM_echo(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        bench::call_bus_echo(state, s.client.get(), s.bus->service_name, payload);
}

void BM_start_unit(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        for (auto _ : state) {
                OwnedBusMessage reply;
                vx_bus_error error = {};
                if (vx_bus_call_method(s.client.get(), "org.freedesktop.vexmora1", "/org/freedesktop/vexmora1",
                                       "org.freedesktop.vexmora1.Manager", "StartUnit", &error, reply.put(), "ss",
                                       "bench.target", "replace") < 0) {
                        state.SkipWithError(error.message ?: "call failed");
                        vx_bus_error_free(&error);
                        break;
                }
                benchmark::DoNotOptimize(reply.get());
        }
}

BENCHMARK(BM_echo)->Name("call/echo")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_start_unit)->Name("call/start-unit")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
        if (sched_getaffinity(0, sizeof(bench::original_cpus), &bench::original_cpus) < 0)
                return EXIT_FAILURE;
        bench::PinnedPairReporter reporter("echo", "echo", "start-unit", "StartUnit");
        return bench::run_with_summary(argc, argv, reporter);
}
