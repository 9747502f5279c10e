// Fuzz target for the number parsers: the same text through every parser, checked for agreement.
#include <errno.h>
#include <limits.h>
#include <stdint.h>

#include <string>

#include "compare-operator.h"
#include "format-util.h"
#include "log.h"
#include "parse-util.h"

namespace {

bool is_parse_error(int r) {
        return r == -EINVAL || r == -ERANGE;
}

// Runs one text through a wide and a narrow parser of each signedness. The outputs start at 42 so
// that a write on failure shows: 4294967296 fits only the wide unsigned parser, so the narrow one
// must return -ERANGE and leave u at 42.
void check_integers(const char *s, unsigned base_and_flags) {
        unsigned long long llu = 42;
        unsigned u = 42;
        int r64 = safe_atollu_full(s, base_and_flags, &llu), r32 = safe_atou_full(s, base_and_flags, &u);
        assert_se(r64 == 0 || is_parse_error(r64));
        // The narrow parser agrees with the wide one wherever the value fits.
        if (r64 == 0 && llu <= UINT_MAX)
                assert_se(r32 == 0 && u == llu);
        else
                assert_se(r32 == (r64 == 0 ? -ERANGE : r64) && u == 42);
        if (r64 < 0)
                assert_se(llu == 42);

        long long ll = 42;
        int i = 42;
        int rll = safe_atolli(s, &ll), ri = safe_atoi(s, &i);
        assert_se(rll == 0 || is_parse_error(rll));
        // The same agreement for signed values, now with a bound at each end: 2147483648 is one
        // above INT_MAX, so safe_atoi() must give -ERANGE.
        if (rll == 0 && ll >= INT_MIN && ll <= INT_MAX)
                assert_se(ri == 0 && i == ll);
        else
                assert_se(ri == (rll == 0 ? -ERANGE : rll) && i == 42);
}

void check_sizes(const char *s) {
        uint64_t v1024 = 42, v1000 = 42;
        // The checks run one way only: what parses with base 1024 must parse with base 1000, but
        // not the reverse, since the larger binary factors can overflow where the decimal ones
        // still fit.
        int r1024 = parse_size(s, 1024, &v1024), r1000 = parse_size(s, 1000, &v1000);
        assert_se(r1024 == 0 || is_parse_error(r1024));
        assert_se(r1000 == 0 || is_parse_error(r1000));
        // Every decimal factor is at most its binary one.
        if (r1024 == 0)
                assert_se(r1000 == 0 && v1000 <= v1024);
        if (r1024 < 0)
                assert_se(v1024 == 42);
        if (r1024 != 0)
                return;

        // Formatting truncates, so reading it back never gives more.
        char buf[FORMAT_BYTES_MAX];
        if (format_bytes(buf, sizeof buf, v1024)) {
                // Starting at 0 keeps the last comparison true when reading back is refused and
                // nothing is stored.
                uint64_t back = 0;
                int rb = parse_size(buf, 1024, &back);
                // "15.5E" is refused: a term with a fraction must fit when rounded up.
                assert_se(rb == 0 || (rb == -ERANGE && v1024 >= UINT64_C(15) << 60));
                assert_se(back <= v1024);
        }
}

void check_percent(const char *s) {
        int p = parse_percent_unbounded(s), pm = parse_permille_unbounded(s), pmy = parse_permyriad_unbounded(s);
        assert_se(p >= 0 || is_parse_error(p) || p == -ENOMEM);
        // The bound keeps p * 100 within int. A p of 50 must come with 500 per mille and 5000 per
        // myriad.
        if (p >= 0 && p <= INT_MAX / 100) {
                assert_se(pm == p * 10);
                assert_se(pmy == p * 100);
        }
        // This also runs when the percent parser refused the text; texts ending in the per mille
        // sign are left out.
        if (pm >= 0 && pm <= INT_MAX / 10 && !std::string(s).ends_with("\u2030"))
                assert_se(pmy == pm * 10);

        int bounded = parse_permyriad(s);
        // The bounded parser differs only above 10000, which is 100%: 12000 turns into -ERANGE,
        // while a negative error is passed on unchanged.
        assert_se(bounded == (pmy > 10000 ? -ERANGE : pmy));
}

void check_ranges(const char *s) {
        unsigned lo = 42, hi = 42;
        int r = parse_range(s, &lo, &hi);
        assert_se(r == 0 || is_parse_error(r) || r == -ENOMEM);

        uint16_t plo = 42, phi = 42;
        int rp = parse_ip_port_range(s, &plo, &phi, true);
        // A text that is no range must fail the same way as a port range and leave both ports
        // alone. The reverse is not required: ports must also be ordered and fit 16 bits, so an
        // upper end of 70000 may pass the first parser and fail the second.
        if (r < 0)
                assert_se(rp == r && plo == 42 && phi == 42);
        else if (rp == 0)
                assert_se(plo == lo && phi == hi && lo <= hi && hi <= UINT16_MAX);
}

} // namespace

// The first byte picks base and flags for the unsigned parsers; the rest (up to a NUL) is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;

        // The remainder runs from 0 to 16, and 1, which is no number base, is turned into 0.
        const unsigned base = data[0] % 17 == 1 ? 0 : data[0] % 17;
        // The flags reuse bits of the byte that gave the base: 0xE5 is 229, so it gives base 8
        // with all three flags.
        const unsigned flags = (data[0] & 0x20 ? SAFE_ATO_NO_LEADING_SPACE : 0) |
                               (data[0] & 0x40 ? SAFE_ATO_NO_LEADING_ZERO : 0) |
                               (data[0] & 0x80 ? SAFE_ATO_NO_SIGN : 0);
        const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
        const char *s = text.c_str();

        check_integers(s, base | flags);
        check_sizes(s);
        check_percent(s);
        check_ranges(s);

        uint64_t la = 42;
        int r = parse_loadavg_fixed_point(s, &la);
        assert_se(r == 0 || is_parse_error(r) || r == -ENOMEM);

        const char *p = s;
        unsigned frac = 42;
        // At most 9 digits, so that limit reaches 1000000000 at most and still fits in unsigned.
        const size_t digits = data[0] % 10;
        if (parse_fractional_part_u(&p, digits, &frac) == 0) {
                unsigned limit = 1;
                for (size_t i = 0; i < digits; i++)
                        limit *= 10;
                // The bound includes limit itself, so with 2 digits a result of 100 is accepted.
                assert_se(frac <= limit && p > s && p <= s + text.size());
        }

        // The fraction parser may have advanced p, so it is set back to the start.
        p = s;
        int op = parse_compare_operator(&p, static_cast<CompareOperatorParseFlags>(data[0] & 7));
        // A refused operator must leave p where it was; an accepted one takes one to three
        // characters.
        assert_se(op == -EINVAL ? p == s : op >= 0 && op < _COMPARE_OPERATOR_MAX && p > s && p <= s + 3);

        return 0;
}
