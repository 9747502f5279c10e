// String vectors: NULL-terminated arrays of heap strings that own their strings.
#include "strv.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "log.h"
#include "memory-util.h"
#include "owned.h"

char **strv_free(char **l) {
        if (!l)
                return nullptr;
        for (char **k = l; *k; k++)
                free(*k);
        free(l);
        return nullptr;
}

char **strv_free_erase(char **l) {
        if (!l)
                return nullptr;
        for (char **k = l; *k; k++)
                erase_and_free(*k);
        free(l);
        return nullptr;
}

void strv_freep(char ***p) {
        *p = strv_free(*p);
}

void strv_free_erasep(char ***p) {
        *p = strv_free_erase(*p);
}

size_t strv_length(char *const *l) {
        size_t n = 0;
        if (!l)
                return 0;
        for (; *l; l++)
                n++;
        return n;
}

int strv_split_full(char ***ret, const char *s, const char *separators, ExtractFlags flags) {
        assert_se(ret);
        assert_se(s);

        Owned<char *, strv_free> l{static_cast<char **>(calloc(1, sizeof(char *)))};
        if (!l)
                return -ENOMEM;

        // Capacity in pointers, the terminating NULL included; doubled as words arrive.
        size_t n = 0, allocated = 1;
        for (const char *p = s;;) {
                char *word;
                int r = extract_first_word(&p, &word, separators, flags);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                Owned<char, free> w{word};

                if (n + 2 > allocated) {
                        if (n >= INT_MAX)
                                return -ENOMEM; // the count must fit the return value
                        auto *m = static_cast<char **>(reallocarray(l.get(), allocated * 2, sizeof(char *)));
                        if (!m)
                                return -ENOMEM;
                        (void) l.release();
                        l.reset(m);
                        allocated *= 2;
                }
                l.get()[n++] = TAKE_PTR(w);
                l.get()[n] = nullptr;
        }

        *ret = TAKE_PTR(l);
        return (int) n;
}
