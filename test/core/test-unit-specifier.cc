// The unit-specific specifiers, the kill settings' defaults and dump, and the crash terminal and confirm-spawn
// settings of the main program.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "alloc-util.h"
#include "kill.h"
#include "percent-expand.h"
#include "manager.h"
#include "scripted-unit.h"
#include "unit-specifier.h"
#include "unit.h"

namespace {

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

struct SpecifierTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType swaps{UNIT_SWAP};
        Manager *m = nullptr;

        void SetUp() override { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0); }
        void TearDown() override { manager_free(m); }

        // The callback's value for the unit; "<NULL>" for none, "<error N>" for a failure.
        static std::string value(SpecifierCallback cb, Unit *u, const void *data = nullptr) {
                OwnedStr s;
                if (int r = cb('x', data, nullptr, u, s.put()); r < 0)
                        return "<error " + std::to_string(r) + ">";
                return s ? s.get() : "<NULL>";
        }
};

TEST_F(SpecifierTest, NamesTakenApart) {
        struct Row {
                const char *name;
                const char *N, *p, *P, *I, *j, *J, *f;
        } rows[] = {
                {"foo-bar-baz@a-b.service", "foo-bar-baz@a-b", "foo-bar-baz", "foo/bar/baz", "a/b", "baz", "baz",
                 "/a/b"},
                {"plain.service", "plain", "plain", "plain", "", "plain", "plain", "/plain"},
                {"dev-sda1.swap", "dev-sda1", "dev-sda1", "dev/sda1", "", "sda1", "sda1", "/dev/sda1"},
                {"a\\x2db-c\\x2dd.service", "a\\x2db-c\\x2dd", "a\\x2db-c\\x2dd", "a-b/c-d", "", "c\\x2dd", "c-d",
                 "/a-b/c-d"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                Unit *u = vxtest::make_unit(m, row.name);
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(value(specifier_prefix_and_instance, u), row.N);
                EXPECT_EQ(value(specifier_prefix, u), row.p);
                EXPECT_EQ(value(specifier_prefix_unescaped, u), row.P);
                EXPECT_EQ(value(specifier_instance_unescaped, u), row.I);
                EXPECT_EQ(value(specifier_last_component, u), row.j);
                EXPECT_EQ(value(specifier_last_component_unescaped, u), row.J);
                EXPECT_EQ(value(specifier_filename, u), row.f);
        }
}

TEST_F(SpecifierTest, Directories) {
        Unit *u = vxtest::make_unit(m, "foo.service");
        ASSERT_NE(u, nullptr);
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                SCOPED_TRACE(t);
                ASSERT_NE(m->directory_prefixes[t], nullptr);
                EXPECT_EQ(value(specifier_special_directory, u, UINT_TO_PTR(t)), m->directory_prefixes[t]);
        }
        EXPECT_EQ(value(specifier_credentials_dir, u),
                  std::string(m->directory_prefixes[EXEC_DIRECTORY_RUNTIME]) + "/credentials/foo.service");
        EXPECT_EQ(value(specifier_shared_data_dir, u), "/usr/share");

        free(m->directory_prefixes[EXEC_DIRECTORY_CACHE]);
        m->directory_prefixes[EXEC_DIRECTORY_CACHE] = nullptr;
        EXPECT_EQ(value(specifier_special_directory, u, UINT_TO_PTR(EXEC_DIRECTORY_CACHE)), "<NULL>");
}

TEST(KillContext, DefaultsAndDump) {
        KillContext c = {};
        kill_context_init(&c);
        EXPECT_EQ(c.kill_mode, KILL_CONTROL_GROUP);
        EXPECT_EQ(c.watchdog_signal, SIGABRT);

        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        kill_context_dump(&c, f, "\t");
        c.kill_mode = KILL_MIXED;
        c.restart_kill_signal = SIGRTMIN + 3;
        c.final_kill_signal = SIGRTMIN + 4;
        c.send_sighup = true;
        kill_context_dump(&c, f, nullptr);
        ASSERT_EQ(fclose(f), 0);
        EXPECT_EQ(std::string(buf, size),
                  "\tKillMode: control-group\n\tKillSignal: SIGTERM\n\tRestartKillSignal: SIGTERM\n"
                  "\tFinalKillSignal: SIGKILL\n\tSendSIGKILL: yes\n\tSendSIGHUP: no\n"
                  "KillMode: mixed\nKillSignal: SIGTERM\nRestartKillSignal: SIGRTMIN+3\n"
                  "FinalKillSignal: SIGRTMIN+4\nSendSIGKILL: yes\nSendSIGHUP: yes\n");
        free(buf);

        for (int i = 0; i < _KILL_MODE_MAX; i++)
                EXPECT_EQ(kill_mode_from_string(kill_mode_to_string(KillMode(i))), i);
        EXPECT_STREQ(kill_whom_to_string(KILL_CONTROL_FAIL), "control-fail");
        EXPECT_EQ(kill_whom_from_string("all-fail"), KILL_ALL_FAIL);
        EXPECT_EQ(kill_mode_from_string("group"), _KILL_MODE_INVALID);
}

TEST(ManagerSettings, CrashTerminalAndConfirmSpawn) {
        struct ChvtRow {
                const char *text;
                int r, value;
        } chvt[] = {{"7", 0, 7},
                    {"yes", 0, 0},
                    {"no", 0, -1},
                    {"0", 0, 0},
                    {"other", -EINVAL, 42},
                    // A negative number names no terminal; -1 must not pass for "no".
                    {"-1", -ERANGE, 42},
                    {"-7", -ERANGE, 42}};
        for (const ChvtRow &row : chvt) {
                SCOPED_TRACE(row.text);
                int v = 42;
                EXPECT_EQ(parse_crash_chvt(row.text, &v), row.r);
                EXPECT_EQ(v, row.value);
        }

        struct SpawnRow {
                const char *text, *value;
        } spawn[] = {{"tty2", "/dev/tty2"},     {"/dev/ttyS0", "/dev/ttyS0"},
                     {"1", "/dev/console"},     {"yes", "/dev/console"},
                     {nullptr, "/dev/console"}, {"0", nullptr},
                     {"false", nullptr},        {"pts/3", "pts/3"}};
        for (const SpawnRow &row : spawn) {
                SCOPED_TRACE(row.text ? row.text : "NULL");
                char *v = strdup("unchanged");
                char *old = v;
                ASSERT_EQ(parse_confirm_spawn(row.text, &v), 0);
                if (row.value)
                        EXPECT_STREQ(v, row.value);
                else
                        EXPECT_EQ(v, nullptr);
                if (v != old)
                        free(old);
                free(v);
        }
}

} // namespace
