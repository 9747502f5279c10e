// The reader's field access: payloads of the current entry, damaged items skipped, unique values and
// field names across a keyed and an unkeyed file, lists that loop, time spans and disk usage.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal-reader.h"
#include "log-capture.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::TempDir;
using OwnedJournal = Owned<vx_journal, vx_journal_close>;

// The bytes 1 to 16 print as the hex digits 0102030405060708090a0b0c0d0e0f10, the same ID that
// CutoffsAndUsage spells out in its _BOOT_ID payload. The two must change together.
constexpr vx_id128_t BOOT = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr vx_id128_t OTHER_BOOT = {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};

// Keeps one file open for writing for as long as the object lives, so the tests read and patch the
// path while its writer still exists. The cache is declared before the file because members are
// destroyed in reverse order: the file goes first, while the cache it was opened with is still
// there.
struct Writer {
        OwnedMMapCache cache{mmap_cache_new()};
        OwnedJournalFile f;

        explicit Writer(const std::string &path) {
                // A constructor cannot use the ASSERT macros, which return from the function, so a
                // failed open is recorded here and the test carries on.
                EXPECT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644, UINT64_MAX,
                                            nullptr, cache.get(), nullptr, f.put()),
                          0);
        }
        // The payloads are taken by value because iov_base needs a non-const pointer. The iovecs
        // point into these strings, so they hold only until this call returns.
        void add(uint64_t realtime, uint64_t monotonic, std::vector<std::string> payloads,
                 const vx_id128_t &boot = BOOT) {
                DualTimestamp ts = {realtime, monotonic};
                std::vector<iovec> iov;
                for (std::string &x : payloads)
                        iov.push_back({x.data(), x.size()});
                EXPECT_EQ(journal_file_append_entry(f.get(), &ts, &boot, iov.data(), iov.size(), nullptr, nullptr,
                                                    nullptr, nullptr),
                          0);
        }
        // Offset of the data object holding payload.
        uint64_t data_offset(const std::string &payload) {
                // The payload must already have been added in exactly this form, field name and
                // equals sign included. A miss only records a failure and still returns, so look
                // at that failure first when a later patch lands in the wrong place.
                uint64_t p = 0;
                EXPECT_EQ(journal_file_find_data_object(f.get(), payload.data(), payload.size(), nullptr, &p), 1);
                return p;
        }
        uint64_t field_offset(const std::string &name) {
                uint64_t p = 0;
                EXPECT_EQ(journal_file_find_field_object(f.get(), name.data(), name.size(), nullptr, &p), 1);
                return p;
        }
};

OwnedJournal open_files(const std::vector<std::string> &paths) {
        std::vector<const char *> c;
        for (const std::string &p : paths)
                c.push_back(p.c_str());
        // The file list carries no count, so a null pointer has to end it.
        c.push_back(nullptr);
        OwnedJournal j;
        EXPECT_EQ(vx_journal_open_files(j.put(), c.data(), 0), 0);
        return j;
}

// Reads from wherever the enumeration stands and does not restart it, so a second call on the same
// entry returns nothing. A caller that wants the whole entry again must call
// vx_journal_restart_data first.
std::vector<std::string> entry_payloads(vx_journal *j) {
        std::vector<std::string> v;
        const void *d;
        size_t l;
        int r;
        while ((r = vx_journal_enumerate_data(j, &d, &l)) > 0)
                v.emplace_back(static_cast<const char *>(d), l);
        // Zero is the normal end and a negative value an error. On an error the payloads read so
        // far are still returned.
        EXPECT_EQ(r, 0);
        return v;
}

// Success is 0 here, not a positive count as in the enumerate calls. The raw result goes out
// through r so that tests can check the exact error; with any error the returned string is empty.
std::string get(vx_journal *j, const char *field, int *r) {
        const void *d = nullptr;
        size_t l = 0;
        *r = vx_journal_get_data(j, field, &d, &l);
        return *r == 0 ? std::string(static_cast<const char *>(d), l) : std::string();
}

// Overwrites eight bytes in place, in little-endian order whatever the host uses. The ASSERT
// macros leave only this helper when they fail, so the calling test still goes on.
void put_le64(const std::string &path, uint64_t offset, uint64_t value) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint64_t v = htole64(value);
        ASSERT_EQ(pwrite(fd, &v, sizeof(v), static_cast<off_t>(offset)), 8);
        close(fd);
}

TEST(JournalData, EntryPayloads) {
        TempDir dir("data");
        const std::string path = dir / "a.journal";
        Writer w(path);
        w.add(1000, 10, {"MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1", "A=1", "B=two"});
        w.add(1001, 11, {"MESSAGE=hi", "X=1"});

        OwnedJournal j = open_files({path});
        // Opening does not place the reader on an entry; the first vx_journal_next does.
        int r;
        get(j.get(), "A", &r);
        EXPECT_EQ(r, -EADDRNOTAVAIL) << "no current entry";

        ASSERT_EQ(vx_journal_next(j.get()), 1);
        EXPECT_EQ(get(j.get(), "B", &r), "B=two");
        EXPECT_EQ(r, 0);
        get(j.get(), "MESSAGE", &r);
        EXPECT_EQ(r, -ENOENT) << "MESSAGE is a prefix of MESSAGE_ID only";
        EXPECT_EQ(get(j.get(), "MESSAGE_ID", &r), "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1");
        // One case for each way a name is refused: a double underscore in front, a lower-case
        // letter, no characters, an equals sign inside, a space inside.
        for (const char *bad : {"__A", "a", "", "A=B", "A B"}) {
                get(j.get(), bad, &r);
                EXPECT_EQ(r, -EINVAL) << bad;
        }

        const std::vector<std::string> first = {"MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1", "A=1", "B=two"};
        EXPECT_EQ(entry_payloads(j.get()), first);
        EXPECT_EQ(entry_payloads(j.get()), std::vector<std::string>{}) << "stays at the end";
        vx_journal_restart_data(j.get());
        EXPECT_EQ(entry_payloads(j.get()), first);

        const void *d;
        size_t l;
        // Stops after one of three items and then moves on. The next entry must still be read from
        // its first item, so moving has to reset the item position as well.
        vx_journal_restart_data(j.get());
        ASSERT_EQ(vx_journal_enumerate_data(j.get(), &d, &l), 1);
        ASSERT_EQ(vx_journal_next(j.get()), 1);
        EXPECT_EQ(entry_payloads(j.get()), (std::vector<std::string>{"MESSAGE=hi", "X=1"}));

        size_t t;
        EXPECT_EQ(vx_journal_get_data_threshold(j.get(), &t), 0);
        EXPECT_EQ(t, 65536U);
        EXPECT_EQ(vx_journal_get_data(nullptr, "A", &d, &l), -EINVAL);
        EXPECT_EQ(vx_journal_enumerate_data(j.get(), nullptr, &l), -EINVAL);
}

TEST(JournalData, DamagedItemIsSkipped) {
        TempDir dir("damaged");
        const std::string path = dir / "a.journal";
        Writer w(path);
        w.add(1000, 10, {"A=1", "B=2", "C=3"});
        // An object of no known type.
        put_le64(path, w.data_offset("B=2"), 0xff);

        OwnedJournal j = open_files({path});
        ASSERT_EQ(vx_journal_next(j.get()), 1);
        // The items on both sides of the damaged one come back in their order, and the enumeration
        // still ends with 0 rather than an error.
        EXPECT_EQ(entry_payloads(j.get()), (std::vector<std::string>{"A=1", "C=3"}));
        int r;
        get(j.get(), "B", &r);
        EXPECT_EQ(r, -ENOENT);
        EXPECT_EQ(get(j.get(), "C", &r), "C=3");
}

// Hands the final result to the caller instead of expecting 0, because some tests need the error
// that ended the loop together with the values that came before it.
std::vector<std::string> unique_values(vx_journal *j, int *r) {
        std::vector<std::string> v;
        const void *d;
        size_t l;
        while ((*r = vx_journal_enumerate_unique(j, &d, &l)) > 0)
                v.emplace_back(static_cast<const char *>(d), l);
        return v;
}

std::vector<std::string> field_names(vx_journal *j, int *r) {
        std::vector<std::string> v;
        const char *f;
        while ((*r = vx_journal_enumerate_fields(j, &f)) > 0)
                v.emplace_back(f);
        return v;
}

// New files take their hashing from the environment once per process: the unkeyed one is made in a
// child.
TEST(JournalData, UniqueValuesAndFieldsAcrossFiles) {
        TempDir dir("unique");
        const std::string k = dir / "keyed.journal", u = dir / "plain.journal";
        // The setenv stays in the child, so the parent still creates a keyed file below. The
        // child's writer is gone at the end of the lambda, before the parent opens the file.
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("VEXMORA_JOURNAL_KEYED_HASH", "0", 1), 0);
                Writer w(u);
                w.add(2000, 20, {"A=2", "ONLYPLAIN=x"});
                w.add(2001, 21, {"A=3", "ABCDEFGHIJ=y"});
                EXPECT_FALSE(journal_file_keyed_hash(w.f.get()));
        });
        Writer w(k);
        w.add(1000, 10, {"A=1", "B=1"});
        w.add(1001, 11, {"A=2", "B=1"});
        ASSERT_TRUE(journal_file_keyed_hash(w.f.get()));

        OwnedJournal j = open_files({k, u});
        const void *d;
        size_t l;
        EXPECT_EQ(vx_journal_enumerate_unique(j.get(), &d, &l), -EINVAL) << "no field selected";
        EXPECT_EQ(vx_journal_query_unique(j.get(), "__A"), -EINVAL);

        ASSERT_EQ(vx_journal_query_unique(j.get(), "A"), 0);
        int r;
        std::vector<std::string> v = unique_values(j.get(), &r);
        EXPECT_EQ(r, 0);
        // A=2 is stored in both files but must come out once. A multiset ignores the order of the
        // values and still shows a duplicate, which a set would hide.
        EXPECT_EQ(std::multiset<std::string>(v.begin(), v.end()), (std::multiset<std::string>{"A=1", "A=2", "A=3"}));
        vx_journal_restart_unique(j.get());
        EXPECT_EQ(unique_values(j.get(), &r).size(), 3U);
        // A new query replaces the selected field. A field that no file holds is no error: the
        // query succeeds and the enumeration ends at once with 0.
        ASSERT_EQ(vx_journal_query_unique(j.get(), "NONE"), 0);
        EXPECT_TRUE(unique_values(j.get(), &r).empty());
        EXPECT_EQ(r, 0);

        std::vector<std::string> names = field_names(j.get(), &r);
        EXPECT_EQ(r, 0);
        const std::multiset<std::string> all = {"A", "B", "ONLYPLAIN", "ABCDEFGHIJ"};
        EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), all);

        // The threshold also cuts field names: 3 shortens ABCDEFGHIJ to ABC, 0 means no limit, and
        // 10 is exactly the length of the name, so nothing is lost.
        struct {
                size_t threshold;
                const char *name;
        } rows[] = {{3, "ABC"}, {0, "ABCDEFGHIJ"}, {10, "ABCDEFGHIJ"}};
        for (auto &row : rows) {
                ASSERT_EQ(vx_journal_set_data_threshold(j.get(), row.threshold), 0);
                // The previous pass stopped at the end of the names, so without this restart the
                // next one would find none.
                vx_journal_restart_fields(j.get());
                names = field_names(j.get(), &r);
                EXPECT_NE(std::find(names.begin(), names.end(), row.name), names.end()) << row.threshold;
        }
}

// A crafted file whose lists lead back must end the enumerations with -EBADMSG, not loop.
TEST(JournalData, ListsThatLoopAreRefused) {
        TempDir dir("loops");
        const std::string path = dir / "a.journal";
        Writer w(path);
        w.add(1000, 10, {"A=1"});
        w.add(1001, 11, {"A=2"});
        w.add(1002, 12, {"A=3"});
        // A=1 is the tail of A's list: let it point back at the head.
        put_le64(path, w.data_offset("A=1") + offsetof(DataObject, next_field_offset), w.data_offset("A=3"));

        OwnedJournal j = open_files({path});
        ASSERT_EQ(vx_journal_query_unique(j.get(), "A"), 0);
        int r;
        // The list runs from the newest value to the oldest. After A=1 the patched link leads to
        // A=3 again, so each value is returned once before the loop is reported.
        EXPECT_EQ(unique_values(j.get(), &r), (std::vector<std::string>{"A=3", "A=2", "A=1"}));
        EXPECT_EQ(r, -EBADMSG);

        // A field object that chains to itself.
        put_le64(path, w.field_offset("A") + offsetof(FieldObject, next_hash_offset), w.field_offset("A"));
        OwnedJournal k = open_files({path});
        // The names are dropped on purpose: only the result that ends the enumeration matters
        // here.
        field_names(k.get(), &r);
        EXPECT_EQ(r, -EBADMSG);
}

// A payload that cannot be decoded (two compression flags) is an unavailable field: the plain calls
// return it, the "available" ones go past it.
TEST(JournalData, UnavailablePayloadsAreSkipped) {
        TempDir dir("unavailable");
        const std::string path = dir / "a.journal";
        Writer w(path);
        w.add(1000, 10, {"A=1", "B=1"});
        w.add(1001, 11, {"A=2", "B=2"});
        w.add(1002, 12, {"A=3", "B=3"});
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const uint8_t flags = OBJECT_COMPRESSED_XZ | OBJECT_COMPRESSED_LZ4;
        // The flags are the second byte of the object, after the type. Writing one byte leaves the
        // type and everything behind the flags as they were.
        ASSERT_EQ(pwrite(fd, &flags, 1, static_cast<off_t>(w.data_offset("A=2") + 1)), 1);
        close(fd);

        OwnedJournal j = open_files({path});
        ASSERT_EQ(vx_journal_query_unique(j.get(), "A"), 0);
        int r;
        // A=3 comes first, then A=2 fails and ends the loop, so the intact A=1 is not reached.
        EXPECT_EQ(unique_values(j.get(), &r), std::vector<std::string>{"A=3"});
        EXPECT_EQ(r, -EPROTONOSUPPORT);
        vx_journal_restart_unique(j.get());
        std::vector<std::string> v;
        const void *d;
        size_t l;
        while ((r = vx_journal_enumerate_available_unique(j.get(), &d, &l)) > 0)
                v.emplace_back(static_cast<const char *>(d), l);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(v, (std::vector<std::string>{"A=3", "A=1"}));

        // Two steps lead to the second entry, the one holding A=2 and B=2.
        ASSERT_EQ(vx_journal_next(j.get()), 1);
        ASSERT_EQ(vx_journal_next(j.get()), 1);
        EXPECT_EQ(vx_journal_enumerate_data(j.get(), &d, &l), -EPROTONOSUPPORT);
        // A failed read does not move the position. A caller that only repeats the plain call
        // would stay on this item, which is why the loop below uses the "available" call.
        EXPECT_EQ(vx_journal_enumerate_data(j.get(), &d, &l), -EPROTONOSUPPORT) << "the same item again";
        v.clear();
        vx_journal_restart_data(j.get());
        while ((r = vx_journal_enumerate_available_data(j.get(), &d, &l)) > 0)
                v.emplace_back(static_cast<const char *>(d), l);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(v, std::vector<std::string>{"B=2"});
}

TEST(JournalData, CutoffsAndUsage) {
        TempDir dir("cutoff");
        const std::string a = dir / "a.journal", b = dir / "b.journal", e = dir / "empty.journal";
        Writer wa(a), wb(b), we(e);
        const std::string boot = "_BOOT_ID=0102030405060708090a0b0c0d0e0f10";
        wa.add(5000, 50, {boot});
        wa.add(7000, 70, {boot});
        wb.add(3000, 30, {boot});
        wb.add(6000, 60, {boot});
        wb.add(9000, 90, {"_BOOT_ID=09090909090909090909090909090909"}, OTHER_BOOT);

        // Starting at 7, a value none of the checks expects, shows that the outputs are written
        // even when the result is 0 for "no entries".
        uint64_t from = 7, to = 7;
        OwnedJournal none = open_files({e});
        EXPECT_EQ(vx_journal_get_cutoff_realtime_usec(none.get(), &from, &to), 0);
        EXPECT_EQ(from, 0U);
        EXPECT_EQ(to, 0U);
        EXPECT_EQ(vx_journal_get_cutoff_monotonic_usec(none.get(), BOOT, &from, &to), 0);
        EXPECT_EQ(from, UINT64_MAX);
        EXPECT_EQ(to, UINT64_MAX);

        OwnedJournal j = open_files({a, b, e});
        // The outputs must be two different variables, and at least one must be given; a single
        // null is accepted, as the call with only the end shows.
        EXPECT_EQ(vx_journal_get_cutoff_realtime_usec(j.get(), &from, &from), -EINVAL);
        EXPECT_EQ(vx_journal_get_cutoff_realtime_usec(j.get(), nullptr, nullptr), -EINVAL);
        EXPECT_EQ(vx_journal_get_cutoff_monotonic_usec(j.get(), BOOT, nullptr, nullptr), -EINVAL);
        EXPECT_EQ(vx_journal_get_cutoff_realtime_usec(j.get(), &from, &to), 1);
        // The span is the earliest start and latest end over the files: 5000 to 7000 in a and 3000
        // to 9000 in b give 3000 to 9000. The empty file does not pull the start down to 0.
        EXPECT_EQ(from, 3000U);
        EXPECT_EQ(to, 9000U);
        EXPECT_EQ(vx_journal_get_cutoff_realtime_usec(j.get(), nullptr, &to), 1);
        EXPECT_EQ(vx_journal_get_cutoff_monotonic_usec(j.get(), BOOT, &from, &to), 1);
        // Only entries of BOOT count: 50 to 70 in a and 30 to 60 in b give 30 to 70. The entry at
        // 90 belongs to OTHER_BOOT and stays out.
        EXPECT_EQ(from, 30U);
        EXPECT_EQ(to, 70U);

        uint64_t usage = 0, want = 0;
        for (const std::string &p : {a, b, e}) {
                struct stat st;
                ASSERT_EQ(stat(p.c_str(), &st), 0);
                // st_blocks counts units of 512 bytes whatever the block size of the file system,
                // so this is the space allocated, not the file length.
                want += static_cast<uint64_t>(st.st_blocks) * 512;
        }
        EXPECT_EQ(vx_journal_get_usage(j.get(), &usage), 0);
        EXPECT_EQ(usage, want);
        EXPECT_GT(usage, 0U);

        // One report per file in file order, an empty line between two.
        std::string out = vxtest::printed([&] { journal_print_header(j.get()); });
        // The first report has no newline before it. The other two searches include one, so a
        // match is a line start, and the position found is that newline, not the F.
        size_t pa = out.find("File path: " + a + "\n"), pb = out.find("\nFile path: " + b + "\n"),
               pe = out.find("\nFile path: " + e + "\n");
        EXPECT_EQ(pa, 0U) << out;
        ASSERT_NE(pb, std::string::npos) << out;
        ASSERT_NE(pe, std::string::npos) << out;
        EXPECT_LT(pb, pe);
        // The match begins at the newline just before the report, so a newline one character
        // earlier as well means an empty line between the two.
        EXPECT_EQ(out.substr(pb - 1, 2), "\n\n");
        EXPECT_EQ(out.substr(pe - 1, 2), "\n\n");
}

} // namespace
