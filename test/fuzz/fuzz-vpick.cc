// Fuzz target for the entry names of versioned directories: the first byte picks flags and filter,
// each further line is an entry created in a scratch ".v" directory that is then picked from.
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log.h"
#include "path-util.h"
#include "scratch-dir.h"
#include "stat-util.h"
#include "string-util.h"
#include "vpick.h"

namespace {

std::string scratch;

void remove_scratch() {
        std::string cmd = "rm -rf -- '" + scratch + "'";
        (void) !system(cmd.c_str());
}

// The versioned directory, made once per run and emptied after every input.
const std::string &versioned_dir() {
        static std::string dir;
        if (!dir.empty())
                return dir;
        scratch = fuzz::make_scratch_dir("fuzz-vpick");
        atexit(remove_scratch);
        dir = scratch + "/img.raw.v";
        assert_se(mkdir(dir.c_str(), 0755) == 0);
        return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size < 1 || size > 4096)
                return 0;
        const std::string &dir = versioned_dir();
        const uint8_t mode = data[0];
        const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

        // Lines that make valid file names become entries, alternately files and directories.
        std::vector<std::string> names;
        for (size_t at = 0; at <= text.size() && names.size() < 16;) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos)
                        end = text.size();
                std::string n = text.substr(at, end - at);
                at = end + 1;
                if (n.find('\0') != std::string::npos || !filename_is_valid(n.c_str()))
                        continue;
                std::string p = dir + "/" + n;
                int r = names.size() % 4 == 3 ? mkdir(p.c_str(), 0755)
                                              : close(open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
                if (r == 0)
                        names.push_back(n);
        }

        const PickFilter *filters[] = {&pick_filter_image_raw, &pick_filter_image_dir, &pick_filter_image_any};
        PickFilter f = *filters[(mode >> 3) % 3];
        if (mode & 0x20)
                f.architecture = NATIVE_ARCHITECTURE;
        const PickFlags flags = static_cast<PickFlags>(mode & 0x7);

        // The directory itself, and the first line read as a "___" pattern inside it.
        std::vector<std::string> paths = {dir};
        if (std::string first = text.substr(0, text.find('\n'));
            first.find('\0') == std::string::npos && filename_is_valid(first.c_str()))
                paths.push_back(dir + "/" + first + (mode & 0x40 ? "/" : ""));
        for (const auto &path : paths) {
                PickResult res = PICK_RESULT_NULL;
                int r = path_pick(nullptr, AT_FDCWD, path.c_str(), &f, flags, &res);
                if (r <= 0) {
                        assert_se(!res.path && res.fd < 0);
                        continue;
                }
                assert_se(r == 1 && res.path && res.fd >= 0);
                assert_se(f.type_mask == 0 || (f.type_mask & INODE_TYPE_MASK(res.st.st_mode)));
                assert_se(!res.version || version_is_valid(res.version));
                // Whatever was chosen lies inside the scratch tree.
                assert_se(path_startswith(res.path, scratch.c_str()) || !path_is_absolute(res.path));
                pick_result_done(&res);
        }

        for (const auto &n : names) {
                std::string p = dir + "/" + n;
                if (unlink(p.c_str()) < 0)
                        assert_se(rmdir(p.c_str()) == 0);
        }
        return 0;
}
