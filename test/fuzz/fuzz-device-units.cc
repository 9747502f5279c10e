// Fuzz target for the device manager's announcements as device units take them: events separated by
// an empty line, each of "KEY=value" lines (ACTION, DEVPATH, SUBSYSTEM and SEQNUM filled in when
// absent), dispatched one after the other into one manager.
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "device-private.h"
#include "device.h"
#include "log.h"
#include "manager.h"
#include "unit-name.h"

namespace {

// Node names are looked up in /dev, /sys and the device manager's records: in namespaces of their
// own where that can be had, else without the node names.
bool private_tree() {
        static int done = -1;
        if (done < 0) {
                done = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount("tmpfs", "/run", "tmpfs", 0, nullptr) == 0 &&
                       mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0;
        }
        return done;
}

bool is_node_key(const std::string &line) {
        return line.starts_with("DEVNAME=") || line.starts_with("DEVLINKS=");
}

void dispatch(Manager *m, std::vector<std::string> &event, bool with_nodes) {
        bool action = false, devpath = false, subsystem = false, seqnum = false;
        std::vector<char *> strv;
        for (std::string &line : event) {
                if (!with_nodes && is_node_key(line))
                        continue;
                action |= line.starts_with("ACTION=");
                devpath |= line.starts_with("DEVPATH=");
                subsystem |= line.starts_with("SUBSYSTEM=");
                seqnum |= line.starts_with("SEQNUM=");
                strv.push_back(line.data());
        }
        std::string defaults[] = {"ACTION=add", "DEVPATH=/devices/fuzz", "SUBSYSTEM=block", "SEQNUM=1"};
        bool have[] = {action, devpath, subsystem, seqnum};
        for (size_t i = 0; i < 4; i++)
                if (!have[i])
                        strv.push_back(defaults[i].data());
        strv.push_back(nullptr);
        vx_device *dev = nullptr;
        if (device_new_from_strv(&dev, strv.data()) < 0)
                return;
        assert_se(device_dispatch_io(nullptr, dev, m) == 0);
        vx_device_unref(dev);
}

} // namespace

// Whatever the properties say, dispatching returns, and every unit it leaves has a valid name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        bool with_nodes = private_tree();
        Manager *m = nullptr;
        assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                              &m) == 0);
        m->objective = MANAGER_OK;

        std::string text(reinterpret_cast<const char *>(data), size);
        std::vector<std::string> event;
        size_t start = 0;
        while (start <= text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos)
                        end = text.size();
                std::string line = text.substr(start, end - start);
                start = end + 1;
                // A NUL would end the pair early: the event form carries none.
                if (line.find('\0') != std::string::npos)
                        continue;
                if (!line.empty()) {
                        event.push_back(line);
                        continue;
                }
                if (!event.empty())
                        dispatch(m, event, with_nodes);
                event.clear();
        }
        if (!event.empty())
                dispatch(m, event, with_nodes);

        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->units))
                assert_se(unit_name_is_valid(name, UnitNameFlags(UNIT_NAME_PLAIN | UNIT_NAME_INSTANCE)));
        manager_clear_jobs(m);
        manager_free(m);
        return 0;
}
