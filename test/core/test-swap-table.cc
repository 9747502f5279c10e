// Swap units following the kernel's swap table: a made-up /proc/swaps bound over the real one in a
// sandbox, read by the rescan called directly (a plain file signals no changes), and the units of one
// device node chained by hand and through device announcements.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "device-manager-stand-in.h"
#include "device-private.h"
#include "device.h"
#include "fake-sysfs.h"
#include "files.h"
#include "hashmap.h"
#include "hevo-util.h"
#include "job.h"
#include "log-capture.h"
#include "prioq.h"
#include "manager.h"
#include "sandbox.h"
#include "scratch-units.h"
#include "set.h"
#include "swap.h"
#include "temp-dir.h"
#include "unit-name.h"
#include "unit.h"
#include "vexmora/vx-device.h"
#include "virt.h"

namespace {

using vxtest::capture_log;

constexpr const char *kHeader = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";

struct Table {
        vxtest::TempDir scratch{"vx-swap-table"};
        std::string dir = scratch / "units";
        Manager *m = nullptr;

        Table() {
                std::filesystem::create_directories(dir);
                m = vxtest::new_scratch_manager(dir);
        }
        ~Table() {
                if (m)
                        manager_clear_jobs(m);
                manager_free(m);
        }
        Swap *unit_of(const char *path) {
                OwnedStr name;
                if (unit_name_from_path(path, ".swap", name.put()) < 0)
                        return nullptr;
                Unit *u = manager_get_unit(m, name.get());
                return u ? reinterpret_cast<Swap *>(u) : nullptr;
        }
        // Puts text in the table and rereads it, keeping what was logged.
        std::string rescan(const std::string &lines) {
                vxtest::write_file("/proc/swaps", std::string(kHeader) + lines);
                return capture_log([&] { EXPECT_EQ(swap_process_proc_swaps(m), 1); });
        }
        // A unit of its own file for the swap file what, loaded.
        Swap *from_file(const char *what) {
                OwnedStr name;
                EXPECT_EQ(unit_name_from_path(what, ".swap", name.put()), 0);
                vxtest::write_file(dir + "/" + name.get(),
                                   std::string("[Unit]\nDefaultDependencies=no\n[Swap]\nWhat=") + what + "\n");
                Unit *u = nullptr;
                std::string log = capture_log([&] {
                        EXPECT_GE(manager_load_unit_prepare(m, name.get(), nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                EXPECT_TRUE(u && u->load_state == UNIT_LOADED) << log;
                return u ? reinterpret_cast<Swap *>(u) : nullptr;
        }
        // A unit as the table would make it, on the list of devnode.
        Swap *listed(const char *what, const char *devnode) {
                OwnedStr name;
                EXPECT_EQ(unit_name_from_path(what, ".swap", name.put()), 0);
                Unit *u = nullptr;
                EXPECT_EQ(unit_new_for_name(m, sizeof(Swap), name.get(), &u), 0);
                Swap *s = reinterpret_cast<Swap *>(u);
                s->what = strdup(what);
                s->table_spec.what = strdup(what);
                s->from_table = true;
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(m);
                EXPECT_EQ(u->load_state, UNIT_LOADED);
                EXPECT_EQ(swap_set_devnode(s, devnode), 0);
                return s;
        }
};

// The body runs in a sandbox whose /proc/swaps is a plain file the test writes, opened as the manager
// would open the kernel's.
void with_table(const std::function<void(Table &)> &body) {
        vxtest::SandboxOptions o;
        o.files = {{"/proc/swaps", kHeader}};
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                Table t;
                ASSERT_NE(t.m, nullptr);
                t.m->proc_swaps = fopen("/proc/swaps", "re");
                ASSERT_NE(t.m->proc_swaps, nullptr);
                body(t);
        });
}

// As with_table, in a sandbox that its environment tells it is the host (a swap starts only outside a
// container), with a control process that fails at once should a start get as far as spawning one.
void with_table_on_host(const std::function<void(Table &)> &body) {
        vxtest::SandboxOptions o;
        o.files = {{"/proc/swaps", kHeader}};
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                setenv("container", "", 1);
                ASSERT_EQ(detect_container(), VIRTUALIZATION_NONE);
                Table t;
                ASSERT_NE(t.m, nullptr);
                t.m->proc_swaps = fopen("/proc/swaps", "re");
                ASSERT_NE(t.m->proc_swaps, nullptr);
                t.m->executor_fd = open("/bin/false", O_RDONLY | O_CLOEXEC);
                ASSERT_GE(t.m->executor_fd, 0);
                body(t);
        });
}

Unit *following_of(Swap *s) {
        return swap_following(&s->meta);
}

TEST(SwapTable, ListedSwapsBecomeActiveUnitsAndLeaveDead) {
        with_table([](Table &t) {
                std::string log = t.rescan("/swapfile\tfile\t1024\t0\t-2\n"
                                           "/srv/b file 10 0 5\n"
                                           "/srv/broken file\n"
                                           "/srv/with\\040space file 10 0 7\n");
                EXPECT_LOGGED(log, "Failed to parse /proc/swaps:3, skipping.");
                Swap *a = t.unit_of("/swapfile");
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->state, SWAP_ACTIVE);
                EXPECT_TRUE(a->from_table);
                EXPECT_EQ(a->meta.load_state, UNIT_LOADED);
                EXPECT_EQ(swap_get_priority(a), -2);
                EXPECT_FALSE(swap_may_gc(&a->meta));
                EXPECT_FALSE(a->is_active || a->just_activated);
                Swap *spaced = t.unit_of("/srv/with space");
                ASSERT_NE(spaced, nullptr) << "the line after the bad one is read, unescaped";
                EXPECT_EQ(spaced->state, SWAP_ACTIVE);
                EXPECT_EQ(swap_get_priority(spaced), 7);

                // Somebody ran swapoff on one of them: dead, and never failed for it.
                t.rescan("/srv/b file 10 0 5\n/srv/with\\040space file 10 0 7\n");
                EXPECT_EQ(a->state, SWAP_DEAD);
                EXPECT_EQ(a->result, SWAP_SUCCESS);
                EXPECT_FALSE(a->from_table);
                EXPECT_EQ(a->table_spec.what, nullptr);
                EXPECT_TRUE(swap_may_gc(&a->meta));
                EXPECT_EQ(t.unit_of("/srv/b")->state, SWAP_ACTIVE);

                // And swapon again, by somebody else too.
                t.rescan("/swapfile file 1024 0 3\n");
                EXPECT_EQ(a->state, SWAP_ACTIVE);
                EXPECT_EQ(swap_get_priority(a), 3);
                EXPECT_EQ(t.unit_of("/srv/b")->state, SWAP_DEAD);
        });
}

TEST(SwapTable, MissingTableMeansNoWatchAndNoUnits) {
        vxtest::run_in_private_tmp([] {
                Table t;
                ASSERT_NE(t.m, nullptr);
                ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0) << strerror(errno);
                std::string log = capture_log([&] { swap_enumerate(t.m); });
                EXPECT_EQ(umount("/proc"), 0);
                EXPECT_EQ(t.m->proc_swaps, nullptr);
                EXPECT_EQ(t.m->swap_event_source, nullptr);
                unsigned n = 0;
                t.m->units_per_type[UNIT_SWAP].for_each([&](Unit *) { n++; });
                EXPECT_EQ(n, 0u);
                EXPECT_EQ(swap_process_proc_swaps(t.m), 1) << "nothing to read is no failure";
        });
}

TEST(SwapTable, OneUnitNameFromTwoTablePathsIsRefused) {
        with_table([](Table &t) {
                t.rescan("/srv/a file 1 0 1\n");
                Swap *s = t.unit_of("/srv/a");
                ASSERT_NE(s, nullptr);
                // The unit keeps the table path it was found under; another path of the same name is refused.
                free(s->table_spec.what);
                s->table_spec.what = strdup("/srv/elsewhere");
                std::string log = t.rescan("/srv/a file 1 0 1\n/srv/c file 1 0 1\n");
                EXPECT_LOGGED(log,
                              "Swap appeared twice with different device paths /srv/elsewhere and /srv/a, refusing.");
                EXPECT_NE(t.unit_of("/srv/c"), nullptr) << "the lines after it are still read";
        });
}

TEST(SwapFollowing, UnitFileElseTheDeviceNodeLeads) {
        vxtest::run_in_private_tmp([] {
                Table t;
                ASSERT_NE(t.m, nullptr);
                Swap *node = t.listed("/dev/vxa", "/dev/vxa");
                Swap *label = t.listed("/dev/disk/by-label/one", "/dev/vxa");
                Swap *uuid = t.listed("/dev/disk/by-uuid/two", "/dev/vxa");
                // The list is uuid, label, node: the last one made comes first.
                EXPECT_EQ(hashmap_get(t.m->swaps_by_devnode, "/dev/vxa"), uuid);
                EXPECT_EQ(following_of(node), nullptr);
                EXPECT_EQ(following_of(label), &node->meta);
                EXPECT_EQ(following_of(uuid), &node->meta);

                label->from_file = true;
                EXPECT_EQ(following_of(label), nullptr);
                EXPECT_EQ(following_of(node), &label->meta);
                EXPECT_EQ(following_of(uuid), &label->meta);

                Set *set = nullptr;
                EXPECT_EQ(swap_following_set(&node->meta, &set), 1);
                EXPECT_EQ(set_size(set), 2u);
                EXPECT_TRUE(set_contains(set, uuid) && set_contains(set, label));
                set_free(set);

                // Freeing the head keeps the map on the list that is left.
                unit_free(&uuid->meta);
                EXPECT_EQ(hashmap_get(t.m->swaps_by_devnode, "/dev/vxa"), label);
                EXPECT_EQ(swap_following_set(&node->meta, &set), 1);
                EXPECT_EQ(set_size(set), 1u);
                set_free(set);
        });
}

// Device announcements as the device units pass them on.
OwnedDevice announced(const char *action, std::vector<std::string> props) {
        static unsigned seqnum = 0;
        std::vector<std::string> v = {std::string("ACTION=") + action, "DEVPATH=/devices/vxtest/block/vxa",
                                      "SUBSYSTEM=block", "SEQNUM=" + std::to_string(++seqnum)};
        v.insert(v.end(), props.begin(), props.end());
        std::vector<char *> strv;
        for (std::string &e : v)
                strv.push_back(e.data());
        strv.push_back(nullptr);
        OwnedDevice dev;
        EXPECT_EQ(device_new_from_strv(dev.put(), strv.data()), 0);
        return dev;
}

TEST(SwapFollowing, DeviceArrivalAndRemovalSetAndClearTheNode) {
        vxtest::run_in_private_tmp([] {
                Table t;
                ASSERT_NE(t.m, nullptr);
                Swap *node = t.listed("/dev/vxa", nullptr);
                Swap *label = t.listed("/dev/disk/by-label/one", nullptr);
                EXPECT_EQ(node->devnode, nullptr);

                OwnedDevice add = announced("add", {"DEVNAME=/dev/vxa", "DEVLINKS=/dev/disk/by-label/one /dev/a\\x"});
                EXPECT_EQ(swap_process_device_new(t.m, add.get()), 0);
                EXPECT_STREQ(node->devnode, "/dev/vxa");
                EXPECT_STREQ(label->devnode, "/dev/vxa");
                EXPECT_EQ(following_of(label), &node->meta);

                OwnedDevice remove = announced("remove", {"DEVNAME=/dev/vxa"});
                EXPECT_EQ(swap_process_device_remove(t.m, remove.get()), 0);
                EXPECT_EQ(node->devnode, nullptr);
                EXPECT_EQ(label->devnode, nullptr);
                EXPECT_EQ(hashmap_get(t.m->swaps_by_devnode, "/dev/vxa"), nullptr);
                EXPECT_EQ(following_of(label), nullptr);
        });
}

// Three units of one device with stop jobs that wait: the outcome is handed to each of them once,
// where handing it on from each to the others would never end.
TEST(SwapHandOver, ReachesEachUnitOfTheDeviceOnce) {
        vxtest::run_in_private_tmp([] {
                Table t;
                ASSERT_NE(t.m, nullptr);
                Swap *s[3] = {t.listed("/dev/vxa", "/dev/vxa"), t.listed("/dev/disk/by-label/one", "/dev/vxa"),
                              t.listed("/dev/disk/by-uuid/two", "/dev/vxa")};
                for (Swap *o : s) {
                        o->state = SWAP_ACTIVE;
                        Job *j = nullptr;
                        ASSERT_EQ(manager_add_job_full(t.m, JOB_STOP, &o->meta, JOB_REPLACE, TransactionAddFlags(0),
                                                       nullptr, nullptr, &j),
                                  0);
                        ASSERT_EQ(j->state, JOB_WAITING);
                }
                s[0]->state = SWAP_DEACTIVATING;
                swap_enter_dead_or_active(s[0], SWAP_FAILURE_EXIT_CODE);
                for (Swap *o : s) {
                        EXPECT_EQ(o->state, SWAP_ACTIVE) << o->meta.id;
                        EXPECT_EQ(o->result, SWAP_FAILURE_EXIT_CODE) << o->meta.id;
                        EXPECT_NE(o->meta.job, nullptr) << "a waiting stop job stays";
                        EXPECT_FALSE(o->handover_visited);
                }
        });
}

// swapon exits with a failure: a swap that the table lists by then is active all the same, with the
// failure as its result; one it does not list failed.
TEST(SwapState, FailedSwaponCountsWhatTheTableLists) {
        for (bool listed : {true, false}) {
                SCOPED_TRACE(listed);
                with_table([&](Table &t) {
                        Swap *s = t.from_file("/srv/a");
                        ASSERT_NE(s, nullptr);
                        pid_t child = fork();
                        ASSERT_GE(child, 0);
                        if (child == 0)
                                vxtest::exit_child(1);
                        ASSERT_EQ(pidref_set_pid(&s->control_pid, child), 0);
                        s->control_command_id = SWAP_EXEC_ACTIVATE;
                        s->control_command = &s->exec_command[SWAP_EXEC_ACTIVATE];
                        swap_set_state(s, SWAP_ACTIVATING);
                        int status = 0;
                        ASSERT_EQ(waitpid(child, &status, 0), child);
                        if (listed)
                                vxtest::write_file("/proc/swaps", std::string(kHeader) + "/srv/a file 16 0 -2\n");

                        std::string log = capture_log(
                                [&] { swap_sigchld_event(&s->meta, child, CLD_EXITED, WEXITSTATUS(status)); });
                        EXPECT_EQ(s->result, SWAP_FAILURE_EXIT_CODE);
                        EXPECT_FALSE(pidref_is_set(&s->control_pid));
                        EXPECT_EQ(s->exec_command[SWAP_EXEC_ACTIVATE].exec_status.status, 1);
                        if (listed) {
                                EXPECT_EQ(s->state, SWAP_ACTIVE) << log;
                                EXPECT_TRUE(s->from_table);
                                EXPECT_LOGGED(log, "Changed activating -> activating-done");
                                EXPECT_EQ(unit_active_state(&s->meta), UNIT_ACTIVE);
                        } else {
                                EXPECT_EQ(s->state, SWAP_FAILED) << log;
                                EXPECT_EQ(unit_active_state(&s->meta), UNIT_FAILED);
                        }
                });
        }
}

// Runs the queued jobs, and those that the ones run put back.
void run_queue(Manager *m) {
        for (int i = 0; i < 10 && !prioq_isempty(m->run_queue); i++)
                manager_dispatch_run_queue(m);
}

// Two unit files for one device node: a start of one takes the other along. While one unit's job
// runs, the other's start is turned away and waits, and it runs once that unit changes state.
TEST(SwapState, StartWaitsForTheRunningJobOfTheSameDevice) {
        with_table_on_host([](Table &t) {
                Swap *a = t.from_file("/srv/a"), *b = t.from_file("/srv/b");
                ASSERT_TRUE(a && b);
                ASSERT_EQ(swap_set_devnode(a, "/dev/vxa"), 0);
                ASSERT_EQ(swap_set_devnode(b, "/dev/vxa"), 0);
                ASSERT_EQ(following_of(a), nullptr);
                ASSERT_EQ(following_of(b), nullptr);
                std::string log = capture_log([&] {
                        EXPECT_EQ(manager_add_job_full(t.m, JOB_START, &a->meta, JOB_REPLACE, TransactionAddFlags(0),
                                                       nullptr, nullptr, nullptr),
                                  0);
                });
                Job *ja = a->meta.job, *jb = b->meta.job;
                ASSERT_TRUE(ja && jb) << log;

                // a's swapon runs.
                job_set_state(ja, JOB_RUNNING);
                swap_set_state(a, SWAP_ACTIVATING);
                log = capture_log([&] { run_queue(t.m); });
                ASSERT_EQ(b->meta.job, jb) << log;
                EXPECT_EQ(jb->state, JOB_WAITING);
                EXPECT_FALSE(jb->in_run_queue);
                EXPECT_EQ(b->state, SWAP_DEAD);
                EXPECT_EQ(a->meta.job, ja);

                // a's swapon is done: its job finishes, and b's is up again and runs.
                log = capture_log([&] { swap_set_state(a, SWAP_ACTIVE); });
                EXPECT_EQ(a->meta.job, nullptr) << log;
                ASSERT_EQ(b->meta.job, jb) << log;
                EXPECT_TRUE(jb->in_run_queue);
                log = capture_log([&] { run_queue(t.m); });
                EXPECT_EQ(b->state, SWAP_ACTIVATING) << log;
                EXPECT_EQ(jb->state, JOB_RUNNING);
                EXPECT_TRUE(pidref_is_set(&b->control_pid));
        });
}

// A partition the device manager handled, with two links: the table lists its node, and each of its
// names gets a unit that follows the one with a unit file, else the one named after the node. The
// device unit hears of the swap and of somebody's swapoff; the device's removal takes the node away.
TEST(SwapFollowing, PartitionWithTwoLinksFromTheDeviceManager) {
        struct Row {
                const char *unit_file; // of one of the names, or none
                const char *leader;
        };
        const Row rows[] = {
                {nullptr, "/dev/vxsw1"},
                {"/dev/disk/by-label/sw", "/dev/disk/by-label/sw"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.leader);
                vxtest::SandboxOptions o;
                o.private_dev = true;
                o.files = {{"/proc/swaps", kHeader}};
                vxtest::with_fake_sysfs(
                        [&] {
                                reset_cached_hevo_availability();
                                vxtest::DeviceManagerStandIn hevo;
                                vxtest::StandInDisk part{"vxsw1", 254, 1, {"disk/by-label/sw", "disk/by-uuid/5w"}};
                                hevo.put(part);
                                Table t;
                                ASSERT_NE(t.m, nullptr);
                                t.m->proc_swaps = fopen("/proc/swaps", "re");
                                ASSERT_NE(t.m->proc_swaps, nullptr);
                                t.m->objective = MANAGER_OK;
                                if (row.unit_file) {
                                        OwnedStr name;
                                        ASSERT_EQ(unit_name_from_path(row.unit_file, ".swap", name.put()), 0);
                                        vxtest::write_file(t.dir + "/" + name.get(),
                                                           std::string("[Unit]\nDefaultDependencies=no\n[Swap]\n"
                                                                       "What=") +
                                                                   row.unit_file + "\n");
                                }

                                std::string log = t.rescan("/dev/vxsw1 partition 1024 0 -2\n");
                                Swap *node = t.unit_of("/dev/vxsw1"), *label = t.unit_of("/dev/disk/by-label/sw"),
                                     *uuid = t.unit_of("/dev/disk/by-uuid/5w");
                                ASSERT_TRUE(node && label && uuid) << log;
                                Swap *leader = t.unit_of(row.leader);
                                for (Swap *s : {node, label, uuid}) {
                                        SCOPED_TRACE(s->meta.id);
                                        EXPECT_EQ(s->state, SWAP_ACTIVE) << log;
                                        EXPECT_STREQ(s->devnode, "/dev/vxsw1");
                                        EXPECT_EQ(following_of(s), s == leader ? nullptr : &leader->meta);
                                }
                                EXPECT_EQ(label->from_file, row.unit_file != nullptr);
                                Unit *dev = manager_get_unit(t.m, "dev-vxsw1.device");
                                ASSERT_NE(dev, nullptr) << log;
                                EXPECT_TRUE(reinterpret_cast<Device *>(dev)->found & DEVICE_FOUND_SWAP);

                                // Somebody ran swapoff.
                                log = t.rescan("");
                                for (Swap *s : {node, label, uuid}) {
                                        EXPECT_EQ(s->state, SWAP_DEAD) << s->meta.id;
                                        EXPECT_EQ(s->result, SWAP_SUCCESS) << s->meta.id;
                                }
                                EXPECT_FALSE(reinterpret_cast<Device *>(dev)->found & DEVICE_FOUND_SWAP) << log;

                                OwnedDevice gone = hevo.event("remove", part);
                                EXPECT_EQ(swap_process_device_remove(t.m, gone.get()), 0);
                                for (Swap *s : {node, label, uuid}) {
                                        EXPECT_EQ(s->devnode, nullptr) << s->meta.id;
                                        EXPECT_EQ(following_of(s), nullptr) << s->meta.id;
                                }
                                EXPECT_EQ(hashmap_get(t.m->swaps_by_devnode, "/dev/vxsw1"), nullptr);

                                // And back, with both links.
                                OwnedDevice back = hevo.event("add", part);
                                EXPECT_EQ(swap_process_device_new(t.m, back.get()), 0);
                                for (Swap *s : {node, label, uuid})
                                        EXPECT_STREQ(s->devnode, "/dev/vxsw1") << s->meta.id;
                        },
                        o);
        }
}

} // namespace
