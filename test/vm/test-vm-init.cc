// vexmora-init as the kernel starts it, the first process of the guest: this program lays the guest's units out
// and, as its check unit, watches the kernel log, sends the signals and checks what came of them; the guest is
// powered off after the report.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "guest-layout.h"
#include "pid1-handover.h"

namespace {

using vxtest::KernelLog;

ino_t inode_of(const char *path) {
        struct stat st;
        return stat(path, &st) == 0 ? st.st_ino : 0;
}

// "…last transaction N…" of a record, or "" when it has none.
std::string transaction_of(const std::string &rec) {
        size_t p = rec.find("last transaction ");
        if (p == std::string::npos)
                return "";
        p += strlen("last transaction ");
        return rec.substr(p, rec.find_first_not_of("0123456789", p) - p);
}

// The default target start-up starts, and a service it wants: the guest's own unit files.
void lay_out(const std::string &root) {
        const std::string dir = root + "/etc/vexmora/system/";
        vxtest::make_dirs(dir);
        vxtest::write_file(dir + "default.target", "[Unit]\nDescription=Guest Default\nWants=hello.service\n");
        vxtest::write_file(dir + "hello.service", "[Unit]\nDescription=Guest Hello\nDefaultDependencies=no\n"
                                                  "[Service]\nExecStart=/bin/cp /proc/self/cgroup /run/hello\n");
        vxtest::write_check_unit(root);
}

const vxtest::GuestLayout layout{lay_out};

TEST(VmInit, BootReloadReexecute) {
        ASSERT_TRUE(vxtest::checking());
        KernelLog klog;
        ASSERT_TRUE(klog.ok()) << strerror(errno);
        std::string started = klog.wait_for("Manager started:");
        ASSERT_NE(started, "") << "vexmora-init never came up";
        std::string tx = transaction_of(started);
        EXPECT_NE(tx, "") << started;

        // The credential qemu's firmware tables gave the guest, sealed where the system reads them.
        EXPECT_EQ(vxtest::read_file("/run/credentials/@system/smbcred"), "from-smbios");
        std::string mi = vxtest::mountinfo_line("/run/credentials/@system");
        EXPECT_NE(mi.find(" ro,"), std::string::npos) << mi;
        KernelLog from_start;
        EXPECT_NE(from_start.wait_for("Received regular credentials: smbcred"), "");
        // Start-up started the default target, and it was reached; the service it wants started too (in
        // no set order: without default dependencies the target is not ordered after it).
        EXPECT_NE(from_start.wait_for("Reached target default.target - Guest Default."), "");
        EXPECT_NE(KernelLog().wait_for("Started hello.service - Guest Hello."), "");
        // The service's process ran, in the service's own cgroup.
        EXPECT_TRUE(vxtest::wait_until([] { return access("/run/hello", F_OK) == 0; }));
        EXPECT_EQ(vxtest::read_file("/run/hello"), "0::/system.slice/hello.service\n");

        ino_t notify = inode_of("/run/vexmora/notify");
        EXPECT_NE(notify, 0u);

        ASSERT_EQ(kill(1, SIGHUP), 0);
        std::string reloaded = klog.wait_for("Reloaded:");
        ASSERT_NE(reloaded, "") << "no reload after SIGHUP";
        EXPECT_EQ(transaction_of(reloaded), tx) << reloaded;

        ASSERT_EQ(kill(1, SIGTERM), 0);
        ASSERT_NE(klog.wait_for("Re-executing."), "");
        std::string again = klog.wait_for("Manager started:");
        ASSERT_NE(again, "") << "no new instance after SIGTERM";
        EXPECT_EQ(transaction_of(again), tx) << again;
        EXPECT_EQ(inode_of("/run/vexmora/notify"), notify);
        // The new instance got the published directory with its environment.
        std::string env = vxtest::read_file("/proc/1/environ");
        EXPECT_NE(env.find(std::string("CREDENTIALS_DIRECTORY=/run/credentials/@system\0", 47)), std::string::npos);
        // What vexmora-init logged meanwhile, for the reader of the output.
        printf("The kernel log of vexmora-init as PID 1:\n%s", vxtest::init_records("Received regular").c_str());
}

} // namespace
