// The journal writer: files of many entries read back here and by an independent python3 checker,
// payloads stored once and compressed from the threshold on, entry items, entry-array growth,
// sequence numbers, ordering refusals, full files that link nothing, and a writer killed mid-append.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fd-util.h"
#include "hex.h"
#include "journal-writer.h"
#include "lookup3.h"
#include "sandbox.h"
#include "time-util.h"

namespace {

using vxtest::JournalFeatures;
using vxtest::NewJournal;
using vxtest::with_journal_features;

// The two boots differ so that the ordering test can show monotonic times being compared within
// one boot only. append_strings uses BOOT_A throughout, which puts all of its entries in a single
// boot.
constexpr vx_id128_t BOOT_A = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr vx_id128_t BOOT_B = {{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}};

// Hands the path to the checker script and returns what the command gives back. Callers compare
// the start of that summary including the blank after the number, so that "entries=40 " cannot be
// met by a count of 400.
std::string check_with_python(const std::string &path) {
        return vxtest::run_command("/usr/bin/python3 " VX_TEST_JOURNAL_CHECK " check " + path);
}

// A failed move is recorded with the offset but does not end the test, and the result is then
// null, so a caller that goes on to read the object has to check it. The default type suits the
// walk over a whole file, which cannot know what kind of object comes next.
Object *object_at(JournalFile *f, uint64_t offset, ObjectType type = OBJECT_UNUSED) {
        Object *o = nullptr;
        EXPECT_EQ(journal_file_move_to_object(f, type, offset, &o), 0) << offset;
        return o;
}

// Compressed payloads come back as their plain bytes, and they are copied into the string, so the
// result does not depend on the reader's buffer. On failure d stays null and l zero, which gives
// an empty string next to the recorded failure.
std::string payload_of(JournalFile *f, uint64_t offset) {
        void *d = nullptr;
        size_t l = 0;
        EXPECT_EQ(journal_file_data_payload(f, nullptr, offset, nullptr, 0, 0, &d, &l), 1);
        return std::string(static_cast<char *>(d), l);
}

// The data offsets an entry's items name.
std::vector<uint64_t> entry_items(JournalFile *f, uint64_t offset) {
        // An item takes 4 bytes in a compact file, just the offset, and 16 in a regular one, the
        // offset and then a hash that is skipped here. Item 2 thus starts at byte 8 or at byte 32.
        // An entry that cannot be mapped yields an empty list.
        Object *o = object_at(f, offset, OBJECT_ENTRY);
        std::vector<uint64_t> items;
        for (uint64_t i = 0; o && i < journal_file_entry_n_items(f, o); i++) {
                uint64_t q = 0;
                if (journal_file_compact(f)) {
                        uint32_t v;
                        // The items are a run of bytes in the mapped file, so each value is copied
                        // out before its byte order is converted.
                        memcpy(&v, o->entry.items + 4 * i, 4);
                        q = le32toh(v);
                } else {
                        memcpy(&q, o->entry.items + 16 * i, 8);
                        q = le64toh(q);
                }
                items.push_back(q);
        }
        return items;
}

// The payloads of an entry, read back through its items.
std::vector<std::string> entry_payloads(JournalFile *f, uint64_t offset) {
        std::vector<std::string> out;
        for (uint64_t q : entry_items(f, offset))
                out.push_back(payload_of(f, q));
        return out;
}

// Offsets of the file's entries, in chain order.
std::vector<uint64_t> file_entries(JournalFile *f) {
        // An array's item count is its capacity, not its fill, so the header's entry count decides
        // where to stop. With 5 entries and arrays of 4 and 8 places, the walk takes four offsets
        // from one and a single offset from the other. The count is read once at the start, so
        // entries appended during the walk wait for the next call. A chain that ends early gives a
        // shorter list, which callers catch by comparing its size.
        std::vector<uint64_t> out;
        uint64_t n = le64toh(f->header->n_entries), a = le64toh(f->header->entry_array_offset);
        while (out.size() < n && a != 0) {
                Object *o = object_at(f, a, OBJECT_ENTRY_ARRAY);
                if (!o)
                        break;
                for (uint64_t i = 0; i < journal_file_entry_array_n_items(f, o) && out.size() < n; i++) {
                        if (journal_file_compact(f)) {
                                uint32_t v;
                                memcpy(&v, o->entry_array.items + 4 * i, 4);
                                out.push_back(le32toh(v));
                        } else {
                                uint64_t v;
                                memcpy(&v, o->entry_array.items + 8 * i, 8);
                                out.push_back(le64toh(v));
                        }
                }
                // The link is read only after the array's items are used up. A zero link ends the
                // chain.
                a = le64toh(o->entry_array.next_entry_array_offset);
        }
        return out;
}

// Mixes payloads that repeat with one that never does: the message is new for each i, while
// priority, process and code line cycle through 8, 50 and 300 values and the rest are constant.
// For i = 777 they are 1, 1027 and 177. Entries therefore share most data objects. The
// killed-writer and concurrent-reader tests rely on there being exactly eight distinct payloads.
std::vector<std::string> eight_fields(unsigned i) {
        return {"MESSAGE=entry number " + std::to_string(i) + " of a long run of log records written by a test",
                "PRIORITY=" + std::to_string(i % 8),
                "SYSLOG_IDENTIFIER=journal-test",
                "_PID=" + std::to_string(1000 + i % 50),
                "_UID=0",
                "_COMM=test-journal-append",
                "CODE_LINE=" + std::to_string(i % 300),
                "_HOSTNAME=writer-host"};
}

// The views point into the caller's strings, which must live until the append returns. The result
// is the append's own: 0, or a negative errno such as the -E2BIG that the tests of full files wait
// for.
int append_strings(NewJournal &j, const std::vector<std::string> &payloads, const DualTimestamp *ts = nullptr) {
        std::vector<std::string_view> v(payloads.begin(), payloads.end());
        return j.append(v, ts, &BOOT_A);
}

struct FeatureCase {
        const char *name;
        // Compression, keyed hash and compact layout, in that order. A null member leaves the
        // default in place: {"XZ", "false", nullptr} still gives a compact file.
        JournalFeatures features;
        // The exact set of incompatible flags expected in a new file's header. The test of
        // remembered payloads reuses this type, leaves the field at 0 and does not read it.
        uint32_t incompatible;
};

TEST(JournalAppend, ManyEntriesReadBackAndAgreeWithChecker) {
        // Between them the rows cover both layouts, both hash settings, the three compressions and
        // none at all, since each combination takes other paths through the same append and read
        // code.
        const FeatureCase cases[] = {
                {"defaults",
                 {},
                 HEADER_INCOMPATIBLE_COMPRESSED_ZSTD | HEADER_INCOMPATIBLE_KEYED_HASH | HEADER_INCOMPATIBLE_COMPACT},
                {"regular lookup3 plain", {"0", "0", "0"}, 0},
                {"lz4 regular keyed",
                 {"LZ4", "1", "no"},
                 HEADER_INCOMPATIBLE_COMPRESSED_LZ4 | HEADER_INCOMPATIBLE_KEYED_HASH},
                {"xz compact",
                 {"XZ", "false", nullptr},
                 HEADER_INCOMPATIBLE_COMPRESSED_XZ | HEADER_INCOMPATIBLE_COMPACT},
        };
        for (const FeatureCase &c : cases) {
                SCOPED_TRACE(c.name);
                with_journal_features(c.features, [&] {
                        NewJournal j;
                        ASSERT_TRUE(j.f);
                        EXPECT_EQ(le32toh(j.f->header->incompatible_flags), c.incompatible);
                        // Long payloads, so that every compression is used.
                        std::string big = "BLOB=" + std::string(2000, 'x');
                        for (unsigned i = 1; i <= 10000; i++) {
                                std::vector<std::string> p = eight_fields(i);
                                // Every thousandth entry carries a ninth payload of over 2000
                                // bytes, different each time because the number is appended. Ten
                                // entries of the 10000 have one, and the read-back below must
                                // expect it for exactly those.
                                if (i % 1000 == 0)
                                        p.push_back(big + std::to_string(i));
                                // Both clocks move on by one microsecond per entry, which keeps
                                // the order strict and makes the run independent of the real time.
                                DualTimestamp ts = {UINT64_C(1700000000000000) + i, UINT64_C(5000) + i};
                                ASSERT_EQ(append_strings(j, p, &ts), 0) << i;
                        }
                        // The writer closes the file before it is opened again, so the reader and
                        // the checker see what was left on disk and not the state of a file still
                        // being written.
                        j.f.reset();

                        OwnedJournalFile r;
                        ASSERT_EQ(journal_file_open(-EBADF, j.path.c_str(), O_RDONLY, JournalFileFlags{}, 0, UINT64_MAX,
                                                    nullptr, j.cache.get(), nullptr, r.put()),
                                  0);
                        EXPECT_EQ(le64toh(r->header->n_entries), 10000U);
                        std::vector<uint64_t> entries = file_entries(r.get());
                        ASSERT_EQ(entries.size(), 10000U);
                        // Entries 1 and 777 have the eight plain fields, 1000 and 10000 also the
                        // long one. Sequence numbers start at 1 and the vector at 0, hence
                        // entries[i - 1].
                        for (unsigned i : {1U, 777U, 1000U, 10000U}) {
                                std::vector<std::string> want = eight_fields(i),
                                                         got = entry_payloads(r.get(), entries[i - 1]);
                                if (i % 1000 == 0)
                                        want.push_back(big + std::to_string(i));
                                // An entry keeps its items by data offset and not in the order
                                // given, so both sides are sorted before they are compared.
                                std::sort(want.begin(), want.end());
                                std::sort(got.begin(), got.end());
                                EXPECT_EQ(got, want) << i;
                                EXPECT_EQ(le64toh(object_at(r.get(), entries[i - 1])->entry.seqnum), i);
                        }
                        // Every object from the header to the tail validates.
                        uint64_t p = le64toh(r->header->header_size), n = 0;
                        // Objects lie back to back, each starting at a multiple of 8. The size is
                        // rounded up to reach the next one: an object of 73 bytes takes up 80. The
                        // comparison includes the tail offset, so the last object is counted as
                        // well.
                        while (p <= le64toh(r->header->tail_object_offset)) {
                                Object *o = object_at(r.get(), p);
                                // Without this stop a failed move would be followed by a read
                                // through a null pointer.
                                ASSERT_TRUE(o);
                                p += (le64toh(o->object.size) + 7) / 8 * 8;
                                n++;
                        }
                        // The walk must meet as many objects as the header claims. A wrong size
                        // anywhere would lead it off the chain or change the count.
                        EXPECT_EQ(n, le64toh(r->header->n_objects));
                        std::string summary = check_with_python(j.path);
                        EXPECT_EQ(summary.rfind("entries=10000 ", 0), 0U) << summary;
                });
        }
}

// Guards against errors that the writer and the reader share: a file both get wrong in the same
// way would pass the other tests. Here the script builds the file, once in each layout, and only
// the C++ reader is exercised.
TEST(JournalAppend, ReadsFileOfIndependentWriter) {
        for (const char *layout : {"regular", "compact"}) {
                SCOPED_TRACE(layout);
                vxtest::TempDir dir("journal");
                std::string path = dir / "python.journal";
                vx_id128_t machine = {};
                (void) vx_id128_get_machine(&machine);
                vxtest::run_command("/usr/bin/python3 " VX_TEST_JOURNAL_CHECK " write " + path + " " +
                                    vxtest::to_hex({machine.bytes, 16}) + " " + vxtest::to_hex({BOOT_A.bytes, 16}) +
                                    " 300 " + layout);
                OwnedMMapCache cache{mmap_cache_new()};
                OwnedJournalFile f;
                ASSERT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDONLY, JournalFileFlags{}, 0, UINT64_MAX, nullptr,
                                            cache.get(), nullptr, f.put()),
                          0);
                std::vector<uint64_t> entries = file_entries(f.get());
                ASSERT_EQ(entries.size(), 300U);
                // Index 41 is the 42nd entry, and the script numbers its messages from 1.
                std::vector<std::string> got = entry_payloads(f.get(), entries[41]);
                std::sort(got.begin(), got.end());
                EXPECT_EQ(got, (std::vector<std::string>{"MESSAGE=python 42", "PRIORITY=2", "_SOURCE=python"}));
                Object *o = nullptr;
                uint64_t off = 0;
                // The lengths are those of the bytes without a terminating zero: 14 for
                // "_SOURCE=python", 8 for the field name alone and 18 for the message.
                EXPECT_EQ(journal_file_find_data_object(f.get(), "_SOURCE=python", 14, &o, &off), 1);
                // All 300 entries carry this payload, so one data object must be linked from every
                // one of them.
                EXPECT_EQ(le64toh(o->data.n_entries), 300U);
                EXPECT_EQ(journal_file_find_field_object(f.get(), "PRIORITY", 8, &o, &off), 1);
                // Messages run from 1 to 300, so this one is missing. A lookup that finds nothing
                // returns 0 and not an error.
                EXPECT_EQ(journal_file_find_data_object(f.get(), "MESSAGE=python 301", 18, &o, &off), 0);
        }
}

TEST(JournalAppend, PayloadsStoredOnceAndCompressedFromThreshold) {
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                Object *o = nullptr;
                uint64_t a = 0, b = 0;
                ASSERT_EQ(journal_file_append_data(j.f.get(), "A=1", 3, &o, &a), 0);
                // Counted after the first append, which may create more than the data object. The
                // repeat must add nothing and return the same offset.
                uint64_t n_objects = le64toh(j.f->header->n_objects);
                ASSERT_EQ(journal_file_append_data(j.f.get(), "A=1", 3, &o, &b), 0);
                EXPECT_EQ(a, b);
                EXPECT_EQ(le64toh(j.f->header->n_objects), n_objects);

                struct Row {
                        std::string payload;
                        uint8_t flags;
                };
                // Bytes of full entropy, which no compressor shrinks.
                std::string noise = "N=";
                // A xorshift generator with a fixed start, so the bytes are the same in every run.
                // The top byte of each state is taken until the payload, with its "N=", is exactly
                // 512 bytes long.
                for (uint64_t x = 88172645463325252U; noise.size() < 512;) {
                        x ^= x << 13;
                        x ^= x >> 7;
                        x ^= x << 17;
                        noise += static_cast<char>(x >> 56);
                }
                // The first two rows are 511 and 512 bytes long, one on each side of the default
                // threshold. The noise also has 512 bytes and so reaches the threshold, but it is
                // stored plain because compression would not make it smaller.
                const Row rows[] = {
                        {"M=" + std::string(509, 'a'), 0},
                        {"M=" + std::string(510, 'a'), OBJECT_COMPRESSED_ZSTD},
                        {noise, 0},
                };
                for (const Row &row : rows) {
                        ASSERT_EQ(journal_file_append_data(j.f.get(), row.payload.data(), row.payload.size(), &o, &a),
                                  0);
                        EXPECT_EQ(o->object.flags, row.flags) << row.payload.size();
                        if (row.flags) {
                                // The compressed flag alone would not show a gain, so the stored
                                // object must also be smaller than the plain payload would make
                                // it.
                                EXPECT_LT(le64toh(o->object.size), 72 + row.payload.size());
                        }
                        EXPECT_EQ(payload_of(j.f.get(), a), row.payload);
                        // Found again by its plain bytes.
                        EXPECT_EQ(journal_file_find_data_object(j.f.get(), row.payload.data(), row.payload.size(), &o,
                                                                &b),
                                  1);
                        EXPECT_EQ(a, b);
                }
        });
}

TEST(JournalAppend, RefusedPayloads) {
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                struct Row {
                        const char *payload;
                        int r;
                        // How many data objects the call leaves behind. A payload without '=' is
                        // refused before anything is stored. One with a bad field name is refused
                        // only after its data object was written, so the data count rises by one
                        // although the call fails.
                        uint64_t new_data;
                };
                const Row rows[] = {
                        {"NOEQUALS", -EINVAL, 0},  {"=value", -EBADMSG, 1}, {"Lower=x", -EBADMSG, 1},
                        {"1DIGIT=x", -EBADMSG, 1}, {"_TRUSTED=x", 0, 1},
                };
                for (const Row &row : rows) {
                        // Read anew for each row, because refused payloads can leave data objects
                        // that stay in the file for the following rows.
                        uint64_t n_data = le64toh(j.f->header->n_data), n_fields = le64toh(j.f->header->n_fields);
                        EXPECT_EQ(
                                journal_file_append_data(j.f.get(), row.payload, strlen(row.payload), nullptr, nullptr),
                                row.r)
                                << row.payload;
                        EXPECT_EQ(le64toh(j.f->header->n_data), n_data + row.new_data) << row.payload;
                        // The comparison counts as 0 or 1: a field object appears only when the
                        // whole append succeeds. A leading underscore is accepted at this level, a
                        // leading digit or a lower-case letter is not.
                        EXPECT_EQ(le64toh(j.f->header->n_fields), n_fields + (row.r == 0)) << row.payload;
                }
        });
}

// The writer remembers payloads it has stored by their length and a few of their words. Payloads that
// agree in those and differ elsewhere, met in turn, must each keep their own object and hashes; so
// must payloads of 96 bytes (remembered) and 97 (not), and a field name is no payload.
TEST(JournalAppend, RememberedPayloadsKeepTheirObjects) {
        const FeatureCase cases[] = {
                {"keyed compact", {}, 0},
                {"regular lookup3", {"0", "0", "0"}, 0},
        };
        for (const FeatureCase &c : cases) {
                SCOPED_TRACE(c.name);
                with_journal_features(c.features, [&] {
                        NewJournal j;
                        ASSERT_TRUE(j.f);
                        // 40 bytes: the first, middle and last eight bytes are the same in all four.
                        std::vector<std::string> alike;
                        // The one difference lies in bytes 8 to 10, just after the first eight.
                        // The middle eight (16 to 23) and the last eight (32 to 39) are dashes
                        // throughout. Moving the letters into one of those words would let the
                        // payloads be told apart by the words alone and the test would lose its
                        // point.
                        for (char x : {'a', 'b', 'c', 'd'})
                                alike.push_back("ALIKE=0-" + std::string(3, x) + std::string(29, '-'));
                        const std::string at_limit = "AT_LIMIT=" + std::string(87, 'l'),
                                          past_limit = "PAST_LIMIT=" + std::string(86, 'p');
                        ASSERT_EQ(at_limit.size(), 96U);
                        ASSERT_EQ(past_limit.size(), 97U);
                        std::vector<std::vector<std::string>> entries;
                        // Each entry pairs two neighbours of the four, and the pair shifts by one
                        // each time: entry 2 has c and d, entry 3 has d and a. A lookalike is
                        // therefore always met right after another, both inside an entry and from
                        // one entry to the next.
                        for (unsigned i = 0; i < 40; i++)
                                entries.push_back({alike[i % 4], alike[(i + 1) % 4], at_limit, past_limit,
                                                   "N=" + std::to_string(i % 3)});
                        std::vector<uint64_t> offsets;
                        for (const std::vector<std::string> &e : entries) {
                                uint64_t q = 0;
                                std::vector<std::string_view> v(e.begin(), e.end());
                                ASSERT_EQ(j.append(v, nullptr, &BOOT_A, nullptr, nullptr, &q), 0);
                                offsets.push_back(q);
                        }
                        // Four alike, two at the limits, three values of N, and their fields.
                        EXPECT_EQ(le64toh(j.f->header->n_data), 9U);
                        EXPECT_EQ(le64toh(j.f->header->n_fields), 4U);
                        for (size_t i = 0; i < entries.size(); i++) {
                                std::vector<std::string> want = entries[i], got = entry_payloads(j.f.get(), offsets[i]);
                                std::sort(want.begin(), want.end());
                                std::sort(got.begin(), got.end());
                                EXPECT_EQ(got, want) << i;
                                // The entry's XOR is built from lookup3 hashes in both cases,
                                // including the one whose data objects use the keyed hash. One
                                // payload mistaken for a lookalike would change it, even if the
                                // item count stayed right.
                                uint64_t x = 0;
                                for (const std::string &p : want)
                                        x ^= lookup3_hash64(p.data(), p.size());
                                EXPECT_EQ(le64toh(object_at(j.f.get(), offsets[i])->entry.xor_hash), x) << i;
                        }
                        // A field name stored before is still no payload.
                        EXPECT_EQ(j.append({"ALIKE"}, nullptr, &BOOT_A), -EINVAL);
                        j.f.reset();
                        std::string summary = check_with_python(j.path);
                        EXPECT_EQ(summary.rfind("entries=40 ", 0), 0U) << summary;
                });
        }
}

TEST(JournalAppend, EntryItemsSortedWithoutDuplicates) {
        // The regular layout without keyed hashes is needed here: the items are then whole
        // EntryItem records that can be copied as they are, and the hashes can be recomputed with
        // lookup3.
        with_journal_features({nullptr, "0", "0"}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                uint64_t b_off = 0, a_off = 0;
                // B is stored before A so that the order of offsets is the reverse of the order in
                // which the entry names them.
                ASSERT_EQ(journal_file_append_data(j.f.get(), "B=2", 3, nullptr, &b_off), 0);
                ASSERT_EQ(journal_file_append_data(j.f.get(), "A=1", 3, nullptr, &a_off), 0);
                uint64_t e = 0;
                ASSERT_EQ(j.append({"A=1", "B=2", "A=1"}, nullptr, nullptr, nullptr, nullptr, &e), 0);
                Object *o = object_at(j.f.get(), e, OBJECT_ENTRY);
                // Must hold before the copy below, which takes exactly two items.
                ASSERT_EQ(journal_file_entry_n_items(j.f.get(), o), 2U);
                EntryItem items[2];
                memcpy(items, o->entry.items, sizeof(items));
                EXPECT_EQ(le64toh(items[0].object_offset), b_off);
                EXPECT_EQ(le64toh(items[1].object_offset), a_off);
                // The XOR covers the payloads as given, before duplicates are dropped. A=1 occurs
                // twice and cancels itself out, which leaves the hash of B=2 alone.
                EXPECT_EQ(le64toh(o->entry.xor_hash), lookup3_hash64("B=2", 3));
        });
}

// A caller of the internal append that names one data object twice gets it linked twice: each link
// takes the chain's next free place, and none overwrites the other.
TEST(JournalAppend, ItemNamedTwiceLinkedTwice) {
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                for (int i = 0; i < 2; i++)
                        ASSERT_EQ(append_strings(j, {"A=1"}), 0);
                uint64_t a = 0;
                // The payload is already in the file, so this only looks up its offset and adds no
                // object.
                ASSERT_EQ(journal_file_append_data(j.f.get(), "A=1", 3, nullptr, &a), 0);
                Object *d = object_at(j.f.get(), a, OBJECT_DATA);
                EntryItem items[2] = {{a, le64toh(d->data.hash)}, {a, le64toh(d->data.hash)}};
                DualTimestamp ts;
                uint64_t e = 0;
                // The 0 is the entry's XOR hash: two equal hashes cancel each other.
                ASSERT_EQ(journal_file_append_entry_internal(j.f.get(), dual_timestamp_now(&ts), &BOOT_A, nullptr, 0,
                                                             items, 2, nullptr, nullptr, nullptr, &e),
                          0);

                // Looked up again, because an append can change which parts of the file are mapped
                // and the earlier pointer is not relied on.
                d = object_at(j.f.get(), a, OBJECT_DATA);
                // Two from the ordinary appends and two from the one entry that names the object
                // twice. The file itself gains only that single entry, hence the three offsets
                // below.
                ASSERT_EQ(le64toh(d->data.n_entries), 4U);
                // The chain holds every entry after the first: the second one, then the new one twice.
                Object *arr = object_at(j.f.get(), le64toh(d->data.entry_array_offset), OBJECT_ENTRY_ARRAY);
                ASSERT_TRUE(arr);
                std::vector<uint64_t> entries = file_entries(j.f.get());
                ASSERT_EQ(entries.size(), 3U);
                // Four bytes each, as the default layout is compact.
                uint32_t linked[3];
                memcpy(linked, arr->entry_array.items, sizeof(linked));
                EXPECT_EQ(le32toh(linked[0]), entries[1]);
                EXPECT_EQ(le32toh(linked[1]), e);
                EXPECT_EQ(le32toh(linked[2]), e);
        });
}

// A writer remembers where each payload's chain takes its next entry. What it remembers must give way
// when other writes grow the chain (the internal append here) and when the cache unmaps the windows it
// pointed into may have been unmapped: a file opened and closed on the same cache now and then unmaps
// its windows, after which nothing remembered is trusted.
TEST(JournalAppend, RememberedChainsFollowOtherLinksAndUnmappedWindows) {
        with_journal_features({}, [] {
                vxtest::TempDir dir{"journal"};
                OwnedMMapCache cache{mmap_cache_new()};
                // Eight files share one cache and are written in turn, so that their windows
                // compete and the writer keeps returning to chains it used a while ago.
                std::vector<OwnedJournalFile> files(8);
                for (size_t k = 0; k < files.size(); k++) {
                        std::string path = dir / ("f" + std::to_string(k) + ".journal");
                        ASSERT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644,
                                                    UINT64_MAX, nullptr, cache.get(), nullptr, files[k].put()),
                                  0);
                }
                const MMapCacheViews *views = files[0]->mmap_views;
                ASSERT_TRUE(views);
                // Taken after the files are opened, so that only unmapping during the appends
                // counts in the check at the end.
                uint64_t unmaps = views->unmaps;
                // Entries expected per file: one for each turn, and one more whenever the internal
                // append is used.
                std::vector<unsigned> n(files.size());
                for (unsigned i = 0; i < 800; i++) {
                        // Happens 53 times in the 800 rounds. The extra file is closed at the end
                        // of this block, before the append that follows, so that append is the
                        // first to meet whatever was unmapped.
                        if (i % 15 == 14) {
                                std::string path = dir / ("more" + std::to_string(i) + ".journal");
                                OwnedJournalFile more;
                                ASSERT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS,
                                                            0644, UINT64_MAX, nullptr, cache.get(), nullptr,
                                                            more.put()),
                                          0);
                        }
                        // Round i goes to file i % 8. Since 7 and 8 have no common factor, the
                        // extra entries of every seventh round (0, 7, 14 and so on) reach files 0,
                        // 7, 6 and on through all eight.
                        JournalFile *f = files[i % files.size()].get();
                        std::vector<std::string> p = {"A=1", "B=" + std::to_string(i % 3), "N=" + std::to_string(i % 5),
                                                      "MESSAGE=" + std::string(200, 'm') + std::to_string(i)};
                        // The vectors point into the strings of p, which must not be changed or
                        // destroyed before the append returns.
                        std::vector<iovec> iov;
                        for (std::string &s : p)
                                iov.push_back({s.data(), s.size()});
                        ASSERT_EQ(journal_file_append_entry(f, nullptr, &BOOT_A, iov.data(), iov.size(), nullptr,
                                                            nullptr, nullptr, nullptr),
                                  0)
                                << i;
                        n[i % files.size()]++;
                        if (i % 7 != 0)
                                continue;
                        // An entry of A=1 alone, linked behind the writer's back.
                        uint64_t a = 0;
                        ASSERT_EQ(journal_file_append_data(f, "A=1", 3, nullptr, &a), 0);
                        Object *d = object_at(f, a, OBJECT_DATA);
                        EntryItem item = {a, le64toh(d->data.hash)};
                        DualTimestamp ts;
                        // Two hashes are involved: the item carries the one stored in the data
                        // object, which is keyed by default, while the entry's XOR hash is lookup3
                        // over the payload.
                        ASSERT_EQ(journal_file_append_entry_internal(f, dual_timestamp_now(&ts), &BOOT_A, nullptr,
                                                                     lookup3_hash64("A=1", 3), &item, 1, nullptr,
                                                                     nullptr, nullptr, nullptr),
                                  0);
                        n[i % files.size()]++;
                }
                // Shows that windows really were unmapped during the run. Without it the test
                // could pass with no remembered chain ever put to the question.
                EXPECT_GT(views->unmaps, unmaps);
                for (size_t k = 0; k < files.size(); k++) {
                        // The path is copied first because it belongs to the file object, which is
                        // closed before the checker reads the file.
                        std::string path = files[k]->path;
                        files[k].reset();
                        std::string summary = check_with_python(path);
                        // A stale place in a chain would lose or overwrite links, which the
                        // checker can see from outside. The count includes the entries of the
                        // internal append.
                        EXPECT_EQ(summary.rfind("entries=" + std::to_string(n[k]) + " ", 0), 0U) << summary;
                }
        });
}

TEST(JournalAppend, EntryArraysGrowAtEntries5_13_39) {
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                struct Growth {
                        unsigned entry;
                        uint64_t capacity;
                };
                // A new array is due when the places so far are used up. Capacities add up to 4,
                // 12, 38 and 116, so entries 5, 13 and 39 are the first without a place, and 40
                // entries end inside the fourth array.
                const Growth growth[] = {{1, 4}, {5, 8}, {13, 26}, {39, 78}};
                unsigned next = 0;
                for (unsigned i = 1; i <= 40; i++) {
                        uint64_t arrays = le64toh(j.f->header->n_entry_arrays);
                        ASSERT_EQ(append_strings(j, {"MESSAGE=" + std::to_string(i)}), 0);
                        // The bound comes first, so that after the fourth growth nothing is read
                        // past the end of the table.
                        bool grew = next < std::size(growth) && growth[next].entry == i;
                        // Every entry carries a new payload and no shared one: only the file's chain grows.
                        EXPECT_EQ(le64toh(j.f->header->n_entry_arrays), arrays + grew) << i;
                        if (grew) {
                                // The header names the newest array directly, so its capacity can
                                // be checked without following the chain.
                                Object *a = object_at(j.f.get(), le32toh(j.f->header->tail_entry_array_offset),
                                                      OBJECT_ENTRY_ARRAY);
                                EXPECT_EQ(journal_file_entry_array_n_items(j.f.get(), a), growth[next].capacity) << i;
                                next++;
                        }
                }
                EXPECT_EQ(file_entries(j.f.get()).size(), 40U);
        });
}

TEST(JournalAppend, SequenceNumbers) {
        struct Row {
                uint64_t tail;
                bool counter;
                uint64_t counter_value, want;
        };
        // The next number follows the larger of the file's last number and the caller's counter: 5
        // and 100 give 101, 5 and 3 give 6. The highest 64-bit value is not handed out: after
        // UINT64_MAX - 1 the count starts again at 1.
        const Row rows[] = {
                {5, true, 100, 101},
                {5, true, 3, 6},
                {5, false, 0, 6},
                {UINT64_MAX - 1, false, 0, 1},
                // A counter that wrapped does not take the file's numbers back.
                {UINT64_MAX - 2, true, UINT64_MAX - 1, UINT64_MAX - 1},
        };
        with_journal_features({}, [&] {
                for (const Row &row : rows) {
                        NewJournal j;
                        ASSERT_TRUE(j.f);
                        // Set directly in the mapped header, as a file cannot be written up to
                        // numbers near the end of the range.
                        j.f->header->tail_entry_seqnum = htole64(row.tail);
                        uint64_t c = row.counter_value, e = 0;
                        ASSERT_EQ(j.append({"A=1"}, nullptr, nullptr, row.counter ? &c : nullptr, nullptr, &e), 0);
                        EXPECT_EQ(le64toh(object_at(j.f.get(), e)->entry.seqnum), row.want);
                        EXPECT_EQ(le64toh(j.f->header->tail_entry_seqnum), row.want);
                        if (row.counter) {
                                // The counter is an output as well: it holds the number just used,
                                // so that it can be passed on to the next append, also to another
                                // file.
                                EXPECT_EQ(c, row.want);
                        }
                }
        });
}

TEST(JournalAppend, OrderAndSequenceSpaceRefusals) {
        with_journal_features({}, [] {
                NewJournal j(nullptr, JournalFileFlags(JOURNAL_COMPRESS | JOURNAL_STRICT_ORDER));
                ASSERT_TRUE(j.f);
                vx_id128_t space = {{9, 9, 9}};
                // Realtime first, then monotonic, in microseconds. The rows below are measured
                // against these two values.
                DualTimestamp t0 = {2000000, 1000};
                // An empty file adopts a given sequence-number space.
                ASSERT_EQ(j.append({"A=1"}, &t0, &BOOT_A, nullptr, &space), 0);
                EXPECT_TRUE(vx_id128_equal(j.f->header->seqnum_id, space));

                struct Row {
                        const char *name;
                        DualTimestamp ts;
                        vx_id128_t boot, space;
                        int r;
                };
                // The three refused rows store no entry, so each is still compared with t0. The
                // last row goes back from 1000 to 10 on the monotonic clock and is accepted
                // because the boot differs. It therefore has to come last, or the others would be
                // judged against another entry.
                const Row rows[] = {
                        {"realtime back", {1999999, 2000}, BOOT_A, space, -EREMCHG},
                        {"monotonic back, same boot", {2000001, 999}, BOOT_A, space, -ENOTNAM},
                        {"other sequence space", {2000001, 2000}, BOOT_A, {{7}}, -EILSEQ},
                        {"monotonic back, other boot", {2000001, 10}, BOOT_B, space, 0},
                };
                for (const Row &row : rows) {
                        // Holds the number of entries, which must rise by one for an accepted row
                        // and stay as it is for a refused one.
                        uint64_t objects = le64toh(j.f->header->n_entries);
                        // A copy, since the append can write to the ID it is given, as the null ID
                        // further down shows.
                        vx_id128_t s = row.space;
                        EXPECT_EQ(j.append({"B=2"}, &row.ts, &row.boot, nullptr, &s), row.r) << row.name;
                        EXPECT_EQ(le64toh(j.f->header->n_entries), objects + (row.r == 0)) << row.name;
                }
                // On a file that already has a space, a null ID is not a mismatch: the append
                // fills it in with the file's own.
                vx_id128_t null_space = {};
                ASSERT_EQ(j.append({"C=3"}, nullptr, &BOOT_B, nullptr, &null_space), 0);
                EXPECT_TRUE(vx_id128_equal(null_space, space));
                // A realtime of 0 is no valid timestamp, and neither is a null boot ID a valid
                // boot. Both give -EBADMSG, which differs from the refusals for wrong order.
                DualTimestamp bad = {0, 1};
                EXPECT_EQ(j.append({"C=3"}, &bad, &BOOT_B), -EBADMSG);
                vx_id128_t empty = {};
                EXPECT_EQ(j.append({"C=3"}, nullptr, &empty), -EBADMSG);
        });
}

// Appends until the file is full: the refused entry must not be linked anywhere, so that writing it
// again into the next file stores it once.
void fill_until_full(NewJournal &j) {
        // Counts the appends that succeeded, to compare with what the file says about itself
        // afterwards.
        uint64_t linked = 0;
        int r = 0;
        // The bound only keeps a missing refusal from running forever. In that case r is still 0
        // and the next check fails.
        for (unsigned i = 1; r == 0 && i < 1000000; i++) {
                r = append_strings(j, eight_fields(i));
                if (r == 0)
                        linked++;
        }
        ASSERT_EQ(r, -E2BIG);
        EXPECT_EQ(le64toh(j.f->header->n_entries), linked);
        Object *o = nullptr;
        uint64_t p = 0;
        // This payload is in every entry, so the count in its data object must equal the number of
        // accepted entries. Had the refused entry been linked before the space ran out, the count
        // would be one higher.
        ASSERT_EQ(journal_file_find_data_object(j.f.get(), "_UID=0", 6, &o, &p), 1);
        EXPECT_EQ(le64toh(o->data.n_entries), linked);
}

TEST(JournalAppend, FullFilesLinkNothing) {
        with_journal_features({}, [] {
                JournalMetrics m = {2 * 1024 * 1024, 0, 0, 0, 0, 0};
                NewJournal j(&m);
                ASSERT_TRUE(j.f);
                fill_until_full(j);
                // The refusal must come before the file grows past its limit, not after.
                EXPECT_LE(j.f->last_stat.st_size, 2 * 1024 * 1024);
                std::string summary = check_with_python(j.path);
                EXPECT_EQ(summary.find("bad"), std::string::npos);
        });
        with_journal_features({}, [] {
                // More free space asked to be kept than any file system has.
                JournalMetrics m = {0, 0, 0, 0, UINT64_MAX / 2, 0};
                NewJournal j(&m);
                ASSERT_TRUE(j.f);
                // Set on the open file too, so that these values hold for the appends whatever
                // opening the file made of the ones passed in.
                j.f->metrics.keep_free = UINT64_MAX / 2;
                j.f->metrics.min_size = 0;
                // The same checks as for the size limit, with the refusal now coming from the lack
                // of free space.
                fill_until_full(j);
        });
}

TEST(JournalAppend, RegularFileStaysBelow4GiB) {
        // Only the layout is changed, to the regular one, whose 8-byte offsets could address more
        // than 4 GiB. The limit tested is thus not one that the width of its offsets would force.
        with_journal_features({nullptr, nullptr, "0"}, [] {
                JournalMetrics m = {0, 0, 0, 0, 0, 0};
                NewJournal j(&m);
                ASSERT_TRUE(j.f);
                ASSERT_EQ(append_strings(j, {"A=1"}), 0);
                // A sparse arena up to 6 MiB below 4 GiB, ending in an entry array as its tail object.
                constexpr uint64_t end = (UINT64_C(4) << 30) - 6 * 1024 * 1024;
                Header *h = j.f->header;
                // Growing the file this way writes no data, so the test does not need 4 GiB of
                // disk space.
                ASSERT_EQ(ftruncate(j.f->fd, end), 0);
                uint64_t at = end - 4096;
                EntryArrayObject a = {};
                a.object = ObjectHeader{OBJECT_ENTRY_ARRAY, 0, {}, htole64(32)};
                ASSERT_EQ(pwrite(j.f->fd, &a, 32, at), 32);
                // Header and arena together must end exactly at the file's end, so the arena is
                // that length less the header: the header field does not count the header itself.
                h->arena_size = htole64(end - le64toh(h->header_size));
                // New objects are placed after the tail object, so moving it here makes the next
                // append start close to the limit, skipping the unused stretch in between.
                h->tail_object_offset = htole64(at);
                h->n_objects = htole64(le64toh(h->n_objects) + 1);
                // The size was changed without the writer's doing, so its record of the file's
                // state has to be refreshed before it appends again.
                ASSERT_EQ(journal_file_fstat(j.f.get()), 0);
                uint64_t entries = le64toh(h->n_entries);
                int r = 0;
                for (unsigned i = 0; r == 0 && i < 100000; i++)
                        r = append_strings(j, {"MESSAGE=" + std::string(4000, 'a' + i % 26) + std::to_string(i)});
                // The loop ends at the first refusal. If all 100000 appends went through, r would
                // be 0 and this would fail.
                EXPECT_EQ(r, -E2BIG);
                EXPECT_LT(static_cast<uint64_t>(j.f->last_stat.st_size), UINT64_C(4) << 30);
                EXPECT_GE(le64toh(h->n_entries), entries);
        });
}

// A writer that fsyncs every 1,000 entries reports each synced sequence number; killed at any point,
// every entry up to the last report reads back whole.
TEST(JournalAppend, KilledWriterLosesNothingSynced) {
        with_journal_features({}, [] {
                vxtest::TempDir dir("journal-kill");
                std::string path = dir / "kill.journal";
                // The file is removed and written anew in each run. The number of batches waited
                // for is run % 3 + 1, so one, two and three batches are each tried twice.
                for (unsigned run = 0; run < 6; run++) {
                        (void) unlink(path.c_str());
                        int fds[2];
                        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
                        OwnedFd rd{fds[0]}, wr{fds[1]};
                        pid_t pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0) {
                                // With the child's copy of the read end gone, its write fails once
                                // the parent has ended, and so it cannot go on filling the disk.
                                rd.reset();
                                OwnedMMapCache cache{mmap_cache_new()};
                                JournalFile *f = nullptr;
                                if (journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644,
                                                      UINT64_MAX, nullptr, cache.get(), nullptr, &f) < 0)
                                        vxtest::exit_child(1);
                                // Has no end of its own: the child leaves by being killed, or by
                                // one of the exit codes when something fails. In the latter case
                                // the parent's read comes up short and its assertion fails.
                                for (unsigned i = 1;; i++) {
                                        std::vector<std::string> p = eight_fields(i);
                                        std::vector<iovec> iov;
                                        for (std::string &s : p)
                                                iov.push_back({s.data(), s.size()});
                                        if (journal_file_append_entry(f, nullptr, &BOOT_A, iov.data(), iov.size(),
                                                                      nullptr, nullptr, nullptr, nullptr) < 0)
                                                vxtest::exit_child(2);
                                        if (i % 1000 == 0) {
                                                (void) fsync(f->fd);
                                                // Read after the fsync and sent last, so that a
                                                // number in the pipe stands for entries whose sync
                                                // came before it. Reporting first would let the
                                                // parent expect entries not yet synced.
                                                uint64_t s = le64toh(f->header->tail_entry_seqnum);
                                                if (write(wr.get(), &s, sizeof(s)) != sizeof(s))
                                                        vxtest::exit_child(3);
                                        }
                                }
                        }
                        // The parent has to give up its copy of the write end. Otherwise the
                        // draining loop below would never see the end of the pipe and would wait
                        // forever once the child is dead.
                        wr.reset();
                        // Wait for a varying number of synced batches, then kill without warning.
                        uint64_t synced = 0;
                        for (unsigned k = 0; k <= run % 3; k++)
                                ASSERT_EQ(read(rd.get(), &synced, sizeof(synced)),
                                          static_cast<ssize_t>(sizeof(synced)));
                        ASSERT_EQ(kill(pid, SIGKILL), 0);
                        int status = 0;
                        // Waits until the child is really gone, so the file no longer changes when
                        // it is read.
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        uint64_t s;
                        // The child may have reported further batches between the last read and
                        // the kill. Those numbers are still in the pipe, and the newest one is
                        // what the file is held to.
                        while (read(rd.get(), &s, sizeof(s)) == sizeof(s))
                                synced = s;

                        OwnedMMapCache cache{mmap_cache_new()};
                        OwnedJournalFile f;
                        ASSERT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDONLY, JournalFileFlags{}, 0, UINT64_MAX,
                                                    nullptr, cache.get(), nullptr, f.put()),
                                  0);
                        std::vector<uint64_t> entries = file_entries(f.get());
                        // More entries than were reported are fine, fewer are not. Numbering
                        // starts at 1 in the new file, so the last synced number is also a count.
                        ASSERT_GE(entries.size(), synced);
                        for (uint64_t i = 0; i < entries.size(); i++) {
                                Object *o = object_at(f.get(), entries[i], OBJECT_ENTRY);
                                ASSERT_TRUE(o);
                                ASSERT_EQ(le64toh(o->entry.seqnum), i + 1);
                                // Payloads are read for all synced entries and for the very last
                                // one, the likeliest to be cut short. With 2000 synced and 2350
                                // found, entries 2001 to 2349 have only their sequence numbers
                                // checked.
                                if (i + 1 <= synced || i + 1 == entries.size()) {
                                        ASSERT_EQ(entry_payloads(f.get(), entries[i]).size(), 8U) << i;
                                }
                        }
                }
        });
}

// An entry joins the file's chain before its data objects learn of it. A new data object's first link
// is two stores (its first entry, then its count), and a reader that comes between them finds the pair
// inconsistent: it reads again once the writer has made the second store.
bool payload_once_linked(JournalFile *f, uint64_t offset) {
        // Ten seconds are ample for a writer between two stores. The limit makes lasting damage
        // end in a failure and not in an endless loop.
        usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
        for (;;) {
                void *d = nullptr;
                size_t l = 0;
                int r = journal_file_data_payload(f, nullptr, offset, nullptr, 0, 0, &d, &l);
                // Only -EBADMSG is tried again, as that is how the half-made link shows. Any other
                // result is final, and just 1, a payload, counts as success.
                if (r != -EBADMSG || now(CLOCK_MONOTONIC) > deadline)
                        return r == 1;
                sched_yield();
        }
}

// A reader in another process that follows the file's chain while entries are appended finds only
// complete entries.
TEST(JournalAppend, ConcurrentReaderSeesWholeEntries) {
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                // Written before the fork, so the child has a file with an entry in it from the
                // start.
                ASSERT_EQ(append_strings(j, eight_fields(1)), 0);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        // The child opens the file by its path with a cache of its own, so it
                        // reads as a separate process would and does not use the writer's mapping.
                        OwnedMMapCache cache{mmap_cache_new()};
                        // The header may be caught between two fields of one update, which its checks refuse:
                        // a reader opens again.
                        JournalFile *f = nullptr;
                        for (int tries = 0; journal_file_open(-EBADF, j.path.c_str(), O_RDONLY, JournalFileFlags{}, 0,
                                                              UINT64_MAX, nullptr, cache.get(), nullptr, &f) < 0;
                             tries++)
                                if (tries == 1000)
                                        vxtest::exit_child(10);
                        uint64_t seen = 0;
                        // Matches the 3000 entries the parent writes in all: the loop ends once
                        // the last has been seen.
                        while (seen < 3000) {
                                std::vector<uint64_t> e = file_entries(f);
                                // Every round walks the whole chain again but checks only what is
                                // new since the last one. If 40 were seen and 55 are found,
                                // indexes 40 to 54 are looked at.
                                for (uint64_t i = seen; i < e.size(); i++) {
                                        Object *o = nullptr;
                                        if (journal_file_move_to_object(f, OBJECT_ENTRY, e[i], &o) < 0)
                                                vxtest::exit_child(11);
                                        if (le64toh(o->entry.seqnum) != i + 1)
                                                vxtest::exit_child(12);
                                        std::vector<uint64_t> items = entry_items(f, e[i]);
                                        // Eight is the number of fields per entry. A smaller count
                                        // would mean that the entry was linked into the chain
                                        // before its items were complete.
                                        if (items.size() != 8)
                                                vxtest::exit_child(13);
                                        for (uint64_t q : items)
                                                if (!payload_once_linked(f, q))
                                                        vxtest::exit_child(15);
                                }
                                seen = e.size();
                        }
                        // Expectations that fail inside the helpers are recorded in this process
                        // only, so they are turned into an exit code here. Leaving through
                        // exit_child also keeps the child from going on with the rest of the test
                        // program.
                        vxtest::exit_child(::testing::Test::HasFailure() ? 14 : 0);
                }
                // Runs while the child reads, with no coordination between them, so the reader may
                // look at the file in the middle of any append.
                for (unsigned i = 2; i <= 3000; i++)
                        ASSERT_EQ(append_strings(j, eight_fields(i)), 0);
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status));
                // The code tells which check failed: 10 opening, 11 the entry object, 12 its
                // sequence number, 13 the item count, 14 an expectation in a helper, 15 a payload.
                EXPECT_EQ(WEXITSTATUS(status), 0);
        });
}

} // namespace
