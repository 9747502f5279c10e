// The interface of merging extension images over /usr, /opt and /etc.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

// Declares the calls that merge, unmerge, refresh and list extension images. The two enumerations
// limit class and type to fixed words, and have to be wrapped in named() where a field uses them.
// Merge and Refresh take the same options; Unmerge has no force or noexec.
constexpr auto ImageClass = enum_type("ImageClass", value("layerpack"), value("etcpack"));
constexpr auto ImageType = enum_type("ImageType", value("directory"), value("subvolume"), value("raw"), value("block"));
constexpr auto Merge = method("Merge", input("class", nullable(named(ImageClass))), input("force", nullable(Bool)),
                              input("noReload", nullable(Bool)), input("noexec", nullable(Bool)));
constexpr auto Unmerge =
        method("Unmerge", input("class", nullable(named(ImageClass))), input("noReload", nullable(Bool)));
constexpr auto Refresh = method("Refresh", input("class", nullable(named(ImageClass))), input("force", nullable(Bool)),
                                input("noReload", nullable(Bool)), input("noexec", nullable(Bool)));
// One reply describes one image, so the caller has to accept several. The input class and the
// output Class are different keys, told apart by case alone. Sizes and timestamps are nullable, so
// a reader must not take a missing value for 0.
constexpr auto List =
        method_requires_more("List", input("class", nullable(named(ImageClass))), output("Class", named(ImageClass)),
                             output("Type", named(ImageType)), output("Name", String), output("Path", nullable(String)),
                             output("ReadOnly", Bool), output("CreationTimestamp", nullable(Int)),
                             output("ModificationTimestamp", nullable(Int)), output("Usage", nullable(Int)),
                             output("UsageExclusive", nullable(Int)), output("Limit", nullable(Int)),
                             output("LimitExclusive", nullable(Int)));
constexpr auto NoImagesFound = error("NoImagesFound");
// hierarchy tells the caller which directory tree was found merged already.
constexpr auto AlreadyMerged = error("AlreadyMerged", member("hierarchy", String));

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_layerpack, "io.vexmora.layerpack", ImageClass, ImageType, Merge,
                         Unmerge, Refresh, List, NoImagesFound, AlreadyMerged);
