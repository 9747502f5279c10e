// Object access on journal files the writer made and a test then damaged: the validation of object
// headers and type fields, reads by mapping and by pread, payload decoding with its size cap, field
// prefixes, and hash chains with their loops and depth.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal-writer.h"
#include "log-capture.h"
#include "lookup3.h"
#include "poisoned.h"

namespace {

using vxtest::NewJournal;
using vxtest::with_journal_features;

// Appends a bare data object with no entry that refers to it, so its n_entries is 0 and its entry
// links are unset. Returns the object's offset, or 0 if nothing was stored.
uint64_t append_data(NewJournal &j, const std::string &payload) {
        uint64_t p = 0;
        EXPECT_EQ(journal_file_append_data(j.f.get(), payload.data(), payload.size(), nullptr, &p), 0) << payload;
        return p;
}

// OBJECT_UNUSED accepts an object of any type. The pointer leads into the writable mapping, so
// what a test stores through it changes the file itself.
Object *mapped(NewJournal &j, uint64_t p) {
        Object *o = nullptr;
        EXPECT_EQ(journal_file_move_to_object(j.f.get(), OBJECT_UNUSED, p, &o), 0);
        return o;
}

// The same damage is met in two ways, by mapping the object and by reading its header with pread,
// and the expected results may differ. A null message means that the log is not examined.
struct DamageCase {
        const char *name;
        ObjectType type;
        int by_mmap, by_pread;
        const char *message;
};

TEST(JournalObject, Validation) {
        with_journal_features({}, [] {
                // Just two rows let the pread succeed. In "past the end" the header is sound and
                // only the mapping has to reach the missing bytes, so only the mapping fails.
                const DamageCase cases[] = {
                        {"misaligned", OBJECT_DATA, -EBADMSG, -EBADMSG, "at non-64-bit boundary: "},
                        {"in header", OBJECT_DATA, -EBADMSG, -EBADMSG, "located in file header: 8"},
                        {"size 0", OBJECT_DATA, -EBADMSG, -EBADMSG, "Attempt to move to uninitialized object: "},
                        {"size 15", OBJECT_DATA, -EBADMSG, -EBADMSG, "overly short object with size 15"},
                        {"type 9", OBJECT_UNUSED, -EBADMSG, -EBADMSG, "invalid type (9)"},
                        {"wrong type", OBJECT_ENTRY, -EBADMSG, -EBADMSG,
                         "Found data object while expecting entry object"},
                        {"any type", OBJECT_UNUSED, 0, 0, nullptr},
                        {"below minimum", OBJECT_DATA, -EBADMSG, -EBADMSG,
                         "is smaller than the minimum object size (72)"},
                        {"empty payload", OBJECT_DATA, -EBADMSG, -EBADMSG, "Bad data size (<= 72)"},
                        {"entries without entry", OBJECT_DATA, -EBADMSG, -EBADMSG, "Bad data n_entries: 5"},
                        {"odd link", OBJECT_DATA, -EBADMSG, -EBADMSG, "Invalid offset, next_hash_offset=000003"},
                        {"past the end", OBJECT_DATA, -EADDRNOTAVAIL, 0, nullptr},
                };
                for (const DamageCase &c : cases) {
                        SCOPED_TRACE(c.name);
                        // Each case damages a journal of its own, so no damage carries over to the
                        // next one.
                        NewJournal j;
                        ASSERT_TRUE(j.f);
                        uint64_t p = append_data(j, "MESSAGE=hello");
                        Object *o = mapped(j, p);
                        ASSERT_TRUE(o);
                        std::string name = c.name;
                        // Offsets are multiples of 8, so p + 4 is misaligned, while 8 is aligned
                        // but inside the 272-byte file header. A size of 15 is one short of the
                        // object header. 71 misses the minimum for a data object in the compact
                        // layout by one; 72 reaches it but leaves no byte of payload. Five entries
                        // contradict the unset entry offset, and a link of 3 is no multiple of 8.
                        // An object as long as the whole file must overrun it, since it starts
                        // after the header.
                        if (name == "misaligned")
                                p += 4;
                        else if (name == "in header")
                                p = 8;
                        else if (name == "size 0")
                                o->object.size = 0;
                        else if (name == "size 15")
                                o->object.size = htole64(15);
                        else if (name == "type 9")
                                o->object.type = 9;
                        else if (name == "below minimum")
                                o->object.size = htole64(71);
                        else if (name == "empty payload")
                                o->object.size = htole64(72);
                        else if (name == "entries without entry")
                                o->data.n_entries = htole64(5);
                        else if (name == "odd link")
                                o->data.next_hash_offset = htole64(3);
                        else if (name == "past the end")
                                o->object.size = htole64(static_cast<uint64_t>(j.f->last_stat.st_size));

                        Object *got = nullptr;
                        // The log covers the mapped access only; the pread further down is judged
                        // by its result alone.
                        std::string log = vxtest::capture_log(
                                [&] { EXPECT_EQ(journal_file_move_to_object(j.f.get(), c.type, p, &got), c.by_mmap); });
                        if (c.message) {
                                EXPECT_LOGGED(log, c.message);
                        }
                        // The pread fills a local copy, yet it meets the damage made through the
                        // mapping, because both go through the same page cache.
                        Object copy = {};
                        EXPECT_EQ(journal_file_read_object_header(j.f.get(), c.type, p, &copy), c.by_pread);
                        if (c.by_pread == 0) {
                                EXPECT_EQ(copy.object.type, OBJECT_DATA);
                        }
                }
        });
}

// An object once found valid is not checked in full again, but the links that appending updates are:
// damage to them after the object was reached is still refused, and mended damage is accepted again.
TEST(JournalObject, LinksCheckedOnEveryAccess) {
        with_journal_features({}, [] {
                struct LinkCase {
                        const char *name;
                        ObjectType type;
                        size_t field; // byte offset of the 64-bit link within the object
                        uint64_t value;
                        const char *message;
                };
                // The value of the array row is a placeholder, replaced below by the array's own
                // offset. A data object that counts one entry must not have an entry offset of 0,
                // and 5 is no multiple of 8. The messages print offsets in hexadecimal, padded to
                // six digits.
                const LinkCase cases[] = {
                        {"array loop", OBJECT_ENTRY_ARRAY, offsetof(EntryArrayObject, next_entry_array_offset), 0,
                         "Invalid object entry array next_entry_array_offset"},
                        {"entries without entry", OBJECT_DATA, offsetof(DataObject, entry_offset), 0,
                         "Bad data n_entries: 1"},
                        {"odd array link", OBJECT_DATA, offsetof(DataObject, entry_array_offset), 5,
                         "entry_array_offset=000005"},
                        {"odd field link", OBJECT_FIELD, offsetof(FieldObject, head_data_offset), 5,
                         "head_data_offset=000005"},
                };
                for (const LinkCase &c : cases) {
                        SCOPED_TRACE(c.name);
                        NewJournal j;
                        ASSERT_TRUE(j.f);
                        // A whole entry is appended, not just data, since this gives the journal
                        // an entry array and sets the links from the data object to its entry and
                        // from the field to its data.
                        ASSERT_EQ(j.append({"MESSAGE=hello"}), 0);
                        // This offset of the first entry array serves the array row; the lookups
                        // below overwrite it for data and field objects.
                        uint64_t p = le64toh(j.f->header->entry_array_offset);
                        if (c.type == OBJECT_DATA) {
                                ASSERT_EQ(journal_file_find_data_object(j.f.get(), "MESSAGE=hello", 13, nullptr, &p),
                                          1);
                        } else if (c.type == OBJECT_FIELD) {
                                ASSERT_EQ(journal_file_find_field_object(j.f.get(), "MESSAGE", 7, nullptr, &p), 1);
                        }
                        // The array points back at itself when its link is set to its own offset.
                        uint64_t value = c.type == OBJECT_ENTRY_ARRAY ? p : c.value;
                        Object *o = nullptr;
                        // This first access finds the object valid, so the refusal below can come
                        // only from the checks that are repeated on each access.
                        ASSERT_EQ(journal_file_move_to_object(j.f.get(), c.type, p, &o), 0);
                        uint8_t *link = reinterpret_cast<uint8_t *>(o) + c.field;
                        uint64_t saved;
                        // The saved bytes stay in file order and are later put back unchanged, so
                        // only the new value goes through htole64().
                        memcpy(&saved, link, 8);
                        uint64_t damaged = htole64(value);
                        memcpy(link, &damaged, 8);

                        Object *got = nullptr;
                        std::string log = vxtest::capture_log(
                                [&] { EXPECT_EQ(journal_file_move_to_object(j.f.get(), c.type, p, &got), -EBADMSG); });
                        EXPECT_LOGGED(log, c.message);
                        // A refused access must not hand out the damaged object.
                        EXPECT_EQ(got, nullptr);

                        memcpy(link, &saved, 8);
                        EXPECT_EQ(journal_file_move_to_object(j.f.get(), c.type, p, &got), 0);
                        // Getting the same address back shows that the mended object is reached in
                        // the same mapping as before the damage.
                        EXPECT_EQ(got, o);
                }
        });
}

TEST(JournalObject, TailEnd) {
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                (void) append_data(j, "A=1");
                // The field object "A" is the last one appended.
                uint64_t p = le64toh(j.f->header->tail_object_offset);
                Object *o = mapped(j, p);
                ASSERT_EQ(o->object.type, OBJECT_FIELD);
                // The end is worked out once through the mapping and once by pread, and both must
                // agree, whichever way a caller takes.
                uint64_t by_mmap = 0, by_pread = 0;
                ASSERT_EQ(journal_file_tail_end_by_mmap(j.f.get(), &by_mmap), 0);
                ASSERT_EQ(journal_file_tail_end_by_pread(j.f.get(), &by_pread), 0);
                EXPECT_EQ(by_mmap, by_pread);
                // Objects start at multiples of 8, so the size is rounded up: a size of 41 would
                // count as (41 + 7) / 8 * 8 = 48.
                EXPECT_EQ(by_mmap, p + (le64toh(o->object.size) + 7) / 8 * 8);
                // A file whose tail object is named as none ends at its header.
                j.f->header->tail_object_offset = 0;
                ASSERT_EQ(journal_file_tail_end_by_mmap(j.f.get(), &by_mmap), 0);
                EXPECT_EQ(by_mmap, 272U);
        });
}

TEST(JournalObject, PayloadsAndFieldPrefixes) {
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                // A tail of 600 bytes is as long as the one that gets compressed in
                // UnreadablePayloads, while the short rows stay plain.
                std::string tail(600, 'z');
                struct Row {
                        std::string payload;
                        int with_field;
                };
                // A prefix counts only if "=" follows it. "MESSAGEX" begins with all seven letters
                // but goes on with an X, and "MESS" ends before the name is complete.
                const Row rows[] = {
                        {"MESSAGE=hi", 1},       {"MESSAGEX=hi", 0},  {"MESSAGE=" + tail, 1},
                        {"MESSAGEX=" + tail, 0}, {"MESS=" + tail, 0},
                };
                for (const Row &row : rows) {
                        uint64_t p = append_data(j, row.payload);
                        // Both outputs start with values that a mismatch must not leave behind, so
                        // the checks for null and 0 show that the call really cleared them.
                        void *d = vxtest::sentinel<void>;
                        size_t l = 1;
                        // The object argument is null, so the call finds the object by its offset
                        // p. A threshold of 0 sets no limit: the long row gets back its full 608
                        // bytes, field name included.
                        ASSERT_EQ(journal_file_data_payload(j.f.get(), nullptr, p, "MESSAGE", 7, 0, &d, &l),
                                  row.with_field)
                                << row.payload;
                        if (row.with_field) {
                                // The string is built from pointer and length because nothing
                                // promises a NUL after the payload.
                                EXPECT_EQ(std::string(static_cast<char *>(d), l), row.payload);
                        } else {
                                EXPECT_EQ(d, nullptr);
                                EXPECT_EQ(l, 0U);
                        }
                }
        });
}

TEST(JournalObject, UnreadablePayloads) {
        with_journal_features({"LZ4", nullptr, nullptr}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                uint64_t p = append_data(j, "MESSAGE=" + std::string(600, 'q'));
                Object *o = mapped(j, p);
                // The rest depends on the payload really being stored as LZ4, so the test stops
                // here if it was left plain.
                ASSERT_EQ(o->object.flags, OBJECT_COMPRESSED_LZ4);
                // An LZ4 payload that claims 1 GiB of plain bytes is refused before it is decoded.
                uint64_t claimed = htole64(UINT64_C(1) << 30);
                // An LZ4 payload starts with its plain size as a 64-bit little-endian number, and
                // overwriting those 8 bytes changes the claim without touching the compressed
                // data. The compact member fits the layout that these features give.
                memcpy(o->data.compact.payload, &claimed, 8);
                EXPECT_EQ(journal_file_data_payload(j.f.get(), nullptr, p, nullptr, 0, 0, nullptr, nullptr), -ENOBUFS);
                // Each compression has a bit of its own, 1, 2 or 4, and an object may carry only
                // one. 3, 5, 6 and 7 all combine at least two, so no decoder can be chosen.
                for (uint8_t flags : {3, 5, 6, 7}) {
                        // The object is reached anew because the calls in between may have moved
                        // the mapping. It also shows that the header check lets the flags of the
                        // previous round pass, so the refusal comes from the payload call.
                        o = mapped(j, p);
                        o->object.flags = flags;
                        EXPECT_EQ(journal_file_data_payload(j.f.get(), nullptr, p, nullptr, 0, 0, nullptr, nullptr),
                                  -EPROTONOSUPPORT);
                }
        });
}

// Payloads of the regular layout whose lookup3 hashes share one of the 2047 buckets.
std::vector<std::string> same_bucket(unsigned n) {
        std::vector<std::string> out;
        // The number must match the size of the journal's data hash table, or the payloads would
        // not land in one chain.
        uint64_t bucket = lookup3_hash64("K=0", 3) % 2047;
        out.emplace_back("K=0");
        // About one candidate in 2047 hits the bucket, so each further payload takes some two
        // thousand tries. "K=0" is already in the list, which is why counting starts at 1.
        for (unsigned i = 1; out.size() < n; i++) {
                std::string s = "K=" + std::to_string(i);
                if (lookup3_hash64(s.data(), s.size()) % 2047 == bucket)
                        out.push_back(s);
        }
        return out;
}

TEST(JournalObject, HashChainsDepthAndLoops) {
        // The two zeros turn off the compact layout and the keyed hash. Without a per-file key the
        // hashes are plain lookup3, and same_bucket() can predict them before the journal exists.
        with_journal_features({nullptr, "0", "0"}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                std::vector<std::string> chain = same_bucket(4);
                std::vector<uint64_t> offsets;
                for (const std::string &s : chain)
                        offsets.push_back(append_data(j, s));
                // Appending also looks up each payload and may have raised the depth, so it is
                // cleared to show that the lookup below records it.
                j.f->header->data_hash_chain_depth = 0;
                Object *o = nullptr;
                uint64_t p = 0;
                ASSERT_EQ(journal_file_find_data_object(j.f.get(), chain[3].data(), chain[3].size(), &o, &p), 1);
                EXPECT_EQ(p, offsets[3]);
                // The fourth payload sits behind three others in its chain, so reaching it takes
                // at least three steps.
                EXPECT_GE(le64toh(j.f->header->data_hash_chain_depth), 3U);

                // A reader never writes the depth.
                OwnedJournalFile r;
                // The depth is cleared through the writer's mapping before the reader opens the
                // same file by its path. The writer's header then shows whether the reader's
                // lookup changed it.
                j.f->header->data_hash_chain_depth = 0;
                ASSERT_EQ(journal_file_open(-EBADF, j.path.c_str(), O_RDONLY, JournalFileFlags{}, 0, UINT64_MAX,
                                            nullptr, j.cache.get(), nullptr, r.put()),
                          0);
                ASSERT_EQ(journal_file_find_data_object(r.get(), chain[3].data(), chain[3].size(), &o, &p), 1);
                EXPECT_EQ(le64toh(j.f->header->data_hash_chain_depth), 0U);

                // A chain that points back at itself is refused, not followed.
                o = mapped(j, offsets[1]);
                // The second object now names itself as its successor, which cuts off the third
                // and fourth. A search for the fourth goes from the first to the second and would
                // stay there for good if the loop went unnoticed.
                o->data.next_hash_offset = htole64(offsets[1]);
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(journal_file_find_data_object(j.f.get(), chain[3].data(), chain[3].size(), &o, &p),
                                  -EBADMSG);
                });
                EXPECT_LOGGED(log, "Detected hash item loop in");

                // Without a data hash table nothing is found, and that is no error.
                j.f->header->data_hash_table_size = 0;
                EXPECT_EQ(journal_file_find_data_object(j.f.get(), "K=0", 3, &o, &p), 0);
        });
}

} // namespace
