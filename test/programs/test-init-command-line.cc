// The main program's arguments, beside the kernel's words PID 1 is handed, and its share of the kernel
// command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command-line.h"
#include "log-capture.h"
#include "sandbox.h"

namespace {

int parse(std::vector<std::string> words, init::Arguments *a) {
        words.insert(words.begin(), "vexmora-init");
        std::vector<char *> argv;
        for (std::string &w : words)
                argv.push_back(w.data());
        argv.push_back(nullptr);
        return init::parse_argv(static_cast<int>(words.size()), argv.data(), a);
}

TEST(InitCommandLine, OwnOptionsAmongTheKernelsWords) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 3);
        const std::string deserialize = "--deserialize=" + std::to_string(fd);

        init::Arguments a;
        ASSERT_EQ(parse({"splash", "--unknown", deserialize, "ro", "--switched-root"}, &a), 0);
        EXPECT_EQ(a.scope, RUNTIME_SCOPE_SYSTEM);
        EXPECT_EQ(a.deserialize_fd, fd);
        EXPECT_TRUE(a.switched_root);

        ASSERT_EQ(parse({"--user"}, &a), 0);
        EXPECT_EQ(a.scope, RUNTIME_SCOPE_USER);
        EXPECT_EQ(a.deserialize_fd, -EBADF);
        EXPECT_FALSE(a.switched_root);
        ASSERT_EQ(parse({"--user", "--system"}, &a), 0);
        EXPECT_EQ(a.scope, RUNTIME_SCOPE_SYSTEM);

        // A state that cannot be read is no state to start from: the arguments are refused as a whole.
        struct Row {
                std::string word;
                int r;
        } bad[] = {{"--deserialize=2", -EINVAL}, {"--deserialize=x", -EINVAL}, {"--deserialize=-5", -EINVAL}};
        for (const Row &row : bad) {
                SCOPED_TRACE(row.word);
                init::Arguments untouched{.scope = RUNTIME_SCOPE_USER, .deserialize_fd = 99, .switched_root = true};
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(parse({row.word}, &untouched), row.r); });
                EXPECT_LOGGED(log, "Invalid serialization fd");
                EXPECT_EQ(untouched.deserialize_fd, 99);
        }
        close(fd);
        init::Arguments closed;
        EXPECT_EQ(parse({deserialize}, &closed), -EBADF);
        EXPECT_EQ(closed.deserialize_fd, -EBADF);
}

TEST(InitCommandLine, ShowStatusFromTheKernelCommandLine) {
        struct Row {
                const char *cmdline;
                ShowStatus expected;
                const char *logged;
        } rows[] = {
                {"quiet vexmora.show_status", SHOW_STATUS_YES, nullptr},
                {"vexmora.show_status=error", SHOW_STATUS_ERROR, nullptr},
                {"vexmora.show-status=no", SHOW_STATUS_NO, nullptr},
                {"vexmora.show_status=no vexmora.show_status=auto", SHOW_STATUS_AUTO, nullptr},
                // Only the manager itself shows status temporarily.
                {"vexmora.show_status=temporary", SHOW_STATUS_ERROR,
                 "Failed to parse show status switch temporary, ignoring."},
                // Outside the initrd its words are not ours.
                {"rd.vexmora.show_status=no", SHOW_STATUS_ERROR, nullptr},
                {"vexmora.show_statuses=no", SHOW_STATUS_ERROR, nullptr},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.cmdline);
                vxtest::run_in_child([&] {
                        setenv("VEXMORA_PROC_CMDLINE", row.cmdline, 1);
                        ShowStatus s = SHOW_STATUS_ERROR;
                        std::string log =
                                vxtest::capture_log([&] { EXPECT_EQ(init::parse_kernel_command_line(&s), 0); });
                        EXPECT_EQ(s, row.expected);
                        if (row.logged) {
                                EXPECT_LOGGED(log, row.logged);
                        }
                });
        }
}

} // namespace
