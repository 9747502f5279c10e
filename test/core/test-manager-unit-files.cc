// The manager's unit-file methods on a real system manager that is PID 1 of its own namespaces: the links
// they make and remove in its configuration directory (a tmpfs of its own), the changes they answer with,
// their refusals, and UnitFilesChanged to the clients.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include "bus-client.h"
#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "install-change.h"
#include "manager-pid1.h"
#include "manager-unit-files.h"
#include "missing-peer.h"
#include "polkit-authority.h"
#include "temp-dir.h"

namespace {

// The spaces at both ends are needed, as this is pasted between the address and the method with
// its arguments to form one command line for the client.
constexpr char kManager[] = " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager ";
// WantedBy= is what gives enabling something to do: the unit is linked into
// multi-user.target.wants. A unit without an [Install] section yields no link.
constexpr char kInstall[] = "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n";
// A path as the manager sees it, ending in a slash so that a unit name can follow. The test has to
// go through inside() or link() to look there.
constexpr char kWants[] = "/etc/vexmora/system/multi-user.target.wants/";

void skip_without_peers() {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/setpriv", X_OK) < 0 ||
            access("/usr/bin/nsenter", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, setpriv or nsenter is not installed";
}

// A manager over the test's unit directory, and its calls over the private socket, the sender cut.
struct UnitFilesPid1 {
        // Declared before pid1 and therefore destroyed after it, so the directory outlives the
        // manager that reads it.
        vxtest::TempDir units{"unit-files-pid1"};
        // Null until start(). The calls and the path helpers that need the manager's process
        // follow this pointer, so start() comes first; unit() and the files in units can be used
        // before it.
        std::unique_ptr<vxtest::ManagerPid1> pid1;

        // Returns without waiting for the manager to come up. Each test fills the unit directory
        // before this and calls wait_ready() after it.
        void start() {
                vxtest::ManagerPid1Options o;
                o.units = units.path();
                o.default_search_path = true;
                o.executor = VX_EXECUTOR_PATH;
                pid1 = std::make_unique<vxtest::ManagerPid1>(o);
        }
        // Cuts the sender from each reply line so that the expected strings stay short. "reply
        // org.freedesktop.vexmora1 true []" matches at 0; the first 6 characters, "reply ", are
        // kept and the rest of the match is erased, leaving "reply true []". Signal and error
        // lines do not match and stay whole.
        std::string call(const std::string &args) const {
                std::string out = pid1->client("unix:path=" + pid1->private_socket() + kManager + args);
                const std::string sender = "reply org.freedesktop.vexmora1 ";
                for (size_t at = out.find(sender); at != std::string::npos; at = out.find(sender, at))
                        out.erase(at + 6, sender.size() - 6);
                return out;
        }
        // Goes over the message bus as the given user, so access control applies. The sender is
        // left in the reply, and a test that compares a successful answer has to skip it.
        std::string bus_call(const std::string &args, const std::string &uid) const {
                return pid1->client("--bus " + pid1->bus_address() + kManager + args, uid);
        }
        // A path of the manager's mount namespace as the test reaches it.
        std::string inside(const std::string &path) const {
                // The manager has a mount namespace of its own, so its /etc and /run are not the
                // test's. The root link in /proc leads into it for as long as the process lives.
                return "/proc/" + std::to_string(pid1->pid()) + "/root" + path;
        }
        // The text of the link at path inside, "" for none.
        std::string link(const std::string &path) const {
                // readlink() returns the link's own text and does not follow it, so a link to
                // /dev/null can be told from a link to a unit file. It writes no terminating null,
                // hence the explicit length. A path that exists but is no link gives "" too.
                char buf[PATH_MAX];
                ssize_t n = readlink(inside(path).c_str(), buf, sizeof buf);
                return n < 0 ? "" : std::string(buf, n);
        }
        std::string unit(const std::string &name) const { return units.path() + "/" + name; }
};

// Walks one unit through enabling and disabling. Each answer is compared with the link on disk,
// since a reply alone does not show that anything was made or left alone.
TEST(ManagerUnitFiles, EnableDisableLinksAndTheirSignal) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                UnitFilesPid1 t;
                t.units.file("a.service", kInstall);
                t.units.file("static.service", "[Service]\nExecStart=/bin/true\n");
                t.units.file("multi-user.target", "[Unit]\n");
                t.units.file("c.service", kInstall);
                // A link to /dev/null in place of the unit file is what makes a unit masked.
                ASSERT_EQ(symlink("/dev/null", t.unit("m.service").c_str()), 0);
                t.start();
                ASSERT_TRUE(t.pid1->wait_ready()) << t.pid1->log();

                // The link is made, reported as it is on disk, and announced before the reply.
                std::string out = t.call("EnableUnitFiles as:a.service b:0 b:0");
                // The whole output is compared, so the order counts too: the signal line has to
                // come before the reply. Each change is a triple of kind, link and target, and the
                // leading true is the boolean that says the unit has install information.
                EXPECT_EQ(out, "signal UnitFilesChanged \nreply true [[\"symlink\", \"" + std::string(kWants) +
                                       "a.service\", \"" + t.unit("a.service") + "\"]]\n")
                        << t.pid1->log();
                EXPECT_EQ(t.link(std::string(kWants) + "a.service"), t.unit("a.service"));
                EXPECT_EQ(t.call("GetUnitFileState s:a.service"), "reply \"enabled\"\n");
                // Nothing to change: no change, no signal.
                EXPECT_EQ(t.call("EnableUnitFiles as:a.service b:0 b:0"), "reply true []\n");

                // The dry run lists what disabling would remove and leaves it, unannounced.
                EXPECT_EQ(t.call("GetUnitFileLinks s:a.service b:0"),
                          "reply [\"" + std::string(kWants) + "a.service\"]\n");
                EXPECT_EQ(t.link(std::string(kWants) + "a.service"), t.unit("a.service"));
                // The argument 1 asks for the runtime directory. The link was made in the
                // persistent one, so nothing is listed.
                EXPECT_EQ(t.call("GetUnitFileLinks s:a.service b:1"), "reply []\n");

                // Flags: a bit beyond the three is refused before anything happens; portable is one of them.
                EXPECT_EQ(t.call("EnableUnitFilesWithFlags as:static.service t:8"),
                          "error org.freedesktop.DBus.Error.InvalidArgs Invalid argument\n");
                // 4 is within the three known bits and 8 is not, so this call gets through where
                // the last one failed. The unit has no [Install] section: the boolean is false, no
                // link is made and no signal is sent.
                EXPECT_EQ(t.call("EnableUnitFilesWithFlags as:static.service t:4"), "reply false []\n");
                // Disabling accepts fewer bits than enabling does: 2 is refused here although it
                // is one of the three. The link still being there shows that the refusal came
                // before any removal.
                EXPECT_EQ(t.call("DisableUnitFilesWithFlags as:a.service t:2"),
                          "error org.freedesktop.DBus.Error.InvalidArgs Invalid argument\n");
                EXPECT_EQ(t.link(std::string(kWants) + "a.service"), t.unit("a.service"));

                // A masked unit fails the call with its error; enabling checks every unit before the first link.
                EXPECT_EQ(t.call("EnableUnitFiles as:m.service b:0 b:0"),
                          "error org.freedesktop.vexmora1.UnitMasked Unit " + t.unit("m.service") + " is masked\n");
                // c.service could be enabled on its own and stands first in the list. The masked
                // unit after it still fails the call as a whole, and the missing link below shows
                // that nothing was half done.
                EXPECT_EQ(t.call("EnableUnitFiles as:c.service,m.service b:0 b:0"),
                          "error org.freedesktop.vexmora1.UnitMasked Unit " + t.unit("m.service") + " is masked\n");
                EXPECT_EQ(t.link(std::string(kWants) + "c.service"), "");

                // A removal has no target to report, so the third string of the change is empty.
                out = t.call("DisableUnitFiles as:a.service b:0");
                EXPECT_EQ(out, "signal UnitFilesChanged \nreply [[\"unlink\", \"" + std::string(kWants) +
                                       "a.service\", \"\"]]\n")
                        << t.pid1->log();
                EXPECT_EQ(t.link(std::string(kWants) + "a.service"), "");
                EXPECT_EQ(t.call("GetUnitFileState s:a.service"), "reply \"disabled\"\n");
                // The link is gone already, so there is no change and no signal. The boolean is
                // still true, as it speaks of the unit's [Install] section and not of what was
                // done.
                EXPECT_EQ(t.call("DisableUnitFilesWithFlagsAndInstallInfo as:a.service t:0"), "reply true []\n");

                // Another user is asked for through polkit (there is none on this bus) before anything is made.
                EXPECT_EQ(t.bus_call("EnableUnitFiles as:a.service b:0 b:0", "65534"),
                          "error org.freedesktop.DBus.Error.AccessDenied Permission denied\n");
                EXPECT_EQ(t.link(std::string(kWants) + "a.service"), "");
                // An answer that comes later runs the call again from the start, and only then is the link made.
                if (vxtest::PolkitAuthority::available()) {
                        vxtest::PolkitAuthority polkit(t.pid1->bus_address(), false,
                                                       "org.freedesktop.vexmora1.manage-unit-files:0.3");
                        out = t.bus_call("EnableUnitFiles as:a.service b:0 b:0", "65534");
                        // The sender in a bus reply is the manager's connection name, which the
                        // test does not know. Searching from position 6, just past "reply ", finds
                        // the space behind that name, and the text from there on can be compared
                        // exactly.
                        EXPECT_EQ(out.substr(out.find(' ', 6)), " true [[\"symlink\", \"" + std::string(kWants) +
                                                                        "a.service\", \"" + t.unit("a.service") +
                                                                        "\"]]\n")
                                << out;
                        // The method ran twice, before and after the answer, but the question was
                        // asked once: the second run used the answer it already had.
                        EXPECT_EQ(polkit.calls().size(), 1u);
                        EXPECT_EQ(t.link(std::string(kWants) + "a.service"), t.unit("a.service"));
                }
                EXPECT_EQ(t.pid1->stop(), 0) << t.pid1->log();
        });
}

// The steps build on each other and their order matters: the preset needs b enabled first, the
// single preset needs a left enabled by the full one, and masking default.target needs the link
// made just before.
TEST(ManagerUnitFiles, MasksPresetsDefaultTargetAndDependencies) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                UnitFilesPid1 t;
                t.units.file("a.service", kInstall);
                t.units.file("b.service", kInstall);
                t.units.file("multi-user.target", "[Unit]\n");
                t.units.file("x.target", "[Unit]\n");
                ASSERT_EQ(symlink("/dev/null", t.unit("m.service").c_str()), 0);
                t.start();
                ASSERT_TRUE(t.pid1->wait_ready()) << t.pid1->log();

                // Mask and unmask answer without the boolean.
                EXPECT_EQ(t.call("MaskUnitFiles as:a.service b:0 b:0"),
                          "signal UnitFilesChanged \nreply [[\"symlink\", \"/etc/vexmora/system/a.service\", "
                          "\"/dev/null\"]]\n");
                // The mask is a link under the unit's name in the configuration directory, which
                // takes precedence over the unit directory. The unit file itself is untouched, so
                // removing the link is enough to unmask.
                EXPECT_EQ(t.link("/etc/vexmora/system/a.service"), "/dev/null");
                EXPECT_EQ(t.call("UnmaskUnitFiles as:a.service b:0"),
                          "signal UnitFilesChanged \nreply [[\"unlink\", \"/etc/vexmora/system/a.service\", \"\"]]\n");

                // The empty mode is full: a enabled by the default rule, b's link removed by its own; the masked
                // unit that cannot be enabled is left out of a reply that has other changes.
                vxtest::make_dirs(t.inside("/etc/vexmora/system-preset"));
                // Written while the manager is running and without a reload in between, so the
                // preset call has to read the rules from disk itself. a.service is not named in it
                // and falls to the default, which is to enable.
                vxtest::write_file(t.inside("/etc/vexmora/system-preset/50-test.preset"), "disable b.service\n");
                // b gets a link first so that the disable rule has something to remove. rfind()
                // with position 0 tests only the beginning of the text; the rest does not matter
                // at this step.
                ASSERT_EQ(
                        t.call("EnableUnitFiles as:b.service b:0 b:0").rfind("signal UnitFilesChanged \nreply true", 0),
                        0u);
                std::string out = t.call("PresetAllUnitFiles s: b:0 b:0");
                // The preset goes over every unit file on the search path, so the reply is
                // searched for the two expected changes and not compared as a whole.
                EXPECT_NE(out.find("[\"symlink\", \"" + std::string(kWants) + "a.service\", \"" + t.unit("a.service")),
                          std::string::npos)
                        << out;
                EXPECT_NE(out.find("[\"unlink\", \"" + std::string(kWants) + "b.service\""), std::string::npos) << out;
                EXPECT_EQ(t.link(std::string(kWants) + "a.service"), t.unit("a.service"));
                EXPECT_EQ(t.link(std::string(kWants) + "b.service"), "");
                EXPECT_EQ(t.call("PresetAllUnitFiles s:some b:0 b:0"),
                          "error org.freedesktop.DBus.Error.InvalidArgs Invalid argument\n");
                // An unknown mode is an error and does not fall back to the full preset, both here
                // for a single unit and above for all of them.
                EXPECT_EQ(t.call("PresetUnitFilesWithMode as:b.service s:bogus b:0 b:0"),
                          "error org.freedesktop.DBus.Error.InvalidArgs Invalid argument\n");
                // The preset of all units already enabled a.service, so its own preset finds
                // nothing to change and no signal goes out.
                EXPECT_EQ(t.call("PresetUnitFiles as:a.service b:0 b:0"), "reply true []\n");

                // Only Wants and Requires are dependencies a unit file can be given.
                EXPECT_EQ(t.call("AddDependencyUnitFiles as:b.service s:x.target s:BindsTo b:0 b:0"),
                          "error org.freedesktop.DBus.Error.InvalidArgs Invalid argument\n");
                // The refused type did not fall back to a Wants link either.
                EXPECT_EQ(t.link("/etc/vexmora/system/x.target.wants/b.service"), "");
                // The type picks the directory: Requires puts the link in x.target.requires, where
                // Wants would use x.target.wants.
                out = t.call("AddDependencyUnitFiles as:b.service s:x.target s:Requires b:0 b:0");
                EXPECT_NE(out.find("\"/etc/vexmora/system/x.target.requires/b.service\""), std::string::npos) << out;
                EXPECT_EQ(t.link("/etc/vexmora/system/x.target.requires/b.service"), t.unit("b.service"));

                // The default target is nothing but a link named default.target in the
                // configuration directory. GetDefaultTarget answers with the name of the unit it
                // leads to.
                EXPECT_EQ(t.call("SetDefaultTarget s:x.target b:0"),
                          "signal UnitFilesChanged \nreply [[\"symlink\", \"/etc/vexmora/system/default.target\", \"" +
                                  t.unit("x.target") + "\"]]\n");
                EXPECT_EQ(t.call("GetDefaultTarget"), "reply \"x.target\"\n");
                // The last argument is force. It is needed because default.target already exists
                // as the link made above, which the mask has to replace.
                EXPECT_EQ(t.call("MaskUnitFiles as:default.target b:0 b:1").rfind("signal UnitFilesChanged", 0), 0u);
                EXPECT_EQ(t.call("GetDefaultTarget"),
                          "error org.freedesktop.vexmora1.UnitMasked Unit file is masked.\n");

                // Refused before the arguments are even read.
                EXPECT_EQ(t.bus_call("AddDependencyUnitFiles as:b.service s:x.target s:BindsTo b:0 b:0", "65534"),
                          "error org.freedesktop.DBus.Error.AccessDenied Permission denied\n");
                EXPECT_EQ(t.pid1->stop(), 0) << t.pid1->log();
        });
}

// Links of the runtime directory, a unit file from outside the search path, the listing, re-enabling and
// reverting what the configuration directory added.
TEST(ManagerUnitFiles, RuntimeLinkedListedReenabledReverted) {
        skip_without_peers();
        vxtest::run_in_cgroup_sandbox([] {
                UnitFilesPid1 t;
                t.units.file("a.service", kInstall);
                t.units.file("multi-user.target", "[Unit]\n");
                // This directory is not on the manager's search path, so the unit in it can be
                // named only by its full path.
                vxtest::TempDir outside{"unit-files-outside"};
                outside.file("o.service", "[Service]\nExecStart=/bin/true\n");
                t.start();
                ASSERT_TRUE(t.pid1->wait_ready()) << t.pid1->log();

                const std::string run_wants = "/run/vexmora/system/multi-user.target.wants/a.service";
                // The first boolean moves the link from /etc to /run, and the unit's state is then
                // reported as enabled-runtime. The target of the link is the same.
                EXPECT_EQ(t.call("EnableUnitFiles as:a.service b:1 b:0"),
                          "signal UnitFilesChanged \nreply true [[\"symlink\", \"" + run_wants + "\", \"" +
                                  t.unit("a.service") + "\"]]\n");
                EXPECT_EQ(t.link(run_wants), t.unit("a.service"));
                EXPECT_EQ(t.call("GetUnitFileState s:a.service"), "reply \"enabled-runtime\"\n");
                EXPECT_EQ(t.call("GetUnitFileLinks s:a.service b:1"), "reply [\"" + run_wants + "\"]\n");
                // Both filters must hold for a unit file to be listed, the state and the name
                // pattern. Of the services on the search path only a.service is enabled in /run.
                EXPECT_EQ(t.call("ListUnitFilesByPatterns as:enabled-runtime as:*.service"),
                          "reply [[\"" + t.unit("a.service") + "\", \"enabled-runtime\"]]\n");
                EXPECT_EQ(t.call("GetUnitFileState s:none.service"),
                          "error org.freedesktop.DBus.Error.FileNotFound No such file or directory\n");

                // Re-enabling moves the link to the persistent directory the call names.
                std::string out = t.call("ReenableUnitFiles as:a.service b:0 b:0");
                // Searched and not compared in full, as re-enabling is a disable followed by an
                // enable and its reply can carry removals beside the new link.
                EXPECT_NE(out.find("[\"symlink\", \"" + std::string(kWants) + "a.service\""), std::string::npos) << out;
                EXPECT_EQ(t.link(std::string(kWants) + "a.service"), t.unit("a.service"));

                // The link goes straight into the configuration directory under the file's own
                // name, not into a .wants directory. That makes the unit known without enabling
                // it, hence the state linked.
                EXPECT_EQ(t.call("LinkUnitFiles as:" + outside.path() + "/o.service b:0 b:0"),
                          "signal UnitFilesChanged \nreply [[\"symlink\", \"/etc/vexmora/system/o.service\", \"" +
                                  outside.path() + "/o.service\"]]\n");
                EXPECT_EQ(t.call("GetUnitFileState s:o.service"), "reply \"linked\"\n");

                // Drop-ins count as local changes to a unit. Reverting removes the whole directory
                // with the file in it and reports the directory as one unlink.
                vxtest::make_dirs(t.inside("/etc/vexmora/system/a.service.d"));
                vxtest::write_file(t.inside("/etc/vexmora/system/a.service.d/x.conf"), "[Unit]\n");
                out = t.call("RevertUnitFiles as:a.service");
                EXPECT_NE(out.find("[\"unlink\", \"/etc/vexmora/system/a.service.d\", \"\"]"), std::string::npos)
                        << out;
                struct stat st;
                EXPECT_NE(stat(t.inside("/etc/vexmora/system/a.service.d").c_str(), &st), 0);
                EXPECT_EQ(t.pid1->stop(), 0) << t.pid1->log();
        });
}

// The reply of a change list, made on a socket pair: failures of single units are left out beside
// successes and become the call's error when alone.
TEST(ManagerUnitFiles, ReplyOfChanges) {
        // One change as an install operation records it. A type of 0 or more is a kind of change
        // that was made or noted; a negative type is the errno with which this path or unit
        // failed. The source may be null.
        struct Entry {
                int type;
                const char *path, *source;
        };
        const struct Row {
                const char *name;
                // Whether the reply starts with a boolean: negative for none, 0 for false and 1
                // for true.
                int carries;
                std::vector<Entry> changes;
                const char *reply; // the boolean, if any, then each change; NULL: an error
                // Read only when reply is null, so rows that expect a reply can leave both out.
                const char *error = nullptr, *message = nullptr;
        } rows[] = {
                {"mixed",
                 1,
                 {{-ERFKILL, "m.service", nullptr}, {INSTALL_CHANGE_SYMLINK, "/etc/a", "/usr/a"}},
                 "true symlink /etc/a /usr/a;"},
                {"no boolean",
                 -1,
                 {{INSTALL_CHANGE_UNLINK, "/etc/a", nullptr}, {INSTALL_CHANGE_IS_MASKED, "/m", nullptr}},
                 "unlink /etc/a ;masked /m ;"},
                {"nothing", 0, {}, "false "},
                {"only failures",
                 1,
                 {{-ERFKILL, "m.service", nullptr}, {-ENOENT, "n.service", nullptr}},
                 nullptr,
                 "org.freedesktop.vexmora1.UnitMasked",
                 "Unit m.service is masked"},
                {"linked",
                 -1,
                 {{-EEXIST, "/etc/a", "/x"}},
                 nullptr,
                 "org.freedesktop.vexmora1.UnitExists",
                 "File '/etc/a' already exists and is a symlink to /x"},
                {"plain errno",
                 -1,
                 {{-EPERM, "/etc/p", nullptr}},
                 nullptr,
                 "org.freedesktop.DBus.Error.AccessDenied",
                 "File /etc/p: Operation not permitted"},
        };
        vxtest::DirectPair pair;
        pair.run();
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                InstallChange *changes = nullptr;
                size_t n = 0;
                // install_changes_add() returns the type it was given, also a negative one, so a
                // failure entry is compared with its own errno and is not an error of the call.
                for (const Entry &e : row.changes)
                        ASSERT_EQ(install_changes_add(&changes, &n, e.type, e.path, e.source), e.type);
                OwnedBusMessage c = pair.new_call("/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager",
                                                  "EnableUnitFiles");
                uint64_t cookie;
                // The cookie ties the answer to this request and is used below to pick the reply
                // on the client's side.
                ASSERT_EQ(vx_bus_send(pair.client.get(), c.get(), &cookie), 1);
                OwnedBusMessage got = vxtest::next_unhandled(pair.server.get());
                ASSERT_NE(got, nullptr);
                vx_bus_error error = {};
                // Takes over the change list, which is why nothing here frees it on either path.
                // With "mixed" the masked unit is dropped and the symlink answered; with "only
                // failures" the first entry decides, so the error speaks of m.service and not of
                // n.service.
                int r = reply_install_changes_and_free(got.get(), row.carries, changes, n, &error);
                // The failure comes back as a negative result with the error filled in, and no
                // reply has been sent by this function. The row ends here, as waiting for an
                // answer would be pointless.
                if (!row.reply) {
                        EXPECT_LT(r, 0);
                        EXPECT_STREQ(error.name, row.error);
                        EXPECT_STREQ(error.message, row.message);
                        vx_bus_error_free(&error);
                        continue;
                }
                ASSERT_GE(r, 0);
                OwnedBusMessage reply = pair.answer_to(cookie);
                ASSERT_NE(reply, nullptr);
                std::string text;
                // The message is read in order, so the boolean has to be taken out before the
                // array can be entered.
                if (row.carries >= 0) {
                        int b;
                        ASSERT_EQ(vx_bus_message_read(reply.get(), "b", &b), 1);
                        text = b ? "true " : "false ";
                }
                ASSERT_EQ(vx_bus_message_enter_container(reply.get(), 'a', "(sss)"), 1);
                const char *type, *path, *source;
                // The read returns 0 at the end of the array, so an empty list leaves just "false
                // ". A null source travels as an empty string, which gives the space before the
                // semicolon in "unlink /etc/a ;".
                while (vx_bus_message_read(reply.get(), "(sss)", &type, &path, &source) > 0)
                        text += std::string(type) + " " + path + " " + source + ";";
                EXPECT_EQ(text, row.reply);
        }
}

// Without a failed unit in the list the operation's own error stands, and a failure is never success.
TEST(ManagerUnitFiles, InstallErrorWithoutAFailedUnit) {
        // The list holds one successful change and no failure, so there is no unit to blame. A
        // result of -EEXIST is handed back as it is, while 0 becomes -EINVAL, so a caller already
        // on its error path cannot return success by mistake.
        for (int result : {-EEXIST, 0}) {
                InstallChange *changes = nullptr;
                size_t n = 0;
                ASSERT_EQ(install_changes_add(&changes, &n, INSTALL_CHANGE_SYMLINK, "/etc/a", "/usr/a"), 0);
                vx_bus_error error = {};
                EXPECT_EQ(install_error(&error, result, changes, n), result < 0 ? result : -EINVAL);
                // Only the number is returned. The error stays unset because there is no failed
                // entry from which to build a name and a message.
                EXPECT_FALSE(vx_bus_error_is_set(&error));
        }
}

} // namespace
