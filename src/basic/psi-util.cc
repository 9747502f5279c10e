// Pressure-stall information: reading a pressure file and asking whether the kernel offers them.
#include "psi-util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "macro.h"
#include "parse-util.h"
#include "string-util.h"

namespace {

// Finds the "some" or "full" line of a pressure file, parses its averages and total, and tells
// whether the kernel offers such files. read_resource_pressure() lets after_word() pick the line
// and passes the rest to parse_pressure_line(), which fills the result only when all four fields
// were there. The answer about support is cached per thread, which needs no locking; -1 means not
// known yet.
thread_local int pressure_supported_cache = -1;

// The rest of line after word and the white space behind it; NULL unless line starts with both.
const char *after_word(const char *line, const char *word) {
        const char *p = startswith(line, word);
        // The end of the string is tested first because strchr() also finds the terminating NUL.
        // "some avg10=0.00" matches "some", but "something" and a bare "some" don't.
        if (!p || !*p || !strchr(WHITESPACE, *p))
                return nullptr;
        return p + strspn(p, WHITESPACE);
}

// Parses the key=value words of one pressure line.
int parse_pressure_line(const char *p, ResourcePressure *ret) {
        uint64_t avg[3];
        uint64_t total = 0;
        // Slots 0 to 2 stand for the averages in the order of avg_keys, slot 3 for the total. They
        // catch duplicates and guard avg, which has no initial values.
        bool seen[4] = {};
        static const char *const avg_keys[3] = {"avg10=", "avg60=", "avg300="};

        for (;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                bool matched = false;
                // The keys include the equals sign, so "avg100=1" is not taken for "avg10=".
                for (size_t i = 0; i < 3 && !matched; i++) {
                        const char *v = startswith(word.get(), avg_keys[i]);
                        if (!v)
                                continue;
                        matched = true;
                        if (seen[i])
                                return -EINVAL;
                        if (r = parse_loadavg_fixed_point(v, &avg[i]); r < 0)
                                return r;
                        seen[i] = true;
                }
                if (matched)
                        continue;

                // Words with other keys are passed over without an error, so extra fields on the
                // line do no harm.
                if (const char *v = startswith(word.get(), "total=")) {
                        if (seen[3])
                                return -EINVAL;
                        unsigned long long t;
                        if (r = safe_atollu(v, &t); r < 0)
                                return r;
                        total = t;
                        seen[3] = true;
                }
        }

        if (!seen[0] || !seen[1] || !seen[2] || !seen[3])
                return -EINVAL;

        *ret = ResourcePressure{
                .avg10 = static_cast<unsigned long>(avg[0]),
                .avg60 = static_cast<unsigned long>(avg[1]),
                .avg300 = static_cast<unsigned long>(avg[2]),
                .total = total,
        };
        return 0;
}

} // namespace

// Returns -ENODATA when the file has no line of the wanted type, which callers can tell from the
// -EINVAL of a line that lacks a field.
int read_resource_pressure(const char *path, PressureType type, ResourcePressure *ret) {
        assert_se(path);
        assert_se(IN_SET(type, PRESSURE_TYPE_SOME, PRESSURE_TYPE_FULL));
        assert_se(ret);

        OwnedFile f;
        if (int r = xfopenat_full(AT_FDCWD, path, "re", 0, XFOPEN_UNLOCKED, nullptr, f.put()); r < 0)
                return r;

        const char *word = type == PRESSURE_TYPE_SOME ? "some" : "full";
        for (;;) {
                OwnedStr line;
                int r = read_line(f.get(), LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENODATA;

                if (const char *p = after_word(line.get(), word))
                        return parse_pressure_line(p, ret);
        }
}

// Answers 1 only if all three files can be read. Other errors are returned but not cached, so the
// next call tries again.
int is_pressure_supported(void) {
        if (pressure_supported_cache >= 0)
                return pressure_supported_cache;

        static const char *const paths[] = {"/proc/pressure/cpu", "/proc/pressure/io", "/proc/pressure/memory"};
        for (const char *p : paths) {
                // The files are read rather than just looked up, as they can exist while the
                // kernel has the feature switched off and refuses to open them.
                int r = read_virtual_file(p, 0, nullptr, nullptr);
                if (r == -ENOENT || ERRNO_IS_NOT_SUPPORTED(r))
                        return pressure_supported_cache = 0;
                if (r < 0)
                        return r;
        }
        return pressure_supported_cache = 1;
}
