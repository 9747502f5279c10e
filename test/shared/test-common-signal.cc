// The control signal: commands queued to ourselves through a real signalfd-backed loop, and senders the
// handler must not obey.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common-signal.h"
#include "event-run.h"
#include "log.h"
#include "owned.h"
#include "sandbox.h"
#include "vexmora/vx-event.h"

namespace {

struct Handled {
        unsigned count = 0;
        ControlSignalHooks hooks = {};
};

int counting_handler(vx_event_source *s, const struct signalfd_siginfo *si, void *userdata) {
        auto *h = static_cast<Handled *>(userdata);
        int r = sigrtmin18_handler(s, si, h->hooks.trim_callback ? &h->hooks : nullptr);
        h->count++;
        return r;
}

int trim_hook(vx_event_source *, void *userdata) {
        ++*static_cast<int *>(userdata);
        return 0;
}

// Queues value (or sends the plain signal for -1) to ourselves and runs the loop until it was handled.
void deliver(vx_event *e, Handled &h, int value) {
        unsigned before = h.count;
        if (value < 0)
                ASSERT_EQ(kill(getpid(), SIGRTMIN + 18), 0);
        else
                ASSERT_EQ(sigqueue(getpid(), SIGRTMIN + 18, sigval{.sival_int = value}), 0);
        vxtest::run_event_until(e, [&] { return h.count > before; });
}

TEST(CommonSignal, Commands) {
        vxtest::run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Handled h;
                ASSERT_EQ(vx_event_add_signal(e.get(), nullptr, (SIGRTMIN + 18) | VX_EVENT_SIGNAL_BLOCK,
                                              counting_handler, &h),
                          0);

                log_set_max_level(LOG_INFO);
                deliver(e.get(), h, 0x107);
                EXPECT_EQ(log_get_max_level(), LOG_DEBUG);
                deliver(e.get(), h, 0x103);
                EXPECT_EQ(log_get_max_level(), LOG_ERR);

                // Without a value, or with one that means nothing: ignored.
                deliver(e.get(), h, -1);
                deliver(e.get(), h, 0x108);
                deliver(e.get(), h, 0x1ff);
                EXPECT_EQ(log_get_max_level(), LOG_ERR);

                deliver(e.get(), h, 0x203);
                EXPECT_EQ(log_get_target(), LOG_TARGET_NULL);
                deliver(e.get(), h, 0x200);
                EXPECT_EQ(log_get_target(), LOG_TARGET_CONSOLE);

                // Trimming goes to the hook when there is one, else to the allocator.
                deliver(e.get(), h, 0x300);
                int trimmed = 0;
                h.hooks = ControlSignalHooks{.trim_callback = trim_hook, .trim_userdata = &trimmed};
                deliver(e.get(), h, 0x300);
                EXPECT_EQ(trimmed, 1);
                deliver(e.get(), h, 0x301);
                EXPECT_EQ(h.count, 10u);
        });
}

TEST(CommonSignal, ForeignUsersAreIgnored) {
        if (geteuid() != 0)
                GTEST_SKIP() << "switching users needs root";
        vxtest::run_in_child([] {
                // Our saved UID lets that user signal us; the kernel does not stop it, the handler must.
                ASSERT_EQ(setresuid(0, 0, 65534), 0);
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                Handled h;
                ASSERT_EQ(vx_event_add_signal(e.get(), nullptr, (SIGRTMIN + 18) | VX_EVENT_SIGNAL_BLOCK,
                                              counting_handler, &h),
                          0);
                log_set_max_level(LOG_INFO);

                pid_t target = getpid();
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        if (setresgid(65534, 65534, 65534) < 0 || setresuid(65534, 65534, 65534) < 0)
                                vxtest::exit_child(1);
                        vxtest::exit_child(sigqueue(target, SIGRTMIN + 18, sigval{.sival_int = 0x107}) < 0 ? 2 : 0);
                }
                int status;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                vxtest::run_event_until(e.get(), [&] { return h.count > 0; });
                EXPECT_EQ(log_get_max_level(), LOG_INFO);

                // Root itself is obeyed.
                deliver(e.get(), h, 0x107);
                EXPECT_EQ(log_get_max_level(), LOG_DEBUG);
        });
}

} // namespace
