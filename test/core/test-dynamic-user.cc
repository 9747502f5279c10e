// Dynamic users: records and references, static names, picking under locks, two processes racing, lookups,
// and the allocation carried across a manager serialization. All on the sandbox's /run with its own user database.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dynamic-user.h"
#include "exec-command.h"
#include "exec-context.h"
#include "exec-params.h"
#include "exec-runtime.h"
#include "exec-serialize.h"
#include "execute.h"
#include "fd-util.h"
#include "fdset.h"
#include "files.h"
#include "hashmap.h"
#include "manager.h"
#include "sandbox.h"
#include "user-util.h"

namespace {

using vxtest::run_in_sandbox;
using vxtest::Sandbox;

// Runs the life of a dynamic user against real files: dynamic_creds_make() finds or creates
// records in a manager, dynamic_creds_realize() settles the IDs, and dynamic_creds_destroy() gives
// them back. An allocated UID shows up in DYNAMIC_UID_DIR as a locked file and two "direct:"
// links, and the flock on that file is what marks the UID as taken. The tests therefore take such
// locks themselves, fork competing processes and pass the records' sockets on through an FDSet.
// Credentials are released before their Mgr goes out of scope, and the lock directory is then
// checked for leftovers.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The entries are lopsided on purpose: alice's primary group has another name and number, onlyuser
// has no group of its name and onlygroup no user, which gives StaticNames both good and mismatched
// cases.
vxtest::SandboxOptions sandbox_options() {
        vxtest::SandboxOptions o;
        o.files = {
                {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1234:1235::/home/alice:/bin/sh\n"
                                "onlyuser:x:1300:1301::/:/bin/sh\n"},
                {"/etc/group", "root:x:0:\nalicegrp:x:1235:\nonlygroup:x:1400:\n"},
                {"/etc/.pwd.lock", ""},
        };
        return o;
}

// The directory macro is a string literal joined to "/" at compile time; UID 61500, for instance,
// maps to the file 61500 in that directory.
std::string uid_file(uid_t uid) {
        return std::string(DYNAMIC_UID_DIR "/") + std::to_string(uid);
}

// lstat() does not follow links, so a link whose target is missing still counts as existing.
bool exists(const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
}

// Lock files and links in the lock directory.
std::vector<std::string> lock_dir_entries() {
        std::vector<std::string> out;
        // A directory that was never created gives the same empty list as one that has been
        // emptied, so tests that allocate nothing can check it too.
        DIR *d = opendir(DYNAMIC_UID_DIR);
        if (!d)
                return out;
        // This skips "." and "..". The order of readdir() is unspecified, so callers use only the
        // number of entries.
        while (struct dirent *de = readdir(d))
                if (de->d_name[0] != '.')
                        out.emplace_back(de->d_name);
        closedir(d);
        return out;
}

// Frees the manager on every way out of a test, a failed ASSERT included. A constructor cannot use
// fatal assertions, hence EXPECT.
struct Mgr {
        Manager *m = nullptr;
        Mgr() { EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0); }
        ~Mgr() { manager_free(m); }
};

TEST(DynamicUser, SameNameIsOneRecordReleasedOnce) {
        run_in_sandbox(sandbox_options(), [](Sandbox &) {
                Mgr mg;
                DynamicCreds *c = nullptr;
                // The user and the group have the same name, so they share one record, which is
                // referenced twice: once as user and once as group. The manager's table entry is
                // not counted in n_ref.
                ASSERT_EQ(dynamic_creds_make(mg.m, "dyn", "dyn", &c), 0);
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(c->user, c->group);
                EXPECT_EQ(c->user->n_ref, 2u);
                EXPECT_EQ(hashmap_size(mg.m->dynamic_users), 1u);

                uid_t uid;
                gid_t gid;
                // No suggested paths are passed, so the UID comes from the name. The group shares
                // the record and so gets the same number.
                ASSERT_EQ(dynamic_creds_realize(c, nullptr, &uid, &gid), 0);
                EXPECT_TRUE(uid_is_dynamic(uid)) << uid;
                EXPECT_EQ(gid, uid);
                // The UID file holds the name and a newline, and the links map both ways:
                // direct:<uid> points to the name and direct:<name> to the number.
                EXPECT_EQ(vxtest::read_file(uid_file(uid)), "dyn\n");
                EXPECT_EQ(vxtest::read_link(DYNAMIC_UID_DIR "/direct:" + std::to_string(uid)), "dyn");
                EXPECT_EQ(vxtest::read_link(DYNAMIC_UID_DIR "/direct:dyn"), std::to_string(uid));

                // A second realize sees the stored value.
                uid_t again;
                gid_t again_gid;
                ASSERT_EQ(dynamic_creds_realize(c, nullptr, &again, &again_gid), 0);
                EXPECT_EQ(again, uid);

                // The returned name belongs to the caller, hence the free() below.
                char *name = nullptr;
                ASSERT_EQ(dynamic_user_lookup_uid(mg.m, uid, &name), 0);
                EXPECT_STREQ(name, "dyn");
                free(name);
                uid_t looked;
                ASSERT_EQ(dynamic_user_lookup_name(mg.m, "dyn", &looked), 0);
                EXPECT_EQ(looked, uid);
                // Lookups leave the stored lock descriptor in place: the UID stays taken.
                int probe = open(uid_file(uid).c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(probe, 0);
                // A flock belongs to the open file description, so a fresh open() conflicts with
                // the stored lock even inside the same process. LOCK_NB turns the wait into
                // EWOULDBLOCK; without it the test would hang.
                EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
                EXPECT_EQ(errno, EWOULDBLOCK);
                close(probe);

                // Drops both references at once. With the last one gone the lock file, both links
                // and the table entry have to be gone too, and the lookup by name fails.
                EXPECT_EQ(dynamic_creds_destroy(c), nullptr);
                EXPECT_TRUE(lock_dir_entries().empty());
                EXPECT_TRUE(hashmap_isempty(mg.m->dynamic_users));
                EXPECT_EQ(dynamic_user_lookup_name(mg.m, "dyn", &looked), -ESRCH);
        });
}

TEST(DynamicUser, StaticNames) {
        // alice resolves to 1234 with primary group 1235, the number 4321 serves as both IDs, and
        // a group alone leaves the UID invalid. With alice and onlygroup each side is resolved for
        // itself, giving 1234 and 1400. A name that exists only as the other kind fails with
        // -EILSEQ, and the uid and gid columns of those rows are not used.
        struct Case {
                const char *user;
                const char *group;
                int r;
                uid_t uid;
                gid_t gid;
        } cases[] = {
                {"alice", nullptr, 0, 1234, 1235},           {"4321", nullptr, 0, 4321, 4321},
                {nullptr, "alicegrp", 0, UID_INVALID, 1235}, {"alice", "onlygroup", 0, 1234, 1400},
                {"onlygroup", nullptr, -EILSEQ, 0, 0},       {nullptr, "onlyuser", -EILSEQ, 0, 0},
        };
        run_in_sandbox(sandbox_options(), [&](Sandbox &) {
                for (const Case &t : cases) {
                        // The two-operand ?: puts "-" in place of a null name, since a std::string
                        // must not be built from null.
                        SCOPED_TRACE(std::string(t.user ?: "-") + " " + (t.group ?: "-"));
                        Mgr mg;
                        DynamicCreds *c = nullptr;
                        ASSERT_EQ(dynamic_creds_make(mg.m, t.user, t.group, &c), 0);
                        // 7 is in no row's expected result, so finding it again after a failure
                        // shows that the output was left alone.
                        uid_t uid = 7;
                        gid_t gid = 7;
                        ASSERT_EQ(dynamic_creds_realize(c, nullptr, &uid, &gid), t.r);
                        if (t.r == 0) {
                                EXPECT_EQ(uid, t.uid);
                                EXPECT_EQ(gid, t.gid);
                        } else {
                                EXPECT_EQ(uid, 7u);
                        }
                        // Static IDs need no lock: neither a resolved name nor a refused one
                        // leaves anything in the directory.
                        EXPECT_TRUE(lock_dir_entries().empty());
                        dynamic_creds_destroy(c);
                }
        });
}

TEST(DynamicUser, MakeEdges) {
        run_in_sandbox(sandbox_options(), [](Sandbox &) {
                Mgr mg;
                // A made-up non-null pointer that is never dereferenced; it shows that the call
                // really stores null when neither a user nor a group is named.
                DynamicCreds *c = reinterpret_cast<DynamicCreds *>(8);
                ASSERT_EQ(dynamic_creds_make(mg.m, nullptr, nullptr, &c), 0);
                EXPECT_EQ(c, nullptr);
                // "good" is accepted first and "bad/name" is then refused because of the slash, so
                // the call has to undo the half it had already acquired.
                EXPECT_EQ(dynamic_creds_make(mg.m, "good", "bad/name", &c), -EINVAL);
                EXPECT_EQ(c, nullptr);
                // The acquired user was dropped again and goes with the next vacuum.
                dynamic_user_vacuum(mg.m, true);
                EXPECT_TRUE(hashmap_isempty(mg.m->dynamic_users));

                // No credentials have been realized in this test, so neither UID has an owner to
                // report.
                EXPECT_EQ(dynamic_user_lookup_uid(mg.m, 65520, nullptr), -ESRCH);
                EXPECT_EQ(dynamic_user_lookup_uid(mg.m, 61184, nullptr), -ESRCH);
                // Making records, vacuuming and looking up leave the disk untouched; not even the
                // directory has been created.
                EXPECT_FALSE(exists(DYNAMIC_UID_DIR));
        });
}

TEST(DynamicUser, SuggestedPaths) {
        run_in_sandbox(sandbox_options(), [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/root-owned", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/in-range", 0755), 0);
                // Only this directory has an owner in the dynamic range; the one above keeps the
                // UID of its creator.
                ASSERT_EQ(chown("/tmp/in-range", 61500, 61500), 0);
                Mgr mg;
                DynamicCreds *c = nullptr;
                ASSERT_EQ(dynamic_creds_make(mg.m, "suggested", nullptr, &c), 0);
                // The list ends with null. It is walked past the missing path and past the
                // directory whose owner is no dynamic UID, until 61500 fits. The casts are there
                // because the parameter takes non-const strings.
                char *paths[] = {const_cast<char *>("/tmp/missing"), const_cast<char *>("/tmp/root-owned"),
                                 const_cast<char *>("/tmp/in-range"), nullptr};
                uid_t uid;
                gid_t gid;
                ASSERT_EQ(dynamic_creds_realize(c, paths, &uid, &gid), 0);
                EXPECT_EQ(uid, 61500u);
                EXPECT_EQ(gid, 61500u);
                dynamic_creds_destroy(c);
        });
}

// The lock the test holds on a UID's file, as another allocation would.
OwnedFd hold(uid_t uid) {
        (void) mkdir("/run/vexmora", 0755);
        (void) mkdir(DYNAMIC_UID_DIR, 0755);
        // Opens the file whether or not it exists already. The results of both mkdir() calls are
        // ignored for the same reason: an earlier call may have made the directories.
        OwnedFd fd{open(uid_file(uid).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
        EXPECT_TRUE(fd) << uid;
        EXPECT_EQ(flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        // The lock lasts only as long as this descriptor, so the caller has to keep the returned
        // object; dropping it frees the UID at once.
        return fd;
}

TEST(DynamicUser, LockedCandidates) {
        run_in_sandbox(sandbox_options(), [](Sandbox &) {
                Mgr mg;
                DynamicCreds *c = nullptr;
                ASSERT_EQ(dynamic_creds_make(mg.m, "hashed", nullptr, &c), 0);
                uid_t first, uid;
                gid_t gid;
                // Allocating once and giving the UID back reveals which candidate the name leads
                // to, and leaves it free for hold() to lock.
                ASSERT_EQ(dynamic_creds_realize(c, nullptr, &first, &gid), 0);
                dynamic_creds_destroy(c);

                // The name's hash candidate is taken: the pick goes on with random ones.
                OwnedFd held = hold(first);
                ASSERT_EQ(dynamic_creds_make(mg.m, "hashed", nullptr, &c), 0);
                // The same name would lead to the same candidate again, but its lock is now held
                // through another descriptor, so a different UID has to come out.
                ASSERT_EQ(dynamic_creds_realize(c, nullptr, &uid, &gid), 0);
                EXPECT_NE(uid, first);
                EXPECT_TRUE(uid_is_dynamic(uid));
                dynamic_creds_destroy(c);

                // Everything taken: the budget runs out, and nothing of the attempts is left behind.
                struct rlimit rl;
                // Each held UID costs one open descriptor, so the soft limit is raised to the hard
                // one; if even that is too low for the whole range, the rest is skipped.
                ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
                rl.rlim_cur = rl.rlim_max;
                ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
                if (rl.rlim_cur < 4500)
                        GTEST_SKIP() << "too few descriptors allowed";
                std::vector<OwnedFd> all;
                // The loop leaves out the first UID because held already locks it; a second
                // descriptor on the same file could not get the lock, and hold() would report a
                // failure.
                for (uid_t u = DYNAMIC_UID_MIN; u <= DYNAMIC_UID_MAX; u++)
                        if (u != first)
                                all.push_back(hold(u));
                // Counted after everything is locked, so the comparison below sees only what the
                // failing attempts add or remove.
                size_t before = lock_dir_entries().size();
                ASSERT_EQ(dynamic_creds_make(mg.m, "hashed", nullptr, &c), 0);
                uid = 7;
                // The search ends with -EBUSY instead of looping forever, and the 7 stored above
                // shows that the output is not written.
                EXPECT_EQ(dynamic_creds_realize(c, nullptr, &uid, &gid), -EBUSY);
                EXPECT_EQ(uid, 7u);
                EXPECT_EQ(lock_dir_entries().size(), before);
                dynamic_creds_destroy(c);
        });
}

TEST(DynamicUser, TwoProcessesEndWithOneUid) {
        run_in_sandbox(sandbox_options(), [](Sandbox &) {
                Mgr mg;
                DynamicCreds *c = nullptr;
                // The record is made before fork(), so both children inherit the same storage
                // sockets. Through these the later one sees what the earlier one stored.
                ASSERT_EQ(dynamic_creds_make(mg.m, "racer", nullptr, &c), 0);
                int p[2];
                ASSERT_EQ(pipe(p), 0);
                pid_t pids[2];
                for (pid_t &pid : pids) {
                        pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0) {
                                uid_t uid = UID_INVALID;
                                gid_t gid;
                                // A failure is still sent, as UID_INVALID, so the parent gets its
                                // two answers and the range check below reports the problem.
                                if (dynamic_creds_realize(c, nullptr, &uid, &gid) < 0)
                                        uid = UID_INVALID;
                                (void) !write(p[1], &uid, sizeof uid);
                                // The child has to end here; otherwise it would go on with the
                                // loop, fork again and run the parent's checks.
                                vxtest::exit_child(0);
                        }
                }
                // With the parent's write end closed, read() reports end of file if a child dies
                // without answering, instead of blocking forever.
                close(p[1]);
                uid_t got[2];
                // Writes this small reach a pipe in one piece, so two answers cannot mix. Which
                // child comes first does not matter, as both must report the same UID.
                for (uid_t &u : got)
                        ASSERT_EQ(read(p[0], &u, sizeof u), static_cast<ssize_t>(sizeof u));
                close(p[0]);
                for (pid_t pid : pids)
                        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
                EXPECT_TRUE(uid_is_dynamic(got[0]));
                EXPECT_EQ(got[0], got[1]);
                uid_t current;
                // The parent never realized anything itself and both children have exited, yet the
                // value is still there, because it is kept in the shared sockets.
                ASSERT_EQ(dynamic_user_current(c->user, &current), 0);
                EXPECT_EQ(current, got[0]);
                // One lock file and its two links.
                EXPECT_EQ(lock_dir_entries().size(), 3u);
                EXPECT_EQ(vxtest::read_link(DYNAMIC_UID_DIR "/direct:racer"), std::to_string(got[0]));
                dynamic_creds_destroy(c);
                EXPECT_TRUE(lock_dir_entries().empty());
        });
}

TEST(DynamicUser, SerializationKeepsTheAllocation) {
        run_in_sandbox(sandbox_options(), [](Sandbox &) {
                // Declared before both managers and so destroyed after them; it keeps the
                // serialized descriptors open between the old manager's end and the new one's
                // start.
                OwnedFDSet fds{fdset_new()};
                uid_t uid;
                std::string text;
                // Lives outside the inner block, so it is still there to take over once the old
                // manager is gone.
                Mgr next;
                {
                        Mgr mg;
                        DynamicCreds *c = nullptr;
                        ASSERT_EQ(dynamic_creds_make(mg.m, "kept", nullptr, &c), 0);
                        gid_t gid;
                        ASSERT_EQ(dynamic_creds_realize(c, nullptr, &uid, &gid), 0);

                        // A record with closed descriptors writes nothing.
                        int pair[2] = {-EBADF, -EBADF};
                        DynamicUser *closed = nullptr;
                        // No manager is given, so the record is in no table and has to be freed by
                        // hand below.
                        ASSERT_EQ(dynamic_user_add(nullptr, "closed", pair, &closed), 0);
                        int r = 0;
                        EXPECT_EQ(vxtest::written_to_stream(
                                          [&](FILE *f) {
                                                  return dynamic_user_serialize_one(closed, "dynamic-user", f,
                                                                                    fds.get());
                                          },
                                          &r),
                                  "");
                        dynamic_user_free(closed);

                        // The line holds the name followed by the numbers of the record's two
                        // sockets, which mean something only together with the descriptors in fds.
                        text = vxtest::written_to_stream(
                                [&](FILE *f) { return dynamic_user_serialize(mg.m, f, fds.get()); }, &r);
                        ASSERT_EQ(r, 0);
                        EXPECT_TRUE(text.starts_with("dynamic-user=kept ")) << text;
                        // Only the reference is dropped. dynamic_creds_destroy() would give the
                        // UID back and delete the file that the check after this block looks for.
                        dynamic_creds_unref(c);
                        // The old manager goes without giving the UID back.
                }
                ASSERT_TRUE(exists(uid_file(uid)));
                // The reader takes the value alone, so the key is cut off here and the trailing
                // newline below: a line "dynamic-user=kept 5 6" becomes "kept 5 6".
                std::string value = text.substr(strlen("dynamic-user="));
                value.pop_back();
                dynamic_user_deserialize_one(next.m, value.c_str(), fds.get(), nullptr);
                // Short lines are skipped: a name alone, or without its second descriptor.
                for (const char *bad : {"only two", "x", "x ", ""})
                        dynamic_user_deserialize_one(next.m, bad, fds.get(), nullptr);
                // One entry, from the good line; none of the malformed ones left a record.
                EXPECT_EQ(hashmap_size(next.m->dynamic_users), 1u);
                uid_t current;
                ASSERT_EQ(dynamic_user_lookup_name(next.m, "kept", &current), 0);
                EXPECT_EQ(current, uid);

                // The flock lives in the handed-over socket: another process cannot take it.
                int status = 0;
                // Run as a separate command, so the conflict does not depend on any descriptor of
                // this process being inherited. With -n it fails at once instead of waiting, and
                // any non-zero status counts.
                vxtest::run_command("flock -n " + uid_file(uid) + " true", &status);
                EXPECT_NE(status, 0);

                // Nothing took the record up again: the vacuum gives the UID back.
                dynamic_user_vacuum(next.m, true);
                EXPECT_TRUE(hashmap_isempty(next.m->dynamic_users));
                EXPECT_TRUE(lock_dir_entries().empty());
        });
}

// The pair reaches the executor through its state stream, sockets included: what the executor
// allocates is the manager's allocation.
TEST(DynamicUser, ExecutorStreamCarriesThePair) {
        run_in_sandbox(sandbox_options(), [](Sandbox &) {
                Mgr mg;
                // Both passes use one manager. That works because each ends by destroying its
                // credentials, so the name "u" starts afresh the second time.
                for (bool same : {true, false}) {
                        SCOPED_TRACE(same);
                        DynamicCreds *c = nullptr;
                        ASSERT_EQ(dynamic_creds_make(mg.m, "u", same ? "u" : "g", &c), 0);
                        ExecContext ctx;
                        exec_context_init(&ctx);
                        ExecCommand cmd = {};
                        ExecParameters p = EXEC_PARAMETERS_INIT(static_cast<ExecFlags>(0));
                        // -EBADF marks a socket that is not there; left out, the fields would be
                        // 0, which is a valid descriptor number.
                        ExecRuntime rt = {.dynamic_creds = c, .ephemeral_storage_socket = {-EBADF, -EBADF}};
                        OwnedFDSet fds{fdset_new()};
                        char *buf = nullptr;
                        size_t n = 0;
                        FILE *f = open_memstream(&buf, &n);
                        ASSERT_EQ(exec_serialize_invocation(f, fds.get(), &ctx, &cmd, &p, &rt, nullptr), 0);
                        // An open_memstream() buffer and its size are reliable only after a flush
                        // or close, so the stream is closed before they are read. The buffer then
                        // belongs to the caller.
                        fclose(f);
                        std::string text(buf, n);
                        free(buf);
                        EXPECT_NE(text.find("exec-runtime-dynamic-creds-user=u "), std::string::npos);
                        // With a shared record the group is sent as a "copy" mark instead of a
                        // second record, and with different names it gets a line of its own;
                        // exactly one of the two may appear.
                        EXPECT_EQ(text.find("exec-runtime-dynamic-creds-group-copy=yes") != std::string::npos, same);
                        EXPECT_EQ(text.find("exec-runtime-dynamic-creds-group=g ") != std::string::npos, !same);

                        ExecContext rctx;
                        exec_context_init(&rctx);
                        ExecCommand rcmd = {};
                        ExecParameters rp = EXEC_PARAMETERS_INIT(static_cast<ExecFlags>(0));
                        ExecSharedRuntime shared = {.netns_storage_socket = {-EBADF, -EBADF},
                                                    .ipcns_storage_socket = {-EBADF, -EBADF}};
                        // Lives on the stack and is filled in by the reader. It is therefore
                        // emptied with dynamic_creds_done() below, not passed to
                        // dynamic_creds_destroy() like the heap object c.
                        DynamicCreds dc = {};
                        ExecRuntime rrt = {
                                .shared = &shared, .dynamic_creds = &dc, .ephemeral_storage_socket = {-EBADF, -EBADF}};
                        f = fmemopen(text.data(), text.size(), "r");
                        // The same fds set is passed as for writing, since the text refers to the
                        // sockets only by number.
                        ASSERT_EQ(exec_deserialize_invocation(f, fds.get(), &rctx, &rcmd, &rp, &rrt, nullptr), 0);
                        fclose(f);
                        ASSERT_NE(dc.user, nullptr);
                        EXPECT_STREQ(dc.user->name, "u");
                        ASSERT_NE(dc.group, nullptr);
                        // Pointers are compared and not just names: two records both called "u"
                        // would have passed a name check without being shared.
                        EXPECT_EQ(dc.group == dc.user, same);
                        EXPECT_STREQ(dc.group->name, same ? "u" : "g");

                        uid_t uid, current;
                        gid_t gid, current_gid;
                        // Only the deserialized side is realized. That the manager's own records
                        // then report the same numbers shows that both sides use the same sockets.
                        ASSERT_EQ(dynamic_creds_realize(&dc, nullptr, &uid, &gid), 0);
                        ASSERT_EQ(dynamic_user_current(c->user, &current), 0);
                        EXPECT_EQ(current, uid);
                        ASSERT_EQ(dynamic_user_current(c->group, &current_gid), 0);
                        EXPECT_EQ(current_gid, gid);
                        // One shared record gives one number for both, while separate records hold
                        // separate locks and so cannot end up with the same one.
                        EXPECT_EQ(uid == gid, same);

                        dynamic_creds_done(&dc);
                        exec_params_deep_clear(&rp);
                        exec_context_done(&rctx);
                        exec_context_done(&ctx);
                        // Comes after the reader's side has been cleared; with this last release
                        // the directory must be empty, which the next pass relies on.
                        dynamic_creds_destroy(c);
                        EXPECT_TRUE(lock_dir_entries().empty());
                }
        });
}

} // namespace
