// A real system manager as PID 1 of its own namespaces, driven over its private socket through many start
// and stop cycles of one service: what it holds afterwards is what it held before.
#include <gtest/gtest.h>

#include <dirent.h>
#include <inttypes.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "files.h"
#include "manager-pid1.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vexmora/vx-bus.h"

#if defined(__SANITIZE_ADDRESS__)
// The quarantine would hold freed memory back and hide whether the manager's heap is where it started.
extern "C" const char *__asan_default_options(void) {
        return "quarantine_size_mb=0";
}
#endif

namespace {

constexpr char kPath[] = "/org/freedesktop/vexmora1";
constexpr char kInterface[] = "org.freedesktop.vexmora1.Manager";

// PID 1's open descriptors and resident anonymous memory in kB, as its own namespace's /proc shows them.
size_t open_fds() {
        size_t n = 0;
        if (DIR *d = opendir("/proc/1/fd")) {
                while (struct dirent *de = readdir(d))
                        n += de->d_name[0] != '.';
                closedir(d);
        }
        return n;
}
uint64_t anonymous_kb() {
        std::string rollup = vxtest::read_file("/proc/1/smaps_rollup");
        size_t at = rollup.find("\nAnonymous:");
        return at == std::string::npos ? 0 : strtoull(rollup.c_str() + at + 11, nullptr, 10);
}

// A client of the private socket that starts or stops a unit and waits until its job is removed.
struct Client {
        vx_bus *bus = nullptr;
        vx_bus_slot *slot = nullptr;
        std::vector<std::string> removed; // "PATH RESULT" of each JobRemoved since the last job

        Client() {
                EXPECT_GE(vx_bus_new(&bus), 0);
                EXPECT_GE(vx_bus_set_address(bus, "unix:path=/run/vexmora/private"), 0);
                EXPECT_GE(vx_bus_start(bus), 0);
                EXPECT_GE(vx_bus_match_signal(bus, &slot, nullptr, kPath, kInterface, "JobRemoved", on_removed, this),
                          0);
        }
        ~Client() {
                vx_bus_slot_unref(slot);
                vx_bus_flush_close_unref(bus);
        }
        Client(const Client &) = delete;
        Client &operator=(const Client &) = delete;

        static int on_removed(vx_bus_message *m, void *userdata, vx_bus_error *) {
                uint32_t id = 0;
                const char *path = nullptr, *unit = nullptr, *result = nullptr;
                if (vx_bus_message_read(m, "uoss", &id, &path, &unit, &result) >= 0)
                        static_cast<Client *>(userdata)->removed.push_back(std::string(path) + " " + result);
                return 0;
        }

        // The job's result ("" when the call failed or no JobRemoved came within a minute).
        std::string job(const char *method, const char *unit) {
                removed.clear();
                vx_bus_error error = {};
                vx_bus_message *reply = nullptr;
                const char *path = nullptr;
                int r = vx_bus_call_method(bus, nullptr, kPath, kInterface, method, &error, &reply, "ss", unit,
                                           "replace");
                if (r >= 0)
                        r = vx_bus_message_read(reply, "o", &path);
                std::string job = r >= 0 ? path : "";
                EXPECT_GE(r, 0) << method << ": " << (error.message ?: strerror(-r));
                vx_bus_message_unref(reply);
                vx_bus_error_free(&error);
                if (job.empty())
                        return "";
                const usec_t end = now(CLOCK_MONOTONIC) + 60 * USEC_PER_SEC;
                while (now(CLOCK_MONOTONIC) < end) {
                        for (const std::string &line : removed)
                                if (line.starts_with(job + " "))
                                        return line.substr(job.size() + 1);
                        r = vx_bus_process(bus, nullptr);
                        if (r < 0)
                                return "";
                        if (r == 0)
                                (void) vx_bus_wait(bus, 100 * USEC_PER_MSEC);
                }
                return "";
        }

        uint32_t units() {
                vx_bus_error error = {};
                uint32_t n = 0;
                EXPECT_GE(vx_bus_get_property_trivial(bus, nullptr, kPath, kInterface, "NNames", &error, 'u', &n), 0)
                        << (error.message ?: "");
                vx_bus_error_free(&error);
                return n;
        }

        // Starts and stops the unit n times, each job done; false at the first that is not.
        bool cycles(unsigned n, const char *unit) {
                for (unsigned i = 0; i < n; i++)
                        for (const char *method : {"StartUnit", "StopUnit"})
                                if (std::string result = job(method, unit); result != "done") {
                                        ADD_FAILURE() << method << " " << unit << " in cycle " << i << ": \"" << result
                                                      << "\"";
                                        return false;
                                }
                return true;
        }
};

// Each start spawns a process through the executor; the stop runs none. The first cycles make what the
// manager allocates once for such calls; after VX_SOAK_CYCLES more its descriptors, its anonymous memory
// (within 1 %) and its units are where they were.
TEST(SoakPid1, StartStopCyclesLeaveTheManagerAsItWas) {
        // A cycle takes milliseconds; on a busy machine many times as long.
        vxtest::run_in_cgroup_sandbox(std::chrono::minutes(15), [] {
                vxtest::TempDir units{"soak-units"};
                units.file("cycle.service", "[Unit]\nDefaultDependencies=no\nStartLimitIntervalSec=0\n"
                                            "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n");
                vxtest::ManagerPid1Options o;
                o.executor = VX_EXECUTOR_PATH;
                o.unit_path = units.path();
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_private_socket()) << pid1.log();
                int status = pid1.run_inside([] {
                        Client c;
                        if (!c.cycles(50, "cycle.service"))
                                return;
                        const size_t fds = open_fds();
                        const uint64_t heap = anonymous_kb();
                        const uint32_t n = c.units();
                        const unsigned cycles = VX_SOAK_CYCLES;
                        const usec_t start = now(CLOCK_MONOTONIC);
                        if (!c.cycles(cycles, "cycle.service"))
                                return;
                        const usec_t took = now(CLOCK_MONOTONIC) - start;
                        fprintf(stderr,
                                "%u start and stop cycles in %.1f s: %zu descriptors (%zu before), %" PRIu64
                                " kB anonymous memory (%" PRIu64 "), %u units (%u)\n",
                                cycles, static_cast<double>(took) / USEC_PER_SEC, open_fds(), fds, anonymous_kb(), heap,
                                c.units(), n);
                        EXPECT_LE(open_fds(), fds);
                        EXPECT_LE(anonymous_kb(), heap + heap / 100) << "from " << heap << " kB";
                        EXPECT_EQ(c.units(), n);
                });
                EXPECT_EQ(status, 0) << pid1.log().substr(0, 4096);
                EXPECT_EQ(pid1.stop(), 0) << pid1.log().substr(0, 4096);
        });
}

} // namespace
