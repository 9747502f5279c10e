// Fuzz target for the kernel files read about processes and cgroups: /proc/PID/stat fields, the cgroup
// line of /proc/PID/cgroup for each hierarchy, keyed cgroup files (cgroup.events, memory.events,
// cpu.stat) and the driver names of /proc/devices that device allow lists match.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bpf-devices.h"
#include "alloc-util.h"
#include "bpf-program.h"
#include "cgroup-util.h"
#include "fd-util.h"
#include "log.h"
#include "process-util.h"
#include "strv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);

        // Every field a reader asks for, and some beyond the end.
        char field[64];
        for (unsigned n : {3u, 4u, 7u, 9u, 22u, 52u, 1000u})
                if (proc_stat_field(text.c_str(), n, field, sizeof field) == 0)
                        assert_se(field[0] && !strpbrk(field, " \t\n"));

        for (const char *controller : {static_cast<const char *>(nullptr), "cpu", "memory", "pids"}) {
                OwnedFile f{fmemopen(const_cast<char *>(text.data()), text.size() ?: 1, "r")};
                assert_se(f);
                OwnedStr path;
                if (cg_proc_cgroup_get_path(f.get(), controller, path.put()) == 0)
                        assert_se(path);
        }

        char *keys[] = {const_cast<char *>("populated"), const_cast<char *>("frozen"), const_cast<char *>("oom_kill"),
                        const_cast<char *>("usage_usec"), nullptr};
        for (CGroupKeyMode mode : {CGROUP_KEY_MODE_STRICT, CGROUP_KEY_MODE_TOLERANT}) {
                char *values[4] = {};
                int r = cg_parse_keyed_attribute(text.c_str(), keys, values, mode);
                if (r >= 0)
                        for (char *v : values)
                                free(v);
        }

        // Patterns extend a program in memory only on cgroup2; on the legacy hierarchy they would write
        // to the machine's devices controller.
        if (cg_all_unified() > 0)
                for (char type : {'b', 'c'})
                        for (const char *pattern : {"pts", "*", "sd*", "virtio?"}) {
                                BPFProgram *prog = nullptr;
                                assert_se(bpf_program_new(BPF_PROG_TYPE_CGROUP_DEVICE, "fuzz", &prog) == 0);
                                OwnedFile f{fmemopen(const_cast<char *>(text.data()), text.size() ?: 1, "r")};
                                assert_se(f);
                                (void) bpf_devices_allow_list_major_from(f.get(), prog, "/fuzz", pattern, type,
                                                                         CGROUP_DEVICE_READ);
                                bpf_program_free(prog);
                        }
        return 0;
}
