// Fuzz target for the FIDO2 LUKS2 token reader: the input is the JSON text of a token.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cryptsetup-fido2.h"
#include "log.h"
#include "vexmora/vx-json.h"

namespace {

// What a boolean field must have made of its bit and its on-demand bit.
bool requirement_matches(vx_json_variant *v, const char *field, unsigned bit, unsigned on_demand, unsigned flags) {
        vx_json_variant *w = vx_json_variant_by_key(v, field);
        // An absent field leaves the decision open: its bit must be clear and its on-demand bit
        // set.
        if (!w)
                return (flags & bit) == 0 && (flags & on_demand) != 0;
        // A present field settles it, so on-demand must be clear. With "fido2-up-required" true,
        // FIDO2ENROLL_UP has to be set; with false, both bits are clear.
        return (flags & on_demand) == 0 && ((flags & bit) != 0) == vx_json_variant_boolean(w);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);

        std::string text(reinterpret_cast<const char *>(data), size);
        // The parser gets a C string and would see only the part before a NUL, so such inputs are
        // skipped.
        if (text.find('\0') != std::string::npos)
                return 0;
        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0 || !vx_json_variant_is_object(v.get()))
                return 0;

        // All outputs start out empty, which lets the failure branch detect any that were written.
        struct iovec cid = {}, salt = {};
        const char *rp = nullptr;
        Fido2EnrollFlags flags = Fido2EnrollFlags(0);
        if (fido2_parse_luks2_json(v.get(), &cid, &salt, &rp, &flags) < 0) {
                if (cid.iov_base || salt.iov_base || rp || flags != 0)
                        abort(); // outputs are written on success only
                return 0;
        }

        if (!vx_json_variant_by_key(v.get(), "fido2-credential") || !vx_json_variant_by_key(v.get(), "fido2-salt"))
                abort();
        // The relying party is optional, but rp must be non-null exactly when the token has the
        // key.
        vx_json_variant *w = vx_json_variant_by_key(v.get(), "fido2-rp");
        if ((rp != nullptr) != (w != nullptr))
                abort();
        // Each field is checked with its own pair of bits; for user verification,
        // FIDO2ENROLL_UV_UNSET plays the on-demand part.
        if (!requirement_matches(v.get(), "fido2-clientPin-required", FIDO2ENROLL_PIN, FIDO2ENROLL_PIN_ON_DEMAND,
                                 flags) ||
            !requirement_matches(v.get(), "fido2-up-required", FIDO2ENROLL_UP, FIDO2ENROLL_UP_ON_DEMAND, flags) ||
            !requirement_matches(v.get(), "fido2-uv-required", FIDO2ENROLL_UV, FIDO2ENROLL_UV_UNSET, flags))
                abort();
        // After success the caller owns the credential ID and salt buffers; rp is not freed.
        free(cid.iov_base);
        free(salt.iov_base);
        return 0;
}
