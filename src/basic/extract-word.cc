// Cutting words off a string: the tokenizer behind command lines, lists and quoted values.
#include "extract-word.h"

#include <errno.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "escape.h"
#include "log.h"
#include "owned.h"
#include "string-util.h"
#include "utf8.h"

namespace {

// The word being built. It exists from its first character on (or at once for empty fields), so
// that an empty word can be told from no word at all.
class Word {
      public:
        Word() = default;
        Word(const Word &) = delete;
        Word &operator=(const Word &) = delete;
        ~Word() { free(s_); }

        // Makes sure the word exists, even if it stays empty.
        bool create() { return reserve(n_ + 1); }
        bool exists() const { return s_; }

        bool append(const char *p, size_t l) {
                // One byte more for the NUL that take() adds.
                if (!reserve(n_ + l + 1))
                        return false;
                memcpy(s_ + n_, p, l);
                n_ += l;
                return true;
        }
        bool push(char c) {
                if (!reserve(n_ + 2))
                        return false;
                s_[n_++] = c;
                return true;
        }

        char *take() {
                s_[n_] = '\0';
                n_ = 0;
                cap_ = 0;
                char *s = s_;
                s_ = nullptr;
                return s;
        }

      private:
        // Most characters fit the room held already: the allocator is asked only when they do not.
        bool reserve(size_t need) {
                if (s_ && need <= cap_)
                        return true;
                if (!GREEDY_REALLOC(&s_, need))
                        return false;
                cap_ = malloc_usable_size(s_);
                return true;
        }

        char *s_ = nullptr;
        size_t n_ = 0;
        size_t cap_ = 0; // the bytes s_ may hold
};

bool is_separator(const char *separators, char c) {
        return c != '\0' && strchr(separators, c);
}

} // namespace

int extract_first_word(const char **p, char **ret, const char *separators, ExtractFlags flags) {
        assert_se(p);
        assert_se(ret);
        assert_se(!((flags & EXTRACT_KEEP_QUOTE) && (flags & EXTRACT_UNQUOTE)));

        if (!separators)
                separators = WHITESPACE;

        if (!*p) {
                *ret = nullptr;
                return 0;
        }

        Word word;
        // With empty fields, a call on a cursor always yields a word, even at the end of the input.
        if ((flags & EXTRACT_EMPTY_FIELDS) && !word.create())
                return -ENOMEM;

        const char *q = *p;
        for (;; q++) {
                if (*q == '\0') {
                        *p = nullptr;
                        *ret = word.exists() ? word.take() : nullptr;
                        return *ret ? 1 : 0;
                }
                if (!is_separator(separators, *q))
                        break;
                if (flags & EXTRACT_EMPTY_FIELDS) {
                        *p = (flags & EXTRACT_STOP_AT_SEPARATOR) ? q : q + 1;
                        *ret = word.take();
                        return 1;
                }
        }
        if (!word.create())
                return -ENOMEM;

        const bool quoting = flags & (EXTRACT_KEEP_QUOTE | EXTRACT_UNQUOTE);
        char quote = 0;  // the open quote character, or 0 outside quotes
        const char *end; // where the cursor goes when the word is complete

        for (;; q++) {
                char c = *q;

                if (c == '\0') {
                        if (quote && !(flags & EXTRACT_LENIENT)) {
                                *p = q;
                                return -EINVAL;
                        }
                        end = nullptr;
                        break;
                }

                if (quote && c == quote) {
                        quote = 0;
                        if ((flags & EXTRACT_KEEP_QUOTE) && !word.push(c))
                                return -ENOMEM;
                        continue;
                }
                if (!quote && quoting && (c == '\'' || c == '"')) {
                        quote = c;
                        if ((flags & EXTRACT_KEEP_QUOTE) && !word.push(c))
                                return -ENOMEM;
                        continue;
                }

                if (c == '\\' && !(flags & EXTRACT_PLAIN_BACKSLASH)) {
                        q++;
                        c = *q;

                        if (c == '\0') {
                                // A trailing backslash.
                                if ((flags & EXTRACT_KEEP_BAD_ESCAPES) && (!quote || (flags & EXTRACT_LENIENT))) {
                                        if (!word.push('\\'))
                                                return -ENOMEM;
                                        end = nullptr;
                                        break;
                                }
                                if (flags & EXTRACT_LENIENT) {
                                        end = nullptr;
                                        break;
                                }
                                *p = q;
                                return -EINVAL;
                        }

                        if (!(flags & (EXTRACT_C_ESCAPES | EXTRACT_ESCAPED_SEPARATORS))) {
                                if (!word.push(c))
                                        return -ENOMEM;
                                continue;
                        }

                        if (flags & EXTRACT_C_ESCAPES) {
                                char32_t u;
                                bool eight_bit;
                                int r = cunescape_one(q, SIZE_MAX, &u, &eight_bit, false);
                                if (r >= 0) {
                                        char buf[4];
                                        size_t n = 1;
                                        if (eight_bit)
                                                buf[0] = static_cast<char>(u);
                                        else
                                                n = utf8_encode_unichar(buf, u);
                                        if (!word.append(buf, n))
                                                return -ENOMEM;
                                        q += r - 1;
                                        continue;
                                }
                        }
                        if ((flags & EXTRACT_ESCAPED_SEPARATORS) && (c == '\\' || is_separator(separators, c))) {
                                if (!word.push(c))
                                        return -ENOMEM;
                                continue;
                        }
                        if (flags & EXTRACT_KEEP_BAD_ESCAPES) {
                                if (!word.push('\\') || !word.push(c))
                                        return -ENOMEM;
                                continue;
                        }
                        *p = q;
                        return -EINVAL;
                }

                if (!quote && is_separator(separators, c)) {
                        if (flags & EXTRACT_STOP_AT_SEPARATOR)
                                end = q;
                        else if (flags & EXTRACT_EMPTY_FIELDS)
                                end = q + 1;
                        else {
                                // Separators coalesce; a cursor that reaches the end means no word is left.
                                q += strspn(q, separators);
                                end = *q ? q : nullptr;
                        }
                        break;
                }

                if (!word.push(c))
                        return -ENOMEM;
        }

        *p = end;
        *ret = word.take();
        return 1;
}

int extract_first_word_and_warn(const char **p, char **ret, const char *separators, ExtractFlags flags,
                                const char *unit, const char *filename, unsigned line, const char *rvalue) {
        assert_se(p);
        assert_se(ret);

        const char *save = *p;
        int r = extract_first_word(p, ret, separators, flags);
        if (r >= 0)
                return r;

        if (r == -EINVAL && !(flags & EXTRACT_KEEP_BAD_ESCAPES)) {
                // If keeping unknown escapes verbatim helps, the value merely held an escape we don't
                // know: warn and go on with it.
                *p = save;
                r = extract_first_word(p, ret, separators, flags | EXTRACT_KEEP_BAD_ESCAPES);
                if (r >= 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, EINVAL,
                                   "Ignoring unknown escape sequences: \"%s\"", *ret ?: "");
                        return r;
                }
                // Still invalid with every escape kept: the quotes don't pair up.
                if (r == -EINVAL)
                        return log_syntax(unit, LOG_ERR, filename, line, r, "Unbalanced quoting, ignoring: \"%s\"",
                                          rvalue ?: "(null)");
        }

        return log_syntax(unit, LOG_ERR, filename, line, r, "Unable to decode word \"%s\", ignoring: %m",
                          rvalue ?: "(null)");
}

// The flags travel as a plain integer: va_start() needs a last parameter that no promotion changes,
// which an enum is not.
int extract_many_words_internal(const char **p, const char *separators, unsigned flags_bits, ...) {
        assert_se(p);
        ExtractFlags flags = static_cast<ExtractFlags>(flags_bits);

        va_list ap;
        size_t n = 0;
        va_start(ap, flags_bits);
        while (va_arg(ap, char **))
                n++;
        va_end(ap);

        if (n == 0)
                return 0;

        // The count is the caller's: a few words stay on the stack, more go to the heap.
        char *small[8] = {};
        Owned<char *, free> large;
        char **words = small;
        if (n > ELEMENTSOF(small)) {
                large.reset(static_cast<char **>(calloc(n, sizeof(char *))));
                if (!large)
                        return -ENOMEM;
                words = large.get();
        }

        size_t found = 0;
        for (; found < n; found++) {
                int r = extract_first_word(p, &words[found], separators, flags);
                if (r < 0) {
                        for (size_t i = 0; i < found; i++)
                                free(words[i]);
                        return r;
                }
                if (r == 0)
                        break;
        }

        va_start(ap, flags_bits);
        for (size_t i = 0; i < n; i++) {
                char **out = va_arg(ap, char **);
                *out = words[i];
        }
        va_end(ap);

        return static_cast<int>(found);
}
