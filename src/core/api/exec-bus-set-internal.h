// What the execution settings' setter files share among themselves.
#pragma once

#include <errno.h>
#include <inttypes.h>
#include <stdint.h>

#include <type_traits>

#include "alloc-util.h"
#include "bus-error.h"
#include "exec-context.h"
#include "string-util.h"
#include "strv.h"
#include "unit-set-properties.h"
#include "unit.h"

template <>
inline ExecContext *bus_setter_owner<ExecContext>(Unit *u) {
        return unit_get_exec_context(u);
}

#define MEMBER(field, setter) bus_set_transient_member<&ExecContext::field, setter>

namespace exec_bus_set {

// Whether a message takes the value: refusals without one are fixed texts.
constexpr bool has_conversion(const char *format) {
        for (; *format; format++)
                if (*format == '%')
                        return true;
        return false;
}

// An integer setting of [Min, Max] ("i"), refused with Error (a format of the value, or a fixed text) outside. Store
// puts it into the context; the line carries the number, or the name Format gives it.
template <int Min, int Max, const char *Error, auto Store, auto Format = nullptr>
int set_int_in(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        int32_t v;
        if (int r = vx_bus_message_read(message, "i", &v); r < 0)
                return r;
        if (v < Min || v > Max) {
                if constexpr (has_conversion(Error))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, Error, v);
                else
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, Error);
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        ExecContext *c = unit_get_exec_context(u);
        if constexpr (std::is_null_pointer_v<decltype(Format)>) {
                Store(c, v);
                bus_setter_write_settingf(u, flags, name, "%s=%i", name, v);
        } else {
                // Named before it is stored, so that running out of memory changes nothing.
                OwnedStr s;
                if (int r = Format(v, s.put()); r < 0)
                        return r;
                Store(c, v);
                bus_setter_write_settingf(u, flags, name, "%s=%s", name, strempty(s.get()));
        }
        return 1;
}

// A 64-bit mask whose names the formatter gives; the line names the set bits.
template <auto Format>
int set_named_mask(Unit *u, const char *name, uint64_t *p, vx_bus_message *message, UnitWriteFlags flags,
                   vx_bus_error *error) {
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        OwnedStr s;
        if (int r = Format(v, s.put()); r < 0) {
                if (r == -ENOMEM)
                        return r;
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %" PRIu64, name, v);
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, strempty(s.get()));
        return 1;
}

// An empty list given to a list setting: the list is emptied and the reset line written. Returns 1.
inline int empty_list(Unit *u, UnitWriteFlags flags, const char *name, char ***list) {
        *list = strv_free(*list);
        bus_setter_write_settingf(u, flags, name, "%s=", name);
        return 1;
}

// One field of a MountImages=/ExtensionImages= or exec directory line. The loader splits entries at
// blanks (quotes honoured) and fields at ":" (C escapes and escaped ":" decoded), so blanks and quotes go
// as \xNN.
char *escape_field(const char *s);
// Appends the separator (unless *text is still empty) and the escaped field. Returns 0 or -ENOMEM.
int extend_field(char **text, const char *separator, const char *s);
// Every "Limit<RESOURCE>" and "Limit<RESOURCE>Soft"; 0 for any other name.
int set_rlimit(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *);

// The rows of each concept, offered in turn.
extern const BusPropertySetterTable process_setters, streams_setters, environment_setters, sandbox_setters,
        images_setters, directories_setters, filters_setters;

} // namespace exec_bus_set
