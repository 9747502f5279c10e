// Fuzz target for the checking pass over unit settings sent as "a(sv)": each input line is one pair, a
// name, a variant signature from the list below and its values, all tab-separated. The pass must end
// in a count of 0 or an error with the bus error set, and change nothing on the unit being created.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-fuzz.h"
#include "bus-message.h"
#include "log.h"
#include "manager.h"
#include "string-util.h"
#include "unit-set-properties.h"
#include "unit.h"
#include "vx-bus-private.h"

namespace {

struct Scratch {
        std::string dir;
        Manager *m = nullptr;
        Unit *u = nullptr;

        Scratch() {
                char t[] = "/tmp/fuzz-unit-set-properties-XXXXXX";
                assert_se(mkdtemp(t));
                dir = t;
                assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m) == 0);
                assert_se(free_and_strdup(&m->lookup_paths.transient, t) >= 0);
                assert_se(manager_load_unit(m, "fuzz.service", nullptr, nullptr, &u) == 0);
                assert_se(unit_make_transient(u) == 0);
        }
        ~Scratch() {
                manager_free(m);
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
        }
};

constexpr const char *signatures[] = {"s", "b", "t", "u", "i", "as", "a(sbbs)", "(aiai)", "ay"};

int64_t number(const char *s) {
        return strtoll(s, nullptr, 0);
}

// The variant of one line: fields[1] picks the signature, the fields after it are the values.
int append_value(vx_bus_message *m, const std::vector<std::string> &fields) {
        const char *sig = signatures[static_cast<uint64_t>(number(fuzz::field(fields, 1))) % std::size(signatures)];
        auto value = [&](size_t i) { return fuzz::field(fields, 2 + i); };
        size_t n = fields.size() > 2 ? fields.size() - 2 : 0;
        if (int r = vx_bus_message_open_container(m, 'v', sig); r < 0)
                return r;
        int r = 0;
        switch (sig[0]) {
        case 's':
                r = vx_bus_message_append(m, "s", value(0));
                break;
        case 'b':
                r = vx_bus_message_append(m, "b", static_cast<int>(number(value(0)) != 0));
                break;
        case 't':
                r = vx_bus_message_append(m, "t", static_cast<uint64_t>(number(value(0))));
                break;
        case 'u':
                r = vx_bus_message_append(m, "u", static_cast<uint32_t>(number(value(0))));
                break;
        case 'i':
                r = vx_bus_message_append(m, "i", static_cast<int32_t>(number(value(0))));
                break;
        case '(': {
                r = vx_bus_message_open_container(m, 'r', "aiai");
                for (int half = 0; r >= 0 && half < 2; half++) {
                        r = vx_bus_message_open_container(m, 'a', "i");
                        for (size_t i = half; r >= 0 && i < n; i += 2)
                                r = vx_bus_message_append(m, "i", static_cast<int32_t>(number(value(i))));
                        if (r >= 0)
                                r = vx_bus_message_close_container(m);
                }
                if (r >= 0)
                        r = vx_bus_message_close_container(m);
                break;
        }
        default: // the arrays
                if (streq(sig, "ay")) {
                        r = vx_bus_message_append_array(m, 'y', value(0), strlen(value(0)));
                        break;
                }
                r = vx_bus_message_open_container(m, 'a', sig + 1);
                if (streq(sig, "as"))
                        for (size_t i = 0; r >= 0 && i < n; i++)
                                r = vx_bus_message_append(m, "s", value(i));
                else
                        for (size_t i = 0; r >= 0 && i < n; i += 4)
                                r = vx_bus_message_append(m, "(sbbs)", value(i),
                                                          static_cast<int>(number(value(i + 1)) != 0),
                                                          static_cast<int>(number(value(i + 2)) != 0), value(i + 3));
                if (r >= 0)
                        r = vx_bus_message_close_container(m);
        }
        if (r < 0)
                return r;
        return vx_bus_message_close_container(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        static Scratch scratch;
        vx_bus *bus = fuzz::unconnected_bus();

        OwnedBusMessage m;
        assert_se(vx_bus_message_new_method_call(bus, m.put(), nullptr, "/", "io.vexmora.Fuzz", "Set") == 0);
        assert_se(vx_bus_message_open_container(m.get(), 'a', "(sv)") >= 0);
        for (const std::string &line :
             fuzz::split(std::string_view(reinterpret_cast<const char *>(data), size), '\n')) {
                std::vector<std::string> fields = fuzz::split(line, '\t');
                if (vx_bus_message_open_container(m.get(), 'r', "sv") < 0 ||
                    vx_bus_message_append(m.get(), "s", fuzz::field(fields, 0)) < 0 ||
                    append_value(m.get(), fields) < 0 || vx_bus_message_close_container(m.get()) < 0)
                        return 0; // text that is no valid string: not a message anyone can send
        }
        assert_se(vx_bus_message_close_container(m.get()) >= 0);
        assert_se(vx_bus_message_seal(m.get(), 1, 0) == 0);

        Unit *u = scratch.u;
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        int r = bus_unit_set_properties(u, m.get(), UnitWriteFlags(0), /* commit= */ true, &error);
        assert_se(r <= 0);
        assert_se((r < 0) == !!vx_bus_error_is_set(&error));
        if (r == 0)
                assert_se(vx_bus_message_at_end(m.get(), true) > 0);
        // Nothing the checking pass met changed the unit or wrote a line.
        assert_se(!u->description && !u->conditions && !u->asserts && !u->documentation && u->markers == 0);
        assert_se(ftell(u->transient_file) ==
                  static_cast<long>(strlen("# This is a transient unit file, created programmatically via the vexmora "
                                           "API. Do not edit.\n")));
        return 0;
}
