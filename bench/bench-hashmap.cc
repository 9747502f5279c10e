// Hashmap insert, lookup, iteration and removal, and the hash alone, next to std::unordered_map and
// abseil's flat_hash_map, for string and pointer keys, with a summary of the ratios after the run;
// with --instructions, the instructions per operation under callgrind instead.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <absl/container/flat_hash_map.h>
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "siphash24.h"

namespace {

// Insertion and removal time whole batches of tables of about this many entries in all, so that
// small tables are not lost in the clock's resolution next to their untimed set-up.
constexpr size_t BATCH_ENTRIES = 100000;

// The quotient is rounded down but never below one: 10 entries give 10,000 tables, 1,000 give 100,
// and 1,000,000 give one table, which then exceeds BATCH_ENTRIES. n must not be zero.
size_t batch_tables(size_t n) {
        return std::max<size_t>(1, BATCH_ENTRIES / n);
}

// Passed as a template argument, so the choice between string and pointer code is made at compile
// time and adds no branch to the timed loops.
enum class KeyKind { string, pointer };

// Keys as the tables see them: C strings or object addresses. Misses are keys of the same kind
// that were never inserted; lookups and removals go in a shuffled order, so that none walks
// memory in sequence.
struct KeySet {
        // These vectors own what the pointer lists below refer to. Moving a KeySet keeps the
        // elements in place, but a copy's lists would still point into the source, and growing a
        // vector after the lists are made could leave them dangling.
        std::vector<std::string> strings, absent_strings;
        // Only the addresses of these elements serve as keys; their contents are not read.
        std::vector<uint64_t> objects, absent_objects;
        // present keeps the order of creation, for inserting; shuffled holds the same pointers in
        // random order, for hits and removals; absent is shuffled in place.
        std::vector<const void *> present, absent, shuffled;
};

KeySet make_keys(KeyKind kind, size_t n) {
        // Seeding with the size repeats the same names and the same shuffles for a given n, though
        // the addresses used as pointer keys still depend on the allocator.
        std::mt19937_64 rng(n);
        KeySet k;
        if (kind == KeyKind::string) {
                // Names of the shape the system hashes most.
                auto name = [&](const char *prefix, size_t i) {
                        char buf[64];
                        // The index keeps names unique within a set and the prefix keeps the two
                        // sets apart, whatever the random part. The longest, with "absent" and
                        // index 999999, takes 30 characters, well within buf.
                        snprintf(buf, sizeof buf, "%s-%zu-%08llx.service", prefix, i,
                                 static_cast<unsigned long long>(rng() & 0xffffffff));
                        return std::string(buf);
                };
                for (size_t i = 0; i < n; i++) {
                        k.strings.push_back(name("unit", i));
                        k.absent_strings.push_back(name("absent", i));
                }
                // A second loop is needed: while the vectors still grow, their strings may move,
                // and a string that keeps its characters inside its own object would then change
                // its c_str().
                for (size_t i = 0; i < n; i++) {
                        k.present.push_back(k.strings[i].c_str());
                        k.absent.push_back(k.absent_strings[i].c_str());
                }
        } else {
                // Sizing both vectors first fixes the element addresses before they are taken. As
                // the two arrays are separate, an absent address cannot equal a present one.
                k.objects.resize(n);
                k.absent_objects.resize(n);
                for (size_t i = 0; i < n; i++) {
                        k.present.push_back(&k.objects[i]);
                        k.absent.push_back(&k.absent_objects[i]);
                }
        }
        k.shuffled = k.present;
        std::shuffle(k.shuffled.begin(), k.shuffled.end(), rng);
        std::shuffle(k.absent.begin(), k.absent.end(), rng);
        return k;
}

// One interface over the three tables. Values are the keys themselves, so never null.
template <KeyKind K>
class VexmoraTable {
      public:
        VexmoraTable() : h_(hashmap_new(K == KeyKind::string ? &string_hash_ops : &trivial_hash_ops)) {
                if (!h_)
                        abort();
        }
        ~VexmoraTable() { hashmap_free(h_); }
        // h_ has a single owner: a copy would free the same map twice. The tables therefore need a
        // container that builds them in place and does not move them.
        VexmoraTable(const VexmoraTable &) = delete;
        VexmoraTable &operator=(const VexmoraTable &) = delete;

        void insert(const void *k) {
                // Only a positive result counts as an insertion, so a duplicate key or a failure
                // stops the run before it can distort the counts.
                if (hashmap_put(h_, k, const_cast<void *>(k)) <= 0)
                        abort();
        }
        bool contains(const void *k) const { return hashmap_get(h_, k); }
        bool remove(const void *k) { return hashmap_remove(h_, k); }
        // Summing the values forces each entry to be read. The sum may wrap around, which is
        // harmless as it is only a sink for the optimiser.
        uintptr_t walk() const {
                uintptr_t sum = 0;
                for (void *v : hashmap_values(h_))
                        sum += reinterpret_cast<uintptr_t>(v);
                return sum;
        }
        // SipHash-2-4 of the bytes the table's hash function feeds, as a lookup computes it.
        uint64_t hash(const void *k) const {
                static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                // The terminating null byte is hashed too, so "ab" feeds three bytes, and strlen()
                // is part of the measured cost. A pointer key is hashed as its address, without
                // reading what it points to.
                if constexpr (K == KeyKind::string)
                        return siphash24_inline::hash(k, strlen(static_cast<const char *>(k)) + 1, key);
                else
                        return siphash24_inline::hash_word(reinterpret_cast<uintptr_t>(k), key);
        }

      private:
        Hashmap *h_;
};

// The peers hold string keys as string_view, which owns nothing, like the C strings above.
template <KeyKind K>
using PeerKey = std::conditional_t<K == KeyKind::string, std::string_view, const void *>;

// Making a string_view from a C string scans for its end, so the peers also pay for measuring the
// key at each operation.
template <KeyKind K>
PeerKey<K> peer_key(const void *k) {
        if constexpr (K == KeyKind::string)
                return std::string_view(static_cast<const char *>(k));
        else
                return k;
}

template <class Map, KeyKind K>
class PeerTable {
      public:
        void insert(const void *k) {
                // emplace() leaves an existing entry alone and returns false in second; that
                // aborts, as in VexmoraTable::insert().
                if (!m_.emplace(peer_key<K>(k), k).second)
                        abort();
        }
        bool contains(const void *k) const { return m_.find(peer_key<K>(k)) != m_.end(); }
        bool remove(const void *k) { return m_.erase(peer_key<K>(k)); }
        uintptr_t walk() const {
                uintptr_t sum = 0;
                for (const auto &[key, v] : m_)
                        sum += reinterpret_cast<uintptr_t>(v);
                return sum;
        }
        // Uses the hash object the map itself holds, on the same key type its lookups take, so the
        // figure belongs to that map's own hashing.
        uint64_t hash(const void *k) const { return m_.hash_function()(peer_key<K>(k)); }

      private:
        Map m_;
};

// The aliases leave KeyKind as the only parameter, which lets register_table() take the peers and
// VexmoraTable through the same template template parameter.
template <KeyKind K>
using StdTable = PeerTable<std::unordered_map<PeerKey<K>, const void *>, K>;
template <KeyKind K>
using AbslTable = PeerTable<absl::flat_hash_map<PeerKey<K>, const void *>, K>;

// Inserts in order of creation and reserves nothing, so the cost of growing the table is part of
// the insertion times.
template <class Table>
void fill(Table &t, const KeySet &keys) {
        for (const void *k : keys.present)
                t.insert(k);
}

// Creating the tables is part of inserting; destroying them is not timed.
template <class Table>
void bench_insert(benchmark::State &state, const KeySet &keys) {
        size_t n_tables = batch_tables(keys.present.size());
        for (auto _ : state) {
                // A deque constructs each table in place and never relocates it, which
                // VexmoraTable requires. It is declared outside the clocked span, so its
                // destruction at the end of the iteration is left out.
                std::deque<Table> tables;
                auto start = std::chrono::steady_clock::now();
                for (size_t i = 0; i < n_tables; i++)
                        fill(tables.emplace_back(), keys);
                auto end = std::chrono::steady_clock::now();
                state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }
        state.SetItemsProcessed(state.iterations() * n_tables * keys.present.size());
}

template <class Table>
void bench_remove(benchmark::State &state, const KeySet &keys) {
        size_t n_tables = batch_tables(keys.present.size());
        for (auto _ : state) {
                std::deque<Table> tables;
                // Removal empties the tables, so each iteration has to fill new ones before the
                // clock starts.
                for (size_t i = 0; i < n_tables; i++)
                        fill(tables.emplace_back(), keys);
                auto start = std::chrono::steady_clock::now();
                // A removal that finds nothing aborts, since it would be timed as work that was
                // not done.
                for (Table &t : tables)
                        for (const void *k : keys.shuffled)
                                if (!t.remove(k))
                                        abort();
                auto end = std::chrono::steady_clock::now();
                state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }
        state.SetItemsProcessed(state.iterations() * n_tables * keys.present.size());
}

template <class Table>
void bench_lookup(benchmark::State &state, const KeySet &keys, bool hit) {
        // Filled once before the loop; lookups leave the table unchanged, so all iterations probe
        // the same state.
        Table t;
        fill(t, keys);
        const std::vector<const void *> &probes = hit ? keys.shuffled : keys.absent;
        for (auto _ : state) {
                size_t found = 0;
                for (const void *k : probes)
                        found += t.contains(k);
                // Each pass must find all keys or none: with 1,000 keys, 1,000 for hits and 0 for
                // misses. A wrong answer stops the run instead of being timed.
                if (found != (hit ? probes.size() : 0))
                        abort();
                benchmark::DoNotOptimize(found);
        }
        state.SetItemsProcessed(state.iterations() * probes.size());
}

// The hash alone, of the keys a lookup of present keys takes.
template <class Table>
void bench_hash(benchmark::State &state, const KeySet &keys) {
        // The table stays empty, as hashing needs only its hash function and not its entries.
        Table t;
        for (auto _ : state) {
                uint64_t sum = 0;
                for (const void *k : keys.shuffled)
                        sum += t.hash(k);
                benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(state.iterations() * keys.shuffled.size());
}

template <class Table>
void bench_iterate(benchmark::State &state, const KeySet &keys) {
        Table t;
        fill(t, keys);
        for (auto _ : state)
                benchmark::DoNotOptimize(t.walk());
        state.SetItemsProcessed(state.iterations() * keys.present.size());
}

// Operations per iteration of each benchmark, by its name, for the summary.
std::map<std::string, double> ops_per_iteration;

// Rows of the summary: "operation/keys/size" → table name → nanoseconds per operation.
using Summary = std::map<std::string, std::map<std::string, double>>;

// The order here is that of registration and of the summary's rows. A new name also needs a branch
// in register_table(), which treats whatever it does not recognise as a lookup of absent keys.
constexpr const char *OPERATIONS[] = {"insert", "lookup-hit", "lookup-miss", "iterate", "remove", "hash"};
// These must equal the names register_all() passes, because print_row() finds its samples by them.
constexpr const char *TABLES[] = {"vexmora", "std", "absl"};

template <template <KeyKind> class Table, KeyKind K>
void register_table(const char *op, const char *table, const KeySet &keys, size_t n) {
        std::string key_name = K == KeyKind::string ? "string" : "pointer";
        // Gives names such as "insert/string/10/vexmora". The table must come last, as keep()
        // splits there to gather the tables of one row.
        std::string name = std::string(op) + "/" + key_name + "/" + std::to_string(n) + "/" + table;
        // Comparing through a string_view compares the characters; comparing the char pointers
        // would compare addresses.
        std::string_view o = op;
        benchmark::internal::Benchmark *b;
        if (o == "insert")
                b = benchmark::RegisterBenchmark(name.c_str(), bench_insert<Table<K>>, std::cref(keys))
                            ->UseManualTime();
        else if (o == "remove")
                b = benchmark::RegisterBenchmark(name.c_str(), bench_remove<Table<K>>, std::cref(keys))
                            ->UseManualTime();
        else if (o == "iterate")
                b = benchmark::RegisterBenchmark(name.c_str(), bench_iterate<Table<K>>, std::cref(keys));
        else if (o == "hash")
                b = benchmark::RegisterBenchmark(name.c_str(), bench_hash<Table<K>>, std::cref(keys));
        else
                b = benchmark::RegisterBenchmark(name.c_str(), bench_lookup<Table<K>>, std::cref(keys),
                                                 o == "lookup-hit");
        b->Unit(n >= 1000000 ? benchmark::kMillisecond : benchmark::kMicrosecond);
        // Insertion and removal work on a whole batch: for n = 10 that is 10,000 tables of 10, or
        // 100,000 operations, while a lookup iteration counts just 10. The factors must follow the
        // loops in the benchmarks above.
        ops_per_iteration[name] = static_cast<double>(o == "insert" || o == "remove" ? batch_tables(n) * n : n);
}

template <KeyKind K>
void register_all(std::deque<KeySet> &key_sets) {
        for (size_t n : {size_t(10), size_t(1000), size_t(1000000)}) {
                // The benchmarks hold references to the key sets until they run. Appending to a
                // deque leaves earlier elements where they are, whereas a vector could move them.
                const KeySet &keys = key_sets.emplace_back(make_keys(K, n));
                for (const char *op : OPERATIONS) {
                        register_table<VexmoraTable, K>(op, "vexmora", keys, n);
                        register_table<StdTable, K>(op, "std", keys, n);
                        register_table<AbslTable, K>(op, "absl", keys, n);
                }
        }
}

// Shows the runs as usual and keeps the time per operation of each for the summary.
class SummaryReporter : public bench::SummaryReporter {
      protected:
        void keep(const Run &r) override {
                const std::string &name = r.run_name.function_name; // without "/manual_time"
                auto ops = ops_per_iteration.find(name);
                // A run whose name was not registered here has no operation count and is left out
                // of the summary.
                if (ops == ops_per_iteration.end())
                        return;
                // "remove/pointer/1000/std" becomes row "remove/pointer/1000" and table "std".
                size_t slash = name.rfind('/');
                Sample &s = samples_[name.substr(0, slash)][name.substr(slash + 1)];
                // Repeated runs add up, so the summary shows total time over total operations,
                // which weights longer runs more. For manually timed benchmarks this is the time
                // they set themselves.
                s.seconds += r.real_accumulated_time;
                // Seven iterations of inserting with n = 1000 count as 7 × 100,000 = 700,000
                // operations.
                s.ops += ops->second * static_cast<double>(r.iterations);
        }

      public:
        // A ratio above 1 means the peer takes longer than the project's Hashmap.
        void print_summary() const override {
                printf("\n%-28s %12s %12s %12s %12s %12s\n", "ns per operation", "vexmora", "std", "absl",
                       "std/vexmora", "absl/vexmora");
                // Kinds and sizes must be spelt as in the registered names; a combination that
                // does not match is silently skipped by print_row().
                for (const char *op : OPERATIONS)
                        for (const char *kind : {"string", "pointer"})
                                for (const char *n : {"10", "1000", "1000000"})
                                        print_row(std::string(op) + "/" + kind + "/" + n);
        }

      private:
        struct Sample {
                double seconds = 0, ops = 0;
        };
        std::map<std::string, std::map<std::string, Sample>> samples_;

        void print_row(const std::string &row) const {
                // Rows without a run, as when a filter selected only some benchmarks, are omitted
                // altogether.
                auto it = samples_.find(row);
                if (it == samples_.end())
                        return;
                // Zero stands for "no measurement" and is printed as a dash. It also keeps a
                // sample without operations from causing a division by zero.
                auto ns = [&](const char *table) {
                        auto s = it->second.find(table);
                        return s == it->second.end() || s->second.ops == 0 ? 0.0
                                                                           : s->second.seconds * 1e9 / s->second.ops;
                };
                double v = ns("vexmora");
                printf("%-28s", row.c_str());
                for (const char *table : TABLES)
                        ns(table) > 0 ? printf(" %12.2f", ns(table)) : printf(" %12s", "-");
                // A ratio needs both sides: 20 ns for vexmora and 30 ns for std print 1.50, and a
                // missing side prints a dash.
                for (const char *peer : {"std", "absl"})
                        v > 0 && ns(peer) > 0 ? printf(" %12.2f", ns(peer) / v) : printf(" %12s", "-");
                printf("\n");
        }
};

// The instruction counts of the same operations on Hashmap, and of SipHash alone over the same
// keys for comparison: creating a table is part of inserting, as above, and lookups of a million
// keys are sampled.
template <KeyKind K>
void count_instructions() {
        const char *kind = K == KeyKind::string ? "string" : "pointer";
        auto row = [&](const char *op) { return std::string(op) + "/" + kind; };
        const HashOps *ops = K == KeyKind::string ? &string_hash_ops : &trivial_hash_ops;
        for (size_t n : {size_t(10), size_t(1000), size_t(1000000)}) {
                KeySet keys = make_keys(K, n);
                std::string column = std::to_string(n);
                // Passes make up for small tables: n = 10 gives 10,000 passes over 10 probes and n
                // = 1000 gives 100 over 1,000. For a million the quotient is 0 and is raised to
                // one pass, with n_probes capped at 100,000, so each size makes 100,000 lookups.
                size_t n_tables = batch_tables(n), passes = std::max<size_t>(1, 100000 / n);
                size_t n_probes = std::min<size_t>(n, 100000);
                // Both lists are already shuffled, so their first n_probes entries are a random
                // sample and not a run of neighbouring keys.
                std::vector<const void *> hits(keys.shuffled.begin(), keys.shuffled.begin() + n_probes),
                        misses(keys.absent.begin(), keys.absent.begin() + n_probes);

                std::vector<Hashmap *> tables(n_tables);
                callgrind_count::region(row("insert"), column, double(n_tables * n), [&] {
                        for (Hashmap *&h : tables) {
                                h = hashmap_new(ops);
                                for (const void *k : keys.present)
                                        hashmap_put(h, k, const_cast<void *>(k));
                        }
                });
                // There is at least one table, so the first exists. Lookups and iteration use it
                // alone and must come before the removal below, which empties it.
                Hashmap *h = tables[0];
                for (const char *op : {"lookup-hit", "lookup-miss"}) {
                        // The two names share their first seven characters, so index 7 tells them
                        // apart: 'h' in "lookup-hit", 'm' in "lookup-miss".
                        const std::vector<const void *> &probes = op[7] == 'h' ? hits : misses;
                        size_t found = 0;
                        callgrind_count::region(row(op), column, double(passes * n_probes), [&] {
                                for (size_t p = 0; p < passes; p++)
                                        for (const void *k : probes)
                                                found += hashmap_get(h, k) != nullptr;
                        });
                        // This compares the vectors' contents, which differ because present and
                        // absent pointers are distinct. Either 100,000 keys are found or none.
                        if (found != (probes == hits ? passes * n_probes : 0))
                                abort();
                }
                uintptr_t sum = 0;
                callgrind_count::region(row("iterate"), column, double(passes * n), [&] {
                        for (size_t p = 0; p < passes; p++)
                                for (void *v : hashmap_values(h))
                                        sum += reinterpret_cast<uintptr_t>(v);
                });
                benchmark::DoNotOptimize(sum);
                callgrind_count::region(row("remove"), column, double(n_tables * n), [&] {
                        for (Hashmap *t : tables)
                                for (const void *k : keys.shuffled)
                                        hashmap_remove(t, k);
                });
                // Checked and freed outside the counted region, so neither adds to the removal
                // figure. A table with entries left means a removal failed.
                for (Hashmap *t : tables)
                        if (!hashmap_isempty(t))
                                abort();
                        else
                                hashmap_free(t);

                // What SipHash alone costs for each key, as the table feeds it.
                static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                // Lengths are measured beforehand so that strlen() does not count towards the
                // hash. A name like "unit-3-0123abcd.service" has 23 characters and gives 24 with
                // its null byte.
                std::vector<size_t> lengths;
                for (const void *k : hits)
                        lengths.push_back(K == KeyKind::string ? strlen(static_cast<const char *>(k)) + 1 : 8);
                uint64_t hashes = 0;
                callgrind_count::region(row("siphash-only"), column, double(passes * n_probes), [&] {
                        for (size_t p = 0; p < passes; p++)
                                for (size_t i = 0; i < n_probes; i++)
                                        hashes += K == KeyKind::string
                                                          ? siphash24_inline::hash(hits[i], lengths[i], key)
                                                          : siphash24_inline::hash_word(
                                                                    reinterpret_cast<uintptr_t>(hits[i]), key);
                });
                benchmark::DoNotOptimize(hashes);
        }
}

} // namespace

int main(int argc, char **argv) {
        // An empty result means the instruction mode was not asked for and the timed benchmarks
        // follow; otherwise its value is the exit status.
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions per operation", [] {
                            count_instructions<KeyKind::pointer>();
                            count_instructions<KeyKind::string>();
                    }))
                return *status;

        // Must outlive run_with_summary(), since the registered benchmarks refer to these key sets
        // and do not copy them.
        std::deque<KeySet> key_sets;
        register_all<KeyKind::string>(key_sets);
        register_all<KeyKind::pointer>(key_sets);

        SummaryReporter reporter;
        return bench::run_with_summary(argc, argv, reporter);
}
