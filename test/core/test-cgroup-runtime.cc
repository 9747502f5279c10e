// A unit's cgroup runtime: its keys in the serialized state, the accounting getters, the effective
// limits and the cgroup freezer.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "cgroup-sandbox.h"
#include "fd-util.h"
#include "cgroup.h"
#include "context-unit.h"
#include "fdset.h"
#include "files.h"
#include "limits-util.h"
#include "log-capture.h"
#include "manager.h"
#include "serialize.h"
#include "string-util.h"
#include "unit-dependency.h"

namespace {

using vxtest::Layout;
using vxtest::with_layout;

// OR-ing the two flags yields an integer, and C++ does not turn an integer back into an enum by
// itself, hence the explicit cast. The CGroupMask(...) casts further down are there for the same
// reason.
constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
// Compared as text with the line the writer produces for a full mask, so the names have to stand
// in the writer's order, separated by single blanks. A controller added to _CGROUP_MASK_ALL has to
// be added here too.
constexpr const char *kAllControllers = "cpu cpuacct cpuset io blkio memory devices pids bpf-firewall bpf-devices "
                                        "bpf-foreign bpf-socket-bind bpf-restrict-network-interfaces";

// Shared ground for the tests: the unit types, one manager, and helpers that go through the real
// writer and reader. The destructor body runs before the members are destroyed, so the manager is
// freed while the three type objects still exist; freeing it later would take them away from under
// its units.
struct CGroupRuntimeTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        Manager *m = nullptr;

        ~CGroupRuntimeTest() override { manager_free(m); }

        // Not done in the constructor, because the layout tests first have to enter their sandbox
        // and refresh the detected hierarchy. ASSERT_EQ also needs a function returning void. A
        // failure here leaves only this helper; the calling test carries on.
        void make_manager() { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kMinimal, &m), 0); }
        // Returns a pointer into the unit itself, not a copy, so a test can change settings at any
        // later point and the next getter call sees them. Ownership stays with the unit.
        CGroupContext *add(const char *name, const char *slice = nullptr) {
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name, slice);
                if (!u)
                        return nullptr;
                return &u->cgroup;
        }
        Unit *unit(const char *name) { return manager_get_unit(m, name); }
        // Creates the runtime on first use and returns the existing one afterwards, which is why
        // it may also be called after unit_set_cgroup_path(). Tests that must show that no runtime
        // exists use unit_get_cgroup_runtime() instead, since this helper would make one.
        CGroupRuntime *runtime(const char *name) { return unit_setup_cgroup_runtime(unit(name)); }

        // The runtime's lines as written into a serialization file.
        std::vector<std::string> written(const char *name) {
                FILE *raw = nullptr;
                // EXPECT rather than ASSERT in this helper: a fatal assertion returns without a
                // value, which does not compile in a function that returns the lines.
                EXPECT_EQ(open_serialization_file("cgroup-runtime-test", &raw), 0);
                OwnedFile f{raw};
                OwnedFDSet fds{fdset_new()};
                EXPECT_EQ(cgroup_runtime_serialize(unit(name), f.get(), fds.get()), 0);
                EXPECT_EQ(fflush(f.get()), 0);
                // The same stream is written and then read, and C requires a flush or a
                // repositioning between the two. Without the rewind, reading would also begin
                // behind the last line written.
                rewind(f.get());
                std::vector<std::string> lines;
                for (;;) {
                        // Declared inside the loop so that each line starts with an empty holder
                        // and its buffer is released before the next one is read.
                        OwnedStr line;
                        // Zero is the end of the file and a negative value an error; both end the
                        // loop, so a failed read shows up as missing lines in the caller's
                        // comparison.
                        if (deserialize_read_line(f.get(), line.put()) <= 0)
                                break;
                        lines.emplace_back(line.get());
                }
                return lines;
        }
        // Offers each line to the unit as the manager's reader does: the number consumed.
        int read_back(const char *name, const std::vector<std::string> &lines) {
                // An empty set is enough, as none of the keys used in these tests refers to a file
                // descriptor.
                OwnedFDSet fds{fdset_new()};
                int consumed = 0;
                for (const std::string &l : lines) {
                        // Splits at the first '=' only, so a value may contain more of them.
                        // "cgroup=/x.service" gives the key "cgroup" and the value "/x.service"; a
                        // line without '=' becomes a key with an empty value.
                        size_t eq = l.find('=');
                        std::string key = l.substr(0, eq), value = eq == std::string::npos ? "" : l.substr(eq + 1);
                        int r = cgroup_runtime_deserialize_one(unit(name), key.c_str(), value.c_str(), fds.get());
                        EXPECT_GE(r, 0) << l;
                        // The reader answers 1 for a key that belongs to the runtime and 0 for one
                        // it leaves to others, so the sum counts the consumed lines. A value that
                        // fails to parse still counts.
                        consumed += r;
                }
                return consumed;
        }
};

TEST_F(CGroupRuntimeTest, FreshRuntimeWritesItsDefaults) {
        make_manager();
        add("a.service");
        CGroupRuntime *crt = runtime("a.service");
        ASSERT_NE(crt, nullptr);
        // A new runtime starts with all controllers invalidated and none realized, which is why
        // the expected list below has an invalidated mask but no realized or enabled one.
        EXPECT_EQ(crt->cgroup_invalidated_mask, _CGROUP_MASK_ALL);
        for (uint64_t v : crt->ip_accounting_extra)
                EXPECT_EQ(v, 0u);
        // The base values and the realized flag are written even when they are 0 or "no". The
        // "last" values are missing because they start out as "not set", and so are the path and
        // the id. The comparison is exact, so an additional key or a changed order fails here.
        EXPECT_EQ(written("a.service"), (std::vector<std::string>{
                                                "cpu-usage-base=0",
                                                "io-accounting-read-bytes-base=0",
                                                "io-accounting-write-bytes-base=0",
                                                "io-accounting-read-operations-base=0",
                                                "io-accounting-write-operations-base=0",
                                                "cgroup-realized=no",
                                                std::string("cgroup-invalidated-mask=") + kAllControllers,
                                        }));
        // Zero masks write nothing; a unit without runtime writes nothing at all.
        crt->cgroup_invalidated_mask = CGroupMask(0);
        for (const std::string &l : written("a.service"))
                EXPECT_FALSE(startswith(l.c_str(), "cgroup-invalidated-mask")) << l;
        add("b.service");
        // add() alone creates no runtime, and runtime() was not called for this unit, so the
        // writer has nothing to work from and still returns 0.
        EXPECT_TRUE(written("b.service").empty());
}

TEST_F(CGroupRuntimeTest, WrittenStateReadsBackWhole) {
        make_manager();
        add("a.service")->memory_accounting = true;
        add("b.service")->memory_accounting = true;
        CGroupRuntime *crt = runtime("a.service");
        // With a path set, the memory peak is asked of the live cgroup, and memory is not in the
        // realized mask below, so the cached peak does not reach the file. The next test leaves
        // the path out and gets its cached peaks written. The return value 1 means that the path
        // changed.
        ASSERT_EQ(unit_set_cgroup_path(unit("a.service"), "/system.slice/a.service"), 1);
        crt->cpu_usage_base = 11;
        crt->cpu_usage_last = 12;
        crt->managed_oom_kill_last = 3;
        crt->oom_kill_last = 4;
        crt->memory_accounting_last[CGROUP_MEMORY_PEAK] = 1 << 20; // not written: memory is not realized
        // Each metric gets its own pair of values, so that a mixed-up index or a swapped base and
        // last would be visible: metric 2, the read operations, has base 102 and last 202.
        for (int i = 0; i < _CGROUP_IO_ACCOUNTING_METRIC_MAX; i++) {
                crt->io_accounting_base[i] = 100 + i;
                crt->io_accounting_last[i] = 200 + i;
        }
        crt->cgroup_id = 77;
        crt->cgroup_realized = true;
        crt->cgroup_realized_mask = CGroupMask(CGROUP_MASK_IO | CGROUP_MASK_PIDS);
        crt->cgroup_enabled_mask = CGROUP_MASK_IO;
        // A zero mask produces no line, so the expected list ends with the enabled mask.
        crt->cgroup_invalidated_mask = CGroupMask(0);
        std::vector<std::string> lines = written("a.service");
        // Fixes the order as well as the content: accounting keys first, then path and id, then
        // the realized flag and the masks. The reader test below relies on the path standing ahead
        // of "cgroup-realized".
        EXPECT_EQ(lines, (std::vector<std::string>{
                                 "cpu-usage-base=11",
                                 "cpu-usage-last=12",
                                 "managed-oom-kill-last=3",
                                 "oom-kill-last=4",
                                 "io-accounting-read-bytes-base=100",
                                 "io-accounting-read-bytes-last=200",
                                 "io-accounting-write-bytes-base=101",
                                 "io-accounting-write-bytes-last=201",
                                 "io-accounting-read-operations-base=102",
                                 "io-accounting-read-operations-last=202",
                                 "io-accounting-write-operations-base=103",
                                 "io-accounting-write-operations-last=203",
                                 "cgroup=/system.slice/a.service",
                                 "cgroup-id=77",
                                 "cgroup-realized=yes",
                                 "cgroup-realized-mask=io pids",
                                 "cgroup-enabled-mask=io",
                         }));
}

TEST_F(CGroupRuntimeTest, ReaderTakesBackWhatWasWritten) {
        make_manager();
        add("a.service")->memory_accounting = true;
        add("b.service")->memory_accounting = true;
        CGroupRuntime *a = runtime("a.service");
        a->cpu_usage_last = 12;
        a->oom_kill_last = 4;
        a->memory_accounting_last[CGROUP_MEMORY_PEAK] = 5;
        a->memory_accounting_last[CGROUP_MEMORY_SWAP_PEAK] = 6;
        // Only one of the I/O "last" values is set. The others stay at UINT64_MAX and get no line,
        // which is checked on the reading side further down.
        a->io_accounting_last[CGROUP_IO_WRITE_OPERATIONS] = 9;
        a->cgroup_realized = true;
        a->cgroup_realized_mask = CGROUP_MASK_PIDS;
        // Without a path the peaks come from the cache; the path goes where the writer puts it.
        std::vector<std::string> lines = written("a.service");
        // The realized flag marks the spot where the path belongs. The path is inserted as text
        // because setting it on the unit would make the writer ask the live cgroup for the peaks
        // instead of using the cached 5 and 6.
        auto at = std::find(lines.begin(), lines.end(), "cgroup-realized=yes");
        // Stops the test if the marker is missing; inserting at the end would place the path
        // behind the masks and so exercise another order.
        ASSERT_NE(at, lines.end());
        lines.insert(at, "cgroup=/x.service");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "memory-accounting-swap-peak=6"), lines.end());

        // Every line is the runtime's; the "cgroup" key comes after the accounting keys and keeps them.
        EXPECT_EQ(read_back("b.service", lines), int(lines.size()));
        CGroupRuntime *b = unit_get_cgroup_runtime(unit("b.service"));
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b->cgroup_path, "/x.service");
        // Reading the path does more than store a string: the unit also becomes findable under
        // that path in the manager.
        EXPECT_EQ(manager_get_unit_by_cgroup(m, "/x.service"), unit("b.service"));
        EXPECT_EQ(b->cpu_usage_last, 12u);
        EXPECT_EQ(b->oom_kill_last, 4u);
        // No line was written for a kill count of zero, so the value here is the new runtime's own
        // default.
        EXPECT_EQ(b->managed_oom_kill_last, 0u);
        EXPECT_EQ(b->memory_accounting_last[CGROUP_MEMORY_PEAK], 5u);
        EXPECT_EQ(b->memory_accounting_last[CGROUP_MEMORY_SWAP_PEAK], 6u);
        EXPECT_EQ(b->io_accounting_last[CGROUP_IO_WRITE_OPERATIONS], 9u);
        // A metric without a line stays at UINT64_MAX, which means "never read" and is different
        // from a measured 0.
        EXPECT_EQ(b->io_accounting_last[CGROUP_IO_READ_BYTES], UINT64_MAX);
        EXPECT_TRUE(b->cgroup_realized);
        EXPECT_EQ(b->cgroup_realized_mask, CGROUP_MASK_PIDS);
        EXPECT_EQ(b->cgroup_invalidated_mask, _CGROUP_MASK_ALL);
        b->cgroup_realized_mask = CGroupMask(0); // keeps the cached peaks in what is written
        lines.erase(std::find(lines.begin(), lines.end(), "cgroup-realized-mask=pids"));
        // Passing null drops the path, and 1 again reports a change. With the path in place the
        // writer would turn to the live cgroup for the peaks.
        ASSERT_EQ(unit_set_cgroup_path(unit("b.service"), nullptr), 1);
        lines.erase(std::find(lines.begin(), lines.end(), "cgroup=/x.service"));
        // Apart from the two lines removed to match the cleared mask and path, b.service writes
        // exactly what a.service wrote, in the same order.
        EXPECT_EQ(written("b.service"), lines);
}

TEST_F(CGroupRuntimeTest, ReaderKeysAndBadValues) {
        make_manager();
        add("a.service");
        struct Case {
                const char *line;
                const char *logged; // NULL: nothing
                // A pointer to member lets one loop check different fields of the runtime. It is
                // null in the cases that look at the log alone.
                uint64_t CGroupRuntime::*field;
                uint64_t want;
        };
        // The cases share one unit and build on each other: the first sets the base to 42, the
        // second to 43, and the malformed "x1" must leave that 43 in place. Reordering them
        // changes the wanted values. "cpuacct-usage-base" and "cpu-usage-base" fill the same
        // field.
        const Case cases[] = {
                {"cpuacct-usage-base=42", nullptr, &CGroupRuntime::cpu_usage_base, 42},
                {"cpu-usage-base=43", nullptr, &CGroupRuntime::cpu_usage_base, 43},
                {"cpu-usage-base=x1", "a.service: Failed to parse \"cpu-usage-base=x1\", ignoring",
                 &CGroupRuntime::cpu_usage_base, 43},
                {"managed-oom-kill-last=x", "Failed to parse \"managed-oom-kill-last=x\", ignoring",
                 &CGroupRuntime::managed_oom_kill_last, 0},
                {"cgroup-id=9", nullptr, &CGroupRuntime::cgroup_id, 9},
                {"memory-accounting-peak=z", "Failed to parse memory accounting last value z, ignoring.", nullptr, 0},
                {"io-accounting-read-bytes-base=q", "Failed to parse IO accounting base value q, ignoring.", nullptr,
                 0},
                {"io-accounting-read-bytes-last=q", "Failed to parse IO accounting last value q, ignoring.", nullptr,
                 0},
                {"ip-accounting-egress-packets=q", "Failed to parse IP accounting value q, ignoring.", nullptr, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.line);
                int n = 0;
                std::string log = vxtest::capture_log([&] { n = read_back("a.service", {c.line}); });
                // A malformed value is still consumed and yields no error; otherwise one damaged
                // line could stop the reading of the rest.
                EXPECT_EQ(n, 1);
                if (c.logged) {
                        EXPECT_LOGGED(log, c.logged);
                        // Two styles of message exist: these keys log "ignoring" without a final
                        // period, the accounting arrays and the boolean with one. The expected
                        // text would match either way, so the missing period needs a check of its
                        // own.
                        if (startswith(c.line, "cpu-usage") || startswith(c.line, "managed")) {
                                EXPECT_EQ(log.find("ignoring."), std::string::npos) << log;
                        }
                } else
                        EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
                // A null member pointer must not be applied to an object, so the cases without a
                // field skip this step.
                if (c.field) {
                        EXPECT_EQ(unit_get_cgroup_runtime(unit("a.service"))->*c.field, c.want);
                }
        }

        // No test code created this runtime; the reader did so when it met the first key in the
        // loop above.
        CGroupRuntime *crt = unit_get_cgroup_runtime(unit("a.service"));
        // Not a boolean: the message ends in a period and the flag stays.
        crt->cgroup_realized = true;
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(read_back("a.service", {"cgroup-realized=maybe"}), 1); });
        EXPECT_LOGGED(log, "a.service: Failed to parse \"cgroup-realized=maybe\", ignoring.");
        EXPECT_TRUE(crt->cgroup_realized);
        // The writer puts "yes" or "no", but the reader takes other boolean spellings as well,
        // here "0" for false.
        EXPECT_EQ(read_back("a.service", {"cgroup-realized=0"}), 1);
        EXPECT_FALSE(crt->cgroup_realized);

        // Unknown controller names are skipped; an empty list is no controller.
        EXPECT_EQ(read_back("a.service", {"cgroup-enabled-mask=bogus memory",
                                          "cgroup-realized-mask=", "cgroup-invalidated-mask=bogus"}),
                  3);
        EXPECT_EQ(crt->cgroup_enabled_mask, CGROUP_MASK_MEMORY);
        EXPECT_EQ(crt->cgroup_realized_mask, 0u);
        // The mask was full until now. A list holding nothing but unknown names replaces it with
        // zero rather than leaving it as it was.
        EXPECT_EQ(crt->cgroup_invalidated_mask, 0u);

        // The IP totals become the carried-over counts.
        EXPECT_EQ(read_back("a.service", {"ip-accounting-ingress-bytes=1000", "ip-accounting-ingress-packets=10",
                                          "ip-accounting-egress-bytes=2000", "ip-accounting-egress-packets=20"}),
                  4);
        // The four counters are stored in the order ingress bytes, ingress packets, egress bytes,
        // egress packets, so the distinct numbers also prove that each key reaches its own slot.
        EXPECT_EQ(std::vector<uint64_t>(crt->ip_accounting_extra, crt->ip_accounting_extra + 4),
                  (std::vector<uint64_t>{1000, 10, 2000, 20}));
        EXPECT_EQ(cgroup_runtime_reset_ip_accounting(crt), 0);
        EXPECT_EQ(std::vector<uint64_t>(crt->ip_accounting_extra, crt->ip_accounting_extra + 4),
                  (std::vector<uint64_t>{0, 0, 0, 0}));

        // A path another unit holds is logged, and the key is still the runtime's.
        add("b.service");
        // Claims "/b" first, so that the read below collides with it. One path belongs to one unit
        // at a time.
        ASSERT_EQ(unit_set_cgroup_path(unit("b.service"), "/b"), 1);
        log = vxtest::capture_log([&] { EXPECT_EQ(read_back("a.service", {"cgroup=/b"}), 1); });
        EXPECT_LOGGED(log, "a.service: Failed to set cgroup path /b, ignoring: File exists");

        // Keys of the unit type are not the runtime's.
        EXPECT_EQ(read_back("a.service", {"state=running", "cgroup-realizedx=yes"}), 0);
}

TEST_F(CGroupRuntimeTest, TypeWithoutCGroupContextKeepsItsKeys) {
        make_manager();
        // Built directly rather than with add(), which makes units that carry a cgroup context.
        // This one is a bare Unit of the target type.
        Unit *t = unit_new(m, sizeof(Unit));
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(unit_add_name(t, "a.target"), 0);
        // The same keys are consumed for a service, so the 0 comes from the unit's type. The
        // reader must also not create a runtime as a side effect, which the next check covers.
        EXPECT_EQ(read_back("a.target", {"cpu-usage-base=1", "cgroup=/a.target", "cgroup-realized=yes"}), 0);
        EXPECT_EQ(unit_get_cgroup_runtime(t), nullptr);
        EXPECT_TRUE(written("a.target").empty());
}

TEST_F(CGroupRuntimeTest, PrunedUnitKeepsWhatWasReadLast) {
        make_manager();
        CGroupContext *c = add("a.service");
        c->cpu_accounting = c->memory_accounting = c->tasks_accounting = c->io_accounting = true;
        Unit *u = unit("a.service");
        uint64_t v = 0;
        // Nothing read yet.
        EXPECT_EQ(unit_get_cpu_usage(u, &v), -ENODATA);
        CGroupRuntime *crt = runtime("a.service");
        // The same answer as before for another reason: the runtime exists now, but its "last"
        // values still hold the "not set" marker.
        EXPECT_EQ(unit_get_cpu_usage(u, &v), -ENODATA);
        EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, &v), -ENODATA);
        EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_READ_BYTES, &v), -ENODATA);

        // As pruning leaves it: no path, the final values recorded.
        crt->cpu_usage_last = 1234;
        crt->memory_accounting_last[CGROUP_MEMORY_PEAK] = 4096;
        crt->io_accounting_last[CGROUP_IO_READ_BYTES] = 77;
        EXPECT_EQ(unit_get_cpu_usage(u, &v), 0);
        EXPECT_EQ(v, 1234u);
        // The result pointer may be null when a caller only wants the cached value brought up to
        // date or needs to know whether there is one.
        EXPECT_EQ(unit_get_cpu_usage(u, nullptr), 0);
        EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, &v), 0);
        EXPECT_EQ(v, 4096u);
        // Each metric is judged separately: the swap peak was not recorded, so the recorded memory
        // peak does not help it.
        EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_SWAP_PEAK, &v), -ENODATA);
        EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_SWAP_CURRENT, &v), -ENODATA);
        EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_READ_BYTES, &v), 0);
        EXPECT_EQ(v, 77u);
        // The invalid metric stands for "refresh all and return nothing". Without a cgroup there
        // is nothing to refresh, hence -ENODATA, although a cached read count exists.
        EXPECT_EQ(unit_get_io_accounting(u, _CGROUP_IO_ACCOUNTING_METRIC_INVALID, nullptr), -ENODATA);
        // Current memory and task numbers describe a running cgroup and have no recorded final
        // value to fall back on, unlike CPU time, peaks and I/O.
        EXPECT_EQ(unit_get_memory_current(u, &v), -ENODATA);
        EXPECT_EQ(unit_get_tasks_current(u, &v), -ENODATA);
        EXPECT_EQ(unit_get_ip_accounting(u, CGROUP_IP_INGRESS_BYTES, &v), -ENODATA);

        // Accounting switched off hides them.
        c->cpu_accounting = c->memory_accounting = false;
        EXPECT_EQ(unit_get_cpu_usage(u, &v), -ENODATA);
        EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, &v), -ENODATA);

        // A reset forgets them; without a cgroup there is nothing to read, which is no error.
        c->cpu_accounting = c->memory_accounting = true;
        crt->ip_accounting_extra[CGROUP_IP_EGRESS_BYTES] = 5;
        EXPECT_EQ(unit_reset_accounting(u), 0);
        EXPECT_EQ(unit_get_cpu_usage(u, &v), -ENODATA);
        EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, &v), -ENODATA);
        EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_READ_BYTES, &v), -ENODATA);
        EXPECT_EQ(crt->ip_accounting_extra[CGROUP_IP_EGRESS_BYTES], 0u);
        add("b.service");
        EXPECT_EQ(unit_reset_accounting(unit("b.service")), 0); // no runtime
}

TEST_F(CGroupRuntimeTest, EffectiveLimitsTakeTheSmallestUpTheTree) {
        make_manager();
        add("-.slice");
        add("s.slice", "-.slice")->memory_high = 512ull << 20;
        CGroupContext *c = add("a.service", "s.slice");
        c->memory_max = 1ull << 30;
        // The pair resolves to a plain limit of 10 tasks, as the check against the system maximum
        // below shows.
        c->tasks_max = CGroupTasksMax{10, 0};
        Unit *u = unit("a.service");
        uint64_t phys = physical_memory(), v = 0;
        EXPECT_EQ(unit_get_effective_limit(u, CGROUP_LIMIT_MEMORY_HIGH, &v), 0);
        // The walk upwards finds the slice's 512M although the service sets no high limit itself.
        // The result is also capped by physical memory, so the expected value is a minimum and
        // holds on a small machine too.
        EXPECT_EQ(v, std::min<uint64_t>(512ull << 20, phys));
        EXPECT_EQ(unit_get_effective_limit(u, CGROUP_LIMIT_MEMORY_MAX, &v), 0);
        // Each kind of limit is looked up on its own: the slice's smaller memory_high does not
        // lower the result for memory_max.
        EXPECT_EQ(v, std::min<uint64_t>(1ull << 30, phys));
        EXPECT_EQ(unit_get_effective_limit(u, CGROUP_LIMIT_TASKS_MAX, &v), 0);
        EXPECT_EQ(v, std::min<uint64_t>(10, system_tasks_max()));
        EXPECT_EQ(unit_get_effective_limit(unit("s.slice"), CGROUP_LIMIT_MEMORY_MAX, &v), 0);
        EXPECT_EQ(v, phys);
        // This variant looks at a single unit and does not climb. The root slice answers with the
        // system-wide maximum, while another slice without a limit gives UINT64_MAX. The full walk
        // above nevertheless gave s.slice the physical memory, because it does not stop at the
        // unit itself.
        EXPECT_EQ(unit_get_effective_limit_one(unit("-.slice"), CGROUP_LIMIT_TASKS_MAX), system_tasks_max());
        EXPECT_EQ(unit_get_effective_limit_one(unit("s.slice"), CGROUP_LIMIT_MEMORY_MAX), UINT64_MAX);

        Unit *t = unit_new(m, sizeof(Unit));
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(unit_add_name(t, "a.target"), 0);
        EXPECT_EQ(unit_get_effective_limit(t, CGROUP_LIMIT_MEMORY_MAX, &v), -EINVAL);
}

TEST_F(CGroupRuntimeTest, NextFreezerStateTable) {
        make_manager();
        add("s.slice");
        add("a.service", "s.slice");
        Unit *u = unit("a.service"), *s = unit("s.slice");
        struct Case {
                FreezerAction action;
                // The parent column is the state of s.slice, the slice that holds the service.
                // "next" is the state the unit takes on right away, "objective" the one its cgroup
                // is to reach in the end.
                FreezerState current, parent, next, objective;
        };
        // A unit's own freeze ranks above its parent's: a FROZEN unit stays FROZEN through both
        // parent actions. The reverse holds as well: thawing a unit under a frozen slice only
        // moves it to FROZEN_BY_PARENT, with FROZEN still the objective. Thawing the parent
        // releases a unit only if it was frozen by the parent, as in the last row.
        const Case cases[] = {
                {FREEZER_FREEZE, FREEZER_RUNNING, FREEZER_RUNNING, FREEZER_FREEZING, FREEZER_FROZEN},
                {FREEZER_FREEZE, FREEZER_FROZEN_BY_PARENT, FREEZER_FROZEN, FREEZER_FROZEN, FREEZER_FROZEN},
                {FREEZER_THAW, FREEZER_FROZEN, FREEZER_RUNNING, FREEZER_THAWING, FREEZER_RUNNING},
                {FREEZER_THAW, FREEZER_FROZEN, FREEZER_FROZEN, FREEZER_FROZEN_BY_PARENT, FREEZER_FROZEN},
                {FREEZER_THAW, FREEZER_FREEZING, FREEZER_FREEZING, FREEZER_FREEZING_BY_PARENT, FREEZER_FROZEN},
                {FREEZER_THAW, FREEZER_FROZEN_BY_PARENT, FREEZER_FROZEN, FREEZER_FROZEN_BY_PARENT, FREEZER_FROZEN},
                {FREEZER_PARENT_FREEZE, FREEZER_FROZEN, FREEZER_FREEZING, FREEZER_FROZEN, FREEZER_FROZEN},
                {FREEZER_PARENT_FREEZE, FREEZER_THAWING, FREEZER_FREEZING, FREEZER_FREEZING_BY_PARENT, FREEZER_FROZEN},
                {FREEZER_PARENT_THAW, FREEZER_FROZEN, FREEZER_THAWING, FREEZER_FROZEN, FREEZER_FROZEN},
                {FREEZER_PARENT_THAW, FREEZER_FROZEN_BY_PARENT, FREEZER_THAWING, FREEZER_THAWING, FREEZER_RUNNING},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.action << " " << freezer_state_to_string(c.current));
                // The states are assigned directly, without unit_set_freezer_state(), so that
                // combinations can be set up that need no real transition. Both have to be in
                // place before the call, since the result depends on the unit and on its slice.
                u->freezer_state = c.current;
                s->freezer_state = c.parent;
                FreezerState next, objective;
                unit_next_freezer_state(u, c.action, &next, &objective);
                EXPECT_EQ(next, c.next);
                EXPECT_EQ(objective, c.objective);
        }
        // The same state twice logs once.
        u->freezer_state = FREEZER_RUNNING;
        std::string log = vxtest::capture_log([&] {
                unit_set_freezer_state(u, FREEZER_FREEZING);
                unit_set_freezer_state(u, FREEZER_FREEZING);
        });
        // The first and the last occurrence are the same, so the message appears at most once.
        // Both searches would also agree if it were missing, so the check after this one is needed
        // to prove that it is there.
        EXPECT_EQ(log.find("Freezer state changed running -> freezing"),
                  log.rfind("Freezer state changed running -> freezing"));
        EXPECT_LOGGED(log, "a.service: Freezer state changed running -> freezing");
}

// Directories of the sandbox's cgroup tree whose files are plain ones on a tmpfs, so that a test can give
// accounting files any content; the hierarchy is still full cgroup2. Unmounted again so that the sandbox
// can remove the directories.
class FakeCgroups {
      public:
        // MNT_DETACH takes the mount out of the tree even if something still uses it. The object
        // lives inside the layout's lambda, so this runs before the layout itself is taken down.
        ~FakeCgroups() {
                for (const std::string &d : dirs_)
                        (void) umount2(d.c_str(), MNT_DETACH);
        }
        // The path is relative to the cgroup root and starts with a slash. Only its last component
        // is created, so a parent directory has to exist already.
        void add(const std::string &path, const std::vector<std::pair<std::string, std::string>> &files) {
                std::string dir = "/sys/fs/cgroup" + path;
                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
                ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << dir;
                // Recorded only once the mount has succeeded, so the destructor does not unmount
                // something that was never mounted, and before the files are written, so a failed
                // write still gets cleaned up.
                dirs_.push_back(dir);
                for (const auto &[name, content] : files)
                        vxtest::write_file(dir + "/" + name, content);
        }

      private:
        std::vector<std::string> dirs_;
};

TEST_F(CGroupRuntimeTest, AccountingFiles) {
        with_layout(Layout::Full, [&] {
                // The detected hierarchy is cached, so it has to be determined anew inside each
                // layout. This comes before the manager is made, which would otherwise start from
                // the previous layout's answer.
                ASSERT_GE(cg_unified_cached(true), 0);
                make_manager();
                add("-.slice");
                CGroupContext *sc = add("s.slice", "-.slice");
                CGroupContext *c = add("a.service", "s.slice");
                c->cpu_accounting = c->memory_accounting = c->tasks_accounting = c->io_accounting = true;
                sc->memory_accounting = true;
                sc->memory_high = 512ull << 20;
                c->memory_max = 1ull << 30;
                FakeCgroups fake;
                // Both directories lie directly below the root although the service belongs to
                // s.slice. The memory calculation further down still combines them, so it follows
                // the units' slices and not the directory tree.
                fake.add("/s.slice", {{"memory.current", "400000000\n"}});
                fake.add("/a.service",
                         {{"cpu.stat", "usage_usec 5000\nuser_usec 3000\nsystem_usec 2000\n"},
                          {"memory.current", "300000000\n"},
                          {"memory.peak", "350000000\n"},
                          {"pids.current", "3\n"},
                          {"io.stat", "8:0 rbytes=100 wbytes=200 rios=1 wios=2 dbytes=999 dios=9\n"
                                      "259:0 rbytes=1000 wbytes=2000 rios=10 wios=20 dbytes=7 dios=7\n"}});
                Unit *u = unit("a.service");
                ASSERT_EQ(unit_set_cgroup_path(u, "/a.service"), 1);
                ASSERT_EQ(unit_set_cgroup_path(unit("s.slice"), "/s.slice"), 1);
                CGroupRuntime *crt = runtime("a.service");
                uint64_t v = 0;

                // Nothing is read from a controller that is not realized.
                EXPECT_EQ(unit_get_memory_current(u, &v), -ENODATA);
                EXPECT_EQ(unit_get_tasks_current(u, &v), -ENODATA);
                EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_READ_BYTES, &v), -ENODATA);
                // Which controller CPU accounting needs depends on the system, so the mask is
                // asked for rather than written out. From here on the same getters read the files
                // they refused a moment ago.
                crt->cgroup_realized_mask =
                        CGroupMask(CGROUP_MASK_MEMORY | CGROUP_MASK_PIDS | CGROUP_MASK_IO | get_cpu_accounting_mask());
                runtime("s.slice")->cgroup_realized_mask = CGROUP_MASK_MEMORY;

                EXPECT_EQ(unit_get_memory_current(u, &v), 0);
                EXPECT_EQ(v, 300000000u);
                EXPECT_EQ(unit_get_tasks_current(u, &v), 0);
                EXPECT_EQ(v, 3u);
                EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, &v), 0);
                EXPECT_EQ(v, 350000000u);
                // A successful read also stores the value, so it is still available once the
                // cgroup is gone.
                EXPECT_EQ(crt->memory_accounting_last[CGROUP_MEMORY_PEAK], 350000000u);
                EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_SWAP_PEAK, &v), -ENODATA);

                // Two devices summed; the discard counters are not read.
                uint64_t raw[_CGROUP_IO_ACCOUNTING_METRIC_MAX];
                EXPECT_EQ(unit_get_io_accounting_raw(u, crt, raw), 0);
                // Sums over the two devices: 100+1000, 200+2000, 1+10 and 2+20.
                EXPECT_EQ(std::vector<uint64_t>(raw, raw + 4), (std::vector<uint64_t>{1100, 2200, 11, 22}));
                EXPECT_EQ(unit_get_cpu_usage(u, &v), 0);
                // The file counts in microseconds and the getter in nanoseconds, so 5000 becomes
                // 5000000.
                EXPECT_EQ(v, 5000000u);

                // A reset takes the present values as the new zero.
                EXPECT_EQ(unit_reset_accounting(u), 0);
                EXPECT_EQ(crt->cpu_usage_base, 5000000u);
                EXPECT_EQ(crt->io_accounting_base[CGROUP_IO_WRITE_BYTES], 2200u);
                // A peak has no base to subtract, so the reset discards the cached value instead.
                EXPECT_EQ(crt->memory_accounting_last[CGROUP_MEMORY_PEAK], UINT64_MAX);
                vxtest::write_file("/sys/fs/cgroup/a.service/io.stat", "8:0 rbytes=150 wbytes=200 rios=4 wios=2\n");
                EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_READ_OPERATIONS, &v), 0);
                EXPECT_EQ(v, 0u); // below the base: 0, not a wrapped number
                // One read brings all four metrics up to date, not just the one asked for: 150
                // bytes are below the base of 1100 and give 0 here as well.
                EXPECT_EQ(crt->io_accounting_last[CGROUP_IO_READ_BYTES], 0u);
                vxtest::write_file("/sys/fs/cgroup/a.service/io.stat", "8:0 rbytes=1300 wbytes=2200 rios=11 wios=22\n");
                // Refreshes all metrics without returning one. The result shows in the cache: 1300
                // minus the base of 1100 leaves 200.
                EXPECT_EQ(unit_get_io_accounting(u, _CGROUP_IO_ACCOUNTING_METRIC_INVALID, nullptr), 0);
                EXPECT_EQ(crt->io_accounting_last[CGROUP_IO_READ_BYTES], 200u);
                vxtest::write_file("/sys/fs/cgroup/a.service/io.stat", "8:0 rbytes=12x\n");
                // Malformed content is an error of its own and is passed on. It does not fall back
                // to the cached value the way -ENODATA does.
                EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_READ_BYTES, &v), -EINVAL);

                // The counter started again in a new cgroup: below the base gives 0.
                vxtest::write_file("/sys/fs/cgroup/a.service/cpu.stat", "usage_usec 10\n");
                // 10 microseconds are 10000 nanoseconds, far below the base of 5000000 taken at
                // the reset.
                EXPECT_EQ(unit_get_cpu_usage(u, &v), 0);
                EXPECT_EQ(v, 0u);
                vxtest::write_file("/sys/fs/cgroup/a.service/cpu.stat", "user_usec 10\n");
                // Without a usage_usec line the raw getter has no value. The public getter takes
                // that as "nothing live" and answers from the cache, which holds the 0 of the read
                // before.
                EXPECT_EQ(unit_get_cpu_usage_raw(u, crt, &v), -ENODATA);
                EXPECT_EQ(unit_get_cpu_usage(u, &v), 0); // the last value
                EXPECT_EQ(v, 0u);

                // Memory still available: the slice is the tighter level (512M high, 400M in use).
                EXPECT_EQ(unit_get_memory_available(u, &v), 0);
                // The slice leaves 536870912 - 400000000 = 136870912 bytes, the service's own
                // limit 1073741824 - 300000000 = 773741824. The smaller remainder counts.
                EXPECT_EQ(v, (512ull << 20) - 400000000u);
                // As soon as one level reached its limit nothing is left.
                vxtest::write_file("/sys/fs/cgroup/s.slice/memory.current", "600000000\n");
                EXPECT_EQ(unit_get_memory_available(u, &v), 0);
                // 600000000 bytes in use exceed the limit of 536870912. The difference is held at
                // 0, as an unsigned subtraction would wrap to a huge number.
                EXPECT_EQ(v, 0u);
                // A level that cannot read its usage counts what the level below it uses.
                vxtest::write_file("/sys/fs/cgroup/s.slice/memory.current", "junk\n");
                EXPECT_EQ(unit_get_memory_available(u, &v), 0);
                // The service's 300000000 bytes stand in for the slice's unreadable figure, which
                // leaves 236870912.
                EXPECT_EQ(v, (512ull << 20) - 300000000u);
                sc->memory_high = UINT64_MAX; // a level without limits is passed over
                EXPECT_EQ(unit_get_memory_available(u, &v), 0);
                // Only the service's own limit is left to count, so its remainder of 773741824 is
                // the answer.
                EXPECT_EQ(v, (1ull << 30) - 300000000u);
        });
}

// On the legacy hierarchies CPU time and memory in use come from the v1 controllers' files; the cgroup2-only
// values have none.
TEST_F(CGroupRuntimeTest, LegacyAccountingFiles) {
        with_layout(Layout::Legacy, [&] {
                // Zero means that no part of the tree is the unified hierarchy.
                ASSERT_EQ(cg_unified_cached(true), 0);
                make_manager();
                CGroupContext *c = add("a.service");
                c->cpu_accounting = c->memory_accounting = c->io_accounting = true;
                Unit *u = unit("a.service");
                ASSERT_EQ(unit_set_cgroup_path(u, "/a.service"), 1);
                CGroupRuntime *crt = runtime("a.service");
                // I/O is included on purpose: the -ENODATA for it below then comes from the
                // hierarchy and not from a controller missing in the mask.
                crt->cgroup_realized_mask = CGroupMask(CGROUP_MASK_CPUACCT | CGROUP_MASK_MEMORY | CGROUP_MASK_IO);
                // The v1 controller directories are plain ones on the layout's tmpfs.
                for (const char *d : {"/sys/fs/cgroup/cpuacct", "/sys/fs/cgroup/cpuacct/a.service",
                                      "/sys/fs/cgroup/memory", "/sys/fs/cgroup/memory/a.service"})
                        ASSERT_EQ(mkdir(d, 0755), 0) << d;
                vxtest::write_file("/sys/fs/cgroup/cpuacct/a.service/cpuacct.usage", "123456789\n");
                vxtest::write_file("/sys/fs/cgroup/memory/a.service/memory.usage_in_bytes", "4096\n");
                // This file exists and is readable, so the -ENODATA for the peak shows that it is
                // not consulted on this hierarchy.
                vxtest::write_file("/sys/fs/cgroup/memory/a.service/memory.peak", "8192\n");
                nsec_t ns = 0;
                uint64_t v = 0;
                EXPECT_EQ(unit_get_cpu_usage(u, &ns), 0);
                // cpuacct.usage is in nanoseconds already and is taken over unchanged, unlike the
                // microseconds of cpu.stat.
                EXPECT_EQ(ns, 123456789u);
                EXPECT_EQ(unit_get_memory_current(u, &v), 0);
                EXPECT_EQ(v, 4096u);
                EXPECT_EQ(unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, &v), -ENODATA);
                EXPECT_EQ(unit_get_io_accounting(u, CGROUP_IO_READ_BYTES, &v), -ENODATA);
                ASSERT_EQ(unlink("/sys/fs/cgroup/cpuacct/a.service/cpuacct.usage"), 0);
                // A missing file is reported as "no data" and not as a file error, the same answer
                // as for a cpu.stat without its usage line.
                EXPECT_EQ(unit_get_cpu_usage_raw(u, crt, &ns), -ENODATA);
        });
}

// Pruning reads the final figures once; after it the cached ones answer and the live ones are gone.
TEST_F(CGroupRuntimeTest, PruningRecordsTheFinalAccounting) {
        with_layout(Layout::Full, [&] {
                ASSERT_GE(cg_unified_cached(true), 0);
                make_manager();
                CGroupContext *c = add("a.service");
                c->cpu_accounting = c->tasks_accounting = c->memory_accounting = true;
                Unit *u = unit("a.service");
                // A real cgroup this time, not a tmpfs: the kernel supplies cpu.stat, and pruning
                // can remove the directory, which would fail on a mount point.
                ASSERT_EQ(mkdir("/sys/fs/cgroup/a.service", 0755), 0);
                ASSERT_EQ(unit_set_cgroup_path(u, "/a.service"), 1);
                CGroupRuntime *crt = runtime("a.service");
                crt->cgroup_realized = true;
                crt->cgroup_realized_mask = get_cpu_accounting_mask();
                // With a base of 0 the recorded value is the cgroup's entire CPU time.
                crt->cpu_usage_base = 0;
                // Makes sure that nothing has been read so far, so the value found after pruning
                // can only have been recorded by it.
                ASSERT_EQ(crt->cpu_usage_last, NSEC_INFINITY);

                unit_prune_cgroup(u);
                ASSERT_EQ(crt->cgroup_path, nullptr);
                // Pruning removes the directory as well as the path. The CPU figures must
                // therefore be read before the removal, since there is no file left afterwards.
                EXPECT_NE(access("/sys/fs/cgroup/a.service", F_OK), 0);
                EXPECT_NE(crt->cpu_usage_last, NSEC_INFINITY);
                nsec_t v = NSEC_INFINITY;
                EXPECT_EQ(unit_get_cpu_usage(u, &v), 0);
                // Served from the cache, as there is no path any more. v started as NSEC_INFINITY,
                // so a getter that left it untouched would be noticed.
                EXPECT_EQ(v, crt->cpu_usage_last);
                uint64_t n;
                EXPECT_EQ(unit_get_memory_current(u, &n), -ENODATA);
                EXPECT_EQ(unit_get_tasks_current(u, &n), -ENODATA);
        });
}

// The unit's cgroup is a real one of the sandbox; init.scope gives the tree a freezer file to find.
TEST_F(CGroupRuntimeTest, Freezer) {
        with_layout(Layout::Full, [&] {
                ASSERT_GE(cg_unified_cached(true), 0);
                // Has to exist before freezer support is asked for; the test after this one runs
                // without it and gets "not supported".
                ASSERT_EQ(mkdir("/sys/fs/cgroup/init.scope", 0755), 0);
                ASSERT_TRUE(cg_freezer_supported());
                make_manager();
                add("p.slice");
                add("a.service", "p.slice");
                add("b.service");
                Unit *u = unit("a.service");
                ASSERT_EQ(mkdir("/sys/fs/cgroup/p.slice", 0755), 0);
                ASSERT_EQ(mkdir("/sys/fs/cgroup/p.slice/a.service", 0755), 0);
                ASSERT_EQ(unit_set_cgroup_path(u, "/p.slice/a.service"), 1);
                // Reads the file again at each call, so every check sees what the last action
                // wrote.
                auto freeze_file = [] { return vxtest::read_file("/sys/fs/cgroup/p.slice/a.service/cgroup.freeze"); };

                // Without a cgroup the state settles at once.
                EXPECT_EQ(unit_cgroup_freezer_action(unit("b.service"), FREEZER_FREEZE), 0);
                EXPECT_EQ(unit("b.service")->freezer_state, FREEZER_FROZEN);

                // Frozen already (through its parent): the unit is frozen at once, and its own freeze is
                // written all the same, so that it outlasts the parent's.
                vxtest::write_file("/sys/fs/cgroup/p.slice/cgroup.freeze", "1");
                EXPECT_EQ(unit_cgroup_freezer_action(u, FREEZER_FREEZE), 0);
                EXPECT_EQ(u->freezer_state, FREEZER_FROZEN);
                EXPECT_EQ(freeze_file(), "1\n");
                vxtest::write_file("/sys/fs/cgroup/p.slice/cgroup.freeze", "0");
                // Both files are reset by hand, behind the unit's back. Only the cgroup runs
                // again; the unit's own state is not touched by this.
                vxtest::write_file("/sys/fs/cgroup/p.slice/a.service/cgroup.freeze", "0");

                // Marked frozen while the cgroup runs: fixed up through freezing.
                u->freezer_state = FREEZER_FROZEN;
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = unit_cgroup_freezer_action(u, FREEZER_FREEZE); });
                // The state must not simply stay FROZEN here: the cgroup is still running, so the
                // unit goes back to FREEZING and the freeze is written anew.
                EXPECT_EQ(r, 1);
                EXPECT_LOGGED(log, "a.service: Unit wants to transition to frozen freezer state but cgroup is "
                                   "unexpectedly running, fixing up.");
                EXPECT_EQ(u->freezer_state, FREEZER_FREEZING);
                EXPECT_EQ(freeze_file(), "1\n");

                // Thawing a frozen cgroup starts the thaw.
                u->freezer_state = FREEZER_FROZEN;
                EXPECT_EQ(unit_cgroup_freezer_action(u, FREEZER_THAW), 1);
                EXPECT_EQ(u->freezer_state, FREEZER_THAWING);
                EXPECT_EQ(freeze_file(), "0\n");

                // The cgroup went away under the unit.
                ASSERT_EQ(rmdir("/sys/fs/cgroup/p.slice/a.service"), 0);
                EXPECT_EQ(unit_cgroup_freezer_action(u, FREEZER_FREEZE), -ENODATA);
                // The failed action leaves the state where the previous step put it. A state
                // changed before the write would claim a freeze that did not happen.
                EXPECT_EQ(u->freezer_state, FREEZER_THAWING);
        });
}

TEST_F(CGroupRuntimeTest, FreezerUnsupported) {
        with_layout(Layout::Full, [&] {
                ASSERT_GE(cg_unified_cached(true), 0);
                ASSERT_FALSE(cg_freezer_supported()); // no init.scope here
                make_manager();
                add("a.service");
                Unit *u = unit("a.service");
                // The path matters here: a unit without a cgroup settles in FROZEN at once, as the
                // test above shows, and would not reach the question of kernel support.
                ASSERT_EQ(unit_set_cgroup_path(u, "/a.service"), 1);
                // No support is not an error: the call returns 0 but the unit stays RUNNING, so a
                // caller cannot tell from the 0 alone that the unit is frozen.
                EXPECT_EQ(unit_cgroup_freezer_action(u, FREEZER_FREEZE), 0);
                EXPECT_EQ(u->freezer_state, FREEZER_RUNNING);
        });
}

} // namespace
