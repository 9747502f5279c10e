// The interface on which the OOM service is told about control groups under managed OOM handling.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto ReportManagedOOMCGroups =
        method("ReportManagedOOMCGroups", input("cgroups", array(named("ControlGroup", vl_type_ControlGroup))));

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_oom, "io.vexmora.oom", ReportManagedOOMCGroups, vl_type_ControlGroup);
