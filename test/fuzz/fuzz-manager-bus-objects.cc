// Fuzz target for method calls dispatched to the manager's object tree: a test-run manager with one
// unit and one installed job, every object registered as on the manager's own connections, and each
// input taken as one message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus-message.h"
#include "bus-objects.h"
#include "job.h"
#include "log.h"
#include "manager.h"
#include "object-tree.h"
#include "service.h"
#include "unit.h"
#include "vx-bus-private.h"

namespace {

// The unit-file methods that write act on this machine's configuration directories, whatever manager
// runs them: a fuzz target must never reach them (libFuzzer learns member names from the comparisons).
bool writes_unit_files(const char *member) {
        static const char *const writers[] = {
                "EnableUnitFiles",
                "DisableUnitFiles",
                "EnableUnitFilesWithFlags",
                "DisableUnitFilesWithFlags",
                "DisableUnitFilesWithFlagsAndInstallInfo",
                "ReenableUnitFiles",
                "LinkUnitFiles",
                "PresetUnitFiles",
                "PresetUnitFilesWithMode",
                "MaskUnitFiles",
                "UnmaskUnitFiles",
                "RevertUnitFiles",
                "SetDefaultTarget",
                "PresetAllUnitFiles",
                "AddDependencyUnitFiles",
        };
        for (const char *w : writers)
                if (member && strcmp(member, w) == 0)
                        return true;
        return false;
}

// Service-sized and zeroed: the Service interface reads the object as an empty service.
const UnitVTable fuzz_vtable = {
        .object_size = sizeof(Service),
        .active_state = [](Unit *) { return UNIT_INACTIVE; },
        .can_fail = true,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static int peer = -1;
        // A running connection whose replies go to a socket this target empties after each call.
        static vx_bus *bus = [] {
                log_set_max_level(LOG_CRIT);
                unit_vtable[UNIT_SERVICE] = &fuzz_vtable;
                Manager *m = nullptr;
                assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m) >= 0);
                Unit *u = unit_new(m, sizeof(Service));
                assert_se(u && unit_add_name(u, "fuzz.service") >= 0);
                u->load_state = UNIT_LOADED;
                Job *j = job_new(u, JOB_START);
                assert_se(j && hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j) >= 0);
                assert_se(job_install(j) == j);

                int s[2];
                assert_se(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s) == 0);
                vx_bus *b;
                assert_se(vx_bus_new(&b) >= 0);
                b->input_fd = b->output_fd = s[0];
                b->state = BUS_RUNNING;
                peer = s[1];
                assert_se(bus_setup_api_vtables(m, b) >= 0);
                return b;
        }();

        void *buffer = malloc(size ?: 1);
        assert_se(buffer);
        if (size > 0)
                memcpy(buffer, data, size);
        vx_bus_message *m;
        if (bus_message_from_malloc(bus, buffer, size, nullptr, 0, nullptr, &m) < 0) {
                free(buffer);
                return 0;
        }
        if (writes_unit_files(vx_bus_message_get_member(m))) {
                vx_bus_message_unref(m);
                return 0;
        }
        bus->dispatch_serial++;
        bus->current_message = m;
        (void) bus_process_object(bus, m);
        bus->current_message = nullptr;
        vx_bus_message_unref(m);

        char sink[65536];
        while (read(peer, sink, sizeof(sink)) > 0)
                ;
        return 0;
}
