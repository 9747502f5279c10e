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
        // Searched in this order, so list records with ascending handles if a repeated search is
        // to visit each of them.
        std::vector<std::vector<uint8_t>> records;
        // Handle and type as they were on entry to each call.
        std::vector<std::pair<uint16_t, uint8_t>> asked;
};
// The callback gets only the protocol pointer, so it finds its records through this global, which
// must point at a live object during the call.
FakeSmbios *smbios = nullptr;

EFI_STATUS EFIAPI get_next(bs::EFI_SMBIOS_PROTOCOL *, uint16_t *handle, uint8_t *type,
                           bs::EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *) {
        // Noted before the search, because a match overwrites the caller's handle.
        smbios->asked.emplace_back(*handle, *type);
        for (auto &r : smbios->records) {
                // The caller receives a pointer into the vector's own storage, so the records must
                // stay unchanged while it is in use.
                auto *h = reinterpret_cast<bs::EFI_SMBIOS_TABLE_HEADER *>(r.data());
                // Handle 0xfffe asks for the first record of the type. With any other value the
                // handle has to be strictly greater, so passing back the handle just returned
                // moves on instead of finding the same record again.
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
        // The formatted area starts out as zeros, and the strings are appended after it, so
        // `length` is also the offset of the first string.
        std::vector<uint8_t> r(length, 0);
        r[0] = 4;
        r[1] = length;
        memcpy(&r[2], &handle, 2);
        // A record may be declared too short for a field. With length 8 neither the ID nor the
        // version number is written, as both would lie outside the formatted area.
        if (length >= 12)
                memcpy(&r[8], &id, 4);
        if (length > 0x10)
                r[0x10] = version;
        // Each string is copied with its terminating zero.
        for (const std::string &s : strings)
                r.insert(r.end(), s.c_str(), s.c_str() + s.size() + 1);
        // The string area ends with two zeros in a row. After a string, its own terminator and the
        // final zero make the pair; without strings both have to be added here.
        if (strings.empty())
                r.push_back(0);
        r.push_back(0);
        return r;
}

// The whole console output of a row in which the workaround applies, prefix and line end included.
constexpr char WARNING[] = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";

// The virtual map is kept only for processors recognised by version string or by ID; every other
// outcome, including a platform without SMBIOS, turns it off.
TEST(BootstubPlatform, VirtualMapDefault) {
        struct Row {
                const char *name;
                // An empty list differs from none: the protocol is then present but finds no
                // record.
                std::optional<std::vector<std::vector<uint8_t>>> records; // none: no SMBIOS protocol
                bool no_virtual_map;
        };
        // The two accepted IDs differ in their middle digits, while the rejected 0x0a160003 ends
        // in 3 where they end in 1 and 2. The Altra name may be followed by more text but must be
        // complete up to "Processor". The short record carries the string "eMAG", yet has no
        // version field that could name it.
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
                // The option must have been decided even when no record was found.
                EXPECT_EQ(bs::stub_options.no_virtual_map, r.no_virtual_map);
                EXPECT_EQ(fw.console_utf8(), r.no_virtual_map ? "" : WARNING);
                if (r.records) {
                        // Exactly one request, starting from the beginning and for type 4, the
                        // processor records. Walking on to a second processor would add an entry
                        // here.
                        EXPECT_EQ(s.asked, (std::vector<std::pair<uint16_t, uint8_t>>{{0xfffe, 4}}));
                }
                smbios = nullptr;
        }
}

TEST(BootstubPlatform, RecordStrings) {
        EXPECT_EQ(bs::smbios_record_string(nullptr, 0x10), nullptr);
        std::vector<uint8_t> r = processor(1, 0, 2, {"one", "two"});
        // Puts a second string number next to the version's, so that two offsets in the same
        // record lead to different strings.
        r[0x11] = 1;
        auto *h = reinterpret_cast<const bs::EFI_SMBIOS_TABLE_HEADER *>(r.data());
        EXPECT_STREQ(bs::smbios_record_string(h, 0x10), "two");
        EXPECT_STREQ(bs::smbios_record_string(h, 0x11), "one");
        // Offset 0x2a equals the record's length, so the byte there is already the first letter of
        // "one" and must not be taken for a string number.
        EXPECT_EQ(bs::smbios_record_string(h, 0x2a), nullptr); // outside the formatted area
}

// Secure boot counts as enabled only if SecureBoot is 1, SetupMode is not set and no volatile
// insecure flag overrides it. A variable that does not exist gives a definite answer, whereas one
// that cannot be read gives the unknown state.
TEST(BootstubPlatform, SecureBootState) {
        struct Variable {
                std::u16string name;
                std::vector<uint8_t> value;
                // 7 is non-volatile plus boot-service plus runtime access; 6 is the same without
                // the non-volatile bit. The insecure flag is believed only with 6, which is what
                // separates the two MokSBStateRT rows.
                uint32_t attributes = 7;
        };
        struct Row {
                const char *name;
                std::vector<Variable> variables;
                bs::SecureBootState state;
                // Status to answer for a variable by name, even though the variable itself is set.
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
                // The disabled state prints nothing, whatever led to it.
                std::string expected = r.state == bs::SECURE_BOOT_ENABLED ? "EFI stub: UEFI Secure Boot is enabled.\r\n"
                                       : r.state == bs::SECURE_BOOT_UNKNOWN
                                               ? "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"
                                               : "";
                EXPECT_EQ(fw.console_utf8(), expected);
                // Asked once: a later change of the variables is not seen.
                fw.variables.clear();
                // With both maps empty, a new query would report disabled. The enabled and unknown
                // rows therefore show that the first answer was remembered, and the unchanged
                // console shows that its message is not repeated.
                fw.failing_variables.clear();
                EXPECT_EQ(bs::query_secure_boot_state(), r.state);
                EXPECT_EQ(fw.console_utf8(), expected);
        }
}

// A generator that fills with 0xa1, scripted by algorithm: the raw one may be refused.
struct SeedRng {
        bs::EFI_RNG_PROTOCOL protocol = {};
        // Separate answers for a request that names the raw algorithm and for one that leaves the
        // choice to the firmware.
        EFI_STATUS raw_answer = bs::EFI_SUCCESS, default_answer = bs::EFI_SUCCESS;
        int calls = 0;
};
SeedRng *seed_rng = nullptr;

EFI_STATUS EFIAPI get_rng(bs::EFI_RNG_PROTOCOL *, const EFI_GUID *algorithm, uintptr_t length, uint8_t *value) {
        seed_rng->calls++;
        // Each request asks for 32 bytes, whichever algorithm it uses.
        EXPECT_EQ(length, 32u);
        // A null algorithm selects the default. The check below makes sure that any algorithm
        // named is the raw one.
        EFI_STATUS answer = algorithm ? seed_rng->raw_answer : seed_rng->default_answer;
        if (algorithm) {
                EXPECT_TRUE(*algorithm == bs::EFI_RNG_ALGORITHM_RAW);
        }
        // A refused request leaves the buffer untouched, so no 0xa1 can come from a failed
        // attempt.
        if (answer == bs::EFI_SUCCESS)
                memset(value, 0xa1, length);
        return answer;
}

// Each source has its own fill byte: 0xa1 from the generator, 0xb2 from the variable and 0xc3 from
// the older table. A single one left in a block is enough to count as seed.
bool holds_seed(const std::vector<uint8_t> &block) {
        for (uint8_t b : block)
                if (b == 0xa1 || b == 0xb2 || b == 0xc3)
                        return true;
        return false;
}

// The new table joins the generator's bytes, the stored variable and the older table, in that
// order, and replaces the older one. The rows take sources away or make single firmware calls
// fail, then check the table, the messages and what happened to each buffer.
TEST(BootstubPlatform, RandomSeed) {
        struct Row {
                const char *name;
                bool generator;
                // The default algorithm is tried only when the raw one is unsupported. With a
                // device error on the raw request the default is not used, although it would
                // succeed.
                EFI_STATUS raw, fallback;
                size_t variable; // 0: none
                // Size of a table installed beforehand; without a value there is none.
                std::optional<uint32_t> old;
                std::vector<uint8_t> table; // empty: no new table
                std::string console;
                // Whether the older table's memory is still allocated afterwards. Without an older
                // table this is false.
                bool old_kept;
                // Set on their own, these make the table's installation or the variable's deletion
                // fail. A variable that cannot be deleted is not used, since the same seed could
                // then be read again at a later boot.
                EFI_STATUS fail_install = bs::EFI_SUCCESS, fail_set = bs::EFI_SUCCESS;
                EFI_STATUS fail_pool = bs::EFI_SUCCESS;
        };
        // Builds the expected contents from runs of a byte and a count: {0xa1, 32}, {0xb2, 64},
        // {0xc3, 32} gives 128 bytes in that order.
        auto bytes = [](std::initializer_list<std::pair<uint8_t, size_t>> runs) {
                std::vector<uint8_t> v;
                for (auto [b, n] : runs)
                        v.insert(v.end(), n, b);
                return v;
        };
        // The console is compared exactly, so these texts carry their line ends as printed: this
        // one has its own, the next has none.
        const std::string failed = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
        const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
        // An older table of 600 bytes is not merged: the new table holds the generator's 32 bytes
        // alone and the old memory stays allocated. With neither a generator nor a variable there
        // is nothing to add, so the older table stays installed without any message.
        const std::vector<Row> rows = {
                {"all three in order", true, bs::EFI_SUCCESS, bs::EFI_SUCCESS, 64, 32,
                 bytes({{0xa1, 32}, {0xb2, 64}, {0xc3, 32}}), "", false},
                {"raw refused, default taken",
                 true,
                 bs::EFI_UNSUPPORTED,
                 bs::EFI_SUCCESS,
                 0,
                 {},
                 bytes({{0xa1, 32}}),
                 "",
                 false},
                {"generator fails, variable only",
                 true,
                 bs::EFI_DEVICE_ERROR,
                 bs::EFI_SUCCESS,
                 16,
                 {},
                 bytes({{0xb2, 16}}),
                 "",
                 false},
                {"older table too large is left alone", true, bs::EFI_SUCCESS, bs::EFI_SUCCESS, 0, 600,
                 bytes({{0xa1, 32}}), "", true},
                {"nothing at all", false, bs::EFI_SUCCESS, bs::EFI_SUCCESS, 0, 32, {}, "", true},
                {"nothing obtained", true, bs::EFI_DEVICE_ERROR, bs::EFI_SUCCESS, 0, 32, {}, failed + retaining, true},
                {"variable not deleted is not used",
                 false,
                 bs::EFI_SUCCESS,
                 bs::EFI_SUCCESS,
                 16,
                 {},
                 {},
                 failed,
                 false,
                 bs::EFI_SUCCESS,
                 bs::EFI_DEVICE_ERROR},
                {"install refused",
                 true,
                 bs::EFI_SUCCESS,
                 bs::EFI_SUCCESS,
                 16,
                 32,
                 {},
                 failed + retaining,
                 true,
                 bs::EFI_OUT_OF_RESOURCES},
                {"no pool",
                 true,
                 bs::EFI_SUCCESS,
                 bs::EFI_SUCCESS,
                 0,
                 {},
                 {},
                 "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n",
                 false,
                 bs::EFI_SUCCESS,
                 bs::EFI_SUCCESS,
                 bs::EFI_OUT_OF_RESOURCES},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware fw;
                SeedRng rng;
                seed_rng = &rng;
                rng.protocol.GetRNG = get_rng;
                rng.raw_answer = r.raw;
                rng.default_answer = r.fallback;
                if (r.generator)
                        fw.add_protocol(bs::EFI_RNG_PROTOCOL_GUID, &rng.protocol);
                if (r.variable)
                        fw.variables[u"RandomSeed"] = std::vector<uint8_t>(r.variable, 0xb2);
                void *old = nullptr;
                if (r.old) {
                        // Four bytes for the size field and then the seed. It comes from the fake
                        // firmware's pool so that its release can be followed.
                        ASSERT_EQ(fw.bs.AllocatePool(bs::EfiACPIReclaimMemory, 4 + *r.old, &old), bs::EFI_SUCCESS);
                        auto *t = static_cast<bs::RandomSeedTable *>(old);
                        t->size = *r.old;
                        memset(t->bits, 0xc3, *r.old);
                        fw.add_table(bs::RANDOM_SEED_TABLE_GUID, old);
                }
                // The failures are switched on only after the older table has been allocated and
                // installed, so they strike the code under test and not this setup.
                fw.fail_install_table = r.fail_install;
                fw.fail_set_variable = r.fail_set;
                fw.fail_allocate_pool = r.fail_pool;
                bs::publish_random_seed();

                auto *t = static_cast<bs::RandomSeedTable *>(fw.table(bs::RANDOM_SEED_TABLE_GUID));
                // When no new table is expected, the entry must still be the older one, or null if
                // there was none.
                if (r.table.empty()) {
                        EXPECT_EQ(t, old);
                } else {
                        ASSERT_NE(t, nullptr);
                        ASSERT_NE(t, old);
                        // Checks the recorded size as well as the bytes, since the size decides
                        // how much is copied here.
                        EXPECT_EQ(std::vector<uint8_t>(t->bits, t->bits + t->size), r.table);
                        // The table has to outlive the boot services for the kernel to read it,
                        // hence the memory type. The lookup also fails if the table is not a live
                        // pool allocation.
                        EXPECT_EQ(fw.pool.at(t).second, bs::EfiACPIReclaimMemory);
                }
                // A null `old` is never a pool entry, so rows without an older table expect false.
                EXPECT_EQ(fw.pool.count(old) == 1, r.old_kept);
                // A stored seed is deleted when it was read, and never left in released memory.
                bool used_variable = r.variable && r.fail_set == bs::EFI_SUCCESS && r.fail_pool == bs::EFI_SUCCESS;
                // Deletion does not depend on the table being installed: in the row with the
                // refused installation the variable is gone as well.
                EXPECT_EQ(fw.deleted_variables.size(), used_variable ? 1u : 0u);
                // Buffers have to be wiped before they are freed, including the older table once
                // its contents were merged.
                for (const auto &block : fw.released)
                        EXPECT_FALSE(holds_seed(block));
                EXPECT_EQ(fw.console_utf8(), r.console);
                seed_rng = nullptr;
        }
}

// A PCI function with a configuration space of its own; the protocol is the first member, so the callbacks
// find the device from the protocol pointer.
struct FakePciDevice {
        bs::EFI_PCI_IO_PROTOCOL protocol = {};
        uintptr_t bus = 1;
        uint8_t config[256] = {};
        bool fail_location = false, fail_write = false;
        // Offsets of all attempted writes, the refused ones included.
        std::vector<uint32_t> writes;

        // The class code is read as one 16-bit value at 0x0a, with the base class in the high
        // byte: 0x0604 is a PCI-to-PCI bridge, 0x0300 a VGA display and 0x0200 an Ethernet
        // controller. The command register is at 0x04.
        FakePciDevice(uint16_t class_code, uint16_t command, uintptr_t bus_number) : bus(bus_number) {
                memcpy(config + 0x0a, &class_code, 2);
                memcpy(config + 0x04, &command, 2);
                protocol.PciRead = [](bs::EFI_PCI_IO_PROTOCOL *self, bs::EFI_PCI_IO_PROTOCOL_WIDTH width,
                                      uint32_t offset, uintptr_t count, void *buffer) EFIAPI {
                        auto *d = reinterpret_cast<FakePciDevice *>(self);
                        EXPECT_EQ(width, bs::EfiPciIoWidthUint16);
                        // The count is in units of the access width, here two bytes, hence the
                        // doubling. There is no bounds check, so the offset and count must stay
                        // within the 256 bytes.
                        memcpy(buffer, d->config + offset, 2 * count);
                        return bs::EFI_SUCCESS;
                };
                protocol.PciWrite = [](bs::EFI_PCI_IO_PROTOCOL *self, bs::EFI_PCI_IO_PROTOCOL_WIDTH width,
                                       uint32_t offset, uintptr_t count, void *buffer) EFIAPI {
                        auto *d = reinterpret_cast<FakePciDevice *>(self);
                        EXPECT_EQ(width, bs::EfiPciIoWidthUint16);
                        // Recorded ahead of the failure check, so an attempt can be seen even if
                        // the register keeps its value.
                        d->writes.push_back(offset);
                        if (d->fail_write)
                                return bs::EFI_DEVICE_ERROR;
                        memcpy(d->config + offset, buffer, 2 * count);
                        return bs::EFI_SUCCESS;
                };
                protocol.GetLocation = [](bs::EFI_PCI_IO_PROTOCOL *self, uintptr_t *segment, uintptr_t *bus_out,
                                          uintptr_t *device, uintptr_t *function) EFIAPI {
                        auto *d = reinterpret_cast<FakePciDevice *>(self);
                        // The output values are left unwritten here, so the caller has to go by
                        // the status.
                        if (d->fail_location)
                                return bs::EFI_UNSUPPORTED;
                        *segment = *device = *function = 0;
                        *bus_out = d->bus;
                        return bs::EFI_SUCCESS;
                };
        }
        // Copied out bytewise because the configuration space is a plain byte array without a type
        // or alignment of its own.
        uint16_t command() const {
                uint16_t c;
                memcpy(&c, config + 4, 2);
                return c;
        }
};

TEST(BootstubPlatform, PciQuiescing) {
        {
                FakeFirmware fw;
                // Each device covers one case: a bridge with bus mastering on, one with it already
                // off, a display and a network card on bus 1, a network card on bus 0, and one
                // whose location cannot be read.
                FakePciDevice bridge(0x0604, 0x0007, 0), idle_bridge(0x0604, 0x0003, 0), display(0x0300, 0x0007, 1),
                        network(0x0200, 0x0007, 1), root_device(0x0200, 0x0007, 0), lost(0x0200, 0x0007, 2);
                lost.fail_location = true;
                std::vector<FakePciDevice *> devices = {&bridge, &idle_bridge, &display, &network, &root_device, &lost};
                // The device's own address serves as its handle, so the disconnected handles can
                // be compared with device pointers.
                for (FakePciDevice *d : devices)
                        fw.add_handle_protocol(d, bs::EFI_PCI_IO_PROTOCOL_GUID, &d->protocol);
                bs::quiesce_pci_bridges();
                // Bus mastering is bit 2 of the command register: 7 without 4 is 3, and the I/O
                // and memory access bits stay on.
                EXPECT_EQ(bridge.command(), 0x0003);
                EXPECT_EQ(bridge.writes, std::vector<uint32_t>{4});
                EXPECT_TRUE(idle_bridge.writes.empty()); // already quiet: nothing written
                EXPECT_EQ(display.command(), 0x0007);    // only bridges lose bus mastering
                // Only a device behind a bridge that is not a display loses its driver.
                EXPECT_EQ(fw.disconnected, std::vector<EFI_HANDLE>{&network});
                // The device whose location could not be read is passed over silently and keeps
                // its driver.
                EXPECT_EQ(fw.console_utf8(), "");
                EXPECT_TRUE(fw.pool.empty()); // the handle buffer went back
        }
        {
                FakeFirmware failing;
                // Bus mastering is the only bit set, so the bridge needs a write, and that write
                // is refused.
                FakePciDevice stuck(0x0604, 0x0004, 0);
                stuck.fail_write = true;
                failing.add_handle_protocol(&stuck, bs::EFI_PCI_IO_PROTOCOL_GUID, &stuck.protocol);
                bs::quiesce_pci_bridges();
                EXPECT_EQ(failing.console_utf8(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
        }

        // With no PCI handles at all the search itself fails, which is reported as an error
        // instead of passing as nothing to do.
        FakeFirmware none;
        bs::quiesce_pci_bridges();
        EXPECT_EQ(none.console_utf8(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

} // namespace
