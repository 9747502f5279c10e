// The hardware database compiler: source records parsed into the trie, the trie written out as the
// compiled file behind a temporary name; the query, the reload test and the bypass switch.
#include "hwdb-util.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "conf-files.h"
#include "env-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "hwdb-internal.h"
#include "hwdb-trie.h"
#include "label-util.h"
#include "log.h"
#include "mkdir.h"
#include "path-util.h"
#include "sort-util.h"
#include "string-util.h"
#include "strv.h"
#include "tmpfile-util.h"

namespace {

// In order of precedence: a name in the first hides the same name in the second.
constexpr const char *hwdb_source_dirs[] = {"/etc/hevo/hwdb.d", "/usr/lib/hevo/hwdb.d", nullptr};

// The header's tool version: the release number the file format is known by.
constexpr uint64_t hwdb_tool_version = 257;

// Both the pass that computes the layout and the one that writes it take the entry size from here,
// so they agree on where the strings begin.
uint64_t value_entry_size(bool compat) {
        return compat ? sizeof(HwdbFileValue) : sizeof(HwdbFileValueExtended);
}

// None means between records or after a malformed one, Match that match strings were collected but
// no property yet, Data that at least one property was seen. The match list is empty just in None.
enum class ParseState { None, Match, Data };

// Reads one source file into trie. Returns 0, or the error of opening or reading it (-ENOBUFS for a line
// of 1 MiB or more) or -ENOMEM; what was inserted before stays.
// Records the properties of filename under the name source (the path below the root).
int import_file(HwdbTrie *trie, const char *filename, const char *source, uint16_t file_priority, bool compat) {
        OwnedFile f{fopen(filename, "re")};
        if (!f)
                return -errno;

        OwnedStrv match_list;
        ParseState state = ParseState::None;
        uint32_t line_number = 0;
        for (;;) {
                OwnedStr buf;
                int r = read_line(f.get(), LONG_LINE_MAX, buf.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                // Counts comment and empty lines too, so that warnings and stored line numbers
                // agree with the source file.
                line_number++;

                char *line = buf.get();
                // A comment starting in the first column is skipped before the state is looked at,
                // so it may stand inside a record without ending it.
                if (line[0] == '#')
                        continue;
                // The comment goes first, then the blanks that stood before it: " KEY=v  # x"
                // becomes " KEY=v". An indented comment such as "  # x" thereby turns into an
                // empty line and ends the record.
                line[strcspn(line, "#")] = 0;
                delete_trailing_chars(line, WHITESPACE);

                if (line[0] == 0) {
                        if (state == ParseState::Match)
                                log_syntax(nullptr, LOG_WARNING, filename, line_number, SYNTHETIC_ERRNO(EINVAL),
                                           "Property expected, ignoring record with no properties.");
                        // An empty line closes the record, and the next match line starts a fresh
                        // list. Several empty lines in a row do nothing more.
                        match_list.reset();
                        state = ParseState::None;
                        continue;
                }

                // Just a space marks a property. A line indented with a tab counts as a match
                // string.
                bool property = line[0] == ' ';
                switch (state) {
                case ParseState::None:
                        if (property) {
                                // The state stays None, so each further property of a record
                                // without match lines is dropped with its own warning.
                                log_syntax(nullptr, LOG_WARNING, filename, line_number, SYNTHETIC_ERRNO(EINVAL),
                                           "Match expected but got indented property \"%s\", ignoring line.", line);
                                break;
                        }
                        if (strv_extend(inout(match_list), line) < 0)
                                return -ENOMEM;
                        state = ParseState::Match;
                        break;
                case ParseState::Match:
                        if (!property) {
                                // Match lines in a row add up: two of them followed by three
                                // properties insert each property under both strings, six
                                // insertions in all.
                                if (strv_extend(inout(match_list), line) < 0)
                                        return -ENOMEM;
                                break;
                        }
                        // insert_data needs the leading space that property has just established,
                        // and it cuts line apart in place. Properties go into the trie at once, so
                        // the end of a record has nothing left to store.
                        insert_data(trie, match_list.get(), line, source, file_priority, line_number, compat);
                        state = ParseState::Data;
                        break;
                case ParseState::Data:
                        if (!property) {
                                // A match line straight after properties does not open a new
                                // record; an empty line has to come between. The line is dropped
                                // and the list cleared, so properties after it are not added to
                                // the old matches.
                                log_syntax(nullptr, LOG_WARNING, filename, line_number, SYNTHETIC_ERRNO(EINVAL),
                                           "Property or empty line expected, got \"%s\", ignoring record.", line);
                                match_list.reset();
                                state = ParseState::None;
                                break;
                        }
                        insert_data(trie, match_list.get(), line, source, file_priority, line_number, compat);
                        break;
                }
        }

        // The file may end without an empty line, so a record still waiting for its first property
        // is reported here. One in state Data is already complete.
        if (state == ParseState::Match)
                log_syntax(nullptr, LOG_WARNING, filename, line_number, 0,
                           "Property expected, ignoring record with no properties.");
        return 0;
}

// Writes n bytes, where a short write is the stream's error.
int write_bytes(FILE *f, const void *p, size_t n) {
        // fwrite returns 0 for a size of zero, which would look like a failure, so empty arrays (p
        // may then be null) are skipped.
        if (n > 0 && fwrite(p, n, 1, f) != 1)
                return errno > 0 ? -errno : -EIO;
        return 0;
}

// Gives the offset or a negative errno in one value, the same convention trie_store_nodes uses for
// its result.
int64_t position(FILE *f) {
        off_t pos = ftello(f);
        return pos < 0 ? -errno : static_cast<int64_t>(pos);
}

// Writes nodes, then strings, then the header at the front. The caller must have set strings_off
// to the end of the node area, because the nodes store absolute string offsets before any string
// is written.
int trie_store_to(HwdbTrieStore *t, bool compat) {
        FILE *f = t->f;
        // Sets the final mode on the open file, before it gets its real name. Writing goes on
        // through the descriptor, which the mode change does not affect.
        if (fchmod(fileno(f), 0444) < 0)
                return -errno;

        HwdbFileHeader h = {};
        static constexpr uint8_t sig[] = HWDB_SIG;
        memcpy(h.signature, sig, sizeof sig);
        h.tool_version = htole64(hwdb_tool_version);
        h.header_size = htole64(sizeof(HwdbFileHeader));
        h.node_size = htole64(sizeof(HwdbFileNode));
        h.child_entry_size = htole64(sizeof(HwdbFileChild));
        // Of the sizes in the header this alone depends on compat, so it tells which layout the
        // value entries have.
        h.value_entry_size = htole64(value_entry_size(compat));
        // Leaves room for the header, whose root offset and lengths are known only after the rest
        // has been written.
        if (fseeko(f, sizeof(HwdbFileHeader), SEEK_SET) < 0)
                return -errno;

        // Children are written before their parents, so the root comes last and its offset is the
        // result of the whole walk.
        int64_t root_off = trie_store_nodes(t, t->trie->root, compat);
        if (root_off < 0)
                return static_cast<int>(root_off);
        h.nodes_root_off = htole64(static_cast<uint64_t>(root_off));
        int64_t pos = position(f);
        if (pos < 0)
                return static_cast<int>(pos);
        // Every string offset written assumed this start of the string area.
        assert_se(static_cast<uint64_t>(pos) == t->strings_off);
        // Covers nodes, child entries and value entries together: everything between the header
        // and the strings.
        h.nodes_len = htole64(static_cast<uint64_t>(pos) - sizeof(HwdbFileHeader));

        // The store is written as one block, so an offset in memory becomes a file offset just by
        // adding strings_off.
        if (int r = write_bytes(f, t->trie->strings->buf, t->trie->strings->len); r < 0)
                return r;
        h.strings_len = htole64(t->trie->strings->len);
        int64_t size = position(f);
        if (size < 0)
                return static_cast<int>(size);
        h.file_size = htole64(static_cast<uint64_t>(size));

        // Goes back to fill the space left at the start, now that all header fields are set.
        if (fseeko(f, 0, SEEK_SET) < 0)
                return -errno;
        if (int r = write_bytes(f, &h, sizeof h); r < 0)
                return r;

        // The counters were raised by trie_store_nodes while writing, so these figures describe
        // what went into the file.
        log_debug("=== trie on-disk ===");
        log_debug("size:             %8li bytes", static_cast<long>(size));
        log_debug("header:           %8zu bytes", sizeof(HwdbFileHeader));
        log_debug("nodes:            %8lu bytes (%8lu)",
                  static_cast<unsigned long>(t->nodes_count * sizeof(HwdbFileNode)),
                  static_cast<unsigned long>(t->nodes_count));
        log_debug("child pointers:   %8lu bytes (%8lu)",
                  static_cast<unsigned long>(t->children_count * sizeof(HwdbFileChild)),
                  static_cast<unsigned long>(t->children_count));
        log_debug("value pointers:   %8lu bytes (%8lu)",
                  static_cast<unsigned long>(t->values_count * value_entry_size(compat)),
                  static_cast<unsigned long>(t->values_count));
        log_debug("string store:     %8zu bytes", t->trie->strings->len);
        log_debug("strings start:    %8lu", static_cast<unsigned long>(t->strings_off));
        return 0;
}

// Writes the database under a temporary name and links it over filename once complete, so that a failure
// leaves the previous file as it was. Returns 0 or the (logged) error.
int trie_store(HwdbTrie *trie, const char *filename, bool compat) {
        HwdbTrieStore t = {.trie = trie,
                           .f = nullptr,
                           .strings_off = sizeof(HwdbFileHeader),
                           .nodes_count = 0,
                           .children_count = 0,
                           .values_count = 0};
        // The size of the node area is computed in a pass of its own, since the first node written
        // already needs to know where the strings start.
        t.strings_off += trie_store_nodes_size(&t, trie->root, compat);

        OwnedStr tmp_path;
        OwnedFile f;
        int r = fopen_tmpfile_linkable(filename, O_WRONLY | O_CLOEXEC, tmp_path.put(), f.put());
        if (r >= 0) {
                // Runs on each failure after the file was opened: it closes the stream and then
                // removes the temporary name, if there is one.
                ScopeGuard remove_tmp{[&] {
                        f.reset();
                        if (tmp_path)
                                (void) unlink(tmp_path.get());
                }};
                t.f = f.get();
                r = trie_store_to(&t, compat);
                // The file takes its real name only after everything was written without error;
                // OVERWRITE lets it replace an existing database.
                if (r >= 0)
                        r = flink_tmpfile(f.get(), tmp_path.get(), filename,
                                          LINK_TMPFILE_OVERWRITE | LINK_TMPFILE_FSYNC);
                if (r >= 0)
                        remove_tmp.disarm();
        }
        if (r < 0)
                return log_error_errno(r, "Failed to write database %s: %m", filename);
        return 0;
}

// These are sizes in memory, with pointers and the in-memory structs; the figures logged by
// trie_store_to are for the file and differ.
void log_trie_stats(const HwdbTrie *trie) {
        log_debug("=== trie in-memory ===");
        log_debug("nodes:            %8zu bytes (%8zu)", static_cast<size_t>(trie->nodes_count * sizeof(HwdbTrieNode)),
                  static_cast<size_t>(trie->nodes_count));
        log_debug("children arrays:  %8zu bytes (%8zu)",
                  static_cast<size_t>(trie->children_count * sizeof(HwdbTrieChildEntry)),
                  static_cast<size_t>(trie->children_count));
        log_debug("values arrays:    %8zu bytes (%8zu)",
                  static_cast<size_t>(trie->values_count * sizeof(HwdbTrieValueEntry)),
                  static_cast<size_t>(trie->values_count));
        log_debug("strings:          %8zu bytes", trie->strings->len);
        log_debug("strings incoming: %8zu bytes (%8zu)", trie->strings->in_len, trie->strings->in_count);
        log_debug("strings dedup'ed: %8zu bytes (%8zu)", trie->strings->dedup_len, trie->strings->dedup_count);
}

} // namespace

// Links child under node for byte c and counts it. On success the trie owns child; on failure the
// caller still does, and neither node's entries nor the counters have changed. The caller must
// have checked that node has no child for c yet.
int node_add_child(HwdbTrie *trie, HwdbTrieNode *node, HwdbTrieNode *child, uint8_t c) {
        assert_se(trie);
        assert_se(node);
        assert_se(child);
        // The children lead through distinct bytes other than NUL.
        assert_se(node->children_count < UINT8_MAX);

        // The array grows before any counter moves, so running out of memory leaves the counts
        // right.
        if (!GREEDY_REALLOC(&node->children, node->children_count + 1))
                return -ENOMEM;
        trie->children_count++;
        node->children[node->children_count++] = HwdbTrieChildEntry{.c = c, .child = child};
        // node_lookup searches by halving and the file lists children in this order, so the array
        // is sorted again after each addition. A single entry is sorted already.
        if (node->children_count > 1)
                typed_qsort(node->children, node->children_count, trie_children_cmp);
        trie->nodes_count++;
        return 0;
}

// Frees the subtree depth first, as the children array is needed to reach the nodes below.
// Prefixes, keys and values are offsets into the string store and are not freed here.
void trie_node_cleanup(HwdbTrieNode *node) {
        if (!node)
                return;
        for (size_t i = 0; i < node->children_count; i++)
                trie_node_cleanup(node->children[i].child);
        free(node->children);
        free(node->values);
        free(node);
}

// Yields -1, 0 or 1 from two comparisons: for 'a' against 'b' it is 0 - 1 = -1. Insertion sort
// order and node_lookup both rest on it.
int trie_children_cmp(const HwdbTrieChildEntry *a, const HwdbTrieChildEntry *b) {
        return (a->c > b->c) - (a->c < b->c);
}

// Compares the key strings, not their offsets, which follow the order of insertion. Value, file
// and priority play no part, so two entries with the same key count as equal.
int trie_values_cmp(const HwdbTrieValueEntry *a, const HwdbTrieValueEntry *b, HwdbTrie *trie) {
        return strcmp(trie->strings->buf + a->key_off, trie->strings->buf + b->key_off);
}

// Must add up exactly what trie_store_nodes writes. A root with one child that holds one value
// takes two nodes, one child entry and one value entry. The counters in store are left alone.
uint64_t trie_store_nodes_size(HwdbTrieStore *store, HwdbTrieNode *node, bool compat) {
        uint64_t size = 0;
        for (size_t i = 0; i < node->children_count; i++)
                size += trie_store_nodes_size(store, node->children[i].child, compat);
        return size + sizeof(HwdbFileNode) + node->children_count * sizeof(HwdbFileChild) +
               node->values_count * value_entry_size(compat);
}

// Writes the subtree below node and then node itself, and returns node's file offset or a negative
// errno. Going bottom up, each parent knows its children's offsets when it is written, so nothing
// has to be patched later.
int64_t trie_store_nodes(HwdbTrieStore *store, HwdbTrieNode *node, bool compat) {
        Owned<HwdbFileChild, free> children;
        if (node->children_count > 0) {
                // The entries are collected in memory because the recursion below writes to the
                // same stream; node's own record must stay in one piece after its children.
                children.reset(static_cast<HwdbFileChild *>(calloc(node->children_count, sizeof(HwdbFileChild))));
                if (!children)
                        return -ENOMEM;
        }
        for (size_t i = 0; i < node->children_count; i++) {
                int64_t child_off = trie_store_nodes(store, node->children[i].child, compat);
                if (child_off < 0)
                        return child_off;
                children.get()[i].c = node->children[i].c;
                children.get()[i].child_off = htole64(static_cast<uint64_t>(child_off));
        }

        // Taken after the children are written, so this is where node's own record starts.
        int64_t node_off = position(store->f);
        if (node_off < 0)
                return node_off;

        HwdbFileNode n = {};
        n.prefix_off = htole64(store->strings_off + node->prefix_off);
        n.children_count = node->children_count;
        n.values_count = htole64(node->values_count);
        // The order on disk is node, child entries, value entries, without gaps. Changing it or
        // adding to it means changing trie_store_nodes_size as well.
        if (int r = write_bytes(store->f, &n, sizeof n); r < 0)
                return r;
        if (int r = write_bytes(store->f, children.get(), node->children_count * sizeof(HwdbFileChild)); r < 0)
                return r;
        for (size_t i = 0; i < node->values_count; i++) {
                const HwdbTrieValueEntry *v = &node->values[i];
                HwdbFileValueExtended e = {};
                e.key_off = htole64(store->strings_off + v->key_off);
                e.value_off = htole64(store->strings_off + v->value_off);
                e.filename_off = htole64(store->strings_off + v->filename_off);
                e.line_number = htole32(v->line_number);
                e.file_priority = htole16(v->file_priority);
                // In the compat layout just the leading part of e is written, so HwdbFileValue has
                // to match the first fields of HwdbFileValueExtended.
                if (int r = write_bytes(store->f, &e, value_entry_size(compat)); r < 0)
                        return r;
        }

        store->nodes_count++;
        store->children_count += node->children_count;
        store->values_count += node->values_count;
        return node_off;
}

// Collects the source files, builds the trie in memory and writes it out. An unreadable source
// file does not stop the update; with strict its error is returned, though only after the database
// has been written.
int hwdb_update(const char *root, const char *hwdb_bin_dir, bool strict, bool compat) {
        OwnedStr hwdb_bin{path_join(root, hwdb_bin_dir ? hwdb_bin_dir : "/etc/hevo", "hwdb.bin")};
        if (!hwdb_bin)
                return -ENOMEM;
        OwnedHwdbTrie trie{hwdb_trie_new()};
        if (!trie)
                return -ENOMEM;

        OwnedStrv files;
        if (int r = conf_files_list_strv(files.put(), ".hwdb", root, ConfFilesFlags(0), hwdb_source_dirs); r < 0)
                return log_error_errno(r, "Failed to enumerate hwdb files: %m");
        if (strv_isempty(files.get())) {
                // Without source files an old database would keep serving entries that no longer
                // have a source, so it is removed. That none existed is no error either.
                if (unlink(hwdb_bin.get()) >= 0) {
                        log_info("No hwdb files found, compiled hwdb database %s removed.", hwdb_bin.get());
                        return 0;
                }
                if (errno == ENOENT) {
                        log_info("No hwdb files found, skipping.");
                        return 0;
                }
                return log_error_errno(errno, "Failed to remove compiled hwdb database %s: %m", hwdb_bin.get());
        }

        // A later file wins over an earlier one: its priority is higher. The stored priority has 16 bits, and a
        // wrapped one would let early files win.
        if (strv_length(files.get()) > UINT16_MAX)
                return log_error_errno(SYNTHETIC_ERRNO(E2BIG), "Too many hwdb files (%zu), refusing.",
                                       strv_length(files.get()));
        int result = 0;
        // Priorities start at 1 and rise by one per file, so with the largest permitted number of
        // files the last one gets 65535.
        uint16_t file_priority = 1;
        for (char *f : strv_range(files.get())) {
                log_debug("Reading file \"%s\"", f);
                // The database names its sources as the system will see them, without the root.
                const char *below = isempty(root) ? nullptr : path_startswith(f, root);
                OwnedStr source{below ? strjoin("/", below) : strdup(f)};
                if (!source)
                        return -ENOMEM;
                // Properties read before the error stay in the trie and reach the database.
                if (int r = import_file(trie.get(), f, source.get(), file_priority++, compat); r < 0) {
                        log_warning_errno(r, "Failed to read %s, skipping the rest of it: %m", f);
                        // With several failing files the error of the last one is returned.
                        if (strict)
                                result = r;
                }
        }

        // All strings are in the store by now; the steps below just read its buffer and counters.
        strbuf_complete(trie->strings);
        log_trie_stats(trie.get());

        (void) mkdirat_parents_label(AT_FDCWD, hwdb_bin.get(), 0755);
        // trie_store has logged the failure already, so it is passed on as it is.
        if (int r = trie_store(trie.get(), hwdb_bin.get(), compat); r < 0)
                return r;
        if (int r = label_fix_full(AT_FDCWD, hwdb_bin.get(), nullptr, LabelFixFlags(0)); r < 0)
                return r;
        // Zero unless strict is set and a source file failed, so a negative result here does not
        // mean that the database is absent.
        return result;
}

// Prints each property found for modalias as KEY=value on standard output. A modalias without
// properties prints nothing and still returns 0.
int hwdb_query(const char *modalias, const char *root) {
        assert_se(modalias);

        OwnedHwdb hwdb;
        int r;
        if (!isempty(root)) {
                // Below a root, the known locations are tried in order and the first database that
                // opens is used. Any failure moves on to the next, and if none opens, the last
                // error is returned.
                r = -ENOENT;
                for (const char *p : hwdb_bin_paths) {
                        OwnedStr path{path_join(root, p)};
                        if (!path)
                                return -ENOMEM;
                        r = vx_hwdb_new_from_path(path.get(), hwdb.put());
                        if (r >= 0)
                                break;
                }
        } else
                r = vx_hwdb_new(hwdb.put());
        if (r < 0)
                return r;

        // A damaged database must not pass for a modalias without properties.
        if (int k = vx_hwdb_seek(hwdb.get(), modalias); k < 0)
                return log_debug_errno(k, "Failed to look up %s in the hardware database: %m", modalias);
        const char *key, *value;
        while (vx_hwdb_enumerate(hwdb.get(), &key, &value) > 0)
                printf("%s=%s\n", key, value);
        return 0;
}

// Tells whether the database on disk differs from the one hwdb has open. Without an open database
// there is nothing to compare, and the answer is no.
bool hwdb_should_reload(vx_hwdb *hwdb) {
        if (!hwdb || hwdb->fd < 0)
                return false;

        for (const char *p : hwdb_bin_paths) {
                struct stat st;
                if (stat(p, &st) < 0)
                        continue;
                // Just the first existing path counts, so a database that appears at an earlier
                // path is noticed through its time. Any difference triggers a reload, an older
                // time too, as after restoring a previous file.
                return st.st_mtim.tv_sec != hwdb->st.st_mtim.tv_sec || st.st_mtim.tv_nsec != hwdb->st.st_mtim.tv_nsec;
        }
        // A database was open but none of the paths can be examined any more, which counts as a
        // change.
        return true;
}

bool hwdb_bypass(void) {
        int r = getenv_bool("VEXMORA_HWDB_UPDATE_BYPASS");
        // The variable is not set, the normal case, so nothing is logged.
        if (r == -ENXIO)
                return false;
        // A value that is no boolean does not switch the update off.
        if (r < 0) {
                log_debug_errno(r, "Failed to parse $VEXMORA_HWDB_UPDATE_BYPASS, assuming no.");
                return false;
        }
        if (r == 0)
                return false;
        log_debug("$VEXMORA_HWDB_UPDATE_BYPASS is enabled, skipping execution.");
        return true;
}
