// The credentials of a started unit as its process finds them: every kind of source in a read-only
// directory its user can read, with and without User=, a namespace of its own, and where the manager's
// /run does not pass mounts on to other namespaces; a socket source read once per start.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "alloc-util.h"
#include "cgroup-sandbox.h"
#include "creds-sandbox.h"
#include "exec-serialize-context.h"
#include "fd-util.h"
#include "files.h"
#include "hexdecoct.h"
#include "service-machine.h"

namespace {

struct Machine : vxtest::ServiceMachine {
        explicit Machine(bool shared_run) : ServiceMachine(VX_EXECUTOR_PATH) {
                if (shared_run) {
                        EXPECT_EQ(mount(nullptr, "/run", nullptr, MS_SHARED, nullptr), 0);
                }
        }

        // Starts the service that stays active after its script ran, with a stop command that could still
        // need the credentials; what the script printed, after the executor's own lines.
        Service *start(const char *name, const std::string &settings, const std::string &script, std::string *out) {
                std::string path = scratch / (std::string(name) + ".out");
                Service *s = load(name, "Type=oneshot\nRemainAfterExit=yes\nStandardOutput=truncate:" + path + "\n" +
                                                settings +
                                                "\nExecStop=/bin/true\nExecStart=/bin/sh -c 'exec 2>&1; echo \"<<\"; " +
                                                script + "'\n");
                if (!s)
                        return nullptr;
                EXPECT_EQ(job(s, JOB_START), 0);
                run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << log;
                std::string all = vxtest::read_file(path);
                size_t at = all.find("<<\n");
                *out = at == std::string::npos ? all : all.substr(at + 3);
                return s;
        }
};

std::string base64(const std::string &data) {
        OwnedStr text;
        EXPECT_GE(base64mem(data.data(), data.size(), text.put()), 0);
        return text ? text.get() : "";
}

mode_t mode_of(const std::string &path) {
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
}

// Set, loaded, encrypted and imported credentials, read by root, another user and a dynamic user, in the
// manager's namespace and in one of the unit's own; on a /run that propagates mounts, as on a booted
// system, and on a private one, as in a container.
TEST(CredentialsStarted, EveryUserReadsEveryKind) {
        struct Case {
                const char *name, *settings;
        } const cases[] = {
                {"root.service", ""},
                {"user.service", "User=nobody"},
                {"ns.service", "PrivateTmp=yes"},
                {"user-ns.service", "User=nobody\nProtectSystem=strict"},
                {"dynamic.service", "DynamicUser=yes"},
        };
        for (bool shared_run : {true, false}) {
                SCOPED_TRACE(shared_run ? "shared /run" : "private /run");
                vxtest::run_in_cgroup_sandbox([&] {
                        vxtest::DiskDir secret;
                        ASSERT_EQ(setenv("VEXMORA_CREDENTIAL_SECRET", (secret / "credential.secret").c_str(), 1), 0);
                        Machine mc(shared_run);
                        vxtest::make_dirs("/run/credstore", 0700);
                        vxtest::write_file("/run/credstore/imp.a", "imported");
                        std::string src = mc.scratch / "src", sealed = mc.scratch / "sealed";
                        vxtest::write_file(src, "from a file");
                        vxtest::write_file(sealed, base64(vxtest::encrypt(CRED_KEY_HOST, "sealed file", "lsealed")));
                        const std::string set_sealed = base64(vxtest::encrypt(CRED_KEY_HOST, "sealed line", "ssealed"));
                        ASSERT_FALSE(set_sealed.empty());
                        for (const Case &k : cases) {
                                SCOPED_TRACE(k.name);
                                std::string got;
                                Service *s = mc.start(k.name,
                                                      std::string(k.settings) +
                                                              "\nSetCredential=plain:one two\n"
                                                              "LoadCredential=loaded:" +
                                                              src + "\nLoadCredentialEncrypted=lsealed:" + sealed +
                                                              "\nSetCredentialEncrypted=ssealed:" + set_sealed +
                                                              "\nImportCredential=imp.*",
                                                      "cd \"$CREDENTIALS_DIRECTORY\" && pwd && for f in *; do "
                                                      "echo \"$f: $(cat $f)\"; done; touch x || echo read-only",
                                                      &got);
                                ASSERT_NE(s, nullptr);
                                std::string dir = std::string("/run/credentials/") + k.name;
                                EXPECT_EQ(got.substr(got.find('\n') + 1),
                                          "imp.a: imported\nloaded: from a file\nlsealed: sealed file\n"
                                          "plain: one two\nssealed: sealed line\n"
                                          "touch: cannot touch 'x': Read-only file system\nread-only\n")
                                        << got << mc.log;
                                EXPECT_EQ(got.substr(0, got.find('\n')), dir);
                                // The manager's view holds the same, for the unit's later processes.
                                EXPECT_EQ(vxtest::read_file(dir + "/plain"), "one two");
                                // The group bits show the mask of the ACL that lets another user read.
                                EXPECT_EQ(mode_of(dir + "/plain") & 0707, 0400u);
                                EXPECT_NE(vxtest::mountinfo_line(dir).find(" ro,"), std::string::npos);
                                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                                mc.run_until([&] { return !s->meta.job; });
                                EXPECT_NE(access(dir.c_str(), F_OK), 0);
                        }
                });
        }
}

// A SetCredential= value is carried to the executor on one line of its state stream: the largest one that
// fits reaches the process whole, a larger one is refused when the unit is loaded rather than keeping
// the unit from ever starting.
TEST(CredentialsStarted, LargestValueTheStreamCarries) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc(/* shared_run= */ true);
                const size_t max = exec_context_set_credential_max_size("big");
                for (size_t size : {max, max + 1}) {
                        SCOPED_TRACE(size);
                        std::string name = "s" + std::to_string(size) + ".service", got;
                        Service *s = mc.start(
                                name.c_str(), "SetCredential=small:x\nSetCredential=big:" + std::string(size, 'x'),
                                "cd \"$CREDENTIALS_DIRECTORY\" && ls && if test -e big; then wc -c < big; fi", &got);
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(got, size == max ? "big\nsmall\n" + std::to_string(max) + "\n" : "small\n") << mc.log;
                }
                EXPECT_NE(mc.log.find("SetCredential= value of credential \"big\" holds " + std::to_string(max + 1) +
                                      " bytes, more than the " + std::to_string(max) +
                                      " a unit's processes can be given, ignoring."),
                          std::string::npos)
                        << mc.log.substr(0, 2000);
        });
}

// A socket that gives each client a secret of its own, numbered from 1, and counts them.
class SecretServer {
      public:
        explicit SecretServer(const std::string &path) {
                listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                struct sockaddr_un sa = {.sun_family = AF_UNIX};
                strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
                EXPECT_TRUE(listener_);
                EXPECT_EQ(bind(listener_.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
                EXPECT_EQ(listen(listener_.get(), 8), 0);
                EXPECT_EQ(chmod(path.c_str(), 0666), 0);
                thread_ = std::thread([this] {
                        for (;;) {
                                OwnedFd c{accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
                                if (!c)
                                        return;
                                std::string secret = "secret-" + std::to_string(++served_);
                                (void) !write(c.get(), secret.data(), secret.size());
                        }
                });
        }
        ~SecretServer() {
                (void) shutdown(listener_.get(), SHUT_RDWR);
                thread_.join();
        }
        unsigned served() const { return served_; }

      private:
        OwnedFd listener_;
        std::atomic<unsigned> served_{0};
        std::thread thread_;
};

// A credential from a socket is read once per start, where /run passes the credential mount on and where
// it does not: a source that gives a secret once gives it to the unit.
TEST(CredentialsStarted, SocketSourceIsReadOncePerStart) {
        for (bool shared_run : {true, false}) {
                SCOPED_TRACE(shared_run ? "shared /run" : "private /run");
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc(shared_run);
                        std::string path = mc.scratch / "secret.sock";
                        SecretServer server(path);
                        for (unsigned run : {1u, 2u}) {
                                SCOPED_TRACE(run);
                                std::string got;
                                Service *s = mc.start("sock.service", "LoadCredential=token:" + path,
                                                      "cat \"$CREDENTIALS_DIRECTORY/token\"", &got);
                                ASSERT_NE(s, nullptr);
                                EXPECT_EQ(got, "secret-" + std::to_string(run)) << mc.log;
                                EXPECT_EQ(server.served(), run);
                                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                                mc.run_until([&] { return !s->meta.job; });
                        }
                });
        }
}

} // namespace
