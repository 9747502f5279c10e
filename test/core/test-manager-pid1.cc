// A real system manager as PID 1 of its own namespaces, on a private broker: its private socket, a
// reload that keeps the bus clients, and "unit/self" asked by a process the manager spawned.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "bus-error.h"
#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "fdset.h"
#include "files.h"
#include "job-bus.h"
#include "job.h"
#include "manager-bus-client.h"
#include "manager-pid1.h"
#include "manager.h"
#include "missing-peer.h"
#include "temp-dir.h"
#include "time-util.h"

namespace {

void skip_without_peers() {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0 ||
            access("/usr/bin/nsenter", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, setpriv or nsenter is not installed";
}

vxtest::ManagerPid1Options system_manager(const std::string &units = "") {
        vxtest::ManagerPid1Options o;
        o.units = units;
        o.executor = VX_EXECUTOR_PATH;
        return o;
}

// Only a system manager that is PID 1 opens it: 0700 from the 0077 umask, the whole tree for root, the
// peer check for anyone who gets past the mode.
TEST(ManagerPid1, PrivateSocketOfPid1) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ManagerPid1 pid1(system_manager());
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                struct stat st;
                ASSERT_EQ(stat(pid1.private_socket().c_str(), &st), 0);
                EXPECT_TRUE(S_ISSOCK(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0700u);

                std::string out = pid1.client("unix:path=" + pid1.private_socket() +
                                              " /org/freedesktop/vexmora1 org.freedesktop.DBus.Introspectable "
                                              "Introspect");
                EXPECT_EQ(out.rfind("reply org.freedesktop.vexmora1 ", 0), 0u) << out << pid1.log();
                EXPECT_NE(out.find("org.freedesktop.vexmora1.Manager"), std::string::npos) << out;
                EXPECT_NE(out.find("<node name=\\\"unit\\\""), std::string::npos) << out;

                ASSERT_EQ(chmod(pid1.private_socket().c_str(), 0777), 0);
                out = pid1.client("unix:path=" + pid1.private_socket() +
                                          " /org/freedesktop/vexmora1 org.freedesktop.DBus.Introspectable Introspect",
                                  "65534");
                EXPECT_EQ(out, "disconnected\n");
                EXPECT_TRUE(pid1.wait_for_log(
                        "Incoming private connection from unprivileged client, refusing: Operation not permitted"))
                        << pid1.log();
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// What the tests below do inside PID 1, where the bus methods that would do it are still missing:
//   subscribe NAME        NAME subscribes to the manager's signals (once more)
//   start UNIT NAME       a start job for UNIT, tracked for NAME: its id
//   state NAME ID         "bus=UNIQUE subscribed=N job=0|1 tracked=0|1" of the manager's API bus
//   unsubscribe           nobody is subscribed any more
std::string drive(Manager *m, const std::string &line) {
        std::istringstream in(line);
        std::string verb, a, b;
        in >> verb >> a >> b;
        if (verb == "subscribe") {
                if (!m->subscribed && (vx_bus_track_new(m->api_bus, &m->subscribed, nullptr, nullptr) < 0 ||
                                       vx_bus_track_set_recursive(m->subscribed, true) < 0))
                        return "error";
                return vx_bus_track_add_name(m->subscribed, a.c_str()) >= 0 ? "ok" : "error";
        }
        if (verb == "start") {
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                Job *j = nullptr;
                if (manager_add_job_by_name(m, JOB_START, a.c_str(), JOB_REPLACE, nullptr, &error, &j) < 0 ||
                    vx_bus_track_new(m->api_bus, &j->bus_track, bus_job_track_handler, j) < 0 ||
                    vx_bus_track_add_name(j->bus_track, b.c_str()) < 0)
                        return "error";
                return std::to_string(j->id);
        }
        if (verb == "state") {
                const char *unique = nullptr;
                (void) vx_bus_get_unique_name(m->api_bus, &unique);
                Job *j = manager_get_job(m, static_cast<uint32_t>(std::stoul(b)));
                return std::string("bus=") + (unique ?: "-") + " subscribed=" +
                       std::to_string(m->subscribed ? vx_bus_track_count_name(m->subscribed, a.c_str()) : 0) +
                       " job=" + (j ? "1" : "0") +
                       " tracked=" + (j && j->bus_track && vx_bus_track_contains(j->bus_track, a.c_str()) ? "1" : "0");
        }
        if (verb == "unsubscribe") {
                m->subscribed = vx_bus_track_unref(m->subscribed);
                return "ok";
        }
        return "unknown";
}

// A user manager takes the session bus and its private socket under XDG_RUNTIME_DIR; being PID 1 changes
// neither.
TEST(ManagerPid1, UserManager) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ManagerPid1Options o = system_manager();
                o.user = true;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                EXPECT_NE(pid1.private_socket().find("/run/user/0/vexmora/private"), std::string::npos);
                std::string out = pid1.client("--bus " + pid1.bus_address() +
                                              " /org/freedesktop/vexmora1 org.freedesktop.DBus.Peer Ping");
                EXPECT_EQ(out.rfind("reply ", 0), 0u) << out << pid1.log();
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// A reload (SIGHUP, as a PID 1 takes it) keeps the connection to the same broker and the subscribers, one
// per reference; the job is rebuilt from the serialization with its client, which still gets JobRemoved
// once nobody else listens.
TEST(ManagerPid1, AReloadKeepsSubscribersAndTheJobsClient) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir units{"pid1-units"};
                units.file("y.service", "[Unit]\nDefaultDependencies=no\n[Service]\nType=oneshot\n"
                                        "ExecStart=/bin/sleep 1000\n");
                vxtest::ManagerPid1Options o = system_manager(units.path());
                o.on_command = drive;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();

                vxtest::ServedCommand client(pid1.client_command(
                        "--bus --print-name --timeout 100 --until JobRemoved " + pid1.bus_address() +
                        " /org/freedesktop/vexmora1 org.freedesktop.DBus.Peer Ping"));
                ASSERT_TRUE(client.wait_for_output("reply ")) << client.output();
                std::string out = client.output();
                ASSERT_EQ(out.rfind("name :", 0), 0u) << out;
                std::string name = out.substr(5, out.find('\n') - 5);

                ASSERT_EQ(pid1.command("subscribe " + name), "ok");
                ASSERT_EQ(pid1.command("subscribe " + name), "ok");
                std::string id = pid1.command("start y.service " + name);
                ASSERT_NE(id.find_first_not_of("0123456789"), 0u) << id << pid1.log();
                std::string before = pid1.command("state " + name + " " + id);
                EXPECT_NE(before.find(" subscribed=2 job=1 tracked=1"), std::string::npos) << before;

                ASSERT_TRUE(pid1.reload()) << pid1.log();
                EXPECT_EQ(pid1.command("state " + name + " " + id), before) << pid1.log();

                ASSERT_EQ(pid1.command("unsubscribe"), "ok");
                std::string cancel = pid1.client("--bus " + pid1.bus_address() + " /org/freedesktop/vexmora1/job/" +
                                                 id + " org.freedesktop.vexmora1.Job Cancel");
                EXPECT_EQ(cancel.rfind("reply ", 0), 0u) << cancel;
                ASSERT_TRUE(client.wait_for_output("signal JobRemoved")) << client.output();
                EXPECT_NE(client.output().find("signal JobRemoved " + id + " \"/org/freedesktop/vexmora1/job/" + id +
                                               "\" \"y.service\" \"canceled\""),
                          std::string::npos)
                        << client.output();
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// Freeing a manager with jobs queued behind one that runs, asked for by a bus client that is still
// connected and by one that is gone, after each way PID 1 ends its loop: at once (exit), after a reload,
// and after the state was written out for a re-execution. The harness's PID 1 fails on anything the
// sanitizers find, and on leaks.
TEST(ManagerPid1, FreedWithQueuedJobsInEveryObjective) {
        skip_without_peers();
        for (const char *objective : {"exit", "reload", "reexecute"}) {
                SCOPED_TRACE(objective);
                vxtest::run_in_cgroup_sandbox([&] {
                        vxtest::TempDir units{"pid1-units"};
                        units.file("slow.service", "[Unit]\nDefaultDependencies=no\n[Service]\nType=oneshot\n"
                                                   "ExecStart=/bin/sleep 1000\n");
                        units.file("b.service", "[Unit]\nDefaultDependencies=no\nRequires=slow.service\n"
                                                "After=slow.service\nJobTimeoutSec=1h\n[Service]\nType=oneshot\n"
                                                "ExecStart=/bin/true\n");
                        units.file("c.target", "[Unit]\nDefaultDependencies=no\nRequires=b.service\nAfter=b.service\n");
                        units.file("d.target", "[Unit]\nDefaultDependencies=no\nWants=c.target\nAfter=c.target\n");
                        vxtest::ManagerPid1Options o = system_manager(units.path());
                        o.log_level = LOG_DEBUG;
                        o.on_command = [](Manager *m, const std::string &line) -> std::string {
                                if (line == "jobs") {
                                        unsigned running = 0;
                                        for (Job *j : hashmap_values<Job *>(m->jobs))
                                                running += j->state == JOB_RUNNING;
                                        return std::to_string(hashmap_size(m->jobs)) + " " + std::to_string(running);
                                }
                                if (line == "serialize") {
                                        FILE *f = nullptr;
                                        if (manager_open_serialization(m, &f) < 0)
                                                return "error";
                                        Owned<FILE, fclose> stream{f};
                                        OwnedFDSet fds{fdset_new()};
                                        return fds && manager_serialize(m, f, fds.get(), false) >= 0 ? "ok" : "error";
                                }
                                return "unknown";
                        };
                        vxtest::ManagerPid1 pid1(o);
                        ASSERT_TRUE(pid1.wait_ready()) << pid1.log();

                        const std::string manager = "--bus " + pid1.bus_address() +
                                                    " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager ";
                        vxtest::ServedCommand client(
                                pid1.client_command("--bus --timeout 100 --until JobRemoved " + pid1.bus_address() +
                                                    " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager "
                                                    "StartUnit s:d.target s:replace"));
                        ASSERT_TRUE(client.wait_for_output("reply ")) << client.output() << pid1.log();
                        std::string out = pid1.client(manager + "StartUnit s:b.service s:replace");
                        ASSERT_EQ(out.rfind("reply ", 0), 0u) << out;
                        ASSERT_TRUE(pid1.wait_for_log("slow.service: Changed dead -> start")) << pid1.log();
                        EXPECT_EQ(pid1.command("jobs"), "4 1") << pid1.log();

                        if (std::string(objective) == "reload") {
                                ASSERT_TRUE(pid1.reload()) << pid1.log();
                                EXPECT_EQ(pid1.command("jobs"), "4 1") << pid1.log();
                        }
                        if (std::string(objective) == "reexecute") {
                                EXPECT_EQ(pid1.command("serialize"), "ok") << pid1.log();
                        }
                        EXPECT_EQ(pid1.stop(), 0) << pid1.log();
                });
        }
}

// "unit/self" is the unit of the caller's cgroup: a service the manager spawned through the executor
// gets that service, a process outside every unit no object.
TEST(ManagerPid1, SelfIsTheCallersService) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir units{"pid1-units"};
                std::string self = units / "self";
                // The service asks over the system bus at its production address.
                units.file("x.service", "[Unit]\nDefaultDependencies=no\n[Service]\nType=oneshot\n"
                                        "ExecStart=/bin/sh -c '" +
                                                vxtest::manager_bus_client() +
                                                " --bus unix:path=/run/dbus/system_bus_socket "
                                                "/org/freedesktop/vexmora1/unit/self "
                                                "org.freedesktop.DBus.Introspectable Introspect >" +
                                                self + ".new 2>&1; mv " + self + ".new " + self + "'\n");
                vxtest::ManagerPid1Options o = system_manager(units.path());
                o.on_command = [](Manager *m, const std::string &unit) -> std::string {
                        return manager_add_job_by_name_and_warn(m, JOB_START, unit.c_str(), JOB_REPLACE, nullptr,
                                                                nullptr) >= 0
                                       ? "ok"
                                       : "error";
                };
                vxtest::ManagerPid1 pid1(o);
                // Once the manager owns its name, which the service calls.
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                ASSERT_EQ(pid1.command("x.service"), "ok") << pid1.log();
                usec_t deadline = now(CLOCK_MONOTONIC) + 60 * USEC_PER_SEC;
                while (access(self.c_str(), F_OK) < 0 && now(CLOCK_MONOTONIC) < deadline)
                        usleep(20 * 1000);
                std::string inside = access(self.c_str(), F_OK) == 0 ? vxtest::read_file(self) : "";
                EXPECT_EQ(inside.rfind("reply ", 0), 0u) << inside << pid1.log();
                EXPECT_NE(inside.find("org.freedesktop.vexmora1.Service\\\""), std::string::npos) << inside;
                EXPECT_NE(inside.find("org.freedesktop.vexmora1.Unit\\\""), std::string::npos) << inside;

                std::string outside = pid1.client("--bus " + pid1.bus_address() +
                                                  " /org/freedesktop/vexmora1/unit/self "
                                                  "org.freedesktop.DBus.Introspectable Introspect");
                EXPECT_EQ(outside.find("org.freedesktop.vexmora1.Service"), std::string::npos) << outside;
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

} // namespace
