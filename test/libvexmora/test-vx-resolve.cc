// The asynchronous resolver against the C library's real lookups, over a fixture /etc/hosts in a sandbox:
// owned and floating queries, releases before the answer, the limits on queries and workers, answers too
// large for one message, re-entry from handlers, event loops, the default resolver and forked children.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "event-run.h"
#include "files.h"
#include "resolve-private.h"
#include "sandbox.h"
#include "vexmora/vx-resolve.h"

namespace {

using vxtest::run_in_sandbox;

// Thirty seconds in microseconds, the limit for a single wait. Waits end as soon as an answer
// arrives, so the size costs nothing unless a test hangs.
constexpr uint64_t WAIT_USEC = 30ULL * 1000 * 1000;

// "fits.test" has as many IPv4 addresses as one answer holds with three socket types each (records of 48
// bytes after a 32-byte header, 10240 bytes at most); "overflow.test" one more.
std::string hosts_fixture() {
        // The first line gives alpha.test an alias, so a lookup by "alpha" can show that the
        // canonical name comes from the file and not from the request.
        std::string s = "10.0.0.1 alpha.test alpha\n10.0.0.2 beta.test\n";
        for (int i = 1; i <= 70; i++)
                s += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " fits.test\n";
        // With three records per address, 70 addresses make 210 * 48 + 32 = 10112 bytes, which
        // fits in 10240. For 71 it is 213 * 48 + 32 = 10256, which does not. The third octet is 0
        // throughout, as i stays below 256.
        for (int i = 1; i <= 71; i++)
                s += "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " overflow.test\n";
        return s;
}

// A sandbox whose host and service lookups read only our files.
void in_resolver_sandbox(const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        // "multi on" makes the files lookup return every address listed for a name and not just
        // the first, which the fits.test and overflow.test counts need. With "files" as the only
        // source, an unknown name fails at once without asking a name server.
        o.files = {{"/etc/hosts", hosts_fixture()},
                   {"/etc/host.conf", "multi on\n"},
                   {"/etc/nsswitch.conf", "hosts: files\nservices: files\n"}};
        run_in_sandbox(o, [&](vxtest::Sandbox &) { body(); });
}

// Filled in by the handlers through their userdata pointer, so it must stay in place until its
// query is answered or released. The starting values differ from real results: a ret or reentry
// still at 1 means that the handler never set it.
struct Answer {
        // One count for two events: a handler adds 1 and the destroy callback adds 100. So 101
        // means answered and then destroyed, and 100 means destroyed without an answer.
        int calls = 0;
        int ret = 1;
        int err = 0;
        std::vector<std::string> addresses; // of the SOCK_STREAM records, in order
        size_t records = 0;
        std::string canonname;
        std::string host = "(null)", serv = "(null)";
        int reentry = 1;
        vx_resolve_query *keep = nullptr; // a reference taken in the handler
};

int on_addrinfo(vx_resolve_query *, int ret, const struct addrinfo *ai, void *userdata) {
        auto *a = static_cast<Answer *>(userdata);
        a->calls++;
        a->ret = ret;
        // errno explains the result only when ret is EAI_SYSTEM, and it has to be saved here
        // before later calls overwrite it.
        a->err = errno;
        for (; ai; ai = ai->ai_next) {
                a->records++;
                // getaddrinfo() sets the canonical name in the first record only, so the null
                // pointers of the later ones must not replace it.
                if (ai->ai_canonname)
                        a->canonname = ai->ai_canonname;
                // Hints without a socket type give each address once per type. Keeping the stream
                // records leaves one entry per address, while records still counts them all.
                if (ai->ai_socktype != SOCK_STREAM || ai->ai_family != AF_INET)
                        continue;
                char buf[INET_ADDRSTRLEN];
                auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
                a->addresses.push_back(inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf));
        }
        return 0;
}

int on_nameinfo(vx_resolve_query *, int ret, const char *host, const char *serv, void *userdata) {
        auto *a = static_cast<Answer *>(userdata);
        a->calls++;
        a->ret = ret;
        a->err = errno;
        // A part that was not asked for, or a failed lookup, arrives as a null pointer, which
        // std::string cannot be built from. The replacement equals the starting value, so calls
        // and ret tell whether the handler ran.
        a->host = host ? host : "(null)";
        a->serv = serv ? serv : "(null)";
        return 0;
}

int on_addrinfo_reenter(vx_resolve_query *q, int ret, const struct addrinfo *ai, void *userdata) {
        auto *a = static_cast<Answer *>(userdata);
        // The resolver is already processing when it calls this handler, so the nested call must
        // be turned away. The result is stored for the test to check.
        a->reentry = vx_resolve_process(vx_resolve_query_get_resolve(q));
        // The extra reference keeps the query alive after the resolver drops its own. The test has
        // to release it.
        a->keep = vx_resolve_query_ref(q);
        return on_addrinfo(q, ret, ai, userdata);
}

int on_addrinfo_fail(vx_resolve_query *, int, const struct addrinfo *, void *) {
        // The value has to come out of vx_resolve_process() unchanged, so it is one that is easily
        // told from a lookup failure.
        return -EXDEV;
}

void count_destroy(void *userdata) {
        static_cast<Answer *>(userdata)->calls += 100;
}

// Waits until fd is readable; the result of poll().
int fd_wait(int fd) {
        struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
        // poll() counts in milliseconds, so the limit becomes 30000. A timeout gives 0, which is
        // why callers test for more than 0.
        return poll(&p, 1, static_cast<int>(WAIT_USEC / 1000));
}

// Handles answers until done() holds.
void process_until(vx_resolve *r, const std::function<bool()> &done) {
        // vx_resolve_wait() runs the handlers itself, so callers need no vx_resolve_process()
        // afterwards. A failed assertion leaves only this helper and not the test, so callers
        // still check the answer they waited for.
        while (!done())
                ASSERT_GE(vx_resolve_wait(r, WAIT_USEC), 0);
}

// Fixing both family and socket type gives one record per address, which keeps the expected lists
// short. The members not named are zero.
const struct addrinfo stream_v4 = {.ai_flags = 0, .ai_family = AF_INET, .ai_socktype = SOCK_STREAM};

struct sockaddr_in ipv4(const char *addr, uint16_t port) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        // The port is given in host order and stored in network order, as the socket address
        // structures require.
        sin.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sin.sin_addr);
        return sin;
}

TEST(Resolve, OwnedAndFloatingQueries) {
        in_resolver_sandbox([] {
                OwnedResolve r;
                ASSERT_EQ(vx_resolve_new(r.put()), 0);
                // The resolver asks to be polled only while an answer is outstanding. With no
                // query yet the mask is empty, and it returns to empty below once the answer is
                // handled.
                EXPECT_EQ(vx_resolve_get_events(r.get()), 0);
                uint64_t t = 0;
                EXPECT_EQ(vx_resolve_get_timeout(r.get(), &t), 0);
                EXPECT_EQ(t, UINT64_MAX);

                // Owned: the caller holds the query, which holds the resolver.
                Answer a;
                struct addrinfo canon = stream_v4;
                canon.ai_flags = AI_CANONNAME;
                OwnedResolveQuery q;
                // The name is the alias and the port is numeric, so the expected canonical name
                // differs from the request and no service table is consulted.
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), q.put(), "alpha", "80", &canon, on_addrinfo, &a), 0);
                EXPECT_EQ(vx_resolve_query_get_resolve(q.get()), r.get());
                EXPECT_EQ(vx_resolve_query_get_floating(q.get()), 0);
                EXPECT_EQ(vx_resolve_query_is_done(q.get()), 0);
                EXPECT_EQ(vx_resolve_get_events(r.get()), POLLIN);
                process_until(r.get(), [&] { return a.calls > 0; });
                EXPECT_EQ(a.ret, 0);
                EXPECT_EQ(a.addresses, std::vector<std::string>{"10.0.0.1"});
                EXPECT_EQ(a.canonname, "alpha.test");
                EXPECT_EQ(vx_resolve_query_is_done(q.get()), 1);
                // The query still exists, held by q, but an answered query no longer gives a
                // reason to poll.
                EXPECT_EQ(vx_resolve_get_events(r.get()), 0);
                // With nothing outstanding, waiting returns 0 immediately and does not block.
                EXPECT_EQ(vx_resolve_wait(r.get(), 0), 0) << "everything is done";

                // Floating: the resolver releases it after its handler, destroy callback and all.
                Answer f;
                // Passing null in place of the query pointer makes the query floating: nobody but
                // the resolver holds a reference to it.
                ASSERT_EQ(resolve_getaddrinfo_with_destroy_callback(r.get(), nullptr, "beta.test", nullptr, &stream_v4,
                                                                    on_addrinfo, count_destroy, &f),
                          0);
                process_until(r.get(), [&] { return f.calls > 0; });
                // One handler call plus 100 from the destroy callback. Both have run by the time
                // the wait returns, although the condition asks only for the first.
                EXPECT_EQ(f.calls, 101);
                EXPECT_EQ(f.addresses, std::vector<std::string>{"10.0.0.2"});
                EXPECT_EQ(vx_resolve_get_events(r.get()), 0);

                // Failures of the lookup reach the handler as they are.
                Answer n;
                ASSERT_EQ(
                        vx_resolve_getaddrinfo(r.get(), nullptr, "missing.test", nullptr, &stream_v4, on_addrinfo, &n),
                        0);
                process_until(r.get(), [&] { return n.calls > 0; });
                // The handler gets the EAI_ code of the lookup itself, not one turned into an
                // errno value, and with it an empty record list.
                EXPECT_EQ(n.ret, EAI_NONAME);
                EXPECT_EQ(n.records, 0u);
        });
}

TEST(Resolve, NameInfo) {
        in_resolver_sandbox([] {
                OwnedResolve r;
                ASSERT_EQ(vx_resolve_new(r.put()), 0);
                struct sockaddr_in sin = ipv4("10.0.0.2", 80);
                auto *sa = reinterpret_cast<const struct sockaddr *>(&sin);

                // Each row selects which parts to return, and the part left out must reach the
                // handler as null. NI_NUMERICSERV keeps the port as "80", so the rows that return
                // a service depend on no service table.
                struct {
                        uint64_t get;
                        int flags;
                        const char *host, *serv;
                } cases[] = {
                        {VX_RESOLVE_GET_BOTH, NI_NUMERICSERV, "beta.test", "80"},
                        {VX_RESOLVE_GET_HOST_NAME, 0, "beta.test", "(null)"},
                        {VX_RESOLVE_GET_SERVICE_NAME, NI_NUMERICSERV, "(null)", "80"},
                        {VX_RESOLVE_GET_BOTH, NI_NUMERICHOST | NI_NUMERICSERV, "10.0.0.2", "80"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.get);
                        Answer a;
                        // The query points to an Answer local to this iteration, so the loop may
                        // not go on before the answer has arrived.
                        ASSERT_EQ(vx_resolve_getnameinfo(r.get(), nullptr, sa, sizeof sin, c.flags, c.get, on_nameinfo,
                                                         &a),
                                  0);
                        process_until(r.get(), [&] { return a.calls > 0; });
                        EXPECT_EQ(a.ret, 0);
                        EXPECT_EQ(a.host, c.host);
                        EXPECT_EQ(a.serv, c.serv);
                }

                Answer u;
                struct sockaddr_in unknown = ipv4("10.9.9.9", 80);
                // NI_NAMEREQD makes an address without a name an error. Without the flag
                // getnameinfo() would succeed and return the address as text.
                ASSERT_EQ(vx_resolve_getnameinfo(r.get(), nullptr, reinterpret_cast<const struct sockaddr *>(&unknown),
                                                 sizeof unknown, NI_NAMEREQD, VX_RESOLVE_GET_HOST_NAME, on_nameinfo,
                                                 &u),
                          0);
                process_until(r.get(), [&] { return u.calls > 0; });
                EXPECT_EQ(u.ret, EAI_NONAME);
                EXPECT_EQ(u.host, "(null)");
        });
}

// No sandbox is needed, since these requests are refused in the call itself and no lookup is
// started.
TEST(Resolve, BadRequests) {
        OwnedResolve r;
        ASSERT_EQ(vx_resolve_new(r.put()), 0);
        Answer a;
        vx_resolve_query *q = nullptr;
        // At least one of node and service has to be given. The next two calls leave out the
        // handler and then the resolver.
        EXPECT_EQ(vx_resolve_getaddrinfo(r.get(), &q, nullptr, nullptr, nullptr, on_addrinfo, &a), -EINVAL);
        EXPECT_EQ(vx_resolve_getaddrinfo(r.get(), &q, "x", nullptr, nullptr, nullptr, &a), -EINVAL);
        EXPECT_EQ(vx_resolve_getaddrinfo(nullptr, &q, "x", nullptr, nullptr, on_addrinfo, &a), -EINVAL);

        struct sockaddr_storage ss = {};
        ss.ss_family = AF_INET;
        auto *sa = reinterpret_cast<const struct sockaddr *>(&ss);
        // The address length of 16 is right for IPv4, so the refusal can only come from the
        // selection value 4.
        EXPECT_EQ(vx_resolve_getnameinfo(r.get(), &q, sa, 16, 0, 4, on_nameinfo, &a), -EINVAL);
        // Eight bytes are too short for an IPv4 socket address, and the 129 in the next call is
        // one byte more than sockaddr_storage holds.
        EXPECT_EQ(vx_resolve_getnameinfo(r.get(), &q, sa, 8, 0, VX_RESOLVE_GET_BOTH, on_nameinfo, &a), -EINVAL);
        EXPECT_EQ(vx_resolve_getnameinfo(r.get(), &q, sa, 129, 0, VX_RESOLVE_GET_BOTH, on_nameinfo, &a), -EINVAL);
        EXPECT_EQ(vx_resolve_getnameinfo(r.get(), &q, nullptr, 16, 0, VX_RESOLVE_GET_BOTH, on_nameinfo, &a), -EINVAL);
        // None of the refused calls wrote to the output argument.
        EXPECT_EQ(q, nullptr);
        EXPECT_EQ(vx_resolve_get_events(r.get()), 0) << "no query was made";
        EXPECT_EQ(vx_resolve_wait(r.get(), 0), 0);
}

// A request too long for one message is refused; the workers stay to answer the next one.
TEST(Resolve, OversizedRequestRefused) {
        in_resolver_sandbox([] {
                OwnedResolve r;
                ASSERT_EQ(vx_resolve_new(r.put()), 0);
                Answer a;
                // The name is 10182 characters. With its NUL, the two bytes of "8" and the 56
                // taken off above, that makes 10241, one over the limit of 10240.
                std::string node(10240 - 56 - 2, 'a'); // with its NUL and the service's, one byte too many
                EXPECT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, node.c_str(), "8", nullptr, on_addrinfo, &a),
                          -EMSGSIZE);
                node.pop_back();
                // One character less fills the message exactly, so the request is sent. The name
                // is far too long for a host, so the lookup fails, and the test does not depend on
                // which error that gives.
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, node.c_str(), "8", &stream_v4, on_addrinfo, &a), 0);
                process_until(r.get(), [&] { return a.calls > 0; });
                EXPECT_NE(a.ret, 0);

                Answer b;
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "alpha.test", nullptr, &stream_v4, on_addrinfo, &b),
                          0);
                process_until(r.get(), [&] { return b.calls > 0; });
                EXPECT_EQ(b.addresses, std::vector<std::string>{"10.0.0.1"});
        });
}

// An answer that does not fit one message comes back as an error, and the worker goes on answering.
TEST(Resolve, OversizedAnswerIsAnError) {
        in_resolver_sandbox([] {
                OwnedResolve r;
                ASSERT_EQ(vx_resolve_new(r.put()), 0);
                // No socket type is set, so every address comes back for stream, datagram and raw
                // sockets. This is what makes 70 addresses 210 records.
                struct addrinfo v4 = {.ai_flags = 0, .ai_family = AF_INET};

                Answer fits;
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "fits.test", nullptr, &v4, on_addrinfo, &fits), 0);
                process_until(r.get(), [&] { return fits.calls > 0; });
                EXPECT_EQ(fits.ret, 0);
                EXPECT_EQ(fits.records, 210u);
                EXPECT_EQ(fits.addresses.size(), 70u);

                Answer over;
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "overflow.test", nullptr, &v4, on_addrinfo, &over),
                          0);
                process_until(r.get(), [&] { return over.calls > 0; });
                // The failure to pack the answer travels as EAI_SYSTEM with the cause in errno,
                // and no part of the record list is delivered.
                EXPECT_EQ(over.ret, EAI_SYSTEM);
                EXPECT_EQ(over.err, ENOBUFS);
                EXPECT_EQ(over.records, 0u);

                Answer next;
                ASSERT_EQ(
                        vx_resolve_getaddrinfo(r.get(), nullptr, "beta.test", nullptr, &stream_v4, on_addrinfo, &next),
                        0);
                process_until(r.get(), [&] { return next.calls > 0; });
                EXPECT_EQ(next.addresses, std::vector<std::string>{"10.0.0.2"});
        });
}

// A query released before its answer never sees it; its destroy callback runs at the release.
TEST(Resolve, ReleasedBeforeAnswer) {
        in_resolver_sandbox([] {
                OwnedResolve r;
                ASSERT_EQ(vx_resolve_new(r.put()), 0);
                Answer a;
                vx_resolve_query *q;
                // A plain pointer is used because the test gives up the only reference itself at a
                // chosen moment.
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), &q, "alpha.test", nullptr, &stream_v4, on_addrinfo, &a), 0);
                ASSERT_EQ(vx_resolve_query_set_destroy_callback(q, count_destroy), 0);
                vx_resolve_destroy_t d = nullptr;
                // Returns 1 because a callback is set, and stores it in d.
                EXPECT_EQ(vx_resolve_query_get_destroy_callback(q, &d), 1);
                EXPECT_EQ(d, count_destroy);
                EXPECT_EQ(vx_resolve_query_unref(q), nullptr);
                // Just the 100 of the destroy callback: the release ran it at once, and the
                // handler was not called.
                EXPECT_EQ(a.calls, 100);

                // The answer still arrives, and is dropped.
                ASSERT_GT(fd_wait(vx_resolve_get_fd(r.get())), 0);
                // An answer without a query still counts as one message handled, hence 1, but the
                // count stays at 100 because nobody is left to receive it.
                EXPECT_EQ(vx_resolve_process(r.get()), 1);
                EXPECT_EQ(a.calls, 100);

                // So are the floating queries still waiting when the resolver goes.
                Answer f1, f2;
                // The resolver is not processed again from here on, so neither handler can run
                // even if the answers have already come in.
                ASSERT_EQ(resolve_getaddrinfo_with_destroy_callback(r.get(), nullptr, "alpha.test", nullptr, &stream_v4,
                                                                    on_addrinfo, count_destroy, &f1),
                          0);
                struct sockaddr_in sin = ipv4("10.0.0.1", 80);
                ASSERT_EQ(resolve_getnameinfo_with_destroy_callback(
                                  r.get(), nullptr, reinterpret_cast<const struct sockaddr *>(&sin), sizeof sin, 0,
                                  VX_RESOLVE_GET_BOTH, on_nameinfo, count_destroy, &f2),
                          0);
                // Releasing the resolver has to keep errno, so it is given a known value just
                // before.
                errno = EXDEV;
                r.reset();
                EXPECT_EQ(errno, EXDEV);
                // Both counts are 100: tearing down the resolver ran each destroy callback once
                // and no handler.
                EXPECT_EQ(f1.calls, 100);
                EXPECT_EQ(f2.calls, 100);
        });
}

// The names of our threads called "vx-resolve", and whether each blocks every signal it may.
std::vector<bool> resolver_threads() {
        std::vector<bool> all_blocked;
        // Every thread of the process has a directory here, the main thread included, so the name
        // decides which are workers. "vx-resolve" is short enough not to be cut by the kernel's
        // limit of 15 characters.
        for (const auto &tid : vxtest::entries("/proc/self/task")) {
                std::string comm;
                std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), comm);
                if (comm != "vx-resolve")
                        continue;
                std::ifstream status("/proc/self/task/" + tid + "/status");
                // SigBlk is a hexadecimal mask in which signal n is bit n - 1. SIGTERM, number 15,
                // is therefore bit 14, or 0x4000.
                uint64_t blocked = 0;
                for (std::string line; std::getline(status, line);)
                        if (line.starts_with("SigBlk:"))
                                blocked = std::stoull(line.substr(7), nullptr, 16);
                bool ok = true;
                for (int sig = 1; sig <= 64; sig++)
                        // SIGKILL and SIGSTOP cannot be blocked, and the C library keeps two for itself.
                        if (sig != SIGKILL && sig != SIGSTOP && sig != 32 && sig != 33 &&
                            !(blocked & (UINT64_C(1) << (sig - 1))))
                                ok = false;
                // One entry per worker, so the size of the result is also the number of workers.
                all_blocked.push_back(ok);
        }
        return all_blocked;
}

TEST(Resolve, LimitsOnQueriesAndWorkers) {
        in_resolver_sandbox([] {
                OwnedResolve r;
                ASSERT_EQ(vx_resolve_new(r.put()), 0);
                // Both vectors have their full size from the start. Queries keep pointers to their
                // Answer, and a vector that grew would move the elements away from under them.
                std::vector<Answer> answers(256);
                std::vector<OwnedResolveQuery> queries(256);

                // Seventeen queries are one more than the 16 workers allowed, so the count below
                // shows the limit and not merely one thread per query.
                for (size_t i = 0; i < 17; i++)
                        ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), queries[i].put(), "alpha.test", nullptr, &stream_v4,
                                                         on_addrinfo, &answers[i]),
                                  0);
                auto threads = resolver_threads();
                EXPECT_EQ(threads.size(), 16u);
                EXPECT_EQ(std::count(threads.begin(), threads.end(), true), 16) << "every worker blocks all signals";

                // Filling up to 256 queries may not add a thread beyond the 16.
                for (size_t i = 17; i < 256; i++)
                        ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), queries[i].put(), "alpha.test", nullptr, &stream_v4,
                                                         on_addrinfo, &answers[i]),
                                  0);
                EXPECT_EQ(resolver_threads().size(), 16u);
                Answer extra;
                // The 257th query is refused with -ENOBUFS while the 256 before it are still held.
                EXPECT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "alpha.test", nullptr, &stream_v4, on_addrinfo,
                                                 &extra),
                          -ENOBUFS);

                // Answered queries still count until they are released.
                process_until(r.get(), [&] { return vx_resolve_get_events(r.get()) == 0; });
                for (const auto &a : answers)
                        EXPECT_EQ(a.calls, 1);
                EXPECT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "alpha.test", nullptr, &stream_v4, on_addrinfo,
                                                 &extra),
                          -ENOBUFS);

                // Releasing a single answered query gives one place back, which is enough for the
                // next request to be accepted.
                queries[3].reset();
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "alpha.test", nullptr, &stream_v4, on_addrinfo,
                                                 &extra),
                          0);
                process_until(r.get(), [&] { return extra.calls > 0; });
                EXPECT_EQ(extra.addresses, std::vector<std::string>{"10.0.0.1"});
        });
}

TEST(Resolve, HandlerReentryAndFailure) {
        in_resolver_sandbox([] {
                OwnedResolve r;
                ASSERT_EQ(vx_resolve_new(r.put()), 0);

                // The handler's query is floating, and gone from the resolver once the handler returned.
                Answer a;
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "alpha.test", nullptr, &stream_v4,
                                                 on_addrinfo_reenter, &a),
                          0);
                process_until(r.get(), [&] { return a.calls > 0; });
                // Processing from inside a handler is refused instead of nesting, and the outer
                // call still completes normally.
                EXPECT_EQ(a.reentry, -EBUSY);
                ASSERT_NE(a.keep, nullptr);
                // Only the reference taken in the handler keeps the query alive. It is cut off
                // from the resolver, so it names none and can no longer change between owned and
                // floating, but it still knows that it was answered.
                EXPECT_EQ(vx_resolve_query_get_resolve(a.keep), nullptr);
                EXPECT_EQ(vx_resolve_query_set_floating(a.keep, 0), -ESTALE);
                EXPECT_EQ(vx_resolve_query_is_done(a.keep), 1);
                vx_resolve_query_unref(a.keep);

                // A handler's failure is what processing returns.
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "alpha.test", nullptr, &stream_v4, on_addrinfo_fail,
                                                 nullptr),
                          0);
                // The answer is awaited and processed by hand, because process_until() would treat
                // the negative result as a failed assertion.
                ASSERT_GT(fd_wait(vx_resolve_get_fd(r.get())), 0);
                EXPECT_EQ(vx_resolve_process(r.get()), -EXDEV);
                // The failing handler used up its answer, so it is not delivered a second time.
                EXPECT_EQ(vx_resolve_process(r.get()), 0) << "nothing more to read";
        });
}

// An owned query made floating is released by the resolver after its answer, and no longer holds it.
TEST(Resolve, SetFloating) {
        in_resolver_sandbox([] {
                // The resolver is held by a plain pointer, since the point of the test is who
                // holds the references at the end.
                vx_resolve *r;
                ASSERT_EQ(vx_resolve_new(&r), 0);
                Answer a;
                vx_resolve_query *q;
                ASSERT_EQ(resolve_getaddrinfo_with_destroy_callback(r, &q, "alpha.test", nullptr, &stream_v4,
                                                                    on_addrinfo, count_destroy, &a),
                          0);
                // The return value tells whether anything changed: 0 for the state the query is
                // already in, 1 for a real switch.
                EXPECT_EQ(vx_resolve_query_set_floating(q, 0), 0);
                EXPECT_EQ(vx_resolve_query_set_floating(q, 1), 1);
                EXPECT_EQ(vx_resolve_query_get_floating(q), 1);
                EXPECT_EQ(vx_resolve_query_set_floating(q, 1), 0);
                vx_resolve_query_unref(q); // the resolver's reference remains

                process_until(r, [&] { return a.calls > 0; });
                // The handler ran once and the destroy callback once, so the caller's release
                // above did not destroy the query while it was waiting.
                EXPECT_EQ(a.calls, 101);
                EXPECT_EQ(vx_resolve_unref(r), nullptr); // the last reference: the query held none
        });
}

TEST(Resolve, EventLoop) {
        in_resolver_sandbox([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                OwnedResolve r;
                ASSERT_EQ(vx_resolve_new(r.put()), 0);
                pid_t tid;
                // Without an event loop the resolver belongs to no thread, so there is no thread
                // id to report.
                EXPECT_EQ(vx_resolve_get_tid(r.get(), &tid), -ENXIO);

                ASSERT_EQ(vx_resolve_attach_event(r.get(), e.get(), 5), 0);
                EXPECT_EQ(vx_resolve_get_event(r.get()), e.get());
                // A resolver can be attached to one loop at a time, and even the same loop is
                // refused until it has been detached.
                EXPECT_EQ(vx_resolve_attach_event(r.get(), e.get(), 5), -EBUSY);

                Answer a, b;
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "alpha.test", nullptr, &stream_v4, on_addrinfo, &a),
                          0);
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "beta.test", nullptr, &stream_v4, on_addrinfo, &b),
                          0);
                // Nothing here calls the resolver directly: the loop watches its descriptor and
                // runs both handlers.
                vxtest::run_event_until(e.get(), [&] { return a.calls > 0 && b.calls > 0; });
                EXPECT_EQ(a.addresses, std::vector<std::string>{"10.0.0.1"});
                EXPECT_EQ(b.addresses, std::vector<std::string>{"10.0.0.2"});

                // The first detach returns 1 because a loop was attached, and the second returns 0
                // because none is left.
                EXPECT_EQ(vx_resolve_detach_event(r.get()), 1);
                EXPECT_EQ(vx_resolve_detach_event(r.get()), 0);
                EXPECT_EQ(vx_resolve_get_event(r.get()), nullptr);
        });
}

TEST(Resolve, DefaultResolver) {
        // A child of its own keeps a default resolver left by another test from changing the first
        // result.
        vxtest::run_in_child([] {
                // With null the call creates nothing and only tells whether a default resolver
                // exists, here none yet.
                EXPECT_EQ(vx_resolve_default(nullptr), 0);
                vx_resolve *a, *b;
                // Returns 1 when it creates the resolver and 0 when it hands out the existing one.
                // Either way the caller gets a reference and has to release it.
                ASSERT_EQ(vx_resolve_default(&a), 1);
                EXPECT_EQ(vx_resolve_default(nullptr), 1);
                ASSERT_EQ(vx_resolve_default(&b), 0);
                EXPECT_EQ(a, b);
                pid_t tid = 0;
                // The default resolver belongs to the thread that asked for it, so it reports a
                // thread id even without an event loop.
                EXPECT_EQ(vx_resolve_get_tid(a, &tid), 0);
                EXPECT_EQ(tid, gettid());
                vx_resolve_unref(b);
                vx_resolve_unref(a);
                // Giving up both references destroys the resolver and the default is forgotten, so
                // the same question gets 0 again.
                EXPECT_EQ(vx_resolve_default(nullptr), 0);
        });
}

// A forked child may not use its copy, and releasing it there leaves the parent's workers alone.
TEST(Resolve, ForkedChild) {
        in_resolver_sandbox([] {
                OwnedResolve r;
                ASSERT_EQ(vx_resolve_new(r.put()), 0);
                Answer a;
                OwnedResolveQuery q;
                // The query is made before the fork, so the child inherits a copy of a resolver in
                // use, with an answer still to come.
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), q.put(), "alpha.test", nullptr, &stream_v4, on_addrinfo, &a),
                          0);

                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        // fork() copies only the calling thread, so the child has the memory of
                        // the resolver but none of its workers. Every use must be refused there
                        // with -ECHILD.
                        Answer c;
                        EXPECT_EQ(vx_resolve_process(r.get()), -ECHILD);
                        EXPECT_EQ(vx_resolve_get_fd(r.get()), -ECHILD);
                        EXPECT_EQ(vx_resolve_query_is_done(q.get()), -ECHILD);
                        EXPECT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "beta.test", nullptr, nullptr, on_addrinfo,
                                                         &c),
                                  -ECHILD);
                        // Two references exist at the fork, one held by r and one by the owned
                        // query q. Dropping both takes the child's copy down to zero and so
                        // through its cleanup.
                        vx_resolve_unref(r.get());
                        vx_resolve_unref(r.get());
                        // The child ends here. If it went on, the destructor of r would release a
                        // reference that is already gone.
                        vxtest::exit_child(0);
                }
                int status;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                // A status of 0 means a normal exit with code 0, so a child killed by a signal
                // during the release would show up as well.
                EXPECT_EQ(status, 0);

                // The parent's earlier query must still be answered, and the new one below shows
                // that its workers go on taking requests after the child's release.
                process_until(r.get(), [&] { return a.calls > 0; });
                Answer b;
                ASSERT_EQ(vx_resolve_getaddrinfo(r.get(), nullptr, "beta.test", nullptr, &stream_v4, on_addrinfo, &b),
                          0);
                process_until(r.get(), [&] { return b.calls > 0; });
                EXPECT_EQ(b.addresses, std::vector<std::string>{"10.0.0.2"});
        });
}

} // namespace
