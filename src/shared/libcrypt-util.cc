// Password hashing with libxcrypt.
#include "libcrypt-util.h"

#include <crypt.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "log.h"
#include "memory-util.h"
#include "strv.h"

int make_salt(char **ret) {
        assert_se(ret);

        const char *prefix = secure_getenv("VEXMORA_CRYPT_PREFIX");
        if (!prefix)
                prefix = crypt_preferred_method();

        log_debug("Generating salt for hash prefix: %s", prefix);

        errno = 0;
        OwnedStr salt{crypt_gensalt_ra(prefix, 0, nullptr, 0)};
        if (!salt)
                return errno_or_else(EINVAL);

        // The prefix comes from the environment: never let it hash new passwords with a broken method.
        int check = crypt_checksalt(salt.get());
        if (check == CRYPT_SALT_INVALID || check == CRYPT_SALT_METHOD_LEGACY)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Hash method of prefix '%s' is %s, refusing.", prefix,
                                       check == CRYPT_SALT_INVALID ? "invalid" : "too weak");

        *ret = TAKE_PTR(salt);
        return 0;
}

int hash_password_full(const char *password, void **cd_data, int *cd_size, char **ret) {
        assert_se(!!cd_data == !!cd_size);
        assert_se(password);
        assert_se(ret);

        OwnedStr salt;
        if (int r = make_salt(salt.put()); r < 0)
                return log_debug_errno(r, "Failed to generate salt: %m");

        // The work area ends up holding the password: a private one is erased with it.
        void *private_data = nullptr;
        int private_size = 0;
        errno = 0;
        const char *h = crypt_ra(password, salt.get(), cd_data ?: &private_data, cd_size ?: &private_size);
        OwnedSecret<void> scratch{private_data};
        if (!h)
                return log_debug_errno(errno_or_else(EINVAL), "crypt_ra() failed: %m");

        char *copy = strdup(h);
        if (!copy)
                return -ENOMEM;

        *ret = copy;
        return 0;
}

int test_password_one(const char *hashed_password, const char *password) {
        assert_se(hashed_password);
        assert_se(password);

        void *data = nullptr;
        int size = 0;
        errno = 0;
        const char *k = crypt_ra(password, hashed_password, &data, &size);
        OwnedSecret<void> scratch{data};
        if (!k)
                // A stored value libxcrypt cannot use as a setting ("*", "!…") matches nothing.
                return errno == ENOMEM ? -ENOMEM : 0;

        // The time a plain comparison takes tells how many leading bytes of a guess's hash were right.
        size_t n = strlen(hashed_password);
        if (strlen(k) != n)
                return 0;
        return CRYPTO_memcmp(k, hashed_password, n) == 0;
}

int test_password_many(char **hashed_password, const char *password) {
        assert_se(password);

        for (char *h : strv_range(hashed_password))
                if (int r = test_password_one(h, password); r != 0)
                        return r;
        return 0;
}

bool looks_like_hashed_password(const char *s) {
        if (!s)
                return false;
        s += strspn(s, "!");
        return strcmp(s, "x") != 0 && strcmp(s, "*") != 0;
}
