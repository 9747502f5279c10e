// The stub's module state: the firmware's system table and the settings record every step reads.
#pragma once

#include <stdint.h>

#include "efi.h"

namespace bootstub {

struct VideoRequest {
        uint32_t kind; // 0 none, 1 by number, 2 by resolution, 3 automatic, 4 list
        uint32_t mode_or_width;
        uint32_t height;
        int32_t format; // 0 red-green-blue, 1 blue-green-red, -1 any
        uint8_t depth;  // 0 for any
};

enum VideoRequestKind : uint32_t {
        VIDEO_NONE = 0,
        VIDEO_BY_NUMBER = 1,
        VIDEO_BY_RESOLUTION = 2,
        VIDEO_AUTO = 3,
        VIDEO_LIST = 4,
};

struct StubOptions {
        int32_t log_threshold;
        bool no_kaslr;
        bool no_initrd;
        bool no_virtual_map;
        bool no_soft_reserve;
        bool quiesce_pci;
        VideoRequest video;
};

constexpr int32_t DEFAULT_LOG_THRESHOLD = 5;

// Declared hidden like their definitions, so that the position-independent image reaches them relative to
// the program counter rather than through a table the firmware would have to fill.
#pragma GCC visibility push(hidden)
// Set at entry; every firmware call goes through it.
extern constinit EFI_SYSTEM_TABLE *stub_system_table;
extern constinit StubOptions stub_options;
// Set by the exit step before its first ExitBootServices call: from then on the firmware allows only the
// memory-map services, so the memory functions stop calling CopyMem and SetMem even if the call is refused.
extern constinit bool stub_exiting_boot_services;
#pragma GCC visibility pop

inline EFI_BOOT_SERVICES *boot_services() {
        return stub_system_table->BootServices;
}

} // namespace bootstub
