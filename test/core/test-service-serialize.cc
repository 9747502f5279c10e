// A service's section of the serialized state, and real services of a real manager crossing in-process
// reloads with their processes, commands and descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "fd-passing.h"
#include "fd-util.h"
#include "fdset.h"
#include "files.h"
#include "pidref.h"
#include "serialize.h"
#include "service-machine.h"
#include "service.h"
#include "string-util.h"
#include "unit.h"
#include "vexmora/vx-id128.h"

namespace {

using Strings = std::vector<std::string>;

// The command empties its own signal mask before it sleeps. A mask is inherited across exec, and a
// SIGTERM blocked there would stay pending for the whole 60 seconds instead of ending the process.
// It is a macro because the tests paste it between string literals.
#define SLEEPER "/usr/bin/perl -e \"use POSIX; sigprocmask(SIG_SETMASK, POSIX::SigSet->new); sleep 60\""

// Adds starting and reloading to the shared fixture. A reload replaces the unit objects, so a
// Service pointer taken before it must not be used afterwards; tests ask service() for the new
// object by name.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {
                // As a subreaper this process inherits orphaned descendants in place of init, so
                // their exits can still be collected here. The arguments are spelled as unsigned
                // long because prctl is variadic and does not convert them.
                EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
        }

        // Waits until the job is gone, which says that it ended and not that it succeeded, so
        // callers check the state themselves. A failed ASSERT leaves only this helper; the calling
        // test goes on.
        void start(Service *s) {
                ASSERT_EQ(job(s, JOB_START), 0);
                run_until([&] { return !s->meta.job; });
        }

        // Reloads in process; the services are found again by name, as the old objects are gone.
        void reload() {
                // Copied as strings before the reload, since the id of a unit goes away with the
                // old unit object.
                Strings ids;
                for (Service *s : services)
                        ids.push_back(s->meta.id);
                // Points the unit search at this machine's own directory, so the reload reads the
                // same unit files that load() put there.
                ASSERT_EQ(setenv("VEXMORA_UNIT_PATH", dir.c_str(), 1), 0);
                // A marker in the collected log, so a failure message shows which lines came
                // before and which after the reload.
                log += "--- reload\n";
                // As the main loop hands a reload over: what the mount table tells the device units
                // meanwhile waits for their catch-up.
                m->objective = MANAGER_RELOAD;
                call([&] { EXPECT_EQ(manager_reload(m), 0); });
                m->objective = MANAGER_OK;
                // The list is rebuilt in its old order from the saved names, so an index into it
                // means the same service as before. A unit that did not come back leaves a null
                // entry.
                services.clear();
                for (const std::string &id : ids)
                        services.push_back(reinterpret_cast<Service *>(manager_get_unit(m, id.c_str())));
        }
        // The cast relies on the Unit part being the first member of Service. A null result stays
        // null, which is what the tests assert against.
        Service *service(const char *id) { return reinterpret_cast<Service *>(manager_get_unit(m, id)); }
};

// The unit's own keys as the type writes them, with the set that holds the copies of its descriptors.
std::string section(Service *s, FDSet *fds) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(service_serialize(&s->meta, f, fds), 0);
        // The buffer and size of a memory stream are valid only once it is flushed or closed, so
        // the close has to come before the text is copied. The buffer then belongs to the caller
        // and is freed here.
        fclose(f);
        std::string text(buf, size);
        free(buf);
        return text;
}

// Feeds the lines of a section to the reader, as the manager does for keys it does not know itself.
void read_section(Service *s, const std::string &text, FDSet *fds) {
        for (const std::string &l : vxtest::lines_of(text)) {
                // Splits at the first '=' only, so a value may contain further ones. The value
                // pointer reaches into the line itself, which outlives the call. The reader is
                // expected to return 0 even for a malformed value; such trouble shows in the log
                // alone.
                size_t eq = l.find('=');
                ASSERT_NE(eq, std::string::npos) << l;
                EXPECT_EQ(service_deserialize_item(&s->meta, l.substr(0, eq).c_str(), l.c_str() + eq + 1, fds), 0);
        }
}

// Walks from the head of the list. New entries go in at the head, so after adding "old" and then
// "new" the result is {"new", "old"}.
Strings store_names(const Service *s) {
        Strings out;
        for (ServiceFDStore *fs = s->fd_store; fs; fs = fs->next)
                out.push_back(fs->fdname);
        return out;
}

// The text with the PID as "PID" and the numbers of descriptors as "FD".
std::string masked(const std::string &text, pid_t pid) {
        std::string out;
        const std::string p = std::to_string(pid);
        for (std::string l : vxtest::lines_of(text)) {
                // The key ends at the first '='. What follows is compared as a whole with the PID,
                // so a value that merely contains the same digits is left alone.
                size_t eq = l.find('=');
                std::string key = l.substr(0, eq), value = l.substr(eq + 1);
                // The second case rebuilds the value around its own descriptor number: with PID
                // 345, "@12:345" has its colon at 3, gives "12", and matches "@12:345". Without a
                // colon the rebuilt text is longer than the value and cannot match. Store and
                // extra entries keep everything from the first space on, so "17 \"old\" 1" becomes
                // "FD \"old\" 1".
                if (value == p)
                        value = "PID";
                else if (value == "@" + value.substr(1, value.find(':') - 1) + ":" + p)
                        value = "@FD:PID";
                else if (key == "fd-store-fd" || key == "extra-fd")
                        value = "FD" + value.substr(value.find(' '));
                out += key + "=" + value + "\n";
        }
        return out;
}

bool has_line(const std::string &text, const std::string &line) {
        for (const std::string &l : vxtest::lines_of(text))
                if (l == line)
                        return true;
        return false;
}

// Every key in its place and format; descriptor numbers and the PID differ between runs.
TEST(ServiceSerialize, SectionHasItsKeysInOrder) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The second ExecStartPost= mixes both quoting styles: 'q"' is one argument
                // holding a double quote. In the section it has to come back with that quote
                // escaped inside double quotes.
                Service *s = mc.load("g.service", "Type=notify\nExecStart=/bin/sleep 60\n"
                                                  "ExecStartPost=/bin/true\nExecStartPost=/bin/echo \"a b\" 'q\"'\n"
                                                  "FileDescriptorStoreMax=4\n");
                ASSERT_NE(s, nullptr);
                // This process is a child of the test and not started by the manager, so the
                // fields a real start would fill are set by hand below.
                pid_t child = vxtest::sleeping_child();
                PidRef pid = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&pid, child), 0);
                // The section is expected to hold a main-pid line with a descriptor. Without a
                // pidfd the comparison would fail further down for a reason that has nothing to do
                // with the writer.
                ASSERT_GE(pid.fd, 0);
                DualTimestamp start = {.realtime = 100, .monotonic = 200};
                // The start time passed here is what appears as "main-exec-status-start=100 200",
                // realtime first.
                ASSERT_EQ(service_set_main_pidref(s, pid, &start), 0);
                s->state = SERVICE_START_POST;
                s->result = SERVICE_FAILURE_EXIT_CODE;
                s->n_restarts = 2;
                s->main_command = s->exec_command[SERVICE_EXEC_START];
                // The second entry of its list, so it is written with index 1. Being the last one
                // as well it gets a plus sign, "+1"; the only ExecStart= command becomes "+0" by
                // the same rule.
                s->control_command = s->exec_command[SERVICE_EXEC_START_POST]->next;
                s->control_command_id = SERVICE_EXEC_START_POST;
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                // The two entries differ in the poll flag, which is the final 1 or 0 of their
                // lines. The test does not close either end of the pipe afterwards, as both are
                // handed to the store.
                EXPECT_EQ(service_add_fd_store(s, p[0], "old", true), 1);
                EXPECT_EQ(service_add_fd_store(s, p[1], "new one\"", false), 1);
                // The array, the descriptor and the name are handed over to the service; the test
                // frees none of them.
                s->extra_fds = static_cast<ServiceExtraFD *>(calloc(1, sizeof(ServiceExtraFD)));
                s->extra_fds[0] = {.fd = open("/dev/null", O_RDONLY | O_CLOEXEC), .fdname = strdup("extra")};
                s->n_extra_fds = 1;
                s->notify_access_override = NOTIFY_ALL;
                // The space and the tab are there for the escaping: they are written as \x20 and
                // \x09, which keeps the value on one line and free of raw whitespace.
                s->status_text = strdup("up and\trunning");
                s->status_errno = 5;
                s->status_varlink_error = strdup("io.example.Failed");
                s->watchdog_timestamp = {.realtime = 1000, .monotonic = 2000};
                s->watchdog_original_usec = 30 * USEC_PER_SEC;
                s->watchdog_override_enable = true;
                s->watchdog_override_usec = 5 * USEC_PER_SEC;

                OwnedFDSet fds{fdset_new()};
                std::string text = section(s, fds.get());
                text = masked(text, child);
                // The process is named twice, first with its pidfd and then as a bare number. The
                // store is written from its head, so the entry added last comes first.
                EXPECT_EQ(text, "state=start-post\n"
                                "result=exit-code\n"
                                "reload-result=success\n"
                                "live-mount-result=success\n"
                                "main-pid=@FD:PID\n"
                                "main-pid=PID\n"
                                "main-pid-known=yes\n"
                                "bus-name-good=no\n"
                                "n-restarts=2\n"
                                "forbid-restart=no\n"
                                "control-command=ExecStartPost +1 /bin/echo \"/bin/echo\" \"a b\" \"q\\\"\"\n"
                                "main-command=ExecStart +0 /bin/sleep \"/bin/sleep\" \"60\"\n"
                                "fd-store-fd=FD \"new one\\\"\" 0\n"
                                "fd-store-fd=FD \"old\" 1\n"
                                "extra-fd=FD \"extra\"\n"
                                "main-exec-status-pid=PID\n"
                                "main-exec-status-start=100 200\n"
                                "notify-access-override=all\n"
                                "status-text=up\\x20and\\x09running\n"
                                "status-errno=5\n"
                                "status-varlink-error=io.example.Failed\n"
                                "watchdog-timestamp=1000 2000\n"
                                "watchdog-original-usec=30000000\n"
                                "watchdog-override-usec=5000000\n");
                // Every number names a close-on-exec copy, none of them a standard descriptor.
                EXPECT_EQ(fdset_size(fds.get()), 4u);
                for (const std::string &l : vxtest::lines_of(section(s, fds.get())))
                        if (l.starts_with("fd-store-fd=") || l.starts_with("extra-fd=")) {
                                EXPECT_GE(atoi(l.c_str() + l.find('=') + 1), 3) << l;
                        }

                // The child belongs to the test, so it is killed and reaped here; without the wait
                // it would remain as a zombie.
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
        });
}

TEST(ServiceSerialize, ReaderTakesEachKeyAsWritten) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                const char *unit = "ExecStart=/bin/sleep 60\nFileDescriptorStoreMax=4\n";
                Service *a = mc.load("a.service", unit);
                Service *b = mc.load("b.service", unit);
                ASSERT_TRUE(a && b);

                // Without a main process: no "main-pid" line, and the process is not known.
                OwnedFDSet fds{fdset_new()};
                std::string empty = section(a, fds.get());
                // The search includes the '=', as the bare key is also the beginning of
                // "main-pid-known".
                EXPECT_EQ(empty.find("main-pid="), std::string::npos);
                EXPECT_TRUE(has_line(empty, "main-pid-known=no"));

                pid_t child = vxtest::sleeping_child();
                PidRef pid = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&pid, child), 0);
                ASSERT_EQ(service_set_main_pidref(a, pid, nullptr), 0);
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                EXPECT_EQ(service_add_fd_store(a, p[0], "with space and \"quote\"", true), 1);
                EXPECT_EQ(service_add_fd_store(a, p[1], "w", false), 1);
                a->status_text = strdup("line\nbreak \\ here");
                a->n_restarts = 7;
                a->exec_fd_hot = true;

                // The section of the other service says "result=success". Presetting a failure
                // shows that the reader does not let a success overwrite it.
                b->result = SERVICE_FAILURE_TIMEOUT;
                // Writer and reader share one set: the descriptor numbers in the text mean
                // something only while the set holding those copies is at hand.
                std::string text = section(a, fds.get());
                mc.call([&] { read_section(b, text, fds.get()); });
                // Both "main-pid" lines were read: the first, with its pidfd, is kept.
                EXPECT_EQ(b->main_pid.pid, child);
                EXPECT_GE(b->main_pid.fd, 0);
                EXPECT_TRUE(b->main_pid_known);
                EXPECT_EQ(b->result, SERVICE_FAILURE_TIMEOUT) << "a success result reset a failure";
                // The same order as in the service that wrote it, newest first. A reader that put
                // each entry at the head would turn the list round.
                EXPECT_EQ(store_names(b), (Strings{"w", "with space and \"quote\""}));
                EXPECT_FALSE(b->fd_store->do_poll);
                EXPECT_TRUE(b->fd_store->next->do_poll);
                EXPECT_STREQ(b->status_text, "line\nbreak \\ here");
                EXPECT_EQ(b->n_restarts, 7u);

                // The older short form of a store entry is polled; malformed items are logged and skipped.
                Service *c = mc.load("c.service", unit);
                int q[2];
                ASSERT_EQ(pipe2(q, O_CLOEXEC), 0);
                // The numbers in the lines below must name members of the set, so each end is
                // copied into it first. One copy goes with a good entry, the other with a poll
                // flag that does not parse.
                int copy = fdset_put_dup(fds.get(), q[0]);
                ASSERT_GE(copy, 0);
                int bad = fdset_put_dup(fds.get(), q[1]);
                ASSERT_GE(bad, 0);
                // Five lines are bad in different ways: a poll flag that is not a boolean, a store
                // entry without a name, an unknown result, a negative counter and an unknown key.
                // None of them stops the lines after it, and each leaves its own message.
                std::string log = vxtest::capture_log([&] {
                        read_section(c,
                                     "fd-store-fd=" + std::to_string(copy) + " \"two\\x20words\"\n" + "fd-store-fd=" +
                                             std::to_string(bad) + " \"x\" maybe\n" + "fd-store-fd=1\n" +
                                             "result=bogus\n" + "n-restarts=-1\n" + "no-such-key=1\n",
                                     fds.get());
                });
                EXPECT_EQ(store_names(c), (Strings{"two words"}));
                EXPECT_TRUE(c->fd_store->do_poll);
                EXPECT_FALSE(fdset_contains(fds.get(), bad)) << "a refused descriptor stays in the set";
                EXPECT_TRUE(vxtest::wait_until_closed(bad)) << "a refused descriptor was not closed";
                for (const char *m :
                     {"Failed to deserialize fd-store-fd do_poll, ignoring:",
                      "Failed to deserialize fd-store-fd, ignoring: 1", "Failed to parse result value: bogus",
                      "Failed to parse serialized restart counter '-1'", "Unknown serialization key: no-such-key"})
                        EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
                // The store and the set hold duplicates, so the two ends of the pipe itself are
                // still the test's to close.
                safe_close(q[0]);
                safe_close(q[1]);
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
        });
}

// The running command is found in the list the new manager loaded, wherever it went.
TEST(ServiceSerialize, RunningCommandIsFoundInTheEditedList) {
        struct Row {
                const char *name, *edited;
                const char *found; // the control command's last argument afterwards, or null
                const char *message;
        };
        const char *orig = "ExecStartPost=/bin/echo one\nExecStartPost=/bin/echo two\nExecStartPost=/bin/echo three\n";
        for (Row row : {
                     // The running command is "two" at index 1. In "moved" it sits at index 0
                     // while index 1 does not exist in a different role but holds "one", so the
                     // index alone would pick the wrong command. In "removed" index 1 holds
                     // "three", which must not be taken either; the path and arguments have to
                     // match.
                     Row{"unchanged", orig, "two", nullptr},
                     Row{"moved", "ExecStartPost=/bin/echo two\nExecStartPost=/bin/echo one\n", "two", nullptr},
                     Row{"removed", "ExecStartPost=/bin/echo one\nExecStartPost=/bin/echo three\n", nullptr,
                         "Current command vanished from the unit file, execution of the command list won't be "
                         "resumed."},
             }) {
                SCOPED_TRACE(row.name);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        Service *s = mc.load("l.service", std::string("ExecStart=/bin/sleep 60\n") + orig);
                        ASSERT_NE(s, nullptr);
                        s->control_command = s->exec_command[SERVICE_EXEC_START_POST]->next;
                        s->control_command_id = SERVICE_EXEC_START_POST;
                        char *buf = nullptr;
                        size_t size = 0;
                        FILE *f = open_memstream(&buf, &size);
                        service_serialize_exec_command(&s->meta, f, s->control_command);
                        fclose(f);
                        std::string line(buf, size);
                        free(buf);
                        // No plus sign here, since a third command follows this one in the list.
                        ASSERT_EQ(line, "control-command=ExecStartPost 1 /bin/echo \"/bin/echo\" \"two\"\n");
                        // Cuts away the key with its '=' and the final newline. For "k=v\n" the
                        // size is 4 and the '=' is at 1, so one character is taken from position
                        // 2, giving "v".
                        std::string value = line.substr(line.find('=') + 1, line.size() - line.find('=') - 2);

                        // A second unit plays the edited file. The value names the list, index,
                        // path and arguments but no unit, so one service can read what another
                        // wrote.
                        Service *t = mc.load("m.service", std::string("ExecStart=/bin/sleep 60\n") + row.edited);
                        ASSERT_NE(t, nullptr);
                        std::string log = vxtest::capture_log([&] {
                                // A vanished command is no error to the caller: the call returns 0
                                // in all three rows, and only the pointer and the log tell them
                                // apart.
                                EXPECT_EQ(service_deserialize_exec_command(&t->meta, "control-command", value.c_str()),
                                          0);
                        });
                        if (row.found) {
                                ASSERT_NE(t->control_command, nullptr);
                                EXPECT_STREQ(t->control_command->argv[1], row.found);
                                EXPECT_EQ(t->control_command_id, SERVICE_EXEC_START_POST);
                        } else {
                                EXPECT_EQ(t->control_command, nullptr);
                        }
                        if (row.message) {
                                EXPECT_NE(log.find(row.message), std::string::npos) << log;
                        }
                });
        }
}

TEST(ServiceSerialize, MalformedCommandsAreRefused) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("l.service", "ExecStart=/bin/sleep 60\n");
                ASSERT_NE(s, nullptr);
                // In turn: no argument list, an index that is not a number, an unknown list name
                // and a quote that is never closed. Each gives a negative result and leaves
                // main_command null.
                for (const char *v :
                     {"ExecStart 0 /bin/sleep", "ExecStart x /bin/sleep \"/bin/sleep\"",
                      "ExecNothing 0 /bin/sleep \"/bin/sleep\"", "ExecStart 0 /bin/sleep \"unterminated"})
                        EXPECT_LT(service_deserialize_exec_command(&s->meta, "main-command", v), 0) << v;
                EXPECT_EQ(s->main_command, nullptr);
                // The last of its list removed: only a debug line, and nothing is taken.
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(service_deserialize_exec_command(&s->meta, "main-command",
                                                                   "ExecStart +0 /bin/gone \"/bin/gone\""),
                                  0);
                });
                // The full stop is part of the search. The message for a command in the middle of
                // its list goes on with a comma at this point, so it would not match.
                EXPECT_NE(log.find("Current command vanished from the unit file."), std::string::npos) << log;
                EXPECT_EQ(s->main_command, nullptr);
        });
}

// A running service keeps its process, identity, counters and store, in order, across reloads.
TEST(ServiceSerialize, RunningServiceSurvivesReloads) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The one-hour watchdog sets a timestamp that can be compared across reloads, yet
                // is far too long to expire during the test. The store has room for the three
                // entries added below.
                Service *s =
                        mc.load("web.service", "ExecStart=" SLEEPER "\nFileDescriptorStoreMax=4\nWatchdogSec=1h\n");
                ASSERT_NE(s, nullptr);
                mc.start(s);
                ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                pid_t main = s->main_pid.pid;
                // Values are copied out, not read later through the pointer, because the service
                // object they come from is gone after the first reload.
                vx_id128_t invocation = s->meta.invocation_id;
                DualTimestamp watchdog = s->watchdog_timestamp;
                ASSERT_TRUE(dual_timestamp_is_set(&watchdog));
                s->n_restarts = 3;
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                // The test keeps the write end and gives only the read end to the store. That lets
                // it decide later when the stored end sees its end of file.
                OwnedFd writer{p[1]};
                int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
                EXPECT_EQ(service_add_fd_store(s, p[0], "pipe", true), 1);
                EXPECT_EQ(service_add_fd_store(s, other, "a \"b\"", false), 1);
                // This entry asks for polling too, but /dev/zero never reaches an end, so it must
                // still be there after the pipe entry has been dropped.
                EXPECT_EQ(service_add_fd_store(s, open("/dev/zero", O_RDONLY | O_CLOEXEC), "z", true), 1);
                const Strings order = store_names(s);

                // The first round writes a store filled by direct calls; the later rounds write
                // what the previous reader built. An entry that is lost or changes its place only
                // on the way through the reader shows up as well.
                for (int i = 0; i < 3; i++) {
                        SCOPED_TRACE(i);
                        mc.reload();
                        s = mc.service("web.service");
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                        EXPECT_EQ(s->main_pid.pid, main);
                        EXPECT_GE(s->main_pid.fd, 0);
                        EXPECT_TRUE(vx_id128_equal(s->meta.invocation_id, invocation));
                        EXPECT_EQ(s->n_restarts, 3u);
                        EXPECT_EQ(s->watchdog_timestamp.monotonic, watchdog.monotonic);
                        EXPECT_EQ(s->main_exec_status.pid, main);
                        EXPECT_EQ(store_names(s), order);
                }
                // The stored read end is still the pipe, and still polled: closing its writer empties it out.
                ASSERT_EQ(write(writer.get(), "x", 1), 1);
                ServiceFDStore *pipe_entry = nullptr;
                for (ServiceFDStore *fs = s->fd_store; fs; fs = fs->next)
                        if (streq(fs->fdname, "pipe"))
                                pipe_entry = fs;
                ASSERT_NE(pipe_entry, nullptr);
                char c = 0;
                // Reading the byte back proves that the stored descriptor is the same pipe. It
                // also drains the pipe, so the close that follows leaves an end of file and no
                // data.
                EXPECT_EQ(read(pipe_entry->fd, &c, 1), 1);
                EXPECT_EQ(c, 'x');
                writer.reset();
                // Nothing but the event loop removes the entry, so the loop has to run until the
                // list has shrunk from three to two.
                mc.run_until([&] { return store_names(s).size() == 2; });
                EXPECT_EQ(store_names(s), (Strings{"z", "a \"b\""}));

                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                mc.run_until([&] { return !s->meta.job && s->state != SERVICE_RUNNING; });
                // Two descriptors are still in the store when the service stops, so the dead state
                // with pinned resources is accepted as well as the plain one.
                EXPECT_TRUE(IN_SET(s->state, SERVICE_DEAD, SERVICE_DEAD_RESOURCES_PINNED)) << mc.log;
        });
}

// Type=exec ends its start on the exec-status pipe; a reload in between hands the pipe over.
TEST(ServiceSerialize, ExecServiceInStartCompletesAfterReload) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("e.service", "Type=exec\nExecStart=" SLEEPER "\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                // Stops the loop while the start is still pending. The assertion after it makes
                // sure that there is a pipe to hand over when the reload comes.
                mc.run_until([&] { return s->state == SERVICE_START; });
                ASSERT_NE(s->exec_fd_event_source, nullptr);
                // Its length marks where the log stood before the reload. The search at the end
                // starts there, so only an end of file seen by the new manager counts.
                std::string before = mc.log;
                mc.reload();
                s = mc.service("e.service");
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->state, SERVICE_START) << mc.log;
                EXPECT_NE(s->exec_fd_event_source, nullptr);
                mc.run_until_state(s, SERVICE_RUNNING);
                EXPECT_NE(mc.log.find("Got EOF on exec-fd", before.size()), std::string::npos) << mc.log;
        });
}

} // namespace
