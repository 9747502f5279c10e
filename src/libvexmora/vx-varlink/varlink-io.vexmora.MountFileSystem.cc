// The interface of mounting the file systems of a disk image for an unprivileged caller.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto about = interface_comment("Mounts the partitions of a disk image and hands the mounts to the caller.");

constexpr auto PartitionDesignator =
        enum_type("PartitionDesignator", value("root"), value("usr"), value("home"), value("srv"), value("esp"),
                  value("xbootldr"), value("swap"), value("root_verity"), value("usr_verity"), value("root_verity_sig"),
                  value("usr_verity_sig"), value("tmp"), value("var"));

constexpr auto PartitionInfo =
        struct_type("PartitionInfo", member("designator", String), member("writable", Bool),
                    member("growFileSystem", Bool), member("partitionNumber", nullable(Int)),
                    member("architecture", nullable(String)), member("partitionUuid", nullable(String)),
                    member("fileSystemType", String), member("partitionLabel", nullable(String)), member("size", Int),
                    member("offset", Int), member("mountFileDescriptor", Int));

constexpr auto MountImage = method(
        "MountImage", input("imageFileDescriptor", Int), input("userNamespaceFileDescriptor", nullable(Int)),
        input("readOnly", nullable(Bool)), input("growFileSystems", nullable(Bool)),
        input("password", nullable(String)), input("imagePolicy", nullable(String)),
        input("allowInteractiveAuthentication", nullable(Bool)), output("partitions", array(named(PartitionInfo))),
        output("imagePolicy", String), output("imageSize", Int), output("sectorSize", Int),
        output("imageName", nullable(String)), output("imageUuid", nullable(String)));

constexpr auto IncompatibleImage = error("IncompatibleImage");
constexpr auto MultipleRootPartitionsFound = error("MultipleRootPartitionsFound");
constexpr auto RootPartitionNotFound = error("RootPartitionNotFound");
constexpr auto DeniedByImagePolicy = error("DeniedByImagePolicy");
constexpr auto KeyNotFound = error("KeyNotFound");
constexpr auto VerityFailure = error("VerityFailure");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_MountFileSystem, "io.vexmora.MountFileSystem", about,
                         PartitionDesignator, PartitionInfo, MountImage, IncompatibleImage, MultipleRootPartitionsFound,
                         RootPartitionNotFound, DeniedByImagePolicy, KeyNotFound, VerityFailure);
