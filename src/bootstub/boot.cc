#include "boot.h"

#include "command-line.h"
#include "console.h"
#include "device-tree.h"
#include "firmware.h"
#include "graphics.h"
#include "initrd.h"
#include "kernel-image.h"
#include "measure.h"
#include "memory-string.h"
#include "platform.h"
#include "stub-state.h"

namespace bootstub {

namespace {

constexpr uint64_t K64 = 64 * 1024, M2 = 2 * 1024 * 1024, G1 = UINT64_C(1) << 30;

void install_reservation_table() {
        void *p = nullptr;
        if (efi_error(allocate_pool(EfiLoaderData, sizeof(ReservationTable), &p))) {
                stub_print(STUB_ERROR "ERROR: Failed to allocate memreserve entry!\n");
                return;
        }
        *static_cast<ReservationTable *>(p) = {};
        if (efi_error(boot_services()->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, p))) {
                stub_print(STUB_ERROR "ERROR: Failed to install memreserve config table!\n");
                boot_services()->FreePool(p);
        }
}

} // namespace

EFI_STATUS hand_over_to_kernel(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL *,
                               EFI_PHYSICAL_ADDRESS kernel_base, const char *command_line) {
        EFI_PHYSICAL_ADDRESS tree = 0;
        if (EFI_STATUS s = build_tree_and_exit_firmware(image_handle, &tree, command_line); efi_error(s)) {
                stub_print(STUB_ERROR "ERROR: Failed to update FDT and exit boot services\n");
                return s;
        }
        const auto *header = reinterpret_cast<const uint8_t *>(tree);
        uint32_t tree_size = static_cast<uint32_t>(header[4]) << 24 | static_cast<uint32_t>(header[5]) << 16 |
                             static_cast<uint32_t>(header[6]) << 8 | header[7];
        jump_to_kernel(kernel_base, tree, tree_size);
}

EFI_STATUS prepare_and_boot(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                            EFI_PHYSICAL_ADDRESS kernel_base, const char *command_line) {
        decide_virtual_map_default();

        ScreenInfo screen = {};
        ScreenInfo *screen_table = nullptr;
        if (!efi_error(describe_framebuffer(&screen))) {
                screen_table = install_screen_table();
                if (screen_table)
                        memmove(screen_table, &screen, sizeof screen);
        }

        publish_tpm_event_log();
        load_initial_ramdisk(loaded_image, UINT64_MAX, (kernel_base & ~(G1 - 1)) + (UINT64_C(1) << 47), nullptr);
        publish_random_seed();

        uint32_t supported = RT_SUPPORTED_MASK;
        if (const auto *properties = static_cast<const uint8_t *>(find_config_table(&EFI_RT_PROPERTIES_TABLE_GUID))) {
                uint32_t mask;
                memmove(&mask, properties + 4, sizeof mask);
                supported = mask & RT_SUPPORTED_MASK;
        }
        if (!(supported & RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
                stub_options.no_virtual_map = true;

        install_reservation_table();

        EFI_STATUS s = hand_over_to_kernel(image_handle, loaded_image, kernel_base, command_line);
        remove_screen_table(screen_table);
        return s;
}

} // namespace bootstub

using namespace bootstub;

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
        stub_system_table = system_table;

        EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
        void *p = nullptr;
        if (EFI_STATUS s = boot_services()->HandleProtocol(image_handle, &guid, &p); efi_error(s)) {
                stub_print(STUB_ERROR "ERROR: Failed to locate parent's loaded image protocol\n");
                return s;
        }
        auto *loaded_image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(p);

        char *command_line = nullptr;
        if (EFI_STATUS s = stub_read_command_line(loaded_image, &command_line); efi_error(s)) {
                pool_free_checked(command_line);
                return s;
        }

        stub_print(STUB_INFO "Decompressing Linux Kernel...\n");
        uint64_t alloc_size = 0;
        if (EFI_STATUS s = payload_inflate_begin(&alloc_size); efi_error(s)) {
                pool_free_checked(command_line);
                return s;
        }

        uint32_t seed = UINT32_MAX;
        uint64_t align = K64;
        if (stub_options.no_kaslr) {
                stub_print(STUB_INFO "KASLR disabled on kernel command line\n");
                align = M2;
        } else {
                uint8_t bytes[4];
                EFI_STATUS s = efi_get_random_bytes(sizeof bytes, bytes);
                if (s == EFI_NOT_FOUND)
                        stub_print(STUB_INFO "EFI_RNG_PROTOCOL unavailable\n");
                else if (efi_error(s))
                        stub_print(STUB_ERROR "ERROR: efi_get_random_bytes() failed (0x%lx)\n",
                                   static_cast<unsigned long>(s));
                if (efi_error(s))
                        stub_options.no_kaslr = true;
                else
                        memmove(&seed, bytes, sizeof seed);
        }

        EFI_PHYSICAL_ADDRESS kernel_base = 0;
        if (EFI_STATUS s =
                    place_at_random_slot(alloc_size, align, &kernel_base, seed, EfiLoaderCode, 0, ADDRESS_CEILING);
            efi_error(s)) {
                stub_print(STUB_ERROR "ERROR: Failed to allocate memory\n");
                payload_inflate_release();
                pool_free_checked(command_line);
                return s;
        }

        EFI_STATUS s = payload_inflate_run(kernel_base, alloc_size);
        if (!efi_error(s))
                s = prepare_and_boot(image_handle, loaded_image, kernel_base, command_line);
        release_pages(alloc_size, kernel_base);
        pool_free_checked(command_line);
        return s;
}
