// The native protocol client against a datagram socket and a stream socket of the test's own, in a
// private /run: the exact bytes of each record, the memory-file path for big records, and the stream
// header.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fd-util.h"
#include "journal-send.h"
#include "log-listeners.h"
#include "sandbox.h"
#include "vexmora/vx-journal.h"

namespace {

using namespace std::string_literals;
using vxtest::JournalListener;

// The field the client appends, as the last one, to a record that has no SYSLOG_IDENTIFIER of its
// own. The name is read at each call, so the result follows a changed
// program_invocation_short_name.
std::string identifier() {
        return "SYSLOG_IDENTIFIER="s + program_invocation_short_name + "\n";
}

// The iovec borrows the string's bytes, so the string must outlive every send that uses it. The
// length comes from size(), which keeps NUL bytes inside a value and leaves the terminator out.
struct iovec field(const std::string &s) {
        return {const_cast<char *>(s.data()), s.size()};
}

// Runs body with a listener at the daemon's socket in a private /run.
void with_socket(const std::function<void(JournalListener &)> &body) {
        vxtest::run_in_sandbox({.pid_ns = false}, [&](vxtest::Sandbox &) {
                // The listener is built inside the sandbox and before the body runs, so its socket
                // is in the private /run by the time of the first send.
                JournalListener journal;
                body(journal);
        });
}

// A record that does not come within five seconds turns into a marker text, so the caller's
// comparison fails instead of reading an empty optional.
std::string next_raw(JournalListener &journal) {
        std::optional<vxtest::JournalRecord> r = journal.next(std::chrono::seconds(5));
        return r ? r->raw : "<nothing>";
}

// One message that carries a descriptor and no payload: the record's memory file.
int receive_fd(int socket_fd) {
        char buf[1];
        // The CMSG macros read this buffer as a struct cmsghdr, and a plain char array would not
        // promise the alignment for that.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        // The send under test has returned by now, so its message is already queued. Not waiting
        // turns a missing message into -1 rather than a hang.
        ssize_t n = recvmsg(socket_fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        // Zero is the one good result: -1 is an error, and 1 means that a payload byte landed in
        // buf, as with a record sent as a plain datagram.
        if (n != 0)
                return -1;
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        if (!c || c->cmsg_type != SCM_RIGHTS)
                return -1;
        int fd;
        // Copied rather than read through a cast, because CMSG_DATA need not be aligned for an
        // int. The caller owns the descriptor from here on.
        memcpy(&fd, CMSG_DATA(c), sizeof(fd));
        return fd;
}

std::string file_contents(int fd) {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        std::string s(st.st_size, '\0');
        // A passed descriptor shares its file offset with the sender's. Reading at an explicit
        // offset 0 gets the whole file wherever that offset stands.
        EXPECT_EQ(pread(fd, s.data(), s.size(), 0), st.st_size);
        return s;
}

struct SendCase {
        const char *name;
        std::vector<std::string> fields;
        int result;
        std::string wire; // without the identifier the client adds
        bool adds_identifier;
};

TEST(JournalSend, Datagrams) {
        // A value with a line break goes out as name, line break, 64-bit little-endian length, raw
        // value and line break: "x\ny" has 3 bytes, hence \x03 and seven zeros. These literals
        // need the s suffix, since a conversion from a plain literal would end at the first \0.
        const SendCase cases[] = {
                {"binary form", {"A=x\ny"}, 0, "A\n\x03\0\0\0\0\0\0\0x\ny\n"s, true},
                {"empty value", {"A="}, 0, "A=\n", true},
                {"text and binary", {"MESSAGE=hi", "B=\n"}, 0, "MESSAGE=hi\nB\n\x01\0\0\0\0\0\0\0\n\n"s, true},
                {"own identifier", {"SYSLOG_IDENTIFIER=me", "A=1"}, 0, "SYSLOG_IDENTIFIER=me\nA=1\n", false},
                {"longer name is no identifier", {"SYSLOG_IDENTIFIERS=me"}, 0, "SYSLOG_IDENTIFIERS=me\n", true},
                {"no =", {"A"}, -EINVAL, "", false},
                {"one byte", {"="}, -EINVAL, "", false},
                {"empty name", {"=x"}, -EINVAL, "", false},
                {"line break in the name", {"A\nB=x"}, -EINVAL, "", false},
                {"bad second field", {"A=1", "B"}, -EINVAL, "", false},
        };
        with_socket([&](JournalListener &journal) {
                for (const SendCase &c : cases) {
                        SCOPED_TRACE(c.name);
                        std::vector<struct iovec> iov;
                        for (const std::string &f : c.fields)
                                iov.push_back(field(f));
                        // Errors come back as the return value only. The caller's errno has to
                        // survive accepted and rejected records alike.
                        errno = 4711;
                        EXPECT_EQ(vx_journal_sendv(iov.data(), iov.size()), c.result);
                        EXPECT_EQ(errno, 4711);
                        // Rejected cases skip the read, which would wait its full five seconds for
                        // a record that never comes.
                        if (c.result == 0) {
                                EXPECT_EQ(next_raw(journal), c.wire + (c.adds_identifier ? identifier() : ""));
                        }
                        // Shows that an accepted call sent exactly one record and a rejected one
                        // sent none. For "bad second field" this means that the good A=1 did not
                        // go out ahead of the error.
                        EXPECT_TRUE(journal.drain().empty());
                }
                // Three separate argument errors: a null base with a nonzero length, a null array
                // with a nonzero count, and a count of zero with a valid array.
                struct iovec null_field = {nullptr, 4};
                EXPECT_EQ(vx_journal_sendv(&null_field, 1), -EINVAL);
                EXPECT_EQ(vx_journal_sendv(nullptr, 1), -EINVAL);
                EXPECT_EQ(vx_journal_sendv(&null_field, 0), -EINVAL);

                // A process name a receiver could misread adds no identifier.
                for (const char *unsafe : {"a\"b", "a'b", "a\\b", "a\x7f", "a\tb"}) {
                        char *saved = program_invocation_short_name;
                        // The name is put back before anything else uses it. The checks in between
                        // are EXPECTs, which do not leave the loop body early, so the restore is
                        // reached.
                        program_invocation_short_name = const_cast<char *>(unsafe);
                        std::string f = "A=1";
                        struct iovec iov = field(f);
                        EXPECT_EQ(vx_journal_sendv(&iov, 1), 0);
                        program_invocation_short_name = saved;
                        EXPECT_EQ(next_raw(journal), "A=1\n") << unsafe;
                }
                EXPECT_TRUE(journal.drain().empty());
        });
}

TEST(JournalSend, FormattedForms) {
        with_socket([&](JournalListener &journal) {
                // Each format takes its own arguments before the next format is read: "C=%.1f %c"
                // consumes both 1.5 and 'z'. The null pointer in the place of a format ends the
                // list.
                EXPECT_EQ(vx_journal_send("A=%s", "x", "B=%i", 5, "C=%.1f %c", 1.5, 'z', nullptr), 0);
                EXPECT_EQ(next_raw(journal), "A=x\nB=5\nC=1.5 z\n" + identifier());
                // Through pointers: a list of nothing but its end is what the sentinel check warns about.
                int (*send)(const char *, ...) = vx_journal_send;
                int (*send_with_location)(const char *, const char *, const char *, const char *, ...) =
                        vx_journal_send_with_location;
                EXPECT_EQ(send(nullptr), -EINVAL);
                // The same empty list is accepted here because the three location fields already
                // make a record. File and line come with their field names, while the function is
                // a bare name that gets CODE_FUNC= put in front.
                EXPECT_EQ(send_with_location("CODE_FILE=f.c", "CODE_LINE=7", "fn", nullptr), 0);
                EXPECT_EQ(next_raw(journal), "CODE_FILE=f.c\nCODE_LINE=7\nCODE_FUNC=fn\n" + identifier());

                // The line break at the end of the text is dropped, so the message stays in the
                // text form.
                EXPECT_EQ(vx_journal_print(6, "hello %s\n", "world"), 0);
                EXPECT_EQ(next_raw(journal), "MESSAGE=hello world\nPRIORITY=6\n" + identifier());
                // Nothing is left of this text once white space is trimmed. The call succeeds
                // without sending, which the drain below confirms, as it does for the two
                // priorities just outside 0 to 7.
                EXPECT_EQ(vx_journal_print(3, " \t\n"), 0);
                EXPECT_EQ(vx_journal_print(8, "x"), -EINVAL);
                EXPECT_EQ(vx_journal_print(-1, "x"), -EINVAL);
                EXPECT_TRUE(journal.drain().empty());

                // Past the stack buffer the text is formatted again, whole.
                std::string big(2048, 'm');
                EXPECT_EQ(vx_journal_print(5, "%s", big.c_str()), 0);
                EXPECT_EQ(next_raw(journal), "MESSAGE=" + big + "\nPRIORITY=5\n" + identifier());
                // With the 8 bytes of "MESSAGE=" this makes exactly 1 MiB, 1048576 bytes, which is
                // refused. The next record read has to be the one from the call after it, so
                // nothing may have been sent here.
                std::string huge(1024 * 1024 - 8, 'h');
                EXPECT_EQ(vx_journal_print(5, "%s", huge.c_str()), -ENOBUFS);

                EXPECT_EQ(vx_journal_print_with_location(4, "CODE_FILE=a.c", "CODE_LINE=1", "f", "m"), 0);
                EXPECT_EQ(next_raw(journal),
                          "MESSAGE=m\nPRIORITY=4\nCODE_FILE=a.c\nCODE_LINE=1\nCODE_FUNC=f\n" + identifier());
                EXPECT_EQ(vx_journal_print_with_location(4, nullptr, "CODE_LINE=1", "f", "m"), -EINVAL);

                std::string a = "A=1";
                struct iovec iov = field(a);
                EXPECT_EQ(vx_journal_sendv_with_location("CODE_FILE=a.c", "CODE_LINE=2", "g", &iov, 1), 0);
                EXPECT_EQ(next_raw(journal), "A=1\nCODE_FILE=a.c\nCODE_LINE=2\nCODE_FUNC=g\n" + identifier());

                // Set right before the call, because the call reads errno for both the message
                // text and the ERRNO field, here 2, and must then leave it as it was.
                errno = ENOENT;
                EXPECT_EQ(vx_journal_perror("open"), 0);
                EXPECT_EQ(errno, ENOENT);
                EXPECT_EQ(next_raw(journal),
                          "PRIORITY=3\nMESSAGE=open: "s + strerror(ENOENT) + "\nERRNO=2\n" + identifier());
                errno = EPERM;
                // An empty prefix also drops the ": ", leaving the bare error text. Here the
                // location fields come first, whereas the print and sendv forms put them after the
                // caller's fields.
                EXPECT_EQ(vx_journal_perror_with_location("CODE_FILE=b.c", "CODE_LINE=3", "h", ""), 0);
                EXPECT_EQ(errno, EPERM);
                EXPECT_EQ(next_raw(journal), "CODE_FILE=b.c\nCODE_LINE=3\nCODE_FUNC=h\nPRIORITY=3\nMESSAGE="s +
                                                     strerror(EPERM) + "\nERRNO=1\n" + identifier());
                EXPECT_TRUE(journal.drain().empty());
        });
}

// One case is big in bytes, the other in number of fields: 2000 fields come to only some kilobytes
// but exceed the 1024 iovec entries that Linux takes in one sendmsg.
struct BigCase {
        const char *name;
        std::vector<std::string> fields;
};

TEST(JournalSend, BigRecordsTravelAsSealedMemoryFiles) {
        BigCase nine_mib = {"9 MiB", {"MESSAGE=" + std::string(9 * 1024 * 1024, 'x'), "V=a\nb"}};
        BigCase many = {"2000 fields", {}};
        for (int i = 0; i < 2000; i++)
                many.fields.push_back("F" + std::to_string(i) + "=" + (i % 7 == 0 ? "l\nb" : "v"));

        with_socket([&](JournalListener &journal) {
                for (const BigCase *c : {&nine_mib, &many}) {
                        SCOPED_TRACE(c->name);
                        std::vector<struct iovec> iov;
                        std::string expected;
                        for (const std::string &f : c->fields) {
                                iov.push_back(field(f));
                                // The first '=' ends the name; later ones would belong to the
                                // value.
                                size_t eq = f.find('=');
                                std::string value = f.substr(eq + 1);
                                if (value.find('\n') == std::string::npos)
                                        expected += f + "\n";
                                else {
                                        // The length is little-endian on every host, so it is
                                        // converted before its bytes are copied: "l\nb" gives 3
                                        // and then seven zero bytes.
                                        uint64_t le = htole64(value.size());
                                        expected += f.substr(0, eq) + "\n" +
                                                    std::string(reinterpret_cast<char *>(&le), 8) + value + "\n";
                                }
                        }
                        expected += identifier();

                        ASSERT_EQ(vx_journal_sendv(iov.data(), iov.size()), 0);
                        // Read straight from the listener's socket, since the message holds only a
                        // descriptor and the record's bytes are in the file behind it.
                        OwnedFd fd{receive_fd(journal.fd())};
                        ASSERT_TRUE(fd);
                        // Together these fix the file's size and contents and forbid changes to
                        // the seals. The mask below lets further seals pass.
                        const int all = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
                        EXPECT_EQ(fcntl(fd.get(), F_GET_SEALS) & all, all);
                        // A plain truth check keeps a mismatch from printing megabytes of both
                        // strings.
                        EXPECT_TRUE(file_contents(fd.get()) == expected);
                }
        });
}

TEST(JournalSend, NoDaemonIsSuccess) {
        vxtest::run_in_sandbox({.pid_ns = false}, [&](vxtest::Sandbox &) {
                // No listener exists in this sandbox. The big record is there because the
                // memory-file path must report success as well, not only the plain datagram.
                std::string a = "A=1", big = "A=" + std::string(9 * 1024 * 1024, 'b');
                struct iovec iov = field(a), big_iov = field(big);
                errno = EXDEV;
                EXPECT_EQ(vx_journal_sendv(&iov, 1), 0);
                EXPECT_EQ(vx_journal_sendv(&big_iov, 1), 0);
                EXPECT_EQ(vx_journal_print(6, "x"), 0);
                EXPECT_EQ(vx_journal_send("A=b", nullptr), 0);
                EXPECT_EQ(vx_journal_perror("x"), 0);
                EXPECT_EQ(errno, EXDEV);
                EXPECT_GE(journal_fd(), 0);
                EXPECT_EQ(journal_fd(), journal_fd());
                // The return value tells whether the mode changed: 1 on switching to nonblocking,
                // 0 on asking for it again, 1 on switching back. The order matters, as all three
                // calls act on the one shared socket.
                EXPECT_EQ(journal_fd_nonblock(true), 1);
                EXPECT_EQ(journal_fd_nonblock(true), 0);
                EXPECT_EQ(journal_fd_nonblock(false), 1);
        });
}

TEST(JournalSend, OneSocketForAllThreads) {
        vxtest::run_in_child([] {
                std::vector<std::thread> threads;
                std::vector<int> fds(8, -1);
                // Threads spin on this flag until all have been started, so that their calls
                // overlap. Otherwise the first could be done before the last exists.
                std::atomic<bool> go{false};
                for (size_t i = 0; i < fds.size(); i++)
                        threads.emplace_back([&, i] {
                                while (!go)
                                        ;
                                // Each thread writes only its own element of a vector that is
                                // already at full size, and the joins come before the reads, so no
                                // lock is needed.
                                fds[i] = journal_fd();
                        });
                go = true;
                for (std::thread &t : threads)
                        t.join();
                // Without this, eight failures of -1 would pass as equal.
                EXPECT_GE(fds[0], 0);
                for (int fd : fds)
                        EXPECT_EQ(fd, fds[0]);
        });
}

struct StreamCase {
        const char *name_space;
        const char *identifier;
        int priority;
        int level_prefix;
        int result;
        std::string header;
};

TEST(JournalSend, StreamHeader) {
        // The header is seven lines: identifier, an empty line, priority, level prefix and three
        // zeros. A null identifier leaves its line empty, and one with a line break is refused, as
        // it would shift the lines after it.
        const StreamCase cases[] = {
                {nullptr, "app", 6, 0, 0, "app\n\n6\n0\n0\n0\n0\n"},
                {nullptr, nullptr, 0, 1, 0, "\n\n0\n1\n0\n0\n0\n"},
                {"foo", "x", 7, 0, 0, "x\n\n7\n0\n0\n0\n0\n"},
                {nullptr, "a\nb", 6, 0, -EINVAL, ""},
                {"a*b", "x", 6, 0, -EINVAL, ""},
                {nullptr, "x", 8, 0, -EINVAL, ""},
                {"bar", "x", 6, 0, -ENOENT, ""},
        };
        vxtest::run_in_sandbox({.pid_ns = false}, [&](vxtest::Sandbox &) {
                for (const StreamCase &c : cases) {
                        SCOPED_TRACE(c.header);
                        // A failing case listens in the default directory only. For "bar" no
                        // directory of its own is made, so -ENOENT also shows that the client does
                        // not fall back to the default socket.
                        std::string dir = c.name_space && c.result == 0 ? "/run/vexmora/journal."s + c.name_space
                                                                        : "/run/vexmora/journal";
                        ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
                        OwnedFd listener{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                        struct sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = {}};
                        std::string path = dir + "/stdout";
                        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
                        // Cases share the default directory, and bind fails on a path where an
                        // earlier case left its socket file.
                        unlink(path.c_str());
                        ASSERT_EQ(bind(listener.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
                        // Must come before the client call: a connection to a listening socket
                        // completes through the backlog, so one thread can connect, write and only
                        // then accept.
                        ASSERT_EQ(listen(listener.get(), 1), 0);

                        int r = vx_journal_stream_fd_with_namespace(c.name_space, c.identifier, c.priority,
                                                                    c.level_prefix);
                        if (c.result < 0) {
                                EXPECT_EQ(r, c.result);
                                continue;
                        }
                        ASSERT_GE(r, 0);
                        OwnedFd fd{r};
                        OwnedFd peer{accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
                        ASSERT_TRUE(peer);
                        ASSERT_EQ(write(fd.get(), "text\n", 5), 5);
                        // Closing the client's end gives the loop below its end of file; with it
                        // open, read would block after the last byte.
                        fd.reset();
                        std::string got;
                        char buf[256];
                        ssize_t n;
                        while ((n = read(peer.get(), buf, sizeof(buf))) > 0)
                                got.append(buf, n);
                        EXPECT_EQ(got, c.header + "text\n");
                }
        });
        // The header of "app" at priority 6: identifier and 12 bytes.
        EXPECT_EQ(cases[0].header.size(), 15U);
}

} // namespace
