// The grammar of D-Bus type signatures, with its length and nesting limits.
#include "bus-signature.h"

#include <errno.h>
#include <string.h>

#include "bus-type.h"

namespace {

int element_length(const char *s, bool allow_dict_entry, unsigned array_depth, unsigned struct_depth, size_t *ret);

// Members of a struct or dict entry up to the closing character; returns their count.
int members_length(const char *s, char close, unsigned array_depth, unsigned struct_depth, size_t *ret) {
        size_t n = 0;
        int count = 0;
        do {
                size_t l;
                if (int r = element_length(s + n, false, array_depth, struct_depth, &l); r < 0)
                        return r;
                n += l;
                count++;
        } while (s[n] != close);
        *ret = n;
        return count;
}

int element_length(const char *s, bool allow_dict_entry, unsigned array_depth, unsigned struct_depth, size_t *ret) {
        if (*s == 'v' || bus_type_is_basic(*s)) {
                *ret = 1;
                return 0;
        }

        size_t l;
        if (*s == 'a') {
                if (array_depth >= BUS_CONTAINER_DEPTH_MAX)
                        return -EINVAL;
                if (int r = element_length(s + 1, true, array_depth + 1, struct_depth, &l); r < 0)
                        return r;
                *ret = l + 1;
                return 0;
        }

        if (*s == '(') {
                if (struct_depth >= BUS_CONTAINER_DEPTH_MAX || s[1] == ')')
                        return -EINVAL;
                if (int r = members_length(s + 1, ')', array_depth, struct_depth + 1, &l); r < 0)
                        return r;
                *ret = l + 2;
                return 0;
        }

        if (*s == '{') {
                if (!allow_dict_entry || struct_depth >= BUS_CONTAINER_DEPTH_MAX || s[1] == '}' ||
                    !bus_type_is_basic(s[1]))
                        return -EINVAL;
                int r = members_length(s + 1, '}', array_depth, struct_depth + 1, &l);
                if (r < 0)
                        return r;
                if (r != 2)
                        return -EINVAL;
                *ret = l + 2;
                return 0;
        }

        return -EINVAL;
}

} // namespace

int signature_element_length(const char *s, size_t *ret) {
        if (!s)
                return -EINVAL;
        size_t l;
        if (int r = element_length(s, true, 0, 0, &l); r < 0)
                return r;
        *ret = l;
        return 0;
}

bool signature_is_single(const char *s, bool allow_dict_entry) {
        if (!s || (!allow_dict_entry && *s == '{'))
                return false;
        size_t l;
        return signature_element_length(s, &l) >= 0 && s[l] == 0;
}

bool signature_is_pair(const char *s) {
        if (!s || !bus_type_is_basic(*s))
                return false;
        return signature_is_single(s + 1, false);
}

bool signature_is_valid(const char *s, bool allow_dict_entry) {
        if (!s)
                return false;
        size_t n = 0;
        while (s[n] != 0) {
                if (!allow_dict_entry && s[n] == '{')
                        return false;
                size_t l;
                if (signature_element_length(s + n, &l) < 0)
                        return false;
                n += l;
                if (n > BUS_SIGNATURE_LENGTH_MAX)
                        return false;
        }
        return true;
}
