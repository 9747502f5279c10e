// The kernel payload inflated into place from real gzip members, and the cache maintenance that follows.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bootstub/cpu-cache.h"
#include "bootstub/firmware.h"
#include "bootstub/kernel-image.h"
#include "fake-firmware.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;

using Calls = std::vector<std::pair<std::string, uint64_t>>;

// What the image tool does: a gzip member with no name or time, so with the bare 10-byte header.
std::string gzip(const std::string &data) {
        TempDir dir("vx-bootstub-gzip");
        std::string gz = run_command("gzip -n -c '" + dir.file("kernel", data) + "'");
        // The magic number, method 8 (DEFLATE) and a flag byte of 0, which means that no optional
        // field follows the fixed header. The explicit length 4 is needed because the flag byte is
        // a NUL.
        EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
        return gz;
}

// Compressible text with stretches of noise, so that both kinds of DEFLATE block occur.
std::string kernel_bytes(size_t n) {
        std::string s;
        // A fixed seed gives the same bytes on every run, so a failure can be repeated.
        uint32_t x = 12345;
        while (s.size() < n) {
                s += "kernel text " + std::to_string(s.size() % 977) + "\n";
                for (int i = 0; i < 64; i++) {
                        // The arithmetic wraps modulo 2^32, which is well defined for uint32_t.
                        // The top byte is used because the low bits of such a generator repeat
                        // after a short period.
                        x = x * 1103515245 + 12345;
                        s += static_cast<char>(x >> 24);
                }
        }
        // Each round adds a text line and 64 noise bytes, so the loop may overshoot; this trims
        // the result to exactly n bytes.
        s.resize(n);
        return s;
}

class BootstubDecompress : public ::testing::Test {
      protected:
        // The tests read and write the allocated pages through their addresses, so real memory has
        // to stand behind them.
        void SetUp() override { fw.back_memory(64 << 20); }
        // The global points into this fixture's payload string, which is about to be destroyed.
        void TearDown() override { bs::stub_payload = {}; }
        void set_payload(const std::string &gz, uint64_t code_size) {
                // The copy has to come first: stub_payload keeps a raw pointer into the member
                // string, and assigning to that string may move its bytes.
                payload = gz;
                bs::stub_payload = {reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), code_size};
        }
        // Allocates the destination the way the caller does, and returns it.
        uint64_t destination(uint64_t size) {
                uint64_t addr = 0;
                // ASSERT macros need a function that returns void, so a failure here is recorded
                // and the test goes on with whatever addr holds.
                EXPECT_EQ(bs::allocate_pages_below(size, &addr, bs::ADDRESS_CEILING), bs::EFI_SUCCESS);
                return addr;
        }

        FakeFirmware fw;
        std::string payload;
};

TEST_F(BootstubDecompress, InflatesInPlaceAndReleasesTheWorkArea) {
        const std::string kernel = kernel_bytes(700000);
        // The code size ends inside a cache line: 300001 is 4687 lines of 64 bytes and 33 bytes
        // more, so 4688 lines must be cleaned.
        set_payload(gzip(kernel), 300001);
        uint64_t alloc_size = 0;
        ASSERT_EQ(bs::payload_inflate_begin(&alloc_size), bs::EFI_SUCCESS);
        // The size is known before anything is inflated, because gzip stores it at the end of the
        // member.
        EXPECT_EQ(alloc_size, kernel.size());
        // The work area is taken below 2^48 and is all the pages in use so far.
        EXPECT_EQ(fw.max_addresses.back(), bs::ADDRESS_CEILING);
        EXPECT_EQ(fw.pages.size(), 16u);
        // This has to be read before the destination is allocated, while the lowest page in the
        // map still belongs to the work area.
        const uint64_t work = fw.pages.begin()->first;

        uint64_t dst = destination(alloc_size);
        ASSERT_EQ(bs::payload_inflate_run(dst, alloc_size), bs::EFI_SUCCESS);
        EXPECT_EQ(memcmp(reinterpret_cast<void *>(dst), kernel.data(), kernel.size()), 0);
        EXPECT_EQ(fw.freed.back(), std::make_pair(work, uint64_t{16}));
        // The destination is rounded up to 64 KiB units of 16 pages: 700000 bytes take 11 units,
        // so 176 pages remain once the work area is gone.
        EXPECT_EQ(fw.pages.size(), (alloc_size + 0xffff) / 0x10000 * 16);
        EXPECT_EQ(fw.console_utf8(), "");

        // 64-byte lines over the code only, then the instruction caches.
        Calls expected = {{"mrs ctr_el0", 0}, {"mrs clidr_el1", 0}};
        for (uint64_t p = dst; p < dst + 300001; p += 64)
                expected.emplace_back("dc civac", p);
        expected.insert(expected.end(), {{"dsb ish", 0}, {"ic ialluis", 0}, {"dsb ish", 0}, {"isb", 0}});
        // Comparing the whole list fixes the order too. The data lines must be written back and
        // the barrier passed before the instruction caches are emptied, or old bytes could be
        // fetched again.
        EXPECT_EQ(fake_cpu().calls, expected);
}

TEST_F(BootstubDecompress, BadPayloads) {
        const std::string kernel = kernel_bytes(200000);
        const std::string gz = gzip(kernel);
        std::string corrupt = gz;
        for (size_t i = 40; i < 80; i++)
                corrupt[i] = static_cast<char>(~corrupt[i]);
        // A trailer that promises less than the stream holds.
        std::string oversized = gz;
        // The trailer's last four bytes are the length, lowest byte first. 200000 is 0x30d40, so
        // its low byte goes from 0x40 to 0x3f and the promise becomes 199999, the same as this
        // row's room.
        oversized[oversized.size() - 4] = static_cast<char>(oversized[oversized.size() - 4] - 1);
        struct Row {
                const char *name;
                std::string payload;
                uint64_t room;
                // The number expected in the message. A stream that stops early or outgrows its
                // room reports 0, so 0 in this message does not mean success.
                int status;
        };
        const std::vector<Row> rows = {
                {"truncated", gz.substr(0, gz.size() / 2), kernel.size(), 0},
                {"more than the allocation", oversized, kernel.size() - 1, 0},
                {"corrupt", corrupt, kernel.size(), -3},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware &f = FakeFirmware::current();
                f.console.clear();
                fake_cpu().calls.clear();
                set_payload(r.payload, 4096);
                uint64_t alloc_size = 0;
                ASSERT_EQ(bs::payload_inflate_begin(&alloc_size), bs::EFI_SUCCESS);
                uint64_t pages_before = f.pages.size();
                // The destination is sized by the row and not by alloc_size, which for the
                // truncated payload comes from bytes in the middle of the stream.
                uint64_t dst = destination(r.room);
                EXPECT_EQ(bs::payload_inflate_run(dst, r.room), bs::EFI_LOAD_ERROR);
                EXPECT_EQ(f.console_utf8(), "EFI stub: ERROR: GZIP decompression failed with status " +
                                                    std::to_string(r.status) + "\r\n");
                // The work area went; the destination is the caller's to release.
                EXPECT_EQ(f.pages.size(), pages_before - 16 + (r.room + 0xffff) / 0x10000 * 16);
                // A failed run must return before any cache maintenance, although a code size was
                // set.
                EXPECT_TRUE(fake_cpu().calls.empty());
                // Releasing the destination each time keeps it out of the next row's page count.
                bs::release_pages(r.room, dst);
        }
}

TEST_F(BootstubDecompress, BeginFailures) {
        // No work area: the firmware's status, and nothing to release.
        set_payload(gzip("x"), 0);
        fw.fail_allocate_pages = bs::EFI_OUT_OF_RESOURCES;
        // The 7 is a marker: a failed begin must leave the caller's variable alone.
        uint64_t alloc_size = 7;
        EXPECT_EQ(bs::payload_inflate_begin(&alloc_size), bs::EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(alloc_size, 7u);
        fw.fail_allocate_pages = bs::EFI_SUCCESS;
        // Shorter than a header and a trailer: its size field would lie before the payload.
        set_payload(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00", 17), 0);
        // The header takes 10 bytes and the trailer 8, so 17 is the longest payload that has to be
        // refused for its length.
        EXPECT_EQ(bs::payload_inflate_begin(&alloc_size), bs::EFI_LOAD_ERROR);
        EXPECT_TRUE(fw.pages.empty());
        EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(BootstubDecompress, CacheMaintenance) {
        const uint64_t base = 0x40010000;
        struct Row {
                const char *name;
                uint64_t ctr, clidr, code_size;
                uint64_t line; // 0: no data-cache cleaning
        };
        // Bits 16 to 19 of ctr are the log2 of the line size in 4-byte words: 4 gives 64 bytes, 2
        // gives 16 and 9 gives 2048. In the 16-byte row, 33 bytes touch three lines, at offsets 0,
        // 16 and 32. Cleaning is left out when IDC is set, when there is no level of coherency, or
        // when both levels of unification are zero; one of the two is enough to require it.
        const std::vector<Row> rows = {
                {"64-byte lines", 0x84448004, 0x0a200023, 200, 64},
                {"16-byte lines, a partial last line", 0x84428004, 0x0a200023, 33, 16},
                {"2 KiB lines", 0x84498004, 0x0a200023, 4096, 2048},
                {"IDC: already coherent", 0x94448004, 0x0a200023, 200, 0},
                {"no point of coherency", 0x84448004, 0x00200023, 200, 0},
                {"only LoUU", 0x84448004, 0x09000023, 200, 64},
                {"only LoUIS", 0x84448004, 0x01200023, 200, 64},
                {"neither level of unification", 0x84448004, 0x01000023, 200, 0},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // One assignment sets both registers and empties the list of calls from the row
                // before.
                fake_cpu() = {r.ctr, r.clidr, {}};
                bs::stub_payload.code_size = r.code_size;
                bs::sync_kernel_caches(base, 0x10000);
                Calls expected = {{"mrs ctr_el0", 0}};
                // With IDC set the answer is already known, so the second register must not be
                // read at all.
                if (!(r.ctr & bs::CTR_EL0_IDC))
                        expected.emplace_back("mrs clidr_el1", 0);
                // The test of r.line also ends the loop for rows without cleaning, where p would
                // otherwise never advance.
                for (uint64_t p = base; r.line && p < base + r.code_size; p += r.line)
                        expected.emplace_back("dc civac", p);
                if (r.line)
                        expected.emplace_back("dsb ish", 0);
                // The instruction caches are emptied in every row, even where no data line was
                // cleaned.
                expected.insert(expected.end(), {{"ic ialluis", 0}, {"dsb ish", 0}, {"isb", 0}});
                EXPECT_EQ(fake_cpu().calls, expected);
        }
}

TEST_F(BootstubDecompress, ProtectsTheCodeItCleaned) {
        // The protocol's members are plain function pointers, so the lambdas cannot capture
        // anything; a static can be used without a capture. It outlives the test, hence the clear
        // below.
        static std::vector<std::tuple<std::string, uint64_t, uint64_t, uint64_t>> calls;
        calls.clear();
        bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol = {};
        protocol.GetMemoryAttributes = [](bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL *, uint64_t b, uint64_t l, uint64_t *out)
                                               EFIAPI {
                                                       // The answer says that the memory is not executable,
                                                       // so the code under test has to clear that attribute
                                                       // itself.
                                                       calls.emplace_back("get", b, l, 0);
                                                       *out = bs::EFI_MEMORY_XP;
                                                       return bs::EFI_SUCCESS;
                                               };
        protocol.SetMemoryAttributes = [](bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL *, uint64_t b, uint64_t l, uint64_t v)
                                               EFIAPI {
                                                       calls.emplace_back("set", b, l, v);
                                                       return bs::EFI_SUCCESS;
                                               };
        protocol.ClearMemoryAttributes = [](bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL *, uint64_t b, uint64_t l, uint64_t v)
                                                 EFIAPI {
                                                         calls.emplace_back("clear", b, l, v);
                                                         return bs::EFI_SUCCESS;
                                                 };
        fw.add_protocol(bs::EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &protocol);
        const std::string kernel = kernel_bytes(100000);
        set_payload(gzip(kernel), 0x6000);
        uint64_t alloc_size = 0;
        ASSERT_EQ(bs::payload_inflate_begin(&alloc_size), bs::EFI_SUCCESS);
        uint64_t dst = destination(alloc_size);
        ASSERT_EQ(bs::payload_inflate_run(dst, alloc_size), bs::EFI_SUCCESS);
        // The query covers the whole allocation, the changes only the 0x6000 bytes of code.
        // Read-only is set before execute-never is cleared, so the code is at no moment both
        // writable and executable.
        const decltype(calls) expected = {{"get", dst, alloc_size, 0},
                                          {"set", dst, 0x6000, bs::EFI_MEMORY_RO},
                                          {"clear", dst, 0x6000, bs::EFI_MEMORY_XP}};
        EXPECT_EQ(calls, expected);
}

} // namespace
