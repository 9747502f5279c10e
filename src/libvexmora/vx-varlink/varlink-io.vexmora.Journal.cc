// The interface of the journal service's maintenance calls.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto Synchronize = method("Synchronize");
constexpr auto Rotate = method("Rotate");
constexpr auto FlushToVar = method("FlushToVar");
constexpr auto RelinquishVar = method("RelinquishVar");
constexpr auto NotSupportedByNamespaces = error("NotSupportedByNamespaces");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_Journal, "io.vexmora.Journal", Synchronize, Rotate, FlushToVar,
                         RelinquishVar, NotSupportedByNamespaces);
