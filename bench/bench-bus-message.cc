// D-Bus marshalling: building and parsing a method call of 60 mixed arguments, against libdbus.
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "bench-summary.h"
#include "bus-message.h"
#include "vx-bus-private.h"

namespace {

// Two builders make the same message, one per library, and two pairs of loops time the ways out
// and in. The marshal loops call their builder on each pass and take the bytes out. The parse
// loops both begin with one blob from the vexmora builder, so the two parsers see identical bytes.
// The checked library calls abort on failure, which keeps a broken run from yielding figures. The
// reporter splits the benchmark names at the slash and prints a row per kind of work with the
// ratio of the two libraries.
constexpr int kGroups = 10; // of six arguments each: s, u, b, x, o, d

// Both tables are indexed by group number. Raising kGroups without adding entries would still
// compile and leave null pointers at their ends.
const char *const kStrings[kGroups] = {"alpha",   "bravo", "charlie", "delta", "echo",
                                       "foxtrot", "golf",  "hotel",   "india", "juliett"};
const char *const kPaths[kGroups] = {"/org/example/a", "/org/example/b", "/org/example/c", "/org/example/d",
                                     "/org/example/e", "/org/example/f", "/org/example/g", "/org/example/h",
                                     "/org/example/i", "/org/example/j"};

// Created on the first call and kept for the rest of the process; the vexmora messages built and
// parsed here share it.
vx_bus *bench_bus() {
        static vx_bus *bus = [] {
                vx_bus *b;
                if (vx_bus_new(&b) < 0)
                        abort();
                // Set by hand, because nothing here starts the bus or connects it to a peer.
                b->state = BUS_RUNNING;
                return b;
        }();
        return bus;
}

// Returns a sealed message whose reference the caller has to drop. Its content must stay equal to
// that of build_libdbus(), or the marshal figures no longer compare like with like.
vx_bus_message *build_vexmora() {
        vx_bus_message *m;
        if (vx_bus_message_new_method_call(bench_bus(), &m, "org.example.Service", "/org/example/Object",
                                           "org.example.Interface", "Method") < 0)
                abort();
        for (int i = 0; i < kGroups; i++) {
                // Group 3, for example, appends "delta", 3, 1, -3000009, "/org/example/d" and 1.5.
                uint32_t u = i;
                int b = i & 1;
                int64_t x = -i * 1000003LL;
                double d = i * 0.5;
                if (vx_bus_message_append_basic(m, 's', kStrings[i]) < 0 ||
                    vx_bus_message_append_basic(m, 'u', &u) < 0 || vx_bus_message_append_basic(m, 'b', &b) < 0 ||
                    vx_bus_message_append_basic(m, 'x', &x) < 0 || vx_bus_message_append_basic(m, 'o', kPaths[i]) < 0 ||
                    vx_bus_message_append_basic(m, 'd', &d) < 0)
                        abort();
        }
        // Comes after the last append and before the callers take the blob. The 1 is the
        // counterpart of the serial set in build_libdbus().
        if (vx_bus_message_seal(m, 1, 0) < 0)
                abort();
        return m;
}

// The libdbus twin of build_vexmora(), with the same header fields and the same values in the same
// order. The caller owns the reference.
DBusMessage *build_libdbus() {
        DBusMessage *m = dbus_message_new_method_call("org.example.Service", "/org/example/Object",
                                                      "org.example.Interface", "Method");
        DBusMessageIter it;
        dbus_message_iter_init_append(m, &it);
        for (int i = 0; i < kGroups; i++) {
                dbus_uint32_t u = i;
                dbus_bool_t b = i & 1;
                dbus_int64_t x = -i * 1000003LL;
                double d = i * 0.5;
                // libdbus wants the address of the value for strings too, hence these two
                // variables. Given kStrings[i] itself it would take the characters for a pointer.
                const char *s = kStrings[i], *o = kPaths[i];
                if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s) ||
                    !dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &u) ||
                    !dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &b) ||
                    !dbus_message_iter_append_basic(&it, DBUS_TYPE_INT64, &x) ||
                    !dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &o) ||
                    !dbus_message_iter_append_basic(&it, DBUS_TYPE_DOUBLE, &d))
                        abort();
        }
        // D-Bus forbids a serial of zero, and no connection sends this message and assigns one, so
        // it is set here.
        dbus_message_set_serial(m, 1);
        return m;
}

// Both sides end with the bytes of the message in one buffer.
void BM_marshal_vexmora(benchmark::State &state) {
        // Building lies inside the timed loop, so the figure covers appending, sealing, copying
        // out and releasing.
        for (auto _ : state) {
                vx_bus_message *m = build_vexmora();
                void *blob;
                size_t size;
                if (bus_message_get_blob(m, &blob, &size) < 0)
                        abort();
                // Makes the result count as used, so that the compiler cannot drop work whose
                // outcome nobody reads.
                benchmark::DoNotOptimize(blob);
                free(blob);
                vx_bus_message_unref(m);
        }
}

void BM_marshal_libdbus(benchmark::State &state) {
        for (auto _ : state) {
                DBusMessage *m = build_libdbus();
                char *blob;
                int size;
                if (!dbus_message_marshal(m, &blob, &size))
                        abort();
                benchmark::DoNotOptimize(blob);
                // Memory from dbus_message_marshal() has to go back through dbus_free(), where the
                // vexmora blob takes plain free().
                dbus_free(blob);
                dbus_message_unref(m);
        }
}

std::string vexmora_blob() {
        vx_bus_message *m = build_vexmora();
        void *blob;
        size_t size;
        if (bus_message_get_blob(m, &blob, &size) < 0)
                abort();
        // The size is passed because marshalled messages contain zero bytes; a string made from
        // the pointer alone would end at the first one.
        std::string s(static_cast<char *>(blob), size);
        free(blob);
        vx_bus_message_unref(m);
        return s;
}

// Both sides take the received bytes, check the header and read every argument.
void BM_parse_vexmora(benchmark::State &state) {
        const std::string blob = vexmora_blob();
        for (auto _ : state) {
                // The buffer is handed to the message and not freed here, so each pass needs a new
                // one. The allocation and the copy therefore belong to the timed work, as does the
                // copy libdbus makes for itself.
                void *buffer = malloc(blob.size());
                memcpy(buffer, blob.data(), blob.size());
                vx_bus_message *m;
                if (bus_message_from_malloc(bench_bus(), buffer, blob.size(), nullptr, 0, nullptr, &m) < 0)
                        abort();
                uint64_t sum = 0;
                for (int i = 0; i < kGroups; i++) {
                        const char *s, *o;
                        uint32_t u;
                        int b;
                        int64_t x;
                        double d;
                        // One call reads a whole group in the order the builder appended it.
                        if (vx_bus_message_read(m, "subxod", &s, &u, &b, &x, &o, &d) != 1)
                                abort();
                        // Uses all six values; o[1] is the first character after the leading
                        // slash. Group 1 adds 1 + 1 - 1000003 + 98 + 111 + 0 = -999792, which
                        // wraps in the unsigned sum. That does no harm, as the total is never
                        // compared.
                        sum += u + b + x + s[0] + o[1] + static_cast<int>(d);
                }
                benchmark::DoNotOptimize(sum);
                vx_bus_message_unref(m);
        }
}

void BM_parse_libdbus(benchmark::State &state) {
        // Made before the loop, so that no marshalling time enters the parse figure.
        const std::string blob = vexmora_blob();
        for (auto _ : state) {
                DBusError error;
                dbus_error_init(&error);
                DBusMessage *m = dbus_message_demarshal(blob.data(), blob.size(), &error);
                if (!m)
                        abort();
                DBusMessageIter it;
                dbus_message_iter_init(m, &it);
                uint64_t sum = 0;
                for (int i = 0; i < kGroups; i++) {
                        const char *s, *o;
                        dbus_uint32_t u;
                        dbus_bool_t b;
                        dbus_int64_t x;
                        double d;
                        // libdbus returns a pointer into the message for strings, so the message
                        // must stay referenced until the sum is done. The types of the variables
                        // must follow the order of the builder.
                        dbus_message_iter_get_basic(&it, &s);
                        dbus_message_iter_next(&it);
                        dbus_message_iter_get_basic(&it, &u);
                        dbus_message_iter_next(&it);
                        dbus_message_iter_get_basic(&it, &b);
                        dbus_message_iter_next(&it);
                        dbus_message_iter_get_basic(&it, &x);
                        dbus_message_iter_next(&it);
                        dbus_message_iter_get_basic(&it, &o);
                        dbus_message_iter_next(&it);
                        dbus_message_iter_get_basic(&it, &d);
                        // After the tenth group this steps past the sixtieth argument and returns
                        // false, which needs no check because the loop ends there.
                        dbus_message_iter_next(&it);
                        sum += u + b + x + s[0] + o[1] + static_cast<int>(d);
                }
                benchmark::DoNotOptimize(sum);
                dbus_message_unref(m);
        }
}

// The part before the slash becomes the row and the part after it the column. print_summary()
// looks the columns up by the exact names "vexmora" and "libdbus".
BENCHMARK(BM_marshal_vexmora)->Name("marshal/vexmora");
BENCHMARK(BM_marshal_libdbus)->Name("marshal/libdbus");
BENCHMARK(BM_parse_vexmora)->Name("parse/vexmora");
BENCHMARK(BM_parse_libdbus)->Name("parse/libdbus");

class SummaryReporter : public bench::SummaryReporter {
      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name();
                size_t slash = name.find('/');
                // The adjusted time is in the unit of the run, so dividing by the multiplier gives
                // seconds and 1e9 makes them nanoseconds: 0.25 ms is 0.25 * 1e9 / 1e3 = 250000 ns.
                // A later run of the same name replaces the earlier figure.
                ns_[name.substr(0, slash)][name.substr(slash + 1)] =
                        r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }

      public:
        // A ratio above 1 means libdbus takes longer than vexmora.
        void print_summary() const override {
                printf("\n%-26s %12s %12s %15s\n", "ns per 60-argument call", "vexmora", "libdbus", "libdbus/vexmora");
                for (const auto &[work, by_library] : ns_) {
                        // A library without a run, for instance one filtered out on the command
                        // line, counts as 0.0, and the ratio is then printed as 0.00.
                        auto ns = [&](const char *library) {
                                auto it = by_library.find(library);
                                return it == by_library.end() ? 0.0 : it->second;
                        };
                        double v = ns("vexmora");
                        printf("%-26s %12.1f %12.1f %15.2f\n", work.c_str(), v, ns("libdbus"),
                               v > 0 ? ns("libdbus") / v : 0.0);
                }
        }

      private:
        // Kind of work, then library, to nanoseconds per message.
        std::map<std::string, std::map<std::string, double>> ns_;
};

} // namespace

int main(int argc, char **argv) {
        SummaryReporter reporter;
        return bench::run_with_summary(argc, argv, reporter);
}
