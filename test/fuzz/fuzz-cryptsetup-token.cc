// Fuzz target for the LUKS2 token readers: the input is the JSON text of a token as the library hands it out
// of a header (its reader is replaced, since the library itself refuses most texts before they are stored).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cryptsetup-util.h"
#include "log.h"
#include "parse-util.h"
#include "vexmora/vx-json.h"

namespace {

std::string text;

int token_json_get(struct crypt_device *, int, const char **ret) {
        *ret = text.c_str();
        return 0;
}

} // namespace

// A key slot is only ever the decimal value of a token's one "keyslots" string, and a type check passes only
// for a token of that type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        static const bool loaded = dlopen_cryptsetup() >= 0;
        if (!loaded)
                return 0;
        sym_crypt_token_json_get = token_json_get;

        text.assign(reinterpret_cast<const char *>(data), size);
        if (text.find('\0') != std::string::npos)
                return 0;
        // Only handed to the replaced reader.
        auto *cd = reinterpret_cast<struct crypt_device *>(uintptr_t(1));

        OwnedJsonVariant v;
        if (cryptsetup_get_token_as_json(cd, 0, nullptr, v.put()) < 0)
                return 0;

        vx_json_variant *type = vx_json_variant_by_key(v.get(), "type");
        int r = cryptsetup_get_token_as_json(cd, 0, "vexmora-tpm2", nullptr);
        bool is_tpm2 =
                type && vx_json_variant_is_string(type) && strcmp(vx_json_variant_string(type), "vexmora-tpm2") == 0;
        if ((r == 0) != is_tpm2 || (r < 0 && r != (type ? -EMEDIUMTYPE : -EINVAL)))
                abort();

        int slot = cryptsetup_get_keyslot_from_token(v.get());
        if (slot >= 0) {
                vx_json_variant *slots = vx_json_variant_by_key(v.get(), "keyslots");
                long long n;
                if (vx_json_variant_elements(slots) != 1 ||
                    safe_atolli_full(vx_json_variant_string(vx_json_variant_by_index(slots, 0)), 10, &n) < 0 ||
                    n != slot)
                        abort();
        } else if (slot != -ENOENT && slot != -EMEDIUMTYPE && slot != -EINVAL && slot != -ERANGE)
                abort();
        return 0;
}
