// Raw memory helpers: safe copies, byte tests, the page size and erasing of secrets.
#include "memory-util.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log.h"

void *memcpy_safe(void *dst, const void *src, size_t n) {
        if (n == 0)
                return dst;
        assert_se(src);
        return memcpy(dst, src, n);
}

// Kept out of line so that the allocation-size attribute on the declaration reaches callers.
__attribute__((__noinline__)) void *expand_to_usable(void *p, size_t /*size*/) {
        return p;
}

size_t page_size(void) {
        static size_t pgsz = 0;

        if (_likely_(pgsz > 0))
                return pgsz;

        long r = sysconf(_SC_PAGESIZE);
        assert_se(r > 0);
        pgsz = static_cast<size_t>(r);
        return pgsz;
}

bool memeqbyte(uint8_t byte, const void *data, size_t length) {
        // The first 16 bytes are tested one by one; the rest by comparing the area with itself
        // shifted by 16 bytes, which holds exactly when every byte equals its predecessors.
        const uint8_t *p = static_cast<const uint8_t *>(data);

        for (size_t i = 0; i < 16; i++, length--) {
                if (length == 0)
                        return true;
                if (p[i] != byte)
                        return false;
        }

        return memcmp(data, p + 16, length) == 0;
}

void *explicit_bzero_safe(void *p, size_t l) {
        if (p && l > 0)
                explicit_bzero(p, l);
        return p;
}

void *erase_and_free(void *p) {
        if (!p)
                return nullptr;

        size_t l = malloc_usable_size(p);
        explicit_bzero_safe(expand_to_usable(p, l), l);
        free(p);
        return nullptr;
}

// The variables behind these records may have any pointer type: their values are moved with
// memcpy so that no access goes through a pointer of the wrong type.
static void *load_pointer(void **where) {
        void *v;
        memcpy(&v, where, sizeof(v));
        return v;
}

static void store_null(void **where) {
        void *v = nullptr;
        memcpy(where, &v, sizeof(v));
}

void erase_varp(VarEraser *e) {
        if (!e || !e->p || e->size == 0)
                return;
        explicit_bzero_safe(load_pointer(e->p), e->size);
}

void array_cleanup(const ArrayCleanup *c) {
        assert_se(c);
        assert_se(!c->parray == !c->pn);

        if (!c->parray)
                return;

        if (void *array = load_pointer(c->parray)) {
                assert_se(c->pfunc);
                c->pfunc(array, *c->pn);
                store_null(c->parray);
        }

        *c->pn = 0;
}
