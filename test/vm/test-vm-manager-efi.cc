// The boot loader's token variable on the real efivarfs of a UEFI guest: the manager's lock-down leaves it
// readable by root only and no longer immutable; without the variable it says nothing.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "efivars.h"
#include "log-capture.h"
#include "manager.h"

namespace {

const char *const token = "LoaderSystemToken-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";

unsigned inode_flags(const std::string &path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        unsigned flags = 0;
        EXPECT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << strerror(errno);
        close(fd);
        return flags;
}

void set_inode_flags(const std::string &path, unsigned flags) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
        close(fd);
}

TEST(ManagerEfiGuest, TokenVariableIsLockedDown) {
        std::string path = std::string(EFIVARFS_PATH) + token;
        (void) efi_set_variable(token, nullptr, 0);
        std::string log = vxtest::capture_log(lock_down_efi_variables);
        EXPECT_EQ(log.find("LoaderSystemToken"), std::string::npos) << log;

        ASSERT_EQ(efi_set_variable(token, "0123456789abcdef", 16), 0);
        // efivarfs may have made it immutable already; a mode can be set only without the flag.
        ASSERT_NO_FATAL_FAILURE(set_inode_flags(path, inode_flags(path) & ~FS_IMMUTABLE_FL));
        ASSERT_EQ(chmod(path.c_str(), 0644), 0) << strerror(errno);
        ASSERT_NO_FATAL_FAILURE(set_inode_flags(path, inode_flags(path) | FS_IMMUTABLE_FL));

        log = vxtest::capture_log(lock_down_efi_variables);
        EXPECT_EQ(log.find("LoaderSystemToken"), std::string::npos) << log;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(inode_flags(path) & FS_IMMUTABLE_FL, 0u);

        EXPECT_EQ(efi_set_variable(token, nullptr, 0), 0);
}

} // namespace
