// What the constant interface definitions are written with: records in the model's layout whose trailing
// arrays are sized while compiling, and builders that read like the definition language.
//
// C++ cannot initialize a flexible array member, so each record is a union of the model's type and a
// twin with a fixed-size array; the constant is built through the twin and handed out as the model's
// type by taking the address of that member, which needs no cast and so stays a constant expression.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "varlink-idl-internal.h"

namespace varlink_define {

template <size_t N>
struct SymbolData {
        const char *name;
        int64_t symbol_type;
        uint64_t symbol_flags;
        vx_varlink_field fields[N];
};

template <size_t N>
union StaticSymbol {
        SymbolData<N> data;
        vx_varlink_symbol symbol;
};

// A comment record ends after its flags.
struct CommentData {
        const char *name;
        int64_t symbol_type;
        uint64_t symbol_flags;
};

union StaticComment {
        CommentData data;
        vx_varlink_symbol symbol;
};

template <size_t N>
struct InterfaceData {
        const char *name;
        uint64_t reserved;
        const vx_varlink_symbol *symbols[N];
};

template <size_t N>
union StaticInterface {
        InterfaceData<N> data;
        vx_varlink_interface interface;
};

static_assert(offsetof(SymbolData<1>, symbol_type) == offsetof(vx_varlink_symbol, symbol_type));
static_assert(offsetof(SymbolData<1>, symbol_flags) == offsetof(vx_varlink_symbol, symbol_flags));
static_assert(offsetof(SymbolData<1>, fields) == offsetof(vx_varlink_symbol, fields));
static_assert(sizeof(SymbolData<2>) == sizeof(vx_varlink_symbol) + 2 * sizeof(vx_varlink_field));
static_assert(sizeof(StaticSymbol<2>) == sizeof(SymbolData<2>));
static_assert(sizeof(CommentData) == sizeof(vx_varlink_symbol));
static_assert(sizeof(StaticComment) == sizeof(vx_varlink_symbol));
static_assert(offsetof(InterfaceData<1>, reserved) == offsetof(vx_varlink_interface, reserved));
static_assert(offsetof(InterfaceData<1>, symbols) == offsetof(vx_varlink_interface, symbols));
static_assert(sizeof(InterfaceData<3>) == sizeof(vx_varlink_interface) + 3 * sizeof(void *));
static_assert(sizeof(StaticInterface<3>) == sizeof(InterfaceData<3>));

// A member's type: a basic type, or a link to a named type's symbol.
struct FieldType {
        int64_t type;
        uint64_t flags;
        const vx_varlink_symbol *symbol;
        const char *named_type;
};

inline constexpr FieldType Bool{VX_VARLINK_BOOL, 0, nullptr, nullptr};
inline constexpr FieldType Int{VX_VARLINK_INT, 0, nullptr, nullptr};
inline constexpr FieldType Float{VX_VARLINK_FLOAT, 0, nullptr, nullptr};
inline constexpr FieldType String{VX_VARLINK_STRING, 0, nullptr, nullptr};
inline constexpr FieldType Object{VX_VARLINK_OBJECT, 0, nullptr, nullptr};

template <size_t N>
constexpr FieldType named(const StaticSymbol<N> &s) {
        return {VX_VARLINK_NAMED_TYPE, 0, &s.symbol, s.data.name};
}
// A type of another translation unit: its name is not known while compiling this one.
constexpr FieldType named(const char *name, const vx_varlink_symbol &s) {
        return {VX_VARLINK_NAMED_TYPE, 0, &s, name};
}

constexpr FieldType nullable(FieldType t) {
        t.flags |= VX_VARLINK_NULLABLE;
        return t;
}
constexpr FieldType array(FieldType t) {
        t.flags |= VX_VARLINK_ARRAY;
        return t;
}
constexpr FieldType map(FieldType t) {
        t.flags |= VX_VARLINK_MAP;
        return t;
}

constexpr vx_varlink_field field(const char *name, FieldType t, int64_t direction) {
        return {name, t.type, t.flags, direction, t.symbol, t.named_type};
}
constexpr vx_varlink_field member(const char *name, FieldType t) {
        return field(name, t, VX_VARLINK_REGULAR);
}
constexpr vx_varlink_field input(const char *name, FieldType t) {
        return field(name, t, VX_VARLINK_INPUT);
}
constexpr vx_varlink_field output(const char *name, FieldType t) {
        return field(name, t, VX_VARLINK_OUTPUT);
}
constexpr vx_varlink_field value(const char *name) {
        return {name, VX_VARLINK_ENUM_VALUE, 0, VX_VARLINK_REGULAR, nullptr, nullptr};
}
// About the field that follows.
constexpr vx_varlink_field comment(const char *text) {
        return {text, _VX_VARLINK_FIELD_COMMENT, 0, VX_VARLINK_REGULAR, nullptr, nullptr};
}

template <class... F>
constexpr StaticSymbol<sizeof...(F) + 1> symbol(const char *name, int64_t type, uint64_t flags, F... fields) {
        return {.data = {name, type, flags, {fields..., vx_varlink_field{}}}};
}
template <class... F>
constexpr auto enum_type(const char *name, F... values) {
        return symbol(name, VX_VARLINK_ENUM_TYPE, 0, values...);
}
template <class... F>
constexpr auto struct_type(const char *name, F... members) {
        return symbol(name, VX_VARLINK_STRUCT_TYPE, 0, members...);
}
template <class... F>
constexpr auto method(const char *name, F... parameters) {
        return symbol(name, VX_VARLINK_METHOD, 0, parameters...);
}
template <class... F>
constexpr auto method_supports_more(const char *name, F... parameters) {
        return symbol(name, VX_VARLINK_METHOD, VX_VARLINK_SUPPORTS_MORE, parameters...);
}
template <class... F>
constexpr auto method_requires_more(const char *name, F... parameters) {
        return symbol(name, VX_VARLINK_METHOD, VX_VARLINK_REQUIRES_MORE, parameters...);
}
template <class... F>
constexpr auto error(const char *name, F... parameters) {
        return symbol(name, VX_VARLINK_ERROR, 0, parameters...);
}

// About the interface; only before its first symbol.
constexpr StaticComment interface_comment(const char *text) {
        return {.data = {text, _VX_VARLINK_INTERFACE_COMMENT, 0}};
}
// About the symbol that follows.
constexpr StaticComment symbol_comment(const char *text) {
        return {.data = {text, _VX_VARLINK_SYMBOL_COMMENT, 0}};
}

template <size_t N>
constexpr const vx_varlink_symbol *entry(const StaticSymbol<N> &s) {
        return &s.symbol;
}
constexpr const vx_varlink_symbol *entry(const StaticComment &s) {
        return &s.symbol;
}
constexpr const vx_varlink_symbol *entry(const vx_varlink_symbol &s) {
        return &s;
}

template <class... S>
constexpr StaticInterface<sizeof...(S) + 1> interface(const char *name, const S &...symbols) {
        return {.data = {name, 0, {entry(symbols)..., nullptr}}};
}

} // namespace varlink_define

// Defines the exported object `cname` from the records after it. The object's C++ type is the union,
// so it is defined under a name of its own and given the exported name by the assembler label, beside
// the public header's declaration of the model's type.
#define VARLINK_DEFINE_INTERFACE(cname, ...)                                                                           \
        extern "C" constexpr auto cname##_definition __asm__(#cname) = varlink_define::interface(__VA_ARGS__)
#define VARLINK_DEFINE_SHARED_TYPE(cname, ...)                                                                         \
        extern "C" constexpr auto cname##_definition __asm__(#cname) = varlink_define::struct_type(__VA_ARGS__)
