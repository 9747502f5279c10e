// Fuzz target for settings the manager writes into drop-ins: the first byte picks the escaping and the
// section, the rest (up to a NUL) is the value, written as "Key=" and the value. The write is either
// refused, or the file reads back as exactly the assignments of Key the text's lines hold (one for
// escaped text) whose values, unescaped as the escaping says, are the lines' values.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "conf-parser.h"
#include "escape.h"
#include "log.h"
#include "manager.h"
#include "string-util.h"
#include "unit.h"

namespace {

struct Assignment {
        std::string section, key, value;
};

int record(const char *, const char *, unsigned, const char *section, unsigned, const char *lvalue, int,
           const char *rvalue, void *, void *userdata) {
        static_cast<std::vector<Assignment> *>(userdata)->push_back({section ? section : "", lvalue, rvalue});
        return 0;
}

int any_key(const void *, const char *, const char *, ConfigParserCallback *ret_func, int *ret_ltype, void **ret_data,
            void *) {
        *ret_func = record;
        *ret_ltype = 0;
        *ret_data = nullptr;
        return 1;
}

constexpr UnitWriteFlags modes[] = {
        UnitWriteFlags(0),
        UNIT_ESCAPE_SPECIFIERS,
        UNIT_ESCAPE_EXEC_SYNTAX_ENV,
        UNIT_ESCAPE_SPECIFIERS | UNIT_ESCAPE_EXEC_SYNTAX_ENV,
        UNIT_ESCAPE_EXEC_SYNTAX,
        UNIT_ESCAPE_SPECIFIERS | UNIT_ESCAPE_EXEC_SYNTAX,
        UNIT_ESCAPE_C,
        UNIT_ESCAPE_SPECIFIERS | UNIT_ESCAPE_C,
};

std::string replace_all(const std::string &s, const char *from, const char *to) {
        OwnedStr r{strreplace(s.c_str(), from, to)};
        assert_se(r);
        return r.get();
}

// The value as the writer meant it, undoing the escapes in the reverse order of their making.
bool unescape(const std::string &read, UnitWriteFlags mode, std::string *ret) {
        std::string s = read;
        if (mode & (UNIT_ESCAPE_EXEC_SYNTAX_ENV | UNIT_ESCAPE_EXEC_SYNTAX | UNIT_ESCAPE_C)) {
                OwnedStr u;
                ssize_t n = cunescape(s.c_str(), CUnescapeFlags(0), u.put());
                if (n < 0)
                        return false;
                s.assign(u.get(), static_cast<size_t>(n));
        }
        if (mode & UNIT_ESCAPE_EXEC_SYNTAX_ENV)
                s = replace_all(s, "$$", "$");
        if (mode & UNIT_ESCAPE_SPECIFIERS)
                s = replace_all(s, "%%", "%");
        *ret = s;
        return true;
}

struct Scratch {
        std::string dir;
        Manager *m = nullptr;
        Unit *u = nullptr;

        Scratch() {
                char t[] = "/tmp/fuzz-unit-write-setting-XXXXXX";
                assert_se(mkdtemp(t));
                dir = t;
                assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m) == 0);
                free(m->lookup_paths.persistent_control);
                m->lookup_paths.persistent_control = strdup(t);
                assert_se(m->lookup_paths.persistent_control);
                assert_se(unit_new_for_name(m, unit_vtable[UNIT_SERVICE]->object_size, "fuzz.service", &u) == 0);
        }
        ~Scratch() {
                manager_free(m);
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
        }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size == 0)
                return 0;
        static Scratch scratch;

        UnitWriteFlags mode = modes[data[0] % std::size(modes)];
        bool private_section = data[0] & 0x80;
        std::string value(reinterpret_cast<const char *>(data + 1),
                          strnlen(reinterpret_cast<const char *>(data + 1), size - 1));
        std::string text = "Key=" + value;

        std::string path = scratch.dir + "/fuzz.service.d/50-Key.conf";
        (void) unlink(path.c_str());
        UnitWriteFlags flags = UNIT_PERSISTENT | mode | (private_section ? UNIT_PRIVATE : UnitWriteFlags(0));
        int r = unit_write_setting(scratch.u, flags, "Key", text.c_str());
        if (r == -EINVAL) {
                assert_se(access(path.c_str(), F_OK) < 0);
                return 0;
        }
        assert_se(r == 0);

        FILE *f = fopen(path.c_str(), "re");
        assert_se(f);
        std::vector<Assignment> seen;
        assert_se(config_parse(nullptr, path.c_str(), f, "Unit\0Service\0", any_key, nullptr, ConfigParseFlags(0),
                               &seen, nullptr) >= 0);
        fclose(f);
        // The reader strips each value: the line break of unescaped text, and the spaces around it (the
        // only blanks that reach the file unescaped). Unescaped text may be several lines, each of which
        // the writer has checked assigns Key.
        bool escaped = mode & (UNIT_ESCAPE_EXEC_SYNTAX_ENV | UNIT_ESCAPE_EXEC_SYNTAX | UNIT_ESCAPE_C);
        std::string rest = text;
        if (!escaped && !rest.empty() && rest.back() == '\n')
                rest.pop_back();
        std::vector<std::string> wants;
        for (size_t nl; !escaped && (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1))
                wants.push_back(rest.substr(0, nl));
        wants.push_back(rest);
        assert_se(seen.size() == wants.size());

        for (size_t i = 0; i < wants.size(); i++) {
                assert_se(seen[i].section == (private_section ? "Service" : "Unit"));
                assert_se(seen[i].key == "Key");
                assert_se(wants[i].starts_with("Key="));
                std::string want = wants[i].substr(4);
                size_t b = want.find_first_not_of(' '), e = want.find_last_not_of(' ');
                want = b == std::string::npos ? "" : want.substr(b, e - b + 1);

                std::string got;
                assert_se(unescape(seen[i].value, mode, &got));
                assert_se(got == want);
        }
        return 0;
}
