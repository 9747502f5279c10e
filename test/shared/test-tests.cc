// The self-test helpers: environment answers decided in forked children, the settings file beside the
// program, namespace and memory probes, and the cgroup of one's own through a scripted service manager.
#include <gtest/gtest.h>

#include <errno.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "bus-client.h"
#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "log-capture.h"
#include "log.h"
#include "manager-peer.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"
#include "tests.h"

using namespace vxtest;

namespace {

const char *const CI_VARIABLES[] = {
        "CITYPE",          "TRAVIS",          "SEMAPHORE", "GITHUB_ACTIONS",       "AUTOPKGTEST_ARTIFACTS",
        "AUTOPKGTEST_TMP", "SALSA_CI_IMAGES", "CI",        "CONTINOUS_INTEGRATION"};

std::string str(const char *s) {
        return s ? s : "(null)";
}

// The directory the running test program lies in.
std::string program_dir() {
        std::string exe = read_link("/proc/self/exe");
        return exe.substr(0, exe.rfind('/'));
}

// Makes stderr count as connected to the log stream.
void pretend_stderr_is_journal() {
        struct stat st;
        ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
        std::string v = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        ASSERT_EQ(setenv("JOURNAL_STREAM", v.c_str(), 1), 0);
}

// The cgroup2 line of /proc/self/cgroup.
std::string own_cgroup() {
        std::string s = read_file("/proc/self/cgroup");
        size_t at = s.starts_with("0::") ? 0 : s.find("\n0::");
        if (at == std::string::npos)
                return "(none) " + s;
        at += at == 0 ? 3 : 4;
        return s.substr(at, s.find('\n', at) - at);
}

} // namespace

TEST(Tests, CiEnvironment) {
        struct {
                std::vector<std::pair<const char *, const char *>> env;
                const char *expected;
        } const cases[] = {
                {{}, nullptr},
                {{{"CITYPE", "buildbot"}, {"TRAVIS", "1"}}, "buildbot"},
                {{{"CITYPE", ""}, {"CI", "false"}}, nullptr},
                {{{"CITYPE", ""}, {"TRAVIS", "yes"}}, "travis"},
                {{{"TRAVIS", "no"}, {"SEMAPHORE", "true"}}, "semaphore"},
                {{{"GITHUB_ACTIONS", "1"}}, "github-actions"},
                {{{"AUTOPKGTEST_TMP", ""}}, "autopkgtest"},
                {{{"SALSA_CI_IMAGES", "x"}, {"CI", "1"}}, "salsa-ci"},
                {{{"CI", "yes"}}, "unknown"},
                {{{"CONTINOUS_INTEGRATION", "yes"}}, "unknown"},
                // A false CI ends the search; an unparsable one does not.
                {{{"CI", "0"}, {"CONTINOUS_INTEGRATION", "yes"}}, nullptr},
                {{{"CI", "perhaps"}, {"CONTINOUS_INTEGRATION", "yes"}}, "unknown"},
                {{{"CONTINUOUS_INTEGRATION", "yes"}}, nullptr}, // only the misspelt name is read
        };
        for (const auto &c : cases) {
                std::string what;
                for (auto &[k, v] : c.env)
                        what += std::string(k) + "=" + v + " ";
                SCOPED_TRACE(what);
                run_in_child([&] {
                        for (const char *v : CI_VARIABLES)
                                ASSERT_EQ(unsetenv(v), 0);
                        for (auto &[k, v] : c.env)
                                ASSERT_EQ(setenv(k, v, 1), 0);
                        EXPECT_EQ(str(ci_environment()), str(c.expected));
                        // Decided once: later changes of the environment do not count.
                        ASSERT_EQ(setenv("CITYPE", "changed", 1), 0);
                        EXPECT_EQ(str(ci_environment()), str(c.expected));
                });
        }
}

TEST(Tests, SlowTests) {
        run_in_child([] {
                ASSERT_EQ(unsetenv("VEXMORA_SLOW_TESTS"), 0);
                bool b = true;
                std::string log = capture_log([&] { b = slow_tests_enabled(); });
                EXPECT_FALSE(b);
                EXPECT_EQ(log.find("Cannot parse"), std::string::npos) << log;

                ASSERT_EQ(setenv("VEXMORA_SLOW_TESTS", "often", 1), 0);
                log = capture_log([&] { b = slow_tests_enabled(); });
                EXPECT_FALSE(b);
                EXPECT_LOGGED(log, "Cannot parse $VEXMORA_SLOW_TESTS, ignoring.");

                ASSERT_EQ(setenv("VEXMORA_SLOW_TESTS", "yes", 1), 0);
                EXPECT_TRUE(slow_tests_enabled());
        });
}

// The settings file beside the program fills in what the environment lacks and never overrides it.
TEST(Tests, RuntestEnvFile) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                std::string dir = program_dir();
                ASSERT_NO_FATAL_FAILURE(mount_tmpfs(dir));
                make_dirs("/tmp/preset");
                make_dirs("/tmp/from-file");
                make_dirs("/tmp/catalog");
                write_file(dir + "/vexmora-runtest.env",
                           "VEXMORA_TEST_DATA=/tmp/from-file\nVEXMORA_CATALOG_DIR=/tmp/catalog\n");
                ASSERT_EQ(setenv("VEXMORA_TEST_DATA", "/tmp/preset", 1), 0);
                ASSERT_EQ(unsetenv("VEXMORA_CATALOG_DIR"), 0);

                char *p = nullptr;
                ASSERT_EQ(get_testdata_dir("units/a.service", &p), 0);
                EXPECT_STREQ(p, "/tmp/preset/units/a.service");
                free(p);
                EXPECT_STREQ(getenv("VEXMORA_TEST_DATA"), "/tmp/preset");
                EXPECT_STREQ(get_catalog_dir(), "/tmp/catalog");
        }));

        // No file: the environment stays as it is, and the installed directory is not there.
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(mount_tmpfs(program_dir()));
                ASSERT_EQ(unsetenv("VEXMORA_TEST_DATA"), 0);
                ASSERT_EQ(setenv("VEXMORA_CATALOG_DIR", "/tmp/no-catalog", 1), 0);
                char *p = nullptr;
                std::string log = capture_log([&] { EXPECT_EQ(get_testdata_dir("x", &p), -ENOENT); });
                EXPECT_EQ(p, nullptr);
                EXPECT_LOGGED(log, "ERROR: $VEXMORA_TEST_DATA directory [/usr/lib/vexmora/tests/testdata] not "
                                   "accessible: No such file or directory");
                EXPECT_EQ(getenv("VEXMORA_TEST_DATA"), nullptr);
                EXPECT_EXIT(get_catalog_dir(), testing::ExitedWithCode(1),
                            "ERROR: \\$VEXMORA_CATALOG_DIR directory \\[/tmp/no-catalog\\] does not exist");
        }));
}

TEST(Tests, FilesAndProbes) {
        run_in_private_tmp([] {
                char pattern[] = "/tmp/test-tests-XXXXXX";
                ASSERT_EQ(write_tmpfile(pattern, "hello\n"), 0);
                EXPECT_NE(std::string(pattern), "/tmp/test-tests-XXXXXX");
                EXPECT_EQ(read_file(pattern), "hello\n");
                EXPECT_EQ(mode_of(pattern) & 07777, 0600u);
                char missing[] = "/tmp/no-such-dir/f-XXXXXX";
                EXPECT_EQ(write_tmpfile(missing, "x"), -ENOENT);

                char *runtime = setup_fake_runtime_dir();
                ASSERT_NE(runtime, nullptr);
                EXPECT_TRUE(std::string(runtime).starts_with("/tmp/fake-xdg-runtime-"));
                EXPECT_STREQ(getenv("XDG_RUNTIME_DIR"), runtime);
                EXPECT_EQ(mode_of(runtime) & 07777, 0700u);
                EXPECT_TRUE(S_ISDIR(lstat_of(runtime).st_mode));
                free(runtime);

                EXPECT_TRUE(can_memlock()); // root may lock memory
        });
}

TEST(Tests, HaveNamespaces) {
        EXPECT_TRUE(have_namespaces());
        run_in_child([] {
                ASSERT_EQ(install_seccomp_faults({{SYS_unshare, EPERM}}), 0);
                EXPECT_FALSE(have_namespaces());
        });
}

// A scope from the (scripted) service manager, and the process in a fresh cgroup below it.
TEST(Tests, EnterCgroupSubrootThroughTheManager) {
        if (!DbusBroker::available() || !manager_peer_available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon or python3-dbus is not installed";
        run_in_cgroup_sandbox([] {
                TempDir dir{"test-tests-bus"};
                DbusBroker broker{dir.path()};
                ManagerPeer peer{ManagerPeer::Mode::Bus, broker.address()};
                ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", broker.address().c_str(), 1), 0);
                ASSERT_EQ(unsetenv("JOURNAL_STREAM"), 0);

                char *cg = nullptr;
                std::string log = capture_log([&] { ASSERT_EQ(enter_cgroup_subroot(&cg), 0); });
                ASSERT_NE(cg, nullptr);
                std::string path = cg;
                free(cg);
                EXPECT_EQ(log.find("Couldn't allocate a scope unit"), std::string::npos) << log;

                // "/<program>-<64 bits>.scope/<64 bits>", and we are in it.
                std::string prog = program_invocation_short_name;
                ASSERT_TRUE(path.starts_with("/" + prog + "-")) << path;
                size_t slash = path.find('/', 1);
                ASSERT_NE(slash, std::string::npos) << path;
                std::string scope = path.substr(1, slash - 1);
                EXPECT_TRUE(scope.ends_with(".scope")) << scope;
                EXPECT_GT(path.size(), slash + 1);
                EXPECT_EQ(own_cgroup(), path);

                OwnedBus bus = connect_to(broker);
                std::vector<std::string> calls = ManagerPeer::calls(bus.get());
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0],
                          "StartTransientUnit " + scope + " fail Delegate=True CollectMode=inactive-or-failed aux=0");
        });
}

TEST(Tests, EnterCgroupWithoutTheManager) {
        // Already in a delegated cgroup and logging to the log stream: no bus is asked (none is reachable).
        run_in_cgroup_sandbox([] {
                ASSERT_EQ(setxattr("/sys/fs/cgroup", "trusted.delegate", "1", 1, 0), 0) << strerror(errno);
                ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/no-bus-here", 1), 0);
                char *cg = nullptr;
                std::string log = capture_log([&] {
                        pretend_stderr_is_journal();
                        EXPECT_EQ(enter_cgroup_root(&cg), 0);
                });
                EXPECT_STREQ(cg, "/");
                free(cg);
                EXPECT_LOGGED(log, "Already running as a unit with delegated cgroup, not allocating a cgroup subroot.");
                EXPECT_EQ(log.find("system bus"), std::string::npos) << log;
                EXPECT_EQ(own_cgroup(), "/");
        });

        // An attribute that cannot be read proves no delegation: the manager is asked (and is not there).
        run_in_cgroup_sandbox([] {
                ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/no-bus-here", 1), 0);
                ASSERT_EQ(setxattr("/sys/fs/cgroup", "trusted.delegate", "1", 1, 0), 0) << strerror(errno);
                // Reading the attribute fails; the own path is still known.
                ASSERT_EQ(install_seccomp_faults({{SYS_getxattr, EIO}, {SYS_lgetxattr, EIO}, {SYS_fgetxattr, EIO}}), 0);
                char *cg = nullptr;
                std::string log = capture_log([&] {
                        pretend_stderr_is_journal();
                        (void) enter_cgroup_root(&cg);
                });
                free(cg);
                EXPECT_EQ(log.find("Already running as a unit"), std::string::npos) << log;
                EXPECT_LOGGED(log, "Failed to connect to system bus");
                EXPECT_LOGGED(log, "Couldn't allocate a scope unit for this test, proceeding without.");
        });
}
