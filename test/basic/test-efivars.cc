// EFI variables on an efivarfs stand-in (a tmpfs over /sys/firmware in a private mount namespace): the
// attribute prefix and size limits, writes, strings, the Secure Boot mode and the options variable.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efivars.h"
#include "fd-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

// Plays the firmware with plain files and checks the EFI variable functions against them. A test
// enters on_efi_machine(), which mounts an empty tmpfs over /sys/firmware in a sandbox process,
// then creates variables with put() or the setters and compares results and file bytes. The tested
// code remembers some answers for the life of a process, such as the Secure Boot mode, so a case
// that needs a new decision needs another on_efi_machine() call. The decoding table and the
// precondition checks need no machine and run without one.
const std::string efivars = "/sys/firmware/efi/efivars/";
// Starts with the dash, so "Test" + guid is a complete variable name and efivars + "Test" + guid
// its file.
const std::string guid = "-" EFI_VEXMORA_VARIABLE_STR;
const std::string options = "VexmoraOptions-" EFI_VEXMORA_VARIABLE_STR;

// Runs body as PID 1 of a sandbox that is no container (an empty $container says so) on a machine
// booted through EFI: efivarfs is a tmpfs there. Without efi, /sys/firmware stays empty.
void on_efi_machine(const std::function<void()> &body, bool efi = true) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                setenv("container", "", 1);
                // A value inherited from the caller's environment would be returned in place of
                // what the cache file holds.
                unsetenv("VEXMORA_EFI_OPTIONS");
                // A failed mount has to end the lambda here: body writes and deletes below efivars
                // and would otherwise do so on whatever /sys/firmware held before.
                ASSERT_EQ(mount("tmpfs", "/sys/firmware", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                // The directory is what makes this an EFI machine: without it is_efi_boot()
                // answers false, as ReadFlag checks.
                if (efi)
                        vxtest::make_dirs(efivars);
                body();
        });
}

// The efivarfs file of a variable: the attribute word in host byte order, then the value.
std::string variable_file(uint32_t attributes, std::string_view value) {
        // The explicit length keeps the NUL bytes of the attribute word. On a little-endian host,
        // attributes 7 and "abc" give the seven bytes 7 0 0 0 a b c.
        std::string s(reinterpret_cast<const char *>(&attributes), sizeof attributes);
        return s.append(value);
}

// Writes the file directly, past efi_set_variable(), so a test can pick attributes and malformed
// values the setter would not produce. A plain literal passed as value ends at its first NUL;
// values that contain one are built with a length, as in std::string(1, '\0').
void put(const std::string &name, uint32_t attributes, std::string_view value) {
        vxtest::write_file(efivars + name, variable_file(attributes, value));
}

// The code units as raw bytes in host order. A terminator is included only if the view counts it:
// u"quiet" gives 10 bytes and no NUL.
std::string utf16(std::u16string_view s) {
        return std::string(reinterpret_cast<const char *>(s.data()), s.size() * sizeof(char16_t));
}

// What one efi_get_variable() call delivered. After a failure only r means anything and the rest
// keeps its defaults; after a success value is three bytes longer than size.
struct Got {
        int r;
        uint32_t attributes = 0;
        std::string value;
        size_t size = 0;
};

// Calls efi_get_variable() with all three outputs requested and also checks its failure contract:
// on an error none of the outputs may have been written. The holder frees the returned buffer, so
// Got carries a copy.
Got get(const std::string &name) {
        vxtest::Poisoned<uint32_t> attributes;
        vxtest::Poisoned<void *, free> value;
        vxtest::Poisoned<size_t> size;
        Got g{efi_get_variable(name.c_str(), attributes.put(), value.put(), size.put())};
        if (g.r < 0) {
                EXPECT_TRUE(attributes.untouched());
                EXPECT_TRUE(value.untouched());
                EXPECT_TRUE(size.untouched());
                return g;
        }
        g.attributes = attributes.get();
        g.size = size.get();
        // The three NUL bytes after the value are part of what is handed out.
        g.value.assign(static_cast<const char *>(value.get()), g.size + 3);
        return g;
}

TEST(EfiGetVariable, AttributePrefixAndSizeLimits) {
        on_efi_machine([] {
                // The limit counts the value without its four attribute bytes: a file of 4194308
                // bytes is still read, one of 4194309 gives -E2BIG. At the low end a file shorter
                // than the attribute word gives -ENODATA, while exactly four bytes are a valid
                // variable with an empty value.
                constexpr size_t MiB4 = 4 * 1024 * 1024;
                struct {
                        const char *what;
                        // nullopt and "" are different cases: no file gives -ENOENT, an empty one
                        // -ENODATA.
                        std::optional<std::string> file; // nullopt: none
                        int r;
                        uint32_t attributes;
                        std::string value; // with its three NULs
                } const cases[] = {
                        {"missing", std::nullopt, -ENOENT, 0, ""},
                        {"empty file", "", -ENODATA, 0, ""},
                        {"three bytes", std::string("\7\0\0", 3), -ENODATA, 0, ""},
                        {"attributes only", variable_file(7, ""), 0, 7, std::string(3, '\0')},
                        {"a value", variable_file(0x27, "ab"), 0, 0x27, std::string("ab\0\0\0", 5)},
                        {"largest value", variable_file(7, std::string(MiB4, 'x')), 0, 7,
                         std::string(MiB4, 'x') + std::string(3, '\0')},
                        {"one byte more", variable_file(7, std::string(MiB4 + 1, 'x')), -E2BIG, 0, ""},
                };
                for (const auto &c : cases) {
                        // The cases share one name, so the file of the case before is removed
                        // first; otherwise a nullopt case could find it.
                        std::string name = std::string("Case") + guid;
                        (void) unlink((efivars + name).c_str());
                        if (c.file)
                                vxtest::write_file(efivars + name, *c.file);
                        Got g = get(name);
                        EXPECT_EQ(g.r, c.r) << c.what;
                        if (g.r < 0)
                                continue;
                        EXPECT_EQ(g.attributes, c.attributes) << c.what;
                        // The size reported leaves out the three NULs that the table's value
                        // includes: for "ab" that is 5 - 3 = 2.
                        EXPECT_EQ(g.size, c.value.size() - 3) << c.what;
                        // Compared as a bool so that a mismatch does not print values of 4 MiB.
                        EXPECT_TRUE(g.value == c.value) << c.what;
                }

                // Asking for nothing but the size reads nothing; asking for nothing tests readability.
                put("Size" + guid, 7, "12345");
                // The file has nine bytes; taking off the attribute word leaves the 5 expected
                // below.
                size_t size = 0;
                EXPECT_EQ(efi_get_variable(("Size" + guid).c_str(), nullptr, nullptr, &size), 0);
                EXPECT_EQ(size, 5u);
                EXPECT_EQ(efi_get_variable(("Size" + guid).c_str(), nullptr, nullptr, nullptr), 0);
                EXPECT_EQ(efi_get_variable(("Missing" + guid).c_str(), nullptr, nullptr, nullptr), -ENOENT);
        });
}

// Readers of one variable interrupt each other in the firmware: interrupted reads are retried, but not
// for ever.
TEST(EfiGetVariable, InterruptedReadsAreRetriedAFewTimes) {
        on_efi_machine([] {
                put("Busy" + guid, 7, "v");
                // The variable's descriptor will be the lowest free one.
                int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                // Open and close tell which number the next open will get, since the kernel hands
                // out the lowest free one. A descriptor opened and kept between here and the call
                // under test would shift the number, and the fault would miss the variable's
                // reads.
                ASSERT_GE(fd, 0);
                close(fd);
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_read, EINTR, 0, UINT64_MAX, static_cast<uint64_t>(fd)}}),
                          0);
                // Requesting the attributes is what forces a read; a call for the size alone would
                // never meet the fault.
                uint32_t attributes;
                // Reads on that descriptor keep failing with EINTR, so the call has to give up by
                // itself, and it reports -EBUSY rather than -EINTR.
                EXPECT_EQ(efi_get_variable(("Busy" + guid).c_str(), &attributes, nullptr, nullptr), -EBUSY);
        });
}

// Asks the file system for the inode flags through a descriptor. If that fails, the expectation is
// recorded, flags stays 0 and the answer is false.
bool immutable(const std::string &path) {
        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        unsigned flags = 0;
        EXPECT_EQ(ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0) << path << ": " << strerror(errno);
        return flags & FS_IMMUTABLE_FL;
}

// Sets the immutable flag or marks the test as skipped. GTEST_SKIP returns from this helper only,
// so the caller has to test IsSkipped() before it goes on.
void make_immutable(const std::string &path) {
        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        unsigned flags = FS_IMMUTABLE_FL;
        if (ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) < 0)
                GTEST_SKIP() << "the scratch file system keeps no immutable flag: " << strerror(errno);
}

struct timespec mtime_of(const std::string &path) {
        return vxtest::lstat_of(path).st_mtim;
}

// Detects writes by modification time: the file is dated to second 1 of the epoch, and any later
// write moves it to the present. An unchanged time therefore proves that nothing was written.
TEST(EfiSetVariable, WritesOnlyWhatChanges) {
        on_efi_machine([] {
                std::string name = "Test" + guid, path = efivars + name;

                // A new variable: our attributes, then the value.
                ASSERT_EQ(efi_set_variable(name.c_str(), "abc", 3), 0);
                EXPECT_EQ(vxtest::read_file(path), variable_file(7, "abc"));
                // The mask drops the file type bits and keeps the permissions with setuid, setgid
                // and sticky.
                EXPECT_EQ(vxtest::mode_of(path) & 07777, 0644u);

                // The same value with our attributes is not written again.
                struct timespec old[2] = {{1, 0}, {1, 0}};
                ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
                ASSERT_EQ(efi_set_variable(name.c_str(), "abc", 3), 0);
                EXPECT_EQ(mtime_of(path).tv_sec, 1);

                // The same value with other attributes is, and so is another value.
                put(name, 0x27, "abc");
                // put() has just given the file a current time, so it must be dated back again
                // before the call under test.
                ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
                // Only the attributes differ here, 0x27 against our 7; that alone has to cause a
                // write.
                ASSERT_EQ(efi_set_variable(name.c_str(), "abc", 3), 0);
                EXPECT_EQ(vxtest::read_file(path), variable_file(7, "abc"));
                EXPECT_GT(mtime_of(path).tv_sec, 1);
                ASSERT_EQ(efi_set_variable(name.c_str(), "abcd", 4), 0);
                EXPECT_EQ(vxtest::read_file(path), variable_file(7, "abcd"));

                // Size 0 deletes; a variable that is not there cannot be deleted.
                ASSERT_EQ(efi_set_variable(name.c_str(), nullptr, 0), 0);
                EXPECT_FALSE(vxtest::exists(path));
                EXPECT_EQ(efi_set_variable(name.c_str(), nullptr, 0), -ENOENT);
        });
}

// The kernel refuses to write or unlink an immutable file, even for root. The setter can only
// succeed by clearing the flag first, and after a write it has to set it again.
TEST(EfiSetVariable, ImmutableVariablesStayImmutable) {
        on_efi_machine([] {
                std::string name = "Locked" + guid, path = efivars + name;
                put(name, 0x27, "abcd");
                // A skip is no fatal failure, so this macro lets it through and the next check has
                // to catch it.
                ASSERT_NO_FATAL_FAILURE(make_immutable(path));
                if (testing::Test::IsSkipped())
                        return;

                ASSERT_EQ(efi_set_variable(name.c_str(), "wxyz", 4), 0);
                EXPECT_EQ(vxtest::read_file(path), variable_file(7, "wxyz"));
                EXPECT_TRUE(immutable(path));

                // Deleting needs the flag cleared too, but leaves no file to set it on again.
                ASSERT_EQ(efi_set_variable(name.c_str(), nullptr, 0), 0);
                EXPECT_FALSE(vxtest::exists(path));
        });
}

// Both calls abort on their arguments, so no EFI machine is set up. The bars are escaped because
// EXPECT_DEATH takes a regular expression, where a bare | separates alternatives.
TEST(EfiSetVariableDeathTest, ValueNeededForASize) {
        EXPECT_DEATH(efi_set_variable(("X" + guid).c_str(), nullptr, 1), "Assertion 'value \\|\\| size == 0' failed");
        EXPECT_DEATH(efi_get_variable(nullptr, nullptr, nullptr, nullptr), "Assertion 'variable' failed");
}

TEST(EfiVariableString, Utf16WithItsTerminator) {
        on_efi_machine([] {
                std::string name = "Str" + guid;
                ASSERT_EQ(efi_set_variable_string(name.c_str(), "\\EFI\\b\xc3\xbc"), 0);
                // The text has seven UTF-16 units and the view's length of 8 takes in the
                // literal's NUL, so the file holds 4 + 16 = 20 bytes. The two UTF-8 bytes c3 bc
                // become the single unit U+00FC.
                EXPECT_EQ(vxtest::read_file(efivars + name),
                          variable_file(7, utf16(std::u16string_view(u"\\EFI\\b\u00fc", 8))));

                vxtest::Poisoned<char *, free> s;
                ASSERT_EQ(efi_get_variable_string(name.c_str(), s.put()), 0);
                EXPECT_STREQ(s.get(), "\\EFI\\b\xc3\xbc");
                // The path form differs in turning backslashes into slashes; the rest of the text
                // is the same.
                ASSERT_EQ(efi_get_variable_path(name.c_str(), s.put()), 0);
                EXPECT_STREQ(s.get(), "/EFI/b\xc3\xbc");
                // Poisons the holder again, so that untouched() below speaks about the two failing
                // calls and not about the string read before.
                s.reset();
                EXPECT_EQ(efi_get_variable_string(("Missing" + guid).c_str(), s.put()), -ENOENT);
                EXPECT_EQ(efi_get_variable_path(("Missing" + guid).c_str(), s.put()), -ENOENT);
                EXPECT_TRUE(s.untouched());
        });
}

const std::string secure_boot = EFI_GLOBAL_VARIABLE(SecureBoot);

// A flag is a value of exactly one byte: 0 reads as 0, anything else as 1, and two bytes give
// -EINVAL whatever they hold.
TEST(ReadFlag, OneByteBooleans) {
        on_efi_machine([] {
                put(secure_boot, 6, std::string(1, '\0'));
                EXPECT_EQ(read_flag(secure_boot.c_str()), 0);
                put(secure_boot, 6, "\2");
                EXPECT_EQ(read_flag(secure_boot.c_str()), 1);
                // The length of 2 matters: as a plain literal the value would end at the NUL and
                // be a valid one-byte flag.
                put(secure_boot, 6, std::string("\1\0", 2));
                EXPECT_EQ(read_flag(secure_boot.c_str()), -EINVAL);
                EXPECT_EQ(read_flag(EFI_GLOBAL_VARIABLE(SetupMode)), -ENOENT);
        });
        // Without EFI, nothing is set.
        on_efi_machine(
                [] {
                        EXPECT_FALSE(is_efi_boot());
                        // On a machine without EFI a missing flag is 0, not the -ENOENT seen
                        // above, and the mode is "disabled" rather than "unsupported".
                        EXPECT_EQ(read_flag(secure_boot.c_str()), 0);
                        EXPECT_EQ(efi_get_secure_boot_mode(), SECURE_BOOT_DISABLED);
                },
                false);
}

TEST(IsEfiBoot, NeverInAContainer) {
        on_efi_machine([] {
                // Replaces the empty value set by on_efi_machine(). The firmware directory is
                // there, so a false answer can only come from $container.
                setenv("container", "docker", 1);
                EXPECT_FALSE(is_efi_boot());
                put(secure_boot, 6, "\1");
                EXPECT_FALSE(is_efi_secure_boot());
        });
        // The counterpart: the same machine without a container name does count as EFI.
        on_efi_machine([] { EXPECT_TRUE(is_efi_boot()); });
}

// is_efi_secure_boot() remembers its answer but not a failure. The two-byte value cannot be read
// as a flag and gives false without being kept, so the next call sees the 1 and answers true; that
// is kept, and the later 0 changes nothing.
TEST(IsEfiSecureBoot, ErrorsAreNotKept) {
        on_efi_machine([] {
                put(secure_boot, 6, std::string("\1\1", 2));
                EXPECT_FALSE(is_efi_secure_boot());
                put(secure_boot, 6, "\1");
                EXPECT_TRUE(is_efi_secure_boot());
                put(secure_boot, 6, std::string(1, '\0'));
                EXPECT_TRUE(is_efi_secure_boot());
        });
        // A missing variable is an answer.
        on_efi_machine([] {
                EXPECT_FALSE(is_efi_secure_boot());
                put(secure_boot, 6, "\1");
                EXPECT_FALSE(is_efi_secure_boot());
        });
}

// Five combinations have a mode: nothing set is disabled, setup alone setup, audit with setup
// audit, secure alone user, and secure with deployed deployed. The other rows contradict
// themselves, such as audit without setup, and give unknown.
TEST(DecodeSecureBootMode, Table) {
        struct {
                // In the order of decode_secure_boot_mode()'s parameters. A failing row is printed
                // as four digits in this order, so 1010 is secure and deployed.
                bool secure, audit, deployed, setup;
                SecureBootMode mode;
        } const cases[] = {
                {false, false, false, false, SECURE_BOOT_DISABLED}, {false, false, false, true, SECURE_BOOT_SETUP},
                {false, true, false, false, SECURE_BOOT_UNKNOWN},   {false, true, false, true, SECURE_BOOT_AUDIT},
                {false, false, true, false, SECURE_BOOT_UNKNOWN},   {false, true, true, true, SECURE_BOOT_UNKNOWN},
                {true, false, false, false, SECURE_BOOT_USER},      {true, true, false, false, SECURE_BOOT_UNKNOWN},
                {true, false, false, true, SECURE_BOOT_UNKNOWN},    {true, false, true, false, SECURE_BOOT_DEPLOYED},
                {true, true, true, false, SECURE_BOOT_UNKNOWN},     {true, false, true, true, SECURE_BOOT_UNKNOWN},
        };
        for (const auto &c : cases)
                EXPECT_STREQ(
                        secure_boot_mode_to_string(decode_secure_boot_mode(c.secure, c.audit, c.deployed, c.setup)),
                        secure_boot_mode_to_string(c.mode))
                        << c.secure << c.audit << c.deployed << c.setup;
        EXPECT_STREQ(secure_boot_mode_to_string(SECURE_BOOT_UNSUPPORTED), "unsupported");
        EXPECT_STREQ(secure_boot_mode_to_string(SECURE_BOOT_USER), "user");
        // A value past the last mode has no name and gives NULL.
        EXPECT_EQ(secure_boot_mode_to_string(_SECURE_BOOT_MAX), nullptr);
}

// Unreadable variables weigh differently: a bad SecureBoot makes the mode unsupported, a bad
// AuditMode only counts as 0. Were it taken as set, secure, audit and deployed together would
// decode to unknown instead of deployed.
TEST(EfiGetSecureBootMode, FromTheFirmwaresVariables) {
        using Flags = std::vector<std::pair<const char *, std::string>>;
        struct {
                Flags variables;
                SecureBootMode mode;
        } const cases[] = {
                {{}, SECURE_BOOT_UNSUPPORTED},
                {{{"SecureBoot", std::string("\1\1", 2)}}, SECURE_BOOT_UNSUPPORTED},
                {{{"SecureBoot", "\1"}}, SECURE_BOOT_USER},
                {{{"SecureBoot", "\1"}, {"DeployedMode", "\1"}}, SECURE_BOOT_DEPLOYED},
                // An unreadable mode variable counts as clear.
                {{{"SecureBoot", "\1"}, {"DeployedMode", "\1"}, {"AuditMode", std::string("\1\1", 2)}},
                 SECURE_BOOT_DEPLOYED},
                {{{"SecureBoot", std::string(1, '\0')}, {"SetupMode", "\1"}, {"AuditMode", "\1"}}, SECURE_BOOT_AUDIT},
                {{{"SecureBoot", std::string(1, '\0')}, {"SetupMode", "\1"}}, SECURE_BOOT_SETUP},
        };
        // One machine per case, because the mode is decided once per process and a second case in
        // the same one would get the first one's answer.
        for (const auto &c : cases)
                on_efi_machine([&c] {
                        for (const auto &[name, value] : c.variables)
                                put(std::string(name) + "-" EFI_GLOBAL_VARIABLE_STR, 6, value);
                        SecureBootMode m = efi_get_secure_boot_mode();
                        EXPECT_STREQ(secure_boot_mode_to_string(m), secure_boot_mode_to_string(c.mode));
                        // Decided once per process.
                        (void) unlink((efivars + secure_boot).c_str());
                        // With SecureBoot gone a new decision would be unsupported, so an
                        // unchanged mode such as user shows that the first one was kept.
                        EXPECT_EQ(efi_get_secure_boot_mode(), m);
                });
}

TEST(EfiOptions, EnvironmentThenCacheFile) {
        on_efi_machine([] {
                vxtest::Poisoned<char *, free> s;
                // A variable that is set but empty is an answer too: the options are "" and the
                // cache file is not consulted.
                setenv("VEXMORA_EFI_OPTIONS", "", 1);
                EXPECT_TRUE(vxtest::wrote(vexmora_efi_options_variable(s.put()), 0, s, ""));
                s.reset();
                unsetenv("VEXMORA_EFI_OPTIONS");

                // The variable itself is never read here.
                put(options, 7, utf16(u"quiet"));
                EXPECT_EQ(vexmora_efi_options_variable(s.put()), -ENODATA);
                EXPECT_TRUE(s.untouched());

                ASSERT_EQ(cache_efi_options_variable(), 0);
                // The cache file is UTF-8 with a line end added; reading it back removes the line
                // end again.
                EXPECT_EQ(vxtest::read_file(EFI_OPTIONS_CACHE_PATH), "quiet\n");
                EXPECT_GE(vexmora_efi_options_variable(s.put()), 0);
                EXPECT_STREQ(s.get(), "quiet");

                ASSERT_EQ(unlink((efivars + options).c_str()), 0);
                // The cache file written above still exists, yet caching again fails: its only
                // source is the variable, and a missing one is reported as -ENODATA.
                EXPECT_EQ(cache_efi_options_variable(), -ENODATA);
        });
}

TEST(EfiOptions, RefusedUnderSecureBoot) {
        on_efi_machine([] {
                put(secure_boot, 6, "\1");
                // No options variable means -ENODATA even under Secure Boot; -EPERM comes only
                // once there is something to refuse.
                EXPECT_EQ(cache_efi_options_variable(), -ENODATA);
                put(options, 7, utf16(u"init=/bin/sh"));
                EXPECT_EQ(cache_efi_options_variable(), -EPERM);
                EXPECT_FALSE(vxtest::exists(EFI_OPTIONS_CACHE_PATH));
                char *s = nullptr;
                // The direct reader refuses as well, so going around the cache does not get at the
                // options.
                EXPECT_EQ(vexmora_efi_options_efivarfs_if_newer(&s), -EPERM);
                EXPECT_EQ(s, nullptr);
        });
}

TEST(EfiOptions, EfivarfsIfNewerThanTheCache) {
        on_efi_machine([] {
                char *s = nullptr;
                // Neither exists: the variable is read and is not there.
                EXPECT_EQ(vexmora_efi_options_efivarfs_if_newer(&s), -ENODATA);

                ASSERT_EQ(efi_set_variable_string(options.c_str(), "a=1"), 0);
                ASSERT_EQ(cache_efi_options_variable(), 0);
                // A non-null start value, so that the NULL expected below must have been stored by
                // the call. Result 0 with NULL means that the cache is not older than the
                // variable.
                s = vxtest::sentinel<char>;
                EXPECT_EQ(vexmora_efi_options_efivarfs_if_newer(&s), 0);
                EXPECT_EQ(s, nullptr);

                struct timespec old[2] = {{1, 0}, {1, 0}};
                // Dating the cache back to second 1 makes the variable the newer one, and the next
                // call returns its text, which the caller frees.
                ASSERT_EQ(utimensat(AT_FDCWD, EFI_OPTIONS_CACHE_PATH, old, 0), 0);
                EXPECT_EQ(vexmora_efi_options_efivarfs_if_newer(&s), 0);
                EXPECT_STREQ(s, "a=1");
                free(s);
        });
}

} // namespace
