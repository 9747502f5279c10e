// 100 MiB of text written by cat(1) on a pseudo-terminal and forwarded to another one, whose master the
// benchmark reads: by a PtyForward with its output scanner off (no colours) and on (a background tint and a
// title prefix), next to script(1) copying the same from its own pseudo-terminal. Wall time from the fork to
// the last byte, processes started included, and the processor time of the forwarding process and of what
// it ran (cat included on both sides). One transfer each: a transfer takes seconds.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench-summary.h"
#include "ptyfwd.h"
#include "terminal-util.h"

namespace {

constexpr size_t SIZE = 100 << 20;

// Lines of text with a colour sequence in each, as a build log or a unit's output has them.
const std::string &text_path() {
        static const std::string path = [] {
                char p[] = "/tmp/bench-ptyfwd-XXXXXX";
                int fd = mkstemp(p);
                if (fd < 0)
                        abort();
                FILE *f = fdopen(fd, "w");
                size_t n = 0;
                for (unsigned i = 0; n < SIZE; i++) {
                        char line[128];
                        int l = snprintf(line, sizeof line,
                                         "%08u \033[1;32mok\033[0m the quick brown fox jumps over the lazy dog\n", i);
                        size_t take = std::min(static_cast<size_t>(l), SIZE - n);
                        fwrite(line, 1, take, f);
                        n += take;
                }
                // On disk before the runs, so that no write-back competes with the first.
                if (fflush(f) != 0 || fsync(fd) < 0)
                        abort();
                fclose(f);
                atexit([] { unlink(text_path().c_str()); });
                return std::string(p);
        }();
        return path;
}

void make_raw(int fd) {
        struct termios t;
        if (tcgetattr(fd, &t) < 0)
                abort();
        cfmakeraw(&t);
        if (tcsetattr(fd, TCSANOW, &t) < 0)
                abort();
}

double seconds_now() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int on_end(PtyForward *, int rcode, void *userdata) {
        return vx_event_exit(static_cast<vx_event *>(userdata), rcode == 0 ? 0 : 1);
}

// In the forked child whose standard input and output are the user's terminal: cat on a terminal of its
// own, forwarded until it is done.
_noreturn_ void forward(bool scanner) {
        setenv("VEXMORA_COLORS", scanner ? "256" : "0", 1);
        char *path = nullptr;
        int master = openpt_allocate(O_RDWR | O_NOCTTY | O_CLOEXEC, &path);
        int slave = master >= 0 ? open(path, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0)
                _exit(2);
        make_raw(slave);
        pid_t cat = fork();
        if (cat == 0) {
                dup2(slave, STDOUT_FILENO);
                execlp("cat", "cat", text_path().c_str(), nullptr);
                _exit(127);
        }
        close(slave);

        OwnedEvent e;
        PtyForward *f;
        if (vx_event_new(e.put()) < 0 || pty_forward_new(e.get(), master, PtyForwardFlags(0), &f) < 0)
                _exit(3);
        if (scanner && (pty_forward_set_background_color(f, "48;2;10;20;30") < 0 ||
                        pty_forward_set_title_prefix(f, "[bench] ") < 0))
                _exit(4);
        pty_forward_set_handler(f, on_end, e.get());
        if (vx_event_loop(e.get()) != 0)
                _exit(5);
        pty_forward_free(f);
        // Reaped, so that its processor time counts as script's child does.
        int status;
        if (waitpid(cat, &status, 0) != cat || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                _exit(6);
        _exit(0);
}

_noreturn_ void run_script() {
        setenv("SHELL", "/bin/sh", 1);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        std::string cmd = "cat " + text_path();
        execlp("script", "script", "-q", "-c", cmd.c_str(), "/dev/null", nullptr);
        _exit(127);
}

double seconds_of(const struct timeval &tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// One transfer: the child on the slave of the user's terminal, the bytes read from its master until the
// child is gone. Returns the bytes that arrived, or 0 when the child failed; the wall time and the
// processor time of the child and its children.
size_t transfer(void (*child)(bool), bool scanner, double *seconds, double *cpu_seconds) {
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
                abort();
        make_raw(slave); // script takes its terminal's settings from here
        double start = seconds_now();
        pid_t pid = fork();
        if (pid == 0) {
                close(master);
                dup2(slave, STDIN_FILENO);
                dup2(slave, STDOUT_FILENO);
                close(slave);
                child(scanner);
        }
        close(slave);

        static char buf[1 << 16];
        size_t n = 0;
        for (ssize_t k; (k = read(master, buf, sizeof buf)) > 0 || (k < 0 && errno == EINTR);)
                n += k > 0 ? k : 0;
        int status;
        struct rusage ru;
        bool ok = wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        *seconds = seconds_now() - start;
        *cpu_seconds = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
        close(master);
        return ok ? n : 0;
}

void BM_Forward(benchmark::State &state, void (*child)(bool), bool scanner) {
        (void) text_path();
        double cpu = 0;
        for (auto _ : state) {
                double s, c;
                size_t n = transfer(child, scanner, &s, &c);
                // Without the scanner the bytes pass unchanged; with it the tint goes in after each line.
                if (n == 0 || (scanner ? n <= SIZE : n != SIZE)) {
                        state.SkipWithError(("got " + std::to_string(n) + " bytes").c_str());
                        break;
                }
                state.SetIterationTime(s);
                cpu += c;
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
        state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}

void BM_Vexmora(benchmark::State &state) {
        BM_Forward(state, forward, state.range(0));
}

void BM_Script(benchmark::State &state) {
        BM_Forward(
                state, [](bool) { run_script(); }, false);
}

// Milliseconds per 100 MiB, wall and processor time (the medians when repetitions are asked for), and
// script's over ours (above 1: script is slower).
class SummaryReporter : public bench::SummaryReporter {
      protected:
        void keep(const Run &r) override {
                auto cpu = r.counters.find("cpu_ms");
                auto &[wall, processor] = runs_[r.run_name.function_name + "/" + r.run_name.args];
                wall.push_back(r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit));
                processor.push_back(cpu == r.counters.end() ? 0.0 : double(cpu->second));
        }
        void print_summary() const override {
                auto median = [](std::vector<double> v) {
                        std::sort(v.begin(), v.end());
                        return v.empty() ? 0.0 : v[v.size() / 2];
                };
                auto ms = [&](const std::string &name) {
                        auto it = runs_.find(name);
                        return it == runs_.end() ? std::pair{0.0, 0.0}
                                                 : std::pair{median(it->second.first), median(it->second.second)};
                };
                auto [script_wall, script_cpu] = ms("pty/script/");
                printf("\n%-26s %10s %10s %15s\n", "ms per 100 MiB", "vexmora", "script", "script/vexmora");
                for (const auto &[label, name] : {std::pair{"scanner off", "pty/vexmora/scanner:0"},
                                                  std::pair{"scanner on", "pty/vexmora/scanner:1"}}) {
                        auto [wall, cpu] = ms(name);
                        printf("%-26s %10.1f %10.1f %15.2f\n", (std::string(label) + ", wall").c_str(), wall,
                               script_wall, wall > 0 ? script_wall / wall : 0.0);
                        printf("%-26s %10.1f %10.1f %15.2f\n", (std::string(label) + ", processor").c_str(), cpu,
                               script_cpu, cpu > 0 ? script_cpu / cpu : 0.0);
                }
        }

      private:
        std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> runs_;
};

BENCHMARK(BM_Vexmora)
        ->Name("pty/vexmora")
        ->ArgName("scanner")
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Script)->Name("pty/script")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
        SummaryReporter reporter;
        return bench::run_with_summary(argc, argv, reporter);
}
