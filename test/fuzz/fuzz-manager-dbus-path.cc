// Fuzz target for the object-path readers on a test-run manager that holds one installed job: a job
// path names that job or is refused with one of the reader's errors; a unit path gives a unit, or an
// error with the bus error set where the path was refused for its name.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus-error.h"
#include "job.h"
#include "log.h"
#include "manager.h"
#include "unit.h"

namespace {

const UnitVTable fuzz_vtable = {
        .object_size = sizeof(Unit),
        .active_state = [](Unit *) { return UNIT_INACTIVE; },
        .can_fail = true,
};

Manager *fuzz_manager(Job **ret) {
        static Manager *m;
        static Job *job;
        if (!m) {
                log_set_max_level(LOG_CRIT);
                unit_vtable[UNIT_SERVICE] = &fuzz_vtable;
                assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m) >= 0);
                Unit *u = unit_new(m, sizeof(Unit));
                assert_se(u && unit_add_name(u, "fuzz.service") >= 0);
                job = job_new(u, JOB_START);
                assert_se(job && hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(job->id), job) >= 0);
                assert_se(job_install(job) == job);
        }
        *ret = job;
        return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
        Job *installed;
        Manager *m = fuzz_manager(&installed);

        Job *j = nullptr;
        int r = manager_get_job_from_dbus_path(m, s.c_str(), &j);
        assert_se(IN_SET(r, 0, -EINVAL, -ERANGE, -ENOENT));
        assert_se((r == 0) == (j != nullptr));
        if (r == 0)
                assert_se(j == installed);

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        Unit *u = nullptr;
        r = manager_load_unit_from_dbus_path(m, s.c_str(), &error, &u);
        assert_se((r == 0) == (u != nullptr));
        if (r == 0)
                assert_se(!vx_bus_error_is_set(&error));
        // A unit found by name is the one the name finds again.
        if (r == 0 && u->id)
                assert_se(manager_get_unit(m, u->id) == u);
        return 0;
}
