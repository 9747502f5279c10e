// I/O vector wrappers: the entry limit, undoing a failed append, string fields, rebasing and release.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "iovec-wrapper.h"

namespace {

using vxtest::assertion_failed;

std::string entry(const IovecWrapper *w, size_t j) {
        return std::string(static_cast<char *>(w->iovec[j].iov_base), w->iovec[j].iov_len);
}

std::vector<std::string> entries(const IovecWrapper *w) {
        std::vector<std::string> v;
        for (size_t j = 0; j < w->count; j++)
                v.push_back(entry(w, j));
        return v;
}

// A wrapper that borrows: its entries all point into one static buffer.
class Borrowing : public ::testing::Test {
      protected:
        void TearDown() override { iovw_done(&w); }
        void fill(size_t n) {
                for (size_t j = 0; j < n; j++)
                        ASSERT_EQ(iovw_put(&w, data + j % sizeof(data), 1), 0);
        }
        static inline char data[] = "abcdefghijklmnopqrstuvwxyz";
        IovecWrapper w = {};
};

TEST_F(Borrowing, PutTakesNoCopyAndStopsAt1024) {
        char text[] = "hello";
        ASSERT_EQ(iovw_put(&w, text, 5), 0);
        EXPECT_EQ(w.iovec[0].iov_base, text);
        EXPECT_EQ(iovw_put(&w, text, 0), 0);
        EXPECT_EQ(iovw_put(&w, nullptr, 0), 0);
        EXPECT_EQ(w.count, 1u);

        ASSERT_NO_FATAL_FAILURE(fill(IOVW_MAX_ENTRIES - 1));
        ASSERT_EQ(w.count, 1024u);
        struct iovec last = w.iovec[1023];
        EXPECT_EQ(iovw_put(&w, text, 5), -E2BIG);
        EXPECT_EQ(w.count, 1024u);
        EXPECT_EQ(w.iovec[1023].iov_base, last.iov_base);
        EXPECT_EQ(iovw_size(&w), 5u + 1023);
}

TEST_F(Borrowing, FailedAppendUndoesItsCopies) {
        ASSERT_NO_FATAL_FAILURE(fill(1023));
        std::vector<struct iovec> before(w.iovec, w.iovec + w.count);

        // Three non-empty entries, one slot left: the first copy goes in, the second fails.
        char one[] = "1", two[] = "22", three[] = "333";
        IovecWrapper source = {};
        ASSERT_EQ(iovw_put(&source, one, 1), 0);
        ASSERT_EQ(iovw_put(&source, two, 2), 0);
        ASSERT_EQ(iovw_put(&source, three, 3), 0);

        EXPECT_EQ(iovw_append(&w, &source), -E2BIG);
        ASSERT_EQ(w.count, 1023u);
        for (size_t j = 0; j < w.count; j++) {
                EXPECT_EQ(w.iovec[j].iov_base, before[j].iov_base);
                EXPECT_EQ(w.iovec[j].iov_len, before[j].iov_len);
        }
        // The copy that went in was freed again: the leak checker would see it otherwise.
        EXPECT_EQ(entries(&source), (std::vector<std::string>{"1", "22", "333"}));
        iovw_done(&source);
}

TEST(IovecWrapper, AppendCopiesNonEmptyEntries) {
        char a[] = "alpha", b[] = "beta";
        IovecWrapper source = {};
        ASSERT_EQ(iovw_put(&source, a, 5), 0);
        ASSERT_EQ(iovw_put(&source, b, 4), 0);
        // An empty entry can only come from outside iovw_put(); it is not copied.
        source.iovec[1].iov_len = 0;
        ASSERT_EQ(iovw_put(&source, b, 4), 0);

        OwnedIovecWrapperFree target{iovw_new()};
        ASSERT_TRUE(target);
        ASSERT_EQ(iovw_put_string_field(target.get(), "X=", "1"), 0);
        ASSERT_EQ(iovw_append(target.get(), &source), 0);
        EXPECT_EQ(entries(target.get()), (std::vector<std::string>{"X=1", "alpha", "beta"}));
        EXPECT_NE(target->iovec[1].iov_base, a);
        EXPECT_NE(target->iovec[2].iov_base, b);

        EXPECT_EQ(iovw_append(target.get(), nullptr), 0);
        IovecWrapper empty = {};
        EXPECT_EQ(iovw_append(target.get(), &empty), 0);
        EXPECT_EQ(target->count, 3u);

        // Appended to itself, the wrapper gets each entry once more, not endlessly.
        ASSERT_EQ(iovw_append(target.get(), target.get()), 0);
        EXPECT_EQ(entries(target.get()), (std::vector<std::string>{"X=1", "alpha", "beta", "X=1", "alpha", "beta"}));
        iovw_done(&source);
}

TEST(IovecWrapper, StringFieldsAreOwnedOrFreed) {
        OwnedIovecWrapperFree w{iovw_new()};
        ASSERT_TRUE(w);
        ASSERT_EQ(iovw_put_string_field(w.get(), "MESSAGE=", "hi"), 0);
        ASSERT_EQ(iovw_put_string_field_free(w.get(), "FIELD=", strdup("value")), 0);
        ASSERT_EQ(iovw_put_string_field_free(w.get(), "EMPTY=", nullptr), 0);
        ASSERT_EQ(iovw_put_stringf(w.get(), "N=%d/%s", 7, "x"), 0);
        EXPECT_EQ(entries(w.get()), (std::vector<std::string>{"MESSAGE=hi", "FIELD=value", "EMPTY=", "N=7/x"}));

        // An empty result is not put, and not leaked either.
        ASSERT_EQ(iovw_put_string_field(w.get(), "", ""), 0);
        EXPECT_EQ(w->count, 4u);

        // A full wrapper refuses, freeing the new string and the value.
        while (w->count < IOVW_MAX_ENTRIES)
                ASSERT_EQ(iovw_put_string_field(w.get(), "N=", "1"), 0);
        EXPECT_EQ(iovw_put_string_field(w.get(), "N=", "2"), -E2BIG);
        EXPECT_EQ(iovw_put_string_field_free(w.get(), "N=", strdup("3")), -E2BIG);
        EXPECT_EQ(iovw_put_stringf(w.get(), "N=%d", 4), -E2BIG);
        EXPECT_EQ(w->count, IOVW_MAX_ENTRIES);
}

TEST_F(Borrowing, RebaseFollowsAMovedBuffer) {
        char old_buf[] = "KEY=value\nOTHER=x", new_buf[sizeof(old_buf)];
        memcpy(new_buf, old_buf, sizeof(old_buf));
        ASSERT_EQ(iovw_put(&w, old_buf, 9), 0);
        ASSERT_EQ(iovw_put(&w, old_buf + 10, 7), 0);
        // Garbage in the old buffer shows if an entry was left behind.
        memset(old_buf, '#', sizeof(old_buf));

        iovw_rebase(&w, old_buf, new_buf);
        EXPECT_EQ(w.iovec[0].iov_base, new_buf);
        EXPECT_EQ(w.iovec[1].iov_base, new_buf + 10);
        EXPECT_EQ(entries(&w), (std::vector<std::string>{"KEY=value", "OTHER=x"}));
}

TEST(IovecWrapper, SizeDoneAndFree) {
        EXPECT_EQ(iovw_size(nullptr), 0u);
        EXPECT_EQ(iovw_free(nullptr), nullptr);
        EXPECT_EQ(iovw_free_free(nullptr), nullptr);

        char text[] = "abcdef";
        OwnedIovecWrapper w{iovw_new()};
        ASSERT_TRUE(w);
        EXPECT_EQ(iovw_size(w.get()), 0u);
        ASSERT_EQ(iovw_put(w.get(), text, 2), 0);
        ASSERT_EQ(iovw_put(w.get(), text + 2, 4), 0);
        EXPECT_EQ(iovw_size(w.get()), 6u);

        iovw_done(w.get());
        EXPECT_EQ(w->count, 0u);
        EXPECT_EQ(w->iovec, nullptr);
        EXPECT_STREQ(text, "abcdef");

        // The owning forms free the data too: the leak checker holds them to it.
        IovecWrapper owning = {};
        ASSERT_EQ(iovw_put(&owning, strdup("x"), 1), 0);
        ASSERT_EQ(iovw_put(&owning, strdup("yz"), 2), 0);
        iovw_done_free(&owning);
        EXPECT_EQ(owning.count, 0u);
        EXPECT_EQ(owning.iovec, nullptr);
}

TEST(IovecWrapperDeathTest, PreconditionsAbort) {
        IovecWrapper w = {};
        char buf[8] = {};
        ASSERT_EQ(iovw_put(&w, buf + 2, 2), 0);
        EXPECT_DEATH(iovw_put(&w, nullptr, 1), assertion_failed("data"));
        EXPECT_DEATH(iovw_append(nullptr, &w), assertion_failed("target"));
        EXPECT_DEATH(iovw_rebase(&w, buf + 3, buf), assertion_failed("i->iov_base >= old"));
        EXPECT_DEATH(iovw_done(nullptr), assertion_failed("iovw"));
        iovw_done(&w);
}

} // namespace
