// Fuzz target for system-call filter items: each line split into name and error, then parsed into a
// filter map, which must only ever hold the values a loader understands.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "hashmap.h"
#include "log.h"
#include "macro.h"
#include "seccomp-util.h"

namespace {

// Both bounds are inclusive: 4095 passes and 4096 does not. The parameter is pointer-sized like
// the map's values, and an int error of -1 is still -1 once widened.
bool is_filter_value(intptr_t v) {
        return v == -1 || v == SECCOMP_ERROR_NUMBER_KILL || (v >= 0 && v <= 4095);
}

} // namespace

// The first byte picks the list kind and permissiveness; the rest holds one item per line, "~" inverting one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size < 1)
                return 0;
        std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
        // An embedded NUL would end line.c_str() early, so the parser would see less than the line
        // holds.
        if (input.find('\0') != std::string::npos)
                return 0;

        SeccompParseFlags base = static_cast<SeccompParseFlags>(
                data[0] & (SECCOMP_PARSE_INVERT | SECCOMP_PARSE_ALLOW_LIST | SECCOMP_PARSE_PERMISSIVE));
        // One map takes the items of all lines, so a later item meets what earlier ones left.
        OwnedHashmap filter{hashmap_new(nullptr)};
        assert_se(filter);

        size_t start = 0;
        // With <=, empty input still yields one empty item, and so does a trailing newline: for
        // "a\n" start becomes 2, equal to the size, then 3, which ends the loop.
        while (start <= input.size()) {
                size_t end = input.find('\n', start);
                if (end == std::string::npos)
                        end = input.size();
                std::string line = input.substr(start, end - start);
                start = end + 1;

                SeccompParseFlags flags = base;
                const char *item = line.c_str();
                if (item[0] == '~') {
                        // The flip is relative to the base flags: "~" sets the invert bit when the
                        // first byte left it clear, and clears it when set.
                        flags = static_cast<SeccompParseFlags>(flags ^ SECCOMP_PARSE_INVERT);
                        item++;
                }

                char *name = nullptr;
                int error = 42;
                int r = parse_syscall_and_errno(item, &name, &error);
                if (r < 0) {
                        // 42 is a marker: a refused item must leave both outputs untouched.
                        assert_se(!name && error == 42);
                        continue;
                }
                OwnedStr owned{name};
                assert_se(name[0] != 0 && !strchr(name, ':'));
                // The name is a prefix of the item after any "~", so "a:b" can give at most "a".
                assert_se(strncmp(item, name, strlen(name)) == 0);
                assert_se(error == -1 || is_filter_value(error));

                unsigned before = hashmap_size(filter.get());
                r = seccomp_parse_syscall_filter(name, error, filter.get(), flags, nullptr, nullptr, 0);
                assert_se(r == 0 || r == -EINVAL);
                // A failed single name must not change the number of entries. Names starting with
                // "@" are exempt from this check.
                if (r < 0 && name[0] != '@')
                        assert_se(hashmap_size(filter.get()) == before);
        }

        for (auto [key, value] : hashmap_entries<intptr_t, intptr_t>(filter.get()))
                assert_se(key != 0 && is_filter_value(value));
        return 0;
}
