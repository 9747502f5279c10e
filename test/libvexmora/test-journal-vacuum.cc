// Vacuuming a journal directory: the names it recognises, empty archives deleted whatever the limits,
// the order of deletion (one sequence-number space by sequence number, else by time) as a total order,
// the file, use and age limits, and active or unknown files left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal-def.h"
#include "journal-vacuum.h"
#include "log-capture.h"
#include "temp-dir.h"

namespace {

// Runs the vacuum on real directories filled with made-up journal files and compares the names
// left behind with an expected list. The name builders put sequence number and time into the file
// name, and journal_like puts a chosen entry count into the header, so a test controls what the
// vacuum can order and judge by. Expected and actual names are both sorted before comparing. The
// sort is also exercised without a file system, on vacuum_info arrays built by info, whose strings
// the test has to free.
constexpr const char *ID_X = "000102030405060708090a0b0c0d0e0f", *ID_Y = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Sixteen hex digits and the terminating NUL fill the 17 bytes exactly. The zero padding gives
// each number a fixed width, so 1000000 becomes "00000000000f4240".
std::string hex16(uint64_t v) {
        char b[17];
        snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(v));
        return b;
}

// The fields come in the order sequence-number ID, sequence number, time. Two files belong to one
// space when they were made with the same id.
std::string archived(const std::string &id, uint64_t seqnum, uint64_t realtime) {
        return "system@" + id + "-" + hex16(seqnum) + "-" + hex16(realtime) + ".journal";
}

// This form carries a time but no sequence-number ID, so such a file can be placed among the
// others by time alone. The second number is the same for each file.
std::string disposed(uint64_t realtime) {
        return "system@" + hex16(realtime) + "-" + hex16(0x1234) + ".journal~";
}

// A file with a header that claims n_entries, and some data behind it so that it uses disk space.
void journal_like(const vxtest::TempDir &d, const std::string &name, uint64_t n_entries, size_t size = 64 * 1024) {
        // The size is raised to at least one Header, so the memcpy below stays inside the string.
        // Everything but n_entries is filled with 'j', which leaves the other header fields
        // without meaningful values.
        std::string content(std::max(size, sizeof(Header)), 'j');
        uint64_t le = htole64(n_entries);
        memcpy(content.data() + offsetof(Header, n_entries), &le, sizeof(le));
        d.file(name, content);
}

// Directory iteration has no defined order, hence the sort. Subdirectories are listed too, which
// is why the first test has to expect its directory as well.
std::vector<std::string> names_in(const std::string &dir) {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir))
                out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
}

// Takes a copy, so a test can pass a braced list in whatever order reads best.
std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
}

TEST(JournalVacuum, NamesEmptinessAndLimits) {
        struct Case {
                const char *name;
                uint64_t max_use, n_max_files;
                usec_t retention;
                std::vector<std::string> kept;
        };
        // a1 and a2 share one sequence-number space, a3 and gone another. The last ID character of
        // bad_hex is 'g', which is no hex digit, so its name does not parse and the file must
        // stay. By time the candidates with entries run a1 (1000000), dumped (1500000), a2
        // (2000000), a3 (3000000).
        const std::string a1 = archived(ID_X, 1, 1000000), a2 = archived(ID_X, 9, 2000000),
                          a3 = archived(ID_Y, 5, 3000000), gone = archived(ID_Y, 7, 500), short_one = disposed(4000000),
                          bad_hex = archived("000102030405060708090a0b0c0d0e0g", 1, 1), dumped = disposed(1500000);
        const std::vector<std::string> all_but_empty = {"system.journal", "foo.txt", a1, a2, a3, bad_hex, dumped};
        // With a file limit of 4, system.journal, bad_hex and the four candidates with entries
        // make six, so the two oldest, a1 and dumped, go. An unparsable journal name therefore
        // counts towards the limit, while foo.txt does not.
        const Case cases[] = {
                {"no limits: nothing is read", 0, 0, 0, {}},
                {"far below every limit: only empty files go", UINT64_MAX / 2, 1000, 0, all_but_empty},
                {"file limit 4", 0, 4, 0, {"system.journal", "foo.txt", bad_hex, a2, a3}},
                {"file limit 1: active files stay", 0, 1, 0, {"system.journal", "foo.txt", bad_hex}},
                {"retention of an hour: all candidates are old",
                 0,
                 0,
                 USEC_PER_HOUR,
                 {"system.journal", "foo.txt", bad_hex}},
                {"use limit below the active files", 1, 0, 0, {"system.journal", "foo.txt", bad_hex}},
        };
        // A vacuum deletes files, so each case fills a new directory.
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::TempDir d{"vacuum"};
                // This file has no entries either, yet it stays in all cases: deletion for
                // emptiness applies to archived names, not to the active file.
                journal_like(d, "system.journal", 0);
                journal_like(d, bad_hex, 3);
                d.file("foo.txt", std::string(8192, 'x'));
                journal_like(d, a1, 3);
                journal_like(d, a2, 3);
                journal_like(d, a3, 3);
                journal_like(d, dumped, 2);
                journal_like(d, gone, 0);
                // Five bytes cannot hold a header. Such a file is expected to go in the same way
                // as one whose header says zero entries.
                d.file(short_one, "short");
                // The name ends like a journal's, but it is a directory and has to survive every
                // case.
                ASSERT_EQ(mkdir((d / "dir@x.journal").c_str(), 0755), 0);

                usec_t oldest = 0;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(journal_directory_vacuum(d.path().c_str(), c.max_use, c.n_max_files, c.retention,
                                                           &oldest, false),
                                  0);
                });
                std::vector<std::string> expected = c.kept;
                // With all three limits zero, even the empty archives stay. The kept list of that
                // case is a placeholder and is replaced here.
                if (c.max_use == 0 && c.n_max_files == 0 && c.retention == 0) {
                        expected = {"system.journal", "foo.txt", a1, a2, a3, bad_hex, dumped, gone, short_one};
                }
                expected.push_back("dir@x.journal");
                EXPECT_EQ(names_in(d.path()), sorted(expected)) << log;
                if (c.max_use != 0 || c.n_max_files != 0 || c.retention != 0) {
                        EXPECT_LOGGED(log, "Deleted empty archived journal " + d.path() + "/" + gone);
                        EXPECT_LOGGED(log, "Vacuuming done, freed ");
                        EXPECT_LOGGED(log, "Not vacuuming unknown file foo.txt.");
                }
        }
}

// One active file and three candidates under a limit of two files: the two oldest go (left 4, 3, then 2).
TEST(JournalVacuum, FileLimitExampleAndOldestKept) {
        vxtest::TempDir d{"vacuum"};
        const std::string a = archived(ID_X, 1, 1000000), b = archived(ID_X, 2, 2000000),
                          c = archived(ID_Y, 1, 3000000);
        journal_like(d, "user-1000.journal", 1);
        for (const std::string &n : {a, b, c})
                journal_like(d, n, 1);
        // Starts above all the file times, so the call has to lower it. Only c is left of the
        // candidates, and the time in its name, 3000000, lies far before the time the file was
        // written.
        usec_t oldest = 5000000;
        EXPECT_EQ(journal_directory_vacuum(d.path().c_str(), 0, 2, 0, &oldest, true), 0);
        EXPECT_EQ(names_in(d.path()), sorted({"user-1000.journal", c}));
        EXPECT_EQ(oldest, 3000000u);
        // A later value elsewhere does not raise the minimum.
        journal_like(d, b, 1);
        // With b back there are three files under a limit of three, so nothing is deleted and the
        // call merely looks at the times. The 1 passed in is already lower than any of them.
        oldest = 1;
        EXPECT_EQ(journal_directory_vacuum(d.path().c_str(), 0, 3, 0, &oldest, false), 0);
        EXPECT_EQ(oldest, 1u);
        EXPECT_EQ(journal_directory_vacuum("/nonexistent/vacuum-dir", 0, 1, 0, nullptr, false), -ENOENT);
}

// Same space: by sequence number even when times disagree; other spaces by time, which the file's own
// times may lower.
TEST(JournalVacuum, DeletionOrder) {
        vxtest::TempDir d{"vacuum"};
        // Within ID_X, number and time disagree: number 1 has time 9000000 and number 2 has time
        // 1000000. Replacing the first two ID characters by "aa" keeps the length at 32 and puts
        // z_touched into a third space.
        const std::string x_late_low = archived(ID_X, 1, 9000000), x_early_high = archived(ID_X, 2, 1000000),
                          y_middle = archived(ID_Y, 1, 5000000),
                          z_touched = archived("aa" + std::string(ID_X + 2), 1, 8000000);
        for (const std::string &n : {x_late_low, x_early_high, y_middle, z_touched})
                journal_like(d, n, 1);
        // Older on disk than its name says: the modification time wins. (Status change time is now.)
        struct timespec ts[2] = {{2, 0}, {2, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (d / z_touched).c_str(), ts, 0), 0);

        std::vector<std::string> left = names_in(d.path());
        // z_touched counts as 2000000 after the change above, y_middle as 5000000, x_late_low as
        // 9000000. x_early_high has the lowest time but must wait for its predecessor in the same
        // space.
        std::vector<std::string> expected_order = {z_touched, y_middle, x_late_low, x_early_high};
        // Each round lowers the limit by one, so exactly one more file goes and the deletion order
        // shows step by step. What must remain is the last n names of the expected order.
        for (size_t n = 3; n > 0; n--) {
                EXPECT_EQ(journal_directory_vacuum(d.path().c_str(), 0, n, 0, nullptr, false), 0);
                std::vector<std::string> kept(expected_order.end() - static_cast<ptrdiff_t>(n), expected_order.end());
                EXPECT_EQ(names_in(d.path()), sorted(kept)) << n;
        }
}

// Space 0 stands for a file without a sequence number. The rest of the ID stays zero, so equal
// space numbers give equal IDs. The name is a strdup copy that the caller frees.
vacuum_info info(const char *name, int space, uint64_t seqnum, uint64_t realtime) {
        vacuum_info v = {};
        v.filename = strdup(name);
        v.realtime = realtime;
        v.have_seqnum = space > 0;
        if (space > 0) {
                v.seqnum_id.bytes[0] = static_cast<uint8_t>(space);
                v.seqnum = seqnum;
        }
        return v;
}

// The pairwise rule has a cycle here (A < B by sequence number, B < C < A by time); the sort still gives
// one answer, whatever the input order, with each space in sequence-number order.
TEST(JournalVacuum, SortIsATotalOrder) {
        {
                vacuum_info l[] = {info("a", 1, 1, 30), info("b", 1, 2, 10), info("c", 2, 1, 20)};
                EXPECT_LT(vacuum_info_compare(&l[0], &l[1]), 0);
                EXPECT_LT(vacuum_info_compare(&l[1], &l[2]), 0);
                EXPECT_LT(vacuum_info_compare(&l[2], &l[0]), 0);
                ASSERT_EQ(vacuum_info_sort(l, 3), 0);
                // c (time 20) comes before a (time 30). b has time 10 but may not pass a, whose
                // sequence number is lower, so it ends up last.
                EXPECT_STREQ(l[0].filename, "c");
                EXPECT_STREQ(l[1].filename, "a");
                EXPECT_STREQ(l[2].filename, "b");
                for (vacuum_info &v : l)
                        free(v.filename);
        }

        // The fixed seed makes a failure repeatable.
        std::mt19937 rng(42);
        std::vector<vacuum_info> v;
        for (unsigned i = 0; i < 500; i++) {
                std::string name = "f" + std::to_string(i);
                // Names are unique, but with 500 items the small ranges produce equal times and
                // sequence numbers. Ties must then be settled by something other than the input
                // position, or the rounds below would differ.
                v.push_back(info(name.c_str(), static_cast<int>(rng() % 6), rng() % 1000, rng() % 200));
        }
        std::vector<std::string> first;
        for (unsigned round = 0; round < 5; round++) {
                std::shuffle(v.begin(), v.end(), rng);
                ASSERT_EQ(vacuum_info_sort(v.data(), v.size()), 0);
                std::vector<std::string> names;
                for (size_t i = 0; i < v.size(); i++) {
                        names.push_back(v[i].filename);
                        // Compares with all later items and not just the neighbour, since files of
                        // other spaces may stand between two of the same space. Equal sequence
                        // numbers are allowed.
                        for (size_t j = i + 1; j < v.size(); j++)
                                if (v[i].have_seqnum && v[j].have_seqnum &&
                                    vx_id128_equal(v[i].seqnum_id, v[j].seqnum_id)) {
                                        ASSERT_LE(v[i].seqnum, v[j].seqnum) << i << " " << j;
                                }
                }
                if (round == 0) {
                        first = names;
                } else {
                        EXPECT_EQ(names, first);
                }
        }
        // Sorting and shuffling move the structs but keep each filename pointer once, so one free
        // per element releases them all.
        for (vacuum_info &x : v)
                free(x.filename);
}

} // namespace
