// The taint words: probes of the host's file-system layout, clock, release, kernel and id maps.
#include "taint.h"

#include <errno.h>
#include <sys/utsname.h>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "clock-util.h"
#include "errno-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "manager.h"
#include "os-util.h"
#include "path-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// An unreadable link counts as tainted: the layout can't be what the manager expects.
bool link_points_elsewhere(const char *link, const char *relative, const char *absolute) {
        OwnedStr target;
        if (readlinkat_malloc(AT_FDCWD, link, target.put()) < 0)
                return true;
        // The link's own text is compared, not what it resolves to, so both usual spellings must
        // be listed: "usr/bin" and "/usr/bin" pass for /bin.
        return !path_equal(target.get(), relative) && !path_equal(target.get(), absolute);
}

bool overflow_id_not_nobody(const char *path) {
        OwnedStr line;
        // Unlike an unreadable link above, an unreadable file is no evidence of a taint.
        if (read_one_line_file(path, line.put()) < 0)
                return false;
        return !streq(line.get(), "65534");
}

bool kernel_is_old() {
        struct utsname u;
        if (uname(&u) < 0)
                return false;
        // Compares as versions, not as plain strings: "5.10" is newer than "5.4", though it sorts
        // first byte by byte.
        return strverscmp_improved(u.release, "5.4") < 0;
}

} // namespace

// Returns 1 when the range is short, 0 when it is not, or a negative errno when the map could not
// be loaded.
int short_uid_gid_range(UIDRangeUsernsMode mode) {
        assert(IN_SET(mode, UID_RANGE_USERNS_INSIDE, GID_RANGE_USERNS_INSIDE));
        OwnedUIDRange range;
        if (int r = uid_range_load_userns(nullptr, mode, range.put()); r < 0) {
                if (ERRNO_IS_NOT_SUPPORTED(r))
                        return 0;
                return log_debug_errno(r, "Failed to load uid_map or gid_map: %m");
        }
        return !uid_range_covers(range.get(), 0, 65535);
}

char **taint_strv(void) {
        // Each of the ten checks below adds at most one word, so a new check needs a larger array;
        // the zeroed tail ends the list.
        const char *words[10 + 1] = {}; // room for every word and the end
        size_t n = 0;

        if (link_points_elsewhere("/bin", "usr/bin", "/usr/bin"))
                words[n++] = "unmerged-usr";
        if (link_points_elsewhere("/var/run", "../run", "/run"))
                words[n++] = "var-run-bad";
        // The probes can fail with a negative value; comparing with 0 here, and with > 0 below,
        // keeps a failure from adding a word.
        if (cg_all_unified() == 0)
                words[n++] = "cgroupsv1";
        if (clock_is_localtime(nullptr) > 0)
                words[n++] = "local-hwclock";
        if (os_release_support_ended(nullptr, /* quiet= */ true, nullptr) > 0)
                words[n++] = "support-ended";
        if (kernel_is_old())
                words[n++] = "old-kernel";
        if (overflow_id_not_nobody("/proc/sys/kernel/overflowuid"))
                words[n++] = "overflowuid-not-65534";
        if (overflow_id_not_nobody("/proc/sys/kernel/overflowgid"))
                words[n++] = "overflowgid-not-65534";
        // Tested against 1 because a negative errno would also be true.
        if (short_uid_gid_range(UID_RANGE_USERNS_INSIDE) == 1)
                words[n++] = "short-uid-range";
        if (short_uid_gid_range(GID_RANGE_USERNS_INSIDE) == 1)
                words[n++] = "short-gid-range";

        // The array is local, so the caller gets a copy to free. With no taints that is an empty
        // list, while NULL means failure.
        return strv_copy(const_cast<char *const *>(words));
}

char *taint_string(void) {
        OwnedStrv words{taint_strv()};
        if (!words)
                return nullptr;
        return strv_join(words.get(), ":");
}

void log_taint_string(Manager *m) {
        assert(m);
        if (!MANAGER_IS_SYSTEM(m) || m->taint_logged)
                return;
        // Set before the probes run, so the message is tried once per manager, even if memory runs
        // out below.
        m->taint_logged = true;

        OwnedStr taint{taint_string()};
        if (!taint) {
                log_oom();
                return;
        }
        // An empty string means that no check added a word, unlike the NULL handled above.
        if (isempty(taint.get()))
                return;
        log_struct(LOG_NOTICE, LOG_MESSAGE("System is tainted: %s", taint.get()), "TAINT=%s", taint.get(),
                   LOG_MESSAGE_ID("50876a9db00f4c40bde1a2ad381c3a1b"));
}
