// Strict text-to-number conversions: integers, sizes, percentages, ports, ranges and the boolean words.
#include "parse-util.h"

#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <limits>

#include "alloc-util.h"
#include "errno-list.h"
#include "extract-word.h"
#include "log.h"
#include "owned.h"
#include "process-util.h"
#include "string-util.h"

namespace {

// Converts complete strings to numbers and reports failure as a negative errno value. Unsigned
// text passes through prepare_unsigned() and strtoull() in safe_atollu_full(), signed text through
// safe_atolli_full(), and the narrower parsers check the wide result against their own limits
// before casting it. The percentage parsers cut off the unit, convert what stands before it and
// return the number itself, which works because valid results are never negative. parse_size() and
// parse_fractional_part_u() scan the text on their own. The only state involved is errno, which is
// cleared before each C library conversion because those functions leave it alone on success.
constexpr int ERRNO_MAX = 4095;
constexpr uint64_t IPV4_MIN_MTU = 68, IPV6_MIN_MTU = 1280;
constexpr unsigned LOADAVG_FRACTION_BITS = 11;

// With an automatic base, "0b" and "0o" select binary and octal; the C library itself knows
// only "0x" and the leading "0".
const char *mangle_base(const char *s, unsigned *base) {
        // An explicit base leaves the text untouched, so "0b1" in base 16 stays the hexadecimal
        // number 177.
        if (SAFE_ATO_MASK_FLAGS(*base) != 0)
                return s;

        // The complement of the masked UINT_MAX is 0x70000000, exactly the three refusal flags, so
        // the base is replaced while the flags survive. "0b101" becomes "101" in base 2, which is
        // 5.
        if (const char *k = startswith(s, "0b") ?: startswith(s, "0B")) {
                *base = 2 | (*base & ~SAFE_ATO_MASK_FLAGS(UINT_MAX));
                // For a bare "0b" this is the empty string; the conversion then consumes nothing
                // and the caller gets -EINVAL.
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
const char *prepare_unsigned(const char *s, unsigned *base) {
        // Bits that are neither base nor one of the three flags stay in the masked value, so a
        // stray high bit fails here instead of being ignored.
        assert_se(SAFE_ATO_MASK_FLAGS(*base) <= 16);

        // This has to look at the text before the whitespace is skipped below. Empty text is
        // refused here as well, with the same -EINVAL that an empty conversion gives later.
        if ((*base & SAFE_ATO_NO_LEADING_SPACE) && (!s[0] || strchr(WHITESPACE, s[0])))
                return nullptr;

        // Skipping comes before the sign and zero checks, so that " -5" cannot slip past
        // SAFE_ATO_NO_SIGN.
        s += strspn(s, WHITESPACE);

        if ((*base & SAFE_ATO_NO_SIGN) && (s[0] == '+' || s[0] == '-'))
                return nullptr;
        // A lone "0" passes because the terminator follows it, while "07" and "0x7" are refused.
        // "0b1" is refused too, since its prefix is still in place at this point.
        if ((*base & SAFE_ATO_NO_LEADING_ZERO) && s[0] == '0' && s[1] != 0)
                return nullptr;

        return mangle_base(s, base);
}

// safe_atolli, narrowed to T: -ERANGE outside T's range.
template <class T>
int safe_atoi_narrow(const char *s, T *ret) {
        // Converting at full width first lets the range check see the true number; a direct cast
        // could wrap into T's range unnoticed.
        long long l;
        if (int r = safe_atolli(s, &l); r < 0)
                return r;
        if (l < std::numeric_limits<T>::min() || l > std::numeric_limits<T>::max())
                return -ERANGE;

        // A null ret turns the call into a pure validity check.
        if (ret)
                *ret = static_cast<T>(l);
        return 0;
}

// safe_atou_full, narrowed to T.
template <class T>
int safe_atou_narrow(const char *s, unsigned base_and_flags, T *ret) {
        unsigned u;
        if (int r = safe_atou_full(s, base_and_flags, &u); r < 0)
                return r;
        // With T as uint8_t, "300" arrives here as 300, exceeds 255 and gives -ERANGE; the cast
        // alone would have made it 44.
        if (u > std::numeric_limits<T>::max())
                return -ERANGE;

        if (ret)
                *ret = static_cast<T>(u);
        return 0;
}

// The non-negative number in the n bytes at p. A "-0" passes the conversion as 0, so *negative
// tells the caller about the sign: a fraction after it makes the value negative.
int parse_parts_integer(const char *p, size_t n, int *ret, bool *negative) {
        // The conversion needs a string that ends where the number ends, but at p the unit symbol
        // follows, hence the copy. With n == 0, as for "%" alone, the copy is empty and
        // safe_atoi() refuses it.
        OwnedStr t{strndup(p, n)};
        if (!t)
                return -ENOMEM;

        int v;
        if (int r = safe_atoi(t.get(), &v); r < 0)
                return r;
        if (v < 0)
                return -ERANGE;

        *ret = v;
        *negative = strchr(t.get(), '-') != nullptr;
        return 0;
}

// The number travels in the return value, so callers tell errors from results by the sign. The
// negative flag is ignored because without a fraction "-0%" is simply 0.
int parse_parts_value_whole(const char *p, const char *symbol) {
        const char *pc = endswith(p, symbol);
        if (!pc)
                return -EINVAL;

        int v;
        bool negative;
        if (int r = parse_parts_integer(p, pc - p, &v, &negative); r < 0)
                return r;
        return v;
}

// The value scaled by 10^places from "N" or "N.F" before symbol, F having 1 to places digits.
int parse_parts_value_with_places(const char *p, const char *symbol, unsigned places) {
        // Text without the symbol is refused, so a plain "50" is never taken for a percentage.
        const char *pc = endswith(p, symbol);
        if (!pc)
                return -EINVAL;

        // The search stops before the symbol and finds the first dot; a second dot would fall into
        // the fraction and fail the digit check there.
        const char *dot = static_cast<const char *>(memchr(p, '.', pc - p));
        int fraction = 0;
        if (dot) {
                size_t n = pc - dot - 1;
                // "5.%" has no digit after the dot, and too many digits are refused rather than
                // rounded.
                if (n < 1 || n > places)
                        return -EINVAL;
                // The loop runs over places, not over the digits present, so short fractions are
                // padded on the right: "12.5%" with two places gives 5, then 50.
                for (size_t i = 0; i < places; i++) {
                        if (i < n && !ascii_isdigit(dot[1 + i]))
                                return -EINVAL;
                        fraction = fraction * 10 + (i < n ? dot[1 + i] - '0' : 0);
                }
        }

        int v, result;
        bool negative;
        if (int r = parse_parts_integer(p, (dot ?: pc) - p, &v, &negative); r < 0)
                return r;
        // For "-0.5%" the integer part is 0 and only the flag shows the sign. "-0.0%" still passes
        // as 0.
        if (negative && fraction > 0)
                return -ERANGE;

        // Only 1 and 2 places are passed in by the wrappers below; any other count would need its
        // own scale here.
        int scale = places == 1 ? 10 : 100;
        // "12.5%" with two places gives 12 * 100 + 50 = 1250. Both steps can overflow separately:
        // "21474836.48%" survives the multiplication as 2147483600, but adding 48 exceeds INT_MAX.
        if (__builtin_mul_overflow(v, scale, &result) || __builtin_add_overflow(result, fraction, &result))
                return -ERANGE;
        return result;
}

int parse_parts_value_with_tenths_place(const char *p, const char *symbol) {
        return parse_parts_value_with_places(p, symbol, 1);
}

int parse_parts_value_with_hundredths_place(const char *p, const char *symbol) {
        return parse_parts_value_with_places(p, symbol, 2);
}

// Errors pass through unchanged, so the bounded parsers can wrap the unbounded ones directly.
int bounded(int r, int max) {
        if (r < 0)
                return r;
        if (r > max)
                return -ERANGE;
        return r;
}

} // namespace

int parse_boolean(const char *v) {
        static const char *const yes[] = {"1", "yes", "y", "true", "t", "on"};
        static const char *const no[] = {"0", "no", "n", "false", "f", "off"};

        // NULL has to be caught before strcasecmp(), which needs two real strings.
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

int parse_tristate_full(const char *v, const char *third, int *ret) {
        // -1 stands for "not set" and remains unless a boolean word replaces it.
        int b = -1;

        // The third word is tested before the boolean words, so it yields -1 even if it happens to
        // be one of them.
        if (!isempty(v) && !(third && streq(v, third))) {
                b = parse_boolean(v);
                if (b < 0)
                        return b;
        }

        if (ret)
                *ret = b;
        return 0;
}

int safe_atollu_full(const char *s, unsigned base_and_flags, unsigned long long *ret) {
        assert_se(s);

        // The base is passed by address because a "0b" or "0o" prefix may change it to 2 or 8; it
        // must not be read before this call returns.
        s = prepare_unsigned(s, &base_and_flags);
        if (!s)
                return -EINVAL;

        char *x = nullptr;
        // strtoull() reports overflow through errno and never resets it, so an old value would
        // look like a failure of this conversion.
        errno = 0;
        // The refusal flags are masked out because strtoull() accepts just 0 and 2 to 36 as its
        // base.
        unsigned long long l = strtoull(s, &x, static_cast<int>(SAFE_ATO_MASK_FLAGS(base_and_flags)));
        if (errno > 0)
                return -errno;
        // Nothing consumed means no digits, and text left over means trailing characters, as in
        // "12abc". Overflow was tested first, so an oversized number followed by garbage gives
        // -ERANGE.
        if (!x || x == s || *x != 0)
                return -EINVAL;
        // The C library negates instead of refusing. Its sign may follow whitespace after a "0b"
        // or "0o" prefix, so look at all it consumed.
        if (l != 0 && memchr(s, '-', x - s))
                return -ERANGE;

        // "-0" gets here too: negating 0 changes nothing, so it counts as an ordinary zero.
        if (ret)
                *ret = l;
        return 0;
}

int safe_atou_full(const char *s, unsigned base_and_flags, unsigned *ret) {
        unsigned long long l;
        if (int r = safe_atollu_full(s, base_and_flags, &l); r < 0)
                return r;
        // Without this check "4294967296" would be cut to 0 by the cast where unsigned has 32
        // bits.
        if (l > UINT_MAX)
                return -ERANGE;

        if (ret)
                *ret = static_cast<unsigned>(l);
        return 0;
}

// Both limits are inclusive, and the base is automatic with no refusal flags.
int safe_atou_bounded(const char *s, unsigned min, unsigned max, unsigned *ret) {
        unsigned u;
        if (int r = safe_atou_full(s, 0, &u); r < 0)
                return r;
        if (u < min || u > max)
                return -ERANGE;

        if (ret)
                *ret = u;
        return 0;
}

// The template takes its limit from the type ret points to, here 255.
int safe_atou8_full(const char *s, unsigned base_and_flags, uint8_t *ret) {
        return safe_atou_narrow(s, base_and_flags, ret);
}

int safe_atou16_full(const char *s, unsigned base_and_flags, uint16_t *ret) {
        return safe_atou_narrow(s, base_and_flags, ret);
}

int safe_atolli(const char *s, long long *ret) {
        return safe_atolli_full(s, 0, ret);
}

int safe_atolli_full(const char *s, unsigned base, long long *ret) {
        assert_se(s);
        // The signed parser takes no refusal flags; a value carrying one is far above 16 and fails
        // this assertion.
        assert_se(base <= 16);

        // Whitespace goes first because mangle_base() recognizes a prefix only at the very start
        // of the text.
        s = mangle_base(s + strspn(s, WHITESPACE), &base);

        char *x = nullptr;
        errno = 0;
        long long l = strtoll(s, &x, static_cast<int>(SAFE_ATO_MASK_FLAGS(base)));
        if (errno > 0)
                return -errno;
        if (!x || x == s || *x != 0)
                return -EINVAL;

        if (ret)
                *ret = l;
        return 0;
}

int safe_atoi(const char *s, int *ret) {
        return safe_atoi_narrow(s, ret);
}

int safe_atoi16(const char *s, int16_t *ret) {
        return safe_atoi_narrow(s, ret);
}

int safe_atod(const char *s, double *ret) {
        assert_se(s);

        // Configuration means "1.5" whatever LC_NUMERIC the process runs with.
        locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
        // The locale object belongs to this call, so from here on each path must reach
        // freelocale().
        if (loc == static_cast<locale_t>(0))
                return -errno;

        char *x = nullptr;
        errno = 0;
        // strtod_l() also understands "inf", "nan" and hexadecimal floats, so a successful result
        // need not be finite.
        double d = strtod_l(s, &x, loc);
        // errno is saved at once because freelocale() may overwrite it.
        int e = errno;
        freelocale(loc);
        if (e > 0)
                return -e;
        if (!x || x == s || *x != 0)
                return -EINVAL;

        if (ret)
                *ret = d;
        return 0;
}

int parse_pid(const char *s, pid_t *ret) {
        unsigned long long l;
        if (int r = safe_atollu_full(s, 0, &l); r < 0)
                return r;
        // Limiting the value to INT_MAX keeps the cast to the signed pid_t from producing a
        // negative number, which many system calls treat specially.
        if (l == 0 || l > INT_MAX)
                return -ERANGE;

        if (ret)
                *ret = static_cast<pid_t>(l);
        return 0;
}

int parse_mode(const char *s, mode_t *ret) {
        unsigned m;
        // The fixed base makes "755" octal without a leading zero, and it also rules out prefixes:
        // "0x1ff" stops at the "x" and gives -EINVAL.
        if (int r = safe_atou_full(s, 8 | SAFE_ATO_NO_SIGN, &m); r < 0)
                return r;
        if (m > 07777)
                return -ERANGE;

        if (ret)
                *ret = m;
        return 0;
}

int parse_nice(const char *s, int *ret) {
        int n;
        if (int r = safe_atoi(s, &n); r < 0)
                return r;
        // PRIO_MAX is 20, one above the highest nice level, hence >= on this side and < on the
        // other.
        if (n < PRIO_MIN || n >= PRIO_MAX)
                return -ERANGE;

        if (ret)
                *ret = n;
        return 0;
}

int parse_oom_score_adjust(const char *s, int *ret) {
        assert_se(ret);

        int v;
        if (int r = safe_atoi(s, &v); r < 0)
                return r;
        if (!oom_score_adjust_is_valid(v))
                return -ERANGE;

        *ret = v;
        return 0;
}

int parse_mtu(int family, const char *s, uint32_t *ret) {
        uint64_t m;
        // Going through parse_size() allows values such as "9K", which is 9216.
        if (int r = parse_size(s, 1024, &m); r < 0)
                return r;
        if (m > UINT32_MAX)
                return -ERANGE;
        // Other address families have no lower limit here, so even 0 passes for them.
        if ((family == AF_INET && m < IPV4_MIN_MTU) || (family == AF_INET6 && m < IPV6_MIN_MTU))
                return -ERANGE;

        if (ret)
                *ret = static_cast<uint32_t>(m);
        return 0;
}

int parse_ifindex(const char *s) {
        int ifi;
        if (int r = safe_atoi(s, &ifi); r < 0)
                return r;
        // Zero is refused because interface indexes start at 1.
        if (ifi <= 0)
                return -EINVAL;
        return ifi;
}

int parse_fd(const char *s) {
        int fd;
        if (int r = safe_atoi(s, &fd); r < 0)
                return r;
        // 0 is a valid descriptor, unlike in parse_ifindex(). Whether the descriptor is open is
        // not looked at.
        if (fd < 0)
                return -EBADF;
        return fd;
}

int parse_ip_port(const char *s, uint16_t *ret) {
        uint16_t port;
        if (int r = safe_atou16_full(s, SAFE_ATO_NO_LEADING_SPACE, &port); r < 0)
                return r;
        // Zero gives -EINVAL while a number such as 70000 has already failed with -ERANGE in the
        // narrowing.
        if (port == 0)
                return -EINVAL;

        if (ret)
                *ret = port;
        return 0;
}

int parse_range(const char *s, unsigned *lower, unsigned *upper) {
        assert_se(lower);
        assert_se(upper);

        OwnedStr word;
        if (int r = extract_first_word(&s, word.put(), "-", EXTRACT_EMPTY_FIELDS); r < 0)
                return r;
        // An empty first word means there is no lower bound to convert.
        if (isempty(word.get()))
                return -EINVAL;

        unsigned l, u;
        if (int r = safe_atou_full(word.get(), 0, &l); r < 0)
                return r;
        // A null s after the split means that no "-" was found, so "5" stands for the range 5 to
        // 5. An empty s instead means that the upper bound is missing, as in "5-".
        if (!s)
                u = l;
        else {
                if (isempty(s))
                        return -EINVAL;
                // The rest must be one number as a whole, so "1-2-3" fails here on its second
                // dash. The outputs are assigned only after both bounds have converted.
                if (int r = safe_atou_full(s, 0, &u); r < 0)
                        return r;
        }

        *lower = l;
        *upper = u;
        return 0;
}

int parse_ip_port_range(const char *s, uint16_t *low, uint16_t *high, bool allow_zero) {
        assert_se(low);
        assert_se(high);

        // The bounds are held as unsigned so that 70000 reaches the check below instead of
        // wrapping to 4464.
        unsigned l, h;
        if (int r = parse_range(s, &l, &h); r < 0)
                return r;
        // Out-of-range ports and reversed ranges such as "90-80" share -EINVAL here. -ERANGE still
        // comes from parse_range() for numbers that do not fit in unsigned.
        if (l > UINT16_MAX || h > UINT16_MAX || h < l)
                return -EINVAL;
        if (!allow_zero && (l == 0 || h == 0))
                return -EINVAL;

        *low = static_cast<uint16_t>(l);
        *high = static_cast<uint16_t>(h);
        return 0;
}

int parse_errno(const char *t) {
        assert_se(t);

        // Names are tried first; only text that is no known name is read as a number.
        if (int e = errno_from_name(t); e > 0)
                return e;

        int e;
        if (int r = safe_atoi(t, &e); r < 0)
                return r;
        if (e < 0 || e > ERRNO_MAX)
                return -ERANGE;
        return e;
}

int parse_sector_size(const char *t, uint64_t *ret) {
        assert_se(t);
        assert_se(ret);

        unsigned long long ss;
        if (int r = safe_atollu_full(t, 0, &ss); r < 0)
                return log_error_errno(r, "Failed to parse sector size parameter %s", t);
        // The range is checked before the power of two, so 300 gives -ERANGE while 600, inside the
        // range, gives -EINVAL below. Just 512, 1024, 2048 and 4096 pass both.
        if (ss < 512 || ss > 4096)
                return log_error_errno(SYNTHETIC_ERRNO(ERANGE), "Sector size not between 512 and 4096: %s", t);
        if (!ISPOWEROF2(ss))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Sector size not power of 2: %s", t);

        *ret = ss;
        return 0;
}

bool nft_identifier_valid(const char *s) {
        if (!s || !ascii_isalpha(s[0]))
                return false;

        // The first byte has been checked, so the loop starts at 1 and index 30 is the last one
        // allowed, making 31 bytes. The loop condition also keeps the terminator away from
        // strchr(), which would find it in any string.
        size_t i = 1;
        for (; s[i]; i++)
                if (i >= 31 || !(ascii_isalnum(s[i]) || strchr("./\\_", s[i])))
                        return false;
        return true;
}

int parse_fractional_part_u(const char **p, size_t digits, unsigned *res) {
        assert_se(p);
        assert_se(*p);
        assert_se(res);
        // Ten places would not fit in an unsigned int.
        assert_se(digits <= 9);

        // Scanning works on a copy of the pointer, so *p has not moved when -EINVAL is returned.
        const char *s = *p;
        if (!ascii_isdigit(*s))
                return -EINVAL;

        unsigned v = 0;
        // The multiplication continues after the digits run out, which pads short fractions: "5"
        // with 3 places goes 5, 50, 500. "9996" with 3 places stops at 999, and the 6 behind it
        // rounds this up to 1000.
        for (size_t i = 0; i < digits; i++) {
                v *= 10;
                if (ascii_isdigit(*s))
                        v += *s++ - '0';
        }
        // Only a digit beyond the places rounds; a shorter fraction has stopped on a non-digit.
        if (*s >= '5' && *s <= '9')
                v++;
        // These digits no longer count: "1449" with 2 places stays 14, because the next digit is 4
        // whatever follows it.
        while (ascii_isdigit(*s))
                s++;

        *p = s;
        *res = v;
        return 0;
}

int parse_size(const char *t, uint64_t base, uint64_t *size) {
        struct Suffix {
                const char *suffix;
                uint64_t factor;
        };
        // Both tables list the same suffixes in the same order, largest first. The empty suffix
        // must stay last, since it matches any text and would hide the entries after it.
        static constexpr Suffix iec[] = {
                {"E", UINT64_C(1) << 60},
                {"P", UINT64_C(1) << 50},
                {"T", UINT64_C(1) << 40},
                {"G", UINT64_C(1) << 30},
                {"M", UINT64_C(1) << 20},
                {"K", UINT64_C(1) << 10},
                {"B", 1},
                {"", 1},
        };
        static constexpr Suffix si[] = {
                {"E", UINT64_C(1000000000000000000)},
                {"P", UINT64_C(1000000000000000)},
                {"T", UINT64_C(1000000000000)},
                {"G", UINT64_C(1000000000)},
                {"M", UINT64_C(1000000)},
                {"K", UINT64_C(1000)},
                {"B", 1},
                {"", 1},
        };
        static_assert(ELEMENTSOF(iec) == ELEMENTSOF(si));

        assert_se(t);
        assert_se(base == 1000 || base == 1024);
        assert_se(size);

        const Suffix *table = base == 1000 ? si : iec;
        size_t n_entries = ELEMENTSOF(si), start = 0;
        uint64_t total = 0;
        const char *p = t;

        // The body runs at least once, so empty text reaches the conversion and fails as a term
        // without digits.
        do {
                p += strspn(p, WHITESPACE);

                char *e;
                errno = 0;
                unsigned long long l = strtoull(p, &e, 10);
                if (errno > 0)
                        return -errno;
                if (e == p)
                        return -EINVAL;
                // Whatever sign the C library took, a minus is not a size.
                if (memchr(p, '-', e - p))
                        return -ERANGE;

                // The digits after the dot are read as an integer and divided by 10 once for each
                // of them: "25" becomes 2.5, then 0.25. The loop also moves e past them.
                double frac = 0;
                if (*e == '.') {
                        e++;
                        // strtoull() would accept whitespace or a sign here, so it is called only
                        // when a digit follows directly. A dot with no digits counts as a fraction
                        // of 0.
                        if (ascii_isdigit(*e)) {
                                char *f;
                                errno = 0;
                                unsigned long long l2 = strtoull(e, &f, 10);
                                if (errno > 0)
                                        return -errno;
                                frac = static_cast<double>(l2);
                                for (; e < f; e++)
                                        frac /= 10;
                        }
                }
                e += strspn(e, WHITESPACE);

                // The search starts behind the previous term's suffix, which enforces the
                // decreasing order. In "1K 1M" the second term can match only the empty suffix;
                // the "M" left over then fails as a term without digits.
                size_t i = start;
                while (i < n_entries && !startswith(e, table[i].suffix))
                        i++;
                // Reached only when an earlier term used the empty suffix, as in "1 2", because
                // that suffix matches everything else.
                if (i >= n_entries)
                        return -EINVAL;

                // ceiling is l, plus 1 if there is a fraction, times the factor. Once that fits in
                // 64 bits, l * factor below cannot overflow. "1.5G" with base 1024 gives
                // 1073741824 + 536870912 = 1610612736.
                uint64_t factor = table[i].factor, ceiling, v;
                if (__builtin_add_overflow(l, frac > 0 ? 1 : 0, &ceiling) ||
                    __builtin_mul_overflow(ceiling, factor, &ceiling))
                        return -ERANGE;
                // The fraction went through doubles: check the sum rather than trust its rounding.
                if (__builtin_add_overflow(l * factor, static_cast<uint64_t>(frac * static_cast<double>(factor)), &v) ||
                    __builtin_add_overflow(total, v, &total))
                        return -ERANGE;

                p = e + strlen(table[i].suffix);
                start = i + 1;
        } while (*p);

        *size = total;
        return 0;
}

int parse_percent_unbounded(const char *p) {
        return parse_parts_value_whole(p, "%");
}

int parse_percent(const char *p) {
        return bounded(parse_percent_unbounded(p), 100);
}

int parse_permille_unbounded(const char *p) {
        // The unit decides the scale: "125‰" is taken as it stands, and "12.5%" becomes 125. A
        // decimal before "‰" is refused, being finer than the result can hold.
        if (endswith(p, "‰"))
                return parse_parts_value_whole(p, "‰");
        return parse_parts_value_with_tenths_place(p, "%");
}

int parse_permille(const char *p) {
        return bounded(parse_permille_unbounded(p), 1000);
}

int parse_permyriad_unbounded(const char *p) {
        // Each larger unit allows one more decimal, so "1234‱", "123.4‰" and "12.34%" all give
        // 1234.
        if (endswith(p, "‱"))
                return parse_parts_value_whole(p, "‱");
        if (endswith(p, "‰"))
                return parse_parts_value_with_tenths_place(p, "‰");
        return parse_parts_value_with_hundredths_place(p, "%");
}

int parse_permyriad(const char *p) {
        return bounded(parse_permyriad_unbounded(p), 10000);
}

int store_loadavg_fixed_point(unsigned long long i, unsigned long long f, uint64_t *ret) {
        assert_se(ret);

        // With i below 2^53 the shift by 11 loses no bits. The largest fraction, for f = 99, is
        // (99 * 2048 + 99) / 100 = 2028, still below 2048, so it can be joined with "|" without
        // touching the integer part.
        if (i >= (UINT64_C(1) << (64 - LOADAVG_FRACTION_BITS)) || f >= 100)
                return -ERANGE;

        // Round up, so that a nonzero fraction never becomes 0.
        uint64_t fraction = (f * (UINT64_C(1) << LOADAVG_FRACTION_BITS) + 99) / 100;
        *ret = (static_cast<uint64_t>(i) << LOADAVG_FRACTION_BITS) | fraction;
        return 0;
}

int parse_loadavg_fixed_point(const char *s, uint64_t *ret) {
        assert_se(s);
        assert_se(ret);

        const char *dot = strchr(s, '.');
        if (!dot)
                return -EINVAL;

        // The integer part needs its own terminated copy, while the part after the dot already
        // ends with the string.
        OwnedStr integer{strndup(s, dot - s)};
        if (!integer)
                return -ENOMEM;

        unsigned long long i, f;
        // Base 10 is given explicitly because the automatic base would read the "08" of "1.08" as
        // octal and refuse it.
        if (int r = safe_atollu_full(integer.get(), 10, &i); r < 0)
                return r;
        if (int r = safe_atollu_full(dot + 1, 10, &f); r < 0)
                return r;

        return store_loadavg_fixed_point(i, f, ret);
}
