// vexmora-init as PID 1 of the guest with a configuration of its own: its file and a drop-in (a bad line
// among them), the kernel command line's words, its boot stamps and the spans they give, a timer counted
// from user space's start, a reload that reads the configuration again, and a crash that powers the guest
// off as the configuration says. The kernel starts the program from its build tree, without
// VEXMORA_EXECUTOR_PATH: it finds the build's executor itself. This program lays the guest's files out and drives
// it as its check unit; the manager runs it again as its services, in the role the first argument names.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "guest-layout.h"
#include "pid1-handover.h"
#include "time-format.h"
#include "time-util.h"
#include "vexmora/vx-bus.h"

namespace {

using vxtest::KernelLog;
using Bus = Owned<vx_bus, vx_bus_flush_close_unref>;

// --- The services' side.

// Writes text to path in one go, so that the driver never reads half of it.
void publish(const std::string &path, const std::string &text) {
        vxtest::write_file(path + ".tmp", text);
        if (rename((path + ".tmp").c_str(), path.c_str()) < 0)
                _exit(EXIT_FAILURE);
}

// What the manager gave the process: the default environment, a default limit, the CPU affinity.
[[noreturn]] void probe_role() {
        struct rlimit nofile;
        cpu_set_t cpus;
        if (getrlimit(RLIMIT_NOFILE, &nofile) < 0 || sched_getaffinity(0, sizeof cpus, &cpus) < 0)
                _exit(EXIT_FAILURE);
        publish("/run/probe", std::string("FROM_CONFIG=") + (getenv("FROM_CONFIG") ?: "") +
                                      "\nFROM_DROPIN=" + (getenv("FROM_DROPIN") ?: "") +
                                      "\nNOFILE=" + std::to_string(nofile.rlim_cur) + ":" +
                                      std::to_string(nofile.rlim_max) + "\nCPUS=" + std::to_string(CPU_COUNT(&cpus)) +
                                      "\nCPU0=" + std::to_string(CPU_ISSET(0, &cpus)) + "\n");
        _exit(EXIT_SUCCESS);
}

// When the timer started it, on the monotonic clock.
[[noreturn]] void stamp_role() {
        publish("/run/stamp", std::to_string(now(CLOCK_MONOTONIC)));
        _exit(EXIT_SUCCESS);
}

__attribute__((constructor)) void run_role() {
        vxtest::run_role({{"--probe", probe_role}, {"--stamp", stamp_role}});
}

// --- The driver's side.

uint64_t manager_u64(vx_bus *bus, const char *name) {
        return vxtest::manager_property<uint64_t>(bus, name, 't');
}

bool manager_bool(vx_bus *bus, const char *name) {
        return vxtest::manager_property<int>(bus, name, 'b') > 0;
}

std::string span(usec_t t) {
        char buf[FORMAT_TIMESPAN_MAX];
        return format_timespan(buf, sizeof buf, t, USEC_PER_MSEC);
}

void drive(KernelLog &klog) {
        KernelLog from_start;
        ASSERT_NE(klog.wait_for("Manager started:"), "") << "vexmora-init never came up";
        // The bad line is named with its file and line, and the lines after it still count.
        EXPECT_NE(from_start.wait_for("/etc/vexmora/system.conf.d/50-drop-in.conf:3: "), "");

        Bus bus;
        ASSERT_NO_FATAL_FAILURE(vxtest::open_private(bus));
        // The drop-in's value over the main file's; the default where the drop-in's line was bad.
        EXPECT_EQ(manager_u64(bus.get(), "DefaultTimeoutStartUSec"), 2 * USEC_PER_MINUTE);
        EXPECT_EQ(manager_u64(bus.get(), "DefaultTimeoutStopUSec"), 90 * USEC_PER_SEC);
        EXPECT_EQ(manager_u64(bus.get(), "DefaultLimitNOFILE"), 5678u);
        EXPECT_EQ(manager_u64(bus.get(), "DefaultLimitNOFILESoft"), 1234u);
        // The kernel command line's words: the status display off, the host name set.
        EXPECT_FALSE(manager_bool(bus.get(), "ShowStatus"));
        struct utsname u;
        ASSERT_EQ(uname(&u), 0);
        EXPECT_STREQ(u.nodename, "vx-configured");

        // PID 1 runs on the configured CPUs, and so does what it starts.
        const std::string status = vxtest::read_file("/proc/1/status");
        EXPECT_NE(status.find("\nCpus_allowed_list:\t0\n"), std::string::npos) << status;
        // A service started through the build's executor, which the program found without being told.
        ASSERT_TRUE(vxtest::wait_until([] { return access("/run/probe", F_OK) == 0; })) << "probe.service did not run";
        const std::string probe = vxtest::read_file("/run/probe");
        EXPECT_NE(probe.find("FROM_CONFIG=main\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("FROM_DROPIN=1\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("NOFILE=1234:5678\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("CPUS=1\nCPU0=1\n"), std::string::npos) << probe;

        // The stamps: user space's on both clocks, the kernel's at monotonic 0 with its wall-clock time.
        const usec_t userspace = manager_u64(bus.get(), "UserspaceTimestampMonotonic");
        EXPECT_GT(userspace, 0u);
        EXPECT_GT(manager_u64(bus.get(), "UserspaceTimestamp"), 0u);
        EXPECT_EQ(manager_u64(bus.get(), "KernelTimestampMonotonic"), 0u);
        EXPECT_GT(manager_u64(bus.get(), "KernelTimestamp"), 0u);
        EXPECT_EQ(manager_u64(bus.get(), "InitRDTimestampMonotonic"), 0u);

        // OnStartupSec=3s counts from user space's start, not from the kernel's.
        ASSERT_TRUE(vxtest::wait_until([] { return access("/run/stamp", F_OK) == 0; })) << "the timer never fired";
        const usec_t fired = std::stoull(vxtest::read_file("/run/stamp"));
        EXPECT_GE(fired, userspace + 3 * USEC_PER_SEC) << "fired " << fired << ", user space " << userspace;

        // The boot's spans as the stamps give them: no firmware or loader stamps in this guest.
        ASSERT_TRUE(vxtest::wait_until([&] { return manager_u64(bus.get(), "FinishTimestampMonotonic") > 0; }));
        const usec_t finish = manager_u64(bus.get(), "FinishTimestampMonotonic");
        const std::string finished = from_start.wait_for("Startup finished in ");
        const std::string expected = "Startup finished in " + span(userspace) + " (kernel) + " +
                                     span(finish - userspace) + " (userspace) = " + span(finish) + ".";
        EXPECT_NE(finished.find(expected), std::string::npos) << finished << "\nexpected: " << expected;

        // A reload reads the configuration again.
        vxtest::write_file("/etc/vexmora/system.conf.d/60-reload.conf", "[Manager]\nDefaultTimeoutStartSec=3min\n");
        ASSERT_EQ(kill(1, SIGHUP), 0);
        ASSERT_NE(klog.wait_for("Reloaded:"), "") << "no reload after SIGHUP";
        EXPECT_EQ(manager_u64(bus.get(), "DefaultTimeoutStartUSec"), 3 * USEC_PER_MINUTE);
}

// The configuration and the units the guest boots with.
void lay_out(const std::string &root) {
        for (const char *d : {"/etc/vexmora/system", "/etc/vexmora/system.conf.d"})
                vxtest::make_dirs(root + d);
        const std::string self = vxtest::read_link("/proc/self/exe");
        vxtest::write_file(root + "/etc/vexmora/system.conf", "[Manager]\nDefaultTimeoutStartSec=45s\n"
                                                              "DefaultEnvironment=FROM_CONFIG=main\nCPUAffinity=0\n"
                                                              "DefaultLimitNOFILE=1234:5678\nCrashAction=poweroff\n");
        vxtest::write_file(root + "/etc/vexmora/system.conf.d/50-drop-in.conf",
                           "[Manager]\nDefaultTimeoutStartSec=2min\nDefaultTimeoutStopSec=whenever\n"
                           "DefaultEnvironment=FROM_DROPIN=1\n");
        const std::string dir = root + "/etc/vexmora/system/";
        vxtest::write_file(dir + "default.target", "[Unit]\nWants=probe.service stamp.timer\n");
        vxtest::write_file(dir + "probe.service", std::string("[Unit]\nDefaultDependencies=no\n"
                                                              "[Service]\nType=oneshot\nExecStart=") +
                                                          self + " --probe\n");
        vxtest::write_file(dir + "stamp.timer",
                           "[Unit]\nDefaultDependencies=no\n[Timer]\nOnStartupSec=3s\nAccuracySec=1ms\n");
        vxtest::write_file(dir + "stamp.service", std::string("[Unit]\nDefaultDependencies=no\n"
                                                              "[Service]\nType=oneshot\nExecStart=") +
                                                          self + " --stamp\n");
        vxtest::write_check_unit(root);
}

const vxtest::GuestLayout layout{lay_out};

TEST(VmInitConfig, ConfiguredBootReloadAndCrash) {
        ASSERT_TRUE(vxtest::checking());
        // The crash's messages are the kernel log's: on the console, where the runner reads how it ended.
        ASSERT_NO_FATAL_FAILURE(vxtest::kernel_log_to_console());
        KernelLog klog;
        ASSERT_TRUE(klog.ok()) << strerror(errno);

        drive(klog);
        printf("The kernel log of vexmora-init as PID 1:\n%s", vxtest::init_records().c_str());
        vxtest::report_and_keep_running();
        // PID 1 crashes: CrashAction=poweroff ends the guest.
        kill(1, SIGSEGV);
        _exit(0);
}

} // namespace
