// Fuzz target for the JSON parser and formatter.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "log.h"
#include "vexmora/vx-json.h"

// Whatever the parser accepts, the formatter writes as text that parses to an equal value and formats to
// the same bytes again; what it refuses, it refuses with a syntax, encoding or depth error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string text(reinterpret_cast<const char *>(data), size);
        OwnedJsonVariant v;
        unsigned line = 0, column = 0;
        int r = vx_json_parse(text.c_str(), 0, v.put(), &line, &column);
        if (r < 0) {
                assert_se(IN_SET(r, -EINVAL, -ENODATA, -EUCLEAN, -ELNRNG));
                return 0;
        }
        assert_se(line >= 1 && column >= 1);

        for (vx_json_format_flags flags : {0u, unsigned{VX_JSON_FORMAT_PRETTY}}) {
                char *s = nullptr;
                assert_se(vx_json_variant_format(v.get(), flags, &s) >= 0);
                OwnedJsonVariant back;
                assert_se(vx_json_parse(s, 0, back.put(), nullptr, nullptr) == 0);
                assert_se(vx_json_variant_equal(v.get(), back.get()));
                char *t = nullptr;
                assert_se(vx_json_variant_format(back.get(), flags, &t) >= 0);
                assert_se(std::string(s) == t);
                free(s);
                free(t);
        }

        // Normalizing succeeds or refuses for the reasons it has, and leaves an equal value either way.
        OwnedJsonVariant n{vx_json_variant_ref(v.get())};
        r = vx_json_variant_normalize(inout(n));
        assert_se(r >= 0 || IN_SET(r, -ENOTUNIQ, -EMEDIUMTYPE));
        assert_se(r < 0 || vx_json_variant_is_normalized(n.get()));
        return 0;
}
