// The namespace-resource client against a stand-in service on the sandbox's /run: what each call
// sends (members, descriptors and their order) and how the replies are read.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "nsresource.h"
#include "sandbox.h"

namespace {

constexpr const char *LOG = "/tmp/nsr.log";
constexpr const char *SOCKET = "/run/vexmora/io.vexmora.NamespaceResource";

// Binds the service's socket before the peer starts, so that calls never race its start-up.
void start_peer(const std::string &replies) {
        ASSERT_EQ(mkdir("/run/vexmora", 0755), 0);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, SOCKET, sizeof(sa.sun_path) - 1);
        ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(listen(s, 16), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                // dup2() onto itself would keep close-on-exec.
                if (s == 3)
                        fcntl(3, F_SETFD, 0);
                else
                        dup2(s, 3);
                setenv("NSR_LOG", LOG, 1);
                setenv("NSR_REPLIES", replies.c_str(), 1);
                execlp("python3", "python3", VX_TEST_NSRESOURCE_PEER, nullptr);
                _exit(127);
        }
        close(s);
}

std::string take_log() {
        std::string s = access(LOG, F_OK) == 0 ? vxtest::read_file(LOG) : "";
        unlink(LOG);
        return s;
}

std::string ns_link(const char *type) {
        return vxtest::read_link(std::string("/proc/self/ns/") + type);
}

std::string fd_link(int fd) {
        return vxtest::read_link("/proc/self/fd/" + std::to_string(fd));
}

std::string line(const std::string &method, const std::string &params, const std::string &fds) {
        return R"({"fds":[)" + fds + R"(],"indices_ok":true,"method":"io.vexmora.NamespaceResource.)" + method +
               R"(","parameters":)" + params + "}\n";
}

TEST(NsResource, RequestsCarryTheirMembersAndDescriptorsInOrder) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(start_peer(
                        R"({"AddNetworkToUserNamespace":{"parameters":{"hostInterfaceName":"vb-box","namespaceInterfaceName":"host0","later":1}}})"));
                std::string user = "\"" + ns_link("user") + "\"", net = "\"" + ns_link("net") + "\"";
                ASSERT_EQ(mkdir("/tmp/mnt", 0755), 0);
                OwnedFd dir{open("/tmp/mnt", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);

                for (uint64_t size : {UINT64_C(65536), UINT64_C(4294967296)}) {
                        OwnedFd userns{nsresource_allocate_userns("box", size)};
                        ASSERT_TRUE(userns) << size;
                        // The namespace handed back is the one that was sent, and not ours.
                        std::string sent = "\"" + fd_link(userns.get()) + "\"";
                        EXPECT_NE(sent, user);
                        EXPECT_EQ(take_log(), line("AllocateUserRange",
                                                   R"({"name":"box","size":)" + std::to_string(size) +
                                                           R"(,"userNamespaceFileDescriptor":0})",
                                                   sent));
                }

                EXPECT_EQ(nsresource_register_userns("box", -1), 0);
                EXPECT_EQ(take_log(),
                          line("RegisterUserNamespace", R"({"name":"box","userNamespaceFileDescriptor":0})", user));
                EXPECT_EQ(nsresource_add_mount(-1, dir.get()), 1);
                EXPECT_EQ(take_log(), line("AddMountToUserNamespace",
                                           R"({"mountFileDescriptor":1,"userNamespaceFileDescriptor":0})",
                                           user + R"(,"/tmp/mnt")"));
                EXPECT_EQ(nsresource_add_cgroup(-1, dir.get()), 1);
                EXPECT_EQ(take_log(), line("AddControlGroupToUserNamespace",
                                           R"({"controlGroupFileDescriptor":1,"userNamespaceFileDescriptor":0})",
                                           user + R"(,"/tmp/mnt")"));

                char *host = nullptr, *inner = nullptr;
                EXPECT_EQ(nsresource_add_netif(-1, -1, "eth7", &host, &inner), 1);
                EXPECT_STREQ(host, "vb-box");
                EXPECT_STREQ(inner, "host0");
                free(host);
                free(inner);
                EXPECT_EQ(
                        take_log(),
                        line("AddNetworkToUserNamespace",
                             R"({"mode":"veth","namespaceInterfaceName":"eth7","networkNamespaceFileDescriptor":1,"userNamespaceFileDescriptor":0})",
                             user + "," + net));
                // No name given, none sent; the reply's names may be dropped.
                EXPECT_EQ(nsresource_add_netif(-1, -1, nullptr, nullptr, nullptr), 1);
                EXPECT_EQ(take_log(),
                          line("AddNetworkToUserNamespace",
                               R"({"mode":"veth","networkNamespaceFileDescriptor":1,"userNamespaceFileDescriptor":0})",
                               user + "," + net));

                // Out-of-range sizes never reach the service.
                for (uint64_t size : {UINT64_C(0), UINT64_C(4294967297)})
                        EXPECT_EQ(nsresource_allocate_userns("box", size), -EINVAL) << size;
                EXPECT_EQ(take_log(), "");
        });
}

TEST(NsResource, DefaultNameIsTheCommandNameCutForThePid) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(start_peer("{}"));
                {
                        OwnedFd last{open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC)};
                        ASSERT_TRUE(last);
                        ASSERT_EQ(write(last.get(), "12344", 5), 5);
                }
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        prctl(PR_SET_NAME, "abcdefghijklmno");
                        vxtest::exit_child(getpid() == 12345 && nsresource_register_userns(nullptr, -1) == 0 ? 0 : 1);
                }
                int status;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                EXPECT_NE(take_log().find(R"("name":"abcdefghijk12345")"), std::string::npos);
        });
}

TEST(NsResource, ErrorRepliesAreMapped) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // Before the service runs: the connect failure.
                EXPECT_EQ(nsresource_register_userns("box", -1), -ENOENT);
                ASSERT_NO_FATAL_FAILURE(start_peer(R"({
                        "AddMountToUserNamespace":{"error":"io.vexmora.NamespaceResource.UserNamespaceNotRegistered"},
                        "AddControlGroupToUserNamespace":{"error":"io.vexmora.NamespaceResource.UserNamespaceNotRegistered"},
                        "AddNetworkToUserNamespace":{"error":"io.vexmora.NamespaceResource.UserNamespaceNotRegistered"},
                        "RegisterUserNamespace":{"error":"org.varlink.service.PermissionDenied"},
                        "AllocateUserRange":{"error":"org.varlink.service.InvalidParameter","parameters":{"parameter":"size"}}})"));
                OwnedFd dir{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(nsresource_add_mount(-1, dir.get()), 0);
                        EXPECT_EQ(nsresource_add_cgroup(-1, dir.get()), 0);
                        char *host = nullptr;
                        EXPECT_EQ(nsresource_add_netif(-1, -1, nullptr, &host, nullptr), 0);
                        EXPECT_EQ(host, nullptr);
                        EXPECT_EQ(nsresource_register_userns("box", -1), -EACCES);
                        EXPECT_EQ(nsresource_allocate_userns("box", 65536), -EINVAL);
                });
                for (const char *what : {"mount", "cgroup", "network"})
                        EXPECT_LOGGED(log, std::string("User namespace has not been allocated via namespace "
                                                       "resource registry, not adding ") +
                                                   what + " to registration.");
                EXPECT_LOGGED(log, "Failed to register user namespace: org.varlink.service.PermissionDenied");
                EXPECT_LOGGED(log, "Failed to allocate user namespace with 65536 users: "
                                   "org.varlink.service.InvalidParameter");
        });
}

} // namespace
