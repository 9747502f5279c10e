// Control-group trees: a real cgroup2 tree of sleeping processes drawn from the file system, and the
// tree of a canned GetUnitProcesses reply of the scripted manager.
#include "cgroup-show.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc-util.h"
#include "cgroup-sandbox.h"
#include "cgroup-util.h"
#include "files.h"
#include "log-capture.h"
#include "manager-peer.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "terminal-util.h"

namespace {

using vxtest::ManagerPeer;
using vxtest::printed;

// The terminal switches are decided once per process, before the first glyph or colour is asked for.
void set_terminal(bool utf8, const char *colors) {
        // The third argument of 1 replaces a value that is already set, so the environment the
        // tests were started with cannot decide which glyphs or colours come out.
        setenv("VEXMORA_UTF8", utf8 ? "1" : "0", 1);
        setenv("VEXMORA_COLORS", colors, 1);
        setenv("TERM", "xterm-256color", 1);
        // The caches are reset after the variables are in place. In the other order, an answer
        // worked out from the old values could be kept for the whole test.
        reset_terminal_feature_caches();
}

// "sleep <pid>" with that pid, in the cgroup directory; gone with the object.
class Sleeper {
      public:
        // Starts one child and returns once it has either become sleep inside the cgroup or
        // exited. The wanted PID is also the sleep time in seconds, so each command line names its
        // own process, and the shortest sleeper, 87, lasts 87 seconds, which bounds how long a
        // test may take.
        Sleeper(const std::string &cgroup, pid_t want) {
                // The test is alone in its PID namespace: the next process gets the number after this one.
                std::string last = std::to_string(want - 1);
                int l = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
                EXPECT_GE(l, 0) << strerror(errno);
                // For want = 1300 this writes "1299", and fork() below then yields 1300. Nothing
                // may create another process in between, because that process would take the
                // number.
                EXPECT_EQ(write(l, last.data(), last.size()), static_cast<ssize_t>(last.size())) << strerror(errno);
                close(l);
                int p[2];
                // No byte is ever sent through this pipe; it only signals by closing. With
                // O_CLOEXEC a successful exec closes the child's write end, and an early _exit()
                // closes it as well.
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                // Both strings are built before fork(), so the child has nothing left to do but
                // open, write and exec.
                std::string procs = cgroup + "/cgroup.procs", arg = std::to_string(want);
                pid_ = fork();
                if (pid_ == 0) {
                        int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
                        // Writing "0" to cgroup.procs moves the writing process itself. The child
                        // does so before exec, so sleep does not run a single instruction outside
                        // its group.
                        if (fd < 0 || write(fd, "0", 1) != 1)
                                _exit(126);
                        execl("/bin/sleep", "sleep", arg.c_str(), nullptr);
                        // Reached only if execl() fails. _exit() ends the child here; returning
                        // would leave a second copy of the test running.
                        _exit(127);
                }
                // The parent drops its own write end first. While it held that end, the read below
                // would never see end of file and would block for good.
                close(p[1]);
                // The pipe closes once sleep runs, in its group.
                char c;
                // A result of 0 is end of file, meaning that the last write end is gone.
                EXPECT_EQ(read(p[0], &c, 1), 0);
                close(p[0]);
                // The expected trees have the PIDs written into them, so a different number is
                // reported here and not merely as a puzzling text difference.
                EXPECT_EQ(pid_, want);
        }
        // SIGKILL ends sleep however much of its time is left. The waitpid() reaps the child;
        // until then a zombie would still hold the PID.
        ~Sleeper() {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
        }
        // Each object owns one child. A copy would kill and reap the same PID a second time, when
        // the number may already belong to another process.
        Sleeper(const Sleeper &) = delete;
        Sleeper &operator=(const Sleeper &) = delete;

      private:
        pid_t pid_;
};

const std::string root = "/sys/fs/cgroup";
// ESC ] 0 ; starts the terminal sequence that sets a window title and BEL ends it. Printed raw,
// this directory name would act on the terminal, so the output has to show both control bytes
// escaped.
const std::string esc_name = "e\x1b]0;x\x07";

// IDs are handed out by the kernel and differ from run to run, so they are looked up while the
// tree exists. After a failed lookup the result stays 0 and the failure is recorded.
uint64_t id_of(const std::string &path) {
        uint64_t id = 0;
        EXPECT_EQ(cg_path_get_cgroupid(path.c_str(), &id), 0);
        return id;
}

// The sub-directories of dir in the order the file system lists them.
std::vector<std::string> listed(const std::string &dir) {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        EXPECT_NE(d, nullptr);
        // If opendir() failed, the condition gives nullptr at once and the result is an empty
        // list. The names are left unsorted, since the expected tree has to follow the directory
        // order.
        while (struct dirent *de = d ? readdir(d) : nullptr)
                if (de->d_type == DT_DIR && de->d_name[0] != '.')
                        names.push_back(de->d_name);
        if (d)
                closedir(d);
        return names;
}

// The tree: /t with 87 and 1200; /t/a with 1300, /t/a/deep with 1301; /t/b empty; /t/c delegated with 1400;
// /t/<name with ESC> empty; /outside with 1500. fn gets the cgroup IDs by name.
void with_tree(bool utf8, const char *colors, const std::function<void(std::map<std::string, uint64_t> &)> &fn) {
        // The whole setup and fn run inside the sandbox callback. A failing ASSERT returns from
        // that callback only, which skips fn and leaves the caller to continue after with_tree().
        vxtest::run_in_cgroup_sandbox([&] {
                set_terminal(utf8, colors);
                // Parents stand before their children, so no call has to create a missing level.
                for (const char *d : {"t", "t/a", "t/a/deep", "t/b", "t/c", "outside"})
                        vxtest::make_dir(root + "/" + d);
                vxtest::make_dir(root + "/t/" + esc_name);
                // This attribute is what makes "c" a delegated group, drawn with an ellipsis after
                // its name. The length of 1 stores the digit without its terminating NUL.
                ASSERT_EQ(setxattr((root + "/t/c").c_str(), "trusted.delegate", "1", 1, 0), 0) << strerror(errno);
                // The length of 3 covers "h", "i" and the control byte 0x01. Attribute values are
                // expected in octal escapes, so this one appears as hi\001, whereas names use the
                // \x form.
                ASSERT_EQ(setxattr((root + "/t/a").c_str(), "user.note", "hi\x01", 3, 0), 0) << strerror(errno);

                // The declarators are initialised from left to right, so each Sleeper finishes its
                // PID request and fork before the next one starts. All six live until fn has
                // returned, which keeps the processes in place while the tree is drawn.
                Sleeper s1(root + "/t", 87), s2(root + "/t", 1200), s3(root + "/t/a", 1300),
                        s4(root + "/t/a/deep", 1301), s5(root + "/t/c", 1400), s6(root + "/outside", 1500);
                std::map<std::string, uint64_t> ids;
                // Only these four groups get an entry. Asking the map for another name with []
                // would insert an ID of 0 and not fail.
                for (const char *d : {"t/a", "t/a/deep", "t/b", "t/c"})
                        ids[d] = id_of(root + "/" + d);
                fn(ids);
        });
}

// The pieces a tree line is made of: branch for an entry with others after it, right for the last
// one, vertical below a branch, and arrow before an attribute. The first three are two columns
// wide in both sets, matching the two spaces used below a last entry.
struct Glyphs {
        const char *branch, *right, *vertical, *ellipsis, *arrow, *bullet;
};
constexpr Glyphs unicode = {"├─", "└─", "│ ", "…", "→", "‣"};
constexpr Glyphs ascii = {"|-", "`-", "| ", "...", "->", ">"};

// The expected tree below /t: its own processes, then the groups in the order the file system lists
// them, each drawn by a function of whether it is the last.
std::string expected_tree(const Glyphs &g, const std::map<std::string, std::function<std::string(bool last)>> &groups) {
        // PIDs are right-aligned to the widest in their group, so 87 gets two spaces beside 1200.
        // Both lines use the branch glyph because groups follow them; a caller that passed no
        // matching group would need the right glyph on the second.
        std::string s = std::string(g.branch) + "  87 sleep 87\n" + g.branch + "1200 sleep 1200\n";
        std::vector<std::string> order;
        // Directories missing from the map are dropped before the last one is determined. If the
        // file system lists b, c, a and the map holds a and c, the order is c, a, and a gets the
        // closing glyph.
        for (const std::string &n : listed(root + "/t"))
                if (groups.count(n))
                        order.push_back(n);
        for (size_t i = 0; i < order.size(); i++)
                s += groups.at(order[i])(i + 1 == order.size());
        return s;
}

// The group a (1300, and deep with 1301), c (delegated, 1400), b and the one named with ESC (empty).
std::function<std::string(bool)> group_a(const Glyphs &g, const std::string &suffix = "",
                                         const std::string &deep_suffix = "", bool xattrs = false) {
        // Capturing by value copies the glyph set and the suffixes. The default suffixes are
        // temporaries that end with the call, while the returned function is used later, from
        // within expected_tree().
        return [=](bool last) {
                // Everything below "a" starts with this indent. With last false the lines begin
                // "├─a", "│ ├─1300", "│ └─deep" and "│   └─1301"; with last true the vertical bar
                // turns into two spaces.
                std::string indent = last ? "  " : g.vertical;
                std::string s = std::string(last ? g.right : g.branch) + "a" + suffix + "\n";
                // Attribute lines come directly after the group's name and before its processes.
                if (xattrs)
                        s += (last ? std::string("  ") : std::string(g.vertical)) + g.arrow + " user.note: hi\\001\n";
                s += indent + g.branch + "1300 sleep 1300\n";
                s += indent + g.right + "deep" + deep_suffix + "\n";
                // "deep" is the last entry of "a", so its own child is indented by two more spaces
                // and not by a vertical bar.
                s += indent + "  " + g.right + "1301 sleep 1301\n";
                return s;
        };
}
std::function<std::string(bool)> group_c(const Glyphs &g, const std::string &suffix = "", bool xattrs = false) {
        return [=](bool last) {
                // The ellipsis comes before the suffix, so with an ID the line reads "c … (#123)".
                std::string s = std::string(last ? g.right : g.branch) + "c " + g.ellipsis + suffix + "\n";
                if (xattrs)
                        s += (last ? std::string("  ") : std::string(g.vertical)) + g.arrow + " trusted.delegate: 1\n";
                return s + (last ? "  " : g.vertical) + g.right + "1400 sleep 1400\n";
        };
}
std::function<std::string(bool)> empty_group(const Glyphs &g, const std::string &shown) {
        // An empty group is a single line. The text to show is passed separately from the
        // directory name, because the escaped form of a name differs from the name on disk.
        return [=](bool last) { return std::string(last ? g.right : g.branch) + shown + "\n"; };
}

TEST(ShowCgroup, TreeOfTheFileSystem) {
        for (bool utf8 : {true, false}) {
                SCOPED_TRACE(utf8 ? "UTF-8" : "ASCII");
                const Glyphs &g = utf8 ? unicode : ascii;
                with_tree(utf8, "0", [&](std::map<std::string, uint64_t> &) {
                        // "b" and the group with ESC in its name are left out here: groups without
                        // processes are not expected unless OUTPUT_SHOW_ALL is given.
                        std::string want = expected_tree(g, {{"a", group_a(g)}, {"c", group_c(g)}});
                        // Starting at 1, a value the check below rejects, proves that the 0 comes
                        // from the call.
                        int r = 1;
                        EXPECT_EQ(
                                printed([&] { return show_cgroup_by_path("/sys/fs/cgroup/t", "", 40, OutputFlags(0)); },
                                        &r),
                                want);
                        EXPECT_EQ(r, 0);
                        // The same through the cgroup path, and with too few columns for anything: commands
                        // still get 20.
                        EXPECT_EQ(printed([&] { return show_cgroup(nullptr, "/t", nullptr, 5, OutputFlags(0)); }),
                                  want);

                        // With everything: the empty groups too, the name with ESC escaped.
                        want = expected_tree(g, {{"a", group_a(g)},
                                                 {"b", empty_group(g, "b")},
                                                 {"c", group_c(g)},
                                                 {esc_name, empty_group(g, "e\\x1b]0;x\\x07")}});
                        EXPECT_EQ(printed([&] {
                                          return show_cgroup_by_path("/sys/fs/cgroup/t", "", 40, OUTPUT_SHOW_ALL);
                                  }),
                                  want);
                });
        }
}

TEST(ShowCgroup, IdsAndAttributes) {
        with_tree(true, "0", [&](std::map<std::string, uint64_t> &ids) {
                auto id = [&](const char *g) { return " (#" + std::to_string(ids[g]) + ")"; };
                // "deep" gets an ID but no attribute line, as none was set on it. For "c" the
                // delegation shows twice, as the ellipsis and as the attribute itself.
                std::string want = expected_tree(unicode, {{"a", group_a(unicode, id("t/a"), id("t/a/deep"), true)},
                                                           {"c", group_c(unicode, id("t/c"), true)}});
                EXPECT_EQ(printed([&] {
                                  return show_cgroup_by_path("/sys/fs/cgroup/t", "", 40,
                                                             OUTPUT_CGROUP_ID | OUTPUT_CGROUP_XATTRS);
                          }),
                          want);
        });
}

TEST(ShowCgroup, Colours) {
        with_tree(true, "16", [&](std::map<std::string, uint64_t> &ids) {
                // The output is searched for samples and not compared whole. The prefix ">" makes
                // it visible that the caller's prefix comes before the tree glyphs.
                std::string out = printed([&] {
                        return show_cgroup_by_path("/sys/fs/cgroup/t", ">", 40,
                                                   OUTPUT_CGROUP_ID | OUTPUT_CGROUP_XATTRS);
                });
                // Delegated: underlined, then the ellipsis in highlight; IDs and PIDs in grey; attribute names blue.
                EXPECT_NE(out.find("\33[0;4mc\33[0m \33[0;1;39m…\33[0m \33[0;90m(#" + std::to_string(ids["t/c"]) +
                                   ")\33[0m\n"),
                          std::string::npos)
                        << out;
                // The grey covers the PID and the command together; the prefix and the branch
                // glyph stay outside it.
                EXPECT_NE(out.find(">├─\33[0;90m1200 sleep 1200\33[0m\n"), std::string::npos) << out;
                // Only the attribute's name is coloured, and the value after the colon is still
                // escaped.
                EXPECT_NE(out.find("→ \33[0;34muser.note\33[0m: hi\\001\n"), std::string::npos) << out;
                EXPECT_NE(out.find("─a \33[0;90m(#"), std::string::npos) << out;
        });
}

TEST(ShowCgroup, ExtraProcesses) {
        with_tree(true, "0", [&](std::map<std::string, uint64_t> &) {
                // 87 is already drawn inside /t and 1500 is given twice, so just one extra line
                // for 1500 is expected.
                const pid_t extra[] = {1500, 87, 1500};
                std::string want = expected_tree(unicode, {{"a", group_a(unicode)}, {"c", group_c(unicode)}}) +
                                   "‣ 1500 sleep 1500\n";
                int r = 1;
                EXPECT_EQ(
                        printed([&] { return show_cgroup_and_extra(nullptr, "/t", "", 40, extra, 3, OutputFlags(0)); },
                                &r),
                        want);
                EXPECT_EQ(r, 0);

                EXPECT_EQ(show_cgroup_by_path("/sys/fs/cgroup/missing", "", 40, OutputFlags(0)), -ENOENT);
        });
}

// The manager's list of a unit's processes, canned.
class UnitShowProcesses : public vxtest::ManagerPeerTest {
      protected:
        // The base class runs first because it may skip the test. A skip there returns from the
        // base SetUp() only, so it has to be asked for again before bus_ is used.
        void SetUp() override {
                vxtest::ManagerPeerTest::SetUp();
                if (IsSkipped())
                        return;
                ManagerPeer::set_unit(bus_.get(), "a.service", "", "", {});
                // The rows cover processes below /t, processes outside it, a PID of 0, a relative
                // path, control bytes in a name and in commands, and PID 12 repeated once with
                // another command and once unchanged.
                ManagerPeer::set_processes(bus_.get(), {{"/t", 12, "head one"},
                                                        {"/t/a", 1300, "in a"},
                                                        {"/t/b\x1b]0;owned\x07", 1301, "evil\x1b[2J"},
                                                        {"/outside", 1500, "elsewhere"},
                                                        {"/outside", 7, "a-very-long-command-line-that-goes-on"},
                                                        {"/t", 0, "no pid"},
                                                        {"relative/x", 9, "not placed"},
                                                        {"/t", 12, "another\x1b[2J command"},
                                                        {"/t", 12, "head one"}});
        }

        // Draws a.service from the given cgroup and returns the printed text. The log is captured
        // around the printing, so messages about refused rows stay out of the tree and can be
        // checked through the optional pointer.
        std::string show(const char *cgroup, size_t n_columns, OutputFlags flags, std::string *log = nullptr) {
                std::string out, l;
                int r = 1;
                l = vxtest::capture_log([&] {
                        out = printed(
                                [&] {
                                        return unit_show_processes(bus_.get(), "a.service", cgroup, "", n_columns,
                                                                   flags, nullptr);
                                },
                                &r);
                });
                EXPECT_EQ(r, 0) << l;
                if (log)
                        *log = l;
                return out;
        }
};

TEST_P(UnitShowProcesses, TreeAndTheRest) {
        std::string log;
        // The two processes in /outside are not below /t, so they follow the tree with a bullet.
        // They are sorted by PID, 7 before 1500 although the reply has them the other way round,
        // and 7 is padded to four columns.
        EXPECT_EQ(show("/t", 60, OutputFlags(0), &log), "├─12 head one\n"
                                                        "├─a\n"
                                                        "│ └─1300 in a\n"
                                                        "└─b\\x1b]0;owned\\x07\n"
                                                        "  └─1301 evil\\x1b[2J\n"
                                                        "‣    7 a-very-long-command-line-that-goes-on\n"
                                                        "‣ 1500 elsewhere\n");
        EXPECT_LOGGED(log, "Invalid process description in GetUnitProcesses reply: cgroup=\"/t\" pid=0 "
                           "command=\"no pid\", ignoring: Invalid argument");
        EXPECT_LOGGED(log, "cgroup=\"relative/x\" pid=9 command=\"not placed\", ignoring: Invalid argument");
        // The first command given for a PID is kept. The last row, identical to the first, adds no
        // second line to the tree either.
        EXPECT_LOGGED(log, "cgroup=\"/t\" pid=12 command=\"another\\x1b[2J command\", ignoring: File exists");
        EXPECT_EQ(log.find("\x1b"), std::string::npos) << log;

        // Commands keep 20 columns on the narrowest terminal, and all of it without shortening.
        std::string narrow = show("/t", 10, OutputFlags(0));
        // The shortened text is exactly 20 columns: the 19 characters of "a-very-long-command" and
        // the ellipsis.
        EXPECT_NE(narrow.find("‣    7 a-very-long-command…\n"), std::string::npos) << narrow;
        EXPECT_NE(show("/t", 10, OUTPUT_FULL_WIDTH).find("‣    7 a-very-long-command-line-that-goes-on\n"),
                  std::string::npos);

        // From the root, everything is inside.
        EXPECT_EQ(show(nullptr, 0, OUTPUT_FULL_WIDTH), "├─outside\n"
                                                       "│ ├─   7 a-very-long-command-line-that-goes-on\n"
                                                       "│ └─1500 elsewhere\n"
                                                       "└─t\n"
                                                       "  ├─12 head one\n"
                                                       "  ├─a\n"
                                                       "  │ └─1300 in a\n"
                                                       "  └─b\\x1b]0;owned\\x07\n"
                                                       "    └─1301 evil\\x1b[2J\n");
}

TEST_P(UnitShowProcesses, RefusedCall) {
        // The error starts out zeroed, is filled in by the failing call, and belongs to this test,
        // which frees it after checking the name.
        vx_bus_error error = {};
        EXPECT_EQ(unit_show_processes(bus_.get(), "nope.service", nullptr, nullptr, 0, OutputFlags(0), &error),
                  -ENOENT);
        EXPECT_STREQ(error.name, "org.freedesktop.vexmora1.NoSuchUnit");
        vx_bus_error_free(&error);
}

INSTANTIATE_MANAGER_PEER_TEST(UnitShowProcesses);

// The control group of a machine's scope unit, asked of the manager on its private socket.
TEST(ShowCgroupGetPath, Machine) {
        if (!vxtest::DbusBroker::available() || !vxtest::manager_peer_available())
                VX_SKIP_MISSING_PEER() << "python3-dbus is not installed";
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::make_dirs("/run/vexmora/system");
                vxtest::make_dirs("/run/vexmora/machines");
                // The SCOPE line leads from the machine's name to its unit. The second file has
                // none, which the -ENODATA case below relies on.
                vxtest::write_file("/run/vexmora/machines/vm1", "NAME=vm1\nSCOPE=machine-vm1.scope\n");
                vxtest::write_file("/run/vexmora/machines/noscope", "NAME=noscope\n");

                const std::string address = "unix:path=/run/vexmora/private";
                // The socket lies in /run/vexmora, created above, and the peer is started before
                // connect_direct() tries the address.
                ManagerPeer peer(ManagerPeer::Mode::Direct, address);
                OwnedBus script = vxtest::connect_direct(address);
                ManagerPeer::set_unit(
                        script.get(), "machine-vm1.scope", "", "",
                        {{"org.freedesktop.vexmora1.Scope", "ControlGroup", "s", "/machine.slice/machine-vm1.scope"}});

                OwnedStr p;
                EXPECT_EQ(show_cgroup_get_path_and_warn("vm1", nullptr, p.put()), 0);
                EXPECT_STREQ(p.get(), "/machine.slice/machine-vm1.scope");
                // The second argument is appended to the unit's control group as a further path
                // component.
                EXPECT_EQ(show_cgroup_get_path_and_warn("vm1", "payload", p.put()), 0);
                EXPECT_STREQ(p.get(), "/machine.slice/machine-vm1.scope/payload");

                struct Case {
                        const char *machine;
                        int error;
                        const char *logged;
                };
                // The cases fail one step apart: the name itself is refused, the machine has no
                // file, and the file exists but names no scope.
                const Case cases[] = {
                        {"bad/name", -EINVAL, "Machine name is not valid: bad/name"},
                        {"vm2", -ENOENT, "Failed to load machine data: No such file or directory"},
                        {"noscope", -ENODATA, "Failed to load machine data: No data available"},
                };
                for (const Case &c : cases) {
                        // A new holder for each case lets the check below show that a failing call
                        // hands out no path.
                        OwnedStr none;
                        int r = 0;
                        std::string log = vxtest::capture_log(
                                [&] { r = show_cgroup_get_path_and_warn(c.machine, nullptr, none.put()); });
                        EXPECT_EQ(r, c.error) << c.machine;
                        EXPECT_FALSE(none);
                        EXPECT_LOGGED(log, c.logged);
                }

                // A unit without the property: the manager's refusal is shown.
                ManagerPeer::set_unit(script.get(), "machine-vm3.scope", "", "", {});
                vxtest::write_file("/run/vexmora/machines/vm3", "SCOPE=machine-vm3.scope\n");
                int r = 0;
                std::string log =
                        vxtest::capture_log([&] { r = show_cgroup_get_path_and_warn("vm3", nullptr, p.put()); });
                // Only the sign of the result is checked; the message below pins down the cause.
                EXPECT_LT(r, 0);
                EXPECT_LOGGED(log, "Failed to query unit control group path: No property ControlGroup");
        });
}

TEST(ShowCgroupInterface, Exported) {
        // dlsym() searches the loaded objects for the plain name, so a function that is hidden or
        // has a C++ mangled name gives a null pointer here.
        for (const char *name :
             {"show_cgroup_by_path", "show_cgroup", "show_cgroup_and_extra", "show_cgroup_get_unit_path_and_warn",
              "show_cgroup_get_path_and_warn", "unit_show_processes"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
