// Automount units on a test-run manager: loading and its refusals, the dependencies, the dump, the start
// refusals, a set-up that finds no autofs, and the serialized state with the hand-over of the pipe. The
// autofs mount itself needs the kernel module: its paths run in the qemu guest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "automount.h"
#include "fdset.h"
#include "files.h"
#include "log-capture.h"
#include "manager.h"
#include "mountpoint-util.h"
#include "sandbox.h"
#include "scratch-units.h"
#include "unit-dependency.h"
#include "unit-name.h"

namespace {

using vxtest::capture_log;
using vxtest::write_file;

struct AutomountLoadTest : vxtest::ScratchUnitsTest {
        AutomountLoadTest() : ScratchUnitsTest("vx-automount-load") {}
        // The section text goes straight after the [Automount] header and the unit text between
        // the two headers, so both must be whole lines ending in a newline. The file is written
        // before the load, which reads it by name.
        Automount *automount(const char *name, const std::string &section, const std::string &unit = "") {
                write(name, "[Unit]\n" + unit + "[Automount]\n" + section);
                return AUTOMOUNT(load(name));
        }
};

TEST(AutomountNames, ResultTable) {
        EXPECT_STREQ(automount_result_to_string(AUTOMOUNT_FAILURE_MOUNT_START_LIMIT_HIT), "mount-start-limit-hit");
        EXPECT_EQ(automount_result_from_string("unmounted"), AUTOMOUNT_FAILURE_UNMOUNTED);
        // A string outside the table gives -EINVAL and not some default result, so a caller can
        // tell a bad value from a real one.
        EXPECT_EQ(automount_result_from_string("timeout"), -EINVAL);
}

TEST_F(AutomountLoadTest, SettingsDependenciesAndDump) {
        // The idle time of 1500ms is not a whole number of seconds on purpose: the field must keep
        // it exactly, while the dump further down shows it as 1s.
        Automount *a =
                automount("srv-data.automount", "ExtraOptions=nosuid\nDirectoryMode=0700\nTimeoutIdleSec=1500ms\n");
        ASSERT_EQ(a->meta.load_state, UNIT_LOADED) << log;
        Unit *u = &a->meta;
        EXPECT_STREQ(a->where, "/srv/data"); // from the name
        EXPECT_STREQ(a->extra_options, "nosuid");
        EXPECT_EQ(a->directory_mode, 0700u);
        EXPECT_EQ(a->timeout_idle_usec, 1500 * USEC_PER_MSEC);
        // Loading opens nothing. The pipe belongs to the set-up at start, and -EBADF is the mark
        // for not having one.
        EXPECT_EQ(a->pipe_fd, -EBADF);
        EXPECT_TRUE(u->ignore_on_isolate);

        // The mount unit is found through the trigger dependency and not by name, so this checks
        // the link that the automount itself follows. It exists as a unit although no file for it
        // was written.
        Unit *trigger = unit_has_dependency(u, UNIT_ATOM_TRIGGERS, nullptr);
        ASSERT_NE(trigger, nullptr);
        EXPECT_STREQ(trigger->id, "srv-data.mount");
        EXPECT_TRUE(dep(u, UNIT_BEFORE, "srv-data.mount"));
        // The mount requirement is on the parent directory /srv. /srv/data is the place that this
        // unit covers itself.
        EXPECT_TRUE(hashmap_contains(u->mounts_for[UNIT_MOUNT_REQUIRES], "/srv"));
        EXPECT_TRUE(dep(u, UNIT_BEFORE, "local-fs.target"));
        EXPECT_TRUE(dep(u, UNIT_AFTER, "local-fs-pre.target"));
        // Ordering before umount.target together with the conflict means that starting that target
        // stops the automount first.
        EXPECT_TRUE(dep(u, UNIT_BEFORE, "umount.target"));
        EXPECT_TRUE(dep(u, UNIT_CONFLICTS, "umount.target"));
        // The mount unit has no file: the automount may go whenever its mount may.
        EXPECT_EQ(automount_may_gc(u), UNIT_VTABLE(trigger)->may_gc(trigger));

        int r = -1;
        // The dump function gives no status of its own, so the lambda returns 0 for the stream
        // helper. The text is then compared as a whole, which pins the order of the lines and the
        // prefix in front of them.
        std::string text = vxtest::written_to_stream(
                [&](FILE *f) {
                        automount_dump(u, f, "> ");
                        return 0;
                },
                &r);
        EXPECT_EQ(text, "> Automount State: dead\n> Result: success\n> Where: /srv/data\n> ExtraOptions: nosuid\n"
                        "> DirectoryMode: 0700\n> TimeoutIdleUSec: 1s\n");

        // Where= given, TimeoutIdleSec=0 read as no expiry, and no default dependencies.
        a = automount("srv-b.automount", "Where=/srv//b/\nTimeoutIdleSec=0\n", "DefaultDependencies=no\n");
        ASSERT_EQ(a->meta.load_state, UNIT_LOADED) << log;
        // The doubled and the trailing slash are dropped before the path is compared with the unit
        // name: /srv//b/ becomes /srv/b, which is what srv-b stands for. Without that step the
        // load would be refused for a mismatch.
        EXPECT_STREQ(a->where, "/srv/b");
        EXPECT_EQ(a->timeout_idle_usec, USEC_INFINITY);
        // With an infinite timeout the call is a success that does nothing: 0 comes back and no
        // event source is made.
        EXPECT_EQ(automount_start_expire(a), 0);
        EXPECT_EQ(a->expire_event_source, nullptr);
        // Only DefaultDependencies=no makes the difference here; the first unit, which left it
        // out, did get this ordering.
        EXPECT_FALSE(dep(&a->meta, UNIT_BEFORE, "local-fs.target"));
}

TEST_F(AutomountLoadTest, VerificationRefuses) {
        struct Row {
                const char *name;
                const char *section;
                const char *message;
        };
        // The first two rows fail on the path, the others on ExtraOptions=. The reserved word
        // stands last in one row, first and with a value in another, and alone in the third, so
        // the check has to split the list at commas and ignore what follows the equals sign.
        const Row rows[] = {
                {"-.automount", "", "Cannot have an automount unit for the root directory. Refusing."},
                {"srv.automount", "Where=/srv/other\n", "Where= setting doesn't match unit name. Refusing."},
                {"srv-a.automount", "ExtraOptions=ro,direct\n", "may not contain reserved option direct."},
                {"srv-b.automount", "ExtraOptions=fd=3,nosuid\n", "may not contain reserved option fd."},
                {"srv-c.automount", "ExtraOptions=indirect\n", "may not contain reserved option indirect."},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                // The rows share one manager, so they need different unit names to get a fresh
                // unit for each load.
                Automount *a = automount(row.name, row.section);
                // A refused unit still exists and can be inspected: the refusal is kept in its
                // load state and load error, which is why the pointer can be used here.
                EXPECT_EQ(a->meta.load_state, UNIT_BAD_SETTING);
                EXPECT_EQ(a->meta.load_error, -ENOEXEC);
                // The word "option" before the name matters: the message for indirect does not
                // contain "option direct.", so these two rows cannot stand in for one another.
                EXPECT_LOGGED(log, row.message);
        }
        // An option that merely begins like a reserved one is the file system's business.
        Automount *a = automount("srv-d.automount", "ExtraOptions=fdx,directory=1\n");
        // fdx begins with fd and directory begins with direct, so a comparison by prefix would
        // wrongly refuse this unit.
        EXPECT_EQ(a->meta.load_state, UNIT_LOADED) << log;
}

// A manager in a private /tmp with the automount "tmp-am.automount" on /tmp/am and its mount unit.
struct PrivateMachine {
        // The path lies in /tmp, so an object of this type must be made inside run_in_private_tmp.
        // Two objects in the same private /tmp share this directory and overwrite each other's
        // unit files with the same text.
        std::string dir = "/tmp/units";
        Manager *m = nullptr;
        std::string log;

        PrivateMachine() {
                std::filesystem::create_directories(dir);
                m = vxtest::new_scratch_manager(dir);
        }
        // The units belong to the manager, so a pointer returned by load() is good only as long as
        // this object lives.
        ~PrivateMachine() { manager_free(m); }
        // A copy would hold the same manager pointer and free it a second time.
        PrivateMachine(const PrivateMachine &) = delete;
        PrivateMachine &operator=(const PrivateMachine &) = delete;

        // Both files are written before anything is loaded, because loading the automount pulls in
        // the mount unit that it triggers. Default dependencies are off in both, which keeps the
        // standard targets out of the test.
        Automount *load(const char *name = "tmp-am.automount", const char *mount_name = "tmp-am.mount") {
                write_file(dir + "/" + name, "[Unit]\nDefaultDependencies=no\n[Automount]\n");
                write_file(dir + "/" + mount_name, "[Unit]\nDefaultDependencies=no\n[Mount]\nWhat=tmpfs\nType=tmpfs\n");
                Unit *u = nullptr;
                log += capture_log([&] {
                        // This call only finds or creates the unit and queues it. Dispatching the
                        // load queue afterwards is what reads the files, so the load state must
                        // not be looked at between the two.
                        EXPECT_GE(manager_load_unit_prepare(m, name, nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                EXPECT_NE(u, nullptr);
                EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
                return AUTOMOUNT(u);
        }
        // Messages are appended and not replaced, so a later check can still find what an earlier
        // call logged.
        void call(const std::function<void()> &fn) { log += capture_log(fn); }
};

TEST(AutomountStart, RefusesAMountPointAndFailsWithoutAutofs) {
        vxtest::run_in_private_tmp([] {
                PrivateMachine mc;
                Automount *a = mc.load();
                ASSERT_NE(a, nullptr);

                vxtest::mkdir_mount_tmpfs("/tmp/am");
                // The refusal comes before any change of state: the caller gets -EEXIST and the
                // unit stays dead, not failed.
                mc.call([&] { EXPECT_EQ(automount_start(&a->meta), -EEXIST); });
                EXPECT_LOGGED(mc.log, "Path /tmp/am is already a mount point, refusing start.");
                EXPECT_EQ(a->state, AUTOMOUNT_DEAD);
                // The tmpfs has to go, or the next start would be refused for the same reason and
                // never reach the set-up.
                ASSERT_EQ(umount2("/tmp/am", 0), 0);

                // Where this kernel has autofs the guest covers the set-up; here it fails on the device.
                if (access("/dev/autofs", F_OK) >= 0)
                        GTEST_SKIP() << "the machine has /dev/autofs";
                EXPECT_FALSE(automount_supported());
                // Unmounting left the directory behind. Removing it lets the check below prove
                // that the start created it.
                rmdir("/tmp/am");
                // A set-up that fails is not an error of the call: the start returns 1, and the
                // failure shows in the state and the result.
                mc.call([&] { EXPECT_EQ(automount_start(&a->meta), 1); });
                EXPECT_LOGGED(mc.log, "Failed to open /dev/autofs");
                EXPECT_EQ(a->state, AUTOMOUNT_FAILED);
                EXPECT_EQ(a->result, AUTOMOUNT_FAILURE_RESOURCES);
                // The failed start must not leave a pipe behind, or a later attempt would begin
                // with a stale descriptor.
                EXPECT_EQ(a->pipe_fd, -EBADF);
                EXPECT_TRUE(std::filesystem::is_directory("/tmp/am")); // made for the mount
                EXPECT_EQ(path_is_mount_point("/tmp/am"), 0);

                automount_reset_failed(&a->meta);
                EXPECT_EQ(a->state, AUTOMOUNT_DEAD);
                EXPECT_EQ(a->result, AUTOMOUNT_SUCCESS);
        });
}

// Starts repeated too quickly fail the automount with the start limit; the mount unit hitting its own
// limit fails the automount that triggers it with the mount's.
TEST(AutomountStart, StartLimits) {
        vxtest::run_in_private_tmp([] {
                PrivateMachine mc;
                Automount *a = mc.load();
                ASSERT_NE(a, nullptr);
                Unit *u = &a->meta;
                // One start an hour: the first test below uses up the burst of 1, the second is
                // refused. The long interval keeps a slow machine from opening a new window
                // between them.
                u->start_ratelimit = {.interval = USEC_PER_HOUR, .burst = 1};
                EXPECT_EQ(automount_test_startable(u), 1);
                // The check does more than answer: on refusal it also moves the unit to the failed
                // state with its own result.
                mc.call([&] { EXPECT_EQ(automount_test_startable(u), -ECANCELED); });
                EXPECT_LOGGED(mc.log, "Start request repeated too quickly.");
                EXPECT_EQ(a->state, AUTOMOUNT_FAILED);
                EXPECT_EQ(a->result, AUTOMOUNT_FAILURE_START_LIMIT_HIT);
                EXPECT_EQ(automount_active_state(u), UNIT_FAILED);

                // Back to dead and success, so that the result seen next can only come from the
                // mount's limit.
                automount_reset_failed(u);
                Unit *mnt = unit_has_dependency(u, UNIT_ATOM_TRIGGERS, nullptr);
                ASSERT_NE(mnt, nullptr);
                // As if set up: the state alone, without a mount or a pipe.
                a->state = AUTOMOUNT_WAITING;
                // The flag is set by hand in place of real repeated starts of the mount; the
                // notification reads it from the unit it is given.
                mnt->start_limit_hit = true;
                mc.call([&] { automount_trigger_notify(u, mnt); });
                EXPECT_EQ(a->state, AUTOMOUNT_FAILED);
                EXPECT_EQ(a->result, AUTOMOUNT_FAILURE_MOUNT_START_LIMIT_HIT);

                // A unit that is not set up is not told.
                automount_reset_failed(u);
                // The mount's flag is still set, so the dead state of the automount is the only
                // thing that makes this call differ from the one before.
                mc.call([&] { automount_trigger_notify(u, mnt); });
                EXPECT_EQ(a->state, AUTOMOUNT_DEAD);
                EXPECT_EQ(a->result, AUTOMOUNT_SUCCESS);
        });
}

// The expire timer runs at a third of TimeoutIdleSec=, at least a second apart; without a timeout
// there is none.
TEST(AutomountExpire, PeriodFollowsTheIdleTimeout) {
        struct Row {
                usec_t idle;
                usec_t period; // 0: no timer
        };
        // A third of 1500 ms is 500 ms, which is raised to the minimum of 1 s. A third of 30 s is
        // 10 s and is used as it is. The infinite timeout must not be divided at all.
        const Row rows[] = {
                {1500 * USEC_PER_MSEC, USEC_PER_SEC},
                {30 * USEC_PER_SEC, 10 * USEC_PER_SEC},
                {USEC_INFINITY, 0},
        };
        vxtest::run_in_private_tmp([&] {
                PrivateMachine mc;
                Automount *a = mc.load();
                ASSERT_NE(a, nullptr);
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.idle);
                        // The source of the previous row is dropped first. Otherwise the last row
                        // would find the old timer where it expects none.
                        a->expire_event_source = vx_event_source_disable_unref(a->expire_event_source);
                        a->timeout_idle_usec = row.idle;
                        // The call reads the clock itself at some moment between these two
                        // readings, so the due time must lie between before + period and after +
                        // period. This needs no tolerance for a slow machine.
                        usec_t before = now(CLOCK_MONOTONIC);
                        ASSERT_EQ(automount_start_expire(a), 0);
                        usec_t after = now(CLOCK_MONOTONIC);
                        if (row.period == 0) {
                                EXPECT_EQ(a->expire_event_source, nullptr);
                                continue;
                        }
                        ASSERT_NE(a->expire_event_source, nullptr);
                        uint64_t when = 0;
                        ASSERT_EQ(vx_event_source_get_time(a->expire_event_source, &when), 0);
                        EXPECT_GE(when, before + row.period);
                        EXPECT_LE(when, after + row.period);
                }
        });
}

TEST(AutomountSerialize, TokensAndPipeTravelAndAStreamWithoutPipeUnmounts) {
        vxtest::run_in_private_tmp([] {
                PrivateMachine mc;
                Automount *a = mc.load();
                ASSERT_NE(a, nullptr);
                int p[2];
                // Only a valid descriptor to hand over is needed, so the write end is closed at
                // once and nothing is read from the pipe. From here on the unit holds the read
                // end.
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                close(p[1]);
                a->pipe_fd = p[0];
                a->state = AUTOMOUNT_RUNNING;
                a->result = AUTOMOUNT_FAILURE_RESOURCES;
                a->dev_id = 2049;
                // Tokens are kept as pointers in the set. The mount tokens 7 and 9 and the expire
                // token 11 differ, so a mix-up of the two sets would show.
                for (uintptr_t t : {7u, 9u})
                        ASSERT_GE(set_ensure_put(&a->tokens, nullptr, UINT_TO_PTR(t)), 0);
                ASSERT_GE(set_ensure_put(&a->expire_tokens, nullptr, UINT_TO_PTR(11)), 0);

                // The set carries the descriptors that the text can only name by number, so it
                // must outlive both the writing and the reading back.
                OwnedFDSet fds{fdset_new()};
                ASSERT_TRUE(fds);
                int r = -1;
                std::string text = vxtest::written_to_stream(
                        [&](FILE *f) { return automount_serialize(&a->meta, f, fds.get()); }, &r);
                EXPECT_EQ(r, 0);
                // The lines are looked for one by one because a set has no fixed order: token=9
                // may come before token=7. The pipe line is matched without its number, which is
                // not known beforehand.
                for (const char *line : {"state=running\n", "result=resources\n", "dev-id=2049\n", "token=7\n",
                                         "token=9\n", "expire-token=11\n", "pipe-fd="})
                        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
                // The serialized copy is in the set; this unit lets go of its own without unmounting.
                a->pipe_fd = safe_close(a->pipe_fd);
                set_clear(a->tokens);
                set_clear(a->expire_tokens);
                // Dead and without tokens, the first unit has nothing left to answer or take down
                // when its manager is freed at the end.
                a->state = AUTOMOUNT_DEAD;

                // Read back into a unit of another manager.
                PrivateMachine next;
                // This unit has the same name and path as the first, but its manager is a
                // different one, so what it holds afterwards came through the text and the
                // descriptor set.
                Automount *b = next.load();
                ASSERT_NE(b, nullptr);
                next.call([&] {
                        for (const std::string &line : vxtest::lines_of(text)) {
                                size_t eq = line.find('=');
                                EXPECT_EQ(automount_deserialize_item(&b->meta, line.substr(0, eq).c_str(),
                                                                     line.substr(eq + 1).c_str(), fds.get()),
                                          0);
                        }
                        // A bad value or an unknown key is logged and skipped with 0, so one odd
                        // line does not stop the rest of the state from being read. The checks
                        // below show that no third token was added and that the device number
                        // stayed 2049.
                        EXPECT_EQ(automount_deserialize_item(&b->meta, "token", "x", fds.get()), 0);
                        EXPECT_EQ(automount_deserialize_item(&b->meta, "dev-id", "-", fds.get()), 0);
                        EXPECT_EQ(automount_deserialize_item(&b->meta, "odd", "1", fds.get()), 0);
                });
                EXPECT_LOGGED(next.log, "Failed to parse token value: x");
                EXPECT_LOGGED(next.log, "Failed to parse dev-id value: -");
                EXPECT_LOGGED(next.log, "Unknown serialization key: odd");
                // The state read back is only parked in this field; coldplug is what acts on it
                // later.
                EXPECT_EQ(b->deserialized_state, AUTOMOUNT_RUNNING);
                EXPECT_EQ(b->result, AUTOMOUNT_FAILURE_RESOURCES);
                EXPECT_EQ(b->dev_id, 2049u);
                // Only validity is checked, since the descriptor may have another number than the
                // one the first unit had.
                EXPECT_GE(b->pipe_fd, 0);
                EXPECT_EQ(set_size(b->tokens), 2u);
                EXPECT_TRUE(set_contains(b->tokens, UINT_TO_PTR(9)));
                EXPECT_TRUE(set_contains(b->expire_tokens, UINT_TO_PTR(11)));
                // Closing the pipe also sets the field back, which makes the case of a hand-over
                // without a pipe for the second half.
                b->pipe_fd = safe_close(b->pipe_fd);

                // A waiting unit read back without its pipe: nobody could answer the kernel, so the stale
                // mount (a tmpfs stands for it) goes, and the unit stays dead so that a start works again.
                vxtest::mkdir_mount_tmpfs("/tmp/am");
                next.call([&] {
                        // This overwrites the running state read before. The tokens from the first
                        // half are still in place, which gives coldplug something to clear.
                        EXPECT_EQ(automount_deserialize_item(&b->meta, "state", "waiting", fds.get()), 0);
                        // The missing pipe does not make coldplug fail: it cleans up and returns
                        // 0.
                        EXPECT_EQ(automount_coldplug(&b->meta), 0);
                });
                EXPECT_LOGGED(next.log, "Automount point /tmp/am was handed over without its pipe, unmounting.");
                EXPECT_EQ(b->state, AUTOMOUNT_DEAD);
                EXPECT_TRUE(set_isempty(b->tokens));
                EXPECT_EQ(path_is_mount_point("/tmp/am"), 0);
        });
}

} // namespace
