// Tests for reading credentials from their directories, picking them up into configuration directories and
// finding the boot credentials directory.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "creds-sandbox.h"
#include "creds-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"

using namespace vxtest;

namespace {

// Gives the tests a common start: body runs with /tmp/creds made and named by
// $CREDENTIALS_DIRECTORY, and with no encrypted directory set. A test then writes its credential
// files there or changes the two variables, so the expected codes depend on what its own body set
// up.
void in_credentials_sandbox(const std::function<void()> &body) {
        with_creds_sandbox([&](const DiskDir &) {
                make_dirs("/tmp/creds");
                setenv("CREDENTIALS_DIRECTORY", "/tmp/creds", 1);
                unsetenv("ENCRYPTED_CREDENTIALS_DIRECTORY");
                body();
        });
}

} // namespace

TEST(CredsUtil, Directories) {
        in_credentials_sandbox([] {
                // The helper has just set the variable, so it is taken away again. Without it
                // read_credential() and open_credentials_dir() report -ENXIO, while the boolean
                // and string readers treat the state as "nothing passed" and return 0.
                unsetenv("CREDENTIALS_DIRECTORY");
                void *data = nullptr;
                EXPECT_EQ(read_credential("a", &data, nullptr), -ENXIO);
                EXPECT_EQ(read_credential_bool("a"), 0);
                char *a = nullptr;
                EXPECT_EQ(read_credential_strings_many("a", &a), 0);
                EXPECT_EQ(a, nullptr);
                EXPECT_EQ(open_credentials_dir(), -ENXIO);

                // The last two spellings lead to the existing /tmp/creds, so -EINVAL comes from
                // the form of the path (relative, or with a "." or ".." component) and not from a
                // failed lookup.
                for (const char *bad : {"creds", "/tmp/../tmp/creds", "/tmp/./creds"}) {
                        SCOPED_TRACE(bad);
                        setenv("CREDENTIALS_DIRECTORY", bad, 1);
                        EXPECT_EQ(read_credential("a", &data, nullptr), -EINVAL);
                        EXPECT_EQ(open_credentials_dir(), -EINVAL);
                }

                setenv("CREDENTIALS_DIRECTORY", "/tmp/creds", 1);
                // With a valid directory the two remaining errors can be told apart: a name that
                // is not allowed gives -EINVAL, an allowed name without a file gives -ENOENT.
                EXPECT_EQ(read_credential("a:b", &data, nullptr), -EINVAL);
                EXPECT_EQ(read_credential("a", &data, nullptr), -ENOENT);
        });
}

TEST(CredsUtil, StringsAndBooleans) {
        in_credentials_sandbox([] {
                write_file("/tmp/creds/one", "first");
                // Heap strings, because both pointers go to free() below whether they still hold
                // the default or a value read from a file.
                char *one = strdup("default"), *two = strdup("default");
                // A missing credential is no error and leaves its variable alone, but it lowers
                // the result: with "one" alone present the call gives 0, and once both files exist
                // the same call gives 1.
                EXPECT_EQ(read_credential_strings_many("one", &one, "two", &two), 0) << "two is missing";
                EXPECT_STREQ(one, "first");
                EXPECT_STREQ(two, "default");
                write_file("/tmp/creds/two", "second");
                EXPECT_EQ(read_credential_strings_many("one", &one, "two", &two), 1);
                EXPECT_STREQ(two, "second");
                free(one);
                free(two);

                struct Case {
                        const char *content;
                        // 1 for true, 0 for false, and a negative errno for text that is no
                        // boolean.
                        int want;
                } cases[] = {{"yes", 1}, {"TRUE", 1}, {"off", 0}, {"0", 0}, {"maybe", -EINVAL}};
                for (const auto &c : cases) {
                        write_file("/tmp/creds/flag", c.content);
                        EXPECT_EQ(read_credential_bool("flag"), c.want) << c.content;
                }
                // A missing credential reads the same as "off", so callers cannot tell the two
                // apart by the result.
                EXPECT_EQ(read_credential_bool("missing"), 0);
        });
}

TEST(CredsUtil, UserPassword) {
        in_credentials_sandbox([] {
                char *pw = nullptr;
                bool hashed = false;
                EXPECT_EQ(get_credential_user_password("alice", &pw, &hashed), -ENOENT);
                EXPECT_EQ(pw, nullptr);

                write_file("/tmp/creds/passwd.plaintext-password.alice", "plain");
                ASSERT_EQ(get_credential_user_password("alice", &pw, &hashed), 0);
                EXPECT_STREQ(pw, "plain");
                EXPECT_FALSE(hashed);
                free(pw);

                // The plaintext credential of the previous step is still in place, so this also
                // shows that the hashed one wins when both exist.
                write_file("/tmp/creds/passwd.hashed-password.alice", "$6$hash");
                ASSERT_EQ(get_credential_user_password("alice", &pw, &hashed), 0);
                EXPECT_STREQ(pw, "$6$hash");
                EXPECT_TRUE(hashed);
                free(pw);
        });
}

TEST(CredsUtil, ReadWithDecryption) {
        in_credentials_sandbox([] {
                make_dirs("/tmp/encrypted");
                write_file("/tmp/creds/plain", "as is");
                write_file("/tmp/encrypted/sealed", encrypt(CRED_KEY_HOST, "opened", "sealed"));
                // Same plaintext and same embedded name as the file above; the file name alone
                // differs, which is what makes this one fail.
                write_file("/tmp/encrypted/renamed", encrypt(CRED_KEY_HOST, "opened", "sealed"));

                void *data = nullptr;
                size_t size = 0;
                // The sealed file exists on disk already, but without
                // $ENCRYPTED_CREDENTIALS_DIRECTORY it counts as not found: 0 and a null pointer.
                EXPECT_EQ(read_credential_with_decryption("sealed", &data, &size), 0) << "no encrypted directory";
                EXPECT_EQ(data, nullptr);
                setenv("ENCRYPTED_CREDENTIALS_DIRECTORY", "/tmp/encrypted", 1);

                struct Case {
                        const char *name;
                        // 1 when found in either directory, 0 when in neither, negative on error.
                        int want;
                        const char *content;
                } cases[] = {
                        {"plain", 1, "as is"},     {"sealed", 1, "opened"},
                        {"missing", 0, nullptr},   {"renamed", -EREMOTE, nullptr}, // its embedded name is checked
                        {"a/b", -EINVAL, nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        // Both outputs start with values that a miss must not leave behind, so the
                        // checks for 0 prove that the call itself cleared them. After an error
                        // they are neither checked nor freed.
                        data = vxtest::sentinel<void>;
                        size = 1;
                        EXPECT_EQ(read_credential_with_decryption(c.name, &data, &size), c.want);
                        if (c.want > 0) {
                                EXPECT_EQ(std::string(static_cast<char *>(data), size), c.content);
                                free(data);
                        } else if (c.want == 0) {
                                EXPECT_EQ(data, nullptr);
                                EXPECT_EQ(size, 0u);
                        }
                }
        });
}

TEST(CredsUtil, PickUpCredentials) {
        in_credentials_sandbox([] {
                write_file("/tmp/creds/net.link.eth0", "[Match]\n");
                write_file("/tmp/creds/net.dns", "1.1.1.1\n");
                // The name equals the prefix of the second rule, so nothing is left for a file
                // name.
                write_file("/tmp/creds/net.", "empty rest\n");
                write_file("/tmp/creds/other", "unused\n");
                // "net.link.eth0" matches both prefixes and goes to the earlier rule: without
                // "net.link." it is "eth0", and the suffix makes it "eth0.link". "net.dns" fits
                // the second rule alone and, with a null suffix, becomes "dns".
                const CredentialPickupRule rules[] = {
                        {"net.link.", "/tmp/out/links", ".link"},
                        {"net.", "/tmp/out/net", nullptr},
                };
                // The bad name decides the return value but does not stop the rest: the files
                // checked below are written all the same.
                std::string log = capture_log([&] { EXPECT_EQ(pick_up_credentials(rules, 2), -EINVAL); });
                EXPECT_LOGGED(log, "Passed credential 'net.' would result in invalid filename ''.");
                EXPECT_EQ(entries("/tmp/out/links"), std::vector<std::string>{"eth0.link"});
                EXPECT_EQ(entries("/tmp/out/net"), std::vector<std::string>{"dns"}) << "the first row wins";
                EXPECT_EQ(read_file("/tmp/out/links/eth0.link"), "[Match]\n");
                EXPECT_EQ(mode_of("/tmp/out/net/dns"), 0644u);

                unsetenv("CREDENTIALS_DIRECTORY");
                // No credentials directory means nothing to pick up, which is success here, unlike
                // the -ENXIO of read_credential().
                EXPECT_EQ(pick_up_credentials(rules, 2), 0);
        });
}

// The boot credentials directory, on the extended boot loader partition before the ESP.
TEST(CredsUtil, BootCredentialsPath) {
        in_credentials_sandbox([] {
                make_dirs("/tmp/xbootldr");
                make_dirs("/tmp/esp");
                write_file("/tmp/file", "");
                setenv("VEXMORA_ESP_PATH", "/tmp/esp", 1);
                Poisoned<char *, free> path;
                // With the ESP alone configured the path falls back to it. Only /tmp/esp was made,
                // so the "loader/credentials" part need not exist.
                EXPECT_EQ(get_global_boot_credentials_path(path.put()), 1);
                EXPECT_STREQ(path.get(), "/tmp/esp/loader/credentials");
                setenv("VEXMORA_XBOOTLDR_PATH", "/tmp/xbootldr", 1);
                EXPECT_EQ(get_global_boot_credentials_path(path.put()), 1);
                EXPECT_STREQ(path.get(), "/tmp/xbootldr/loader/credentials");

                // The ESP is still configured and valid, yet a bad boot loader partition path is
                // reported and not skipped in favour of the ESP.
                setenv("VEXMORA_XBOOTLDR_PATH", "relative", 1);
                EXPECT_EQ(get_global_boot_credentials_path(path.put()), -EINVAL);
                setenv("VEXMORA_XBOOTLDR_PATH", "/tmp/file", 1);
                EXPECT_EQ(get_global_boot_credentials_path(path.put()), -ENOTDIR);
        });
}
