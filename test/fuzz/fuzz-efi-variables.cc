// Fuzz target for the EFI variables read besides the boot options: the boot loader's entries, times,
// features, time-out and partition, the boot stub's, the boot order and plain string variables. The
// input is the value of each, read back through an efivarfs stand-in. The target runs as PID 1 of its
// own PID and mount namespaces with a tmpfs over /sys/firmware, so that the library sees a machine
// booted through EFI; where the kernel refuses, inputs are not read.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "efi-api.h"
#include "efi-fuzz.h"
#include "efi-loader.h"
#include "log.h"
#include "strv.h"

namespace {

constexpr const char *variables[] = {
        EFI_LOADER_VARIABLE(LoaderEntries),
        EFI_LOADER_VARIABLE(LoaderTimeInitUSec),
        EFI_LOADER_VARIABLE(LoaderTimeExecUSec),
        EFI_LOADER_VARIABLE(LoaderFeatures),
        EFI_LOADER_VARIABLE(StubFeatures),
        EFI_LOADER_VARIABLE(LoaderConfigTimeoutOneShot),
        EFI_LOADER_VARIABLE(LoaderDevicePartUUID),
        EFI_LOADER_VARIABLE(StubDevicePartUUID),
        EFI_LOADER_VARIABLE(LoaderEntryOneShot),
        EFI_LOADER_VARIABLE(LoaderInfo),
        EFI_GLOBAL_VARIABLE(BootOrder),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        if (!fuzz::efi_stand_in)
                return 0;
        for (const char *v : variables)
                fuzz::put_efi_variable(v, data, size);

        char **entries = nullptr;
        if (efi_loader_get_entries(&entries) == 0)
                for (char *e : strv_range(entries))
                        assert_se(efi_loader_entry_name_valid(e));
        strv_free(entries);

        usec_t a, b;
        if (efi_loader_get_boot_usec(&a, &b) == 0)
                assert_se(a <= b);
        (void) efi_loader_get_config_timeout_one_shot(&a);
        uint64_t features;
        (void) efi_loader_get_features(&features);
        (void) efi_stub_get_features(&features);
        vx_id128_t id;
        (void) efi_loader_get_device_part_uuid(&id);
        (void) efi_stub_get_device_part_uuid(&id);

        char *cache = nullptr;
        struct stat cache_stat = {};
        (void) efi_loader_update_entry_one_shot_cache(&cache, &cache_stat);
        free(cache);
        char *s = nullptr;
        if (efi_get_variable_string(EFI_LOADER_VARIABLE(LoaderInfo), &s) == 0)
                assert_se(s && strlen(s) <= 3 * size);
        free(s);

        uint16_t *order = nullptr;
        int n = efi_get_boot_order(&order);
        assert_se(n < 0 || static_cast<size_t>(n) * 2 == size);
        free(order);
        return 0;
}
