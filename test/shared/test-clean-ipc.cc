// Finding and removing IPC objects by owner, in a private IPC namespace with its own /dev/shm and
// /dev/mqueue: objects made by ipcmk and by children under test ids, what is left read back with ipcs.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>
#include <sstream>
#include <string>

#include "clean-ipc.h"
#include "fd-util.h"
#include "files.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "user-util.h"

namespace {

using vxtest::run_command;

// The numeric values matter: kind_name() uses them as indexes into its table, so the order here
// and there must agree.
enum class Kind { Shm, Sem, Msg, PosixShm, PosixMq };

// The four IDs all differ, so a match by user cannot be mistaken for one by group. None is 0, as
// root is treated separately.
constexpr uid_t kUid = 1000, kOtherUid = 1001;
constexpr gid_t kGid = 2000, kOtherGid = 2001;

// The body in a new IPC namespace with a world-writable tmpfs on /dev/shm and a fresh mqueue
// file system on /dev/mqueue.
void run_in_ipc_sandbox(const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                // The namespace has to be entered before the mqueue mount below, because such a
                // mount shows the queues of the IPC namespace it was made in.
                if (unshare(CLONE_NEWIPC) < 0)
                        GTEST_SKIP() << "no IPC namespace: " << strerror(errno);
                vxtest::mkdir_mount_tmpfs("/dev/shm");
                // The children that create segments have given up root, so the directory must be
                // writable for everyone.
                ASSERT_EQ(chmod("/dev/shm", 01777), 0);
                vxtest::make_dir("/dev/mqueue", 0755);
                // A skip leaves this callback, so body does not run without the file system it
                // counts queues in.
                if (mount("mqueue", "/dev/mqueue", "mqueue", 0, nullptr) < 0)
                        GTEST_SKIP() << "no mqueue file system: " << strerror(errno);
                body();
        }));
}

// Gives a command prefix ending in a space, such as "setpriv --reuid=1000 --regid=2000
// --clear-groups ". Clearing the groups keeps the caller's supplementary groups from going along.
std::string as_ids(uid_t uid, gid_t gid) {
        return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --clear-groups ";
}

// Runs fn in a child under uid and gid.
void in_child_as(uid_t uid, gid_t gid, const std::function<void()> &fn) {
        vxtest::run_in_child([&] {
                // The order is fixed: once the user ID is no longer root, the process may not
                // change its groups or group ID any more.
                ASSERT_EQ(setgroups(0, nullptr), 0);
                ASSERT_EQ(setresgid(gid, gid, gid), 0);
                ASSERT_EQ(setresuid(uid, uid, uid), 0);
                fn();
        });
}

// The name matters for the POSIX kinds only. They are created with O_EXCL, so a second object of
// the same kind in one sandbox needs a name of its own.
void make_object(Kind kind, uid_t uid, gid_t gid, const char *name = "/vx-test") {
        switch (kind) {
        case Kind::Shm:
                run_command(as_ids(uid, gid) + "ipcmk -M 4096 >/dev/null");
                break;
        case Kind::Sem:
                run_command(as_ids(uid, gid) + "ipcmk -S 2 >/dev/null");
                break;
        case Kind::Msg:
                run_command(as_ids(uid, gid) + "ipcmk -Q >/dev/null");
                break;
        case Kind::PosixShm:
                in_child_as(uid, gid, [&] {
                        // shm_open() takes no subdirectories: those segments are files made in place.
                        int flags = O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC;
                        // The search starts behind the leading slash: "/vx-test" has no further
                        // one and goes to shm_open(), while "/theirs/ours" is opened as a file
                        // below /dev/shm.
                        OwnedFd fd{strchr(name + 1, '/') ? open((std::string("/dev/shm") + name).c_str(), flags, 0600)
                                                         : shm_open(name, flags, 0600)};
                        ASSERT_TRUE(fd) << strerror(errno);
                });
                break;
        case Kind::PosixMq:
                in_child_as(uid, gid, [&] {
                        mqd_t q = mq_open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600, nullptr);
                        ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
                        // Closing gives up the descriptor only; the queue stays until it is
                        // unlinked, which is what the tests need.
                        mq_close(q);
                });
                break;
        }
}

// The number of objects of the kind that are left, as ipcs and the file systems show them.
int count_objects(Kind kind) {
        // Rows of ipcs start with the object's key in hexadecimal, so counting lines that begin
        // with "0x" passes over titles and headings.
        auto ipcs_rows = [](const char *flag) {
                std::istringstream out{run_command(std::string("ipcs ") + flag)};
                int n = 0;
                for (std::string line; std::getline(out, line);)
                        n += line.starts_with("0x");
                return n;
        };
        auto dir_entries = [](const char *dir) {
                // The directory itself and its sub-directories are left out, while hidden files
                // and files further down are counted.
                return std::stoi(run_command(std::string("find ") + dir + " -mindepth 1 -not -type d | wc -l"));
        };
        switch (kind) {
        case Kind::Shm:
                return ipcs_rows("-m");
        case Kind::Sem:
                return ipcs_rows("-s");
        case Kind::Msg:
                return ipcs_rows("-q");
        case Kind::PosixShm:
                return dir_entries("/dev/shm");
        case Kind::PosixMq:
                return dir_entries("/dev/mqueue");
        }
        // No test expects a negative count, so a kind without a case above would show up as a
        // failure.
        return -1;
}

constexpr Kind kAllKinds[] = {Kind::Shm, Kind::Sem, Kind::Msg, Kind::PosixShm, Kind::PosixMq};

const char *kind_name(Kind kind) {
        constexpr const char *names[] = {"SysV shm", "SysV sem", "SysV msg", "POSIX shm", "POSIX mq"};
        return names[static_cast<int>(kind)];
}

TEST(CleanIpc, EveryKindMatchesByOwnerOrGroup) {
        for (Kind kind : kAllKinds) {
                SCOPED_TRACE(kind_name(kind));
                // Each kind gets a new sandbox, so the results below can come from objects of that
                // kind alone.
                run_in_ipc_sandbox([&] {
                        make_object(kind, kUid, kGid);
                        make_object(kind, kOtherUid, kOtherGid, "/vx-other");
                        ASSERT_EQ(count_objects(kind), 2);

                        // With false as the last argument the call only reports a match, 1 for
                        // found and 0 for none. Nothing is removed, as the later
                        // clean_ipc_by_gid() still finds the same object. An invalid ID leaves
                        // that side out of the comparison.
                        EXPECT_EQ(clean_ipc_internal(kUid, GID_INVALID, false), 1);
                        EXPECT_EQ(clean_ipc_internal(UID_INVALID, kGid, false), 1);
                        EXPECT_EQ(clean_ipc_internal(3000, 3000, false), 0);
                        EXPECT_EQ(clean_ipc_by_uid(3000), 0);
                        EXPECT_EQ(clean_ipc_by_gid(kGid), 1);
                        EXPECT_EQ(count_objects(kind), 1);
                        EXPECT_EQ(clean_ipc_internal(kUid, kGid, false), 0);

                        EXPECT_EQ(clean_ipc_by_uid(kOtherUid), 1);
                        EXPECT_EQ(count_objects(kind), 0);
                        EXPECT_EQ(clean_ipc_by_uid(kOtherUid), 0);
                });
        }
}

TEST(CleanIpc, RootIsNeverCleanedButAlwaysOwns) {
        run_in_ipc_sandbox([&] {
                // Even with nothing there, root is taken to own objects.
                EXPECT_EQ(clean_ipc_internal(0, 0, false), 1);
                EXPECT_EQ(clean_ipc_internal(kUid, 0, false), 1);
                EXPECT_EQ(clean_ipc_internal(0, GID_INVALID, false), 1);

                for (Kind kind : kAllKinds)
                        make_object(kind, 0, 0);
                // The same IDs gave 1 when merely asked about, but with removal requested they
                // give 0, and the counts below confirm that every object is still there.
                EXPECT_EQ(clean_ipc_internal(0, 0, true), 0);
                EXPECT_EQ(clean_ipc_by_uid(0), 0);
                EXPECT_EQ(clean_ipc_by_gid(0), 0);
                for (Kind kind : kAllKinds)
                        EXPECT_EQ(count_objects(kind), 1) << kind_name(kind);

                // Root's uid is left out, the group given beside it still counts.
                make_object(Kind::PosixShm, 0, kGid, "/vx-root-group");
                // The new segment matches through group 2000. The one made earlier with user and
                // group 0 stays, hence a count of 1.
                EXPECT_EQ(clean_ipc_internal(0, kGid, true), 1);
                EXPECT_EQ(count_objects(Kind::PosixShm), 1);
                EXPECT_EQ(access("/dev/shm/vx-root-group", F_OK), -1);
        });
}

TEST(CleanIpc, AttachedSegmentNeverMatches) {
        run_in_ipc_sandbox([&] {
                make_object(Kind::Shm, kUid, kGid);
                // There is a single segment in this namespace, so awk prints one number, the ID in
                // the second column.
                std::string id = run_command("ipcs -m | awk '/^0x/ { print $2 }'");
                void *p = shmat(std::stoi(id), nullptr, SHM_RDONLY);
                // shmat() reports failure with the pointer value -1 and not with null.
                ASSERT_NE(p, reinterpret_cast<void *>(-1)) << strerror(errno);

                EXPECT_EQ(clean_ipc_internal(kUid, kGid, false), 0);
                EXPECT_EQ(clean_ipc_by_uid(kUid), 0);
                EXPECT_EQ(count_objects(Kind::Shm), 1);

                // The attachment was the only thing that kept the segment from matching; after
                // detaching, the same calls find and remove it.
                ASSERT_EQ(shmdt(p), 0);
                EXPECT_EQ(clean_ipc_internal(kUid, kGid, false), 1);
                EXPECT_EQ(clean_ipc_by_uid(kUid), 1);
                EXPECT_EQ(count_objects(Kind::Shm), 0);
        });
}

TEST(CleanIpc, SharedMemoryDirectories) {
        run_in_ipc_sandbox([&] {
                // Another user's directory holding a segment of ours, a hidden segment of ours, and a
                // directory of ours with a segment of ours inside.
                vxtest::make_dir("/dev/shm/theirs", 0777);
                // The foreign owner is what matters: the walk has to go into this directory to
                // remove our segment, yet leave the directory and "keep" in place.
                ASSERT_EQ(chown("/dev/shm/theirs", kOtherUid, kOtherGid), 0);
                make_object(Kind::PosixShm, kUid, kGid, "/theirs/ours");
                make_object(Kind::PosixShm, kUid, kGid, "/.hidden");
                vxtest::make_dir("/dev/shm/mine", 0777);
                ASSERT_EQ(chown("/dev/shm/mine", kUid, kGid), 0);
                make_object(Kind::PosixShm, kUid, kGid, "/mine/inner");
                make_object(Kind::PosixShm, kOtherUid, kOtherGid, "/theirs/keep");

                EXPECT_EQ(clean_ipc_internal(kUid, GID_INVALID, false), 1);
                EXPECT_EQ(clean_ipc_by_uid(kUid), 1);
                // find also lists hidden names, so this shows that ".hidden" and "mine" are gone,
                // the latter together with its content. The trailing space is the last newline,
                // turned by tr.
                EXPECT_EQ(run_command("cd /dev/shm && find . | sort | tr '\\n' ' '"), ". ./theirs ./theirs/keep ");
                EXPECT_EQ(clean_ipc_internal(kUid, GID_INVALID, false), 0);
        });
}

// Removal failures and objects that vanish under the walk, and what the result is across the kinds.
TEST(CleanIpc, ResultAcrossSteps) {
        // One run: the objects to create, the system call to fail with its error, the result to
        // expect, and the kinds that still have an object afterwards. Kinds not in left must be
        // down to 0.
        struct Row {
                const char *name;
                std::initializer_list<Kind> objects;
                vxtest::SyscallFault fault;
                int expected;
                std::initializer_list<Kind> left; // one object each
        };
        // Errors saying the object is already gone count as nothing removed. Otherwise the first
        // step with a nonzero result decides: a semaphore failure gives -EPERM although the POSIX
        // segment is still removed after it, while a removed SysV segment gives 1 before the
        // semaphores fail.
        const Row rows[] = {
                {"shm already removed", {Kind::Shm}, {SYS_shmctl, EIDRM}, 0, {Kind::Shm}},
                {"sem already removed", {Kind::Sem}, {SYS_semctl, EINVAL}, 0, {Kind::Sem}},
                {"msg already removed", {Kind::Msg}, {SYS_msgctl, EIDRM}, 0, {Kind::Msg}},
                {"POSIX shm vanished", {Kind::PosixShm}, {SYS_unlinkat, ENOENT}, 0, {Kind::PosixShm}},
                {"POSIX mq vanished", {Kind::PosixMq}, {SYS_mq_unlink, ENOENT}, 0, {Kind::PosixMq}},
                {"failing step before removals", {Kind::Sem, Kind::PosixShm}, {SYS_semctl, EPERM}, -EPERM, {Kind::Sem}},
                {"removals hide a later failure", {Kind::Shm, Kind::Sem}, {SYS_semctl, EPERM}, 1, {Kind::Sem}},
                {"failing last step", {Kind::PosixMq}, {SYS_mq_unlink, EACCES}, -EACCES, {Kind::PosixMq}},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                run_in_ipc_sandbox([&] {
                        for (Kind kind : row.objects)
                                make_object(kind, kUid, kGid);
                        // An installed seccomp filter cannot be taken off again, so it is confined
                        // to a child. The counting afterwards runs without the fault.
                        vxtest::run_in_child([&] {
                                ASSERT_EQ(vxtest::install_seccomp_faults({row.fault}), 0);
                                EXPECT_EQ(clean_ipc_by_uid(kUid), row.expected);
                        });
                        for (Kind kind : kAllKinds) {
                                bool kept = false;
                                for (Kind k : row.left)
                                        kept = kept || k == kind;
                                EXPECT_EQ(count_objects(kind), kept ? 1 : 0) << kind_name(kind);
                        }
                });
        }
}

} // namespace
