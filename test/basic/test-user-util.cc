// Users and groups: IDs and names, lookups against a user database of our own read through the C
// library's "files" module, group membership and credentials, the lock and the stream wrappers.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "lock-util.h"
#include "log-listeners.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "user-util.h"

namespace {

const char *const PASSWD = "root:x:0:0:Super User:/rootdb:/bin/zsh\n"
                           "vxtester:x:4242:4243:Tester:/home/vxtester:/bin/bash\n"
                           "nohome:x:4300:4300::/:/usr/sbin/nologin\n"
                           "relhome:x:4301:4301::home/rel:bin/sh\n"
                           "emptyshell:x:4302:4302::/home/e:\n"
                           "badgid:x:4303:65535::/home/b:/bin/sh\n";
const char *const PASSWD_NOBODY = "nobody:x:65534:65534:DB nobody:/nonexistent:/bin/false\n";
const char *const GROUP = "root:x:0:\n"
                          "vxgroup:x:4243:vxtester\n"
                          "bad:x:65535:\n";
const char *const GROUP_NOBODY = "nogroup:x:65534:\n";

struct UserDb {
        bool nobody_in_db = false; // a "nobody" user and a group 65534 in the database
        bool nobody_file = false;  // the file that stops nobody from being built in
};

// Runs body in a forked child whose /etc is a tmpfs holding only our database, read through the C
// library's "files" module: the answers never depend on the machine's users.
void with_user_db(const UserDb &db, const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        o.pid_ns = o.net_ns = o.uts_ns = o.private_run = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                vxtest::write_file("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
                vxtest::write_file("/etc/passwd", std::string(PASSWD) + (db.nobody_in_db ? PASSWD_NOBODY : ""));
                vxtest::write_file("/etc/group", std::string(GROUP) + (db.nobody_in_db ? GROUP_NOBODY : ""));
                if (db.nobody_file) {
                        vxtest::make_dir("/etc/vexmora");
                        vxtest::write_file(DONT_SYNTHESIZE_NOBODY_PATH, "");
                }
                body();
        });
}

TEST(UserUtil, UidIsValid) {
        struct Case {
                uid_t uid;
                bool valid;
        } cases[] = {
                {0, true},     {1, true},          {1000, true},        {65534, true},      {65535, false},
                {65536, true}, {(uid_t) -2, true}, {(uid_t) -1, false}, {0x7FFFFFFF, true},
        };
        for (const Case &c : cases)
                EXPECT_EQ(uid_is_valid(c.uid), c.valid) << c.uid;
}

TEST(UserUtil, ParseUid) {
        struct Case {
                const char *text;
                int r;
                uid_t uid;
        } cases[] = {
                {"0", 0, 0},          {"1000", 0, 1000},      {"4294967294", 0, 4294967294U},
                {"65535", -ENXIO, 0}, {"4294967295", -ENXIO}, {"4294967296", -ERANGE},
                {"+5", -EINVAL},      {" 5", -EINVAL},        {"05", -EINVAL},
                {"-1", -EINVAL},      {"", -EINVAL},          {"12a", -EINVAL},
                {"0x10", -EINVAL},
        };
        for (const Case &c : cases) {
                vxtest::Poisoned<uid_t> uid;
                EXPECT_EQ(parse_uid(c.text, uid.put()), c.r) << c.text;
                EXPECT_TRUE(uid.after(c.r, c.uid)) << c.text;
        }
        EXPECT_EQ(parse_uid("7", nullptr), 0);
}

TEST(UserUtil, ParseUidRange) {
        struct Case {
                const char *text;
                int r;
                uid_t lower, upper;
        } cases[] = {
                {"10", 0, 10, 10},
                {"10-20", 0, 10, 20},
                {"5-5", 0, 5, 5},
                {"0-4294967294", 0, 0, 4294967294U},
                {"10-", -EINVAL},
                {"20-10", -EINVAL},
                {"", -EINVAL},
                {"-5", -EINVAL},
                {"1-2-3", -EINVAL},
                {"1--2", -EINVAL},
                {"65535", -ENXIO},
                {"1-65535", -ENXIO},
                {"1-99999999999", -ERANGE},
        };
        for (const Case &c : cases) {
                vxtest::Poisoned<uid_t> lower, upper;
                EXPECT_EQ(parse_uid_range(c.text, lower.put(), upper.put()), c.r) << c.text;
                EXPECT_TRUE(lower.after(c.r, c.lower)) << c.text;
                EXPECT_TRUE(upper.after(c.r, c.upper)) << c.text;
        }
}

TEST(UserUtil, ValidUserGroupName) {
        const std::string long32(32, 'a'), long31(31, 'a');
        struct Case {
                std::string name;
                bool strict, relaxed, numeric; // without flags, VALID_USER_RELAX, VALID_USER_ALLOW_NUMERIC
        } cases[] = {
                {"", false, false, false},       {"a1-b_", true, true, true},     {"_x", true, true, true},
                {"root", true, true, true},      {"0", false, false, true},       {"65534", false, false, true},
                {"65535", false, false, false}, // not a valid ID: just digits, refused everywhere
                {"0123", false, false, false},  // no ID either (leading zero), and digits only
                {"1a", false, true, false},      {"a.b", false, true, false},     {"a$", false, true, false},
                {"Foo", true, true, true},       {long31, true, true, true},      {long32, false, true, false},
                {"foo bar", false, true, false}, {"foo@bar", false, true, false}, {"ünïcödé", false, true, false},
                {" foo", false, false, false},   {"foo ", false, false, false},   {"-5", false, false, false},
                {"-", false, false, false},      {"-a", false, true, false},      {".", false, false, false},
                {"..", false, false, false},     {"...", false, true, false},     {"a:b", false, false, false},
                {"a/b", false, false, false},    {"a\tb", false, false, false},   {"a\x7f", false, false, false},
                {"\xff", false, false, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(valid_user_group_name(c.name.c_str(), ValidUserFlags(0)), c.strict);
                EXPECT_EQ(valid_user_group_name(c.name.c_str(), VALID_USER_RELAX), c.relaxed);
                EXPECT_EQ(valid_user_group_name(c.name.c_str(), VALID_USER_ALLOW_NUMERIC), c.strict || c.numeric);
        }
        EXPECT_FALSE(valid_user_group_name(nullptr, VALID_USER_RELAX));
        EXPECT_TRUE(valid_user_group_name("0", VALID_USER_RELAX | VALID_USER_ALLOW_NUMERIC));
}

TEST(UserUtil, RelaxedNamesTheStrictRulesRefuseAreLoggedWhenAsked) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                EXPECT_TRUE(valid_user_group_name("foo bar", VALID_USER_RELAX | VALID_USER_WARN));
                EXPECT_TRUE(vxtest::logged(
                        journal,
                        "Accepting user/group name 'foo bar', which does not match strict user/group name rules.",
                        {{"PRIORITY", "5"},
                         {"USER_GROUP_NAME", "foo bar"},
                         {"MESSAGE_ID", "b61fdac612e94b9182285b998843061f"}}));

                // Strictly valid, refused altogether, or not asked to warn: nothing.
                EXPECT_TRUE(valid_user_group_name("foo", VALID_USER_RELAX | VALID_USER_WARN));
                EXPECT_FALSE(valid_user_group_name("a:b", VALID_USER_RELAX | VALID_USER_WARN));
                EXPECT_TRUE(valid_user_group_name("foo bar", VALID_USER_RELAX));
                EXPECT_TRUE(vxtest::logged(journal, nullptr));
        });
}

TEST(UserUtil, GecosHomeAndShell) {
        struct Case {
                const char *text;
                bool gecos, home, shell;
        } cases[] = {
                {"", true, false, false},
                {"Jane Doe", true, false, false},
                {"a:b", false, false, false},
                {"a\tb", false, false, false},
                {"\xff", false, false, false},
                {"/", true, true, false},
                {"/home/jane", true, true, true},
                {"/home/jane/", true, true, false},
                {"/home//jane", true, false, false},
                {"/home/./jane", true, false, false},
                {"/home/../jane", true, false, false},
                {"home/jane", true, false, false},
                {"/home/ja:ne", false, false, false},
                {"/home/ja\nne", false, false, false},
                {"/bin/zsh", true, true, true},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.text);
                EXPECT_EQ(valid_gecos(c.text), c.gecos);
                EXPECT_EQ(valid_home(c.text), c.home);
                EXPECT_EQ(valid_shell(c.text), c.shell);
        }
        EXPECT_FALSE(valid_gecos(nullptr));
        EXPECT_FALSE(valid_home(nullptr));
        EXPECT_FALSE(valid_shell(nullptr));
}

TEST(UserUtil, MangleGecos) {
        struct Case {
                const char *in, *out;
        } cases[] = {
                {"a:b\tc", "a b c"},    {"", ""}, {"Jürgen", "Jürgen"}, // whole characters stay
                {"a\xc3(b", "a (b"},                                    // a lead byte without its continuation
                {"\xff\xfe", "  "},                                     // one space per byte
                {"del\x7f", "del\x7f"},                                 // DEL is no byte below 32
                {"\x1b[1m", " [1m"},
        };
        for (const Case &c : cases) {
                OwnedStr m{mangle_gecos(c.in)};
                ASSERT_TRUE(m);
                EXPECT_STREQ(m.get(), c.out) << c.in;
                // DEL is left for valid_gecos() to refuse.
                EXPECT_EQ(valid_gecos(m.get()), !strchr(c.in, '\x7f')) << c.in;
        }
}

TEST(UserUtil, NologinShells) {
        for (const char *s : {"/bin/nologin", "/sbin/nologin", "/usr/bin/nologin", "/usr/sbin/nologin", "/bin/false",
                              "/usr/bin/false", "/bin/true", "/usr/bin/true", "//usr//sbin/nologin", "/bin/false/"})
                EXPECT_TRUE(is_nologin_shell(s)) << s;
        for (const char *s : {"/bin/sh", "/bin/bash", "nologin", "/usr/local/sbin/nologin", ""})
                EXPECT_FALSE(is_nologin_shell(s)) << s;
        EXPECT_FALSE(is_nologin_shell(nullptr));
}

TEST(UserUtil, DefaultRootShellResolvesInsideTheRoot) {
        vxtest::TempDir root("root-shell");
        EXPECT_STREQ(default_root_shell(root.path().c_str()), "/bin/sh");
        vxtest::make_dirs(root / "bin");

        // A link to the host's bash is followed inside the root, where there is none.
        ASSERT_EQ(symlink("/usr/bin/bash", (root / "bin/bash").c_str()), 0);
        EXPECT_STREQ(default_root_shell(root.path().c_str()), "/bin/sh");
        vxtest::make_dirs(root / "usr/bin");
        root.file("usr/bin/bash", "", 0755);
        EXPECT_STREQ(default_root_shell(root.path().c_str()), "/bin/bash");

        OwnedFd rfd{open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        EXPECT_STREQ(default_root_shell_at(rfd.get()), "/bin/bash");
        EXPECT_STREQ(default_root_shell((root / "missing").c_str()), "/bin/sh");

        const char *host = access("/bin/bash", F_OK) == 0 ? "/bin/bash" : "/bin/sh";
        EXPECT_STREQ(default_root_shell(nullptr), host);
        EXPECT_STREQ(default_root_shell(""), host);
        EXPECT_STREQ(default_root_shell_at(AT_FDCWD), host);
}

// One get_user_creds() call: what is asked for, and what comes back.
struct CredsCase {
        const char *name;
        UserCredsFlags flags;
        int r;
        const char *name_out = nullptr;
        std::optional<uid_t> uid = std::nullopt;
        std::optional<gid_t> gid = std::nullopt;
        // Asked for when set; nullptr in the optional: NULL expected. ROOT_SHELL: default_root_shell().
        std::optional<const char *> home = std::nullopt, shell = std::nullopt;
};
const char *const ROOT_SHELL = "<root shell>";

void check_user_creds(const CredsCase &c) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        const char *name = c.name;
        vxtest::Poisoned<uid_t> uid;
        vxtest::Poisoned<gid_t> gid;
        vxtest::Poisoned<const char *> home, shell;
        int r = get_user_creds(&name, c.uid ? uid.put() : nullptr, c.gid ? gid.put() : nullptr,
                               c.home ? home.put() : nullptr, c.shell ? shell.put() : nullptr, c.flags);
        ASSERT_EQ(r, c.r);
        if (r < 0) {
                EXPECT_STREQ(name, c.name);
                EXPECT_TRUE(uid.untouched());
                EXPECT_TRUE(gid.untouched());
                EXPECT_TRUE(home.untouched());
                EXPECT_TRUE(shell.untouched());
                return;
        }
        EXPECT_STREQ(name, c.name_out ?: c.name);
        if (c.uid) {
                EXPECT_EQ(uid.get(), *c.uid);
        }
        if (c.gid) {
                EXPECT_EQ(gid.get(), *c.gid);
        }
        if (c.home) {
                EXPECT_STREQ(home.get(), *c.home);
        }
        if (c.shell) {
                EXPECT_STREQ(shell.get(), *c.shell == ROOT_SHELL ? default_root_shell(nullptr) : *c.shell);
        }
}

constexpr UserCredsFlags NONE = UserCredsFlags(0), NSS = USER_CREDS_PREFER_NSS, MISSING = USER_CREDS_ALLOW_MISSING,
                         CLEAN = USER_CREDS_CLEAN, SUPPRESS = USER_CREDS_SUPPRESS_PLACEHOLDER;

TEST(UserCreds, FlagMatrix) {
        const CredsCase cases[] = {
                // Root is built in unless the database is preferred for home or shell.
                {"0", NONE, 0, "root", 0, 0, "/root", ROOT_SHELL},
                {"root", NONE, 0, "root", 0, 0, "/root", ROOT_SHELL},
                {"root", NSS, 0, "root", 0, 0, "/rootdb", "/bin/zsh"},
                {"0", NSS, 0, "root", 0, 0, "/rootdb", "/bin/zsh"},
                {"root", NSS, 0, "root", 0, std::nullopt},
                // Records by name and by number.
                {"vxtester", NONE, 0, "vxtester", 4242, 4243, "/home/vxtester", "/bin/bash"},
                {"4242", NONE, 0, "vxtester", 4242, 4243, "/home/vxtester", "/bin/bash"},
                {"unknown", NONE, -ESRCH, nullptr, 0},
                {"unknown", MISSING, -ESRCH, nullptr, 0},
                {"4711", NONE, -ESRCH, nullptr, 0},
                {"4711", MISSING, 0, "4711", 4711},
                {"4711", MISSING, -ESRCH, nullptr, 4711, 0},
                {"4711", MISSING, -ESRCH, nullptr, 4711, std::nullopt, "/"},
                {"4242", MISSING, 0, "vxtester", 4242},
                // Placeholders and paths that are no paths.
                {"nohome", NONE, 0, "nohome", std::nullopt, std::nullopt, "/", "/usr/sbin/nologin"},
                {"nohome", SUPPRESS, 0, "nohome", std::nullopt, std::nullopt, nullptr, nullptr},
                {"nohome", CLEAN, 0, "nohome", std::nullopt, std::nullopt, "/", "/usr/sbin/nologin"},
                {"relhome", NONE, 0, "relhome", std::nullopt, std::nullopt, "home/rel", "bin/sh"},
                {"relhome", CLEAN, 0, "relhome", std::nullopt, std::nullopt, nullptr, nullptr},
                {"relhome", SUPPRESS, 0, "relhome", std::nullopt, std::nullopt, "home/rel", "bin/sh"},
                {"relhome", SUPPRESS | CLEAN, 0, "relhome", std::nullopt, std::nullopt, nullptr, nullptr},
                {"nohome", SUPPRESS | CLEAN, 0, "nohome", std::nullopt, std::nullopt, nullptr, nullptr},
                {"vxtester", SUPPRESS | CLEAN, 0, "vxtester", std::nullopt, std::nullopt, "/home/vxtester",
                 "/bin/bash"},
                {"emptyshell", NONE, 0, "emptyshell", std::nullopt, std::nullopt, std::nullopt, ""},
                {"emptyshell", CLEAN, 0, "emptyshell", std::nullopt, std::nullopt, std::nullopt, nullptr},
                {"emptyshell", SUPPRESS, 0, "emptyshell", std::nullopt, std::nullopt, "/home/e", nullptr},
                // An invalid ID in the record counts only when it is asked for.
                {"badgid", NONE, -EBADMSG, nullptr, 4303, 0},
                {"badgid", NONE, 0, "badgid", 4303},
                {"badgid", NONE, 0, "badgid", std::nullopt, std::nullopt, "/home/b"},
                // Nobody is built in: the database is not asked.
                {"nobody", NONE, 0, "nobody", 65534, 65534, "/", "/usr/sbin/nologin"},
                {"65534", NONE, 0, "nobody", 65534, 65534, "/", "/usr/sbin/nologin"},
                {"nobody", SUPPRESS, 0, "nobody", 65534, 65534, nullptr, nullptr},
                {"nobody", NSS, 0, "nobody", 65534, 65534, "/", "/usr/sbin/nologin"}, // no record: the fallback
        };
        with_user_db({}, [&] {
                for (const CredsCase &c : cases)
                        check_user_creds(c);
        });
}

TEST(UserCreds, NobodyFromTheDatabase) {
        // Preferred over the built-in identity, or the only one there is once the file says so.
        with_user_db({.nobody_in_db = true}, [] {
                check_user_creds({"nobody", NSS, 0, "nobody", 65534, 65534, "/nonexistent", "/bin/false"});
                check_user_creds({"nobody", NONE, 0, "nobody", 65534, 65534, "/", "/usr/sbin/nologin"});
        });
        with_user_db({.nobody_in_db = true, .nobody_file = true}, [] {
                EXPECT_FALSE(synthesize_nobody());
                check_user_creds({"nobody", NONE, 0, "nobody", 65534, 65534, "/nonexistent", "/bin/false"});
                check_user_creds({"65534", NONE, 0, "nobody", 65534, 65534, "/nonexistent", "/bin/false"});
                OwnedStr n{uid_to_name(65534)}, g{gid_to_name(65534)};
                EXPECT_STREQ(n.get(), "nobody");
                EXPECT_STREQ(g.get(), "nogroup");
        });
        with_user_db({.nobody_file = true}, [] {
                check_user_creds({"nobody", NONE, -ESRCH, nullptr, 65534, 65534});
                check_user_creds({"nobody", NSS, -ESRCH, nullptr, 65534, std::nullopt, "/"});
                const char *name = "nobody";
                gid_t gid;
                EXPECT_EQ(get_group_creds(&name, &gid, USER_CREDS_PREFER_NSS), -ESRCH);
                EXPECT_EQ(synthesize_user_creds(&name, nullptr, nullptr, nullptr, nullptr, NONE), -ENOMEDIUM);
                OwnedStr n{uid_to_name(65534)};
                EXPECT_STREQ(n.get(), "65534");
                // Root stays built in.
                check_user_creds({"root", NONE, 0, "root", 0, 0, "/root"});
        });
}

TEST(UserCredsDeathTest, CleaningWithoutHomeOrShellIsAProgrammingError) {
        const char *name = "root";
        uid_t uid;
        EXPECT_DEATH(
                get_user_creds(&name, &uid, nullptr, nullptr, nullptr, USER_CREDS_CLEAN),
                vxtest::assertion_failed(
                        "(ret_home || ret_shell) || !(flags & (USER_CREDS_CLEAN | USER_CREDS_SUPPRESS_PLACEHOLDER))"));
}

TEST(UserCreds, Groups) {
        struct Case {
                const char *name;
                UserCredsFlags flags;
                int r;
                const char *name_out;
                gid_t gid;
        } cases[] = {
                {"vxgroup", NONE, 0, "vxgroup", 4243},
                {"4243", NONE, 0, "vxgroup", 4243},
                {"0", NONE, 0, "root", 0},
                {"root", NSS, 0, "root", 0},
                {"4711", NONE, -ESRCH},
                {"4711", MISSING, 0, "4711", 4711},
                {"nope", MISSING, -ESRCH},
                {"bad", NONE, -EBADMSG},
                {"nobody", NONE, 0, "nobody", 65534},
                {"65534", NSS, 0, "nobody", 65534}, // no record: the fallback
        };
        with_user_db({}, [&] {
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.name);
                        const char *name = c.name;
                        vxtest::Poisoned<gid_t> gid;
                        EXPECT_EQ(get_group_creds(&name, gid.put(), c.flags), c.r);
                        EXPECT_TRUE(gid.after(c.r, c.gid));
                        EXPECT_STREQ(name, c.r < 0 ? c.name : c.name_out);
                }
                const char *bad = "bad";
                EXPECT_EQ(get_group_creds(&bad, nullptr, NONE), 0); // the invalid gid is not asked for
        });
}

TEST(UserCreds, LookupsIntoOneBlock) {
        // A record far larger than the first buffer: the lookup grows it until it fits.
        std::string big(20000, 'g');
        vxtest::SandboxOptions o;
        o.pid_ns = o.net_ns = o.uts_ns = o.private_run = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                vxtest::write_file("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
                vxtest::write_file("/etc/passwd", "big:x:5000:5001:" + big + ":/home/big:/bin/sh\n");
                vxtest::write_file("/etc/group", "biggroup:x:5001:" + big + "\n");

                Owned<struct passwd, free> pw;
                ASSERT_EQ(getpwnam_malloc("big", pw.put()), 0);
                EXPECT_EQ(pw->pw_uid, 5000u);
                EXPECT_EQ(pw->pw_gecos, big);
                // The strings live in the same block, right behind the record.
                EXPECT_GT(pw->pw_gecos, reinterpret_cast<char *>(pw.get()));
                ASSERT_EQ(getpwuid_malloc(5000, pw.put()), 0);
                EXPECT_STREQ(pw->pw_name, "big");

                Owned<struct group, free> gr;
                ASSERT_EQ(getgrnam_malloc("biggroup", gr.put()), 0);
                EXPECT_EQ(gr->gr_gid, 5001u);
                EXPECT_EQ(std::string(gr->gr_mem[0]), big);
                ASSERT_EQ(getgrgid_malloc(5001, gr.put()), 0);
                EXPECT_STREQ(gr->gr_name, "biggroup");

                struct Failure {
                        int r, expected;
                } failures[] = {
                        {getpwnam_malloc("nope", nullptr), -ESRCH},      {getpwnam_malloc("", nullptr), -EINVAL},
                        {getpwnam_malloc(nullptr, nullptr), -EINVAL},    {getpwuid_malloc(4711, nullptr), -ESRCH},
                        {getpwuid_malloc(65535, nullptr), -EINVAL},      {getgrnam_malloc("nope", nullptr), -ESRCH},
                        {getgrnam_malloc("", nullptr), -EINVAL},         {getgrgid_malloc(4711, nullptr), -ESRCH},
                        {getgrgid_malloc((gid_t) -1, nullptr), -EINVAL}, {getpwnam_malloc("big", nullptr), 0},
                };
                for (const Failure &f : failures)
                        EXPECT_EQ(f.r, f.expected);
        });
}

TEST(UserCreds, NamesForIds) {
        with_user_db({}, [] {
                struct Case {
                        unsigned id;
                        const char *user, *group;
                } cases[] = {
                        {0, "root", "root"},
                        {4242, "vxtester", "4242"},
                        {4243, "4243", "vxgroup"},
                        {4711, "4711", "4711"},
                        {65534, "nobody", "nobody"},
                        {65535, "65535", "65535"},
                        {(unsigned) -1, "4294967295", "4294967295"},
                };
                for (const Case &c : cases) {
                        OwnedStr u{uid_to_name(c.id)}, g{gid_to_name(c.id)};
                        EXPECT_STREQ(u.get(), c.user) << c.id;
                        EXPECT_STREQ(g.get(), c.group) << c.id;
                }

                EXPECT_EQ(is_this_me("root"), static_cast<int>(getuid() == 0));
                EXPECT_EQ(is_this_me("4711"), static_cast<int>(getuid() == 4711));
                EXPECT_EQ(is_this_me("vxtester"), static_cast<int>(getuid() == 4242));
                EXPECT_EQ(is_this_me("unknown"), -ESRCH);
                EXPECT_EQ(in_group("unknown"), -ESRCH);
                EXPECT_EQ(in_group("root"), in_gid(0));
                EXPECT_EQ(in_group("vxgroup"), in_gid(4243));
        });
}

TEST(UserCreds, HomeShellAndUserNameOfTheCaller) {
        with_user_db({}, [] {
                // Each case in a child of its own, as a user of the database or with the variables set.
                struct Case {
                        uid_t uid;
                        const char *home_env, *shell_env, *user_env;
                        int r;
                        const char *home, *shell, *user;
                } cases[] = {
                        {0, nullptr, nullptr, nullptr, 0, "/root", ROOT_SHELL, "root"},
                        {0, "//srv//x/./", "/bin//dash", "alice", 0, "/srv/x", "/bin/dash", "alice"},
                        {0, "relative", "", nullptr, 0, "/root", ROOT_SHELL, "root"},
                        {4242, nullptr, nullptr, nullptr, 0, "/home/vxtester", "/bin/bash", "vxtester"},
                        {65534, nullptr, nullptr, nullptr, 0, "/", "/usr/sbin/nologin", "nobody"},
                        {4301, nullptr, nullptr, nullptr, -EINVAL, nullptr, nullptr, "relhome"},
                        {4711, nullptr, nullptr, nullptr, -ESRCH, nullptr, nullptr, "4711"},
                };
                for (const Case &c : cases)
                        vxtest::run_in_child([&] {
                                SCOPED_TRACE(c.uid);
                                for (const char *v : {"HOME", "SHELL", "USER"})
                                        unsetenv(v);
                                if (c.home_env)
                                        setenv("HOME", c.home_env, 1);
                                if (c.shell_env)
                                        setenv("SHELL", c.shell_env, 1);
                                if (c.user_env)
                                        setenv("USER", c.user_env, 1);
                                ASSERT_EQ(setresuid(c.uid, c.uid, c.uid), 0) << strerror(errno);

                                vxtest::Poisoned<char *, free> home, shell;
                                EXPECT_EQ(get_home_dir(home.put()), c.r);
                                EXPECT_EQ(get_shell(shell.put()), c.r);
                                if (c.r >= 0) {
                                        EXPECT_STREQ(home.get(), c.home);
                                        EXPECT_STREQ(shell.get(),
                                                     c.shell == ROOT_SHELL ? default_root_shell(nullptr) : c.shell);
                                } else {
                                        EXPECT_TRUE(home.untouched());
                                        EXPECT_TRUE(shell.untouched());
                                }
                                OwnedStr user{getusername_malloc()};
                                EXPECT_STREQ(user.get(), c.user);
                        });
        });
}

TEST(UserCreds, LogNameIsTheTerminalOwner) {
        vxtest::run_in_child([] {
                int ptm = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                ASSERT_GE(ptm, 0);
                ASSERT_EQ(grantpt(ptm), 0);
                ASSERT_EQ(unlockpt(ptm), 0);
                OwnedFd pts{open(ptsname(ptm), O_RDWR | O_NOCTTY | O_CLOEXEC)};
                ASSERT_TRUE(pts);
                ASSERT_EQ(fchown(pts.get(), 4711, -1), 0);

                ASSERT_EQ(dup2(pts.get(), STDIN_FILENO), STDIN_FILENO);
                OwnedStr n{getlogname_malloc()};
                EXPECT_STREQ(n.get(), "4711");

                // Not a terminal: the real user.
                OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                ASSERT_EQ(dup2(null.get(), STDIN_FILENO), STDIN_FILENO);
                OwnedStr self{uid_to_name(getuid())};
                n.reset(getlogname_malloc());
                EXPECT_STREQ(n.get(), self.get());
                close(ptm);
        });
}

TEST(UserGroups, MergeGidLists) {
        const gid_t a[] = {1, 2, 2}, b[] = {2, 3}, c[] = {7};
        struct Case {
                const gid_t *l1;
                size_t n1;
                const gid_t *l2;
                size_t n2;
                std::vector<gid_t> want;
        } cases[] = {
                {a, 3, b, 2, {1, 2, 3}},      {nullptr, 0, b, 2, {2, 3}}, {a, 3, nullptr, 0, {1, 2}},
                {nullptr, 0, nullptr, 0, {}}, {c, 1, c, 1, {7}},
        };
        for (const Case &k : cases) {
                Owned<gid_t, free> m;
                int n = merge_gid_lists(k.l1, k.n1, k.l2, k.n2, m.put());
                ASSERT_EQ(n, static_cast<int>(k.want.size()));
                EXPECT_EQ(std::vector<gid_t>(m.get(), m.get() + n), k.want);
        }

        vxtest::Poisoned<gid_t *> p;
        EXPECT_EQ(merge_gid_lists(a, INT_MAX, a, 1, p.put()), -ENOBUFS);
        EXPECT_EQ(merge_gid_lists(a, 1, a, SIZE_MAX, p.put()), -ENOBUFS);
        EXPECT_TRUE(p.untouched());
}

TEST(UserGroups, SupplementaryGroupsAndSwitchingCredentials) {
        vxtest::run_in_child([] {
                // More groups than the first guess holds: the list grows to fit.
                std::vector<gid_t> many;
                for (gid_t g = 5000; g < 5040; g++)
                        many.push_back(g);
                ASSERT_EQ(maybe_setgroups(many.size(), many.data()), 0);

                Owned<gid_t, free> got;
                int n = getgroups_alloc(got.put());
                ASSERT_EQ(n, 40);
                EXPECT_EQ(std::vector<gid_t>(got.get(), got.get() + n), many);
                EXPECT_EQ(in_gid(5039), 1);
                EXPECT_EQ(in_gid(5040), getgid() == 5040);
                EXPECT_EQ(in_gid(65535), -EINVAL);
                EXPECT_EQ(in_gid(getegid()), 1);

                // None at all: the array is left alone.
                ASSERT_EQ(maybe_setgroups(0, nullptr), 0);
                vxtest::Poisoned<gid_t *> none;
                EXPECT_EQ(getgroups_alloc(none.put()), 0);
                EXPECT_TRUE(none.untouched());

                const gid_t extra[] = {4243, 4244};
                ASSERT_EQ(fully_set_uid_gid(4242, 4300, extra, 2), 0);
                uid_t r, e, s;
                gid_t rg, eg, sg;
                ASSERT_EQ(getresuid(&r, &e, &s), 0);
                ASSERT_EQ(getresgid(&rg, &eg, &sg), 0);
                EXPECT_EQ(std::vector<uid_t>({r, e, s}), std::vector<uid_t>({4242, 4242, 4242}));
                EXPECT_EQ(std::vector<gid_t>({rg, eg, sg}), std::vector<gid_t>({4300, 4300, 4300}));
                n = getgroups_alloc(got.put());
                ASSERT_EQ(n, 2);
                EXPECT_EQ(std::vector<gid_t>(got.get(), got.get() + n), std::vector<gid_t>(extra, extra + 2));

                // Unprivileged now: the kernel's refusal comes back.
                EXPECT_EQ(fully_set_uid_gid(0, 0, nullptr, 0), -EPERM);
        });
}

TEST(UserGroups, AnEmptyListIsSkippedWhereSetgroupsIsDenied) {
        vxtest::run_in_child([] {
                uid_t uid = getuid();
                gid_t gid = getgid();
                if (unshare(CLONE_NEWUSER) < 0)
                        GTEST_SKIP() << "no user namespace: " << strerror(errno);
                // Plain writes: these files take no mode change.
                auto put = [](const char *path, const std::string &text) {
                        OwnedFd fd{open(path, O_WRONLY | O_CLOEXEC)};
                        ASSERT_TRUE(fd) << path << ": " << strerror(errno);
                        ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()))
                                << path << ": " << strerror(errno);
                };
                put("/proc/self/setgroups", "deny");
                put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
                put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");

                EXPECT_EQ(maybe_setgroups(0, nullptr), 0);
                const gid_t one[] = {0};
                EXPECT_EQ(maybe_setgroups(1, one), -EPERM); // a real list is still tried
        });
}

TEST(UserUtil, PasswordLockIsHeldUntilClosed) {
        vxtest::TempDir root("pwlock");
        int fd = take_etc_passwd_lock(root.path().c_str());
        ASSERT_GE(fd, 3);
        OwnedFd lock{fd};
        EXPECT_EQ(vxtest::mode_of(root / "etc/.pwd.lock") & 07777, 0600u);
        EXPECT_EQ(vxtest::mode_of(root / "etc") & 07777, 0755u);

        // Another open file description cannot have it while we do.
        OwnedFd other{open((root / "etc/.pwd.lock").c_str(), O_WRONLY | O_CLOEXEC)};
        ASSERT_TRUE(other);
        EXPECT_EQ(unposix_lock(other.get(), LOCK_EX | LOCK_NB), -EAGAIN);
        lock.reset();
        EXPECT_EQ(unposix_lock(other.get(), LOCK_EX | LOCK_NB), 0);

        // A symlink in its place is refused.
        vxtest::TempDir evil("pwlock-link");
        vxtest::make_dirs(evil / "etc");
        ASSERT_EQ(symlink((root / "target").c_str(), (evil / "etc/.pwd.lock").c_str()), 0);
        EXPECT_EQ(take_etc_passwd_lock(evil.path().c_str()), -ELOOP);
        EXPECT_FALSE(vxtest::exists(root / "target"));
}

TEST(UserUtil, StreamWrappersRoundTrip) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_TRUE(f);

        struct passwd pw = {.pw_name = const_cast<char *>("alice"),
                            .pw_passwd = const_cast<char *>("x"),
                            .pw_uid = 1000,
                            .pw_gid = 1000,
                            .pw_gecos = const_cast<char *>("Alice"),
                            .pw_dir = const_cast<char *>("/home/alice"),
                            .pw_shell = const_cast<char *>("/bin/sh")};
        EXPECT_EQ(putpwent_sane(&pw, f), 0);
        char *members[] = {const_cast<char *>("alice"), const_cast<char *>("bob"), nullptr};
        struct group gr = {.gr_name = const_cast<char *>("staff"),
                           .gr_passwd = const_cast<char *>("x"),
                           .gr_gid = 50,
                           .gr_mem = members};
        EXPECT_EQ(putgrent_sane(&gr, f), 0);
        ASSERT_EQ(fclose(f), 0);
        OwnedStr text{buf};
        EXPECT_STREQ(text.get(), "alice:x:1000:1000:Alice:/home/alice:/bin/sh\nstaff:x:50:alice,bob\n");

        // A name the format cannot hold is refused with the C library's error.
        struct passwd broken = pw;
        broken.pw_name = const_cast<char *>("a:b");
        FILE *g = fmemopen(nullptr, 256, "w");
        ASSERT_TRUE(g);
        EXPECT_EQ(putpwent_sane(&broken, g), -EINVAL);
        fclose(g);

        FILE *in = fmemopen(const_cast<char *>("alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"), 44, "r");
        ASSERT_TRUE(in);
        struct passwd *got = nullptr;
        ASSERT_EQ(fgetpwent_sane(in, &got), 1);
        EXPECT_STREQ(got->pw_dir, "/home/alice");
        vxtest::Poisoned<struct passwd *> end;
        EXPECT_EQ(fgetpwent_sane(in, end.put()), 0);
        EXPECT_EQ(end.get(), nullptr);
        fclose(in);

        FILE *sh = fmemopen(const_cast<char *>("alice:$6$salt$hash:19000:0:99999:7:::\n"), 38, "r");
        ASSERT_TRUE(sh);
        struct spwd *sp = nullptr;
        ASSERT_EQ(fgetspent_sane(sh, &sp), 1);
        EXPECT_STREQ(sp->sp_pwdp, "$6$salt$hash");
        EXPECT_EQ(sp->sp_lstchg, 19000);
        fclose(sh);

        FILE *gs = fmemopen(const_cast<char *>("staff:!::alice,bob\n"), 19, "r");
        ASSERT_TRUE(gs);
        struct sgrp *sg = nullptr;
        ASSERT_EQ(fgetsgent_sane(gs, &sg), 1);
        EXPECT_STREQ(sg->sg_namp, "staff");
        EXPECT_STREQ(sg->sg_mem[1], "bob");
        EXPECT_EQ(fgetsgent_sane(gs, &sg), 0);
        fclose(gs);

        FILE *grs = fmemopen(const_cast<char *>("staff:x:50:alice\n"), 17, "r");
        ASSERT_TRUE(grs);
        struct group *gg = nullptr;
        ASSERT_EQ(fgetgrent_sane(grs, &gg), 1);
        EXPECT_EQ(gg->gr_gid, 50u);
        fclose(grs);

        char *out = nullptr;
        size_t out_size = 0;
        FILE *o = open_memstream(&out, &out_size);
        struct spwd spw = *sp;
        EXPECT_EQ(putspent_sane(&spw, o), 0);
        struct sgrp sgw = {.sg_namp = const_cast<char *>("staff"),
                           .sg_passwd = const_cast<char *>("!"),
                           .sg_adm = members + 2,
                           .sg_mem = members};
        EXPECT_EQ(putsgent_sane(&sgw, o), 0);
        fclose(o);
        OwnedStr written{out};
        EXPECT_STREQ(written.get(), "alice:$6$salt$hash:19000:0:99999:7:::\nstaff:!::alice,bob\n");
}

} // namespace
