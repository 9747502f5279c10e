// Boot timestamps from a made-up /sys/firmware/acpi, a raw FPDT with its FBPT in a sparse file over /dev/mem, and
// the loader's variables on a made-up EFI machine.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "boot-timestamps.h"
#include "efi-machine.h"
#include "fd-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

// The pointer record and the write to /dev/mem both use this address, so the table leads to the
// bytes. It lies 1 MiB below 2 GiB and so fits a signed 32-bit file offset as well.
constexpr uint64_t kFbptAddress = 0x7ff00000;
// Appended to a variable's name to form its full name in efivarfs; the leading dash belongs to
// that form.
const std::string kGuid = "-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";

// Writes v at offset at, growing the string when needed; resize fills a gap with zero bytes. The
// callers name T because it sets the width of the field: a plain 1 would be an int and take four
// bytes. memcpy also copes with offsets that are not aligned.
template <class T>
void put(std::string &b, size_t at, T v) {
        if (b.size() < at + sizeof v)
                b.resize(at + sizeof v);
        memcpy(b.data() + at, &v, sizeof v); // little-endian machines only, as the tables are
}

// Both values are decimal nanoseconds, each followed by a newline as sysfs attributes have it.
void write_sysfs(const char *launch, const char *exit) {
        vxtest::make_dirs("/sys/firmware/acpi/fpdt/boot");
        vxtest::write_file("/sys/firmware/acpi/fpdt/boot/bootloader_launch_ns", std::string(launch) + "\n");
        vxtest::write_file("/sys/firmware/acpi/fpdt/boot/exitbootservice_end_ns", std::string(exit) + "\n");
}

// The table with a record of another kind first and, unless pointer is false, the pointer record.
std::string fpdt_table(bool pointer, uint64_t address = kFbptAddress) {
        std::string t = "FPDT";
        // An ACPI table header is 36 bytes long. Apart from the signature and the length it stays
        // zero here.
        t.resize(36);
        // This record starts at 36 and gives its length as 16, so the next one is at 52. A reader
        // that expects the pointer record first, or ignores the length, would miss it.
        put<uint16_t>(t, 36, 1); // another record, skipped by its length
        put<uint8_t>(t, 38, 16);
        t.resize(52);
        if (pointer) {
                // The pointer record has type 0 and length 16, with the address 8 bytes in, at
                // offset 60. The table then ends at 68, against 52 without the record.
                put<uint16_t>(t, 52, 0);
                put<uint8_t>(t, 54, 16);
                put<uint64_t>(t, 60, address);
        }
        // The length goes in last, when the size is final. It has to match the file size, which
        // the case "length mismatch" breaks on purpose.
        put<uint32_t>(t, 4, t.size());
        return t;
}

// The layout is an 8-byte header and one 48-byte record, 56 bytes in all. The start time is at
// offset 32 and the exit time at 48; the eight bytes between them stay zero. The defaults give a
// table that is accepted, and a case changes one part to have it refused.
std::string fbpt(uint64_t start, uint64_t exit, uint8_t type = 2, const char *signature = "FBPT") {
        // Takes exactly four characters without a terminator, so signature must have at least that
        // many.
        std::string b(signature, 4);
        put<uint32_t>(b, 4, 56);
        put<uint16_t>(b, 8, type);
        put<uint8_t>(b, 10, 48);
        put<uint64_t>(b, 8 + 24, start);
        put<uint64_t>(b, 8 + 40, exit);
        return b;
}

// /dev/mem of the sandbox's own /dev: a sparse file with bytes at the table's address.
void put_memory(const std::string &bytes) {
        // Creates the file first, since the open below has no O_CREAT.
        vxtest::write_file("/dev/mem", "");
        OwnedFd fd{open("/dev/mem", O_WRONLY | O_CLOEXEC)};
        ASSERT_TRUE(fd);
        // Writing at the address leaves a hole of almost 2 GiB in front, which takes no space on a
        // file system with sparse files. The file offset then equals the physical address, as in
        // the real device.
        ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), kFbptAddress), ssize_t(bytes.size()));
}

// A made-up machine as on_machine() makes one, with a private /dev.
void on_machine(const std::function<void()> &body, bool efi = true) {
        // The private /dev is what lets put_memory() create /dev/mem without touching the device
        // of the host.
        vxtest::run_in_sandbox({.private_dev = true}, [&](vxtest::Sandbox &) {
                setenv("container", "", 1);
                // The empty tmpfs hides the host's /sys, so the firmware tables and EFI variables
                // found below it are those the test writes. If the mount fails, the assertion
                // returns before body can write there.
                ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                if (efi)
                        vxtest::make_dirs(EFIVARFS_PATH);
                body();
        });
}

// The setup runs inside the sandbox, after /sys has been replaced. The times are in microseconds
// and are not compared when r is negative.
struct Case {
        const char *what;
        std::function<void()> setup;
        int r;
        usec_t start, exit;
};

// Nanoseconds are cut down to microseconds, so 2000000999 gives 2000000. Exactly one hour is still
// accepted as an exit time, and one nanosecond more is -EINVAL. The cases with a raw table write
// no sysfs attributes, so the times have to come from the table.
TEST(AcpiGetBootUsec, Sources) {
        const Case cases[] = {
                {"sysfs", [] { write_sysfs("2000000000", "5000000000"); }, 0, 2000000, 5000000},
                {"one hour", [] { write_sysfs("1000", "3600000000000"); }, 0, 1, 3600000000},
                {"one nanosecond more", [] { write_sysfs("1000", "3600000000001"); }, -EINVAL, 0, 0},
                {"launch after exit", [] { write_sysfs("5000000000", "2000000000"); }, -EINVAL, 0, 0},
                {"no table at all", [] {}, -ENOENT, 0, 0},
                {"raw table and FBPT",
                 [] {
                         vxtest::make_dirs("/sys/firmware/acpi/tables");
                         vxtest::write_file("/sys/firmware/acpi/tables/FPDT", fpdt_table(true));
                         put_memory(fbpt(2000000999, 5000000999));
                 },
                 0, 2000000, 5000000},
                {"length mismatch",
                 [] {
                         vxtest::make_dirs("/sys/firmware/acpi/tables");
                         // The extra byte makes the file 69 bytes long while its length field
                         // still says 68.
                         vxtest::write_file("/sys/firmware/acpi/tables/FPDT", fpdt_table(true) + "x");
                 },
                 -EINVAL, 0, 0},
                {"no pointer record",
                 [] {
                         vxtest::make_dirs("/sys/firmware/acpi/tables");
                         vxtest::write_file("/sys/firmware/acpi/tables/FPDT", fpdt_table(false));
                 },
                 -ENODATA, 0, 0},
                {"pointer to nothing",
                 [] {
                         vxtest::make_dirs("/sys/firmware/acpi/tables");
                         // The record is there but its address is 0, which counts as no data. No
                         // /dev/mem is written for this case.
                         vxtest::write_file("/sys/firmware/acpi/tables/FPDT", fpdt_table(true, 0));
                 },
                 -ENODATA, 0, 0},
                {"no FBPT signature",
                 [] {
                         vxtest::make_dirs("/sys/firmware/acpi/tables");
                         vxtest::write_file("/sys/firmware/acpi/tables/FPDT", fpdt_table(true));
                         put_memory(fbpt(1, 2, 2, "XBPT"));
                 },
                 -EINVAL, 0, 0},
                {"record of another type",
                 [] {
                         vxtest::make_dirs("/sys/firmware/acpi/tables");
                         vxtest::write_file("/sys/firmware/acpi/tables/FPDT", fpdt_table(true));
                         put_memory(fbpt(1, 2, 3));
                 },
                 -EINVAL, 0, 0},
                {"no exit time",
                 [] {
                         vxtest::make_dirs("/sys/firmware/acpi/tables");
                         vxtest::write_file("/sys/firmware/acpi/tables/FPDT", fpdt_table(true));
                         // A zero exit time means that none was recorded and gives -ENODATA. It
                         // has to be told apart from a launch after the exit, which start 1 and
                         // exit 0 would otherwise look like.
                         put_memory(fbpt(1, 0));
                 },
                 -ENODATA, 0, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                on_machine(
                        [&] {
                                c.setup();
                                // The poisoned values show whether a failing call wrote to its
                                // outputs, which it must not do.
                                vxtest::Poisoned<usec_t> start, exit;
                                ASSERT_EQ(acpi_get_boot_usec(start.put(), exit.put()), c.r);
                                if (c.r < 0) {
                                        EXPECT_TRUE(start.untouched() && exit.untouched());
                                        return;
                                }
                                EXPECT_EQ(start.get(), c.start);
                                EXPECT_EQ(exit.get(), c.exit);
                        },
                        false);
        }
}

// The kernel started at 100 s - 7 s = 93 s of real time. The firmware phase began 5 s before that,
// at 88 s, and the loader 5 s - 2 s = 3 s before it, at 90 s. The monotonic fields hold these
// distances back from the kernel's start.
TEST(BootTimestamps, PhasesBeforeTheKernel) {
        on_machine(
                [] {
                        write_sysfs("2000000000", "5000000000");
                        DualTimestamp ref = {.realtime = 100000000, .monotonic = 7000000}, fw, loader;
                        const DualTimestamp zero = {};
                        ASSERT_EQ(boot_timestamps(&ref, &fw, &loader), 0);
                        EXPECT_EQ(fw.monotonic, 5000000u);
                        EXPECT_EQ(loader.monotonic, 3000000u);
                        EXPECT_EQ(fw.realtime, 100000000u - 7000000 - 5000000);
                        EXPECT_EQ(loader.realtime, 100000000u - 7000000 - 3000000);

                        // A reference too early for either phase: realtime 0.
                        ref = {.realtime = 1000, .monotonic = 5000};
                        // Here 1000 - 5000 is already below zero, so the real times are set to 0
                        // instead of wrapping around, and the call still succeeds.
                        ASSERT_EQ(boot_timestamps(&ref, &fw, &loader), 0);
                        EXPECT_EQ(fw.realtime, 0u);
                        EXPECT_EQ(loader.realtime, 0u);

                        // No reference, or one not set yet, means now.
                        for (const DualTimestamp *unset : {static_cast<const DualTimestamp *>(nullptr), &zero}) {
                                // Both results are cleared in each round, so that values left from
                                // the round before cannot pass the checks.
                                fw = loader = {};
                                // Taken before the call, this is still later than the loader's
                                // start, which lies the uptime and another 3 s back. The
                                // firmware's start is 2 s earlier again.
                                usec_t before = now(CLOCK_REALTIME);
                                ASSERT_EQ(boot_timestamps(unset, &fw, &loader), 0);
                                EXPECT_GT(fw.realtime, 0u);
                                EXPECT_LE(loader.realtime, before);
                                EXPECT_GT(loader.realtime, fw.realtime);
                        }
                },
                false);
}

// An implausible table leaves the loader's variables to say.
TEST(BootTimestamps, LoaderVariablesWhenTheTableFails) {
        on_machine([] {
                // The exit time is one nanosecond over the hour, so the table is refused and the
                // variables have to supply the times.
                write_sysfs("1000", "3600000000001");
                // The value is a decimal number in UTF-16LE, closed by a two-byte zero. With init
                // at 1 s and exec at 4 s, the firmware value is 4 s and the loader value 4 s - 1 s
                // = 3 s.
                vxtest::put_efi_variable("LoaderTimeInitUSec" + kGuid,
                                         vxtest::utf16le(u"1000000") + std::string(2, '\0'));
                vxtest::put_efi_variable("LoaderTimeExecUSec" + kGuid,
                                         vxtest::utf16le(u"4000000") + std::string(2, '\0'));
                DualTimestamp ref = {.realtime = 100000000, .monotonic = 1000000}, fw, loader;
                ASSERT_EQ(boot_timestamps(&ref, &fw, &loader), 0);
                EXPECT_EQ(fw.monotonic, 4000000u);
                EXPECT_EQ(loader.monotonic, 3000000u);
        });
        // With neither a table nor EFI there is no source left, and both outputs have to stay
        // untouched.
        on_machine(
                [] {
                        vxtest::Poisoned<DualTimestamp> fw, loader;
                        EXPECT_EQ(boot_timestamps(nullptr, fw.put(), loader.put()), -EOPNOTSUPP);
                        EXPECT_TRUE(fw.untouched() && loader.untouched());
                },
                false);
}

} // namespace
