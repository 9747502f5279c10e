// Notification messages of a service on a real manager: processes of the test put into the service's
// cgroup send real datagrams to the manager's socket, as root or as another user, with descriptors; the
// keys whose values do not fit a datagram go to the handler directly.
#include <gtest/gtest.h>

#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "fdset.h"
#include "files.h"
#include "pidref.h"
#include "service-machine.h"
#include "service.h"
#include "string-util.h"
#include "strv.h"
#include "vexmora/vx-daemon.h"
#include "vexmora/vx-event.h"

namespace {

using Strings = std::vector<std::string>;

// Holds the manager and its log for one test. Tests create it inside the cgroup sandbox, because
// services are really started and processes moved into their cgroups.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}

        // Runs the loop until the manager has read one more datagram.
        void dispatch_one() {
                // The counter is read before the loop runs again. A datagram sent earlier is still
                // waiting in the socket at this point, so it raises the counter above this value
                // and is not overlooked.
                uint64_t before = m->notify_generation;
                run_until([&] { return m->notify_generation > before; });
                // Checked once more because run_until() can return without the condition having
                // come true; the log then helps to tell why.
                EXPECT_GT(m->notify_generation, before) << log;
        }
};

// The result holds a reference to the process that somebody has to release: either the caller with
// pidref_done(), or the service whose field it is stored in.
PidRef ref(pid_t pid) {
        PidRef p = PIDREF_NULL;
        EXPECT_EQ(pidref_set_pid(&p, pid), 0);
        return p;
}

// The path exists only once the service has a cgroup, so callers wait for a start first. The
// runtime's path is relative to the mount point, hence the prefix.
std::string cgroup_of(Service *s) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(&s->meta);
        EXPECT_TRUE(crt && crt->cgroup_path);
        // A failed EXPECT does not return, so the null cases are tested again here before the path
        // is used.
        return std::string("/sys/fs/cgroup") + (crt && crt->cgroup_path ? crt->cgroup_path : "");
}

// How many descriptors of the test are pidfds of pid.
size_t pidfds_of(pid_t pid) {
        size_t n = 0;
        // The newlines on both sides anchor the number: looking for PID 12 must not count a
        // descriptor of PID 123.
        std::string want = "\nPid:\t" + std::to_string(pid) + "\n";
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
                std::string info;
                // A descriptor listed by the iterator may be closed by the time it is opened here.
                // Its info then stays empty and it is not counted.
                if (FILE *f = fopen(e.path().c_str(), "re")) {
                        char buf[512];
                        size_t k = fread(buf, 1, sizeof buf, f);
                        info.assign(buf, k);
                        fclose(f);
                }
                n += info.find(want) != std::string::npos;
        }
        return n;
}

// A process that sends what it is told to the manager's socket and stays until it is dropped, so that
// the manager finds it in its cgroup. uid: the user it sends as.
struct Sender {
        // The child's PID, which tests also compare with main_pid and look for in the log.
        pid_t pid = -1;
        // Writing end of the pipe that carries orders to the child. Closing it lets the child's
        // read() end.
        int to_child = -1;

        // Forks the child and, back in the parent, moves it into the service's cgroup. Messages
        // are ordered only through send(), after the constructor has returned, so the move comes
        // before the first datagram.
        Sender(Manager *m, Service *in, uid_t uid = 0) {
                int p[2];
                EXPECT_EQ(pipe(p), 0);
                pid = fork();
                if (pid == 0) {
                        // If the child kept its own copy of the writing end, its read() would
                        // never see the end of the pipe.
                        close(p[1]);
                        // The signal mask is inherited across fork(), so signals the test has
                        // blocked are unblocked for the sender.
                        sigset_t none;
                        sigemptyset(&none);
                        sigprocmask(SIG_SETMASK, &none, nullptr);
                        // The notify call finds the socket through this variable, so it has to be
                        // set before the loop below.
                        setenv("NOTIFY_SOCKET", m->notify_socket, 1);
                        // All three IDs are changed, so the credentials that come with the
                        // datagram are those of this user. The move into the cgroup is done by the
                        // parent and needs no rights of the child.
                        if (uid != 0 && setresuid(uid, uid, uid) < 0)
                                _exit(1);
                        for (;;) {
                                uint32_t len;
                                uint8_t n_fds;
                                // An order is a four-byte length, one byte with the number of
                                // descriptors, then the text. send() must write the same fields in
                                // the same order. A short read here means the test has closed the
                                // pipe, which is a normal end.
                                if (read(p[0], &len, sizeof len) != sizeof len || read(p[0], &n_fds, 1) != 1)
                                        _exit(0);
                                std::string msg(len, '\0');
                                if (read(p[0], msg.data(), len) != ssize_t(len))
                                        _exit(1);
                                // Every descriptor sent refers to the sender itself, so a service
                                // that adopts one ends up with sender.pid as its main process.
                                std::vector<int> fds;
                                for (unsigned i = 0; i < n_fds; i++)
                                        fds.push_back(pidfd_open(getpid(), 0));
                                // Zero means that no socket was set, so it counts as a failure
                                // just like a negative value.
                                if (vx_pid_notify_with_fds(0, 0, msg.c_str(), fds.data(), n_fds) <= 0)
                                        _exit(1);
                                // The datagram carries its own references. Closing these keeps the
                                // sender's descriptor table from growing with every order.
                                for (int fd : fds)
                                        close(fd);
                        }
                }
                // Only the parent gets here: the child leaves its loop through _exit() alone and
                // so never runs test code or destructors.
                close(p[0]);
                to_child = p[1];
                // Without a service the child stays in the cgroup it was forked in, which gives a
                // sender that belongs to no unit.
                if (in)
                        vxtest::write_file(cgroup_of(in) + "/cgroup.procs", std::to_string(pid));
        }
        ~Sender() {
                close(to_child);
                // Closing the pipe alone might not end the child, because a Sender forked later
                // inherits a copy of the writing end. The kill makes sure, and the wait that
                // follows leaves no zombie.
                kill(pid, SIGKILL);
                (void) waitpid(pid, nullptr, 0);
        }
        // The destructor closes a descriptor and kills a process, and a copy would do both a
        // second time.
        Sender(const Sender &) = delete;
        Sender &operator=(const Sender &) = delete;

        // Returns once the order is in the pipe, not once the datagram is sent. Follow it with
        // dispatch_one() or run_until_state() before checking any effect.
        void send(const std::string &msg, uint8_t n_fds = 0) {
                uint32_t len = msg.size();
                EXPECT_EQ(write(to_child, &len, sizeof len), ssize_t(sizeof len));
                EXPECT_EQ(write(to_child, &n_fds, 1), 1);
                EXPECT_EQ(write(to_child, msg.data(), len), ssize_t(len));
        }
};

// A running Type=notify service whose main process sleeps; its main and control references can be
// pointed at a sender for a while.
struct Running {
        Machine &mc;
        Service *s;
        // Takes the service through a real start: job, state start, a READY=1 datagram, state
        // running. NotifyAccess=all is needed because readiness comes from a helper process and
        // not from the sleeping main process. Lines in extra land at the end of [Service].
        Running(Machine &machine, const char *name, const std::string &extra = "")
            : mc(machine), s(mc.load(name, "Type=notify\nNotifyAccess=all\nExecStart=/bin/sleep 1000\n" + extra)) {
                // Leaves a null service for the test's own ASSERT_NE to report.
                if (!s)
                        return;
                EXPECT_GE(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_START);
                // Made only now, since the service's cgroup is there once its main process has
                // been started. It lives to the end of the constructor, so it is still in that
                // cgroup when the manager reads its message.
                Sender ready(mc.m, s);
                ready.send("READY=1");
                mc.run_until_state(s, SERVICE_RUNNING);
        }
};

// Applies lines directly as a message of pid with the given credentials.
void deliver(Machine &mc, Service *s, pid_t pid, const Strings &lines, uid_t uid = 0, FDSet *fds = nullptr) {
        // The array points into the strings of lines, which outlive the call; the cast only
        // satisfies the handler's parameter type.
        std::vector<char *> tags;
        for (const std::string &l : lines)
                tags.push_back(const_cast<char *>(l.c_str()));
        // The handler takes no count, so a null pointer ends the list.
        tags.push_back(nullptr);
        PidRef p = ref(pid);
        // The fields are pid, uid and gid, with the user's number used for the group as well. They
        // are made up here and need not match the real process.
        struct ucred cred = {pid, uid, uid};
        mc.call([&] { service_notify_message(&s->meta, &p, &cred, tags.data(), fds); });
        // Releases the reference taken above; it belongs to this function and not to the service.
        pidref_done(&p);
}

TEST(ServiceNotify, ReadyEndsTheStartOfANotifyServiceAndOnlyRecordsReadinessLater) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Running r(mc, "a.service");
                ASSERT_NE(r.s, nullptr);
                // The list starts with the state before the start, so one start gives exactly
                // three entries.
                EXPECT_EQ(mc.states(r.s), (Strings{"dead", "start", "running"})) << mc.log;
                EXPECT_EQ(r.s->notify_state, NOTIFY_READY);
                // The first READY=1 already left this at ready. Without the reset, the check after
                // the second message could not tell whether it had been recorded.
                r.s->notify_state = NOTIFY_UNKNOWN;
                Sender again(mc.m, r.s);
                // One datagram carries both assignments, separated by a newline, and both take
                // effect.
                again.send("READY=1\nSTATUS=serving");
                mc.dispatch_one();
                EXPECT_EQ(r.s->state, SERVICE_RUNNING);
                EXPECT_EQ(r.s->notify_state, NOTIFY_READY);
                EXPECT_STREQ(r.s->status_text, "serving");
                // Still three entries: a second READY=1 updates the fields without any change of
                // state.
                EXPECT_EQ(mc.states(r.s).size(), 3u) << mc.log;
        });
}

// Who may talk under each access mode, and what a refusal says.
TEST(ServiceNotify, AccessDecidesWhichSenderIsHeard) {
        // What the sender is to the service. OTHER and MAIN_UNKNOWN both send from a process that
        // is neither main nor control; they differ in whether the service has a main PID, which
        // changes the wording of the refusal.
        enum Role { MAIN, CONTROL, OTHER, MAIN_UNKNOWN };
        struct Row {
                NotifyAccess access;
                Role role;
                bool heard;
                // %m and %c stand for the main and control PIDs, which are known only once the row
                // runs. Null means that no refusal is looked for.
                const char *refusal;
        };
        const Row rows[] = {
                {NOTIFY_NONE, MAIN, false, "but reception is disabled"},
                {NOTIFY_NONE, OTHER, false, "but reception is disabled"},
                {NOTIFY_MAIN, MAIN, true, nullptr},
                {NOTIFY_MAIN, CONTROL, false, "but reception only permitted for main PID %m"},
                {NOTIFY_MAIN, OTHER, false, "but reception only permitted for main PID %m"},
                {NOTIFY_MAIN, MAIN_UNKNOWN, false,
                 "but reception only permitted for main PID which is currently not known"},
                {NOTIFY_EXEC, MAIN, true, nullptr},
                {NOTIFY_EXEC, CONTROL, true, nullptr},
                {NOTIFY_EXEC, OTHER, false, "but reception only permitted for main PID %m and control PID %c"},
                {NOTIFY_EXEC, MAIN_UNKNOWN, false, "but reception only permitted for control PID %c"},
                {NOTIFY_ALL, MAIN, true, nullptr},
                {NOTIFY_ALL, CONTROL, true, nullptr},
                {NOTIFY_ALL, OTHER, true, nullptr},
        };
        // The rows are local to the test, so the body captures by reference.
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                Running r(mc, "a.service");
                Service *s = r.s;
                ASSERT_NE(s, nullptr);
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(i);
                        // Both processes belong to the service's cgroup in every row, so only the
                        // access mode and the two references decide whether the message is heard.
                        Sender sender(mc.m, s);
                        // A second sender stands in for the control process where the sender is not it.
                        Sender control(mc.m, s);
                        PidRef main = s->main_pid;
                        s->main_pid = PIDREF_NULL;
                        if (row.role == MAIN)
                                s->main_pid = ref(sender.pid);
                        else if (row.role != MAIN_UNKNOWN)
                                s->main_pid = ref(main.pid);
                        // Set in every row, so that %c has a PID to be replaced with even where
                        // the sender plays another role.
                        s->control_pid = ref(row.role == CONTROL ? sender.pid : control.pid);
                        s->notify_access = row.access;
                        // The text differs from row to row, so a status accepted earlier cannot
                        // pass for this one. If probe-2 is heard and probe-3 refused, the field
                        // still holds probe-2 and the comparison is false.
                        std::string probe = "probe-" + std::to_string(i++);
                        // Limits the search to what this row logs; the same refusals occur in
                        // several rows.
                        size_t at = mc.log.size();
                        sender.send("STATUS=" + probe);
                        mc.dispatch_one();
                        // Nothing but the status text shows whether the message was taken. The
                        // comparison has to cope with null, the value before any row was heard.
                        EXPECT_EQ(streq_ptr(s->status_text, probe.c_str()), row.heard) << mc.log.substr(at);
                        if (row.refusal) {
                                std::string want = row.refusal;
                                // Works on the first occurrence, which suffices with at most one
                                // of each placeholder per row. For main PID 120 and control PID
                                // 121 the text ends in "main PID 120 and control PID 121".
                                if (size_t p = want.find("%m"); p != std::string::npos)
                                        want.replace(p, 2, std::to_string(s->main_pid.pid));
                                if (size_t p = want.find("%c"); p != std::string::npos)
                                        want.replace(p, 2, std::to_string(s->control_pid.pid));
                                want = "Got notification message from PID " + std::to_string(sender.pid) + ", " + want;
                                EXPECT_NE(mc.log.find(want, at), std::string::npos) << want << "\n"
                                                                                    << mc.log.substr(at);
                        }
                        // Done before the senders are destroyed at the end of the scope, so the
                        // service is back to its real main process and holds no control process
                        // when the next row begins.
                        pidref_done(&s->control_pid);
                        pidref_done(&s->main_pid);
                        s->main_pid = main;
                }
        });
}

// Keys whose effect reads off the service's fields; each row starts from the same stored values.
TEST(ServiceNotify, KeysUpdateWhatTheServiceReports) {
        struct Row {
                Strings lines;
                const char *status; // expected status text, nullptr: none
                int status_errno;
                const char *bus_error;
                // The override after the message, with _NOTIFY_ACCESS_INVALID meaning that there
                // is none.
                NotifyAccess override_access;
                // Whether the message makes the unit announce a change on the bus.
                bool changed;
                const char *logged;
        };
        // One byte more than the 16384 that the expected message gives as the limit.
        std::string too_long(16385, 'x');
        // An unusable value is not treated alike for all keys. A STATUS= that is too long or not
        // UTF-8 clears the old text and counts as a change, whereas a bad ERRNO= or BUSERROR=
        // keeps the old value and changes nothing. Sending what is already stored, as STATUS=old
        // does, is no change either.
        const Row rows[] = {
                {{"STATUS=old"}, "old", 5, "org.x.Old", _NOTIFY_ACCESS_INVALID, false, nullptr},
                {{"STATUS="}, nullptr, 5, "org.x.Old", _NOTIFY_ACCESS_INVALID, true, nullptr},
                {{"STATUS=" + too_long},
                 nullptr,
                 5,
                 "org.x.Old",
                 _NOTIFY_ACCESS_INVALID,
                 true,
                 "Status message overly long (16385 > 16384), ignoring."},
                {{"STATUS=\xff\xfe"},
                 nullptr,
                 5,
                 "org.x.Old",
                 _NOTIFY_ACCESS_INVALID,
                 true,
                 "Status message in notification message is not UTF-8 clean, ignoring."},
                {{"ERRNO=ENOENT", "BUSERROR=org.x.New"},
                 "old",
                 ENOENT,
                 "org.x.New",
                 _NOTIFY_ACCESS_INVALID,
                 true,
                 nullptr},
                // The protocol's numbers are decimal, a leading zero included.
                {{"ERRNO=010"}, "old", 10, "org.x.Old", _NOTIFY_ACCESS_INVALID, true, nullptr},
                {{"ERRNO=4096"},
                 "old",
                 5,
                 "org.x.Old",
                 _NOTIFY_ACCESS_INVALID,
                 false,
                 "Failed to parse ERRNO= field value '4096' in notification message"},
                {{"BUSERROR=org.\"x"},
                 "old",
                 5,
                 "org.x.Old",
                 _NOTIFY_ACCESS_INVALID,
                 false,
                 "Got invalid BUSERROR= string, ignoring: org.\\\"x"},
                {{"BUSERROR="}, "old", 5, nullptr, _NOTIFY_ACCESS_INVALID, true, nullptr},
                {{"NOTIFYACCESS=main"}, "old", 5, "org.x.Old", NOTIFY_MAIN, true, "notify_access_override=main"},
                {{"NOTIFYACCESS=all"}, "old", 5, "org.x.Old", _NOTIFY_ACCESS_INVALID, false, nullptr},
                {{"WATCHDOG=trigger"}, "old", 5, "org.x.Old", _NOTIFY_ACCESS_INVALID, false, nullptr},
                {{"WATCHDOG=2"},
                 "old",
                 5,
                 "org.x.Old",
                 _NOTIFY_ACCESS_INVALID,
                 false,
                 "Passed WATCHDOG= field is invalid, ignoring."},
                {{"FROBNICATE=1"}, "old", 5, "org.x.Old", _NOTIFY_ACCESS_INVALID, false, nullptr},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                Running r(mc, "a.service");
                Service *s = r.s;
                ASSERT_NE(s, nullptr);
                // With watchdogs on, the WATCHDOG=trigger row would stop the service and spoil the
                // rows after it.
                mc.m->service_watchdogs = false;
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(i++);
                        // The handler replaces and frees these strings itself, so the starting
                        // values must be heap copies and the previous ones are freed first.
                        free(s->status_text);
                        s->status_text = strdup("old");
                        free(s->status_bus_error);
                        s->status_bus_error = strdup("org.x.Old");
                        s->status_errno = 5;
                        // The unit is configured with access all. NOTIFYACCESS=all therefore asks
                        // for what already holds and leaves the override unset, while
                        // NOTIFYACCESS=main has to be stored.
                        s->notify_access_override = _NOTIFY_ACCESS_INVALID;
                        // Cleared so that only this row's message can set them. Either one counts
                        // as a change below, because the queue may already have been worked off
                        // when the test looks.
                        s->meta.in_dbus_queue = false;
                        s->meta.sent_dbus_new_signal = false;
                        size_t at = mc.log.size();
                        // Sent as the main process, so the row that narrows access to main is
                        // accepted as well.
                        deliver(mc, s, s->main_pid.pid, row.lines);
                        std::string log = mc.log.substr(at);
                        EXPECT_STREQ(s->status_text, row.status) << log;
                        EXPECT_EQ(s->status_errno, row.status_errno) << log;
                        EXPECT_STREQ(s->status_bus_error, row.bus_error) << log;
                        EXPECT_EQ(s->notify_access_override, row.override_access) << log;
                        EXPECT_EQ(s->meta.in_dbus_queue || s->meta.sent_dbus_new_signal, row.changed) << log;
                        if (row.logged) {
                                EXPECT_NE(log.find(row.logged), std::string::npos) << log;
                        }
                        // No row may disturb the service, or the following ones would start from
                        // something other than a running unit.
                        EXPECT_EQ(s->state, SERVICE_RUNNING) << log;
                }
        });
}

// An override lasts until a start, an unknown value drops it, and widening access does not let a
// non-root process of the cgroup name a process outside it.
TEST(ServiceNotify, AccessOverrideHasItsLimits) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Running r(mc, "a.service");
                Service *s = r.s;
                ASSERT_NE(s, nullptr);
                // The helper unit is configured with all. Lowering it here makes the override
                // below a real widening.
                s->notify_access = NOTIFY_MAIN;
                deliver(mc, s, s->main_pid.pid, {"NOTIFYACCESS=all"});
                EXPECT_EQ(s->notify_access_override, NOTIFY_ALL);

                // A child of the test that is never moved into the service's cgroup, so it stands
                // for a process outside the service.
                pid_t foreign = vxtest::sleeping_child();
                pid_t main = s->main_pid.pid;
                {
                        // The sender is inside the cgroup and heard thanks to the override. What
                        // is refused is its claim about the foreign process, because it does not
                        // send as root.
                        Sender nobody(mc.m, s, 65534);
                        nobody.send("MAINPID=" + std::to_string(foreign));
                        mc.dispatch_one();
                }
                EXPECT_EQ(s->main_pid.pid, main);
                EXPECT_NE(mc.log.find("New main PID " + std::to_string(foreign) +
                                      " does not belong to service, refusing."),
                          std::string::npos)
                        << mc.log;
                {
                        // The same message from the same cgroup, with the user as the only
                        // difference, is accepted.
                        Sender root(mc.m, s);
                        root.send("MAINPID=" + std::to_string(foreign));
                        mc.dispatch_one();
                }
                EXPECT_EQ(s->main_pid.pid, foreign) << mc.log;

                // By now the foreign process is the main process and may speak for the service. A
                // value that cannot be parsed does more than get ignored: it removes the override.
                deliver(mc, s, foreign, {"NOTIFYACCESS=bogus"});
                EXPECT_EQ(s->notify_access_override, _NOTIFY_ACCESS_INVALID);
                EXPECT_NE(mc.log.find("Failed to parse NOTIFYACCESS= field value 'bogus'"), std::string::npos);

                kill(foreign, SIGKILL);

                // A start drops what an earlier run set.
                Service *b = mc.load("b.service", "Type=notify\nExecStart=/bin/sleep 1000\n");
                ASSERT_NE(b, nullptr);
                // Set directly to imitate a leftover of an earlier run; b has not been started
                // yet.
                b->notify_access_override = NOTIFY_ALL;
                EXPECT_GE(mc.job(b, JOB_START), 0);
                // Reaching this state is enough, since the override is dropped on the way into the
                // start and not when readiness arrives.
                mc.run_until_state(b, SERVICE_START);
                EXPECT_EQ(b->notify_access_override, _NOTIFY_ACCESS_INVALID);
                (void) waitpid(foreign, nullptr, 0);
        });
}

// MAINPIDFD=1 wants exactly one descriptor; what the service does not take the manager closes.
TEST(ServiceNotify, MainPidByDescriptor) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Running r(mc, "a.service");
                Service *s = r.s;
                ASSERT_NE(s, nullptr);
                pid_t main = s->main_pid.pid;
                Sender sender(mc.m, s);
                // The counts on either side of the single descriptor that is wanted.
                for (uint8_t n : {0, 2}) {
                        SCOPED_TRACE(int(n));
                        size_t at = mc.log.size();
                        // MAINPID= names a process that would be acceptable. The unchanged main
                        // PID shows that a rejected descriptor does not make the manager fall back
                        // to the number.
                        sender.send("MAINPIDFD=1\nMAINPID=" + std::to_string(sender.pid), n);
                        mc.dispatch_one();
                        EXPECT_EQ(s->main_pid.pid, main);
                        EXPECT_NE(mc.log.find(n ? "Got MAINPIDFD=1 with more than one fd, ignoring."
                                                : "Got MAINPIDFD=1 with no fd, ignoring.",
                                              at),
                                  std::string::npos)
                                << mc.log.substr(at);
                        // The manager closes them off its loop.
                        mc.run_until([&] { return pidfds_of(sender.pid) == 0; });
                        // Checked again because the wait may end without success. Only the test's
                        // own table is counted, so the copies in the sender's process play no
                        // part.
                        EXPECT_EQ(pidfds_of(sender.pid), 0u);
                }
                size_t at = mc.log.size();
                // Two keys compete for one descriptor. MAINPIDFD= takes it, so the store stays
                // empty and nothing is left over to complain about.
                sender.send("MAINPIDFD=1\nFDSTORE=1", 1);
                mc.dispatch_one();
                EXPECT_EQ(s->main_pid.pid, sender.pid) << mc.log;
                EXPECT_EQ(s->n_fd_store, 0u);
                EXPECT_EQ(mc.log.find("Got extra auxiliary fds", at), std::string::npos) << mc.log.substr(at);
                // The service keeps a descriptor of its new main process along with the number.
                EXPECT_GE(s->main_pid.fd, 0);
        });
}

TEST(ServiceNotify, MainPidFdIdMismatchChangesNothing) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Running r(mc, "a.service");
                Service *s = r.s;
                ASSERT_NE(s, nullptr);
                pid_t main = s->main_pid.pid;
                Sender other(mc.m, s);
                PidRef probe = ref(other.pid);
                // Without support for these IDs no mismatch can be made, so the test is skipped,
                // but only after the reference has been released.
                if (pidref_acquire_pidfd_id(&probe) < 0) {
                        pidref_done(&probe);
                        GTEST_SKIP() << "no pidfd ids";
                }
                // Adding one to the real ID gives a value that cannot be that of this process.
                std::string wrong = std::to_string(probe.pidfd_id + 1);
                pidref_done(&probe);
                // The process named is alive and in the service's cgroup and the message comes
                // from the main process as root, so the ID is the one thing left to refuse.
                deliver(mc, s, main, {"MAINPID=" + std::to_string(other.pid), "MAINPIDFDID=" + wrong});
                EXPECT_EQ(s->main_pid.pid, main);
                EXPECT_NE(mc.log.find("mismatches with received MAINPIDFDID=" + wrong), std::string::npos) << mc.log;
        });
}

// RELOADING=1 with READY=1 in one message completes a signalled reload only when it is dated after
// the reload began.
TEST(ServiceNotify, OneStepReloadNeedsATimestamp) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Machine &m = mc;
                // SIGCONT does nothing to a running sleep, whereas the default SIGHUP would end it
                // and there would be no reload to complete.
                Service *s = m.load("r.service", "Type=notify-reload\nNotifyAccess=all\nReloadSignal=SIGCONT\n"
                                                 "ExecStart=/bin/sleep 1000\n");
                ASSERT_NE(s, nullptr);
                EXPECT_GE(m.job(s, JOB_START), 0);
                m.run_until_state(s, SERVICE_START);
                // Sent as the main process, so no helper is needed.
                deliver(m, s, s->main_pid.pid, {"READY=1"});
                // The start job must be gone before the reload is queued, or the two would get
                // mixed up.
                m.run_until([&] { return !s->meta.job; });
                ASSERT_EQ(s->state, SERVICE_RUNNING) << m.log;

                EXPECT_GE(m.job(s, JOB_RELOAD), 0);
                m.run_until_state(s, SERVICE_RELOAD_SIGNAL);
                // Without a timestamp the pair might have been sent before the signal arrived.
                // Readiness is recorded, but the service goes on waiting.
                deliver(m, s, s->main_pid.pid, {"RELOADING=1", "READY=1"});
                EXPECT_EQ(s->state, SERVICE_RELOAD_SIGNAL);
                EXPECT_EQ(s->notify_state, NOTIFY_READY);
                // The clock is read here, after the reload signal was sent, so the date is certain
                // to lie after the start of the reload.
                deliver(m, s, s->main_pid.pid,
                        {"RELOADING=1", "READY=1", "MONOTONIC_USEC=" + std::to_string(now(CLOCK_MONOTONIC))});
                EXPECT_EQ(s->state, SERVICE_RUNNING) << m.log;
                // The state changes with the message; the reload job is finished by the loop
                // afterwards.
                m.run_until([&] { return !s->meta.job; });
        });
}

// Keep-alives take a fresh time; WATCHDOG_USEC= overrides the interval for the run, 0 included;
// "trigger" with service watchdogs on stops the service with result watchdog.
TEST(ServiceNotify, WatchdogKeysUpdateTheKeepAlive) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // An hour is far longer than the test takes, so the configured watchdog does not
                // expire by itself.
                Running r(mc, "a.service", "WatchdogSec=1h\n");
                Service *s = r.s;
                ASSERT_NE(s, nullptr);
                // Taken before the message, which makes it a lower bound for the new timestamp.
                usec_t before = now(CLOCK_MONOTONIC);
                deliver(mc, s, s->main_pid.pid, {"WATCHDOG=1"});
                EXPECT_GE(s->watchdog_timestamp.monotonic, before);
                // Zero is a valid override, so whether one is set is kept in a flag of its own and
                // cannot be read off the value.
                deliver(mc, s, s->main_pid.pid, {"WATCHDOG_USEC=0"});
                EXPECT_TRUE(s->watchdog_override_enable);
                EXPECT_EQ(s->watchdog_override_usec, 0u);
                EXPECT_NE(mc.log.find("watchdog_override_usec=0"), std::string::npos) << mc.log;
                // Read as octal this would be 64; the expected 100 shows that leading zeros do not
                // change the base.
                deliver(mc, s, s->main_pid.pid, {"WATCHDOG_USEC=0100"});
                EXPECT_EQ(s->watchdog_override_usec, 100u) << "decimal";
                // Neither plain words nor hexadecimal are accepted, and a failed parse leaves the
                // earlier 100 in place.
                for (const char *bad : {"x", "0x10"}) {
                        deliver(mc, s, s->main_pid.pid, {std::string("WATCHDOG_USEC=") + bad});
                        EXPECT_NE(mc.log.find(std::string("Failed to parse WATCHDOG_USEC=") + bad), std::string::npos);
                        EXPECT_EQ(s->watchdog_override_usec, 100u);
                }

                mc.m->service_watchdogs = true;
                // The status comes in the same message as the trigger, yet the log line already
                // quotes it, so STATUS= must be applied before the watchdog acts.
                deliver(mc, s, s->main_pid.pid, {"STATUS=stuck", "WATCHDOG=trigger"});
                EXPECT_NE(mc.log.find("Watchdog request (last status: stuck)!"), std::string::npos) << mc.log;
                EXPECT_EQ(s->state, SERVICE_STOP_WATCHDOG);
                EXPECT_EQ(s->result, SERVICE_FAILURE_WATCHDOG);
        });
}

// EXTEND_TIMEOUT_USEC= only ever moves the start timer later.
TEST(ServiceNotify, ExtendTimeoutNeverShortensATimer) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The start timer is due 100 seconds after the start, which places it between the
                // two extensions tried below.
                Service *s = mc.load("t.service", "Type=notify\nTimeoutStartSec=100s\nExecStart=/bin/sleep 1000\n");
                ASSERT_NE(s, nullptr);
                EXPECT_GE(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_START);
                ASSERT_NE(s->timer_event_source, nullptr);
                uint64_t before;
                // The timer's time is an absolute deadline, so equal values before and after mean
                // that it was not moved.
                ASSERT_EQ(vx_event_source_get_time(s->timer_event_source, &before), 0);
                // One second from now lies before the pending deadline, so the request has no
                // effect.
                deliver(mc, s, s->main_pid.pid, {"EXTEND_TIMEOUT_USEC=1000000"});
                uint64_t after;
                ASSERT_EQ(vx_event_source_get_time(s->timer_event_source, &after), 0);
                EXPECT_EQ(after, before);
                // Read before the message is delivered. The new deadline is counted from a moment
                // no earlier than this, so it must be at least sent plus 1000 seconds.
                usec_t sent = now(CLOCK_MONOTONIC);
                deliver(mc, s, s->main_pid.pid, {"EXTEND_TIMEOUT_USEC=1000000000"});
                ASSERT_EQ(vx_event_source_get_time(s->timer_event_source, &after), 0);
                EXPECT_GE(after, sent + 1000000000);
        });
}

// The socket is bound for every user, whatever the manager's umask: a service that dropped root tells
// its readiness itself, while a process in no unit still reaches none.
TEST(ServiceNotify, EveryUserMaySendOnlyUnitsAreHeard) {
        vxtest::run_in_cgroup_sandbox([] {
                // Set before the manager is created. A socket bound under this mask loses write
                // permission for other users unless its mode is set explicitly.
                umask(0022);
                Machine mc;
                int n = 0;
                // DynamicUser= brings a private /tmp and /var/tmp, which would hide a build tree below them.
                for (const char *who :
                     {"User=nobody\n", "DynamicUser=yes\nBindReadOnlyPaths=" VX_TEST_BINARY_DIR "\n"}) {
                        SCOPED_TRACE(who);
                        std::string name = "ready" + std::to_string(n++) + ".service";
                        // The helper is the main process itself and sends as the unprivileged
                        // user, so the default access for a notify service is enough.
                        Service *s = mc.load(name.c_str(), std::string("Type=notify\nTimeoutStartSec=10min\n") + who +
                                                                   "ExecStart=" VX_NOTIFY_READY_PATH " --stay\n");
                        ASSERT_NE(s, nullptr);
                        ASSERT_EQ(mc.job(s, JOB_START), 0);
                        // The wait is shorter than the start timeout of ten minutes, so a start
                        // that gets stuck shows up as a wrong state here and not as a timed-out
                        // service.
                        mc.run_until([&] { return !s->meta.job; }, 120 * USEC_PER_SEC);
                        EXPECT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                        EXPECT_EQ(s->notify_state, NOTIFY_READY);
                }

                // A service that is waiting for exactly this message and would take it from anyone
                // in its cgroup. If it stays in start, the message was not credited to it.
                Service *waiting = mc.load("waiting.service", "Type=notify\nNotifyAccess=all\nTimeoutStartSec=10min\n"
                                                              "ExecStart=/bin/sleep 1000\n");
                ASSERT_NE(waiting, nullptr);
                ASSERT_EQ(mc.job(waiting, JOB_START), 0);
                mc.run_until_state(waiting, SERVICE_START);
                // No service is given, so the process is in no unit's cgroup. It can send, but the
                // manager finds nobody to pass the message to.
                Sender outsider(mc.m, nullptr, 65534);
                size_t at = mc.log.size();
                outsider.send("READY=1");
                mc.dispatch_one();
                EXPECT_EQ(waiting->state, SERVICE_START);
                EXPECT_NE(mc.log.find("Cannot find unit for notify message of PID " + std::to_string(outsider.pid), at),
                          std::string::npos)
                        << mc.log.substr(at);
        });
}

// Whether the kernel keeps with a pidfd the cgroup its process ended in, once that is reaped.
bool kernel_keeps_exit_cgroup() {
        pid_t child = fork();
        if (child == 0)
                _exit(0);
        // Opened before the wait: until it is reaped, even an ended child keeps its PID, so the
        // descriptor cannot refer to another process.
        int fd = pidfd_open(child, 0);
        (void) waitpid(child, nullptr, 0);
        // Tested only after the wait, so the child is reaped on this path too.
        if (fd < 0)
                return false;
        uint64_t id = 0;
        // Only success matters; the ID itself is not used.
        int r = pidfd_get_exit_cgroupid(fd, &id);
        close(fd);
        return r >= 0;
}

// A READY=1 whose sender is gone when the manager reads it, reaped by its parent meanwhile (here the
// service's shell, while the manager was busy elsewhere): the cgroup the sender ended in tells whose it is.
TEST(ServiceNotify, ReadyOfASenderGoneBeforeItIsReadIsHeard) {
        // Probed before the sandbox is set up, since the test relies on the kernel for its answer.
        if (!kernel_keeps_exit_cgroup())
                GTEST_SKIP() << "the kernel keeps no cgroup of a reaped process with its pidfd";
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string fifo = mc.scratch / "helper-done";
                ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                // With O_NONBLOCK the open succeeds although nobody writes yet. The reader is then
                // in place when the shell opens the other end, which would otherwise block it.
                OwnedFd done{open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
                ASSERT_TRUE(done);
                // The shell runs the helper as its child and goes on to echo only after it has
                // ended and been reaped. The exec turns the shell into sleep, so the main process
                // stays alive.
                Service *s =
                        mc.load("helper.service", "Type=notify\nNotifyAccess=all\nTimeoutStartSec=10min\n"
                                                  "ExecStart=/bin/sh -c '" VX_NOTIFY_READY_PATH " && echo done > " +
                                                          fifo + " && exec sleep 1000'\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_START);
                // The loop does not run while the helper sends and ends and the shell reaps it.
                struct pollfd p = {.fd = done.get(), .events = POLLIN, .revents = 0};
                // Waits up to 120 seconds without running the manager's loop. Once the fifo is
                // readable, the helper is gone and its datagram is still unread in the socket.
                ASSERT_EQ(poll(&p, 1, 120 * 1000), 1) << mc.log;
                size_t at = mc.log.size();
                mc.run_until_state(s, SERVICE_RUNNING);
                // Makes sure that the message really was assigned through the exit cgroup;
                // reaching the running state alone would not prove it.
                EXPECT_NE(mc.log.find("is gone, the message is of the cgroup it ended in", at), std::string::npos)
                        << mc.log.substr(at);
                EXPECT_EQ(s->notify_state, NOTIFY_READY);
        });
}

// A main process that tells its readiness and ends while the socket rests (the manager has been reading
// messages back to back): its message is read before its end is told, while its PID still names it, and
// the run counts as a success.
TEST(ServiceNotify, ReadyOfAnEndedMainProcessIsReadBeforeItsEnd) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // Run without --stay, so the main process ends by itself after it has told its
                // readiness.
                Service *s = mc.load("quick.service",
                                     "Type=notify\nTimeoutStartSec=10min\nExecStart=" VX_NOTIFY_READY_PATH "\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_START);
                siginfo_t si = {};
                // WNOWAIT waits for the end but leaves the zombie in place. The manager can still
                // collect it, and the PID goes on naming this process.
                ASSERT_EQ(waitid(P_PID, static_cast<id_t>(s->main_pid.pid), &si, WEXITED | WNOWAIT), 0);
                usec_t t = now(CLOCK_MONOTONIC);
                // Pretends that the manager has been reading messages for a full second up to now,
                // which puts the socket into its rest just when the message and the end of the
                // process are both pending.
                mc.m->notify_run_start = t - USEC_PER_SEC;
                mc.m->notify_run_end = t;
                // Both parts are needed: the start job must be finished and the service must have
                // ended, one way or the other.
                mc.run_until([&] { return !s->meta.job && IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED); });
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                // The running entry between start and dead shows that readiness was handled before
                // the end of the process.
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start", "running", "dead"})) << mc.log;
        });
}

} // namespace
