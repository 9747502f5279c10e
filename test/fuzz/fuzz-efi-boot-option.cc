// Fuzz target for the boot option decoder: any bytes as the value of a boot option variable, read back
// through an efivarfs stand-in; the decoder takes the option or refuses it, and reads only within it.
// The target runs as PID 1 of its own PID and mount namespaces with a tmpfs over /sys/firmware, so
// that the library sees a machine booted through EFI; where the kernel refuses, inputs are not read.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "efi-api.h"
#include "efi-fuzz.h"
#include "log.h"

namespace {

constexpr const char *variable = "Boot0001-" EFI_GLOBAL_VARIABLE_STR;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (!fuzz::efi_stand_in)
                return 0;

        fuzz::put_efi_variable(variable, data, size);

        char *title = nullptr, *path = nullptr;
        vx_id128_t uuid;
        bool active;
        int r = efi_get_boot_option(1, &title, &uuid, &path, &active);
        assert_se(r == 0 || r == -ENOENT || r == -EINVAL);
        if (r == 0) {
                assert_se(title && strlen(title) <= 3 * size);
                assert_se(!path || strlen(path) <= 3 * size);
        }
        free(title);
        free(path);
        return 0;
}
