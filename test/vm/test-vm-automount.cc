// Automount units on the guest's autofs: the mount made at start with the kernel's idle timeout, a process
// blocked below the mount point released once the mount unit is mounted, one failed by a stop, and the
// hang-up when someone else unmounts. The manager runs no executor: the test makes the mount itself.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "automount.h"
#include "bus-error.h"
#include "bus-settings.h"
#include "fdset.h"
#include "job.h"
#include "mount.h"
#include "unit-dependency.h"
#include "unit-set-properties.h"
#include "event-run.h"
#include "files.h"
#include "log-capture.h"
#include "manager.h"
#include "mountpoint-util.h"
#include "sandbox.h"
#include "scratch-units.h"

namespace {

using vxtest::capture_log;
using vxtest::read_file;
using vxtest::write_file;

// The options of the autofs entry on path in this namespace's mount table, or "".
std::string autofs_options(const std::string &path) {
        for (const std::string &line : vxtest::lines_of(read_file("/proc/self/mountinfo"))) {
                // "id parent dev root target options [optional fields] - type source super-options"
                size_t sep = line.find(" - ");
                std::string head = line.substr(0, sep), tail = line.substr(sep + 3);
                size_t t1 = head.find(' ', head.find(' ', head.find(' ', head.find(' ') + 1) + 1) + 1);
                std::string target = head.substr(t1 + 1, head.find(' ', t1 + 1) - t1 - 1);
                if (target == path && tail.rfind("autofs ", 0) == 0)
                        return tail;
        }
        return "";
}

// A child, outside the manager's process group (which the kernel lets through without asking), that
// looks below the mount point and exits with the errno it got.
pid_t stat_below() {
        pid_t child = fork();
        if (child == 0) {
                if (setpgid(0, 0) < 0)
                        vxtest::exit_child(100);
                struct stat st;
                vxtest::exit_child(stat("/tmp/am/x", &st) < 0 ? errno : 0);
        }
        EXPECT_GT(child, 0);
        return child;
}

struct Guest;
int wait_for(Guest &g, pid_t child);

struct Guest {
        std::string dir = "/tmp/units";
        Manager *m = nullptr;
        std::string log;
        Automount *a = nullptr;

        explicit Guest(const std::string &settings) {
                std::filesystem::create_directories(dir);
                m = vxtest::new_scratch_manager(dir);
                write_file(dir + "/tmp-am.automount", "[Unit]\nDefaultDependencies=no\n[Automount]\n" + settings);
                write_file(dir + "/tmp-am.mount", "[Unit]\nDefaultDependencies=no\n[Mount]\nWhat=tmpfs\nType=tmpfs\n");
                Unit *u = nullptr;
                call([&] {
                        EXPECT_GE(manager_load_unit_prepare(m, "tmp-am.automount", nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                EXPECT_TRUE(u && u->load_state == UNIT_LOADED) << log;
                a = u ? AUTOMOUNT(u) : nullptr;
        }
        ~Guest() { manager_free(m); }
        Guest(const Guest &) = delete;
        Guest &operator=(const Guest &) = delete;

        void call(const std::function<void()> &fn) { log += capture_log(fn); }
        void run_until(const std::function<bool()> &done) {
                call([&] { vxtest::run_event_until(m->event_loop, done, 30 * USEC_PER_SEC); });
                EXPECT_TRUE(done()) << log;
        }
};

int wait_for(Guest &g, pid_t child) {
        int status = 0;
        bool ended = false;
        g.run_until([&] { return ended || (ended = waitpid(child, &status, WNOHANG) == child); });
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VmAutomount, RequestsStopAndHangUp) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                ASSERT_EQ(access("/dev/autofs", F_OK), 0);
                Guest g("TimeoutIdleSec=1500ms\n");
                ASSERT_NE(g.a, nullptr);
                Automount *a = g.a;

                g.call([&] { EXPECT_EQ(automount_start(&a->meta), 1); });
                ASSERT_EQ(a->state, AUTOMOUNT_WAITING) << g.log;
                std::string options = autofs_options("/tmp/am");
                EXPECT_NE(options.find("direct"), std::string::npos) << options;
                EXPECT_NE(options.find("timeout=2,"), std::string::npos) << options; // 1.5 s rounded up
                EXPECT_NE(options.find("autofs vexmora-" + std::to_string(getpid())), std::string::npos) << options;

                // A process that looks below the mount point waits; the mount unit's job is what the
                // manager queues for it. The mount is made by hand here, as no executor runs.
                pid_t child = stat_below();
                g.run_until([&] { return a->state == AUTOMOUNT_RUNNING; });
                EXPECT_LOGGED(g.log, "Got automount request for /tmp/am, triggered by " + std::to_string(child));
                Unit *mnt = unit_has_dependency(&a->meta, UNIT_ATOM_TRIGGERS, nullptr);
                ASSERT_TRUE(mnt && mnt->job);
                EXPECT_EQ(set_size(a->tokens), 1u);
                ASSERT_EQ(mount("tmpfs", "/tmp/am", "tmpfs", 0, nullptr), 0);
                reinterpret_cast<Mount *>(mnt)->state = MOUNT_MOUNTED;
                g.call([&] { job_finish_and_invalidate(mnt->job, JOB_CANCELED, false, false); });
                EXPECT_EQ(wait_for(g, child), ENOENT) << g.log; // released onto the empty tmpfs
                EXPECT_TRUE(set_isempty(a->tokens));
                EXPECT_LOGGED(g.log, "Sending success.");
                // The expire timer runs at the minimum period of a second.
                uint64_t when = 0;
                ASSERT_NE(a->expire_event_source, nullptr);
                ASSERT_EQ(vx_event_source_get_time(a->expire_event_source, &when), 0);
                EXPECT_LE(when, now(CLOCK_MONOTONIC) + USEC_PER_SEC);

                // Idle, the mount is expired: "(vx-expire)" asks the kernel, the kernel asks the manager,
                // which stops the mount unit; the unmount is made by hand again.
                g.run_until([&] { return !set_isempty(a->expire_tokens); });
                EXPECT_LOGGED(g.log, "Got direct umount request on /tmp/am");
                ASSERT_TRUE(mnt->job && mnt->job->type == JOB_STOP);
                ASSERT_EQ(umount2("/tmp/am", 0), 0);
                reinterpret_cast<Mount *>(mnt)->state = MOUNT_DEAD;
                g.call([&] { job_finish_and_invalidate(mnt->job, JOB_CANCELED, false, false); });
                EXPECT_TRUE(set_isempty(a->expire_tokens));
                EXPECT_EQ(a->state, AUTOMOUNT_WAITING);

                // A stop while a process waits fails its request, and takes the autofs mount away.
                child = stat_below();
                g.run_until([&] { return a->state == AUTOMOUNT_RUNNING; });
                g.call([&] { EXPECT_EQ(automount_stop(&a->meta), 1); });
                // The mount job must not run: there is no executor.
                ASSERT_NE(mnt->job, nullptr);
                g.call([&] { job_finish_and_invalidate(mnt->job, JOB_CANCELED, false, false); });
                EXPECT_EQ(wait_for(g, child), EHOSTDOWN);
                EXPECT_EQ(a->state, AUTOMOUNT_DEAD);
                EXPECT_EQ(autofs_options("/tmp/am"), "");

                // Someone else unmounts: the kernel hangs up the pipe.
                g.call([&] { EXPECT_EQ(automount_start(&a->meta), 1); });
                ASSERT_EQ(a->state, AUTOMOUNT_WAITING) << g.log;
                ASSERT_EQ(umount2("/tmp/am", MNT_DETACH), 0);
                g.run_until([&] { return a->state == AUTOMOUNT_FAILED; });
                EXPECT_EQ(a->result, AUTOMOUNT_FAILURE_UNMOUNTED);
                EXPECT_LOGGED(g.log, "Got hangup/error on autofs pipe from kernel.");

                // Where= is a mount point already.
                automount_reset_failed(&a->meta);
                ASSERT_EQ(mount("tmpfs", "/tmp/am", "tmpfs", 0, nullptr), 0);
                g.call([&] { EXPECT_EQ(automount_start(&a->meta), -EEXIST); });
                EXPECT_LOGGED(g.log, "Path /tmp/am is already a mount point, refusing start.");
        });
}

// A request that arrives once something is mounted over the autofs mount (the mount unit started by
// hand) is answered at once, without a job; TimeoutIdleSec=0 gives the kernel no timeout.
TEST(VmAutomount, RequestWhileAlreadyMountedIsAnsweredAtOnce) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                Guest g("TimeoutIdleSec=0\n");
                ASSERT_NE(g.a, nullptr);
                Automount *a = g.a;
                g.call([&] { EXPECT_EQ(automount_start(&a->meta), 1); });
                ASSERT_EQ(a->state, AUTOMOUNT_WAITING) << g.log;
                std::string options = autofs_options("/tmp/am");
                EXPECT_NE(options.find("timeout=0,"), std::string::npos) << options;

                // The request waits in the pipe, unread, while the tmpfs goes over the autofs mount.
                pid_t child = stat_below();
                struct pollfd p = {.fd = a->pipe_fd, .events = POLLIN, .revents = 0};
                ASSERT_EQ(poll(&p, 1, 30 * 1000), 1);
                ASSERT_EQ(mount("tmpfs", "/tmp/am", "tmpfs", 0, nullptr), 0);

                // Once the manager read it, the process is on its way: nothing more comes to the loop.
                g.run_until([&] {
                        struct pollfd q = {.fd = a->pipe_fd, .events = POLLIN, .revents = 0};
                        return poll(&q, 1, 0) == 0;
                });
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ENOENT) << status << g.log;
                EXPECT_LOGGED(g.log, "Automount point already active?");
                EXPECT_TRUE(set_isempty(a->tokens));
                EXPECT_EQ(a->state, AUTOMOUNT_WAITING);
                Unit *mnt = unit_has_dependency(&a->meta, UNIT_ATOM_TRIGGERS, nullptr);
                ASSERT_NE(mnt, nullptr);
                EXPECT_EQ(mnt->job, nullptr);
                EXPECT_EQ(a->expire_event_source, nullptr);

                ASSERT_EQ(umount2("/tmp/am", 0), 0);
                g.call([&] { EXPECT_EQ(automount_stop(&a->meta), 1); });
                EXPECT_EQ(autofs_options("/tmp/am"), "");
        });
}

// A reload with a process blocked on the mount point: the token and the pipe go into the serialized
// state, the autofs mount stays, and the next instance answers once the mount unit is mounted.
TEST(VmAutomount, ReloadKeepsTheMountAndItsWaitingProcess) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                Guest g("");
                ASSERT_NE(g.a, nullptr);
                Automount *a = g.a;
                g.call([&] { EXPECT_EQ(automount_start(&a->meta), 1); });
                ASSERT_EQ(a->state, AUTOMOUNT_WAITING) << g.log;

                pid_t child = stat_below();
                g.run_until([&] { return a->state == AUTOMOUNT_RUNNING; });
                // No executor runs the mount: its job goes without telling the automount.
                Unit *mnt = unit_has_dependency(&a->meta, UNIT_ATOM_TRIGGERS, nullptr);
                ASSERT_TRUE(mnt && mnt->job);
                Job *j = mnt->job;
                job_uninstall(j);
                job_free(j);

                OwnedFDSet fds{fdset_new()};
                int r = -1;
                std::string text = vxtest::written_to_stream(
                        [&](FILE *f) { return automount_serialize(&a->meta, f, fds.get()); }, &r);
                EXPECT_EQ(r, 0);
                EXPECT_NE(text.find("token="), std::string::npos) << text;
                EXPECT_NE(text.find("pipe-fd="), std::string::npos) << text;

                // The main program calls the reload with the objective still set.
                ASSERT_EQ(setenv("VEXMORA_UNIT_PATH", g.dir.c_str(), 1), 0);
                g.m->objective = MANAGER_RELOAD;
                g.call([&] { ASSERT_EQ(manager_reload(g.m), 0); });
                g.m->objective = MANAGER_OK;
                EXPECT_NE(autofs_options("/tmp/am"), "");
                a = AUTOMOUNT(manager_get_unit(g.m, "tmp-am.automount"));
                mnt = manager_get_unit(g.m, "tmp-am.mount");
                ASSERT_TRUE(a && mnt);
                EXPECT_EQ(a->state, AUTOMOUNT_RUNNING) << g.log;
                EXPECT_GE(a->pipe_fd, 0);
                EXPECT_EQ(set_size(a->tokens), 1u);
                EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0); // still blocked

                ASSERT_EQ(mount("tmpfs", "/tmp/am", "tmpfs", 0, nullptr), 0);
                reinterpret_cast<Mount *>(mnt)->state = MOUNT_MOUNTED;
                g.call([&] { automount_trigger_notify(&a->meta, mnt); });
                EXPECT_EQ(wait_for(g, child), ENOENT) << g.log;
                ASSERT_EQ(umount2("/tmp/am", 0), 0);
                reinterpret_cast<Mount *>(mnt)->state = MOUNT_DEAD;
                g.call([&] { EXPECT_EQ(automount_stop(&a->meta), 1); });
                EXPECT_EQ(autofs_options("/tmp/am"), "");
        });
}

// A transient automount, its settings given as a bus client gives them, triggers its mount unit on the
// first access below it.
TEST(VmAutomount, TransientAutomountTriggersItsMount) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                vxtest::SettingsMachine t{"vm-transient-automount"};
                write_file(t.dir / "transient/tmp-am.mount",
                           "[Unit]\nDefaultDependencies=no\n[Mount]\nWhat=tmpfs\nType=tmpfs\n");
                std::string log;
                Unit *u = nullptr;
                log += capture_log([&] { u = t.creating("tmp-am.automount"); });
                ASSERT_NE(u, nullptr);
                OwnedBusMessage settings =
                        vxtest::array_of({vxtest::boolean("DefaultDependencies", false),
                                          vxtest::str("Where", "/tmp/am"), vxtest::u64("TimeoutIdleUSec", 0)});
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                ASSERT_EQ(bus_unit_set_properties(u, settings.get(), UNIT_RUNTIME, true, &e), 3) << e.message;
                log += capture_log([&] {
                        unit_add_to_load_queue(u);
                        manager_dispatch_load_queue(t.m);
                });
                ASSERT_EQ(u->load_state, UNIT_LOADED) << log << vxtest::SettingsMachine::transient_file(u);
                Automount *a = AUTOMOUNT(u);
                EXPECT_EQ(a->timeout_idle_usec, USEC_INFINITY);

                log += capture_log([&] { EXPECT_EQ(automount_start(u), 1); });
                ASSERT_EQ(a->state, AUTOMOUNT_WAITING) << log;
                EXPECT_NE(autofs_options("/tmp/am").find("timeout=0,"), std::string::npos);

                pid_t child = stat_below();
                auto run_until = [&](const std::function<bool()> &done) {
                        log += capture_log([&] { vxtest::run_event_until(t.m->event_loop, done, 30 * USEC_PER_SEC); });
                        EXPECT_TRUE(done()) << log;
                };
                run_until([&] { return a->state == AUTOMOUNT_RUNNING; });
                Unit *mnt = unit_has_dependency(u, UNIT_ATOM_TRIGGERS, nullptr);
                ASSERT_TRUE(mnt && mnt->job) << log;
                EXPECT_STREQ(mnt->id, "tmp-am.mount");
                EXPECT_EQ(mnt->job->type, JOB_START);
                // No executor runs here: the mount is made by hand, as the mount unit would.
                ASSERT_EQ(mount("tmpfs", "/tmp/am", "tmpfs", 0, nullptr), 0);
                reinterpret_cast<Mount *>(mnt)->state = MOUNT_MOUNTED;
                log += capture_log([&] { job_finish_and_invalidate(mnt->job, JOB_CANCELED, false, false); });
                int status = 0;
                bool ended = false;
                run_until([&] { return ended || (ended = waitpid(child, &status, WNOHANG) == child); });
                EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == ENOENT) << log;

                ASSERT_EQ(umount2("/tmp/am", 0), 0);
                reinterpret_cast<Mount *>(mnt)->state = MOUNT_DEAD;
                log += capture_log([&] { EXPECT_EQ(automount_stop(u), 1); });
                EXPECT_EQ(autofs_options("/tmp/am"), "");
        });
}

} // namespace
