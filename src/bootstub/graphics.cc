// The firmware's graphics output and the screen-information record.
#include "graphics.h"

#include "console.h"
#include "firmware.h"
#include "memory-string.h"
#include "stub-state.h"

namespace bootstub {

namespace {

bool item_ends(const char *p) {
        return *p == ',' || *p == 0;
}

bool is_digit(char c) {
        return c >= '0' && c <= '9';
}

bool blt_only(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
        return info->PixelFormat > PixelBitMask;
}

// The firmware allocates each answer; it is freed as soon as it was looked at.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
        uintptr_t size = 0;
        return gop->QueryMode(gop, mode, &size, info);
}

uint32_t pick_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
        uint32_t wanted = stub_options.video.mode_or_width;
        if (wanted == current)
                return current;
        if (wanted >= gop->Mode->MaxMode) {
                stub_print(STUB_ERROR "ERROR: Requested mode is invalid\n");
                return current;
        }
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
        if (efi_error(query_mode(gop, wanted, &info))) {
                stub_print(STUB_ERROR "ERROR: Couldn't get mode information\n");
                return current;
        }
        bool unusable = blt_only(info);
        boot_services()->FreePool(info);
        if (unusable) {
                stub_print(STUB_ERROR "ERROR: Invalid PixelFormat\n");
                return current;
        }
        return wanted;
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
        stub_print("Available graphics modes are 0-%u\n", gop->Mode->MaxMode - 1);
        stub_print("  * = current mode\n  - = unusable mode\n");
        ModeScanContext context = {current, 0, 0, false};
        scan_graphics_modes(gop, mode_print_line, &context);
        stub_print("\nPress any key to continue (or wait 10 seconds)\n");
        EFI_INPUT_KEY key;
        if (EFI_STATUS s = wait_key_or_timeout(KEY_WAIT_MICROSECONDS, &key); efi_error(s) && s != EFI_TIMEOUT) {
                stub_print(STUB_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
                boot_services()->Stall(KEY_WAIT_MICROSECONDS);
        }
}

} // namespace

bool parse_video_resolution(const char *text, const char **next_out) {
        if (!is_digit(*text))
                return false;
        const char *p;
        unsigned long long width = parse_ull(text, &p, 10);
        if (*p != 'x' || !is_digit(p[1]))
                return false;
        unsigned long long height = parse_ull(p + 1, &p, 10);
        int32_t format = -1;
        unsigned long long depth = 0;
        if (*p == '-') {
                p++;
                if (has_prefix(p, "rgb")) {
                        format = 0;
                        p += 3;
                } else if (has_prefix(p, "bgr")) {
                        format = 1;
                        p += 3;
                } else if (is_digit(*p)) {
                        depth = parse_ull(p, &p, 10);
                        // A depth beyond a byte would otherwise wrap and match a small one.
                        if (depth > 255)
                                return false;
                } else
                        return false;
        }
        if (!item_ends(p))
                return false;
        VideoRequest &v = stub_options.video;
        v.kind = VIDEO_BY_RESOLUTION;
        v.mode_or_width = static_cast<uint32_t>(width);
        v.height = static_cast<uint32_t>(height);
        v.format = format;
        v.depth = static_cast<uint8_t>(depth);
        *next_out = *p == ',' ? p + 1 : p;
        return true;
}

void parse_video_request(const char *text) {
        const char *p = text;
        while (*p) {
                const char *next;
                if (has_prefix(p, "mode=")) {
                        unsigned long long mode = parse_ull(p + 5, &next, 0);
                        if (next != p + 5 && item_ends(next)) {
                                stub_options.video.kind = VIDEO_BY_NUMBER;
                                stub_options.video.mode_or_width = static_cast<uint32_t>(mode);
                                p = *next == ',' ? next + 1 : next;
                                continue;
                        }
                } else if (parse_video_resolution(p, &next)) {
                        p = next;
                        continue;
                } else if (has_prefix(p, "auto") && item_ends(p + 4)) {
                        stub_options.video.kind = VIDEO_AUTO;
                } else if (has_prefix(p, "list") && item_ends(p + 4)) {
                        stub_options.video.kind = VIDEO_LIST;
                }
                while (*p && *p != ',')
                        p++;
                if (*p == ',')
                        p++;
        }
}

void mask_span(uint32_t mask, uint8_t *position_out, uint8_t *size_out) {
        if (mask == 0) {
                *position_out = 0;
                *size_out = 0;
                return;
        }
        uint8_t low = static_cast<uint8_t>(__builtin_ctz(mask));
        uint8_t high = static_cast<uint8_t>(31 - __builtin_clz(mask));
        *position_out = low;
        *size_out = static_cast<uint8_t>(high - low + 1);
}

uint8_t mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, const EFI_PIXEL_BITMASK *masks) {
        if (format != PixelBitMask)
                return 32;
        uint8_t position, size;
        mask_span(masks->RedMask | masks->GreenMask | masks->BlueMask | masks->ReservedMask, &position, &size);
        return size;
}

bool mode_matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t, ModeScanContext *) {
        const VideoRequest &v = stub_options.video;
        if (blt_only(info) || info->HorizontalResolution != v.mode_or_width || info->VerticalResolution != v.height)
                return false;
        if (v.format != -1 && static_cast<int32_t>(info->PixelFormat) != v.format)
                return false;
        return v.depth == 0 || mode_bits_per_pixel(info->PixelFormat, &info->PixelInformation) == v.depth;
}

bool mode_track_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, ModeScanContext *best) {
        if (blt_only(info))
                return false;
        uint64_t area = static_cast<uint64_t>(info->HorizontalResolution) * info->VerticalResolution;
        uint8_t depth = mode_bits_per_pixel(info->PixelFormat, &info->PixelInformation);
        if (!best->found || area > best->best_area || (area == best->best_area && depth > best->best_depth)) {
                best->found = true;
                best->mode = mode;
                best->best_area = area;
                best->best_depth = depth;
        }
        return false;
}

bool mode_print_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, ModeScanContext *current) {
        // Words of their own fixed width, not pointers, so that the image needs no relocation.
        static constexpr char words[5][4] = {"rgb", "bgr", "", "blt", "xxx"};
        const char *word = words[info->PixelFormat <= PixelBltOnly ? static_cast<uint32_t>(info->PixelFormat) : 4];
        bool unusable = info->PixelFormat >= PixelBltOnly;
        uint8_t depth =
                info->PixelFormat == PixelBitMask ? mode_bits_per_pixel(info->PixelFormat, &info->PixelInformation) : 0;
        stub_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current->mode ? '*' : ' ',
                   unusable ? '-' : ' ', info->HorizontalResolution, info->VerticalResolution, word, depth);
        return false;
}

uint32_t scan_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, ModeMatcher matcher, ModeScanContext *context) {
        for (uint32_t mode = 0; mode < gop->Mode->MaxMode; mode++) {
                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
                if (efi_error(query_mode(gop, mode, &info)))
                        continue;
                bool stop = matcher(info, mode, context);
                boot_services()->FreePool(info);
                if (stop)
                        return mode;
        }
        return context->mode;
}

void apply_video_request(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
        uint32_t current = gop->Mode->Mode;
        uint32_t chosen = current;
        ModeScanContext context = {current, 0, 0, false};
        switch (stub_options.video.kind) {
        case VIDEO_BY_NUMBER:
                chosen = pick_by_number(gop, current);
                break;
        case VIDEO_BY_RESOLUTION:
                if (!mode_matches_resolution(gop->Mode->Info, current, &context))
                        chosen = scan_graphics_modes(gop, mode_matches_resolution, &context);
                break;
        case VIDEO_AUTO:
                context.mode = 0;
                chosen = scan_graphics_modes(gop, mode_track_largest, &context);
                break;
        case VIDEO_LIST:
                list_modes(gop, current);
                break;
        default:
                break;
        }
        if (chosen != current && efi_error(gop->SetMode(gop, chosen)))
                stub_print(STUB_ERROR "ERROR: Failed to set requested mode\n");
}

EFI_HANDLE pick_graphics_output(uintptr_t count, EFI_HANDLE *handles, EFI_GRAPHICS_OUTPUT_PROTOCOL **gop_out) {
        EFI_HANDLE first = nullptr;
        EFI_GRAPHICS_OUTPUT_PROTOCOL *first_gop = nullptr;
        for (uintptr_t i = 0; i < count; i++) {
                void *p = nullptr;
                if (efi_error(boot_services()->HandleProtocol(handles[i], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &p)) ||
                    !p)
                        continue;
                auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(p);
                if (blt_only(gop->Mode->Info))
                        continue;
                void *console = nullptr;
                if (!efi_error(boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console))) {
                        *gop_out = gop;
                        return handles[i];
                }
                if (!first) {
                        first = handles[i];
                        first_gop = gop;
                }
        }
        if (first)
                *gop_out = first_gop;
        return first;
}

EFI_STATUS describe_framebuffer(ScreenInfo *si) {
        uintptr_t count = 0;
        EFI_HANDLE *handles = nullptr;
        if (EFI_STATUS s = boot_services()->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                               &count, &handles);
            efi_error(s))
                return s;
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        if (!pick_graphics_output(count, handles, &gop)) {
                pool_free_checked(handles);
                return EFI_NOT_FOUND;
        }
        apply_video_request(gop);

        const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
        const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
        si->video_type = VIDEO_TYPE_EFI;
        si->width = static_cast<uint16_t>(info->HorizontalResolution);
        si->height = static_cast<uint16_t>(info->VerticalResolution);
        si->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
        si->base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
        si->capabilities = SCREEN_SKIP_QUIRKS | (si->base_high ? SCREEN_BASE_ABOVE_4G : 0);
        si->pages = 1;
        if (info->PixelFormat == PixelBitMask) {
                const EFI_PIXEL_BITMASK &m = info->PixelInformation;
                mask_span(m.RedMask, &si->red_pos, &si->red_size);
                mask_span(m.GreenMask, &si->green_pos, &si->green_size);
                mask_span(m.BlueMask, &si->blue_pos, &si->blue_size);
                mask_span(m.ReservedMask, &si->reserved_pos, &si->reserved_size);
                si->depth = static_cast<uint16_t>(si->red_size + si->green_size + si->blue_size + si->reserved_size);
                si->line_length = static_cast<uint16_t>(info->PixelsPerScanLine * si->depth / 8);
        } else {
                bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
                si->red_size = si->green_size = si->blue_size = si->reserved_size = 8;
                si->red_pos = rgb ? 0 : 16;
                si->green_pos = 8;
                si->blue_pos = rgb ? 16 : 0;
                si->reserved_pos = 24;
                si->depth = 32;
                si->line_length = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
        }
        si->size = static_cast<uint32_t>(si->line_length) * si->height;
        pool_free_checked(handles);
        return EFI_SUCCESS;
}

EFI_STATUS wait_key_or_timeout(uint64_t microseconds, EFI_INPUT_KEY *key_out) {
        EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = stub_system_table->ConIn;
        if (!in)
                return EFI_UNSUPPORTED;
        EFI_EVENT timer = nullptr;
        if (EFI_STATUS s = boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer); efi_error(s))
                return s;
        EFI_STATUS s = boot_services()->SetTimer(timer, TimerRelative, microseconds * 10);
        if (!efi_error(s)) {
                EFI_EVENT events[2] = {in->WaitForKey, timer};
                uintptr_t index = 0;
                s = boot_services()->WaitForEvent(2, events, &index);
                if (!efi_error(s))
                        s = index == 1 ? EFI_TIMEOUT : in->ReadKeyStroke(in, key_out);
        }
        boot_services()->CloseEvent(timer);
        return s;
}

ScreenInfo *install_screen_table() {
        void *p = nullptr;
        if (efi_error(allocate_pool(EfiACPIReclaimMemory, sizeof(ScreenInfo), &p)))
                return nullptr;
        memset(p, 0, sizeof(ScreenInfo));
        if (efi_error(boot_services()->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, p))) {
                boot_services()->FreePool(p);
                return nullptr;
        }
        return static_cast<ScreenInfo *>(p);
}

void remove_screen_table(ScreenInfo *record) {
        if (!record)
                return;
        boot_services()->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, nullptr);
        boot_services()->FreePool(record);
}

} // namespace bootstub
