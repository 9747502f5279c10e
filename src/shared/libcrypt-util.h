// Unix crypt hashes of passwords over libxcrypt: salts, hashing, checking a password against stored hashes.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new salt setting for the method of $VEXMORA_CRYPT_PREFIX (not read in set-id contexts), else libxcrypt's
// preferred one. Returns 0, libxcrypt's error (-EINVAL for a prefix it does not know), or -EINVAL for a
// method it rates legacy, such as MD5 or DES.
int make_salt(char **ret);
// A new crypt string of the password under a new salt. cd_data and cd_size are both given (a scratch area the
// caller keeps over many calls and erases when done) or both NULL (a private one, erased here). Returns 0, the
// error of make_salt() or of libxcrypt, or -ENOMEM.
int hash_password_full(const char *password, void **cd_data, int *cd_size, char **ret);
// Returns 1 when the password matches the hash (compared in constant time), 0 when not or when libxcrypt
// cannot use the hash ("*", "!…"), or -ENOMEM.
int test_password_one(const char *hashed_password, const char *password);
// test_password_one() over the hashes in order, up to the first match or error; NULL is an empty list.
int test_password_many(char **hashed_password, const char *password);
// True when s, after any leading "!" lock marks, can be a hash: anything but "x" and "*" (and NULL).
bool looks_like_hashed_password(const char *s);

#ifdef __cplusplus
}
#endif
