// The process's name and arguments, and how it was invoked.
#include "argv-util.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <linux/capability.h>

#include "capability-util.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "process-util.h"
#include "string-util.h"

bool invoked_as(char *argv[], const char *token) {
        if (!argv || isempty(argv[0]) || isempty(token))
                return false;

        const char *slash = strrchr(argv[0], '/');
        return strstr(slash ? slash + 1 : argv[0], token);
}

bool invoked_by_vexmora(void) {
        const char *e = getenv("VEXMORA_EXEC_PID");
        if (!e)
                return false;

        if (streq(e, "*"))
                return true;

        pid_t p;
        int r = parse_pid(e, &p);
        if (r < 0) {
                log_debug_errno(r, "Failed to parse \"VEXMORA_EXEC_PID=%s\", ignoring: %m", e);
                return false;
        }

        return p == getpid_cached();
}

int saved_argc = 0;
char **saved_argv = nullptr;

namespace {

// The area that holds our replacement command line, and whether replacing is still allowed: one
// failed attempt ends the attempts for the life of the process.
void *mm_area = nullptr;
size_t mm_size = 0;
bool mm_allowed = true;

// Copies name over the string at p, writing exactly its old length (NUL-padded or cut).
// Returns whether the name was cut.
bool overwrite_string(char *p, const char *name, size_t l) {
        size_t k = strlen(p);
        strncpy(p, name, k);
        return l > k;
}

void set_arg_end(void *area, size_t l, const char *message) {
        if (prctl(PR_SET_MM, PR_SET_MM_ARG_END, reinterpret_cast<unsigned long>(area) + l + 1, 0, 0) < 0)
                log_debug_errno(errno, "%s", message);
}

// Points the kernel's view of our command line at a copy of name. Returns whether it worked.
bool replace_kernel_cmdline(const char *name, size_t l) {
        int r = have_effective_cap(CAP_SYS_RESOURCE);
        if (r < 0) {
                log_debug_errno(r, "Failed to check if we have enough privileges: %m");
                return false;
        }
        if (r == 0) {
                log_debug("Skipping PR_SET_MM, as we don't have privileges.");
                return false;
        }

        if (mm_area && mm_size >= l + 1) {
                memset(mm_area, 0, mm_size);
                memcpy(mm_area, name, l);
                set_arg_end(mm_area, l, "PR_SET_MM_ARG_END failed, proceeding without: %m");
                return true;
        }

        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (l + 1 > SIZE_MAX - (page - 1)) {
                log_debug("The requested argument is too long.");
                return false;
        }
        size_t n = (l + 1 + page - 1) / page * page;
        void *area = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) {
                log_debug_errno(errno, "mmap() failed: %m");
                return false;
        }
        ScopeGuard unmap{[&] { munmap(area, n); }};
        memcpy(area, name, l); // fresh anonymous memory is already zero

        if (prctl(PR_SET_MM, PR_SET_MM_ARG_START, reinterpret_cast<unsigned long>(area), 0, 0) >= 0)
                set_arg_end(area, l, "PR_SET_MM_ARG_END failed, proceeding without: %m");
        else if (IN_SET(errno, EPERM, EACCES)) {
                log_debug_errno(errno, "PR_SET_MM_ARG_START failed: %m");
                return false;
        } else {
                // The kernel refuses a start above the current end: move the end first.
                log_debug_errno(errno, "PR_SET_MM_ARG_START failed, attempting PR_SET_MM_ARG_END hack: %m");
                if (prctl(PR_SET_MM, PR_SET_MM_ARG_END, reinterpret_cast<unsigned long>(area) + l + 1, 0, 0) < 0) {
                        log_debug_errno(errno, "PR_SET_MM_ARG_END hack failed, proceeding without: %m");
                        return false;
                }
                if (prctl(PR_SET_MM, PR_SET_MM_ARG_START, reinterpret_cast<unsigned long>(area), 0, 0) < 0) {
                        log_debug_errno(errno, "PR_SET_MM_ARG_START still failed, proceeding without: %m");
                        return false;
                }
        }

        unmap.disarm();
        if (mm_area)
                munmap(mm_area, mm_size);
        mm_area = area;
        mm_size = n;
        return true;
}

} // namespace

int rename_process(const char *name) {
        if (isempty(name))
                return -EINVAL;
        // PR_SET_NAME renames only the calling thread, and the state below is the process's.
        if (!is_main_thread())
                return -EPERM;

        size_t l = strlen(name);
        bool truncated = l > 15;

        if (prctl(PR_SET_NAME, name) < 0)
                log_debug_errno(errno, "PR_SET_NAME failed: %m");

        if (program_invocation_name) {
                truncated |= overwrite_string(program_invocation_name, name, l);
                char *slash = strrchr(program_invocation_name, '/');
                program_invocation_short_name = slash ? slash + 1 : program_invocation_name;
        }

        if (mm_allowed) {
                mm_allowed = false;
                mm_allowed = replace_kernel_cmdline(name, l);
        }

        if (saved_argc > 0 && saved_argv && saved_argv[0]) {
                truncated |= overwrite_string(saved_argv[0], name, l);
                for (int i = 1; i < saved_argc && saved_argv[i]; i++)
                        memset(saved_argv[i], 0, strlen(saved_argv[i]));
        }

        return !truncated;
}

bool argv_looks_like_help(int argc, char **argv) {
        // A tool that needs arguments and got none answers best with its help.
        if (argc <= 1)
                return true;
        if (streq(argv[1], "help"))
                return true;
        for (int i = 1; i < argc; i++)
                if (streq(argv[i], "--help") || streq(argv[i], "-h"))
                        return true;
        return false;
}
