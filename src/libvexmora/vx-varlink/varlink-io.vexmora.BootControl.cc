// The interface of the boot-loader entries and the reboot-into-firmware switch.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto about = interface_comment("Boot-loader entries and the firmware's boot settings.");

constexpr auto entry_type_doc = symbol_comment("Where a boot-loader entry comes from.");
constexpr auto BootEntryType =
        enum_type("BootEntryType", comment("A boot-loader entry file."), value("type1"),
                  comment("A unified kernel image."), value("type2"), comment("Reported by the boot loader itself."),
                  value("loader"), comment("Found automatically by the boot loader."), value("auto"));

constexpr auto entry_doc = symbol_comment("One boot-loader entry.");
constexpr auto BootEntry = struct_type(
        "BootEntry", comment("What kind of entry this is."), member("type", named(BootEntryType)),
        comment("The entry's identifier."), member("id", nullable(String)),
        comment("The file the entry was read from."), member("path", nullable(String)),
        member("root", nullable(String)), comment("The title to show."), member("title", nullable(String)),
        member("showTitle", nullable(String)), member("sortKey", nullable(String)), member("version", nullable(String)),
        member("machineId", nullable(String)), member("architecture", nullable(String)),
        member("options", nullable(String)), member("linux", nullable(String)), member("efi", nullable(String)),
        member("initrd", nullable(array(String))), member("devicetree", nullable(String)),
        member("devicetreeOverlay", nullable(array(String))),
        comment("Whether the boot loader reported this entry as well."), member("isReported", Bool),
        member("triesLeft", nullable(Int)), member("triesDone", nullable(Int)),
        comment("Whether this is the entry booted by default."), member("isDefault", nullable(Bool)),
        member("isSelected", nullable(Bool)));

constexpr auto list_doc = symbol_comment("Lists the boot-loader entries, one per reply.");
constexpr auto ListBootEntries =
        method_requires_more("ListBootEntries", comment("One entry."), output("entry", nullable(named(BootEntry))));
constexpr auto set_firmware_doc = symbol_comment("Asks the firmware to show its setup at the next boot.");
constexpr auto SetRebootToFirmware =
        method("SetRebootToFirmware", comment("Whether to enter the setup."), input("state", Bool));
constexpr auto get_firmware_doc = symbol_comment("Tells whether the next boot enters the firmware's setup.");
constexpr auto GetRebootToFirmware =
        method("GetRebootToFirmware", comment("Whether the setup is entered."), output("state", Bool));
constexpr auto not_supported_doc = symbol_comment("The firmware cannot be asked to enter its setup.");
constexpr auto RebootToFirmwareNotSupported = error("RebootToFirmwareNotSupported");
constexpr auto no_entry_doc = symbol_comment("No boot-loader entry matches.");
constexpr auto NoSuchBootEntry = error("NoSuchBootEntry");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_BootControl, "io.vexmora.BootControl", about, entry_type_doc,
                         BootEntryType, entry_doc, BootEntry, list_doc, ListBootEntries, set_firmware_doc,
                         SetRebootToFirmware, get_firmware_doc, GetRebootToFirmware, not_supported_doc,
                         RebootToFirmwareNotSupported, no_entry_doc, NoSuchBootEntry);
