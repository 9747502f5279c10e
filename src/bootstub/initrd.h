// The initial RAM disk: from whoever provides LoadFile2 on the vendor media path, else from the files that
// "initrd=" arguments of the load options name, concatenated; measured into PCR 9 and published as a table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

namespace bootstub {

struct InitrdTable {
        uint64_t base;
        uint64_t size;
};
static_assert(sizeof(InitrdTable) == 16 && offsetof(InitrdTable, size) == 8);

// The file-information buffer: the header, then the name being opened, at most 255 units and a terminator.
constexpr size_t FILE_INFO_BUFFER_SIZE = 592;
constexpr size_t INITRD_NAME_MAX = 255;

#pragma GCC visibility push(hidden)
// Found once; the firmware's protocols stay where they are while boot services run.
extern constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_device_path;
#pragma GCC visibility pop

// Success also when there is no RAM disk (no table then); table_out may be null.
EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                                InitrdTable **table_out);
// EFI_NOT_FOUND when nobody provides the RAM disk.
EFI_STATUS load_ramdisk_from_media_path(InitrdTable *ramdisk_out, uint64_t max);
// option_bytes is the option's length in bytes, without a terminator. EFI_NOT_READY when nothing was loaded.
EFI_STATUS load_files_from_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                   size_t option_bytes, uint64_t soft_limit, uint64_t hard_limit,
                                   EFI_PHYSICAL_ADDRESS *base_out, uint64_t *size_out);
// Opens the volume a device-path text name lies on and leaves the path within it in the name; EFI_UNSUPPORTED
// without the text conversion, EFI_NOT_FOUND when the name is no volume's.
EFI_STATUS open_volume_from_text_path(EFI_FILE_PROTOCOL **volume_out, EFI_FILE_INFO *file_info);

} // namespace bootstub
