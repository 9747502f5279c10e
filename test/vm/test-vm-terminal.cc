// Virtual consoles, which only a whole machine has: switching, deallocating, clearing, restoring and
// resetting them.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fd-util.h"
#include "sandbox.h"
#include "terminal-util.h"

namespace {

struct vt_stat vt_state() {
        OwnedFd tty0(open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(tty0) << strerror(errno);
        struct vt_stat st = {};
        EXPECT_EQ(ioctl(tty0.get(), VT_GETSTATE, &st), 0) << strerror(errno);
        return st;
}

// A console's screen-memory device exists while the console is allocated.
bool vt_allocated(unsigned n) {
        return access(("/sys/class/vc/vcs" + std::to_string(n)).c_str(), F_OK) == 0;
}

// Switches and waits until the switch happened.
void switch_to(int vt) {
        ASSERT_EQ(chvt(vt), 0);
        OwnedFd tty0(open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_EQ(ioctl(tty0.get(), VT_WAITACTIVE, vt <= 0 ? 1 : vt), 0) << strerror(errno);
}

TEST(Chvt, SwitchesAndFallsBackToTheFirstConsole) {
        ASSERT_NO_FATAL_FAILURE(switch_to(2));
        EXPECT_EQ(vt_state().v_active, 2);
        // No console is set for kernel messages: 0 means the first.
        ASSERT_NO_FATAL_FAILURE(switch_to(0));
        EXPECT_EQ(vt_state().v_active, 1);
}

TEST(VtDisallocate, FreesUnusedConsolesAndClearsTheActiveOne) {
        {
                OwnedFd tty5(open("/dev/tty5", O_RDWR | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(tty5) << strerror(errno);
        }
        ASSERT_TRUE(vt_allocated(5));
        EXPECT_EQ(vt_disallocate("/dev/tty5"), 0);
        EXPECT_FALSE(vt_allocated(5));

        // The console in the foreground cannot go: it is cleared instead.
        ASSERT_NO_FATAL_FAILURE(switch_to(3));
        EXPECT_EQ(vt_disallocate("/dev/tty3"), 0);
        EXPECT_TRUE(vt_allocated(3));
        EXPECT_EQ(vt_state().v_active, 3);
        ASSERT_NO_FATAL_FAILURE(switch_to(1));
}

TEST(VtRestore, TextModeKeyboardAndPermissions) {
        OwnedFd tty4(open("/dev/tty4", O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(tty4) << strerror(errno);
        ASSERT_EQ(fchmod(tty4.get(), 0666), 0);
        EXPECT_EQ(vt_restore(tty4.get()), 0);
        struct stat st;
        ASSERT_EQ(fstat(tty4.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0620u);

        // Nothing waits for our permission to switch away.
        EXPECT_EQ(vt_release(tty4.get(), true), -EINVAL);
}

TEST(TerminalResetDefensive, VirtualConsolesGetTheSequencesToo) {
        vxtest::run_in_child([] {
                OwnedFd tty4(open("/dev/tty4", O_RDWR | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(tty4) << strerror(errno);
                setenv("TERM", "linux", 1);
                EXPECT_EQ(terminal_is_pty_fd(tty4.get()), 0);
                EXPECT_EQ(terminal_reset_defensive(tty4.get(), true), 0);
                EXPECT_EQ(terminal_reset_defensive_locked(tty4.get(), true), 0);
        });
}

} // namespace
