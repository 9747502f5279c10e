// Password hashing: our hashes against `openssl passwd`, the methods a prefix may choose, and stored values that
// are no hashes.
#include <gtest/gtest.h>

#include <crypt.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "environment.h"
#include "libcrypt-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv.h"

namespace {

// The quoted 'EOF' keeps the shell from expanding anything in the password, but args goes into the
// command line as it is. The newline that ends the output is stripped, so the result compares
// equal to a bare hash.
std::string openssl_passwd(const std::string &args, const std::string &password) {
        std::string out = vxtest::run_command("openssl passwd " + args + " -stdin <<'EOF'\n" + password + "\nEOF\n");
        while (!out.empty() && out.back() == '\n')
                out.pop_back();
        return out;
}

// Hashes with a scratch area of the callee's own. A failure is recorded and gives an empty string,
// so callers can go on.
std::string hash(const char *password) {
        char *h = nullptr;
        EXPECT_EQ(hash_password_full(password, nullptr, nullptr, &h), 0);
        OwnedStr owner{h};
        // The returned string is a copy made before owner frees h.
        return h ?: "";
}

TEST(LibcryptUtil, OurHashesAndOpensslsVerify) {
        std::string ours = hash("correct horse");
        EXPECT_EQ(test_password_one(ours.c_str(), "correct horse"), 1);
        EXPECT_EQ(test_password_one(ours.c_str(), "correct hors"), 0);
        EXPECT_EQ(test_password_one(ours.c_str(), ""), 0);
        // A new salt every time.
        EXPECT_NE(hash("correct horse"), ours);

        std::string theirs = openssl_passwd("-6", "battery staple");
        ASSERT_TRUE(theirs.starts_with("$6$")) << theirs;
        EXPECT_EQ(test_password_one(theirs.c_str(), "battery staple"), 1);
        EXPECT_EQ(test_password_one(theirs.c_str(), "Battery staple"), 0);

        // A locked account's hash matches nothing, and "*" never does.
        EXPECT_EQ(test_password_one(("!" + theirs).c_str(), "battery staple"), 0);
        // "*" is tried as a password too: a stored value that is no hash must not match by being
        // equal to the input.
        for (const char *password : {"", "*", "battery staple"})
                EXPECT_EQ(test_password_one("*", password), 0) << password;

        // The caller's scratch area serves many calls.
        void *cd = nullptr;
        // The pointer and its size belong together and start as null and 0. The first call
        // allocates the area, the second reuses it, and the caller frees it once at the end.
        int cd_size = 0;
        char *h = nullptr;
        for (int i = 0; i < 2; i++) {
                ASSERT_EQ(hash_password_full("scratch", &cd, &cd_size, &h), 0);
                // Each round returns a new hash string, freed before the next call overwrites h.
                OwnedStr owner{h};
                EXPECT_EQ(test_password_one(h, "scratch"), 1);
        }
        EXPECT_NE(cd, nullptr);
        EXPECT_GT(cd_size, 0);
        free(cd);
}

TEST(LibcryptUtil, ManyHashes) {
        std::string right = hash("pw"), other = hash("other");
        // The matching hash stands last, so the search has to get past an entry that is no hash
        // and one that does not match.
        OwnedStrv l{strv_new("*", other.c_str(), right.c_str())};
        EXPECT_EQ(test_password_many(l.get(), "pw"), 1);
        EXPECT_EQ(test_password_many(l.get(), "nope"), 0);
        // A null list and an empty one both mean that nothing matches, which is 0 and not an
        // error.
        EXPECT_EQ(test_password_many(nullptr, "pw"), 0);
        EXPECT_EQ(test_password_many(STRV_MAKE(), "pw"), 0);
}

TEST(LibcryptUtil, PrefixChoosesTheMethod) {
        // Methods good enough for new hashes: the hash is of that method, and openssl makes the same from its salt.
        static const struct {
                const char *prefix;
                // Null where there is no openssl option to compare with; such a hash is checked by
                // verifying it alone.
                const char *openssl_method;
        } good[] = {{"$6$", "-6"}, {"$y$", nullptr}, {"$2b$", nullptr}};
        for (const auto &g : good)
                vxtest::run_in_child([&] {
                        // The variable is set in a child process, so the other tests keep their
                        // environment.
                        vxtest::set_environment({}, {{"VEXMORA_CRYPT_PREFIX", g.prefix}});
                        std::string h = hash("pw");
                        EXPECT_TRUE(h.starts_with(g.prefix)) << h;
                        EXPECT_EQ(test_password_one(h.c_str(), "pw"), 1);
                        if (g.openssl_method) {
                                // Takes the text between the method prefix and the last "$": for
                                // "$6$abc$XYZ" rfind() gives 6, so substr(3, 3) is "abc".
                                std::string salt = h.substr(3, h.rfind('$') - 3);
                                EXPECT_EQ(openssl_passwd(std::string(g.openssl_method) + " -salt " + salt, "pw"), h);
                        }
                });

        // A prefix libxcrypt does not know fails with its errno; MD5, DES and kin are refused outright.
        for (const char *prefix : {"$q$", "$1$", "_", ""})
                vxtest::run_in_child([&] {
                        vxtest::set_environment({}, {{"VEXMORA_CRYPT_PREFIX", prefix}});
                        // Both outputs start with a marker value, which shows afterwards that a
                        // refused prefix left them unwritten.
                        vxtest::Poisoned<char *, free> salt, h;
                        EXPECT_EQ(make_salt(salt.put()), -EINVAL) << prefix;
                        EXPECT_EQ(hash_password_full("pw", nullptr, nullptr, h.put()), -EINVAL) << prefix;
                        EXPECT_TRUE(salt.untouched());
                        EXPECT_TRUE(h.untouched());
                });

        // Without the variable, libxcrypt's preferred method.
        vxtest::run_in_child([] {
                vxtest::set_environment({"VEXMORA_CRYPT_PREFIX"}, {});
                char *salt = nullptr;
                ASSERT_EQ(make_salt(&salt), 0);
                OwnedStr owner{salt};
                EXPECT_TRUE(std::string(salt).starts_with(crypt_preferred_method())) << salt;
        });
}

TEST(LibcryptUtil, LooksLikeHashedPassword) {
        // Leading "!" are skipped first. What remains is no hash if it is exactly "x" or "*", so
        // "!!*" is false. Anything else counts, even nothing at all ("!!") or two characters such
        // as "xx"; a null pointer does not.
        static const struct {
                const char *s;
                bool hashed;
        } cases[] = {
                {nullptr, false}, {"x", false}, {"*", false},     {"!x", false},         {"!!*", false}, {"", true},
                {"!", true},      {"!!", true}, {"$6$a$b", true}, {"!$y$j9T$s$h", true}, {"xx", true},   {"**", true},
        };
        for (const auto &c : cases)
                EXPECT_EQ(looks_like_hashed_password(c.s), c.hashed) << (c.s ?: "NULL");
}

} // namespace
