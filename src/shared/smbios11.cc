// The firmware's SMBIOS OEM strings and the computer hardware IDs made from SMBIOS identity fields.
#include "smbios11.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "fileio.h"
#include "log.h"
#include "sha1.h"
#include "virt.h"

namespace {

constexpr uint8_t SMBIOS_TYPE_OEM_STRINGS = 11;
constexpr size_t SMBIOS_OEM_STRINGS_HEADER = 5;

// The fields each variant combines, by HardwareIdField bit.
constexpr unsigned chid_masks[CHID_TYPES_MAX] = {0,    0,    0,    0x3f, 0x0f, 0x07, 0x39, 0x09,
                                                 0x35, 0x05, 0x33, 0x03, 0,    0x31, 0};

constexpr uint8_t chid_namespace[16] = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d};

void hash_utf16le(Sha1Context *ctx, const char16_t *s) {
        for (; *s; s++) {
                uint8_t b[2] = {static_cast<uint8_t>(*s & 0xff), static_cast<uint8_t>(*s >> 8)};
                sha1_process_bytes(b, sizeof b, ctx);
        }
}

} // namespace

int read_smbios11_field(unsigned i, size_t max_size, char **ret_data, size_t *ret_size) {
        assert_return(ret_data && ret_size, -EINVAL);
        if (detect_container() > 0)
                return -ENOENT;

        char path[STRLEN("/sys/firmware/dmi/entries/11-/raw") + DECIMAL_STR_MAX(unsigned)];
        snprintf(path, sizeof path, "/sys/firmware/dmi/entries/11-%u/raw", i);
        size_t limit = max_size > SIZE_MAX - 8 ? SIZE_MAX : max_size + 8;
        OwnedStr contents;
        size_t size;
        if (int r = read_full_file_full(AT_FDCWD, path, 0, limit, ReadFullFileFlags(0), nullptr, contents.put(), &size);
            r < 0)
                return r;
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(contents.get());
        if (size < SMBIOS_OEM_STRINGS_HEADER || raw[0] != SMBIOS_TYPE_OEM_STRINGS ||
            raw[1] != SMBIOS_OEM_STRINGS_HEADER)
                return -EBADMSG;

        size_t n = size - SMBIOS_OEM_STRINGS_HEADER;
        char *data = static_cast<char *>(memdup_suffix0(raw + SMBIOS_OEM_STRINGS_HEADER, n));
        if (!data)
                return -ENOMEM;
        *ret_data = data;
        *ret_size = n;
        return 0;
}

void chid_calculate(const char16_t *const smbios_fields[_CHID_SMBIOS_FIELDS_MAX],
                    vx_id128_t ret_chids[CHID_TYPES_MAX]) {
        for (size_t v = 0; v < CHID_TYPES_MAX; v++) {
                ret_chids[v] = VX_ID128_NULL;
                if (chid_masks[v] == 0)
                        continue;
                Sha1Context ctx;
                sha1_init_ctx(&ctx);
                sha1_process_bytes(chid_namespace, sizeof chid_namespace, &ctx);
                for (unsigned f = 0; f < _CHID_SMBIOS_FIELDS_MAX; f++) {
                        if (!(chid_masks[v] & (1U << f)))
                                continue;
                        if (f > 0)
                                hash_utf16le(&ctx, u"&");
                        hash_utf16le(&ctx, smbios_fields[f]);
                }
                uint8_t digest[SHA1_DIGEST_SIZE];
                sha1_finish_ctx(&ctx, digest);
                digest[6] = (digest[6] & 0x0f) | 0x50;
                digest[8] = (digest[8] & 0x3f) | 0x80;
                // Firmware GUID order: the first three fields little-endian.
                const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
                for (size_t k = 0; k < 16; k++)
                        ret_chids[v].bytes[k] = digest[order[k]];
        }
}
