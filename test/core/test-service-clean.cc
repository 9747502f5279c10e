// Cleaning a stopped service's directories and store, and live mounts into a running service's mount
// namespace, on a real manager: real directories removed by the helper, a real bind mount read back
// through the service's own view of the file system, and a real bus call answered when the mount ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "dev-setup.h"
#include "user-util.h"
#include "files.h"
#include "missing-peer.h"
#include "mount-util.h"
#include "pidref.h"
#include "service-machine.h"
#include "service.h"
#include "string-util.h"
#include "strv.h"
#include "vexmora/vx-bus.h"

namespace {

// Checks two operations on a real manager: removing a stopped service's directories, and mounting
// into a running service's namespace. Each test body runs in a cgroup sandbox with a Machine of
// its own, loads units from text, sets the exec_context fields the case needs, and turns the event
// loop until a state or a reply appears. Operations that start work go through the machine's
// call(), and the log it gathers serves both as evidence and as failure output. In the mount test
// a Call supplies the bus message that a mount request later answers; its two connections hang on
// the manager's own event loop, so one loop drives the helper processes and the bus traffic alike.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}

        // The long sleep keeps the service up until something stops it. Null comes back only when
        // the load fails; a refused job is recorded as a test failure and the pointer is still
        // returned.
        Service *running(const char *name, const std::string &extra) {
                Service *s = load(name, "ExecStart=/bin/sleep 1000\n" + extra);
                if (!s)
                        return nullptr;
                EXPECT_GE(job(s, JOB_START), 0);
                run_until_state(s, SERVICE_RUNNING);
                return s;
        }
};

// Three services share the cases: s has two directories and is stopped, plain has nothing to
// clean, and busy has a directory but is running.
TEST(ServiceClean, RefusesWhatItCannotDoAndRemovesDirectoriesInAHelper) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The manager's directory bases point into the scratch tree, never the machine's /var.
                std::string state = mc.scratch / "state", cache = mc.scratch / "cache";
                for (auto [type, path] :
                     {std::pair{EXEC_DIRECTORY_STATE, state}, std::pair{EXEC_DIRECTORY_CACHE, cache}})
                        ASSERT_EQ(free_and_strdup(&mc.m->directory_prefixes[type], path.c_str()), 1);
                // The nested level means that the removal has to be recursive to succeed.
                std::filesystem::create_directories(state + "/st/deep");
                std::filesystem::create_directories(cache + "/ca");
                vxtest::write_file(state + "/st/deep/f", "x");
                vxtest::write_file(cache + "/ca/f", "x");

                Service *s = mc.load("a.service", "ExecStart=/bin/true\n");
                Service *plain = mc.load("b.service", "ExecStart=/bin/true\n");
                Service *busy = mc.running("c.service", "");
                ASSERT_TRUE(s && plain && busy);
                ExecDirectory *d = s->exec_context.directories;
                // The names are relative. Joined to the prefixes set above they give state/st and
                // cache/ca, the two trees just created.
                ASSERT_GE(exec_directory_add(&d[EXEC_DIRECTORY_STATE], "st", nullptr, ExecDirectoryFlags(0)), 0);
                ASSERT_GE(exec_directory_add(&d[EXEC_DIRECTORY_CACHE], "ca", nullptr, ExecDirectoryFlags(0)), 0);
                // The running service gets a directory too, so that its refusal below cannot come
                // from having nothing to clean.
                ASSERT_GE(exec_directory_add(&busy->exec_context.directories[EXEC_DIRECTORY_STATE], "busy", nullptr,
                                             ExecDirectoryFlags(0)),
                          0);

                ExecCleanMask mask;
                ASSERT_EQ(service_can_clean(&s->meta, &mask), 0);
                // Each directory type has one bit, at the position of its enum value; types
                // without a configured directory stay clear.
                EXPECT_EQ(mask, ExecCleanMask((1U << EXEC_DIRECTORY_STATE) | (1U << EXEC_DIRECTORY_CACHE)));
                // A limit above zero is enough for the store to be offered, although this service
                // has never run and stored nothing.
                plain->n_fd_store_max = 1;
                ASSERT_EQ(service_can_clean(&plain->meta, &mask), 0);
                EXPECT_EQ(mask, EXEC_CLEAN_FDSTORE);
                // Back to zero, so that the request to clean the store below meets a service that
                // offers none.
                plain->n_fd_store_max = 0;

                // The refusal rests on the state alone, and it must leave the running service as
                // it was.
                EXPECT_EQ(service_clean(&busy->meta, ExecCleanMask(1U << EXEC_DIRECTORY_STATE)), -EBUSY);
                EXPECT_EQ(busy->state, SERVICE_RUNNING);
                mc.call([&] {
                        // Both masks ask for something plain lacks: it has no state directory, and
                        // its store limit is zero again.
                        EXPECT_EQ(service_clean(&plain->meta, ExecCleanMask(1U << EXEC_DIRECTORY_STATE)), -EUNATCH);
                        EXPECT_EQ(service_clean(&plain->meta, EXEC_CLEAN_FDSTORE), -EUNATCH);
                });
                // A refused request must not have started a helper, which would be recorded here.
                EXPECT_FALSE(pidref_is_set(&plain->control_pid));

                // The full mask names more than the two directory types s offers. Surplus bits are
                // no error as long as something is left to clean.
                mc.call([&] { EXPECT_EQ(unit_clean(&s->meta, EXEC_CLEAN_ALL), 0); });
                // The call returns while the removal is still going on. The helper is tracked as
                // the control process, and the service stays in cleaning until it has ended.
                EXPECT_EQ(s->state, SERVICE_CLEANING);
                EXPECT_TRUE(pidref_is_set(&s->control_pid));
                mc.run_until_state(s, SERVICE_DEAD);
                EXPECT_EQ(s->clean_result, SERVICE_SUCCESS);
                EXPECT_FALSE(std::filesystem::exists(state + "/st"));
                EXPECT_FALSE(std::filesystem::exists(cache + "/ca"));
                // Only the service's own subdirectory goes; the base is shared by all units and
                // has to survive.
                EXPECT_TRUE(std::filesystem::exists(state));
                EXPECT_EQ(mc.states(s), (std::vector<std::string>{"dead", "cleaning", "dead"})) << mc.log;
        });
}

// A method call of a client on the bus, received by the manager's connection; counts its replies.
struct Call {
        // Both connections are attached to the one event loop given to the constructor, so the
        // exchange moves on only while that loop is turned.
        vx_bus *manager = nullptr, *client = nullptr;
        vx_bus_slot *filter = nullptr, *pending = nullptr;
        // The first BindMount call seen, held by a reference of its own until the destructor. Null
        // until it arrives, which is the condition the test waits on.
        vx_bus_message *received = nullptr;
        int replies = 0;
        // Stays empty for a successful reply and also while there is none, so it means something
        // only together with replies.
        std::string error;

        // Sends the call at once, but nothing is received until the loop runs. Both callbacks get
        // this object's address, so it must stay in place for as long as the slots exist.
        Call(const vxtest::DbusBroker &broker, vx_event *event) {
                const char *name = nullptr, *client_name = nullptr;
                EXPECT_EQ(broker.connect_client(&manager, event, &name), 0);
                EXPECT_EQ(broker.connect_client(&client, event, &client_name), 0);
                // Installed before the call is sent, so that the message cannot arrive without the
                // filter seeing it.
                EXPECT_EQ(vx_bus_add_filter(manager, &filter, on_message, this), 0);
                // Addressed to the name of the other connection. The empty signature means a call
                // without arguments: the test passes the paths to service_live_mount() itself and
                // needs the message only as something to reply to.
                EXPECT_GE(vx_bus_call_method_async(client, &pending, name, "/org/freedesktop/vexmora1/unit/m_2eservice",
                                                   "org.freedesktop.vexmora1.Service", "BindMount", on_reply, this, ""),
                          0);
        }
        // The slots go before the connections, so that flushing and closing can no longer run a
        // callback on an object that is being destroyed.
        ~Call() {
                vx_bus_message_unref(received);
                vx_bus_slot_unref(filter);
                vx_bus_slot_unref(pending);
                vx_bus_flush_close_unref(client);
                vx_bus_flush_close_unref(manager);
        }
        static int on_message(vx_bus_message *m, void *userdata, vx_bus_error *) {
                auto c = static_cast<Call *>(userdata);
                // Returning 1 claims the message, so that the bus does not answer it itself and
                // the reply is left to the service code. Other messages, and later BindMount
                // calls, are passed on with 0.
                if (!c->received && streq_ptr(vx_bus_message_get_member(m), "BindMount")) {
                        c->received = vx_bus_message_ref(m);
                        return 1;
                }
                return 0;
        }
        static int on_reply(vx_bus_message *m, void *userdata, vx_bus_error *) {
                auto c = static_cast<Call *>(userdata);
                c->replies++;
                if (const vx_bus_error *e = vx_bus_message_get_error(m))
                        c->error = e->name;
                return 1;
        }
};

// The order of the parts matters: refusals first, which must leave the service untouched, then a
// mount that succeeds, and last a mount cut short by a stop, after which the service is down.
TEST(ServiceLiveMount, MountsIntoTheServiceNamespaceAfterTextualChecks) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // As on a booted system: mounts of the manager's namespace reach the units', and the nodes
                // that hide paths are made at start-up.
                ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_SHARED, nullptr), 0);
                std::filesystem::create_directories("/run/vexmora");
                ASSERT_EQ(make_inaccessible_nodes("/run/vexmora", UID_INVALID, GID_INVALID), 0);
                // InaccessiblePaths= alone gives the service a mount namespace of its own.
                Service *s = mc.load("m.service", "ExecStart=/bin/sleep 1000\n");
                // Without any sandboxing setting this service shares the manager's mount
                // namespace, which makes it the case to be refused.
                Service *flat = mc.running("flat.service", "");
                ASSERT_TRUE(s && flat);
                // Added after the load but before the start job, because the namespace is built
                // while the command's process is being set up. The leading "-" allows the path to
                // be missing.
                ASSERT_EQ(strv_extend(&s->exec_context.inaccessible_paths, "-/opt/secret"), 0);
                ASSERT_EQ(strv_extend(&s->exec_context.inaccessible_paths, "/usr/share"), 0);
                EXPECT_GE(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_RUNNING);
                // Running comes with the fork; the namespace is there once the command runs.
                std::string cmdline = "/proc/" + std::to_string(s->main_pid.pid) + "/cmdline";
                // Until the exec, the file still shows the command line of the process that sets
                // the command up. The loop makes at most 1000 turns of up to 10 ms, about ten
                // seconds, and the assertion after it reports a wait in vain.
                for (int i = 0; i < 1000 && !vxtest::read_file(cmdline).starts_with("/bin/sleep"); i++)
                        mc.call([&] { (void) vx_event_run(mc.m->event_loop, 10 * USEC_PER_MSEC); });
                ASSERT_TRUE(vxtest::read_file(cmdline).starts_with("/bin/sleep")) << mc.log;

                vx_bus_error e = {};
                EXPECT_LT(service_can_live_mount(&flat->meta, &e), 0);
                EXPECT_STREQ(e.name, "org.freedesktop.DBus.Error.InvalidArgs");
                EXPECT_STREQ(e.message,
                             "Unit 'flat.service' not running in private mount namespace, cannot live mount.");
                // Freed here because the same variable is filled again by the refusals below.
                vx_bus_error_free(&e);
                EXPECT_EQ(service_can_live_mount(&s->meta, nullptr), 0);

                // Both in the private /tmp: the mount shows in the service's namespace alone.
                std::string src = mc.scratch / "src", dst = mc.scratch / "dst";
                std::filesystem::create_directories(src);
                std::filesystem::create_directories(dst);
                vxtest::write_file(src + "/hello", "from the host");

                // The checks work on the text of the path. An inaccessible entry covers itself and
                // everything beneath it, so /opt/secret also refuses /opt/secret/below, and the
                // "-" of the setting takes no part in the comparison. The parent /run/credentials
                // is refused as well, since a mount there would cover the unit's own directory.
                struct Refusal {
                        const char *dst, *logged;
                } refusals[] = {
                        {"/run/credentials/m.service", "Refusing to live mount over credential mount"},
                        {"/run/credentials", "Refusing to live mount over credential mount"},
                        {"/opt/secret/below", "/opt/secret/below is not accessible to this unit, cannot live mount."},
                        {"/opt/secret", "/opt/secret is not accessible to this unit, cannot live mount."},
                        {"/usr/share/x", "/usr/share/x is not accessible to this unit, cannot live mount."},
                };
                for (const Refusal &r : refusals) {
                        SCOPED_TRACE(r.dst);
                        // Marks the end of the log before the call. Two rows expect the same text,
                        // and without the offset the first row's message would satisfy the second.
                        size_t at = mc.log.size();
                        mc.call([&] {
                                EXPECT_LT(service_live_mount(&s->meta, src.c_str(), r.dst, nullptr,
                                                             MountInNamespaceFlags(0), nullptr, &e),
                                          0);
                        });
                        EXPECT_STREQ(e.name, "org.freedesktop.DBus.Error.InvalidArgs");
                        vx_bus_error_free(&e);
                        EXPECT_NE(mc.log.find(r.logged, at), std::string::npos) << mc.log.substr(at);
                        // The decision falls before any helper is started, so neither the state
                        // nor the control process may have changed.
                        EXPECT_EQ(s->state, SERVICE_RUNNING);
                        EXPECT_FALSE(pidref_is_set(&s->control_pid));
                }

                vxtest::DbusBroker broker(mc.scratch.path());
                Call call(broker, mc.m->event_loop);
                // The message has to have arrived first, because the mount request takes it as the
                // call to answer.
                mc.run_until([&] { return call.received != nullptr; });
                ASSERT_NE(call.received, nullptr);

                // The mount point dst/live does not exist yet, so it has to be created on the way;
                // the read-only flag is what statvfs() looks for below.
                auto flags =
                        MountInNamespaceFlags(MOUNT_IN_NAMESPACE_READ_ONLY | MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY);
                mc.call([&] {
                        EXPECT_EQ(service_live_mount(&s->meta, src.c_str(), (dst + "/live").c_str(), call.received,
                                                     flags, nullptr, &e),
                                  0);
                });
                // The zero returned above means only that the mount was begun. The service stays
                // in this state, and the caller without a reply, until the helper has ended.
                EXPECT_EQ(s->state, SERVICE_MOUNTING);
                // Waits for both, since the change of state and the arrival of the reply at the
                // client may fall into different turns of the loop.
                mc.run_until([&] { return s->state == SERVICE_RUNNING && call.replies > 0; });
                EXPECT_EQ(call.replies, 1) << mc.log;
                EXPECT_EQ(call.error, "") << mc.log;
                EXPECT_EQ(s->live_mount_result, SERVICE_SUCCESS);
                EXPECT_EQ(s->mount_request, nullptr);

                // What the service sees, read through its own root.
                std::string inside = "/proc/" + std::to_string(s->main_pid.pid) + "/root" + dst + "/live";
                EXPECT_EQ(vxtest::read_file(inside + "/hello"), "from the host");
                struct statvfs sv;
                ASSERT_EQ(statvfs(inside.c_str(), &sv), 0);
                EXPECT_TRUE(sv.f_flag & ST_RDONLY);
                // The same path seen from the test's own namespace: the file must not show here,
                // or the mount would have spread beyond the service.
                EXPECT_FALSE(std::filesystem::exists(dst + "/live/hello"));

                // Stopped while it mounts: the caller hears that the unit went inactive, and the stop goes on.
                Call stopped(broker, mc.m->event_loop);
                mc.run_until([&] { return stopped.received != nullptr; });
                ASSERT_NE(stopped.received, nullptr);
                mc.call([&] {
                        EXPECT_EQ(service_live_mount(&s->meta, src.c_str(), (dst + "/again").c_str(), stopped.received,
                                                     flags, nullptr, &e),
                                  0);
                });
                // Fatal, because a mount that had already ended would turn the stop into an
                // ordinary one, and no error reply would follow.
                ASSERT_EQ(s->state, SERVICE_MOUNTING);
                EXPECT_GE(mc.job(s, JOB_STOP), 0);
                mc.run_until([&] { return stopped.replies > 0 && !s->meta.job; });
                EXPECT_EQ(stopped.replies, 1) << mc.log;
                EXPECT_EQ(stopped.error, "org.freedesktop.vexmora1.UnitInactive") << mc.log;
                // An interrupted mount is recorded as a protocol failure in the service, while the
                // caller gets the separate UnitInactive error.
                EXPECT_EQ(s->live_mount_result, SERVICE_FAILURE_PROTOCOL);
                EXPECT_EQ(s->mount_request, nullptr);
                // Either state of rest will do: the subject is that the stop completes, not how
                // the end of the main process is judged.
                EXPECT_TRUE(IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED)) << mc.log;
        });
}

} // namespace
