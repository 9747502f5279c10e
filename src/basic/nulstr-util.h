// NUL-separated lists: strings laid one after another, each with its NUL, ended by an empty string.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "macro.h"

typedef struct Set Set;

#ifdef __cplusplus
#include <string.h>

extern "C" {
#endif

// The entry equal to s, or NULL (also for a NULL list). Entries behind an empty one are not seen.
const char *nulstr_get(const char *nulstr, const char *s) _pure_;

// A new vector of the list's strings (NULL list: empty vector). NULL when memory runs out.
char **strv_split_nulstr(const char *nulstr);
// A new vector from size bytes in which each NUL ends an entry; a last entry without its NUL counts
// too. With drop_trailing_nuls, trailing NUL bytes are ignored first. NULL when memory runs out.
char **strv_parse_nulstr_full(const char *s, size_t size, bool drop_trailing_nuls);
// The strings of l laid out as a list in *ret, with the size of the strings and their NULs (not the
// final extra NUL) in *ret_size (optional). An empty l gives two NUL bytes and size 0. Returns 0 or
// -ENOMEM.
int strv_make_nulstr(char *const *l, char **ret, size_t *ret_size);
// strv_make_nulstr() over the strings of s in its iteration order; NULL s is empty.
int set_make_nulstr(Set *s, char **ret, size_t *ret_size);

#ifdef __cplusplus
}

static inline char **strv_parse_nulstr(const char *s, size_t size) {
        return strv_parse_nulstr_full(s, size, false);
}

// for (const char *s : nulstr_range(list)): walks the entries up to the empty one; NULL is empty.
class NulstrRange {
      public:
        class Iterator {
              public:
                using value_type = const char *;
                using difference_type = ptrdiff_t;
                Iterator() = default;
                explicit Iterator(const char *p) : p_(p) {}
                const char *operator*() const { return p_; }
                Iterator &operator++() {
                        p_ += strlen(p_) + 1;
                        return *this;
                }
                Iterator operator++(int) {
                        Iterator i = *this;
                        ++*this;
                        return i;
                }
                bool operator==(RangeEnd) const { return !p_ || !*p_; }

              private:
                const char *p_ = nullptr;
        };
        explicit NulstrRange(const char *l) : l_(l) {}
        Iterator begin() const { return Iterator(l_); }
        RangeEnd end() const { return {}; }

      private:
        const char *l_;
};
static inline NulstrRange nulstr_range(const char *nulstr) {
        return NulstrRange(nulstr);
}
#endif
