/*
 * Finds an initial RAM disk, loads it into pages and publishes its base and size to the kernel
 * through a configuration table. load_initial_ramdisk drives the work: it first asks the firmware
 * for a loader registered under the media device path, and turns to the "initrd=" options only
 * when none is found. Each option names a file on a volume given as device-path text or on the
 * stub's own volume, and the files are joined end to end in one block. Errors release that block,
 * while finding no RAM disk at all counts as success.
 */
#include "initrd.h"

#include "command-line.h"
#include "console.h"
#include "firmware.h"
#include "measure.h"
#include "memory-string.h"
#include "stub-state.h"

namespace bootstub {

// Filled by the first successful lookup in open_volume_from_text_path and kept for later files. A
// failed lookup leaves it null, so the next file tries again.
constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_device_path = nullptr;

namespace {

// The vendor media node naming the RAM disk, then the end of the path.
struct [[gnu::packed]] RamdiskDevicePath {
        EFI_DEVICE_PATH_PROTOCOL vendor;
        EFI_GUID guid;
        EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(RamdiskDevicePath) == 24);

// Node lengths are little-endian byte pairs that include the 4-byte header: 4 + 16 for the GUID
// gives 20 for the vendor node, and the bare end node is 4, 24 in all. The firmware compares these
// bytes, so padding or a wrong length would stop the match.
constexpr RamdiskDevicePath ramdisk_device_path = {
        {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
        LINUX_EFI_INITRD_MEDIA_GUID,
        {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

constexpr CHAR16 INITRD_OPTION[] = u"initrd=";
// Leaves out the terminator, since the option is followed directly by a file name. Callers
// multiply by the unit size because load_files_from_options takes bytes.
constexpr size_t INITRD_OPTION_UNITS = 7;

// The mask works only for a granule that is a power of two. With 4096, 5000 becomes 8192, 8192
// stays as it is and 0 stays 0.
constexpr uint64_t round_up(uint64_t v) {
        return (v + ALLOCATION_GRANULE - 1) & ~(ALLOCATION_GRANULE - 1);
}

// Returns the index of the first match at or after from, or length when there is none. The search
// is bounded by length alone, so a zero unit within the text does not end it.
size_t find_units(const CHAR16 *text, size_t length, size_t from, const CHAR16 *needle, size_t needle_length) {
        for (size_t i = from; i + needle_length <= length; i++)
                if (memcmp(text + i, needle, needle_length * sizeof(CHAR16)) == 0)
                        return i;
        return length;
}

bool ends_name(CHAR16 u) {
        return u == 0 || u == u'\n' || u == u' ';
}

// There is no destructor, so each path that has opened something must call close() itself.
// Clearing both pointers makes a second call harmless.
struct FileHandles {
        EFI_FILE_PROTOCOL *volume = nullptr;
        EFI_FILE_PROTOCOL *file = nullptr;

        void close() {
                // The file goes first, while the volume it was opened from is still open.
                if (file)
                        file->Close(file);
                if (volume)
                        volume->Close(volume);
                file = volume = nullptr;
        }
};

// The stub's own volume, for names that are no device-path text.
EFI_STATUS open_loaded_image_volume(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **volume_out) {
        EFI_GUID guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
        void *p = nullptr;
        if (EFI_STATUS s = boot_services()->HandleProtocol(loaded_image->DeviceHandle, &guid, &p); efi_error(s)) {
                stub_print(STUB_ERROR "ERROR: Failed to handle fs_proto\n");
                return s;
        }
        auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(p);
        if (EFI_STATUS s = fs->OpenVolume(fs, volume_out); efi_error(s)) {
                stub_print(STUB_ERROR "ERROR: Failed to open volume\n");
                return s;
        }
        return EFI_SUCCESS;
}

// Reads the whole file to destination. A read that succeeds with nothing while bytes remain would never end.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL *file, uint8_t *destination, uint64_t size) {
        while (size > 0) {
                uintptr_t chunk = size;
                EFI_STATUS s = file->Read(file, &chunk, destination);
                // A chunk larger than asked for would make the subtraction below wrap and send the
                // loop far past the buffer, so it counts as a load error too.
                if (!efi_error(s) && (chunk == 0 || chunk > size))
                        s = EFI_LOAD_ERROR;
                if (efi_error(s)) {
                        stub_print(STUB_ERROR "ERROR: Failed to read file\n");
                        return s;
                }
                destination += chunk;
                size -= chunk;
        }
        return EFI_SUCCESS;
}

// A block for total bytes below the soft limit if possible, else below the hard one.
EFI_STATUS allocate_files_block(uint64_t total, uint64_t soft_limit, uint64_t hard_limit, EFI_PHYSICAL_ADDRESS *out) {
        if (soft_limit < hard_limit) {
                EFI_STATUS s = allocate_pages_below(total, out, soft_limit);
                // Only a lack of memory is worth a second try under the hard limit; success and
                // every other error go straight back to the caller.
                if (s != EFI_OUT_OF_RESOURCES)
                        return s;
        }
        return allocate_pages_below(total, out, hard_limit);
}

} // namespace

// Takes the text in file_info->FileName as a full device path and, once a file system and a file
// node are found, replaces it with the path inside that volume. EFI_UNSUPPORTED (no converter) and
// EFI_NOT_FOUND (text that leads to no file system) tell load_files_from_options to try the stub's
// own volume; EFI_LOAD_ERROR ends the load.
EFI_STATUS open_volume_from_text_path(EFI_FILE_PROTOCOL **volume_out, EFI_FILE_INFO *file_info) {
        if (!text_to_device_path) {
                EFI_GUID guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
                void *p = nullptr;
                if (efi_error(boot_services()->LocateProtocol(&guid, nullptr, &p)) || !p)
                        return EFI_UNSUPPORTED;
                text_to_device_path = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(p);
        }

        EFI_DEVICE_PATH_PROTOCOL *path = text_to_device_path->ConvertTextToDevicePath(file_info->FileName);
        if (!path)
                return EFI_NOT_FOUND;
        EFI_GUID fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
        // LocateDevicePath moves this pointer to the first node it did not match, which should be
        // the file path. The original pointer is kept because FreePool needs the start of the
        // allocation.
        EFI_DEVICE_PATH_PROTOCOL *rest = path;
        EFI_HANDLE handle = nullptr;
        void *p = nullptr;
        EFI_STATUS status;
        if (efi_error(boot_services()->LocateDevicePath(&fs_guid, &rest, &handle)) ||
            efi_error(boot_services()->HandleProtocol(handle, &fs_guid, &p)))
                status = EFI_NOT_FOUND;
        else if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP) {
                stub_print(STUB_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", rest->Type,
                           rest->SubType);
                status = EFI_LOAD_ERROR;
        } else {
                // The path name within the volume, cut to what the name area holds with its terminator.
                size_t length = rest->Length[0] | static_cast<size_t>(rest->Length[1]) << 8;
                // The node length counts its own 4-byte header: 18 bytes leave 14, or 7 units. A
                // length no larger than the header yields an empty name instead of a wrapped
                // subtraction.
                size_t units = length > sizeof(EFI_DEVICE_PATH_PROTOCOL)
                                       ? (length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16)
                                       : 0;
                if (units > INITRD_NAME_MAX)
                        units = INITRD_NAME_MAX;
                memmove(file_info->FileName, reinterpret_cast<const uint8_t *>(rest) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                        units * sizeof(CHAR16));
                // A name cut to the limit has lost its own terminator, so one is written in every
                // case.
                file_info->FileName[units] = 0;
                auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(p);
                status = fs->OpenVolume(fs, volume_out);
                if (efi_error(status))
                        stub_print(STUB_ERROR "ERROR: Failed to open volume\n");
        }
        // The conversion's result is pool the caller owns.
        boot_services()->FreePool(path);
        return status;
}

// Loads every file named after the option, in command-line order and without padding between them.
// The outputs are written only when no file failed; with no option, or with empty files only, they
// are set to zero and EFI_NOT_READY is returned.
EFI_STATUS load_files_from_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                   size_t option_bytes, uint64_t soft_limit, uint64_t hard_limit,
                                   EFI_PHYSICAL_ADDRESS *base_out, uint64_t *size_out) {
        if (!base_out || !size_out)
                return EFI_INVALID_PARAMETER;

        const CHAR16 *text = BUILTIN_COMMAND_LINE_UTF16;
        size_t length = sizeof BUILTIN_COMMAND_LINE_UTF16 / sizeof(CHAR16) - 1;
        // Less than one UTF-16 unit of load options means none were passed, and the built-in
        // command line is searched instead.
        if (loaded_image->LoadOptionsSize >= 2) {
                text = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
                length = loaded_image->LoadOptionsSize / sizeof(CHAR16);
        }
        size_t option_units = option_bytes / sizeof(CHAR16);

        // Serves twice per file: first its FileName holds the name from the command line, then
        // GetInfo overwrites the whole record to deliver FileSize. The name must therefore be used
        // up before GetInfo. The alignment suits the record's 64-bit fields.
        alignas(8) uint8_t info_buffer[FILE_INFO_BUFFER_SIZE];
        auto *info = reinterpret_cast<EFI_FILE_INFO *>(info_buffer);
        EFI_PHYSICAL_ADDRESS base = 0;
        uint64_t total = 0, to_release = 0;
        EFI_STATUS status = EFI_SUCCESS;
        size_t pos = 0;
        for (;;) {
                memset(info_buffer, 0, sizeof info_buffer);
                size_t at = find_units(text, length, pos, option, option_units);
                if (at == length)
                        break;
                size_t i = at + option_units;
                // Leading separators are dropped, so the name is relative to the root of the
                // volume. For "initrd=/a.img quiet" the match is at 0, the name starts at 8 and
                // ends at 13, and the next search begins at 14.
                while (i < length && (text[i] == u'/' || text[i] == u'\\'))
                        i++;
                size_t n = 0;
                while (i < length && n < INITRD_NAME_MAX && !ends_name(text[i]))
                        info->FileName[n++] = text[i++];
                info->FileName[n] = 0;
                pos = i < length && ends_name(text[i]) ? i + 1 : i;

                FileHandles h;
                status = open_volume_from_text_path(&h.volume, info);
                if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND)
                        status = open_loaded_image_volume(loaded_image, &h.volume);
                if (efi_error(status)) {
                        to_release = total;
                        break;
                }

                // Firmware file names use backslashes. This has to wait until the volume is open,
                // because device-path text separates its nodes with forward slashes.
                for (CHAR16 *c = info->FileName; *c; c++)
                        if (*c == u'/')
                                *c = u'\\';
                status = h.volume->Open(h.volume, &h.file, info->FileName, EFI_FILE_MODE_READ, 0);
                if (efi_error(status)) {
// "%ls" takes the firmware's UTF-16, which the C library's format check does not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
                        stub_print(STUB_ERROR "ERROR: Failed to open file: %ls\n", info->FileName);
#pragma GCC diagnostic pop
                        // Open failed, so close() must see no file and close the volume alone.
                        h.file = nullptr;
                        h.close();
                        to_release = total;
                        break;
                }
                EFI_GUID info_guid = EFI_FILE_INFO_ID;
                uintptr_t info_size = sizeof info_buffer;
                status = h.file->GetInfo(h.file, &info_guid, &info_size, info_buffer);
                if (efi_error(status)) {
                        stub_print(STUB_ERROR "ERROR: Failed to get file info\n");
                        h.close();
                        to_release = total;
                        break;
                }

                uint64_t new_total = total + info->FileSize;
                if (new_total < total) {
                        // A size that wraps the address space is no file this machine can hold.
                        status = EFI_OUT_OF_RESOURCES;
                        stub_print(STUB_ERROR "ERROR: Failed to allocate memory for files\n");
                        h.close();
                        to_release = total;
                        break;
                }
                // A new block is needed only when the file does not fit in the slack of the last
                // granule. With a granule of 4096 and 5000 bytes loaded, 3000 more still fit in
                // 8192, but 4000 more need 12288: a larger block is allocated, the 5000 bytes are
                // copied and the old block is released. The first non-empty file always allocates.
                if (round_up(new_total) > round_up(total)) {
                        EFI_PHYSICAL_ADDRESS block = 0;
                        status = allocate_files_block(new_total, soft_limit, hard_limit, &block);
                        if (efi_error(status)) {
                                stub_print(STUB_ERROR "ERROR: Failed to allocate memory for files\n");
                                h.close();
                                to_release = total;
                                break;
                        }
                        if (total > 0) {
                                memmove(reinterpret_cast<void *>(block), reinterpret_cast<void *>(base), total);
                                release_pages(total, base);
                        }
                        base = block;
                }

                status = read_whole_file(h.file, reinterpret_cast<uint8_t *>(base + total), info->FileSize);
                h.close();
                if (efi_error(status)) {
                        // By now the block is sized for new_total, whether it was just allocated
                        // or had room to spare; the earlier failures still hold a block sized for
                        // total.
                        to_release = new_total;
                        break;
                }
                total = new_total;
        }
        if (efi_error(status)) {
                release_pages(to_release, base);
                return status;
        }
        *base_out = base;
        *size_out = total;
        return total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

// Passes on EFI_NOT_FOUND from the path lookup, which sends load_initial_ramdisk to the command
// line. Failures of the loader itself become EFI_LOAD_ERROR, so a loader that exists but fails is
// not silently replaced by files.
EFI_STATUS load_ramdisk_from_media_path(InitrdTable *ramdisk_out, uint64_t max) {
        EFI_GUID guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
        // The firmware only reads the path; it moves the pointer past the part it matched.
        auto *path =
                reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<RamdiskDevicePath *>(&ramdisk_device_path));
        EFI_HANDLE handle = nullptr;
        if (EFI_STATUS s = boot_services()->LocateDevicePath(&guid, &path, &handle); efi_error(s))
                return s;
        void *p = nullptr;
        if (EFI_STATUS s = boot_services()->HandleProtocol(handle, &guid, &p); efi_error(s))
                return s;
        auto *load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(p);

        uintptr_t size = 0;
        // Called without a buffer, the loader is expected to refuse and report the size it needs.
        // Any other answer, success included, gives no usable size.
        if (load_file->LoadFile(load_file, path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
                return EFI_LOAD_ERROR;
        EFI_PHYSICAL_ADDRESS base = 0;
        if (EFI_STATUS s = allocate_pages_below(size, &base, max); efi_error(s))
                return s;
        // The call may change its size argument, so a copy is passed and size keeps the amount
        // that was allocated, for the release and for the result.
        uintptr_t filled = size;
        if (efi_error(load_file->LoadFile(load_file, path, 0, &filled, reinterpret_cast<void *>(base)))) {
                release_pages(size, base);
                return EFI_LOAD_ERROR;
        }
        *ramdisk_out = {base, size};
        return EFI_SUCCESS;
}

// EFI_SUCCESS does not imply a RAM disk: when loading is disabled or nothing was found, *table_out
// is left untouched, so the caller should set it beforehand. table_out may be null.
EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                                InitrdTable **table_out) {
        if (stub_options.no_initrd)
                return EFI_SUCCESS;

        InitrdTable ramdisk = {};
        EFI_STATUS status = load_ramdisk_from_media_path(&ramdisk, hard_limit);
        if (!efi_error(status))
                stub_print(STUB_INFO "Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path\n");
        else if (status == EFI_NOT_FOUND) {
                // Without the loaded image there are no options to name files: no RAM disk.
                if (!loaded_image)
                        return EFI_SUCCESS;
                status = load_files_from_options(loaded_image, INITRD_OPTION, INITRD_OPTION_UNITS * sizeof(CHAR16),
                                                 soft_limit, hard_limit, &ramdisk.base, &ramdisk.size);
                // Neither status is a failure here: no file data was named, or the firmware lacks
                // the support to reach it, and the boot goes on without a RAM disk.
                if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
                        return EFI_SUCCESS;
                if (!efi_error(status))
                        stub_print(STUB_INFO "Loaded initrd from command line option\n");
        }
        if (efi_error(status)) {
                stub_print(STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
                return status;
        }

        // Measuring is best effort: a failure only drops the message, and the RAM disk is still
        // handed over. It comes before the table is installed.
        if (ramdisk.size != 0 &&
            !efi_error(measure_tagged_data(reinterpret_cast<const void *>(ramdisk.base), ramdisk.size, EVENT_INITRD)))
                stub_print(STUB_INFO "Measured initrd data into PCR 9\n");

        void *p = nullptr;
        // The firmware stores the pointer and not a copy, so the record needs memory that outlives
        // this function. It is freed only if the installation fails.
        status = allocate_pool(EfiLoaderData, sizeof(InitrdTable), &p);
        if (!efi_error(status)) {
                *static_cast<InitrdTable *>(p) = ramdisk;
                EFI_GUID guid = LINUX_EFI_INITRD_MEDIA_GUID;
                status = boot_services()->InstallConfigurationTable(&guid, p);
                if (efi_error(status))
                        boot_services()->FreePool(p);
        }
        if (efi_error(status)) {
                // Without an installed table nothing refers to the loaded pages any more, so they
                // are given back before the error is returned.
                release_pages(ramdisk.size, ramdisk.base);
                stub_print(STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
                return status;
        }
        if (table_out)
                *table_out = static_cast<InitrdTable *>(p);
        return EFI_SUCCESS;
}

} // namespace bootstub
