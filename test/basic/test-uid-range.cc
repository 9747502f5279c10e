// UID ranges: adding and merging, coverage, overlap, the next lower ID, and loading the maps of user
// namespaces, including those of a namespace known only by its descriptor.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>

#include <string>
#include <utility>
#include <vector>

#include "fd-util.h"
#include "namespace-util.h"
#include "poisoned.h"
#include "temp-dir.h"
#include "uid-range.h"

namespace {

using Entries = std::vector<std::pair<uid_t, uid_t>>;

// Turns a range into (start, count) pairs that can be compared with ==. A null range gives an
// empty list, because the loop tests r before it reads n_entries, so null and an object without
// entries look alike here.
Entries entries_of(const UIDRange *r) {
        Entries e;
        for (size_t i = 0; r && i < r->n_entries; i++)
                e.emplace_back(r->entries[i].start, r->entries[i].count);
        return e;
}

// Adds the texts in the order given, so a case can put the bridging interval last. An empty list
// gives an owner that holds null.
OwnedUIDRange range_of(std::initializer_list<const char *> texts) {
        OwnedUIDRange r;
        for (const char *t : texts) {
                UIDRange *p = r.get();
                EXPECT_EQ(uid_range_add_str(&p, t), 0) << t;
                // The first add starts from null and creates the object, so ownership is taken
                // just once. On later rounds p is only a second view of what r holds, and wrapping
                // it again would give one object two owners.
                if (!r)
                        r = OwnedUIDRange{p};
        }
        return r;
}

} // namespace

// Expected pairs are start and count, not start and end. 10-19 and 20-29 touch and become {10,
// 20}, while 21-29 leaves out 20 and stays separate. In the third case 15-22 comes last and joins
// two existing entries. The interval from 0 to 4294967294 has 4294967295 IDs, the largest count a
// 32-bit uid_t can hold.
TEST(UidRange, AddingMergesWhatTouchesOrOverlaps) {
        struct {
                std::initializer_list<const char *> texts;
                Entries expected;
        } cases[] = {
                {{"10-19", "20-29"}, {{10, 20}}},
                {{"10-19", "21-29"}, {{10, 10}, {21, 9}}},
                {{"21-29", "10-19", "15-22"}, {{10, 20}}},
                {{"100", "5-6", "7"}, {{5, 3}, {100, 1}}},
                {{"0-4294967294"}, {{0, 4294967295U}}},
                {{"4294967290-4294967294", "4294967280-4294967291"}, {{4294967280U, 15}}},
        };
        for (auto &c : cases) {
                OwnedUIDRange r = range_of(c.texts);
                EXPECT_EQ(entries_of(r.get()), c.expected) << *c.texts.begin();
        }
}

// Refused input must leave the caller's pointer alone, first while it is null and then when it
// already holds a range.
TEST(UidRange, AddingRefusesWithoutChanging) {
        UIDRange *r = nullptr;
        EXPECT_EQ(uid_range_add_internal(&r, 5, 0, true), 0);
        EXPECT_EQ(r, nullptr) << "an empty interval creates nothing";
        // Starting at 4294967295, a count of 2 runs past the end of 32 bits.
        EXPECT_EQ(uid_range_add_internal(&r, 4294967295U, 2, true), -ERANGE);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(uid_range_add_str(&r, "20-10"), -EINVAL);
        EXPECT_EQ(uid_range_add_str(&r, "x"), -EINVAL);
        EXPECT_EQ(r, nullptr);
        ASSERT_EQ(uid_range_add_str(&r, "1-2"), 0);
        // The owner frees the object at the end of the test; r stays a plain view of it for the
        // checks below.
        OwnedUIDRange owner{r};
        // 4294967000 + 1000 is 4294968000, beyond 2^32 = 4294967296, and the entry for 1-2 must
        // survive the refusal.
        EXPECT_EQ(uid_range_add_internal(&r, 4294967000U, 1000, true), -ERANGE);
        EXPECT_EQ(entries_of(r), (Entries{{1, 2}}));
}

// Covering needs every ID of the interval, overlapping needs just one. 15+10 means 15 to 24: 15-19
// are in the range and 20-24 are not, so it overlaps without being covered. 0+11 reaches 10 and
// overlaps, 0+10 stops at 9 and does not.
TEST(UidRange, CoversOverlapsAndNextLower) {
        OwnedUIDRange r = range_of({"10-19", "30-39"});
        struct {
                uid_t start, count;
                bool covers, overlaps;
        } cases[] = {
                {15, 5, true, true},    {15, 10, false, true},
                {0, 10, false, false},  {0, 11, false, true},
                {20, 10, false, false}, {19, 1, true, true},
                {39, 1, true, true},    {40, 100, false, false},
                {5, 0, true, false},    {4294967290U, 100, false, false},
                {25, 6, false, true},
        };
        for (auto c : cases) {
                EXPECT_EQ(uid_range_covers(r.get(), c.start, c.count), c.covers) << c.start << "+" << c.count;
                EXPECT_EQ(uid_range_overlaps(r.get(), c.start, c.count), c.overlaps) << c.start << "+" << c.count;
        }
        // An empty interval is covered even by a null range, but it overlaps nothing, as the {5,
        // 0} case shows.
        EXPECT_TRUE(uid_range_covers(nullptr, 7, 0));
        EXPECT_FALSE(uid_range_covers(nullptr, 7, 1));
        EXPECT_FALSE(uid_range_overlaps(nullptr, 7, 1));
        OwnedUIDRange top = range_of({"4294967200-4294967294"});
        EXPECT_TRUE(uid_range_overlaps(top.get(), 4294967290U, 100)) << "an overflowing count is cut";

        struct {
                uid_t from;
                int result;
                // The value left in the in-out argument; on -EBUSY it equals 'from'.
                uid_t to;
        } lower[] = {{35, 1, 34}, {30, 1, 19}, {25, 1, 19}, {100, 1, 39}, {10, -EBUSY, 10}, {0, -EBUSY, 0}};
        // The search goes strictly below the given ID and jumps over gaps: 30 gives 19, because
        // 20-29 are not in the range. Nothing lies below 10, so that fails.
        for (auto l : lower) {
                uid_t u = l.from;
                EXPECT_EQ(uid_range_next_lower(r.get(), &u), l.result) << l.from;
                EXPECT_EQ(u, l.to) << l.from;
        }
}

// The order of adding does not matter, but the gap at 6 does: 1-5 with 7 is not 1-7.
TEST(UidRange, Equal) {
        OwnedUIDRange a = range_of({"1-5", "7"}), b = range_of({"7", "1-5"}), c = range_of({"1-7"});
        EXPECT_TRUE(uid_range_equal(nullptr, nullptr));
        EXPECT_FALSE(uid_range_equal(a.get(), nullptr));
        EXPECT_TRUE(uid_range_equal(a.get(), b.get()));
        EXPECT_FALSE(uid_range_equal(a.get(), c.get()));
}

TEST(UidRange, LoadsEitherColumnOfAMapFile) {
        vxtest::TempDir d("vx-uid-range");
        // The columns are the first ID inside, the first ID outside and the count. The second line
        // maps 100-149 inside to 200000-200049 outside.
        std::string map = d.file("uid_map", "         0       1000          1\n       100     200000         50\n");
        struct {
                UIDRangeUsernsMode mode;
                Entries expected;
        } cases[] = {
                {UID_RANGE_USERNS_INSIDE, {{0, 1}, {100, 50}}},
                {UID_RANGE_USERNS_OUTSIDE, {{1000, 1}, {200000, 50}}},
        };
        for (auto &c : cases) {
                OwnedUIDRange r;
                ASSERT_EQ(uid_range_load_userns(map.c_str(), c.mode, r.put()), 0);
                EXPECT_EQ(entries_of(r.get()), c.expected);
        }

        // An empty map file is no error: it yields an object with zero entries, not null. The
        // ASSERT guards the dereference that follows.
        OwnedUIDRange empty;
        ASSERT_EQ(uid_range_load_userns(d.file("empty", "").c_str(), UID_RANGE_USERNS_INSIDE, empty.put()), 0);
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->n_entries, 0u);

        vxtest::Poisoned<UIDRange *> bad;
        // Two fields where a line needs three make the file malformed, which is reported
        // differently from a file that cannot be opened.
        EXPECT_EQ(uid_range_load_userns(d.file("bad", "0 1000\n").c_str(), UID_RANGE_USERNS_INSIDE, bad.put()),
                  -EBADMSG);
        EXPECT_EQ(uid_range_load_userns((d / "missing").c_str(), UID_RANGE_USERNS_INSIDE, bad.put()), -ENOENT);
        EXPECT_TRUE(bad.untouched());
}

TEST(UidRange, LoadsTheMapsOfAnotherNamespace) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        // On failure the holder carries a negative errno instead of a descriptor, which the skip
        // message negates for strerror().
        OwnedFd userns{userns_acquire("0 100000 65536\n", "0 200000 1000\n")};
        if (!userns)
                GTEST_SKIP() << "cannot create a user namespace: " << strerror(-userns.get());

        // The UID and GID maps differ in size and in outside base, so reading the wrong file or
        // the wrong column cannot match by accident.
        struct {
                UIDRangeUsernsMode mode;
                Entries expected;
        } cases[] = {
                {UID_RANGE_USERNS_INSIDE, {{0, 65536}}},
                {UID_RANGE_USERNS_OUTSIDE, {{100000, 65536}}},
                {GID_RANGE_USERNS_INSIDE, {{0, 1000}}},
                {GID_RANGE_USERNS_OUTSIDE, {{200000, 1000}}},
        };
        for (auto &c : cases) {
                OwnedUIDRange r;
                ASSERT_EQ(uid_range_load_userns_by_fd(userns.get(), c.mode, r.put()), 0);
                EXPECT_EQ(entries_of(r.get()), c.expected) << c.mode;
        }
        // With WNOHANG, waitpid() returns 0 for a child still running and its PID for a zombie, so
        // -1 means that no child is left at all.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the helper child is reaped";

        // A descriptor of another namespace type: the helper cannot join it.
        OwnedFd netns{namespace_open_by_type(NAMESPACE_NET)};
        ASSERT_TRUE(netns);
        vxtest::Poisoned<UIDRange *> r;
        EXPECT_EQ(uid_range_load_userns_by_fd(netns.get(), UID_RANGE_USERNS_INSIDE, r.put()), -EPROTO);
        EXPECT_TRUE(r.untouched());
}
