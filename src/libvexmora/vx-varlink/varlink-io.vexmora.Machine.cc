// The interface of the machine registry: containers and virtual machines known to the host.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto ProcessId = named("ProcessId", vl_type_ProcessId);
constexpr auto Timestamp = named("Timestamp", vl_type_Timestamp);

constexpr auto about =
        interface_comment("Registers, lists and controls the containers and virtual machines of the host.");

constexpr auto acquire_doc = symbol_comment("Whether to gather further data about a machine, which takes time.");
constexpr auto AcquireMetadata = enum_type("AcquireMetadata", comment("Only what is known already."), value("no"),
                                           comment("Everything, failing if something is unavailable."), value("yes"),
                                           comment("Everything that can be had."), value("graceful"));

constexpr auto address_doc = symbol_comment("An IP address of a machine.");
constexpr auto Address =
        struct_type("Address", comment("The interface index inside the machine."), member("ifindex", nullable(Int)),
                    comment("AF_INET or AF_INET6."), member("family", Int),
                    comment("The address, one byte per element."), member("address", array(Int)));

constexpr auto register_doc = symbol_comment("Registers a machine.");
constexpr auto Register =
        method("Register", comment("The machine's name."), input("name", String), comment("The machine's 128-bit ID."),
               input("id", nullable(String)), comment("The service that runs the machine."),
               input("service", nullable(String)), comment("\"container\" or \"vm\"."), input("class", String),
               comment("The PID of the machine's leader."), input("leader", nullable(Int)),
               comment("The leader as a process reference."), input("leaderProcessId", nullable(ProcessId)),
               comment("The machine's root directory on the host."), input("rootDirectory", nullable(String)),
               comment("The network interfaces of the machine on the host."), input("ifIndices", nullable(array(Int))),
               comment("The machine's AF_VSOCK context ID."), input("vSockCid", nullable(Int)),
               comment("Where the machine's SSH server is reached."), input("sshAddress", nullable(String)),
               comment("The key to log in over SSH with."), input("sshPrivateKeyPath", nullable(String)),
               comment("Whether to put the machine in a unit of its own."), input("allocateUnit", nullable(Bool)),
               comment("Whether the caller may be asked to authenticate."),
               input("allowInteractiveAuthentication", nullable(Bool)));

constexpr auto unregister_doc = symbol_comment("Forgets a machine without stopping it.");
constexpr auto Unregister = method("Unregister", comment("The machine's name."), input("name", nullable(String)),
                                   comment("A process of the machine."), input("pid", nullable(ProcessId)),
                                   input("allowInteractiveAuthentication", nullable(Bool)));

constexpr auto terminate_doc = symbol_comment("Stops a machine.");
constexpr auto Terminate = method("Terminate", comment("The machine's name."), input("name", nullable(String)),
                                  comment("A process of the machine."), input("pid", nullable(ProcessId)),
                                  input("allowInteractiveAuthentication", nullable(Bool)));

constexpr auto kill_doc = symbol_comment("Sends a signal to processes of a machine.");
constexpr auto Kill = method("Kill", comment("The machine's name."), input("name", nullable(String)),
                             comment("A process of the machine."), input("pid", nullable(ProcessId)),
                             input("allowInteractiveAuthentication", nullable(Bool)), comment("\"leader\" or \"all\"."),
                             input("whom", nullable(String)), comment("The signal's number."), input("signal", Int));

constexpr auto list_doc = symbol_comment("Lists the machines, or the one given, one per reply.");
constexpr auto List = method_supports_more(
        "List", input("name", nullable(String)), input("pid", nullable(ProcessId)),
        input("allowInteractiveAuthentication", nullable(Bool)), comment("Whether to gather further data."),
        input("acquireMetadata", nullable(named(AcquireMetadata))), comment("The machine's name."),
        output("name", String), comment("The machine's 128-bit ID."), output("id", nullable(String)),
        comment("The service that runs the machine."), output("service", nullable(String)),
        comment("\"container\" or \"vm\"."), output("class", String), comment("The machine's leader."),
        output("leader", nullable(ProcessId)), comment("The machine's root directory on the host."),
        output("rootDirectory", nullable(String)), comment("The machine's unit."), output("unit", nullable(String)),
        comment("When the machine was registered."), output("timestamp", nullable(Timestamp)),
        comment("The machine's AF_VSOCK context ID."), output("vSockCid", nullable(Int)),
        comment("Where the machine's SSH server is reached."), output("sshAddress", nullable(String)),
        comment("The key to log in over SSH with."), output("sshPrivateKeyPath", nullable(String)),
        comment("The machine's IP addresses."), output("addresses", nullable(array(named(Address)))),
        comment("The machine's os-release fields, as KEY=VALUE."), output("OSRelease", nullable(array(String))),
        comment("The first host UID of the machine's user namespace."), output("UIDShift", nullable(Int)));

constexpr auto open_mode_doc = symbol_comment("What to open in a machine.");
constexpr auto MachineOpenMode =
        enum_type("MachineOpenMode", comment("A terminal running a program."), value("tty"), comment("A login prompt."),
                  value("login"), comment("A shell of a user."), value("shell"));

constexpr auto open_doc = symbol_comment("Opens a terminal in a machine and hands it to the caller.");
constexpr auto Open =
        method("Open", input("name", nullable(String)), input("pid", nullable(ProcessId)),
               input("allowInteractiveAuthentication", nullable(Bool)), comment("What to open."),
               input("mode", named(MachineOpenMode)), comment("The user to run as."), input("user", nullable(String)),
               comment("The program to run."), input("path", nullable(String)), comment("Its arguments."),
               input("args", nullable(array(String))), comment("Its environment, as KEY=VALUE."),
               input("environment", nullable(array(String))), comment("The terminal's descriptor, by index."),
               output("ptyFileDescriptor", Int), comment("The terminal's path."), output("ptyPath", String));

constexpr auto no_machine_doc = symbol_comment("No machine of that name or process.");
constexpr auto NoSuchMachine = error("NoSuchMachine");
constexpr auto exists_doc = symbol_comment("A machine of that name is registered already.");
constexpr auto MachineExists = error("MachineExists");
constexpr auto no_networking_doc = symbol_comment("The machine shares the host's network.");
constexpr auto NoPrivateNetworking = error("NoPrivateNetworking");
constexpr auto no_os_release_doc = symbol_comment("The machine has no os-release file.");
constexpr auto NoOSReleaseInformation = error("NoOSReleaseInformation");
constexpr auto no_uid_shift_doc = symbol_comment("The machine has no UID shift.");
constexpr auto NoUIDShift = error("NoUIDShift");
constexpr auto not_available_doc = symbol_comment("The operation is not available for this machine.");
constexpr auto NotAvailable = error("NotAvailable");
constexpr auto not_supported_doc = symbol_comment("The operation is not supported for this class of machine.");
constexpr auto NotSupported = error("NotSupported");
constexpr auto no_ipc_doc = symbol_comment("The machine cannot be reached by the host's IPC.");
constexpr auto NoIPC = error("NoIPC");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_Machine, "io.vexmora.Machine", about, vl_type_ProcessId,
                         vl_type_Timestamp, acquire_doc, AcquireMetadata, address_doc, Address, register_doc, Register,
                         unregister_doc, Unregister, terminate_doc, Terminate, kill_doc, Kill, list_doc, List,
                         open_mode_doc, MachineOpenMode, open_doc, Open, no_machine_doc, NoSuchMachine, exists_doc,
                         MachineExists, no_networking_doc, NoPrivateNetworking, no_os_release_doc,
                         NoOSReleaseInformation, no_uid_shift_doc, NoUIDShift, not_available_doc, NotAvailable,
                         not_supported_doc, NotSupported, no_ipc_doc, NoIPC);
