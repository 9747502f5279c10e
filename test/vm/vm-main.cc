// GoogleTest entry point of the programs that run inside the VM test guest, as one of its programs or as its PID 1.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "guest-layout.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define VX_VM_LEAK_CHECK 1
#endif

namespace {

vxtest::LayOut registered_layout = nullptr;

// The end of a check unit whose tests did not end the guest themselves: its status reported, unless a test did,
// and the guest powered off.
int finish_check(int status) {
#ifdef VX_VM_LEAK_CHECK
        // A leak ends the check here, before the report: the runner then finds no result and shows the console.
        __lsan_do_leak_check();
#endif
        fflush(stdout);
        fflush(stderr);
        const char *reporter = getenv("VX_VM_REPORTER");
        if (reporter && !getenv("VX_VM_REPORTED")) {
                char text[16];
                snprintf(text, sizeof text, "%d", status);
                pid_t r = fork();
                if (r == 0) {
                        execl(reporter, reporter, "report", text, "keep", (char *) nullptr);
                        _exit(127);
                }
                if (r > 0)
                        (void) waitpid(r, nullptr, 0);
        }
        (void) kill(1, SIGRTMIN + 14);
        return status;
}

} // namespace

vxtest::GuestLayout::GuestLayout(LayOut lay_out) {
        registered_layout = lay_out;
}

bool vxtest::checking() {
        return getenv("VX_VM_CHECK") != nullptr;
}

int main(int argc, char **argv) {
        // The files of the program's guest, written below a scratch root on the host before the boot.
        if (argc == 3 && strcmp(argv[1], "--vx-lay-out") == 0) {
                if (!registered_layout) {
                        fprintf(stderr, "%s lays out no guest\n", argv[0]);
                        return 2;
                }
                registered_layout(argv[2]);
                return 0;
        }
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
        if (vxtest::checking() && getpid() != 1)
                return finish_check(r);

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
