// Loading swap units from a scratch unit directory on a test-run manager: the [Swap] settings, the
// verification, the implicit and default dependencies, the swapon command line and the dump.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alloc-util.h"
#include "hashmap.h"
#include "log-capture.h"
#include "manager.h"
#include "sandbox.h"
#include "scratch-units.h"
#include "swap.h"
#include "unit-dependency.h"
#include "unit.h"
#include "virt.h"

namespace {

// Fixture for tests that write a swap unit into the scratch directory, load it and inspect the
// result through the embedded `meta` Unit. The two bodies are members so that the lambdas given to
// outside_container can still use the fixture's helpers and log.
struct SwapLoadTest : vxtest::ScratchUnitsTest {
        SwapLoadTest() : ScratchUnitsTest("vx-swap-load") {}

        // `section` is pasted after the [Swap] header, so it must consist of whole lines. The cast
        // relies on the loaded unit being a Swap, which the .swap suffix of `name` has to ensure.
        // A refused file still yields an object, so callers check load_state themselves.
        Swap *swap(const char *name, const std::string &section, Manager *on = nullptr) {
                write(name, "[Unit]\n[Swap]\n" + section);
                return reinterpret_cast<Swap *>(load(name, on));
        }
        // Copies the strings, so the result compares by value and outlives the command's own argv.
        // A null argv gives an empty vector.
        static std::vector<std::string> argv_of(const ExecCommand &c) {
                std::vector<std::string> v;
                for (char **a = c.argv; a && *a; a++)
                        v.emplace_back(*a);
                return v;
        }
        void swap_file_body();
        void network_body();
};

// Runs body as the PID 1 of a PID namespace that its environment tells it is no container, whatever
// the machine running the tests is: default dependencies are added outside containers only. The
// answer is cached per thread, so body asks in a new one.
void outside_container(const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        o.private_tmp = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                setenv("container", "", 1);
                std::thread t([&] {
                        // A failed ASSERT returns from this lambda only: the failure is recorded,
                        // body is skipped and the join below still happens.
                        ASSERT_EQ(detect_container(), VIRTUALIZATION_NONE);
                        body();
                });
                // The thread uses body by reference, and destroying a thread that is still
                // joinable would terminate the process, so it has to end before the callback
                // returns.
                t.join();
        });
}

TEST(SwapNames, TablesRoundTripAndRefuseUnknown) {
        EXPECT_STREQ(swap_result_to_string(SWAP_FAILURE_START_LIMIT_HIT), "start-limit-hit");
        EXPECT_EQ(swap_result_from_string("core-dump"), SWAP_FAILURE_CORE_DUMP);
        // An unknown name gives a negative errno, not an enum value.
        EXPECT_EQ(swap_result_from_string("protocol"), -EINVAL);
        EXPECT_STREQ(swap_exec_command_to_string(SWAP_EXEC_DEACTIVATE), "ExecDeactivate");
        EXPECT_EQ(swap_exec_command_from_string("ExecActivate"), SWAP_EXEC_ACTIVATE);
        EXPECT_STREQ(swap_state_to_string(SWAP_ACTIVATING_DONE), "activating-done");
}

TEST_F(SwapLoadTest, SwapFileWaitsForTheWritableRootAndHasNoDevice) {
        outside_container([&] { swap_file_body(); });
}

void SwapLoadTest::swap_file_body() {
        Swap *s = swap("swapfile.swap", "What=/swapfile\nPriority=10\nOptions=discard\nTimeoutSec=0\n");
        Unit *u = &s->meta;
        ASSERT_EQ(u->load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(s->what, "/swapfile");
        // TimeoutSec=0 means no timeout and is stored as USEC_INFINITY, which is why the dump
        // further down prints "infinity".
        EXPECT_EQ(s->timeout_usec, USEC_INFINITY);
        EXPECT_TRUE(s->from_file);
        EXPECT_EQ(swap_get_priority(s), 10);
        EXPECT_STREQ(swap_get_options(s), "discard");
        EXPECT_TRUE(dep(u, UNIT_AFTER, "vexmora-remount-fs.service"));
        EXPECT_EQ(s->devnode, nullptr);
        // Requires= may hold other units, so each entry's type is checked instead of expecting an
        // empty set.
        for (auto e : hashmap_entries<Unit *, void *>(unit_get_dependency_hashmap_per_type(u, UNIT_REQUIRES)))
                EXPECT_NE(e.key->type, UNIT_DEVICE) << e.key->id;
        EXPECT_TRUE(dep(u, UNIT_BEFORE, "swap.target"));
        EXPECT_TRUE(dep(u, UNIT_BEFORE, "umount.target"));
        // The conflict stops the swap when umount.target is started, and the Before= ordering
        // makes that stop finish first.
        EXPECT_TRUE(dep(u, UNIT_CONFLICTS, "umount.target"));
        EXPECT_FALSE(swap_is_extrinsic(u));
        EXPECT_TRUE(u->ignore_on_isolate);

        OwnedStr text;
        size_t n = 0;
        FILE *f = open_memstream(text.put(), &n);
        swap_dump(u, f, "");
        // open_memstream guarantees the buffer pointer and size only after a flush or close, so
        // the text must not be read before this.
        fclose(f);
        // The expected text spans several lines, so it fixes the order of the fields as well as
        // their values.
        EXPECT_NE(strstr(text.get(), "What: /swapfile\nFrom /proc/swaps: no\nFrom fragment: yes\nExtrinsic: no\n"),
                  nullptr)
                << text.get();
        EXPECT_NE(strstr(text.get(), "Priority: 10\nOptions: discard\nTimeoutSec: infinity\n"), nullptr) << text.get();
}

TEST_F(SwapLoadTest, NetworkSwapWaitsForTheNetworkInsteadOfSwapTarget) {
        outside_container([&] { network_body(); });
}

void SwapLoadTest::network_body() {
        Unit *u = &swap("srv-net.swap", "What=/srv/net\nOptions=_netdev\n")->meta;
        ASSERT_EQ(u->load_state, UNIT_LOADED) << log;
        // _netdev moves the swap from swap.target to remote-fs.target, as the checks below show.
        EXPECT_FALSE(dep(u, UNIT_BEFORE, "swap.target"));
        EXPECT_TRUE(dep(u, UNIT_AFTER, "remote-fs-pre.target"));
        EXPECT_TRUE(dep(u, UNIT_BEFORE, "remote-fs.target"));
        EXPECT_TRUE(dep(u, UNIT_AFTER, "network.target"));
        // Wants= pulls the target in and After= only orders against it, so both are needed to
        // really wait for the network.
        EXPECT_TRUE(dep(u, UNIT_WANTS, "network-online.target"));
        EXPECT_TRUE(dep(u, UNIT_AFTER, "network-online.target"));
        EXPECT_TRUE(dep(u, UNIT_BEFORE, "umount.target"));
}

TEST_F(SwapLoadTest, DevicePathRequiresItsDevice) {
        // The unit name is the path with its slashes turned into dashes: /dev/vxtest0 becomes
        // dev-vxtest0, for the .swap and the .device unit alike.
        Unit *u = &swap("dev-vxtest0.swap", "What=/dev/vxtest0\n")->meta;
        ASSERT_EQ(u->load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(reinterpret_cast<Swap *>(u)->what, "/dev/vxtest0");
        EXPECT_TRUE(dep(u, UNIT_REQUIRES, "dev-vxtest0.device"));
        EXPECT_TRUE(dep(u, UNIT_AFTER, "dev-vxtest0.device"));
        EXPECT_FALSE(dep(u, UNIT_AFTER, "vexmora-remount-fs.service"));
}

TEST_F(SwapLoadTest, UserManagerSeesEverySwapAsExtrinsic) {
        // A second manager over the same scratch directory, differing in its runtime scope. The
        // test owns it and frees it at the end, after the last use of `u`.
        Manager *user = vxtest::new_scratch_manager(dir, RUNTIME_SCOPE_USER);
        ASSERT_NE(user, nullptr);
        Unit *u = &swap("swapfile.swap", "What=/swapfile\n", user)->meta;
        ASSERT_EQ(u->load_state, UNIT_LOADED) << log;
        EXPECT_TRUE(swap_is_extrinsic(u));
        EXPECT_FALSE(dep(u, UNIT_BEFORE, "swap.target"));
        EXPECT_FALSE(dep(u, UNIT_BEFORE, "umount.target"));
        manager_free(user);
}

TEST_F(SwapLoadTest, WhatMustMatchTheName) {
        // swapfile.swap stands for /swapfile, so /other contradicts the name.
        Swap *s = swap("swapfile.swap", "What=/other\n");
        EXPECT_EQ(s->meta.load_state, UNIT_BAD_SETTING);
        EXPECT_EQ(s->meta.load_error, -ENOEXEC);
        EXPECT_LOGGED(log, "Value of What= and unit name do not match, not loading.");
}

// Each row is a Priority= value with what it leaves and the warning, if any.
TEST_F(SwapLoadTest, PriorityRange) {
        // `set` and `priority` are checked separately because an unset priority can hold two
        // values: 0 after a rejected setting, -1 after an empty assignment.
        struct Row {
                const char *value;
                bool set;
                int priority;
                const char *warning;
        };
        const Row rows[] = {
                {"-1", true, -1, nullptr},
                {"32767", true, 32767, nullptr},
                {"-2", false, 0, "Sorry, swap priorities smaller than -1 may only be assigned by the kernel"},
                {"32768", false, 0, "Swap priority out of range, ignoring: 32768"},
                {"high", false, 0, "Invalid swap priority 'high', ignoring."},
                {"", false, -1, nullptr},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.value);
                // Each row gets its own unit, numbered by its index: the third is swap2.swap, and
                // cutting the five characters of ".swap" gives What=/swap2, which must match the
                // name.
                std::string name = "swap" + std::to_string(&row - rows) + ".swap";
                std::string section = "What=/" + name.substr(0, name.size() - 5) + "\n";
                // The empty row first assigns 3 and then clears it, so it shows that an empty
                // Priority= undoes an earlier one.
                if (*row.value)
                        section += std::string("Priority=") + row.value + "\n";
                else
                        section += "Priority=3\nPriority=\n";
                Swap *s = swap(name.c_str(), section);
                // A bad priority is only ignored with a warning; the unit still loads.
                EXPECT_EQ(s->meta.load_state, UNIT_LOADED) << log;
                EXPECT_EQ(s->file_spec.priority_set, row.set);
                EXPECT_EQ(s->file_spec.priority, row.priority);
                if (row.warning) {
                        EXPECT_LOGGED(log, row.warning);
                }
        }
}

// Each row is Priority= and Options= of the unit file with the swapon command line they give.
TEST_F(SwapLoadTest, SwaponCommandLine) {
        struct Row {
                const char *settings;
                std::vector<std::string> argv;
                const char *warning;
        };
        // Priority= is appended to the options as pri=N unless they already hold a valid pri=,
        // which wins: 10 with pri=5 leaves pri=5. An unparsable pri=x does not count, so both it
        // and pri=4 are passed. With neither setting there is no -o at all.
        const Row rows[] = {
                {"Priority=10\nOptions=discard\n",
                 {"/sbin/swapon", "--fixpgsz", "-o", "discard,pri=10", "/sw"},
                 nullptr},
                {"Priority=10\nOptions=pri=5\n",
                 {"/sbin/swapon", "--fixpgsz", "-o", "pri=5", "/sw"},
                 "Duplicate swap priority configuration by Priority= and Options= fields."},
                {"Priority=7\n", {"/sbin/swapon", "--fixpgsz", "-o", "pri=7", "/sw"}, nullptr},
                {"Options=discard=once\n", {"/sbin/swapon", "--fixpgsz", "-o", "discard=once", "/sw"}, nullptr},
                {"Priority=4\nOptions=pri=x\n",
                 {"/sbin/swapon", "--fixpgsz", "-o", "pri=x,pri=4", "/sw"},
                 "Failed to parse swap priority \"pri=x\", ignoring"},
                {"", {"/sbin/swapon", "--fixpgsz", "/sw"}, nullptr},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.settings);
                // No row sets What=, so the /sw in the expected command line is derived from the
                // unit name.
                Swap *s = swap("sw.swap", row.settings);
                ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
                ExecCommand c = {};
                // Captures only what building the command logs, apart from messages of the load.
                std::string out = vxtest::capture_log([&] { EXPECT_EQ(swap_set_activate_command(s, &c), 0); });
                EXPECT_EQ(argv_of(c), row.argv);
                if (row.warning) {
                        EXPECT_LOGGED(out, row.warning);
                } else {
                        EXPECT_EQ(out.find("Duplicate"), std::string::npos) << out;
                }
                // Releases the command's contents, hence after argv_of has copied them.
                exec_command_done_array(&c, 1);
                // Every row reuses the name sw.swap, so the unit is dropped for the next row to
                // load its rewritten file afresh.
                unit_free(&s->meta);
        }
}

} // namespace
