// Loading service units from a scratch unit directory on a test-run manager: the type and settings the
// load completes, the verification that refuses or warns, and the service's dump.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "job.h"
#include "manager.h"
#include "service.h"
#include "unit-dependency.h"
#include "scratch-units.h"
#include "unit.h"

namespace {

// Tests think in Service, the base in Unit. load() writes the file, lets the base load it and
// hands back the same object as a Service, and dep() goes the other way through s->meta. A refused
// unit still comes back as an object, so a test reads load_state and load_error from it instead of
// expecting a null pointer.
struct ServiceLoadTest : vxtest::ScratchUnitsTest {
        ServiceLoadTest() : ScratchUnitsTest("vx-service-load") {}

        // Writes name with a [Service] section of the given lines (and DefaultDependencies=no unless the
        // lines hold a [Unit] section of their own) and loads it, keeping what was logged.
        // A command added to the stub goes through verification as one created over the bus would.
        Service *load(const char *name, const std::string &service,
                      const std::string &unit = "DefaultDependencies=no\n", void (*before)(Service *) = nullptr) {
                // The headers are added here, so unit holds only lines of the [Unit] section and
                // must end in a newline, or "[Service]" would be glued to its last line. Passing a
                // unit text replaces the default one: with "" no DefaultDependencies= line is
                // written and the built-in default applies.
                write(name, "[Unit]\n" + unit + "[Service]\n" + service);
                // The cast takes the Unit's address as the Service's, so it holds only while meta
                // is the first member of Service. A null result stays null, which lets callers
                // check the returned pointer.
                return reinterpret_cast<Service *>(ScratchUnitsTest::load(name, nullptr, [&](Unit *u) {
                        // Most callers pass no hook, and calling a null function pointer would
                        // crash.
                        if (before)
                                before(SERVICE(u));
                }));
        }
        // The base works on units, so the service is passed as its embedded meta.
        bool dep(Service *s, UnitDependency d, const char *other) { return ScratchUnitsTest::dep(&s->meta, d, other); }
};

// Covers both directions of the name tables and then the inputs that have no entry. Names go to
// enumerators and back, an enumerator outside the table gives a null string, and an unlisted name
// gives -EINVAL.
TEST(ServiceNames, TablesRoundTripAndRefuseUnknown) {
        EXPECT_STREQ(service_type_to_string(SERVICE_NOTIFY_RELOAD), "notify-reload");
        EXPECT_EQ(service_type_from_string("exec"), SERVICE_EXEC);
        EXPECT_EQ(service_restart_from_string("on-abort"), SERVICE_RESTART_ON_ABORT);
        EXPECT_EQ(service_exec_command_from_string("ExecStopPost"), SERVICE_EXEC_STOP_POST);
        // The Ex spelling has a table of its own but yields the same enumerator as the plain one,
        // so both index the same slot of exec_command.
        EXPECT_EQ(service_exec_ex_command_from_string("ExecStartEx"), SERVICE_EXEC_START);
        EXPECT_STREQ(service_result_to_string(SERVICE_SKIP_CONDITION), "exec-condition");
        EXPECT_STREQ(service_timeout_failure_mode_to_string(SERVICE_TIMEOUT_KILL), "kill");
        EXPECT_STREQ(notify_state_to_string(NOTIFY_STOPPING), "stopping");
        // _MAX is one past the last entry and _INVALID lies outside the range too. Each has to be
        // caught before the table is indexed, or the lookup would read beyond it.
        EXPECT_EQ(service_type_to_string(_SERVICE_TYPE_MAX), nullptr);
        EXPECT_EQ(service_type_to_string(_SERVICE_TYPE_INVALID), nullptr);
        // Matching is exact, so the capital letter alone is enough to be refused.
        EXPECT_EQ(service_exit_type_from_string("Main"), -EINVAL);
        // A null name is answered with the same error as an unlisted one, so a caller needs no
        // check of its own.
        EXPECT_EQ(service_restart_mode_from_string(nullptr), -EINVAL);
}

// Each row is one unit's [Service] lines; an error row fails the load with -ENOEXEC and its message, a
// warning row loads and logs it.
struct VerifyRow {
        // Serves twice: as the text of the [Service] section and as the trace label that tells
        // which row failed.
        const char *service;
        bool refused;
        // Expected in the log for refused and accepted rows alike.
        const char *message;
        // Runs on the unit while it is being loaded and adds what the row's lines do not contain.
        // The default lets rows leave it out, and lambdas fit the plain pointer as long as they
        // capture nothing.
        void (*before)(Service *) = nullptr;
};

// Builds a command on the heap and links it into the service's list for id, where it stays
// reachable after this function returns. With with_argv false only the path is filled in, which
// gives the "empty argv" case that verification reports.
void add_command(Service *s, ServiceExecCommand id, const char *path, bool with_argv) {
        // Zeroed memory matters here: argv, flags and the list link must start out empty, because
        // the branch without argv sets nothing but the path.
        auto c = static_cast<ExecCommand *>(calloc(1, sizeof(ExecCommand)));
        // A failed ASSERT returns from this helper only; the test that called it carries on.
        ASSERT_NE(c, nullptr);
        if (with_argv)
                ASSERT_EQ(exec_command_set(c, path, nullptr), 0);
        else
                c->path = strdup(path);
        // Appending keeps commands already in the list in front, such as the ExecStopPost= one of
        // the first row.
        exec_command_append_list(&s->exec_command[id], c);
}

// Each row is built to reach one particular check. The last one, for example, sets RestartSteps=3
// so that the warning about absent steps stays out of the way and the comparison of 10s with 5s is
// what gets logged. The first two rows need hooks, since they plant commands that are relative or
// have no argv.
const VerifyRow kVerifyRows[] = {
        {"ExecStart=/bin/true\nExecStopPost=/bin/true\n", true,
         "Service ExecStop= binary path \"bin/x\" is neither a valid executable name nor an absolute path. Refusing.",
         [](Service *s) {
                 // Two commands with different faults are planted, and the expected message is the
                 // one about the ExecStop= path.
                 add_command(s, SERVICE_EXEC_STOP, "bin/x", true);
                 add_command(s, SERVICE_EXEC_STOP_POST, "/bin/y", false);
         }},
        {"ExecStart=/bin/true\n", true, "Service has an empty argv in ExecStartPost=. Refusing.",
         [](Service *s) { add_command(s, SERVICE_EXEC_START_POST, "/bin/true", false); }},
        {"Type=oneshot\n", true, "Service has no ExecStart=, ExecStop=, or SuccessAction=. Refusing."},
        {"Type=simple\nExecStop=/bin/true\n", true,
         "Service has no ExecStart= setting, which is only allowed for Type=oneshot services. Refusing."},
        {"Type=oneshot\nExecStop=/bin/true\n", true,
         "Service has no ExecStart= and no SuccessAction= settings and does not have RemainAfterExit=yes set. "
         "Refusing."},
        {"ExecStart=/bin/true\nExecStart=/bin/false\n", true,
         "Service has more than one ExecStart= setting, which is only allowed for Type=oneshot services. Refusing."},
        {"Type=oneshot\nExecStart=/bin/true\nRestart=on-success\n", true,
         "Service has Restart= set to either always or on-success, which isn't allowed for Type=oneshot services. "
         "Refusing."},
        {"Type=oneshot\nExecStart=/bin/true\nExitType=cgroup\n", true,
         "Service has ExitType=cgroup set, which isn't allowed for Type=oneshot services. Refusing."},
        {"Type=dbus\nExecStart=/bin/true\n", true,
         "Service is of type D-Bus but no D-Bus service name has been specified. Refusing."},
        {"ExecStart=/bin/true\nUSBFunctionDescriptors=/srv/usb/descriptors\n", false,
         "Service has USBFunctionDescriptors= setting, but no USBFunctionStrings=. Ignoring."},
        {"ExecStart=/bin/true\nUSBFunctionStrings=/srv/usb/strings\n", false,
         "Service has USBFunctionStrings= setting, but no USBFunctionDescriptors=. Ignoring."},
        {"Type=oneshot\nExecStart=/bin/true\nRuntimeMaxSec=5\n", false,
         "RuntimeMaxSec= has no effect in combination with Type=oneshot. Ignoring."},
        {"ExecStart=/bin/true\nRuntimeRandomizedExtraSec=5\n", false,
         "Service has RuntimeRandomizedExtraSec= setting, but no RuntimeMaxSec=. Ignoring."},
        {"Type=simple\nExecStart=/bin/true\nExecStartPost=/bin/true\nLoadCredential=a:/etc/a\n", false,
         "Service uses a combination of Type=simple, ExecStartPost=, and credentials. This could lead to race "
         "conditions. Continuing."},
        {"ExecStart=/bin/true\nRestartSteps=3\n", false,
         "Service has RestartSteps= but no RestartMaxDelaySec= setting. Ignoring."},
        {"ExecStart=/bin/true\nRestartMaxDelaySec=1min\n", false,
         "Service has RestartMaxDelaySec= but no RestartSteps= setting. Ignoring."},
        {"ExecStart=/bin/true\nRestartSec=10s\nRestartMaxDelaySec=5s\nRestartSteps=3\n", false,
         "RestartMaxDelaySec= has a value smaller than RestartSec=, resetting RestartSec= to RestartMaxDelaySec=."},
};

// Every row gets a unit of its own on the same manager. The message is looked for in both cases,
// since a warning must be logged even though the unit loads.
TEST_F(ServiceLoadTest, VerificationRefusesOrWarns) {
        int n = 0;
        for (const VerifyRow &row : kVerifyRows) {
                SCOPED_TRACE(row.service);
                // The counter keeps names distinct, v0.service for the first row, v1.service for
                // the next, so no row meets the unit of an earlier one.
                std::string name = "v" + std::to_string(n++) + ".service";
                Service *s = load(name.c_str(), row.service, "DefaultDependencies=no\n", row.before);
                // Stops the whole test, as the lines below dereference the pointer.
                ASSERT_NE(s, nullptr);
                EXPECT_LOGGED(log, row.message);
                if (row.refused) {
                        // Refusal shows in two fields: the state says the settings were bad, and
                        // load_error carries the code.
                        EXPECT_EQ(s->meta.load_state, UNIT_BAD_SETTING);
                        EXPECT_EQ(s->meta.load_error, -ENOEXEC);
                } else
                        EXPECT_EQ(s->meta.load_state, UNIT_LOADED);
        }
}

// Rows 3 to 5 together: without ExecStart= only a oneshot service that stops with RemainAfterExit=yes
// is taken; a bare executable name is taken too, the executor looks it up.
TEST_F(ServiceLoadTest, WithoutExecStartOnlyRemainingOneshotLoads) {
        // No Type= is written. Without ExecStart= the load has to settle on oneshot by itself, and
        // RemainAfterExit=yes then makes a service that only has a stop command acceptable.
        Service *s = load("keep.service", "ExecStop=true\nRemainAfterExit=yes\n");
        EXPECT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        EXPECT_EQ(s->type, SERVICE_ONESHOT);
        // A oneshot service gets no start timeout unless the file sets one; the 7s unit in the
        // next test shows the explicit case.
        EXPECT_EQ(s->timeout_start_usec, USEC_INFINITY);
        ASSERT_NE(s->exec_command[SERVICE_EXEC_STOP], nullptr);
        // The path stays as written and is not resolved to an absolute one at load time.
        EXPECT_STREQ(s->exec_command[SERVICE_EXEC_STOP]->path, "true");

        // RemainAfterExit=yes does not help when there is no command at all, so the check for an
        // entirely empty service still refuses it.
        s = load("nothing.service", "RemainAfterExit=yes\n");
        EXPECT_EQ(s->meta.load_state, UNIT_BAD_SETTING);
        EXPECT_LOGGED(log, "Service has no ExecStart=, ExecStop=, or SuccessAction=. Refusing.");
}

// Each small unit leaves one setting out, or sets it to something unworkable, and the test reads
// what the load filled in. Expectations that depend on configuration are compared with the
// manager's unit_defaults, not with literals.
TEST_F(ServiceLoadTest, CompletionPicksTypeAndDefaults) {
        Service *s = load("bus.service", "BusName=org.example.Bus\nExecStart=/bin/true\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        EXPECT_EQ(s->type, SERVICE_DBUS);
        // These two dependencies come from the D-Bus type itself: load() has turned default
        // dependencies off.
        EXPECT_TRUE(dep(s, UNIT_REQUIRES, "dbus.socket"));
        EXPECT_TRUE(dep(s, UNIT_AFTER, "dbus.socket"));

        // Compare with plain.service below: the credential alone moves the chosen type from simple
        // to exec.
        s = load("creds.service", "ExecStart=/bin/true\nLoadCredential=a:/etc/a\n");
        EXPECT_EQ(s->type, SERVICE_EXEC);
        s = load("plain.service", "ExecStart=/bin/true\n");
        EXPECT_EQ(s->type, SERVICE_SIMPLE);
        EXPECT_EQ(s->timeout_start_usec, m->unit_defaults.timeout_start_usec);

        // An explicit timeout wins over the infinite one that oneshot would otherwise get.
        s = load("timed.service", "Type=oneshot\nExecStart=/bin/true\nTimeoutStartSec=7s\n");
        EXPECT_EQ(s->timeout_start_usec, 7 * USEC_PER_SEC);

        // With access none a notify service could never report readiness, so the load raises it to
        // main even though the file says none.
        s = load("notify.service", "Type=notify\nNotifyAccess=none\nExecStart=/bin/true\n");
        EXPECT_EQ(s->notify_access, NOTIFY_MAIN);
        // Descriptors for the store arrive with notification messages, so a store size above zero
        // opens access in the same way. With neither reason, quiet.service keeps none.
        s = load("store.service", "FileDescriptorStoreMax=4\nExecStart=/bin/true\n");
        EXPECT_EQ(s->notify_access, NOTIFY_MAIN);
        s = load("quiet.service", "ExecStart=/bin/true\n");
        EXPECT_EQ(s->notify_access, NOTIFY_NONE);

        // The delay may not start above its own maximum: 10s is larger than 5s, so RestartSec= is
        // lowered to 5s.
        s = load("restart.service", "ExecStart=/bin/true\nRestartSec=10s\nRestartMaxDelaySec=5s\nRestartSteps=3\n");
        EXPECT_EQ(s->restart_usec, 5 * USEC_PER_SEC);

        // With the socket as input and no output named, output follows the input instead of taking
        // the manager's default, which out.service gets.
        s = load("socket.service", "ExecStart=/bin/true\nStandardInput=socket\n");
        EXPECT_EQ(s->exec_context.std_output, EXEC_OUTPUT_INHERIT);
        s = load("out.service", "ExecStart=/bin/true\n");
        EXPECT_EQ(s->exec_context.std_output, m->unit_defaults.std_output);
        EXPECT_EQ(s->exec_context.std_error, m->unit_defaults.std_error);

        // Fixed before the loads below, so that "continue" for the delegated unit is visibly an
        // exception to the default and does not merely equal it.
        m->unit_defaults.oom_policy = OOM_STOP;
        s = load("delegate.service", "ExecStart=/bin/true\nDelegate=yes\n");
        EXPECT_EQ(s->oom_policy, OOM_CONTINUE);
        s = load("oom.service", "ExecStart=/bin/true\n");
        EXPECT_EQ(s->oom_policy, OOM_STOP);
        // A delegated cgroup must not be marked for killing as a whole, which agrees with the
        // continue policy above.
        s = load("kill.service", "ExecStart=/bin/true\nDelegate=yes\n");
        EXPECT_FALSE(s->cgroup_context.memory_oom_group);
}

// The name goes to whichever service is loaded first, so the order of the two loads decides which
// one fails.
TEST_F(ServiceLoadTest, ABusNameBelongsToOneService) {
        Service *a = load("a.service", "BusName=org.example.Same\nExecStart=/bin/true\n");
        ASSERT_EQ(a->meta.load_state, UNIT_LOADED) << log;
        Service *b = load("b.service", "BusName=org.example.Same\nExecStart=/bin/true\n");
        EXPECT_NE(b->meta.load_state, UNIT_LOADED);
        // Unlike the refusals of the verification, which give -ENOEXEC, a taken name is reported
        // as -EEXIST.
        EXPECT_EQ(b->meta.load_error, -EEXIST);
        EXPECT_LOGGED(log, "Two services allocated for the same bus name org.example.Same, refusing operation.");
}

// What the generic unit code asks of a service: the main process's exit status and the finished-job text.
TEST_F(ServiceLoadTest, QueriesAnswerFromTheRecord) {
        // Oneshot is chosen for the finished-job text further down, which depends on the type.
        Service *s = load("q.service", "Type=oneshot\nExecStart=/bin/true\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        Unit *u = &s->meta;
        // The record is filled in step by step, and the answer changes only when it describes a
        // finished process. So far no main process is known.
        EXPECT_EQ(service_exit_status(u), -ENODATA);
        // A PID without an exit timestamp describes a process that has started but not ended, so
        // there is still no status to report.
        s->main_exec_status.pid = 42;
        EXPECT_EQ(service_exit_status(u), -ENODATA);
        s->main_exec_status.exit_timestamp = DualTimestamp{.realtime = 1, .monotonic = 1};
        s->main_exec_status.code = CLD_EXITED;
        // Counts as an exit status only together with CLD_EXITED. Under CLD_KILLED the same 3
        // would be a signal number, so the query answers -EBADE instead of passing it on.
        s->main_exec_status.status = 3;
        EXPECT_EQ(service_exit_status(u), 3);
        s->main_exec_status.code = CLD_KILLED;
        EXPECT_EQ(service_exit_status(u), -EBADE);

        // The result is a format string whose %s is left for the caller to fill.
        EXPECT_STREQ(service_finished_job(u, JOB_START, JOB_DONE), "Finished %s.");
        EXPECT_EQ(service_finished_job(u, JOB_STOP, JOB_DONE), nullptr);
        // Changing the type on the loaded unit is enough, since the text is chosen when asked for.
        // Only the start of a oneshot service gets it here, not its stop and not a simple
        // service's start.
        s->type = SERVICE_SIMPLE;
        EXPECT_EQ(service_finished_job(u, JOB_START, JOB_DONE), nullptr);
        EXPECT_FALSE(service_needs_console(u));
}

TEST_F(ServiceLoadTest, DefaultDependenciesOfASystemService) {
        // The empty unit text leaves out DefaultDependencies=no, which is what makes the
        // dependencies below appear.
        Service *s = load("deps.service", "ExecStart=/bin/true\n", "");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        EXPECT_TRUE(dep(s, UNIT_REQUIRES, "sysinit.target"));
        EXPECT_TRUE(dep(s, UNIT_AFTER, "sysinit.target"));
        EXPECT_TRUE(dep(s, UNIT_AFTER, "basic.target"));
        // Conflicts makes the shutdown stop the service, and Before makes it wait until the stop
        // is done; the pair is needed together.
        EXPECT_TRUE(dep(s, UNIT_BEFORE, "shutdown.target"));
        EXPECT_TRUE(dep(s, UNIT_CONFLICTS, "shutdown.target"));
}

TEST_F(ServiceLoadTest, CommandPrefixesAndSeparators) {
        // The doubled backslash in the literal puts \; into the file, an argument, while the bare
        // ; between spaces starts a second command. One ExecStart= line thus gives two commands,
        // and the two ExecStartPre= lines give a list of two.
        Service *s = load("cmds.service",
                          "ExecStart=-@/bin/sh sh -c 'echo a' ; :+/bin/b x \\; y\n"
                          "ExecStartPre=!!/bin/c\n"
                          "ExecStartPre=-/bin/./d\n",
                          "DefaultDependencies=no\n");
        ASSERT_NE(s, nullptr);
        ExecCommand *c = s->exec_command[SERVICE_EXEC_START];
        ASSERT_NE(c, nullptr);
        // The @ prefix takes the word after the path as argv[0], so the arguments are "sh", "-c"
        // and "echo a", with the quotes removed.
        EXPECT_STREQ(c->path, "/bin/sh");
        EXPECT_STREQ(c->argv[0], "sh");
        EXPECT_STREQ(c->argv[2], "echo a");
        // Equality, not a bit test: the - sets this flag and the @ leaves none behind.
        EXPECT_EQ(c->flags, EXEC_COMMAND_IGNORE_FAILURE);
        ASSERT_NE(c->next, nullptr);
        // The prefixes : and + combine on one command, and the - of the first command does not
        // carry over to the second.
        EXPECT_EQ(c->next->flags, EXEC_COMMAND_NO_ENV_EXPAND | EXEC_COMMAND_FULLY_PRIVILEGED);
        // argv is "/bin/b", "x", ";", "y": the path fills index 0 and the escaped separator
        // arrives as a plain semicolon.
        EXPECT_STREQ(c->next->argv[2], ";");
        c = s->exec_command[SERVICE_EXEC_START_PRE];
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->flags, EXEC_COMMAND_AMBIENT_MAGIC);
        ASSERT_NE(c->next, nullptr);
        // The path is simplified from /bin/./d to /bin/d, while argv[0] keeps the spelling of the
        // file.
        EXPECT_STREQ(c->next->path, "/bin/d");
        EXPECT_STREQ(c->next->argv[0], "/bin/./d");

        // A command that cannot run spoils the file unless it may fail.
        s = load("badcmd.service", "ExecStart=/bin/\n");
        EXPECT_EQ(s->meta.load_state, UNIT_BAD_SETTING);
        EXPECT_LOGGED(log, "Executable path specifies a directory: /bin/");
        // With the - prefix the same kind of command is dropped and loading goes on, which leaves
        // the ExecStop list empty.
        s = load("softcmd.service", "ExecStart=/bin/true\nExecStop=-/bin/\n");
        EXPECT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        EXPECT_EQ(s->exec_command[SERVICE_EXEC_STOP], nullptr);
}

// The opening block is compared as one string, so a changed order or an added line fails the test.
// Later settings are searched for in groups, which leaves room for other lines between them.
TEST_F(ServiceLoadTest, DumpGivesServiceSettingsThenCommands) {
        Service *s =
                load("dump.service",
                     "Type=forking\nPIDFile=/run/dump.pid\nBusName=org.example.Dump\nExecStart=/bin/daemon -d\n"
                     "Restart=on-failure\nRestartSec=3s\nTimeoutStopSec=20s\nTimeoutAbortSec=9s\nWatchdogSec=1min\n");
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        service_dump(&s->meta, f, "\t");
        // A memory stream guarantees buf and size only after a flush or close, so the text is
        // copied after this call and the buffer freed by the test.
        fclose(f);
        std::string text(buf, size);
        free(buf);

        // Keeps the settings ahead of the KillMode line. If that line were absent, find() would
        // give npos and the whole text would be kept.
        std::string head = text.substr(0, text.find("\tKillMode"));
        // NotifyAccess reads main although the file does not set it; this unit has a watchdog,
        // whose keep-alives come as notification messages.
        EXPECT_EQ(head.substr(0, head.find("\tRestartSec")), "\tService State: dead\n"
                                                             "\tResult: success\n"
                                                             "\tReload Result: success\n"
                                                             "\tClean Result: success\n"
                                                             "\tLiveMount Result: success\n"
                                                             "\tPermissionsStartOnly: no\n"
                                                             "\tRootDirectoryStartOnly: no\n"
                                                             "\tRemainAfterExit: no\n"
                                                             "\tGuessMainPID: yes\n"
                                                             "\tType: forking\n"
                                                             "\tRestart: on-failure\n"
                                                             "\tNotifyAccess: main\n"
                                                             "\tNotifyState: unknown\n"
                                                             "\tOOMPolicy: stop\n"
                                                             "\tReloadSignal: HUP\n"
                                                             "\tPIDFile: /run/dump.pid\n"
                                                             "\tBusName: org.example.Dump\n"
                                                             "\tBus Name Good: no\n");
        // Steps and maximum delay are not set in the file, so they show their unset values, 0 and
        // infinity.
        EXPECT_NE(text.find("\tRestartSec: 3s\n"
                            "\tRestartSteps: 0\n"
                            "\tRestartMaxDelaySec: infinity\n"),
                  std::string::npos)
                << text;
        EXPECT_NE(text.find("\tTimeoutStopSec: 20s\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\tTimeoutAbortSec: 9s\n"
                            "\tRuntimeMaxSec: infinity\n"
                            "\tRuntimeRandomizedExtraSec: 0\n"
                            "\tWatchdogSec: 1min\n"),
                  std::string::npos)
                << text;
        // Commands sit one level deeper than the settings: the prefix "\t" passed in, plus one
        // more tab.
        EXPECT_NE(text.find("ExecStart:\n\t\t"), std::string::npos) << text;
        EXPECT_NE(text.find("/bin/daemon -d"), std::string::npos) << text;
}

} // namespace
