// JSON for the system's own kinds of data: dispatch callbacks and builders for blobs, addresses,
// device numbers, interface indexes, log levels, user names, paths, process references,
// environment blocks and open descriptors; and the log call of every dispatch message.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "log.h"
#include "pidref.h"
#include "vexmora/vx-json.h"

#ifdef __cplusplus
extern "C" {
#endif

// Logs format about variant (with its document name, line and column in front, and as the
// CONFIG_FILE, CONFIG_LINE and CONFIG_COLUMN fields, where known) and returns -ERRNO_VALUE(error).
int json_log_internal(vx_json_variant *variant, int level, int error, const char *file, int line, const char *func,
                      const char *format, ...) _printf_(7, 8);

// A device number as {"major": M, "minor": N}; 0 gives null.
int json_variant_new_devnum(vx_json_variant **ret, dev_t dev);
// {"pid": P, "pidfdId": I, "bootId": B} with the last two where known; NULL or unset gives null.
// Returns 0, or the error of reading the pidfd's id (other than its being unsupported or missing)
// or of reading the boot id.
int json_variant_new_pidref(vx_json_variant **ret, PidRef *pidref);
// What fd (or AT_FDCWD) is: its path, stat data, mount id and file handle.
int json_variant_new_fd_info(vx_json_variant **ret, int fd);
// Decode the string v into the iovec's new base and length; a NULL iovec only checks the text.
int json_variant_unbase64_iovec(vx_json_variant *v, struct iovec *iovec);
int json_variant_unhex_iovec(vx_json_variant *v, struct iovec *iovec);

// Dispatch callbacks, of the vx_json_dispatch_callback form. Range errors give -EINVAL.
int json_dispatch_unbase64_iovec(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                 void *userdata);
int json_dispatch_byte_array_iovec(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                   void *userdata);
int json_dispatch_in_addr(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int json_dispatch_devnum(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int json_dispatch_ifindex(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int json_dispatch_log_level(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int json_dispatch_const_user_group_name(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                        void *userdata);
int json_dispatch_user_group_name(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                  void *userdata);
int json_dispatch_path(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int json_dispatch_strv_environment(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                   void *userdata);
// A PID, a numeric string or a process-reference object. With VX_JSON_STRICT a reference that
// can't be verified (another boot: -ESRCH; a different pidfd id: -ESRCH) fails; otherwise it is
// taken as it can be (another boot gives a remote reference).
int json_dispatch_pidref(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);

#ifdef __cplusplus
}

// The level of a dispatch message under flags.
static inline int json_dispatch_level(vx_json_dispatch_flags flags) {
        if (!(flags & VX_JSON_LOG) || (flags & VX_JSON_DEBUG))
                return LOG_DEBUG;
        return flags & (VX_JSON_PERMISSIVE | VX_JSON_WARNING) ? LOG_WARNING : LOG_ERR;
}

// Formats nothing when the level is filtered out.
#define json_log_full(variant, level, error, ...)                                                                      \
        ({                                                                                                             \
                int _jlevel = (level), _jerror = (error);                                                              \
                (log_get_max_level() >= LOG_PRI(_jlevel))                                                              \
                        ? json_log_internal(variant, _jlevel, _jerror, PROJECT_FILE, __LINE__, __func__, __VA_ARGS__)  \
                        : -ERRNO_VALUE(_jerror);                                                                       \
        })
#define json_log(variant, flags, error, ...) json_log_full(variant, json_dispatch_level(flags), error, __VA_ARGS__)

// The name a dispatch message gives a field: callbacks may be called without one.
static inline const char *json_field_name(const char *name) {
        return name ?: "n/a";
}

// The body of the callbacks that store a copy of the string read_const, a callback of the borrowing
// kind, hands out.
int json_dispatch_copied_string(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                void *userdata, vx_json_dispatch_callback read_const);

// The body of the integer callbacks that store a value of their own for null: read, a callback that
// fills a V, gives the number or its error, and a number that valid refuses fails with -EINVAL and
// "JSON field '<name>' is <problem>.".
template <class V, class T, class Valid>
int json_dispatch_nullable_integer(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                   void *userdata, T null_value, vx_json_dispatch_callback read, Valid valid,
                                   const char *problem) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        T *dest = static_cast<T *>(userdata);
        if (vx_json_variant_is_null(variant)) {
                *dest = null_value;
                return 0;
        }
        V v{};
        if (int r = read(name, variant, flags, &v); r < 0)
                return r;
        if (!valid(v))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is %s.",
                                json_field_name(name), problem);
        *dest = static_cast<T>(v);
        return 0;
}
#endif
