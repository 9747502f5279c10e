// Path strings: components, validity, comparison and joining.
#include "path-util.h"

#include <string.h>

bool filename_part_is_valid(const char *s) {
        if (!s)
                return false;
        const char *e = strchrnul(s, '/');
        return *e == 0 && e - s <= FILENAME_MAX_LEN;
}
