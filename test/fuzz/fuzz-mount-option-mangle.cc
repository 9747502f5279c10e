// Fuzz target for splitting mount option strings into flags and the options left for the file system.
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>

#include <string>

#include "alloc-util.h"
#include "log.h"
#include "mount-util.h"
#include "string-util.h"

// The first four bytes are the input flags (little-endian); the rest, up to a NUL, the options.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 4)
                return 0;
        log_set_max_level(LOG_CRIT);

        const unsigned long in = data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned long>(data[3]) << 24;
        const std::string options(reinterpret_cast<const char *>(data) + 4, size - 4);

        unsigned long flags = 0xdeadbeef;
        char *sentinel = reinterpret_cast<char *>(&flags);
        char *remaining = sentinel;
        int r = mount_option_mangle(options.c_str(), in, &flags, &remaining);
        if (r < 0) {
                assert_se(r == -EINVAL || r == -ENOMEM);
                assert_se(flags == 0xdeadbeef && remaining == sentinel);
                return 0;
        }
        assert_se(r == 0);
        OwnedStr left{remaining};

        if (left) {
                assert_se(!isempty(left.get()));
                assert_se(strlen(left.get()) <= options.size());
                assert_se(!startswith_no_case(left.get(), "x-"));
        }

        // What is left holds no flag word and no "x-" option: it passes through unchanged, as long as no
        // backslash was taken out on the way.
        if (options.find('\\') != std::string::npos)
                return 0;
        unsigned long again_flags;
        OwnedStr again;
        assert_se(mount_option_mangle(left.get(), 0, &again_flags, again.put()) == 0);
        assert_se(again_flags == 0);
        assert_se(streq_ptr(again.get(), left.get()));

        OwnedStr text;
        assert_se(mount_flags_to_string(flags, text.put()) == 0);
        assert_se(!isempty(text.get()));
        return 0;
}
