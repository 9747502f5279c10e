// The manager's unit and job methods as bus clients see them: lookups and their refusals, the start
// family, forwarded unit methods, transient units, listings, subscriptions and the dump rate limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "bus-client.h"
#include "context-unit.h"
#include "dbus-broker.h"
#include "event-run.h"
#include "fd-util.h"
#include "files.h"
#include "job.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager-object.h"
#include "manager.h"
#include "missing-peer.h"
#include "pidref.h"
#include "polkit-authority.h"
#include "scripted-unit.h"
#include "string-util.h"
#include "temp-dir.h"
#include "unit-search-path.h"

namespace {

constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
constexpr const char *kManager = "/org/freedesktop/vexmora1";
constexpr const char *kInterface = "org.freedesktop.vexmora1.Manager";

std::string path_of(Unit *u) {
        OwnedStr p{unit_dbus_path(u)};
        return p.get();
}

using vxtest::job_path;
using vxtest::without_sender;

// A user manager of scripted sockets and targets plus the real service and device types, called by root
// over the private socket.
class ManagerMethods : public ::testing::Test {
      protected:
        vxtest::ContextUnitType sockets{UNIT_SOCKET};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        vxtest::TempDir dir{"manager-methods"};
        vxtest::TempDir units{"manager-methods-units"};
        Manager *m = nullptr;

        void SetUp() override {
                if (!vxtest::DbusBroker::available() || !vxtest::PolkitAuthority::available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or python3 with its D-Bus module is not installed";
                alarm(120);
                targets.table().reload = nullptr;
                setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
                setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kMinimal, &m), 0);
                ASSERT_EQ(vxtest::set_unit_search_path(m, units.path(), RUNTIME_SCOPE_USER), 0);
                ASSERT_EQ(bus_init_private(m), 0);
        }
        void TearDown() override {
                manager_free(m);
                unsetenv("XDG_CONFIG_HOME");
                alarm(0);
        }

        Unit *add(const char *name, UnitActiveState state = UNIT_INACTIVE) {
                vxtest::ContextUnit *c = vxtest::add_context_unit(m, name);
                if (!c)
                        return nullptr;
                vxtest::answers_of(&c->meta).active_state = state;
                return &c->meta;
        }
        std::string call(const std::string &args) {
                return without_sender(vxtest::run_while_serving(
                        m->event_loop, vxtest::manager_bus_client() + " unix:path=" + (dir / "vexmora/private") + " " +
                                               kManager + " " + kInterface + " " + args));
        }
        // The unit record ListUnits gives for a unit without a job.
        static std::string record(Unit *u, const char *load, const char *active, const char *sub) {
                return std::string("[\"") + u->id + "\", \"" + unit_description(u) + "\", \"" + load + "\", \"" +
                       active + "\", \"" + sub + "\", \"\", \"" + path_of(u) + "\", 0, \"\", \"/\"]";
        }
};

// Every refusal names what it was asked about, and none leaves a job behind.
TEST_F(ManagerMethods, LookupsAndForwardedMethodsRefuseWithTheirErrors) {
        Unit *masked = add("masked.socket");
        ASSERT_NE(masked, nullptr);
        masked->load_state = UNIT_MASKED;
        vxtest::answers_of(masked).load_state = UNIT_MASKED;
        ASSERT_NE(add("idle.socket"), nullptr);
        add("s.socket");
        const std::string invalid = "error org.freedesktop.DBus.Error.InvalidArgs ";
        const std::string vx = "error org.freedesktop.vexmora1.";
        const struct {
                const char *args;
                std::string answer;
        } cases[] = {
                {"GetUnit s:never.socket", vx + "NoSuchUnit Unit never.socket not loaded."},
                // The test runs in no unit of this manager.
                {"GetUnit s:", vx + "NoSuchUnit Client not member of any unit."},
                {"GetUnitByPID u:2147483648", invalid + "Invalid PID -2147483648"},
                {"GetUnitByPID u:1", vx + "NoUnitForPID PID 1 does not belong to any loaded unit."},
                {"GetUnitByControlGroup s:a/b", invalid + "Control group path is not absolute: a/b"},
                {"GetUnitByControlGroup s:/a//b", invalid + "Control group path is not normalized: /a//b"},
                {"GetUnitByControlGroup s:/a/../b", invalid + "Control group path is not normalized: /a/../b"},
                {"StartUnitReplace s:idle.socket s:s.socket s:replace",
                 vx + "NoSuchJob No job queued for unit idle.socket"},
                {"StartUnitReplace s:never.socket s:s.socket s:replace",
                 vx + "NoSuchUnit Unit never.socket not loaded."},
                {"FreezeUnit s:masked.socket", vx + "UnitMasked Unit masked.socket is masked."},
                // KillUnit does not load; CleanUnit does, then finds no file.
                {"KillUnit s:never.service s:all i:15", vx + "NoSuchUnit Unit never.service not loaded."},
                {"CleanUnit s:never.service as:all", vx + "NoSuchUnit Unit never.service not found."},
                {"AbandonScope s:idle.socket", invalid + "Unit 'idle.socket' is not a scope unit, refusing."},
                {"DumpUnitFileDescriptorStore s:idle.socket",
                 "error org.freedesktop.DBus.Error.NotSupported Unit idle.socket is not a service, it has no file "
                 "descriptor store."},
                {"BindMountUnit s:masked.socket s:/a s: b:0 b:0", vx + "UnitMasked Unit masked.socket is masked."},
                {"MountImageUnit s:idle.socket s:/a s:/b b:0 b:0 'a(ss):[]'",
                 "error org.freedesktop.DBus.Error.NotSupported Adding bind mounts at runtime is only supported by "
                 "system manager"},
                {"GetJob u:4242", vx + "NoSuchJob Job 4242 does not exist."},
                {"CancelJob u:4242", vx + "NoSuchJob Job 4242 does not exist."},
                {"GetJobAfter u:4242", vx + "NoSuchJob Job 4242 does not exist."},
                {"StartTransientUnit s:sda.device s:replace 'a(sv):[]' 'a(sa(sv)):[]'",
                 invalid + "Unit type device does not support transient units."},
                {"StartTransientUnit s:x.service s:bogus 'a(sv):[]' 'a(sa(sv)):[]'",
                 invalid + "Job mode bogus is invalid."},
                {"StartTransientUnit s:x s:replace 'a(sv):[]' 'a(sa(sv)):[]'", invalid + "Invalid unit name or type."},
                {"Unsubscribe", ""}, // the private socket is not subscribed by name
        };
        uint32_t id = m->current_job_id;
        for (const auto &c : cases) {
                SCOPED_TRACE(c.args);
                std::string out = call(c.args);
                if (c.answer.empty())
                        EXPECT_EQ(out, "reply \n");
                else
                        EXPECT_EQ(out, c.answer + "\n");
        }
        EXPECT_EQ(m->current_job_id, id) << "no job";
        // The forwarded methods on a loaded unit reach the unit's own handlers.
        EXPECT_EQ(call("KillUnit s:idle.socket s:bogus i:15"), invalid + "Invalid whom argument: bogus\n");
}

// LoadUnit of a name without a file gives a unit that is not found; it is then there to be got.
TEST_F(ManagerMethods, LoadUnitGivesANotFoundUnitThatGetUnitFinds) {
        const std::string path = "\"/org/freedesktop/vexmora1/unit/nofile_2eservice\"";
        EXPECT_EQ(call("LoadUnit s:nofile.service + GetUnit s:nofile.service"),
                  "reply " + path + "\nreply " + path + "\n");
        Unit *u = manager_get_unit(m, "nofile.service");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_NOT_FOUND);
}

// The road of a start request: the job is announced before the reply that names it; StartUnitReplace
// needs the old unit's start job and leaves it as it was.
TEST_F(ManagerMethods, StartUnitAnnouncesTheJobThenAnswersWithIt) {
        uint32_t id = m->current_job_id;
        Unit *t = nullptr;
        {
                vxtest::ScriptedAnswers &a = vxtest::scripted_answers()["road.target"];
                a.active_state = UNIT_INACTIVE;
        }
        std::string out = call("StartUnit s:road.target s:replace");
        t = manager_get_unit(m, "road.target");
        ASSERT_NE(t, nullptr);
        EXPECT_NE(out.find("signal JobNew " + std::to_string(id) + " \"" + job_path(id) +
                           "\" \"road.target\"\nreply \"" + job_path(id) + "\"\n"),
                  std::string::npos)
                << out;
        ASSERT_NE(t->job, nullptr);
        EXPECT_EQ(t->job->id, id);

        EXPECT_EQ(call("GetJob u:" + std::to_string(id)), "reply \"" + job_path(id) + "\"\n");
        out = call("ListJobs");
        EXPECT_NE(out.find("[" + std::to_string(id) + ", \"road.target\", \"start\", \""), std::string::npos) << out;

        Unit *s = add("next.socket");
        ASSERT_NE(s, nullptr);
        uint32_t next = m->current_job_id;
        out = call("StartUnitReplace s:road.target s:next.socket s:replace");
        EXPECT_NE(out.find("reply \"" + job_path(next) + "\"\n"), std::string::npos) << out;
        ASSERT_NE(t->job, nullptr) << "the old unit's job is untouched";
        EXPECT_EQ(t->job->id, id);
        EXPECT_EQ(t->job->type, JOB_START);

        // Its stop job is not a start job.
        job_finish_and_invalidate(t->job, JOB_CANCELED, true, false);
        vx_bus_error error = {};
        ASSERT_EQ(manager_add_job_full(m, JOB_STOP, t, JOB_REPLACE, TransactionAddFlags{}, nullptr, &error, nullptr),
                  0);
        EXPECT_EQ(call("StartUnitReplace s:road.target s:next.socket s:replace"),
                  "error org.freedesktop.vexmora1.NoSuchJob No job queued for unit road.target\n");
        std::string cleared = call("ClearJobs");
        EXPECT_EQ(cleared.substr(cleared.size() - 7), "reply \n") << cleared;
        EXPECT_EQ(hashmap_size(m->jobs), 0u);
        vx_bus_error_free(&error);
}

TEST_F(ManagerMethods, ListingsShowEachUnitOnceUnderItsId) {
        Unit *u = add("listed.socket", UNIT_ACTIVE);
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(unit_add_name(u, "alias.socket"), 0);
        std::string out = call("ListUnits");
        EXPECT_NE(out.find(record(u, "loaded", "active", "scripted")), std::string::npos) << out;
        EXPECT_EQ(out.find("alias.socket"), std::string::npos) << out;

        out = call("ListUnitsFiltered as:active");
        EXPECT_NE(out.find(record(u, "loaded", "active", "scripted")), std::string::npos) << out;
        EXPECT_EQ(call("ListUnitsFiltered as:failed"), "reply []\n");
        EXPECT_EQ(call("ListUnitsByPatterns as: as:list*"),
                  "reply [" + record(u, "loaded", "active", "scripted") + "]\n");

        // Invalid names are skipped, a name without a file is loaded, an alias is its unit, twice is twice.
        out = call("ListUnitsByNames as:listed.socket,-bad,alias.socket,nofile.service");
        Unit *nofile = manager_get_unit(m, "nofile.service");
        ASSERT_NE(nofile, nullptr);
        EXPECT_EQ(out, "reply [" + record(u, "loaded", "active", "scripted") + ", " +
                               record(u, "loaded", "active", "scripted") + ", " +
                               record(nofile, "not-found", "inactive", "dead") + "]\n");
}

TEST_F(ManagerMethods, EnqueueMarkedJobsQueuesForMarkedUnitsOnly) {
        EXPECT_EQ(call("EnqueueMarkedJobs"), "reply []\n");
        Unit *restart = add("restart.socket", UNIT_ACTIVE), *reload = add("reload.socket", UNIT_ACTIVE);
        ASSERT_NE(add("plain.socket", UNIT_ACTIVE), nullptr);
        ASSERT_TRUE(restart && reload);
        restart->markers = 1u << UNIT_MARKER_NEEDS_RESTART;
        reload->markers = 1u << UNIT_MARKER_NEEDS_RELOAD;
        std::string out = call("EnqueueMarkedJobs");
        ASSERT_TRUE(restart->job && reload->job) << out;
        // try-restart and try-reload of active units.
        EXPECT_EQ(restart->job->type, JOB_RESTART);
        EXPECT_EQ(reload->job->type, JOB_RELOAD) << "a reloadable unit that needs a reload reloads";
        EXPECT_NE(out.find("\"" + job_path(restart->job->id) + "\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"" + job_path(reload->job->id) + "\""), std::string::npos) << out;
        EXPECT_EQ(hashmap_size(m->jobs), 2u);

        // One unit refuses: the call fails, the job queued for the other stays.
        for (Job *j : {restart->job, reload->job})
                job_finish_and_invalidate(j, JOB_CANCELED, true, false);
        restart->refuse_manual_start = true;
        out = call("EnqueueMarkedJobs");
        EXPECT_NE(out.find("Failed to enqueue some jobs, see logs for details: "), std::string::npos) << out;
        EXPECT_EQ(restart->job, nullptr);
        EXPECT_NE(reload->job, nullptr);
}

// A transient unit is written as a unit file and loaded from it; its auxiliary units get no job.
TEST_F(ManagerMethods, StartTransientUnitWritesAndLoadsTheUnits) {
        vxtest::write_file(units / "has-file.service", "[Service]\nExecStart=/bin/true\n");
        EXPECT_EQ(call("StartTransientUnit s:has-file.service s:replace 'a(sv):[]' 'a(sa(sv)):[]'"),
                  "error org.freedesktop.vexmora1.UnitExists Unit has-file.service was already loaded or has a "
                  "fragment file.\n");

        uint32_t id = m->current_job_id;
        std::string out = vxtest::run_while_serving(
                m->event_loop,
                vxtest::manager_bus_client() + " unix:path=" + (dir / "vexmora/private") + " " + kManager + " " +
                        kInterface +
                        " StartTransientUnit s:t.slice s:replace 'a(sv):[[\"Description\", \"s:Made here\"]]' "
                        "'a(sa(sv)):[[\"aux.slice\", [[\"Description\", \"s:Beside it\"]]]]'");
        EXPECT_NE(out.find("reply "), std::string::npos) << out;
        Unit *t = manager_get_unit(m, "t.slice"), *aux = manager_get_unit(m, "aux.slice");
        ASSERT_TRUE(t && aux) << out;
        EXPECT_TRUE(t->transient && aux->transient);
        EXPECT_EQ(t->load_state, UNIT_LOADED);
        EXPECT_STREQ(unit_description(aux), "Beside it");
        EXPECT_EQ(aux->job, nullptr);
        EXPECT_NE(out.find("JobNew " + std::to_string(id) + " \"" + job_path(id) + "\" \"t.slice\""), std::string::npos)
                << out;
        ASSERT_NE(t->fragment_path, nullptr);
        EXPECT_EQ(vxtest::read_file(t->fragment_path),
                  "# This is a transient unit file, created programmatically via the vexmora API. Do not edit.\n"
                  "[Unit]\nDescription=Made here\n");
}

// Calls made directly on a manager handler over a socket pair, for the arguments the script cannot send.
class ManagerMethodsDirect : public ManagerMethods {
      protected:
        vxtest::DirectPair pair;
        void SetUp() override {
                ManagerMethods::SetUp();
                if (IsSkipped() || HasFatalFailure())
                        return;
                pair.run();
        }
        // Runs handler on a call of member with what fill appends; its answer, or the error it set.
        template <typename Fill>
        OwnedBusMessage invoke(const char *member, vx_bus_message_handler_t handler, Fill fill, vx_bus_error *error) {
                OwnedBusMessage c = pair.new_call(kManager, kInterface, member);
                fill(c.get());
                uint64_t cookie;
                EXPECT_EQ(vx_bus_send(pair.client.get(), c.get(), &cookie), 1);
                OwnedBusMessage got = vxtest::next_unhandled(pair.server.get());
                EXPECT_NE(got, nullptr);
                if (!got)
                        return {};
                if (handler(got.get(), m, error) < 0)
                        return {};
                return pair.answer_to(cookie);
        }
};

TEST_F(ManagerMethodsDirect, InvocationIdsAreSixteenBytesAndAnswerWithTheirPath) {
        Unit *u = add("inv.socket");
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(unit_set_invocation_id(u, vx_id128_t{{0xab, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}), 0);
        const struct {
                size_t n;
                uint8_t first;
                const char *error, *message;
                const char *path;
        } cases[] = {
                {15, 0xab, "org.freedesktop.DBus.Error.InvalidArgs", "Invalid invocation ID", nullptr},
                {16, 0xab, nullptr, nullptr, "/org/freedesktop/vexmora1/unit/ab02030405060708090a0b0c0d0e0f10"},
                {16, 0xff, "org.freedesktop.vexmora1.NoUnitForInvocationID",
                 "No unit with the specified invocation ID ff02030405060708090a0b0c0d0e0f10 known.", nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.n);
                uint8_t bytes[16] = {0xab, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                bytes[0] = c.first;
                vx_bus_error error = {};
                OwnedBusMessage a = invoke(
                        "GetUnitByInvocationID", method_get_unit_by_invocation_id,
                        [&](vx_bus_message *msg) { ASSERT_GE(vx_bus_message_append_array(msg, 'y', bytes, c.n), 0); },
                        &error);
                if (c.error) {
                        EXPECT_STREQ(error.name, c.error);
                        EXPECT_STREQ(error.message, c.message);
                } else {
                        ASSERT_NE(a, nullptr);
                        const char *p = nullptr;
                        ASSERT_GE(vx_bus_message_read(a.get(), "o", &p), 0);
                        EXPECT_STREQ(p, c.path);
                }
                vx_bus_error_free(&error);
        }
}

// The null invocation ID is the caller's; this process is in no unit of the manager.
TEST_F(ManagerMethodsDirect, TheNullInvocationIdIsTheCallers) {
        vx_bus_error error = {};
        auto empty_id = [](vx_bus_message *msg) { ASSERT_GE(vx_bus_message_append_array(msg, 'y', "", 0), 0); };
        EXPECT_EQ(invoke("GetUnitByInvocationID", method_get_unit_by_invocation_id, empty_id, &error), nullptr);
        EXPECT_STREQ(error.name, "org.freedesktop.vexmora1.NoSuchUnit");
        EXPECT_EQ(std::string(error.message ?: ""), "Client " + std::to_string(getpid()) + " not member of any unit.");
        vx_bus_error_free(&error);
}

// An auxiliary scope is made only for a caller inside a unit; nothing is loaded for one outside.
TEST_F(ManagerMethodsDirect, AuxiliaryScopeNeedsTheCallersUnit) {
        vx_bus_error error = {};
        OwnedBusMessage a = invoke(
                "StartAuxiliaryScope", method_start_aux_scope,
                [](vx_bus_message *msg) {
                        ASSERT_GE(vx_bus_message_append(msg, "s", "aux.scope"), 0);
                        ASSERT_GE(vx_bus_message_open_container(msg, 'a', "h"), 0);
                        ASSERT_GE(vx_bus_message_close_container(msg), 0);
                        ASSERT_GE(vx_bus_message_append(msg, "ta(sv)", uint64_t(0), 0), 0);
                },
                &error);
        EXPECT_EQ(a, nullptr);
        EXPECT_STREQ(error.name, "org.freedesktop.vexmora1.NoSuchUnit");
        EXPECT_STREQ(error.message, "Client not member of any unit.");
        EXPECT_EQ(manager_get_unit(m, "aux.scope"), nullptr);
        vx_bus_error_free(&error);
}

// A pidfd names the unit that watches its process, with the unit's id and invocation ID.
TEST_F(ManagerMethodsDirect, PidAndPidfdFindTheUnitOfTheProcess) {
        Unit *u = add("proc.socket");
        ASSERT_NE(u, nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                pause();
                _exit(0);
        }
        PidRef ref = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&ref, child), 0);
        ASSERT_GE(unit_watch_pidref(u, &ref, true), 0);

        vx_bus_error error = {};
        OwnedBusMessage a = invoke(
                "GetUnitByPIDFD", method_get_unit_by_pidfd,
                [&](vx_bus_message *msg) { ASSERT_GE(vx_bus_message_append(msg, "h", ref.fd), 0); }, &error);
        ASSERT_NE(a, nullptr) << (error.message ?: "");
        const char *path = nullptr, *id = nullptr;
        const void *bytes = nullptr;
        size_t n = 0;
        ASSERT_GE(vx_bus_message_read(a.get(), "os", &path, &id), 0);
        ASSERT_GE(vx_bus_message_read_array(a.get(), 'y', &bytes, &n), 0);
        EXPECT_EQ(path, path_of(u));
        EXPECT_STREQ(id, "proc.socket");
        EXPECT_EQ(n, 16u) << "all zero without an invocation ID";

        a = invoke(
                "GetUnitByPID", method_get_unit_by_pid,
                [&](vx_bus_message *msg) { ASSERT_GE(vx_bus_message_append(msg, "u", uint32_t(child)), 0); }, &error);
        ASSERT_NE(a, nullptr) << (error.message ?: "");
        ASSERT_GE(vx_bus_message_read(a.get(), "o", &path), 0);
        EXPECT_EQ(path, path_of(u));

        unit_unwatch_pidref(u, &ref);
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        pidref_done(&ref);
        vx_bus_error_free(&error);
}

TEST_F(ManagerMethodsDirect, DumpByFileDescriptorGivesTheDumpReadOnly) {
        add("dumped.socket");
        vx_bus_error error = {};
        OwnedBusMessage a = invoke(
                "DumpByFileDescriptor", method_dump_by_fd, [](vx_bus_message *) {}, &error);
        ASSERT_NE(a, nullptr) << (error.message ?: "");
        int fd = -EBADF;
        ASSERT_GE(vx_bus_message_read(a.get(), "h", &fd), 0);
        std::string text;
        char buf[4096];
        for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;)
                text.append(buf, k);
        EXPECT_NE(text.find("Unit dumped.socket:\n"), std::string::npos) << text.substr(0, 400);
        EXPECT_EQ(write(fd, "x", 1), -1) << "sealed or read-only";

        a = invoke(
                "Dump", method_dump, [](vx_bus_message *) {}, &error);
        ASSERT_NE(a, nullptr);
        const char *s = nullptr;
        ASSERT_GE(vx_bus_message_read(a.get(), "s", &s), 0);
        EXPECT_EQ(text, s);
}

// The same manager on a private broker: subscriptions by name and the dump rate limit of other users.
class ManagerMethodsApiBus : public ManagerMethods {
      protected:
        std::unique_ptr<vxtest::DbusBroker> broker;
        void SetUp() override {
                ManagerMethods::SetUp();
                if (IsSkipped() || HasFatalFailure())
                        return;
                ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
                ASSERT_EQ(mkdir((dir / "broker").c_str(), 0755), 0);
                broker = std::make_unique<vxtest::DbusBroker>(dir / "broker");
                setenv("DBUS_SESSION_BUS_ADDRESS", broker->address().c_str(), 1);
                ASSERT_EQ(bus_init_api(m), 0);
        }
        void TearDown() override {
                ManagerMethods::TearDown();
                m = nullptr;
                broker.reset();
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        std::string bus_call(const std::string &args, const std::string &user = "") {
                return without_sender(vxtest::run_while_serving(
                        m->event_loop, vxtest::manager_bus_client(user) + " --bus " + broker->address() + " " +
                                               kManager + " " + kInterface + " " + args));
        }
};

TEST_F(ManagerMethodsApiBus, SubscribeOncePerClientOnTheBusAnyNumberPrivately) {
        const std::string ok = "reply \n";
        EXPECT_EQ(bus_call("Unsubscribe"), "error org.freedesktop.vexmora1.NotSubscribed Client is not subscribed.\n");
        EXPECT_EQ(bus_call("Subscribe + Subscribe + Unsubscribe + Unsubscribe"),
                  ok + "error org.freedesktop.vexmora1.AlreadySubscribed Client is already subscribed.\n" + ok +
                          "error org.freedesktop.vexmora1.NotSubscribed Client is not subscribed.\n");
        EXPECT_EQ(call("Subscribe + Subscribe + Unsubscribe"), ok + ok + ok);
        // A client that leaves subscribed is forgotten.
        EXPECT_EQ(bus_call("Subscribe"), ok);
        vxtest::run_event_until(m->event_loop, [&] { return vx_bus_track_count(m->subscribed) == 0; });
}

// Ten dumps in the window; the eleventh of another user is refused unless polkit lets it through, and
// only a dump that is made counts, once, however long polkit takes.
TEST_F(ManagerMethodsApiBus, DumpRateLimitCountsOnlyDumpsMade) {
        for (int i = 0; i < 10; i++)
                ASSERT_EQ(bus_call("Dump", "65534").rfind("reply \"", 0), 0u) << i;
        EXPECT_EQ(m->dump_ratelimit.num, 10u);
        {
                vxtest::PolkitAuthority refuse(broker->address());
                std::string out = bus_call("Dump", "65534");
                const std::string head = "error org.freedesktop.DBus.Error.LimitsExceeded Dump request rejected due "
                                         "to rate limit on unprivileged callers, blocked for ";
                EXPECT_EQ(out.rfind(head, 0), 0u) << out;
                EXPECT_NE(out.find("min"), std::string::npos) << out;
                EXPECT_EQ(m->dump_ratelimit.num, 10u) << "a refused dump is not counted";
        }
        vxtest::PolkitAuthority late(broker->address(), false, "org.freedesktop.vexmora1.bypass-dump-ratelimit:0.5");
        EXPECT_EQ(bus_call("Dump", "65534").rfind("reply \"", 0), 0u);
        EXPECT_EQ(late.calls().size(), 1u);
        EXPECT_EQ(m->dump_ratelimit.num, 11u) << "the call polkit answered late runs twice and counts once";
}

} // namespace
