// The boot loader interface variables on an efivarfs stand-in: the entry list, boot times, the
// one-shot time-out and entry with their caches, partition UUIDs, feature masks and the measured
// kernel image.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "efi-loader.h"
#include "efi-machine.h"
#include "efivars.h"
#include "log-capture.h"
#include "malloc-string.h"
#include "poisoned.h"
#include "strv-vector.h"
#include "strv.h"

namespace {

using vxtest::on_efi_machine;
using vxtest::put_efi_variable;
using vxtest::utf16le;

// A UTF-16 string variable with its 0 unit.
void put_string(const char *name, std::u16string_view s) {
        // The view does not count a terminator, so the 0 unit is added here: u"11" is stored as 31
        // 00 31 00 00 00. An empty string still gives a variable of two bytes, not an empty one.
        put_efi_variable(std::string(name) + "-" EFI_LOADER_VARIABLE_STR, utf16le(s) + std::string(2, '\0'));
}

// Changes the variable's value in place and sets its modification time back: to the caches the
// file is unchanged.
void change_unseen(const char *name, std::u16string_view s) {
        // The steps depend on their order: times and content are taken first, then the file is
        // written, and the times are put back last because writing changes them.
        std::string path = std::string(EFIVARFS_PATH) + name + "-" EFI_LOADER_VARIABLE_STR;
        struct stat before = vxtest::lstat_of(path);
        std::string file = vxtest::read_file(path);
        std::string value = utf16le(s) + std::string(2, '\0');
        // A new size would give the change away to stat(), so the new string must be as long as
        // the old one. A failed assertion leaves just this helper, not the test that called it.
        ASSERT_EQ(file.size(), 4 + value.size());
        // The first 4 bytes are the variable attributes and go back unchanged.
        vxtest::write_file(path, file.substr(0, 4) + value);
        // utimensat() expects the access time first and the modification time second.
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        // The same inode shows that the file was rewritten in place and not replaced by a new one,
        // which a cache could notice.
        ASSERT_EQ(vxtest::lstat_of(path).st_ino, before.st_ino);
}

// Adds no terminator and converts nothing, so binary masks and malformed strings reach the reader
// byte for byte.
void put_raw(const char *name, const std::string &value) {
        put_efi_variable(std::string(name) + "-" EFI_LOADER_VARIABLE_STR, value);
}

TEST(EfiLoader, EntryNames) {
        // Letters, digits and the signs - . _ + @ pass. A blank, a slash, a colon and letters
        // outside ASCII do not, nor do the empty name and the two directory names, although a dot
        // is fine inside a longer name.
        struct {
                const char *name;
                bool valid;
        } const cases[] = {
                {"auto-windows", true}, {"linux-6.1.conf", true}, {"os_1+2.conf", true}, {"a@b", true},
                {"with blank", false},  {"a/b", false},           {"", false},           {".", false},
                {"..", false},          {"ü.conf", false},        {"a:b", false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(efi_loader_entry_name_valid(c.name), c.valid) << c.name;
        // 255 bytes is the longest name accepted; the next line goes one over.
        EXPECT_TRUE(efi_loader_entry_name_valid(std::string(255, 'a').c_str()));
        EXPECT_FALSE(efi_loader_entry_name_valid(std::string(256, 'a').c_str()));
}

// The variable is a row of strings with a 0 unit between them. Bad names are dropped one by one
// without failing the call, so a single odd entry does not hide the rest.
TEST(EfiLoader, Entries) {
        using namespace std::string_literals;
        struct {
                const char *what;
                // The literals in the rows carry the s suffix because they contain zeros; a plain
                // literal would end at the first one. In the row with the odd last byte the value
                // has 7 bytes, and the lone 63 at the end is read as the unit 0063, the string
                // "c".
                std::string value;
                std::vector<std::string> entries;
                // Set for an empty string between two others. The 0 unit that ends the last string
                // must not count as one more empty entry, so that row expects no message.
                bool logged_empty;
        } const cases[] = {
                {"no final 0 unit", utf16le(u"a\0b"s), {"a", "b"}, false},
                {"a final 0 unit", utf16le(u"a\0b\0"s), {"a", "b"}, false},
                {"an empty string between", utf16le(u"a\0\0b\0"s), {"a", "b"}, true},
                {"an odd last byte", utf16le(u"ab\0"s) + "c", {"ab", "c"}, false},
                {"invalid ones skipped", utf16le(u"x y\0linux.conf\0a/b\0"s), {"linux.conf"}, false},
                {"nothing valid", utf16le(u"x y\0"s), {}, false},
                {"empty", "", {}, false},
        };
        on_efi_machine([&] {
                for (const auto &c : cases) {
                        put_raw("LoaderEntries", c.value);
                        // The result is a string vector that the caller owns and releases with
                        // strv_free.
                        vxtest::Poisoned<char **, strv_free> entries;
                        int r = 0;
                        std::string log = vxtest::capture_log([&] { r = efi_loader_get_entries(entries.put()); });
                        ASSERT_EQ(r, 0) << c.what;
                        // A list without entries comes back as a null pointer together with
                        // success, so callers must be ready for null after a result of 0.
                        EXPECT_EQ(entries.get() == nullptr, c.entries.empty()) << c.what;
                        EXPECT_EQ(vxtest::strv_to_vector(entries.get()), c.entries) << c.what;
                        // Compares in both directions: the message must be there in the marked row
                        // and absent in the others.
                        EXPECT_EQ(log.find("Ignoring invalid loader entry ''.") != std::string::npos, c.logged_empty)
                                << c.what << log;
                }
                ASSERT_EQ(unlink(EFIVARFS_PATH EFI_LOADER_VARIABLE(LoaderEntries)), 0);
                char **l;
                // A missing variable is an error, unlike the empty one in the last row, which
                // gives an empty list.
                EXPECT_EQ(efi_loader_get_entries(&l), -ENOENT);
        });
}

// Both times come from strings, so a value can fail as a number, with -EINVAL, or as an
// implausible time, with -EIO.
TEST(EfiLoader, BootTimes) {
        // The limit applies to the difference: 3600001000 - 1000 is 3600000000 microseconds,
        // exactly one hour, and still passes. Two zeros and an end before the start are refused.
        // Hexadecimal with 0x is accepted, while trailing letters and an empty string are not
        // numbers.
        struct {
                const char16_t *init, *exec;
                int r;
        } const cases[] = {
                {u"1000", u"3600001000", 0},    // exactly one hour
                {u"1000", u"3600001001", -EIO}, // one microsecond more
                {u"0", u"0", -EIO},
                {u"5", u"4", -EIO},
                {u"0x10", u"0x20", 0},
                {u"12x", u"20", -EINVAL},
                {u"", u"20", -EINVAL},
        };
        on_efi_machine([&] {
                for (const auto &c : cases) {
                        put_string("LoaderTimeInitUSec", c.init);
                        put_string("LoaderTimeExecUSec", c.exec);
                        // Made anew for each row, so that neither output may be written when the
                        // pair is refused, even if one of the two strings was good.
                        vxtest::Poisoned<usec_t> firmware, loader;
                        EXPECT_EQ(efi_loader_get_boot_usec(firmware.put(), loader.put()), c.r)
                                << static_cast<int>(c.init[0]);
                        if (c.r < 0) {
                                EXPECT_TRUE(firmware.untouched() && loader.untouched());
                        }
                }
                usec_t a, b;
                // The last row left an empty start time behind, so this still fails; the good
                // values that follow show that the failure is not kept.
                ASSERT_EQ(efi_loader_get_boot_usec(&a, &b), -EINVAL);
                put_string("LoaderTimeInitUSec", u"250");
                put_string("LoaderTimeExecUSec", u"1500000");
                ASSERT_EQ(efi_loader_get_boot_usec(&a, &b), 0);
                // The two results are the times as stored, not the span between them.
                EXPECT_EQ(a, 250u);
                EXPECT_EQ(b, 1500000u);
                // One missing variable of the pair is enough for -ENOENT, even right after a
                // successful read.
                ASSERT_EQ(unlink(EFIVARFS_PATH EFI_LOADER_VARIABLE(LoaderTimeExecUSec)), 0);
                EXPECT_EQ(efi_loader_get_boot_usec(&a, &b), -ENOENT);
        });
}

TEST(EfiLoader, OneShotTimeoutAndEntry) {
        on_efi_machine([] {
                usec_t t;
                EXPECT_EQ(efi_loader_get_config_timeout_one_shot(&t), -ENOENT);
                // The variable holds seconds and the result is in microseconds. 18446744073709
                // seconds times 1000000 just fits into 64 bits, below 18446744073709551615; one
                // second more does not and gives -ERANGE instead of a wrapped value. Zero is a
                // valid time-out.
                struct {
                        const char16_t *value;
                        int r;
                        usec_t usec;
                } const cases[] = {
                        {u"18446744073709", 0, UINT64_C(18446744073709000000)},
                        {u"18446744073710", -ERANGE, 0},
                        {u"0", 0, 0},
                        {u"5", 0, 5000000},
                        {u"five", -EINVAL, 0},
                };
                for (const auto &c : cases) {
                        put_string("LoaderConfigTimeoutOneShot", c.value);
                        vxtest::Poisoned<usec_t> got;
                        EXPECT_EQ(efi_loader_get_config_timeout_one_shot(got.put()), c.r);
                        // The value is compared on success alone; the error rows have a
                        // placeholder of 0.
                        if (c.r == 0) {
                                EXPECT_EQ(got.get(), c.usec);
                        }
                }
                // The last good value stays cached while the file is the same one.
                put_string("LoaderConfigTimeoutOneShot", u"7");
                ASSERT_EQ(efi_loader_get_config_timeout_one_shot(&t), 0);
                EXPECT_EQ(t, 7000000u);
                change_unseen("LoaderConfigTimeoutOneShot", u"8");
                ASSERT_EQ(efi_loader_get_config_timeout_one_shot(&t), 0);
                // The file says 8 by now. Getting 7 proves that the value came from the cache and
                // that the file was not parsed again.
                EXPECT_EQ(t, 7000000u);

                // The caller's cache lives across calls: a plain pointer, freed at the end.
                char *cache_ptr = nullptr;
                // Receives the address of the variable and frees what it points to at that moment.
                // A guard on the string itself would hold a stale pointer once an update has
                // replaced it.
                auto free_cache = [](char **p) { free(*p); };
                // Frees the string also when an assertion returns early. The pointer may still be
                // null then, which free() accepts.
                std::unique_ptr<char *, decltype(free_cache)> cache_guard{&cache_ptr, free_cache};
                // All zeros stands for nothing read so far. Pointer and stat data describe the
                // same read, so the caller must pass the same pair each time.
                struct stat cache_stat = {};
                // With no variable the call fails and the cache has nothing to offer yet.
                EXPECT_EQ(efi_loader_update_entry_one_shot_cache(&cache_ptr, &cache_stat), -ENOENT);
                put_string("LoaderEntryOneShot", u"linux.conf");
                ASSERT_EQ(efi_loader_update_entry_one_shot_cache(&cache_ptr, &cache_stat), 0);
                EXPECT_STREQ(cache_ptr, "linux.conf");
                // Unchanged to the eye of stat(): not read again.
                change_unseen("LoaderEntryOneShot", u"linux.cong");
                // Success with the old string: an unchanged file counts as up to date and is not
                // reported as a special case.
                ASSERT_EQ(efi_loader_update_entry_one_shot_cache(&cache_ptr, &cache_stat), 0);
                EXPECT_STREQ(cache_ptr, "linux.conf");
                put_string("LoaderEntryOneShot", u"no good");
                // The blank makes the name invalid. The call reports it, but the string from the
                // last good read stays in place and remains usable, as the next check shows.
                EXPECT_EQ(efi_loader_update_entry_one_shot_cache(&cache_ptr, &cache_stat), -EINVAL);
                EXPECT_STREQ(cache_ptr, "linux.conf");
                put_string("LoaderEntryOneShot", u"other.conf");
                // A good value after the bad one replaces the cached string, so the failure in
                // between does not block later updates.
                ASSERT_EQ(efi_loader_update_entry_one_shot_cache(&cache_ptr, &cache_stat), 0);
                EXPECT_STREQ(cache_ptr, "other.conf");
        });
}

// The loader and the stub each have a variable of their own for the partition they were started
// from. Both get the same text here, so the two readers must agree on the result and on the error.
TEST(EfiLoader, PartitionUuids) {
        on_efi_machine([] {
                // The id may be written with or without dashes and in either case. The third row
                // lacks the last digit and is refused rather than padded.
                struct {
                        const char16_t *value;
                        int r;
                } const cases[] = {
                        {u"0fc63daf-8483-4772-8e79-3d69d8477de4", 0},
                        {u"0FC63DAF848347728E793D69D8477DE4", 0},
                        {u"0fc63daf-8483-4772-8e79-3d69d8477de", -EINVAL},
                        {u"", -EINVAL},
                };
                for (const auto &c : cases) {
                        put_string("LoaderDevicePartUUID", c.value);
                        put_string("StubDevicePartUUID", c.value);
                        vxtest::Poisoned<vx_id128_t> loader, stub;
                        EXPECT_EQ(efi_loader_get_device_part_uuid(loader.put()), c.r);
                        EXPECT_EQ(efi_stub_get_device_part_uuid(stub.put()), c.r);
                        // Nothing was parsed in these rows, so there is no id to compare.
                        if (c.r < 0)
                                continue;
                        char s[VX_ID128_UUID_STRING_MAX];
                        // Both accepted spellings come out as the same lower-case text with
                        // dashes.
                        EXPECT_STREQ(vx_id128_to_uuid_string(loader.get(), s), "0fc63daf-8483-4772-8e79-3d69d8477de4");
                        EXPECT_TRUE(vx_id128_equal(loader.get(), stub.get()));
                }
        });
}

// The mask variable decides if it exists, even when it is zero. Without it, a known program name
// in the info variable stands for a fixed mask, and with neither the mask is 0 and the call still
// succeeds.
TEST(EfiLoader, FeatureMasks) {
        struct {
                const char *what;
                // The marker is needed because an empty string could not be told from an empty
                // variable. A variable of the wrong size is an error and does not fall back to the
                // name.
                std::string features;     // "-" for none
                std::u16string_view info; // u"-" for none
                int r;
                // The value for the loader. In the first row the bytes 05 01 00 00 00 00 00 80 are
                // read lowest first and give 0x8000000000000105.
                uint64_t mask;
        } const cases[] = {
                {"a mask", std::string("\x05\x01\0\0\0\0\0\x80", 8), u"-", 0, UINT64_C(0x8000000000000105)},
                {"a mask beats the name", std::string(8, '\0'), u"vexmora-boot 1", 0, 0},
                {"4 bytes", std::string(4, '\1'), u"-", -EINVAL, 0},
                {"nothing", "-", u"-", 0, 0},
                {"the name and a version", "-", u"vexmora-boot 257", 0, 13},
                {"the name alone", "-", u"vexmora-boot", 0, 13},
                {"the name run on", "-", u"vexmora-booter 1", 0, 0},
                {"another loader", "-", u"other 1", 0, 0},
        };
        for (const auto &c : cases)
                on_efi_machine([&] {
                        SCOPED_TRACE(c.what);
                        // Sets up the two programs' variables in the same way, so one table serves
                        // both readers.
                        for (auto [features, info] :
                             {std::pair{"LoaderFeatures", "LoaderInfo"}, std::pair{"StubFeatures", "StubInfo"}}) {
                                if (c.features != "-")
                                        put_raw(features, c.features);
                                if (c.info != u"-") {
                                        // The stub announces itself by its own name.
                                        std::u16string text(c.info);
                                        // Position 8 is just behind "vexmora-", so "vexmora-boot
                                        // 257" becomes "vexmora-stub 257". The row with the name
                                        // run on becomes "vexmora-stuber 1" and must still not
                                        // match. Other names stay as they are.
                                        if (std::string(info) == "StubInfo" && text.starts_with(u"vexmora-boot"))
                                                text.replace(8, 4, u"stub");
                                        put_string(info, text);
                                }
                        }
                        vxtest::Poisoned<uint64_t> loader, stub;
                        std::string log;
                        log = vxtest::capture_log([&] {
                                EXPECT_EQ(efi_loader_get_features(loader.put()), c.r);
                                EXPECT_EQ(efi_stub_get_features(stub.put()), c.r);
                        });
                        // Both variables have the wrong size in such a row, so one message for
                        // each is expected, and there is no mask to compare.
                        if (c.r < 0) {
                                EXPECT_LOGGED(log, "LoaderFeatures EFI variable doesn't have the right size.");
                                EXPECT_LOGGED(log, "StubFeatures EFI variable doesn't have the right size.");
                                return;
                        }
                        EXPECT_EQ(loader.get(), c.mask);
                        // 13, bits 0, 2 and 3, is what the loader's name stands for; the stub's
                        // name stands for bit 0 alone. Masks read from a variable are the same for
                        // both.
                        EXPECT_EQ(stub.get(), c.mask == 13 ? 1 : c.mask);
                });

        on_efi_machine(
                [] {
                        // Starts at a value other than zero, so the check proves that the call
                        // stores 0 even on a machine without EFI. Both feature readers treat that
                        // as no features, while the readers below return an error.
                        uint64_t mask = 7;
                        EXPECT_EQ(efi_loader_get_features(&mask), 0);
                        EXPECT_EQ(mask, 0u);
                        mask = 7;
                        EXPECT_EQ(efi_stub_get_features(&mask), 0);
                        EXPECT_EQ(mask, 0u);
                        char **l;
                        vx_id128_t id;
                        usec_t a, b;
                        EXPECT_EQ(efi_loader_get_entries(&l), -EOPNOTSUPP);
                        EXPECT_EQ(efi_loader_get_device_part_uuid(&id), -EOPNOTSUPP);
                        EXPECT_EQ(efi_stub_get_device_part_uuid(&id), -EOPNOTSUPP);
                        EXPECT_EQ(efi_loader_get_boot_usec(&a, &b), -EOPNOTSUPP);
                        // Without EFI the answer is a plain no and not an error.
                        EXPECT_EQ(efi_measured_uki(LOG_DEBUG), 0);
                },
                false);
}

// A valid $VEXMORA_FORCE_MEASURE decides by itself, in both directions and without a TPM2.
// Otherwise a TPM2 and the stub's variable are both needed, and the variable must name PCR 11.
TEST(EfiLoader, MeasuredUki) {
        struct {
                const char *what;
                const char *force;   // nullptr: unset
                const char16_t *pcr; // nullptr: missing
                bool tpm2;
                // A result of 1 means measured and 0 not measured. The rows that fail first have 0
                // for the second value: once the variable is gone there is nothing left to
                // complain about.
                int first, again; // again: after the variable is gone
                const char *logged;
        } const cases[] = {
                {"PCR 11", nullptr, u"11", true, 1, 1, nullptr},
                {"PCR 12", nullptr, u"12", true, -EREMOTE, 0,
                 "Kernel stub measured kernel image into PCR 12, which is different than expected 11."},
                {"not a number", nullptr, u"eleven", true, -EINVAL, 0,
                 "Failed to parse StubPcrKernelImage EFI variable: eleven"},
                {"not measured", nullptr, nullptr, true, 0, 0, nullptr},
                {"no TPM2", nullptr, u"11", false, 0, 0, nullptr},
                {"forced off", "0", u"11", true, 0, 0, nullptr},
                {"forced on", "yes", nullptr, false, 1, 1, nullptr},
                {"a bad force", "maybe", u"11", true, 1, 1, "Failed to parse $VEXMORA_FORCE_MEASURE, ignoring"},
        };
        for (const auto &c : cases)
                on_efi_machine([&] {
                        SCOPED_TRACE(c.what);
                        if (c.force)
                                setenv("VEXMORA_FORCE_MEASURE", c.force, 1);
                        // The ACPI table alone makes efi_has_tpm2() true, and an empty file will
                        // do.
                        if (c.tpm2) {
                                vxtest::make_dirs("/sys/firmware/acpi/tables");
                                vxtest::write_file("/sys/firmware/acpi/tables/TPM2", "");
                        }
                        if (c.pcr)
                                put_string("StubPcrKernelImage", c.pcr);
                        int r = 0;
                        // The level passed in is a warning, so the messages about a wrong PCR or a
                        // bad number come out here; the later calls pass the debug level.
                        std::string log = vxtest::capture_log([&] { r = efi_measured_uki(LOG_WARNING); });
                        EXPECT_EQ(r, c.first);
                        // Rows without a text do not check the log at all, so a message there
                        // would not fail the test.
                        if (c.logged) {
                                EXPECT_LOGGED(log, c.logged);
                        }
                        // A measurement into PCR 11 is kept; a failure is asked again.
                        EXPECT_EQ(efi_measured_uki(LOG_DEBUG), c.first);
                        (void) unlink(EFIVARFS_PATH EFI_LOADER_VARIABLE(StubPcrKernelImage));
                        // In the PCR 11 row the variable is deleted and 1 must come from memory.
                        // In the PCR 12 row -EREMOTE must turn into 0, which shows that the error
                        // was not kept. The forced rows do not depend on the variable.
                        EXPECT_EQ(efi_measured_uki(LOG_DEBUG), c.again);
                });
}

} // namespace
