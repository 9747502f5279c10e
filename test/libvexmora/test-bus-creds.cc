// Credentials of processes read from /proc: real children, PID 1 of a namespace, a kernel thread, a
// recycled PID, the capability sets, the unit of a cgroup and the audit identity.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bus-creds.h"
#include "capability-util.h"
#include "fd-util.h"
#include "files.h"
#include "live-child.h"
#include "pidref.h"
#include "sandbox.h"
#include "vexmora/vx-bus.h"

namespace {

// The four user and four group IDs of a process, requested together.
constexpr uint64_t kIds = VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_SUID | VX_BUS_CREDS_FSUID |
                          VX_BUS_CREDS_GID | VX_BUS_CREDS_EGID | VX_BUS_CREDS_SGID | VX_BUS_CREDS_FSGID;
constexpr uint64_t kCaps = VX_BUS_CREDS_EFFECTIVE_CAPS | VX_BUS_CREDS_PERMITTED_CAPS | VX_BUS_CREDS_INHERITABLE_CAPS |
                           VX_BUS_CREDS_BOUNDING_CAPS;

// Sets the effective and permitted sets of the calling thread to exactly the capabilities given.
void set_caps(std::initializer_list<int> caps) {
        // A PID of 0 means the calling thread. Version 3 of the interface splits each set into two
        // words of 32 bits, hence the two data elements below.
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        // Starts all zero, so the capabilities not listed are dropped and the inheritable set ends
        // up empty.
        __user_cap_data_struct data[2] = {};
        for (int c : caps) {
                // Word and bit come from the capability number: CAP_CHOWN is 0 and goes to bit 0
                // of word 0, CAP_SYSLOG is 34 and goes to bit 2 of word 1. The permitted set gets
                // the same bits, because the kernel refuses an effective capability that is not
                // permitted.
                data[c / 32].effective |= 1u << (c % 32);
                data[c / 32].permitted |= 1u << (c % 32);
        }
        if (syscall(SYS_capset, &header, data) < 0)
                abort();
}

// The child is forked but runs no new program, so its executable, command line, user and groups
// are the test's own. Only its name and capabilities are changed.
TEST(BusCreds, ForkedChild) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root to set capabilities";
        vxtest::LiveChild child([] {
                // The bounding set has to be reduced first, as that needs CAP_SETPCAP, which
                // set_caps then takes away. A failure aborts the child.
                if (prctl(PR_SET_NAME, "vx-creds") < 0 || prctl(PR_CAPBSET_DROP, CAP_BLOCK_SUSPEND) < 0)
                        abort();
                // One capability in each word, so that the word order shows.
                set_caps({CAP_CHOWN, CAP_SYSLOG});
        });

        OwnedBusCreds c;
        constexpr uint64_t mask = VX_BUS_CREDS_PPID | kIds | VX_BUS_CREDS_SUPPLEMENTARY_GIDS | VX_BUS_CREDS_COMM |
                                  VX_BUS_CREDS_EXE | VX_BUS_CREDS_CMDLINE | kCaps | VX_BUS_CREDS_TTY |
                                  VX_BUS_CREDS_PIDFD;
        ASSERT_EQ(vx_bus_creds_new_from_pid(c.put(), child.pid(), mask), 0);
        // The PID is part of the record although it was not asked for.
        EXPECT_EQ(vx_bus_creds_get_mask(c.get()), mask | VX_BUS_CREDS_PID);
        // The PID is not in this mask, since it was given by the caller and not looked up.
        EXPECT_EQ(vx_bus_creds_get_augmented_mask(c.get()), mask);

        pid_t pid, ppid;
        EXPECT_EQ(vx_bus_creds_get_pid(c.get(), &pid), 0);
        EXPECT_EQ(pid, child.pid());
        EXPECT_EQ(vx_bus_creds_get_ppid(c.get(), &ppid), 0);
        EXPECT_EQ(ppid, getpid());
        // A value that the check rejects, so a getter that returns 0 without writing is noticed.
        uid_t uid = 4711;
        EXPECT_EQ(vx_bus_creds_get_fsuid(c.get(), &uid), 0);
        EXPECT_EQ(uid, 0u);
        gid_t gid = 4711;
        EXPECT_EQ(vx_bus_creds_get_egid(c.get(), &gid), 0);
        EXPECT_EQ(gid, getegid());
        const gid_t *gids;
        // The getter returns the number of groups, which is compared with the count this process
        // has.
        EXPECT_EQ(vx_bus_creds_get_supplementary_gids(c.get(), &gids), getgroups(0, nullptr));

        const char *s;
        EXPECT_EQ(vx_bus_creds_get_comm(c.get(), &s), 0);
        EXPECT_STREQ(s, "vx-creds");
        EXPECT_EQ(vx_bus_creds_get_exe(c.get(), &s), 0);
        EXPECT_EQ(s, vxtest::read_link("/proc/self/exe"));
        char **argv;
        EXPECT_EQ(vx_bus_creds_get_cmdline(c.get(), &argv), 0);
        ASSERT_NE(argv[0], nullptr);
        EXPECT_STREQ(argv[0], program_invocation_name);

        // The effective set: bit 0 of the first word and bit 2 of the second.
        EXPECT_EQ(vx_bus_creds_has_effective_cap(c.get(), CAP_CHOWN), 1);
        EXPECT_EQ(vx_bus_creds_has_effective_cap(c.get(), CAP_SYSLOG), 1);
        // 34 - 32 = 2, the same bit in the first word. It would be set if the two words were
        // swapped or merged.
        EXPECT_EQ(vx_bus_creds_has_effective_cap(c.get(), CAP_SYSLOG - 32), 0);
        EXPECT_EQ(vx_bus_creds_has_effective_cap(c.get(), CAP_DAC_OVERRIDE), 0);
        EXPECT_EQ(vx_bus_creds_has_permitted_cap(c.get(), CAP_SYSLOG), 1);
        // set_caps left the inheritable words at zero, so this shows that the sets are kept apart.
        EXPECT_EQ(vx_bus_creds_has_inheritable_cap(c.get(), CAP_SYSLOG), 0);
        EXPECT_EQ(vx_bus_creds_has_bounding_cap(c.get(), CAP_BLOCK_SUSPEND), 0);
        EXPECT_EQ(vx_bus_creds_has_bounding_cap(c.get(), CAP_WAKE_ALARM), 1);
        EXPECT_EQ(vx_bus_creds_has_bounding_cap(c.get(), cap_last_cap()), 1);
        // A number above the last known capability is simply not set and gives 0. A negative one
        // is an invalid argument.
        EXPECT_EQ(vx_bus_creds_has_bounding_cap(c.get(), cap_last_cap() + 1), 0);
        EXPECT_EQ(vx_bus_creds_has_effective_cap(c.get(), -1), -EINVAL);

        int fd = -1;
        // The caller gets a descriptor of its own, which pidref_set_pidfd_consume takes over and
        // pidref_done closes.
        EXPECT_EQ(vx_bus_creds_get_pidfd_dup(c.get(), &fd), 0);
        EXPECT_GE(fd, 3);
        PidRef ref = PIDREF_NULL;
        EXPECT_EQ(pidref_set_pidfd_consume(&ref, fd), 0);
        EXPECT_EQ(ref.pid, child.pid());
        pidref_done(&ref);

        // Items not asked for are absent; what is present but empty says so.
        EXPECT_EQ(vx_bus_creds_get_tid_comm(c.get(), &s), -ENODATA);
        EXPECT_EQ(vx_bus_creds_get_cgroup(c.get(), &s), -ENODATA);
        EXPECT_EQ(vx_bus_creds_get_unit(c.get(), &s), -ENODATA);
        EXPECT_EQ(vx_bus_creds_get_unique_name(c.get(), &s), -ENODATA);
        // The terminal was asked for, so its absence gives -ENXIO. The items above were never
        // requested and give -ENODATA.
        EXPECT_EQ(vx_bus_creds_get_tty(c.get(), &s), isatty(STDIN_FILENO) ? 0 : -ENXIO);
        EXPECT_EQ(vx_bus_creds_get_pid(c.get(), nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_creds_get_pid(nullptr, &pid), -EINVAL);
}

// c is shared by the calls and must still be null at the end, since a refused call hands out no
// record.
TEST(BusCreds, RefusedArguments) {
        vx_bus_creds *c = nullptr;
        EXPECT_EQ(vx_bus_creds_new_from_pid(&c, -1, VX_BUS_CREDS_COMM), -EINVAL);
        // The first mask lies outside the known items. VX_BUS_CREDS_AUGMENT is refused too: it
        // belongs to the calls that extend an existing record.
        EXPECT_EQ(vx_bus_creds_new_from_pid(&c, 0, _VX_BUS_CREDS_ALL + 1), -EOPNOTSUPP);
        EXPECT_EQ(vx_bus_creds_new_from_pid(&c, 0, VX_BUS_CREDS_AUGMENT), -EOPNOTSUPP);
        EXPECT_EQ(vx_bus_creds_new_from_pid(nullptr, 0, VX_BUS_CREDS_COMM), -EINVAL);
        EXPECT_EQ(vx_bus_creds_new_from_pidfd(&c, -1, VX_BUS_CREDS_COMM), -EBADF);
        EXPECT_EQ(c, nullptr);

        pid_t gone;
        {
                // The block ends the child's life before its PID is used, and the lookup then has
                // to report that no such process exists.
                vxtest::LiveChild child;
                gone = child.pid();
        }
        EXPECT_EQ(vx_bus_creds_new_from_pid(&c, gone, VX_BUS_CREDS_COMM), -ESRCH);
        EXPECT_EQ(c, nullptr);
}

TEST(BusCreds, CallerAndPidfd) {
        OwnedBusCreds c;
        // PID 0 stands for the calling process, and the record holds its real PID.
        ASSERT_EQ(vx_bus_creds_new_from_pid(c.put(), 0, VX_BUS_CREDS_COMM | VX_BUS_CREDS_TID_COMM), 0);
        pid_t pid;
        EXPECT_EQ(vx_bus_creds_get_pid(c.get(), &pid), 0);
        EXPECT_EQ(pid, getpid());
        // No thread was named, so there is no thread name to read.
        const char *s;
        EXPECT_EQ(vx_bus_creds_get_tid_comm(c.get(), &s), -ENODATA);

        vxtest::LiveChild child;
        PidRef ref = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&ref, child.pid()), 0);
        // Without pidfd support the reference holds only the number, which the second half of the
        // test cannot use.
        if (ref.fd < 0) {
                pidref_done(&ref);
                GTEST_SKIP() << "no pidfds";
        }
        ASSERT_EQ(vx_bus_creds_new_from_pidfd(c.put(), ref.fd, VX_BUS_CREDS_PPID), 0);
        // The record was filled when it was created, so it does not need the reference any longer.
        pidref_done(&ref);
        EXPECT_EQ(vx_bus_creds_get_pid(c.get(), &pid), 0);
        EXPECT_EQ(pid, child.pid());
}

// The record is filled by hand, so that it is known exactly which items were there before and
// which were read from /proc.
TEST(BusCreds, AugmentationOfARecord) {
        vxtest::LiveChild child, other;
        OwnedBusCreds c{bus_creds_new()};
        ASSERT_TRUE(c);
        c->pid = child.pid();
        c->mask = VX_BUS_CREDS_PID;
        // The main thread's ID equals the PID, so the thread name and the process name read later
        // have to agree.
        c->tid = child.pid();
        c->mask |= VX_BUS_CREDS_TID;

        // A reference to another process than the record's is refused.
        PidRef ref = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&ref, other.pid()), 0);
        // The check comes before any reading: the mask is unchanged afterwards, so data of two
        // processes never mixes in one record.
        EXPECT_EQ(bus_creds_add_more(c.get(), VX_BUS_CREDS_COMM | VX_BUS_CREDS_AUGMENT, &ref, 0), -EBUSY);
        pidref_done(&ref);
        EXPECT_EQ(c->mask, VX_BUS_CREDS_PID | VX_BUS_CREDS_TID);

        // Without the augment bit nothing is read; with it, the record's own PID and TID are used.
        EXPECT_EQ(bus_creds_add_more(c.get(), VX_BUS_CREDS_COMM, nullptr, 0), 0);
        EXPECT_EQ(c->mask, VX_BUS_CREDS_PID | VX_BUS_CREDS_TID);
        EXPECT_EQ(bus_creds_add_more(c.get(), VX_BUS_CREDS_COMM | VX_BUS_CREDS_TID_COMM | VX_BUS_CREDS_AUGMENT, nullptr,
                                     0),
                  0);
        const char *comm, *tid_comm;
        EXPECT_EQ(vx_bus_creds_get_comm(c.get(), &comm), 0);
        EXPECT_EQ(vx_bus_creds_get_tid_comm(c.get(), &tid_comm), 0);
        EXPECT_STREQ(comm, tid_comm);

        // Extending: the same record when nothing is missing, else a copy with the rest read.
        vx_bus_creds *e = nullptr;
        // The name is already in the record, so nothing is missing. The same object comes back
        // with one more reference, which the caller has to release.
        EXPECT_EQ(bus_creds_extend_by_pid(c.get(), VX_BUS_CREDS_COMM | VX_BUS_CREDS_AUGMENT, &e), 0);
        EXPECT_EQ(e, c.get());
        vx_bus_creds_unref(e);
        // The UID is missing here, but without the augment bit it may not be read, so the record
        // is returned as it is.
        EXPECT_EQ(bus_creds_extend_by_pid(c.get(), VX_BUS_CREDS_COMM | VX_BUS_CREDS_UID, &e), 0);
        EXPECT_EQ(e, c.get());
        vx_bus_creds_unref(e);

        OwnedBusCreds n;
        ASSERT_EQ(bus_creds_extend_by_pid(
                          c.get(), VX_BUS_CREDS_PID | VX_BUS_CREDS_COMM | VX_BUS_CREDS_UID | VX_BUS_CREDS_AUGMENT,
                          n.put()),
                  0);
        EXPECT_NE(n.get(), c.get());
        // The copy holds only what was asked for: the thread ID and thread name of the original
        // are not carried over.
        EXPECT_EQ(vx_bus_creds_get_mask(n.get()), VX_BUS_CREDS_PID | VX_BUS_CREDS_COMM | VX_BUS_CREDS_UID);
        // The name was copied from the old record, so only the UID counts as read from /proc.
        EXPECT_EQ(vx_bus_creds_get_augmented_mask(n.get()), VX_BUS_CREDS_UID);
        EXPECT_EQ(vx_bus_creds_get_comm(n.get(), &comm), 0);
        // comm now belongs to n while tid_comm still belongs to c: two separate strings with the
        // same text.
        EXPECT_NE(comm, tid_comm);
        EXPECT_STREQ(comm, tid_comm);
}

TEST(BusCreds, NamesAndDescription) {
        OwnedBusCreds c{bus_creds_new()};
        ASSERT_TRUE(c);
        char **names = nullptr;
        // The mask decides whether an item exists, so without its bit the getter does not look at
        // the field.
        EXPECT_EQ(vx_bus_creds_get_well_known_names(c.get(), &names), -ENODATA);

        c->mask |= VX_BUS_CREDS_WELL_KNOWN_NAMES | VX_BUS_CREDS_DESCRIPTION | VX_BUS_CREDS_SUPPLEMENTARY_GIDS;
        // For the driver the getter supplies the one-name list itself. The field stays null, so
        // the record has no list to free.
        c->well_known_names_driver = true;
        EXPECT_EQ(vx_bus_creds_get_well_known_names(c.get(), &names), 0);
        ASSERT_NE(names, nullptr);
        EXPECT_STREQ(names[0], "org.freedesktop.DBus");
        EXPECT_EQ(names[1], nullptr);
        EXPECT_EQ(c->well_known_names, nullptr);

        // Stored in escaped form: _20 is the byte 0x20, a space. The getter returns it decoded.
        c->description = strdup("my_20bus");
        const char *d;
        EXPECT_EQ(vx_bus_creds_get_description(c.get(), &d), 0);
        EXPECT_STREQ(d, "my bus");

        // Released once each when the record goes (the sanitizer sees double frees and leaks).
        c->well_known_names_driver = false;
        // Room for two names and the null that ends the list. Names, list and groups are heap
        // memory because the record frees them.
        c->well_known_names = static_cast<char **>(calloc(3, sizeof(char *)));
        c->well_known_names[0] = strdup("org.example.A");
        c->well_known_names[1] = strdup("org.example.B");
        c->supplementary_gids = static_cast<gid_t *>(calloc(2, sizeof(gid_t)));
        c->n_supplementary_gids = 2;
        EXPECT_EQ(vx_bus_creds_get_well_known_names(c.get(), &names), 0);
        EXPECT_STREQ(names[1], "org.example.B");
        // The reference is given back on the next line. Unref returns null even though c still
        // holds the record.
        EXPECT_EQ(vx_bus_creds_ref(c.get()), c.get());
        EXPECT_EQ(vx_bus_creds_unref(c.get()), nullptr);
        EXPECT_EQ(vx_bus_creds_unref(nullptr), nullptr);
}

TEST(BusCreds, KernelThreadHasNoExecutableOrCommandLine) {
        OwnedBusCreds c;
        int r = vx_bus_creds_new_from_pid(c.put(), 2, VX_BUS_CREDS_COMM | VX_BUS_CREDS_EXE | VX_BUS_CREDS_CMDLINE);
        // In a container PID 2 may be missing or an ordinary process, so its name is checked
        // before the expectations apply.
        if (r == -ESRCH || vxtest::read_file("/proc/2/comm") != "kthreadd\n")
                GTEST_SKIP() << "PID 2 is no kernel thread here";
        ASSERT_EQ(r, 0);
        const char *s;
        char **argv;
        EXPECT_EQ(vx_bus_creds_get_exe(c.get(), &s), -ENXIO);
        EXPECT_EQ(vx_bus_creds_get_cmdline(c.get(), &argv), -ENXIO);
        EXPECT_EQ(vx_bus_creds_get_comm(c.get(), &s), 0);
        EXPECT_STREQ(s, "kthreadd");
        // The bit is set although there is no executable. That is how "asked for, but there is
        // none" is told from "never asked for".
        EXPECT_EQ(vx_bus_creds_get_mask(c.get()) & VX_BUS_CREDS_EXE, VX_BUS_CREDS_EXE);
}

TEST(BusCreds, Pid1OfANamespaceHasNoParent) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                OwnedBusCreds c;
                ASSERT_EQ(vx_bus_creds_new_from_pid(c.put(), 1, VX_BUS_CREDS_PPID | VX_BUS_CREDS_UID), 0);
                // A marker value that has to survive, as a getter that returns -ENXIO leaves its
                // output alone.
                pid_t ppid = 4711;
                EXPECT_EQ(vx_bus_creds_get_ppid(c.get(), &ppid), -ENXIO);
                EXPECT_EQ(ppid, 4711);
                EXPECT_EQ(vx_bus_creds_get_mask(c.get()) & VX_BUS_CREDS_PPID, VX_BUS_CREDS_PPID);
        });
}

// What was read from /proc belongs to whoever holds the PID now: a process that exited and whose PID
// went to another one while its credentials were read is reported gone.
TEST(BusCreds, RecycledPidIsRefused) {
        // The sandbox has a PID namespace of its own, where other processes do not use up the PID
        // the test wants to hand out again.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                PidRef ref = PIDREF_NULL;
                pid_t old;
                {
                        vxtest::LiveChild child;
                        old = child.pid();
                        // Taken while the child is alive and kept after it is gone. With a pidfd
                        // the reference still means the dead process, whoever gets its number
                        // next.
                        ASSERT_EQ(pidref_set_pid(&ref, old), 0);
                }
                if (ref.fd < 0)
                        GTEST_SKIP() << "no pidfds";
                // The kernel gives the next process the number after the last one used. If the old
                // PID was 5, writing 4 makes the next fork 5 again.
                std::string last = std::to_string(old - 1);
                OwnedFd fd{open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC)};
                ASSERT_GE(fd.get(), 0) << strerror(errno);
                ASSERT_EQ(write(fd.get(), last.data(), last.size()), static_cast<ssize_t>(last.size()));
                vxtest::LiveChild successor;
                // Without this match the rest would prove nothing, since the PID would not have
                // changed hands.
                ASSERT_EQ(successor.pid(), old);

                vx_bus_creds *c = nullptr;
                // /proc shows the successor under that PID, so reading works, and only the
                // reference reveals that it is another process.
                EXPECT_EQ(bus_creds_new_from_pidref(&c, &ref, VX_BUS_CREDS_COMM | VX_BUS_CREDS_UID), -ESRCH);
                EXPECT_EQ(c, nullptr);
                pidref_done(&ref);

                OwnedBusCreds fresh;
                // Asking by number alone succeeds, which shows that the refusal above came from
                // the reference and not from an unreadable /proc.
                EXPECT_EQ(vx_bus_creds_new_from_pid(fresh.put(), old, VX_BUS_CREDS_COMM), 0);
        });
}

// A fresh cgroup2 tree seen from a cgroup namespace rooted at a scratch cgroup: a unit's process there.
TEST(BusCreds, UnitFromACgroupTree) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        // The PID keeps runs at the same time apart. The name is built out here because the second
        // sandbox needs it for the cleanup.
        std::string scratch = "vx-test-creds-" + std::to_string(getpid());

        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                vxtest::make_dir("/tmp/cg");
                if (mount("cgroup2", "/tmp/cg", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
                        GTEST_SKIP() << "cannot mount cgroup2: " << strerror(errno);
                vxtest::make_dir("/tmp/cg/" + scratch);
                // PID 1 of the sandbox, this process, becomes the root of the cgroup namespace.
                vxtest::write_file("/tmp/cg/" + scratch + "/cgroup.procs", "0");
                // The cgroup a process is in when it unshares becomes the root of its new
                // namespace, so the move into the scratch cgroup has to come first.
                ASSERT_EQ(unshare(CLONE_NEWCGROUP), 0) << strerror(errno);
                // Mounted after the unshare, so the root of this tree is the scratch cgroup and
                // not that of the host.
                ASSERT_EQ(mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0)
                        << strerror(errno);
                vxtest::make_dirs("/sys/fs/cgroup/system.slice/foo.service");

                vxtest::LiveChild child;
                vxtest::write_file("/sys/fs/cgroup/system.slice/foo.service/cgroup.procs", std::to_string(child.pid()));

                OwnedBusCreds c;
                ASSERT_EQ(vx_bus_creds_new_from_pid(c.put(), child.pid(),
                                                    VX_BUS_CREDS_CGROUP | VX_BUS_CREDS_UNIT | VX_BUS_CREDS_SLICE |
                                                            VX_BUS_CREDS_SESSION | VX_BUS_CREDS_OWNER_UID),
                          0);
                const char *s;
                EXPECT_EQ(vx_bus_creds_get_cgroup(c.get(), &s), 0);
                // The path starts at the namespace's root, so the scratch cgroup does not show up
                // in it.
                EXPECT_STREQ(s, "/system.slice/foo.service");
                EXPECT_EQ(vx_bus_creds_get_unit(c.get(), &s), 0);
                EXPECT_STREQ(s, "foo.service");
                const char *again;
                EXPECT_EQ(vx_bus_creds_get_unit(c.get(), &again), 0);
                EXPECT_EQ(again, s); // derived once, kept
                EXPECT_EQ(vx_bus_creds_get_slice(c.get(), &s), 0);
                EXPECT_STREQ(s, "system.slice");
                // Session and owner UID were requested, but a system service has neither, hence
                // -ENXIO. The user unit was not requested and gives -ENODATA.
                EXPECT_EQ(vx_bus_creds_get_session(c.get(), &s), -ENXIO);
                uid_t uid;
                EXPECT_EQ(vx_bus_creds_get_owner_uid(c.get(), &uid), -ENXIO);
                EXPECT_EQ(vx_bus_creds_get_user_unit(c.get(), &s), -ENODATA);
        });

        // The scratch cgroups, empty now that the sandbox's processes are gone.
        vxtest::run_in_sandbox({.pid_ns = false}, [&](vxtest::Sandbox &) {
                vxtest::make_dir("/tmp/cg");
                ASSERT_EQ(mount("cgroup2", "/tmp/cg", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0);
                std::string base = "/tmp/cg/" + scratch;
                // Children come before their parents, because rmdir removes only a cgroup that has
                // none below it. ENOENT is accepted, as the first sandbox may have stopped before
                // creating them.
                for (const std::string &d : {base + "/system.slice/foo.service", base + "/system.slice", base})
                        if (rmdir(d.c_str()) < 0 && errno != ENOENT)
                                ADD_FAILURE() << "rmdir " << d << ": " << strerror(errno);
        });
}

// A child that set its login UID, which gives it a session of its own; -1 in *error when it could not.
std::unique_ptr<vxtest::LiveChild> child_with_login_uid(int *error) {
        // Carries the child's result back, since whether the kernel accepted the login UID is
        // known only there.
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                abort();
        // Returned while still running, because the callers read its entries in /proc.
        auto child = std::make_unique<vxtest::LiveChild>([&] {
                int fd = open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
                int ok = fd >= 0 && write(fd, "1000", 4) == 4;
                (void) !write(p[1], &ok, sizeof ok);
        });
        // With the parent's write end closed, a child that dies without writing makes the read end
        // at once, which counts as failure, and not block.
        close(p[1]);
        int ok = 0;
        *error = read(p[0], &ok, sizeof ok) == sizeof ok && ok ? 0 : -1;
        close(p[0]);
        return child;
}

TEST(BusCreds, AuditSessionAndLoginUid) {
        constexpr uint64_t mask = VX_BUS_CREDS_AUDIT_SESSION_ID | VX_BUS_CREDS_AUDIT_LOGIN_UID;

        // PID 1 told by an empty $container that it runs on the host, whatever else the machine shows.
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                // Set in the sandbox's own PID 1 and before anything is looked up, so the
                // detection finds it there.
                ASSERT_EQ(setenv("container", "", 1), 0);
                int error;
                auto child = child_with_login_uid(&error);
                if (error < 0)
                        GTEST_SKIP() << "the kernel refuses to set the login UID";
                OwnedBusCreds c;
                ASSERT_EQ(vx_bus_creds_new_from_pid(c.put(), child->pid(), mask), 0);
                // Both values were read from /proc, so both count as augmented.
                EXPECT_EQ(vx_bus_creds_get_augmented_mask(c.get()), mask);
                uid_t uid = 0;
                EXPECT_EQ(vx_bus_creds_get_audit_login_uid(c.get(), &uid), 0);
                EXPECT_EQ(uid, 1000u);
                uint32_t session = 0;
                EXPECT_EQ(vx_bus_creds_get_audit_session_id(c.get(), &session), 0);
                // The expected session is whatever the kernel assigned, so it is taken from the
                // child's own /proc entry.
                EXPECT_EQ(std::to_string(session),
                          vxtest::read_file("/proc/" + std::to_string(child->pid()) + "/sessionid"));
        });

        // Inside one, both are there and empty: what /proc shows belongs to the host.
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                ASSERT_EQ(setenv("container", "docker", 1), 0);
                int error;
                // error is not checked here: inside a container the values have to be withheld
                // whether or not the login UID could be set.
                auto child = child_with_login_uid(&error);
                OwnedBusCreds c;
                ASSERT_EQ(vx_bus_creds_new_from_pid(c.put(), child->pid(), mask), 0);
                // Both bits are set, so the getters below answer -ENXIO for "none" and not
                // -ENODATA for "not requested".
                EXPECT_EQ(vx_bus_creds_get_mask(c.get()), mask | VX_BUS_CREDS_PID);
                uid_t uid;
                uint32_t session;
                EXPECT_EQ(vx_bus_creds_get_audit_login_uid(c.get(), &uid), -ENXIO);
                EXPECT_EQ(vx_bus_creds_get_audit_session_id(c.get(), &session), -ENXIO);
        });
}

} // namespace
