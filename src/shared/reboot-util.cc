// The argument of the coming reboot, rebooting with it, and the small shutdown switches.
#include "reboot-util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/reboot.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fileio.h"
#include "log.h"
#include "proc-cmdline.h"
#include "string-util.h"
#include "virt.h"

namespace {

// Shared by the writer, the reader and reboot_with_parameter(): all of them must name the same
// file, or an argument that was set would silently not be used.
constexpr const char *REBOOT_PARAM_PATH = "/run/vexmora/reboot-param";
// Bytes without the terminating NUL. With it the longest argument takes 256 bytes.
constexpr size_t REBOOT_PARAM_MAX = 255;

// Without REBOOT_PARAM_VERBOSE the level asked for is dropped and the message goes out at debug
// level, errors included.
int notice_level(RebootParameterFlags flags, int level) {
        return (flags & REBOOT_PARAM_VERBOSE) ? level : LOG_DEBUG;
}

// Three states: -1 until shall_restore_state() has run, then 0 or 1 for the rest of the process.
int restore_state_cached = -1;

} // namespace

bool reboot_parameter_is_valid(const char *parameter) {
        size_t n = 0;
        for (const char *p = parameter; *p; p++, n++) {
                // Plain char may be signed: the byte 0xC3 would then be -61 and slip past the test
                // for values above 127. Converted it is 195 and is refused.
                unsigned char c = static_cast<unsigned char>(*p);
                // Read back as the file's first line, a line break would cut the argument short.
                if (c > 127 || c == '\n' || c == '\r')
                        return false;
        }
        // Exactly 255 bytes pass, 256 do not. An empty string passes too; the writer below handles
        // that case before it validates.
        return n <= REBOOT_PARAM_MAX;
}

int update_reboot_parameter_and_warn(const char *parameter, bool keep) {
        if (isempty(parameter)) {
                if (keep)
                        return 0;
                // A file that is already gone is the wanted state, so clearing the argument twice
                // succeeds both times.
                if (unlink(REBOOT_PARAM_PATH) < 0 && errno != ENOENT)
                        return log_warning_errno(errno, "Failed to unlink reboot parameter file: %m");
                return 0;
        }
        if (!reboot_parameter_is_valid(parameter))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid reboot parameter '%s'.", parameter);

        // The mask belongs to the whole process. It is put back right after the write and before
        // the result is judged, so a failed write cannot leave 0022 behind.
        mode_t saved = umask(0022);
        int r = write_string_file_full(AT_FDCWD, REBOOT_PARAM_PATH, parameter,
                                       WRITE_STRING_FILE_CREATE | WRITE_STRING_FILE_ATOMIC, nullptr, nullptr);
        umask(saved);
        if (r < 0)
                return log_warning_errno(r, "Failed to write reboot parameter file: %m");
        return 0;
}

int read_reboot_parameter(char **parameter) {
        assert_return(parameter, -EINVAL);
        int r = read_one_line_file(REBOOT_PARAM_PATH, parameter);
        // No file means no argument, which is no error. As 0 is returned either way, a caller must
        // preset *parameter to NULL to tell the two apart.
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_debug_errno(r, "Failed to read %s: %m", REBOOT_PARAM_PATH);
        return 0;
}

int reboot_with_parameter(RebootParameterFlags flags) {
        // Anything but 0, a detection error included, skips the argument and leaves only the plain
        // reboot below.
        if (detect_container() == 0) {
                OwnedStr parameter;
                if (int r = read_one_line_file(REBOOT_PARAM_PATH, parameter.put()); r < 0 && r != -ENOENT)
                        log_full_errno(notice_level(flags, LOG_WARNING), r,
                                       "Failed to read reboot parameter file, ignoring: %m");
                // Reached after a failed read as well; then there is normally no text and the
                // plain reboot is next.
                if (!isempty(parameter.get())) {
                        log_full(notice_level(flags, LOG_INFO), "Rebooting with argument '%s'.", parameter.get());
                        if (flags & REBOOT_PARAM_DRY_RUN)
                                return 0;
                        (void) syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART2,
                                       parameter.get());
                        // A successful call does not return, so getting here means failure and
                        // errno is still that of the system call.
                        log_full_errno(notice_level(flags, LOG_WARNING), errno,
                                       "Failed to reboot with parameter, retrying without: %m");
                }
        }
        // Without the flag the result is 0 even when the attempt above failed, so 0 does not say
        // that a reboot is under way.
        if (!(flags & REBOOT_PARAM_FALLBACK))
                return 0;
        log_full(notice_level(flags, LOG_INFO), "Rebooting.");
        if (flags & REBOOT_PARAM_DRY_RUN)
                return 0;
        (void) reboot(RB_AUTOBOOT);
        return log_full_errno(notice_level(flags, LOG_ERR), errno, "Failed to reboot: %m");
}

bool kexec_loaded(void) {
        OwnedStr s;
        int r = read_one_line_file("/sys/kernel/kexec_loaded", s.put());
        if (r < 0) {
                // A missing file only means a kernel without kexec and is not worth a message;
                // either way the answer is no.
                if (r != -ENOENT)
                        log_debug_errno(r, "Unable to read /sys/kernel/kexec_loaded, ignoring: %m");
                return false;
        }
        return s.get()[0] == '1';
}

int create_shutdown_run_nologin_or_warn(void) {
        int r = write_string_file_full(AT_FDCWD, "/run/nologin",
                                       "System is going down. Unprivileged users are not permitted to log in "
                                       "anymore. For technical details, see pam_nologin(8).",
                                       WRITE_STRING_FILE_CREATE | WRITE_STRING_FILE_ATOMIC | WRITE_STRING_FILE_LABEL,
                                       nullptr, nullptr);
        if (r < 0)
                return log_error_errno(r, "Failed to create /run/nologin: %m");
        return 0;
}

bool shall_restore_state(void) {
        if (restore_state_cached >= 0)
                return restore_state_cached;
        bool b = true;
        int r = proc_cmdline_get_bool("vexmora.restore_state", PROC_CMDLINE_TRUE_WHEN_MISSING, &b);
        if (r < 0) {
                log_debug_errno(r, "Failed to parse vexmora.restore_state= kernel command line option, ignoring: %m");
                // Set again because the failed parse may have changed b. The default is then
                // cached like a parsed value, so the message appears once.
                b = true;
        }
        restore_state_cached = b;
        return b;
}
