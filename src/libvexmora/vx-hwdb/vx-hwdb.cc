// The hardware database reader: the compiled trie mapped read-only, walked in place for one match
// string, every offset and count checked against the mapping before it is followed.
#include "vexmora/vx-hwdb.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd-util.h"
#include "hashmap.h"
#include "hwdb-internal.h"
#include "log.h"
#include "string-util.h"
#include "unaligned.h"

namespace {

// In this order, the children below which patterns are matched as globs.
constexpr char glob_chars[] = {'*', '?', '['};

// Whether n records of size each fit in the mapping from off on.
bool range_ok(const vx_hwdb *hwdb, uint64_t off, uint64_t n, uint64_t each) {
        // An offset equal to the file size passes, so an empty child or value array may sit at the
        // very end.
        if (off > hwdb->size)
                return false;
        uint64_t left = hwdb->size - off;
        // Dividing the space left avoids the overflow that n * each could hit with counts taken
        // from the file. With size 1000, off 900 and 24-byte records, 100 / 24 admits up to 4.
        return each == 0 ? true : n <= left / each;
}

// The NUL-terminated string at off, or NULL when it does not end inside the mapping.
const char *string_at(const vx_hwdb *hwdb, uint64_t off) {
        if (off >= hwdb->size)
                return nullptr;
        // The search for the terminator is limited to the mapping. The pointer returned is into
        // the mapping and holds until hwdb_free() unmaps it.
        const void *nul = memchr(hwdb->map + off, 0, hwdb->size - off);
        return nul ? reinterpret_cast<const char *>(hwdb->map + off) : nullptr;
}

// A node's fields in host byte order. The offsets stay file offsets, and the values follow
// directly after the last child.
struct Node {
        const char *prefix; // "" for none
        unsigned children_count;
        uint64_t children_off, values_count, values_off;
};

// The node at off with its prefix, children and values all inside the mapping. Returns 0 or -EBADMSG.
int node_at(const vx_hwdb *hwdb, uint64_t off, Node *ret) {
        // Offsets inside the header are refused, so 0 can never name a node, and child_for() can
        // use it for "none".
        if (off < sizeof(HwdbFileHeader) || !range_ok(hwdb, off, 1, hwdb->head.node_size))
                return -EBADMSG;
        const uint8_t *p = hwdb->map + off;
        // Nothing here requires a node to lie on an 8-byte boundary, hence the unaligned reads.
        uint64_t prefix_off = unaligned_read_le64(p + offsetof(HwdbFileNode, prefix_off));
        Node n = {
                .prefix = prefix_off == 0 ? "" : string_at(hwdb, prefix_off),
                .children_count = p[offsetof(HwdbFileNode, children_count)],
                .children_off = off + hwdb->head.node_size,
                .values_count = unaligned_read_le64(p + offsetof(HwdbFileNode, values_count)),
                .values_off = 0,
        };
        if (!n.prefix || !range_ok(hwdb, n.children_off, n.children_count, hwdb->head.child_entry_size))
                return -EBADMSG;
        // The product cannot overflow, since range_ok() has just bounded it by the file size. A
        // 24-byte node at 80 with two 16-byte children has its children at 104 and its values at
        // 136.
        n.values_off = n.children_off + n.children_count * hwdb->head.child_entry_size;
        if (!range_ok(hwdb, n.values_off, n.values_count, hwdb->head.value_entry_size))
                return -EBADMSG;
        *ret = n;
        return 0;
}

// The caller keeps i below children_count; node_at() has already checked the whole array, so
// nothing is checked here.
uint8_t child_char(const vx_hwdb *hwdb, const Node &n, unsigned i) {
        return hwdb->map[n.children_off + i * hwdb->head.child_entry_size + offsetof(HwdbFileChild, c)];
}
// The offset comes back as stored. It is checked when visit() hands it to node_at(), so it must
// not be followed any other way.
uint64_t child_off(const vx_hwdb *hwdb, const Node &n, unsigned i) {
        return unaligned_read_le64(hwdb->map + n.children_off + i * hwdb->head.child_entry_size +
                                   offsetof(HwdbFileChild, child_off));
}

// The offset of the child of n for c (children are sorted by character), or 0 when there is none.
uint64_t child_for(const vx_hwdb *hwdb, const Node &n, uint8_t c) {
        // Binary search over the half-open range [lo, hi). For 'c' among '*', 'a', 'c', mid is 1
        // first ('a' is smaller, lo becomes 2), then 2, which matches. Bytes compare as unsigned,
        // so the children have to be sorted that way too.
        unsigned lo = 0, hi = n.children_count;
        while (lo < hi) {
                unsigned mid = lo + (hi - lo) / 2;
                uint8_t m = child_char(hwdb, n, mid);
                if (m == c)
                        return child_off(hwdb, n, mid);
                if (m < c)
                        lo = mid + 1;
                else
                        hi = mid;
        }
        return 0;
}

// Whether the entry `candidate` loses against `present`, both setting the same key.
bool value_is_weaker(const uint8_t *candidate, const uint8_t *present) {
        uint16_t prio = unaligned_read_le16(candidate + offsetof(HwdbFileValueExtended, file_priority));
        uint32_t line = unaligned_read_le32(candidate + offsetof(HwdbFileValueExtended, line_number));
        uint32_t old_line = unaligned_read_le32(present + offsetof(HwdbFileValueExtended, line_number));
        if (prio != 0) {
                uint16_t old_prio = unaligned_read_le16(present + offsetof(HwdbFileValueExtended, file_priority));
                return prio < old_prio || (prio == old_prio && line < old_line);
        }
        uint64_t file = unaligned_read_le64(candidate + offsetof(HwdbFileValueExtended, filename_off));
        uint64_t old_file = unaligned_read_le64(present + offsetof(HwdbFileValueExtended, filename_off));
        return file < old_file || (file == old_file && line < old_line);
}

// One lookup: the pattern built up below glob characters, and bounds on the nodes visited and the value
// entries read, which a trie without shared or cyclic nodes never reaches.
struct Lookup {
        vx_hwdb *hwdb;
        const char *search;
        char pattern[2048];
        size_t len;
        uint64_t visits_left, values_left;

        // Both walks must enter nodes through here, so that each node read is charged to the
        // budget and its offsets are checked.
        int visit(uint64_t off, Node *ret) {
                if (visits_left == 0)
                        return -EBADMSG;
                visits_left--;
                return node_at(hwdb, off, ret);
        }

        // Key and value strings are both checked before the entry is stored; vx_hwdb_get() and
        // vx_hwdb_enumerate() rely on that when they read the value again.
        int add_property(uint64_t entry_off) {
                const uint8_t *entry = hwdb->map + entry_off;
                const char *key = string_at(hwdb, unaligned_read_le64(entry + offsetof(HwdbFileValue, key_off)));
                if (!key || !string_at(hwdb, unaligned_read_le64(entry + offsetof(HwdbFileValue, value_off))))
                        return -EBADMSG;
                // Only keys stored with the leading space are properties.
                if (key[0] != ' ')
                        return 0;
                // The name starts after the space, so " FOO" is stored, and later looked up, as
                // "FOO". It still points into the mapping.
                key++;

                // Shorter entries have no origin fields to compare, and reading them would run
                // into the next record. For those, the entry read last wins.
                if (hwdb->head.value_entry_size >= sizeof(HwdbFileValueExtended)) {
                        auto *old = static_cast<const uint8_t *>(ordered_hashmap_get(hwdb->properties, key));
                        if (old && value_is_weaker(entry, old))
                                return 0;
                }
                // The table holds pointers into the mapping and owns neither keys nor entries. The
                // cast only suits the table's type: the pages are mapped read-only, so entries
                // must never be written through it.
                if (int r = ordered_hashmap_ensure_replace(&hwdb->properties, &string_hash_ops, key,
                                                           const_cast<uint8_t *>(entry));
                    r < 0)
                        return r;
                hwdb->properties_modified = true;
                return 0;
        }

        int add_values(const Node &n) {
                if (n.values_count > values_left)
                        return -EBADMSG;
                // Taken off only after the comparison above, as an unsigned budget would wrap if
                // it went below zero.
                values_left -= n.values_count;
                for (uint64_t i = 0; i < n.values_count; i++)
                        if (int r = add_property(n.values_off + i * hwdb->head.value_entry_size); r < 0)
                                return r;
                return 0;
        }

        // The subtree below a glob character: every pattern it holds matched against rest. A pattern too
        // long for the buffer cannot be matched and is skipped with what lies below it.
        int glob(uint64_t off, size_t start, const char *rest) {
                // On entry, pattern[0..len) holds the glob text collected on the way here, and
                // start is the number of prefix characters run() already matched literally. Each
                // return leaves len as it was on entry.
                Node n;
                if (int r = visit(off, &n); r < 0)
                        return r;
                size_t plen = strlen(n.prefix);
                // Keeps the unsigned subtraction below from wrapping.
                if (start > plen)
                        return -EBADMSG;
                size_t add = plen - start;
                // One byte is kept for the terminator: with len 2000, 47 more characters fit and
                // 48 do not.
                if (add >= sizeof pattern - len)
                        return 0;
                memcpy(pattern + len, n.prefix + start, add);
                len += add;

                int r = 0;
                for (unsigned i = 0; r >= 0 && i < n.children_count; i++) {
                        // At len 2047 only the terminator still fits, so the children are skipped,
                        // but this node's own values are still tried below.
                        if (len + 1 >= sizeof pattern)
                                break;
                        // The character sits on the edge, not in the child's prefix, so it is
                        // appended here; the child then adds its whole prefix, hence start 0.
                        pattern[len++] = static_cast<char>(child_char(hwdb, n, i));
                        r = glob(child_off(hwdb, n, i), 0, rest);
                        len--;
                }
                // Children come before the node's own values, so when entries carry no origin the
                // shorter pattern's value replaces the longer one's.
                if (r >= 0 && n.values_count > 0) {
                        pattern[len] = 0;
                        // Without flags, '*' also matches '/' and a leading dot. Any nonzero
                        // result, including an error, counts as no match.
                        if (fnmatch(pattern, rest, 0) == 0)
                                r = add_values(n);
                }
                // Reached on errors too, so the caller finds its own pattern text again.
                len -= add;
                return r;
        }

        // Follows the search string literally from the root and branches into glob() wherever a
        // glob character appears. Finding nothing is success: it returns 0 and adds no property.
        int run() {
                uint64_t off = hwdb->head.nodes_root_off;
                size_t i = 0;
                for (;;) {
                        Node n;
                        if (int r = visit(off, &n); r < 0)
                                return r;

                        // search[0..i) has been matched at this point. The loop stops at the
                        // prefix's terminator, which strchr() would otherwise find as part of its
                        // set.
                        for (size_t p = 0; n.prefix[p]; p++) {
                                // Everything further down belongs to the glob pattern, so the
                                // literal walk ends here. With prefix "usb:v*" and search
                                // "usb:v1D6B", p is 5 and glob() matches "*..." against "1D6B".
                                if (strchr("*?[", n.prefix[p]))
                                        return glob(off, p, search + i + p);
                                // Also catches a search string that ends inside the prefix, since
                                // its terminator differs from any prefix character; nothing past
                                // the end is read.
                                if (n.prefix[p] != search[i + p])
                                        return 0;
                        }
                        i += strlen(n.prefix);

                        // Glob children are tried before the literal child, and even when the
                        // search string is used up, because '*' matches an empty rest. They do not
                        // end the walk: for "abcd" at a node reached by "ab", '*' is tried against
                        // "cd", then the walk goes on through 'c'.
                        for (char c : glob_chars) {
                                uint64_t child = child_for(hwdb, n, static_cast<uint8_t>(c));
                                if (child == 0)
                                        continue;
                                pattern[len++] = c;
                                int r = glob(child, 0, search + i);
                                len--;
                                if (r < 0)
                                        return r;
                        }

                        if (search[i] == 0)
                                return add_values(n);
                        off = child_for(hwdb, n, static_cast<uint8_t>(search[i]));
                        if (off == 0)
                                return 0;
                        // The edge itself consumed this character; the child's prefix starts with
                        // the next one.
                        i++;
                }
        }
};

int hwdb_lookup(vx_hwdb *hwdb, const char *search) {
        // Results of the previous lookup go first. The flag is set before the walk, so a lookup
        // that fails halfway leaves vx_hwdb_enumerate() refusing with -EAGAIN.
        ordered_hashmap_clear(hwdb->properties);
        hwdb->properties_modified = true;

        // A node is reached by the literal walk, by its glob character's own walk, and by one more walk for
        // each glob character of the search string that the literal walk followed as it stands; its values
        // are read as often.
        uint64_t walks = 2;
        // For "a[b*" this gives 2 + 2 = 4 walks. A 2400-byte file with 24-byte nodes then allows
        // (100 + 1) * 4 = 404 visits.
        for (const char *p = search; *p; p++)
                if (strchr("*?[", *p))
                        walks++;
        Lookup l = {.hwdb = hwdb,
                    .search = search,
                    .pattern = {},
                    .len = 0,
                    .visits_left = (hwdb->size / hwdb->head.node_size + 1) * walks,
                    .values_left = (hwdb->size / hwdb->head.value_entry_size + 1) * walks};
        return l.run();
}

void hwdb_free(vx_hwdb *hwdb) {
        // The table goes before the mapping, because its keys and entries point into it.
        ordered_hashmap_free(hwdb->properties);
        if (hwdb->map)
                munmap(const_cast<uint8_t *>(hwdb->map), hwdb->size);
        safe_close(hwdb->fd);
        free(hwdb);
}

// Cleanup for the Owned handle in hwdb_open(). It frees outright, whatever n_ref says, as the
// object has not been handed out yet.
void hwdb_freep(vx_hwdb *hwdb) {
        if (hwdb)
                hwdb_free(hwdb);
}

// Each early return releases what has been acquired so far through the Owned handle, and *ret is
// written only on success.
int hwdb_open(const char *path, vx_hwdb **ret) {
        Owned<vx_hwdb, hwdb_freep> hwdb{static_cast<vx_hwdb *>(calloc(1, sizeof(vx_hwdb)))};
        if (!hwdb)
                return -ENOMEM;
        hwdb->n_ref = 1;
        // calloc() leaves 0 here, which is a valid descriptor; without this, cleaning up after a
        // failed open would close standard input.
        hwdb->fd = -EBADF;
        hwdb->properties_iterator = ITERATOR_FIRST;

        if (path) {
                log_debug("Trying to open \"%s\"...", path);
                hwdb->fd = open(path, O_RDONLY | O_CLOEXEC);
                if (hwdb->fd < 0)
                        return log_debug_errno(errno, "Failed to open %s: %m", path);
        } else {
                for (const char *p : hwdb_bin_paths) {
                        log_debug("Trying to open \"%s\"...", p);
                        hwdb->fd = open(p, O_RDONLY | O_CLOEXEC);
                        if (hwdb->fd >= 0) {
                                // Also marks the search as successful: path is still NULL after
                                // the loop only if none of the files exists.
                                path = p;
                                break;
                        }
                        // Only a missing file moves on to the next path. One that exists but
                        // cannot be opened, say for lack of permission, ends the search instead of
                        // silently giving way to a later database.
                        if (errno != ENOENT)
                                return log_debug_errno(errno, "Failed to open %s: %m", p);
                }
                if (!path) {
                        log_debug("hwdb.bin does not exist, please run 'vexmora-hwdb update'.");
                        return -ENOENT;
                }
        }

        if (fstat(hwdb->fd, &hwdb->st) < 0)
                return log_debug_errno(errno, "Failed to stat %s: %m", path);
        // Guarantees that the header copy below stays inside the mapping.
        if (hwdb->st.st_size < static_cast<off_t>(sizeof(HwdbFileHeader))) {
                log_debug("File %s is too short.", path);
                return -EIO;
        }
        size_t size = static_cast<size_t>(hwdb->st.st_size);
        void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, hwdb->fd, 0);
        if (map == MAP_FAILED)
                return log_debug_errno(errno, "Failed to map %s: %m", path);
        hwdb->map = static_cast<const uint8_t *>(map);
        hwdb->size = size;

        HwdbFileHeader h;
        memcpy(&h, hwdb->map, sizeof h);
        static constexpr uint8_t sig[] = HWDB_SIG;
        h.tool_version = le64toh(h.tool_version);
        h.file_size = le64toh(h.file_size);
        h.header_size = le64toh(h.header_size);
        h.node_size = le64toh(h.node_size);
        h.child_entry_size = le64toh(h.child_entry_size);
        h.value_entry_size = le64toh(h.value_entry_size);
        h.nodes_root_off = le64toh(h.nodes_root_off);
        h.nodes_len = le64toh(h.nodes_len);
        h.strings_len = le64toh(h.strings_len);
        // Records smaller than their fields would overlap what follows them.
        if (memcmp(h.signature, sig, sizeof sig) != 0 || h.file_size != size || h.node_size < sizeof(HwdbFileNode) ||
            h.child_entry_size < sizeof(HwdbFileChild) || h.value_entry_size < sizeof(HwdbFileValue)) {
                log_debug("Failed to recognize the format of %s.", path);
                return -EINVAL;
        }
        // From here on node_size is at least 24 and value_entry_size at least 16, so the divisions
        // in hwdb_lookup() never divide by zero.
        hwdb->head = h;

        log_debug("=== trie on-disk ===");
        log_debug("tool version:          %" PRIu64, h.tool_version);
        log_debug("file size:        %8" PRIi64 " bytes", static_cast<int64_t>(hwdb->st.st_size));
        // This size, like the string and node lengths below, is only logged; lookups are bounded
        // by the size of the mapping.
        log_debug("header size       %8" PRIu64 " bytes", h.header_size);
        log_debug("strings           %8" PRIu64 " bytes", h.strings_len);
        log_debug("nodes             %8" PRIu64 " bytes", h.nodes_len);

        *ret = TAKE_PTR(hwdb);
        return 0;
}

} // namespace

int vx_hwdb_new(vx_hwdb **ret) {
        assert_return(ret, -EINVAL);
        return hwdb_open(nullptr, ret);
}

int vx_hwdb_new_from_path(const char *path, vx_hwdb **ret) {
        assert_return(!isempty(path), -EINVAL);
        assert_return(ret, -EINVAL);
        return hwdb_open(path, ret);
}

vx_hwdb *vx_hwdb_ref(vx_hwdb *hwdb) {
        if (!hwdb)
                return nullptr;
        // The upper bound stops the count from wrapping to 0. It is a plain integer, so threads
        // sharing a handle must serialize ref and unref themselves.
        assert_se(hwdb->n_ref > 0 && hwdb->n_ref < UINT_MAX);
        hwdb->n_ref++;
        return hwdb;
}

// Returns NULL in every case, so a caller can drop and clear its pointer in one assignment.
vx_hwdb *vx_hwdb_unref(vx_hwdb *hwdb) {
        if (!hwdb)
                return nullptr;
        assert_se(hwdb->n_ref > 0);
        if (--hwdb->n_ref == 0)
                hwdb_free(hwdb);
        return nullptr;
}

// Runs a full lookup on each call, replacing the stored properties, so an enumeration in progress
// gets -EAGAIN until the next vx_hwdb_seek(). The string returned lives in the mapping and must
// not be freed or used after the last unref.
int vx_hwdb_get(vx_hwdb *hwdb, const char *modalias, const char *key, const char **ret) {
        assert_return(hwdb, -EINVAL);
        assert_return(modalias, -EINVAL);
        assert_return(key, -EINVAL);
        assert_return(ret, -EINVAL);

        if (int r = hwdb_lookup(hwdb, modalias); r < 0)
                return r;
        auto *entry = static_cast<const uint8_t *>(ordered_hashmap_get(hwdb->properties, key));
        if (!entry)
                return -ENOENT;
        *ret = string_at(hwdb, unaligned_read_le64(entry + offsetof(HwdbFileValue, value_off)));
        return 0;
}

int vx_hwdb_seek(vx_hwdb *hwdb, const char *modalias) {
        assert_return(hwdb, -EINVAL);
        assert_return(modalias, -EINVAL);

        if (int r = hwdb_lookup(hwdb, modalias); r < 0)
                return r;
        // Rewound and unlocked only after a successful lookup. A string that matches nothing also
        // succeeds, and the enumeration is then empty.
        hwdb->properties_iterator = ITERATOR_FIRST;
        hwdb->properties_modified = false;
        return 0;
}

// Returns 1 with a pair, 0 at the end with both outputs untouched, or -EAGAIN when the properties
// changed since the last seek. On a new handle that was never searched it returns 0.
int vx_hwdb_enumerate(vx_hwdb *hwdb, const char **key, const char **value) {
        assert_return(hwdb, -EINVAL);
        assert_return(key, -EINVAL);
        assert_return(value, -EINVAL);

        if (hwdb->properties_modified)
                return -EAGAIN;
        if (!hwdb->properties)
                return 0;

        void *entry;
        const void *name;
        if (!hashmap_iterate(hwdb->properties, &hwdb->properties_iterator, &entry, &name))
                return 0;
        *key = static_cast<const char *>(name);
        *value = string_at(
                hwdb, unaligned_read_le64(static_cast<const uint8_t *>(entry) + offsetof(HwdbFileValue, value_off)));
        return 1;
}
