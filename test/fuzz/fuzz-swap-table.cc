// Fuzz target for the kernel's swap table as the swap units read it: the input, in the format of
// /proc/swaps, is scanned by a test-run manager without units, and scanned again once empty (every swap gone).
#include <stdint.h>
#include <stdio.h>

#include "fd-util.h"
#include "log.h"
#include "manager.h"
#include "plain-schedule.h"
#include "swap.h"
#include "unit-fuzz.h"
#include "unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        static fuzz::ScratchUnitDir scratch{"fuzz-swap-table"};

        Manager *m = fuzz::run_manager();
        static const char header_only[] = "Filename\tType\tSize\tUsed\tPriority\n";
        for (bool again : {false, true}) {
                m->proc_swaps = again ? fmemopen(const_cast<char *>(header_only), sizeof header_only - 1, "r")
                                      : fmemopen(const_cast<uint8_t *>(data), size, "r");
                if (m->proc_swaps)
                        (void) swap_process_proc_swaps(m);
                if (m->proc_swaps)
                        fclose(m->proc_swaps);
                m->proc_swaps = nullptr;
        }
        OwnedFile out{fopen("/dev/null", "we")};
        assert_se(out);
        m->units_per_type[UNIT_SWAP].for_each([&](Unit *u) { unit_dump(u, out.get(), ""); });
        fuzz::free_units(m);
        return 0;
}
