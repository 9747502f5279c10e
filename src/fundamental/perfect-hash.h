// Compile-time perfect hashing of fixed keyword sets: a lookup is one hash and one compare.
#pragma once

#include <array>
#include <stddef.h>
#include <stdint.h>
#include <string_view>
#include <sys/types.h>
#include <type_traits>

// How keys are compared. Ascii folds 'A'..'Z' onto 'a'..'z' and nothing else, so that no
// locale can change what a keyword means.
enum class PerfectHashCase {
        Exact,
        Ascii,
};

namespace perfect_hash_detail {

constexpr unsigned char fold(char c, PerfectHashCase mode) {
        if (mode == PerfectHashCase::Ascii && c >= 'A' && c <= 'Z')
                return static_cast<unsigned char>(c - 'A' + 'a');
        return static_cast<unsigned char>(c);
}

// Eight bytes at p as one load, in little-endian order.
inline uint64_t load64(const char *p) {
        uint64_t w;
        __builtin_memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        w = __builtin_bswap64(w);
#endif
        return w;
}

// Multiply-xor over eight bytes at a time (little-endian, the last word zero-filled), seeded with the
// length, then a finalizer so that the bucket bits (high) and the slot bits (low) both depend on every
// byte. Outside constant evaluation in Exact mode each word is one load, the last one read as the
// string's last eight bytes.
constexpr uint64_t hash(std::string_view s, uint64_t seed, PerfectHashCase mode) {
        constexpr uint64_t k = UINT64_C(0x9fb21c651e98df25);
        uint64_t h = (UINT64_C(0xcbf29ce484222325) ^ seed) + s.size() * UINT64_C(0x9e3779b97f4a7c15);
        if (!std::is_constant_evaluated() && mode == PerfectHashCase::Exact && s.size() >= 8) {
                const char *p = s.data();
                size_t n = s.size();
                for (; n > 8; p += 8, n -= 8)
                        h = (h ^ load64(p)) * k;
                h = (h ^ load64(p + n - 8) >> (8 * (8 - n))) * k;
        } else
                for (size_t i = 0; i < s.size(); i += 8) {
                        uint64_t w = 0;
                        for (size_t j = 0; j < 8 && i + j < s.size(); j++)
                                w |= static_cast<uint64_t>(fold(s[i + j], mode)) << (8 * j);
                        h = (h ^ w) * k;
                }
        h ^= h >> 32;
        h *= UINT64_C(0xff51afd7ed558ccd);
        h ^= h >> 29;
        return h;
}

constexpr bool equal(std::string_view a, std::string_view b, PerfectHashCase mode) {
        if (a.size() != b.size())
                return false;
        if (mode == PerfectHashCase::Exact) {
                if (std::is_constant_evaluated() || a.size() < 8)
                        return a == b;
                // Word by word, the last word overlapping the one before.
                for (size_t i = 0; i + 8 < a.size(); i += 8)
                        if (load64(a.data() + i) != load64(b.data() + i))
                                return false;
                return load64(a.data() + a.size() - 8) == load64(b.data() + b.size() - 8);
        }
        for (size_t i = 0; i < a.size(); i++)
                if (fold(a[i], mode) != fold(b[i], mode))
                        return false;
        return true;
}

constexpr size_t round_up_pow2(size_t n) {
        size_t p = 1;
        while (p < n)
                p <<= 1;
        return p;
}

} // namespace perfect_hash_detail

// A perfect hash over N keys, found while compiling ("hash and displace"): the high hash
// bits pick a bucket, whose displacement moves the low hash bits to a slot that no other key
// uses. Build it as a constexpr object and assert that the search succeeded:
//
//   static constexpr std::array<std::string_view, 3> keys = {"a", "bb", "ccc"};
//   static constexpr PerfectHash<3> dict{keys};
//   static_assert(dict.found(), "no perfect hash for these keys");
//
// find() returns the index of the key in the array the table was built from, or -1.
// The keys must outlive the table (string literals do).
template <size_t N, PerfectHashCase Mode = PerfectHashCase::Exact>
class PerfectHash {
        // Displacements and key indexes are stored in 16 bits.
        static_assert(N > 0 && N <= 32768, "a perfect hash needs 1 to 32768 keys");

        // Load of 1/2 to 2/3 keeps the displacement search short; two keys per bucket on average.
        static constexpr size_t n_slots = perfect_hash_detail::round_up_pow2(N + N / 2);
        static constexpr size_t n_buckets = perfect_hash_detail::round_up_pow2((N + 1) / 2);
        static constexpr unsigned max_seeds = 64;

      public:
        consteval explicit PerfectHash(const std::array<std::string_view, N> &keys) : keys_(keys) {
                for (std::string_view k : keys) {
                        min_length_ = k.size() < min_length_ ? k.size() : min_length_;
                        max_length_ = k.size() > max_length_ ? k.size() : max_length_;
                }
                for (uint64_t seed = 0; seed < max_seeds; seed++)
                        if (build(seed)) {
                                seed_ = seed;
                                found_ = true;
                                return;
                        }
        }

        // False when no seed gave a collision-free table, or when two keys are equal (under Mode).
        constexpr bool found() const { return found_; }
        constexpr size_t min_length() const { return min_length_; }
        constexpr size_t max_length() const { return max_length_; }

        // Inlined, so that the table's bounds and seed are constants of the caller.
        [[gnu::always_inline]] constexpr ssize_t find(std::string_view key) const {
                // Lengths no key has are refused before hashing.
                if (!found_ || key.size() < min_length_ || key.size() > max_length_)
                        return -1;

                uint64_t h = perfect_hash_detail::hash(key, seed_, Mode);
                uint16_t i = slots_[slot_of(h, displacement_[bucket_of(h)])];
                if (i == 0 || !perfect_hash_detail::equal(keys_[i - 1], key, Mode))
                        return -1;
                return i - 1;
        }

      private:
        static constexpr size_t bucket_of(uint64_t h) { return static_cast<size_t>(h >> 32) & (n_buckets - 1); }
        static constexpr size_t slot_of(uint64_t h, size_t d) {
                return (static_cast<size_t>(static_cast<uint32_t>(h)) + d) & (n_slots - 1);
        }

        // Places the buckets, largest first, each at the smallest displacement that puts all its
        // keys on free slots. Fails when two keys of one bucket share their slot bits, which no
        // displacement separates (equal keys always do).
        consteval bool build(uint64_t seed) {
                std::array<uint64_t, N> h{};
                std::array<size_t, n_buckets + 1> start{}; // members of bucket b: order[start[b]..start[b+1])
                for (size_t i = 0; i < N; i++) {
                        h[i] = perfect_hash_detail::hash(keys_[i], seed, Mode);
                        start[bucket_of(h[i]) + 1]++;
                }
                size_t largest = 0;
                for (size_t b = 0; b < n_buckets; b++) {
                        largest = start[b + 1] > largest ? start[b + 1] : largest;
                        start[b + 1] += start[b];
                }
                std::array<size_t, N> order{};
                std::array<size_t, n_buckets> filled{};
                for (size_t i = 0; i < N; i++) {
                        size_t b = bucket_of(h[i]);
                        order[start[b] + filled[b]++] = i;
                }

                slots_ = {};
                displacement_ = {};
                for (size_t want = largest; want > 0; want--)
                        for (size_t b = 0; b < n_buckets; b++)
                                if (start[b + 1] - start[b] == want && !place(b, h, &order[start[b]], want))
                                        return false;
                return true;
        }

        consteval bool place(size_t b, const std::array<uint64_t, N> &h, const size_t *members, size_t n) {
                for (size_t d = 0; d < n_slots; d++) {
                        bool fits = true;
                        for (size_t m = 0; fits && m < n; m++) {
                                size_t s = slot_of(h[members[m]], d);
                                // Taken by another bucket, or by an earlier key of this bucket.
                                if (slots_[s] != 0)
                                        fits = false;
                                for (size_t j = 0; fits && j < m; j++)
                                        if (slot_of(h[members[j]], d) == s)
                                                fits = false;
                        }
                        if (!fits)
                                continue;

                        displacement_[b] = static_cast<uint16_t>(d);
                        for (size_t m = 0; m < n; m++)
                                slots_[slot_of(h[members[m]], d)] = static_cast<uint16_t>(members[m] + 1);
                        return true;
                }
                return false;
        }

        std::array<std::string_view, N> keys_;
        std::array<uint16_t, n_buckets> displacement_{};
        std::array<uint16_t, n_slots> slots_{}; // key index + 1; 0 is a free slot
        uint64_t seed_ = 0;
        size_t min_length_ = SIZE_MAX;
        size_t max_length_ = 0;
        bool found_ = false;
};

// The keys of a table of records, for building a PerfectHash over it:
//   static constexpr PerfectHash<ELEMENTSOF(items)> dict{perfect_hash_keys(items, &Item::name)};
template <class T, size_t N>
consteval std::array<std::string_view, N> perfect_hash_keys(const T (&records)[N], const char *const T::*name) {
        std::array<std::string_view, N> keys{};
        for (size_t i = 0; i < N; i++)
                keys[i] = records[i].*name;
        return keys;
}
