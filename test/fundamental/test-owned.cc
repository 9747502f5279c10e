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
        EXPECT_EQ(fcntl(raw, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
}

TEST(Owned, TakePtrHandsOverAndOutFillsFromCOutParameter) {
        OwnedStr s{strdup("x")};
        char *raw = TAKE_PTR(s);
        EXPECT_EQ(s.get(), nullptr);
        free(raw);

        auto make = [](char **ret) { *ret = strdup("made"); return 0; };
        OwnedStr filled;
        ASSERT_EQ(make(filled.put()), 0);
        EXPECT_STREQ(filled.get(), "made");
}

TEST(Owned, InoutPassesTheHeldPointerAndTakesBackTheNewOne) {
        // Grows the string it is given, as strextend() and strv_extend() do.
        auto grow = [](char **p) {
                size_t l = *p ? strlen(*p) : 0;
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

enum Color { COLOR_RED, COLOR_GAP, COLOR_BLUE, _COLOR_MAX, _COLOR_INVALID = -EINVAL };
const char *const color_table[_COLOR_MAX] = {
        [COLOR_RED] = "red",
        [COLOR_GAP] = nullptr,
        [COLOR_BLUE] = "blue",
};
DEFINE_PRIVATE_STRING_TABLE_LOOKUP(color, Color, color_table)

TEST(StringTable, PairRoundTripsAndRejectsUnknownGapsAndNull) {
        EXPECT_STREQ(color_to_string(COLOR_BLUE), "blue");
        EXPECT_EQ(color_to_string(COLOR_GAP), nullptr);
        EXPECT_EQ(color_to_string(_COLOR_MAX), nullptr);
        EXPECT_EQ(color_to_string(_COLOR_INVALID), nullptr);
        EXPECT_EQ(color_from_string("red"), COLOR_RED);
        EXPECT_EQ(color_from_string("green"), -EINVAL);
        EXPECT_EQ(color_from_string(nullptr), -EINVAL);
}

} // namespace
