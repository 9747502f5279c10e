// Fuzz target for unit files: the input is written as a service's unit file and as one of its drop-ins
// in a scratch unit directory and loaded by a fresh test-run manager. Whatever the text, the load ends
// in a load state and leaks nothing.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fd-util.h"
#include "log.h"
#include "manager.h"
#include "mkdir.h"
#include "path-lookup.h"
#include "rm-rf.h"
#include "unit.h"

namespace {

UnitVTable fuzz_vtable;

// The unit directory, made on first use and removed at exit.
struct Scratch {
        std::string dir;
        Scratch() {
                char t[] = "/tmp/fuzz-unit-file-XXXXXX";
                assert_se(mkdtemp(t));
                dir = t;
                assert_se(mkdir_p((dir + "/fuzz.service.d").c_str(), 0755) >= 0);
                assert_se(setenv("VEXMORA_UNIT_PATH", dir.c_str(), 1) == 0);
        }
        ~Scratch() { (void) rm_rf_at(AT_FDCWD, dir.c_str(), RmRfFlags(RM_RF_ROOT | RM_RF_PHYSICAL)); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        static Scratch scratch;

        fuzz_vtable = *unit_vtable[UNIT_SERVICE];
        fuzz_vtable.load = [](Unit *u) { return unit_load_fragment_and_dropin(u, true); };
        const UnitVTable *saved = unit_vtable[UNIT_SERVICE];
        unit_vtable[UNIT_SERVICE] = &fuzz_vtable;

        for (const char *name : {"/fuzz.service", "/fuzz.service.d/fuzz.conf"}) {
                OwnedFile f{fopen((scratch.dir + name).c_str(), "we")};
                assert_se(f);
                assert_se(fwrite(data, 1, size, f.get()) == size);
        }

        Manager *m = nullptr;
        assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                              &m) == 0);
        assert_se(lookup_paths_init(&m->lookup_paths, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr) ==
                  0);

        Unit *u = nullptr;
        int r = manager_load_unit(m, "fuzz.service", nullptr, nullptr, &u);
        assert_se(r >= 0 || r == -ENOMEM);
        if (r >= 0) {
                assert_se(u->load_state != UNIT_STUB);
                assert_se(u->load_state != UNIT_NOT_FOUND);
                assert_se((u->load_state == UNIT_LOADED || u->load_state == UNIT_MASKED) == (u->load_error == 0));
        }
        manager_free(m);
        unit_vtable[UNIT_SERVICE] = saved;
        return 0;
}
