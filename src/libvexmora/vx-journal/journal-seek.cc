// Seeking in one journal file: fetching and bisecting entry-array chains, stepping, the entries of one
// data object, the time range of a file and its saved position.
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "journal-file.h"
#include "log.h"

namespace {

// Error codes that mean a corrupt object rather than a failed operation. Searches skip or cut
// around these, while other negative results are passed to the caller.
bool is_damage(int r) {
        return r == -EBADMSG || r == -EADDRNOTAVAIL;
}

// Item i of an entry array in host byte order: 32-bit items in compact files, 64-bit ones
// otherwise. There is no bounds check, so i must be below the array's item count. A result of 0 is
// no valid entry offset and callers treat it as damage.
uint64_t array_item(JournalFile *f, Object *array, uint64_t i) {
        if (journal_file_compact(f)) {
                uint32_t v;
                memcpy(&v, array->entry_array.items + 4 * i, sizeof(v));
                return le32toh(v);
        }
        uint64_t v;
        memcpy(&v, array->entry_array.items + 8 * i, sizeof(v));
        return le64toh(v);
}

// The array before a in the chain starting at first: 1 and its offset, 0 when a is the first. Arrays
// link forward only, so this walks from the start; a walk longer than the file has arrays is a loop.
int find_previous_array(JournalFile *f, uint64_t first, uint64_t a, uint64_t *ret) {
        if (first == a)
                return 0;
        if (first == 0)
                return -EBADMSG;
        // The header's array count bounds the walk, so a corrupt link that points backwards ends
        // in -EBADMSG instead of an endless loop.
        uint64_t limit = le64toh(f->header->n_entry_arrays), q = first;
        for (uint64_t steps = 0; steps <= limit; steps++) {
                Object *o = nullptr;
                if (int r = journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, q, &o); r < 0)
                        return r;
                uint64_t next = le64toh(o->entry_array.next_entry_array_offset);
                if (next == a) {
                        *ret = q;
                        return 1;
                }
                // The chain ended without reaching a, so a does not belong to it.
                if (next == 0)
                        return -EBADMSG;
                q = next;
        }
        return -EBADMSG;
}

// Steps back from array *a to the last item of its predecessor: 1 with *array, *k, *t and *i updated,
// 0 when there is none.
int step_to_previous_array(JournalFile *f, uint64_t first, uint64_t *a, Object **array, uint64_t *k, uint64_t *t,
                           uint64_t *i) {
        uint64_t q = 0;
        int r = find_previous_array(f, first, *a, &q);
        if (r <= 0)
                return r;
        Object *o = nullptr;
        if (r = journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, q, &o); r < 0)
                return r;
        uint64_t n = journal_file_entry_array_n_items(f, o);
        // *t counts the items in the arrays before *a, so it must cover the predecessor's n items.
        // Checking this first keeps the subtraction from wrapping, and the caller's variables stay
        // untouched on failure. With arrays of 4 and 8 items and *a the second, *t goes from 4 to
        // 0 and *i becomes 3.
        if (n == 0 || n > *t)
                return -EBADMSG;
        *a = q;
        *array = o;
        *k = n;
        *t -= n;
        *i = n - 1;
        return 1;
}

// Shared body of the tests that must read the entry to get at their key. TEST_LEFT means that the
// entry lies left of the needle, TEST_RIGHT that it lies right of it.
int compare_key(JournalFile *f, uint64_t p, uint64_t needle, uint64_t EntryObject::*key) {
        Object *o = nullptr;
        if (int r = journal_file_move_to_object(f, OBJECT_ENTRY, p, &o); r < 0)
                return r;
        uint64_t v = le64toh(o->entry.*key);
        return v == needle ? TEST_FOUND : v < needle ? TEST_LEFT : TEST_RIGHT;
}

// Finds the data object that links a boot's entries by building its field text, "_BOOT_ID="
// followed by the ID. The result of the lookup is passed on, and callers take 0 to mean that the
// file has no such boot.
int boot_data_object(JournalFile *f, vx_id128_t boot_id, Object **ret) {
        char t[sizeof("_BOOT_ID=") - 1 + VX_ID128_STRING_MAX] = "_BOOT_ID=";
        vx_id128_to_string(boot_id, t + strlen("_BOOT_ID="));
        // The length passed leaves out the terminating NUL, which is not part of the field.
        return journal_file_find_data_object(f, t, strlen(t), ret, nullptr);
}

int check_data(Object *d) {
        return d && d->object.type == OBJECT_DATA ? 0 : -EINVAL;
}

// Has to be tested for before any arithmetic, since adding 1 to it wraps to 0.
constexpr uint64_t NO_INDEX = UINT64_MAX;

// Outcomes of bisect_array() besides 0 and negative errnos, hence positive.
enum : int {
        BISECT_FOUND = 1,    // at *ret_index of this array
        BISECT_PREVIOUS = 2, // the last item of the previous array
        BISECT_BEYOND = 3,   // everything in this array lies left of the needle
};

// Bisects the first m items of one array; last_index, when known, is where the previous search of the
// chain ended. Returns 0 when the chain has no answer, or a negative errno.
int bisect_array(JournalFile *f, Object *array, uint64_t m, uint64_t needle, JournalEntryTest test, Direction direction,
                 uint64_t last_index, uint64_t *ret_index) {
        if (m == 0)
                return 0;
        // step() lowers m when it meets a damaged item; m0 keeps the original count so that such a
        // cut can be noticed at the end.
        uint64_t m0 = m, left = 0, right = m - 1;
        // The step's result, with a jump to the previous array as BISECT_PREVIOUS.
        auto step = [&](uint64_t at) {
                int q = generic_array_bisect_step(f, array, at, needle, test, direction, &m, &left, &right);
                // TEST_GOTO_PREVIOUS is disguised as a negative value so that one r < 0 check
                // covers both errors and this early exit. stop() turns it back.
                return q == TEST_GOTO_PREVIOUS ? -ENOTRECOVERABLE : q;
        };
        auto stop = [](int q) { return q == -ENOTRECOVERABLE ? BISECT_PREVIOUS : q; };
        int r;

        // Going up, an array whose first item is already above the needle holds no answer, so that
        // is settled before anything else. With a single item the next step tests the same one.
        if (direction == DIRECTION_UP && m > 1)
                if (r = step(0); r < 0)
                        return stop(r);
        if (r = step(right); r < 0)
                return stop(r);
        // The last item does not lie past the needle, so the search has to go on in the next
        // array, if there is one. Going up this includes a last item equal to the needle, as the
        // next array may start with another equal one.
        if (r != TEST_RIGHT)
                return BISECT_BEYOND;

        // Look near the last result first: repeated searches tend to land close by.
        if (last_index != NO_INDEX) {
                // With 100 items, last_index 40 and the answer again at 40 going down, the probe
                // at 39 moves left to 40 and the one at 41 moves right to 41. One more probe then
                // settles it. The strict bounds keep the probes inside the open range, which also
                // covers an index that no longer fits.
                if (last_index > 0 && left < last_index - 1 && last_index - 1 < right)
                        if (r = step(last_index - 1); r < 0)
                                return stop(r);
                if (left < last_index + 1 && last_index + 1 < right)
                        if (r = step(last_index + 1); r < 0)
                                return stop(r);
        }
        // Going up, step() may set left to the probed index, so the middle must round up. With
        // left 3 and right 4, rounding down would probe 3 again and again. Going down, right is
        // set to the probe and rounding down makes progress.
        uint64_t u = direction == DIRECTION_UP ? 1 : 0;
        while (left != right) {
                if (r = step(left + (right - left + u) / 2); r < 0)
                        return stop(r);
                if (r == TEST_GOTO_NEXT)
                        return 0; // cut short at damaged entries
        }
        // A cut assumed the damaged items pass: check the survivor.
        if (direction == DIRECTION_DOWN && m != m0) {
                if (r = step(left); r < 0)
                        return r == -ENOTRECOVERABLE ? 0 : r;
                if (r == TEST_GOTO_NEXT)
                        return 0;
        }
        *ret_index = left;
        return BISECT_FOUND;
}

} // namespace

extern "C" {

// Compares offsets alone without reading the entry, so the file is not needed and damage inside
// the entry goes unnoticed here.
int test_object_offset(JournalFile *, uint64_t p, uint64_t needle) {
        if (p == 0)
                return -EBADMSG;
        return p == needle ? TEST_FOUND : p < needle ? TEST_LEFT : TEST_RIGHT;
}

int test_object_seqnum(JournalFile *f, uint64_t p, uint64_t needle) {
        return compare_key(f, p, needle, &EntryObject::seqnum);
}

int test_object_realtime(JournalFile *f, uint64_t p, uint64_t needle) {
        return compare_key(f, p, needle, &EntryObject::realtime);
}

int test_object_monotonic(JournalFile *f, uint64_t p, uint64_t needle) {
        return compare_key(f, p, needle, &EntryObject::monotonic);
}

// Records where a search in the chain starting at first ended: the array, its first item, the
// number of items before it and the index within it. An existing record ci is updated in place,
// otherwise one is added. Failing to add one is ignored, since only a shortcut is lost.
void chain_cache_put(OrderedHashmap *h, ChainCacheRecord *ci, uint64_t first, uint64_t array, uint64_t begin,
                     uint64_t total, uint64_t last_index) {
        if (!ci) {
                // The first array needs no shortcut.
                if (array == first)
                        return;
                // A full cache gives up its first record, whose memory is reused for the new one,
                // so the cache stays at CHAIN_CACHE_MAX records.
                if (ordered_hashmap_size(h) >= CHAIN_CACHE_MAX)
                        ci = static_cast<ChainCacheRecord *>(ordered_hashmap_steal_first(h));
                else
                        ci = malloc_array<ChainCacheRecord>(1);
                if (!ci)
                        return;
                // The map's key points into the record itself, so first must be set before the
                // insertion and must not change while the record is in the map.
                ci->first = first;
                if (ordered_hashmap_put(h, &ci->first, ci) < 0) {
                        free(ci);
                        return;
                }
        }
        ci->array = array;
        ci->begin = begin;
        ci->total = total;
        ci->last_index = last_index;
}

// Fetches item i of a chain, counted from 0 across its arrays. Damaged entries are skipped in the
// given direction, so the result may be a neighbour of i. Returns 1 when an entry was found, 0
// when there is none, or a negative errno.
int generic_array_get(JournalFile *f, uint64_t first, uint64_t i, Direction direction, Object **ret_object,
                      uint64_t *ret_offset) {
        // Kept in step throughout: a is the offset of the current array, k its item count, t the
        // number of items in the arrays before it, and i an index within it.
        uint64_t a = first, t = 0, k = 0;
        Object *array = nullptr;
        int r;

        auto *ci = static_cast<ChainCacheRecord *>(ordered_hashmap_get(f->chain_cache, &first));
        // Starting at the cached array makes i relative to it: with 4 items before it, item 6 of
        // the chain is its item 2.
        if (ci && ci->total < i) {
                a = ci->array;
                i -= ci->total;
                t = ci->total;
        }

        for (;;) {
                r = journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &array);
                if (is_damage(r)) {
                        // The link to the rest of the chain is inside the damaged array, so going
                        // down ends here. Going up continues with the last item of the array
                        // before it.
                        if (direction == DIRECTION_DOWN)
                                return 0;
                        if (r = step_to_previous_array(f, first, &a, &array, &k, &t, &i); r <= 0)
                                return r;
                        break;
                }
                if (r < 0)
                        return r;
                k = journal_file_entry_array_n_items(f, array);
                if (k == 0)
                        return 0;
                if (i < k)
                        break;
                i -= k;
                t += k;
                a = le64toh(array->entry_array.next_entry_array_offset);
                if (a == 0)
                        return 0;
        }

        for (;;) {
                uint64_t p = array_item(f, array, i);
                Object *o = nullptr;
                r = p == 0 ? -EBADMSG : journal_file_move_to_object(f, OBJECT_ENTRY, p, &o);
                if (r >= 0) {
                        // The first item may be 0 here, which is why generic_array_bisect() checks
                        // begin before it uses a record.
                        chain_cache_put(f->chain_cache, ci, first, a, array_item(f, array, 0), t, i);
                        if (ret_object)
                                *ret_object = o;
                        if (ret_offset)
                                *ret_offset = p;
                        return 1;
                }
                if (!is_damage(r))
                        return r;
                log_debug("Entry item %" PRIu64 " is bad, skipping over it.", i);

                if (direction == DIRECTION_DOWN) {
                        if (++i < k)
                                continue;
                        a = le64toh(array->entry_array.next_entry_array_offset);
                        if (a == 0)
                                return 0;
                        r = journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &array);
                        if (is_damage(r))
                                return 0;
                        if (r < 0)
                                return r;
                        // t must grow by the old array's count before k is overwritten with the
                        // new one's.
                        t += k;
                        k = journal_file_entry_array_n_items(f, array);
                        if (k == 0)
                                return 0;
                        i = 0;
                } else if (i > 0)
                        i--;
                else if (r = step_to_previous_array(f, first, &a, &array, &k, &t, &i); r <= 0)
                        return r;
        }
}

// Tests item i and narrows [*left, *right] around the answer: going down the first item at or
// above the needle, going up the last one at or below it. Returns the side on which the answer
// lies, TEST_GOTO_PREVIOUS or TEST_GOTO_NEXT when it is outside this array, or a negative errno.
int generic_array_bisect_step(JournalFile *f, Object *array, uint64_t i, uint64_t needle, JournalEntryTest test,
                              Direction direction, uint64_t *m, uint64_t *left, uint64_t *right) {
        uint64_t p = array_item(f, array, i);
        int r = p == 0 ? -EBADMSG : test(f, p, needle);
        if (is_damage(r)) {
                log_debug("Encountered invalid entry while bisecting, cutting algorithm short.");
                // A damaged item at the left edge leaves nothing usable before it in the range.
                // Further right, the item and everything after it are dropped and the search goes
                // on as if it were above the needle.
                if (i == *left)
                        return TEST_GOTO_PREVIOUS;
                *m = i;
                *right = i - 1;
                return TEST_RIGHT;
        }
        if (r < 0)
                return r;
        // A match only moves a bound, so that runs of equal keys resolve to their edge. For 10,
        // 20, 20, 30 and needle 20, going down ends at index 1 and going up at index 2.
        if (r == TEST_FOUND)
                r = direction == DIRECTION_DOWN ? TEST_RIGHT : TEST_LEFT;

        if (r == TEST_RIGHT) {
                // Going down, an item at or past the needle is still a candidate and stays in the
                // range. Going up, it is too large and is excluded, and if it is item 0 only an
                // earlier array can hold the answer.
                if (direction == DIRECTION_DOWN)
                        *right = i;
                else if (i == 0)
                        return TEST_GOTO_PREVIOUS;
                else
                        *right = i - 1;
                return TEST_RIGHT;
        }
        if (direction == DIRECTION_DOWN) {
                // Even the last usable item is below the needle, so the answer can only be in a
                // later array.
                if (i == *m - 1)
                        return TEST_GOTO_NEXT;
                *left = i + 1;
        } else
                *left = i;
        return TEST_LEFT;
}

// Bisects a whole chain of n items: arrays are walked in order until one can hold the answer, and
// bisect_array() searches that one. Keys must ascend along the chain. *ret_idx is the index
// counted over the whole chain, in the form generic_array_get() takes.
int generic_array_bisect(JournalFile *f, uint64_t first, uint64_t n, uint64_t needle, JournalEntryTest test,
                         Direction direction, Object **ret_object, uint64_t *ret_offset, uint64_t *ret_idx) {
        uint64_t a = first, t = 0, last_index = NO_INDEX, i = 0;
        Object *array = nullptr;
        int r;

        if (n == 0)
                return 0;

        auto *ci = static_cast<ChainCacheRecord *>(ordered_hashmap_get(f->chain_cache, &first));
        // Requiring total < n keeps n from wrapping when the items before the cached array are
        // subtracted.
        if (ci && ci->total < n && ci->begin != 0) {
                r = test(f, ci->begin, needle);
                if (is_damage(r))
                        log_debug_errno(r, "Cached entry is corrupted, ignoring: %m");
                else if (r < 0)
                        return r;
                else if (r == TEST_LEFT) {
                        a = ci->array;
                        n -= ci->total;
                        t = ci->total;
                        last_index = ci->last_index;
                }
        }

        for (;;) {
                if (r = journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &array); r < 0)
                        return r;
                uint64_t k = journal_file_entry_array_n_items(f, array);
                // An array may have room for more items than are in use, so the search is limited
                // to the n that remain.
                r = bisect_array(f, array, std::min(k, n), needle, test, direction, last_index, &i);
                if (r != BISECT_BEYOND)
                        break;
                if (k >= n) {
                        // The chain's last array: everything in it is below the needle.
                        if (direction == DIRECTION_DOWN)
                                return 0;
                        // Going up, everything in the chain is at or below the needle, so its very
                        // last item is the answer.
                        i = n - 1;
                        r = BISECT_FOUND;
                        break;
                }
                // The remembered index applies to the cached array only.
                last_index = NO_INDEX;
                t += k;
                n -= k;
                a = le64toh(array->entry_array.next_entry_array_offset);
                if (a == 0)
                        return 0;
        }
        if (r <= 0)
                return r;
        // Going up with arrays 10, 20, 30, 40 and 50, 60 and needle 45, the first array lies
        // wholly below the needle and the second starts above it. The answer is then the last item
        // of the first, index 3. Going down, this outcome arises only from damage.
        if (r == BISECT_PREVIOUS) {
                if (direction == DIRECTION_DOWN || t == 0)
                        return 0;
                uint64_t k = 0;
                if (r = step_to_previous_array(f, first, &a, &array, &k, &t, &i); r <= 0)
                        return r;
        }

        uint64_t begin = array_item(f, array, 0);
        if (begin == 0)
                return -EBADMSG;
        chain_cache_put(f->chain_cache, ci, first, a, begin, t, i);
        uint64_t p = array_item(f, array, i);
        if (p == 0)
                return -EBADMSG;
        if (ret_object)
                if (r = journal_file_move_to_object(f, OBJECT_ENTRY, p, ret_object); r < 0)
                        return r;
        if (ret_offset)
                *ret_offset = p;
        if (ret_idx)
                *ret_idx = t + i;
        return 1;
}

// A data object keeps its first entry inline in entry_offset and the other n - 1 in a chain, so
// the inline one is tested separately as the lowest. With 10 inline, 20 and 30 in the chain and
// needle 15, going down gives 20. Going up finds nothing in the chain and falls back to 10.
int generic_array_bisect_for_data(JournalFile *f, Object *d, uint64_t needle, JournalEntryTest test,
                                  Direction direction, Object **ret_object, uint64_t *ret_offset) {
        uint64_t n = le64toh(d->data.n_entries), extra = le64toh(d->data.entry_offset),
                 first = le64toh(d->data.entry_array_offset);
        if (n == 0)
                return 0;

        int r = test(f, extra, needle);
        if (r < 0)
                return r;
        if (direction == DIRECTION_DOWN) {
                if (r != TEST_FOUND && r != TEST_RIGHT)
                        return generic_array_bisect(f, first, n - 1, needle, test, direction, ret_object, ret_offset,
                                                    nullptr);
        } else {
                // The lowest entry is already above the needle, so nothing can be at or below it.
                if (r == TEST_RIGHT)
                        return 0;
                r = generic_array_bisect(f, first, n - 1, needle, test, direction, ret_object, ret_offset, nullptr);
                if (r != 0)
                        return r;
        }

        if (ret_object)
                if (r = journal_file_move_to_object(f, OBJECT_ENTRY, extra, ret_object); r < 0)
                        return r;
        if (ret_offset)
                *ret_offset = extra;
        return 1;
}

int journal_file_move_to_entry_by_offset(JournalFile *f, uint64_t offset, Direction direction, Object **ret_object,
                                         uint64_t *ret_offset) {
        return generic_array_bisect(f, le64toh(f->header->entry_array_offset), le64toh(f->header->n_entries), offset,
                                    test_object_offset, direction, ret_object, ret_offset, nullptr);
}

int journal_file_move_to_entry_by_seqnum(JournalFile *f, uint64_t seqnum, Direction direction, Object **ret_object,
                                         uint64_t *ret_offset) {
        return generic_array_bisect(f, le64toh(f->header->entry_array_offset), le64toh(f->header->n_entries), seqnum,
                                    test_object_seqnum, direction, ret_object, ret_offset, nullptr);
}

// Bisection relies on realtime ascending along the file's entries; where the clock was set back,
// the result need not be the nearest entry.
int journal_file_move_to_entry_by_realtime(JournalFile *f, uint64_t realtime, Direction direction, Object **ret_object,
                                           uint64_t *ret_offset) {
        return generic_array_bisect(f, le64toh(f->header->entry_array_offset), le64toh(f->header->n_entries), realtime,
                                    test_object_realtime, direction, ret_object, ret_offset, nullptr);
}

// Monotonic times compare only within one boot, so the search runs over the entries linked from
// that boot's data object instead of the whole file. Returns 0 if the boot does not occur here.
int journal_file_move_to_entry_by_monotonic(JournalFile *f, vx_id128_t boot_id, uint64_t monotonic, Direction direction,
                                            Object **ret_object, uint64_t *ret_offset) {
        Object *b = nullptr;
        int r = boot_data_object(f, boot_id, &b);
        if (r <= 0)
                return r;
        return generic_array_bisect_for_data(f, b, monotonic, test_object_monotonic, direction, ret_object, ret_offset);
}

int journal_file_move_to_entry_by_offset_for_data(JournalFile *f, Object *d, uint64_t offset, Direction direction,
                                                  Object **ret_object, uint64_t *ret_offset) {
        if (int r = check_data(d); r < 0)
                return r;
        return generic_array_bisect_for_data(f, d, offset, test_object_offset, direction, ret_object, ret_offset);
}

int journal_file_move_to_entry_by_seqnum_for_data(JournalFile *f, Object *d, uint64_t seqnum, Direction direction,
                                                  Object **ret_object, uint64_t *ret_offset) {
        if (int r = check_data(d); r < 0)
                return r;
        return generic_array_bisect_for_data(f, d, seqnum, test_object_seqnum, direction, ret_object, ret_offset);
}

int journal_file_move_to_entry_by_realtime_for_data(JournalFile *f, Object *d, uint64_t realtime, Direction direction,
                                                    Object **ret_object, uint64_t *ret_offset) {
        if (int r = check_data(d); r < 0)
                return r;
        return generic_array_bisect_for_data(f, d, realtime, test_object_realtime, direction, ret_object, ret_offset);
}

// Finds the nearest entry that belongs both to d and to the given boot. The monotonic time is used
// only for the starting point in the boot's chain; from there on, offsets are compared, which both
// chains share.
int journal_file_move_to_entry_by_monotonic_for_data(JournalFile *f, Object *d, vx_id128_t boot_id, uint64_t monotonic,
                                                     Direction direction, Object **ret_object, uint64_t *ret_offset) {
        int r = check_data(d);
        if (r < 0)
                return r;
        // Other data objects are read meanwhile.
        if (r = journal_file_pin_object(f, d); r < 0)
                return r;
        Object *b = nullptr;
        if (r = boot_data_object(f, boot_id, &b); r <= 0)
                return r;

        uint64_t z = 0, p = 0;
        if (r = generic_array_bisect_for_data(f, b, monotonic, test_object_monotonic, direction, nullptr, &z); r <= 0)
                return r;
        // Alternate between the two chains until both agree on an entry.
        for (;;) {
                // Each lookup moves only in the search direction, so no common entry is passed
                // over. Going down with boot entries 100, 200, 300 and data entries 150, 300, the
                // offsets visited are 100, 150, 200, 300, and then both chains agree on 300. If
                // either chain runs out, the result is 0.
                if (r = journal_file_move_to_entry_by_offset_for_data(f, d, z, direction, nullptr, &p); r <= 0)
                        return r;
                if (p == z)
                        break;
                if (r = journal_file_move_to_entry_by_offset_for_data(f, b, p, direction, nullptr, &z); r <= 0)
                        return r;
                if (p == z)
                        break;
        }
        if (ret_object)
                if (r = journal_file_move_to_object(f, OBJECT_ENTRY, z, ret_object); r < 0)
                        return r;
        if (ret_offset)
                *ret_offset = z;
        return 1;
}

// The first entry of d going down, the last one going up. If that entry is damaged, the search
// moves on to the next readable one, crossing between the inline entry and the chain as needed.
int journal_file_move_to_entry_for_data(JournalFile *f, Object *d, Direction direction, Object **ret_object,
                                        uint64_t *ret_offset) {
        int r = check_data(d);
        if (r < 0)
                return r;
        uint64_t n = le64toh(d->data.n_entries), extra = le64toh(d->data.entry_offset),
                 first = le64toh(d->data.entry_array_offset);
        if (n == 0)
                return 0;

        // Sets the outputs only once the inline entry has been read successfully.
        auto take_extra = [&]() {
                Object *o = nullptr;
                int q = journal_file_move_to_object(f, OBJECT_ENTRY, extra, &o);
                if (q < 0)
                        return q;
                if (ret_object)
                        *ret_object = o;
                if (ret_offset)
                        *ret_offset = extra;
                return 1;
        };

        if (direction == DIRECTION_DOWN) {
                if (extra != 0) {
                        r = take_extra();
                        // A damaged inline entry is passed over only if the chain has more to
                        // offer; with a single entry the error is returned.
                        if (r >= 0 || !is_damage(r) || n == 1)
                                return r;
                }
                if (n > 1)
                        return generic_array_get(f, first, 0, DIRECTION_DOWN, ret_object, ret_offset);
                return 0;
        }

        r = 0;
        if (n > 1) {
                // The chain holds n - 1 entries, so its last index is n - 2: for 5 entries, 4 are
                // in the chain and the last is at index 3.
                r = generic_array_get(f, first, n - 2, DIRECTION_UP, ret_object, ret_offset);
                if (r > 0 || (r < 0 && !is_damage(r)))
                        return r;
        }
        if (extra != 0)
                return take_extra();
        // Without an inline entry, the chain's own outcome stands, be it 0 or a damage error.
        return r;
}

// Steps from the entry at offset p to its neighbour in the given direction; p == 0 starts at the
// head going down or at the tail going up. Returns 0 past either end.
int journal_file_next_entry(JournalFile *f, uint64_t p, Direction direction, Object **ret_object,
                            uint64_t *ret_offset) {
        uint64_t n = le64toh(f->header->n_entries), first = le64toh(f->header->entry_array_offset);
        if (n == 0)
                return 0;
        if (p == 0)
                return generic_array_get(f, first, direction == DIRECTION_DOWN ? 0 : n - 1, direction, ret_object,
                                         ret_offset);

        uint64_t q = 0, i = 0;
        int r = generic_array_bisect(f, first, n, p, test_object_offset, direction, nullptr, &q, &i);
        if (r <= 0)
                return r;
        // Step on only if p itself was found. With entries at 100, 200 and 300 going down, p = 200
        // is found at index 1 and leads to index 2. For p = 150 the bisection already lands on
        // 200, and stepping again would skip it.
        if (q == p) {
                if (direction == DIRECTION_DOWN) {
                        if (i == n - 1)
                                return 0;
                        i++;
                } else {
                        if (i == 0)
                                return 0;
                        i--;
                }
        }

        Object *o = nullptr;
        if (r = generic_array_get(f, first, i, direction, &o, &q); r <= 0)
                return r;
        // The new offset must lie strictly beyond p, otherwise a caller iterating over a corrupt
        // chain could go round in circles.
        if (q == 0 || (direction == DIRECTION_DOWN ? q <= p : q >= p))
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "%s: entry array not properly ordered at entry index %" PRIu64, f->path, i);
        if (ret_object)
                *ret_object = o;
        if (ret_offset)
                *ret_offset = q;
        return 1;
}

// Reads the range straight from the header. A requested bound that is 0 gives -ENOENT, and nothing
// is written until both have been checked.
int journal_file_get_cutoff_realtime_usec(JournalFile *f, usec_t *ret_from, usec_t *ret_to) {
        if (!ret_from && !ret_to)
                return -EINVAL;
        usec_t from = le64toh(f->header->head_entry_realtime), to = le64toh(f->header->tail_entry_realtime);
        if ((ret_from && from == 0) || (ret_to && to == 0))
                return -ENOENT;
        if (ret_from)
                *ret_from = from;
        if (ret_to)
                *ret_to = to;
        return 1;
}

// Takes the range from the first and last entries linked from the boot's data object. Returns 0 if
// the boot has no entries here; the outputs count only when 1 is returned.
int journal_file_get_cutoff_monotonic_usec(JournalFile *f, vx_id128_t boot_id, usec_t *ret_from, usec_t *ret_to) {
        if (!ret_from && !ret_to)
                return -EINVAL;
        Object *d = nullptr;
        int r = boot_data_object(f, boot_id, &d);
        if (r <= 0)
                return r;
        if (le64toh(d->data.n_entries) == 0)
                return 0;

        if (ret_from) {
                Object *o = nullptr;
                if (r = journal_file_move_to_object(f, OBJECT_ENTRY, le64toh(d->data.entry_offset), &o); r < 0)
                        return r;
                *ret_from = le64toh(o->entry.monotonic);
        }
        if (ret_to) {
                Object *o = nullptr;
                if (r = journal_file_move_to_entry_for_data(f, d, DIRECTION_UP, &o, nullptr); r <= 0)
                        return r;
                *ret_to = le64toh(o->entry.monotonic);
        }
        return 1;
}

// Copies the entry's keys in host byte order, so the position can be compared later without
// reading the object again. o must be the entry at offset.
void journal_file_save_location(JournalFile *f, Object *o, uint64_t offset) {
        f->location_type = LOCATION_SEEK;
        f->current_offset = offset;
        f->current_seqnum = le64toh(o->entry.seqnum);
        f->current_realtime = le64toh(o->entry.realtime);
        f->current_monotonic = le64toh(o->entry.monotonic);
        f->current_boot_id = o->entry.boot_id;
        f->current_xor_hash = le64toh(o->entry.xor_hash);
}

// Also forgets the last direction, which saving a location leaves alone.
void journal_file_reset_location(JournalFile *f) {
        f->location_type = LOCATION_HEAD;
        f->current_offset = 0;
        f->current_seqnum = 0;
        f->current_realtime = 0;
        f->current_monotonic = 0;
        f->current_boot_id = {};
        f->current_xor_hash = 0;
        f->last_direction = _DIRECTION_INVALID;
}

} // extern "C"
