// Round trip of a method call with a 64-byte argument through a private dbus-daemon: a vexmora
// client and a libdbus client call the same vexmora service, with every process and thread on one
// CPU (pinned) and left to the scheduler (unpinned).
#include <dbus/dbus.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench-summary.h"
#include "bus-message.h"
#include "bus-slot.h"
#include "dbus-broker.h"
#include "rm-rf.h"
#include "time-util.h"
#include "vx-bus-private.h"

namespace {

constexpr size_t payload_size = 64;
const std::string payload(payload_size, 'x');

OwnedBus connect_bus(const std::string &address) {
        OwnedBus b;
        if (vx_bus_new(b.put()) < 0 || vx_bus_set_address(b.get(), address.c_str()) < 0 ||
            vx_bus_set_bus_client(b.get(), 1) < 0 || vx_bus_start(b.get()) < 0)
                abort();
        // Waits for Hello's answer.
        vx_id128_t id;
        if (vx_bus_get_bus_id(b.get(), &id) < 0)
                abort();
        return b;
}

cpu_set_t original_cpus;

// The calling thread on the first CPU it may use, or on all of them again.
void apply_affinity(bool pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; i++)
                if (CPU_ISSET(i, &original_cpus)) {
                        CPU_SET(i, &one);
                        break;
                }
        if (sched_setaffinity(0, sizeof(cpu_set_t), pinned ? &one : &original_cpus) < 0)
                abort();
}

int echo(vx_bus_message *m, void *, vx_bus_error *) {
        if (!vx_bus_message_is_method_call(m, "org.example.Bench", "Echo"))
                return 0;
        const char *s;
        if (int r = vx_bus_message_read(m, "s", &s); r < 0)
                return r;
        return vx_bus_reply_method_return(m, "s", s);
}

// A broker, the echo service on a thread of its own, and a client of each library.
struct Setup {
        std::string dir;
        std::unique_ptr<vxtest::DbusBroker> broker;
        std::atomic<bool> stop{false};
        std::thread service;
        std::string service_name;
        OwnedBus client;
        DBusConnection *peer = nullptr;

        explicit Setup(bool pinned) {
                // The daemon and the service thread inherit it.
                apply_affinity(pinned);

                char t[] = "/tmp/vx-bench-bus-XXXXXX";
                if (!mkdtemp(t))
                        abort();
                dir = t;
                broker = std::make_unique<vxtest::DbusBroker>(dir);

                std::atomic<bool> ready{false};
                service = std::thread([this, &ready] {
                        OwnedBus s = connect_bus(broker->address());
                        OwnedBusSlot filter;
                        if (vx_bus_add_filter(s.get(), filter.put(), echo, nullptr) < 0)
                                abort();
                        service_name = s.get()->unique_name;
                        ready = true;
                        while (!stop) {
                                int r = vx_bus_process(s.get(), nullptr);
                                if (r < 0)
                                        abort();
                                if (r == 0)
                                        (void) vx_bus_wait(s.get(), 100 * USEC_PER_MSEC);
                        }
                });
                while (!ready)
                        std::this_thread::yield();

                client = connect_bus(broker->address());
                DBusError e;
                dbus_error_init(&e);
                peer = dbus_connection_open_private(broker->address().c_str(), &e);
                if (!peer || !dbus_bus_register(peer, &e))
                        abort();
        }

        ~Setup() {
                stop = true;
                service.join();
                dbus_connection_close(peer);
                dbus_connection_unref(peer);
                client.reset();
                broker.reset();
                (void) rm_rf_at(AT_FDCWD, dir.c_str(), RM_RF_ROOT | RM_RF_PHYSICAL);
        }
};

Setup &setup(bool pinned) {
        static std::map<bool, std::unique_ptr<Setup>> setups;
        auto &s = setups[pinned];
        if (!s)
                s = std::make_unique<Setup>(pinned);
        return *s;
}

void BM_call_vexmora(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        for (auto _ : state) {
                OwnedBusMessage reply;
                if (vx_bus_call_method(s.client.get(), s.service_name.c_str(), "/", "org.example.Bench", "Echo",
                                       nullptr, reply.put(), "s", payload.c_str()) < 0)
                        state.SkipWithError("call failed");
                benchmark::DoNotOptimize(reply.get());
        }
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

class SummaryReporter : public bench::SummaryReporter {
      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name(); // call/<library>/pinned:<n>/real_time
                size_t a = name.find('/'), b = name.find('/', a + 1);
                std::string library = name.substr(a + 1, b - a - 1);
                std::string mode = name.find("pinned:1") != std::string::npos ? "pinned" : "unpinned";
                us_[mode][library] = r.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }

      public:
        // A ratio above 1 means libdbus takes longer than vexmora.
        void print_summary() const override {
                printf("\n%-26s %12s %12s %15s\n", "µs per round trip", "vexmora", "libdbus", "libdbus/vexmora");
                for (const auto &[mode, by_library] : us_) {
                        auto us = [&](const char *library) {
                                auto it = by_library.find(library);
                                return it == by_library.end() ? 0.0 : it->second;
                        };
                        double v = us("vexmora");
                        printf("%-26s %12.1f %12.1f %15.2f\n", mode.c_str(), v, us("libdbus"),
                               v > 0 ? us("libdbus") / v : 0.0);
                }
        }

      private:
        std::map<std::string, std::map<std::string, double>> us_;
};

} // namespace

int main(int argc, char **argv) {
        if (sched_getaffinity(0, sizeof(original_cpus), &original_cpus) < 0)
                return EXIT_FAILURE;
        SummaryReporter reporter;
        return bench::run_with_summary(argc, argv, reporter);
}
