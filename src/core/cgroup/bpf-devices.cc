// Device access control: the cgroup-device program built from a unit's DevicePolicy= and DeviceAllow=,
// or the equivalent lines of the legacy devices controller.
#include "bpf-devices.h"

#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bpf-insn.h"
#include "cgroup-internal.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "devnum-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-util.h"
#include "unit.h"

namespace b = bpf_insn_build;

namespace {

// Jumps to the pass instruction carry this offset until the program is finished.
constexpr int16_t kPassPlaceholder = 4096;
constexpr const char kProgramName[] = "vx_devices";

// The kernel's device types in the program context.
constexpr int32_t kTypeBlock = 1, kTypeChar = 2;

// Has to come before the items: r2 holds the type, r3 the access bits, r4 the major and r5 the
// minor, and the items compare against these registers without loading them again. r1 points to
// the context only until the first item, which may use it as scratch.
constexpr struct bpf_insn kPrologue[] = {
        b::ldx_mem(BPF_W, BPF_REG_2, BPF_REG_1, 0), // type | access << 16
        b::alu32_imm(BPF_AND, BPF_REG_2, 0xFFFF),   // type
        b::ldx_mem(BPF_W, BPF_REG_3, BPF_REG_1, 0), // type | access << 16
        b::alu32_imm(BPF_RSH, BPF_REG_3, 16),       // access
        b::ldx_mem(BPF_W, BPF_REG_4, BPF_REG_1, 4), // major
        b::ldx_mem(BPF_W, BPF_REG_5, BPF_REG_1, 8), // minor
};

// Reached when no item jumped away. It sets the result to 0 and jumps over one instruction, the
// epilogue's move of 1 into r0, so that the exit returns 0.
constexpr struct bpf_insn kDeny[] = {
        b::mov64_imm(BPF_REG_0, 0),
        b::jmp_a(1),
};

constexpr struct bpf_insn kTrivial[] = {
        b::mov64_imm(BPF_REG_0, 1),
        b::exit_insn(),
};

constexpr const char *const kStaticNodes[] = {
        "/dev/null",
        "/dev/zero",
        "/dev/full",
        "/dev/random",
        "/dev/urandom",
        "/dev/tty",
        "/dev/ptmx",
        "/run/vexmora/inaccessible/chr",
        "/run/vexmora/inaccessible/blk",
};

// -1 while undecided, 0 or 1 once the probe has an answer; errors are not stored here.
int cached_support = -1;
bool warned_no_acl = false;

// The access test (skipped for all access), then type, major and minor as given (negative: any), then the
// jump to the pass instruction.
int add_item(BPFProgram *prog, int32_t type, int major, int minor, CGroupDevicePermissions p) {
        struct bpf_insn insn[9];
        size_t n = 0;
        bool all = p == _CGROUP_DEVICE_PERMISSIONS_ALL;
        // Jump offsets count from the instruction after the jump, and a failed test must land just
        // past the item, where the next one starts. With major and minor given, tests is 3: the
        // access test skips 4 instructions, the type test 3, the major test 2 and the minor test
        // 1. With only a major, tests is 2 and the offsets are 3, 2 and 1.
        int16_t tests = static_cast<int16_t>(1 + (major >= 0) + (minor >= 0)); // after the access test
        if (!all) {
                // Masks the requested access with the allowed bits and compares the result with
                // the request: a requested bit outside p is lost in the mask and makes the two
                // differ. With p = 2, a request of 6 becomes 2 and the item does not match, while
                // a request of 2 does.
                insn[n++] = b::mov32_reg(BPF_REG_1, BPF_REG_3);
                insn[n++] = b::alu32_imm(BPF_AND, BPF_REG_1, p);
                insn[n++] = b::jmp_reg(BPF_JNE, BPF_REG_1, BPF_REG_3, static_cast<int16_t>(tests + 1));
        }
        insn[n++] = b::jmp_imm(BPF_JNE, BPF_REG_2, type, tests);
        if (major >= 0)
                insn[n++] = b::jmp_imm(BPF_JNE, BPF_REG_4, major, static_cast<int16_t>(tests - 1));
        if (minor >= 0)
                insn[n++] = b::jmp_imm(BPF_JNE, BPF_REG_5, minor, 1);
        // The distance to the epilogue is unknown while items are still being added, so
        // bpf_devices_apply_policy() replaces this offset at the end.
        insn[n++] = b::jmp_a(kPassPlaceholder);
        return bpf_program_add_instructions(prog, insn, n);
}

// The allow-list functions all end here: on cgroup2 an item is appended to the program, on the
// legacy hierarchy one line is written to devices.allow. Negative numbers stand for any, and
// callers give a minor only together with a major. Only the program way returns 1, which callers
// take as an item added.
int allow_list_device_pattern(BPFProgram *prog, const char *path, char type, int major, int minor,
                              CGroupDevicePermissions p) {
        assert(IN_SET(type, 'b', 'c'));

        if (cg_all_unified() > 0) {
                if (!prog)
                        return 0;
                if (p <= 0 || p > _CGROUP_DEVICE_PERMISSIONS_ALL)
                        return -EINVAL;
                int r = add_item(prog, type == 'c' ? kTypeChar : kTypeBlock, major, minor, p);
                if (r < 0)
                        return log_error_errno(r, "Extending device control BPF program failed: %m");
                return 1;
        }

        char line[64];
        const char *perm = cgroup_device_permissions_to_string(p);
        if (major >= 0 && minor >= 0)
                (void) snprintf(line, sizeof line, "%c %u:%u %s", type, static_cast<unsigned>(major),
                                static_cast<unsigned>(minor), strempty(perm));
        else if (major >= 0)
                (void) snprintf(line, sizeof line, "%c %u:* %s", type, static_cast<unsigned>(major), strempty(perm));
        else
                (void) snprintf(line, sizeof line, "%c *:* %s", type, strempty(perm));
        int r = cg_set_attribute("devices", path, "devices.allow", line);
        if (r < 0)
                log_full_errno(write_level(r), r, "Failed to set devices.allow on %s: %m", path);
        return r;
}

} // namespace

int bpf_devices_supported(void) {
        if (cached_support >= 0)
                return cached_support;

        if (geteuid() != 0) {
                log_debug("Not enough privileges, BPF device control is not supported.");
                return cached_support = 0;
        }
        int r = cg_unified_controller(VEXMORA_CGROUP_CONTROLLER);
        if (r < 0)
                return log_error_errno(r, "Can't determine whether the unified hierarchy is used: %m");
        if (r == 0) {
                log_debug("Not running with unified cgroups, BPF device control is not supported.");
                return cached_support = 0;
        }

        OwnedBPFProgram prog;
        if (r = bpf_program_new(BPF_PROG_TYPE_CGROUP_DEVICE, kProgramName, prog.put()); r < 0) {
                log_debug_errno(r, "Can't allocate CGROUP DEVICE BPF program, BPF device control is not supported: %m");
                return cached_support = 0;
        }
        if (r = bpf_program_add_instructions(prog.get(), kTrivial, ELEMENTSOF(kTrivial)); r < 0) {
                log_debug_errno(r, "Can't add trivial instructions to CGROUP DEVICE BPF program, BPF device control is "
                                   "not supported: %m");
                return cached_support = 0;
        }
        if (r = bpf_program_load_kernel(prog.get(), nullptr, 0); r < 0) {
                log_debug_errno(r,
                                "Can't load kernel CGROUP DEVICE BPF program, BPF device control is not supported: %m");
                return cached_support = 0;
        }
        return cached_support = 1;
}

int bpf_devices_cgroup_init(BPFProgram **ret, CGroupDevicePolicy policy, bool has_entries) {
        assert(ret);

        // Policy auto without entries restricts nothing, so no program is made;
        // bpf_devices_apply_policy() takes the null program as the order to drop the installed
        // one.
        if (policy == CGROUP_DEVICE_POLICY_AUTO && !has_entries) {
                *ret = nullptr;
                return 0;
        }

        OwnedBPFProgram prog;
        if (int r = bpf_program_new(BPF_PROG_TYPE_CGROUP_DEVICE, kProgramName, prog.put()); r < 0)
                return log_error_errno(r, "Loading device control BPF program failed: %m");
        // A strict policy without entries gets no items, so nothing would read the registers that
        // the prologue fills; its program ends up as the epilogue alone.
        if (policy == CGROUP_DEVICE_POLICY_CLOSED || has_entries)
                if (int r = bpf_program_add_instructions(prog.get(), kPrologue, ELEMENTSOF(kPrologue)); r < 0)
                        return log_error_errno(r, "Extending device control BPF program failed: %m");
        *ret = TAKE_PTR(prog);
        return 1;
}

int bpf_devices_allow_list_device(BPFProgram *prog, const char *cgroup_path, const char *node,
                                  CGroupDevicePermissions p) {
        assert(cgroup_path);
        assert(node);
        assert(p >= 0 && p <= _CGROUP_DEVICE_PERMISSIONS_ALL);

        mode_t mode;
        dev_t devnum;
        int r = device_path_parse_major_minor(node, &mode, &devnum);
        // -ENODEV is the one error that falls back to asking the node itself with stat().
        if (r < 0 && r != -ENODEV)
                return log_warning_errno(r, "Couldn't parse major/minor from device path '%s': %m", node);
        if (r == -ENODEV) {
                struct stat st;
                if (stat(node, &st) < 0) {
                        if (errno == ENOENT) {
                                log_debug_errno(errno, "Device '%s' does not exist, skipping.", node);
                                return 0;
                        }
                        return log_warning_errno(errno, "Couldn't stat device %s: %m", node);
                }
                if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))
                        return log_warning_errno(SYNTHETIC_ERRNO(ENODEV), "%s is not a device.", node);
                mode = st.st_mode;
                // st_rdev holds the numbers of the device itself, st_dev those of the file system
                // the node lies on. As stat() follows symbolic links, a link allows the device it
                // points to.
                devnum = st.st_rdev;
        }

        return allow_list_device_pattern(prog, cgroup_path, S_ISCHR(mode) ? 'c' : 'b', static_cast<int>(major(devnum)),
                                         static_cast<int>(minor(devnum)), p);
}

int bpf_devices_allow_list_major(BPFProgram *prog, const char *cgroup_path, const char *name, char type,
                                 CGroupDevicePermissions p) {
        assert(cgroup_path);
        assert(name);
        assert(IN_SET(type, 'b', 'c'));
        assert(p >= 0 && p <= _CGROUP_DEVICE_PERMISSIONS_ALL);

        if (streq(name, "*"))
                return allow_list_device_pattern(prog, cgroup_path, type, -1, -1, p);

        unsigned maj;
        // Numbers of 4096 and above are not taken as majors: such a name goes on to the pattern
        // match against the driver names. "136" allows major 136 with any minor, without reading
        // /proc/devices.
        if (safe_atou(name, &maj) >= 0 && maj < 4096)
                return allow_list_device_pattern(prog, cgroup_path, type, static_cast<int>(maj), -1, p);

        OwnedFile f{fopen("/proc/devices", "re")};
        if (!f)
                return log_warning_errno(errno, "Cannot open /proc/devices to resolve %s: %m", name);
        return bpf_devices_allow_list_major_from(f.get(), prog, cgroup_path, name, type, p);
}

// Walks the stream line by line and acts only inside the section of the wanted type, so that a
// block driver of the same name is not allowed by a character pattern. One pattern may match
// several drivers, and each match is added on its own; one that cannot be added is passed over and
// the walk goes on.
int bpf_devices_allow_list_major_from(FILE *f, BPFProgram *prog, const char *cgroup_path, const char *name, char type,
                                      CGroupDevicePermissions p) {
        assert(f);
        assert(cgroup_path);
        assert(name);
        assert(IN_SET(type, 'b', 'c'));

        const char *section = type == 'c' ? "Character devices:" : "Block devices:";
        bool in_section = false, matched = false;
        for (;;) {
                OwnedStr line;
                int r = read_line(f, 1024 * 1024, line.put());
                if (r < 0)
                        return log_warning_errno(r, "Failed to read /proc/devices: %m");
                if (r == 0)
                        break;
                if (streq(line.get(), section)) {
                        in_section = true;
                        continue;
                }
                if (!in_section)
                        continue;
                if (isempty(line.get())) {
                        in_section = false;
                        continue;
                }

                // Traced with " 136 pts": stripping leaves "136 pts", k is 3, the blank there
                // becomes the terminator, w reads "136" and driver starts at "pts". Both point
                // into line, so they are valid for this round only.
                char *w = strstrip(line.get());
                size_t k = strcspn(w, WHITESPACE);
                if (w[k] == 0)
                        continue;
                w[k] = 0;
                unsigned number;
                if (safe_atou(w, &number) < 0 || number == 0)
                        continue;
                const char *driver = w + k + 1;
                driver += strspn(driver, WHITESPACE);
                // The configured name is the pattern and the driver the text, so "pt*" matches
                // both "ptm" and "pts". With flags 0 a * also spans slashes.
                if (fnmatch(name, driver, 0) != 0)
                        continue;
                if (allow_list_device_pattern(prog, cgroup_path, type, static_cast<int>(number), -1, p) > 0)
                        matched = true;
        }

        if (!matched)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOENT),
                                       "Device allow list pattern \"%s\" did not match anything.", name);
        return 1;
}

int bpf_devices_allow_list_static(BPFProgram *prog, const char *cgroup_path) {
        int r = 0;
        for (const char *node : kStaticNodes) {
                int k = bpf_devices_allow_list_device(prog, cgroup_path, node, _CGROUP_DEVICE_PERMISSIONS_ALL);
                if (r >= 0 && k != 0)
                        r = k;
        }
        int k = bpf_devices_allow_list_major(prog, cgroup_path, "pts", 'c',
                                             CGroupDevicePermissions(CGROUP_DEVICE_READ | CGROUP_DEVICE_WRITE));
        if (r >= 0 && k != 0)
                r = k;
        return r;
}

// Comes last, after all items are added. On success *prog is null and *prog_installed owns the
// program. On failure *prog still belongs to the caller but may already contain the closing
// instructions, so a retry has to start from a new program.
int bpf_devices_apply_policy(BPFProgram **prog, CGroupDevicePolicy policy, bool allow_list, const char *cgroup_path,
                             BPFProgram **prog_installed) {
        assert(prog);
        assert(prog_installed);

        if (!*prog) {
                *prog_installed = bpf_program_free(*prog_installed);
                return 0;
        }

        // Only strict with nothing allowed makes the epilogue itself return 0. In the other cases
        // a request that matched no item falls into kDeny, and the epilogue is the target of the
        // pass jumps.
        bool deny_everything = policy == CGROUP_DEVICE_POLICY_STRICT && !allow_list;
        if (!deny_everything) {
                if (int r = bpf_program_add_instructions(*prog, kDeny, ELEMENTSOF(kDeny)); r < 0)
                        return log_error_errno(r, "Extending device control BPF program failed: %m");
                // Every allowed item jumps to the first epilogue instruction, which comes next.
                size_t n = (*prog)->n_instructions;
                // A jump at index i with offset o goes to i + 1 + o, so n - i - 1 leads to index
                // n. With 6 prologue instructions and one item granting all access to one device
                // (4 instructions, 6 to 9), kDeny takes 10 and 11 and n is 12: the jump at 9 gets
                // offset 2. The jump in kDeny has offset 1 and is left as it is.
                for (size_t i = 0; i < n; i++) {
                        struct bpf_insn *insn = &(*prog)->instructions[i];
                        if (insn->code == (BPF_JMP | BPF_JA) && insn->off == kPassPlaceholder)
                                insn->off = static_cast<int16_t>(n - i - 1);
                }
        }

        const struct bpf_insn epilogue[] = {
                b::mov64_imm(BPF_REG_0, deny_everything ? 0 : 1),
                b::exit_insn(),
        };
        if (int r = bpf_program_add_instructions(*prog, epilogue, ELEMENTSOF(epilogue)); r < 0)
                return log_error_errno(r, "Extending device control BPF program failed: %m");

        OwnedStr path;
        if (int r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, cgroup_path, nullptr, path.put()); r < 0)
                return log_error_errno(r, "Failed to determine cgroup path: %m");

        // BPF_F_ALLOW_MULTI lets the new program be attached next to the old one. While both are
        // attached, the kernel grants an access only if both return 1.
        if (int r = bpf_program_cgroup_attach(*prog, BPF_CGROUP_DEVICE, path.get(), BPF_F_ALLOW_MULTI); r < 0)
                return log_error_errno(r, "Attaching device control BPF program to cgroup %s failed: %m",
                                       empty_to_root(cgroup_path));

        // The old program goes only once the new one guards the cgroup.
        bpf_program_free(*prog_installed);
        *prog_installed = *prog;
        *prog = nullptr;
        return 0;
}

// Picks the way by hierarchy, adds the allowed devices and applies the result. On the legacy
// hierarchy prog stays null: the helpers write their lines at once, and bpf_devices_apply_policy()
// has at most an installed program to drop. A unit without a cgroup is left alone with 0.
int cgroup_apply_devices(Unit *u) {
        assert(u);

        CGroupContext *c = unit_get_cgroup_context(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!c || !crt || !crt->cgroup_path)
                return 0;
        const char *path = crt->cgroup_path;
        CGroupDevicePolicy policy = c->device_policy;

        OwnedBPFProgram prog;
        if (cg_all_unified() > 0) {
                int r = bpf_devices_cgroup_init(prog.put(), policy, c->device_allow);
                if (r < 0)
                        return log_unit_warning_errno(u, r, "Failed to initialize device control bpf program: %m");
        } else {
                // Writing "a" resets the whole list: in devices.deny it forbids everything, and
                // the lines written later open single devices; in devices.allow it opens
                // everything, which suits auto without entries. The reset must come before those
                // lines, or it would wipe them.
                const char *file =
                        c->device_allow || policy != CGROUP_DEVICE_POLICY_AUTO ? "devices.deny" : "devices.allow";
                int r = cg_set_attribute("devices", path, file, "a");
                if (r < 0)
                        log_unit_full_errno(u, write_level(r), r, "Failed to reset devices.allow/devices.deny: %m");
        }

        bool allowed = false;
        if (policy == CGROUP_DEVICE_POLICY_CLOSED || (policy == CGROUP_DEVICE_POLICY_AUTO && c->device_allow))
                allowed = bpf_devices_allow_list_static(prog.get(), path) > 0;

        for (CGroupDeviceAllow *a = c->device_allow; a; a = a->next) {
                // Nothing to grant; on cgroup2 such an item would be refused with -EINVAL further
                // down.
                if (a->permissions == 0)
                        continue;
                int r;
                if (path_startswith(a->path, "/dev/"))
                        r = bpf_devices_allow_list_device(prog.get(), path, a->path, a->permissions);
                else if (const char *v = startswith(a->path, "block-"))
                        r = bpf_devices_allow_list_major(prog.get(), path, v, 'b', a->permissions);
                else if (const char *w = startswith(a->path, "char-"))
                        r = bpf_devices_allow_list_major(prog.get(), path, w, 'c', a->permissions);
                else {
                        log_unit_debug(u, "Ignoring device '%s' while writing cgroup attribute.", a->path);
                        continue;
                }
                if (r > 0)
                        allowed = true;
        }

        if (prog && !allowed) {
                log_unit_warning(u, "No devices matched by device filter.");
                policy = CGROUP_DEVICE_POLICY_STRICT;
        }

        // Lent as a plain pointer because the callee nulls it on success. Afterwards p is null or
        // the leftover of a failure, which prog takes back and frees.
        BPFProgram *p = prog.release();
        int r = bpf_devices_apply_policy(&p, policy, allowed, path, &crt->bpf_device_control_installed);
        prog.reset(p);
        if (r < 0) {
                log_unit_full_errno(
                        u, warned_no_acl ? LOG_DEBUG : LOG_WARNING, r,
                        "Unit %s configures device ACL, but the local system doesn't seem to support the "
                        "BPF-based device controller.\nProceeding WITHOUT applying ACL (all devices will be "
                        "accessible)!\n(This warning is only shown for the first loaded unit using device ACL.)",
                        u->id);
                warned_no_acl = true;
        }
        return r;
}
