// Command lines, their run statuses and dumps, the directory settings' entries, and the removal of
// runtime directories on a sandbox's own /run.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <string>
#include <vector>

#include "exec-command.h"
#include "exec-context.h"
#include "context-unit.h"
#include "files.h"
#include "log-capture.h"
#include "manager.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "temp-dir.h"
#include "time-format.h"
#include "utmp-wtmp.h"

namespace {

using vxtest::run_command;

// The stream's buffer and length are valid once it has been flushed or closed, so fclose() has to
// come before the copy. The buffer is then the caller's to free.
std::string dump_status(const ExecStatus &s) {
        char *buf = nullptr;
        size_t n = 0;
        FILE *f = open_memstream(&buf, &n);
        exec_status_dump(&s, f, "> ");
        fclose(f);
        std::string out(buf, n);
        free(buf);
        return out;
}

// Dumps the command and those linked after it. prefix may be null, which the dump treats as no
// prefix.
std::string dump_command(ExecCommand *c, const char *prefix) {
        char *buf = nullptr;
        size_t n = 0;
        FILE *f = open_memstream(&buf, &n);
        exec_command_dump_list(c, f, prefix);
        fclose(f);
        std::string out(buf, n);
        free(buf);
        return out;
}

// The order is realtime, then monotonic. The tests give the two quite different values, so that
// mixing them up shows.
DualTimestamp ts(usec_t realtime, usec_t monotonic) {
        return DualTimestamp{realtime, monotonic};
}

TEST(ExecCommandTest, SetAppendAndDump) {
        ExecCommand c = {};
        // The arguments end with a null pointer. The path is also stored as the first argument,
        // which is why argv has three strings here.
        ASSERT_EQ(exec_command_set(&c, "/bin/mount", "-t", "tmpfs", nullptr), 0);
        EXPECT_STREQ(c.path, "/bin/mount");
        EXPECT_EQ(vxtest::strv_to_vector(c.argv), (std::vector<std::string>{"/bin/mount", "-t", "tmpfs"}));
        // An empty string is an argument like any other and does not end the list; only the null
        // pointer does.
        ASSERT_EQ(exec_command_append(&c, "", "a b", nullptr), 0);
        EXPECT_EQ(vxtest::strv_to_vector(c.argv), (std::vector<std::string>{"/bin/mount", "-t", "tmpfs", "", "a b"}));
        // Setting again replaces both.
        ASSERT_EQ(exec_command_set(&c, "/bin/umount", nullptr), 0);
        EXPECT_EQ(vxtest::strv_to_vector(c.argv), (std::vector<std::string>{"/bin/umount"}));
        ASSERT_EQ(exec_command_append(&c, "", "x y", nullptr), 0);
        c.exec_status.pid = 0;
        // Arguments that are empty or contain a space are quoted, so the line shows where each one
        // begins and ends. With a PID of 0 no status lines follow.
        EXPECT_EQ(dump_command(&c, "  "), "  Command Line: /bin/umount \"\" \"x y\"\n");
        exec_command_done(&c);
        EXPECT_EQ(c.path, nullptr);
        EXPECT_EQ(c.argv, nullptr);
        // After exec_command_done() the record can still be dumped: the missing argument list
        // prints as "(null)", and a null prefix adds nothing.
        EXPECT_EQ(dump_command(&c, nullptr), "Command Line: (null)\n");
}

TEST(ExecCommandTest, ListAppendsAtTheTail) {
        ExecCommand *head = nullptr;
        std::vector<ExecCommand *> made;
        for (const char *p : {"/bin/a", "/bin/b", "/bin/c"}) {
                // Allocated one by one and zeroed, because exec_command_free_array() below frees
                // the records themselves and the list links have to start out null.
                auto *c = static_cast<ExecCommand *>(calloc(1, sizeof(ExecCommand)));
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(exec_command_set(c, p, nullptr), 0);
                exec_command_append_list(&head, c);
                made.push_back(c);
        }
        EXPECT_EQ(head, made[0]);
        EXPECT_EQ(made[0]->next, made[1]);
        EXPECT_EQ(made[2]->prev, made[1]);
        EXPECT_EQ(made[2]->next, nullptr);

        exec_status_start(&made[1]->exec_status, 42, nullptr);
        // The array functions take one list head per slot, and the second slot is an empty list.
        // The record with the status is in the middle of the first list, so the reset has to walk
        // the list and not just clear its head.
        ExecCommand *slots[2] = {head, nullptr};
        exec_command_reset_status_list_array(slots, 2);
        EXPECT_EQ(made[1]->exec_status.pid, 0);

        // Set directly after the reset, so there are no timestamps and the dump shows the PID line
        // alone, indented by a tab behind the prefix.
        made[1]->exec_status.pid = 7;
        EXPECT_EQ(dump_command(head, "|"), "|Command Line: /bin/a\n"
                                           "|Command Line: /bin/b\n"
                                           "|\tPID: 7\n"
                                           "|Command Line: /bin/c\n");
        exec_command_free_array(slots, 2); // ASan sees every record freed once
        EXPECT_EQ(slots[0], nullptr);
}

TEST(ExecStatusTest, StartExitHandoff) {
        ExecStatus s = {};
        DualTimestamp start = ts(1000, 100);
        exec_status_start(&s, 10, &start);
        // The members are PID, UID and GID. Only the PID differs, and it decides whether a
        // hand-off belongs to the run already recorded.
        struct ucred same = {10, 0, 0}, other = {11, 0, 0};
        DualTimestamp handoff = ts(2000, 200);
        exec_status_handoff(&s, &same, &handoff);
        EXPECT_EQ(s.start_timestamp.monotonic, 100u); // the same PID keeps its start
        EXPECT_EQ(s.handoff_timestamp.monotonic, 200u);

        // The exit time is taken from the clock inside the call. The null context means there is
        // no utmp identifier to write a record for.
        exec_status_exit(&s, nullptr, 10, CLD_EXITED, 3);
        EXPECT_EQ(s.start_timestamp.monotonic, 100u);
        EXPECT_GT(s.exit_timestamp.monotonic, 0u);
        EXPECT_EQ(s.code, CLD_EXITED);
        EXPECT_EQ(s.status, 3);

        // An exit of another PID starts over for it.
        exec_status_exit(&s, nullptr, 12, CLD_KILLED, SIGTERM);
        EXPECT_EQ(s.pid, 12);
        EXPECT_EQ(s.start_timestamp.monotonic, 0u);
        EXPECT_EQ(s.handoff_timestamp.monotonic, 0u);
        EXPECT_EQ(s.status, SIGTERM);

        // PID 11 is not the recorded 12, so the status starts over and the exit of 12 must not
        // remain beside the new hand-off.
        exec_status_handoff(&s, &other, &handoff);
        EXPECT_EQ(s.pid, 11);
        EXPECT_EQ(s.exit_timestamp.monotonic, 0u);

        // Without a timestamp the start is the current time, so the test can only ask for a value
        // above zero.
        exec_status_start(&s, 13, nullptr);
        EXPECT_GT(s.start_timestamp.realtime, 0u);
        exec_status_reset(&s);
        EXPECT_EQ(s.pid, 0);
}

TEST(ExecStatusTest, Dump) {
        constexpr usec_t kMinute = 60 * USEC_PER_SEC;
        const usec_t t0 = 1800000000 * USEC_PER_SEC; // a realtime with a fixed text
        char t0_text[FORMAT_TIMESTAMP_MAX], t1_text[FORMAT_TIMESTAMP_MAX];
        // The text depends on the time zone of the machine, so the expected strings come from the
        // same formatter instead of being written out.
        ASSERT_NE(format_timestamp_style(t0_text, sizeof t0_text, t0, TIMESTAMP_US), nullptr);
        ASSERT_NE(format_timestamp_style(t1_text, sizeof t1_text, t0 + kMinute, TIMESTAMP_US), nullptr);
        std::string start = std::string("> Start Timestamp: ") + t0_text + "\n";
        struct Case {
                const char *what;
                // The members are start, exit and hand-off times, then PID, code and status. Note
                // that exit comes before hand-off, although the dump prints the hand-off first.
                ExecStatus s;
                std::string want;
        };
        const DualTimestamp none = {};
        // Spans are taken from the monotonic times: 1600 - 100 is 1500 microseconds, printed as
        // 1.500ms, although the realtimes lie a minute apart. With equal monotonic times there is
        // no span, and the realtime is printed instead. An exit counts from the hand-off if there
        // is one, so 3s - 1s gives 2s, else from the start, else it is printed as a date. A PID of
        // 0 prints nothing, even with a start time set.
        const Case cases[] = {
                {"empty", {ts(t0, 100), none, none, 0, CLD_EXITED, 0}, ""},
                {"started", {ts(t0, 100), none, none, 5, 0, 0}, "> PID: 5\n" + start},
                {"handed off after start",
                 {ts(t0, 100), none, ts(t0 + kMinute, 100 + 1500), 5, 0, 0},
                 "> PID: 5\n" + start + "> Handoff Timestamp: 1.500ms since start\n"},
                {"hand-off not after start",
                 {ts(t0, 100), none, ts(t0 + kMinute, 100), 5, 0, 0},
                 "> PID: 5\n" + start + "> Handoff Timestamp: " + t1_text + "\n"},
                {"exit after hand-off",
                 {ts(t0, 100), ts(t0, 100 + 3 * USEC_PER_SEC), ts(t0, 100 + USEC_PER_SEC), 5, CLD_EXITED, 0},
                 "> PID: 5\n" + start + "> Handoff Timestamp: 1s since start\n" +
                         "> Exit Timestamp: 2s since handoff\n> Exit Code: exited\n> Exit Status: 0\n"},
                {"exit without hand-off",
                 {ts(t0, 100), ts(t0, 100 + 2 * USEC_PER_SEC), none, 5, CLD_KILLED, 9},
                 "> PID: 5\n" + start + "> Exit Timestamp: 2s since start\n> Exit Code: killed\n> Exit Status: 9\n"},
                {"exit alone",
                 {none, ts(t0 + kMinute, 100), none, 5, CLD_DUMPED, 6},
                 std::string("> PID: 5\n> Exit Timestamp: ") + t1_text + "\n> Exit Code: dumped\n> Exit Status: 6\n"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                EXPECT_EQ(dump_status(c.s), c.want);
        }
}

// The dead-process record for UtmpIdentifier=, on the sandbox's own utmp, read back by utmpdump.
TEST(ExecStatusTest, DeadProcessRecord) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                struct stat st;
                // Where /var/run is a symlink it leads to a directory that is mounted already;
                // where it is a real directory it needs a tmpfs of its own. lstat() is used
                // because stat() would follow the link and hide the difference.
                ASSERT_EQ(lstat("/var/run", &st), 0);
                if (!S_ISLNK(st.st_mode))
                        vxtest::mount_tmpfs("/var/run");
                vxtest::mount_tmpfs("/var/log");
                // The utmp functions do not create missing files, so both have to exist before the
                // first record is written.
                vxtest::write_file("/var/run/utmp", "");
                vxtest::write_file("/var/log/wtmp", "");
                // Puts a live record for the same identifier and PID in place, which the exit
                // below then turns into a dead one.
                ASSERT_EQ(utmp_put_init_process("tty7", 4242, 4242, "tty7", INIT_PROCESS, nullptr), 0);

                ExecContext c;
                exec_context_init(&c);
                c.utmp_id = strdup("tty7");
                ExecStatus s = {};
                exec_status_start(&s, 4242, nullptr);
                // This call writes the dead-process record, because it is given a context with
                // utmp_id set. The context must therefore stay alive until after it.
                exec_status_exit(&s, &c, 4242, CLD_EXITED, 0);
                exec_context_done(&c);

                std::string dump = run_command("TZ=UTC utmpdump /var/run/utmp 2>/dev/null");
                // utmpdump prints the type, the PID padded to five digits and the identifier. Type
                // 8 is DEAD_PROCESS, so this cannot match the INIT_PROCESS record written before.
                EXPECT_NE(dump.find("[8] [04242] [tty7]"), std::string::npos) << dump;
                std::string wtmp = run_command("TZ=UTC utmpdump /var/log/wtmp 2>/dev/null");
                EXPECT_NE(wtmp.find("[8] [04242] [tty7]"), std::string::npos) << wtmp;
        }));
}

// Lists the paths in their stored order, with a "+" after those flagged as nested, so that one
// comparison covers both the order and the flag.
std::vector<std::string> item_paths(const ExecDirectory &d) {
        std::vector<std::string> v;
        for (size_t i = 0; i < d.n_items; i++)
                v.push_back(std::string(d.items[i].path) + ((d.items[i].flags & EXEC_DIRECTORY_NESTED) ? "+" : ""));
        return v;
}

TEST(ExecDirectoryTest, AddMergeSort) {
        ExecDirectory d = {0700, 0, nullptr};
        // The result tells a new entry, 1, from one merged into an existing entry, 0. Paths are
        // compared by their components, so doubled and trailing slashes make no difference.
        EXPECT_EQ(exec_directory_add(&d, "foo//bar", nullptr, static_cast<ExecDirectoryFlags>(0)), 1);
        EXPECT_EQ(exec_directory_add(&d, "foo/bar", "link", EXEC_DIRECTORY_READ_ONLY), 0);
        ASSERT_EQ(d.n_items, 1u);
        EXPECT_STREQ(d.items[0].path, "foo//bar"); // the first spelling stays
        EXPECT_EQ(vxtest::strv_to_vector(d.items[0].symlinks), (std::vector<std::string>{"link"}));
        EXPECT_EQ(d.items[0].flags, EXEC_DIRECTORY_READ_ONLY);
        // Merging adds to an entry and takes nothing away: the second link goes behind the first,
        // and the missing read-only flag here does not clear the one set before, as the check
        // after the sort shows.
        EXPECT_EQ(exec_directory_add(&d, "foo/bar/", "other", static_cast<ExecDirectoryFlags>(0)), 0);
        EXPECT_EQ(vxtest::strv_to_vector(d.items[0].symlinks), (std::vector<std::string>{"link", "other"}));

        EXPECT_EQ(exec_directory_add(&d, "foo", nullptr, static_cast<ExecDirectoryFlags>(0)), 1);
        EXPECT_EQ(exec_directory_add(&d, "foobar", nullptr, static_cast<ExecDirectoryFlags>(0)), 1);
        EXPECT_EQ(exec_directory_add(&d, "a/b/c", nullptr, static_cast<ExecDirectoryFlags>(0)), 1);
        EXPECT_EQ(exec_directory_add(&d, "a", nullptr, static_cast<ExecDirectoryFlags>(0)), 1);
        EXPECT_EQ(d.items[1].symlinks, nullptr);
        // Sorting also marks the entries that lie below another one. "foobar" shares the letters
        // of "foo" but not a path component, so it stays unmarked and comes after "foo//bar".
        exec_directory_sort(&d);
        EXPECT_EQ(item_paths(d), (std::vector<std::string>{"a", "a/b/c+", "foo", "foo//bar+", "foobar"}));
        EXPECT_TRUE(d.items[3].flags & EXEC_DIRECTORY_READ_ONLY);

        exec_directory_done(&d);
        EXPECT_EQ(d.n_items, 0u);
        EXPECT_EQ(d.items, nullptr);
        // The mode returns to the default 0755, neither to 0 nor to the 0700 it began with, so the
        // setting can be used again.
        EXPECT_EQ(d.mode, 0755u);
        exec_directory_done(nullptr);
}

// Runtime directories go from the sandbox's /run tmpfs, under "private" exactly when they are private;
// a directory that is a bind of a disk file system is refused and keeps its content.
TEST(ExecDirectoryTest, DestroyRuntimeDirectory) {
        vxtest::TempDir disk("exec-runtime-dir");
        vxtest::write_file(disk / "kept", "x");
        struct Case {
                bool dynamic_user;
                ExecPreserveMode preserve;
                bool removes_private;
        };
        // The directory is private only with a dynamic user and a preserve mode other than "no".
        // Either condition alone is not enough, as the first two rows show for a missing one.
        const Case cases[] = {
                {false, EXEC_PRESERVE_NO, false},
                {true, EXEC_PRESERVE_NO, false},
                {true, EXEC_PRESERVE_YES, true},
                {true, EXEC_PRESERVE_RESTART, true},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::to_string(c.dynamic_user) + " " + exec_preserve_mode_to_string(c.preserve));
                vxtest::SandboxOptions opts;
                opts.binds = {{disk.path(), "/run/units/disk"}};
                ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                        // Both layouts are created for every case, so the test sees which one goes
                        // and also that the other stays. The subdirectories make a plain rmdir()
                        // insufficient.
                        for (const char *d : {"/run/units/foo/sub", "/run/units/private/foo/sub"})
                                ASSERT_EQ(system((std::string("mkdir -p ") + d).c_str()), 0);
                        ASSERT_EQ(symlink("foo", "/run/units/foolink"), 0);
                        ASSERT_EQ(symlink("foo", "/run/units/private/foolink"), 0);
                        vxtest::write_file("/run/units/foo/sub/file", "x");

                        ExecContext ctx;
                        exec_context_init(&ctx);
                        ctx.dynamic_user = c.dynamic_user;
                        ctx.runtime_directory_preserve_mode = c.preserve;
                        ExecDirectory *d = &ctx.directories[EXEC_DIRECTORY_RUNTIME];
                        ASSERT_EQ(exec_directory_add(d, "foo", "foolink", static_cast<ExecDirectoryFlags>(0)), 1);
                        ASSERT_EQ(exec_directory_add(d, "disk", nullptr, static_cast<ExecDirectoryFlags>(0)), 1);
                        // This directory does not exist on disk, and neither it nor the refused
                        // "disk" may turn the result of the call into an error.
                        ASSERT_EQ(exec_directory_add(d, "missing", nullptr, static_cast<ExecDirectoryFlags>(0)), 1);
                        // Without a runtime prefix there is nothing to remove, and the call
                        // succeeds with the directory left in place.
                        EXPECT_EQ(exec_context_destroy_runtime_directory(&ctx, nullptr), 0);
                        EXPECT_EQ(access("/run/units/foo", F_OK), 0);
                        EXPECT_EQ(exec_context_destroy_runtime_directory(&ctx, "/run/units"), 0);
                        exec_context_done(&ctx);

                        const char *gone = c.removes_private ? "/run/units/private/foo" : "/run/units/foo";
                        const char *kept = c.removes_private ? "/run/units/foo" : "/run/units/private/foo";
                        // The links are at the public names in either layout, where the executor makes them.
                        const char *gone_link = "/run/units/foolink", *kept_link = "/run/units/private/foolink";
                        struct stat st;
                        // lstat() looks at the name itself. access() follows links, so it would
                        // also fail for a link left dangling after its target was removed, and the
                        // check of the link could not tell the two apart.
                        EXPECT_EQ(lstat(gone, &st), -1);
                        EXPECT_EQ(lstat(gone_link, &st), -1);
                        EXPECT_EQ(access(kept, F_OK), 0);
                        EXPECT_EQ(lstat(kept_link, &st), 0);
                        EXPECT_EQ(access("/run/units/disk/kept", F_OK), 0); // never on a disk file system
                }));
                // Looks again from outside the sandbox, at the real directory behind the bind
                // mount.
                EXPECT_EQ(access((disk / "kept").c_str(), F_OK), 0);
        }
}

// The propagation directory of a system manager's unit goes from the sandbox's /run when empty; a user
// manager leaves it.
TEST(ExecDirectoryTest, DestroyMountNamespaceDirectory) {
        struct Case {
                RuntimeScope scope;
                bool with_file, removed;
        };
        for (const Case &c : {Case{RUNTIME_SCOPE_SYSTEM, false, true}, Case{RUNTIME_SCOPE_SYSTEM, true, false},
                              Case{RUNTIME_SCOPE_USER, false, false}}) {
                SCOPED_TRACE(std::to_string(c.scope) + " " + std::to_string(c.with_file));
                ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // Declared before the manager is created and destroyed at the end of the
                        // lambda, after manager_free(), so the unit type outlasts its units.
                        vxtest::ContextUnitType services{UNIT_SERVICE};
                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL |
                                                                  MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                              &m),
                                  0);
                        vxtest::ContextUnit *u = vxtest::make_context_unit(m, "a.service");
                        ASSERT_NE(u, nullptr);
                        m->scope = c.scope; // only the scope is asked; a user manager needs a session
                        ASSERT_EQ(system("mkdir -p /run/vexmora/propagate/a.service"), 0);
                        // A file makes the directory impossible to remove with rmdir(). It must
                        // then stay, with a logged warning, while the call still returns 0.
                        if (c.with_file)
                                vxtest::write_file("/run/vexmora/propagate/a.service/x", "");
                        std::string log =
                                vxtest::capture_log([&] { EXPECT_EQ(exec_context_destroy_mount_ns_dir(&u->meta), 0); });
                        // access() below zero means the directory is gone, which is compared with
                        // what the row expects.
                        EXPECT_EQ(access("/run/vexmora/propagate/a.service", F_OK) < 0, c.removed);
                        if (c.with_file) {
                                EXPECT_LOGGED(log, "a.service: Unable to remove propagation dir "
                                                   "'/run/vexmora/propagate/a.service', ignoring: ");
                        }
                        // Missing is fine and quiet.
                        ASSERT_EQ(system("rm -rf /run/vexmora/propagate/a.service"), 0);
                        log = vxtest::capture_log([&] { EXPECT_EQ(exec_context_destroy_mount_ns_dir(&u->meta), 0); });
                        EXPECT_EQ(log.find("Unable"), std::string::npos) << log;
                        // The manager was created with system scope, so that scope is put back
                        // before it is freed and the teardown matches the setup.
                        m->scope = RUNTIME_SCOPE_SYSTEM;
                        manager_free(m);
                }));
        }
}

} // namespace
