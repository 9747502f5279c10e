// Listing 10,000 NSS users through userdb_all() next to a bare getpwent() walk of the same database,
// the time of the first over the second printed after the run. Runs as root, in a mount namespace of
// its own with a tmpfs over /etc holding the database and an nsswitch.conf naming only "files".
#include <benchmark/benchmark.h>

#include <pwd.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <map>
#include <string>

#include "bench-summary.h"
#include "userdb.h"

namespace {

// Times two ways of listing one generated user database and compares them. The first benchmark to
// run calls setup(), which gives the process its own /etc, and both then read the same files. Each
// pass counts the users it sees, and a wrong count fails the run instead of giving a time.
// RatioReporter collects the times as the runs are reported, and main() prints the ratio at the
// end.
constexpr int USERS = 10000;
constexpr UserDBFlags FLAGS =
        USERDB_SKIP_VARLINK | USERDB_SKIP_DROPIN | USERDB_NO_SHADOW | USERDB_NO_SYNTHETIC_INTRINSIC;

bool setup() {
        // The static initializer runs once, so the mounts and files are made a single time and a
        // failure is remembered for the second benchmark.
        static bool ok = [] {
                // The order matters: the recursive private remount follows unshare() and precedes
                // the tmpfs mount, as on a shared root the new /etc would otherwise propagate to
                // the system's own namespace.
                if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                    mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") < 0)
                        return false;
                FILE *f = fopen("/etc/passwd", "we");
                if (!f)
                        return false;
                // This entry is the extra one in USERS + 1.
                fprintf(f, "root:x:0:0:root:/root:/bin/sh\n");
                for (int i = 0; i < USERS; i++)
                        fprintf(f, "user%d:x:%d:%d:User %d:/home/user%d:/bin/sh\n", i, 10000 + i, 10000 + i, i, i);
                fclose(f);
                f = fopen("/etc/nsswitch.conf", "we");
                if (!f)
                        return false;
                fputs("passwd: files\ngroup: files\nshadow: files\n", f);
                fclose(f);
                return true;
        }();
        return ok;
}

void BM_ListUsers(benchmark::State &state, bool ours) {
        if (!setup()) {
                state.SkipWithError("no private mount namespace (not root?)");
                return;
        }
        for (auto _ : state) {
                size_t n = 0;
                if (ours) {
                        OwnedUserDBIterator it;
                        if (userdb_all(nullptr, FLAGS, it.put()) < 0) {
                                state.SkipWithError("userdb_all() failed");
                                return;
                        }
                        // The loop stops at any nonzero result, be it the end or an error; a
                        // listing cut short is caught by the count below.
                        for (OwnedUserRecord u; userdb_iterator_get(it.get(), nullptr, u.put()) == 0;)
                                n++;
                } else {
                        // Rewinds to the first entry, so each iteration walks the whole database.
                        setpwent();
                        while (getpwent())
                                n++;
                        endpwent();
                }
                if (n != USERS + 1) {
                        state.SkipWithError("wrong number of users");
                        return;
                }
        }
        state.SetItemsProcessed(state.iterations() * (USERS + 1));
}

class RatioReporter : public bench::SummaryReporter {
      public:
        void print_summary() const override {
                auto a = us_.find("userdb_all"), b = us_.find("getpwent");
                if (a == us_.end() || b == us_.end())
                        return;
                printf("\n%d users: userdb_all %.0f µs, getpwent %.0f µs, ratio %.1f\n", USERS + 1, a->second,
                       b->second, a->second / b->second);
        }

      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name();
                std::string key = name.find("userdb_all") != std::string::npos ? "userdb_all" : "getpwent";
                // The adjusted time is in the run's own unit and is turned into microseconds: 12.5
                // ms becomes 12.5 × 1e6 / 1e3 = 12500. A later run under the same key replaces the
                // earlier one.
                us_[key] = r.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }

      private:
        std::map<std::string, double> us_;
};

} // namespace

// The capture name becomes part of the benchmark's name, which keep() searches to tell the two
// apart.
BENCHMARK_CAPTURE(BM_ListUsers, userdb_all, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListUsers, getpwent, false)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
                return EXIT_FAILURE;
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_summary();
        benchmark::Shutdown();
        return 0;
}
