// A user manager that may not move a process itself asks the system manager, over the system bus, with
// the path made relative to its own root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup.h"
#include "context-unit.h"
#include "log-capture.h"
#include "manager-peer.h"
#include "manager.h"
#include "string-util.h"

namespace {

// Requests to attach a process go through unit_attach_pid_to_cgroup_via_bus() to a peer that
// stands in for the system manager and records the calls it gets. SetUp() builds a user-scope
// manager, gives it a root path and lends it the peer's connection as system bus; the test then
// compares the results and the recorded calls. TearDown() takes the connection back before the
// manager is freed, since bus_ still owns it.
class AttachViaBus : public vxtest::ManagerPeerTest {
      protected:
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;

        void SetUp() override {
                vxtest::ManagerPeerTest::SetUp();
                // A skip in the base SetUp() only returns from that function, so the rest here
                // must be left out by hand.
                if (IsSkipped())
                        return;
                setenv("XDG_RUNTIME_DIR", "/tmp", 0); // only looked up
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                ASSERT_GE(free_and_strdup(&m->cgroup_root, "/user.slice/user-1000.slice/user@1000.service"), 0);
                // Borrowed: no reference is taken here, hence the reset in TearDown().
                m->system_bus = bus_.get();
                ASSERT_NE(vxtest::make_context_unit(m, "x.service"), nullptr);
        }
        void TearDown() override {
                // m is still null if SetUp() was skipped.
                if (m)
                        m->system_bus = nullptr;
                manager_free(m);
                vxtest::ManagerPeerTest::TearDown();
        }
        Unit *unit() { return manager_get_unit(m, "x.service"); }
};

TEST_P(AttachViaBus, PathRelativeToTheRoot) {
        const std::string root = m->cgroup_root;
        pid_t pid = getpid();
        EXPECT_EQ(unit_attach_pid_to_cgroup_via_bus(unit(), (root + "/x.service/sub").c_str(), pid), 0);
        // The root itself is sent as "/".
        EXPECT_EQ(unit_attach_pid_to_cgroup_via_bus(unit(), root.c_str(), pid), 0);
        // Outside the root, or leaving it through "..": not asked.
        EXPECT_EQ(unit_attach_pid_to_cgroup_via_bus(unit(), "/other.slice/x.service", pid), -EINVAL);
        EXPECT_EQ(unit_attach_pid_to_cgroup_via_bus(unit(), (root + "/../x").c_str(), pid), -EINVAL);

        int r = 0;
        std::string log = vxtest::capture_log(
                [&] { r = unit_attach_pid_to_cgroup_via_bus(unit(), (root + "/refused").c_str(), pid); });
        EXPECT_LT(r, 0);
        EXPECT_LOGGED(log, "Failed to attach unit process " + std::to_string(pid) + " via the bus: Refused to attach.");

        // Three calls for five requests: both -EINVAL ones sent nothing, while "/refused" reached
        // the peer and failed there.
        std::vector<std::string> calls = vxtest::ManagerPeer::calls(bus_.get());
        std::string p = std::to_string(pid);
        EXPECT_EQ(calls, (std::vector<std::string>{"AttachProcessesToUnit '' /x.service/sub " + p,
                                                   "AttachProcessesToUnit '' / " + p,
                                                   "AttachProcessesToUnit '' /refused " + p}));
}

INSTANTIATE_MANAGER_PEER_TEST(AttachViaBus);

} // namespace
