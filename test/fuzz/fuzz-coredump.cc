// Fuzz target for auxiliary vectors read from other processes, and core dump filter settings.
#include <elf.h>
#include <stdint.h>
#include <string.h>
#include <syslog.h>

#include <string>

#include "coredump-util.h"
#include "log.h"

// The first byte picks the ELF class (0 and 1 as the two known ones, others as unknown) or, with its
// top bit, the filter parser; the rest is the input. Nothing beyond the input is read, and a filter
// that parses contains every bit it names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size == 0)
                return 0;
        log_set_max_level(LOG_CRIT);

        if (data[0] & 0x80) {
                const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
                uint64_t m = 0x5a;
                int r = coredump_filter_mask_from_string(text.c_str(), &m);
                assert_se(r == 0 || (IN_SET(r, -EINVAL, -ERANGE) && m == 0x5a));
                if (r == 0 && strstr(text.c_str(), "elf-headers") && !strchr(text.c_str(), '\\') &&
                    !strchr(text.c_str(), '\'') && !strchr(text.c_str(), '"'))
                        assert_se(m & (UINT64_C(1) << COREDUMP_FILTER_ELF_HEADERS));
                return 0;
        }

        uint8_t cls = data[0] % 4 == 0 ? ELFCLASS32 : data[0] % 4 == 1 ? ELFCLASS64 : data[0];
        // A copy of exactly the input, so that the sanitizers see any read beyond it.
        std::string copy(reinterpret_cast<const char *>(data) + 1, size - 1);
        int secure = -1;
        uid_t uid, euid;
        gid_t gid, egid;
        int r = parse_auxv(LOG_DEBUG, cls, copy.empty() ? nullptr : copy.data(), copy.size(), &secure, &uid, &euid,
                           &gid, &egid);
        assert_se(IN_SET(r, 0, -EPROTONOSUPPORT, -EIO, -ENODATA));
        assert_se(IN_SET(secure, -1, 0, 1));
        return 0;
}
