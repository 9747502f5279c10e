// Fuzz target for the parser of varlink interface definitions and the formatter.
#include <stdint.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>

#include "log.h"
#include "varlink-idl-internal.h"

// What the parser refuses, it refuses as a syntax error or an unknown type; a consistent interface it
// accepts is written as text that reads back to the same text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string text(reinterpret_cast<const char *>(data), size);
        OwnedVarlinkInterface i;
        int r = varlink_idl_parse(text.c_str(), nullptr, nullptr, i.put());
        if (r < 0) {
                assert_se(IN_SET(r, -EBADMSG, -ENETUNREACH));
                return 0;
        }
        if (varlink_idl_consistent(i.get(), LOG_DEBUG) < 0)
                return 0;

        char *s = nullptr;
        assert_se(vx_varlink_idl_format(i.get(), &s) == 0);
        OwnedVarlinkInterface back;
        assert_se(varlink_idl_parse(s, nullptr, nullptr, back.put()) == 0);
        char *t = nullptr;
        assert_se(vx_varlink_idl_format_full(back.get(), VX_VARLINK_IDL_FORMAT_COLOR, 40, &t) == 0);
        free(t);
        assert_se(vx_varlink_idl_format(back.get(), &t) == 0);
        assert_se(std::string(s) == t);
        free(s);
        free(t);
        return 0;
}
