// The program's own arguments and its share of the kernel command line.
#include "command-line.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>

#include "log.h"
#include "parse-util.h"
#include "proc-cmdline.h"

namespace init {

// Collects the options in a local Arguments that reaches *ret only after the last word was read,
// so an error leaves the caller's copy untouched. Of --system and --user the later one wins.
int parse_argv(int argc, char *argv[], Arguments *ret) {
        // Numbered from 256, beyond any character, so that no option can be mistaken for the '?'
        // getopt_long returns for a word it does not know.
        enum { ARG_SYSTEM = 0x100, ARG_USER, ARG_DESERIALIZE, ARG_SWITCHED_ROOT };
        static const struct option options[] = {
                {"system", no_argument, nullptr, ARG_SYSTEM},
                {"user", no_argument, nullptr, ARG_USER},
                {"deserialize", required_argument, nullptr, ARG_DESERIALIZE},
                {"switched-root", no_argument, nullptr, ARG_SWITCHED_ROOT},
                {},
        };
        Arguments a;
        // The kernel's words are not ours to refuse, and getopt must not print about them.
        opterr = 0;
        // With glibc, 0 instead of 1 also resets getopt's internal scanning state, so parsing
        // starts afresh even if getopt ran before in this process.
        optind = 0;
        int c;
        while ((c = getopt_long(argc, argv, "", options, nullptr)) >= 0)
                switch (c) {
                case ARG_SYSTEM:
                        a.scope = RUNTIME_SCOPE_SYSTEM;
                        break;
                case ARG_USER:
                        a.scope = RUNTIME_SCOPE_USER;
                        break;
                case ARG_DESERIALIZE: {
                        int fd;
                        // Descriptors 0 to 2 are the standard streams: "--deserialize=2" fails
                        // here, while "--deserialize=3" goes on to the check that it is open.
                        if (safe_atoi(optarg, &fd) < 0 || fd < 3)
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid serialization fd: %s", optarg);
                        if (fcntl(fd, F_GETFD) < 0)
                                return log_error_errno(errno, "Serialization fd %d is not open: %m", fd);
                        a.deserialize_fd = fd;
                        break;
                }
                case ARG_SWITCHED_ROOT:
                        a.switched_root = true;
                        break;
                // A "--deserialize" without its number also ends up here and leaves deserialize_fd
                // at -EBADF.
                default:
                        break;
                }
        *ret = a;
        return 0;
}

namespace {

int parse_item(const char *key, const char *value, void *data) {
        if (!proc_cmdline_key_streq(key, "vexmora.show_status"))
                return 0;
        // The untyped pointer is the one parse_kernel_command_line() passes in; the type must be
        // changed in both places together, as the compiler cannot check the cast.
        auto *show_status = static_cast<ShowStatus *>(data);
        if (!value) {
                *show_status = SHOW_STATUS_YES;
                return 0;
        }
        if (parse_show_status(value, show_status) < 0)
                log_warning("Failed to parse show status switch %s, ignoring.", value);
        return 0;
}

} // namespace

int parse_kernel_command_line(ShowStatus *show_status) {
        if (int r = proc_cmdline_parse(parse_item, show_status, PROC_CMDLINE_DROP_RD_PREFIX); r < 0)
                return log_warning_errno(r, "Failed to parse kernel command line, ignoring: %m");
        return 0;
}

} // namespace init
