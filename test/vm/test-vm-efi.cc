// A guest booted through UEFI firmware: what it detects about itself, and the firmware's variables through
// the real efivarfs.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "confidential-virt.h"
#include "efivars.h"
#include "files.h"
#include "initrd-util.h"
#include "proc-cmdline.h"
#include "virt.h"

namespace {

const std::string efivars = EFIVARFS_PATH;
const std::string test_variable = "VexmoraTest-" EFI_VEXMORA_VARIABLE_STR;
const std::string options = "VexmoraOptions-" EFI_VEXMORA_VARIABLE_STR;

TEST(EfiMachine, KnowsWhatItRunsOn) {
        EXPECT_TRUE(is_efi_boot());
        EXPECT_EQ(detect_container(), VIRTUALIZATION_NONE);
        EXPECT_EQ(detect_vm(), VIRTUALIZATION_QEMU);
        EXPECT_EQ(detect_virtualization(), VIRTUALIZATION_QEMU);
        EXPECT_EQ(running_in_userns(), 0);
        EXPECT_EQ(running_in_chroot(), 0);
        EXPECT_EQ(detect_confidential_virtualization(), CONFIDENTIAL_VIRTUALIZATION_NONE);
        // The guest runs from its initramfs, but without the release file of one.
        EXPECT_FALSE(in_initrd());
}

TEST(EfiMachine, SecureBootModeFromTheFirmware) {
        // This firmware has no Secure Boot: whatever its variables say, it is not enforcing.
        EXPECT_FALSE(is_efi_secure_boot());
        SecureBootMode m = efi_get_secure_boot_mode();
        int secure = read_flag(EFI_GLOBAL_VARIABLE(SecureBoot));
        if (secure < 0) {
                EXPECT_EQ(secure, -ENOENT);
                EXPECT_EQ(m, SECURE_BOOT_UNSUPPORTED);
                return;
        }
        EXPECT_EQ(m, decode_secure_boot_mode(secure, read_flag(EFI_GLOBAL_VARIABLE(AuditMode)) == 1,
                                             read_flag(EFI_GLOBAL_VARIABLE(DeployedMode)) == 1,
                                             read_flag(EFI_GLOBAL_VARIABLE(SetupMode)) == 1))
                << secure_boot_mode_to_string(m);
        EXPECT_NE(m, SECURE_BOOT_USER);
        EXPECT_NE(m, SECURE_BOOT_DEPLOYED);
}

// Every variable the firmware set reads with its attributes and value.
TEST(EfiMachine, ReadsTheFirmwaresVariables) {
        auto names = vxtest::entries(efivars);
        ASSERT_FALSE(names.empty());
        for (const std::string &name : names) {
                uint32_t attributes = 0;
                void *value = nullptr;
                size_t size = 0;
                ASSERT_EQ(efi_get_variable(name.c_str(), &attributes, &value, &size), 0) << name;
                EXPECT_NE(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS, 0u) << name;
                EXPECT_EQ(size + 4, static_cast<size_t>(vxtest::lstat_of(efivars + name).st_size)) << name;
                EXPECT_EQ(memcmp(static_cast<char *>(value) + size, "\0\0\0", 3), 0) << name;
                free(value);
        }
}

std::string value_of(const std::string &name) {
        uint32_t attributes = 0;
        void *value = nullptr;
        size_t size = 0;
        int r = efi_get_variable(name.c_str(), &attributes, &value, &size);
        if (r < 0)
                return "error " + std::to_string(r);
        std::string s(static_cast<char *>(value), size);
        free(value);
        EXPECT_EQ(attributes, 7u) << name;
        return s;
}

void set_immutable(const std::string &path, bool on) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        unsigned flags = 0;
        ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << strerror(errno);
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
        close(fd);
}

bool immutable(const std::string &path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        unsigned flags = 0;
        EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << strerror(errno);
        close(fd);
        return flags & FS_IMMUTABLE_FL;
}

TEST(EfiMachine, WritesReplaceAndDeleteVariables) {
        const char *name = test_variable.c_str();
        std::string path = efivars + test_variable;
        ASSERT_EQ(efi_set_variable(name, "abcdef", 6), 0);
        EXPECT_EQ(value_of(test_variable), "abcdef");
        ASSERT_EQ(efi_set_variable(name, "xy", 2), 0);
        EXPECT_EQ(value_of(test_variable), "xy");

        // Writing what is stored writes nothing.
        struct timespec old[2] = {{1, 0}, {1, 0}};
        if (utimensat(AT_FDCWD, path.c_str(), old, 0) == 0) {
                ASSERT_EQ(efi_set_variable(name, "xy", 2), 0);
                EXPECT_EQ(vxtest::lstat_of(path).st_mtim.tv_sec, 1);
        }

        // An immutable variable is written and stays immutable.
        ASSERT_NO_FATAL_FAILURE(set_immutable(path, true));
        ASSERT_EQ(efi_set_variable(name, "zz", 2), 0);
        EXPECT_EQ(value_of(test_variable), "zz");
        EXPECT_TRUE(immutable(path));

        ASSERT_EQ(efi_set_variable(name, nullptr, 0), 0);
        EXPECT_FALSE(vxtest::exists(path));
        EXPECT_EQ(efi_set_variable(name, nullptr, 0), -ENOENT);
        EXPECT_EQ(efi_get_variable(name, nullptr, nullptr, nullptr), -ENOENT);
}

// The options variable, once copied to its cache, extends the kernel command line without overriding it.
TEST(EfiMachine, OptionsVariableExtendsTheKernelCommandLine) {
        ASSERT_EQ(efi_set_variable_string(options.c_str(), "vexmora.efi_only=yes rdinit=/not/this"), 0);
        ASSERT_EQ(cache_efi_options_variable(), 0);

        char *v = nullptr;
        ASSERT_EQ(proc_cmdline_get_key("vexmora.efi_only", {}, &v), 1);
        EXPECT_STREQ(v, "yes");
        free(v);
        ASSERT_EQ(proc_cmdline_get_key("rdinit", {}, &v), 1);
        EXPECT_STREQ(v, "/vx/init");
        free(v);
        v = nullptr;
        EXPECT_EQ(proc_cmdline_get_key("vexmora.efi_only", PROC_CMDLINE_SKIP_EFI_OPTIONS, &v), 0);

        char unchanged = 0;
        v = &unchanged;
        ASSERT_EQ(vexmora_efi_options_efivarfs_if_newer(&v), 0);
        EXPECT_EQ(v, nullptr);
        ASSERT_EQ(efi_set_variable_string(options.c_str(), "vexmora.efi_only=no"), 0);
        struct timespec old[2] = {{1, 0}, {1, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, EFI_OPTIONS_CACHE_PATH, old, 0), 0);
        ASSERT_EQ(vexmora_efi_options_efivarfs_if_newer(&v), 0);
        EXPECT_STREQ(v, "vexmora.efi_only=no");
        free(v);

        ASSERT_EQ(efi_set_variable(options.c_str(), nullptr, 0), 0);
        EXPECT_EQ(cache_efi_options_variable(), -ENODATA);
}

} // namespace
