// The scripted service manager of the client tests.
#include "manager-peer.h"

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "bus-client.h"
#include "bus-message.h"
#include "missing-peer.h"
#include "properties-peer.h"
#include "strv.h"

namespace vxtest {

namespace {

// Steers a scripted manager process from a test by method calls on the test interface of that
// script. The static methods build a message, fill it with rows and send it through call(), which
// waits for the answer, so the script has dealt with the request when they return; hang_up() alone
// does not wait. The fixture sets up the same connection in two ways, through a private broker or
// directly, and starts whatever owns an address before whatever connects to it. Tests then use
// drain() and sync() to handle what has arrived on that connection.
constexpr char manager_name[] = "org.freedesktop.vexmora1";

OwnedBusMessage new_test_call(vx_bus *bus, const char *member) {
        OwnedBusMessage m;
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value: a
        // failure marks the test and the message is returned all the same.
        EXPECT_EQ(vx_bus_message_new_method_call(bus, m.put(), manager_name, "/test", "io.vexmora.Test", member), 0);
        return m;
}

// Sends m and waits for the answer. A failed call marks the test as failed and is not reported
// otherwise, so callers that read the reply must check it first.
OwnedBusMessage call(vx_bus *bus, vx_bus_message *m) {
        OwnedBusMessage reply;
        vx_bus_error error = {};
        int r = vx_bus_call(bus, m, 0, &error, reply.put());
        // The message is null when the error was never filled in, and streaming a null string is
        // not allowed. The error is freed only after this line has printed it.
        EXPECT_GE(r, 0) << (error.message ?: "") << " calling " << vx_bus_message_get_member(m);
        vx_bus_error_free(&error);
        return reply;
}

} // namespace

bool manager_peer_available() {
        return properties_peer_available();
}

ManagerPeer::ManagerPeer(Mode mode, const std::string &address)
    : peer_({"/usr/bin/python3", VX_TEST_SOURCE_DIR "/test/support/manager-peer.py",
             mode == Mode::Bus ? "bus" : "direct", address}) {
        // Warnings of the Python modules may come first.
        std::string said;
        // Returns from the constructor only after the line "ready", so a connection made next
        // finds the script serving. Earlier lines are kept and passed on to stderr.
        for (std::string line; (line = peer_.read_line()) != "ready";)
                said += line + "\n";
        if (!said.empty())
                fprintf(stderr, "%s", said.c_str());
}

void ManagerPeer::set_unit(vx_bus *bus, const std::string &name, const std::string &job_result,
                           const std::string &freeze_error, const std::vector<Property> &properties) {
        OwnedBusMessage m = new_test_call(bus, "SetUnit");
        // The whole message has the signature sssa(ssss). A failed ASSERT leaves the method here,
        // before anything is sent, and the owner releases the message.
        ASSERT_GE(vx_bus_message_append(m.get(), "sss", name.c_str(), job_result.c_str(), freeze_error.c_str()), 0);
        ASSERT_GE(vx_bus_message_open_container(m.get(), 'a', "(ssss)"), 0);
        // Values travel as text beside their signature, for instance "s" and "active". With no
        // properties the array is still opened and closed, so the signature of the message stays
        // the same.
        for (auto &[interface, property, signature, value] : properties)
                ASSERT_GE(vx_bus_message_append(m.get(), "(ssss)", interface.c_str(), property.c_str(),
                                                signature.c_str(), value.c_str()),
                          0);
        ASSERT_GE(vx_bus_message_close_container(m.get()), 0);
        call(bus, m.get());
}

void ManagerPeer::change(vx_bus *bus, const std::string &name, const std::string &interface,
                         const std::vector<Change> &changes) {
        OwnedBusMessage m = new_test_call(bus, "Change");
        ASSERT_GE(vx_bus_message_append(m.get(), "ss", name.c_str(), interface.c_str()), 0);
        // Rows have three fields here, not four: the interface is given once, ahead of the array,
        // and holds for all of them.
        ASSERT_GE(vx_bus_message_open_container(m.get(), 'a', "(sss)"), 0);
        for (auto &[property, signature, value] : changes)
                ASSERT_GE(vx_bus_message_append(m.get(), "(sss)", property.c_str(), signature.c_str(), value.c_str()),
                          0);
        ASSERT_GE(vx_bus_message_close_container(m.get()), 0);
        call(bus, m.get());
}

void ManagerPeer::set_processes(vx_bus *bus, const std::vector<Process> &rows) {
        OwnedBusMessage m = new_test_call(bus, "SetProcesses");
        ASSERT_GE(vx_bus_message_open_container(m.get(), 'a', "(sus)"), 0);
        // The append call takes variable arguments: strings must go as C pointers, and pid must
        // have the 32 bits that "u" reads.
        for (auto &[cgroup, pid, command] : rows)
                ASSERT_GE(vx_bus_message_append(m.get(), "(sus)", cgroup.c_str(), pid, command.c_str()), 0);
        ASSERT_GE(vx_bus_message_close_container(m.get()), 0);
        call(bus, m.get());
}

void ManagerPeer::set_changes(vx_bus *bus, const std::vector<FileChange> &rows) {
        OwnedBusMessage m = new_test_call(bus, "SetChanges");
        ASSERT_GE(vx_bus_message_open_container(m.get(), 'a', "(sss)"), 0);
        for (auto &[type, path, source] : rows)
                ASSERT_GE(vx_bus_message_append(m.get(), "(sss)", type.c_str(), path.c_str(), source.c_str()), 0);
        ASSERT_GE(vx_bus_message_close_container(m.get()), 0);
        call(bus, m.get());
}

std::vector<std::string> ManagerPeer::calls(vx_bus *bus) {
        OwnedBusMessage m = new_test_call(bus, "Calls");
        OwnedBusMessage reply = call(bus, m.get());
        std::vector<std::string> v;
        OwnedStrv l;
        // A failed call gives an empty vector, the same as a manager without calls, but the test
        // is already marked as failed. The strings are copied because l releases its own on
        // return.
        if (reply && vx_bus_message_read_strv(reply.get(), l.put()) >= 0)
                for (char *s : strv_range(l.get()))
                        v.emplace_back(s);
        return v;
}

void ManagerPeer::hang_up(vx_bus *bus) {
        // Sent without a callback and without waiting: the script closes the connection, so a
        // blocking call could not count on an answer.
        EXPECT_GE(vx_bus_call_method_async(bus, nullptr, manager_name, "/test", "io.vexmora.Test", "Hangup", nullptr,
                                           nullptr, ""),
                  0);
        // Pushes the request out now, since nothing here waits for an answer and the caller may
        // not process the bus next.
        EXPECT_GE(vx_bus_flush(bus), 0);
}

OwnedBus connect_direct(const std::string &address) {
        OwnedBus b;
        EXPECT_EQ(vx_bus_new(b.put()), 0);
        EXPECT_GE(vx_bus_set_address(b.get(), address.c_str()), 0);
        EXPECT_GE(vx_bus_start(b.get()), 0);
        return b;
}

void ManagerPeerTest::SetUp() {
        if (!DbusBroker::available() || !manager_peer_available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon or python3-dbus is not installed";
        // Set before the first step that can block, the wait for the script's "ready". SIGALRM is
        // not handled here, and its default action ends the whole process.
        alarm(120);
        if (direct()) {
                std::string address = "unix:path=" + dir_ / "manager";
                peer_ = std::make_unique<ManagerPeer>(ManagerPeer::Mode::Direct, address);
                bus_ = connect_direct(address);
        } else {
                // The broker comes first, as both the script and the connection need its address.
                broker_ = std::make_unique<DbusBroker>(dir_.path());
                peer_ = std::make_unique<ManagerPeer>(ManagerPeer::Mode::Bus, broker_->address());
                bus_ = connect_to(*broker_);
        }
}

void ManagerPeerTest::TearDown() {
        // Otherwise the alarm would stay pending and end a later test of the same process.
        alarm(0);
}

void ManagerPeerTest::drain() {
        int r;
        // A positive result means that something was processed and more may wait; 0 ends the loop,
        // and a negative one fails the test below.
        while ((r = vx_bus_process(bus_.get(), nullptr)) > 0)
                ;
        ASSERT_GE(r, 0);
}

void ManagerPeerTest::sync() {
        // The manager answers in order: what it sent before this answer is queued once the call returns.
        (void) ManagerPeer::calls(bus_.get());
        // The call above only brings the messages in; this hands them to their handlers.
        drain();
}

void ManagerPeerTest::lose_connection() {
        if (direct())
                ManagerPeer::hang_up(bus_.get());
        else
                broker_.reset();
}

// The result becomes part of the test's name, where gtest accepts only letters, digits and
// underscores, and it must differ for each mode.
std::string manager_peer_mode_name(const ::testing::TestParamInfo<ManagerPeer::Mode> &info) {
        return info.param == ManagerPeer::Mode::Direct ? "Direct" : "Broker";
}

} // namespace vxtest
