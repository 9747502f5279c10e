// Fuzz target for the source arguments and for private keys and certificates read from PEM files: the first
// byte picks which one the rest is given to.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <openssl/ui.h>

#include "fd-util.h"
#include "log.h"
#include "openssl-key-load.h"
#include "string-util.h"

namespace {

void fuzz_key_source(const std::string &argument) {
        char *source = nullptr;
        KeySourceType type;
        if (parse_openssl_key_source_argument(argument.c_str(), &source, &type) == 0) {
                assert_se(type >= 0 && type < _OPENSSL_KEY_SOURCE_MAX);
                // A null source is how a file source is told apart: it goes with
                // OPENSSL_KEY_SOURCE_FILE and with no other type.
                assert_se((type == OPENSSL_KEY_SOURCE_FILE) == !source);
                // A source must be the non-empty tail of the argument after a colon: for the
                // source "abc" the argument has to end in ":abc".
                assert_se(!source || (!isempty(source) && argument.ends_with(std::string(":") + source)));
        }
        free(source);
}

void fuzz_certificate_source(const std::string &argument) {
        char *source = nullptr;
        CertificateSourceType type;
        if (parse_openssl_certificate_source_argument(argument.c_str(), &source, &type) == 0) {
                assert_se(type >= 0 && type < _OPENSSL_CERTIFICATE_SOURCE_MAX);
                assert_se((type == OPENSSL_CERTIFICATE_SOURCE_FILE) == !source);
        }
        free(source);
}

void fuzz_pem(const uint8_t *data, size_t size, bool key) {
        // The loaders take a path, so the bytes go into a memory file that is named through /proc.
        // Opening that path starts at offset 0, so no rewind is needed after the write, but fd
        // must stay open until the load is done.
        OwnedFd fd{memfd_create("pem", MFD_CLOEXEC)};
        assert_se(fd);
        assert_se(write(fd.get(), data, size) == static_cast<ssize_t>(size));
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd.get());

        if (key) {
                const AskPasswordRequest req = {};
                EVP_PKEY *k = nullptr;
                // A non-null marker that is never dereferenced: it lets the check below see that a
                // successful load stored null in ui.
                OpenSSLAskPasswordUI *ui = reinterpret_cast<OpenSSLAskPasswordUI *>(1);
                int r = openssl_load_private_key(OPENSSL_KEY_SOURCE_FILE, nullptr, path, &req, &k, &ui);
                assert_se(r == 0 || r == -EIO || r == -ENOMEM || r == -E2BIG);
                // A key comes back exactly on success, so the free below gets either a key or
                // null, which it ignores.
                assert_se((r == 0) == !!k);
                assert_se(r < 0 || !ui);
                EVP_PKEY_free(k);
        } else {
                X509 *c = nullptr;
                int r = openssl_load_x509_certificate(OPENSSL_CERTIFICATE_SOURCE_FILE, nullptr, path, &c);
                // A malformed certificate is reported as -EBADMSG, where the key loader gives
                // -EIO.
                assert_se(r == 0 || r == -EBADMSG || r == -ENOMEM || r == -E2BIG);
                assert_se((r == 0) == !!c);
                X509_free(c);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        // Encrypted PEM asks the default UI method for a passphrase: one that never answers.
        UI_set_default_method(UI_null());
        if (size < 1)
                return 0;
        std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
        // The remainder picks the target: 0 key source, 1 certificate source, 2 private key, 3
        // certificate. A first byte of 6 gives 2, so the rest is read as a private key.
        switch (data[0] % 4) {
        case 0:
                // Going through c_str() cuts the argument at its first NUL, so the suffix check
                // compares against the same text the parser saw.
                fuzz_key_source(rest.c_str());
                break;
        case 1:
                fuzz_certificate_source(rest.c_str());
                break;
        default:
                // PEM data keeps its NUL bytes, since it is written to a file by length.
                fuzz_pem(data + 1, size - 1, data[0] % 4 == 2);
        }
        return 0;
}
