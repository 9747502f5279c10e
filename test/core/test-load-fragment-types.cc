// The type-section parsers with a syntax of their own, on real unit files: a service's sockets, its
// time-outs, exit-status sets and PID file, the legacy CPU shares and the watched paths, with the
// configuration log they write; and the abort time-out as the manager's own settings call it.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "bitmap.h"
#include "exit-status.h"
#include "load-fragment.h"
#include "logged-units.h"
#include "manager.h"
#include "path.h"
#include "service.h"
#include "time-util.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

using vxtest::JournalListener;
using vxtest::JournalRecord;

// Feeds small unit files to the real parsers and checks both the fields they leave behind and the
// messages they log. The tests that load units write them with put(), load them inside
// in_journal() and look up messages by unit name and line number, so moving a line in a file's
// text means changing the number in its check. Bad values mostly follow good ones, so that a check
// can show the earlier value surviving. The last test calls one parser directly and judges it by
// return value, output variable and log.
struct TypeParsersTest : vxtest::LoggedUnitsTest {
        TypeParsersTest() : LoggedUnitsTest("vx-type-parsers") {}

        Service *load_service(JournalListener &journal, const char *name, Manager *on = nullptr) {
                Unit *u = load_logged(journal, name, on);
                return u ? SERVICE(u) : nullptr;
        }
        // Without the debug records.
        void in_journal(const std::function<void(JournalListener &)> &body) {
                // The qualified name is needed: this one-argument method hides the base's, so a
                // plain call with LOG_INFO would not compile.
                LoggedUnitsTest::in_journal(body, LOG_INFO);
        }
};

constexpr const char kHead[] = "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/true\n"; // 4 lines

// Lists the set bits from 0 to 255 in ascending order, so the expected vectors must be sorted by
// number, not by their order in the unit file.
std::vector<unsigned> bits_of(const Bitmap &b) {
        std::vector<unsigned> v;
        for (unsigned n = 0; n < 256; n++)
                if (bitmap_isset(&b, n))
                        v.push_back(n);
        return v;
}

TEST_F(TypeParsersTest, ServiceSocketsTimeoutsStatusesAndShares) {
        // Order matters here: TimeoutSec=0 comes before TimeoutStartSec=5s, so the later line can
        // replace the start half and leave the stop half alone.
        put("a.service", std::string(kHead) + "Sockets=foo.service a.socket %N-b.socket\n" // 5
                                              "Sockets=\n"                                 // 6
                                              "TimeoutSec=0\n"                             // 7
                                              "TimeoutStartSec=5s\n"                       // 8
                                              "TimeoutStartSec=bogus\n"                    // 9
                                              "TimeoutAbortSec=7s\n"                       // 10
                                              "TimeoutAbortSec=x\n"                        // 11
                                              "SuccessExitStatus=1 SIGUSR1 TERM 256\n"     // 12
                                              "SuccessExitStatus=TEMPFAIL\n"               // 13: 75
                                              "RestartPreventExitStatus=3\n"               // 14
                                              "RestartPreventExitStatus=\n"                // 15
                                              "RestartForceExitStatus=SIGNOPE\n"           // 16
                                              "CPUShares=100\n"                            // 17
                                              "StartupCPUShares=1\n");                     // 18
        // Sets an abort time-out and then empties it, to tell a cleared setting from the rejected
        // one in a.service.
        put("b.service", std::string(kHead) + "TimeoutStartSec=3s\n"                       // 5
                                              "TimeoutStopSec=0\n"                         // 6
                                              "TimeoutAbortSec=7s\n"                       // 7
                                              "TimeoutAbortSec=\n"                         // 8
                                              "CPUShares=\n");                             // 9
        put("c.service", std::string(kHead) + "TimeoutStartSec=3s\n");
        in_journal([&](JournalListener &journal) {
                Service *s = load_service(journal, "a.service");
                // A failed ASSERT returns from the lambda only, which skips the remaining checks
                // here and keeps the null pointer from being read.
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->meta.load_state, UNIT_LOADED);

                // Only the socket units are taken, with the three dependencies each; an empty value removes none.
                EXPECT_TRUE(config_logged("a.service", 5, "Unit must be of type socket, ignoring: foo.service"));
                // %N is the unit name without its suffix, so %N-b.socket in a.service becomes
                // a-b.socket.
                for (const char *name : {"a.socket", "a-b.socket"}) {
                        SCOPED_TRACE(name);
                        for (UnitDependency d : {UNIT_WANTS, UNIT_AFTER, UNIT_TRIGGERED_BY})
                                EXPECT_TRUE(dep(&s->meta, d, name)) << unit_dependency_to_string(d);
                }
                // The wrong type is refused before a unit is made: the manager does not even know
                // the name.
                EXPECT_EQ(manager_get_unit(m, "foo.service"), nullptr);

                EXPECT_EQ(s->timeout_start_usec, 5 * USEC_PER_SEC);
                // Still the result of TimeoutSec=0, which sets both time-outs and reads 0 as no
                // limit; TimeoutStartSec= does not touch this one.
                EXPECT_EQ(s->timeout_stop_usec, USEC_INFINITY);
                EXPECT_TRUE(s->start_timeout_defined);
                EXPECT_TRUE(
                        config_logged("a.service", 9, "Failed to parse TimeoutStartSec= parameter, ignoring: bogus"));
                EXPECT_EQ(s->timeout_abort_usec, 7 * USEC_PER_SEC);
                EXPECT_TRUE(s->timeout_abort_set);
                EXPECT_TRUE(config_logged("a.service", 11, "Failed to parse TimeoutAbortSec= setting, ignoring: x"));

                // A number is a status first; 256 is not one, nor a signal. Assignments add up.
                EXPECT_EQ(bits_of(s->success_status.status), (std::vector<unsigned>{1, 75}));
                // Signal names work with or without the SIG prefix. The bad 256 is dropped alone,
                // and the other words on its line are kept.
                EXPECT_EQ(bits_of(s->success_status.signal), (std::vector<unsigned>{SIGUSR1, SIGTERM}));
                EXPECT_TRUE(config_logged("a.service", 12, "Failed to parse value, ignoring: 256"));
                EXPECT_TRUE(exit_status_set_is_empty(&s->restart_prevent_status));
                EXPECT_TRUE(exit_status_set_is_empty(&s->restart_force_status));
                EXPECT_TRUE(config_logged("a.service", 16, "Failed to parse value, ignoring: SIGNOPE"));

                // The deprecation message is only a warning; the value is still applied.
                EXPECT_EQ(s->cgroup_context.cpu_shares, 100u);
                // The rejected 1 leaves the field at UINT64_MAX, the same value that an empty
                // CPUShares= gives in b.service.
                EXPECT_EQ(s->cgroup_context.startup_cpu_shares, UINT64_MAX);
                EXPECT_TRUE(config_logged("a.service", 17,
                                          "Unit uses CPUShares=; please use CPUWeight= instead. Support for "
                                          "CPUShares= will be removed soon."));
                EXPECT_TRUE(config_logged("a.service", 18, "Unit uses StartupCPUShares=; please use CPUWeight="));
                EXPECT_TRUE(config_logged("a.service", 18, "Failed to parse StartupCPUShares=1, ignoring: "));

                // TimeoutStopSec= takes 0 as infinity too; an empty abort time-out clears the flag and the value.
                Service *b = load_service(journal, "b.service");
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(b->timeout_start_usec, 3 * USEC_PER_SEC);
                EXPECT_EQ(b->timeout_stop_usec, USEC_INFINITY);
                EXPECT_FALSE(b->timeout_abort_set);
                // A value of 0 cannot tell "unset" from a time-out of zero, so it has to be read
                // together with timeout_abort_set.
                EXPECT_EQ(b->timeout_abort_usec, 0u);
                // Even an empty assignment logs the deprecation.
                EXPECT_TRUE(config_logged("b.service", 9, "Unit uses CPUShares=;"));
                EXPECT_EQ(b->cgroup_context.cpu_shares, UINT64_MAX);

                // The start time-out alone leaves the stop time-out at the manager's default.
                Service *c = load_service(journal, "c.service");
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(c->timeout_start_usec, 3 * USEC_PER_SEC);
                EXPECT_EQ(c->timeout_stop_usec, m->unit_defaults.timeout_stop_usec);
                // Guards the check above: were the default itself 3 s, equality would not show
                // that the start value had stayed out of the stop time-out.
                EXPECT_NE(c->timeout_stop_usec, 3 * USEC_PER_SEC);
        });
}

TEST_F(TypeParsersTest, PidFileLiesBelowTheRuntimeDirectory) {
        // Each valid line replaces the one before, and the refused last line must leave the second
        // in place.
        put("p.service", std::string(kHead) + "PIDFile=foo.pid\n"        // 5
                                              "PIDFile=/var/run/x.pid\n" // 6
                                              "PIDFile=/proc/x\n");      // 7
        put("q.service", std::string(kHead) + "PIDFile=/run/q.pid\nPIDFile=\n");
        put("r.service", std::string(kHead) + "PIDFile=%N/r.pid\n");
        // A second manager, in user scope, because the directory that relative paths are put under
        // depends on the manager's scope.
        Manager *user = vxtest::new_scratch_manager(dir, RUNTIME_SCOPE_USER);
        ASSERT_NE(user, nullptr);
        in_journal([&](JournalListener &journal) {
                Service *p = load_service(journal, "p.service");
                ASSERT_NE(p, nullptr);
                EXPECT_TRUE(config_logged("p.service", 6,
                                          "PIDFile= references a path below legacy directory /var/run/, updating "
                                          "/var/run/x.pid → /run/x.pid; please update the unit file accordingly.",
                                          "5"));
                EXPECT_TRUE(config_logged("p.service", 7, "PIDFile= path is below API VFS, ignoring: /proc/x"));
                // foo.pid was replaced by /var/run/x.pid, which was rewritten to /run/x.pid, and
                // /proc/x changed nothing.
                EXPECT_STREQ(p->pid_file, "/run/x.pid");

                Service *q = load_service(journal, "q.service");
                ASSERT_NE(q, nullptr);
                // The empty value resets the field to null, not to an empty string.
                EXPECT_EQ(q->pid_file, nullptr);

                // Relative: below the system manager's /run, or the user manager's own runtime directory.
                put("f.service", std::string(kHead) + "PIDFile=./f.pid\n");
                Service *f = load_service(journal, "f.service");
                ASSERT_NE(f, nullptr);
                // The leading "./" is dropped before the path is joined to /run.
                EXPECT_STREQ(f->pid_file, "/run/f.pid");
                Service *r = load_service(journal, "r.service", user);
                ASSERT_NE(r, nullptr);
                // The prefix is read from the manager because it is not a fixed path; %N/r.pid
                // adds r/r.pid to it.
                EXPECT_EQ(std::string(r->pid_file),
                          std::string(user->directory_prefixes[EXEC_DIRECTORY_RUNTIME]) + "/r/r.pid");
        });
        // Reached even when an ASSERT inside the lambda fails, as that leaves only the lambda. The
        // unit r belongs to this manager and must not be used after this.
        manager_free(user);
}

TEST_F(TypeParsersTest, PathSpecsNeedAbsolutePathsAndListNewestFirst) {
        put("w.path", "[Unit]\nDefaultDependencies=no\n[Path]\n"
                      "PathExists=/a//b/\n"   // 4
                      "PathExists=relative\n" // 5
                      "DirectoryNotEmpty=/c\n"
                      "Unit=w.service\n");
        put("w.service", std::string(kHead));
        in_journal([&](JournalListener &journal) {
                Unit *u = load_logged(journal, "w.path");
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->load_state, UNIT_LOADED);
                EXPECT_TRUE(config_logged("w.path", 5, "PathExists= path is not absolute, ignoring: relative"));
                std::vector<std::pair<PathType, std::string>> specs;
                // Collected in list order on purpose, so the comparison below also pins the order
                // and shows that the relative path added no entry.
                for (PathSpec *s = PATH(u)->specs; s; s = s->next)
                        specs.emplace_back(s->type, s->path);
                // /c was parsed last and so heads the list; /a//b/ is stored with its double and
                // trailing slashes removed.
                EXPECT_EQ(specs, (std::vector<std::pair<PathType, std::string>>{{PATH_DIRECTORY_NOT_EMPTY, "/c"},
                                                                                {PATH_EXISTS, "/a/b"}}));
        });
}

// Unit= of timers and paths: once, and never the unit itself.
TEST_F(TypeParsersTest, TriggerUnitOnceAndNeverItself) {
        // The self-reference comes first to show that a refused name does not use up the single
        // place, which x.service then takes.
        put("t.timer", "[Unit]\nDefaultDependencies=no\n[Timer]\nOnActiveSec=1s\n"
                       "Unit=t.timer\n"    // 5
                       "Unit=x.service\n"  // 6
                       "Unit=y.service\n"  // 7
                       "Unit=%N.bogus\n"); // 8
        in_journal([&](JournalListener &journal) {
                Unit *u = load_logged(journal, "t.timer");
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->load_state, UNIT_LOADED);
                EXPECT_TRUE(config_logged("t.timer", 5, "Units cannot trigger themselves, ignoring: t.timer"));
                EXPECT_TRUE(config_logged("t.timer", 7, "Multiple units to trigger specified, ignoring: y.service"));
                // The message shows %N.bogus unexpanded: the check for a second unit comes before
                // specifiers are resolved, so the bad suffix is never reported.
                EXPECT_TRUE(config_logged("t.timer", 8, "Multiple units to trigger specified, ignoring: %N.bogus"));
                // This test writes no x.service file; being named in Unit= is enough for the
                // manager to hold a unit of that name.
                Unit *x = manager_get_unit(m, "x.service");
                ASSERT_NE(x, nullptr);
                // With a null third argument the call returns the triggered unit it finds, which
                // must be x.
                EXPECT_EQ(unit_has_dependency(u, UNIT_ATOM_TRIGGERS, nullptr), x);
                EXPECT_TRUE(dep(u, UNIT_BEFORE, "x.service"));
                EXPECT_EQ(manager_get_unit(m, "y.service"), nullptr);
        });
}

// The manager's own configuration calls it without a unit, and keeps its own flag from the result.
TEST_F(TypeParsersTest, AbortTimeoutWithoutAUnit) {
        in_journal([&](JournalListener &journal) {
                // Starts at a value that none of the inputs below stands for, so the first call
                // must really write it.
                usec_t usec = 1;
                // Passes a different line number each time, so that a message can be traced to its
                // call. The result is 1 for a value, 0 for an empty one and a negative errno for a
                // failure.
                auto call = [&](unsigned line, const char *value) {
                        return config_parse_timeout_abort(nullptr, "/etc/x.conf", line, "Manager", 1,
                                                          "DefaultTimeoutAbortSec", 0, value, &usec, nullptr);
                };
                EXPECT_EQ(call(1, "5s"), 1);
                EXPECT_EQ(usec, 5 * USEC_PER_SEC);
                EXPECT_EQ(call(2, "0"), 1);
                // Zero stays zero here, whereas TimeoutStopSec=0 becomes infinity.
                EXPECT_EQ(usec, 0u);
                EXPECT_EQ(call(3, "x"), -EINVAL);
                EXPECT_EQ(usec, 0u);
                // The variable is already 0, so it needs another value for the clearing by the
                // empty string to be visible.
                usec = 7;
                EXPECT_EQ(call(4, ""), 0);
                EXPECT_EQ(usec, 0u);
                records = journal.drain();
                EXPECT_TRUE(mentioned("/etc/x.conf:3: Failed to parse DefaultTimeoutAbortSec= setting, ignoring: x"));
                // Just the one failure is logged; the two valid values and the empty one add no
                // record.
                EXPECT_EQ(records.size(), 1u);
        });
}

} // namespace
