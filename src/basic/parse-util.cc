// Strict text-to-number conversions and the boolean words.
#include "parse-util.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <limits>

#include "log.h"
#include "string-util.h"

int parse_boolean(const char *v) {
        static const char *const yes[] = {"1", "yes", "y", "true", "t", "on"};
        static const char *const no[] = {"0", "no", "n", "false", "f", "off"};

        if (!v)
                return -EINVAL;
        for (const char *w : yes)
                if (strcasecmp(v, w) == 0)
                        return 1;
        for (const char *w : no)
                if (strcasecmp(v, w) == 0)
                        return 0;
        return -EINVAL;
}

// With an automatic base, "0b" and "0o" select binary and octal; the C library itself knows
// only "0x" and the leading "0".
static const char *mangle_base(const char *s, unsigned *base) {
        if (SAFE_ATO_MASK_FLAGS(*base) != 0)
                return s;

        if (const char *k = startswith(s, "0b") ?: startswith(s, "0B")) {
                *base = 2 | (*base & ~SAFE_ATO_MASK_FLAGS(UINT_MAX));
                return k;
        }
        if (const char *k = startswith(s, "0o") ?: startswith(s, "0O")) {
                *base = 8 | (*base & ~SAFE_ATO_MASK_FLAGS(UINT_MAX));
                return k;
        }
        return s;
}

// Shared front half of the unsigned parsers: the flag checks and prefix handling. Returns the
// text to convert, or NULL when a flag refuses it.
static const char *prepare_unsigned(const char *s, unsigned *base) {
        assert_se(SAFE_ATO_MASK_FLAGS(*base) <= 16);

        if ((*base & SAFE_ATO_NO_LEADING_SPACE) && (!s[0] || strchr(WHITESPACE, s[0])))
                return nullptr;

        s += strspn(s, WHITESPACE);

        if ((*base & SAFE_ATO_NO_SIGN) && (s[0] == '+' || s[0] == '-'))
                return nullptr;
        if ((*base & SAFE_ATO_NO_LEADING_ZERO) && s[0] == '0' && s[1] != 0)
                return nullptr;

        return mangle_base(s, base);
}

int safe_atollu_full(const char *s, unsigned base_and_flags, unsigned long long *ret) {
        assert_se(s);

        s = prepare_unsigned(s, &base_and_flags);
        if (!s)
                return -EINVAL;

        char *x = nullptr;
        errno = 0;
        unsigned long long l = strtoull(s, &x, (int) SAFE_ATO_MASK_FLAGS(base_and_flags));
        if (errno > 0)
                return -errno;
        if (!x || x == s || *x != 0)
                return -EINVAL;
        if (l != 0 && s[0] == '-')
                return -ERANGE;

        if (ret)
                *ret = l;
        return 0;
}

int safe_atou_full(const char *s, unsigned base_and_flags, unsigned *ret) {
        unsigned long long l;
        if (int r = safe_atollu_full(s, base_and_flags, &l); r < 0)
                return r;
        if (l > UINT_MAX)
                return -ERANGE;

        if (ret)
                *ret = (unsigned) l;
        return 0;
}

int safe_atolli(const char *s, long long *ret) {
        assert_se(s);

        unsigned base = 0;
        s = mangle_base(s + strspn(s, WHITESPACE), &base);

        char *x = nullptr;
        errno = 0;
        long long l = strtoll(s, &x, (int) SAFE_ATO_MASK_FLAGS(base));
        if (errno > 0)
                return -errno;
        if (!x || x == s || *x != 0)
                return -EINVAL;

        if (ret)
                *ret = l;
        return 0;
}

// safe_atolli, narrowed to T: -ERANGE outside T's range.
template <class T>
static int safe_atoi_narrow(const char *s, T *ret) {
        long long l;
        if (int r = safe_atolli(s, &l); r < 0)
                return r;
        if (l < std::numeric_limits<T>::min() || l > std::numeric_limits<T>::max())
                return -ERANGE;

        if (ret)
                *ret = (T) l;
        return 0;
}

int safe_atoi(const char *s, int *ret) {
        return safe_atoi_narrow(s, ret);
}

int safe_atoi16(const char *s, int16_t *ret) {
        return safe_atoi_narrow(s, ret);
}

int parse_pid(const char *s, pid_t *ret) {
        unsigned long long l;
        if (int r = safe_atollu_full(s, 0, &l); r < 0)
                return r;
        if (l == 0 || l > INT_MAX)
                return -ERANGE;

        if (ret)
                *ret = (pid_t) l;
        return 0;
}
