// Control-group trees: the walker of the cgroup file system, with delegation marks, IDs and extended
// attributes, and the tree of the processes that the manager reports for a unit. Names of groups and
// command lines come from whoever runs in a group, so every control character is shown escaped.
#include "cgroup-show.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <span>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-locator.h"
#include "bus-message.h"
#include "bus-util.h"
#include "cgroup-util.h"
#include "ellipsize.h"
#include "env-file.h"
#include "escape.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "hostname-util.h"
#include "log.h"
#include "nulstr-util.h"
#include "path-util.h"
#include "process-util.h"
#include "string-util.h"
#include "terminal-util.h"
#include "unit-def.h"
#include "xattr-util.h"

namespace {

// Printing into no buffer with size 0 makes snprintf return the length the text would have, so
// 4711 gives 4. Callers pass the largest PID of a sorted list, whose width then fits all the
// others in the column.
int decimal_width(pid_t pid) {
        return snprintf(nullptr, 0, "%i", pid);
}

// Subtraction that stops at 0, because size_t would wrap round to a huge width: 80 less 7 gives
// 73, while 5 less 7 gives 0.
size_t columns_less(size_t n_columns, size_t by) {
        return n_columns > by ? n_columns - by : 0;
}

// Sorts the n PIDs and prints each once.
void show_pid_array(pid_t *array, size_t n, const char *prefix, size_t n_columns, bool extra, bool more,
                    OutputFlags flags) {
        if (n == 0)
                return;

        // unique() drops only neighbouring duplicates, so the sort has to come first. The span
        // ends where the distinct PIDs end; what lies behind it in the array is left over and must
        // not be read.
        std::sort(array, array + n);
        std::span pids(array, std::unique(array, array + n));

        // The last PID is the largest, so its width right-aligns the whole column. The command
        // gets what remains after the PID, the two columns of tree glyph or bullet and the space
        // behind the PID: with 80 columns and PID 4711, 80 - (4 + 3) = 73. When nothing would
        // remain, it gets 20. The back() call relies on the early return for an empty list.
        int width = decimal_width(pids.back());
        size_t w = static_cast<size_t>(width);
        if (flags & OUTPUT_FULL_WIDTH)
                n_columns = SIZE_MAX;
        else if (n_columns > w + 3)
                n_columns -= w + 3;
        else
                n_columns = 20;

        for (size_t i = 0; i < pids.size(); i++) {
                // The result of the lookup is ignored on purpose: a process may exit between being
                // listed and being looked up, and t then stays empty and is printed as "n/a".
                OwnedStr t;
                (void) pid_get_cmdline(pids[i], n_columns, PROCESS_CMDLINE_COMM_FALLBACK | PROCESS_CMDLINE_USE_LOCALE,
                                       t.put());
                // Extra processes stand outside the tree and get a bullet. The others get a branch
                // glyph, and the closing one goes to the last PID unless more says that child
                // groups follow below it.
                if (extra)
                        printf("%s%s ", prefix, special_glyph(SPECIAL_GLYPH_TRIANGULAR_BULLET));
                else
                        printf("%s%s", prefix,
                               special_glyph(more || i + 1 < pids.size() ? SPECIAL_GLYPH_TREE_BRANCH
                                                                         : SPECIAL_GLYPH_TREE_RIGHT));
                printf("%s%*i %s%s\n", ansi_grey(), width, pids[i], t ? t.get() : "n/a", ansi_normal());
        }
}

// The group's own processes; nothing when they cannot be read.
void show_cgroup_one_by_path(const char *path, const char *prefix, size_t n_columns, bool more, OutputFlags flags) {
        OwnedStr p;
        if (cg_mangle_path(path, p.put()) < 0)
                return;
        // Each failure from here on ends in a silent return, since the group may vanish during the
        // walk and its subgroups can still be worth showing.
        OwnedStr fn{path_join(p.get(), "cgroup.procs")};
        if (!fn)
                return;
        OwnedFile f{fopen(fn.get(), "re")};
        if (!f)
                return;

        // The list is collected in full before anything is printed, as sorting, the column width
        // and the closing glyph all need the complete set.
        Owned<pid_t, free> pids;
        size_t n = 0;
        for (;;) {
                pid_t pid;
                int r = cg_read_pid(f.get(), &pid, CGroupFlags(0));
                // A threaded group lists no processes.
                if (r == 0 || r == -EOPNOTSUPP)
                        break;
                // A read error other than the one for threaded groups discards the PIDs read so
                // far; a partial list is not printed.
                if (r < 0)
                        return;
                // Only a definite yes hides the process. If the check itself fails, the result is
                // negative and the process stays in the list.
                if (!(flags & OUTPUT_KERNEL_THREADS) && pid_is_kernel_thread(pid) > 0)
                        continue;
                if (!GREEDY_REALLOC(inout(pids), n + 1))
                        return;
                pids.get()[n++] = pid;
        }

        show_pid_array(pids.get(), n, prefix, n_columns, false, more, flags);
}

// Prints the extended attributes below the name line of a group. Failing to list or read them is
// logged at debug level and does not stop the tree; running out of memory does, with -ENOMEM. The
// glyph is the one the group's name was drawn with and decides whether the vertical line of the
// tree continues past these lines.
int show_cgroup_xattrs(int fd, const char *path, const char *prefix, SpecialGlyph glyph) {
        OwnedStr names;
        if (int r = listxattr_at_malloc(fd, nullptr, AT_EMPTY_PATH, names.put()); r < 0) {
                log_debug_errno(r, "Failed to enumerate xattrs on '%s', ignoring: %m", path);
                return 0;
        }

        for (const char *name : nulstr_range(names.get())) {
                // Attributes of other namespaces, such as "security.", are left out.
                if (!startswith(name, "user.") && !startswith(name, "trusted."))
                        continue;

                OwnedStr value;
                int n = getxattr_at_malloc(fd, nullptr, name, AT_EMPTY_PATH, value.put());
                if (n < 0) {
                        log_debug_errno(n, "Failed to read xattr '%s' off '%s', ignoring: %m", name, path);
                        continue;
                }

                // The value is escaped by its length n rather than as a C string, because an
                // attribute may hold NUL bytes and these would otherwise cut it short.
                OwnedStr x{cescape(name)}, y{cescape_length(value.get(), static_cast<size_t>(n))};
                if (!x || !y)
                        return -ENOMEM;
                printf("%s%s%s %s%s%s: %s\n", prefix,
                       glyph == SPECIAL_GLYPH_TREE_BRANCH ? special_glyph(SPECIAL_GLYPH_TREE_VERTICAL) : "  ",
                       special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), ansi_blue(), x.get(), ansi_normal(), y.get());
        }
        return 0;
}

// Prints one line for a group: its name, marked when delegated, and on request its ID and
// attributes. Delegation, ID and attributes are all read through the one descriptor, so they
// belong to the same directory even if the path is replaced meanwhile.
int show_cgroup_name(const char *path, const char *prefix, SpecialGlyph glyph, OutputFlags flags) {
        // O_PATH is enough to identify the directory without opening it for reading. O_NOFOLLOW
        // together with O_DIRECTORY makes the open fail for a symbolic link in the last component.
        OwnedFd fd{open(path, O_PATH | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY)};
        if (fd.get() < 0)
                return log_debug_errno(errno, "Failed to open cgroup '%s', ignoring: %m", path);

        int r = cg_is_delegated_fd(fd.get());
        if (r < 0)
                log_debug_errno(r, "Failed to check if cgroup is delegated, ignoring: %m");
        // A failed check counts as not delegated, so the name is still printed, just without
        // underline and ellipsis.
        bool delegated = r > 0;

        uint64_t id = 0;
        // Kept apart from id so that a failed lookup leaves the ID out instead of showing the
        // initial 0 as if it were real.
        bool have_id = false;
        if (flags & OUTPUT_CGROUP_ID) {
                r = cg_fd_get_cgroupid(fd.get(), &id);
                if (r < 0)
                        log_debug_errno(r, "Failed to determine cgroup ID of %s, ignoring: %m", path);
                have_id = r >= 0;
        }

        OwnedStr b;
        if (r = path_extract_filename(path, b.put()); r < 0)
                return log_error_errno(r, "Failed to extract filename from cgroup path: %m");
        // The order matters: cg_unescape() first undoes the escaping used for cgroup names, then
        // what is unprintable in the result is escaped for the terminal. The other way round,
        // control characters could come out of the second step.
        OwnedStr name{escape_non_printable(cg_unescape(b.get()))};
        if (!name)
                return -ENOMEM;

        printf("%s%s%s%s%s", prefix, special_glyph(glyph), delegated ? ansi_underline() : "", name.get(),
               delegated ? ansi_normal() : "");
        if (delegated)
                printf(" %s%s%s", ansi_highlight(), special_glyph(SPECIAL_GLYPH_ELLIPSIS), ansi_normal());
        if (have_id)
                printf(" %s(#%" PRIu64 ")%s", ansi_grey(), id, ansi_normal());
        printf("\n");

        if (flags & OUTPUT_CGROUP_XATTRS)
                return show_cgroup_xattrs(fd.get(), path, prefix, glyph);
        return 0;
}

} // namespace

// Draws the processes of the group, then its subgroups, and calls itself for each subgroup with a
// longer prefix and two columns less. Errors of this level are returned, while those from inside a
// subgroup are dropped, so one unreadable branch does not end the tree.
int show_cgroup_by_path(const char *path, const char *prefix, size_t n_columns, OutputFlags flags) {
        assert_se(path);

        if (!prefix)
                prefix = "";
        // 0 asks for the terminal width. The recursive calls therefore pass at least 1: at 2
        // columns the next level would compute 0 and suddenly get the full width again.
        if (n_columns == 0)
                n_columns = columns();

        OwnedStr fn;
        if (int r = cg_mangle_path(path, fn.put()); r < 0)
                return r;
        OwnedDir d{opendir(fn.get())};
        if (!d)
                return -errno;

        // last holds the newest subgroup, not yet drawn; p1 is the prefix for everything below a
        // subgroup that has a successor, built on first use and then reused for its siblings.
        OwnedStr last, p1;
        bool shown_pids = false;
        for (;;) {
                OwnedStr gn;
                int r = cg_read_subgroup(d.get(), gn.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                OwnedStr k{path_join(fn.get(), gn.get())};
                if (!k)
                        return -ENOMEM;
                // Empty groups are skipped before they reach last, so the closing glyph goes to
                // the last group that is really shown. If the emptiness check fails, the group is
                // shown.
                if (!(flags & OUTPUT_SHOW_ALL) && cg_is_empty_recursive(nullptr, k.get()) > 0)
                        continue;

                // The group's own processes must appear above its subgroups, but their last line
                // needs to know whether a subgroup follows. They are held back until the first
                // visible one turns up, and are then printed with more set.
                if (!shown_pids) {
                        show_cgroup_one_by_path(path, prefix, n_columns, true, flags);
                        shown_pids = true;
                }

                // A group is drawn once the next one shows whether it is the last.
                if (last) {
                        if (r = show_cgroup_name(last.get(), prefix, SPECIAL_GLYPH_TREE_BRANCH, flags); r < 0)
                                return r;
                        if (!p1 && !(p1 = OwnedStr{strjoin(prefix, special_glyph(SPECIAL_GLYPH_TREE_VERTICAL))}))
                                return -ENOMEM;
                        (void) show_cgroup_by_path(last.get(), p1.get(), columns_less(n_columns, 2) ?: 1, flags);
                }
                // The previous group has been drawn by now, so its path can be released and the
                // new one takes the waiting place.
                last = static_cast<OwnedStr &&>(k);
        }

        // Reached without shown_pids only when no subgroup was kept; last is then empty and the
        // last process closes the branch.
        if (!shown_pids)
                show_cgroup_one_by_path(path, prefix, n_columns, !!last, flags);

        if (last) {
                if (int r = show_cgroup_name(last.get(), prefix, SPECIAL_GLYPH_TREE_RIGHT, flags); r < 0)
                        return r;
                // Nothing follows the last group at this level, so its contents are indented with
                // blanks instead of a vertical line.
                OwnedStr p2{strjoin(prefix, "  ")};
                if (!p2)
                        return -ENOMEM;
                (void) show_cgroup_by_path(last.get(), p2.get(), columns_less(n_columns, 2) ?: 1, flags);
        }
        return 0;
}

// Translates controller and cgroup path into a file system path and leaves the drawing to
// show_cgroup_by_path(), including the defaults for a null prefix and 0 columns.
int show_cgroup(const char *controller, const char *path, const char *prefix, size_t n_columns, OutputFlags flags) {
        assert_se(path);

        OwnedStr p;
        if (int r = cg_get_path(controller, path, nullptr, p.put()); r < 0)
                return r;
        return show_cgroup_by_path(p.get(), prefix, n_columns, flags);
}

// Draws the tree of path and then, as a bulleted list, those of extra_pids that live outside it;
// the ones inside are already part of the tree.
int show_cgroup_and_extra(const char *controller, const char *path, const char *prefix, size_t n_columns,
                          const pid_t extra_pids[], size_t n_extra_pids, OutputFlags flags) {
        assert_se(path);

        if (int r = show_cgroup(controller, path, prefix, n_columns, flags); r < 0)
                return r;
        if (n_extra_pids == 0)
                return 0;

        // Sized for the case that every extra PID lies outside. The copy is also needed because
        // show_pid_array() sorts in place and extra_pids is const.
        Owned<pid_t, free> outside{malloc_array<pid_t>(n_extra_pids)};
        if (!outside)
                return -ENOMEM;
        size_t n = 0;
        for (size_t i = 0; i < n_extra_pids; i++) {
                OwnedStr k;
                if (int r = cg_pid_get_path(controller, extra_pids[i], k.put()); r < 0)
                        return r;
                // The comparison goes by path components: for path "/a", a process in "/a/b" is
                // inside, one in "/ab" is outside and gets listed.
                if (!path_startswith_full(k.get(), path, PathPrefixFlags(0)))
                        outside.get()[n++] = extra_pids[i];
        }

        show_pid_array(outside.get(), n, prefix ?: "", n_columns ?: columns(), true, false, flags);
        return 0;
}

// Asks the manager over the bus for the unit's ControlGroup property, at the object path and
// interface derived from the unit name. Failures are logged here, so callers just pass the error
// on. On success the caller owns the string in *ret.
int show_cgroup_get_unit_path_and_warn(vx_bus *bus, const char *unit, char **ret) {
        assert_se(bus);
        assert_se(unit);
        assert_se(ret);

        OwnedStr path{unit_dbus_path_from_name(unit)};
        if (!path)
                return log_oom();

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        if (int r = vx_bus_get_property_string(bus, "org.freedesktop.vexmora1", path.get(),
                                               unit_dbus_interface_from_name(unit), "ControlGroup", &error, ret);
            r < 0)
                return log_error_errno(r, "Failed to query unit control group path: %s", bus_error_message(&error, r));
        return 0;
}

// Finds the cgroup path to start from: for a machine, that of its scope unit, otherwise the root
// cgroup. A prefix is appended to either. Errors are logged before they are returned, and *ret,
// which the caller frees, is set only on success.
int show_cgroup_get_path_and_warn(const char *machine, const char *prefix, char **ret) {
        assert_se(ret);

        OwnedStr root;
        if (machine) {
                // The name becomes part of a file name below, so it is checked first; a valid host
                // name has no slash and cannot lead out of the machines directory.
                if (!hostname_is_valid(machine, ValidHostnameFlags(0)))
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Machine name is not valid: %s", machine);

                OwnedStr file{strjoin("/run/vexmora/machines/", machine)};
                if (!file)
                        return log_oom();
                OwnedStr scope;
                if (int r = parse_env_file(nullptr, file.get(), "SCOPE", scope.put()); r < 0)
                        return log_error_errno(r, "Failed to load machine data: %m");
                // A machine file without its scope unit names nothing to show.
                if (!scope)
                        return log_error_errno(SYNTHETIC_ERRNO(ENODATA), "Failed to load machine data: %m");

                // The machine file names only the scope unit. Its cgroup comes from the system
                // manager of the local host, which runs that scope.
                Owned<vx_bus, vx_bus_flush_close_unref> bus;
                if (int r = bus_connect_transport_vexmora(BUS_TRANSPORT_LOCAL, nullptr, RUNTIME_SCOPE_SYSTEM,
                                                          bus.put());
                    r < 0)
                        return bus_log_connect_error(r, BUS_TRANSPORT_LOCAL, RUNTIME_SCOPE_SYSTEM);
                if (int r = show_cgroup_get_unit_path_and_warn(bus.get(), scope.get(), root.put()); r < 0)
                        return r;
        } else {
                int r = cg_get_root_path(root.put());
                if (r == -ENOMEDIUM)
                        return log_error_errno(r, "Failed to get root control group path.\n"
                                                  "No cgroup filesystem mounted on /sys/fs/cgroup");
                if (r < 0)
                        return log_error_errno(r, "Failed to get root control group path: %m");
        }

        if (prefix) {
                OwnedStr t{path_join(root.get(), prefix)};
                if (!t)
                        return log_oom();
                *ret = TAKE_PTR(t);
        } else
                *ret = TAKE_PTR(root);
        return 0;
}

// The tree of a GetUnitProcesses reply.

namespace {

// A node of the tree, reachable through the table by its path and through its parent's list of
// children. The table is the owner: a node is freed by remove_cgroup(), which takes it out of
// both.
struct CGroupInfo {
        char *cgroup_path; // borrowed from the reply when is_const, else owned
        // Set for nodes made straight from a reply entry. Parents created on the way have a path
        // that is no string of its own in the reply, so they hold a copy.
        bool is_const;
        Hashmap *pids; // PID → command, borrowed from the reply
        // Set by dump_processes(); dump_extra_processes() later picks up the processes of the
        // groups without it.
        bool done;     // printed as part of the tree
        CGroupInfo *parent;
        CGroupInfo *siblings_next, *siblings_prev;
        CGroupInfo *children;
        size_t n_children;
};

// Frees a node with all its descendants. Each recursive call unlinks the child from cg->children,
// which is what ends the loop.
void remove_cgroup(Hashmap *cgroups, CGroupInfo *cg) {
        while (cg->children)
                remove_cgroup(cgroups, cg->children);

        if (CGroupInfo *p = cg->parent) {
                if (cg->siblings_prev)
                        cg->siblings_prev->siblings_next = cg->siblings_next;
                else
                        p->children = cg->siblings_next;
                if (cg->siblings_next)
                        cg->siblings_next->siblings_prev = cg->siblings_prev;
                p->n_children--;
        }

        // The table uses cgroup_path itself as key, so the entry must go before the string is
        // freed. The commands in pids are borrowed, and only the table holding them is freed.
        hashmap_remove(cgroups, cg->cgroup_path);
        hashmap_free(cg->pids);
        if (!cg->is_const)
                free(cg->cgroup_path);
        free(cg);
}

void free_cgroups(Hashmap *cgroups) {
        // Each round removes a whole subtree, possibly many entries, so the loop starts again from
        // the first remaining entry instead of iterating over a table that changes underneath.
        while (auto *cg = static_cast<CGroupInfo *>(hashmap_first(cgroups)))
                remove_cgroup(cgroups, cg);
        hashmap_free(cgroups);
}
using OwnedCGroups = Owned<Hashmap, free_cgroups>;

// Looks up the node of path or creates it, along with any missing ancestors. Returns 1 when
// created and 0 when it existed. With is_const the string is borrowed and must outlive the table.
// An empty path means the root.
int add_cgroup(Hashmap *cgroups, const char *path, bool is_const, CGroupInfo **ret) {
        if (isempty(path))
                path = "/";

        if (auto *cg = static_cast<CGroupInfo *>(hashmap_get(cgroups, path))) {
                *ret = cg;
                return 0;
        }

        CGroupInfo *parent = nullptr;
        // Cuts off the last component and makes sure that the parent exists: "/a/b" needs "/a",
        // which needs "", taken as "/", where the recursion ends. A path without a slash has no
        // parent to hang from and gives -EINVAL. Ancestors are stored as copies, because pp is
        // gone after this block.
        if (!empty_or_root(path)) {
                const char *e = strrchr(path, '/');
                if (!e)
                        return -EINVAL;
                OwnedStr pp{strndup(path, static_cast<size_t>(e - path))};
                if (!pp)
                        return -ENOMEM;
                if (int r = add_cgroup(cgroups, pp.get(), false, &parent); r < 0)
                        return r;
        }

        Owned<CGroupInfo, free> cg{static_cast<CGroupInfo *>(calloc(1, sizeof(CGroupInfo)))};
        if (!cg)
                return -ENOMEM;
        OwnedStr copy{is_const ? nullptr : strdup(path)};
        if (!is_const && !copy)
                return -ENOMEM;
        cg->is_const = is_const;
        cg->cgroup_path = is_const ? const_cast<char *>(path) : copy.get();
        // Until the insertion succeeds, cg and copy still belong to their guards, so a failure
        // frees both. Linking into the parent's list comes afterwards, so that list cannot end up
        // with a freed node.
        if (int r = hashmap_put(cgroups, cg->cgroup_path, cg.get()); r < 0)
                return r;
        (void) TAKE_PTR(copy);

        if (parent) {
                cg->parent = parent;
                // New nodes go to the front of the list, so its order is the reverse of arrival;
                // dump_processes() sorts before printing.
                cg->siblings_next = parent->children;
                if (parent->children)
                        parent->children->siblings_prev = cg.get();
                parent->children = cg.get();
                parent->n_children++;
        }
        *ret = TAKE_PTR(cg);
        return 1;
}

// Files one reply entry under its group, creating the group if needed. path and command are stored
// as pointers into the reply. The same PID with a different command in one group gives -EEXIST,
// and the first entry stays.
int add_process(Hashmap *cgroups, const char *path, uint32_t pid, const char *command) {
        // The reply carries the PID as unsigned 32 bits, but it is used as pid_t later; anything
        // above INT_MAX would turn negative. 0 is no valid process.
        if (pid == 0 || pid > INT_MAX)
                return -EINVAL;

        CGroupInfo *cg;
        if (int r = add_cgroup(cgroups, path, true, &cg); r < 0)
                return r;
        // The same process listed twice is no contradiction.
        if (auto *known = static_cast<const char *>(hashmap_get(cg->pids, INT_TO_PTR(pid))))
                return streq(known, command) ? 0 : -EEXIST;
        return hashmap_ensure_put(&cg->pids, &trivial_hash_ops, INT_TO_PTR(pid), const_cast<char *>(command));
}

// The command as it may be shown: escaped, and shortened when n_columns is not 0.
OwnedStr printable_command(const char *command, int width, size_t n_columns) {
        // Escaping comes before shortening because it makes the text longer; the limit must apply
        // to what is really printed.
        OwnedStr e{escape_non_printable(command)};
        if (!e || n_columns == 0)
                return e;
        // Reserves the PID and three columns of glyph and spacing, but leaves the command at least
        // 20: 80 columns and a width of 5 give 72, 25 columns give 20. The 100 puts the ellipsis
        // at the very end.
        size_t k = std::max(columns_less(n_columns, static_cast<size_t>(width) + 3), static_cast<size_t>(20));
        return OwnedStr{ellipsize(e.get(), k, 100)};
}

// The table's PIDs, sorted, hashmap_size() of them; empty when memory runs out.
Owned<pid_t, free> sorted_pids(Hashmap *pids) {
        Owned<pid_t, free> v{malloc_array<pid_t>(hashmap_size(pids))};
        if (!v)
                return v;
        size_t n = 0;
        for (auto [pid, command] : hashmap_entries<pid_t, const char *>(pids))
                v.get()[n++] = pid;
        std::sort(v.get(), v.get() + n);
        return v;
}

// Prints the processes of one group, then its child groups recursively, working on the table
// alone. A group that the table lacks prints nothing and is no error. Here 0 columns means no
// limit.
int dump_processes(Hashmap *cgroups, const char *cgroup_path, const char *prefix, size_t n_columns) {
        auto *cg = static_cast<CGroupInfo *>(hashmap_get(cgroups, isempty(cgroup_path) ? "/" : cgroup_path));
        if (!cg)
                return 0;

        if (!hashmap_isempty(cg->pids)) {
                Owned<pid_t, free> sorted = sorted_pids(cg->pids);
                if (!sorted)
                        return -ENOMEM;
                std::span pids(sorted.get(), hashmap_size(cg->pids));
                int width = decimal_width(pids.back());
                for (size_t i = 0; i < pids.size(); i++) {
                        auto *command = static_cast<const char *>(hashmap_get(cg->pids, INT_TO_PTR(pids[i])));
                        OwnedStr e = printable_command(command, width, n_columns);
                        if (!e)
                                return -ENOMEM;
                        // A child group below also counts as a follower, so the last process
                        // closes the branch only in a group without children.
                        bool more = i + 1 < pids.size() || cg->children;
                        printf("%s%s%s%*i %s%s\n", prefix,
                               special_glyph(more ? SPECIAL_GLYPH_TREE_BRANCH : SPECIAL_GLYPH_TREE_RIGHT), ansi_grey(),
                               width, pids[i], e.get(), ansi_normal());
                }
        }

        if (cg->children) {
                size_t n = 0;
                for (CGroupInfo *c = cg->children; c; c = c->siblings_next)
                        n++;
                Owned<CGroupInfo *, free> sorted{malloc_array<CGroupInfo *>(n)};
                if (!sorted)
                        return -ENOMEM;
                n = 0;
                for (CGroupInfo *c = cg->children; c; c = c->siblings_next)
                        sorted.get()[n++] = c;
                std::span children(sorted.get(), n);
                std::sort(children.begin(), children.end(),
                          [](CGroupInfo *a, CGroupInfo *b) { return strcmp(a->cgroup_path, b->cgroup_path) < 0; });

                // 0 has to stay 0, as it stands for unlimited width; raising it to 20 would
                // shorten every command below this level.
                if (n_columns != 0)
                        n_columns = std::max(columns_less(n_columns, 2), static_cast<size_t>(20));

                for (size_t i = 0; i < children.size(); i++) {
                        bool last = i + 1 == children.size();
                        const char *name = strrchr(children[i]->cgroup_path, '/');
                        if (!name)
                                return -EINVAL;
                        OwnedStr e{escape_non_printable(name + 1)};
                        if (!e)
                                return -ENOMEM;
                        printf("%s%s%s\n", prefix,
                               special_glyph(last ? SPECIAL_GLYPH_TREE_RIGHT : SPECIAL_GLYPH_TREE_BRANCH), e.get());

                        OwnedStr pp{strjoin(prefix, last ? "  " : special_glyph(SPECIAL_GLYPH_TREE_VERTICAL))};
                        if (!pp)
                                return -ENOMEM;
                        if (int r = dump_processes(cgroups, children[i]->cgroup_path, pp.get(), n_columns); r != 0)
                                return r;
                }
        }

        // Marked after the whole subtree has been printed. Ancestors and neighbours of the
        // starting group stay unmarked, and their processes count as extra.
        cg->done = true;
        return 0;
}

// Prints the processes of all groups that dump_processes() did not reach, as one sorted list
// without their groups. It has to run after it, since it goes by the done marks.
int dump_extra_processes(Hashmap *cgroups, const char *prefix, size_t n_columns) {
        // Merges the PIDs of several groups into one table; when a PID comes up again, the entry
        // stored first is kept. Both PIDs and commands are still borrowed.
        OwnedHashmap names{hashmap_new(&trivial_hash_ops)};
        if (!names)
                return -ENOMEM;
        for (CGroupInfo *cg : hashmap_values<CGroupInfo *>(cgroups)) {
                if (cg->done)
                        continue;
                for (auto [pid, command] : hashmap_entries<void *, void *>(cg->pids))
                        // A process listed in two groups is shown once.
                        if (int r = hashmap_put(names.get(), pid, command); r < 0 && r != -EEXIST)
                                return r;
        }
        if (hashmap_isempty(names.get()))
                return 0;

        Owned<pid_t, free> sorted = sorted_pids(names.get());
        if (!sorted)
                return -ENOMEM;
        std::span pids(sorted.get(), hashmap_size(names.get()));
        int width = decimal_width(pids.back());
        for (pid_t pid : pids) {
                auto *command = static_cast<const char *>(hashmap_get(names.get(), INT_TO_PTR(pid)));
                OwnedStr e = printable_command(command, width, n_columns);
                if (!e)
                        return -ENOMEM;
                printf("%s%s %*i %s\n", prefix, special_glyph(SPECIAL_GLYPH_TRIANGULAR_BULLET), width, pid, e.get());
        }
        return 0;
}

} // namespace

// Fetches the unit's processes from the manager, builds the tree in a table and prints the part
// below cgroup_path, followed by the processes outside it. Nothing is printed until the whole
// reply has been read.
int unit_show_processes(vx_bus *bus, const char *unit, const char *cgroup_path, const char *prefix, size_t n_columns,
                        OutputFlags flags, vx_bus_error *error) {
        assert_se(bus);
        assert_se(unit);

        // For the functions below, 0 means unlimited, while for the caller it means the terminal
        // width, so the full-width flag has to be handled first.
        if (flags & OUTPUT_FULL_WIDTH)
                n_columns = 0;
        else if (n_columns == 0)
                n_columns = columns();
        if (!prefix)
                prefix = "";

        // The tree borrows its texts from the reply, which therefore outlives it.
        OwnedBusMessage reply;
        if (int r = bus_call_method(bus, bus_vexmora_mgr, "GetUnitProcesses", error, reply.put(), "s", unit); r < 0)
                return r;

        OwnedCGroups cgroups{hashmap_new(&path_hash_ops)};
        if (!cgroups)
                return -ENOMEM;

        if (int r = vx_bus_message_enter_container(reply.get(), 'a', "(sus)"); r < 0)
                return r;
        for (;;) {
                const char *path, *command;
                uint32_t pid;
                int r = vx_bus_message_read(reply.get(), "(sus)", &path, &pid, &command);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                r = add_process(cgroups.get(), path, pid, command);
                // Lack of memory ends the call, but an entry that is merely malformed or
                // contradictory is logged and skipped, so that the remaining processes are still
                // shown.
                if (r == -ENOMEM)
                        return r;
                if (r < 0) {
                        // The rejected texts go into the log, so they are escaped just like those
                        // printed in the tree.
                        OwnedStr p{escape_non_printable(path)}, c{escape_non_printable(command)};
                        if (!p || !c)
                                return -ENOMEM;
                        log_warning_errno(r,
                                          "Invalid process description in GetUnitProcesses reply: cgroup=\"%s\" "
                                          "pid=%u command=\"%s\", ignoring: %m",
                                          p.get(), pid, c.get());
                }
        }
        if (int r = vx_bus_message_exit_container(reply.get()); r < 0)
                return r;

        if (int r = dump_processes(cgroups.get(), cgroup_path, prefix, n_columns); r < 0)
                return r;
        return dump_extra_processes(cgroups.get(), prefix, n_columns);
}
