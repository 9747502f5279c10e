// The guest tests' loader, \EFI\BOOT\BOOTAA64.EFI of the ESP, on the stub's firmware layer: it starts
// \bootstub.efi with the load options in \options.txt (UTF-16, no terminator needed), provides \lf2-initrd.img
// through LoadFile2 on the RAM disk's vendor media path when there is one, prints the status the stub returns
// and powers the machine off.
#include <stddef.h>
#include <stdint.h>

#include "bootstub/console.h"
#include "bootstub/efi.h"
#include "bootstub/memory-string.h"
#include "bootstub/stub-state.h"

using namespace bootstub;

namespace {

void say(const char *format, uint64_t value) {
        char line[160];
        format_text(line, sizeof line, format, static_cast<unsigned long>(value));
        print_utf8(line);
}

// The whole file, in pool; false when it is not there.
bool read_file(EFI_FILE_PROTOCOL *root, const CHAR16 *name, void **data_out, uintptr_t *size_out) {
        EFI_FILE_PROTOCOL *file = nullptr;
        if (efi_error(root->Open(root, &file, name, EFI_FILE_MODE_READ, 0)))
                return false;
        alignas(8) uint8_t info[512];
        uintptr_t info_size = sizeof info;
        EFI_GUID info_guid = EFI_FILE_INFO_ID;
        void *data = nullptr;
        bool ok = !efi_error(file->GetInfo(file, &info_guid, &info_size, info));
        uintptr_t size = ok ? reinterpret_cast<EFI_FILE_INFO *>(info)->FileSize : 0;
        ok = ok && !efi_error(boot_services()->AllocatePool(EfiLoaderData, size ? size : 1, &data));
        uintptr_t got = size;
        ok = ok && !efi_error(file->Read(file, &got, data)) && got == size;
        file->Close(file);
        if (!ok)
                return false;
        *data_out = data;
        *size_out = size;
        return true;
}

// The RAM disk served through LoadFile2, on a handle of its own with the vendor media path.
struct [[gnu::packed]] RamdiskPath {
        EFI_DEVICE_PATH_PROTOCOL vendor;
        EFI_GUID guid;
        EFI_DEVICE_PATH_PROTOCOL end;
};
constinit RamdiskPath ramdisk_path = {};
constinit EFI_LOAD_FILE2_PROTOCOL ramdisk_loader = {};
constinit const void *ramdisk_data = nullptr;
constinit uintptr_t ramdisk_size = 0;

EFI_STATUS EFIAPI load_ramdisk(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN boot_policy,
                               uintptr_t *size, void *buffer) {
        if (boot_policy)
                return EFI_UNSUPPORTED;
        if (!buffer || *size < ramdisk_size) {
                *size = ramdisk_size;
                return EFI_BUFFER_TOO_SMALL;
        }
        memmove(buffer, ramdisk_data, ramdisk_size);
        *size = ramdisk_size;
        return EFI_SUCCESS;
}

// The device's path, then a file-path node for name.
EFI_DEVICE_PATH_PROTOCOL *file_path(EFI_HANDLE device, const CHAR16 *name) {
        EFI_GUID guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
        void *p = nullptr;
        if (efi_error(boot_services()->HandleProtocol(device, &guid, &p)))
                return nullptr;
        auto *dp = static_cast<const uint8_t *>(p);
        size_t prefix = 0;
        while (dp[prefix] != END_DEVICE_PATH_TYPE)
                prefix += dp[prefix + 2] | static_cast<size_t>(dp[prefix + 3]) << 8;
        size_t units = 0;
        while (name[units])
                units++;
        size_t node = 4 + (units + 1) * sizeof(CHAR16);
        void *out = nullptr;
        if (efi_error(boot_services()->AllocatePool(EfiLoaderData, prefix + node + 4, &out)))
                return nullptr;
        auto *b = static_cast<uint8_t *>(out);
        memmove(b, dp, prefix);
        b[prefix] = MEDIA_DEVICE_PATH;
        b[prefix + 1] = MEDIA_FILEPATH_DP;
        b[prefix + 2] = static_cast<uint8_t>(node);
        b[prefix + 3] = static_cast<uint8_t>(node >> 8);
        memmove(b + prefix + 4, name, (units + 1) * sizeof(CHAR16));
        const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
        memmove(b + prefix + node, end, 4);
        return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(out);
}

EFI_STATUS run(EFI_HANDLE image) {
        EFI_GUID loaded_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID, fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
        void *p = nullptr;
        if (EFI_STATUS s = boot_services()->HandleProtocol(image, &loaded_guid, &p); efi_error(s))
                return s;
        EFI_HANDLE device = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(p)->DeviceHandle;
        if (EFI_STATUS s = boot_services()->HandleProtocol(device, &fs_guid, &p); efi_error(s))
                return s;
        auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(p);
        EFI_FILE_PROTOCOL *root = nullptr;
        if (EFI_STATUS s = fs->OpenVolume(fs, &root); efi_error(s))
                return s;

        void *options = nullptr;
        uintptr_t options_size = 0;
        read_file(root, u"\\options.txt", &options, &options_size);
        void *ramdisk = nullptr;
        if (read_file(root, u"\\lf2-initrd.img", &ramdisk, &ramdisk_size)) {
                ramdisk_data = ramdisk;
                ramdisk_path.vendor = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}};
                ramdisk_path.guid = LINUX_EFI_INITRD_MEDIA_GUID;
                ramdisk_path.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
                ramdisk_loader.LoadFile = load_ramdisk;
                EFI_HANDLE handle = nullptr;
                EFI_GUID dp_guid = EFI_DEVICE_PATH_PROTOCOL_GUID, lf2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
                if (EFI_STATUS s = boot_services()->InstallProtocolInterface(&handle, &dp_guid, 0, &ramdisk_path);
                    efi_error(s))
                        return s;
                if (EFI_STATUS s = boot_services()->InstallProtocolInterface(&handle, &lf2_guid, 0, &ramdisk_loader);
                    efi_error(s))
                        return s;
                say("loader: initrd of %lu bytes through LoadFile2\r\n", ramdisk_size);
        }
        root->Close(root);

        EFI_DEVICE_PATH_PROTOCOL *path = file_path(device, u"\\bootstub.efi");
        if (!path)
                return EFI_OUT_OF_RESOURCES;
        EFI_HANDLE child = nullptr;
        EFI_STATUS s = boot_services()->LoadImage(0, image, path, nullptr, 0, &child);
        if (efi_error(s)) {
                say("loader: LoadImage failed: 0x%lx\r\n", s);
                return s;
        }
        if (EFI_STATUS r = boot_services()->HandleProtocol(child, &loaded_guid, &p); efi_error(r))
                return r;
        auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(p);
        loaded->LoadOptions = options;
        loaded->LoadOptionsSize = static_cast<uint32_t>(options_size);
        s = boot_services()->StartImage(child, nullptr, nullptr);
        say("loader: the stub returned 0x%lx\r\n", s);
        return s;
}

} // namespace

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
        stub_system_table = system_table;
        EFI_STATUS s = run(image);
        if (efi_error(s))
                say("loader: failed: 0x%lx\r\n", s);
        system_table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
        return s;
}

// The layout's entry fills the payload record; the loader has none of its own.
namespace bootstub {
struct KernelPayload {
        const uint8_t *data;
        uint64_t size;
        uint64_t code_size;
};
[[gnu::visibility("hidden")]] constinit KernelPayload stub_payload = {};
} // namespace bootstub
