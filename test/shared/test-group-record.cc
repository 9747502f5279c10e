// Group records: loading under section masks, per-machine members, disposition and filters.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <string>

#include "group-record.h"
#include "json-text.h"
#include "sandbox.h"
#include "strv.h"

namespace {

// Loads group records from JSON text and checks the resulting error codes, merged fields, the
// disposition derived from the GID, and filter matching. load() is the common entry: it parses the
// text, puts a new record into the caller's owner and returns the loader's result, so a case can
// expect success or a negative errno. Two parameterized suites run it over tables; the remaining
// tests inspect the loaded record, a clone of it, or its members after per-machine merging. That
// merging depends on the machine ID and host name, which a sandbox sets.
constexpr UserRecordLoadFlags kAll = 0x1f8080;
constexpr const char *kMachineId = "3f5c1d2e4b6a48b79c0d1e2f3a4b5c6d";

// The record is put into g before loading, so g holds one even when the load fails, and a second
// call with the same owner replaces the first record. The parsed JSON handle is released on
// return, so the record must hold on to whatever is read from it later.
int load(const std::string &text, UserRecordLoadFlags flags, OwnedGroupRecord &g) {
        OwnedJsonVariant v = vxtest::json_parse(text.c_str());
        g.reset(group_record_new());
        return group_record_load(g.get(), v.get(), flags);
}

struct LoadCase {
        const char *name;
        const char *json;
        UserRecordLoadFlags flags;
        int r;
};

class GroupLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(GroupLoad, Result) {
        OwnedGroupRecord g;
        EXPECT_EQ(load(GetParam().json, GetParam().flags, g), GetParam().r);
}

constexpr const char *kSecret = R"({"groupName":"g","gid":1000,"secret":{"password":["x"]}})";
// Section bits are shifted by 7 for required, 14 for allowed and 21 for stripped; 1 is the regular
// section, 2 the secret one, 4 the privileged one. kAll is bit 7 plus bits 15 to 20, so it
// requires the regular section and allows the secret one (2 << 14 is bit 15).
constexpr UserRecordLoadFlags kRequireRegular = 1u << 7, kAllowRegular = 1u << 14, kStripSecret = 2u << 21;

// One JSON text under four masks tells the outcomes apart. kAll lets the secret section through
// the mask, so its -EINVAL is a separate refusal, which the permissive flag lifts; a section
// outside the mask gives -EBADMSG unless it is stripped.
INSTANTIATE_TEST_SUITE_P(
        GroupRecord, GroupLoad,
        testing::Values(LoadCase{"secret_refused", kSecret, kAll, -EINVAL},
                        LoadCase{"secret_permissive", kSecret, kAll | USER_RECORD_PERMISSIVE, 0},
                        LoadCase{"secret_stripped", kSecret, kRequireRegular | kAllowRegular | kStripSecret, 0},
                        LoadCase{"secret_not_allowed", kSecret, kRequireRegular | kAllowRegular, -EBADMSG},
                        // Refused before the JSON is looked at: even garbage gives the same answer.
                        LoadCase{"require_privileged", R"([1,2])", kAll | (4u << 7), -EINVAL},
                        LoadCase{"require_secret", R"({"groupName":"g"})", kAll | (2u << 7), -EINVAL},
                        LoadCase{"no_name", R"({"gid":5})", kAll, -EINVAL},
                        LoadCase{"bad_member", R"({"groupName":"g","members":["a:b"]})", kAll, -EINVAL}),
        [](const auto &p) { return std::string(p.param.name); });

TEST(GroupRecord, FieldsAndRealm) {
        OwnedGroupRecord g;
        ASSERT_EQ(load(R"({"groupName":"wheel","realm":"example.org","gid":10,"description":"Admins",)"
                       R"("members":["a","b","a"],"administrators":["a"],"privileged":{"hashedPassword":["$6$x"]}})",
                       kAll, g),
                  0);
        EXPECT_STREQ(group_record_group_name_and_realm(g.get()), "wheel@example.org");
        EXPECT_TRUE(group_record_matches_group_name(g.get(), "wheel"));
        EXPECT_TRUE(group_record_matches_group_name(g.get(), "wheel@example.org"));
        EXPECT_FALSE(group_record_matches_group_name(g.get(), "wheel@other.org"));
        // The list a, b, a loses its duplicate.
        EXPECT_EQ(strv_length(g->members), 2u);
        EXPECT_EQ(strv_length(g->hashed_password), 1u);
        EXPECT_EQ(g->mask, USER_RECORD_REGULAR | USER_RECORD_PRIVILEGED);

        OwnedGroupRecord c;
        // The mask does not allow the privileged section, yet the clone succeeds because 4 << 21
        // strips it; the hashed password goes with it.
        ASSERT_EQ(group_record_clone(g.get(), kRequireRegular | kAllowRegular | (4u << 21), c.put()), 0);
        EXPECT_EQ(c->hashed_password, nullptr);

        OwnedGroupRecord b;
        // Variadic arguments are not converted to the type the builder reads, so the GID literal
        // has to be a uint64_t already.
        ASSERT_EQ(group_record_build(b.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "groupName",
                                     VX_JSON_BUILD_STRING, "x", VX_JSON_BUILD_PAIR, "gid", VX_JSON_BUILD_UNSIGNED,
                                     uint64_t{4711}, VX_JSON_BUILD_OBJECT_END),
                  0);
        EXPECT_EQ(b->gid, 4711u);
}

TEST(GroupRecord, PerMachineMembersMerged) {
        vxtest::SandboxOptions opts;
        opts.pid_ns = false;
        opts.net_ns = false;
        opts.files = {{"/etc/machine-id", std::string(kMachineId) + "\n"}};
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                // The length leaves out the terminator. Any name but "elsewhere" makes
                // matchNotHostname apply and matchHostname fail below.
                ASSERT_EQ(sethostname("vxhost", 6), 0);
                OwnedGroupRecord g;
                ASSERT_EQ(load(std::string(R"({"groupName":"g","members":["a"],"perMachine":[)") +
                                       R"({"matchMachineId":")" + kMachineId + R"(","members":["b","a"]},)" +
                                       R"({"matchNotHostname":"elsewhere","administrators":["c"]},)" +
                                       R"({"matchHostname":"elsewhere","members":["z"]}],)" + R"("status":{")" +
                                       kMachineId + R"(":{"service":"io.example"}}})",
                               kAll, g),
                          0);
                // The base list gives a, the entry for this machine adds b and a second a, which
                // is dropped: two members.
                EXPECT_EQ(strv_length(g->members), 2u);
                EXPECT_TRUE(strv_contains(g->members, "b"));
                EXPECT_FALSE(strv_contains(g->members, "z"));
                EXPECT_TRUE(strv_contains(g->administrators, "c"));
                // The status section is keyed by machine ID, and the entry under this machine's ID
                // supplies the service.
                EXPECT_STREQ(g->service, "io.example");
                // A per-machine entry may set members, but not a description, even when it matches
                // this machine.
                EXPECT_EQ(load(std::string(R"({"groupName":"g","perMachine":[{"matchMachineId":")") + kMachineId +
                                       R"(","description":"no"}]})",
                               kAll, g),
                          -EADDRNOTAVAIL);
        });
}

struct DispositionCase {
        const char *json;
        int disposition;
};

class GroupDisposition : public testing::TestWithParam<DispositionCase> {};

TEST_P(GroupDisposition, FromGid) {
        OwnedGroupRecord g;
        // A record without a GID still loads; the missing number shows up only when the
        // disposition is asked for, as -EINVAL.
        ASSERT_EQ(load(GetParam().json, kAll, g), 0);
        EXPECT_EQ(group_record_disposition(g.get()), GetParam().disposition);
}

INSTANTIATE_TEST_SUITE_P(GroupRecord, GroupDisposition,
                         testing::Values(DispositionCase{R"({"groupName":"g","gid":65534})", USER_INTRINSIC},
                                         DispositionCase{R"({"groupName":"g","gid":0})", USER_INTRINSIC},
                                         // Unlike users, the name says nothing.
                                         DispositionCase{R"({"groupName":"nobody","gid":1000})", USER_REGULAR},
                                         DispositionCase{R"({"groupName":"g","gid":61184})", USER_DYNAMIC},
                                         DispositionCase{R"({"groupName":"g","gid":2147352576})", USER_FOREIGN},
                                         DispositionCase{R"({"groupName":"g"})", -EINVAL}));

TEST(GroupRecord, Match) {
        OwnedGroupRecord g;
        ASSERT_EQ(load(R"({"groupName":"audio","gid":1500,"description":"Sound Cards",)"
                       R"("uuid":"3f5c1d2e4b6a48b79c0d1e2f3a4b5c6d"})",
                       kAll, g),
                  0);
        OwnedStrv names;
        // Matches "Sound Cards" in the description, not the name "audio": part of the text is
        // enough and case is ignored.
        ASSERT_EQ(strv_extend(inout(names), "sound"), 0);
        // Taken after strv_extend(), which may move the array. The filter borrows the names, so
        // they must outlive m. The mask has one bit per disposition, and GID 1500 lies within 1000
        // to 2000.
        UserDBMatch m = {names.get(), 1u << USER_REGULAR, 1000, 2000, {}};
        EXPECT_TRUE(group_record_match(g.get(), &m));
        // One below the GID. Each criterion is broken alone and then restored, so a failure points
        // at that criterion.
        m.uid_max = 1499;
        EXPECT_FALSE(group_record_match(g.get(), &m));
        m.uid_max = 2000;
        m.disposition_mask = 1u << USER_SYSTEM;
        EXPECT_FALSE(group_record_match(g.get(), &m));
        m.disposition_mask = 0x7F;
        ASSERT_EQ(vx_id128_from_string("0123456789abcdef0123456789abcdef", &m.uuid), 0);
        EXPECT_FALSE(group_record_match(g.get(), &m)); // another group's UUID
        // The record's UUID is spelled with the same digits as kMachineId, which is reused here
        // purely as a value.
        ASSERT_EQ(vx_id128_from_string(kMachineId, &m.uuid), 0);
        EXPECT_TRUE(group_record_match(g.get(), &m));
        EXPECT_TRUE(group_record_match(g.get(), nullptr));
}

} // namespace
