// cgroups: the layout of /sys/fs/cgroup and the controllers, cgroup paths and the cgroup of a process.
#include "cgroup-util.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string_view>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "hash-funcs.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "special.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "unit-name.h"

namespace {

// The file-handle type of kernfs, whose payload is the 64-bit cgroup id.
constexpr int cgroup_file_handle_type = 0xFE;

// A file handle with room for a cgroup id.
struct CGroupFileHandle {
        // struct file_handle ends in a flexible array, so the eight bytes of the id need storage
        // reserved behind it. The alignment lets get() view the raw bytes as that struct.
        alignas(struct file_handle) unsigned char bytes[sizeof(struct file_handle) + sizeof(uint64_t)];

        struct file_handle *get() {
                return reinterpret_cast<struct file_handle *>(bytes);
        }
};

// The layout, with the variant of a hybrid one, detected once per thread.
thread_local int unified_cache = CGROUP_UNIFIED_UNKNOWN;
// Tells the two hybrid variants apart: true when cgroup2 sits on /sys/fs/cgroup/vexmora, false
// when it sits on /sys/fs/cgroup/unified. It is set just before unified_cache on each successful
// detection, so the two agree.
thread_local bool unified_vexmora_v232 = false;

// In these three caches -1 means not yet checked, 0 means no and 1 means yes.
thread_local int ns_supported_cache = -1;
thread_local int freezer_supported_cache = -1;
thread_local int kill_supported_cache = -1;

// Only ever filled with the same value, whichever thread gets there first.
std::atomic<int> cpu_accounting_mask_cache{-1};

} // namespace

// Indexed by CGroupController, so the order must follow the enum. The names are also matched
// against kernel files, used as v1 directory names and taken as the file name prefixes that
// cg_needs_escape looks for.
static constexpr const char *const cgroup_controller_table[] = {
        "cpu",
        "cpuacct",
        "cpuset",
        "io",
        "blkio",
        "memory",
        "devices",
        "pids",
        "bpf-firewall",
        "bpf-devices",
        "bpf-foreign",
        "bpf-socket-bind",
        "bpf-restrict-network-interfaces",
};
// Catches an entry added on one side only. It compares lengths, so two swapped names would still
// pass.
static_assert(ELEMENTSOF(cgroup_controller_table) == _CGROUP_CONTROLLER_MAX);
DEFINE_STRING_TABLE_LOOKUP(cgroup_controller, CGroupController, cgroup_controller_table)

static constexpr const char *const cgroup_io_limit_type_table[] = {
        "IOReadBandwidthMax",
        "IOWriteBandwidthMax",
        "IOReadIOPSMax",
        "IOWriteIOPSMax",
};
static_assert(ELEMENTSOF(cgroup_io_limit_type_table) == _CGROUP_IO_LIMIT_TYPE_MAX);
DEFINE_STRING_TABLE_LOOKUP(cgroup_io_limit_type, CGroupIOLimitType, cgroup_io_limit_type_table)

const uint64_t cgroup_io_limit_defaults[_CGROUP_IO_LIMIT_TYPE_MAX] = {
        UINT64_MAX,
        UINT64_MAX,
        UINT64_MAX,
        UINT64_MAX,
};

static constexpr const char *const managed_oom_mode_table[] = {
        "auto",
        "kill",
};
static_assert(ELEMENTSOF(managed_oom_mode_table) == _MANAGED_OOM_MODE_MAX);
DEFINE_STRING_TABLE_LOOKUP(managed_oom_mode, ManagedOOMMode, managed_oom_mode_table)

static constexpr const char *const managed_oom_preference_table[] = {
        "none",
        "avoid",
        "omit",
};
static_assert(ELEMENTSOF(managed_oom_preference_table) == _MANAGED_OOM_PREFERENCE_MAX);
DEFINE_STRING_TABLE_LOOKUP(managed_oom_preference, ManagedOOMPreference, managed_oom_preference_table)

int cg_unified_cached(bool flush) {
        // Forgetting the old answer first means that a failed detection leaves the cache unknown,
        // and the next call tries again instead of returning a stale layout.
        if (flush)
                unified_cache = CGROUP_UNIFIED_UNKNOWN;
        else if (unified_cache >= CGROUP_UNIFIED_LEGACY)
                return unified_cache;

        struct statfs fs;
        if (statfs("/sys/fs/cgroup/", &fs) < 0)
                return log_debug_errno(errno, "statfs(\"/sys/fs/cgroup/\") failed: %m");

        if (is_fs_type(&fs, CGROUP2_SUPER_MAGIC)) {
                log_debug("Found cgroup2 on /sys/fs/cgroup/, full unified hierarchy");
                unified_vexmora_v232 = false;
                return unified_cache = CGROUP_UNIFIED_FULL;
        }

        // Seeing sysfs here means that nothing is mounted over the directory which sysfs itself
        // provides.
        if (is_fs_type(&fs, SYSFS_MAGIC))
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMEDIUM),
                                       "No filesystem is currently mounted on /sys/fs/cgroup.");
        // Both the legacy and the hybrid layout have a tmpfs at the top with one directory per
        // hierarchy, so past this point the answer depends on what is mounted below it.
        if (!is_fs_type(&fs, TMPFS_MAGIC))
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMEDIUM),
                                       "Unknown filesystem type %llx mounted on /sys/fs/cgroup.",
                                       static_cast<unsigned long long>(fs.f_type));

        // This has to come before the look at /sys/fs/cgroup/vexmora: a hybrid system may have a
        // v1 hierarchy there too, and would then be taken for legacy. A failed statfs is no error,
        // it just moves on to the next candidate.
        if (statfs("/sys/fs/cgroup/unified/", &fs) >= 0 && is_fs_type(&fs, CGROUP2_SUPER_MAGIC)) {
                log_debug("Found cgroup2 on /sys/fs/cgroup/unified, unified hierarchy for vexmora controller");
                unified_vexmora_v232 = false;
                return unified_cache = CGROUP_UNIFIED_HYBRID;
        }

        if (statfs("/sys/fs/cgroup/vexmora/", &fs) < 0) {
                if (errno == ENOENT)
                        return log_debug_errno(
                                SYNTHETIC_ERRNO(ENOMEDIUM),
                                "Unsupported cgroupsv1 setup detected: name=vexmora hierarchy not found.");
                return log_debug_errno(errno, "statfs(\"/sys/fs/cgroup/vexmora\" failed: %m");
        }

        // cgroup2 in the place of the v1 hierarchy is still hybrid, but the directory name
        // differs, which controller_to_dirname learns through the flag.
        if (is_fs_type(&fs, CGROUP2_SUPER_MAGIC)) {
                log_debug("Found cgroup2 on /sys/fs/cgroup/vexmora, unified hierarchy for vexmora controller (v232 "
                          "variant)");
                unified_vexmora_v232 = true;
                return unified_cache = CGROUP_UNIFIED_HYBRID;
        }

        if (is_fs_type(&fs, CGROUP_SUPER_MAGIC))
                log_debug("Found cgroup on /sys/fs/cgroup/vexmora, legacy hierarchy");
        else
                log_debug(
                        "Unexpected filesystem type %llx mounted on /sys/fs/cgroup/vexmora, assuming legacy hierarchy",
                        static_cast<unsigned long long>(fs.f_type));
        unified_vexmora_v232 = false;
        return unified_cache = CGROUP_UNIFIED_LEGACY;
}

// Three-way result: negative when detection fails, 0 for legacy and hybrid, 1 for a full cgroup2
// layout. Callers must handle the negative case before using it as a truth value.
int cg_all_unified(void) {
        int r = cg_unified_cached(false);
        if (r < 0)
                return r;
        return r == CGROUP_UNIFIED_FULL;
}

// The v232 variant gives 0 here although its layout is hybrid, because the question is whether a
// separate "unified" directory exists next to "vexmora".
int cg_hybrid_unified(void) {
        int r = cg_unified_cached(false);
        if (r < 0)
                return r;
        return r == CGROUP_UNIFIED_HYBRID && !unified_vexmora_v232;
}

// Tells whether this one controller is on cgroup2. In a hybrid layout that holds for the manager's
// own hierarchy, while "memory" or "cpu" stay on v1.
int cg_unified_controller(const char *controller) {
        assert_se(controller);

        int r = cg_unified_cached(false);
        if (r < 0)
                return r;
        if (r == CGROUP_UNIFIED_LEGACY)
                return false;
        if (r == CGROUP_UNIFIED_FULL)
                return true;
        return streq(controller, VEXMORA_CGROUP_CONTROLLER);
}

// Joins the names in enum order, so a mask of cpu and memory gives "cpu memory". An empty mask
// succeeds with a null *ret, not with an empty string.
int cg_mask_to_string(CGroupMask mask, char **ret) {
        assert_se(ret);

        OwnedStr s;
        for (int c = 0; c < _CGROUP_CONTROLLER_MAX; c++) {
                if (!(mask & CGROUP_CONTROLLER_TO_MASK(c)))
                        continue;
                if (!strextend_with_separator(inout(s), " ", cgroup_controller_table[c]))
                        return -ENOMEM;
        }

        *ret = TAKE_PTR(s);
        return 0;
}

int cg_mask_from_string(const char *s, CGroupMask *ret) {
        assert_se(s);
        assert_se(ret);

        CGroupMask m = CGroupMask(0);
        for (const char *p = s;;) {
                OwnedStr w;
                int r = extract_first_word(&p, w.put(), nullptr, ExtractFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                // Unknown names are passed over, so a controller that a newer kernel lists does
                // not make the whole string fail.
                CGroupController c = cgroup_controller_from_string(w.get());
                if (c >= 0)
                        m |= CGROUP_CONTROLLER_TO_MASK(c);
        }

        *ret = m;
        return 0;
}

// On cgroup2 the kernel lists what is available below root in one file. On v1 there is no such
// list, so each v1 controller in the table is probed by whether its hierarchy can be written at
// root. A hybrid layout takes the v1 way.
int cg_mask_supported_subtree(const char *root, CGroupMask *ret) {
        assert_se(root);
        assert_se(ret);

        int r = cg_all_unified();
        if (r < 0)
                return r;

        CGroupMask m = CGroupMask(0);
        if (r > 0) {
                OwnedStr path, controllers;
                if (r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, root, "cgroup.controllers", path.put()); r < 0)
                        return r;
                if (r = read_one_line_file(path.get(), controllers.put()); r < 0)
                        return r;
                if (r = cg_mask_from_string(controllers.get(), &m); r < 0)
                        return r;
                // The BPF "controllers" are never listed, and v1-only names mean nothing here.
                m &= CGROUP_MASK_V2;
        } else
                for (int c = 0; c < _CGROUP_CONTROLLER_MAX; c++)
                        if ((CGROUP_MASK_V1 & CGROUP_CONTROLLER_TO_MASK(c)) &&
                            controller_is_v1_accessible(root, cgroup_controller_table[c]) >= 0)
                                m |= CGROUP_CONTROLLER_TO_MASK(c);

        *ret = m;
        return 0;
}

// Asks for the manager's own root, since a container may be given fewer controllers than the host
// has.
int cg_mask_supported(CGroupMask *ret) {
        OwnedStr root;
        if (int r = cg_get_root_path(root.put()); r < 0)
                return r;
        return cg_mask_supported_subtree(root.get(), ret);
}

// One line of /proc/cgroups: the name, two numbers we don't need, and whether it is enabled.
static int parse_kernel_controller(const char *line, char **ret_name, bool *ret_enabled) {
        OwnedStr name, hierarchy, count, enabled, extra;
        const char *p = line;
        // Exactly four fields are accepted: "cpu 3 64 1" parses as enabled, while a fifth word or
        // a missing one gives -EBADMSG. The extra extraction has to report the end of the line.
        if (extract_many_words(&p, nullptr, ExtractFlags(0), name.put(), hierarchy.put(), count.put(), enabled.put()) !=
                    4 ||
            extract_first_word(&p, extra.put(), nullptr, ExtractFlags(0)) != 0)
                return -EBADMSG;

        int h, c, e;
        // The hierarchy and the count are parsed just to reject malformed lines; their values are
        // dropped.
        if (safe_atoi(hierarchy.get(), &h) < 0 || safe_atoi(count.get(), &c) < 0 || safe_atoi(enabled.get(), &e) < 0)
                return -EBADMSG;
        if (!cg_controller_is_valid(name.get()))
                return -EBADMSG;

        *ret_name = TAKE_PTR(name);
        *ret_enabled = e != 0;
        return 0;
}

int cg_kernel_controllers(Set **ret) {
        assert_se(ret);

        OwnedFile f{fopen("/proc/cgroups", "re")};
        if (!f) {
                // A kernel without /proc/cgroups is no failure: the result is a null set and 0. A
                // file that lists no enabled controller also ends in a null set.
                if (errno != ENOENT)
                        return -errno;
                *ret = nullptr;
                return 0;
        }

        OwnedSet controllers;
        // header is true for the first line alone, which holds the column titles and would not
        // parse as numbers.
        for (bool header = true;; header = false) {
                OwnedStr line;
                int r = read_line(f.get(), LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                if (header || isempty(line.get()))
                        continue;

                OwnedStr name;
                bool enabled;
                if (r = parse_kernel_controller(line.get(), name.put(), &enabled); r < 0)
                        return r;
                if (!enabled)
                        continue;
                // The set takes over the name string, and string_hash_ops_free makes it free its
                // strings along with itself.
                if (r = set_ensure_consume(inout(controllers), &string_hash_ops_free, TAKE_PTR(name)); r < 0)
                        return r;
        }

        *ret = TAKE_PTR(controllers);
        return 0;
}

bool cg_ns_supported(void) {
        if (ns_supported_cache >= 0)
                return ns_supported_cache;

        if (access("/proc/self/ns/cgroup", F_OK) >= 0)
                return (ns_supported_cache = true);
        // An error other than a missing file is logged, yet still counts as unsupported, and that
        // answer is kept for the thread.
        if (errno != ENOENT)
                log_debug_errno(errno, "Failed to check whether /proc/self/ns/cgroup is available, assuming not: %m");
        return (ns_supported_cache = false);
}

bool cg_freezer_supported(void) {
        if (freezer_supported_cache >= 0)
                return freezer_supported_cache;

        int r = cg_all_unified();
        if (r < 0)
                return false; // not cached: a later call detects the layout again
        // The attribute is looked up in init.scope because the root cgroup has no cgroup.freeze
        // file. Without a full cgroup2 layout r is 0 and the file is not checked at all.
        if (r > 0 && access("/sys/fs/cgroup/init.scope/cgroup.freeze", F_OK) < 0) {
                if (errno != ENOENT)
                        log_debug_errno(errno, "Failed to check whether cgroup freezer is available, assuming not: %m");
                r = 0;
        }
        return (freezer_supported_cache = r > 0);
}

// Works as cg_freezer_supported does, with cgroup.kill as the file probed. That file too is
// missing from the root cgroup, hence init.scope again.
bool cg_kill_supported(void) {
        if (kill_supported_cache >= 0)
                return kill_supported_cache;

        int r = cg_all_unified();
        if (r < 0)
                return false; // not cached: a later call detects the layout again
        if (r > 0 && access("/sys/fs/cgroup/init.scope/cgroup.kill", F_OK) < 0) {
                if (errno != ENOENT)
                        log_debug_errno(errno, "Failed to check whether cgroup.kill is available, assuming not: %m");
                r = 0;
        }
        return (kill_supported_cache = r > 0);
}

// Gives the controllers that must be enabled to get CPU accounting. A mask of 0 is a proper
// answer, meaning none is needed, which is why the cache starts at -1 and the test is for >= 0.
CGroupMask get_cpu_accounting_mask(void) {
        int cached = cpu_accounting_mask_cache.load(std::memory_order_relaxed);
        if (cached >= 0)
                return CGroupMask(cached);

        CGroupMask m;
        int r = cg_all_unified();
        // Legacy and hybrid both land here, since the cpuacct controller is on v1 in either. A
        // failed detection takes the other branch and goes by the kernel release.
        if (r == 0)
                m = CGROUP_MASK_CPUACCT;
        else {
                // Kernels since 4.15 account CPU time in the base cpu.stat of cgroup2, without the cpu controller.
                struct utsname u;
                assert_se(uname(&u) >= 0);
                // This is a version comparison, not one of plain text: "4.9" sorts before "4.15"
                // and gives the cpu controller, while "5.4" gives 0.
                m = strverscmp_improved(u.release, "4.15") < 0 ? CGROUP_MASK_CPU : CGroupMask(0);
        }

        // An answer made up for a layout that could not be detected is not kept.
        if (r >= 0)
                cpu_accounting_mask_cache.store(static_cast<int>(m), std::memory_order_relaxed);
        return m;
}

// Cheap means that no controller has to be switched on for it.
bool cpu_accounting_is_cheap(void) {
        return get_cpu_accounting_mask() == 0;
}

// Gives the directory below /sys/fs/cgroup for a controller: "cpu" stays "cpu" and "name=foo"
// becomes "foo". Nothing is allocated: *ret points into controller or into a string literal, so it
// must not be freed and may live no longer than the argument.
int controller_to_dirname(const char *controller, const char **ret) {
        assert_se(controller);
        assert_se(ret);

        if (streq(controller, VEXMORA_CGROUP_CONTROLLER)) {
                // The manager's own hierarchy has no fixed directory. It is "unified" in the newer
                // hybrid variant and "vexmora" in the others.
                int r = cg_hybrid_unified();
                if (r < 0)
                        return r;
                controller = r > 0 ? "name=unified" : "name=vexmora";
        }

        *ret = startswith(controller, "name=") ?: controller;
        return 0;
}

// Builds a file system path. For "cpu", "/foo" and "cpu.max" the result is
// "/sys/fs/cgroup/foo/cpu.max" on full cgroup2 and "/sys/fs/cgroup/cpu/foo/cpu.max" otherwise.
// Nothing is checked for existence; cg_get_path_and_check does that for v1 controllers.
int cg_get_path(const char *controller, const char *path, const char *suffix, char **ret) {
        assert_se(ret);

        // Empty strings are turned into null, so the tests and joins below have one form of "not
        // given" to deal with.
        if (isempty(path))
                path = nullptr;
        if (isempty(suffix))
                suffix = nullptr;

        char *t;
        // Without a controller the result is just path and suffix joined, not below
        // /sys/fs/cgroup, and the layout is not consulted. With both missing there is nothing to
        // join.
        if (isempty(controller)) {
                if (!path && !suffix)
                        return -EINVAL;
                t = path_join(path, suffix);
        } else {
                if (!cg_controller_is_valid(controller))
                        return -EINVAL;

                int r = cg_all_unified();
                if (r < 0)
                        return r;
                // On full cgroup2 the controllers share one tree, so the name has been validated
                // but leaves no trace in the path.
                if (r > 0)
                        t = path_join("/sys/fs/cgroup", path, suffix);
                else {
                        const char *dn;
                        if (r = controller_to_dirname(controller, &dn); r < 0)
                                return r;
                        t = path_join("/sys/fs/cgroup", dn, path, suffix);
                }
        }
        if (!t)
                return -ENOMEM;

        *ret = path_simplify(t);
        return 0;
}

int cg_get_path_and_check(const char *controller, const char *path, const char *suffix, char **ret) {
        assert_se(controller);
        assert_se(ret);

        if (!cg_controller_is_valid(controller))
                return -EINVAL;

        int r = cg_all_unified();
        if (r < 0)
                return r;
        // On v1 and hybrid layouts the controller's hierarchy must be there. On full cgroup2 named
        // hierarchies don't exist, so "name=foo" is refused rather than quietly mapped to the
        // common tree.
        if (r == 0) {
                if (r = controller_is_v1_accessible(nullptr, controller); r < 0)
                        return r;
        } else if (startswith(controller, "name="))
                return -EOPNOTSUPP;

        return cg_get_path(controller, path, suffix, ret);
}

// Returns 0 when accessible, else a negative errno such as -ENOENT for a controller without a
// directory. A null root asks only whether the hierarchy exists.
int controller_is_v1_accessible(const char *root, const char *controller) {
        assert_se(controller);

        const char *dn;
        if (int r = controller_to_dirname(controller, &dn); r < 0)
                return r;

        // With a root, the question is whether processes can be moved there.
        OwnedStr p{root ? path_join("/sys/fs/cgroup", dn, root, "cgroup.procs") : path_join("/sys/fs/cgroup", dn)};
        if (!p)
                return -ENOMEM;
        // A symlink as the last component is itself what gets checked, so "cpu" counts as present
        // when it is a link to a combined directory, without a look at the link's target.
        if (faccessat(AT_FDCWD, p.get(), root ? W_OK : F_OK, AT_SYMLINK_NOFOLLOW) < 0)
                return -errno;
        return 0;
}

static bool controller_name_is_valid(std::string_view n) {
        // A leading underscore is refused, although underscores are allowed further on.
        if (n.empty() || n.front() == '_' || n.size() > FILENAME_MAX_LEN)
                return false;
        for (char c : n)
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                        return false;
        return true;
}

// A controller given as the first n bytes of p.
static bool controller_is_valid_n(const char *p, size_t n) {
        std::string_view s(p, n);
        // The manager's own controller is accepted by an exact match before the general rules are
        // applied to it.
        if (s == VEXMORA_CGROUP_CONTROLLER)
                return true;
        // The prefix is removed first because '=' is not in the allowed alphabet, so "name=foo" is
        // judged as "foo" and a bare "name=" fails as empty.
        if (s.starts_with("name="))
                s.remove_prefix(STRLEN("name="));
        return controller_name_is_valid(s);
}

bool cg_controller_is_valid(const char *p) {
        return p && controller_is_valid_n(p, strlen(p));
}

// Units and kernel attributes share one directory, so a unit's cgroup must not be named like a
// file that the kernel may put there. Names that already start with '_' need escaping too,
// otherwise cg_unescape would strip a character that belongs to them.
bool cg_needs_escape(const char *p) {
        assert_se(p);

        if (!filename_is_valid(p) || p[0] == '_' || p[0] == '.')
                return true;
        for (const char *s : {"notify_on_release", "release_agent", "tasks"})
                if (streq(p, s))
                        return true;
        if (startswith(p, "cgroup."))
                return true;

        // Each controller's attribute files start with its name and a dot.
        for (const char *c : cgroup_controller_table) {
                // "cpu.service" needs escaping, since after "cpu" comes a dot. "cpufoo.service"
                // does not, and "cpuacct.service" fails to match on "cpu" but does on the entry
                // "cpuacct".
                const char *q = startswith(p, c);
                if (q && *q == '.')
                        return true;
        }
        return false;
}

// Puts one '_' in front where needed and copies the name otherwise: "cpu.service" becomes
// "_cpu.service" and "foo.service" stays as it is. The caller owns the result either way.
int cg_escape(const char *p, char **ret) {
        assert_se(p);
        assert_se(ret);

        bool escape = cg_needs_escape(p);
        OwnedStr s{escape ? strjoin("_", p) : strdup(p)};
        if (!s)
                return -ENOMEM;
        // The prefix can't mend all names: "a/b" would become "_a/b", which is still no file name.
        // The added byte may also push a name over the length limit.
        if (escape && !filename_is_valid(s.get()))
                return -EINVAL;

        *ret = TAKE_PTR(s);
        return 0;
}

// Strips a single underscore, so "__foo" gives "_foo", the name before escaping. The result points
// into p and lives no longer than p does.
const char *cg_unescape(const char *p) {
        assert_se(p);
        return p[0] == '_' ? p + 1 : p;
}

// A copy of an absolute path, simplified.
static int copy_simplified(const char *p, char **ret) {
        char *s = strdup(p);
        if (!s)
                return -ENOMEM;
        *ret = path_simplify(s);
        return 0;
}

// Takes three forms: "/foo" has a path and no controller, "cpu" a controller and no path, and
// "cpu:/foo" has both. The part that is absent comes back as null. Either output pointer may be
// null, and the spec is still checked in full.
int cg_split_spec(const char *spec, char **ret_controller, char **ret_path) {
        assert_se(spec);

        OwnedStr controller, path;
        if (spec[0] == '/') {
                if (!path_is_normalized(spec))
                        return -EINVAL;
                if (ret_path)
                        if (int r = copy_simplified(spec, path.put()); r < 0)
                                return r;
        } else {
                // Without a colon this points at the end of the string, so n covers the whole
                // spec.
                const char *colon = strchrnul(spec, ':');
                size_t n = static_cast<size_t>(colon - spec);
                if (!controller_is_valid_n(spec, n))
                        return -EINVAL;

                // An empty rest covers both "cpu" and "cpu:", which mean the same. Anything else
                // after the colon has to be an absolute path, so "cpu:foo" is refused.
                const char *rest = *colon ? colon + 1 : "";
                if (!isempty(rest) && (!path_is_absolute(rest) || !path_is_normalized(rest)))
                        return -EINVAL;

                if (ret_controller) {
                        controller.reset(strndup(spec, n));
                        if (!controller)
                                return -ENOMEM;
                }
                if (ret_path && !isempty(rest))
                        if (int r = copy_simplified(rest, path.put()); r < 0)
                                return r;
        }

        // The outputs are written only after the last step that can fail, so on an error the
        // caller's variables are untouched and the partial copies are freed.
        if (ret_controller)
                *ret_controller = TAKE_PTR(controller);
        if (ret_path)
                *ret_path = TAKE_PTR(path);
        return 0;
}

// Turns what a user may type into a file system path. A path already below /sys/fs/cgroup is just
// simplified; the rest is read as a spec, where "/foo" means the manager's own hierarchy and "cpu"
// means the root of that controller.
int cg_mangle_path(const char *path, char **ret) {
        assert_se(path);
        assert_se(ret);

        // A path with ".." may lead out of /sys/fs/cgroup however it starts.
        if (path_startswith_full(path, "/sys/fs/cgroup", PATH_PREFIX_REFUSE_DOT_DOT))
                return copy_simplified(path, ret);

        OwnedStr controller, p;
        if (int r = cg_split_spec(path, controller.put(), p.put()); r < 0)
                return r;

        return cg_get_path(controller ? controller.get() : VEXMORA_CGROUP_CONTROLLER, p ? p.get() : "/", nullptr, ret);
}

// Whether the middle field of a v1 line of /proc/<pid>/cgroup ("cpu,cpuacct") holds word.
static bool controller_list_contains(std::string_view list, std::string_view word) {
        for (;;) {
                // Whole entries are compared, so "cpu" is found in "cpu,cpuacct" but not in
                // "cpuacct,cpuset". For the last entry comma is npos, and substr then takes all
                // that is left.
                size_t comma = list.find(',');
                if (list.substr(0, comma) == word)
                        return true;
                if (comma == std::string_view::npos)
                        return false;
                list.remove_prefix(comma + 1);
        }
}

// The path field of one line of /proc/<pid>/cgroup, if the line is the hierarchy's: the line
// with id 0 for cgroup2, else the one that lists word among its controllers.
static const char *cgroup_line_path(const char *line, bool unified, const char *word) {
        if (unified) {
                // For "0::/init.scope" this leaves ":/init.scope", whose first colon ends the
                // empty controller field, so the path is "/init.scope".
                const char *p = startswith(line, "0:");
                p = p ? strchr(p, ':') : nullptr;
                return p ? p + 1 : nullptr;
        }

        // In "4:cpu,cpuacct:/foo" a and b are the first two colons, with the controller list
        // between them. Later colons belong to the path and stay in it.
        const char *a = strchr(line, ':');
        const char *b = a ? strchr(a + 1, ':') : nullptr;
        if (!b || !controller_list_contains(std::string_view(a + 1, static_cast<size_t>(b - a - 1)), word))
                return nullptr;
        return b + 1;
}

// A pid of 0 stands for the calling process. The path returned is as the kernel reports it, not
// yet shifted to the manager's root.
int cg_pid_get_path(const char *controller, pid_t pid, char **ret) {
        assert_se(pid >= 0);
        assert_se(ret);

        if (controller && !cg_controller_is_valid(controller))
                return -EINVAL;
        if (int r = cg_unified_controller(controller ?: VEXMORA_CGROUP_CONTROLLER); r < 0)
                return r;

        char fn[STRLEN("/proc//cgroup") + DECIMAL_STR_MAX(pid_t)];
        if (pid == 0)
                strcpy(fn, "/proc/self/cgroup");
        else
                snprintf(fn, sizeof fn, "/proc/%i/cgroup", static_cast<int>(pid));

        OwnedFile f{fopen(fn, "re")};
        // A missing file means that there is no such process, so callers get -ESRCH and need not
        // tell that case from other missing files.
        if (!f)
                return errno == ENOENT ? -ESRCH : -errno;
        return cg_proc_cgroup_get_path(f.get(), controller, ret);
}

// Reads on from the current position of f, which the caller keeps open and closes. A null
// controller means the manager's own hierarchy, and -ENODATA means that no line belongs to the
// hierarchy asked for.
int cg_proc_cgroup_get_path(FILE *f, const char *controller, char **ret) {
        assert_se(f);
        assert_se(ret);

        if (!controller)
                controller = VEXMORA_CGROUP_CONTROLLER;
        else if (!cg_controller_is_valid(controller))
                return -EINVAL;

        int unified = cg_unified_controller(controller);
        if (unified < 0)
                return unified;
        // On v1 the kernel lists the manager's hierarchy under its mount name. When the controller
        // is on cgroup2, word is not looked at, as the line is found by its id of 0.
        const char *word = streq(controller, VEXMORA_CGROUP_CONTROLLER) ? "name=vexmora" : controller;

        for (;;) {
                OwnedStr line;
                // A /proc file is no terminal: asking would cost a system call per line.
                int r = read_line_full(f, LONG_LINE_MAX, READ_LINE_NOT_A_TTY, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENODATA;

                const char *p = cgroup_line_path(line.get(), unified, word);
                if (!p)
                        continue;

                // Outside our cgroup namespace: the kernel writes the way up from its root ("/.." alone
                // for the root's parent), which names nothing we could open.
                if (startswith(p, "/../") || streq(p, "/.."))
                        return -EUNATCH;

                OwnedStr path{strdup(p)};
                if (!path)
                        return -ENOMEM;
                // The cgroup of a zombie may be gone already.
                if (char *e = endswith(path.get(), " (deleted)"))
                        *e = 0;

                *ret = TAKE_PTR(path);
                return 0;
        }
}

int cg_pidref_get_path(const char *controller, const PidRef *pidref, char **ret) {
        assert_se(ret);

        // An unset reference is reported like a process that has gone.
        if (!pidref_is_set(pidref))
                return -ESRCH;

        OwnedStr path;
        if (int r = cg_pid_get_path(controller, pidref->pid, path.put()); r < 0)
                return r;
        // The PID may have gone to another process while we read.
        if (int r = pidref_verify(pidref); r < 0)
                return r;

        *ret = TAKE_PTR(path);
        return 0;
}

// Takes the cgroup of PID 1 and cuts off the unit that PID 1 itself runs in, which leaves the root
// of the tree it manages. When "/system" is the whole path, the result is the empty string.
int cg_get_root_path(char **ret) {
        assert_se(ret);

        OwnedStr p;
        if (int r = cg_pid_get_path(VEXMORA_CGROUP_CONTROLLER, 1, p.put()); r < 0)
                return r;

        for (const char *s : {SPECIAL_INIT_SCOPE_LEAF.s, SPECIAL_SYSTEM_SLICE_LEAF.s, "/system"})
                if (char *e = endswith(p.get(), s)) {
                        *e = 0;
                        // One suffix at most is removed, so an outer component that happens to
                        // have one of these names is kept.
                        break;
                }

        *ret = TAKE_PTR(p);
        return 0;
}

// Makes a path relative to root: "/mnt/foo.service" with root "/mnt" gives "/foo.service". A path
// that is not below root comes back unchanged and without an error. A null root is looked up
// first.
int cg_shift_path(const char *cgroup, const char *root, const char **ret_shifted) {
        assert_se(cgroup);
        assert_se(ret_shifted);

        OwnedStr rt;
        if (!root) {
                if (int r = cg_get_root_path(rt.put()); r < 0)
                        return r;
                root = rt.get();
        }

        // p points into cgroup and never into rt, so the result stays valid after rt is freed, as
        // long as the caller keeps cgroup.
        const char *p = path_startswith_full(cgroup, root, PATH_PREFIX_REFUSE_DOT_DOT | PATH_PREFIX_LEADING_SLASH);
        *ret_shifted = p ?: cgroup;
        return 0;
}

int cg_pid_get_path_shifted(pid_t pid, const char *root, char **ret_cgroup) {
        assert_se(ret_cgroup);

        OwnedStr raw;
        if (int r = cg_pid_get_path(VEXMORA_CGROUP_CONTROLLER, pid, raw.put()); r < 0)
                return r;

        const char *shifted;
        if (int r = cg_shift_path(raw.get(), root, &shifted); r < 0)
                return r;

        // The same pointer means that nothing was cut off, and the string can be handed on without
        // a copy.
        if (shifted != raw.get()) {
                // The copy is made before reset frees the old string, which shifted still points
                // into.
                raw.reset(strdup(shifted));
                if (!raw)
                        return -ENOMEM;
        }
        *ret_cgroup = TAKE_PTR(raw);
        return 0;
}

// Appends the escaped cgroup name of slice and then tail to *s.
static int append_escaped(OwnedStr &s, const char *slice, const char *tail) {
        OwnedStr e;
        if (int r = cg_escape(slice, e.put()); r < 0)
                return r;
        if (!strextend(inout(s), e.get(), tail))
                return -ENOMEM;
        return 0;
}

// Spells out the parents held in a slice's name: "a-b-c.slice" gives
// "a.slice/a-b.slice/a-b-c.slice". The result is relative, with no slash at either end.
int cg_slice_to_path(const char *unit, char **ret) {
        assert_se(unit);
        assert_se(ret);

        // The root slice is the top of the tree itself, so its path is empty and the name is not
        // taken apart.
        if (streq(unit, SPECIAL_ROOT_SLICE)) {
                char *e = strdup("");
                if (!e)
                        return -ENOMEM;
                *ret = e;
                return 0;
        }

        if (unit_name_to_type(unit) != UNIT_SLICE || !unit_name_is_valid(unit, UNIT_NAME_PLAIN))
                return -EINVAL;

        OwnedStr prefix;
        if (int r = unit_name_to_prefix(unit, prefix.put()); r < 0)
                return r;
        // With a leading '-' the first parent would have an empty name.
        if (prefix.get()[0] == '-')
                return -EINVAL;

        // Every '-' of the name starts a slice below the one named by what stands before it.
        OwnedStr s{strdup("")};
        if (!s)
                return -ENOMEM;
        // For the prefix "a-b-c" the dashes at offsets 1 and 3 give "a.slice/" and "a-b.slice/".
        // The unit itself is added after the loop, without a trailing slash.
        for (const char *dash = strchr(prefix.get(), '-'); dash; dash = strchr(dash + 1, '-')) {
                // "a-.slice" and "a--b.slice" are refused, since a part of the name between dashes
                // would be empty.
                if (IN_SET(dash[1], 0, '-'))
                        return -EINVAL;

                char *t;
                if (asprintf(&t, "%.*s.slice", static_cast<int>(dash - prefix.get()), prefix.get()) < 0)
                        return -ENOMEM;
                // Ownership is taken only after the check, because t has no defined value when
                // asprintf fails.
                OwnedStr parent{t};
                if (!unit_name_is_valid(parent.get(), UNIT_NAME_PLAIN))
                        return -EINVAL;
                if (int r = append_escaped(s, parent.get(), "/"); r < 0)
                        return r;
        }
        // Each component is escaped on its own, which keeps the separating slashes out of it.
        if (int r = append_escaped(s, unit, ""); r < 0)
                return r;

        *ret = TAKE_PTR(s);
        return 0;
}

// Returns a directory descriptor that the caller must close, or a negative errno.
int cg_path_open(const char *controller, const char *path) {
        OwnedStr fs;
        if (int r = cg_get_path(controller, path, nullptr, fs.put()); r < 0)
                return r;

        int fd = open(fs.get(), O_DIRECTORY | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
}

// Finds a cgroup by id without knowing its path. The descriptor passed in only tells the kernel
// which mount to search; a negative one makes the function open /sys/fs/cgroup itself, and own
// closes it again on return.
int cg_cgroupid_open(int cgroupfs_fd, uint64_t id) {
        OwnedFd own;
        if (cgroupfs_fd < 0) {
                own.reset(open("/sys/fs/cgroup", O_DIRECTORY | O_CLOEXEC));
                if (own.get() < 0)
                        return -errno;
                cgroupfs_fd = own.get();
        }

        CGroupFileHandle h = {};
        // The kernel takes the length and type to interpret the payload, so both must describe a
        // bare 64-bit id.
        h.get()->handle_bytes = sizeof(id);
        h.get()->handle_type = cgroup_file_handle_type;
        // f_handle is a plain byte array, so the id is copied instead of being stored through a
        // cast pointer.
        memcpy(h.get()->f_handle, &id, sizeof(id));

        int fd = open_by_handle_at(cgroupfs_fd, h.get(), O_DIRECTORY | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
}

static int get_cgroupid_at(int fd, const char *path, int flags, uint64_t *ret) {
        assert_se(ret);

        CGroupFileHandle h = {};
        // On input this is the room available. A file system whose handles are larger makes the
        // call fail, so nothing is written past the eight bytes.
        h.get()->handle_bytes = sizeof(uint64_t);
        int mnt_id;
        // The mount id is a required output of the call and is not used further.
        if (name_to_handle_at(fd, path, h.get(), &mnt_id, flags) < 0)
                return -errno;

        memcpy(ret, h.get()->f_handle, sizeof(uint64_t));
        return 0;
}

// With flags of 0 a symlink at the end of path is not followed.
int cg_path_get_cgroupid(const char *path, uint64_t *ret) {
        assert_se(path);
        return get_cgroupid_at(AT_FDCWD, path, 0, ret);
}

int cg_fd_get_cgroupid(int fd, uint64_t *ret) {
        assert_se(fd >= 0);
        // The empty path together with AT_EMPTY_PATH names the file behind fd itself, so the
        // lookup does not depend on the cgroup's path.
        return get_cgroupid_at(fd, "", AT_EMPTY_PATH, ret);
}
