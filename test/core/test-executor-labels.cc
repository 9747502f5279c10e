// SELinuxContextFromNet= on a real per-connection service of a real manager, started through the
// executor where SELinux does not run: the command runs without the connection's context, and the
// executor says so naming the setting. Where SELinux runs, the guest's tests show the context taken.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "cgroup-sandbox.h"
#include "fd-util.h"
#include "files.h"
#include "selinux-util.h"
#include "service-machine.h"
#include "socket.h"

namespace {

OwnedFd connect_to(const std::string &path) {
        OwnedFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        EXPECT_TRUE(fd);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
        return fd;
}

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
                vxtest::write_file(mc.dir + "/x.socket", "[Unit]\nDefaultDependencies=no\n[Socket]\nAccept=yes\n"
                                                         "SELinuxContextFromNet=yes\nListenStream=" +
                                                                 path + "\n");
                Unit *u = nullptr;
                mc.call([&] {
                        EXPECT_GE(manager_load_unit_prepare(mc.m, "x.socket", nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(mc.m);
                });
                ASSERT_TRUE(u && u->load_state == UNIT_LOADED) << mc.log;
                Socket *s = SOCKET(u);
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                mc.call([&] {
                        EXPECT_GE(manager_add_job_full(mc.m, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                                       &error, nullptr),
                                  0);
                });
                mc.run_until([&] { return s->state == SOCKET_LISTENING; });
                ASSERT_EQ(s->state, SOCKET_LISTENING) << mc.log;

                OwnedFd client = connect_to(path);
                mc.run_until([&] {
                        manager_dispatch_release_resources_queue(mc.m);
                        return s->n_accepted == 1 && s->n_connections == 0;
                });
                EXPECT_EQ(s->n_connections, 0u) << mc.log;
                EXPECT_EQ(vxtest::read_file(out), "ran\n");
                EXPECT_NE(vxtest::read_file(err).find("SELinuxContextFromNet= cannot be applied: SELinux is not "
                                                      "enabled, running the command without the connection's context."),
                          std::string::npos)
                        << vxtest::read_file(err);
        });
}

} // namespace
