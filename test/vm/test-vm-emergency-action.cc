// Emergency actions that end the guest for real: an immediate reboot with an argument carried out by the program
// itself as PID 1 of its boot, or (VX_VM_THROUGH_INIT, from the check unit of a guest the kernel starts
// vexmora-init in) a Ctrl-Alt-Del burst that vexmora-init answers with a forced reboot through the end of its main
// loop. Each reports first; the runner then checks on the console that the kernel restarted the machine the way
// the action asked.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pid1-handover.h"

#ifdef VX_VM_THROUGH_INIT
#include "guest-layout.h"
#else
#include "emergency-action.h"
#include "manager.h"
#endif

namespace {

#ifndef VX_VM_THROUGH_INIT

TEST(VmEmergencyAction, RebootImmediatelyWithArgument) {
        ASSERT_EQ(getpid(), 1);
        ASSERT_NO_FATAL_FAILURE(vxtest::kernel_log_to_console());
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &m),
                  0);
        // Start-up is not over, so the announcement reaches the console too.
        manager_set_show_status(m, SHOW_STATUS_YES, "test");
        ASSERT_NO_FATAL_FAILURE(vxtest::report_and_keep_running());

        emergency_action(m, EMERGENCY_ACTION_REBOOT_IMMEDIATE, EMERGENCY_ACTION_WARN, "x", -1, "testing");
        // Still here: the reboot failed, and the host's time limit fails the boot.
        for (;;)
                pause();
}

#else

// The check unit alone, and Ctrl-Alt-Del's own target masked: only the burst's action can end the guest.
void lay_out(const std::string &root) {
        vxtest::write_check_unit(root);
        if (symlink("/dev/null", (root + "/etc/vexmora/system/ctrl-alt-del.target").c_str()) < 0)
                throw vxtest::errno_error("mask ctrl-alt-del.target");
}

const vxtest::GuestLayout layout{lay_out};

TEST(VmEmergencyAction, CtrlAltDelBurstRebootsThroughTheMainLoop) {
        ASSERT_TRUE(vxtest::checking());
        ASSERT_NO_FATAL_FAILURE(vxtest::kernel_log_to_console());
        vxtest::KernelLog klog;
        ASSERT_TRUE(klog.ok());
        EXPECT_NE(klog.wait_for("Manager started:"), "") << "vexmora-init never came up";
        ASSERT_NO_FATAL_FAILURE(vxtest::report_and_keep_running());
        // Signals of one kind that come faster than they are read merge into one: keep pressing until the burst
        // is seen and the machine goes down.
        for (;;) {
                (void) kill(1, SIGINT);
                usleep(100 * 1000);
        }
}

#endif

} // namespace
