// Access checks after opening a journal reader, and the journal of a running container.
#include "journal-util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acl-util.h"
#include "alloc-util.h"
#include "bus-error.h"
#include "bus-locator.h"
#include "bus-message.h"
#include "fd-util.h"
#include "hashmap.h"
#include "journal-reader.h"
#include "log.h"
#include "strv.h"
#include "user-util.h"

namespace {

// The hint on which groups would let a user who is not root see the whole journal.
void access_check_var_log_journal(bool want_other_users) {
        int r = in_group("vexmora-journal");
        if (r < 0) {
                log_error_errno(r, "Failed to check if we are in the 'vexmora-journal' group: %m");
                return;
        }
        if (r > 0)
                return;

        struct stat st;
        const char *dir = lstat("/run/log/journal", &st) >= 0 ? "/run/log/journal" : "/var/log/journal";
        OwnedStrv g;
        r = acl_search_groups(dir, g.put());
        if (r < 0) {
                log_error_errno(r, "Failed to search journal ACL: %m");
                return;
        }
        if (r > 0)
                return;

        const char *subject = want_other_users ? "other users and the system" : "the system";
        if (strv_isempty(g.get())) {
                log_notice("Hint: You are currently not seeing messages from %s.\n"
                           "      Users in the 'vexmora-journal' group can see all messages. Pass -q to\n"
                           "      turn off this notice.",
                           subject);
                return;
        }

        if (strv_extend(inout(g), "vexmora-journal") < 0) {
                log_oom();
                return;
        }
        strv_sort_uniq(g.get());
        OwnedStr s{strv_join(g.get(), "', '")};
        if (!s) {
                log_oom();
                return;
        }
        log_notice("Hint: You are currently not seeing messages from %s.\n"
                   "      Users in groups '%s' can see all messages.\n"
                   "      Pass -q to turn off this notice.",
                   subject, s.get());
}

} // namespace

bool journal_access_blocked(vx_journal *j) {
        assert_se(j);
        return hashmap_contains(j->errors, INT_TO_PTR(-EACCES));
}

int journal_access_check_and_warn(vx_journal *j, bool quiet, bool want_other_users) {
        assert_se(j);

        if (hashmap_isempty(j->errors)) {
                if (ordered_hashmap_isempty(j->files) && !quiet)
                        log_notice("No journal files were found.");
                return 0;
        }

        int r = 0;
        if (journal_access_blocked(j)) {
                if (!quiet && getuid() != 0)
                        access_check_var_log_journal(want_other_users);
                if (ordered_hashmap_isempty(j->files))
                        r = log_error_errno(EACCES, "No journal files were opened due to insufficient permissions.");
        }

        for (auto [code, path] : hashmap_entries<int, const char *>(j->errors)) {
                int err = code < 0 ? -code : code;
                switch (err) {
                case EACCES:
                        break;
                case ENODATA:
                        log_warning_errno(err, "Journal file %s is truncated, ignoring file.", path);
                        break;
                case EPROTONOSUPPORT:
                        log_warning_errno(err,
                                          "Journal file %1$s uses an unsupported feature, ignoring file.\n"
                                          "Use VEXMORA_LOG_LEVEL=debug scrivenctl --file=%1$s to see the details.",
                                          path);
                        break;
                case EBADMSG:
                        log_warning_errno(err, "Journal file %s corrupted, ignoring file.", path);
                        break;
                case ETOOMANYREFS:
                        log_warning_errno(err, "Too many journal files (limit is at %u) in scope, ignoring file '%s'.",
                                          JOURNAL_FILES_MAX, path);
                        break;
                default:
                        log_warning_errno(err,
                                          "An error was encountered while opening journal file or directory %s, "
                                          "ignoring file: %m",
                                          path);
                }
        }
        return r;
}

int journal_open_machine(vx_journal **ret, const char *machine, int flags) {
        assert_se(ret);
        assert_se(machine);

        if (geteuid() != 0)
                return log_error_errno(SYNTHETIC_ERRNO(EPERM), "Using the --machine= switch requires root privileges.");

        Owned<vx_bus, vx_bus_flush_close_unref> bus;
        if (int r = vx_bus_open_system(bus.put()); r < 0)
                return log_error_errno(r, "Failed to open system bus: %m");

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        OwnedBusMessage reply;
        if (int r = bus_call_method(bus.get(), bus_machine_mgr, "OpenMachineRootDirectory", &error, reply.put(), "s",
                                    machine);
            r < 0)
                return log_error_errno(r, "Failed to open root directory of machine '%s': %s", machine,
                                       bus_error_message(&error, r));

        int fd;
        if (int r = vx_bus_message_read(reply.get(), "h", &fd); r < 0)
                return log_error_errno(r, "Failed to parse bus message: %m");

        OwnedFd copy{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
        if (!copy)
                return log_error_errno(errno, "Failed to duplicate file descriptor: %m");

        vx_journal *j;
        if (int r = vx_journal_open_directory_fd(&j, copy.get(),
                                                 flags | VX_JOURNAL_OS_ROOT | VX_JOURNAL_TAKE_DIRECTORY_FD);
            r < 0)
                return log_error_errno(r, "Failed to open journal in machine '%s': %m", machine);
        copy.release();

        *ret = j;
        return 0;
}
