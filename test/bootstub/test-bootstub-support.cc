// The stub's memory and string functions, number parsing and firmware helpers, against the fake firmware.
#include <gtest/gtest.h>

#include <string.h>

#include "bootstub/firmware.h"
#include "bootstub/memory-string.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;

TEST(BootstubStrings, ParseUnsigned) {
        struct Row {
                const char *text;
                unsigned base;
                unsigned long long value;
                size_t used;
        };
        const Row rows[] = {
                {"0x", 0, 0, 1}, // the prefix needs a hexadecimal digit behind it
                {"0x", 16, 0, 2},   {"0x1f,", 0, 31, 4}, {"0XaB", 16, 171, 4},
                {"017", 0, 15, 3},  {"019", 0, 1, 2},    {"42abc", 10, 42, 2},
                {"ff", 16, 255, 2}, {"fg", 16, 15, 1},   {"", 10, 0, 0},
                {"9", 8, 0, 0},     {"0", 0, 0, 1},      {"18446744073709551615", 10, UINT64_MAX, 20},
        };
        for (const Row &r : rows) {
                const char *end = nullptr;
                EXPECT_EQ(bs::parse_ull(r.text, &end, r.base), r.value) << r.text << " base " << r.base;
                EXPECT_EQ(static_cast<size_t>(end - r.text), r.used) << r.text << " base " << r.base;
        }
        const char *end;
        EXPECT_EQ(bs::parse_ll("-0x10", &end, 0), -16);
        EXPECT_EQ(*end, 0);
        EXPECT_EQ(bs::parse_ll("12", nullptr, 10), 12);
}

TEST(BootstubStrings, ComparisonsGiveTheSignOnly) {
        struct Row {
                const char *a, *b;
                int want;
        };
        const Row rows[] = {
                {"a", "b", -1}, {"z", "a", 1},   {"\xff", "a", 1}, {"a", "\xff", -1},   {"abc", "abd", -1},
                {"", "", 0},    {"a", "ab", -1}, {"ab", "a", 1},   {"same", "same", 0},
        };
        for (const Row &r : rows)
                EXPECT_EQ(bs::strcmp(r.a, r.b), r.want) << r.a << " " << r.b;
        EXPECT_EQ(bs::strncmp("abcx", "abcy", 3), 0);
        EXPECT_EQ(bs::strncmp("abcx", "abcy", 4), -1);
        EXPECT_GT(bs::memcmp("\x80", "\x01", 1), 0); // bytes compare unsigned
        EXPECT_EQ(bs::memcmp("ab", "ab", 2), 0);
}

TEST(BootstubStrings, Searches) {
        const char *hay = "video=efifb:list";
        EXPECT_EQ(bs::strstr(hay, ""), hay);
        EXPECT_EQ(bs::strstr(hay, "efifb:"), hay + 6);
        EXPECT_EQ(bs::strstr(hay, "lists"), nullptr);
        EXPECT_EQ(bs::strrchr(hay, 'i'), hay + 13);
        EXPECT_EQ(bs::strrchr(hay, 0), hay + strlen(hay));
        EXPECT_EQ(bs::strrchr(hay, 'q'), nullptr);
        EXPECT_EQ(bs::memchr(hay, ':', 11), nullptr);
        EXPECT_EQ(bs::memchr(hay, ':', 12), hay + 11);
        EXPECT_EQ(bs::strnlen(hay, 5), 5u);
        EXPECT_EQ(bs::strlen(hay), strlen(hay));
        EXPECT_TRUE(bs::has_prefix(hay, "video="));
        EXPECT_FALSE(bs::has_prefix("vid", "video="));
        const char *spaced = " \t\n\xa0x";
        EXPECT_EQ(bs::skip_whitespace(spaced), spaced + 4);
}

TEST(BootstubStrings, CharacterClasses) {
        struct Row {
                unsigned char c;
                uint8_t bits;
        };
        const Row rows[] = {
                {' ', bs::CHAR_SPACE | bs::CHAR_HARD_SPACE},
                {'\t', bs::CHAR_SPACE | bs::CHAR_CONTROL},
                {'\r', bs::CHAR_SPACE | bs::CHAR_CONTROL},
                {0x7f, bs::CHAR_CONTROL},
                {'F', bs::CHAR_UPPER | bs::CHAR_HEX},
                {'g', bs::CHAR_LOWER},
                {'7', bs::CHAR_DIGIT},
                {'~', bs::CHAR_PUNCT},
                {0x80, 0},
                {0xa0, bs::CHAR_SPACE | bs::CHAR_HARD_SPACE},
                {0xbf, bs::CHAR_PUNCT},
                {0xc0, bs::CHAR_UPPER},
                {0xd7, bs::CHAR_PUNCT},
                {0xdf, bs::CHAR_LOWER},
                {0xf7, bs::CHAR_PUNCT},
                {0xff, bs::CHAR_LOWER},
        };
        for (const Row &r : rows)
                EXPECT_EQ(bs::char_class(r.c), r.bits) << static_cast<int>(r.c);
}

// The firmware copies and fills while boot services may be called; from the first exit attempt on the
// stub's own loops do, since a refused exit leaves only the memory-map services usable.
TEST(BootstubMemory, FirmwareServicesUntilExitStarts) {
        FakeFirmware fw;
        struct Row {
                bool exiting;
                int firmware_calls;
        };
        for (Row r : {Row{false, 1}, Row{true, 0}}) {
                bs::stub_exiting_boot_services = r.exiting;
                fw.copy_calls = fw.set_calls = 0;
                char forward[] = "0123456789", backward[] = "0123456789";
                EXPECT_EQ(bs::memmove(forward, forward + 2, 6), forward);
                EXPECT_STREQ(forward, "2345676789");
                bs::memmove(backward + 2, backward, 6);
                EXPECT_STREQ(backward, "0101234589");
                char fill[4] = "abc";
                EXPECT_EQ(bs::memset(fill, 'z', 2), fill);
                EXPECT_STREQ(fill, "zzc");
                EXPECT_EQ(fw.copy_calls, 2 * r.firmware_calls);
                EXPECT_EQ(fw.set_calls, r.firmware_calls);
        }
        uint8_t seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        bs::wipe_memory(seed, sizeof seed);
        for (uint8_t b : seed)
                EXPECT_EQ(b, 0);
}

constexpr uint64_t MiB = 1024 * 1024;

// With a 2 MiB alignment the firmware is asked for 511 extra pages and every one of them comes back,
// whether the firmware's answer happened to be aligned or not.
TEST(BootstubPages, AlignedAllocationKeepsOnlyTheRoundedSize) {
        for (uint64_t skew : {0, 1, 17, 256, 511}) {
                FakeFirmware fw;
                fw.page_skew = skew;
                bs::EFI_PHYSICAL_ADDRESS addr = 0;
                ASSERT_EQ(bs::allocate_aligned_pages(100000, &addr, 0x7fffffff, 2 * MiB, bs::EfiLoaderCode),
                          bs::EFI_SUCCESS);
                EXPECT_EQ(fw.page_requests, std::vector<uint64_t>{32 + 511}) << skew;
                EXPECT_EQ(addr % (2 * MiB), 0u) << skew;
                EXPECT_EQ(fw.pages.size(), 32u) << skew;
                EXPECT_EQ(fw.pages_of_type(bs::EfiLoaderCode), 32u);
                EXPECT_EQ(fw.pages.begin()->first, addr) << skew;
                EXPECT_EQ(fw.pages.rbegin()->first, addr + 31 * bs::EFI_PAGE_SIZE) << skew;
                EXPECT_LT(addr + 32 * bs::EFI_PAGE_SIZE, 0x80000000u);
        }
}

TEST(BootstubPages, CeilingAndDefaults) {
        FakeFirmware fw;
        fw.page_skew = 3;
        bs::EFI_PHYSICAL_ADDRESS addr = 0;
        ASSERT_EQ(bs::allocate_aligned_pages(1, &addr, UINT64_MAX, 4096, bs::EfiLoaderData), bs::EFI_SUCCESS);
        // The alignment is raised to 64 KiB and the ceiling lowered below 2^48.
        EXPECT_EQ(fw.max_addresses, std::vector<uint64_t>{(UINT64_C(1) << 48) - 1});
        EXPECT_EQ(fw.page_requests, std::vector<uint64_t>{16 + 15});
        EXPECT_EQ(addr % (64 * 1024), 0u);
        EXPECT_EQ(fw.pages.size(), 16u);

        bs::EFI_PHYSICAL_ADDRESS below = 0;
        ASSERT_EQ(bs::allocate_pages_below(70000, &below, 0x50000000), bs::EFI_SUCCESS);
        EXPECT_EQ(fw.pages_of_type(bs::EfiLoaderData), 16u + 32u);
        EXPECT_LE(below + 32 * bs::EFI_PAGE_SIZE, 0x50000000u);
        EXPECT_EQ(fw.max_addresses.back(), 0x50000000u - 1);

        fw.freed.clear();
        bs::release_pages(0, addr);
        EXPECT_TRUE(fw.freed.empty());
        bs::release_pages(1, addr);
        ASSERT_EQ(fw.freed.size(), 1u);
        EXPECT_EQ(fw.freed[0], std::make_pair(addr, uint64_t{16}));
        bs::release_pages(70000, below);
        EXPECT_TRUE(fw.pages.empty());
}

TEST(BootstubPages, FailureIsPassedOnAndTouchesNothing) {
        FakeFirmware fw;
        fw.fail_allocate_pages = bs::EFI_OUT_OF_RESOURCES;
        bs::EFI_PHYSICAL_ADDRESS addr = 0x1111;
        EXPECT_EQ(bs::allocate_aligned_pages(4096, &addr, 0xffffffff, 2 * MiB, bs::EfiLoaderCode),
                  bs::EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(addr, 0x1111u);
        EXPECT_TRUE(fw.freed.empty());
}

TEST(BootstubFirmware, ConfigurationTablesAndPool) {
        FakeFirmware fw;
        int a = 1, b = 2;
        bs::EFI_GUID near = bs::SCREEN_INFO_TABLE_GUID;
        near.data4[7] ^= 1; // differs only in the last byte
        fw.add_table(near, &a);
        fw.add_table(bs::SCREEN_INFO_TABLE_GUID, &b);
        EXPECT_EQ(bs::find_config_table(&bs::SCREEN_INFO_TABLE_GUID), &b);
        EXPECT_EQ(bs::find_config_table(&near), &a);
        EXPECT_EQ(bs::find_config_table(&bs::TPM_EVENT_LOG_TABLE_GUID), nullptr);

        bs::pool_free_checked(nullptr);
        void *p = nullptr;
        ASSERT_EQ(bs::allocate_pool(bs::EfiLoaderData, 10, &p), bs::EFI_SUCCESS);
        bs::pool_free_checked(p);
        EXPECT_TRUE(fw.pool.empty());

        fw.variables[u"LoaderInfo"] = {'h', 'i'};
        char buf[8];
        uintptr_t size = sizeof buf;
        uint32_t attributes = 0;
        EXPECT_EQ(bs::read_firmware_variable(u"LoaderInfo", &near, &attributes, &size, buf), bs::EFI_SUCCESS);
        EXPECT_EQ(size, 2u);
        EXPECT_EQ(attributes, 7u);
        EXPECT_EQ(bs::read_firmware_variable(u"Other", &near, nullptr, &size, buf), bs::EFI_NOT_FOUND);
}

TEST(BootstubFirmware, MemoryMapSnapshot) {
        struct Row {
                bool install;
                bs::EFI_STATUS size_answer, fill_answer, install_answer, want;
        };
        const Row rows[] = {
                {false, bs::EFI_BUFFER_TOO_SMALL, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_SUCCESS},
                {true, bs::EFI_BUFFER_TOO_SMALL, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_SUCCESS},
                {true, bs::EFI_BUFFER_TOO_SMALL, bs::EFI_INVALID_PARAMETER, bs::EFI_SUCCESS, bs::EFI_INVALID_PARAMETER},
                {true, bs::EFI_BUFFER_TOO_SMALL, bs::EFI_SUCCESS, bs::EFI_OUT_OF_RESOURCES, bs::EFI_OUT_OF_RESOURCES},
                {false, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_LOAD_ERROR},
                {false, bs::EFI_INVALID_PARAMETER, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_LOAD_ERROR},
        };
        for (const Row &r : rows) {
                FakeFirmware fw;
                fw.memory_map = {{bs::EfiConventionalMemory, 0, 0x40000000, 0, 0x1000, 0xf},
                                 {bs::EfiRuntimeServicesData, 0, 0x80000000, 0, 4, 0x800000000000000f}};
                fw.size_query_answer = r.size_answer;
                fw.fail_get_map = r.fill_answer;
                fw.fail_install_table = r.install_answer;
                bs::FirmwareMemoryMap *map = nullptr;
                ASSERT_EQ(bs::snapshot_memory_map(&map, r.install), r.want);
                if (r.want != bs::EFI_SUCCESS) {
                        EXPECT_EQ(map, nullptr);
                        EXPECT_TRUE(fw.tables.empty());
                        EXPECT_TRUE(fw.pool.empty());
                        continue;
                }
                ASSERT_NE(map, nullptr);
                EXPECT_EQ(map->map_size, 2 * sizeof(bs::EFI_MEMORY_DESCRIPTOR));
                EXPECT_EQ(map->buff_size, 34 * sizeof(bs::EFI_MEMORY_DESCRIPTOR));
                EXPECT_EQ(map->desc_size, sizeof(bs::EFI_MEMORY_DESCRIPTOR));
                EXPECT_EQ(map->desc_ver, 1u);
                EXPECT_EQ(map->map_key, 0x1234u);
                EXPECT_EQ(::memcmp(map->map, fw.memory_map.data(), map->map_size), 0);
                EXPECT_EQ(fw.pool.at(map).second, r.install ? bs::EfiACPIReclaimMemory : bs::EfiLoaderData);
                EXPECT_EQ(fw.pool.at(map).first, 40 + map->buff_size);
                EXPECT_EQ(fw.table(bs::BOOT_MEMORY_MAP_TABLE_GUID), r.install ? map : nullptr);
        }
}

} // namespace
