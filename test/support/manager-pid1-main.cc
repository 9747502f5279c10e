// The manager that runs as PID 1 of the harness's namespaces, driven as the main program drives it.
//
// Exit statuses: 0 after the exit the caller asked for (the end of the command pipe), freed without
// leaks; 1 start-up failed; 2 the loop failed; 3 leaks (sanitizer builds); 4 the manager ended for another
// objective; 10, 11 and 12 the harness's own set-up (manager-pid1.cc: mounts, namespaces, the bus directory).
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <string>

#include "bus-error.h"
#include "fdset.h"
#include "fd-util.h"
#include "log.h"
#include "manager-pid1.h"
#include "manager.h"
#include "serialize.h"

#if defined(__SANITIZE_ADDRESS__)
// Takes a manager through start-up, its loop and its release, and turns the way it ended into an
// exit status. Command lines from the caller arrive on one pipe and answers go back on another,
// and the end of the command pipe is the request to exit. The commands are read by an event source
// on the manager's own loop, so they run in the same thread as its other events.
// manager_pid1_main() creates and frees the manager; run() holds what must last as long as the
// loop, and must drop the event source before it returns.
#define VX_PID1_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature. The test is nested because a compiler
// without that macro could not parse it in the condition above.
#define VX_PID1_LEAK_CHECK 1
#endif
#endif
#ifdef VX_PID1_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vxtest {

namespace {

// What on_control() works on. It lives on the stack of run(), and pending keeps the start of a
// line whose end has not been read yet.
struct Commands {
        Manager *m;
        const ManagerPid1Child *child;
        std::string pending;
};

int on_control(vx_event_source *, int fd, uint32_t, void *userdata) {
        auto *c = static_cast<Commands *>(userdata);
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        // Nothing to read after all: the source stays in place and the next event tries again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return 0;
        if (n <= 0) {
                // The caller let go: exit as asked.
                c->m->objective = MANAGER_EXIT;
                return 0;
        }
        c->pending.append(buf, static_cast<size_t>(n));
        // Reads do not stop at line ends: "a\nb\nc" gives answers to a and b, and c waits in
        // pending for its newline.
        for (size_t end; (end = c->pending.find('\n')) != std::string::npos;) {
                std::string line = c->pending.substr(0, end);
                c->pending.erase(0, end + 1);
                // Without a callback the answer is an empty line, since ManagerPid1::command()
                // waits for a newline. The callback's text must hold none itself, or the rest
                // would be taken for the answer to the next command.
                std::string answer = c->child->options->on_command ? c->child->options->on_command(c->m, line) : "";
                answer += '\n';
                (void) !write(c->child->answer_fd, answer.data(), answer.size());
        }
        return 0;
}

// The saved state as a re-executed manager finds it: a serialization file read from its start.
FILE *saved_state(const std::string &text) {
        FILE *f = nullptr;
        if (open_serialization_file("manager-pid1-state", &f) < 0)
                return nullptr;
        // After writing, the position is at the end of the file; without the seek a reader would
        // find nothing.
        if (fwrite(text.data(), 1, text.size(), f) != text.size() || fflush(f) != 0 || fseek(f, 0, SEEK_SET) < 0) {
                fclose(f);
                return nullptr;
        }
        return f;
}

int run(Manager *m, const ManagerPid1Child &child) {
        OwnedFile state;
        OwnedFDSet fds;
        // With no saved state both pointers stay null, and the manager starts afresh.
        if (!child.options->saved_state.empty()) {
                state.reset(saved_state(child.options->saved_state));
                fds.reset(fdset_new());
                if (!state || !fds) {
                        log_error("manager-pid1: cannot hold the saved state.");
                        return 1;
                }
        }
        if (int r = manager_startup(m, state.get(), fds.get()); r < 0) {
                log_error_errno(r, "manager-pid1: start-up failed: %m");
                return 1;
        }
        for (const char *name : {"dbus.socket", "dbus.service"})
                (void) manager_add_job_by_name_and_warn(m, JOB_START, name, JOB_REPLACE, nullptr, nullptr);

        Commands commands{m, &child, {}};
        vx_event_source *source = nullptr;
        // Added after start-up: lines the caller wrote earlier wait in the pipe until the loop
        // reads them.
        if (int r = vx_event_add_io(m->event_loop, &source, child.control_fd, EPOLLIN, on_control, &commands); r < 0) {
                log_error_errno(r, "manager-pid1: cannot watch the command pipe: %m");
                return 1;
        }
        int status = 0;
        for (unsigned reloads = 0;;) {
                int r = manager_loop(m);
                if (r < 0) {
                        log_error_errno(r, "manager-pid1: the loop failed: %m");
                        status = 2;
                        break;
                }
                if (r == MANAGER_RELOAD) {
                        manager_send_reloading(m);
                        if (int q = manager_reload(m); q < 0)
                                log_warning_errno(q, "manager-pid1: reload failed: %m");
                        // Clears the request just served, also when the reload failed; otherwise
                        // the old objective would still stand when the loop is entered again.
                        m->objective = MANAGER_OK;
                        // What ManagerPid1::reload() waits for.
                        fprintf(stderr, "manager-pid1: reloaded %u\n", ++reloads);
                        fflush(stderr);
                        continue;
                }
                if (r != MANAGER_EXIT) {
                        log_error("manager-pid1: the manager ended with objective %s.",
                                  manager_objective_to_string(static_cast<ManagerObjective>(r)));
                        status = 4;
                }
                break;
        }
        // The source points to commands, which ends with this function, and it belongs to the loop
        // of a manager that is freed next.
        vx_event_source_disable_unref(source);
        return status;
}

} // namespace

int manager_pid1_main(const ManagerPid1Child &child) {
        // Set up before the manager exists, so that a failure to create it is logged too.
        log_set_target(LOG_TARGET_CONSOLE);
        log_set_max_level(child.options->log_level);
        log_open();

        Manager *m = nullptr;
        if (int r = manager_new(child.options->user ? RUNTIME_SCOPE_USER : RUNTIME_SCOPE_SYSTEM,
                                ManagerTestRunFlags(MANAGER_TEST_NORMAL), &m);
            r < 0) {
                log_error_errno(r, "manager-pid1: manager_new() failed: %m");
                return 1;
        }
        int status = run(m, child);
        // Freed whatever run() returned, and before the leak check, so that the check sees only
        // what the release left behind.
        manager_free(m);
#ifdef VX_PID1_LEAK_CHECK
        // Asked for explicitly because pid1() leaves with _exit(), which skips the check at normal
        // exit. Leaks take precedence: a failed loop, status 2, is reported as 3 if there are any.
        if (__lsan_do_recoverable_leak_check() != 0)
                return 3;
#endif
        return status;
}

} // namespace vxtest
