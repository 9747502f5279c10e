// cgroups: layout detection, controllers and masks, paths, the cgroup of a process, attribute files,
// extended attributes and members, on layouts built in private mount and cgroup namespaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup-util.h"
#include "fd-util.h"
#include "files.h"
#include "live-child.h"
#include "owned.h"
#include "parse-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "set.h"
#include "temp-dir.h"

namespace {

using vxtest::Poisoned;
using Str = Poisoned<char *, free>;

using vxtest::FakeFile;
using vxtest::Layout;
using vxtest::mount_cgroup2;
using vxtest::with_layout;

// Gives the file a FakeFile is laid over to control what a process's cgroup looks like. Callers
// pass getpid() for themselves and not 0: the tested functions take 0 as the calling process, but
// /proc has no entry of that number.
std::string proc_cgroup(pid_t pid) {
        return "/proc/" + std::to_string(pid) + "/cgroup";
}

// Each row names a layout to build and the answers expected in it. The same calls run in every
// layout, so a difference between two rows comes from the layout alone.
TEST(CGroupLayout, DetectionAndPaths) {
        struct {
                Layout layout;
                // Expected return values, not flags: 1 or 0 once a layout is detected, and a
                // negative errno when detection fails. The last two rows hold -ENOMEDIUM in all
                // five, so each question has to pass the detection error on and not answer "no".
                int unified, all, hybrid, vexmora_unified, memory_unified;
                // The two rows without a layout leave these null, since no path is produced there.
                const char *root, *cpu, *named;
        } cases[] = {
                {Layout::Full, CGROUP_UNIFIED_FULL, 1, 0, 1, 1, "/sys/fs/cgroup", "/sys/fs/cgroup/a/b/cpu.max",
                 "/sys/fs/cgroup/x"},
                {Layout::Hybrid, CGROUP_UNIFIED_HYBRID, 0, 1, 1, 0, "/sys/fs/cgroup/unified",
                 "/sys/fs/cgroup/cpu/a/b/cpu.max", "/sys/fs/cgroup/foo/x"},
                {Layout::HybridOlder, CGROUP_UNIFIED_HYBRID, 0, 0, 1, 0, "/sys/fs/cgroup/vexmora",
                 "/sys/fs/cgroup/cpu/a/b/cpu.max", "/sys/fs/cgroup/foo/x"},
                {Layout::Legacy, CGROUP_UNIFIED_LEGACY, 0, 0, 0, 0, "/sys/fs/cgroup/vexmora",
                 "/sys/fs/cgroup/cpu/a/b/cpu.max", "/sys/fs/cgroup/foo/x"},
                {Layout::TmpfsOnly, -ENOMEDIUM, -ENOMEDIUM, -ENOMEDIUM, -ENOMEDIUM, -ENOMEDIUM},
                {Layout::Nothing, -ENOMEDIUM, -ENOMEDIUM, -ENOMEDIUM, -ENOMEDIUM, -ENOMEDIUM},
        };
        for (const auto &c : cases) {
                with_layout(c.layout, [&] {
                        EXPECT_EQ(cg_unified_cached(false), c.unified);
                        EXPECT_EQ(cg_all_unified(), c.all);
                        EXPECT_EQ(cg_hybrid_unified(), c.hybrid);
                        EXPECT_EQ(cg_unified_controller(VEXMORA_CGROUP_CONTROLLER), c.vexmora_unified);
                        EXPECT_EQ(cg_unified_controller("memory"), c.memory_unified);

                        // Paths that name a controller depend on the layout, so they fail with the
                        // detection's own error: for TmpfsOnly r is -ENOMEDIUM, for Hybrid it is
                        // 0.
                        int r = c.unified < 0 ? c.unified : 0;
                        Str s;
                        EXPECT_TRUE(wrote(cg_get_path(VEXMORA_CGROUP_CONTROLLER, "/", nullptr, s.put()), r, s, c.root));
                        // Doubled and trailing slashes disappear, so "/a//b/" with "cpu.max" ends
                        // in a/b/cpu.max. The controller picks a directory of its own in the
                        // hybrid and legacy rows, giving /sys/fs/cgroup/cpu/a/b/cpu.max, and has
                        // no effect on the path in the full one.
                        EXPECT_TRUE(wrote(cg_get_path("cpu", "/a//b/", "cpu.max", s.put()), r, s, c.cpu));
                        // The "name=" prefix is not part of the directory: the hierarchy is looked
                        // for in /sys/fs/cgroup/foo. In the full layout the path is still built,
                        // as /sys/fs/cgroup/x; only cg_get_path_and_check refuses a named
                        // hierarchy there.
                        EXPECT_TRUE(wrote(cg_get_path("name=foo", "/x", nullptr, s.put()), r, s, c.named));
                        // Without a controller no layout is needed.
                        EXPECT_TRUE(wrote(cg_get_path(nullptr, "/a", "b", s.put()), 0, s, "/a/b"));

                        // Our process, as the kernel shows it: at the root of its namespace in every hierarchy.
                        s.reset();
                        // PID 0 stands for the caller. The call before the reset filled s even
                        // where no layout exists, so without the reset a failing row could not
                        // show that the output was left alone.
                        EXPECT_TRUE(wrote(cg_pid_get_path(nullptr, 0, s.put()), r, s, "/"));
                });
        }
}

// A failed detection is not remembered, neither by the layout cache nor by the answers derived from it.
TEST(CGroupLayout, FailuresAreNotCached) {
        with_layout(Layout::TmpfsOnly, [] {
                // These three calls must come before the mount below. They give a wrongly kept
                // failure the chance to be stored, which the same calls after the mount would then
                // reveal.
                EXPECT_EQ(cg_unified_cached(false), -ENOMEDIUM);
                EXPECT_FALSE(cg_freezer_supported());
                EXPECT_FALSE(cg_kill_supported());

                // Full cgroup2 appears, with the cgroup the probes look at.
                mount_cgroup2("/sys/fs/cgroup");
                vxtest::make_dir("/sys/fs/cgroup/init.scope");
                EXPECT_EQ(cg_unified_cached(false), CGROUP_UNIFIED_FULL);
                // Whether the file exists depends on the running kernel, so the expected value is
                // read from the hierarchy itself. The test holds on kernels with and without the
                // feature.
                EXPECT_EQ(cg_freezer_supported(), vxtest::exists("/sys/fs/cgroup/init.scope/cgroup.freeze"));
                EXPECT_EQ(cg_kill_supported(), vxtest::exists("/sys/fs/cgroup/init.scope/cgroup.kill"));

                // Answers are kept from now on; a flush detects again.
                ASSERT_EQ(umount2("/sys/fs/cgroup", MNT_DETACH), 0);
                // The mount is gone by now, so this answer can only come from what was remembered.
                // The next call passes true, which drops the remembered layout and finds the bare
                // tmpfs again.
                EXPECT_EQ(cg_unified_cached(false), CGROUP_UNIFIED_FULL);
                EXPECT_EQ(cg_unified_cached(true), -ENOMEDIUM);
        });

        // CPU accounting depends on the layout too: an answer given without one is not kept.
        with_layout(Layout::TmpfsOnly, [] {
                // Either value is accepted while no layout is known. What counts is that it does
                // not stick: the same call below has to give CGROUP_MASK_CPUACCT, which is neither
                // of the two.
                CGroupMask without = get_cpu_accounting_mask();
                EXPECT_TRUE(without == 0 || without == CGROUP_MASK_CPU) << without;

                // A directory that is no cgroup2 mount reads as the legacy layout.
                vxtest::make_dir("/sys/fs/cgroup/vexmora");
                EXPECT_EQ(cg_unified_cached(false), CGROUP_UNIFIED_LEGACY);
                EXPECT_EQ(get_cpu_accounting_mask(), CGROUP_MASK_CPUACCT);
                EXPECT_FALSE(cpu_accounting_is_cheap());
        });
}

// Feeds one made-up cgroup file to the lookup in several layouts and checks which line is chosen
// and how its path is cleaned up. After that come paths outside the namespace, a file without the
// needed line, and a real child before and after its end.
TEST(CGroupPaths, OfAProcess) {
        // Each line has the form id:controllers:path and covers one case: two controllers sharing
        // a line, a named hierarchy, a path that leads out of the namespace, and the cgroup2 line
        // with the kernel's " (deleted)" mark, which must not show up in the result.
        const std::string lines = "12:cpu,cpuacct:/c\n"
                                  "5:name=vexmora:/legacy\n"
                                  "3:memory:/../m\n"
                                  "0::/system.slice/x.service (deleted)\n";
        struct {
                Layout layout;
                const char *controller;
                // The failures are kept apart: -EUNATCH for a path that starts with "/..",
                // -ENODATA for a controller that no line lists, -EINVAL for a malformed name, and
                // -ENOMEDIUM when there is no layout to choose a line by.
                int r;
                const char *path;
        } cases[] = {
                {Layout::Hybrid, nullptr, 0, "/system.slice/x.service"},
                {Layout::Hybrid, "cpu", 0, "/c"},
                {Layout::Hybrid, "cpuacct", 0, "/c"},
                {Layout::Hybrid, "memory", -EUNATCH, nullptr},
                {Layout::Hybrid, "pids", -ENODATA, nullptr},
                {Layout::Hybrid, "cpu-x", -EINVAL, nullptr},
                {Layout::Legacy, nullptr, 0, "/legacy"},
                {Layout::Legacy, "name=vexmora", 0, "/legacy"},
                {Layout::Legacy, "cpuacct", 0, "/c"},
                {Layout::Full, nullptr, 0, "/system.slice/x.service"},
                {Layout::Full, "cpu", 0, "/system.slice/x.service"},
                {Layout::TmpfsOnly, nullptr, -ENOMEDIUM, nullptr},
        };
        // The layouts form the outer loop so that each is built once and serves every row that
        // names it. A row for a layout missing from this list would never run, because the filter
        // below would skip it each time.
        for (Layout layout : {Layout::Hybrid, Layout::Legacy, Layout::Full, Layout::TmpfsOnly})
                with_layout(layout, [&] {
                        FakeFile fake(proc_cgroup(getpid()), lines);
                        for (const auto &c : cases) {
                                if (c.layout != layout)
                                        continue;
                                Str s;
                                EXPECT_TRUE(wrote(cg_pid_get_path(c.controller, 0, s.put()), c.r, s, c.path))
                                        << (c.controller ?: "(null)");
                                // The same question with the PID spelled out. Both forms have to
                                // reach the faked file and agree.
                                EXPECT_TRUE(wrote(cg_pid_get_path(c.controller, getpid(), s.put()), c.r, s, c.path))
                                        << (c.controller ?: "(null)");
                        }
                });

        with_layout(Layout::Full, [] {
                // Outside the namespace by any number of levels, or just its parent.
                for (const char *l : {"0::/../x\n", "0::/../../x/y\n", "0::/..\n"}) {
                        FakeFile fake(proc_cgroup(getpid()), l);
                        Str s;
                        EXPECT_TRUE(wrote(cg_pid_get_path(nullptr, 0, s.put()), -EUNATCH, s, nullptr)) << l;
                }
                // No line for cgroup2 at all.
                {
                        // Only a v1 line is present, while the full layout looks for the "0::"
                        // one. That is -ENODATA, distinct from the -EUNATCH of a line whose path
                        // is out of reach.
                        FakeFile fake(proc_cgroup(getpid()), "1:cpu:/c\n");
                        Str s;
                        EXPECT_TRUE(wrote(cg_pid_get_path(nullptr, 0, s.put()), -ENODATA, s, nullptr));
                }

                // A real process in a real cgroup, then gone.
                vxtest::make_dir("/sys/fs/cgroup/leaf");
                // Declared outside the block because the PID is used after the child has ended
                // with it.
                pid_t gone;
                {
                        vxtest::LiveChild child;
                        // Writing a PID to cgroup.procs moves that process, so from here on the
                        // kernel itself reports /leaf for the child.
                        vxtest::write_file("/sys/fs/cgroup/leaf/cgroup.procs", std::to_string(child.pid()));
                        Str s;
                        EXPECT_TRUE(wrote(cg_pid_get_path(nullptr, child.pid(), s.put()), 0, s, "/leaf"));

                        // The lookup by reference must agree with the one by PID. The reference
                        // holds resources of its own and is released with pidref_done() before it
                        // goes out of scope.
                        PidRef ref = PIDREF_NULL;
                        ASSERT_EQ(pidref_set_pid(&ref, child.pid()), 0);
                        EXPECT_TRUE(wrote(cg_pidref_get_path(nullptr, &ref, s.put()), 0, s, "/leaf"));
                        pidref_done(&ref);
                        gone = child.pid();
                }
                Str s;
                // -ESRCH needs the child to be reaped and not merely dead, since a zombie keeps
                // its /proc entry. The end of the block above has to have done both.
                EXPECT_TRUE(wrote(cg_pid_get_path(nullptr, gone, s.put()), -ESRCH, s, nullptr));
                // A reference that names no process, and no reference at all, are reported like a
                // process that is gone and do not fall back to the caller as PID 0 does.
                PidRef unset = PIDREF_NULL;
                EXPECT_TRUE(wrote(cg_pidref_get_path(nullptr, &unset, s.put()), -ESRCH, s, nullptr));
                EXPECT_TRUE(wrote(cg_pidref_get_path(nullptr, nullptr, s.put()), -ESRCH, s, nullptr));
        });
}

// The root of the system's tree is PID 1's cgroup without its last component, if that component is
// one of a few known names. The second half uses that root to shorten the caller's own path.
TEST(CGroupPaths, RootOfTheSystemsTree) {
        struct {
                // A suffix counts only as a whole component: "/a/system" gives "/a", but
                // "/a/xsystem" stays as it is. "/init.scope" leaves an empty string, while a bare
                // "/" is kept, so callers have to cope with both spellings of the top.
                const char *pid1, *root;
        } cases[] = {
                {"0::/init.scope\n", ""},
                {"0::/\n", "/"},
                {"0::/a/b/init.scope\n", "/a/b"},
                {"0::/a/system.slice\n", "/a"},
                {"0::/a/system\n", "/a"},
                {"0::/a/system.slice/init.scope\n", "/a/system.slice"}, // only one suffix goes
                {"0::/a/xsystem\n", "/a/xsystem"},
        };
        with_layout(Layout::Full, [&] {
                for (const auto &c : cases) {
                        // PID 1's file is covered for the length of one iteration, so each row
                        // sees only its own contents.
                        FakeFile fake(proc_cgroup(1), c.pid1);
                        Str s;
                        EXPECT_TRUE(wrote(cg_get_root_path(s.put()), 0, s, c.root)) << c.pid1;
                }

                // Our own cgroup, relative to that root or to another one.
                FakeFile pid1(proc_cgroup(1), "0::/a/init.scope\n");
                struct {
                        // With PID 1 in /a/init.scope the root is /a. "/a/b/c.service" therefore
                        // becomes "/b/c.service" below it and stays whole below "/other", which is
                        // no prefix of it. The path containing ".." is returned unshortened even
                        // though it starts with "/a".
                        const char *self, *below_root, *below_other;
                } shifts[] = {
                        {"0::/a/b/c.service\n", "/b/c.service", "/a/b/c.service"},
                        {"0::/other/c.service\n", "/other/c.service", "/c.service"},
                        {"0::/a/../b\n", "/a/../b", "/a/../b"},
                };
                for (const auto &c : shifts) {
                        FakeFile fake(proc_cgroup(getpid()), c.self);
                        Str s;
                        // A null root means the one derived from PID 1; a given root, as in the
                        // next call, takes its place.
                        EXPECT_TRUE(wrote(cg_pid_get_path_shifted(0, nullptr, s.put()), 0, s, c.below_root)) << c.self;
                        EXPECT_TRUE(wrote(cg_pid_get_path_shifted(0, "/other", s.put()), 0, s, c.below_other))
                                << c.self;
                }

                // Without a line for our hierarchy there is no root.
                FakeFile none(proc_cgroup(1), "1:cpu:/\n");
                // The fake just made covers the earlier one for PID 1, which is still in scope. It
                // has a v1 line only, and the full layout needs the "0::" one.
                Str s;
                EXPECT_TRUE(wrote(cg_get_root_path(s.put()), -ENODATA, s, nullptr));
        });
}

// Cutting a root off a path works on the strings alone, so no layout is built here.
TEST(CGroupPaths, ShiftingBelowARoot) {
        struct {
                // The root must match whole components: "/user.slice" is no parent of
                // "/user.slicex/y". Doubled slashes count as one, so "/a//b/c" below "/a/b" gives
                // "/c". A path with ".." is not cut, and an empty root cuts nothing.
                const char *cgroup, *root, *shifted;
        } cases[] = {
                {"/user.slice/x", "/user.slice", "/x"},
                {"/user.slice/x", "/other", "/user.slice/x"},
                {"/user.slicex/y", "/user.slice", "/user.slicex/y"},
                {"/a//b/c", "/a/b", "/c"},
                {"/a/../b", "/a", "/a/../b"},
                {"/x", "", "/x"},
        };
        for (const auto &c : cases) {
                // The result is borrowed from the first argument. It must not be freed and is
                // valid only as long as that string is.
                const char *shifted = nullptr;
                ASSERT_EQ(cg_shift_path(c.cgroup, c.root, &shifted), 0);
                EXPECT_STREQ(shifted, c.shifted) << c.cgroup << " below " << c.root;
                // Never a copy: inside the argument.
                EXPECT_TRUE(shifted >= c.cgroup && shifted < c.cgroup + strlen(c.cgroup)) << c.cgroup;
        }
}

// Follows the checks from a missing controller directory to an existing one, then to a root that
// processes can be moved to. The full layout comes second, where named hierarchies are refused and
// user input is turned into a file system path.
TEST(CGroupPaths, CheckedPathsAndMangling) {
        with_layout(Layout::Hybrid, [] {
                Str s;
                EXPECT_TRUE(wrote(cg_get_path_and_check("cpu", "/a", nullptr, s.put()), -ENOENT, s, nullptr));
                // A null root asks only whether the controller's hierarchy is there. Creating its
                // directory on the next line is enough to change the answer to 0.
                EXPECT_EQ(controller_is_v1_accessible(nullptr, "cpu"), -ENOENT);
                vxtest::make_dir("/sys/fs/cgroup/cpu");
                EXPECT_EQ(controller_is_v1_accessible(nullptr, "cpu"), 0);
                // The check covers the controller's directory and not the cgroup: /a was never
                // created below cpu, yet the path is returned. The same holds for the cgroup.procs
                // path below, whose /a does not exist either.
                EXPECT_TRUE(wrote(cg_get_path_and_check("cpu", "/a", nullptr, s.put()), 0, s, "/sys/fs/cgroup/cpu/a"));
                s.reset();
                EXPECT_TRUE(wrote(cg_get_path_and_check("name=foo", "/a", nullptr, s.put()), -ENOENT, s, nullptr));
                EXPECT_TRUE(wrote(cg_get_path_and_check(VEXMORA_CGROUP_CONTROLLER, "/a", "cgroup.procs", s.put()), 0, s,
                                  "/sys/fs/cgroup/unified/a/cgroup.procs"));
                s.reset();
                EXPECT_TRUE(wrote(cg_get_path_and_check("cpu-x", "/a", nullptr, s.put()), -EINVAL, s, nullptr));

                // With a root, the question is whether processes may be moved there.
                EXPECT_EQ(controller_is_v1_accessible("/r", "cpu"), -ENOENT);
                // The v1 directories here are plain ones made by the test, so no kernel puts a
                // cgroup.procs file into them. It has to be written by hand before the root counts
                // as accessible.
                vxtest::make_dirs("/sys/fs/cgroup/cpu/r");
                vxtest::write_file("/sys/fs/cgroup/cpu/r/cgroup.procs", "");
                EXPECT_EQ(controller_is_v1_accessible("/r", "cpu"), 0);
        });

        with_layout(Layout::Full, [] {
                Str s;
                // cg_get_path would build a path for this name in the full layout. The checked
                // form refuses instead, since a full cgroup2 layout has no named hierarchies.
                EXPECT_TRUE(wrote(cg_get_path_and_check("name=foo", "/a", nullptr, s.put()), -EOPNOTSUPP, s, nullptr));
                EXPECT_TRUE(wrote(cg_get_path_and_check("cpu", "/a", nullptr, s.put()), 0, s, "/sys/fs/cgroup/a"));

                // Three kinds of input are told apart: a path below /sys/fs/cgroup, which is
                // cleaned up, a cgroup path, which gets that prefix, and a controller with or
                // without a path. "cpu:/a" gives /sys/fs/cgroup/a because the controller has no
                // directory of its own in this layout.
                struct {
                        const char *in;
                        int r;
                        const char *out;
                } mangle[] = {
                        {"/sys/fs/cgroup//a/./b/", 0, "/sys/fs/cgroup/a/b"},
                        {"/sys/fs/cgroup", 0, "/sys/fs/cgroup"},
                        {"/a/b", 0, "/sys/fs/cgroup/a/b"},
                        {"cpu:/a", 0, "/sys/fs/cgroup/a"},
                        {"cpu", 0, "/sys/fs/cgroup"},
                        {VEXMORA_CGROUP_CONTROLLER ":", 0, "/sys/fs/cgroup"},
                        // A way out of /sys/fs/cgroup is no file-system path below it, nor a valid specification.
                        {"/sys/fs/cgroup/../../etc", -EINVAL, nullptr},
                        {"cpu:a", -EINVAL, nullptr},
                        {"cpu-x:/a", -EINVAL, nullptr},
                };
                for (const auto &c : mangle) {
                        Str m;
                        EXPECT_TRUE(wrote(cg_mangle_path(c.in, m.put()), c.r, m, c.out)) << c.in;
                }
        });
}

TEST(CGroupPaths, ControllerNames) {
        // The limit is 255 characters, and "name=" is not counted: the prefix plus 255 letters
        // passes, and one letter more fails with or without the prefix.
        std::string longest(255, 'a');
        // "_vexmora" is accepted although other names with a leading underscore, such as "_foo"
        // and "_vexmorax", are refused below. Capitals and digits are fine.
        for (std::string n : {std::string("_vexmora"), std::string("cpu"), std::string("name=foo_1"),
                              std::string("name=Foo9"), longest, "name=" + longest})
                EXPECT_TRUE(cg_controller_is_valid(n.c_str())) << n;
        // A prefix with nothing behind it is as invalid as an empty name, and the rule against a
        // leading underscore also applies after "name=".
        for (std::string n : {std::string(""), std::string("name="), std::string("_foo"), std::string("name=_foo"),
                              std::string("cpu-set"), std::string("a b"), std::string("cpu:"), std::string("_vexmorax"),
                              longest + "a", "name=" + longest + "a"})
                EXPECT_FALSE(cg_controller_is_valid(n.c_str())) << n;
        EXPECT_FALSE(cg_controller_is_valid(nullptr));
}

// Escaping puts one underscore before a name that could be taken for a kernel file or that already
// begins with an underscore. Unescaping removes one again, so the pair must give back the first
// name.
TEST(CGroupPaths, Escaping) {
        // At 255 characters this name is as long as the row of plain letters, which passes. It
        // begins with an underscore and so needs another, and the 256 characters that would make
        // are refused with -EINVAL.
        std::string long_underscore = "_" + std::string(254, 'a');
        struct {
                std::string name;
                int r;
                // Null means that the name comes back unchanged. A controller name matters only
                // when a dot follows: "cpu.service" gains an underscore, while "cpu",
                // "cpux.service" and "cpu-x.slice" do not. "tasks" is escaped as a whole name, but
                // "tasks2" is not.
                const char *escaped;
        } cases[] = {
                {"foo.service", 0, "foo.service"},
                {"cpu.service", 0, "_cpu.service"},
                {"cpuset.slice", 0, "_cpuset.slice"},
                {"cpux.service", 0, "cpux.service"},
                {"cpu-x.slice", 0, "cpu-x.slice"},
                {"cpu", 0, "cpu"},
                {"bpf-firewall.x", 0, "_bpf-firewall.x"},
                {"bpf-restrict-network-interfaces.y", 0, "_bpf-restrict-network-interfaces.y"},
                {"tasks", 0, "_tasks"},
                {"tasks2", 0, "tasks2"},
                {"release_agent", 0, "_release_agent"},
                {"notify_on_release", 0, "_notify_on_release"},
                {"cgroup.procs", 0, "_cgroup.procs"},
                {"cgroupx", 0, "cgroupx"},
                {"_foo", 0, "__foo"},
                {".hidden", 0, "_.hidden"},
                {"..", 0, "_.."},
                {std::string(255, 'a'), 0, nullptr},
                {long_underscore, -EINVAL, nullptr},
                {"a/b", -EINVAL, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                Str s;
                const char *want = c.escaped ?: c.name.c_str();
                EXPECT_TRUE(wrote(cg_escape(c.name.c_str(), s.put()), c.r, s, want));
                // The predicate has to say yes for names that cannot be escaped as well. "a/b" has
                // r < 0 and counts, "cpu.service" counts because its result differs, and
                // "foo.service" does not.
                EXPECT_EQ(cg_needs_escape(c.name.c_str()), c.r < 0 || strcmp(want, c.name.c_str()) != 0);
                if (c.r == 0) {
                        // Only one underscore comes off: "_foo" was written as "__foo" and must
                        // return as "_foo", not as "foo".
                        EXPECT_STREQ(cg_unescape(s.get()), c.name.c_str());
                }
        }
        const char *plain = "foo";
        // This compares addresses and not text. Unescaping returns a pointer into its argument,
        // here the argument itself, so the result must not be freed separately.
        EXPECT_EQ(cg_unescape(plain), plain);
}

// A specification is a path, a controller, or both joined by a colon. Each row is split three
// times, for both parts and for each part alone.
TEST(CGroupPaths, Specifications) {
        struct {
                const char *spec;
                int r;
                // Null in a row with r of 0 means that the part is absent from the text: "cpu:"
                // has no path and "/" no controller. The first colon ends the controller, so
                // "cpu:/a:b" keeps the second one in its path "/a:b".
                const char *controller, *path;
        } cases[] = {
                {"/a/b/", 0, nullptr, "/a/b"},
                {"/", 0, nullptr, "/"},
                {"cpu:/a/b", 0, "cpu", "/a/b"},
                {"name=foo:/x", 0, "name=foo", "/x"},
                {"cpu:", 0, "cpu", nullptr},
                {"cpu", 0, "cpu", nullptr},
                {"cpu:/a:b", 0, "cpu", "/a:b"},
                {"cpu:foo", -EINVAL, nullptr, nullptr},
                {"/a/../b", -EINVAL, nullptr, nullptr},
                {"/a//b", -EINVAL, nullptr, nullptr},
                {"cpu:/a/../b", -EINVAL, nullptr, nullptr},
                {"cpu-x:/a", -EINVAL, nullptr, nullptr},
                {":/a", -EINVAL, nullptr, nullptr},
                {"cpu-x", -EINVAL, nullptr, nullptr},
                {"", -EINVAL, nullptr, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.spec);
                Str controller, path;
                // A trailing slash is dropped, so "/a/b/" gives "/a/b", but a doubled slash inside
                // the path is refused with -EINVAL. The mangling test above is laxer only for
                // paths written below /sys/fs/cgroup.
                int r = cg_split_spec(c.spec, controller.put(), path.put());
                EXPECT_TRUE(wrote(r, c.r, controller, c.controller));
                EXPECT_TRUE(wrote(r, c.r, path, c.path));

                // Asking for one part copies only that one.
                Str only;
                // Either output may be null, and the whole text is still checked: "cpu:foo" fails
                // with -EINVAL even when only its valid controller part is wanted.
                EXPECT_TRUE(wrote(cg_split_spec(c.spec, nullptr, only.put()), c.r, only, c.path));
                EXPECT_TRUE(wrote(cg_split_spec(c.spec, only.put(), nullptr), c.r, only, c.controller));
        }
}

// A dash in a slice name separates a parent from its child, so "a-b-c.slice" lies in
// a.slice/a-b.slice/a-b-c.slice. The root slice "-.slice" is the empty path.
TEST(CGroupPaths, Slices) {
        struct {
                const char *slice;
                int r;
                // Each component is escaped by itself: "cpu-x.slice" gives
                // "_cpu.slice/cpu-x.slice", since only "cpu.slice" has a controller name right
                // before the dot. A leading, doubled or trailing dash would name an empty
                // component and is refused, as are templates, instances and other unit types.
                const char *path;
        } cases[] = {
                {"-.slice", 0, ""},
                {"foo.slice", 0, "foo.slice"},
                {"a-b-c.slice", 0, "a.slice/a-b.slice/a-b-c.slice"},
                {"cpu-x.slice", 0, "_cpu.slice/cpu-x.slice"},
                {"cpu.slice", 0, "_cpu.slice"},
                {"-a.slice", -EINVAL, nullptr},
                {"a--b.slice", -EINVAL, nullptr},
                {"a-.slice", -EINVAL, nullptr},
                {"a.service", -EINVAL, nullptr},
                {"a@b.slice", -EINVAL, nullptr},
                {"a@.slice", -EINVAL, nullptr},
                {"a b.slice", -EINVAL, nullptr},
                {"", -EINVAL, nullptr},
        };
        for (const auto &c : cases) {
                Str s;
                EXPECT_TRUE(wrote(cg_slice_to_path(c.slice, s.put()), c.r, s, c.path)) << c.slice;
        }
}

// One path is put to every parser. They have to agree on where the leading slices end, which
// component is the unit, and where the user's own part begins.
TEST(CGroupPaths, UnitsSessionsSlicesAndOwners) {
        const char *x = nullptr; // -ENXIO
        struct {
                const char *path, *unit, *user_unit, *session, *slice, *user_slice;
                long owner; // -1: -ENXIO
        } cases[] = {
                {"/system.slice/foo.service/control", "foo.service", x, x, "system.slice", x, -1},
                {"/user.slice/user-1000.slice/session-4.scope", "session-4.scope", x, "4", "user-1000.slice", "-.slice",
                 1000},
                {"/user.slice/user-1000.slice/user@1000.service/app.slice/bar.service", "user@1000.service",
                 "bar.service", x, "user-1000.slice", "app.slice", 1000},
                {"/user.slice/user-0.slice/user@0.service/x.service", "user@0.service", "x.service", x, "user-0.slice",
                 "-.slice", 0},
                // Only a uid makes a user manager.
                {"/user.slice/user-1.slice/user@x.service/y.service", "user@x.service", x, x, "user-1.slice", x, 1},
                {"//user.slice//user-7.slice//user@7.service//a.service", "user@7.service", "a.service", x,
                 "user-7.slice", "-.slice", 7},
                {"/", x, x, x, "-.slice", x, -1},
                {"", x, x, x, "-.slice", x, -1},
                {"/foo.slice", x, x, x, "foo.slice", x, -1},
                {"/_cpu.service", "cpu.service", x, x, "-.slice", x, -1},
                {"/system.slice/getty@.service", x, x, x, "system.slice", x, -1},
                {"/system.slice/getty@tty1.service", "getty@tty1.service", x, x, "system.slice", x, -1},
                {"/user.slice/user-65535.slice/session-c1.scope", "session-c1.scope", x, "c1", "user-65535.slice",
                 "-.slice", -1},
                {"/user.slice/user-01.slice/session-a-b.scope", "session-a-b.scope", x, x, "user-01.slice", x, -1},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.path);
                struct {
                        // The five getters share one signature, which lets a single loop check
                        // them. Each gets a fresh output, so a value left by one cannot hide a
                        // missing write by the next.
                        int (*get)(const char *, char **);
                        const char *want;
                } getters[] = {
                        {cg_path_get_unit, c.unit},
                        {cg_path_get_user_unit, c.user_unit},
                        {cg_path_get_session, c.session},
                        {cg_path_get_slice, c.slice},
                        {cg_path_get_user_slice, c.user_slice},
                };
                for (const auto &g : getters) {
                        Str s;
                        EXPECT_TRUE(wrote(g.get(c.path, s.put()), g.want ? 0 : -ENXIO, s, g.want));
                }
                // The output may be null, which turns the call into a question whether the path
                // belongs to a session.
                EXPECT_EQ(cg_path_get_session(c.path, nullptr), c.session ? 0 : -ENXIO);
                // Starts out marked, so the failure branch can tell that the function did not
                // store anything, and the success branch cannot pass on a leftover 0. That matters
                // for user-0.slice, whose owner is 0.
                Poisoned<uid_t> uid;
                int r = cg_path_get_owner_uid(c.path, uid.put());
                if (c.owner < 0) {
                        EXPECT_EQ(r, -ENXIO);
                        EXPECT_TRUE(uid.untouched());
                } else {
                        EXPECT_EQ(r, 0);
                        EXPECT_EQ(uid.get(), static_cast<uid_t>(c.owner));
                }
        }

        Str s;
        // The ".." is neither skipped nor resolved: the answer is an error and not a.slice or
        // b.slice.
        EXPECT_TRUE(wrote(cg_path_get_slice("/a.slice/../b.slice", s.put()), -EINVAL, s, nullptr));
        EXPECT_TRUE(session_id_valid("c1"));
        EXPECT_FALSE(session_id_valid(""));
        EXPECT_FALSE(session_id_valid("a-b"));
        EXPECT_FALSE(session_id_valid(nullptr));
}

TEST(CGroupPaths, UnitPathsAndMachines) {
        struct {
                const char *path;
                int r;
                // The path is cut right after the unit and otherwise kept as written.
                // "_cpu.service" keeps its underscore here, while cg_path_get_unit removes it, and
                // "system.slice//foo.service//sub" keeps the doubled slash before the unit.
                const char *unit_path;
        } cases[] = {
                {"/system.slice/foo.service/sub/x", 0, "/system.slice/foo.service"},
                {"system.slice//foo.service//sub", 0, "system.slice//foo.service"},
                {"/_cpu.service/x", 0, "/_cpu.service"},
                {"/system.slice/getty@tty1.service", 0, "/system.slice/getty@tty1.service"},
                {"/system.slice/getty@.service/x", -ENXIO, nullptr},
                {"/a.slice/b.slice", -ENXIO, nullptr},
                {"/", -ENXIO, nullptr},
        };
        for (const auto &c : cases) {
                Str s;
                EXPECT_TRUE(wrote(cg_path_get_unit_path(c.path, s.put()), c.r, s, c.unit_path)) << c.path;
        }

        // Machine names come from the /run tree and not from the cgroup path alone, so this part
        // needs a sandbox where that tree can be filled.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::make_dirs("/run/vexmora/machines");
                // The link is named after the unit and its target text is the machine's name. No
                // file "box" exists, so the lookup has to read the link and must not follow it.
                ASSERT_EQ(symlink("box", "/run/vexmora/machines/unit:machine-box.scope"), 0);
                Str s;
                EXPECT_TRUE(wrote(cg_path_get_machine_name("/machine.slice/machine-box.scope/payload", s.put()), 0, s,
                                  "box"));
                s.reset();
                // A unit without a link gives -ENOENT, a path without any unit -ENXIO. The process
                // form in the next test keeps the first of these apart too.
                EXPECT_TRUE(wrote(cg_path_get_machine_name("/system.slice/foo.service", s.put()), -ENOENT, s, nullptr));
                EXPECT_TRUE(wrote(cg_path_get_machine_name("/machine.slice", s.put()), -ENXIO, s, nullptr));
        });
}

// The process forms read the cgroup below the system's root, which PID 1's cgroup gives.
TEST(CGroupPaths, UnitsOfAProcess) {
        const char *x = nullptr; // -ENXIO
        struct {
                // In the second row PID 1's file makes /outer.slice/user-5.slice the root. What is
                // left of the caller's path is /user.slice/user-7.slice/session-c2.scope, so the
                // owner is 7, and not 5 from the part above the root.
                const char *pid1, *self, *unit, *user_unit, *session, *slice, *user_slice, *machine;
                long owner; // -1: -ENXIO
        } cases[] = {
                {"0::/init.scope\n", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/bar.service\n",
                 "user@1000.service", "bar.service", x, "user-1000.slice", "app.slice", x, 1000},
                // Below a root of its own: the components above it do not count.
                {"0::/outer.slice/user-5.slice/init.scope\n",
                 "0::/outer.slice/user-5.slice/user.slice/user-7.slice/session-c2.scope\n", "session-c2.scope", x, "c2",
                 "user-7.slice", "-.slice", x, 7},
                {"0::/init.scope\n", "0::/machine.slice/machine-box.scope\n", "machine-box.scope", x, x,
                 "machine.slice", x, "box", -1},
        };
        with_layout(Layout::Full, [&] {
                vxtest::make_dirs("/run/vexmora/machines");
                // Made once for all rows: only the row whose unit is machine-box.scope has a link
                // to find, and the others must report -ENOENT.
                ASSERT_EQ(symlink("box", "/run/vexmora/machines/unit:machine-box.scope"), 0);
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.self);
                        // Both files have to be covered at the same time, since the caller's path
                        // is first shortened by the root that PID 1's path gives.
                        FakeFile pid1(proc_cgroup(1), c.pid1);
                        FakeFile self(proc_cgroup(getpid()), c.self);
                        struct {
                                int (*get)(pid_t, char **);
                                const char *want;
                                // The error expected where the row has no value. It differs for
                                // the machine name, because these rows do have a unit and only its
                                // link is missing.
                                int missing;
                        } getters[] = {
                                {cg_pid_get_unit, c.unit, -ENXIO},
                                {cg_pid_get_user_unit, c.user_unit, -ENXIO},
                                {cg_pid_get_session, c.session, -ENXIO},
                                {cg_pid_get_slice, c.slice, -ENXIO},
                                {cg_pid_get_user_slice, c.user_slice, -ENXIO},
                                {cg_pid_get_machine_name, c.machine, -ENOENT},
                        };
                        for (const auto &g : getters) {
                                Str s;
                                EXPECT_TRUE(wrote(g.get(0, s.put()), g.want ? 0 : g.missing, s, g.want));
                                EXPECT_TRUE(wrote(g.get(getpid(), s.put()), g.want ? 0 : g.missing, s, g.want));
                        }
                        // A null output is allowed for the session and for the owner, so callers
                        // can test for either without taking the value.
                        EXPECT_EQ(cg_pid_get_session(0, nullptr), c.session ? 0 : -ENXIO);
                        EXPECT_EQ(cg_pid_get_owner_uid(0, nullptr), c.owner < 0 ? -ENXIO : 0);
                        Poisoned<uid_t> uid;
                        if (c.owner >= 0) {
                                EXPECT_EQ(cg_pid_get_owner_uid(0, uid.put()), 0);
                                EXPECT_EQ(uid.get(), static_cast<uid_t>(c.owner));
                        }

                        PidRef self_ref = PIDREF_NULL;
                        // Setting a reference from PID 0 makes it name the caller, so it reads the
                        // faked file like the plain calls above.
                        ASSERT_EQ(pidref_set_pid(&self_ref, 0), 0);
                        Str s;
                        EXPECT_TRUE(wrote(cg_pidref_get_unit(&self_ref, s.put()), 0, s, c.unit));
                        pidref_done(&self_ref);
                }

                // A process that is gone, by PID and by reference, and an unset reference.
                pid_t gone;
                PidRef stale = PIDREF_NULL;
                {
                        vxtest::LiveChild child;
                        gone = child.pid();
                        // Taken while the child is alive and used after its end, so it is a real
                        // reference that has gone stale. That case must give -ESRCH just like the
                        // bare PID and the unset reference.
                        ASSERT_EQ(pidref_set_pid(&stale, gone), 0);
                }
                Str s;
                EXPECT_TRUE(wrote(cg_pid_get_unit(gone, s.put()), -ESRCH, s, nullptr));
                EXPECT_TRUE(wrote(cg_pidref_get_unit(&stale, s.put()), -ESRCH, s, nullptr));
                pidref_done(&stale);
                PidRef unset = PIDREF_NULL;
                EXPECT_TRUE(wrote(cg_pidref_get_unit(&unset, s.put()), -ESRCH, s, nullptr));
                EXPECT_TRUE(wrote(cg_pidref_get_unit(nullptr, s.put()), -ESRCH, s, nullptr));
        });
}

TEST(CGroupControllers, NamesAndMasks) {
        // The order is that of the enum, because the loop below uses the index as the controller's
        // number. A new controller has to go into the same place here.
        const char *names[] = {"cpu",
                               "cpuacct",
                               "cpuset",
                               "io",
                               "blkio",
                               "memory",
                               "devices",
                               "pids",
                               "bpf-firewall",
                               "bpf-devices",
                               "bpf-foreign",
                               "bpf-socket-bind",
                               "bpf-restrict-network-interfaces"};
        // Stops the build when a controller is added to the enum but not to this list.
        static_assert(std::size(names) == _CGROUP_CONTROLLER_MAX);
        for (int c = 0; c < _CGROUP_CONTROLLER_MAX; c++) {
                EXPECT_STREQ(cgroup_controller_to_string(static_cast<CGroupController>(c)), names[c]);
                EXPECT_EQ(cgroup_controller_from_string(names[c]), c);
        }
        EXPECT_EQ(cgroup_controller_to_string(_CGROUP_CONTROLLER_MAX), nullptr);
        EXPECT_EQ(cgroup_controller_from_string("CPU"), -EINVAL);
        // With one bit per controller in the order of the list above, 0xF3 is cpu, cpuacct, blkio,
        // memory, devices and pids, and 0xAD is cpu, cpuset, io, memory and pids. 0x1FFF has the
        // bits of the 13 names set.
        EXPECT_EQ(CGROUP_MASK_V1, 0xF3u);
        EXPECT_EQ(CGROUP_MASK_V2, 0xADu);
        EXPECT_EQ(_CGROUP_MASK_ALL, 0x1FFFu);

        const char *io[] = {"IOReadBandwidthMax", "IOWriteBandwidthMax", "IOReadIOPSMax", "IOWriteIOPSMax"};
        for (int t = 0; t < _CGROUP_IO_LIMIT_TYPE_MAX; t++) {
                EXPECT_STREQ(cgroup_io_limit_type_to_string(static_cast<CGroupIOLimitType>(t)), io[t]);
                EXPECT_EQ(cgroup_io_limit_type_from_string(io[t]), t);
                EXPECT_EQ(cgroup_io_limit_defaults[t], UINT64_MAX);
        }
        EXPECT_EQ(managed_oom_mode_from_string("kill"), MANAGED_OOM_KILL);
        EXPECT_STREQ(managed_oom_mode_to_string(MANAGED_OOM_AUTO), "auto");
        EXPECT_EQ(managed_oom_mode_to_string(_MANAGED_OOM_MODE_MAX), nullptr);
        EXPECT_EQ(managed_oom_preference_from_string("omit"), MANAGED_OOM_PREFERENCE_OMIT);
        EXPECT_EQ(managed_oom_preference_from_string("Avoid"), -EINVAL);
        EXPECT_STREQ(managed_oom_preference_to_string(MANAGED_OOM_PREFERENCE_NONE), "none");

        struct {
                unsigned mask;
                const char *text;
        } to[] = {
                {CGROUP_MASK_CPU | CGROUP_MASK_MEMORY | CGROUP_MASK_BPF_FIREWALL, "cpu memory bpf-firewall"},
                {CGROUP_MASK_BPF_RESTRICT_NETWORK_INTERFACES, "bpf-restrict-network-interfaces"},
                {_CGROUP_MASK_ALL, "cpu cpuacct cpuset io blkio memory devices pids bpf-firewall bpf-devices "
                                   "bpf-foreign bpf-socket-bind bpf-restrict-network-interfaces"},
                {0, nullptr},
        };
        for (const auto &c : to) {
                Str s;
                EXPECT_TRUE(wrote(cg_mask_to_string(CGroupMask(c.mask), s.put()), 0, s, c.text)) << c.mask;
                // The empty mask is written as a null string and not as "", so there is no text to
                // parse back.
                if (!c.text)
                        continue;
                CGroupMask back;
                ASSERT_EQ(cg_mask_from_string(c.text, &back), 0);
                EXPECT_EQ(back, c.mask);
        }

        // Parsing is lenient: "foo" is passed over without an error, and words may be separated by
        // spaces, tabs or newlines. Case matters, so "CPU Memory" holds only unknown words and
        // succeeds with an empty mask.
        struct {
                const char *text;
                int r;
                unsigned mask;
        } from[] = {
                {"  memory foo cpu ", 0, CGROUP_MASK_CPU | CGROUP_MASK_MEMORY},
                {"cpu\tpids\nio", 0, CGROUP_MASK_CPU | CGROUP_MASK_PIDS | CGROUP_MASK_IO},
                {"", 0, 0},
                {"CPU Memory", 0, 0},
        };
        for (const auto &c : from) {
                Poisoned<CGroupMask> m;
                EXPECT_EQ(cg_mask_from_string(c.text, m.put()), c.r) << c.text;
                EXPECT_TRUE(m.after(c.r, CGroupMask(c.mask))) << c.text;
        }
}

// How the supported set is found depends on the layout: from cgroup.controllers of the given root
// in the full one, and by looking for usable controller directories in the legacy one.
TEST(CGroupControllers, SupportedBelowARoot) {
        with_layout(Layout::Full, [] {
                vxtest::make_dir("/sys/fs/cgroup/leaf");
                // What the kernel offers here depends on the machine: read through a file of our own.
                FakeFile fake("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n");
                Poisoned<CGroupMask> m;
                EXPECT_EQ(cg_mask_supported_subtree("/", m.put()), 0);
                // Three names in the file, hugetlb, rdma and misc, have no counterpart in the enum
                // and drop out. The other five make up the mask.
                EXPECT_TRUE(m.after(0, CGROUP_MASK_CPU | CGROUP_MASK_CPUSET | CGROUP_MASK_IO | CGROUP_MASK_MEMORY |
                                               CGROUP_MASK_PIDS));

                // Our scratch cgroup hands no controller down.
                EXPECT_EQ(cg_mask_supported_subtree("/leaf", m.put()), 0);
                EXPECT_TRUE(m.after(0, CGroupMask(0)));

                // The earlier calls stored a mask, so the mark is put back before checking that a
                // failing call stores nothing.
                m.reset();
                EXPECT_EQ(cg_mask_supported_subtree("/missing", m.put()), -ENOENT);
                EXPECT_TRUE(m.untouched());
        });

        with_layout(Layout::Legacy, [] {
                // v1 controllers whose hierarchy lets us move processes to the root; cpuset is no v1 controller of
                // ours.
                for (const char *c : {"cpu", "memory", "cpuset"}) {
                        vxtest::make_dirs(std::string("/sys/fs/cgroup/") + c + "/r");
                        vxtest::write_file(std::string("/sys/fs/cgroup/") + c + "/r/cgroup.procs", "");
                }
                // pids has a directory but no r/cgroup.procs in it, so it is left out. cpuset has
                // the file and is left out as well, which leaves cpu and memory of the four
                // directories.
                vxtest::make_dirs("/sys/fs/cgroup/pids");
                Poisoned<CGroupMask> m;
                EXPECT_EQ(cg_mask_supported_subtree("/r", m.put()), 0);
                EXPECT_TRUE(m.after(0, CGROUP_MASK_CPU | CGROUP_MASK_MEMORY));
        });

        with_layout(Layout::TmpfsOnly, [] {
                Poisoned<CGroupMask> m;
                EXPECT_EQ(cg_mask_supported_subtree("/", m.put()), -ENOMEDIUM);
                EXPECT_TRUE(m.untouched());
        });
}

TEST(CGroupControllers, KernelList) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        struct {
                const char *contents;
                int r;
                // A line counts when its last field is 1: memory has 0 there and is dropped, while
                // hugetlb counts in spite of its hierarchy number 0. A line with a field too few
                // or too many, an invalid name or a number that does not parse makes the whole
                // read fail with -EBADMSG.
                std::vector<const char *> enabled;
        } cases[] = {
                {"#subsys_name\thierarchy\tnum_cgroups\tenabled\n"
                 "cpuset\t3\t1\t1\n"
                 "cpu\t1\t12\t1\n"
                 "memory\t4\t10\t0\n"
                 "hugetlb\t0\t1\t1\n",
                 0,
                 {"cpuset", "cpu", "hugetlb"}},
                {"#subsys_name\thierarchy\tnum_cgroups\tenabled\n", 0, {}},
                {"#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpu\t1\t1\n", -EBADMSG, {}},
                {"#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpu\t1\t1\t1\t1\n", -EBADMSG, {}},
                {"#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpu-set\t1\t1\t1\n", -EBADMSG, {}},
                {"#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpu\tx\t1\t1\n", -EBADMSG, {}},
        };
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.contents);
                        FakeFile fake("/proc/cgroups", c.contents);
                        Poisoned<Set *, set_free> s;
                        ASSERT_EQ(cg_kernel_controllers(s.put()), c.r);
                        if (c.r < 0) {
                                // A bad line must not leave a half-filled set behind, even when
                                // good lines came before it.
                                EXPECT_TRUE(s.untouched());
                                continue;
                        }
                        // The size together with the membership checks below pins the set down
                        // exactly: no name is missing and no other one is in it.
                        EXPECT_EQ(set_size(s.get()), c.enabled.size());
                        for (const char *n : c.enabled)
                                EXPECT_TRUE(set_contains(s.get(), n)) << n;
                }

                // A kernel without the file has no controllers, nor cgroup namespaces without their file.
                ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0);
                // The empty tmpfs mounted over /proc hides its files. A missing list is a success
                // with a null set, not an error.
                Poisoned<Set *, set_free> s;
                EXPECT_EQ(cg_kernel_controllers(s.put()), 0);
                EXPECT_EQ(s.get(), nullptr);
                EXPECT_FALSE(cg_ns_supported());
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
        });
}

// A cgroup's id must be the same by path and by descriptor, and it must lead back to the same
// directory until that directory is removed.
TEST(CGroupControllers, Identifiers) {
        with_layout(Layout::Full, [] {
                vxtest::make_dir("/sys/fs/cgroup/leaf");
                uint64_t id = 0, by_fd = 0;
                ASSERT_EQ(cg_path_get_cgroupid("/sys/fs/cgroup/leaf", &id), 0);
                // On 64-bit machines the id is the directory's inode number.
                EXPECT_EQ(id, vxtest::lstat_of("/sys/fs/cgroup/leaf").st_ino);

                OwnedFd fd{cg_path_open(VEXMORA_CGROUP_CONTROLLER, "/leaf")};
                ASSERT_GE(fd.get(), 0);
                ASSERT_EQ(cg_fd_get_cgroupid(fd.get(), &by_fd), 0);
                EXPECT_EQ(by_fd, id);

                // The first argument may be a descriptor within the hierarchy or -1, in which case
                // the function has to find the hierarchy itself. The loop owns the opened
                // descriptor and closes it at the end of the pass.
                for (int dir : {-1, static_cast<int>(open("/sys/fs/cgroup", O_DIRECTORY | O_CLOEXEC))}) {
                        OwnedFd byid{cg_cgroupid_open(dir, id)};
                        ASSERT_GE(byid.get(), 0) << strerror(-byid.get());
                        // Two descriptors never have to be equal for the same directory, so their
                        // inode numbers are compared.
                        struct stat a, b;
                        ASSERT_EQ(fstat(fd.get(), &a), 0);
                        ASSERT_EQ(fstat(byid.get(), &b), 0);
                        EXPECT_EQ(a.st_ino, b.st_ino);
                        if (dir >= 0)
                                close(dir);
                }
                fd.reset();
                ASSERT_EQ(rmdir("/sys/fs/cgroup/leaf"), 0);
                // The id outlives its cgroup as a plain number and must no longer open anything.
                // Any negative result passes, as the test does not fix the error code.
                EXPECT_LT(cg_cgroupid_open(-1, id), 0);

                EXPECT_EQ(cg_path_open(VEXMORA_CGROUP_CONTROLLER, "/leaf"), -ENOENT);
                Poisoned<uint64_t> none;
                EXPECT_EQ(cg_path_get_cgroupid("/sys/fs/cgroup/leaf", none.put()), -ENOENT);
                EXPECT_TRUE(none.untouched());
        });
}

// The attribute readers on plain files: with no controller, the path and attribute name a file directly.
TEST(CGroupAttributes, ParsingValues) {
        vxtest::TempDir dir("vx-cgroup-attr");
        // The base follows the prefix, so "0x10" is 16 and "017" is 15. "max" stands for
        // UINT64_MAX, but only as the whole value. A negative number is out of range and not
        // malformed, hence -ERANGE.
        struct {
                const char *content;
                int r;
                uint64_t value;
        } numbers[] = {
                {"max\n", 0, UINT64_MAX}, {"0x10\n", 0, 16}, {"42", 0, 42},        {"017", 0, 15},
                {"abc\n", -EINVAL, 0},    {"", -EINVAL, 0},  {"-1\n", -ERANGE, 0}, {"max max\n", -EINVAL, 0},
        };
        for (const auto &c : numbers) {
                dir.file("n", c.content);
                Poisoned<uint64_t> v;
                EXPECT_EQ(cg_get_attribute_as_uint64(nullptr, dir.path().c_str(), "n", v.put()), c.r) << c.content;
                EXPECT_TRUE(v.after(c.r, c.value)) << c.content;
        }
        Poisoned<uint64_t> v;
        // The typed readers report a missing file as -ENODATA, whereas cg_get_attribute at the end
        // of this test gives -ENOENT for it. Callers have to test for the one that fits.
        EXPECT_EQ(cg_get_attribute_as_uint64(nullptr, dir.path().c_str(), "missing", v.put()), -ENODATA);
        EXPECT_TRUE(v.untouched());

        for (auto [content, r, value] : {std::tuple{"1\n", 0, true}, std::tuple{"Yes", 0, true},
                                         std::tuple{"off\n", 0, false}, std::tuple{"maybe\n", -EINVAL, false}}) {
                dir.file("b", content);
                // Starts as the opposite of the expected value so that a missing write shows. For
                // "1" it goes from false to true; for "maybe" the row holds false, b starts as
                // true and must still be true afterwards.
                bool b = !value;
                EXPECT_EQ(cg_get_attribute_as_bool(nullptr, dir.path().c_str(), "b", &b), r) << content;
                EXPECT_EQ(b, r < 0 ? !value : value) << content;
        }
        bool b = true;
        EXPECT_EQ(cg_get_attribute_as_bool(nullptr, dir.path().c_str(), "missing", &b), -ENODATA);

        Str s;
        dir.file("line", "first\nsecond\n");
        // Only the first line is returned, without its newline, but the result counts the newline:
        // five letters and one more make 6.
        EXPECT_EQ(cg_get_attribute(nullptr, dir.path().c_str(), "line", s.put()), 6);
        EXPECT_STREQ(s.get(), "first");
        s.reset();
        EXPECT_EQ(cg_get_attribute(nullptr, dir.path().c_str(), "missing", s.put()), -ENOENT);
        EXPECT_TRUE(s.untouched());
}

// Looks several keys up in one pass over a file. The file is built so that taking a prefix for a
// key, a later duplicate for the first, or a separator for a part of the value would change a
// result.
TEST(CGroupAttributes, KeyedFiles) {
        vxtest::TempDir dir("vx-cgroup-keyed");
        // usage_usec_extra comes before usage_usec to catch prefix matches, and the last line
        // repeats the key with 999, which must not replace 1234. Tabs before the value and the
        // carriage return after it are not part of it, while the space inside "78 9" is.
        const std::string stat = "usage_usec_extra 5\n"
                                 "usage_usec 1234\n"
                                 "user_usec\t\t56\r\n"
                                 "\n"
                                 "system_usec 78 9\n"
                                 "usage_usec 999\n";
        dir.file("cpu.stat", stat);
        struct {
                std::vector<const char *> keys;
                CGroupKeyMode mode;
                // Strict mode returns 0 only when each key was found, and -ENXIO otherwise.
                // Tolerant mode returns how many were found and sets the others to null, so
                // "missing" and "usage" together give 0.
                int r;
                std::vector<const char *> values;
        } cases[] = {
                {{"usage_usec", "user_usec"}, CGROUP_KEY_MODE_STRICT, 0, {"1234", "56"}},
                {{"system_usec", "usage_usec"}, CGROUP_KEY_MODE_STRICT, 0, {"78 9", "1234"}},
                {{"usage_usec", "missing"}, CGROUP_KEY_MODE_STRICT, -ENXIO, {}},
                {{"usage_usec", "missing"}, CGROUP_KEY_MODE_TOLERANT, 1, {"1234", nullptr}},
                {{"missing", "usage"}, CGROUP_KEY_MODE_TOLERANT, 0, {nullptr, nullptr}},
                {{"usage_usec_extra"}, CGROUP_KEY_MODE_STRICT, 0, {"5"}},
                {{}, CGROUP_KEY_MODE_STRICT, 0, {}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.keys.empty() ? "(none)" : c.keys[0]);
                std::vector<char *> keys;
                for (const char *k : c.keys)
                        keys.push_back(const_cast<char *>(k));
                // The key list ends with a null pointer, which is the only thing that tells the
                // function how many keys and output slots there are.
                keys.push_back(nullptr);
                char *poison = reinterpret_cast<char *>(0xa5a5a5a5);
                // There is one slot more than there are keys. It must still hold the mark at the
                // end, or the function has written past its outputs.
                std::vector<char *> values(c.keys.size() + 1, poison);
                int r = cg_get_keyed_attribute_full(nullptr, dir.path().c_str(), "cpu.stat", keys.data(), values.data(),
                                                    c.mode);
                ASSERT_EQ(r, c.r);
                for (size_t i = 0; i < c.keys.size(); i++) {
                        if (r < 0)
                                EXPECT_EQ(values[i], poison) << i;
                        else
                                EXPECT_STREQ(values[i], c.values[i]) << i;
                        // The found values are allocated for the caller, who frees them. The
                        // marked pointer was never allocated and must not reach free(); null may.
                        if (values[i] != poison)
                                free(values[i]);
                }
                EXPECT_EQ(values.back(), poison);
        }
        // Tolerance covers missing keys only. A missing file is still -ENOENT.
        char *key[] = {const_cast<char *>("a"), nullptr}, *value = nullptr;
        EXPECT_EQ(cg_get_keyed_attribute_full(nullptr, dir.path().c_str(), "missing", key, &value,
                                              CGROUP_KEY_MODE_TOLERANT),
                  -ENOENT);

        // Here a key must match a whole word, so "pop" does not find "populated", and the value is
        // the rest of the line, possibly empty. Reading stops at the match: the blank line before
        // "frozen" gives -EINVAL, while the one after it is never reached.
        struct {
                const char *events, *key;
                int r;
                const char *value;
        } events[] = {
                {"populated 1\nfrozen 0\n", "populated", 0, "1"},
                {"populated 1\nfrozen 0\n", "frozen", 0, "0"},
                {"populated 1\nfrozen 0\n", "missing", -ENOENT, nullptr},
                {"populated 1\nfrozen 0\n", "pop", -ENOENT, nullptr},
                {"a   two words\n", "a", 0, "two words"},
                {"a\n", "a", 0, ""},
                {"x 1\n   \nfrozen 0\n", "frozen", -EINVAL, nullptr},
                {"frozen 0\n   \n", "frozen", 0, "0"},
        };
        for (const auto &c : events) {
                dir.file("cgroup.events", c.events);
                Str s;
                EXPECT_TRUE(wrote(cg_read_event(nullptr, dir.path().c_str(), c.key, s.put()), c.r, s, c.value))
                        << c.events << " " << c.key;
        }
}

// Attribute files and the cgroup type on a real cgroup2 hierarchy.
TEST(CGroupAttributes, OnCgroup2) {
        with_layout(Layout::Full, [] {
                vxtest::make_dir("/sys/fs/cgroup/leaf");
                Str s;
                // "domain" has six letters, and the newline makes it 7, as with the plain file
                // above.
                EXPECT_EQ(cg_get_attribute(VEXMORA_CGROUP_CONTROLLER, "/leaf", "cgroup.type", s.put()), 7);
                EXPECT_STREQ(s.get(), "domain");

                uint64_t u = 0;
                EXPECT_EQ(cg_get_attribute_as_uint64(VEXMORA_CGROUP_CONTROLLER, "/leaf", "cgroup.max.descendants", &u),
                          0);
                EXPECT_EQ(u, UINT64_MAX);
                EXPECT_EQ(cg_set_attribute(VEXMORA_CGROUP_CONTROLLER, "/leaf", "cgroup.max.descendants", "3"), 0);
                EXPECT_EQ(cg_get_attribute_as_uint64(VEXMORA_CGROUP_CONTROLLER, "/leaf", "cgroup.max.descendants", &u),
                          0);
                EXPECT_EQ(u, 3u);
                // The kernel's own refusal of the text comes back as the result. In the next call
                // the missing attribute is an error too, and is not created.
                EXPECT_EQ(cg_set_attribute(VEXMORA_CGROUP_CONTROLLER, "/leaf", "cgroup.max.descendants", "lots\n"),
                          -EINVAL);
                EXPECT_EQ(cg_set_attribute(VEXMORA_CGROUP_CONTROLLER, "/leaf", "missing", "1"), -ENOENT);

                const char *keys[] = {"usage_usec", "user_usec", nullptr};
                char *values[2] = {};
                // cpu.stat has these two keys even in a cgroup that was not given the cpu
                // controller, which is the case for /leaf.
                ASSERT_EQ(cg_get_keyed_attribute_full(VEXMORA_CGROUP_CONTROLLER, "/leaf", "cpu.stat",
                                                      const_cast<char **>(keys), values, CGROUP_KEY_MODE_STRICT),
                          0);
                unsigned long long usage;
                for (char *v : values) {
                        EXPECT_EQ(safe_atollu(v, &usage), 0) << v;
                        free(v);
                }

                // Freezing and the events file: an empty cgroup freezes at once.
                bool frozen = true;
                EXPECT_EQ(cg_get_attribute_as_bool(VEXMORA_CGROUP_CONTROLLER, "/leaf", "cgroup.freeze", &frozen), 0);
                EXPECT_FALSE(frozen);
                EXPECT_TRUE(wrote(cg_read_event(VEXMORA_CGROUP_CONTROLLER, "/leaf", "frozen", s.put()), 0, s, "0"));
                EXPECT_EQ(cg_set_attribute(VEXMORA_CGROUP_CONTROLLER, "/leaf", "cgroup.freeze", "1"), 0);
                EXPECT_TRUE(wrote(cg_read_event(VEXMORA_CGROUP_CONTROLLER, "/leaf", "frozen", s.put()), 0, s, "1"));
                // Thawed again before a process moves in below; a process entering a frozen cgroup
                // would be frozen as well.
                EXPECT_EQ(cg_set_attribute(VEXMORA_CGROUP_CONTROLLER, "/leaf", "cgroup.freeze", "0"), 0);
                {
                        vxtest::LiveChild child;
                        vxtest::write_file("/sys/fs/cgroup/leaf/cgroup.procs", std::to_string(child.pid()));
                        EXPECT_TRUE(wrote(cg_read_event(VEXMORA_CGROUP_CONTROLLER, "/leaf", "populated", s.put()), 0, s,
                                          "1"));
                }
                s.reset();
                // The reset drops the "1" read before, so the failing call can be checked for
                // leaving the output alone.
                EXPECT_TRUE(wrote(cg_read_event(VEXMORA_CGROUP_CONTROLLER, "/leaf", "missing", s.put()), -ENOENT, s,
                                  nullptr));

                // Threaded cgroups: the child made threaded, its parent now the root of a threaded subtree, and a
                // domain sibling the kernel shows as invalid.
                vxtest::make_dirs("/sys/fs/cgroup/dom/other");
                vxtest::make_dir("/sys/fs/cgroup/dom/t");
                EXPECT_EQ(cg_is_threaded("/dom/t"), 0);
                ASSERT_EQ(cg_set_attribute(VEXMORA_CGROUP_CONTROLLER, "/dom/t", "cgroup.type", "threaded"), 0);
                EXPECT_EQ(cg_is_threaded("/dom/t"), 1);
                EXPECT_EQ(vxtest::read_file("/sys/fs/cgroup/dom/cgroup.type"), "domain threaded\n");
                // The question is whether the cgroup is anything other than a normal domain, so
                // "domain threaded" and "domain invalid" also answer 1. A missing cgroup answers
                // 0, not with an error.
                EXPECT_EQ(cg_is_threaded("/dom"), 1);
                EXPECT_EQ(vxtest::read_file("/sys/fs/cgroup/dom/other/cgroup.type"), "domain invalid\n");
                EXPECT_EQ(cg_is_threaded("/dom/other"), 1);
                EXPECT_EQ(cg_is_threaded("/leaf"), 0);
                EXPECT_EQ(cg_is_threaded("/missing"), 0);

                ASSERT_EQ(chown("/sys/fs/cgroup/leaf", 1234, 1234), 0);
                Poisoned<uid_t> owner;
                EXPECT_EQ(cg_get_owner("/leaf", owner.put()), 0);
                EXPECT_TRUE(owner.after(0, 1234u));
                // Only a directory can be a cgroup, so an attribute file is refused with -ENOTDIR
                // although it has an owner too.
                EXPECT_EQ(cg_get_owner("/leaf/cgroup.procs", owner.put()), -ENOTDIR);
                EXPECT_EQ(cg_get_owner("/missing", owner.put()), -ENOENT);
        });
}

// Markers on a cgroup are kept as extended attributes in a trusted and a user form. The steps
// build on each other: each one changes what the earlier ones left on /leaf.
TEST(CGroupAttributes, ExtendedAttributes) {
        with_layout(Layout::Full, [] {
                vxtest::make_dir("/sys/fs/cgroup/leaf");
                OwnedFd fd{open("/sys/fs/cgroup/leaf", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_GE(fd.get(), 0);

                EXPECT_EQ(cg_is_delegated("/leaf"), 0);
                EXPECT_EQ(cg_is_delegated_fd(fd.get()), 0);
                EXPECT_EQ(cg_has_coredump_receive("/leaf"), 0);
                // The raw getter reports the missing attribute, while the questions above turn the
                // same state into a plain 0.
                EXPECT_EQ(cg_get_xattr_bool("/leaf", "user.delegate"), -ENODATA);

                // The user attribute serves where the trusted one is unset.
                ASSERT_EQ(cg_set_xattr("/leaf", "user.delegate", "1", 1, 0), 0);
                EXPECT_EQ(cg_is_delegated("/leaf"), 1);
                EXPECT_EQ(cg_is_delegated_fd(fd.get()), 1);

                // The trusted one wins.
                ASSERT_EQ(cg_set_xattr("/leaf", "trusted.delegate", "no", 2, XATTR_CREATE), 0);
                // The user attribute still says "1" here. A trusted "no" is an answer and hides
                // it, and is not treated like an unset attribute.
                EXPECT_EQ(cg_is_delegated("/leaf"), 0);
                EXPECT_EQ(cg_is_delegated_fd(fd.get()), 0);
                // XATTR_CREATE refuses to overwrite and XATTR_REPLACE refuses to create. Both
                // calls must leave /leaf unchanged for the steps that follow.
                EXPECT_EQ(cg_set_xattr("/leaf", "trusted.delegate", "1", 1, XATTR_CREATE), -EEXIST);
                EXPECT_EQ(cg_set_xattr("/leaf", "trusted.other", "1", 1, XATTR_REPLACE), -ENODATA);
                ASSERT_EQ(cg_remove_xattr("/leaf", "trusted.delegate"), 0);
                EXPECT_EQ(cg_remove_xattr("/leaf", "trusted.delegate"), -ENODATA);
                // With the trusted attribute removed, the user one from the start of the test
                // shows through again.
                EXPECT_EQ(cg_is_delegated("/leaf"), 1);

                // A value that is no boolean is an error, not an answer.
                ASSERT_EQ(cg_set_xattr("/leaf", "user.delegate", "maybe", 5, 0), 0);
                EXPECT_EQ(cg_is_delegated("/leaf"), -EINVAL);
                EXPECT_EQ(cg_is_delegated_fd(fd.get()), -EINVAL);
                // The size of 2 stores the digit and a NUL byte after it. Read as a C string that
                // would pass for "1", so the length of the value has to be taken into account.
                ASSERT_EQ(cg_set_xattr("/leaf", "user.delegate", "1\0", 2, 0), 0);
                EXPECT_EQ(cg_is_delegated("/leaf"), -EINVAL);

                ASSERT_EQ(cg_set_xattr("/leaf", "user.coredump_receive", "yes", 3, 0), 0);
                EXPECT_EQ(cg_has_coredump_receive("/leaf"), 1);

                // Zero-filled and larger than the value, so the three bytes stored below are
                // followed by a NUL and can be compared as a string.
                char buf[8] = {};
                EXPECT_EQ(cg_get_xattr("/leaf", "user.coredump_receive", buf, sizeof buf), 3);
                EXPECT_STREQ(buf, "yes");
                EXPECT_EQ(cg_get_xattr("/leaf", "user.coredump_receive", buf, 1), -ERANGE);
                Str s;
                EXPECT_EQ(cg_get_xattr_malloc("/leaf", "user.coredump_receive", s.put()), 3);
                EXPECT_STREQ(s.get(), "yes");
                s.reset();
                EXPECT_EQ(cg_get_xattr_malloc("/leaf", "user.unset", s.put()), -ENODATA);
                EXPECT_TRUE(s.untouched());
                EXPECT_EQ(cg_set_xattr("/missing", "user.x", "1", 1, 0), -ENOENT);
        });

        // A file system without extended attributes: every marker is simply absent.
        with_layout(Layout::TmpfsOnly, [] {
                vxtest::make_dir("/sys/fs/cgroup/vexmora");
                ASSERT_EQ(mount("ramfs", "/sys/fs/cgroup/vexmora", "ramfs", 0, nullptr), 0) << strerror(errno);
                // Makes sure that "/" is looked up in the ramfs just mounted, since the legacy
                // layout takes this directory as its main hierarchy.
                ASSERT_EQ(cg_unified_cached(false), CGROUP_UNIFIED_LEGACY);
                // The raw getter passes the file system's refusal on; the two questions after it
                // take the same error as "not set".
                EXPECT_EQ(cg_get_xattr_bool("/", "trusted.delegate"), -EOPNOTSUPP);
                EXPECT_EQ(cg_is_delegated("/"), 0);
                EXPECT_EQ(cg_has_coredump_receive("/"), 0);
        });
}

// A process in a cgroup, waiting for requests on a pipe: 'f' makes it fork a waiting child of its own and
// report the child's pid, 't' makes it start a thread that moves to a threaded cgroup and waits.
class Member {
      public:
        // Returns only after the member has reported from inside its cgroup, so tests can look at
        // the cgroup right away without racing the move. If the member dies before that, the read
        // comes back short and the constructor throws.
        explicit Member(const std::string &cgroup, const std::string &threaded_cgroup = {})
            : threaded_(threaded_cgroup) {
                int req[2], rep[2];
                if (pipe2(req, O_CLOEXEC) < 0 || pipe2(rep, O_CLOEXEC) < 0)
                        throw std::system_error(errno, std::generic_category(), "pipe2");
                request_.reset(req[1]);
                reply_.reset(rep[0]);
                // The member's pipe ends are held by locals, so the parent's copies close when the
                // constructor returns. While they are open, a read of the reply pipe could not see
                // that the member is gone.
                OwnedFd req_read{req[0]}, rep_write{rep[1]};
                pid_ = fork();
                if (pid_ < 0)
                        throw std::system_error(errno, std::generic_category(), "fork");
                if (pid_ == 0) {
                        // The copy of the request pipe's writing end must go, or the member would
                        // hold its own input open and never read an end of file. serve() does not
                        // return, so the child never runs on into the test.
                        request_.reset();
                        reply_.reset();
                        serve(cgroup, req_read.get(), rep_write.get());
                }
                pid_t ready;
                if (read(reply_.get(), &ready, sizeof ready) != sizeof ready)
                        throw std::runtime_error("member did not start");
        }
        // The destructor signals and reaps the process, so a second object with the same PID could
        // hit a stranger that got the number later.
        Member(const Member &) = delete;
        Member &operator=(const Member &) = delete;
        // After reap() pid_ is 0 and nothing is done, which keeps a signal from going to a reused
        // PID. Otherwise closing the pipe and sending both signals comes before the wait, since
        // the wait blocks until the member ends.
        ~Member() {
                if (pid_ > 0) {
                        // A stopped member, or one that a test's filter keeps SIGKILL from, ends on its own.
                        request_.reset();
                        (void) kill(pid_, SIGKILL);
                        (void) kill(pid_, SIGCONT);
                        (void) waitpid(pid_, nullptr, 0);
                }
        }

        // This is 0 once reap() was called, so tests compare PIDs before they reap.
        pid_t pid() const { return pid_; }

        // The pid of a new child of the member, in the member's cgroup.
        pid_t fork_child() { return ask('f'); }
        // The tid of a new thread of the member, moved to the threaded cgroup.
        pid_t start_thread() { return ask('t'); }

        // The signal that ended the member (reaped now), or 0 when it exited.
        int reap() {
                siginfo_t si = {};
                if (waitid(P_PID, pid_, &si, WEXITED) < 0)
                        throw std::system_error(errno, std::generic_category(), "waitid");
                // Tells the destructor that the process is already reaped.
                pid_ = 0;
                // si_status holds an exit code or a signal number depending on si_code. The code
                // is dropped, so an exit with 1 and a clean exit both give 0.
                return si.si_code == CLD_EXITED ? 0 : si.si_status;
        }

      private:
        // One byte goes out and one PID comes back, in lockstep, so an answer cannot be mistaken
        // for that of another request. Called on a dead member it throws because nothing can be
        // read.
        pid_t ask(char c) {
                if (write(request_.get(), &c, 1) != 1)
                        throw std::system_error(errno, std::generic_category(), "write");
                pid_t p;
                if (read(reply_.get(), &p, sizeof p) != sizeof p)
                        throw std::runtime_error("member did not answer");
                return p;
        }

        // Writes to an existing cgroup file only: a wrong path must create nothing.
        static void write_attribute(const std::string &path, const std::string &text) {
                OwnedFd fd{open(path.c_str(), O_WRONLY | O_CLOEXEC)};
                // A failed or partial write ends the whole process, also when a thread made it.
                // The test then sees a short read and throws. _exit() skips the exit handlers and
                // buffers copied from the test process.
                if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                        _exit(1);
        }

        [[noreturn]] void serve(const std::string &cgroup, int req, int rep) {
                // "0" stands for the writing process. This has to come before the report below,
                // which the constructor takes as proof that the member is in place.
                write_attribute(cgroup + "/cgroup.procs", "0");
                pid_t self = getpid();
                (void) !write(rep, &self, sizeof self);
                // The loop ends when the test closes its end of the request pipe.
                for (char c; read(req, &c, 1) == 1;) {
                        // The answer to an unknown request, and to a fork that failed.
                        pid_t p = -1;
                        if (c == 'f') {
                                p = fork();
                                // The new child inherits the member's cgroup and never reads
                                // requests. It stays until a signal ends it.
                                if (p == 0)
                                        for (;;)
                                                pause();
                        } else if (c == 't') {
                                // The thread reports through this pipe only after it has moved, so
                                // the tid reaches the test once the thread is in the threaded
                                // cgroup, not before.
                                int ready[2];
                                if (pipe2(ready, O_CLOEXEC) < 0)
                                        _exit(1);
                                // The path and the descriptor are copied into the thread, which
                                // runs on by itself after this branch has ended.
                                std::thread([path = threaded_, w = ready[1]] {
                                        // cgroup.threads takes thread ids; getpid() would name the
                                        // main thread and move that one.
                                        pid_t tid = gettid();
                                        write_attribute(path + "/cgroup.threads", std::to_string(tid));
                                        (void) !write(w, &tid, sizeof tid);
                                        for (;;)
                                                pause();
                                }).detach();
                                (void) !read(ready[0], &p, sizeof p);
                        }
                        (void) !write(rep, &p, sizeof p);
                }
                // Leaves without running the test process's exit handlers and destructors, which
                // the fork has copied.
                _exit(0);
        }

        // 0 while there is no process to signal or reap.
        pid_t pid_ = 0;
        // The test's ends: requests are written to the first, answers read from the second.
        OwnedFd request_, reply_;
        // Only needed by members that are asked for a thread. It is copied before the fork, so the
        // member has it too.
        const std::string threaded_;
};

// The signal that ended a process that became our child (as an orphan, we being its subreaper), reaped now.
int reap_signal(pid_t pid) {
        siginfo_t si = {};
        // Unlike Member::reap() this returns a negative errno and does not throw, for example
        // -ECHILD when the process has not become our child.
        if (waitid(P_PID, pid, &si, WEXITED) < 0)
                return -errno;
        return si.si_code == CLD_EXITED ? 0 : si.si_status;
}

char process_state(pid_t pid) {
        std::string stat = vxtest::read_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the command name, which stands in parentheses and may contain
        // spaces and parentheses itself. Hence the search for the last ")": in "12 (a b) T 1" it
        // is at index 7, and the letter at 9.
        return stat.at(stat.rfind(')') + 2);
}

// A list file as the kernel's, at its start.
FILE *list_file(const std::string &text) {
        FILE *f = tmpfile();
        // Seeking back also flushes what was written, so the reader starts at the first line.
        if (!f || fputs(text.c_str(), f) < 0 || fseek(f, 0, SEEK_SET) < 0)
                throw std::system_error(errno, std::generic_category(), "tmpfile");
        // The caller has to close it; the file itself vanishes then, as it came from tmpfile().
        return f;
}

// Reads lists as the kernel writes them, first as numbers and then as process references. The
// lists are ordinary files, so they can hold entries that a real cgroup would rarely show.
TEST(CGroupMembers, ReadingLists) {
        struct {
                const char *list;
                CGroupFlags flags;
                // A 0 is how the kernel lists a process that has no PID in our namespace; it is
                // skipped unless CGROUP_KEEP_UNMAPPED asks for it. 2147483647 is the largest value
                // a pid_t holds, so one more is -EIO, just like text that is no number.
                std::vector<int> results; // pids, then the final result (0 at the end, or an error)
        } cases[] = {
                {"1\n0\n2147483647\n", CGroupFlags{}, {1, 2147483647, 0}},
                {"1\n0\n2147483647\n", CGROUP_KEEP_UNMAPPED, {1, 0, 2147483647, 0}},
                {"", CGroupFlags{}, {0}},
                {"0\n", CGroupFlags{}, {0}},
                {"5\n2147483648\n", CGroupFlags{}, {5, -EIO}},
                {"5\nfive\n", CGroupFlags{}, {5, -EIO}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.list);
                OwnedFile f{list_file(c.list)};
                for (size_t i = 0; i < c.results.size(); i++) {
                        bool last = i + 1 == c.results.size();
                        pid_t pid = -1;
                        int r = cg_read_pid(f.get(), &pid, c.flags);
                        if (!last) {
                                EXPECT_EQ(r, 1);
                                EXPECT_EQ(pid, c.results[i]);
                        } else {
                                EXPECT_EQ(r, c.results[i]);
                                if (r == 0) {
                                        // At the end of the list the output is set to 0 and does
                                        // not keep the last PID.
                                        EXPECT_EQ(pid, 0);
                                }
                        }
                }
        }

        // As references: a process that is gone meanwhile is skipped, an unmapped one cannot be referenced.
        pid_t gone;
        {
                vxtest::LiveChild child;
                gone = child.pid();
        }
        // Three lines for three outcomes: a process that has ended, ourselves, and one without a
        // PID here.
        std::string list = std::to_string(gone) + "\n" + std::to_string(getpid()) + "\n0\n";
        OwnedFile f{list_file(list)};
        PidRef ref = PIDREF_NULL;
        // The first line is passed over because no reference to that process can be taken any
        // more, so the first result is already our own PID.
        ASSERT_EQ(cg_read_pidref(f.get(), &ref, CGROUP_KEEP_UNMAPPED), 1);
        EXPECT_EQ(ref.pid, getpid());
        EXPECT_GE(ref.fd, 0);
        pidref_done(&ref);
        // The failing line is consumed all the same: the next read finds the end of the list and
        // leaves the reference unset.
        EXPECT_EQ(cg_read_pidref(f.get(), &ref, CGROUP_KEEP_UNMAPPED), -EREMOTE);
        EXPECT_EQ(cg_read_pidref(f.get(), &ref, CGroupFlags{}), 0);
        EXPECT_FALSE(pidref_is_set(&ref));

        OwnedFile g{list_file(list)};
        // Without a pidfd nothing checks that the process exists, so the first line is returned
        // although its process is gone.
        ASSERT_EQ(cg_read_pidref(g.get(), &ref, CGROUP_WITHOUT_PIDFD), 1);
        EXPECT_EQ(ref.pid, gone); // taken as it is
        EXPECT_EQ(ref.fd, -EBADF);
}

// "Empty" has two meanings here: no process in the cgroup itself, and none in its whole subtree. A
// member two levels down tells them apart.
TEST(CGroupMembers, SubgroupsAndEmptiness) {
        with_layout(Layout::Full, [] {
                vxtest::make_dirs("/sys/fs/cgroup/top/a/b");
                vxtest::make_dir("/sys/fs/cgroup/top/c");

                OwnedDir d;
                ASSERT_EQ(cg_enumerate_subgroups(VEXMORA_CGROUP_CONTROLLER, "/top", d.put()), 0);
                std::set<std::string> names;
                for (;;) {
                        Str name;
                        int r = cg_read_subgroup(d.get(), name.put());
                        ASSERT_GE(r, 0);
                        if (r == 0) {
                                // The end of the directory is a result of 0 with a null name,
                                // which is what ends the loop.
                                EXPECT_EQ(name.get(), nullptr);
                                break;
                        }
                        names.insert(name.get());
                }
                EXPECT_EQ(names, (std::set<std::string>{"a", "c"})); // the attribute files are no subgroups
                EXPECT_EQ(cg_enumerate_subgroups(VEXMORA_CGROUP_CONTROLLER, "/missing", d.put()), -ENOENT);

                // A hierarchy's root is never empty, whatever it holds.
                EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, "/"), 0);
                EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, ""), 0);

                EXPECT_EQ(cg_is_empty(VEXMORA_CGROUP_CONTROLLER, "/top"), 1);
                EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, "/top"), 1);
                // A cgroup that does not exist holds no process, so it counts as empty and is not
                // an error.
                EXPECT_EQ(cg_is_empty(VEXMORA_CGROUP_CONTROLLER, "/missing"), 1);
                EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, "/missing"), 1);
                {
                        Member m("/sys/fs/cgroup/top/a/b");
                        // The member sits in /top/a/b, so /top itself lists no process and is
                        // empty; only the recursive question below sees it.
                        EXPECT_EQ(cg_is_empty(VEXMORA_CGROUP_CONTROLLER, "/top"), 1);
                        EXPECT_EQ(cg_is_empty(VEXMORA_CGROUP_CONTROLLER, "/top/a/b"), 0);
                        EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, "/top"), 0);
                        EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, "/top/c"), 1);
                }
        });

        // A v1 hierarchy has no events file: the walk goes down the tree.
        with_layout(Layout::Legacy, [] {
                // The named hierarchy is the machine's one of that name: a tree of our own in it.
                std::string top = "/vx-test-" + std::to_string(getpid());
                // The PID in the name keeps runs apart, since this hierarchy is shared with the
                // rest of the machine.
                std::string fs = "/sys/fs/cgroup/vexmora" + top;
                vxtest::make_dirs(fs + "/a/b");
                vxtest::make_dir(fs + "/c");
                {
                        Member m(fs + "/a/b");
                        EXPECT_EQ(cg_is_empty(VEXMORA_CGROUP_CONTROLLER, top.c_str()), 1);
                        EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, top.c_str()), 0);
                        EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, (top + "/c").c_str()), 1);
                }
                // The member was reaped at the end of the block, so the same subtree is empty now.
                EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, top.c_str()), 1);
                EXPECT_EQ(cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, "/missing"), 1);
                // Children go before their parents, as rmdir refuses a cgroup that still has
                // cgroups in it. The tree would otherwise stay behind on the machine.
                for (const char *d : {"/a/b", "/a", "/c", ""})
                        EXPECT_EQ(rmdir((fs + d).c_str()), 0) << d << ": " << strerror(errno);
        });
}

// Records what the kill functions report for each process. record() is static to fit their
// callback type and gets the log through the userdata pointer.
struct KillLog {
        std::vector<std::pair<pid_t, int>> calls;
        // What the callback returns. The kill functions take their own result from it, so a test
        // can set 0 to deny that anything was killed.
        int value = 1;

        static int record(const PidRef *pid, int sig, void *userdata) {
                auto *log = static_cast<KillLog *>(userdata);
                log->calls.emplace_back(pid->pid, sig);
                return log->value;
        }
};

// Runs through the rules for signalling a cgroup's processes. The parts share /v, so each has to
// leave it without live processes, the test process included, before the next one starts.
TEST(CGroupMembers, Killing) {
        with_layout(Layout::Full, [] {
                // Orphans of the members come back to us, so that their ends can be checked.
                ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
                vxtest::make_dir("/sys/fs/cgroup/v");

                // Empty and missing cgroups: nothing to kill.
                EXPECT_EQ(cg_kill("/v", SIGTERM, CGroupFlags{}, nullptr, nullptr, nullptr), 0);
                EXPECT_EQ(cg_kill("/missing", SIGKILL, CGroupFlags{}, nullptr, nullptr, nullptr), 0);
                EXPECT_EQ(cg_kill_recursive("/missing", SIGKILL, CGroupFlags{}, nullptr, nullptr, nullptr), 0);

                // A member forks while it is being killed: the child shows up in a later pass and goes too.
                {
                        Member m("/sys/fs/cgroup/v");
                        pid_t child = 0;
                        // The callback has a single userdata pointer, so all it needs travels in
                        // one struct. The lambda captures nothing, which lets it be passed as a
                        // plain function pointer.
                        struct Ctx {
                                Member *m;
                                pid_t *child;
                                KillLog log;
                        } ctx{&m, &child, {}};
                        auto fork_on_first = [](const PidRef *pid, int sig, void *userdata) {
                                auto *c = static_cast<Ctx *>(userdata);
                                // The log is still empty only in the first call, so the member
                                // forks once. It has to answer the request, so the callback must
                                // run before the signal is sent.
                                if (c->log.calls.empty())
                                        *c->child = c->m->fork_child();
                                return KillLog::record(pid, sig, &c->log);
                        };
                        EXPECT_EQ(cg_kill("/v", SIGTERM, CGroupFlags{}, nullptr, fork_on_first, &ctx), 1);
                        EXPECT_EQ((ctx.log.calls),
                                  (std::vector<std::pair<pid_t, int>>{{m.pid(), SIGTERM}, {child, SIGTERM}}));
                        // The member is reaped first: its child becomes ours only when the member
                        // has died, and waiting for it earlier could fail.
                        EXPECT_EQ(m.reap(), SIGTERM);
                        EXPECT_EQ(reap_signal(child), SIGTERM);
                }

                // The callback decides what counts as a kill.
                {
                        Member m("/sys/fs/cgroup/v");
                        KillLog log{.value = 0};
                        // The signal was sent all the same, as the reap below shows. Only the
                        // count of success changes with the callback's 0.
                        EXPECT_EQ(cg_kill("/v", SIGTERM, CGroupFlags{}, nullptr, KillLog::record, &log), 0);
                        EXPECT_EQ(log.calls.size(), 1u);
                        EXPECT_EQ(m.reap(), SIGTERM);
                }

                // The caller stays, though listed; signal 0 only probes.
                {
                        Member m("/sys/fs/cgroup/v");
                        // Moves the test process itself into the cgroup, so that the list holds
                        // the caller next to the member.
                        vxtest::write_file("/sys/fs/cgroup/v/cgroup.procs", "0");
                        KillLog log;
                        EXPECT_EQ(cg_kill("/v", 0, CGROUP_SKIP_SELF, nullptr, KillLog::record, &log), 1);
                        EXPECT_EQ(cg_kill("/v", SIGTERM, CGROUP_SKIP_SELF, nullptr, KillLog::record, &log), 1);
                        EXPECT_EQ((log.calls), (std::vector<std::pair<pid_t, int>>{{m.pid(), 0}, {m.pid(), SIGTERM}}));
                        EXPECT_EQ(m.reap(), SIGTERM);
                        // The test must leave /v again: the calls that follow do not pass
                        // CGROUP_SKIP_SELF and would stop or kill the test itself.
                        vxtest::write_file("/sys/fs/cgroup/cgroup.procs", "0");
                }

                // A stopped member is continued after the signal when asked to.
                {
                        Member m("/sys/fs/cgroup/v");
                        EXPECT_EQ(cg_kill("/v", SIGSTOP, CGroupFlags{}, nullptr, nullptr, nullptr), 1);
                        siginfo_t si = {};
                        // A signal takes effect some time after it is sent, so the state is read
                        // only once the stop has been reported.
                        ASSERT_EQ(waitid(P_PID, m.pid(), &si, WSTOPPED), 0);
                        EXPECT_EQ(process_state(m.pid()), 'T');
                        EXPECT_EQ(cg_kill("/v", SIGSTOP, CGROUP_SEND_SIGCONT, nullptr, nullptr, nullptr), 1);
                        EXPECT_NE(process_state(m.pid()), 'T');
                }

                // A subtree, with one set of pids handled that the caller sees afterwards.
                {
                        vxtest::make_dirs("/sys/fs/cgroup/v/a/b");
                        Member top("/sys/fs/cgroup/v"), deep("/sys/fs/cgroup/v/a/b");
                        OwnedSet seen{set_new(nullptr)};
                        // The result is 1 for two processes: it tells that something was killed,
                        // not how many.
                        EXPECT_EQ(cg_kill_recursive("/v", SIGTERM, CGroupFlags{}, seen.get(), nullptr, nullptr), 1);
                        EXPECT_TRUE(set_contains(seen.get(), INT_TO_PTR(top.pid())));
                        EXPECT_TRUE(set_contains(seen.get(), INT_TO_PTR(deep.pid())));
                        EXPECT_EQ(top.reap(), SIGTERM);
                        EXPECT_EQ(deep.reap(), SIGTERM);
                        // Who is in the set is left alone.
                        Member again("/sys/fs/cgroup/v/a");
                        // With its PID in the set the new member counts as handled already. It
                        // gets no signal, the result is 0, and its destructor has to end it.
                        ASSERT_EQ(set_put(seen.get(), INT_TO_PTR(again.pid())), 1);
                        EXPECT_EQ(cg_kill_recursive("/v", SIGTERM, CGroupFlags{}, seen.get(), nullptr, nullptr), 0);
                }
        });
}

// A thread in a threaded sub-cgroup, whose process sits in the parent: only SIGKILL reaches it there.
TEST(CGroupMembers, KillingThreads) {
        with_layout(Layout::Full, [] {
                vxtest::make_dirs("/sys/fs/cgroup/dom/t");
                vxtest::write_file("/sys/fs/cgroup/dom/t/cgroup.type", "threaded");
                // The process must be in the parent, as only its extra thread may go to the
                // threaded cgroup. That cgroup's type is set beforehand, because the move depends
                // on it.
                Member m("/sys/fs/cgroup/dom", "/sys/fs/cgroup/dom/t");
                pid_t tid = m.start_thread();
                EXPECT_EQ(vxtest::read_file("/sys/fs/cgroup/dom/t/cgroup.threads"), std::to_string(tid) + "\n");

                // The kernel lists no processes there.
                EXPECT_EQ(cg_kill("/dom/t", SIGTERM, CGroupFlags{}, nullptr, nullptr, nullptr), -EOPNOTSUPP);
                KillLog log;
                EXPECT_EQ(cg_kill("/dom/t", SIGKILL, CGroupFlags{}, nullptr, KillLog::record, &log), 1);
                // The log shows the thread's id and not the process's, since the entry was read
                // from the list of threads. SIGKILL sent to one thread still ends the whole
                // process, which the reap confirms.
                EXPECT_EQ((log.calls), (std::vector<std::pair<pid_t, int>>{{tid, SIGKILL}}));
                EXPECT_EQ(m.reap(), SIGKILL);
        });
}

// With SIGKILL no SIGCONT follows, asked for or not: the kill is made to do nothing, and a stopped member
// stays stopped.
TEST(CGroupMembers, NoContinueAfterKill) {
        with_layout(Layout::Full, [] {
                vxtest::make_dir("/sys/fs/cgroup/v");
                Member m("/sys/fs/cgroup/v");
                ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
                siginfo_t si = {};
                // The stop must have taken effect before the test can claim that the member stays
                // stopped.
                ASSERT_EQ(waitid(P_PID, m.pid(), &si, WSTOPPED), 0);

                // Both ways of sending a signal are covered, through a pidfd and by PID, and only
                // for SIGKILL. The filter comes after the fork of the member, so it applies to the
                // test process alone, and other signals still get through.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_pidfd_send_signal, 0, 1, ~UINT64_C(0), SIGKILL, true},
                                                          {SYS_kill, 0, 1, ~UINT64_C(0), SIGKILL, true}}),
                          0);
                // The suppressed call looks like a success to the caller, so the result is 1 as
                // for a real kill.
                EXPECT_EQ(cg_kill("/v", SIGKILL, CGROUP_SEND_SIGCONT, nullptr, nullptr, nullptr), 1);
                EXPECT_EQ(process_state(m.pid()), 'T');
                // The control: another signal is followed by SIGCONT.
                EXPECT_EQ(cg_kill("/v", SIGUSR1, CGROUP_SEND_SIGCONT, nullptr, nullptr, nullptr), 1);
                // SIGUSR1 stays pending while the member is stopped and can end it only after a
                // SIGCONT. Reaping it with that signal proves that the SIGCONT was sent.
                EXPECT_EQ(m.reap(), SIGUSR1);
        });
}

// The kernel kills a whole subtree at once, where it can.
TEST(CGroupMembers, KernelKill) {
        with_layout(Layout::Full, [] {
                vxtest::make_dirs("/sys/fs/cgroup/v/a");
                // Without a cgroup.kill file in init.scope the kernel is taken to lack it.
                std::thread([] { EXPECT_EQ(cg_kill_kernel_sigkill("/v"), -EOPNOTSUPP); }).join();

                // From here on the probe has a cgroup to look at, and its answer depends on the
                // kernel.
                vxtest::make_dir("/sys/fs/cgroup/init.scope");
                if (!vxtest::exists("/sys/fs/cgroup/init.scope/cgroup.kill"))
                        GTEST_SKIP() << "the kernel has no cgroup.kill";
                Member top("/sys/fs/cgroup/v"), below("/sys/fs/cgroup/v/a");
                // The one call on /v also reaches the member in /v/a. Success is 0 here, while
                // cg_kill returns 1 when it has signalled something.
                EXPECT_EQ(cg_kill_kernel_sigkill("/v"), 0);
                EXPECT_EQ(top.reap(), SIGKILL);
                EXPECT_EQ(below.reap(), SIGKILL);
                // A missing cgroup is an error here, while cg_kill and cg_kill_recursive take it
                // as nothing to do.
                EXPECT_EQ(cg_kill_kernel_sigkill("/missing"), -ENOENT);
        });
}

} // namespace
