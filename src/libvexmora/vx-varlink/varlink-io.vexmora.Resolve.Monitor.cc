// The interface through which the resolver's queries, cache, servers and statistics are watched.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

// Declares how a client watches the resolver: one streaming method for finished queries, and
// single-reply methods that dump or reset its state. The struct types are built from the inside
// out, records into cache entries into scopes, and the methods return them. The two-argument
// named() makes a field type from a shared type defined in varlink-shared-types.cc, with the name
// spelled out here. The constants ending in _doc do not say what they describe; their place in the
// list at the end does.
constexpr auto ResourceKey = named("ResourceKey", vl_type_ResourceKey);
// This is already a field type, so it goes straight into nullable() or array(), whereas the struct
// types declared below must first be wrapped in named().
constexpr auto ResourceRecord = named("ResourceRecord", vl_type_ResourceRecord);

constexpr auto about = interface_comment("Watches the resolver at work.");

// raw is required and rr is not, so a record without a parsed form can still be delivered.
constexpr auto ResourceRecordArray =
        struct_type("ResourceRecordArray", member("rr", nullable(ResourceRecord)), member("raw", String));
constexpr auto Answer = struct_type("Answer", member("rr", nullable(ResourceRecord)), member("raw", String),
                                    member("ifindex", nullable(Int)));
// An entry may come without rrs, and type may be null too, so a reader has to test both before
// use.
constexpr auto CacheEntry = struct_type("CacheEntry", member("key", ResourceKey),
                                        member("rrs", nullable(array(named(ResourceRecordArray)))),
                                        member("type", nullable(String)), member("until", Int));
// cache is not nullable: a scope with nothing cached has to send an empty array.
constexpr auto ScopeCache = struct_type("ScopeCache", member("protocol", String), member("family", nullable(Int)),
                                        member("ifindex", nullable(Int)), member("ifname", nullable(String)),
                                        member("cache", array(named(CacheEntry))));
constexpr auto TransactionStatistics =
        struct_type("TransactionStatistics", member("currentTransactions", Int), member("totalTransactions", Int),
                    member("totalTimeouts", Int), member("totalTimeoutsServedStale", Int),
                    member("totalFailedResponses", Int), member("totalFailedResponsesServedStale", Int));
constexpr auto CacheStatistics =
        struct_type("CacheStatistics", member("size", Int), member("hits", Int), member("misses", Int));
constexpr auto DnssecStatistics = struct_type("DnssecStatistics", member("secure", Int), member("insecure", Int),
                                              member("bogus", Int), member("indeterminate", Int));
// The capitalized member names are the JSON keys, so changing their case to match the other types
// would break clients.
constexpr auto ServerState = struct_type(
        "ServerState", member("Server", String), member("Type", String), member("Interface", nullable(String)),
        member("InterfaceIndex", nullable(Int)), member("VerifiedFeatureLevel", String),
        member("PossibleFeatureLevel", String), member("DNSSECMode", String), member("DNSSECSupported", Bool),
        member("ReceivedUDPFragmentMax", Int), member("FailedUDPAttempts", Int), member("FailedTCPAttempts", Int),
        member("PacketTruncated", Bool), member("PacketBadOpt", Bool), member("PacketRRSIGMissing", Bool),
        member("PacketInvalid", Bool), member("PacketDoOff", Bool));

constexpr auto subscribe_doc = symbol_comment("Reports every query the resolver finishes, one per reply.");
// All outputs have to stay nullable, because the first reply carries ready and no query; a
// required field would make that reply break its own declaration. A comment() entry belongs to the
// field that follows it.
constexpr auto SubscribeQueryResults = method_requires_more(
        "SubscribeQueryResults", input("allowInteractiveAuthentication", nullable(Bool)),
        comment("Set in the first reply, which reports no query."), output("ready", nullable(Bool)),
        comment("How the query ended."), output("state", nullable(String)), output("result", nullable(String)),
        output("rcode", nullable(Int)), output("errno", nullable(Int)), output("extendedDNSErrorCode", nullable(Int)),
        output("extendedDNSErrorMessage", nullable(String)), output("question", nullable(array(ResourceKey))),
        output("collectedQuestions", nullable(array(ResourceKey))), output("answer", nullable(array(named(Answer)))));
constexpr auto cache_doc = symbol_comment("Returns the cache's entries per scope.");
constexpr auto DumpCache = method("DumpCache", input("allowInteractiveAuthentication", nullable(Bool)),
                                  output("dump", array(named(ScopeCache))));
constexpr auto servers_doc = symbol_comment("Returns the state of each name server.");
constexpr auto DumpServerState = method("DumpServerState", input("allowInteractiveAuthentication", nullable(Bool)),
                                        output("dump", array(named(ServerState))));
constexpr auto statistics_doc = symbol_comment("Returns the resolver's counters.");
// The three groups come in one reply and none is nullable, so counters that stand at zero are
// still sent, as 0.
constexpr auto DumpStatistics =
        method("DumpStatistics", input("allowInteractiveAuthentication", nullable(Bool)),
               output("transactions", named(TransactionStatistics)), output("cache", named(CacheStatistics)),
               output("dnssec", named(DnssecStatistics)));
constexpr auto reset_doc = symbol_comment("Sets the resolver's counters back to zero.");
constexpr auto ResetStatistics = method("ResetStatistics", input("allowInteractiveAuthentication", nullable(Bool)));

} // namespace

// A doc constant has to come right before the symbol it describes. The two shared types are listed
// as well, because the fields above refer to them by name.
VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_Resolve_Monitor, "io.vexmora.Resolve.Monitor", about, subscribe_doc,
                         SubscribeQueryResults, cache_doc, DumpCache, servers_doc, DumpServerState, statistics_doc,
                         DumpStatistics, reset_doc, ResetStatistics, vl_type_ResourceKey, vl_type_ResourceRecord,
                         ResourceRecordArray, Answer, CacheEntry, ScopeCache, TransactionStatistics, CacheStatistics,
                         DnssecStatistics, ServerState);
