// Tests of setting up the machine ID at boot and committing a transient one.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "log-capture.h"
#include "machine-id-setup.h"
#include "mountpoint-util.h"
#include "notify-receiver.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

// Passed as the root directory in most tests, so that files below it are used in place of the
// host's own /etc, /run and /var.
constexpr const char *kRoot = "/tmp/image";
// The text form without a newline, as id_text() gives it. The tables add the "\n" that the file
// holds.
constexpr const char *kKnownId = "0123456789abcdef0123456789abcdef";

std::string id_text(vx_id128_t id) {
        char s[VX_ID128_STRING_MAX];
        // The std::string return value copies the text before the local buffer goes away.
        return vx_id128_to_string(id, s);
}

bool is_mount_point(const std::string &path) {
        // The call returns a negative errno on failure, so the comparison with 0 counts an error,
        // such as a missing file, as "not a mount point".
        return path_is_mount_point_full(path.c_str(), nullptr, 0) > 0;
}

// An image root below the private /tmp; its /etc is a tmpfs of its own, read-only when asked, holding
// machine-id with content (NULL: no file).
void make_image(const char *content, bool read_only) {
        vxtest::make_dirs(std::string(kRoot) + "/run");
        vxtest::make_dirs(std::string(kRoot) + "/var");
        // A mount of its own lets /etc become read-only by itself, while /run below the same root
        // stays writable for the transient ID.
        vxtest::mkdir_mount_tmpfs(std::string(kRoot) + "/etc");
        // An empty string creates an empty file and null creates none. The code under test treats
        // the two differently when /etc is read-only.
        if (content)
                vxtest::write_file(std::string(kRoot) + "/etc/machine-id", content, 0444);
        // Must come last, since the file above could not be created on a read-only mount.
        if (read_only) {
                ASSERT_EQ(
                        mount(nullptr, (std::string(kRoot) + "/etc").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                        0);
        }
}

void in_sandbox(const std::function<void(vxtest::NotifyReceiver &)> &body) {
        vxtest::run_in_sandbox(vxtest::SandboxOptions{}, [&](vxtest::Sandbox &) {
                // The receiver exists before its address is published, so a message sent by the
                // body has somewhere to go. An abstract address needs no file in the sandbox's
                // file system.
                vxtest::NotifyReceiver notify(vxtest::NotifyReceiver::abstract_name());
                setenv("NOTIFY_SOCKET", notify.address().c_str(), 1);
                // A credential inherited from the caller's environment could supply a machine ID
                // and change the results. Tests that want one set the variable again in their
                // body.
                unsetenv("CREDENTIALS_DIRECTORY");
                body(notify);
        });
}

TEST(MachineIdSetup, StoredOrTransient) {
        // A writable /etc gets the new ID stored, whether the file was empty, missing,
        // "uninitialized" or not an ID. A valid ID is kept even when /etc is read-only. With a
        // read-only /etc and no valid ID, a file from /run is mounted over the old one, whose
        // content stays as it was. When the flag forces this on a writable /etc, the file below
        // changes from empty to "uninitialized".
        const struct {
                const char *content; // of /etc/machine-id, NULL: missing
                bool read_only;
                unsigned flags;
                bool keeps_known;  // the stored ID stays
                bool transient;    // mounted from /run/machine-id
                const char *below; // what the /etc file holds underneath (NULL: the new ID)
        } cases[] = {
                {"", false, 0, false, false, nullptr},
                {nullptr, false, 0, false, false, nullptr},
                {"uninitialized\n", false, 0, false, false, nullptr},
                {"0123456789abcdef0123456789abcdef\n", true, 0, true, false, nullptr},
                {"", true, 0, false, true, ""},
                {"uninitialized\n", true, 0, false, true, "uninitialized\n"},
                {"", false, MACHINE_ID_SETUP_FORCE_TRANSIENT, false, true, "uninitialized\n"},
                {"not an id\n", false, 0, false, false, nullptr},
        };
        for (const auto &c : cases) {
                in_sandbox([&c](vxtest::NotifyReceiver &notify) {
                        ASSERT_NO_FATAL_FAILURE(make_image(c.content, c.read_only));
                        std::string etc = std::string(kRoot) + "/etc/machine-id";
                        vx_id128_t id = {};
                        std::string log = vxtest::capture_log(
                                [&] { ASSERT_EQ(machine_id_setup(kRoot, VX_ID128_NULL, c.flags, &id), 0); });
                        std::string text = id_text(id);
                        if (c.keeps_known) {
                                EXPECT_EQ(text, kKnownId);
                        }
                        // Holds for stored and transient IDs alike: whoever reads /etc/machine-id
                        // sees the ID that was returned, followed by a newline.
                        EXPECT_EQ(vxtest::read_file(etc), text + "\n");
                        EXPECT_EQ(is_mount_point(etc), c.transient);
                        if (c.transient) {
                                EXPECT_LOGGED(log, "Installed transient " + etc + " file.");
                                EXPECT_EQ(vxtest::read_file(std::string(kRoot) + "/run/machine-id"), text + "\n");
                                EXPECT_EQ(vxtest::mode_of(std::string(kRoot) + "/run/machine-id"), 0444u);
                                // The tests run with root's rights, which pass the check of the
                                // 0444 mode, so write access can fail here just because the mount
                                // is read-only.
                                EXPECT_EQ(access(etc.c_str(), W_OK), -1); // the bind mount is read-only
                                // Taking the mount away uncovers the file below, which the next
                                // line compares. The checks of the mounted file therefore have to
                                // come first.
                                ASSERT_EQ(umount2(etc.c_str(), 0), 0);
                                EXPECT_EQ(vxtest::read_file(etc), c.below);
                        }
                        // The service manager is told the same ID that was stored and returned.
                        auto m = notify.next();
                        ASSERT_TRUE(m);
                        EXPECT_EQ(m->payload, "X_VEXMORA_MACHINE_ID=" + text);
                });
        }
}

TEST(MachineIdSetup, MissingOnReadOnlyEtcCannotBoot) {
        in_sandbox([](vxtest::NotifyReceiver &notify) {
                // Without a file there is nothing to mount a transient ID over, and a read-only
                // /etc does not allow one to be created. This is why a missing file fails where an
                // empty one succeeds.
                ASSERT_NO_FATAL_FAILURE(make_image(nullptr, true));
                // Starts out with a known pattern, so untouched() can tell whether the failing
                // call wrote to its output.
                vxtest::Poisoned<vx_id128_t> id;
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(machine_id_setup(kRoot, VX_ID128_NULL, 0, id.put()), -ENOENT); });
                EXPECT_LOGGED(log, "System cannot boot: Missing /etc/machine-id and /etc is mounted read-only.");
                EXPECT_TRUE(id.untouched());
                // No ID was set up, so none may be announced either.
                EXPECT_FALSE(notify.next(100));
        });
}

TEST(MachineIdSetup, CallerIdDbusIdAndFirmware) {
        vx_id128_t caller;
        ASSERT_EQ(vx_id128_from_string("fedcba9876543210fedcba9876543210", &caller), 0);
        // An ID from the caller wins over a stored one. With the firmware flag the caller's ID
        // loses: the stored one is kept, and with an empty file the D-Bus ID is taken. A D-Bus
        // file that is a symlink or holds the all-zero ID is passed over, and a different ID
        // results.
        const struct {
                const char *stored; // /etc/machine-id
                const char *dbus;   // /var/lib/dbus/machine-id, NULL: none; "@link" a symlink to a valid one
                unsigned flags;
                const char *want; // NULL: a random one
        } cases[] = {
                {"", nullptr, 0, "fedcba9876543210fedcba9876543210"},
                {"0123456789abcdef0123456789abcdef\n", nullptr, 0, "fedcba9876543210fedcba9876543210"},
                {"0123456789abcdef0123456789abcdef\n", nullptr, MACHINE_ID_SETUP_FORCE_FIRMWARE, kKnownId},
                {"", "00112233445566778899aabbccddeeff\n", MACHINE_ID_SETUP_FORCE_FIRMWARE,
                 "00112233445566778899aabbccddeeff"},
                {"", "@link", MACHINE_ID_SETUP_FORCE_FIRMWARE, nullptr},
                {"", "00000000000000000000000000000000\n", MACHINE_ID_SETUP_FORCE_FIRMWARE, nullptr},
        };
        for (const auto &c : cases) {
                in_sandbox([&](vxtest::NotifyReceiver &) {
                        ASSERT_NO_FATAL_FAILURE(make_image(c.stored, false));
                        std::string dbus = std::string(kRoot) + "/var/lib/dbus/machine-id";
                        vxtest::make_dirs(std::string(kRoot) + "/var/lib/dbus");
                        if (c.dbus && c.dbus[0] == '@') {
                                // The link points to a valid ID, so a refusal can be due to
                                // nothing but the link itself. Its relative target is looked up in
                                // the directory of the link.
                                vxtest::write_file(dbus + ".real", "00112233445566778899aabbccddeeff\n");
                                ASSERT_EQ(symlink("machine-id.real", dbus.c_str()), 0);
                        } else if (c.dbus)
                                vxtest::write_file(dbus, c.dbus);
                        vx_id128_t id = {};
                        ASSERT_EQ(machine_id_setup(kRoot, caller, c.flags, &id), 0);
                        std::string text = id_text(id);
                        if (c.want) {
                                EXPECT_EQ(text, c.want);
                        } else {
                                // There is no fixed text to expect, so the check is that the
                                // caller's ID was not used. The comparison with the file below
                                // still ties the result to what was stored.
                                EXPECT_NE(text, "fedcba9876543210fedcba9876543210");
                        }
                        EXPECT_EQ(vxtest::read_file(std::string(kRoot) + "/etc/machine-id"), text + "\n");
                });
        }
}

TEST(MachineIdSetup, HostSources) {
        // The first row offers two different IDs, and the one in /run/machine-id wins over the
        // credential. A credential may be written as a UUID with dashes and is stored without
        // them. One that cannot be parsed is ignored, so the setup still succeeds with another ID.
        const struct {
                const char *run_id;     // /run/machine-id
                const char *credential; // system.machine_id
                const char *want;
                const char *logged;
        } cases[] = {
                {"0123456789abcdef0123456789abcdef\n", "fedcba9876543210fedcba9876543210", kKnownId,
                 "Reusing machine ID stored in /run/machine-id."},
                {nullptr, "fedcba98-7654-3210-fedc-ba9876543210\n", "fedcba9876543210fedcba9876543210",
                 "Initializing machine ID from credential."},
                {nullptr, "not-an-id", nullptr, "Failed to parse system.machine_id credential, ignoring"},
                // Firmware asked for, but no product UUID here (a container, or none in the tables).
                {nullptr, "firmware\n", nullptr, "Initializing machine ID from random generator."},
        };
        for (const auto &c : cases) {
                in_sandbox([&c](vxtest::NotifyReceiver &) {
                        // These tests pass no root directory, so the code works on the sandbox's
                        // own /etc. The tmpfs hides the host's machine ID, which would otherwise
                        // be found first and kept.
                        vxtest::mount_tmpfs("/etc");
                        vxtest::make_file("/etc/machine-id", 0444);
                        if (vxtest::exists("/var/lib/dbus")) // the machine's own D-Bus ID would come first
                                vxtest::mount_tmpfs("/var/lib/dbus");
                        if (c.run_id)
                                vxtest::write_file("/run/machine-id", c.run_id);
                        vxtest::make_dirs("/tmp/creds");
                        vxtest::write_file("/tmp/creds/system.machine_id", c.credential);
                        // Done here because in_sandbox() has just removed the variable.
                        setenv("CREDENTIALS_DIRECTORY", "/tmp/creds", 1);
                        vx_id128_t id = {};
                        std::string log = vxtest::capture_log(
                                [&] { ASSERT_EQ(machine_id_setup(nullptr, VX_ID128_NULL, 0, &id), 0); });
                        EXPECT_LOGGED(log, c.logged);
                        if (c.want) {
                                EXPECT_EQ(id_text(id), c.want);
                        }
                        // Covers the rows without a fixed ID too: whatever was chosen must have
                        // been written to the file.
                        EXPECT_EQ(vxtest::read_file("/etc/machine-id"), id_text(id) + "\n");
                });
        }
}

TEST(MachineIdCommit, TransientBecomesPersistent) {
        in_sandbox([](vxtest::NotifyReceiver &) {
                ASSERT_NO_FATAL_FAILURE(make_image("", false));
                std::string etc = std::string(kRoot) + "/etc/machine-id";
                vx_id128_t id = {};
                // Forces the transient state on a writable /etc, which leaves a file below the
                // mount that the commit can write to.
                ASSERT_EQ(machine_id_setup(kRoot, VX_ID128_NULL, MACHINE_ID_SETUP_FORCE_TRANSIENT, &id), 0);
                ASSERT_TRUE(is_mount_point(etc));

                // Commit needs no ID from the caller: it takes the one in the mounted file, writes
                // it to the file below and removes the mount. The checks afterwards compare with
                // the ID returned by the setup, so a newly made one would be noticed.
                ASSERT_EQ(machine_id_commit(kRoot), 0);
                EXPECT_FALSE(is_mount_point(etc));
                EXPECT_EQ(vxtest::read_file(etc), id_text(id) + "\n");
                // Nothing left to do the second time.
                std::string log = vxtest::capture_log([] { EXPECT_EQ(machine_id_commit(kRoot), 0); });
                EXPECT_LOGGED(log, "is not a mount point. Nothing to do.");
        });
}

TEST(MachineIdCommit, FailureReturnsToTheInitialNamespace) {
        in_sandbox([](vxtest::NotifyReceiver &) {
                ASSERT_NO_FATAL_FAILURE(make_image("", false));
                std::string etc = std::string(kRoot) + "/etc/machine-id";
                // The ID output is optional, and null is accepted for it.
                ASSERT_EQ(machine_id_setup(kRoot, VX_ID128_NULL, MACHINE_ID_SETUP_FORCE_TRANSIENT, nullptr), 0);
                // The link text contains the inode number of the mount namespace. Equal text
                // before and after therefore means that the process is in the same namespace.
                std::string ns = vxtest::read_link("/proc/self/ns/mnt");
                // Installed after the setup, because a seccomp filter cannot be removed again and
                // would affect every later call. From here on umount2() fails with EBUSY.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_umount2, EBUSY}}), 0);
                EXPECT_EQ(machine_id_commit(kRoot), -EBUSY);
                EXPECT_EQ(vxtest::read_link("/proc/self/ns/mnt"), ns);
                // The failed commit must leave the transient ID in place, so that /etc/machine-id
                // stays usable.
                EXPECT_TRUE(is_mount_point(etc));
        });
}

TEST(MachineIdCommit, MountFromDiskIsRefused) {
        in_sandbox([](vxtest::NotifyReceiver &) {
                ASSERT_NO_FATAL_FAILURE(make_image("", false));
                // The "transient" file comes from a disk file system, not from memory.
                std::string etc = std::string(kRoot) + "/etc/machine-id";
                // Has to be a writable array, since mkstemp() replaces the X characters in place.
                char disk[] = "/var/tmp/vx-machine-id-XXXXXX";
                int fd = mkstemp(disk);
                ASSERT_GE(fd, 0) << strerror(errno);
                close(fd);
                vxtest::write_file(disk, "0123456789abcdef0123456789abcdef\n");
                vxtest::bind_mount(disk, etc);
                // The bind mount keeps the inode alive, so the name can go at once and no file is
                // left behind in /var/tmp, whatever the checks below say.
                unlink(disk);
                // The file holds a valid ID, so the refusal comes from where it is stored and not
                // from its content. The mount must survive the refusal.
                EXPECT_EQ(machine_id_commit(kRoot), -EROFS);
                EXPECT_TRUE(is_mount_point(etc));
        });
}

} // namespace
