// Fuzz target for the firmware records read at boot: the ACPI performance table with its boot record behind the
// pointer, and the SMBIOS OEM strings structure. The first two bytes give the table's length (little-endian); the
// table follows, and the rest is the memory at 0x1000 where a seed's pointer leads. The whole input is also an OEM
// strings structure. The target runs as PID 1 of its own PID and mount namespaces with tmpfs over /sys/firmware and
// /dev, so the records are files there; where the kernel refuses, inputs are not read.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "boot-timestamps.h"
#include "fd-util.h"
#include "log.h"
#include "private-namespaces.h"
#include "smbios11.h"

namespace {

constexpr off_t memory_address = 0x1000;
// Set once the stand-ins are mounted: only then are files written, never into a machine's own /sys or /dev.
bool stand_in = false;

// The firmware PID 1 with /dev a tmpfs of its own as well, and the folders the records are read from.
bool become_pid1() {
        if (!fuzz::become_firmware_pid1())
                return false;
        assert_se(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") >= 0);
        for (const char *d : {"/sys/firmware/acpi", "/sys/firmware/acpi/tables", "/sys/firmware/dmi",
                              "/sys/firmware/dmi/entries", "/sys/firmware/dmi/entries/11-0"})
                assert_se(mkdir(d, 0755) >= 0);
        return true;
}

void put(const char *path, const uint8_t *data, size_t size, off_t offset) {
        OwnedFd fd{open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        assert_se(fd);
        assert_se(pwrite(fd.get(), data, size, offset) == static_cast<ssize_t>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        stand_in = become_pid1();
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (!stand_in || size < 2)
                return 0;

        size_t table = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
        put("/sys/firmware/acpi/tables/FPDT", data + 2, table, 0);
        put("/dev/mem", data + 2 + table, size - 2 - table, memory_address);
        usec_t start = 0, exit = 0;
        int r = acpi_get_boot_usec(&start, &exit);
        assert_se(r == 0 || IN_SET(r, -EINVAL, -ENODATA));
        assert_se(r < 0 || (start <= exit && exit <= 3600ULL * USEC_PER_SEC));

        put("/sys/firmware/dmi/entries/11-0/raw", data, size, 0);
        char *strings = nullptr;
        size_t n = 0;
        r = read_smbios11_field(0, 1024 * 1024, &strings, &n);
        assert_se(r == 0 || r == -EBADMSG);
        assert_se(r < 0 || (n == size - 5 && strings[n] == '\0'));
        free(strings);
        return 0;
}
