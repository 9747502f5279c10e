// Real OOM kills in a unit's cgroup, on a whole machine with the memory controller: the counter in
// memory.events, its record and notification, and the watch that brings a later kill to the unit.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cgroup-setup.h"
#include "cgroup.h"
#include "cgroup-guest.h"
#include "context-unit.h"
#include "event-run.h"
#include "files.h"
#include "log-capture.h"
#include "manager.h"

namespace {

using vxtest::cgroup_fs_root;
using vxtest::write_attribute;

struct Heard {
        std::vector<std::string> empty;
        std::vector<std::pair<std::string, bool>> oom;
};
Heard heard;

// A manager whose root is a scratch cgroup with the memory controller enabled for its children.
class EventsInGuest : public vxtest::ScratchCgroupManagerTest {
      protected:
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};

        EventsInGuest() : ScratchCgroupManagerTest("/vx-events-") {}

        void SetUp() override {
                heard = {};
                services.table().notify_cgroup_empty = [](Unit *u) { heard.empty.push_back(u->id); };
                services.table().notify_cgroup_oom = [](Unit *u, bool managed) {
                        heard.oom.emplace_back(u->id, managed);
                };
                ASSERT_NO_FATAL_FAILURE(start_manager("+memory +pids"));
        }

        Unit *add(const char *name) {
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name);
                if (!u)
                        return nullptr;
                vxtest::answers_of(&u->meta).active_state = UNIT_ACTIVE;
                return &u->meta;
        }
        // A child that joins the cgroup and touches memory until the kernel kills it.
        void hog(const std::string &cgroup) {
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        if (write_attribute(cgroup_fs_root + cgroup + "/cgroup.procs", "0") < 0)
                                _exit(2);
                        for (;;) {
                                char *p = static_cast<char *>(malloc(1 << 20));
                                if (!p)
                                        _exit(3);
                                memset(p, 1, 1 << 20);
                        }
                }
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        std::string oom_kill(const std::string &cgroup) {
                std::string s = vxtest::read_file(cgroup_fs_root + cgroup + "/memory.events");
                size_t i = s.find("oom_kill ");
                return i == std::string::npos ? "<none>" : s.substr(i + 9, s.find('\n', i) - i - 9);
        }
};

TEST_F(EventsInGuest, KernelOomKills) {
        Unit *u = add("hog.service");
        CGroupContext *c = unit_get_cgroup_context(u);
        c->memory_accounting = true;
        c->memory_max = 32u << 20;
        ASSERT_EQ(unit_realize_cgroup(u), 0);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        ASSERT_NE(crt, nullptr);
        EXPECT_GE(crt->cgroup_control_inotify_wd, 0);
        EXPECT_GE(crt->cgroup_memory_inotify_wd, 0);
        const std::string path = crt->cgroup_path;

        // Two kills before anyone looks: one record, one notification.
        hog(path);
        hog(path);
        ASSERT_EQ(oom_kill(path), "2");
        int r = 0;
        std::string log = vxtest::capture_log([&] { r = unit_check_oom(u); });
        EXPECT_EQ(r, 1);
        const std::string line = "hog.service: A process of this unit has been killed by the OOM killer.";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
        EXPECT_EQ(heard.oom, (std::vector<std::pair<std::string, bool>>{{"hog.service", false}}));
        EXPECT_EQ(crt->oom_kill_last, 2u);
        EXPECT_EQ(unit_check_oom(u), 0);

        // A later kill comes through the watch: the OOM queue (or the empty queue, which checks first)
        // tells the unit once, and the cgroup running empty reaches its type.
        hog(path);
        vxtest::run_event_until(m->event_loop, [&] {
                return heard.oom.size() >= 2 && !heard.empty.empty() && m->cgroup_oom_queue.empty() &&
                       m->cgroup_empty_queue.empty();
        });
        EXPECT_EQ(heard.oom.size(), 2u);
        EXPECT_EQ(crt->oom_kill_last, 3u);
        EXPECT_EQ(heard.empty, std::vector<std::string>{"hog.service"});
}

} // namespace
