// A unit's terminal on the guest's real virtual consoles and serial console: deallocation, hang-up,
// the hand-back of the device node and the console question.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "exec-context.h"
#include "fd-util.h"
#include "sandbox.h"
#include "terminal-util.h"

namespace {

// Pairs exec_context_init() with exec_context_done() over a test's scope. The path is copied to
// the heap, so the caller's string may be a temporary, like the one the serial console case
// builds.
struct Context {
        ExecContext c;
        explicit Context(const char *tty) {
                exec_context_init(&c);
                c.tty_path = strdup(tty);
        }
        ~Context() { exec_context_done(&c); }
};

// The kernel keeps a vcsN entry in sysfs only while console N is allocated, so for 6 the check is
// whether /sys/class/vc/vcs6 exists. Looking there opens no console, which would allocate it.
bool vt_allocated(unsigned n) {
        return access(("/sys/class/vc/vcs" + std::to_string(n)).c_str(), F_OK) == 0;
}

TEST(ExecTtyGuest, ResetDeallocatesTheUnitsConsole) {
        vxtest::run_in_child([] {
                setenv("TERM", "linux", 1);
                Context ctx("/dev/tty6");
                // The first reset leaves tty_vt_disallocate unset and proves that console 6 is
                // there afterwards. Without this step, its absence after the second reset could
                // mean that it was never allocated.
                ctx.c.tty_reset = true;
                exec_context_tty_reset(&ctx.c, nullptr);
                ASSERT_TRUE(vt_allocated(6)); // a console once opened stays allocated
                ctx.c.tty_vt_disallocate = true;
                exec_context_tty_reset(&ctx.c, nullptr);
                EXPECT_FALSE(vt_allocated(6)); // opened for the reset, then given back to the kernel
        });
}

TEST(ExecTtyGuest, HangUpReachesTheUnitsDescriptors) {
        vxtest::run_in_child([] {
                // Stays open across the reset, so one descriptor serves both checks: the hang-up
                // must reach it, and it keeps the console in use. O_NOCTTY stops the open from
                // making it the controlling terminal.
                OwnedFd held(open("/dev/tty7", O_WRONLY | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(held) << strerror(errno);
                Context ctx("/dev/tty7");
                ctx.c.tty_vhangup = true;
                ctx.c.tty_vt_disallocate = true;
                exec_context_tty_reset(&ctx.c, nullptr);
                // A hang-up leaves the descriptor number valid but cuts it off from the terminal,
                // so the write fails with EIO, not EBADF.
                EXPECT_EQ(write(held.get(), "x", 1), -1);
                EXPECT_EQ(errno, EIO);
                EXPECT_TRUE(vt_allocated(7)); // still open here: cleared, not freed
        });
}

TEST(ExecTtyGuest, RevertGivesTheConsoleBackToTheTtyGroup) {
        OwnedFd tty(open("/dev/tty8", O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(tty) << strerror(errno);
        // Owner, group and mode all start out different from the values expected below (0, 5 and
        // 0620), so a revert that skipped one of them would fail its check.
        ASSERT_EQ(fchown(tty.get(), 1000, 1000), 0);
        ASSERT_EQ(fchmod(tty.get(), 0600), 0);
        Context ctx("/dev/tty8");
        ctx.c.std_input = EXEC_INPUT_TTY;
        exec_context_revert_tty(&ctx.c);
        struct stat st;
        ASSERT_EQ(fstat(tty.get(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 5u);
        EXPECT_EQ(st.st_mode & 07777, 0620u);
}

TEST(ExecTtyGuest, AVirtualConsoleIsNotTheSerialConsole) {
        OwnedStr console;
        ASSERT_EQ(resolve_dev_console(console.put()), 0);
        ASSERT_FALSE(tty_is_vc(console.get())) << console.get(); // the guest's console is its serial line
        Context vc("/dev/tty3");
        vc.c.std_output = EXEC_OUTPUT_TTY;
        EXPECT_FALSE(exec_context_may_touch_console(&vc.c));
        // The resolved name comes without its directory, so a name such as ttyS0 has to become
        // /dev/ttyS0 before it can serve as a tty path.
        Context serial(("/dev/" + std::string(console.get())).c_str());
        serial.c.std_output = EXEC_OUTPUT_TTY;
        EXPECT_TRUE(exec_context_may_touch_console(&serial.c));
}

} // namespace
