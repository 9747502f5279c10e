// Tests of handing a varlink server's listening sockets to the next instance: the lines written, the
// sockets re-created from them (and served), and the lines refused.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sstream>
#include <string>
#include <vector>

#include "fd-util.h"
#include "fdset.h"
#include "temp-dir.h"
#include "varlink-client.h"
#include "varlink-internal.h"
#include "varlink-serialize.h"

namespace {

std::vector<std::string> serialize(vx_varlink_server *s, FDSet *fds) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(varlink_server_serialize(s, f, fds), 0);
        fclose(f);
        std::vector<std::string> lines;
        std::istringstream in(std::string(buf, size));
        free(buf);
        for (std::string l; std::getline(in, l);)
                lines.push_back(l);
        return lines;
}

int echo(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
        return vx_varlink_reply(link, parameters);
}

} // namespace

TEST(VarlinkSerialize, SocketsSurviveTheHandOver) {
        vxtest::TempDir dir("vx-varlink-serialize");
        std::string path = dir / "with space";
        OwnedVarlinkServer old;
        ASSERT_EQ(vx_varlink_server_new(old.put(), 0), 0);
        ASSERT_EQ(vx_varlink_server_listen_address(old.get(), path.c_str(), 0600), 0);
        // A passed socket has no address.
        OwnedFd passed{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        ASSERT_EQ(bind(passed.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa_family_t)), 0);
        ASSERT_EQ(listen(passed.get(), 8), 0);
        ASSERT_EQ(vx_varlink_server_listen_fd(old.get(), passed.release()), 0);

        OwnedFDSet fds{fdset_new()};
        ASSERT_TRUE(fds);
        std::vector<std::string> lines = serialize(old.get(), fds.get());
        ASSERT_EQ(lines.size(), 2u);
        ASSERT_EQ(fdset_size(fds.get()), 2u);
        // Newest first: the passed socket, then the path with its space escaped.
        const char *key = "varlink-server-socket-address=";
        EXPECT_TRUE(lines[0].starts_with(std::string(key) + "- varlink-server-socket-fd=")) << lines[0];
        std::string escaped = dir / "with\\x20space";
        EXPECT_TRUE(lines[1].starts_with(std::string(key) + escaped + " varlink-server-socket-fd=")) << lines[1];

        // The old instance goes: only the copies in the set keep the sockets.
        old.reset();

        vx_event *e = nullptr;
        ASSERT_EQ(vx_event_new(&e), 0);
        OwnedVarlinkServer s;
        ASSERT_EQ(vx_varlink_server_new(s.put(), 0), 0);
        ASSERT_EQ(vx_varlink_server_bind_method(s.get(), "test.Echo", echo), 0);
        ASSERT_EQ(vx_varlink_server_attach_event(s.get(), e, 0), 0);
        for (const std::string &l : lines)
                ASSERT_EQ(varlink_server_deserialize_one(s.get(), l.c_str() + strlen(key), fds.get()), 0) << l;
        EXPECT_TRUE(fdset_isempty(fds.get()));

        // The order is the other way round now, the addresses as they were.
        ASSERT_NE(s->sockets, nullptr);
        EXPECT_EQ(s->sockets->address, path);
        ASSERT_NE(s->sockets->next, nullptr);
        EXPECT_EQ(s->sockets->next->address, nullptr);
        EXPECT_NE(s->sockets->event_source, nullptr);

        // The socket at the path answers through the new server.
        EXPECT_EQ(vxtest::run_varlink_client(s.get(), {R"({"method":"test.Echo","parameters":{"x":1}})"}),
                  std::vector<std::string>{R"({"parameters":{"x":1}})"});

        // Serialized again, the lines read back the same.
        OwnedFDSet again{fdset_new()};
        std::vector<std::string> relines = serialize(s.get(), again.get());
        ASSERT_EQ(relines.size(), 2u);
        EXPECT_TRUE(relines[0].starts_with(std::string(key) + escaped + " ")) << relines[0];
        EXPECT_TRUE(relines[1].starts_with(std::string(key) + "- ")) << relines[1];

        s.reset();
        vx_event_unref(e);
        EXPECT_EQ(serialize(nullptr, again.get()), std::vector<std::string>{});
}

TEST(VarlinkSerialize, MalformedLinesLeaveTheSetAlone) {
        OwnedVarlinkServer s;
        ASSERT_EQ(vx_varlink_server_new(s.put(), 0), 0);
        OwnedFDSet fds{fdset_new()};
        int fd = fdset_put_dup(fds.get(), STDERR_FILENO);
        ASSERT_GE(fd, 3);
        std::string number = std::to_string(fd);

        struct {
                std::string value;
                int result;
        } cases[] = {
                {"/run/x", -EINVAL},
                {"/run/x varlink-server-socket-fdx=" + number, -EINVAL},
                {"/run/x varlink-server-socket-fd=", -EINVAL},
                {"/run/x varlink-server-socket-fd=abc", -EINVAL},
                {"/run/x varlink-server-socket-fd=" + std::to_string(fd + 1000), -EBADF},
                {"/run/\\q varlink-server-socket-fd=" + number, -EINVAL},
        };
        for (auto &c : cases) {
                EXPECT_EQ(varlink_server_deserialize_one(s.get(), c.value.c_str(), fds.get()), c.result) << c.value;
                EXPECT_TRUE(fdset_contains(fds.get(), fd));
                EXPECT_EQ(s->sockets, nullptr);
        }

        // A good line takes the descriptor out of the set, whatever follows it on the line.
        std::string good = "/run/y varlink-server-socket-fd=" + number + " later=1";
        EXPECT_EQ(varlink_server_deserialize_one(s.get(), good.c_str(), fds.get()), 0);
        EXPECT_FALSE(fdset_contains(fds.get(), fd));
        ASSERT_NE(s->sockets, nullptr);
        EXPECT_EQ(s->sockets->fd, fd);
        EXPECT_STREQ(s->sockets->address, "/run/y");
}
