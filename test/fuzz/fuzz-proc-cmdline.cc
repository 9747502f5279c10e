// Fuzz target for the kernel command line: word splitting, the parse walk, key lookups against what the
// walk saw, and the filter of PID 1's arguments.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "initrd-util.h"
#include "log.h"
#include "proc-cmdline.h"
#include "strv.h"

namespace {

using Items = std::vector<std::pair<std::string, std::optional<std::string>>>;

int collect(const char *key, const char *value, void *data) {
        assert_se(key && !strchr(key, '='));
        static_cast<Items *>(data)->emplace_back(key, value ? std::optional<std::string>(value) : std::nullopt);
        return 0;
}

Items parse(ProcCmdlineFlags flags) {
        Items items;
        assert_se(proc_cmdline_parse(collect, &items, flags) == 0);
        return items;
}

// What a lookup of key must find among items: whether any matches, and the last value given.
std::pair<bool, std::optional<std::string>> expected(const Items &items, const std::string &key) {
        bool found = false;
        std::optional<std::string> value;
        for (const auto &[k, v] : items)
                if (proc_cmdline_key_streq(k.c_str(), key.c_str())) {
                        found = true;
                        if (v)
                                value = v;
                }
        return {found, value};
}

} // namespace

// The first byte picks the flags and the initrd answer; the rest is the kernel command line, then
// after a NUL the EFI options.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        log_set_max_level(LOG_CRIT);
        ProcCmdlineFlags flags =
                static_cast<ProcCmdlineFlags>(data[0] & (PROC_CMDLINE_DROP_RD_PREFIX | PROC_CMDLINE_RD_ONLY_IN_INITRD));
        in_initrd_force(data[0] & 0x80);

        std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
        size_t nul = input.find('\0');
        setenv("VEXMORA_PROC_CMDLINE", input.substr(0, nul).c_str(), 1);
        if (nul == std::string::npos)
                setenv("VEXMORA_EFI_OPTIONS", "", 1);
        else
                setenv("VEXMORA_EFI_OPTIONS", input.substr(nul + 1).c_str(), 1);

        Items all = parse(flags), kernel = parse(flags | PROC_CMDLINE_SKIP_EFI_OPTIONS);
        assert_se(all.size() >= kernel.size());
        Items efi(all.begin(), all.end() - static_cast<ptrdiff_t>(kernel.size()));

        for (const auto &[key, value] : all) {
                if (key.empty())
                        continue;
                // The kernel command line decides where it has the key; the EFI options only fill in.
                auto want = expected(kernel, key);
                if (!want.first)
                        want = expected(efi, key);
                assert_se(want.first);

                char *v = nullptr;
                int r = proc_cmdline_get_key(key.c_str(), flags | PROC_CMDLINE_VALUE_OPTIONAL, &v);
                assert_se(r == 1);
                assert_se(want.second ? v && *want.second == v : !v);
                free(v);

                bool b;
                r = proc_cmdline_get_bool(key.c_str(), flags, &b);
                assert_se(r == 1 || r == -EINVAL);
        }

        // The filter keeps a subsequence of the words after argv[0].
        char **words = nullptr;
        assert_se(proc_cmdline_strv(&words) == 0);
        if (words) {
                char **kept = nullptr;
                assert_se(proc_cmdline_filter_pid1_args(words, &kept) == 0);
                char **w = words[0] ? words + 1 : words;
                for (char *k : strv_range(kept)) {
                        while (*w && strcmp(*w, k) != 0)
                                w++;
                        assert_se(*w);
                        w++;
                }
                strv_free(kept);
        }
        strv_free(words);
        return 0;
}
