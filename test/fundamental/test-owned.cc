// Ownership idioms: owned pointers, descriptors, hand-over, scope guards, errno guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "alloc-util.h"
#include "owned.h"
#include "string-table.h"

namespace {

int close_counted(int fd) {
        close(fd);
        // The result equals the empty value that the tests expect in a UniqueFd.
        return -EBADF;
}

TEST(Owned, UniqueFdHoldsEbadfWhenEmptyAndClosesOnReset) {
        UniqueFd<close_counted> fd;
        EXPECT_EQ(fd.get(), -EBADF);
        EXPECT_FALSE(fd);
        int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(raw, 0);
        fd.reset(raw);
        EXPECT_TRUE(fd);
        UniqueFd<close_counted> moved = std::move(fd);
        EXPECT_EQ(fd.get(), -EBADF);
        EXPECT_EQ(moved.get(), raw);
        moved.reset();
        // F_GETFD fails with EBADF only if raw is closed by now. Nothing may open a descriptor
        // between the reset and this check, as the kernel could hand out the same number again.
        EXPECT_EQ(fcntl(raw, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
}

// Counts its calls, so that a test sees exactly when an owner lets go.
int releases = 0;
void release_counted(int *p) {
        releases++;
        delete p;
}
using Counted = Owned<int, release_counted>;
// The release function is a template argument, so the owner needs no room for it beside the
// pointer.
static_assert(sizeof(Counted) == sizeof(void *));
static_assert(sizeof(OwnedStr) == sizeof(void *));

// A C-style constructor: fills *ret and returns 0.
int make_counted(int value, int **ret) {
        *ret = new int(value);
        return 0;
}

TEST(Owned, PutFillsTheOwnerBeforeTheFullExpressionEnds) {
        // The counter is shared between tests, so each one that checks it starts from zero.
        releases = 0;
        Counted x;
        // A proxy that wrote back only when destroyed would leave x empty for the second operand.
        if (make_counted(7, x.put()) < 0 || !x)
                FAIL() << "the owner is still empty after the call returned";
        EXPECT_EQ(*x, 7);
        EXPECT_EQ(releases, 0);
}

TEST(Owned, PutReleasesWhatWasHeldAndHandsOutAnEmptySlot) {
        releases = 0;
        Counted x{new int(1)};
        int **slot = x.put();
        EXPECT_EQ(releases, 1);
        EXPECT_FALSE(x);
        EXPECT_EQ(*slot, nullptr);
        *slot = new int(2);
        // The slot is the owner's own storage: a later write through it shows in x at once,
        // without another call.
        EXPECT_EQ(*x, 2);

        Counted empty;
        (void) empty.put();
        // Still 1, from the first put(). Deleting a null pointer does nothing visible, so only the
        // counter can show a needless call.
        EXPECT_EQ(releases, 1) << "the release function was called for an empty owner";
        x.reset();
        EXPECT_EQ(releases, 2);
}

TEST(Owned, MovesHandOverWithoutReleasingAndTakePtrEmptiesTheOwner) {
        releases = 0;
        Counted a{new int(1)};
        int *held = a.get();
        Counted b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), held);
        EXPECT_EQ(releases, 0);

        Counted c{new int(2)};
        c = std::move(b); // releases what c held, once
        EXPECT_EQ(releases, 1);
        EXPECT_FALSE(b);
        EXPECT_EQ(c.get(), held);

        int *raw = TAKE_PTR(c);
        EXPECT_EQ(raw, held);
        EXPECT_FALSE(c);
        c.reset();
        // Still 1, from the move assignment: c was empty at its reset, so raw has to be deleted by
        // hand.
        EXPECT_EQ(releases, 1);
        delete raw;
}

TEST(Owned, InoutPassesTheHeldPointerAndTakesBackTheNewOne) {
        // Grows the string it is given, as strextend() and strv_extend() do.
        auto grow = [](char **p) {
                size_t l = *p ? strlen(*p) : 0;
                // One byte for the plus sign and one for the terminator: "a" has l = 1 and gets 3
                // bytes. With a null *p, realloc allocates afresh. The block may move, so the
                // owner must take back the new pointer.
                char *n = static_cast<char *>(realloc(*p, l + 2));
                n[l] = '+';
                n[l + 1] = 0;
                *p = n;
        };
        OwnedStr s{strdup("a")};
        grow(inout(s));
        grow(inout(s));
        EXPECT_STREQ(s.get(), "a++");

        OwnedStr empty;
        grow(inout(empty));
        EXPECT_STREQ(empty.get(), "+");
}

TEST(Owned, ScopeGuardRunsUnlessDisarmedAndErrnoGuardRestores) {
        int runs = 0;
        {
                ScopeGuard g([&] { runs++; });
        }
        {
                ScopeGuard g([&] { runs++; });
                g.disarm();
        }
        EXPECT_EQ(runs, 1);
        errno = EAGAIN;
        {
                PROTECT_ERRNO;
                errno = ENOENT;
        }
        EXPECT_EQ(errno, EAGAIN);
}

// _COLOR_MAX is 3 and sizes the table; _COLOR_INVALID equals the error that a failed lookup by
// name returns.
enum Color { COLOR_RED, COLOR_GAP, COLOR_BLUE, _COLOR_MAX, _COLOR_INVALID = -EINVAL };
// In the order of the enum: array designators are no C++.
const char *const color_table[_COLOR_MAX] = {"red", nullptr, "blue"};
DEFINE_PRIVATE_STRING_TABLE_LOOKUP(color, Color, color_table)

TEST(StringTable, PairRoundTripsAndRejectsUnknownGapsAndNull) {
        EXPECT_STREQ(color_to_string(COLOR_BLUE), "blue");
        // Index 1 is in range, but its entry is null.
        EXPECT_EQ(color_to_string(COLOR_GAP), nullptr);
        // Indexes 3 and -EINVAL lie outside the table, so both must be refused before it is read.
        EXPECT_EQ(color_to_string(_COLOR_MAX), nullptr);
        EXPECT_EQ(color_to_string(_COLOR_INVALID), nullptr);
        EXPECT_EQ(color_from_string("red"), COLOR_RED);
        EXPECT_EQ(color_from_string("green"), -EINVAL);
        // A null name must not match the null entry of the gap, which would give 1.
        EXPECT_EQ(color_from_string(nullptr), -EINVAL);
}

} // namespace
