// Decrypting a host-key credential with the library, next to the same AES-256-GCM opened through OpenSSL
// directly with the key already derived: the difference is reading the host secret and the checks.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include <openssl/evp.h>

#include "bench-summary.h"
#include "creds-util.h"
#include "log.h"
#include "memory-util.h"

namespace {

std::string scratch_dir;

// Encrypts that many 'p' bytes under the host key and returns the result as a string. An empty
// string means encryption failed, and both benchmarks test for it before timing anything.
std::string make_credential(size_t payload_size) {
        std::string payload(payload_size, 'p');
        struct iovec in = {payload.data(), payload.size()}, out = {};
        if (encrypt_credential_and_warn(CRED_KEY_HOST, "bench", USEC_INFINITY, USEC_INFINITY, nullptr, 0, nullptr, 0,
                                        static_cast<uid_t>(-1), &in, {}, &out) < 0)
                return {};
        // The string takes its own copy, because the library's buffer is erased and freed on the
        // next line.
        std::string blob(static_cast<char *>(out.iov_base), out.iov_len);
        erase_and_free(out.iov_base);
        return blob;
}

void BM_Decrypt_Library(benchmark::State &state) {
        std::string blob = make_credential(state.range(0));
        if (blob.empty())
                return state.SkipWithError("no host secret (no machine ID?)");
        struct iovec in = {blob.data(), blob.size()};
        for (auto _ : state) {
                struct iovec out = {};
                // The name is the one make_credential() encrypted under.
                if (decrypt_credential_and_warn("bench", USEC_INFINITY, nullptr, nullptr, static_cast<uid_t>(-1), &in,
                                                {}, &out) < 0)
                        return state.SkipWithError("decrypt_credential_and_warn() failed");
                benchmark::DoNotOptimize(out.iov_base);
                // Each pass gets a new output buffer, so erasing and freeing it counts towards the
                // library's time.
                erase_and_free(out.iov_base);
        }
        // Throughput is counted in payload bytes, not in the larger credential, so both benchmarks
        // report on the same basis.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

// The peer: the cipher alone on the same bytes, with the key derived once outside the loop.
void BM_Decrypt_OpenSSL(benchmark::State &state) {
        std::string blob = make_credential(state.range(0));
        if (blob.empty())
                return state.SkipWithError("no host secret (no machine ID?)");
        struct iovec secret = {};
        if (get_credential_host_secret(CredentialSecretFlags(0), &secret) < 0)
                return state.SkipWithError("get_credential_host_secret() failed");
        unsigned char key[32];
        unsigned key_size;
        // The AES key is the SHA-256 of the host secret, whose 32 bytes fill the array exactly.
        // The secret itself is no longer needed after this.
        EVP_Digest(secret.iov_base, secret.iov_len, key, &key_size, EVP_sha256(), nullptr);
        erase_and_free(secret.iov_base);

        const unsigned char *d = reinterpret_cast<const unsigned char *>(blob.data());
        const size_t aad = 48, n = blob.size();
        // One buffer serves every pass. At the credential's full size it has room to spare, since
        // the plaintext is 64 bytes shorter (48 of header, 16 of tag).
        std::string plain(n, '\0');
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        for (auto _ : state) {
                int l;
                unsigned char *out = reinterpret_cast<unsigned char *>(plain.data());
                // The order matters to GCM: key and IV, then the header as associated data (null
                // output), then the ciphertext, then the expected tag, which the final call
                // verifies. The IV at offset 32 lies inside the authenticated header. A credential
                // of n bytes has its ciphertext from 48 up to n - 16.
                if (!EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, d + 32) ||
                    !EVP_DecryptUpdate(ctx, nullptr, &l, d, aad) ||
                    !EVP_DecryptUpdate(ctx, out, &l, d + aad, n - aad - 16) ||
                    !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char *>(d + n - 16)) ||
                    EVP_DecryptFinal_ex(ctx, out + l, &l) != 1)
                        return state.SkipWithError("EVP decryption failed");
                benchmark::DoNotOptimize(out);
        }
        EVP_CIPHER_CTX_free(ctx);
        explicit_bzero_safe(key, sizeof key);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

BENCHMARK(BM_Decrypt_Library)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Decrypt_OpenSSL)->Arg(64)->Arg(4096)->Arg(65536);

// Microseconds per credential of both and the library's time over OpenSSL's.
class RatioReporter : public bench::SummaryReporter {
      public:
        void print_summary() const override {
                printf("\n%-12s %12s %12s %16s\n", "payload", "library µs", "OpenSSL µs", "library/OpenSSL");
                for (const auto &[size, by_peer] : us_) {
                        // A row needs both peers, so a size that ran for only one of them, as
                        // under a benchmark filter, is left out.
                        auto a = by_peer.find("Library"), b = by_peer.find("OpenSSL");
                        if (a == by_peer.end() || b == by_peer.end())
                                continue;
                        printf("%-12s %12.2f %12.2f %16.1f\n", size.c_str(), a->second, b->second,
                               a->second / b->second);
                }
        }

      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name(); // BM_Decrypt_<peer>/<size>
                // For "BM_Decrypt_Library/64", u is 10 and s is 18, giving the size "64" and the
                // peer "Library".
                size_t u = name.rfind('_'), s = name.find('/');
                // Dividing by the unit's multiplier gives seconds, so 2500 ns becomes 2.5 µs. A
                // later run of the same name replaces the earlier value.
                us_[name.substr(s + 1)][name.substr(u + 1, s - u - 1)] =
                        r.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }

      private:
        // Sizes are keyed as text, so rows come out as 4096, 64, 65536.
        std::map<std::string, std::map<std::string, double>> us_;
};

} // namespace

int main(int argc, char **argv) {
        // A writable array, because mkdtemp() replaces the X's in place.
        char dir[] = "/tmp/bench-creds-XXXXXX";
        if (!mkdtemp(dir))
                return 1;
        scratch_dir = dir;
        std::string secret = scratch_dir + "/credential.secret";
        // Set before any benchmark runs, so that the secret's path is in the environment by the
        // first encryption.
        setenv("VEXMORA_CREDENTIAL_SECRET", secret.c_str(), 1);
        log_set_max_level(LOG_ERR); // the scratch secret is not on encrypted storage, which is warned about

        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_summary();
        benchmark::Shutdown();

        // The file goes first, as rmdir() removes only an empty directory.
        unlink(secret.c_str());
        rmdir(dir);
        return 0;
}
