// Fuzz target for the kernel's statistics texts: pressure files and memory values.
#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fd-util.h"
#include "log.h"
#include "procfs-util.h"
#include "psi-util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), size);

        uint64_t v;
        int r = convert_meminfo_value_to_uint64_bytes(s.c_str(), &v);
        assert_se(IN_SET(r, 0, -EINVAL, -ERANGE, -EOVERFLOW, -ENOMEM));
        if (r == 0)
                assert_se(v % 1024 == 0);

        // The reader takes a path: the bytes become a file.
        OwnedFd fd{memfd_create("pressure", MFD_CLOEXEC)};
        assert_se(fd);
        assert_se(write(fd.get(), data, size) == (ssize_t) size);
        for (PressureType t : {PRESSURE_TYPE_SOME, PRESSURE_TYPE_FULL}) {
                ResourcePressure rp;
                (void) read_resource_pressure(format_proc_fd_path(fd.get()), t, &rp);
        }
        return 0;
}
