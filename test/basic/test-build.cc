// The feature list, the version banner, the build-tree probe and finding helper programs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "build.h"
#include "files.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "terminal-util.h"

namespace {

using vxtest::run_in_child;
using vxtest::TempDir;

TEST(Features, Words) {
        std::istringstream in(vexmora_features);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
                words.push_back(w);
        ASSERT_FALSE(words.empty());
        for (const auto &w : words) {
                EXPECT_TRUE(w[0] == '+' || w[0] == '-') << w;
                EXPECT_GT(w.size(), 1u) << w;
        }
        EXPECT_EQ(words.front(), "+PAM");
        EXPECT_EQ(words.back(), "+LIBARCHIVE");
        // Single blanks only, no stray whitespace at either end.
        EXPECT_EQ(std::string(vexmora_features).find("  "), std::string::npos);
        EXPECT_NE(vexmora_features[0], ' ');
        EXPECT_NE(vexmora_features[strlen(vexmora_features) - 1], ' ');
        // The exported symbol is the plain C name.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, "vexmora_features"), (void *) vexmora_features);
}

// What version() prints with $VEXMORA_COLORS set to colors.
std::string version_output(const char *colors) {
        TempDir t("version");
        const std::string out = t / "out";
        run_in_child([&] {
                setenv("VEXMORA_COLORS", colors, 1);
                unsetenv("NO_COLOR");
                reset_terminal_feature_caches();
                int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
                EXPECT_EQ(version(), 0);
                fflush(stdout);
        });
        return vxtest::read_file(out);
}

TEST(Version, Plain) {
        std::string want = std::string("vexmora ") + std::to_string(PROJECT_VERSION) + " (" PROJECT_VERSION_FULL ")\n" +
                           vexmora_features + "\n";
        EXPECT_EQ(version_output("0"), want);
}

TEST(Version, Colored) {
        std::string o = version_output("16");
        std::string head = std::string("\033[0;1;39mvexmora ") + std::to_string(PROJECT_VERSION) + "\033[0m (" +
                           PROJECT_VERSION_FULL ")\n";
        ASSERT_EQ(o.substr(0, head.size()), head);
        std::string features = o.substr(head.size());
        EXPECT_TRUE(features.starts_with("\033[0;1;32m+\033[0;32mPAM\033[0m \033[0;1;32m+\033[0;32mAUDIT\033[0m "));
        EXPECT_NE(features.find(" \033[0;1;31m-\033[0;31mAPPARMOR\033[0m "), std::string::npos);
        EXPECT_TRUE(features.ends_with("\033[0;1;32m+\033[0;32mLIBARCHIVE\033[0m\n"));
        // Stripped of its colors it is the plain list.
        std::string plain;
        for (size_t i = 0; i < features.size(); i++) {
                if (features[i] == '\033') {
                        i = features.find('m', i);
                        continue;
                }
                plain += features[i];
        }
        EXPECT_EQ(plain, std::string(vexmora_features) + "\n");
}

// The directory libvexmora-shared was loaded from: the test programs' build run path.
std::string library_dir() {
        Dl_info info;
        if (!dladdr((void *) version, &info) || !info.dli_fname)
                throw std::runtime_error("dladdr");
        return std::filesystem::path(info.dli_fname).parent_path();
}

TEST(BuildExecDir, InstalledStyleRunPath) {
        // This test program carries an absolute run path, as an installed program would carry none.
        vxtest::Poisoned<char *> d;
        EXPECT_EQ(get_build_exec_dir(d.put()), -ENOEXEC);
        EXPECT_EQ(get_build_exec_dir(d.put()), -ENOEXEC);
        EXPECT_TRUE(d.untouched());
        EXPECT_EQ(find_build_dir_binary("vexmora-foo", d.put()), -ENOEXEC);
        EXPECT_TRUE(d.untouched());
}

// Run by BuildExecDir.OriginRunPath, inside a copy of this program whose run path was rewritten to start with
// "$ORIGIN/".
TEST(BuildExecDirProbe, OriginRunPathChild) {
        const char *want = getenv("VX_EXPECT_BUILD_EXEC_DIR");
        if (!want)
                GTEST_SKIP() << "run by BuildExecDir.OriginRunPath";
        char *d = nullptr;
        ASSERT_EQ(get_build_exec_dir(&d), 0);
        EXPECT_STREQ(d, want);
        free(d);
        ASSERT_EQ(find_build_dir_binary("vexmora-foo", &d), 0);
        EXPECT_EQ(std::string(d), std::string(want) + "/vexmora-foo");
        free(d);
}

TEST(BuildExecDir, OriginRunPath) {
        TempDir t("build-dir");
        const std::string copy = t / "test-build";

        std::string bin = vxtest::read_file("/proc/self/exe");
        ASSERT_FALSE(bin.empty());

        // Rewrite the run path in place, padded with NULs so no offset moves. It may follow other entries (the
        // compiler's runtime directory in a clang sanitizer build).
        const std::string lib = library_dir();
        const std::string repl = "$ORIGIN/x";
        ASSERT_LE(repl.size(), lib.size());
        size_t n = 0;
        for (char before : {'\0', ':'}) {
                const std::string needle = std::string(1, before) + lib + std::string(1, '\0');
                for (size_t at = bin.find(needle); at != std::string::npos; at = bin.find(needle, at + 1), n++) {
                        std::string r = repl + std::string(lib.size() - repl.size(), '\0');
                        bin.replace(at + 1, lib.size(), r);
                }
        }
        ASSERT_GT(n, 0u) << "run path " << lib << " not found";
        vxtest::write_file(copy, bin, 0755);

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
                dup2(null, STDOUT_FILENO);
                setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
                setenv("VX_EXPECT_BUILD_EXEC_DIR", t.path().c_str(), 1);
                execl(copy.c_str(), copy.c_str(), "--gtest_filter=BuildExecDirProbe.OriginRunPathChild",
                      (char *) nullptr);
                _exit(127);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FindEnvironmentBinary, VariableName) {
        vxtest::run_in_child([&] {
                vxtest::Poisoned<const char *> missing;
                unsetenv("VEXMORA_FOO_BAR_PATH");
                EXPECT_EQ(find_environment_binary("vexmora-foo-bar", missing.put()), -ENXIO);
                EXPECT_TRUE(missing.untouched());

                const char *v = nullptr;

                setenv("VEXMORA_FOO_BAR_PATH", "/opt/foo", 1);
                ASSERT_EQ(find_environment_binary("vexmora-foo-bar", &v), 0);
                EXPECT_STREQ(v, "/opt/foo");
                EXPECT_EQ(v, getenv("VEXMORA_FOO_BAR_PATH")); // not copied
                ASSERT_EQ(find_environment_binary("VEXMORA_foo-BAR", &v), 0);
        });
}

struct CalloutTest : testing::Test {
        TempDir t{"callout"};
        std::string helper = t / "vexmora-helper", other = t / "other";

        void SetUp() override {
                vxtest::write_file(helper, "#!/bin/sh\nexit 7\n", 0755);
                vxtest::write_file(other, "#!/bin/sh\nexit 9\n", 0755);
        }

        // Runs body in a child that starts without the override, which tests set there.
        void in_child(const std::function<void()> &body, vxtest::Location where = vxtest::Location::current()) {
                vxtest::run_in_child(
                        [&] {
                                unsetenv("VEXMORA_HELPER_PATH");
                                body();
                        },
                        std::chrono::seconds(120), where);
        }

        // The exit status of a child that calls invoke_callout_binary(path); 100 + -r when it returns.
        int invoke(const std::string &path) {
                pid_t pid = fork();
                if (pid == 0) {
                        char *argv[] = {(char *) path.c_str(), nullptr};
                        int r = invoke_callout_binary(path.c_str(), argv);
                        vxtest::exit_child(100 + -r);
                }
                int status;
                waitpid(pid, &status, 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }

        static ino_t inode(int fd) {
                struct stat st;
                return fstat(fd, &st) < 0 ? 0 : st.st_ino;
        }
        static ino_t inode(const std::string &p) {
                struct stat st;
                return stat(p.c_str(), &st) < 0 ? 0 : st.st_ino;
        }
};

TEST_F(CalloutTest, PathItself) {
        in_child([&] {
                EXPECT_EQ(invoke(helper), 7);
                int fd = pin_callout_binary(helper.c_str());
                ASSERT_GE(fd, 3);
                EXPECT_EQ(inode(fd), inode(helper));
                EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
                EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
                close(fd);
        });
}

TEST_F(CalloutTest, OverrideWins) {
        in_child([&] {
                setenv("VEXMORA_HELPER_PATH", other.c_str(), 1);
                EXPECT_EQ(invoke(helper), 9);
                int fd = pin_callout_binary(helper.c_str());
                ASSERT_GE(fd, 0);
                EXPECT_EQ(inode(fd), inode(other));
                close(fd);

                // A set override is the only candidate: its failure is returned, path is not tried.
                setenv("VEXMORA_HELPER_PATH", (t / "missing").c_str(), 1);
                EXPECT_EQ(invoke(helper), 100 + ENOENT);
                EXPECT_EQ(pin_callout_binary(helper.c_str()), -ENOENT);
        });
}

TEST_F(CalloutTest, Errors) {
        in_child([&] {
                EXPECT_EQ(pin_callout_binary((t.path() + "/").c_str()), -EISDIR);
                EXPECT_EQ(invoke(t.path() + "/"), 100 + EISDIR);
                EXPECT_EQ(pin_callout_binary((t / "missing").c_str()), -ENOENT);
                EXPECT_EQ(invoke(t / "missing"), 100 + ENOENT);
                EXPECT_EQ(pin_callout_binary(""), -EINVAL);
        });
}

using CalloutTestDeathTest = CalloutTest;
TEST_F(CalloutTestDeathTest, NullPath) {
        EXPECT_DEATH(pin_callout_binary(nullptr), "Assertion 'path' failed");
}

} // namespace
