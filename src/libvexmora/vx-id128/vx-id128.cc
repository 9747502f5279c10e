// 128-bit identifiers: the value, its comparison and its plain text form.
#include "vexmora/vx-id128.h"

#include <errno.h>
#include <string.h>

#include "hexdecoct.h"
#include "log.h"

bool vx_id128_is_null(vx_id128_t a) {
        return a.qwords[0] == 0 && a.qwords[1] == 0;
}

bool vx_id128_equal(vx_id128_t a, vx_id128_t b) {
        return memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

char *vx_id128_to_string(vx_id128_t id, char s[33]) {
        assert_se(s);
        for (size_t n = 0; n < sizeof(id.bytes); n++) {
                s[n * 2] = hexchar(id.bytes[n] >> 4);
                s[n * 2 + 1] = hexchar(id.bytes[n] & 0xF);
        }
        s[32] = 0;
        return s;
}

int vx_id128_from_string(const char *s, vx_id128_t *ret) {
        assert_return(s, -EINVAL);

        vx_id128_t t;
        size_t i = 0;
        bool is_uuid = false;
        for (size_t n = 0; n < sizeof(t.bytes);) {
                if (s[i] == '-') {
                        if (i == 8)
                                is_uuid = true;
                        else if (!is_uuid || !IN_SET(i, 13u, 18u, 23u))
                                return -EINVAL;
                        i++;
                        continue;
                }

                int a = unhexchar(s[i]);
                if (a < 0)
                        return -EINVAL;
                int b = unhexchar(s[i + 1]);
                if (b < 0)
                        return -EINVAL;

                t.bytes[n++] = (uint8_t) (a << 4 | b);
                i += 2;
        }

        if (i != (is_uuid ? 36u : 32u) || s[i] != 0)
                return -EINVAL;

        if (ret)
                *ret = t;
        return 0;
}
