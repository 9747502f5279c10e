// The whole boot on the fake firmware: from the firmware's call with a real gzip payload to the jump into the
// kernel (which comes back to the test), and every failure before the exit giving back what it took.
#include <gtest/gtest.h>

#include <libfdt.h>
#include <setjmp.h>
#include <string.h>

#include <string>
#include <vector>

#include "bootstub/boot.h"
#include "bootstub/device-tree.h"
#include "bootstub/graphics.h"
#include "bootstub/initrd.h"
#include "bootstub/kernel-image.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;

constexpr uint64_t K64 = 0x10000, M2 = 0x200000;

std::string gzip(const std::string &data) {
        TempDir dir("vx-bootstub-gzip");
        return run_command("gzip -n -c '" + dir.file("kernel", data) + "'");
}

std::string chosen(const void *tree, const char *name) {
        int len = 0;
        const void *p = fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &len);
        return p ? std::string(static_cast<const char *>(p), len) : "<none>";
}

// An SMBIOS protocol with one processor record naming a part whose firmware needs the virtual map.
struct Smbios {
        bs::EFI_SMBIOS_PROTOCOL protocol = {};
        std::vector<uint8_t> record;
} smbios_fake;

EFI_STATUS EFIAPI smbios_get_next(bs::EFI_SMBIOS_PROTOCOL *, uint16_t *handle, uint8_t *type,
                                  bs::EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *) {
        if (*type != 4 || *handle != 0xfffe)
                return bs::EFI_NOT_FOUND;
        *handle = 1;
        *record = reinterpret_cast<bs::EFI_SMBIOS_TABLE_HEADER *>(smbios_fake.record.data());
        return bs::EFI_SUCCESS;
}

// An RNG answering 0xa0, 0xa1, ...
EFI_STATUS EFIAPI rng_bytes(bs::EFI_RNG_PROTOCOL *, const bs::EFI_GUID *, uintptr_t n, uint8_t *out) {
        for (uintptr_t i = 0; i < n; i++)
                out[i] = static_cast<uint8_t>(0xa0 + i);
        return bs::EFI_SUCCESS;
}

const uint8_t image_handle_byte = 0, provider_device = 0;

class BootstubBoot : public ::testing::Test {
      public:
        void SetUp() override {
                fw.back_memory(128 << 20);
                // One conventional region over the backed memory, 2 MiB-aligned, and two runtime regions.
                region_start = (fw.memory_start + M2 - 1) & ~(M2 - 1);
                region_end = region_start + (96 << 20);
                fw.memory_map = {
                        {bs::EfiConventionalMemory, 0, region_start, 0, (region_end - region_start) / 4096, 0},
                        {bs::EfiRuntimeServicesData, 0, 0x80000000, 0, 512, bs::EFI_MEMORY_RUNTIME},
                };
                memory_map = fw.memory_map;
                kernel = std::string(300000, 0);
                for (size_t i = 0; i < kernel.size(); i++)
                        kernel[i] = static_cast<char>(i * 131 / 7);
                set_payload(gzip(kernel));
                fw.add_handle_protocol(image_handle(), bs::EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
                rng.GetRNG = rng_bytes;
        }
        void TearDown() override { bs::stub_payload = {}; }
        static EFI_HANDLE image_handle() { return const_cast<uint8_t *>(&image_handle_byte); }
        void set_payload(const std::string &gz) {
                payload = gz;
                bs::stub_payload = {reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), 0x8000};
        }
        void set_options(const std::u16string &text) {
                options.assign(text.begin(), text.end());
                image.LoadOptions = options.empty() ? nullptr : options.data();
                image.LoadOptionsSize = static_cast<uint32_t>(options.size() * 2);
        }
        void keep_virtual_map() {
                const std::string version = "eMAG";
                smbios_fake.record.assign(0x2a, 0);
                smbios_fake.record[0] = 4;
                smbios_fake.record[1] = 0x2a;
                smbios_fake.record[0x10] = 1;
                smbios_fake.record.insert(smbios_fake.record.end(), version.begin(), version.end());
                smbios_fake.record.insert(smbios_fake.record.end(), {0, 0});
                smbios_fake.protocol.GetNext = smbios_get_next;
                fw.add_protocol(bs::EFI_SMBIOS_PROTOCOL_GUID, &smbios_fake.protocol);
        }
        // Runs the entry; true when it jumped into the kernel.
        bool boot() {
                jmp_buf back;
                fw.kernel_return = &back;
                if (setjmp(back) != 0)
                        return true;
                status = stub_entry(image_handle(), &fw.st);
                return false;
        }
        bool has_table(const bs::EFI_GUID &guid) const { return fw.table(guid) != nullptr; }

        FakeFirmware fw;
        uint64_t region_start = 0, region_end = 0;
        std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;
        std::string kernel, payload;
        bs::EFI_LOADED_IMAGE_PROTOCOL image = {};
        std::vector<char16_t> options;
        bs::EFI_RNG_PROTOCOL rng = {};
        EFI_STATUS status = 0;
};

TEST_F(BootstubBoot, Boots) {
        struct Row {
                const char *name;
                std::u16string options;
                bool generator, virtual_map;
                std::string bootargs, seed;
                uint64_t align;
                const char *message; // a line the console must show
        };
        const std::string seed = "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7";
        const std::vector<Row> rows = {
                {"no generator: the last slot", u"root=/dev/vda efi=debug", false, false,
                 std::string("root=/dev/vda efi=debug\0", 24), "<none>", K64, "EFI_RNG_PROTOCOL unavailable"},
                {"nokaslr: 2 MiB, the last slot", u"nokaslr", true, false, std::string("nokaslr\0", 8), "<none>", M2,
                 nullptr},
                {"a generator", u"x", true, false, std::string("x\0", 2), seed, K64, nullptr},
                {"empty options pass nothing on", u"", false, false, "<none>", "<none>", K64, nullptr},
                {"a virtual map", u"efi=debug", false, true, std::string("efi=debug\0", 10), "<none>", K64,
                 "WARNING: Working around broken SetVirtualAddressMap()"},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware &f = FakeFirmware::current();
                f.pages.clear();
                f.tables.clear();
                f.sync_tables();
                f.protocols.clear();
                f.console.clear();
                f.kernel_entries.clear();
                f.virtual_maps.clear();
                f.exit_keys.clear();
                bs::stub_options = bs::StubOptions{.log_threshold = bs::DEFAULT_LOG_THRESHOLD};
                bs::stub_exiting_boot_services = false;
                if (r.generator)
                        f.add_protocol(bs::EFI_RNG_PROTOCOL_GUID, &rng);
                if (r.virtual_map)
                        keep_virtual_map();
                set_options(r.options);
                ASSERT_TRUE(boot()) << f.console_utf8();
                ASSERT_EQ(f.kernel_entries.size(), 1u);
                auto entry = f.kernel_entries[0];
                // The kernel is in place, aligned, inside the region; without randomness in its last slot.
                EXPECT_EQ(memcmp(reinterpret_cast<void *>(entry.base), kernel.data(), kernel.size()), 0);
                EXPECT_EQ(entry.base % r.align, 0u);
                EXPECT_GE(entry.base, region_start);
                EXPECT_LE(entry.base + kernel.size(), region_end);
                if (!r.generator || r.options == u"nokaslr") {
                        EXPECT_EQ(entry.base, (region_end - (kernel.size() + K64 - 1) / K64 * K64) & ~(r.align - 1));
                }
                EXPECT_EQ(f.pages.at(entry.base), bs::EfiLoaderCode);
                // The tree in x0, with what the kernel reads.
                const void *tree = reinterpret_cast<const void *>(entry.tree);
                ASSERT_EQ(fdt_check_header(tree), 0);
                EXPECT_EQ(entry.tree_size, fdt_totalsize(tree));
                EXPECT_EQ(chosen(tree, "bootargs"), r.bootargs);
                EXPECT_EQ(chosen(tree, "kaslr-seed"), r.seed);
                EXPECT_TRUE(has_table(bs::MEMRESERVE_TABLE_GUID));
                EXPECT_TRUE(has_table(bs::BOOT_MEMORY_MAP_TABLE_GUID));
                EXPECT_FALSE(has_table(bs::SCREEN_INFO_TABLE_GUID)); // no graphics output
                EXPECT_EQ(f.virtual_maps.size(), r.virtual_map ? 1u : 0u);
                if (r.message) {
                        EXPECT_NE(f.console_utf8().find(r.message), std::string::npos) << f.console_utf8();
                }
                EXPECT_TRUE(bs::stub_exiting_boot_services);
        }
}

TEST_F(BootstubBoot, RunTimePropertiesCanForbidTheVirtualMap) {
        keep_virtual_map();
        // Version 1, length 8, everything supported but SetVirtualAddressMap.
        uint8_t properties[8] = {1, 0, 8, 0};
        uint32_t mask = 0x3fff & ~bs::RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP;
        memcpy(properties + 4, &mask, 4);
        fw.add_table(bs::EFI_RT_PROPERTIES_TABLE_GUID, properties);
        set_options(u"x");
        ASSERT_TRUE(boot());
        EXPECT_TRUE(fw.virtual_maps.empty());
        EXPECT_TRUE(bs::stub_options.no_virtual_map);
}

TEST_F(BootstubBoot, FailuresGiveBackWhatTheyTook) {
        FakeLoadFile2 provider;
        init_load_file2(provider, "initrd bytes");
        struct Row {
                const char *name;
                void (*script)(BootstubBoot &);
                EFI_STATUS status;
                std::string message;
                bool initrd_table; // the RAM disk was loaded and its table stays
        };
        const std::vector<Row> rows = {
                {"a corrupt payload",
                 [](BootstubBoot &t) {
                         std::string gz = t.payload;
                         for (size_t i = 30; i < 60; i++)
                                 gz[i] = static_cast<char>(~gz[i]);
                         t.set_payload(gz);
                 },
                 bs::EFI_LOAD_ERROR, "ERROR: GZIP decompression failed with status ", false},
                {"no room for the kernel",
                 [](BootstubBoot &t) {
                         t.fw.memory_map.resize(1);
                         t.fw.memory_map[0].NumberOfPages = 1;
                 },
                 bs::EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory", false},
                {"no loaded image", [](BootstubBoot &t) { t.fw.handles.clear(); }, bs::EFI_UNSUPPORTED,
                 "ERROR: Failed to locate parent's loaded image protocol", false},
                {"boot services refuse to end",
                 [](BootstubBoot &t) {
                         t.fw.exit_answers = {bs::EFI_INVALID_PARAMETER, bs::EFI_INVALID_PARAMETER};
                 },
                 bs::EFI_LOAD_ERROR,
                 "ERROR: Exit boot services failed.\r\nEFI stub: ERROR: Failed to update FDT and exit boot services",
                 true}, // last: its tables stay
        };
        FakeGraphicsOutput gop;
        init_graphics_output(gop, {mode_info(800, 600, bs::PixelBlueGreenRedReserved8BitPerColor)}, 0);
        static const uint8_t gop_handle = 0;
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware &f = FakeFirmware::current();
                f.handles.clear();
                f.add_handle_protocol(image_handle(), bs::EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
                f.add_handle_protocol(const_cast<uint8_t *>(&gop_handle), bs::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                      &gop.protocol);
                f.add_handle_protocol(const_cast<uint8_t *>(&provider_device), bs::EFI_LOAD_FILE2_PROTOCOL_GUID,
                                      &provider.protocol);
                std::vector<uint8_t> vendor = {bs::MEDIA_DEVICE_PATH, bs::MEDIA_VENDOR_DP, 20, 0};
                auto *g = reinterpret_cast<const uint8_t *>(&bs::LINUX_EFI_INITRD_MEDIA_GUID);
                vendor.insert(vendor.end(), g, g + 16);
                f.device_paths[const_cast<uint8_t *>(&provider_device)] = device_path({vendor});
                f.tables.clear();
                f.sync_tables();
                f.pages.clear();
                f.console.clear();
                f.exit_answers.clear();
                f.memory_map = memory_map;
                bs::stub_options = bs::StubOptions{.log_threshold = bs::DEFAULT_LOG_THRESHOLD};
                set_payload(gzip(kernel));
                set_options(u"root=/dev/vda");
                r.script(*this);
                ASSERT_FALSE(boot());
                EXPECT_EQ(status, r.status);
                EXPECT_NE(f.console_utf8().find(r.message), std::string::npos) << f.console_utf8();
                EXPECT_FALSE(has_table(bs::SCREEN_INFO_TABLE_GUID));
                EXPECT_EQ(has_table(bs::LINUX_EFI_INITRD_MEDIA_GUID), r.initrd_table);
                if (!r.initrd_table) {
                        // Nothing installed, nothing held: decompression comes before any table.
                        EXPECT_TRUE(f.tables.empty());
                        EXPECT_TRUE(f.pages.empty());
                        EXPECT_TRUE(f.pool.empty());
                } else {
                        // The kernel and the tree went back; the RAM disk stays with its table.
                        const auto *t = static_cast<const bs::InitrdTable *>(f.table(bs::LINUX_EFI_INITRD_MEDIA_GUID));
                        EXPECT_EQ(f.pages.size(), (t->size + K64 - 1) / K64 * 16);
                        EXPECT_EQ(f.pages_of_type(bs::EfiLoaderCode), 0u);
                        // The screen table was there, and went.
                        bool screen_released = false;
                        for (auto &bytes : f.released)
                                screen_released |=
                                        bytes.size() == sizeof(bs::ScreenInfo) && bytes[0x0f] == bs::VIDEO_TYPE_EFI;
                        EXPECT_TRUE(screen_released);
                }
        }
}

} // namespace
