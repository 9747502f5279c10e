// The firmware boot manager's variables on an efivarfs stand-in: boot options written and read back
// byte for byte, listing, the boot order, the firmware-setup request and its caches, GUID byte order
// and the TPM2 test.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi-api.h"
#include "efi-machine.h"
#include "efivars.h"
#include "files.h"
#include "log-capture.h"
#include "malloc-string.h"
#include "poisoned.h"
#include "vexmora/vx-id128.h"

namespace {

using vxtest::efi_variable_value;
using vxtest::on_efi_machine;
using vxtest::put_efi_variable;
using vxtest::utf16le;

// The names carry their vendor GUID, so a test can pass them to the variable helpers as they are
// or put EFIVARFS_PATH in front to get the file.
const std::string boot_order = EFI_GLOBAL_VARIABLE(BootOrder);
const std::string os_indications = EFI_GLOBAL_VARIABLE(OsIndications);
const std::string os_indications_supported = EFI_GLOBAL_VARIABLE(OsIndicationsSupported);

// The digits go in unchecked, so the listing test can also build names that are no boot options,
// such as Boot001 or Boot0G01 followed by the GUID.
std::string boot_variable(const char *digits) {
        return std::string("Boot") + digits + "-" EFI_GLOBAL_VARIABLE_STR;
}

// Shifts the value instead of copying its memory, so the bytes come out lowest first on a host of
// either byte order. The type sets the width: le<uint16_t>(0x1A) is 1A 00, le<uint32_t>(1) is 01
// 00 00 00. It must be an integer of at most 8 bytes, the width of the shifted type.
template <class T>
std::string le(T v) {
        std::string s;
        for (size_t i = 0; i < sizeof v; i++)
                s += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
        return s;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that has a result.
vx_id128_t id(const char *s) {
        vx_id128_t i;
        EXPECT_EQ(vx_id128_from_string(s, &i), 0);
        return i;
}

// The GPT partition type of Linux data, in both byte orders.
constexpr const char *uuid_text = "0fc63daf-8483-4772-8e79-3d69d8477de4";
// The first three fields are stored lowest byte first, 0fc63daf as AF 3D C6 0F, 8483 as 83 84 and
// 4772 as 72 47. The last eight bytes keep the order of the text.
const std::string guid_bytes("\xaf\x3d\xc6\x0f\x83\x84\x72\x47\x8e\x79\x3d\x69\xd8\x47\x7d\xe4", 16);

// A device path node is type, subtype, a 16-bit length and the body. The length counts the 4
// header bytes too: node(1, 1, "x") is 01 01 05 00 78, five bytes in all.
std::string node(uint8_t type, uint8_t subtype, const std::string &body) {
        return std::string{static_cast<char>(type), static_cast<char>(subtype)} + le<uint16_t>(body.size() + 4) + body;
}

// The body is partition number, start, size, 16 bytes of signature, format and signature type: 4 +
// 8 + 8 + 16 + 1 + 1 = 38 bytes, 42 with the header. Number 1, start 2048 and size 1000000 must
// match the arguments of the first efi_add_boot_option() call below, whose bytes are compared with
// this node.
std::string harddrive(uint8_t format = 2, uint8_t signature_type = 2, const std::string &guid = guid_bytes) {
        return node(4, 1,
                    le<uint32_t>(1) + le<uint64_t>(2048) + le<uint64_t>(1000000) + guid +
                            std::string{static_cast<char>(format), static_cast<char>(signature_type)});
}

// The view does not include a terminator, so the 0 unit is added by hand and counts towards the
// node length.
std::string file_path(std::u16string_view path) {
        return node(4, 4, utf16le(path) + std::string(2, '\0'));
}

// The explicit size keeps the final zero byte, which the constructor for C strings would drop.
const std::string end_node("\x7f\xff\x04\x00", 4);

// A boot option: attributes, the list length (that of list unless given), title and list.
std::string option(uint32_t attributes, std::u16string_view title, const std::string &list,
                   std::optional<uint16_t> list_length = std::nullopt) {
        // The attributes deduce uint32_t and take 4 bytes, so the title starts at offset 6. A
        // list_length that differs from the real size yields an option whose header disagrees with
        // its data; the decoding test uses this for lists that claim too much.
        return le(attributes) + le<uint16_t>(list_length.value_or(list.size())) + utf16le(title) +
               std::string(2, '\0') + list;
}

// Converts in both directions and checks the text form in between, so two conversions that merely
// undo each other's mistake would still fail.
TEST(EfiGuid, ByteOrder) {
        vx_id128_t i = efi_guid_to_id128(guid_bytes.data());
        char s[VX_ID128_UUID_STRING_MAX];
        EXPECT_STREQ(vx_id128_to_uuid_string(i, s), uuid_text);
        uint8_t back[16];
        efi_id128_to_guid(i, back);
        // The size of 16 makes this compare the whole GUID whatever bytes it holds.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(back), 16), guid_bytes);
}

// Checks the writer against bytes put together by the helpers above first, and then the reader
// against the writer. The round trip alone would not notice an error that both share.
TEST(EfiBootOption, WrittenBytesAndRoundTrip) {
        on_efi_machine([] {
                // 6 + 12 + 42 + 38 + 4 bytes, the device path list 84 of them.
                ASSERT_EQ(efi_add_boot_option(0x1A, "Linux", 1, 2048, 1000000, id(uuid_text), "/EFI/Linux/a.efi"), 0);
                // The path goes in with slashes and is stored with backslashes; the reader turns
                // them back, as the loop below expects.
                std::string expected = option(1, u"Linux", harddrive() + file_path(u"\\EFI\\Linux\\a.efi") + end_node);
                // Checks the helpers themselves before their output serves as the reference: 6
                // bytes of header, 12 of title (five units and the 0 unit) and 84 of list.
                ASSERT_EQ(expected.size(), 102u);
                EXPECT_EQ(efi_variable_value(boot_variable("001A")), expected);
                // An efivarfs file starts with 4 bytes of variable attributes, which
                // efi_variable_value() leaves out and the file size includes.
                EXPECT_EQ(vxtest::lstat_of(EFIVARFS_PATH + boot_variable("001A")).st_size, 4 + 102);

                // The second row has letters of two UTF-8 bytes and a character that needs a
                // surrogate pair in UTF-16; the third has an empty title, which is allowed.
                struct {
                        const char *title, *path;
                } const cases[] = {
                        {"Linux", "/EFI/Linux/a.efi"},
                        {"Über-Linux ü 🐧", "/EFI/Linux/größe.efi"},
                        {"", "/a"},
                };
                for (const auto &c : cases) {
                        vx_id128_t part = id("8c8f8eff-ac95-4770-814a-21994f2dbc8f");
                        // All rows use the number 0xBEEF, so from the second one on the write
                        // replaces an existing variable, with a shorter value in the last row.
                        ASSERT_EQ(efi_add_boot_option(0xBEEF, c.title, 3, 1, 2, part, c.path), 0) << c.title;
                        char *title = nullptr, *path = nullptr;
                        vx_id128_t uuid;
                        // Starts as the opposite of what is expected, so the check below passes
                        // only if the call stores a value.
                        bool active = false;
                        ASSERT_EQ(efi_get_boot_option(0xBEEF, &title, &uuid, &path, &active), 0) << c.title;
                        EXPECT_EQ(vxtest::take_string(title), c.title);
                        EXPECT_EQ(vxtest::take_string(path), c.path);
                        EXPECT_TRUE(vx_id128_equal(uuid, part)) << c.title;
                        EXPECT_TRUE(active);
                }
                // The title is UTF-16 in the firmware: "ü" is one unit, not two.
                ASSERT_EQ(efi_add_boot_option(0xBEEF, "ü", 3, 1, 2, VX_ID128_NULL, "/a"), 0);
                // Offset 6 skips the attributes and the list length. The four bytes are FC 00 for
                // the letter and 00 00 for the end of the title.
                EXPECT_EQ(efi_variable_value(boot_variable("BEEF")).substr(6, 4), utf16le(u"ü") + std::string(2, '\0'));

                // A lone lead byte and 0xFF are both invalid UTF-8. Each pair spoils one argument
                // and keeps the other good, so title and path are shown to be checked separately.
                for (auto [title, path] : {std::pair{"\xc3", "/a"}, std::pair{"a", "/\xff"}})
                        EXPECT_EQ(efi_add_boot_option(0xBEEF, title, 3, 1, 2, VX_ID128_NULL, path), -EINVAL);
                // The list length is 16-bit: a path that does not fit is refused, not cut short.
                EXPECT_EQ(efi_add_boot_option(0xBEEF, "x", 3, 1, 2, VX_ID128_NULL, std::string(40000, 'p').c_str()),
                          -EINVAL);

                EXPECT_EQ(efi_remove_boot_option(0xBEEF), 0);
                EXPECT_FALSE(vxtest::exists(EFIVARFS_PATH + boot_variable("BEEF")));
                // All four outputs may be null; the result then just tells whether the option can
                // be read.
                EXPECT_EQ(efi_get_boot_option(0xBEEF, nullptr, nullptr, nullptr, nullptr), -ENOENT);
        });
}

// Two kinds of damage are told apart. A fault in the header, the title or the list length fails
// the whole call, while a bad node inside the list costs just the fields it would have given: the
// title and the active flag are still returned with 0.
TEST(EfiBootOption, Decoding) {
        const std::string shim = file_path(u"\\EFI\\BOOT\\BOOTAA64.EFI");
        // In the row of the node longer than the list, the header of shim claims 50 bytes while
        // the list has 6. The 30-byte partition node is a valid header with 26 of the 38 body
        // bytes. The odd node has 5 bytes, so the file path after it starts at an odd offset and
        // must still be decoded.
        struct {
                const char *what;
                std::string value;
                int r;
                // A null pointer means the option does not have that field. Rows that expect an
                // error leave these unset, as they are not compared.
                const char *title = nullptr, *path = nullptr, *uuid = nullptr;
                bool active = false;
        } const cases[] = {
                {"5 bytes", std::string(5, '\1'), -ENOENT},
                {"6 bytes: no title", le<uint32_t>(1) + le<uint16_t>(0), -EINVAL},
                {"title without its 0 unit", le<uint32_t>(1) + le<uint16_t>(0) + utf16le(u"ab"), -EINVAL},
                {"no device path", option(0, u"Off", ""), 0, "Off", nullptr, nullptr, false},
                {"all three nodes", option(1, u"Linux", harddrive() + shim + end_node), 0, "Linux",
                 "/EFI/BOOT/BOOTAA64.EFI", uuid_text, true},
                {"an MBR partition", option(1, u"Old", harddrive(1, 1) + shim + end_node), 0, "Old",
                 "/EFI/BOOT/BOOTAA64.EFI", nullptr, true},
                {"of two file paths the first", option(1, u"T", shim + file_path(u"\\second.efi") + end_node), 0, "T",
                 "/EFI/BOOT/BOOTAA64.EFI", nullptr, true},
                {"nothing after the end node", option(1, u"T", end_node + shim), 0, "T", nullptr, nullptr, true},
                {"a later partition wins",
                 option(1, u"T", harddrive(2, 2, std::string(16, '\x11')) + harddrive() + end_node), 0, "T", nullptr,
                 uuid_text, true},
                {"a list longer than the data", option(1, u"T", shim, shim.size() + 1), -EINVAL},
                // Reading stays within the list: nodes that claim more are not read.
                {"a node longer than the list", option(1, u"T", shim.substr(0, 4) + "ab", 6), 0, "T", nullptr, nullptr,
                 true},
                {"a partition node of 30 bytes", option(1, u"T", node(4, 1, harddrive().substr(4, 26)) + end_node), 0,
                 "T", nullptr, nullptr, true},
                {"a node length below 4", option(1, u"T", std::string("\x04\x04\x02\x00", 4) + shim), 0, "T", nullptr,
                 nullptr, true},
                {"an odd node length", option(1, u"T", node(1, 1, "x") + shim + end_node), 0, "T",
                 "/EFI/BOOT/BOOTAA64.EFI", nullptr, true},
        };
        on_efi_machine([&] {
                for (const auto &c : cases) {
                        put_efi_variable(boot_variable("0007"), c.value);
                        // Declared inside the loop, so each row starts with fresh markers and a
                        // value left from the row before cannot pass for a result.
                        vxtest::Poisoned<char *, free> title, path;
                        vxtest::Poisoned<vx_id128_t> uuid;
                        bool active = !c.active; // Poisoned cannot hold a bool
                        int r = efi_get_boot_option(7, title.put(), uuid.put(), path.put(), &active);
                        EXPECT_EQ(r, c.r) << c.what;
                        // On failure the outputs must stay as the caller had them, so callers may
                        // keep earlier values or leave their cleanup as it is.
                        if (r < 0) {
                                EXPECT_TRUE(title.untouched() && path.untouched() && uuid.untouched() &&
                                            active == !c.active)
                                        << c.what;
                                continue;
                        }
                        EXPECT_STREQ(title.get(), c.title) << c.what;
                        EXPECT_STREQ(path.get(), c.path) << c.what;
                        // A missing partition is reported as the null id, not by leaving the
                        // output alone. The MBR row lands here too, since its signature is not a
                        // GUID.
                        EXPECT_TRUE(vx_id128_equal(uuid.get(), c.uuid ? id(c.uuid) : VX_ID128_NULL)) << c.what;
                        EXPECT_EQ(active, c.active) << c.what;
                        // Asking for nothing reads the same.
                        EXPECT_EQ(efi_get_boot_option(7, nullptr, nullptr, nullptr, nullptr), 0) << c.what;
                }
        });
}

// Listing goes by the names of the variables and the order by the content of one variable, so the
// two are tested with unrelated values.
TEST(EfiBootOptions, ListingAndOrder) {
        on_efi_machine([] {
                // Three numbers are to come out of these ten names. Too few digits, a digit that
                // is not hexadecimal, another vendor's GUID, a leading dot, a trailing character
                // and BootOrder itself are passed over, and 0x00A1 appears once although it is
                // spelled in both cases.
                for (const std::string &name :
                     {boot_variable("00A1"), boot_variable("00a1"), boot_variable("FFFF"), boot_variable("0001"),
                      boot_variable("001"), boot_variable("0G01"), std::string("Boot0002-") + EFI_VEXMORA_VARIABLE_STR,
                      "." + boot_variable("0003"), boot_variable("0004") + "~", boot_order})
                        put_efi_variable(name, "x");
                uint16_t *options = nullptr;
                int n = efi_get_boot_options(&options);
                // Takes the array over before the assertion, which returns early on a failure and
                // would otherwise leak it. The null start value keeps this valid if the call
                // stores nothing.
                Owned<uint16_t, free> owner{options};
                ASSERT_EQ(n, 3);
                // The names were created out of order, so this also checks that the result is
                // sorted by number.
                EXPECT_EQ(std::vector<uint16_t>(options, options + n), (std::vector<uint16_t>{0x0001, 0x00A1, 0xFFFF}));

                // An empty variable counts as no order at all. Three bytes are no whole number of
                // 16-bit entries, and 03 00 1A 00 gives two.
                struct {
                        std::string value;
                        int r;
                        std::vector<uint16_t> order;
                } const orders[] = {
                        {"", -ENOENT, {}},
                        {"abc", -EINVAL, {}},
                        {le<uint16_t>(3) + le<uint16_t>(0x1A), 2, {3, 0x1A}},
                };
                for (const auto &c : orders) {
                        put_efi_variable(boot_order, c.value);
                        vxtest::Poisoned<uint16_t *, free> order;
                        int r = efi_get_boot_order(order.put());
                        EXPECT_EQ(r, c.r) << c.value.size();
                        if (r < 0) {
                                EXPECT_TRUE(order.untouched());
                        } else {
                                // A result of 0 or more is the number of entries, not of bytes.
                                EXPECT_EQ(std::vector<uint16_t>(order.get(), order.get() + r), c.order);
                        }
                }
                const uint16_t order[] = {0xFFFF, 1, 0x00A1};
                ASSERT_EQ(efi_set_boot_order(order, 3), 0);
                // The array is in host order, the variable is not: the bytes are FF FF 01 00 A1
                // 00.
                EXPECT_EQ(efi_variable_value(boot_order), le<uint16_t>(0xFFFF) + le<uint16_t>(1) + le<uint16_t>(0xA1));
                // Setting an order of no entries removes the variable instead of leaving an empty
                // one.
                ASSERT_EQ(efi_set_boot_order(nullptr, 0), 0);
                EXPECT_FALSE(vxtest::exists(EFIVARFS_PATH + boot_order));
        });

        // With false as the last argument the machine has no EFI. Each call that can return an
        // error then reports -EOPNOTSUPP, which differs from the -ENOENT for a variable that is
        // missing.
        on_efi_machine(
                [] {
                        uint16_t *p;
                        EXPECT_EQ(efi_get_boot_options(&p), -EOPNOTSUPP);
                        EXPECT_EQ(efi_get_boot_order(&p), -EOPNOTSUPP);
                        EXPECT_EQ(efi_get_boot_option(1, nullptr, nullptr, nullptr, nullptr), -EOPNOTSUPP);
                        EXPECT_EQ(efi_add_boot_option(1, "a", 1, 1, 1, VX_ID128_NULL, "/a"), -EOPNOTSUPP);
                        EXPECT_EQ(efi_reboot_to_firmware_supported(), -EOPNOTSUPP);
                        EXPECT_EQ(efi_get_reboot_to_firmware(), -EOPNOTSUPP);
                        // The result is a bool and cannot carry an error, so a machine without EFI
                        // simply has no TPM2 here.
                        EXPECT_FALSE(efi_has_tpm2());
                },
                false);
}

// Uses a machine of its own for each start state, because an answer once kept would decide the
// checks that follow.
TEST(EfiRebootToFirmware, SupportAndRequest) {
        on_efi_machine([] {
                // Missing support is an answer and kept; a malformed one is not.
                EXPECT_EQ(efi_reboot_to_firmware_supported(), -EOPNOTSUPP);
                // Would mean support on a fresh machine; the earlier answer must win.
                put_efi_variable(os_indications_supported, le<uint64_t>(1));
                EXPECT_EQ(efi_reboot_to_firmware_supported(), -EOPNOTSUPP);
        });
        on_efi_machine([] {
                put_efi_variable(os_indications_supported, le<uint32_t>(1));
                EXPECT_EQ(efi_reboot_to_firmware_supported(), -EINVAL);
                // The request is looked up after the support check, so that check's error comes
                // through here as well.
                EXPECT_EQ(efi_get_reboot_to_firmware(), -EINVAL);
                // Bit 0 is the one that stands for the firmware setup; 2 is well-formed but has it
                // clear. The new result also shows that the -EINVAL was not kept.
                put_efi_variable(os_indications_supported, le<uint64_t>(2));
                EXPECT_EQ(efi_reboot_to_firmware_supported(), -EOPNOTSUPP);
        });
        on_efi_machine([] {
                // 0x41 has bit 6 set besides bit 0, so support must be tested by the bit and not
                // by comparing the whole value.
                put_efi_variable(os_indications_supported, le<uint64_t>(0x41));
                EXPECT_EQ(efi_reboot_to_firmware_supported(), 0);
                EXPECT_EQ(efi_get_reboot_to_firmware(), 0); // no OsIndications yet

                ASSERT_EQ(efi_set_reboot_to_firmware(true), 0);
                EXPECT_EQ(efi_variable_value(os_indications), le<uint64_t>(1));
                EXPECT_EQ(efi_get_reboot_to_firmware(), 1);

                // Other bits stay; a request already made is not written again.
                put_efi_variable(os_indications, le<uint64_t>(0x11), 0x27);
                EXPECT_EQ(efi_get_reboot_to_firmware(), 1);
                ASSERT_EQ(efi_set_reboot_to_firmware(true), 0);
                // The first byte of the file belongs to the variable attributes. The unusual 0x27
                // given above would not survive a rewrite with other attributes, which is how a
                // skipped write shows.
                EXPECT_EQ(vxtest::read_file(EFIVARFS_PATH + os_indications).substr(0, 1), "\x27");
                ASSERT_EQ(efi_set_reboot_to_firmware(false), 0);
                // 0x11 without bit 0 is 0x10: taking the request back keeps the variable and the
                // bits of others.
                EXPECT_EQ(efi_variable_value(os_indications), le<uint64_t>(0x10));
                EXPECT_EQ(efi_get_reboot_to_firmware(), 0);

                // Changed by another process: read again.
                put_efi_variable(os_indications, le<uint64_t>(0x1) + "xx");
                // Ten bytes instead of eight. The error must reach the caller even though a good
                // value was read before.
                EXPECT_EQ(efi_get_reboot_to_firmware(), -EINVAL);
                put_efi_variable(os_indications, le<uint64_t>(0x1));
                EXPECT_EQ(efi_get_reboot_to_firmware(), 1);
                ASSERT_EQ(unlink((EFIVARFS_PATH + os_indications).c_str()), 0);
                // No variable means no request, which is a valid answer and not an error.
                EXPECT_EQ(efi_get_reboot_to_firmware(), 0);
        });
}

// The ACPI table is enough by itself. Without it both an event log and a major version of 2 are
// needed, so either one alone gives false.
TEST(EfiHasTpm2, FirmwareAndKernelFiles) {
        struct {
                const char *what;
                // Pairs of path and content. The table and the event log are empty files, since
                // their presence is what counts; the version file is read.
                std::vector<std::pair<std::string, std::string>> files;
                bool expected;
        } const cases[] = {
                {"nothing", {}, false},
                {"the ACPI table", {{"/sys/firmware/acpi/tables/TPM2", ""}}, true},
                {"a TPM 2 with an event log",
                 {{"/sys/kernel/security/tpm0/binary_bios_measurements", ""},
                  {"/sys/class/tpm/tpm0/tpm_version_major", "2\n"}},
                 true},
                {"a TPM 1.2 with an event log",
                 {{"/sys/kernel/security/tpm0/binary_bios_measurements", ""},
                  {"/sys/class/tpm/tpm0/tpm_version_major", "1\n"}},
                 false},
                {"a TPM 2 without an event log", {{"/sys/class/tpm/tpm0/tpm_version_major", "2\n"}}, false},
                {"an event log of unknown version",
                 {{"/sys/kernel/security/tpm0/binary_bios_measurements", ""}},
                 false},
        };
        // One machine for each row, because the answer stays for as long as a machine runs.
        for (const auto &c : cases)
                on_efi_machine([&] {
                        for (const auto &[path, content] : c.files) {
                                // Cuts the path at its last slash to get the directory,
                                // /sys/class/tpm/tpm0 for the version file.
                                vxtest::make_dirs(path.substr(0, path.rfind('/')));
                                vxtest::write_file(path, content);
                        }
                        EXPECT_EQ(efi_has_tpm2(), c.expected) << c.what;
                        // Decided once.
                        for (const auto &[path, content] : c.files)
                                (void) unlink(path.c_str());
                        // The files are gone by now, so in the rows that expect true a second look
                        // at them would give false.
                        EXPECT_EQ(efi_has_tpm2(), c.expected) << c.what;
                });
}

} // namespace
