// SELinuxContextFromNet= on a real per-connection service of a real manager, started through the
// executor where SELinux does not run: the command runs without the connection's context, and the
// executor says so naming the setting. Where SELinux runs, the guest's tests show the context taken.
#include <gtest/gtest.h>

#include <string>

#include "cgroup-sandbox.h"
#include "files.h"
#include "selinux-util.h"
#include "service-machine.h"
#include "socket.h"

namespace {

TEST(ExecutorSelinuxFromNet, RunsWithoutTheConnectionsContextWhereSELinuxIsOff) {
        if (mac_selinux_use())
                GTEST_SKIP() << "SELinux runs here; the guest's tests cover it";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ServiceMachine mc(VX_EXECUTOR_PATH);
                std::string out = mc.scratch / "out", err = mc.scratch / "err", path = mc.scratch / "x.sock";
                vxtest::write_file(mc.dir + "/x@.service", "[Unit]\nDefaultDependencies=no\n[Service]\n"
                                                           "StandardOutput=file:" +
                                                                   out + "\nStandardError=file:" + err +
                                                                   "\nExecStart=/bin/echo ran\n");
                Socket *s = mc.start_socket("x.socket", "[Unit]\nDefaultDependencies=no\n[Socket]\nAccept=yes\n"
                                                        "SELinuxContextFromNet=yes\nListenStream=" +
                                                                path + "\n");
                ASSERT_NE(s, nullptr);
                mc.serve_one_connection(s, path);
                EXPECT_EQ(vxtest::read_file(out), "ran\n");
                EXPECT_NE(vxtest::read_file(err).find("SELinuxContextFromNet= cannot be applied: SELinux is not "
                                                      "enabled, running the command without the connection's context."),
                          std::string::npos)
                        << vxtest::read_file(err);
        });
}

} // namespace
