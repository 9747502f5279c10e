// Whether we run in a virtual machine, a container, a user namespace or a chroot.
#include "virt.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "dirent-util.h"
#include "env-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "namespace-util.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "process-util.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "uid-range.h"

namespace {

// What the SMBIOS BIOS characteristics say; Unknown where they can't be read.
enum class Smbios { Unknown, NotVirtual, Virtual };

// The first line of path: 1 with it, 0 when the file is missing, or -errno.
int read_first_line(const char *path, OwnedStr &ret) {
        int r = read_one_line_file(path, ret.put());
        // A missing file is an ordinary answer on machines without that interface, so callers get
        // 0 and try their next source; other failures stay errors.
        if (r == -ENOENT)
                return 0;
        return r < 0 ? r : 1;
}

// 1 when path exists, 0 when it does not, or -errno.
int path_exists(const char *path) {
        if (access(path, F_OK) >= 0)
                return 1;
        // Any other error, such as a denied search of a parent directory, means that existence is
        // unknown, so it is passed on rather than reported as absence.
        return errno == ENOENT ? 0 : -errno;
}

Smbios detect_vm_smbios(void) {
        constexpr const char *path = "/sys/firmware/dmi/entries/0-0/raw";
        OwnedStr raw;
        size_t n = 0;
        if (int r = read_full_file_full(AT_FDCWD, path, UINT64_MAX, SIZE_MAX, {}, nullptr, raw.put(), &n); r < 0) {
                log_debug_errno(r, "Unable to read /sys/firmware/dmi/entries/0-0/raw, using the virtualization "
                                   "information found in DMI vendor table, ignoring: %m");
                return Smbios::Unknown;
        }

        // The type-0 structure's length byte must cover the second characteristics extension byte.
        const auto *b = reinterpret_cast<const uint8_t *>(raw.get());
        // Both the bytes read and the structure's own length must reach offset 19, the last byte
        // used. Without the second test, bytes beyond a short structure, such as its strings,
        // could be taken for flags.
        if (n < 20 || b[1] < 20) {
                log_debug("Only read %zu bytes from /sys/firmware/dmi/entries/0-0/raw (expected 20). Using the "
                          "virtualization information found in DMI vendor table.",
                          n);
                return Smbios::Unknown;
        }
        // In the SMBIOS type-0 structure, bit 4 of this byte says that the table describes a
        // virtual machine. A value of 0x18 has it set and 0x08 does not.
        if (b[19] & 0x10) {
                log_debug("DMI BIOS Extension table indicates virtualization.");
                return Smbios::Virtual;
        }
        log_debug("DMI BIOS Extension table does not indicate virtualization.");
        return Smbios::NotVirtual;
}

// Looks for a known vendor at the start of each DMI string. The order of the files matters more
// than that of the table: a match in an earlier file wins over one in a later file.
int detect_vm_dmi_vendor(void) {
        static const char *const dmi_vendors[] = {
                "/sys/class/dmi/id/product_name", "/sys/class/dmi/id/sys_vendor",      "/sys/class/dmi/id/board_vendor",
                "/sys/class/dmi/id/bios_vendor",  "/sys/class/dmi/id/product_version",
        };
        // Entries match as prefixes, so "VMware" also covers "VMware Virtual Platform". If one
        // entry is a prefix of another, the earlier one in the table wins.
        static const struct {
                const char *text;
                Virtualization id;
        } dmi_vendor_table[] = {
                {"KVM", VIRTUALIZATION_KVM},
                {"OpenStack", VIRTUALIZATION_KVM},
                {"KubeVirt", VIRTUALIZATION_KVM},
                {"Amazon EC2", VIRTUALIZATION_AMAZON},
                {"QEMU", VIRTUALIZATION_QEMU},
                {"VMware", VIRTUALIZATION_VMWARE},
                {"VMW", VIRTUALIZATION_VMWARE},
                {"innotek GmbH", VIRTUALIZATION_ORACLE},
                {"VirtualBox", VIRTUALIZATION_ORACLE},
                {"Oracle Corporation", VIRTUALIZATION_ORACLE},
                {"Xen", VIRTUALIZATION_XEN},
                {"Bochs", VIRTUALIZATION_BOCHS},
                {"Parallels", VIRTUALIZATION_PARALLELS},
                {"BHYVE", VIRTUALIZATION_BHYVE},
                {"Hyper-V", VIRTUALIZATION_MICROSOFT},
                {"Apple Virtualization", VIRTUALIZATION_APPLE},
                {"Google Compute Engine", VIRTUALIZATION_GOOGLE},
        };

        for (const char *file : dmi_vendors) {
                OwnedStr s;
                int r = read_first_line(file, s);
                // An unreadable file ends the search with an error instead of moving on, because a
                // later match might contradict what it holds. A missing one is just skipped.
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                for (const auto &v : dmi_vendor_table)
                        if (startswith(s.get(), v.text)) {
                                log_debug("Virtualization %s found in DMI (%s)", s.get(), file);
                                return v.id;
                        }
        }
        log_debug("No virtualization found in DMI vendor table.");
        return VIRTUALIZATION_NONE;
}

// Bare-metal instances are named "<type>.metal" or "<type>.metal-<size>".
bool product_name_is_metal(const char *s) {
        // The character after ".metal" must be the end or a dash: "m5.metal" and "m5.metal-24xl"
        // count, "m5.metallic" does not. The search goes on after a miss, since a later occurrence
        // may fit.
        for (const char *p = strstr(s, ".metal"); p; p = strstr(p + 1, ".metal"))
                if (IN_SET(p[STRLEN(".metal")], 0, '-'))
                        return true;
        return false;
}

Virtualization detect_vm_amazon_by_product_name(void) {
        OwnedStr s;
        // Reached when the firmware flags gave no answer, so this file is the last evidence.
        // Without it the vendor string stands and the machine counts as virtual.
        if (int r = read_full_file("/sys/class/dmi/id/product_name", s.put(), nullptr); r < 0) {
                log_debug_errno(r, "Can't read /sys/class/dmi/id/product_name, assuming virtualized: %m");
                return VIRTUALIZATION_AMAZON;
        }
        // The whole file is read, including its line end, which would otherwise follow ".metal"
        // and defeat the end-of-string test.
        s.get()[strcspn(s.get(), "\n\r")] = 0;
        if (product_name_is_metal(s.get())) {
                log_debug("DMI product name has '.metal', assuming no virtualization");
                return VIRTUALIZATION_NONE;
        }
        return VIRTUALIZATION_AMAZON;
}

int detect_vm_dmi(void) {
        int r = detect_vm_dmi_vendor();
        // Must come before the comparisons below, which would hand a negative errno to callers as
        // if it were a vendor.
        if (r < 0)
                return r;

        if (r == VIRTUALIZATION_NONE)
                // A firmware that says it is virtual without naming itself.
                return detect_vm_smbios() == Smbios::Virtual ? VIRTUALIZATION_VM_OTHER : VIRTUALIZATION_NONE;

        if (r != VIRTUALIZATION_AMAZON)
                return r;

        // Amazon names its bare-metal instances like its virtual ones.
        switch (detect_vm_smbios()) {
        // A readable table without the flag is taken as bare metal, even though the vendor string
        // matched.
        case Smbios::NotVirtual:
                return VIRTUALIZATION_NONE;
        case Smbios::Virtual:
                return VIRTUALIZATION_AMAZON;
        case Smbios::Unknown:
                break;
        }
        // Only Smbios::Unknown gets here; the product name then decides between the two Amazon
        // cases.
        return detect_vm_amazon_by_product_name();
}

int detect_vm_uml(void) {
        OwnedFile f{fopen("/proc/cpuinfo", "re")};
        if (!f) {
                // No /proc/cpuinfo means no evidence, for instance when /proc isn't mounted. Other
                // failures to open it are reported.
                if (errno == ENOENT) {
                        log_debug("/proc/cpuinfo not found, assuming no UML virtualization.");
                        return VIRTUALIZATION_NONE;
                }
                return -errno;
        }

        for (;;) {
                OwnedStr line;
                int r = read_line(f.get(), LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                // The tab and the spacing belong to the kernel's format for this field, so the
                // prefix must match them exactly.
                const char *t = startswith(line.get(), "vendor_id\t: ");
                if (!t)
                        continue;
                if (startswith(t, "User Mode Linux")) {
                        log_debug("UML virtualization found in /proc/cpuinfo");
                        return VIRTUALIZATION_UML;
                }
                // The first vendor_id line settles it, as the file repeats the field for each
                // processor.
                break;
        }
        log_debug("UML virtualization not found in /proc/cpuinfo.");
        return VIRTUALIZATION_NONE;
}

// Under Xen the hardware domain (dom0) runs the machine and counts as no virtualization.
int detect_vm_xen_dom0(void) {
        constexpr const char *features_path = "/sys/hypervisor/properties/features";
        OwnedStr features;
        int r = read_first_line(features_path, features);
        if (r < 0)
                return r;
        if (r > 0) {
                unsigned long long v;
                // The file holds a bare hexadecimal number, hence base 16. If it doesn't parse,
                // the code falls through to the capabilities file instead of failing.
                if (safe_atollu_full(features.get(), 16, &v) >= 0) {
                        // Bit 11 is 0x800. A value of 0xb45 has it, so this is the hardware domain
                        // and the result is no virtualization; 0x705 lacks it, which means a
                        // guest.
                        constexpr unsigned long long XENFEAT_dom0 = 1ULL << 11;
                        bool dom0 = v & XENFEAT_dom0;
                        log_debug("Virtualization XEN, found %s with value %08lx, XENFEAT_dom0 (indicating the "
                                  "'hardware domain') is%s set.",
                                  features_path, static_cast<unsigned long>(v), dom0 ? "" : " not");
                        return dom0 ? VIRTUALIZATION_NONE : VIRTUALIZATION_XEN;
                }
                log_debug("Virtualization XEN, found %s, unhandled content '%s'", features_path, features.get());
        }

        OwnedStr caps;
        r = read_first_line("/proc/xen/capabilities", caps);
        if (r < 0)
                return r;
        // By now /proc/xen is known to exist, so Xen itself is certain. Without a capabilities
        // file nothing marks this as the hardware domain, and it counts as a guest.
        if (r == 0) {
                log_debug("Virtualization XEN because /proc/xen/capabilities does not exist");
                return VIRTUALIZATION_XEN;
        }

        OwnedStrv words{strv_split(caps.get(), ",")};
        if (!words)
                return -ENOMEM;
        // Compares whole comma-separated words, so a longer word that merely contains "control_d"
        // doesn't match.
        if (strv_contains(words.get(), "control_d")) {
                log_debug("Virtualization XEN Dom0 ignored (/proc/xen/capabilities)");
                return VIRTUALIZATION_NONE;
        }
        log_debug("Virtualization XEN DomU found (/proc/xen/capabilities)");
        return VIRTUALIZATION_XEN;
}

// VIRTUALIZATION_NONE when there is no Xen, else what Xen decides.
int detect_vm_xen(bool *ret_xen) {
        // Any failure of access(), not just a missing directory, counts as no Xen. *ret_xen tells
        // the two meanings of VIRTUALIZATION_NONE apart: false for no Xen, true for the hardware
        // domain.
        if (access("/proc/xen", F_OK) < 0) {
                log_debug("Virtualization XEN not found, /proc/xen does not exist");
                *ret_xen = false;
                return VIRTUALIZATION_NONE;
        }
        log_debug("Virtualization XEN found (/proc/xen exists)");
        *ret_xen = true;
        return detect_vm_xen_dom0();
}

int detect_vm_hypervisor(void) {
        OwnedStr s;
        int r = read_first_line("/sys/hypervisor/type", s);
        // The 0 of a missing file doubles as VIRTUALIZATION_NONE, which is index 0 of
        // virtualization_table.
        if (r <= 0)
                return r;
        log_debug("Virtualization %s found in /sys/hypervisor/type", s.get());
        // Any other type proves a hypervisor but doesn't name a known one. detect_vm() keeps
        // VIRTUALIZATION_VM_OTHER as a fallback and goes on looking for something more exact.
        return streq(s.get(), "xen") ? VIRTUALIZATION_XEN : VIRTUALIZATION_VM_OTHER;
}

int detect_vm_device_tree(void) {
        OwnedStr hvtype;
        int r = read_first_line("/proc/device-tree/hypervisor/compatible", hvtype);
        if (r < 0)
                return r;
        if (r > 0) {
                log_debug("Virtualization %s found in /proc/device-tree/hypervisor/compatible", hvtype.get());
                // KVM is matched exactly, while Xen and VMware are searched for anywhere in the
                // value. A node that matches none of them still proves a hypervisor.
                if (streq(hvtype.get(), "linux,kvm"))
                        return VIRTUALIZATION_KVM;
                if (strstr(hvtype.get(), "xen"))
                        return VIRTUALIZATION_XEN;
                if (strstr(hvtype.get(), "vmware"))
                        return VIRTUALIZATION_VMWARE;
                return VIRTUALIZATION_VM_OTHER;
        }

        // The first two properties mark a managed partition. The third must be absent because QEMU
        // sets it, and such a guest is left to the checks below.
        if (access("/proc/device-tree/ibm,partition-name", F_OK) >= 0 &&
            access("/proc/device-tree/hmc-managed?", F_OK) >= 0 &&
            access("/proc/device-tree/chosen/qemu,graphic-width", F_OK) < 0)
                return VIRTUALIZATION_POWERVM;

        OwnedDir d{opendir("/proc/device-tree")};
        // Many machines have no device tree at all, so its absence means no virtualization rather
        // than an error.
        if (!d) {
                if (errno == ENOENT) {
                        log_debug_errno(errno, "/proc/device-tree: %m");
                        return VIRTUALIZATION_NONE;
                }
                return -errno;
        }

        // Looks for an entry of QEMU's firmware configuration device. Its name carries more than
        // "fw-cfg", hence the substring search.
        DirEntries entries{d.get()};
        for (struct dirent *de : entries)
                if (!hidden_or_backup_file(de->d_name) && strstr(de->d_name, "fw-cfg")) {
                        log_debug("Virtualization QEMU: \"fw-cfg\" present in /proc/device-tree/%s", de->d_name);
                        return VIRTUALIZATION_QEMU;
                }
        // A listing that broke off ends the loop just as a complete one does, so the error must be
        // asked for before concluding that nothing was found.
        if (entries.error() < 0)
                return entries.error();

        OwnedStr compat;
        r = read_first_line("/proc/device-tree/compatible", compat);
        if (r < 0)
                return r;
        if (r > 0 && streq(compat.get(), "qemu,pseries")) {
                log_debug("Virtualization %s found in /proc/device-tree/compatible", compat.get());
                return VIRTUALIZATION_QEMU;
        }
        log_debug("No virtualization found in /proc/device-tree/*");
        return VIRTUALIZATION_NONE;
}

// Kept per thread, so no locking is needed and each thread detects once for itself. The invalid
// start value is negative, so the >= 0 tests treat it as not yet detected.
thread_local int cached_found_vm = _VIRTUALIZATION_INVALID;
thread_local int cached_found_container = _VIRTUALIZATION_INVALID;

// Results that are to be remembered go through here. Errors are returned directly by detect_vm(),
// so they stay uncached and the next call tries again.
Virtualization found_vm(int v) {
        log_debug("Found VM virtualization %s", virtualization_to_string(static_cast<Virtualization>(v)));
        cached_found_vm = v;
        return static_cast<Virtualization>(v);
}

// Works like found_vm() for the container cache, which is separate, so the answers to the two
// questions don't overwrite each other. VIRTUALIZATION_NONE is cached as well.
Virtualization found_container(int v) {
        log_debug("Found container virtualization %s.", virtualization_to_string(static_cast<Virtualization>(v)));
        cached_found_container = v;
        return static_cast<Virtualization>(v);
}

} // namespace

Virtualization detect_vm(void) {
        if (cached_found_vm >= 0)
                return static_cast<Virtualization>(cached_found_vm);

        // The DMI answer waits for the UML and Xen checks: a Xen guest may show a KVM-looking vendor.
        int dmi = detect_vm_dmi();
        // These vendors are final at once, before the UML and Xen checks. Other DMI results,
        // errors included, are held in dmi until those checks are done.
        if (IN_SET(dmi, VIRTUALIZATION_ORACLE, VIRTUALIZATION_XEN, VIRTUALIZATION_AMAZON, VIRTUALIZATION_PARALLELS,
                   VIRTUALIZATION_GOOGLE))
                return found_vm(dmi);

        int r = detect_vm_uml();
        if (r < 0)
                return static_cast<Virtualization>(r);
        if (r != VIRTUALIZATION_NONE)
                return found_vm(r);

        bool xen;
        r = detect_vm_xen(&xen);
        if (r < 0)
                return static_cast<Virtualization>(r);
        // Tests the flag and not r: in the hardware domain r is VIRTUALIZATION_NONE, and that must
        // end the search too. Otherwise /sys/hypervisor/type could turn it into a Xen guest below.
        if (xen)
                return found_vm(r);

        log_debug("No virtualization found in CPUID");

        // A DMI error is reported only here, so that UML or Xen can still give an answer on a
        // machine whose DMI files can't be read.
        if (dmi < 0)
                return static_cast<Virtualization>(dmi);
        // "Some virtual machine" is weak evidence. It is remembered while the remaining sources
        // get a chance to name the hypervisor.
        bool other = dmi == VIRTUALIZATION_VM_OTHER;
        if (!IN_SET(dmi, VIRTUALIZATION_NONE, VIRTUALIZATION_VM_OTHER))
                return found_vm(dmi);

        r = detect_vm_hypervisor();
        if (r < 0)
                return static_cast<Virtualization>(r);
        if (r == VIRTUALIZATION_XEN)
                return found_vm(r);
        if (r == VIRTUALIZATION_VM_OTHER)
                other = true;

        r = detect_vm_device_tree();
        if (r < 0)
                return static_cast<Virtualization>(r);
        // Any result but none ends the search here, even VIRTUALIZATION_VM_OTHER, as no more exact
        // source follows.
        if (r != VIRTUALIZATION_NONE)
                return found_vm(r);

        log_debug("This platform does not support /proc/sysinfo");

        // The fallback takes effect only now. If the firmware flag or the hypervisor type spoke
        // for a virtual machine but nothing named it, the result is vm-other instead of none.
        return found_vm(other ? VIRTUALIZATION_VM_OTHER : VIRTUALIZATION_NONE);
}

namespace {

// The container kind a marker file left by the container manager names, or VIRTUALIZATION_NONE.
Virtualization detect_container_files(void) {
        static const struct {
                const char *path;
                Virtualization id;
        } container_file_table[] = {
                {"/run/.containerenv", VIRTUALIZATION_PODMAN},
                {"/.dockerenv", VIRTUALIZATION_DOCKER},
        };

        for (const auto &f : container_file_table) {
                // A failed check is logged and treated like a missing file, so one unreadable
                // marker doesn't hide the next. If both markers exist, the first table entry wins.
                int r = path_exists(f.path);
                if (r > 0)
                        return f.id;
                if (r < 0)
                        log_debug_errno(r, "Checking if %s exists failed, ignoring: %m", f.path);
        }
        return VIRTUALIZATION_NONE;
}

// The container kind from a container manager's name for it.
Virtualization container_from_name(const char *name) {
        if (streq(name, "oci")) {
                // The name only says that an OCI runtime started us; its marker file says which.
                Virtualization v = detect_container_files();
                return v != VIRTUALIZATION_NONE ? v : VIRTUALIZATION_CONTAINER_OTHER;
        }
        Virtualization v = virtualization_from_string(name);
        // An unknown name still proves that some container manager started us, so it maps to the
        // generic container value and not to an error.
        return v < 0 ? VIRTUALIZATION_CONTAINER_OTHER : v;
}

bool running_in_openvz(void) {
        int vz = path_exists("/proc/vz");
        if (vz < 0)
                log_debug_errno(vz, "Failed to check if /proc/vz exists, ignoring: %m");
        if (vz <= 0)
                return false;
        // /proc/bc shows on the OpenVZ host node too, never inside a container.
        int bc = path_exists("/proc/bc");
        if (bc < 0)
                log_debug_errno(bc, "Failed to check if /proc/bc exists, ignoring: %m");
        // Only a definite absence counts. If the check failed, bc is negative and the answer is
        // no.
        return bc == 0;
}

bool running_in_wsl(void) {
        OwnedStr s;
        if (int r = read_one_line_file("/proc/sys/kernel/osrelease", s.put()); r < 0) {
                log_debug_errno(r, "Failed to read /proc/sys/kernel/osrelease, ignoring: %m");
                return false;
        }
        // The kernel release string is the evidence, and either spelling may appear anywhere in
        // it.
        return strstr(s.get(), "Microsoft") || strstr(s.get(), "WSL");
}

bool running_in_proot(void) {
        OwnedStr tracer;
        // PRoot works by tracing its processes, so the kernel lists it as our tracer. The steps
        // below go from the tracer's PID to its command name.
        if (int r = get_proc_field("/proc/self/status", "TracerPid", WHITESPACE, tracer.put()); r < 0) {
                log_debug_errno(r, "Failed to read our own trace PID, ignoring: %m");
                return false;
        }
        // The kernel reports 0 when nobody traces the process.
        if (streq(tracer.get(), "0"))
                return false;

        pid_t pid;
        if (int r = parse_pid(tracer.get(), &pid); r < 0) {
                log_debug_errno(r, "Failed to parse our own tracer PID, ignoring: %m");
                return false;
        }

        // Room for the fixed parts plus the longest decimal pid_t, as in "/proc/4242/comm", so
        // snprintf() doesn't truncate.
        char path[STRLEN("/proc//comm") + DECIMAL_STR_MAX(pid_t)];
        snprintf(path, sizeof path, "/proc/%i/comm", pid);
        OwnedStr comm;
        if (int r = read_one_line_file(path, comm.put()); r < 0) {
                log_debug_errno(r, "Failed to read %s, ignoring: %m", path);
                return false;
        }
        // Being traced proves nothing by itself: under a debugger the tracer has another name and
        // the answer is no.
        return startswith(comm.get(), "proot");
}

// What container_manager_name() found.
enum : int { NO_NAME, NAMED, ON_HOST };

// The container manager's name for what runs us: NAMED with the name, NO_NAME, ON_HOST for PID 1 told
// by an empty $container that it runs on the host, or a read error.
int container_manager_name(OwnedStr &ret) {
        if (int r = read_first_line("/run/host/container-manager", ret); r < 0)
                return log_debug_errno(r, "Failed to read /run/host/container-manager: %m");
        // An empty file counts as no name, and the search goes on.
        if (!isempty(ret.get()))
                return NAMED;

        // PID 1 got its environment from whatever started the system or container, so its own
        // $container is the evidence, and nothing further is consulted.
        if (getpid_cached() == 1) {
                const char *e = getenv("container");
                if (!e)
                        return NO_NAME;
                // Unset and empty differ: unset leaves the question to the other checks in
                // detect_container(), empty settles it as no container.
                if (isempty(e))
                        return ON_HOST;
                // getenv() returns memory that belongs to the environment, while ret needs a
                // string of its own to free.
                ret.reset(strdup(e));
                return ret ? NAMED : -ENOMEM;
        }

        // Our own environment may be anything: only what the service manager left or PID 1's counts.
        if (int r = read_first_line("/run/vexmora/container", ret); r < 0)
                return log_debug_errno(r, "Failed to read /run/vexmora/container: %m");
        if (!isempty(ret.get()))
                return NAMED;

        // Reading another process's environment usually takes privileges, so failure is expected
        // for ordinary users and only means that no name was found.
        if (int r = getenv_for_pid(1, "container", ret.put()); r < 0)
                log_debug_errno(r, "Failed to read $container of PID 1, ignoring: %m");
        return isempty(ret.get()) ? NO_NAME : NAMED;
}

int running_in_cgroupns(void) {
        if (!cg_ns_supported())
                return 0;

        // Only a positive answer is final here. Both 0 and an error lead on to the file checks
        // below, which decide from what the cgroup mount shows.
        int r = namespace_is_init(NAMESPACE_CGROUP);
        if (r < 0)
                log_debug_errno(r, "Failed to test if in root cgroup namespace, ignoring: %m");
        else if (r > 0)
                return 0;

        r = cg_all_unified();
        if (r < 0)
                return r;

        if (r > 0) {
                // The root cgroup has neither an events nor a type file; a namespace's root has both.
                r = path_exists("/sys/fs/cgroup/cgroup.events");
                // Without the events file this is the real root, so 0 is returned as "not in a
                // namespace"; errors pass through the same return.
                if (r <= 0)
                        return r;
                r = path_exists("/sys/fs/cgroup/cgroup.type");
                if (r != 0)
                        return r;
                // Reached when events exists but type doesn't. A kernel with the features file
                // also knows cgroup.type, so its absence points to the real root and gives 0.
                // Without the features file the kernel is older and events alone is proof, giving
                // 1.
                r = path_exists("/sys/kernel/cgroup/features");
                return r < 0 ? r : !r;
        }

        // Under the legacy layout the release agent exists in the root of the hierarchy only.
        r = path_exists("/sys/fs/cgroup/vexmora");
        // Without this hierarchy there is nothing to judge by, so the answer is no.
        if (r <= 0)
                return r;
        r = path_exists("/sys/fs/cgroup/vexmora/release_agent");
        // The result is inverted: a release agent that exists (1) means the real root, so 0 is
        // returned; a missing one means a namespace and gives 1.
        return r < 0 ? r : !r;
}

bool running_in_pidns(void) {
        int r = namespace_is_init(NAMESPACE_PID);
        // A failed test counts as no, so detect_container() reports a container here only on a
        // definite answer.
        if (r < 0) {
                log_debug_errno(r, "Failed to test if in root PID namespace, ignoring: %m");
                return false;
        }
        return r == 0;
}

} // namespace

Virtualization detect_container(void) {
        if (cached_found_container >= 0)
                return static_cast<Virtualization>(cached_found_container);

        // These three have evidence of their own in /proc, so they are tested before any name a
        // container manager may have left.
        if (running_in_openvz())
                return found_container(VIRTUALIZATION_OPENVZ);
        if (running_in_wsl())
                return found_container(VIRTUALIZATION_WSL);
        if (running_in_proot())
                return found_container(VIRTUALIZATION_PROOT);

        OwnedStr name;
        int r = container_manager_name(name);
        // The error is returned without being cached, and none of the weaker checks below get to
        // cover it up.
        if (r < 0)
                return static_cast<Virtualization>(r);
        // This also skips the marker files and namespace checks, so a leftover marker can't
        // contradict the explicit statement.
        if (r == ON_HOST)
                return found_container(VIRTUALIZATION_NONE);
        if (r == NAMED)
                return found_container(container_from_name(name.get()));

        // Comes before the namespace checks because a marker names the manager, while a namespace
        // only shows that there is one.
        if (Virtualization v = detect_container_files(); v != VIRTUALIZATION_NONE)
                return found_container(v);

        r = running_in_cgroupns();
        if (r > 0) {
                log_debug("Running in a cgroup namespace, assuming unknown container manager.");
                return found_container(VIRTUALIZATION_CONTAINER_OTHER);
        }
        // Not fatal: the PID namespace can still give the answer.
        if (r < 0)
                log_debug_errno(r, "Failed to detect cgroup namespace: %m");

        if (running_in_pidns()) {
                log_debug("Running in a pid namespace, assuming unknown container manager.");
                return found_container(VIRTUALIZATION_CONTAINER_OTHER);
        }

        return found_container(VIRTUALIZATION_NONE);
}

Virtualization detect_virtualization(void) {
        // The container is the inner layer, so inside one that runs on a virtual machine the
        // container is reported. An error from here is returned as well, without asking
        // detect_vm().
        Virtualization v = detect_container();
        if (v != VIRTUALIZATION_NONE)
                return v;
        return detect_vm();
}

namespace {

// 1 when the ID map at path maps anything but everything to itself, 0 if not, or -errno.
int userns_has_mapping(const char *path) {
        OwnedFile f{fopen(path, "re")};
        if (!f) {
                log_debug_errno(errno, "Failed to open %s: %m", path);
                return errno == ENOENT ? 0 : -errno;
        }

        uid_t base, shift, range;
        int r = uid_map_read_one(f.get(), &base, &shift, &range);
        // Until a map is written a new user namespace has an empty one, so an empty file is itself
        // proof of being in a namespace.
        if (r == -ENOMSG) {
                log_debug("%s is empty, we're in an uninitialized user namespace.", path);
                return 1;
        }
        if (r < 0)
                return log_debug_errno(r, "Failed to read %s: %m", path);

        // The initial namespace shows "0 0 4294967295". A map such as "0 1000 1" covers a single
        // ID and shifts it, so it counts as a user namespace.
        if (base == 0 && shift == 0 && range == UINT32_MAX) {
                log_debug("%s has a full 1:1 mapping", path);
                return 0;
        }
        log_debug("Mapping found in %s, we're in a user namespace.", path);
        return 1;
}

} // namespace

int running_in_userns(void) {
        int r = namespace_is_init(NAMESPACE_USER);
        if (r < 0)
                log_debug_errno(r, "Failed to test if in root user namespace, ignoring: %m");
        else if (r > 0)
                return 0;

        // A user namespace with a full identity map is indistinguishable by its maps: setgroups tells.
        static const char *const maps[] = {"/proc/self/uid_map", "/proc/self/gid_map"};
        // Stops at the first map that gives a mapping or an error. The setgroups check below is
        // reached only when neither map shows anything unusual.
        for (const char *path : maps)
                if (r = userns_has_mapping(path); r != 0)
                        return r;

        OwnedStr line;
        r = read_full_file("/proc/self/setgroups", line.put(), nullptr);
        // A kernel without this file offers no further hint, so the answer stays no.
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_debug_errno(r, "/proc/self/setgroups: %m");

        // The file ends in a newline, which would make the comparison with "deny" fail.
        strstrip(line.get());
        bool deny = streq(line.get(), "deny");
        log_debug("/proc/self/setgroups contains \"%s\", %s user namespace", line.get(), deny ? "in" : "not in");
        return deny;
}

int running_in_chroot(void) {
        int r = getenv_bool("VEXMORA_IN_CHROOT");
        // An explicit setting, true or false, overrides detection. -ENXIO just means that the
        // variable is unset, so it isn't logged.
        if (r >= 0)
                return r;
        if (r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_IN_CHROOT, ignoring: %m");

        if (getenv_bool("VEXMORA_IGNORE_CHROOT") > 0)
                return 0;

        // PID 1's root is the reference: if it is the same inode as our own root, r is 1 and the
        // answer is 0. In a chroot the two differ, r is 0 and the answer is 1.
        r = inode_same_at(AT_FDCWD, "/proc/1/root", AT_FDCWD, "/", 0);
        if (r >= 0)
                return !r;
        // Only a missing path leads on to the /proc check. Other errors, such as a refused look at
        // PID 1's root, leave the question open and go to the caller.
        if (r != -ENOENT)
                return r;

        r = proc_mounted();
        if (r < 0)
                return r;
        // /proc is there but PID 1's root link isn't, so the comparison can't be made and neither
        // yes nor no would be justified.
        if (r > 0)
                return -ENOSYS;
        // PID 1 may run before /proc is mounted, so for it the missing mount says nothing about a
        // chroot.
        if (getpid_cached() == 1)
                return 0;
        log_debug("/proc is not mounted, assuming we're in a chroot.");
        return 1;
}

// Indexed by Virtualization.
static constexpr const char *const virtualization_table[] = {
        "none",        "kvm",     "amazon",          "qemu",   "bochs",     "xen",      "uml",
        "vmware",      "oracle",  "microsoft",       "zvm",    "parallels", "bhyve",    "qnx",
        "acrn",        "powervm", "apple",           "sre",    "google",    "vm-other", "vexmora-podrun",
        "lxc-libvirt", "lxc",     "openvz",          "docker", "podman",    "rkt",      "wsl",
        "proot",       "pouch",   "container-other",
};
// Catches a value added to the enum without a name here, or the reverse. It checks only the count,
// so the order must be kept in step by hand.
static_assert(ELEMENTSOF(virtualization_table) == _VIRTUALIZATION_MAX);

// Generates virtualization_to_string() and virtualization_from_string() from the table; the latter
// returns a negative value for a name not in it, which container_from_name() relies on.
DEFINE_STRING_TABLE_LOOKUP(virtualization, Virtualization, virtualization_table)
