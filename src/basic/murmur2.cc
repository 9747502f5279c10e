// MurmurHash2, 32-bit, multiplier 0x5bd1e995 and shift 24.
#include "murmur2.h"

#include <endian.h>
#include <string.h>

uint32_t MurmurHash2(const void *key, int len, uint32_t seed) {
        constexpr uint32_t m = 0x5bd1e995;
        constexpr int r = 24;

        const uint8_t *data = static_cast<const uint8_t *>(key);
        uint32_t h = seed ^ static_cast<uint32_t>(len);

        for (; len >= 4; data += 4, len -= 4) {
                uint32_t k;
                memcpy(&k, data, sizeof(k));
                k = le32toh(k);
                k *= m;
                k ^= k >> r;
                k *= m;
                h *= m;
                h ^= k;
        }

        switch (len) {
        case 3:
                h ^= static_cast<uint32_t>(data[2]) << 16;
                [[fallthrough]];
        case 2:
                h ^= static_cast<uint32_t>(data[1]) << 8;
                [[fallthrough]];
        case 1:
                h ^= data[0];
                h *= m;
                break;
        default:
                break;
        }

        h ^= h >> 13;
        h *= m;
        h ^= h >> 15;
        return h;
}
