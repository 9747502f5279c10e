// The verifier over files the writer made and a byte patcher then damaged: each damage gives its
// message at its offset and its error; the newest entry may lack its links; sealing is refused; a
// hash-chain cycle ends the walk; failures to read the offset lists are errors, never "found".
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fd-util.h"
#include "journal-verify.h"
#include "journal-writer.h"
#include "log-capture.h"

namespace {

using vxtest::NewJournal;
using vxtest::with_journal_features;

// Writes a small journal, notes the offsets of its objects, overwrites a few bytes on disk and
// lets the verifier read the result through a new read-only open. The Layout returned by
// write_file serves twice: it tells a damage function where to patch, and tells the test which
// offset the message must name. write_file has to run first, because it closes the writer's handle
// before the patches are made. The offset-list lookup is tested apart from this, on a plain list
// of numbers.
constexpr vx_id128_t BOOT = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
// Expected texts depend on this value: the tail case says "12 != 99". The cases also index entries
// up to number 6.
constexpr unsigned N = 12;

// Where things are in the written file.
struct Layout {
        std::vector<uint64_t> entries;     // in order
        std::vector<uint64_t> unique_data; // MESSAGE= of each entry
        uint64_t shared_data = 0;          // "_SHARED=yes", in every entry
        bool compact = false;
};

// Opened without O_TRUNC and written with pwrite, so the file keeps its length and all other
// bytes. A failed ASSERT leaves just this helper, not the test that called it.
void patch(const std::string &path, uint64_t offset, const void *bytes, size_t n) {
        OwnedFd fd{open(path.c_str(), O_WRONLY | O_CLOEXEC)};
        ASSERT_TRUE(fd);
        ASSERT_EQ(pwrite(fd.get(), bytes, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
}
// Journal fields are little-endian on disk, so the value is converted before its bytes are
// written.
void patch64(const std::string &path, uint64_t offset, uint64_t v) {
        uint64_t le = htole64(v);
        patch(path, offset, &le, sizeof(le));
}
void patch8(const std::string &path, uint64_t offset, uint8_t v) {
        patch(path, offset, &v, 1);
}

// Writes N entries, each with its own message and one shared field, and closes the file offline.
Layout write_file(NewJournal &j) {
        // The checks in here are EXPECT and not ASSERT, because a fatal gtest assertion needs a
        // function that returns void.
        Layout l;
        for (unsigned i = 0; i < N; i++) {
                std::string m = "MESSAGE=entry " + std::to_string(i);
                uint64_t p = 0;
                EXPECT_EQ(j.append({m, "_SHARED=yes"}, nullptr, &BOOT, nullptr, nullptr, &p), 0);
                l.entries.push_back(p);
                uint64_t d = 0;
                // Looks the message up again by its full text, since append reports the offset of
                // the entry and not that of the data object. Each text is unique, so each index i
                // gets its own object.
                EXPECT_EQ(journal_file_find_data_object(j.f.get(), m.data(), m.size(), nullptr, &d), 1);
                l.unique_data.push_back(d);
        }
        // 11 is the length of "_SHARED=yes" without a terminating NUL.
        EXPECT_EQ(journal_file_find_data_object(j.f.get(), "_SHARED=yes", 11, nullptr, &l.shared_data), 1);
        l.compact = journal_file_compact(j.f.get());
        // All that needs the open file is done before the reset below. Afterwards j.f is empty,
        // and callers go on with just the path and the cache of j.
        j.f->header->state = STATE_OFFLINE;
        (void) fsync(j.f->fd);
        j.f.reset();
        return l;
}

struct Result {
        int r;
        std::string log;
        usec_t first = 0, last = 0;
};

// Opens by path, with -EBADF in place of a descriptor, so what is checked is the file as patched.
// If the open fails, its error is returned with a text of its own, and the caller's comparison of
// r shows it.
Result verify(NewJournal &j, const char *key = nullptr) {
        Result res{};
        OwnedJournalFile f;
        int r = journal_file_open(-EBADF, j.path.c_str(), O_RDONLY, JournalFileFlags(0), 0, UINT64_MAX, nullptr,
                                  j.cache.get(), nullptr, f.put());
        EXPECT_EQ(r, 0);
        if (r < 0)
                return {r, "open failed"};
        // Captures the verifier call alone. Messages from opening the file stay out of the log,
        // which lets the tests demand an empty one.
        res.log = vxtest::capture_log(
                [&] { res.r = journal_file_verify(f.get(), key, &res.first, nullptr, &res.last, false); });
        return res;
}

// Builds the prefix that the verifier's messages carry. Offset 20 gives "000014: "; offsets of
// more than six digits simply get wider.
std::string hex6(uint64_t v) {
        char b[32];
        snprintf(b, sizeof(b), "%06llx: ", static_cast<unsigned long long>(v));
        return b;
}

TEST(JournalVerify, CleanFilesPass) {
        for (const char *compact : {"0", "1"}) {
                SCOPED_TRACE(compact);
                with_journal_features({nullptr, nullptr, compact}, [] {
                        NewJournal j;
                        ASSERT_TRUE(j.f);
                        uint64_t head = 0;
                        write_file(j);
                        {
                                // This handle lives in a scope of its own, so it is closed again
                                // before verify opens the file. It supplies the head time from the
                                // header, against which the verifier's own result is checked.
                                OwnedJournalFile f;
                                ASSERT_EQ(journal_file_open(-EBADF, j.path.c_str(), O_RDONLY, JournalFileFlags(0), 0,
                                                            UINT64_MAX, nullptr, j.cache.get(), nullptr, f.put()),
                                          0);
                                head = le64toh(f->header->head_entry_realtime);
                        }
                        Result res = verify(j);
                        EXPECT_EQ(res.r, 0) << res.log;
                        // The first time must match the header exactly. For the last one the test
                        // knows only that it cannot lie before the head.
                        EXPECT_EQ(res.first, head);
                        EXPECT_GE(res.last, head);
                        // Sealing is not supported: refused before anything is looked at, silently.
                        res = verify(j, "key");
                        EXPECT_EQ(res.r, -EOPNOTSUPP);
                        EXPECT_EQ(res.log, "");
                });
        }
}

// Files laid out by the independent python writer pass too.
TEST(JournalVerify, FilesOfTheIndependentWriterPass) {
        with_journal_features({}, [] {
                for (const char *layout : {"regular", "compact"}) {
                        SCOPED_TRACE(layout);
                        NewJournal j;
                        ASSERT_TRUE(j.f);
                        // The journal made by NewJournal is needed just for its path and cache. It
                        // is closed here, before the script writes its own file to that path.
                        j.f.reset();
                        vxtest::run_command("/usr/bin/python3 " VX_TEST_JOURNAL_CHECK " write " + j.path +
                                            " 0102030405060708090a0b0c0d0e0f10 1112131415161718191a1b1c1d1e1f20 300 " +
                                            layout);
                        Result res = verify(j);
                        EXPECT_EQ(res.r, 0) << res.log;
                        // The times start at ...0001 and end at ...0300, in step with the 300
                        // passed to the script.
                        EXPECT_EQ(res.first, 1700000000000001u);
                        EXPECT_EQ(res.last, 1700000000000300u);
                }
        });
}

TEST(JournalVerify, EachDamageHasItsMessage) {
        // A null offset means that the message is expected without an offset prefix. A null
        // message means that the verifier must log nothing at all.
        struct Case {
                const char *name;
                std::function<void(const std::string &, const Layout &)> damage;
                int r;
                std::function<uint64_t(const Layout &)> offset; // where the message says it is
                const char *message;
        } cases[] = {
                {"sealed", [](const std::string &p, const Layout &) { patch8(p, 8, 1 | 2); }, -ENOKEY, nullptr,
                 nullptr},
                {"unknown compatible flag", [](const std::string &p, const Layout &) { patch8(p, 8, 4 | 2); },
                 -EOPNOTSUPP, nullptr, "Cannot verify file with unknown extensions."},
                {"reserved byte", [](const std::string &p, const Layout &) { patch8(p, 20, 1); }, -EBADMSG,
                 [](const Layout &) { return UINT64_C(20); }, "Reserved field is non-zero"},
                {"object count",
                 [](const std::string &p, const Layout &) {
                         (void) p;
                         // The objects themselves stay intact, so this shows up once the
                         // verifier's own count is compared with the header. The message therefore
                         // names the offset of the header field and not that of an object.
                         patch64(p, offsetof(Header, n_objects), 1000);
                 },
                 -EBADMSG, [](const Layout &) { return uint64_t{offsetof(Header, n_objects)}; },
                 "Object number mismatch ("},
                {"data count", [](const std::string &p, const Layout &) { patch64(p, offsetof(Header, n_data), 1); },
                 -EBADMSG, [](const Layout &) { return uint64_t{offsetof(Header, n_data)}; }, "Data number mismatch ("},
                {"head seqnum",
                 [](const std::string &p, const Layout &) { patch64(p, offsetof(Header, head_entry_seqnum), 7); },
                 -EBADMSG, [](const Layout &l) { return l.entries[0]; },
                 "Head entry sequence number incorrect (1 != 7)"},
                {"tail seqnum",
                 [](const std::string &p, const Layout &) { patch64(p, offsetof(Header, tail_entry_seqnum), 99); },
                 -EBADMSG, [](const Layout &) { return uint64_t{offsetof(Header, tail_entry_seqnum)}; },
                 "Tail entry sequence number incorrect (12 != 99)"},
                {"payload hash",
                 [](const std::string &p, const Layout &l) {
                         // Changes the stored hash and leaves the payload alone. The computed hash
                         // differs from file to file, so the expected text stops after "vs. ".
                         patch64(p, l.unique_data[3] + offsetof(DataObject, hash), 0x1234);
                 },
                 -EBADMSG, [](const Layout &l) { return l.unique_data[3]; }, "Invalid hash (00001234 vs. "},
                {"entry seqnum order",
                 [](const std::string &p, const Layout &l) {
                         // entries[5] is the sixth entry and had number 6. With 2 in its place it
                         // follows number 5, hence "5 >= 2" at the offset of this entry.
                         patch64(p, l.entries[5] + offsetof(EntryObject, seqnum), 2);
                 },
                 -EBADMSG, [](const Layout &l) { return l.entries[5]; },
                 "Entry sequence number out of synchronization (5 >= 2)"},
                {"entry unlinked from its data",
                 [](const std::string &p, const Layout &l) {
                         // The data object forgets its only entry.
                         patch64(p, l.unique_data[4] + offsetof(DataObject, entry_offset), 0);
                         // Both fields are cleared together, so the data object is consistent in
                         // itself. The damage shows only when entry 4 is followed to its data and
                         // is not found there.
                         patch64(p, l.unique_data[4] + offsetof(DataObject, n_entries), 0);
                 },
                 -EBADMSG, [](const Layout &l) { return l.entries[4]; },
                 "Entry object not referenced by linked data object at "},
                {"bad n_entries",
                 [](const std::string &p, const Layout &l) {
                         // Here n_entries keeps its old value while the offset is gone. The object
                         // contradicts itself, and is rejected on its own before any links matter.
                         patch64(p, l.unique_data[2] + offsetof(DataObject, entry_offset), 0);
                 },
                 -EBADMSG, [](const Layout &l) { return l.unique_data[2]; }, "Invalid object: Bad message"},
                {"hash chain cycle",
                 [](const std::string &p, const Layout &l) {
                         // The object becomes its own successor, so a walk that only looks for the
                         // end of the chain would go on forever.
                         patch64(p, l.unique_data[6] + offsetof(DataObject, next_hash_offset), l.unique_data[6]);
                 },
                 // Found by the hash-table pass, or earlier by the walk of an object that shares its bucket
                 // (the hash is keyed by the file's random ID): either names the object.
                 -EBADMSG, [](const Layout &l) { return l.unique_data[6]; }, "Hash chain has a cycle"},
                {"several compression flags",
                 [](const std::string &p, const Layout &l) {
                         // Either flag alone names one compression method; both together leave the
                         // method undecided. The expected error is -EINVAL here, unlike the
                         // -EBADMSG of the other damaged objects.
                         patch8(p, l.unique_data[1] + offsetof(ObjectHeader, flags),
                                OBJECT_COMPRESSED_XZ | OBJECT_COMPRESSED_ZSTD);
                 },
                 -EINVAL, [](const Layout &l) { return l.unique_data[1]; },
                 "Object has multiple compression flags set"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                with_journal_features({"0", nullptr, "0"}, [&] {
                        // A new file for each case, so that damages do not add up.
                        NewJournal j;
                        ASSERT_TRUE(j.f);
                        Layout l = write_file(j);
                        c.damage(j.path, l);
                        Result res = verify(j);
                        EXPECT_EQ(res.r, c.r) << res.log;
                        if (c.message) {
                                // For the reserved byte this gives "000014: Reserved field is
                                // non-zero". Cases without an offset compare the bare message.
                                std::string expected = c.offset ? hex6(c.offset(l)) + c.message : c.message;
                                EXPECT_LOGGED(res.log, expected);
                                EXPECT_LOGGED(res.log, "File corruption detected at " + j.path + ":");
                        } else {
                                EXPECT_EQ(res.log, "");
                        }
                });
        }
}

// The newest entry's links are often cut short when a file runs full: its data may not list it.
TEST(JournalVerify, TheLastEntryMayLackItsLinks) {
        with_journal_features({"0", nullptr, "0"}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                Layout l = write_file(j);
                // The same two fields are cleared as in the "entry unlinked from its data" case.
                // There entry 4 makes the verifier fail with -EBADMSG; here it is the last entry,
                // index 11, and the result is 0 with a note about the unused data.
                patch64(j.path, l.unique_data[N - 1] + offsetof(DataObject, entry_offset), 0);
                patch64(j.path, l.unique_data[N - 1] + offsetof(DataObject, n_entries), 0);
                Result res = verify(j);
                EXPECT_EQ(res.r, 0) << res.log;
                EXPECT_LOGGED(res.log, hex6(l.unique_data[N - 1]) + "Unused data (entry_offset==0)");
        });
}

TEST(JournalVerify, OffsetListLookups) {
        OwnedMMapCache cache{mmap_cache_new()};
        OwnedFd fd{memfd_create("offsets", MFD_CLOEXEC)};
        ASSERT_TRUE(fd);
        std::vector<uint64_t> values = {8, 16, 64, 72, 4096, 8192, 1 << 20};
        // The list is raw 64-bit numbers in host byte order, seven of them in 56 bytes. The
        // lookups below take the length in numbers, not in bytes.
        ASSERT_EQ(write(fd.get(), values.data(), values.size() * 8), static_cast<ssize_t>(values.size() * 8));
        MMapFileDescriptor *m = nullptr;
        ASSERT_EQ(mmap_cache_add_fd(cache.get(), fd.get(), PROT_READ | PROT_WRITE, &m), 1);
        for (uint64_t v : values)
                EXPECT_EQ(contains_uint64(m, values.size(), v), 1) << v;
        // Covers a value below the first, values between two neighbours (9, 80, 8191) and one
        // beyond the last.
        for (uint64_t v : {0, 9, 80, 8191, 1 << 21})
                EXPECT_EQ(contains_uint64(m, values.size(), v), 0) << v;
        // The length passed in decides: 8 is the first number in the file, but a list of length
        // zero contains nothing.
        EXPECT_EQ(contains_uint64(m, 0, 8), 0);
        // Released before m is reused for the next descriptor.
        mmap_cache_fd_free(m);

        // A list that cannot be read is an error, not a match.
        OwnedFd wronly{open("/dev/null", O_WRONLY | O_CLOEXEC)};
        ASSERT_TRUE(wronly);
        // Adding a descriptor that cannot be read succeeds. The failure appears only when the
        // lookup has to read the list.
        ASSERT_EQ(mmap_cache_add_fd(cache.get(), wronly.get(), PROT_READ, &m), 1);
        // Only the sign is fixed here. A caller that tests for non-zero alone would take such an
        // error for a match.
        EXPECT_LT(contains_uint64(m, 4, 8), 0);
        mmap_cache_fd_free(m);
}

} // namespace
