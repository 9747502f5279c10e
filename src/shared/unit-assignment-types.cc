// The settings of single unit types: kill settings, and those of services, sockets, timers, paths, mounts,
// automounts and scopes.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-type.h"
#include "exit-status.h"
#include "open-file.h"
#include "signal-util.h"
#include "string-util.h"
#include "time-format.h"
#include "unit-assignment-internal.h"

namespace {

// A list of numbers that grows as words are read.
struct IntList {
        int32_t *v = nullptr;
        size_t n = 0;

        IntList() = default;
        IntList(const IntList &) = delete;
        IntList &operator=(const IntList &) = delete;
        ~IntList() { free(v); }

        bool add(int32_t x) {
                if (!GREEDY_REALLOC(&v, n + 1))
                        return false;
                v[n++] = x;
                return true;
        }
};

// Exit statuses and signals, each list in the order of the words, as "(aiai)".
int append_exit_statuses(vx_bus_message *m, const char *field, const char *eq) {
        IntList statuses, signals;
        for (const char *p = eq;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        return log_error_errno(r, "Invalid syntax in %s: %s", field, eq);
                if (r == 0)
                        break;

                bool added;
                if (int status = exit_status_from_string(word.get()); status >= 0) {
                        assert_se(status <= 255);
                        added = statuses.add(status);
                } else if (int sig = signal_from_string(word.get()); sig >= 0)
                        added = signals.add(sig);
                else
                        return log_error_errno(sig, "Invalid status or signal %s in %s: %m", word.get(), field);
                if (!added)
                        return log_oom();
        }

        if (int r = bus_append_open_sv(m, field, "(aiai)"); r < 0)
                return r;
        int r = vx_bus_message_open_container(m, BUS_TYPE_STRUCT, "aiai");
        if (r >= 0)
                r = vx_bus_message_append_array(m, 'i', statuses.v, statuses.n * sizeof(int32_t));
        if (r >= 0)
                r = vx_bus_message_append_array(m, 'i', signals.v, signals.n * sizeof(int32_t));
        if (r >= 0)
                r = vx_bus_message_close_container(m);
        if (r < 0)
                return bus_append_message_error(r);
        return bus_append_close_sv(m);
}

int append_timeout_start_stop(vx_bus_message *m, const char *, const char *eq) {
        if (int r = bus_append_parse_sec_rename(m, "TimeoutStartSec", eq); r < 0)
                return r;
        return bus_append_parse_sec_rename(m, "TimeoutStopSec", eq);
}

// ("Listen", a(ss)): the kind of socket, the setting's name without "Listen", and its address.
int append_listen(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, "Listen", "a(ss)", 0u);
        return bus_append_sv(m, "Listen", "a(ss)", 1u, field + strlen("Listen"), eq);
}

int append_monotonic_timer(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, "TimersMonotonic", "a(st)", 0u);
        usec_t t;
        if (int r = parse_sec(eq, &t); r < 0)
                return log_error_errno(r, "Failed to parse %s=%s: %m", field, eq);
        return bus_append_sv(m, "TimersMonotonic", "a(st)", 1u, field, static_cast<uint64_t>(t));
}

int append_calendar_timer(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, "TimersCalendar", "a(ss)", 0u);
        return bus_append_sv(m, "TimersCalendar", "a(ss)", 1u, field, eq);
}

int append_watched_path(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, "Paths", "a(ss)", 0u);
        return bus_append_sv(m, "Paths", "a(ss)", 1u, field, eq);
}

constexpr AssignmentRow kill_rows[] = {
        {"KillMode\0", nullptr, bus_append_string},
        {"SendSIGHUP\0"
         "SendSIGKILL\0",
         nullptr, bus_append_parse_boolean},
        {"KillSignal\0"
         "RestartKillSignal\0"
         "FinalKillSignal\0"
         "WatchdogSignal\0"
         "ReloadSignal\0",
         nullptr, bus_append_signal_from_string},
};

constexpr AssignmentRow service_rows[] = {
        {"PIDFile\0"
         "Type\0"
         "ExitType\0"
         "Restart\0"
         "RestartMode\0"
         "BusName\0"
         "NotifyAccess\0"
         "USBFunctionDescriptors\0"
         "USBFunctionStrings\0"
         "OOMPolicy\0"
         "TimeoutStartFailureMode\0"
         "TimeoutStopFailureMode\0"
         "FileDescriptorStorePreserve\0",
         nullptr, bus_append_string},
        {"PermissionsStartOnly\0"
         "RootDirectoryStartOnly\0"
         "RemainAfterExit\0"
         "GuessMainPID\0",
         nullptr, bus_append_parse_boolean},
        {"RestartSec\0"
         "RestartMaxDelaySec\0"
         "TimeoutStartSec\0"
         "TimeoutStopSec\0"
         "TimeoutAbortSec\0"
         "RuntimeMaxSec\0"
         "RuntimeRandomizedExtraSec\0"
         "WatchdogSec\0",
         nullptr, bus_append_parse_sec_rename},
        {"TimeoutSec\0", nullptr, append_timeout_start_stop},
        {"FileDescriptorStoreMax\0"
         "RestartSteps\0",
         nullptr, bus_append_safe_atou},
        {"ExecCondition\0"
         "ExecStartPre\0"
         "ExecStart\0"
         "ExecStartPost\0"
         "ExecConditionEx\0"
         "ExecStartPreEx\0"
         "ExecStartEx\0"
         "ExecStartPostEx\0"
         "ExecReload\0"
         "ExecStop\0"
         "ExecStopPost\0"
         "ExecReloadEx\0"
         "ExecStopEx\0"
         "ExecStopPostEx\0",
         nullptr, bus_append_exec_command},
        {"RestartPreventExitStatus\0"
         "RestartForceExitStatus\0"
         "SuccessExitStatus\0",
         nullptr, append_exit_statuses},
        {"OpenFile\0", nullptr, bus_append_open_file},
};

constexpr AssignmentRow socket_rows[] = {
        {"Accept\0"
         "FlushPending\0"
         "Writable\0"
         "KeepAlive\0"
         "NoDelay\0"
         "FreeBind\0"
         "Transparent\0"
         "Broadcast\0"
         "PassCredentials\0"
         "PassFileDescriptorsToExec\0"
         "PassSecurity\0"
         "PassPacketInfo\0"
         "ReusePort\0"
         "RemoveOnStop\0"
         "SELinuxContextFromNet\0",
         nullptr, bus_append_parse_boolean},
        {"Priority\0"
         "IPTTL\0"
         "Mark\0",
         nullptr, bus_append_safe_atoi},
        {"IPTOS\0", nullptr, bus_append_ip_tos_from_string},
        {"Backlog\0"
         "MaxConnections\0"
         "MaxConnectionsPerSource\0"
         "KeepAliveProbes\0"
         "TriggerLimitBurst\0"
         "PollLimitBurst\0",
         nullptr, bus_append_safe_atou},
        {"SocketMode\0"
         "DirectoryMode\0",
         nullptr, bus_append_parse_mode},
        {"MessageQueueMaxMessages\0"
         "MessageQueueMessageSize\0",
         nullptr, bus_append_safe_atoi64},
        {"TimeoutSec\0"
         "KeepAliveTimeSec\0"
         "KeepAliveIntervalSec\0"
         "DeferAcceptSec\0"
         "TriggerLimitIntervalSec\0"
         "PollLimitIntervalSec\0",
         nullptr, bus_append_parse_sec_rename},
        {"ReceiveBuffer\0"
         "SendBuffer\0"
         "PipeSize\0",
         nullptr, bus_append_parse_size},
        // The commands the manager runs for sockets: chown and stop-pre too, and reload for it to refuse.
        {"ExecStartPre\0"
         "ExecStartChown\0"
         "ExecStartPost\0"
         "ExecReload\0"
         "ExecStopPre\0"
         "ExecStopPost\0",
         nullptr, bus_append_exec_command},
        {"SmackLabel\0"
         "SmackLabelIPIn\0"
         "SmackLabelIPOut\0"
         "TCPCongestion\0"
         "BindToDevice\0"
         "BindIPv6Only\0"
         "FileDescriptorName\0"
         "SocketUser\0"
         "SocketGroup\0"
         "Timestamping\0",
         nullptr, bus_append_string},
        {"Symlinks\0", nullptr, bus_append_words},
        {"SocketProtocol\0", nullptr, bus_append_parse_ip_protocol},
        {"ListenStream\0"
         "ListenDatagram\0"
         "ListenSequentialPacket\0"
         "ListenNetlink\0"
         "ListenSpecial\0"
         "ListenMessageQueue\0"
         "ListenFIFO\0"
         "ListenUSBFunction\0",
         nullptr, append_listen},
};

constexpr AssignmentRow timer_rows[] = {
        {"WakeSystem\0"
         "RemainAfterElapse\0"
         "Persistent\0"
         "OnTimezoneChange\0"
         "OnClockChange\0"
         "FixedRandomDelay\0"
         "DeferReactivation\0",
         nullptr, bus_append_parse_boolean},
        {"AccuracySec\0"
         "RandomizedDelaySec\0",
         nullptr, bus_append_parse_sec_rename},
        {"OnActiveSec\0"
         "OnBootSec\0"
         "OnStartupSec\0"
         "OnUnitActiveSec\0"
         "OnUnitInactiveSec\0",
         nullptr, append_monotonic_timer},
        {"OnCalendar\0", nullptr, append_calendar_timer},
};

constexpr AssignmentRow path_rows[] = {
        {"MakeDirectory\0", nullptr, bus_append_parse_boolean},
        {"DirectoryMode\0", nullptr, bus_append_parse_mode},
        {"PathExists\0"
         "PathExistsGlob\0"
         "PathChanged\0"
         "PathModified\0"
         "DirectoryNotEmpty\0",
         nullptr, append_watched_path},
        {"TriggerLimitBurst\0"
         "PollLimitBurst\0",
         nullptr, bus_append_safe_atou},
        {"TriggerLimitIntervalSec\0"
         "PollLimitIntervalSec\0",
         nullptr, bus_append_parse_sec_rename},
};

constexpr AssignmentRow mount_rows[] = {
        {"What\0"
         "Where\0"
         "Options\0"
         "Type\0",
         nullptr, bus_append_string},
        {"TimeoutSec\0", nullptr, bus_append_parse_sec_rename},
        {"DirectoryMode\0", nullptr, bus_append_parse_mode},
        {"SloppyOptions\0"
         "LazyUnmount\0"
         "ForceUnmount\0"
         "ReadwriteOnly\0",
         nullptr, bus_append_parse_boolean},
};

constexpr AssignmentRow automount_rows[] = {
        {"Where\0"
         "ExtraOptions\0",
         nullptr, bus_append_string},
        {"DirectoryMode\0", nullptr, bus_append_parse_mode},
        {"TimeoutIdleSec\0", nullptr, bus_append_parse_sec_rename},
};

constexpr AssignmentRow scope_rows[] = {
        {"RuntimeMaxSec\0"
         "RuntimeRandomizedExtraSec\0"
         "TimeoutStopSec\0",
         nullptr, bus_append_parse_sec_rename},
        {"User\0"
         "Group\0"
         "OOMPolicy\0",
         nullptr, bus_append_string},
};

} // namespace

int bus_append_kill_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(kill_rows, m, field, eq);
}

int bus_append_service_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(service_rows, m, field, eq);
}

int bus_append_socket_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(socket_rows, m, field, eq);
}

int bus_append_timer_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(timer_rows, m, field, eq);
}

int bus_append_path_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(path_rows, m, field, eq);
}

int bus_append_mount_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(mount_rows, m, field, eq);
}

int bus_append_automount_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(automount_rows, m, field, eq);
}

int bus_append_scope_property(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_from_rows(scope_rows, m, field, eq);
}

int bus_append_open_file(vx_bus_message *m, const char *field, const char *eq) {
        OwnedOpenFile of;
        if (int r = open_file_parse(eq, of.put()); r < 0)
                return log_error_errno(r, "Failed to parse OpenFile= setting: %m");
        return bus_append_sv(m, field, "a(sst)", 1u, of->path, of->fdname, static_cast<uint64_t>(of->flags));
}
