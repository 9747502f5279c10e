// Fuzz target for the job object-path reader on a test-run manager that holds one installed job: a
// path names that job, or is refused with one of the reader's errors.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "job.h"
#include "log.h"
#include "manager.h"
#include "unit.h"

namespace {

const UnitVTable fuzz_vtable = {
        .object_size = sizeof(Unit),
        .init = nullptr,
        .done = nullptr,
        .load = nullptr,
        .start = nullptr,
        .stop = nullptr,
        .active_state = [](Unit *) { return UNIT_INACTIVE; },
        .sub_state_to_string = nullptr,
        .will_restart = nullptr,
        .may_gc = nullptr,
        .release_resources = nullptr,
        .shutdown = nullptr,
        .can_fail = true,
        .can_trigger = false,
        .gc_jobs = false,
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
        return 0;
}
