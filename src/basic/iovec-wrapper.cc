// IovecWrapper: a growable list of (pointer, length) pieces that never copies the bytes.
#include "iovec-wrapper.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "iovec-util.h"
#include "log.h"
#include "string-util.h"

// Builds up an array of iovecs one entry at a time. Entries are added in iovw_put() alone, and the
// string, format and append functions go through it, so its limit and its skipping of zero-length
// data apply to them too. Those functions allocate new bytes and give them up to the wrapper only
// once the entry is in, whereas iovw_put() stores the caller's pointer as it is. Nothing in the
// wrapper records which kind an entry is, so a wrapper that mixes both fits neither release form.
IovecWrapper *iovw_new(void) {
        return static_cast<IovecWrapper *>(calloc(1, sizeof(IovecWrapper)));
}

int iovw_put(IovecWrapper *iovw, void *data, size_t len) {
        assert_se(iovw);

        if (len == 0)
                return 0;
        assert_se(data);

        // The put that finds 1024 entries fails. Neither this failure nor the next one changes
        // count, and data stays with the caller.
        if (iovw->count >= IOVW_MAX_ENTRIES)
                return -E2BIG;
        if (!GREEDY_REALLOC(&iovw->iovec, iovw->count + 1))
                return -ENOMEM;

        iovw->iovec[iovw->count++] = IOVEC_MAKE(data, len);
        return 0;
}

int iovw_put_string_field(IovecWrapper *iovw, const char *field, const char *value) {
        assert_se(iovw);

        OwnedStr x{strjoin(field, value)};
        if (!x)
                return -ENOMEM;

        // An empty string is not put (length 0), and must not be lost either.
        size_t before = iovw->count;
        if (int r = iovw_put(iovw, x.get(), strlen(x.get())); r < 0)
                return r;
        // The count shows whether the entry was stored. If it grew, the wrapper holds the pointer
        // and x must let go of it; if not, x frees the string on return.
        if (iovw->count > before)
                TAKE_PTR(x);
        return 0;
}

int iovw_put_string_field_free(IovecWrapper *iovw, const char *field, char *value) {
        // Takes value over before anything can fail, so it is freed on every path; the wrapper
        // gets the joined copy instead.
        OwnedStr v{value};
        return iovw_put_string_field(iovw, field, value);
}

int iovw_put_stringf(IovecWrapper *iovw, const char *format, ...) {
        assert_se(iovw);
        assert_se(format);

        va_list ap;
        va_start(ap, format);
        char *s = nullptr;
        int k = vasprintf(&s, format, ap);
        va_end(ap);
        // After a failed vasprintf() the contents of s are undefined, so s must not be read or
        // freed before this check.
        if (k < 0)
                return -ENOMEM;
        return iovw_put_string_field_free(iovw, "", s);
}

int iovw_append(IovecWrapper *target, const IovecWrapper *source) {
        assert_se(target);

        if (!source || source->count == 0)
                return 0;

        size_t original = target->count;
        // Rolls back a partial append on any early return. With 2 entries at the start and a
        // failure on the third copy, entries 2 and 3 are freed and count goes back to 2.
        ScopeGuard undo{[&] {
                for (size_t j = original; j < target->count; j++)
                        free(target->iovec[j].iov_base);
                target->count = original;
        }};

        // Counted up front: appending a wrapper to itself grows the source as it goes.
        size_t n = source->count;
        for (size_t j = 0; j < n; j++) {
                // Copied by value because, when source is target, iovw_put() can move the array
                // and leave a pointer into it dangling.
                struct iovec i = source->iovec[j];
                if (i.iov_len == 0)
                        continue;

                Owned<void, free> copy{memdup(i.iov_base, i.iov_len)};
                if (!copy)
                        return -ENOMEM;
                if (int r = iovw_put(target, copy.get(), i.iov_len); r < 0)
                        return r;
                // Released only after the put succeeded. Until then the entry is not in target, so
                // undo would not free it and copy has to.
                TAKE_PTR(copy);
        }

        undo.disarm();
        return 0;
}

void iovw_rebase(IovecWrapper *iovw, void *old, void *new_base) {
        assert_se(iovw);

        for (size_t j = 0; j < iovw->count; j++) {
                // Every entry must lie in the old buffer. With old at 0x1000 and new_base at
                // 0x5000, a base of 0x1010 becomes 0x5010.
                struct iovec *i = iovw->iovec + j;
                assert_se(i->iov_base >= old);
                i->iov_base = static_cast<uint8_t *>(new_base) +
                              (static_cast<uint8_t *>(i->iov_base) - static_cast<uint8_t *>(old));
        }
}

size_t iovw_size(const IovecWrapper *iovw) {
        if (!iovw)
                return 0;
        return iovec_total_size(iovw->iovec, iovw->count);
}

void iovw_done(IovecWrapper *iovw) {
        assert_se(iovw);

        free(iovw->iovec);
        iovw->iovec = nullptr;
        iovw->count = 0;
}

void iovw_done_free(IovecWrapper *iovw) {
        assert_se(iovw);

        // The bytes go first, because iovw_done() drops the array that holds their addresses.
        for (size_t j = 0; j < iovw->count; j++)
                free(iovw->iovec[j].iov_base);
        iovw_done(iovw);
}

IovecWrapper *iovw_free(IovecWrapper *iovw) {
        if (!iovw)
                return nullptr;
        iovw_done(iovw);
        free(iovw);
        return nullptr;
}

IovecWrapper *iovw_free_free(IovecWrapper *iovw) {
        if (!iovw)
                return nullptr;
        iovw_done_free(iovw);
        free(iovw);
        return nullptr;
}
