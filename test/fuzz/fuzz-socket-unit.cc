// Fuzz target for socket unit files: the input is written as a socket's unit file in a scratch unit
// directory, loaded by a test-run manager without units through the socket type's own load, and dumped. Whatever
// the text, the load ends in a load state, the dump holds, and nothing leaks.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fd-util.h"
#include "log.h"
#include "manager.h"
#include "socket.h"
#include "unit-fuzz.h"
#include "unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        static fuzz::ScratchUnitDir scratch("fuzz-socket-unit");

        {
                OwnedFile f{fopen((scratch.dir + "/fuzz.socket").c_str(), "we")};
                assert_se(f);
                assert_se(fwrite(data, 1, size, f.get()) == size);
        }

        Manager *m = fuzz::run_manager();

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
        fuzz::free_units(m);
        return 0;
}
