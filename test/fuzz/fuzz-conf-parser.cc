// Fuzz target for the ini-style parser: the input is a file, read without and with a section list.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "conf-parser.h"
#include "fd-util.h"
#include "log.h"
#include "string-util.h"
#include "utf8.h"

namespace {

struct Seen {
        unsigned last_line = 0;
        unsigned calls = 0;
};

// Keys and values reach parsers stripped, valid UTF-8, the key non-empty and without "=", lines in order.
int check_assignment(const char *, const char *, unsigned line, const char *section, unsigned section_line,
                     const char *lvalue, int, const char *rvalue, void *, void *userdata) {
        auto *seen = static_cast<Seen *>(userdata);
        assert_se(lvalue && rvalue);
        size_t n = strlen(lvalue);
        assert_se(n > 0);
        assert_se(!strchr(lvalue, '='));
        assert_se(!strchr(WHITESPACE, lvalue[0]) && !strchr(WHITESPACE, lvalue[n - 1]));
        size_t m = strlen(rvalue);
        assert_se(m == 0 || (!strchr(WHITESPACE, rvalue[0]) && !strchr(WHITESPACE, rvalue[m - 1])));
        assert_se(utf8_is_valid(lvalue) && utf8_is_valid(rvalue));
        assert_se(line > seen->last_line);
        assert_se(section ? section_line > 0 && section_line < line : section_line == 0);
        seen->last_line = line;
        seen->calls++;
        return 1;
}

int any_key(const void *, const char *, const char *lvalue, ConfigParserCallback *ret_func, int *ret_ltype,
            void **ret_data, void *) {
        *ret_func = startswith(lvalue, "Unknown") ? nullptr : check_assignment;
        *ret_ltype = 0;
        *ret_data = nullptr;
        return 1;
}

struct Settings {
        Seen seen;
};

constexpr ConfigPerfItem items[] = {
        {"Unit.Description", check_assignment, 0, offsetof(Settings, seen)},
        {"Unit.After", check_assignment, 0, offsetof(Settings, seen)},
        {"Service.ExecStart", check_assignment, 0, offsetof(Settings, seen)},
        {"Service.Key", check_assignment, 0, offsetof(Settings, seen)},
        {"Service.Ignored", nullptr, 0, 0},
};

// The results a file can have: read to the end, or refused for its content.
bool expected(int r) {
        return r == 1 || r == -ENOBUFS || r == -EINVAL || r == -EBADMSG;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size == 0)
                return 0;
        std::string text(reinterpret_cast<const char *>(data), size);

        OwnedFile f{fmemopen(text.data(), text.size(), "r")};
        assert_se(f);
        Seen seen;
        int r_all = config_parse(nullptr, "fuzz.conf", f.get(), nullptr, any_key, nullptr, {}, &seen, nullptr);
        assert_se(expected(r_all));

        static const char sections[] = "Unit\0Service\0-Extra\0";
        f.reset(fmemopen(text.data(), text.size(), "r"));
        assert_se(f);
        Settings settings;
        int r = config_parse("fuzz.service", "fuzz.service", f.get(), sections, config_item_perf_lookup,
                             config_perf_table(config_perf_item_find<items>), CONFIG_PARSE_RELAXED, &settings, nullptr);
        // A section list only ever drops assignments; what makes a file unreadable does not depend on it.
        assert_se(r == r_all);
        assert_se(settings.seen.calls <= seen.calls);
        return 0;
}
