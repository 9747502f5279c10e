// Filling a unit's credential directory as the executor does: sources and their fallbacks, stores with renames,
// directory sources, the size budget, reuse and replacement of a mounted directory, and the plain-directory
// fallback where no mount namespace can be made. Run in sandboxes with their own /run and /tmp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "creds-sandbox.h"
#include "creds-service.h"
#include "exec-context.h"
#include "exec-credential.h"
#include "exec-params.h"
#include "execute.h"
#include "files.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "socket-server.h"

namespace {

using vxtest::read_file;
using vxtest::write_file;

// The last component is the unit name that CredSetup::run() passes and the part before it follows
// from the "/run" prefix, so the three change together.
constexpr const char *kDir = "/run/credentials/a.service";

// A malloc'd copy of binary data (NUL bytes included).
void *copy_of(const std::string &v) {
        // The length travels separately as v.size(), so no terminator is written. The extra byte
        // only keeps malloc() from being asked for zero bytes when the string is empty.
        void *p = malloc(v.size() + 1);
        memcpy(p, v.data(), v.size());
        return p;
}

// The context and parameters for one set-up of a.service. p keeps pointers to the runtime and
// store arrays of the same object, so an instance has to stay where it was built: a copy's p would
// still point into the first one. The array sizes include the terminating NUL ("/run" is 4 + 1,
// "/tmp/store" is 10 + 1).
struct CredSetup {
        ExecContext c;
        ExecParameters p = EXEC_PARAMETERS_INIT(EXEC_CREDENTIALS);
        char runtime[5] = "/run";
        char store[11] = "/tmp/store";
        // shared_run: as on a booted system, where the child's mount reaches the manager's namespace.
        explicit CredSetup(bool shared_run = true) {
                if (shared_run) {
                        // With MS_SHARED alone this mounts nothing; it only changes the
                        // propagation of the mount already at /run, which is why source, type and
                        // data may be null. It has to happen before run(), since it is what lets
                        // the tests see a mount made in a child's namespace.
                        EXPECT_EQ(mount(nullptr, "/run", nullptr, MS_SHARED, nullptr), 0);
                }
                exec_context_init(&c);
                p.runtime_scope = RUNTIME_SCOPE_SYSTEM;
                p.prefix[EXEC_DIRECTORY_RUNTIME] = runtime;
                // Only the path is set here. Cases that need a store create the directory
                // themselves; the others run with a path that does not exist, and that alone is no
                // error.
                p.received_credentials_directory = store;
        }
        ~CredSetup() { exec_context_done(&c); }
        // Putting the same id again replaces the earlier value, which the tests below rely on. A
        // failing ASSERT in here returns from set() only, not from the test that called it.
        void set(const char *id, const std::string &v) {
                ASSERT_EQ(exec_context_put_set_credential(&c, id, copy_of(v), v.size(), false), 0);
        }
        // Returns 0 or a negative errno. It may be called repeatedly on one object, but a
        // directory still mounted from an earlier call is kept unless the flags ask for a fresh
        // one.
        int run(uid_t uid = 0) { return exec_setup_credentials(&c, &p, "a.service", uid, 0); }
};

// Uses lstat(), so a symbolic link would be judged by its own mode and not its target's. The mask
// drops the file type and keeps the setuid, setgid and sticky bits, so an unexpected one shows up
// in a comparison with 0400.
mode_t mode_of(const std::string &p) {
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
}

// Every row runs in a sandbox of its own, so rows can reuse the same paths: two of them create
// /tmp/store, and the second mkdir() would otherwise fail with EEXIST. prepare() fills the
// context, r is what run() must return, and files is the complete expected content of the
// directory.
TEST(ExecCredentialSetup, Sources) {
        struct Case {
                const char *name;
                std::function<void(CredSetup &)> prepare;
                int r;
                // Must name every credential that ends up in the directory, since the entries are
                // also counted. Left empty for rows that expect an error.
                std::vector<std::pair<std::string, std::string>> files; // credential → content
        } cases[] = {
                {"missing source",
                 [](CredSetup &s) { ASSERT_EQ(exec_context_put_load_credential(&s.c, "k", "/tmp/none", false), 0); },
                 -ENOENT,
                 {}},
                {"missing source, literal fallback",
                 [](CredSetup &s) {
                         // The same failing load as in the row above, where it gives -ENOENT. Here
                         // a literal of the same id exists, so the load's failure is not fatal and
                         // the literal is used.
                         ASSERT_EQ(exec_context_put_load_credential(&s.c, "k", "/tmp/none", false), 0);
                         s.set("k", "literal");
                 },
                 0,
                 {{"k", "literal"}}},
                {"loaded wins over literal",
                 [](CredSetup &s) {
                         // Both sources exist and share the id "k". The literal is put last and
                         // still does not overwrite the loaded value, so precedence goes by the
                         // kind of source and not by the order of the calls.
                         write_file("/tmp/src", "loaded");
                         ASSERT_EQ(exec_context_put_load_credential(&s.c, "k", "/tmp/src", false), 0);
                         s.set("k", "literal");
                 },
                 0,
                 {{"k", "loaded"}}},
                {"import with rename",
                 [](CredSetup &s) {
                         // The glob foo.* picks two of the three store files and swaps the matched
                         // prefix: foo.x becomes bar.x, and foo.y would become bar.y. That name is
                         // already taken by the load below, whose content stays. "other" does not
                         // match and must not appear, which the entry count checks.
                         ASSERT_EQ(mkdir("/tmp/store", 0700), 0);
                         write_file("/tmp/store/foo.x", "x");
                         write_file("/tmp/store/foo.y", "from store");
                         write_file("/tmp/store/other", "o");
                         write_file("/tmp/src", "loaded");
                         ASSERT_EQ(exec_context_put_load_credential(&s.c, "bar.y", "/tmp/src", false), 0);
                         ASSERT_EQ(exec_context_put_import_credential(&s.c, "foo.*", "bar."), 0);
                 },
                 0,
                 {{"bar.x", "x"}, {"bar.y", "loaded"}}},
                {"store name",
                 [](CredSetup &s) {
                         ASSERT_EQ(mkdir("/tmp/store", 0700), 0);
                         write_file("/tmp/store/named", "n");
                         // A source without a slash is a name to look up in the store, not a path.
                         ASSERT_EQ(exec_context_put_load_credential(&s.c, "k", "named", false), 0);
                         // A name the store does not hold is skipped without an error, unlike the
                         // missing absolute path of the first row, which fails the whole set-up.
                         ASSERT_EQ(exec_context_put_load_credential(&s.c, "gone", "absent", false), 0);
                 },
                 0,
                 {{"k", "n"}}},
                {"directory source",
                 [](CredSetup &s) {
                         // Each file of the tree becomes one credential, named after the id and
                         // the path below the source joined with underscores: a/b under id "d"
                         // gives d_a_b. The dot file is left out, so two entries are expected from
                         // three files.
                         ASSERT_EQ(mkdir("/tmp/tree", 0700), 0);
                         ASSERT_EQ(mkdir("/tmp/tree/a", 0700), 0);
                         write_file("/tmp/tree/a/b", "ab");
                         write_file("/tmp/tree/c", "c");
                         write_file("/tmp/tree/.hidden", "h");
                         ASSERT_EQ(exec_context_put_load_credential(&s.c, "d", "/tmp/tree", false), 0);
                 },
                 0,
                 {{"d_a_b", "ab"}, {"d_c", "c"}}},
                {"over the budget",
                 [](CredSetup &s) {
                         // Names count towards the budget as well as contents. This value and its
                         // 3-byte name come to exactly 1 MiB, so the 5 bytes of the next
                         // credential (4 of name, 1 of value) go over. The contents alone would
                         // add up to 2 bytes less than 1 MiB.
                         s.set("big", std::string(1024 * 1024 - 3, 'x'));
                         s.set("more", "1");
                 },
                 -E2BIG,
                 {}},
        };
        for (const Case &t : cases)
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        SCOPED_TRACE(t.name);
                        CredSetup s;
                        // An ASSERT inside prepare() leaves only that lambda, so the failure is
                        // picked up here before run() works on a half-prepared context.
                        ASSERT_NO_FATAL_FAILURE(t.prepare(s));
                        ASSERT_EQ(s.run(), t.r);
                        if (t.r < 0) {
                                // Nothing half-filled is left in place, not even the empty directory.
                                EXPECT_EQ(vxtest::mountinfo_line(kDir), "");
                                EXPECT_NE(access(kDir, F_OK), 0);
                                // The clean-up stops at the unit's own directory: the parent,
                                // common to all units, stays.
                                EXPECT_EQ(access("/run/credentials", F_OK), 0);
                                return;
                        }
                        // Read while the directory is still mounted; the destroy call at the end
                        // takes the mount away.
                        std::string line = vxtest::mountinfo_line(kDir);
                        for (const char *opt : {"ro", "nosuid", "nodev", "noexec"})
                                EXPECT_NE(line.find(opt), std::string::npos) << opt << " in " << line;
                        size_t n = 0;
                        for (const auto &[id, content] : t.files) {
                                std::string p = std::string(kDir) + "/" + id;
                                EXPECT_EQ(read_file(p), content) << id;
                                EXPECT_EQ(mode_of(p), 0400u) << id;
                                n++;
                        }
                        // Catches credentials that should not be there, which the loop above
                        // cannot see. ls -A also lists dot files, so a copied .hidden would raise
                        // the count.
                        EXPECT_EQ(vxtest::run_command(std::string("ls -A ") + kDir + " | wc -l"),
                                  std::to_string(n) + "\n");
                        // Has to remove the directory although it is a read-only mount, so the
                        // mount must go first.
                        EXPECT_EQ(exec_context_destroy_credentials(&s.c, "/run", "a.service"), 0);
                        EXPECT_NE(access(kDir, F_OK), 0);
                });
}

// Three runs on one object, each with the directory of the run before still mounted. Only the last
// one sets the fresh flag, and only then does the changed value reach the directory.
TEST(ExecCredentialSetup, FreshReplacesMountedDirectory) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                CredSetup s;
                s.set("k", "1");
                ASSERT_EQ(s.run(), 0);
                ASSERT_EQ(read_file(std::string(kDir) + "/k"), "1");

                s.set("k", "2");
                ASSERT_EQ(s.run(), 0);
                // The second run reports success but keeps the mounted directory as it was, so the
                // new value is not visible yet.
                EXPECT_EQ(read_file(std::string(kDir) + "/k"), "1");

                s.p.flags = EXEC_CREDENTIALS_FRESH;
                ASSERT_EQ(s.run(), 0);
                EXPECT_EQ(read_file(std::string(kDir) + "/k"), "2");
        });
}

// Where the runtime directory's mount does not propagate (a container), the mount the child made stays
// in its namespace: the set-up is made again in the caller's, read-only as ever.
TEST(ExecCredentialSetup, PrivateRuntimeMountStillGetsTheDirectory) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                CredSetup s(/* shared_run= */ false);
                s.set("k", "secret");
                ASSERT_EQ(s.run(), 0);
                EXPECT_EQ(read_file(std::string(kDir) + "/k"), "secret");
                std::string line = vxtest::mountinfo_line(kDir);
                // The leading space and the comma tie the match to an option field that starts
                // with ro, so the letters inside a path or a longer word do not count.
                EXPECT_NE(line.find(" ro,"), std::string::npos) << line;
                EXPECT_NE(access("/run/vexmora/temporary-credentials/a.service", F_OK), 0);
        });
}

TEST(ExecCredentialSetup, PlainDirectoryWithoutNamespace) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // The constructor itself calls mount() on /run, so it has to come before the
                // filter that makes mount() fail. The clone rule applies only when CLONE_NEWNS is
                // set, so ordinary child processes, such as the getfacl below, can still be
                // started.
                CredSetup s;
                // No mount namespace and no mounts: the container case.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_clone, EPERM, 0, CLONE_NEWNS, CLONE_NEWNS},
                                                          {SYS_unshare, EPERM},
                                                          {SYS_mount, EPERM}}),
                          0);
                s.set("k", "secret");
                // A user other than root is needed here: the files stay root's with no access for
                // others, so uid 1234 can read them only through an ACL entry.
                ASSERT_EQ(s.run(1234), 0);
                std::string p = std::string(kDir) + "/k";
                EXPECT_EQ(read_file(p), "secret");
                // The group bits of the mode show the ACL's mask.
                EXPECT_EQ(mode_of(p) & 0707, 0400u);
                EXPECT_EQ(vxtest::mountinfo_line(kDir), "");
                // Lists directory and file in one go: the r-x entry below belongs to the
                // directory, which the user must be able to enter, and the r-- entry to the file.
                // -n prints numeric ids, as uid 1234 need not have a name, and errors are merged
                // in so that they show in a failure message.
                std::string acl = vxtest::run_command(std::string("getfacl -cn ") + kDir + " " + p + " 2>&1");
                EXPECT_NE(acl.find("user:1234:r-x"), std::string::npos) << acl;
                EXPECT_NE(acl.find("user:1234:r--"), std::string::npos) << acl;
                EXPECT_NE(acl.find("group::---"), std::string::npos) << acl;
                EXPECT_NE(acl.find("other::---"), std::string::npos) << acl;
                EXPECT_EQ(mode_of("/run/credentials"), 0755u);
                // The workspace went away; the files were never handed over to the user.
                EXPECT_NE(access("/run/vexmora/temporary-credentials/a.service", F_OK), 0);
                struct stat st;
                ASSERT_EQ(stat(p.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0u);
        });
}

TEST(ExecCredentialSetup, SocketSource) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                CredSetup s;
                std::string peer;
                {
                        // The source is a path like any other; that it is a socket is found out
                        // when it is opened. The block bounds the server's life, so what it
                        // recorded is copied to peer before it goes away.
                        vxtest::SocketServer server("/tmp/cred.sock", "served");
                        ASSERT_EQ(exec_context_put_load_credential(&s.c, "sock", "/tmp/cred.sock", false), 0);
                        ASSERT_EQ(s.run(), 0);
                        EXPECT_TRUE(server.saw_end_of_sending());
                        peer = server.peer();
                }
                EXPECT_EQ(read_file(std::string(kDir) + "/sock"), "served");
                // The server can tell which unit and credential asks.
                ASSERT_FALSE(peer.empty());
                // A leading NUL marks an address in Linux's abstract socket namespace, which
                // leaves no file behind. The check for an empty peer comes first because peer[0]
                // and substr(1) need at least one byte, and the message skips the NUL to stay
                // printable.
                EXPECT_EQ(peer[0], '\0');
                EXPECT_TRUE(peer.ends_with("/unit/a.service/sock")) << peer.substr(1);
        });
}

TEST(ExecCredentialSetup, EncryptedUnderTheHostKey) {
        vxtest::with_creds_sandbox([](const vxtest::DiskDir &) {
                CredSetup s;
                // The last argument is the name sealed into the blob, and it has to equal the id
                // the credential is later put under: "file" and "lit" match, while "other" is put
                // under "lit" below to be refused.
                std::string loaded = vxtest::encrypt(CRED_KEY_HOST, "from a file", "file");
                std::string literal = vxtest::encrypt(CRED_KEY_HOST, "literal", "lit");
                std::string misnamed = vxtest::encrypt(CRED_KEY_HOST, "x", "other");
                ASSERT_FALSE(loaded.empty());
                write_file("/tmp/blob", loaded);
                // An encrypted credential loaded from a file is read as Base64, while the literal
                // below is handed over as raw bytes. -w0 keeps the text on one line.
                vxtest::run_command("base64 -w0 /tmp/blob > /tmp/blob.b64");
                ASSERT_EQ(exec_context_put_load_credential(&s.c, "file", "/tmp/blob.b64", true), 0);
                ASSERT_EQ(exec_context_put_set_credential(&s.c, "lit", copy_of(literal), literal.size(), true), 0);
                ASSERT_EQ(s.run(), 0);
                EXPECT_EQ(read_file(std::string(kDir) + "/file"), "from a file");
                EXPECT_EQ(read_file(std::string(kDir) + "/lit"), "literal");
                // Needed before the next run(): without the fresh flag a directory that is still
                // mounted would be reused, and the run would return 0 without looking at the
                // misnamed blob.
                EXPECT_EQ(exec_context_destroy_credentials(&s.c, "/run", "a.service"), 0);

                // A credential sealed for another name is refused, and nothing is put in place.
                ASSERT_EQ(exec_context_put_set_credential(&s.c, "lit", copy_of(misnamed), misnamed.size(), true), 0);
                // The "file" credential is still in the context and still valid, but one refused
                // credential fails the whole set-up.
                EXPECT_EQ(s.run(), -EREMOTE);
                EXPECT_EQ(vxtest::mountinfo_line(kDir), "");
        });
}

// A user manager holds neither the host key nor the TPM: it asks the credential service, as its own user and in that
// user's scope, and fills a plain directory of its own, since it may not mount.
TEST(ExecCredentialSetup, UserManagerDecryptsThroughTheService) {
        vxtest::with_creds_sandbox([](const vxtest::DiskDir &) {
                // Started while the test still runs as root; only the forked child below gives up
                // its privileges.
                vxtest::start_creds_service();
                constexpr uid_t kUser = 65534;
                std::string runtime = "/run/user/65534";
                vxtest::make_dirs("/run/user", 0755);
                vxtest::make_dir(runtime, 0700);
                ASSERT_EQ(chown(runtime.c_str(), kUser, kUser), 0);
                struct {
                        const char *id;
                        std::string blob;
                } sources[] = {
                        {"mine", vxtest::encrypt(CRED_KEY_HOST_SCOPED, "user secret", "mine", USEC_INFINITY,
                                                 USEC_INFINITY, kUser)},
                        {"system", vxtest::encrypt(CRED_KEY_HOST, "system secret", "system")},
                };
                // The raw blob stays root's and is only the input of base64. The encoded copy is
                // what the user's manager loads, so that one is given to uid 65534.
                for (const auto &src : sources) {
                        ASSERT_FALSE(src.blob.empty()) << src.id;
                        std::string path = runtime + "/" + src.id;
                        write_file(path, src.blob);
                        vxtest::run_command("base64 -w0 " + path + " > " + path + ".b64 && chown 65534 " + path +
                                            ".b64");
                }
                // The user's own store, found below its runtime directory.
                vxtest::make_dir(runtime + "/credstore.encrypted", 0755);
                // Sealed under the name of the store file, because the import further down passes
                // no new name and the credential keeps the one it has in the store.
                std::string stored = vxtest::encrypt(CRED_KEY_HOST_SCOPED, "from the store", "store.a", USEC_INFINITY,
                                                     USEC_INFINITY, kUser);
                ASSERT_FALSE(stored.empty());
                write_file(runtime + "/store.a", stored);
                vxtest::run_command("base64 -w0 " + runtime + "/store.a > " + runtime + "/credstore.encrypted/store.a");
                CredSetup s;
                s.p.runtime_scope = RUNTIME_SCOPE_USER;
                // p keeps a pointer into the string, so runtime must not be changed or go out of
                // scope before the last run().
                s.p.prefix[EXEC_DIRECTORY_RUNTIME] = runtime.data();
                const std::string dir = runtime + "/credentials/a.service";
                // Privileges are dropped for good in a child, so the parent stays root and can
                // inspect the results. The child reports through the returned string, where empty
                // means success.
                std::string failure = vxtest::in_fork([&] {
                        // The group has to change first: once the uid is no longer root's, the
                        // process may not switch to another gid.
                        if (setresgid(kUser, kUser, kUser) < 0 || setresuid(kUser, kUser, kUser) < 0)
                                return std::string("cannot drop privileges");
                        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                        setenv("HOME", runtime.c_str(), 1);
                        // The service refuses a credential of the system's scope to a user.
                        FORK_CHECK(exec_context_put_load_credential(&s.c, "system", (runtime + "/system.b64").c_str(),
                                                                    true) == 0);
                        FORK_CHECK(s.run(kUser) == -EMEDIUMTYPE);
                        FORK_CHECK(access(dir.c_str(), F_OK) < 0 && errno == ENOENT); // nothing is left
                        // Empties the context so that the refused "system" credential is gone;
                        // left in, it would make the next run fail as well. This touches only the
                        // child's copy, and the parent's is released by its own destructor.
                        exec_context_done(&s.c);
                        exec_context_init(&s.c);
                        FORK_CHECK(exec_context_put_load_credential(&s.c, "mine", (runtime + "/mine.b64").c_str(),
                                                                    true) == 0);
                        FORK_CHECK(exec_context_put_import_credential(&s.c, "store.*", nullptr) == 0);
                        FORK_CHECK(s.run(kUser) == 0);
                        return std::string();
                });
                ASSERT_EQ(failure, "");
                // What the service was asked, as proof that the decryption went through it. The
                // value of the timestamp differs from run to run, so only the presence of the
                // field is checked.
                std::string params = read_file(vxtest::kCredsServiceParams);
                for (const char *field :
                     {"\"name\":\"store.a\"", "\"scope\":\"user\"", "\"uid\":65534", "\"timestamp\":"})
                        EXPECT_NE(params.find(field), std::string::npos) << field << " in " << params;
                for (const auto &[id, content] : {std::pair{"mine", "user secret"}, {"store.a", "from the store"}}) {
                        std::string p = dir + "/" + id;
                        EXPECT_EQ(read_file(p), content) << id;
                        EXPECT_EQ(mode_of(p), 0400u) << id;
                        struct stat st;
                        ASSERT_EQ(stat(p.c_str(), &st), 0);
                        // Here the manager is the user and creates the files itself, so ownership
                        // is enough. In the plain directory of a system unit they stay root's and
                        // the user gets in by ACL.
                        EXPECT_EQ(st.st_uid, kUser) << id;
                }
                EXPECT_EQ(vxtest::mountinfo_line(dir), "");
        });
}

} // namespace
