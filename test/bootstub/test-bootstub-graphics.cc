// The graphics output: the "video=efifb:" request, mode choice, the mode listing with its key wait, and
// the screen-information record, against fake graphics outputs.
#include <gtest/gtest.h>

#include "bootstub/graphics.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"

namespace {

// The screen record is packed: its fields are compared as copies, never bound to references.
template <class T>
T by_value(T v) {
        // The parameter is a full object at its own aligned address, so the references EXPECT_EQ
        // takes bind to an ordinary temporary and not to a field that may sit at an odd offset.
        return v;
}

using namespace vxtest;
namespace bs = bootstub;

// Red covers bits 16 to 23, green 8 to 15 and blue 0 to 7, with no reserved bits: 8 + 8 + 8 makes
// the 24 bits per pixel that later tests expect from modes built with these masks.
constexpr EFI_PIXEL_BITMASK MASKS_24 = {0x00ff0000, 0x0000ff00, 0x000000ff, 0};

// Parses one text at a time and compares the request left in the shared stub_options. Rows that
// expect kind 0 also show that nothing survives from the row before: "mode=3x" must give 0
// straight after "mode=010" gave 1.
TEST(BootstubGraphics, VideoRequests) {
        struct Row {
                const char *text;
                bs::VideoRequest want;
        };
        // The expected values are kind, mode number or width, height, format and depth. Format is
        // 0 for rgb, 1 for bgr and -1 when the text names none; a depth of 0 means none was given.
        // Mode numbers take C prefixes, so "0x10" is 16 and "010" is 8. An item with something
        // left over, such as "3x" or "rgbx", is dropped whole, while a good item beside it still
        // counts, as in "foo,mode=2".
        const Row rows[] = {
                {"1024x768,auto", {3, 1024, 768, -1, 0}}, // the last item wins
                {"auto,foo", {3, 0, 0, 0, 0}},
                {"mode=0x10", {1, 16, 0, 0, 0}},
                {"mode=010", {1, 8, 0, 0, 0}},
                {"mode=3x", {0, 0, 0, 0, 0}},
                {"mode=", {0, 0, 0, 0, 0}},
                {"foo,mode=2", {1, 2, 0, 0, 0}},
                {"800x600-bgr", {2, 800, 600, 1, 0}},
                {"800x600-rgb", {2, 800, 600, 0, 0}},
                {"800x600-24", {2, 800, 600, -1, 24}},
                {"800x600", {2, 800, 600, -1, 0}},
                {"800x600-rgbx", {0, 0, 0, 0, 0}},
                {"800x600-", {0, 0, 0, 0, 0}},
                {"800x600-288", {0, 0, 0, 0, 0}}, // a depth beyond a byte does not wrap to 32
                {"x600,800x", {0, 0, 0, 0, 0}},
                {"list", {4, 0, 0, 0, 0}},
                {"list,800x600-rgb", {2, 800, 600, 0, 0}},
                {"listx,autox,", {0, 0, 0, 0, 0}},
                {"", {0, 0, 0, 0, 0}},
        };
        for (const Row &r : rows) {
                FakeFirmware fw;
                bs::parse_video_request(r.text);
                const bs::VideoRequest &v = bs::stub_options.video;
                EXPECT_EQ(v.kind, r.want.kind) << r.text;
                // Fields are compared just for the kinds that use them. In the "1024x768,auto" row
                // the kind is 3, so the 1024 and 768 beside it are not checked.
                if (r.want.kind == bs::VIDEO_BY_NUMBER) {
                        EXPECT_EQ(v.mode_or_width, r.want.mode_or_width) << r.text;
                }
                if (r.want.kind == bs::VIDEO_BY_RESOLUTION) {
                        EXPECT_EQ(v.mode_or_width, r.want.mode_or_width) << r.text;
                        EXPECT_EQ(v.height, r.want.height) << r.text;
                        EXPECT_EQ(v.format, r.want.format) << r.text;
                        EXPECT_EQ(v.depth, r.want.depth) << r.text;
                }
        }
}

// A span runs from the lowest set bit to the highest, holes included: 0x0000f0f0 starts at bit 4
// and ends at bit 15, so its size is 15 - 4 + 1 = 12 although eight bits are set.
TEST(BootstubGraphics, MaskSpansAndDepths) {
        struct Row {
                uint32_t mask;
                uint8_t position, size;
        };
        for (Row r : {Row{0, 0, 0}, Row{0x00ff0000, 16, 8}, Row{0x1, 0, 1}, Row{0x80000000, 31, 1},
                      Row{0x0000f0f0, 4, 12}, Row{0xffffffff, 0, 32}}) {
                // Both results start at 99, which no row expects, so the zero mask passes only if
                // mask_span really writes its two zeros.
                uint8_t position = 99, size = 99;
                bs::mask_span(r.mask, &position, &size);
                EXPECT_EQ(position, r.position) << r.mask;
                EXPECT_EQ(size, r.size) << r.mask;
        }
        // For PixelBitMask the depth comes from the masks: 5 + 6 + 5 = 16 for r565, and 0 when
        // they are empty. The two fixed formats give 32 whatever the masks hold, which is why they
        // are tried with empty and with filled ones.
        EXPECT_EQ(bs::mode_bits_per_pixel(bs::PixelBitMask, &MASKS_24), 24);
        EFI_PIXEL_BITMASK none = {};
        EXPECT_EQ(bs::mode_bits_per_pixel(bs::PixelBitMask, &none), 0);
        EFI_PIXEL_BITMASK r565 = {0xf800, 0x07e0, 0x001f, 0};
        EXPECT_EQ(bs::mode_bits_per_pixel(bs::PixelBitMask, &r565), 16);
        EXPECT_EQ(bs::mode_bits_per_pixel(bs::PixelRedGreenBlueReserved8BitPerColor, &none), 32);
        EXPECT_EQ(bs::mode_bits_per_pixel(bs::PixelBlueGreenRedReserved8BitPerColor, &MASKS_24), 32);
}

// The position in this list is the mode number that requests and expectations use: 0 is rgb, 1
// bgr, 2 has 24 bits, 3 is blt-only and 4 is the larger rgb mode. A mode inserted in the middle
// would shift those numbers; the listing test appends its own at the end.
std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> sample_modes() {
        return {
                mode_info(800, 600, bs::PixelRedGreenBlueReserved8BitPerColor),
                mode_info(800, 600, bs::PixelBlueGreenRedReserved8BitPerColor),
                mode_info(800, 600, bs::PixelBitMask, MASKS_24),
                mode_info(800, 600, bs::PixelBltOnly),
                mode_info(1024, 768, bs::PixelRedGreenBlueReserved8BitPerColor),
        };
}

// A request applied to one output: the mode it set (or none) and what it printed.
struct Applied {
        std::vector<uint32_t> set_modes;
        std::string console;
};

// Parsing must come first, because it stores the request that apply_video_request then acts on.
// The numbers in `failing` are modes whose query fails, and `fail_set` makes the switch itself
// fail. The results are returned as copies, since both fakes end with this call.
Applied apply(const char *request, std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, uint32_t current,
              std::set<uint32_t> failing = {}, bool fail_set = false) {
        FakeFirmware fw;
        FakeGraphicsOutput gop;
        init_graphics_output(gop, std::move(modes), current);
        gop.failing_queries = std::move(failing);
        gop.fail_set_mode = fail_set;
        bs::parse_video_request(request);
        bs::apply_video_request(&gop.protocol);
        EXPECT_TRUE(fw.pool.empty()) << request; // every mode answer was freed
        return {gop.set_mode_calls, fw.console_utf8()};
}

TEST(BootstubGraphics, ModeChoice) {
        using Modes = std::vector<uint32_t>;
        // `current` is the mode the output is in beforehand, and an empty `want` means that no
        // switch was even attempted.
        struct Row {
                const char *request;
                uint32_t current;
                Modes want;
                std::string message;
        };
        const std::string invalid = "EFI stub: ERROR: Requested mode is invalid\r\n";
        // Mode 0 is the first 800x600 mode and wins from mode 4, but an output already in mode 1
        // also satisfies the request and stays there. A resolution that is not offered is passed
        // over silently, while a bad number is reported: with five modes, 5 is the first invalid
        // one. "auto" picks mode 4 because 1024 * 768 = 786432 exceeds 800 * 600 = 480000.
        const Row rows[] = {
                {"800x600-bgr", 4, {1}, ""},
                {"800x600-24", 4, {2}, ""},
                {"800x600-32", 4, {0}, ""}, // rgb and bgr count as 32 bits
                {"800x600", 4, {0}, ""},
                {"800x600", 1, {}, ""}, // the current mode matches already
                {"640x480", 4, {}, ""},
                {"mode=2", 4, {2}, ""},
                {"mode=4", 4, {}, ""},
                {"mode=5", 4, {}, invalid},
                {"mode=3", 4, {}, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
                {"auto", 0, {4}, ""},
        };
        for (const Row &r : rows) {
                Applied a = apply(r.request, sample_modes(), r.current);
                EXPECT_EQ(a.set_modes, r.want) << r.request;
                EXPECT_EQ(a.console, r.message) << r.request;
        }

        EXPECT_EQ(apply("mode=1", sample_modes(), 4, {1}).console,
                  "EFI stub: ERROR: Couldn't get mode information\r\n");
        // The call is recorded even though it fails, so the attempt on mode 1 is visible next to
        // the message.
        Applied failed = apply("mode=1", sample_modes(), 4, {}, true);
        EXPECT_EQ(failed.set_modes, Modes{1});
        EXPECT_EQ(failed.console, "EFI stub: ERROR: Failed to set requested mode\r\n");
}

// In the first case modes 1, 2 and 3 all cover 786432 pixels. Mode 1 loses with 24 bits against
// 32, and mode 2 keeps its place because mode 3 merely equals it.
TEST(BootstubGraphics, AutomaticTakesTheLargestArea) {
        using Modes = std::vector<uint32_t>;
        auto bitmask = [](uint32_t w, uint32_t h) { return mode_info(w, h, bs::PixelBitMask, MASKS_24); };
        auto rgb = [](uint32_t w, uint32_t h) { return mode_info(w, h, bs::PixelRedGreenBlueReserved8BitPerColor); };
        auto blt = [](uint32_t w, uint32_t h) { return mode_info(w, h, bs::PixelBltOnly); };
        // More bits per pixel win among equal areas; the first of full ties; blt-only and failing modes
        // take no part, and without any mode 0 is chosen.
        EXPECT_EQ(apply("auto", {rgb(640, 480), bitmask(1024, 768), rgb(1024, 768), rgb(768, 1024)}, 0).set_modes,
                  Modes{2});
        EXPECT_EQ(apply("auto", {rgb(640, 480), blt(4096, 2160), rgb(1920, 1080)}, 0).set_modes, Modes{2});
        // Mode 1 cannot be queried, so mode 0 is the best one left. It is already current, hence
        // no switch.
        EXPECT_EQ(apply("auto", {rgb(640, 480), rgb(1920, 1080)}, 0, {1}).set_modes, Modes{});
        // Neither mode qualifies here, so the choice falls to mode 0 although it is blt-only, and
        // it is set because the output is in mode 1.
        EXPECT_EQ(apply("auto", {blt(640, 480), rgb(1920, 1080)}, 1, {1}).set_modes, Modes{0});
}

TEST(BootstubGraphics, ListingWaitsForAKeyOrTenSeconds) {
        std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes = sample_modes();
        // Format 7 lies beyond the pixel formats UEFI defines: it is listed as "xxx" and marked
        // unusable like the blt-only mode. The 5-6-5 masks added next are listed by their depth,
        // 16.
        modes.push_back(mode_info(640, 480, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7)));
        modes.push_back(mode_info(1280, 720, bs::PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}));
        modes.push_back(mode_info(1920, 1080, bs::PixelBlueGreenRedReserved8BitPerColor));
        // The expected text spells out "0-7" and one line per mode, so a change in the length of
        // sample_modes() stops the test here.
        ASSERT_EQ(modes.size(), 8u);
        const std::string listing = "Available graphics modes are 0-7\r\n"
                                    "  * = current mode\r\n"
                                    "  - = unusable mode\r\n"
                                    "Mode   0   : Resolution 800x600-rgb\r\n"
                                    "Mode   1   : Resolution 800x600-bgr\r\n"
                                    "Mode   2 * : Resolution 800x600-24\r\n"
                                    "Mode   3  -: Resolution 800x600-blt\r\n"
                                    "Mode   4   : Resolution 1024x768-rgb\r\n"
                                    "Mode   5  -: Resolution 640x480-xxx\r\n"
                                    "Mode   6   : Resolution 1280x720-16\r\n"
                                    "Mode   7   : Resolution 1920x1080-bgr\r\n"
                                    "\r\nPress any key to continue (or wait 10 seconds)\r\n";
        // `key` queues one key press, `wait` is the status the event wait is made to give, and
        // `stalled` is in microseconds: 10000000 is the ten-second delay that stands in for a wait
        // that failed.
        struct Row {
                bool key;
                EFI_STATUS wait;
                std::string after;
                uint64_t stalled;
        };
        const Row rows[] = {
                {true, bs::EFI_SUCCESS, "", 0},
                {false, bs::EFI_SUCCESS, "", 0}, // the timer fired
                {false, bs::EFI_INVALID_PARAMETER, "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n",
                 10000000},
        };
        for (const Row &r : rows) {
                FakeFirmware fw;
                FakeGraphicsOutput gop;
                init_graphics_output(gop, modes, 2);
                if (r.key)
                        fw.keys.push_back({0, u'x'});
                fw.fail_wait = r.wait;
                bs::parse_video_request("list");
                bs::apply_video_request(&gop.protocol);
                EXPECT_EQ(fw.console_utf8(), listing + r.after);
                EXPECT_TRUE(gop.set_mode_calls.empty());
                // The pressed key must be taken from the queue, or the next reader of the console
                // would receive it.
                EXPECT_TRUE(fw.keys.empty());
                EXPECT_EQ(fw.timer_trigger, 100000000u); // ten seconds in 100 ns units
                EXPECT_EQ(fw.timer_type, bs::TimerRelative);
                // The timer event has to be closed on each way out: after a key, after the timer
                // and after a failed wait.
                EXPECT_EQ(fw.open_events, 0);
                EXPECT_EQ(fw.stalled, r.stalled);
        }
}

TEST(BootstubGraphics, KeyWaitWithoutConsoleInput) {
        FakeFirmware fw;
        // With no input device there is no key event to wait for. The call must say so and leave
        // no timer event behind.
        fw.st.ConIn = nullptr;
        EFI_INPUT_KEY key;
        EXPECT_EQ(bs::wait_key_or_timeout(1000, &key), bs::EFI_UNSUPPORTED);
        EXPECT_EQ(fw.open_events, 0);
}

TEST(BootstubGraphics, ScreenRecords) {
        struct Row {
                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
                uint64_t base;
                uint16_t depth, line_length;
                uint8_t red_pos, green_pos, blue_pos, reserved_pos, reserved_size;
                uint32_t base_low, base_high, capabilities;
        };
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION wide = mode_info(1024, 768, bs::PixelBitMask, MASKS_24);
        // The scan line is longer than the visible width, so the line length must be 1040 * 3 =
        // 3120 bytes and not 1024 * 3 = 3072.
        wide.PixelsPerScanLine = 1040;
        // A base of 0x100000000 splits into low half 0 and high half 1, and raises the
        // capabilities from 1 to 3. Red sits at bit 0 for rgb and at bit 16 for bgr. In the last
        // row 20000 * 4 = 80000 bytes exceed 16 bits and leave 80000 - 65536 = 14464.
        const Row rows[] = {
                {mode_info(800, 600, bs::PixelRedGreenBlueReserved8BitPerColor), UINT64_C(0x100000000), 32, 3200, 0, 8,
                 16, 24, 8, 0, 1, 3},
                {mode_info(800, 600, bs::PixelBlueGreenRedReserved8BitPerColor), 0x80000000, 32, 3200, 16, 8, 0, 24, 8,
                 0x80000000, 0, 1},
                {wide, 0x90000000, 24, 3120, 16, 8, 0, 0, 0, 0x90000000, 0, 1},
                // Line lengths are kept to 16 bits.
                {mode_info(20000, 2, bs::PixelRedGreenBlueReserved8BitPerColor), 0x1000, 32, 80000 & 0xffff, 0, 8, 16,
                 24, 8, 0x1000, 0, 1},
        };
        for (const Row &r : rows) {
                FakeFirmware fw;
                FakeGraphicsOutput gop;
                init_graphics_output(gop, {r.info}, 0, r.base);
                fw.add_handle_protocol(&gop, bs::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
                bs::ScreenInfo si = {};
                ASSERT_EQ(bs::describe_framebuffer(&si), bs::EFI_SUCCESS);
                EXPECT_EQ(by_value(si.video_type), 0x70);
                EXPECT_EQ(by_value(si.width), r.info.HorizontalResolution & 0xffff);
                EXPECT_EQ(by_value(si.height), r.info.VerticalResolution);
                EXPECT_EQ(by_value(si.depth), r.depth);
                EXPECT_EQ(by_value(si.line_length), r.line_length);
                // The size follows the stored, already shortened line length: 14464 * 2 = 28928 in
                // the last row.
                EXPECT_EQ(by_value(si.size), static_cast<uint32_t>(r.line_length) * r.info.VerticalResolution);
                EXPECT_EQ(by_value(si.red_pos), r.red_pos);
                EXPECT_EQ(by_value(si.green_pos), r.green_pos);
                EXPECT_EQ(by_value(si.blue_pos), r.blue_pos);
                EXPECT_EQ(by_value(si.reserved_pos), r.reserved_pos);
                EXPECT_EQ(by_value(si.red_size), 8);
                EXPECT_EQ(by_value(si.reserved_size), r.reserved_size);
                EXPECT_EQ(by_value(si.base_low), r.base_low);
                EXPECT_EQ(by_value(si.base_high), r.base_high);
                EXPECT_EQ(by_value(si.capabilities), r.capabilities);
                EXPECT_EQ(by_value(si.pages), 1);
                EXPECT_TRUE(fw.pool.empty()); // the handle buffer was freed
        }
}

TEST(BootstubGraphics, ThePreferredOutput) {
        FakeFirmware fw;
        FakeGraphicsOutput blt, plain, console;
        init_graphics_output(blt, {mode_info(640, 480, bs::PixelBltOnly)}, 0);
        init_graphics_output(plain, {mode_info(800, 600, bs::PixelRedGreenBlueReserved8BitPerColor)}, 0);
        init_graphics_output(console, {mode_info(1024, 768, bs::PixelRedGreenBlueReserved8BitPerColor)}, 0);
        int no_protocol = 0, other = 0;
        EFI_HANDLE handles[] = {&no_protocol, &blt, &plain, &console, &other};
        fw.add_handle_protocol(&blt, bs::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &blt.protocol);
        // This output carries the console-device mark but is blt-only, so the mark alone must not
        // get it chosen.
        fw.add_handle_protocol(&blt, bs::EFI_CONSOLE_OUT_DEVICE_GUID, &other);
        fw.add_handle_protocol(&plain, bs::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &plain.protocol);
        fw.add_handle_protocol(&console, bs::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &console.protocol);
        fw.add_handle_protocol(&console, bs::EFI_CONSOLE_OUT_DEVICE_GUID, &other);

        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        // The console output wins although the usable plain one comes before it in the array.
        EXPECT_EQ(bs::pick_graphics_output(5, handles, &gop), &console);
        EXPECT_EQ(gop, &console.protocol);
        EXPECT_EQ(bs::pick_graphics_output(3, handles, &gop), &plain); // no console device among them
        EXPECT_EQ(gop, &plain.protocol);
        // Cleared first, so that the pointer from the previous call cannot be taken for a result
        // of this one.
        gop = nullptr;
        EXPECT_EQ(bs::pick_graphics_output(2, handles, &gop), nullptr);
        EXPECT_EQ(gop, nullptr);

        bs::ScreenInfo si = {};
        fw.handles.clear();
        EXPECT_EQ(bs::describe_framebuffer(&si), bs::EFI_NOT_FOUND);
        // An output exists now but is blt-only, which gives the same answer as no output at all.
        // The handle buffer must be freed on this path too.
        fw.add_handle_protocol(&blt, bs::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &blt.protocol);
        EXPECT_EQ(bs::describe_framebuffer(&si), bs::EFI_NOT_FOUND);
        EXPECT_TRUE(fw.pool.empty());
}

TEST(BootstubGraphics, ScreenTable) {
        FakeFirmware fw;
        bs::ScreenInfo *t = bs::install_screen_table();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(fw.table(bs::SCREEN_INFO_TABLE_GUID), t);
        // The memory type matters because the record has to outlast the stub: boot-services memory
        // may be reused once boot services end.
        EXPECT_EQ(fw.pool.at(t).second, bs::EfiACPIReclaimMemory);
        for (size_t i = 0; i < sizeof *t; i++)
                EXPECT_EQ(reinterpret_cast<uint8_t *>(t)[i], 0);
        bs::remove_screen_table(t);
        bs::remove_screen_table(nullptr);
        EXPECT_TRUE(fw.tables.empty());
        EXPECT_TRUE(fw.pool.empty());

        // Registration fails after the record has been allocated. The caller gets null and so has
        // nothing to free, which leaves that to install_screen_table.
        fw.fail_install_table = bs::EFI_OUT_OF_RESOURCES;
        EXPECT_EQ(bs::install_screen_table(), nullptr);
        EXPECT_TRUE(fw.pool.empty());
}

} // namespace
