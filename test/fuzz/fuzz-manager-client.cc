// Fuzz target for what tools read of the manager's replies: the input's first byte picks a unit-file
// change list ("c") or unit list rows (anything else); the other lines, tab-separated fields, become the
// elements of a sealed message that is then read back, the rows sorted.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "bus-fuzz.h"
#include "bus-message.h"
#include "log.h"
#include "manager-client.h"

namespace {

using fuzz::field;
using fuzz::split;

int append_rows(vx_bus_message *m, bool changes, const std::vector<std::string> &lines) {
        if (int r = vx_bus_message_open_container(m, 'a', changes ? "(sss)" : "(ssssssouso)"); r < 0)
                return r;
        for (const std::string &line : lines) {
                std::vector<std::string> f = split(line, '\t');
                int r = changes ? vx_bus_message_append(m, "(sss)", field(f, 0), field(f, 1), field(f, 2))
                                : vx_bus_message_append(m, "(ssssssouso)", field(f, 0), field(f, 1), field(f, 2),
                                                        field(f, 3), field(f, 4), field(f, 5), "/unit",
                                                        static_cast<uint32_t>(strtoul(field(f, 6), nullptr, 10)),
                                                        field(f, 7), "/job");
                if (r < 0)
                        return r;
        }
        return vx_bus_message_close_container(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        vx_bus *bus = fuzz::unconnected_bus();

        if (size == 0)
                return 0;
        bool changes = data[0] == 'c';
        std::vector<std::string> lines =
                split(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1), '\n');

        OwnedBusMessage m;
        assert_se(vx_bus_message_new_method_call(bus, m.put(), nullptr, "/", nullptr, "Read") >= 0);
        if (append_rows(m.get(), changes, lines) < 0 || vx_bus_message_seal(m.get(), 1, 0) < 0)
                return 0;

        if (changes) {
                assert_se(bus_deserialize_and_dump_unit_file_changes(m.get(), false) == 0);
                return 0;
        }

        assert_se(vx_bus_message_enter_container(m.get(), 'a', "(ssssssouso)") > 0);
        std::vector<UnitInfo> rows;
        for (;;) {
                UnitInfo u;
                int r = bus_parse_unit_info(m.get(), &u);
                assert_se(r >= 0);
                if (r == 0)
                        break;
                // Every other row belongs to a machine named after its description.
                if (rows.size() % 2)
                        u.machine = u.description;
                rows.push_back(u);
        }
        assert_se(rows.size() == lines.size());
        std::sort(rows.begin(), rows.end(),
                  [](const UnitInfo &a, const UnitInfo &b) { return unit_info_compare(&a, &b) < 0; });
        for (size_t i = 1; i < rows.size(); i++)
                assert_se(unit_info_compare(&rows[i - 1], &rows[i]) <= 0);
        return 0;
}
