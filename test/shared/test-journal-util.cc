// The access checks after opening a reader: the group hint as a user who is not root (the journal
// directory's default ACL set by setfacl), one warning per kind of error, and the journal of a container
// opened through a stand-in machine manager on a private bus.
#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bus-peer.h"
#include "dbus-broker.h"
#include "files.h"
#include "journal-reader.h"
#include "journal-util.h"
#include "journal-writer.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::capture_log;
using OwnedJournal = Owned<vx_journal, vx_journal_close>;

// The tests check what is returned and logged about journals that could not be opened, and how a
// container's journal is reached. Readers are opened on scratch directories with no file or one
// file, add_error() plants failures in the reader's error map, and journal_access_check_and_warn()
// then turns that state into warnings, a hint or an error. The hint test gives up root after its
// setup, within a sandbox. The machine test has a Python service on a private bus answer
// journal_open_machine().
OwnedJournal open_dir(const std::string &path) {
        OwnedJournal j;
        EXPECT_EQ(vx_journal_open_directory(j.put(), path.c_str(), 0), 0);
        return j;
}

// The key is the negative error code itself, so the map holds one path for each code. The result
// must be 1, a new entry. The path is duplicated so that the map gets a heap string and not the
// caller's literal.
void add_error(vx_journal *j, int error, const char *path) {
        ASSERT_EQ(hashmap_ensure_put(&j->errors, &trivial_hash_ops, INT_TO_PTR(error), strdup(path)), 1);
}

// A directory holding one journal file with one entry.
struct JournalDir {
        vxtest::NewJournal w;
        JournalDir() {
                DualTimestamp ts = {1000, 10};
                vx_id128_t boot = {{1}};
                // A constructor cannot use the ASSERT macros, which return from the function on
                // failure. The fixed times and boot ID keep the entry independent of the clock and
                // the host.
                EXPECT_EQ(w.append({"MESSAGE=in the container"}, &ts, &boot), 0);
        }
};

TEST(JournalUtil, NothingFound) {
        vxtest::TempDir empty("empty");
        OwnedJournal j = open_dir(empty.path());
        // Starts at a value the call is not expected to return, so the 0 below has to come from
        // the call.
        int r = -1;
        std::string log = capture_log([&] { r = journal_access_check_and_warn(j.get(), false, false); });
        EXPECT_EQ(r, 0);
        EXPECT_LOGGED(log, "No journal files were found.");
        // The second argument is the quiet flag: the same empty directory now gives no notice.
        log = capture_log([&] { r = journal_access_check_and_warn(j.get(), true, false); });
        EXPECT_EQ(log.find("No journal files"), std::string::npos) << log;
        // Finding nothing is not the same as being refused: without an -EACCES among the errors
        // the access does not count as blocked.
        EXPECT_FALSE(journal_access_blocked(j.get()));
}

TEST(JournalUtil, OneWarningPerError) {
        JournalDir d;
        OwnedJournal j = open_dir(d.w.dir.path());
        // The first four codes each have a wording of their own, while -EIO gets the general line
        // that ends with the text of the error. Each line is looked for separately, so the order
        // in which the map is walked does not matter.
        add_error(j.get(), -ENODATA, "/x/truncated.journal");
        add_error(j.get(), -EBADMSG, "/x/corrupt.journal");
        add_error(j.get(), -EPROTONOSUPPORT, "/x/new.journal");
        add_error(j.get(), -ETOOMANYREFS, "/x/many.journal");
        add_error(j.get(), -EIO, "/x/dir");
        int r = -1;
        // Quiet silences the hint only, never the warnings.
        std::string log = capture_log([&] { r = journal_access_check_and_warn(j.get(), true, false); });
        // These errors are only reported, and the result stays 0.
        EXPECT_EQ(r, 0);
        EXPECT_LOGGED(log, "Journal file /x/truncated.journal is truncated, ignoring file.");
        EXPECT_LOGGED(log, "Journal file /x/corrupt.journal corrupted, ignoring file.");
        EXPECT_LOGGED(log, "Journal file /x/new.journal uses an unsupported feature, ignoring file.\n"
                           "Use VEXMORA_LOG_LEVEL=debug scrivenctl --file=/x/new.journal to see the details.");
        EXPECT_LOGGED(log, "Too many journal files (limit is at 7168) in scope, ignoring file '/x/many.journal'.");
        EXPECT_LOGGED(log, "An error was encountered while opening journal file or directory /x/dir, ignoring file: "
                           "Input/output error");
}

TEST(JournalUtil, BlockedAsRoot) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        JournalDir d;
        OwnedJournal j = open_dir(d.w.dir.path());
        // The error has to be planted because file permissions do not stop root from opening a
        // file.
        add_error(j.get(), -EACCES, "/x/secret.journal");
        // A single -EACCES is enough for this, even though another file could be opened.
        EXPECT_TRUE(journal_access_blocked(j.get()));
        int r = -1;
        std::string log = capture_log([&] { r = journal_access_check_and_warn(j.get(), false, false); });
        EXPECT_EQ(r, 0) << "a file was opened";
        EXPECT_EQ(log.find("Hint"), std::string::npos) << "root needs no hint: " << log;
        EXPECT_EQ(log.find("secret"), std::string::npos) << "no warning for EACCES: " << log;

        // The same error without any opened file is no longer passed over: it becomes the result
        // and gets a message.
        vxtest::TempDir empty("empty");
        OwnedJournal none = open_dir(empty.path());
        add_error(none.get(), -EACCES, "/x/secret.journal");
        log = capture_log([&] { r = journal_access_check_and_warn(none.get(), false, false); });
        EXPECT_EQ(r, -EACCES);
        EXPECT_LOGGED(log, "No journal files were opened due to insufficient permissions.");
}

// Becomes /etc/group in the sandbox. There setfacl turns the names adm and wheel into numbers,
// which is what an ACL stores, and the hint needs the file again to get from numbers back to
// names.
constexpr const char *GROUPS = "root:x:0:\nadm:x:4:\nwheel:x:10:\nvexmora-journal:x:190:\nnogroup:x:65534:\n";

TEST(JournalUtil, HintNamesTheGroups) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root to become another user";
        // The shell prints the path of setfacl or nothing, and "|| true" keeps a missing program
        // from counting as a failed command.
        if (vxtest::run_command("command -v setfacl || true").empty())
                VX_SKIP_MISSING_PEER() << "setfacl (acl) is not installed";

        // The directory tested is /run/log/journal when it exists (the sandbox's own /run), else
        // /var/log/journal, which a scratch directory is bound over.
        struct Case {
                std::string acl;
                bool other_users;
                bool in_run;
                std::string want;
        };
        // The first two cases list their groups in opposite order and expect the same sorted
        // names, with vexmora-journal added to those of the ACL. The first case wants
        // /var/log/journal but falls back to /run when the host lacks that directory, since a bind
        // mount needs an existing target. Without an ACL only vexmora-journal is left and the
        // sentence takes its form for a single group.
        const Case cases[] = {
                {"g:wheel:rx,g:adm:rx", true, access("/var/log/journal", F_OK) < 0,
                 "Hint: You are currently not seeing messages from other users and the system.\n"
                 "      Users in groups 'adm', 'vexmora-journal', 'wheel' can see all messages.\n"
                 "      Pass -q to turn off this notice."},
                {"g:adm:rx,g:wheel:rx", false, true,
                 "Hint: You are currently not seeing messages from the system.\n"
                 "      Users in groups 'adm', 'vexmora-journal', 'wheel' can see all messages.\n"
                 "      Pass -q to turn off this notice."},
                {"", false, true,
                 "Hint: You are currently not seeing messages from the system.\n"
                 "      Users in the 'vexmora-journal' group can see all messages. Pass -q to\n"
                 "      turn off this notice."},
        };
        for (const Case &c : cases) {
                vxtest::SandboxOptions o;
                o.files = {{"/etc/group", GROUPS}};
                vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                        vxtest::TempDir scratch("journal-acl");
                        std::string dir = scratch.path();
                        if (c.in_run) {
                                dir = "/run/log/journal";
                                vxtest::make_dirs(dir);
                        }
                        if (!c.acl.empty()) {
                                int status = 0;
                                // The -d option sets the default ACL, not the one for access to
                                // the directory itself. Error output is joined to s so that a
                                // failure shows the reason.
                                std::string s =
                                        vxtest::run_command("setfacl -d -m " + c.acl + " " + dir + " 2>&1", &status);
                                ASSERT_EQ(status, 0) << s;
                        }
                        // The ACL belongs to the directory, so it is seen through the bind mount
                        // too.
                        if (!c.in_run)
                                vxtest::bind_mount(dir, "/var/log/journal");

                        // The file is written and the reader opened while the process is still
                        // root; only the checks run as the other user.
                        JournalDir d;
                        OwnedJournal j = open_dir(d.w.dir.path());
                        add_error(j.get(), -EACCES, "/x/secret.journal");
                        // The order matters: once the user ID is no longer 0, the process may not
                        // change its groups. Clearing the supplementary groups keeps it out of the
                        // groups the hint names, and setting the real, effective and saved IDs
                        // leaves no way back to root.
                        ASSERT_EQ(setgroups(0, nullptr), 0);
                        ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
                        ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                        int r = -1;
                        std::string log =
                                capture_log([&] { r = journal_access_check_and_warn(j.get(), false, c.other_users); });
                        EXPECT_EQ(r, 0);
                        EXPECT_LOGGED(log, c.want);

                        // And the machine's journal stays closed to the user.
                        OwnedJournal m;
                        // The refusal must leave m empty as well as return an error.
                        log = capture_log([&] { r = journal_open_machine(m.put(), "box", 0); });
                        EXPECT_EQ(r, -EPERM);
                        EXPECT_FALSE(m);
                        EXPECT_LOGGED(log, "Using the --machine= switch requires root privileges.");
                });
        }
}

// The stand-in machine manager: OpenMachineRootDirectory("box") answers a descriptor of the root given
// as its second argument; any other name is an error.
constexpr const char *MACHINE_MANAGER = R"(
import os, sys
import dbus, dbus.mainloop.glib, dbus.service
from gi.repository import GLib

class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.machine1.Manager", in_signature="s", out_signature="h")
    def OpenMachineRootDirectory(self, name):
        if name != "box":
            raise dbus.exceptions.DBusException("No machine '%s' known" % name,
                                                name="org.freedesktop.machine1.NoSuchMachine")
        fd = os.open(sys.argv[2], os.O_RDONLY | os.O_DIRECTORY)
        return dbus.types.UnixFd(fd)

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName("org.freedesktop.machine1", bus)
Manager(bus, "/org/freedesktop/machine1")
print("ready", flush=True)
GLib.MainLoop().run()
)";

TEST(JournalUtil, OpenMachineThroughTheManager) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        // The imports are tried in a separate run first, so that a missing module skips the test
        // and does not show up later as a service that never gets ready.
        if (system("/usr/bin/python3 -c 'import dbus.mainloop.glib, dbus.service; from gi.repository import GLib' "
                   "2>/dev/null") != 0)
                VX_SKIP_MISSING_PEER() << "python3-dbus is not installed";

        vxtest::run_in_child([] {
                vxtest::TempDir dir("machine");
                const std::string root = dir / "root", bus = dir / "bus", script = dir / "manager.py";
                vxtest::make_dirs(bus);
                // The journal lies in the usual place below the machine's root, in a directory
                // named by a machine ID, and must be found from the descriptor of the root alone.
                const std::string journal_dir = root + "/var/log/journal/3d1219c7c4c5404aaa1f6d2a48adfda4";
                vxtest::make_dirs(journal_dir);
                {
                        vxtest::NewJournal w;
                        DualTimestamp ts = {1000, 10};
                        vx_id128_t boot = {{1}};
                        ASSERT_EQ(w.append({"MESSAGE=in the container"}, &ts, &boot), 0);
                        // rename() works only within one file system, so the scratch directory of
                        // w and the machine's tree have to share one. The block ends the life of w
                        // before the machine is opened.
                        ASSERT_EQ(rename(w.path.c_str(), (journal_dir + "/system.journal").c_str()), 0);
                }
                vxtest::write_file(script, MACHINE_MANAGER);

                vxtest::DbusBroker broker(bus);
                // Set before journal_open_machine() connects, so that the system bus it asks for
                // is the private one.
                ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", broker.address().c_str(), 1), 0);
                // The script takes the bus address as its first argument and the root directory as
                // its second.
                vxtest::BusPeer peer({"/usr/bin/python3", script, broker.address(), root});
                // The script prints this after it owns the bus name and has exported its object. A
                // call made earlier could find nobody to answer.
                ASSERT_EQ(peer.read_line(), "ready");

                OwnedJournal j;
                int r = -1;
                std::string log = capture_log([&] { r = journal_open_machine(j.put(), "box", 0); });
                ASSERT_EQ(r, 0) << log;
                // A reader starts in front of the first entry, so it must be moved before data can
                // be read.
                ASSERT_EQ(vx_journal_next(j.get()), 1);
                const void *data;
                size_t size;
                ASSERT_EQ(vx_journal_get_data(j.get(), "MESSAGE", &data, &size), 0);
                // The string is built from pointer and size, without relying on a NUL behind the
                // data.
                EXPECT_EQ(std::string(static_cast<const char *>(data), size), "MESSAGE=in the container");

                OwnedJournal none;
                // The service raises an error for any name but "box". Its text has to reach the
                // log behind the machine's name, and none stays empty.
                log = capture_log([&] { r = journal_open_machine(none.put(), "nobox", 0); });
                EXPECT_LT(r, 0);
                EXPECT_FALSE(none);
                EXPECT_LOGGED(log, "Failed to open root directory of machine 'nobox': No machine 'nobox' known");
        });
}

} // namespace
