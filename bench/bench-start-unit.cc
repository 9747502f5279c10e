// Round trip of the manager's StartUnit for an active target (the reply only, not the job's end)
// through a private dbus-daemon, next to a plain method call on the echo service through the same
// daemon and to the floor, the same call with the two signals of the job around its reply: every
// process and thread on one CPU (pinned) and left to the scheduler (unpinned). With --instructions, the
// manager's own instructions per StartUnit under callgrind instead, its loop on the calling thread.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "bench-summary.h"
#include "bus-echo-service.h"
#include "callgrind-count.h"
#include "deadline.h"
#include "files.h"
#include "manager-bus.h"
#include "manager.h"
#include "rm-rf.h"
#include "short-mode.h"
#include "unit-search-path.h"
#include "unit.h"

namespace {

using bench::apply_affinity;

// The echo call's argument: about what StartUnit carries.
const std::string payload = "bench.target replace";

// StartUnit over the floor at most, pinned and unpinned.
constexpr double FLOOR_AIM = 1.1;

// A user manager with one target in dir, made active, then on the bus at address. NULL on failure.
Manager *start_manager(const std::string &dir, const std::string &address) {
        Manager *m = nullptr;
        Unit *u = nullptr;
        if (manager_new(RUNTIME_SCOPE_USER,
                        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &m) < 0)
                return nullptr;
        bool failed = vxtest::set_unit_search_path(m, dir, RUNTIME_SCOPE_USER) < 0 ||
                      manager_load_unit(m, "bench.target", nullptr, nullptr, &u) < 0 ||
                      manager_add_job_full(m, JOB_START, u, JOB_REPLACE, TransactionAddFlags{}, nullptr, nullptr,
                                           nullptr) < 0;
        // Active before the bus comes: a unit that changes state makes a manager without a running bus
        // service let go of the bus, and each call's job then finishes at once.
        while (!failed && unit_active_state(u) != UNIT_ACTIVE)
                if (vx_event_run(m->event_loop, 100 * USEC_PER_MSEC) < 0)
                        failed = true;
        // A user manager sets up its own bus address: this one comes after it.
        if (!failed && (setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1) < 0 || bus_init_api(m) < 0))
                failed = true;
        if (failed) {
                manager_free(m);
                return nullptr;
        }
        return m;
}

// The unit directory of the manager, removed at the end.
struct TargetDirectory {
        std::string dir;

        TargetDirectory() {
                char t[] = "/tmp/vx-bench-start-unit-XXXXXX";
                if (!mkdtemp(t))
                        abort();
                dir = t;
                vxtest::write_file(dir + "/bench.target", "[Unit]\nDescription=Benchmark target\n");
                setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        }
        ~TargetDirectory() { (void) rm_rf_at(AT_FDCWD, dir.c_str(), RM_RF_ROOT | RM_RF_PHYSICAL); }
};

// The manager in its own event loop on a thread.
struct ManagerOnBus {
        TargetDirectory target;
        std::atomic<bool> stop{false}, ready{false}, failed{false};
        std::thread loop;

        explicit ManagerOnBus(const std::string &address) {
                loop = std::thread([this, address] {
                        Manager *m = start_manager(target.dir, address);
                        failed = !m;
                        ready = true;
                        if (!m)
                                return;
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
        }
};

// Until the manager's name has an owner on the bus: it asks for it without waiting for the answer.
// pump, when given, runs the manager's loop between the tries.
void wait_for_manager_name(vx_bus *client, const std::function<void()> &pump = {}) {
        for (int i = 0;; i++) {
                OwnedBusMessage reply;
                if (vx_bus_call_method(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetNameOwner", nullptr, reply.put(), "s", "org.freedesktop.vexmora1") >= 0)
                        return;
                if (i == 1000)
                        abort();
                if (pump)
                        pump();
                else
                        usleep(10000);
        }
}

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
                wait_for_manager_name(client.get());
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

void BM_floor(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        bench::call_bus_echo(state, s.client.get(), s.bus->service_name, payload, "EchoSignals");
}

int call_start_unit(vx_bus *client, OwnedBusMessage &reply, vx_bus_error *error) {
        return vx_bus_call_method(client, "org.freedesktop.vexmora1", "/org/freedesktop/vexmora1",
                                  "org.freedesktop.vexmora1.Manager", "StartUnit", error, reply.put(), "ss",
                                  "bench.target", "replace");
}

void BM_start_unit(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        for (auto _ : state) {
                OwnedBusMessage reply;
                vx_bus_error error = {};
                if (call_start_unit(s.client.get(), reply, &error) < 0) {
                        state.SkipWithError(error.message ?: "call failed");
                        vx_bus_error_free(&error);
                        break;
                }
                benchmark::DoNotOptimize(reply.get());
        }
}

// Five runs of each, interleaved, judged on their medians: on a busy machine one run may lose its processor.
const int REPETITIONS = bench::work_count(5, 1);
BENCHMARK(BM_echo)->Name("call/echo")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_floor)->Name("call/floor")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_start_unit)
        ->Name("call/start-unit")
        ->ArgName("pinned")
        ->Arg(1)
        ->Arg(0)
        ->UseRealTime()
        ->Repetitions(REPETITIONS);

// Microseconds per round trip of each call, pinned and unpinned (the median of its runs), and StartUnit over
// the floor and the echo.
class Summary : public bench::SummaryReporter {
      public:
        void print_summary() const override {
                printf("\n%-18s %10s %10s %10s %15s %14s\n", "µs per round trip", "echo", "floor", "StartUnit",
                       "StartUnit/floor", "StartUnit/echo");
                aims_met_ = !us_.empty();
                for (const auto &[mode, by_call] : us_) {
                        const auto &calls = by_call;
                        auto us = [&calls](const char *call) {
                                auto it = calls.find(call);
                                if (it == calls.end())
                                        return 0.0;
                                std::vector<double> v = it->second;
                                std::sort(v.begin(), v.end());
                                return v[v.size() / 2];
                        };
                        double echo = us("echo"), floor = us("floor"), start = us("start-unit");
                        double to_floor = floor > 0 ? start / floor : 0, to_echo = echo > 0 ? start / echo : 0;
                        printf("%-18s %10.1f %10.1f %10.1f %15.2f %14.2f\n", mode.c_str(), echo, floor, start, to_floor,
                               to_echo);
                        if (!(to_floor > 0 && to_floor <= FLOOR_AIM))
                                aims_met_ = false;
                }
                printf("aim: StartUnit at most %.1f times the floor, pinned and unpinned: %s\n", FLOOR_AIM,
                       aims_met_ ? "met" : "missed");
        }

        bool aims_met() const { return aims_met_; }

      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name(); // call/<call>/pinned:<n>/real_time
                size_t a = name.find('/'), b = name.find('/', a + 1);
                std::string mode = name.find("pinned:1") != std::string::npos ? "pinned" : "unpinned";
                us_[mode][name.substr(a + 1, b - a - 1)].push_back(r.GetAdjustedRealTime() * 1e6 /
                                                                   benchmark::GetTimeUnitMultiplier(r.time_unit));
        }

      private:
        std::map<std::string, std::map<std::string, std::vector<double>>> us_;
        mutable bool aims_met_ = false;
};

// The manager's instructions for each StartUnit: its loop runs on this thread, counted while it
// works on a call, and the client's part of the round trip is left out.
void count_instructions() {
        constexpr int N = 200;
        TargetDirectory target;
        vxtest::DbusBroker broker(target.dir);
        Manager *m = start_manager(target.dir, broker.address());
        if (!m)
                abort();
        OwnedBus client = bench::connect_bus(broker.address());
        auto pump = [m] {
                if (vx_event_run(m->event_loop, 10 * USEC_PER_MSEC) < 0)
                        abort();
        };
        wait_for_manager_name(client.get(), pump);

        // One call: sent, then the manager's loop until the reply came and it has nothing left to do.
        auto one_call = [&](bool in_region) {
                bool answered = false;
                OwnedBusSlot slot;
                callgrind_count::uncounted(in_region, [&] {
                        if (vx_bus_call_method_async(
                                    client.get(), slot.put(), "org.freedesktop.vexmora1", "/org/freedesktop/vexmora1",
                                    "org.freedesktop.vexmora1.Manager", "StartUnit",
                                    [](vx_bus_message *reply, void *userdata, vx_bus_error *) {
                                            if (vx_bus_message_is_method_error(reply, nullptr))
                                                    abort();
                                            *static_cast<bool *>(userdata) = true;
                                            return 0;
                                    },
                                    &answered, "ss", "bench.target", "replace") < 0)
                                abort();
                });
                while (!answered) {
                        pump();
                        callgrind_count::uncounted(in_region, [&] {
                                while (vx_bus_process(client.get(), nullptr) > 0)
                                        ;
                        });
                }
                while (vx_event_run(m->event_loop, 0) > 0)
                        ;
                callgrind_count::uncounted(in_region, [&] { slot.reset(); });
        };
        for (int i = 0; i < 10; i++)
                one_call(false);
        callgrind_count::region("StartUnit", "manager", N, [&] {
                for (int i = 0; i < N; i++)
                        one_call(true);
        });
        client.reset();
        manager_free(m);
}

} // namespace

int main(int argc, char **argv) {
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions per call", count_instructions))
                return *status;
        bench::set_deadline(600);
        if (sched_getaffinity(0, sizeof(bench::original_cpus), &bench::original_cpus) < 0)
                return EXIT_FAILURE;
        Summary summary;
        if (int r = bench::run_with_summary(argc, argv, summary); r != EXIT_SUCCESS)
                return r;
        return bench::judged(summary.aims_met());
}
