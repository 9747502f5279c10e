// When the firmware started the boot loader and when it handed over to the kernel.
#include "boot-timestamps.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "efi-loader.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"

namespace {

constexpr uint64_t BOOT_EXIT_MAX_NSEC = 3600ULL * NSEC_PER_SEC;
constexpr size_t ACPI_HEADER_SIZE = 36;
constexpr size_t FPDT_MIN_SIZE = ACPI_HEADER_SIZE + 16;

struct [[gnu::packed]] FpdtRecordHeader {
        uint16_t type;
        uint8_t length;
        uint8_t revision;
};

struct [[gnu::packed]] FbptPointerRecord {
        FpdtRecordHeader header;
        uint32_t reserved;
        uint64_t address;
};
static_assert(sizeof(FbptPointerRecord) == 16);

struct [[gnu::packed]] FbptHeader {
        char signature[4];
        uint32_t length;
};
static_assert(sizeof(FbptHeader) == 8);

struct [[gnu::packed]] FbptBootRecord {
        FpdtRecordHeader header;
        uint32_t reserved;
        uint64_t reset_end;
        uint64_t os_loader_load_image_start;
        uint64_t os_loader_start_image_start;
        uint64_t exit_boot_services_entry;
        uint64_t exit_boot_services_exit;
};
static_assert(sizeof(FbptBootRecord) == 48);
static_assert(offsetof(FbptBootRecord, os_loader_start_image_start) == 24);
static_assert(offsetof(FbptBootRecord, exit_boot_services_exit) == 40);

int accept_times(uint64_t start, uint64_t exit, usec_t *ret_start, usec_t *ret_exit) {
        if (start == 0 || exit < start || exit > BOOT_EXIT_MAX_NSEC)
                return -EINVAL;
        if (ret_start)
                *ret_start = start / NSEC_PER_USEC;
        if (ret_exit)
                *ret_exit = exit / NSEC_PER_USEC;
        return 0;
}

// The physical address of the boot performance table from the raw FPDT.
int fpdt_find_fbpt(uint64_t *ret) {
        OwnedStr table;
        size_t size;
        if (int r = read_virtual_file("/sys/firmware/acpi/tables/FPDT", SIZE_MAX, table.put(), &size); r < 0)
                return r;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(table.get());
        uint32_t length;
        if (size < FPDT_MIN_SIZE)
                return -EINVAL;
        memcpy(&length, b + 4, sizeof length);
        if (le32toh(length) != size || memcmp(b, "FPDT", 4) != 0)
                return -EINVAL;

        for (size_t at = ACPI_HEADER_SIZE; size - at >= sizeof(FpdtRecordHeader);) {
                FpdtRecordHeader h;
                memcpy(&h, b + at, sizeof h);
                if (h.length == 0)
                        return -ENODATA;
                if (le16toh(h.type) == 0 && h.length == sizeof(FbptPointerRecord) &&
                    size - at >= sizeof(FbptPointerRecord)) {
                        FbptPointerRecord p;
                        memcpy(&p, b + at, sizeof p);
                        if (p.address == 0)
                                return -ENODATA;
                        *ret = le64toh(p.address);
                        return 0;
                }
                at += h.length;
                if (at > size)
                        break;
        }
        return -ENODATA;
}

int acpi_get_boot_usec_raw(usec_t *ret_start, usec_t *ret_exit) {
        uint64_t address;
        if (int r = fpdt_find_fbpt(&address); r < 0)
                return r;
        OwnedFd fd{open("/dev/mem", O_RDONLY | O_CLOEXEC)};
        if (fd.get() < 0)
                return -errno;

        FbptHeader header;
        ssize_t n = pread(fd.get(), &header, sizeof header, static_cast<off_t>(address));
        if (n < 0)
                return -errno;
        if (static_cast<size_t>(n) != sizeof header || memcmp(header.signature, "FBPT", 4) != 0 ||
            le32toh(header.length) < sizeof header + sizeof(FbptBootRecord))
                return -EINVAL;

        FbptBootRecord rec;
        n = pread(fd.get(), &rec, sizeof rec, static_cast<off_t>(address + sizeof header));
        if (n < 0)
                return -errno;
        if (static_cast<size_t>(n) != sizeof rec || rec.header.length != sizeof rec || le16toh(rec.header.type) != 2)
                return -EINVAL;
        if (rec.exit_boot_services_exit == 0)
                return -ENODATA;
        return accept_times(le64toh(rec.os_loader_start_image_start), le64toh(rec.exit_boot_services_exit), ret_start,
                            ret_exit);
}

} // namespace

int acpi_get_boot_usec(usec_t *ret_loader_start, usec_t *ret_loader_exit) {
        usec_t exit, start;
        int r = read_timestamp_file("/sys/firmware/acpi/fpdt/boot/exitbootservice_end_ns", &exit);
        if (r >= 0)
                r = read_timestamp_file("/sys/firmware/acpi/fpdt/boot/bootloader_launch_ns", &start);
        if (r == -ENOENT)
                return acpi_get_boot_usec_raw(ret_loader_start, ret_loader_exit);
        if (r < 0)
                return r;
        return accept_times(start, exit, ret_loader_start, ret_loader_exit);
}

int boot_timestamps(const DualTimestamp *reference, DualTimestamp *ret_firmware, DualTimestamp *ret_loader) {
        assert_return(ret_firmware && ret_loader, -EINVAL);
        // The manager passes its user-space stamp, which nothing has set yet when it is made: now instead.
        DualTimestamp now;
        if (!reference || !dual_timestamp_is_set(reference))
                reference = dual_timestamp_now(&now);

        usec_t start, exit;
        if (acpi_get_boot_usec(&start, &exit) < 0)
                if (int r = efi_loader_get_boot_usec(&start, &exit); r < 0)
                        return r;

        auto before = [&](usec_t monotonic) {
                usec_t back = reference->monotonic + monotonic;
                return DualTimestamp{.realtime = reference->realtime > back ? reference->realtime - back : 0,
                                     .monotonic = monotonic};
        };
        *ret_firmware = before(exit);
        *ret_loader = before(exit - start);
        return 0;
}
