// 128-bit identifiers: the value, its comparison, its plain text form, and the machine and boot IDs.
#include "vexmora/vx-id128.h"

#include <errno.h>
#include <string.h>

#include <fcntl.h>

#include "hexdecoct.h"
#include "id128-util.h"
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

namespace {

// Fills a per-thread cache once; a failure is not kept, so the next call reads again.
int get_cached(vx_id128_t *cache, int (*read_id)(vx_id128_t *), vx_id128_t *ret) {
        if (vx_id128_is_null(*cache))
                if (int r = read_id(cache); r < 0)
                        return r;
        if (ret)
                *ret = *cache;
        return 0;
}

int read_machine_id(vx_id128_t *ret) {
        return id128_read_at(AT_FDCWD, "/etc/machine-id", ID128_FORMAT_PLAIN | ID128_FORBID_NULL, ret);
}

} // namespace

int vx_id128_get_machine(vx_id128_t *ret) {
        static thread_local vx_id128_t cache = VX_ID128_NULL;
        return get_cached(&cache, read_machine_id, ret);
}

int vx_id128_get_boot(vx_id128_t *ret) {
        static thread_local vx_id128_t cache = VX_ID128_NULL;
        return get_cached(&cache, id128_get_boot, ret);
}
