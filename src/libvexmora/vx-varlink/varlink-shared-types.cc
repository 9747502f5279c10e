// The record types that several interfaces share: each is one object, listed by every interface that
// uses it and linked from every field that names it.
#include "varlink-idl-define.h"

using namespace varlink_define;

// Defines record types as objects with external names, so that interface files can refer to them
// without declaring them again. ControlGroup is used by the OOM interface, ResourceKey and
// ResourceRecord by the two resolver interfaces. An interface that uses one also puts it in its
// own symbol list, along with the types it refers to in turn. A change to a member here therefore
// changes all the interfaces that list the type.
VARLINK_DEFINE_SHARED_TYPE(vl_type_ControlGroup, "ControlGroup", member("mode", String), member("path", String),
                           member("property", String), member("limit", nullable(Int)),
                           member("duration", nullable(Int)));

// The boot ID is written as 32 hexadecimal digits, as every 128-bit ID travels in JSON.
VARLINK_DEFINE_SHARED_TYPE(vl_type_ProcessId, "ProcessId", comment("The numeric process ID."), member("pid", Int),
                           comment("The inode number of the process's pidfd, where the kernel has one."),
                           member("pidfdId", nullable(Int)),
                           comment("The boot the process ID and the pidfd inode number belong to."),
                           member("bootId", nullable(String)));

VARLINK_DEFINE_SHARED_TYPE(vl_type_Timestamp, "Timestamp",
                           comment("Microseconds since the epoch on the realtime clock."),
                           member("realtime", nullable(Int)),
                           comment("Microseconds since boot on the monotonic clock."),
                           member("monotonic", nullable(Int)));

// The three members together say what a DNS question asks: class 1, type 28 and a name ask for the
// IPv6 addresses of that name on the Internet class.
VARLINK_DEFINE_SHARED_TYPE(vl_type_ResourceKey, "ResourceKey", comment("The DNS class, as a number."),
                           member("class", Int), comment("The DNS resource record type, as a number."),
                           member("type", Int), comment("The domain name."), member("name", String));

// One flat type covers the data of many DNS record types, so only key is required and a reader has
// to go by key.type to know which members to expect. An SRV record, for example, has a priority,
// weight, port and target name, and nothing for the fingerprint or signature members. The
// top-level name belongs to the record's data, while the name it is filed under is in key.
// naptrFlags is text and therefore separate from the integer flags. The _definition form works
// because ResourceKey is defined above in this file, so that order must stay.
VARLINK_DEFINE_SHARED_TYPE(
        vl_type_ResourceRecord, "ResourceRecord", member("key", named(vl_type_ResourceKey_definition)),
        member("priority", nullable(Int)), member("weight", nullable(Int)), member("port", nullable(Int)),
        member("name", nullable(String)), member("cpu", nullable(String)), member("os", nullable(String)),
        member("items", nullable(array(String))), member("address", nullable(array(Int))),
        member("mname", nullable(String)), member("rname", nullable(String)), member("serial", nullable(Int)),
        member("refresh", nullable(Int)), member("expire", nullable(Int)), member("minimum", nullable(Int)),
        member("exchange", nullable(String)), member("version", nullable(Int)), member("size", nullable(Int)),
        member("horiz_pre", nullable(Int)), member("vert_pre", nullable(Int)), member("latitude", nullable(Int)),
        member("longitude", nullable(Int)), member("altitude", nullable(Int)), member("keyTag", nullable(Int)),
        member("algorithm", nullable(Int)), member("digestType", nullable(Int)), member("digest", nullable(String)),
        member("fptype", nullable(Int)), member("fingerprint", nullable(String)), member("flags", nullable(Int)),
        member("protocol", nullable(Int)), member("dnskey", nullable(String)), member("signer", nullable(String)),
        member("typeCovered", nullable(Int)), member("labels", nullable(Int)), member("originalTtl", nullable(Int)),
        member("expiration", nullable(Int)), member("inception", nullable(Int)), member("signature", nullable(String)),
        member("nextDomain", nullable(String)), member("types", nullable(array(Int))),
        member("iterations", nullable(Int)), member("salt", nullable(String)), member("hash", nullable(String)),
        member("certUsage", nullable(Int)), member("selector", nullable(Int)), member("matchingType", nullable(Int)),
        member("data", nullable(String)), member("tag", nullable(String)), member("value", nullable(String)),
        member("target", nullable(String)), member("svcparams", nullable(Object)), member("order", nullable(Int)),
        member("preference", nullable(Int)), member("naptrFlags", nullable(String)),
        member("services", nullable(String)), member("regexp", nullable(String)),
        member("replacement", nullable(String)));
