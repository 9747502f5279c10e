// vexmora-init as PID 1 of a guest laid out as an installed system, with a disk: a soft reboot that stops a
// service by its target, keeps another running and comes back with the manager's state, then a power-off
// that loses nothing. The disk's ext4 holds a swap file and the file of a loop device under a device-mapper
// device, and a service that writes there ignores SIGTERM for a moment before its last write. The host
// checks the disk once the guest is gone (vm-disk.py): clean, without journal replay, the last write on it.
// This program lays the guest's units out and drives it as its check unit; the manager runs it again as its
// services (the storage stack among them), in the role the first argument names.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/dm-ioctl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "files.h"
#include "guest-layout.h"
#include "loop-util.h"
#include "pid1-handover.h"
#include "sandbox.h"
#include "vexmora/vx-bus.h"

namespace {

using vxtest::KernelLog;
using Bus = Owned<vx_bus, vx_bus_flush_close_unref>;

constexpr char kData[] = "/mnt/data";

// --- The services' side.

volatile sig_atomic_t terminating = 0;

void on_sigterm(int) {
        terminating = 1;
}

void write_written(const std::string &text) {
        int fd = open("/mnt/data/written", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                _exit(EXIT_FAILURE);
        close(fd);
}

// Writes on and on, never syncing; told to stop, it takes a moment and writes once more.
[[noreturn]] void writer_role() {
        struct sigaction sa = {};
        sa.sa_handler = on_sigterm;
        sigaction(SIGTERM, &sa, nullptr);
        for (unsigned n = 0; !terminating; n++) {
                write_written("write " + std::to_string(n) + "\n");
                usleep(100 * 1000);
        }
        sleep(1);
        write_written("last write\n");
        _exit(EXIT_SUCCESS);
}

// Tells that it was asked to stop.
[[noreturn]] void victim_role() {
        struct sigaction sa = {};
        sa.sa_handler = on_sigterm;
        sigaction(SIGTERM, &sa, nullptr);
        while (!terminating)
                pause();
        vxtest::write_file("/run/victim-term", "");
        _exit(EXIT_SUCCESS);
}

// One line for each start of the default target.
[[noreturn]] void counter_role() {
        int fd = open("/run/boots", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "boot\n", 5) != 5)
                _exit(EXIT_FAILURE);
        _exit(EXIT_SUCCESS);
}

[[noreturn]] void storage_role();

__attribute__((constructor)) void run_role() {
        vxtest::run_role({{"--writer", writer_role},
                          {"--victim", victim_role},
                          {"--counter", counter_role},
                          {"--storage", storage_role}});
}

// --- The driver's side.

uint32_t soft_reboots(vx_bus *bus) {
        return vxtest::manager_property<uint32_t>(bus, "SoftRebootsCount", 'u');
}

size_t boots() {
        std::string b = access("/run/boots", F_OK) == 0 ? vxtest::read_file("/run/boots") : "";
        return std::count(b.begin(), b.end(), '\n');
}

void drive(KernelLog &klog) {
        ASSERT_NE(klog.wait_for("Manager started:"), "") << "vexmora-init never came up";
        Bus bus;
        ASSERT_NO_FATAL_FAILURE(vxtest::open_private(bus));
        ASSERT_TRUE(vxtest::wait_until([] { return access("/mnt/data/written", F_OK) == 0 && boots() == 1; }));
        const uint32_t writer = vxtest::main_pid(bus.get(), "writer.service");
        ASSERT_GT(writer, 0u);
        EXPECT_EQ(soft_reboots(bus.get()), 0u);

        // The soft reboot's target stops the service it conflicts with; its last service asks for the
        // soft reboot itself. The manager comes back with its state: the writer runs on with the same
        // process, user space starts the default target once more, and the count is up.
        ASSERT_EQ(kill(1, SIGRTMIN + 7), 0);
        const std::string finished = klog.wait_for("Soft-reboot finished in ");
        EXPECT_NE(finished.find("counter is now at 1."), std::string::npos) << finished;
        EXPECT_EQ(access("/run/victim-term", F_OK), 0) << "victim.service was not stopped";
        bus.reset();
        ASSERT_NO_FATAL_FAILURE(vxtest::open_private(bus));
        EXPECT_EQ(soft_reboots(bus.get()), 1u);
        EXPECT_EQ(vxtest::main_pid(bus.get(), "writer.service"), writer);
        EXPECT_TRUE(vxtest::wait_until([] { return boots() == 2; })) << boots();
}

// The storage role's end when a step fails: the services on the disk do not start.
[[noreturn]] void fail_storage(const char *what) {
        fprintf(stderr, "storage: %s: %s\n", what, strerror(errno));
        _exit(EXIT_FAILURE);
}

// A linear device-mapper device over node, made through the control device as a storage stack would.
void dm_create_linear(const char *name, const char *node, uint64_t sectors) {
        OwnedFd control(open("/dev/mapper/control", O_RDWR | O_CLOEXEC));
        if (!control)
                fail_storage("/dev/mapper/control");
        struct {
                struct dm_ioctl io;
                struct dm_target_spec target;
                char params[256];
        } request;
        auto reset = [&](size_t size) {
                memset(&request, 0, sizeof request);
                // The first version of the interface has all this needs: the kernel refuses a newer minor
                // version than its own, which headers newer than the guest's kernel would ask for.
                request.io.version[0] = DM_VERSION_MAJOR;
                request.io.data_size = size;
                request.io.data_start = sizeof request.io;
                snprintf(request.io.name, sizeof request.io.name, "%s", name);
        };
        reset(sizeof request.io);
        if (ioctl(control.get(), DM_DEV_CREATE, &request.io) != 0)
                fail_storage("DM_DEV_CREATE");
        reset(sizeof request);
        request.io.target_count = 1;
        request.target.length = sectors;
        snprintf(request.target.target_type, sizeof request.target.target_type, "linear");
        snprintf(request.params, sizeof request.params, "%s 0", node);
        if (ioctl(control.get(), DM_TABLE_LOAD, &request.io) != 0)
                fail_storage("DM_TABLE_LOAD");
        // Without the suspend flag this resumes the device into its new table.
        reset(sizeof request.io);
        if (ioctl(control.get(), DM_DEV_SUSPEND, &request.io) != 0)
                fail_storage("DM_DEV_SUSPEND");
}

// The disk's storage stack, as a unit before the services that write there: a swap file, and a loop device on a
// file with a device-mapper device on it.
[[noreturn]] void storage_role() {
        (void) mkdir("/mnt", 0755);
        (void) mkdir(kData, 0755);
        if (mount("/dev/vda", kData, "ext4", 0, nullptr) != 0)
                fail_storage("mount /dev/vda");

        const long page = sysconf(_SC_PAGESIZE);
        std::string swap(4 << 20, '\0');
        const uint32_t version = 1, last_page = static_cast<uint32_t>(swap.size() / page - 1);
        memcpy(swap.data() + 1024, &version, sizeof version);
        memcpy(swap.data() + 1028, &last_page, sizeof last_page);
        memcpy(swap.data() + page - 10, "SWAPSPACE2", 10);
        vxtest::write_file("/mnt/data/swap", swap, 0600);
        sync();
        if (swapon("/mnt/data/swap", 0) != 0)
                fail_storage("swapon");

        vxtest::write_file("/mnt/data/loop.img", std::string(8 << 20, '\0'));
        OwnedLoopDevice loop;
        if (loop_device_make_by_path_at(AT_FDCWD, "/mnt/data/loop.img", O_RDWR, 0, 0, LOCK_UN, loop.put()) != 0)
                fail_storage("loop device");
        // Left bound when we let go, as a system's own would be, and held by the device-mapper device.
        if (loop_device_set_autoclear(loop.get(), false) < 0)
                fail_storage("autoclear");
        loop_device_relinquish(loop.get());
        dm_create_linear("vxlinear", loop->node, 16384);
        loop.reset();
        _exit(EXIT_SUCCESS);
}

// The units the guest boots with: the storage stack first, then the services on it.
void lay_out(const std::string &root) {
        const std::string self = vxtest::read_link("/proc/self/exe");
        const std::string dir = root + "/etc/vexmora/system/", exec = "\nExecStart=" + self;
        vxtest::make_dirs(dir);
        vxtest::write_file(dir + "default.target",
                           "[Unit]\nWants=storage.service writer.service victim.service counter.service\n");
        // The disk's modules come with the guest's set-up.
        vxtest::write_file(dir + "storage.service", "[Unit]\nDefaultDependencies=no\nAfter=vx-guest.service\n"
                                                    "[Service]\nType=oneshot\nRemainAfterExit=yes" +
                                                            exec + " --storage\n");
        const std::string on_disk = "[Unit]\nDefaultDependencies=no\nRequires=storage.service\nAfter=storage.service\n";
        vxtest::write_file(dir + "writer.service", on_disk + "[Service]" + exec + " --writer\n");
        vxtest::write_file(dir + "victim.service", "[Unit]\nDefaultDependencies=no\n[Service]" + exec + " --victim\n");
        vxtest::write_file(dir + "counter.service",
                           "[Unit]\nDefaultDependencies=no\n[Service]\nType=oneshot" + exec + " --counter\n");
        vxtest::write_file(dir + "soft-reboot.target", "[Unit]\nDefaultDependencies=no\nConflicts=victim.service\n"
                                                       "After=victim.service\nWants=vx-soft-reboot.service\n");
        vxtest::write_file(dir + "vx-soft-reboot.service", "[Unit]\nDefaultDependencies=no\nAfter=victim.service\n"
                                                           "SuccessAction=soft-reboot-force\n"
                                                           "[Service]\nType=oneshot\nExecStart=/bin/true\n");
        vxtest::write_check_unit(root);
}

const vxtest::GuestLayout layout{lay_out};

TEST(VmInitShutdown, SoftRebootThenPowerOffLosesNothing) {
        ASSERT_TRUE(vxtest::checking());
        // What the way down does is the kernel log's: on the console, where the runner reads it.
        ASSERT_NO_FATAL_FAILURE(vxtest::kernel_log_to_console());
        KernelLog klog;
        ASSERT_TRUE(klog.ok()) << strerror(errno);
        drive(klog);
        printf("The kernel log of vexmora-init as PID 1:\n%s", vxtest::init_records().c_str());
}

} // namespace
