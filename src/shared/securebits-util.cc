// The kernel's securebits as text.
#include "securebits-util.h"

#include <errno.h>

#include <linux/securebits.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "macro.h"
#include "string-util.h"

namespace {

// In the order the names are printed.
constexpr struct {
        int bit;
        const char *name;
} secure_bit_names[] = {
        {SECBIT_KEEP_CAPS, "keep-caps"},
        {SECBIT_KEEP_CAPS_LOCKED, "keep-caps-locked"},
        {SECBIT_NO_SETUID_FIXUP, "no-setuid-fixup"},
        {SECBIT_NO_SETUID_FIXUP_LOCKED, "no-setuid-fixup-locked"},
        {SECBIT_NOROOT, "noroot"},
        {SECBIT_NOROOT_LOCKED, "noroot-locked"},
};

} // namespace

int secure_bits_to_string_alloc(int bits, char **ret) {
        // Starting from an allocated empty string makes bits == 0 yield "" rather than NULL. *ret
        // is set only at the end, so a failure leaves it alone.
        OwnedStr s{strdup("")};
        if (!s)
                return -ENOMEM;

        // Table order decides the output: SECBIT_NOROOT | SECBIT_KEEP_CAPS gives "keep-caps
        // noroot". Bits without a table entry are dropped.
        for (const auto &b : secure_bit_names)
                if ((bits & b.bit) && !strextend_with_separator(inout(s), " ", b.name))
                        return -ENOMEM;

        *ret = TAKE_PTR(s);
        return 0;
}

int secure_bits_from_string(const char *s) {
        int bits = 0;

        for (const char *p = s;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                // Only -ENOMEM is passed on. Any other error ends the loop like the end of the
                // string, keeping the bits gathered so far.
                if (r == -ENOMEM)
                        return r;
                if (r <= 0)
                        break;

                // Names match whole and case-sensitively; a repeated name sets the same bit again.
                for (const auto &b : secure_bit_names)
                        if (streq(word.get(), b.name))
                                bits |= b.bit;
        }
        return bits;
}
