// Audit identity of real processes whose login UID we set or whose files we replace, outside and inside a
// container, and the probe of the audit socket as root, in a user namespace and with the socket refused.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "audit-util.h"
#include "files.h"
#include "live-child.h"
#include "pidref.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "string-util.h"

namespace {

using vxtest::Poisoned;

// Runs body as PID 1 of a sandbox that knows whether it is a container: an empty $container of PID 1 says
// "on the host" whatever else the machine shows, a named one says "in a container".
void run_in_sandbox_as(const char *container, const std::function<void()> &body) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                ASSERT_EQ(getpid(), 1);
                ASSERT_EQ(setenv("container", container, 1), 0);
                body();
        });
}

// A child whose login UID is set to uid (when given), or the test is skipped when the kernel refuses.
struct AuditChild {
        std::unique_ptr<vxtest::LiveChild> child;
        PidRef ref = PIDREF_NULL;

        explicit AuditChild(const char *uid) {
                int p[2];
                if (pipe2(p, O_CLOEXEC) < 0)
                        throw std::runtime_error("pipe");
                child = std::make_unique<vxtest::LiveChild>([&] {
                        int e = 0;
                        if (uid) {
                                int fd = open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
                                if (fd < 0 || write(fd, uid, strlen(uid)) < 0)
                                        e = errno;
                        }
                        (void) !write(p[1], &e, sizeof e);
                });
                close(p[1]);
                int e = -1;
                (void) !read(p[0], &e, sizeof e);
                close(p[0]);
                error = e;
                if (pidref_set_pid(&ref, child->pid()) < 0)
                        throw std::runtime_error("pidref");
        }
        ~AuditChild() { pidref_done(&ref); }
        int error = 0;
};

std::string proc_value(pid_t pid, const char *field) {
        return vxtest::read_file("/proc/" + std::to_string(pid) + "/" + field);
}

TEST(AuditUtil, UnsetReference) {
        PidRef unset = PIDREF_NULL;
        Poisoned<uint32_t> session;
        Poisoned<uid_t> uid;
        EXPECT_EQ(audit_session_from_pid(nullptr, session.put()), -ESRCH);
        EXPECT_EQ(audit_session_from_pid(&unset, session.put()), -ESRCH);
        EXPECT_EQ(audit_loginuid_from_pid(nullptr, uid.put()), -ESRCH);
        EXPECT_TRUE(session.untouched());
        EXPECT_TRUE(uid.untouched());
}

// What the files may hold, bound over the files of a live process.
TEST(AuditUtil, FieldValues) {
        struct {
                const char *field, *content;
                int want;
                unsigned value;
        } cases[] = {
                {"sessionid", "7", 0, 7},
                {"sessionid", "0x10\n", 0, 16},
                {"sessionid", "0", -ENODATA, 0},
                {"sessionid", "4294967295", -ENODATA, 0},
                {"sessionid", "4294967296", -ERANGE, 0},
                {"sessionid", "seven", -EINVAL, 0},
                {"loginuid", "1000\n", 0, 1000},
                {"loginuid", "4294967295\n", -ENODATA, 0},
                {"loginuid", "65535", -ENXIO, 0},
                {"loginuid", "-1", -EINVAL, 0},
        };
        run_in_sandbox_as("", [&] {
                AuditChild child(nullptr);
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.field) + " " + c.content);
                        std::string file = "/tmp/value",
                                    target = "/proc/" + std::to_string(child.ref.pid) + "/" + c.field;
                        vxtest::write_file(file, c.content);
                        ASSERT_EQ(mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
                        if (streq(c.field, "sessionid")) {
                                Poisoned<uint32_t> session;
                                int r = audit_session_from_pid(&child.ref, session.put());
                                EXPECT_EQ(r, c.want);
                                EXPECT_TRUE(session.after(r, c.value));
                        } else {
                                Poisoned<uid_t> uid;
                                int r = audit_loginuid_from_pid(&child.ref, uid.put());
                                EXPECT_EQ(r, c.want);
                                EXPECT_TRUE(uid.after(r, c.value));
                        }
                        ASSERT_EQ(umount(target.c_str()), 0);
                }
        });
}

// The kernel's own files, for login UIDs set and cleared.
TEST(AuditUtil, LoginUidAndSession) {
        run_in_sandbox_as("", [] {
                if (access("/proc/self/loginuid", F_OK) < 0)
                        GTEST_SKIP() << "the kernel has no audit support";

                Poisoned<uint32_t> session;
                Poisoned<uid_t> uid;

                // Clearing the login UID leaves the process in no session.
                AuditChild cleared("4294967295");
                if (cleared.error != 0)
                        GTEST_SKIP() << "the kernel refuses to change the login UID: " << strerror(cleared.error);
                EXPECT_EQ(audit_loginuid_from_pid(&cleared.ref, uid.put()), -ENODATA);
                EXPECT_EQ(audit_session_from_pid(&cleared.ref, session.put()), -ENODATA);
                EXPECT_TRUE(uid.untouched());
                EXPECT_TRUE(session.untouched());

                AuditChild login("1000");
                ASSERT_EQ(login.error, 0) << strerror(login.error);
                EXPECT_EQ(audit_loginuid_from_pid(&login.ref, uid.put()), 0);
                EXPECT_EQ(uid.take(), 1000u);
                EXPECT_EQ(audit_session_from_pid(&login.ref, session.put()), 0);
                EXPECT_EQ(std::to_string(session.take()), proc_value(login.ref.pid, "sessionid"));
                EXPECT_EQ(audit_loginuid_from_pid(&login.ref, nullptr), 0);

                // 65535 is no valid UID.
                AuditChild invalid("65535");
                ASSERT_EQ(invalid.error, 0);
                EXPECT_EQ(audit_loginuid_from_pid(&invalid.ref, uid.put()), -ENXIO);
                EXPECT_TRUE(uid.untouched());

                // A process that is gone is reported as gone.
                login.child->reap();
                EXPECT_EQ(audit_loginuid_from_pid(&login.ref, uid.put()), -ESRCH);
                EXPECT_EQ(audit_session_from_pid(&login.ref, session.put()), -ESRCH);
                EXPECT_TRUE(uid.untouched());
                EXPECT_TRUE(session.untouched());
        });
}

// In a container, what /proc says about audit belongs to the host.
TEST(AuditUtil, NothingInsideAContainer) {
        run_in_sandbox_as("docker", [] {
                AuditChild login("1000");
                if (login.error != 0)
                        GTEST_SKIP() << "the kernel refuses to set the login UID: " << strerror(login.error);
                EXPECT_EQ(audit_loginuid_from_pid(&login.ref, nullptr), -ENODATA);
                EXPECT_EQ(audit_session_from_pid(&login.ref, nullptr), -ENODATA);
        });
}

bool audit_socket_available() {
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
        if (fd < 0)
                return false;
        close(fd);
        return true;
}

TEST(UseAudit, AsRoot) {
        if (geteuid() != 0 || !audit_socket_available())
                GTEST_SKIP() << "needs root and a kernel with audit support";
        vxtest::run_in_child([] {
                EXPECT_TRUE(use_audit());
                EXPECT_TRUE(use_audit());
        });
}

// The kernel serves audit requests only from the initial user namespace; a request that fails otherwise, or
// whose reply is not there yet, does not stop us from using audit.
TEST(UseAudit, InUserNamespace) {
        if (!audit_socket_available())
                GTEST_SKIP() << "the kernel has no audit support";
        struct {
                long nr;
                int error;
                bool want;
        } cases[] = {
                {-1, 0, false},
                {SYS_recvmsg, EAGAIN, true},
                {SYS_sendto, ENOBUFS, true},
        };
        for (const auto &c : cases)
                vxtest::run_in_sandbox({.user_ns = true}, [&](vxtest::Sandbox &) {
                        SCOPED_TRACE(c.nr);
                        if (c.nr >= 0) {
                                ASSERT_EQ(vxtest::install_seccomp_faults({{.nr = c.nr, .error = c.error}}), 0);
                        }
                        EXPECT_EQ(use_audit(), c.want);
                });
}

TEST(UseAudit, SocketRefused) {
        struct {
                int error;
                bool want;
        } cases[] = {
                {EPERM, false},           {EACCES, false}, {EAFNOSUPPORT, false},
                {EPROTONOSUPPORT, false}, {EMFILE, true}, // not a missing feature: audit is used all the same
        };
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        SCOPED_TRACE(c.error);
                        ASSERT_EQ(vxtest::install_seccomp_faults({{.nr = SYS_socket,
                                                                   .error = c.error,
                                                                   .arg = 0,
                                                                   .mask = ~0ULL,
                                                                   .value = AF_NETLINK}}),
                                  0);
                        EXPECT_EQ(use_audit(), c.want);
                });
}

} // namespace
