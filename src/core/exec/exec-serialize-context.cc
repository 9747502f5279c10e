// The execution-context section: each row knows its key, when it is written, and how its value is
// written and read, so the writer and the reader can never disagree on order or spelling.
#include "exec-serialize-context.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "alloc-util.h"
#include "cpu-set-util.h"
#include "escape.h"
#include "extract-word.h"
#include "fileio.h"
#include "dissect-image.h"
#include "exec-context.h"
#include "exec-credential.h"
#include "gpt.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "hexdecoct.h"
#include "list.h"
#include "log.h"
#include "memory-util.h"
#include "namespace.h"
#include "ordered-set.h"
#include "parse-util.h"
#include "process-util.h"
#include "rlimit-util.h"
#include "seccomp-util.h"
#include "serialize.h"
#include "set.h"
#include "exec-serialize-section.h"
#include "string-util.h"
#include "strv.h"
#include "strv.h"

namespace {

// Writes an ExecContext as text lines closed by an empty one, and fills a context from such lines
// again. One constant table drives both ways: a row pairs a function that writes a field with one
// that parses it, and macros build the rows for booleans, enums, strings and string lists. Values
// with inner structure, such as directories, mounts and credentials, have their own pair of
// functions, with the writer escaping separators the reader splits at. Unset fields are mostly
// left out, so the reader needs a context that holds the defaults already. Two per-thread flags,
// cleared when a read starts, catch repeated CPU list lines.
int read_plain(const char *v, char **field) {
        char *s = strdup(v);
        if (!s)
                return -ENOMEM;
        // Freed after the copy was made, so running out of memory keeps the old value, and a
        // second line for the same key replaces the first without a leak.
        free(*field);
        *field = s;
        return 0;
}

// Undoes the escaping of serialize_item_escaped. cunescape returns a length or a negative error,
// and the old string is freed only after it succeeded, so a bad escape leaves the field unchanged.
int read_escaped(const char *v, char **field) {
        char *s = nullptr;
        ssize_t l = cunescape(v, CUnescapeFlags{}, &s);
        if (l < 0)
                return static_cast<int>(l);
        free(*field);
        *field = s;
        return 0;
}

// The whole range of int is accepted; rows that need a narrower one have to check it themselves.
int read_int(const char *v, int *field) {
        return safe_atoi(v, field);
}

int read_unsigned(const char *v, unsigned *field) {
        return safe_atou(v, field);
}

// Serves unsigned fields of different widths by parsing at the widest one first. The base is 10
// except for the core dump filter, whose row writes hexadecimal and reads with 16.
template <class T>
int read_u(const char *v, T *field, unsigned base = 10) {
        unsigned long long u;
        if (int r = safe_atollu_full(v, base, &u); r < 0)
                return r;
        *field = static_cast<T>(u);
        // A number too big for T changes in the cast, and comparing it with the parsed one shows
        // the loss: with a 32-bit T, 4294967296 becomes 0, which differs and gives -ERANGE.
        if (static_cast<unsigned long long>(*field) != u)
                return -ERANGE;
        return 0;
}

// A syscall table line: "number action"; fewer than two words skips the line.
int read_syscall_pair(const char *v, Hashmap **h) {
        int nr, action;
        // Room for the 31 characters sscanf may store and the terminator. A decimal int takes at
        // most 11 characters, as in -2147483648, so a valid number fits.
        char a[32], b[32];
        if (sscanf(v, "%31s %31s", a, b) != 2)
                return 0;
        // Numbers below 0 are the seccomp library's stand-ins for calls this architecture lacks.
        if (safe_atoi(a, &nr) < 0 || safe_atoi(b, &action) < 0 || nr == -1 || nr == INT_MAX)
                return -EINVAL;
        // The number is stored plus one because 0 would make a null key: syscall 0 is kept under
        // 1. This is why -1 is refused above, as it would become the null key, and INT_MAX too, as
        // adding one would overflow.
        void *key = INT_TO_PTR(nr + 1);
        // A pair that is already there is accepted again and returns 0. The same number with
        // another action gives -EEXIST rather than replacing the first.
        if (void *old = hashmap_get(*h, key))
                return PTR_TO_INT(old) == action ? 0 : -EEXIST;
        return hashmap_ensure_put(h, nullptr, key, INT_TO_PTR(action));
}

// Takes the one off again that read_syscall_pair added, so key 1 is written as syscall 0. The
// lines follow the map's iteration order. The const_cast is needed because hashmap_iterate takes a
// map that is not const.
int write_syscall_pairs(FILE *f, const char *key, const Hashmap *h) {
        void *value;
        const void *k;
        Iterator i = ITERATOR_FIRST;
        while (hashmap_iterate(const_cast<Hashmap *>(h), &i, &value, &k))
                if (int r = serialize_item_format(f, key, "%d %d", PTR_TO_INT(k) - 1, PTR_TO_INT(value)); r < 0)
                        return r;
        return 0;
}

// offset keeps a valid 0 from becoming a null entry. Architecture ids use 1, so id 0 is stored as
// 1 and the row's writer takes the one off; address families use 0 and are stored as they are.
int read_set_number(const char *v, Set **s, int offset) {
        int n;
        if (int r = safe_atoi(v, &n); r < 0)
                return r;
        // Refused before the offset is added, since -1 with an offset of 1 would become the null
        // entry.
        if (n < 0)
                return -EINVAL;
        int r = set_ensure_put(s, nullptr, INT_TO_PTR(n + offset));
        return r < 0 ? r : 0;
}

// The array index is the resource number. Its name is appended to the table's key, which ends in
// "-", and resources without an entry get no line.
int write_limits(FILE *f, const char *key, const ExecContext *c) {
        for (int i = 0; i < _RLIMIT_MAX; i++) {
                if (!c->rlimit[i])
                        continue;
                OwnedStr k{strjoin(key, rlimit_to_string(i))}, v;
                if (!k)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                if (int r = rlimit_format(c->rlimit[i], v.put()); r < 0)
                        return log_debug_errno(r, "Out of memory.");
                if (int r = serialize_item(f, k.get(), v.get()); r < 0)
                        return r;
        }
        return 0;
}

// suffix is the resource name that write_limits appended to the key. An unknown name or an empty
// value gives -EINVAL, and the index is known to be valid before it is used on the array.
int read_limit(ExecContext *c, const char *suffix, const char *v) {
        int i = rlimit_from_string(suffix);
        if (i < 0 || isempty(v))
                return -EINVAL;
        // Parsed into a local first, so a bad value neither allocates an entry nor changes one
        // that is there.
        struct rlimit rl;
        if (int r = rlimit_parse(i, v, &rl); r < 0)
                return r;
        // An existing entry is reused, so a second line for a resource overwrites its numbers in
        // place. A new one needs no zeroing, as the whole struct is assigned right after.
        if (!c->rlimit[i]) {
                c->rlimit[i] = static_cast<struct rlimit *>(malloc(sizeof(struct rlimit)));
                if (!c->rlimit[i])
                        return -ENOMEM;
        }
        *c->rlimit[i] = rl;
        return 0;
}

// Format B: "mode path:only-create:read-only[:symlink…] …".
int write_directories(FILE *f, const char *key, const ExecContext *c) {
        // Each directory type gets a line, even without directories, because its mode has to
        // arrive too. Mode 0755 with one directory foo, neither flag set and a symlink bar gives
        // "0755 foo:no:no:bar".
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                const ExecDirectory *d = &c->directories[t];
                OwnedStr k{strjoin(key, exec_directory_type_to_string(static_cast<ExecDirectoryType>(t)))};
                if (!k)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                // Most units have none of the directories: their line is the mode alone.
                if (d->n_items == 0) {
                        if (int r = serialize_item_format(f, k.get(), "%04o", static_cast<unsigned>(d->mode)); r < 0)
                                return r;
                        continue;
                }
                char mode[16];
                (void) snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(d->mode));
                OwnedStr v{strdup(mode)};
                if (!v)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                for (size_t i = 0; i < d->n_items; i++) {
                        const ExecDirectoryItem *it = &d->items[i];
                        OwnedStr p{shell_escape(it->path, ": \t\r\n")};
                        if (!p)
                                return log_debug_errno(-ENOMEM, "Out of memory.");
                        // The two words after the path are the flags, in the order the reader
                        // takes them: first the nested flag, then read-only. The longer string is
                        // built beside v and moved in afterwards, so v is still whole and owned
                        // when the join fails.
                        OwnedStr n{strjoin(v.get(), " ", p.get(), ":", yes_no(it->flags & EXEC_DIRECTORY_NESTED), ":",
                                           yes_no(it->flags & EXEC_DIRECTORY_READ_ONLY))};
                        if (!n)
                                return log_debug_errno(-ENOMEM, "Out of memory.");
                        v = std::move(n);
                        for (char **s = it->symlinks; s && *s; s++) {
                                OwnedStr e{shell_escape(*s, ": \t\r\n")};
                                // A failed escape skips the join, so the one null test below
                                // covers both allocations.
                                OwnedStr m{e ? strjoin(v.get(), ":", e.get()) : nullptr};
                                if (!m)
                                        return log_debug_errno(-ENOMEM, "Out of memory.");
                                v = std::move(m);
                        }
                }
                if (int r = serialize_item(f, k.get(), v.get()); r < 0)
                        return r;
        }
        return 0;
}

// Splits at three levels: words at blanks, the fields of a word at ":", and what follows the third
// field as symlinks. "0755 foo:no:no:bar" sets the mode to 0755 and adds foo, then bar as a
// symlink of foo.
int read_directories(ExecContext *c, const char *suffix, const char *v) {
        ExecDirectoryType t = exec_directory_type_from_string(suffix);
        if (t < 0)
                return -EINVAL;
        const char *p = v;
        OwnedStr mode;
        // The mode is the one word that has to be there, so an empty value gives -EINVAL instead
        // of being skipped.
        if (int r = extract_first_word(&p, mode.put(), nullptr, ExtractFlags{}); r <= 0)
                return r < 0 ? r : -EINVAL;
        mode_t m;
        if (int r = parse_mode(mode.get(), &m); r < 0)
                return r;
        ExecDirectory *d = &c->directories[t];
        d->mode = m;
        // A line with the mode alone ends in the first turn, with the mode set and no directory
        // added.
        for (;;) {
                OwnedStr word;
                // An escaped blank does not end the word here, and an escape that means nothing at
                // this level, such as "\:", is kept so that the split at ":" below still sees it.
                int r = extract_first_word(&p, word.put(), nullptr,
                                           EXTRACT_ESCAPED_SEPARATORS | EXTRACT_KEEP_BAD_ESCAPES);
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;
                const char *q = word.get();
                OwnedStr path, only_create, read_only;
                if ((r = extract_first_word(&q, path.put(), ":",
                                            ExtractFlags{EXTRACT_C_ESCAPES} | EXTRACT_ESCAPED_SEPARATORS)) < 0)
                        return r;
                if (!q || !*q)
                        continue; // a single field
                // Empty fields count here, so in "foo::yes" the yes stays the third field and does
                // not move up to the second.
                if ((r = extract_first_word(&q, only_create.put(), ":", EXTRACT_EMPTY_FIELDS)) < 0 ||
                    (r = extract_first_word(&q, read_only.put(), ":", EXTRACT_EMPTY_FIELDS)) < 0)
                        return r;
                bool oc, ro;
                if ((r = exec_serialize_read_bool(strempty(only_create.get()), &oc)) < 0 ||
                    (r = exec_serialize_read_bool(strempty(read_only.get()), &ro)) < 0)
                        return r;
                // The flags are combined as int and cast back, since C++ does not turn an int into
                // an enum by itself.
                ExecDirectoryFlags flags = static_cast<ExecDirectoryFlags>((oc ? int{EXEC_DIRECTORY_NESTED} : 0) |
                                                                           (ro ? int{EXEC_DIRECTORY_READ_ONLY} : 0));
                // Added once without a symlink, so a directory that has none gets its entry too.
                // The loop below then adds the symlinks one by one under the same path and flags.
                if ((r = exec_directory_add(d, path.get(), nullptr, flags)) < 0)
                        return r;
                for (;;) {
                        OwnedStr link;
                        r = extract_first_word(&q, link.put(), ":",
                                               ExtractFlags{EXTRACT_C_ESCAPES} | EXTRACT_ESCAPED_SEPARATORS);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                break;
                        if ((r = exec_directory_add(d, path.get(), link.get(), flags)) < 0)
                                return r;
                }
        }
}

// Looks at the storage and not at the contents: a set that has none was not configured and gets no
// line.
int write_cpu_list(FILE *f, const char *key, const CPUSet *s) {
        if (!s->set)
                return 0;
        OwnedStr v{cpu_set_to_range_string(s)};
        if (!v)
                return log_debug_errno(-ENOMEM, "Out of memory.");
        return serialize_item(f, key, v.get());
}

// The CPU affinity and NUMA mask lines come once each. An empty list leaves its set unallocated, so
// the set cannot tell whether its line was read: the reader of one section tracks that here.
thread_local bool seen_cpu_lists[2];

// i is the row's own flag, 0 for the CPU affinity and 1 for the NUMA mask. It goes up before the
// parse, so a second line for the same key gives -EINVAL even if the first one was empty or did
// not parse.
int read_cpu_list(const char *v, CPUSet *s, int i) {
        if (seen_cpu_lists[i])
                return -EINVAL;
        seen_cpu_lists[i] = true;
        return parse_cpu_set(v, s);
}

// Decides for the mask line and the policy line together, so both are written or neither. A type
// from 0 to 4 is written even without nodes, a negative type only when nodes are there, and a type
// above 4 leaves both lines out.
bool numa_written(const ExecContext *c) {
        int t = c->numa_policy.type;
        return (t >= 0 && t <= 4) || (t < 0 && c->numa_policy.nodes.set);
}

// The mask may be empty, as a policy can stand without nodes; the line then has an empty value and
// still counts as the one mask line of the section.
int write_numa_mask(FILE *f, const char *key, const ExecContext *c) {
        if (!numa_written(c))
                return 0;
        OwnedStr v{cpu_set_to_range_string(&c->numa_policy.nodes)};
        if (!v)
                return log_debug_errno(-ENOMEM, "Out of memory.");
        return serialize_item(f, key, v.get());
}

// Format A: "designator:options …" for each entry with options, options escaped for ":".
int write_partition_options(FILE *f, const char *key, const MountOptions *m) {
        // Starts as an empty string and not as null, so the loop can join onto it and the end can
        // tell that no entry had options, in which case no line is written.
        OwnedStr v{strdup("")};
        if (!v)
                return log_debug_errno(-ENOMEM, "Out of memory.");
        for (const MountOptions *o = m; o; o = o->next) {
                if (isempty(o->options))
                        continue;
                OwnedStr e{shell_escape(o->options, ":")};
                // A space goes in front of each entry but the first, so two entries give "root:ro
                // usr:nodev". A ":" inside the options is written as "\:", which keeps it apart
                // from the one after the designator.
                OwnedStr n{e ? strjoin(v.get(), isempty(v.get()) ? "" : " ",
                                       partition_designator_to_string(o->designator), ":", e.get())
                             : nullptr};
                if (!n)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                v = std::move(n);
        }
        return isempty(v.get()) ? 0 : serialize_item(f, key, v.get());
}

// Undoes write_partition_options and appends to the list, so entries added by an earlier line for
// the same key stay in front.
int read_partition_options(const char *v, MountOptions **head) {
        const char *p = v;
        for (;;) {
                OwnedStr word;
                // Backslashes pass through this outer split unchanged, so the escapes are undone
                // once, by the inner split at ":".
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;
                const char *q = word.get();
                OwnedStr name, options;
                constexpr ExtractFlags flags = ExtractFlags{EXTRACT_C_ESCAPES} | EXTRACT_ESCAPED_SEPARATORS;
                if ((r = extract_first_word(&q, name.put(), ":", flags)) < 0)
                        return r;
                if (r == 0)
                        continue;
                // q is null when the word ended with the name, so a bare "root" gives an entry
                // whose options are null.
                if (q && (r = extract_first_word(&q, options.put(), ":", flags)) < 0)
                        return r;
                PartitionDesignator d = partition_designator_from_string(name.get());
                // A name that is no partition fails the line, while read_image_option passes over
                // such a word.
                if (d < 0)
                        return -EINVAL;
                // calloc zeroes the link to the next entry. Appending keeps the order of the words
                // in the line.
                auto *o = static_cast<MountOptions *>(calloc(1, sizeof(MountOptions)));
                if (!o)
                        return -ENOMEM;
                o->designator = d;
                // The string now belongs to the entry; without the release it would be freed at
                // the end of this turn.
                o->options = options.release();
                list_append(head, o);
        }
}

// Carries the ignore flag as a "-" in front of the value: foo with the flag becomes "-foo". A null
// string gives no line, and then the flag is not carried either.
int write_marked(FILE *f, const char *key, const char *s, bool ignore) {
        if (!s)
                return 0;
        OwnedStr v{strjoin(ignore ? "-" : "", s)};
        if (!v)
                return log_debug_errno(-ENOMEM, "Out of memory.");
        return serialize_item(f, key, v.get());
}

// Sets *ignore even when the copy fails. MARKED_ROW therefore passes a local and stores it in the
// context only after success.
int read_marked(const char *v, char **field, bool *ignore) {
        const char *s = startswith(v, "-");
        *ignore = s;
        // s is the text behind the "-", or null when there was none, in which case the whole value
        // is taken. The ?: without a middle part is a GNU extension.
        return read_plain(s ?: v, field);
}

// Format E: "[-]source:destination:rbind|norbind", both paths escaped for the separators.
int write_bind_mounts(FILE *f, const ExecContext *c) {
        // One walk covers both kinds of mount and picks the key per entry. The read-only row calls
        // this and the other row writes nothing; a walk for each kind would lose the order of the
        // mounts between the two keys.
        for (size_t i = 0; i < c->n_bind_mounts; i++) {
                const BindMount *b = &c->bind_mounts[i];
                OwnedStr s{shell_escape(b->source, ": \t\r\n")}, d{shell_escape(b->destination, ": \t\r\n")};
                if (!s || !d)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                OwnedStr v{strjoin(b->ignore_enoent ? "-" : "", s.get(), ":", d.get(), ":",
                                   b->recursive ? "rbind" : "norbind")};
                if (!v)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                int r = serialize_item(f, b->read_only ? "exec-context-bind-read-only-path" : "exec-context-bind-path",
                                       v.get());
                if (r < 0)
                        return r;
        }
        return 0;
}

int read_bind_mount(ExecContext *c, const char *v, bool read_only) {
        // The split stops at a separator without stepping over it. The code can so look at p to
        // see whether a ":" or something else ended the field, and it steps over the ":" itself.
        constexpr ExtractFlags flags = ExtractFlags{EXTRACT_UNQUOTE} | EXTRACT_ESCAPED_SEPARATORS |
                                       EXTRACT_EMPTY_FIELDS | EXTRACT_STOP_AT_SEPARATOR;
        const char *p = v;
        OwnedStr source, destination, mode;
        int r = extract_first_word(&p, source.put(), ": \t\r\n", flags);
        if (r < 0)
                return r;
        // A value without a source fails the line, while a missing destination or an unknown mode
        // further down just drops the entry and returns 0.
        if (r == 0 || isempty(source.get()))
                return -EINVAL;
        const char *s = source.get();
        bool ignore = s[0] == '-';
        if (ignore)
                s++;
        // Without a ":" the destination stays null and the source stands in for it below, so "/a"
        // binds /a onto /a.
        if (p && *p == ':') {
                p++;
                r = extract_first_word(&p, destination.put(), ": \t\r\n", flags);
                if (r < 0)
                        return r;
                if (r == 0 || isempty(destination.get()))
                        return 0; // nothing after the ":"
                if (p && *p == ':') {
                        p++;
                        if ((r = extract_first_word(&p, mode.put(), ":", flags)) < 0)
                                return r;
                }
        }
        // Recursive unless the third field says norbind, so a value with one or two fields gives a
        // recursive mount.
        bool recursive = true;
        if (!isempty(mode.get())) {
                if (streq(mode.get(), "norbind"))
                        recursive = false;
                else if (!streq(mode.get(), "rbind"))
                        return 0; // an unknown mode drops the entry
        }
        // b borrows its strings from the locals above, which are gone once this function returns.
        // The const_cast is there because the members are not const. s already points past the
        // "-", so a destination taken from the source does not carry the mark either.
        BindMount b = {.source = const_cast<char *>(s),
                       .destination = const_cast<char *>(destination ? destination.get() : s),
                       .read_only = read_only,
                       .recursive = recursive,
                       .ignore_enoent = ignore};
        return bind_mount_add(&c->bind_mounts, &c->n_bind_mounts, &b);
}

// Format F. The path is escaped as well: the reader cuts at the first unescaped ":" and undoes
// escapes, so a path with ":" or a backslash would otherwise come back cut or changed.
int write_temporary_filesystems(FILE *f, const char *key, const ExecContext *c) {
        for (size_t i = 0; i < c->n_temporary_filesystems; i++) {
                const TemporaryFileSystem *t = &c->temporary_filesystems[i];
                // Null options become an empty string, so a null in either of the two always means
                // that memory ran out.
                OwnedStr p{shell_escape(t->path, ":")}, o{t->options ? shell_escape(t->options, ":") : strdup("")};
                if (!p || !o)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                // The ":" is left out when there are no options: "/tmp" alone, or "/tmp:size=10M"
                // with them.
                OwnedStr v{strjoin(p.get(), isempty(o.get()) ? "" : ":", o.get())};
                if (!v)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                if (int r = serialize_item(f, key, v.get()); r < 0)
                        return r;
        }
        return 0;
}

int read_temporary_filesystem(ExecContext *c, const char *v) {
        constexpr ExtractFlags flags = ExtractFlags{EXTRACT_C_ESCAPES} | EXTRACT_ESCAPED_SEPARATORS;
        const char *p = v;
        OwnedStr path, options;
        int r = extract_first_word(&p, path.put(), ":", flags);
        if (r <= 0)
                return r; // an empty value is skipped
        // p is null when the path took up the whole value. options then stays null and is passed
        // on as such.
        if (p && (r = extract_first_word(&p, options.put(), ":", flags)) < 0)
                return r;
        return temporary_filesystem_add(&c->temporary_filesystems, &c->n_temporary_filesystems, path.get(),
                                        options.get());
}

// Formats G and H: "[-]source[ destination][ designator:options …]". The reader cuts the paths at
// whitespace, removes quotes and undoes C escapes, so they are escaped for whitespace and quotes; a ":"
// stays as it is, since "\:" is no C escape. Options are escaped for ":", where the reader cuts them.
constexpr const char *image_path_escaped = " \t\r\n\"'";

// Serves the mount images and the extension images, which share one line form. An image that may
// be missing, with a destination and one option entry, gives "-/img /mnt root:ro".
int write_mount_images(FILE *f, const char *key, const MountImage *m, size_t n) {
        for (size_t i = 0; i < n; i++) {
                OwnedStr s{shell_escape(m[i].source, image_path_escaped)}, d;
                if (!s)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                OwnedStr v{strjoin(m[i].ignore_enoent ? "-" : "", s.get())};
                if (!v)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                if (m[i].destination) {
                        // Escaped here and not beside s, because a null destination is a valid
                        // state and must not be taken for a failed allocation.
                        d.reset(shell_escape(m[i].destination, image_path_escaped));
                        OwnedStr j{d ? strjoin(v.get(), " ", d.get()) : nullptr};
                        if (!j)
                                return log_debug_errno(-ENOMEM, "Out of memory.");
                        v = std::move(j);
                }
                for (const MountOptions *o = m[i].mount_options; o; o = o->next) {
                        // An entry with empty options has to be dropped: its word would be "usr:",
                        // which has a single field, and the reader takes a single field as options
                        // for the root partition.
                        if (isempty(o->options))
                                continue;
                        OwnedStr e{shell_escape(o->options, ":")};
                        OwnedStr j{
                                e ? strjoin(v.get(), " ", partition_designator_to_string(o->designator), ":", e.get())
                                  : nullptr};
                        if (!j)
                                return log_debug_errno(-ENOMEM, "Out of memory.");
                        // The words stay in list order, and the reader appends them in the order
                        // it meets them, so the options keep their sequence.
                        v = std::move(j);
                }
                if (int r = serialize_item(f, key, v.get()); r < 0)
                        return r;
        }
        return 0;
}

// One "designator:options" word of an image line, its escapes still in place; one field names
// options for the root partition. 1 when an entry was appended, 0 for a designator not known.
int read_image_option(const char *word, MountOptions **list) {
        constexpr ExtractFlags flags = ExtractFlags{EXTRACT_C_ESCAPES} | EXTRACT_ESCAPED_SEPARATORS;
        const char *q = word;
        OwnedStr name, options;
        // The count of fields found decides the rest: 0 for an empty word, 1 for options alone, 2
        // for a designator with its options.
        int r = extract_many_words(&q, ":", flags, name.put(), options.put());
        if (r < 0)
                return r;
        if (r == 0)
                return 0;
        // Root is kept unless two fields name another partition. For "ro" the one field landed in
        // name and is moved to options; for "usr:ro" the name is looked up, and an unknown one
        // skips the word without failing the line.
        PartitionDesignator d = PARTITION_ROOT;
        if (r == 1)
                options = std::move(name);
        else if ((d = partition_designator_from_string(name.get())) < 0)
                return 0;
        if ((r = mount_options_append(list, d, options.get())) < 0)
                return r;
        return 1;
}

// Takes the words in the order write_mount_images puts them: the source, for a discrete image the
// destination, then the option words up to the end of the line. The image is added at the end
// alone, so an error in an option word adds none.
int read_mount_image(ExecContext *c, const char *v, MountImageType type) {
        constexpr ExtractFlags path_flags =
                ExtractFlags{EXTRACT_UNQUOTE} | EXTRACT_C_ESCAPES | EXTRACT_ESCAPED_SEPARATORS;
        const char *p = v;
        OwnedStr source, destination;
        int r = extract_first_word(&p, source.put(), nullptr, path_flags);
        if (r < 0)
                return r;
        if (r == 0)
                return -EINVAL;
        // Only a discrete image has a destination. For an extension image the second word is
        // already the first option word, and destination stays null.
        if (type == MOUNT_IMAGE_DISCRETE) {
                if ((r = extract_first_word(&p, destination.put(), nullptr, path_flags)) < 0)
                        return r;
                if (r == 0 || isempty(destination.get()))
                        return 0; // no destination: skipped
        }
        const char *s = source.get();
        // s points into source and not to a copy, so source has to live until the image was added.
        bool ignore = s[0] == '-';
        if (ignore)
                s++;
        OwnedMountOptions options;
        for (;;) {
                // Escapes stay for the split at ":", so an escaped ":" or backslash in the options survives.
                OwnedStr word;
                r = extract_first_word(&p, word.put(), nullptr,
                                       ExtractFlags{EXTRACT_UNQUOTE} | EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                // A 0 for an unknown designator goes on with the next word; only a negative result
                // ends the line.
                if ((r = read_image_option(word.get(), inout(options))) < 0)
                        return r;
        }
        MountImage m = {.source = const_cast<char *>(s),
                        .destination = destination.get(),
                        .mount_options = options.get(),
                        .ignore_enoent = ignore,
                        .type = type};
        // The type picks the list and is stored in the entry as well.
        return type == MOUNT_IMAGE_DISCRETE ? mount_image_add(&c->mount_images, &c->n_mount_images, &m)
                                            : mount_image_add(&c->extension_images, &c->n_extension_images, &m);
}

// Credential fields are separated by single spaces; an id, path, glob or rename that holds one is
// escaped for it (and so for the backslash), and the reader undoes that.
char *escape_field(const char *s) {
        // The result is a new string for the caller to free, or null when memory ran out.
        return shell_escape(s, " ");
}

// Splits a credential line into at most n fields and returns how many it filled, so the callers
// decide which ones may be missing.
int read_fields(const char *v, size_t n, OwnedStr *fields) {
        constexpr ExtractFlags flags =
                ExtractFlags{EXTRACT_EMPTY_FIELDS} | EXTRACT_C_ESCAPES | EXTRACT_ESCAPED_SEPARATORS;
        const char *p = v;
        size_t i = 0;
        // p turns null at the end of the text and ends the loop early: "a b" with n at 3 returns
        // 2. Empty fields count, so "a  b" with two spaces gives three fields, the middle one
        // empty. Text after the nth field is not looked at.
        for (; i < n && p; i++) {
                int r = extract_first_word(&p, fields[i].put(), " ", flags);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
        }
        return static_cast<int>(i);
}

// Named because exec_context_set_credential_max_size counts its length and the table uses it as a
// key; both have to mean the same string.
constexpr char kSetCredentialsKey[] = "exec-context-set-credentials";

// The data is a secret: its text form is wiped before it is freed, and it is never logged.
int write_set_credentials(FILE *f, const char *key, const ExecContext *c) {
        for (void *e : hashmap_values(c->set_credentials)) {
                const auto *sc = static_cast<const ExecSetCredential *>(e);
                OwnedSecret<char> data;
                // Base64 has no blanks, so unlike the id this field needs no escaping to stay in
                // one piece.
                if (base64mem(sc->data, sc->size, data.put()) < 0)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                OwnedStr id{escape_field(sc->id)};
                // Built here rather than by a format call, whose buffers would not be wiped.
                OwnedSecret<char> v{id ? strjoin(id.get(), " ", data.get(), " ", yes_no(sc->encrypted)) : nullptr};
                if (!v)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                if (int r = serialize_item(f, key, v.get()); r < 0)
                        return r;
        }
        return 0;
}

// The id, value and encryption flag of a SetCredential= or LoadCredential= row.
int read_credential_fields(const char *v, OwnedStr (&fields)[3], bool *ret_encrypted) {
        // All three fields have to be there: a line with an id and a value but no flag gives
        // -EINVAL, since guessing whether the data is encrypted is not possible from the rest.
        int r = read_fields(v, 3, fields);
        if (r < 0)
                return r;
        if (r < 3)
                return -EINVAL;
        return exec_serialize_read_bool(fields[2].get(), ret_encrypted);
}

int read_set_credential(ExecContext *c, const char *v) {
        OwnedStr fields[3];
        bool encrypted;
        int r = read_credential_fields(v, fields, &encrypted);
        if (r < 0)
                return r;
        void *data = nullptr;
        size_t size = 0;
        // Decodes into data and size, which become the credential's contents; the result is kept
        // in r and looked at only after the text was wiped.
        r = unbase64mem_full(fields[1].get(), SIZE_MAX, true, &data, &size);
        // Wiped before r is checked, so the encoded secret does not stay behind when the decoding
        // failed either. fields[1] is not null here, since three fields were read.
        explicit_bzero_safe(fields[1].get(), strlen(fields[1].get()));
        if (r < 0)
                return r;
        return exec_context_put_set_credential(c, fields[0].get(), data, size, encrypted);
}

// Needs no wiping as the set credentials do: the line holds a path and not the secret itself.
int write_load_credentials(FILE *f, const char *key, const ExecContext *c) {
        for (void *e : hashmap_values(c->load_credentials)) {
                const auto *lc = static_cast<const ExecLoadCredential *>(e);
                OwnedStr id{escape_field(lc->id)}, path{escape_field(lc->path)};
                if (!id || !path)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                if (int r = serialize_item_format(f, key, "%s %s %s", id.get(), path.get(), yes_no(lc->encrypted));
                    r < 0)
                        return r;
        }
        return 0;
}

// Has the three-field form of the set credentials with a path in place of the data, so the split
// and the flag are left to read_credential_fields.
int read_load_credential(ExecContext *c, const char *v) {
        OwnedStr fields[3];
        bool encrypted;
        if (int r = read_credential_fields(v, fields, &encrypted); r < 0)
                return r;
        return exec_context_put_load_credential(c, fields[0].get(), fields[1].get(), encrypted);
}

int write_import_credentials(FILE *f, const char *key, const ExecContext *c) {
        // The set is walked in insertion order, so the reader adds the globs in the order the unit
        // had them.
        for (void *e : ordered_set_items(c->import_credentials)) {
                const auto *ic = static_cast<const ExecImportCredential *>(e);
                // A missing rename becomes an empty string, so a null in either of the two means
                // that memory ran out.
                OwnedStr glob{escape_field(ic->glob)}, rename{ic->rename ? escape_field(ic->rename) : strdup("")};
                if (!glob || !rename)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                // The middle part is the separating space or nothing, so a glob without a rename
                // is written without a trailing blank and is read back as one field.
                if (int r = serialize_item_format(f, key, "%s%s%s", glob.get(), ic->rename ? " " : "", rename.get());
                    r < 0)
                        return r;
        }
        return 0;
}

int read_import_credential(ExecContext *c, const char *v) {
        OwnedStr fields[2];
        int r = read_fields(v, 2, fields);
        if (r < 0)
                return r;
        // One field is enough, but it must not be empty. Without a second one fields[1] stays
        // null, which stands for no rename.
        if (r < 1 || isempty(fields[0].get()))
                return -EINVAL;
        return exec_context_put_import_credential(c, fields[0].get(), fields[1].get());
}

// Decodes hexadecimal or base64 into a new buffer and swaps it in after success, together with its
// size. A bad line so leaves the old pointer and size, which still match each other.
int read_mem(const char *v, bool hex, void **field, size_t *size) {
        void *m = nullptr;
        size_t l = 0;
        int r = hex ? unhexmem_full(v, SIZE_MAX, false, &m, &l) : unbase64mem_full(v, SIZE_MAX, false, &m, &l);
        if (r < 0)
                return r;
        free(*field);
        *field = m;
        *size = l;
        return 0;
}

// A positive result is folded into 0, so the row reports either 0 or an error.
int read_string_set(const char *v, Set **s) {
        int r = set_put_strdup(s, v);
        return r < 0 ? r : 0;
}

int write_log_extra_fields(FILE *f, const char *key, const ExecContext *c) {
        for (size_t i = 0; i < c->n_log_extra_fields; i++) {
                // An iovec has a length and no terminator, so strndup makes the C string that
                // serialize_item needs.
                OwnedStr v{strndup(static_cast<const char *>(c->log_extra_fields[i].iov_base),
                                   c->log_extra_fields[i].iov_len)};
                if (!v)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                if (int r = serialize_item(f, key, v.get()); r < 0)
                        return r;
        }
        return 0;
}

int read_log_extra_field(ExecContext *c, const char *v) {
        OwnedStr s{strdup(v)};
        if (!s)
                return -ENOMEM;
        // Grows the array by one slot. When that fails the old array is still valid and still the
        // context's, and the copied string goes away with s.
        auto *a = static_cast<struct iovec *>(
                reallocarray(c->log_extra_fields, c->n_log_extra_fields + 1, sizeof(struct iovec)));
        if (!a)
                return -ENOMEM;
        // Stored at once, since the call may have moved the array and freed the old one. The count
        // is raised only when the slot is filled.
        c->log_extra_fields = a;
        // Taken before the release below, after which s no longer holds the string.
        size_t l = strlen(s.get());
        a[c->n_log_extra_fields++] = iovec{.iov_base = s.release(), .iov_len = l};
        return 0;
}

// Gives a key for the four kinds of output that come with a name or a path. The others give null,
// and serialize_std_out_err then writes nothing. The keys of one stream share their beginning,
// which lets a single prefix row of the table read all four back.
const char *std_out_err_key(const ExecContext *c, int fd) {
        // Anything but 1 counts as standard error, so the caller has to make sure that fd is 1 or
        // 2.
        ExecOutput o = fd == 1 ? c->std_output : c->std_error;
        switch (o) {
        case EXEC_OUTPUT_NAMED_FD:
                return fd == 1 ? "exec-context-std-output-fd-name" : "exec-context-std-error-fd-name";
        case EXEC_OUTPUT_FILE:
                return fd == 1 ? "exec-context-std-output-file" : "exec-context-std-error-file";
        case EXEC_OUTPUT_FILE_APPEND:
                return fd == 1 ? "exec-context-std-output-file-append" : "exec-context-std-error-file-append";
        case EXEC_OUTPUT_FILE_TRUNCATE:
                return fd == 1 ? "exec-context-std-output-file-truncate" : "exec-context-std-error-file-truncate";
        default:
                return nullptr;
        }
}

// Makes a lambda without captures out of an expression, so that it converts to the function
// pointer a row holds and can stand in a constexpr table.
#define W(body)                                                                                                        \
        []([[maybe_unused]] FILE *f, [[maybe_unused]] const char *key, [[maybe_unused]] const ExecContext *c) -> int { \
                return body;                                                                                           \
        }
// Only suffix is marked as possibly unused, because most rows have a complete key and do not look
// at it, while each body uses c and v.
#define R(body) [](ExecContext *c, [[maybe_unused]] const char *suffix, const char *v) -> int { return body; }

// A false is never written, so the reader's field has to start false. b takes the parsed word and
// is stored on success alone.
#define BOOL_ROW(k, field)                                                                                             \
        {                                                                                                              \
                k, EXEC_SERIALIZE_WHEN_TRUE, W(serialize_bool_elide(f, key, c->field)), R(({                           \
                        bool b;                                                                                        \
                        int r_ = exec_serialize_read_bool(v, &b);                                                      \
                        if (r_ >= 0)                                                                                   \
                                c->field = b;                                                                          \
                        r_;                                                                                            \
                }))                                                                                                    \
        }
// A negative value means undecided and gives no line, while 0 and 1 are both written. The reader's
// field has to start negative for the undecided state to come through.
#define TRISTATE_ROW(k, field)                                                                                         \
        {                                                                                                              \
                k, EXEC_SERIALIZE_WHEN_SET, W(c->field >= 0 ? serialize_item_format(f, key, "%i", c->field) : 0),      \
                        R(read_int(v, &c->field))                                                                      \
        }
// name is joined with _to_string and _from_string, so it names the pair of functions and not the
// field: std_output and std_error both use exec_output. The line is written for each value, so the
// value the reader starts from does not matter.
#define ENUM_ROW(k, field, name)                                                                                       \
        {                                                                                                              \
                k, EXEC_SERIALIZE_ALWAYS, W(serialize_item(f, key, name##_to_string(c->field))),                       \
                        R(exec_serialize_read_enum(v, &c->field, name##_from_string))                                  \
        }
// The text goes out as it stands. A field that can hold characters the line format cannot carry
// needs ESCAPED_ROW, which has both the escaping writer and the reader that undoes it.
#define PLAIN_ROW(k, field)                                                                                            \
        { k, EXEC_SERIALIZE_WHEN_SET, W(serialize_item(f, key, c->field)), R(read_plain(v, &c->field)) }
#define ESCAPED_ROW(k, field)                                                                                          \
        { k, EXEC_SERIALIZE_WHEN_SET, W(serialize_item_escaped(f, key, c->field)), R(read_escaped(v, &c->field)) }
// Gives one line per string under the same key, so the read function runs once for each string and
// adds to the list instead of replacing it.
#define STRV_ROW(k, field)                                                                                             \
        { k, EXEC_SERIALIZE_PER_ENTRY, W(serialize_strv(f, key, c->field)), R(deserialize_strv(v, &c->field)) }
// Covers two fields, the string and the flag of the same name with _ignore added. The flag is
// stored after the string, so a failed copy leaves both as they were.
#define MARKED_ROW(k, field)                                                                                           \
        {                                                                                                              \
                k, EXEC_SERIALIZE_WHEN_SET, W(write_marked(f, key, c->field, c->field##_ignore)), R(({                 \
                        bool ig;                                                                                       \
                        int r_ = read_marked(v, &c->field, &ig);                                                       \
                        if (r_ >= 0)                                                                                   \
                                c->field##_ignore = ig;                                                                \
                        r_;                                                                                            \
                }))                                                                                                    \
        }

// These are the endings of the file keys in std_out_err_key. All three lead to the same path
// field; whether to append or truncate comes from the enum row of the stream. Another ending is
// passed over without an error.
bool is_file_suffix(const char *s) {
        return streq(s, "file") || streq(s, "file-append") || streq(s, "file-truncate");
}

// fd is also the index into both arrays, where slot 0 belongs to standard input. Any kind but a
// named descriptor gives the file slot, so the caller first checks that std_out_err_key has a key
// for it.
const char *output_path_or_name(const ExecContext *c, int fd) {
        return (fd == 1 ? c->std_output : c->std_error) == EXEC_OUTPUT_NAMED_FD ? c->stdio_fdname[fd]
                                                                                : c->stdio_file[fd];
}

int read_bool_mark(const char *v, bool *field_out) {
        return exec_serialize_read_bool(v, field_out);
}

// Acts as BOOL_ROW does, with the parse going through read_bool_mark.
#define MARK_ROW(k, setter)                                                                                            \
        {                                                                                                              \
                k, EXEC_SERIALIZE_WHEN_TRUE, W(serialize_bool_elide(f, key, c->setter)), R(({                          \
                        bool b;                                                                                        \
                        int r_ = read_bool_mark(v, &b);                                                                \
                        if (r_ >= 0)                                                                                   \
                                c->setter = b;                                                                         \
                        r_;                                                                                            \
                }))                                                                                                    \
        }

// Row order is the order of the lines. Keys ending in "-" take a family of keys: the directories,
// the limits and the two output streams. The SIGPIPE and syslog prefix rows write yes as well as
// no, so a false arrives even where the field starts true. Numbers with a _set companion are
// written only when it is true, and reading the number sets it. The stdin data and the image
// policies refuse a second line with -EINVAL, where a plain string is replaced.
constexpr ExecContextKey context_keys[] = {
        STRV_ROW("exec-context-environment", environment),
        STRV_ROW("exec-context-environment-files", environment_files),
        STRV_ROW("exec-context-pass-environment", pass_environment),
        STRV_ROW("exec-context-unset-environment", unset_environment),
        ESCAPED_ROW("exec-context-working-directory", working_directory),
        MARK_ROW("exec-context-working-directory-missing-ok", working_directory_missing_ok),
        MARK_ROW("exec-context-working-directory-home", working_directory_home),
        ESCAPED_ROW("exec-context-root-directory", root_directory),
        ESCAPED_ROW("exec-context-root-image", root_image),
        {"exec-context-root-image-options", EXEC_SERIALIZE_WHEN_SET,
         W(write_partition_options(f, key, c->root_image_options)),
         R(read_partition_options(v, &c->root_image_options))},
        PLAIN_ROW("exec-context-root-verity", root_verity),
        PLAIN_ROW("exec-context-root-hash-path", root_hash_path),
        PLAIN_ROW("exec-context-root-hash-sig-path", root_hash_sig_path),
        {"exec-context-root-hash", EXEC_SERIALIZE_WHEN_SET,
         W(serialize_item_hexmem(f, key, c->root_hash, c->root_hash_size)),
         R(read_mem(v, true, &c->root_hash, &c->root_hash_size))},
        {"exec-context-root-hash-sig", EXEC_SERIALIZE_WHEN_SET,
         W(serialize_item_base64mem(f, key, c->root_hash_sig, c->root_hash_sig_size)),
         R(read_mem(v, false, &c->root_hash_sig, &c->root_hash_sig_size))},
        BOOL_ROW("exec-context-root-ephemeral", root_ephemeral),
        {"exec-context-umask", EXEC_SERIALIZE_ALWAYS,
         W(serialize_item_format(f, key, "%04o", static_cast<unsigned>(c->umask))), R(({
                 unsigned m;
                 int r_ = safe_atou_full(v, 8, &m);
                 if (r_ >= 0 && m > 07777)
                         r_ = -ERANGE;
                 if (r_ >= 0)
                         c->umask = m;
                 r_;
         }))},
        BOOL_ROW("exec-context-non-blocking", non_blocking),
        TRISTATE_ROW("exec-context-private-mounts", private_mounts),
        TRISTATE_ROW("exec-context-mount-api-vfs", mount_apivfs),
        TRISTATE_ROW("exec-context-bind-log-sockets", bind_log_sockets),
        TRISTATE_ROW("exec-context-memory-ksm", memory_ksm),
        ENUM_ROW("exec-context-private-tmp", private_tmp, private_tmp),
        BOOL_ROW("exec-context-private-devices", private_devices),
        BOOL_ROW("exec-context-protect-kernel-tunables", protect_kernel_tunables),
        BOOL_ROW("exec-context-protect-kernel-modules", protect_kernel_modules),
        BOOL_ROW("exec-context-protect-kernel-logs", protect_kernel_logs),
        BOOL_ROW("exec-context-protect-clock", protect_clock),
        ENUM_ROW("exec-context-protect-control-groups", protect_control_groups, protect_control_groups),
        BOOL_ROW("exec-context-private-network", private_network),
        ENUM_ROW("exec-context-private-users", private_users, private_users),
        BOOL_ROW("exec-context-private-ipc", private_ipc),
        ENUM_ROW("exec-context-private-pids", private_pids, private_pids),
        BOOL_ROW("exec-context-remove-ipc", remove_ipc),
        ENUM_ROW("exec-context-protect-home", protect_home, protect_home),
        ENUM_ROW("exec-context-protect-system", protect_system, protect_system),
        BOOL_ROW("exec-context-same-pgrp", same_pgrp),
        {"exec-context-ignore-sigpipe", EXEC_SERIALIZE_ALWAYS, W(serialize_item(f, key, yes_no(c->ignore_sigpipe))),
         R(exec_serialize_read_bool(v, &c->ignore_sigpipe))},
        BOOL_ROW("exec-context-memory-deny-write-execute", memory_deny_write_execute),
        BOOL_ROW("exec-context-restrict-realtime", restrict_realtime),
        BOOL_ROW("exec-context-restrict-suid-sgid", restrict_suid_sgid),
        ENUM_ROW("exec-context-keyring-mode", keyring_mode, exec_keyring_mode),
        BOOL_ROW("exec-context-protect-hostname", protect_hostname),
        ENUM_ROW("exec-context-protect-proc", protect_proc, protect_proc),
        ENUM_ROW("exec-context-proc-subset", proc_subset, proc_subset),
        ENUM_ROW("exec-context-runtime-directory-preserve-mode", runtime_directory_preserve_mode, exec_preserve_mode),
        {"exec-context-directories-", EXEC_SERIALIZE_ALWAYS, W(write_directories(f, key, c)), read_directories},
        {"exec-context-timeout-clean-usec", EXEC_SERIALIZE_WHEN_SET, W(serialize_usec(f, key, c->timeout_clean_usec)),
         R(deserialize_usec(v, &c->timeout_clean_usec))},
        {"exec-context-nice", EXEC_SERIALIZE_WHEN_SET,
         W(c->nice_set ? serialize_item_format(f, key, "%i", c->nice) : 0), R(({
                 int r_ = read_int(v, &c->nice);
                 if (r_ >= 0)
                         c->nice_set = true;
                 r_;
         }))},
        {"exec-context-oom-score-adjust", EXEC_SERIALIZE_WHEN_SET,
         W(c->oom_score_adjust_set ? serialize_item_format(f, key, "%i", c->oom_score_adjust) : 0), R(({
                 int r_ = read_int(v, &c->oom_score_adjust);
                 if (r_ >= 0)
                         c->oom_score_adjust_set = true;
                 r_;
         }))},
        {"exec-context-coredump-filter", EXEC_SERIALIZE_WHEN_SET,
         W(c->coredump_filter_set ? serialize_item_format(f, key, "%" PRIx64, c->coredump_filter) : 0), R(({
                 int r_ = read_u(v, &c->coredump_filter, 16);
                 if (r_ >= 0)
                         c->coredump_filter_set = true;
                 r_;
         }))},
        {"exec-context-limit-", EXEC_SERIALIZE_PER_ENTRY, W(write_limits(f, key, c)), read_limit},
        {"exec-context-ioprio", EXEC_SERIALIZE_WHEN_SET,
         W(c->ioprio_set ? serialize_item_format(f, key, "%d", c->ioprio) : 0), R(({
                 int r_ = read_int(v, &c->ioprio);
                 if (r_ >= 0)
                         c->ioprio_set = true;
                 r_;
         }))},
        {"exec-context-cpu-scheduling-policy", EXEC_SERIALIZE_WHEN_SET, W(({
                 int r_ = 0;
                 if (c->cpu_sched_set) {
                         // Holds the allocated text until the line is written. Without
                         // cpu_sched_set neither this line nor the priority line appears, so the
                         // reader's flag stays as it was.
                         OwnedStr s;
                         r_ = sched_policy_to_string_alloc(c->cpu_sched_policy, s.put());
                         if (r_ >= 0)
                                 r_ = serialize_item(f, key, s.get());
                 }
                 r_;
         })),
         R(({
                 int p = sched_policy_from_string(v);
                 if (p < 0 && safe_atoi(v, &p) < 0)
                         p = -EINVAL;
                 if (p >= 0) {
                         // p comes from a policy name or, when no name fits, from the value read
                         // as a number. The test lets 0 in because it is a real policy,
                         // SCHED_OTHER on Linux.
                         c->cpu_sched_policy = p;
                         // The priority row sets this flag as well, so it does not matter which of
                         // the two lines is read first.
                         c->cpu_sched_set = true;
                 }
                 p < 0 ? p : 0;
         }))},
        {"exec-context-cpu-scheduling-priority", EXEC_SERIALIZE_WHEN_SET,
         W(c->cpu_sched_set ? serialize_item_format(f, key, "%i", c->cpu_sched_priority) : 0), R(({
                 int r_ = read_int(v, &c->cpu_sched_priority);
                 if (r_ >= 0)
                         c->cpu_sched_set = true;
                 r_;
         }))},
        {"exec-context-cpu-scheduling-reset-on-fork", EXEC_SERIALIZE_WHEN_TRUE,
         // Alone it keeps whatever policy the process has from its children.
         W(serialize_bool_elide(f, key, c->cpu_sched_reset_on_fork)),
         R(exec_serialize_read_bool(v, &c->cpu_sched_reset_on_fork))},
        {"exec-context-cpu-affinity", EXEC_SERIALIZE_WHEN_SET, W(write_cpu_list(f, key, &c->cpu_set)),
         R(read_cpu_list(v, &c->cpu_set, 0))},
        {"exec-context-numa-mask", EXEC_SERIALIZE_WHEN_SET, W(write_numa_mask(f, key, c)),
         R(read_cpu_list(v, &c->numa_policy.nodes, 1))},
        {"exec-context-numa-policy", EXEC_SERIALIZE_WHEN_SET,
         W(numa_written(c) ? serialize_item_format(f, key, "%d", c->numa_policy.type) : 0),
         R(read_int(v, &c->numa_policy.type))},
        BOOL_ROW("exec-context-cpu-affinity-from-numa", cpu_affinity_from_numa),
        {"exec-context-timer-slack-nsec", EXEC_SERIALIZE_WHEN_SET,
         W(c->timer_slack_nsec != UINT64_MAX ? serialize_item_format(f, key, "%" PRIu64, c->timer_slack_nsec) : 0),
         R(read_u(v, &c->timer_slack_nsec))},
        ENUM_ROW("exec-context-std-input", std_input, exec_input),
        ENUM_ROW("exec-context-std-output", std_output, exec_output),
        ENUM_ROW("exec-context-std-error", std_error, exec_output),
        BOOL_ROW("exec-context-stdio-as-fds", stdio_as_fds),
        {"exec-context-std-input-fd-name", EXEC_SERIALIZE_WHEN_SET,
         W(c->std_input == EXEC_INPUT_NAMED_FD ? serialize_item(f, key, c->stdio_fdname[0]) : 0),
         R(read_plain(v, &c->stdio_fdname[0]))},
        {"exec-context-std-input-file", EXEC_SERIALIZE_WHEN_SET,
         W(c->std_input == EXEC_INPUT_FILE ? serialize_item(f, key, c->stdio_file[0]) : 0),
         R(read_plain(v, &c->stdio_file[0]))},
        {"exec-context-std-output-", EXEC_SERIALIZE_WHEN_SET, W(serialize_std_out_err(c, f, 1)),
         R(streq(suffix, "fd-name") ? read_plain(v, &c->stdio_fdname[1])
           : is_file_suffix(suffix) ? read_plain(v, &c->stdio_file[1])
                                    : 0)},
        {"exec-context-std-error-", EXEC_SERIALIZE_WHEN_SET, W(serialize_std_out_err(c, f, 2)),
         R(streq(suffix, "fd-name") ? read_plain(v, &c->stdio_fdname[2])
           : is_file_suffix(suffix) ? read_plain(v, &c->stdio_file[2])
                                    : 0)},
        {"exec-context-stdin-data", EXEC_SERIALIZE_WHEN_SET,
         W(serialize_item_base64mem(f, key, c->stdin_data, c->stdin_data_size)),
         R(c->stdin_data ? -EINVAL : read_mem(v, false, &c->stdin_data, &c->stdin_data_size))},
        PLAIN_ROW("exec-context-tty-path", tty_path),
        BOOL_ROW("exec-context-tty-reset", tty_reset),
        BOOL_ROW("exec-context-tty-vhangup", tty_vhangup),
        BOOL_ROW("exec-context-tty-vt-disallocate", tty_vt_disallocate),
        {"exec-context-tty-rows", EXEC_SERIALIZE_ALWAYS, W(serialize_item_format(f, key, "%u", c->tty_rows)),
         R(read_unsigned(v, &c->tty_rows))},
        {"exec-context-tty-columns", EXEC_SERIALIZE_ALWAYS, W(serialize_item_format(f, key, "%u", c->tty_cols)),
         R(read_unsigned(v, &c->tty_cols))},
        {"exec-context-syslog-priority", EXEC_SERIALIZE_ALWAYS,
         W(serialize_item_format(f, key, "%i", c->syslog_priority)), R(read_int(v, &c->syslog_priority))},
        {"exec-context-syslog-level-prefix", EXEC_SERIALIZE_ALWAYS,
         W(serialize_item(f, key, yes_no(c->syslog_level_prefix))),
         R(exec_serialize_read_bool(v, &c->syslog_level_prefix))},
        PLAIN_ROW("exec-context-syslog-identifier", syslog_identifier),
        {"exec-context-log-level-max", EXEC_SERIALIZE_ALWAYS, W(serialize_item_format(f, key, "%d", c->log_level_max)),
         R(read_int(v, &c->log_level_max))},
        {"exec-context-log-ratelimit-interval-usec", EXEC_SERIALIZE_WHEN_SET,
         W(c->log_ratelimit.interval != 0 ? serialize_usec(f, key, c->log_ratelimit.interval) : 0),
         R(deserialize_usec(v, &c->log_ratelimit.interval))},
        {"exec-context-log-ratelimit-burst", EXEC_SERIALIZE_WHEN_SET,
         W(c->log_ratelimit.burst != 0 ? serialize_item_format(f, key, "%u", c->log_ratelimit.burst) : 0),
         R(read_unsigned(v, &c->log_ratelimit.burst))},
        {"exec-context-log-filter-allowed-patterns", EXEC_SERIALIZE_PER_ENTRY,
         W(serialize_string_set(f, key, c->log_filter_allowed_patterns)),
         R(read_string_set(v, &c->log_filter_allowed_patterns))},
        {"exec-context-log-filter-denied-patterns", EXEC_SERIALIZE_PER_ENTRY,
         W(serialize_string_set(f, key, c->log_filter_denied_patterns)),
         R(read_string_set(v, &c->log_filter_denied_patterns))},
        {"exec-context-log-extra-fields", EXEC_SERIALIZE_PER_ENTRY, W(write_log_extra_fields(f, key, c)),
         R(read_log_extra_field(c, v))},
        PLAIN_ROW("exec-context-log-namespace", log_namespace),
        {"exec-context-secure-bits", EXEC_SERIALIZE_WHEN_SET,
         W(c->secure_bits != 0 ? serialize_item_format(f, key, "%d", c->secure_bits) : 0),
         R(read_int(v, &c->secure_bits))},
        {"exec-context-capability-bounding-set", EXEC_SERIALIZE_WHEN_SET,
         W(c->capability_bounding_set != UINT64_MAX
                   ? serialize_item_format(f, key, "%" PRIu64, c->capability_bounding_set)
                   : 0),
         R(read_u(v, &c->capability_bounding_set))},
        {"exec-context-capability-ambient-set", EXEC_SERIALIZE_WHEN_SET,
         W(c->capability_ambient_set != 0 ? serialize_item_format(f, key, "%" PRIu64, c->capability_ambient_set) : 0),
         R(read_u(v, &c->capability_ambient_set))},
        PLAIN_ROW("exec-context-user", user),
        PLAIN_ROW("exec-context-group", group),
        BOOL_ROW("exec-context-dynamic-user", dynamic_user),
        STRV_ROW("exec-context-supplementary-groups", supplementary_groups),
        TRISTATE_ROW("exec-context-set-login-environment", set_login_environment),
        PLAIN_ROW("exec-context-pam-name", pam_name),
        STRV_ROW("exec-context-read-write-paths", read_write_paths),
        STRV_ROW("exec-context-read-only-paths", read_only_paths),
        STRV_ROW("exec-context-inaccessible-paths", inaccessible_paths),
        STRV_ROW("exec-context-exec-paths", exec_paths),
        STRV_ROW("exec-context-no-exec-paths", no_exec_paths),
        STRV_ROW("exec-context-exec-search-path", exec_search_path),
        {"exec-context-mount-propagation-flag", EXEC_SERIALIZE_ALWAYS,
         W(serialize_item_format(f, key, "%lu", c->mount_propagation_flag)), R(read_u(v, &c->mount_propagation_flag))},
        // One list for both keys; the key tells read-only entries apart.
        {"exec-context-bind-read-only-path", EXEC_SERIALIZE_PER_ENTRY, W(write_bind_mounts(f, c)),
         R(read_bind_mount(c, v, true))},
        {"exec-context-bind-path", EXEC_SERIALIZE_PER_ENTRY, W(0), R(read_bind_mount(c, v, false))},
        {"exec-context-temporary-filesystems", EXEC_SERIALIZE_PER_ENTRY, W(write_temporary_filesystems(f, key, c)),
         R(read_temporary_filesystem(c, v))},
        PLAIN_ROW("exec-context-utmp-id", utmp_id),
        ENUM_ROW("exec-context-utmp-mode", utmp_mode, exec_utmp_mode),
        BOOL_ROW("exec-context-no-new-privileges", no_new_privileges),
        MARKED_ROW("exec-context-selinux-context", selinux_context),
        MARKED_ROW("exec-context-apparmor-profile", apparmor_profile),
        MARKED_ROW("exec-context-smack-process-label", smack_process_label),
        {"exec-context-personality", EXEC_SERIALIZE_WHEN_SET,
         W(c->personality != PERSONALITY_INVALID ? serialize_item(f, key, personality_to_string(c->personality)) : 0),
         R(({
                 unsigned long p = personality_from_string(v);
                 if (p != PERSONALITY_INVALID)
                         c->personality = p;
                 p == PERSONALITY_INVALID ? -EINVAL : 0;
         }))},
        BOOL_ROW("exec-context-lock-personality", lock_personality),
        {"exec-context-syscall-filter", EXEC_SERIALIZE_PER_ENTRY, W(write_syscall_pairs(f, key, c->syscall_filter)),
         R(read_syscall_pair(v, &c->syscall_filter))},
        {"exec-context-syscall-archs", EXEC_SERIALIZE_PER_ENTRY, W(({
                 int r_ = 0;
                 for (void *id : set_items(c->syscall_archs))
                         if ((r_ = serialize_item_format(f, key, "%u", static_cast<unsigned>(PTR_TO_INT(id)) - 1)) < 0)
                                 break;
                 r_ < 0 ? r_ : 0;
         })),
         R(read_set_number(v, &c->syscall_archs, 1))},
        {"exec-context-syscall-errno", EXEC_SERIALIZE_ALWAYS,
         W(c->syscall_errno > 0 ? serialize_item_format(f, key, "%d", c->syscall_errno) : 0),
         R(read_int(v, &c->syscall_errno))},
        BOOL_ROW("exec-context-syscall-allow-list", syscall_allow_list),
        {"exec-context-syscall-log", EXEC_SERIALIZE_PER_ENTRY, W(write_syscall_pairs(f, key, c->syscall_log)),
         R(read_syscall_pair(v, &c->syscall_log))},
        BOOL_ROW("exec-context-syscall-log-allow-list", syscall_log_allow_list),
        {"exec-context-restrict-namespaces", EXEC_SERIALIZE_WHEN_SET,
         W(c->restrict_namespaces != ULONG_MAX ? serialize_item_format(f, key, "%lu", c->restrict_namespaces) : 0),
         R(read_u(v, &c->restrict_namespaces))},
        {"exec-context-restrict-filesystems", EXEC_SERIALIZE_PER_ENTRY,
         W(c->restrict_filesystems_allow_list || !set_isempty(c->restrict_filesystems)
                   ? serialize_string_set(f, key, c->restrict_filesystems)
                   : 0),
         R(({
                 OwnedStr s{strdup(v)};
                 int r_ =
                         s ? set_ensure_consume(&c->restrict_filesystems, &string_hash_ops_free, s.release()) : -ENOMEM;
                 r_ < 0 ? r_ : 0;
         }))},
        BOOL_ROW("exec-context-restrict-filesystems-allow-list", restrict_filesystems_allow_list),
        {"exec-context-address-families", EXEC_SERIALIZE_PER_ENTRY, W(({
                 int r_ = 0;
                 for (void *af : set_items(c->address_families))
                         if (PTR_TO_INT(af) > 0 && PTR_TO_INT(af) < 46 &&
                             (r_ = serialize_item_format(f, key, "%d", PTR_TO_INT(af))) < 0)
                                 break;
                 r_ < 0 ? r_ : 0;
         })),
         R(read_set_number(v, &c->address_families, 0))},
        BOOL_ROW("exec-context-address-families-allow-list", address_families_allow_list),
        PLAIN_ROW("exec-context-network-namespace-path", network_namespace_path),
        PLAIN_ROW("exec-context-ipc-namespace-path", ipc_namespace_path),
        {"exec-context-mount-image", EXEC_SERIALIZE_PER_ENTRY,
         W(write_mount_images(f, key, c->mount_images, c->n_mount_images)),
         R(read_mount_image(c, v, MOUNT_IMAGE_DISCRETE))},
        {"exec-context-extension-image", EXEC_SERIALIZE_PER_ENTRY,
         W(write_mount_images(f, key, c->extension_images, c->n_extension_images)),
         R(read_mount_image(c, v, MOUNT_IMAGE_EXTENSION))},
        STRV_ROW("exec-context-extension-directories", extension_directories),
        {kSetCredentialsKey, EXEC_SERIALIZE_PER_ENTRY, W(write_set_credentials(f, key, c)),
         R(read_set_credential(c, v))},
        {"exec-context-load-credentials", EXEC_SERIALIZE_PER_ENTRY, W(write_load_credentials(f, key, c)),
         R(read_load_credential(c, v))},
        {"exec-context-import-credentials", EXEC_SERIALIZE_PER_ENTRY, W(write_import_credentials(f, key, c)),
         R(read_import_credential(c, v))},
        {"exec-context-root-image-policy", EXEC_SERIALIZE_WHEN_SET,
         W(serialize_image_policy(f, key, c->root_image_policy)),
         R(c->root_image_policy ? -EINVAL : image_policy_from_string(v, &c->root_image_policy))},
        {"exec-context-mount-image-policy", EXEC_SERIALIZE_WHEN_SET,
         W(serialize_image_policy(f, key, c->mount_image_policy)),
         R(c->mount_image_policy ? -EINVAL : image_policy_from_string(v, &c->mount_image_policy))},
        {"exec-context-extension-image-policy", EXEC_SERIALIZE_WHEN_SET,
         W(serialize_image_policy(f, key, c->extension_image_policy)),
         R(c->extension_image_policy ? -EINVAL : image_policy_from_string(v, &c->extension_image_policy))},
};

} // namespace

// Lends out the static table, which the caller must not free, and stores its number of rows in
// *ret_n.
const ExecContextKey *exec_context_keys(size_t *ret_n) {
        *ret_n = sizeof(context_keys) / sizeof(context_keys[0]);
        return context_keys;
}

// Leaves a false out altogether, so an absent key has to mean false on the reading side.
int serialize_bool_elide(FILE *f, const char *key, bool b) {
        return b ? serialize_item(f, key, "yes") : 0;
}

// Works back from the longest line the reader takes: what the line needs around the data is taken
// off, and the rest is turned from base64 length into bytes. The key has 28 characters, so an id
// of 5 that needs no escaping makes fixed 40. The id is measured escaped, as that is how it is
// written.
size_t exec_context_set_credential_max_size(const char *id) {
        assert(id);
        OwnedStr escaped{escape_field(id)};
        // Out of memory, assume the longest escape: the loader's limit is never too generous.
        size_t id_len = escaped ? strlen(escaped.get()) : 4 * strlen(id);
        // key "=" id " " data " " "yes" "\n", shorter than the reader's limit.
        size_t fixed = strlen(kSetCredentialsKey) + 1 + id_len + 1 + 1 + strlen("yes") + 1;
        // Tested before the subtraction below, which is unsigned and would wrap around to a huge
        // size. An id this long leaves no room for data.
        if (fixed >= LONG_LINE_MAX)
                return 0;
        // Base64 takes 4 characters for each group of 3 bytes, and dividing first rounds down to
        // whole groups. With fixed at 40 and a limit of 1000, 959 / 4 is 239, times 3 is 717
        // bytes; they take 956 characters and make a line of 996. The extra 1 keeps the line below
        // the limit and not at it.
        return (LONG_LINE_MAX - 1 - fixed) / 4 * 3;
}

// Writes the descriptor name or file path of one stream under the key that fits its kind, and
// returns 0 without writing when the kind has neither. The table's two output rows call this with
// 1 and 2 and leave their own key unused, as it is only the prefix.
int serialize_std_out_err(const ExecContext *c, FILE *f, int fd) {
        assert(c);
        assert(IN_SET(fd, 1, 2));
        const char *key = std_out_err_key(c, fd);
        return key ? serialize_item(f, key, output_path_or_name(c, fd)) : 0;
}

// A null context writes nothing, not even the closing empty line, and the reader given a null
// context reads nothing. The stream stays in step only if both sides pass null or neither does.
int exec_context_serialize(const ExecContext *c, FILE *f) {
        assert(f);
        if (!c)
                return 0;
        for (const ExecContextKey &k : context_keys)
                if (int r = k.write(f, k.key, c); r < 0)
                        return r;
        // The empty line tells the reader where the section ends. fputc reports failure as EOF
        // without an error code, so -EIO stands in for it.
        return fputc('\n', f) == EOF ? -EIO : 0;
}

int exec_context_deserialize(ExecContext *c, FILE *f) {
        assert(f);
        if (!c)
                return 0;
        // The flags keep their state between calls on a thread. Without clearing them, the second
        // context read would fail at its CPU affinity line as if it were a repeat.
        for (bool &b : seen_cpu_lists)
                b = false;
        // The fields are filled line by line, so after an error the lines before the failing one
        // have already taken effect in c.
        return exec_serialize_read_section<context_keys>(c, f);
}
