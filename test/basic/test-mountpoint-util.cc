// Mount points, mount ids, file handles, file-system type capabilities and mount-feature probes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <limits.h>
#include <string>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "log.h"
#include "mountpoint-util.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "stat-util.h"
#include "temp-dir.h"

namespace {

using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;

#ifdef SYS_newfstatat
// Seccomp rules match on the system call number, and architectures name this call differently, so
// the constant picks whichever name the kernel headers define. The fault tables below use it to
// refuse fstatat-style calls, which the stat comparison of last resort depends on.
constexpr long SYS_fstatat_nr = SYS_newfstatat;
#else
constexpr long SYS_fstatat_nr = SYS_fstatat64;
#endif

// Validity is derived from the name column instead of having one of its own: a value is valid when
// it has a name and carries no bit outside the three propagation flags. So MS_SHARED | MS_REC is
// named "shared" but invalid, 0 is named "" and valid, and MS_SHARED | MS_SLAVE has no name and is
// invalid.
TEST(MountPropagation, Names) {
        struct {
                unsigned long flags;
                const char *name;
        } cases[] = {
                {0, ""},
                {MS_SHARED, "shared"},
                {MS_SLAVE, "slave"},
                {MS_PRIVATE, "private"},
                {MS_SHARED | MS_REC, "shared"},
                {MS_RDONLY | MS_NOSUID, ""},
                {MS_SHARED | MS_SLAVE, nullptr},
                {MS_SHARED | MS_SLAVE | MS_PRIVATE, nullptr},
        };
        for (const auto &c : cases) {
                // EXPECT_STREQ accepts two NULL pointers as equal but tells NULL from "". The
                // table relies on that to separate "no propagation flag set", which gives "", from
                // contradictory flags, which give NULL.
                EXPECT_STREQ(mount_propagation_flag_to_string(c.flags), c.name) << std::hex << c.flags;
                EXPECT_EQ(mount_propagation_flag_is_valid(c.flags),
                          c.name && !(c.flags & ~(MS_SHARED | MS_SLAVE | MS_PRIVATE)))
                        << std::hex << c.flags;
        }

        // NULL and "" both parse successfully to 0, matching is case-sensitive, and "unbindable"
        // is refused although the kernel knows such a propagation type. The flags column matters
        // only in rows whose r is 0.
        struct {
                const char *name;
                int r;
                unsigned long flags;
        } parses[] = {
                {nullptr, 0, 0},
                {"", 0, 0},
                {"shared", 0, MS_SHARED},
                {"slave", 0, MS_SLAVE},
                {"private", 0, MS_PRIVATE},
                {"Shared", -EINVAL, 0},
                {"unbindable", -EINVAL, 0},
        };
        for (const auto &p : parses) {
                // A fresh poisoned output for each row means a value left over from an earlier
                // parse can't satisfy the check. after() is given the return code along with the
                // expected flags, so one expression covers both the succeeding and the failing
                // rows.
                vxtest::Poisoned<unsigned long> f;
                EXPECT_EQ(mount_propagation_flag_from_string(p.name, f.put()), p.r) << (p.name ?: "NULL");
                EXPECT_TRUE(f.after(p.r, p.flags)) << (p.name ?: "NULL");
        }
}

// The first list holds the errors that mean a file handle can't be had here, on which callers go
// on to another method. The second holds errors that must reach the caller unchanged. The level
// tables further down depend on this split: EOPNOTSUPP, EPERM, EOVERFLOW and EACCES lead to a
// fallback there, while ENOMEM and EIO are returned.
TEST(FileHandles, FatalErrors) {
        for (int e : {ENOSYS, ENOTTY, ENOPROTOOPT, EPROTONOSUPPORT, ESOCKTNOSUPPORT, EOPNOTSUPP, EPFNOSUPPORT,
                      EAFNOSUPPORT, EOVERFLOW, EACCES, EPERM, EINVAL})
                EXPECT_FALSE(is_name_to_handle_at_fatal_error(-e)) << e;
        for (int e : {ENOENT, ENOMEM, EBADF, ENOTDIR, EIO, ELOOP, ESTALE})
                EXPECT_TRUE(is_name_to_handle_at_fatal_error(-e)) << e;
}

TEST(FileHandlesDeathTest, ZeroIsNoError) {
        // The function takes a negative errno, so 0 breaks its precondition. The assertion ends
        // the child before the inner EXPECT_TRUE has a result to judge.
        EXPECT_DEATH(EXPECT_TRUE(is_name_to_handle_at_fatal_error(0)), vxtest::assertion_failed("err < 0"));
}

TEST(FileHandles, SameInodeSameHandle) {
        vxtest::TempDir tmp{"test-mountpoint-util"};
        const std::string &dir = tmp.path();
        vxtest::make_file(dir + "/a", 0600);
        vxtest::make_file(dir + "/b", 0600);
        // A hard link gives the same inode a second name. That lets the test tell a handle that
        // identifies the inode from one that would depend on the path.
        ASSERT_EQ(link((dir + "/a").c_str(), (dir + "/a-link").c_str()), 0);
        OwnedFd dfd{open(dir.c_str(), O_DIRECTORY | O_CLOEXEC)};

        OwnedHandle a, a_link, b, a_fid;
        // The ids start at -1, which no successful lookup yields, so the EXPECT_GE on id_a shows
        // that the call really stored something. The others are then compared with id_a, since all
        // these files lie on one mount.
        int id_a = -1, id_link = -1, id_b = -1, id_only = -1, id_fid = -1;
        ASSERT_EQ(name_to_handle_at_loop(AT_FDCWD, (dir + "/a").c_str(), a.put(), &id_a, 0), 0);
        ASSERT_EQ(name_to_handle_at_loop(dfd.get(), "a-link", a_link.put(), &id_link, 0), 0);
        ASSERT_EQ(name_to_handle_at_loop(dfd.get(), "b", b.put(), &id_b, 0), 0);
        // A null handle pointer asks for the mount id alone. The id must match the one that came
        // along with a full handle.
        ASSERT_EQ(name_to_handle_at_loop(dfd.get(), "a", nullptr, &id_only, 0), 0);
        // Only the mount id of this lookup is compared later. An identifying handle need not have
        // the same form as a plain one, so equality between a_fid and a is not expected.
        ASSERT_EQ(name_to_handle_at_try_fid(dfd.get(), "a", a_fid.put(), &id_fid, 0), 0);
        EXPECT_TRUE(file_handle_equal(a.get(), a_link.get()));
        EXPECT_FALSE(file_handle_equal(a.get(), b.get()));
        EXPECT_TRUE(file_handle_equal(a.get(), a.get()));
        // Two null handles compare equal, while a null and a real one differ in either order. The
        // comparison therefore has to deal with null before it looks at any handle's contents.
        EXPECT_TRUE(file_handle_equal(nullptr, nullptr));
        EXPECT_FALSE(file_handle_equal(a.get(), nullptr));
        EXPECT_FALSE(file_handle_equal(nullptr, a.get()));
        EXPECT_GE(id_a, 0);
        EXPECT_EQ(id_a, id_link);
        EXPECT_EQ(id_a, id_b);
        EXPECT_EQ(id_a, id_only);
        EXPECT_EQ(id_a, id_fid);

        int mnt_id = -1;
        EXPECT_EQ(path_get_mnt_id_at(dfd.get(), "a", &mnt_id), 0);
        EXPECT_EQ(mnt_id, id_a);
        // With a null name the directory descriptor itself is queried. The directory and the file
        // in it share a mount, so the id stays the same.
        EXPECT_EQ(path_get_mnt_id_at(dfd.get(), nullptr, &mnt_id), 0);
        EXPECT_EQ(mnt_id, id_a);

        // Both failing lookups write through the same poisoned id, and the check comes after the
        // second. Neither error path may store anything in the outputs.
        vxtest::Poisoned<struct file_handle *> handle;
        vxtest::Poisoned<int> id;
        EXPECT_EQ(name_to_handle_at_loop(dfd.get(), "missing", handle.put(), id.put(), 0), -ENOENT);
        EXPECT_EQ(path_get_mnt_id_at(dfd.get(), "missing", id.put()), -ENOENT);
        EXPECT_TRUE(handle.untouched());
        EXPECT_TRUE(id.untouched());
}

// An identifying handle refused for a reason that isn't fatal (old kernels: EINVAL) is asked again
// as a plain one; a fatal refusal is returned.
TEST(FileHandles, TryFidFallsBackToPlainHandles) {
        for (int error : {EINVAL, EOPNOTSUPP, EIO})
                run_in_child([error] {
                        // The last three values narrow the fault to some calls: a zero-based
                        // argument index, a mask and the value expected under that mask. Argument
                        // 4 of name_to_handle_at is its flags, so only calls with AT_HANDLE_FID
                        // set are refused, and the plain retry reaches the kernel.
                        ASSERT_EQ(vxtest::install_seccomp_faults(
                                          {{SYS_name_to_handle_at, error, 4, AT_HANDLE_FID, AT_HANDLE_FID}}),
                                  0);
                        OwnedHandle h;
                        int id = -1;
                        // EINVAL and EOPNOTSUPP are not fatal, so the plain retry succeeds with 0.
                        // EIO is fatal and comes back without a retry.
                        EXPECT_EQ(name_to_handle_at_try_fid(AT_FDCWD, "/", h.put(), &id, 0), error == EIO ? -EIO : 0)
                                << strerror(error);
                        // The loop function makes no such switch, so each of the three errors is
                        // returned as it is. This also confirms that the fault is in force,
                        // without which the success above would prove nothing about falling back.
                        EXPECT_EQ(name_to_handle_at_loop(AT_FDCWD, "/", nullptr, nullptr, AT_HANDLE_FID), -error);
                });
}

TEST(FilenamePossiblyWithSlashSuffix, Table) {
        // A file name may have up to 255 bytes, and trailing slashes don't count towards that. So
        // 255 characters plus a slash pass although the string is 256 long, while 256 characters
        // fail with or without the slash.
        std::string longest(255, 'x'), too_long(256, 'x');
        struct {
                std::string s;
                bool valid;
        } cases[] = {
                {"a", true},  {"a/", true},   {"a//", true},     {longest, true},         {longest + "/", true},
                {"", false},  {"/", false},   {"/a", false},     {"a/b", false},          {"a/b/", false},
                {".", false}, {"../", false}, {too_long, false}, {too_long + "/", false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(filename_possibly_with_slash_suffix(c.s.c_str()), c.valid) << c.s;
        EXPECT_FALSE(filename_possibly_with_slash_suffix(nullptr));
}

// Mount points as every fallback level sees them: statx's mount-root attribute; file handles and
// mount ids; mount ids from /proc/self/fdinfo; and the device and inode comparison with the parent.
enum class Level { Statx, Handles, Fdinfo, Stat };

// One row is a query to fd_is_mount_point with its expected answer, which is 0, 1 or a negative
// errno. Rows that leave out the last field get true through its default initializer, so just the
// bind mounts have to spell out false.
struct MountCase {
        const char *dir;      // opened as the descriptor
        const char *filename; // NULL: the descriptor itself
        int flags;
        int expected;
        bool decided_by_stat = true; // false: a mount on the same device, which stat can't see
};

// The rows describe the tree that setup_mounts() builds, so the two have to change together.
// "to-m" shows the effect of the flags: without AT_SYMLINK_FOLLOW the link's own inode is meant,
// which lies on /tmp's mount and gives 0, while following it leads to the tmpfs on /tmp/m and
// gives 1. A name with an inner slash, an empty name and ".." are refused with -EINVAL.
const MountCase mount_cases[] = {
        {"/tmp", "m", 0, 1},
        {"/tmp", "m/", 0, 1},
        {"/tmp", "m//", 0, 1},
        {"/tmp/m", nullptr, 0, 1},
        {"/tmp", "plain", 0, 0},
        {"/tmp/plain", nullptr, 0, 0},
        {"/tmp/m", "sub", 0, 0},
        {"/tmp", "bind", 0, 1, false},
        {"/tmp/bind", nullptr, 0, 1, false},
        {"/tmp", "file-bind", 0, 1, false},
        {"/tmp", "file", 0, 0},
        {"/tmp", "to-m", 0, 0},
        {"/tmp", "to-m", AT_SYMLINK_FOLLOW, 1},
        {"/tmp", "to-plain", AT_SYMLINK_FOLLOW, 0},
        {"/", nullptr, 0, 1},
        {"/tmp", "missing", 0, -ENOENT},
        {"/tmp", "m/sub", 0, -EINVAL},
        {"/tmp", "", 0, -EINVAL},
        {"/tmp", "..", 0, -EINVAL},
};

// Writes to fixed paths in /tmp and mounts there, so it is called inside a sandbox. A failed
// ASSERT leaves only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
void setup_mounts() {
        ASSERT_NO_FATAL_FAILURE(vxtest::mkdir_mount_tmpfs("/tmp/m"));
        // Made after the tmpfs is mounted, as a directory created earlier would be hidden beneath
        // it. It serves as an ordinary directory inside a mount: its parent is on the same mount,
        // so it is no mount point itself.
        ASSERT_EQ(mkdir("/tmp/m/sub", 0755), 0);
        ASSERT_EQ(mkdir("/tmp/plain", 0755), 0);
        ASSERT_EQ(mkdir("/tmp/src", 0755), 0);
        ASSERT_EQ(mkdir("/tmp/bind", 0755), 0);
        ASSERT_NO_FATAL_FAILURE(vxtest::bind_mount_plain("/tmp/src", "/tmp/bind"));
        vxtest::make_file("/tmp/file", 0600);
        // A bind mount needs an existing target of the same kind, so a file has to be there for
        // the file to cover.
        vxtest::make_file("/tmp/file-bind", 0600);
        ASSERT_NO_FATAL_FAILURE(vxtest::bind_mount_plain("/tmp/file", "/tmp/file-bind"));
        // The target is relative to the link's own directory, so it resolves to /tmp/m whether or
        // not a lookup is confined to a root.
        ASSERT_EQ(symlink("m", "/tmp/to-m"), 0);
        ASSERT_EQ(symlink("plain", "/tmp/to-plain"), 0);
}

void check_mount_cases(Level level) {
        for (const MountCase &c : mount_cases) {
                // For /tmp/bind, stat shows the inode of /tmp/src on the same device as /tmp.
                // Comparing with the parent would therefore answer 0 where 1 is right, so the
                // three rows marked false are left out at this level.
                if (level == Level::Stat && !c.decided_by_stat)
                        continue;
                // Opened once the faults are already in place. This works because the level table
                // refuses statx, name_to_handle_at and fstatat, but no open call.
                OwnedFd fd{open(c.dir, O_PATH | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(fd) << c.dir;
                EXPECT_EQ(fd_is_mount_point(fd.get(), c.filename, c.flags), c.expected)
                        << c.dir << " " << (c.filename ?: "NULL") << " flags " << c.flags;
        }
}

// A seccomp filter can't be taken off a process again, so each set of faults goes into a sandbox
// or child of its own. This is a separate void function because ASSERT_EQ returns from the
// function it stands in.
void install(std::initializer_list<vxtest::SyscallFault> faults) {
        ASSERT_EQ(vxtest::install_seccomp_faults(faults), 0);
}

TEST(FdIsMountPoint, EveryFallbackLevel) {
        // Each level refuses what lies below it, so that only its own interface can answer.
        // The fdinfo level can't refuse the stat calls that tell a mount's root from its parent: it
        // shows in the mounts on one device, which stat alone misses. The stat level has no /proc.
        struct {
                // The level names the method expected to answer, and the two faults block other
                // methods. EIO marks a call that shouldn't be needed, since it would show up as a
                // wrong result, while the other errnos mean "can't tell" and push the lookup on.
                // The first Fdinfo row and the first Stat row have identical faults, and only the
                // absence of /proc separates them.
                Level level;
                vxtest::SyscallFault first, second;
        } levels[] = {
                {Level::Statx, {SYS_name_to_handle_at, EIO}, {SYS_fstatat_nr, EIO}},
                {Level::Handles, {SYS_statx, EPERM}, {SYS_fstatat_nr, EIO}},
                {Level::Handles, {SYS_statx, EACCES}, {SYS_fstatat_nr, EIO}},
                {Level::Handles, {SYS_statx, EOPNOTSUPP}, {SYS_fstatat_nr, EIO}},
                {Level::Handles, {SYS_statx, EINVAL}, {SYS_fstatat_nr, EIO}},
                {Level::Fdinfo, {SYS_statx, ENOSYS}, {SYS_name_to_handle_at, EOPNOTSUPP}},
                {Level::Fdinfo, {SYS_statx, EPERM}, {SYS_name_to_handle_at, EPERM}},
                {Level::Fdinfo, {SYS_statx, EPERM}, {SYS_name_to_handle_at, EOVERFLOW}},
                {Level::Stat, {SYS_statx, ENOSYS}, {SYS_name_to_handle_at, EOPNOTSUPP}},
                {Level::Stat, {SYS_statx, EPERM}, {SYS_name_to_handle_at, EACCES}},
        };
        for (const auto &l : levels) {
                SCOPED_TRACE("level " + std::to_string((int) l.level) + ", errnos " + std::to_string(l.first.error) +
                             " " + std::to_string(l.second.error));
                // Each of the ten rows gets a new sandbox, because neither the filter nor the
                // detached /proc could be undone for the next one. The level and both errnos go
                // into the trace, as several rows share a level.
                SandboxOptions o;
                o.pid_ns = false;
                ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [&](Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(setup_mounts());
                        if (l.level == Level::Stat) {
                                // Without /proc there is no fdinfo to read mount ids from, which
                                // leaves the comparison of device and inode. MNT_DETACH takes the
                                // mount out of the tree even while something still uses it.
                                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
                        }
                        // The faults go in last, so that building the mounts and detaching /proc
                        // run against the kernel's normal behaviour.
                        ASSERT_NO_FATAL_FAILURE(install({l.first, l.second}));
                        check_mount_cases(l.level);
                }));
        }
}

TEST(FdIsMountPoint, HandleRulesAndErrors) {
        SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(setup_mounts());
                // The mounts and this descriptor are shared by the children below, while each
                // child installs its own faults. A filter set in one child doesn't reach its
                // siblings.
                OwnedFd tmp{open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)};

                // An error other than "can't tell" from statx or a fatal one from file handles is
                // the answer.
                run_in_child([&] {
                        install({{SYS_statx, EIO}});
                        EXPECT_EQ(fd_is_mount_point(tmp.get(), "m", 0), -EIO);
                });
                run_in_child([&] {
                        // ENOSYS from statx only means "try the next method", so the lookup goes
                        // on to file handles. ENOMEM there is fatal and ends it, although fdinfo
                        // could still have answered.
                        install({{SYS_statx, ENOSYS}, {SYS_name_to_handle_at, ENOMEM}});
                        EXPECT_EQ(fd_is_mount_point(tmp.get(), "m", 0), -ENOMEM);
                });
                // Only the parent (looked up through the descriptor itself) lacks a handle: the
                // inode's file system has them, so the parent is on another mount.
                run_in_child([&] {
                        // The mask and value select calls with AT_EMPTY_PATH set, which is how the
                        // descriptor itself is looked up. "plain" is not really a mount point, so
                        // the 1 expected here can only come from the rule that one side has
                        // handles and the other has none, not from comparing mount ids.
                        install({{SYS_statx, EPERM},
                                 {SYS_name_to_handle_at, EOPNOTSUPP, 4, AT_EMPTY_PATH, AT_EMPTY_PATH}});
                        EXPECT_EQ(fd_is_mount_point(tmp.get(), "plain", 0), 1);
                });
                // Only the inode lacks one: the same conclusion.
                run_in_child([&] {
                        // The same mask with the value 0 selects the opposite calls, those made by
                        // name without AT_EMPTY_PATH. The inode is then refused while the parent
                        // still gets its handle.
                        install({{SYS_statx, EPERM}, {SYS_name_to_handle_at, EOPNOTSUPP, 4, AT_EMPTY_PATH, 0}});
                        EXPECT_EQ(fd_is_mount_point(tmp.get(), "plain", 0), 1);
                });
                // A parent lookup that fails otherwise leaves it to the mount ids in fdinfo.
                run_in_child([&] {
                        // EACCES is not fatal either, but it doesn't say that the file system
                        // lacks handles, so the rule above must not apply. Checking "plain" as 0
                        // next to "m" as 1 shows that a real comparison took place.
                        install({{SYS_statx, EPERM}, {SYS_name_to_handle_at, EACCES, 4, AT_EMPTY_PATH, AT_EMPTY_PATH}});
                        EXPECT_EQ(fd_is_mount_point(tmp.get(), "plain", 0), 0);
                        EXPECT_EQ(fd_is_mount_point(tmp.get(), "m", 0), 1);
                });
        }));
}

TEST(FdIsMountPointDeathTest, Preconditions) {
        EXPECT_DEATH(fd_is_mount_point(-1, "a", 0), vxtest::assertion_failed("fd >= 0"));
        // Descriptor 0 satisfies the first precondition, so this call gets as far as the check of
        // the flags. Not following symlinks is what flags of 0 already mean, and the explicit
        // AT_SYMLINK_NOFOLLOW is rejected.
        EXPECT_DEATH(fd_is_mount_point(0, "a", AT_SYMLINK_NOFOLLOW),
                     vxtest::assertion_failed("(flags & ~AT_SYMLINK_FOLLOW) == 0"));
}

TEST(PathIsMountPoint, Paths) {
        SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(setup_mounts());
                struct {
                        const char *path;
                        int expected;
                } cases[] = {
                        {"/", 1},
                        {"//", 1},
                        {"/tmp/m", 1},
                        {"/tmp/m/", 1},
                        {"/tmp//m", 1},
                        {"/tmp/bind", 1},
                        {"/tmp/plain", 0},
                        {"/tmp/m/sub", 0},
                        {"/tmp/to-m", 0},
                        {"m", 1},
                        {"plain/", 0},
                        {"/proc", 1},
                        {"/tmp/missing", -ENOENT},
                        {"/tmp/missing/x", -ENOENT},
                };
                // The rows "m" and "plain/" are relative and resolve against the working
                // directory. The change comes after the mounts are in place.
                ASSERT_EQ(chdir("/tmp"), 0);
                for (const auto &c : cases)
                        EXPECT_EQ(path_is_mount_point(c.path), c.expected) << c.path;
                // Following a final symlink, also one that is absolute below a root.
                ASSERT_EQ(symlink("/m", "/tmp/abs-to-m"), 0);
                // With "/tmp" as root this link leads back to /tmp itself, and without a root to
                // the real "/". Both are mount points, so both rows expect 1.
                ASSERT_EQ(symlink("/", "/tmp/to-root"), 0);
                // The root decides where an absolute link starts: "/tmp/abs-to-m" points to "/m",
                // which is /tmp/m under the root "/tmp" and gives 1, but doesn't exist without a
                // root and gives -ENOENT. A path that doesn't lie below the given root, such as
                // "/elsewhere", gives -ECHRNG.
                struct {
                        const char *path, *root;
                        int expected;
                } follow_cases[] = {
                        {"/tmp/to-m", nullptr, 1},
                        {"/tmp/to-m/", nullptr, 1},
                        {"/tmp/abs-to-m", "/tmp", 1},
                        {"/tmp/abs-to-m", nullptr, -ENOENT}, // no /m on the host
                        {"/tmp/to-root", nullptr, 1},
                        {"/tmp/to-root", "/tmp", 1}, // the root itself: its own mount here
                        {"/tmp/plain", nullptr, 0},
                        {"/tmp/missing", nullptr, -ENOENT},
                        {"/elsewhere", "/tmp", -ECHRNG},
                };
                for (const auto &c : follow_cases)
                        EXPECT_EQ(path_is_mount_point_full(c.path, c.root, AT_SYMLINK_FOLLOW), c.expected) << c.path;

                // The root needs no system call at all.
                run_in_child([] {
                        // Refusing the calls used to open and inspect paths makes any lookup show
                        // up as -EIO. "/./" has to be recognized as the root from its text alone,
                        // and the root directory passed with it, which nothing here creates, must
                        // not be looked up.
                        install({{SYS_statx, EIO},
                                 {SYS_name_to_handle_at, EIO},
                                 {SYS_openat, EIO},
                                 {SYS_fstatat_nr, EIO}});
                        EXPECT_EQ(path_is_mount_point("/"), 1);
                        EXPECT_EQ(path_is_mount_point_full("/./", "/ignored", AT_SYMLINK_FOLLOW), 1);
                });
        }));
}

TEST(PathGetMntId, StatxAndFallbackAgree) {
        SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(setup_mounts());
                const char *paths[] = {"/tmp", "/tmp/m", "/tmp/m/sub", "/tmp/src", "/tmp/bind", "/tmp/to-m"};
                // Reference values, taken before any fault is installed. The children compare
                // their fallback results with them index by index, so the order of paths matters
                // to the checks that follow.
                int ids[std::size(paths)];
                for (size_t i = 0; i < std::size(paths); i++)
                        ASSERT_EQ(path_get_mnt_id_at(AT_FDCWD, paths[i], &ids[i]), 0) << paths[i];
                // Indexes 0 and 1 are /tmp and the tmpfs on it, 1 and 2 that tmpfs and a directory
                // inside it. Indexes 3 and 4 are the same directory seen through two mounts, so
                // their ids differ although the inode is one.
                EXPECT_NE(ids[0], ids[1]);
                EXPECT_EQ(ids[1], ids[2]);
                EXPECT_NE(ids[3], ids[4]);
                // The symlink itself, not its target.
                EXPECT_EQ(ids[5], ids[0]);

                run_in_child([&] {
                        install({{SYS_statx, ENOSYS}});
                        for (size_t i = 0; i < std::size(paths); i++) {
                                int id = -1;
                                EXPECT_EQ(path_get_mnt_id_at(AT_FDCWD, paths[i], &id), 0) << paths[i];
                                EXPECT_EQ(id, ids[i]) << paths[i];
                                // Reset so that the result of the previous call can't pass for one
                                // stored by the direct fallback call.
                                id = -1;
                                EXPECT_EQ(path_get_mnt_id_at_fallback(AT_FDCWD, paths[i], &id), 0) << paths[i];
                                EXPECT_EQ(id, ids[i]) << paths[i];
                        }
                        OwnedFd m{open("/tmp/m", O_PATH | O_CLOEXEC)};
                        int id = -1;
                        // An empty name stands for the descriptor itself, here one opened with
                        // O_PATH. It must give the id of the tmpfs, not that of the directory it
                        // covers.
                        EXPECT_EQ(path_get_mnt_id_at(m.get(), "", &id), 0);
                        EXPECT_EQ(id, ids[1]);
                });
                // The last resort: the mount ids the kernel shows in /proc/self/fdinfo.
                run_in_child([&] {
                        install({{SYS_statx, ENOSYS}, {SYS_name_to_handle_at, EOPNOTSUPP}});
                        for (size_t i = 0; i < std::size(paths); i++) {
                                int id = -1;
                                EXPECT_EQ(path_get_mnt_id_at(AT_FDCWD, paths[i], &id), 0) << paths[i];
                                EXPECT_EQ(id, ids[i]) << paths[i];
                        }
                });
                run_in_child([&] {
                        // ENOMEM is a fatal handle error, so it is returned instead of going on to
                        // fdinfo, which would have worked here. The output stays as it was.
                        install({{SYS_statx, ENOSYS}, {SYS_name_to_handle_at, ENOMEM}});
                        vxtest::Poisoned<int> id;
                        EXPECT_EQ(path_get_mnt_id_at(AT_FDCWD, "/tmp", id.put()), -ENOMEM);
                        EXPECT_TRUE(id.untouched());
                });
        }));
}

TEST(FdFdinfoMntId, TheKernelsMountIds) {
        SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(setup_mounts());
                // Uses EXPECT because ASSERT can't return from a lambda that yields a value. On
                // failure the id is -1, which then doesn't match a real one.
                auto statx_id = [](const char *path) {
                        int id = -1;
                        EXPECT_EQ(path_get_mnt_id_at(AT_FDCWD, path, &id), 0) << path;
                        return id;
                };
                OwnedFd tmp{open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)};
                // Opened for reading, while tmp is an O_PATH descriptor, so both kinds are looked
                // up in fdinfo.
                OwnedFd m{open("/tmp/m", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                // same_as names a path whose mount id must equal the one found. ".." from /tmp/m
                // crosses the mount upwards and gives /tmp's id, and "to-m" gives /tmp's id or
                // that of /tmp/m depending on AT_SYMLINK_FOLLOW.
                struct {
                        int fd;
                        const char *filename;
                        int flags;
                        const char *same_as;
                } cases[] = {
                        {m.get(), "", AT_EMPTY_PATH, "/tmp/m"},
                        {m.get(), nullptr, AT_EMPTY_PATH, "/tmp/m"},
                        {tmp.get(), "", AT_EMPTY_PATH, "/tmp"},
                        {tmp.get(), "m", 0, "/tmp/m"},
                        {tmp.get(), "bind", 0, "/tmp/bind"},
                        {tmp.get(), "src", 0, "/tmp/src"},
                        {m.get(), "..", 0, "/tmp"},
                        {tmp.get(), "to-m", 0, "/tmp"},
                        {tmp.get(), "to-m", AT_SYMLINK_FOLLOW, "/tmp/m"},
                        {AT_FDCWD, "/tmp/m/sub", 0, "/tmp/m"},
                };
                for (const auto &c : cases) {
                        int id = -1;
                        EXPECT_EQ(fd_fdinfo_mnt_id(c.fd, c.filename, c.flags, &id), 0) << c.filename;
                        EXPECT_EQ(id, statx_id(c.same_as)) << c.filename;
                }

                // Passed to the three failing calls outside the loops: a name that doesn't exist,
                // a descriptor that isn't open, and the lookup without /proc. One check at the end
                // covers them all.
                vxtest::Poisoned<int> id;
                EXPECT_EQ(fd_fdinfo_mnt_id(tmp.get(), "missing", 0, id.put()), -ENOENT);
                // A descriptor that isn't open has no fdinfo.
                EXPECT_EQ(fd_fdinfo_mnt_id(INT_MAX, "", AT_EMPTY_PATH, id.put()), -EOPNOTSUPP);

                // fdinfo as a kernel that doesn't show mount ids (or shows garbage) writes it.
                ASSERT_NO_FATAL_FAILURE(vxtest::mkdir_mount_tmpfs("/tmp/fdinfo"));
                // The kernel names fdinfo entries after the descriptor number, so the substitute
                // file has to carry the number of m. The child inherits the descriptor under the
                // same number.
                const std::string fd_name = std::to_string(m.get());
                // Without a mnt_id line the answer is "not supported", whereas a line whose value
                // is no number is an error of its own. Blanks around the value are ignored, so "
                // 42 " yields 42.
                struct {
                        const char *content;
                        int expected;
                } fdinfo_cases[] = {
                        {"pos:\t0\nflags:\t02\n", -EOPNOTSUPP},
                        {"pos:\t0\nmnt_id:\tmany\n", -EINVAL},
                        {"pos:\t0\nmnt_id:  42 \nino:\t1\n", 0},
                };
                for (const auto &c : fdinfo_cases) {
                        vxtest::write_file("/tmp/fdinfo/" + fd_name, c.content);
                        run_in_child([&] {
                                // /proc/self refers to whichever process looks it up, so the bind
                                // mount has to be made in the child that reads it. Made in the
                                // parent, it would cover the parent's fdinfo instead.
                                ASSERT_EQ(mount("/tmp/fdinfo", "/proc/self/fdinfo", nullptr, MS_BIND, nullptr), 0)
                                        << strerror(errno);
                                vxtest::Poisoned<int> mnt_id;
                                EXPECT_EQ(fd_fdinfo_mnt_id(m.get(), "", AT_EMPTY_PATH, mnt_id.put()), c.expected)
                                        << c.content;
                                EXPECT_TRUE(mnt_id.after(c.expected, 42)) << c.content;
                        });
                }

                // Left to the end because the earlier cases read fdinfo through /proc. With /proc
                // gone the error is -ENOSYS, distinct from the -EOPNOTSUPP for a descriptor
                // without fdinfo.
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
                EXPECT_EQ(fd_fdinfo_mnt_id(m.get(), "", AT_EMPTY_PATH, id.put()), -ENOSYS);
                EXPECT_TRUE(id.untouched());
        }));
}

TEST(DevIsDevtmpfs, TheMountOnDev) {
        SandboxOptions o;
        o.pid_ns = false;
        o.private_dev = true;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [&](Sandbox &) {
                // A devtmpfs elsewhere doesn't count.
                ASSERT_EQ(mkdir("/tmp/devtmpfs", 0755), 0);
                // Whether devtmpfs may be mounted depends on the kernel and on privileges, so a
                // refusal skips the test instead of failing it.
                if (mount("devtmpfs", "/tmp/devtmpfs", "devtmpfs", 0, nullptr) < 0)
                        GTEST_SKIP() << "can't mount devtmpfs: " << strerror(errno);
                EXPECT_EQ(dev_is_devtmpfs(), 0);

                // The same file system now covers /dev, and the answer changes from 0 to 1. It is
                // the mount on /dev that counts, not whether a devtmpfs exists somewhere.
                ASSERT_EQ(mount("/tmp/devtmpfs", "/dev", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
                EXPECT_EQ(dev_is_devtmpfs(), 1);

                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
                EXPECT_EQ(dev_is_devtmpfs(), -ENOSYS);
        }));
}

// mountinfo has one line for each mount the process can see, so the number of lines is the number
// of mounts. If the file can't be opened the loop ends at once and the result is 0.
size_t count_mounts() {
        std::ifstream f("/proc/self/mountinfo");
        size_t n = 0;
        for (std::string line; std::getline(f, line);)
                n++;
        return n;
}

TEST(MountFeatures, NewApiAndNosymfollow) {
        // Children, so that nothing is cached yet.
        run_in_child([] { EXPECT_TRUE(mount_new_api_supported()); });
        run_in_child([] {
                // The nosymfollow answer is no as well, because it depends on the new mount
                // interface being there.
                install({{SYS_mount_setattr, ENOSYS}});
                EXPECT_FALSE(mount_new_api_supported());
                EXPECT_FALSE(ms_nosymfollow_supported());
        });

        SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [](Sandbox &) {
                size_t before = count_mounts();
                EXPECT_TRUE(ms_nosymfollow_supported());
                // The probe's tmpfs was never attached.
                EXPECT_EQ(count_mounts(), before);
        }));
}

// A refusal that isn't "not supported" answers no and is asked again next time; "not supported" is
// remembered.
TEST(MountFeaturesDeathTest, NosymfollowProbeFailures) {
        // Runs in the child of a death test and reports through its exit status: 2 if the fault
        // couldn't be installed, 1 if either call claims support, 0 if both say no. Debug messages
        // go to the console because EXPECT_EXIT matches its pattern against stderr.
        auto probe_twice = [](int error) {
                log_set_target(LOG_TARGET_CONSOLE);
                log_set_max_level(LOG_DEBUG);
                log_open();
                if (vxtest::install_seccomp_faults({{SYS_fsopen, error}}) < 0)
                        _exit(2);
                bool a = ms_nosymfollow_supported(), b = ms_nosymfollow_supported();
                _exit(a || b ? 1 : 0);
        };
        // The message has to appear twice, which shows that the second call probed again. The
        // (.|\n)* between the two lets other output and line breaks come in between.
        EXPECT_EXIT(probe_twice(EPERM), ::testing::ExitedWithCode(0),
                    "Failed to open superblock context for tmpfs: Operation not permitted(.|\n)*"
                    "Failed to open superblock context for tmpfs: Operation not permitted");
        // The pattern accepts only empty output: "not supported" is an ordinary answer and isn't
        // logged, even at debug level.
        EXPECT_EXIT(probe_twice(EOPNOTSUPP), ::testing::ExitedWithCode(0), "^$");
}

TEST(MountOptionSupported, AskTheKernel) {
        SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [](Sandbox &) {
                // The answers are 1 for accepted, 0 for refused, and a negative errno when the
                // question couldn't be put. The value counts as well as the name: "size" is known,
                // yet "lots" gives 0. A null value asks about an option that is a bare flag. An
                // unknown file system is -ENODEV here, but the norecovery helper turns that into a
                // plain null.
                EXPECT_EQ(mount_option_supported("tmpfs", "size", "1M"), 1);
                EXPECT_EQ(mount_option_supported("tmpfs", "noswap", nullptr), 1);
                EXPECT_EQ(mount_option_supported("tmpfs", "size", "lots"), 0);
                EXPECT_EQ(mount_option_supported("tmpfs", "nosuchoption", nullptr), 0);
                EXPECT_EQ(mount_option_supported("nosuchfilesystem", "size", "1M"), -ENODEV);
                EXPECT_FALSE(fstype_can_umask("tmpfs"));
                EXPECT_FALSE(fstype_can_discard("tmpfs"));
                EXPECT_EQ(fstype_norecovery_option("tmpfs"), nullptr);
                EXPECT_EQ(fstype_norecovery_option("nosuchfilesystem"), nullptr);

                // A file system that doesn't take options through the new interface can't say.
                run_in_child([] {
                        // Argument 1 of fsconfig is its command, so with a mask of all bits only
                        // FSCONFIG_SET_FD is refused. The "size" option itself would still be
                        // accepted, yet the answer becomes -EAGAIN.
                        install({{SYS_fsconfig, EOPNOTSUPP, 1, ~UINT64_C(0), FSCONFIG_SET_FD}});
                        EXPECT_EQ(mount_option_supported("tmpfs", "size", "1M"), -EAGAIN);
                        // Whether btrfs is there decides whether the question reaches the probe.
                        int fd = (int) syscall(SYS_fsopen, "btrfs", FSOPEN_CLOEXEC);
                        // If the kernel knows btrfs, an undecided probe still yields "norecovery".
                        // If it doesn't, opening the file system fails first and the result is
                        // null.
                        EXPECT_STREQ(fstype_norecovery_option("btrfs"), fd >= 0 ? "norecovery" : nullptr);
                        if (fd >= 0)
                                close(fd);
                });
                run_in_child([] {
                        // An option without a value is set with FSCONFIG_SET_FLAG, so "noswap"
                        // runs into the fault and its errno is passed on. "size" with a value uses
                        // another command and still gets 1.
                        install({{SYS_fsconfig, EIO, 1, ~UINT64_C(0), FSCONFIG_SET_FLAG}});
                        EXPECT_EQ(mount_option_supported("tmpfs", "noswap", nullptr), -EIO);
                        EXPECT_EQ(mount_option_supported("tmpfs", "size", "1M"), 1);
                });
        }));
}

TEST(MountOptionSupportedDeathTest, LogsItsFailuresAtDebugLevel) {
        // The child turns the return value into its exit status, while the pattern checks the log
        // text on stderr. Both have to match for the test to pass.
        EXPECT_EXIT(
                {
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_DEBUG);
                        log_open();
                        _exit(mount_option_supported("nosuchfilesystem", "size", "1M") == -ENODEV ? 0 : 1);
                },
                ::testing::ExitedWithCode(0),
                "Failed to open superblock context for 'nosuchfilesystem': No such device");
}

TEST(FsType, NameLists) {
        // "EXT4" shows the two kinds of default: names are compared case-sensitively, so it is on
        // none of the lists, yet it counts as backed by a block device because that is assumed
        // unless something speaks against it. "sshfs" and "fuse.sshfs" are treated alike, and "9p"
        // counts neither as a network file system nor as backed by a block device.
        struct {
                const char *fstype;
                bool quota, internal_quota, api, ro, uid_gid, network, blockdev;
        } cases[] = {
                {"ext4", true, false, false, false, false, false, true},
                {"xfs", false, true, false, false, false, false, true},
                {"proc", false, false, true, false, false, false, false},
                {"tmpfs", false, false, true, false, false, false, false},
                {"cgroup2", false, false, true, false, false, false, false},
                {"autofs", false, false, true, false, false, false, false},
                {"devtmpfs", false, false, true, false, false, false, false},
                {"squashfs", false, false, false, true, false, false, true},
                {"iso9660", false, false, false, true, true, false, true},
                {"vfat", false, false, false, false, true, false, true},
                {"nfs4", false, false, false, false, false, true, false},
                {"fuse.sshfs", false, false, false, false, false, true, false},
                {"sshfs", false, false, false, false, false, true, false},
                {"fuse.glusterfs", false, false, false, false, false, true, false},
                {"9p", false, false, false, false, false, false, false},
                {"fuse.9p", false, false, false, false, false, false, false},
                {"EXT4", false, false, false, false, false, false, true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.fstype);
                EXPECT_EQ(fstype_needs_quota(c.fstype), c.quota);
                EXPECT_EQ(fstype_has_internal_quota(c.fstype), c.internal_quota);
                EXPECT_EQ(fstype_is_api_vfs(c.fstype), c.api);
                EXPECT_EQ(fstype_is_ro(c.fstype), c.ro);
                EXPECT_EQ(fstype_can_uid_gid(c.fstype), c.uid_gid);
                EXPECT_EQ(fstype_is_network(c.fstype), c.network);
                EXPECT_EQ(fstype_is_blockdev_backed(c.fstype), c.blockdev);
        }

        // The listed types are answered without asking the kernel.
        run_in_child([] {
                // A query that did go to the kernel would fail here with EIO, so a positive answer
                // has to come from the built-in lists.
                install({{SYS_fsopen, EIO}});
                for (const char *t : {"btrfs", "f2fs", "ext4", "vfat", "xfs"})
                        EXPECT_TRUE(fstype_can_discard(t)) << t;
                EXPECT_TRUE(fstype_can_umask("vfat"));
                for (const char *t : {"ext3", "ext4", "xfs"})
                        EXPECT_STREQ(fstype_norecovery_option(t), "norecovery") << t;
                // btrfs is not answered from the list for this option. Its probe meets the refused
                // fsopen, and the failure ends in null, unlike the undecided case in
                // MountOptionSupported, which gives "norecovery".
                EXPECT_EQ(fstype_norecovery_option("btrfs"), nullptr);
                EXPECT_FALSE(fstype_can_discard("tmpfs"));
        });
}

TEST(PathBelowApiVfs, Components) {
        // Whole path components are compared, so "/devices" is not below "/dev" although it begins
        // with the same letters. The API directory itself counts as below, repeated slashes make
        // no difference, and a relative path doesn't match.
        struct {
                const char *path;
                bool below;
        } cases[] = {
                {"/dev", true},     {"/dev/sda", true},  {"/sys/class/net", true}, {"/proc/1/ns", true},
                {"//proc//", true}, {"/devices", false}, {"/system", false},       {"/usr/dev", false},
                {"dev/sda", false}, {"/", false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(path_below_api_vfs(c.path), c.below) << c.path;
}

TEST(MountNofollow, NeverFollowsTheLastSymlink) {
        SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/dir", 0755), 0);
                ASSERT_EQ(symlink("dir", "/tmp/link"), 0);
                vxtest::make_file("/tmp/file", 0600);
                vxtest::make_file("/tmp/file2", 0600);
                ASSERT_EQ(symlink("file2", "/tmp/file-link"), 0);

                EXPECT_EQ(mount_nofollow("tmpfs", "/tmp/dir", "tmpfs", 0, "mode=0700"), 0);
                EXPECT_EQ(path_is_mount_point("/tmp/dir"), 1);
                struct stat st;
                ASSERT_EQ(stat("/tmp/dir", &st), 0);
                // The directory was made with mode 0755, so reading 0700 shows the root of the new
                // tmpfs and proves that the option string was passed on. The mask removes the file
                // type bits.
                EXPECT_EQ(st.st_mode & 07777, 0700U);

                // A directory can't be mounted onto the symlink's own inode; its target stays alone.
                EXPECT_EQ(mount_nofollow("tmpfs", "/tmp/link", "tmpfs", 0, nullptr), -ENOTDIR);
                EXPECT_EQ(umount2("/tmp/dir", 0), 0);
                // Tried again with /tmp/dir unmounted, so that the check after it is conclusive: a
                // mount that had gone through the link would now make /tmp/dir a mount point.
                EXPECT_EQ(mount_nofollow("tmpfs", "/tmp/link", "tmpfs", 0, nullptr), -ENOTDIR);
                EXPECT_EQ(path_is_mount_point("/tmp/dir"), 0);
                // A file bound onto the symlink covers the link, not the file it points to.
                int r = mount_nofollow("/tmp/file", "/tmp/file-link", nullptr, MS_BIND, nullptr);
                // Kernels may accept or refuse a mount on a symlink's inode, so either outcome
                // passes. If it was accepted, the link must be the mount point and file2 must be
                // left uncovered.
                if (r == 0) {
                        EXPECT_EQ(path_is_mount_point("/tmp/file-link"), 1);
                        EXPECT_EQ(path_is_mount_point("/tmp/file2"), 0);
                } else
                        EXPECT_EQ(r, -ENOTDIR);

                EXPECT_EQ(mount_nofollow("tmpfs", "/tmp/missing", "tmpfs", 0, nullptr), -ENOENT);
                // Comes last because it takes /proc away for the rest of the sandbox. The same
                // call on /tmp/dir succeeded earlier, so -ENOSYS is due to the absence of /proc
                // and not to the target.
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
                EXPECT_EQ(mount_nofollow("tmpfs", "/tmp/dir", "tmpfs", 0, nullptr), -ENOSYS);
        }));
}

} // namespace
