// The manager's questions about a unit's credentials and the removal of its credential directory.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "exec-context.h"
#include "exec-credential.h"
#include "exec-params.h"
#include "execute.h"
#include "files.h"
#include "sandbox.h"

namespace {

// Checks which contexts count as having credentials, where a unit's credential directory lies, and
// how that directory is torn down. The first two tests work on path strings and on contexts filled
// through the exec_context_put_* calls; the last mounts a real tmpfs below /run and so runs in a
// sandbox. The guard pairs exec_context_init with exec_context_done, so what a test stores in the
// context is released even when a failed ASSERT leaves the body early.
struct Context {
        ExecContext c;
        Context() { exec_context_init(&c); }
        ~Context() { exec_context_done(&c); }
};

TEST(ExecCredential, MountPointIsCredentials) {
        struct {
                const char *path;
                bool expected;
        } cases[] = {
                {"/run/credentials/foo.service", true},    {"/run/credentials", true},   {"/run/credentials/", true},
                {"/run//credentials/foo.service/x", true}, {"/run/credentialsx", false}, {"/run", false},
                {"/var/run/credentials", false},
        };
        // The match goes by path component, not by string prefix:
        // "/run//credentials/foo.service/x" counts despite the doubled slash, while
        // "/run/credentialsx" does not.
        for (const auto &t : cases)
                EXPECT_EQ(mount_point_is_credentials("/run", t.path), t.expected) << t.path;
}

TEST(ExecCredential, Queries) {
        Context ctx;
        ExecParameters p = EXEC_PARAMETERS_INIT(EXEC_CREDENTIALS);
        char runtime[] = "/run";
        p.prefix[EXEC_DIRECTORY_RUNTIME] = runtime;

        // The junk address is not dereferenced; it shows that a result of 0 also stores nullptr,
        // since an untouched output would fail the check below.
        char *dir = reinterpret_cast<char *>(8);
        EXPECT_FALSE(exec_context_has_credentials(&ctx.c));
        EXPECT_EQ(exec_context_get_credential_directory(&ctx.c, &p, "a.service", &dir), 0);
        EXPECT_EQ(dir, nullptr);

        ASSERT_EQ(exec_context_put_import_credential(&ctx.c, "foo.*", nullptr), 0);
        EXPECT_TRUE(exec_context_has_credentials(&ctx.c));
        EXPECT_FALSE(exec_context_has_encrypted_credentials(&ctx.c));
        ASSERT_EQ(exec_context_get_credential_directory(&ctx.c, &p, "a.service", &dir), 1);
        EXPECT_STREQ(dir, "/run/credentials/a.service");
        free(dir);

        ASSERT_EQ(exec_context_put_set_credential(&ctx.c, "plain", strdup("x"), 1, false), 0);
        EXPECT_FALSE(exec_context_has_encrypted_credentials(&ctx.c));
        ASSERT_EQ(exec_context_put_load_credential(&ctx.c, "sealed", "/a", true), 0);
        EXPECT_TRUE(exec_context_has_encrypted_credentials(&ctx.c));

        // Neither flag, or no runtime prefix: nothing is set up.
        for (ExecFlags f : {static_cast<ExecFlags>(0), EXEC_CREDENTIALS_FRESH}) {
                ExecParameters q = EXEC_PARAMETERS_INIT(f);
                q.prefix[EXEC_DIRECTORY_RUNTIME] = runtime;
                EXPECT_EQ(exec_params_need_credentials(&q), f != 0);
                EXPECT_EQ(exec_context_get_credential_directory(&ctx.c, &q, "a.service", &dir), f != 0 ? 1 : 0);
                // With flags 0 the call has to reset dir to nullptr, or this would free the string
                // of an earlier call twice.
                free(dir);
        }
        p.prefix[EXEC_DIRECTORY_RUNTIME] = nullptr;
        EXPECT_EQ(exec_context_get_credential_directory(&ctx.c, &p, "a.service", &dir), 0);
        EXPECT_EQ(dir, nullptr);
}

TEST(ExecCredential, DestroyDetachesAndRemoves) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                Context ctx;
                ASSERT_EQ(mkdir("/run/credentials", 0755), 0);
                ASSERT_EQ(mkdir("/run/credentials/a.service", 0700), 0);
                ASSERT_EQ(mount("tmpfs", "/run/credentials/a.service", "tmpfs", MS_NODEV | MS_NOSUID, "mode=0700"), 0);
                vxtest::write_file("/run/credentials/a.service/secret", "s");
                ASSERT_EQ(chmod("/run/credentials/a.service", 0500), 0);
                ASSERT_EQ(mkdir("/run/credentials/b.service", 0700), 0);

                EXPECT_EQ(exec_context_destroy_credentials(&ctx.c, "/run", nullptr), 0);
                EXPECT_EQ(exec_context_destroy_credentials(&ctx.c, "/run", "a.service"), 0);
                struct stat st;
                // Unmounting alone would leave the empty directory made by mkdir, so a failing
                // stat proves both the detach and the removal, despite mode 0500.
                EXPECT_NE(stat("/run/credentials/a.service", &st), 0);
                EXPECT_EQ(stat("/run/credentials/b.service", &st), 0);
        });
}

} // namespace
