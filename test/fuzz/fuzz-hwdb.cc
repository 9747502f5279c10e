// Fuzz target for the hardware database reader: any file, its recorded size made to match so that the
// trie walk is reached, looked up with strings the seeds hold; a lookup succeeds or reports the damage,
// and what it found can be enumerated.
#include <endian.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fd-util.h"
#include "hwdb-internal.h"
#include "log.h"
#include "vexmora/vx-hwdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);

        std::string content(reinterpret_cast<const char *>(data), size);
        if (size >= sizeof(HwdbFileHeader)) {
                uint64_t s = htole64(size);
                memcpy(content.data() + offsetof(HwdbFileHeader, file_size), &s, sizeof s);
        }
        OwnedFd fd{memfd_create("fuzz-hwdb", MFD_CLOEXEC)};
        assert_se(fd);
        assert_se(write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()));
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%i", fd.get());

        OwnedHwdb hwdb;
        if (vx_hwdb_new_from_path(path, hwdb.put()) < 0)
                return 0;

        static const char *const lookups[] = {"usb:v1234p5678", "usb:v1234p5678abc", "pci:v8086d1", "m", "axb", ""};
        for (const char *modalias : lookups) {
                const char *value;
                int r = vx_hwdb_get(hwdb.get(), modalias, "ID_MODEL", &value);
                assert_se(r == 0 || r == -ENOENT || r == -EBADMSG);
                if (r == 0)
                        assert_se(strlen(value) < size);

                r = vx_hwdb_seek(hwdb.get(), modalias);
                assert_se(r == 0 || r == -EBADMSG);
                const char *k, *v;
                while ((r = vx_hwdb_enumerate(hwdb.get(), &k, &v)) > 0)
                        assert_se(strlen(k) < size && strlen(v) < size);
                assert_se(r == 0 || r == -EAGAIN);
        }
        return 0;
}
