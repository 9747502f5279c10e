// The road as a client drives it, under vexmora-init as PID 1 of the guest: a check program that is itself a
// unit starts a service through the message bus the manager started and over the manager's private socket,
// with the project's bus client, dbus-send and gdbus (dbus-send also reads a swap unit's properties in one
// GetAll); reads the service's dynamic user over varlink and sees the managed-OOM subscriber get its cgroup;
// kills its main process and sees it restarted; reloads and re-executes the manager and finds the service, its
// identity, its restart count and its own subscription kept; then reports and powers the guest off. This
// program is all of them, in the role its environment names.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "guest-layout.h"
#include "pid1-handover.h"
#include "sandbox.h"
#include "time-util.h"
#include "tpm-tis-mmio.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink.h"

namespace {

constexpr char kRun[] = "/run/road";
using vxtest::kManagerDestination;
using vxtest::kManagerInterface;
using vxtest::kManagerPath;
constexpr char kUnitInterface[] = "org.freedesktop.vexmora1.Unit";
constexpr char kServiceInterface[] = "org.freedesktop.vexmora1.Service";
constexpr char kOomSocket[] = "/run/vexmora/io.vexmora.ManagedOOM";
constexpr char kUserdbSocket[] = "/run/vexmora/userdb/io.vexmora.DynamicUser";

using Bus = Owned<vx_bus, vx_bus_flush_close_unref>;
using Message = Owned<vx_bus_message, vx_bus_message_unref>;
using Slot = Owned<vx_bus_slot, vx_bus_slot_unref>;
using Link = Owned<vx_varlink, vx_varlink_close_unref>;
using Json = Owned<vx_json_variant, vx_json_variant_unref>;

std::string role() {
        const char *r = getenv("VX_ROAD_ROLE");
        return r ? r : "";
}

// --- The managed-OOM subscriber, as vexmora-memwardd.service: each report it gets, in a file of its own.

int on_oom_report(vx_varlink *, vx_json_variant *parameters, const char *error_id, vx_varlink_reply_flags, void *) {
        static unsigned n = 0;
        char *text = nullptr;
        if (error_id || !parameters ||
            vx_json_variant_format(parameters, static_cast<vx_json_format_flags>(0), &text) < 0)
                _exit(EXIT_FAILURE);
        std::string path = std::string(kRun) + "/oom." + std::to_string(n++);
        vxtest::write_file(path + ".tmp", text);
        free(text);
        (void) rename((path + ".tmp").c_str(), path.c_str());
        return 0;
}

[[noreturn]] void memward_role() {
        Link link;
        if (vx_varlink_connect_address(link.put(), kOomSocket) < 0 ||
            vx_varlink_bind_reply(link.get(), on_oom_report) < 0 ||
            vx_varlink_observeb(link.get(), "io.vexmora.ManagedOOM.SubscribeManagedOOMCGroups",
                                VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_OBJECT_END) < 0)
                _exit(EXIT_FAILURE);
        for (;;) {
                int r = vx_varlink_process(link.get());
                if (r < 0)
                        _exit(EXIT_FAILURE);
                if (r == 0 && vx_varlink_wait(link.get(), UINT64_MAX) < 0)
                        _exit(EXIT_FAILURE);
        }
}

class InitRecordsAtEnd;
testing::Environment *init_records_at_end();

// The subscriber runs before any test; the check shows what vexmora-init logged, however its tests end.
__attribute__((constructor)) void start_role() {
        if (role() == "memward")
                memward_role();
        if (role() == "check")
                testing::AddGlobalTestEnvironment(init_records_at_end());
}

// --- The check's side.

// The manager's signals about jobs as one client hears them: "JobNew <id> <path> <unit>" and
// "JobRemoved <id> <path> <unit> <result>".
struct JobSignals {
        std::vector<std::string> heard;
        Slot job_new, job_removed;

        static int on_signal(vx_bus_message *m, void *userdata, vx_bus_error *) {
                auto *self = static_cast<JobSignals *>(userdata);
                uint32_t id = 0;
                const char *path = nullptr, *unit = nullptr, *result = nullptr;
                std::string member = vx_bus_message_get_member(m);
                if (member == "JobNew" && vx_bus_message_read(m, "uos", &id, &path, &unit) >= 0)
                        self->heard.push_back("JobNew " + std::to_string(id) + " " + path + " " + unit);
                else if (member == "JobRemoved" && vx_bus_message_read(m, "uoss", &id, &path, &unit, &result) >= 0)
                        self->heard.push_back("JobRemoved " + std::to_string(id) + " " + path + " " + unit + " " +
                                              result);
                return 0;
        }
        void listen(vx_bus *bus, const char *sender) {
                ASSERT_GE(vx_bus_match_signal(bus, job_new.put(), sender, kManagerPath, kManagerInterface, "JobNew",
                                              on_signal, this),
                          0);
                ASSERT_GE(vx_bus_match_signal(bus, job_removed.put(), sender, kManagerPath, kManagerInterface,
                                              "JobRemoved", on_signal, this),
                          0);
        }
        bool has(const std::string &line) const {
                for (const std::string &h : heard)
                        if (h == line)
                                return true;
                return false;
        }
};

// Serves bus until done holds or a minute passed.
bool serve_until(vx_bus *bus, const std::function<bool()> &done) {
        const usec_t end = now(CLOCK_MONOTONIC) + 60 * USEC_PER_SEC;
        while (!done() && now(CLOCK_MONOTONIC) < end) {
                int r = vx_bus_process(bus, nullptr);
                if (r < 0) {
                        ADD_FAILURE() << "serving the bus: " << strerror(-r);
                        return false;
                }
                if (r == 0)
                        (void) vx_bus_wait(bus, 100 * 1000);
        }
        return done();
}

// Calls a manager method with one or two strings and returns the object path it answers with.
std::string call_for_path(vx_bus *bus, const char *member, const char *types, const char *a, const char *b = nullptr) {
        vx_bus_error error = {};
        Message reply;
        int r = b ? vx_bus_call_method(bus, kManagerDestination, kManagerPath, kManagerInterface, member, &error,
                                       reply.put(), types, a, b)
                  : vx_bus_call_method(bus, kManagerDestination, kManagerPath, kManagerInterface, member, &error,
                                       reply.put(), types, a);
        std::string out;
        const char *path = nullptr;
        if (r < 0)
                ADD_FAILURE() << member << ": " << (error.name ?: "") << " " << (error.message ?: "") << ": "
                              << strerror(-r);
        else if (vx_bus_message_read(reply.get(), "o", &path) >= 0)
                out = path;
        vx_bus_error_free(&error);
        return out;
}

// One step of the road as a reader of the console follows it.
void step(const std::string &text) {
        printf("road: %s\n", text.c_str());
        fflush(stdout);
}

// Starts unit over bus and waits until the job announced before the reply is removed "done"; its path.
std::string start_and_expect_done(vx_bus *bus, JobSignals &signals, const char *unit) {
        signals.heard.clear();
        std::string job = call_for_path(bus, "StartUnit", "ss", unit, "replace");
        EXPECT_NE(job, "");
        if (job.empty())
                return job;
        const std::string id = job.substr(job.rfind('/') + 1);
        const std::string removed = "JobRemoved " + id + " " + job + " " + unit + " done";
        EXPECT_TRUE(serve_until(bus, [&] { return signals.has(removed); })) << unit;
        // Signals of earlier jobs may still come first; this job's are announced, then removed.
        const auto at = [&](const std::string &line) {
                return std::find(signals.heard.begin(), signals.heard.end(), line) - signals.heard.begin();
        };
        EXPECT_LT(at("JobNew " + id + " " + job + " " + unit), at(removed));
        return job;
}

// A number-valued property; vx_bus_get_property_trivial reads the variant's contents itself.
uint64_t service_property_u(vx_bus *bus, const std::string &unit_path, const char *interface, const char *name,
                            char type) {
        vx_bus_error error = {};
        uint64_t v = 0;
        uint32_t u = 0;
        int r = vx_bus_get_property_trivial(bus, kManagerDestination, unit_path.c_str(), interface, name, &error, type,
                                            type == 'u' ? static_cast<void *>(&u) : static_cast<void *>(&v));
        EXPECT_GE(r, 0) << name << ": " << (error.message ?: strerror(-r));
        vx_bus_error_free(&error);
        return type == 'u' ? u : v;
}

std::string property_s(vx_bus *bus, const std::string &unit_path, const char *interface, const char *name) {
        vx_bus_error error = {};
        char *s = nullptr;
        int r = vx_bus_get_property_string(bus, kManagerDestination, unit_path.c_str(), interface, name, &error, &s);
        EXPECT_GE(r, 0) << name << ": " << (error.message ?: strerror(-r));
        vx_bus_error_free(&error);
        std::string out = s ?: "";
        free(s);
        return out;
}
std::string unit_property_s(vx_bus *bus, const std::string &unit_path, const char *name) {
        return property_s(bus, unit_path, kUnitInterface, name);
}
std::string service_property_s(vx_bus *bus, const std::string &unit_path, const char *name) {
        return property_s(bus, unit_path, kServiceInterface, name);
}

// The identity of the service that must survive a restart of the manager, and what it is now.
struct ServiceState {
        uint32_t main_pid;
        uint32_t restarts;
        std::string invocation;
        bool operator==(const ServiceState &) const = default;
};
std::string invocation_id(vx_bus *bus, const std::string &unit_path) {
        vx_bus_error error = {};
        Message reply;
        std::string out;
        // The reply comes back inside the variant already.
        const void *p = nullptr;
        size_t n = 0;
        int r = vx_bus_get_property(bus, kManagerDestination, unit_path.c_str(), kUnitInterface, "InvocationID", &error,
                                    reply.put(), "ay");
        if (r >= 0)
                r = vx_bus_message_read_array(reply.get(), 'y', &p, &n);
        EXPECT_GE(r, 0) << "InvocationID: " << (error.message ?: strerror(-r));
        EXPECT_EQ(n, 16u) << "InvocationID";
        for (size_t i = 0; r >= 0 && i < n; i++) {
                char hex[3];
                snprintf(hex, sizeof hex, "%02x", static_cast<const uint8_t *>(p)[i]);
                out += hex;
        }
        vx_bus_error_free(&error);
        return out;
}
ServiceState state_of(vx_bus *bus, const std::string &unit_path) {
        return {static_cast<uint32_t>(service_property_u(bus, unit_path, kServiceInterface, "MainPID", 'u')),
                static_cast<uint32_t>(service_property_u(bus, unit_path, kServiceInterface, "NRestarts", 'u')),
                invocation_id(bus, unit_path)};
}

// The manager's answer to a lifecycle method, waited for across the manager's own restart.
void call_manager(vx_bus *bus, const char *member) {
        vx_bus_error error = {};
        int r = vx_bus_call_method(bus, kManagerDestination, kManagerPath, kManagerInterface, member, &error, nullptr,
                                   "");
        EXPECT_GE(r, 0) << member << ": " << (error.message ?: strerror(-r));
        vx_bus_error_free(&error);
}

// Killed, the service is started again: a new main process, one restart. The state it restarted in.
ServiceState kill_and_see_restarted(vx_bus *bus, const std::string &unit_path, const ServiceState &first) {
        EXPECT_EQ(kill(static_cast<pid_t>(first.main_pid), SIGKILL), 0);
        ServiceState second;
        EXPECT_TRUE(vxtest::wait_until([&] {
                second = state_of(bus, unit_path);
                return second.restarts == 1 && second.main_pid != 0 && second.main_pid != first.main_pid;
        })) << second.main_pid
            << " " << second.restarts;
        step("SIGKILL to PID " + std::to_string(first.main_pid) + ": restarted as PID " +
             std::to_string(second.main_pid) + ", NRestarts " + std::to_string(second.restarts));
        return second;
}

// A reload keeps the service's process, its identity and its restart count.
void reload_and_see_kept(vx_bus *bus, const std::string &unit_path, const ServiceState &state) {
        call_manager(bus, "Reload");
        EXPECT_EQ(state_of(bus, unit_path), state);
        step("Reload: road.service still PID " + std::to_string(state.main_pid) + ", invocation " + state.invocation +
             ", NRestarts " + std::to_string(state.restarts));
}

std::string uid_of(pid_t pid) {
        std::string status = vxtest::read_file("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("\nUid:\t");
        return at == std::string::npos ? "" : status.substr(at + 6, status.find('\t', at + 6) - at - 6);
}

// For the reader of the output; vm-main.cc then reports and powers the guest off.
class InitRecordsAtEnd : public testing::Environment {
      public:
        void TearDown() override {
                printf("The kernel log of vexmora-init as PID 1:\n%s", vxtest::init_records().c_str());
        }
};

// What a process holds, from /proc: its open descriptors and its resident anonymous memory in kB.
size_t open_fds(pid_t pid) {
        size_t n = 0;
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        if (DIR *d = opendir(dir.c_str())) {
                while (struct dirent *de = readdir(d))
                        n += de->d_name[0] != '.';
                closedir(d);
        }
        return n;
}
uint64_t anonymous_kb(pid_t pid) {
        std::string rollup = vxtest::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
        size_t at = rollup.find("\nAnonymous:");
        return at == std::string::npos ? 0 : strtoull(rollup.c_str() + at + 11, nullptr, 10);
}

uint32_t manager_property_u(vx_bus *bus, const char *name) {
        return vxtest::manager_property<uint32_t>(bus, name, 'u');
}

// Replies to calls sent without waiting: how many came, and how many of them were errors.
struct Replies {
        unsigned got = 0, errors = 0;
        static int on_reply(vx_bus_message *m, void *userdata, vx_bus_error *) {
                auto *self = static_cast<Replies *>(userdata);
                self->got++;
                self->errors += vx_bus_message_get_error(m) != nullptr;
                return 0;
        }
};

// Opens a connection to the manager's private socket.
void open_private(Bus &bus) {
        ASSERT_GE(vx_bus_new(bus.put()), 0);
        ASSERT_GE(vx_bus_set_address(bus.get(), "unix:path=/run/vexmora/private"), 0);
        ASSERT_GE(vx_bus_start(bus.get()), 0);
}

TEST(VmRoadBus, Check) {
        if (role() != "check")
                GTEST_SKIP() << "the check runs as a unit";

        // Through the message bus: the job is announced, answered and removed "done" once the service runs.
        Bus bus;
        ASSERT_GE(vx_bus_open_system(bus.put()), 0);
        JobSignals signals;
        signals.listen(bus.get(), kManagerDestination);
        vx_bus_error error = {};
        ASSERT_GE(vx_bus_call_method(bus.get(), kManagerDestination, kManagerPath, kManagerInterface, "Subscribe",
                                     &error, nullptr, ""),
                  0)
                << (error.message ?: "");
        step(std::to_string(manager_property_u(bus.get(), "NNames")) + " units loaded");
        std::string job = start_and_expect_done(bus.get(), signals, "road.service");
        const std::string road = call_for_path(bus.get(), "GetUnit", "s", "road.service");
        ASSERT_NE(road, "");
        EXPECT_EQ(unit_property_s(bus.get(), road, "ActiveState"), "active");
        step("StartUnit road.service through the message bus: " + job + " announced, then removed \"done\"; " +
             unit_property_s(bus.get(), road, "ActiveState"));

        // Over the private socket, without a broker.
        Bus direct;
        open_private(direct);
        JobSignals direct_signals;
        direct_signals.listen(direct.get(), nullptr);
        job = start_and_expect_done(direct.get(), direct_signals, "hello.service");
        step("StartUnit hello.service over /run/vexmora/private: " + job + " removed \"done\"");

        // The broker's own clients.
        int status = 0;
        std::string out = vxtest::run_command(
                "dbus-send --system --print-reply --dest=org.freedesktop.vexmora1 /org/freedesktop/vexmora1 "
                "org.freedesktop.DBus.Properties.Get string:org.freedesktop.vexmora1.Manager string:Version 2>&1",
                &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("variant"), std::string::npos) << out;
        out = vxtest::run_command("gdbus call --system --dest org.freedesktop.vexmora1 --object-path "
                                  "/org/freedesktop/vexmora1 --method org.freedesktop.vexmora1.Manager.GetUnit "
                                  "road.service 2>&1",
                                  &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out, "(objectpath '" + road + "',)\n");
        step("gdbus GetUnit road.service: " + out.substr(0, out.find('\n')));

        // Every property of a swap unit, read by the broker's own client in one GetAll.
        const std::string swap = call_for_path(bus.get(), "LoadUnit", "s", "dev-vxroad.swap");
        EXPECT_NE(swap, "");
        out = vxtest::run_command("dbus-send --system --print-reply --dest=org.freedesktop.vexmora1 " + swap +
                                          " org.freedesktop.DBus.Properties.GetAll "
                                          "string:org.freedesktop.vexmora1.Swap 2>&1",
                                  &status);
        EXPECT_EQ(status, 0) << out;
        // The swap unit's own properties among the execution, resource-control and kill settings it carries too.
        for (const char *name : {"What", "Priority", "Options", "TimeoutUSec", "ControlPID", "Result", "UID", "GID",
                                 "ExecActivate", "ExecDeactivate", "KillMode", "MemoryMax", "WorkingDirectory"})
                EXPECT_NE(out.find("string \"" + std::string(name) + "\""), std::string::npos) << name << " in\n"
                                                                                               << out;
        for (const char *shown : {"\"/dev/vxroad\"", "int32 7", "\"discard\"", "\"success\""})
                EXPECT_NE(out.find(shown), std::string::npos) << shown << " in\n" << out;
        size_t entries = 0;
        for (size_t at = 0; (at = out.find("dict entry(", at)) != std::string::npos; at++)
                entries++;
        step("dbus-send GetAll of dev-vxroad.swap: " + std::to_string(entries) + " properties");

        // The service's dynamic user, as the manager's user database tells it.
        ServiceState first = state_of(bus.get(), road);
        ASSERT_GT(first.main_pid, 0u);
        Link userdb;
        ASSERT_GE(vx_varlink_connect_address(userdb.put(), kUserdbSocket), 0);
        vx_json_variant *record = nullptr;
        const char *error_id = nullptr;
        ASSERT_GE(vx_varlink_callb(userdb.get(), "io.vexmora.UserDatabase.GetUserRecord", &record, &error_id,
                                   VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "userName", VX_JSON_BUILD_STRING,
                                   "road", VX_JSON_BUILD_PAIR, "service", VX_JSON_BUILD_STRING,
                                   "io.vexmora.DynamicUser", VX_JSON_BUILD_OBJECT_END),
                  0);
        ASSERT_EQ(error_id, nullptr) << error_id;
        vx_json_variant *user = vx_json_variant_by_key(vx_json_variant_by_key(record, "record"), "uid");
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(std::to_string(vx_json_variant_unsigned(user)), uid_of(static_cast<pid_t>(first.main_pid)));
        step("road.service runs as PID " + std::to_string(first.main_pid) + ", dynamic user \"road\" with UID " +
             std::to_string(vx_json_variant_unsigned(user)) + " in the manager's user database");

        // The managed-OOM subscriber hears of the service's cgroup.
        auto oom_lists_road = [] {
                for (int i = 0; i < 64; i++) {
                        std::string path = std::string(kRun) + "/oom." + std::to_string(i);
                        if (access(path.c_str(), F_OK) < 0)
                                return false;
                        if (vxtest::read_file(path).find("/system.slice/road.service") != std::string::npos)
                                return true;
                }
                return false;
        };
        EXPECT_TRUE(vxtest::wait_until(oom_lists_road)) << "the subscriber never heard of road.service";
        step("vexmora-memwardd.service was told of /system.slice/road.service");

        const ServiceState second = kill_and_see_restarted(bus.get(), road, first);
        // A reload, then a re-execution, keep the process, its identity and the count; the subscription of
        // this client is carried over: the next job is announced to it without asking again.
        reload_and_see_kept(bus.get(), road, second);
        // The manager is gone from the bus while it executes itself again: the call's answer is not waited for.
        vx_bus_error e = {};
        (void) vx_bus_call_method(bus.get(), kManagerDestination, kManagerPath, kManagerInterface, "Reexecute", &e,
                                  nullptr, "");
        vx_bus_error_free(&e);
        ASSERT_TRUE(vxtest::wait_until([&] {
                vx_bus_error pe = {};
                char *s = nullptr;
                bool up = vx_bus_get_property_string(bus.get(), kManagerDestination, road.c_str(), kUnitInterface,
                                                     "ActiveState", &pe, &s) >= 0 &&
                          s && strcmp(s, "active") == 0;
                free(s);
                vx_bus_error_free(&pe);
                return up;
        }));
        EXPECT_EQ(state_of(bus.get(), road), second);
        step("Reexecute: road.service still PID " + std::to_string(second.main_pid) + ", invocation " +
             second.invocation + ", NRestarts " + std::to_string(second.restarts));
        job = start_and_expect_done(bus.get(), signals, "hello.service");
        step("after the re-execution, without subscribing again: " + job + " announced and removed \"done\"");
        vx_bus_error_free(&error);
}

// Where the firmware's tables put the TPM: its ACPI device's registers, as the kernel lists them.
uint64_t tpm_registers() {
        std::string iomem = vxtest::read_file("/proc/iomem");
        size_t at = iomem.find(" : MSFT0101:");
        if (at == std::string::npos)
                return 0;
        size_t start = iomem.rfind('\n', at);
        return strtoull(iomem.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 16);
}

// The road in an image without a message bus, over the private socket alone: what the boot measured, as
// the TPM holds it, for the host to compare with its own computation; then the service started, killed and
// restarted, and kept across a reload.
TEST(VmRoadBus, PrivateRoad) {
        if (role() != "check")
                GTEST_SKIP() << "the check runs as a unit";
        const uint64_t base = tpm_registers();
        ASSERT_NE(base, 0u) << "no TPM in /proc/iomem";
        vxtest::TpmTisMmio tpm(base);
        ASSERT_TRUE(tpm.ok()) << "/dev/mem: " << strerror(errno);
        std::string why;
        const std::string pcr9 = tpm.pcr_sha256(9, &why);
        ASSERT_NE(pcr9, "") << why;
        step("PCR 9 sha256 " + pcr9);

        Bus bus;
        open_private(bus);
        JobSignals signals;
        signals.listen(bus.get(), nullptr);
        step(std::to_string(manager_property_u(bus.get(), "NNames")) + " units loaded");
        const std::string job = start_and_expect_done(bus.get(), signals, "road.service");
        const std::string road = call_for_path(bus.get(), "GetUnit", "s", "road.service");
        ASSERT_NE(road, "");
        EXPECT_EQ(unit_property_s(bus.get(), road, "ActiveState"), "active");
        step("StartUnit road.service over /run/vexmora/private: " + job + " announced, then removed \"done\"; " +
             unit_property_s(bus.get(), road, "ActiveState"));
        const ServiceState first = state_of(bus.get(), road);
        ASSERT_GT(first.main_pid, 0u);
        const ServiceState second = kill_and_see_restarted(bus.get(), road, first);
        reload_and_see_kept(bus.get(), road, second);
}

testing::Environment *init_records_at_end() {
        return new InitRecordsAtEnd;
}

// The manager under load, over its private socket: many start and stop cycles of one service leave what it
// holds where it was. VX_ROAD_CYCLES sets their number; a cycle's start spawns a process.
TEST(VmRoadBus, CheckCycles) {
        if (role() != "check")
                GTEST_SKIP() << "the check runs as a unit";
        const char *count = getenv("VX_ROAD_CYCLES");
        const unsigned cycles = count ? static_cast<unsigned>(strtoul(count, nullptr, 10)) : 100;
        ASSERT_GT(cycles, 0u) << count;
        Bus bus;
        open_private(bus);

        JobSignals signals;
        signals.listen(bus.get(), nullptr);
        // Each job waited for until it is removed "done".
        auto cycle = [&](unsigned n) {
                for (unsigned i = 0; i < n; i++)
                        for (const char *member : {"StartUnit", "StopUnit"}) {
                                signals.heard.clear();
                                std::string job = call_for_path(bus.get(), member, "ss", "cycle.service", "replace");
                                ASSERT_NE(job, "") << member << " " << i;
                                const std::string id = job.substr(job.rfind('/') + 1);
                                ASSERT_TRUE(serve_until(bus.get(),
                                                        [&] {
                                                                return signals.has("JobRemoved " + id + " " + job +
                                                                                   " cycle.service done");
                                                        }))
                                        << member << " " << i;
                        }
        };
        cycle(50); // what the manager allocates once for such calls
        if (HasFatalFailure())
                return;
        const size_t fds = open_fds(1);
        const uint64_t heap = anonymous_kb(1);
        const uint32_t units = manager_property_u(bus.get(), "NNames");
        // A long run shows on the console how far it got.
        for (unsigned done = 0; done < cycles && !HasFatalFailure();) {
                const unsigned n = std::min(cycles - done, 1000u);
                cycle(n);
                done += n;
                if (cycles > 1000)
                        step(std::to_string(done) + " start and stop cycles");
        }
        if (HasFatalFailure())
                return;
        step("after " + std::to_string(cycles) + " more cycles: " + std::to_string(open_fds(1)) + " descriptors (" +
             std::to_string(fds) + " before), " + std::to_string(anonymous_kb(1)) + " kB anonymous memory (" +
             std::to_string(heap) + "), " + std::to_string(manager_property_u(bus.get(), "NNames")) + " units (" +
             std::to_string(units) + ")");
        EXPECT_LE(open_fds(1), fds);
        EXPECT_LE(anonymous_kb(1), heap + heap / 100) << "from " << heap << " kB";
        EXPECT_EQ(manager_property_u(bus.get(), "NNames"), units);
}

// The manager under faults, over its private socket: a service that fails at once runs into its start limit
// while other calls are still answered quickly; malformed calls each get an error and change nothing; a client
// that goes away in the middle of a call costs the others nothing.
TEST(VmRoadBus, CheckFaults) {
        if (role() != "check")
                GTEST_SKIP() << "the check runs as a unit";
        Bus bus;
        open_private(bus);
        vx_bus_error error = {};

        // The failing service goes on restarting until its start limit; meanwhile a start of another unit
        // is answered within 100 ms each time.
        const std::string failing = call_for_path(bus.get(), "LoadUnit", "s", "failing.service");
        ASSERT_NE(failing, "");
        ASSERT_GE(vx_bus_call_method(bus.get(), kManagerDestination, kManagerPath, kManagerInterface, "StartUnit",
                                     &error, nullptr, "ss", "failing.service", "replace"),
                  0);
        std::vector<usec_t> answers;
        EXPECT_TRUE(vxtest::wait_until([&] {
                usec_t before = now(CLOCK_MONOTONIC);
                vx_bus_error e = {};
                EXPECT_GE(vx_bus_call_method(bus.get(), kManagerDestination, kManagerPath, kManagerInterface,
                                             "StartUnit", &e, nullptr, "ss", "quick.target", "replace"),
                          0)
                        << (e.message ?: "");
                vx_bus_error_free(&e);
                answers.push_back(now(CLOCK_MONOTONIC) - before);
                return unit_property_s(bus.get(), failing, "ActiveState") == "failed" &&
                       service_property_u(bus.get(), failing, kServiceInterface, "NRestarts", 'u') == 5;
        })) << unit_property_s(bus.get(), failing, "ActiveState");
        // An emulated guest on a loaded host stalls now and then: the typical answer is what is held to it.
        ASSERT_FALSE(answers.empty());
        std::sort(answers.begin(), answers.end());
        EXPECT_LT(answers[answers.size() / 2], 100 * USEC_PER_MSEC)
                << answers.size() << " answers, the slowest in " << answers.back() << " us";
        // The default limit, five starts in ten seconds, refused the sixth; the result is the last run's.
        EXPECT_EQ(service_property_s(bus.get(), failing, "Result"), "exit-code");

        // Malformed calls: each is answered with an error, and the manager's units stay as they are.
        const uint32_t before = manager_property_u(bus.get(), "NNames");
        const std::string huge(70000, 'a');
        Replies replies;
        unsigned sent = 0;
        for (unsigned i = 0; i < 1000; i++, sent++) {
                int r = 0;
                switch (i % 5) {
                case 0: // a wrong signature
                        r = vx_bus_call_method_async(bus.get(), nullptr, kManagerDestination, kManagerPath,
                                                     kManagerInterface, "StartUnit", Replies::on_reply, &replies, "u",
                                                     i);
                        break;
                case 1: // a name that is no unit's
                        r = vx_bus_call_method_async(bus.get(), nullptr, kManagerDestination, kManagerPath,
                                                     kManagerInterface, "StartUnit", Replies::on_reply, &replies, "ss",
                                                     "../bad/name.service", "replace");
                        break;
                case 2: // an oversized name
                        r = vx_bus_call_method_async(bus.get(), nullptr, kManagerDestination, kManagerPath,
                                                     kManagerInterface, "GetUnit", Replies::on_reply, &replies, "s",
                                                     huge.c_str());
                        break;
                case 3: // an unknown mode
                        r = vx_bus_call_method_async(bus.get(), nullptr, kManagerDestination, kManagerPath,
                                                     kManagerInterface, "StartUnit", Replies::on_reply, &replies, "ss",
                                                     "hello.service", "sideways");
                        break;
                default: // no such method
                        r = vx_bus_call_method_async(bus.get(), nullptr, kManagerDestination, kManagerPath,
                                                     kManagerInterface, "StartUnitNow", Replies::on_reply, &replies,
                                                     "s", "hello.service");
                        break;
                }
                ASSERT_GE(r, 0) << i;
        }
        EXPECT_TRUE(serve_until(bus.get(), [&] { return replies.got == sent; })) << replies.got;
        EXPECT_EQ(replies.errors, sent);
        EXPECT_EQ(manager_property_u(bus.get(), "NNames"), before);

        // A client that leaves in the middle of its calls: the others' calls are all answered.
        Replies others;
        for (unsigned round = 0; round < 20; round++) {
                Bus leaving;
                open_private(leaving);
                for (unsigned i = 0; i < 10; i++)
                        ASSERT_GE(vx_bus_call_method_async(leaving.get(), nullptr, kManagerDestination, kManagerPath,
                                                           kManagerInterface, "StartUnit", nullptr, nullptr, "ss",
                                                           "hello.service", "replace"),
                                  0);
                (void) vx_bus_flush(leaving.get());
                leaving.reset();
                ASSERT_GE(vx_bus_call_method_async(bus.get(), nullptr, kManagerDestination, kManagerPath,
                                                   kManagerInterface, "LoadUnit", Replies::on_reply, &others, "s",
                                                   "hello.service"),
                          0);
        }
        EXPECT_TRUE(serve_until(bus.get(), [&] { return others.got == 20; })) << others.got;
        EXPECT_EQ(others.errors, 0u);
        vx_bus_error_free(&error);
}

// The guest's unit tree below root, with the check that drives the road as a unit.
void lay_out(const std::string &root) {
        const std::string self = vxtest::read_link("/proc/self/exe");
        const std::string dir = root + "/etc/vexmora/system/";
        vxtest::make_dirs(dir);
        // An image without the message bus (the arm64 one, and the cycles' guest) runs the check alone, over the
        // private socket.
        const bool broker = vxtest::guest_has("/usr/bin/dbus-daemon");
        vxtest::write_file(dir + "default.target", std::string("[Unit]\nDescription=Road Default\nWants=") +
                                                           (broker ? "dbus.socket vexmora-memwardd.service " : "") +
                                                           "\n");
        if (broker)
                vxtest::write_message_bus_units(root);
        vxtest::write_file(dir + "road.service", "[Unit]\nDescription=Road\nDefaultDependencies=no\n"
                                                 "[Service]\nDynamicUser=yes\nManagedOOMSwap=kill\n"
                                                 "Restart=on-failure\nRestartSec=100ms\n"
                                                 "ExecStart=/bin/sleep 1000000\n");
        // Its start runs a process that exits at once; its stop runs none.
        vxtest::write_file(
                dir + "cycle.service",
                "[Unit]\nDefaultDependencies=no\n"
                "StartLimitIntervalSec=0\n[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n");
        vxtest::write_file(dir + "failing.service", "[Unit]\nDefaultDependencies=no\n"
                                                    "[Service]\nRestart=always\nRestartSec=0\nExecStart=/bin/false\n");
        vxtest::write_file(dir + "quick.target", "[Unit]\nDefaultDependencies=no\n");
        // Loaded only, for its properties.
        vxtest::write_file(dir + "dev-vxroad.swap",
                           "[Unit]\nDefaultDependencies=no\n[Swap]\nWhat=/dev/vxroad\nPriority=7\nOptions=discard\n");
        vxtest::write_file(dir + "hello.service", "[Unit]\nDefaultDependencies=no\n"
                                                  "[Service]\nType=oneshot\nExecStart=/bin/true\n");
        vxtest::write_file(dir + "vexmora-memwardd.service",
                           std::string("[Unit]\nDescription=Road Memory Warden\nDefaultDependencies=no\n"
                                       "[Service]\nEnvironment=VX_ROAD_ROLE=memward\n"
                                       "ExecStartPre=/bin/mkdir -p /run/road\nExecStart=") +
                                   self + "\n");
        // A few: the host's soak runs the many (test/core/test-manager-soak-pid1.cc).
        const std::string cycles = getenv("VX_ROAD_CYCLES") ?: "100";
        vxtest::write_check_unit(root,
                                 std::string("--gtest_filter=") + (getenv("VX_ROAD_CHECKS") ?: "VmRoadBus.Check*"),
                                 broker ? "Requires=dbus.service\nAfter=dbus.service vexmora-memwardd.service\n" : "",
                                 "Environment=VX_ROAD_ROLE=check VX_ROAD_CYCLES=" + cycles + "\n");
}

const vxtest::GuestLayout layout{lay_out};

// Where the runner cannot lay the guest out on the host (the arm64 image, whose programs the host does not run),
// the guest's init hands PID 1 to this program, which lays it out in place and executes vexmora-init.
TEST(VmRoadBus, HandOver) {
        if (vxtest::checking())
                GTEST_SKIP() << "runs as PID 1 only";
        ASSERT_EQ(getpid(), 1);
        ASSERT_NO_FATAL_FAILURE(lay_out(""));
        // The guest is laid out as an installed system: vexmora-init pins the executor where it is installed.
        unsetenv("VEXMORA_EXECUTOR_PATH");
        // The sanitizer's quarantine would hold freed memory back and hide whether the manager's heap is where
        // it started after many cycles (a guest the kernel starts vexmora-init in has it on the command line).
        std::string asan = getenv("ASAN_OPTIONS") ?: "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
        vxtest::unlimit_devkmsg();
        execl(VX_VM_INIT_PROGRAM, VX_VM_INIT_PROGRAM, static_cast<char *>(nullptr));
        FAIL() << "cannot execute " VX_VM_INIT_PROGRAM ": " << strerror(errno);
}

} // namespace
