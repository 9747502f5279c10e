// The descriptor store of a service on a real manager: real pipes and files handed over as a process of
// the service would, hang-ups seen by the manager's loop, and the connection a socket unit hands over.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "fdset.h"
#include "files.h"
#include "pidref.h"
#include "service-machine.h"
#include "service.h"
#include "socket.h"
#include "string-util.h"
#include "unit-dependency.h"

namespace {

using Strings = std::vector<std::string>;

// Adds two shortcuts to the base fixture: running() brings a service to the state in which it has
// a main process, and notify() then speaks in that process's name. notify() reads s->main_pid, so
// it needs a service that running() has returned.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}

        // A running service whose main process sleeps; every process of it may send notifications.
        Service *running(const char *name, const std::string &extra) {
                // The text in extra is pasted behind the fixed settings, so it has to be empty or
                // whole lines that each end in a newline.
                Service *s = load(name, "ExecStart=/bin/sleep 1000\nNotifyAccess=all\n" + extra);
                // A gtest ASSERT cannot be used in a function that returns a value. A failed load
                // is therefore passed on as null, and the caller has to check for it before using
                // the service.
                if (!s)
                        return nullptr;
                EXPECT_GE(job(s, JOB_START), 0);
                run_until_state(s, SERVICE_RUNNING);
                return s;
        }

        // Applies lines as a notification of the service's main process, with fds handed over.
        void notify(Service *s, const Strings &lines, const std::vector<int> &fds = {}) {
                // The handler gets a null-terminated array of char pointers. They borrow the
                // buffers of the strings in lines, which outlive the call because the caller holds
                // them.
                std::vector<char *> tags;
                for (const std::string &l : lines)
                        tags.push_back(const_cast<char *>(l.c_str()));
                tags.push_back(nullptr);
                // Descriptors put in this set are given away: what the service does not take goes
                // with the message. A caller must not close a number it passed here, since it may
                // belong to the store by then or be closed already.
                OwnedFDSet set{fdset_new()};
                for (int fd : fds)
                        EXPECT_EQ(fdset_put(set.get(), fd), 1);
                // The fields are pid, uid and gid, so the message appears to come from the main
                // process running as root.
                struct ucred cred = {s->main_pid.pid, 0, 0};
                call([&] { service_notify_message(&s->meta, &s->main_pid, &cred, tags.data(), set.get()); });
        }
};

// Lists the entry names from the head of the store's linked list to its tail, so the expected
// values in the tests check the order as well as the content.
Strings names(const Service *s) {
        Strings out;
        for (ServiceFDStore *fs = s->fd_store; fs; fs = fs->next)
                out.push_back(fs->fdname);
        return out;
}

// Whether the other end of a pipe or connection gets closed within the wait: the descriptor was let go.
bool peer_closes(int fd) {
        // POLLHUP and POLLERR are reported without being asked for; POLLIN has to be requested.
        // The read end of a pipe gives POLLHUP once the last write end is closed, while a TCP
        // connection closed by its peer becomes readable at end of file. The tests write no data,
        // so POLLIN cannot mean a payload here.
        struct pollfd p = {fd, POLLIN, 0};
        // The wait of up to 10 seconds allows for a close that is not finished when the tested
        // call returns. On a timeout poll() gives 0 and the result is false.
        return poll(&p, 1, 10000) == 1 && (p.revents & (POLLHUP | POLLERR | POLLIN));
}

// Calls the store functions directly on services that are loaded but not started. Results are 1
// for a stored descriptor, 0 for a duplicate and -EXFULL when there is no room.
TEST(ServiceFDStore, EntriesAreOpenFileDescriptionsAndRefusalsAreClosed) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 1000\nFileDescriptorStoreMax=3\n");
                Service *none = mc.load("b.service", "ExecStart=/bin/sleep 1000\n");
                ASSERT_TRUE(s && none);
                std::string file = mc.scratch / "file";
                vxtest::write_file(file, "x");

                // All three descriptors refer to the same path, but a and dup_a share one open
                // file description while b has its own from a second open(). That is why dup_a
                // counts as a duplicate and b does not, although both read the same file.
                int a = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                int dup_a = fcntl(a, F_DUPFD_CLOEXEC, 3);
                int b = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                mc.call([&] {
                        // The three calls cover a new entry, a duplicate and an entry without a
                        // name. The null name turns into "stored", and the name "again" never
                        // shows up because its descriptor is refused.
                        EXPECT_EQ(service_add_fd_store(s, a, "first", false), 1);
                        EXPECT_EQ(service_add_fd_store(s, dup_a, "again", false), 0);
                        EXPECT_EQ(service_add_fd_store(s, b, nullptr, false), 1);
                });
                EXPECT_NE(mc.log.find("Suppressing duplicate fd " + std::to_string(dup_a) + " in fd store."),
                          std::string::npos)
                        << mc.log;
                // New entries go in front; entries read back in their written order go behind.
                EXPECT_EQ(names(s), (Strings{"stored", "first"}));
                int c = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                mc.call([&] { EXPECT_EQ(service_add_fd_store_full(s, c, "last", false, /* append= */ true), 1); });
                EXPECT_EQ(names(s), (Strings{"stored", "first", "last"}));
                // Three entries reach FileDescriptorStoreMax=3, so the next descriptor offered to
                // s in the loop below has to be refused for lack of room.
                EXPECT_EQ(s->n_fd_store, 3u);

                // A full store and a store of size 0 refuse, and close what they refuse.
                for (Service *target : {s, none}) {
                        int p[2];
                        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                        // The store function takes over p[1] even when it refuses it, so the test
                        // closes p[0] alone. With p[1] being the sole write end, a hang-up on p[0]
                        // proves that it was closed.
                        mc.call([&] { EXPECT_EQ(service_add_fd_store(target, p[1], "w", true), -EXFULL); });
                        EXPECT_TRUE(peer_closes(p[0]));
                        close(p[0]);
                }
                EXPECT_EQ(s->n_fd_store, 3u);
                EXPECT_EQ(none->n_fd_store, 0u);

                mc.call([&] { service_release_fd_store(s); });
                EXPECT_EQ(s->fd_store, nullptr);
                EXPECT_EQ(s->n_fd_store, 0u);
                EXPECT_NE(mc.log.find("Releasing all stored fds."), std::string::npos);
        });
}

TEST(ServiceFDStore, HangUpRemovesPolledEntriesOnly) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.running("a.service", "FileDescriptorStoreMax=4\n");
                ASSERT_NE(s, nullptr);
                // The read ends go into the store and the test keeps the write ends, so closing a
                // write end is what produces the hang-up on the stored side.
                int polled[2], kept[2], probe[2];
                ASSERT_EQ(pipe2(polled, O_CLOEXEC), 0);
                ASSERT_EQ(pipe2(kept, O_CLOEXEC), 0);
                ASSERT_EQ(pipe2(probe, O_CLOEXEC), 0);
                mc.notify(s, {"FDSTORE=1", "FDNAME=polled"}, {polled[0]});
                // Entries are watched for hang-ups unless the message says FDPOLL=0, which makes
                // this the one entry that has to survive its peer going away.
                mc.notify(s, {"FDSTORE=1", "FDNAME=kept", "FDPOLL=0"}, {kept[0]});
                EXPECT_EQ(names(s), (Strings{"kept", "polled"}));

                // Both peers are closed before the loop runs, so the two entries differ in nothing
                // but the polling. The count then falls from 2 to 1.
                close(polled[1]);
                close(kept[1]);
                mc.run_until([&] { return s->n_fd_store == 1; });
                EXPECT_EQ(names(s), (Strings{"kept"})) << mc.log;
                // The message shows the number the test opened: a stored descriptor keeps its
                // number and is not duplicated on the way in.
                EXPECT_NE(mc.log.find("Received EPOLLHUP on stored fd " + std::to_string(polled[0]) +
                                      " (polled), closing."),
                          std::string::npos)
                        << mc.log;

                // A later hang-up has been seen once its entry goes: the unpolled one is still there then.
                mc.notify(s, {"FDSTORE=1", "FDNAME=probe"}, {probe[0]});
                close(probe[1]);
                mc.run_until([&] { return s->n_fd_store == 1; });
                EXPECT_EQ(names(s), (Strings{"kept"}));

                // A name that matches no entry removes nothing, and a removal without any name is
                // logged and ignored. The entry "kept" has to get through both, since the last
                // request below expects to find it.
                mc.notify(s, {"FDSTOREREMOVE=1", "FDNAME=other"});
                EXPECT_EQ(names(s), (Strings{"kept"}));
                mc.notify(s, {"FDSTOREREMOVE=1"});
                EXPECT_NE(mc.log.find("FDSTOREREMOVE=1 requested, but no valid file descriptor name passed"),
                          std::string::npos);
                mc.notify(s, {"FDSTOREREMOVE=1", "FDNAME=kept"});
                EXPECT_EQ(s->n_fd_store, 0u);
                EXPECT_NE(mc.log.find("Got explicit request to remove fd " + std::to_string(kept[0]) +
                                      " (kept), closing."),
                          std::string::npos);
        });
}

// A notification's descriptors fill the store up to its size; an invalid name stores them unnamed.
TEST(ServiceFDStore, NotificationStoresWhatFits) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.running("a.service", "FileDescriptorStoreMax=2\n");
                ASSERT_NE(s, nullptr);
                // Three write ends for two places: whichever is left over shows its fate at the
                // read end of its own pipe.
                int p[3][2];
                for (auto &e : p)
                        ASSERT_EQ(pipe2(e, O_CLOEXEC), 0);
                // A colon is not allowed in a descriptor name, because names are passed on to a
                // service as a colon-separated list. The descriptors are stored all the same,
                // under the default name "stored".
                mc.notify(s, {"FDSTORE=1", "FDNAME=bad:name"}, {p[0][1], p[1][1], p[2][1]});
                EXPECT_EQ(names(s), (Strings{"stored", "stored"}));
                EXPECT_NE(mc.log.find("Passed FDNAME= name is invalid, ignoring."), std::string::npos);
                EXPECT_NE(mc.log.find("Cannot store more fds than FileDescriptorStoreMax=2, closing remaining."),
                          std::string::npos)
                        << mc.log;
                // The refused one is closed; the stored ones are held open.
                for (auto &e : p) {
                        // Which of the three was refused depends on the order in which the set is
                        // walked, so the test finds out by looking for each number in the store
                        // instead of assuming it is the last.
                        bool stored = false;
                        for (ServiceFDStore *fs = s->fd_store; fs; fs = fs->next)
                                stored = stored || fs->fd == e[1];
                        if (stored) {
                                struct pollfd q = {e[0], POLLIN, 0};
                                // A poll without waiting that returns 0 means neither data nor
                                // hang-up, so the write end is still open in the store.
                                EXPECT_EQ(poll(&q, 1, 0), 0);
                        } else
                                EXPECT_TRUE(peer_closes(e[0]));
                }
        });
}

// What the store does not take, beyond its size or as a second descriptor of a file it holds, stays in the
// message's set, open, for the notification path to close with the rest of the message's in one batch (each
// used to get a closer process of its own).
TEST(ServiceFDStore, RefusedDescriptorsStayWithTheMessage) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.running("a.service", "FileDescriptorStoreMax=1\n");
                ASSERT_NE(s, nullptr);
                int a[2], b[2];
                ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
                ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
                // Here the test is the owner of the set, in place of the notification path, so it
                // can look at what is left after the call.
                OwnedFDSet fds{fdset_new()};
                ASSERT_TRUE(fds);
                int again = fcntl(a[1], F_DUPFD_CLOEXEC, 3);
                // The outcome is the same in whatever order the set is walked: one of the three
                // fills the single place, and the other two stay behind as a duplicate or for lack
                // of room. As b[1] is no duplicate of the others, -EXFULL results in each case.
                for (int fd : {a[1], again, b[1]})
                        ASSERT_EQ(fdset_put(fds.get(), fd), 1);
                mc.call([&] { EXPECT_EQ(service_add_fd_store_set(s, fds.get(), "x", false), -EXFULL); });
                EXPECT_EQ(s->n_fd_store, 1u);
                EXPECT_EQ(fdset_size(fds.get()), 2u);
                for (Iterator i = ITERATOR_FIRST;;) {
                        int fd = fdset_iterate(fds.get(), &i);
                        if (fd < 0)
                                break;
                        // F_GETFD fails with EBADF on a closed number, so a result of 0 or more
                        // shows that the descriptor is still open.
                        EXPECT_GE(fcntl(fd, F_GETFD), 0) << fd;
                }
        });
}

// What stopping does with the store under each FileDescriptorStorePreserve=.
TEST(ServiceFDStore, PreserveModeDecidesWhetherAStoppedServiceKeepsItsStore) {
        // One case: the preserve mode, the state the service ends in after a stop, and the number
        // of entries still stored then.
        struct Row {
                ExecPreserveMode preserve;
                ServiceState end;
                size_t left;
        };
        // The row that keeps its store has to stay last, because the clean after the loop works on
        // the service loaded last.
        const Row rows[] = {
                {EXEC_PRESERVE_NO, SERVICE_DEAD, 0},
                {EXEC_PRESERVE_RESTART, SERVICE_DEAD, 0},
                {EXEC_PRESERVE_YES, SERVICE_DEAD_RESOURCES_PINNED, 1},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.preserve);
                        std::string name = "p" + std::to_string(i++) + ".service";
                        Service *s = mc.running(name.c_str(), "FileDescriptorStoreMax=1\n");
                        ASSERT_NE(s, nullptr);
                        s->fd_store_preserve_mode = row.preserve;
                        // /dev/null has no other end that could hang up, so an entry that is gone
                        // afterwards was dropped by the stop.
                        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                        mc.notify(s, {"FDSTORE=1", "FDNAME=pinned"}, {fd});
                        ASSERT_EQ(s->n_fd_store, 1u);
                        EXPECT_GE(mc.job(s, JOB_STOP), 0);
                        // Both SERVICE_DEAD and SERVICE_DEAD_RESOURCES_PINNED count as inactive,
                        // so one condition serves all rows. Waiting for the job to go as well
                        // makes sure the stop is complete.
                        mc.run_until([&] { return unit_active_state(&s->meta) == UNIT_INACTIVE && !s->meta.job; });
                        // The manager's loop releases what the stopped unit holds.
                        mc.call([&] { (void) manager_dispatch_release_resources_queue(mc.m); });
                        EXPECT_EQ(s->state, row.end) << mc.log;
                        EXPECT_EQ(s->n_fd_store, row.left);
                }
                // A pinned service is inactive, and its store goes with a clean of the store alone.
                Service *s = mc.services.back();
                EXPECT_EQ(unit_active_state(&s->meta), UNIT_INACTIVE);
                // The log also holds the output of the earlier stops, so the search for "cleaning"
                // starts at the length noted here.
                size_t at = mc.log.size();
                // Dropping the store needs no helper process: the service goes straight to dead
                // within the call, with no control process and no cleaning state in between.
                mc.call([&] { EXPECT_EQ(unit_clean(&s->meta, EXEC_CLEAN_FDSTORE), 0); });
                EXPECT_EQ(s->state, SERVICE_DEAD);
                EXPECT_EQ(s->n_fd_store, 0u);
                EXPECT_FALSE(pidref_is_set(&s->control_pid));
                EXPECT_EQ(mc.states(s).back(), "dead");
                EXPECT_EQ(mc.log.find("cleaning", at), std::string::npos) << mc.log.substr(at);
        });
}

TEST(ServiceFDStore, ConnectionIsTakenOnlyByAStoppedServiceWithoutOne) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The socket unit is loaded but never started, so its address is not bound. The
                // real connection comes from a listener the test opens itself.
                vxtest::write_file(mc.dir + "/x.socket", "[Socket]\nListenStream=127.0.0.1:1\nAccept=yes\n");
                Unit *su = nullptr;
                mc.call([&] {
                        EXPECT_GE(manager_load_unit_prepare(mc.m, "x.socket", nullptr, nullptr, &su), 0);
                        manager_dispatch_load_queue(mc.m);
                });
                ASSERT_TRUE(su && su->load_state == UNIT_LOADED) << mc.log;
                Socket *sock = SOCKET(su);
                Service *busy = mc.running("busy.service", "");
                Service *s = mc.load("x@1.service", "ExecStart=/bin/sleep 1000\n");
                ASSERT_TRUE(busy && s);
                // Gives the description a known start, to which taking the connection adds the
                // address of the peer.
                ASSERT_EQ(unit_set_description(&s->meta, "Per connection"), 0);

                int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                struct sockaddr_in addr = {};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof addr;
                // The port is still 0 from the zeroed struct, so the kernel picks a free one;
                // getsockname() then reads it back for connect().
                ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
                ASSERT_EQ(listen(lfd, 4), 0);
                ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
                int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
                struct sockaddr_in local = {};
                len = sizeof local;
                ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr *>(&local), &len), 0);
                int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                ASSERT_GE(cfd, 0);

                // A running service refuses with -EAGAIN and leaves cfd open and with the caller,
                // which is why the same descriptor can be given to s next.
                EXPECT_EQ(service_set_socket_fd(busy, cfd, sock, nullptr, false), -EAGAIN);
                EXPECT_EQ(busy->socket_fd, -EBADF);

                auto peer = static_cast<SocketPeer *>(calloc(1, sizeof(SocketPeer)));
                peer->n_ref = 1;
                mc.call([&] { EXPECT_EQ(service_set_socket_fd(s, cfd, sock, peer, true), 0); });
                // The test accepted the connection in place of the socket unit, so it sets the
                // unit's count by hand. Releasing the connection below takes it from 1 to 0.
                sock->n_connections = 1;
                EXPECT_EQ(s->socket_fd, cfd);
                EXPECT_EQ(s->socket_peer, peer);
                EXPECT_TRUE(s->socket_fd_selinux_context_net);
                EXPECT_EQ(s->accept_socket.target, su);
                EXPECT_EQ(std::string(s->meta.description),
                          "Per connection (127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ")");
                // Taking the connection also ties the service to the socket unit, as ordered after
                // it and triggered by it.
                EXPECT_NE(unit_has_dependency(&s->meta, UNIT_ATOM_AFTER, su), nullptr);
                EXPECT_NE(unit_has_dependency(&s->meta, UNIT_ATOM_TRIGGERED_BY, su), nullptr);

                int other = dup(client);
                // A service holds one connection at a time. The second is refused with -EBUSY and
                // stays with the caller, so the test closes it.
                EXPECT_EQ(service_set_socket_fd(s, other, sock, nullptr, false), -EBUSY);
                close(other);

                mc.call([&] { service_release_socket_fd(s); });
                EXPECT_EQ(s->socket_fd, -EBADF);
                EXPECT_EQ(s->socket_peer, nullptr);
                EXPECT_EQ(s->accept_socket.target, nullptr);
                EXPECT_EQ(sock->n_connections, 0u);
                EXPECT_NE(mc.log.find("One connection closed, 0 left."), std::string::npos) << mc.log;
                // other was a copy of the client's end, not of cfd, so it has no influence here:
                // the client sees end of file because the release closed the service's end.
                EXPECT_TRUE(peer_closes(client));
                close(client);
                close(lfd);
        });
}

} // namespace
