// The D-Bus type codes: their classes, alignments and fixed sizes.
#include "bus-type.h"

#include <errno.h>
#include <string.h>

namespace {

// Answers questions about a type's class by looking its code up in a string of letters, and those
// about alignment and size by a switch over the codes. The test for 0 is needed because strchr
// would otherwise find the terminating NUL of the string.
bool code_in(int c, const char *set) {
        c &= 0xff;
        return c != 0 && strchr(set, c);
}

} // namespace

bool bus_type_is_valid(int c) {
        return code_in(c, "ybnqiuxtdsogavreh");
}

bool bus_type_is_basic(int c) {
        return code_in(c, "ybnqiuxtdsogh");
}

bool bus_type_is_trivial(int c) {
        return code_in(c, "ybnqiuxtd");
}

bool bus_type_is_container(int c) {
        return code_in(c, "avre");
}

int bus_type_get_alignment(int c) {
        switch (c & 0xff) {
        case 'y':
        case 'g':
        case 'v':
                return 1;
        case 'n':
        case 'q':
                return 2;
        case 'b':
        case 'i':
        case 'u':
        case 'h':
        // Strings and arrays align to 4 because they begin with a 32-bit length.
        case 's':
        case 'o':
        case 'a':
                return 4;
        case 'x':
        case 't':
        case 'd':
        case 'r':
        case 'e':
        case '(':
        case '{':
                return 8;
        default:
                return -EINVAL;
        }
}

int bus_type_get_size(int c) {
        switch (c & 0xff) {
        case 'y':
                return 1;
        case 'n':
        case 'q':
                return 2;
        // A boolean takes 4 bytes when marshalled, as does h, which carries an index and not the
        // descriptor itself.
        case 'b':
        case 'i':
        case 'u':
        case 'h':
                return 4;
        case 'x':
        case 't':
        case 'd':
                return 8;
        default:
                return -EINVAL;
        }
}
