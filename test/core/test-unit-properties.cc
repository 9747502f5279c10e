// Unit objects as a client on the private socket sees them: the properties whose values take a rule to
// read, the cgroup figures that are unknown, and the signals that follow a unit from UnitNew to
// UnitRemoved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "condition.h"
#include "context-unit.h"
#include "dbus-broker.h"
#include "event-run.h"
#include "log-capture.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit-dependency.h"
#include "unit-search-path.h"
#include "vexmora/vx-bus.h"

namespace {

// Each test starts a user-scope manager whose private bus socket lies in a temporary directory and
// looks at its units from the other end of that socket. Properties are read by a client command
// that runs while the manager's event loop serves it; signals are collected by a client in this
// process, attached to the same loop. Units get their state by direct writes to their fields, so a
// test first builds the state and then reads it. A signal client has to be connected before the
// changes it is meant to see.
constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// Links the conditions through their own prev and next fields, in the order given, and returns the
// first as head; an empty vector gives null, the empty list. The order counts, because the
// property is compared as one whole array.
Condition *condition_list(std::vector<Condition *> entries) {
        for (size_t i = 1; i < entries.size(); i++) {
                entries[i - 1]->next = entries[i];
                entries[i]->prev = entries[i - 1];
        }
        return entries.empty() ? nullptr : entries[0];
}

// The result is written in by hand and the condition is never evaluated, so the expected values do
// not depend on which paths exist on the host.
Condition *tested(ConditionType type, const char *parameter, bool trigger, bool negate, ConditionResult result) {
        Condition *c = condition_new(type, parameter, trigger, negate);
        c->result = result;
        return c;
}

// TearDown frees the manager before the members are destroyed, so the unit types and the temporary
// directory outlive it.
class UnitProperties : public ::testing::Test {
      protected:
        // The slice type is there for "-.slice" in the first test; the other tests add services
        // only.
        vxtest::ContextUnitType services{UNIT_SERVICE}, slices{UNIT_SLICE};
        vxtest::TempDir dir{"unit-properties"};
        Manager *m = nullptr;

        std::string runtime; // where the private socket is

        void SetUp() override {
                if (access("/usr/bin/python3", X_OK) < 0)
                        VX_SKIP_MISSING_PEER() << "python3 is not installed";
                // A reply or signal that never comes would leave the event loop waiting for good;
                // SIGALRM ends the process after 120 seconds instead.
                alarm(120);
                start_manager(dir.path());
        }
        void TearDown() override {
                manager_free(m);
                // Cancels the pending alarm, so that time left over from this test does not run on
                // into the next.
                alarm(0);
        }

        // Points m and runtime at a new manager. The old value of m is replaced, not freed, which
        // suits its two uses: SetUp, where m is null, and the sandbox, where the earlier manager
        // is the parent's. The assertions return from this function only, so a caller has to check
        // for a fatal failure itself.
        void start_manager(const std::string &where) {
                runtime = where;
                // Set before the manager is made, so that a lookup of the user's runtime directory
                // from here on finds the test's and not that of the session running it. The 1
                // overwrites a value already there.
                setenv("XDG_RUNTIME_DIR", where.c_str(), 1);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kMinimal, &m), 0);
                ASSERT_GE(free_and_strdup(&m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], where.c_str()), 0);
                ASSERT_EQ(vxtest::set_unit_search_path(m, where + "/units", RUNTIME_SCOPE_USER), 0);
                // Comes last, once the runtime prefix is in place: the clients look for the socket
                // at runtime + "/vexmora/private".
                ASSERT_EQ(bus_init_private(m), 0);
        }

        // The value of one property as the client script prints it, or its whole output when the read failed.
        std::string get(const char *unit, const char *interface, const char *property) {
                // For a missing unit the text returned equals no expected value, so the comparison
                // fails with a readable message and no client is started.
                Unit *u = manager_get_unit(m, unit);
                OwnedStr path{u ? unit_dbus_path(u) : nullptr};
                if (!path)
                        return "no such unit";
                // The manager answers from its event loop in this very process, so waiting for the
                // client without running the loop would never end. Get takes the interface and the
                // property name as two strings, hence the two "s:" arguments.
                std::string out = vxtest::run_while_serving(
                        m->event_loop, vxtest::manager_bus_client() + " unix:path=" + runtime + "/vexmora/private " +
                                               path.get() + " org.freedesktop.DBus.Properties Get s:" + interface +
                                               " s:" + property);
                const std::string reply = "reply org.freedesktop.vexmora1 ";
                size_t at = out.find(reply);
                if (at == std::string::npos)
                        return out;
                // Cuts out what stands between the prefix and the end of its line. The prefix is
                // 31 characters long: with the reply at 0 and the value "0", the newline is at 32
                // and the length is 32 - 0 - 31 = 1. Without a newline the count becomes huge and
                // substr stops at the end of the output.
                return out.substr(at + reply.size(), out.find('\n', at) - at - reply.size());
        }
};

constexpr const char *kUnit = "org.freedesktop.vexmora1.Unit";
constexpr const char *kService = "org.freedesktop.vexmora1.Service";

TEST_F(UnitProperties, ValuesThatTakeARuleToRead) {
        Unit *x = &vxtest::add_context_unit(m, "x.service")->meta;
        Unit *y = &vxtest::add_context_unit(m, "y.service")->meta;
        Unit *masked = &vxtest::add_context_unit(m, "masked.service")->meta;
        Unit *root = &vxtest::add_context_unit(m, "-.slice")->meta;
        ASSERT_TRUE(x && y && masked && root);
        // The load state alone has to produce the LoadError pair; for x, which is not masked, both
        // strings are empty.
        masked->load_state = UNIT_MASKED;
        // One call serves two rows: x lists y under Wants, and y lists x under WantedBy.
        ASSERT_GE(unit_add_dependency(x, UNIT_WANTS, y, true, UNIT_DEPENDENCY_FILE), 0);
        // A mask does not remember the order in which its bits were named: the list reads reload
        // first, then restart.
        x->markers = (1U << UNIT_MARKER_NEEDS_RESTART) | (1U << UNIT_MARKER_NEEDS_RELOAD);
        x->on_success_job_mode = JOB_REPLACE_IRREVERSIBLY;
        // Read back as 12345, the field's own number, although the property's name ends in Sec.
        x->start_ratelimit.interval = 12345;
        // One condition for each result: untested reads as 0, succeeded as 1, and both failed and
        // error as -1. The two flags appear as trigger, then negate, so "/ok" gives true, false
        // and "/failed" gives false, true.
        x->conditions = condition_list({
                tested(CONDITION_PATH_EXISTS, "/never", false, false, CONDITION_UNTESTED),
                tested(CONDITION_PATH_EXISTS, "/ok", true, false, CONDITION_SUCCEEDED),
                tested(CONDITION_PATH_EXISTS, "/failed", false, true, CONDITION_FAILED),
                tested(CONDITION_PATH_EXISTS, "/error", false, false, CONDITION_ERROR),
        });
        // The same condition type as above; being on the asserts list is what turns its name into
        // AssertPathExists.
        x->asserts = condition_list({tested(CONDITION_PATH_EXISTS, "/a", false, false, CONDITION_FAILED)});
        // An empty path that was set means the root and reads as "/", whereas x, which has no path
        // set, reads as the empty string.
        ASSERT_GE(unit_set_cgroup_path(root, ""), 0);

        struct Case {
                const char *unit, *interface, *property, *value;
        } cases[] = {
                {"x.service", kUnit, "Job", "[0, \"/\"]"},
                {"x.service", kUnit, "LoadError", "[\"\", \"\"]"},
                {"masked.service", kUnit, "LoadError",
                 "[\"org.freedesktop.vexmora1.UnitMasked\", \"Unit masked.service is masked.\"]"},
                {"x.service", kUnit, "Markers", "[\"needs-reload\", \"needs-restart\"]"},
                {"x.service", kUnit, "Conditions",
                 "[[\"ConditionPathExists\", false, false, \"/never\", 0], "
                 "[\"ConditionPathExists\", true, false, \"/ok\", 1], "
                 "[\"ConditionPathExists\", false, true, \"/failed\", -1], "
                 "[\"ConditionPathExists\", false, false, \"/error\", -1]]"},
                {"x.service", kUnit, "Asserts", "[[\"AssertPathExists\", false, false, \"/a\", -1]]"},
                // The property's name picks the kind of dependency.
                {"x.service", kUnit, "Wants", "[\"y.service\"]"},
                {"y.service", kUnit, "WantedBy", "[\"x.service\"]"},
                {"x.service", kUnit, "Requires", "[]"},
                // Hidden second names read the same field.
                {"x.service", kUnit, "OnSuccesJobMode", "\"replace-irreversibly\""},
                {"x.service", kUnit, "OnSuccessJobMode", "\"replace-irreversibly\""},
                {"x.service", kUnit, "StartLimitIntervalSec", "12345"},
                {"x.service", kUnit, "RequiresOverridable", "[]"},
                {"x.service", kUnit, "Description", "\"x.service\""},
                {"-.slice", "org.freedesktop.vexmora1.Slice", "ControlGroup", "\"/\""},
                {"x.service", kService, "ControlGroup", "\"\""},
                {"x.service", kService, "ControlGroupId", "0"},
                {"x.service", kService, "EffectiveCPUs", "[]"},
                {"x.service", kService, "IPIngressBytes", "18446744073709551615"},
        };
        // The value is compared as printed, with quotes and brackets. EXPECT lets the remaining
        // rows run after a mismatch, and the trace tells which row it was.
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.unit) + " " + c.property);
                EXPECT_EQ(get(c.unit, c.interface, c.property), c.value);
        }
}

// Without accounting the figures are simply unknown: the maximum, and nothing worth a log line.
TEST_F(UnitProperties, UnknownFiguresReadAsTheMaximumWithoutALogLine) {
        vxtest::ContextUnit *x = vxtest::add_context_unit(m, "x.service");
        ASSERT_NE(x, nullptr);
        // With a path set, the maximum cannot simply be the answer for a unit that has no cgroup
        // path; accounting is then switched off on top.
        ASSERT_GE(unit_set_cgroup_path(&x->meta, "/vexmora-test-absent.slice/x.service"), 0);
        x->cgroup.memory_accounting = false;
        x->cgroup.tasks_accounting = false;
        for (const char *property : {"MemoryCurrent", "TasksCurrent", "MemoryPeak"}) {
                SCOPED_TRACE(property);
                std::string value;
                // The property is worked out in this process while the client waits, so capturing
                // around the whole call catches what the manager logs for it.
                std::string log = vxtest::capture_log([&] { value = get("x.service", kService, property); });
                // This is 2^64 - 1, the largest unsigned 64-bit number.
                EXPECT_EQ(value, "18446744073709551615");
                EXPECT_EQ(log.find("Failed to get"), std::string::npos) << log;
        }
}

// A figure the core cannot read is worth one warning, and still reads as the maximum. Here no cgroup file
// system is mounted at all, in a mount namespace of the test's own.
TEST_F(UnitProperties, UnreadableCgroupIsWorthOneWarning) {
        vxtest::SandboxOptions o;
        // Switches off the isolation this test can do without. The mount namespace is not among
        // these, so the tmpfs mounted below stays out of the host's view.
        o.pid_ns = o.net_ns = o.uts_ns = o.private_run = o.private_tmp = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // The test's manager belongs to the parent process: this one gets its own.
                vxtest::TempDir here{"unit-properties-sandbox"};
                // A failed assertion inside start_manager would only leave that function; the
                // wrapper makes it end the sandbox body too, before m is used.
                ASSERT_NO_FATAL_FAILURE(start_manager(here.path()));
                // The empty tmpfs covers the cgroup tree. It has to be mounted before the cached
                // layout is flushed: the other way round, the host's layout could be cached again.
                vxtest::mount_tmpfs("/sys/fs/cgroup");
                (void) cg_unified_cached(/* flush= */ true);
                vxtest::ContextUnit *x = vxtest::add_context_unit(m, "x.service");
                ASSERT_NE(x, nullptr);
                ASSERT_GE(unit_set_cgroup_path(&x->meta, "/x.service"), 0);
                // Marks the memory controller as realized and, with accounting on, gives the
                // manager a reason to try the read. In the test before, accounting is off and no
                // line is expected.
                unit_get_cgroup_runtime(&x->meta)->cgroup_realized_mask = CGROUP_MASK_MEMORY;
                x->cgroup.memory_accounting = true;
                std::string value;
                std::string log = vxtest::capture_log([&] { value = get("x.service", kService, "MemoryCurrent"); });
                EXPECT_EQ(value, "18446744073709551615");
                const std::string warning = "Failed to get current memory usage from cgroup: ";
                size_t first = log.find(warning);
                EXPECT_NE(first, std::string::npos) << log;
                // Searching again from one past the first hit shows there is no second. If there
                // was no hit at all, npos + 1 wraps to 0 and this search finds nothing either, so
                // only the check above fails.
                EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
                // Freed inside the sandbox, while the local directory with its socket still
                // exists; TearDown deals with the parent's manager.
                manager_free(m);
        });
}

// A client connected to the private socket that keeps a line for every signal it receives.
class SignalRecorder {
      public:
        // Returns once both ends of the connection are ready, so that signals sent afterwards have
        // a receiver. The manager must outlive the recorder, which uses its event loop; as a local
        // of the test body it is gone before TearDown.
        explicit SignalRecorder(Manager *m, const std::string &socket) : m_(m) {
                EXPECT_EQ(vx_bus_new(&bus_), 0);
                EXPECT_GE(vx_bus_set_address(bus_, ("unix:path=" + socket).c_str()), 0);
                EXPECT_EQ(vx_bus_start(bus_), 0);
                // Client and manager share one loop and one thread, so messages reach the recorder
                // only while that loop runs.
                EXPECT_EQ(vx_bus_attach_event(bus_, m->event_loop, 0), 0);
                EXPECT_EQ(vx_bus_add_filter(bus_, nullptr, record, this), 0);
                vxtest::run_event_until(m->event_loop, [&] {
                        if (vx_bus_is_ready(bus_) <= 0)
                                return false;
                        // The client being ready is not enough: the manager sends on its own end
                        // of the connection, which becomes ready separately. One ready connection
                        // will do, as the recorder is the only client in these tests.
                        for (vx_bus *b : ordered_set_items<vx_bus *>(m->private_bus_connections))
                                if (vx_bus_is_ready(b) > 0)
                                        return true;
                        return false;
                });
        }
        ~SignalRecorder() {
                (void) vx_bus_detach_event(bus_);
                vx_bus_close_unref(bus_);
        }
        // The bus filter holds this object's address as its user data, so the object must stay
        // where it is; deleting the copies rules out implicit moves as well.
        SignalRecorder(const SignalRecorder &) = delete;
        SignalRecorder &operator=(const SignalRecorder &) = delete;

        // The lines once there are n of them.
        std::vector<std::string> wait_for(size_t n) {
                // Lines beyond the nth that are already in are returned too, so an unexpected
                // extra signal among them breaks the caller's comparison.
                vxtest::run_event_until(m_->event_loop, [&] { return lines_.size() >= n; });
                return lines_;
        }

      private:
        // Turns each signal into one line: member, id and path for UnitNew and UnitRemoved;
        // member, interface, path and marks for PropertiesChanged.
        static int record(vx_bus_message *message, void *userdata, vx_bus_error *) {
                auto *self = static_cast<SignalRecorder *>(userdata);
                uint8_t type = 0;
                // Drops what is not a signal, and also the bus library's own local messages, which
                // carry this reserved path and do not come from the manager.
                if (vx_bus_message_get_type(message, &type) < 0 || type != VX_BUS_MESSAGE_SIGNAL ||
                    streq_ptr(vx_bus_message_get_path(message), "/org/freedesktop/DBus/Local"))
                        return 0;
                std::string line = std::string(vx_bus_message_get_member(message)) + " ";
                if (vx_bus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged")) {
                        // The interface, then whether the state went with its value and the conditions by name.
                        const char *interface = nullptr;
                        // The body holds the interface, the changed properties with their values
                        // and the names of the invalidated ones. Reading only moves forward, so
                        // the three must be taken in this order.
                        EXPECT_GE(vx_bus_message_read(message, "s", &interface), 0);
                        std::string changed, invalidated;
                        EXPECT_GE(vx_bus_message_enter_container(message, 'a', "{sv}"), 0);
                        // Entering returns 0 at the end of the array, which ends the loop. Only
                        // the name is wanted, but the value must be skipped and the entry left
                        // before the next one can be entered.
                        while (vx_bus_message_enter_container(message, 'e', "sv") > 0) {
                                const char *name = nullptr;
                                EXPECT_GE(vx_bus_message_read(message, "s", &name), 0);
                                // The leading space ties the later search to the start of a name:
                                // " Id" is found in " ActiveState Id" but not in " ValidId".
                                changed += std::string(" ") + name;
                                EXPECT_GE(vx_bus_message_skip(message, "v"), 0);
                                EXPECT_GE(vx_bus_message_exit_container(message), 0);
                        }
                        EXPECT_GE(vx_bus_message_exit_container(message), 0);
                        char **names = nullptr;
                        EXPECT_GE(vx_bus_message_read_strv(message, &names), 0);
                        for (char **n = names; n && *n; n++)
                                invalidated += std::string(" ") + *n;
                        strv_free(names);
                        // The marks come in a fixed order. No expected line has +Id, so a constant
                        // property sent along with a change makes the comparison fail.
                        line += std::string(interface) + " " + vx_bus_message_get_path(message) +
                                (changed.find(" ActiveState") != std::string::npos ? " +ActiveState" : "") +
                                (changed.find(" Id") != std::string::npos ? " +Id" : "") +
                                (invalidated.find(" Conditions") != std::string::npos ? " ~Conditions" : "");
                } else {
                        const char *id = nullptr, *path = nullptr;
                        // Other signals are taken to be UnitNew or UnitRemoved, whose body is an
                        // id and an object path.
                        EXPECT_GE(vx_bus_message_read(message, "so", &id, &path), 0);
                        line += std::string(id) + " " + path;
                }
                self->lines_.push_back(line);
                return 0;
        }

        Manager *m_;
        vx_bus *bus_ = nullptr;
        std::vector<std::string> lines_;
};

TEST_F(UnitProperties, SignalsFollowAUnitFromNewToRemoved) {
        SignalRecorder client(m, runtime + "/vexmora/private");
        // In an object path the dot is written as _ and its hexadecimal ASCII code, 2e, so
        // "n.service" becomes "n_2eservice".
        const std::string n_path = "/org/freedesktop/vexmora1/unit/n_2eservice",
                          early_path = "/org/freedesktop/vexmora1/unit/early_2eservice";

        Unit *n = &vxtest::add_context_unit(m, "n.service")->meta;
        ASSERT_NE(n, nullptr);
        unit_add_to_dbus_queue(n);
        EXPECT_TRUE(n->in_dbus_queue);
        (void) manager_dispatch_dbus_queue(m);
        EXPECT_FALSE(n->in_dbus_queue);
        // The first dispatch sent UnitNew alone. The unit now counts as announced, so queuing it
        // again yields the two PropertiesChanged signals.
        unit_add_to_dbus_queue(n);
        (void) manager_dispatch_dbus_queue(m);

        // Freed before its UnitNew went out: announced, then removed.
        Unit *early = &vxtest::add_context_unit(m, "early.service")->meta;
        ASSERT_NE(early, nullptr);
        unit_add_to_dbus_queue(early);
        unit_free(early);

        // Freed with a change still queued: the last state goes out before the removal.
        unit_add_to_dbus_queue(n);
        // No dispatch follows the queuing, so the second pair of PropertiesChanged has to come
        // from freeing the unit.
        unit_free(n);

        // The type's interface goes first; the generic one carries the state with its value, the conditions
        // by name only, and no constant property.
        std::vector<std::string> want = {
                "UnitNew n.service " + n_path,
                "PropertiesChanged org.freedesktop.vexmora1.Service " + n_path,
                "PropertiesChanged org.freedesktop.vexmora1.Unit " + n_path + " +ActiveState ~Conditions",
                "UnitNew early.service " + early_path,
                "UnitRemoved early.service " + early_path,
                "PropertiesChanged org.freedesktop.vexmora1.Service " + n_path,
                "PropertiesChanged org.freedesktop.vexmora1.Unit " + n_path + " +ActiveState ~Conditions",
                "UnitRemoved n.service " + n_path,
        };
        // Eight lines: one UnitNew and two changes for n, two for early, then two more changes and
        // the removal of n. The recorder receives them while the loop runs here.
        EXPECT_EQ(client.wait_for(want.size()), want);
}

// A state change goes out at once only for an announced unit, and never while the manager reloads.
TEST_F(UnitProperties, PendingChangeIsSentEarlyOnlyWhenAllowed) {
        SignalRecorder client(m, runtime + "/vexmora/private");
        Unit *u = &vxtest::add_context_unit(m, "p.service")->meta;
        ASSERT_NE(u, nullptr);

        unit_add_to_dbus_queue(u);
        // Refused because UnitNew has not gone out; the unit stays queued, so the next call, which
        // allows a new unit, can announce it.
        bus_unit_send_pending_change_signal(u, /* including_new= */ false);
        EXPECT_TRUE(u->in_dbus_queue) << "not announced yet";
        bus_unit_send_pending_change_signal(u, /* including_new= */ true);
        EXPECT_FALSE(u->in_dbus_queue);
        EXPECT_TRUE(u->sent_dbus_new_signal);

        unit_add_to_dbus_queue(u);
        // A counter, raised and lowered by hand to stand for a reload in progress. It outweighs
        // including_new, and the change stays queued for later.
        m->n_reloading++;
        bus_unit_send_pending_change_signal(u, /* including_new= */ true);
        EXPECT_TRUE(u->in_dbus_queue) << "held while reloading";
        m->n_reloading--;
        // UnitNew went out above, so the change may be sent now without including_new.
        bus_unit_send_pending_change_signal(u, /* including_new= */ false);
        EXPECT_FALSE(u->in_dbus_queue);

        const std::string path = "/org/freedesktop/vexmora1/unit/p_2eservice";
        std::vector<std::string> want = {
                "UnitNew p.service " + path,
                "PropertiesChanged org.freedesktop.vexmora1.Service " + path,
                "PropertiesChanged org.freedesktop.vexmora1.Unit " + path + " +ActiveState ~Conditions",
        };
        // Two of the four calls lead to signals: the second sends UnitNew and the last the pair of
        // changes. The two that were held back add no line.
        EXPECT_EQ(client.wait_for(want.size()), want);
}

} // namespace
