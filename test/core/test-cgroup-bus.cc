// The resource-control settings on the bus as a client reads them: every member of the interface, the
// lists in their wire form, and the limits and masks that are left out or resolved.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "cgroup-bus.h"
#include "context-unit.h"
#include "cpu-set-util.h"
#include "dbus-broker.h"
#include "files.h"
#include "in-addr-prefix-util.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "set.h"
#include "temp-dir.h"

namespace {

// Checks what a bus client sees of one service's resource-control settings, from the stored record
// to the printed reply. The fixture builds a user-scope manager with that service and a private
// bus socket in a temporary directory, and keeps a pointer to the service's CGroupContext. A test
// may write settings straight into that context; get_all() then lets a client fetch the properties
// while the manager's event loop runs. The reply is plain text, searched for fragments. The
// runtime directory must be set before the socket is opened, since the client looks for the socket
// there.
constexpr char kService[] = "/org/freedesktop/vexmora1/unit/x_2eservice";

class CGroupBus : public ::testing::Test {
      protected:
        // The unit type and the directory are members, so they exist before SetUp() and outlive
        // the manager_free() in TearDown().
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::TempDir dir{"cgroup-bus"};
        Manager *m = nullptr;
        // Borrowed: it points into the unit that SetUp() adds, so settings are changed in place
        // and the next GetAll shows them.
        CGroupContext *c = nullptr;

        void SetUp() override {
                if (!vxtest::DbusBroker::available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
                // SIGALRM ends the process after 120 seconds if the client or the event loop
                // hangs. TearDown() cancels it, so the countdown does not run on into later tests.
                alarm(120);
                // The last argument replaces a value that is inherited or left by an earlier test;
                // nothing restores the variable afterwards.
                setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                // The name has to agree with kService: a dot is not allowed in a D-Bus object path
                // and is written there as _2e, from its hex code 0x2e.
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, "x.service");
                ASSERT_NE(u, nullptr);
                c = &u->cgroup;
                ASSERT_EQ(bus_init_private(m), 0);
        }
        // Googletest calls this even when SetUp() stopped at a failed ASSERT, so m can still be
        // null here.
        void TearDown() override {
                manager_free(m);
                alarm(0);
        }
        std::string get_all() {
                // The manager lives in this process and answers from its event loop, so the loop
                // has to run while the client waits for its reply. In the command, / binds tighter
                // than +, so the socket path is joined first and then appended to the text.
                return vxtest::run_while_serving(
                        m->event_loop,
                        vxtest::manager_bus_client("") + " unix:path=" + dir / "vexmora/private" + " " + kService +
                                " org.freedesktop.DBus.Properties GetAll s:org.freedesktop.vexmora1.Service");
        }
};

// The second argument is JSON text already, so a string value brings its own quotes:
// kv("DevicePolicy", "\"strict\"") gives "DevicePolicy": "strict". The single space after the
// colon must match the client's output.
std::string kv(const std::string &name, const std::string &json) {
        return "\"" + name + "\": " + json;
}

// Allocates a list entry with calloc(), so both links start out null and push() needs to set only
// the ones that change. Once pushed, the entry belongs to the context's list.
template <class T>
T *entry() {
        T *e = static_cast<T *>(calloc(1, sizeof(T)));
        EXPECT_NE(e, nullptr);
        return e;
}

// Prepends to an intrusive list whose entries start with their links.
template <class T>
void push(T *&head, T *e) {
        e->next = head;
        // The old head gets its back link before head is overwritten. The new entry's own prev
        // must already be null, as entry() leaves it.
        if (head)
                head->prev = e;
        head = e;
}

// Reads the context just as the fixture created it and looks at names only, with one reply serving
// the whole list. A member added to the interface is covered here only once its name is in the
// list.
TEST_F(CGroupBus, EveryMemberIsThere) {
        std::string all = get_all();
        // The quotes and the colon belong to the search text. Without the opening quote,
        // "MemoryLow" would also be found at the end of "StartupMemoryLow" or "DefaultMemoryLow".
        for (const char *name : {"Delegate",
                                 "DelegateControllers",
                                 "DelegateSubgroup",
                                 "CPUAccounting",
                                 "CPUWeight",
                                 "StartupCPUWeight",
                                 "CPUShares",
                                 "StartupCPUShares",
                                 "CPUQuotaPerSecUSec",
                                 "CPUQuotaPeriodUSec",
                                 "AllowedCPUs",
                                 "StartupAllowedCPUs",
                                 "AllowedMemoryNodes",
                                 "StartupAllowedMemoryNodes",
                                 "IOAccounting",
                                 "IOWeight",
                                 "StartupIOWeight",
                                 "IODeviceWeight",
                                 "IOReadBandwidthMax",
                                 "IOWriteBandwidthMax",
                                 "IOReadIOPSMax",
                                 "IOWriteIOPSMax",
                                 "IODeviceLatencyTargetUSec",
                                 "BlockIOAccounting",
                                 "BlockIOWeight",
                                 "StartupBlockIOWeight",
                                 "BlockIODeviceWeight",
                                 "BlockIOReadBandwidth",
                                 "BlockIOWriteBandwidth",
                                 "MemoryAccounting",
                                 "DefaultMemoryLow",
                                 "DefaultStartupMemoryLow",
                                 "DefaultMemoryMin",
                                 "MemoryMin",
                                 "MemoryLow",
                                 "StartupMemoryLow",
                                 "MemoryHigh",
                                 "StartupMemoryHigh",
                                 "MemoryMax",
                                 "StartupMemoryMax",
                                 "MemorySwapMax",
                                 "StartupMemorySwapMax",
                                 "MemoryZSwapMax",
                                 "StartupMemoryZSwapMax",
                                 "MemoryZSwapWriteback",
                                 "MemoryLimit",
                                 "DevicePolicy",
                                 "DeviceAllow",
                                 "TasksAccounting",
                                 "TasksMax",
                                 "IPAccounting",
                                 "IPAddressAllow",
                                 "IPAddressDeny",
                                 "IPIngressFilterPath",
                                 "IPEgressFilterPath",
                                 "DisableControllers",
                                 "ManagedOOMSwap",
                                 "ManagedOOMMemoryPressure",
                                 "ManagedOOMMemoryPressureLimit",
                                 "ManagedOOMMemoryPressureDurationUSec",
                                 "ManagedOOMPreference",
                                 "BPFProgram",
                                 "SocketBindAllow",
                                 "SocketBindDeny",
                                 "RestrictNetworkInterfaces",
                                 "MemoryPressureWatch",
                                 "MemoryPressureThresholdUSec",
                                 "NFTSet",
                                 "CoredumpReceive"})
                EXPECT_NE(all.find(std::string("\"") + name + "\": "), std::string::npos) << name << "\n" << all;
}

// Runs one table of settings against the same unit and connection point; each row starts from a
// freshly initialized context, so rows do not depend on their order.
TEST_F(CGroupBus, StoredSettingsAsClientsReadThem) {
        struct Row {
                const char *what;
                // Returns void, which an ASSERT inside a setter requires. Such an ASSERT leaves
                // the setter only; the row's lookups still run.
                std::function<void(CGroupContext *)> set;
                // Fragments that must all occur in the reply, in whatever order the members are
                // printed.
                std::vector<std::string> shows;
        };
        const Row rows[] = {
                {"delegation off hides the mask",
                 [](CGroupContext *x) {
                         x->delegate = false;
                         // The mask is filled on purpose: the empty list in the reply then comes
                         // from delegate being false, not from an empty mask.
                         x->delegate_controllers = CGROUP_MASK_CPU;
                 },
                 {kv("Delegate", "false"), kv("DelegateControllers", "[]"), kv("DelegateSubgroup", "\"\"")}},
                {"masks in controller order",
                 [](CGroupContext *x) {
                         x->delegate = true;
                         // The bits are named in the opposite order to the expected lists, to show
                         // that the source order has no influence. The cast is needed because OR
                         // on these enumerators yields an int.
                         x->delegate_controllers = static_cast<CGroupMask>(CGROUP_MASK_PIDS | CGROUP_MASK_CPU);
                         x->disable_controllers = static_cast<CGroupMask>(CGROUP_MASK_MEMORY | CGROUP_MASK_IO);
                 },
                 {kv("DelegateControllers", "[\"cpu\", \"pids\"]"), kv("DisableControllers", "[\"io\", \"memory\"]")}},
                {"scalars and names",
                 [](CGroupContext *x) {
                         // Zero is a weight of its own and is shown as 0; the unset weight is
                         // UINT64_MAX.
                         x->cpu_weight = 0;
                         x->memory_max = 4096;
                         // A scale of 0 makes the value absolute, so 33 reaches the client
                         // unchanged instead of being taken as a share of the system's limit.
                         x->tasks_max = CGroupTasksMax{33, 0};
                         x->device_policy = CGROUP_DEVICE_POLICY_STRICT;
                         x->moom_swap = MANAGED_OOM_KILL;
                         x->moom_preference = MANAGED_OOM_PREFERENCE_AVOID;
                         x->moom_mem_pressure_limit = 7;
                         // This value has no name in the string table, and the client gets an
                         // empty string for it.
                         x->memory_pressure_watch = _CGROUP_PRESSURE_WATCH_INVALID;
                 },
                 {kv("CPUWeight", "0"), kv("MemoryMax", "4096"), kv("TasksMax", "33"), kv("DevicePolicy", "\"strict\""),
                  kv("ManagedOOMSwap", "\"kill\""), kv("ManagedOOMPreference", "\"avoid\""),
                  kv("ManagedOOMMemoryPressureLimit", "7"), kv("MemoryPressureWatch", "\"\"")}},
                {"IO limits at their default are left out",
                 [](CGroupContext *x) {
                         auto *l = entry<CGroupIODeviceLimit>();
                         l->path = strdup("/dev/vda");
                         // With every limit at its default first, only the read bandwidth differs
                         // afterwards. The device is therefore listed under IOReadBandwidthMax,
                         // while IOWriteBandwidthMax stays empty.
                         for (int t = 0; t < _CGROUP_IO_LIMIT_TYPE_MAX; t++)
                                 l->limits[t] = cgroup_io_limit_defaults[t];
                         l->limits[CGROUP_IO_RBPS_MAX] = 1000;
                         push(x->io_device_limits, l);
                         auto *b = entry<CGroupBlockIODeviceBandwidth>();
                         b->path = strdup("/dev/vdb");
                         // UINT64_MAX counts as no limit, so this one entry is missing from the
                         // read list and appears in the write list with 5.
                         b->rbps = UINT64_MAX;
                         b->wbps = 5;
                         push(x->blockio_device_bandwidths, b);
                 },
                 {kv("IOReadBandwidthMax", "[[\"/dev/vda\", 1000]]"), kv("IOWriteBandwidthMax", "[]"),
                  kv("BlockIOReadBandwidth", "[]"), kv("BlockIOWriteBandwidth", "[[\"/dev/vdb\", 5]]")}},
                {"device access and socket rules",
                 [](CGroupContext *x) {
                         auto *a = entry<CGroupDeviceAllow>();
                         a->path = strdup("char-pts");
                         a->permissions =
                                 static_cast<CGroupDevicePermissions>(CGROUP_DEVICE_READ | CGROUP_DEVICE_WRITE);
                         push(x->device_allow, a);
                         auto *s = entry<CGroupSocketBindItem>();
                         // The wire form is family, protocol, number of ports, first port.
                         // AF_INET6 is 10 on Linux, and two ports from 53 on are 53 and 54, hence
                         // [10, 17, 2, 53].
                         s->address_family = AF_INET6;
                         s->ip_protocol = 17;
                         s->nr_ports = 2;
                         s->port_min = 53;
                         push(x->socket_bind_allow, s);
                 },
                 {kv("DeviceAllow", "[[\"char-pts\", \"rw\"]]"), kv("SocketBindAllow", "[[10, 17, 2, 53]]"),
                  kv("SocketBindDeny", "[]")}},
                {"CPU set as a bitmap",
                 [](CGroupContext *x) { ASSERT_GE(cpu_set_add(&x->cpuset_cpus, 9), 0); },
                 {"\"AllowedCPUs\": [0, 2"}},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // The previous row's lists and sets are released before init resets the fields.
                // The other way round, init would overwrite the pointers and the memory would be
                // lost.
                cgroup_context_done(c);
                cgroup_context_init(c);
                r.set(c);
                std::string all = get_all();
                // A fragment may stop before the value ends, as in the bitmap row: CPU 9 is bit 9
                // % 8 = 1 of byte 9 / 8 = 1, so the bytes begin with 0, 2. The bracket stays open
                // because the number of bytes that follow depends on how large the set was
                // allocated.
                for (const std::string &e : r.shows)
                        EXPECT_NE(all.find(e), std::string::npos) << e << "\n" << all;
        }
}

} // namespace
