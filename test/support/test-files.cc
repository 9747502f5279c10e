// The harness's file helpers.
#include <gtest/gtest.h>

#include "files.h"

// A read that fails after the open (a directory here; a sysfs attribute of a device that went away, in the
// tests that list loop devices while others detach theirs) yields "", as the helper promises, not an exception.
TEST(HarnessFiles, ReadFileThatFailsToReadIsEmpty) {
        EXPECT_EQ(vxtest::read_file("/"), "");
        EXPECT_EQ(vxtest::read_file("/nonexistent/file"), "");
        EXPECT_NE(vxtest::read_file("/proc/self/stat"), "");
}
