// Requests to the bus driver against a private dbus-daemon: owning and releasing names between two
// competing connections, listing them, and asking who owns a name or sits behind a socket.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bus-control.h"
#include "bus-creds.h"
#include "bus-message.h"
#include "bus-slot.h"
#include "bus-client.h"
#include "dbus-broker.h"
#include "strv.h"
#include "temp-dir.h"
#include "user-util.h"
#include "vx-bus-private.h"

namespace {

using vxtest::connect_to;

// Gives each test two connections, a_ and b_, to one broker. That broker stays reachable as
// broker_ for a test that needs a third connection.
class BusControl : public vxtest::TwoBusClients {
      protected:
        BusControl() : TwoBusClients("vx-bus-control") {}
};

// The rows run in order, and each starts from the ownership the one before it left behind. Moving,
// adding or dropping a row therefore changes what later rows should expect.
TEST_F(BusControl, NamesAreRequestedAndReleasedByCompetingConnections) {
        struct Step {
                const char *what;
                vx_bus *bus;
                // A plain function pointer, so that the request call and the release lambda fit
                // the same column. Only a lambda without captures converts to it.
                int (*op)(vx_bus *, const char *, uint64_t);
                const char *name;
                uint64_t flags;
                int result;
        };
        auto request = vx_bus_request_name;
        // Releasing takes no flags, so the third argument is dropped and the release rows carry 0
        // there.
        auto release = [](vx_bus *bus, const char *name, uint64_t) { return vx_bus_release_name(bus, name); };
        // a_ takes the name and allows replacement, so b_ can first queue, then leave the queue,
        // then replace it. a_ never asked to queue, so losing the name leaves it with no claim:
        // its release gives -EADDRINUSE, where a queued peer gets 0. b_ took the name without
        // allowing replacement, so a_ is refused with -EEXIST until b_ releases it. The last row
        // then finds the name free and returns 1.
        const Step steps[] = {
                {"first owner", a_.get(), request, "org.example.One", VX_BUS_NAME_ALLOW_REPLACEMENT, 1},
                {"asked again", a_.get(), request, "org.example.One", VX_BUS_NAME_ALLOW_REPLACEMENT, -EALREADY},
                {"taken, no queue", b_.get(), request, "org.example.One", 0, -EEXIST},
                {"taken, queued", b_.get(), request, "org.example.One", VX_BUS_NAME_QUEUE, 0},
                {"released by a queued peer", b_.get(), release, "org.example.One", 0, 0},
                {"replaced", b_.get(), request, "org.example.One", VX_BUS_NAME_REPLACE_EXISTING, 1},
                {"owned by another", a_.get(), release, "org.example.One", 0, -EADDRINUSE},
                {"owned by nobody", a_.get(), release, "org.example.Nobody", 0, -ESRCH},
                {"refused to a non-replaceable owner", a_.get(), request, "org.example.One",
                 VX_BUS_NAME_REPLACE_EXISTING, -EEXIST},
                {"released by its owner", b_.get(), release, "org.example.One", 0, 0},
                {"all flags on a free name", a_.get(), request, "org.example.One",
                 VX_BUS_NAME_REPLACE_EXISTING | VX_BUS_NAME_ALLOW_REPLACEMENT | VX_BUS_NAME_QUEUE, 1},
        };
        // A row that fails does not stop the loop, so one wrong result can make later rows fail
        // too. The first label reported is the one to look at.
        for (const Step &s : steps)
                EXPECT_EQ(s.op(s.bus, s.name, s.flags), s.result) << s.what;

        char **acquired = nullptr;
        // b_ does the asking while a_ owns the name after the last step, so the list has to come
        // from the broker and not from what the asking connection did itself.
        ASSERT_EQ(vx_bus_list_names(b_.get(), &acquired, nullptr), 0);
        // Takes over the list so that it is freed at the end of the test. acquired stays usable as
        // a plain pointer until then.
        OwnedStrv names{acquired};
        const char *unique;
        ASSERT_EQ(vx_bus_get_unique_name(a_.get(), &unique), 0);
        EXPECT_TRUE(strv_contains(acquired, "org.example.One"));
        EXPECT_TRUE(strv_contains(acquired, unique));
}

TEST_F(BusControl, InvalidRequestsAreRefusedBeforeSending) {
        // Created but never started or attached to a broker, so there is no driver that a name
        // request could go to.
        OwnedBus direct;
        ASSERT_EQ(vx_bus_new(direct.put()), 0);
        const char *unique;
        ASSERT_EQ(vx_bus_get_unique_name(a_.get(), &unique), 0);
        struct Case {
                const char *what;
                vx_bus *bus;
                const char *name;
                uint64_t flags;
        } cases[] = {
                {"unique name", a_.get(), unique, 0},
                {"the driver", a_.get(), "org.freedesktop.DBus", 0},
                {"the local name", a_.get(), "org.freedesktop.DBus.Local", 0},
                {"invalid name", a_.get(), "org..x", 0},
                {"unknown flag", a_.get(), "org.example.Two", 8},
                {"no broker", direct.get(), "org.example.Two", 0},
        };
        // Cookies number the messages a connection sends. If the value is the same after the loop,
        // none of the refused calls got as far as being sent on a_.
        uint64_t seq = a_.get()->last_cookie;
        for (const Case &c : cases) {
                EXPECT_EQ(vx_bus_request_name(c.bus, c.name, c.flags), -EINVAL) << c.what;
                // There is no callback here to receive an error later, so the refusal has to come
                // back from the call itself.
                EXPECT_EQ(vx_bus_request_name_async(c.bus, nullptr, c.name, c.flags, nullptr, nullptr), -EINVAL)
                        << c.what;
                // Release has no flags to refuse. The row with flag 8 carries a valid name, so
                // releasing it would send a real message, return -ESRCH and move the cookie.
                if (c.flags == 0) {
                        EXPECT_EQ(vx_bus_release_name(c.bus, c.name), -EINVAL) << c.what;
                }
        }
        EXPECT_EQ(a_.get()->last_cookie, seq);
        // With both output lists null there is nothing to fetch, which is refused as well.
        EXPECT_EQ(vx_bus_list_names(a_.get(), nullptr, nullptr), -EINVAL);
}

// Without a callback, a name owned by another closes the connection.
TEST_F(BusControl, DefaultHandlerFailsTheConnectionOnATakenName) {
        // Taken without VX_BUS_NAME_ALLOW_REPLACEMENT. The request from b_ below asks neither to
        // queue nor to replace, so the broker has to refuse it.
        ASSERT_EQ(vx_bus_request_name(a_.get(), "org.example.Taken", 0), 1);
        // Success here only means that the request was accepted for sending. The refusal arrives
        // later as a reply, which b_ sees while it is being processed.
        ASSERT_GE(vx_bus_request_name_async(b_.get(), nullptr, "org.example.Taken", 0, nullptr, nullptr), 0);
        // The default handler runs inside vx_bus_process, so the connection closes during one of
        // these rounds. Processing must not return an error even in the round that closes it.
        while (vx_bus_is_open(b_.get()) > 0) {
                int r = vx_bus_process(b_.get(), nullptr);
                ASSERT_GE(r, 0);
                if (r == 0) {
                        // Reached only when there was nothing left to process. The wait has no
                        // time limit, so the loop depends on the broker's answer to wake it.
                        ASSERT_GE(vx_bus_wait(b_.get(), UINT64_MAX), 0);
                }
        }

        // A free name is simply acquired, and the connection stays.
        ASSERT_GE(vx_bus_request_name_async(a_.get(), nullptr, "org.example.Free", 0, nullptr, nullptr), 0);
        // This synchronous call follows the queued request on the same connection, so the broker
        // handles the request first. A result of 0 proves the name was acquired, as a name without
        // an owner would give -ESRCH.
        ASSERT_EQ(vx_bus_release_name(a_.get(), "org.example.Free"), 0);
        EXPECT_GT(vx_bus_is_open(a_.get()), 0);
}

// Without a callback, releasing a name that is someone else's or nobody's is only logged.
TEST_F(BusControl, DefaultReleaseHandlerKeepsTheConnection) {
        // Held by a_, so the first release from b_ hits a name that is someone else's and the
        // second one a name that nobody owns.
        ASSERT_EQ(vx_bus_request_name(a_.get(), "org.example.Kept", 0), 1);
        ASSERT_GE(vx_bus_release_name_async(b_.get(), nullptr, "org.example.Kept", nullptr, nullptr), 0);
        ASSERT_GE(vx_bus_release_name_async(b_.get(), nullptr, "org.example.Nobody", nullptr, nullptr), 0);
        // Answered after both: their replies are queued by then.
        ASSERT_EQ(vx_bus_release_name(b_.get(), "org.example.Nobody"), -ESRCH);
        // Runs until nothing is left, so both default handlers have seen their replies before the
        // connection is checked. A negative result would mean that a handler had failed the
        // connection.
        for (int r; (r = vx_bus_process(b_.get(), nullptr)) != 0;)
                ASSERT_GT(r, 0);
        EXPECT_GT(vx_bus_is_open(b_.get()), 0);
}

// b_ asks about a name that a_ owns. Both connections live in this process, so the expected PID
// and UID are the test's own.
TEST_F(BusControl, OwnerCredentialsComeFromTheDriver) {
        ASSERT_EQ(vx_bus_request_name(a_.get(), "org.example.Creds", 0), 1);
        const char *unique;
        ASSERT_EQ(vx_bus_get_unique_name(a_.get(), &unique), 0);

        struct Case {
                uint64_t mask;
                // The items that must come back. VX_BUS_CREDS_AUGMENT may appear in mask but not
                // here: it changes how the record is filled and is not reported as an item.
                uint64_t present; // of mask
        } cases[] = {
                {VX_BUS_CREDS_PID, VX_BUS_CREDS_PID},
                {VX_BUS_CREDS_PID | VX_BUS_CREDS_EUID, VX_BUS_CREDS_PID | VX_BUS_CREDS_EUID},
                {VX_BUS_CREDS_PID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_UNIQUE_NAME,
                 VX_BUS_CREDS_PID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_UNIQUE_NAME},
                // One item: the single calls, which know no groups.
                {VX_BUS_CREDS_SUPPLEMENTARY_GIDS, 0},
                {VX_BUS_CREDS_PID | VX_BUS_CREDS_COMM | VX_BUS_CREDS_AUGMENT, VX_BUS_CREDS_PID | VX_BUS_CREDS_COMM},
        };
        for (const Case &c : cases) {
                vx_bus_creds *creds = nullptr;
                // A missing item is not an error. The row that asks only for supplementary groups
                // also returns 0, and the record simply lacks that bit.
                ASSERT_EQ(vx_bus_get_name_creds(b_.get(), "org.example.Creds", c.mask, &creds), 0) << c.mask;
                OwnedBusCreds owner{creds};
                // The result is cut down to the requested bits, so anything the record holds
                // beyond the request does not count.
                EXPECT_EQ(vx_bus_creds_get_mask(creds) & c.mask, c.present) << c.mask;
                pid_t pid;
                // The expected bits decide which getters run, so a row with nothing present calls
                // none of them.
                if (c.present & VX_BUS_CREDS_PID) {
                        ASSERT_EQ(vx_bus_creds_get_pid(creds, &pid), 0);
                        EXPECT_EQ(pid, getpid());
                }
                uid_t uid;
                if (c.present & VX_BUS_CREDS_EUID) {
                        ASSERT_EQ(vx_bus_creds_get_euid(creds, &uid), 0);
                        EXPECT_EQ(uid, geteuid());
                }
                const char *u;
                if (c.present & VX_BUS_CREDS_UNIQUE_NAME) {
                        ASSERT_EQ(vx_bus_creds_get_unique_name(creds, &u), 0);
                        // The lookup went by the well-known name, yet the record has to carry the
                        // unique name of the connection that owns it.
                        EXPECT_STREQ(u, unique);
                }
        }

        // An empty mask only asks whether the name has an owner.
        vx_bus_creds *poison = reinterpret_cast<vx_bus_creds *>(0x1);
        // Success with nothing to report sets the output to null, so the caller has no record to
        // release.
        EXPECT_EQ(vx_bus_get_name_creds(b_.get(), "org.example.Creds", 0, &poison), 0);
        EXPECT_EQ(poison, nullptr);
        poison = reinterpret_cast<vx_bus_creds *>(0x1);
        // On failure the output keeps its old value, so a caller must go by the return value and
        // not by the pointer.
        EXPECT_LT(vx_bus_get_name_creds(b_.get(), "org.example.Unowned", 0, &poison), 0);
        EXPECT_EQ(poison, reinterpret_cast<vx_bus_creds *>(0x1));
        // The local name is refused even with an empty mask, the one case in which a null output
        // could be accepted.
        EXPECT_EQ(vx_bus_get_name_creds(b_.get(), "org.freedesktop.DBus.Local", 0, nullptr), -EINVAL);
        // A mask with items in it needs somewhere to put the record.
        EXPECT_EQ(vx_bus_get_name_creds(b_.get(), "org.example.Creds", VX_BUS_CREDS_PID, nullptr), -EINVAL);
        // Bit 40 stands for no known item. It gets -EOPNOTSUPP, which sets it apart from the
        // -EINVAL given for bad arguments.
        EXPECT_EQ(vx_bus_get_name_creds(b_.get(), "org.example.Creds", UINT64_C(1) << 40, &poison), -EOPNOTSUPP);

        // The driver's own credentials are those of the socket peer: the broker process.
        vx_bus_creds *creds = nullptr;
        ASSERT_EQ(vx_bus_get_name_creds(b_.get(), "org.freedesktop.DBus", VX_BUS_CREDS_PID, &creds), 0);
        OwnedBusCreds driver{creds};
        pid_t pid;
        ASSERT_EQ(vx_bus_creds_get_pid(creds, &pid), 0);
        // The broker runs as a process of its own, so a PID equal to the test's would mean that
        // the wrong end of the socket had been described.
        EXPECT_NE(pid, getpid());
}

TEST_F(BusControl, MachineIdOfOwnNameNeedsNoMessage) {
        const char *unique;
        ASSERT_EQ(vx_bus_get_unique_name(a_.get(), &unique), 0);
        vx_id128_t id, expected;
        // Taken after the unique name is known and just before the lookup, so a change could only
        // come from a message sent for the lookup.
        uint64_t cookie = a_.get()->last_cookie;
        ASSERT_EQ(vx_bus_get_name_machine_id(a_.get(), unique, &id), 0);
        ASSERT_EQ(vx_id128_get_machine(&expected), 0);
        EXPECT_TRUE(vx_id128_equal(id, expected));
        EXPECT_EQ(a_.get()->last_cookie, cookie);
}

// The sender of a call is asked about through the broker; the same user counts as privileged.
TEST_F(BusControl, SenderOfACallIsQueried) {
        struct Seen {
                // Neither starting value passes the checks at the end, so a pass shows that the
                // handler ran and stored its own results.
                int creds = 1, privilege = -1;
                pid_t pid = 0;
                bool done = false;
        } seen;
        // Declared after seen and therefore destroyed before it. The connection belongs to the
        // fixture and outlives the test body, so the filter must not stay registered with a
        // pointer to seen.
        OwnedBusSlot filter;
        // The callback is passed as a plain function pointer and cannot capture anything, so its
        // state travels through userdata.
        auto on_call = [](vx_bus_message *m, void *userdata, vx_bus_error *) {
                auto s = static_cast<Seen *>(userdata);
                // A filter is offered other messages as well. Returning 0 leaves those to whatever
                // handles them next.
                if (!vx_bus_message_is_method_call(m, "org.example.Test", "Ping"))
                        return 0;
                vx_bus_creds *c = nullptr;
                s->creds = vx_bus_query_sender_creds(m, VX_BUS_CREDS_PID | VX_BUS_CREDS_EUID, &c);
                // c is still null if the query failed. The PID then stays 0, which the later check
                // rejects.
                if (c)
                        vx_bus_creds_get_pid(c, &s->pid);
                vx_bus_creds_unref(c);
                s->privilege = vx_bus_query_sender_privilege(m, -1);
                s->done = true;
                return vx_bus_reply_method_return(m, nullptr);
        };
        ASSERT_EQ(vx_bus_add_filter(a_.get(), filter.put(), on_call, &seen), 0);
        const char *unique;
        ASSERT_EQ(vx_bus_get_unique_name(a_.get(), &unique), 0);
        ASSERT_GE(vx_bus_call_method_async(b_.get(), nullptr, unique, "/", "org.example.Test", "Ping", nullptr, nullptr,
                                           nullptr),
                  0);
        // b_ is not processed after this point, so its call has to leave the process now.
        // Otherwise the loop on a_ could wait forever.
        ASSERT_GE(vx_bus_flush(b_.get()), 0);
        while (!seen.done) {
                int r = vx_bus_process(a_.get(), nullptr);
                ASSERT_GE(r, 0);
                if (r == 0) {
                        ASSERT_GE(vx_bus_wait(a_.get(), UINT64_MAX), 0);
                }
        }
        EXPECT_EQ(seen.creds, 0);
        EXPECT_EQ(seen.pid, getpid());
        // Caller and receiver run as the same user, which is enough for a result of 1.
        EXPECT_EQ(seen.privilege, 1);
}

// The broker's answer for a caller's UID serves its later calls, even one handled after it left,
// since the UID held when it called; a lookup of the name itself still asks the broker.
TEST_F(BusControl, CallersUidIsAskedOncePerUniqueName) {
        struct Seen {
                int calls = 0, creds = 1;
                uid_t euid = UID_INVALID;
        } seen;
        OwnedBusSlot filter;
        auto on_call = [](vx_bus_message *m, void *userdata, vx_bus_error *) {
                auto s = static_cast<Seen *>(userdata);
                if (!vx_bus_message_is_method_call(m, "org.example.Test", "Ping"))
                        return 0;
                // Lives only for one call of the handler, so each message gets a new record and
                // what is remembered between calls is not this object.
                OwnedBusCreds c;
                s->creds = vx_bus_query_sender_creds(m, VX_BUS_CREDS_EUID, c.put());
                // The getter's result replaces the query's, so a final 0 means that both steps
                // worked.
                if (s->creds >= 0)
                        s->creds = vx_bus_creds_get_euid(c.get(), &s->euid);
                s->calls++;
                return 0;
        };
        ASSERT_EQ(vx_bus_add_filter(a_.get(), filter.put(), on_call, &seen), 0);
        const char *a_name, *b_name;
        ASSERT_EQ(vx_bus_get_unique_name(a_.get(), &a_name), 0);
        ASSERT_EQ(vx_bus_get_unique_name(b_.get(), &b_name), 0);
        // A copy, because b_name points into b_, which is destroyed while the name is still
        // needed.
        std::string caller = b_name;
        // A failed ASSERT inside a lambda leaves only the lambda, so the test goes on after a ping
        // that could not be sent.
        auto ping = [&] {
                ASSERT_GE(vx_bus_call_method_async(b_.get(), nullptr, a_name, "/", "org.example.Test", "Ping", nullptr,
                                                   nullptr, nullptr),
                          0);
                ASSERT_GE(vx_bus_flush(b_.get()), 0);
        };

        // The first call makes a_ ask the broker, and the answer is what the second call will rely
        // on.
        ping();
        vxtest::process_until(a_.get(), [&] { return seen.calls == 1; });
        EXPECT_EQ(seen.creds, 0);
        EXPECT_EQ(seen.euid, getuid());

        // The second call is read only once the broker has seen its sender leave.
        ping();
        // Closes the sender while its flushed call is still unread by a_, which has not been
        // processed since the first ping.
        b_.reset();
        // The polling needs a connection of its own. Doing it on a_ could read in the waiting call
        // before its sender is known to be gone.
        OwnedBus c = connect_to(*broker_);
        // GetNameOwner succeeds for as long as the broker still knows the name. The first error
        // ends the loop.
        for (;;) {
                OwnedBusMessage reply;
                if (vx_bus_call_method(c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetNameOwner", nullptr, reply.put(), "s", caller.c_str()) < 0)
                        break;
        }
        // Cleared so that the value from the first call cannot satisfy the second check.
        seen.euid = UID_INVALID;
        vxtest::process_until(a_.get(), [&] { return seen.calls == 2; });
        EXPECT_EQ(seen.creds, 0);
        EXPECT_EQ(seen.euid, getuid());
        vx_bus_creds *gone = nullptr;
        // A lookup by name asks whether the name exists now, so it fails even though the UID is
        // still remembered, and it leaves the output null.
        EXPECT_LT(vx_bus_get_name_creds(a_.get(), caller.c_str(), VX_BUS_CREDS_EUID, &gone), 0);
        EXPECT_EQ(gone, nullptr);
}

// Rules are installed at the broker, which refuses a malformed one; the reply's read counter is
// handed back so the match can ignore what came before.
TEST_F(BusControl, MatchesAreInstalledAtTheDriver) {
        // The same text is used for adding and for removing, since a rule is removed by naming it
        // again.
        const char *rule = "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'";
        uint64_t counter = 0;
        uint64_t before = a_.get()->read_seq;
        EXPECT_GE(bus_add_match_internal(a_.get(), rule, 0, &counter), 0);
        // Strictly greater, because the broker's reply was itself read after the earlier value was
        // taken.
        EXPECT_GT(counter, before);
        EXPECT_GE(bus_remove_match_internal(a_.get(), rule), 0);
        EXPECT_LT(bus_add_match_internal(a_.get(), "type='nonsense'", 0, nullptr), 0);

        OwnedBus direct;
        ASSERT_EQ(vx_bus_new(direct.put()), 0);
        // A connection without a broker has nowhere to install a rule, so both adding and removing
        // are refused locally.
        EXPECT_EQ(bus_add_match_internal(direct.get(), rule, 0, nullptr), -EINVAL);
        EXPECT_EQ(bus_remove_match_internal(direct.get(), rule), -EINVAL);
}

} // namespace

// The name a peer bound its socket to is its own claim: the description is kept as a label, but the
// process name never stands in for the kernel's.
TEST(BusOwnerCreds, PeerAddressGivesNoProcessName) {
        // Both ends belong to this process, so the kernel names the test itself as the peer.
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        OwnedBus b;
        ASSERT_EQ(vx_bus_new(b.put()), 0);
        // The same descriptor serves for input and output. The bus owns it from here on, which is
        // why only s[1] is closed at the end.
        ASSERT_EQ(vx_bus_set_fd(b.get(), s[0], s[0]), 0);
        ASSERT_GE(vx_bus_start(b.get()), 0);
        b.get()->local_transport = true; // a socket pair never leaves the machine

        // The leading zero byte marks an abstract socket address. It is a literal of its own
        // because "\01234" would be read as the octal escape \012 followed by "34".
        static const char claimed[] = "\0"
                                      "1234/bus/fake-init/my-desc";
        memset(&b.get()->sockaddr_peer, 0, sizeof(b.get()->sockaddr_peer));
        b.get()->sockaddr_peer.un.sun_family = AF_UNIX;
        // sizeof counts the literal's own terminator, which is left out, while the zero byte in
        // front is copied.
        memcpy(b.get()->sockaddr_peer.un.sun_path, claimed, sizeof(claimed) - 1);
        // An abstract address has no terminator, so its end is known only from this size. Here
        // that is 2 bytes of family, 1 zero byte and 26 characters, 29 in all.
        b.get()->sockaddr_size_peer = offsetof(struct sockaddr_un, sun_path) + sizeof(claimed) - 1;

        vx_bus_creds *c = nullptr;
        ASSERT_EQ(vx_bus_get_owner_creds(b.get(), VX_BUS_CREDS_PID | VX_BUS_CREDS_COMM | VX_BUS_CREDS_DESCRIPTION, &c),
                  0);
        OwnedBusCreds creds{c};
        const char *v;
        // The address offers "fake-init", but without VX_BUS_CREDS_AUGMENT the process name is
        // reported as absent and not taken from there.
        EXPECT_EQ(vx_bus_creds_get_comm(c, &v), -ENODATA);
        ASSERT_EQ(vx_bus_creds_get_description(c, &v), 0);
        EXPECT_STREQ(v, "my-desc");
        pid_t pid;
        ASSERT_EQ(vx_bus_creds_get_pid(c, &pid), 0);
        // The PID comes from the kernel's record of the socket peer. No part of the address is
        // used for it.
        EXPECT_EQ(pid, getpid());

        // With augmentation the process name is the kernel's.
        ASSERT_EQ(vx_bus_get_owner_creds(b.get(), VX_BUS_CREDS_COMM | VX_BUS_CREDS_AUGMENT, &c), 0);
        // c now points to a second record. The first one is still held by creds, so each is
        // released once.
        OwnedBusCreds augmented{c};
        ASSERT_EQ(vx_bus_creds_get_comm(c, &v), 0);
        EXPECT_STRNE(v, "fake-init");
        close(s[1]);
}
