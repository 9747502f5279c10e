// The PAM module helpers on Linux-PAM itself: handles started on service files in the sandbox, the
// messages read from a syslog socket on the sandbox's /dev/log, a private dbus-daemon as the system bus
// for the test module (pam-test-module.cc) that PAM loads.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dbus-broker.h"
#include "fd-util.h"
#include "files.h"
#include "missing-peer.h"
#include "pam-util.h"
#include "sandbox.h"

// PAM's texts hold no "%"; this one error number gets one, to show it never becomes part of a format.
constexpr int PERCENT_ERROR = 1234;
// Defined in the test program itself, this takes the place of libpam's function of the same name
// in dynamic symbol lookup, for the tests' own calls as well.
extern "C" const char *pam_strerror(pam_handle_t *handle, int error) {
        using Real = const char *(*) (pam_handle_t *, int);
        // RTLD_NEXT looks past this program to the next definition, libpam's own; a plain call
        // here would recurse. The static keeps the pointer, so the lookup happens once.
        static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pam_strerror"));
        return error == PERCENT_ERROR ? "100%s wrong" : real(handle, error);
}

namespace {

// The messages syslog() sends to /dev/log: their level and text.
class SyslogSink {
      public:
        // A constructor can't return early through an ASSERT, so a failed bind is recorded with
        // EXPECT and the object lives on without receiving anything.
        SyslogSink() {
                // Datagrams keep message boundaries: one recv() gives one whole syslog message,
                // with no splitting to do.
                fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                struct sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = "/dev/log"};
                // bind() creates the socket node and fails if the path exists, so /dev must be
                // writable and hold no log socket yet; with_handle() asks for a private /dev.
                EXPECT_EQ(bind(fd_.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0) << strerror(errno);
        }
        struct Message {
                int level;
                std::string text;
        };
        // Every message sent so far.
        std::vector<Message> take() {
                // Reading empties the queue, so each message is returned by a single take().
                std::vector<Message> all;
                char buf[4096];
                for (;;) {
                        struct pollfd p = {.fd = fd_.get(), .events = POLLIN, .revents = 0};
                        // The zero timeout makes this a check and not a wait. It suffices because
                        // a local datagram is queued by the time the sender's call returns;
                        // messages from another process need that process to be waited for first.
                        if (poll(&p, 1, 0) <= 0)
                                break;
                        ssize_t n = recv(fd_.get(), buf, sizeof(buf), 0);
                        if (n <= 0)
                                break;
                        // The length is passed because recv() adds no terminating NUL to the
                        // buffer.
                        std::string m(buf, n);
                        // A message starts with its priority in angle brackets. Skipping the first
                        // character lets atoi() read the digits and stop at the closing bracket.
                        int prio = atoi(m.c_str() + 1);
                        // The low three bits are the level, the rest the facility: 83 is 80
                        // (LOG_AUTHPRIV) plus 3, and 83 & 7 gives 3, LOG_ERR. The text keeps its
                        // whole prefix, so callers match the end or a part of it.
                        all.push_back({prio & 7, m});
                }
                return all;
        }
        // The one message holding text, a failure when there is none or several.
        Message find(const std::string &text) {
                // All waiting messages are consumed, also those that don't match; a later find()
                // sees just what was sent in between.
                std::vector<Message> hits;
                for (auto &m : take())
                        if (m.text.find(text) != std::string::npos)
                                hits.push_back(m);
                EXPECT_EQ(hits.size(), 1u) << text;
                // Level -1 equals no syslog level, so a caller's check of the level fails too
                // instead of reading past an empty vector.
                return hits.empty() ? Message{-1, ""} : hits[0];
        }

      private:
        OwnedFd fd_;
};

// Carries a C++ callable through PAM's plain C callback: its address travels as appdata_ptr and
// comes back to converse() as userdata.
struct Conversation {
        // Empty until a test sets it, and calling an empty std::function throws, so assign it
        // before the first prompt that reaches converse().
        std::function<int(const struct pam_message *, struct pam_response **)> answer;
};

// The helpers under test prompt with one message at a time, so msg[0] is the whole request; the
// answer's return value becomes the conversation's result.
int converse(int n, const struct pam_message **msg, struct pam_response **resp, void *userdata) {
        EXPECT_EQ(n, 1);
        return static_cast<Conversation *>(userdata)->answer(msg[0], resp);
}

// Runs body with a handle of service "vxtest" for user "alice", its service file naming the test module.
void with_handle(const std::function<void(pam_handle_t *, SyslogSink &, Conversation &)> &body,
                 bool with_conv_function = true) {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        opts.pid_ns = false;
        // The body runs inside the sandbox, so the service file, the log socket and any
        // environment changes are made there.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                vxtest::make_dirs("/tmp/pam.d");
                // The file has an auth line alone, so pam_authenticate() is the call that runs the
                // module.
                vxtest::write_file("/tmp/pam.d/vxtest", "auth required " VX_TEST_PAM_MODULE "\n");
                // Bound before pam_start_confdir(), so that messages logged during the start
                // already have a receiver.
                SyslogSink sink;
                // Declared before the handle is started and alive until after pam_end(), as PAM
                // holds its address for all that time.
                Conversation c;
                struct pam_conv conv = {.conv = with_conv_function ? converse : nullptr, .appdata_ptr = &c};
                pam_handle_t *handle = nullptr;
                // The directory is passed explicitly, so the service is found in /tmp/pam.d and
                // not in the system's configuration.
                ASSERT_EQ(pam_start_confdir("vxtest", "alice", &conv, "/tmp/pam.d", &handle), PAM_SUCCESS);
                body(handle, sink, c);
                // An ASSERT failing in body returns from body alone, so the handle is still ended
                // here, which runs the clean-ups of data the module attached to it.
                EXPECT_EQ(pam_end(handle, PAM_SUCCESS), PAM_SUCCESS);
        }));
}

TEST(PamUtil, Logging) {
        with_handle([](pam_handle_t *h, SyslogSink &sink, Conversation &) {
                std::string auth_err = pam_strerror(h, PAM_AUTH_ERR);
                // Each row delays its call until the loop has set errno. The rows show that
                // @PAMERR@ is replaced at the end of the format but kept in the middle, that an
                // error text containing a percent sign gives "n/a", and that of the errno values
                // tried -ENOMEM becomes PAM_BUF_ERR and the others PAM_SERVICE_ERR.
                struct Row {
                        std::function<int()> call;
                        int result, level;
                        // The leading space ties the text to the end of the syslog prefix, so
                        // nothing may be inserted before it.
                        std::string text;
                } rows[] = {
                        {[h] {
                                 return pam_syslog_pam_error(h, LOG_ERR, PAM_AUTH_ERR,
                                                             "Failed to get bus connection: @PAMERR@");
                         },
                         PAM_AUTH_ERR, LOG_ERR, " Failed to get bus connection: " + auth_err},
                        {[h] { return pam_syslog_pam_error(h, LOG_NOTICE, PAM_AUTH_ERR, "plain %d @PAMERR@ kept", 5); },
                         PAM_AUTH_ERR, LOG_NOTICE, " plain 5 @PAMERR@ kept"},
                        {[h] { return pam_syslog_pam_error(h, LOG_ERR, PERCENT_ERROR, "%s: @PAMERR@", "odd"); },
                         PERCENT_ERROR, LOG_ERR, " odd: n/a"},
                        // The level is used, whatever it is.
                        {[h] { return pam_syslog_errno(h, LOG_WARNING, -EIO, "io: %m"); }, PAM_SERVICE_ERR, LOG_WARNING,
                         " io: Input/output error"},
                        {[h] { return pam_syslog_errno(h, LOG_ERR, -ENOMEM, "mem %s: %m", "x"); }, PAM_BUF_ERR, LOG_ERR,
                         " mem x: Cannot allocate memory"},
                        {[h] { return pam_syslog_errno(h, LOG_ERR, EPERM, "positive: %m"); }, PAM_SERVICE_ERR, LOG_ERR,
                         " positive: Operation not permitted"},
                };
                for (const auto &row : rows) {
                        SCOPED_TRACE(row.text);
                        // No row uses ENOTTY. A %m that read the global errno instead of the
                        // argument would print the wrong text, and a helper that changed errno is
                        // caught after the call.
                        errno = ENOTTY;
                        EXPECT_EQ(row.call(), row.result);
                        EXPECT_EQ(errno, ENOTTY);
                        auto m = sink.find(row.text);
                        EXPECT_EQ(m.level, row.level);
                        // Compared at the end, since priority, time and program name come first
                        // and vary.
                        EXPECT_TRUE(m.text.ends_with(row.text)) << m.text;
                }
        });
}

TEST(PamUtil, ItemsInOneCall) {
        with_handle([](pam_handle_t *h, SyslogSink &, Conversation &) {
                // The first pointer starts as something other than NULL, so finding NULL
                // afterwards proves that the call wrote to it.
                const void *unknown = &h, *service = nullptr, *user = nullptr;
                // Pairs of item type and destination, closed by 0. PAM knows no item 4711, yet the
                // call succeeds and goes on to the pairs behind it. The strings found belong to
                // PAM and are not freed here.
                EXPECT_EQ(pam_get_item_many_internal(h, 4711, &unknown, PAM_SERVICE, &service, PAM_USER, &user, 0),
                          PAM_SUCCESS);
                EXPECT_EQ(unknown, nullptr); // as PAM leaves it
                EXPECT_STREQ(static_cast<const char *>(service), "vxtest");
                EXPECT_STREQ(static_cast<const char *>(user), "alice");
        });
}

// malloc'd responses as PAM hands them over.
struct pam_response *response_of(const char *text) {
        // Zeroed memory leaves resp_retcode at 0. Both blocks come from malloc because the
        // receiver releases them with free().
        auto *r = static_cast<struct pam_response *>(calloc(1, sizeof(struct pam_response)));
        r->resp = text ? strdup(text) : nullptr;
        return r;
}

TEST(PamUtil, Prompt) {
        with_handle([](pam_handle_t *h, SyslogSink &sink, Conversation &c) {
                std::string asked;
                int style = -1;
                c.answer = [&](const struct pam_message *m, struct pam_response **resp) {
                        // Copied into a string, since the message need not outlive the callback.
                        asked = m->msg;
                        style = m->msg_style;
                        *resp = response_of("secret");
                        return PAM_SUCCESS;
                };
                char *answer = nullptr;
                // The format is expanded before the conversation sees it, so the callback gets
                // "Code for alice (7)?".
                EXPECT_EQ(pam_prompt_graceful(h, PAM_PROMPT_ECHO_OFF, &answer, "Code for %s (%d)?", "alice", 7),
                          PAM_SUCCESS);
                EXPECT_EQ(asked, "Code for alice (7)?");
                EXPECT_EQ(style, PAM_PROMPT_ECHO_OFF);
                EXPECT_STREQ(answer, "secret");
                // The answer's text passes to the caller, who frees it.
                free(answer);
                // Not asked for: freed here (the sanitizers see a leak otherwise).
                EXPECT_EQ(pam_prompt_graceful(h, PAM_TEXT_INFO, nullptr, "info"), PAM_SUCCESS);

                c.answer = [](const struct pam_message *, struct pam_response **resp) {
                        *resp = response_of(nullptr);
                        return PAM_SUCCESS;
                };
                // A response without text must still overwrite the caller's pointer with NULL. The
                // old string is remembered separately because the helper does not free what the
                // pointer held.
                answer = strdup("poison");
                char *poison = answer;
                EXPECT_EQ(pam_prompt_graceful(h, PAM_PROMPT_ECHO_ON, &answer, "empty"), PAM_SUCCESS);
                EXPECT_EQ(answer, nullptr);
                free(poison);

                // A failing conversation's own answer is dropped.
                c.answer = [](const struct pam_message *, struct pam_response **resp) {
                        *resp = response_of("half");
                        return PAM_CONV_ERR;
                };
                answer = nullptr;
                // The conversation's own error code is passed through, and the pointer stays NULL
                // although a response was filled in.
                EXPECT_EQ(pam_prompt_graceful(h, PAM_PROMPT_ECHO_ON, &answer, "fails"), PAM_CONV_ERR);
                EXPECT_EQ(answer, nullptr);
                auto m = sink.find("Conversation function failed: " + std::string(pam_strerror(h, PAM_CONV_ERR)));
                EXPECT_EQ(m.level, LOG_DEBUG);
        });
}

TEST(PamUtil, PromptWithoutConversationFunction) {
        // The false at the end gives PAM a NULL callback, so the Conversation object is not used.
        with_handle(
                [](pam_handle_t *h, SyslogSink &sink, Conversation &) {
                        (void) sink.take(); // what pam_start() logged
                        char *answer = nullptr;
                        // A missing callback is reported as PAM_SYSTEM_ERR with a debug message,
                        // not called.
                        EXPECT_EQ(pam_prompt_graceful(h, PAM_PROMPT_ECHO_ON, &answer, "anyone?"), PAM_SYSTEM_ERR);
                        EXPECT_EQ(answer, nullptr);
                        EXPECT_EQ(sink.find("No conversation function.").level, LOG_DEBUG);
                },
                false);
}

// The module's walk: one connection per module and process, a new one after release and in a forked
// child, the entry dropped by the scope clean-up, the last one destroyed by pam_end().
TEST(PamUtil, BusConnection) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        with_handle([](pam_handle_t *h, SyslogSink &sink, Conversation &) {
                vxtest::make_dirs("/tmp/bus");
                // Local to the body, so the daemon object is gone before with_handle() calls
                // pam_end().
                vxtest::DbusBroker broker("/tmp/bus");
                // The module runs in this process and so sees the variable; it has to be set
                // before the first connection is made.
                ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", broker.address().c_str(), 1), 0);
                ASSERT_EQ(pam_authenticate(h, 0), PAM_SUCCESS);
                // The module reports its steps through the PAM environment, one word for each
                // step, which the test compares as a single string.
                const char *seen = pam_getenv(h, "VXTEST_BUS");
                ASSERT_TRUE(seen);
                EXPECT_STREQ(seen, "same,found,released,gone,new,child,scoped");
                // The name holds the process ID, so a message from the module's forked child can't
                // be counted as this process's one.
                auto m = sink.find("New vx-bus connection (system-bus-pam-test-" + std::to_string(getpid()) +
                                   ") opened.");
                EXPECT_EQ(m.level, LOG_DEBUG);

                // A child ending the session quietly must leave its parent's connection alone, and says so.
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        // The child works on its own copy of the handle, so ending it leaves the
                        // parent's handle valid. PAM_DATA_SILENT is handed on to the data
                        // clean-ups.
                        int r = pam_end(h, PAM_SUCCESS | PAM_DATA_SILENT);
                        vxtest::exit_child(r == PAM_SUCCESS ? 0 : 1);
                }
                int status;
                // The wait must come before reading the sink, whose poll() does not wait for
                // messages still to be sent.
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                // The child logs this, but with the parent's process ID, under which the
                // connection was opened.
                m = sink.find("Warning: cannot close vx-bus connection (system-bus-pam-test-" +
                              std::to_string(getpid()) + ") after fork when it was opened before the fork.");
                EXPECT_EQ(m.level, LOG_DEBUG);
                // The parent's connection still works after the child is gone.
                EXPECT_EQ(pam_authenticate(h, 0), PAM_SUCCESS);
                EXPECT_STREQ(pam_getenv(h, "VXTEST_BUS"), "same,found,released,gone,new,child,scoped");
        });
}

TEST(PamUtil, NoBus) {
        with_handle([](pam_handle_t *h, SyslogSink &sink, Conversation &) {
                // Nothing listens at this path, so the connection attempt fails at once.
                ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/none", 1), 0);
                // The module succeeds even so; the failure shows in the variable and in the log.
                EXPECT_EQ(pam_authenticate(h, 0), PAM_SUCCESS);
                EXPECT_STREQ(pam_getenv(h, "VXTEST_BUS"), "acquire failed");
                auto m = sink.find("Failed to connect to system bus: ");
                EXPECT_EQ(m.level, LOG_ERR);
        });
}

} // namespace
