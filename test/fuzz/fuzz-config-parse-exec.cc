// Fuzz target for command lines of unit files: the input is parsed as an ExecStart= value behind every
// combination of the prefix characters, on a service of a test-run manager. Whatever the text, the parser
// takes it, ignores it or refuses it as fatal; every command it keeps is runnable as stored, and an empty
// value frees them all.
#include <stdint.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "exec-command.h"
#include "load-fragment.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "string-util.h"
#include "service.h"
#include "unit.h"

namespace {

// The manager and its one unit, made on first use.
struct Instance {
        Manager *m = nullptr;
        Unit *u = nullptr;
        Instance() {
                assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m) == 0);
                u = unit_new(m, unit_vtable[UNIT_SERVICE]->object_size);
                assert_se(u);
                assert_se(unit_add_name(u, "fuzz-a@b.service") == 0);
        }
        ~Instance() { manager_free(m); }
};

// Every prefix character once, "!" twice for the doubled form; in this order each one takes effect.
constexpr char kPrefixes[] = "-@:+!!";
constexpr unsigned kPrefixCount = sizeof(kPrefixes) - 1;

// A command as stored: runnable, with flags that exclude one another where they must.
void check(const ExecCommand *c, bool argv0_is_path) {
        assert_se(c->path && c->argv && c->argv[0]);
        assert_se(string_is_safe(c->path));
        assert_se(path_is_absolute(c->path) ? path_is_valid_full(c->path, true) : filename_is_valid(c->path));
        assert_se(!path_implies_directory(c->path));
        unsigned f = c->flags;
        assert_se((f & ~0x1fu) == 0);
        assert_se(__builtin_popcount(f & (EXEC_COMMAND_FULLY_PRIVILEGED | EXEC_COMMAND_NO_SETUID |
                                          EXEC_COMMAND_AMBIENT_MAGIC)) <= 1);
        if (argv0_is_path) {
                OwnedStr simplified{strdup(c->argv[0])};
                assert_se(simplified);
                assert_se(streq(path_simplify(simplified.get()), c->path));
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 4096)
                return 0;
        log_set_max_level(LOG_CRIT);
        static Instance instance;
        const std::string value(reinterpret_cast<const char *>(data),
                                strnlen(reinterpret_cast<const char *>(data), size));
        // Without an "@" anywhere (escapes could make one) every command starts its argv with its executable.
        bool no_at = value.find_first_of("@\\") == std::string::npos;

        for (unsigned mask = 0; mask < 1u << kPrefixCount; mask++) {
                std::string prefix;
                for (unsigned i = 0; i < kPrefixCount; i++)
                        if (mask & 1u << i)
                                prefix += kPrefixes[i];
                const std::string text = prefix + value;

                ExecCommand *lists[_SERVICE_EXEC_COMMAND_MAX] = {};
                int r = config_parse_exec("fuzz-a@b.service", "fuzz.conf", 1, "Service", 1, "ExecStart",
                                          SERVICE_EXEC_START, text.c_str(), lists, instance.u);
                assert_se(r == 0 || r == -ENOEXEC || r == -ENOMEM);
                for (int i = 0; i < _SERVICE_EXEC_COMMAND_MAX; i++)
                        assert_se(i == SERVICE_EXEC_START || !lists[i]);
                bool has_at = prefix.find('@') != std::string::npos;
                for (const ExecCommand *c = lists[SERVICE_EXEC_START]; c; c = c->next)
                        check(c, no_at && !has_at);

                // The prefix given is the first command's: "-" makes its failures non-fatal, so only a later
                // command can fail the value.
                bool ignore = prefix.find('-') != std::string::npos;
                if (r == -ENOEXEC && ignore)
                        assert_se(value.find(';') != std::string::npos);
                if (const ExecCommand *first = lists[SERVICE_EXEC_START]; first && !prefix.empty()) {
                        unsigned want =
                                (ignore ? unsigned(EXEC_COMMAND_IGNORE_FAILURE) : 0u) |
                                (prefix.find(':') != std::string::npos ? unsigned(EXEC_COMMAND_NO_ENV_EXPAND) : 0u);
                        bool privileged = prefix.find('+') != std::string::npos;
                        if (privileged)
                                want |= EXEC_COMMAND_FULLY_PRIVILEGED;
                        else if (prefix.ends_with("!!"))
                                want |= EXEC_COMMAND_AMBIENT_MAGIC;
                        assert_se((first->flags & want) == want);
                        // One "!" of the prefix may be doubled by the value.
                        if (!privileged && prefix.ends_with("!"))
                                assert_se(first->flags & (EXEC_COMMAND_NO_SETUID | EXEC_COMMAND_AMBIENT_MAGIC));
                }

                assert_se(config_parse_exec("fuzz-a@b.service", "fuzz.conf", 2, "Service", 1, "ExecStart",
                                            SERVICE_EXEC_START, "", lists, instance.u) == 0);
                assert_se(!lists[SERVICE_EXEC_START]);
        }
        return 0;
}
