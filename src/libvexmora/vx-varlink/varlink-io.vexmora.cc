// The errors that every varlink connection may report about itself.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

// Names the failures of the connection or the call itself, apart from the errors of single
// interfaces. Only System carries data, the errno, which tells one system failure from another.
constexpr auto Disconnected = error("Disconnected");
constexpr auto TimedOut = error("TimedOut");
constexpr auto Protocol = error("Protocol");
constexpr auto System = error("System", member("errno", Int));
constexpr auto InteractiveAuthenticationRequired = error("InteractiveAuthenticationRequired");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora, "io.vexmora", Disconnected, TimedOut, Protocol, System,
                         InteractiveAuthenticationRequired);
