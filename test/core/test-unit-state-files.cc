// The state files units publish under /run/vexmora/units, checked in a sandbox with its own /run: link
// targets and file bytes exactly, what each manager kind writes, and that unlinking follows the bits.
#include <gtest/gtest.h>

#include <endian.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "context-unit.h"
#include "files.h"
#include "manager.h"
#include "poisoned.h"
#include "sandbox.h"
#include "unit.h"

namespace {

using vxtest::exists;
using vxtest::read_link;

// Each test sets fields in a unit's ExecContext, exports, and reads the directory back from inside
// the sandbox. Most settings become a symbolic link whose target text is the value; the extra log
// fields become a regular file. The exported_* bits in the unit connect the calls: a successful
// write sets its bit, a set bit makes the next export skip that entry, and unlinking removes what
// the bits name and clears them. Tests that want a second write therefore unlink first or clear a
// bit by hand.
constexpr const char *kDir = "/run/vexmora/units/";
// The same ID is stored in binary and as a string by run(); as text it is also the target expected
// of the invocation link.
constexpr const char *kInvocation = "0123456789abcdef0123456789abcdef";

// The manager is made inside run() and not in SetUp(), so one test can call run() several times
// and find an empty units directory each time.
struct StateFilesTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};

        // Runs body with a manager of scope that writes state files, and a unit "a.service" holding an
        // invocation ID, in a sandbox whose /run is private.
        void run(RuntimeScope scope, const std::function<void(Manager *, Unit *, ExecContext *)> &body,
                 bool test_run = false) {
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // Exporting does not create this directory. Without it the writes fail
                        // with -ENOENT, as the last test shows.
                        vxtest::make_dirs(kDir);
                        setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(scope,
                                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL |
                                                                  MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                              &m),
                                  0);
                        // The manager is created with the test flags to keep it small, but one
                        // that has them writes no state files. They are cleared for the body and
                        // put back before manager_free(), so that it is torn down in the mode it
                        // was created in.
                        ManagerTestRunFlags saved = m->test_run;
                        if (!test_run)
                                m->test_run = ManagerTestRunFlags(0);
                        Unit *u = &vxtest::add_context_unit(m, "a.service")->meta;
                        ASSERT_EQ(vx_id128_from_string(kInvocation, &u->invocation_id), 0);
                        strcpy(u->invocation_id_string, kInvocation);
                        body(m, u, unit_get_exec_context(u));
                        m->test_run = saved;
                        manager_free(m);
                });
        }
};

// The order in which a directory lists its entries is not defined. Sorting makes a comparison with
// a literal list possible.
std::vector<std::string> names_in(const std::string &dir) {
        std::vector<std::string> v = vxtest::entries(dir);
        std::sort(v.begin(), v.end());
        return v;
}

// Replaces whatever fields the context had. The entries are filled from n_log_extra_fields
// upwards, so the free has to leave that count at zero. The strings are heap copies that belong to
// the context, and iov_len leaves out the terminating null byte.
void set_extra_fields(ExecContext *c, const std::vector<std::string> &fields) {
        exec_context_free_log_extra_fields(c);
        c->log_extra_fields = static_cast<struct iovec *>(calloc(fields.size(), sizeof(struct iovec)));
        ASSERT_NE(c->log_extra_fields, nullptr);
        for (const std::string &f : fields)
                c->log_extra_fields[c->n_log_extra_fields++] =
                        iovec{.iov_base = strdup(f.c_str()), .iov_len = f.size()};
}

// The eight bytes of v, lowest first on any host: 3 becomes one byte 03 followed by seven zero
// bytes.
std::string le64(uint64_t v) {
        uint64_t x = htole64(v);
        return std::string(reinterpret_cast<const char *>(&x), sizeof x);
}

TEST_F(StateFilesTest, EntriesFollowTheSettings) {
        using Links = std::vector<std::pair<std::string, std::string>>; // entry → target, by name
        struct Row {
                const char *what;
                int log_level_max;
                usec_t interval;
                unsigned burst;
                Links links;
        };
        // A level of -1 means unset, while 0 is a real level and gets a link, as the last row
        // shows. For interval and burst 0 means unset, and either can appear without the other.
        // Intervals are written in microseconds, so 30 seconds become 30000000. The links stand in
        // name order, which is how names_in() returns them.
        const Row rows[] = {
                {"nothing set", -1, 0, 0, {{"invocation:a.service", kInvocation}}},
                {"level only", 3, 0, 0, {{"invocation:a.service", kInvocation}, {"log-level-max:a.service", "3"}}},
                {"interval without burst",
                 -1,
                 30 * USEC_PER_SEC,
                 0,
                 {{"invocation:a.service", kInvocation}, {"log-rate-limit-interval:a.service", "30000000"}}},
                {"all",
                 0,
                 1,
                 5,
                 {{"invocation:a.service", kInvocation},
                  {"log-level-max:a.service", "0"},
                  {"log-rate-limit-burst:a.service", "5"},
                  {"log-rate-limit-interval:a.service", "1"}}},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                run(RUNTIME_SCOPE_SYSTEM, [&](Manager *, Unit *u, ExecContext *c) {
                        c->log_level_max = row.log_level_max;
                        c->log_ratelimit.interval = row.interval;
                        c->log_ratelimit.burst = row.burst;
                        unit_export_state_files(u);
                        Links found;
                        for (const std::string &name : names_in(kDir))
                                found.emplace_back(name, read_link(kDir + name));
                        EXPECT_EQ(found, row.links);
                });
        }
}

TEST_F(StateFilesTest, ExtraFieldsFileHoldsLengthPrefixedAssignments) {
        run(RUNTIME_SCOPE_SYSTEM, [](Manager *, Unit *u, ExecContext *c) {
                set_extra_fields(c, {"A=1", "BC=2"});
                unit_export_state_files(u);
                const std::string path = std::string(kDir) + "log-extra-fields:a.service";
                // Nothing separates the records or ends the file: 8 + 3 bytes for the first and 8
                // + 4 for the second make 23 in all.
                EXPECT_EQ(vxtest::read_file(path), le64(3) + "A=1" + le64(4) + "BC=2");

                // More records than one writev() takes pieces.
                std::vector<std::string> many;
                std::string want;
                // Linux takes at most 1024 pieces in one writev(), so 1500 fields have to be
                // written in several calls, without losing or repeating bytes where one ends and
                // the next begins.
                for (int i = 0; i < 1500; i++) {
                        many.push_back("F" + std::to_string(i) + "=x");
                        want += le64(many.back().size()) + many.back();
                }
                set_extra_fields(c, many);
                // The first export set this bit, and with it still set the new fields would not be
                // written.
                u->exported_log_extra_fields = false;
                unit_export_state_files(u);
                EXPECT_TRUE(u->exported_log_extra_fields);
                EXPECT_EQ(vxtest::read_file(path), want);
                EXPECT_EQ(vxtest::mode_of(path) & 07777, 0644u);
                // The temporary file went away with the rename.
                EXPECT_EQ(names_in(kDir),
                          (std::vector<std::string>{"invocation:a.service", "log-extra-fields:a.service"}));
        });
}

TEST_F(StateFilesTest, FailedRenameRemovesTheTemporaryFile) {
        run(RUNTIME_SCOPE_SYSTEM, [](Manager *, Unit *u, ExecContext *c) {
                // A non-empty directory in the way: the rename fails after the write.
                vxtest::make_dirs(std::string(kDir) + "log-extra-fields:a.service/x");
                set_extra_fields(c, {"A=1"});
                unit_export_state_files(u);
                EXPECT_FALSE(u->exported_log_extra_fields);
                // The log-extra-fields name in the list is the directory made above, still in its
                // place. Anything else beside the invocation link would be a leftover of the
                // write.
                EXPECT_EQ(names_in(kDir),
                          (std::vector<std::string>{"invocation:a.service", "log-extra-fields:a.service"}));
        });
}

TEST_F(StateFilesTest, DebugInvocationRewritesTheLevelLink) {
        run(RUNTIME_SCOPE_SYSTEM, [](Manager *, Unit *u, ExecContext *c) {
                const std::string link = std::string(kDir) + "log-level-max:a.service";
                c->log_level_max = 3;
                unit_export_state_files(u);
                EXPECT_EQ(read_link(link), "3");
                // Returns 1 when the setting changed and 0 when it was already so. The link then
                // says 7, the syslog number for debug; log_level_max itself keeps its 3, which is
                // what switching the mode off goes back to.
                EXPECT_EQ(unit_set_debug_invocation(u, true), 1);
                EXPECT_EQ(read_link(link), "7");
                EXPECT_EQ(unit_set_debug_invocation(u, true), 0);
                EXPECT_EQ(read_link(link), "7");
                EXPECT_EQ(unit_set_debug_invocation(u, false), 1);
                EXPECT_EQ(read_link(link), "3");

                // The flag is kept even when the link cannot be rewritten; the error goes to the caller.
                ASSERT_EQ(unlink(link.c_str()), 0);
                vxtest::make_dirs("/run/vexmora/moved");
                // With the directory moved away there is no place for a new link, which gives the
                // -ENOENT below.
                ASSERT_EQ(rename(kDir, "/run/vexmora/moved/units"), 0);
                EXPECT_EQ(unit_set_debug_invocation(u, true), -ENOENT);
                EXPECT_TRUE(u->debug_invocation);
        });
}

TEST_F(StateFilesTest, UnitWithDebugInvocationExportsSeven) {
        run(RUNTIME_SCOPE_SYSTEM, [](Manager *, Unit *u, ExecContext *c) {
                c->log_level_max = 3;
                // Set directly, before anything is exported: the first export has to take debug
                // mode into account too, not just a later switch.
                u->debug_invocation = true;
                unit_export_state_files(u);
                EXPECT_EQ(read_link(std::string(kDir) + "log-level-max:a.service"), "7");
                EXPECT_EQ(unit_set_debug_invocation(u, false), 1);
                EXPECT_EQ(read_link(std::string(kDir) + "log-level-max:a.service"), "3");
        });
}

TEST_F(StateFilesTest, ExportedOnceUntilUnlinked) {
        run(RUNTIME_SCOPE_SYSTEM, [](Manager *, Unit *u, ExecContext *c) {
                const std::string link = std::string(kDir) + "log-level-max:a.service";
                c->log_level_max = 3;
                unit_export_state_files(u);
                // The link exists and its bit is set, so the second export leaves the old 3 in
                // place; the 5 appears after the unlink has cleared the bit.
                c->log_level_max = 5;
                unit_export_state_files(u);
                EXPECT_EQ(read_link(link), "3");

                unit_unlink_state_files(u);
                EXPECT_EQ(names_in(kDir), std::vector<std::string>{});
                unit_export_state_files(u);
                EXPECT_EQ(read_link(link), "5");
        });
}

// Four settings and the invocation ID are exported, one bit is then taken away, and a file of
// another unit is added. Freeing the unit must leave exactly those two behind.
TEST_F(StateFilesTest, UnlinkRemovesExactlyTheExportedEntries) {
        run(RUNTIME_SCOPE_SYSTEM, [](Manager *, Unit *u, ExecContext *c) {
                c->log_level_max = 3;
                c->log_ratelimit.interval = 10;
                c->log_ratelimit.burst = 2;
                set_extra_fields(c, {"A=1"});
                unit_export_state_files(u);
                // An entry of the same name the unit does not remember exporting is not its own.
                u->exported_log_ratelimit_burst = false;
                vxtest::write_file(std::string(kDir) + "log-level-max:b.service", "x");

                unit_free(u); // frees through the teardown, which unlinks
                EXPECT_EQ(names_in(kDir),
                          (std::vector<std::string>{"log-level-max:b.service", "log-rate-limit-burst:a.service"}));
        });
}

// Keeps the flags that run() otherwise clears. Not even the invocation link is written, and its
// bit stays clear, so nothing would be unlinked later.
TEST_F(StateFilesTest, TestRunManagerWritesNothing) {
        run(
                RUNTIME_SCOPE_SYSTEM,
                [](Manager *, Unit *u, ExecContext *c) {
                        c->log_level_max = 3;
                        unit_export_state_files(u);
                        EXPECT_EQ(names_in(kDir), std::vector<std::string>{});
                        EXPECT_FALSE(u->exported_invocation_id);
                },
                /* test_run= */ true);
}

TEST_F(StateFilesTest, UserManagerWritesOnlyTheInvocationLinkInItsRuntimeDirectory) {
        run(RUNTIME_SCOPE_USER, [](Manager *, Unit *u, ExecContext *c) {
                const std::string dir = "/run/user/1000/vexmora/units/";
                // run() has made the system directory but not this one, which a user manager takes
                // from XDG_RUNTIME_DIR.
                vxtest::make_dirs(dir);
                c->log_level_max = 3;
                set_extra_fields(c, {"A=1"});
                unit_export_state_files(u);
                // The level and the extra fields are set above and still appear in neither
                // directory; for a user manager the invocation link is the single entry.
                EXPECT_EQ(names_in(kDir), std::vector<std::string>{});
                EXPECT_EQ(names_in(dir), std::vector<std::string>{"invocation:a.service"});
                EXPECT_EQ(read_link(dir + "invocation:a.service"), kInvocation);

                char *p = nullptr;
                ASSERT_EQ(unit_get_invocation_path(u, &p), 0);
                EXPECT_STREQ(p, (dir + "invocation:a.service").c_str());
                free(p);

                // Without a runtime directory the link cannot be named: it stays remembered for a later try.
                unsetenv("XDG_RUNTIME_DIR");
                // Holds a marker value in place of a result, so the check after the failed call
                // can tell that the output pointer was not written to, not even with null.
                vxtest::Poisoned<char *, free> none;
                EXPECT_EQ(unit_get_invocation_path(u, none.put()), -ENXIO);
                EXPECT_TRUE(none.untouched());
                // The bit has to survive the failure. If it were cleared, the second unlink below
                // would skip the link and leave it on disk.
                unit_unlink_state_files(u);
                EXPECT_TRUE(u->exported_invocation_id);

                setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
                unit_unlink_state_files(u);
                EXPECT_EQ(names_in(dir), std::vector<std::string>{});
                EXPECT_FALSE(u->exported_invocation_id);
        });
}

TEST_F(StateFilesTest, FailuresLeaveTheBitsClear) {
        run(RUNTIME_SCOPE_SYSTEM, [](Manager *, Unit *u, ExecContext *c) {
                // rmdir() succeeds because nothing has been exported yet and the directory is
                // empty.
                ASSERT_EQ(rmdir(kDir), 0);
                c->log_level_max = 3;
                c->log_ratelimit.interval = 10;
                c->log_ratelimit.burst = 2;
                set_extra_fields(c, {"A=1"});
                unit_export_state_files(u);
                EXPECT_FALSE(u->exported_invocation_id || u->exported_log_level_max || u->exported_log_extra_fields ||
                             u->exported_log_ratelimit_interval || u->exported_log_ratelimit_burst);
                // Called on its own, the export of a single entry hands its error to the caller;
                // the combined export above shows its failures through the bits.
                EXPECT_EQ(unit_export_log_level_max(u, 3, false), -ENOENT);

                // Once the directory is there, the next export writes everything.
                vxtest::make_dirs(kDir);
                unit_export_state_files(u);
                // Invocation, level, extra fields, interval and burst. All five are tried again
                // because the failed attempt left their bits clear.
                EXPECT_EQ(names_in(kDir).size(), 5u);
        });
}

} // namespace
