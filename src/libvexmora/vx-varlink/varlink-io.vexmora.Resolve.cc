// The interface of the name resolver: host names, addresses, services and resource records.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

// Declares the lookups a client can make through the resolver and the errors it can get back. Four
// methods cover host names, addresses, services and raw records; each takes an optional interface
// index and optional flags, and returns an array of results with the flags of the answer. The
// result types come first because the methods embed them through named(). Each error is a symbol
// of its own, so a client can tell by name why a lookup failed, and only two of them carry data.
// Constants ending in _doc are tied to a symbol by list order alone.
constexpr auto ResourceRecord = named("ResourceRecord", vl_type_ResourceRecord);

constexpr auto about = interface_comment("Resolves names, addresses, services and DNS resource records.");

constexpr auto ResolvedAddress = struct_type("ResolvedAddress", member("ifindex", nullable(Int)), member("family", Int),
                                             member("address", array(Int)));
constexpr auto ResolvedName = struct_type("ResolvedName", member("ifindex", nullable(Int)), member("name", String));
constexpr auto service_doc = symbol_comment("A host offering a service, with its addresses where known.");
// addresses may be null, so a client needs a way to go on with hostname alone.
constexpr auto ResolvedService =
        struct_type("ResolvedService", member("priority", Int), member("weight", Int), member("port", Int),
                    member("hostname", String), member("canonicalName", nullable(String)),
                    member("addresses", nullable(array(named(ResolvedAddress)))));
// name is nullable because a service can be looked up without an instance name; type and domain
// have to be filled in regardless.
constexpr auto ResolvedCanonical = struct_type("ResolvedCanonical", member("name", nullable(String)),
                                               member("type", String), member("domain", String));
constexpr auto record_doc = symbol_comment("A resource record, parsed where its type is known, and in wire format.");
// JSON has no byte type, so the wire format in raw travels as a String. It is the form a client
// can count on, since rr may be null.
constexpr auto ResolvedRecord = struct_type("ResolvedRecord", member("ifindex", nullable(Int)),
                                            member("rr", nullable(ResourceRecord)), member("raw", String));

constexpr auto hostname_doc = symbol_comment("Resolves a host name to its addresses.");
// Leaving family null puts no limit on the kind of address. The name in the reply is a separate
// output and may differ from the one asked for, as when a CNAME was followed. flags is optional
// going in but required coming out.
constexpr auto ResolveHostname =
        method("ResolveHostname", input("ifindex", nullable(Int)), input("name", String),
               input("family", nullable(Int)), input("flags", nullable(Int)),
               output("addresses", array(named(ResolvedAddress))), output("name", String), output("flags", Int));
constexpr auto address_doc = symbol_comment("Resolves an address to its host names.");
// family is required here, unlike in ResolveHostname, because the byte array has to be checked
// against it: 16 entries with the IPv4 family is a case for BadAddressSize.
constexpr auto ResolveAddress =
        method("ResolveAddress", input("ifindex", nullable(Int)), input("family", Int), input("address", array(Int)),
               input("flags", nullable(Int)), output("names", array(named(ResolvedName))), output("flags", Int));
constexpr auto service_lookup_doc = symbol_comment("Resolves a service to its hosts and their addresses.");
// Only domain is required. name and type are declared independently, so the declaration does not
// rule out a name without a type; such a check is left to the implementation. canonical has to be
// present in the reply, even if its own name member is null.
constexpr auto ResolveService = method(
        "ResolveService", input("name", nullable(String)), input("type", nullable(String)), input("domain", String),
        input("ifindex", nullable(Int)), input("family", nullable(Int)), input("flags", nullable(Int)),
        output("services", array(named(ResolvedService))), output("txt", nullable(array(String))),
        output("canonical", named(ResolvedCanonical)), output("flags", Int));
constexpr auto record_lookup_doc = symbol_comment("Looks up the resource records of a name, class and type.");
// type has no default and must be given as its DNS number, such as 28 for AAAA, while class may be
// left out.
constexpr auto ResolveRecord = method("ResolveRecord", input("ifindex", nullable(Int)), input("name", String),
                                      input("class", nullable(Int)), input("type", Int), input("flags", nullable(Int)),
                                      output("rrs", array(named(ResolvedRecord))), output("flags", Int));

constexpr auto no_servers_doc = symbol_comment("No name server is configured.");
constexpr auto NoNameServers = error("NoNameServers");
constexpr auto no_record_doc = symbol_comment("The name exists, but has no record of the type asked for.");
// A name that does not exist at all is another case: DNS answers that with rcode 3, which fits
// DNSError.
constexpr auto NoSuchResourceRecord = error("NoSuchResourceRecord");
constexpr auto timed_out_doc = symbol_comment("No reply came in time.");
constexpr auto QueryTimedOut = error("QueryTimedOut");
constexpr auto max_attempts_doc = symbol_comment("Every attempt failed.");
constexpr auto MaxAttemptsReached = error("MaxAttemptsReached");
constexpr auto invalid_reply_doc = symbol_comment("A reply could not be parsed.");
constexpr auto InvalidReply = error("InvalidReply");
constexpr auto aborted_doc = symbol_comment("The query was aborted.");
constexpr auto QueryAborted = error("QueryAborted");
constexpr auto dnssec_doc = symbol_comment("DNSSEC validation failed.");
// result is required, but the extended error fields are nullable, since a failed validation need
// not come with an extended DNS error.
constexpr auto DNSSECValidationFailed =
        error("DNSSECValidationFailed", member("result", String), member("extendedDNSErrorCode", nullable(Int)),
              member("extendedDNSErrorMessage", nullable(String)));
constexpr auto no_anchor_doc = symbol_comment("No trust anchor is known for the name.");
constexpr auto NoTrustAnchor = error("NoTrustAnchor");
constexpr auto type_unsupported_doc = symbol_comment("The resource record type is not supported.");
constexpr auto ResourceRecordTypeUnsupported = error("ResourceRecordTypeUnsupported");
constexpr auto network_down_doc = symbol_comment("The network is down.");
constexpr auto NetworkDown = error("NetworkDown");
constexpr auto no_source_doc = symbol_comment("Every source of answers is switched off.");
constexpr auto NoSource = error("NoSource");
constexpr auto stub_loop_doc = symbol_comment("The query came back to the resolver's own stub.");
constexpr auto StubLoop = error("StubLoop");
constexpr auto dns_error_doc = symbol_comment("The server answered with an error code.");
// rcode is the number from the DNS reply, for example 2 for SERVFAIL or 3 for NXDOMAIN. The
// extended code and message refine it where the server sent them.
constexpr auto DNSError = error("DNSError", member("rcode", Int), member("extendedDNSErrorCode", nullable(Int)),
                                member("extendedDNSErrorMessage", nullable(String)));
constexpr auto cname_loop_doc = symbol_comment("The CNAME chain loops.");
constexpr auto CNAMELoop = error("CNAMELoop");
constexpr auto bad_size_doc = symbol_comment("The address has the wrong size for its family.");
constexpr auto BadAddressSize = error("BadAddressSize");
constexpr auto invalid_type_doc = symbol_comment("The resource record type cannot be queried.");
constexpr auto ResourceRecordTypeInvalidForQuery = error("ResourceRecordTypeInvalidForQuery");
constexpr auto zone_transfer_doc = symbol_comment("Zone transfers are not permitted.");
constexpr auto ZoneTransfersNotPermitted = error("ZoneTransfersNotPermitted");
constexpr auto obsolete_doc = symbol_comment("The resource record type is obsolete.");
constexpr auto ResourceRecordTypeObsolete = error("ResourceRecordTypeObsolete");
constexpr auto inconsistent_doc = symbol_comment("The service records contradict each other.");
constexpr auto InconsistentServiceRecords = error("InconsistentServiceRecords");

} // namespace

// Each doc constant must stay directly before its symbol; inserting a symbol between the two would
// attach the text to the wrong one. vl_type_ResourceKey is listed although no field above names
// it, because the key member of ResourceRecord does.
VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_Resolve, "io.vexmora.Resolve", about, hostname_doc, ResolveHostname,
                         address_doc, ResolveAddress, service_lookup_doc, ResolveService, record_lookup_doc,
                         ResolveRecord, ResolvedAddress, ResolvedName, service_doc, ResolvedService, ResolvedCanonical,
                         vl_type_ResourceKey, vl_type_ResourceRecord, record_doc, ResolvedRecord, no_servers_doc,
                         NoNameServers, no_record_doc, NoSuchResourceRecord, timed_out_doc, QueryTimedOut,
                         max_attempts_doc, MaxAttemptsReached, invalid_reply_doc, InvalidReply, aborted_doc,
                         QueryAborted, dnssec_doc, DNSSECValidationFailed, no_anchor_doc, NoTrustAnchor,
                         type_unsupported_doc, ResourceRecordTypeUnsupported, network_down_doc, NetworkDown,
                         no_source_doc, NoSource, stub_loop_doc, StubLoop, dns_error_doc, DNSError, cname_loop_doc,
                         CNAMELoop, bad_size_doc, BadAddressSize, invalid_type_doc, ResourceRecordTypeInvalidForQuery,
                         zone_transfer_doc, ZoneTransfersNotPermitted, obsolete_doc, ResourceRecordTypeObsolete,
                         inconsistent_doc, InconsistentServiceRecords);
