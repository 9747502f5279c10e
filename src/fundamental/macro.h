// The most basic macros and compile-time helpers every layer uses.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <type_traits>
#endif

#define _printf_(a, b) __attribute__((__format__(printf, a, b)))
#define _noreturn_ __attribute__((__noreturn__))
#define _pure_ __attribute__((__pure__))
#define _const_ __attribute__((__const__))
#define _unused_ __attribute__((__unused__))
#define _sentinel_ __attribute__((__sentinel__))
#define _likely_(x) (__builtin_expect(!!(x), 1))
#define _unlikely_(x) (__builtin_expect(!!(x), 0))
#define _public_ __attribute__((__visibility__("default")))
#define _always_inline_ inline __attribute__((__always_inline__))
#define _noinline_ __attribute__((__noinline__))

#define ELEMENTSOF(x) (sizeof(x) / sizeof((x)[0]))

#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)

// Compile-time length of a string literal, without its NUL.
#define STRLEN(x) (sizeof("" x "") - 1U)

// Room for the decimal text of an integer type, sign and NUL included.
#define DECIMAL_STR_MAX(type)                                                                                          \
        (static_cast<size_t>(2U + (sizeof(type) <= 1 ? 3U : sizeof(type) <= 2 ? 5U : sizeof(type) <= 4 ? 10U : 20U)))

#define ISPOWEROF2(x) ((x) > 0 && (((x) & ((x) -1)) == 0))

#define PTR_TO_INT(p) (static_cast<int>(reinterpret_cast<intptr_t>(p)))
#define INT_TO_PTR(u) (reinterpret_cast<void *>(static_cast<intptr_t>(u)))
#define PTR_TO_UINT(p) (static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)))
#define UINT_TO_PTR(u) (reinterpret_cast<void *>(static_cast<uintptr_t>(u)))

// True when every bit of flags is set in v.
#define FLAGS_SET(v, flags) ((~(v) & (flags)) == 0)

#ifdef __cplusplus
// True when x equals any of the following values.
template <class T, class... U>
constexpr bool IN_SET(const T &x, const U &...v) {
        return ((x == v) || ...);
}

// An enum with a fixed underlying type: every value of that type is one of the enum's, so the
// complement of a flag set is one too. Only such enums list-initialise from their underlying type.
template <class T>
concept FlagsEnum = std::is_enum_v<T> && requires {
        T{std::underlying_type_t<T>{}};
};

// Lets the bits of a C flag enum combine without casts: FLAGS_OPERATORS(ExtractFlags) after the
// enum gives |, &, ~, |= and &= that keep the enum type. The enum needs a fixed underlying type
// (`typedef enum ExtractFlags : unsigned {`), or ~ would make a value outside its range.
#define FLAGS_OPERATORS(T)                                                                                             \
        static_assert(FlagsEnum<T>, #T " needs a fixed underlying type");                                              \
        constexpr T operator|(T a, T b) {                                                                              \
                using U = std::underlying_type_t<T>;                                                                   \
                return static_cast<T>(static_cast<U>(a) | static_cast<U>(b));                                          \
        }                                                                                                              \
        constexpr T operator&(T a, T b) {                                                                              \
                using U = std::underlying_type_t<T>;                                                                   \
                return static_cast<T>(static_cast<U>(a) & static_cast<U>(b));                                          \
        }                                                                                                              \
        constexpr T operator~(T a) {                                                                                   \
                return static_cast<T>(~static_cast<std::underlying_type_t<T>>(a));                                     \
        }                                                                                                              \
        constexpr T &operator|=(T &a, T b) {                                                                           \
                return a = a | b;                                                                                      \
        }                                                                                                              \
        constexpr T &operator&=(T &a, T b) {                                                                           \
                return a = a & b;                                                                                      \
        }

// The end of the project's ranges (strv_range(), hashmap_entries(), …): their iterators know when
// they are done and compare equal to it, which is all a range-for needs, so no header of theirs
// pays for <iterator>.
struct RangeEnd {};

// Rounds l up to a multiple of the power of two ali; the largest size value on overflow.
static inline size_t ALIGN_TO(size_t l, size_t ali) {
        assert(ISPOWEROF2(ali));
        if (l > SIZE_MAX - (ali - 1))
                return SIZE_MAX;
        return (l + ali - 1) & ~(ali - 1);
}
#endif

// Source file name as the build saw it: relative to the project root (-fmacro-prefix-map).
#define PROJECT_FILE __FILE__
