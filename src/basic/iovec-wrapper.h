// IovecWrapper: a growable list of (pointer, length) pieces that never copies the bytes.
#pragma once

#include <stddef.h>

#include "macro.h"

struct iovec;

// The most entries a wrapper holds.
#define IOVW_MAX_ENTRIES 1024U

// Whether the wrapper owns the bytes its entries point at is up to its owner, who releases it
// with the matching form: iovw_done()/iovw_free(), or iovw_done_free()/iovw_free_free().
typedef struct IovecWrapper {
        struct iovec *iovec;
        size_t count;
} IovecWrapper;

#ifdef __cplusplus
extern "C" {
#endif

// An empty wrapper; NULL when memory runs out.
IovecWrapper *iovw_new(void);
// Appends (data, len) without copying; len 0 adds nothing. Returns 0, -E2BIG when the wrapper is
// full, or -ENOMEM.
int iovw_put(IovecWrapper *iovw, void *data, size_t len);
// Puts a new string, field followed by value: release the wrapper with a _free form. Returns 0,
// -E2BIG or -ENOMEM.
int iovw_put_string_field(IovecWrapper *iovw, const char *field, const char *value);
// As iovw_put_string_field(), and frees value in any case.
int iovw_put_string_field_free(IovecWrapper *iovw, const char *field, char *value);
// Puts a new string made from format: release the wrapper with a _free form. Returns 0, -E2BIG or
// -ENOMEM.
int iovw_put_stringf(IovecWrapper *iovw, const char *format, ...) _printf_(2, 3);
// Puts copies of the non-empty entries of source. Returns 0, or -ENOMEM or -E2BIG with target
// as it was before.
int iovw_append(IovecWrapper *target, const IovecWrapper *source);
// Moves every entry's base from a buffer at old to the same offset in the buffer at new_base.
void iovw_rebase(IovecWrapper *iovw, void *old, void *new_base);
// Total bytes of all entries; 0 for NULL.
size_t iovw_size(const IovecWrapper *iovw) _pure_;
// Frees the entry array and empties the wrapper; the bytes are left alone.
void iovw_done(IovecWrapper *iovw);
// Frees every entry's bytes, then as iovw_done().
void iovw_done_free(IovecWrapper *iovw);
// iovw_done(), respectively iovw_done_free(), then frees the wrapper. NULL allowed; return NULL.
IovecWrapper *iovw_free(IovecWrapper *iovw);
IovecWrapper *iovw_free_free(IovecWrapper *iovw);

#ifdef __cplusplus
}

#include "owned.h"

// A wrapper that borrows its bytes, and one that owns them.
using OwnedIovecWrapper = Owned<IovecWrapper, iovw_free>;
using OwnedIovecWrapperFree = Owned<IovecWrapper, iovw_free_free>;
#endif
