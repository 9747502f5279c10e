// The mount state machine on a real manager: the command lines, mount and umount run through the
// executor as control processes (stand-ins bound over them where a failure or a hang is wanted), the
// time-outs, clean, and the keys a re-execution carries.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "fdset.h"
#include "files.h"
#include "mount.h"
#include "sandbox.h"
#include "cgroup-sandbox.h"
#include "service-machine.h"
#include "strv.h"
#include "unit-name.h"
#include "vexmora/vx-event.h"

namespace {

using Strings = std::vector<std::string>;

Strings argv_of(const ExecCommand &c) {
        Strings out;
        for (char *a : strv_range(c.argv))
                out.emplace_back(a);
        return out;
}

struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}

        // Writes the unit of the mount point with the [Mount] lines and loads it.
        Mount *load(const std::string &where, const std::string &lines) {
                OwnedStr name;
                EXPECT_EQ(unit_name_from_path(where.c_str(), ".mount", name.put()), 0);
                if (!name)
                        return nullptr;
                vxtest::write_file(dir + "/" + name.get(),
                                   "[Unit]\nDefaultDependencies=no\n[Mount]\nWhere=" + where + "\n" + lines);
                Unit *u = nullptr;
                log += vxtest::capture_log([&] {
                        EXPECT_GE(manager_load_unit_prepare(m, name.get(), nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                if (!u)
                        return nullptr;
                EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
                // The fixture kills what is left in the unit's cgroup; it reads the Unit at the start.
                services.push_back(reinterpret_cast<Service *>(u));
                return reinterpret_cast<Mount *>(u);
        }
        int job(Mount *mt, JobType type) { return ServiceMachine::job(reinterpret_cast<Service *>(mt), type); }
        void run_until_idle(Mount *mt) {
                run_until([&] { return !mt->meta.job; });
        }
        // For a file a stand-in writes, which the loop has no event for: the loop runs in short steps.
        void run_until_polled(const std::function<bool()> &done) {
                usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
                call([&] {
                        while (!done() && now(CLOCK_MONOTONIC) < deadline)
                                ASSERT_GE(vx_event_run(m->event_loop, 20 * USEC_PER_MSEC), 0);
                });
                EXPECT_TRUE(done()) << "the loop did not get there in time";
        }
        Strings states(Mount *mt) const { return ServiceMachine::states(reinterpret_cast<Service *>(mt)); }
        // The manager follows this namespace's mount table from here on.
        void watch_table() {
                call([&] { mount_enumerate(m); });
                ASSERT_NE(m->mount_event_source, nullptr) << log;
        }
        // A copy of the real program, for a stand-in that does the real work and then misbehaves.
        std::string real(const char *program) {
                std::string copy = scratch / (std::string("real-") + program);
                std::filesystem::copy_file(std::string("/usr/bin/") + program, copy);
                return copy;
        }
        // A real tmpfs on the mount point, and the unit told so as the table would tell it.
        void mount_for_real(Mount *mt) {
                // On a booted machine the slice of a mount in the table is up. An inactive slice whose cgroup
                // runs empty, between two of the mount's commands, is pruned with the tree below it.
                if (Unit *slice = unit_has_dependency(&mt->meta, UNIT_ATOM_IN_SLICE, nullptr)) {
                        ASSERT_EQ(ServiceMachine::job(slice, JOB_START), 0);
                        run_until([&] { return !slice->job; });
                        ASSERT_EQ(unit_active_state(slice), UNIT_ACTIVE) << log;
                }
                vxtest::mkdir_mount_tmpfs(mt->where);
                mt->from_table = true;
                call([&] { mount_set_state(mt, MOUNT_MOUNTED); });
        }
};

// What mount and umount do instead, for this namespace only.
void stand_in(const char *program, const std::string &script) {
        ASSERT_TRUE(vxtest::install_stub_program(program, "#!/bin/sh\n" + script));
}

TEST(MountState, CommandLines) {
        struct Row {
                const char *lines;
                bool remount;
                Strings tail; // after "/usr/bin/mount" and the source and mount point
                const char *logged;
        };
        const Row rows[] = {
                {"What=tmpfs\nType=tmpfs\nOptions=nofail,size=1M,noauto,mode=0700,auto,fail\n",
                 false,
                 {"-t", "tmpfs", "-o", "size=1M,mode=0700"},
                 nullptr},
                {"What=tmpfs\nType=tmpfs\nOptions=nofail,size=1M\n",
                 true,
                 {"-t", "tmpfs", "-o", "remount,size=1M"},
                 nullptr},
                {"What=tmpfs\nType=tmpfs\nOptions=noauto\n", true, {"-t", "tmpfs", "-o", "remount"}, nullptr},
                {"What=/dev/vxnone\nSloppyOptions=yes\nReadWriteOnly=yes\nOptions=nofail\n",
                 false,
                 {"-s", "-w"},
                 nullptr},
                {"What=tmpfs\nType=tmpfs\nOptions=x-vexmora.graceful-option=size=2M,mode=0700,"
                 "x-vexmora.graceful-option=vxnosuchoption\n",
                 false,
                 {"-t", "tmpfs", "-o", "mode=0700,size=2M"},
                 "x-vexmora.graceful-option=vxnosuchoption specified, but option is not available, suppressing."},
                {"What=/dev/vxnone\nOptions=x-vexmora.graceful-option=ro\n",
                 false,
                 {"-o", "x-vexmora.graceful-option=ro"},
                 "x-vexmora.graceful-option= used but file system type not known, suppressing all graceful options."},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.lines);
                        std::string where = mc.scratch / ("m" + std::to_string(i++));
                        Mount *mt = mc.load(where, row.lines);
                        ASSERT_NE(mt, nullptr);
                        ExecCommand c{};
                        mc.call([&] { EXPECT_EQ(mount_set_mount_command(mt, &c, &mt->file_spec, row.remount), 0); });
                        Strings want{"/usr/bin/mount", mt->file_spec.what, where};
                        want.insert(want.end(), row.tail.begin(), row.tail.end());
                        EXPECT_EQ(argv_of(c), want);
                        EXPECT_STREQ(c.path, "/usr/bin/mount");
                        if (row.logged) {
                                EXPECT_LOGGED(mc.log, row.logged);
                        }
                        exec_command_done(&c);
                }
        });
}

// A source-less unit (the root mount may have no What=) is remounted by its mount point alone; any
// other command without a source would take the mount point for the source, and is refused.
TEST(MountState, MissingSourceOnlyRemounts) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string where = mc.scratch / "m";
                Mount *mt = mc.load(where, "What=tmpfs\nType=tmpfs\nOptions=mode=0700\n");
                ASSERT_NE(mt, nullptr);
                free_and_clear(mt->file_spec.what);

                ExecCommand c{};
                EXPECT_EQ(mount_set_mount_command(mt, &c, &mt->file_spec, false), -ENOMEDIUM);
                EXPECT_EQ(c.argv, nullptr);
                ASSERT_EQ(mount_set_mount_command(mt, &c, &mt->file_spec, true), 0);
                EXPECT_EQ(argv_of(c), (Strings{"/usr/bin/mount", where, "-t", "tmpfs", "-o", "remount,mode=0700"}));
                exec_command_done(&c);

                ASSERT_EQ(mc.job(mt, JOB_START), 0);
                mc.run_until_idle(mt);
                EXPECT_EQ(mt->state, MOUNT_FAILED);
                EXPECT_EQ(mt->result, MOUNT_FAILURE_RESOURCES);
                EXPECT_LOGGED(mc.log, "Failed to prepare mount command line");
                EXPECT_FALSE(pidref_is_set(&mt->control_pid));
        });
}

// A mount command that says it mounted while nothing appeared; the bind mount of a file got a file to
// mount on first.
TEST(MountState, MountThatNeverAppearsIsAProtocolFailure) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                stand_in("/usr/bin/mount", "exit 0\n");
                std::string source = mc.scratch.file("source", "x");
                std::string where = mc.scratch / "sub/file";
                Mount *mt = mc.load(where, "What=" + source + "\nOptions=bind\n");
                ASSERT_NE(mt, nullptr);

                ASSERT_EQ(mc.job(mt, JOB_START), 0);
                mc.run_until_idle(mt);
                EXPECT_EQ(mc.states(mt), (Strings{"dead", "mounting", "failed"})) << mc.log;
                EXPECT_EQ(mt->result, MOUNT_FAILURE_PROTOCOL);
                EXPECT_LOGGED(mc.log, "Mount process finished, but there is no mount.");
                EXPECT_EQ(argv_of(mt->exec_command[MOUNT_EXEC_MOUNT]),
                          (Strings{"/usr/bin/mount", source, where, "-o", "bind"}));
                struct stat st;
                ASSERT_EQ(stat(where.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_FALSE(vx_id128_is_null(mt->meta.invocation_id));
        });
}

// The table is read before the exit of the mount command is handled, so the mount is always seen first:
// with the real mount and umount, and with a mount command that fails after mounting.
TEST(MountState, TheTableShowsTheMountBeforeTheCommandExits) {
        struct Row {
                const char *after_mounting; // nullptr: the real mount
                MountResult result;
        };
        const Row rows[] = {
                {nullptr, MOUNT_SUCCESS},
                {"exit 32\n", MOUNT_FAILURE_EXIT_CODE},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.result);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        if (row.after_mounting) {
                                stand_in("/usr/bin/mount",
                                         mc.real("mount") + " \"$@\" || exit 1\n" + row.after_mounting);
                        }
                        mc.watch_table();
                        std::string where = mc.scratch / "m";
                        Mount *mt = mc.load(where, "What=tmpfs\nType=tmpfs\nOptions=size=1M\n");
                        ASSERT_NE(mt, nullptr);

                        ASSERT_EQ(mc.job(mt, JOB_START), 0);
                        mc.run_until_idle(mt);
                        EXPECT_EQ(mc.states(mt), (Strings{"dead", "mounting", "mounting-done", "mounted"})) << mc.log;
                        EXPECT_EQ(mt->result, row.result);
                        EXPECT_TRUE(mt->from_table);
                        EXPECT_STREQ(mt->table_spec.fstype, "tmpfs");

                        // The real umount: a stop that ends dead, whatever the start left in the result.
                        ASSERT_EQ(mc.job(mt, JOB_STOP), 0);
                        mc.run_until_idle(mt);
                        EXPECT_EQ(mt->state, MOUNT_DEAD) << mc.log;
                        EXPECT_EQ(mt->result, MOUNT_SUCCESS);
                        EXPECT_FALSE(mt->from_table);
                        EXPECT_LOGGED(mc.log, "/stop finished, result=done");
                });
        }
}

// The umount command fails, but meanwhile somebody else unmounted: the stop did what it was asked.
TEST(MountState, FailedUnmountOfAMountThatWentAwayIsASuccess) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string ready = mc.scratch / "ready", go = mc.scratch / "go";
                stand_in("/usr/bin/umount",
                         "touch " + ready + "\nwhile [ ! -e " + go + " ]; do sleep 0.02; done\nexit 32\n");
                mc.watch_table();
                std::string where = mc.scratch / "m";
                Mount *mt = mc.load(where, "What=tmpfs\nType=tmpfs\n");
                ASSERT_NE(mt, nullptr);
                ASSERT_EQ(mc.job(mt, JOB_START), 0);
                mc.run_until_idle(mt);
                ASSERT_EQ(mt->state, MOUNT_MOUNTED) << mc.log;

                ASSERT_EQ(mc.job(mt, JOB_STOP), 0);
                mc.run_until_polled([&] { return mt->state == MOUNT_UNMOUNTING && access(ready.c_str(), F_OK) == 0; });
                ASSERT_EQ(umount2(where.c_str(), 0), 0);
                mc.run_until([&] { return !mt->from_table; });
                EXPECT_EQ(mt->state, MOUNT_UNMOUNTING);
                vxtest::write_file(go, "");
                mc.run_until_idle(mt);
                EXPECT_EQ(mc.states(mt),
                          (Strings{"dead", "mounting", "mounting-done", "mounted", "unmounting", "dead"}))
                        << mc.log;
                EXPECT_EQ(mt->result, MOUNT_SUCCESS);
                EXPECT_LOGGED(mc.log, "Mount disappeared even though umount process failed, continuing.");
                EXPECT_LOGGED(mc.log, "/stop finished, result=done");
        });
}

// While the table is rate limited it may be stale, so a start is turned away; the job waits and mounts
// once the limit's interval is over. A mount command that exits meanwhile still finds its mount, since
// its exit reads the table whatever the limit.
TEST(MountState, StartWaitsWhileTheTableIsRateLimited) {
        vxtest::run_in_cgroup_sandbox([] {
                ASSERT_EQ(setenv("VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_INTERVAL_SEC", "2s", 1), 0);
                ASSERT_EQ(setenv("VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_BURST", "2", 1), 0);
                Machine mc;
                std::string go = mc.scratch / "go";
                stand_in("/usr/bin/mount",
                         "while [ ! -e " + go + " ]; do sleep 0.02; done\nexec " + mc.real("mount") + " \"$@\"\n");
                mc.watch_table();
                std::string flip = mc.scratch / "flip";
                vxtest::mkdir_mount_tmpfs(flip);
                Mount *flipped = nullptr;
                mc.run_until([&] {
                        OwnedStr name;
                        if (unit_name_from_path(flip.c_str(), ".mount", name.put()) < 0)
                                return true;
                        flipped = reinterpret_cast<Mount *>(manager_get_unit(mc.m, name.get()));
                        return flipped && flipped->state == MOUNT_MOUNTED;
                });
                ASSERT_NE(flipped, nullptr);
                Mount *early = mc.load(mc.scratch / "early", "What=tmpfs\nType=tmpfs\n");
                Mount *mt = mc.load(mc.scratch / "m", "What=tmpfs\nType=tmpfs\n");
                ASSERT_NE(early, nullptr);
                ASSERT_NE(mt, nullptr);
                ASSERT_EQ(mc.job(early, JOB_START), 0);
                mc.run_until([&] { return early->state == MOUNT_MOUNTING; });

                // Each change is seen before the next, until the source is held back.
                for (int i = 0; i < 50 && !mount_subsystem_ratelimited(mc.m); i++) {
                        MountState want = flipped->state == MOUNT_MOUNTED ? MOUNT_DEAD : MOUNT_MOUNTED;
                        if (want == MOUNT_DEAD) {
                                ASSERT_EQ(umount2(flip.c_str(), 0), 0);
                        } else {
                                vxtest::mount_tmpfs(flip);
                        }
                        mc.run_until([&] { return flipped->state == want || mount_subsystem_ratelimited(mc.m); });
                }
                ASSERT_EQ(mount_subsystem_ratelimited(mc.m), 1);
                EXPECT_EQ(unit_start(&mt->meta, nullptr), -EAGAIN);

                ASSERT_EQ(mc.job(mt, JOB_START), 0);
                mc.call([&] { ASSERT_GE(vx_event_run(mc.m->event_loop, 0), 0); });
                if (mount_subsystem_ratelimited(mc.m)) {
                        ASSERT_NE(mt->meta.job, nullptr);
                        EXPECT_EQ(mt->meta.job->state, JOB_WAITING);
                        EXPECT_EQ(mt->state, MOUNT_DEAD);
                }

                vxtest::write_file(go, "");
                mc.run_until_idle(early);
                EXPECT_EQ(mc.states(early), (Strings{"dead", "mounting", "mounting-done", "mounted"})) << mc.log;
                EXPECT_EQ(early->result, MOUNT_SUCCESS);

                mc.run_until_idle(mt);
                EXPECT_EQ(mc.states(mt), (Strings{"dead", "mounting", "mounting-done", "mounted"})) << mc.log;
                EXPECT_EQ(mt->result, MOUNT_SUCCESS);
        });
}

TEST(MountState, MountPointThroughSymlinkIsRefused) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string real = mc.scratch / "real";
                ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
                ASSERT_EQ(symlink(real.c_str(), (mc.scratch / "link").c_str()), 0);
                std::string where = mc.scratch / "link/m";
                Mount *mt = mc.load(where, "What=tmpfs\nType=tmpfs\n");
                ASSERT_NE(mt, nullptr);

                ASSERT_EQ(mc.job(mt, JOB_START), 0);
                mc.run_until_idle(mt);
                EXPECT_EQ(mt->state, MOUNT_FAILED);
                EXPECT_EQ(mt->result, MOUNT_FAILURE_RESOURCES);
                EXPECT_LOGGED(mc.log, "is not canonical (contains a symlink)");
                EXPECT_EQ(mt->exec_command[MOUNT_EXEC_MOUNT].argv, nullptr);
                EXPECT_NE(access((real + "/m").c_str(), F_OK), 0);
        });
}

TEST(MountState, StopWhileMountingTerminatesTheMountCommand) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string ready = mc.scratch / "ready";
                stand_in("/usr/bin/mount", "touch " + ready + "\nexec sleep 30\n");
                Mount *mt = mc.load(mc.scratch / "m", "What=tmpfs\nType=tmpfs\nTimeoutSec=30s\n");
                ASSERT_NE(mt, nullptr);
                ASSERT_EQ(mc.job(mt, JOB_START), 0);
                // Signalled before the executor ran the command, it would be lost.
                mc.run_until_polled([&] { return mt->state == MOUNT_MOUNTING && access(ready.c_str(), F_OK) == 0; });
                ASSERT_EQ(mt->state, MOUNT_MOUNTING);

                ASSERT_EQ(mc.job(mt, JOB_STOP), 0);
                mc.run_until_idle(mt);
                // Nothing was mounted: the end state is dead's, with the signal that ended the command.
                EXPECT_EQ(mc.states(mt), (Strings{"dead", "mounting", "unmounting-sigterm", "failed"})) << mc.log;
                EXPECT_EQ(mt->result, MOUNT_FAILURE_SIGNAL);
                EXPECT_EQ(mt->timer_event_source, nullptr);
        });
}

// An umount that leaves the mount in place (a stacked mount, say) is repeated 32 times, then given up.
TEST(MountState, UnmountRetriesWhileTheMountStays) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                stand_in("/usr/bin/umount", "exit 0\n");
                std::string where = mc.scratch / "m";
                Mount *mt = mc.load(where, "What=tmpfs\nType=tmpfs\nLazyUnmount=yes\nForceUnmount=yes\n");
                ASSERT_NE(mt, nullptr);
                mc.mount_for_real(mt);

                ASSERT_EQ(mc.job(mt, JOB_STOP), 0);
                mc.run_until_idle(mt);
                EXPECT_EQ(mt->state, MOUNT_MOUNTED) << mc.log;
                EXPECT_EQ(mt->result, MOUNT_FAILURE_PROTOCOL);
                EXPECT_EQ(mt->n_retry_umount, 32u);
                EXPECT_LOGGED(mc.log, "Mount still present, trying again.");
                EXPECT_LOGGED(mc.log, "Mount still present after 32 attempts to unmount, giving up.");
                EXPECT_EQ(argv_of(mt->exec_command[MOUNT_EXEC_UNMOUNT]),
                          (Strings{"/usr/bin/umount", where, "-c", "-l", "-f"}));
                EXPECT_LOGGED(mc.log, "/stop finished, result=failed");
        });
}

// A remount that hangs and ignores SIGTERM, with SendSIGKILL=no: given up on, the unit stays mounted
// and only the reload failed.
TEST(MountState, RemountTimeoutWithoutSigkillKeepsTheMount) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string ready = mc.scratch / "ready";
                stand_in("/usr/bin/mount", "trap '' TERM\ntouch " + ready + "\nwhile :; do sleep 0.05; done\n");
                Mount *mt = mc.load(mc.scratch / "m", "What=tmpfs\nType=tmpfs\n");
                ASSERT_NE(mt, nullptr);
                mt->kill_context.send_sigkill = false;
                mc.mount_for_real(mt);
                // The timer must not fire before the stand-in ignores SIGTERM.
                mt->timeout_usec = 30 * USEC_PER_SEC;

                ASSERT_EQ(mc.job(mt, JOB_RELOAD), 0);
                mc.run_until_polled([&] { return mt->state == MOUNT_REMOUNTING && access(ready.c_str(), F_OK) == 0; });
                ASSERT_EQ(mt->state, MOUNT_REMOUNTING) << mc.log;
                mt->timeout_usec = 200 * USEC_PER_MSEC;
                mc.call([&] { ASSERT_EQ(vx_event_source_set_time_relative(mt->timer_event_source, 0), 0); });

                mc.run_until_idle(mt);
                EXPECT_EQ(mc.states(mt), (Strings{"dead", "mounted", "remounting", "remounting-sigterm", "mounted"}))
                        << mc.log;
                EXPECT_LOGGED(mc.log, "Remounting timed out. Terminating remount process.");
                EXPECT_LOGGED(mc.log, "Remounting timed out. Skipping SIGKILL. Ignoring.");
                EXPECT_EQ(mt->reload_result, MOUNT_FAILURE_TIMEOUT);
                EXPECT_EQ(mt->result, MOUNT_SUCCESS);
                EXPECT_LOGGED(mc.log, "/reload finished, result=failed");
        });
}

TEST(MountState, CleanOnlyWhenDead) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Mount *mt = mc.load(mc.scratch / "m", "What=tmpfs\nType=tmpfs\n");
                ASSERT_NE(mt, nullptr);
                // Nothing to remove.
                EXPECT_EQ(mount_clean(&mt->meta, EXEC_CLEAN_ALL), -EUNATCH);
                mc.call([&] { mount_enter_dead(mt, MOUNT_FAILURE_EXIT_CODE, false); });
                ASSERT_EQ(mt->state, MOUNT_FAILED);
                EXPECT_EQ(mount_clean(&mt->meta, EXEC_CLEAN_ALL), -EBUSY);
                EXPECT_EQ(mt->timer_event_source, nullptr);
                mc.call([&] { mount_reset_failed(&mt->meta); });
                EXPECT_EQ(mt->state, MOUNT_DEAD);
                EXPECT_EQ(mt->result, MOUNT_SUCCESS);
        });
}

// Clean removes the unit's state directory in a process of its own; a removal that fails (on a
// read-only file system here) leaves the unit failed with both results.
TEST(MountState, CleanRemovesTheStateDirectory) {
        struct Row {
                bool read_only;
                MountState after;
                MountResult result;
        };
        const Row rows[] = {
                {false, MOUNT_DEAD, MOUNT_SUCCESS},
                {true, MOUNT_FAILED, MOUNT_FAILURE_EXIT_CODE},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.read_only);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        std::string state = mc.scratch_state_prefix(row.read_only);

                        Mount *mt = mc.load(mc.scratch / "m", "What=tmpfs\nType=tmpfs\n");
                        ASSERT_NE(mt, nullptr);
                        ASSERT_EQ(exec_directory_add(&mt->exec_context.directories[EXEC_DIRECTORY_STATE], "vxdata",
                                                     nullptr, ExecDirectoryFlags(0)),
                                  1);
                        ExecCleanMask mask;
                        ASSERT_GE(mount_can_clean(&mt->meta, &mask), 0);
                        EXPECT_EQ(mask, EXEC_CLEAN_STATE);

                        mc.call([&] { ASSERT_EQ(mount_clean(&mt->meta, mask), 0); });
                        EXPECT_EQ(mt->state, MOUNT_CLEANING);
                        EXPECT_EQ(mount_active_state(&mt->meta), UNIT_MAINTENANCE);
                        mc.run_until([&] { return mt->state != MOUNT_CLEANING; });
                        EXPECT_EQ(mt->state, row.after) << mc.log;
                        EXPECT_EQ(mt->clean_result, row.result);
                        EXPECT_EQ(mt->result, row.result);
                        EXPECT_EQ(access((state + "/vxdata").c_str(), F_OK) == 0, row.read_only);
                });
        }
}

// Re-execution while an umount runs: the keys written, and after coldplug the process watched again
// with the time-out counted from the last state change.
TEST(MountState, UnmountingSurvivesReexecution) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string ready = mc.scratch / "ready";
                stand_in("/usr/bin/umount", "touch " + ready + "\nexec sleep 30\n");
                Mount *mt = mc.load(mc.scratch / "m", "What=tmpfs\nType=tmpfs\nTimeoutSec=1min\n");
                ASSERT_NE(mt, nullptr);
                mc.mount_for_real(mt);
                ASSERT_EQ(mc.job(mt, JOB_STOP), 0);
                mc.run_until_polled([&] { return mt->state == MOUNT_UNMOUNTING && access(ready.c_str(), F_OK) == 0; });
                ASSERT_EQ(mt->state, MOUNT_UNMOUNTING);
                pid_t pid = mt->control_pid.pid;

                OwnedFDSet fds{fdset_new()};
                char *buf = nullptr;
                size_t size = 0;
                FILE *f = open_memstream(&buf, &size);
                ASSERT_NE(f, nullptr);
                ASSERT_EQ(mount_serialize(&mt->meta, f, fds.get()), 0);
                fclose(f);
                std::string text(buf, size);
                free(buf);
                std::string p = std::to_string(pid);
                EXPECT_NE(text.find("state=unmounting\n"), std::string::npos) << text;
                EXPECT_NE(text.find("n-retry-umount=0\n"), std::string::npos) << text;
                EXPECT_NE(text.find("control-pid=" + p + "\n"), std::string::npos) << text;
                EXPECT_NE(text.find("control-command=ExecUnmount\n"), std::string::npos) << text;
                EXPECT_LT(text.find("state="), text.find("control-command="));

                // What a new manager starts from: the unit dead, nothing watched.
                unit_unwatch_pidref_done(&mt->meta, &mt->control_pid);
                mt->timer_event_source = vx_event_source_disable_unref(mt->timer_event_source);
                mt->control_command = nullptr;
                mt->control_command_id = _MOUNT_EXEC_COMMAND_INVALID;
                mt->state = MOUNT_DEAD;
                mt->deserialized_state = MOUNT_DEAD;
                usec_t changed = mt->meta.state_change_timestamp.monotonic;
                mc.call([&] {
                        for (size_t at = 0; at < text.size();) {
                                size_t eq = text.find('=', at), nl = text.find('\n', at);
                                std::string key = text.substr(at, eq - at), value = text.substr(eq + 1, nl - eq - 1);
                                EXPECT_EQ(mount_deserialize_item(&mt->meta, key.c_str(), value.c_str(), fds.get()), 0);
                                at = nl + 1;
                        }
                        EXPECT_EQ(mount_deserialize_item(&mt->meta, "vx-no-such-key", "1", fds.get()), 0);
                        EXPECT_EQ(mount_deserialize_item(&mt->meta, "state", "vx-bogus", fds.get()), 0);
                        ASSERT_EQ(mount_coldplug(&mt->meta), 0);
                });
                EXPECT_LOGGED(mc.log, "Unknown serialization key: vx-no-such-key");
                EXPECT_LOGGED(mc.log, "Failed to parse state value: vx-bogus");
                EXPECT_EQ(mt->state, MOUNT_UNMOUNTING);
                EXPECT_EQ(mt->control_pid.pid, pid);
                EXPECT_EQ(mt->control_command, &mt->exec_command[MOUNT_EXEC_UNMOUNT]);
                usec_t t = 0;
                EXPECT_EQ(mount_get_timeout(&mt->meta, &t), 1);
                EXPECT_EQ(t, changed + mt->timeout_usec);

                // The exit of the watched process is handled: the mount stays, the stop failed.
                ASSERT_EQ(kill(pid, SIGKILL), 0);
                mc.run_until_idle(mt);
                EXPECT_EQ(mt->state, MOUNT_MOUNTED) << mc.log;
                EXPECT_EQ(mt->result, MOUNT_FAILURE_SIGNAL);
        });
}

// A control process that is gone by the time the new manager comes up: the state comes back with its deadline
// all the same, and the time-out takes the unit out of it, instead of leaving it there for ever.
TEST(MountState, ColdplugWithoutTheControlProcessKeepsTheDeadline) {
        struct Row {
                MountState state;
                const char *command;
                MountState after;
                bool reload; // the time-out goes to the reload result
        };
        const Row rows[] = {
                {MOUNT_MOUNTING, "ExecMount", MOUNT_FAILED, false},
                {MOUNT_UNMOUNTING, "ExecUnmount", MOUNT_FAILED, false},
                {MOUNT_REMOUNTING, "ExecRemount", MOUNT_MOUNTED, true},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                pid_t gone = fork();
                ASSERT_GE(gone, 0);
                if (gone == 0)
                        vxtest::exit_child(0);
                ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(mount_state_to_string(row.state));
                        Mount *mt = mc.load(mc.scratch / ("gone" + std::to_string(i++)),
                                            "What=tmpfs\nType=tmpfs\nTimeoutSec=5s\n");
                        ASSERT_NE(mt, nullptr);
                        OwnedFDSet fds{fdset_new()};
                        mc.call([&] {
                                const std::pair<const char *, std::string> keys[] = {
                                        {"state", mount_state_to_string(row.state)},
                                        {"control-pid", std::to_string(gone)},
                                        {"control-command", row.command},
                                };
                                for (const auto &[key, value] : keys)
                                        EXPECT_EQ(mount_deserialize_item(&mt->meta, key, value.c_str(), fds.get()), 0);
                                // The last state change was long enough ago for the time-out to be due.
                                mt->meta.state_change_timestamp.monotonic = now(CLOCK_MONOTONIC) - 2 * mt->timeout_usec;
                                ASSERT_EQ(mount_coldplug(&mt->meta), 0);
                        });
                        EXPECT_EQ(mt->state, row.state);
                        usec_t t = 0;
                        EXPECT_EQ(mount_get_timeout(&mt->meta, &t), 1);
                        mc.run_until([&] { return mt->state == row.after; });
                        EXPECT_EQ(mt->state, row.after) << mc.log;
                        EXPECT_EQ(row.reload ? mt->reload_result : mt->result, MOUNT_FAILURE_TIMEOUT) << mc.log;
                }
        });
}

// What the table says once the manager is ready wins over the state a unit came back with.
TEST(MountState, CatchupFollowsTheTable) {
        struct Row {
                MountState before;
                bool in_table;
                MountState after;
        };
        const Row rows[] = {
                {MOUNT_DEAD, true, MOUNT_MOUNTED},
                {MOUNT_FAILED, true, MOUNT_MOUNTED},
                // An earlier failure is kept when the mount went away unseen.
                {MOUNT_MOUNTED, false, MOUNT_FAILED},
                {MOUNT_DEAD, false, MOUNT_DEAD},
                {MOUNT_MOUNTED, true, MOUNT_MOUNTED},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(i);
                        Mount *mt = mc.load(mc.scratch / ("m" + std::to_string(i++)), "What=tmpfs\nType=tmpfs\n");
                        ASSERT_NE(mt, nullptr);
                        mt->result = MOUNT_FAILURE_EXIT_CODE;
                        mc.call([&] { mount_set_state(mt, row.before); });
                        mt->from_table = row.in_table;
                        vx_id128_t before = mt->meta.invocation_id;
                        mc.call([&] { mount_catchup(&mt->meta); });
                        EXPECT_EQ(mt->state, row.after) << mc.log;
                        bool remounted = row.after == MOUNT_MOUNTED && row.before != MOUNT_MOUNTED;
                        // Somebody else mounted it: a new run, with a clean slate.
                        EXPECT_EQ(!vx_id128_equal(before, mt->meta.invocation_id), remounted);
                        if (remounted) {
                                EXPECT_EQ(mt->result, MOUNT_SUCCESS);
                        }
                }
        });
}

// The root file system is always mounted: the perpetual root unit starts as mounted.
TEST(MountState, RootMountComesUpMounted) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Unit *u = nullptr;
                mc.call([&] {
                        mount_enumerate_perpetual(mc.m);
                        manager_dispatch_load_queue(mc.m);
                        u = manager_get_unit(mc.m, "-.mount");
                        ASSERT_NE(u, nullptr);
                        ASSERT_EQ(mount_coldplug(u), 0);
                });
                ASSERT_NE(u, nullptr);
                EXPECT_TRUE(u->perpetual);
                EXPECT_EQ(reinterpret_cast<Mount *>(u)->state, MOUNT_MOUNTED);
                EXPECT_EQ(mount_active_state(u), UNIT_ACTIVE);
        });
}

} // namespace
