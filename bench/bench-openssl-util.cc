// Digests and HMACs through openssl-util, which fetches the algorithm on every call, next to OpenSSL used with the
// algorithm fetched once and with its one-shot calls: the difference is the price of the fetch.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "openssl-util.h"

namespace {

// Times SHA-256 and HMAC-SHA-256 over a buffer in memory, three ways each, and reports bytes per
// second. Each benchmark builds its message before the timed loop, at the size given by its
// argument, then computes one digest per pass and hands the result to DoNotOptimize so that the
// work is not dropped. The three HMAC benchmarks share this key, in which the 29 bytes after the
// first three are zero.
const uint8_t key[32] = {1, 2, 3};

std::vector<uint8_t> message(size_t n) {
        return std::vector<uint8_t>(n, 0x5a);
}

void BM_OpensslDigestMany(benchmark::State &state) {
        auto m = message(static_cast<size_t>(state.range(0)));
        const struct iovec iov = {.iov_base = m.data(), .iov_len = m.size()};
        for (auto _ : state) {
                // Null before each call, so that free() below does nothing when the call fails
                // without storing a buffer. On success the buffer is the caller's, so its
                // allocation and release are part of the measured time.
                void *d = nullptr;
                size_t size;
                if (openssl_digest_many("sha256", &iov, 1, &d, &size) < 0)
                        state.SkipWithError("openssl_digest_many() failed");
                benchmark::DoNotOptimize(d);
                free(d);
        }
        // Bytes are passes times message size: 1000 passes over 1024 bytes count as 1024000.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

// The peer a caller that keeps its algorithm would be: fetched once, one context reused.
void BM_EvpDigestFetchedOnce(benchmark::State &state) {
        auto m = message(static_cast<size_t>(state.range(0)));
        EVP_MD *md = EVP_MD_fetch(nullptr, "sha256", nullptr);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        for (auto _ : state) {
                unsigned char d[EVP_MAX_MD_SIZE];
                unsigned size;
                // Final ends the computation, so the reused context has to be initialised again on
                // every pass; the fetched digest stays valid until it is freed after the loop.
                if (!EVP_DigestInit_ex(ctx, md, nullptr) || !EVP_DigestUpdate(ctx, m.data(), m.size()) ||
                    !EVP_DigestFinal_ex(ctx, d, &size))
                        state.SkipWithError("EVP digest failed");
                benchmark::DoNotOptimize(d);
        }
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

// OpenSSL's one-shot call with its built-in digest object.
void BM_EvpDigestOneShot(benchmark::State &state) {
        auto m = message(static_cast<size_t>(state.range(0)));
        for (auto _ : state) {
                unsigned char d[EVP_MAX_MD_SIZE];
                unsigned size;
                if (!EVP_Digest(m.data(), m.size(), d, &size, EVP_sha256(), nullptr))
                        state.SkipWithError("EVP_Digest failed");
                benchmark::DoNotOptimize(d);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

// Same shape as the digest benchmark above, including the release of the result on each pass; only
// the key is added.
void BM_OpensslHmacMany(benchmark::State &state) {
        auto m = message(static_cast<size_t>(state.range(0)));
        const struct iovec iov = {.iov_base = m.data(), .iov_len = m.size()};
        for (auto _ : state) {
                void *d = nullptr;
                size_t size;
                if (openssl_hmac_many("sha256", key, sizeof key, &iov, 1, &d, &size) < 0)
                        state.SkipWithError("openssl_hmac_many() failed");
                benchmark::DoNotOptimize(d);
                free(d);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

void BM_EvpMacFetchedOnce(benchmark::State &state) {
        auto m = message(static_cast<size_t>(state.range(0)));
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
        char digest[] = "sha256";
        // The MAC is fetched as plain HMAC, so the hash has to be named as a parameter. The
        // parameter points into the digest array, which must therefore outlive every init in the
        // loop.
        const OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
        for (auto _ : state) {
                unsigned char d[EVP_MAX_MD_SIZE];
                size_t size;
                // Each init restarts the MAC with the key and the parameters. The last argument of
                // the final call is the room in d, while size receives the length written.
                if (!EVP_MAC_init(ctx, key, sizeof key, params) || !EVP_MAC_update(ctx, m.data(), m.size()) ||
                    !EVP_MAC_final(ctx, d, &size, sizeof d))
                        state.SkipWithError("EVP_MAC failed");
                benchmark::DoNotOptimize(d);
        }
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

void BM_HmacOneShot(benchmark::State &state) {
        auto m = message(static_cast<size_t>(state.range(0)));
        for (auto _ : state) {
                unsigned char d[EVP_MAX_MD_SIZE];
                unsigned size;
                // HMAC() returns null on failure. With d passed in, the result goes there and not
                // to the library's static buffer.
                if (!HMAC(EVP_sha256(), key, sizeof key, m.data(), m.size(), d, &size))
                        state.SkipWithError("HMAC failed");
                benchmark::DoNotOptimize(d);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

} // namespace

// A 32-byte message fits with its padding in one 64-byte SHA-256 block, so per-call costs weigh
// most there; 65536 bytes fill 1024 blocks and hashing dominates.
BENCHMARK(BM_OpensslDigestMany)->Arg(32)->Arg(1024)->Arg(65536);
BENCHMARK(BM_EvpDigestFetchedOnce)->Arg(32)->Arg(1024)->Arg(65536);
BENCHMARK(BM_EvpDigestOneShot)->Arg(32)->Arg(1024)->Arg(65536);
BENCHMARK(BM_OpensslHmacMany)->Arg(32)->Arg(1024)->Arg(65536);
BENCHMARK(BM_EvpMacFetchedOnce)->Arg(32)->Arg(1024)->Arg(65536);
BENCHMARK(BM_HmacOneShot)->Arg(32)->Arg(1024)->Arg(65536);
