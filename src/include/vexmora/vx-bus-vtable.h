/* Objects served by data: the vtable entries that declare an interface's methods, signals and
 * properties, their registration in a connection's object tree, and the change signals built from
 * them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexmora/vx-bus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry kinds: the low byte of an entry's first word. */
enum {
        _VX_BUS_VTABLE_START = '<',
        _VX_BUS_VTABLE_END = '>',
        _VX_BUS_VTABLE_METHOD = 'M',
        _VX_BUS_VTABLE_SIGNAL = 'S',
        _VX_BUS_VTABLE_PROPERTY = 'P',
        _VX_BUS_VTABLE_WRITABLE_PROPERTY = 'W',
};

/* Bits of the start entry's features word. */
enum {
        _VX_BUS_VTABLE_PARAM_NAMES = 1 << 0, /* the method and signal entries carry argument names */
};

/* Entry flags: the 56 bits above the kind. */
#define VX_BUS_VTABLE_DEPRECATED UINT64_C(0x1)
#define VX_BUS_VTABLE_HIDDEN UINT64_C(0x2)
#define VX_BUS_VTABLE_UNPRIVILEGED UINT64_C(0x4)
#define VX_BUS_VTABLE_METHOD_NO_REPLY UINT64_C(0x8)
#define VX_BUS_VTABLE_PROPERTY_CONST UINT64_C(0x10)
#define VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE UINT64_C(0x20)
#define VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION UINT64_C(0x40)
#define VX_BUS_VTABLE_PROPERTY_EXPLICIT UINT64_C(0x80)
#define VX_BUS_VTABLE_SENSITIVE UINT64_C(0x100)
#define VX_BUS_VTABLE_ABSOLUTE_OFFSET UINT64_C(0x200)
/* The capability that grants privilege, plus one; 0 leaves it to the start entry, then CAP_SYS_ADMIN. */
#define VX_BUS_VTABLE_CAPABILITY_MASK (UINT64_C(0xFFFF) << 40)
#ifdef __cplusplus
/* A named cast in C++, so that callers building with -Wold-style-cast can use it. */
#define VX_BUS_VTABLE_CAPABILITY(cap) ((static_cast<uint64_t>(cap) + 1) << 40)
#else
#define VX_BUS_VTABLE_CAPABILITY(cap) ((((uint64_t) (cap)) + 1) << 40)
#endif

/* Property callbacks: a getter appends exactly one value of the property's type to reply, a setter
 * reads exactly one from value. userdata is the object pointer with the entry's offset applied. */
typedef int (*vx_bus_property_get_t)(vx_bus *bus, const char *path, const char *interface, const char *property,
                                     vx_bus_message *reply, void *userdata, vx_bus_error *ret_error);
typedef int (*vx_bus_property_set_t)(vx_bus *bus, const char *path, const char *interface, const char *property,
                                     vx_bus_message *value, void *userdata, vx_bus_error *ret_error);
/* Whether a fallback registration has an object at path: > 0 with the object in *ret_found, 0 none. */
typedef int (*vx_bus_object_find_t)(vx_bus *bus, const char *path, const char *interface, void *userdata,
                                    void **ret_found, vx_bus_error *ret_error);
/* The child objects of prefix as a new string vector, which passes to the library. */
typedef int (*vx_bus_node_enumerator_t)(vx_bus *bus, const char *prefix, void *userdata, char ***ret_nodes,
                                        vx_bus_error *ret_error);

/* One entry: a word with the kind in its low 8 bits and the flags above them, then six words whose
 * meaning depends on the kind. An array begins with a start entry, whose element size is the
 * array's stride, and ends with an end entry. Names of arguments are one string of NUL-terminated
 * names ended by an empty one: a method's inputs first, then its outputs. */
typedef struct vx_bus_vtable {
        uint64_t type_and_flags;
        union {
                struct {
                        size_t element_size;
                        uint64_t features;
                        const unsigned *vtable_format_reference;
                } start;
                struct {
                        const char *member;
                        const char *signature; /* NULL: none */
                        const char *result;    /* NULL: none */
                        vx_bus_message_handler_t handler;
                        size_t offset;
                        const char *names;
                } method;
                struct {
                        const char *member;
                        const char *signature; /* NULL: none */
                        const char *names;
                } signal;
                struct {
                        const char *member;
                        const char *signature;
                        vx_bus_property_get_t get; /* NULL: read the value at the offset */
                        vx_bus_property_set_t set; /* NULL: store the value at the offset */
                        size_t offset;
                } property;
        } x;
} vx_bus_vtable;

/* The marker a start entry points at (242); its address is what counts. */
extern const unsigned vx_bus_object_vtable_format;

/* Registrations. Each returns 0 or a negative errno; with slot NULL the registration belongs to the
 * connection. -EINVAL for invalid names or arrays, and for a vtable of one of the standard
 * interfaces; -EEXIST for an array registered twice at one path and interface, or a member that
 * another array of the interface registered there already; -EPROTOTYPE for a plain vtable where a
 * fallback one is (or the reverse); -ECHILD in a forked child. A failed registration leaves the
 * connection as it was. */
int vx_bus_add_object(vx_bus *bus, vx_bus_slot **slot, const char *path, vx_bus_message_handler_t callback,
                      void *userdata);
int vx_bus_add_fallback(vx_bus *bus, vx_bus_slot **slot, const char *prefix, vx_bus_message_handler_t callback,
                        void *userdata);
int vx_bus_add_object_vtable(vx_bus *bus, vx_bus_slot **slot, const char *path, const char *interface,
                             const vx_bus_vtable *vtable, void *userdata);
int vx_bus_add_fallback_vtable(vx_bus *bus, vx_bus_slot **slot, const char *prefix, const char *interface,
                               const vx_bus_vtable *vtable, vx_bus_object_find_t find, void *userdata);
int vx_bus_add_node_enumerator(vx_bus *bus, vx_bus_slot **slot, const char *path, vx_bus_node_enumerator_t callback,
                               void *userdata);
int vx_bus_add_object_manager(vx_bus *bus, vx_bus_slot **slot, const char *path);

/* Change signals, with the values and names taken from the registered vtables. Each returns 1 when
 * a signal was sent and 0 when there was nothing to send; -ENOENT for an interface (or property) no
 * registration has at the path, -EDOM for a property that emits no changes, -ESRCH when no object
 * manager is at or above the path, -ENOTCONN when the connection is not open. names NULL in the
 * vector form of PropertiesChanged means every property that emits changes; the argument-list forms
 * take names up to a NULL, and a NULL first name sends nothing. */
int vx_bus_emit_properties_changed_strv(vx_bus *bus, const char *path, const char *interface, char **names);
int vx_bus_emit_properties_changed(vx_bus *bus, const char *path, const char *interface, const char *name, ...);
int vx_bus_emit_interfaces_added_strv(vx_bus *bus, const char *path, char **interfaces);
int vx_bus_emit_interfaces_added(vx_bus *bus, const char *path, const char *interface, ...);
int vx_bus_emit_interfaces_removed_strv(vx_bus *bus, const char *path, char **interfaces);
int vx_bus_emit_interfaces_removed(vx_bus *bus, const char *path, const char *interface, ...);
int vx_bus_emit_object_added(vx_bus *bus, const char *path);
int vx_bus_emit_object_removed(vx_bus *bus, const char *path);

#ifdef __cplusplus
}

static_assert(sizeof(vx_bus_vtable) == 56, "a vtable entry is seven 64-bit words");
static_assert(offsetof(vx_bus_vtable, x.start.element_size) == 8 && offsetof(vx_bus_vtable, x.start.features) == 16 &&
              offsetof(vx_bus_vtable, x.start.vtable_format_reference) == 24);
static_assert(offsetof(vx_bus_vtable, x.method.member) == 8 && offsetof(vx_bus_vtable, x.method.signature) == 16 &&
              offsetof(vx_bus_vtable, x.method.result) == 24 && offsetof(vx_bus_vtable, x.method.handler) == 32 &&
              offsetof(vx_bus_vtable, x.method.offset) == 40 && offsetof(vx_bus_vtable, x.method.names) == 48);
static_assert(offsetof(vx_bus_vtable, x.signal.member) == 8 && offsetof(vx_bus_vtable, x.signal.signature) == 16 &&
              offsetof(vx_bus_vtable, x.signal.names) == 24);
static_assert(offsetof(vx_bus_vtable, x.property.member) == 8 && offsetof(vx_bus_vtable, x.property.signature) == 16 &&
              offsetof(vx_bus_vtable, x.property.get) == 24 && offsetof(vx_bus_vtable, x.property.set) == 32 &&
              offsetof(vx_bus_vtable, x.property.offset) == 40);

/* Entry builders for static arrays:
 *   static const vx_bus_vtable frob_vtable[] = {
 *           vx_bus_vtable_start(0),
 *           vx_bus_vtable_method_with_names("Frob", "s", "u", "what\0count\0", method_frob, 0),
 *           vx_bus_vtable_property("Count", "u", nullptr, offsetof(Frob, count), VX_BUS_VTABLE_PROPERTY_CONST),
 *           vx_bus_vtable_end(),
 *   }; */
constexpr uint64_t vx_bus_vtable_word(char kind, uint64_t flags) {
        return static_cast<uint8_t>(kind) | flags << 8;
}
constexpr vx_bus_vtable vx_bus_vtable_start(uint64_t flags) {
        return {.type_and_flags = vx_bus_vtable_word(_VX_BUS_VTABLE_START, flags),
                .x = {.start = {.element_size = sizeof(vx_bus_vtable),
                                .features = _VX_BUS_VTABLE_PARAM_NAMES,
                                .vtable_format_reference = &vx_bus_object_vtable_format}}};
}
constexpr vx_bus_vtable vx_bus_vtable_method_with_offset(const char *member, const char *signature, const char *result,
                                                         const char *names, vx_bus_message_handler_t handler,
                                                         size_t offset, uint64_t flags) {
        return {.type_and_flags = vx_bus_vtable_word(_VX_BUS_VTABLE_METHOD, flags),
                .x = {.method = {.member = member,
                                 .signature = signature,
                                 .result = result,
                                 .handler = handler,
                                 .offset = offset,
                                 .names = names}}};
}
constexpr vx_bus_vtable vx_bus_vtable_method_with_names(const char *member, const char *signature, const char *result,
                                                        const char *names, vx_bus_message_handler_t handler,
                                                        uint64_t flags) {
        return vx_bus_vtable_method_with_offset(member, signature, result, names, handler, 0, flags);
}
constexpr vx_bus_vtable vx_bus_vtable_method(const char *member, const char *signature, const char *result,
                                             vx_bus_message_handler_t handler, uint64_t flags) {
        return vx_bus_vtable_method_with_offset(member, signature, result, "", handler, 0, flags);
}
constexpr vx_bus_vtable vx_bus_vtable_signal_with_names(const char *member, const char *signature, const char *names,
                                                        uint64_t flags) {
        return {.type_and_flags = vx_bus_vtable_word(_VX_BUS_VTABLE_SIGNAL, flags),
                .x = {.signal = {.member = member, .signature = signature, .names = names}}};
}
constexpr vx_bus_vtable vx_bus_vtable_signal(const char *member, const char *signature, uint64_t flags) {
        return vx_bus_vtable_signal_with_names(member, signature, "", flags);
}
constexpr vx_bus_vtable vx_bus_vtable_property(const char *member, const char *signature, vx_bus_property_get_t get,
                                               size_t offset, uint64_t flags) {
        return {.type_and_flags = vx_bus_vtable_word(_VX_BUS_VTABLE_PROPERTY, flags),
                .x = {.property = {
                              .member = member, .signature = signature, .get = get, .set = nullptr, .offset = offset}}};
}
constexpr vx_bus_vtable vx_bus_vtable_writable_property(const char *member, const char *signature,
                                                        vx_bus_property_get_t get, vx_bus_property_set_t set,
                                                        size_t offset, uint64_t flags) {
        return {.type_and_flags = vx_bus_vtable_word(_VX_BUS_VTABLE_WRITABLE_PROPERTY, flags),
                .x = {.property = {
                              .member = member, .signature = signature, .get = get, .set = set, .offset = offset}}};
}
constexpr vx_bus_vtable vx_bus_vtable_end() {
        return {.type_and_flags = vx_bus_vtable_word(_VX_BUS_VTABLE_END, 0), .x = {.start = {}}};
}
#endif
