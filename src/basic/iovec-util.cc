// Helpers for struct iovec arrays.
#include "iovec-util.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

#include "alloc-util.h"
#include "log.h"
#include "owned.h"
#include "string-util.h"

size_t iovec_total_size(const struct iovec *iovec, size_t n) {
        assert_se(iovec || n == 0);

        size_t sum = 0;
        for (size_t j = 0; j < n; j++)
                sum += iovec[j].iov_len;
        return sum;
}

bool iovec_increment(struct iovec *iovec, size_t n, size_t k) {
        assert_se(iovec || n == 0);

        for (size_t j = 0; j < n; j++) {
                struct iovec *i = iovec + j;
                size_t sub = std::min(i->iov_len, k);
                if (sub > 0) {
                        i->iov_base = static_cast<uint8_t *>(i->iov_base) + sub;
                        i->iov_len -= sub;
                        k -= sub;
                }
                if (i->iov_len > 0)
                        return false;
        }

        assert_se(k == 0);
        return true;
}

void iovec_array_free(struct iovec *iovec, size_t n_iovec) {
        assert_se(iovec || n_iovec == 0);

        for (size_t i = 0; i < n_iovec; i++)
                free(iovec[i].iov_base);
        free(iovec);
}

struct iovec *iovec_append(struct iovec *iovec, const struct iovec *append) {
        assert_se(iovec);
        assert_se(iovec_is_valid(iovec));

        if (!append || append->iov_len == 0)
                return iovec;

        if (!greedy_realloc_append(&iovec->iov_base, &iovec->iov_len, append->iov_base, append->iov_len, 1))
                return nullptr;
        return iovec;
}

char *set_iovec_string_field(struct iovec *iovec, size_t *n_iovec, const char *field, const char *value) {
        assert_se(iovec);
        assert_se(n_iovec);

        char *x = strjoin(field, value);
        if (!x)
                return nullptr;
        iovec[(*n_iovec)++] = IOVEC_MAKE_STRING(x);
        return x;
}

char *set_iovec_string_field_free(struct iovec *iovec, size_t *n_iovec, const char *field, char *value) {
        OwnedStr v{value};
        return set_iovec_string_field(iovec, n_iovec, field, value);
}
