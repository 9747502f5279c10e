// What the call benchmarks share: CPU pinning, and a private dbus-daemon with a vexmora service that
// echoes a string, on a thread of its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bus-message.h"
#include "bus-slot.h"
#include "dbus-broker.h"
#include "rm-rf.h"
#include "time-util.h"
#include "vx-bus-private.h"

namespace bench {

// The CPUs the program may use, as it started.
inline cpu_set_t original_cpus;

// The calling thread on the first CPU it may use, or on all of them again.
inline void apply_affinity(bool pinned) {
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

inline OwnedBus connect_bus(const std::string &address) {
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

// The two broadcast signals the manager sends for a start job on its bus, with the same path, interface,
// members and argument sizes: the floor of a StartUnit round trip.
inline int emit_job_signals_like(vx_bus *bus, uint32_t id, bool removed) {
        std::string path = "/org/freedesktop/vexmora1/job/" + std::to_string(id);
        if (removed)
                return vx_bus_emit_signal(bus, "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager",
                                          "JobRemoved", "uoss", id, path.c_str(), "bench.target", "done");
        return vx_bus_emit_signal(bus, "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager", "JobNew", "uos",
                                  id, path.c_str(), "bench.target");
}

// org.example.Bench.Echo(s) → s; EchoSignals(s) → s the same, between a JobNew and a JobRemoved signal of
// a start job's sizes, as StartUnit of an active unit sends them.
inline int bus_echo(vx_bus_message *m, void *, vx_bus_error *) {
        bool signals = vx_bus_message_is_method_call(m, "org.example.Bench", "EchoSignals");
        if (!signals && !vx_bus_message_is_method_call(m, "org.example.Bench", "Echo"))
                return 0;
        const char *s;
        if (int r = vx_bus_message_read(m, "s", &s); r < 0)
                return r;
        if (!signals)
                return vx_bus_reply_method_return(m, "s", s);
        static uint32_t id = 0;
        vx_bus *bus = vx_bus_message_get_bus(m);
        id++;
        if (int r = emit_job_signals_like(bus, id, false); r < 0)
                return r;
        if (int r = vx_bus_reply_method_return(m, "s", s); r < 0)
                return r;
        return emit_job_signals_like(bus, id, true);
}

// A broker in a scratch directory and the echo service on a thread, both started on the CPUs the
// calling thread may use.
struct BusEchoService {
        std::string dir;
        std::unique_ptr<vxtest::DbusBroker> broker;
        std::atomic<bool> stop{false};
        std::thread service;
        std::string service_name;

        BusEchoService() {
                char t[] = "/tmp/vx-bench-bus-XXXXXX";
                if (!mkdtemp(t))
                        abort();
                dir = t;
                broker = std::make_unique<vxtest::DbusBroker>(dir);

                std::atomic<bool> ready{false};
                service = std::thread([this, &ready] {
                        OwnedBus s = connect_bus(broker->address());
                        OwnedBusSlot filter;
                        if (vx_bus_add_filter(s.get(), filter.put(), bus_echo, nullptr) < 0)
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
        }

        ~BusEchoService() {
                stop = true;
                service.join();
                broker.reset();
                (void) rm_rf_at(AT_FDCWD, dir.c_str(), RM_RF_ROOT | RM_RF_PHYSICAL);
        }
};

// The set-up of each mode (pinned or not), made on first use and kept for the whole run.
template <class Setup>
Setup &setup_for(bool pinned) {
        static std::map<bool, std::unique_ptr<Setup>> setups;
        auto &s = setups[pinned];
        if (!s)
                s = std::make_unique<Setup>(pinned);
        return *s;
}

// The timed loop of a vexmora client calling the echo service with payload (method Echo or EchoSignals).
inline void call_bus_echo(benchmark::State &state, vx_bus *client, const std::string &service,
                          const std::string &payload, const char *method = "Echo") {
        for (auto _ : state) {
                OwnedBusMessage reply;
                if (vx_bus_call_method(client, service.c_str(), "/", "org.example.Bench", method, nullptr, reply.put(),
                                       "s", payload.c_str()) < 0)
                        state.SkipWithError("call failed");
                benchmark::DoNotOptimize(reply.get());
        }
}

} // namespace bench
