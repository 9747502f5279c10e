// Stands in for the main program across a re-execution, in a test's sandbox: "first <report>" starts a
// test-run manager with a notification socket and a waiting start job, serializes it and executes itself
// as "second <report> <stream fd>" with the stream and the descriptor set alone left open; the second
// instance starts from the stream and runs the job. Each writes what it saw to the report, one line each.
// A dynamic user allocated by the first instance is taken up again by the second one's unit, as a unit
// running under it would, and each instance reports whether another process can take its UID's lock.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "dynamic-user.h"
#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "manager.h"
#include "unit.h"
#include "user-util.h"

namespace {

constexpr auto test_run = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
bool started;
bool second_instance;
DynamicCreds *kept_creds;
constexpr const char *kept_user = "kept";

const UnitVTable stand_in_vtable = {
        .object_size = sizeof(Unit),
        .load =
                [](Unit *u) {
                        u->load_state = UNIT_LOADED;
                        return 0;
                },
        .coldplug =
                [](Unit *u) {
                        if (!second_instance)
                                return 0;
                        return dynamic_creds_make(u->manager, kept_user, nullptr, &kept_creds);
                },
        .start =
                [](Unit *) {
                        started = true;
                        return 0;
                },
        .active_state = [](Unit *) { return UNIT_INACTIVE; },
};

[[noreturn]] void fail(const char *what, int r) {
        fprintf(stderr, "%s: %s\n", what, strerror(-r));
        exit(EXIT_FAILURE);
}

void report(const char *path, Manager *m, Job *j, FDSet *left) {
        struct stat st = {};
        if (m->notify_fd < 0 || fstat(m->notify_fd, &st) < 0)
                fail("notification socket", -errno);
        // Exit status 1 of flock -n: the lock is held by someone else.
        uid_t uid = UID_INVALID;
        int flock_status = -1;
        if (dynamic_user_lookup_name(m, kept_user, &uid) >= 0) {
                std::string cmd = "flock -n " DYNAMIC_UID_DIR "/" + std::to_string(uid) + " true";
                int status = system(cmd.c_str());
                flock_status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        FILE *f = fopen(path, "ae");
        if (!f)
                fail("report", -errno);
        fprintf(f, "inode=%llu job=%u state=%s transaction=%llu left=%u started=%d uid=%u flock=%d\n",
                static_cast<unsigned long long>(st.st_ino), j ? j->id : 0, j ? job_state_to_string(j->state) : "none",
                static_cast<unsigned long long>(m->last_transaction_id), left ? fdset_size(left) : 0, started, uid,
                flock_status);
        fclose(f);
}

Manager *new_manager(void) {
        Manager *m = nullptr;
        if (int r = manager_new(RUNTIME_SCOPE_SYSTEM, test_run, &m); r < 0)
                fail("manager_new", r);
        return m;
}

int first(const char *self, const char *path) {
        Manager *m = new_manager();
        if (int r = manager_startup(m, nullptr, nullptr); r < 0)
                fail("manager_startup", r);
        // The socket as outside a test run, so that it has something to hand over.
        m->test_run = ManagerTestRunFlags(0);
        if (int r = manager_setup_notify(m); r < 0)
                fail("manager_setup_notify", r);
        m->test_run = test_run;

        Unit *u = nullptr;
        Job *j = nullptr;
        if (int r = manager_load_unit(m, "waiting.service", nullptr, nullptr, &u); r < 0)
                fail("manager_load_unit", r);
        if (int r = manager_add_job_full(m, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, nullptr, &j);
            r < 0)
                fail("manager_add_job_full", r);
        if (int r = dynamic_creds_make(m, kept_user, nullptr, &kept_creds); r < 0)
                fail("dynamic_creds_make", r);
        uid_t uid;
        gid_t gid;
        if (int r = dynamic_creds_realize(kept_creds, nullptr, &uid, &gid); r < 0)
                fail("dynamic_creds_realize", r);
        report(path, m, j, nullptr);

        m->objective = MANAGER_REEXECUTE; // as the main loop hands it back
        FILE *f = nullptr;
        if (int r = manager_open_serialization(m, &f); r < 0)
                fail("manager_open_serialization", r);
        FDSet *fds = fdset_new();
        if (!fds)
                fail("fdset_new", -ENOMEM);
        if (int r = manager_serialize(m, f, fds, false); r < 0)
                fail("manager_serialize", r);
        if (fseeko(f, 0, SEEK_SET) < 0)
                fail("fseeko", -errno);

        // Only the stream and the set cross the exec.
        int stream = fileno(f);
        if (int r = fdset_cloexec(fds, false); r < 0)
                fail("fdset_cloexec", r);
        if (int r = fd_cloexec(stream, false); r < 0)
                fail("fd_cloexec", r);
        if (int r = fdset_put(fds, stream); r < 0)
                fail("fdset_put", r);
        if (int r = fdset_close_others(fds); r < 0)
                fail("fdset_close_others", r);
        std::string number = std::to_string(stream);
        execl(self, self, "second", path, number.c_str(), static_cast<char *>(nullptr));
        fail("execl", -errno);
}

int second(const char *path, const char *number) {
        int stream = atoi(number);
        FILE *f = fdopen(stream, "re");
        if (!f)
                fail("fdopen", -errno);
        FDSet *fds = nullptr;
        if (int r = fdset_new_fill(/* filter_cloexec= */ -1, &fds); r < 0)
                fail("fdset_new_fill", r);
        (void) fdset_remove(fds, stream);

        Manager *m = new_manager();
        second_instance = true;
        if (int r = manager_startup(m, f, fds); r < 0)
                fail("manager_startup", r);
        fclose(f);
        Unit *u = manager_get_unit(m, "waiting.service");
        Job *j = u ? u->job : nullptr;
        report(path, m, j, fds);
        (void) manager_dispatch_run_queue(m);
        report(path, m, u ? u->job : nullptr, fds);
        dynamic_creds_destroy(kept_creds);
        fdset_free(fds);
        manager_free(m);
        return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char *argv[]) {
        log_set_max_level(LOG_WARNING);
        unit_vtable[UNIT_SERVICE] = &stand_in_vtable;
        if (argc == 3 && strcmp(argv[1], "first") == 0)
                return first(argv[0], argv[2]);
        if (argc == 4 && strcmp(argv[1], "second") == 0)
                return second(argv[2], argv[3]);
        fprintf(stderr, "usage: %s first REPORT | second REPORT FD\n", argv[0]);
        return EXIT_FAILURE;
}
