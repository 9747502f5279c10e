// Mapping a dbus-python object's GetAll answer into records: the copy by type, the flags, the row
// readers, and the answers that are refused.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <memory>

#include "bus-client.h"
#include "bus-map-properties.h"
#include "bus-message.h"
#include "dbus-broker.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "properties-peer.h"
#include "strv.h"
#include "temp-dir.h"
#include "strv-vector.h"
#include "vx-bus-private.h"

namespace {

// The target of the mapping. Each field's C type must fit the D-Bus type in its row: "b" is stored
// as an int by default, and "as" as a string vector. Whether the plain strings are owned depends
// on the flags passed to the mapping.
struct Record {
        char *name;
        char *empty;
        int flag;
        uint32_t small;
        uint32_t after_small;
        int32_t signed_value;
        uint64_t big;
        int64_t wide;
        double ratio;
        char *where;
        char **names;
        char *missing;
};

// Each row gives the property name, the expected D-Bus type, an optional reader and the offset
// from the userdata pointer. A null reader means the value is copied according to its type. The
// empty row ends the table and must stay last.
constexpr BusPropertiesMap kRecordMap[] = {
        {"Name", "s", nullptr, offsetof(Record, name)},           {"Empty", "s", nullptr, offsetof(Record, empty)},
        {"Flag", "b", nullptr, offsetof(Record, flag)},           {"Small", "u", nullptr, offsetof(Record, small)},
        {"Signed", "i", nullptr, offsetof(Record, signed_value)}, {"Big", "t", nullptr, offsetof(Record, big)},
        {"Wide", "x", nullptr, offsetof(Record, wide)},           {"Ratio", "d", nullptr, offsetof(Record, ratio)},
        {"Where", "o", nullptr, offsetof(Record, where)},         {"Names", "as", nullptr, offsetof(Record, names)},
        {"Missing", "s", nullptr, offsetof(Record, missing)},     {},
};

// Members are destroyed in reverse order: the connection goes first, then the daemon, then the
// directory.
class BusMapProperties : public ::testing::Test {
      protected:
        void SetUp() override {
                if (!vxtest::DbusBroker::available() || !vxtest::properties_peer_available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or python3-dbus is not installed";
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
                bus_ = vxtest::connect_to(*broker_);
        }

        // Runs body while the peer serves.
        void with_peer(const std::function<void()> &body) {
                vxtest::with_properties_peer(bus_.get(), broker_->address(),
                                             [&](const std::string &, pid_t) { body(); });
        }

        // Returns the mapping's result and drops the error text. Without a reply argument nobody
        // keeps the message alive, so callers that omit it pass BUS_MAP_STRDUP to get strings of
        // their own.
        int map(const char *path, const BusPropertiesMap *m, unsigned flags, void *userdata,
                vx_bus_message **reply = nullptr) {
                vx_bus_error error = {};
                int r = bus_map_all_properties(bus_.get(), vxtest::properties_peer_name, path, m, flags, &error, reply,
                                               userdata);
                vx_bus_error_free(&error);
                return r;
        }

        vxtest::TempDir dir_{"vx-bus-map-properties"};
        std::unique_ptr<vxtest::DbusBroker> broker_;
        OwnedBus bus_;
};

TEST_F(BusMapProperties, CopiesByTypeBorrowedOrOwned) {
        with_peer([&] {
                // Borrowed: the strings point into the reply handed out; the missing property's field stays.
                char sentinel[] = "untouched";
                Record r = {};
                r.missing = sentinel;
                OwnedBusMessage reply;
                ASSERT_EQ(map("/map", kRecordMap, 0, &r, reply.put()), 1);
                EXPECT_STREQ(r.name, "peer-name");
                // An empty string is stored as NULL, in borrowed mode too, so users of the record
                // need not tell the two apart.
                EXPECT_EQ(r.empty, nullptr);
                EXPECT_EQ(r.flag, 1);
                EXPECT_EQ(r.small, 7u);
                EXPECT_EQ(r.signed_value, -5);
                // Needs more than 32 bits: a value cut to its low half would read 1 here, and 0
                // for the negative one below.
                EXPECT_EQ(r.big, (UINT64_C(1) << 40) + 1);
                EXPECT_EQ(r.wide, -(INT64_C(1) << 40));
                // 0.5 has an exact binary form, so comparing with equality is sound.
                EXPECT_EQ(r.ratio, 0.5);
                EXPECT_STREQ(r.where, "/a/b");
                // The default copy keeps the order in which the peer sent the names; sorting is
                // left to a row reader.
                EXPECT_EQ(vxtest::strv_to_vector(r.names), (std::vector<std::string>{"zeta", "alpha", "mu"}));
                EXPECT_EQ(r.missing, sentinel);
                // The vector is allocated even in borrowed mode and has to be freed, while name
                // and where belong to the reply and must not be.
                strv_free(r.names);

                // Owned: copies that outlive the reply, replacing (and freeing) what the fields held; an
                // empty string frees the old copy and stores NULL.
                Record o = {};
                // The old values must come from the heap, because the mapping frees them when it
                // replaces them.
                o.name = strdup("old");
                o.empty = strdup("old too");
                ASSERT_EQ(map("/map", kRecordMap, BUS_MAP_STRDUP, &o), 1);
                EXPECT_STREQ(o.name, "peer-name");
                EXPECT_EQ(o.empty, nullptr);
                EXPECT_STREQ(o.where, "/a/b");
                free(o.name);
                free(o.where);
                strv_free(o.names);
        });
}

TEST_F(BusMapProperties, BooleanAsBoolWritesOneByte) {
        // Three guard bytes follow the one-byte flag, filling the room that an int would take.
        // Storing the boolean as a 4-byte int would overwrite them, for example with zeros on a
        // little-endian machine.
        struct {
                bool flag;
                uint8_t next[3];
        } r;
        memset(&r, 0xa5, sizeof r);
        // Gives flag a valid value that differs from the expected one, since the fill pattern is
        // not a proper bool.
        r.flag = false;
        constexpr BusPropertiesMap m[] = {{"Flag", "b", nullptr, 0}, {}};
        with_peer([&] { ASSERT_EQ(map("/map", m, BUS_MAP_BOOLEAN_AS_BOOL | BUS_MAP_STRDUP, &r), 1); });
        EXPECT_TRUE(r.flag);
        for (uint8_t b : r.next)
                EXPECT_EQ(b, 0xa5);
}

TEST_F(BusMapProperties, RowReaders) {
        struct {
                vx_id128_t id;
                char **names;
                uint32_t job;
        } r = {};
        // An entry already present shows that the reader merges: the peer's zeta, alpha and mu
        // join beta, and the whole list comes out sorted.
        r.names = strv_new("beta");
        // A third column that is set replaces the copy by type, which makes types such as "ay" and
        // "(uo)" possible. The type string is still given, and the offset is where the reader
        // stores its result.
        constexpr BusPropertiesMap m[] = {
                {"Id", "ay", bus_map_id128, 0},
                {"Names", "as", bus_map_strv_sort, offsetof(decltype(r), names)},
                {"Job", "(uo)", bus_map_job_id, offsetof(decltype(r), job)},
                {},
        };
        with_peer([&] { ASSERT_EQ(map("/map", m, BUS_MAP_STRDUP, &r), 1); });
        // The peer's id is the bytes 1 to 16, so a shifted or reversed copy would show.
        for (unsigned i = 0; i < 16; i++)
                EXPECT_EQ(r.id.bytes[i], i + 1);
        EXPECT_EQ(vxtest::strv_to_vector(r.names), (std::vector<std::string>{"alpha", "beta", "mu", "zeta"}));
        // Of the "(uo)" pair only the number is kept; the field has no room for the object path.
        EXPECT_EQ(r.job, 42u);
        strv_free(r.names);
}

// Each answer that cannot be stored fails the mapping; what was mapped before it stays, and nothing is
// written where the refused value would have gone.
TEST_F(BusMapProperties, RefusedAnswers) {
        struct {
                char *name;
                uint32_t small;
                uint32_t after;
                uint8_t byte;
        } r;
        constexpr BusPropertiesMap typed[] = {
                {"Name", "s", nullptr, 0},
                {"Small", "u", nullptr, offsetof(decltype(r), small)},
                {},
        };
        constexpr BusPropertiesMap byte[] = {{"Byte", "y", nullptr, offsetof(decltype(r), byte)}, {}};
        with_peer([&] {
                // Both integers hold known values. An 8-byte write at small would run on into
                // after, so checking the two together catches it.
                r = {nullptr, 1, 0xdeadbeef, 9};
                // The peer answers "t" where the row says "u": 8 bytes would land in a 4-byte field.
                vxtest::Poisoned<vx_bus_message *> reply;
                EXPECT_EQ(map("/mismatch", typed, BUS_MAP_STRDUP, &r, reply.put()), -EINVAL);
                // With copied strings the caller has no need of the reply, so a failed mapping
                // does not hand it out, and the output pointer must not be written at all.
                EXPECT_TRUE(reply.untouched());
                EXPECT_STREQ(r.name, "fine");
                EXPECT_EQ(r.small, 1u);
                EXPECT_EQ(r.after, 0xdeadbeefu);
                // Name was mapped before the mismatch and its copy stays with the caller, who must
                // free it even though the call failed.
                free(r.name);

                // Borrowed, the string mapped before the refusal still points into the reply, which the caller gets.
                r = {nullptr, 1, 0xdeadbeef, 9};
                // Must stay alive for as long as r.name is used, as this call makes no copies.
                OwnedBusMessage kept;
                EXPECT_EQ(map("/mismatch", typed, 0, &r, kept.put()), -EINVAL);
                ASSERT_TRUE(kept);
                EXPECT_STREQ(r.name, "fine");

                // A byte has no copy by type.
                EXPECT_EQ(map("/map", byte, BUS_MAP_STRDUP, &r), -EOPNOTSUPP);
                EXPECT_EQ(r.byte, 9);

                // No such object: the call's error.
                vx_bus_error error = {};
                vxtest::Poisoned<vx_bus_message *> none;
                // Called directly instead of through map(), which would free the error before it
                // could be looked at.
                EXPECT_LT(bus_map_all_properties(bus_.get(), vxtest::properties_peer_name, "/nothing", typed, 0, &error,
                                                 none.put(), &r),
                          0);
                EXPECT_TRUE(vx_bus_error_is_set(&error));
                // Unlike the type mismatch in borrowed mode, a failed call has no properties to
                // point into, so no reply is handed out even with flags 0.
                EXPECT_TRUE(none.untouched());
                vx_bus_error_free(&error);
        });
}

} // namespace
