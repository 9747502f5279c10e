// Fuzz target for ACL texts as unit settings give them.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "acl-util.h"
#include "alloc-util.h"
#include "log.h"

// acl_to_text() of a parsed ACL, which must succeed.
static void assert_printable(acl_t acl) {
        if (!acl)
                return;
        char *t = acl_to_text(acl, nullptr);
        assert_se(t);
        acl_free(t);
}

// The first byte picks want_mask; the rest is the text, cut at the first NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 || size > 16 * 1024)
                return 0;

        const bool want_mask = data[0] & 1;
        const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

        acl_t a = nullptr, e = nullptr, d = nullptr;
        int r = parse_acl(text.c_str(), &a, &e, &d, want_mask);
        OwnedAcl access{a}, exec{e}, def{d};
        assert_se(r == 0 || r < 0);
        if (r < 0) {
                assert_se(!a && !e && !d);
                return 0;
        }

        assert_printable(access.get());
        assert_printable(exec.get());
        assert_printable(def.get());
        // A mask is there whenever named entries need one, and the exec rules never get one here.
        if (want_mask) {
                if (access)
                        assert_se(calc_acl_mask_if_needed(inout(access)) == 0);
                if (def)
                        assert_se(calc_acl_mask_if_needed(inout(def)) == 0);
        }
        return 0;
}
