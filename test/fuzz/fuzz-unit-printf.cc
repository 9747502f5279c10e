// Fuzz target for specifiers in unit settings: the input is expanded with both tables on a template
// instance of a test-run manager. Whatever the text, the expansion gives a result within its limit or an
// error, and leaks nothing.
#include <stdint.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "log.h"
#include "manager.h"
#include "unit-name.h"
#include "unit-printf.h"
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
                assert_se(unit_add_name(u, "fuzz-a-b@home-user\\x2dx.service") == 0);
        }
        ~Instance() { manager_free(m); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 16384)
                return 0;
        log_set_max_level(LOG_CRIT);
        static Instance instance;
        const std::string text(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));

        OwnedStr s;
        int r = unit_name_printf(instance.u, text.c_str(), s.put());
        assert_se(r < 0 || strlen(s.get()) <= UNIT_NAME_MAX);

        for (size_t max : {size_t(64), size_t(4095)}) {
                OwnedStr t;
                r = unit_full_printf_full(instance.u, text.c_str(), max, t.put());
                assert_se(r < 0 || strlen(t.get()) <= max);
        }
        return 0;
}
