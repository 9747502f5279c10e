// Hash operations: how a hash table hashes, compares and releases its keys and values, with the
// basic hash and compare functions and the exported records for common key types.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "macro.h"
#include "siphash24.h"
#include "sort-util.h"

// Feeds the bytes that identify the key at p into state: keys that compare equal must feed
// identical bytes.
typedef void (*hash_func_t)(const void *p, SipHash *state);
// Releases a key or a value that a table owns.
typedef void (*free_func_t)(void *p);

// One record per kind of key; tables keep a pointer to it and never copy it.
typedef struct HashOps {
        hash_func_t hash;
        compare_func_t compare; // 0: the same key
        free_func_t free_key;   // NULL when the table does not own its keys
        free_func_t free_value; // NULL when the table does not own its values
} HashOps;

#ifdef __cplusplus
extern "C" {
#endif

// The string's bytes including its NUL.
void string_hash_func(const void *p, SipHash *state);
// Paths that path_compare() calls equal hash alike: repeated slashes, "." components and trailing
// slashes are not fed, but an absolute path differs from the same relative one.
void path_hash_func(const void *q, SipHash *state);
// The pointer value itself; the object is never read.
void trivial_hash_func(const void *p, SipHash *state);
// The 8 bytes of the unsigned 64-bit number at p (also dev_t keys).
void uint64_hash_func(const void *p, SipHash *state);

// Pointer values as unsigned numbers: -1, 0 or 1.
int trivial_compare_func(const void *a, const void *b) _const_;
// The unsigned 64-bit numbers at a and b: -1, 0 or 1.
int uint64_compare_func(const void *a, const void *b) _pure_;
// The dev_t values at a and b, by major number, then minor number: -1, 0 or 1.
int devt_compare_func(const void *a, const void *b) _pure_;
// a and b point at elements of an array of strings: strcmp() of the two (qsort callback).
int str_compare(const void *a, const void *b) _pure_;

extern const HashOps string_hash_ops;
extern const HashOps string_hash_ops_free;
extern const HashOps string_hash_ops_value_free;
extern const HashOps string_hash_ops_free_free;
extern const HashOps string_hash_ops_free_strv_free;
extern const HashOps path_hash_ops;
extern const HashOps path_hash_ops_free;
extern const HashOps path_hash_ops_free_free;
extern const HashOps trivial_hash_ops;
extern const HashOps trivial_hash_ops_free;
extern const HashOps trivial_hash_ops_value_free;
extern const HashOps trivial_hash_ops_free_free;
extern const HashOps uint64_hash_ops;
extern const HashOps uint64_hash_ops_value_free;
extern const HashOps devt_hash_ops;

#ifdef __cplusplus
}

// Typed functions as HashOps slots, so that neither they nor their records cast:
//   const HashOps inode_hash_ops = {typed_hash<inode_hash>, typed_compare<inode_compare>,
//                                   typed_free<free>, nullptr};
template <auto Hash>
struct TypedHash;
template <class T, void (*Hash)(const T *, SipHash *)>
struct TypedHash<Hash> {
        static void call(const void *p, SipHash *state) { Hash(static_cast<const T *>(p), state); }
};
template <auto Hash>
inline constexpr hash_func_t typed_hash = TypedHash<Hash>::call;

namespace hash_funcs_internal {
template <class T, class R>
T *free_arg(R (*)(T *));
template <class T, class R>
T *free_arg(R (*)(T *) noexcept);
} // namespace hash_funcs_internal

// A release slot of its own that calls Free (free, strv_free, an unref) and drops its result.
template <auto Free>
inline constexpr free_func_t typed_free =
        [](void *p) { Free(static_cast<decltype(hash_funcs_internal::free_arg(Free))>(p)); };
#endif
