// What the unit types prepare before they run processes: invocation IDs, state timers, spawn parameters,
// helper children and the dynamic-user references with their NFT sets.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/netfilter.h>

#include <functional>
#include <string>

#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "exec-params.h"
#include "files.h"
#include "hashmap.h"
#include "log-capture.h"
#include "manager.h"
#include "missing-peer.h"
#include "nft-peer.h"
#include "pidref.h"
#include "sandbox.h"
#include "unit.h"
#include "user-util.h"

namespace {

// One set of flags serves both scopes; run passes the scope separately.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

struct UnitExecTest : testing::Test {
        // Being a member, the type is there before run makes a manager and stays until after that
        // manager is freed. A test can change its table before it calls run.
        vxtest::ContextUnitType services{UNIT_SERVICE};

        // Runs body with a manager of scope in a sandbox with its own /run, /tmp, network and cgroup tree.
        void run(const std::function<void(Manager *)> &body, RuntimeScope scope = RUNTIME_SCOPE_SYSTEM,
                 const vxtest::CgroupSandboxMounts &mounts = {}) {
                vxtest::run_in_cgroup_sandbox(
                        [&] {
                                // The directory and the variable are set up before manager_new,
                                // for a manager in user scope to find its runtime directory.
                                // System runs get them as well.
                                vxtest::make_dirs("/run/user/1000");
                                setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
                                Manager *m = nullptr;
                                // A failed ASSERT leaves just the function it stands in. Here that
                                // skips body; inside body it returns to this lambda, so
                                // manager_free below still runs.
                                ASSERT_EQ(manager_new(scope, kTestRun, &m), 0);
                                body(m);
                                manager_free(m);
                        },
                        mounts);
        }
};

// The timer test looks at the state of the event source and never runs the event loop, so this has
// nothing to do.
int no_timer(vx_event_source *, uint64_t, void *) {
        return 0;
}

// The exit status of a helper child, waited for directly.
int exit_status_of(const PidRef &child) {
        // The results cannot be confused: an exit status is 0 to 255, a failed waitpid gives a
        // small negative errno, and death by a signal gives -1000 less the signal number, so
        // SIGKILL, which is 9, gives -1009.
        int status = 0;
        if (waitpid(child.pid, &status, 0) != child.pid)
                return -errno;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

} // namespace

TEST_F(UnitExecTest, InvocationIdMovesInTheManagersTable) {
        run([](Manager *m) {
                Unit *a = &vxtest::add_context_unit(m, "a.service")->meta;
                Unit *b = &vxtest::add_context_unit(m, "b.service")->meta;
                ASSERT_EQ(unit_acquire_invocation_id(a), 0);
                vx_id128_t first = a->invocation_id;
                EXPECT_FALSE(vx_id128_is_null(first));
                // 16 bytes with two hex digits each make 32 characters.
                EXPECT_EQ(strlen(a->invocation_id_string), 32U);
                // The lookup uses the address of a local copy and still finds the unit, so the
                // table compares the IDs themselves and not their addresses.
                EXPECT_EQ(hashmap_get(m->units_by_invocation, &first), a);

                // The current ID again: the entry stays as it is.
                Hashmap *table = m->units_by_invocation;
                EXPECT_EQ(unit_set_invocation_id(a, first), 0);
                EXPECT_EQ(m->units_by_invocation, table);
                EXPECT_EQ(hashmap_size(table), 1U);

                vx_id128_t second;
                ASSERT_EQ(vx_id128_randomize(&second), 0);
                EXPECT_EQ(unit_set_invocation_id(a, second), 0);
                // The old key has to go when the new one is added, or the unit could still be
                // found under an ID it no longer has.
                EXPECT_EQ(hashmap_get(table, &first), nullptr);
                EXPECT_EQ(hashmap_get(table, &second), a);
                char s[VX_ID128_STRING_MAX];
                EXPECT_STREQ(a->invocation_id_string, vx_id128_to_string(second, s));

                // An ID another unit holds cannot be added: the unit ends up without one.
                EXPECT_EQ(unit_set_invocation_id(b, second), -EEXIST);
                EXPECT_TRUE(vx_id128_is_null(b->invocation_id));
                EXPECT_STREQ(b->invocation_id_string, "");
                EXPECT_EQ(hashmap_get(table, &second), a);

                // The null ID is never entered into the table: setting it removes the old entry
                // and leaves the unit without an ID, and so without a bus path for one.
                EXPECT_EQ(unit_set_invocation_id(a, VX_ID128_NULL), 0);
                EXPECT_STREQ(a->invocation_id_string, "");
                EXPECT_EQ(hashmap_size(table), 0U);
                EXPECT_EQ(unit_dbus_path_invocation_id(a), nullptr);
        });
}

TEST_F(UnitExecTest, TimerIsMadeOnlyForAFiniteTime) {
        run([](Manager *m) {
                Unit *u = &vxtest::add_context_unit(m, "a.service")->meta;
                vx_event_source *s = nullptr;
                // With no source to turn off, an infinite time is already satisfied. The call
                // succeeds and s stays null, so a caller must expect a null source after a return
                // of 0.
                EXPECT_EQ(unit_arm_timer(u, &s, true, USEC_INFINITY, no_timer), 0);
                EXPECT_EQ(s, nullptr);

                ASSERT_EQ(unit_arm_timer(u, &s, true, 10 * USEC_PER_SEC, no_timer), 0);
                ASSERT_NE(s, nullptr);
                const char *d = nullptr;
                ASSERT_EQ(vx_event_source_get_description(s, &d), 0);
                // The description starts with the name of the unit's type, which tells the timers
                // of different unit types apart.
                EXPECT_STREQ(d, "service-timer");
                int enabled = 0;
                ASSERT_GE(vx_event_source_get_enabled(s, &enabled), 0);
                EXPECT_EQ(enabled, VX_EVENT_ONESHOT);

                // The same source is turned off by infinity and re-armed, absolutely, by a time.
                EXPECT_EQ(unit_arm_timer(u, &s, true, USEC_INFINITY, no_timer), 0);
                ASSERT_GE(vx_event_source_get_enabled(s, &enabled), 0);
                EXPECT_EQ(enabled, VX_EVENT_OFF);
                // The pointer is kept to show that re-arming reuses the existing source instead of
                // making a new one.
                vx_event_source *same = s;
                EXPECT_EQ(unit_arm_timer(u, &s, false, 12345, no_timer), 0);
                EXPECT_EQ(s, same);
                uint64_t at = 0;
                ASSERT_EQ(vx_event_source_get_time(s, &at), 0);
                // The time was passed as absolute, so it comes back unchanged. Had it been
                // relative, the current clock value would have been added to 12345.
                EXPECT_EQ(at, 12345U);
                ASSERT_GE(vx_event_source_get_enabled(s, &enabled), 0);
                EXPECT_EQ(enabled, VX_EVENT_ONESHOT);
                // The reference held in s belongs to the caller. It is dropped here, before run
                // frees the manager.
                vx_event_source_unref(s);
        });
}

TEST_F(UnitExecTest, SpawnParametersFollowTheManagerKind) {
        // The type allows delegation in all three cases, so the unit's own setting is what makes
        // the difference between them.
        services.table().can_delegate = true;
        struct Case {
                RuntimeScope scope;
                bool delegate;
                // All bits of the first mask have to be on afterwards and all bits of the second
                // off. Bits in neither mask are not checked through this row.
                ExecFlags set, cleared;
        };
        const Case cases[] = {
                {RUNTIME_SCOPE_SYSTEM, false, ExecFlags(EXEC_SYSTEM_ONLY_A | EXEC_SYSTEM_ONLY_B), EXEC_DELEGATE},
                {RUNTIME_SCOPE_SYSTEM, true, ExecFlags(EXEC_SYSTEM_ONLY_A | EXEC_SYSTEM_ONLY_B | EXEC_DELEGATE),
                 ExecFlags(0)},
                {RUNTIME_SCOPE_USER, true, EXEC_DELEGATE, ExecFlags(EXEC_SYSTEM_ONLY_A | EXEC_SYSTEM_ONLY_B)},
        };
        for (const Case &c : cases) {
                // The index is the distance of c from the start of the array, which works because
                // c is a reference and not a copy.
                SCOPED_TRACE(std::to_string(&c - cases));
                run(
                        [&](Manager *m) {
                                vxtest::ContextUnit *cu = vxtest::add_context_unit(m, "a.service");
                                cu->cgroup.delegate = c.delegate;
                                Unit *u = &cu->meta;
                                // The ID is acquired first so that the comparisons of the ID and
                                // its string below work on a real value instead of two empty ones.
                                ASSERT_EQ(unit_acquire_invocation_id(u), 0);
                                // Flags the caller set beforehand are kept unless they are the manager's to decide.
                                ExecParameters p = EXEC_PARAMETERS_INIT(
                                        ExecFlags(EXEC_APPLY_PERMISSIONS | EXEC_SYSTEM_ONLY_A | EXEC_DELEGATE));
                                // The starting flags hold bits that are wrong for some cases. The
                                // first case must lose EXEC_DELEGATE and the user case
                                // EXEC_SYSTEM_ONLY_A, while EXEC_APPLY_PERMISSIONS has to survive
                                // in all of them.
                                ASSERT_EQ(unit_set_exec_params(u, &p), 0);
                                EXPECT_EQ(p.flags & c.set, c.set);
                                EXPECT_EQ(p.flags & c.cleared, 0U);
                                EXPECT_TRUE(p.flags & EXEC_APPLY_PERMISSIONS);
                                EXPECT_EQ(p.runtime_scope, c.scope);
                                EXPECT_STREQ(p.unit_id, "a.service");
                                EXPECT_STREQ(p.invocation_id_string, u->invocation_id_string);
                                EXPECT_TRUE(vx_id128_equal(p.invocation_id, u->invocation_id));
                                EXPECT_EQ(p.user_lookup_fd, m->user_lookup_fds[1]);
                                // The type has no slot for process references: no transport.
                                EXPECT_EQ(p.pidref_transport_fd, -EBADF);
                                // Both sides are plain pointers, so this compares addresses: the
                                // parameters borrow the manager's strings instead of copying them.
                                EXPECT_EQ(p.prefix[EXEC_DIRECTORY_RUNTIME],
                                          m->directory_prefixes[EXEC_DIRECTORY_RUNTIME]);
                                EXPECT_FALSE(p.shall_confirm_spawn);
                                EXPECT_NE(p.environment, nullptr);
                                // The parameters are cleared inside body, while the manager whose
                                // strings they point to still exists.
                                exec_params_shallow_clear(&p);
                        },
                        c.scope);
        }
}

TEST_F(UnitExecTest, HelperThatCannotJoinItsCgroupExits219) {
        // The cgroup tree is read-only: neither realizing the unit's cgroup nor joining it can work.
        vxtest::CgroupSandboxMounts read_only{
                .before_join = {}, .in_namespace = [] {
                        vxtest::mount_cgroup2("/sys/fs/cgroup");
                        // A remount with MS_BIND changes just this mount point and leaves the
                        // cgroup2 file system itself writable. A refusal is reported by an
                        // exception of its own kind, apart from a failed expectation.
                        if (mount(nullptr, "/sys/fs/cgroup", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) < 0)
                                throw vxtest::CgroupMountRefused("read-only cgroup2");
                }};
        run(
                [](Manager *m) {
                        Unit *u = &vxtest::add_context_unit(m, "a.service")->meta;
                        CGroupRuntime *crt = unit_setup_cgroup_runtime(u);
                        ASSERT_NE(crt, nullptr);
                        // If the setup left no path, one is filled in by hand, because the helper
                        // needs a cgroup that it can fail to join.
                        if (!crt->cgroup_path) {
                                crt->cgroup_path = strdup("/a.service");
                                ASSERT_NE(crt->cgroup_path, nullptr);
                        }
                        // The path is copied now, so the expected message does not depend on what
                        // happens to the runtime data afterwards.
                        std::string path = crt->cgroup_path;
                        PidRef child = PIDREF_NULL;
                        int status = -1;
                        std::string logged = vxtest::capture_log([&] {
                                int r = unit_fork_helper_process(u, "(vx-test)", true, &child);
                                // The call returns 0 in the child and 1 in the parent. A child
                                // that gets this far must leave at once, or it would go on running
                                // the test as a second process. Its status of 0 then fails the
                                // check for 219.
                                if (r == 0)
                                        _exit(0); // joined after all: the status below says so
                                ASSERT_EQ(r, 1);
                                // The wait is inside the capture, so the child has written its
                                // message before the log is read.
                                status = exit_status_of(child);
                        });
                        EXPECT_EQ(status, 219);
                        EXPECT_NE(logged.find("Failed to join unit cgroup " + path + ": "), std::string::npos)
                                << logged;
                        pidref_done(&child);
                },
                RUNTIME_SCOPE_SYSTEM, read_only);
}

TEST_F(UnitExecTest, RemovalHelperTriesEveryPath) {
        run([](Manager *m) {
                Unit *u = &vxtest::add_context_unit(m, "a.service")->meta;
                // A file on a read-only mount cannot go; the paths around it still do.
                vxtest::make_dirs("/tmp/ro");
                // The directory gets a tmpfs of its own, so turning it read-only leaves the rest
                // of /tmp writable. The file has to be written before the remount.
                ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", 0, nullptr), 0);
                vxtest::write_file("/tmp/ro/stuck", "x");
                ASSERT_EQ(mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                struct Case {
                        std::vector<std::string> paths;
                        int status;
                };
                // The path that causes trouble stands in the middle, so the removal of /tmp/two
                // shows that the helper went on after it. A path that does not exist is no error
                // and leaves the status at 0.
                const Case cases[] = {
                        {{"/tmp/one", "/tmp/ro/stuck", "/tmp/two"}, 1},
                        {{"/tmp/one", "/tmp/missing", "/tmp/two"}, 0},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(std::to_string(&c - cases));
                        // The helper removes these paths in each round, so they are made anew. The
                        // nested file shows that a whole tree goes, not just an empty directory.
                        vxtest::make_dirs("/tmp/one/deep");
                        vxtest::write_file("/tmp/one/deep/f", "x");
                        vxtest::write_file("/tmp/two", "x");
                        // The array borrows the strings in c.paths, which outlive the call, and
                        // ends with a null pointer as the helper's list must.
                        std::vector<char *> argv;
                        for (const std::string &p : c.paths)
                                argv.push_back(const_cast<char *>(p.c_str()));
                        argv.push_back(nullptr);

                        PidRef child = PIDREF_NULL;
                        std::string logged = vxtest::capture_log([&] {
                                ASSERT_EQ(unit_fork_and_watch_rm_rf(u, argv.data(), &child), 0);
                                // The unit alone watches its helper.
                                EXPECT_EQ(hashmap_get(m->watch_pids, &child), u);
                                // The status is collected before the capture ends, so whatever the
                                // helper logged is in the text checked below.
                                EXPECT_EQ(exit_status_of(child), c.status);
                        });
                        EXPECT_NE(access("/tmp/one", F_OK), 0);
                        EXPECT_NE(access("/tmp/two", F_OK), 0);
                        // The message must appear in the round that fails and must be absent from
                        // the other one.
                        EXPECT_EQ(logged.find("Failed to remove '/tmp/ro/stuck': ") != std::string::npos, c.status == 1)
                                << logged;
                        // The watch is looked up through child, so it has to be removed while
                        // child still names the process; pidref_done comes after it.
                        unit_unwatch_pidref(u, &child);
                        pidref_done(&child);
                }
                // The file on the read-only mount is still there after both rounds, so the failure
                // in the first was a real one.
                EXPECT_EQ(access("/tmp/ro/stuck", F_OK), 0);
        });
}

TEST_F(UnitExecTest, UidGidReferencesAndTheirNftSets) {
        if (!vxtest::have_nft())
                VX_SKIP_MISSING_PEER() << "nft is not installed";
        run([](Manager *m) {
                // The table and its sets must exist before a unit can add elements to them.
                // Elements of type mark are plain 32-bit numbers, which a uid or gid fits into.
                vxtest::nft("add table inet t");
                vxtest::nft("add set inet t users '{ type mark; }'");
                vxtest::nft("add set inet t groups '{ type mark; }'");
                auto listed = [](const char *set) { return vxtest::nft_set_elements("inet", "t", set); };

                vxtest::ContextUnit *cu = vxtest::add_context_unit(m, "a.service");
                ASSERT_EQ(nft_set_add(&cu->cgroup.nft_set_context, NFT_SET_SOURCE_USER, NFPROTO_INET, "t", "users"), 0);
                ASSERT_EQ(nft_set_add(&cu->cgroup.nft_set_context, NFT_SET_SOURCE_GROUP, NFPROTO_INET, "t", "groups"),
                          0);
                Unit *u = &cu->meta;

                // Only a gid: the group alone is referenced, and both IDs go to the sets as given.
                EXPECT_EQ(unit_ref_uid_gid(u, UID_INVALID, 4711), 1);
                EXPECT_EQ(u->ref_uid, UID_INVALID);
                EXPECT_EQ(u->ref_gid, 4711U);
                // UID_INVALID is -1 as an unsigned 32-bit number, so it is listed as 4294967295.
                EXPECT_EQ(listed("users"), "[4294967295]");
                EXPECT_EQ(listed("groups"), "[4711]");
                EXPECT_EQ(unit_ref_uid_gid(u, UID_INVALID, 4711), 0);

                // The gid is held already and no uid is, so this adds the uid alone, and that is
                // enough for a return of 1.
                EXPECT_EQ(unit_notify_user_lookup(u, 4712, 4711), 1);
                EXPECT_EQ(u->ref_uid, 4712U);
                EXPECT_EQ(listed("users"), "[4712, 4294967295]");
                // Another uid while one is held is refused, and nothing changes.
                EXPECT_EQ(unit_ref_uid_gid(u, 4713, 4711), -EBUSY);
                // A different gid is refused in the same way, even though the uid matches the one
                // held.
                EXPECT_EQ(unit_ref_uid_gid(u, 4712, 4714), -EBUSY);
                EXPECT_EQ(u->ref_uid, 4712U);
                EXPECT_EQ(u->ref_gid, 4711U);

                unit_unref_uid_gid(u, /* destroy_now= */ true);
                EXPECT_EQ(u->ref_uid, UID_INVALID);
                EXPECT_EQ(u->ref_gid, GID_INVALID);
                // The uid held at this point, 4712, is taken out. The 4294967295 from the first
                // call was never held as a reference and stays in the set.
                EXPECT_EQ(listed("users"), "[4294967295]");
                EXPECT_EQ(listed("groups"), "[]");
                // With the last reference gone, the manager keeps no entry for either ID.
                EXPECT_EQ(hashmap_size(m->uid_refs), 0U);
                EXPECT_EQ(hashmap_size(m->gid_refs), 0U);

                // A freed unit takes its IDs out of the sets too.
                EXPECT_EQ(unit_ref_uid_gid(u, 4712, 4711), 1);
                EXPECT_EQ(listed("groups"), "[4711]");
                // u must not be used after this, so the checks that follow look at the sets alone.
                unit_free(u);
                EXPECT_EQ(listed("users"), "[4294967295]");
                EXPECT_EQ(listed("groups"), "[]");
        });
}

TEST_F(UnitExecTest, PresetOfAFilePathEndingInASlashIsAnError) {
        run([](Manager *m) {
                Unit *u = &vxtest::add_context_unit(m, "a.service")->meta;
                EXPECT_EQ(unit_get_unit_file_preset(u), -1) << "nothing known without a file";
                u->fragment_path = strdup("/run/vexmora/system/a.service/");
                ASSERT_NE(u->fragment_path, nullptr);
                // The path names a directory and so yields no file name to look up. The -1 from
                // the call before did not stick: once a path is set, the preset is worked out
                // anew.
                EXPECT_EQ(unit_get_unit_file_preset(u), -EISDIR);
                // The error is stored in the unit as well as returned.
                EXPECT_EQ(u->unit_file_preset, -EISDIR);
        });
}

TEST_F(UnitExecTest, PrepareExecRealizesTheCgroupAndResetsAccountingOnce) {
        run([](Manager *m) {
                Unit *u = &vxtest::add_context_unit(m, "a.service")->meta;
                CGroupRuntime *crt = unit_setup_cgroup_runtime(u);
                ASSERT_NE(crt, nullptr);
                // The request is made by hand; unit_prepare_exec has to act on it and clear it, so
                // that the next start does not reset the counters again.
                crt->reset_accounting = true;
                ASSERT_EQ(unit_prepare_exec(u), 0);
                EXPECT_FALSE(crt->reset_accounting);
                ASSERT_NE(crt->cgroup_path, nullptr);
                // cgroup_path is relative to the root of the cgroup tree, so the mount point is
                // put in front to find the directory.
                EXPECT_EQ(access(("/sys/fs/cgroup" + std::string(crt->cgroup_path)).c_str(), F_OK), 0)
                        << crt->cgroup_path;
        });
}

TEST_F(UnitExecTest, RuntimeDataGoesAsThePreserveSettingSays) {
        struct Case {
                ExecPreserveMode preserve;
                bool destroy_runtime_dir;
                bool runtime_dir_gone;
        };
        // The runtime directory goes only when the caller asks for it and the setting is
        // EXEC_PRESERVE_NO. The second case lacks the request and the third has the wrong setting,
        // so both keep it.
        const Case cases[] = {
                {EXEC_PRESERVE_NO, true, true},
                {EXEC_PRESERVE_NO, false, false},
                {EXEC_PRESERVE_RESTART, true, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::to_string(&c - cases));
                run([&](Manager *m) {
                        vxtest::ContextUnit *cu = vxtest::add_context_unit(m, "a.service");
                        // The directory is named relative to the runtime prefix: "a" stands for
                        // prefix + "/a", which is made by hand below.
                        ASSERT_GE(exec_directory_add(&cu->exec.directories[EXEC_DIRECTORY_RUNTIME], "a", nullptr,
                                                     ExecDirectoryFlags(0)),
                                  0);
                        cu->exec.runtime_directory_preserve_mode = c.preserve;
                        std::string prefix = m->directory_prefixes[EXEC_DIRECTORY_RUNTIME];
                        vxtest::make_dirs(prefix + "/a");
                        // The credentials lie under the same prefix, in a directory named after
                        // the unit, and not inside the unit's runtime directory.
                        vxtest::make_dirs(prefix + "/credentials/a.service");
                        // Both directories get a file, so removing them takes more than an rmdir.
                        vxtest::write_file(prefix + "/a/f", "x");
                        vxtest::write_file(prefix + "/credentials/a.service/secret", "x");

                        unit_destroy_runtime_data(&cu->meta, &cu->exec, c.destroy_runtime_dir);
                        // access gives a negative result once the directory is gone, so the
                        // comparison checks removal and survival alike.
                        EXPECT_EQ(access((prefix + "/a").c_str(), F_OK) < 0, c.runtime_dir_gone);
                        // The credentials go whatever the setting.
                        EXPECT_LT(access((prefix + "/credentials/a.service").c_str(), F_OK), 0);
                });
        }
}
