// SELinux labels with the stand-in playing the kernel's SELinux, libselinux reading a policy's file contexts
// from a private /etc/selinux, and contexts written as real extended attributes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fd-util.h"
#include "label.h"
#include "log-listeners.h"
#include "poisoned.h"
#include "sandbox.h"
#include "selinux-standin.h"
#include "selinux-util.h"
#include "temp-dir.h"

namespace {

using vxtest::JournalListener;
using vxtest::selinux_standin;
using vxtest::selinux_standin_calls;
using vxtest::selinux_standin_fail;

// The contexts the tests expect back. Each is also spelled out in kFileContexts below, so a change
// to one has to be made in both places.
constexpr char kRunContext[] = "system_u:object_r:vx_run_t:s0";
constexpr char kSockContext[] = "system_u:object_r:vx_sock_t:s0";
constexpr char kLabContext[] = "system_u:object_r:vx_lab_t:s0";
constexpr char kLinkContext[] = "system_u:object_r:vx_link_t:s0";

constexpr char kFileContexts[] = "/run/vx(/.*)?\t\tsystem_u:object_r:vx_run_t:s0\n"
                                 "/run/vx/sock\t-s\tsystem_u:object_r:vx_sock_t:s0\n"
                                 "/run/vx/none\t\t<<none>>\n"
                                 "/tmp/(lab|ro|ram|other)(/.*)?\t\tsystem_u:object_r:vx_lab_t:s0\n"
                                 "/tmp/(lab|ro|ram)/link\t-l\tsystem_u:object_r:vx_link_t:s0\n";

void write_file_contexts(const std::string &contexts) {
        // Replaces only the file on disk. A database that is already open keeps its old contents
        // until the policy counter changes, which PolicyReload relies on.
        vxtest::write_file("/etc/selinux/vxtest/contexts/files/file_contexts", contexts);
}

// In a sandbox: a policy "vxtest" with the given file contexts in a tmpfs over /etc/selinux, /run/vx and
// /tmp/lab made, and SELinux enabled in the stand-in in the given mode.
void set_up_policy(bool enforcing, const std::string &contexts = kFileContexts) {
        // The mount has to come before the directories are made, since it hides whatever
        // /etc/selinux held. An ASSERT here leaves only this function, so the caller has to check
        // for a fatal failure itself.
        ASSERT_EQ(mount("tmpfs", "/etc/selinux", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        ASSERT_EQ(system("mkdir -p /etc/selinux/vxtest/contexts/files /run/vx /tmp/lab"), 0);
        vxtest::write_file("/etc/selinux/config", "SELINUX=enforcing\nSELINUXTYPE=vxtest\n");
        write_file_contexts(contexts);
        selinux_standin().enabled = 1;
        selinux_standin().enforce = enforcing;
}

// Runs body with the policy set up and the log going to a journal stand-in.
void with_selinux(bool enforcing, const std::function<void(JournalListener &)> &body) {
        vxtest::with_journal([&](JournalListener &journal) {
                // Without this check a failed mount or mkdir would end only set_up_policy(), and
                // body would run against a half-made policy.
                ASSERT_NO_FATAL_FAILURE(set_up_policy(enforcing));
                body(journal);
        });
}

bool called(const std::vector<std::string> &calls, const std::string &what) {
        // Compares whole entries. A call recorded with its argument has to be named with it, as in
        // "selinux_status_open(1)"; tests that want any argument use starts_with() on the entries
        // instead.
        return std::find(calls.begin(), calls.end(), what) != calls.end();
}

// The record whose message is text, if one was logged.
std::optional<vxtest::JournalRecord> find_message(JournalListener &journal, const std::string &text) {
        // The text has to match the complete message, including the strerror() part. Records that
        // do not match are not kept, so a test that has to judge several messages at once walks
        // journal.drain() itself. The match is returned as a copy, since the drained records go
        // away with the loop.
        for (auto &r : journal.drain())
                if (r.get("MESSAGE") == text)
                        return r;
        return std::nullopt;
}

// Reads the label of a symlink itself, not of its target. A failure becomes text, for example "-"
// and the message for ENODATA on an unlabelled file, so one string comparison covers both
// outcomes. The stored bytes are returned by length, so a trailing NUL is kept and the result
// compares equal to stored().
std::string file_context(const std::string &path) {
        char buf[256];
        ssize_t n = lgetxattr(path.c_str(), "security.selinux", buf, sizeof(buf));
        return n < 0 ? std::string("-") + strerror(errno) : std::string(buf, n);
}

// The value libselinux writes: the context and its NUL.
std::string stored(const char *context) {
        // Appending a char keeps the NUL as part of the string's length, so size() is the
        // context's length plus one. A literal "\0" would add nothing.
        return std::string(context) + '\0';
}

// bind() of a new AF_UNIX stream socket; a path starting with NUL is abstract.
int bind_unix(const std::string &path) {
        // The descriptor is closed on return, but a socket bound to a path stays in the file
        // system. Tests use that to check with access() that bind() happened, and to provoke
        // EADDRINUSE with a second call.
        OwnedFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        struct sockaddr_un un = {.sun_family = AF_UNIX};
        memcpy(un.sun_path, path.data(), path.size());
        // A path is counted with its terminating NUL, which the zeroed rest of un supplies: "sock"
        // gives 2 + 4 + 1 = 7. In an abstract address every byte counted belongs to the name, so
        // none is added: 12 bytes give 2 + 12 = 14. The path and its NUL have to fit sun_path.
        socklen_t len = offsetof(struct sockaddr_un, sun_path) + path.size() + (path[0] ? 1 : 0);
        return mac_selinux_bind(fd.get(), reinterpret_cast<struct sockaddr *>(&un), len);
}

TEST(SelinuxOff, OnlyTheEnabledCheck) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::write_file("/tmp/f", "");
                OwnedFd fd{open("/tmp/f", O_RDONLY | O_CLOEXEC)};
                OwnedFd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                // Shared by the three calls that return a label. They all have to fail here, so
                // one check after the loop shows that none of them wrote to the output pointer.
                vxtest::Poisoned<char *, freecon> label;
                struct {
                        const char *name;
                        std::function<int()> call;
                        int r;
                } table[] = {
                        {"init", [] { return mac_selinux_init(); }, 0},
                        {"fix", [] { return mac_selinux_fix_full(AT_FDCWD, "/tmp/missing", nullptr, {}); }, 0},
                        {"apply", [] { return mac_selinux_apply("/tmp/f", kRunContext); }, 0},
                        {"apply_fd", [&] { return mac_selinux_apply_fd(fd.get(), nullptr, kRunContext); }, 0},
                        {"prepare", [] { return mac_selinux_create_file_prepare_at(AT_FDCWD, "/tmp/f", S_IFREG); }, 0},
                        {"prepare_label", [] { return mac_selinux_create_file_prepare_label("/tmp/f", kRunContext); },
                         0},
                        {"socket", [] { return mac_selinux_create_socket_prepare(kRunContext); }, 0},
                        {"our", [&] { return mac_selinux_get_our_label(label.put()); }, -EOPNOTSUPP},
                        {"exe", [&] { return mac_selinux_get_create_label_from_exe("/tmp/f", label.put()); },
                         -EOPNOTSUPP},
                        {"child",
                         [&] { return mac_selinux_get_child_mls_label(sock.get(), "/tmp/f", nullptr, label.put()); },
                         -EOPNOTSUPP},
                        {"bind", [] { return bind_unix("/tmp/sock"); }, 0},
                        {"hook", [] { return label_ops_pre(AT_FDCWD, "/tmp/f", S_IFREG); }, 0},
                };
                for (auto &t : table)
                        EXPECT_EQ(t.call(), t.r) << t.name;
                mac_selinux_create_file_clear();
                mac_selinux_create_socket_clear();
                mac_selinux_maybe_reload();
                EXPECT_TRUE(label.untouched());
                // The bind row still has to create its socket: without SELinux only the labelling
                // falls away, not the bind() itself.
                EXPECT_EQ(access("/tmp/sock", F_OK), 0);
                // The whole list is compared, so the answer has to be remembered after the first
                // question. It also shows that the clear and reload calls above return before they
                // reach libselinux.
                EXPECT_EQ(selinux_standin_calls(), std::vector<std::string>{"is_selinux_enabled"});
        });
}

// A failure of the SELinux machinery is an error only while enforcing; permissive mode warns and goes on.
TEST(Selinux, EnforcingDecides) {
        // One failure to inject and the call that has to meet it. The message holds only the fixed
        // part; the test appends strerror(error), so the same row gives the expected result, log
        // text and ERRNO field.
        struct Row {
                const char *name;
                const char *function; // made to fail
                int error;
                std::function<int()> call;
                std::string message;
        };
        // The lookup rows fail with EIO on purpose: ENOENT is how a lookup reports that the policy
        // has no context for a path, which is not treated as a failure. Rows that pass no path
        // expect "n/a" in the message.
        const Row table[] = {
                {"prepare", "setfscreatecon_raw", EINVAL,
                 [] { return mac_selinux_create_file_prepare_at(AT_FDCWD, "/run/vx/file", S_IFREG); },
                 std::string("Failed to set SELinux security context ") + kRunContext + " for /run/vx/file: "},
                {"prepare lookup", "selabel_lookup_raw", EIO,
                 [] { return mac_selinux_create_file_prepare_at(AT_FDCWD, "/run/vx/file", S_IFREG); },
                 "Failed to determine SELinux security context for /run/vx/file: "},
                {"prepare label", "setfscreatecon_raw", EINVAL,
                 [] { return mac_selinux_create_file_prepare_label(nullptr, kSockContext); },
                 std::string("Failed to set specified SELinux security context '") + kSockContext + "' for 'n/a': "},
                {"fix", "setfilecon_raw", EPERM,
                 [] { return mac_selinux_fix_full(AT_FDCWD, "/run/vx/file", nullptr, {}); },
                 "Unable to fix SELinux security context of /run/vx/file: "},
                {"fix lookup", "selabel_lookup_raw", EIO,
                 [] { return mac_selinux_fix_full(AT_FDCWD, "/run/vx/file", nullptr, {}); },
                 "Unable to lookup intended SELinux security context of /run/vx/file: "},
                {"apply", "setfilecon", EACCES, [] { return mac_selinux_apply("/run/vx/file", kSockContext); },
                 std::string("Failed to set SELinux security context ") + kSockContext + " on path /run/vx/file: "},
                {"apply fd", "setfilecon", EACCES,
                 [] {
                         // The descriptor is opened inside the call because /run/vx/file exists
                         // only once the row's body has created it.
                         OwnedFd fd{open("/run/vx/file", O_RDONLY | O_CLOEXEC)};
                         return mac_selinux_apply_fd(fd.get(), nullptr, kSockContext);
                 },
                 std::string("Failed to set SELinux security context ") + kSockContext + " on path n/a: "},
                {"bind", "setfscreatecon_raw", EINVAL, [] { return bind_unix("/run/vx/sock"); },
                 std::string("Failed to set SELinux security context ") + kSockContext + " for /run/vx/sock: "},
                {"bind lookup", "selabel_lookup_raw", EIO, [] { return bind_unix("/run/vx/sock"); },
                 "Failed to determine SELinux security context for /run/vx/sock: "},
                {"socket", "setsockcreatecon", EINVAL, [] { return mac_selinux_create_socket_prepare(kSockContext); },
                 std::string("Failed to set SELinux security context ") + kSockContext + " for sockets: "},
        };
        // Both modes use the same row, so the two results differ only by the mode. For "fix" with
        // EPERM, enforcing returns -EPERM and logs at priority 3, and permissive returns 0 and
        // logs the same text at priority 4.
        for (const Row &t : table)
                for (bool enforcing : {true, false}) {
                        SCOPED_TRACE(std::string(t.name) + (enforcing ? " enforcing" : " permissive"));
                        with_selinux(enforcing, [&](JournalListener &journal) {
                                vxtest::write_file("/run/vx/file", "");
                                ASSERT_EQ(mac_selinux_init(), 1);
                                // Set only after mac_selinux_init() has returned 1, so that the
                                // failure meets the call under test and not the start-up.
                                selinux_standin_fail(t.function, t.error);
                                EXPECT_EQ(t.call(), enforcing ? -t.error : 0);
                                auto r = find_message(journal, t.message + strerror(t.error));
                                ASSERT_TRUE(r) << t.message;
                                EXPECT_EQ(r->get("PRIORITY"), enforcing ? "3" : "4");
                                EXPECT_EQ(r->get("ERRNO"), std::to_string(t.error));
                                // Permissive mode goes on unlabelled: the socket is bound all the same.
                                if (std::string(t.name).starts_with("bind")) {
                                        // While enforcing, the labelling error returns before
                                        // bind() is reached, so no socket may exist. In permissive
                                        // mode it has to be there, only without the wanted
                                        // context.
                                        EXPECT_EQ(access("/run/vx/sock", F_OK) == 0, !enforcing);
                                }
                                // A context left set would label files that the process creates
                                // later, so the failure paths must not leave one behind in either
                                // mode.
                                EXPECT_STREQ(selinux_standin().fscreate, "");
                        });
                }
}

// A path the policy has no context for is no error, and nothing is set for it.
TEST(Selinux, NoContextIsNoError) {
        for (bool enforcing : {true, false})
                with_selinux(enforcing, [](JournalListener &journal) {
                        ASSERT_EQ(mac_selinux_init(), 1);
                        vxtest::write_file("/run/vx/none", "");
                        (void) selinux_standin_calls();
                        // The calls made during init were dropped just above, so the loop below
                        // judges only what these four labelling calls did.
                        EXPECT_EQ(mac_selinux_create_file_prepare_at(AT_FDCWD, "/run/vx/none", S_IFREG), 0);
                        EXPECT_EQ(mac_selinux_create_file_prepare_at(AT_FDCWD, "/var/nothing", S_IFREG), 0);
                        EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/run/vx/none", nullptr, {}), 0);
                        EXPECT_EQ(bind_unix("/tmp/sock"), 0);
                        EXPECT_EQ(access("/tmp/sock", F_OK), 0);
                        // The prefix also matches a reset with null. The creation context must
                        // therefore not be touched at all, neither set nor cleared.
                        for (auto &c : selinux_standin_calls()) {
                                EXPECT_FALSE(c.starts_with("setfscreatecon_raw")) << c;
                                EXPECT_FALSE(c.starts_with("setfilecon")) << c;
                        }
                        // ENODATA shows that the file has no label whatsoever, which differs from
                        // having an empty or a default one.
                        EXPECT_EQ(file_context("/run/vx/none"), std::string("-") + strerror(ENODATA));
                        for (auto &r : journal.drain())
                                EXPECT_EQ(r.get("PRIORITY"), "7") << r.get("MESSAGE").value_or("");
                });
}

// Follows one database through three states of the policy counter: unchanged, raised and
// unreadable. The context that comes out of a prepare call tells which version of file_contexts
// was used.
TEST(Selinux, PolicyReload) {
        with_selinux(true, [](JournalListener &journal) {
                // Has to be set before init, which takes this value as the one the database
                // belongs to. A change made afterwards would count as a new policy, and the check
                // that nothing is reloaded for 6 would fail.
                selinux_standin().policyload = 6;
                ASSERT_EQ(mac_selinux_init(), 1);
                // Clears the context after copying it, so each use starts from an empty one. If a
                // later prepare call set nothing, the result would be empty and not the context of
                // the call before.
                auto prepared = [] {
                        EXPECT_EQ(mac_selinux_create_file_prepare_at(AT_FDCWD, "/run/vx/f", S_IFREG), 0);
                        std::string c = selinux_standin().fscreate;
                        mac_selinux_create_file_clear();
                        return c;
                };
                EXPECT_EQ(prepared(), kRunContext);

                // The file changes while the counter stays at 6, so the next prepare call still
                // has to answer from the database in memory.
                write_file_contexts("/run/vx(/.*)?\t\tsystem_u:object_r:vx_new_t:s0\n");
                EXPECT_EQ(prepared(), kRunContext); // the database is read again only for a new policy
                EXPECT_FALSE(find_message(journal, "SELinux reload 6"));

                // The counter now differs from the remembered 6. The next prepare call has to
                // reload before its lookup, so that very call already returns vx_new_t.
                selinux_standin().policyload = 7;
                EXPECT_EQ(prepared(), "system_u:object_r:vx_new_t:s0");
                auto r = find_message(journal, "SELinux reload 7");
                ASSERT_TRUE(r);
                EXPECT_EQ(r->get("PRIORITY"), "7");

                // Unreadable counters leave the database as it is.
                selinux_standin().policyload = -1;
                // The call still succeeds although the mode is enforcing: not knowing whether the
                // policy changed is no reason to refuse a label that the loaded database can give.
                EXPECT_EQ(prepared(), "system_u:object_r:vx_new_t:s0");
                EXPECT_TRUE(find_message(journal, std::string("Failed to get SELinux policyload from status page: ") +
                                                          strerror(EINVAL)));
        });
}

// The clear functions run on the way out of operations that may have failed, where a changed errno
// would hide the caller's error.
TEST(Selinux, ClearKeepsErrno) {
        with_selinux(true, [](JournalListener &) {
                ASSERT_EQ(mac_selinux_init(), 1);
                ASSERT_EQ(mac_selinux_create_file_prepare_at(AT_FDCWD, "/run/vx/f", S_IFREG), 0);
                ASSERT_EQ(mac_selinux_create_socket_prepare(kSockContext), 0);
                EXPECT_STREQ(selinux_standin().fscreate, kRunContext);
                EXPECT_STREQ(selinux_standin().sockcreate, kSockContext);
                (void) selinux_standin_calls();

                // EXDEV is a marker that these calls have no cause to set. It is set again before
                // the second function, so that each of them is tested by itself.
                errno = EXDEV;
                mac_selinux_create_file_clear();
                EXPECT_EQ(errno, EXDEV);
                errno = EXDEV;
                mac_selinux_create_socket_clear();
                EXPECT_EQ(errno, EXDEV);
                EXPECT_STREQ(selinux_standin().fscreate, "");
                EXPECT_STREQ(selinux_standin().sockcreate, "");
                // Exactly one reset for each kind, with null, and no look at the policy counter in
                // between: clearing needs no database.
                EXPECT_EQ(selinux_standin_calls(),
                          (std::vector<std::string>{"setfscreatecon_raw(null)", "setsockcreatecon_raw(null)"}));
        });
}

// Covers the outcomes of opening the status page: mapped (0), netlink fallback (1), and failure
// with EPERM or with another error. EPERM is tolerated even while enforcing and costs only the
// reload checks. EIO stops the start: it is an error while enforcing and gives 0 in permissive
// mode.
TEST(Selinux, StatusPage) {
        struct {
                int status_open, status_errno;
                bool enforcing;
                // What mac_selinux_init() returns: 1 when labelling is ready, 0 when it is not but
                // the caller may go on, or a negative errno.
                int r;
                const char *message; // "": nothing but debug messages
                const char *priority;
                const char *enforce_call; // what the mode is read from afterwards
        } table[] = {
                {0, 0, true, 1, "", nullptr, "selinux_status_getenforce"},
                {1, 0, true, 1, "selinux_status_open() failed to open the status page, using the netlink fallback.",
                 "4", "security_getenforce"},
                {-1, EPERM, true, 1,
                 "selinux_status_open() with netlink fallback failed, not checking for policy reloads: ", "4",
                 "security_getenforce"},
                {-1, EIO, true, -EIO, "Failed to open SELinux status page: ", "3", nullptr},
                {-1, EIO, false, 0, "Failed to open SELinux status page: ", "4", nullptr},
        };
        for (auto &t : table) {
                SCOPED_TRACE(std::to_string(t.status_open) + " " + strerror(t.status_errno) +
                             (t.enforcing ? " enforcing" : " permissive"));
                with_selinux(t.enforcing, [&](JournalListener &journal) {
                        selinux_standin().status_open = t.status_open;
                        selinux_standin().status_errno = t.status_errno;
                        EXPECT_EQ(mac_selinux_init(), t.r);
                        // Completed with the error text only where the row has an errno; the
                        // fallback row is logged without one.
                        std::string message = t.message;
                        if (t.status_errno)
                                message += strerror(t.status_errno);
                        for (auto &r : journal.drain()) {
                                std::string m = r.get("MESSAGE").value_or("");
                                if (r.get("PRIORITY") == "7")
                                        continue;
                                EXPECT_EQ(m, message);
                                EXPECT_EQ(r.get("PRIORITY"), t.priority);
                        }
                        std::vector<std::string> calls = selinux_standin_calls();
                        // The status page comes before the database, so a start that ends there
                        // must not have opened the database.
                        EXPECT_EQ(called(calls, "selabel_open"), t.r > 0);
                        if (!t.enforce_call) {
                                // Not initialized: the next labelling call of a lazy start tries again.
                                EXPECT_EQ(mac_selinux_init_lazy(), 0);
                                // With the page available again, the prepare call alone has to
                                // complete the start and set the context. The earlier failure must
                                // not have been remembered as final.
                                selinux_standin().status_open = 0;
                                EXPECT_EQ(mac_selinux_create_file_prepare_at(AT_FDCWD, "/run/vx/f", S_IFREG), 0);
                                EXPECT_STREQ(selinux_standin().fscreate, kRunContext);
                                return;
                        }
                        (void) mac_selinux_enforcing();
                        // The earlier calls were taken out above, so the list holds only what this
                        // one question caused. A mapped page answers it directly; in the other
                        // cases the kernel has to be asked.
                        EXPECT_EQ(selinux_standin_calls(), std::vector<std::string>{t.enforce_call});
                });
        }
}

TEST(Selinux, LabelDatabase) {
        for (bool enforcing : {true, false})
                with_selinux(enforcing, [&](JournalListener &journal) {
                        // Only the contexts file goes, while the policy's directory and config
                        // stay. The status page can then still be opened, and the failure comes
                        // from opening the database, with ENOENT.
                        ASSERT_EQ(unlink("/etc/selinux/vxtest/contexts/files/file_contexts"), 0);
                        EXPECT_EQ(mac_selinux_init(), enforcing ? -ENOENT : 1);
                        auto r = find_message(journal, std::string("Failed to initialize SELinux labeling handle: ") +
                                                               strerror(ENOENT));
                        ASSERT_TRUE(r);
                        EXPECT_EQ(r->get("PRIORITY"), enforcing ? "3" : "4");
                        std::vector<std::string> calls = selinux_standin_calls();
                        // A start that fails while enforcing has to undo its earlier step and
                        // close the status page. Permissive mode counts as started, so the page
                        // stays open.
                        EXPECT_EQ(called(calls, "selinux_status_close"), enforcing);

                        // Without a database nothing is looked up, and explicit contexts still work.
                        EXPECT_EQ(mac_selinux_create_file_prepare_at(AT_FDCWD, "/run/vx/f", S_IFREG), 0);
                        vxtest::write_file("/run/vx/f", "");
                        // Returns 0 even while enforcing, where init has just failed: without a
                        // database there is no intended context to compare with or to set.
                        EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/run/vx/f", nullptr, {}), 0);
                        EXPECT_EQ(mac_selinux_apply("/run/vx/f", kSockContext), 0);
                        EXPECT_EQ(file_context("/run/vx/f"), stored(kSockContext));
                        for (auto &c : selinux_standin_calls())
                                EXPECT_FALSE(c.starts_with("selabel_lookup_raw")) << c;
                });

        with_selinux(true, [](JournalListener &journal) {
                ASSERT_EQ(mac_selinux_init(), 1);
                bool loaded = false;
                // The message goes on with values that differ from run to run, so it is compared
                // by its beginning and not through find_message().
                for (auto &r : journal.drain())
                        if (r.get("MESSAGE").value_or("").starts_with("Successfully loaded SELinux database in ")) {
                                loaded = true;
                                EXPECT_EQ(r.get("PRIORITY"), "7");
                        }
                EXPECT_TRUE(loaded);

                // The label hooks are SELinux's now, and a second module cannot take them.
                EXPECT_EQ(label_ops_pre(AT_FDCWD, "/run/vx/f", S_IFREG), 0);
                // Shows that the generic hook ended up in the SELinux prepare function, with a
                // lookup by path and type. The post hook below then has to reset the context, or
                // later files would inherit it.
                EXPECT_STREQ(selinux_standin().fscreate, kRunContext);
                EXPECT_EQ(label_ops_post(-1, nullptr, true), 0);
                EXPECT_STREQ(selinux_standin().fscreate, "");
                static const LabelOps other = {};
                // There is one place for label hooks, and the first module to register keeps it.
                EXPECT_EQ(label_ops_set(&other), -EBUSY);

                // Has to release both things that init opened, the database and the status page.
                mac_selinux_finish();
                std::vector<std::string> calls = selinux_standin_calls();
                EXPECT_TRUE(called(calls, "selabel_close"));
                EXPECT_TRUE(called(calls, "selinux_status_close"));
        });

        with_selinux(true, [](JournalListener &) {
                // The reverse order: another module holds the hooks first, so init cannot register
                // its own and fails. The object is static because the registration outlives this
                // scope.
                static const LabelOps other = {};
                ASSERT_EQ(label_ops_set(&other), 0);
                EXPECT_EQ(mac_selinux_init(), -EBUSY);
        });
}

// Without mac_selinux_init() the database is opened only when a lazy start was asked for.
TEST(Selinux, Uninitialized) {
        // Compares the same calls before and after mac_selinux_init_lazy(). Those that need a
        // lookup do nothing at first and still return 0, while mac_selinux_apply() works at once,
        // since its caller supplies the context.
        with_selinux(true, [](JournalListener &) {
                vxtest::write_file("/run/vx/f", "");
                EXPECT_EQ(mac_selinux_create_file_prepare_at(AT_FDCWD, "/run/vx/f", S_IFREG), 0);
                EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/run/vx/f", nullptr, {}), 0);
                EXPECT_STREQ(selinux_standin().fscreate, "");
                EXPECT_EQ(mac_selinux_apply("/run/vx/f", kSockContext), 0);
                EXPECT_EQ(file_context("/run/vx/f"), stored(kSockContext));
                std::vector<std::string> calls = selinux_standin_calls();
                // Neither the status page nor the database may be opened, so a process that never
                // asked for labelling does not pay for loading the policy.
                EXPECT_FALSE(called(calls, "selabel_open"));
                EXPECT_FALSE(called(calls, "selinux_status_open(1)"));

                EXPECT_EQ(mac_selinux_init_lazy(), 0);
                EXPECT_EQ(mac_selinux_create_file_prepare_at(AT_FDCWD, "/run/vx/f", S_IFREG), 0);
                EXPECT_STREQ(selinux_standin().fscreate, kRunContext);
                // Takes the calls of the lazy init and of the prepare call together. It requires
                // both to be open by the time a label is set, without saying which of the two
                // opened them.
                calls = selinux_standin_calls();
                EXPECT_TRUE(called(calls, "selinux_status_open(1)"));
                EXPECT_TRUE(called(calls, "selabel_open"));
                mac_selinux_create_file_clear();
        });
}

// Names the file in each supported way: by absolute path, relative to a directory descriptor or
// the current directory, by descriptor alone, and with a separate path for the lookup. The context
// is then read back from the real extended attribute.
TEST(Selinux, Fix) {
        with_selinux(true, [](JournalListener &journal) {
                ASSERT_EQ(mac_selinux_init(), 1);
                ASSERT_EQ(system("mkdir -p /tmp/other && touch /tmp/lab/f /tmp/lab/g /tmp/lab/h /tmp/other/x "
                                 "&& ln -s f /tmp/lab/link"),
                          0);
                OwnedFd lab{open("/tmp/lab", O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
                // An O_PATH descriptor refuses fsetxattr() with EBADF, so the label has to get
                // onto the file by another way than the plain descriptor call.
                OwnedFd h{open("/tmp/lab/h", O_PATH | O_CLOEXEC)};
                // Needed by the row that passes just "link" with AT_FDCWD. Its path has to be made
                // absolute with this directory before the policy can match it.
                ASSERT_EQ(chdir("/tmp/lab"), 0);
                // In the last row the file's own path would give vx_lab_t. The expected vx_run_t
                // shows that the lookup used /run/vx/x, although no such file exists, while the
                // label went to /tmp/other/x.
                struct {
                        const char *name;
                        std::function<int()> call;
                        const char *path;
                        std::string context;
                } table[] = {
                        {"absolute", [] { return mac_selinux_fix_full(AT_FDCWD, "/tmp/lab/f", nullptr, {}); },
                         "/tmp/lab/f", stored(kLabContext)},
                        {"symlink", [] { return mac_selinux_fix_full(AT_FDCWD, "/tmp/lab/link", nullptr, {}); },
                         "/tmp/lab/link", stored(kLinkContext)},
                        {"relative to a directory", [&] { return mac_selinux_fix_full(lab.get(), "g", nullptr, {}); },
                         "/tmp/lab/g", stored(kLabContext)},
                        {"relative to the current directory",
                         [] { return mac_selinux_fix_full(AT_FDCWD, "link", nullptr, {}); }, "/tmp/lab/link",
                         stored(kLinkContext)},
                        {"descriptor", [&] { return mac_selinux_fix_full(h.get(), nullptr, nullptr, {}); },
                         "/tmp/lab/h", stored(kLabContext)},
                        {"label path", [] { return mac_selinux_fix_full(AT_FDCWD, "/tmp/other/x", "/run/vx/x", {}); },
                         "/tmp/other/x", stored(kRunContext)},
                };
                for (auto &t : table) {
                        SCOPED_TRACE(t.name);
                        // The link is labelled by two rows. Without removing the first label, the
                        // second row would pass even if its call did nothing. ENODATA only means
                        // that there was no label to remove.
                        ASSERT_EQ(lremovexattr(t.path, "security.selinux") == 0 || errno == ENODATA, true);
                        EXPECT_EQ(t.call(), 0);
                        EXPECT_EQ(file_context(t.path), t.context);
                }
                // The link was labelled, not what it points to.
                ASSERT_EQ(lremovexattr("/tmp/lab/f", "security.selinux"), 0);
                EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/tmp/lab/link", nullptr, {}), 0);
                EXPECT_EQ(file_context("/tmp/lab/f"), std::string("-") + strerror(ENODATA));

                // A missing file is reported to the caller unless the flag is given. The loop
                // below also requires that neither case logs anything above debug level.
                EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/tmp/lab/missing", nullptr, {}), -ENOENT);
                EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/tmp/lab/missing", nullptr, LABEL_IGNORE_ENOENT), 0);
                for (auto &r : journal.drain())
                        EXPECT_EQ(r.get("PRIORITY"), "7") << r.get("MESSAGE").value_or("");
        });
}

// File systems without labels are no error; a read-only one only while enforcing, unless the caller says so
// or the context is right already.
TEST(Selinux, FixUnlabelledFileSystems) {
        // Three file systems' answers are told apart: ramfs has no labels, the read-only tmpfs
        // refuses to change one, and a file that already has the right label needs no change.
        for (bool enforcing : {true, false})
                with_selinux(enforcing, [&](JournalListener &journal) {
                        ASSERT_EQ(mac_selinux_init(), 1);
                        ASSERT_EQ(mkdir("/tmp/ram", 0755), 0);
                        // ramfs does not take security attributes, and the policy does have a
                        // context for /tmp/ram/f, so the call gets as far as trying to set it.
                        ASSERT_EQ(mount("ramfs", "/tmp/ram", "ramfs", 0, nullptr), 0);
                        vxtest::write_file("/tmp/ram/f", "");
                        EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/tmp/ram/f", nullptr, {}), 0);

                        ASSERT_EQ(mkdir("/tmp/ro", 0755), 0);
                        ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", 0, nullptr), 0);
                        // Both files, and the label of the second, have to be written while the
                        // mount is still writable; the remount below then freezes them. "right"
                        // gets the bytes that libselinux itself would store, NUL included, so that
                        // the comparison finds it equal.
                        vxtest::write_file("/tmp/ro/wrong", "");
                        vxtest::write_file("/tmp/ro/right", "");
                        ASSERT_EQ(lsetxattr("/tmp/ro/right", "security.selinux", stored(kLabContext).data(),
                                            stored(kLabContext).size(), 0),
                                  0);
                        ASSERT_EQ(mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                        // The same refused write gives -EROFS or 0 depending on the mode. The flag
                        // in the next call gives 0 in both, and without a warning.
                        EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/tmp/ro/wrong", nullptr, {}), enforcing ? -EROFS : 0);
                        EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/tmp/ro/wrong", nullptr, LABEL_IGNORE_EROFS), 0);
                        EXPECT_EQ(mac_selinux_fix_full(AT_FDCWD, "/tmp/ro/right", nullptr, {}), 0);
                        // Five fix calls would be too coarse to judge by result alone in
                        // permissive mode, where all return 0. The count shows that only the first
                        // call on "wrong" was logged.
                        int warnings = 0;
                        for (auto &r : journal.drain())
                                if (r.get("PRIORITY") != "7") {
                                        warnings++;
                                        EXPECT_EQ(r.get("MESSAGE"),
                                                  std::string("Unable to fix SELinux security context of "
                                                              "/tmp/ro/wrong: ") +
                                                          strerror(EROFS));
                                        EXPECT_EQ(r.get("PRIORITY"), enforcing ? "3" : "4");
                                }
                        EXPECT_EQ(warnings, 1);
                });
}

// Checks the order of steps around bind(), and that the creation context is gone afterwards
// whether bind() worked or not.
TEST(Selinux, Bind) {
        with_selinux(true, [](JournalListener &) {
                ASSERT_EQ(mac_selinux_init(), 1);
                // Makes the relative name "sock" stand for /run/vx/sock, the path that the policy
                // gives vx_sock_t.
                ASSERT_EQ(chdir("/run/vx"), 0);
                (void) selinux_standin_calls();

                // A relative path is looked up in the current directory; the context is set around bind() only.
                EXPECT_EQ(bind_unix("sock"), 0);
                // Compares the exact order: look for a new policy, find the context, set it, and
                // reset it after bind(). A missing reset would give the next file created by the
                // process the socket's label.
                EXPECT_EQ(selinux_standin_calls(),
                          (std::vector<std::string>{"selinux_status_policyload", "selabel_lookup_raw(/run/vx/sock)",
                                                    std::string("setfscreatecon_raw(") + kSockContext + ")",
                                                    "setfscreatecon_raw(null)"}));
                EXPECT_STREQ(selinux_standin().fscreate, "");

                // bind()'s own error comes back, and the context is reset all the same.
                EXPECT_EQ(bind_unix("sock"), -EADDRINUSE);
                EXPECT_STREQ(selinux_standin().fscreate, "");

                // An abstract address is bound without a lookup.
                (void) selinux_standin_calls();
                // The length is needed because the name starts with a NUL; built from the bare
                // literal, the string would be empty. The 12 bytes are the NUL and the 11
                // characters of the name.
                EXPECT_EQ(bind_unix(std::string("\0vx-abstract", 12)), 0);
                EXPECT_TRUE(selinux_standin_calls().empty());
        });
}

TEST(Selinux, ProcessContexts) {
        with_selinux(true, [](JournalListener &) {
                ASSERT_EQ(mac_selinux_init(), 1);
                SelinuxStandin &s = selinux_standin();
                // The own and the peer's context differ in every field, so the results below show
                // which parts were taken from which.
                snprintf(s.our_context, sizeof(s.our_context), "system_u:system_r:init_t:s0");
                snprintf(s.peer_context, sizeof(s.peer_context), "user_u:user_r:user_t:s0-s0:c1");
                vxtest::write_file("/tmp/lab/exe", "");
                const std::string exe_context = "system_u:object_r:exe_t:s0";
                // Stored with its NUL, as libselinux writes it. The calls that are given no
                // executable label have to read this one from the file.
                ASSERT_EQ(setxattr("/tmp/lab/exe", "security.selinux", exe_context.c_str(), exe_context.size() + 1, 0),
                          0);
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                OwnedFd a{pair[0]}, b{pair[1]};

                // Runs one getter with a poisoned output pointer. On success the label is copied
                // to out and freed with freecon(); on failure the pointer must be unchanged, and
                // out keeps its old value, so failing calls are judged by their result only.
                auto get = [](const std::function<int(char **)> &f, std::string *out) {
                        vxtest::Poisoned<char *, freecon> label;
                        int r = f(label.put());
                        if (r >= 0)
                                *out = label.get();
                        else
                                EXPECT_TRUE(label.untouched());
                        return r;
                };
                std::string label;
                EXPECT_EQ(get([](char **l) { return mac_selinux_get_our_label(l); }, &label), 0);
                EXPECT_EQ(label, "system_u:system_r:init_t:s0");
                EXPECT_EQ(
                        get([](char **l) { return mac_selinux_get_create_label_from_exe("/tmp/lab/exe", l); }, &label),
                        0);
                EXPECT_EQ(label, "computed:system_u:system_r:init_t:s0|" + exe_context);

                // The child runs with the peer's range and transitions on the context it is executed with.
                (void) selinux_standin_calls();
                EXPECT_EQ(get(
                                  [&](char **l) {
                                          return mac_selinux_get_child_mls_label(a.get(), "/tmp/lab/exe",
                                                                                 "system_u:object_r:exec_t:s0", l);
                                  },
                                  &label),
                          0);
                // The source is the own context with its range s0 replaced by the peer's s0-s0:c1.
                // The peer's user, role and type do not appear. The target is the context passed
                // in, not the one on the file.
                EXPECT_EQ(label, "computed:system_u:system_r:init_t:s0-s0:c1|system_u:object_r:exec_t:s0");
                EXPECT_FALSE(called(selinux_standin_calls(), "getfilecon_raw"));
                EXPECT_EQ(get(
                                  [&](char **l) {
                                          return mac_selinux_get_child_mls_label(a.get(), "/tmp/lab/exe", nullptr, l);
                                  },
                                  &label),
                          0);
                EXPECT_EQ(label, "computed:system_u:system_r:init_t:s0-s0:c1|" + exe_context);

                // Empty contexts, failures and a policy without the process class.
                s.peer_context[0] = 0;
                // From here on each step breaks one more thing and nothing is restored, so the
                // order matters. The own context in particular has to be emptied last, since
                // computing a label for an executable needs it.
                EXPECT_EQ(get(
                                  [&](char **l) {
                                          return mac_selinux_get_child_mls_label(a.get(), "/tmp/lab/exe", nullptr, l);
                                  },
                                  &label),
                          -EOPNOTSUPP);
                // A new file without a label: the read fails with ENODATA before any transition is
                // computed.
                vxtest::write_file("/tmp/lab/plain", "");
                EXPECT_EQ(get([](char **l) { return mac_selinux_get_create_label_from_exe("/tmp/lab/plain", l); },
                              &label),
                          -ENODATA);
                // Zero means that the policy does not know the class. The executable is labelled,
                // so the call gets past the read and fails here.
                s.process_class = 0;
                EXPECT_EQ(
                        get([](char **l) { return mac_selinux_get_create_label_from_exe("/tmp/lab/exe", l); }, &label),
                        -ENOSYS);
                s.our_context[0] = 0;
                EXPECT_EQ(get([](char **l) { return mac_selinux_get_our_label(l); }, &label), -EOPNOTSUPP);
                // The own context is still empty, yet EACCES comes back and not EOPNOTSUPP: the
                // failure of the call itself is reported before its result is looked at.
                selinux_standin_fail("getcon_raw", EACCES);
                EXPECT_EQ(get([](char **l) { return mac_selinux_get_our_label(l); }, &label), -EACCES);
        });
}

} // namespace

int main(int argc, char **argv) {
        vxtest::preload_selinux_standin(argv, VX_TEST_SELINUX_STANDIN);
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
}
