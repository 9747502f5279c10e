// Every setting a unit takes over the bus, from StartTransientUnit or SetUnitProperties, as a bus client reads
// it before and after a daemon reload: the lines the setters write must read back to the same values, and
// every property a setter takes has a row here.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "bus-client.h"
#include "bus-error.h"
#include "bus-settings.h"
#include "cgroup-sandbox.h"
#include "files.h"
#include "live-child.h"
#include "load-fragment.h"
#include "object-tree.h"
#include "unit-assignment.h"
#include "unit-name.h"
#include "unit.h"

namespace {

using vxtest::Prop;

// The settings of one unit: assignments as a client gives them, sent as the client library encodes them,
// and values no assignment text says, sent as they are.
struct Row {
        // The suffix matters beyond the name: call_of() picks the encoder by it and
        // interfaces_of() the type's own interface, so "box.slice" is written and read as a slice.
        const char *unit;
        // Encoded in this order. A name may come twice, as DeviceAllow does in kCGroup, and then
        // both entries are sent.
        std::vector<std::string> text;
        // Left empty by the rows that text alone can express.
        std::vector<Prop> raw = {};
        // The type whose assignments the client library encodes, where the unit's own type has none.
        UnitType encoded_as = _UNIT_TYPE_INVALID;
};

// The "a(sv)" call of a row, positioned before the array.
OwnedBusMessage call_of(const Row &row) {
        // _UNIT_TYPE_INVALID is negative, so the default falls through to the suffix: "box.slice"
        // is encoded as a slice, while a swap row with encoded_as set to UNIT_SERVICE is encoded
        // as a service but still addressed by its own name.
        UnitType t = row.encoded_as >= 0 ? row.encoded_as : unit_name_to_type(row.unit);
        // The raw entries and the encoded assignments end up in one array, so a unit gets its
        // whole row in a single call.
        return vxtest::array_of(row.raw, [&](vx_bus_message *m) {
                // Only 1 counts as appended. Any other result fails the test and prints the
                // assignment, so a misspelt setting cannot quietly drop out of the row.
                for (const std::string &a : row.text)
                        EXPECT_EQ(bus_append_unit_property_assignment(m, t, a.c_str()), 1) << a;
        });
}

// The names a sealed call of call_of() sends.
std::set<std::string> names_of(vx_bus_message *m) {
        std::set<std::string> names;
        // Reading starts from the very beginning, wherever the message was left. The rewind at the
        // end leaves it ready to be read again by the setters.
        EXPECT_GE(vx_bus_message_rewind(m, true), 0);
        EXPECT_GE(vx_bus_message_enter_container(m, 'a', "(sv)"), 0);
        // Zero at the end of the array and a negative error both end the loop.
        while (vx_bus_message_enter_container(m, 'r', "sv") > 0) {
                const char *name;
                EXPECT_GE(vx_bus_message_read(m, "s", &name), 0);
                // The set keeps its own copy of the name and drops repeats, so two DeviceAllow
                // entries count as one name.
                names.insert(name);
                // The value is passed over whole, whatever its type, so that the struct is used up
                // before it is left.
                EXPECT_GE(vx_bus_message_skip(m, "v"), 0);
                EXPECT_GE(vx_bus_message_exit_container(m), 0);
        }
        EXPECT_GE(vx_bus_message_rewind(m, true), 0);
        return names;
}

// The process a scope being created adopts.
Prop adopted(pid_t pid) {
        // The pid is captured by value because the callback outlives this call inside the returned
        // Prop. An "au" is appended as its length, here 1, followed by that many numbers.
        return vxtest::custom("PIDs", "au", [pid](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_append(m, "au", 1, static_cast<uint32_t>(pid)), 0);
        });
}

// A bus client of the manager's objects on a socket pair, in this process.
struct Client {
        // Both ends live in this process, so no bus daemon takes part and a call is answered
        // within pair.call().
        vxtest::DirectPair pair;
        explicit Client(Manager *m) {
                // The manager's objects are registered on the server end only; call() then reaches
                // them from the other end by path, interface and member.
                EXPECT_EQ(bus_setup_api_vtables(m, pair.server.get()), 0);
                pair.run();
        }
        // Without arg the call has an empty body, as Introspect needs. GetAll passes the interface
        // name as its one string.
        OwnedBusMessage call(const std::string &path, const char *interface, const char *member,
                             const char *arg = nullptr) {
                OwnedBusMessage q = pair.new_call(path.c_str(), interface, member);
                if (arg) {
                        EXPECT_GE(vx_bus_message_append(q.get(), "s", arg), 0);
                }
                return pair.call(q.get());
        }
        // The reply as text, or the error.
        std::string text(vx_bus_message *reply) {
                // A missing reply has to be tested first, since the error and the dump are both
                // read from the reply itself.
                if (!reply)
                        return "no reply";
                // The message of an error may be null, and appending a null pointer to a
                // std::string is undefined, hence the empty string in its place.
                if (const vx_bus_error *e = vx_bus_message_get_error(reply))
                        return std::string("error ") + e->name + ": " + (e->message ?: "");
                int r = 0;
                // The dump's own result comes back through r and is checked after the text has
                // been collected.
                std::string s = vxtest::written_to_stream(
                        [&](FILE *f) { return vx_bus_message_dump(reply, f, VX_BUS_MESSAGE_DUMP_SUBTREE_ONLY); }, &r);
                EXPECT_GE(r, 0);
                return s;
        }
};

std::string unit_path(const char *unit) {
        // OwnedStr holds the allocated path for this function only, so the text is copied into the
        // returned string. A name that gives no path yields "".
        OwnedStr p{unit_dbus_path_from_name(unit)};
        return p ? p.get() : "";
}

// The unit's own interface and the one of its type.
std::vector<std::string> interfaces_of(const char *unit) {
        // Both are needed for a full picture: general settings such as Description are on the
        // first, and those particular to the type are on the second.
        return {"org.freedesktop.vexmora1.Unit", unit_dbus_interface_from_name(unit)};
}

// The value of every property GetAll of interface answers with, by name.
std::map<std::string, std::string> properties(Client &c, const char *unit, const std::string &interface) {
        std::map<std::string, std::string> out;
        OwnedBusMessage r = c.call(unit_path(unit), "org.freedesktop.DBus.Properties", "GetAll", interface.c_str());
        // The null name matches an error of any kind.
        if (!r || vx_bus_message_is_method_error(r.get(), nullptr)) {
                // A failed call gives a map with this single entry. Two such failures would
                // compare equal, which is why reads_back_after_reload() also demands more than one
                // entry.
                out["(error)"] = c.text(r.get());
                return out;
        }
        EXPECT_GE(vx_bus_message_enter_container(r.get(), 'a', "{sv}"), 0);
        // Each dictionary entry is a name and a variant. The loop ends at the end of the array or
        // on a read error.
        while (vx_bus_message_enter_container(r.get(), 'e', "sv") > 0) {
                const char *name;
                EXPECT_GE(vx_bus_message_read(r.get(), "s", &name), 0);
                std::string key = name;
                // The null contents accept a variant of any type, so this function needs no list
                // of signatures.
                EXPECT_GE(vx_bus_message_enter_container(r.get(), 'v', nullptr), 0);
                char *buf = nullptr;
                size_t size = 0;
                // The stream allocates buf itself and sets buf and size only when flushed or
                // closed. So it has to be closed before the string is made, and buf has to be
                // freed afterwards.
                FILE *f = open_memstream(&buf, &size);
                EXPECT_GE(vx_bus_message_dump(r.get(), f, VX_BUS_MESSAGE_DUMP_SUBTREE_ONLY), 0);
                fclose(f);
                // Built with an explicit size, so the whole dump is kept even if it contained a
                // NUL byte.
                out[key] = std::string(buf, size);
                free(buf);
                // The first exit leaves the variant, the second the dictionary entry. Both are
                // needed before the next entry can be entered.
                EXPECT_GE(vx_bus_message_exit_container(r.get()), 0);
                EXPECT_GE(vx_bus_message_exit_container(r.get()), 0);
        }
        return out;
}

// The length of the one complete type at the front of sig.
size_t complete_type_length(const char *sig) {
        // An array is the 'a' plus exactly one element type. For "a{sv}s" that is 1 + 4 = 5, and
        // for "aas" the recursion gives 1 + 1 + 1 = 3.
        if (*sig == 'a')
                return 1 + complete_type_length(sig + 1);
        // What is neither an array nor a bracketed type is a single character.
        if (*sig != '(' && *sig != '{')
                return 1;
        // The test n == 0 lets the loop take the opening bracket while depth is still 0. In
        // "(sv)i" depth is 1 after the first character and returns to 0 at the fourth, so the
        // result is 4. The signature must be well formed, as only a closing bracket ends the loop.
        size_t n = 0;
        for (int depth = 0; n == 0 || depth > 0; n++)
                depth += (sig[n] == '(' || sig[n] == '{') ? 1 : (sig[n] == ')' || sig[n] == '}') ? -1 : 0;
        return n;
}

// Appends a value of the one complete type at the front of sig, the plainest there is (0, "", an empty
// array), and returns what follows it.
const char *append_plain(vx_bus_message *m, const char *sig) {
        // From here on sig points past the type character, so the one-character types can return
        // it as it is.
        char c = *sig++;
        switch (c) {
        case 'a': {
                // For "a(ss)b" sig is at "(ss)b", its first type is 4 long, and rest points at
                // "b". The element type "(ss)" is needed even though the array stays empty,
                // because the container is declared with it.
                const char *rest = sig + complete_type_length(sig);
                std::string element(sig, rest);
                EXPECT_GE(vx_bus_message_open_container(m, 'a', element.c_str()), 0);
                EXPECT_GE(vx_bus_message_close_container(m), 0);
                return rest;
        }
        case '(': {
                // The search starts inside the bracket, so depth begins at 1, and end stops one
                // past the matching bracket. For "(ss)b" it stops at "b", and end - 1 cuts the
                // closing bracket off, leaving "ss" as inner. Counting only round brackets is
                // enough, since braces inside cannot hide one in a well-formed signature.
                const char *end = sig;
                for (int depth = 1; depth > 0; end++)
                        depth += *end == '(' ? 1 : *end == ')' ? -1 : 0;
                std::string inner(sig, end - 1);
                EXPECT_GE(vx_bus_message_open_container(m, 'r', inner.c_str()), 0);
                // Each call appends one member and returns the start of the next, until the NUL
                // that ends inner.
                for (const char *i = inner.c_str(); *i;)
                        i = append_plain(m, i);
                EXPECT_GE(vx_bus_message_close_container(m), 0);
                return end;
        }
        // A variant cannot go without a type, so it carries an empty string.
        case 'v':
                EXPECT_GE(vx_bus_message_append(m, "v", "s", ""), 0);
                return sig;
        case 's':
        case 'g':
                EXPECT_GE(vx_bus_message_append_basic(m, c, ""), 0);
                return sig;
        // An empty string is not a valid object path; the root is the shortest one that is.
        case 'o':
                EXPECT_GE(vx_bus_message_append_basic(m, c, "/"), 0);
                return sig;
        default: {
                // Eight zero bytes are enough for the widest fixed-size type, and a narrower one
                // reads zero from the front of them on either byte order.
                uint64_t zero = 0;
                EXPECT_GE(vx_bus_message_append_basic(m, c, &zero), 0) << c;
                return sig;
        }
        }
}

// The properties interface shows of the unit, with their signatures, as Introspect lists them.
std::vector<std::pair<std::string, std::string>> listed(Client &c, const char *unit, const std::string &interface) {
        OwnedBusMessage r = c.call(unit_path(unit), "org.freedesktop.DBus.Introspectable", "Introspect");
        const char *xml = nullptr;
        EXPECT_GE(vx_bus_message_read(r.get(), "s", &xml), 0);
        std::string x = xml ?: "";
        std::vector<std::pair<std::string, std::string>> out;
        // The closing quote and bracket are part of the search, so an interface whose name merely
        // begins with this one does not match.
        size_t at = x.find("<interface name=\"" + interface + "\">");
        // If the interface was not found, at is npos, this search finds nothing either, and the
        // empty list is returned just below. A unit's interfaces are thus never mixed: properties
        // beyond end belong to another one.
        size_t end = x.find("</interface>", at);
        if (at == std::string::npos)
                return out;
        // Finds name=" from the given place on and skips the name plus the two characters =", so
        // for "type" the value starts 4 + 2 = 6 characters further. The value runs up to the next
        // quote.
        auto attribute = [&](size_t from, const char *name) {
                size_t a = x.find(std::string(name) + "=\"", from) + strlen(name) + 2;
                return x.substr(a, x.find('"', a) - a);
        };
        // When no property is left, find() gives npos, the largest value there is, so p < end
        // fails and the loop ends. Searching again from p + 1 keeps it from finding the same tag
        // twice.
        for (size_t p = x.find("<property ", at); p < end; p = x.find("<property ", p + 1))
                out.emplace_back(attribute(p, "name"), attribute(p, "type"));
        return out;
}

// Whether a unit being created takes the property at all: a plain value of its signature is either taken
// or refused for what it is, never as a name the setters do not know.
bool writable(Unit *u, const std::string &name, const std::string &signature) {
        // This message is never sent. It only carries one property to the setters, which are
        // called directly.
        OwnedBusMessage m;
        EXPECT_EQ(vx_bus_message_new_method_call(vxtest::unconnected_bus(), m.put(), nullptr, "/", "io.vexmora.Test",
                                                 "Set"),
                  0);
        // The same shape as a row's call, an array of name and value pairs, here with a single
        // pair. The three closes below end the variant, the struct and the array, innermost first.
        EXPECT_GE(vx_bus_message_open_container(m.get(), 'a', "(sv)"), 0);
        EXPECT_GE(vx_bus_message_open_container(m.get(), 'r', "sv"), 0);
        EXPECT_GE(vx_bus_message_append(m.get(), "s", name.c_str()), 0);
        // The variant is declared with the listed signature, and append_plain() has to fill in
        // exactly that type. A value of another type could be refused for its type and say nothing
        // about the name.
        EXPECT_GE(vx_bus_message_open_container(m.get(), 'v', signature.c_str()), 0);
        append_plain(m.get(), signature.c_str());
        EXPECT_GE(vx_bus_message_close_container(m.get()), 0);
        EXPECT_GE(vx_bus_message_close_container(m.get()), 0);
        EXPECT_GE(vx_bus_message_close_container(m.get()), 0);
        // Sealing ends the writing and makes the message readable for the setters.
        EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
        vx_bus_error e = {};
        BusErrorGuard e_guard{&e};
        // Called with no write flags and with commit false, unlike the tests, which pass
        // UNIT_RUNTIME and true to apply a row.
        int r = bus_unit_set_properties(u, m.get(), UnitWriteFlags(0), false, &e);
        if (r >= 0)
                return true;
        // Refused for what it is, whatever the value: a reverse dependency, or what the type has not.
        for (const char *kind : {"may not be created transiently", "not available for unit type",
                                 "may not be set for slice units", "for this unit type"})
                if (e.message && strstr(e.message, kind))
                        return false;
        // Any other refusal counts as writable: a setter that rejects the empty string as a value
        // still knows the property, which then needs a row. Only the read-only error says that no
        // setter took the name.
        return !vx_bus_error_has_name(&e, "org.freedesktop.DBus.Error.PropertyReadOnly");
}

// A value as compared: its lines sorted, as lists of units come in hash order, and without mount units,
// which the manager learns of as it goes (a dependency on one shows once it is loaded, in whatever order).
std::string sorted_lines(const std::string &value) {
        // Sorting keeps duplicates, so a unit listed twice does not compare equal to one listed
        // once. The order of a list is lost to the comparison.
        std::vector<std::string> lines;
        for (size_t at = 0; at < value.size();) {
                size_t nl = value.find('\n', at);
                // On a last line without a newline nl is npos, and substr() cuts the oversized
                // length down to what is left.
                std::string line = value.substr(at, nl - at);
                if (!line.ends_with(".mount\";"))
                        lines.push_back(line);
                // Going on after the newline skips the newline itself. Setting at to the full size
                // ends the loop after the last line.
                at = nl == std::string::npos ? value.size() : nl + 1;
        }
        std::sort(lines.begin(), lines.end());
        // Every kept line gets a newline, so it makes no difference whether the original text
        // ended in one.
        std::string out;
        for (const std::string &l : lines)
                out += l + "\n";
        return out;
}

// Runtime state rather than settings: a reload stamps a unit that never changed state.
const std::set<std::string> kRuntime = {"StateChangeTimestamp", "StateChangeTimestampMonotonic"};

// The settings every unit takes, of its [Unit] section.
const std::vector<std::string> kUnit = {
        "Description=box at 100%",
        "Documentation=man:box(8) https://example.org/a%20b",
        "SourcePath=/etc/box.conf",
        "Requires=r.service",
        "Requisite=rq.service",
        "Wants=w.service",
        "BindsTo=b.service",
        "PartOf=p.service",
        "Upholds=u.service",
        "Conflicts=c.service",
        "Before=bf.service",
        "After=af.service",
        "OnSuccess=os.service",
        "OnFailure=of.service",
        "PropagatesReloadTo=pr.service",
        "ReloadPropagatedFrom=rp.service",
        "PropagatesStopTo=ps.service",
        "StopPropagatedFrom=sp.service",
        "JoinsNamespaceOf=j.service",
        "RequiresMountsFor=\"/srv/a b\"",
        "WantsMountsFor=/srv/c",
        "StopWhenUnneeded=yes",
        "RefuseManualStart=yes",
        "RefuseManualStop=yes",
        "AllowIsolate=yes",
        "DefaultDependencies=no",
        "SurviveFinalKillSignal=yes",
        "IgnoreOnIsolate=yes",
        "JobTimeoutSec=5min",
        "JobRunningTimeoutSec=7min",
        "JobTimeoutAction=reboot",
        "JobTimeoutRebootArgument=rescue",
        "StartLimitIntervalSec=20s",
        "StartLimitBurst=9",
        "StartLimitAction=poweroff",
        "FailureAction=exit",
        "FailureActionExitStatus=3",
        "SuccessAction=halt-force",
        "SuccessActionExitStatus=4",
        "RebootArgument=again",
        "CollectMode=inactive-or-failed",
        "ConditionHost=|box",
        "ConditionPathExists=!/srv/x y",
        "AssertKernelCommandLine=x=1",
};

// The resource-control settings.
const std::vector<std::string> kCGroup = {
        "AllowedCPUs=0-3",
        "StartupAllowedCPUs=1",
        "AllowedMemoryNodes=0",
        "StartupAllowedMemoryNodes=0",
        "CPUAccounting=yes",
        "CPUWeight=50",
        "StartupCPUWeight=60",
        "CPUShares=700",
        "StartupCPUShares=800",
        "CPUQuota=20%",
        "CPUQuotaPeriodSec=10ms",
        "MemoryAccounting=yes",
        "MemoryMin=1M",
        "DefaultMemoryMin=2M",
        "DefaultMemoryLow=3M",
        "DefaultStartupMemoryLow=4M",
        "MemoryLow=5M",
        "StartupMemoryLow=6M",
        "MemoryHigh=7M",
        "StartupMemoryHigh=8M",
        "MemoryMax=9M",
        "StartupMemoryMax=10M",
        "MemorySwapMax=11M",
        "StartupMemorySwapMax=12M",
        "MemoryZSwapMax=13M",
        "StartupMemoryZSwapMax=14M",
        "MemoryZSwapWriteback=no",
        "MemoryLimit=15M",
        "DeviceAllow=/dev/null rw",
        "DeviceAllow=char-pts r",
        "DevicePolicy=closed",
        "IOAccounting=yes",
        "IOWeight=200",
        "StartupIOWeight=300",
        "IODeviceWeight=/dev/sda 100",
        "IOReadBandwidthMax=/dev/sda 1M",
        "IOWriteBandwidthMax=/dev/sda 2M",
        "IOReadIOPSMax=/dev/sdb 3K",
        "IOWriteIOPSMax=/dev/sda 4K",
        "IODeviceLatencyTargetSec=/dev/sda 5ms",
        "BlockIOAccounting=yes",
        "BlockIOWeight=500",
        "StartupBlockIOWeight=600",
        "BlockIODeviceWeight=/dev/sda 700",
        "BlockIOReadBandwidth=/dev/sda 1M",
        "BlockIOWriteBandwidth=/dev/sda 2M",
        "BlockIOWriteBandwidth=/dev/sdb 3M",
        "TasksAccounting=yes",
        "TasksMax=100",
        "DisableControllers=memory",
        "IPAccounting=yes",
        "IPAddressAllow=10.0.0.0/8 ::1",
        "IPAddressDeny=any",
        "ManagedOOMPreference=avoid",
        "SocketBindAllow=ipv4:tcp:8080",
        "SocketBindDeny=any",
        "RestrictNetworkInterfaces=lo eth0",
        "NFTSet=cgroup:inet:filter:units",
};

// The resource-control settings a unit takes only while it is being created.
const std::vector<std::string> kCGroupCreation = {
        "IPIngressFilterPath=/sys/fs/bpf/in",
        "IPEgressFilterPath=/sys/fs/bpf/out",
        "BPFProgram=egress:/sys/fs/bpf/p",
        "MemoryPressureThresholdSec=300ms",
        "MemoryPressureWatch=on",
};

// What a loaded unit takes besides its resource control.
const std::vector<std::string> kLive = {"Description=changed at 50%"};

// The userspace OOM killer's settings, where the type carries them.
const std::vector<std::string> kManagedOOM = {
        "ManagedOOMSwap=kill",
        "ManagedOOMMemoryPressure=kill",
        "ManagedOOMMemoryPressureLimit=50%",
        "ManagedOOMMemoryPressureDurationSec=30s",
};

// Delegation, where the type allows it.
const std::vector<std::string> kDelegate = {"Delegate=cpu io", "DelegateSubgroup=sub", "CoredumpReceive=yes"};

// The kill settings.
const std::vector<std::string> kKill = {
        "KillMode=mixed", "KillSignal=SIGINT", "RestartKillSignal=SIGUSR1", "FinalKillSignal=SIGQUIT",
        "SendSIGKILL=no", "SendSIGHUP=yes",    "WatchdogSignal=SIGUSR2",
};

// The execution settings, in two sets where one setting excludes another.
const std::vector<std::string> kExec = {
        "WorkingDirectory=-/srv/da ta",
        "RootDirectory=/srv/root",
        "RootEphemeral=yes",
        "RootHash=" + std::string(64, 'a'),
        "RootHashSignature=base64:aGk=",
        "RootVerity=/v/root.verity",
        "RootImagePolicy=root=verity",
        "ExtensionDirectories=/ext",
        "ExtensionImages=/e.raw",
        "ExtensionImagePolicy=root=verity",
        "MountImages=\"/a b.raw:/mnt/a\"",
        "MountImagePolicy=root=verity",
        "User=daemon",
        "Group=adm",
        "SupplementaryGroups=adm wheel",
        "SetLoginEnvironment=yes",
        "Nice=5",
        "OOMScoreAdjust=-500",
        "CoredumpFilter=0x33",
        "IOSchedulingClass=best-effort",
        "IOSchedulingPriority=3",
        "CPUSchedulingPolicy=rr",
        "CPUSchedulingPriority=10",
        "CPUSchedulingResetOnFork=yes",
        "CPUAffinity=0 2",
        "NUMAPolicy=interleave",
        "NUMAMask=0",
        "UMask=0027",
        "Environment=A=1 \"B=two words\"",
        "EnvironmentFile=-/etc/box",
        "PassEnvironment=TERM",
        "UnsetEnvironment=X",
        "DynamicUser=yes",
        "RemoveIPC=yes",
        "StandardInput=fd:in",
        "StandardOutput=fd:out",
        "StandardError=fd:err",
        "TTYPath=/dev/tty9",
        "TTYReset=yes",
        "TTYVHangup=yes",
        "TTYVTDisallocate=yes",
        "TTYRows=40",
        "TTYColumns=120",
        "SyslogIdentifier=box",
        "SyslogFacility=local0",
        "SyslogLevel=warning",
        "SyslogLevelPrefix=no",
        "LogLevelMax=notice",
        "LogRateLimitIntervalSec=2s",
        "LogRateLimitBurst=12",
        "LogExtraFields=BOX=1",
        "LogFilterPatterns=~debug",
        "LogNamespace=box",
        "SecureBits=keep-caps",
        "CapabilityBoundingSet=CAP_CHOWN CAP_NET_ADMIN",
        "AmbientCapabilities=CAP_NET_BIND_SERVICE",
        "TimerSlackNSec=50us",
        "NoNewPrivileges=yes",
        "KeyringMode=private",
        "ProtectProc=invisible",
        "ProcSubset=pid",
        "SystemCallFilter=read write",
        "SystemCallArchitectures=native",
        "SystemCallErrorNumber=EPERM",
        "SystemCallLog=write",
        "MemoryDenyWriteExecute=yes",
        "RestrictNamespaces=net uts",
        "RestrictRealtime=yes",
        "RestrictSUIDSGID=yes",
        "RestrictAddressFamilies=AF_UNIX AF_INET",
        "LockPersonality=yes",
        "RestrictFileSystems=ext4 tmpfs",
        "LimitCPU=10:20",
        "LimitFSIZE=11:21",
        "LimitDATA=12:22",
        "LimitSTACK=13:23",
        "LimitCORE=14:24",
        "LimitRSS=15:25",
        "LimitNOFILE=1024:4096",
        "LimitAS=16:26",
        "LimitNPROC=17:27",
        "LimitMEMLOCK=18:28",
        "LimitLOCKS=19:29",
        "LimitSIGPENDING=20:30",
        "LimitMSGQUEUE=21:31",
        "LimitNICE=5:10",
        "LimitRTPRIO=6:11",
        "LimitRTTIME=22:32",
        "ReadWritePaths=/rw",
        "ReadOnlyPaths=-+/x/y",
        "InaccessiblePaths=/i",
        "ExecPaths=/e",
        "NoExecPaths=/ne",
        "ExecSearchPath=/bin",
        "BindPaths=/srv/a:/mnt/x:rbind",
        "BindReadOnlyPaths=-/c:/d",
        "TemporaryFileSystem=/tmp/t:size=1M",
        "PrivateTmp=yes",
        "PrivateDevices=yes",
        "ProtectKernelTunables=yes",
        "ProtectKernelModules=yes",
        "ProtectKernelLogs=yes",
        "ProtectClock=yes",
        "ProtectControlGroups=yes",
        "NetworkNamespacePath=/run/netns/a",
        "IPCNamespacePath=/run/ipcns/a",
        "PrivateUsers=yes",
        "PrivateMounts=yes",
        "ProtectSystem=strict",
        "ProtectHome=read-only",
        "MountFlags=shared",
        "MountAPIVFS=yes",
        "BindLogSockets=yes",
        "Personality=x86-64",
        "RuntimeDirectoryPreserve=restart",
        "RuntimeDirectoryMode=0750",
        "RuntimeDirectory=run",
        "StateDirectoryMode=0700",
        "StateDirectory=st st2:link",
        "CacheDirectoryMode=0710",
        "CacheDirectory=ca",
        "LogsDirectoryMode=0720",
        "LogsDirectory=lo:lo2:ro",
        "ConfigurationDirectoryMode=0730",
        "ConfigurationDirectory=co",
        "SetCredential=token:secret",
        "SetCredentialEncrypted=k:aGVsbG8=",
        "LoadCredential=cert:/etc/c",
        "LoadCredentialEncrypted=key:/etc/k",
        "ImportCredential=tls.*",
        "PAMName=login",
        "IgnoreSIGPIPE=no",
        "UtmpIdentifier=bx",
        "UtmpMode=user",
        "SELinuxContext=system_u:system_r:box_t",
        "SmackProcessLabel=box",
        "ProtectHostname=yes",
        "MemoryKSM=yes",
};
// Other forms of settings that the first set has too: RootHash as a path instead of 64 hex digits,
// StandardOutput to a file instead of a named descriptor, CPUAffinity as "numa" instead of a list.
// RootImage stands in for RootDirectory. These need units of their own, the "other" and "acc"
// rows.
const std::vector<std::string> kExecOther = {
        "RootImage=/srv/root.raw",
        "RootImageOptions=root:ro usr:nosuid",
        "RootHash=/v/root.roothash",
        "RootHashSignature=/v/root.sig",
        "CPUAffinity=numa",
        "StandardInputData=aGk=",
        "StandardOutput=append:/var/log/box",
        "StandardError=truncate:/var/log/err",
        "PrivateNetwork=yes",
        "PrivateIPC=yes",
        "ImportCredentialEx=tls.*:tls",
        "RuntimeDirectory=run2:rl",
        "CacheDirectory=ca2:cl:ro",
        "LogsDirectory=lo3",
        "Slice=box.slice",
};
// Standard streams without a name or file.
const std::vector<std::string> kStreams = {"StandardInput=socket", "StandardOutput=journal", "StandardError=kmsg"};

// The service settings of its own section.
const std::vector<std::string> kService = {
        "Type=notify",
        "ExitType=cgroup",
        "Restart=on-failure",
        "RestartMode=direct",
        "PIDFile=/run/box.pid",
        "NotifyAccess=all",
        "RestartSec=100ms",
        "RestartSteps=3",
        "RestartMaxDelaySec=1s",
        "TimeoutStartSec=5s",
        "TimeoutStopSec=6s",
        "TimeoutAbortSec=7s",
        "TimeoutStartFailureMode=abort",
        "TimeoutStopFailureMode=kill",
        "RuntimeMaxSec=1h",
        "RuntimeRandomizedExtraSec=2s",
        "WatchdogSec=8s",
        "RootDirectoryStartOnly=yes",
        "RemainAfterExit=yes",
        "GuessMainPID=no",
        "RestartPreventExitStatus=1 SIGHUP",
        "RestartForceExitStatus=2",
        "SuccessExitStatus=3 SIGUSR1",
        "BusName=org.box",
        "FileDescriptorStoreMax=4",
        "FileDescriptorStorePreserve=yes",
        "USBFunctionDescriptors=/d",
        "USBFunctionStrings=/s",
        "OOMPolicy=kill",
        "OpenFile=/etc/x:cfg:read-only",
        "ReloadSignal=SIGUSR2",
        "PrivatePIDs=yes",
        "ExecCondition=/bin/true",
        "ExecStartPre=-/bin/true",
        "ExecStart=/bin/true a",
        "ExecStartPost=/bin/echo",
        "ExecReload=/bin/kill -HUP 1",
        "ExecStop=/bin/true",
        "ExecStopPost=/bin/true",
};
// The same seven commands as in kService, now with the privilege prefixes +, ! and !!, which have
// to be kept along with the path and arguments.
const std::vector<std::string> kServiceEx = {
        "ExecCondition=+/bin/true", "ExecStartPre=+/bin/true", "ExecStart=+/bin/true b",  "ExecStartPost=!/bin/echo",
        "ExecReload=!!/bin/true",   "ExecStop=+/bin/true",     "ExecStopPost=+/bin/true",
};

// What the client library sends under no assignment of its own.
const std::vector<Prop> kUnitRaw = {
        vxtest::str("OnSuccessJobMode", "fail"),
        vxtest::str("OnFailureJobMode", "isolate"),
};
// In assignment text a colon splits a directory from its link, as in RuntimeDirectory=run2:rl, so
// a name like "r:d" can only be told apart when sent as a plain list entry. The setters then have
// to quote or escape it for the loader to get the same name back.
const std::vector<Prop> kExecRaw = {
        vxtest::strv("ExecSearchPath", {"/usr/bin", "/sbin"}),
        // Blanks, quotes and the field separator in names.
        vxtest::strv("RuntimeDirectory", {"r un", "r:d", "q\"t"}),
        vxtest::strv("InaccessiblePaths", {"/in a:cc\"ess"}),
        vxtest::custom(
                "TemporaryFileSystem", "a(ss)",
                [](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, "a(ss)", 1, "/tmp/a b:c", "size=1M"), 0); }),
};
// Only a service is passed sockets to make non-blocking.
const std::vector<Prop> kServiceRaw = {vxtest::boolean("NonBlocking", true)};
// Kept in the state a reload hands over, not in the file.
const std::vector<Prop> kMarkers = {vxtest::strv("Markers", {"needs-restart"})};
// Settings that kExec gives in their yes or no form, PrivateTmp, ProtectControlGroups and
// PrivateUsers, here with a value that a boolean cannot express.
const std::vector<Prop> kExecOtherRaw = {
        vxtest::str("PrivateTmpEx", "disconnected"),
        vxtest::str("ProtectControlGroupsEx", "private"),
        vxtest::str("PrivateUsersEx", "self"),
};

// Pointers keep the lists from being copied into the initializer list. They are appended in the
// order given, and an empty one such as kAppArmor may be adds nothing.
std::vector<Prop> joined_raw(std::initializer_list<const std::vector<Prop> *> lists) {
        std::vector<Prop> out;
        for (const std::vector<Prop> *l : lists)
                out.insert(out.end(), l->begin(), l->end());
        return out;
}

// AppArmorProfile= once the loader reads it back: until then the setting is known not to survive a reload.
bool loader_reads(const char *section_and_key) {
        // Three cases count as not read: a key the table does not know, an entry without a parser,
        // and one whose parser is config_parse_warn_compat. The lookup takes the length
        // separately, hence strlen().
        const ConfigPerfItem *item = load_fragment_gperf_lookup(section_and_key, strlen(section_and_key));
        return item && item->parse && item->parse != config_parse_warn_compat;
}
// Decided once when the program starts. left_out() looks at this same list, so the property is
// either sent by a row or excused, never both.
const std::vector<Prop> kAppArmor =
        loader_reads("Service.AppArmorProfile")
                ? std::vector<Prop>{vxtest::custom(
                          "AppArmorProfile", "(bs)",
                          [](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, "(bs)", 1, "box"), 0); })}
                : std::vector<Prop>{};
// kStreams has no command, and a service with nothing to run does not load, which
// reads_back_after_reload() would refuse.
const std::vector<std::string> kServiceMinimal = {"ExecStart=/bin/true"};
const std::vector<Prop> kMountRaw = {vxtest::boolean("ReadWriteOnly", true)};

// The settings of the other types' own sections.
const std::vector<std::string> kSocket = {
        "ListenStream=/run/box.sock",
        "ListenDatagram=127.0.0.1:9000",
        "ListenSequentialPacket=@box",
        "ListenFIFO=/run/box.fifo",
        "ListenNetlink=kobject-uevent 1",
        "ListenSpecial=/dev/box",
        "ListenMessageQueue=/box",
        "ListenUSBFunction=/run/usb",
        "SocketProtocol=sctp",
        "BindIPv6Only=ipv6-only",
        "Backlog=12",
        "BindToDevice=lo",
        "ExecStartPre=/bin/true pre",
        "ExecStartPost=/bin/true post",
        "ExecStopPre=/bin/true stop",
        "ExecStopPost=/bin/true stopped",
        "TimeoutSec=9s",
        "SocketUser=daemon",
        "SocketGroup=adm",
        "SocketMode=0600",
        "DirectoryMode=0750",
        "Accept=no",
        "FlushPending=yes",
        "Writable=yes",
        "MaxConnections=7",
        "MaxConnectionsPerSource=3",
        "KeepAlive=yes",
        "KeepAliveTimeSec=11s",
        "KeepAliveIntervalSec=12s",
        "KeepAliveProbes=4",
        "DeferAcceptSec=13s",
        "NoDelay=yes",
        "Priority=5",
        "ReceiveBuffer=4K",
        "SendBuffer=8K",
        "IPTOS=low-delay",
        "IPTTL=64",
        "Mark=3",
        "PipeSize=64K",
        "FreeBind=yes",
        "Transparent=yes",
        "Broadcast=yes",
        "PassCredentials=yes",
        "PassFileDescriptorsToExec=yes",
        "PassSecurity=yes",
        "PassPacketInfo=yes",
        "Timestamping=us",
        "TCPCongestion=cubic",
        "ReusePort=yes",
        "MessageQueueMaxMessages=10",
        "MessageQueueMessageSize=256",
        "RemoveOnStop=yes",
        "FileDescriptorName=boxfd",
        "TriggerLimitIntervalSec=14s",
        "TriggerLimitBurst=15",
        "PollLimitIntervalSec=16s",
        "PollLimitBurst=17",
        "SmackLabel=s",
        "SmackLabelIPIn=i",
        "SmackLabelIPOut=o",
        "SELinuxContextFromNet=yes",
        "Slice=box.slice",
};
// The counterpart of Accept=no in kSocket, on a unit that listens at one path only. The second
// symlink has a blank in it, so it must still be one name after the reload, not two.
const std::vector<std::string> kAccepting = {"ListenStream=/run/acc.sock", "Accept=yes",
                                             "Symlinks=/run/a \"/run/b c\""};
// Where= has to agree with the unit's name, so this list fits srv-other.mount and no other row.
const std::vector<std::string> kOtherMount = {"What=tmpfs", "Where=/srv/other"};
// Gives no Where=, unlike the other two lists for mounts.
const std::vector<std::string> kThirdMount = {"What=tmpfs"};
// Delegation as a plain yes, where kDelegate names controllers. One unit cannot show both forms,
// so the "other" rows take this one.
const std::vector<std::string> kPlainDelegate = {"Delegate=yes"};
const std::vector<std::string> kSlice = {"Slice=box.slice"};

// Unit files use the percent sign for specifiers, so "da%ta" reads back the same only if the
// setter escapes it. Where= belongs to the name srv-box.mount, so the list fits that row alone.
const std::vector<std::string> kMount = {
        "Where=/srv/box",    "What=/dev/disk/by-label/da%ta",
        "Type=ext4",         "Options=noatime,x-y",
        "SloppyOptions=yes", "LazyUnmount=yes",
        "ForceUnmount=yes",  "DirectoryMode=0711",
        "TimeoutSec=19s",    "Slice=box.slice",
};
// As with mounts, the path has to match the name of the unit, srv-auto.automount.
const std::vector<std::string> kAutomount = {"Where=/srv/auto", "ExtraOptions=nosuid", "DirectoryMode=0700",
                                             "TimeoutIdleSec=1min"};
const std::vector<std::string> kTimer = {
        "OnActiveSec=1min",       "OnBootSec=2min",   "OnStartupSec=3min",     "OnUnitActiveSec=4min",
        "OnUnitInactiveSec=5min", "OnCalendar=daily", "OnClockChange=yes",     "OnTimezoneChange=yes",
        "Persistent=yes",         "WakeSystem=yes",   "RemainAfterElapse=no",  "FixedRandomDelay=yes",
        "DeferReactivation=yes",  "AccuracySec=1s",   "RandomizedDelaySec=2s",
};
const std::vector<std::string> kPath = {
        "PathExists=/srv/a",   "PathExistsGlob=/srv/b*",     "PathChanged=/srv/c",
        "PathModified=/srv/d", "DirectoryNotEmpty=/srv/e",   "MakeDirectory=yes",
        "DirectoryMode=0700",  "TriggerLimitIntervalSec=3s", "TriggerLimitBurst=4",
};
// 1500us is one and a half milliseconds, so a setter that wrote whole milliseconds would not read
// back the same. User and Group are listed here because the scope rows do not include kExec.
const std::vector<std::string> kScope = {
        "RuntimeMaxSec=1h",      "RuntimeRandomizedExtraSec=7s",
        "TimeoutStopSec=1500us", "OOMPolicy=kill",
        "User=daemon",           "Group=adm",
        "Slice=box.slice",
};

// What the table leaves out, and why.
bool left_out(UnitType type, const std::string &name) {
        // Taken only from the sender of a bus call; the scope's tests set it over a broker.
        if (type == UNIT_SCOPE && name == "Controller")
                return true;
        // A unit of these types with it set does not load.
        if (IN_SET(type, UNIT_SOCKET, UNIT_MOUNT) && name == "PrivatePIDs")
                return true;
        // With a loader that reads the setting, kAppArmor is not empty and the property needs a
        // row like any other.
        return name == "AppArmorProfile" && kAppArmor.empty();
}

// The order of the lists is the order of the assignments in the call, so a setting in a later list
// comes after one of the same name in an earlier list.
std::vector<std::string> joined(std::initializer_list<const std::vector<std::string> *> lists) {
        std::vector<std::string> out;
        for (const std::vector<std::string> *l : lists)
                out.insert(out.end(), l->begin(), l->end());
        return out;
}

// Built on the first call, which comes from a running test, when the lists above have been set up.
// The reference stays valid until the program ends.
const std::vector<Row> &rows() {
        // A property needs only one row of its type: every_setting_has_a_row() merges the names of
        // all rows of a type. box.slice stands first, so it is already there when later rows set
        // Slice=box.slice.
        static const std::vector<Row> r = {
                {"box.slice", joined({&kUnit, &kCGroup, &kCGroupCreation, &kManagedOOM}),
                 joined_raw({&kUnitRaw, &kMarkers})},
                {"box.service",
                 joined({&kUnit, &kCGroup, &kCGroupCreation, &kManagedOOM, &kDelegate, &kKill, &kExec, &kService}),
                 joined_raw({&kUnitRaw, &kExecRaw, &kServiceRaw, &kMarkers})},
                {"other.service", joined({&kExecOther, &kServiceEx, &kPlainDelegate}),
                 joined_raw({&kExecOtherRaw, &kAppArmor})},
                {"third.service", joined({&kStreams, &kServiceMinimal})},
                {"box.socket", joined({&kUnit, &kCGroup, &kCGroupCreation, &kKill, &kExec, &kSocket}),
                 joined_raw({&kUnitRaw, &kExecRaw, &kMarkers})},
                {"acc.socket", joined({&kAccepting, &kExecOther}), joined_raw({&kExecOtherRaw, &kAppArmor})},
                {"third.socket", joined({&kStreams, &kAccepting})},
                {"srv-box.mount", joined({&kUnit, &kCGroup, &kCGroupCreation, &kKill, &kExec, &kMount}),
                 joined_raw({&kUnitRaw, &kExecRaw, &kMountRaw, &kMarkers})},
                {"srv-other.mount", joined({&kExecOther, &kOtherMount}), joined_raw({&kExecOtherRaw, &kAppArmor})},
                {"srv-third.mount", joined({&kStreams, &kThirdMount})},
                {"srv-auto.automount", joined({&kUnit, &kAutomount}), joined_raw({&kUnitRaw, &kMarkers})},
                {"box.timer", joined({&kUnit, &kTimer}), joined_raw({&kUnitRaw, &kMarkers})},
                {"box.path", joined({&kUnit, &kPath}), joined_raw({&kUnitRaw, &kMarkers})},
                {"box.scope", joined({&kUnit, &kCGroup, &kCGroupCreation, &kManagedOOM, &kDelegate, &kKill, &kScope}),
                 joined_raw({&kUnitRaw, &kMarkers})},
                {"other.scope", joined({&kPlainDelegate, &kSlice})},
        };
        return r;
}

// Reloads t and checks that every property of the rows' units reads the same as before.
void reads_back_after_reload(vxtest::SettingsMachine &t, const std::vector<Row> &rows, Client &c) {
        // Keyed by unit and interface, then by property. Only names and text are carried over the
        // reload; no Unit pointer is, and the units are looked up again afterwards.
        std::map<std::string, std::map<std::string, std::string>> before;
        for (const Row &row : rows) {
                Unit *u = manager_get_unit(t.m, row.unit);
                ASSERT_NE(u, nullptr) << row.unit;
                // A unit that failed to load could show the same values twice without any of its
                // settings having been read, so this is required before anything is compared.
                ASSERT_EQ(u->load_state, UNIT_LOADED) << row.unit;
                for (const std::string &i : interfaces_of(row.unit))
                        before[std::string(row.unit) + " " + i] = properties(c, row.unit, i);
        }

        // The objective is set by hand for the reload and put back to MANAGER_OK before any
        // property is read again.
        t.m->objective = MANAGER_RELOAD;
        ASSERT_EQ(manager_reload(t.m), 0);
        t.m->objective = MANAGER_OK;
        for (const Row &row : rows) {
                Unit *u = manager_get_unit(t.m, row.unit);
                ASSERT_NE(u, nullptr);
                for (const std::string &i : interfaces_of(row.unit)) {
                        // The reference to the earlier values saves a copy. Its key has to be put
                        // together just as in the first loop, since operator[] would answer
                        // another one with an empty map.
                        std::map<std::string, std::string> after = properties(c, row.unit, i),
                                                           &was = before[std::string(row.unit) + " " + i];
                        // A failed GetAll leaves the single "(error)" entry, and two equal errors
                        // would otherwise pass as settings that survived.
                        EXPECT_GT(was.size(), 1u) << row.unit << " " << i;
                        // Goes by the earlier properties. One that is gone after the reload is
                        // made an empty string by after[name] and so differs from the value it
                        // had.
                        for (const auto &[name, value] : was)
                                if (!kRuntime.contains(name)) {
                                        // On a failure the unit's transient file is printed as
                                        // well, which shows whether the setter wrote the wrong
                                        // line or the loader read a right one differently.
                                        EXPECT_EQ(sorted_lines(after[name]), sorted_lines(value))
                                                << row.unit << " " << name << "\n"
                                                << vxtest::SettingsMachine::transient_file(u);
                                }
                }
        }
}

// Every property that a unit like probe takes has a row that sets it, for every type of the rows.
void every_setting_has_a_row(const std::vector<Row> &rows, Client &c, const std::function<Unit *(UnitType)> &probe_of) {
        // One set for each type, not for each unit, since settings that exclude each other are
        // spread over several rows.
        std::map<UnitType, std::set<std::string>> sent;
        std::map<UnitType, const char *> example;
        for (const Row &row : rows) {
                UnitType type = unit_name_to_type(row.unit);
                OwnedBusMessage m = call_of(row);
                sent[type].merge(names_of(m.get()));
                // emplace() keeps the first entry, so the first row of a type is the one whose
                // interfaces are listed below.
                example.emplace(type, row.unit);
        }
        // All gaps are gathered before the check, so one run names them all, in lines of unit,
        // property and signature such as "box.service Nice i".
        std::string missing;
        for (const auto &[type, unit] : example) {
                // The listing comes from the row's unit, but the setters are tried on a separate
                // unit of the same type, so the row's unit is left alone.
                Unit *probe = probe_of(type);
                ASSERT_NE(probe, nullptr);
                // The cheap tests come first: only a property that no row sends and that is not
                // left out is tried on the probe.
                for (const std::string &i : interfaces_of(unit))
                        for (const auto &[name, signature] : listed(c, unit, i))
                                if (!sent[type].contains(name) && !left_out(type, name) &&
                                    writable(probe, name, signature))
                                        missing += std::string(unit) + " " + name + " " + signature + "\n";
        }
        EXPECT_EQ(missing, "");
}

// Units being created, as StartTransientUnit makes them.
TEST(SetPropertiesReload, WhatTransientUnitsTakeReadsBackTheSame) {
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::SettingsMachine t{"set-properties-reload"};
                // A scope loads only with a process to adopt; after a reload it needs none.
                vxtest::LiveChild child;
                // All units are created and filled before any is loaded, as rows refer to one
                // another, for example through Slice=box.slice.
                for (const Row &row : rows()) {
                        Unit *u = t.creating(row.unit);
                        ASSERT_NE(u, nullptr) << row.unit;
                        // The process goes in by a call of its own: rows() is built once and
                        // shared, while the pid is known only while this test runs.
                        if (u->type == UNIT_SCOPE) {
                                EXPECT_EQ(vxtest::SettingsMachine::set(u, {adopted(child.pid())}), 1);
                        }
                        OwnedBusMessage m = call_of(row);
                        vx_bus_error e = {};
                        BusErrorGuard e_guard{&e};
                        // A negative result means that some property of the row was refused; the
                        // error's message then tells which and why.
                        EXPECT_GE(bus_unit_set_properties(u, m.get(), UNIT_RUNTIME, true, &e), 0)
                                << row.unit << ": " << (e.message ?: "");
                        // Only queued here. The loading itself happens in the dispatch after the
                        // loop, and until then load_state is not yet what
                        // reads_back_after_reload() requires.
                        unit_add_to_load_queue(u);
                }
                manager_dispatch_load_queue(t.m);
                // The settings went straight to bus_unit_set_properties(). Only the reading back
                // goes over the socket pair.
                Client c(t.m);
                // An ASSERT in a helper leaves only that helper, so this macro is what ends the
                // test body here when a unit is missing or not loaded.
                ASSERT_NO_FATAL_FAILURE(reads_back_after_reload(t, rows(), c));
                every_setting_has_a_row(rows(), c, [&](UnitType type) {
                        // A new unit under creation, named for example "probe.slice", because
                        // creation is when a unit takes the most settings, those of
                        // kCGroupCreation among them.
                        return t.creating((std::string("probe.") + unit_type_to_string(type)).c_str());
                });
        });
}

// Units loaded from their files, changed at run time as SetUnitProperties does: the drop-ins read back.
TEST(SetPropertiesReload, WhatLoadedUnitsTakeReadsBackTheSame) {
        // The content starts at the type's own section; the [Unit] part is put in front when the
        // file is written.
        struct File {
                const char *name, *content;
        };
        const File files[] = {
                {"live.service", "[Service]\nExecStart=/bin/true\n"},
                {"live.slice", "[Slice]\n"},
                {"live.socket", "[Socket]\nListenStream=/run/live.sock\n"},
                {"srv-live.mount", "[Mount]\nWhat=tmpfs\nWhere=/srv/live\n"},
                {"swapfile.swap", "[Swap]\nWhat=/swapfile\n"},
        };
        // kCGroupCreation is absent here, since a loaded unit does not take those settings. The
        // unit names point to string literals, so the rows may keep the bare pointers.
        std::vector<Row> rows;
        for (const File &f : files) {
                UnitType t = unit_name_to_type(f.name);
                // Of the types in this table only services and slices carry the settings of
                // kManagedOOM.
                std::vector<std::string> live = IN_SET(t, UNIT_SERVICE, UNIT_SLICE)
                                                        ? joined({&kCGroup, &kManagedOOM, &kLive})
                                                        : joined({&kCGroup, &kLive});
                // A client gives a swap no settings of resource control as text: the wire entries are a
                // service's.
                rows.push_back({f.name, live, kMarkers, t == UNIT_SWAP ? UNIT_SERVICE : _UNIT_TYPE_INVALID});
        }
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::SettingsMachine t{"set-properties-reload"};
                // All files first: loading one looks for units of the others' names.
                for (const File &f : files)
                        for (const char *prefix : {"", "probe-"})
                                // Without the default dependencies: the one on the OOM killer asks for the
                                // controllers of PID 1's cgroup, which lies outside the sandbox's tree.
                                vxtest::write_file(t.dir / "control" + "/" + prefix + f.name,
                                                   std::string("[Unit]\nDefaultDependencies=no\n") + f.content);
                // Loads at once, with no queue to dispatch as in the first test, so load_state can
                // be checked right after the call. If it fails, u stays null.
                auto loaded = [&](const std::string &name) -> Unit * {
                        Unit *u = nullptr;
                        EXPECT_EQ(manager_load_unit(t.m, name.c_str(), nullptr, nullptr, &u), 0) << name;
                        return u;
                };
                for (size_t i = 0; i < rows.size(); i++) {
                        Unit *u = loaded(rows[i].unit);
                        // The null test comes first because a failed load gives no unit to look
                        // at.
                        ASSERT_TRUE(u && u->load_state == UNIT_LOADED) << rows[i].unit;
                        // For the swap the entries are encoded as a service's, but they are
                        // applied to the swap unit itself.
                        OwnedBusMessage m = call_of(rows[i]);
                        vx_bus_error e = {};
                        BusErrorGuard e_guard{&e};
                        EXPECT_GE(bus_unit_set_properties(u, m.get(), UNIT_RUNTIME, true, &e), 0)
                                << rows[i].unit << ": " << (e.message ?: "");
                }
                Client c(t.m);
                ASSERT_NO_FATAL_FAILURE(reads_back_after_reload(t, rows, c));
                // The probes have to be loaded from files here, not created: a unit under creation
                // also takes settings that a loaded one refuses, and those would be reported as
                // missing a row.
                every_setting_has_a_row(rows, c, [&](UnitType type) {
                        for (const File &f : files)
                                if (unit_name_to_type(f.name) == type)
                                        return loaded(std::string("probe-") + f.name);
                        // Cannot be reached for these rows, as each of them was made from one of
                        // the files. The cast is needed because all returns of the lambda must
                        // have the same type, and a bare nullptr has its own.
                        return static_cast<Unit *>(nullptr);
                });
        });
}

} // namespace
