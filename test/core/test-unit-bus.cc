// The methods of unit objects as bus clients see them: job requests with their refusals and replies,
// signals, references, cleaning, the freezer's deferred answer, and the processes of a unit's cgroup.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "bus-client.h"
#include "cgroup-sandbox.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "context-unit.h"
#include "dbus-broker.h"
#include "event-run.h"
#include "files.h"
#include "frozen-unit.h"
#include "job.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "pidref.h"
#include "polkit-authority.h"
#include "scripted-unit.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit-bus.h"
#include "unit-dependency.h"
#include "unit-search-path.h"

namespace {

// The flags are joined in an explicit cast because C++ does not turn the int that | gives for
// plain enum values back into the enum. Only the fixture's user manager runs with these; the tests
// that realize cgroups leave MANAGER_TEST_RUN_MINIMAL out.
constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

std::string path_of(Unit *u) {
        // The path is a C string owned by p; returning a std::string copies it before p frees it.
        // Dots in the unit name are escaped, so fresh.socket ends in fresh_2esocket.
        OwnedStr p{unit_dbus_path(u)};
        return p.get();
}

using vxtest::job_path;
using vxtest::without_sender;

// A unit is announced before the first signal about a job of it; later clients hear only of the job.
std::string job_new(uint32_t id, const std::string &unit, bool announced = false) {
        // Built from the name and not from a Unit, so the expectation can also be written for a
        // unit known only by name.
        OwnedStr path{unit_dbus_path_from_name(unit.c_str())};
        std::string unit_new = announced ? "" : "signal UnitNew \"" + unit + "\" \"" + path.get() + "\"\n";
        return unit_new + "signal JobNew " + std::to_string(id) + " \"" + job_path(id) + "\" \"" + unit + "\"\n";
}

// What the client of an accepted job request sees: the unit and its job announced, then the job's path.
std::string queued(uint32_t id, const std::string &unit, bool announced = false) {
        // Callers compare the client's whole output with this string, so it also fixes the order:
        // both signals come before the reply.
        return job_new(id, unit, announced) + "reply \"" + job_path(id) + "\"\n";
}

// The same for EnqueueJob: the job's record with its installed type, and the affected jobs.
std::string enqueued(uint32_t id, Unit *u, const char *type, const std::string &affected = "[]",
                     bool announced = false) {
        // The type is the one the job ended up with, which can differ from the one asked for. With
        // the default the line ends in "[]" and a newline, which a caller may cut off to match a
        // longer list.
        return job_new(id, u->id, announced) + "reply " + std::to_string(id) + " \"" + job_path(id) + "\" \"" + u->id +
               "\" \"" + path_of(u) + "\" \"" + type + "\" " + affected + "\n";
}

// The main process the scripted sockets report, when set.
PidRef scripted_main = PIDREF_NULL;

// A user manager of scripted units: sockets (reloadable, with a cgroup context) and targets (which can
// neither reload nor clean), called by root over the private socket.
class UnitBus : public ::testing::Test {
      protected:
        // The unit types are members and the manager is freed in TearDown, which runs before
        // members are destroyed. So the tables outlive each unit that uses them.
        vxtest::ContextUnitType sockets{UNIT_SOCKET};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        vxtest::TempDir dir{"unit-bus"};
        // Stays null when SetUp skips. gtest still runs TearDown then, so manager_free gets this
        // null.
        Manager *m = nullptr;

        void SetUp() override {
                if (!vxtest::DbusBroker::available() || !vxtest::PolkitAuthority::available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or python3 with its D-Bus module is not installed";
                // A client or manager that hangs would block the test forever. After two minutes
                // SIGALRM ends the process instead; TearDown cancels the timer, so each test gets
                // its own two minutes.
                alarm(120);
                // Without this hook a target cannot reload, so ReloadOrRestart on an active target
                // turns into a restart. The "target" rows of the refusal table depend on that.
                targets.table().reload = nullptr;
                // The hook is a plain function pointer, so the lambda cannot capture anything.
                // That is why scripted_main lives at namespace scope. An unset pidref is reported
                // as no main process at all.
                sockets.table().main_pid = [](Unit *, bool *) {
                        return pidref_is_set(&scripted_main) ? &scripted_main : nullptr;
                };
                // Both variables are set before manager_new, so that the manager takes its
                // directories from this test's own temporary directory and not from the user
                // running it.
                setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
                setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kMinimal, &m), 0);
                // The client in call() connects to vexmora/private below dir. The prefix must
                // therefore be replaced before bus_init_private creates the socket. The manager
                // gets its own copy of the string.
                ASSERT_GE(free_and_strdup(&m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], dir.path().c_str()), 0);
                ASSERT_EQ(bus_init_private(m), 0);
        }
        void TearDown() override {
                // The manager goes first, because its units can still reach scripted_main through
                // the main_pid hook. The alarm is cancelled last, so a manager that hangs while
                // being freed is still cut short.
                manager_free(m);
                unsetenv("XDG_CONFIG_HOME");
                pidref_done(&scripted_main);
                alarm(0);
        }

        // Loads a unit and scripts the active state its type reports. The result points into the
        // ContextUnit, belongs to the manager and is gone after TearDown; null means the unit
        // could not be added, which callers assert on.
        Unit *add(const char *name, UnitActiveState state = UNIT_INACTIVE) {
                vxtest::ContextUnit *c = vxtest::add_context_unit(m, name);
                if (!c)
                        return nullptr;
                vxtest::answers_of(&c->meta).active_state = state;
                return &c->meta;
        }
        // The client's lines for calls on the unit's object over the private socket.
        std::string call(const std::string &path, const std::string &interface, const std::string &args) {
                // The client is a separate process while the manager lives in this one, so the
                // manager's event loop has to run until the client is done. The sender's name
                // differs from run to run and is removed to allow whole-string comparison.
                return without_sender(vxtest::run_while_serving(
                        m->event_loop, vxtest::manager_bus_client() + " unix:path=" + (dir / "vexmora/private") + " " +
                                               path + " " + interface + " " + args));
        }
        // Only for units that exist already. A call that is itself meant to load the unit spells
        // out the object path and uses the overload above.
        std::string call(Unit *u, const std::string &args) {
                return call(path_of(u), "org.freedesktop.vexmora1.Unit", args);
        }
};

// Who may ask for which job: the refusals of job queueing by method, unit flags and state.
TEST_F(UnitBus, JobRequestsRefusedByUnitFlags) {
        const std::string refused = "error org.freedesktop.vexmora1.OnlyByDependency Operation refused, unit ";
        const std::string refused_end =
                " may be requested by dependency only (it is configured to refuse manual start/stop).\n";
        // One row is one unit and one call. For example, an active socket with refuse_start takes
        // ReloadOrRestart, because the job becomes a reload; the same row with a target is
        // refused, because it becomes a restart.
        struct Case {
                const char *type; // "socket" reloads, "target" does not
                bool refuse_start, refuse_stop;
                UnitActiveState state;
                const char *method;
                bool accepted;
        } cases[] = {
                {"socket", true, false, UNIT_INACTIVE, "Start", false},
                {"socket", true, false, UNIT_ACTIVE, "Stop", true},
                {"socket", false, true, UNIT_ACTIVE, "Stop", false},
                {"socket", false, true, UNIT_INACTIVE, "Start", true},
                {"target", true, false, UNIT_ACTIVE, "Restart", false},
                {"target", false, true, UNIT_ACTIVE, "Restart", false},
                {"target", false, true, UNIT_ACTIVE, "TryRestart", false},
                {"socket", true, true, UNIT_ACTIVE, "Reload", true},
                // A reload-or-start that would start is a start; one that would reload is not.
                {"socket", true, false, UNIT_INACTIVE, "ReloadOrRestart", false},
                {"socket", true, false, UNIT_ACTIVE, "ReloadOrRestart", true},
                {"target", true, false, UNIT_ACTIVE, "ReloadOrRestart", false},
                // try-reload is never refused; the try-restart it replaces is.
                {"socket", false, true, UNIT_ACTIVE, "ReloadOrTryRestart", true},
                {"socket", false, true, UNIT_ACTIVE, "TryRestart", false},
                {"target", false, true, UNIT_ACTIVE, "ReloadOrTryRestart", false},
        };
        // Numbers the units u0.socket, u1.socket and so on. A fresh unit per row carries no job
        // from an earlier row and has not been announced yet, which is what queued() expects by
        // default.
        int n = 0;
        for (const Case &c : cases) {
                std::string name = "u" + std::to_string(n++) + "." + c.type;
                SCOPED_TRACE(name + " " + c.method);
                Unit *u = add(name.c_str(), c.state);
                ASSERT_NE(u, nullptr);
                u->refuse_manual_start = c.refuse_start;
                u->refuse_manual_stop = c.refuse_stop;
                // current_job_id is the id the next job will get, so it has to be read before the
                // call.
                uint32_t id = m->current_job_id;
                std::string out = call(u, std::string(c.method) + " s:replace");
                if (c.accepted) {
                        EXPECT_EQ(out, queued(id, name));
                } else {
                        EXPECT_EQ(out, refused + name + refused_end);
                        // An unchanged counter shows more than an empty job slot would: no job was
                        // created, not even one that was dropped again.
                        EXPECT_EQ(m->current_job_id, id) << "no job";
                }
        }
}

// The two units differ only in their active state. Both are not found, but the active one can
// still be stopped, while the inactive one is answered with NoSuchUnit.
TEST_F(UnitBus, StopOfAMissingUnitOnlyWhileItRuns) {
        Unit *gone = add("gone.socket"), *running = add("running.socket", UNIT_ACTIVE);
        ASSERT_TRUE(gone && running);
        // Its path loads it again: it stays not found.
        for (Unit *u : {gone, running}) {
                // Set in two places: on the unit as it is now, and in the scripted answers, which
                // decide the state when the unit is loaded again.
                u->load_state = UNIT_NOT_FOUND;
                vxtest::answers_of(u).load_state = UNIT_NOT_FOUND;
        }
        EXPECT_EQ(call(gone, "Stop s:replace"),
                  "error org.freedesktop.vexmora1.NoSuchUnit Unit gone.socket not loaded.\n");
        uint32_t id = m->current_job_id;
        EXPECT_EQ(call(running, "Stop s:replace"), queued(id, "running.socket"));
        // The mode is judged before the unit: the answer is about "bogus", although the unit is
        // not found and already has a stop job.
        EXPECT_EQ(call(running, "Start s:bogus"),
                  "error org.freedesktop.DBus.Error.InvalidArgs Job mode bogus invalid\n");
}

// A bus service is not started while the bus itself has a stop job.
TEST_F(UnitBus, BusServiceRefusedWhileTheBusStops) {
        vxtest::TempDir units{"unit-bus-units"};
        // The fixture scripts only sockets and targets, so the service comes from a real unit
        // file. Type=dbus together with BusName is what ties it to the bus.
        vxtest::write_file(units / "b.service", "[Service]\nType=dbus\nBusName=org.example.B\nExecStart=/bin/true\n");
        ASSERT_EQ(vxtest::set_unit_search_path(m, units.path(), RUNTIME_SCOPE_USER), 0);
        Unit *dbus = add("dbus.socket", UNIT_ACTIVE), *b = nullptr;
        ASSERT_NE(dbus, nullptr);
        // The error must start out zeroed. The same variable serves the load and the later stop
        // job and is released once at the end.
        vx_bus_error error = {};
        // The message is null when no error was set, and streaming a null C string is undefined,
        // hence the empty string in its place.
        ASSERT_EQ(manager_load_unit(m, "b.service", nullptr, &error, &b), 0) << (error.message ?: "");
        ASSERT_EQ(b->load_state, UNIT_LOADED);
        uint32_t id = m->current_job_id;
        // Loaded while nobody listened, it counts as announced already.
        EXPECT_EQ(call(b, "Start s:replace"), queued(id, "b.service", /* announced= */ true));
        // Removes the accepted start job. The second Start is then judged afresh, and a null
        // b->job after it means that the refused call queued nothing.
        job_finish_and_invalidate(b->job, JOB_CANCELED, true, false);

        // Queued directly on the manager and not over the bus. With this stop job on dbus.socket,
        // the Start that was accepted above is refused.
        ASSERT_EQ(manager_add_job_full(m, JOB_STOP, dbus, JOB_REPLACE, TransactionAddFlags{}, nullptr, &error, nullptr),
                  0);
        EXPECT_EQ(call(b, "Start s:replace"), "error org.freedesktop.vexmora1.ShuttingDown Operation for unit "
                                              "b.service refused, D-Bus is shutting down.\n");
        EXPECT_EQ(b->job, nullptr);
        vx_bus_error_free(&error);
}

// What an EnqueueJob caller sees: the job announced before the reply, the type the job got, the jobs it
// pulled in.
TEST_F(UnitBus, EnqueueJobAnnouncesThenAnswersWithTheInstalledType) {
        uint32_t id = m->current_job_id;
        // Written out by hand since no Unit exists yet to derive it from; _2e stands for the dot.
        // Calling a method on this path is what makes the manager load fresh.socket, which is
        // looked up only afterwards.
        std::string unit_path = "/org/freedesktop/vexmora1/unit/fresh_2esocket";
        std::string out = call(unit_path, "org.freedesktop.vexmora1.Unit", "EnqueueJob s:start s:replace");
        Unit *fresh = manager_get_unit(m, "fresh.socket");
        ASSERT_NE(fresh, nullptr);
        // The expected text ends in "[]" and a newline. Cutting these three characters leaves
        // everything up to the affected jobs, and "[[" then demands that the list is not empty.
        std::string head = enqueued(id, fresh, "start");
        head.resize(head.size() - 3); // the affected jobs follow
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(out.rfind(head + "[[", 0), 0u) << out;
        // Its slice's start job came with it.
        EXPECT_NE(out.find(", \"-.slice\", \"/org/freedesktop/vexmora1/unit/_2d_2eslice\", \"start\"]]\n"),
                  std::string::npos)
                << out;

        // A restart that may reload is a reload on an active unit that can.
        Unit *active = add("active.socket", UNIT_ACTIVE);
        ASSERT_NE(active, nullptr);
        const struct {
                const char *type, *installed;
        } cases[] = {
                {"reload-or-restart", "reload"},
                {"reload-or-try-restart", "reload"},
                {"restart", "restart"},
                {"nop", "nop"},
                {"verify-active", "verify-active"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.type);
                id = m->current_job_id;
                out = call(active, std::string("EnqueueJob s:") + c.type + " s:replace");
                // c is a reference into the array, so comparing addresses tells the first round
                // from the others. Only the first call finds active.socket unannounced; from the
                // second on, the UnitNew line must be missing.
                EXPECT_EQ(out, enqueued(id, active, c.installed, "[]", /* announced= */ &c != &cases[0]));
                // A nop job is kept in a slot of its own, so both slots are emptied. Otherwise the
                // next round would meet a pending job instead of getting a new one with the
                // expected id.
                for (Job *j : {active->job, active->nop_job})
                        if (j)
                                job_finish_and_invalidate(j, JOB_CANCELED, true, false);
        }

        // The jobs the request pulls in are listed as affected, the requested one is not.
        Unit *wanting = add("wanting.socket");
        ASSERT_NE(wanting, nullptr);
        ASSERT_GE(unit_add_dependency_by_name(wanting, UNIT_WANTS, "wanted.socket", true, UNIT_DEPENDENCY_FILE), 0);
        id = m->current_job_id;
        out = call(wanting, "EnqueueJob s:start s:replace");
        Unit *wanted = manager_get_unit(m, "wanted.socket");
        ASSERT_NE(wanted, nullptr);
        ASSERT_NE(wanted->job, nullptr) << out;
        // The id of the pulled-in job is read back from the unit, not assumed to be id + 1. Only
        // the requested job's id is predicted.
        uint32_t other = wanted->job->id;
        EXPECT_EQ(out, enqueued(id, wanting, "start",
                                "[[" + std::to_string(other) + ", \"" + job_path(other) + "\", \"wanted.socket\", \"" +
                                        path_of(wanted) + "\", \"start\"]]",
                                /* announced= */ true)); // its new dependency changed it while nobody listened

        // One argument is wrong at a time, so each answer belongs to a single check.
        EXPECT_EQ(call(active, "EnqueueJob s:bogus s:replace"),
                  "error org.freedesktop.DBus.Error.InvalidArgs Job type bogus invalid\n");
        EXPECT_EQ(call(active, "EnqueueJob s:start s:bogus"),
                  "error org.freedesktop.DBus.Error.InvalidArgs Job mode bogus invalid\n");
}

// The manager's StartUnitWithFlags reads flags that must be 0; anything else is answered and queues nothing.
TEST_F(UnitBus, StartWithFlagsTakesNoFlags) {
        Unit *u = add("f.socket");
        ASSERT_NE(u, nullptr);
        // The refused value comes first: after it u->job must be null, which could not be checked
        // once the 0 round has queued a job. The 64-bit type matters too, because the variadic
        // append below reads a full uint64_t for "t".
        for (uint64_t flags : {1, 0}) {
                SCOPED_TRACE(flags);
                vxtest::DirectPair pair;
                pair.run();
                OwnedBusMessage call = pair.new_call("/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager",
                                                     "StartUnitWithFlags");
                ASSERT_GE(vx_bus_message_append(call.get(), "st", "replace", flags), 0);
                uint64_t cookie;
                ASSERT_EQ(vx_bus_send(pair.client.get(), call.get(), &cookie), 1);
                // The message is taken from the server side unhandled and passed to the method by
                // hand, which allows choosing the arguments of bus_unit_method_start_generic
                // directly.
                OwnedBusMessage got = vxtest::next_unhandled(pair.server.get());
                ASSERT_NE(got, nullptr);
                vx_bus_error error = {};
                // This holds for the refused flags as well. The refusal is sent to the caller as a
                // reply, not handed back through error, so it has to be looked for in the answer.
                EXPECT_GE(bus_unit_method_start_generic(got.get(), u, JOB_START, false, &error), 0);
                EXPECT_FALSE(vx_bus_error_is_set(&error));
                OwnedBusMessage answer = pair.answer_to(cookie);
                ASSERT_NE(answer, nullptr);
                // Null for an ordinary reply; set only when the answer is a D-Bus error.
                const vx_bus_error *e = vx_bus_message_get_error(answer.get());
                if (flags) {
                        ASSERT_NE(e, nullptr);
                        EXPECT_STREQ(e->name, "org.freedesktop.DBus.Error.InvalidArgs");
                        EXPECT_STREQ(e->message, "Invalid 'flags' parameter '1'");
                        EXPECT_EQ(u->job, nullptr);
                } else {
                        EXPECT_EQ(e, nullptr);
                        EXPECT_NE(u->job, nullptr);
                }
        }
}

TEST_F(UnitBus, KillChecksWhomAndSignal) {
        Unit *u = add("k.socket", UNIT_ACTIVE);
        ASSERT_NE(u, nullptr);
        const std::string invalid = "error org.freedesktop.DBus.Error.InvalidArgs ";
        // Linux signals run from 1 to 64, so 0 and 65 are the nearest values outside the range. 15
        // is SIGTERM and not a realtime signal, so the extra value 7 is refused.
        const struct {
                const char *args, *answer;
        } cases[] = {
                {"Kill s: i:0", "Signal number out of range."},
                {"Kill s: i:65", "Signal number out of range."},
                {"Kill s:bogus i:15", "Invalid whom argument: bogus"},
                {"QueueSignal s:main i:15 i:7",
                 "Value parameter only accepted for realtime signals (SIGRTMIN…SIGRTMAX), refusing for signal "
                 "SIGTERM."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.args);
                EXPECT_EQ(call(u, c.args), invalid + c.answer + "\n");
        }

        // No whom means all: here the main process.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child waits with the default action for SIGTERM. _exit keeps it from running the
        // exit handlers it inherited from the test program, should pause ever return.
        if (child == 0) {
                pause();
                _exit(0);
        }
        ASSERT_EQ(pidref_set_pid(&scripted_main, child), 0);
        EXPECT_EQ(call(u, "Kill s: i:15"), "reply \n");
        int status;
        // Blocks until the child is dead. If the signal never arrived, the fixture's alarm ends
        // the wait.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // WTERMSIG has a meaning only if WIFSIGNALED holds, so that is tested first. An exit with
        // a status would fail here.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(UnitBus, CleanNeedsATypeThatCleansAndSomethingToClean) {
        // A hook that reports success is enough for sockets to count as cleanable. Targets get
        // none, so for them the same call ends in NotSupported.
        sockets.table().clean = [](Unit *, ExecCleanMask) { return 0; };
        Unit *s = add("c.socket"), *t = add("c.target");
        ASSERT_TRUE(s && t);
        EXPECT_EQ(call(s, "Clean as:"), "error org.freedesktop.vexmora1.NothingToClean No matching resources found.\n");
        EXPECT_EQ(call(t, "Clean as:"),
                  "error org.freedesktop.DBus.Error.NotSupported Unit 'c.target' does not support cleaning.\n");
        // One unknown entry refuses the whole call, even though "state" before it is valid.
        EXPECT_EQ(call(s, "Clean as:state,bogus"),
                  "error org.freedesktop.DBus.Error.InvalidArgs Invalid resource type: bogus\n");
        EXPECT_EQ(call(s, "Clean as:state,logs"), "reply \n");
        // The unit stays inactive; the pending start job alone makes the next Clean answer
        // UnitBusy.
        ASSERT_EQ(manager_add_job_full(m, JOB_START, s, JOB_REPLACE, TransactionAddFlags{}, nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(call(s, "Clean as:all"),
                  "error org.freedesktop.vexmora1.UnitBusy Unit is not inactive or has pending job.\n");
}

// SetProperties hands the array to the setters: the runtime flag picks the control directory of the
// drop-in, and a refused value changes and writes nothing.
TEST_F(UnitBus, SetPropertiesWritesWhereTheRuntimeFlagSays) {
        ASSERT_EQ(vxtest::set_unit_search_path(m, dir / "units", RUNTIME_SCOPE_USER), 0);
        // Both directories become std::string values in the table below, and building one from a
        // null pointer is undefined.
        ASSERT_TRUE(m->lookup_paths.runtime_control && m->lookup_paths.persistent_control);
        Unit *u = add("s.socket");
        ASSERT_NE(u, nullptr);
        const struct {
                // The descriptions end in a percent sign on purpose, because it introduces
                // specifiers in unit files and has to be escaped when written.
                const char *runtime, *description;
                std::string dropins;
        } cases[] = {
                {"1", "Run 100%", m->lookup_paths.runtime_control},
                {"0", "Kept 100%", m->lookup_paths.persistent_control},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.runtime);
                EXPECT_EQ(call(u, std::string("SetProperties b:") + c.runtime +
                                          " 'a(sv):[[\"Description\", \"s:" + c.description + "\"]]'"),
                          "reply \n");
                EXPECT_STREQ(u->description, c.description);
                std::string written;
                // The files of the drop-in directory are joined, so no file name is assumed. Only
                // the directory picked by this round's flag is read, so a drop-in written to the
                // other one would be missed and fail the test.
                for (const std::string &f : vxtest::entries(c.dropins + "/s.socket.d"))
                        written += vxtest::read_file(c.dropins + "/s.socket.d/" + f);
                // The unit keeps "Run 100%" in memory, but the file must hold "Description=Run
                // 100%%": the text appended here supplies the second percent sign and the end of
                // the line.
                EXPECT_NE(written.find(std::string("Description=") + c.description + "%\n"), std::string::npos)
                        << written;
        }
        // A line break in the value would make the rest of it a line of its own in the drop-in,
        // here a section header. The call is refused and the description stays as the last round
        // left it.
        std::string out = call(u, "SetProperties b:1 'a(sv):[[\"Description\", \"s:x\\n[Service]\"]]'");
        EXPECT_EQ(out.rfind("error org.freedesktop.DBus.Error.InvalidArgs ", 0), 0u) << out;
        EXPECT_STREQ(u->description, "Kept 100%");
}

// The same manager on a private broker: references per client, and another user's calls through polkit.
class UnitApiBus : public UnitBus {
      protected:
        std::unique_ptr<vxtest::DbusBroker> broker;
        void SetUp() override {
                UnitBus::SetUp();
                // A skip or failed assertion in the base SetUp only returns from that function.
                // Without this check the code below would go on with a manager that may be null.
                if (IsSkipped() || HasFatalFailure())
                        return;
                // Clients running as another user have to pass through this directory to reach the
                // broker's socket.
                ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
                ASSERT_EQ(mkdir((dir / "broker").c_str(), 0755), 0);
                broker = std::make_unique<vxtest::DbusBroker>(dir / "broker");
                // Must be set before bus_init_api, which connects the user manager to the bus
                // named here.
                setenv("DBUS_SESSION_BUS_ADDRESS", broker->address().c_str(), 1);
                ASSERT_EQ(bus_init_api(m), 0);
        }
        void TearDown() override {
                // The manager is freed while the broker still runs, so it does not lose its
                // connection first. The broker goes only afterwards.
                UnitBus::TearDown();
                m = nullptr;
                broker.reset();
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        // An empty user runs the client as the test's own user; a numeric one such as 65534 runs
        // it under that UID.
        std::string bus_call(Unit *u, const std::string &args, const std::string &user = "") {
                return without_sender(vxtest::run_while_serving(
                        m->event_loop, vxtest::manager_bus_client(user) + " --bus " + broker->address() + " " +
                                               path_of(u) + " org.freedesktop.vexmora1.Unit " + args));
        }
};

TEST_F(UnitApiBus, ReferencesCountPerCallAndEndWithTheClient) {
        Unit *u = add("r.socket");
        ASSERT_NE(u, nullptr);
        // Calls joined by + share one connection, and references belong to that connection's
        // unique name. Each bus_call is a new client, so it starts with no reference.
        const std::string ok = "reply \n";
        const std::string not_referenced =
                "error org.freedesktop.vexmora1.NotReferenced Unit has not been referenced yet.\n";
        EXPECT_EQ(bus_call(u, "Unref"), not_referenced);
        // Two references need two Unrefs; the third finds none.
        EXPECT_EQ(bus_call(u, "Ref + Ref + Unref + Unref + Unref"), ok + ok + ok + ok + not_referenced);

        // The client leaves holding one: it no longer keeps the unit.
        EXPECT_EQ(bus_call(u, "Ref + Ref + Unref"), ok + ok + ok);
        // The client's exit reaches the manager as a bus signal, so the loop must run until the
        // tracker has dropped the name and is gone.
        vxtest::run_event_until(m->event_loop, [&] { return u->bus_track == nullptr; });
        EXPECT_TRUE(u->in_gc_queue);
}

// The names read back for a unit after a reload or re-execution hold it again, as often as they did.
TEST_F(UnitApiBus, ReferencesReadBackAreTrackedAgain) {
        OwnedBus client = vxtest::connect_to(*broker);
        const char *unique = nullptr;
        ASSERT_EQ(vx_bus_get_unique_name(client.get(), &unique), 0);
        // Copied, because the pointer belongs to the connection, which is closed further down.
        std::string name = unique;
        Unit *u = add("back.socket");
        ASSERT_NE(u, nullptr);
        // Puts the unit back in the state it has before coldplugging, so that unit_coldplug
        // handles the names listed below.
        u->coldplugged = false;
        // One entry per reference: the same name twice must give a count of 2, not a single
        // tracked name.
        for (int i = 0; i < 2; i++)
                ASSERT_GE(strv_extend(&u->deserialized_refs, name.c_str()), 0);
        EXPECT_EQ(unit_coldplug(u), 0);
        EXPECT_EQ(u->deserialized_refs, nullptr);
        EXPECT_EQ(vx_bus_track_count_name(u->bus_track, name.c_str()), 2);

        // The broker handles the manager's messages in order: once it answered this call, the tracker's
        // watch of the name is in place, and the client's departure cannot pass it unseen.
        ASSERT_GE(vx_bus_call_method(m->api_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", nullptr, nullptr, ""),
                  0);
        client.reset();
        vxtest::run_event_until(m->event_loop, [&] { return u->bus_track == nullptr; });
}

// Another user's calls: arguments are checked before polkit is asked, which answers with the unit, the
// verb and the message, in that order; a late yes runs the call once.
TEST_F(UnitApiBus, AnotherUsersCallsAskPolkitAfterTheirArguments) {
        Unit *u = add("p.socket", UNIT_ACTIVE);
        ASSERT_NE(u, nullptr);
        {
                // In a block of its own so that this authority is gone before the second one
                // starts on the same broker.
                vxtest::PolkitAuthority authority(broker->address(), /* ordered_details= */ true);
                const struct {
                        const char *args, *answer;
                } early[] = {
                        {"EnqueueJob s:bogus s:replace", "InvalidArgs Job type bogus invalid"},
                        {"Start s:bogus", "InvalidArgs Job mode bogus invalid"},
                        {"Clean as:bogus", "InvalidArgs Invalid resource type: bogus"},
                        {"Kill s: i:65", "InvalidArgs Signal number out of range."},
                };
                for (const auto &c : early) {
                        SCOPED_TRACE(c.args);
                        EXPECT_EQ(bus_call(u, c.args, "65534"),
                                  std::string("error org.freedesktop.DBus.Error.") + c.answer + "\n");
                }
                EXPECT_TRUE(authority.calls().empty());

                std::string out = bus_call(u, "Stop s:replace", "65534");
                EXPECT_EQ(out.rfind("error org.freedesktop.DBus.Error.AccessDenied", 0), 0u) << out;
                std::vector<std::string> calls = authority.calls();
                // Exactly one question to polkit: the four malformed calls before it left no
                // trace, and the refused Stop was not asked about twice.
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_NE(calls[0].find("[[\"unit\", \"p.socket\"], [\"verb\", \"stop\"], [\"polkit.message\", "
                                        "\"Authentication is required to stop '$(unit)'.\"], "
                                        "[\"polkit.gettext_domain\", \"vexmora\"]]"),
                          std::string::npos)
                        << calls[0];
                EXPECT_EQ(u->job, nullptr);
        }

        vxtest::PolkitAuthority late(broker->address(), false, "org.freedesktop.vexmora1.manage-units:0.5");
        uint32_t id = m->current_job_id;
        // Over the broker the client sees only the reply, without the UnitNew and JobNew lines
        // that the private socket delivers.
        EXPECT_EQ(bus_call(u, "Restart s:replace", "65534"), "reply \"" + job_path(id) + "\"\n");
        EXPECT_EQ(late.calls().size(), 1u);
        ASSERT_NE(u->job, nullptr);
        EXPECT_EQ(u->job->id, id);
        // The request waits for polkit and is carried on after the answer. Had both passes queued
        // a job, the counter would be at id + 2.
        EXPECT_EQ(m->current_job_id, id + 1) << "one job";
}

// The freezer's answer waits for the kernel; a newer request answers the one waiting as cancelled.
TEST(UnitBusFreezer, FreezeIsAnsweredWhenTheCgroupIsFrozen) {
        vxtest::with_layout(vxtest::Layout::Full, [] {
                vxtest::ContextUnitType services{UNIT_SERVICE};
                // The unit is scripted, but freezing goes through the real cgroup code, so the
                // answers depend on what the kernel does.
                services.table().freezer_action = unit_cgroup_freezer_action;
                // The argument asks for a fresh look at the mounted hierarchy, so that no result
                // cached before this layout was set up is used.
                ASSERT_GE(cg_unified_cached(true), 0);
                // The directory may exist already; any other failure ends the test.
                if (mkdir("/sys/fs/cgroup/init.scope", 0755) < 0) {
                        ASSERT_EQ(errno, EEXIST);
                }
                ASSERT_TRUE(cg_freezer_supported());
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
                // Runs on each way out, failed assertions included. Objects declared later, such
                // as the bus pair, are destroyed before the manager, and the unit type declared
                // earlier after it.
                ScopeGuard free_manager{[&] { manager_free(m); }};
                Unit *u = &vxtest::add_context_unit(m, "a.service")->meta;
                vxtest::answers_of(u).active_state = UNIT_ACTIVE;
                ASSERT_EQ(unit_realize_cgroup(u), 0);
                // A process in the unit's cgroup that keeps counting. It shows from outside
                // whether the freeze really took hold.
                vxtest::CountingChild counter(vxtest::unit_cgroup_dir(u));

                vxtest::DirectPair pair;
                pair.run();
                // Sends a Freeze or Thaw and lets the unit handle it: the cookie.
                auto request = [&](const char *member, vx_bus_error *error) -> uint64_t {
                        OwnedBusMessage call = pair.new_call("/org/freedesktop/vexmora1/unit/a_2eservice",
                                                             "org.freedesktop.vexmora1.Unit", member);
                        uint64_t cookie = 0;
                        EXPECT_EQ(vx_bus_send(pair.client.get(), call.get(), &cookie), 1);
                        OwnedBusMessage got = vxtest::next_unhandled(pair.server.get());
                        EXPECT_NE(got, nullptr);
                        if (got) {
                                int r = streq(member, "Freeze") ? bus_unit_method_freeze(got.get(), u, error)
                                                                : bus_unit_method_thaw(got.get(), u, error);
                                // 1 means that the message was taken and its answer may follow
                                // later. A refused request reports through error, and its return
                                // value is left unchecked.
                                if (!vx_bus_error_is_set(error)) {
                                        EXPECT_EQ(r, 1);
                                }
                        }
                        return cookie;
                };
                // Three outcomes can be told apart: "(none)" if no reply came, an empty string for
                // success, and the error's name and message otherwise.
                auto answer = [&](uint64_t cookie) -> std::string {
                        OwnedBusMessage a = pair.answer_to(cookie);
                        if (!a)
                                return "(none)";
                        const vx_bus_error *e = vx_bus_message_get_error(a.get());
                        return e ? std::string(e->name) + " " + e->message : "";
                };

                vx_bus_error error = {};
                uint64_t freeze = request("Freeze", &error);
                ASSERT_NE(u->pending_freezer_invocation, nullptr) << "waits for the kernel";
                // A second Freeze while freezing is refused; the first stays waiting.
                vx_bus_error busy = {};
                (void) request("Freeze", &busy);
                EXPECT_STREQ(busy.name, "org.freedesktop.vexmora1.UnitBusy");
                EXPECT_STREQ(busy.message, "Previously requested freezer operation for unit is still in progress");
                vx_bus_error_free(&busy);
                uint64_t stored = 0;
                // The stored message still carries the first request's cookie, so the refused
                // second Freeze did not replace it.
                ASSERT_EQ(vx_bus_message_get_cookie(u->pending_freezer_invocation, &stored), 0);
                EXPECT_EQ(stored, freeze);

                vxtest::settle_frozen(u, "1");
                EXPECT_EQ(answer(freeze), "");
                EXPECT_FALSE(counter.counting());

                // A Thaw, then a Freeze before the thaw is confirmed: the Thaw is answered as cancelled.
                uint64_t thaw = request("Thaw", &error);
                freeze = request("Freeze", &error);
                // The cancelled request was a Thaw, yet the error speaks of a Freeze operation:
                // the text is the same for both.
                EXPECT_EQ(answer(thaw), "org.freedesktop.vexmora1.FreezeCancelled Freeze operation aborted");
                vxtest::settle_frozen(u, "1");
                EXPECT_EQ(answer(freeze), "");
                // The cancellation went out as the reply to the Thaw; the error variable shared by
                // these requests was never set.
                EXPECT_FALSE(vx_bus_error_is_set(&error));
                bus_done(m);
        });
}

// The processes of a unit, and clients moving processes into a delegated unit's cgroup.
TEST(UnitBusProcesses, ListedOnceAndMovedOnlyByTheirOwners) {
        if (!vxtest::DbusBroker::available() || !vxtest::PolkitAuthority::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon or python3 with its D-Bus module is not installed";
        vxtest::with_layout(vxtest::Layout::Full, [] {
                vxtest::ContextUnitType services{UNIT_SERVICE};
                services.table().main_pid = [](Unit *, bool *) {
                        return pidref_is_set(&scripted_main) ? &scripted_main : nullptr;
                };
                ASSERT_GE(cg_unified_cached(true), 0);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
                ScopeGuard free_manager{[&] { manager_free(m); }};
                vxtest::ContextUnit *c = vxtest::add_context_unit(m, "x.service");
                Unit *u = &c->meta;
                vxtest::answers_of(u).active_state = UNIT_ACTIVE;
                ASSERT_EQ(unit_realize_cgroup(u), 0);
                // cgroup is the path as the manager names it in its answers; dir is the place in
                // the file system where the cgroup's files can be read and written.
                const std::string cgroup = unit_get_cgroup_runtime(u)->cgroup_path, dir = vxtest::unit_cgroup_dir(u);

                ASSERT_EQ(mkdir("/tmp/broker", 0755), 0);
                vxtest::DbusBroker broker{"/tmp/broker"};
                // A system manager connects to the system bus, so this variable is set before
                // bus_init_api, unlike the session address in the fixture above.
                ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", broker.address().c_str(), 1), 0);
                ASSERT_EQ(bus_init_api(m), 0);
                auto call = [&](const std::string &args, const std::string &user = "") {
                        return without_sender(vxtest::run_while_serving(
                                m->event_loop, vxtest::manager_bus_client(user) + " --bus " + broker.address() +
                                                       " /org/freedesktop/vexmora1/unit/"
                                                       "x_2eservice org.freedesktop.vexmora1.Service " +
                                                       args));
                };

                // The main process lives in the cgroup too: listed once, with its cgroup's path.
                pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                        execl("/bin/sleep", "sleep", "60", nullptr);
                        _exit(1);
                }
                // Kills and reaps the child on each way out. It runs before the broker and the
                // manager are taken down.
                ScopeGuard reap{[&] {
                        (void) kill(child, SIGKILL);
                        (void) waitpid(child, nullptr, 0);
                }};
                // Writing a PID to cgroup.procs moves that process. The child can now be found in
                // two ways, as cgroup member and as main process, which is how it could be listed
                // twice.
                vxtest::write_file(dir + "/cgroup.procs", std::to_string(child));
                ASSERT_EQ(pidref_set_pid(&scripted_main, child), 0);
                // Declared after the guard that reaps the child, so it runs first: the reference
                // is dropped before the PID can be reused.
                ScopeGuard forget_main{[] { pidref_done(&scripted_main); }};
                std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
                // Until execl has run, the child shows the test program's command line. The wait
                // takes at most 1000 steps of 10 ms, about 10 seconds; after that the comparison
                // below fails.
                for (int i = 0; i < 1000 && vxtest::read_file(cmdline).rfind("sleep", 0) != 0; i++)
                        usleep(10000);
                std::string entry = "[\"" + cgroup + "\", " + std::to_string(child) + ", \"sleep 60\"]";
                EXPECT_EQ(call("GetProcesses"), "reply [" + entry + "]\n");

                // Bad subgroups are refused before anything else is looked at.
                const std::string invalid = "error org.freedesktop.DBus.Error.InvalidArgs ";
                EXPECT_EQ(call("AttachProcesses s:sub au:0"), invalid + "Control group path is not absolute: sub\n");
                EXPECT_EQ(call("AttachProcesses s:/sub/.. au:0"),
                          invalid + "Control group path is not normalized: /sub/..\n");
                // An empty subgroup means the unit's own cgroup and passes the path checks, so
                // this call gets as far as the delegation check. The two bad paths were named
                // first although the unit was not delegated then either.
                EXPECT_EQ(call("AttachProcesses s: au:0"),
                          invalid + "Process migration not available on non-delegated units.\n");

                // The unit type must support delegation and the unit must have it turned on, so
                // both are set before processes may be moved.
                services.table().can_delegate = true;
                c->cgroup.delegate = true;
                // Another user may not move root's process; the caller itself (PID 0) it may name.
                EXPECT_EQ(call("AttachProcesses s: au:" + std::to_string(child), "65534"),
                          "error org.freedesktop.DBus.Error.AccessDenied Process " + std::to_string(child) +
                                  " not owned by client's UID. Refusing.\n");
                // The subgroup is given relative to the unit's cgroup, so "/sub" means this
                // directory.
                ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
                // Both calls come from one client process. It moves itself and is still alive in
                // /sub when it asks for the list, so it has to appear there.
                std::string out = call("AttachProcesses s:/sub au:0 + GetProcesses");
                // The client's PID is not known here, so only the text before it is compared; the
                // script's name in the command line then identifies the process.
                EXPECT_EQ(out.rfind("reply \nreply [" + entry + ", [\"" + cgroup + "/sub\", ", 0), 0u) << out;
                EXPECT_NE(out.find("manager-bus-client.py"), std::string::npos) << out;
                // The broker was declared after the guard that frees the manager and is destroyed
                // first. The manager's connections are therefore closed here, while the broker
                // still runs.
                bus_done(m);
        });
}

} // namespace
