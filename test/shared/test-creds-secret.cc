// Tests for the host secret: its file, the refusals of files that are not ours, and racing creators.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creds-sandbox.h"
#include "creds-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"

using namespace vxtest;

namespace {

// Checks how the host secret is created, read back, refused or replaced, in a sandbox directory
// that starts without one. The file is a 16-byte machine binding followed by the secret, and the
// tests compare the returned bytes with the file from offset 16 on. The generate flag separates
// callers that may create the file from plain readers, and an environment variable moves its
// location. The last test forks several creators and compares what each one got.
std::string read_secret(CredentialSecretFlags flags, int *ret_error) {
        struct iovec v = {};
        *ret_error = get_credential_host_secret(flags, &v);
        return *ret_error < 0 ? std::string() : take_iovec(v);
}

} // namespace

TEST(CredsSecret, GeneratedOnceAndReadBack) {
        with_creds_sandbox([&](const DiskDir &dir) {
                std::string path = dir / "credential.secret";
                int r;
                std::string secret = read_secret(CREDENTIAL_SECRET_GENERATE, &r);
                ASSERT_EQ(r, 0);
                EXPECT_EQ(secret.size(), 4096u);
                struct stat st = lstat_of(path);
                // 4112 is the 16-byte binding plus 4096 bytes of secret.
                EXPECT_EQ(st.st_size, 4112);
                EXPECT_EQ(st.st_mode & 07777, 0400u);
                EXPECT_EQ(read_file(path).substr(16), secret);

                // Without the generate flag a missing file would be an error, so this value must
                // come from the file.
                EXPECT_EQ(read_secret(CredentialSecretFlags(0), &r), secret);
                EXPECT_EQ(read_secret(CREDENTIAL_SECRET_GENERATE, &r), secret) << "never rewritten";
                EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"credential.secret"}) << "no temporary left";
        });
}

// A file that could have been made or changed by someone else is never used.
TEST(CredsSecret, FilesThatAreNotOursAreRefused) {
        with_creds_sandbox([&](const DiskDir &dir) {
                std::string path = dir / "credential.secret";
                // A null output is accepted: the file is made and the secret isn't returned. Its
                // content is the template for the cases below, so they carry this machine's
                // binding and fail only for the property they name.
                ASSERT_EQ(get_credential_host_secret(CREDENTIAL_SECRET_GENERATE, nullptr), 0);
                std::string good = read_file(path), binding = good.substr(0, 16);

                struct Case {
                        const char *what;
                        std::function<void()> make;
                        int error;
                        // Length of the returned secret without the binding: a 17-byte file gives
                        // 1, while 16 bytes leave no secret and are refused.
                        size_t size;
                } cases[] = {
                        {"mode 0600", [&] { write_file(path, good, 0600); }, -EPERM, 0},
                        {"two links",
                         [&] {
                                 // Content and mode are right here, which leaves the link count as
                                 // the only reason for the refusal.
                                 write_file(path, good, 0400);
                                 ASSERT_EQ(link(path.c_str(), (dir / "second").c_str()), 0);
                         },
                         -EPERM, 0},
                        {"symlink",
                         [&] {
                                 // The target is a good file in the same directory, so -ELOOP
                                 // shows that the link itself is refused and not followed.
                                 write_file(dir / "elsewhere", good, 0400);
                                 ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
                         },
                         -ELOOP, 0},
                        {"directory", [&] { make_dir(path); }, -EISDIR, 0},
                        {"16 bytes", [&] { write_file(path, binding, 0400); }, -EINVAL, 0},
                        {"17 bytes", [&] { write_file(path, binding + "s", 0400); }, 0, 1},
                        {"4097 bytes of secret", [&] { write_file(path, good + "s", 0400); }, -E2BIG, 0},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        // Each case starts from an empty directory, as a leftover symlink,
                        // directory or second link would change the next one.
                        std::filesystem::remove_all(dir.path() + "/");
                        make_dir(dir.path(), 0755);
                        // An ASSERT inside the lambda only leaves the lambda; this wrapper ends
                        // the test as well.
                        ASSERT_NO_FATAL_FAILURE(c.make());
                        Poisoned<struct iovec> out;
                        // The generate flag is set, yet an unacceptable file yields an error and
                        // isn't replaced by a new secret.
                        int r = get_credential_host_secret(CREDENTIAL_SECRET_GENERATE, out.put());
                        EXPECT_EQ(r, c.error);
                        if (r < 0) {
                                // On failure the caller's iovec must keep its poison, so there is
                                // nothing to free.
                                EXPECT_TRUE(out.untouched());
                        } else {
                                EXPECT_EQ(out.get().iov_len, c.size);
                                free(out.get().iov_base);
                        }
                }
        });
}

// A secret bound to another machine ID is replaced only by a caller that may make one: a reader under a
// wrong ID leaves it to the machine whose credentials depend on it.
TEST(CredsSecret, AnotherMachinesSecretIsReplacedOnlyWhenGenerating) {
        with_creds_sandbox([&](const DiskDir &dir) {
                std::string path = dir / "credential.secret";
                // Size and mode are valid, so only the 16 binding bytes are wrong.
                std::string foreign = std::string(16, 'M') + std::string(4096, 's');
                write_file(path, foreign, 0400);

                int r;
                std::string log = capture_log([&] { read_secret(CredentialSecretFlags(0), &r); });
                // To a reader a foreign secret looks the same as a missing one.
                EXPECT_EQ(r, -ENOENT);
                EXPECT_LOGGED(log, "is bound to another machine");
                EXPECT_EQ(read_file(path), foreign) << "a reader removes nothing";

                std::string secret = read_secret(CREDENTIAL_SECRET_GENERATE, &r);
                ASSERT_EQ(r, 0);
                EXPECT_NE(read_file(path), foreign);
                EXPECT_EQ(read_file(path).substr(16), secret);
        });
}

TEST(CredsSecret, LocationChecks) {
        with_creds_sandbox([&](const DiskDir &dir) {
                int r;
                setenv("VEXMORA_CREDENTIAL_SECRET", "relative/credential.secret", 1);
                read_secret(CREDENTIAL_SECRET_GENERATE, &r);
                EXPECT_EQ(r, -EINVAL);
                // An absolute path isn't enough: one containing ".." is refused too.
                setenv("VEXMORA_CREDENTIAL_SECRET", "/var/../credential.secret", 1);
                read_secret(CREDENTIAL_SECRET_GENERATE, &r);
                EXPECT_EQ(r, -EINVAL);

                // Missing directories are made; tmpfs is refused on request before the file is touched.
                setenv("VEXMORA_CREDENTIAL_SECRET", "/tmp/a/b/credential.secret", 1);
                read_secret(CREDENTIAL_SECRET_GENERATE | CREDENTIAL_SECRET_FAIL_ON_TEMPORARY_FS, &r);
                EXPECT_EQ(r, -ENOMEDIUM);
                EXPECT_FALSE(exists("/tmp/a/b/credential.secret"));
                // The same path works once the tmpfs check is no longer requested, which also
                // creates the directories a and b.
                EXPECT_EQ(read_secret(CREDENTIAL_SECRET_GENERATE, &r).size(), 4096u);

                setenv("VEXMORA_CREDENTIAL_SECRET", (dir / "missing").c_str(), 1);
                read_secret(CredentialSecretFlags(0), &r);
                EXPECT_EQ(r, -ENOENT);
                // A plain reader must not create the file as a side effect.
                EXPECT_FALSE(exists(dir / "missing"));
        });
}

// Creators racing for a missing file all end up with the one secret that was linked into place.
TEST(CredsSecret, RacingCreatorsAgree) {
        with_creds_sandbox([&](const DiskDir &dir) {
                constexpr int N = 8;
                // The first pipe is the starting gate, the second collects one record from each
                // child.
                int go[2], results[2];
                ASSERT_EQ(pipe(go), 0);
                ASSERT_EQ(pipe(results), 0);
                std::vector<pid_t> children;
                for (int i = 0; i < N; i++) {
                        pid_t pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0) {
                                // A child that kept its own write end open would never see end of
                                // file on the read below.
                                close(go[1]);
                                char c;
                                (void) !read(go[0], &c, 1); // all start when the pipe closes
                                struct iovec v = {};
                                int r = get_credential_host_secret(CREDENTIAL_SECRET_GENERATE, &v);
                                // Records are 32 bytes, short enough for a pipe write to be
                                // atomic, so they don't mix. An error text such as "error -17" has
                                // 9 bytes and upsets the total checked below.
                                std::string line = r < 0 ? "error " + std::to_string(r) : take_iovec(v).substr(0, 32);
                                (void) !write(results[1], line.data(), line.size());
                                vxtest::exit_child(0);
                        }
                        children.push_back(pid);
                }
                close(go[0]);
                // Opens the gate: the reads return once the parent and all children have closed
                // this end.
                close(go[1]);
                // Without this read_fd would wait forever, since the parent itself would still
                // hold a write end.
                close(results[1]);
                // Waiting before reading can't block the children, because 8 records of 32 bytes
                // make 256 bytes, which fit in the pipe's buffer.
                for (pid_t pid : children) {
                        int status;
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                }
                std::string all = read_fd(results[0]);
                close(results[0]);
                // Skips the binding and takes the same 32 bytes of the secret that each child
                // sent.
                std::string first = read_file(dir / "credential.secret").substr(16, 32);
                ASSERT_EQ(all.size(), size_t(32 * N)) << all;
                // The children finish in any order, which doesn't matter as each record is
                // compared with the same value.
                for (int i = 0; i < N; i++)
                        EXPECT_EQ(all.substr(32 * i, 32), first) << i;
        });
}
