// The interface through which user and group records and memberships are looked up.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

// Declares three lookups, for users, groups and memberships, that share one pattern: optional
// search keys, a required service name, and one result per reply. A call that asks for more can
// receive a series of replies, which is how a listing is delivered. The errors separate a lookup
// that found nothing from one whose keys or filter did not fit the record, and from a service that
// cannot list or cannot answer.
constexpr auto user_doc = symbol_comment("Looks up user records; without a name or UID, lists them.");
// uid and userName are both optional and may be given together, which is when
// ConflictingRecordFound can arise. record is a plain Object, so the declaration does not check
// the members of a user record.
constexpr auto GetUserRecord = method_supports_more(
        "GetUserRecord", input("uid", nullable(Int)), input("userName", nullable(String)),
        input("fuzzyNames", nullable(array(String))), input("dispositionMask", nullable(array(String))),
        input("uidMin", nullable(Int)), input("uidMax", nullable(Int)), input("service", String),
        output("record", Object), output("incomplete", nullable(Bool)));
constexpr auto group_doc = symbol_comment("Looks up group records; without a name or GID, lists them.");
constexpr auto GetGroupRecord = method_supports_more(
        "GetGroupRecord", input("gid", nullable(Int)), input("groupName", nullable(String)),
        input("fuzzyNames", nullable(array(String))), input("dispositionMask", nullable(array(String))),
        input("gidMin", nullable(Int)), input("gidMax", nullable(Int)), input("service", String),
        output("record", Object), output("incomplete", nullable(Bool)));
constexpr auto memberships_doc = symbol_comment("Lists which users are members of which groups.");
// A reply holds a single pair of user and group, so a user who is in three groups takes three
// replies.
constexpr auto GetMemberships = method_supports_more("GetMemberships", input("userName", nullable(String)),
                                                     input("groupName", nullable(String)), input("service", String),
                                                     output("userName", String), output("groupName", String));
constexpr auto no_record_doc = symbol_comment("No record matches.");
constexpr auto NoRecordFound = error("NoRecordFound");
constexpr auto bad_service_doc = symbol_comment("The service named is not the one asked.");
constexpr auto BadService = error("BadService");
constexpr auto not_available_doc = symbol_comment("The service cannot answer now.");
constexpr auto ServiceNotAvailable = error("ServiceNotAvailable");
constexpr auto conflicting_doc = symbol_comment("Records of the name and of the ID differ.");
// For example, a call gives UID 1000 and a user name whose record has UID 1001.
constexpr auto ConflictingRecordFound = error("ConflictingRecordFound");
constexpr auto non_matching_doc = symbol_comment("A record was found but does not match the filter.");
// For example, UID 1000 is asked for with uidMin 2000: the record exists, so NoRecordFound would
// mislead.
constexpr auto NonMatchingRecordFound = error("NonMatchingRecordFound");
constexpr auto no_enumeration_doc = symbol_comment("The service cannot list its records.");
constexpr auto EnumerationNotSupported = error("EnumerationNotSupported");

} // namespace

// The order ties each doc constant to the symbol after it, so the pairs must be moved together.
VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_UserDatabase, "io.vexmora.UserDatabase", user_doc, GetUserRecord,
                         group_doc, GetGroupRecord, memberships_doc, GetMemberships, no_record_doc, NoRecordFound,
                         bad_service_doc, BadService, not_available_doc, ServiceNotAvailable, conflicting_doc,
                         ConflictingRecordFound, non_matching_doc, NonMatchingRecordFound, no_enumeration_doc,
                         EnumerationNotSupported);
