// Fuzz target for the kernel's mount table as the mount units read it: the input, in the format of
// /proc/self/mountinfo, is read into a test-run manager without units twice (a second scan finds the units), and
// the units it made are loaded and dumped.
#include <stdint.h>
#include <stdio.h>

#include "fd-util.h"
#include "log.h"
#include "manager.h"
#include "mount.h"
#include "unit-fuzz.h"
#include "unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        static fuzz::ScratchUnitDir scratch{"fuzz-mount-table"};

        Manager *m = fuzz::run_manager();
        for (bool set_flags : {true, false}) {
                OwnedFile f{fmemopen(const_cast<uint8_t *>(data), size, "r")};
                if (!f) // an empty buffer
                        break;
                (void) mount_load_mountinfo(m, f.get(), set_flags);
                manager_dispatch_load_queue(m);
        }
        OwnedFile out{fopen("/dev/null", "we")};
        assert_se(out);
        m->units_per_type[UNIT_MOUNT].for_each([&](Unit *u) {
                assert_se(u->load_state != UNIT_STUB);
                unit_dump(u, out.get(), "");
        });
        fuzz::free_units(m);
        return 0;
}
