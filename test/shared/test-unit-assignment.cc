// Unit settings as Name=Value text turned into "(sv)" entries: one table of what each assignment sends, read
// back here and by a dbus-python receiver behind a real dbus-daemon, the dispatch by unit type, the errors.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "bus-client.h"
#include "bus-message.h"
#include "dbus-broker.h"
#include "fd-util.h"
#include "log-listeners.h"
#include "missing-peer.h"
#include "temp-dir.h"
#include "unit-assignment.h"
#include "vx-bus-private.h"

namespace {

// One row of the table. The expected text is compared byte for byte with what read_entries
// produces and with what the Python receiver prints, so a change of notation has to be made in all
// three places.
struct GoldenCase {
        // The type decides what a name means: TimeoutSec=90 sends TimeoutStartUSec and
        // TimeoutStopUSec for a service, but a single TimeoutUSec for a mount or a socket.
        UnitType type;
        // The name ends at the first equals sign, so "Description=a=b" sets the description to
        // "a=b".
        const char *assignment;
        // One assignment may send several entries or none. LimitNOFILE=1024:4096 sends the hard
        // limit 4096 first and then the soft limit 1024, while LogsDirectory= is accepted and
        // sends nothing. CacheDirectory= puts plain directories in one entry and those with a
        // symlink or flags in a second, where the one without a link target, e, comes last.
        std::vector<std::string> entries; // "Name signature value", in the order appended
};

// What each assignment sends. Strings and byte arrays are quoted with \xNN for bytes outside printable
// ASCII; arrays are [..], structs (..).
const std::vector<GoldenCase> kGolden = {
        // The settings every unit has, for types that take nothing else.
        {UNIT_SERVICE, "Description=", {"Description s \"\""}},
        {UNIT_TARGET, "Description=a=b", {"Description s \"a=b\""}},
        {UNIT_DEVICE, "JobTimeoutSec=5min", {"JobTimeoutUSec t 300000000"}},
        {UNIT_SWAP, "After=a.service  b.service", {"After as [\"a.service\", \"b.service\"]"}},
        {UNIT_SLICE, "StartLimitBurst=0x10", {"StartLimitBurst u 16"}},
        {UNIT_SERVICE, "SuccessActionExitStatus=", {"SuccessActionExitStatus i -1"}},
        {UNIT_SERVICE, "FailureActionExitStatus=7", {"FailureActionExitStatus i 7"}},
        {UNIT_SERVICE,
         "ConditionPathExists=|!/etc/x",
         {"Conditions a(sbbs) [(\"ConditionPathExists\", true, true, \"/etc/x\")]"}},
        {UNIT_SERVICE,
         "ConditionPathExists=!|/x",
         {"Conditions a(sbbs) [(\"ConditionPathExists\", false, true, \"|/x\")]"}},
        {UNIT_TIMER, "AssertPathExists=", {"Asserts a(sbbs) []"}},
        // Resource control.
        {UNIT_SERVICE, "MemoryMax=50%", {"MemoryMaxScale u 2147483648"}},
        {UNIT_SERVICE, "MemoryMax=infinity", {"MemoryMax t 18446744073709551615"}},
        {UNIT_SERVICE, "MemoryMax=1G", {"MemoryMax t 1073741824"}},
        {UNIT_SERVICE, "MemoryMax=", {"MemoryMax t 18446744073709551615"}},
        {UNIT_SERVICE, "MemoryLow=", {"MemoryLow t 0"}},
        {UNIT_SCOPE, "TasksMax=10%", {"TasksMaxScale u 429496730"}},
        {UNIT_SCOPE, "TasksMax=100", {"TasksMax t 100"}},
        {UNIT_SLICE, "StartupMemoryLow=", {"StartupMemoryLow t 0"}},
        {UNIT_SLICE, "StartupMemoryMax=", {"StartupMemoryMax t 18446744073709551615"}},
        {UNIT_SLICE, "StartupMemorySwapMax=100%", {"StartupMemorySwapMaxScale u 4294967295"}},
        {UNIT_SLICE, "DefaultStartupMemoryLow=2K", {"DefaultStartupMemoryLow t 2048"}},
        {UNIT_SLICE,
         "RestrictNetworkInterfaces=~eth0 lo",
         {"RestrictNetworkInterfaces (bas) (false, [\"eth0\", \"lo\"])"}},
        {UNIT_SERVICE, "CPUQuota=20%", {"CPUQuotaPerSecUSec t 200000"}},
        {UNIT_SERVICE, "CPUQuota=150%", {"CPUQuotaPerSecUSec t 1500000"}},
        {UNIT_SERVICE, "CPUQuota=", {"CPUQuotaPerSecUSec t 18446744073709551615"}},
        {UNIT_SERVICE, "CPUQuotaPeriodSec=10ms", {"CPUQuotaPeriodUSec t 10000"}},
        {UNIT_MOUNT, "CPUWeight=idle", {"CPUWeight t 0"}},
        {UNIT_SERVICE, "ManagedOOMMemoryPressureLimit=50%", {"ManagedOOMMemoryPressureLimit u 2147483648"}},
        {UNIT_SERVICE,
         "ManagedOOMMemoryPressureDurationSec=",
         {"ManagedOOMMemoryPressureDurationUSec t 18446744073709551615"}},
        {UNIT_SERVICE, "AllowedCPUs=0-2 9", {"AllowedCPUs ay b\"\\x07\\x02\\x00\\x00\\x00\\x00\\x00\\x00\""}},
        {UNIT_SERVICE, "Delegate=yes", {"Delegate b true"}},
        {UNIT_SERVICE, "Delegate=cpu io", {"DelegateControllers as [\"cpu\", \"io\"]"}},
        {UNIT_SERVICE, "DeviceAllow=/dev/null", {"DeviceAllow a(ss) [(\"/dev/null\", \"\")]"}},
        {UNIT_SERVICE, "DeviceAllow=/dev/null r w", {"DeviceAllow a(ss) [(\"/dev/null\", \"r w\")]"}},
        {UNIT_SERVICE, "IOReadBandwidthMax=/dev/sda 1K", {"IOReadBandwidthMax a(st) [(\"/dev/sda\", 1000)]"}},
        {UNIT_SERVICE,
         "BlockIOWriteBandwidth=/dev/sda infinity",
         {"BlockIOWriteBandwidth a(st) [(\"/dev/sda\", 18446744073709551615)]"}},
        {UNIT_SERVICE, "IODeviceWeight=/dev/sda 0x20", {"IODeviceWeight a(st) [(\"/dev/sda\", 32)]"}},
        {UNIT_SERVICE, "IODeviceLatencyTargetSec=", {"IODeviceLatencyTargetUSec a(st) []"}},
        {UNIT_SERVICE,
         "IODeviceLatencyTargetSec=/dev/sda 20ms",
         {"IODeviceLatencyTargetUSec a(st) [(\"/dev/sda\", 20000)]"}},
        {UNIT_SERVICE,
         "IPAddressAllow=localhost",
         {"IPAddressAllow a(iayu) [(2, b\"\\x7f\\x00\\x00\\x00\", 8), "
          "(10, b\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01\", 128)]"}},
        {UNIT_SERVICE,
         "IPAddressAllow=any",
         {"IPAddressAllow a(iayu) [(2, b\"\\x00\\x00\\x00\\x00\", 0), "
          "(10, b\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\", 0)]"}},
        {UNIT_SERVICE,
         "IPAddressDeny=link-local",
         {"IPAddressDeny a(iayu) [(2, b\"\\xa9\\xfe\\x00\\x00\", 16), "
          "(10, b\"\\xfe\\x80\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\", 64)]"}},
        {UNIT_SERVICE,
         "IPAddressDeny=multicast",
         {"IPAddressDeny a(iayu) [(2, b\"\\xe0\\x00\\x00\\x00\", 4), "
          "(10, b\"\\xff\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\", 8)]"}},
        {UNIT_SERVICE,
         "IPAddressAllow=10.1.0.0/16 192.0.2.1",
         {"IPAddressAllow a(iayu) [(2, b\"\\x0a\\x01\\x00\\x00\", 16), (2, b\"\\xc0\\x00\\x02\\x01\", 32)]"}},
        {UNIT_SERVICE, "IPAddressDeny=", {"IPAddressDeny a(iayu) []"}},
        {UNIT_SERVICE, "IPIngressFilterPath=/sys/fs/bpf/x", {"IPIngressFilterPath as [\"/sys/fs/bpf/x\"]"}},
        {UNIT_SERVICE, "BPFProgram=egress:/sys/fs/bpf/p", {"BPFProgram a(ss) [(\"egress\", \"/sys/fs/bpf/p\")]"}},
        {UNIT_SERVICE, "SocketBindAllow=ipv4:tcp:8080-8081", {"SocketBindAllow a(iiqq) [(2, 6, 2, 8080)]"}},
        {UNIT_SERVICE,
         "NFTSet=cgroup:inet:filter:allowed user:ip6:t:s",
         {"NFTSet a(iiss) [(3, 1, \"filter\", \"allowed\"), (4, 10, \"t\", \"s\")]"}},
        {UNIT_SERVICE, "NFTSet=", {"NFTSet a(iiss) []"}},
        // Execution.
        {UNIT_SERVICE, "LimitNOFILE=1024:4096", {"LimitNOFILE t 4096", "LimitNOFILESoft t 1024"}},
        {UNIT_SERVICE, "CapabilityBoundingSet=~CAP_SYS_ADMIN", {"CapabilityBoundingSet t 18446744073707454463"}},
        {UNIT_SERVICE, "AmbientCapabilities=", {"AmbientCapabilities t 0"}},
        {UNIT_SERVICE, "AmbientCapabilities=~", {"AmbientCapabilities t 18446744073709551615"}},
        {UNIT_SERVICE, "RestrictNamespaces=yes", {"RestrictNamespaces t 0"}},
        {UNIT_SERVICE, "RestrictNamespaces=no", {"RestrictNamespaces t 2114060288"}},
        {UNIT_SERVICE, "RestrictNamespaces=~net", {"RestrictNamespaces t 1040318464"}},
        {UNIT_SERVICE, "RestrictNamespaces=cgroup ipc", {"RestrictNamespaces t 167772160"}},
        {UNIT_SERVICE, "SystemCallErrorNumber=kill", {"SystemCallErrorNumber i 2147483646"}},
        {UNIT_SERVICE, "SystemCallErrorNumber=EPERM", {"SystemCallErrorNumber i 1"}},
        {UNIT_SERVICE, "SystemCallFilter=~@mount @swap", {"SystemCallFilter (bas) (false, [\"@mount\", \"@swap\"])"}},
        {UNIT_SERVICE, "SystemCallFilter=", {"SystemCallFilter (bas) (true, [])"}},
        {UNIT_SERVICE, "CPUAffinity=numa", {"CPUAffinityFromNUMA b true"}},
        {UNIT_SERVICE, "NUMAPolicy=bind", {"NUMAPolicy i 2"}},
        {UNIT_SERVICE, "Environment=\"A=1 2\" B=\\x41", {"Environment as [\"A=1 2\", \"B=A\"]"}},
        {UNIT_SERVICE, "TimerSlackNSec=50us", {"TimerSlackNSec t 50000"}},
        {UNIT_SERVICE, "LogRateLimitIntervalSec=2s", {"LogRateLimitIntervalUSec t 2000000"}},
        {UNIT_SERVICE, "UMask=0022", {"UMask u 18"}},
        {UNIT_SERVICE, "Nice=-5", {"Nice i -5"}},
        {UNIT_SERVICE, "SyslogFacility=local0", {"SyslogFacility i 16"}},
        {UNIT_SERVICE, "IOSchedulingClass=idle", {"IOSchedulingClass i 3"}},
        {UNIT_SERVICE, "MountFlags=shared", {"MountFlags t 1048576"}},
        {UNIT_SERVICE, "PrivateTmp=yes", {"PrivateTmp b true"}},
        {UNIT_SERVICE, "User=nobody", {"User s \"nobody\""}},
        {UNIT_SERVICE, "AppArmorProfile=-prof", {"AppArmorProfile (bs) (true, \"prof\")"}},
        {UNIT_SERVICE, "EnvironmentFile=-/etc/env", {"EnvironmentFiles a(sb) [(\"/etc/env\", true)]"}},
        {UNIT_SERVICE, "SetCredential=token:", {"SetCredential a(say) [(\"token\", b\"\")]"}},
        {UNIT_SERVICE, "SetCredential=token:a\\x00b:c", {"SetCredential a(say) [(\"token\", b\"a\\x00b:c\")]"}},
        {UNIT_SERVICE, "SetCredentialEncrypted=k:aGVsbG8=", {"SetCredentialEncrypted a(say) [(\"k\", b\"hello\")]"}},
        {UNIT_SERVICE, "LoadCredential=cert", {"LoadCredential a(ss) [(\"cert\", \"cert\")]"}},
        {UNIT_SERVICE, "LoadCredential=cert:/etc/c", {"LoadCredential a(ss) [(\"cert\", \"/etc/c\")]"}},
        {UNIT_SERVICE, "ImportCredential=tls.*", {"ImportCredential as [\"tls.*\"]"}},
        {UNIT_SERVICE, "ImportCredentialEx=tls.*:tls", {"ImportCredentialEx a(ss) [(\"tls.*\", \"tls\")]"}},
        {UNIT_SERVICE, "LogExtraFields=FOO=bar", {"LogExtraFields aay [b\"FOO=bar\"]"}},
        {UNIT_SERVICE, "LogFilterPatterns=~debug", {"LogFilterPatterns a(bs) [(false, \"debug\")]"}},
        {UNIT_SERVICE, "StandardOutput=append:/var/log/x", {"StandardOutputFileToAppend s \"/var/log/x\""}},
        {UNIT_SERVICE, "StandardInput=fd:sock", {"StandardInputFileDescriptorName s \"sock\""}},
        {UNIT_SERVICE, "StandardError=journal", {"StandardError s \"journal\""}},
        {UNIT_SERVICE, "StandardInputText=\\nab", {"StandardInputText ay b\"\\x0aab\\x0a\""}},
        {UNIT_SERVICE, "StandardInputData=aGk=", {"StandardInputData ay b\"hi\""}},
        {UNIT_SERVICE,
         "BindReadOnlyPaths=/a:/b:norbind -/c",
         {"BindReadOnlyPaths a(ssbt) [(\"/a\", \"/b\", false, 0), (\"/c\", \"/c\", true, 16384)]"}},
        {UNIT_SERVICE,
         "TemporaryFileSystem=/tmp:size=10M /run",
         {"TemporaryFileSystem a(ss) [(\"/tmp\", \"size=10M\"), (\"/run\", \"\")]"}},
        {UNIT_SERVICE, "RootHash=/v/root.roothash", {"RootHashPath s \"/v/root.roothash\""}},
        {UNIT_SERVICE,
         "RootHash=00112233445566778899aabbccddeeff",
         {"RootHash ay b\"\\x00\\x11\\\"3DUfw\\x88\\x99\\xaa\\xbb\\xcc\\xdd\\xee\\xff\""}},
        {UNIT_SERVICE, "RootHashSignature=base64:aGk=", {"RootHashSignature ay b\"hi\""}},
        {UNIT_SERVICE,
         "RootImageOptions=ro home:rw",
         {"RootImageOptions a(ss) [(\"root\", \"ro\"), (\"home\", \"rw\")]"}},
        {UNIT_SERVICE,
         "MountImages=/img:/mnt:ro",
         {"MountImages a(ssba(ss)) [(\"/img\", \"/mnt\", false, [(\"root\", \"ro\")])]"}},
        {UNIT_SERVICE,
         "ExtensionImages=-/ext.raw:root:nosuid:usr:ro",
         {"ExtensionImages a(sba(ss)) [(\"/ext.raw\", true, [(\"root\", \"nosuid\"), (\"usr\", \"ro\")])]"}},
        {UNIT_SERVICE, "StateDirectory=a b", {"StateDirectory as [\"a\", \"b\"]"}},
        {UNIT_SERVICE, "StateDirectory=a:b:ro", {"StateDirectorySymlink a(sst) [(\"a\", \"b\", 1)]"}},
        {UNIT_SERVICE,
         "CacheDirectory=e::ro x//y c:d/ f:g:ro",
         {"CacheDirectory as [\"x/y\"]",
          "CacheDirectorySymlink a(sst) [(\"c\", \"d\", 0), (\"f\", \"g\", 1), (\"e\", \"\", 1)]"}},
        {UNIT_SERVICE, "LogsDirectory=", {}},
        // Kill, service and the other types.
        {UNIT_SCOPE, "KillSignal=SIGTERM", {"KillSignal i 15"}},
        {UNIT_SERVICE, "TimeoutSec=90", {"TimeoutStartUSec t 90000000", "TimeoutStopUSec t 90000000"}},
        {UNIT_MOUNT, "TimeoutSec=90", {"TimeoutUSec t 90000000"}},
        {UNIT_SOCKET, "TimeoutSec=90", {"TimeoutUSec t 90000000"}},
        {UNIT_SERVICE, "SuccessExitStatus=1 2 SIGHUP 1", {"SuccessExitStatus (aiai) ([1, 2, 1], [1])"}},
        {UNIT_SERVICE, "RestartPreventExitStatus=", {"RestartPreventExitStatus (aiai) ([], [])"}},
        {UNIT_SERVICE, "ExecStart=-/bin/true", {"ExecStart a(sasb) [(\"/bin/true\", [\"/bin/true\"], true)]"}},
        {UNIT_SERVICE,
         "ExecStart=+/bin/true x",
         {"ExecStartEx a(sasas) [(\"/bin/true\", [\"/bin/true\", \"x\"], [\"privileged\"])]"}},
        {UNIT_SERVICE,
         "ExecStart=@/bin/busybox sh -c \"true 1\"",
         {"ExecStart a(sasb) [(\"/bin/busybox\", [\"sh\", \"-c\", \"true 1\"], false)]"}},
        {UNIT_SERVICE, "ExecStart=--x", {"ExecStart a(sasb) [(\"-x\", [\"-x\"], true)]"}},
        {UNIT_SERVICE, "ExecStart=", {"ExecStart a(sasb) []"}},
        {UNIT_SERVICE, "ExecStartEx=/bin/x", {"ExecStartEx a(sasas) [(\"/bin/x\", [\"/bin/x\"], [])]"}},
        {UNIT_SERVICE, "ExecStop=!!/bin/x", {"ExecStopEx a(sasas) [(\"/bin/x\", [\"/bin/x\"], [\"ambient\"])]"}},
        {UNIT_SERVICE,
         "ExecReload=:-!/bin/x",
         {"ExecReloadEx a(sasas) [(\"/bin/x\", [\"/bin/x\"], [\"ignore-failure\", \"no-setuid\", "
          "\"no-env-expand\"])]"}},
        {UNIT_SERVICE, "ExecStartPost=!+x", {"ExecStartPostEx a(sasas) [(\"+x\", [\"+x\"], [\"no-setuid\"])]"}},
        {UNIT_SERVICE, "OpenFile=/etc/x:cfg:read-only,graceful", {"OpenFile a(sst) [(\"/etc/x\", \"cfg\", 9)]"}},
        {UNIT_SERVICE, "RestartSec=100ms", {"RestartUSec t 100000"}},
        {UNIT_SERVICE, "Type=notify", {"Type s \"notify\""}},
        {UNIT_SOCKET, "ExecStartChown=/bin/x", {"ExecStartChown a(sasb) [(\"/bin/x\", [\"/bin/x\"], false)]"}},
        {UNIT_SOCKET, "ExecStopPre=/bin/x", {"ExecStopPre a(sasb) [(\"/bin/x\", [\"/bin/x\"], false)]"}},
        {UNIT_SOCKET, "ListenStream=8080", {"Listen a(ss) [(\"Stream\", \"8080\")]"}},
        {UNIT_SOCKET, "ListenFIFO=", {"Listen a(ss) []"}},
        {UNIT_SOCKET, "DirectoryMode=0755", {"DirectoryMode u 493"}},
        {UNIT_SOCKET, "IPTOS=low-delay", {"IPTOS i 16"}},
        {UNIT_SOCKET, "SocketProtocol=udp", {"SocketProtocol i 17"}},
        {UNIT_SOCKET, "SocketProtocol=", {"SocketProtocol i 0"}},
        {UNIT_SOCKET, "MessageQueueMaxMessages=-1", {"MessageQueueMaxMessages x -1"}},
        {UNIT_SOCKET, "ReceiveBuffer=4K", {"ReceiveBuffer t 4096"}},
        {UNIT_SOCKET, "Symlinks=/a \"/b c\"", {"Symlinks as [\"/a\", \"/b c\"]"}},
        {UNIT_TIMER, "OnBootSec=10min", {"TimersMonotonic a(st) [(\"OnBootSec\", 600000000)]"}},
        {UNIT_TIMER, "OnCalendar=", {"TimersCalendar a(ss) []"}},
        {UNIT_TIMER, "OnCalendar=daily", {"TimersCalendar a(ss) [(\"OnCalendar\", \"daily\")]"}},
        {UNIT_TIMER, "AccuracySec=1s", {"AccuracyUSec t 1000000"}},
        {UNIT_PATH, "PathExists=/x", {"Paths a(ss) [(\"PathExists\", \"/x\")]"}},
        {UNIT_PATH, "DirectoryMode=0755", {"DirectoryMode u 493"}},
        {UNIT_MOUNT, "DirectoryMode=0755", {"DirectoryMode u 493"}},
        {UNIT_MOUNT, "What=/dev/sda1", {"What s \"/dev/sda1\""}},
        {UNIT_AUTOMOUNT, "DirectoryMode=0755", {"DirectoryMode u 493"}},
        {UNIT_AUTOMOUNT, "TimeoutIdleSec=1min", {"TimeoutIdleUSec t 60000000"}},
        {UNIT_SCOPE, "User=nobody", {"User s \"nobody\""}},
        {UNIT_SCOPE, "RuntimeMaxSec=1h", {"RuntimeMaxUSec t 3600000000"}},
};

// Renders n bytes as quoted text. The length is passed in, so a NUL inside a byte array is kept:
// the bytes a, 0 and b give "a\x00b". The quote function in the Python receiver has to follow the
// same rules.
std::string quote(const void *p, size_t n) {
        static const char digits[] = "0123456789abcdef";
        std::string s = "\"";
        for (size_t i = 0; i < n; i++) {
                // Read as unsigned, so that a byte such as 0xa9 compares as 169 and its upper
                // half, 10, is a valid index into digits. A signed char would be negative here.
                unsigned char c = static_cast<const unsigned char *>(p)[i];
                // These two are printable and so need their own test before the range check.
                // Escaping the backslash keeps a literal \x41 in the text apart from an escaped
                // byte.
                if (c == '"' || c == '\\')
                        s += {'\\', static_cast<char>(c)};
                else if (c < 0x20 || c >= 0x7f)
                        s += {'\\', 'x', digits[c >> 4], digits[c & 15]};
                else
                        s += static_cast<char>(c);
        }
        return s + "\"";
}

// The next value of the current container, in the table's notation.
std::string read_value(vx_bus_message *m) {
        // Recursion handles nesting: one call consumes exactly one value, with all that it
        // contains. A variant is not handled here; read_entries opens it before calling.
        char type;
        const char *contents;
        EXPECT_GT(vx_bus_message_peek_type(m, &type, &contents), 0);
        // A byte array is read as one block and written as b"..", also when it sits inside a
        // struct as in a(say). Without this case it would come out as a list of numbers.
        if (type == 'a' && std::string(contents) == "y") {
                const void *p;
                size_t n;
                EXPECT_GT(vx_bus_message_read_array(m, 'y', &p, &n), 0);
                return "b" + quote(p, n);
        }
        if (type == 'a' || type == 'r') {
                // The signature is kept in a copy while the read position moves into the
                // container, so nothing depends on how long the peeked pointer stays good. A
                // struct is announced as 'r', with its member types as contents.
                std::string s = type == 'a' ? "[" : "(", contents_copy = contents;
                EXPECT_GT(vx_bus_message_enter_container(m, type, contents_copy.c_str()), 0);
                // Peeking with null pointers just asks whether another value follows. The loop
                // thus reads the container to its end before leaving it, and an empty array gives
                // "[]". For a(ss) the outer call loops over structs and the inner one over two
                // strings, giving [("cert", "cert")].
                for (bool first = true; vx_bus_message_peek_type(m, nullptr, nullptr) > 0; first = false)
                        s += (first ? "" : ", ") + read_value(m);
                EXPECT_GT(vx_bus_message_exit_container(m), 0);
                return s + (type == 'a' ? "]" : ")");
        }
        // The read stores as many bytes as the type needs, so the member used below has to be the
        // one that matches the type code.
        union {
                uint8_t y;
                int16_t n;
                uint16_t q;
                int32_t i;
                uint32_t u;
                int64_t x;
                uint64_t t;
                const char *s;
        } v;
        EXPECT_GT(vx_bus_message_read_basic(m, type, &v), 0);
        switch (type) {
        // A bus boolean is read as a 32-bit integer, hence the member i.
        case 'b':
                return v.i ? "true" : "false";
        case 'y':
                return std::to_string(v.y);
        case 'n':
                return std::to_string(v.n);
        case 'q':
                return std::to_string(v.q);
        case 'i':
                return std::to_string(v.i);
        case 'u':
                return std::to_string(v.u);
        case 'x':
                return std::to_string(v.x);
        case 't':
                return std::to_string(v.t);
        // A descriptor's number varies from run to run, so a fixed word takes its place and the
        // test can still tell that one was sent.
        case 'h':
                return "fd";
        // Strings, object paths and signatures on the bus contain no NUL, so strlen gives their
        // full length.
        case 's':
        case 'o':
        case 'g':
                return quote(v.s, strlen(v.s));
        }
        // Reached for a type code without a case above. The failure names the code, and the "?"
        // goes on into the text that is compared.
        ADD_FAILURE() << "unexpected type " << type;
        return "?";
}

// The "(sv)" entries of an "a(sv)" array at the read position.
std::vector<std::string> read_entries(vx_bus_message *m) {
        std::vector<std::string> entries;
        // Entering and leaving are paired throughout: the array, then a struct for each entry,
        // then the variant in it. The read position ends just behind the array.
        EXPECT_GT(vx_bus_message_enter_container(m, 'a', "(sv)"), 0);
        // Entering returns 0 once no struct is left, which ends the loop; an empty array gives an
        // empty vector.
        while (vx_bus_message_enter_container(m, 'r', "sv") > 0) {
                const char *name, *contents;
                EXPECT_GT(vx_bus_message_read_basic(m, 's', &name), 0);
                // The variant's own signature has to be known before it can be entered. It is also
                // the middle column of the entry, so a value sent with the wrong integer width
                // fails even when its number is right.
                EXPECT_GT(vx_bus_message_peek_type(m, nullptr, &contents), 0);
                std::string entry = std::string(name) + " " + contents + " ";
                EXPECT_GT(vx_bus_message_enter_container(m, 'v', contents), 0);
                entry += read_value(m);
                // Leaves the variant first and then the struct, the reverse of the order in which
                // they were entered.
                EXPECT_GT(vx_bus_message_exit_container(m), 0);
                EXPECT_GT(vx_bus_message_exit_container(m), 0);
                entries.push_back(entry);
        }
        EXPECT_GT(vx_bus_message_exit_container(m), 0);
        return entries;
}

// A connection to build messages on; no transport is needed for that.
class UnitAssignment : public testing::Test {
      protected:
        void SetUp() override {
                ASSERT_EQ(vx_bus_new(bus_.put()), 0);
                // Set by hand in place of a real connection and its handshake. The descriptor flag
                // matters to the scope test, which appends a descriptor to a message.
                bus_->state = BUS_RUNNING;
                bus_->fds_negotiated = true;
        }

        // The message with the entries that add() appends inside "a(sv)", sealed.
        template <class Add>
        OwnedBusMessage build(Add add) {
                // The callback runs between opening and closing the array, so whatever it appends
                // becomes an element of it. Closing and sealing are checked even when the callback
                // expects a refusal: an inner container left open by a failed append would upset
                // one of the two.
                OwnedBusMessage m;
                EXPECT_EQ(vx_bus_message_new_method_call(bus_.get(), m.put(), nullptr, "/", "io.vexmora.Test", "Set"),
                          0);
                EXPECT_EQ(vx_bus_message_open_container(m.get(), 'a', "(sv)"), 0);
                add(m.get());
                EXPECT_EQ(vx_bus_message_close_container(m.get()), 0);
                // Sealing ends the building; the tests read back messages that have passed through
                // here.
                EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
                return m;
        }

        // The entries that a single assignment produces for a unit of type t, in the order they
        // were appended.
        std::vector<std::string> entries_of(UnitType t, const char *assignment) {
                OwnedBusMessage m = build([&](vx_bus_message *msg) {
                        // The result 1 means that the assignment was recognised and handled, also
                        // when it appended no entry. The functions for a single family answer 0
                        // for a name they do not know.
                        EXPECT_EQ(bus_append_unit_property_assignment(msg, t, assignment), 1);
                });
                // The entries are copied into strings, so they outlive the message, which is
                // released on return.
                return read_entries(m.get());
        }

        // Created anew for each test along with the fixture. The messages are locals of the test
        // bodies and are therefore released before the connection.
        OwnedBus bus_;
};

// Some of the table's numbers are scaled. A memory or task percentage is a share of 2^32: 50%
// gives 2147483648, 10% gives 429496730 and 100% is held to 4294967295 so that it fits 32 bits.
// CPUQuota= is time per second in microseconds, so 150% is 1500000. Sizes count in 1024s, so
// ReceiveBuffer=4K is 4096, but I/O bandwidth counts in 1000s, so 1K is 1000. Modes are read as
// octal: 0755 is 493.
TEST_F(UnitAssignment, GoldenTable) {
        // Sets are sent as bits. AllowedCPUs=0-2 9 sets bits 0 to 2 of the first byte, 0x07, and
        // bit 1 of the second, 0x02, padded to eight bytes. CapabilityBoundingSet=~CAP_SYS_ADMIN
        // is all 64 bits without bit 21. RestrictNamespaces= sends the namespaces that stay
        // allowed, so yes gives 0, and ~net is the value for no less the 1073741824 of the network
        // flag.
        for (const GoldenCase &c : kGolden) {
                // The type is part of the trace because several rows share an assignment, such as
                // DirectoryMode=0755, and differ in the type alone.
                SCOPED_TRACE(std::string(unit_type_to_string(c.type)) + ": " + c.assignment);
                // Whole vectors are compared, so a missing, extra or reordered entry fails. For
                // commands this includes the choice of name: a lone "-" fits the boolean of
                // ExecStart, while "+", "!" or ":" need the list of words in ExecStartEx. The
                // words come in a fixed order, so ":-!" gives ignore-failure, no-setuid,
                // no-env-expand.
                EXPECT_EQ(entries_of(c.type, c.assignment), c.entries);
        }
}

// Each family on its own answers 0 for what is not its own, appending nothing.
TEST_F(UnitAssignment, FamiliesLeaveOtherNamesAlone) {
        const struct {
                // A family takes the message, the name and the value as separate strings;
                // splitting the assignment is left to its caller.
                int (*family)(vx_bus_message *, const char *, const char *);
                // A name that belongs to another family or to none. LimitFOO has the prefix of the
                // resource limits without being one, so matching by prefix alone would wrongly
                // claim it.
                const char *foreign;
        } cases[] = {
                {bus_append_unit_property, "CPUWeight"},   {bus_append_cgroup_property, "User"},
                {bus_append_execute_property, "KillMode"}, {bus_append_execute_property, "LimitFOO"},
                {bus_append_kill_property, "Type"},        {bus_append_service_property, "ListenStream"},
                {bus_append_socket_property, "ExecStart"}, {bus_append_timer_property, "Description"},
                {bus_append_path_property, "OnBootSec"},   {bus_append_mount_property, "ExtraOptions"},
                {bus_append_automount_property, "What"},   {bus_append_scope_property, "Type"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.foreign);
                OwnedBusMessage m = build([&](vx_bus_message *msg) { EXPECT_EQ(c.family(msg, c.foreign, "1"), 0); });
                // A result of 0 has to mean an untouched message. If a family that declines a name
                // had already appended something, a stray entry would be sent along with the one
                // from the family that accepts it.
                EXPECT_TRUE(read_entries(m.get()).empty());
        }
}

TEST_F(UnitAssignment, ManyStopsAtTheFirstFailureAndKeepsWhatCameBefore) {
        // Writable arrays rather than literals, because the list holds plain char pointers.
        char a[] = "Description=x", b[] = "Bogus=1", c[] = "After=y.service";
        char *l[] = {a, b, c, nullptr};
        OwnedBusMessage m = build([&](vx_bus_message *msg) {
                // A null list counts as an empty one and is no error.
                EXPECT_EQ(bus_append_unit_property_assignment_many(msg, UNIT_TARGET, nullptr), 0);
                // The second item is unknown, so the call returns its error and After= is not
                // reached.
                EXPECT_EQ(bus_append_unit_property_assignment_many(msg, UNIT_TARGET, l), -EINVAL);
        });
        // Nothing is rolled back: the entry from before the failure is still in the message, and a
        // caller that gets an error has to discard the message itself.
        EXPECT_EQ(read_entries(m.get()), std::vector<std::string>{"Description s \"x\""});

        char *ok[] = {a, c, nullptr};
        m = build([&](vx_bus_message *msg) {
                // The whole list gives 0 on success, unlike the single assignment, which gives 1.
                EXPECT_EQ(bus_append_unit_property_assignment_many(msg, UNIT_TARGET, ok), 0);
        });
        EXPECT_EQ(read_entries(m.get()), (std::vector<std::string>{"Description s \"x\"", "After as [\"y.service\"]"}));
}

// The name is copied to the heap: one far longer than any stack would hold is merely unknown.
TEST_F(UnitAssignment, HugeNameIsUnknown) {
        // 8 << 20 is 8 MiB, the usual stack limit on Linux, so a copy of the name on the stack
        // would crash the test instead of returning an error.
        std::string assignment(8 << 20, 'X');
        assignment += "=1";
        // The error text repeats the assignment, so the level is lowered below errors to keep 8
        // MiB out of the log. The old level is put back as soon as the message is built.
        int level = log_set_max_level(LOG_CRIT);
        OwnedBusMessage m = build([&](vx_bus_message *msg) {
                EXPECT_EQ(bus_append_unit_property_assignment(msg, UNIT_SERVICE, assignment.c_str()), -EINVAL);
        });
        log_set_max_level(level);
        EXPECT_TRUE(read_entries(m.get()).empty());
}

TEST_F(UnitAssignment, ScopeProcessByPidOrPidfd) {
        // A pid of 0 means that no process is set, and a negative descriptor that there is no
        // pidfd.
        const PidRef unset = {0, -EBADF, 0};
        // Any open descriptor will do in place of a pidfd, as it is merely carried in the message.
        // The process 4711 need not exist either.
        OwnedFd fd{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(fd.get(), 0);
        const PidRef plain = {4711, -EBADF, 0}, with_fd = {4711, fd.get(), 0};
        OwnedBusMessage m = build([&](vx_bus_message *msg) {
                // A null reference and an unset one are refused alike, and neither appends an
                // entry, as the three entries expected below show.
                EXPECT_EQ(bus_append_scope_pidref(msg, nullptr, true), -ESRCH);
                EXPECT_EQ(bus_append_scope_pidref(msg, &unset, true), -ESRCH);
                // The last argument says whether a pidfd may be sent. The descriptor is used when
                // it is allowed and present, as in the third of these calls; the other two fall
                // back to the number.
                EXPECT_EQ(bus_append_scope_pidref(msg, &with_fd, false), 0);
                EXPECT_EQ(bus_append_scope_pidref(msg, &plain, true), 0);
                EXPECT_EQ(bus_append_scope_pidref(msg, &with_fd, true), 0);
        });
        // Three entries for the three calls that succeeded, in call order. The descriptor goes
        // under another name and type, PIDFDs with ah instead of PIDs with au.
        EXPECT_EQ(read_entries(m.get()),
                  (std::vector<std::string>{"PIDs au [4711]", "PIDs au [4711]", "PIDFDs ah [fd]"}));
}

// Every failure is logged once, with its own text, and returned.
TEST(UnitAssignmentErrors, MessagesAndErrors) {
        // The log is captured for the whole table, since each row checks the logged text as well
        // as the returned error.
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                OwnedBus bus;
                ASSERT_EQ(vx_bus_new(bus.put()), 0);
                bus->state = BUS_RUNNING;
                // A name can be refused for two reasons that give the same text: no type knows it,
                // as with LimitFOO, or the type does not take it, as with CPUWeight for a swap or
                // target unit. Other rows sit just past a limit: the root hash has 30 digits, so
                // 15 bytes, where 16 are accepted in the table above, and the exit status 256 does
                // not fit one byte.
                const struct {
                        UnitType type;
                        const char *assignment;
                        // The error code keeps the kind of failure: -ERANGE for a number out of
                        // bounds, -EILSEQ for a soft limit above the hard one in LimitNOFILE=2:1,
                        // and -EINVAL for text that cannot be parsed.
                        int error;
                        const char *message;
                } cases[] = {
                        {UNIT_SERVICE, "Description", -EINVAL, "Not an assignment: Description"},
                        {UNIT_SWAP, "CPUWeight=100", -EINVAL, "Unknown assignment: CPUWeight=100"},
                        {UNIT_TARGET, "CPUWeight=100", -EINVAL, "Unknown assignment: CPUWeight=100"},
                        {UNIT_DEVICE, "ExecStart=/bin/x", -EINVAL, "Unknown assignment: ExecStart=/bin/x"},
                        {UNIT_TIMER, "User=root", -EINVAL, "Unknown assignment: User=root"},
                        {UNIT_SERVICE, "LimitFOO=1", -EINVAL, "Unknown assignment: LimitFOO=1"},
                        {UNIT_SERVICE, "RootHash=00112233445566778899aabbccddee", -EINVAL,
                         "RootHash= '00112233445566778899aabbccddee' is too short."},
                        {UNIT_SERVICE, "SetCredential=secretname", -EINVAL, "Missing argument to SetCredential=."},
                        // The data is a secret: only the name is told.
                        {UNIT_SERVICE, "SetCredential=name:hunter2\\q", -EINVAL,
                         "Failed to unescape SetCredential= value: Invalid argument"},
                        {UNIT_SERVICE, "NFTSet=address:inet:filter:allowed", -EINVAL, "Failed to parse NFTSet."},
                        {UNIT_SERVICE, "NFTSet=cgroup:inet:filter", -EINVAL, "Failed to parse NFTSet."},
                        {UNIT_SERVICE, "NFTSet=cgroup:inet:filter:allowed:x", -EINVAL, "Failed to parse NFTSet."},
                        {UNIT_SERVICE, "NFTSet=cgroup:inet:1table:s", -EINVAL, "Failed to parse NFTSet."},
                        {UNIT_SERVICE, "CPUQuota=0%", -ERANGE, "CPU quota too small."},
                        {UNIT_SERVICE, "CPUQuota=x", -EINVAL, "CPU quota 'x' invalid."},
                        {UNIT_SERVICE, "SuccessActionExitStatus=256", -ERANGE,
                         "Failed to parse SuccessActionExitStatus=256"},
                        {UNIT_SCOPE, "KillSignal=SIGFOO", -EINVAL, "Failed to parse KillSignal: SIGFOO"},
                        {UNIT_SERVICE, "JobTimeoutSec=soon", -EINVAL,
                         "Failed to parse JobTimeoutSec=soon: Invalid argument"},
                        {UNIT_SERVICE, "SuccessExitStatus=1 bogus", -EINVAL,
                         "Invalid status or signal bogus in SuccessExitStatus: Invalid argument"},
                        {UNIT_SERVICE, "IOReadBandwidthMax=/dev/sda", -EINVAL,
                         "Failed to parse IOReadBandwidthMax value /dev/sda."},
                        {UNIT_SERVICE, "StateDirectory=a::rw", -EINVAL, "Failed to parse flags: rw"},
                        {UNIT_SERVICE, "LimitNOFILE=2:1", -EILSEQ, "Failed to parse resource limit: 2:1"},
                        {UNIT_SERVICE, "OpenFile=relative", -EINVAL,
                         "Failed to parse OpenFile= setting: Invalid argument"},
                        {UNIT_SERVICE, "BindPaths=/a:/b:bind", -EINVAL, "Unknown options: /a:/b:bind"},
                        {UNIT_SERVICE, "RootHashSignature=abc", -EINVAL,
                         "Failed to decode RootHashSignature= 'abc', not a path but doesn't start with 'base64:'."},
                        // Prefixes alone, or a path without argument 0, must not reset the commands.
                        {UNIT_SERVICE, "ExecStart=-", -EINVAL, "ExecStart= has no command after its prefixes: -"},
                        {UNIT_SERVICE, "ExecStart=@/bin/true", -EINVAL,
                         "ExecStart= lacks argument 0 after the path: @/bin/true"},
                        {UNIT_SOCKET, "ExecStartPre=+", -EINVAL, "ExecStartPre= has no command after its prefixes: +"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.assignment);
                        // A new message for each row, so that whatever a failed append left behind
                        // cannot affect the next one. No array is opened around the entries, as
                        // these messages are neither sealed nor read.
                        OwnedBusMessage m;
                        ASSERT_EQ(vx_bus_message_new_method_call(bus.get(), m.put(), nullptr, "/", "a.b", "Set"), 0);
                        EXPECT_EQ(bus_append_unit_property_assignment(m.get(), c.type, c.assignment), c.error);
                        // Priority 3 is LOG_ERR, so the text has to be logged as an error and not
                        // as a warning or debug message.
                        EXPECT_TRUE(vxtest::logged(journal, c.message, {{"PRIORITY", "3"}}));
                }
        });
}

// The tools that create transient units call these by name.
TEST(UnitAssignmentInterface, Exported) {
        // Plain, unmangled names, so the functions need C linkage: one compiled with C++ linkage
        // would not be found under its name.
        static const char *const names[] = {
                "bus_append_unit_property_assignment",
                "bus_append_unit_property_assignment_many",
                "bus_append_scope_pidref",
                "bus_append_unit_property",
                "bus_append_cgroup_property",
                "bus_append_execute_property",
                "bus_append_kill_property",
                "bus_append_service_property",
                "bus_append_socket_property",
                "bus_append_timer_property",
                "bus_append_path_property",
                "bus_append_mount_property",
                "bus_append_automount_property",
                "bus_append_scope_property",
                "bus_append_string",
                "bus_append_parse_boolean",
                "bus_append_safe_atoi",
                "bus_append_safe_atou",
                "bus_append_safe_atoi64",
                "bus_append_safe_atou64",
                "bus_append_parse_mode",
                "bus_append_parse_size",
                "bus_append_parse_sec_rename",
                "bus_append_parse_nsec",
                "bus_append_parse_nice",
                "bus_append_ioprio_parse_priority",
                "bus_append_coredump_filter_mask_from_string",
                "bus_append_mount_propagation_flag_from_string",
                "bus_append_cg_weight_parse",
                "bus_append_cg_cpu_weight_parse",
                "bus_append_cg_cpu_shares_parse",
                "bus_append_cg_blkio_weight_parse",
                "bus_append_signal_from_string",
                "bus_append_ip_tos_from_string",
                "bus_append_parse_ip_protocol",
                "bus_append_log_level_from_string",
                "bus_append_log_facility_unshifted_from_string",
                "bus_append_secure_bits_from_string",
                "bus_append_sched_policy_from_string",
                "bus_append_ioprio_class_from_string",
                "bus_append_seccomp_parse_errno_or_action",
                "bus_append_strv",
                "bus_append_byte_array",
                "bus_append_exec_command",
                "bus_append_ip_address_access",
                "bus_append_nft_set",
                "bus_append_open_file",
                "open_file_parse",
                "open_file_validate",
                "open_file_to_string",
                "open_file_flags_to_string",
                "open_file_flags_from_string",
                "open_file_free",
                "nfproto_to_string",
                "nfproto_from_string",
                "nft_set_source_to_string",
                "nft_set_source_from_string",
        };
        // Looking a name up as a string searches the dynamic symbols of what is loaded, so a
        // function with hidden visibility fails here even though code linked together with it
        // could still call it.
        for (const char *name : names)
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// A receiver behind the bus that writes down what it got, in the table's notation, once told to quit.
constexpr const char kReceiver[] = R"PY(
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

def quote(b):
    out = ''
    for c in b:
        if c in (0x22, 0x5c):
            out += '\\' + chr(c)
        elif c < 0x20 or c >= 0x7f:
            out += '\\x%02x' % c
        else:
            out += chr(c)
    return '"' + out + '"'

SIMPLE = [(dbus.Boolean, 'b'), (dbus.Byte, 'y'), (dbus.Int16, 'n'), (dbus.UInt16, 'q'), (dbus.Int32, 'i'),
          (dbus.UInt32, 'u'), (dbus.Int64, 'x'), (dbus.UInt64, 't'), (dbus.ObjectPath, 'o'),
          (dbus.Signature, 'g'), (dbus.String, 's'), (dbus.ByteArray, 'ay')]

def signature(v):
    for t, c in SIMPLE:
        if isinstance(v, t):
            return c
    if isinstance(v, dbus.Array):
        return 'a' + v.signature
    if isinstance(v, dbus.Struct):
        return '(' + ''.join(signature(x) for x in v) + ')'
    raise TypeError(type(v))

def render(v):
    if isinstance(v, dbus.Boolean):
        return 'true' if v else 'false'
    if isinstance(v, bytes):
        return 'b' + quote(bytes(v))
    if isinstance(v, str):
        return quote(v.encode())
    if isinstance(v, int):
        return str(int(v))
    if isinstance(v, dbus.Array):
        return '[' + ', '.join(render(x) for x in v) + ']'
    if isinstance(v, dbus.Struct):
        return '(' + ', '.join(render(x) for x in v) + ')'
    raise TypeError(type(v))

class Receiver(dbus.service.Object):
    records = []

    @dbus.service.method('io.vexmora.Test', in_signature='sa(sv)', out_signature='', byte_arrays=True)
    def Set(self, case, entries):
        for name, value in entries:
            self.records.append(case + '\t' + name + ' ' + signature(value) + ' ' + render(value))

    @dbus.service.method('io.vexmora.Test', in_signature='', out_signature='')
    def Quit(self):
        GLib.idle_add(loop.quit)

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName('io.vexmora.Test', bus)
receiver = Receiver(bus, '/io/vexmora/Test')
loop = GLib.MainLoop()
print('ready', flush=True)
loop.run()
for line in Receiver.records:
    print(line)
)PY";

bool have_receiver() {
        // The broker is checked first, which saves starting Python when there is none. The command
        // then imports what the receiver script needs and exits with 0 only if both imports work;
        // its traceback is thrown away.
        return vxtest::DbusBroker::available() &&
               system("/usr/bin/python3 -c 'import dbus.mainloop.glib; from gi.repository import GLib' "
                      "2>/dev/null") == 0;
}

// The receiver's process and the read end of its output.
struct Receiver {
        // Zero once the process has been waited for, so that the destructor does not signal a
        // number the system may have given to another process.
        pid_t pid = 0;
        OwnedFd output;

        // Starts the script with its standard output tied to a pipe. The bus address is the
        // script's first argument.
        Receiver(const std::string &script, const std::string &address) {
                int p[2];
                // Both ends close by themselves in the child on exec. The copy that dup2 puts on
                // standard output does not inherit the flag and stays open.
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                pid = fork();
                if (pid == 0) {
                        dup2(p[1], STDOUT_FILENO);
                        execl("/usr/bin/python3", "python3", script.c_str(), address.c_str(),
                              static_cast<char *>(nullptr));
                        // Reached only if exec fails. _exit skips the exit handlers and buffered
                        // output that the child copied from the test process, and 127 is the
                        // shell's status for a command that could not be run.
                        _exit(127);
                }
                // The parent has to give up its copy of the write end, or the reads would never
                // see the end of the output after the child has exited.
                close(p[1]);
                output.reset(p[0]);
        }
        // Covers a test that returns early through a failed ASSERT: the receiver is still in its
        // main loop then and would not end by itself. The wait after the kill avoids a zombie. The
        // test for a positive pid matters because kill with 0 or -1 addresses whole groups of
        // processes.
        ~Receiver() {
                if (pid > 0) {
                        kill(pid, SIGKILL);
                        waitpid(pid, nullptr, 0);
                }
        }

        // Reads byte by byte so that nothing beyond the newline is taken from the pipe; read_rest
        // carries on right there. The end of the output also ends the line, so a script that dies
        // at startup gives an empty or partial line instead of a hang.
        std::string read_line() {
                std::string line;
                char c;
                while (read(output.get(), &c, 1) == 1 && c != '\n')
                        line += c;
                return line;
        }
        // Everything up to the end of the output, then the exit status.
        std::vector<std::string> read_rest(int *status) {
                std::vector<std::string> lines;
                std::string line;
                // Blocks until the child closes its output, which it does on exit, so the receiver
                // has to be told to quit first. Lines are complete at their newline, which
                // Python's print writes after each record.
                for (char c; read(output.get(), &c, 1) == 1;)
                        if (c == '\n')
                                lines.push_back(std::exchange(line, {}));
                        else
                                line += c;
                // The wait comes after the output is drained. In the other order a child with more
                // output than the pipe holds would block on writing while the parent blocks on
                // waiting.
                EXPECT_EQ(waitpid(pid, status, 0), pid);
                pid = 0;
                return lines;
        }
};

// Sends the same table through a real bus to a second, independent implementation of the protocol.
// This catches a message that is badly encoded yet readable by the library's own reader, which the
// round trip in GoldenTable cannot show.
TEST(UnitAssignmentBus, ReceiverReadsTheGoldenTable) {
        if (!have_receiver())
                VX_SKIP_MISSING_PEER() << "dbus-daemon or python3-dbus is not installed";
        // The locals depend on each other in this order: the directory holds the script and the
        // broker's files, and the receiver connects to the broker. They are destroyed in reverse,
        // so the receiver goes first.
        vxtest::TempDir dir("vx-unit-assignment");
        vxtest::DbusBroker broker(dir.path());
        Receiver receiver(dir.file("receiver.py", kReceiver), broker.address());
        // The script prints this after it has claimed its bus name and registered its object, so
        // the calls below cannot arrive too early.
        ASSERT_EQ(receiver.read_line(), "ready");

        OwnedBus bus = vxtest::connect_to(broker);
        // The row's index travels with the call as its first argument and comes back at the start
        // of each output line, which lets the records be sorted back into rows.
        for (size_t i = 0; i < kGolden.size(); i++) {
                const GoldenCase &c = kGolden[i];
                SCOPED_TRACE(c.assignment);
                OwnedBusMessage m, reply;
                ASSERT_EQ(vx_bus_message_new_method_call(bus.get(), m.put(), "io.vexmora.Test", "/io/vexmora/Test",
                                                         "io.vexmora.Test", "Set"),
                          0);
                ASSERT_EQ(vx_bus_message_append(m.get(), "s", std::to_string(i).c_str()), 1);
                ASSERT_EQ(vx_bus_message_open_container(m.get(), 'a', "(sv)"), 0);
                // Appended straight into the open array of a message for a real connection,
                // without the fixture's build.
                ASSERT_EQ(bus_append_unit_property_assignment(m.get(), c.type, c.assignment), 1);
                ASSERT_EQ(vx_bus_message_close_container(m.get()), 0);
                vx_bus_error error = {};
                // Each call waits for its reply, so the rows are handled one by one and in order.
                // A body that does not match the receiver's signature sa(sv) comes back as an
                // error and stops the test here.
                ASSERT_GE(vx_bus_call(bus.get(), m.get(), 0, &error, reply.put()), 0)
                        << error.name << ": " << error.message;
        }
        // The method just schedules the end of the main loop, so the reply can still go out. The
        // records are printed after the loop has ended, which is why nothing is read from the pipe
        // until now.
        ASSERT_GE(vx_bus_call_method(bus.get(), "io.vexmora.Test", "/io/vexmora/Test", "io.vexmora.Test", "Quit",
                                     nullptr, nullptr, ""),
                  0);

        int status;
        // One slot per row from the start. A row that sends no entry, such as LogsDirectory=,
        // produces no line, and its empty slot still matches the empty expectation.
        std::vector<std::vector<std::string>> got(kGolden.size());
        for (const std::string &line : receiver.read_rest(&status)) {
                // The first tab ends the index. Values cannot contain a raw one, because the
                // receiver escapes bytes below 0x20.
                size_t tab = line.find('\t');
                ASSERT_NE(tab, std::string::npos) << line;
                // at() throws for an index outside the table instead of writing past it. Appending
                // keeps the entries of a row in the order they were sent.
                got.at(std::stoul(line.substr(0, tab))).push_back(line.substr(tab + 1));
        }
        // The status tells whether the script ran to its end: an exception while it prints would
        // give a nonzero status and cut the records short.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The signature in each record is worked out in Python from the types that arrived, so
        // types and values are both checked against the table.
        for (size_t i = 0; i < kGolden.size(); i++)
                EXPECT_EQ(got[i], kGolden[i].entries) << kGolden[i].assignment;
}

} // namespace
