// Fuzz target for unit files: the input is written as a unit file and as one of its drop-ins in a
// scratch unit directory and loaded by a test-run manager without units. The unit is a service unless the text
// first opens the section of another type ([Socket], [Timer], [Path], [Mount], [Swap], [Automount],
// [Slice] or [Target]). Whatever the text, the load ends in a load state and leaks nothing.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <utility>

#include "log.h"
#include "manager.h"
#include "mkdir.h"
#include "unit-fuzz.h"
#include "plain-schedule.h"
#include "unit.h"

namespace {

UnitVTable fuzz_vtable;

// The unit directory with a drop-in directory for each type's unit.
struct Scratch : fuzz::ScratchUnitDir {
        Scratch() : ScratchUnitDir("fuzz-unit-file") {
                for (const char *type :
                     {"service", "socket", "timer", "path", "mount", "swap", "automount", "slice", "target"})
                        assert_se(mkdir_p((dir + "/fuzz." + type + ".d").c_str(), 0755) >= 0);
        }
};

// The type whose own section the text opens first.
UnitType type_of(std::string_view text) {
        static constexpr std::pair<std::string_view, UnitType> sections[] = {
                {"[Socket]", UNIT_SOCKET}, {"[Timer]", UNIT_TIMER},   {"[Path]", UNIT_PATH},
                {"[Mount]", UNIT_MOUNT},   {"[Swap]", UNIT_SWAP},     {"[Automount]", UNIT_AUTOMOUNT},
                {"[Slice]", UNIT_SLICE},   {"[Target]", UNIT_TARGET},
        };
        UnitType type = UNIT_SERVICE;
        size_t first = std::string_view::npos;
        for (auto &[header, t] : sections)
                if (size_t at = text.find(header); at < first) {
                        first = at;
                        type = t;
                }
        return type;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        static Scratch scratch;

        UnitType type = type_of(std::string_view(reinterpret_cast<const char *>(data), size));
        std::string name = std::string("fuzz.") + unit_type_to_string(type);
        fuzz_vtable = *unit_vtable[type];
        fuzz_vtable.load = [](Unit *u) { return unit_load_fragment_and_dropin(u, true); };
        const UnitVTable *saved = unit_vtable[type];
        unit_vtable[type] = &fuzz_vtable;

        const std::string text(reinterpret_cast<const char *>(data), size);
        for (const std::string &file : {name, name + ".d/fuzz.conf"})
                (void) scratch.put(file, text);

        Manager *m = fuzz::run_manager();

        Unit *u = nullptr;
        int r = manager_load_unit(m, name.c_str(), nullptr, nullptr, &u);
        assert_se(r >= 0 || r == -ENOMEM);
        if (r >= 0) {
                assert_se(u->load_state != UNIT_STUB);
                assert_se(u->load_state != UNIT_NOT_FOUND);
                assert_se((u->load_state == UNIT_LOADED || u->load_state == UNIT_MASKED) == (u->load_error == 0));
        }
        fuzz::free_units(m);
        unit_vtable[type] = saved;
        return 0;
}
