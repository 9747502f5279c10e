// Manager start-up in a sandbox: shell-script generators found through the generator path variables,
// their output directories, the environment they get, the read-only view of the system scope's
// sandboxed run and its fallback, and the start-up steps around them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "efi-machine.h"
#include "event-run.h"
#include "fdset.h"
#include "files.h"
#include "log-capture.h"
#include "manager.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "seccomp-fault.h"
#include "strv.h"

namespace {

using vxtest::capture_log;

// Every manager here is built with at least these flags. A test that needs more of the start-up
// ors further flags on, and one that needs the behaviour outside a test run sets m->test_run to 0
// after construction.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// Uses lstat, so a symbolic link counts as existing even when its target does not. Any lstat error
// reads as absent, which includes a missing parent directory.
bool exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
}

// Generators live in /run/gen (unit) and /run/envgen (environment) of the sandbox.
void put_generator(const std::string &dir, const std::string &name, const std::string &body) {
        // The interpreter line is added below, so a body holds only shell commands. Mode 0755
        // matters, as a script without an execute bit could not be executed as a generator.
        vxtest::make_dirs(dir);
        vxtest::write_file(dir + "/" + name, "#!/bin/sh\n" + body, 0755);
}

// The scripted service and timer types of the running sandbox; they outlive its manager.
vxtest::ScriptedUnitType *services_type, *timers_type;

// A manager of scope with the test-run flags, in a sandbox of its own whose generator paths point into
// its private /run.
void with_manager(RuntimeScope scope, ManagerTestRunFlags flags, const std::function<void(Manager *)> &body) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // Both path variables have to be in the environment before manager_new and
                // manager_startup run. Setting them in a test body would already be after
                // construction.
                ASSERT_EQ(setenv("VEXMORA_GENERATOR_PATH", "/run/gen", 1), 0);
                ASSERT_EQ(setenv("VEXMORA_ENVIRONMENT_GENERATOR_PATH", "/run/envgen", 1), 0);
                vxtest::make_dirs("/run/user/0", 0700);
                ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/run/user/0", 1), 0);
                // Declared ahead of the manager and destroyed after manager_free, because units of
                // these types refer to them until then. The two globals point at these stack
                // objects, so they may be used only while body runs.
                vxtest::ScriptedUnitType services{UNIT_SERVICE}, timers{UNIT_TIMER};
                services_type = &services;
                timers_type = &timers;
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(scope, flags, &m), 0);
                body(m);
                // A body may have changed test_run, often to 0, to get through start-up as a real
                // manager would. Teardown goes back to the flags given at construction. A failed
                // ASSERT in body returns only from body, so this line and the free still run.
                m->test_run = flags;
                manager_free(m);
        });
}

// Runs start-up with its log captured and returns its result. Without a log pointer the captured
// text is dropped. A null serialization means a fresh start rather than a reload or re-execution,
// and fds are descriptors to hand out to units.
int startup(Manager *m, std::string *log = nullptr, FILE *serialization = nullptr, FDSet *fds = nullptr) {
        // Neither success nor a negative errno, so a result that was never assigned cannot pass a
        // check for 0.
        int r = 1;
        std::string l = capture_log([&] { r = manager_startup(m, serialization, fds); });
        if (log)
                *log = l;
        return r;
}

// Writes only to its first argument, the normal output directory, and so leaves the early and late
// ones empty. The anchored pattern takes whole variable names, which keeps VEXMORA_GENERATOR_PATH
// out, for example. Sorting makes the file comparable as one string whatever order env prints.
constexpr const char *report_generator =
        "echo \"$1 $2 $3\" > \"$1/args\"\n"
        "env | grep -E '^(VEXMORA_(SCOPE|FIRST_BOOT|ARCHITECTURE|IN_INITRD)|FROM_ENVGEN)=' | sort > \"$1/env\"\n";

// Neither kind of generator may run by default, and each flag must enable its own kind without the
// other. The marker files prove that a script was executed, independently of what the manager did
// with its output.
TEST(ManagerStartup, TestRunRunsGeneratorsOnlyWhenAsked) {
        struct Row {
                ManagerTestRunFlags extra;
                bool unit_generators, env_generators;
        } rows[] = {
                {ManagerTestRunFlags(0), false, false},
                {MANAGER_TEST_RUN_GENERATORS, true, false},
                {MANAGER_TEST_RUN_ENV_GENERATORS, false, true},
        };
        // Each row gets a fresh sandbox and manager, so a marker left by one row cannot satisfy
        // the next.
        for (const Row &row : rows) {
                SCOPED_TRACE(row.extra);
                with_manager(RUNTIME_SCOPE_SYSTEM, ManagerTestRunFlags(kTestRun | row.extra), [&](Manager *m) {
                        put_generator("/run/gen", "report", "touch /run/unit-generator-ran\n");
                        put_generator("/run/envgen", "env", "touch /run/env-generator-ran\necho FROM_ENVGEN=1\n");
                        ASSERT_EQ(startup(m), 0);
                        EXPECT_EQ(exists("/run/unit-generator-ran"), row.unit_generators);
                        EXPECT_EQ(exists("/run/env-generator-ran"), row.env_generators);
                        // What an environment generator prints on standard output ends up in the
                        // manager's transient environment, so the assignment is there exactly when
                        // the generator ran.
                        EXPECT_EQ(strv_contains(m->transient_environment, "FROM_ENVGEN=1"), row.env_generators);
                        EXPECT_EQ(m->objective, MANAGER_OK);
                });
        }
}

// The three output directories, in order, below the test run's temporary directory; those left empty go.
TEST(ManagerStartup, GeneratorOutputAndEnvironment) {
        with_manager(RUNTIME_SCOPE_SYSTEM,
                     ManagerTestRunFlags(kTestRun | MANAGER_TEST_RUN_GENERATORS | MANAGER_TEST_RUN_ENV_GENERATORS),
                     [](Manager *m) {
                             put_generator("/run/gen", "report", report_generator);
                             put_generator("/run/envgen", "env", "echo FROM_ENVGEN=yes\n");
                             // Has to be set before start-up, which builds the generators'
                             // environment. A manager whose first_boot is left alone passes no
                             // VEXMORA_FIRST_BOOT at all.
                             m->first_boot = 1;
                             std::string log;
                             ASSERT_EQ(startup(m, &log), 0);
                             SCOPED_TRACE(log);
                             const LookupPaths &lp = m->lookup_paths;
                             ASSERT_TRUE(lp.temporary_dir && lp.generator);
                             EXPECT_TRUE(std::string(lp.generator).starts_with(lp.temporary_dir));
                             // The arguments arrive as normal, early, late. Swapping two of them
                             // would put units at the wrong priority without any error, so the
                             // whole line is compared.
                             EXPECT_EQ(vxtest::read_file(std::string(lp.generator) + "/args"),
                                       std::string(lp.generator) + " " + lp.generator_early + " " + lp.generator_late +
                                               "\n");
                             // FROM_ENVGEN comes from the environment generator, so finding it
                             // here shows that those generators ran first and that their output
                             // reached the unit generators. It is the first line because the
                             // script sorts, and F comes before V.
                             EXPECT_EQ(vxtest::read_file(std::string(lp.generator) + "/env"),
                                       "FROM_ENVGEN=yes\nVEXMORA_ARCHITECTURE=" +
                                               std::string(architecture_to_string(NATIVE_ARCHITECTURE)) +
                                               "\nVEXMORA_FIRST_BOOT=1\nVEXMORA_IN_INITRD=0\nVEXMORA_SCOPE=system\n");
                             EXPECT_FALSE(exists(lp.generator_early));
                             EXPECT_FALSE(exists(lp.generator_late));
                             // Copied, because lp refers to the manager's own LookupPaths, which
                             // the flush below works on, and the path is still needed afterwards.
                             std::string dir = lp.temporary_dir;
                             // All of it goes with the manager.
                             m->test_run = ManagerTestRunFlags(kTestRun | MANAGER_TEST_RUN_GENERATORS);
                             lookup_paths_flush_generator(&m->lookup_paths);
                             EXPECT_FALSE(exists(dir));
                     });
}

TEST(ManagerStartup, UserGeneratorsRunWithoutSandbox) {
        with_manager(RUNTIME_SCOPE_USER, ManagerTestRunFlags(kTestRun | MANAGER_TEST_RUN_GENERATORS), [](Manager *m) {
                put_generator("/run/gen", "report", report_generator);
                ASSERT_EQ(startup(m), 0);
                std::string env = vxtest::read_file(std::string(m->lookup_paths.generator) + "/env");
                EXPECT_NE(env.find("VEXMORA_SCOPE=user\n"), std::string::npos) << env;
                // first_boot was not set in this test, so the variable is left out rather than
                // given as 0.
                EXPECT_EQ(env.find("VEXMORA_FIRST_BOOT"), std::string::npos) << env;
                // The system scope passes VEXMORA_IN_INITRD=0 outside an initrd, but the user
                // scope does not pass the variable at all.
                EXPECT_EQ(env.find("VEXMORA_IN_INITRD"), std::string::npos) << env;
        });
}

// Outside /run, /tmp and the API file systems the system scope's generators see a read-only system. /etc is
// the sandbox's own tmpfs, so nothing can reach the machine's even if the remount did not happen.
TEST(ManagerStartup, SystemGeneratorsSeeReadOnlySystem) {
        with_manager(RUNTIME_SCOPE_SYSTEM, ManagerTestRunFlags(kTestRun | MANAGER_TEST_RUN_GENERATORS), [](Manager *m) {
                vxtest::mount_tmpfs("/etc");
                // Tries to create a file in each of four places and records success or refusal per
                // path. The report itself goes to /run, which stays writable, so a refusal
                // elsewhere cannot lose it. The output directory is probed too, since a generator
                // that cannot write there is useless.
                put_generator("/run/gen", "probe",
                              "for p in /etc/probe /run/probe /tmp/probe \"$1/probe\"; do\n"
                              "  if touch \"$p\" 2>/dev/null; then echo \"$p ok\"; else echo \"$p refused\"; fi\n"
                              "done > /run/probe-result\n");
                ASSERT_EQ(startup(m), 0);
                EXPECT_EQ(vxtest::read_file("/run/probe-result"), "/etc/probe refused\n/run/probe ok\n/tmp/probe ok\n" +
                                                                          std::string(m->lookup_paths.generator) +
                                                                          "/probe ok\n");
                // Checks the refusal from outside the script: the file really was not created,
                // whatever touch reported.
                EXPECT_FALSE(exists("/etc/probe"));
                // The remount stayed in the generators' child.
                EXPECT_EQ(access("/etc", W_OK), 0);
        });
}

// Without permission for a mount namespace the generators still run, in the manager's own view.
TEST(ManagerStartup, RefusedSandboxFallsBackToPlainRun) {
        with_manager(RUNTIME_SCOPE_SYSTEM, ManagerTestRunFlags(kTestRun | MANAGER_TEST_RUN_GENERATORS), [](Manager *m) {
                put_generator("/run/gen", "report", report_generator);
                // Argument 0 of both calls holds the flags. It is masked with CLONE_NEWNS and
                // compared with the same bit, so only a request for a mount namespace fails with
                // EPERM and ordinary forks still succeed, which the generators need. This comes
                // after the sandbox and manager are set up, because a seccomp filter stays for the
                // life of the process and is inherited by its children.
                ASSERT_EQ(
                        vxtest::install_seccomp_faults(
                                {{.nr = SYS_clone, .error = EPERM, .arg = 0, .mask = CLONE_NEWNS, .value = CLONE_NEWNS},
                                 {.nr = SYS_unshare,
                                  .error = EPERM,
                                  .arg = 0,
                                  .mask = CLONE_NEWNS,
                                  .value = CLONE_NEWNS}}),
                        0);
                std::string log;
                ASSERT_EQ(startup(m, &log), 0);
                EXPECT_LOGGED(log, "Falling back to execute generators without sandboxing");
                // The log line alone would only show that the fallback was chosen. The file shows
                // that the generator then ran.
                EXPECT_TRUE(exists(std::string(m->lookup_paths.generator) + "/args"));
        });
}

// A failing generator is ignored; the run as a whole still succeeds.
TEST(ManagerStartup, FailingGeneratorIsIgnored) {
        with_manager(RUNTIME_SCOPE_SYSTEM, ManagerTestRunFlags(kTestRun | MANAGER_TEST_RUN_GENERATORS), [](Manager *m) {
                // The names put the failing script first in sort order, so the second one's output
                // shows that the failure did not end the run.
                put_generator("/run/gen", "a-fails", "exit 3\n");
                put_generator("/run/gen", "b-reports", report_generator);
                ASSERT_EQ(startup(m), 0);
                EXPECT_TRUE(exists(std::string(m->lookup_paths.generator) + "/args"));
        });
}

// Outside a test run: the real paths under /run/vexmora (the sandbox's /run).
TEST(ManagerStartup, NoGeneratorDirectoryTouchesNoOutputDirectory) {
        with_manager(RUNTIME_SCOPE_SYSTEM, kTestRun, [](Manager *m) {
                // An empty directory is what trimming removes, so its survival shows that the trim
                // step was skipped along with the generators.
                vxtest::make_dirs("/run/vexmora/generator.late");
                // Cleared only after construction. From here start-up uses the real paths instead
                // of a temporary directory, and /run/gen was never created, so there is nothing to
                // execute.
                m->test_run = ManagerTestRunFlags(0);
                ASSERT_EQ(startup(m), 0);
                EXPECT_STREQ(m->lookup_paths.generator, "/run/vexmora/generator");
                EXPECT_FALSE(exists("/run/vexmora/generator"));
                EXPECT_FALSE(exists("/run/vexmora/generator.early"));
                // Not trimmed either: nothing ran.
                EXPECT_TRUE(exists("/run/vexmora/generator.late"));
        });
}

// Transient units must survive a reload or re-execution, which hands over a serialization, but
// must not leak from an earlier manager into a fresh start.
TEST(ManagerStartup, TransientDirectoryEmptiedOnlyWithoutSerialization) {
        for (bool serialized : {false, true}) {
                SCOPED_TRACE(serialized);
                with_manager(RUNTIME_SCOPE_SYSTEM, kTestRun, [&](Manager *m) {
                        vxtest::make_dirs("/run/vexmora/transient");
                        vxtest::write_file("/run/vexmora/transient/left.service", "[Unit]\n");
                        m->test_run = ManagerTestRunFlags(0);
                        std::string log;
                        if (serialized) {
                                char buf[] = "";
                                // Being given a stream at all is what sets this run apart from the
                                // fresh start. Its size is 1 because fmemopen may refuse a size of
                                // 0.
                                FILE *f = fmemopen(buf, 1, "r");
                                ASSERT_TRUE(f);
                                EXPECT_EQ(startup(m, &log, f), 0);
                                fclose(f);
                                EXPECT_EQ(log.find("Deserialization failed"), std::string::npos) << log;
                                // Start-up with a serialization counts as reloading while it runs.
                                // The counter has to be back at 0 afterwards, or the manager would
                                // go on believing that a reload is in progress.
                                EXPECT_EQ(m->n_reloading, 0);
                        } else
                                ASSERT_EQ(startup(m, &log), 0);
                        EXPECT_EQ(exists("/run/vexmora/transient/left.service"), serialized);
                });
        }
}

// Each row pairs the objective left by the previous run with the message it causes and the
// resulting count. Only a soft reboot raises the count, from 0 to 1; switching root is expected
// but not counted, and a plain reboot is reported and ignored.
TEST(ManagerStartup, PreviousObjective) {
        struct Row {
                ManagerObjective previous;
                const char *logged;
                unsigned soft_reboots;
        } rows[] = {
                {MANAGER_REBOOT, "Got unexpected previous objective 'reboot', ignoring.", 0},
                {MANAGER_SOFT_REBOOT, "Launching as effect of a 'soft-reboot' operation.", 1},
                {MANAGER_SWITCH_ROOT, "Launching as effect of a 'switch-root' operation.", 0},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.logged);
                with_manager(RUNTIME_SCOPE_SYSTEM, kTestRun, [&](Manager *m) {
                        // Start-up reads this value, so it is set between construction and the
                        // call.
                        m->previous_objective = row.previous;
                        std::string log;
                        ASSERT_EQ(startup(m, &log), 0);
                        EXPECT_LOGGED(log, row.logged);
                        EXPECT_EQ(m->soft_reboots_count, row.soft_reboots);
                });
        }
}

TEST(ManagerStartup, SoftRebootsReachGeneratorsOnlyWhenCounted) {
        with_manager(RUNTIME_SCOPE_SYSTEM, kTestRun, [](Manager *m) {
                OwnedStrv env;
                // Called directly, without start-up, to see the environment for chosen field
                // values alone.
                ASSERT_EQ(build_generator_environment(m, env.put()), 0);
                // A count of 0 is left out instead of being passed as 0, so a generator can tell
                // by the variable's presence that there was a soft reboot.
                EXPECT_FALSE(strv_find_startswith(env.get(), "VEXMORA_SOFT_REBOOTS_COUNT="));
                EXPECT_FALSE(strv_find_startswith(env.get(), "VEXMORA_FIRST_BOOT="));
                m->soft_reboots_count = 2;
                // An explicit 0 differs from the untouched value: it yields VEXMORA_FIRST_BOOT=0,
                // where the call above yielded no variable.
                m->first_boot = 0;
                ASSERT_EQ(build_generator_environment(m, env.put()), 0);
                EXPECT_TRUE(strv_contains(env.get(), "VEXMORA_SOFT_REBOOTS_COUNT=2"));
                EXPECT_TRUE(strv_contains(env.get(), "VEXMORA_FIRST_BOOT=0"));
        });
}

TEST(ManagerStartup, UnitsLoadStampFile) {
        with_manager(RUNTIME_SCOPE_SYSTEM, kTestRun, [](Manager *m) {
                // The parent directory of the stamp file is made up front, as the sandbox's /run
                // starts out private to this test.
                vxtest::make_dirs("/run/vexmora");
                ASSERT_EQ(startup(m), 0);
                struct stat st;
                ASSERT_EQ(stat("/run/vexmora/vexmora-units-load", &st), 0);
                // The mask drops the file type bits and keeps permissions together with the set-id
                // and sticky bits. The stamp is readable by everyone and writable by no one.
                EXPECT_EQ(st.st_mode & 07777, 0444u);
                // The stamp of the last reload start is the file's time.
                m->timestamps[MANAGER_TIMESTAMP_UNITS_LOAD].realtime = 1234567 * USEC_PER_SEC + 250000;
                manager_ready(m);
                ASSERT_EQ(stat("/run/vexmora/vexmora-units-load", &st), 0);
                // The timestamp is in microseconds. 1234567 * USEC_PER_SEC + 250000 splits into
                // 1234567 whole seconds and 250000 microseconds, which is 250000000 nanoseconds.
                EXPECT_EQ(st.st_mtim.tv_sec, 1234567);
                EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
                EXPECT_EQ(st.st_mode & 07777, 0444u);
        });
}

TEST(ManagerStartup, MkdirGeneratorAttemptsAllThree) {
        vxtest::run_in_private_tmp([] {
                // A regular file in the place of a directory. Creating /tmp/file/normal below it
                // must fail with ENOTDIR, even for root.
                vxtest::write_file("/tmp/file", "");
                LookupPaths lp = {};
                // With no generator paths set there is nothing to create, and the call reports
                // that as an error instead of succeeding silently.
                EXPECT_EQ(lookup_paths_mkdir_generator(&lp), -EINVAL);
                // The paths are heap copies because the structure is released with
                // lookup_paths_done at the end.
                lp.generator = strdup("/tmp/file/normal");
                lp.generator_early = strdup("/tmp/out/early");
                lp.generator_late = strdup("/tmp/out/late");
                // The failure of the first directory is returned, yet the early and late ones are
                // still created. Stopping at the first error would lose the output of two working
                // directories.
                EXPECT_EQ(lookup_paths_mkdir_generator(&lp), -ENOTDIR);
                EXPECT_TRUE(exists("/tmp/out/early"));
                EXPECT_TRUE(exists("/tmp/out/late"));
                // One file makes the late directory non-empty. Trimming then removes the empty
                // early directory but keeps this one with its content.
                vxtest::write_file("/tmp/out/late/kept", "");
                lookup_paths_trim_generator(&lp);
                EXPECT_FALSE(exists("/tmp/out/early"));
                EXPECT_TRUE(exists("/tmp/out/late/kept"));
                lookup_paths_done(&lp);
        });
}

// What the unit types are asked during start-up, in order: enumeration, descriptors, coldplug, catch-up.
std::vector<std::string> type_calls;

TEST(ManagerStartup, UnitTypeOperationsInOrder) {
        with_manager(RUNTIME_SCOPE_SYSTEM, kTestRun, [](Manager *m) {
                type_calls.clear();
                // The hooks are plain function pointers, so the lambdas can capture nothing. They
                // record into type_calls at namespace scope for that reason, and it is cleared
                // first.
                UnitVTable &t = services_type->table();
                t.enumerate_perpetual = [](Manager *) { type_calls.push_back("perpetual"); };
                // The two units come into being here, in the middle of start-up. The later
                // per-unit hooks then have something to run on.
                t.enumerate = [](Manager *mm) {
                        type_calls.push_back("enumerate");
                        vxtest::make_unit(mm, "a.service");
                        vxtest::make_unit(mm, "b.service");
                };
                t.distribute_fds = [](Unit *u, FDSet *fds) {
                        type_calls.push_back(std::string("fds ") + u->id);
                        // Takes one descriptor out of the set and closes it. The set holds a
                        // single descriptor, so it is empty after the first unit and the second is
                        // not asked.
                        safe_close(fdset_steal_first(fds));
                };
                t.coldplug = [](Unit *u) -> int {
                        type_calls.push_back(std::string("coldplug ") + u->id);
                        // One unit fails and the other succeeds. Start-up must log the failure, go
                        // on to b.service and still return 0.
                        return strcmp(u->id, "a.service") == 0 ? -EIO : 0;
                };
                t.catchup = [](Unit *u) { type_calls.push_back(std::string("catchup ") + u->id); };
                // A type the system cannot run is not enumerated.
                vxtest::ScriptedUnitType mounts{UNIT_MOUNT};
                mounts.table().supported = [] { return false; };

                Owned<FDSet, fdset_free> fds{fdset_new()};
                ASSERT_TRUE(fds);
                ASSERT_GE(fdset_put(fds.get(), open("/dev/null", O_RDONLY | O_CLOEXEC)), 0);
                std::string log;
                ASSERT_EQ(startup(m, &log, nullptr, fds.get()), 0);
                EXPECT_LOGGED(log, "We couldn't coldplug a.service, proceeding anyway: Input/output error");
                EXPECT_LOGGED(log, "Invoking unit coldplug() handlers");
                EXPECT_LOGGED(log, "Unit type .mount is not supported on this system.");
                EXPECT_TRUE(fdset_isempty(fds.get()));
                // A minimal test run skips the perpetual units; the descriptor set ran empty after one unit.
                ASSERT_EQ(type_calls.size(), 6u);
                // The six calls are one enumeration, one descriptor hand-out, two coldplugs and
                // two catch-ups. The units' order within a step is not fixed, so only the prefixes
                // are checked. All coldplugs have to come before the first catch-up.
                EXPECT_EQ(type_calls[0], "enumerate");
                EXPECT_TRUE(type_calls[1].starts_with("fds "));
                EXPECT_TRUE(type_calls[2].starts_with("coldplug "));
                EXPECT_TRUE(type_calls[3].starts_with("coldplug "));
                EXPECT_TRUE(type_calls[4].starts_with("catchup "));
                EXPECT_TRUE(type_calls[5].starts_with("catchup "));
                // Coldplug runs once per unit.
                manager_coldplug(m);
                // No new entries, not even for a.service, whose first coldplug returned an error:
                // a failed attempt is not repeated.
                EXPECT_EQ(type_calls.size(), 6u);
        });
}

constexpr const char *token = "LoaderSystemToken-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";

TEST(EfiLockDown, TokenEndsUpPrivateAndMutable) {
        vxtest::on_efi_machine([] {
                std::string path = std::string(EFIVARFS_PATH) + token;
                // The variable does not exist yet. That is a normal case and must not cause a
                // message.
                std::string log = capture_log(lock_down_efi_variables);
                EXPECT_EQ(log, "");
                vxtest::put_efi_variable(token, "secret");
                // Done before the immutable flag is set, because the kernel refuses a mode change
                // on an immutable file. The wide mode gives the call under test something to
                // narrow.
                ASSERT_EQ(chmod(path.c_str(), 0644), 0);
                {
                        // The inner scope closes this descriptor before the call under test opens
                        // the file itself.
                        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                        ASSERT_TRUE(fd);
                        unsigned flags = FS_IMMUTABLE_FL;
                        if (ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) < 0)
                                GTEST_SKIP() << "tmpfs takes no immutable flag here: " << strerror(errno);
                }
                log = capture_log(lock_down_efi_variables);
                EXPECT_EQ(log.find("LoaderSystemToken"), std::string::npos) << log;
                struct stat st;
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                // Reaching 0600 means that the immutable flag was cleared before the mode was
                // changed, since the reverse order would fail.
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                unsigned flags = 0;
                ASSERT_EQ(ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
                // The flag must also stay off afterwards, so that the variable can still be
                // updated or removed.
                EXPECT_EQ(flags & FS_IMMUTABLE_FL, 0u);
        });
}

// Holds the id of the timer for each call of the hook, so its size counts the changes reported. It
// sits at namespace scope because the hook cannot capture.
std::vector<std::string> zone_changes;

// The watch outside a test run, on the sandbox's own /etc: the file appearing and being replaced by a new
// link are changes; an event that leaves the modification time alone is none.
TEST(TimezoneWatch, LocaltimeAppearsAndIsReplaced) {
        with_manager(RUNTIME_SCOPE_SYSTEM, kTestRun, [](Manager *m) {
                zone_changes.clear();
                timers_type->table().timezone_change = [](Unit *u) { zone_changes.push_back(u->id); };
                vxtest::make_unit(m, "t.timer");
                // An empty /etc guarantees that localtime is missing at first, whatever the
                // machine has, which forces the watch onto the directory.
                vxtest::mount_tmpfs("/etc");
                m->test_run = ManagerTestRunFlags(0);
                // A missing file that was not known before is no change.
                EXPECT_FALSE(manager_read_timezone_stat(m));
                std::string log = capture_log([&] { ASSERT_EQ(manager_setup_timezone_change(m), 0); });
                EXPECT_LOGGED(log, "/etc/localtime doesn't exist yet, watching /etc instead.");
                vx_event_source *first = m->timezone_change_source;
                ASSERT_TRUE(first);
                int64_t prio = 0;
                ASSERT_EQ(vx_event_source_get_priority(first, &prio), 0);
                EXPECT_EQ(prio, -1);

                ASSERT_EQ(symlink("/usr/share/zoneinfo/UTC", "/etc/localtime"), 0);
                capture_log([&] { vxtest::run_event_until(m->event_loop, [] { return zone_changes.size() == 1; }); });
                EXPECT_EQ(zone_changes, std::vector<std::string>{"t.timer"});
                // The source was replaced while the event was handled: the first one was set up
                // for a missing file, and now that the link exists the watch is built anew.
                EXPECT_NE(m->timezone_change_source, first);

                // Same modification time: no change.
                EXPECT_FALSE(manager_read_timezone_stat(m));

                // A fixed time far from the present, so the new link's modification time differs
                // from the old one's even if both are created within one clock tick.
                struct timespec later[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
                ASSERT_EQ(symlink("/usr/share/zoneinfo/Etc/UTC", "/etc/localtime.new"), 0);
                // AT_SYMLINK_NOFOLLOW stamps the link itself. Without it the call would go to the
                // zone file the link points to.
                ASSERT_EQ(utimensat(AT_FDCWD, "/etc/localtime.new", later, AT_SYMLINK_NOFOLLOW), 0);
                // The link is created and stamped under another name, then renamed over the old
                // one. The name localtime thus never disappears and never shows the new link with
                // its original time.
                ASSERT_EQ(rename("/etc/localtime.new", "/etc/localtime"), 0);
                // This second change can only be seen through the watch that was set up after the
                // first.
                capture_log([&] { vxtest::run_event_until(m->event_loop, [] { return zone_changes.size() == 2; }); });
                EXPECT_EQ(zone_changes.size(), 2u);
                m->test_run = kTestRun;
        });
}

} // namespace
