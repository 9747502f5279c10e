// The interface of user namespaces with UID ranges allocated to unprivileged callers.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

// Declares the wire contract for giving a user namespace a UID range and then mounts, control
// groups and network interfaces. The constants only describe inputs, outputs and errors; the macro
// at the end gathers them into the one object that other files can refer to. Namespaces, mounts
// and control groups are passed as file descriptor fields typed Int. Such a number means nothing
// in another process by itself, so the descriptor has to travel beside the message.
constexpr auto AllocateUserRange = method("AllocateUserRange", input("name", String), input("size", Int),
                                          input("target", nullable(Int)), input("userNamespaceFileDescriptor", Int));
constexpr auto RegisterUserNamespace =
        method("RegisterUserNamespace", input("name", String), input("userNamespaceFileDescriptor", Int));
constexpr auto AddMountToUserNamespace =
        method("AddMountToUserNamespace", input("userNamespaceFileDescriptor", Int), input("mountFileDescriptor", Int));
constexpr auto AddControlGroupToUserNamespace =
        method("AddControlGroupToUserNamespace", input("userNamespaceFileDescriptor", Int),
               input("controlGroupFileDescriptor", Int));
// namespaceInterfaceName stands on both sides: a caller may leave it null, yet the reply must name
// an interface. hostInterfaceName is output only, so a caller cannot choose it here.
constexpr auto AddNetworkToUserNamespace =
        method("AddNetworkToUserNamespace", input("userNamespaceFileDescriptor", Int),
               input("networkNamespaceFileDescriptor", Int), input("namespaceInterfaceName", nullable(String)),
               input("mode", String), output("hostInterfaceName", String), output("namespaceInterfaceName", String));
constexpr auto UserNamespaceInterfaceNotSupported = error("UserNamespaceInterfaceNotSupported");
constexpr auto NameExists = error("NameExists");
constexpr auto UserNamespaceExists = error("UserNamespaceExists");
constexpr auto DynamicRangeUnavailable = error("DynamicRangeUnavailable");
constexpr auto NoDynamicRange = error("NoDynamicRange");
constexpr auto UserNamespaceNotRegistered = error("UserNamespaceNotRegistered");
constexpr auto UserNamespaceWithoutUserRange = error("UserNamespaceWithoutUserRange");
constexpr auto TooManyControlGroups = error("TooManyControlGroups");
constexpr auto ControlGroupAlreadyAdded = error("ControlGroupAlreadyAdded");

} // namespace

// A constant left out of this list would still be valid C++, but it would not be part of the
// interface.
VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_NamespaceResource, "io.vexmora.NamespaceResource", AllocateUserRange,
                         RegisterUserNamespace, AddMountToUserNamespace, AddControlGroupToUserNamespace,
                         AddNetworkToUserNamespace, UserNamespaceInterfaceNotSupported, NameExists, UserNamespaceExists,
                         DynamicRangeUnavailable, NoDynamicRange, UserNamespaceNotRegistered,
                         UserNamespaceWithoutUserRange, TooManyControlGroups, ControlGroupAlreadyAdded);
