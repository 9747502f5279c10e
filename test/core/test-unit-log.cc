// The records of finished units, read from a stand-in journal socket with their fields in order; the
// exit status the emergency actions get; the status line, read from a pseudo-terminal bound over the
// console of a private /dev.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "bpf-program.h"
#include "cgroup.h"
#include "context-unit.h"
#include "exec-context.h"
#include "fd-util.h"
#include "iovec-util.h"
#include "files.h"
#include "log-listeners.h"
#include "manager-process-state.h"
#include "manager.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "string-util.h"
#include "scripted-unit.h"
#include "temp-dir.h"
#include "unit.h"

namespace {

// An OR of plain enumerators yields an integer, so the result is cast back to the flag type that
// manager_new() is given.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
// 1048576 bytes. The 600 * kMiB used further down is therefore the 629145600 expected in
// MEMORY_PEAK.
constexpr uint64_t kMiB = UINT64_C(1) << 20;

// A manager of the given scope with one unit of a type that has execution and resource-control contexts.
struct ContextManager {
        // Declared before the rest so that the type exists by the time the constructor body calls
        // manager_new(), and is destroyed only after the destructor body has freed the manager.
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        vxtest::ContextUnit *cu = nullptr;
        // Points into cu rather than at an object of its own. It stays null when the manager or
        // the unit could not be made, which is why the tests assert on it before anything else.
        Unit *u = nullptr;
        // ASSERT_* contains a return statement that a constructor cannot use, so a failure is
        // recorded with EXPECT_EQ and signalled to the caller by a null u.
        explicit ContextManager(RuntimeScope scope = RUNTIME_SCOPE_SYSTEM) {
                if (scope == RUNTIME_SCOPE_USER) {
                        EXPECT_EQ(setenv("XDG_RUNTIME_DIR", "/run/user/0", 1), 0); // only looked up
                }
                EXPECT_EQ(manager_new(scope, kTestRun, &m), 0);
                if (!m)
                        return;
                vxtest::use_bare_cgroup_defaults(m);
                cu = vxtest::add_context_unit(m, "a.service");
                u = cu ? &cu->meta : nullptr;
                // A fixed ID of 32 hex digits gives the records an invocation field with a known
                // value; the tests compare it with this same string.
                if (u)
                        strcpy(u->invocation_id_string, "0123456789abcdef0123456789abcdef");
        }
        ~ContextManager() { manager_free(m); }
        // A copy would hold the same manager pointer, and both destructors would then free it.
        ContextManager(const ContextManager &) = delete;
        ContextManager &operator=(const ContextManager &) = delete;
};

// The names of the record's fields, keeping only those in `of`, in the order they were sent.
std::vector<std::string> order_of(const vxtest::JournalRecord &r, const std::vector<std::string> &of) {
        std::vector<std::string> names;
        // Walks the record, not the wanted list, so the order of `of` has no effect on the result.
        // A field sent twice is listed twice, which makes a comparison with the expected order
        // fail.
        for (const auto &[name, value] : r.fields)
                if (std::find(of.begin(), of.end(), name) != of.end())
                        names.push_back(name);
        return names;
}

// The one record carrying MESSAGE_ID id among those arrived; nullopt (and a failure) otherwise.
std::optional<vxtest::JournalRecord> record_with_id(vxtest::JournalListener &j, const char *id) {
        std::optional<vxtest::JournalRecord> found;
        // Draining takes every waiting record, and those with another ID are dropped here. A later
        // call therefore sees only what was logged after this one. A record without a MESSAGE_ID
        // compares unequal and is passed over.
        for (vxtest::JournalRecord &r : j.drain())
                if (r.get("MESSAGE_ID") == id) {
                        // Must come before the assignment below, which fills found. With
                        // duplicates the test is marked as failed and the last record is the one
                        // returned.
                        EXPECT_FALSE(found) << "a second record " << id;
                        found = std::move(r);
                }
        // Finding no record is not a failure here. The caller decides: some tests assert that a
        // record came back, others expect the empty result as proof that nothing was logged.
        return found;
}

// Each row runs against its own journal and its own manager, so neither records nor unit state
// carry over from one row to the next.
TEST(UnitLog, SuccessFailureAndSkipRecords) {
        struct Row {
                RuntimeScope scope;
                // A plain function pointer, so that unit_log_success fits directly. The calls that
                // need a result string are wrapped in lambdas without captures, which convert to
                // the same pointer type.
                void (*log)(Unit *);
                const char *id, *message;
                int level;
                const char *result; // UNIT_RESULT=, or NULL for none
        };
        for (const Row &r : std::vector<Row>{
                     {RUNTIME_SCOPE_SYSTEM, unit_log_success, "7ad2d189f7e94e70a38c781354912448",
                      "a.service: Deactivated successfully.", LOG_INFO, nullptr},
                     {RUNTIME_SCOPE_USER, unit_log_success, "7ad2d189f7e94e70a38c781354912448",
                      "a.service: Deactivated successfully.", LOG_DEBUG, nullptr},
                     {RUNTIME_SCOPE_SYSTEM, [](Unit *u) { unit_log_failure(u, "exit-code"); },
                      "d9b373ed55a64feb8242e02dbe79a49c", "a.service: Failed with result 'exit-code'.", LOG_WARNING,
                      "exit-code"},
                     {RUNTIME_SCOPE_SYSTEM, [](Unit *u) { unit_log_skip(u, "condition"); },
                      "0e4284a0caca4bfc81c0bb6786972673", "a.service: Skipped due to 'condition'.", LOG_INFO,
                      "condition"},
             }) {
                SCOPED_TRACE(r.message);
                vxtest::with_journal([&](vxtest::JournalListener &j) {
                        ContextManager cm{r.scope};
                        // The return hidden in ASSERT_* leaves only this lambda, so the rows after
                        // a failing one are still run.
                        ASSERT_NE(cm.u, nullptr);
                        // The scope decides the names of two fields: a system manager sends UNIT
                        // and INVOCATION_ID, a user manager USER_UNIT and USER_INVOCATION_ID. The
                        // scope also matters for the level: the same success message is LOG_INFO
                        // in the first row and LOG_DEBUG in the second.
                        bool user = r.scope == RUNTIME_SCOPE_USER;
                        std::string unit_field = user ? "USER_UNIT" : "UNIT",
                                    invocation_field = user ? "USER_INVOCATION_ID" : "INVOCATION_ID";
                        (void) j.drain();
                        // The journal was emptied just before, so messages from setting up the
                        // manager and the unit cannot be taken for the result of this call.
                        r.log(cm.u);
                        auto rec = record_with_id(j, r.id);
                        ASSERT_TRUE(rec);
                        EXPECT_EQ(rec->get("MESSAGE"), r.message);
                        EXPECT_EQ(rec->get("PRIORITY"), std::to_string(r.level));
                        EXPECT_EQ(rec->get(unit_field), "a.service");
                        EXPECT_EQ(rec->get(invocation_field), cm.u->invocation_id_string);
                        // An absent field is nullopt, which differs from an empty string. The
                        // success rows thus require that UNIT_RESULT is not sent at all.
                        EXPECT_EQ(rec->get("UNIT_RESULT"),
                                  r.result ? std::optional<std::string>(r.result) : std::nullopt);
                        // For the exit-code row this grows to MESSAGE_ID, INVOCATION_ID, MESSAGE,
                        // UNIT_RESULT, UNIT; for a success row UNIT_RESULT is left out.
                        std::vector<std::string> order = {"MESSAGE_ID", invocation_field, "MESSAGE"};
                        if (r.result)
                                order.push_back("UNIT_RESULT");
                        order.push_back(unit_field);
                        // UNIT_RESULT is in the filter for every row, so an unexpected one would
                        // show up in the list and break the comparison.
                        EXPECT_EQ(
                                order_of(*rec, {"MESSAGE_ID", "MESSAGE", "UNIT_RESULT", unit_field, invocation_field}),
                                order);
                });
        }
}

// LogLevelMax= drops a record it does not admit, the debug-invocation flag lets it through again, and
// LogExtraFields= travel with it.
TEST(UnitLog, UnitFilterAndExtraFields) {
        vxtest::with_journal([](vxtest::JournalListener &j) {
                ContextManager cm;
                ASSERT_NE(cm.u, nullptr);
                ExecContext *c = unit_get_exec_context(cm.u);
                // The array and the string in it are heap allocated and handed over to the
                // context; the test does not free them itself.
                c->log_extra_fields = malloc_array<struct iovec>(1);
                ASSERT_NE(c->log_extra_fields, nullptr);
                char *field = strdup("COLOUR=blue");
                ASSERT_NE(field, nullptr);
                // The iovec refers to the string by pointer and length, so field has to stay
                // allocated for as long as the context uses the entry.
                c->log_extra_fields[0] = IOVEC_MAKE_STRING(field);
                c->n_log_extra_fields = 1;
                // Syslog levels grow as messages get less important. The skip record is LOG_INFO
                // (6), which is above the limit LOG_NOTICE (5), so it is dropped.
                c->log_level_max = LOG_NOTICE;
                (void) j.drain();
                unit_log_skip(cm.u, "condition");
                EXPECT_FALSE(record_with_id(j, "0e4284a0caca4bfc81c0bb6786972673"));
                // The limit stays at LOG_NOTICE. Only this flag changes between the two identical
                // calls, so it alone accounts for the record that arrives now.
                cm.u->debug_invocation = true;
                unit_log_skip(cm.u, "condition");
                auto rec = record_with_id(j, "0e4284a0caca4bfc81c0bb6786972673");
                ASSERT_TRUE(rec);
                EXPECT_EQ(rec->get("COLOUR"), "blue");
        });
}

TEST(UnitLog, ProcessExitRecords) {
        struct Row {
                const char *command; // NULL: none
                bool success;
                int code, status, level;
                // shown_command is what COMMAND should hold. It differs from command only for a
                // null command, which is reported as "n/a".
                const char *message, *exit_code, *shown_command;
        };
        // The rows show how the level is chosen: a signal or core dump gives LOG_WARNING, a
        // failing exit code LOG_NOTICE, and success LOG_DEBUG together with the "(success)"
        // suffix.
        for (const Row &r : std::vector<Row>{
                     {"/bin/daemon", false, CLD_KILLED, SIGTERM, LOG_WARNING,
                      "a.service: Main process exited, code=killed, status=15/TERM", "killed", "/bin/daemon"},
                     {"/bin/daemon", false, CLD_EXITED, 1, LOG_NOTICE,
                      "a.service: Main process exited, code=exited, status=1/FAILURE", "exited", "/bin/daemon"},
                     {nullptr, true, CLD_EXITED, 0, LOG_DEBUG,
                      "a.service: Main process exited, code=exited, status=0/SUCCESS (success)", "exited", "n/a"},
                     // An exit status without a name.
                     {"/bin/daemon", false, CLD_EXITED, 123, LOG_NOTICE,
                      "a.service: Main process exited, code=exited, status=123/n/a", "exited", "/bin/daemon"},
                     {"/bin/daemon", false, CLD_DUMPED, SIGSEGV, LOG_WARNING,
                      "a.service: Main process exited, code=dumped, status=11/SEGV", "dumped", "/bin/daemon"},
             }) {
                SCOPED_TRACE(r.message);
                vxtest::with_journal([&](vxtest::JournalListener &j) {
                        ContextManager cm;
                        ASSERT_NE(cm.u, nullptr);
                        (void) j.drain();
                        unit_log_process_exit(cm.u, "Main process", r.command, r.success, r.code, r.status);
                        auto rec = record_with_id(j, "98e322203f7a4ed290d09fe03c09fe15");
                        ASSERT_TRUE(rec);
                        EXPECT_EQ(rec->get("MESSAGE"), r.message);
                        EXPECT_EQ(rec->get("PRIORITY"), std::to_string(r.level));
                        EXPECT_EQ(rec->get("EXIT_CODE"), r.exit_code);
                        // The field holds the bare number, while the message adds the name:
                        // SIGTERM is "15" here and "15/TERM" in MESSAGE.
                        EXPECT_EQ(rec->get("EXIT_STATUS"), std::to_string(r.status));
                        EXPECT_EQ(rec->get("COMMAND"), r.shown_command);
                        EXPECT_EQ(order_of(*rec, {"MESSAGE_ID", "MESSAGE", "EXIT_CODE", "EXIT_STATUS", "COMMAND",
                                                  "INVOCATION_ID", "UNIT"}),
                                  (std::vector<std::string>{"MESSAGE_ID", "MESSAGE", "EXIT_CODE", "EXIT_STATUS",
                                                            "COMMAND", "INVOCATION_ID", "UNIT"}));
                });
        }
}

// What a unit's accounting holds after its cgroup is gone: the kept values the getters fall back to, and
// IP counter maps (bytes at key 1, packets at key 0).
struct Accounting {
        // An empty optional means that the value is unknown, which is not the same as zero.
        // set_accounting() turns it into the marker the runtime uses for a missing value.
        std::optional<nsec_t> cpu;
        std::optional<uint64_t> memory_peak, swap_peak;
        std::optional<uint64_t> io[_CGROUP_IO_ACCOUNTING_METRIC_MAX];
        // The byte counts decide whether a map is made for a direction. A packet count without its
        // byte count is ignored, and a byte count without packets gets a packet count of 0.
        std::optional<uint64_t> ingress_bytes, ingress_packets, egress_bytes, egress_packets;
};

// Returns the descriptor of a new two-entry array map, which the caller takes over, or a negative
// value if the map could not be created.
int counter_map(uint64_t bytes, uint64_t packets) {
        int fd = bpf_map_new("test_ip_acct", BPF_MAP_TYPE_ARRAY, sizeof(uint32_t), sizeof(uint64_t), 2, 0);
        EXPECT_GE(fd, 0);
        // The check on fd skips the updates after a failed creation, since EXPECT_GE records the
        // failure but lets the function go on.
        for (uint32_t key = 0; fd >= 0 && key < 2; key++) {
                // The update reads as many bytes as the map's value size from this address, so v
                // must be a 64-bit variable to match the sizeof(uint64_t) given at creation.
                uint64_t v = key == 1 ? bytes : packets;
                EXPECT_EQ(bpf_map_update_element(fd, &key, &v), 0);
        }
        return fd;
}

// The ASSERT_* lines in here return from this helper only. After such a failure the calling test
// continues with accounting that was not filled in.
void set_accounting(Unit *u, const Accounting &a) {
        CGroupContext *c = unit_get_cgroup_context(u);
        CGroupRuntime *crt = unit_setup_cgroup_runtime(u);
        ASSERT_NE(crt, nullptr);
        // Without a cgroup path there are no live counters to read, so the getters have to use the
        // values stored below.
        ASSERT_EQ(crt->cgroup_path, nullptr);
        c->cpu_accounting = a.cpu.has_value();
        // NSEC_INFINITY stands for no CPU value, as UINT64_MAX does for the memory and IO values
        // below.
        crt->cpu_usage_last = a.cpu.value_or(NSEC_INFINITY);
        // Tests whether the values are present, not whether they are nonzero. A swap peak of 0 is
        // enough to switch memory accounting on.
        c->memory_accounting = a.memory_peak || a.swap_peak;
        crt->memory_accounting_last[CGROUP_MEMORY_PEAK] = a.memory_peak.value_or(UINT64_MAX);
        crt->memory_accounting_last[CGROUP_MEMORY_SWAP_PEAK] = a.swap_peak.value_or(UINT64_MAX);
        // Cleared first because the loop only ORs into it: a single metric that is present turns
        // IO accounting on.
        c->io_accounting = false;
        for (size_t i = 0; i < _CGROUP_IO_ACCOUNTING_METRIC_MAX; i++) {
                c->io_accounting |= a.io[i].has_value();
                crt->io_accounting_last[i] = a.io[i].value_or(UINT64_MAX);
        }
        // A byte count of 0 counts as present too, so the traffic row, with 0 bytes going out,
        // still gets an egress map and reports its zeros as fields.
        c->ip_accounting = a.ingress_bytes || a.egress_bytes;
        if (a.ingress_bytes)
                crt->ip_accounting_ingress_map_fd = counter_map(*a.ingress_bytes, a.ingress_packets.value_or(0));
        if (a.egress_bytes)
                crt->ip_accounting_egress_map_fd = counter_map(*a.egress_bytes, a.egress_packets.value_or(0));
}

TEST(UnitLog, ResourceRecords) {
        struct Row {
                const char *name;
                Accounting accounting;
                const char *message; // NULL: no record
                int level;
                // Left empty when a row checks only the text and the level; the comparison of
                // fields is then skipped.
                std::vector<std::pair<std::string, std::string>> fields; // in order
        };
        // The pair separates nothing known from a known zero: none must produce no record, while
        // lone_zero must produce one that reads "Completed." and carries the 0 as a field.
        Accounting none{}, lone_zero{};
        lone_zero.io[CGROUP_IO_WRITE_OPERATIONS] = 0;
        Accounting cpu_memory{};
        cpu_memory.cpu = 2 * NSEC_PER_SEC;
        cpu_memory.memory_peak = 600 * kMiB;
        Accounting all_small{};
        // 5 * 1000 ns * 1000 = 5000000 ns, which is the 5ms in the message.
        all_small.cpu = 5 * NSEC_PER_USEC * 1000;
        all_small.memory_peak = 1024;
        all_small.swap_peak = 0;
        all_small.io[CGROUP_IO_READ_BYTES] = 512 * 1024;
        all_small.io[CGROUP_IO_WRITE_BYTES] = 0;
        all_small.io[CGROUP_IO_READ_OPERATIONS] = 3;
        all_small.io[CGROUP_IO_WRITE_OPERATIONS] = 0;
        Accounting traffic{};
        traffic.ingress_bytes = 1;
        traffic.ingress_packets = 1;
        traffic.egress_bytes = 0;
        traffic.egress_packets = 0;
        Accounting much_traffic{};
        // The packet count is left unset on purpose of nothing else in this row: value_or(0) in
        // set_accounting() stores 0 for it.
        much_traffic.ingress_bytes = 0;
        much_traffic.egress_bytes = 200 * kMiB;
        much_traffic.egress_packets = 9;
        Accounting info_io{};
        info_io.io[CGROUP_IO_WRITE_BYTES] = 2 * kMiB;

        // Zeros stay out of the text but not out of the fields. The "all small" row has a swap
        // peak of 0 and 0 bytes written: neither is in the message, yet both are expected as
        // fields. Operation counts also appear only as fields, as the 3 reads show.
        for (const Row &r : std::vector<Row>{
                     {"none", none, nullptr, 0, {}},
                     {"lone zero",
                      lone_zero,
                      "a.service: Completed.",
                      LOG_DEBUG,
                      {{"IO_METRIC_WRITE_OPERATIONS", "0"}}},
                     {"cpu and memory",
                      cpu_memory,
                      "a.service: Consumed 2s CPU time, 600M memory peak.",
                      LOG_NOTICE,
                      {{"CPU_USAGE_NSEC", "2000000000"}, {"MEMORY_PEAK", "629145600"}}},
                     {"all small",
                      all_small,
                      "a.service: Consumed 5ms CPU time, 1K memory peak, 512K read from disk.",
                      LOG_DEBUG,
                      {{"CPU_USAGE_NSEC", "5000000"},
                       {"MEMORY_PEAK", "1024"},
                       {"MEMORY_SWAP_PEAK", "0"},
                       {"IO_METRIC_READ_BYTES", "524288"},
                       {"IO_METRIC_WRITE_BYTES", "0"},
                       {"IO_METRIC_READ_OPERATIONS", "3"},
                       {"IO_METRIC_WRITE_OPERATIONS", "0"}}},
                     {"io above a MiB", info_io, "a.service: 2M written to disk.", LOG_INFO, {}},
                     {"any traffic",
                      traffic,
                      "a.service: 1B incoming IP traffic.",
                      LOG_INFO,
                      {{"IP_METRIC_INGRESS_BYTES", "1"},
                       {"IP_METRIC_INGRESS_PACKETS", "1"},
                       {"IP_METRIC_EGRESS_BYTES", "0"},
                       {"IP_METRIC_EGRESS_PACKETS", "0"}}},
                     {"much traffic", much_traffic, "a.service: 200M outgoing IP traffic.", LOG_NOTICE, {}},
             }) {
                SCOPED_TRACE(r.name);
                vxtest::with_journal([&](vxtest::JournalListener &j) {
                        ContextManager cm;
                        ASSERT_NE(cm.u, nullptr);
                        set_accounting(cm.u, r.accounting);
                        (void) j.drain();
                        // The return value is 0 in every row, including the one that logs nothing,
                        // so it cannot tell whether a record was sent.
                        EXPECT_EQ(unit_log_resources(cm.u), 0);
                        auto got = j.drain();
                        std::optional<vxtest::JournalRecord> rec;
                        for (auto &g : got)
                                if (g.get("MESSAGE_ID") == "ae8f7b866b0347b9af31fe1c80b127c0")
                                        rec = g;
                        // Leaves the lambda, not the test, so the remaining rows still run.
                        if (!r.message) {
                                EXPECT_FALSE(rec);
                                return;
                        }
                        ASSERT_TRUE(rec);
                        EXPECT_EQ(rec->get("MESSAGE"), r.message);
                        EXPECT_EQ(rec->get("PRIORITY"), std::to_string(r.level));
                        EXPECT_EQ(rec->get("UNIT"), "a.service");
                        EXPECT_EQ(rec->get("INVOCATION_ID"), cm.u->invocation_id_string);
                        if (r.fields.empty())
                                return;
                        // The fields are split into two groups, each keeping the order in which it
                        // was sent. Fields that belong to neither group are ignored.
                        std::vector<std::pair<std::string, std::string>> metrics;
                        std::vector<std::string> tail;
                        for (const auto &[name, value] : rec->fields) {
                                if (name.starts_with("CPU_") || name.starts_with("MEMORY_") ||
                                    name.starts_with("IO_METRIC_") || name.starts_with("IP_METRIC_"))
                                        metrics.emplace_back(name, value);
                                else if (name == "MESSAGE" || name == "MESSAGE_ID" || name == "UNIT" ||
                                         name == "INVOCATION_ID")
                                        tail.push_back(name);
                        }
                        // Compares names, values and order at once, so a missing, extra or moved
                        // metric fails.
                        EXPECT_EQ(metrics, r.fields);
                        EXPECT_EQ(tail, (std::vector<std::string>{"MESSAGE", "MESSAGE_ID", "UNIT", "INVOCATION_ID"}));
                        // Both groups are already known to be in order and MESSAGE leads the
                        // second, so checking that the last metric comes before MESSAGE proves
                        // that all metrics come before the whole tail.
                        EXPECT_EQ(order_of(*rec, {r.fields.back().first, "MESSAGE"}),
                                  (std::vector<std::string>{r.fields.back().first, "MESSAGE"}));
                });
        }
}

// The record is dropped as a whole when LogLevelMax= does not admit the level the values raised it to.
TEST(UnitLog, ResourceRecordUnderTheUnitFilter) {
        vxtest::with_journal([](vxtest::JournalListener &j) {
                ContextManager cm;
                ASSERT_NE(cm.u, nullptr);
                Accounting a{};
                // Two seconds of CPU time alone give LOG_INFO: the record is dropped with a limit
                // of LOG_NOTICE (5) and passes with LOG_INFO (6).
                a.cpu = 2 * NSEC_PER_SEC;
                set_accounting(cm.u, a);
                unit_get_exec_context(cm.u)->log_level_max = LOG_NOTICE;
                (void) j.drain();
                EXPECT_EQ(unit_log_resources(cm.u), 0);
                EXPECT_FALSE(record_with_id(j, "ae8f7b866b0347b9af31fe1c80b127c0"));
                unit_get_exec_context(cm.u)->log_level_max = LOG_INFO;
                // Logging does not use up the stored values, so the same unit can be logged again
                // under the wider limit. The dropped call returned 0 as well.
                EXPECT_EQ(unit_log_resources(cm.u), 0);
                EXPECT_TRUE(record_with_id(j, "ae8f7b866b0347b9af31fe1c80b127c0"));
        });
}

// The callback put into the type's table captures nothing, so the answer for the current row
// reaches it through this variable.
int scripted_exit_status = 0;

TEST(UnitExitStatus, ForTheEmergencyActions) {
        struct Row {
                // Whether the unit type offers an exit_status callback at all. Without one,
                // unit_exit_status() gives -EOPNOTSUPP and type_answer is never asked for.
                bool slot;
                int type_answer;
                // -1 means that the setting is not made; 0 is a real setting, as the row with 0
                // and 7 shows.
                int success_setting, failure_setting;
                int exit, success_action, failure_action;
        };
        // Only -EBADE is turned into 255, and only for the actions; unit_exit_status() still
        // returns the error itself. Another error such as -ENODATA reaches the actions unchanged.
        // A setting counts even when the type has no callback, as in the last row.
        for (const Row &r : std::vector<Row>{
                     // A main process killed by a signal: the actions still get 255.
                     {true, -EBADE, -1, -1, -EBADE, 255, 255},
                     {true, 3, -1, -1, 3, 3, 3},
                     {true, -ENODATA, -1, -1, -ENODATA, -ENODATA, -ENODATA},
                     // The settings win over what the type says.
                     {true, -EBADE, 0, 7, -EBADE, 0, 7},
                     {false, 0, -1, -1, -EOPNOTSUPP, -EOPNOTSUPP, -EOPNOTSUPP},
                     {false, 0, 255, -1, -EOPNOTSUPP, 255, -EOPNOTSUPP},
             }) {
                SCOPED_TRACE(testing::Message()
                             << r.slot << " " << r.type_answer << " " << r.success_setting << " " << r.failure_setting);
                // Made anew for each row, so a callback installed for one row is gone in the next.
                // It is declared before the manager and outlives it, because manager_free() runs
                // before the end of the loop body.
                vxtest::ScriptedUnitType services{UNIT_SERVICE};
                if (r.slot)
                        services.table().exit_status = [](Unit *) { return scripted_exit_status; };
                scripted_exit_status = r.type_answer;
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                Unit *u = vxtest::make_unit(m, "a.service");
                ASSERT_NE(u, nullptr);
                u->success_action_exit_status = r.success_setting;
                u->failure_action_exit_status = r.failure_setting;
                EXPECT_EQ(unit_exit_status(u), r.exit);
                EXPECT_EQ(unit_success_action_exit_status(u), r.success_action);
                EXPECT_EQ(unit_failure_action_exit_status(u), r.failure_action);
                manager_free(m);
        }
}

// The line unit_status_printf() writes for name, read from a raw pseudo-terminal bound over the console.
std::string status_line(Unit *u, const char *name) {
        vxtest::Pty pty;
        // Raw mode turns off output processing, so the terminal does not turn "\n" into "\r\n".
        // The "\r\n" in the expected lines is therefore what the printing code itself wrote.
        struct termios t;
        EXPECT_EQ(tcgetattr(pty.slave.get(), &t), 0);
        cfmakeraw(&t);
        EXPECT_EQ(tcsetattr(pty.slave.get(), TCSANOW, &t), 0);
        // Hides whatever is at /dev/console, so this must run in a sandbox with a private /dev.
        vxtest::bind_mount(pty.path, "/dev/console");
        manager_process_state_reset();
        unit_status_printf(u, STATUS_TYPE_NORMAL, "  OK  ", "Started %s.", name);
        // The marker tells the reader where to stop, as the status line has no other end that
        // read_until() could wait for.
        EXPECT_EQ(status_printf(nullptr, ShowStatusFlags(0), "%s", "<end>"), 0);
        std::string s = vxtest::read_until(pty.master.get(), "<end>");
        // Cuts the marker off again. If it never arrived, rfind() gives npos and the whole text is
        // returned, which then shows up in the failed comparison.
        return s.substr(0, s.rfind("<end>"));
}

TEST(UnitStatusLine, IdentificationByColourAndFormat) {
        struct Row {
                bool colour;
                StatusUnitFormat format;
                const char *expected;
        };
        // Highlighting covers just one part of the line: the name in the combined and name
        // formats, the description in the description format. In the combined format the
        // description after the dash stays plain.
        for (const Row &r : std::vector<Row>{
                     {false, STATUS_UNIT_FORMAT_COMBINED, "[  OK  ] Started a.service - The A Service.\r\n"},
                     {false, STATUS_UNIT_FORMAT_DESCRIPTION, "[  OK  ] Started The A Service.\r\n"},
                     {true, STATUS_UNIT_FORMAT_COMBINED,
                      "[  OK  ] Started \033[0;1;39ma.service\033[0m - The A Service.\r\n"},
                     {true, STATUS_UNIT_FORMAT_DESCRIPTION, "[  OK  ] Started \033[0;1;39mThe A Service\033[0m.\r\n"},
                     {true, STATUS_UNIT_FORMAT_NAME, "[  OK  ] Started \033[0;1;39ma.service\033[0m.\r\n"},
             }) {
                SCOPED_TRACE(testing::Message() << r.colour << " " << status_unit_format_to_string(r.format));
                vxtest::SandboxOptions o;
                o.private_dev = true;
                vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                        // TERM and COLUMNS are fixed so that the environment the tests are started
                        // from does not shape the line.
                        setenv("TERM", "linux", 1);
                        unsetenv("COLUMNS");
                        ContextManager cm;
                        ASSERT_NE(cm.u, nullptr);
                        manager_set_show_status(cm.m, SHOW_STATUS_YES, "test");
                        cm.m->status_unit_format = r.format;
                        // free_and_strdup() returns 1 when it replaced the string and 0 when the
                        // old one was already equal, so this also proves that the description
                        // changed.
                        ASSERT_EQ(free_and_strdup(&cm.u->description, "The A Service"), 1);
                        log_show_color(r.colour);
                        // name may point into this buffer, so it has to live until status_line()
                        // has printed the line.
                        OwnedStr combined;
                        const char *name = unit_status_string(cm.u, combined.put());
                        EXPECT_EQ(status_line(cm.u, name), r.expected);
                });
        }
}

TEST(UnitLog, MountPointNotEmpty) {
        vxtest::with_journal([](vxtest::JournalListener &j) {
                ContextManager cm;
                ASSERT_NE(cm.u, nullptr);
                vxtest::TempDir tmp{"unit-log"};
                std::string empty = tmp.path() + "/empty", full = tmp.path() + "/full", file = tmp.path() + "/file";
                ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
                ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
                // The only entry is a dot file, so the warning below also shows that hidden files
                // count as content.
                vxtest::write_file(full + "/.hidden", "x");
                vxtest::write_file(file, "x");
                (void) j.drain();

                // A regular file is no directory that could hide anything, so it is passed over as
                // quietly as an empty directory.
                for (const std::string &quiet : {empty, file}) {
                        unit_warn_if_dir_nonempty(cm.u, quiet.c_str());
                        EXPECT_TRUE(vxtest::logged(j, nullptr)) << quiet;
                }
                unit_warn_if_dir_nonempty(cm.u, full.c_str());
                auto rec = record_with_id(j, "1dee0369c7fc4736b7099b38ecb46ee7");
                ASSERT_TRUE(rec);
                EXPECT_EQ(rec->get("MESSAGE"),
                          "a.service: Directory " + full + " to mount over is not empty, mounting anyway.");
                EXPECT_EQ(rec->get("PRIORITY"), std::to_string(LOG_NOTICE));
                EXPECT_EQ(rec->get("WHERE"), full);
                // INVOCATION_ID comes before MESSAGE here, unlike in the process exit record,
                // where it follows the command.
                EXPECT_EQ(order_of(*rec, {"MESSAGE_ID", "INVOCATION_ID", "MESSAGE", "WHERE", "UNIT"}),
                          (std::vector<std::string>{"MESSAGE_ID", "INVOCATION_ID", "MESSAGE", "WHERE", "UNIT"}));

                std::string missing = tmp.path() + "/missing";
                unit_warn_if_dir_nonempty(cm.u, missing.c_str());
                // A path that does not exist is reported, unlike the regular file above. The
                // pointer from c_str() refers to a temporary string that lasts until the end of
                // this full expression, long enough for the call.
                EXPECT_TRUE(vxtest::logged(
                        j, "a.service: Failed to check directory " + missing + ": No such file or directory",
                        {{"PRIORITY", std::to_string(LOG_WARNING).c_str()}}));

                // Not even checked when LogLevelMax= keeps notices out.
                unit_get_exec_context(cm.u)->log_level_max = LOG_WARNING;
                // The failure message for a missing path is itself LOG_WARNING, which this limit
                // admits. Silence here therefore means that the directory was never looked at, not
                // that a message was filtered out.
                unit_warn_if_dir_nonempty(cm.u, missing.c_str());
                unit_warn_if_dir_nonempty(cm.u, full.c_str());
                EXPECT_TRUE(vxtest::logged(j, nullptr));
        });
}

} // namespace
