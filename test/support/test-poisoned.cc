// The poisoned out-parameter holder: what it catches, and what it owns.
#include <gtest/gtest.h>

#include "poisoned.h"

namespace {

int releases = 0;
void release_counted(int *p) {
        releases++;
        delete p;
}

TEST(Poisoned, CatchesAClearedOutputAndAnEarlierWrite) {
        vxtest::Poisoned<char *> p;
        EXPECT_TRUE(p.untouched());
        EXPECT_NE(p.get(), nullptr);

        *p.put() = nullptr;
        EXPECT_FALSE(p.untouched());
        EXPECT_EQ(p.take(), nullptr);
        EXPECT_TRUE(p.untouched());

        // A later call that leaves the slot alone does not hide an earlier write.
        *p.put() = nullptr;
        (void) p.put();
        EXPECT_FALSE(p.untouched());
        p.reset();
        EXPECT_TRUE(p.untouched());
}

TEST(Poisoned, AfterComparesOnSuccessOnly) {
        vxtest::Poisoned<int> v;
        EXPECT_TRUE(v.after(-EINVAL, 7));
        EXPECT_FALSE(v.after(0, 7)) << "the poison passed for a value";
        *v.put() = 7;
        EXPECT_TRUE(v.after(0, 7));
        EXPECT_FALSE(v.after(-EINVAL, 7));
}

TEST(Poisoned, OwnsWhatCallsWrite) {
        releases = 0;
        {
                vxtest::Poisoned<int *, release_counted> p;
                *p.put() = new int(1);
                *p.put() = new int(2); // the first is released
                EXPECT_EQ(releases, 1);
                EXPECT_EQ(*p.get(), 2);
                p.reset();
                EXPECT_EQ(releases, 2);
                EXPECT_TRUE(p.untouched());
                *p.put() = new int(3);
        }
        EXPECT_EQ(releases, 3);
}

} // namespace
