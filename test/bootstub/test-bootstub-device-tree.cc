// The kernel's device tree (read back with libfdt), the runtime services' virtual layout, and the exit from
// boot services with its retry, on the fake firmware.
#include <gtest/gtest.h>

#include <libfdt.h>
#include <endian.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bootstub/device-tree.h"
#include "bootstub/firmware.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;

// Stands both for a memory-map address not filled in yet and for a runtime region left without a
// virtual address.
constexpr uint64_t ALL_ONES = UINT64_MAX;

// A property's bytes, or "<none>".
std::string prop(const void *tree, const char *path, const char *name) {
        int node = fdt_path_offset(tree, path);
        if (node < 0)
                return "<no node>";
        int len = 0;
        const void *p = fdt_getprop(tree, node, name, &len);
        // The string is built with the property's length, so NUL bytes inside and at the end are
        // kept. Expected string properties therefore include their terminator, as in ("a\0", 2).
        return p ? std::string(static_cast<const char *>(p), len) : "<none>";
}

std::string be64(uint64_t v) {
        std::string s(8, 0);
        // Device tree numbers are big-endian, so the top byte goes first: be64(2) is seven zero
        // bytes and then 02.
        for (int i = 0; i < 8; i++)
                s[i] = static_cast<char>(v >> (56 - 8 * i));
        return s;
}

std::string be32(uint32_t v) {
        // In big-endian order the low 32 bits are the last four of the eight bytes.
        return be64(v).substr(4);
}

// The names of a node's properties or subnodes, sorted.
std::vector<std::string> names(const void *tree, int node, bool subnodes) {
        std::vector<std::string> out;
        if (subnodes) {
                int child;
                fdt_for_each_subnode(child, tree, node) out.push_back(fdt_get_name(tree, child, nullptr));
        } else {
                int p;
                fdt_for_each_property_offset(p, tree, node) {
                        const char *name = nullptr;
                        fdt_getprop_by_offset(tree, p, &name, nullptr);
                        out.push_back(name);
                }
        }
        // Sorting makes the comparison independent of the order in which the tree stores its
        // entries.
        std::sort(out.begin(), out.end());
        return out;
}

// An RNG answering with fixed bytes or a failure.
struct Rng {
        bs::EFI_RNG_PROTOCOL protocol = {};
        EFI_STATUS answer = bs::EFI_SUCCESS;
};
// GetRNG is a plain function pointer and its lambda cannot capture the fixture, so it finds the
// chosen answer through this global. SetUp points it at the fixture's Rng and TearDown clears it
// before that object goes away.
Rng *rng = nullptr;

class BootstubDeviceTree : public ::testing::Test {
      protected:
        void SetUp() override {
                fw.back_memory(16 << 20);
                r.protocol.GetRNG = [](bs::EFI_RNG_PROTOCOL *, const bs::EFI_GUID *, uintptr_t n, uint8_t *out) EFIAPI {
                        // The bytes are written even when the answer is a failure, so code that
                        // ignored the status would put a seed in the tree and be noticed.
                        for (uintptr_t i = 0; i < n; i++)
                                out[i] = static_cast<uint8_t>(0xa0 + i);
                        return rng->answer;
                };
                rng = &r;
        }
        void TearDown() override { rng = nullptr; }
        std::string console() const {
                std::string s = fw.console_utf8(), out;
                // Collects the prefixed messages, one per line. The prefix is 10 characters long,
                // so "EFI stub: x\r\n" is found at 0, ends at 11 and yields "x". Console text
                // without the prefix is left out.
                for (size_t at = 0; (at = s.find("EFI stub: ", at)) != std::string::npos;) {
                        size_t end = s.find("\r\n", at);
                        out += s.substr(at + 10, end - at - 10) + "\n";
                        at = end;
                }
                return out;
        }
        // A firmware tree with a memory node, reservations and a "chosen" of its own.
        std::vector<uint8_t> firmware_tree(size_t room = 4096, size_t blob = 0) {
                // The room has to hold the tree while it is being built, blob included; the
                // callers that ask for a blob of just over 2 MiB pass 3 MiB.
                std::vector<uint8_t> t(room);
                EXPECT_EQ(fdt_create_empty_tree(t.data(), static_cast<int>(room)), 0);
                EXPECT_EQ(fdt_add_mem_rsv(t.data(), 0x48000000, 0x1000), 0);
                EXPECT_EQ(fdt_add_mem_rsv(t.data(), 0x49000000, 0x2000), 0);
                EXPECT_EQ(fdt_add_mem_rsv(t.data(), 0x4a000000, 0x3000), 0);
                int mem = fdt_add_subnode(t.data(), 0, "memory@40000000");
                EXPECT_GE(mem, 0);
                EXPECT_EQ(fdt_setprop_string(t.data(), mem, "device_type", "memory"), 0);
                int chosen = fdt_add_subnode(t.data(), 0, "chosen");
                EXPECT_EQ(fdt_setprop_string(t.data(), chosen, "stdout-path", "/pl011@9000000"), 0);
                // The blob serves only to make the tree as large as the test wants.
                if (blob) {
                        std::string bytes(blob, 'x');
                        EXPECT_EQ(fdt_setprop(t.data(), mem, "blob", bytes.data(), static_cast<int>(blob)), 0);
                }
                EXPECT_EQ(fdt_pack(t.data()), 0);
                // After packing, the vector is cut to the size in the header. Tests depend on the
                // two being equal: a size one less than source.size() then means a truncated tree.
                t.resize(fdt_totalsize(t.data()));
                return t;
        }

        FakeFirmware fw;
        Rng r;
        // The output buffer. fill_chosen_node is given no capacity for it, so it must have the
        // full size that the stub itself allocates.
        std::vector<uint8_t> tree = std::vector<uint8_t>(bs::DEVICE_TREE_ALLOCATION);
};

TEST_F(BootstubDeviceTree, TreeFromScratch) {
        // With no source tree the result is built from nothing, so the root may hold just the two
        // cell counts and "chosen".
        ASSERT_EQ(bs::fill_chosen_node(nullptr, 0, tree.data(), "root=/dev/vda quiet"), bs::EFI_SUCCESS);
        const void *t = tree.data();
        ASSERT_EQ(fdt_check_header(t), 0);
        EXPECT_LT(fdt_totalsize(t), 4096u); // packed
        EXPECT_EQ(names(t, 0, false), (std::vector<std::string>{"#address-cells", "#size-cells"}));
        EXPECT_EQ(prop(t, "/", "#address-cells"), be32(2));
        EXPECT_EQ(prop(t, "/", "#size-cells"), be32(2));
        EXPECT_EQ(names(t, 0, true), (std::vector<std::string>{"chosen"}));
        EXPECT_EQ(prop(t, "/chosen", "bootargs"), std::string("root=/dev/vda quiet\0", 20));
        EXPECT_EQ(prop(t, "/chosen", "linux,uefi-system-table"), be64(reinterpret_cast<uint64_t>(&fw.st)));
        // The address and layout of the memory map are not known until the exit. These
        // placeholders already have their final widths, 8 bytes here and 4 below, so the real
        // values can later be written over them without moving anything.
        EXPECT_EQ(prop(t, "/chosen", "linux,uefi-mmap-start"), be64(ALL_ONES));
        for (const char *name : {"linux,uefi-mmap-size", "linux,uefi-mmap-desc-size", "linux,uefi-mmap-desc-ver"})
                EXPECT_EQ(prop(t, "/chosen", name), be32(UINT32_MAX)) << name;
        EXPECT_EQ(prop(t, "/chosen", "kaslr-seed"), "<none>"); // no generator: left out silently
        // Only the size is fixed here; the value may be any state.
        EXPECT_EQ(prop(t, "/chosen", "secure-boot-mode").size(), 4u);
        // The kernel's own name for the same state, which it needs to accept the others.
        EXPECT_EQ(prop(t, "/chosen", "linux,uefi-secure-boot"), prop(t, "/chosen", "secure-boot-mode"));
        EXPECT_EQ(console(), "");
}

TEST_F(BootstubDeviceTree, ChosenVariants) {
        struct Row {
                const char *name;
                const char *command_line;
                bool generator, no_kaslr;
                EFI_STATUS generator_answer;
                std::string bootargs, seed;
        };
        // The first eight bytes that the fixture's generator writes, 0xa0 + i for i from 0 to 7.
        const std::string seed = "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7";
        const std::vector<Row> rows = {
                {"empty command line", "", true, false, bs::EFI_SUCCESS, "<none>", seed},
                {"no command line", nullptr, true, false, bs::EFI_SUCCESS, "<none>", seed},
                {"nokaslr", "nokaslr", true, true, bs::EFI_SUCCESS, std::string("nokaslr\0", 8), "<none>"},
                {"a failing generator", "x", true, false, bs::EFI_DEVICE_ERROR, std::string("x\0", 2), "<none>"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                // Each row registers its own generator, so the one from the row before must go
                // first.
                fw.protocols.clear();
                if (row.generator)
                        fw.add_protocol(bs::EFI_RNG_PROTOCOL_GUID, &r.protocol);
                r.answer = row.generator_answer;
                bs::stub_options.no_kaslr = row.no_kaslr;
                ASSERT_EQ(bs::fill_chosen_node(nullptr, 0, tree.data(), row.command_line), bs::EFI_SUCCESS);
                EXPECT_EQ(prop(tree.data(), "/chosen", "bootargs"), row.bootargs);
                EXPECT_EQ(prop(tree.data(), "/chosen", "kaslr-seed"), row.seed);
                // A generator that fails is no error for the boot: the seed is left out and
                // nothing is printed.
                EXPECT_EQ(console(), "");
        }
}

TEST_F(BootstubDeviceTree, FirmwareTree) {
        std::vector<uint8_t> source = firmware_tree();
        // The table holds a pointer to these bytes and the lookup must return that same pointer,
        // so source has to stay alive and in place.
        fw.add_table(bs::DEVICE_TREE_GUID, source.data());
        uint64_t size = 0;
        ASSERT_EQ(bs::firmware_device_tree(&size), source.data());
        EXPECT_EQ(size, source.size());
        ASSERT_EQ(bs::fill_chosen_node(source.data(), size, tree.data(), "a"), bs::EFI_SUCCESS);
        const void *t = tree.data();
        EXPECT_EQ(fdt_num_mem_rsv(t), 0); // every firmware reservation goes
        EXPECT_EQ(names(t, 0, true), (std::vector<std::string>{"chosen", "memory@40000000"}));
        // A property that the firmware put in "chosen" survives next to the ones the stub adds.
        EXPECT_EQ(prop(t, "/chosen", "stdout-path"), std::string("/pl011@9000000\0", 15));
        EXPECT_EQ(prop(t, "/chosen", "bootargs"), std::string("a\0", 2));
        EXPECT_EQ(fdt_num_mem_rsv(source.data()), 3); // the firmware's own tree is left alone

        struct Row {
                const char *name;
                std::vector<uint8_t> source;
                // The size the caller knows, or 0 if it is unknown; then only the tree's own
                // header can be relied on.
                uint64_t size;
                EFI_STATUS status;
                std::string message;
        };
        std::vector<uint8_t> bad = source;
        // Spoils the magic number, the first field of the header.
        bad[0] ^= 0xff;
        // The reservation map starts too near the end to hold even its terminating entry.
        std::vector<uint8_t> unterminated = source;
        // Bytes 16 to 19 of the header hold the offset of the reservation map, in big-endian. An
        // entry takes 16 bytes, so a map that starts 8 bytes before the end has no room for even
        // one.
        uint32_t near_end = htobe32(static_cast<uint32_t>(source.size() - 8));
        memcpy(&unterminated[16], &near_end, 4);
        // The truncated row is one byte short of the header's total, and the same tree passes when
        // its size is given as 0. The oversized tree is valid in itself but cannot fit the 2 MiB
        // output; that case returns a status and prints nothing, leaving the message to the
        // caller.
        const std::vector<Row> rows = {
                {"bad header", bad, 0, bs::EFI_LOAD_ERROR, "ERROR: Device Tree header not valid!\n"},
                {"reservations without end", unterminated, 0, bs::EFI_LOAD_ERROR,
                 "ERROR: Device Tree header not valid!\n"},
                {"truncated", source, source.size() - 1, bs::EFI_LOAD_ERROR, "ERROR: Truncated device tree! foo!\n"},
                {"size unknown", source, 0, bs::EFI_SUCCESS, ""},
                {"larger than 2 MiB", firmware_tree(3 << 20, (2 << 20) + 1), 0, bs::EFI_BUFFER_TOO_SMALL, ""},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                fw.console.clear();
                EXPECT_EQ(bs::fill_chosen_node(row.source.data(), row.size, tree.data(), ""), row.status);
                EXPECT_EQ(console(), row.message);
        }
        // A table with a bad header is ignored.
        fw.tables.clear();
        fw.add_table(bs::DEVICE_TREE_GUID, bad.data());
        fw.console.clear();
        EXPECT_EQ(bs::firmware_device_tree(&size), nullptr);
        EXPECT_EQ(console(), "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
}

EFI_MEMORY_DESCRIPTOR runtime(uint64_t start, uint64_t pages, uint32_t type = bs::EfiRuntimeServicesData) {
        // 0x5a5a is a marker in the VirtualStart field; finding it afterwards means that the
        // descriptor was not given an address.
        return {type, 0, start, 0x5a5a, pages, bs::EFI_MEMORY_RUNTIME};
}

EFI_MEMORY_DESCRIPTOR plain(uint64_t start, uint64_t pages) {
        // Without the runtime attribute the descriptor must be passed over, so its 0x5a5a marker
        // has to survive.
        return {bs::EfiConventionalMemory, 0, start, 0x5a5a, pages, 0};
}

TEST_F(BootstubDeviceTree, RuntimeAddresses) {
        struct Row {
                const char *name;
                std::vector<EFI_MEMORY_DESCRIPTOR> map;
                bool no_virtual_map;
                uint64_t capacity; // descriptors
                EFI_STATUS status;
                // These are checked in the map itself, which is changed in place, and not just in
                // the copies.
                std::vector<uint64_t> virtual_starts; // of every descriptor, in map order
                size_t count;
        };
        // Addresses are handed out from 0x20000000 upwards. A region of 512 pages takes 0x200000
        // bytes, so the next one starts at 0x20200000. After a 64 KiB region the next free address
        // is 0x20010000, but a region aligned to 2 MiB and that large moves up to 0x20200000. A
        // single page at 0x80400000 is aligned but small and stays at 64 KiB steps. When the
        // capacity runs out, the third region still gets its address in the map, but only two
        // copies are made and counted.
        const std::vector<Row> rows = {
                {"2 MiB then 64 KiB",
                 {runtime(0x80000000, 512), plain(0x80200000, 16), runtime(0x80300000, 16)},
                 false,
                 8,
                 bs::EFI_SUCCESS,
                 {0x20000000, 0x5a5a, 0x20200000},
                 2},
                {"64 KiB first, then a 2 MiB-aligned one",
                 {runtime(0x80300000, 16), runtime(0x80400000, 512)},
                 false,
                 8,
                 bs::EFI_SUCCESS,
                 {0x20000000, 0x20200000},
                 2},
                {"an offset within 64 KiB is kept",
                 {runtime(0x80301000, 3), runtime(0x80400000, 1)},
                 false,
                 8,
                 bs::EFI_SUCCESS,
                 {0x20001000, 0x20010000},
                 2},
                {"no virtual map: one to one",
                 {runtime(0x80000000, 512), runtime(0x80300000, 16)},
                 true,
                 0,
                 bs::EFI_SUCCESS,
                 {0x80000000, 0x80300000},
                 0},
                {"more runtime regions than the map was sized for",
                 {runtime(0x80000000, 1), runtime(0x80100000, 1), runtime(0x80200000, 1)},
                 false,
                 2,
                 bs::EFI_BUFFER_TOO_SMALL,
                 {0x20000000, 0x20010000, 0x20020000},
                 2},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                bs::stub_options.no_virtual_map = row.no_virtual_map;
                // The call writes the new addresses into the map, so each row works on a copy of
                // its own.
                std::vector<EFI_MEMORY_DESCRIPTOR> map = row.map;
                // Guard descriptors after the capacity show a copy past it.
                std::vector<EFI_MEMORY_DESCRIPTOR> out(row.capacity + 2, plain(0xdead0000, 1));
                // Starts at a value that no row expects, so a count that was not written would
                // show, even where the answer is 0.
                uint64_t count = 99;
                EXPECT_EQ(bs::assign_runtime_addresses(
                                  reinterpret_cast<uint8_t *>(map.data()), map.size() * sizeof map[0], sizeof map[0],
                                  reinterpret_cast<uint8_t *>(out.data()), row.capacity * sizeof map[0], &count),
                          row.status);
                EXPECT_EQ(count, row.count);
                std::vector<uint64_t> starts;
                for (auto &d : map)
                        starts.push_back(d.VirtualStart);
                EXPECT_EQ(starts, row.virtual_starts);
                // The copies are the runtime descriptors, in map order, with their new addresses.
                std::vector<EFI_MEMORY_DESCRIPTOR> runtimes;
                for (auto &d : map)
                        if (d.Attribute & bs::EFI_MEMORY_RUNTIME)
                                runtimes.push_back(d);
                // This runs for the row that fails as well: the two copies made before the space
                // ran out must be complete.
                for (size_t i = 0; i < count; i++)
                        EXPECT_EQ(memcmp(&out[i], &runtimes[i], sizeof out[i]), 0) << i;
                // The entries from the capacity on must be unchanged. In the one-to-one row the
                // capacity is 0, so not a single descriptor may be copied.
                for (size_t i = row.capacity; i < out.size(); i++)
                        EXPECT_EQ(out[i].PhysicalStart, 0xdead0000u);
        }
}

TEST_F(BootstubDeviceTree, ExitSequence) {
        const std::vector<EFI_MEMORY_DESCRIPTOR> map = {plain(0x40000000, 0x1000), runtime(0x80000000, 512),
                                                        runtime(0x80300000, 16, bs::EfiRuntimeServicesCode)};
        struct Row {
                const char *name;
                // The firmware's answers to the successive exit calls; once they are used up, the
                // exit succeeds.
                std::vector<EFI_STATUS> exit_answers;
                EFI_STATUS virtual_map_answer;
                bool no_virtual_map;
                const char *command_line;
                EFI_STATUS status;
                size_t exits;
                std::vector<uint64_t> virtual_starts; // of the runtime descriptors in the final map
                std::string messages;
        };
        const std::string start = "Generating empty DTB\nExiting boot services...\n";
        // A refused exit is tried once more and no further, so one refusal still boots and two do
        // not. A failing virtual map does not stop the boot either: the addresses in the final map
        // are set to all ones, so the kernel can tell that no mapping is in force. With no virtual
        // map wanted, each region keeps its physical address as its virtual one. The "dtb="
        // complaint comes before any other message.
        const std::vector<Row> rows = {
                {"boots", {}, bs::EFI_SUCCESS, false, "a", bs::EFI_SUCCESS, 1, {0x20000000, 0x20200000}, start},
                {"refused once",
                 {bs::EFI_INVALID_PARAMETER},
                 bs::EFI_SUCCESS,
                 false,
                 "a",
                 bs::EFI_SUCCESS,
                 2,
                 {0x20000000, 0x20200000},
                 start},
                {"refused twice",
                 {bs::EFI_INVALID_PARAMETER, bs::EFI_INVALID_PARAMETER},
                 bs::EFI_SUCCESS,
                 false,
                 "a",
                 bs::EFI_LOAD_ERROR,
                 2,
                 {},
                 start + "ERROR: Exit boot services failed.\n"},
                {"no virtual map", {}, bs::EFI_SUCCESS, true, "a", bs::EFI_SUCCESS, 1, {0x80000000, 0x80300000}, start},
                {"a failing virtual map",
                 {},
                 bs::EFI_UNSUPPORTED,
                 false,
                 "a",
                 bs::EFI_SUCCESS,
                 1,
                 {ALL_ONES, ALL_ONES},
                 start},
                {"dtb= is ignored",
                 {},
                 bs::EFI_SUCCESS,
                 false,
                 "x dtb=\\a.dtb",
                 bs::EFI_SUCCESS,
                 1,
                 {0x20000000, 0x20200000},
                 "ERROR: Ignoring DTB from command line.\n" + start},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                FakeFirmware &f = FakeFirmware::current();
                // All rows share one fake. A row that boots leaves its tree allocated for the
                // kernel, so pages, pool and recorded calls are reset by hand.
                f.pages.clear();
                // The pool's keys are the allocated blocks themselves, so they must be freed
                // before the container forgets them.
                for (auto &[p, _] : f.pool)
                        free(p);
                f.pool.clear();
                f.console.clear();
                f.memory_map = map;
                f.exit_answers = row.exit_answers;
                f.exit_keys.clear();
                f.virtual_maps.clear();
                f.virtual_map_answer = row.virtual_map_answer;
                f.tables.clear();
                f.sync_tables();
                // The exit sets this flag and a running system has no need to clear it; the next
                // row has to start as if boot services were still there.
                bs::stub_exiting_boot_services = false;
                bs::stub_options.no_virtual_map = row.no_virtual_map;
                // High enough for the progress lines in start to reach the console.
                bs::stub_options.log_threshold = 7;
                uint64_t tree_address = 0;
                EXPECT_EQ(bs::build_tree_and_exit_firmware(nullptr, &tree_address, row.command_line), row.status);
                EXPECT_EQ(console(), row.messages);
                // One key is recorded for each exit call, so this checks the number of tries and
                // that each passed the key of the current map.
                EXPECT_EQ(f.exit_keys, std::vector<uint64_t>(row.exits, f.map_key));
                // Nothing went to the firmware's copy and fill once the exit began.
                EXPECT_EQ(f.copy_calls + f.set_calls, f.copy_calls_at_exit);
                auto *final_map = static_cast<bs::FirmwareMemoryMap *>(f.table(bs::BOOT_MEMORY_MAP_TABLE_GUID));
                // The table must be there even in the row whose exit failed. The test stops here
                // if it is not, since the pointer is used below.
                ASSERT_NE(final_map, nullptr);
                if (row.status != bs::EFI_SUCCESS) {
                        // The tree and the runtime map went; the memory-map table stays with the firmware.
                        EXPECT_TRUE(f.pages.empty());
                        // The one block left is the memory-map table itself.
                        EXPECT_EQ(f.pool.size(), 1u);
                        // The checks below read the finished tree, which in this row has already
                        // been released.
                        continue;
                }
                auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(final_map->map);
                // Descriptor 0 is ordinary memory, so the two runtime regions are 1 and 2.
                EXPECT_EQ((std::vector<uint64_t>{d[1].VirtualStart, d[2].VirtualStart}), row.virtual_starts);
                EXPECT_EQ(f.virtual_maps.size(), row.no_virtual_map ? 0u : 1u);
                if (!row.no_virtual_map) {
                        ASSERT_EQ(f.virtual_maps[0].size(), 2u);
                        // The firmware is given the new addresses also in the row where it then
                        // refuses them; the all-ones values are put into the final map after that
                        // refusal.
                        EXPECT_EQ(f.virtual_maps[0][0].VirtualStart, 0x20000000u);
                        EXPECT_EQ(f.virtual_maps[0][1].VirtualStart, 0x20200000u);
                }
                // The placeholders now describe the final map, in place.
                const void *t = reinterpret_cast<const void *>(tree_address);
                EXPECT_EQ(prop(t, "/chosen", "linux,uefi-mmap-start"),
                          be64(reinterpret_cast<uint64_t>(final_map->map)));
                // The size is in bytes and covers the whole map, ordinary memory included, unlike
                // the two runtime entries handed to the firmware.
                EXPECT_EQ(prop(t, "/chosen", "linux,uefi-mmap-size"), be32(3 * sizeof(EFI_MEMORY_DESCRIPTOR)));
                EXPECT_EQ(prop(t, "/chosen", "linux,uefi-mmap-desc-size"), be32(sizeof(EFI_MEMORY_DESCRIPTOR)));
                EXPECT_EQ(prop(t, "/chosen", "linux,uefi-mmap-desc-ver"), be32(1));
                // The whole 2 MiB stays reserved for the kernel.
                EXPECT_EQ(f.pages.size(), bs::DEVICE_TREE_ALLOCATION / bs::EFI_PAGE_SIZE);
        }
}

TEST_F(BootstubDeviceTree, FailuresBeforeTheExit) {
        fw.memory_map = {plain(0x40000000, 0x1000), runtime(0x80000000, 512)};
        uint64_t tree_address = 0;
        // No size answer for the runtime map.
        fw.size_query_answer = bs::EFI_SUCCESS;
        // A size query is expected to fail with "buffer too small" and report the size on the way.
        // Success without a buffer tells the stub nothing, so it is treated as an error.
        EXPECT_EQ(bs::build_tree_and_exit_firmware(nullptr, &tree_address, ""), bs::EFI_LOAD_ERROR);
        EXPECT_EQ(console(), "ERROR: Unable to retrieve UEFI memory map.\n");
        // Back to the normal answer, or the rows below would stop at this same point.
        fw.size_query_answer = bs::EFI_BUFFER_TOO_SMALL;

        struct Row {
                const char *name;
                std::vector<uint8_t> source;
                EFI_STATUS fail_pages;
                std::string message;
        };
        // The caller gets the same status in both rows, so the message is what tells the causes
        // apart. The second tree is over 2 MiB, and fill_chosen_node's silent refusal is reported
        // here.
        const std::vector<Row> rows = {
                {"no memory for the tree",
                 {},
                 bs::EFI_OUT_OF_RESOURCES,
                 "ERROR: Unable to allocate memory for new device tree.\n"},
                {"a firmware tree over 2 MiB", firmware_tree(3 << 20, (2 << 20) + 1), bs::EFI_SUCCESS,
                 "ERROR: Unable to construct new device tree.\n"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                fw.console.clear();
                fw.tables.clear();
                // An empty source means that no firmware tree is offered at all.
                if (!row.source.empty())
                        fw.add_table(bs::DEVICE_TREE_GUID, const_cast<uint8_t *>(row.source.data()));
                fw.sync_tables();
                fw.fail_allocate_pages = row.fail_pages;
                EXPECT_EQ(bs::build_tree_and_exit_firmware(nullptr, &tree_address, ""), bs::EFI_LOAD_ERROR);
                EXPECT_EQ(console(), row.message);
                // Whatever was allocated before the failure, the tree's pages and the pool block
                // for the runtime map, must have been given back, and the exit must not have been
                // tried.
                EXPECT_TRUE(fw.pages.empty());
                EXPECT_TRUE(fw.pool.empty());
                EXPECT_TRUE(fw.exit_keys.empty());
                // The failure would otherwise carry over into the next row, which has to get its
                // pages to reach the point it tests.
                fw.fail_allocate_pages = bs::EFI_SUCCESS;
        }

        // A callback that fails takes the memory-map table away again.
        bs::ExitContext context = {};
        // The callback runs after the table is installed and before the firmware is asked to exit.
        // Its status comes back unchanged, and the missing exit key shows that no exit was tried.
        EXPECT_EQ(bs::exit_boot_services_with_retry(
                          nullptr, &context,
                          [](bs::FirmwareMemoryMap *, bs::ExitContext *) { return bs::EFI_BUFFER_TOO_SMALL; }),
                  bs::EFI_BUFFER_TOO_SMALL);
        // This differs from an exit that the firmware refused twice, after which the table stays
        // installed.
        EXPECT_EQ(fw.table(bs::BOOT_MEMORY_MAP_TABLE_GUID), nullptr);
        EXPECT_TRUE(fw.pool.empty());
        EXPECT_TRUE(fw.exit_keys.empty());
}

} // namespace
