// The scripted service manager of the client tests (manager-peer.py, dbus-python): on a test's private
// bus, or serving direct connections as the manager's private socket does.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bus-peer.h"
#include "dbus-broker.h"
#include "temp-dir.h"
#include "vx-bus-private.h"

namespace vxtest {

// Whether python3 with dbus-python and GLib is there; tests skip without it.
bool manager_peer_available();

class ManagerPeer {
      public:
        enum class Mode { Bus, Direct };
        // Starts the manager on the bus at address, or listening at address, and returns once it serves.
        // Throws on failure.
        ManagerPeer(Mode mode, const std::string &address);

        // (interface, property, signature, value): see the script for the signatures.
        using Property = std::tuple<std::string, std::string, std::string, std::string>;
        // (property, signature, value) of one interface.
        using Change = std::tuple<std::string, std::string, std::string>;
        using Process = std::tuple<std::string, uint32_t, std::string>;
        using FileChange = std::tuple<std::string, std::string, std::string>;

        // Each asks the script over bus, a connection that reaches it.
        static void set_unit(vx_bus *bus, const std::string &name, const std::string &job_result,
                             const std::string &freeze_error, const std::vector<Property> &properties);
        // PropertiesChanged of the unit goes out before the answer.
        static void change(vx_bus *bus, const std::string &name, const std::string &interface,
                           const std::vector<Change> &changes);
        static void set_processes(vx_bus *bus, const std::vector<Process> &rows);
        static void set_changes(vx_bus *bus, const std::vector<FileChange> &rows);
        // Every call the manager got so far ("Ref a.service", "GetAll a.service <interface>", …).
        static std::vector<std::string> calls(vx_bus *bus);
        // The manager closes the connection it was asked on (direct connections only).
        static void hang_up(vx_bus *bus);

      private:
        BusPeer peer_;
};

// A test with the scripted manager and bus_, a connection of ours that reaches it through a private broker
// or directly, as the parameter says. Skips without dbus-daemon or dbus-python. A test that would wait for
// ever is ended by SIGALRM after two minutes.
class ManagerPeerTest : public ::testing::TestWithParam<ManagerPeer::Mode> {
      protected:
        void SetUp() override;
        void TearDown() override;

        bool direct() const { return GetParam() == ManagerPeer::Mode::Direct; }
        // Processes bus_ until it has nothing more to do.
        void drain();
        // Processes bus_ until everything the manager sent before now is handled.
        void sync();
        // Ends bus_'s link to the manager from the other side: the broker goes, or the manager hangs up.
        void lose_connection();

        TempDir dir_{"manager-peer"};
        std::unique_ptr<DbusBroker> broker_;
        std::unique_ptr<ManagerPeer> peer_;
        OwnedBus bus_;
};

std::string manager_peer_mode_name(const ::testing::TestParamInfo<ManagerPeer::Mode> &info);

// A started direct connection to address.
OwnedBus connect_direct(const std::string &address);

#define INSTANTIATE_MANAGER_PEER_TEST(suite)                                                                           \
        INSTANTIATE_TEST_SUITE_P(, suite,                                                                              \
                                 ::testing::Values(vxtest::ManagerPeer::Mode::Bus, vxtest::ManagerPeer::Mode::Direct), \
                                 vxtest::manager_peer_mode_name)

} // namespace vxtest
