// Transient timers and path units created over the bus on a real system manager that is PID 1 of its
// own namespaces: the timer starts its service once, and the path unit starts its service when the
// watched file appears.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "manager-pid1.h"
#include "missing-peer.h"
#include "temp-dir.h"

namespace {

using vxtest::wait_for;

// Holds one manager under test and the directory of its unit files. Write units with service()
// before start(), which hands over the directory path; pid1 is null until then, and run(), call(),
// create() and sub_state() all dereference it. Members are destroyed in reverse order, so the
// manager goes before its unit directory.
struct Pid1 {
        vxtest::TempDir units{"trigger-bus-pid1"};
        std::unique_ptr<vxtest::ManagerPid1> pid1;

        // A oneshot service that appends a line to mark under the manager's /run each time it runs.
        void service(const std::string &name, const std::string &mark) {
                // The >> redirection makes the mark file a run counter: one run leaves "ran\n",
                // two leave "ran\nran\n".
                units.file(name, "[Unit]\nDefaultDependencies=no\n[Service]\nType=oneshot\n"
                                 "ExecStart=/bin/sh -c \"echo ran >>/run/" +
                                         mark + "\"\n");
        }
        bool start() {
                vxtest::ManagerPid1Options o;
                o.units = units.path();
                o.executor = VX_EXECUTOR_PATH;
                pid1 = std::make_unique<vxtest::ManagerPid1>(o);
                return pid1->wait_ready();
        }
        // The manager's /run as the test sees it.
        std::string run(const std::string &file) const {
                // Only the length of the suffix is cut, so the socket path must end in
                // /vexmora/private: /x/run/vexmora/private with file "fired" gives /x/run/fired.
                std::string socket = pid1->private_socket();
                return socket.substr(0, socket.size() - strlen("/vexmora/private")) + "/" + file;
        }
        // The pieces are joined with spaces into one command string, so a caller must quote any
        // argument that itself contains spaces.
        std::string call(const std::string &path, const std::string &interface, const std::string &args) {
                return pid1->client("--bus " + pid1->bus_address() + " " + path + " " + interface + " " + args);
        }
        // props: the JSON pairs after DefaultDependencies=no, as the harness has no sysinit.target.
        std::string create(const std::string &name, const std::string &props) {
                // The property array sits inside single quotes, so props must not contain one. It
                // also follows a comma, so it must hold at least one pair. A value is a JSON
                // string of the form type:value, which is why quotes nested in it need a further
                // level of escaping.
                return call("/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager",
                            "StartTransientUnit s:" + name + " s:replace 'a(sv):[[\"DefaultDependencies\", \"b:0\"], " +
                                    props + "]' 'a(sa(sv)):[]'");
        }
        // object is the escaped unit name from the bus path, where "." becomes _2e, its hex code:
        // fire.timer is fire_2etimer.
        std::string sub_state(const std::string &object) {
                return call("/org/freedesktop/vexmora1/unit/" + object, "org.freedesktop.DBus.Properties",
                            "Get s:org.freedesktop.vexmora1.Unit s:SubState");
        }
};

bool skip_without_peers() {
        return !vxtest::DbusBroker::available() || access("/usr/bin/nsenter", X_OK) < 0;
}

TEST(TriggerBusPid1, ATransientTimerStartsItsServiceOnce) {
        if (skip_without_peers())
                VX_SKIP_MISSING_PEER() << "dbus-daemon or nsenter is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                Pid1 t;
                t.service("fire.service", "fired");
                ASSERT_TRUE(t.start()) << t.pid1->log();
                // No property names the service to start; the timer finds fire.service through the
                // shared name stem.
                std::string out = t.create("fire.timer", "[\"TimersMonotonic\", \"a(st):[[\\\"OnActiveSec\\\", 1]]\"], "
                                                         "[\"AccuracyUSec\", \"t:1\"]");
                ASSERT_NE(out.find("/org/freedesktop/vexmora1/job/"), std::string::npos) << out << t.pid1->log();
                // Existence proves only that the shell opened the file, which happens before echo
                // writes to it, so the content is compared later.
                ASSERT_TRUE(wait_for([&] { return access(t.run("fired").c_str(), F_OK) == 0; })) << t.pid1->log();
                // Elapsed: nothing is left to fire, so the one run is the only one.
                ASSERT_TRUE(wait_for([&] {
                        return t.sub_state("fire_2etimer").find("\"elapsed\"") != std::string::npos;
                })) << t.sub_state("fire_2etimer")
                    << t.pid1->log();
                EXPECT_EQ(vxtest::read_file(t.run("fired")), "ran\n");
                std::string timers =
                        t.call("/org/freedesktop/vexmora1/unit/fire_2etimer", "org.freedesktop.DBus.Properties",
                               "Get s:org.freedesktop.vexmora1.Timer s:TimersMonotonic");
                // The setting sent as OnActiveSec reads back as OnActiveUSec with the same 1. The
                // pattern stops after the comma, leaving the rest of the entry unchecked.
                EXPECT_NE(timers.find("[[\"OnActiveUSec\", 1, "), std::string::npos) << timers;
                EXPECT_EQ(t.pid1->stop(), 0) << t.pid1->log();
        });
}

TEST(TriggerBusPid1, ATransientPathUnitStartsItsServiceWhenTheFileAppears) {
        if (skip_without_peers())
                VX_SKIP_MISSING_PEER() << "dbus-daemon or nsenter is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                Pid1 t;
                t.service("watch.service", "started");
                ASSERT_TRUE(t.start()) << t.pid1->log();
                // This has to follow start(), because run() derives its path from the running
                // manager's socket.
                ASSERT_EQ(mkdir(t.run("spool").c_str(), 0755), 0);
                std::string out = t.create("watch.path", "[\"Paths\", \"a(ss):[[\\\"PathExists\\\", "
                                                         "\\\"/run/spool//flag\\\"]]\"]");
                ASSERT_NE(out.find("/org/freedesktop/vexmora1/job/"), std::string::npos) << out << t.pid1->log();
                // Waiting for this state before creating the flag makes the file's later
                // appearance the trigger, not a file found when the unit starts.
                ASSERT_TRUE(wait_for([&] {
                        return t.sub_state("watch_2epath").find("\"waiting\"") != std::string::npos;
                })) << t.sub_state("watch_2epath")
                    << t.pid1->log();
                EXPECT_NE(access(t.run("started").c_str(), F_OK), 0);

                // Empty content is enough, since PathExists tests only for existence.
                vxtest::write_file(t.run("spool/flag"), "");
                // The flag is never removed, so the condition stays true; the test therefore
                // checks that the service ran, not how often.
                ASSERT_TRUE(wait_for([&] { return access(t.run("started").c_str(), F_OK) == 0; })) << t.pid1->log();
                std::string paths =
                        t.call("/org/freedesktop/vexmora1/unit/watch_2epath", "org.freedesktop.DBus.Properties",
                               "Get s:org.freedesktop.vexmora1.Path s:Paths");
                // The path was sent as /run/spool//flag, so this also checks that the doubled
                // slash is collapsed.
                EXPECT_NE(paths.find("[[\"PathExists\", \"/run/spool/flag\"]]"), std::string::npos) << paths;
                EXPECT_EQ(t.pid1->stop(), 0) << t.pid1->log();
        });
}

} // namespace
