// Fuzz target for parsing hex SHA-256 digests, and for streaming input in two pieces.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "owned.h"
#include "sha256.h"

namespace {

void fuzz_parse(const std::string &text) {
        uint8_t digest[SHA256_DIGEST_SIZE];
        if (parse_sha256(text.c_str(), digest) < 0)
                return;
        // Accepted text is the digest's own hex form, in either case.
        OwnedStr again{hexmem(digest, sizeof(digest))};
        assert_se(again && strlen(again.get()) == text.size());
        for (size_t i = 0; i < text.size(); i++)
                assert_se(again.get()[i] == tolower((unsigned char) text[i]));
}

// Any split and any alignment give the one-shot digest.
void fuzz_split(const uint8_t *data, size_t size, size_t cut) {
        uint8_t whole[SHA256_DIGEST_SIZE], pieces[SHA256_DIGEST_SIZE];
        sha256_direct(data, size, whole);

        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        sha256_process_bytes(data, cut, &ctx);
        sha256_process_bytes(data + cut, size - cut, &ctx);
        sha256_finish_ctx(&ctx, pieces);
        assert_se(memcmp(whole, pieces, sizeof(whole)) == 0);
}

} // namespace

// The first byte picks the check and, for the split, where to cut; the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;

        const uint8_t *p = data + 1;
        size_t n = size - 1;
        if (data[0] & 1)
                fuzz_parse(
                        std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n)));
        else
                fuzz_split(p, n, n == 0 ? 0 : (data[0] >> 1) % (n + 1));
        return 0;
}
