// The user database client: which services are asked, what they are sent, how their replies and
// errors end a lookup, the restart without filter fields, and the NSS module guard.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "string-util.h"
#include "json-text.h"
#include "sandbox.h"
#include "userdb-peer.h"
#include "userdb.h"
#include "vexmora/vx-varlink-idl.h"

namespace {

using vxtest::json_format;
using vxtest::json_parse;

// The peers' sockets are files here, named after the service: the peer "foreign" listens on kDir +
// "/foreign".
constexpr const char *kDir = "/run/vexmora/userdb";
constexpr const char *kGetUser = "io.vexmora.UserDatabase.GetUserRecord";
constexpr const char *kGetMemberships = "io.vexmora.UserDatabase.GetMemberships";

// Gives one element for a peer's "replies" array. extra is spliced into the record after
// "service", so it has to start with a comma; the three closing braces then end record, parameters
// and reply. name is pasted in without JSON escaping.
std::string user_reply(const std::string &name, unsigned uid, const std::string &extra = "") {
        return R"({"parameters":{"record":{"userName":")" + name + R"(","uid":)" + std::to_string(uid) +
               R"(,"service":"test")" + extra + "}}}";
}

using Peer = vxtest::UserdbPeer;

// The name goes into the JSON text as it is, so it must hold no quote or backslash.
OwnedJsonVariant by_name(const char *name) {
        std::string q = std::string(R"({"userName":")") + name + "\"}";
        return json_parse(q.c_str());
}

// Starts a user lookup and collects what userdb_process() hands out until it fails.
struct Lookup {
        // Declared first because the constructor's initializer list creates it; it stays alive
        // with the Lookup, so the query's connections outlast the constructor.
        OwnedUserDBIterator it;
        // start is the result of userdb_start_query(), end the error that stopped the collecting.
        // If start is negative, nothing was processed and end is still 0; otherwise end is
        // negative, as only a failure leaves the loop.
        int start = 0, end = 0;
        std::vector<OwnedUserRecord> records;

        // query may be null, which asks for all users when more is set. The flags go both to the
        // iterator and to the query. Everything runs in the constructor, so peers and environment
        // variables must be in place before a Lookup is made.
        explicit Lookup(vx_json_variant *query, UserDBFlags flags = 0, bool more = false)
            : it(userdb_iterator_new(LOOKUP_USER, flags)) {
                start = userdb_start_query(it.get(), kGetUser, more, query, flags);
                if (start < 0)
                        return;
                // The normal end of the results is a failure too, -ESRCH, so tests have to look at
                // both end and the number of records.
                for (;;) {
                        UserRecord *u = nullptr;
                        end = userdb_process(it.get(), &u, nullptr, nullptr, nullptr);
                        if (end < 0)
                                break;
                        // The raw pointer handed out by userdb_process() passes into an owning
                        // element, which frees it with the vector.
                        records.emplace_back(u);
                }
        }
};

// The services in these tests are reached through sockets in the file system, so the sandbox is
// given no network namespace of its own.
vxtest::SandboxOptions options() {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        return o;
}

// A match to add to the lookup of "alice", and the exact parameters the service must receive for
// it. The keys in sent are in alphabetical order, and "service" is there although the query built
// by the test does not set it.
struct MatchCase {
        const char *name;
        UserDBMatch match;
        const char *sent;
};

class UserDBQueryFields : public testing::TestWithParam<MatchCase> {};

// Comparing the whole list of calls checks two things at once: the text of the parameters, and
// that there was one call only, with no second one made without the filter fields.
TEST_P(UserDBQueryFields, SentToService) {
        vxtest::run_in_sandbox(options(), [&](vxtest::Sandbox &) {
                // The script gives the same answer whatever is asked. In the "uuid" case the
                // record therefore carries no UUID, and it is still collected, because Lookup
                // hands the match to nobody but the service.
                Peer peer("svc", R"({"replies":[)" + user_reply("alice", 1000) + "]}");
                OwnedJsonVariant q = by_name("alice");
                // Passed as in-out because adding fields can put another variant in the place of
                // q.
                ASSERT_EQ(query_append_uid_match(inout(q), &GetParam().match), 0);
                Lookup l(q.get());
                EXPECT_EQ(l.start, 0);
                EXPECT_EQ(l.records.size(), 1u);
                EXPECT_EQ(peer.calls(), std::vector<std::string>{GetParam().sent});
        });
}

constexpr uint64_t kAll = USER_DISPOSITION_MASK_ALL;
// The same sixteen bytes, in the same order, as the UUID text that the "uuid" case expects to be
// sent.
constexpr vx_id128_t kUuid = {
        {0x8a, 0x2d, 0x4b, 0x6e, 0x1f, 0x3c, 0x4a, 0x9b, 0x8e, 0x7d, 0x6c, 0x5b, 0x4a, 0x39, 0x28, 0x17}};

// A field at its widest value is left out: uidMin at 0, uidMax at UINT32_MAX - 1 (UINT32_MAX
// itself is no valid UID) and a mask with all dispositions. "mask_all" shows that 0x7F already
// counts as all of them. 0x0A has bits 1 and 3 set and is sent as two names, "system" and
// "regular".
INSTANTIATE_TEST_SUITE_P(
        UserDB, UserDBQueryFields,
        testing::Values(
                MatchCase{"unset", {nullptr, kAll, 0, UINT32_MAX - 1, {}}, R"({"service":"svc","userName":"alice"})"},
                MatchCase{"min",
                          {nullptr, kAll, 1000, UINT32_MAX - 1, {}},
                          R"({"service":"svc","uidMin":1000,"userName":"alice"})"},
                MatchCase{
                        "max", {nullptr, kAll, 0, 60000, {}}, R"({"service":"svc","uidMax":60000,"userName":"alice"})"},
                MatchCase{
                        "mask_all", {nullptr, 0x7F, 0, UINT32_MAX - 1, {}}, R"({"service":"svc","userName":"alice"})"},
                MatchCase{"mask_system_regular",
                          {nullptr, 0x0A, 0, UINT32_MAX - 1, {}},
                          R"({"dispositionMask":["system","regular"],"service":"svc","userName":"alice"})"},
                MatchCase{"uuid",
                          {nullptr, kAll, 0, UINT32_MAX - 1, kUuid},
                          R"({"service":"svc","userName":"alice","uuid":"8a2d4b6e-1f3c-4a9b-8e7d-6c5b4a392817"})"}),
        [](const auto &p) { return std::string(p.param.name); });

// With neither a name nor a UID there is no single user to ask for, so the lookup is made with
// more set and the filter is all the service gets.
TEST(UserDB, FuzzyNamesSent) {
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                Peer peer("svc", R"({"replies":[)" + user_reply("alice", 1000) + "]}");
                // The list ends with a null pointer. The casts are needed because UserDBMatch
                // takes pointers to non-const strings.
                char *names[] = {const_cast<char *>("ali"), const_cast<char *>("Alice Liddell"), nullptr};
                UserDBMatch m{names, kAll, 0, UINT32_MAX - 1, {}};
                // Still null when the match is added: query_append_uid_match() has to make the
                // object itself. The resulting call holds just the names, in the order given, and
                // "service".
                OwnedJsonVariant q;
                ASSERT_EQ(query_append_uid_match(inout(q), &m), 0);
                Lookup l(q.get(), 0, true);
                EXPECT_EQ(l.end, -ESRCH);
                EXPECT_EQ(peer.calls(),
                          std::vector<std::string>{R"({"fuzzyNames":["ali","Alice Liddell"],"service":"svc"})"});
        });
}

// Which of the multiplexer and the other services are asked, by flags and environment.
struct ChoiceCase {
        // start is the expected result of starting the query; the three booleans say which peers
        // must have received a call, whatever they answered.
        const char *name;
        const char *bypass, *only; // NULL: unset
        UserDBFlags flags;
        int start;
        bool multiplexer, other, dynamic;
};

class UserDBServiceChoice : public testing::TestWithParam<ChoiceCase> {};

// All three peers would give the same record, so the result cannot tell who was asked; only their
// call lists can.
TEST_P(UserDBServiceChoice, Asked) {
        const ChoiceCase &c = GetParam();
        vxtest::run_in_sandbox(options(), [&](vxtest::Sandbox &) {
                std::string script = R"({"replies":[)" + user_reply("alice", 1000) + "]}";
                Peer mux("io.vexmora.Multiplexer", script), other("other", script),
                        dynamic("io.vexmora.DynamicUser", script);
                // The variables are set before the Lookup, which starts its query at once. Nothing
                // unsets them afterwards, so a case that wants them absent depends on the sandbox
                // body having an environment of its own.
                if (c.bypass)
                        setenv("VEXMORA_BYPASS_USERDB", c.bypass, 1);
                if (c.only)
                        setenv("VEXMORA_ONLY_USERDB", c.only, 1);
                OwnedJsonVariant q = by_name("alice");
                Lookup l(q.get(), c.flags);
                EXPECT_EQ(l.start, c.start);
                EXPECT_EQ(!mux.calls().empty(), c.multiplexer);
                EXPECT_EQ(!other.calls().empty(), c.other);
                EXPECT_EQ(!dynamic.calls().empty(), c.dynamic);
        });
}

// By default the multiplexer answers for everyone and the others are left alone. Skipping the
// dynamic users also skips the multiplexer, whose answers could include them. The bypass variable
// is either a boolean, where "0" and "off" act as if unset, or a colon-separated list whose empty
// elements are ignored. Ruling out Varlink altogether gives -ENOLINK, while an allowed search that
// finds no service gives -ESRCH.
INSTANTIATE_TEST_SUITE_P(
        UserDB, UserDBServiceChoice,
        testing::Values(ChoiceCase{"multiplexer_alone", nullptr, nullptr, 0, 0, true, false, false},
                        ChoiceCase{"no_multiplexer", nullptr, nullptr, USERDB_NO_MULTIPLEXER, 0, false, true, true},
                        ChoiceCase{"skip_dynamic", nullptr, nullptr, USERDB_SKIP_DYNAMIC_USER, 0, false, true, false},
                        ChoiceCase{"bypass_0", "0", nullptr, 0, 0, true, false, false},
                        ChoiceCase{"bypass_off", "off", nullptr, 0, 0, true, false, false},
                        ChoiceCase{"bypass_1", "1", nullptr, 0, -ENOLINK, false, false, false},
                        ChoiceCase{"bypass_list", "io.vexmora.DynamicUser::io.vexmora.Multiplexer", nullptr, 0, 0,
                                   false, true, false},
                        ChoiceCase{"only_other", nullptr, "other", 0, 0, false, true, false},
                        ChoiceCase{"only_nothing", nullptr, "io.vexmora.Nothing", 0, -ESRCH, false, false, false},
                        ChoiceCase{"skip_varlink", nullptr, nullptr, USERDB_SKIP_VARLINK, -ENOLINK, false, false,
                                   false}),
        [](const auto &p) { return std::string(p.param.name); });

TEST(UserDB, NoServiceDirectory) {
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                OwnedJsonVariant q = by_name("alice");
                // Each Lookup here is a temporary with a fresh iterator, so no error is carried
                // over from the one before. A missing directory and an empty one must look the
                // same to the caller: no such user.
                EXPECT_EQ(Lookup(q.get()).start, -ESRCH);
                vxtest::make_dirs(kDir);
                EXPECT_EQ(Lookup(q.get()).start, -ESRCH);
                // A file that is no socket fails to connect; that first error is the result.
                vxtest::write_file(std::string(kDir) + "/plain", "");
                EXPECT_EQ(Lookup(q.get()).start, -ECONNREFUSED);
        });
}

// Services are trusted with privileged sections: only root's sockets in a directory only root can
// change are asked.
TEST(UserDB, OnlyRootOwnedServices) {
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                std::string script = R"({"replies":[)" + user_reply("alice", 1000) + "]}";
                Peer mine("mine", script), foreign("foreign", script);
                // Changes the socket's owner while its directory stays with root. Such a socket is
                // passed over without an error, and the other service still answers.
                ASSERT_EQ(lchown((std::string(kDir) + "/foreign").c_str(), 1000, 1000), 0);
                OwnedJsonVariant q = by_name("alice");
                Lookup l(q.get());
                EXPECT_EQ(l.records.size(), 1u);
                EXPECT_EQ(mine.calls().size(), 1u);
                EXPECT_TRUE(foreign.calls().empty());

                // Write permission for others on the directory refuses the whole lookup, even
                // though the socket of "mine" is unchanged.
                ASSERT_EQ(chmod(kDir, 0757), 0);
                EXPECT_EQ(Lookup(q.get()).start, -EPERM);
                // The mode is put back first, so that the next failure can come only from the
                // directory's owner.
                ASSERT_EQ(chmod(kDir, 0755), 0);
                ASSERT_EQ(chown(kDir, 1000, 0), 0);
                EXPECT_EQ(Lookup(q.get()).start, -EPERM);
                // Still the single call from the first lookup: after -EPERM not even the
                // root-owned service was asked.
                EXPECT_EQ(mine.calls().size(), 1u);
        });
}

// What one service's replies make of a lookup.
struct ReplyCase {
        // replies is the text of a JSON array, put unchanged into the peer's script. n_records
        // counts what Lookup collected before the first failure, and end is that failure.
        const char *name;
        const char *replies;
        bool more;
        size_t n_records;
        int end;
};

class UserDBReplies : public testing::TestWithParam<ReplyCase> {};

// start must be 0 in all cases: a service's error is part of its reply, so it can show up only in
// userdb_process().
TEST_P(UserDBReplies, Result) {
        vxtest::run_in_sandbox(options(), [&](vxtest::Sandbox &) {
                Peer peer("svc", std::string(R"({"replies":)") + GetParam().replies + "}");
                OwnedJsonVariant q = by_name("alice");
                Lookup l(q.get(), 0, GetParam().more);
                EXPECT_EQ(l.start, 0);
                EXPECT_EQ(l.records.size(), GetParam().n_records);
                EXPECT_EQ(l.end, GetParam().end);
        });
}

// These are macros because ReplyCase keeps plain pointers: joined literals last as long as the
// program, the text of a temporary string would not. name and id must be string literals, and uid
// a plain number, since #uid copies its spelling into the JSON.
#define REC(name, uid) R"({"parameters":{"record":{"userName":")" name R"(","uid":)" #uid R"(,"service":"t"}}})"
#define ERR(id) R"({"error":")" id R"(","parameters":{}})"

// -ESRCH has several sources: the end of the results, a record not found, a conflicting record,
// and a service that rejects the user name as invalid. The other errors keep codes of their own,
// and one without a mapping, such as BadService, becomes -EIO. A record without "service" is
// refused with -EINVAL. Lookup stops at the first failure, which is why "refused_then_more" counts
// no records although its second one is well formed.
INSTANTIATE_TEST_SUITE_P(
        UserDB, UserDBReplies,
        testing::Values(
                ReplyCase{"one", "[" REC("alice", 1000) "]", false, 1, -ESRCH},
                ReplyCase{"three_more", "[" REC("a", 1001) "," REC("b", 1002) "," REC("c", 1003) "]", true, 3, -ESRCH},
                ReplyCase{"no_record", "[" ERR("io.vexmora.UserDatabase.NoRecordFound") "]", false, 0, -ESRCH},
                ReplyCase{"conflicting", "[" ERR("io.vexmora.UserDatabase.ConflictingRecordFound") "]", false, 0,
                          -ESRCH},
                ReplyCase{"non_matching", "[" ERR("io.vexmora.UserDatabase.NonMatchingRecordFound") "]", false, 0,
                          -ENOEXEC},
                ReplyCase{"not_available", "[" ERR("io.vexmora.UserDatabase.ServiceNotAvailable") "]", false, 0,
                          -EHOSTDOWN},
                ReplyCase{"no_enumeration", "[" ERR("io.vexmora.UserDatabase.EnumerationNotSupported") "]", true, 0,
                          -EOPNOTSUPP},
                ReplyCase{"bad_service", "[" ERR("io.vexmora.UserDatabase.BadService") "]", false, 0, -EIO},
                ReplyCase{"invalid_user_name",
                          R"([{"error":"org.varlink.service.InvalidParameter","parameters":{"parameter":"userName"}}])",
                          false, 0, -ESRCH},
                ReplyCase{"missing_record", R"([{"parameters":{"incomplete":true}}])", false, 0, -EIO},
                ReplyCase{"no_service_field", R"([{"parameters":{"record":{"userName":"alice","uid":1000}}}])", false,
                          0, -EINVAL},
                // Records after a refused one still arrive; the first failure is what stays stored.
                ReplyCase{"refused_then_more",
                          R"([{"parameters":{"record":{"userName":"x","uid":5}}},)" REC("b", 1002) "]", true, 0,
                          -EINVAL}),
        [](const auto &p) { return std::string(p.param.name); });

// "incomplete" stands beside the record in the reply, not inside it, so it has to be carried over
// into the UserRecord. A reply without it must leave the flag false.
TEST(UserDB, IncompleteCopied) {
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                Peer peer("svc", R"({"replies":[)" REC("a", 1001) R"(,{"parameters":{"incomplete":true,"record":)"
                                                                  R"({"userName":"b","uid":1002,"service":"t"}}}]})");
                // A null query with more set lists all users.
                Lookup l(nullptr, 0, true);
                ASSERT_EQ(l.records.size(), 2u);
                EXPECT_FALSE(l.records[0]->incomplete);
                EXPECT_TRUE(l.records[1]->incomplete);
                EXPECT_STREQ(l.records[0]->service, "t");
        });
}

// No record and a record failing the filter are final answers; whichever service answers first,
// they win over another service's failure.
struct PrecedenceCase {
        // first is the error that must win and second the one that must lose, so end is the code
        // that first maps to.
        const char *name;
        const char *first, *second;
        int end;
};

class UserDBErrorPrecedence : public testing::TestWithParam<PrecedenceCase> {};

TEST_P(UserDBErrorPrecedence, BothOrders) {
        // The second round exchanges the errors between the services, so that the winner once
        // comes first and once last. A client that kept the first error, or the last, would fail
        // one of the rounds.
        for (bool swap : {false, true})
                vxtest::run_in_sandbox(options(), [&](vxtest::Sandbox &) {
                        const char *early = swap ? GetParam().second : GetParam().first;
                        const char *late = swap ? GetParam().first : GetParam().second;
                        Peer a("a", std::string(R"({"replies":[{"error":")") + early + R"("}]})");
                        // The delay fixes the order of arrival: a answers at once, b 0.3 seconds
                        // later, whichever was connected first.
                        Peer b("b", std::string(R"({"delay":0.3,"replies":[{"error":")") + late + R"("}]})");
                        OwnedJsonVariant q = by_name("alice");
                        Lookup l(q.get());
                        EXPECT_EQ(l.end, GetParam().end) << early << " then " << late;
                        // b was asked in both rounds, also when the winning error had come from a.
                        EXPECT_EQ(b.calls().size(), 1u);
                });
}

INSTANTIATE_TEST_SUITE_P(UserDB, UserDBErrorPrecedence,
                         testing::Values(PrecedenceCase{"non_matching_over_not_available",
                                                        "io.vexmora.UserDatabase.NonMatchingRecordFound",
                                                        "io.vexmora.UserDatabase.ServiceNotAvailable", -ENOEXEC},
                                         PrecedenceCase{"no_record_over_bad_service",
                                                        "io.vexmora.UserDatabase.NoRecordFound",
                                                        "io.vexmora.UserDatabase.BadService", -ESRCH}),
                         [](const auto &p) { return std::string(p.param.name); });

// Replies of two services arriving together are handed out one at a time.
TEST(UserDB, TwoServicesEnumerate) {
        // Both connections can hold several unread replies while each userdb_process() call
        // returns one record, so none may be dropped in between. Only the number is checked, as
        // the order in which the two services mix is not fixed.
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                Peer a("a", R"({"replies":[)" REC("a1", 2001) "," REC("a2", 2002) "," REC("a3", 2003) "]}");
                Peer b("b", R"({"replies":[)" REC("b1", 3001) "," REC("b2", 3002) "," REC("b3", 3003) "]}");
                Lookup l(nullptr, 0, true);
                EXPECT_EQ(l.records.size(), 6u);
                EXPECT_EQ(l.end, -ESRCH);
        });
}

TEST(UserDB, SecondServiceUnansweredWhenFirstFound) {
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                Peer a("a", R"({"replies":[)" REC("alice", 1000) "]}");
                // Takes the call and never replies, so the lookup still has an open call when a's
                // record arrives.
                Peer b("b", R"({"silent":true})");
                OwnedJsonVariant q = by_name("alice");
                // Lookup is no use here: it goes on until an error, and would wait for the silent
                // service to time out.
                OwnedUserDBIterator it{userdb_iterator_new(LOOKUP_USER, 0)};
                ASSERT_EQ(userdb_start_query(it.get(), kGetUser, false, q.get(), 0), 0);
                OwnedUserRecord u;
                ASSERT_EQ(userdb_process(it.get(), u.put(), nullptr, nullptr, nullptr), 0);
                EXPECT_STREQ(u->user_name, "alice");
                // Frees the iterator while b's call is still pending; this must neither block nor
                // crash.
                it.reset();
                // a's reply can finish the lookup before b has noted its call, hence calls_once(1)
                // rather than calls().
                EXPECT_EQ(b.calls_once(1).size(), 1u);
        });
}

// A service that does not know a filter field is asked again without the optional ones; what it
// returns is still filtered here.
TEST(UserDB, RestartWithoutFilterFields) {
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                // The peer refuses one field only, yet the expected second call has lost the
                // disposition mask and the lowest UID as well: the restart drops all filter fields
                // together instead of finding them out one by one.
                Peer peer("svc", R"({"refuse":["fuzzyNames"],"replies":[)" REC("alice", 1000) "]}");
                char *names[] = {const_cast<char *>("ali"), nullptr};
                UserDBMatch m{names, 0x0A, 500, UINT32_MAX - 1, {}};
                OwnedJsonVariant q = by_name("alice");
                ASSERT_EQ(query_append_uid_match(inout(q), &m), 0);
                Lookup l(q.get());
                ASSERT_EQ(l.records.size(), 1u);
                EXPECT_EQ(l.end, -ESRCH);
                // The order matters: first the full query, then the reduced one. "userName" has to
                // survive the restart, or the service would be asked for all users.
                EXPECT_EQ(peer.calls(),
                          (std::vector<std::string>{R"({"dispositionMask":["system","regular"],"fuzzyNames":["ali"],)"
                                                    R"("service":"svc","uidMin":500,"userName":"alice"})",
                                                    R"({"service":"svc","userName":"alice"})"}));

                // A refused field the query does not hold is no reason to ask again.
                Peer other("other", R"({"refuse":["userName"]})");
                // "svc" is still running and would answer with alice, so the second lookup is
                // limited to the new peer.
                setenv("VEXMORA_ONLY_USERDB", "other", 1);
                // q still has its filter fields, since the restart worked on the iterator's query
                // and not on this one. The refusal of "userName" ends as -ESRCH after one call,
                // like "invalid_user_name" above.
                Lookup l2(q.get());
                EXPECT_EQ(l2.end, -ESRCH);
                EXPECT_EQ(other.calls().size(), 1u);
        });
}

// A service built on our own server checks every call against the interface, which has no "uuid":
// a UUID lookup restarts without it rather than failing.
int serve_get_user(vx_varlink *link, vx_json_variant *, vx_varlink_method_flags, void *) {
        // Answers every call with the same record and looks at no parameters; any refusal comes
        // from the server's check before this handler runs.
        return vx_varlink_replyb(link, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "record", VX_JSON_BUILD_LITERAL,
                                 R"({"userName":"alice","uid":1000,"service":"ours",)"
                                 R"("uuid":"8a2d4b6e-1f3c-4a9b-8e7d-6c5b4a392817"})",
                                 VX_JSON_BUILD_OBJECT_END);
}

TEST(UserDB, UuidLookupAgainstValidatingServer) {
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                vxtest::make_dirs(kDir);
                // Lets the child report that its socket is listening. Without it the parent could
                // search the directory before the socket exists and get -ESRCH.
                int ready[2];
                ASSERT_EQ(pipe(ready), 0);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        OwnedEvent e;
                        OwnedVarlinkServer s;
                        // The conditions run from left to right and stop at the first failure. The
                        // interface is added before the method is bound, and it is what incoming
                        // calls are checked against. Any failure ends the child with status 1
                        // before it reports itself ready.
                        if (vx_event_new(e.put()) < 0 || vx_varlink_server_new(s.put(), 0) < 0 ||
                            vx_varlink_server_add_interface(s.get(), &vl_interface_io_vexmora_UserDatabase) < 0 ||
                            vx_varlink_server_bind_method(s.get(), kGetUser, serve_get_user) < 0 ||
                            vx_varlink_server_listen_address(s.get(), "/run/vexmora/userdb/ours", 0666) < 0 ||
                            vx_varlink_server_attach_event(s.get(), e.get(), 0) < 0)
                                vxtest::exit_child(1);
                        (void) !write(ready[1], "x", 1);
                        // Nothing stops this loop from inside; the parent ends the child with
                        // SIGKILL.
                        vx_event_loop(e.get());
                        vxtest::exit_child(0);
                }
                char c;
                // Waits for the child's one byte, written only after the server listens and is
                // attached to its event loop.
                ASSERT_EQ(read(ready[0], &c, 1), 1);
                // The UUID is the only filter in this match, so it is the only field the server
                // can object to.
                UserDBMatch m{nullptr, kAll, 0, UINT32_MAX - 1, kUuid};
                OwnedJsonVariant q = by_name("alice");
                ASSERT_EQ(query_append_uid_match(inout(q), &m), 0);
                Lookup l(q.get());
                EXPECT_EQ(l.records.size(), 1u);
                EXPECT_EQ(l.end, -ESRCH);
                // Killed and then reaped, so that no server or zombie process is left behind.
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
        });
}

TEST(UserDB, MembershipPairs) {
        vxtest::run_in_sandbox(options(), [](vxtest::Sandbox &) {
                Peer peer("svc", R"({"replies":[{"parameters":{"userName":"alice","groupName":"wheel"}},)"
                                 R"({"parameters":{"userName":"bob","groupName":"wheel"}}]})");
                // A membership is a pair of names and no user or group record, so both record
                // outputs of userdb_process() are null below and the two string outputs are used.
                OwnedUserDBIterator it{userdb_iterator_new(LOOKUP_MEMBERSHIP, 0)};
                ASSERT_EQ(userdb_start_query(it.get(), kGetMemberships, true, nullptr, 0), 0);
                std::vector<std::string> pairs;
                for (;;) {
                        // Each successful call hands over two allocated strings, which the caller
                        // releases with free().
                        char *u = nullptr, *g = nullptr;
                        int r = userdb_process(it.get(), nullptr, nullptr, &u, &g);
                        if (r < 0) {
                                // Any other error would mean that the listing broke off early.
                                EXPECT_EQ(r, -ESRCH);
                                break;
                        }
                        pairs.push_back(std::string(u) + ":" + g);
                        free(u);
                        free(g);
                }
                // One service only, so the pairs come in the order of its replies, unlike with two
                // services at once.
                EXPECT_EQ(pairs, (std::vector<std::string>{"alice:wheel", "bob:wheel"}));
        });
}

// The library's method time-out (45 s) ends the wait for a service that never answers.
TEST(UserDB, SilentServiceTimesOut) {
        vxtest::SandboxOptions o = options();
        // The sandbox's own limit must lie well above the 45 seconds, or it would end the test
        // before the time-out under test.
        o.timeout = std::chrono::seconds(100);
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                Peer peer("svc", R"({"silent":true})");
                OwnedJsonVariant q = by_name("alice");
                Lookup l(q.get());
                // The service accepted the connection and the call, so the failure can only appear
                // while waiting for the reply.
                EXPECT_EQ(l.start, 0);
                EXPECT_EQ(l.end, -ETIMEDOUT);
        });
}

// The NSS guard needs the module on the loader's path, which only a new program reads: each case runs
// the probe below in a process of its own.
constexpr const char *kProbeEnv = "VX_TEST_USERDB_PROBE";

// Runs this program again with only the probe test selected and returns what the module logged.
// kind picks the directory holding the module, or no directory for "none"; result, if given, is
// the value the module is told to return.
std::string run_probe(const char *kind, const char *result = nullptr) {
        // kind and the process ID keep the logs of different runs apart. A leftover of the same
        // name is removed first, because a run that never reaches the module writes no log and
        // would otherwise return the old one.
        std::string log = testing::TempDir() + "nss-block-" + kind + std::to_string(getpid());
        unlink(log.c_str());
        pid_t pid = fork();
        EXPECT_GE(pid, 0);
        if (pid == 0) {
                // Set in the child only. The parent must stay without the variable, as its
                // presence is what makes the probe test run instead of skip.
                setenv(kProbeEnv, kind, 1);
                setenv("VX_TEST_NSS_BLOCK_LOG", log.c_str(), 1);
                if (result)
                        setenv("VX_TEST_NSS_BLOCK_RESULT", result, 1);
                if (strcmp(kind, "none") != 0)
                        setenv("LD_LIBRARY_PATH", (std::string(VX_TEST_NSS_DIR "/nss-") + kind).c_str(), 1);
                // /proc/self/exe is this same test binary. execl() returns only if it fails, and
                // _exit() then leaves without running the exit handlers inherited from the parent.
                execl("/proc/self/exe", "test-userdb", "--gtest_filter=UserDBNssProbe.*", static_cast<char *>(nullptr));
                _exit(127);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // gtest exits with a nonzero status when a check fails, so this is where failures inside
        // the probe reach the outer test.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind << " " << status;
        std::string calls = vxtest::exists(log) ? vxtest::read_file(log) : "";
        unlink(log.c_str());
        return calls;
}

// Direct calls, then a single lookup and an enumeration that reach NSS (over a fixture /etc): each
// iterator blocks the module once and unblocks it when freed, unless blocking failed.
TEST(UserDBNss, Block) {
        // Neither of these modules logs anything, for different reasons: with "none" the module is
        // absent, which is no error, and with "noblock" the probe expects -ELIBBAD.
        EXPECT_EQ(run_probe("none"), "");
        EXPECT_EQ(run_probe("noblock"), "");
        // Three pairs of block (1) and unblock (0): the two direct calls, the iterator of
        // userdb_by_name() and the iterator of userdb_all().
        EXPECT_EQ(run_probe("block"), "101010");
        // With blocking refused, the direct calls still log 1 and 0, but each of the two iterators
        // logs only its failed 1, as there is nothing to undo: "10", "1", "1".
        EXPECT_EQ(run_probe("block", "-16"), "1011");
}

TEST(UserDBNssProbe, Block) {
        const char *kind = getenv(kProbeEnv);
        // In an ordinary run of the whole program this test has nothing to do.
        if (!kind)
                GTEST_SKIP() << "run by UserDBNss";
        // The result expected from each direct call. For "block" it follows the module's
        // configured value: "-16" gives -16, and an unset variable counts as "0" and gives 0.
        // abs() makes the sign in the variable irrelevant.
        int want = streq(kind, "none")      ? 0
                   : streq(kind, "noblock") ? -ELIBBAD
                                            : -abs(atoi(getenv("VX_TEST_NSS_BLOCK_RESULT") ?: "0"));
        EXPECT_EQ(userdb_block_nss_vexmora(true), want);
        EXPECT_EQ(userdb_block_nss_vexmora(false), want);

        vxtest::SandboxOptions o = options();
        o.private_tmp = false; // the log is read by the test outside
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // Covers the host's /etc, so that NSS sees just the two files written next: root
                // as the only user, and "files" as the only source.
                vxtest::mount_tmpfs("/etc");
                vxtest::write_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
                vxtest::write_file("/etc/nsswitch.conf", "passwd: files\nshadow: files\n");
                // With services and drop-ins skipped, NSS is what remains to be asked, which is
                // the path that uses the guard.
                constexpr UserDBFlags flags = USERDB_SKIP_VARLINK | USERDB_SKIP_DROPIN | USERDB_NO_SHADOW;
                OwnedUserRecord u;
                // Root is found either way: from NSS, or built in where blocking failed and NSS was skipped.
                ASSERT_EQ(userdb_by_name("root", nullptr, flags, u.put()), 0);
                OwnedUserDBIterator it;
                // Unlike the single lookup, an enumeration cannot make up for skipped NSS with a
                // built-in root, so it returns the blocking error itself. On success the iterator
                // holds the block until it is freed at the end of this body.
                EXPECT_EQ(userdb_all(nullptr, flags, it.put()), want);
        });
}

} // namespace
