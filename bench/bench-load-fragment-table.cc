// The unit-file directive table's lookup next to gperf's table over the same keys: every key once
// (hits) and as many strings that are no key (misses, of key lengths and not). With --instructions,
// the instructions per lookup under callgrind instead.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "gperf-peer.h"
#include "load-fragment.h"

namespace {

// Puts the same strings through two tables with one loop. keys() supplies the hits and the input
// for the gperf build, misses() derives the rest from those keys, and ours() and theirs() share a
// signature, so lookups() and count_instructions() treat both tables alike. The string lists are
// complete before a measured loop starts.
std::vector<std::string> keys() {
        std::vector<std::string> v;
        // The strings are NUL-separated and an empty one ends the list: for the bytes ab NUL cd
        // NUL NUL, k stands at offsets 0, 3 and 6 and stops. So no key here is empty, which the
        // modulus by s.size() in misses() needs.
        for (const char *k = load_fragment_gperf_nulstr; *k; k += strlen(k) + 1)
                v.emplace_back(k);
        return v;
}

// Keys with one byte changed, and text of every length up to 50 bytes.
std::vector<std::string> misses(const std::vector<std::string> &keys) {
        // The fixed seed gives the same strings on each call with the same keys, so both miss
        // benchmarks get identical input.
        std::mt19937 rng(150);
        std::vector<std::string> v;
        for (size_t i = 0; i < keys.size(); i++) {
                std::string s = keys[i];
                // Flipping bit 0x20 swaps a letter's case, 'E' (0x45) to 'e' (0x65), and leaves
                // the length of a real key.
                if (i % 2)
                        s[rng() % s.size()] ^= 0x20;
                else {
                        s.assign(rng() % 51, 'a');
                        for (char &c : s)
                                c = static_cast<char>('A' + rng() % 58);
                }
                // A string that is still a key is dropped, so the result can be shorter than the
                // key list.
                if (!load_fragment_gperf_lookup(s.data(), s.size()))
                        v.push_back(s);
        }
        return v;
}

// The peer, built once in a directory of its own.
vxtest::GperfLookup peer() {
        // The static pointer keeps the peer alive after the return, for as long as its lookup
        // function is called.
        static std::unique_ptr<vxtest::GperfPeer> p = [] {
                char dir[] = "/tmp/bench-gperf-XXXXXX";
                if (!mkdtemp(dir))
                        abort();
                auto built = std::make_unique<vxtest::GperfPeer>(keys(), dir, VX_BENCH_C_COMPILER);
                std::filesystem::remove_all(dir); // loaded: the files are no longer needed
                return built;
        }();
        return p->lookup();
}

const void *ours(const std::string &s) {
        return load_fragment_gperf_lookup(s.data(), s.size());
}

vxtest::GperfLookup gperf_lookup; // set before anything is measured

const void *theirs(const std::string &s) {
        return gperf_lookup(s.data(), s.size());
}

// Lookup is a template argument, so neither table pays for an indirect call here; theirs() still
// calls through gperf_lookup.
template <const void *(*Lookup)(const std::string &)>
void lookups(benchmark::State &state, const std::vector<std::string> &strings) {
        for (auto _ : state)
                for (const std::string &s : strings)
                        benchmark::DoNotOptimize(Lookup(s));
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * strings.size()));
}

void BM_Hit_Vexmora(benchmark::State &state) {
        lookups<ours>(state, keys());
}
void BM_Hit_Gperf(benchmark::State &state) {
        lookups<theirs>(state, keys());
}
void BM_Miss_Vexmora(benchmark::State &state) {
        lookups<ours>(state, misses(keys()));
}
void BM_Miss_Gperf(benchmark::State &state) {
        lookups<theirs>(state, misses(keys()));
}
BENCHMARK(BM_Hit_Vexmora);
BENCHMARK(BM_Hit_Gperf);
BENCHMARK(BM_Miss_Vexmora);
BENCHMARK(BM_Miss_Gperf);

void count_instructions() {
        std::vector<std::string> hit = keys(), miss = misses(hit);
        constexpr int rounds = 20;
        for (auto [column, strings] : {std::pair{"hit", &hit}, {"miss", &miss}}) {
                // Lookups in one region: 20 rounds over 300 strings would make 6000.
                double n = double(rounds) * double(strings->size());
                callgrind_count::region("vexmora", column, n, [&] {
                        for (int r = 0; r < rounds; r++)
                                for (const std::string &s : *strings)
                                        benchmark::DoNotOptimize(ours(s));
                });
                callgrind_count::region("gperf", column, n, [&] {
                        for (int r = 0; r < rounds; r++)
                                for (const std::string &s : *strings)
                                        benchmark::DoNotOptimize(theirs(s));
                });
        }
}

} // namespace

int main(int argc, char **argv) {
        // Comes before the mode is chosen, because count_instructions() calls theirs() as well.
        gperf_lookup = peer();
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions per lookup", count_instructions))
                return *status;
        return bench::run_benchmarks(argc, argv);
}
