// The settings that confine a unit's processes: system-call filters, address families, namespaces and
// file systems, verity data of the root image, the mount-namespace path lists, bind mounts, temporary
// file systems, the per-unit directories and the files opened for a service. None is fatal.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "af-list.h"
#include "alloc-util.h"
#include "bpf-restrict-fs.h"
#include "exec-command.h"
#include "dissect-image.h"
#include "exec-context.h"
#include "extract-word.h"
#include "gpt.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "hexdecoct.h"
#include "in-addr-prefix-util.h"
#include "list.h"
#include "load-fragment.h"
#include "log.h"
#include "namespace-util.h"
#include "namespace.h"
#include "open-file.h"
#include "parse-util.h"
#include "path-util.h"
#include "seccomp-util.h"
#include "service.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "unit-printf.h"
#include "unit.h"

namespace {

// The clone flags of every namespace a unit may be allowed to create.
constexpr unsigned long ALL_NAMESPACES =
        CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS;

// Serves both the filter and the log list. The first non-empty assignment creates the map and
// fixes whether it lists allowed or denied calls; later ones keep that sense and add to the map or
// take from it. With is_filter, an allow list is seeded with a basic group and a word may carry an
// error number; the log list has neither.
int syscall_map(const char *unit, const char *filename, unsigned line, const char *rvalue, Hashmap **map,
                bool *allow_list, bool is_filter) {
        // An empty value forgets the earlier assignments. With the map gone, the next assignment
        // chooses the sense of the list afresh.
        if (isempty(rvalue)) {
                *map = hashmap_free(*map);
                *allow_list = false;
                return 0;
        }
        const char *p = rvalue;
        bool invert = take_invert(&p);
        if (!*map) {
                *map = hashmap_new(nullptr);
                if (!*map)
                        return log_oom();
                *allow_list = !invert;
                // An allow list with nothing but the unit's own names would block calls that
                // practically any program needs, so the @default group goes in first. A deny list
                // starts out empty.
                if (is_filter && !invert) {
                        // The -1 means no error number. SECCOMP_PARSE_LOG is left out and no file
                        // name is passed, as no line of the unit file stands behind these names.
                        int r = seccomp_parse_syscall_filter("@default", -1, *map,
                                                             SECCOMP_PARSE_PERMISSIVE | SECCOMP_PARSE_ALLOW_LIST,
                                                             nullptr, nullptr, 0);
                        if (r < 0)
                                return r;
                }
        }
        // Permissive parsing logs a system call name it does not know and passes over it, so a
        // unit written for another kernel or architecture still loads.
        SeccompParseFlags flags = SECCOMP_PARSE_LOG | SECCOMP_PARSE_PERMISSIVE;
        if (invert)
                flags |= SECCOMP_PARSE_INVERT;
        // The stored sense counts here, not the mark of this assignment. After "read write" the
        // map is an allow list; a later "~write" then sets both INVERT and ALLOW_LIST, which takes
        // write out again instead of starting a deny list.
        if (*allow_list)
                flags |= SECCOMP_PARSE_ALLOW_LIST;
        for (const char *rest = p;;) {
                OwnedStr word;
                int r = extract_first_word(&rest, word.put(), nullptr, ExtractFlags(0));
                if (r == -ENOMEM)
                        return log_oom();
                // Broken quoting ends the assignment, since the next word boundary is unknown.
                // Words read before it stay in the map.
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", p);
                        return 0;
                }
                if (r == 0)
                        return 0;
                const char *name = word.get();
                OwnedStr parsed;
                // -1 means that the word named no error number; for the log list it keeps this
                // value throughout.
                int error = -1;
                if (is_filter) {
                        // Splits "mount:EPERM" into the name "mount" and the number of EPERM.
                        // Without a colon, error keeps its -1.
                        r = parse_syscall_and_errno(word.get(), parsed.put(), &error);
                        if (r == -ENOMEM)
                                return log_oom();
                        if (r < 0) {
                                log_syntax(unit, LOG_WARNING, filename, line, r,
                                           "Failed to parse syscall:errno, ignoring: %s", word.get());
                                continue;
                        }
                        // An error number says how a denied call fails, so it makes no sense on a
                        // word that permits one. "~mount:EPERM" passes; "mount:EPERM" is dropped
                        // alone and the loop goes on with the next word.
                        if (!invert && error >= 0) {
                                log_syntax(unit, LOG_WARNING, filename, line, 0,
                                           "Allow-listed system calls cannot take error number, ignoring: %s",
                                           word.get());
                                continue;
                        }
                        name = parsed.get();
                }
                // The map is passed by value: it must exist by now, which the creation step above
                // ensures even for a first assignment.
                r = seccomp_parse_syscall_filter(name, error, *map, flags, unit, filename, line);
                if (r < 0)
                        return r;
        }
}

// Simplifies the path in place, so callers need a writable buffer and should go on with its new
// content. A refusal has been logged when the negative result comes back, and callers just drop
// the item.
int check_path(char *path, PathCheckFlags flags, const char *unit, const char *filename, unsigned line,
               const char *lvalue) {
        return path_simplify_and_warn(path, flags, unit, filename, line, lvalue);
}

// The executor creates a directory item, or a link to one, below its prefix and hands it to the unit's
// user: a relative path that climbs out of the prefix, or names the prefix itself, would hand over
// something else.
bool leaves_prefix(const char *path) {
        // Stays false as long as only slashes and "." have gone by, so "", "." and "./" count as
        // naming the prefix itself.
        bool any = false;
        for (const char *p = path;;) {
                const char *e;
                // The true lets ".." through as an ordinary component. Otherwise it would be
                // reported as an error, and the branch below would answer that the path does not
                // leave its prefix.
                int n = path_find_first_component(&p, true, &e);
                if (n < 0)
                        return false; // not a path at all: refused as such later
                if (n == 0)
                        return !any;
                // Compared by length because e points into the path without a terminator of its
                // own: in "a/../b" the second component is the text "../b" with n = 2. Even a ".."
                // that would stay inside, as here, is refused.
                if (n == 2 && e[0] == '.' && e[1] == '.')
                        return true;
                any = true;
        }
}

// The climbing test covers relative paths only. An absolute one goes straight to check_path, which
// is told to expect a relative path and refuses it with its own message. So "../x" is caught by
// the first test and "/x" by the second.
int check_directory_path(char *path, const char *unit, const char *filename, unsigned line, const char *lvalue) {
        if (!path_is_absolute(path) && leaves_prefix(path))
                return log_syntax(unit, LOG_WARNING, filename, line, SYNTHETIC_ERRNO(EINVAL),
                                  "%s= path %s does not stay below the directory it is relative to, ignoring.", lvalue,
                                  path);
        return check_path(path, PATH_CHECK_RELATIVE, unit, filename, line, lvalue);
}

} // namespace

// The final true asks for the @default seed and for error numbers in the words.
DECLARE_CONFIG_PARSER(config_parse_syscall_filter) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        return syscall_map(unit, filename, line, rvalue, &c->syscall_filter, &c->syscall_allow_list, true);
}

// Has its own map and its own sense, so a "~" in the log setting never changes how the filter
// reads its words, nor the other way round.
DECLARE_CONFIG_PARSER(config_parse_syscall_log) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        return syscall_map(unit, filename, line, rvalue, &c->syscall_log, &c->syscall_log_allow_list, false);
}

// Collects architectures over several assignments; there is no inversion here. As in most parsers
// below, bad input is logged and answered with 0, which keeps the unit loading, while running out
// of memory gives a negative result.
DECLARE_CONFIG_PARSER(config_parse_syscall_archs) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        auto archs = static_cast<Set **>(data);
        if (isempty(rvalue)) {
                *archs = set_free(*archs);
                return 0;
        }
        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                uint32_t a;
                r = seccomp_arch_from_string(word.get(), &a);
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to parse system call architecture \"%s\", ignoring: %m", word.get());
                        continue;
                }
                // The set holds bare numbers as pointers and cannot hold null, but libseccomp's
                // native architecture is number 0. Adding 1 makes it storable (0 becomes 1), and
                // whoever reads the set must take the 1 off again. Naming an architecture twice is
                // no failure.
                r = set_ensure_put(archs, nullptr, UINT_TO_PTR(a + 1));
                if (r < 0)
                        return log_oom();
        }
}

// Keeps a single value, so the last valid assignment wins. A value that cannot be parsed leaves
// the earlier one in force.
DECLARE_CONFIG_PARSER(config_parse_syscall_errno) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        // An empty value and "kill" store the same marker, so later code cannot tell a reset from
        // an explicit request to kill.
        if (isempty(rvalue) || streq(rvalue, "kill")) {
                c->syscall_errno = SECCOMP_ERROR_NUMBER_KILL;
                return 0;
        }
        int e = parse_errno(rvalue);
        if (e < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, e, "Failed to parse error number, ignoring: %s", rvalue);
                return 0;
        }
        // Zero parses as a number but is no error: a blocked call would return as if it had
        // succeeded.
        if (e == 0) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid error number, ignoring: %s", rvalue);
                return 0;
        }
        c->syscall_errno = e;
        return 0;
}

// The set and the flag must be read together. No set and a false flag is the unrestricted state;
// no set and a true flag allows no family at all; with a set, the flag says whether its members
// are the allowed or the denied ones.
DECLARE_CONFIG_PARSER(config_parse_address_families) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        if (isempty(rvalue)) {
                c->address_families = set_free(c->address_families);
                c->address_families_allow_list = false;
                return 0;
        }
        // Has to come before the word loop, where "none" would be looked up as a family name. The
        // result differs from that of an empty value only in the flag.
        if (streq(rvalue, "none")) {
                c->address_families = set_free(c->address_families);
                c->address_families_allow_list = true;
                return 0;
        }
        const char *p = rvalue;
        bool invert = take_invert(&p);
        // Also true after an empty value or "none", so the next list of names begins a new set and
        // settles its own sense. While a set exists, the sense stays as it is.
        if (!c->address_families) {
                c->address_families = set_new(nullptr);
                if (!c->address_families)
                        return log_oom();
                c->address_families_allow_list = !invert;
        }
        for (const char *rest = p;;) {
                OwnedStr word;
                int r = extract_first_word(&rest, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", p);
                        return 0;
                }
                if (r == 0)
                        return 0;
                // Negative results are errors, so an unknown name costs only that word and the
                // rest of the line still counts.
                int af = af_from_name(word.get());
                if (af < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, af,
                                   "Failed to parse address family, ignoring: %s", word.get());
                        continue;
                }
                // A family is added when the word agrees with the sense of the list: a plain word
                // in an allow list (false != true) or an inverted one in a deny list (true !=
                // false). Otherwise it is taken out: after "AF_INET AF_UNIX", a later "~AF_INET"
                // leaves only AF_UNIX.
                if (invert != c->address_families_allow_list) {
                        if (set_put(c->address_families, INT_TO_PTR(af)) < 0)
                                return log_oom();
                } else
                        set_remove(c->address_families, INT_TO_PTR(af));
        }
}

// The mask holds the namespace types that remain allowed, not the refused ones. ~0UL has more bits
// than ALL_NAMESPACES and marks that nothing has been assigned yet.
DECLARE_CONFIG_PARSER(config_parse_restrict_namespaces) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        if (isempty(rvalue)) {
                c->restrict_namespaces = ~0UL;
                return 0;
        }
        // Tried before the list of types. A boolean replaces whatever was collected: "yes"
        // restricts everything and so allows nothing (0), "no" allows all the types.
        int b = parse_boolean(rvalue);
        if (b >= 0) {
                c->restrict_namespaces = b ? 0 : ALL_NAMESPACES;
                return 0;
        }
        const char *p = rvalue;
        bool invert = take_invert(&p);
        unsigned long flags;
        // One bad type name rejects the whole list, as the flags come back for all names at once.
        // The mask keeps its former value.
        int r = namespace_flags_from_string(p, &flags);
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse namespace type string, ignoring: %s",
                           p);
                return 0;
        }
        // The first list sets the mask and later ones adjust it. "net" gives CLONE_NEWNET, a
        // following "user" adds CLONE_NEWUSER, and "~net" then leaves CLONE_NEWUSER alone. A first
        // "~net" starts from ALL_NAMESPACES instead of ~0UL, so that no stray bits stay set.
        if (c->restrict_namespaces == ~0UL)
                c->restrict_namespaces = invert ? ALL_NAMESPACES & ~flags : flags;
        else if (invert)
                c->restrict_namespaces &= ~flags;
        else
                c->restrict_namespaces |= flags;
        return 0;
}

// Follows the scheme of the system-call lists: the first assignment settles the sense, later ones
// add or remove names. The adding and removing is left to bpf_restrict_fs_parse_filesystem.
DECLARE_CONFIG_PARSER(config_parse_restrict_filesystems) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        assert(filename && lvalue && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        if (isempty(rvalue)) {
                // The set owns its strings, so the names are freed along with it. The address
                // family set above holds plain numbers and needs only set_free.
                c->restrict_filesystems = set_free_free(c->restrict_filesystems);
                c->restrict_filesystems_allow_list = false;
                return 0;
        }
        const char *p = rvalue;
        bool invert = take_invert(&p);
        // No set is created here; the parse call below gets the address of the pointer. As long as
        // the pointer is null, each assignment chooses the sense again.
        if (!c->restrict_filesystems)
                c->restrict_filesystems_allow_list = !invert;
        FilesystemParseFlags flags = FILESYSTEM_PARSE_LOG;
        if (invert)
                flags |= FILESYSTEM_PARSE_INVERT;
        // Taken from the stored sense, which may come from an earlier assignment. It has to follow
        // the step above, or the first assignment would be parsed with the old flag.
        if (c->restrict_filesystems_allow_list)
                flags |= FILESYSTEM_PARSE_ALLOW_LIST;
        for (const char *rest = p;;) {
                OwnedStr word;
                int r = extract_first_word(&rest, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Trailing garbage in %s, ignoring: %s", lvalue,
                                   p);
                        return 0;
                }
                if (r == 0)
                        return 0;
                r = bpf_restrict_fs_parse_filesystem(word.get(), &c->restrict_filesystems, flags, unit, filename, line);
                if (r < 0)
                        return r;
        }
}

// Takes either an absolute path to the hash or the hash itself in hex. At most one of the two is
// set, because storing one clears the other. A value that is refused changes neither.
DECLARE_CONFIG_PARSER(config_parse_exec_root_hash) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        if (isempty(rvalue)) {
                free_and_clear(c->root_hash_path);
                free_and_clear(c->root_hash);
                c->root_hash_size = 0;
                return 0;
        }
        if (rvalue[0] == '/') {
                // Copied before the old path is freed, so running out of memory leaves the
                // previous setting whole.
                char *path = strdup(rvalue);
                if (!path)
                        return -ENOMEM;
                free(c->root_hash_path);
                c->root_hash_path = path;
                // The size goes to zero together with the buffer; a size left behind would
                // describe bytes that are gone.
                free_and_clear(c->root_hash);
                c->root_hash_size = 0;
                return 0;
        }
        void *bytes;
        size_t n;
        // SIZE_MAX takes the string up to its terminator. The result is raw bytes with a length,
        // not a text, so n has to travel with it.
        int r = unhexmem_full(rvalue, SIZE_MAX, false, &bytes, &n);
        if (r == -ENOMEM)
                return r;
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to decode RootHash=, ignoring: %s", rvalue);
                return 0;
        }
        // 16 bytes are 32 hex digits; 30 digits decode to 15 bytes and are refused. The buffer
        // does not belong to the context yet, so it must be freed on this way out.
        if (n < 16) {
                free(bytes);
                log_syntax(unit, LOG_WARNING, filename, line, 0, "RootHash= is too short, ignoring: %s", rvalue);
                return 0;
        }
        // The context takes over the decoded buffer, so bytes must not be freed from here on.
        free(c->root_hash);
        c->root_hash = bytes;
        c->root_hash_size = n;
        free_and_clear(c->root_hash_path);
        return 0;
}

// Works like the root hash parser with a path or inline data, one of them at a time, but the
// inline form is base64 and needs a prefix.
DECLARE_CONFIG_PARSER(config_parse_exec_root_hash_sig) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        if (isempty(rvalue)) {
                free_and_clear(c->root_hash_sig_path);
                free_and_clear(c->root_hash_sig);
                c->root_hash_sig_size = 0;
                return 0;
        }
        if (rvalue[0] == '/') {
                char *path = strdup(rvalue);
                if (!path)
                        return log_oom();
                free(c->root_hash_sig_path);
                c->root_hash_sig_path = path;
                free_and_clear(c->root_hash_sig);
                c->root_hash_sig_size = 0;
                return 0;
        }
        // The slash is a character of the base64 alphabet, so encoded data could itself begin with
        // one. The required prefix keeps such data apart from a path. b64 points just behind the
        // prefix.
        const char *b64 = startswith(rvalue, "base64:");
        if (!b64) {
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "Failed to decode RootHashSignature=, not a path but doesn't start with 'base64:', "
                           "ignoring: %s",
                           rvalue);
                return 0;
        }
        void *bytes;
        size_t n;
        // Unlike the root hash, the decoded signature has no minimum length here. On failure the
        // previous signature or path stays.
        int r = unbase64mem_full(b64, SIZE_MAX, false, &bytes, &n);
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to decode RootHashSignature=, ignoring: %s",
                           rvalue);
                return 0;
        }
        // The old buffer is freed only now that decoding has succeeded. The path goes as well,
        // which keeps the two forms exclusive.
        free(c->root_hash_sig);
        c->root_hash_sig = bytes;
        c->root_hash_sig_size = n;
        free_and_clear(c->root_hash_sig_path);
        return 0;
}

// Appends each path to the list with its "-" and "+" marks still in front, so whoever reads the
// list must parse them off in the same order. A bad entry is dropped alone; an empty value clears
// the list.
DECLARE_CONFIG_PARSER(config_parse_namespace_path_strv) {
        (void) section, (void) section_line, (void) ltype;
        assert(filename && lvalue && rvalue && data);
        auto list = static_cast<char ***>(data);
        const Unit *u = static_cast<const Unit *>(userdata);
        if (isempty(rvalue)) {
                *list = strv_free(*list);
                return 0;
        }
        for (const char *p = rvalue;;) {
                OwnedStr word, path;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to extract first word, ignoring: %s",
                                   rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                const char *w = word.get();
                // The order is fixed: "-" first, then "+". "-+/opt" sets both marks, while
                // "+-/opt" leaves "-/opt" as the path, which is not absolute and is refused below.
                bool ignore = w[0] == '-';
                if (ignore)
                        w++;
                bool shallow = w[0] == '+';
                if (shallow)
                        w++;
                // Expanded without the marks, so the check below sees a bare path. Marks that come
                // out of a specifier are not recognised as such.
                r = unit_full_printf_full(u, w, AS_PATH, path.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to resolve unit specifiers in %s: %m",
                                   w);
                        continue;
                }
                if (check_path(path.get(), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) < 0)
                        continue;
                // Puts the marks back before the expanded and simplified path: "-+/opt//a" is
                // stored as "-+/opt/a".
                char *joined = strjoin(ignore ? "-" : "", shallow ? "+" : "", path.get());
                if (!joined || strv_consume(list, joined) < 0)
                        return log_oom();
        }
}

namespace {

// One field of BindPaths=: *more says whether ":" ended it, so that another field of the same item
// follows. 1 with a field, 0 at the end, or the split failure.
int bind_field(const char **p, char **ret, bool *more) {
        // Whitespace parts the items and ":" parts the fields of one item. Stopping at the
        // separator leaves *p on it, which is how the next step learns which of the two it was.
        int r = extract_first_word(p, ret, ": \t\n\r",
                                   EXTRACT_UNQUOTE | EXTRACT_EMPTY_FIELDS | EXTRACT_STOP_AT_SEPARATOR);
        if (r <= 0)
                return r;
        *more = *p && **p == ':';
        // Steps over exactly one separator, so that an empty field such as the middle one of
        // "/a::norbind" is still seen. At the end of the text *p is null and there is nothing to
        // step over.
        if (*p)
                (*p)++;
        return 1;
}

// Reads past the remaining fields of a dropped item, so that none of them is taken for a new one.
int skip_bind_item(const char **p, bool more) {
        // For "rel:/srv:norbind" the caller has read "rel" and more is true. The first round reads
        // "/srv" and finds another ":", the second reads "norbind" and ends the loop.
        while (more) {
                OwnedStr field;
                int r = bind_field(p, field.put(), &more);
                if (r <= 0)
                        return r;
        }
        // Also the answer when the dropped field was the item's last and nothing had to be read.
        return 1;
}

} // namespace

// A dropped item's remaining fields are skipped: read as new items, "rel:/srv" would bind /srv onto
// itself writable.
DECLARE_CONFIG_PARSER(config_parse_bind_paths) {
        (void) section, (void) section_line, (void) ltype;
        assert(filename && lvalue && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        const Unit *u = static_cast<const Unit *>(userdata);
        if (isempty(rvalue)) {
                // The pointer and the count are reset by hand after the entries are freed; they
                // must change together, since a later add goes by both.
                bind_mount_free_many(c->bind_mounts, c->n_bind_mounts);
                c->bind_mounts = nullptr;
                c->n_bind_mounts = 0;
                return 0;
        }
        for (const char *p = rvalue; p;) {
                OwnedStr source, dest, options, s, d;
                bool more = false;
                int r = bind_field(&p, source.put(), &more);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s, ignoring: %s", lvalue,
                                   rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                // From here on a bad field sets drop instead of leaving the round at once. Control
                // then reaches the skipping step with more still telling whether the item has
                // fields left.
                bool drop = false;
                r = unit_full_printf_full(u, source.get(), AS_PATH, s.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to resolve unit specifiers in \"%s\", ignoring: %m", source.get());
                        drop = true;
                }
                const char *src = s.get();
                bool ignore = false;
                // After a failed expansion there may be no string behind src, so it is looked at
                // only while the item is still good.
                if (!drop) {
                        ignore = src[0] == '-';
                        if (ignore)
                                src++;
                        drop = check_path(const_cast<char *>(src), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) <
                               0;
                }
                // Without a second field the path is bound onto itself. The "-" is gone by now, so
                // "-/srv" means /srv on /srv with a missing source tolerated.
                const char *dst = src;
                if (!drop && more) {
                        r = bind_field(&p, dest.put(), &more);
                        if (r == -ENOMEM)
                                return log_oom();
                        // A ":" has announced this field, so reaching the end counts as a failure
                        // here, unlike for the source.
                        if (r <= 0) {
                                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s, ignoring: %s",
                                           lvalue, rvalue);
                                return 0;
                        }
                        // The item is dropped but its options may follow, as in "/a::norbind";
                        // more still says so and the skipping step reads them.
                        if (isempty(dest.get())) {
                                log_syntax(unit, LOG_WARNING, filename, line, 0,
                                           "Missing argument after ':', ignoring: %s", s.get());
                                drop = true;
                        } else {
                                r = unit_full_printf_full(u, dest.get(), AS_PATH, d.put());
                                if (r == -ENOMEM)
                                        return log_oom();
                                if (r < 0) {
                                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                                   "Failed to resolve specifiers in \"%s\", ignoring: %m", dest.get());
                                        drop = true;
                                } else {
                                        drop = check_path(d.get(), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) <
                                               0;
                                        dst = d.get();
                                }
                        }
                }
                bool recursive = true;
                if (!drop && more) {
                        // The options are one word: only whitespace ends them.
                        r = extract_first_word(&p, options.put(), nullptr, EXTRACT_UNQUOTE);
                        if (r == -ENOMEM)
                                return log_oom();
                        if (r < 0) {
                                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s=, ignoring: %s",
                                           lvalue, rvalue);
                                return 0;
                        }
                        // The options ran up to whitespace, so nothing of this item is left. If
                        // more stayed true, a bad option would make skip_bind_item swallow the
                        // start of the next item.
                        more = false;
                        // Empty options mean the same as none at all: the bind is recursive.
                        if (isempty(options.get()) || streq(options.get(), "rbind"))
                                recursive = true;
                        else if (streq(options.get(), "norbind"))
                                recursive = false;
                        else {
                                log_syntax(unit, LOG_WARNING, filename, line, 0,
                                           "Invalid option string, ignoring setting: %s", options.get());
                                drop = true;
                        }
                }
                if (drop) {
                        // A result of 0 means that the text ended inside the skipped item. No case
                        // is needed for it, as the loop then finds nothing more to read.
                        r = skip_bind_item(&p, more);
                        if (r == -ENOMEM)
                                return log_oom();
                        if (r < 0) {
                                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s, ignoring: %s",
                                           lvalue, rvalue);
                                return 0;
                        }
                        continue;
                }
                BindMount b = {};
                // src may point one character into the buffer of s, behind the "-". It must not be
                // freed by itself; s stays the owner.
                b.source = const_cast<char *>(src);
                b.destination = const_cast<char *>(dst);
                // One parser serves both the writable and the read-only setting, and the name it
                // was called under tells them apart. A renamed setting has to keep "ReadOnly" in
                // its name.
                b.read_only = strstr(lvalue, "ReadOnly");
                b.recursive = recursive;
                b.ignore_enoent = ignore;
                if (bind_mount_add(&c->bind_mounts, &c->n_bind_mounts, &b) < 0)
                        return log_oom();
        }
        return 0;
}

// Each word is a path with optional mount options after the first colon, as in "/var:ro". Bad
// words are dropped singly and the others are kept.
DECLARE_CONFIG_PARSER(config_parse_temporary_filesystems) {
        (void) section, (void) section_line, (void) ltype;
        assert(filename && lvalue && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        const Unit *u = static_cast<const Unit *>(userdata);
        if (isempty(rvalue)) {
                // Frees the entries, then resets pointer and count together, so the next word
                // starts a new array.
                temporary_filesystem_free_many(c->temporary_filesystems, c->n_temporary_filesystems);
                c->temporary_filesystems = nullptr;
                c->n_temporary_filesystems = 0;
                return 0;
        }
        for (const char *p = rvalue;;) {
                OwnedStr word, path, resolved;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to extract first word, ignoring: %s",
                                   rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                const char *w = word.get();
                // Cuts at the first ":" only and moves w behind it, so w then holds the mount
                // options. Keeping empty fields makes ":ro" give an empty path, caught below,
                // instead of taking "ro" for the path.
                r = extract_first_word(&w, path.put(), ":", EXTRACT_EMPTY_FIELDS);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to extract first word, ignoring: %s",
                                   word.get());
                        continue;
                }
                if (isempty(path.get())) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid syntax, ignoring: %s", word.get());
                        continue;
                }
                // Specifiers are expanded in the path alone; the options in w are handed on as
                // written.
                r = unit_full_printf_full(u, path.get(), AS_PATH, resolved.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to resolve unit specifiers in %s, ignoring: %m", path.get());
                        continue;
                }
                if (check_path(resolved.get(), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) < 0)
                        continue;
                if (temporary_filesystem_add(&c->temporary_filesystems, &c->n_temporary_filesystems, resolved.get(),
                                             w) < 0)
                        return log_oom();
        }
}

// Each word has the form path, link and flags, parted by colons. Both paths are relative to the
// directory that the setting stands for, so both go through check_directory_path, and only after
// expansion. An empty value drops the directories collected so far.
DECLARE_CONFIG_PARSER(config_parse_exec_directories) {
        (void) section, (void) section_line, (void) ltype;
        assert(filename && lvalue && rvalue && data);
        auto d = static_cast<ExecDirectory *>(data);
        const Unit *u = static_cast<const Unit *>(userdata);
        if (isempty(rvalue)) {
                exec_directory_done(d);
                return 0;
        }
        for (const char *p = rvalue;;) {
                OwnedStr word, path, link, flags, rpath, rlink;
                // Backslashes are kept at this level because the split into fields below
                // interprets them. Handled here already, an escaped colon would reach that split
                // as a plain separator.
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax %s=%s, ignoring: %m", lvalue,
                                   rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                const char *w = word.get();
                // Empty fields are kept so that positions hold: "foo::ro" is the path "foo", no
                // link and the flag "ro". Without that, "ro" would move up and be taken for the
                // link.
                r = extract_many_words(&w, ":", EXTRACT_C_ESCAPES | EXTRACT_ESCAPED_SEPARATORS | EXTRACT_EMPTY_FIELDS,
                                       path.put(), link.put(), flags.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r <= 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax in %s=, ignoring: %s", lvalue,
                                   word.get());
                        return 0;
                }
                r = unit_full_printf_full(u, path.get(), AS_PATH, rpath.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to resolve unit specifiers in \"%s\", ignoring: %m", path.get());
                        continue;
                }
                // Has to see the expanded text, since a specifier may bring in a slash or a "..".
                if (check_directory_path(rpath.get(), unit, filename, line, lvalue) < 0)
                        continue;
                // Compares whole components: "private" and "private/x" are refused, "privateer" is
                // not. It runs after the check has simplified the path, so "./private" is caught
                // too.
                if (path_startswith(rpath.get(), "private")) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0,
                                   "%s= path can't be 'private', ignoring assignment: %s", lvalue, word.get());
                        continue;
                }
                if (!isempty(link.get())) {
                        // The parser is shared by several directory settings, and only this one
                        // takes no link. The word is dropped whole instead of being kept without
                        // its link.
                        if (streq(lvalue, "ConfigurationDirectory")) {
                                log_syntax(unit, LOG_WARNING, filename, line, 0,
                                           "Additional parameter is not supported for ConfigurationDirectory, "
                                           "ignoring: %s",
                                           word.get());
                                continue;
                        }
                        r = unit_full_printf_full(u, link.get(), AS_PATH, rlink.put());
                        if (r == -ENOMEM)
                                return log_oom();
                        if (r < 0) {
                                log_syntax(unit, LOG_WARNING, filename, line, r,
                                           "Failed to resolve unit specifiers in \"%s\", ignoring: %m", link.get());
                                continue;
                        }
                        if (check_directory_path(rlink.get(), unit, filename, line, lvalue) < 0)
                                continue;
                }
                // Missing or empty flags mean writable. "ro" is the only word accepted, and
                // anything else drops the entry, so a mistyped flag never yields a writable
                // directory.
                ExecDirectoryFlags f = ExecDirectoryFlags(0);
                if (streq_ptr(flags.get(), "ro"))
                        f = EXEC_DIRECTORY_READ_ONLY;
                else if (!isempty(flags.get())) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid flags for %s=, ignoring: %s", lvalue,
                                   flags.get());
                        continue;
                }
                // rlink stays unset when the word had no link, and that is how an entry without
                // one is passed on.
                if (exec_directory_add(d, rpath.get(), rlink.get(), f) < 0)
                        return log_oom();
        }
}

// Takes one file per assignment, not a list of words, so several files need several lines. Each is
// appended at the end, which keeps the order of the unit file.
DECLARE_CONFIG_PARSER(config_parse_open_file) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        auto list = static_cast<OpenFile **>(data);
        if (isempty(rvalue)) {
                // The head moves on to the next entry before the current one is freed, as the link
                // to the rest lives inside that entry. The loop ends with *list null, ready for
                // new entries.
                while (OpenFile *of = *list) {
                        *list = of->next;
                        open_file_free(of);
                }
                return 0;
        }
        OpenFile *of;
        int r = open_file_parse(rvalue, &of);
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse OpenFile= setting, ignoring: %s",
                           rvalue);
                return 0;
        }
        // The list takes over the parsed entry, so it is not freed here.
        list_append(list, of);
        return 0;
}

namespace {

// Expands options for one partition and appends them: 1 when appended, 0 when the failure was logged.
int add_partition_options(const Unit *u, const char *unit, const char *filename, unsigned line, MountOptions **list,
                          PartitionDesignator d, const char *options) {
        OwnedStr expanded;
        // Expanded as text and not as a path, because mount options such as "ro,noexec" would not
        // pass for one.
        int r = unit_full_printf_full(u, options, AS_TEXT, expanded.put());
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to resolve unit specifiers in %s, ignoring: %m", options);
                return 0;
        }
        if (mount_options_append(list, d, expanded.get()) < 0)
                return log_oom();
        return 1;
}

// The partition and option pairs after an image's paths; a single field is the root's options and
// ends them. 1 when read, 0 when a syntax failure ended the whole assignment (logged), or -ENOMEM.
int image_options(const Unit *u, const char *unit, const char *filename, unsigned line, const char *rest,
                  MountOptions **list) {
        // Fields are taken two at a time: "root:ro:home:noexec" gives root with "ro", then home
        // with "noexec". In "home:noexec:ro" the last round finds only "ro" and gives it to the
        // root partition.
        for (const char *q = rest;;) {
                OwnedStr partition, options;
                int r = extract_many_words(&q, ":", EXTRACT_C_ESCAPES | EXTRACT_ESCAPED_SEPARATORS, partition.put(),
                                           options.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rest);
                        return 0;
                }
                if (r == 0)
                        return 1;
                if (r == 1) {
                        r = add_partition_options(u, unit, filename, line, list, PARTITION_ROOT, partition.get());
                        // An expansion failure (0) becomes 1 here: the image is kept and only
                        // loses these options. A negative result is passed up.
                        return r < 0 ? r : 1;
                }
                PartitionDesignator d = partition_designator_from_string(partition.get());
                // The negative designator doubles as the error code for the log. Both fields of
                // the pair have been consumed, so the loop carries on with the next partition
                // name.
                if (d < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, d, "Invalid partition name %s, ignoring",
                                   partition.get());
                        continue;
                }
                // Only a negative result stops the loop. A 0 means that this pair was logged and
                // left out, and the following pairs are still read.
                if (r = add_partition_options(u, unit, filename, line, list, d, options.get()); r < 0)
                        return r;
        }
}

// MountImages= (a destination after the source) and ExtensionImages= (none).
int parse_images(const char *unit, const char *filename, unsigned line, const char *lvalue, const char *rvalue,
                 const Unit *u, MountImage **images, size_t *n, MountImageType type) {
        if (isempty(rvalue)) {
                *images = mount_image_free_many(*images, n);
                return 0;
        }
        // The type alone decides the layout of an item: a discrete image has a destination as its
        // second field, an extension image goes straight from the source to the options.
        const bool with_destination = type == MOUNT_IMAGE_DISCRETE;
        // The same check serves the source and the destination. Discrete images get the variant
        // that tolerates paths in /dev.
        const PathCheckFlags check =
                PATH_CHECK_ABSOLUTE | (with_destination ? PATH_CHECK_NON_API_VFS_DEV_OK : PATH_CHECK_NON_API_VFS);
        for (const char *p = rvalue;;) {
                OwnedStr item, first, second, source, dest;
                // As for the directories, backslashes survive this step so that the split at ":"
                // can tell an escaped colon inside a path from a separator.
                int r = extract_first_word(&p, item.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax %s=%s, ignoring: %m", lvalue,
                                   rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                const char *q = item.get();
                const ExtractFlags cut = EXTRACT_C_ESCAPES | EXTRACT_ESCAPED_SEPARATORS;
                // Either call leaves q at the text behind the fields it took, which is where the
                // options begin. q is null when nothing follows.
                r = with_destination ? extract_many_words(&q, ":", cut, first.put(), second.put())
                                     : extract_first_word(&q, first.put(), ":", cut);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax in %s=, ignoring: %s", lvalue,
                                   item.get());
                        return 0;
                }
                // An item without fields, such as a pair of empty quotes, is passed over without a
                // message.
                if (r == 0)
                        continue;
                const char *s = first.get();
                // A leading "-" lets the image be missing. It is cut off before expansion so that
                // the check below sees an absolute path.
                bool ignore = s[0] == '-';
                if (ignore)
                        s++;
                r = unit_full_printf_full(u, s, AS_PATH, source.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to resolve unit specifiers in \"%s\", ignoring: %m", s);
                        continue;
                }
                if (check_path(source.get(), check, unit, filename, line, lvalue) < 0)
                        continue;
                if (with_destination) {
                        // Also catches an item with only one field: second was then never filled
                        // and counts as empty.
                        if (isempty(second.get())) {
                                log_syntax(unit, LOG_WARNING, filename, line, 0,
                                           "Missing destination in %s, ignoring: %s", lvalue, rvalue);
                                continue;
                        }
                        r = unit_full_printf_full(u, second.get(), AS_PATH, dest.put());
                        if (r == -ENOMEM)
                                return log_oom();
                        if (r < 0) {
                                log_syntax(unit, LOG_WARNING, filename, line, r,
                                           "Failed to resolve specifiers in \"%s\", ignoring: %m", second.get());
                                continue;
                        }
                        if (check_path(dest.get(), check, unit, filename, line, lvalue) < 0)
                                continue;
                }
                OwnedMountOptions options;
                if (q) {
                        MountOptions *o = nullptr;
                        r = image_options(u, unit, filename, line, q, &o);
                        // Takes ownership before the result is tested, so options read ahead of a
                        // failure are freed on the way out.
                        options.reset(o);
                        // 0 is passed up too: a syntax failure in the options ends the whole
                        // assignment, and this image is not added. Images added in earlier rounds
                        // stay.
                        if (r <= 0)
                                return r;
                }
                MountImage image = {};
                // dest was never filled for an extension image, so the destination stays null and
                // the type has to be consulted before it is used.
                image.source = source.get();
                image.destination = dest.get();
                image.mount_options = options.get();
                image.ignore_enoent = ignore;
                image.type = type;
                if (mount_image_add(images, n, &image) < 0)
                        return log_oom();
        }
}

} // namespace

// Adds to the options of earlier assignments. The new ones are gathered in a list of their own and
// joined at the end, so an early return leaves the context as it was.
DECLARE_CONFIG_PARSER(config_parse_root_image_options) {
        (void) section, (void) section_line, (void) ltype;
        assert(filename && lvalue && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        const Unit *u = static_cast<const Unit *>(userdata);
        if (isempty(rvalue)) {
                c->root_image_options = mount_options_free_all(c->root_image_options);
                return 0;
        }
        OwnedStrv pairs;
        // Yields a flat array of two strings per item: "ro" becomes "ro" and "", while "home:rw"
        // becomes "home" and "rw".
        int r = strv_split_colon_pairs(pairs.put(), rvalue);
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s, ignoring: %s", lvalue, rvalue);
                return 0;
        }
        OwnedMountOptions added;
        // Walks in steps of two and stops at the terminator; testing both strings keeps it from
        // reading past an incomplete pair.
        for (char **i = pairs.get(); i && i[0] && i[1]; i += 2) {
                // An empty second string means that the item was a lone field, and then the first
                // string is the options and not a name: "ro" turns into the partition root with
                // the options "ro".
                const char *partition = isempty(i[1]) ? "root" : i[0];
                const char *options = isempty(i[1]) ? i[0] : i[1];
                PartitionDesignator d = partition_designator_from_string(partition);
                if (d < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, d, "Invalid partition name %s, ignoring",
                                   partition);
                        continue;
                }
                if (r = add_partition_options(u, unit, filename, line, inout(added), d, options); r < 0)
                        return r;
        }
        // When nothing was collected, as for a value made only of separators, the assignment
        // counts as an empty one and clears the earlier options.
        if (!added) {
                c->root_image_options = mount_options_free_all(c->root_image_options);
                return 0;
        }
        // Hands the entries over to the context behind those of earlier assignments, so the order
        // of the unit file is kept.
        list_join(&c->root_image_options, inout(added));
        return 0;
}

// The discrete type makes parse_images require a destination for each image.
DECLARE_CONFIG_PARSER(config_parse_mount_images) {
        (void) section, (void) section_line, (void) ltype;
        assert(filename && lvalue && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        return parse_images(unit, filename, line, lvalue, rvalue, static_cast<const Unit *>(userdata), &c->mount_images,
                            &c->n_mount_images, MOUNT_IMAGE_DISCRETE);
}

// The extension type has no destination, so a second field is already read as options or as a
// partition name. The images go into an array apart from the mounted ones, and clearing one leaves
// the other alone.
DECLARE_CONFIG_PARSER(config_parse_extension_images) {
        (void) section, (void) section_line, (void) ltype;
        assert(filename && lvalue && rvalue && data);
        auto c = static_cast<ExecContext *>(data);
        return parse_images(unit, filename, line, lvalue, rvalue, static_cast<const Unit *>(userdata),
                            &c->extension_images, &c->n_extension_images, MOUNT_IMAGE_EXTENSION);
}
