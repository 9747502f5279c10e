// Fuzz target for the serialized state a manager reads from its previous instance: the manager section, unit
// sections and the jobs inside them, read into a fresh test-run manager and written out again.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "manager.h"
#include "serialize.h"

namespace {

const UnitVTable fuzz_vtable = {
        .object_size = sizeof(Unit),
        .load =
                [](Unit *u) {
                        u->load_state = UNIT_LOADED;
                        return 0;
                },
        .serialize = [](Unit *, FILE *, FDSet *) { return 0; },
        .deserialize_item = [](Unit *, const char *, const char *, FDSet *) { return 0; },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        unit_vtable[UNIT_SERVICE] = &fuzz_vtable;

        Manager *m = nullptr;
        assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                              &m) == 0);
        Owned<Manager, manager_free> owned{m};

        FILE *f = nullptr;
        assert_se(open_serialization_file("fuzz-state", &f) == 0);
        OwnedFile in{f};
        assert_se(fwrite(data, 1, size, f) == size);
        rewind(f);

        // A few descriptors for "notify-fd=" and the like to find.
        OwnedFDSet fds{fdset_new()};
        assert_se(fds);
        for (int i = 0; i < 3; i++)
                assert_se(fdset_consume(fds.get(), open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0);

        (void) manager_deserialize(m, f, fds.get());
        assert_se(m->n_reloading == 0);
        // Overrides read back act on the process: undo them for the next input.
        manager_restore_original_log_level(m);
        manager_restore_original_log_target(m);
        log_set_max_level(LOG_CRIT);

        FILE *o = nullptr;
        assert_se(manager_open_serialization(m, &o) == 0);
        OwnedFile out{o};
        OwnedFDSet out_fds{fdset_new()};
        assert_se(out_fds);
        assert_se(manager_serialize(m, o, out_fds.get(), false) == 0);
        return 0;
}
