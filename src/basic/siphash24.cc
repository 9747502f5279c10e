// SipHash-2-4: initialization, incremental compression of 8-byte blocks and finalization.
#include "siphash24.h"

#include "log.h"

using namespace siphash24_inline;

void siphash24_init(SipHash *state, const uint8_t k[16]) {
        assert_se(state);
        assert_se(k);
        init(state, k);
}

// How full the pending block is isn't stored: it is inlen & 7. After 5 bytes, a call with 6 more
// finds left = 5, completes the block with three of them and keeps the other three in padding.
void siphash24_compress(const void *in, size_t inlen, SipHash *state) {
        assert_se(in);
        assert_se(state);

        const uint8_t *p = static_cast<const uint8_t *>(in), *end = p + inlen;
        unsigned left = static_cast<unsigned>(state->inlen & 7);
        // left needs the count from before this call. s.inlen is not copied back, so the state
        // itself is updated here.
        state->inlen += inlen;

        // The words stay in locals for the whole call, and go back once.
        SipHash s = *state;

        // Complete the block an earlier call left unfinished.
        if (left > 0) {
                for (; p < end && left < 8; p++, left++)
                        s.padding |= static_cast<uint64_t>(*p) << (left * 8);
                if (left < 8) {
                        // No block was compressed, so the four words in *state still hold.
                        state->padding = s.padding;
                        return;
                }
                compress_block(&s, s.padding);
                // The tail loop below ORs into padding and needs it to be zero.
                s.padding = 0;
        }

        for (; end - p >= 8; p += 8)
                compress_block(&s, load_le64(p));

        for (unsigned i = 0; p < end; p++, i++)
                s.padding |= static_cast<uint64_t>(*p) << (i * 8);

        state->v0 = s.v0;
        state->v1 = s.v1;
        state->v2 = s.v2;
        state->v3 = s.v3;
        state->padding = s.padding;
}

uint64_t siphash24_finalize(SipHash *state) {
        assert_se(state);
        // The final rounds run on a copy, so the state can be fed further afterwards.
        SipHash s = *state;
        return finalize(&s);
}

uint64_t siphash24(const void *in, size_t inlen, const uint8_t k[16]) {
        assert_se(in);
        assert_se(k);
        return hash(in, inlen, k);
}
