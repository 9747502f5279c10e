// Cleaning a swap unit on a real manager in a scratch cgroup: the removal runs in a process of its own,
// and only a dead unit is cleaned.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cgroup-sandbox.h"
#include "files.h"
#include "sandbox.h"
#include "service-machine.h"
#include "swap.h"

namespace {

struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}

        // Loads "srv-vxclean.swap" for the swap file /srv/vxclean.
        Swap *load() {
                vxtest::write_file(dir + "/srv-vxclean.swap",
                                   "[Unit]\nDefaultDependencies=no\n[Swap]\nWhat=/srv/vxclean\n");
                Unit *u = nullptr;
                call([&] {
                        EXPECT_GE(manager_load_unit_prepare(m, "srv-vxclean.swap", nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                EXPECT_TRUE(u && u->load_state == UNIT_LOADED) << log;
                if (u)
                        services.push_back(reinterpret_cast<Service *>(u));
                return u ? reinterpret_cast<Swap *>(u) : nullptr;
        }
};

// The state directory goes; a removal that fails (a read-only file system here) leaves the unit failed
// with the failure as both its result and its clean result.
TEST(SwapClean, RemovesTheStateDirectory) {
        struct Row {
                bool read_only;
                SwapState after;
                SwapResult result;
        };
        const Row rows[] = {
                {false, SWAP_DEAD, SWAP_SUCCESS},
                {true, SWAP_FAILED, SWAP_FAILURE_EXIT_CODE},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.read_only);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        std::string state = mc.scratch_state_prefix(row.read_only);

                        Swap *s = mc.load();
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(swap_clean(&s->meta, EXEC_CLEAN_ALL), -EUNATCH);
                        ASSERT_EQ(exec_directory_add(&s->exec_context.directories[EXEC_DIRECTORY_STATE], "vxdata",
                                                     nullptr, ExecDirectoryFlags(0)),
                                  1);
                        ExecCleanMask mask;
                        ASSERT_GE(swap_can_clean(&s->meta, &mask), 0);
                        EXPECT_EQ(mask, EXEC_CLEAN_STATE);

                        mc.call([&] { ASSERT_EQ(swap_clean(&s->meta, mask), 0); });
                        EXPECT_EQ(s->state, SWAP_CLEANING);
                        EXPECT_EQ(swap_active_state(&s->meta), UNIT_MAINTENANCE);
                        mc.run_until([&] { return s->state != SWAP_CLEANING; });
                        EXPECT_EQ(s->state, row.after) << mc.log;
                        EXPECT_EQ(s->clean_result, row.result);
                        EXPECT_EQ(s->result, row.result);
                        EXPECT_EQ(access((state + "/vxdata").c_str(), F_OK) == 0, row.read_only);

                        // A failed unit is not cleaned until it is reset.
                        if (s->state == SWAP_FAILED) {
                                EXPECT_EQ(swap_clean(&s->meta, mask), -EBUSY);
                                mc.call([&] { swap_reset_failed(&s->meta); });
                                EXPECT_EQ(s->state, SWAP_DEAD);
                                EXPECT_EQ(s->result, SWAP_SUCCESS);
                                EXPECT_EQ(s->clean_result, SWAP_SUCCESS);
                        }
                });
        }
}

} // namespace
