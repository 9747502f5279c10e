// Security-label hooks: registration and the calls handed on to the registered record.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "label.h"

namespace {

// Registers records of two hook functions and checks that the pre and post calls reach them with
// their arguments and hand back their results. The hooks below log what they were given and return
// values that a test sets beforehand, so a test first steers them, then makes the calls, then
// reads the log. The log, the results and the registration are all global; the fixture therefore
// resets them before each test.
struct Call {
        std::string hook;
        int fd;
        std::string path;
        // The mode for "pre", 0 or 1 for "post"; long is wide enough for both.
        long arg;
};
std::vector<Call> calls;
int pre_result, post_result;

int record_pre(int dir_fd, const char *path, mode_t mode) {
        // A std::string can't be built from a null pointer, so null is logged as "(null)".
        calls.push_back({"pre", dir_fd, path ?: "(null)", (long) mode});
        return pre_result;
}

int record_post(int fd, const char *path, bool created) {
        calls.push_back({"post", fd, path ?: "(null)", (long) created});
        return post_result;
}

const LabelOps both = {record_pre, record_post};
const LabelOps post_only = {nullptr, record_post};
const LabelOps neither = {nullptr, nullptr};

class Label : public ::testing::Test {
      protected:
        void SetUp() override {
                // Needed before a test registers anything, since label_ops_set() answers -EBUSY
                // while a record is in place.
                label_ops_reset();
                calls.clear();
                pre_result = post_result = 0;
        }
        void TearDown() override { label_ops_reset(); }
};

TEST_F(Label, NothingRegistered) {
        EXPECT_EQ(label_ops_pre(AT_FDCWD, "x", S_IFREG), 0);
        EXPECT_EQ(label_ops_post(3, nullptr, true), 0);
        // A record with two empty slots can be registered and then acts as if there were none.
        ASSERT_EQ(label_ops_set(&neither), 0);
        EXPECT_EQ(label_ops_pre(AT_FDCWD, "x", S_IFREG), 0);
        EXPECT_EQ(label_ops_post(3, nullptr, true), 0);
        EXPECT_TRUE(calls.empty());
}

TEST_F(Label, HooksGetTheArgumentsAndGiveTheResult) {
        ASSERT_EQ(label_ops_set(&both), 0);
        // Two different errors, so that a result taken from the wrong hook would show.
        pre_result = -EPERM;
        post_result = -EIO;
        EXPECT_EQ(label_ops_pre(7, "a/b", S_IFDIR | 0755), -EPERM);
        EXPECT_EQ(label_ops_post(8, nullptr, false), -EIO);
        EXPECT_EQ(label_ops_post(9, "c", true), -EIO);

        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].hook, "pre");
        EXPECT_EQ(calls[0].fd, 7);
        EXPECT_EQ(calls[0].path, "a/b");
        EXPECT_EQ(calls[0].arg, (long) (S_IFDIR | 0755));
        EXPECT_EQ(calls[1].hook, "post");
        EXPECT_EQ(calls[1].fd, 8);
        EXPECT_EQ(calls[1].path, "(null)");
        EXPECT_EQ(calls[1].arg, 0);
        EXPECT_EQ(calls[2].path, "c");
        EXPECT_EQ(calls[2].arg, 1);
}

TEST_F(Label, EmptyPreSlotStillCallsPost) {
        ASSERT_EQ(label_ops_set(&post_only), 0);
        // The empty slot gives 0 and logs nothing, which is why the log holds a single entry at
        // the end.
        EXPECT_EQ(label_ops_pre(AT_FDCWD, "x", S_IFREG), 0);
        post_result = -EOPNOTSUPP;
        EXPECT_EQ(label_ops_post(AT_FDCWD, "x", true), -EOPNOTSUPP);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].hook, "post");
}

TEST_F(Label, FirstRegistrationWinsUntilReset) {
        ASSERT_EQ(label_ops_set(&post_only), 0);
        EXPECT_EQ(label_ops_set(&both), -EBUSY);
        // Had the refused record replaced the first one, the next call would return -EPERM and
        // leave an entry in the log.
        pre_result = -EPERM;
        EXPECT_EQ(label_ops_pre(AT_FDCWD, "x", S_IFREG), 0); // still post_only
        EXPECT_TRUE(calls.empty());

        label_ops_reset();
        EXPECT_EQ(label_ops_post(AT_FDCWD, "x", true), 0);
        EXPECT_TRUE(calls.empty());
        // Resetting frees the place, so the record refused before is now accepted.
        ASSERT_EQ(label_ops_set(&both), 0);
        EXPECT_EQ(label_ops_pre(AT_FDCWD, "x", S_IFREG), -EPERM);
}

using LabelDeathTest = Label;
TEST_F(LabelDeathTest, NullRecordIsFatal) {
        // Null ends the process; it is not a way to unregister.
        EXPECT_DEATH(label_ops_set(nullptr), vxtest::assertion_failed("ops"));
}

} // namespace
