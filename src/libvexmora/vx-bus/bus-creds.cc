// Credentials of a bus peer or process: the record, its getters, and completing it from /proc.
#include "bus-creds.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "alloc-util.h"
#include "audit-util.h"
#include "bus-message.h"
#include "capability-util.h"
#include "cgroup-util.h"
#include "errno-util.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "hexdecoct.h"
#include "log.h"
#include "nulstr-util.h"
#include "parse-util.h"
#include "process-util.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "user-util.h"

namespace {

// Words per capability set on the running kernel.
unsigned cap_words(void) {
        // The sum rounds up to whole 32-bit words. A last capability of 40 gives (40 + 1 + 31) /
        // 32 = 2 words, and one of 31 gives 63 / 32 = 1. parse_caps(), has_cap() and copy_items()
        // all use this result as the stride of the capability array, so they must agree on it.
        return (static_cast<unsigned>(cap_last_cap()) + 1 + 31) / 32;
}

// Returns buf itself so that the call can stand directly as an argument. A second call with the
// same buffer overwrites the first path.
char *proc_path(char *buf, size_t size, pid_t pid, const char *file) {
        snprintf(buf, size, "/proc/%i/%s", pid, file);
        return buf;
}

// The hex mask after a "Cap*:" prefix into one of the four sets, most significant word first.
int parse_caps(vx_bus_creds *c, unsigned offset, const char *p) {
        p += strspn(p, WHITESPACE);
        size_t sz = strlen(p);
        // Eight hex digits make one 32-bit word, so a mask of any other length is refused rather
        // than guessed at.
        if (sz % 8 != 0)
                return -EINVAL;
        sz /= 8;
        // A mask with more words than one set has room for would run into the next set. A shorter
        // one is accepted, and its upper words stay zero from calloc().
        unsigned n = cap_words();
        if (sz > n)
                return -EINVAL;

        // One block holds all four sets, each n words long. Whichever "Cap*:" line comes first
        // allocates it, and the later ones fill their own part.
        if (!c->capability) {
                c->capability = static_cast<uint32_t *>(calloc(n * 4, sizeof(uint32_t)));
                if (!c->capability)
                        return -ENOMEM;
        }

        for (size_t i = 0; i < sz; i++) {
                uint32_t v = 0;
                for (size_t j = 0; j < 8; j++) {
                        int t = unhexchar(p[i * 8 + j]);
                        if (t < 0)
                                return -EINVAL;
                        v = (v << 4) | static_cast<uint32_t>(t);
                }
                // The text starts with the highest word but the array starts with the lowest. With
                // n = 2 and offset 1, "000001ffffffffff" stores 0x1ff at index 3 and then
                // 0xffffffff at index 2, so word k of a set covers capabilities 32k to 32k + 31.
                c->capability[offset * n + sz - 1 - i] = v;
        }
        return 0;
}

// Gives 1 if the capability is in the set, 0 if it is not, and -ENODATA if the set was never
// loaded. The mask test must come before the array access, because the array may not exist until a
// set has been parsed.
int has_cap(vx_bus_creds *c, unsigned offset, uint64_t bit, int capability) {
        assert_return(c, -EINVAL);
        assert_return(capability >= 0, -EINVAL);
        if (!(c->mask & bit))
                return -ENODATA;
        // A number beyond what the kernel knows cannot be held by anyone, so the answer is a plain
        // no. The test also keeps the index below inside the set.
        if (capability > cap_last_cap())
                return 0;
        unsigned n = cap_words();
        // Capability 37 with n = 2 is looked up in word 1 of the set, at bit 5.
        return !!(c->capability[offset * n + static_cast<unsigned>(capability) / 32] &
                  (UINT32_C(1) << (capability % 32)));
}

// The four ids after a "Uid:" or "Gid:" prefix; only the missing ones are stored.
int parse_ids(vx_bus_creds *c, const char *p, uint64_t missing, const uint64_t bits[4], uint32_t *const fields[4]) {
        unsigned long v[4];
        // All four numbers must be there. The line is scanned as a whole even if only one of its
        // ids is wanted.
        if (sscanf(p, "%lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3]) != 4)
                return -EIO;
        for (size_t i = 0; i < 4; i++)
                if (missing & bits[i]) {
                        *fields[i] = static_cast<uint32_t>(v[i]);
                        // The bit goes up id by id, so an id that came from another source keeps
                        // its value while its neighbours are filled in.
                        c->mask |= bits[i];
                }
        return 0;
}

// Appends one gid per number until the text ends. A process without supplementary groups has an
// empty list, which still counts as known: the bit is set with a count of 0.
int parse_groups(vx_bus_creds *c, const char *p) {
        for (;;) {
                p += strspn(p, WHITESPACE);
                if (*p == 0)
                        break;
                unsigned long g;
                int n;
                // %n reports how many characters the number took, and p moves on by exactly that.
                // For "10 20" the first round takes 2 characters, and the next one skips the
                // blank.
                if (sscanf(p, "%lu%n", &g, &n) != 1)
                        return -EIO;
                if (!GREEDY_REALLOC(&c->supplementary_gids, c->n_supplementary_gids + 1))
                        return -ENOMEM;
                c->supplementary_gids[c->n_supplementary_gids++] = static_cast<gid_t>(g);
                p += n;
        }
        // Set only once the whole list has been read, so a parse or memory error halfway never
        // makes a partial list visible through the getter.
        c->mask |= VX_BUS_CREDS_SUPPLEMENTARY_GIDS;
        return 0;
}

// One line of the status file: the first rule whose prefix matches and whose items are missing.
int apply_status_line(vx_bus_creds *c, const char *line, uint64_t missing) {
        const char *p;

        // The mask is tested before the prefix, so a line whose item is not wanted does not
        // overwrite what the record already has.
        if ((missing & VX_BUS_CREDS_PPID) && (p = startswith(line, "PPid:"))) {
                p += strspn(p, WHITESPACE);
                // PID 1 and kernel threads have none.
                if (streq(p, "0"))
                        c->ppid = 0;
                else if (int r = parse_pid(p, &c->ppid); r < 0)
                        return r;
                c->mask |= VX_BUS_CREDS_PPID;
                return 0;
        }

        // The order of the bits here and of the fields below must match the columns of the line:
        // real, effective, saved, filesystem. parse_ids() pairs them purely by index.
        constexpr uint64_t uid_bits[4] = {VX_BUS_CREDS_UID, VX_BUS_CREDS_EUID, VX_BUS_CREDS_SUID, VX_BUS_CREDS_FSUID};
        if ((missing & (uid_bits[0] | uid_bits[1] | uid_bits[2] | uid_bits[3])) && (p = startswith(line, "Uid:"))) {
                uint32_t *const fields[4] = {&c->uid, &c->euid, &c->suid, &c->fsuid};
                return parse_ids(c, p, missing, uid_bits, fields);
        }

        constexpr uint64_t gid_bits[4] = {VX_BUS_CREDS_GID, VX_BUS_CREDS_EGID, VX_BUS_CREDS_SGID, VX_BUS_CREDS_FSGID};
        if ((missing & (gid_bits[0] | gid_bits[1] | gid_bits[2] | gid_bits[3])) && (p = startswith(line, "Gid:"))) {
                uint32_t *const fields[4] = {&c->gid, &c->egid, &c->sgid, &c->fsgid};
                return parse_ids(c, p, missing, gid_bits, fields);
        }

        if ((missing & VX_BUS_CREDS_SUPPLEMENTARY_GIDS) && (p = startswith(line, "Groups:")))
                return parse_groups(c, p);

        static constexpr struct {
                const char *prefix;
                uint64_t bit;
                unsigned offset;
        } caps[] = {
                {"CapEff:", VX_BUS_CREDS_EFFECTIVE_CAPS, CAP_OFFSET_EFFECTIVE},
                {"CapPrm:", VX_BUS_CREDS_PERMITTED_CAPS, CAP_OFFSET_PERMITTED},
                {"CapInh:", VX_BUS_CREDS_INHERITABLE_CAPS, CAP_OFFSET_INHERITABLE},
                {"CapBnd:", VX_BUS_CREDS_BOUNDING_CAPS, CAP_OFFSET_BOUNDING},
        };
        for (const auto &cap : caps)
                if ((missing & cap.bit) && (p = startswith(line, cap.prefix))) {
                        // If parsing fails, the bit stays clear, so words already written to the
                        // array remain hidden from has_cap().
                        if (int r = parse_caps(c, cap.offset, p); r < 0)
                                return r;
                        c->mask |= cap.bit;
                        return 0;
                }

        // Lines that no rule wants are skipped without an error, so new fields in the status file
        // do no harm.
        return 0;
}

// Goes through the status file once and offers each line to apply_status_line(), so a single pass
// serves ids, groups, parent and capabilities. The first line that fails to parse ends the pass
// with its error.
int read_status(vx_bus_creds *c, pid_t pid, uint64_t missing) {
        char path[64];
        OwnedFile f{fopen(proc_path(path, sizeof(path), pid, "status"), "re")};
        if (!f) {
                // A missing file means the process is gone and is reported as such. Being denied
                // access is not a failure: the items stay absent and their getters answer
                // -ENODATA.
                if (errno == ENOENT)
                        return -ESRCH;
                return ERRNO_IS_PRIVILEGE(errno) ? 0 : -errno;
        }

        for (;;) {
                OwnedStr line;
                int r = read_line_full(f.get(), LONG_LINE_MAX, ReadLineFlags{}, line.put());
                if (r < 0)
                        return r;
                // Zero marks the end of the file.
                if (r == 0)
                        return 0;
                if ((r = apply_status_line(c, line.get(), missing)) < 0)
                        return r;
        }
}

// Whether a read error only means the item stays absent.
bool tolerated(int r, std::initializer_list<int> errors) {
        for (int e : errors)
                if (r == e)
                        return true;
        return false;
}

// Fills in the items named in missing, source by source. An item's bit is set only after its value
// is stored; a tolerated error leaves the bit clear, and any other error stops the work with the
// earlier items already in place. Callers pass only items the record lacks, because most fields
// are handed out as output slots without freeing an old value first.
int read_items(vx_bus_creds *c, const PidRef *pidref, pid_t tid, uint64_t missing) {
        pid_t pid = pidref->pid;
        char path[64];
        int r;

        if (missing & (VX_BUS_CREDS_PPID | VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_SUID |
                       VX_BUS_CREDS_FSUID | VX_BUS_CREDS_GID | VX_BUS_CREDS_EGID | VX_BUS_CREDS_SGID |
                       VX_BUS_CREDS_FSGID | VX_BUS_CREDS_SUPPLEMENTARY_GIDS | VX_BUS_CREDS_EFFECTIVE_CAPS |
                       VX_BUS_CREDS_PERMITTED_CAPS | VX_BUS_CREDS_INHERITABLE_CAPS | VX_BUS_CREDS_BOUNDING_CAPS))
                if ((r = read_status(c, pid, missing)) < 0)
                        return r;

        // A vanished process also shows up as -ENOENT here and is let through. The check with
        // pidref_verify() in bus_creds_add_more() catches that case.
        if (missing & VX_BUS_CREDS_SELINUX_CONTEXT) {
                r = read_one_line_file(proc_path(path, sizeof(path), pid, "attr/current"), &c->label);
                if (r >= 0)
                        c->mask |= VX_BUS_CREDS_SELINUX_CONTEXT;
                else if (!tolerated(r, {-ENOENT, -EINVAL, -EPERM, -EACCES}))
                        return r;
        }

        if (missing & VX_BUS_CREDS_COMM) {
                r = pid_get_comm(pid, &c->comm);
                if (r >= 0)
                        c->mask |= VX_BUS_CREDS_COMM;
                else if (!ERRNO_IS_PRIVILEGE(r))
                        return r;
        }

        if (missing & VX_BUS_CREDS_EXE) {
                // Kernel threads have no executable; a process that is gone fails verification later.
                r = get_process_exe(pid, &c->exe);
                if (r == -ESRCH)
                        c->exe = nullptr;
                else if (r < 0 && !ERRNO_IS_PRIVILEGE(r))
                        return r;
                // The bit with a null pointer means "known to have none", which the getter turns
                // into -ENXIO. Without the bit the answer would be -ENODATA, meaning "not known".
                if (r >= 0 || r == -ESRCH)
                        c->mask |= VX_BUS_CREDS_EXE;
        }

        if (missing & VX_BUS_CREDS_CMDLINE) {
                // Arguments are separated by NUL bytes, so the size has to be kept next to the
                // buffer; strlen() would see only the first argument.
                r = read_full_file_full(AT_FDCWD, proc_path(path, sizeof(path), pid, "cmdline"), UINT64_MAX, SIZE_MAX,
                                        ReadFullFileFlags{}, nullptr, &c->cmdline, &c->cmdline_size);
                if (r == -ENOENT)
                        return -ESRCH;
                if (r < 0 && !ERRNO_IS_PRIVILEGE(r))
                        return r;
                if (r >= 0) {
                        // Kernel threads have an empty command line. Dropping the empty buffer
                        // lets a null pointer stand for that, which vx_bus_creds_get_cmdline()
                        // reports as -ENXIO.
                        if (c->cmdline_size == 0) {
                                free(c->cmdline);
                                c->cmdline = nullptr;
                        }
                        c->mask |= VX_BUS_CREDS_CMDLINE;
                }
        }

        // Without a thread id there is no file to read, so the item simply stays absent.
        if (tid > 0 && (missing & VX_BUS_CREDS_TID_COMM)) {
                // The longest path here, with two ten-digit numbers, takes 37 characters and the
                // terminator, well within the 64 bytes.
                snprintf(path, sizeof(path), "/proc/%i/task/%i/comm", pid, tid);
                r = read_one_line_file(path, &c->tid_comm);
                if (r == -ENOENT)
                        return -ESRCH;
                if (r < 0 && !ERRNO_IS_PRIVILEGE(r))
                        return r;
                if (r >= 0)
                        c->mask |= VX_BUS_CREDS_TID_COMM;
        }

        if (missing & VX_BUS_CREDS_CGROUP_FAMILY) {
                // A path already in the record is reused, as it may have been copied there by
                // copy_items(). If access is denied the pointer stays null, and the family's bits
                // stay clear below.
                if (!c->cgroup) {
                        r = cg_pid_get_path(nullptr, pid, &c->cgroup);
                        if (r < 0 && !ERRNO_IS_PRIVILEGE(r))
                                return r;
                }
                if (!c->cgroup_root)
                        if ((r = cg_get_root_path(&c->cgroup_root)) < 0)
                                return r;
                // The derived items are computed from the path on request.
                if (c->cgroup)
                        c->mask |= missing & VX_BUS_CREDS_CGROUP_FAMILY;
        }

        if (missing & VX_BUS_CREDS_AUDIT_SESSION_ID) {
                r = audit_session_from_pid(pidref, &c->audit_session_id);
                // No data means the process belongs to no audit session. UINT32_MAX records that
                // as a known fact, and the getter turns it into -ENXIO; the tolerated errors leave
                // the item unknown instead.
                if (r == -ENODATA)
                        c->audit_session_id = UINT32_MAX;
                else if (r < 0 && !tolerated(r, {-EOPNOTSUPP, -ENOENT, -EPERM, -EACCES}))
                        return r;
                if (r >= 0 || r == -ENODATA)
                        c->mask |= VX_BUS_CREDS_AUDIT_SESSION_ID;
        }

        if (missing & VX_BUS_CREDS_AUDIT_LOGIN_UID) {
                r = audit_loginuid_from_pid(pidref, &c->audit_login_uid);
                // Same scheme as for the session: the all-ones uid is the "not set" value that
                // uid_is_valid() rejects in the getter.
                if (r == -ENODATA)
                        c->audit_login_uid = static_cast<uid_t>(-1);
                else if (r < 0 && !tolerated(r, {-EOPNOTSUPP, -ENOENT, -EPERM, -EACCES}))
                        return r;
                if (r >= 0 || r == -ENODATA)
                        c->mask |= VX_BUS_CREDS_AUDIT_LOGIN_UID;
        }

        if (missing & VX_BUS_CREDS_TTY) {
                // -ENXIO means there is no controlling terminal, which is a valid answer and sets
                // the bit with a null name.
                r = get_ctty(pid, nullptr, &c->tty);
                if (r == -ENXIO)
                        c->tty = nullptr;
                else if (r < 0 && !tolerated(r, {-EPERM, -EACCES, -ENOENT}))
                        return r;
                if (r >= 0 || r == -ENXIO)
                        c->mask |= VX_BUS_CREDS_TTY;
        }

        return 0;
}

// A null source is a success and gives null, because items such as exe and tty may be present but
// empty. Only a failed strdup() is an error.
int dup_string(const char *s, char **ret) {
        if (!s) {
                *ret = nullptr;
                return 0;
        }
        *ret = strdup(s);
        return *ret ? 0 : -ENOMEM;
}

// Copies what c has of mask into n, in bit order.
int copy_items(const vx_bus_creds *c, uint64_t mask, vx_bus_creds *n) {
        // Only what is both asked for and present gets copied. The result decides which fields of
        // n become readable at the end.
        uint64_t have = mask & c->mask;

        if (have & VX_BUS_CREDS_PID)
                n->pid = c->pid;
        if (have & VX_BUS_CREDS_PIDFD) {
                // The copy needs its own descriptor, since each record closes its pidfd when it is
                // released. The lower bound of 3 keeps the new one off the standard streams.
                n->pidfd = fcntl(c->pidfd, F_DUPFD_CLOEXEC, 3);
                if (n->pidfd < 0)
                        return -errno;
        }
        if (have & VX_BUS_CREDS_TID)
                n->tid = c->tid;
        if (have & VX_BUS_CREDS_PPID)
                n->ppid = c->ppid;
        // The ids are copied without a test, as they own no memory. Those outside the mask remain
        // hidden behind the getters' bit check.
        n->uid = c->uid, n->euid = c->euid, n->suid = c->suid, n->fsuid = c->fsuid;
        n->gid = c->gid, n->egid = c->egid, n->sgid = c->sgid, n->fsgid = c->fsgid;
        // An empty list needs no allocation: the bit is still copied, and n keeps the null pointer
        // and count of 0 it was created with.
        if ((have & VX_BUS_CREDS_SUPPLEMENTARY_GIDS) && c->n_supplementary_gids > 0) {
                n->supplementary_gids =
                        static_cast<gid_t *>(memdup(c->supplementary_gids, sizeof(gid_t) * c->n_supplementary_gids));
                if (!n->supplementary_gids)
                        return -ENOMEM;
                n->n_supplementary_gids = c->n_supplementary_gids;
        }
        if ((have & VX_BUS_CREDS_COMM) && dup_string(c->comm, &n->comm) < 0)
                return -ENOMEM;
        if ((have & VX_BUS_CREDS_TID_COMM) && dup_string(c->tid_comm, &n->tid_comm) < 0)
                return -ENOMEM;
        if ((have & VX_BUS_CREDS_EXE) && dup_string(c->exe, &n->exe) < 0)
                return -ENOMEM;
        if ((have & VX_BUS_CREDS_CMDLINE) && c->cmdline) {
                // memdup() with the stored size keeps the NUL bytes between the arguments, which a
                // string copy would stop at.
                n->cmdline = static_cast<char *>(memdup(c->cmdline, c->cmdline_size));
                if (!n->cmdline)
                        return -ENOMEM;
                n->cmdline_size = c->cmdline_size;
        }
        if (have & VX_BUS_CREDS_CGROUP_FAMILY) {
                if (dup_string(c->cgroup, &n->cgroup) < 0 || dup_string(c->cgroup_root, &n->cgroup_root) < 0)
                        return -ENOMEM;
                // The whole family depends on the one path just copied, so each requested member
                // becomes available even if c listed only another one.
                n->mask |= mask & VX_BUS_CREDS_CGROUP_FAMILY;
        }
        constexpr uint64_t caps = VX_BUS_CREDS_EFFECTIVE_CAPS | VX_BUS_CREDS_PERMITTED_CAPS |
                                  VX_BUS_CREDS_INHERITABLE_CAPS | VX_BUS_CREDS_BOUNDING_CAPS;
        if ((have & caps) && c->capability) {
                // All four sets are copied together, because they share one block indexed by
                // offset. A set that was not requested is in the memory but stays unreachable
                // without its bit.
                n->capability = static_cast<uint32_t *>(memdup(c->capability, sizeof(uint32_t) * 4 * cap_words()));
                if (!n->capability)
                        return -ENOMEM;
        }
        if ((have & VX_BUS_CREDS_SELINUX_CONTEXT) && dup_string(c->label, &n->label) < 0)
                return -ENOMEM;
        if (have & VX_BUS_CREDS_AUDIT_SESSION_ID)
                n->audit_session_id = c->audit_session_id;
        if (have & VX_BUS_CREDS_AUDIT_LOGIN_UID)
                n->audit_login_uid = c->audit_login_uid;
        if ((have & VX_BUS_CREDS_TTY) && dup_string(c->tty, &n->tty) < 0)
                return -ENOMEM;
        if ((have & VX_BUS_CREDS_UNIQUE_NAME) && dup_string(c->unique_name, &n->unique_name) < 0)
                return -ENOMEM;
        if (have & VX_BUS_CREDS_WELL_KNOWN_NAMES) {
                if (c->well_known_names && c->well_known_names[0]) {
                        n->well_known_names = strv_copy(c->well_known_names);
                        if (!n->well_known_names)
                                return -ENOMEM;
                }
                // The two flags stand for fixed name lists which
                // vx_bus_creds_get_well_known_names() supplies, so there may be no array to copy
                // even though the item is present.
                n->well_known_names_driver = c->well_known_names_driver;
                n->well_known_names_local = c->well_known_names_local;
        }
        if ((have & VX_BUS_CREDS_DESCRIPTION) && dup_string(c->description, &n->description) < 0)
                return -ENOMEM;

        // Comes last, so that an early return on failure does not announce items that were never
        // copied. The caller then drops n, and the fields filled so far are freed with it.
        n->mask |= have;
        return 0;
}

// A cgroup item derived on first request and kept.
int derived(vx_bus_creds *c, uint64_t bit, char **slot, int (*derive)(const char *, char **), const char **ret) {
        assert_return(c, -EINVAL);
        assert_return(ret, -EINVAL);
        // The bit is set only when the cgroup path is there, so passing this test also guarantees
        // the input for the steps below.
        if (!(c->mask & bit))
                return -ENODATA;
        // The result is computed once and never refreshed, so the cgroup path must not change
        // after the first request. The string handed out belongs to the record.
        if (!*slot) {
                const char *shifted;
                if (int r = cg_shift_path(c->cgroup, c->cgroup_root, &shifted); r < 0)
                        return r;
                if (int r = derive(shifted, slot); r < 0)
                        return r;
        }
        *ret = *slot;
        return 0;
}

} // namespace

// Makes a free-standing record with one reference and no items. The zeroed memory matters: release
// and lazy getters both rely on unset pointers being null.
vx_bus_creds *bus_creds_new(void) {
        auto c = static_cast<vx_bus_creds *>(calloc(1, sizeof(vx_bus_creds)));
        if (!c)
                return nullptr;
        c->allocated = true;
        c->n_ref = 1;
        // Zero would mean root, so the ids start at the all-ones value that stands for no id.
        c->uid = c->euid = c->suid = c->fsuid = UINT32_MAX;
        c->gid = c->egid = c->sgid = c->fsgid = UINT32_MAX;
        c->audit_login_uid = UINT32_MAX;
        // Zero is a valid descriptor, so the field needs a negative start value.
        // bus_creds_add_more() takes pidfd >= 0 as a sign that there is one.
        c->pidfd = -EBADF;
        return c;
}

// Releases what the record computed or collected itself, whether it stands alone or is part of a
// message. Strings such as comm, exe and cgroup are left alone here. Each field is reset after it
// is freed, so a second call finds nothing to do.
void bus_creds_done(vx_bus_creds *c) {
        free(c->session);
        c->session = nullptr;
        free(c->unit);
        c->unit = nullptr;
        free(c->user_unit);
        c->user_unit = nullptr;
        free(c->slice);
        c->slice = nullptr;
        free(c->user_slice);
        c->user_slice = nullptr;
        free(c->unescaped_description);
        c->unescaped_description = nullptr;
        free(c->supplementary_gids);
        c->supplementary_gids = nullptr;
        c->n_supplementary_gids = 0;
        free(c->tty);
        c->tty = nullptr;
        // The strings belong to the record's owner: a message's, or freed by the record itself.
        free(c->well_known_names);
        c->well_known_names = nullptr;
        c->cmdline_array = strv_free(c->cmdline_array);
        c->pidfd = safe_close(c->pidfd);
}

// The message a record is embedded in; such a record is counted through it.
static vx_bus_message *creds_message(vx_bus_creds *c) {
        // Steps back from the member to the start of the message around it. This holds only for
        // records that are really embedded, so callers test allocated first.
        return reinterpret_cast<vx_bus_message *>(reinterpret_cast<char *>(c) - offsetof(vx_bus_message, creds));
}

// Null is passed through. A record inside a message has no life of its own, so the reference is
// taken on the message, and the matching unref gives it back there.
vx_bus_creds *vx_bus_creds_ref(vx_bus_creds *c) {
        if (!c)
                return nullptr;
        if (!c->allocated) {
                vx_bus_message_ref(creds_message(c));
                return c;
        }
        assert_se(c->n_ref > 0);
        c->n_ref++;
        return c;
}

// Returns null in every case, so a caller can clear its pointer in the same statement. The record
// is freed when the last reference goes; an embedded one is left to its message.
vx_bus_creds *vx_bus_creds_unref(vx_bus_creds *c) {
        if (!c)
                return nullptr;
        if (!c->allocated) {
                vx_bus_message_unref(creds_message(c));
                return nullptr;
        }
        assert_se(c->n_ref > 0);
        if (--c->n_ref > 0)
                return nullptr;

        free(c->comm);
        free(c->tid_comm);
        free(c->exe);
        free(c->cmdline);
        free(c->cgroup);
        free(c->capability);
        free(c->label);
        free(c->unique_name);
        free(c->cgroup_root);
        free(c->description);
        // The names must be freed before bus_creds_done(), which frees the array that leads to
        // them.
        if (c->well_known_names)
                for (char **s = c->well_known_names; *s; s++)
                        free(*s);
        bus_creds_done(c);
        free(c);
        return nullptr;
}

// Bits in the mask tell which getters have an answer; a present item can still be empty and give
// -ENXIO.
uint64_t vx_bus_creds_get_mask(const vx_bus_creds *c) {
        assert_return(c, 0);
        return c->mask;
}

// Tells which items were read from /proc afterwards and did not come with the record. They
// describe the process at the time of reading, not at the time a message was sent.
uint64_t vx_bus_creds_get_augmented_mask(const vx_bus_creds *c) {
        assert_return(c, 0);
        return c->augmented;
}

// The bit test comes first so that a default field value is never mistaken for an answer; -ENODATA
// means the item was not loaded. Strings are handed out without a copy and stay the property of
// the record.
#define DEFINE_GETTER(name, bit, type, field)                                                                          \
        int vx_bus_creds_get_##name(vx_bus_creds *c, type *ret) {                                                      \
                assert_return(c, -EINVAL);                                                                             \
                assert_return(ret, -EINVAL);                                                                           \
                if (!(c->mask & (bit)))                                                                                \
                        return -ENODATA;                                                                               \
                *ret = c->field;                                                                                       \
                return 0;                                                                                              \
        }

// The same for an item that may be present but empty.
#define DEFINE_GETTER_EMPTY(name, bit, type, field, empty)                                                             \
        int vx_bus_creds_get_##name(vx_bus_creds *c, type *ret) {                                                      \
                assert_return(c, -EINVAL);                                                                             \
                assert_return(ret, -EINVAL);                                                                           \
                if (!(c->mask & (bit)))                                                                                \
                        return -ENODATA;                                                                               \
                if (empty)                                                                                             \
                        return -ENXIO;                                                                                 \
                *ret = c->field;                                                                                       \
                return 0;                                                                                              \
        }

DEFINE_GETTER(pid, VX_BUS_CREDS_PID, pid_t, pid)
DEFINE_GETTER(tid, VX_BUS_CREDS_TID, pid_t, tid)
DEFINE_GETTER_EMPTY(ppid, VX_BUS_CREDS_PPID, pid_t, ppid, c->ppid == 0)
DEFINE_GETTER(uid, VX_BUS_CREDS_UID, uid_t, uid)
DEFINE_GETTER(euid, VX_BUS_CREDS_EUID, uid_t, euid)
DEFINE_GETTER(suid, VX_BUS_CREDS_SUID, uid_t, suid)
DEFINE_GETTER(fsuid, VX_BUS_CREDS_FSUID, uid_t, fsuid)
DEFINE_GETTER(gid, VX_BUS_CREDS_GID, gid_t, gid)
DEFINE_GETTER(egid, VX_BUS_CREDS_EGID, gid_t, egid)
DEFINE_GETTER(sgid, VX_BUS_CREDS_SGID, gid_t, sgid)
DEFINE_GETTER(fsgid, VX_BUS_CREDS_FSGID, gid_t, fsgid)
DEFINE_GETTER(comm, VX_BUS_CREDS_COMM, const char *, comm)
DEFINE_GETTER(tid_comm, VX_BUS_CREDS_TID_COMM, const char *, tid_comm)
DEFINE_GETTER_EMPTY(exe, VX_BUS_CREDS_EXE, const char *, exe, !c->exe)
DEFINE_GETTER(cgroup, VX_BUS_CREDS_CGROUP, const char *, cgroup)
DEFINE_GETTER(selinux_context, VX_BUS_CREDS_SELINUX_CONTEXT, const char *, label)
DEFINE_GETTER_EMPTY(audit_session_id, VX_BUS_CREDS_AUDIT_SESSION_ID, uint32_t, audit_session_id,
                    c->audit_session_id == 0 || c->audit_session_id == UINT32_MAX)
DEFINE_GETTER_EMPTY(audit_login_uid, VX_BUS_CREDS_AUDIT_LOGIN_UID, uid_t, audit_login_uid,
                    !uid_is_valid(c->audit_login_uid))
DEFINE_GETTER_EMPTY(tty, VX_BUS_CREDS_TTY, const char *, tty, !c->tty)
DEFINE_GETTER(unique_name, VX_BUS_CREDS_UNIQUE_NAME, const char *, unique_name)

int vx_bus_creds_get_pidfd_dup(vx_bus_creds *c, int *ret_fd) {
        assert_return(c, -EINVAL);
        assert_return(ret_fd, -EINVAL);
        if (!(c->mask & VX_BUS_CREDS_PIDFD))
                return -ENODATA;
        // The caller gets a duplicate and has to close it. The record keeps its own descriptor, so
        // the two can be closed in any order.
        int fd = fcntl(c->pidfd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
                return -errno;
        *ret_fd = fd;
        return 0;
}

// The number of groups is the return value, so 0 is a success with an empty list, for which the
// pointer may be null. The array stays with the record.
int vx_bus_creds_get_supplementary_gids(vx_bus_creds *c, const gid_t **ret) {
        assert_return(c, -EINVAL);
        assert_return(ret, -EINVAL);
        if (!(c->mask & VX_BUS_CREDS_SUPPLEMENTARY_GIDS))
                return -ENODATA;
        *ret = c->supplementary_gids;
        return static_cast<int>(c->n_supplementary_gids);
}

int vx_bus_creds_get_cmdline(vx_bus_creds *c, char ***ret) {
        assert_return(c, -EINVAL);
        assert_return(ret, -EINVAL);
        if (!(c->mask & VX_BUS_CREDS_CMDLINE))
                return -ENODATA;
        if (!c->cmdline)
                return -ENXIO;
        // The NUL-separated buffer is split on the first request and the array is kept for later
        // ones. It belongs to the record and is freed by bus_creds_done().
        if (!c->cmdline_array) {
                c->cmdline_array = strv_parse_nulstr(c->cmdline, c->cmdline_size);
                if (!c->cmdline_array)
                        return -ENOMEM;
        }
        *ret = c->cmdline_array;
        return 0;
}

int vx_bus_creds_get_unit(vx_bus_creds *c, const char **ret) {
        // The null test avoids forming a member address from a null record; derived() then rejects
        // the null c itself. The four getters that follow do the same.
        return derived(c, VX_BUS_CREDS_UNIT, c ? &c->unit : nullptr, cg_path_get_unit, ret);
}

int vx_bus_creds_get_user_unit(vx_bus_creds *c, const char **ret) {
        return derived(c, VX_BUS_CREDS_USER_UNIT, c ? &c->user_unit : nullptr, cg_path_get_user_unit, ret);
}

int vx_bus_creds_get_slice(vx_bus_creds *c, const char **ret) {
        return derived(c, VX_BUS_CREDS_SLICE, c ? &c->slice : nullptr, cg_path_get_slice, ret);
}

int vx_bus_creds_get_user_slice(vx_bus_creds *c, const char **ret) {
        return derived(c, VX_BUS_CREDS_USER_SLICE, c ? &c->user_slice : nullptr, cg_path_get_user_slice, ret);
}

int vx_bus_creds_get_session(vx_bus_creds *c, const char **ret) {
        return derived(c, VX_BUS_CREDS_SESSION, c ? &c->session : nullptr, cg_path_get_session, ret);
}

// Works like derived() but returns a number, so there is nothing to keep and the path is evaluated
// on every call.
int vx_bus_creds_get_owner_uid(vx_bus_creds *c, uid_t *ret) {
        assert_return(c, -EINVAL);
        assert_return(ret, -EINVAL);
        if (!(c->mask & VX_BUS_CREDS_OWNER_UID))
                return -ENODATA;
        const char *shifted;
        if (int r = cg_shift_path(c->cgroup, c->cgroup_root, &shifted); r < 0)
                return r;
        return cg_path_get_owner_uid(shifted, ret);
}

int vx_bus_creds_has_effective_cap(vx_bus_creds *c, int capability) {
        return has_cap(c, CAP_OFFSET_EFFECTIVE, VX_BUS_CREDS_EFFECTIVE_CAPS, capability);
}

int vx_bus_creds_has_permitted_cap(vx_bus_creds *c, int capability) {
        return has_cap(c, CAP_OFFSET_PERMITTED, VX_BUS_CREDS_PERMITTED_CAPS, capability);
}

int vx_bus_creds_has_inheritable_cap(vx_bus_creds *c, int capability) {
        return has_cap(c, CAP_OFFSET_INHERITABLE, VX_BUS_CREDS_INHERITABLE_CAPS, capability);
}

int vx_bus_creds_has_bounding_cap(vx_bus_creds *c, int capability) {
        return has_cap(c, CAP_OFFSET_BOUNDING, VX_BUS_CREDS_BOUNDING_CAPS, capability);
}

int vx_bus_creds_get_well_known_names(vx_bus_creds *c, char ***ret) {
        assert_return(c, -EINVAL);
        assert_return(ret, -EINVAL);
        if (!(c->mask & VX_BUS_CREDS_WELL_KNOWN_NAMES))
                return -ENODATA;
        // The bus driver and our own end have fixed names.
        static char *const driver[] = {const_cast<char *>("org.freedesktop.DBus"), nullptr};
        // Both lists are static and end with a null entry like any other name list. Callers get
        // them directly and must neither change nor free them.
        static char *const local[] = {const_cast<char *>("org.freedesktop.DBus.Local"), nullptr};
        if (c->well_known_names_driver)
                *ret = const_cast<char **>(driver);
        else if (c->well_known_names_local)
                *ret = const_cast<char **>(local);
        else
                *ret = c->well_known_names;
        return 0;
}

int vx_bus_creds_get_description(vx_bus_creds *c, const char **ret) {
        assert_return(c, -EINVAL);
        assert_return(ret, -EINVAL);
        if (!(c->mask & VX_BUS_CREDS_DESCRIPTION))
                return -ENODATA;
        // The description is stored in its escaped form. The readable one is made on the first
        // request and kept in a field of its own, so the original remains available for
        // copy_items().
        if (!c->unescaped_description) {
                c->unescaped_description = bus_label_unescape(c->description);
                if (!c->unescaped_description)
                        return -ENOMEM;
        }
        *ret = c->unescaped_description;
        return 0;
}

// Completes a record from /proc: settle which process to read, work out what is missing, read it,
// then check that the process is still the same one. After an error the record may be partly
// filled; both callers below then discard it.
int bus_creds_add_more(vx_bus_creds *c, uint64_t mask, const PidRef *pidref, pid_t tid) {
        assert_se(c);
        // A record embedded in a message does not free its strings, so only a free-standing one
        // may take on new ones.
        assert_se(c->allocated);

        if (!(mask & VX_BUS_CREDS_AUGMENT))
                return 0;

        // Used only when the process has to be taken from the record itself. It must live until
        // the end of the function, because pidref then points to it.
        PidRef own = PIDREF_NULL;
        PidRefGuard guard{&own};
        if (pidref_is_set(pidref)) {
                // Mixing items of two processes in one record would describe neither, so a
                // different PID is refused.
                if ((c->mask & VX_BUS_CREDS_PID) && c->pid != pidref->pid)
                        return -EBUSY;
                c->pid = pidref->pid;
                c->mask |= VX_BUS_CREDS_PID;
        } else if (c->pidfd >= 0) {
                // The descriptor is preferred to the number, because it stays tied to one process
                // while a PID can be given out again.
                if (int r = pidref_set_pidfd(&own, c->pidfd); r < 0)
                        return r;
                pidref = &own;
        } else if (c->mask & VX_BUS_CREDS_PID) {
                if (int r = pidref_set_pid(&own, c->pid); r < 0)
                        return r;
                pidref = &own;
        } else
                return 0; // nothing to go on

        // A thread id passed in wins; otherwise the one already in the record is used.
        if (tid <= 0 && (c->mask & VX_BUS_CREDS_TID))
                tid = c->tid;

        // Items that cannot be read from /proc in read_items() are taken out, along with those
        // already there. If PID and COMM are asked for with augmentation and PID is present, only
        // COMM is left.
        uint64_t missing = mask & ~c->mask &
                           ~(VX_BUS_CREDS_PID | VX_BUS_CREDS_TID | VX_BUS_CREDS_UNIQUE_NAME |
                             VX_BUS_CREDS_WELL_KNOWN_NAMES | VX_BUS_CREDS_DESCRIPTION | VX_BUS_CREDS_AUGMENT);
        if (missing == 0)
                return 0;

        if (tid > 0) {
                c->tid = tid;
                c->mask |= VX_BUS_CREDS_TID;
        }

        // A process known only by number has no descriptor to duplicate, so the item then stays
        // absent without an error.
        if ((missing & VX_BUS_CREDS_PIDFD) && pidref->fd >= 0) {
                c->pidfd = fcntl(pidref->fd, F_DUPFD_CLOEXEC, 3);
                if (c->pidfd < 0)
                        return -errno;
                c->mask |= VX_BUS_CREDS_PIDFD;
        }

        if (int r = read_items(c, pidref, tid, missing); r < 0)
                return r;

        // Everything read may belong to a process that took over a recycled PID.
        if (int r = pidref_verify(pidref); r < 0)
                return r;
        // The main thread has the same id as the process and was covered by the check above. Any
        // other thread may have ended while its process lives on, so it is tested separately.
        if (tid > 0 && tid != pidref->pid && pid_is_unwaited(tid) == 0)
                return -ESRCH;

        // Requested items that stayed absent are filtered out, so this never lists something a
        // getter cannot answer.
        c->augmented = missing & c->mask;
        return 0;
}

int bus_creds_new_from_pidref(vx_bus_creds **ret, const PidRef *pidref, uint64_t mask) {
        OwnedBusCreds c{bus_creds_new()};
        if (!c)
                return -ENOMEM;
        // Augmentation is forced here, because a new record is empty and has no other source for
        // its items.
        if (int r = bus_creds_add_more(c.get(), mask | VX_BUS_CREDS_AUGMENT, pidref, 0); r < 0)
                return r;
        // bus_creds_add_more() returns before its own check when nothing is missing, for instance
        // if only the PID was asked for. This one makes sure that the process exists in that case
        // too.
        if (int r = pidref_verify(pidref); r < 0)
                return r;
        *ret = TAKE_PTR(c);
        return 0;
}

// A pid of 0 means the calling process. Unknown mask bits are refused with -EOPNOTSUPP rather than
// ignored, so a caller notices that an item is not supported.
int vx_bus_creds_new_from_pid(vx_bus_creds **ret, pid_t pid, uint64_t mask) {
        assert_return(pid >= 0, -EINVAL);
        assert_return((mask & ~_VX_BUS_CREDS_ALL) == 0, -EOPNOTSUPP);
        assert_return(ret, -EINVAL);

        PidRef pidref = PIDREF_NULL;
        PidRefGuard guard{&pidref};
        if (int r = pidref_set_pid(&pidref, pid == 0 ? getpid_cached() : pid); r < 0)
                return r;
        return bus_creds_new_from_pidref(ret, &pidref, mask);
}

// Differs from the PID variant only in how the process is named; after that both take the same
// path.
int vx_bus_creds_new_from_pidfd(vx_bus_creds **ret, int pidfd, uint64_t mask) {
        assert_return((mask & ~_VX_BUS_CREDS_ALL) == 0, -EOPNOTSUPP);
        assert_return(ret, -EINVAL);
        assert_return(pidfd >= 0, -EBADF);

        PidRef pidref = PIDREF_NULL;
        PidRefGuard guard{&pidref};
        if (int r = pidref_set_pidfd(&pidref, pidfd); r < 0)
                return r;
        return bus_creds_new_from_pidref(ret, &pidref, mask);
}

// Gives the caller one reference to release, either to c itself or to a new record. c is never
// changed, since others may hold it or it may be part of a message.
int bus_creds_extend_by_pid(vx_bus_creds *c, uint64_t mask, vx_bus_creds **ret) {
        assert_se(c);
        assert_se(ret);

        // Nothing has to be read if each requested item is already there or augmentation was not
        // asked for. A request for UID with augmentation on a record that has UID returns the same
        // record.
        if ((mask & ~VX_BUS_CREDS_AUGMENT & ~c->mask) == 0 || !(mask & VX_BUS_CREDS_AUGMENT)) {
                *ret = vx_bus_creds_ref(c);
                return 0;
        }

        OwnedBusCreds n{bus_creds_new()};
        if (!n)
                return -ENOMEM;
        if (int r = copy_items(c, mask, n.get()); r < 0)
                return r;
        n->augmented = c->augmented & n->mask;
        // No process is passed in, so it is found through the pidfd or PID that copy_items() has
        // just put into n. The copy must therefore come first.
        if (int r = bus_creds_add_more(n.get(), mask, nullptr, 0); r < 0)
                return r;
        *ret = TAKE_PTR(n);
        return 0;
}
