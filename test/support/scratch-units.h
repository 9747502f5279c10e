// A test-run manager that reads its units from a scratch directory, for tests that load unit files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "files.h"
#include "log-capture.h"
#include "manager.h"
#include "temp-dir.h"
#include "unit-dependency.h"
#include "unit-search-path.h"
#include "unit.h"

namespace vxtest {

// Minimal, and without the executor: loading needs neither.
constexpr auto kScratchTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// A manager of scope reading units from dir, or nullptr (the failure is recorded).
inline Manager *new_scratch_manager(const std::string &dir, RuntimeScope scope = RUNTIME_SCOPE_SYSTEM) {
        if (scope == RUNTIME_SCOPE_USER)
                setenv("XDG_RUNTIME_DIR", "/tmp", 0); // only looked up
        Manager *m = nullptr;
        EXPECT_EQ(manager_new(scope, kScratchTestRun, &m), 0);
        if (m) {
                EXPECT_EQ(set_unit_search_path(m, dir, scope), 0);
        }
        return m;
}

// The scratch directory "units" below a temporary one, and a system manager reading it, made in SetUp
// so that a derived fixture can prepare unit types first.
class ScratchUnitsTest : public testing::Test {
      protected:
        explicit ScratchUnitsTest(const std::string &prefix) : scratch{prefix}, dir{scratch / "units"} {}

        void SetUp() override {
                std::filesystem::create_directories(dir);
                m = new_scratch_manager(dir);
                ASSERT_NE(m, nullptr);
        }
        void TearDown() override { manager_free(m); }

        void write(const std::string &name, const std::string &text) const { write_file(dir + "/" + name, text); }
        std::string path(const std::string &name) const { return dir + "/" + name; }
        // write(), making the directories of a drop-in or link directory first.
        void put(const std::string &name, const std::string &text) const {
                std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
                write(name, text);
        }
        void link(const std::string &target, const std::string &name) const {
                std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
                std::filesystem::create_symlink(target, path(name));
        }

        // Loads name on `on` (m by default) and whatever its loading queued, keeping what was logged in log.
        // before runs on the stub, before its file is read.
        Unit *load(const char *name, Manager *on = nullptr, const std::function<void(Unit *)> &before = {}) {
                on = on ?: m;
                Unit *u = nullptr;
                log = capture_log([&] {
                        EXPECT_GE(manager_load_unit_prepare(on, name, nullptr, nullptr, &u), 0);
                        if (u && before)
                                before(u);
                        manager_dispatch_load_queue(on);
                });
                EXPECT_NE(u, nullptr);
                return u;
        }

        // Whether u's own settings (not only the other side's) gave it dependency d on other.
        static bool dep(Unit *u, UnitDependency d, const char *other) {
                Unit *o = manager_get_unit(u->manager, other);
                return o && unit_dependency_info(u, d, o).origin_mask != 0;
        }

        TempDir scratch;
        std::string dir;
        Manager *m = nullptr;
        std::string log;
};

} // namespace vxtest
