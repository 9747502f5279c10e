// The reader's iteration: stepping through the entries of all files as one sequence in either
// direction, the order between files, seeking to the head, the tail, a time or a cursor, the cursor
// text, and the current entry's sequence number and timestamps.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "id128-util.h"
#include "journal-reader.h"
#include "log.h"
#include "string-util.h"
#include "time-util.h"

namespace {

// Timestamps an entry may carry, as the writer accepts them.
constexpr uint64_t TIMESTAMP_LIMIT = UINT64_C(1) << 55;

// Without a match tree the two search helpers below read the file's entries directly; with one,
// every search goes through the tree rooted at level0.
bool has_matches(vx_journal *j) {
        return j->level0 != nullptr;
}

// Comparing instead of subtracting matters because the values are 64-bit unsigned: 1 - 2 would
// wrap to a huge positive number, while this gives -1.
template <class T>
int cmp(T a, T b) {
        return a < b ? -1 : a > b ? 1 : 0;
}

// Moves on from the file's current_offset, which must therefore be a real entry offset and not 0.
// Callers check that, or have just saved a location.
int next_with_matches(vx_journal *j, JournalFile *f, Direction direction, Object **ret, uint64_t *ret_offset) {
        if (!has_matches(j))
                return journal_file_next_entry(f, f->current_offset, direction, ret, ret_offset);
        // The match search is given an offset one byte past the current entry in the search
        // direction, so that the entry itself is not found again. From offset 4096 it starts at
        // 4097 going down and at 4095 going up.
        uint64_t after = direction == DIRECTION_DOWN ? f->current_offset + 1 : f->current_offset - 1;
        return next_for_match(j, j->level0, f, after, direction, ret, ret_offset);
}

// Finds the first candidate in one file from j->current_location, for a file that has no usable
// position of its own in this direction. The most exact key comes first: sequence number, then
// monotonic time within the boot, then realtime. Returns 1 with the entry, 0 if the file has
// nothing that way, or a negative errno.
int find_location_with_matches(vx_journal *j, JournalFile *f, Direction direction, Object **ret, uint64_t *ret_offset) {
        if (has_matches(j))
                return find_location_for_match(j, j->level0, f, direction, ret, ret_offset);

        const JournalLocation *l = &j->current_location;
        // Offset 0 stands for "no position yet", so the search starts at the file's first entry
        // going down and at its last going up. Before the head and after the tail there is
        // nothing, hence 0 for the opposite direction.
        if (l->type == LOCATION_HEAD)
                return direction == DIRECTION_DOWN ? journal_file_next_entry(f, 0, direction, ret, ret_offset) : 0;
        if (l->type == LOCATION_TAIL)
                return direction == DIRECTION_UP ? journal_file_next_entry(f, 0, direction, ret, ret_offset) : 0;
        // Sequence numbers can be compared only under the same seqnum_id. When the ids match this
        // answer is final, even if it is 0, and the timestamps are not tried.
        if (l->seqnum_set && vx_id128_equal(l->seqnum_id, f->header->seqnum_id))
                return journal_file_move_to_entry_by_seqnum(f, l->seqnum, direction, ret, ret_offset);
        if (l->monotonic_set) {
                int r = journal_file_move_to_entry_by_monotonic(f, l->boot_id, l->monotonic, direction, ret,
                                                                ret_offset);
                // Both a hit and an error end the search here. A 0 falls through to realtime, or
                // to the edge of the boot if no realtime is set.
                if (r != 0)
                        return r;
        }
        if (l->realtime_set)
                return journal_file_move_to_entry_by_realtime(f, l->realtime, direction, ret, ret_offset);
        if (l->monotonic_set) {
                // The boot has nothing here in the direction: go on next to its boundary.
                uint64_t boundary = 0;
                // The search runs against the reading direction to find the edge of the boot.
                // Going down, it looks up from UINT64_MAX to reach the boot's last entry, and the
                // step after that gives the first entry beyond the boot. A file without this boot
                // yields 0.
                int r = journal_file_move_to_entry_by_monotonic(
                        f, l->boot_id, direction == DIRECTION_DOWN ? UINT64_MAX : 0,
                        direction == DIRECTION_DOWN ? DIRECTION_UP : DIRECTION_DOWN, nullptr, &boundary);
                if (r <= 0)
                        return r;
                return journal_file_next_entry(f, boundary, direction, ret, ret_offset);
        }
        // Reached when no key applies to this file, for example with a cursor that held only "s"
        // and "i" while the file has another seqnum_id. The whole file is then a candidate, from
        // its near end.
        return journal_file_next_entry(f, 0, direction, ret, ret_offset);
}

// The current entry, mapped.
int current_entry(vx_journal *j, JournalFile **ret_file, Object **ret) {
        JournalFile *f = j->current_file;
        // After a seek and before the first successful step no file is current, so the getters
        // fail with -EADDRNOTAVAIL.
        if (!f || f->current_offset == 0)
                return -EADDRNOTAVAIL;
        // The entry is looked up by offset on each call rather than kept as a pointer in the
        // reader. The caller's ret_file is written only once this has succeeded.
        if (int r = journal_file_move_to_object(f, OBJECT_ENTRY, f->current_offset, ret); r < 0)
                return r;
        *ret_file = f;
        return 0;
}

// One cursor field "k=value": its key and value, or -EINVAL.
int cursor_field(const char *word, char *ret_key, const char **ret_value) {
        // A key is exactly one character, so "s=" passes with an empty value, while an empty word,
        // "s" and "seq=1" are refused.
        if (strlen(word) < 2 || word[1] != '=')
                return -EINVAL;
        *ret_key = word[0];
        *ret_value = word + 2;
        return 0;
}

// Reads the hexadecimal form that vx_journal_get_cursor writes: "1f" becomes 31. The result is
// stored only on success.
int cursor_number(const char *s, uint64_t *ret) {
        unsigned long long v;
        int n = 0;
        if (sscanf(s, "%llx%n", &v, &n) != 1 || n <= 0)
                return -EINVAL;
        *ret = v;
        return 0;
}

} // namespace

extern "C" {

// Drops the reader's position and that of every file. Without the reset of the files,
// next_beyond_location could go on from an old offset or reuse an old candidate instead of
// searching from the new target. It leaves current_location alone, so the seek functions set that
// right after.
void detach_location(vx_journal *j) {
        j->current_file = nullptr;
        j->current_field = 0;
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files))
                journal_file_reset_location(f);
}

// Makes the chosen entry the current one. All keys are copied out of the entry, so later steps can
// compare other files with it, and search again after a change of direction, without the entry
// being mapped.
void set_location(vx_journal *j, JournalFile *f, Object *o) {
        j->current_location = JournalLocation{
                .type = LOCATION_DISCRETE,
                .seqnum_set = true,
                .realtime_set = true,
                .monotonic_set = true,
                .xor_hash_set = true,
                .seqnum = le64toh(o->entry.seqnum),
                .seqnum_id = f->header->seqnum_id,
                .realtime = le64toh(o->entry.realtime),
                .monotonic = le64toh(o->entry.monotonic),
                .boot_id = o->entry.boot_id,
                .xor_hash = le64toh(o->entry.xor_hash),
        };
        j->current_file = f;
        j->current_field = 0;
        // The file must hold a fresh candidate. Marking it as LOCATION_DISCRETE tells
        // next_beyond_location that this entry has been shown and that it must advance next time;
        // the other files keep LOCATION_SEEK and so their candidates.
        assert_se(f->location_type == LOCATION_SEEK);
        f->location_type = LOCATION_DISCRETE;
}

// Orders the candidates of two files: negative if af's entry comes first, positive if bf's does, 0
// for a tie. With a shared seqnum_id, 12 sorts before 15 even if the clock was set back in between
// and entry 12 has the later realtime.
int compare_locations(vx_journal *j, JournalFile *af, JournalFile *bf) {
        assert_se(af->location_type == LOCATION_SEEK);
        assert_se(bf->location_type == LOCATION_SEEK);
        bool same_seqnum_id = vx_id128_equal(af->header->seqnum_id, bf->header->seqnum_id);
        bool same_boot = vx_id128_equal(af->current_boot_id, bf->current_boot_id);

        // One entry stored in two files.
        if (same_boot && af->current_monotonic == bf->current_monotonic &&
            af->current_realtime == bf->current_realtime && af->current_xor_hash == bf->current_xor_hash &&
            same_seqnum_id && af->current_seqnum == bf->current_seqnum)
                return 0;
        if (same_seqnum_id)
                if (int r = cmp(af->current_seqnum, bf->current_seqnum); r != 0)
                        return r;
        // Monotonic time restarts with each boot, so it is compared only within one boot;
        // otherwise the order of the boots decides. If that gives 0, realtime is next and the hash
        // is the last resort.
        int r = same_boot ? cmp(af->current_monotonic, bf->current_monotonic)
                          : compare_boot_ids(j, af->current_boot_id, bf->current_boot_id);
        if (r != 0)
                return r;
        if (r = cmp(af->current_realtime, bf->current_realtime); r != 0)
                return r;
        return cmp(af->current_xor_hash, bf->current_xor_hash);
}

// Places the file's candidate relative to a location: negative before it, positive after it, 0 at
// the same spot. It uses the same order of keys as compare_locations, but leaves out those the
// location does not carry.
int compare_with_location(vx_journal *j, const JournalFile *f, const JournalLocation *l,
                          const JournalFile *current_file) {
        assert_se(f->location_type == LOCATION_SEEK);
        bool same_seqnum_id = vx_id128_equal(l->seqnum_id, f->header->seqnum_id);
        // A copy of the location's entry in another file counts as equal, and next_beyond_location
        // skips it for that reason.
        if (l->monotonic_set && vx_id128_equal(l->boot_id, f->current_boot_id) && l->realtime_set &&
            f->current_realtime == l->realtime && l->xor_hash_set && f->current_xor_hash == l->xor_hash &&
            l->seqnum_set && same_seqnum_id && f->current_seqnum == l->seqnum && f != current_file)
                return 0;
        if (l->seqnum_set && same_seqnum_id)
                if (int r = cmp(f->current_seqnum, l->seqnum); r != 0)
                        return r;
        if (l->monotonic_set) {
                int r = vx_id128_equal(f->current_boot_id, l->boot_id)
                                ? cmp(f->current_monotonic, l->monotonic)
                                : compare_boot_ids(j, f->current_boot_id, l->boot_id);
                if (r != 0)
                        return r;
        }
        if (l->realtime_set)
                if (int r = cmp(f->current_realtime, l->realtime); r != 0)
                        return r;
        if (l->xor_hash_set)
                if (int r = cmp(f->current_xor_hash, l->xor_hash); r != 0)
                        return r;
        return 0;
}

// Leaves the file with a candidate that lies beyond the current location in the given direction.
// Returns 1 if there is one, 0 if the file is exhausted that way, or a negative errno. A failure
// to read the tail timestamp does not stop the step.
int next_beyond_location(vx_journal *j, JournalFile *f, Direction direction) {
        (void) journal_file_read_tail_timestamp(j, f);
        uint64_t n = le64toh(f->header->n_entries);
        unsigned end_mark = direction == DIRECTION_DOWN ? LOCATION_TAIL : LOCATION_HEAD;
        // A file that ran out is not searched again until its entry count changes or the direction
        // turns. If it ended at 40 entries, steps return 0 here while the header says 40; at 41
        // the search goes on from the offset it kept.
        if (f->last_direction == direction && f->location_type == end_mark && n == f->last_n_entries)
                return 0;
        f->last_n_entries = n;

        Object *o = nullptr;
        uint64_t p = 0;
        // The file's own position is usable only if it was reached in the same direction. After a
        // turn, a pending candidate lies on the wrong side of the current entry, so the else
        // branch searches again from current_location.
        if (f->last_direction == direction && f->current_offset > 0) {
                // A candidate found earlier and not shown yet is still the next one.
                if (f->location_type != LOCATION_SEEK) {
                        int r = next_with_matches(j, f, direction, &o, &p);
                        if (r <= 0)
                                return r;
                        journal_file_save_location(f, o, p);
                }
        } else {
                int r = find_location_with_matches(j, f, direction, &o, &p);
                if (r <= 0) {
                        // Found nothing from a seek target: search from it again on the next step. A
                        // file left with a direction by a step whose entry failed to map starts afresh.
                        if (j->current_location.type == LOCATION_SEEK)
                                journal_file_reset_location(f);
                        else
                                f->last_direction = direction;
                        return r;
                }
                f->last_direction = direction;
                journal_file_save_location(f, o, p);
        }

        // Skip what the reader showed already, and copies of it in other files.
        while (j->current_location.type == LOCATION_DISCRETE) {
                int k = compare_with_location(j, f, &j->current_location, j->current_file);
                if ((direction == DIRECTION_DOWN && k > 0) || (direction == DIRECTION_UP && k < 0))
                        return 1;
                int r = next_with_matches(j, f, direction, &o, &p);
                if (r <= 0)
                        return r;
                journal_file_save_location(f, o, p);
        }
        return 1;
}

// Takes one step through the merged files: each file offers its nearest candidate, and the
// earliest going down, or the latest going up, becomes current. Returns 1 on a step, 0 at the end,
// or a negative errno. At the end the current entry stays as it was.
int real_journal_next(vx_journal *j, Direction direction) {
        const void **files = nullptr;
        unsigned n = 0;
        if (int r = iterated_cache_get(j->files_cache, nullptr, &files, &n); r < 0)
                return r;

        JournalFile *chosen = nullptr;
        for (unsigned i = 0; i < n; i++) {
                auto *f = static_cast<JournalFile *>(const_cast<void *>(files[i]));
                int r = next_beyond_location(j, f, direction);
                if (r < 0) {
                        // A file that cannot be read is dropped so that the others stay readable.
                        // The message comes first because it needs f->path, and f is not used
                        // after the removal. It cannot be the chosen file, since a file is chosen
                        // only after passing this check.
                        log_debug_errno(r, "Can't iterate through %s, ignoring: %m", f->path);
                        remove_file_real(j, f);
                        continue;
                }
                if (r == 0) {
                        // This end mark, together with last_n_entries, is what lets
                        // next_beyond_location pass over the file cheaply on later steps.
                        f->location_type = direction == DIRECTION_DOWN ? LOCATION_TAIL : LOCATION_HEAD;
                        continue;
                }
                if (!chosen) {
                        chosen = f;
                        continue;
                }
                // On a tie the file found first stays chosen. The other keeps its candidate, which
                // the next step recognises as a copy and skips.
                int k = compare_locations(j, f, chosen);
                if ((direction == DIRECTION_DOWN && k < 0) || (direction == DIRECTION_UP && k > 0))
                        chosen = f;
        }
        if (!chosen)
                return 0;

        Object *o = nullptr;
        // The search keeps only the offset of each candidate, so the winner is mapped here. If
        // that fails, set_location is not reached and the reader stays on its former entry.
        if (int r = journal_file_move_to_object(chosen, OBJECT_ENTRY, chosen->current_offset, &o); r < 0)
                return r;
        set_location(j, chosen, o);
        return 1;
}

// Takes up to skip steps and returns how many succeeded. A failing step returns its error instead
// of the count, although the steps before it have already moved the reader.
int real_journal_next_skip(vx_journal *j, Direction direction, uint64_t skip) {
        // The count is returned as an int, so a larger request could not be reported.
        if (skip > INT_MAX)
                return -ERANGE;
        if (skip == 0) {
                // Skipping 0 entries after a seek still takes one step, so that the reader lands
                // on an entry. If it is on one already, nothing moves. The result is 0 either way,
                // even when no entry was found.
                if (j->current_location.type != LOCATION_DISCRETE)
                        if (int r = real_journal_next(j, direction); r < 0)
                                return r;
                return 0;
        }
        for (uint64_t c = 0; c < skip; c++) {
                int r = real_journal_next(j, direction);
                if (r < 0)
                        return r;
                // With skip 10 and three entries left, the fourth step finds nothing and 3 is
                // returned; the reader stays on the last of the three.
                if (r == 0)
                        return static_cast<int>(c);
        }
        return static_cast<int>(skip);
}

int vx_journal_next(vx_journal *j) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        return real_journal_next(j, DIRECTION_DOWN);
}

int vx_journal_previous(vx_journal *j) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        return real_journal_next(j, DIRECTION_UP);
}

// After a seek to the head or tail just one direction can yield an entry, so advanced is ignored
// there. Otherwise nonzero steps down and zero steps up.
int vx_journal_step_one(vx_journal *j, int advanced) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        if (j->current_location.type == LOCATION_HEAD)
                return real_journal_next(j, DIRECTION_DOWN);
        if (j->current_location.type == LOCATION_TAIL)
                return real_journal_next(j, DIRECTION_UP);
        return real_journal_next(j, advanced ? DIRECTION_DOWN : DIRECTION_UP);
}

int vx_journal_next_skip(vx_journal *j, uint64_t skip) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        return real_journal_next_skip(j, DIRECTION_DOWN, skip);
}

int vx_journal_previous_skip(vx_journal *j, uint64_t skip) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        return real_journal_next_skip(j, DIRECTION_UP, skip);
}

// The seek functions read no entries; they only record the target. The next step does the search,
// and until then the getters have no current entry. Stepping up from the head finds nothing.
int vx_journal_seek_head(vx_journal *j) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        detach_location(j);
        j->current_location = JournalLocation{.type = LOCATION_HEAD};
        return 0;
}

int vx_journal_seek_tail(vx_journal *j) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        detach_location(j);
        j->current_location = JournalLocation{.type = LOCATION_TAIL};
        return 0;
}

// The time counts within boot_id, so both are stored together. Files with no entry of that boot at
// or beyond the time are handled in find_location_with_matches.
int vx_journal_seek_monotonic_usec(vx_journal *j, vx_id128_t boot_id, uint64_t usec) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        detach_location(j);
        j->current_location =
                JournalLocation{.type = LOCATION_SEEK, .monotonic_set = true, .monotonic = usec, .boot_id = boot_id};
        return 0;
}

int vx_journal_seek_realtime_usec(vx_journal *j, uint64_t usec) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        detach_location(j);
        j->current_location = JournalLocation{.type = LOCATION_SEEK, .realtime_set = true, .realtime = usec};
        return 0;
}

// Parses the fields in any order; if a key is repeated, the last one wins. The position changes
// only after the whole text has been accepted, so a malformed cursor leaves the reader where it
// was.
int vx_journal_seek_cursor(vx_journal *j, const char *cursor) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(!isempty(cursor), -EINVAL);

        // Separate flags are needed because 0 is a possible value for the numbers and cannot mean
        // "absent".
        bool seqnum_id_set = false, seqnum_set = false, boot_id_set = false, monotonic_set = false,
             realtime_set = false, xor_hash_set = false;
        vx_id128_t seqnum_id = {}, boot_id = {};
        uint64_t seqnum = 0, monotonic = 0, realtime = 0, xor_hash = 0;
        for (const char *p = cursor;;) {
                char *w = nullptr;
                int r = extract_first_word(&p, &w, ";", EXTRACT_EMPTY_FIELDS);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                OwnedStr word{w};
                char key;
                const char *value;
                if (r = cursor_field(word.get(), &key, &value); r < 0)
                        return r;
                switch (key) {
                case 's':
                        if (r = vx_id128_from_string(value, &seqnum_id); r < 0)
                                return r;
                        seqnum_id_set = true;
                        break;
                case 'i':
                        if (r = cursor_number(value, &seqnum); r < 0)
                                return r;
                        seqnum_set = true;
                        break;
                case 'b':
                        if (r = vx_id128_from_string(value, &boot_id); r < 0)
                                return r;
                        boot_id_set = true;
                        break;
                case 'm':
                        if (r = cursor_number(value, &monotonic); r < 0)
                                return r;
                        monotonic_set = true;
                        break;
                case 't':
                        if (r = cursor_number(value, &realtime); r < 0)
                                return r;
                        realtime_set = true;
                        break;
                case 'x':
                        if (r = cursor_number(value, &xor_hash); r < 0)
                                return r;
                        xor_hash_set = true;
                        break;
                // Unknown keys are ignored as long as they have the "k=value" form.
                default:
                        break;
                }
        }
        // A sequence number needs its id and a monotonic time needs its boot; realtime is enough
        // alone, and the hash never is. "i=5;t=5f5e100" is accepted for its realtime of 100000000,
        // and the lone "i" is not used.
        if (!(seqnum_id_set && seqnum_set) && !(boot_id_set && monotonic_set) && !realtime_set)
                return -EINVAL;

        detach_location(j);
        JournalLocation l = {.type = LOCATION_SEEK};
        if (realtime_set) {
                l.realtime_set = true;
                l.realtime = realtime;
        }
        if (seqnum_id_set && seqnum_set) {
                l.seqnum_set = true;
                l.seqnum = seqnum;
                l.seqnum_id = seqnum_id;
        }
        if (boot_id_set && monotonic_set) {
                l.monotonic_set = true;
                l.monotonic = monotonic;
                l.boot_id = boot_id;
        }
        if (xor_hash_set) {
                l.xor_hash_set = true;
                l.xor_hash = xor_hash;
        }
        j->current_location = l;
        return 0;
}

// Writes the fields that vx_journal_seek_cursor reads, with numbers in hexadecimal. The text is
// allocated by asprintf, so the caller frees it; on failure ret is left untouched.
int vx_journal_get_cursor(vx_journal *j, char **ret) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(ret, -EINVAL);
        JournalFile *f = nullptr;
        Object *o = nullptr;
        if (int r = current_entry(j, &f, &o); r < 0)
                return r;
        // Each id needs its own buffer because both strings are in use during the same asprintf
        // call.
        char sid[VX_ID128_STRING_MAX], bid[VX_ID128_STRING_MAX];
        char *s = nullptr;
        if (asprintf(&s, "s=%s;i=%" PRIx64 ";b=%s;m=%" PRIx64 ";t=%" PRIx64 ";x=%" PRIx64,
                     vx_id128_to_string(f->header->seqnum_id, sid), le64toh(o->entry.seqnum),
                     vx_id128_to_string(o->entry.boot_id, bid), le64toh(o->entry.monotonic), le64toh(o->entry.realtime),
                     le64toh(o->entry.xor_hash)) < 0)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// Returns 1 if every known field in the cursor matches the current entry, 0 at the first that
// differs, or a negative errno. Fields the cursor leaves out are not checked, so "t=..." alone
// tests just the realtime. Words after a mismatch are not parsed.
int vx_journal_test_cursor(vx_journal *j, const char *cursor) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(!isempty(cursor), -EINVAL);
        JournalFile *f = nullptr;
        Object *o = nullptr;
        if (int r = current_entry(j, &f, &o); r < 0)
                return r;

        for (const char *p = cursor;;) {
                char *w = nullptr;
                int r = extract_first_word(&p, &w, ";", EXTRACT_EMPTY_FIELDS);
                if (r < 0)
                        return r;
                if (r == 0)
                        return 1;
                OwnedStr word{w};
                char key;
                const char *value;
                if (r = cursor_field(word.get(), &key, &value); r < 0)
                        return r;
                vx_id128_t id;
                uint64_t v = 0;
                bool same = true;
                switch (key) {
                case 's':
                case 'b':
                        if (r = vx_id128_from_string(value, &id); r < 0)
                                return r;
                        same = vx_id128_equal(id, key == 's' ? f->header->seqnum_id : o->entry.boot_id);
                        break;
                case 'i':
                case 'm':
                case 't':
                case 'x': {
                        if (r = cursor_number(value, &v); r < 0)
                                return r;
                        // The value is picked as stored, in little-endian form, and converted once
                        // in the comparison below.
                        uint64_t have = key == 'i'   ? o->entry.seqnum
                                        : key == 'm' ? o->entry.monotonic
                                        : key == 't' ? o->entry.realtime
                                                     : o->entry.xor_hash;
                        same = v == le64toh(have);
                        break;
                }
                default:
                        break;
                }
                if (!same)
                        return 0;
        }
}

int vx_journal_get_realtime_usec(vx_journal *j, uint64_t *ret) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        JournalFile *f = nullptr;
        Object *o = nullptr;
        if (int r = current_entry(j, &f, &o); r < 0)
                return r;
        uint64_t t = le64toh(o->entry.realtime);
        // Realtime 0 is refused as a damaged entry, whereas the monotonic getter accepts 0. ret
        // may be null to check the timestamp without fetching it.
        if (t < 1 || t >= TIMESTAMP_LIMIT)
                return -EBADMSG;
        if (ret)
                *ret = t;
        return 0;
}

int vx_journal_get_monotonic_usec(vx_journal *j, uint64_t *ret, vx_id128_t *ret_boot_id) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        JournalFile *f = nullptr;
        Object *o = nullptr;
        if (int r = current_entry(j, &f, &o); r < 0)
                return r;
        vx_id128_t boot_id = o->entry.boot_id;
        uint64_t t = le64toh(o->entry.monotonic);
        // A monotonic time means nothing without its boot. A caller that does not ask for the boot
        // id is taken to mean the running boot, so an entry from another one gives -ESTALE.
        if (!ret_boot_id) {
                vx_id128_t now;
                if (int r = id128_get_boot(&now); r < 0)
                        return r;
                if (!vx_id128_equal(now, boot_id))
                        return -ESTALE;
        }
        if (t >= TIMESTAMP_LIMIT)
                return -EBADMSG;
        if (ret)
                *ret = t;
        if (ret_boot_id)
                *ret_boot_id = boot_id;
        return 0;
}

// Either output may be null. Numbers from two entries can be ordered only if their seqnum_id is
// the same, which is why the id is offered along with the number.
int vx_journal_get_seqnum(vx_journal *j, uint64_t *ret_seqnum, vx_id128_t *ret_seqnum_id) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        JournalFile *f = nullptr;
        Object *o = nullptr;
        if (int r = current_entry(j, &f, &o); r < 0)
                return r;
        if (ret_seqnum_id)
                *ret_seqnum_id = f->header->seqnum_id;
        if (ret_seqnum)
                *ret_seqnum = le64toh(o->entry.seqnum);
        return 0;
}

} // extern "C"
