// cgroup set-up: creating, attaching, migrating, trimming, delegating, enabling controllers, the
// legacy release agent, the layout wanted at boot and the weights of unit settings.
#include "cgroup-setup.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "alloc-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "mkdir.h"
#include "parse-util.h"
#include "path-util.h"
#include "proc-cmdline.h"
#include "process-util.h"
#include "recurse-dir.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"

namespace {

// The named v1 hierarchy that follows ours on the hybrid layout with cgroup2 at "unified".
constexpr const char *compat_controller = "name=vexmora";

// Whether an operation in controller's hierarchy is to be repeated in the compatibility hierarchy:
// 1 or 0, or the layout error.
int needs_compat(const char *controller) {
        int r = cg_hybrid_unified();
        if (r <= 0)
                return r;
        return streq(controller, VEXMORA_CGROUP_CONTROLLER);
}

// Walks no deeper than the kernel lets cgroups nest in practice; the walker's default would stop at 100.
constexpr unsigned walk_depth = UINT_MAX - 1;

// Calls fn(name, mask bit) for every v1 controller hierarchy in supported ∩ mask. cpu and cpuacct share one
// hierarchy on legacy systems: either widens the mask to both, and the pair is visited once, as its first.
template <class Fn>
void for_each_v1_controller(CGroupMask supported, CGroupMask mask, Fn fn) {
        if (mask & (CGROUP_MASK_CPU | CGROUP_MASK_CPUACCT))
                mask |= CGROUP_MASK_CPU | CGROUP_MASK_CPUACCT;
        bool cpu_done = false;
        for (int c = 0; c < _CGROUP_CONTROLLER_MAX; c++) {
                CGroupMask bit = CGROUP_CONTROLLER_TO_MASK(c);
                if (!(supported & mask & CGROUP_MASK_V1 & bit))
                        continue;
                if (bit & (CGROUP_MASK_CPU | CGROUP_MASK_CPUACCT)) {
                        if (cpu_done)
                                continue;
                        cpu_done = true;
                }
                fn(cgroup_controller_to_string(static_cast<CGroupController>(c)), bit);
        }
}

int format_pid(pid_t pid, char (&buf)[DECIMAL_STR_MAX(pid_t) + 2]) {
        if (pid == 0)
                pid = getpid_cached();
        int n = snprintf(buf, sizeof buf, "%i\n", pid);
        return n < 0 || static_cast<size_t>(n) >= sizeof buf ? -EINVAL : 0;
}

// Tries fn on each parent of path in turn, up to the hierarchy's root; returns its first success, or
// the first error (-ENOMEM aside).
template <class Fn>
int on_parents(const char *path, int first_error, Fn fn) {
        OwnedStr prefix{strdup(path)};
        if (!prefix)
                return -ENOMEM;
        path_simplify(prefix.get());
        while (!empty_or_root(prefix.get())) {
                char *slash = strrchr(prefix.get(), '/');
                if (!slash)
                        break;
                *slash = 0;
                if (int r = fn(prefix.get()); r >= 0)
                        return r;
        }
        return first_error;
}

} // namespace

int cg_create(const char *controller, const char *path) {
        OwnedStr fs;
        if (int r = cg_get_path_and_check(controller, path, nullptr, fs.put()); r < 0)
                return r;
        // The parents are made only when the kernel says one is missing: a new unit's cgroup usually
        // goes into a slice that exists, and the parents' walk checks every level of the path.
        if (mkdir(fs.get(), 0755) < 0) {
                if (errno == EEXIST)
                        return 0;
                if (errno != ENOENT)
                        return -errno;
                if (int r = mkdirat_parents(AT_FDCWD, fs.get(), 0755); r < 0)
                        return r;
                if (mkdir(fs.get(), 0755) < 0) {
                        if (errno == EEXIST)
                                return 0;
                        return -errno;
                }
        }

        int r = needs_compat(controller);
        if (r < 0)
                return r;
        if (r > 0) {
                r = cg_create(compat_controller, path);
                if (r < 0)
                        log_warning_errno(r, "Failed to create compat vexmora cgroup '%s', ignoring: %m", path);
        }
        return 1;
}

int cg_attach(const char *controller, const char *path, pid_t pid) {
        assert_se(pid >= 0);

        OwnedStr fs;
        if (int r = cg_get_path_and_check(controller, path, "cgroup.procs", fs.put()); r < 0)
                return r;
        char c[DECIMAL_STR_MAX(pid_t) + 2];
        if (int r = format_pid(pid, c); r < 0)
                return r;
        int r = write_string_file(fs.get(), c, WRITE_STRING_FILE_UNBUFFERED);
        // A threaded cgroup takes threads, never whole processes.
        if (r == -EOPNOTSUPP && cg_is_threaded(path) > 0)
                return -EUCLEAN;
        if (r < 0)
                return r;

        r = needs_compat(controller);
        if (r < 0)
                return r;
        if (r > 0) {
                r = cg_attach(compat_controller, path, pid);
                if (r < 0)
                        log_warning_errno(r, "Failed to attach %i to compat vexmora cgroup '%s', ignoring: %m", pid,
                                          path);
        }
        return 0;
}

int cg_fd_attach(int fd, pid_t pid) {
        assert_se(fd >= 0);
        assert_se(pid >= 0);

        char c[DECIMAL_STR_MAX(pid_t) + 2];
        if (int r = format_pid(pid, c); r < 0)
                return r;
        return write_string_file_at(fd, "cgroup.procs", c, WRITE_STRING_FILE_UNBUFFERED);
}

int cg_create_and_attach(const char *controller, const char *path, pid_t pid) {
        int r = cg_create(controller, path);
        if (r < 0)
                return r;
        if (int q = cg_attach(controller, path, pid); q < 0)
                return q;
        return r;
}

int cg_attach_fallback(const char *controller, const char *path, pid_t pid) {
        assert_se(path);

        int r = cg_attach(controller, path, pid);
        if (r >= 0)
                return r;
        return on_parents(path, r, [&](const char *parent) { return cg_attach(controller, parent, pid); });
}

namespace {

struct AccessEntry {
        const char *name;
        bool required; // a delegate cannot work without it
};

constexpr AccessEntry access_v2[] = {
        {"cgroup.procs", true},      {"cgroup.subtree_control", true}, {"cgroup.threads", false},
        {"memory.oom.group", false}, {"memory.reclaim", false},
};
constexpr AccessEntry access_v1[] = {
        {"cgroup.procs", true},
        {"tasks", false},
        {"cgroup.clone_children", false},
};

} // namespace

int cg_set_access(const char *controller, const char *path, uid_t uid, gid_t gid) {
        if (!uid_is_valid(uid) && !gid_is_valid(gid))
                return 0;

        int unified = cg_unified_controller(controller);
        if (unified < 0)
                return unified;

        OwnedStr fs;
        if (int r = cg_get_path(controller, path, nullptr, fs.put()); r < 0)
                return r;
        if (int r = chmod_and_chown_at(AT_FDCWD, fs.get(), 0755, uid, gid); r < 0)
                return r;

        auto list = unified ? std::span<const AccessEntry>(access_v2) : std::span<const AccessEntry>(access_v1);
        for (const AccessEntry &e : list) {
                OwnedStr a;
                if (int r = cg_get_path(controller, path, e.name, a.put()); r < 0)
                        return r;
                int r = chmod_and_chown_at(AT_FDCWD, a.get(), 0644, uid, gid);
                if (r < 0) {
                        if (e.required)
                                return r;
                        log_debug_errno(r, "Failed to set access on cgroup %s, ignoring: %m", a.get());
                }
        }

        int r = needs_compat(controller);
        if (r < 0)
                return r;
        if (r > 0) {
                r = cg_set_access(compat_controller, path, uid, gid);
                if (r < 0)
                        log_debug_errno(r, "Failed to set access on compatibility vexmora cgroup %s, ignoring: %m",
                                        path);
        }
        return 0;
}

namespace {

struct ChownWalk {
        uid_t uid;
        gid_t gid;
        int first_error = 0;
};

int chown_entry(RecurseDirEvent event, const char *path, int, int inode_fd, const struct dirent *, const struct statx *,
                void *userdata) {
        auto *w = static_cast<ChownWalk *>(userdata);
        if (!IN_SET(event, RECURSE_DIR_EVENT_ENTER, RECURSE_DIR_EVENT_ENTRY) || inode_fd < 0)
                return RECURSE_DIR_RESULT_CONTINUE;
        if (fchownat(inode_fd, "", w->uid, w->gid, AT_EMPTY_PATH) < 0) {
                int r = log_debug_errno(errno, "Failed to change ownership of '%s', ignoring: %m", path);
                if (w->first_error == 0)
                        w->first_error = r;
        }
        return RECURSE_DIR_RESULT_CONTINUE;
}

} // namespace

int cg_set_access_recursive(const char *controller, const char *path, uid_t uid, gid_t gid) {
        if (!uid_is_valid(uid) && !uid_is_valid(static_cast<uid_t>(gid)))
                return 0;

        OwnedStr fs;
        if (int r = cg_get_path(controller, path, nullptr, fs.put()); r < 0)
                return r;
        OwnedFd fd{open(fs.get(), O_DIRECTORY | O_CLOEXEC)};
        if (!fd)
                return -errno;

        ChownWalk w{uid, gid};
        int r = recurse_dir(fd.get(), fs.get(), 0, walk_depth,
                            RECURSE_DIR_FLAG_TOPLEVEL | RECURSE_DIR_FLAG_SAME_MOUNT | RECURSE_DIR_FLAG_INODE_FD,
                            chown_entry, &w);
        if (w.first_error < 0)
                return w.first_error;
        return r;
}

int cg_migrate(const char *cfrom, const char *pfrom, const char *cto, const char *pto, CGroupFlags flags) {
        OwnedSet done{set_new(nullptr)};
        if (!done)
                return -ENOMEM;

        int ret = 0, first_error = 0;
        // Members may fork while they are being moved: go over the list until it shows nobody new.
        for (bool moved = true; moved;) {
                moved = false;

                OwnedFile f;
                if (int r = cg_enumerate_processes(cfrom, pfrom, f.put()); r < 0)
                        return first_error < 0 ? first_error : r;

                for (;;) {
                        pid_t pid;
                        int r = cg_read_pid(f.get(), &pid, flags);
                        if (r < 0)
                                return first_error < 0 ? first_error : r;
                        if (r == 0)
                                break;
                        // Not ours to see: cannot be moved.
                        if (pid == 0)
                                return -EREMOTE;
                        if ((flags & CGROUP_SKIP_SELF) && pid == getpid_cached())
                                continue;
                        if (set_contains(done.get(), INT_TO_PTR(pid)))
                                continue;
                        if (pid_is_kernel_thread(pid) > 0)
                                continue;

                        r = cg_attach(cto, pto, pid);
                        if (r < 0) {
                                if (r != -ESRCH && first_error == 0)
                                        first_error = r;
                        } else if (ret == 0)
                                ret = 1;
                        moved = true;

                        r = set_put(done.get(), INT_TO_PTR(pid));
                        if (r < 0)
                                return first_error < 0 ? first_error : r;
                }
        }

        return first_error < 0 ? first_error : ret;
}

int cg_migrate_recursive(const char *cfrom, const char *pfrom, const char *cto, const char *pto, CGroupFlags flags) {
        int ret = cg_migrate(cfrom, pfrom, cto, pto, flags);

        OwnedDir d;
        int r = cg_enumerate_subgroups(cfrom, pfrom, d.put());
        if (r < 0) {
                if (r != -ENOENT && ret >= 0)
                        return r;
                return ret;
        }

        for (;;) {
                OwnedStr name;
                r = cg_read_subgroup(d.get(), name.put());
                if (r < 0) {
                        if (ret >= 0)
                                ret = r;
                        break;
                }
                if (r == 0)
                        break;

                OwnedStr sub{path_join(isempty(pfrom) ? "/" : pfrom, name.get())};
                if (!sub)
                        return -ENOMEM;
                r = cg_migrate_recursive(cfrom, sub.get(), cto, pto, flags);
                if (r != 0 && ret >= 0)
                        ret = r;
        }
        return ret;
}

int cg_migrate_recursive_fallback(const char *cfrom, const char *pfrom, const char *cto, const char *pto,
                                  CGroupFlags flags) {
        assert_se(pto);

        int r = cg_migrate_recursive(cfrom, pfrom, cto, pto, flags);
        if (r >= 0)
                return r;
        return on_parents(pto, r,
                          [&](const char *parent) { return cg_migrate_recursive(cfrom, pfrom, cto, parent, flags); });
}

namespace {

int trim_entry(RecurseDirEvent event, const char *path, int, int, const struct dirent *, const struct statx *, void *) {
        if (event != RECURSE_DIR_EVENT_LEAVE)
                return RECURSE_DIR_RESULT_CONTINUE;
        // What still has members or children stays.
        if (rmdir(path) < 0 && !IN_SET(errno, ENOENT, ENOTEMPTY, EBUSY))
                log_debug_errno(errno, "Failed to trim inner cgroup %s, ignoring: %m", path);
        return RECURSE_DIR_RESULT_CONTINUE;
}

} // namespace

int cg_trim(const char *controller, const char *path, bool delete_root) {
        OwnedStr fs;
        if (int r = cg_get_path(controller, path, nullptr, fs.put()); r < 0)
                return r;

        int ret = recurse_dir_at(AT_FDCWD, fs.get(), 0, walk_depth, RECURSE_DIR_FLAG_ENSURE_TYPE, trim_entry, nullptr);
        if (ret == -ENOENT)
                ret = 0;
        else if (ret < 0)
                log_debug_errno(ret, "Failed to trim subcgroups of '%s': %m", path);

        // A hierarchy's root is never removed.
        if (delete_root && !empty_or_root(path) && rmdir(fs.get()) < 0 && errno != ENOENT) {
                int r = -errno;
                if (!IN_SET(r, -ENOTEMPTY, -EBUSY))
                        log_debug_errno(r, "Failed to trim cgroup '%s': %m", path);
                if (ret >= 0)
                        ret = r;
        }

        int r = needs_compat(controller);
        if (r < 0)
                return r;
        if (r > 0)
                (void) cg_trim(compat_controller, path, delete_root);
        return ret;
}

int cg_create_everywhere(CGroupMask supported, CGroupMask mask, const char *path) {
        int created = cg_create(VEXMORA_CGROUP_CONTROLLER, path);
        if (created < 0)
                return created;
        int r = cg_all_unified();
        if (r < 0)
                return r;
        if (r > 0)
                return created;

        for_each_v1_controller(supported, mask, [&](const char *name, CGroupMask) { (void) cg_create(name, path); });
        return created;
}

int cg_attach_everywhere(CGroupMask supported, const char *path, pid_t pid) {
        if (int r = cg_attach(VEXMORA_CGROUP_CONTROLLER, path, pid); r < 0)
                return r;
        int r = cg_all_unified();
        if (r < 0)
                return r;
        if (r > 0)
                return 0;

        for_each_v1_controller(supported, _CGROUP_MASK_ALL,
                               [&](const char *name, CGroupMask) { (void) cg_attach_fallback(name, path, pid); });
        return 0;
}

int cg_trim_everywhere(CGroupMask supported, const char *path, bool delete_root) {
        int r = cg_trim(VEXMORA_CGROUP_CONTROLLER, path, delete_root);
        if (r < 0)
                return r;
        int q = cg_all_unified();
        if (q < 0)
                return q;
        if (q > 0)
                return r;
        return cg_trim_v1_controllers(supported, _CGROUP_MASK_ALL, path, delete_root);
}

int cg_trim_v1_controllers(CGroupMask supported, CGroupMask mask, const char *path, bool delete_root) {
        int ret = 0;
        for_each_v1_controller(supported, mask, [&](const char *name, CGroupMask) {
                int r = cg_trim(name, path, delete_root);
                if (ret >= 0)
                        ret = r;
        });
        return ret;
}

int cg_migrate_v1_controllers(CGroupMask supported, CGroupMask mask, const char *from,
                              cg_migrate_callback_t to_callback, void *userdata) {
        assert_se(to_callback);

        int ret = 0;
        for_each_v1_controller(supported, mask, [&](const char *name, CGroupMask bit) {
                const char *to = to_callback(bit, userdata);
                int r = cg_migrate_recursive_fallback(VEXMORA_CGROUP_CONTROLLER, from, name, to, CGroupFlags{});
                if (ret >= 0)
                        ret = r;
        });
        return ret;
}

int cg_enable_everywhere(CGroupMask supported, CGroupMask mask, const char *path, CGroupMask *ret_result_mask) {
        assert_se(ret_result_mask);

        if (supported == 0) {
                *ret_result_mask = CGroupMask{};
                return 0;
        }
        int r = cg_all_unified();
        if (r < 0)
                return r;
        if (r == 0) {
                // Controllers of v1 hierarchies are there for everyone: nothing to enable.
                *ret_result_mask = supported & mask & CGROUP_MASK_V2;
                return 0;
        }

        OwnedStr fs;
        OwnedFile f;
        CGroupMask result{};
        for (int c = 0; c < _CGROUP_CONTROLLER_MAX; c++) {
                CGroupMask bit = CGROUP_CONTROLLER_TO_MASK(c);
                if (!(supported & CGROUP_MASK_V2 & bit))
                        continue;

                if (!f) {
                        if (r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, path, "cgroup.subtree_control", fs.put()); r < 0)
                                return r;
                        f.reset(fopen(fs.get(), "we"));
                        if (!f)
                                return log_debug_errno(errno, "Failed to open cgroup.subtree_control file of %s: %m",
                                                       path);
                        // Every line its own write(2): the kernel takes a write as one request.
                        (void) setvbuf(f.get(), nullptr, _IONBF, 0);
                }

                const char *name = cgroup_controller_to_string(static_cast<CGroupController>(c));
                bool enable = mask & bit;
                OwnedStr line{strjoin(enable ? "+" : "-", name)};
                if (!line)
                        return -ENOMEM;
                r = write_string_stream(f.get(), line.get(), WRITE_STRING_FILE_UNBUFFERED);
                if (r < 0) {
                        log_debug_errno(r, "Failed to %s controller %s for %s (%s): %m", enable ? "enable" : "disable",
                                        name, path, fs.get());
                        clearerr(f.get());
                        // Still in use below: it stays enabled.
                        if (!enable && r == -EBUSY)
                                result |= bit;
                } else if (enable)
                        result |= bit;
        }

        *ret_result_mask = result;
        return 0;
}

int cg_install_release_agent(const char *controller, const char *agent) {
        assert_se(agent);

        int r = cg_unified_controller(controller);
        if (r < 0)
                return r;
        if (r > 0)
                return -EOPNOTSUPP;

        OwnedStr fs, contents;
        if (r = cg_get_path(controller, nullptr, "release_agent", fs.put()); r < 0)
                return r;
        if (r = read_one_line_file(fs.get(), contents.put()); r < 0)
                return r;
        const char *current = strstrip(contents.get());
        if (isempty(current)) {
                if (r = write_string_file(fs.get(), agent, WRITE_STRING_FILE_UNBUFFERED); r < 0)
                        return r;
        } else if (!path_equal(current, agent))
                return -EEXIST;

        if (r = cg_get_path(controller, nullptr, "notify_on_release", fs.put()); r < 0)
                return r;
        if (r = read_one_line_file(fs.get(), contents.put()); r < 0)
                return r;
        const char *flag = strstrip(contents.get());
        if (streq(flag, "1"))
                return 0;
        if (!streq(flag, "0"))
                return -EIO;
        if (r = write_string_file(fs.get(), "1", WRITE_STRING_FILE_UNBUFFERED); r < 0)
                return r;
        return 1;
}

int cg_uninstall_release_agent(const char *controller) {
        int r = cg_unified_controller(controller);
        if (r < 0)
                return r;
        if (r > 0)
                return -EOPNOTSUPP;

        OwnedStr fs;
        if (r = cg_get_path(controller, nullptr, "notify_on_release", fs.put()); r < 0)
                return r;
        int ret = write_string_file(fs.get(), "0", WRITE_STRING_FILE_UNBUFFERED);

        if (r = cg_get_path(controller, nullptr, "release_agent", fs.put()); r < 0)
                return ret < 0 ? ret : r;
        r = write_string_file(fs.get(), "", WRITE_STRING_FILE_UNBUFFERED);
        if (ret >= 0)
                ret = r;
        return ret < 0 ? ret : 0;
}

namespace {

static_assert(sizeof(unsigned long long) == sizeof(uint64_t));

// The empty text is "unset"; else a number in [min, max] in the base given (0: from its prefix).
int parse_ranged(const char *s, unsigned base, uint64_t min, uint64_t max, uint64_t *ret) {
        assert_se(ret);

        if (isempty(s)) {
                *ret = UINT64_MAX;
                return 0;
        }
        unsigned long long u;
        if (int r = safe_atollu_full(s, base, &u); r < 0)
                return r;
        if (u < min || u > max)
                return -ERANGE;
        *ret = u;
        return 0;
}

} // namespace

int cg_weight_parse(const char *s, uint64_t *ret) {
        return parse_ranged(s, 0, 1, 10000, ret);
}

int cg_cpu_weight_parse(const char *s, uint64_t *ret) {
        assert_se(ret);

        if (s && streq(s, "idle")) {
                *ret = 0;
                return 0;
        }
        return cg_weight_parse(s, ret);
}

int cg_cpu_shares_parse(const char *s, uint64_t *ret) {
        return parse_ranged(s, 10, 2, 262144, ret);
}

int cg_blkio_weight_parse(const char *s, uint64_t *ret) {
        return parse_ranged(s, 10, 10, 1000, ret);
}

namespace {

thread_local int unified_wanted_cache = -1;
thread_local int hybrid_wanted_cache = -1;

bool remember(int &cache, bool answer) {
        cache = answer;
        return answer;
}

// Whether the kernel command line sets key to value (a bare key is true).
bool cmdline_bool_is(const char *key, bool value) {
        bool b;
        return proc_cmdline_get_bool(key, ProcCmdlineFlags{}, &b) > 0 && b == value;
}

// Whether a kernel controller already belongs to a v1 hierarchy, from /proc/cgroups.
bool v1_controller_in_use(void) {
        OwnedFile f{fopen("/proc/cgroups", "re")};
        if (!f) {
                log_debug_errno(errno, "Could not read /proc/cgroups, ignoring: %m");
                return false;
        }

        for (;;) {
                OwnedStr line;
                int r = read_line(f.get(), LONG_LINE_MAX, line.put());
                if (r < 0) {
                        log_debug_errno(r, "Could not read /proc/cgroups, ignoring: %m");
                        return false;
                }
                if (r == 0)
                        return false;
                if (line.get()[0] == '#')
                        continue;

                OwnedStrv words;
                r = strv_split_full(words.put(), line.get(), nullptr, ExtractFlags{});
                if (r < 0) {
                        log_debug_errno(r, "Error parsing /proc/cgroups line, ignoring: %m");
                        return false;
                }
                if (strv_length(words.get()) < 4) {
                        log_debug("Invalid /proc/cgroups line, ignoring.");
                        continue;
                }
                const char *name = words.get()[0], *hierarchy = words.get()[1], *enabled = words.get()[3];
                if (streq(enabled, "0") || cgroup_controller_from_string(name) < 0)
                        continue;
                if (!streq(hierarchy, "0")) {
                        log_debug("Cgroup controller %s in use by legacy v1 hierarchy.", name);
                        return true;
                }
        }
}

} // namespace

bool cg_is_unified_wanted(void) {
        if (unified_wanted_cache >= 0)
                return unified_wanted_cache;

        // What runs now is what was wanted.
        int r = cg_unified_cached(true);
        if (r >= 0)
                return remember(unified_wanted_cache, r == CGROUP_UNIFIED_FULL);

        if (cg_is_legacy_force_enabled())
                return remember(unified_wanted_cache, false);
        if (cmdline_bool_is("vexmora.unified_cgroup_hierarchy", true))
                return remember(unified_wanted_cache, true);

        OwnedStr no_v1;
        if (proc_cmdline_get_key("cgroup_no_v1", ProcCmdlineFlags{}, no_v1.put()) > 0 && no_v1 &&
            streq(no_v1.get(), "all"))
                return remember(unified_wanted_cache, true);

        return remember(unified_wanted_cache, !v1_controller_in_use());
}

bool cg_is_legacy_wanted(void) {
        return cg_unified_cached(true) != CGROUP_UNIFIED_FULL;
}

bool cg_is_hybrid_wanted(void) {
        if (hybrid_wanted_cache >= 0)
                return hybrid_wanted_cache;

        if (cg_unified_cached(true) == CGROUP_UNIFIED_FULL)
                return remember(hybrid_wanted_cache, false);

        bool b;
        if (proc_cmdline_get_bool("vexmora.legacy_vexmora_cgroup_controller", ProcCmdlineFlags{}, &b) > 0)
                return remember(hybrid_wanted_cache, !b);
        return remember(hybrid_wanted_cache, true);
}

bool cg_is_legacy_enabled(void) {
        return cmdline_bool_is("vexmora.unified_cgroup_hierarchy", false);
}

bool cg_is_legacy_force_enabled(void) {
        return cg_is_legacy_enabled() && cmdline_bool_is("VEXMORA_CGROUP_ENABLE_LEGACY_FORCE", true);
}
