// The firmware's graphics output: picking the output, applying the "video=efifb:" request and
// describing the frame buffer as the screen-information record the kernel reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

namespace bootstub {

// The screen-information record, a hand-over format of the kernel's.
struct [[gnu::packed]] ScreenInfo {
        uint8_t unused0[0x0f];
        uint8_t video_type;
        uint8_t unused1[2];
        uint16_t width;
        uint16_t height;
        uint16_t depth;
        uint32_t base_low;
        uint32_t size;
        uint8_t unused2[4];
        uint16_t line_length;
        uint8_t red_size;
        uint8_t red_pos;
        uint8_t green_size;
        uint8_t green_pos;
        uint8_t blue_size;
        uint8_t blue_pos;
        uint8_t reserved_size;
        uint8_t reserved_pos;
        uint8_t unused3[4];
        uint16_t pages;
        uint8_t unused4[2];
        uint32_t capabilities;
        uint32_t base_high;
        uint8_t unused5[2];
};
static_assert(sizeof(ScreenInfo) == 64);
static_assert(offsetof(ScreenInfo, video_type) == 0x0f && offsetof(ScreenInfo, width) == 0x12 &&
              offsetof(ScreenInfo, height) == 0x14 && offsetof(ScreenInfo, depth) == 0x16 &&
              offsetof(ScreenInfo, base_low) == 0x18 && offsetof(ScreenInfo, size) == 0x1c &&
              offsetof(ScreenInfo, line_length) == 0x24 && offsetof(ScreenInfo, red_size) == 0x26 &&
              offsetof(ScreenInfo, red_pos) == 0x27 && offsetof(ScreenInfo, green_size) == 0x28 &&
              offsetof(ScreenInfo, green_pos) == 0x29 && offsetof(ScreenInfo, blue_size) == 0x2a &&
              offsetof(ScreenInfo, blue_pos) == 0x2b && offsetof(ScreenInfo, reserved_size) == 0x2c &&
              offsetof(ScreenInfo, reserved_pos) == 0x2d && offsetof(ScreenInfo, pages) == 0x32 &&
              offsetof(ScreenInfo, capabilities) == 0x36 && offsetof(ScreenInfo, base_high) == 0x3a);

constexpr uint8_t VIDEO_TYPE_EFI = 0x70;
constexpr uint32_t SCREEN_SKIP_QUIRKS = 0x1;
constexpr uint32_t SCREEN_BASE_ABOVE_4G = 0x2;
constexpr uint64_t KEY_WAIT_MICROSECONDS = 10 * 1000 * 1000;

// What a mode scan carries: the current mode (or the best so far) and the largest area seen.
struct ModeScanContext {
        uint32_t mode;
        uint64_t best_area;
        uint8_t best_depth;
        bool found;
};

using ModeMatcher = bool (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, ModeScanContext *context);

// Fills stub_options.video from the text after "efifb:"; the last recognised item wins.
void parse_video_request(const char *text);
bool parse_video_resolution(const char *text, const char **next_out);
// EFI_NOT_FOUND without a usable output; the handle query's status when that fails.
EFI_STATUS describe_framebuffer(ScreenInfo *screen_info);
EFI_HANDLE pick_graphics_output(uintptr_t count, EFI_HANDLE *handles, EFI_GRAPHICS_OUTPUT_PROTOCOL **gop_out);
void apply_video_request(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);
uint32_t scan_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, ModeMatcher matcher, ModeScanContext *context);
bool mode_matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, ModeScanContext *current);
bool mode_track_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, ModeScanContext *best);
bool mode_print_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, ModeScanContext *current);
uint8_t mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, const EFI_PIXEL_BITMASK *masks);
void mask_span(uint32_t mask, uint8_t *position_out, uint8_t *size_out);
// EFI_UNSUPPORTED without a console input, EFI_TIMEOUT when no key came in time.
EFI_STATUS wait_key_or_timeout(uint64_t microseconds, EFI_INPUT_KEY *key_out);
ScreenInfo *install_screen_table();
void remove_screen_table(ScreenInfo *record);

} // namespace bootstub
