// Fuzz target for socket unit files: the input is written as a socket's unit file in a scratch unit
// directory, loaded by a fresh test-run manager through the socket type's own load, and dumped. Whatever
// the text, the load ends in a load state, the dump holds, and nothing leaks.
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
#include "socket.h"
#include "unit.h"

namespace {

// The unit directory, made on first use and removed at exit.
struct Scratch {
        std::string dir;
        Scratch() {
                char t[] = "/tmp/fuzz-socket-unit-XXXXXX";
                assert_se(mkdtemp(t));
                dir = t;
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

        {
                OwnedFile f{fopen((scratch.dir + "/fuzz.socket").c_str(), "we")};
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
        int r = manager_load_unit(m, "fuzz.socket", nullptr, nullptr, &u);
        assert_se(r >= 0 || r == -ENOMEM);
        if (r >= 0) {
                assert_se(u->load_state != UNIT_STUB);
                assert_se((u->load_state == UNIT_LOADED || u->load_state == UNIT_MASKED) == (u->load_error == 0));
                if (u->load_state == UNIT_LOADED) {
                        char *buf = nullptr;
                        size_t n = 0;
                        FILE *f = open_memstream(&buf, &n);
                        assert_se(f);
                        socket_dump(u, f, nullptr);
                        assert_se(fclose(f) == 0);
                        free(buf);
                }
        }
        manager_free(m);
        return 0;
}
