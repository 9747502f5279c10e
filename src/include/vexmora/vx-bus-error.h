/* Bus errors: a D-Bus error name with its text, and the maps between error names and errno values. */
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* All zero is the empty error. need_free > 0: name and message are heap strings owned by the error;
 * 0: both are constants; < 0: both are borrowed from a received message. A setter refuses an error
 * that is not empty (-EINVAL): free it before reuse. */
typedef struct vx_bus_error {
        const char *name;
        const char *message;
        int need_free;
} vx_bus_error;

/* One row of an error map: a D-Bus error name and the positive errno it stands for. A map is an
 * array of rows that ends with BUS_ERROR_MAP_END. */
typedef struct BusErrorMap {
        const char *name;
        int code;
} BusErrorMap;

#define BUS_ERROR_MAP_END_CODE (-120)
#define BUS_ERROR_MAP_END                                                                                              \
        { NULL, BUS_ERROR_MAP_END_CODE }

/* The errors of the system's own services and the standard D-Bus errors; both are searched
 * without being registered. */
extern const BusErrorMap bus_common_errors[];
extern const BusErrorMap bus_standard_errors[];

/* The setters return minus the errno the name maps to (0 for a NULL name, which leaves e alone),
 * -ENOMEM when the name could not be copied (e then holds the out-of-memory error), -EINVAL for an
 * e that is not empty. A NULL e only computes the result. */
int vx_bus_error_set(vx_bus_error *e, const char *name, const char *message);
int vx_bus_error_setf(vx_bus_error *e, const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
int vx_bus_error_setfv(vx_bus_error *e, const char *name, const char *format, va_list ap)
        __attribute__((format(printf, 3, 0)));
/* Stores the two pointers as they are: both must outlive e. */
int vx_bus_error_set_const(vx_bus_error *e, const char *name, const char *message);
/* Owned and borrowed strings are duplicated, constant ones shared. 0 and dest untouched when src
 * holds no error. */
int vx_bus_error_copy(vx_bus_error *dest, const vx_bus_error *src);
/* Hands src's strings to dest (overwritten unchecked) and empties src; a NULL dest frees src. */
int vx_bus_error_move(vx_bus_error *dest, vx_bus_error *src);
void vx_bus_error_free(vx_bus_error *e);

int vx_bus_error_is_set(const vx_bus_error *e);
/* Two NULL names are equal. */
int vx_bus_error_has_name(const vx_bus_error *e, const char *name);
/* 1 when e's name is one of the names before the NULL. */
int vx_bus_error_has_names_sentinel(const vx_bus_error *e, ...) __attribute__((sentinel));
/* The positive errno e's name maps to (EIO for a name found nowhere); 0 for an empty e. */
int vx_bus_error_get_errno(const vx_bus_error *e);

/* Names the error after errno abs(error), with the C library's text as message; returns -abs(error),
 * 0 for 0 (e untouched), -EINVAL for an e that is not empty. */
int vx_bus_error_set_errno(vx_bus_error *e, int error);
/* The same with a formatted message; "%m" expands to the text of abs(error), and errno is kept. */
int vx_bus_error_set_errnof(vx_bus_error *e, int error, const char *format, ...) __attribute__((format(printf, 3, 4)));
int vx_bus_error_set_errnofv(vx_bus_error *e, int error, const char *format, va_list ap)
        __attribute__((format(printf, 3, 0)));

/* Registers a map searched, in registration order, before the compiled-in ones; the map must stay
 * valid for the rest of the process. 1 added, 0 registered already, -EINVAL for a malformed map,
 * -ENOMEM. Not to be called while other threads convert error names. */
int vx_bus_error_add_map(const BusErrorMap *map);

#ifdef __cplusplus
}
#endif
