// Fuzz target for the hardware database source parser: any text compiled as the one source file below a
// scratch root. The database written opens in the reader, and every literal match of a record finds the
// keys of the record's property lines, which this target picks out of the text on its own.
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "hwdb-util.h"
#include "log.h"
#include "vexmora/vx-hwdb.h"

namespace {

// A private tmpfs where the kernel gives one (the compiler syncs what it writes), else a plain directory.
const std::string &scratch_root() {
        static std::string root;
        if (!root.empty())
                return root;
        char path[] = "/tmp/fuzz-hwdb-source-XXXXXX";
        assert_se(mkdtemp(path));
        root = path;
        static bool mounted = unshare(CLONE_NEWNS) == 0 &&
                              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              mount("tmpfs", path, "tmpfs", 0, "mode=0755") == 0;
        std::filesystem::create_directories(root + "/etc/hevo/hwdb.d");
        atexit([] {
                if (mounted)
                        (void) umount2(root.c_str(), MNT_DETACH);
                std::error_code ignored;
                std::filesystem::remove_all(root, ignored);
        });
        return root;
}

bool is_blank(char c) {
        return c == ' ' || c == '\t';
}

// (match, property name) for each property line under a match without glob characters.
std::vector<std::pair<std::string, std::string>> literal_properties(const uint8_t *data, size_t size) {
        std::vector<std::pair<std::string, std::string>> found;
        std::string text(reinterpret_cast<const char *>(data), size);
        OwnedFile f{fmemopen(text.data(), text.size() ?: 1, "r")};
        assert_se(f);
        if (text.empty())
                return found;

        std::vector<std::string> matches;
        enum { NONE, MATCH, DATA } state = NONE;
        for (;;) {
                OwnedStr buf;
                if (read_line(f.get(), LONG_LINE_MAX, buf.put()) <= 0)
                        break;
                std::string line = buf.get();
                if (line.starts_with('#'))
                        continue;
                line = line.substr(0, line.find('#'));
                while (!line.empty() && strchr(" \t\n\r", line.back()))
                        line.pop_back();
                if (line.empty()) {
                        matches.clear();
                        state = NONE;
                        continue;
                }
                if (line[0] != ' ') {
                        if (state == DATA) {
                                matches.clear();
                                state = NONE;
                        } else {
                                matches.push_back(line);
                                state = MATCH;
                        }
                        continue;
                }
                if (state == NONE)
                        continue;
                state = DATA;
                size_t eq = line.find('=');
                if (eq == std::string::npos)
                        continue;
                std::string key = line.substr(0, eq);
                size_t skip = 0;
                while (skip + 1 < key.size() && is_blank(key[skip]) && is_blank(key[skip + 1]))
                        skip++;
                key = key.substr(skip);
                // Only a key stored after a space is a property for the reader.
                if (key.size() < 2 || key[0] != ' ')
                        continue;
                for (const auto &m : matches)
                        if (m.find_first_of("*?[") == std::string::npos)
                                found.emplace_back(m, key.substr(1));
        }
        return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string &root = scratch_root();

        OwnedFile f{fopen((root + "/etc/hevo/hwdb.d/fuzz.hwdb").c_str(), "we")};
        assert_se(f);
        assert_se(size == 0 || fwrite(data, size, 1, f.get()) == 1);
        assert_se(fflush(f.get()) == 0);
        f.reset();

        bool compat = size % 2;
        assert_se(hwdb_update(root.c_str(), nullptr, false, compat) == 0);
        OwnedHwdb hwdb;
        assert_se(vx_hwdb_new_from_path((root + "/etc/hevo/hwdb.bin").c_str(), hwdb.put()) == 0);
        for (const auto &[match, key] : literal_properties(data, size)) {
                const char *value;
                assert_se(vx_hwdb_get(hwdb.get(), match.c_str(), key.c_str(), &value) == 0);
        }
        return 0;
}
