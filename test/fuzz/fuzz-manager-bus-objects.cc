// Fuzz target for method calls dispatched to the manager's object tree: a test-run manager with one
// unit and one installed job, every object registered as on the manager's own connections, and each
// input taken as one message.
#include <stdint.h>

#include "bus-fuzz.h"
#include "job.h"
#include "log.h"
#include "manager-bus-fuzz.h"
#include "manager.h"
#include "object-tree.h"
#include "service.h"
#include "unit-fuzz.h"
#include "unit.h"

namespace {

// Service-sized and zeroed: the Service interface reads the object as an empty service.
const UnitVTable fuzz_vtable = {
        .object_size = sizeof(Service),
        .active_state = [](Unit *) { return UNIT_INACTIVE; },
        .can_fail = true,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        // Replies go to a socket this target empties after each call.
        static fuzz::ReplyingBus replying = [] {
                log_set_max_level(LOG_CRIT);
                unit_vtable[UNIT_SERVICE] = &fuzz_vtable;
                Manager *m = fuzz::new_test_manager();
                Unit *u = unit_new(m, sizeof(Service));
                assert_se(u && unit_add_name(u, "fuzz.service") >= 0);
                u->load_state = UNIT_LOADED;
                Job *j = job_new(u, JOB_START);
                assert_se(j && hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j) >= 0);
                assert_se(job_install(j) == j);

                fuzz::ReplyingBus b = fuzz::replying_bus();
                assert_se(bus_setup_api_vtables(m, b.bus) >= 0);
                return b;
        }();

        vx_bus_message *m = fuzz::message_from_input(replying.bus, data, size);
        if (!m)
                return 0;
        if (fuzz::writes_unit_files(vx_bus_message_get_member(m))) {
                vx_bus_message_unref(m);
                return 0;
        }
        fuzz::dispatch_to_objects(replying.bus, m);
        vx_bus_message_unref(m);
        fuzz::drain_replies(replying.peer);
        return 0;
}
