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
#include <vector>

#include "alloc-util.h"
#include "confidential-virt.h"
#include "efi-api.h"
#include "efivars.h"
#include "files.h"
#include "initrd-util.h"
#include "loop-image.h"
#include "proc-cmdline.h"
#include "sandbox.h"
#include "virt.h"

namespace {

// Exercises the EFI helpers on the guest's real variable store and checks many answers by a second
// route: the raw efivarfs file, the kernel command line or efibootmgr's output. The tests share
// that one store, so the variables and boot entries they create are deleted again at the end, and
// the firmware setup request is put back as it was found. Paths are built by plain concatenation,
// which relies on this prefix ending in a slash.
const std::string efivars = EFIVARFS_PATH;
// The name, a hyphen and the vendor part form an efivarfs file name, so the same string serves as
// the argument of the efi_ calls and, behind the prefix, as a path.
const std::string test_variable = "VexmoraTest-" EFI_VEXMORA_VARIABLE_STR;
const std::string options = "VexmoraOptions-" EFI_VEXMORA_VARIABLE_STR;

TEST(EfiMachine, KnowsWhatItRunsOn) {
        EXPECT_TRUE(is_efi_boot());
        EXPECT_EQ(detect_container(), VIRTUALIZATION_NONE);
        EXPECT_EQ(detect_vm(), VIRTUALIZATION_QEMU);
        // With no container found, the combined check has to give the same answer as the VM check.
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
        // Without a SecureBoot variable the mode must be "unsupported", and there are no further
        // flags to compare.
        if (secure < 0) {
                EXPECT_EQ(secure, -ENOENT);
                EXPECT_EQ(m, SECURE_BOOT_UNSUPPORTED);
                return;
        }
        // The mode is worked out again from the raw flags. Comparing with 1 makes a missing
        // variable count as off: read_flag() then gives a negative error, which is not 1.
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
                // efivarfs puts a 4-byte attribute word before the value, so a 1-byte value is a
                // 5-byte file.
                EXPECT_EQ(size + 4, static_cast<size_t>(vxtest::lstat_of(efivars + name).st_size)) << name;
                // The buffer must continue with three zero bytes that size does not count. They
                // end the value even as UTF-16 of odd length: with size 5, the aligned unit in
                // bytes 6 and 7 is still zero.
                EXPECT_EQ(memcmp(static_cast<char *>(value) + size, "\0\0\0", 3), 0) << name;
                free(value);
        }
}

// Returns the stored bytes, or a text such as "error -2", so that a failed read shows its cause in
// the caller's comparison instead of needing a check of its own.
std::string value_of(const std::string &name) {
        uint32_t attributes = 0;
        void *value = nullptr;
        size_t size = 0;
        int r = efi_get_variable(name.c_str(), &attributes, &value, &size);
        if (r < 0)
                return "error " + std::to_string(r);
        std::string s(static_cast<char *>(value), size);
        free(value);
        // 7 is non-volatile (1), boot service access (2) and runtime access (4): what
        // efi_set_variable() has to choose itself, as it is passed no attributes.
        EXPECT_EQ(attributes, 7u) << name;
        return s;
}

// Has to be called inside ASSERT_NO_FATAL_FAILURE, since a failed ASSERT here leaves only this
// helper. A read-only descriptor is enough for the ioctls, and an immutable file could not be
// opened for writing.
void set_immutable(const std::string &path, bool on) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        unsigned flags = 0;
        ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << strerror(errno);
        // FS_IOC_SETFLAGS replaces the whole set, so the other flags just read are carried over.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
        close(fd);
}

// Uses EXPECT because ASSERT returns without a value and does not compile in a function returning
// bool.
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
        // A shorter value shows that the old one is replaced as a whole: overwriting in place
        // would leave "xycdef".
        ASSERT_EQ(efi_set_variable(name, "xy", 2), 0);
        EXPECT_EQ(value_of(test_variable), "xy");

        // Writing what is stored writes nothing.
        struct timespec old[2] = {{1, 0}, {1, 0}};
        // The modification time is moved to second 1, so any real write would bring it back to the
        // present. The check is skipped where the file system refuses to set times.
        if (utimensat(AT_FDCWD, path.c_str(), old, 0) == 0) {
                ASSERT_EQ(efi_set_variable(name, "xy", 2), 0);
                EXPECT_EQ(vxtest::lstat_of(path).st_mtim.tv_sec, 1);
        }

        // An immutable variable is written and stays immutable.
        ASSERT_NO_FATAL_FAILURE(set_immutable(path, true));
        // The kernel refuses writes to an immutable file, so the call has to lift the flag and put
        // it back afterwards.
        ASSERT_EQ(efi_set_variable(name, "zz", 2), 0);
        EXPECT_EQ(value_of(test_variable), "zz");
        EXPECT_TRUE(immutable(path));

        // A null value of size 0 deletes. The variable is still immutable here, so deletion has to
        // get past the flag as well.
        ASSERT_EQ(efi_set_variable(name, nullptr, 0), 0);
        EXPECT_FALSE(vxtest::exists(path));
        EXPECT_EQ(efi_set_variable(name, nullptr, 0), -ENOENT);
        // With all outputs null, the call only tells whether the variable exists.
        EXPECT_EQ(efi_get_variable(name, nullptr, nullptr, nullptr), -ENOENT);
}

// The options variable, once copied to its cache, extends the kernel command line without overriding it.
TEST(EfiMachine, OptionsVariableExtendsTheKernelCommandLine) {
        ASSERT_EQ(efi_set_variable_string(options.c_str(), "vexmora.efi_only=yes rdinit=/not/this"), 0);
        // The lookups below depend on this copy, so it has to follow the write.
        ASSERT_EQ(cache_efi_options_variable(), 0);

        char *v = nullptr;
        ASSERT_EQ(proc_cmdline_get_key("vexmora.efi_only", {}, &v), 1);
        EXPECT_STREQ(v, "yes");
        free(v);
        // rdinit is set in both places, and the kernel's own value must win over the variable's
        // /not/this.
        ASSERT_EQ(proc_cmdline_get_key("rdinit", {}, &v), 1);
        EXPECT_STREQ(v, "/vx/init");
        free(v);
        v = nullptr;
        EXPECT_EQ(proc_cmdline_get_key("vexmora.efi_only", PROC_CMDLINE_SKIP_EFI_OPTIONS, &v), 0);

        // Starting from a non-null pointer proves that the call itself stores null when the cache
        // is current. It points to the stack, so it must never reach free().
        char unchanged = 0;
        v = &unchanged;
        ASSERT_EQ(vexmora_efi_options_efivarfs_if_newer(&v), 0);
        EXPECT_EQ(v, nullptr);
        ASSERT_EQ(efi_set_variable_string(options.c_str(), "vexmora.efi_only=no"), 0);
        // Dating the cache to 1970 makes the variable newer beyond doubt, however close together
        // the two writes were.
        struct timespec old[2] = {{1, 0}, {1, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, EFI_OPTIONS_CACHE_PATH, old, 0), 0);
        ASSERT_EQ(vexmora_efi_options_efivarfs_if_newer(&v), 0);
        EXPECT_STREQ(v, "vexmora.efi_only=no");
        free(v);

        ASSERT_EQ(efi_set_variable(options.c_str(), nullptr, 0), 0);
        EXPECT_EQ(cache_efi_options_variable(), -ENODATA);
}

// The firmware's own boot options as efibootmgr lists them, and one of ours as efibootmgr reads it.
TEST(EfiMachine, BootOptionsAgreeWithEfibootmgr) {
        std::string listing = vxtest::run_command("/usr/bin/efibootmgr 2>&1");
        // Hides the file-level string of the same name for the rest of this test.
        uint16_t *options = nullptr;
        int n = efi_get_boot_options(&options);
        ASSERT_GT(n, 0) << listing;
        std::vector<uint16_t> numbers(options, options + n);
        free(options);
        for (uint16_t id : numbers) {
                char *title = nullptr;
                bool active = false;
                ASSERT_EQ(efi_get_boot_option(id, &title, nullptr, nullptr, &active), 0) << id;
                char head[16];
                // Entry 1 gives "Boot0001* " when active and "Boot0001 " when not.
                snprintf(head, sizeof head, "Boot%04X%s ", id, active ? "*" : "");
                EXPECT_NE(listing.find(head + std::string(title)), std::string::npos) << head << title << "\n"
                                                                                      << listing;
                free(title);
        }

        uint16_t *order = nullptr;
        int m = efi_get_boot_order(&order);
        ASSERT_GT(m, 0);
        std::string text = "BootOrder: ";
        for (int i = 0; i < m; i++) {
                char hex[8];
                // Only the first number goes without a comma: {1, 0} becomes "BootOrder:
                // 0001,0000".
                snprintf(hex, sizeof hex, i ? ",%04X" : "%04X", order[i]);
                text += hex;
        }
        free(order);
        // The newline makes the match cover the whole order, so a longer list in the output does
        // not pass.
        EXPECT_NE(listing.find(text + "\n"), std::string::npos) << text << "\n" << listing;

        vx_id128_t part;
        ASSERT_EQ(vx_id128_from_string("8c8f8eff-ac95-4770-814a-21994f2dbc8f", &part), 0);
        // The start 2048 and size 409600 come back below in hexadecimal as 0x800 and 0x64000. The
        // umlaut tests the title's conversion to and from UTF-16.
        ASSERT_EQ(efi_add_boot_option(0x7E57, "Vexmora Über", 1, 2048, 409600, part, "/EFI/Linux/vexmora.efi"), 0);
        std::string verbose = vxtest::run_command("/usr/bin/efibootmgr -v 2>&1");
        size_t at = verbose.find("Boot7E57* Vexmora Über");
        ASSERT_NE(at, std::string::npos) << verbose;
        // Cutting out the one line keeps another entry's device path from satisfying the checks.
        // If no newline follows, the length is still large enough to reach the end of the text.
        std::string line = verbose.substr(at, verbose.find('\n', at) - at);
        EXPECT_NE(line.find("HD(1,GPT,8c8f8eff-ac95-4770-814a-21994f2dbc8f,0x800,0x64000)"), std::string::npos) << line;
        EXPECT_NE(line.find("File(\\EFI\\Linux\\vexmora.efi)"), std::string::npos) << line;

        char *title = nullptr, *path = nullptr;
        vx_id128_t uuid;
        ASSERT_EQ(efi_get_boot_option(0x7E57, &title, &uuid, &path, nullptr), 0);
        EXPECT_STREQ(title, "Vexmora Über");
        // The entry stores the path with backslashes, as seen above, and reading turns them back
        // into slashes.
        EXPECT_STREQ(path, "/EFI/Linux/vexmora.efi");
        EXPECT_TRUE(vx_id128_equal(uuid, part));
        free(title);
        free(path);

        ASSERT_EQ(efi_remove_boot_option(0x7E57), 0);
        EXPECT_EQ(vxtest::run_command("/usr/bin/efibootmgr 2>&1").find("Boot7E57"), std::string::npos);
}

// The request to show the firmware's setup on the next boot, through the real variable store.
TEST(EfiMachine, FirmwareSetupRequestRoundTrips) {
        ASSERT_EQ(efi_reboot_to_firmware_supported(), 0);
        int before = efi_get_reboot_to_firmware();
        ASSERT_GE(before, 0);
        // Both states are tried, and the last round restores the one found at the start.
        for (bool on : {true, false, static_cast<bool>(before)}) {
                ASSERT_EQ(efi_set_reboot_to_firmware(on), 0);
                EXPECT_EQ(efi_get_reboot_to_firmware(), on);
                uint32_t attributes;
                void *value = nullptr;
                size_t size = 0;
                int r = efi_get_variable(EFI_GLOBAL_VARIABLE(OsIndications), &attributes, &value, &size);
                // The variable may be absent only while the request is off. When present, it is a
                // 64-bit mask whose bit 0 asks for the firmware's setup.
                if (r == 0) {
                        uint64_t v;
                        ASSERT_EQ(size, sizeof v);
                        memcpy(&v, value, sizeof v);
                        EXPECT_EQ(v & 1, on ? 1u : 0u);
                } else
                        EXPECT_FALSE(on);
                free(value);
        }
}

// An entry that efibootmgr makes for the first partition of a GPT disk (make-boot-disks.sh's, on a loop device),
// as we read it.
TEST(EfiMachine, ReadsTheBootOptionEfibootmgrMade) {
        // Works on a copy, because the image is opened for writing.
        std::string copy = "/tmp/gpt.img";
        vxtest::write_file(copy, vxtest::read_file(std::string(VX_VM_BOOT_DISKS) + "/gpt.img"));
        vxtest::FsImage img{OwnedFd{open(copy.c_str(), O_RDWR | O_CLOEXEC)},
                            OwnedFd{open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC)}, "vfat"};
        std::string node;
        OwnedFd loop;
        ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img, node, loop, LO_FLAGS_PARTSCAN));
        // The single quotes keep the shell from consuming the backslashes. The command's result is
        // not looked at here: a failure shows when the entry is read.
        vxtest::run_command("/usr/bin/efibootmgr -c -b 5A5A -d " + node +
                            " -p 1 -L 'Made by Größe' -l '\\EFI\\Linux\\made.efi' 2>&1");

        char *title = nullptr, *path = nullptr;
        vx_id128_t uuid;
        bool active = false;
        ASSERT_EQ(efi_get_boot_option(0x5A5A, &title, &uuid, &path, &active), 0);
        EXPECT_STREQ(title, "Made by Größe");
        EXPECT_STREQ(path, "/EFI/Linux/made.efi");
        char s[VX_ID128_UUID_STRING_MAX];
        // A GPT stores the first three UUID fields in little-endian order, so a missing byte swap
        // would show here.
        EXPECT_STREQ(vx_id128_to_uuid_string(uuid, s), "3b1f6c2e-8d4a-4f6b-a1c9-5e7d2f0b8a64");
        EXPECT_TRUE(active);
        free(title);
        free(path);

        uint16_t *order = nullptr;
        ASSERT_GT(efi_get_boot_order(&order), 0);
        // efibootmgr -c puts the new entry first in the boot order.
        EXPECT_EQ(order[0], 0x5A5A);
        free(order);
        vxtest::run_command("/usr/bin/efibootmgr -b 5A5A -B 2>&1");
        EXPECT_EQ(efi_get_boot_option(0x5A5A, nullptr, nullptr, nullptr, nullptr), -ENOENT);
}

} // namespace
