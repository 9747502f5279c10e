// The interface of the network service: link states, LLDP neighbors and persistent storage.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

// Declares what clients can ask of the network service and the shape of its replies. LLDP replies
// nest two levels, neighbors within interfaces, and those types are built bottom up because
// named() needs its type already defined. In GetStates only OnlineState may be null.
constexpr auto GetStates = method("GetStates", output("AddressState", String), output("IPv4AddressState", String),
                                  output("IPv6AddressState", String), output("CarrierState", String),
                                  output("OnlineState", nullable(String)), output("OperationalState", String));
constexpr auto GetNamespaceId =
        method("GetNamespaceId", output("NamespaceId", Int), output("NamespaceNSID", nullable(Int)));
// Chassis and port IDs come in two forms: the Raw arrays are required and hold integers, while the
// text forms may be null.
constexpr auto LLDPNeighbor =
        struct_type("LLDPNeighbor", member("ChassisID", nullable(String)), member("RawChassisID", array(Int)),
                    member("PortID", nullable(String)), member("RawPortID", array(Int)),
                    member("PortDescription", nullable(String)), member("SystemName", nullable(String)),
                    member("SystemDescription", nullable(String)), member("EnabledCapabilities", nullable(Int)));
constexpr auto LLDPNeighborsByInterface = struct_type(
        "LLDPNeighborsByInterface", member("InterfaceIndex", Int), member("InterfaceName", String),
        member("InterfaceAlternativeNames", nullable(array(String))), member("Neighbors", array(named(LLDPNeighbor))));
// Both inputs are optional and the declaration does not make them exclude each other, so an
// implementation has to cope with both, one or none.
constexpr auto GetLLDPNeighbors =
        method("GetLLDPNeighbors", input("InterfaceIndex", nullable(Int)), input("InterfaceName", nullable(String)),
               output("Neighbors", array(named(LLDPNeighborsByInterface))));
constexpr auto SetPersistentStorage = method("SetPersistentStorage", input("Ready", Bool));
constexpr auto StorageReadOnly = error("StorageReadOnly");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_Network, "io.vexmora.Network", GetStates, GetNamespaceId,
                         GetLLDPNeighbors, SetPersistentStorage, LLDPNeighbor, LLDPNeighborsByInterface,
                         StorageReadOnly);
