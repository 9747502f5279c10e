// JSON for the system's own kinds of data: blobs, addresses, device numbers, interface indexes,
// log levels, user names, paths, process references, environment blocks and open descriptors.
#include "json-util.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "env-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "iovec-util.h"
#include "mountpoint-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "vexmora/vx-id128.h"

namespace {

int log_oom_json(vx_json_dispatch_flags flags) {
        return log_oom_internal(json_dispatch_level(flags), PROJECT_FILE, __LINE__, __func__);
}

// Replaces the iovec's buffer with base/size, which it then owns.
void iovec_replace(struct iovec *iov, void *base, size_t size) {
        free(iov->iov_base);
        iov->iov_base = base;
        iov->iov_len = size;
}

} // namespace

int json_variant_new_devnum(vx_json_variant **ret, dev_t dev) {
        assert_return(ret, -EINVAL);
        if (dev == 0)
                return vx_json_variant_new_null(ret);
        return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "major", VX_JSON_BUILD_UNSIGNED,
                             static_cast<uint64_t>(major(dev)), VX_JSON_BUILD_PAIR, "minor", VX_JSON_BUILD_UNSIGNED,
                             static_cast<uint64_t>(minor(dev)), VX_JSON_BUILD_OBJECT_END);
}

int json_variant_new_pidref(vx_json_variant **ret, PidRef *pidref) {
        assert_return(ret, -EINVAL);
        if (!pidref || pidref->pid <= 0)
                return vx_json_variant_new_null(ret);

        vx_id128_t boot_id = VX_ID128_NULL;
        if (pidref->fd != -EREMOTE) {
                int r = pidref_acquire_pidfd_id(pidref);
                if (r < 0 && !ERRNO_IS_NOT_SUPPORTED(r) && r != -ENOMEDIUM)
                        return r;
                if (pidref->pidfd_id > 0)
                        if (r = vx_id128_get_boot(&boot_id); r < 0)
                                return r;
        }

        return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "pid", VX_JSON_BUILD_INTEGER,
                             static_cast<int64_t>(pidref->pid), VX_JSON_BUILD_PAIR_INTEGER_NON_ZERO, "pidfdId",
                             static_cast<int64_t>(pidref->pidfd_id), VX_JSON_BUILD_PAIR_CONDITION,
                             static_cast<int>(!vx_id128_is_null(boot_id)), "bootId", VX_JSON_BUILD_ID128, &boot_id,
                             VX_JSON_BUILD_OBJECT_END);
}

namespace {

int new_stat(vx_json_variant **ret, const struct stat *st) {
        if (st->st_dev == 0 || st->st_mode == static_cast<mode_t>(-1))
                return vx_json_variant_new_null(ret);

        char mode[DECIMAL_STR_MAX(mode_t) + 2];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
        bool device = S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode);
        return vx_json_build(
                ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "dev", VX_JSON_BUILD_DEVNUM, st->st_dev,
                VX_JSON_BUILD_PAIR, "inode", VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(st->st_ino),
                VX_JSON_BUILD_PAIR_STRING_NON_EMPTY, "type", inode_type_to_string(st->st_mode), VX_JSON_BUILD_PAIR,
                "mode", VX_JSON_BUILD_STRING, mode, VX_JSON_BUILD_PAIR, "linkCount", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(st->st_nlink), VX_JSON_BUILD_PAIR, "uid", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(st->st_uid), VX_JSON_BUILD_PAIR, "gid", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(st->st_gid), VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(device), "rdev",
                VX_JSON_BUILD_DEVNUM, st->st_rdev, VX_JSON_BUILD_PAIR, "size", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(st->st_size), VX_JSON_BUILD_PAIR, "blockSize", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(st->st_blksize), VX_JSON_BUILD_PAIR, "blocks", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(st->st_blocks), VX_JSON_BUILD_OBJECT_END);
}

} // namespace

int json_variant_new_fd_info(vx_json_variant **ret, int fd) {
        assert_return(ret, -EINVAL);
        assert_message_se(fd >= 0 || fd == AT_FDCWD, "fd >= 0 || fd == AT_FDCWD");

        OwnedStr path;
        if (int r = fd_get_path(fd, path.put()); r < 0)
                return r;

        struct stat st;
        if (fstatat(fd, "", &st, AT_EMPTY_PATH) < 0)
                return -errno;
        OwnedJsonVariant stat_v;
        if (int r = new_stat(stat_v.put(), &st); r < 0)
                return r;

        OwnedHandle handle;
        int mnt_id = -1;
        if (int r = name_to_handle_at_try_fid(fd, "", handle.put(), &mnt_id, AT_EMPTY_PATH); r < 0) {
                if (is_name_to_handle_at_fatal_error(r))
                        return r;
                mnt_id = -1;
        }
        OwnedJsonVariant handle_v;
        if (handle) {
                if (int r = vx_json_build(handle_v.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "type",
                                          VX_JSON_BUILD_INTEGER, static_cast<int64_t>(handle->handle_type),
                                          VX_JSON_BUILD_PAIR, "handle", VX_JSON_BUILD_BASE64, handle->f_handle,
                                          static_cast<size_t>(handle->handle_bytes), VX_JSON_BUILD_OBJECT_END);
                    r < 0)
                        return r;
        }

        return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_INTEGER_NON_NEGATIVE, "fd",
                             static_cast<int64_t>(fd == AT_FDCWD ? -1 : fd), VX_JSON_BUILD_PAIR, "path",
                             VX_JSON_BUILD_STRING, path.get(), VX_JSON_BUILD_PAIR, "stat", VX_JSON_BUILD_VARIANT,
                             stat_v.get(), VX_JSON_BUILD_PAIR_INTEGER_NON_NEGATIVE, "mountId",
                             static_cast<int64_t>(handle ? mnt_id : -1), VX_JSON_BUILD_PAIR, "fileHandle",
                             VX_JSON_BUILD_VARIANT, handle_v.get(), VX_JSON_BUILD_OBJECT_END);
}

int json_variant_unbase64_iovec(vx_json_variant *v, struct iovec *iovec) {
        void *p = nullptr;
        size_t n = 0;
        if (int r = vx_json_variant_unbase64(v, iovec ? &p : nullptr, iovec ? &n : nullptr); r < 0)
                return r;
        if (iovec)
                *iovec = iovec_make(p, n);
        return 0;
}

int json_variant_unhex_iovec(vx_json_variant *v, struct iovec *iovec) {
        void *p = nullptr;
        size_t n = 0;
        if (int r = vx_json_variant_unhex(v, iovec ? &p : nullptr, iovec ? &n : nullptr); r < 0)
                return r;
        if (iovec)
                *iovec = iovec_make(p, n);
        return 0;
}

int json_dispatch_unbase64_iovec(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                 void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        if (!vx_json_variant_is_string(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a string.",
                                json_field_name(name));
        void *p;
        size_t n;
        if (int r = vx_json_variant_unbase64(variant, &p, &n); r < 0)
                return json_log(variant, flags, r, "JSON field '%s' is not valid Base64 data.", json_field_name(name));
        iovec_replace(static_cast<struct iovec *>(userdata), p, n);
        return 0;
}

int json_dispatch_byte_array_iovec(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                   void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        if (!vx_json_variant_is_array(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array.",
                                json_field_name(name));

        size_t n = vx_json_variant_elements(variant);
        Owned<uint8_t, free> buffer{static_cast<uint8_t *>(malloc(n + 1))};
        if (!buffer)
                return log_oom_json(flags);
        for (size_t i = 0; i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(variant, i);
                if (!vx_json_variant_is_unsigned(e))
                        return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "Element %zu of JSON field '%s' is not an unsigned integer.", i,
                                        json_field_name(name));
                uint64_t b = vx_json_variant_unsigned(e);
                if (b > UINT8_MAX)
                        return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "Element %zu of JSON field '%s' is out of range 0%s255.", i,
                                        json_field_name(name), special_glyph(SPECIAL_GLYPH_ELLIPSIS));
                buffer.get()[i] = static_cast<uint8_t>(b);
        }
        buffer.get()[n] = 0;

        iovec_replace(static_cast<struct iovec *>(userdata), TAKE_PTR(buffer), n);
        return 0;
}

int json_dispatch_in_addr(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        struct iovec iov = {};
        if (int r = json_dispatch_byte_array_iovec(name, variant, flags, &iov); r < 0)
                return r;
        Owned<void, free> buffer{iov.iov_base};
        if (iov.iov_len != sizeof(struct in_addr))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is array of unexpected size.",
                                json_field_name(name));
        memcpy(userdata, iov.iov_base, sizeof(struct in_addr));
        return 0;
}

int json_dispatch_devnum(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        dev_t *dev = static_cast<dev_t *>(userdata);
        if (vx_json_variant_is_null(variant)) {
                *dev = 0;
                return 0;
        }

        struct {
                uint32_t major, minor;
        } data = {};
        static const vx_json_dispatch_field table[] = {
                {"major", _VX_JSON_VARIANT_TYPE_INVALID, vx_json_dispatch_uint32, offsetof(decltype(data), major),
                 VX_JSON_MANDATORY},
                {"minor", _VX_JSON_VARIANT_TYPE_INVALID, vx_json_dispatch_uint32, offsetof(decltype(data), minor),
                 VX_JSON_MANDATORY},
                {},
        };
        if (int r = vx_json_dispatch(variant, table, flags, &data); r < 0)
                return r;
        if (data.major > 0xFFFU || data.minor > 0xFFFFFU)
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not a valid device number.", json_field_name(name));
        *dev = makedev(data.major, data.minor);
        return 0;
}

int json_dispatch_ifindex(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        int32_t min = (flags & VX_JSON_RELAX) ? 0 : 1;
        return json_dispatch_nullable_integer<int32_t>(
                name, variant, flags, userdata, 0, vx_json_dispatch_int32, [&](int32_t i) { return i >= min; },
                "out of bounds for an interface index");
}

int json_dispatch_log_level(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return json_dispatch_nullable_integer<int32_t>(
                name, variant, flags, userdata, -1, vx_json_dispatch_int32,
                [](int32_t i) { return i >= 0 && i <= LOG_DEBUG; }, "not a valid log level");
}

int json_dispatch_const_user_group_name(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                        void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        const char **dest = static_cast<const char **>(userdata);
        if (vx_json_variant_is_null(variant)) {
                *dest = nullptr;
                return 0;
        }
        if (!vx_json_variant_is_string(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a string.",
                                json_field_name(name));
        const char *s = vx_json_variant_string(variant);
        if (!valid_user_group_name(s, (flags & VX_JSON_RELAX) ? VALID_USER_RELAX : ValidUserFlags(0)))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not a valid user/group name.", json_field_name(name));
        *dest = s;
        return 0;
}

int json_dispatch_user_group_name(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                  void *userdata) {
        return json_dispatch_copied_string(name, variant, flags, userdata, json_dispatch_const_user_group_name);
}

int json_dispatch_path(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        char **dest = static_cast<char **>(userdata);
        if (vx_json_variant_is_null(variant)) {
                free(*dest);
                *dest = nullptr;
                return 0;
        }
        if (!vx_json_variant_is_string(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a string.",
                                json_field_name(name));
        const char *s = vx_json_variant_string(variant);
        if ((flags & VX_JSON_STRICT) ? !path_is_normalized(s) : !path_is_valid_full(s, true))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not a normalized file system path.", json_field_name(name));
        if (s[0] != '/')
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not an absolute file system path.", json_field_name(name));
        if (free_and_strdup(dest, s) < 0)
                return log_oom_json(flags);
        return 0;
}

int json_dispatch_strv_environment(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                   void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        char ***dest = static_cast<char ***>(userdata);
        if (vx_json_variant_is_null(variant)) {
                *dest = strv_free(*dest);
                return 0;
        }
        if (!vx_json_variant_is_array(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array.",
                                json_field_name(name));

        OwnedStrv l;
        size_t n = vx_json_variant_elements(variant);
        for (size_t i = 0; i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(variant, i);
                if (!vx_json_variant_is_string(e))
                        return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' is not an array of strings.", json_field_name(name));
                const char *s = vx_json_variant_string(e);
                if (!env_assignment_is_valid(s))
                        return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' is not an array of environment variables.",
                                        json_field_name(name));
                if (strv_env_replace_strdup(inout(l), s) < 0)
                        return log_oom_json(flags);
        }

        strv_free(*dest);
        *dest = TAKE_PTR(l);
        return 0;
}

namespace {

struct PidRefData {
        uint64_t pid;
        uint64_t pidfd_id;
        vx_id128_t boot_id;
};

// The PID and what else the value says about the process.
int read_pidref(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, PidRefData *data) {
        if (vx_json_variant_is_unsigned(variant)) {
                data->pid = vx_json_variant_unsigned(variant);
                return 0;
        }
        if (vx_json_variant_is_integer(variant)) {
                data->pid = static_cast<uint64_t>(vx_json_variant_integer(variant));
                return 0;
        }
        if (vx_json_variant_is_string(variant)) {
                unsigned long long u;
                if (int r = safe_atollu_full(vx_json_variant_string(variant), 0, &u); r < 0)
                        return json_log(variant, flags, r, "JSON field '%s' is not a numeric PID.",
                                        json_field_name(name));
                data->pid = u;
                return 0;
        }
        if (vx_json_variant_is_object(variant)) {
                static const vx_json_dispatch_field table[] = {
                        {"pid", _VX_JSON_VARIANT_TYPE_INVALID, vx_json_dispatch_uint64, offsetof(PidRefData, pid),
                         VX_JSON_MANDATORY},
                        {"pidfdId", _VX_JSON_VARIANT_TYPE_INVALID, vx_json_dispatch_uint64,
                         offsetof(PidRefData, pidfd_id), 0},
                        {"bootId", VX_JSON_VARIANT_STRING, vx_json_dispatch_id128, offsetof(PidRefData, boot_id), 0},
                        {},
                };
                int r = vx_json_dispatch(variant, table, flags, data);
                return r < 0 ? r : 0;
        }
        return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                        "JSON field '%s' is neither a numeric PID nor a PID object.", json_field_name(name));
}

// Steps past reading the value: checks against this system, and the reference opened. On success
// *ret holds the new reference; nothing is held on failure.
int pidref_from_data(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, const PidRefData *data,
                     PidRef *ret) {
        bool strict = flags & VX_JSON_STRICT;
        int level = strict ? json_dispatch_level(flags) : LOG_DEBUG;
        pid_t pid = static_cast<pid_t>(data->pid);
        PidRef np = PIDREF_NULL;
        PidRefGuard guard{&np};

        if (!vx_id128_is_null(data->boot_id)) {
                vx_id128_t own;
                if (int r = vx_id128_get_boot(&own); r < 0) {
                        (void) json_log_full(variant, level, r,
                                             "Unable to get local boot ID to validate JSON field '%s': %m",
                                             json_field_name(name));
                        if (strict)
                                return r;
                } else if (!vx_id128_equal(own, data->boot_id)) {
                        (void) json_log_full(variant, level, 0, "JSON field '%s' refers to non-local PID%s.",
                                             json_field_name(name), strict ? "" : ", proceeding");
                        if (strict)
                                return -ESRCH;
                        *ret = PidRef{.pid = pid, .fd = -EREMOTE, .pidfd_id = data->pidfd_id};
                        return 0;
                }
        }

        if (int r = pidref_set_pid(&np, pid); r < 0) {
                (void) json_log_full(variant, level, r, "Unable to get fd for PID in JSON field '%s': %m",
                                     json_field_name(name));
                if (strict)
                        return r;
                *ret = PidRef{.pid = pid, .fd = -EBADF, .pidfd_id = data->pidfd_id};
                if (data->pidfd_id > 0)
                        (void) json_log_full(variant, LOG_DEBUG, 0,
                                             "Not validating PID inode number on JSON field '%s', because operating "
                                             "without pidfd.",
                                             json_field_name(name));
                return 0;
        }

        if (data->pidfd_id > 0) {
                int r = np.fd < 0 ? -ENOMEDIUM : pidref_acquire_pidfd_id(&np);
                if (r < 0 && !ERRNO_IS_NOT_SUPPORTED(r) && r != -ENOMEDIUM)
                        return json_log(variant, flags, r, "Unable to get pidfd ID to validate JSON field '%s': %m",
                                        json_field_name(name));
                if (r < 0) {
                        // Without an id of our own there is nothing to compare: keep the given one.
                        (void) json_log_full(variant, LOG_DEBUG, 0,
                                             "Not validating PID inode number on JSON field '%s', because operating "
                                             "without pidfd.",
                                             json_field_name(name));
                        np.pidfd_id = data->pidfd_id;
                } else if (np.pidfd_id != data->pidfd_id) {
                        (void) json_log_full(variant, level, 0,
                                             "JSON field '%s' references PID with non-matching inode number.",
                                             json_field_name(name));
                        if (strict)
                                return -ESRCH;
                }
        }

        *ret = np;
        guard.release();
        return 0;
}

} // namespace

int json_dispatch_pidref(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        PidRef *dest = static_cast<PidRef *>(userdata);

        if (vx_json_variant_is_null(variant)) {
                pidref_done(dest);
                return 0;
        }

        PidRefData data = {};
        if (int r = read_pidref(name, variant, flags, &data); r < 0)
                return r;

        if (data.pid == 0 && (flags & VX_JSON_RELAX) && data.pidfd_id == 0 && vx_id128_is_null(data.boot_id)) {
                pidref_done(dest);
                *dest = PidRef{.pid = INT_MIN, .fd = -EBADF, .pidfd_id = 0};
                return 0;
        }
        if (data.pid < 1 || data.pid > INT32_MAX)
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' does not contain a valid PID.", json_field_name(name));

        PidRef np = PIDREF_NULL;
        if (int r = pidref_from_data(name, variant, flags, &data, &np); r < 0)
                return r;
        pidref_done(dest);
        *dest = np;
        return 0;
}
