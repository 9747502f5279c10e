// Digests, HMACs, key derivation and encryption over OpenSSL libcrypto.
#include "openssl-util.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/err.h>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "memory-util.h"

// Wraps OpenSSL's fetch, set up, feed and finish sequence for digests, HMACs, two key derivations
// and symmetric encryption. The operations assert their arguments, fetch the algorithm by name,
// build a context and collect the result in a buffer of their own, which passes to the caller only
// after the last step succeeded. OpenSSL objects sit in owning holders, so an early return frees
// them. OpenSSL queues its errors per thread, and a failed call empties that queue: an unknown
// digest or cipher name clears it and gives -EOPNOTSUPP, other OpenSSL failures log it through
// log_openssl_errors() and give -EIO.
int log_openssl_errors(const char *step) {
        bool any = false;
        // The queue is drained even when nothing is logged, so that stale errors never show up at a later step.
        for (unsigned long e; (e = ERR_get_error()) != 0;) {
                any = true;
                // Formatting is skipped when the text would be dropped anyway; continue, not
                // break, keeps the loop fetching until ERR_get_error() gives 0.
                if (log_get_max_level() < LOG_DEBUG)
                        continue;
                char text[512];
                ERR_error_string_n(e, text, sizeof text);
                log_debug("%s: %s", step, text);
        }
        if (!any)
                log_debug("%s: No OpenSSL errors.", step);
        // Returned whether or not an error was queued, so that a failed step can end in a single
        // return statement.
        return -EIO;
}

// The step text is cut to 255 characters plus NUL; the arguments are used up before the queue is
// touched.
int log_openssl_errorsf(const char *format, ...) {
        char step[256];
        va_list ap;
        va_start(ap, format);
        vsnprintf(step, sizeof step, format, ap);
        va_end(ap);
        return log_openssl_errors(step);
}

// Hands the caller a reference of its own. On failure ret keeps what it held before, since it is
// assigned only after the fetch succeeded.
int openssl_digest_fetch(const char *digest_alg, OwnedEvpMd &ret) {
        OwnedEvpMd md{EVP_MD_fetch(nullptr, digest_alg, nullptr)};
        if (!md) {
                // An unknown name queues an error of its own, which must not be reported at a later step.
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Digest algorithm '%s' not supported.", digest_alg);
        }
        // The cast does what std::move() does: the reference changes owner, and md has nothing
        // left to free.
        ret = static_cast<OwnedEvpMd &&>(md);
        return 0;
}

namespace {

// A size of 0 makes OpenSSL measure the string itself. The builder keeps the pointer rather than a
// copy, so value must stay valid until OSSL_PARAM_BLD_to_param() has run.
int param_bld_push_utf8(OSSL_PARAM_BLD *bld, const char *key, const char *value, const char *step) {
        if (!OSSL_PARAM_BLD_push_utf8_string(bld, key, value, 0))
                return log_openssl_errors(step);
        return 0;
}

// An octet parameter is pushed only when the caller gave its pointer: an empty buffer is a value of its own.
int param_bld_push_octets(OSSL_PARAM_BLD *bld, const char *key, const void *p, size_t size, const char *step) {
        // Not an error: the parameter is just absent, and the algorithm applies its own rule for a
        // missing one.
        if (!p)
                return 0;
        if (!OSSL_PARAM_BLD_push_octet_string(bld, key, p, size))
                return log_openssl_errors(step);
        return 0;
}

} // namespace

// Fetches the digest only to ask for its output length, for instance 32 bytes for "SHA256".
int openssl_digest_size(const char *digest_alg, size_t *ret_digest_size) {
        assert_se(digest_alg);
        assert_se(ret_digest_size);

        OwnedEvpMd md;
        if (int r = openssl_digest_fetch(digest_alg, md); r < 0)
                return r;

        int size = EVP_MD_get_size(md.get());
        // Zero is refused along with negative values, so the cast below cannot wrap and
        // openssl_digest_many() never allocates an empty buffer.
        if (size <= 0)
                return log_openssl_errors("Failed to get Digest size");

        *ret_digest_size = static_cast<size_t>(size);
        return 0;
}

// Hashes the buffers as one stream: "ab" followed by "c" gives the digest of "abc", and n_data of
// 0 gives the digest of the empty message. The result is raw bytes, not hex; string_hashsum() adds
// the encoding.
int openssl_digest_many(const char *digest_alg, const struct iovec data[], size_t n_data, void **ret_digest,
                        size_t *ret_digest_size) {
        assert_se(digest_alg);
        assert_se(data || n_data == 0);
        assert_se(ret_digest);

        OwnedEvpMd md;
        if (int r = openssl_digest_fetch(digest_alg, md); r < 0)
                return r;

        OwnedEvpMdCtx ctx{EVP_MD_CTX_new()};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_MD_CTX");
        if (!EVP_DigestInit_ex(ctx.get(), md.get(), nullptr))
                return log_openssl_errors("Failed to initialize EVP_MD_CTX");

        for (size_t i = 0; i < n_data; i++)
                if (!EVP_DigestUpdate(ctx.get(), data[i].iov_base, data[i].iov_len))
                        return log_openssl_errors("Failed to update Digest");

        // Looks the digest up a second time by the same name, to size the buffer before finishing.
        size_t digest_size;
        if (int r = openssl_digest_size(digest_alg, &digest_size); r < 0)
                return r;

        // OwnedStr serves only as an owner of malloc() memory here: the content is binary and has
        // no terminating NUL.
        OwnedStr buf{static_cast<char *>(malloc(digest_size))};
        if (!buf)
                return log_oom_debug();

        unsigned size;
        // This call is not told how large the buffer is, so the allocation must already fit the
        // whole digest; the assertion after it checks that both lengths agree.
        if (!EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(buf.get()), &size))
                return log_openssl_errors("Failed to finalize Digest");
        assert_se(size == digest_size);

        *ret_digest = TAKE_PTR(buf);
        if (ret_digest_size)
                *ret_digest_size = size;
        return 0;
}

// The keyed counterpart of openssl_digest_many(), with the same joining of buffers and the same
// raw result. The hash is not a separate object to OpenSSL here but a named parameter of the
// generic HMAC.
int openssl_hmac_many(const char *digest_alg, const void *key, size_t key_size, const struct iovec data[],
                      size_t n_data, void **ret_digest, size_t *ret_digest_size) {
        assert_se(digest_alg);
        // Required even when key_size is 0: to EVP_MAC_init() a null key means keeping the one set
        // earlier, and a new context has none.
        assert_se(key);
        assert_se(data || n_data == 0);
        assert_se(ret_digest);

        // Fetched only to tell an unknown digest apart from a failing MAC.
        OwnedEvpMd md;
        if (int r = openssl_digest_fetch(digest_alg, md); r < 0)
                return r;

        OwnedEvpMac mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
        if (!mac)
                return log_openssl_errors("Failed to create new EVP_MAC");
        OwnedEvpMacCtx ctx{EVP_MAC_CTX_new(mac.get())};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_MAC_CTX");

        OwnedOsslParamBld bld{OSSL_PARAM_BLD_new()};
        if (!bld)
                return log_openssl_errors("Failed to create new OSSL_PARAM_BLD");
        if (int r = param_bld_push_utf8(bld.get(), OSSL_MAC_PARAM_DIGEST, digest_alg,
                                        "Failed to set HMAC OSSL_MAC_PARAM_DIGEST");
            r < 0)
                return r;
        // Turns the pushed entries into the terminated array that OpenSSL reads. The values are
        // copied into params, which no longer depends on the builder.
        OwnedOsslParam params{OSSL_PARAM_BLD_to_param(bld.get())};
        if (!params)
                return log_openssl_errors("Failed to build HMAC OSSL_PARAM");

        // Digest and key go in together, as HMAC cannot prepare its key without knowing the hash.
        if (!EVP_MAC_init(ctx.get(), static_cast<const unsigned char *>(key), key_size, params.get()))
                return log_openssl_errors("Failed to initialize EVP_MAC_CTX");

        for (size_t i = 0; i < n_data; i++)
                if (!EVP_MAC_update(ctx.get(), static_cast<const unsigned char *>(data[i].iov_base), data[i].iov_len))
                        return log_openssl_errors("Failed to update HMAC");

        // Asked only after the initialization, because the length follows from the digest set
        // there: 32 bytes with SHA256.
        size_t digest_size = EVP_MAC_CTX_get_mac_size(ctx.get());
        if (digest_size == 0)
                return log_openssl_errors("Failed to get HMAC digest size");

        OwnedStr buf{static_cast<char *>(malloc(digest_size))};
        if (!buf)
                return log_oom_debug();

        size_t size;
        // Unlike EVP_DigestFinal_ex(), this call takes the buffer's capacity as its last argument.
        if (!EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char *>(buf.get()), &size, digest_size))
                return log_openssl_errors("Failed to finalize HMAC");
        assert_se(size == digest_size);

        *ret_digest = TAKE_PTR(buf);
        if (ret_digest_size)
                *ret_digest_size = size;
        return 0;
}

namespace {

// The KDF, its context and a parameter builder, with the messages of one KDF's steps.
struct KdfSetup {
        // Members are destroyed in reverse order, so the builder and the context go before the
        // KDF.
        OwnedEvpKdf kdf;
        OwnedEvpKdfCtx ctx;
        OwnedOsslParamBld bld;
};

// The common start of both derivations. It works on a local KdfSetup and moves it out at the end,
// so a failure frees whatever was created and leaves ret untouched. An unknown KDF name is treated
// like any failed OpenSSL call and gives -EIO.
int kdf_setup(const char *name, KdfSetup &ret) {
        KdfSetup s;
        s.kdf.reset(EVP_KDF_fetch(nullptr, name, nullptr));
        if (!s.kdf)
                return log_openssl_errors("Failed to create new EVP_KDF");
        s.ctx.reset(EVP_KDF_CTX_new(s.kdf.get()));
        if (!s.ctx)
                return log_openssl_errors("Failed to create new EVP_KDF_CTX");
        s.bld.reset(OSSL_PARAM_BLD_new());
        if (!s.bld)
                return log_openssl_errors("Failed to create new OSSL_PARAM_BLD");
        ret = static_cast<KdfSetup &&>(s);
        return 0;
}

} // namespace

// Collects all inputs in the builder, then lets a single EVP_KDF_derive() call fill exactly
// derive_size bytes. The digest name is not fetched beforehand; OpenSSL looks at it only during
// that call.
int kdf_ss_derive(const char *digest, const void *key, size_t key_size, const void *salt, size_t salt_size,
                  const void *info, size_t info_size, size_t derive_size, void **ret) {
        assert_se(digest);
        assert_se(key);
        // malloc(0) may return null, which would pass for running out of memory.
        assert_se(derive_size > 0);
        assert_se(ret);

        KdfSetup s;
        if (int r = kdf_setup("SSKDF", s); r < 0)
                return r;

        // Owns the derived key until TAKE_PTR() hands it over, so each failure below releases the
        // buffer.
        OwnedSecret<void> buf{malloc(derive_size)};
        if (!buf)
                return log_oom_debug();

        if (int r = param_bld_push_utf8(s.bld.get(), OSSL_KDF_PARAM_DIGEST, digest,
                                        "Failed to add KDF-SS OSSL_KDF_PARAM_DIGEST");
            r < 0)
                return r;
        // Pushed directly rather than through param_bld_push_octets(), since the key is asserted
        // to be non-null and must be present even with key_size 0.
        if (!OSSL_PARAM_BLD_push_octet_string(s.bld.get(), OSSL_KDF_PARAM_KEY, key, key_size))
                return log_openssl_errors("Failed to add KDF-SS OSSL_KDF_PARAM_KEY");
        if (int r = param_bld_push_octets(s.bld.get(), OSSL_KDF_PARAM_SALT, salt, salt_size,
                                          "Failed to add KDF-SS OSSL_KDF_PARAM_SALT");
            r < 0)
                return r;
        if (int r = param_bld_push_octets(s.bld.get(), OSSL_KDF_PARAM_INFO, info, info_size,
                                          "Failed to add KDF-SS OSSL_KDF_PARAM_INFO");
            r < 0)
                return r;

        OwnedOsslParam params{OSSL_PARAM_BLD_to_param(s.bld.get())};
        if (!params)
                return log_openssl_errors("Failed to build KDF-SS OSSL_PARAM");

        // Applies the parameters and derives in one step; zero and negative results both mean
        // failure.
        if (EVP_KDF_derive(s.ctx.get(), static_cast<unsigned char *>(buf.get()), derive_size, params.get()) <= 0)
                return log_openssl_errors("OpenSSL KDF-SS derive failed");

        *ret = TAKE_PTR(buf);
        return 0;
}

// Derives by repeated HMAC rounds: 64 bytes with SHA256 take two rounds of 32 bytes each. To
// OpenSSL's KBKDF the salt is the label, info is the context and seed is the starting value of
// feedback mode. Unlike in kdf_ss_derive(), key may be null if key_size is 0; the parameter is
// then left out.
int kdf_kb_hmac_derive(const char *mode, const char *digest, const void *key, size_t key_size, const void *salt,
                       size_t salt_size, const void *info, size_t info_size, const void *seed, size_t seed_size,
                       size_t derive_size, void **ret) {
        assert_se(mode);
        assert_se(strcasecmp(mode, "COUNTER") == 0 || strcasecmp(mode, "FEEDBACK") == 0);
        assert_se(digest);
        assert_se(key || key_size == 0);
        assert_se(salt || salt_size == 0);
        assert_se(info || info_size == 0);
        assert_se(seed || seed_size == 0);
        assert_se(derive_size > 0);
        assert_se(ret);

        KdfSetup s;
        if (int r = kdf_setup("KBKDF", s); r < 0)
                return r;

        // Paired by index with utf8_values: the parameter in row i gets value i, so a row added or
        // moved here needs the same change there.
        static const struct {
                const char *key;
                const char *step;
        } utf8_steps[] = {
                {OSSL_KDF_PARAM_MAC, "Failed to add KDF-KB OSSL_KDF_PARAM_MAC"},
                {OSSL_KDF_PARAM_MODE, "Failed to add KDF-KB OSSL_KDF_PARAM_MODE"},
                {OSSL_KDF_PARAM_DIGEST, "Failed to add KDF-KB OSSL_KDF_PARAM_DIGEST"},
        };
        const char *utf8_values[] = {"HMAC", mode, digest};
        for (size_t i = 0; i < ELEMENTSOF(utf8_steps); i++)
                if (int r = param_bld_push_utf8(s.bld.get(), utf8_steps[i].key, utf8_values[i], utf8_steps[i].step);
                    r < 0)
                        return r;

        // Here the values sit in the rows, so this table depends on the arguments and cannot be
        // static. Rows with a null pointer are skipped: with only key and salt given, two
        // parameters are pushed.
        const struct {
                const char *key;
                const void *p;
                size_t size;
                const char *step;
        } octets[] = {
                {OSSL_KDF_PARAM_KEY, key, key_size, "Failed to add KDF-KB OSSL_KDF_PARAM_KEY"},
                {OSSL_KDF_PARAM_SALT, salt, salt_size, "Failed to add KDF-KB OSSL_KDF_PARAM_SALT"},
                {OSSL_KDF_PARAM_INFO, info, info_size, "Failed to add KDF-KB OSSL_KDF_PARAM_INFO"},
                {OSSL_KDF_PARAM_SEED, seed, seed_size, "Failed to add KDF-KB OSSL_KDF_PARAM_SEED"},
        };
        for (const auto &o : octets)
                if (int r = param_bld_push_octets(s.bld.get(), o.key, o.p, o.size, o.step); r < 0)
                        return r;

        OwnedOsslParam params{OSSL_PARAM_BLD_to_param(s.bld.get())};
        if (!params)
                return log_openssl_errors("Failed to build KDF-KB OSSL_PARAM");

        OwnedSecret<void> buf{malloc(derive_size)};
        if (!buf)
                return log_oom_debug();

        if (EVP_KDF_derive(s.ctx.get(), static_cast<unsigned char *>(buf.get()), derive_size, params.get()) < 1)
                return log_openssl_errors("OpenSSL KDF-KB derive failed");

        *ret = TAKE_PTR(buf);
        return 0;
}

namespace {

// Room for n more bytes behind the `produced` bytes of *buf, plus one block for what the cipher holds back.
int cipher_reserve(OwnedStr &buf, size_t produced, size_t block_size, size_t n) {
        // Both sums are tested before they are formed. The second test adds produced and
        // block_size itself, which cannot wrap once the first test has passed, so their order
        // matters.
        if (produced > SIZE_MAX - block_size || produced + block_size > SIZE_MAX - n)
                return log_oom_debug();
        // With 16 bytes produced, a block of 16 and n of 100 this asks for 132 bytes. The buffer
        // may move, so callers must not keep pointers into it across this call.
        if (!GREEDY_REALLOC(inout(buf), produced + block_size + n))
                return log_oom_debug();
        return 0;
}

} // namespace

// Encrypts all buffers as one message in one context, so the borders between them do not show in
// the output. With "aes", 256 and "cbc", a single 20-byte buffer gives 16 bytes from the update,
// which holds 4 back, and a padded block of 16 from the final call: 32 in all.
int openssl_cipher_many(const char *alg, size_t bits, const char *mode, const void *key, size_t key_size,
                        const void *iv, size_t iv_size, const struct iovec data[], size_t n_data, void **ret,
                        size_t *ret_size) {
        assert_se(alg);
        assert_se(bits > 0);
        assert_se(mode);
        assert_se(key);
        assert_se(iv || iv_size == 0);
        assert_se(data || n_data == 0);
        assert_se(ret);
        assert_se(ret_size);

        OwnedStr cipher_name;
        if (asprintf(cipher_name.put(), "%s-%zu-%s", alg, bits, mode) < 0)
                return log_oom_debug();

        OwnedEvpCipher cipher{EVP_CIPHER_fetch(nullptr, cipher_name.get(), nullptr)};
        if (!cipher) {
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Cipher algorithm '%s' not supported.",
                                       cipher_name.get());
        }

        OwnedEvpCipherCtx ctx{EVP_CIPHER_CTX_new()};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_CIPHER_CTX");

        int cipher_key_length = EVP_CIPHER_get_key_length(cipher.get());
        // A negative length must be ruled out before the cast below, which would turn it into a
        // huge size.
        assert_se(cipher_key_length >= 0);
        // A longer key is accepted and only its start is used: of 64 bytes given to a cipher with
        // a 32-byte key, the first 32 count.
        if (static_cast<size_t>(cipher_key_length) > key_size)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Not enough key bytes provided, require %d",
                                       cipher_key_length);

        int cipher_iv_length = EVP_CIPHER_get_iv_length(cipher.get());
        assert_se(cipher_iv_length >= 0);

        // A zero IV is only for keys used once; an IV the caller meant to give but sized 0 would silently repeat
        // the keystream of every other message under the same key.
        if (iv && iv_size == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "IV provided without any IV bytes, refusing.");

        // Declared at function level because iv may point into it until EVP_EncryptInit() has read
        // the bytes.
        OwnedStr zero_iv;
        if (!iv) {
                // At least one byte is requested: a cipher without an IV has length 0, and an
                // empty allocation may return null.
                zero_iv.reset(static_cast<char *>(calloc(std::max(cipher_iv_length, 1), 1)));
                if (!zero_iv)
                        return log_oom_debug();
                iv = zero_iv.get();
        } else if (iv_size < static_cast<size_t>(cipher_iv_length))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Not enough IV bytes provided, require %d",
                                       cipher_iv_length);

        // Takes the key and the IV as bare pointers and reads as many bytes as the cipher needs,
        // so the length checks must come first.
        if (!EVP_EncryptInit(ctx.get(), cipher.get(), static_cast<const unsigned char *>(key),
                             static_cast<const unsigned char *>(iv)))
                return log_openssl_errors("Failed to initialize EVP_CIPHER_CTX.");

        // 16 for AES in CBC mode, 1 for modes that work like a stream, such as CTR.
        int block_size_int = EVP_CIPHER_CTX_get_block_size(ctx.get());
        assert_se(block_size_int > 0);
        const size_t block_size = static_cast<size_t>(block_size_int);

        OwnedStr buf;
        size_t produced = 0;
        // An entry of length 0 never enters the inner loop, so its iov_base is not read.
        for (size_t i = 0; i < n_data; i++) {
                const auto *p = static_cast<const unsigned char *>(data[i].iov_base);
                // OpenSSL counts input in int: a large entry goes in several pieces.
                for (size_t left = data[i].iov_len; left > 0;) {
                        // Half of INT_MAX leaves room for a held-back block, so the output count
                        // still fits an int. An entry of 3 GiB, 3221225472 bytes, goes in as three
                        // pieces of 1073741823 bytes and one of 3.
                        size_t n = std::min(left, static_cast<size_t>(INT_MAX / 2));
                        if (int r = cipher_reserve(buf, produced, block_size, n); r < 0)
                                return r;
                        int written;
                        // The write position is worked out anew for each piece, after
                        // cipher_reserve() may have moved the buffer.
                        if (!EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(buf.get()) + produced,
                                               &written, p, static_cast<int>(n)))
                                return log_openssl_errors("Failed to update Cipher.");
                        // Advances by what was written, not by n: the cipher may keep a partial
                        // block back or release one kept earlier.
                        produced += static_cast<size_t>(written);
                        p += n;
                        left -= n;
                }
        }

        // Makes room for the last block. Without any input this is also the first allocation, so
        // buf is never null in the final call.
        if (int r = cipher_reserve(buf, produced, block_size, 0); r < 0)
                return r;
        int written;
        if (!EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(buf.get()) + produced, &written))
                return log_openssl_errors("Failed to finalize Cipher.");
        produced += static_cast<size_t>(written);

        *ret = TAKE_PTR(buf);
        *ret_size = produced;
        return 0;
}

// Passes the string as a single buffer to openssl_digest_many() and encodes the result, so a
// 32-byte digest becomes 64 characters. The string needs no NUL, and a null s with len 0 hashes
// the empty message.
int string_hashsum(const char *s, size_t len, const char *md_algorithm, char **ret) {
        assert_se(s || len == 0);
        assert_se(md_algorithm);
        assert_se(ret);

        // The cast is needed only because iov_base is not const; the digest code just reads from
        // it.
        struct iovec iov = {.iov_base = const_cast<char *>(s), .iov_len = len};
        Owned<void, free> hash;
        size_t hash_size;
        if (int r = openssl_digest_many(md_algorithm, &iov, 1, hash.put(), &hash_size); r < 0)
                return r;

        char *enc = hexmem(hash.get(), hash_size);
        if (!enc)
                return -ENOMEM;

        *ret = enc;
        return 0;
}
