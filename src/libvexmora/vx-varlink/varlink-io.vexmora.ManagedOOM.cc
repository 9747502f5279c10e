// The interface on which the service manager hands out the control groups under managed OOM handling.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto SubscribeManagedOOMCGroups = method_supports_more(
        "SubscribeManagedOOMCGroups", output("cgroups", array(named("ControlGroup", vl_type_ControlGroup))));
constexpr auto SubscriptionTaken = error("SubscriptionTaken");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_ManagedOOM, "io.vexmora.ManagedOOM", SubscribeManagedOOMCGroups,
                         vl_type_ControlGroup, SubscriptionTaken);
