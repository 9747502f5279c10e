// JSON parsing and formatting of the three standard documents next to nlohmann::json, RapidJSON and
// simdjson (parsing only), in MB/s of the document, with a summary of the ratios after the run; with
// --instructions, the instructions per byte of the document under callgrind instead.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <string>
#include <vector>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "compress.h"
#include "deadline.h"
#include "json-documents.h"
#include "short-mode.h"
#include "vexmora/vx-json.h"

namespace {

// Each name serves three times: as the file stem in document(), as the shape asked of
// JsonDocumentMaker, and as the middle part of a benchmark name, so "twitter" gives
// twitter.json.xz and parse/twitter/vexmora.
const char *const documents[] = {"twitter", "citm_catalog", "canada"};
// Our speed over nlohmann's at least, parsing and formatting each document: five times parsing; half as
// much again formatting, where the format's 37 significant digits per real make canada's text 2.3 times
// the length of the peers' shortest form.
constexpr double PARSE_AIM = 5.0, FORMAT_AIM = 1.5;
// The order is that of the speed columns in the heading of print_summary(). The strings must equal
// the peer names in register_all(), since a row is looked up by them and a name without a match
// prints as "-".
const char *const peers[] = {"vexmora", "nlohmann", "rapidjson", "simdjson"};

// The documents, read once: from $VX_JSON_DATA, else from the shared data directory next to the source
// tree or, where that has none (a clone on its own), made here in the same shapes and sizes.
const std::string &document(const std::string &name) {
        // References into a std::map stay valid when other entries are added, so a benchmark can
        // hold the returned text while further documents are loaded. An empty text is kept as
        // well, so a document that could not be read is not tried again.
        static std::map<std::string, std::string> cache;
        auto it = cache.find(name);
        if (it != cache.end())
                return it->second;

        // The GNU ?: falls back to the built-in directory only when the variable is unset. named
        // is kept apart from dir because it later decides whether a made document may stand in.
        const char *named = getenv("VX_JSON_DATA"), *dir = named ?: VX_JSON_DATA_DIR;
        std::string path = std::string(dir) + "/" + name + ".json.xz";
        std::string packed;
        // A file that cannot be opened leaves packed empty, which skips the decompression below
        // and ends in the same path as a file that does not decompress.
        if (FILE *f = fopen(path.c_str(), "re")) {
                char buf[65536];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                        packed.append(buf, n);
                fclose(f);
        }
        // Starts as null so that the free() below is harmless when decompression was skipped.
        void *out = nullptr;
        size_t size = 0;
        std::string text;
        // The text is copied into the string, so the decompressor's buffer can be released right
        // after.
        if (!packed.empty() && decompress_blob(COMPRESSION_XZ, packed.data(), packed.size(), &out, &size, 0) >= 0)
                text.assign(static_cast<char *>(out), size);
        free(out);
        // A directory named by the user gets no substitute: the text stays empty and load() skips
        // the benchmark, so that figures for a made document are not taken for those of the user's
        // own data.
        if (text.empty() && !named) {
                fprintf(stderr, "%s: cannot be read, measuring a document of its shape made here\n", path.c_str());
                text = bench::JsonDocumentMaker().make(name);
        }
        return cache[name] = text;
}

// Called ahead of the timing loop. On false the run is already marked as skipped, and the caller
// has to return without entering the loop or setting a byte count.
bool load(benchmark::State &state, const std::string &text) {
        if (text.empty()) {
                state.SkipWithError("document not found in $VX_JSON_DATA");
                return false;
        }
        return true;
}

void parse_vexmora(benchmark::State &state, const std::string &name) {
        const std::string &text = document(name);
        if (!load(state, text))
                return;
        for (auto _ : state) {
                vx_json_variant *v = nullptr;
                // Returning here leaves out SetBytesProcessed(), so the run carries no
                // bytes_per_second counter, keep() stores nothing for it, and the summary shows
                // "-" and counts the aim as missed.
                if (vx_json_parse(text.c_str(), 0, &v, nullptr, nullptr) < 0) {
                        state.SkipWithError("parse failed");
                        return;
                }
                // Released inside the loop, so the time covers building and tearing down the tree.
                // The nlohmann and RapidJSON values are likewise destroyed at the end of each
                // pass.
                vx_json_variant_unref(v);
        }
        // The rate counts the bytes of the document times the passes: 100 passes over 2,000,000
        // bytes in one second are 200 MB/s.
        state.SetBytesProcessed(state.iterations() * text.size());
}

void parse_nlohmann(benchmark::State &state, const std::string &name) {
        const std::string &text = document(name);
        if (!load(state, text))
                return;
        for (auto _ : state) {
                // The false turns exceptions off: malformed text would give a discarded value
                // instead of throwing out of the benchmark.
                nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
                benchmark::DoNotOptimize(j);
        }
        state.SetBytesProcessed(state.iterations() * text.size());
}

void parse_rapidjson(benchmark::State &state, const std::string &name) {
        const std::string &text = document(name);
        if (!load(state, text))
                return;
        for (auto _ : state) {
                // Full precision: every number correctly rounded, as ours are.
                rapidjson::Document d;
                // This form of Parse leaves its input unchanged, unlike the in-situ one, so the
                // cached text can be parsed again in the next pass and by the other peers.
                d.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str());
                benchmark::DoNotOptimize(d.HasParseError());
        }
        state.SetBytesProcessed(state.iterations() * text.size());
}

void parse_simdjson(benchmark::State &state, const std::string &name) {
        const std::string &text = document(name);
        if (!load(state, text))
                return;
        // simdjson may read past the end of its input and needs padding there. The padded copy is
        // made once, before the loop, so its cost is not timed.
        simdjson::padded_string padded(text);
        // Shared by all passes, as simdjson is meant to be used: it keeps its buffers, so later
        // passes do not allocate them again. An element points into the parser and holds until the
        // next parse.
        simdjson::dom::parser parser;
        for (auto _ : state) {
                simdjson::dom::element e;
                benchmark::DoNotOptimize(parser.parse(padded).get(e));
        }
        state.SetBytesProcessed(state.iterations() * text.size());
}

void format_vexmora(benchmark::State &state, const std::string &name) {
        const std::string &text = document(name);
        if (!load(state, text))
                return;
        // The tree is built once before the loop and released after it, so that only formatting
        // and freeing the text are timed.
        vx_json_variant *v = nullptr;
        if (vx_json_parse(text.c_str(), 0, &v, nullptr, nullptr) < 0) {
                state.SkipWithError("parse failed");
                return;
        }
        for (auto _ : state) {
                char *s = nullptr;
                benchmark::DoNotOptimize(vx_json_variant_format(v, 0, &s));
                free(s);
        }
        vx_json_variant_unref(v);
        // Formatting is also credited with the size of the document read, not of the text written.
        // A peer that writes longer text for the same values therefore gains no speed by it.
        state.SetBytesProcessed(state.iterations() * text.size());
}

void format_nlohmann(benchmark::State &state, const std::string &name) {
        const std::string &text = document(name);
        if (!load(state, text))
                return;
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        for (auto _ : state) {
                // dump() without an indent writes compact text, as RapidJSON's plain Writer does,
                // so neither spends time on layout.
                std::string s = j.dump();
                benchmark::DoNotOptimize(s);
        }
        state.SetBytesProcessed(state.iterations() * text.size());
}

void format_rapidjson(benchmark::State &state, const std::string &name) {
        const std::string &text = document(name);
        if (!load(state, text))
                return;
        rapidjson::Document d;
        d.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str());
        for (auto _ : state) {
                // A new buffer in each pass makes its growth part of the time, matching the new
                // string that the other formatters produce per pass.
                rapidjson::StringBuffer b;
                rapidjson::Writer<rapidjson::StringBuffer> w(b);
                d.Accept(w);
                benchmark::DoNotOptimize(b.GetString());
        }
        state.SetBytesProcessed(state.iterations() * text.size());
}

// MB/s per operation, document and peer, printed side by side with the ratios ours ÷ peer.
class JsonSummary : public bench::SummaryReporter {
      public:
        // The base class makes this const, so the verdict goes into a mutable member. aims_met()
        // reads false until this has run.
        void print_summary() const override {
                printf("\n%-24s %10s %10s %10s %10s %9s %9s %9s\n", "MB/s", "vexmora", "nlohmann", "rapidjson",
                       "simdjson", "/nlohmann", "/rapidjsn", "/simdjson");
                for (const char *op : {"parse", "format"})
                        for (const char *doc : documents) {
                                std::string row = std::string(op) + "/" + doc;
                                double ours = get(row, "vexmora");
                                printf("%-24s", row.c_str());
                                for (const char *p : peers) {
                                        double x = get(row, p);
                                        x > 0 ? printf(" %10.1f", x) : printf(" %10s", "-");
                                }
                                // The ratio is ours over the peer's: 400 MB/s against 80 prints
                                // 5.00. simdjson has no formatting benchmark, so its column shows
                                // "-" in the format rows.
                                for (const char *p : {"nlohmann", "rapidjson", "simdjson"}) {
                                        double x = get(row, p);
                                        x > 0 && ours > 0 ? printf(" %9.2f", ours / x) : printf(" %9s", "-");
                                }
                                printf("\n");
                        }
                // Starts true because each document's result is combined with it by "and": one
                // miss among the six pairs of operation and document fails the whole run.
                aims_met_ = true;
                for (const char *op : {"parse", "format"}) {
                        double aim = std::string(op) == "parse" ? PARSE_AIM : FORMAT_AIM;
                        printf("aim: %s at least %.1f times nlohmann's speed on each document:", op, aim);
                        for (const char *doc : documents) {
                                std::string row = std::string(op) + "/" + doc;
                                double ours = get(row, "vexmora"), theirs = get(row, "nlohmann");
                                // Only nlohmann's speed is judged. A missing figure reads as 0 and
                                // counts as missed, so a run that filters out some benchmarks does
                                // not meet the aims. Formatting at 300 MB/s against 200 gives 1.5
                                // and is met.
                                bool met = ours > 0 && theirs > 0 && ours / theirs >= aim;
                                printf(" %s %s", doc, met ? "met" : "missed");
                                aims_met_ = aims_met_ && met;
                        }
                        printf("\n");
                }
        }

        bool aims_met() const { return aims_met_; }

      protected:
        // The full benchmark name is the key, so it has to stay exactly operation/document/peer.
        // Settings such as Iterations() append a suffix to the name, and get() would then find
        // nothing. A later run of the same name replaces the earlier figure.
        void keep(const Run &r) override {
                auto it = r.counters.find("bytes_per_second");
                if (it != r.counters.end())
                        mbps_[r.benchmark_name()] = it->second.value / 1e6;
        }

      private:
        // 0 stands for "no figure", which the callers test before they divide.
        double get(const std::string &row, const char *peer) const {
                auto it = mbps_.find(row + "/" + peer);
                return it == mbps_.end() ? 0 : it->second;
        }
        std::map<std::string, double> mbps_;
        mutable bool aims_met_ = false;
};

// Registered at run time because each function is paired with each document: seven functions and
// three documents make 21 benchmarks.
void register_all() {
        using Fn = void (*)(benchmark::State &, const std::string &);
        struct {
                const char *op, *peer;
                Fn fn;
        } table[] = {
                {"parse", "vexmora", parse_vexmora},       {"parse", "nlohmann", parse_nlohmann},
                {"parse", "rapidjson", parse_rapidjson},   {"parse", "simdjson", parse_simdjson},
                {"format", "vexmora", format_vexmora},     {"format", "nlohmann", format_nlohmann},
                {"format", "rapidjson", format_rapidjson},
        };
        // The name and the document string are copied into the registration, so neither the
        // temporaries nor the local table need to outlive this function.
        for (const char *doc : documents)
                for (auto &t : table)
                        benchmark::RegisterBenchmark((std::string(t.op) + "/" + doc + "/" + t.peer).c_str(), t.fn,
                                                     std::string(doc))
                                ->Unit(benchmark::kMillisecond);
}

// One parse and one format of each document per peer, counted under callgrind.
void count_instructions() {
        for (const char *doc : documents) {
                const std::string &text = document(doc);
                if (text.empty()) {
                        fprintf(stderr, "%s: document not found (set VX_JSON_DATA)\n", doc);
                        continue;
                }
                // The size is the divisor handed to each region, which makes the counts comparable
                // between documents of different length.
                double n = text.size();
                std::string parse = std::string("parse/") + doc, format = std::string("format/") + doc;

                // Each parse includes releasing what it built, as the peers' do.
                callgrind_count::region(parse, "vexmora", n, [&] {
                        vx_json_variant *v = nullptr;
                        // There is no benchmark state here to carry an error, so a failed parse
                        // ends the process.
                        if (vx_json_parse(text.c_str(), 0, &v, nullptr, nullptr) < 0)
                                abort();
                        vx_json_variant_unref(v);
                });
                callgrind_count::region(parse, "nlohmann", n, [&] {
                        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
                        benchmark::DoNotOptimize(j);
                });
                callgrind_count::region(parse, "rapidjson", n, [&] {
                        rapidjson::Document d;
                        d.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str());
                        benchmark::DoNotOptimize(d.HasParseError());
                });
                // Set up outside the region, so the padded copy is not counted. The parser is new
                // for each document, so unlike in the timed loop its first allocation of buffers
                // falls inside the counted parse.
                simdjson::padded_string padded(text);
                simdjson::dom::parser parser;
                callgrind_count::region(parse, "simdjson", n, [&] {
                        simdjson::dom::element e;
                        benchmark::DoNotOptimize(parser.parse(padded).get(e));
                });

                // The trees for formatting are built between the regions, which keeps parsing out
                // of the formatting counts.
                vx_json_variant *v = nullptr;
                if (vx_json_parse(text.c_str(), 0, &v, nullptr, nullptr) < 0)
                        abort();
                callgrind_count::region(format, "vexmora", n, [&] {
                        char *s = nullptr;
                        benchmark::DoNotOptimize(vx_json_variant_format(v, 0, &s));
                        free(s);
                });
                nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
                callgrind_count::region(format, "nlohmann", n, [&] {
                        std::string s = j.dump();
                        benchmark::DoNotOptimize(s);
                });
                rapidjson::Document d;
                d.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str());
                callgrind_count::region(format, "rapidjson", n, [&] {
                        rapidjson::StringBuffer b;
                        rapidjson::Writer<rapidjson::StringBuffer> w(b);
                        d.Accept(w);
                        benchmark::DoNotOptimize(b.GetString());
                });
                vx_json_variant_unref(v);
        }
}

} // namespace

int main(int argc, char **argv) {
        // A value means the instruction mode was asked for and has been dealt with; its status
        // ends the program before any timed benchmark is registered.
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions per byte", count_instructions))
                return *status;
        bench::set_deadline(900);
        register_all();
        JsonSummary reporter;
        // A run that did not succeed returns its own status, before the aims are looked at.
        if (int r = bench::run_with_summary(argc, argv, reporter); r != EXIT_SUCCESS)
                return r;
        return bench::judged(reporter.aims_met());
}
