// Detection of the security modules that have no labelling code of ours.
#include "lsm-util.h"

#include <errno.h>
#include <unistd.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "fileio.h"
#include "log.h"
#include "parse-util.h"
#include "string-util.h"

namespace {

// Process-wide and unsynchronized: -1 until asked, then never asked again.
int cached_apparmor = -1, cached_ima = -1, cached_tomoyo = -1;

} // namespace

bool mac_apparmor_use(void) {
        if (cached_apparmor < 0) {
                OwnedStr p;
                cached_apparmor = read_one_line_file("/sys/module/apparmor/parameters/enabled", p.put()) >= 0 &&
                                  parse_boolean(p.get()) > 0;
        }
        return cached_apparmor;
}

bool use_ima(void) {
        if (cached_ima < 0)
                cached_ima = access("/sys/kernel/security/ima/", F_OK) >= 0;
        return cached_ima;
}

bool mac_tomoyo_use(void) {
        if (cached_tomoyo < 0)
                cached_tomoyo = access("/sys/kernel/security/tomoyo/version", F_OK) >= 0;
        return cached_tomoyo;
}

int lsm_supported(const char *name) {
        assert_se(name);

        OwnedStr line;
        if (int r = read_one_line_file("/sys/kernel/security/lsm", line.put()); r < 0) {
                if (r == -ENOENT)
                        return 0;
                return log_debug_errno(r, "Failed to read /sys/kernel/security/lsm: %m");
        }

        for (const char *p = line.get();;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), ",", static_cast<ExtractFlags>(0));
                if (r < 0)
                        return log_debug_errno(r, "Failed to parse /sys/kernel/security/lsm: %m");
                if (r == 0)
                        return 0;
                if (streq(word.get(), name))
                        return 1;
        }
}
