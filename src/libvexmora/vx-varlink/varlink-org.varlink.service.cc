// The generic interface that every varlink service implements.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

// Declares how a client finds out what a service is and which interfaces it offers, and the
// general errors for calls that cannot be carried out. A client can take a name from the
// interfaces array of GetInfo and pass it to GetInterfaceDescription. Four errors repeat the
// offending name, so that the caller sees what was rejected.
constexpr auto GetInfo = method("GetInfo", output("vendor", String), output("product", String),
                                output("version", String), output("url", String), output("interfaces", array(String)));
constexpr auto GetInterfaceDescription =
        method("GetInterfaceDescription", input("interface", String), output("description", String));
constexpr auto InterfaceNotFound = error("InterfaceNotFound", member("interface", String));
constexpr auto MethodNotFound = error("MethodNotFound", member("method", String));
constexpr auto MethodNotImplemented = error("MethodNotImplemented", member("method", String));
constexpr auto InvalidParameter = error("InvalidParameter", member("parameter", String));
constexpr auto PermissionDenied = error("PermissionDenied");
// This fits methods declared with method_requires_more, when the call did not ask for more
// replies.
constexpr auto ExpectedMore = error("ExpectedMore");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_org_varlink_service, "org.varlink.service", GetInfo, GetInterfaceDescription,
                         InterfaceNotFound, MethodNotFound, MethodNotImplemented, InvalidParameter, PermissionDenied,
                         ExpectedMore);
