// The small files and links other programs read about a running unit without asking the manager: its
// invocation ID, and for the log daemon its maximum log level, extra log fields and log rate limit.
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "exec-context.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "label-util.h"
#include "log.h"
#include "manager.h"
#include "string-util.h"
#include "tmpfile-util.h"
#include "unit.h"
#include "vexmora/vx-path.h"

namespace {

constexpr const char *kStateDir = "/run/vexmora/units/";

// "/run/vexmora/units/<kind>:<id>", or NULL when memory runs out.
char *state_file_path(const Unit *u, const char *kind) {
        return strjoin(kStateDir, kind, ":", u->id);
}

int export_link(Unit *u, const char *kind, const char *target, const char *what) {
        OwnedStr p{state_file_path(u, kind)};
        if (!p)
                return log_oom_debug();
        if (int r = symlinkat_atomic_full(target, AT_FDCWD, p.get(), /* make_relative= */ false); r < 0)
                return log_unit_debug_errno(u, r, "Failed to create %s symlink %s: %m", what, p.get());
        return 0;
}

void unit_export_invocation_id(Unit *u) {
        if (u->exported_invocation_id || vx_id128_is_null(u->invocation_id))
                return;

        OwnedStr p;
        if (int r = unit_get_invocation_path(u, p.put()); r < 0) {
                log_unit_debug_errno(u, r, "Failed to get invocation path: %m");
                return;
        }
        if (int r = symlink_atomic_full_label(u->invocation_id_string, p.get(), /* make_relative= */ false); r < 0) {
                log_unit_debug_errno(u, r, "Failed to create invocation ID symlink %s: %m", p.get());
                return;
        }
        u->exported_invocation_id = true;
}

int write_extra_fields(int fd, const ExecContext *c) {
        size_t n = c->n_log_extra_fields;
        if (n > SIZE_MAX / 2)
                return -ENOMEM;
        Owned<uint64_t, free> sizes{malloc_array<uint64_t>(n)};
        Owned<struct iovec, free> iov{malloc_array<struct iovec>(n * 2)};
        if (!sizes || !iov)
                return -ENOMEM;

        for (size_t i = 0; i < n; i++) {
                sizes.get()[i] = htole64(c->log_extra_fields[i].iov_len);
                iov.get()[i * 2] = iovec{.iov_base = &sizes.get()[i], .iov_len = sizeof(uint64_t)};
                iov.get()[i * 2 + 1] = c->log_extra_fields[i];
        }

        // writev() takes at most IOV_MAX pieces: many fields go in several writes, whole records each.
        for (size_t at = 0; at < n * 2;) {
                size_t pieces = std::min<size_t>(n * 2 - at, IOV_MAX & ~1), bytes = 0;
                for (size_t i = at; i < at + pieces; i++)
                        bytes += iov.get()[i].iov_len;
                ssize_t k = writev(fd, iov.get() + at, static_cast<int>(pieces));
                if (k < 0)
                        return -errno;
                // A short write leaves a file the log daemon would read as truncated records.
                if (static_cast<size_t>(k) != bytes)
                        return -EIO;
                at += pieces;
        }
        return 0;
}

void unit_export_log_extra_fields(Unit *u, const ExecContext *c) {
        if (u->exported_log_extra_fields || c->n_log_extra_fields == 0)
                return;

        OwnedStr p{state_file_path(u, "log-extra-fields")};
        if (!p) {
                log_oom_debug();
                return;
        }
        OwnedStr pattern;
        if (int r = tempfn_xxxxxx(p.get(), nullptr, pattern.put()); r < 0) {
                log_unit_debug_errno(u, r, "Failed to create extra fields file %s: %m", p.get());
                return;
        }

        OwnedFd fd{mkostemp_safe(pattern.get())};
        if (fd.get() < 0) {
                log_unit_debug_errno(u, fd.get(), "Failed to create extra fields file %s: %m", p.get());
                return;
        }
        UnlinkingPath tmp{pattern.release()};

        if (int r = write_extra_fields(fd.get(), c); r < 0) {
                log_unit_debug_errno(u, r, "Failed to write extra fields: %m");
                return;
        }
        if (fchmod(fd.get(), 0644) < 0 || rename(tmp.get(), p.get()) < 0) {
                log_unit_debug_errno(u, errno, "Failed to rename extra fields file: %m");
                return;
        }
        free(tmp.release()); // it has the final name now
        u->exported_log_extra_fields = true;
}

void unit_export_log_ratelimit_interval(Unit *u, const ExecContext *c) {
        if (u->exported_log_ratelimit_interval || c->log_ratelimit.interval == 0)
                return;

        char buf[DECIMAL_STR_MAX(uint64_t)];
        (void) snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(c->log_ratelimit.interval));
        if (export_link(u, "log-rate-limit-interval", buf, "log rate limit interval") >= 0)
                u->exported_log_ratelimit_interval = true;
}

void unit_export_log_ratelimit_burst(Unit *u, const ExecContext *c) {
        if (u->exported_log_ratelimit_burst || c->log_ratelimit.burst == 0)
                return;

        char buf[DECIMAL_STR_MAX(unsigned)];
        (void) snprintf(buf, sizeof buf, "%u", c->log_ratelimit.burst);
        if (export_link(u, "log-rate-limit-burst", buf, "log rate limit burst") >= 0)
                u->exported_log_ratelimit_burst = true;
}

void unlink_state_file(const Unit *u, const char *kind) {
        OwnedStr p{state_file_path(u, kind)};
        if (p)
                (void) unlink(p.get());
}

} // namespace

int unit_get_invocation_path(Unit *u, char **ret) {
        assert_se(u);
        assert_se(ret);

        char *p;
        if (MANAGER_IS_SYSTEM(u->manager))
                p = strjoin(kStateDir, "invocation:", u->id);
        else {
                OwnedStr name{strjoin("vexmora/units/invocation:", u->id)};
                if (!name)
                        return -ENOMEM;
                if (int r = vx_path_lookup(VX_PATH_USER_RUN, name.get(), &p); r < 0)
                        return r;
        }
        if (!p)
                return -ENOMEM;
        *ret = p;
        return 0;
}

int unit_export_log_level_max(Unit *u, int log_level_max, bool overwrite) {
        assert_se(u);

        if ((u->exported_log_level_max && !overwrite) || log_level_max < 0)
                return 0;

        OwnedStr p{state_file_path(u, "log-level-max")};
        if (!p)
                return -ENOMEM;
        char buf[DECIMAL_STR_MAX(int)];
        (void) snprintf(buf, sizeof buf, "%d", log_level_max);
        if (int r = symlinkat_atomic_full(buf, AT_FDCWD, p.get(), /* make_relative= */ false); r < 0)
                return log_unit_debug_errno(u, r, "Failed to create maximum log level symlink %s: %m", p.get());

        u->exported_log_level_max = true;
        return 0;
}

int unit_set_debug_invocation(Unit *u, bool enabled) {
        assert_se(u);

        if (u->debug_invocation == enabled)
                return 0;
        u->debug_invocation = enabled;

        if (u->exported_log_level_max) {
                const ExecContext *c = unit_get_exec_context(u);
                int level = enabled ? LOG_DEBUG : c ? c->log_level_max : -1;
                if (int r = unit_export_log_level_max(u, level, /* overwrite= */ true); r < 0)
                        return r;
        }
        return 1;
}

void unit_export_state_files(Unit *u) {
        assert_se(u);

        if (!u->id || MANAGER_IS_TEST_RUN(u->manager))
                return;

        unit_export_invocation_id(u);

        if (!MANAGER_IS_SYSTEM(u->manager))
                return;
        const ExecContext *c = unit_get_exec_context(u);
        if (!c)
                return;

        // A unit already running with debug invocation publishes the level that flag stands for.
        int level = c->log_level_max >= 0 && u->debug_invocation ? LOG_DEBUG : c->log_level_max;
        (void) unit_export_log_level_max(u, level, /* overwrite= */ false);
        unit_export_log_extra_fields(u, c);
        unit_export_log_ratelimit_interval(u, c);
        unit_export_log_ratelimit_burst(u, c);
}

void unit_unlink_state_files(Unit *u) {
        assert_se(u);

        if (!u->id)
                return;

        if (u->exported_invocation_id) {
                OwnedStr p;
                if (unit_get_invocation_path(u, p.put()) >= 0) {
                        (void) unlink(p.get());
                        u->exported_invocation_id = false;
                }
        }

        if (!MANAGER_IS_SYSTEM(u->manager))
                return;

        if (u->exported_log_level_max) {
                unlink_state_file(u, "log-level-max");
                u->exported_log_level_max = false;
        }
        if (u->exported_log_extra_fields) {
                unlink_state_file(u, "log-extra-fields");
                u->exported_log_extra_fields = false;
        }
        if (u->exported_log_ratelimit_interval) {
                unlink_state_file(u, "log-rate-limit-interval");
                u->exported_log_ratelimit_interval = false;
        }
        if (u->exported_log_ratelimit_burst) {
                unlink_state_file(u, "log-rate-limit-burst");
                u->exported_log_ratelimit_burst = false;
        }
}
