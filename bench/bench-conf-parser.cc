// Reading 1,000 unit files (--units=N: N) with their drop-ins from a temporary tree: the whole road of a unit (drop-ins
// listed, main file and drop-ins opened and parsed through a perfect-hash table), and the parsing alone
// next to inih parsing the same files into the same settings, with a summary per unit file in processor
// time.
#include <benchmark/benchmark.h>

#include <ini.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "bench-summary.h"
#include "conf-files.h"
#include "conf-parser.h"
#include "deadline.h"
#include "short-mode.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Writes a tree of small unit files once and times three ways of turning them into Settings
// records: the full vexmora load with its directory lookups, the vexmora parser on a ready list of
// files, and inih on the same list. All three fill the same struct and pass the same check, which
// fails the run if the drop-ins did not take effect. The tree is built on first use and the
// reporter divides by this count, so the count must be final before any benchmark runs. The exit
// status depends on the load figure alone, not on the comparison with inih.
int n_units = 1000;
// Processor time of the whole road of one unit file, drop-ins included.
constexpr double LOAD_US_MAX = 50;

// The fields are null or own a malloc'd string. There is no constructor, so records must be made
// with empty braces: otherwise the setters and the destructor would free garbage pointers. A new
// field also has to go into the destructor's list, or it leaks.
struct Settings {
        char *description, *documentation, *after, *wants, *condition;
        char *type, *exec_start, *exec_reload, *restart, *restart_sec, *user, *environment, *limit_nofile;
        char *wanted_by, *alias;

        ~Settings() {
                for (char *p : {description, documentation, after, wants, condition, type, exec_start, exec_reload,
                                restart, restart_sec, user, environment, limit_nofile, wanted_by, alias})
                        free(p);
        }
};

// The data pointer is the address of one field of Settings. The old string is freed and replaced,
// so the last assignment read wins, and this is how drop-ins override the main file. Any failure
// is reported as -ENOMEM.
int parse_string(const char *, const char *, unsigned, const char *, unsigned, const char *, int, const char *rvalue,
                 void *data, void *) {
        return free_and_strdup(static_cast<char **>(data), rvalue) < 0 ? -ENOMEM : 1;
}

// Ties a "Section.Key" name to the offset of its field, so the pointer given to the parser as user
// data must point to a Settings. The 0 is a parameter that parse_string() ignores.
#define ITEM(key, field)                                                                                               \
        { key, parse_string, 0, offsetof(Settings, field) }
// Has to be constexpr because it serves as a template argument in table(). It covers the keys that
// Tree writes; a key added here also belongs in peer_field(), or the two parsers no longer do the
// same work.
constexpr ConfigPerfItem items[] = {
        ITEM("Unit.Description", description),
        ITEM("Unit.Documentation", documentation),
        ITEM("Unit.After", after),
        ITEM("Unit.Wants", wants),
        ITEM("Unit.ConditionPathExists", condition),
        ITEM("Service.Type", type),
        ITEM("Service.ExecStart", exec_start),
        ITEM("Service.ExecReload", exec_reload),
        ITEM("Service.Restart", restart),
        ITEM("Service.RestartSec", restart_sec),
        ITEM("Service.User", user),
        ITEM("Service.Environment", environment),
        ITEM("Service.LimitNOFILE", limit_nofile),
        ITEM("Install.WantedBy", wanted_by),
        ITEM("Install.Alias", alias),
};
#undef ITEM

// Wraps the lookup function made for the items as the opaque table pointer that goes with
// config_item_perf_lookup(); the callers pass the two together.
const void *table() {
        return config_perf_table(config_perf_item_find<items>);
}

// A list of strings in one array, ended by an empty string. The explicit final \0 closes
// "Install", and the terminator the compiler adds forms the empty string.
constexpr char unit_sections[] = "Unit\0Service\0Install\0";

void write(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "we");
        // The result of fclose() counts as well, since buffered text may reach the file only then
        // and a full disk would show up there.
        if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0)
                abort();
}

// etc/, run/ and lib/ with n_units units in lib/, each with a drop-in in etc/ that hides one of two in lib/.
class Tree {
      public:
        Tree() {
                // An array and not a pointer to a literal, because mkdtemp() writes the final name
                // into it.
                char t[] = "/tmp/bench-conf-parser-XXXXXX";
                if (!mkdtemp(t))
                        abort();
                root_ = t;
                // The order is the priority, highest first. Indices 0, 1 and 2 stand for etc, run
                // and lib in the rest of the code, so it must not change.
                for (const char *d : {"/etc", "/run", "/lib"})
                        dirs_.push_back(root_ + d);
                for (const auto &d : dirs_)
                        std::filesystem::create_directory(d);

                for (int i = 0; i < n_units; i++) {
                        std::string name = "unit-" + std::to_string(i) + ".service", n = std::to_string(i);
                        names_.push_back(name);
                        // For i = 7 this is unit-7.service with the description "Test unit 7",
                        // After=network.target a7.service and Restart=on-failure.
                        write(dirs_[2] + "/" + name,
                              "# A unit of the benchmark\n[Unit]\nDescription=Test unit " + n +
                                      "\nDocumentation=man:test(8)\nAfter=network.target a" + n +
                                      ".service\nWants=b.service\nConditionPathExists=/etc/x\n\n[Service]\n"
                                      "Type=notify\nExecStart=/usr/bin/daemon --flag=" +
                                      n +
                                      " --other\nExecReload=/bin/kill -HUP $MAINPID\nRestart=on-failure\n"
                                      "RestartSec=5\nUser=nobody\nEnvironment=A=1 B=2\nLimitNOFILE=1024\n\n"
                                      "[Install]\nWantedBy=multi-user.target\nAlias=alias" +
                                      n + ".service\n");
                        std::filesystem::create_directory(dirs_[0] + "/" + name + ".d");
                        std::filesystem::create_directory(dirs_[2] + "/" + name + ".d");
                        // Has the same file name as the drop-in in lib/ and hides it by its higher
                        // priority. It replaces on-failure with always and the environment with
                        // C=3.
                        write(dirs_[0] + "/" + name + ".d/10-override.conf",
                              "[Service]\nRestart=always\nEnvironment=C=3\n");
                        // Must never take effect: if it were read last, Restart would end up as
                        // "no" and check() would fail the run.
                        write(dirs_[2] + "/" + name + ".d/10-override.conf", "[Service]\nRestart=no\n");
                        // No file in etc/ shares this name, so it applies and changes the
                        // description to "Overridden 7" for unit 7.
                        write(dirs_[2] + "/" + name + ".d/20-extra.conf", "[Unit]\nDescription=Overridden " + n + "\n");
                }
        }
        // Runs when the static object in tree() is destroyed at normal exit.
        ~Tree() { std::filesystem::remove_all(root_); }

        const std::vector<std::string> &dirs() const { return dirs_; }
        const std::vector<std::string> &names() const { return names_; }

        // Each unit's main file and the drop-ins that count, in the order they are read.
        std::vector<std::vector<std::string>> files() const {
                std::vector<std::vector<std::string>> all;
                // States the outcome of the drop-in lookup by hand: three paths per unit, without
                // the hidden 10-override.conf of lib/. It has to change together with the
                // constructor.
                for (const auto &name : names_)
                        all.push_back({dirs_[2] + "/" + name, dirs_[0] + "/" + name + ".d/10-override.conf",
                                       dirs_[2] + "/" + name + ".d/20-extra.conf"});
                return all;
        }

      private:
        std::string root_;
        std::vector<std::string> dirs_, names_;
};

// The first call writes the files, using the value n_units has at that moment. The benchmarks make
// that call before their timed loops.
const Tree &tree() {
        static Tree t;
        return t;
}

void check(benchmark::State &state, const Settings &s) {
        // The description can only come from 20-extra.conf in lib/ and "always" only from the
        // override in etc/, so the two tests cover both drop-in directories. The null tests come
        // first because the string comparisons need real strings.
        if (!s.description || !startswith(s.description, "Overridden") || !s.restart || !streq(s.restart, "always"))
                state.SkipWithError("the drop-ins were not applied");
}

// The road of a unit: drop-ins listed over the directories, the first main file and the drop-ins parsed.
void BM_VexmoraLoadUnits(benchmark::State &state) {
        const Tree &t = tree();
        // The candidate paths are put together before the timed loop.
        std::vector<std::vector<std::string>> mains;
        for (const auto &name : t.names())
                mains.push_back({t.dirs()[0] + "/" + name, t.dirs()[1] + "/" + name, t.dirs()[2] + "/" + name});
        // These pointers borrow from the strings of the tree, which outlives the benchmark. The
        // parser takes a plain array, hence the null at the end.
        std::vector<const char *> dirs;
        for (const auto &d : t.dirs())
                dirs.push_back(d.c_str());
        dirs.push_back(nullptr);

        for (auto _ : state)
                for (size_t i = 0; i < t.names().size(); i++) {
                        // Only the path in lib/ exists. The misses in etc/ and run/ are part of
                        // what a load costs and are meant to be timed.
                        const char *candidates[] = {mains[i][0].c_str(), mains[i][1].c_str(), mains[i][2].c_str(),
                                                    nullptr};
                        std::string dropin_dirname = t.names()[i] + ".d";
                        // A new record per unit, so no value carries over to the next; freeing its
                        // strings is timed too.
                        Settings s{};
                        if (config_parse_many(candidates, dirs.data(), dropin_dirname.c_str(), nullptr, unit_sections,
                                              config_item_perf_lookup, table(), {}, &s, nullptr, nullptr) < 0)
                                state.SkipWithError("config_parse_many() failed");
                        check(state, s);
                }
        // One iteration handles the whole tree, so the items are units: 5 iterations over 1,000
        // units count as 5,000.
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.names().size()));
}
// Has no inih counterpart, so its summary row shows dashes in place of a comparison.
BENCHMARK(BM_VexmoraLoadUnits)->Name("load/vexmora")->Unit(benchmark::kMillisecond);

void BM_VexmoraParseUnits(benchmark::State &state) {
        // The paths are listed outside the timed loop, which leaves opening, reading and parsing
        // to be measured.
        auto files = tree().files();
        for (auto _ : state)
                for (const auto &unit : files) {
                        // One record receives all three files of the unit, in order, so the later
                        // drop-ins overwrite what the main file set.
                        Settings s{};
                        for (const auto &f : unit)
                                if (config_parse(nullptr, f.c_str(), nullptr, unit_sections, config_item_perf_lookup,
                                                 table(), {}, &s, nullptr) != 1)
                                        state.SkipWithError("config_parse() failed");
                        check(state, s);
                }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
BENCHMARK(BM_VexmoraParseUnits)->Name("parse/vexmora")->Unit(benchmark::kMillisecond);

// inih hands every assignment to a handler; this one is what its users write: the section picked by a
// switch on its first letter, then the key compared in place, and the value copied as ours is.
char **peer_field(Settings *s, const char *section, const char *name) {
        // Compares the whole key, so "Restart" does not match "RestartSec".
        auto is = [name](const char *key) { return strcmp(name, key) == 0; };
        // The first letter only narrows the choice; the strcmp() in each case still turns away
        // another section that starts alike. Assignments ahead of any section arrive from inih
        // with an empty name and end in the default case.
        switch (section[0]) {
        case 'U':
                if (strcmp(section, "Unit") != 0)
                        return nullptr;
                return is("Description")           ? &s->description
                       : is("Documentation")       ? &s->documentation
                       : is("After")               ? &s->after
                       : is("Wants")               ? &s->wants
                       : is("ConditionPathExists") ? &s->condition
                                                   : nullptr;
        case 'S':
                if (strcmp(section, "Service") != 0)
                        return nullptr;
                // The comparisons run in this order, so Type is found at the first and LimitNOFILE
                // at the eighth.
                return is("Type")          ? &s->type
                       : is("ExecStart")   ? &s->exec_start
                       : is("ExecReload")  ? &s->exec_reload
                       : is("Restart")     ? &s->restart
                       : is("RestartSec")  ? &s->restart_sec
                       : is("User")        ? &s->user
                       : is("Environment") ? &s->environment
                       : is("LimitNOFILE") ? &s->limit_nofile
                                           : nullptr;
        case 'I':
                if (strcmp(section, "Install") != 0)
                        return nullptr;
                return is("WantedBy") ? &s->wanted_by : is("Alias") ? &s->alias : nullptr;
        default:
                return nullptr;
        }
}

// inih takes a nonzero result as success, unlike parse_string() with its negative errors. A key
// without a field is skipped as a success, and only a failed copy returns 0.
int peer_handler(void *user, const char *section, const char *name, const char *value) {
        char **field = peer_field(static_cast<Settings *>(user), section, name);
        return !field || free_and_strdup(field, value) >= 0;
}

void BM_InihParseUnits(benchmark::State &state) {
        // The same list as for the vexmora parser, so both open the same files in the same order.
        auto files = tree().files();
        for (auto _ : state)
                for (const auto &unit : files) {
                        // Filled by three ini_parse() calls. A result of 0 means success; inih
                        // returns a line number for a parse error and a negative value if the file
                        // cannot be read.
                        Settings s{};
                        for (const auto &f : unit)
                                if (ini_parse(f.c_str(), peer_handler, &s) != 0)
                                        state.SkipWithError("ini_parse() failed");
                        check(state, s);
                }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
// Shares the prefix "parse" with the vexmora run, which puts both figures in one row of the
// summary.
BENCHMARK(BM_InihParseUnits)->Name("parse/inih")->Unit(benchmark::kMillisecond);

// Shows the runs as usual, then the time per unit file (with its drop-ins) of each.
class SummaryReporter : public bench::SummaryReporter {
      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name();
                size_t slash = name.find('/');
                // One iteration covers all units, hence the division by n_units at the end. With
                // 1,000 units, 20 ms per iteration is 20 * 1e6 / 1e3 / 1000 = 20 us per unit.
                us_[name.substr(0, slash)][name.substr(slash + 1)] =
                        r.GetAdjustedCPUTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit) / n_units;
        }

        // A ratio above 1 means the peer takes longer than vexmora.
        void print_summary() const override {
                // On a shared machine processor time holds where the wall clock does not.
                printf("\n%-16s %12s %12s %12s\n", "us per unit file", "vexmora", "inih", "inih/vexmora");
                for (const auto &[work, by_library] : us_) {
                        // Yields 0.0 for a library that has no run under this kind of work.
                        auto us = [&](const char *library) {
                                auto it = by_library.find(library);
                                return it == by_library.end() ? 0.0 : it->second;
                        };
                        double v = us("vexmora"), p = us("inih");
                        // The ratio needs both figures; the test also avoids a division by zero.
                        if (p > 0 && v > 0)
                                printf("%-16s %12.2f %12.2f %12.2f\n", work.c_str(), v, p, p / v);
                        else
                                printf("%-16s %12.2f %12s %12s\n", work.c_str(), v, "-", "-");
                }
                // Skipped if the load benchmark did not run, for instance because of a filter. At
                // 40 us a unit, 1,000 units take 0.040 s, and the aim of 50 us is met.
                if (auto it = us_.find("load"); it != us_.end() && it->second.count("vexmora")) {
                        double load = it->second.at("vexmora");
                        printf("\nload of all %d units: %.3f s of processor time, %.1f us a unit (aim: at most %.0f)\n",
                               n_units, load * n_units / 1e6, load, LOAD_US_MAX);
                        aim_met_ = load <= LOAD_US_MAX;
                }
        }

      public:
        // Meaningful only once print_summary() has run, as that is where the value is set.
        bool aim_met() const { return aim_met_; }

      private:
        std::map<std::string, std::map<std::string, double>> us_;
        // Mutable because print_summary() is const in the base class and still has to record the
        // verdict. It stays false when there is no load figure.
        mutable bool aim_met_ = false;
};

} // namespace

int main(int argc, char **argv) {
        // Comes before everything that uses n_units: the tree is sized by it and the reporter
        // divides by it.
        if (!bench::take_units_option(argc, argv, &n_units))
                return EXIT_FAILURE;

        bench::set_deadline(600);
        SummaryReporter reporter;
        // A run that fails returns its own status, and the aim is then not judged.
        if (int r = bench::run_with_summary(argc, argv, reporter); r != EXIT_SUCCESS)
                return r;
        return bench::judged(reporter.aim_met());
}
