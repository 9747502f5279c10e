// The firmware's SMBIOS OEM strings and the computer hardware IDs made from SMBIOS identity fields.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <uchar.h>

#include "vexmora/vx-id128.h"

typedef enum HardwareIdField {
        CHID_SMBIOS_MANUFACTURER,
        CHID_SMBIOS_FAMILY,
        CHID_SMBIOS_PRODUCT_NAME,
        CHID_SMBIOS_PRODUCT_SKU,
        CHID_SMBIOS_BASEBOARD_MANUFACTURER,
        CHID_SMBIOS_BASEBOARD_PRODUCT,
        _CHID_SMBIOS_FIELDS_MAX,
} HardwareIdField;

#define CHID_TYPES_MAX 15

#ifdef __cplusplus
extern "C" {
#endif

// The strings of OEM strings structure i (each NUL-terminated, an extra NUL after the last), with a NUL
// appended beyond the size. Returns 0, -ENOENT in a container or when there is no such structure, -EBADMSG for
// another kind of structure, or the read's error.
int read_smbios11_field(unsigned i, size_t max_size, char **ret_data, size_t *ret_size);
// The 15 hardware IDs of the six fields (UTF-16, none NULL), in firmware GUID byte order; the variants that
// combine no fields are all-zero.
void chid_calculate(const char16_t *const smbios_fields[_CHID_SMBIOS_FIELDS_MAX], vx_id128_t ret_chids[CHID_TYPES_MAX]);

#ifdef __cplusplus
}
#endif
