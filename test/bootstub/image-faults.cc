// What the boot stub's image must not hold, one case per FAULT value: each must fail the image's link check.
#include <stddef.h>

#if FAULT == 1
// A pointer in the data needs a relocation at load time.
const char *format_name = "rgb";
const char **pick() {
        return &format_name;
}
#elif FAULT == 2
// A global constructor.
int seed() {
        volatile int v = 4; // known only at run time
        return v;
}
struct Seeded {
        int value = seed();
};
Seeded seeded;
#elif FAULT == 3
// A vtable.
struct Shape {
        virtual int sides() const;
};
int Shape::sides() const {
        return 0;
}
int count() {
        Shape s;
        const Shape &r = s;
        return r.sides();
}
#elif FAULT == 4
// Allocation through operator new.
int *make() {
        return new int(1);
}
#elif FAULT == 5
// More globals than the 0x400 bytes of .data.
char scratch[0x401];
char *scratch_at(int i) {
        return scratch + i;
}
#endif
