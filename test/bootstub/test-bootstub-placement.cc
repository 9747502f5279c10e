// The kernel's random placement on synthetic memory maps, and the firmware's random number generator.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bootstub/kernel-image.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;

// TOP is the last address below 2^48, not the first one above it: the bounds handed to the
// placement are inclusive, and UINT64_MAX has to be usable as one.
constexpr uint64_t K64 = 64 * 1024, M2 = 2 * 1024 * 1024, TOP = (UINT64_C(1) << 48) - 1;

// The byte count becomes whole EFI pages by a division that drops any remainder, so pass a
// multiple of EFI_PAGE_SIZE. The virtual start gets 0x5a5a, which no row expects as a result, so
// placement has to work from the physical start alone.
EFI_MEMORY_DESCRIPTOR region(uint64_t start, uint64_t bytes, uint64_t attribute = 0,
                             uint32_t type = bs::EfiConventionalMemory) {
        return {type, 0, start, 0x5a5a, bytes / bs::EFI_PAGE_SIZE, attribute};
}

// The rows treat the seed as a 32-bit fraction of the slot count, with slots numbered from 0
// upwards by address. With the eight slots of `three`, seed 0x80000000 gives 8 * 0x80000000 / 2^32
// = 4. Slot 0 is A and slots 1 to 5 start at B, so slot 4 is B + 3 * K64. Seed 0xffffffff gives 7,
// the last slot.
TEST(BootstubPlacement, Slots) {
        // The three bases are multiples of 1 GiB, so they are aligned for both the 64 KiB and the
        // 2 MiB rows, and an expected address can be written as a base plus whole slots.
        const uint64_t A = 0x40000000, B = 0x80000000, C = 0xc0000000;
        // 1, 5 and 2 slots of 64 KiB, with other memory between them.
        const std::vector<EFI_MEMORY_DESCRIPTOR> three = {region(A, K64),
                                                          region(0x50000000, 64 * K64, 0, bs::EfiBootServicesData),
                                                          region(B, 5 * K64), region(C, 2 * K64)};
        struct Row {
                const char *name;
                std::vector<EFI_MEMORY_DESCRIPTOR> map;
                // A region offers one slot for each aligned start at which the rounded size still
                // fits. At 2 * K64 the regions of 1, 5 and 2 units offer 0, 4 and 1 slots, so the
                // last one is C itself. A size of 3 * K64 + 1 rounds up to four units and no
                // longer fits in three.
                uint64_t size, align;
                uint32_t seed;
                EFI_STATUS status;
                // Compared only when the status is success; rows that expect a failure put 0 here
                // as a filler.
                uint64_t address;
                // The fields from here on have defaults, so a row that ends early runs with soft
                // reservation respected and with the whole range up to TOP.
                bool no_soft_reserve = false;
                // Both bounds narrow a region before its slots are counted. A highest of A + 4 *
                // K64 - 1 leaves four slots, the last at A + 3 * K64. A lowest of A + 5 * K64 + 1
                // is one byte past a slot start, so the first slot moves up to A + 6 * K64.
                uint64_t lowest = 0, highest = TOP;
        };
        // The mirrored rows come as a pair with the lowest and the highest seed: both must land on
        // B, which shows that the ordinary regions on either side offer no slots once a more
        // reliable one exists. The last row's region would end beyond 2^64, so its end has to be
        // clamped instead of wrapping round to a small address.
        const std::vector<Row> rows = {
                {"no randomness picks the last slot", three, K64, K64, 0xffffffff, bs::EFI_SUCCESS, C + K64},
                {"seed 0 picks the lowest slot", three, K64, K64, 0, bs::EFI_SUCCESS, A},
                {"the middle of eight slots", three, K64, K64, 0x80000000, bs::EFI_SUCCESS, B + 3 * K64},
                {"size rounds up to 64 KiB", three, K64 - 1, 4096, 0xffffffff, bs::EFI_SUCCESS, C + K64},
                {"a larger size leaves fewer slots", three, 2 * K64, K64, 0xffffffff, bs::EFI_SUCCESS, C},
                {"mirrored memory only, last",
                 {region(A, 5 * K64), region(B, K64, bs::EFI_MEMORY_MORE_RELIABLE), region(C, 3 * K64)},
                 K64,
                 K64,
                 0xffffffff,
                 bs::EFI_SUCCESS,
                 B},
                {"mirrored memory only, first",
                 {region(A, 5 * K64), region(B, K64, bs::EFI_MEMORY_MORE_RELIABLE), region(C, 3 * K64)},
                 K64,
                 K64,
                 0,
                 bs::EFI_SUCCESS,
                 B},
                {"never address 0", {region(0, 4 * K64)}, K64, K64, 0, bs::EFI_SUCCESS, K64},
                {"region at 0, last slot", {region(0, 4 * K64)}, K64, K64, 0xffffffff, bs::EFI_SUCCESS, 3 * K64},
                {"specific-purpose memory kept back",
                 {region(A, 4 * K64, bs::EFI_MEMORY_SP)},
                 K64,
                 K64,
                 0,
                 bs::EFI_OUT_OF_RESOURCES,
                 0},
                {"specific-purpose memory with nosoftreserve",
                 {region(A, 4 * K64, bs::EFI_MEMORY_SP)},
                 K64,
                 K64,
                 0,
                 bs::EFI_SUCCESS,
                 A,
                 true},
                {"hot-pluggable never",
                 {region(A, 4 * K64, bs::EFI_MEMORY_HOT_PLUGGABLE)},
                 K64,
                 K64,
                 0,
                 bs::EFI_OUT_OF_RESOURCES,
                 0,
                 true},
                {"other types never",
                 {region(A, 4 * K64, 0, bs::EfiLoaderData)},
                 K64,
                 K64,
                 0,
                 bs::EFI_OUT_OF_RESOURCES,
                 0},
                {"exact fit", {region(A, 3 * K64)}, 3 * K64 - 100, K64, 0xffffffff, bs::EFI_SUCCESS, A},
                {"no room", {region(A, 3 * K64)}, 3 * K64 + 1, K64, 0, bs::EFI_OUT_OF_RESOURCES, 0},
                {"empty map", {}, K64, K64, 0, bs::EFI_OUT_OF_RESOURCES, 0},
                {"2 MiB alignment inside an unaligned region",
                 {region(A + K64, 2 * M2 + K64)},
                 M2,
                 M2,
                 0xffffffff,
                 bs::EFI_SUCCESS,
                 A + M2},
                {"2 MiB alignment, too small once aligned",
                 {region(A + K64, 2 * M2 - 2 * K64)},
                 M2,
                 M2,
                 0,
                 bs::EFI_OUT_OF_RESOURCES,
                 0},
                {"highest cuts the region",
                 {region(A, 8 * K64)},
                 K64,
                 K64,
                 0xffffffff,
                 bs::EFI_SUCCESS,
                 A + 3 * K64,
                 false,
                 0,
                 A + 4 * K64 - 1},
                {"lowest raises the first slot",
                 {region(A, 8 * K64)},
                 K64,
                 K64,
                 0,
                 bs::EFI_SUCCESS,
                 A + 6 * K64,
                 false,
                 A + 5 * K64 + 1},
                {"a region past the address space ends with it",
                 {region(UINT64_C(0xffffffffffff0000), UINT64_C(1) << 40)},
                 K64,
                 K64,
                 0xffffffff,
                 bs::EFI_SUCCESS,
                 UINT64_C(0xffffffffffff0000),
                 false,
                 0,
                 UINT64_MAX},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware fw;
                fw.memory_map = r.map;
                // The options are global, so this is written for every row, also when false;
                // otherwise a row that sets it could influence the rows after it.
                bs::stub_options.no_soft_reserve = r.no_soft_reserve;
                // A recognisable starting value that no row expects, so a failing call that writes
                // to its output is noticed.
                uint64_t address = 0x1234;
                // A fatal assertion, because the status decides which of the checks below make
                // sense.
                ASSERT_EQ(bs::place_at_random_slot(r.size, r.align, &address, r.seed, bs::EfiLoaderCode, r.lowest,
                                                   r.highest),
                          r.status);
                EXPECT_TRUE(fw.pool.empty()); // the snapshot went back
                // A failure must leave no trace: the output keeps its starting value and no pages
                // stay allocated.
                if (r.status != bs::EFI_SUCCESS) {
                        EXPECT_EQ(address, 0x1234u);
                        EXPECT_TRUE(fw.pages.empty());
                        continue;
                }
                EXPECT_EQ(address, r.address);
                // Allocated at exactly that address, the rounded size, as the kernel's code.
                uint64_t pages = (r.size + K64 - 1) / K64 * K64 / bs::EFI_PAGE_SIZE;
                // Comparing the whole list also proves that there was a single request. For a size
                // of K64 - 1 the rounded size is 64 KiB, which is 16 pages of 4 KiB; for 3 * K64 -
                // 100 it is 48 pages.
                EXPECT_EQ(fw.page_requests, std::vector<uint64_t>{pages});
                EXPECT_EQ(fw.pages.size(), pages);
                // The map is ordered by address, so its first key is the start of the allocated
                // block.
                EXPECT_EQ(fw.pages.begin()->first, r.address);
                EXPECT_EQ(fw.pages_of_type(bs::EfiLoaderCode), pages);
        }
}

// Errors of the two firmware calls that placement depends on, reading the memory map and
// allocating the pages, must reach the caller unchanged.
TEST(BootstubPlacement, FirmwareFailures) {
        FakeFirmware fw;
        fw.memory_map = {region(0x40000000, 4 * K64)};
        uint64_t address = 0;
        fw.fail_get_map = bs::EFI_INVALID_PARAMETER;
        EXPECT_EQ(bs::place_at_random_slot(K64, K64, &address, 0, bs::EfiLoaderCode, 0, TOP),
                  bs::EFI_INVALID_PARAMETER);
        // The first failure is lifted before the second is set, since a call that cannot read the
        // map never gets as far as allocating pages.
        fw.fail_get_map = bs::EFI_SUCCESS;
        fw.fail_allocate_pages = bs::EFI_NOT_FOUND;
        EXPECT_EQ(bs::place_at_random_slot(K64, K64, &address, 0, bs::EfiLoaderCode, 0, TOP), bs::EFI_NOT_FOUND);
        // The address keeps its 0 after both failures, even though in the second one a slot had
        // already been chosen when the allocation was refused.
        EXPECT_EQ(address, 0u);
        // Also holds after the failed allocation, so the memory map's buffer is released on that
        // path too.
        EXPECT_TRUE(fw.pool.empty());
}

struct ScriptedRng {
        bs::EFI_RNG_PROTOCOL protocol = {};
        // Returned by every call until the test changes it; the buffer is filled whatever the
        // answer is.
        EFI_STATUS answer = bs::EFI_SUCCESS;
        std::vector<const EFI_GUID *> algorithms;
};
// The callbacks are plain function pointers and cannot capture anything, so they reach the
// scripted state through this pointer. It has to be set before the first call.
ScriptedRng *rng = nullptr;

TEST(BootstubPlacement, RandomBytes) {
        FakeFirmware fw;
        uint8_t buffer[8] = {};
        // No generator protocol has been added yet, so the lookup itself fails and its status
        // comes back.
        EXPECT_EQ(bs::efi_get_random_bytes(sizeof buffer, buffer), bs::EFI_NOT_FOUND);

        ScriptedRng r;
        rng = &r;
        r.protocol.GetRNG = [](bs::EFI_RNG_PROTOCOL *, const EFI_GUID *algorithm, uintptr_t length, uint8_t *value)
                                    EFIAPI {
                                            rng->algorithms.push_back(algorithm);
                                            for (uintptr_t i = 0; i < length; i++)
                                                    value[i] = static_cast<uint8_t>(0xc0 + i);
                                            return rng->answer;
                                    };
        fw.add_protocol(bs::EFI_RNG_PROTOCOL_GUID, &r.protocol);
        ASSERT_EQ(bs::efi_get_random_bytes(4, buffer), bs::EFI_SUCCESS);
        // Only four of the eight bytes were asked for. The zeros behind them show that the
        // requested length was passed on and nothing was written past it.
        EXPECT_EQ(memcmp(buffer, "\xc0\xc1\xc2\xc3\0\0\0\0", 8), 0);
        // A status from the generator itself is handed back as it is, unlike the first check,
        // where no generator exists.
        r.answer = bs::EFI_NOT_READY;
        EXPECT_EQ(bs::efi_get_random_bytes(4, buffer), bs::EFI_NOT_READY);
        EXPECT_EQ(r.algorithms, (std::vector<const EFI_GUID *>{nullptr, nullptr})); // the firmware's default
        rng = nullptr;
}

} // namespace

namespace {

// Records each call as (name, base, length, attributes) and answers by name.
struct ScriptedAttributes {
        bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol = {};
        // Handed out by the get callback as the attributes of whatever range is asked about.
        uint64_t current = 0;
        // Keyed by "get", "set" or "clear". A name without an entry succeeds, so a row lists only
        // its failures.
        std::map<std::string, EFI_STATUS> answers;
        std::vector<std::tuple<std::string, uint64_t, uint64_t, uint64_t>> calls;
};
ScriptedAttributes *attributes = nullptr;

// The call is stored before its answer is looked up, so a refused call appears in the list as
// well. That is how the rows show where the sequence stops.
EFI_STATUS record(const char *name, uint64_t base, uint64_t length, uint64_t value) {
        attributes->calls.emplace_back(name, base, length, value);
        auto it = attributes->answers.find(name);
        return it == attributes->answers.end() ? bs::EFI_SUCCESS : it->second;
}

// The expected order is to read the attributes, make the code read-only, and then either clear the
// non-executable bit on the code or set it on the data, depending on what the region had. The
// first failure ends the sequence with a warning.
TEST(BootstubPlacement, ImageProtection) {
        using Call = std::tuple<std::string, uint64_t, uint64_t, uint64_t>;
        // The code takes the first 0x100000 bytes. The data is the rest, 0x200000 bytes from
        // 0x40100000.
        const uint64_t base = 0x40000000, size = 0x300000, code = 0x100000;
        const Call get{"get", base, size, 0}, ro{"set", base, code, bs::EFI_MEMORY_RO},
                clear_xp{"clear", base, code, bs::EFI_MEMORY_XP},
                data_xp{"set", base + code, size - code, bs::EFI_MEMORY_XP};
        struct Row {
                const char *name;
                uint64_t current;
                std::map<std::string, EFI_STATUS> answers;
                std::vector<Call> calls;
                // Holds the bare message; the prefix and the line end are added when it is
                // compared. Empty means nothing may be printed.
                std::string console;
        };
        // Answers go by name, so refusing "set" would refuse the data's call too, but the list
        // ends at the code's read-only call. The number in the first warning is the status
        // EFI_UNSUPPORTED, code 3 with the error bit on top.
        const std::vector<Row> rows = {
                {"non-executable region: the code becomes executable", bs::EFI_MEMORY_XP, {}, {get, ro, clear_xp}, ""},
                {"executable region: the data becomes non-executable", 0, {}, {get, ro, data_xp}, ""},
                {"attributes unknown",
                 0,
                 {{"get", bs::EFI_UNSUPPORTED}},
                 {get},
                 "WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000003"},
                {"read-only refused",
                 0,
                 {{"set", bs::EFI_UNSUPPORTED}},
                 {get, ro},
                 "WARNING: Failed to remap code region read-only"},
                {"executable refused",
                 bs::EFI_MEMORY_XP,
                 {{"clear", bs::EFI_UNSUPPORTED}},
                 {get, ro, clear_xp},
                 "WARNING: Failed to remap code region executable"},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware fw;
                ScriptedAttributes a;
                attributes = &a;
                a.current = r.current;
                a.answers = r.answers;
                // The attributes are written even when the answer is a failure. In the row where
                // they are unknown, only the returned status can stop the protection from going on
                // with that value.
                a.protocol.GetMemoryAttributes = [](bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL *, uint64_t b, uint64_t l,
                                                    uint64_t *out) EFIAPI {
                        *out = attributes->current;
                        return record("get", b, l, 0);
                };
                a.protocol.SetMemoryAttributes = [](bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL *, uint64_t b, uint64_t l,
                                                    uint64_t v) EFIAPI { return record("set", b, l, v); };
                a.protocol.ClearMemoryAttributes = [](bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL *, uint64_t b, uint64_t l,
                                                      uint64_t v) EFIAPI { return record("clear", b, l, v); };
                fw.add_protocol(bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &a.protocol);
                bs::protect_kernel_image(base, size, code);
                // Vector equality checks the order, the ranges and the number of calls at once.
                EXPECT_EQ(a.calls, r.calls);
                EXPECT_EQ(fw.console_utf8(), r.console.empty() ? "" : "EFI stub: " + r.console + "\r\n");
                attributes = nullptr;
        }
        // Without the protocol nothing happens.
        FakeFirmware fw;
        bs::protect_kernel_image(base, size, code);
        EXPECT_EQ(fw.console_utf8(), "");
}

} // namespace
