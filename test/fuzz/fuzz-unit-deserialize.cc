// Fuzz target for the unit types' own readers of the serialized state: the input is the unit sections of
// a state stream (a unit's name on a line, its key=value lines, an empty line), read by a fresh test-run
// manager with the real unit types, each section by its unit's type, and written out again.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>

#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "manager.h"
#include "serialize.h"
#include "unit-fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        static fuzz::ScratchUnitDir scratch{"fuzz-unit-deserialize"};

        Manager *m = fuzz::new_unit_manager();
        Owned<Manager, manager_free> owned{m};

        FILE *f = nullptr;
        assert_se(open_serialization_file("fuzz-state", &f) == 0);
        OwnedFile in{f};
        // An empty manager section first: the input begins with the units.
        assert_se(fputc('\n', f) == '\n');
        assert_se(fwrite(data, 1, size, f) == size);
        rewind(f);

        // A few descriptors for "socket-fd=", "fifo=" and the like to find.
        OwnedFDSet fds{fdset_new()};
        assert_se(fds);
        for (int i = 0; i < 4; i++)
                assert_se(fdset_consume(fds.get(), open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0);

        (void) manager_deserialize(m, f, fds.get());
        assert_se(m->n_reloading == 0);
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
