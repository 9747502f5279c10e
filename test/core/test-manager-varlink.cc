// The system manager's varlink services as a client sees them: user and group records of the dynamic
// users, the refusals of the user database, and who may subscribe to the managed-OOM cgroups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgroup.h"
#include "context-unit.h"
#include "dynamic-user.h"
#include "files.h"
#include "manager-bus.h"
#include "manager-varlink.h"
#include "manager.h"
#include "sandbox.h"
#include "user-util.h"
#include "varlink-client.h"

namespace {

// Exercises the manager's varlink side in a sandbox and compares what goes over the socket with
// literal JSON text. The first test sends a batch of requests through a client helper and checks
// the answers by position. The subscription test forks ChildClient processes, because the peer's
// process decides who is admitted. The last test swaps the roles: it owns the listening socket and
// reads what a user manager sends to it. Manager and test share one thread, so the waiting helpers
// turn the event loop in steps of 10 ms under a deadline of 30 seconds; a blocking wait would keep
// the manager from answering.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The accounts hold root alone, so the names foo, bar and idle used below belong to no static
// user. The empty .pwd.lock is the file that lckpwdf() locks.
vxtest::SandboxOptions sandbox_options() {
        vxtest::SandboxOptions o;
        o.files = {
                {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"},
                {"/etc/group", "root:x:0:\n"},
                {"/etc/.pwd.lock", ""},
        };
        return o;
}

// Builds one request as text. Both arguments are pasted in unescaped, so parameters has to be a
// complete JSON object: call("a.B", "{}", true) gives {"method": "a.B", "parameters": {}, "more":
// true}. Without more the member is left out, which varlink reads as false.
std::string call(const std::string &method, const std::string &parameters, bool more = false) {
        return std::string("{\"method\": \"") + method + "\", \"parameters\": " + parameters +
               (more ? ", \"more\": true}" : "}");
}

// The expected record exactly as it is serialized. It is used as a search string, so the order of
// members and the absence of spaces count. The gid repeats the UID, and the closing braces are
// included, so a further member after "disposition" would make the search fail.
std::string user_record(const std::string &name, uid_t uid) {
        std::string id = std::to_string(uid);
        return "{\"record\":{\"userName\":\"" + name + "\",\"uid\":" + id + ",\"gid\":" + id +
               ",\"realName\":\"Dynamic User\",\"homeDirectory\":\"/\",\"shell\":\"/usr/sbin/nologin\",\"locked\":"
               "true,\"service\":\"io.vexmora.DynamicUser\",\"disposition\":\"dynamic\"}}";
}

TEST(ManagerVarlink, UserDatabaseOfTheDynamicUsers) {
        vxtest::run_in_sandbox(sandbox_options(), [](vxtest::Sandbox &) {
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                // A test run sets the server up without binding its sockets.
                ASSERT_EQ(manager_varlink_init(m), 1);
                ASSERT_NE(m->varlink_server, nullptr);
                // With the server already in place a second setup reports 0, where the init call
                // reported 1.
                EXPECT_EQ(manager_setup_varlink_server(m), 0);
                ASSERT_GE(vx_varlink_server_listen_address(m->varlink_server, "/run/test-userdb", 0666), 0);

                DynamicCreds *foo = nullptr, *bar = nullptr, *idle = nullptr;
                ASSERT_EQ(dynamic_creds_make(m, "foo", "foo", &foo), 0);
                ASSERT_EQ(dynamic_creds_make(m, "bar", "bar", &bar), 0);
                ASSERT_EQ(dynamic_creds_make(m, "idle", "idle", &idle), 0); // never given a UID
                // Filled in by the realize calls. The UIDs are picked at run time, so every
                // expected text that holds one is built from these variables.
                uid_t foo_uid, bar_uid;
                // Receives the gid of both users in turn and is not read; user_record() expects
                // the gid to equal the UID instead.
                gid_t gid;
                ASSERT_EQ(dynamic_creds_realize(foo, nullptr, &foo_uid, &gid), 0);
                ASSERT_EQ(dynamic_creds_realize(bar, nullptr, &bar_uid, &gid), 0);
                // Serves as a UID in the user queries and as a gid in the group query.
                const std::string foo_id = std::to_string(foo_uid);

                const std::string svc = "\"service\": \"io.vexmora.DynamicUser\"";
                // The twelve calls give at least thirteen replies: the enumeration with "more" is
                // the seventh call and takes two, got[6] and got[7]. From there on the reply index
                // is one higher than the call index, so the group query, call 7 counted from zero,
                // is answered in got[8]. A call inserted in the list shifts the indexes below.
                const std::vector<std::string> got = vxtest::run_varlink_client(
                        m->varlink_server,
                        {
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"uid\": " + foo_id + ", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"userName\": \"bar\", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord",
                                     "{\"uid\": " + foo_id + ", \"userName\": \"bar\", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"uid\": 61999, " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"userName\": \"idle\", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetUserRecord",
                                     "{\"uid\": " + foo_id + ", \"service\": \"io.vexmora.Multiplexer\"}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{" + svc + "}", true),
                                call("io.vexmora.UserDatabase.GetGroupRecord",
                                     "{\"gid\": " + foo_id + ", " + svc + "}"),
                                call("io.vexmora.UserDatabase.GetMemberships", "{" + svc + "}"),
                                call("io.vexmora.UserDatabase.GetMemberships", "{\"service\": \"x\"}"),
                                call("io.vexmora.UserDatabase.GetUserRecord", "{\"uid\": \"x\", " + svc + "}"),
                                call("io.vexmora.ManagedOOM.SubscribeManagedOOMCGroups", "{}", true),
                        });
                // The whole conversation, attached to each check, since one surplus or lacking
                // reply would make the later positions misleading.
                std::string all;
                for (const std::string &l : got)
                        all += l + "\n";
                // Fatal on purpose: the checks below index up to got[12] and would read past the
                // end of a shorter vector.
                ASSERT_GE(got.size(), 13u) << all;
                EXPECT_NE(got[0].find(user_record("foo", foo_uid)), std::string::npos) << all;
                EXPECT_NE(got[1].find(user_record("bar", bar_uid)), std::string::npos) << all;
                // Both the UID and the name exist, but they belong to different users, foo and
                // bar, which is reported as a conflict and not as a missing record.
                EXPECT_NE(got[2].find("io.vexmora.UserDatabase.ConflictingRecordFound"), std::string::npos) << all;
                EXPECT_NE(got[3].find("io.vexmora.UserDatabase.NoRecordFound"), std::string::npos) << all;
                // The name is known to the manager, yet without a UID there is no record to
                // return, even when asked by name.
                EXPECT_NE(got[4].find("io.vexmora.UserDatabase.NoRecordFound"), std::string::npos) << all;
                // The UID is foo's valid one, so the service name alone causes this refusal.
                EXPECT_NE(got[5].find("io.vexmora.UserDatabase.BadService"), std::string::npos) << all;
                // Two users with a UID: one "continues" reply and a final one; the user without one is left out.
                EXPECT_NE(got[6].find("\"continues\":true"), std::string::npos) << all;
                // The last reply leaves "continues" out altogether instead of setting it to false.
                EXPECT_EQ(got[7].find("\"continues\""), std::string::npos) << all;
                // The two replies are searched together because the order in which the users are
                // listed is not part of the contract tested here.
                EXPECT_NE((got[6] + got[7]).find(user_record("foo", foo_uid)), std::string::npos) << all;
                EXPECT_NE((got[6] + got[7]).find(user_record("bar", bar_uid)), std::string::npos) << all;
                EXPECT_EQ((got[6] + got[7]).find("idle"), std::string::npos) << all;
                // The same number asked for as a gid yields a group record, which has its own
                // description and fewer members than the user record.
                EXPECT_NE(got[8].find("{\"record\":{\"groupName\":\"foo\",\"description\":\"Dynamic Group\",\"gid\":" +
                                      foo_id + ",\"service\":\"io.vexmora.DynamicUser\",\"disposition\":\"dynamic\"}}"),
                          std::string::npos)
                        << all;
                // Dynamic users have no memberships to list, so the valid service gets
                // NoRecordFound. The next check shows that a wrong service name is still told
                // apart from that empty answer.
                EXPECT_NE(got[9].find("io.vexmora.UserDatabase.NoRecordFound"), std::string::npos) << all;
                EXPECT_NE(got[10].find("io.vexmora.UserDatabase.BadService"), std::string::npos) << all;
                // A string where a number belongs is turned down as a bad parameter and does not
                // reach a lookup that would say NoRecordFound.
                EXPECT_NE(got[11].find("org.varlink.service.InvalidParameter"), std::string::npos) << all;
                // This process belongs to no unit, let alone the OOM killer's.
                EXPECT_NE(got[12].find("org.varlink.service.PermissionDenied"), std::string::npos) << all;
                // The refused subscription must not leave its connection behind as the subscriber.
                EXPECT_EQ(m->managed_oom_varlink, nullptr);

                // The credentials were made from m, so they are given back while it still exists.
                EXPECT_EQ(dynamic_creds_destroy(foo), nullptr);
                EXPECT_EQ(dynamic_creds_destroy(bar), nullptr);
                EXPECT_EQ(dynamic_creds_destroy(idle), nullptr);
                manager_free(m);
        });
}

// A client in a child process, so that the server sees a peer other than itself: it waits for the
// go-ahead on its pipe, sends the calls, and copies the first n replies to out.
struct ChildClient {
        // Stays -1 if fork() fails; the destructor signals and reaps only a positive pid, as
        // kill(-1) would address every process it may reach.
        pid_t pid = -1;
        // The parent's ends of the two pipes: go is written to release the child, out is read for
        // the replies.
        int go = -1, out = -1;

        // Forks at once but lets the child wait, so that the caller can register pid with a unit
        // before the child connects. Here n is the number of replies after which the child exits
        // and thereby drops the connection; a client that should stay connected needs an n higher
        // than what has been sent to it so far.
        ChildClient(const std::string &address, const std::vector<std::string> &calls, size_t n) {
                int g[2], o[2];
                EXPECT_EQ(pipe2(g, O_CLOEXEC), 0);
                EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
                pid = fork();
                if (pid == 0) {
                        char c;
                        // Blocks until start() writes its byte. The child also holds a copy of the
                        // pipe's write end, so the parent closing its end does not wake it; a
                        // child that was never started ends by the destructor's SIGKILL.
                        if (read(g[0], &c, 1) != 1)
                                vxtest::exit_child(1);
                        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = {}};
                        // The structure is zeroed and one byte fewer than its size is copied, so
                        // the path stays terminated; a longer one would be cut.
                        strncpy(sa.sun_path, address.c_str(), sizeof(sa.sun_path) - 1);
                        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0)
                                vxtest::exit_child(2);
                        // Varlink ends each message with a NUL byte. Sending size() + 1 bytes from
                        // c_str() includes the string's own terminator: a text of 2 characters
                        // goes out as 3 bytes. A short write counts as failure.
                        for (const std::string &call : calls)
                                if (write(fd, call.c_str(), call.size() + 1) != static_cast<ssize_t>(call.size() + 1))
                                        vxtest::exit_child(3);
                        // Counts finished replies by their NUL bytes, since one read may bring
                        // part of a reply or several at once.
                        size_t seen = 0;
                        char buf[4096];
                        while (seen < n) {
                                ssize_t k = read(fd, buf, sizeof(buf));
                                // Zero means that the server closed the connection before n
                                // replies came, which is a failure here just as an error is.
                                if (k <= 0)
                                        vxtest::exit_child(4);
                                for (ssize_t i = 0; i < k; i++) {
                                        // A newline can stand in for the NUL because JSON does not
                                        // allow a raw newline within a string, so the parent can
                                        // split on it.
                                        char ch = buf[i] == 0 ? '\n' : buf[i];
                                        seen += buf[i] == 0;
                                        if (write(o[1], &ch, 1) != 1)
                                                vxtest::exit_child(5);
                                }
                        }
                        // The child has to end here; otherwise a second copy of the test would go
                        // on running in it.
                        vxtest::exit_child(0);
                }
                // The parent drops the child's ends. With o[1] closed here, reading from out
                // reports end of file once the child is gone, and lines() can stop instead of
                // waiting for its deadline.
                close(g[0]);
                close(o[1]);
                go = g[1];
                out = o[0];
        }
        // To be called after the child's pid has been watched where the test needs that, since the
        // child connects as soon as it reads this byte.
        void start() { EXPECT_EQ(write(go, "x", 1), 1); }
        // Serves the loop until the child has printed n lines; those lines.
        std::vector<std::string> lines(vx_event *e, size_t n) {
                // The last element is the line still being filled, so size() is the number of
                // finished lines plus one, and the loop runs while size() <= n. With n = 1 the
                // input "abc" and a newline makes it {"abc", ""}, size 2, and the loop ends.
                std::vector<std::string> got(1);
                usec_t deadline = now(CLOCK_MONOTONIC) + 30 * USEC_PER_SEC;
                while (got.size() <= n && now(CLOCK_MONOTONIC) < deadline) {
                        (void) vx_event_run(e, 10 * USEC_PER_MSEC);
                        pollfd p = {.fd = out, .events = POLLIN, .revents = 0};
                        // The timeout is zero because the waiting is done in vx_event_run();
                        // sleeping here would stall the manager that has to produce the reply.
                        if (poll(&p, 1, 0) <= 0)
                                continue;
                        char buf[4096];
                        // One read may bring more lines than asked for; they are all returned, so
                        // callers compare the size exactly.
                        ssize_t k = read(out, buf, sizeof(buf));
                        if (k <= 0)
                                break;
                        for (ssize_t i = 0; i < k; i++)
                                if (buf[i] == '\n')
                                        got.emplace_back();
                                else
                                        got.back() += buf[i];
                }
                // Drops the unfinished line, normally empty. After a timeout or an early end fewer
                // than n lines are left, hence the size assertions before callers use an index.
                got.pop_back();
                return got;
        }
        // Kills the child whatever it is waiting for, then reaps it, so that no zombie stays
        // behind. Nothing here touches the manager, which may already have been freed.
        ~ChildClient() {
                if (pid > 0) {
                        kill(pid, SIGKILL);
                        (void) waitpid(pid, nullptr, 0);
                }
                close(go);
                close(out);
        }
};

// Only memwardd's unit may subscribe, once; a plain call gets one report; a change of a unit is pushed
// with both its properties, and a stopped unit is reported "auto" without limit or duration.
TEST(ManagerVarlink, ManagedOOMSubscription) {
        vxtest::run_in_sandbox(sandbox_options(), [](vxtest::Sandbox &) {
                // Declared before the manager is made, so that the type's table lives until after
                // manager_free().
                vxtest::ContextUnitType services{UNIT_SERVICE};
                services.table().can_set_managed_oom = true;
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                ASSERT_EQ(manager_varlink_init(m), 1);
                // ChildClient connects by path, so a real address has to be bound.
                ASSERT_GE(vx_varlink_server_listen_address(m->varlink_server, "/run/test-oom", 0666), 0);

                // The order of creation shows in the report: pressure.service is newer than
                // oom.service and comes first. The memwardd unit gets no OOM setting and is absent
                // from it.
                vxtest::ContextUnit *oom = vxtest::add_context_unit(m, "oom.service");
                vxtest::ContextUnit *pressure = vxtest::add_context_unit(m, "pressure.service");
                vxtest::ContextUnit *memwardd = vxtest::add_context_unit(m, "vexmora-memwardd.service");
                ASSERT_TRUE(oom && pressure && memwardd);
                // These paths are what the reports name as "path"; the unit's name does not appear
                // there.
                ASSERT_GE(unit_set_cgroup_path(&oom->meta, "/oom.service"), 0);
                ASSERT_GE(unit_set_cgroup_path(&pressure->meta, "/pressure.service"), 0);
                // One unit per property: swap carries neither limit nor duration, while memory
                // pressure carries both. The duration is sent in microseconds, so 2 seconds appear
                // as 2000000.
                oom->cgroup.moom_swap = MANAGED_OOM_KILL;
                pressure->cgroup.moom_mem_pressure = MANAGED_OOM_KILL;
                pressure->cgroup.moom_mem_pressure_limit = 1000;
                pressure->cgroup.moom_mem_pressure_duration_usec = 2 * USEC_PER_SEC;
                // Both must count as active to be reported with their configured "kill"; an
                // inactive unit is reported as "auto", as the update below shows.
                vxtest::scripted_answers()["oom.service"].active_state = UNIT_ACTIVE;
                vxtest::scripted_answers()["pressure.service"].active_state = UNIT_ACTIVE;

                const std::string subscribe = call("io.vexmora.ManagedOOM.SubscribeManagedOOMCGroups", "{}", true);
                // The units of a type are walked newest first.
                const std::string report =
                        "{\"cgroups\":[{\"mode\":\"kill\",\"path\":\"/pressure.service\",\"property\":"
                        "\"ManagedOOMMemoryPressure\",\"limit\":1000,\"duration\":2000000},{\"mode\":\"kill\",\"path\":"
                        "\"/oom.service\","
                        "\"property\":\"ManagedOOMSwap\"}]}";
                {
                        // Not memwardd's: refused, nothing recorded.
                        ChildClient other("/run/test-oom", {subscribe}, 1);
                        other.start();
                        std::vector<std::string> got = other.lines(m->event_loop, 1);
                        ASSERT_EQ(got.size(), 1u);
                        EXPECT_NE(got[0].find("org.varlink.service.PermissionDenied"), std::string::npos) << got[0];
                        EXPECT_EQ(m->managed_oom_varlink, nullptr);
                }

                // Waits for two replies although one comes at first: the child thus keeps its
                // connection open for the later update. With 1 it would exit after the first
                // report and the subscription would end with it.
                ChildClient sub("/run/test-oom", {subscribe}, 2);
                // Makes the manager take this peer for a process of memwardd's unit. It has to
                // happen before start(), or the request could arrive while the pid still belongs
                // to no unit.
                ASSERT_GE(unit_watch_pid(&memwardd->meta, sub.pid, false), 0);
                sub.start();
                std::vector<std::string> got = sub.lines(m->event_loop, 1);
                ASSERT_EQ(got.size(), 1u);
                // Compared whole, so a surplus member in the reply fails as well.
                EXPECT_EQ(got[0], "{\"parameters\":" + report + ",\"continues\":true}");
                ASSERT_NE(m->managed_oom_varlink, nullptr);

                {
                        // Two calls over one connection from an admitted peer. The subscription is
                        // refused because sub holds it; the plain call still gets its report, so
                        // the refusal does not cost the connection.
                        ChildClient second("/run/test-oom",
                                           {subscribe, call("io.vexmora.ManagedOOM.SubscribeManagedOOMCGroups", "{}")},
                                           2);
                        ASSERT_GE(unit_watch_pid(&memwardd->meta, second.pid, false), 0);
                        second.start();
                        std::vector<std::string> two = second.lines(m->event_loop, 2);
                        ASSERT_EQ(two.size(), 2u);
                        EXPECT_NE(two[0].find("io.vexmora.ManagedOOM.SubscriptionTaken"), std::string::npos) << two[0];
                        // No "continues": a plain call is finished by its single reply.
                        EXPECT_EQ(two[1], "{\"parameters\":" + report + "}");
                        // Taken off the unit before the end of the block kills the child.
                        unit_unwatch_pid(&memwardd->meta, second.pid);
                }

                vxtest::scripted_answers()["oom.service"].active_state = UNIT_INACTIVE;
                // Changing the scripted state sends nothing by itself; this call pushes the
                // report.
                EXPECT_GE(manager_varlink_send_managed_oom_update(&oom->meta), 0);
                // Arriving on sub, the update also shows that the second client did not displace
                // the subscriber.
                got = sub.lines(m->event_loop, 1);
                ASSERT_EQ(got.size(), 1u);
                // Both properties are listed for the one unit. The configured moom_swap is still
                // "kill", but the inactive state overrides it.
                EXPECT_EQ(got[0], "{\"parameters\":{\"cgroups\":[{\"mode\":\"auto\",\"path\":\"/oom.service\","
                                  "\"property\":\"ManagedOOMSwap\"},{\"mode\":\"auto\",\"path\":"
                                  "\"/oom.service\",\"property\":\"ManagedOOMMemoryPressure\"}]},\"continues\":true}");
                unit_unwatch_pid(&memwardd->meta, sub.pid);
                manager_free(m);
        });
}

// Everything the peer of fd sent within the time, NUL-terminated messages as lines, while e runs.
std::string read_messages(vx_event *e, int fd, size_t n) {
        std::string got;
        usec_t deadline = now(CLOCK_MONOTONIC) + 30 * USEC_PER_SEC;
        // Counts finished messages. One recv() may bring more than n, and these are returned too,
        // so an exact comparison also catches a surplus message that has arrived by then.
        while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < n && now(CLOCK_MONOTONIC) < deadline) {
                (void) vx_event_run(e, 10 * USEC_PER_MSEC);
                char buf[4096];
                ssize_t k = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                // With nothing to read k is -1 and with a closed peer 0; in both cases the loop
                // body does not run and the next turn tries again until the deadline.
                for (ssize_t i = 0; i < k; i++)
                        got += buf[i] == 0 ? '\n' : buf[i];
        }
        return got;
}

// The listener must be non-blocking: a blocking accept4() would stop the loop that makes the
// connection, and the deadline would not be looked at. The caller owns the descriptor returned; -1
// means that nobody connected in time.
int accept_within(vx_event *e, int listener) {
        usec_t deadline = now(CLOCK_MONOTONIC) + 30 * USEC_PER_SEC;
        while (now(CLOCK_MONOTONIC) < deadline) {
                (void) vx_event_run(e, 10 * USEC_PER_MSEC);
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                        return fd;
        }
        return -1;
}

// A user manager keeps quiet while memwardd has no socket, reports its cgroups one way once connected
// and with every change, and connects anew after memwardd closes the connection.
TEST(ManagerVarlink, UserManagerReportsToMemwardd) {
        vxtest::run_in_sandbox(sandbox_options(), [](vxtest::Sandbox &) {
                vxtest::ContextUnitType services{UNIT_SERVICE};
                services.table().can_set_managed_oom = true;
                vxtest::make_dirs("/run/user/0", 0700);
                // Set before the manager is made, since a user manager finds its runtime directory
                // through this variable.
                ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/run/user/0", 1), 0);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kTestRun, &m), 0);
                vxtest::ContextUnit *oom = vxtest::add_context_unit(m, "oom.service");
                ASSERT_NE(oom, nullptr);
                ASSERT_GE(unit_set_cgroup_path(&oom->meta, "/user/oom.service"), 0);
                oom->cgroup.moom_swap = MANAGED_OOM_KILL;
                vxtest::scripted_answers()["oom.service"].active_state = UNIT_ACTIVE;

                // A missing socket is no error: connecting and sending both return 0, and no
                // connection is stored.
                EXPECT_EQ(manager_varlink_managed_oom_connect(m), 0);
                EXPECT_EQ(manager_varlink_send_managed_oom_update(&oom->meta), 0);
                EXPECT_EQ(m->managed_oom_varlink, nullptr);

                vxtest::make_dirs("/run/vexmora/oom", 0755);
                // Non-blocking because accept_within() polls it between turns of the loop.
                int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = "/run/vexmora/oom/io.vexmora.ManagedOOM"};
                ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
                ASSERT_EQ(listen(listener, 4), 0);

                // Ends in the newline that read_messages() puts in place of the NUL. "oneway"
                // tells the receiver to send no reply, so the test never answers.
                const std::string kill_report =
                        "{\"method\":\"io.vexmora.oom.ReportManagedOOMCGroups\",\"parameters\":{\"cgroups\":[{"
                        "\"mode\":\"kill\",\"path\":\"/user/oom.service\",\"property\":\"ManagedOOMSwap\"}]},"
                        "\"oneway\":true}\n";
                // Returns 1 now that there is a listener, against the 0 above.
                EXPECT_EQ(manager_varlink_managed_oom_connect(m), 1);
                int conn = accept_within(m->event_loop, listener);
                ASSERT_GE(conn, 0);
                // The full report arrives without any update being requested; connecting is enough
                // to cause it.
                EXPECT_EQ(read_messages(m->event_loop, conn, 1), kill_report);

                vxtest::scripted_answers()["oom.service"].active_state = UNIT_INACTIVE;
                EXPECT_GE(manager_varlink_send_managed_oom_update(&oom->meta), 0);
                EXPECT_EQ(read_messages(m->event_loop, conn, 1),
                          "{\"method\":\"io.vexmora.oom.ReportManagedOOMCGroups\",\"parameters\":{\"cgroups\":[{"
                          "\"mode\":\"auto\",\"path\":\"/user/oom.service\",\"property\":\"ManagedOOMSwap\"},{"
                          "\"mode\":\"auto\",\"path\":\"/user/oom.service\",\"property\":"
                          "\"ManagedOOMMemoryPressure\"}]},\"oneway\":true}\n");

                // memwardd goes away and comes back: the manager connects anew and reports everything, then
                // the change.
                close(conn);
                // Back to active first, so that both messages after the reconnection say "kill"
                // for swap.
                vxtest::scripted_answers()["oom.service"].active_state = UNIT_ACTIVE;
                // Gives the loop up to ten turns to notice the hangup and drop the old connection;
                // without them the update could still go to the closed one.
                for (int i = 0; i < 10; i++)
                        (void) vx_event_run(m->event_loop, 10 * USEC_PER_MSEC);
                (void) manager_varlink_send_managed_oom_update(&oom->meta);
                conn = accept_within(m->event_loop, listener);
                ASSERT_GE(conn, 0);
                // Two messages: the full report that each new connection starts with, then the
                // requested update. The update lists both properties, with "auto" for the memory
                // pressure that was never configured.
                EXPECT_EQ(
                        read_messages(m->event_loop, conn, 2),
                        kill_report +
                                "{\"method\":\"io.vexmora.oom.ReportManagedOOMCGroups\",\"parameters\":{\"cgroups\":[{"
                                "\"mode\":\"kill\",\"path\":\"/user/oom.service\",\"property\":"
                                "\"ManagedOOMSwap\"},{\"mode\":\"auto\",\"path\":\"/user/oom.service\",\"property\":"
                                "\"ManagedOOMMemoryPressure\"}]},\"oneway\":true}\n");
                close(conn);
                close(listener);
                manager_free(m);
        });
}

} // namespace
