// The reader's match expressions: building the tree of field=value matches, its text form, and
// finding the entries of one file that match it through the data objects' entry lists.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "alloc-util.h"
#include "escape.h"
#include "journal-reader.h"
#include "log.h"
#include "lookup3.h"
#include "string-util.h"

namespace {

// A new node goes in front of its siblings, so children run from newest to oldest; the repeat
// check in vx_journal_add_match and the order of the text form follow from that. A null parent
// makes a root. On allocation failure nothing has been linked yet.
JournalFilterTerm *match_new(JournalFilterTerm *parent, MatchType type) {
        auto *m = new (std::nothrow) JournalFilterTerm{};
        if (!m)
                return nullptr;
        m->type = type;
        if (parent) {
                m->parent = parent;
                m->next = parent->children;
                if (m->next)
                        m->next->prev = m;
                parent->children = m;
        }
        return m;
}

// Each child unlinks itself from m before it is deleted, so m->children advances by itself and the
// loop ends at null. The node then leaves its own parent the same way. The reader's level0, level1
// and level2 are not touched here; callers have to reset whichever pointed into the freed part.
void match_free(JournalFilterTerm *m) {
        while (m->children)
                match_free(m->children);
        if (JournalFilterTerm *p = m->parent) {
                if (m->prev)
                        m->prev->next = m->next;
                else
                        p->children = m->next;
                if (m->next)
                        m->next->prev = m->prev;
        }
        free(m->data);
        delete m;
}

// Returns the pointer to keep: m if it still has children, null if it was freed or was null
// already. Callers assign the result back to the level pointer so that it cannot dangle.
JournalFilterTerm *match_free_if_empty(JournalFilterTerm *m) {
        if (!m || m->children)
                return m;
        match_free(m);
        return nullptr;
}

// Accepts a non-empty name of A-Z, 0-9 and '_' followed by '='. "A=" passes with an empty value,
// while "=x", "a=x" and "__A=x" are refused. The value after the first '=' is not inspected and
// may hold arbitrary bytes. Checking the size first makes reading b[1] valid.
bool match_is_valid(const char *b, size_t size) {
        if (size < 2 || (b[0] == '_' && b[1] == '_'))
                return false;
        for (size_t i = 0; i < size; i++) {
                if (b[i] == '=')
                        return i > 0;
                if (!((b[i] >= 'A' && b[i] <= 'Z') || (b[i] >= '0' && b[i] <= '9') || b[i] == '_'))
                        return false;
        }
        return false;
}

// Both name the same field: they agree up to and including the first '='.
bool same_field(const char *a, size_t s, const char *b, size_t t) {
        // Comparing before testing for '=' keeps a prefix from passing as the same field: "A=1"
        // and "AB=1" differ at index 1, whereas "A=1" and "A=2" both reach '=' there.
        for (size_t i = 0; i < s && i < t; i++) {
                if (a[i] != b[i])
                        return false;
                if (a[i] == '=')
                        return true;
        }
        return false;
}

// Works bottom up, with parentheses only around terms of two or more children, so the single-child
// levels of the tree leave no trace. Adding A=1, A=2 and B=3 gives "(B=3 AND (A=2 OR A=1))",
// newest first. The caller owns the string; null means a failed allocation or a term without
// children.
char *match_make_string(JournalFilterTerm *m) {
        if (m->type == MATCH_DISCRETE)
                return cescape_length(static_cast<const char *>(m->data), m->size);

        const char *sep = m->type == MATCH_OR_TERM ? " OR " : " AND ";
        OwnedStr text;
        unsigned n = 0;
        for (JournalFilterTerm *c = m->children; c; c = c->next, n++) {
                OwnedStr t{match_make_string(c)};
                if (!t)
                        return nullptr;
                OwnedStr joined{text ? strjoin(text.get(), sep, t.get()) : strdup(t.get())};
                if (!joined)
                        return nullptr;
                text = std::move(joined);
        }
        if (n >= 2)
                return strjoin("(", text.get(), ")");
        return text.release();
}

// The file's data object of a discrete match; 0 when the file has none.
int find_match_data(JournalFile *f, JournalFilterTerm *m, Object **ret, uint64_t *ret_offset) {
        // The stored hash is the lookup3 value taken when the match was added, and it fits files
        // without keyed hashing. A keyed file hashes in its own way, so there the value is
        // computed anew from the match's bytes.
        uint64_t hash = journal_file_keyed_hash(f) ? journal_file_hash_data(f, m->data, m->size) : m->hash;
        return journal_file_find_data_object_with_hash(f, m->data, m->size, hash, ret, ret_offset);
}

// Strict on purpose: equal offsets are not nearer, which lets the leapfrogging in next_for_match
// accept a child that stays on the same entry. Going down, 100 is nearer than 200; going up, 200
// is nearer than 100.
bool nearer(Direction direction, uint64_t a, uint64_t b) {
        return direction == DIRECTION_DOWN ? a < b : a > b;
}

// Recursive searches pass a null ret and get only the offset, so the entry object is mapped once,
// by the outermost call, after the final offset is known.
int map_entry(JournalFile *f, uint64_t offset, Object **ret, uint64_t *ret_offset) {
        if (ret)
                if (int r = journal_file_move_to_object(f, OBJECT_ENTRY, offset, ret); r < 0)
                        return r;
        if (ret_offset)
                *ret_offset = offset;
        return 1;
}

// Searches the data's entries boot by boot after the target boot, which has none of them in the
// direction.
int move_by_boot_for_data(JournalFile *f, Direction direction, vx_id128_t boot_id, uint64_t data_offset, Object **ret,
                          uint64_t *ret_offset) {
        for (;;) {
                uint64_t boundary = 0;
                // Seeks the boot's last entry when going down, or its first when going up, by
                // starting from the extreme monotonic time and searching backwards. The entry
                // beyond that boundary then belongs to the next boot to try.
                int r = journal_file_move_to_entry_by_monotonic(
                        f, boot_id, direction == DIRECTION_DOWN ? UINT64_MAX : 0,
                        direction == DIRECTION_DOWN ? DIRECTION_UP : DIRECTION_DOWN, nullptr, &boundary);
                if (r <= 0)
                        return r;
                Object *e = nullptr;
                if (r = journal_file_next_entry(f, boundary, direction, &e, nullptr); r <= 0)
                        return r;
                if (e->object.type != OBJECT_ENTRY)
                        return -EBADMSG;
                boot_id = e->entry.boot_id;
                Object *d = nullptr;
                // Looked up afresh in each round, because the entry searches above may have moved
                // the window that an earlier pointer referred to.
                if (r = journal_file_move_to_object(f, OBJECT_DATA, data_offset, &d); r < 0)
                        return r;
                r = journal_file_move_to_entry_by_monotonic_for_data(
                        f, d, boot_id, direction == DIRECTION_DOWN ? 0 : UINT64_MAX, direction, ret, ret_offset);
                // Zero means this boot has no entry with the data either, so the loop goes on from
                // the new boot_id. Running out of entries in the file ends it through the checks
                // above.
                if (r != 0)
                        return r;
        }
}

// Tries the location's coordinates from most to least exact: sequence number, monotonic time
// within the boot, realtime, then the following boots. From the head only a downward search can
// find anything, from the tail only an upward one.
int find_location_for_data(vx_journal *j, JournalFilterTerm *m, JournalFile *f, Direction direction, Object **ret,
                           uint64_t *ret_offset) {
        Object *d = nullptr;
        uint64_t dp = 0;
        int r = find_match_data(f, m, &d, &dp);
        if (r <= 0)
                return r;
        const JournalLocation *l = &j->current_location;
        if (l->type == LOCATION_HEAD)
                return direction == DIRECTION_DOWN
                               ? journal_file_move_to_entry_for_data(f, d, direction, ret, ret_offset)
                               : 0;
        if (l->type == LOCATION_TAIL)
                return direction == DIRECTION_UP ? journal_file_move_to_entry_for_data(f, d, direction, ret, ret_offset)
                                                 : 0;
        // Sequence numbers are comparable only under the same seqnum_id. When the IDs agree the
        // result is final, even if it is 0, and the clocks are not consulted.
        if (l->seqnum_set && vx_id128_equal(l->seqnum_id, f->header->seqnum_id))
                return journal_file_move_to_entry_by_seqnum_for_data(f, d, l->seqnum, direction, ret, ret_offset);
        // Only a result of 0 falls through, meaning the target boot has no fitting entry for this
        // data; a hit or an error is returned at once.
        if (l->monotonic_set) {
                r = journal_file_move_to_entry_by_monotonic_for_data(f, d, l->boot_id, l->monotonic, direction, ret,
                                                                     ret_offset);
                if (r != 0)
                        return r;
                // The search may have moved the data object's window.
                if (r = journal_file_move_to_object(f, OBJECT_DATA, dp, &d); r < 0)
                        return r;
        }
        if (l->realtime_set)
                return journal_file_move_to_entry_by_realtime_for_data(f, d, l->realtime, direction, ret, ret_offset);
        if (l->monotonic_set)
                return move_by_boot_for_data(f, direction, l->boot_id, dp, ret, ret_offset);
        return journal_file_move_to_entry_for_data(f, d, direction, ret, ret_offset);
}

} // namespace

extern "C" {

int vx_journal_add_match(vx_journal *j, const void *data, size_t size) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(data, -EINVAL);
        const char *b = static_cast<const char *>(data);
        // Both 0 and SIZE_MAX mean a NUL-terminated string. A value with embedded NUL bytes needs
        // its real size passed in.
        if (size == 0 || size == SIZE_MAX)
                size = strlen(b);
        if (!match_is_valid(b, size))
                return -EINVAL;

        // The levels alternate: level0 ANDs the conjunction groups, level1 ORs the disjunction
        // groups, level2 ANDs the fields, and below it one OR term per field holds the discrete
        // matches. Missing levels are created on demand, and a failure removes just the levels
        // left without children.
        if (!j->level0 && !(j->level0 = match_new(nullptr, MATCH_AND_TERM)))
                return -ENOMEM;
        if (!j->level1 && !(j->level1 = match_new(j->level0, MATCH_OR_TERM))) {
                j->level0 = match_free_if_empty(j->level0);
                return -ENOMEM;
        }
        if (!j->level2 && !(j->level2 = match_new(j->level1, MATCH_AND_TERM))) {
                j->level1 = match_free_if_empty(j->level1);
                j->level0 = match_free_if_empty(j->level0);
                return -ENOMEM;
        }

        uint64_t hash = lookup3_hash64(b, size);
        // Only the newest match of a field is recognised as a repeat: the walk stops at it.
        JournalFilterTerm *term = nullptr;
        for (JournalFilterTerm *l3 = j->level2->children; l3 && !term; l3 = l3->next)
                for (JournalFilterTerm *l4 = l3->children; l4; l4 = l4->next) {
                        // A repeat leaves both the tree and the reader's location unchanged.
                        // Comparing hash and size first keeps memcmp to likely equals and within
                        // both buffers.
                        if (l4->hash == hash && l4->size == size && memcmp(l4->data, b, size) == 0)
                                return 0;
                        // Every match in a term names the same field, so its first member decides
                        // whether the new match joins this term.
                        if (same_field(b, size, static_cast<const char *>(l4->data), l4->size)) {
                                term = l3;
                                break;
                        }
                }

        // Runs from the bottom up, because a parent counts as empty only once its child is gone.
        // Terms that hold earlier matches survive. It captures term by reference and so sees the
        // value at the time of the call, which may still be null.
        auto undo = [&](JournalFilterTerm *discrete) {
                if (discrete)
                        match_free(discrete);
                match_free_if_empty(term);
                j->level2 = match_free_if_empty(j->level2);
                j->level1 = match_free_if_empty(j->level1);
                j->level0 = match_free_if_empty(j->level0);
                return -ENOMEM;
        };
        if (!term && !(term = match_new(j->level2, MATCH_OR_TERM)))
                return undo(nullptr);
        JournalFilterTerm *m = match_new(term, MATCH_DISCRETE);
        if (!m)
                return undo(nullptr);
        // The tree keeps its own copy, so the caller's buffer may go away after the call. The node
        // is already linked here, which is why a failure has to pass it to undo.
        m->data = memdup(b, size);
        if (!m->data)
                return undo(m);
        m->size = size;
        m->hash = hash;

        detach_location(j);
        return 0;
}

int journal_add_matchf(vx_journal *j, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        char *s = nullptr;
        int k = vasprintf(&s, format, ap);
        va_end(ap);
        if (k < 0)
                return -ENOMEM;
        // On failure vasprintf leaves s undefined, so ownership starts only after the check. The
        // string can be freed on return because the match holds a copy.
        OwnedStr owned{s};
        return vx_journal_add_match(j, s, SIZE_MAX);
}

int journal_add_match_pair(vx_journal *j, const char *field, const char *value) {
        OwnedStr s{strjoin(field, "=", value)};
        if (!s)
                return -ENOMEM;
        return vx_journal_add_match(j, s.get(), SIZE_MAX);
}

// Clearing level2 makes the next match open a new group under the same OR: A=1, disjunction, B=2
// reads "(B=2 OR A=1)". The finished group still belongs to the tree through level1. Without a
// match in the current group this does nothing, so leading or repeated calls create no empty
// terms.
int vx_journal_add_disjunction(vx_journal *j) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        if (j->level0 && j->level1 && j->level2 && j->level2->children)
                j->level2 = nullptr;
        return 0;
}

// Clearing both lower levels makes the next match start a new OR group under level0. A=1,
// disjunction, B=2, conjunction, C=3 reads "(C=3 AND (B=2 OR A=1))".
int vx_journal_add_conjunction(vx_journal *j) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        if (j->level0 && j->level1 && j->level1->children)
                j->level1 = j->level2 = nullptr;
        return 0;
}

void vx_journal_flush_matches(vx_journal *j) {
        if (!j || journal_origin_changed(j))
                return;
        if (j->level0)
                match_free(j->level0);
        // level1 and level2 point into the tree just freed, so they must be cleared together with
        // the root.
        j->level0 = j->level1 = j->level2 = nullptr;
        detach_location(j);
}

char *journal_make_match_string(vx_journal *j) {
        if (!j->level0)
                return strdup("none");
        return match_make_string(j->level0);
}

// Finds the nearest matching entry from a known offset, unlike find_location_for_match, which
// starts from the reader's location. Returns 1 with the entry, 0 if there is none, or a negative
// error. Offset 0 stands for "none yet" throughout.
int next_for_match(vx_journal *j, JournalFilterTerm *m, JournalFile *f, uint64_t after_offset, Direction direction,
                   Object **ret, uint64_t *ret_offset) {
        uint64_t np = 0;
        if (m->type == MATCH_DISCRETE) {
                Object *d = nullptr;
                int r = find_match_data(f, m, &d, nullptr);
                if (r <= 0)
                        return r;
                return journal_file_move_to_entry_by_offset_for_data(f, d, after_offset, direction, ret, ret_offset);
        }
        if (m->type == MATCH_OR_TERM) {
                for (JournalFilterTerm *c = m->children; c; c = c->next) {
                        uint64_t cp = 0;
                        int r = next_for_match(j, c, f, after_offset, direction, nullptr, &cp);
                        if (r < 0)
                                return r;
                        // An OR takes the nearest hit of its children: with hits at 300 and 200 it
                        // picks 200 going down and 300 going up. Children without a hit are passed
                        // over.
                        if (r > 0 && (np == 0 || nearer(direction, cp, np)))
                                np = cp;
                }
                if (np == 0)
                        return 0;
        } else {
                JournalFilterTerm *first = m->children;
                if (!first)
                        return 0;
                int r = next_for_match(j, first, f, after_offset, direction, nullptr, &np);
                if (r <= 0)
                        return r;
                // Leapfrog the children until all of them agree on one entry.
                JournalFilterTerm *last_moved = first;
                // Walks the children in a ring and stops on returning to the one that last moved
                // np, since all others have accepted that offset. With one child the body does not
                // run. Going down from 100 with lists {100, 300} and {200, 300}, np goes 100, 200,
                // 300; the second child then confirms 300. This relies on a lookup from np being
                // able to return np itself.
                for (JournalFilterTerm *c = first->next ?: m->children; c != last_moved; c = c->next ?: m->children) {
                        uint64_t cp = 0;
                        r = next_for_match(j, c, f, np, direction, nullptr, &cp);
                        // One child without a further entry settles the whole AND, as no common
                        // entry can follow.
                        if (r <= 0)
                                return r;
                        // A damaged or crafted file whose lists are out of order: drop it, not the reader.
                        if (nearer(direction, cp, np))
                                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                                       "%s: entry lists of a match are out of order", f->path);
                        if (cp != np) {
                                np = cp;
                                last_moved = c;
                        }
                }
        }
        if (np == 0)
                return -EBADMSG;
        return map_entry(f, np, ret, ret_offset);
}

int find_location_for_match(vx_journal *j, JournalFilterTerm *m, JournalFile *f, Direction direction, Object **ret,
                            uint64_t *ret_offset) {
        if (m->type == MATCH_DISCRETE)
                return find_location_for_data(j, m, f, direction, ret, ret_offset);

        uint64_t np = 0;
        if (m->type == MATCH_OR_TERM) {
                for (JournalFilterTerm *c = m->children; c; c = c->next) {
                        uint64_t cp = 0;
                        int r = find_location_for_match(j, c, f, direction, nullptr, &cp);
                        if (r < 0)
                                return r;
                        if (r > 0 && (np == 0 || nearer(direction, cp, np)))
                                np = cp;
                }
                if (np == 0)
                        return 0;
                return map_entry(f, np, ret, ret_offset);
        }

        if (m->type != MATCH_AND_TERM)
                return -EINVAL;
        if (!m->children)
                return 0;
        for (JournalFilterTerm *c = m->children; c; c = c->next) {
                uint64_t cp = 0;
                int r = find_location_for_match(j, c, f, direction, nullptr, &cp);
                if (r <= 0)
                        return r;
                // The arguments are swapped compared with the OR case, so this keeps the furthest
                // hit. If the children first match at 200 and 500 going down, no common entry lies
                // before 500, and next_for_match starts there.
                if (np == 0 || nearer(direction, np, cp))
                        np = cp;
        }
        return next_for_match(j, m, f, np, direction, ret, ret_offset);
}

} // extern "C"
