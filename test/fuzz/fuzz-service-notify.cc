// Fuzz target for a service's notification messages: arbitrary lines with a few descriptors, sent as a
// non-root process to a service in any state, type and access mode. Nothing crashes, and every
// descriptor ends closed, still in the set for the manager to close, or held as the new main process.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "manager.h"
#include "pidref.h"
#include "service.h"
#include "unit-fuzz.h"
#include "unit.h"
#include "plain-schedule.h"

namespace {

// The unit directory and a child that stands in as main process; a foreign PID from a non-root sender
// is refused, so the manager never signals anything but this child.
struct Scratch : fuzz::ScratchUnitDir {
        pid_t child = -1;
        Scratch() : ScratchUnitDir("fuzz-service-notify") {
                put("fuzz.service", "[Service]\nExecStart=/bin/true\nFileDescriptorStoreMax=2\n");
        }
        ~Scratch() {
                if (child > 0) {
                        kill(child, SIGKILL);
                        (void) waitpid(child, nullptr, 0);
                }
        }
        // A live child, made anew when a message had it killed.
        pid_t main_process() {
                if (child > 0 && waitpid(child, nullptr, WNOHANG) == 0)
                        return child;
                child = fork();
                assert_se(child >= 0);
                if (child == 0) {
                        (void) prctl(PR_SET_PDEATHSIG, SIGKILL);
                        // What the stop and watchdog paths send must neither end it nor dump core.
                        for (int sig = 1; sig < 32; sig++)
                                if (sig != SIGKILL && sig != SIGSTOP)
                                        (void) signal(sig, SIG_IGN);
                        for (;;)
                                pause();
                }
                return child;
        }
};

constexpr ServiceType types[] = {SERVICE_SIMPLE, SERVICE_NOTIFY, SERVICE_NOTIFY_RELOAD, SERVICE_EXEC};

} // namespace

// Byte 0: the state; byte 1: access (bits 0-1), the sender is the main process (bit 2), descriptors
// (bits 3-4), type (bits 5-6); the rest: the message, one line per key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 2 || size > 8192)
                return 0;
        log_set_max_level(LOG_CRIT);
        static Scratch scratch;

        Manager *m = fuzz::new_unit_manager();
        Unit *u = nullptr;
        assert_se(manager_load_unit(m, "fuzz.service", nullptr, nullptr, &u) >= 0);
        assert_se(u->load_state == UNIT_LOADED);
        Service *s = SERVICE(u);

        s->state = ServiceState(data[0] % _SERVICE_STATE_MAX);
        s->notify_access = NotifyAccess(data[1] & 3);
        s->type = types[(data[1] >> 5) & 3];
        pid_t main_pid = scratch.main_process();
        assert_se(pidref_set_pid(&s->main_pid, main_pid) == 0);
        s->main_pid_known = true;
        pid_t sender_pid = data[1] & 4 ? main_pid : getpid();

        std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
        text.resize(strlen(text.c_str()));
        std::vector<std::string> split;
        for (size_t at = 0, end;; at = end + 1) {
                end = text.find('\n', at);
                split.push_back(text.substr(at, end == std::string::npos ? end : end - at));
                if (end == std::string::npos)
                        break;
        }
        std::vector<char *> lines;
        for (std::string &l : split)
                lines.push_back(l.data());
        lines.push_back(nullptr);

        // Pipe ends, each an inode of its own: a closed one's number may be taken again by the next
        // descriptor the manager opens (a timer's, say), which the check below must tell apart.
        size_t n_fds = (data[1] >> 3) & 3;
        int fds[3];
        ino_t inodes[3];
        OwnedFDSet set{fdset_new()};
        assert_se(set);
        for (size_t i = 0; i < n_fds; i++) {
                int p[2];
                assert_se(pipe2(p, O_CLOEXEC) == 0);
                safe_close(p[1]);
                fds[i] = p[0];
                struct stat st;
                assert_se(fstat(fds[i], &st) == 0);
                inodes[i] = st.st_ino;
                assert_se(fdset_put(set.get(), fds[i]) >= 0);
        }

        PidRef sender = PIDREF_NULL;
        assert_se(pidref_set_pid(&sender, sender_pid) == 0);
        struct ucred cred = {sender_pid, 65534, 65534};
        service_notify_message(u, &sender, &cred, lines.data(), set.get());
        pidref_done(&sender);

        // Every descriptor is still the set's, the main process's pidfd, stored, or closed: a refused one
        // is closed asynchronously, so wait for that.
        for (size_t i = 0; i < n_fds; i++) {
                bool stored = false;
                for (ServiceFDStore *fs = s->fd_store; fs; fs = fs->next)
                        stored = stored || fs->fd == fds[i];
                if (fdset_contains(set.get(), fds[i]) || s->main_pid.fd == fds[i] || stored)
                        continue;
                for (int tries = 0;; tries++) {
                        struct stat st;
                        if (fstat(fds[i], &st) < 0 || st.st_ino != inodes[i])
                                break;
                        assert_se(tries < 5000);
                        usleep(1000);
                }
        }
        set.reset();
        manager_free(m);
        return 0;
}
