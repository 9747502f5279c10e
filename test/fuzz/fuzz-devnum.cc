// Fuzz target for device numbers and device paths.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "alloc-util.h"
#include "devnum-util.h"
#include "log.h"
#include "owned.h"

// The input is taken as "major:minor" text and as a device path; whatever parses must format
// back to text that parses to the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), size);

        dev_t d = makedev(77, 77);
        int r = parse_devnum(s.c_str(), &d);
        assert_se(r == 0 || r == -EINVAL || r == -ERANGE);
        if (r == 0) {
                assert_se(major(d) <= DEVNUM_MAJOR_MAX && minor(d) <= DEVNUM_MINOR_MAX);
                char text[64];
                snprintf(text, sizeof text, "%u:%u", major(d), minor(d));
                dev_t again;
                assert_se(parse_devnum(text, &again) == 0 && again == d);
        } else
                assert_se(d == makedev(77, 77));

        mode_t mode = 0;
        d = 0;
        r = device_path_parse_major_minor(s.c_str(), &mode, &d);
        assert_se(r == 0 || r == -EINVAL || r == -ERANGE || r == -ENODEV);
        if (r == 0) {
                assert_se(mode == S_IFCHR || mode == S_IFBLK);
                char *path = nullptr;
                assert_se((d == 0 ? device_path_make_inaccessible(mode, &path)
                                  : device_path_make_major_minor(mode, d, &path)) == 0);
                OwnedStr guard{path};
                mode_t mode_again;
                dev_t again;
                assert_se(device_path_parse_major_minor(path, &mode_again, &again) == 0);
                assert_se(mode_again == mode && again == d);
        }
        return 0;
}
