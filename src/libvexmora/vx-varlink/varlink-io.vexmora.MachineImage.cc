// The interface of the machine images kept on the host.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto about = interface_comment("Lists, changes, copies and removes the host's machine images.");

constexpr auto acquire_doc = symbol_comment("Whether to gather further data about an image, which takes time.");
constexpr auto AcquireMetadata = enum_type("AcquireMetadata", comment("Only what is known already."), value("no"),
                                           comment("Everything, failing if something is unavailable."), value("yes"),
                                           comment("Everything that can be had."), value("graceful"));

constexpr auto list_doc = symbol_comment("Lists the images, or the one given, one per reply.");
constexpr auto List = method_supports_more(
        "List", comment("The image's name."), input("name", nullable(String)),
        comment("Whether to gather further data."), input("acquireMetadata", nullable(named(AcquireMetadata))),
        comment("Whether the caller may be asked to authenticate."),
        input("allowInteractiveAuthentication", nullable(Bool)), comment("The image's name."), output("name", String),
        comment("Where the image is."), output("path", nullable(String)),
        comment("\"directory\", \"subvolume\", \"raw\" or \"block\"."), output("type", String),
        comment("What the image is for."), output("class", String), comment("Whether the image is read-only."),
        output("readOnly", Bool), comment("When it was made, in microseconds since the epoch."),
        output("creationTimestamp", nullable(Int)), comment("When it was changed, in microseconds since the epoch."),
        output("modificationTimestamp", nullable(Int)), comment("The bytes it takes."), output("usage", nullable(Int)),
        comment("The bytes it alone takes."), output("usageExclusive", nullable(Int)),
        comment("The most bytes it may take."), output("limit", nullable(Int)),
        comment("The most bytes it alone may take."), output("limitExclusive", nullable(Int)),
        comment("The host name inside the image."), output("hostname", nullable(String)),
        comment("The machine ID inside the image."), output("machineId", nullable(String)),
        comment("The machine-info fields inside the image, as KEY=VALUE."),
        output("machineInfo", nullable(array(String))),
        comment("The os-release fields inside the image, as KEY=VALUE."), output("OSRelease", nullable(array(String))));

constexpr auto update_doc = symbol_comment("Renames an image, or changes its flags or limit.");
constexpr auto Update = method("Update", comment("The image's name."), input("name", String),
                               comment("Whether the caller may be asked to authenticate."),
                               input("allowInteractiveAuthentication", nullable(Bool)), comment("A new name."),
                               input("newName", nullable(String)), comment("Whether to make it read-only."),
                               input("readOnly", nullable(Bool)), comment("The most bytes it may take."),
                               input("limit", nullable(Int)));

constexpr auto clone_doc = symbol_comment("Copies an image.");
constexpr auto Clone = method("Clone", comment("The image's name."), input("name", String),
                              comment("Whether the caller may be asked to authenticate."),
                              input("allowInteractiveAuthentication", nullable(Bool)), comment("The copy's name."),
                              input("newName", String), comment("Whether to make the copy read-only."),
                              input("readOnly", nullable(Bool)));

constexpr auto remove_doc = symbol_comment("Removes an image.");
constexpr auto Remove = method("Remove", comment("The image's name."), input("name", String),
                               input("allowInteractiveAuthentication", nullable(Bool)));

constexpr auto no_image_doc = symbol_comment("No image of that name.");
constexpr auto NoSuchImage = error("NoSuchImage");
constexpr auto too_many_doc = symbol_comment("Too many operations run at once.");
constexpr auto TooManyOperations = error("TooManyOperations");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_MachineImage, "io.vexmora.MachineImage", about, acquire_doc,
                         AcquireMetadata, list_doc, List, update_doc, Update, clone_doc, Clone, remove_doc, Remove,
                         no_image_doc, NoSuchImage, too_many_doc, TooManyOperations);
