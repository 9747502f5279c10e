// The header report of a journal file as golden text, the object dump, and copying entries between
// files: bad data objects skipped, and the XOR hash of a keyed target computed over the payloads.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal-writer.h"
#include "log-capture.h"
#include "lookup3.h"

namespace {

using vxtest::NewJournal;
using vxtest::with_journal_features;

// Sixteen different bytes, so that an ID copied in the wrong order or cut short would not compare
// equal.
constexpr vx_id128_t BOOT = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// Repeats one byte, so the printed ID is easy to predict: 0x11 gives 32 ones.
vx_id128_t filled(uint8_t v) {
        vx_id128_t id;
        memset(id.bytes, v, sizeof(id.bytes));
        return id;
}

// Fixed values in every field the report shows, so that its text does not depend on the file system.
void pin_header(Header *h) {
        // The header is changed in place, in the file's mapping. Multi-byte values are stored
        // little-endian, hence htole32 and htole64, while the state is set without conversion.
        // header_size is not pinned here, so callers set it after this call.
        h->file_id = filled(0x11);
        h->machine_id = filled(0x22);
        h->tail_entry_boot_id = filled(0x33);
        h->seqnum_id = filled(0x44);
        h->state = STATE_OFFLINE;
        h->compatible_flags = htole32(HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID);
        // 28 is 4 + 8 + 16, three bits, which the report spells out as COMPRESSED-ZSTD, KEYED-HASH
        // and COMPACT.
        h->incompatible_flags = htole32(28);
        h->arena_size = htole64(8388336);
        // Given in bytes, whereas the report prints buckets: 2047 * 16 bytes come out as 2047.
        h->data_hash_table_size = htole64(2047 * 16);
        h->field_hash_table_size = htole64(1023 * 16);
        h->n_objects = htole64(2);
        h->n_data = 0;
        h->n_fields = 0;
        h->n_tags = 0;
        h->n_entry_arrays = 0;
        // The two depths differ, so that a report which mixed up the data and field lines would
        // fail. They are printed only when header_size reaches them.
        h->data_hash_chain_depth = htole64(3);
        h->field_hash_chain_depth = htole64(4);
}

// Prints the header under a fixed path and returns the text up to the disk usage. The path is
// borrowed from a local string, so the saved pointer must be back in place before this returns;
// otherwise the journal would keep a pointer into a dead string.
std::string report(JournalFile *f) {
        char *saved = f->path;
        std::string fixed = "/var/log/journal/test.journal";
        f->path = fixed.data();
        std::string out = vxtest::printed([f] { journal_file_print_header(f); });
        f->path = saved;
        // The disk usage depends on the file system: only its presence is pinned.
        size_t at = out.find("Disk usage: ");
        // If the line is absent, substr(0, npos) still returns the whole text, so the caller's
        // comparison runs as well.
        EXPECT_NE(at, std::string::npos) << out;
        return out.substr(0, at);
}

TEST(JournalPrint, HeaderReport) {
        // The features of new files are read once per process: every body runs in a child.
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                Header *h = j.f->header;
                pin_header(h);
                // 240 bytes take in the count of entry arrays but end before the chain depths, so
                // the expected text has no "Deepest" lines. A header this short is also why
                // rotation is suggested; at 272 bytes the answer below is "no".
                h->header_size = htole64(240);
                EXPECT_EQ(report(j.f.get()), "File path: /var/log/journal/test.journal\n"
                                             "File ID: 11111111111111111111111111111111\n"
                                             "Machine ID: 22222222222222222222222222222222\n"
                                             "Boot ID: 33333333333333333333333333333333\n"
                                             "Sequential number ID: 44444444444444444444444444444444\n"
                                             "State: OFFLINE\n"
                                             "Compatible flags: TAIL_ENTRY_BOOT_ID\n"
                                             "Incompatible flags: COMPRESSED-ZSTD KEYED-HASH COMPACT\n"
                                             "Header size: 240\n"
                                             "Arena size: 8388336\n"
                                             "Data hash table size: 2047\n"
                                             "Field hash table size: 1023\n"
                                             "Rotate suggested: yes\n"
                                             "Head sequential number: 0 (0)\n"
                                             "Tail sequential number: 0 (0)\n"
                                             "Head realtime timestamp:  ---  (0)\n"
                                             "Tail realtime timestamp:  ---  (0)\n"
                                             "Tail monotonic timestamp: 0 (0)\n"
                                             "Objects: 2\n"
                                             "Entry objects: 0\n"
                                             "Data objects: 0\n"
                                             "Data hash table fill: 0.0%\n"
                                             "Field objects: 0\n"
                                             "Field hash table fill: 0.0%\n"
                                             "Tag objects: 0\n"
                                             "Entry array objects: 0\n");

                // Each case alters a freshly pinned header, then names pieces of text that must
                // and must not appear. The sizes walk along the end of the header: 208 bytes stop
                // after the entry count, 248 add one 64-bit field to 240 and so show the data
                // chain depth, and 272 show the field depth too.
                struct Case {
                        const char *name;
                        // A plain function pointer is enough because the lambdas capture nothing.
                        void (*change)(Header *h);
                        std::vector<std::string> present, absent;
                } cases[] = {
                        {"state 3", [](Header *x) { x->state = 3; }, {"State: UNKNOWN\n"}, {}},
                        {"unknown flags",
                         [](Header *x) {
                                 x->incompatible_flags = htole32(28 | 64);
                                 x->compatible_flags = htole32(8 | 1);
                         },
                         {"Incompatible flags: COMPRESSED-ZSTD KEYED-HASH COMPACT ???\n",
                          "Compatible flags: SEALED ???\n"},
                         {}},
                        {"248 bytes",
                         [](Header *x) { x->header_size = htole64(248); },
                         {"Deepest data hash chain: 3\n"},
                         {"Deepest field hash chain"}},
                        {"272 bytes, field line first",
                         [](Header *x) { x->header_size = htole64(272); },
                         {"Rotate suggested: no\n", "Deepest field hash chain: 4\nDeepest data hash chain: 3\n"},
                         {}},
                        {"208 bytes",
                         [](Header *x) { x->header_size = htole64(208); },
                         {"Entry objects: 0\n"},
                         {"Data objects", "Tag objects"}},
                        {"empty tables",
                         [](Header *x) {
                                 // Five objects over zero buckets would make the fill ratio a
                                 // division by zero; the report has to print 0.0% instead.
                                 x->data_hash_table_size = 0;
                                 x->field_hash_table_size = 0;
                                 x->n_data = htole64(5);
                                 x->n_fields = htole64(5);
                         },
                         {"Data hash table fill: 0.0%\n", "Field hash table fill: 0.0%\n", "Data hash table size: 0\n"},
                         {}},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.name);
                        // The cases share one mapped header, so whatever the previous case changed
                        // is undone first. Without this the unknown flags, for one, would still be
                        // set in the cases after it.
                        pin_header(h);
                        h->header_size = htole64(240);
                        c.change(h);
                        std::string text = report(j.f.get());
                        for (const std::string &s : c.present)
                                EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
                        for (const std::string &s : c.absent)
                                EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
                }
        });
}

TEST(JournalPrint, DumpListsEveryObject) {
        // The features of new files are read once per process: every body runs in a child.
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                // 2000 equal bytes compress well, so this payload is stored compressed and gives
                // the dump a "Flags: ZSTD" line to show.
                std::string big(2000, 'a');
                ASSERT_EQ(j.append({"MESSAGE=one", "BIG=" + big}, nullptr, &BOOT), 0);
                // The object lines are looked for in the captured log; the outer printed() call
                // takes up standard output, and its text is dropped.
                std::string log;
                (void) vxtest::printed([&] { log = vxtest::capture_log([&] { journal_file_dump(j.f.get()); }); });
                EXPECT_LOGGED(log, "Type: field hash table \n");
                EXPECT_LOGGED(log, "Type: data hash table \n");
                // The match stops at "monotonic=" because the entry was appended without a
                // timestamp of the test's own, so the value differs between runs.
                EXPECT_LOGGED(log, "Type: entry seqnum=1 monotonic=");
                EXPECT_LOGGED(log, "Flags: ZSTD\n");
                EXPECT_EQ(log.find("File corrupt"), std::string::npos) << log;

                // A damaged object ends the walk.
                Object *o = nullptr;
                // The tail object is the last one in the file, so the walk passes the intact
                // objects before it meets the damage. OBJECT_UNUSED asks for an object of whatever
                // type, since the test does not depend on what was written last.
                uint64_t p = le64toh(j.f->header->tail_object_offset);
                ASSERT_EQ(journal_file_move_to_object(j.f.get(), OBJECT_UNUSED, p, &o), 0);
                o->object.type = 0;
                (void) vxtest::printed([&] { log = vxtest::capture_log([&] { journal_file_dump(j.f.get()); }); });
                EXPECT_LOGGED(log, "File corrupt");
        });
}

// Works in two passes: it copies the item offsets out of the entry, then fetches the payloads.
// Moving to data objects may change what is mapped, so the entry pointer is not used after the
// first pass.
std::vector<std::string> payloads_of_entry(JournalFile *f, uint64_t p) {
        Object *o = nullptr;
        EXPECT_EQ(journal_file_move_to_object(f, OBJECT_ENTRY, p, &o), 0);
        std::vector<uint64_t> offsets;
        // A failed EXPECT does not leave the function, so the loop itself has to guard against a
        // null entry.
        for (uint64_t i = 0; o && i < journal_file_entry_n_items(f, o); i++) {
                if (journal_file_compact(f)) {
                        // Compact items are a bare 32-bit offset, so item 2 starts at byte 8.
                        // memcpy reads it without asking for alignment.
                        uint32_t v;
                        memcpy(&v, o->entry.items + 4 * i, 4);
                        offsets.push_back(le32toh(v));
                } else {
                        // Regular items are 16 bytes apart, so item 2 starts at byte 32. Its first
                        // 8 bytes are the offset, and the other 8 are not needed here.
                        uint64_t v;
                        memcpy(&v, o->entry.items + 16 * i, 8);
                        offsets.push_back(le64toh(v));
                }
        }
        std::vector<std::string> out;
        for (uint64_t q : offsets) {
                void *d = nullptr;
                size_t l = 0;
                EXPECT_EQ(journal_file_data_payload(f, nullptr, q, nullptr, 0, 0, &d, &l), 1);
                // Copied at once with its explicit length, so that no string depends on a buffer
                // the next call may replace, and a zero byte would not end it early.
                out.emplace_back(static_cast<char *>(d), l);
        }
        return out;
}

// A plain lookup3 source copied into a keyed target: the XOR hash is lookup3's over the payloads, not
// the XOR of the target's keyed data hashes.
TEST(JournalCopy, KeyedTargetAndBadData) {
        // Declared outside both children because the first writes the source and the second reads
        // it; the directory has to outlive them.
        vxtest::TempDir dir{"journal-copy"};
        const std::string source = dir / "source.journal";
        const std::string big(3000, 'z');
        const std::vector<std::string> payloads = {"MESSAGE=copied", "PRIORITY=5", "BIG=" + big};
        // The second and third features turn the keyed hash and the compact layout off. The source
        // therefore hashes with lookup3 and has 16-byte entry items, which the damage loop further
        // down relies on.
        with_journal_features({"1", "0", "0"}, [&] {
                OwnedMMapCache cache{mmap_cache_new()};
                OwnedJournalFile f;
                ASSERT_EQ(journal_file_open(-EBADF, source.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644,
                                            UINT64_MAX, nullptr, cache.get(), nullptr, f.put()),
                          0);
                // Both entries carry the same payloads, and equal payloads share one data object.
                // Damaging the data of the second entry thus damages the first as well, so the
                // good copy must be made before that.
                for (unsigned i = 0; i < 2; i++) {
                        std::vector<iovec> iov;
                        for (const std::string &s : payloads)
                                iov.push_back({const_cast<char *>(s.data()), s.size()});
                        ASSERT_EQ(journal_file_append_entry(f.get(), nullptr, &BOOT, iov.data(), iov.size(), nullptr,
                                                            nullptr, nullptr, nullptr),
                                  0);
                }
                EXPECT_FALSE(journal_file_keyed_hash(f.get()));
                ASSERT_EQ(journal_file_set_online(f.get()), 0);
                // Marks the file as cleanly closed. Left online, it would be refused with -EBUSY
                // when the second child opens it for writing.
                f->header->state = STATE_OFFLINE;
        });

        // A second child is needed because a process reads the features once; in the first one the
        // target would be created unkeyed too.
        with_journal_features({}, [&] {
                OwnedMMapCache cache{mmap_cache_new()};
                OwnedJournalFile from, to;
                ASSERT_EQ(journal_file_open(-EBADF, source.c_str(), O_RDWR, JOURNAL_COMPRESS, 0644, UINT64_MAX, nullptr,
                                            cache.get(), nullptr, from.put()),
                          0);
                ASSERT_EQ(journal_file_open(-EBADF, (dir / "target.journal").c_str(), O_RDWR | O_CREAT,
                                            JOURNAL_COMPRESS, 0644, UINT64_MAX, nullptr, cache.get(), nullptr,
                                            to.put()),
                          0);
                // With an unkeyed target the two ways to compute the XOR hash would agree and the
                // test would prove nothing.
                ASSERT_TRUE(journal_file_keyed_hash(to.get()));

                Object *o = nullptr;
                uint64_t p = 0;
                ASSERT_EQ(journal_file_next_entry(from.get(), 0, DIRECTION_DOWN, &o, &p), 1);
                // Passed in as 0 and returned as the number given to the copied entry, the first
                // in the target.
                uint64_t seqnum = 0;
                ASSERT_EQ(journal_file_copy_entry(from.get(), to.get(), o, p, &seqnum, nullptr), 0);
                EXPECT_EQ(seqnum, 1u);
                ASSERT_EQ(le64toh(to->header->n_entries), 1u);

                uint64_t q = 0;
                Object *e = nullptr;
                ASSERT_EQ(journal_file_next_entry(to.get(), 0, DIRECTION_DOWN, &e, &q), 1);
                // XOR does not depend on order, so the payloads can be taken as listed whatever
                // the order of the items in the entry.
                uint64_t expected = 0;
                for (const std::string &s : payloads)
                        expected ^= lookup3_hash64(s.data(), s.size());
                EXPECT_EQ(le64toh(e->entry.xor_hash), expected);
                EXPECT_TRUE(vx_id128_equal(e->entry.boot_id, BOOT));
                EXPECT_TRUE(vx_id128_equal(to->header->machine_id, from->header->machine_id));
                // Both lists are sorted before they are compared, because the items of an entry
                // need not follow the order in which the payloads were given. The long payload
                // must also come back at its full 3000 bytes.
                std::vector<std::string> got = payloads_of_entry(to.get(), q);
                std::sort(got.begin(), got.end());
                std::vector<std::string> want = payloads;
                std::sort(want.begin(), want.end());
                EXPECT_EQ(got, want);

                // Every data object of the second entry damaged: nothing is copied.
                ASSERT_EQ(journal_file_next_entry(from.get(), p, DIRECTION_DOWN, &o, &p), 1);
                uint64_t n = journal_file_entry_n_items(from.get(), o);
                // The offsets are saved first, since the loop that does the damage moves to other
                // objects and o may not stay valid.
                std::vector<uint64_t> offsets;
                for (uint64_t i = 0; i < n; i++) {
                        uint64_t v;
                        memcpy(&v, o->entry.items + 16 * i, 8);
                        offsets.push_back(le64toh(v));
                }
                for (uint64_t d : offsets) {
                        Object *x = nullptr;
                        ASSERT_EQ(journal_file_move_to_object(from.get(), OBJECT_DATA, d, &x), 0);
                        // The object stays well formed but is no longer of the type the copy asks
                        // for, so each lookup as OBJECT_DATA fails.
                        x->object.type = OBJECT_FIELD;
                }
                // Fetched anew, because the moves to the data objects may have replaced the
                // mapping behind o.
                ASSERT_EQ(journal_file_move_to_object(from.get(), OBJECT_ENTRY, p, &o), 0);
                // An entry with no usable data left is not an error: the copy returns 0, warns in
                // the log, and appends nothing, so the target still has one entry.
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(journal_file_copy_entry(from.get(), to.get(), o, p, nullptr, nullptr), 0); });
                EXPECT_LOGGED(log, "data object is bad, skipping over it");
                EXPECT_EQ(le64toh(to->header->n_entries), 1u);

                // A read-only target is refused.
                OwnedJournalFile ro;
                ASSERT_EQ(journal_file_open(-EBADF, source.c_str(), O_RDONLY, JournalFileFlags(0), 0, UINT64_MAX,
                                            nullptr, cache.get(), nullptr, ro.put()),
                          0);
                // The good entry of the target serves as source here, so that the refusal can come
                // only from the read-only file.
                EXPECT_EQ(journal_file_copy_entry(to.get(), ro.get(), e, q, nullptr, nullptr), -EPERM);
        });
}

} // namespace
