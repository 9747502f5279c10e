// Exit statuses: their names and classes, and whether a process ended cleanly.
#include "exit-status.h"

#include <errno.h>
#include <signal.h>

#include "log.h"
#include "parse-util.h"
#include "string-util.h"

#define LIBC(name)                                                                                                     \
        { name, EXIT_STATUS_LIBC }
#define VEXMORA(name)                                                                                                  \
        { name, EXIT_STATUS_VEXMORA }
#define LSB(name)                                                                                                      \
        { name, EXIT_STATUS_LSB }
#define BSD(name)                                                                                                      \
        { name, EXIT_STATUS_BSD }
#define UNNAMED                                                                                                        \
        { nullptr, ExitStatusClass(0) }
#define UNNAMED_8 UNNAMED, UNNAMED, UNNAMED, UNNAMED, UNNAMED, UNNAMED, UNNAMED, UNNAMED
#define UNNAMED_64 UNNAMED_8, UNNAMED_8, UNNAMED_8, UNNAMED_8, UNNAMED_8, UNNAMED_8, UNNAMED_8, UNNAMED_8

const ExitStatusMapping exit_status_mappings[256] = {
        /* 0 */ LIBC("SUCCESS"),
        LIBC("FAILURE"),
        LSB("INVALIDARGUMENT"),
        LSB("NOTIMPLEMENTED"),
        LSB("NOPERMISSION"),
        LSB("NOTINSTALLED"),
        LSB("NOTCONFIGURED"),
        LSB("NOTRUNNING"),
        /* 8 */ UNNAMED_8,
        UNNAMED_8,
        UNNAMED_8,
        UNNAMED_8,
        UNNAMED_8,
        UNNAMED_8,
        UNNAMED_8,
        /* 64 */ BSD("USAGE"),
        BSD("DATAERR"),
        BSD("NOINPUT"),
        BSD("NOUSER"),
        BSD("NOHOST"),
        BSD("UNAVAILABLE"),
        BSD("SOFTWARE"),
        BSD("OSERR"),
        BSD("OSFILE"),
        BSD("CANTCREAT"),
        BSD("IOERR"),
        BSD("TEMPFAIL"),
        BSD("PROTOCOL"),
        BSD("NOPERM"),
        BSD("CONFIG"),
        /* 79 */ UNNAMED,
        /* 80 */ UNNAMED_8,
        UNNAMED_8,
        UNNAMED_8,
        UNNAMED_8,
        UNNAMED_8,
        UNNAMED_8,
        /* 128 */ UNNAMED_64,
        /* 192 */ UNNAMED_8,
        /* 200 */ VEXMORA("CHDIR"),
        VEXMORA("NICE"),
        VEXMORA("FDS"),
        VEXMORA("EXEC"),
        VEXMORA("MEMORY"),
        VEXMORA("LIMITS"),
        VEXMORA("OOM_ADJUST"),
        VEXMORA("SIGNAL_MASK"),
        VEXMORA("STDIN"),
        VEXMORA("STDOUT"),
        /* 210 */ VEXMORA("CHROOT"),
        VEXMORA("IOPRIO"),
        VEXMORA("TIMERSLACK"),
        VEXMORA("SECUREBITS"),
        VEXMORA("SETSCHEDULER"),
        VEXMORA("CPUAFFINITY"),
        VEXMORA("GROUP"),
        VEXMORA("USER"),
        VEXMORA("CAPABILITIES"),
        VEXMORA("CGROUP"),
        /* 220 */ VEXMORA("SETSID"),
        VEXMORA("CONFIRM"),
        VEXMORA("STDERR"),
        UNNAMED,
        VEXMORA("PAM"),
        VEXMORA("NETWORK"),
        VEXMORA("NAMESPACE"),
        VEXMORA("NO_NEW_PRIVILEGES"),
        VEXMORA("SECCOMP"),
        VEXMORA("SELINUX_CONTEXT"),
        /* 230 */ VEXMORA("PERSONALITY"),
        VEXMORA("APPARMOR"),
        VEXMORA("ADDRESS_FAMILIES"),
        VEXMORA("RUNTIME_DIRECTORY"),
        UNNAMED,
        VEXMORA("CHOWN"),
        VEXMORA("SMACK_PROCESS_LABEL"),
        VEXMORA("KEYRING"),
        VEXMORA("STATE_DIRECTORY"),
        VEXMORA("CACHE_DIRECTORY"),
        /* 240 */ VEXMORA("LOGS_DIRECTORY"),
        VEXMORA("CONFIGURATION_DIRECTORY"),
        VEXMORA("NUMA_POLICY"),
        VEXMORA("CREDENTIALS"),
        VEXMORA("BPF"),
        VEXMORA("KSM"),
        /* 246 */ UNNAMED_8,
        UNNAMED,
        /* 255 */ VEXMORA("EXCEPTION"),
};

int exit_status_from_string(const char *s) {
        for (size_t i = 0; i < ELEMENTSOF(exit_status_mappings); i++)
                if (exit_status_mappings[i].name && streq(exit_status_mappings[i].name, s))
                        return static_cast<int>(i);

        // Decimal, as written in unit files: "010" is ten.
        uint8_t u;
        if (int r = safe_atou8_full(s, 10, &u); r < 0)
                return r;
        return u;
}

const char *exit_status_to_string(int status, ExitStatusClass mask) {
        if (static_cast<unsigned>(status) >= ELEMENTSOF(exit_status_mappings))
                return nullptr;
        const ExitStatusMapping &m = exit_status_mappings[status];
        return m.class_ & mask ? m.name : nullptr;
}

const char *exit_status_class(int status) {
        if (static_cast<unsigned>(status) >= ELEMENTSOF(exit_status_mappings))
                return nullptr;
        switch (exit_status_mappings[status].class_) {
        case EXIT_STATUS_LIBC:
                return "libc";
        case EXIT_STATUS_VEXMORA:
                return "vexmora";
        case EXIT_STATUS_LSB:
                return "LSB";
        case EXIT_STATUS_BSD:
                return "BSD";
        default:
                return nullptr;
        }
}

bool exit_status_set_test(const ExitStatusSet *set, int code, int status) {
        if (code == CLD_EXITED)
                return bitmap_isset(&set->status, status);
        if (IN_SET(code, CLD_KILLED, CLD_DUMPED))
                return bitmap_isset(&set->signal, status);
        return false;
}

bool exit_status_set_is_empty(const ExitStatusSet *set) {
        return !set || (bitmap_isclear(&set->status) && bitmap_isclear(&set->signal));
}

void exit_status_set_free(ExitStatusSet *set) {
        assert_se(set);
        bitmap_clear(&set->status);
        bitmap_clear(&set->signal);
}

bool is_clean_exit(int code, int status, ExitClean clean, const ExitStatusSet *success_status) {
        if (code == CLD_EXITED)
                return status == 0 || (success_status && bitmap_isset(&success_status->status, status));

        if (code == CLD_KILLED)
                return (clean == EXIT_CLEAN_DAEMON && IN_SET(status, SIGHUP, SIGINT, SIGPIPE, SIGTERM)) ||
                       (success_status && bitmap_isset(&success_status->signal, status));

        return false;
}
