// Linux capabilities of the calling process: the kernel's highest capability, the five capability sets
// and the order in which they can all be applied.
#include "capability-util.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>

#include "alloc-util.h"
#include "cap-list.h"
#include "fileio.h"
#include "log.h"
#include "parse-util.h"
#include "user-util.h"

namespace {

bool capability_in_bounding_set(int cap) {
        return prctl(PR_CAPBSET_READ, static_cast<unsigned long>(cap), 0, 0, 0) > 0;
}

int probe_last_cap() {
        int c = 40;
        if (prctl(PR_CAPBSET_READ, static_cast<unsigned long>(c), 0, 0, 0) >= 0) {
                while (c < CAP_LIMIT && prctl(PR_CAPBSET_READ, static_cast<unsigned long>(c + 1), 0, 0, 0) >= 0)
                        c++;
                return c;
        }
        for (c = 39; c > 0; c--)
                if (prctl(PR_CAPBSET_READ, static_cast<unsigned long>(c), 0, 0, 0) >= 0)
                        return c;
        return 0;
}

int set_flag(cap_t caps, cap_flag_t flag, int cap, bool value) {
        cap_value_t v = cap;
        if (cap_set_flag(caps, flag, 1, &v, value ? CAP_SET : CAP_CLEAR) < 0)
                return -errno;
        return 0;
}

// The flag's value, or -errno (-EINVAL for a capability libcap does not know).
int get_flag(cap_t caps, cap_flag_t flag, int cap) {
        cap_flag_value_t fv = CAP_CLEAR;
        if (cap_get_flag(caps, cap, flag, &fv) < 0)
                return -errno;
        return fv == CAP_SET;
}

bool bit_set(uint64_t set, int cap) {
        return set & (UINT64_C(1) << cap);
}

} // namespace

int cap_last_cap(void) {
        static std::atomic<int> cached{INT_MAX};

        int c = cached.load();
        if (c != INT_MAX)
                return c;

        OwnedStr content;
        int r = read_one_line_file("/proc/sys/kernel/cap_last_cap", content.put());
        if (r < 0)
                log_debug_errno(r, "Failed to read /proc/sys/kernel/cap_last_cap, ignoring: %m");
        else if (r = safe_atoi(content.get(), &c); r < 0)
                log_debug_errno(r, "Failed to parse /proc/sys/kernel/cap_last_cap, ignoring: %m");
        else if (c > CAP_LIMIT)
                c = CAP_LIMIT;
        if (r < 0)
                c = probe_last_cap();

        cached.store(c);
        return c;
}

int have_effective_cap(int cap) {
        OwnedCap caps{cap_get_proc()};
        if (!caps)
                return -errno;
        return get_flag(caps.get(), CAP_EFFECTIVE, cap);
}

int change_capability(int cap, bool value) {
        OwnedCap caps{cap_get_proc()};
        if (!caps)
                return -errno;

        for (cap_flag_t flag : {CAP_INHERITABLE, CAP_PERMITTED, CAP_EFFECTIVE})
                if (int r = set_flag(caps.get(), flag, cap, value); r < 0)
                        return r;
        if (cap_set_proc(caps.get()) < 0)
                return -errno;
        return 0;
}

int keep_capability(int cap) {
        return change_capability(cap, true);
}

int drop_capability(int cap) {
        return change_capability(cap, false);
}

int capability_update_inherited_set(cap_t caps, uint64_t set) {
        int last = cap_last_cap();
        for (int cap = 0; cap <= last; cap++)
                if (int r = set_flag(caps, CAP_INHERITABLE, cap, bit_set(set, cap)); r < 0)
                        return r;
        return 0;
}

bool ambient_capabilities_supported(void) {
        static int cached = -1;

        if (cached < 0)
                cached = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_KILL, 0, 0) >= 0 ||
                         !IN_SET(errno, EINVAL, EOPNOTSUPP, ENOSYS);
        return cached;
}

int capability_get_ambient(uint64_t *ret) {
        if (!ambient_capabilities_supported()) {
                *ret = 0;
                return 0;
        }

        uint64_t set = 0;
        int last = cap_last_cap();
        for (int cap = 0; cap <= last; cap++) {
                int r = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, static_cast<unsigned long>(cap), 0, 0);
                if (r < 0)
                        return -errno;
                if (r > 0)
                        set |= UINT64_C(1) << cap;
        }
        *ret = set;
        return 1;
}

int capability_ambient_set_apply(uint64_t set, bool also_inherit) {
        int last = cap_last_cap();

        for (int cap = 0; cap <= last && set != 0; cap++)
                if (bit_set(set, cap) && !capability_in_bounding_set(cap)) {
                        char buf[8];
                        log_debug("Ambient capability %s requested but missing from bounding set, suppressing "
                                  "automatically.",
                                  capability_to_string(cap, buf));
                        set &= ~(UINT64_C(1) << cap);
                }

        if (!ambient_capabilities_supported())
                return set & all_capabilities() ? -EOPNOTSUPP : 0;

        if (also_inherit) {
                // The kernel raises an ambient capability only when it is inheritable and permitted.
                OwnedCap caps{cap_get_proc()};
                if (!caps)
                        return -errno;
                if (int r = capability_update_inherited_set(caps.get(), set); r < 0)
                        return r;
                if (cap_set_proc(caps.get()) < 0)
                        return -errno;
        }

        for (int cap = 0; cap <= last; cap++) {
                if (bit_set(set, cap)) {
                        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, static_cast<unsigned long>(cap), 0, 0) < 0)
                                return -errno;
                        continue;
                }
                int r = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, static_cast<unsigned long>(cap), 0, 0);
                if (r < 0)
                        return -errno;
                if (r > 0 && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, static_cast<unsigned long>(cap), 0, 0) < 0)
                        return -errno;
        }
        return 0;
}

int capability_gain_cap_setpcap(cap_t *ret_before) {
        OwnedCap caps{cap_get_proc()};
        if (!caps)
                return -errno;

        int r = get_flag(caps.get(), CAP_EFFECTIVE, CAP_SETPCAP);
        if (r < 0)
                return r;
        if (r == 0) {
                OwnedCap raised{cap_dup(caps.get())};
                if (!raised)
                        return -errno;
                if (r = set_flag(raised.get(), CAP_EFFECTIVE, CAP_SETPCAP, true); r < 0)
                        return r;
                // Without CAP_SETPCAP in the permitted set this fails; the drops that need it fail later.
                if (cap_set_proc(raised.get()) < 0)
                        log_debug_errno(errno, "Can't acquire effective CAP_SETPCAP bit, ignoring: %m");
        }

        if (ret_before)
                *ret_before = TAKE_PTR(caps);
        return 0;
}

int capability_bounding_set_drop(uint64_t keep, bool right_now) {
        OwnedCap before;
        if (int r = capability_gain_cap_setpcap(before.put()); r < 0)
                return r;

        OwnedCap after{cap_dup(before.get())};
        if (!after)
                return -errno;

        int r = 0, last = cap_last_cap();
        for (int cap = 0; cap <= last; cap++) {
                if (bit_set(keep, cap))
                        continue;

                if (prctl(PR_CAPBSET_DROP, static_cast<unsigned long>(cap), 0, 0, 0) < 0) {
                        int e = errno;
                        // A capability that is gone already needs no dropping.
                        if (prctl(PR_CAPBSET_READ, static_cast<unsigned long>(cap), 0, 0, 0) != 0) {
                                r = -e;
                                break;
                        }
                }

                r = set_flag(after.get(), CAP_INHERITABLE, cap, false);
                if (r >= 0 && right_now) {
                        r = set_flag(after.get(), CAP_PERMITTED, cap, false);
                        if (r >= 0)
                                r = set_flag(after.get(), CAP_EFFECTIVE, cap, false);
                }
                if (r < 0)
                        break;
        }

        if (cap_set_proc(after.get()) < 0 && cap_compare(before.get(), after.get()) != 0)
                r = -errno;
        return r;
}

int capability_bounding_set_drop_usermode(uint64_t keep) {
        for (const char *path :
             {"/proc/sys/kernel/usermodehelper/inheritable", "/proc/sys/kernel/usermodehelper/bset"}) {
                OwnedStr line;
                if (int r = read_one_line_file(path, line.put()); r < 0)
                        return r;

                unsigned lo, hi;
                if (sscanf(line.get(), "%u %u", &lo, &hi) != 2)
                        return -EIO;

                uint64_t mask = static_cast<uint64_t>(hi) << 32 | lo;
                if ((mask & ~keep) == 0)
                        continue;

                mask &= keep;
                if (int r = write_string_filef(path, WRITE_STRING_FILE_UNBUFFERED, "%u %u", static_cast<unsigned>(mask),
                                               static_cast<unsigned>(mask >> 32));
                    r < 0)
                        return r;
        }
        return 0;
}

bool capability_quintet_mangle(CapabilityQuintet *q) {
        bool ambient_set = q->ambient != UINT64_MAX;
        uint64_t combined = q->effective | q->bounding | q->inheritable | q->permitted | (ambient_set ? q->ambient : 0);
        uint64_t drop = 0;

        int last = cap_last_cap();
        for (int cap = 0; cap <= last; cap++)
                if (bit_set(combined, cap) && prctl(PR_CAPBSET_READ, static_cast<unsigned long>(cap), 0, 0, 0) < 1) {
                        char buf[8];
                        log_debug("Not in the current bounding set: %s", capability_to_string(cap, buf));
                        drop |= UINT64_C(1) << cap;
                }

        q->effective &= ~drop;
        q->bounding &= ~drop;
        q->inheritable &= ~drop;
        q->permitted &= ~drop;
        if (ambient_set)
                q->ambient &= ~drop;
        return drop != 0;
}

namespace {

// Raises in caps what an ambient set needs besides itself: the inheritable and permitted flags.
int prepare_ambient(cap_t caps, uint64_t ambient) {
        bool changed = false;
        int last = cap_last_cap();
        for (int cap = 0; cap <= last; cap++) {
                if (!bit_set(ambient, cap))
                        continue;
                for (cap_flag_t flag : {CAP_INHERITABLE, CAP_PERMITTED}) {
                        int r = get_flag(caps, flag, cap);
                        if (r < 0)
                                return r;
                        if (r > 0)
                                continue;
                        if (r = set_flag(caps, flag, cap, true); r < 0)
                                return r;
                        changed = true;
                }
        }
        if (changed && cap_set_proc(caps) < 0)
                return -errno;
        return 0;
}

// Brings the set fields among inheritable, permitted and effective into caps. Returns whether anything
// changed, or -errno.
int update_sets(cap_t caps, const CapabilityQuintet *q) {
        const struct {
                cap_flag_t flag;
                uint64_t want;
                bool skip_rest; // libcap not knowing the capability ends its turn
        } sets[] = {
                {CAP_INHERITABLE, q->inheritable, true},
                {CAP_PERMITTED, q->permitted, true},
                {CAP_EFFECTIVE, q->effective, false},
        };

        bool changed = false;
        int last = cap_last_cap();
        for (int cap = 0; cap <= last; cap++)
                for (const auto &s : sets) {
                        if (s.want == UINT64_MAX)
                                continue;
                        int r = get_flag(caps, s.flag, cap);
                        if (r == -EINVAL) {
                                if (s.skip_rest)
                                        break;
                                continue;
                        }
                        if (r < 0)
                                return r;
                        if (r == bit_set(s.want, cap))
                                continue;
                        if (r = set_flag(caps, s.flag, cap, bit_set(s.want, cap)); r < 0)
                                return r;
                        changed = true;
                }
        return changed;
}

} // namespace

int capability_quintet_enforce(const CapabilityQuintet *q) {
        OwnedCap caps;

        if (q->ambient != UINT64_MAX) {
                caps.reset(cap_get_proc());
                if (!caps)
                        return -errno;
                if (int r = prepare_ambient(caps.get(), q->ambient); r < 0)
                        return r;
                if (int r = capability_ambient_set_apply(q->ambient, false); r < 0)
                        return r;
        }

        OwnedCap with_setpcap;
        if (q->inheritable != UINT64_MAX || q->permitted != UINT64_MAX || q->effective != UINT64_MAX) {
                if (!caps) {
                        caps.reset(cap_get_proc());
                        if (!caps)
                                return -errno;
                }
                int r = update_sets(caps.get(), q);
                if (r < 0)
                        return r;
                if (r > 0) {
                        // The bounding set can only shrink while CAP_SETPCAP is effective: keep it until then.
                        if (q->bounding != UINT64_MAX) {
                                with_setpcap.reset(cap_dup(caps.get()));
                                if (!with_setpcap)
                                        return -errno;
                                for (cap_flag_t flag : {CAP_PERMITTED, CAP_EFFECTIVE})
                                        if (r = set_flag(with_setpcap.get(), flag, CAP_SETPCAP, true); r < 0)
                                                return r;
                                if (cap_compare(with_setpcap.get(), caps.get()) == 0)
                                        with_setpcap.reset();
                        }
                        if (cap_set_proc(with_setpcap ? with_setpcap.get() : caps.get()) < 0)
                                return -errno;
                }
        }

        if (q->bounding != UINT64_MAX)
                if (int r = capability_bounding_set_drop(q->bounding, false); r < 0)
                        return r;

        if (with_setpcap && cap_set_proc(caps.get()) < 0)
                return -errno;
        return 0;
}

int drop_privileges(uid_t uid, gid_t gid, uint64_t keep_capabilities) {
        if (setresgid(gid, gid, gid) < 0)
                return log_error_errno(errno, "Failed to change group ID: %m");

        if (int r = maybe_setgroups(0, nullptr); r < 0)
                return log_error_errno(r, "Failed to drop auxiliary groups list: %m");

        // Without this the kernel clears the permitted set as we leave root.
        if (prctl(PR_SET_KEEPCAPS, 1) < 0)
                return log_error_errno(errno, "Failed to enable keep capabilities flag: %m");

        if (setresuid(uid, uid, uid) < 0)
                return log_error_errno(errno, "Failed to change user ID: %m");

        if (prctl(PR_SET_KEEPCAPS, 0) < 0)
                return log_error_errno(errno, "Failed to disable keep capabilities flag: %m");

        if (int r = capability_bounding_set_drop(keep_capabilities, true); r < 0)
                return log_error_errno(r, "Failed to drop capabilities: %m");

        if (keep_capabilities == 0)
                return 0;

        OwnedCap caps{cap_init()};
        if (!caps)
                return log_oom();

        cap_value_t kept[CAP_LIMIT + 1];
        int n = 0, last = cap_last_cap();
        for (int cap = 0; cap <= last; cap++)
                if (bit_set(keep_capabilities, cap))
                        kept[n++] = cap;

        if (cap_set_flag(caps.get(), CAP_EFFECTIVE, n, kept, CAP_SET) < 0 ||
            cap_set_flag(caps.get(), CAP_PERMITTED, n, kept, CAP_SET) < 0)
                return log_error_errno(errno, "Failed to enable capabilities bits: %m");

        if (cap_set_proc(caps.get()) < 0)
                return log_error_errno(errno, "Failed to increase capabilities: %m");
        return 0;
}
