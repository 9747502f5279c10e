// The interface of the host's names and the description of the machine.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto about = interface_comment("The host name and what is known about the machine and its system.");

constexpr auto Describe = method(
        "Describe", input("allowInteractiveAuthentication", nullable(Bool)), output("Hostname", String),
        output("StaticHostname", nullable(String)), output("PrettyHostname", nullable(String)),
        output("DefaultHostname", nullable(String)), output("HostnameSource", String),
        output("IconName", nullable(String)), output("Chassis", nullable(String)),
        output("Deployment", nullable(String)), output("Location", nullable(String)), output("KernelName", String),
        output("KernelRelease", String), output("KernelVersion", String),
        output("OperatingSystemPrettyName", nullable(String)), output("OperatingSystemCPEName", nullable(String)),
        output("OperatingSystemHomeURL", nullable(String)), output("OperatingSystemSupportEnd", nullable(Int)),
        output("OperatingSystemReleaseData", nullable(array(String))),
        output("MachineInformationData", nullable(array(String))), output("HardwareVendor", nullable(String)),
        output("HardwareModel", nullable(String)), output("HardwareSerial", nullable(String)),
        output("FirmwareVersion", nullable(String)), output("FirmwareVendor", nullable(String)),
        output("FirmwareDate", nullable(Int)), output("MachineID", String), output("BootID", String),
        output("ProductUUID", nullable(String)), output("VSockCID", nullable(Int)));

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_Hostname, "io.vexmora.Hostname", about, Describe);
