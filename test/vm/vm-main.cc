// GoogleTest entry point of the programs that run inside the VM test guest, as one of its programs or as its PID 1.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define VX_VM_LEAK_CHECK 1
#endif

int main(int argc, char **argv) {
        // These tests change the machine (cgroups, PID 1 duties): the guest's init marks the only place for them.
        if (!getenv("VX_VM_GUEST")) {
                fprintf(stderr, "%s runs only inside the VM test guest: use test/vm/vm-runner.py or ctest -L vm\n",
                        argv[0]);
                return 2;
        }
        testing::InitGoogleTest(&argc, argv);
        // The cases that fail on purpose run only for the runner's own tests, which ask for them: elsewhere they
        // are not run at all, rather than reported as skipped.
        if (!getenv("VX_VM_DELIBERATE")) {
                std::string filter = GTEST_FLAG_GET(filter);
                filter += filter.find('-') == std::string::npos ? "-" : ":";
                GTEST_FLAG_SET(filter, filter + "*.DeliberateFailureWhenAsked");
        }
        int r = RUN_ALL_TESTS();

        // PID 1 must not return (the kernel panics when init ends): hand PID 1 on to the guest's reporter, which
        // sends the status and powers off.
        const char *reporter = getenv("VX_VM_REPORTER");
        if (getpid() != 1 || !reporter)
                return r;
#ifdef VX_VM_LEAK_CHECK
        // exec skips the leak check that would run at exit; a leak ends PID 1 here, and the host reports the panic.
        __lsan_do_leak_check();
#endif
        fflush(stdout);
        fflush(stderr);
        char status[16];
        snprintf(status, sizeof status, "%d", r);
        execl(reporter, reporter, "report", status, (char *) nullptr);
        perror("cannot exec the VM guest's reporter");
        return r;
}
