// Bus errors: setting, copying and freeing them, and the conversions between error names and errno.
#include "bus-error.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "errno-list.h"
#include "log.h"
#include "macro.h"
#include "string-util.h"

// The public header declares the map without its section, which only the definition can place.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wsection"
#endif

#define DBUS_ERROR(suffix) "org.freedesktop.DBus.Error." suffix

extern "C" BUS_ERROR_MAP_ELF_REGISTER const BusErrorMap bus_standard_errors[] = {
        // A generic failure is an I/O error to the caller, not a refusal of access.
        {DBUS_ERROR("Failed"), EIO},
        {DBUS_ERROR("NoMemory"), ENOMEM},
        {DBUS_ERROR("ServiceUnknown"), EHOSTUNREACH},
        {DBUS_ERROR("NameHasNoOwner"), ENXIO},
        {DBUS_ERROR("NoReply"), ETIMEDOUT},
        {DBUS_ERROR("IOError"), EIO},
        {DBUS_ERROR("BadAddress"), EADDRNOTAVAIL},
        {DBUS_ERROR("NotSupported"), EOPNOTSUPP},
        {DBUS_ERROR("LimitsExceeded"), ENOBUFS},
        {DBUS_ERROR("AccessDenied"), EACCES},
        {DBUS_ERROR("AuthFailed"), EACCES},
        {DBUS_ERROR("NoServer"), EHOSTDOWN},
        {DBUS_ERROR("Timeout"), ETIMEDOUT},
        {DBUS_ERROR("NoNetwork"), ENONET},
        {DBUS_ERROR("AddressInUse"), EADDRINUSE},
        {DBUS_ERROR("Disconnected"), ECONNRESET},
        {DBUS_ERROR("InvalidArgs"), EINVAL},
        {DBUS_ERROR("FileNotFound"), ENOENT},
        {DBUS_ERROR("FileExists"), EEXIST},
        {DBUS_ERROR("UnknownMethod"), EBADR},
        {DBUS_ERROR("UnknownObject"), EBADR},
        {DBUS_ERROR("UnknownInterface"), EBADR},
        {DBUS_ERROR("UnknownProperty"), EBADR},
        {DBUS_ERROR("PropertyReadOnly"), EROFS},
        {DBUS_ERROR("UnixProcessIdUnknown"), ESRCH},
        {DBUS_ERROR("InvalidSignature"), EINVAL},
        {DBUS_ERROR("InconsistentMessage"), EBADMSG},
        {DBUS_ERROR("TimedOut"), ETIMEDOUT},
        {DBUS_ERROR("MatchRuleNotFound"), ENOENT},
        {DBUS_ERROR("MatchRuleInvalid"), EINVAL},
        {DBUS_ERROR("InteractiveAuthorizationRequired"), EACCES},
        {DBUS_ERROR("InvalidFileContent"), EINVAL},
        {DBUS_ERROR("SELinuxSecurityContextUnknown"), ESRCH},
        {DBUS_ERROR("ObjectPathInUse"), EBUSY},
        BUS_ERROR_MAP_END,
};

// The linker's bounds of the section holding every compiled-in map.
extern "C" const BusErrorMap __start_VEXMORA_BUS_ERROR_MAP[];
extern "C" const BusErrorMap __stop_VEXMORA_BUS_ERROR_MAP[];

namespace {

constexpr vx_bus_error error_oom = {DBUS_ERROR("NoMemory"), "Out of memory", 0};
constexpr vx_bus_error error_failed = {DBUS_ERROR("Failed"), "Operation failed", 0};

struct ErrnoError {
        int error;
        vx_bus_error value;
};

constexpr ErrnoError errno_errors[] = {
        {ENOMEM, error_oom},
        {EPERM, {DBUS_ERROR("AccessDenied"), "Access denied", 0}},
        {EACCES, {DBUS_ERROR("AccessDenied"), "Access denied", 0}},
        {EINVAL, {DBUS_ERROR("InvalidArgs"), "Invalid argument", 0}},
        {ESRCH, {DBUS_ERROR("UnixProcessIdUnknown"), "No such process", 0}},
        {ENOENT, {DBUS_ERROR("FileNotFound"), "File not found", 0}},
        {EEXIST, {DBUS_ERROR("FileExists"), "File exists", 0}},
        {ETIME, {DBUS_ERROR("Timeout"), "Timed out", 0}},
        {ETIMEDOUT, {DBUS_ERROR("Timeout"), "Timed out", 0}},
        {EIO, {DBUS_ERROR("IOError"), "Input/output error", 0}},
        {ENETRESET, {DBUS_ERROR("Disconnected"), "Disconnected", 0}},
        {ECONNABORTED, {DBUS_ERROR("Disconnected"), "Disconnected", 0}},
        {ECONNRESET, {DBUS_ERROR("Disconnected"), "Disconnected", 0}},
        {EOPNOTSUPP, {DBUS_ERROR("NotSupported"), "Not supported", 0}},
        {EADDRNOTAVAIL, {DBUS_ERROR("BadAddress"), "Address not available", 0}},
        {ENOBUFS, {DBUS_ERROR("LimitsExceeded"), "Limits exceeded", 0}},
        {EADDRINUSE, {DBUS_ERROR("AddressInUse"), "Address in use", 0}},
        {EBADMSG, {DBUS_ERROR("InconsistentMessage"), "Inconsistent message", 0}},
};

// Registered at run time, NULL-terminated; grows only, as callers keep pointers into the maps.
const BusErrorMap **additional_error_maps = nullptr;

vx_bus_error errno_to_bus_error_const(int error) {
        for (const ErrnoError &row : errno_errors)
                if (row.error == error)
                        return row.value;
        return {};
}

// The code of name in one map, 0 when it is not there.
int map_lookup(const BusErrorMap *map, const char *name) {
        for (const BusErrorMap *m = map; m->name; m++)
                if (streq(m->name, name))
                        return m->code;
        return 0;
}

int bus_error_name_to_errno(const char *name) {
        assert_return(name, EINVAL);

        if (const char *p = startswith(name, "System.Error.")) {
                int r = errno_from_name(p);
                return r > 0 ? r : EIO;
        }

        if (additional_error_maps)
                for (const BusErrorMap **map = additional_error_maps; *map; map++)
                        if (int r = map_lookup(*map, name); r > 0)
                                return r;

        for (const BusErrorMap *m = __start_VEXMORA_BUS_ERROR_MAP; m < __stop_VEXMORA_BUS_ERROR_MAP;) {
                if (!m->name) {
                        // Maps lie back to back, each behind the previous one's end marker.
                        m = reinterpret_cast<const BusErrorMap *>(ALIGN_TO(reinterpret_cast<uintptr_t>(m + 1), 8));
                        continue;
                }
                if (streq(m->name, name))
                        return m->code;
                m++;
        }

        return EIO;
}

// Replaces e's message with the C library's text for error; keeps e as it is when that fails.
void bus_error_strerror(vx_bus_error *e, int error) {
        for (size_t k = 64;; k *= 2) {
                OwnedStr buf{static_cast<char *>(malloc(k))};
                if (!buf)
                        return;

                errno = 0;
                const char *x = strerror_r(error, buf.get(), k);
                if (errno == ERANGE || strlen(x) >= k - 1)
                        continue;
                if (errno != 0)
                        return;

                if (x == buf.get()) {
                        if (e->need_free <= 0) {
                                char *t = strdup(e->name);
                                if (!t)
                                        return;
                                e->name = t;
                                e->need_free = 1;
                        } else
                                free(const_cast<char *>(e->message));
                        e->message = TAKE_PTR(buf);
                        return;
                }

                if (e->need_free > 0) {
                        char *t = strdup(x);
                        if (!t)
                                return;
                        free(const_cast<char *>(e->message));
                        e->message = t;
                } else
                        e->message = x;
                return;
        }
}

// The name for abs(error): a constant error, or "System.Error." and its symbolic name. -ENOMEM
// leaves e holding the out-of-memory error.
int set_errno_name(vx_bus_error *e, int error) {
        if (vx_bus_error c = errno_to_bus_error_const(error); c.name) {
                *e = c;
                return 0;
        }
        const char *name = errno_to_name(error);
        if (!name) {
                *e = error_failed;
                return 0;
        }
        char *n = strjoin("System.Error.", name);
        if (!n) {
                *e = error_oom;
                return -ENOMEM;
        }
        *e = {n, nullptr, 1};
        return 0;
}

bool map_ok(const BusErrorMap *map) {
        for (; map->name; map++)
                if (map->code <= 0)
                        return false;
        return map->code == BUS_ERROR_MAP_END_CODE;
}

} // namespace

bool bus_error_is_dirty(const vx_bus_error *e) {
        return e && (e->name || e->message || e->need_free != 0);
}

void vx_bus_error_free(vx_bus_error *e) {
        if (!e)
                return;
        if (e->need_free > 0) {
                free(const_cast<char *>(e->name));
                free(const_cast<char *>(e->message));
        }
        *e = {};
}

int vx_bus_error_set(vx_bus_error *e, const char *name, const char *message) {
        if (!name)
                return 0;
        if (e) {
                assert_return(!bus_error_is_dirty(e), -EINVAL);
                char *n = strdup(name);
                if (!n) {
                        *e = error_oom;
                        return -ENOMEM;
                }
                *e = {n, message ? strdup(message) : nullptr, 1};
        }
        return -bus_error_name_to_errno(name);
}

int vx_bus_error_setfv(vx_bus_error *e, const char *name, const char *format, va_list ap) {
        if (!name)
                return 0;
        if (e) {
                assert_return(!bus_error_is_dirty(e), -EINVAL);
                char *n = strdup(name);
                if (!n) {
                        *e = error_oom;
                        return -ENOMEM;
                }
                char *m = nullptr;
                if (format && vasprintf(&m, format, ap) < 0)
                        m = nullptr;
                *e = {n, m, 1};
        }
        return -bus_error_name_to_errno(name);
}

int vx_bus_error_setf(vx_bus_error *e, const char *name, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = vx_bus_error_setfv(e, name, format, ap);
        va_end(ap);
        return r;
}

int vx_bus_error_set_const(vx_bus_error *e, const char *name, const char *message) {
        if (!name)
                return 0;
        if (e) {
                assert_return(!bus_error_is_dirty(e), -EINVAL);
                *e = {name, message, 0};
        }
        return -bus_error_name_to_errno(name);
}

int vx_bus_error_copy(vx_bus_error *dest, const vx_bus_error *src) {
        if (!vx_bus_error_is_set(src))
                return 0;
        if (dest) {
                assert_return(!bus_error_is_dirty(dest), -EINVAL);
                if (src->need_free == 0)
                        *dest = *src;
                else {
                        char *n = strdup(src->name);
                        if (!n) {
                                *dest = error_oom;
                                return -ENOMEM;
                        }
                        *dest = {n, src->message ? strdup(src->message) : nullptr, 1};
                }
        }
        return -bus_error_name_to_errno(src->name);
}

int vx_bus_error_move(vx_bus_error *dest, vx_bus_error *src) {
        if (!vx_bus_error_is_set(src)) {
                if (dest)
                        *dest = {};
                return 0;
        }
        int r = -bus_error_name_to_errno(src->name);
        if (dest) {
                *dest = *src;
                *src = {};
        } else
                vx_bus_error_free(src);
        return r;
}

int vx_bus_error_is_set(const vx_bus_error *e) {
        return e && e->name;
}

int vx_bus_error_has_name(const vx_bus_error *e, const char *name) {
        if (!e)
                return 0;
        return streq_ptr(e->name, name);
}

int vx_bus_error_has_names_sentinel(const vx_bus_error *e, ...) {
        if (!e || !e->name)
                return 0;
        va_list ap;
        va_start(ap, e);
        int found = 0;
        for (const char *n; !found && (n = va_arg(ap, const char *));)
                found = streq(e->name, n);
        va_end(ap);
        return found;
}

int vx_bus_error_get_errno(const vx_bus_error *e) {
        if (!e || !e->name)
                return 0;
        return bus_error_name_to_errno(e->name);
}

int vx_bus_error_set_errno(vx_bus_error *e, int error) {
        error = abs(error);
        if (!e || error == 0)
                return -error;
        assert_return(!bus_error_is_dirty(e), -EINVAL);

        if (set_errno_name(e, error) < 0)
                return -error;
        bus_error_strerror(e, error);
        return -error;
}

int vx_bus_error_set_errnofv(vx_bus_error *e, int error, const char *format, va_list ap) {
        PROTECT_ERRNO;

        error = abs(error);
        if (!e || error == 0)
                return -error;
        assert_return(!bus_error_is_dirty(e), -EINVAL);

        if (int r = set_errno_name(e, error); r < 0)
                return r;

        if (format) {
                char *m = nullptr;
                errno = error;
                if (vasprintf(&m, format, ap) >= 0) {
                        OwnedStr message{m};
                        if (e->need_free > 0) {
                                free(const_cast<char *>(e->message));
                                e->message = TAKE_PTR(message);
                                return -error;
                        }
                        // The constant message is dropped, not freed; the name becomes the error's own.
                        if (char *n = strdup(e->name)) {
                                *e = {n, TAKE_PTR(message), 1};
                                return -error;
                        }
                }
        }

        bus_error_strerror(e, error);
        return -error;
}

int vx_bus_error_set_errnof(vx_bus_error *e, int error, const char *format, ...) {
        if (!e || error == 0)
                return -abs(error);
        assert_return(!bus_error_is_dirty(e), -EINVAL);
        if (!format)
                return vx_bus_error_set_errno(e, error);

        va_list ap;
        va_start(ap, format);
        int r = vx_bus_error_set_errnofv(e, error, format, ap);
        va_end(ap);
        return r;
}

int vx_bus_error_add_map(const BusErrorMap *map) {
        assert_return(map, -EINVAL);
        assert_return(map_ok(map), -EINVAL);

        size_t n = 0;
        if (additional_error_maps)
                for (; additional_error_maps[n]; n++)
                        if (additional_error_maps[n] == map)
                                return 0;

        auto maps = static_cast<const BusErrorMap **>(reallocarray(additional_error_maps, n + 2, sizeof(map)));
        if (!maps)
                return -ENOMEM;
        maps[n] = map;
        maps[n + 1] = nullptr;
        additional_error_maps = maps;
        return 1;
}

const char *_bus_error_message(const vx_bus_error *e, int error, char *buf) {
        if (e && streq_ptr(e->name, DBUS_ERROR("AccessDenied")))
                return "Access denied";
        if (e && e->message)
                return e->message;
        return strerror_r(abs(error), buf, 1024);
}
