// Path units on a real manager: watches on a scratch tree with real inotify, the conditions and their
// re-checks, the oneshot service they trigger and what it is told, the trigger limit, loading and the
// serialized state; and the watched-path record on its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "activation-details.h"
#include "bus-error.h"
#include "cgroup-sandbox.h"
#include "files.h"
#include "hashmap.h"
#include "path.h"
#include "service-machine.h"
#include "strv-vector.h"
#include "strv.h"
#include "unit-dependency.h"

namespace {

namespace fs = std::filesystem;
using vxtest::capture_log;
using vxtest::read_file;
using vxtest::write_file;

// A manager with path units and what they trigger: "t.target" (started and stopped at once, so that a
// test says when the triggered unit goes down again) or a service.
struct PathMachine : vxtest::ServiceMachine {
        // Built from the base class's scratch directory, which exists already when these members
        // are initialised.
        std::string tree = scratch / "tree";
        std::string out = scratch / "out";
        // Set by the constructor. A reload replaces the unit objects, so a test that reloads has
        // to look this one up again.
        Unit *target = nullptr;

        PathMachine() : ServiceMachine(VX_EXECUTOR_PATH) {
                // The tree is created but the out file is not, so that its absence means that no
                // service has written anything yet.
                fs::create_directories(tree);
                // Without default dependencies, starting or stopping the target pulls in no other
                // unit.
                target = load_unit("t.target", "[Unit]\nDefaultDependencies=no\n");
        }

        // Returns the unit even when its file was refused, as one test needs, so callers have to
        // look at load_state themselves.
        Unit *load_unit(const char *name, const std::string &text) {
                write_file(dir + "/" + name, text);
                Unit *u = nullptr;
                call([&] {
                        // Preparing only queues the unit. Dispatching the load queue reads its
                        // file and settles its dependencies, so the unit has its final load state
                        // when the call returns.
                        EXPECT_GE(manager_load_unit_prepare(m, name, nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                return u;
        }
        // A loaded path unit with the [Path] lines and no default dependencies.
        Path *load_path(const std::string &settings, const char *name = "t.path") {
                // The settings go in as they are, after the section header, so each line passed in
                // has to end with its own newline.
                Unit *u = load_unit(name, "[Unit]\nDefaultDependencies=no\n[Path]\n" + settings);
                EXPECT_NE(u, nullptr);
                if (!u)
                        return nullptr;
                EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
                return PATH(u);
        }
        // Takes the first unit found with the triggers relation, which is enough because a path
        // unit activates a single one.
        Unit *triggered(Path *p) { return unit_has_dependency(&p->meta, UNIT_ATOM_TRIGGERS, nullptr); }
        // Only queues the job. The result says whether it could be added, not how it ended, and
        // the loop has to run afterwards, usually through settle_in or wait.
        int job(Unit *u, JobType type) {
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                int r = 0;
                call([&] {
                        r = manager_add_job_full(m, type, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error,
                                                 nullptr);
                });
                return r;
        }
        // Runs the loop until done() holds; the log tells what happened when it does not.
        void wait(const std::function<bool()> &done, usec_t timeout = 10 * USEC_PER_SEC) {
                // done() is asked again after the loop because run_until also comes back when the
                // time is up.
                run_until(done, timeout);
                if (!done())
                        ADD_FAILURE() << log;
                // A failed ASSERT leaves this helper but not the test that called it; the test
                // goes on to its own checks.
                ASSERT_TRUE(done());
        }
        // Runs until the path unit and the unit it triggers are in these states, without jobs.
        void settle_in(Path *p, PathState state, UnitActiveState trigger_state) {
                // The unit must have no job, nor may the triggered one, and the deferred
                // notification must be off. While that is still enabled, the next iteration could
                // move the path unit to another state. A job queued just before also keeps this
                // from returning at once on the old states.
                Unit *t = triggered(p);
                wait([&] {
                        return p->state == state && !p->meta.job && !t->job && unit_active_state(t) == trigger_state &&
                               vx_event_source_get_enabled(p->trigger_notify_event_source, nullptr) == 0;
                });
        }
        // Dispatches what is pending already, such as the events of inotify watches.
        void settle() {
                // A timeout of 0 never sleeps: vx_event_run returns more than 0 while it
                // dispatches something and 0 once nothing is pending. inotify events are queued as
                // the file changes, so after this a test can check that a change did not trigger.
                call([&] {
                        int r;
                        while ((r = vx_event_run(m->event_loop, 0)) > 0)
                                ;
                        EXPECT_EQ(r, 0);
                });
        }
        // One open descriptor is enough for true, so after a start this tells a waiting unit from
        // a running one, which has closed its watches.
        bool watching(Path *p) const {
                for (PathSpec *s = p->specs; s; s = s->next)
                        if (s->inotify_fd >= 0)
                                return true;
                return false;
        }
        // What the triggered unit was told of its last start.
        std::vector<std::string> told(Unit *u) {
                // The list is allocated for the caller, so it is copied into strings and then
                // freed.
                char **env = nullptr;
                EXPECT_GE(activation_details_append_env(u->activation_details, &env), 0);
                std::vector<std::string> v = vxtest::strv_to_vector(env);
                strv_free(env);
                return v;
        }
        // The file appears with the first run of the service, so a missing file means no runs and
        // is no error.
        std::vector<std::string> runs() const {
                return access(out.c_str(), F_OK) == 0 ? vxtest::lines_of(read_file(out)) : std::vector<std::string>{};
        }
};

TEST(Path, ExistsTriggersAtOnceAndAgainWhileThePathStays) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                // The file is there before the unit starts, so the very first check succeeds and
                // the unit skips the waiting state.
                write_file(mc.tree + "/flag", "");
                // One path that exists, one whose parent directory is missing as well, and one
                // directory that MakeDirectory= has to create.
                std::string flag = mc.tree + "/flag", later = mc.tree + "/later/x", made = mc.tree + "/made/sub";
                Path *p = mc.load_path("Unit=t.target\nPathExists=" + flag + "\nPathExists=" + later +
                                       "\nDirectoryNotEmpty=" + made + "\nMakeDirectory=yes\n");
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(mc.job(&p->meta, JOB_START), 0);
                mc.settle_in(p, PATH_RUNNING, UNIT_ACTIVE);
                // A running path unit keeps no watches; it checks its conditions again when the
                // triggered unit goes down.
                EXPECT_FALSE(mc.watching(p));
                EXPECT_EQ(mc.told(mc.target),
                          (std::vector<std::string>{"TRIGGER_UNIT=t.path", "TRIGGER_PATH=" + flag}));
                // Only the directory whose contents are watched was made.
                EXPECT_TRUE(fs::is_directory(made));
                EXPECT_FALSE(fs::exists(mc.tree + "/later"));

                // The triggered unit went down while the file is still there: at once up again.
                ASSERT_EQ(mc.job(mc.target, JOB_STOP), 0);
                mc.settle_in(p, PATH_RUNNING, UNIT_ACTIVE);
                // The states before and after the stop are the same, so the log line is the
                // evidence that the target really went down in between.
                EXPECT_NE(mc.log.find("t.path: Got notified about unit deactivation."), std::string::npos);

                // Without the file it waits, and follows parents made later down to the path.
                ASSERT_EQ(unlink(flag.c_str()), 0);
                ASSERT_EQ(mc.job(mc.target, JOB_STOP), 0);
                // The directory made earlier is empty and later/x is missing, so with the flag
                // gone none of the three conditions holds.
                mc.settle_in(p, PATH_WAITING, UNIT_INACTIVE);
                EXPECT_TRUE(mc.watching(p));
                // The nearest existing directory is watched while the parent is missing. Creating
                // "later" makes the unit check again, find nothing yet, and move its watch one
                // level down, where the file made next is noticed.
                fs::create_directories(mc.tree + "/later");
                mc.settle();
                EXPECT_EQ(p->state, PATH_WAITING);
                write_file(later, "");
                mc.settle_in(p, PATH_RUNNING, UNIT_ACTIVE);
        });
}

TEST(Path, ChangedFiresOnChangesOnlyNeverAtStartOrRearm) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                std::string file = mc.tree + "/d/f";
                fs::create_directories(mc.tree + "/d");
                write_file(file, "x");
                Path *p = mc.load_path("Unit=t.target\nPathChanged=" + file + "\n");
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(mc.job(&p->meta, JOB_START), 0);
                // The file exists at the start, but a PathChanged= path only records that at this
                // point. Triggering here would report a change that did not happen.
                mc.settle_in(p, PATH_WAITING, UNIT_INACTIVE);

                // A close after writing the file itself.
                write_file(file, "y");
                mc.settle_in(p, PATH_RUNNING, UNIT_ACTIVE);
                // The trigger path is the watched file as written in the unit, and not the
                // directory in which the event may have occurred.
                EXPECT_EQ(mc.told(mc.target),
                          (std::vector<std::string>{"TRIGGER_UNIT=t.path", "TRIGGER_PATH=" + file}));

                // Re-armed once the unit stopped, the file that is still there is no change.
                ASSERT_EQ(mc.job(mc.target, JOB_STOP), 0);
                mc.settle_in(p, PATH_WAITING, UNIT_INACTIVE);

                // Its removal is; then a sibling only renews the watches, and the file's creation fires.
                ASSERT_EQ(unlink(file.c_str()), 0);
                mc.settle_in(p, PATH_RUNNING, UNIT_ACTIVE);
                ASSERT_EQ(mc.job(mc.target, JOB_STOP), 0);
                mc.settle_in(p, PATH_WAITING, UNIT_INACTIVE);
                // With the file gone the watch is on its directory, where a sibling causes an
                // event as well. The file is still missing, as it was before, so the unit renews
                // its watches and stays waiting.
                write_file(mc.tree + "/d/sibling", "");
                mc.settle();
                EXPECT_EQ(p->state, PATH_WAITING);
                EXPECT_TRUE(mc.watching(p));
                // Now the file exists while the record says that it does not, so its creation
                // triggers again.
                write_file(file, "z");
                mc.settle_in(p, PATH_RUNNING, UNIT_ACTIVE);
        });
}

// The service of the unit's own name, started for real: its process reads what it was told.
TEST(Path, GlobPassesTheFirstMatchToTheService) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                // The shell adds one line to the out file and then becomes the sleep, so the
                // service stays active and the path unit stays running instead of checking again.
                Service *s = mc.load("t.service", "ExecStart=/bin/sh -c 'echo \"$TRIGGER_UNIT $TRIGGER_PATH\" >>" +
                                                          mc.out + "; exec sleep 1000'\n");
                ASSERT_NE(s, nullptr);
                Path *p = mc.load_path("PathExistsGlob=" + mc.tree + "/*.job\n");
                ASSERT_NE(p, nullptr);
                // No Unit= is given, so t.path triggers the service with the same name and its own
                // suffix.
                EXPECT_EQ(mc.triggered(p), &s->meta);
                ASSERT_EQ(mc.job(&p->meta, JOB_START), 0);
                mc.settle_in(p, PATH_WAITING, UNIT_INACTIVE);
                write_file(mc.tree + "/one.job", "");
                // The process writes the file without an event of the manager's: look between iterations.
                mc.call([&] {
                        // The deadline bounds the wait to ten seconds, and iterations of at most
                        // 10 ms each mean that the file is looked at often.
                        usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
                        while (mc.runs().empty() && now(CLOCK_MONOTONIC) < deadline)
                                ASSERT_GE(vx_event_run(mc.m->event_loop, 10 * USEC_PER_MSEC), 0);
                });
                // The service got the file that matched and not the pattern, and a single line
                // shows that it ran once.
                EXPECT_EQ(mc.runs(), (std::vector<std::string>{"t.path " + mc.tree + "/one.job"}));
                EXPECT_EQ(p->state, PATH_RUNNING);
        });
}

TEST(Path, DefaultTriggerLimitEndsFailed) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                write_file(mc.tree + "/flag", "");
                Path *p = mc.load_path("Unit=t.target\nPathExists=" + mc.tree + "/flag\n");
                ASSERT_NE(p, nullptr);
                // The default allows 200 triggers in two seconds. Two hundred real stops and
                // starts could take longer than that, which would open a new window and never
                // reach the limit.
                EXPECT_EQ(p->trigger_limit.interval, 2 * USEC_PER_SEC);
                EXPECT_EQ(p->trigger_limit.burst, 200u);
                // The default burst in a window that cannot end on a loaded machine.
                p->trigger_limit.interval = 600 * USEC_PER_SEC;
                ASSERT_EQ(mc.job(&p->meta, JOB_START), 0);
                mc.settle_in(p, PATH_RUNNING, UNIT_ACTIVE);
                unsigned stops = 0;
                // Starting the unit is the first trigger. Stops 1 to 199 cause triggers 2 to 200,
                // which the burst still allows, and stop 200 asks for trigger 201, which is
                // refused; hence the 200 below. The bound of 300 ends the loop if the limit never
                // acts.
                for (; stops < 300 && p->state == PATH_RUNNING; stops++) {
                        ASSERT_EQ(mc.job(mc.target, JOB_STOP), 0);
                        // Stopped, the target is started again at once while the file stays, or the limit ends it.
                        mc.wait([&] {
                                return p->state == PATH_FAILED ||
                                       (unit_active_state(mc.target) == UNIT_ACTIVE && !mc.target->job);
                        });
                }
                // A count below 200 would mean that the limit acted too early, and 300 that it did
                // not act at all.
                EXPECT_EQ(stops, 200u);
                EXPECT_EQ(p->state, PATH_FAILED);
                EXPECT_EQ(p->result, PATH_FAILURE_TRIGGER_LIMIT_HIT);
                EXPECT_NE(mc.log.find("Trigger limit hit, refusing further activation."), std::string::npos);
        });
}

TEST(Path, TriggeredUnitStartLimitEndsFailed) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                Service *s = mc.load("t.service", "ExecStart=/bin/sleep 1000\n");
                ASSERT_NE(s, nullptr);
                // The service's start limit is used up already.
                s->meta.start_ratelimit = RateLimit{600 * USEC_PER_SEC, 1, 0, 0};
                // The limit allows one start in ten minutes and this call uses it up, so the start
                // that the path unit asks for is the one too many.
                ASSERT_TRUE(ratelimit_below(&s->meta.start_ratelimit));
                write_file(mc.tree + "/flag", "");
                Path *p = mc.load_path("PathExists=" + mc.tree + "/flag\n");
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(mc.job(&p->meta, JOB_START), 0);
                mc.wait([&] { return p->state == PATH_FAILED; });
                // The result tells the triggered unit's own start limit apart from the path unit's
                // trigger limit of the test before; both end in the failed state.
                EXPECT_EQ(p->result, PATH_FAILURE_UNIT_START_LIMIT);
        });
}

TEST(Path, LoadAndStartRefusals) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                // MakeDirectory= alone names nothing to watch, so the unit is refused although its
                // lines are valid.
                Unit *u = mc.load_unit("none.path", "[Unit]\nDefaultDependencies=no\n[Path]\nMakeDirectory=yes\n");
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->load_state, UNIT_BAD_SETTING);
                EXPECT_NE(mc.log.find("Path unit lacks path setting. Refusing."), std::string::npos);

                // An empty value drops what came before.
                Path *p = mc.load_path("PathExists=/a\nPathChanged=/b\nPathExists=\nPathModified=/c//d/\n"
                                       "DirectoryNotEmpty=relative\nUnit=missing.service\n",
                                       "other.path");
                ASSERT_NE(p, nullptr);
                ASSERT_NE(p->specs, nullptr);
                // The empty PathExists= cleared the whole list, including the PathChanged= entry
                // of another type. The relative path was dropped on its own without making the
                // unit fail, so /c/d is the only record left.
                EXPECT_EQ(p->specs->type, PATH_MODIFIED);
                EXPECT_STREQ(p->specs->path, "/c/d");
                EXPECT_EQ(p->specs->next, nullptr);
                // The dependency on the triggered unit exists even though that unit has no file.
                // This is how the start below can find it and see that it is not loaded.
                Unit *trigger = unit_has_dependency(&p->meta, UNIT_ATOM_TRIGGERS, nullptr);
                ASSERT_NE(trigger, nullptr);
                EXPECT_STREQ(trigger->id, "missing.service");
                EXPECT_NE(trigger->load_state, UNIT_LOADED);
                // The triggered unit is not loaded: start refuses without a state change.
                int r = 0;
                // Calls the start function itself, so that its error code is seen directly and not
                // through the outcome of a job.
                mc.call([&] { r = path_start(&p->meta); });
                EXPECT_EQ(r, -ENOENT);
                EXPECT_EQ(p->state, PATH_DEAD);
        });
}

TEST(Path, LoadAddsTriggerMountAndDefaultDependencies) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                // Neither Unit= nor DefaultDependencies=no is given, so that both the implied
                // service and the default dependencies show up.
                Unit *u = mc.load_unit("d.path", "[Path]\nPathExists=/srv/x\nTriggerLimitBurst=7\n");
                ASSERT_NE(u, nullptr);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;
                // Gives 0 when the other unit does not exist or the dependency is missing, so a
                // row that does not hold fails as a wrong mask and not by a crash.
                auto mask = [&](UnitDependency d, const char *name) {
                        Unit *o = manager_get_unit(mc.m, name);
                        return o ? static_cast<unsigned>(unit_dependency_info(u, d, o).origin_mask) : 0u;
                };
                // One expected dependency: its kind, the unit it leads to and where it came from.
                struct Row {
                        UnitDependency d;
                        const char *name;
                        unsigned mask;
                };
                // The service relations follow from the path unit itself and are implicit. Those
                // to the targets come from DefaultDependencies= and carry the default mask.
                const Row rows[] = {
                        {UNIT_TRIGGERS, "d.service", UNIT_DEPENDENCY_IMPLICIT},
                        {UNIT_BEFORE, "d.service", UNIT_DEPENDENCY_IMPLICIT},
                        {UNIT_BEFORE, "paths.target", UNIT_DEPENDENCY_DEFAULT},
                        {UNIT_AFTER, "sysinit.target", UNIT_DEPENDENCY_DEFAULT},
                        {UNIT_REQUIRES, "sysinit.target", UNIT_DEPENDENCY_DEFAULT},
                        {UNIT_BEFORE, "shutdown.target", UNIT_DEPENDENCY_DEFAULT},
                        {UNIT_CONFLICTS, "shutdown.target", UNIT_DEPENDENCY_DEFAULT},
                };
                for (const Row &r : rows)
                        EXPECT_EQ(mask(r.d, r.name), r.mask) << unit_dependency_to_string(r.d) << " " << r.name;
                // The mounts on the way are required once they are known.
                EXPECT_TRUE(hashmap_contains(u->mounts_for[UNIT_MOUNT_REQUIRES], "/srv/x"));
                EXPECT_EQ(PATH(u)->trigger_limit.burst, 7u);
                // Only the burst was set in the file; the interval keeps its own default, since
                // the two are filled in separately.
                EXPECT_EQ(PATH(u)->trigger_limit.interval, 2 * USEC_PER_SEC);

                int r = -1;
                std::string dump = vxtest::written_to_stream(
                        [&](FILE *f) {
                                path_dump(u, f, "> ");
                                return 0;
                        },
                        &r);
                // Fixes the order and form of the dump, with the defaults for what the file did
                // not set. The mode is printed in octal with a leading zero and the interval as a
                // time span.
                EXPECT_EQ(dump, "> Path State: dead\n> Result: success\n> Unit: d.service\n> MakeDirectory: no\n"
                                "> DirectoryMode: 0755\n> TriggerLimitIntervalSec: 2s\n> TriggerLimitBurst: 7\n"
                                "> PathExists: /srv/x\n");
        });
}

TEST(Path, SerializationRoundTrips) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                // The space would end a field and the newline a record in the serialized text, so
                // this path comes back whole only if it is escaped on writing.
                std::string odd = mc.tree + "/a b\nc";
                Path *p = mc.load_path("PathChanged=" + mc.tree + "/x\nPathExists=" + mc.tree + "/y\n");
                ASSERT_NE(p, nullptr);
                // A path with a space and a newline cannot come from a unit file line.
                auto *extra = static_cast<PathSpec *>(calloc(1, sizeof(PathSpec)));
                *extra = PathSpec{.unit = &p->meta,
                                  .path = strdup(odd.c_str()),
                                  .type = PATH_MODIFIED,
                                  .inotify_fd = -EBADF,
                                  .previous_exists = true};
                // Put at the head with both links set, as loading does. The record joins the
                // unit's list and outlives this block, so it is on the heap, and so is its path.
                extra->next = p->specs;
                p->specs->prev = extra;
                p->specs = extra;
                p->result = PATH_FAILURE_RESOURCES;
                // State and result are set by hand and no watch is opened; only what is written
                // out matters here.
                p->state = PATH_WAITING;
                // Loading puts each new path at the head, so behind the extra one come PathExists=
                // and then PathChanged=.
                p->specs->next->next->previous_exists = true; // the PathChanged= one

                int r = -1;
                std::string text =
                        vxtest::written_to_stream([&](FILE *f) { return path_serialize(&p->meta, f, nullptr); }, &r);
                EXPECT_EQ(r, 0);
                // The number behind the type is the previous_exists flag. The match ends before
                // the path itself, which is not written literally because of its newline.
                EXPECT_NE(text.find("state=waiting\nresult=resources\npath-spec=PathModified 1 "), std::string::npos)
                        << text;
                EXPECT_NE(text.find("path-spec=PathChanged 1 " + mc.tree + "/x\n"), std::string::npos);
                EXPECT_NE(text.find("trigger-ratelimit="), std::string::npos);

                // Read back into a second unit with the same watched paths.
                Path *q = mc.load_path("PathChanged=" + mc.tree + "/x\nPathExists=" + mc.tree + "/y\n", "u.path");
                ASSERT_NE(q, nullptr);
                auto *copy = static_cast<PathSpec *>(calloc(1, sizeof(PathSpec)));
                *copy = PathSpec{
                        .unit = &q->meta, .path = strdup(odd.c_str()), .type = PATH_MODIFIED, .inotify_fd = -EBADF};
                copy->next = q->specs;
                // Both list links are needed here as well. This copy starts with previous_exists
                // at false, so a true value later on can only have come from the text.
                q->specs->prev = copy;
                q->specs = copy;
                std::string logged = capture_log([&] {
                        // Hands over one line at a time without its newline, as a reload would,
                        // and stops at the last newline.
                        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
                                std::string line = text.substr(at, end - at);
                                // Splits at the first equals sign, so one inside the value stays
                                // part of the value.
                                size_t eq = line.find('=');
                                EXPECT_EQ(path_deserialize_item(&q->meta, line.substr(0, eq).c_str(),
                                                                line.substr(eq + 1).c_str(), nullptr),
                                          0);
                        }
                        // An unknown type is logged and skipped, and the call still returns 0, so
                        // one odd line does not stop the rest of the state from being read.
                        EXPECT_EQ(path_deserialize_item(&q->meta, "path-spec", "Nonsense 1 /x", nullptr), 0);
                        EXPECT_EQ(path_deserialize_item(&q->meta, "result", "success", nullptr), 0);
                });
                EXPECT_NE(logged.find("Unknown path type \"Nonsense\", ignoring."), std::string::npos) << logged;
                // Reading only notes the state. The unit enters it in the coldplug step, once
                // everything has been read back.
                EXPECT_EQ(q->deserialized_state, PATH_WAITING);
                EXPECT_EQ(q->result, PATH_FAILURE_RESOURCES); // a success read back keeps the failure
                // Records are matched by type and path, so the flag found its record again through
                // the escaped space and newline. The PathExists= one was written without the flag
                // and must stay false.
                EXPECT_TRUE(q->specs->previous_exists);
                EXPECT_TRUE(q->specs->next->next->previous_exists);
                EXPECT_FALSE(q->specs->next->previous_exists);
                // p only pretended to wait and has no watches, so it is put back to dead before
                // the loop and the tear-down see it.
                p->state = PATH_DEAD;

                // Coldplug of a waiting unit re-creates the watches and keeps the flag: the file that
                // existed before is not a change.
                write_file(mc.tree + "/x", "");
                q->result = PATH_SUCCESS;
                // The file exists by now and the flag read back says that it did before, so the
                // check made on the way sees no change. With the flag lost, the unit would have
                // triggered here.
                mc.call([&] { EXPECT_EQ(path_coldplug(&q->meta), 0); });
                EXPECT_EQ(q->state, PATH_WAITING) << mc.log;
                EXPECT_TRUE(mc.watching(q));
        });
}

// A reload serializes the units, loads them afresh and reads their state back, as re-execution does.
TEST(Path, ReloadOfAWaitingUnitWatchesAgain) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                std::string file = mc.tree + "/f";
                write_file(file, "x");
                Path *p = mc.load_path("Unit=t.target\nPathChanged=" + file + "\n");
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(mc.job(&p->meta, JOB_START), 0);
                mc.settle_in(p, PATH_WAITING, UNIT_INACTIVE);

                // The reloaded manager reads its search path from the environment of this child.
                ASSERT_EQ(setenv("VEXMORA_UNIT_PATH", mc.dir.c_str(), 1), 0);
                mc.call([&] { ASSERT_EQ(manager_reload(mc.m), 0); });
                // The reload has replaced the unit objects, so the old pointers are dead and both
                // units are looked up again by name.
                p = PATH(manager_get_unit(mc.m, "t.path"));
                mc.target = manager_get_unit(mc.m, "t.target");
                ASSERT_NE(mc.target, nullptr);
                EXPECT_EQ(p->state, PATH_WAITING) << mc.log;
                EXPECT_TRUE(mc.watching(p));
                // The flag has to survive the reload; without it the file that was there all along
                // would count as new.
                EXPECT_TRUE(p->specs->previous_exists);
                // The reload itself must not trigger. Only the write that follows may, and it
                // shows that the new watches work.
                EXPECT_EQ(unit_active_state(mc.target), UNIT_INACTIVE);

                write_file(file, "y");
                mc.settle_in(p, PATH_RUNNING, UNIT_ACTIVE);
        });
}

// The watched-path record without a path unit's state machine, on a path unit of a real manager.
TEST(PathSpec, WalkFollowsMissingComponentsAndReportsThePath) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                Path *p = mc.load_path("PathModified=" + mc.tree + "/a/b/c\n");
                ASSERT_NE(p, nullptr);
                PathSpec *s = p->specs;
                // The loop does not run in this test, so the handler does nothing and events are
                // read by calling path_spec_fd_event directly.
                auto handler = [](vx_event_source *, int, uint32_t, void *) { return 0; };
                // Of a/b/c nothing exists yet, so the watch goes on the nearest directory that
                // does, here the tree itself.
                ASSERT_EQ(path_spec_watch(s, handler), 0);
                ASSERT_GE(s->inotify_fd, 0);
                int primary = s->primary_wd;

                // A sibling in the deepest existing directory: not the path.
                write_file(mc.tree + "/other", "");
                // 0 means that events were read but none of them concerned the path, so the caller
                // has only to renew the watches.
                EXPECT_EQ(path_spec_fd_event(s, EPOLLIN), 0);
                EXPECT_EQ(path_spec_fd_event(s, EPOLLIN), 0); // nothing left: EAGAIN
                fs::create_directories(mc.tree + "/a/b");
                write_file(mc.tree + "/a/b/c", "");
                // The watches do not move by themselves when the missing components appear. This
                // second call walks down again and reaches the file, which is why the primary
                // watch differs from the first one.
                ASSERT_EQ(path_spec_watch(s, handler), 0);
                EXPECT_NE(s->primary_wd, primary);
                write_file(mc.tree + "/a/b/c", "more");
                // 1 reports an event on the path itself. PathModified= reacts to the write as
                // such.
                EXPECT_EQ(path_spec_fd_event(s, EPOLLIN), 1);
                // Any event mask other than plain EPOLLIN is an error and nothing is read.
                EXPECT_EQ(path_spec_fd_event(s, EPOLLIN | EPOLLHUP), -EINVAL);

                path_spec_unwatch(s);
                // The descriptor is not only closed but marked as gone, which is what watching()
                // goes by.
                EXPECT_EQ(s->inotify_fd, -EBADF);
                EXPECT_EQ(s->event_source, nullptr);
        });
}

TEST(PathSpec, ConditionTable) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                Path *p = mc.load_path("PathExists=/x\n");
                ASSERT_NE(p, nullptr);
                fs::create_directories(mc.tree + "/empty");
                fs::create_directories(mc.tree + "/full");
                fs::create_directories(mc.tree + "/hidden");
                write_file(mc.tree + "/full/f", "");
                // A directory with nothing but a dot file in it counts as empty.
                write_file(mc.tree + "/hidden/.f", "");
                write_file(mc.tree + "/z.g", "");
                // initial is passed on as the flag for the first check at a start, good is the
                // expected answer, and trigger is the path reported, empty where the condition
                // does not hold.
                struct Row {
                        PathType type;
                        std::string path;
                        bool initial, good;
                        std::string trigger;
                };
                // For a glob the reported path is the match and not the pattern. A missing path
                // and a regular file both count as not satisfying DirectoryNotEmpty=, without an
                // error.
                const Row rows[] = {
                        {PATH_EXISTS, mc.tree + "/full", true, true, mc.tree + "/full"},
                        {PATH_EXISTS, mc.tree + "/nope", false, false, ""},
                        {PATH_EXISTS_GLOB, mc.tree + "/*.g", true, true, mc.tree + "/z.g"},
                        {PATH_EXISTS_GLOB, mc.tree + "/*.none", true, false, ""},
                        {PATH_DIRECTORY_NOT_EMPTY, mc.tree + "/full", true, true, mc.tree + "/full"},
                        {PATH_DIRECTORY_NOT_EMPTY, mc.tree + "/empty", true, false, ""},
                        {PATH_DIRECTORY_NOT_EMPTY, mc.tree + "/hidden", true, false, ""},
                        {PATH_DIRECTORY_NOT_EMPTY, mc.tree + "/nope", true, false, ""},
                        {PATH_DIRECTORY_NOT_EMPTY, mc.tree + "/z.g", true, false, ""},
                        // The first check at a start only learns that the path is there.
                        {PATH_CHANGED, mc.tree + "/full", true, false, ""},
                        {PATH_CHANGED, mc.tree + "/full", false, true, mc.tree + "/full"},
                        {PATH_MODIFIED, mc.tree + "/nope", false, false, ""},
                };
                for (const Row &r : rows) {
                        SCOPED_TRACE(std::string(path_type_to_string(r.type)) + " " + r.path);
                        // A fresh record for each row, with previous_exists at false. The existing
                        // path of the PathChanged= rows therefore differs from the record both
                        // times, and only the initial flag decides whether that counts.
                        PathSpec s{
                                .unit = &p->meta, .path = strdup(r.path.c_str()), .type = r.type, .inotify_fd = -EBADF};
                        char *trigger = nullptr;
                        EXPECT_EQ(path_spec_check_good(&s, r.initial, false, &trigger), r.good);
                        // The check leaves trigger at null when the condition does not hold; the
                        // empty string stands for that in the table.
                        EXPECT_EQ(trigger ? std::string(trigger) : "", r.trigger);
                        free(trigger);
                        // Whatever the flags, a PathChanged= path now knows whether the path exists.
                        if (r.type == PATH_CHANGED) {
                                EXPECT_TRUE(s.previous_exists);
                        }
                        // The record is on the stack, but its path was allocated, so only the
                        // content is released.
                        path_spec_done(&s);
                }
        });
}

// Root reads every directory; the refusal takes a process without the capability.
TEST(PathSpec, UnreadableDirectoryCountsAsNotEmpty) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                Path *p = mc.load_path("PathExists=/x\n");
                ASSERT_NE(p, nullptr);
                std::string closed = mc.tree + "/closed";
                fs::create_directories(closed);
                // The mode is set explicitly because the one from creation depends on the umask.
                // The directory is closed to other users, while its two parents are opened below,
                // so that the child is refused at this directory and not on the way to it.
                ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
                ASSERT_EQ(chmod(mc.tree.c_str(), 0755), 0);
                ASSERT_EQ(chmod(mc.scratch.path().c_str(), 0755), 0);
                // Giving up root cannot be undone, so it happens in a child and the manager keeps
                // its rights.
                vxtest::run_in_child([&] {
                        // Setting all three user IDs to a value other than 0 also drops the
                        // capabilities that let root read any directory.
                        ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                        PathSpec s{.unit = &p->meta,
                                   .path = strdup(closed.c_str()),
                                   .type = PATH_DIRECTORY_NOT_EMPTY,
                                   .inotify_fd = -EBADF};
                        char *trigger = nullptr;
                        // The directory is in fact empty, so true can only come from the refused
                        // read: a directory that cannot be looked into counts as having content.
                        EXPECT_TRUE(path_spec_check_good(&s, true, false, &trigger));
                        EXPECT_STREQ(trigger, closed.c_str());
                        free(trigger);
                        path_spec_done(&s);
                });
        });
}

TEST(PathActivationDetails, EnvPairsAndSerialization) {
        vxtest::run_in_cgroup_sandbox([] {
                PathMachine mc;
                Path *p = mc.load_path("PathExists=/x\n");
                ASSERT_NE(p, nullptr);
                Owned<ActivationDetails, activation_details_unref> info{activation_details_new(&p->meta)};
                ASSERT_NE(info, nullptr);
                char **env = nullptr;
                // The result is the number of pairs added, here 1, since no path has been recorded
                // yet.
                EXPECT_EQ(activation_details_append_env(info.get(), &env), 1); // the unit alone
                // The cast holds because the details were made for a path unit and are therefore
                // of the path kind. The string is allocated, since the details own it and release
                // it with the last reference.
                reinterpret_cast<ActivationDetailsPath *>(info.get())->trigger_path_filename = strdup("/p q");
                int r = -1;
                std::string text = vxtest::written_to_stream(
                        [&](FILE *f) {
                                activation_details_serialize(info.get(), f);
                                return 0;
                        },
                        &r);
                // The path is the last thing on its line and is written as it is, with its space.
                EXPECT_NE(text.find("activation-details-path-filename=/p q\n"), std::string::npos) << text;
                strv_free(env);
                // The append functions add to the list they are given, so the pointer is reset
                // after freeing to start a new one.
                env = nullptr;
                EXPECT_EQ(activation_details_append_env(info.get(), &env), 2);
                EXPECT_EQ(vxtest::strv_to_vector(env),
                          (std::vector<std::string>{"TRIGGER_UNIT=t.path", "TRIGGER_PATH=/p q"}));
                strv_free(env);
                char **pairs = nullptr;
                // The result counts pairs again, so 2 stands for four strings: here a name and its
                // value are separate entries and not joined by an equals sign.
                EXPECT_EQ(activation_details_append_pair(info.get(), &pairs), 2);
                EXPECT_EQ(vxtest::strv_to_vector(pairs),
                          (std::vector<std::string>{"trigger_unit", "t.path", "trigger_path", "/p q"}));
                strv_free(pairs);

                ActivationDetails *back = nullptr;
                // The type has to be read first. It creates the object of the right kind in back,
                // and the path read next needs that object to store its value in.
                EXPECT_EQ(activation_details_deserialize("activation-details-unit-type", "path", &back), 0);
                EXPECT_EQ(activation_details_deserialize("activation-details-path-filename", "/r", &back), 0);
                ASSERT_NE(back, nullptr);
                EXPECT_STREQ(reinterpret_cast<ActivationDetailsPath *>(back)->trigger_path_filename, "/r");
                // A key that the path kind does not know is refused, and the value stored before
                // stays.
                EXPECT_EQ(activation_details_path_deserialize("activation-details-other", "/r", &back), -EINVAL);
                activation_details_unref(back);
                ActivationDetails *none = nullptr;
                // With no object made yet there is nowhere to put the path, so the call is refused
                // and does not create one itself.
                EXPECT_EQ(activation_details_path_deserialize("activation-details-path-filename", "/r", &none),
                          -EINVAL);
        });
}

} // namespace
