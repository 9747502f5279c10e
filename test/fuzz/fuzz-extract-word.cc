// Fuzz target for the word extractor: every flag combination, words taken until the input ends.
#include <stdint.h>
#include <string.h>

#include <string>

#include "extract-word.h"
#include "log.h"
#include "macro.h"

namespace {

const char *const separator_sets[] = {nullptr, ":", ",", " \t:=", "\\", "\"'", "a"};

bool is_separator(const char *separators, char c) {
        return c != '\0' && strchr(separators ?: " \t\n\r", c);
}

} // namespace

// The first two bytes pick the flags, the third the separators; the rest (up to a NUL) is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 3)
                return 0;

        unsigned f = (data[0] | (unsigned) data[1] << 8) & 0x1ff;
        if ((f & EXTRACT_KEEP_QUOTE) && (f & EXTRACT_UNQUOTE))
                f &= ~EXTRACT_KEEP_QUOTE;
        const ExtractFlags flags = static_cast<ExtractFlags>(f);
        const char *separators = separator_sets[data[2] % ELEMENTSOF(separator_sets)];

        const std::string input(reinterpret_cast<const char *>(data) + 3, size - 3);
        const char *s = input.c_str();
        const char *end = s + strlen(s);

        // Without escapes or quotes, words are exactly the runs between separators.
        const bool plain = (flags & EXTRACT_PLAIN_BACKSLASH) &&
                           !(flags & (EXTRACT_KEEP_QUOTE | EXTRACT_UNQUOTE | EXTRACT_EMPTY_FIELDS));
        // Nothing to refuse: escapes are literal or kept, quotes may stay open, a trailing backslash is fine.
        const bool never_invalid =
                (flags & EXTRACT_LENIENT) && ((flags & (EXTRACT_KEEP_BAD_ESCAPES | EXTRACT_PLAIN_BACKSLASH)) ||
                                              !(flags & (EXTRACT_C_ESCAPES | EXTRACT_ESCAPED_SEPARATORS)));

        const char *p = s;
        // Every word takes at least one byte, but for an empty field at a separator or the end.
        for (size_t round = 0; round <= 2 * (size_t) (end - s) + 2; round++) {
                const char *before = p;
                char sentinel = 0;
                char *word = &sentinel;
                int r = extract_first_word(&p, &word, separators, flags);

                if (r < 0) {
                        assert_se(r == -EINVAL || r == -ENOMEM);
                        assert_se(!(never_invalid && r == -EINVAL));
                        assert_se(word == &sentinel);
                        assert_se(p && p >= before && p <= end);
                        return 0;
                }
                if (r == 0) {
                        assert_se(!p && !word);
                        return 0;
                }
                assert_se(r == 1);
                assert_se(word && word != &sentinel);
                assert_se(!p || (p >= before && p <= end));

                // Decoding and dropping never make a word longer than the input it took.
                size_t taken = (size_t) ((p ?: end) - before);
                assert_se(strlen(word) <= taken);

                if (plain) {
                        const char *w = before + strspn(before, separators ?: " \t\n\r");
                        assert_se(strlen(word) == strcspn(w, separators ?: " \t\n\r"));
                        assert_se(strncmp(word, w, strlen(word)) == 0);
                }
                free(word);

                // Callers step over the separator the cursor stopped on.
                if ((flags & EXTRACT_STOP_AT_SEPARATOR) && p && is_separator(separators, *p))
                        p++;
        }
        assert_not_reached();
}
