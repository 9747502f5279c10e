// Fuzz target for the boot stub's "initrd=" scan: any UTF-16 load options name files on a scratch volume or, in
// device-path text, on a second one; whatever happens, the options are read only within their size, every
// volume and file is closed, and only the final block stays allocated.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootstub/efi.h"
#include "bootstub/initrd.h"
#include "fake-firmware.h"

namespace {

// Two small volumes, made once for the whole run.
struct Volumes {
        std::string root;
        Volumes() {
                char t[] = "/tmp/vx-fuzz-initrd-XXXXXX";
                if (!mkdtemp(t))
                        abort();
                root = t;
                for (const char *v : {"/esp", "/other", "/esp/d"})
                        std::filesystem::create_directory(root + v);
                std::ofstream(root + "/esp/a") << "initrd a";
                std::ofstream(root + "/esp/b") << std::string(20000, 'b');
                std::ofstream(root + "/esp/d/c") << "";
                std::ofstream(root + "/other/a") << "other a";
        }
        ~Volumes() {
                std::error_code ignored;
                std::filesystem::remove_all(root, ignored);
        }
};

const uint8_t esp_device = 0, other_device = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static Volumes volumes;
        if (size > 16384)
                return 0;
        vxtest::FakeFirmware fw;
        fw.back_memory(1 << 20);
        vxtest::FakeFileSystem esp, other;
        vxtest::init_file_system(esp, volumes.root + "/esp");
        vxtest::init_file_system(other, volumes.root + "/other");
        auto *esp_handle = const_cast<uint8_t *>(&esp_device), *other_handle = const_cast<uint8_t *>(&other_device);
        fw.add_handle_protocol(esp_handle, bootstub::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &esp.protocol);
        fw.add_handle_protocol(other_handle, bootstub::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &other.protocol);
        fw.device_paths[other_handle] = vxtest::device_path({vxtest::hard_drive_node(1, "1,v")});
        vxtest::FakeTextToDevicePath converter;
        vxtest::init_text_to_device_path(converter);
        fw.add_protocol(bootstub::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &converter.protocol);

        // Exactly the input, so that a read past LoadOptionsSize shows under the sanitizer.
        std::vector<uint8_t> options(data, data + size);
        bootstub::EFI_LOADED_IMAGE_PROTOCOL image = {};
        image.DeviceHandle = esp_handle;
        image.LoadOptions = options.empty() ? nullptr : options.data();
        image.LoadOptionsSize = static_cast<uint32_t>(size);
        uint64_t base = 0, total = 0;
        bootstub::EFI_STATUS s =
                bootstub::load_files_from_options(&image, u"initrd=", 14, UINT64_MAX, UINT64_MAX, &base, &total);
        if (esp.open_handles != 0 || other.open_handles != 0 || !fw.pool.empty())
                abort();
        uint64_t held = s == bootstub::EFI_SUCCESS ? (total + 0xffff) / 0x10000 * 16 : 0;
        if (fw.pages.size() != held || (s == bootstub::EFI_SUCCESS && total == 0))
                abort();
        return 0;
}
