// Seeking in one journal file: bisection by every key in both directions, the step back to a previous
// array, damaged items skipped or cut off, stepping, the entries of data objects, boots, the chain cache.
// Files come from the library's writer, with keys and damage patched into the file on disk.
#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal-writer.h"

namespace {

using vxtest::JournalFeatures;
using vxtest::NewJournal;
using vxtest::with_journal_features;

constexpr vx_id128_t BOOT_A = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr vx_id128_t BOOT_B = {{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}};
// Never written to a file in these tests; searches for it must find nothing.
constexpr vx_id128_t BOOT_NONE = {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};

struct Layout {
        const char *name;
        JournalFeatures features;
};
// Both forms are tested because array items are 4 bytes wide in compact files and 8 in regular
// ones, so offsets into an array differ. The third feature set to "0" turns compact off.
const Layout LAYOUTS[] = {{"compact", {}}, {"regular", {nullptr, nullptr, "0"}}};

// Runs the body once per layout, with the layout's name in the trace. An ASSERT inside the body
// ends that run only, not the loop.
void for_each_layout(const std::function<void()> &body) {
        for (const Layout &l : LAYOUTS) {
                SCOPED_TRACE(l.name);
                with_journal_features(l.features, body);
        }
}

// Writes through the descriptor rather than the mapping, in the file's little-endian order. A
// failed ASSERT here returns from this helper and the calling test goes on.
void patch64(JournalFile *f, uint64_t offset, uint64_t v) {
        uint64_t le = htole64(v);
        ASSERT_EQ(pwrite(f->fd, &le, sizeof(le), offset), ssize_t(sizeof(le)));
}

// Zeroes item i of the entry array at a, in the file's item width.
void zero_item(JournalFile *f, uint64_t a, uint64_t i) {
        uint64_t zero = 0;
        // Item 1 lies at bytes 4 to 7 of the items in a compact file and at bytes 8 to 15 in a
        // regular one; a wrong width would spoil a neighbour or leave half of the item.
        size_t w = journal_file_compact(f) ? 4 : 8;
        ASSERT_EQ(pwrite(f->fd, &zero, w, a + offsetof(EntryArrayObject, items) + w * i), ssize_t(w));
}

// The file's arrays in chain order, with their capacities.
std::vector<std::pair<uint64_t, uint64_t>> file_arrays(JournalFile *f, uint64_t a) {
        // Follows the next offsets until one is 0. The numbers are capacities, not items in use:
        // after six entries the result is 4 and 8.
        std::vector<std::pair<uint64_t, uint64_t>> out;
        while (a != 0) {
                Object *o = nullptr;
                EXPECT_EQ(journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &o), 0);
                if (!o)
                        break;
                out.emplace_back(a, journal_file_entry_array_n_items(f, o));
                // Read before the next move, while o still points at this array.
                a = le64toh(o->entry_array.next_entry_array_offset);
        }
        return out;
}

// The payload that marks an entry's boot; the log daemon adds it, the writer does not.
std::string boot_field(const vx_id128_t &boot) {
        // Room for the text form of the ID, which the returned string copies before the buffer
        // goes away.
        char s[VX_ID128_STRING_MAX];
        return std::string("_BOOT_ID=") + vx_id128_to_string(boot, s);
}

// n entries with realtime 10·(i+1) and monotonic 100·(i+1), in boot A, each with its own message and a
// shared payload and the boot's; their offsets.
std::vector<uint64_t> write_entries(NewJournal &j, unsigned n, const vx_id128_t &boot = BOOT_A,
                                    const std::vector<std::string> &extra = {}) {
        // Times start over at 10 and 100 in each call, so a second call with another boot writes
        // entries that are later in the file but not later in time. A failed append is reported
        // and leaves offset 0 in the result, which keeps the indexes in step.
        std::vector<uint64_t> out;
        for (unsigned i = 0; i < n; i++) {
                DualTimestamp ts = {10 * (i + 1), 100 * (i + 1)};
                std::string msg = "MESSAGE=entry " + std::to_string(i);
                std::string b = boot_field(boot);
                // Holds views, not copies, so msg and b must live until append returns. The boot
                // payload is what lets a search by monotonic time find the entries of one boot.
                std::vector<std::string_view> p = {msg, "SHARED=yes", b};
                for (const std::string &e : extra)
                        p.push_back(e);
                uint64_t off = 0;
                EXPECT_EQ(j.append(p, &ts, &boot, nullptr, nullptr, &off), 0);
                out.push_back(off);
        }
        return out;
}

// Returns 0 if the entry can't be read; entry numbers start at 1, so 0 can't pass for one.
uint64_t seqnum_at(JournalFile *f, uint64_t p) {
        Object *o = nullptr;
        EXPECT_EQ(journal_file_move_to_object(f, OBJECT_ENTRY, p, &o), 0);
        return o ? le64toh(o->entry.seqnum) : 0;
}

TEST(JournalSeek, BisectEqualKeysBothDirections) {
        for_each_layout([] {
                NewJournal j;
                JournalFile *f = j.f.get();
                std::vector<uint64_t> e = write_entries(j, 5);
                // The numbers must not decrease, or bisection would have no meaning. 5 occurs
                // twice to test equal keys, and 2, 4 and 6 are missing to test needles between
                // entries.
                const uint64_t seqnums[] = {1, 3, 5, 5, 7};
                for (size_t i = 0; i < 5; i++)
                        patch64(f, e[i] + offsetof(EntryObject, seqnum), seqnums[i]);

                // Down wants the first entry at or above the needle, up the last one at or below
                // it. For 5 these are indexes 2 and 3, the two ends of the equal run; for 4, which
                // is absent, they are 2 and 1. Nothing lies at or above 8, nor at or below 0. The
                // index means nothing where found is 0.
                struct {
                        uint64_t needle;
                        Direction direction;
                        int found;
                        uint64_t index;
                } cases[] = {
                        {5, DIRECTION_DOWN, 1, 2}, {5, DIRECTION_UP, 1, 3},   {4, DIRECTION_DOWN, 1, 2},
                        {4, DIRECTION_UP, 1, 1},   {8, DIRECTION_DOWN, 0, 0}, {8, DIRECTION_UP, 1, 4},
                        {0, DIRECTION_DOWN, 1, 0}, {0, DIRECTION_UP, 0, 0},   {7, DIRECTION_DOWN, 1, 4},
                        {1, DIRECTION_UP, 1, 0},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE("needle " + std::to_string(c.needle) + " direction " +
                                     std::to_string(c.direction));
                        // The index starts at a value that no case expects, so an output left
                        // unset would show up.
                        uint64_t off = 0, idx = UINT64_MAX;
                        Object *o = nullptr;
                        // The 5 is the number of entries in the chain. The index returned counts
                        // along the whole chain: the first array holds four items, so the entry
                        // with number 7 is index 4 although it comes first in its own array.
                        int r = generic_array_bisect(f, le64toh(f->header->entry_array_offset), 5, c.needle,
                                                     test_object_seqnum, c.direction, &o, &off, &idx);
                        ASSERT_EQ(r, c.found);
                        // After a miss the outputs are not looked at, and the public call below is
                        // tried for hits only.
                        if (r == 0)
                                continue;
                        EXPECT_EQ(idx, c.index);
                        EXPECT_EQ(off, e[c.index]);
                        EXPECT_EQ(le64toh(o->entry.seqnum), seqnums[c.index]);
                        // The public call agrees.
                        uint64_t q = 0;
                        EXPECT_EQ(journal_file_move_to_entry_by_seqnum(f, c.needle, c.direction, nullptr, &q), 1);
                        EXPECT_EQ(q, e[c.index]);
                }
        });
}

TEST(JournalSeek, KeysAcrossArraysAndThePreviousArray) {
        for_each_layout([] {
                NewJournal j;
                JournalFile *f = j.f.get();
                std::vector<uint64_t> e = write_entries(j, 6);
                uint64_t first = le64toh(f->header->entry_array_offset);
                auto arrays = file_arrays(f, first);
                // The cases depend on this split: entries 0 to 3 fill the first array, and 4 and 5
                // open the second. If the arrays grew differently, the needles would no longer
                // fall on the border, so the shape is asserted.
                ASSERT_EQ(arrays.size(), 2u);
                ASSERT_EQ(arrays[0].second, 4u);
                ASSERT_EQ(arrays[1].second, 8u);

                // realtime 10·(i+1), monotonic 100·(i+1), offsets ascending: every key, both directions.
                struct {
                        const char *what;
                        uint64_t needle;
                        Direction direction;
                        int found;
                        unsigned index;
                } cases[] = {
                        {"realtime between 4th and 5th, up", 45, DIRECTION_UP, 1, 3},
                        {"realtime between 4th and 5th, down", 45, DIRECTION_DOWN, 1, 4},
                        {"realtime of the 5th, up", 50, DIRECTION_UP, 1, 4},
                        {"realtime past the end, down", 61, DIRECTION_DOWN, 0, 0},
                        {"realtime past the end, up", 1000, DIRECTION_UP, 1, 5},
                        {"realtime before the start, up", 5, DIRECTION_UP, 0, 0},
                        {"realtime before the start, down", 5, DIRECTION_DOWN, 1, 0},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        uint64_t q = 0;
                        ASSERT_EQ(journal_file_move_to_entry_by_realtime(f, c.needle, c.direction, nullptr, &q),
                                  c.found);
                        if (c.found) {
                                EXPECT_EQ(q, e[c.index]);
                        }
                }
                // One byte past an entry going up, or one byte before it going down, must lead
                // back to that entry. The monotonic needles lie halfway between keys: for i = 3 it
                // is 450, on the border of the arrays, and for i = 5 it is 650, past the end.
                for (unsigned i = 0; i < 6; i++) {
                        uint64_t q = 0;
                        EXPECT_EQ(journal_file_move_to_entry_by_offset(f, e[i] + 1, DIRECTION_UP, nullptr, &q), 1);
                        EXPECT_EQ(q, e[i]);
                        EXPECT_EQ(journal_file_move_to_entry_by_offset(f, e[i] - 1, DIRECTION_DOWN, nullptr, &q), 1);
                        EXPECT_EQ(q, e[i]);
                        EXPECT_EQ(journal_file_move_to_entry_by_monotonic(f, BOOT_A, 100 * (i + 1) + 50, DIRECTION_UP,
                                                                          nullptr, &q),
                                  1);
                        EXPECT_EQ(q, e[i]);
                }
                // An unknown boot is a plain miss, not an error, and both output pointers may be
                // null.
                EXPECT_EQ(journal_file_move_to_entry_by_monotonic(f, BOOT_NONE, 100, DIRECTION_DOWN, nullptr, nullptr),
                          0);
        });
}

TEST(JournalSeek, DamagedItems) {
        for_each_layout([] {
                NewJournal j;
                JournalFile *f = j.f.get();
                std::vector<uint64_t> e = write_entries(j, 6);
                uint64_t first = le64toh(f->header->entry_array_offset);
                auto arrays = file_arrays(f, first);
                ASSERT_EQ(arrays.size(), 2u);

                // A zeroed item in the middle of the first array is skipped in the direction of travel.
                zero_item(f, arrays[0].first, 1);
                uint64_t q = 0;
                EXPECT_EQ(generic_array_get(f, first, 1, DIRECTION_DOWN, nullptr, &q), 1);
                EXPECT_EQ(q, e[2]);
                EXPECT_EQ(generic_array_get(f, first, 1, DIRECTION_UP, nullptr, &q), 1);
                EXPECT_EQ(q, e[0]);

                // Damage at the first item of the second array: going up ends in the first array's last entry,
                // going down the damaged slot is skipped.
                zero_item(f, arrays[1].first, 0);
                uint64_t idx = 0;
                // The best match for 55 would have been 50, the damaged item. 60 is too large, so
                // the search falls back to 40, the last item of the first array, and the index has
                // to follow it to 3.
                EXPECT_EQ(generic_array_bisect(f, first, 6, 55, test_object_realtime, DIRECTION_UP, nullptr, &q, &idx),
                          1);
                EXPECT_EQ(q, e[3]);
                EXPECT_EQ(idx, 3u);
                EXPECT_EQ(generic_array_get(f, first, 4, DIRECTION_UP, nullptr, &q), 1);
                EXPECT_EQ(q, e[3]);
                EXPECT_EQ(generic_array_get(f, first, 4, DIRECTION_DOWN, nullptr, &q), 1);
                EXPECT_EQ(q, e[5]);
                // Bisecting down stops at damage on the left edge of the range rather than guess past it.
                EXPECT_EQ(journal_file_move_to_entry_by_realtime(f, 45, DIRECTION_DOWN, nullptr, &q), 0);

                // An entry whose header is damaged counts as a damaged item too.
                patch64(f, e[5] + offsetof(ObjectHeader, size), 1);
                // Index 4 is zeroed and index 5 points at the broken entry, so going down runs out
                // of items and returns 0. Going up from index 5 passes both and crosses into the
                // first array, where e3 is the nearest good entry.
                EXPECT_EQ(generic_array_get(f, first, 4, DIRECTION_DOWN, nullptr, &q), 0);
                EXPECT_EQ(generic_array_get(f, first, 5, DIRECTION_UP, nullptr, &q), 1);
                EXPECT_EQ(q, e[3]);
        });
}

TEST(JournalSeek, SteppingAndCutoffs) {
        for_each_layout([] {
                NewJournal j;
                JournalFile *f = j.f.get();
                usec_t from = 0, to = 0;
                // On an empty file stepping is an ordinary end, 0, while cutoffs have no value to
                // give and return -ENOENT. Asking for neither cutoff is a caller's mistake and
                // gives -EINVAL even here, so the arguments are judged before the contents.
                EXPECT_EQ(journal_file_next_entry(f, 0, DIRECTION_DOWN, nullptr, nullptr), 0);
                EXPECT_EQ(journal_file_get_cutoff_realtime_usec(f, &from, &to), -ENOENT);
                EXPECT_EQ(journal_file_get_cutoff_realtime_usec(f, nullptr, nullptr), -EINVAL);

                std::vector<uint64_t> e = write_entries(j, 9);
                // Boot B starts again at realtime 10 and monotonic 100. The last entry in the file
                // therefore has realtime 20, less than the 90 of the last entry of boot A.
                write_entries(j, 2, BOOT_B);
                e.resize(9);

                // Offset 0 stands for no position and starts at the end of the file that suits the
                // direction. The border between the arrays lies between e[3] and e[4]. e[6] + 8
                // points inside an entry, so a start that matches no entry must still find both
                // neighbours.
                struct {
                        const char *what;
                        uint64_t from;
                        Direction direction;
                        int found;
                        uint64_t expect;
                } cases[] = {
                        {"first", 0, DIRECTION_DOWN, 1, e[0]},
                        {"down from the first", e[0], DIRECTION_DOWN, 1, e[1]},
                        {"down across arrays", e[3], DIRECTION_DOWN, 1, e[4]},
                        {"up across arrays", e[4], DIRECTION_UP, 1, e[3]},
                        {"up from the first", e[0], DIRECTION_UP, 0, 0},
                        {"between two, down", e[6] + 8, DIRECTION_DOWN, 1, e[7]},
                        {"between two, up", e[6] + 8, DIRECTION_UP, 1, e[6]},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        uint64_t q = 0;
                        Object *o = nullptr;
                        ASSERT_EQ(journal_file_next_entry(f, c.from, c.direction, &o, &q), c.found);
                        if (c.found) {
                                EXPECT_EQ(q, c.expect);
                                EXPECT_EQ(o->object.type, OBJECT_ENTRY);
                        }
                }
                // The file's ends.
                uint64_t last = 0;
                // From 0 going up is the last entry, here one of boot B, and it must agree with
                // the tail offset in the header.
                ASSERT_EQ(journal_file_next_entry(f, 0, DIRECTION_UP, nullptr, &last), 1);
                EXPECT_EQ(last, le64toh(f->header->tail_entry_offset));
                EXPECT_EQ(journal_file_next_entry(f, last, DIRECTION_DOWN, nullptr, nullptr), 0);

                // The upper cutoff is that of the last entry written, 20, not the largest time in
                // the file, 90.
                EXPECT_EQ(journal_file_get_cutoff_realtime_usec(f, &from, &to), 1);
                EXPECT_EQ(from, 10u);
                EXPECT_EQ(to, 20u);
                // Monotonic times are comparable within one boot only, so the cutoffs are asked
                // for per boot: 100 to 900 for the nine entries of A. Either output may be null,
                // and an unknown boot returns 0.
                EXPECT_EQ(journal_file_get_cutoff_monotonic_usec(f, BOOT_A, &from, &to), 1);
                EXPECT_EQ(from, 100u);
                EXPECT_EQ(to, 900u);
                EXPECT_EQ(journal_file_get_cutoff_monotonic_usec(f, BOOT_B, &from, nullptr), 1);
                EXPECT_EQ(from, 100u);
                EXPECT_EQ(journal_file_get_cutoff_monotonic_usec(f, BOOT_NONE, &from, &to), 0);

                // The saved position and its reset.
                Object *o = nullptr;
                ASSERT_EQ(journal_file_move_to_object(f, OBJECT_ENTRY, e[2], &o), 0);
                // Saving copies the keys of the entry into the file object, so that files can be
                // compared without reading the entry again. For e[2] these are realtime 10 * 3 and
                // monotonic 100 * 3.
                journal_file_save_location(f, o, e[2]);
                EXPECT_EQ(f->location_type, LOCATION_SEEK);
                EXPECT_EQ(f->current_offset, e[2]);
                EXPECT_EQ(f->current_seqnum, seqnum_at(f, e[2]));
                EXPECT_EQ(f->current_realtime, 30u);
                EXPECT_EQ(f->current_monotonic, 300u);
                EXPECT_EQ(memcmp(&f->current_boot_id, &BOOT_A, sizeof(BOOT_A)), 0);
                // After the reset no direction is remembered either, so the next step can't be
                // taken for a continuation of an earlier one.
                journal_file_reset_location(f);
                EXPECT_EQ(f->location_type, LOCATION_HEAD);
                EXPECT_EQ(f->current_offset, 0u);
                EXPECT_EQ(f->last_direction, _DIRECTION_INVALID);
        });
}

TEST(JournalSeek, DisorderedChainIsReported) {
        // Default features only, because the patch below is written for 4-byte compact items.
        with_journal_features({}, [] {
                NewJournal j;
                JournalFile *f = j.f.get();
                std::vector<uint64_t> e = write_entries(j, 3);
                uint64_t first = le64toh(f->header->entry_array_offset);
                // Item 2 repeats item 1: stepping down from it must not stay or go backwards.
                uint32_t item = htole32(uint32_t(e[1]));
                // Byte 8 of the items is item 2 at 4 bytes each. The chain then reads e0, e1, e1,
                // and the item after e[1] is no greater than where the step began.
                ASSERT_EQ(pwrite(f->fd, &item, 4, first + offsetof(EntryArrayObject, items) + 8), 4);
                // Returning e[1] again would let a reader loop for ever, so the step fails with
                // -EBADMSG.
                EXPECT_EQ(journal_file_next_entry(f, e[1], DIRECTION_DOWN, nullptr, nullptr), -EBADMSG);
        });
}

TEST(JournalSeek, EntriesOfDataObjects) {
        for_each_layout([] {
                NewJournal j;
                JournalFile *f = j.f.get();
                // Ten entries; the even ones carry TAG=even. Boot A throughout.
                std::vector<uint64_t> e;
                for (unsigned i = 0; i < 10; i++) {
                        DualTimestamp ts = {10 * (i + 1), 100 * (i + 1)};
                        std::string msg = "MESSAGE=" + std::to_string(i);
                        std::string b = boot_field(BOOT_A);
                        std::vector<std::string_view> p = {msg, b};
                        // Entries 0, 2, 4, 6 and 8 get the tag, with realtimes 10, 30, 50, 70 and
                        // 90. The odd entries lie between them as positions that exist in the file
                        // but not in the chain of the tag.
                        if (i % 2 == 0)
                                p.push_back("TAG=even");
                        uint64_t off = 0;
                        ASSERT_EQ(j.append(p, &ts, &BOOT_A, nullptr, nullptr, &off), 0);
                        e.push_back(off);
                }
                Object *d = nullptr;
                // The payload is looked up by its exact bytes; 8 is the length of "TAG=even"
                // without the final zero.
                ASSERT_EQ(journal_file_find_data_object(f, "TAG=even", 8, &d, nullptr), 1);
                ASSERT_EQ(le64toh(d->data.n_entries), 5u);

                uint64_t q = 0;
                // Without a needle the direction picks the end of the tag's own chain: its first
                // entry going down, its last going up. That last one is e[8], not the file's last
                // entry e[9].
                EXPECT_EQ(journal_file_move_to_entry_for_data(f, d, DIRECTION_DOWN, nullptr, &q), 1);
                EXPECT_EQ(q, e[0]);
                EXPECT_EQ(journal_file_move_to_entry_for_data(f, d, DIRECTION_UP, nullptr, &q), 1);
                EXPECT_EQ(q, e[8]);

                // The needles are judged against tagged entries only: 35 lies between 30 and 50,
                // giving e[4] going down and e[2] going up, although e[3] at 40 is nearer to the
                // needle's far side. 95 is below the file's last time, 100, but above the tag's
                // last, 90, so going down finds nothing. e[7] is untagged, so its own offset leads
                // to e[8] or e[6].
                struct {
                        const char *what;
                        int (*call)(JournalFile *, Object *, uint64_t, Direction, Object **, uint64_t *);
                        uint64_t needle;
                        Direction direction;
                        int found;
                        unsigned index;
                } cases[] = {
                        {"realtime 35 down", journal_file_move_to_entry_by_realtime_for_data, 35, DIRECTION_DOWN, 1, 4},
                        {"realtime 35 up", journal_file_move_to_entry_by_realtime_for_data, 35, DIRECTION_UP, 1, 2},
                        {"realtime 5 up", journal_file_move_to_entry_by_realtime_for_data, 5, DIRECTION_UP, 0, 0},
                        {"realtime 10 down", journal_file_move_to_entry_by_realtime_for_data, 10, DIRECTION_DOWN, 1, 0},
                        {"realtime 95 down", journal_file_move_to_entry_by_realtime_for_data, 95, DIRECTION_DOWN, 0, 0},
                        {"realtime 95 up", journal_file_move_to_entry_by_realtime_for_data, 95, DIRECTION_UP, 1, 8},
                        {"offset of 7th down", journal_file_move_to_entry_by_offset_for_data, e[7], DIRECTION_DOWN, 1,
                         8},
                        {"offset of 7th up", journal_file_move_to_entry_by_offset_for_data, e[7], DIRECTION_UP, 1, 6},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        ASSERT_EQ(c.call(f, d, c.needle, c.direction, nullptr, &q), c.found);
                        if (c.found) {
                                EXPECT_EQ(q, e[c.index]);
                        }
                }
                // The number of an untagged entry, so no equal key exists in the chain and the
                // next tagged entry is the answer.
                uint64_t s = seqnum_at(f, e[3]);
                EXPECT_EQ(journal_file_move_to_entry_by_seqnum_for_data(f, d, s, DIRECTION_DOWN, nullptr, &q), 1);
                EXPECT_EQ(q, e[4]);

                // Boot and payload together: the nearest entry of the boot that carries the payload.
                EXPECT_EQ(journal_file_move_to_entry_by_monotonic_for_data(f, d, BOOT_A, 350, DIRECTION_DOWN, nullptr,
                                                                           &q),
                          1);
                EXPECT_EQ(q, e[4]);
                EXPECT_EQ(
                        journal_file_move_to_entry_by_monotonic_for_data(f, d, BOOT_A, 350, DIRECTION_UP, nullptr, &q),
                        1);
                EXPECT_EQ(q, e[2]);
                EXPECT_EQ(journal_file_move_to_entry_by_monotonic_for_data(f, d, BOOT_NONE, 350, DIRECTION_UP, nullptr,
                                                                           &q),
                          0);

                // Not a data object.
                Object *entry = nullptr;
                // An entry object is a valid object of the wrong type; the call must reject it by
                // its type rather than read it as data.
                ASSERT_EQ(journal_file_move_to_object(f, OBJECT_ENTRY, e[0], &entry), 0);
                EXPECT_EQ(journal_file_move_to_entry_for_data(f, entry, DIRECTION_DOWN, nullptr, nullptr), -EINVAL);
        });
}

TEST(JournalSeek, ChainCacheReusesItsOldestRecord) {
        with_journal_features({}, [] {
                NewJournal j;
                JournalFile *f = j.f.get();
                // 21 payloads in each of 6 entries: 21 data chains of 5 items, over arrays of 4 and 8.
                std::vector<std::string> keys;
                // The cache holds 20 records, as the checks after the loop show, so 21 chains
                // force exactly one reuse.
                for (unsigned k = 0; k < 21; k++)
                        keys.push_back("K" + std::to_string(k) + "=x");
                std::vector<uint64_t> e = write_entries(j, 6, BOOT_A, keys);
                // Starts from an empty cache, since appending the entries may have left records in
                // it.
                hashmap_clear_free(f->chain_cache);

                // A result in the first array of its chain caches nothing.
                Object *d = nullptr;
                ASSERT_EQ(journal_file_find_data_object(f, keys[0].data(), keys[0].size(), &d, nullptr), 1);
                uint64_t q = 0;
                // A data object keeps its first entry outside the arrays, so a chain of 5 items
                // covers e[1] to e[5]. The first array holds e[1] to e[4], which puts e[2] in it,
                // and e[5] alone in the second.
                ASSERT_EQ(journal_file_move_to_entry_by_offset_for_data(f, d, e[2], DIRECTION_DOWN, nullptr, &q), 1);
                EXPECT_EQ(q, e[2]);
                EXPECT_EQ(ordered_hashmap_size(f->chain_cache), 0u);

                std::vector<uint64_t> firsts;
                void *oldest = nullptr;
                for (unsigned k = 0; k < 21; k++) {
                        ASSERT_EQ(journal_file_find_data_object(f, keys[k].data(), keys[k].size(), &d, nullptr), 1);
                        // The cache is keyed by the offset of the chain's first array, not by the
                        // data object or by the array in which the result was found.
                        uint64_t first = le64toh(d->data.entry_array_offset);
                        firsts.push_back(first);
                        ASSERT_EQ(
                                journal_file_move_to_entry_by_offset_for_data(f, d, e[5], DIRECTION_DOWN, nullptr, &q),
                                1);
                        EXPECT_EQ(q, e[5]);
                        // The key is passed by address and looked up by its value, so a local
                        // variable will do.
                        auto *ci = static_cast<ChainCacheRecord *>(ordered_hashmap_get(f->chain_cache, &first));
                        ASSERT_NE(ci, nullptr) << k;
                        // total counts the items in the arrays before the cached one, here the 4
                        // of the first array. last_index is the position within the cached array,
                        // where e[5] is item 0.
                        EXPECT_EQ(ci->total, 4u);
                        EXPECT_EQ(ci->last_index, 0u);
                        // The address of the first record is kept to check later whether it was
                        // used again.
                        if (k == 0)
                                oldest = ci;
                        EXPECT_EQ(ordered_hashmap_size(f->chain_cache), std::min(k + 1, CHAIN_CACHE_MAX));
                }
                // The 21st chain pushes out the first, and its record is the very same memory
                // under a new key. The second chain is still there, so no more than one record was
                // given up.
                EXPECT_EQ(ordered_hashmap_get(f->chain_cache, &firsts[0]), nullptr);
                EXPECT_EQ(ordered_hashmap_get(f->chain_cache, &firsts[20]), oldest);
                EXPECT_NE(ordered_hashmap_get(f->chain_cache, &firsts[1]), nullptr);

                // A search starting from the cached array agrees with one from the start of the chain.
                ASSERT_EQ(journal_file_find_data_object(f, keys[20].data(), keys[20].size(), &d, nullptr), 1);
                // The record points at the second array. e[5] can be found from there, but e[0] to
                // e[4] come before it, so these searches must not be confined to the cached array.
                for (unsigned i = 0; i < 6; i++) {
                        EXPECT_EQ(journal_file_move_to_entry_by_offset_for_data(f, d, e[i], DIRECTION_UP, nullptr, &q),
                                  1);
                        EXPECT_EQ(q, e[i]);
                }
                // A corrupted cached entry is ignored.
                auto *ci = static_cast<ChainCacheRecord *>(ordered_hashmap_get(f->chain_cache, &firsts[20]));
                ASSERT_NE(ci, nullptr);
                // 8 lies inside the file header, where no array can start. The record is only a
                // shortcut, so the search must give it up and still find e[4], realtime 50, from
                // the start of the chain.
                ci->begin = 8;
                EXPECT_EQ(journal_file_move_to_entry_by_realtime_for_data(f, d, 55, DIRECTION_UP, nullptr, &q), 1);
                EXPECT_EQ(q, e[4]);
        });
}

} // namespace
