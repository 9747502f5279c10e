// Events of units' cgroups: the cgroup.events and memory.events watches, the empty and OOM queues with
// their one-unit dispatches, freezer completion, the OOM counters, the legacy fall-backs and the search
// for a main process.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "event-run.h"
#include "files.h"
#include "live-child.h"
#include "log-capture.h"
#include "log-listeners.h"
#include "manager.h"
#include "pidref.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "set.h"
#include "unit-dependency.h"

namespace {

using vxtest::Layout;
using vxtest::with_layout;

// A test run that still sets the cgroup tree up, with its inotify descriptor and sources.
constexpr ManagerTestRunFlags kWithCgroups = MANAGER_TEST_DONT_OPEN_EXECUTOR;

struct Heard {
        std::vector<std::string> empty;
        std::vector<std::pair<std::string, bool>> oom;
};
Heard heard;

std::string cg(const std::string &path) {
        return "/sys/fs/cgroup" + path;
}

void write_text(const std::string &path, const std::string &text) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
        close(fd);
}

bool is_dir(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Waits until the cgroup's cgroup.events has the line.
void wait_for_event(const std::string &path, const std::string &line) {
        for (int i = 0; i < 500; i++) {
                if (vxtest::read_file(cg(path) + "/cgroup.events").find(line) != std::string::npos)
                        return;
                usleep(10000);
        }
        FAIL() << path << " never reported " << line;
}

struct CGroupEventsTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        Manager *m = nullptr;

        CGroupEventsTest() {
                heard = {};
                services.table().notify_cgroup_empty = [](Unit *u) { heard.empty.push_back(u->id); };
                services.table().notify_cgroup_oom = [](Unit *u, bool managed) {
                        heard.oom.emplace_back(u->id, managed);
                };
        }
        ~CGroupEventsTest() override { manager_free(m); }

        void make_manager() {
                ASSERT_GE(cg_unified_cached(true), 0);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kWithCgroups, &m), 0);
        }
        Unit *add(const char *name, bool active = true) {
                vxtest::ContextUnit *u = vxtest::make_context_unit(m, name);
                if (!u)
                        return nullptr;
                u->meta.load_state = UNIT_LOADED;
                if (active)
                        vxtest::answers_of(&u->meta).active_state = UNIT_ACTIVE;
                return &u->meta;
        }
        // A unit whose realized cgroup holds the child (when given).
        Unit *realized(const char *name, pid_t child = 0, bool active = true) {
                Unit *u = add(name, active);
                EXPECT_EQ(unit_realize_cgroup(u), 0);
                if (child > 0) {
                        Set *pids = set_new(&pidref_hash_ops);
                        PidRef p = PIDREF_NULL;
                        EXPECT_EQ(pidref_set_pid(&p, child), 0);
                        EXPECT_EQ(set_put(pids, &p), 1);
                        EXPECT_EQ(unit_attach_pids_to_cgroup(u, pids, nullptr), 1);
                        set_free(pids);
                        pidref_done(&p);
                }
                return u;
        }
        std::string path(Unit *u) { return unit_get_cgroup_runtime(u)->cgroup_path; }
        int oneshot(vx_event_source *s) {
                int e = 99;
                EXPECT_GE(vx_event_source_get_enabled(s, &e), 0);
                return e;
        }
        // Drains the empty queue through the loop, as the manager would.
        void drain_empty() {
                vxtest::run_event_until(m->event_loop, [&] { return m->cgroup_empty_queue.empty(); });
        }
};

// "populated" queues the unit once; a 1 before the dispatch takes it off again; the dispatch tells an
// active unit's type and prunes an inactive one.
TEST_F(CGroupEventsTest, PopulatedAndEmptyQueue) {
        with_layout(Layout::Full, [&] {
                make_manager();
                auto child = std::make_unique<vxtest::LiveChild>();
                Unit *u = realized("busy.service", child->pid());
                CGroupRuntime *crt = unit_get_cgroup_runtime(u);
                ASSERT_NE(crt, nullptr);
                EXPECT_GE(crt->cgroup_control_inotify_wd, 0);
                EXPECT_EQ(hashmap_get(m->units_by_control_wd, INT_TO_PTR(crt->cgroup_control_inotify_wd)), u);
                EXPECT_EQ(crt->cgroup_memory_inotify_wd, -1); // no MemoryAccounting=

                unit_check_cgroup_events(u);
                EXPECT_FALSE(u->in_cgroup_empty_queue);
                EXPECT_EQ(unit_cgroup_is_empty(u), 0);

                child.reset();
                wait_for_event(path(u), "populated 0");
                unit_check_cgroup_events(u);
                unit_check_cgroup_events(u);
                EXPECT_TRUE(u->in_cgroup_empty_queue);
                EXPECT_EQ(m->cgroup_empty_queue.first(), u);
                EXPECT_EQ(m->cgroup_empty_queue.tail, u); // once
                EXPECT_EQ(oneshot(m->cgroup_empty_source), VX_EVENT_ONESHOT);

                // A process arrives before the dispatch: off the queue again.
                vxtest::LiveChild again;
                Set *pids = set_new(&pidref_hash_ops);
                PidRef p = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&p, again.pid()), 0);
                ASSERT_EQ(set_put(pids, &p), 1);
                ASSERT_EQ(unit_attach_pids_to_cgroup(u, pids, nullptr), 1);
                set_free(pids);
                pidref_done(&p);
                wait_for_event(path(u), "populated 1");
                unit_check_cgroup_events(u);
                EXPECT_FALSE(u->in_cgroup_empty_queue);
                EXPECT_TRUE(m->cgroup_empty_queue.empty());

                // The exit reaches the unit through the inotify source and the empty queue.
                again.reap();
                drain_empty(); // the watch may need a turn before the queue fills
                vxtest::run_event_until(m->event_loop, [&] { return !heard.empty.empty(); });
                EXPECT_EQ(heard.empty.front(), "busy.service");
                EXPECT_TRUE(is_dir(cg(path(u)))); // active: kept

                // An inactive unit's cgroup is pruned instead.
                Unit *idle = realized("idle.service", 0, false);
                std::string dir = cg(path(idle));
                ASSERT_TRUE(is_dir(dir));
                unit_add_to_cgroup_empty_queue(idle);
                ASSERT_TRUE(idle->in_cgroup_empty_queue);
                drain_empty();
                EXPECT_FALSE(is_dir(dir));
                // A late cgroup.events change of busy may tell it again; the idle unit is never told.
                EXPECT_EQ(std::count(heard.empty.begin(), heard.empty.end(), "idle.service"), 0);
                EXPECT_TRUE(idle->in_gc_queue || !unit_may_gc(idle));
        });
}

// One unit per dispatch, re-armed while more wait, newest first; the release agent's report queues
// only an empty cgroup.
TEST_F(CGroupEventsTest, OneUnitPerDispatchAndReleaseAgent) {
        with_layout(Layout::Full, [&] {
                make_manager();
                vxtest::LiveChild child;
                Unit *busy = realized("busy.service", child.pid());
                Unit *a = realized("a.service"), *b = realized("b.service");

                EXPECT_EQ(manager_notify_cgroup_empty(m, path(busy).c_str()), 1);
                EXPECT_FALSE(busy->in_cgroup_empty_queue);
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(manager_notify_cgroup_empty(m, (path(a) + "/deeper").c_str()), 1); });
                EXPECT_LOGGED(log, "Got cgroup empty notification for: " + path(a) + "/deeper");
                EXPECT_TRUE(a->in_cgroup_empty_queue);
                EXPECT_EQ(manager_notify_cgroup_empty(m, "/elsewhere"), 0);
                unit_add_to_cgroup_empty_queue(b);
                EXPECT_EQ(m->cgroup_empty_queue.first(), b);

                EXPECT_EQ(on_cgroup_empty_event(m->cgroup_empty_source, m), 0);
                EXPECT_FALSE(b->in_cgroup_empty_queue);
                EXPECT_TRUE(a->in_cgroup_empty_queue);
                EXPECT_EQ(heard.empty, std::vector<std::string>{"b.service"});
                EXPECT_EQ(oneshot(m->cgroup_empty_source), VX_EVENT_ONESHOT);
                EXPECT_EQ(on_cgroup_empty_event(m->cgroup_empty_source, m), 0);
                EXPECT_EQ(heard.empty, (std::vector<std::string>{"b.service", "a.service"}));
                EXPECT_EQ(on_cgroup_empty_event(m->cgroup_empty_source, m), 0); // nothing left

                // A unit that goes away leaves both queues.
                unit_add_to_cgroup_empty_queue(a);
                unit_add_to_cgroup_oom_queue(a);
                unit_free(a);
                EXPECT_TRUE(m->cgroup_empty_queue.empty());
                EXPECT_TRUE(m->cgroup_oom_queue.empty());
        });
}

// Records of the inotify descriptor: overflow and IN_IGNORED records are passed over, a known control
// descriptor checks its unit, a memory one queues an OOM check, a cut record is warned about.
TEST_F(CGroupEventsTest, InotifyRecords) {
        with_layout(Layout::Full, [&] {
                make_manager();
                Unit *u = realized("empty.service");
                Unit *mem = add("mem.service");
                int wd = unit_get_cgroup_runtime(u)->cgroup_control_inotify_wd;
                ASSERT_GE(wd, 0);
                ASSERT_EQ(hashmap_ensure_put(&m->units_by_memory_wd, nullptr, INT_TO_PTR(4242), mem), 1);
                ASSERT_NE(unit_setup_cgroup_runtime(mem), nullptr);
                ASSERT_EQ(unit_set_cgroup_path(mem, "/mem.service"), 1);

                int fds[2];
                ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
                auto record = [&](int w, uint32_t mask, uint32_t len = 0) {
                        std::string s(sizeof(struct inotify_event) + len, '\0');
                        struct inotify_event e = {.wd = w, .mask = mask, .cookie = 0, .len = len};
                        memcpy(s.data(), &e, sizeof e);
                        ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
                };
                record(-1, IN_Q_OVERFLOW);
                record(wd, IN_IGNORED);
                record(77, IN_MODIFY, 16); // a descriptor nobody holds, with a name
                EXPECT_EQ(on_cgroup_inotify_event(nullptr, fds[0], EPOLLIN, m), 0);
                EXPECT_FALSE(u->in_cgroup_empty_queue);
                EXPECT_FALSE(mem->in_cgroup_oom_queue);

                record(wd, IN_MODIFY);
                record(4242, IN_MODIFY);
                EXPECT_EQ(on_cgroup_inotify_event(nullptr, fds[0], EPOLLIN, m), 0);
                EXPECT_TRUE(u->in_cgroup_empty_queue);
                EXPECT_TRUE(mem->in_cgroup_oom_queue);
                ASSERT_NE(m->cgroup_oom_source, nullptr);
                EXPECT_EQ(oneshot(m->cgroup_oom_source), VX_EVENT_ONESHOT);
                int64_t prio = 0;
                EXPECT_GE(vx_event_source_get_priority(m->cgroup_oom_source, &prio), 0);
                EXPECT_EQ(prio, -9);

                // A header that claims more name than the read holds.
                struct inotify_event e = {.wd = wd, .mask = IN_MODIFY, .cookie = 0, .len = 64};
                ASSERT_EQ(write(fds[1], &e, sizeof e), static_cast<ssize_t>(sizeof e));
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(on_cgroup_inotify_event(nullptr, fds[0], EPOLLIN, m), 0); });
                EXPECT_LOGGED(log, "malformed control group inotify event");

                close(fds[1]);
                EXPECT_EQ(on_cgroup_inotify_event(nullptr, fds[0], EPOLLIN, m), 0); // end of file: nothing
                close(fds[0]);
                hashmap_remove(m->units_by_memory_wd, INT_TO_PTR(4242));
        });
}

// The kernel's "frozen" completes a transition the unit started.
TEST_F(CGroupEventsTest, FreezerCompletes) {
        with_layout(Layout::Full, [&] {
                make_manager();
                vxtest::LiveChild child;
                Unit *u = realized("cold.service", child.pid());
                const std::string dir = cg(path(u));
                if (access((dir + "/cgroup.freeze").c_str(), F_OK) < 0)
                        GTEST_SKIP() << "no cgroup2 freezer";

                // Sets the kernel's freeze (when given), then checks what the unit makes of its report.
                auto report = [&](const char *freeze, FreezerState expected) {
                        if (freeze) {
                                write_text(dir + "/cgroup.freeze", freeze);
                                wait_for_event(path(u), std::string("frozen ") + freeze);
                        }
                        unit_check_cgroup_events(u);
                        EXPECT_EQ(u->freezer_state, expected);
                };

                // Not transitional: the report changes nothing.
                report("1", FREEZER_RUNNING);

                u->freezer_state = FREEZER_FREEZING;
                report(nullptr, FREEZER_FROZEN);

                u->freezer_state = FREEZER_THAWING;
                report("0", FREEZER_RUNNING);

                // Freezing, but the kernel says it runs: running.
                u->freezer_state = FREEZER_FREEZING_BY_PARENT;
                report(nullptr, FREEZER_RUNNING);
                u->freezer_state = FREEZER_FREEZING_BY_PARENT;
                report("1", FREEZER_FROZEN_BY_PARENT);
                write_text(dir + "/cgroup.freeze", "0");
        });
}

// The kernel's counter in memory.events: a rise gives one record and one notification, the same value
// nothing, a lower one becomes the reference. The file is a tmpfs stand-in over the unit's cgroup
// directory, since the host's cgroup2 has no memory controller; real kills run in the guest.
TEST_F(CGroupEventsTest, KernelOomCounter) {
        with_layout(Layout::Full, [&] {
                vxtest::with_journal([&](vxtest::JournalListener &journal) {
                        log_set_max_level(LOG_NOTICE); // debug lines would fill the socket before a drain
                        make_manager();
                        Unit *u = add("hog.service");
                        unit_get_cgroup_context(u)->memory_accounting = true;
                        ASSERT_EQ(vx_id128_from_string("00112233445566778899aabbccddeeff", &u->invocation_id), 0);
                        vx_id128_to_string(u->invocation_id, u->invocation_id_string);
                        ASSERT_NE(unit_setup_cgroup_runtime(u), nullptr);
                        ASSERT_EQ(unit_set_cgroup_path(u, "/hog.service"), 1);
                        ASSERT_EQ(mkdir(cg("/hog.service").c_str(), 0755), 0);
                        ASSERT_EQ(mount("tmpfs", cg("/hog.service").c_str(), "tmpfs", 0, "mode=0755"), 0);
                        const std::string events = cg("/hog.service/memory.events");
                        CGroupRuntime *crt = unit_get_cgroup_runtime(u);

                        // No file, no key: 0.
                        EXPECT_EQ(unit_check_oom(u), 0);
                        write_text(events, "low 0\nhigh 0\n");
                        EXPECT_EQ(unit_check_oom(u), 0);
                        EXPECT_EQ(crt->oom_kill_last, 0u);

                        // The watch (the stand-in has no cgroup.events, so only memory.events is watched).
                        EXPECT_EQ(unit_watch_cgroup(u), 0);
                        EXPECT_EQ(crt->cgroup_control_inotify_wd, -1);
                        EXPECT_EQ(unit_watch_cgroup_memory(u), 0);
                        EXPECT_GE(crt->cgroup_memory_inotify_wd, 0);
                        journal.drain();

                        write_text(events, "low 0\noom 2\noom_kill 2\n");
                        // Through the loop: inotify, then the OOM queue.
                        vxtest::run_event_until(m->event_loop, [&] { return heard.oom.size() == 1; });
                        EXPECT_FALSE(u->in_cgroup_oom_queue);
                        EXPECT_EQ(crt->oom_kill_last, 2u);
                        EXPECT_EQ(unit_check_oom(u), 0);
                        write_text(events, "oom_kill 1\n");
                        EXPECT_EQ(unit_check_oom(u), 0);
                        EXPECT_EQ(crt->oom_kill_last, 1u);
                        write_text(events, "oom_kill lots\n");
                        EXPECT_EQ(unit_check_oom(u), -EINVAL);
                        EXPECT_EQ(crt->oom_kill_last, 1u);
                        EXPECT_EQ(heard.oom, (std::vector<std::pair<std::string, bool>>{{"hog.service", false}}));

                        int records = 0;
                        for (const vxtest::JournalRecord &r : journal.drain())
                                if (r.get("MESSAGE_ID") == "fe6faa94e7774663a0da52717891d8ef") {
                                        records++;
                                        EXPECT_EQ(r.get("MESSAGE"),
                                                  "hog.service: A process of this unit has been killed by the OOM "
                                                  "killer.");
                                        EXPECT_EQ(r.get("INVOCATION_ID"), "00112233445566778899aabbccddeeff");
                                        EXPECT_EQ(r.get("UNIT"), "hog.service");
                                        EXPECT_EQ(r.get("PRIORITY"), "5");
                                }
                        EXPECT_EQ(records, 1);
                        unit_release_cgroup(u, false);
                        ASSERT_EQ(umount(cg("/hog.service").c_str()), 0);
                });
        });
}

// The userspace OOM killer's counter in the cgroup's extended attributes, with and without a count.
TEST_F(CGroupEventsTest, UserspaceOomCounter) {
        with_layout(Layout::Full, [&] {
                vxtest::with_journal([&](vxtest::JournalListener &journal) {
                        log_set_max_level(LOG_NOTICE); // debug lines would fill the socket before a drain
                        make_manager();
                        Unit *u = realized("big.service");
                        const std::string dir = cg(path(u));
                        auto set = [&](const char *name, const char *value) {
                                ASSERT_EQ(setxattr(dir.c_str(), name, value, strlen(value), 0), 0) << name;
                        };
                        EXPECT_EQ(unit_check_memwardd_kill(u), 0); // absent
                        set("user.memwardd_ooms", "");
                        EXPECT_EQ(unit_check_memwardd_kill(u), 0);
                        journal.drain();

                        set("user.memwardd_ooms", "1");
                        EXPECT_EQ(unit_check_memwardd_kill(u), 1);
                        EXPECT_EQ(unit_check_memwardd_kill(u), 0);
                        set("user.memwardd_ooms", "2");
                        set("user.memwardd_kill", "3");
                        EXPECT_EQ(unit_check_memwardd_kill(u), 1);
                        set("user.memwardd_ooms", "x");
                        EXPECT_EQ(unit_check_memwardd_kill(u), -EINVAL);
                        EXPECT_EQ(unit_get_cgroup_runtime(u)->managed_oom_kill_last, 2u);
                        EXPECT_EQ(heard.oom, (std::vector<std::pair<std::string, bool>>{{"big.service", true},
                                                                                        {"big.service", true}}));

                        std::vector<vxtest::JournalRecord> found;
                        for (vxtest::JournalRecord &r : journal.drain())
                                if (r.get("MESSAGE_ID") == "d989611b15e44c9dbf31e3c81256e4ed")
                                        found.push_back(r);
                        ASSERT_EQ(found.size(), 2u);
                        EXPECT_EQ(found[0].get("MESSAGE"), "big.service: vexmora-memwardd killed some process(es) in "
                                                           "this unit.");
                        EXPECT_EQ(found[0].get("N_PROCESSES"), std::nullopt);
                        EXPECT_EQ(found[1].get("MESSAGE"), "big.service: vexmora-memwardd killed 3 process(es) in "
                                                           "this unit.");
                        EXPECT_EQ(found[1].get("N_PROCESSES"), "3");
                        EXPECT_EQ(found[1].get("UNIT"), "big.service");
                });
        });
}

// Which units get a memory.events watch, on each layout; none of them on anything but full cgroup2.
TEST_F(CGroupEventsTest, MemoryWatchOnlyWhereItCounts) {
        struct Case {
                Layout layout;
                const char *name;
                bool accounting;
        };
        const Case cases[] = {
                {Layout::Full, "pool.slice", true},
                {Layout::Full, "plain.service", false},
                {Layout::Hybrid, "hybrid.service", true},
                {Layout::Legacy, "legacy.service", true},
        };
        for (const Case &c : cases)
                with_layout(c.layout, [&] {
                        make_manager();
                        Unit *u = add(c.name);
                        unit_get_cgroup_context(u)->memory_accounting = c.accounting;
                        ASSERT_EQ(unit_realize_cgroup(u), 0) << c.name;
                        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
                        EXPECT_EQ(unit_watch_cgroup_memory(u), 0) << c.name;
                        EXPECT_EQ(crt->cgroup_memory_inotify_wd, -1) << c.name;
                        EXPECT_TRUE(hashmap_isempty(m->units_by_memory_wd)) << c.name;
                        // cgroup.events exists only on cgroup2.
                        EXPECT_EQ(crt->cgroup_control_inotify_wd >= 0, c.layout != Layout::Legacy) << c.name;
                        manager_free(m);
                        m = nullptr;
                });
}

// Legacy: an empty check is synthesized for a unit that watches no process; all processes below a
// cgroup are watched.
TEST_F(CGroupEventsTest, LegacyFallbacks) {
        with_layout(Layout::Legacy, [&] {
                make_manager();
                Unit *lost = realized("lost.service");
                Unit *kept = realized("kept.service");
                vxtest::LiveChild child;
                PidRef p = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&p, child.pid()), 0);
                ASSERT_GE(unit_watch_pidref(kept, &p, false), 0);
                EXPECT_EQ(unit_synthesize_cgroup_empty_event(lost), 0);
                EXPECT_TRUE(lost->in_cgroup_empty_queue);
                EXPECT_EQ(unit_synthesize_cgroup_empty_event(kept), 0);
                EXPECT_FALSE(kept->in_cgroup_empty_queue);
                Unit *bare = add("bare.service");
                EXPECT_EQ(unit_synthesize_cgroup_empty_event(bare), -ENOENT);
                EXPECT_EQ(unit_watch_all_pids(bare), -ENOENT);
                unit_unwatch_pidref(kept, &p);
                pidref_done(&p);
        });
        with_layout(Layout::Full, [&] {
                make_manager();
                Unit *u = realized("quiet.service");
                EXPECT_EQ(unit_synthesize_cgroup_empty_event(u), 0);
                EXPECT_FALSE(u->in_cgroup_empty_queue); // the kernel reports it here

                // The walk visits every sub-cgroup; on cgroup2 watching all is not needed.
                Unit *w = realized("walk.service");
                const std::string base = cg(path(w));
                ASSERT_EQ(mkdir((base + "/a").c_str(), 0755), 0);
                ASSERT_EQ(mkdir((base + "/a/b").c_str(), 0755), 0);
                std::vector<std::unique_ptr<vxtest::LiveChild>> kids;
                for (const char *sub : {"/a", "/a/b", "/a/b"}) {
                        kids.push_back(std::make_unique<vxtest::LiveChild>());
                        write_text(base + sub + "/cgroup.procs", std::to_string(kids.back()->pid()));
                }
                EXPECT_EQ(unit_watch_all_pids(w), 0);
                EXPECT_TRUE(set_isempty(w->pids));
                EXPECT_EQ(unit_watch_pids_in_path(w, path(w).c_str()), 0);
                EXPECT_EQ(set_size(w->pids), 3u);
                EXPECT_EQ(unit_watch_pids_in_path(w, (path(w) + "/missing").c_str()), -ENOENT);
                unit_unwatch_all_pids(w);
                kids.clear();
        });
}

// The main process is the one child of the manager in the cgroup.
TEST_F(CGroupEventsTest, SearchMainPid) {
        with_layout(Layout::Full, [&] {
                make_manager();
                PidRef found = PIDREF_NULL;
                EXPECT_EQ(unit_search_main_pid(add("none.service"), &found), -ENXIO);

                vxtest::LiveChild one, two;
                Unit *pair = realized("pair.service", one.pid());
                write_text(cg(path(pair)) + "/cgroup.procs", std::to_string(two.pid()));
                EXPECT_EQ(unit_search_main_pid(pair, &found), -ENODATA);

                // A grandchild alone is no candidate; its parent stays outside the cgroup.
                Unit *grand = realized("grand.service");
                const std::string procs = cg(path(grand)) + "/cgroup.procs";
                vxtest::LiveChild parent([&] {
                        pid_t g = fork();
                        if (g == 0) {
                                prctl(PR_SET_PDEATHSIG, SIGKILL);
                                pause();
                                _exit(0);
                        }
                        write_text(procs, std::to_string(g));
                });
                EXPECT_EQ(unit_search_main_pid(grand, &found), -ENODATA);
                EXPECT_EQ(unit_search_main_pid(realized("vacant.service"), &found), -ENODATA);
                // Nobody reaps the grandchild for us: it must be gone before the sandbox removes its cgroup.
                pid_t g = static_cast<pid_t>(std::stol(vxtest::read_file(procs)));
                ASSERT_EQ(kill(g, SIGKILL), 0);
                for (int i = 0; i < 500 && !vxtest::read_file(procs).empty(); i++)
                        usleep(10 * 1000);
                ASSERT_EQ(vxtest::read_file(procs), "");

                // Listed twice, still one.
                vxtest::LiveChild main_child;
                Unit *single = realized("single.service", main_child.pid());
                std::string twice = std::to_string(main_child.pid()) + "\n" + std::to_string(main_child.pid()) + "\n";
                {
                        vxtest::FakeFile fake(cg(path(single)) + "/cgroup.procs", twice);
                        ASSERT_EQ(unit_search_main_pid(single, &found), 0);
                }
                EXPECT_EQ(found.pid, main_child.pid());
                pidref_done(&found);
        });
}

// A child's exit first brings the OOM state of its unit up to date: the userspace killer's notice is
// heard before the exit.
TEST_F(CGroupEventsTest, ChildExitChecksOomFirst) {
        services.table().sigchld_event = [](Unit *u, pid_t, int, int) {
                heard.empty.push_back("exit " + std::string(u->id) + " after " + std::to_string(heard.oom.size()));
        };
        with_layout(Layout::Full, [&] {
                make_manager();
                ASSERT_NE(m->sigchld_event_source, nullptr);
                Unit *u = realized("victim.service");
                ASSERT_EQ(setxattr(cg(path(u)).c_str(), "user.memwardd_ooms", "1", 1, 0), 0);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0)
                        vxtest::exit_child(0);
                PidRef p = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&p, pid), 0);
                ASSERT_GE(unit_watch_pidref(u, &p, true), 0);
                pidref_done(&p);
                siginfo_t si = {};
                ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT), 0);
                EXPECT_EQ(manager_dispatch_sigchld(m->sigchld_event_source, m), 0);
                EXPECT_EQ(heard.oom, (std::vector<std::pair<std::string, bool>>{{"victim.service", true}}));
                EXPECT_EQ(heard.empty, std::vector<std::string>{"exit victim.service after 1"});
                EXPECT_EQ(unit_get_cgroup_runtime(u)->managed_oom_kill_last, 1u);
        });
}

// After a reload the unit looks at its cgroup again and queues an OOM check; the root slice is never
// watched, and a unit without resource control has nothing to catch up on.
TEST_F(CGroupEventsTest, CatchUpAndRootSlice) {
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        with_layout(Layout::Full, [&] {
                make_manager();
                Unit *root = realized("-.slice");
                EXPECT_EQ(unit_get_cgroup_runtime(root)->cgroup_control_inotify_wd, -1);
                EXPECT_EQ(unit_watch_cgroup(root), 0);
                EXPECT_EQ(unit_get_cgroup_runtime(root)->cgroup_control_inotify_wd, -1);

                Unit *u = realized("back.service");
                unit_catchup(u);
                EXPECT_TRUE(u->in_cgroup_empty_queue);
                EXPECT_TRUE(u->in_cgroup_oom_queue);

                Unit *t = unit_new(m, sizeof(Unit));
                ASSERT_NE(t, nullptr);
                ASSERT_EQ(unit_add_name(t, "plain.target"), 0);
                unit_cgroup_catchup(t);
                EXPECT_FALSE(t->in_cgroup_empty_queue);
                EXPECT_FALSE(t->in_cgroup_oom_queue);
        });
}

} // namespace
