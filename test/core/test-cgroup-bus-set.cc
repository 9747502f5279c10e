// Resource-control settings set over the bus: the lines written and the values stored, the refusals
// (the same in checking and applying calls), checking calls that change nothing, the settings only a unit
// being created takes, and the lines read back by the loader after a reload.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/netfilter.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-message.h"
#include "cgroup-bus.h"
#include "cgroup-dump.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "cpu-set-util.h"
#include "firewall-util.h"
#include "set.h"
#include "exec-bus.h"
#include "files.h"
#include "limits-util.h"
#include "load-fragment.h"
#include "manager.h"
#include "service.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "unit.h"
#include "bus-settings.h"
#include "vx-bus-private.h"

namespace {

using vxtest::boolean;
using vxtest::Prop;
using vxtest::str;
using vxtest::strv;
using vxtest::u32;
using vxtest::u64;
using vxtest::value_of;

// Sets properties through bus_cgroup_set_property() and compares what changed: the text of the
// unit's file, the fields of its CGroupContext and the dump. Builder functions turn C++ values
// into a Prop that can append itself to a message, and Machine::set() hands it to the dispatcher,
// which answers 1 for a setting taken, 0 for a name it does not handle and a negative errno for a
// refusal. The tables of Written rows run in order on one unit, so a row's expected lines can
// depend on the rows before it. The two round-trip tests reload the manager and compare the unit's
// state before and after.
std::string dump(Unit *u) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        cgroup_context_dump(u, f, "");
        // The stream must be closed before buf and size are read: open_memstream() brings both up
        // to date only on a flush or a close.
        fclose(f);
        std::string s(buf, size);
        // open_memstream() allocates the buffer with malloc() and leaves it to the caller, so it
        // is freed once s holds its copy.
        free(buf);
        return s;
}

// The dump with the lines of the IP address lists sorted: the dump shows a set in hash order.
std::string dump_for_comparison(Unit *u) {
        std::string out;
        std::vector<std::string> lines;
        std::string d = dump(u);
        // nl is set in the body before the step uses it, so each round starts just past the last
        // newline. For "a\nb" the lines start at 0 and 2; the second has no newline, nl becomes
        // the size 3, and at = 4 ends the loop.
        for (size_t at = 0, nl; at < d.size(); at = nl + 1) {
                nl = d.find('\n', at);
                if (nl == std::string::npos)
                        nl = d.size();
                std::string line = d.substr(at, nl - at);
                // Lines with this prefix are held back and go to the end in sorted order. All
                // others keep their place, so a changed order in any other list still shows as a
                // difference. "IPAccounting" does not have the prefix and stays where it is.
                if (line.starts_with("IPAddress"))
                        lines.push_back(line);
                else
                        out += line + "\n";
        }
        std::sort(lines.begin(), lines.end());
        for (const std::string &l : lines)
                out += l + "\n";
        return out;
}

// The explicitly-set markers of the memory settings, which the dump does not show.
std::string markers(const CGroupContext *c) {
        // One digit for each flag, in the order of the list below. "0101000100" has the second,
        // fourth and eighth set: default_memory_low_set, memory_min_set and
        // startup_memory_max_set. The expected strings in the tests depend on this order, so a
        // flag put in the middle changes them all.
        std::string s;
        for (bool b : {c->default_memory_min_set, c->default_memory_low_set, c->default_startup_memory_low_set,
                       c->memory_min_set, c->memory_low_set, c->startup_memory_low_set, c->startup_memory_high_set,
                       c->startup_memory_max_set, c->startup_memory_swap_max_set, c->startup_memory_zswap_max_set})
                s += b ? '1' : '0';
        return s;
}

// A list of (path, value) pairs as "a(st)".
Prop devices(const char *name, std::vector<std::pair<std::string, uint64_t>> l) {
        // Captured by value: the lambda goes into the returned Prop and may run after l is gone,
        // so a reference would dangle. The other builders below do the same.
        return vxtest::custom(name, "a(st)", [=](vx_bus_message *m) {
                // The array is opened and closed even when l is empty. An empty list thus travels
                // as an empty array, which the setter takes as a reset of the list, and not as a
                // missing value.
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(st)"), 0);
                for (const auto &[path, v] : l)
                        ASSERT_GE(vx_bus_message_append(m, "(st)", path.c_str(), v), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// Pairs of strings as "a(ss)". The tests use it for DeviceAllow, with a path or pattern and its
// permissions, and for BPFProgram, with an attach type and a path.
Prop string_pairs(const char *name, std::vector<std::pair<std::string, std::string>> l) {
        return vxtest::custom(name, "a(ss)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(ss)"), 0);
                for (const auto &[a, b] : l)
                        ASSERT_GE(vx_bus_message_append(m, "(ss)", a.c_str(), b.c_str()), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// The length of bytes is not tied to family, so a row can carry a pair that does not fit, such as
// AF_INET with the 16 bytes of kLoopback6, and see it refused.
struct Address {
        int32_t family;
        std::vector<uint8_t> bytes;
        uint32_t prefixlen;
};
// Each entry is opened as a struct by hand, unlike in the builders that append a whole entry in
// one call: its middle member is a byte array, which goes in from memory between the two integers.
Prop addresses(const char *name, std::vector<Address> l) {
        return vxtest::custom(name, "a(iayu)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(iayu)"), 0);
                for (const Address &a : l) {
                        ASSERT_GE(vx_bus_message_open_container(m, 'r', "iayu"), 0);
                        ASSERT_GE(vx_bus_message_append(m, "i", a.family), 0);
                        // The elements are single bytes, so the number of elements is also the
                        // size in bytes.
                        ASSERT_GE(vx_bus_message_append_array(m, 'y', a.bytes.data(), a.bytes.size()), 0);
                        ASSERT_GE(vx_bus_message_append(m, "u", a.prefixlen), 0);
                        // Closes the struct of one address; the array stays open for the next one
                        // and is closed after the loop.
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                }
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// A zero leaves a member open. {0, IPPROTO_TCP, 10, 8000} has no family and covers ten ports,
// written as "tcp:8000-8009"; {AF_INET6, IPPROTO_UDP, 0, 0} has no port limit and is written as
// "ipv6:udp:any".
struct BindRule {
        int32_t family, protocol;
        uint16_t n_ports, port_min;
};
// The values must go in the order of the type string: family, protocol, number of ports, first
// port. The last two have the same type, so swapping them would still build a valid message with a
// different meaning.
Prop socket_binds(const char *name, std::vector<BindRule> l) {
        return vxtest::custom(name, "a(iiqq)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(iiqq)"), 0);
                for (const BindRule &b : l)
                        ASSERT_GE(vx_bus_message_append(m, "(iiqq)", b.family, b.protocol, b.n_ports, b.port_min), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// The value is one struct and not an array of structs: a flag for the whole call, then an array of
// names. With allow set the names form an allow list, without it a deny list.
Prop interfaces(bool allow, std::vector<std::string> names) {
        return vxtest::custom("RestrictNetworkInterfaces", "(bas)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'r', "bas"), 0);
                ASSERT_GE(vx_bus_message_append(m, "b", static_cast<int>(allow)), 0);
                // The array sits inside the struct, so two containers are open from here on. They
                // are closed from the inside out: the first close below ends the array, the second
                // the struct.
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "s"), 0);
                for (const std::string &n : names)
                        ASSERT_GE(vx_bus_message_append(m, "s", n.c_str()), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// source and nfproto are plain integers and not enums, so that a row can also carry a value
// outside the known ones, such as protocol 99.
struct NftEntry {
        int32_t source, nfproto;
        std::string table, set;
};
// Entries are given as (source, protocol, table, set). {NFT_SET_SOURCE_USER, NFPROTO_IPV4,
// "filter", "users"} comes out in the unit's file as "user:ip:filter:users".
Prop nft_sets(std::vector<NftEntry> l) {
        return vxtest::custom("NFTSet", "a(iiss)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(iiss)"), 0);
                for (const NftEntry &e : l)
                        ASSERT_GE(
                                vx_bus_message_append(m, "(iiss)", e.source, e.nfproto, e.table.c_str(), e.set.c_str()),
                                0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// The IPv6 address ::1 in network byte order. With prefix length 128 it is written as "::1/128".
const std::vector<uint8_t> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A per-device list: path and the values of each entry, in list order.
template <class T, class F>
std::string entries(const T *head, F value) {
        std::string s;
        // Works for a list whose elements have next and path members; value turns the remaining
        // fields into text. An empty list gives an empty string. The order of the list is part of
        // the result, so an entry that moved makes a comparison fail.
        for (const T *e = head; e; e = e->next)
                s += std::string(e->path) + " " + value(e) + ";";
        return s;
}

// Adds the cgroup dispatcher to the shared SettingsMachine. Each test builds its own, so no unit,
// file or setting is carried from one test to another.
struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("cgroup-bus-set") {}

        // One property through the dispatcher: its result, and on failure the error's text.
        static int set(Unit *u, const Prop &p, UnitWriteFlags flags = UNIT_RUNTIME, std::string *err = nullptr) {
                // set_one() wants a setter that takes only name, message, flags and error, so the
                // lambda supplies the unit and its context. With the default UNIT_RUNTIME a call
                // applies the value; with UnitWriteFlags(0) the same call only checks it.
                return set_one(
                        [u](const char *name, vx_bus_message *m, UnitWriteFlags f, vx_bus_error *e) {
                                return bus_cgroup_set_property(u, unit_get_cgroup_context(u), name, m, f, e);
                        },
                        p, flags, err);
        }
};

// A call that must succeed. The lines leave out the section header, which the loops add where it
// is due. The check is optional and sees the context right after the call, before the next row
// changes it.
struct Written {
        Prop prop;
        std::string lines; // what the call appends to the file
        std::function<void(const CGroupContext *)> check = nullptr;
};

// In order on one unit being created: each call appends exactly its lines, and stores what it should.
TEST(CGroupSetProperties, LinesAndStoredValues) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        // Points into the live unit, so each check reads the values as they are after its row, not
        // a copy from the start.
        const CGroupContext *c = unit_get_cgroup_context(u);
        // The scaled memory limits are fractions of the machine's memory, so the expected value is
        // taken from the machine the test runs on. A scale counts in parts of UINT32_MAX: the full
        // value gives all memory, 1073741824 about a quarter of it, written as 25.00%.
        const uint64_t all = physical_memory();
        // The rows build on each other and can't be moved freely. The markers string gains a digit
        // at MemoryMin, at StartupMemoryMax and at DefaultMemoryLowScale, and keeps the earlier
        // ones. DisableControllers adds to what is set: after {"io"}, the call with {"cpu"} writes
        // "cpu io".
        const std::vector<Written> rows = {
                {boolean("CPUAccounting", true), "CPUAccounting=yes\n"},
                {u64("CPUWeight", 0), "CPUWeight=idle\n", [](auto *x) { EXPECT_EQ(x->cpu_weight, 0u); }},
                {u64("CPUWeight", 10000), "CPUWeight=10000\n"},
                {u64("StartupCPUWeight", UINT64_MAX), "StartupCPUWeight=\n"},
                {u64("CPUShares", 262144), "CPUShares=262144\n"},
                {u64("IOWeight", 1), "IOWeight=1\n"},
                {u64("BlockIOWeight", 1000), "BlockIOWeight=1000\n"},
                {u64("MemoryMin", 0), "MemoryMin=0\n", [](auto *x) { EXPECT_EQ(markers(x), "0001000000"); }},
                {u64("MemoryMax", UINT64_MAX), "MemoryMax=infinity\n"},
                {u64("StartupMemoryMax", 4096), "StartupMemoryMax=4096\n",
                 [](auto *x) { EXPECT_EQ(markers(x), "0001000100"); }},
                {u32("MemoryMaxScale", UINT32_MAX), "MemoryMax=100.00%\n",
                 [=](auto *x) { EXPECT_EQ(x->memory_max, all); }},
                {u32("MemoryMaxScale", 1073741824), "MemoryMax=25.00%\n"},
                {u32("DefaultMemoryLowScale", 0), "DefaultMemoryLow=0.00%\n",
                 [](auto *x) { EXPECT_EQ(markers(x), "0101000100"); }},
                {u64("TasksMax", 100), "TasksMax=100\n"},
                {u32("TasksMaxScale", 2147483647), "TasksMax=50.0%\n",
                 [](auto *x) {
                         // A scaled task limit is stored as a fraction, a value and the scale it
                         // is measured against, not as a number of tasks. 2147483647 out of
                         // 4294967295 is just under one half and is written as 50.0%.
                         EXPECT_EQ(x->tasks_max.value, 2147483647u);
                         EXPECT_EQ(x->tasks_max.scale, UINT32_MAX);
                 }},
                {u64("CPUQuotaPerSecUSec", 250000), "CPUQuota=25.00%\n"},
                {u64("CPUQuotaPerSecUSec", UINT64_MAX), "CPUQuota=\n"},
                {u64("CPUQuotaPeriodUSec", 10000), "CPUQuotaPeriodSec=10ms\n"},
                {str("DevicePolicy", "closed"), "DevicePolicy=closed\n"},
                {boolean("IPAccounting", false), "IPAccounting=no\n"},
                {str("ManagedOOMSwap", "kill"), "ManagedOOMSwap=kill\n"},
                {u32("ManagedOOMMemoryPressureLimit", 1073741824), "ManagedOOMMemoryPressureLimit=25.00%\n"},
                {u64("ManagedOOMMemoryPressureDurationUSec", 30 * USEC_PER_SEC),
                 "ManagedOOMMemoryPressureDurationSec=30s\n",
                 [](auto *x) { EXPECT_EQ(x->memory_pressure_threshold_usec, 200 * USEC_PER_MSEC); }},
                {str("ManagedOOMPreference", "avoid"), "ManagedOOMPreference=avoid\n"},
                {boolean("Delegate", true), "Delegate=yes\n"},
                {strv("DelegateControllers", {}), "Delegate=\n",
                 [](auto *x) {
                         // The line written is a bare "Delegate=", yet delegation is on after the
                         // call: the empty list clears the controllers only.
                         EXPECT_TRUE(x->delegate);
                         EXPECT_EQ(x->delegate_controllers, 0u);
                 }},
                {str("DelegateSubgroup", "sub"), "DelegateSubgroup=sub\n"},
                {strv("DisableControllers", {"io"}), "DisableControllers=io\n"},
                {strv("DisableControllers", {"cpu"}), "DisableControllers=cpu io\n"},
                {str("MemoryPressureWatch", "true"), "MemoryPressureWatch=yes\n"},
                {str("MemoryPressureWatch", ""), "MemoryPressureWatch=\n"},
                {u64("MemoryPressureThresholdUSec", 5 * USEC_PER_SEC), "MemoryPressureThresholdSec=5s\n",
                 [](auto *x) { EXPECT_EQ(x->moom_mem_pressure_duration_usec, 30 * USEC_PER_SEC); }},
                {boolean("CoredumpReceive", true), "CoredumpReceive=yes\n"},
        };
        for (const Written &w : rows) {
                SCOPED_TRACE(w.prop.name + " → " + w.lines);
                // Read again for each row, since the file grows with each call and only the new
                // part is to be compared.
                std::string before = Machine::transient_file(u);
                // Fatal on failure, because the rows that follow count on the state this one
                // leaves.
                ASSERT_EQ(Machine::set(u, w.prop), 1);
                std::string after = Machine::transient_file(u);
                // The old text must still be there as a prefix: a call may append to the file but
                // not rewrite it. This also guards substr() below, which throws when the file has
                // become shorter than before.
                ASSERT_EQ(after.compare(0, before.size(), before), 0);
                // The lines go into the type's own section, whose header comes with the first.
                std::string header = before.find("[Service]\n") == std::string::npos ? "[Service]\n" : "";
                // The row that adds the header expects it in front of its own lines,
                // "[Service]\nCPUAccounting=yes\n" for the first one; a later row expects its
                // lines alone.
                EXPECT_EQ(after.substr(before.size()), header + w.lines);
                // Some checks look at a neighbour of the setting written. Setting the managed OOM
                // duration to 30s must leave memory_pressure_threshold_usec at 200ms, and setting
                // that threshold to 5s must leave the duration at 30s, so the two can't be mixed
                // up.
                if (w.check)
                        w.check(c);
        }
}

// A call that must fail, used for single values and for lists. The return code is -EINVAL for
// every row, so the text is what tells which of the setter's tests refused the value.
struct Refused {
        Prop prop;
        std::string text; // "" for -EINVAL without a text
};

// A refused value changes nothing, raises no marker and gives the same error in both kinds of call.
TEST(CGroupSetProperties, RefusalsAreTheSameWhenCheckingAndApplying) {
        Machine t;
        Unit *u = t.creating("box.service");
        // A second unit of another type, for the refusals that depend on the type and not on the
        // value.
        Unit *sock = t.creating("box.socket");
        ASSERT_NE(u, nullptr);
        ASSERT_NE(sock, nullptr);
        // The wording many range errors share. The name is that of the property as sent, so a
        // scaled one is reported as "MemoryMaxScale" and not under the directive it would write.
        auto range = [](const char *n) { return std::string("Value specified in ") + n + " is out of range"; };
        // Many values lie just outside a limit whose inner side is taken elsewhere in these tests:
        // CPUWeight takes 10000 and refuses 10001, CPUShares takes 2 and 262144 and refuses 1.
        // UINT32_MAX is refused for TasksMaxScale, though MemoryMaxScale takes it as 100%. The
        // duration of 999999 microseconds is one short of a second, and the message cuts it down
        // to 999ms.
        const std::vector<Refused> rows = {
                {u64("CPUWeight", 10001), range("CPUWeight")},
                {u64("CPUShares", 1), range("CPUShares")},
                {u64("StartupCPUShares", 262145), range("StartupCPUShares")},
                {u64("IOWeight", 0), range("IOWeight")},
                {u64("BlockIOWeight", 9), range("BlockIOWeight")},
                {u64("BlockIOWeight", 1001), range("BlockIOWeight")},
                {u64("MemoryMax", 0), range("MemoryMax")},
                {u64("StartupMemoryHigh", 0), range("StartupMemoryHigh")},
                {u32("MemoryMaxScale", 0), range("MemoryMaxScale")},
                {u64("TasksMax", 0), range("TasksMax")},
                {u32("TasksMaxScale", 0), range("TasksMaxScale")},
                {u32("TasksMaxScale", UINT32_MAX), range("TasksMaxScale")},
                {u64("CPUQuotaPerSecUSec", 0), "CPUQuotaPerSecUSec= value out of range"},
                {u64("ManagedOOMMemoryPressureDurationUSec", 999999),
                 "ManagedOOMMemoryPressureDurationUSec= must be at least 1s, got 999ms"},
                {str("DevicePolicy", "open"), ""},
                {str("ManagedOOMSwap", "stop"), ""},
                {str("ManagedOOMPreference", "prefer"), ""},
                {str("MemoryPressureWatch", "often"), ""},
                {str("DelegateSubgroup", "a/b"), "Invalid control group name: a/b"},
                {strv("DelegateControllers", {"cpu", "gpu"}), "Unknown cgroup controller 'gpu'"},
                {strv("DisableControllers", {"gpu"}), "Unknown cgroup controller 'gpu'"},
        };
        const CGroupContext *c = unit_get_cgroup_context(u);
        // Taken once, before the first row, and compared after the last. A row that changes
        // something does not fail on the spot but in the comparisons after the loop.
        std::string file = Machine::transient_file(u), state = dump(u);
        for (const Refused &row : rows) {
                SCOPED_TRACE(row.prop.name);
                // Flags of 0 make a checking call, UNIT_RUNTIME an applying one. The checking call
                // comes first, on a unit that no applying call for this row has touched.
                for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                        // New for each call, so that the text of an earlier refusal can't stand in
                        // for one that is missing.
                        std::string err;
                        EXPECT_EQ(Machine::set(u, row.prop, flags, &err), -EINVAL);
                        // For rows with an empty text this asks that the refusal brings no
                        // message, only the error code.
                        EXPECT_EQ(err, row.text);
                }
        }
        EXPECT_EQ(Machine::transient_file(u), file);
        EXPECT_EQ(dump(u), state);
        // All ten flags are still down. StartupMemoryHigh with 0 is a row that would show here as
        // a 1 in the seventh place if its flag were raised before the range check.
        EXPECT_EQ(markers(c), "0000000000");

        // A socket has neither managed OOM nor delegation.
        for (const auto &[p, text] : std::vector<std::pair<Prop, std::string>>{
                     {str("ManagedOOMSwap", "kill"), "Cannot set ManagedOOMSwap for this unit type"},
                     {u32("ManagedOOMMemoryPressureLimit", 1),
                      "Cannot set ManagedOOMMemoryPressureLimit for this unit type"},
                     {boolean("Delegate", true), "Delegation not available for unit type"},
                     {boolean("CoredumpReceive", true), "Delegation not available for unit type"}}) {
                // box.service takes these same settings in the first test, so it is the unit type
                // that refuses them here.
                std::string err;
                EXPECT_EQ(Machine::set(sock, p, UNIT_RUNTIME, &err), -EINVAL) << p.name;
                EXPECT_EQ(err, text);
        }
}

// A checking call takes every value and changes nothing: settings, markers, invalidation, lines.
TEST(CGroupSetProperties, CheckingCallsChangeNothing) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        // The invalidation mask and the clamping warning live in the runtime and not in the
        // context. It is set up here so that there is something to compare after the calls.
        CGroupRuntime *crt = unit_setup_cgroup_runtime(u);
        ASSERT_NE(crt, nullptr);
        // Starts with no controller marked, so a bit found at the end can only come from the calls
        // below.
        crt->cgroup_invalidated_mask = static_cast<CGroupMask>(0);
        // Set to true because an applying call clears it: from false, a checking call that cleared
        // it by mistake would go unnoticed.
        crt->warned_clamping_cpu_quota_period = true;
        const CGroupContext *c = unit_get_cgroup_context(u);
        std::string file = Machine::transient_file(u), state = dump(u);
        // The list has a property for each of the ten flags in markers(), so a flag raised by a
        // checking call shows as a 1 in its place. It also goes through the list settings, empty
        // arrays included, where a reset would be the change to look for.
        for (const Prop &p : {boolean("MemoryAccounting", true),
                              u64("CPUWeight", 0),
                              u64("MemoryMin", 4096),
                              u64("MemoryLow", 1),
                              u64("StartupMemoryLow", 1),
                              u64("DefaultMemoryMin", 1),
                              u64("DefaultMemoryLow", 1),
                              u64("DefaultStartupMemoryLow", 1),
                              u64("StartupMemoryHigh", 1),
                              u64("StartupMemoryMax", 1),
                              u64("StartupMemorySwapMax", 1),
                              u64("StartupMemoryZSwapMax", 1),
                              u32("MemoryMinScale", 5),
                              u64("MemoryMax", 1 << 20),
                              u64("TasksMax", 5),
                              u32("TasksMaxScale", 5),
                              u64("CPUQuotaPerSecUSec", 1),
                              u64("CPUQuotaPeriodUSec", 1),
                              str("DevicePolicy", "strict"),
                              str("ManagedOOMSwap", "kill"),
                              str("ManagedOOMPreference", "omit"),
                              boolean("Delegate", true),
                              strv("DisableControllers", {"cpu"}),
                              str("MemoryPressureWatch", "skip"),
                              boolean("CoredumpReceive", true),
                              devices("IOReadBandwidthMax", {{"/dev/sda", 1}}),
                              devices("IODeviceWeight", {}),
                              string_pairs("DeviceAllow", {{"/dev/null", ""}}),
                              addresses("IPAddressDeny", {}),
                              addresses("IPAddressAllow", {{AF_INET, {10, 0, 0, 0}, 8}}),
                              socket_binds("SocketBindAllow", {{0, 0, 0, 0}}),
                              interfaces(true, {"eth0"}),
                              nft_sets({{NFT_SET_SOURCE_CGROUP, NFPROTO_INET, "t", "s"}}),
                              vxtest::bytes("AllowedCPUs", {1}),
                              strv("IPIngressFilterPath", {"/sys/fs/bpf/x"}),
                              string_pairs("BPFProgram", {{"egress", "/sys/fs/bpf/p"}})})
                EXPECT_EQ(Machine::set(u, p, UnitWriteFlags(0)), 1) << p.name;
        // The file comes first: a checking call must write no line, not even the reset line of a
        // list or a new section header.
        EXPECT_EQ(Machine::transient_file(u), file);
        EXPECT_EQ(dump(u), state);
        EXPECT_EQ(markers(c), "0000000000");
        // Compared on its own, since the mask belongs to the runtime and not to the settings.
        EXPECT_EQ(crt->cgroup_invalidated_mask, 0u);
        EXPECT_TRUE(crt->warned_clamping_cpu_quota_period);

        // A real call marks the controllers and lets the clamping warning be given again.
        ASSERT_EQ(Machine::set(u, u64("CPUQuotaPerSecUSec", 1)), 1);
        // The property and value are the same as in the checking calls above, so the flags alone
        // make the difference. Just the CPU bit is tested; other bits in the mask would not matter
        // here.
        EXPECT_TRUE(crt->cgroup_invalidated_mask & CGROUP_MASK_CPU);
        EXPECT_FALSE(crt->warned_clamping_cpu_quota_period);
}

// Settings of creation time are not this setter's on a unit that exists; DisableControllers always is.
TEST(CGroupSetProperties, CreationTimeNamesOnALoadedUnit) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        // Loading is what ends the creation of a unit: once the queue has been dispatched,
        // unit_is_being_created() is false for it.
        unit_add_to_load_queue(u);
        manager_dispatch_load_queue(t.m);
        // The rest of the test rests on this. On a unit still being created, Delegate and the
        // settings like it are handled and would return 1.
        ASSERT_FALSE(unit_is_being_created(u));
        // The answer 0 means "not handled" and is neither success nor an error. NoSuchSetting gets
        // the same answer, so on a loaded unit the names of creation time look to the caller just
        // like unknown ones.
        for (const Prop &p : {boolean("Delegate", true), str("DelegateSubgroup", "x"), strv("DelegateControllers", {}),
                              str("MemoryPressureWatch", "yes"), u64("MemoryPressureThresholdUSec", 1),
                              boolean("CoredumpReceive", true), u64("NoSuchSetting", 1)})
                EXPECT_EQ(Machine::set(u, p), 0) << p.name;
        EXPECT_EQ(Machine::set(u, strv("DisableControllers", {"pids"})), 1);
        // An ordinary setting is still taken, which shows that the zeros above come from the names
        // and not from a unit that refuses every change.
        EXPECT_EQ(Machine::set(u, u64("CPUWeight", 5)), 1);
}

// The list settings on one unit being created: each call appends a reset line and the whole resulting
// list, and leaves the list as the call says.
TEST(CGroupSetProperties, ListLinesAndStoredValues) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        const CGroupContext *c = unit_get_cgroup_context(u);
        // The four limits of a device run together in array order, with "-" for one that is not
        // set (UINT64_MAX). "1000--7" is a first limit of 1000, set by IOReadBandwidthMax, two
        // unset ones, and a fourth of 7, set by IOWriteIOPSMax.
        auto limits = [](const CGroupIODeviceLimit *e) {
                std::string s;
                for (uint64_t l : e->limits)
                        s += l == UINT64_MAX ? "-" : std::to_string(l);
                return s;
        };
        // Earlier lines stay in the file, so the reset line is needed: without it the loader would
        // add the list to the entries already read and bring back removed ones. A device given
        // twice in one call keeps its first place and takes the later value: /dev/sda with 10 and
        // then 20 leaves one entry of 20, ahead of /dev/sdc.
        const std::vector<Written> rows = {
                {devices("IOReadBandwidthMax", {{"/dev/sda", 1000}, {"/dev/sdb", 5}}),
                 "IOReadBandwidthMax=\nIOReadBandwidthMax=/dev/sda 1000\nIOReadBandwidthMax=/dev/sdb 5\n"},
                // The entry of a device holds the limits of every kind.
                {devices("IOWriteIOPSMax", {{"/dev/sda", 7}}), "IOWriteIOPSMax=\nIOWriteIOPSMax=/dev/sda 7\n",
                 [&](auto *x) { EXPECT_EQ(entries(x->io_device_limits, limits), "/dev/sda 1000--7;/dev/sdb 5---;"); }},
                // An empty array resets its kind only; the entries stay.
                {devices("IOReadBandwidthMax", {}), "IOReadBandwidthMax=\n",
                 [&](auto *x) { EXPECT_EQ(entries(x->io_device_limits, limits), "/dev/sda ---7;/dev/sdb ----;"); }},
                {devices("IODeviceWeight", {{"/dev/sda", 10}, {"/dev/sdc", 1}, {"/dev/sda", 20}}),
                 "IODeviceWeight=\nIODeviceWeight=/dev/sda 20\nIODeviceWeight=/dev/sdc 1\n"},
                {devices("IODeviceWeight", {}), "IODeviceWeight=\n",
                 [](auto *x) { EXPECT_EQ(x->io_device_weights, nullptr); }},
                // The loader expands specifiers in device paths.
                {devices("IODeviceWeight", {{"/dev/disk/by-label/50%", 5}}),
                 "IODeviceWeight=\nIODeviceWeight=/dev/disk/by-label/50%% 5\n",
                 [](auto *x) { EXPECT_STREQ(x->io_device_weights->path, "/dev/disk/by-label/50%"); }},
                {devices("IODeviceWeight", {}), "IODeviceWeight=\n"},
                {devices("IODeviceLatencyTargetUSec", {{"/dev/sda", 1500}}),
                 "IODeviceLatencyTargetSec=\nIODeviceLatencyTargetSec=/dev/sda 1.500ms\n"},
                {devices("BlockIODeviceWeight", {{"/dev/sda", 10}}),
                 "BlockIODeviceWeight=\nBlockIODeviceWeight=/dev/sda 10\n"},
                {devices("BlockIOReadBandwidth", {{"/dev/sda", 100}}),
                 "BlockIOReadBandwidth=\nBlockIOReadBandwidth=/dev/sda 100\n"},
                {devices("BlockIOWriteBandwidth", {{"/dev/sdb", 200}}),
                 "BlockIOWriteBandwidth=\nBlockIOWriteBandwidth=/dev/sdb 200\n"},
                // New devices go first in the list, and are written last: the loader puts each line's
                // entry first.
                {string_pairs("DeviceAllow", {{"/dev/null", ""}, {"char-pts", "rw"}}),
                 "DeviceAllow=\nDeviceAllow=/dev/null rwm\nDeviceAllow=char-pts rw\n",
                 [](auto *x) { EXPECT_STREQ(x->device_allow->path, "char-pts"); }},
                {string_pairs("DeviceAllow", {{"/dev/null", "r"}}),
                 "DeviceAllow=\nDeviceAllow=/dev/null r\nDeviceAllow=char-pts rw\n"},
                {addresses("IPAddressAllow", {{AF_INET6, kLoopback6, 128}, {AF_INET, {10, 1, 2, 3}, 8}}),
                 "IPAddressAllow=\nIPAddressAllow=10.0.0.0/8\nIPAddressAllow=::1/128\n",
                 [](auto *x) { EXPECT_FALSE(x->ip_address_allow_reduced); }},
                {addresses("IPAddressAllow", {{AF_INET, {192, 168, 0, 1}, 32}}),
                 "IPAddressAllow=\nIPAddressAllow=10.0.0.0/8\nIPAddressAllow=192.168.0.1/32\n"
                 "IPAddressAllow=::1/128\n"},
                {addresses("IPAddressDeny", {}), "IPAddressDeny=\n",
                 [](auto *x) {
                         // An emptied address list is marked as reduced. The row that only added
                         // addresses to the allow list left the matching flag there false.
                         EXPECT_TRUE(x->ip_address_deny_reduced);
                         EXPECT_TRUE(set_isempty(x->ip_address_deny));
                 }},
                {socket_binds("SocketBindAllow", {{AF_INET6, IPPROTO_UDP, 0, 0}}),
                 "SocketBindAllow=\nSocketBindAllow=ipv6:udp:any\n"},
                // New rules go first, and are written last.
                {socket_binds("SocketBindAllow", {{0, IPPROTO_TCP, 10, 8000}}),
                 "SocketBindAllow=\nSocketBindAllow=ipv6:udp:any\nSocketBindAllow=tcp:8000-8009\n",
                 [](auto *x) { EXPECT_EQ(x->socket_bind_allow->ip_protocol, IPPROTO_TCP); }},
                {socket_binds("SocketBindAllow", {}), "SocketBindAllow=\n",
                 [](auto *x) { EXPECT_EQ(x->socket_bind_allow, nullptr); }},
                {interfaces(true, {"eth0"}), "RestrictNetworkInterfaces=\nRestrictNetworkInterfaces=eth0\n",
                 [](auto *x) { EXPECT_TRUE(x->restrict_network_interfaces_is_allow_list); }},
                // The opposite flag takes the name out again: nothing is left to write.
                {interfaces(false, {"eth0"}), "RestrictNetworkInterfaces=\n",
                 [](auto *x) { EXPECT_TRUE(set_isempty(x->restrict_network_interfaces)); }},
                {interfaces(false, {}), "RestrictNetworkInterfaces=\n",
                 [](auto *x) { EXPECT_FALSE(x->restrict_network_interfaces_is_allow_list); }},
                // An invalid name is skipped, and so kept out of the file.
                {interfaces(false, {"wlan0", "bad\n[Service]", "eth1"}),
                 "RestrictNetworkInterfaces=\nRestrictNetworkInterfaces=~eth1 wlan0\n",
                 [](auto *x) {
                         // A deny list, which the written line shows by the "~" in front of the
                         // names.
                         EXPECT_FALSE(x->restrict_network_interfaces_is_allow_list);
                         // Two of the three names are stored, wlan0 and eth1. The third holds a
                         // newline, which in the file would end the line and start a section of
                         // its own.
                         EXPECT_EQ(set_size(x->restrict_network_interfaces), 2u);
                 }},
                // Names join the set's in byte order, whatever order the set keeps them in.
                {interfaces(false, {"veth9", "br0", "lo", "Dummy3", "eth10"}),
                 "RestrictNetworkInterfaces=\nRestrictNetworkInterfaces=~Dummy3 br0 eth1 eth10 lo veth9 wlan0\n"},
                {nft_sets({{NFT_SET_SOURCE_CGROUP, NFPROTO_INET, "filter", "units"}}),
                 "NFTSet=\nNFTSet=cgroup:inet:filter:units\n"},
                {nft_sets({{NFT_SET_SOURCE_USER, NFPROTO_IPV4, "filter", "users"}}),
                 "NFTSet=\nNFTSet=cgroup:inet:filter:units\nNFTSet=user:ip:filter:users\n"},
                {nft_sets({}), "NFTSet=\n", [](auto *x) { EXPECT_EQ(x->nft_set_context.n_sets, 0u); }},
                {vxtest::bytes("AllowedCPUs", {0x0f}), "AllowedCPUs=\nAllowedCPUs=0-3\n",
                 [](auto *x) {
                         // Each bit of the byte array is one index, lowest bit first: 0x0f gives
                         // 0-3. The bytes go upwards as well, so in the next row 0x05 gives 0 and
                         // 2, and 0x01 in the second byte gives 8. The range string is allocated
                         // for the caller, and OwnedStr frees it.
                         OwnedStr s{cpu_set_to_range_string(&x->cpuset_cpus)};
                         EXPECT_STREQ(s.get(), "0-3");
                 }},
                {vxtest::bytes("StartupAllowedMemoryNodes", {0x05, 0x01}),
                 "StartupAllowedMemoryNodes=\nStartupAllowedMemoryNodes=0 2 8\n"},
                {vxtest::bytes("AllowedMemoryNodes", {}), "AllowedMemoryNodes=\nAllowedMemoryNodes=\n"},
                {strv("IPIngressFilterPath", {"/sys/fs/bpf/in", "/sys/fs/bpf/in2", "/sys/fs/bpf/in"}),
                 "IPIngressFilterPath=\nIPIngressFilterPath=/sys/fs/bpf/in\nIPIngressFilterPath=/sys/fs/bpf/in2\n"},
                {strv("IPEgressFilterPath", {}), "IPEgressFilterPath=\n"},
                {string_pairs("BPFProgram", {{"egress", "/sys/fs/bpf/p"}, {"sock_create", "/sys/fs/bpf/q"}}),
                 "BPFProgram=\nBPFProgram=egress:/sys/fs/bpf/p\nBPFProgram=sock_create:/sys/fs/bpf/q\n"},
        };
        // The same procedure as for the single values: read the file, make the call, and compare
        // only what was added.
        for (const Written &w : rows) {
                SCOPED_TRACE(w.prop.name + " → " + w.lines);
                std::string before = Machine::transient_file(u);
                // Must succeed before going on, because the next rows expect the list as this call
                // leaves it.
                ASSERT_EQ(Machine::set(u, w.prop), 1);
                std::string after = Machine::transient_file(u);
                // Even a call that empties a list only adds to the file: the reset is one more
                // line, and the lines it overrides stay above it.
                ASSERT_EQ(after.compare(0, before.size(), before), 0);
                std::string header = before.find("[Service]\n") == std::string::npos ? "[Service]\n" : "";
                EXPECT_EQ(after.substr(before.size()), header + w.lines);
                if (w.check)
                        w.check(c);
        }
        // One entry per device holds both directions, and the one not set stays at UINT64_MAX,
        // which prints as 18446744073709551615. The rows gave /dev/sda only a read limit and
        // /dev/sdb only a write limit, so neither call may fill in the other direction.
        EXPECT_EQ(entries(c->blockio_device_bandwidths,
                          [](auto *e) { return std::to_string(e->rbps) + "/" + std::to_string(e->wbps); }),
                  "/dev/sda 100/18446744073709551615;/dev/sdb 18446744073709551615/200;");
}

// A refused list changes nothing and gives the same error in both kinds of call.
TEST(CGroupSetProperties, ListRefusals) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        // Ranges are judged by their end: ten ports from 65530 would reach 65539. Prefix 33 is
        // more than the 32 bits of an IPv4 address. The literals with a control character are
        // split in two because a hex escape takes in all hex digits after it, and "\x01b" would be
        // a single character. The NFT set name with a newline comes back escaped in the message,
        // so the error stays on one line.
        const std::vector<Refused> rows = {
                {devices("IODeviceWeight", {{"/dev/sda", 0}}), "IODeviceWeight= value out of range"},
                {devices("IODeviceWeight", {{"/dev/sda", 10001}}), "IODeviceWeight= value out of range"},
                {devices("BlockIODeviceWeight", {{"/dev/sda", 5}}), "BlockIODeviceWeight= out of range"},
                // A limit the loader would not take back.
                {devices("IOWriteIOPSMax", {{"/dev/sda", 0}}), "IOWriteIOPSMax= value out of range"},
                {devices("BlockIOWriteBandwidth", {{"/dev/sda", 0}}), "BlockIOWriteBandwidth= value out of range"},
                {devices("IOReadBandwidthMax", {{"/dev//sda", 1}}),
                 "Path '/dev//sda' specified in IOReadBandwidthMax= is not normalized."},
                // The path check comes before the value check.
                {devices("IODeviceWeight", {{"/dev/./sda", 0}}),
                 "Path '/dev/./sda' specified in IODeviceWeight= is not normalized."},
                // What would end the value, or the line, in the drop-in.
                {devices("IODeviceWeight", {{"/dev/sda 5\nIODeviceWeight=/dev/sdb", 10}}),
                 "Device path specified in IODeviceWeight= may not contain blanks or control characters."},
                {devices("BlockIOReadBandwidth", {{"/dev/my disk", 10}}),
                 "Device path specified in BlockIOReadBandwidth= may not contain blanks or control characters."},
                {string_pairs("DeviceAllow", {{"char-pts", "x"}}), "DeviceAllow= requires combination of rwm flags"},
                {string_pairs("DeviceAllow", {{"/dev/my disk", "r"}}), "DeviceAllow= requires device node or pattern"},
                {string_pairs("DeviceAllow", {{"dev/null", "r"}}), "DeviceAllow= requires device node or pattern"},
                // Any control character, as the other lists refuse them.
                {string_pairs("DeviceAllow", {{"char-a\x01"
                                               "b",
                                               "r"}}),
                 "DeviceAllow= requires device node or pattern"},
                {string_pairs("DeviceAllow", {{"block-a\x7f"
                                               "b",
                                               "r"}}),
                 "DeviceAllow= requires device node or pattern"},
                {addresses("IPAddressAllow", {{AF_INET, kLoopback6, 8}}),
                 "IP address has wrong size for family (AF_INET, expected 4, got 16)"},
                {addresses("IPAddressAllow", {{AF_INET, {10, 0, 0, 1}, 33}}),
                 "Prefix length 33 too large for address family AF_INET."},
                {addresses("IPAddressDeny", {{AF_UNIX, {10, 0, 0, 1}, 8}}),
                 "IPAddressDeny= expects IPv4 or IPv6 addresses only."},
                {socket_binds("SocketBindAllow", {{AF_INET, IPPROTO_TCP, 10, 65530}}),
                 "SocketBindAllow= expects maximum port value lesser than 65536."},
                {socket_binds("SocketBindDeny", {{AF_UNIX, 0, 0, 0}}),
                 "SocketBindDeny= expects INET or INET6 family, if specified."},
                {socket_binds("SocketBindDeny", {{AF_INET, IPPROTO_ICMP, 0, 0}}),
                 "SocketBindDeny= expects TCP or UDP protocol, if specified."},
                {socket_binds("SocketBindAllow", {{0, 0, 5, 0}}),
                 "SocketBindAllow= expects port range starting with positive value."},
                {nft_sets({{NFT_SET_SOURCE_ADDRESS, NFPROTO_INET, "t", "s"}}), "Invalid source 0."},
                {nft_sets({{NFT_SET_SOURCE_CGROUP, 99, "t", "s"}}), "Invalid protocol 99."},
                {nft_sets({{NFT_SET_SOURCE_CGROUP, NFPROTO_INET, "a b", "s"}}), "Invalid NFT table name a b."},
                {nft_sets({{NFT_SET_SOURCE_GROUP, NFPROTO_INET, "t", "x\ny"}}), "Invalid NFT set name x\\ny."},
                {strv("IPIngressFilterPath", {"sys/fs/bpf/in"}),
                 "IPIngressFilterPath= expects a normalized absolute path."},
                {strv("IPEgressFilterPath", {""}), "IPEgressFilterPath= expects a normalized absolute path."},
                {string_pairs("BPFProgram", {{"bogus", "/sys/fs/bpf/p"}}),
                 "BPFProgram expects a valid BPF attach type, got 'bogus'."},
                {string_pairs("BPFProgram", {{"egress", "/sys/fs//bpf"}}),
                 "BPFProgram= expects a normalized absolute path."},
        };
        // No list is set on the unit yet, so an entry left behind by a refused call would stand
        // out in the dump.
        std::string file = Machine::transient_file(u), state = dump(u);
        for (const Refused &row : rows) {
                // Several rows share a property name, so the expected text is added to tell them
                // apart in a failure.
                SCOPED_TRACE(row.prop.name + ": " + row.text);
                // Each row runs as a checking and as an applying call, so a test made in only one
                // of the two paths shows as a missing or different error.
                for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                        std::string err;
                        EXPECT_EQ(Machine::set(u, row.prop, flags, &err), -EINVAL);
                        EXPECT_EQ(err, row.text);
                }
        }
        // Nothing may reach the file, as a reset line written before the refusal would already
        // drop the list at the next load.
        EXPECT_EQ(Machine::transient_file(u), file);
        EXPECT_EQ(dump(u), state);
}

// On a unit that exists each call replaces the drop-in of its name: the drop-in holds the whole list, so
// after a reload the entries of earlier calls are still there.
TEST(CGroupSetProperties, ListDropInsHoldTheWholeList) {
        Machine t;
        // A unit with a file of its own is loaded from disk and not created over the bus, so its
        // settings go into drop-ins and not into the unit file. The command is there because a
        // service needs one to load.
        t.dir.file("control/box.service", "[Service]\nExecStart=/bin/true\n");
        Unit *u = nullptr;
        ASSERT_EQ(manager_load_unit(t.m, "box.service", nullptr, nullptr, &u), 0);
        // The setters below are meant to see a fully loaded unit, so a unit file that did not load
        // ends the test here.
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        const CGroupContext *c = unit_get_cgroup_context(u);
        // Each of the four settings is set twice with different entries. A drop-in that held only
        // what the last call sent would lack the entry of the first, and the comparisons below
        // would fail.
        for (const Prop &p : {devices("IODeviceWeight", {{"/dev/sda", 10}}),
                              devices("IODeviceWeight", {{"/dev/sdb", 20}}), interfaces(true, {"eth0", "eth1"}),
                              interfaces(false, {"eth0"}), nft_sets({{NFT_SET_SOURCE_CGROUP, NFPROTO_INET, "t", "a"}}),
                              nft_sets({{NFT_SET_SOURCE_GROUP, NFPROTO_IPV6, "t", "b"}}),
                              socket_binds("SocketBindDeny", {{AF_INET, IPPROTO_TCP, 1, 22}}),
                              socket_binds("SocketBindDeny", {{AF_INET6, 0, 0, 0}})})
                ASSERT_EQ(Machine::set(u, p, UNIT_PERSISTENT), 1) << p.name;
        auto drop_in = [&](const char *name) {
                // The file is named after the property, such as "50-IODeviceWeight.conf", so the
                // second call for a property writes to the same file as the first.
                std::string s = vxtest::read_file(t.dir / ("control/box.service.d/50-" + std::string(name) + ".conf"));
                // Drops whatever stands before the section header. Without a header find() returns
                // npos and substr() throws, so a file that is empty or could not be read can't
                // pass as a match.
                return s.substr(s.find("[Service]\n"));
        };
        // One reset line for the two calls together: the file was written anew with the merged
        // list and not extended.
        EXPECT_EQ(drop_in("IODeviceWeight"), "[Service]\nIODeviceWeight=\nIODeviceWeight=/dev/sda 10\n"
                                             "IODeviceWeight=/dev/sdb 20\n");
        EXPECT_EQ(drop_in("RestrictNetworkInterfaces"),
                  "[Service]\nRestrictNetworkInterfaces=\nRestrictNetworkInterfaces=eth1\n");
        // The second call had the opposite flag and so took eth0 out of the allow list without
        // turning it into a deny list. eth1 is left, in the drop-in and in the stored set alike.
        EXPECT_EQ(set_size(c->restrict_network_interfaces), 1u);
        EXPECT_EQ(drop_in("NFTSet"), "[Service]\nNFTSet=\nNFTSet=cgroup:inet:t:a\nNFTSet=group:ip6:t:b\n");
        // A count of 1 is written as the single port 22 and not as a range. The second rule has
        // neither protocol nor port and becomes "ipv6:any".
        EXPECT_EQ(drop_in("SocketBindDeny"),
                  "[Service]\nSocketBindDeny=\nSocketBindDeny=ipv4:tcp:22\nSocketBindDeny=ipv6:any\n");
}

// What is written reads back into the same settings.
TEST(CGroupSetProperties, RoundTripThroughAReload) {
        // The whole body is a lambda run in the sandbox, so a failing ASSERT_* in it leaves the
        // lambda and not the test function around it.
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.service");
                ASSERT_NE(u, nullptr);
                // The settings whose directives the loader reads so far.
                for (const Prop &p :
                     {boolean("CPUAccounting", true), u64("CPUWeight", 0), u64("StartupCPUWeight", 300),
                      u64("CPUShares", 2), u64("IOWeight", 50), u64("StartupBlockIOWeight", 10),
                      boolean("MemoryZSwapWriteback", false), u64("CPUQuotaPeriodUSec", 20000),
                      str("DevicePolicy", "strict"), boolean("IPAccounting", true), boolean("TasksAccounting", true),
                      str("ManagedOOMPreference", "omit"), str("MemoryPressureWatch", "auto"),
                      u64("MemoryPressureThresholdUSec", 3 * USEC_PER_SEC),
                      addresses("IPAddressAllow", {{AF_INET, {10, 0, 0, 0}, 8}, {AF_INET6, kLoopback6, 128}}),
                      addresses("IPAddressAllow", {{AF_INET, {192, 168, 1, 0}, 24}}),
                      addresses("IPAddressDeny", {{AF_INET, {0, 0, 0, 0}, 0}})})
                        ASSERT_EQ(Machine::set(u, p), 1) << p.name;
                // A service needs a command to load.
                Prop start{"ExecStart", [](vx_bus_message *m) {
                                   // An array with one command: the path /bin/true, an argument
                                   // array with the one string "true", and a false flag. Both
                                   // numbers 1 are element counts that the variadic call needs
                                   // ahead of the elements.
                                   ASSERT_GE(vx_bus_message_append(m, "v", "a(sasb)", 1, "/bin/true", 1, "true", 0), 0);
                           }};
                OwnedBusMessage msg = value_of(start);
                // Calls the setter for commands directly, because Machine::set() only reaches the
                // cgroup properties. The command goes into the same transient file, so the reload
                // finds it there along with the settings.
                ASSERT_EQ(bus_set_transient_exec_command(u, "ExecStart", &SERVICE(u)->exec_command[SERVICE_EXEC_START],
                                                         msg.get(), UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE),
                                                         nullptr),
                          1);
                // The unit is loaded once before the state is taken, so both sides of the
                // comparison come from a loaded unit.
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(t.m);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);
                auto state = [](Unit *x) {
                        const CGroupContext *c = unit_get_cgroup_context(x);
                        // One function makes the text for both sides, and the address lines in it
                        // are sorted. A different hash order after the reload therefore does not
                        // count as a difference.
                        return dump_for_comparison(x) + std::to_string(c->coredump_receive);
                };
                // Kept as text, and the unit is looked up again by name after the reload, so
                // nothing here uses u once the manager has read its units anew.
                std::string before = state(u);
                // The objective is set by hand around the direct call to manager_reload() and put
                // back to MANAGER_OK afterwards.
                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                Unit *v = manager_get_unit(t.m, "box.service");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                // The file is printed on failure: it shows whether a line was written wrongly or a
                // correct one was read back differently.
                EXPECT_EQ(state(v), before) << Machine::transient_file(v);
        });
}

// The list settings read back after a reload as they were stored. A directive the loader has no parser for
// yet is left out.
TEST(CGroupSetProperties, ListsRoundTripThroughAReload) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.service");
                ASSERT_NE(u, nullptr);
                // The directive is given next to the property because the names can differ:
                // IODeviceLatencyTargetUSec is written as IODeviceLatencyTargetSec. The rows run
                // in order and some undo earlier ones: interfaces(true, {"eth0"}) takes eth0 out
                // of the deny list and leaves wlan0. The paths with "%" only survive the reload if
                // they are written with "%%".
                const std::vector<std::pair<const char *, Prop>> rows = {
                        {"IOReadBandwidthMax", devices("IOReadBandwidthMax", {{"/dev/sda", 1000}, {"/dev/sdb", 5}})},
                        {"IOWriteIOPSMax", devices("IOWriteIOPSMax", {{"/dev/sda", 7}})},
                        {"IODeviceWeight", devices("IODeviceWeight", {{"/dev/sda", 10}, {"/dev/sdc%", 1}})},
                        {"IODeviceLatencyTargetSec", devices("IODeviceLatencyTargetUSec", {{"/dev/sda", 1500}})},
                        {"BlockIODeviceWeight", devices("BlockIODeviceWeight", {{"/dev/sda", 10}})},
                        // Both directions of one device, then the read one emptied: the write one stays.
                        {"BlockIOWriteBandwidth", devices("BlockIOWriteBandwidth", {{"/dev/sdb", 200}})},
                        {"BlockIOReadBandwidth", devices("BlockIOReadBandwidth", {{"/dev/sdb", 300}, {"/dev/sdc", 9}})},
                        {"BlockIOReadBandwidth", devices("BlockIOReadBandwidth", {})},
                        {"BlockIOReadBandwidth", devices("BlockIOReadBandwidth", {{"/dev/sdd", 400}})},
                        {"DeviceAllow", string_pairs("DeviceAllow", {{"/dev/null", ""}, {"char-pts", "rw"}})},
                        {"DeviceAllow",
                         string_pairs("DeviceAllow", {{"block-loop", "r"}, {"/dev/disk/by-label/50%", "w"}})},
                        {"IPAddressAllow", addresses("IPAddressAllow", {{AF_INET, {10, 0, 0, 0}, 8}})},
                        {"IPAddressDeny", addresses("IPAddressDeny", {{AF_INET6, kLoopback6, 128}})},
                        {"SocketBindAllow", socket_binds("SocketBindAllow", {{AF_INET6, IPPROTO_UDP, 0, 0}})},
                        {"SocketBindAllow", socket_binds("SocketBindAllow", {{0, IPPROTO_TCP, 10, 8000}})},
                        {"SocketBindDeny", socket_binds("SocketBindDeny", {{0, 0, 0, 0}})},
                        {"RestrictNetworkInterfaces", interfaces(false, {"eth0", "wlan0"})},
                        {"RestrictNetworkInterfaces", interfaces(true, {"eth0"})},
                        {"NFTSet", nft_sets({{NFT_SET_SOURCE_CGROUP, NFPROTO_INET, "filter", "units"}})},
                        {"NFTSet", nft_sets({{NFT_SET_SOURCE_USER, NFPROTO_IPV4, "filter", "users"}})},
                        {"AllowedCPUs", vxtest::bytes("AllowedCPUs", {0x0f})},
                        {"StartupAllowedMemoryNodes", vxtest::bytes("StartupAllowedMemoryNodes", {0x05})},
                        {"IPIngressFilterPath", strv("IPIngressFilterPath", {"/sys/fs/bpf/in", "/sys/fs/bpf/in2"})},
                        {"BPFProgram",
                         string_pairs("BPFProgram", {{"egress", "/sys/fs/bpf/p"}, {"ingress", "/sys/fs/bpf/q"}})},
                };
                std::string left_out;
                for (const auto &[key, p] : rows) {
                        // The lookup key is the section and the directive joined by a dot, such as
                        // "Service.NFTSet".
                        std::string directive = std::string("Service.") + key;
                        const ConfigPerfItem *item = load_fragment_gperf_lookup(directive.c_str(), directive.size());
                        // A directive that is unknown, or known without a parse function, would be
                        // lost in the reload. The states would then differ although the line was
                        // written correctly, so the property isn't set at all.
                        if (!item || !item->parse) {
                                left_out += std::string(" ") + key;
                                continue;
                        }
                        ASSERT_EQ(Machine::set(u, p), 1) << p.name;
                }
                // Printed even when the test passes, so that the output shows which lists this run
                // did not cover.
                if (!left_out.empty())
                        printf("No parser yet, left out:%s\n", left_out.c_str());
                Prop start{"ExecStart", [](vx_bus_message *m) {
                                   ASSERT_GE(vx_bus_message_append(m, "v", "a(sasb)", 1, "/bin/true", 1, "true", 0), 0);
                           }};
                OwnedBusMessage msg = value_of(start);
                // As in the test above, the service gets its command through the setter for
                // commands, written to the same transient file.
                ASSERT_EQ(bus_set_transient_exec_command(u, "ExecStart", &SERVICE(u)->exec_command[SERVICE_EXEC_START],
                                                         msg.get(), UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE),
                                                         nullptr),
                          1);
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(t.m);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);
                // Adds to the dump the stored values of lists that are to be compared entry by
                // entry. What is missing from this text can change in a reload without the test
                // noticing, so a new list setting needs its values here or in the dump.
                auto state = [](Unit *x) {
                        const CGroupContext *c = unit_get_cgroup_context(x);
                        std::string s = dump_for_comparison(x);
                        // Follows the list from its head, so the order of the entries is compared
                        // too. New device and socket rules go to the head, and a list written in
                        // the wrong direction would come back reversed.
                        for (const CGroupIODeviceLatency *l = c->io_device_latencies; l; l = l->next)
                                s += std::string(l->path) + " " + std::to_string(l->target_usec) + "\n";
                        for (char *p : strv_range(c->ip_filters_ingress))
                                s += std::string(p) + "\n";
                        for (const CGroupBPFForeignProgram *p = c->bpf_foreign_programs; p; p = p->next)
                                s += std::to_string(p->attach_type) + ":" + p->bpffs_path + "\n";
                        // The names sit in a hash set whose order can change with the reload, so
                        // they are collected and sorted before they go into the text.
                        std::vector<std::string> names;
                        for (const char *n : set_items<const char *>(c->restrict_network_interfaces))
                                names.emplace_back(n);
                        std::sort(names.begin(), names.end());
                        for (const std::string &n : names)
                                s += n + " ";
                        // The names alone don't tell an allow list from a deny list, so the flag
                        // is part of the state.
                        s += std::to_string(c->restrict_network_interfaces_is_allow_list) + "\n";
                        // This list is an array with a count and not a linked list, so it is
                        // walked by index, and with no sets it adds nothing.
                        for (size_t i = 0; i < c->nft_set_context.n_sets; i++)
                                s += std::string(c->nft_set_context.sets[i].table) + "/" +
                                     c->nft_set_context.sets[i].set + "\n";
                        return s;
                };
                // Taken after the unit was loaded and before the reload. From here on only the
                // text is needed.
                std::string before = state(u);
                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                // The reload builds its units anew from the files, so the unit is fetched by name,
                // and the settings it has now are the ones the loader read.
                Unit *v = manager_get_unit(t.m, "box.service");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                EXPECT_EQ(state(v), before) << Machine::transient_file(v);
        });
}

} // namespace
