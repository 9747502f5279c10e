// Switching core dumps off system-wide: the guest's own core pattern, what a crashing process leaves
// behind, and the pattern left alone inside a container.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "coredump-util.h"
#include "files.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

constexpr const char *core_pattern = "/proc/sys/kernel/core_pattern";

void set_core_pattern(const std::string &value) {
        int fd = open(core_pattern, O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, value.data(), value.size()), static_cast<ssize_t>(value.size()));
        close(fd);
}

// Whether a shell that kills itself with SIGSEGV in dir leaves a core file there. The shell is the guest's
// static busybox, so that no sanitizer runtime takes the signal.
bool crash_leaves_core(const std::string &dir) {
        pid_t pid = fork();
        if (pid == 0) {
                struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
                if (chdir(dir.c_str()) < 0 || setrlimit(RLIMIT_CORE, &unlimited) < 0)
                        _exit(EXIT_FAILURE);
                execl("/bin/busybox", "sh", "-c", "kill -SEGV $$", nullptr);
                _exit(EXIT_FAILURE);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
        return !vxtest::entries(dir).empty();
}

TEST(DisableCoredumps, PipesEveryCoreToNothing) {
        set_core_pattern("core");
        {
                vxtest::TempDir dir("vx-core");
                EXPECT_TRUE(crash_leaves_core(dir.path()));
        }

        // A PID namespace counts as a container, whose core pattern would be the host's.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                disable_coredumps();
                EXPECT_EQ(vxtest::read_file(core_pattern), "core\n");
        });

        disable_coredumps();
        EXPECT_EQ(vxtest::read_file(core_pattern), "|/bin/false\n");
        {
                vxtest::TempDir dir("vx-core");
                EXPECT_FALSE(crash_leaves_core(dir.path()));
        }
        set_core_pattern("core");
}

} // namespace
