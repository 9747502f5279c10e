// The manager's unit methods on a real system manager that is PID 1 of its own namespaces, as clients
// see them: a start through the broker and over the private socket with the signals in their order, and
// the caller's own unit looked up by its PID.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "manager-bus-client.h"
#include "manager-pid1.h"
#include "sandbox.h"
#include "missing-peer.h"
#include "temp-dir.h"
#include "time-util.h"

namespace {

using vxtest::wait_for;

void skip_without_peers() {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0 ||
            access("/usr/bin/nsenter", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, setpriv or nsenter is not installed";
}

vxtest::ManagerPid1Options system_manager(const std::string &units) {
        vxtest::ManagerPid1Options o;
        o.units = units;
        o.executor = VX_EXECUTOR_PATH;
        return o;
}

std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
                end = text.find('\n', at);
                if (end == std::string::npos)
                        end = text.size();
                out.push_back(text.substr(at, end - at));
        }
        return out;
}

// The index of the first line that begins with head and holds part after it; npos when none does.
size_t find_line(const std::vector<std::string> &l, const std::string &head, const std::string &part = "") {
        for (size_t i = 0; i < l.size(); i++)
                if (l[i].rfind(head, 0) == 0 && l[i].find(part, head.size()) != std::string::npos)
                        return i;
        return std::string::npos;
}

// A reply line without the sender: the manager's unique name on the broker, its well-known one on a
// direct connection.
std::string without_sender(std::string line) {
        if (line.rfind("reply ", 0) == 0)
                line.erase(6, line.find(' ', 6) - 6 + 1);
        return line;
}

// What a client of a start of unit heard, reply lines without the sender: the unit and its job announced
// before the reply that names the job, the unit's way through activating to active, the job's end last.
void expect_road(const std::string &out, const std::string &unit, const std::string &unit_path) {
        std::vector<std::string> l;
        for (const std::string &line : lines(out))
                l.push_back(without_sender(line));
        const std::string prefix = "reply \"/org/freedesktop/vexmora1/job/";
        size_t reply = find_line(l, prefix);
        ASSERT_NE(reply, std::string::npos) << out;
        const std::string id = l[reply].substr(prefix.size(), l[reply].size() - prefix.size() - 1);
        ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << out;
        const std::string job = id + " \"/org/freedesktop/vexmora1/job/" + id + "\" \"" + unit + "\"";

        size_t unit_new =
                find_line(l, "signal UnitNew /org/freedesktop/vexmora1 \"" + unit + "\" \"" + unit_path + "\"");
        size_t job_new = find_line(l, "signal JobNew /org/freedesktop/vexmora1 " + job);
        EXPECT_LT(unit_new, job_new) << out;
        EXPECT_LT(job_new, reply) << out;

        const std::string changed = "signal PropertiesChanged " + unit_path + " \"org.freedesktop.vexmora1.Unit\" {";
        size_t activating = find_line(l, changed, "\"ActiveState\": \"activating\"");
        size_t active = find_line(l, changed, "\"ActiveState\": \"active\"");
        EXPECT_LT(reply, activating) << out;
        EXPECT_LT(activating, active) << out;
        EXPECT_EQ(l.back(), "signal JobRemoved /org/freedesktop/vexmora1 " + job + " \"done\"") << out;
}

} // namespace

// A subscriber on the broker hears the unit and the job announced before the reply that names the job,
// then the unit's way to active, then the job's end; a direct connection to the private socket hears the
// same without subscribing. The service's start-pre step holds it activating until the client heard so.
TEST(ManagerRoadPid1, StartUnitThroughTheBrokerAndThePrivateSocket) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir units{"road-units"};
                for (const char *name : {"road", "lane"})
                        units.file(std::string(name) + ".service",
                                   "[Unit]\nDefaultDependencies=no\n[Service]\nType=simple\n"
                                   "ExecStartPre=/bin/sh -c 'until [ -e " +
                                           (units / name) + ".go ]; do sleep 0.02; done'\nExecStart=/bin/sleep 1000\n");
                vxtest::ManagerPid1 pid1(system_manager(units.path()));
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();

                struct Case {
                        const char *unit, *connection, *first;
                } cases[] = {
                        {"road", "--bus ", "Subscribe + "},
                        {"lane", "unix:path=", ""},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.unit);
                        const std::string unit = std::string(c.unit) + ".service";
                        const std::string address = c.connection[0] == '-' ? pid1.bus_address() : pid1.private_socket();
                        vxtest::ServedCommand client(pid1.client_command(
                                "--all-paths --timeout 100 --until JobRemoved " + std::string(c.connection) + address +
                                " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager " + c.first +
                                "StartUnit s:" + unit + " s:replace"));
                        ASSERT_TRUE(client.wait_for_output("\"ActiveState\": \"activating\""))
                                << client.output() << pid1.log();
                        units.file(std::string(c.unit) + ".go", "");
                        ASSERT_TRUE(client.wait_for_output("signal JobRemoved")) << client.output() << pid1.log();
                        std::string out = client.output();
                        // Its end, before the object kills it: an orphaned client would stay a zombie of this
                        // process inside PID 1's namespace, which cannot end before it is reaped.
                        EXPECT_FALSE(client.wait_for_output(std::string(1, '\0'))) << out;
                        if (*c.first) {
                                EXPECT_EQ(without_sender(out.substr(0, out.find('\n'))), "reply ") << out;
                        }
                        expect_road(out, unit, "/org/freedesktop/vexmora1/unit/" + std::string(c.unit) + "_2eservice");
                }
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// GetUnit("") is the caller's own unit: a service the manager spawned asks over the bus at its production
// address and gets its own path; a caller outside every unit has none. (A scope made with PIDs [0] would
// show the same, but the scope's transient settings are not there yet.)
TEST(ManagerRoadPid1, GetUnitOfTheCaller) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir units{"road-units"};
                const std::string own = units / "own";
                units.file("own.service", "[Unit]\nDefaultDependencies=no\n[Service]\nType=oneshot\n"
                                          "ExecStart=/bin/sh -c '" +
                                                  vxtest::manager_bus_client() +
                                                  " --bus unix:path=/run/dbus/system_bus_socket "
                                                  "/org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager "
                                                  "GetUnit s: >" +
                                                  own + ".new 2>&1; mv " + own + ".new " + own + "'\n");
                vxtest::ManagerPid1 pid1(system_manager(units.path()));
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                const std::string manager =
                        "--bus " + pid1.bus_address() + " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager ";

                std::string out = pid1.client(manager + "StartUnit s:own.service s:replace");
                ASSERT_EQ(without_sender(out).rfind("reply \"/org/freedesktop/vexmora1/job/", 0), 0u) << out;
                ASSERT_TRUE(wait_for([&] { return access(own.c_str(), F_OK) == 0; })) << pid1.log();
                EXPECT_EQ(without_sender(vxtest::read_file(own)),
                          "reply \"/org/freedesktop/vexmora1/unit/own_2eservice\"\n");

                EXPECT_EQ(pid1.client(manager + "GetUnit s:"),
                          "error org.freedesktop.vexmora1.NoSuchUnit Client not member of any unit.\n");
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}
