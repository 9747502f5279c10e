// 128-bit identifiers: the value, its text forms, the machine, boot and invocation IDs, and IDs
// derived from them.
#include "vexmora/vx-id128.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "hmac.h"
#include "id128-util.h"
#include "keyring-util.h"
#include "log.h"
#include "parse-util.h"
#include "random-util.h"
#include "string-util.h"
#include "user-util.h"

bool vx_id128_is_null(vx_id128_t a) {
        return a.qwords[0] == 0 && a.qwords[1] == 0;
}

bool vx_id128_equal(vx_id128_t a, vx_id128_t b) {
        return memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

char *vx_id128_to_string(vx_id128_t id, char s[VX_ID128_STRING_MAX]) {
        assert_se(s);
        for (size_t n = 0; n < sizeof(id.bytes); n++) {
                s[n * 2] = hexchar(id.bytes[n] >> 4);
                s[n * 2 + 1] = hexchar(id.bytes[n] & 0xF);
        }
        s[32] = 0;
        return s;
}

char *vx_id128_to_uuid_string(vx_id128_t id, char s[VX_ID128_UUID_STRING_MAX]) {
        assert_se(s);
        size_t k = 0;
        for (size_t n = 0; n < sizeof(id.bytes); n++) {
                if (IN_SET(n, 4u, 6u, 8u, 10u))
                        s[k++] = '-';
                s[k++] = hexchar(id.bytes[n] >> 4);
                s[k++] = hexchar(id.bytes[n] & 0xF);
        }
        s[k] = 0;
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

                t.bytes[n++] = static_cast<uint8_t>(a << 4 | b);
                i += 2;
        }

        if (i != (is_uuid ? 36u : 32u) || s[i] != 0)
                return -EINVAL;

        if (ret)
                *ret = t;
        return 0;
}

int vx_id128_string_equal(const char *s, vx_id128_t id) {
        if (!s)
                return 0;
        vx_id128_t parsed;
        if (int r = vx_id128_from_string(s, &parsed); r < 0)
                return r;
        return vx_id128_equal(parsed, id);
}

int vx_id128_in_set_sentinel(vx_id128_t id, ...) {
        va_list ap;
        va_start(ap, id);
        bool found = false;
        for (;;) {
                vx_id128_t i = va_arg(ap, vx_id128_t);
                if (vx_id128_is_null(i))
                        break;
                if (vx_id128_equal(i, id)) {
                        found = true;
                        break;
                }
        }
        va_end(ap);
        return found;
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

// The permission bits an invocation-ID key may carry: view, read and search for possessor and user
// (KEY_POS_VIEW, KEY_POS_READ, KEY_POS_SEARCH, KEY_USR_VIEW, KEY_USR_READ, KEY_USR_SEARCH). Anything
// more would let someone other than the service manager have written or replaced it.
constexpr uint32_t INVOCATION_KEY_PERMS = 0x0b0b0000U;

// Cuts the last ";"-separated field off the description (in place) and returns it; NULL when
// there is no separator left.
char *cut_last_field(char *description) {
        char *sep = strrchr(description, ';');
        if (!sep)
                return nullptr;
        *sep = 0;
        return sep + 1;
}

// The key's description is "type;uid;gid;perm;description": it must be owned by root and writable
// by nobody.
int check_invocation_key(key_serial_t key) {
        OwnedStr description;
        if (int r = keyring_describe(key, description.put()); r < 0)
                return r;

        if (!cut_last_field(description.get()))
                return -EUCLEAN;
        const char *perm = cut_last_field(description.get());
        if (!perm)
                return -EUCLEAN;
        unsigned perms;
        if (isempty(perm) || safe_atou_full(perm, 16 | SAFE_ATO_NO_LEADING_SPACE | SAFE_ATO_NO_SIGN, &perms) < 0)
                return -EUCLEAN;
        if ((perms & ~INVOCATION_KEY_PERMS) != 0)
                return -EPERM;

        const char *gid_text = cut_last_field(description.get());
        if (!gid_text)
                return -EUCLEAN;
        gid_t gid;
        if (int r = parse_gid(gid_text, &gid); r < 0)
                return r;
        const char *uid_text = cut_last_field(description.get());
        if (!uid_text)
                return -EUCLEAN;
        uid_t uid;
        if (int r = parse_uid(uid_text, &uid); r < 0)
                return r;
        if (uid != 0 || gid != 0)
                return -EPERM;
        return 0;
}

int read_invocation_id(vx_id128_t *ret) {
        // Ignored in a set-user-ID or set-group-ID program, whose environment the caller chose.
        if (const char *e = secure_getenv("INVOCATION_ID")) {
                vx_id128_t id;
                if (vx_id128_from_string(e, &id) < 0)
                        return -EUCLEAN;
                if (vx_id128_is_null(id))
                        return -ENOMEDIUM;
                *ret = id;
                return 0;
        }

        long key = syscall(SYS_request_key, "user", "invocation_id", nullptr, 0);
        if (key < 0)
                return IN_SET(errno, ENOSYS, ENOKEY) ? -ENXIO : -errno;

        if (int r = check_invocation_key(static_cast<key_serial_t>(key)); r < 0)
                return r;

        Owned<void, free> payload;
        size_t size;
        if (int r = keyring_read(static_cast<key_serial_t>(key), payload.put(), &size); r < 0)
                return r;
        if (size != sizeof(vx_id128_t))
                return -EUCLEAN;
        vx_id128_t id;
        memcpy(id.bytes, payload.get(), sizeof id.bytes);
        if (vx_id128_is_null(id))
                return -ENOMEDIUM;
        *ret = id;
        return 0;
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

int vx_id128_get_invocation(vx_id128_t *ret) {
        static thread_local vx_id128_t cache = VX_ID128_NULL;
        return get_cached(&cache, read_invocation_id, ret);
}

int vx_id128_randomize(vx_id128_t *ret) {
        assert_return(ret, -EINVAL);
        vx_id128_t id;
        random_bytes(id.bytes, sizeof id.bytes);
        *ret = id128_make_v4_uuid(id);
        return 0;
}

int vx_id128_get_app_specific(vx_id128_t base, vx_id128_t app_id, vx_id128_t *ret) {
        assert_return(ret, -EINVAL);
        assert_return(!vx_id128_is_null(app_id), -ENXIO);

        uint8_t hmac[SHA256_DIGEST_SIZE];
        hmac_sha256(base.bytes, sizeof base.bytes, app_id.bytes, sizeof app_id.bytes, hmac);
        vx_id128_t id;
        memcpy(id.bytes, hmac, sizeof id.bytes);
        *ret = id128_make_v4_uuid(id);
        return 0;
}

namespace {

int get_base_app_specific(int (*get_base)(vx_id128_t *), vx_id128_t app_id, vx_id128_t *ret) {
        assert_return(ret, -EINVAL);
        vx_id128_t base;
        if (int r = get_base(&base); r < 0)
                return r;
        return vx_id128_get_app_specific(base, app_id, ret);
}

} // namespace

int vx_id128_get_machine_app_specific(vx_id128_t app_id, vx_id128_t *ret) {
        return get_base_app_specific(vx_id128_get_machine, app_id, ret);
}

int vx_id128_get_boot_app_specific(vx_id128_t app_id, vx_id128_t *ret) {
        return get_base_app_specific(vx_id128_get_boot, app_id, ret);
}

int vx_id128_get_invocation_app_specific(vx_id128_t app_id, vx_id128_t *ret) {
        return get_base_app_specific(vx_id128_get_invocation, app_id, ret);
}
