// The platform's virtual-map decision from SMBIOS processor records, and the secure-boot state from the
// firmware's and the first-stage loader's variables.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootstub/platform.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;

// An SMBIOS protocol over records given as bytes: GetNext answers the first record of the type after the
// handle.
struct FakeSmbios {
        bs::EFI_SMBIOS_PROTOCOL protocol = {};
        std::vector<std::vector<uint8_t>> records;
        std::vector<std::pair<uint16_t, uint8_t>> asked;
};
FakeSmbios *smbios = nullptr;

EFI_STATUS EFIAPI get_next(bs::EFI_SMBIOS_PROTOCOL *, uint16_t *handle, uint8_t *type,
                           bs::EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *) {
        smbios->asked.emplace_back(*handle, *type);
        for (auto &r : smbios->records) {
                auto *h = reinterpret_cast<bs::EFI_SMBIOS_TABLE_HEADER *>(r.data());
                if ((*handle == 0xfffe || h->Handle > *handle) && h->Type == *type) {
                        *handle = h->Handle;
                        *record = h;
                        return bs::EFI_SUCCESS;
                }
        }
        return bs::EFI_NOT_FOUND;
}

// A processor record: the ID at 8, the version string's number at 0x10, then the strings.
std::vector<uint8_t> processor(uint16_t handle, uint32_t id, uint8_t version, const std::vector<std::string> &strings,
                               uint8_t length = 0x2a) {
        std::vector<uint8_t> r(length, 0);
        r[0] = 4;
        r[1] = length;
        memcpy(&r[2], &handle, 2);
        if (length >= 12)
                memcpy(&r[8], &id, 4);
        if (length > 0x10)
                r[0x10] = version;
        for (const std::string &s : strings)
                r.insert(r.end(), s.c_str(), s.c_str() + s.size() + 1);
        if (strings.empty())
                r.push_back(0);
        r.push_back(0);
        return r;
}

constexpr char WARNING[] = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";

TEST(BootstubPlatform, VirtualMapDefault) {
        struct Row {
                const char *name;
                std::optional<std::vector<std::vector<uint8_t>>> records; // none: no SMBIOS protocol
                bool no_virtual_map;
        };
        const std::vector<Row> rows = {
                {"no SMBIOS", std::nullopt, true},
                {"no processor record", std::vector<std::vector<uint8_t>>{}, true},
                {"eMAG", {{processor(1, 0, 2, {"socket", "eMAG 8180"})}}, false},
                {"Altra", {{processor(1, 0, 1, {"Ampere(TM) Altra(TM) Processor Q80-30 CPU @ 3.0GHz"})}}, false},
                {"Altra cut short", {{processor(1, 0, 1, {"Ampere(TM) Altra(TM) Process"})}}, true},
                {"first processor ID", {{processor(1, 0x0a16abc1, 1, {"Other"})}}, false},
                {"second processor ID", {{processor(1, 0x0a16fff2, 1, {"Other"})}}, false},
                {"another processor ID", {{processor(1, 0x0a160003, 1, {"Other"})}}, true},
                {"string number 0 means the first", {{processor(1, 0, 0, {"eMAG"})}}, false},
                {"string number past the strings", {{processor(1, 0, 3, {"a", "eMAG"})}}, true},
                {"empty string on the way", {{processor(1, 0, 2, {})}}, true},
                {"short record names no version", {{processor(1, 0, 1, {"eMAG"}, 8)}}, true},
                {"only the first processor counts",
                 {{processor(1, 0, 1, {"Other"}), processor(2, 0, 1, {"eMAG"})}},
                 true},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware fw;
                FakeSmbios s;
                smbios = &s;
                s.protocol.GetNext = get_next;
                if (r.records) {
                        s.records = *r.records;
                        fw.add_protocol(bs::EFI_SMBIOS_PROTOCOL_GUID, &s.protocol);
                }
                EXPECT_EQ(bs::decide_virtual_map_default(), bs::EFI_SUCCESS);
                EXPECT_EQ(bs::stub_options.no_virtual_map, r.no_virtual_map);
                EXPECT_EQ(fw.console_utf8(), r.no_virtual_map ? "" : WARNING);
                if (r.records) {
                        EXPECT_EQ(s.asked, (std::vector<std::pair<uint16_t, uint8_t>>{{0xfffe, 4}}));
                }
                smbios = nullptr;
        }
}

TEST(BootstubPlatform, RecordStrings) {
        EXPECT_EQ(bs::smbios_record_string(nullptr, 0x10), nullptr);
        std::vector<uint8_t> r = processor(1, 0, 2, {"one", "two"});
        r[0x11] = 1;
        auto *h = reinterpret_cast<const bs::EFI_SMBIOS_TABLE_HEADER *>(r.data());
        EXPECT_STREQ(bs::smbios_record_string(h, 0x10), "two");
        EXPECT_STREQ(bs::smbios_record_string(h, 0x11), "one");
        EXPECT_EQ(bs::smbios_record_string(h, 0x2a), nullptr); // outside the formatted area
}

TEST(BootstubPlatform, SecureBootState) {
        struct Variable {
                std::u16string name;
                std::vector<uint8_t> value;
                uint32_t attributes = 7;
        };
        struct Row {
                const char *name;
                std::vector<Variable> variables;
                bs::SecureBootState state;
                std::map<std::u16string, EFI_STATUS> failing = {};
        };
        const std::vector<Row> rows = {
                {"no SecureBoot", {}, bs::SECURE_BOOT_DISABLED},
                {"enabled", {{u"SecureBoot", {1}}, {u"SetupMode", {0}}}, bs::SECURE_BOOT_ENABLED},
                {"SetupMode missing counts as 0", {{u"SecureBoot", {1}}}, bs::SECURE_BOOT_ENABLED},
                {"off", {{u"SecureBoot", {0}}, {u"SetupMode", {0}}}, bs::SECURE_BOOT_DISABLED},
                {"setup mode", {{u"SecureBoot", {1}}, {u"SetupMode", {1}}}, bs::SECURE_BOOT_DISABLED},
                {"volatile insecure flag", {{u"SecureBoot", {1}}, {u"MokSBStateRT", {1}, 6}}, bs::SECURE_BOOT_DISABLED},
                {"non-volatile insecure flag",
                 {{u"SecureBoot", {1}}, {u"MokSBStateRT", {1}, 7}},
                 bs::SECURE_BOOT_ENABLED},
                {"volatile flag not set", {{u"SecureBoot", {1}}, {u"MokSBStateRT", {0}, 6}}, bs::SECURE_BOOT_ENABLED},
                {"unreadable", {{u"SecureBoot", {1}}}, bs::SECURE_BOOT_UNKNOWN, {{u"SecureBoot", bs::EFI_UNSUPPORTED}}},
                {"too large", {{u"SecureBoot", {1, 1}}}, bs::SECURE_BOOT_UNKNOWN},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware fw;
                for (const Variable &v : r.variables) {
                        fw.variables[v.name] = v.value;
                        fw.variable_attributes[v.name] = v.attributes;
                }
                fw.failing_variables = r.failing;
                bs::stub_options.log_threshold = 10; // shows the information message
                EXPECT_EQ(bs::query_secure_boot_state(), r.state);
                std::string expected = r.state == bs::SECURE_BOOT_ENABLED ? "EFI stub: UEFI Secure Boot is enabled.\r\n"
                                       : r.state == bs::SECURE_BOOT_UNKNOWN
                                               ? "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"
                                               : "";
                EXPECT_EQ(fw.console_utf8(), expected);
                // Asked once: a later change of the variables is not seen.
                fw.variables.clear();
                fw.failing_variables.clear();
                EXPECT_EQ(bs::query_secure_boot_state(), r.state);
                EXPECT_EQ(fw.console_utf8(), expected);
        }
}

} // namespace
