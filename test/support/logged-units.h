// A ScratchUnitsTest whose loads take what they logged from a journal listener, for tests of the
// configuration log's records (file, line, priority) that loading unit files writes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log-listeners.h"
#include "log.h"
#include "manager.h"
#include "scratch-units.h"
#include "unit.h"

namespace vxtest {

class LoggedUnitsTest : public ScratchUnitsTest {
      protected:
        using ScratchUnitsTest::ScratchUnitsTest;

        // Loads name on `on` (m by default), taking what was logged from journal into records.
        Unit *load_logged(JournalListener &journal, const char *name, Manager *on = nullptr) {
                on = on ?: m;
                Unit *u = nullptr;
                EXPECT_GE(manager_load_unit_prepare(on, name, nullptr, nullptr, &u), 0);
                manager_dispatch_load_queue(on);
                EXPECT_NE(u, nullptr);
                records = journal.drain();
                return u;
        }
        testing::AssertionResult config_logged(const std::string &file, unsigned line, const std::string &text,
                                               const char *priority = "4", const char *unit = nullptr) const {
                return vxtest::config_logged(records, path(file), line, text, priority, unit);
        }
        bool mentioned(const std::string &text) const {
                for (const JournalRecord &r : records)
                        if (r.get("MESSAGE").value_or("").find(text) != std::string::npos)
                                return true;
                return false;
        }
        // max_level, when given, keeps records above it (debug ones, say) out: the listener's socket
        // queues only a few datagrams.
        void in_journal(const std::function<void(JournalListener &)> &body, int max_level = -1) {
                vxtest::with_journal(
                        [&](JournalListener &journal) {
                                if (max_level >= 0)
                                        log_set_max_level(max_level);
                                body(journal);
                        },
                        {.private_tmp = false});
        }

        std::vector<JournalRecord> records;
};

} // namespace vxtest
