// Event-loop dispatch next to libev, libevent and libuv on the same work: many descriptors ready at
// once, one descriptor woken again and again, and deferred callbacks; with a summary of the ratios
// after the run, or with --instructions the instructions per dispatch under callgrind instead.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ev.h>
// libevent's header defines EV_READ as a macro of another value: keep libev's before including it.
constexpr int LIBEV_READ = EV_READ;
#include <event2/event.h>
#include <uv.h>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "deadline.h"
#include "vexmora/vx-event.h"

namespace {

constexpr int READY_FDS = 1000;
// Dispatches timed together for the one-descriptor and deferred work.
constexpr int BATCH = 10000;

// Reads the wake-up byte; every loop's callback does this same work.
void consume(int fd) {
        char c;
        if (read(fd, &c, 1) != 1)
                abort();
}

void wake(int fd) {
        if (write(fd, "x", 1) != 1)
                abort();
}

struct Pipes {
        std::vector<int> r, w;
        explicit Pipes(int n) {
                for (int i = 0; i < n; i++) {
                        int p[2];
                        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
                                abort();
                        r.push_back(p[0]);
                        w.push_back(p[1]);
                }
        }
        ~Pipes() {
                for (int fd : r)
                        close(fd);
                for (int fd : w)
                        close(fd);
        }
        void wake_all() const {
                for (int fd : w)
                        wake(fd);
        }
};

// The callbacks count what they did here; each loop runs until the count is reached.
struct Counter {
        int n = 0;
        int fd_back = -1; // for the one-descriptor work: where the next wake-up goes
};

using Clock = std::chrono::steady_clock;

// How one batch of work is measured: what `setup` readies is left out, `run` is measured. Timed by
// Google Benchmark when state is set, else counted under callgrind as the cell row/column, after one
// batch that warms the loop up (its buffers and queues grown).
struct Measure {
        benchmark::State *state = nullptr;
        std::string row, column;

        void operator()(int dispatches, const std::function<void()> &setup, const std::function<void()> &run) const {
                if (!state) {
                        setup();
                        run();
                        setup();
                        callgrind_count::region(row, column, dispatches, run);
                        return;
                }
                for (auto _ : *state) {
                        setup();
                        auto t0 = Clock::now();
                        run();
                        state->SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
                }
                state->SetItemsProcessed(state->iterations() * dispatches);
        }
};

// --- vexmora ---

int vx_on_ready(vx_event_source *, int fd, uint32_t, void *userdata) {
        consume(fd);
        static_cast<Counter *>(userdata)->n++;
        return 0;
}

int vx_on_woken(vx_event_source *, int fd, uint32_t, void *userdata) {
        auto *c = static_cast<Counter *>(userdata);
        consume(fd);
        wake(c->fd_back);
        c->n++;
        return 0;
}

int vx_on_defer(vx_event_source *, void *userdata) {
        static_cast<Counter *>(userdata)->n++;
        return 0;
}

void vx_run_until(vx_event *e, Counter &c, int n) {
        while (c.n < n)
                if (vx_event_run(e, UINT64_MAX) < 0)
                        abort();
}

// The loop dispatches one source per iteration and polls again first. Level-triggered descriptors
// that wait long for their turn are not reported again until their dispatch, which costs each one
// epoll_ctl(); an edge-triggered mask needs none.
void bench_vexmora_ready_mask(Measure &measure, uint32_t events) {
        Pipes p(READY_FDS);
        vx_event *e;
        if (vx_event_new(&e) < 0)
                abort();
        Counter c;
        for (int fd : p.r)
                if (vx_event_add_io(e, nullptr, fd, events, vx_on_ready, &c) < 0)
                        abort();
        measure(
                READY_FDS,
                [&] {
                        c.n = 0;
                        p.wake_all();
                },
                [&] { vx_run_until(e, c, READY_FDS); });
        vx_event_unref(e);
}

void bench_vexmora_ready(Measure &measure) {
        bench_vexmora_ready_mask(measure, EPOLLIN);
}

void bench_vexmora_ready_et(Measure &measure) {
        bench_vexmora_ready_mask(measure, EPOLLIN | EPOLLET);
}

void bench_vexmora_one(Measure &measure) {
        Pipes p(1);
        vx_event *e;
        if (vx_event_new(&e) < 0)
                abort();
        Counter c{.fd_back = p.w[0]};
        if (vx_event_add_io(e, nullptr, p.r[0], EPOLLIN, vx_on_woken, &c) < 0)
                abort();
        wake(p.w[0]);
        measure(
                BATCH, [&] { c.n = 0; }, [&] { vx_run_until(e, c, BATCH); });
        vx_event_unref(e);
}

void bench_vexmora_defer(Measure &measure) {
        vx_event *e;
        if (vx_event_new(&e) < 0)
                abort();
        Counter c;
        vx_event_source *s;
        if (vx_event_add_defer(e, &s, vx_on_defer, &c) < 0 || vx_event_source_set_enabled(s, VX_EVENT_ON) < 0)
                abort();
        measure(
                BATCH, [&] { c.n = 0; }, [&] { vx_run_until(e, c, BATCH); });
        vx_event_source_unref(s);
        vx_event_unref(e);
}

// --- libev ---

struct EvIo {
        ev_io w;
        Counter *c;
};

void ev_on_ready(struct ev_loop *, ev_io *w, int) {
        consume(w->fd);
        reinterpret_cast<EvIo *>(w)->c->n++;
}

void ev_on_woken(struct ev_loop *, ev_io *w, int) {
        Counter *c = reinterpret_cast<EvIo *>(w)->c;
        consume(w->fd);
        wake(c->fd_back);
        c->n++;
}

void ev_on_idle(struct ev_loop *, ev_idle *w, int) {
        static_cast<Counter *>(w->data)->n++;
}

void ev_run_until(struct ev_loop *loop, Counter &c, int n) {
        while (c.n < n)
                ev_run(loop, EVRUN_ONCE);
}

void bench_libev_ready(Measure &measure) {
        Pipes p(READY_FDS);
        struct ev_loop *loop = ev_loop_new(EVBACKEND_EPOLL);
        Counter c;
        std::vector<EvIo> ws(READY_FDS);
        for (int i = 0; i < READY_FDS; i++) {
                ws[i].c = &c;
                ev_io_init(&ws[i].w, ev_on_ready, p.r[i], LIBEV_READ);
                ev_io_start(loop, &ws[i].w);
        }
        measure(
                READY_FDS,
                [&] {
                        c.n = 0;
                        p.wake_all();
                },
                [&] { ev_run_until(loop, c, READY_FDS); });
        for (EvIo &w : ws)
                ev_io_stop(loop, &w.w);
        ev_loop_destroy(loop);
}

void bench_libev_one(Measure &measure) {
        Pipes p(1);
        struct ev_loop *loop = ev_loop_new(EVBACKEND_EPOLL);
        Counter c{.fd_back = p.w[0]};
        EvIo w;
        w.c = &c;
        ev_io_init(&w.w, ev_on_woken, p.r[0], LIBEV_READ);
        ev_io_start(loop, &w.w);
        wake(p.w[0]);
        measure(
                BATCH, [&] { c.n = 0; }, [&] { ev_run_until(loop, c, BATCH); });
        ev_io_stop(loop, &w.w);
        ev_loop_destroy(loop);
}

void bench_libev_defer(Measure &measure) {
        struct ev_loop *loop = ev_loop_new(EVBACKEND_EPOLL);
        Counter c;
        ev_idle w;
        ev_idle_init(&w, ev_on_idle);
        w.data = &c;
        ev_idle_start(loop, &w);
        measure(
                BATCH, [&] { c.n = 0; }, [&] { ev_run_until(loop, c, BATCH); });
        ev_idle_stop(loop, &w);
        ev_loop_destroy(loop);
}

// --- libevent ---

void levent_on_ready(evutil_socket_t fd, short, void *userdata) {
        consume(fd);
        static_cast<Counter *>(userdata)->n++;
}

void levent_on_woken(evutil_socket_t fd, short, void *userdata) {
        auto *c = static_cast<Counter *>(userdata);
        consume(fd);
        wake(c->fd_back);
        c->n++;
}

struct LeventDefer {
        struct event *ev;
        Counter c;
};

// A pass of libevent's loop runs until nothing is active: the batch ends when the callback stops
// activating itself.
void levent_on_defer(evutil_socket_t, short, void *userdata) {
        auto *d = static_cast<LeventDefer *>(userdata);
        if (++d->c.n < BATCH)
                event_active(d->ev, 0, 0);
}

void levent_run_until(struct event_base *base, Counter &c, int n) {
        while (c.n < n)
                if (event_base_loop(base, EVLOOP_ONCE) < 0)
                        abort();
}

// One dispatch per poll when asked, as the others do for deferred work.
struct event_base *levent_base_new(bool one_per_poll = false) {
        // The same kernel interface as the others.
        struct event_config *cfg = event_config_new();
        event_config_avoid_method(cfg, "poll");
        event_config_avoid_method(cfg, "select");
        if (one_per_poll)
                event_config_set_max_dispatch_interval(cfg, nullptr, 1, 0);
        struct event_base *base = event_base_new_with_config(cfg);
        event_config_free(cfg);
        if (!base)
                abort();
        return base;
}

void bench_libevent_ready(Measure &measure) {
        Pipes p(READY_FDS);
        struct event_base *base = levent_base_new();
        Counter c;
        std::vector<struct event *> evs;
        for (int fd : p.r) {
                evs.push_back(event_new(base, fd, EV_READ | EV_PERSIST, levent_on_ready, &c));
                event_add(evs.back(), nullptr);
        }
        measure(
                READY_FDS,
                [&] {
                        c.n = 0;
                        p.wake_all();
                },
                [&] { levent_run_until(base, c, READY_FDS); });
        for (struct event *ev : evs)
                event_free(ev);
        event_base_free(base);
}

void bench_libevent_one(Measure &measure) {
        Pipes p(1);
        struct event_base *base = levent_base_new();
        Counter c{.fd_back = p.w[0]};
        struct event *ev = event_new(base, p.r[0], EV_READ | EV_PERSIST, levent_on_woken, &c);
        event_add(ev, nullptr);
        wake(p.w[0]);
        measure(
                BATCH, [&] { c.n = 0; }, [&] { levent_run_until(base, c, BATCH); });
        event_free(ev);
        event_base_free(base);
}

void bench_libevent_defer(Measure &measure) {
        struct event_base *base = levent_base_new(true);
        LeventDefer d;
        d.ev = event_new(base, -1, 0, levent_on_defer, &d);
        measure(
                BATCH,
                [&] {
                        d.c.n = 0;
                        event_active(d.ev, 0, 0);
                },
                [&] { levent_run_until(base, d.c, BATCH); });
        event_free(d.ev);
        event_base_free(base);
}

// --- libuv ---

struct UvPoll {
        uv_poll_t h;
        int fd;
        Counter *c;
};

void uv_on_ready(uv_poll_t *h, int, int) {
        auto *p = reinterpret_cast<UvPoll *>(h);
        consume(p->fd);
        p->c->n++;
}

void uv_on_woken(uv_poll_t *h, int, int) {
        auto *p = reinterpret_cast<UvPoll *>(h);
        consume(p->fd);
        wake(p->c->fd_back);
        p->c->n++;
}

void uv_on_idle(uv_idle_t *h) {
        static_cast<Counter *>(h->data)->n++;
}

void uv_run_until(uv_loop_t *loop, Counter &c, int n) {
        while (c.n < n)
                uv_run(loop, UV_RUN_ONCE);
}

// Closing handles is asynchronous in libuv: let the loop finish it before closing the loop.
void uv_finish(uv_loop_t *loop) {
        uv_run(loop, UV_RUN_DEFAULT);
        if (uv_loop_close(loop) != 0)
                abort();
}

void bench_libuv_ready(Measure &measure) {
        Pipes p(READY_FDS);
        uv_loop_t loop;
        uv_loop_init(&loop);
        Counter c;
        std::vector<UvPoll> ps(READY_FDS);
        for (int i = 0; i < READY_FDS; i++) {
                ps[i].fd = p.r[i];
                ps[i].c = &c;
                uv_poll_init(&loop, &ps[i].h, p.r[i]);
                uv_poll_start(&ps[i].h, UV_READABLE, uv_on_ready);
        }
        measure(
                READY_FDS,
                [&] {
                        c.n = 0;
                        p.wake_all();
                },
                [&] { uv_run_until(&loop, c, READY_FDS); });
        for (UvPoll &h : ps)
                uv_close(reinterpret_cast<uv_handle_t *>(&h.h), nullptr);
        uv_finish(&loop);
}

void bench_libuv_one(Measure &measure) {
        Pipes p(1);
        uv_loop_t loop;
        uv_loop_init(&loop);
        Counter c{.fd_back = p.w[0]};
        UvPoll h;
        h.fd = p.r[0];
        h.c = &c;
        uv_poll_init(&loop, &h.h, p.r[0]);
        uv_poll_start(&h.h, UV_READABLE, uv_on_woken);
        wake(p.w[0]);
        measure(
                BATCH, [&] { c.n = 0; }, [&] { uv_run_until(&loop, c, BATCH); });
        uv_close(reinterpret_cast<uv_handle_t *>(&h.h), nullptr);
        uv_finish(&loop);
}

void bench_libuv_defer(Measure &measure) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        Counter c;
        uv_idle_t idle;
        uv_idle_init(&loop, &idle);
        idle.data = &c;
        uv_idle_start(&idle, uv_on_idle);
        measure(
                BATCH, [&] { c.n = 0; }, [&] { uv_run_until(&loop, c, BATCH); });
        uv_close(reinterpret_cast<uv_handle_t *>(&idle), nullptr);
        uv_finish(&loop);
}

// --- the run and its summary ---

constexpr const char *WORK[] = {"ready-1000", "ready-1000-et", "one-woken", "defer"};
constexpr const char *LOOPS[] = {"vexmora", "libev", "libevent", "libuv"};

using Fn = void (*)(Measure &);
const std::map<std::string, Fn> BENCHMARKS = {
        {"ready-1000/vexmora", bench_vexmora_ready},
        {"ready-1000/libev", bench_libev_ready},
        {"ready-1000/libevent", bench_libevent_ready},
        {"ready-1000/libuv", bench_libuv_ready},
        // The peers dispatch every ready descriptor per poll: their work is the same as above.
        {"ready-1000-et/vexmora", bench_vexmora_ready_et},
        {"ready-1000-et/libev", bench_libev_ready},
        {"ready-1000-et/libevent", bench_libevent_ready},
        {"ready-1000-et/libuv", bench_libuv_ready},
        {"one-woken/vexmora", bench_vexmora_one},
        {"one-woken/libev", bench_libev_one},
        {"one-woken/libevent", bench_libevent_one},
        {"one-woken/libuv", bench_libuv_one},
        {"defer/vexmora", bench_vexmora_defer},
        {"defer/libev", bench_libev_defer},
        {"defer/libevent", bench_libevent_defer},
        {"defer/libuv", bench_libuv_defer},
};

double time_aim(const std::string &work);

// Shows the runs as usual and keeps the time per dispatch of each for the summary.
class SummaryReporter : public bench::SummaryReporter {
      protected:
        void keep(const Run &r) override {
                auto items = r.counters.find("items_per_second");
                if (items != r.counters.end() && items->second.value > 0)
                        samples_[r.run_name.function_name].push_back(1e9 / items->second.value);
        }

      public:
        // The median over the repetitions, which a busy machine disturbs least. A ratio above 1 means
        // the first named takes longer per dispatch.
        void print_summary() const override {
                aims_met_ = true;
                printf("\n%-12s %10s %10s %10s %10s %12s %14s %12s\n", "ns/dispatch", "vexmora", "libev", "libevent",
                       "libuv", "vx/libev", "libevent/vx", "libuv/vx");
                for (const char *w : WORK) {
                        auto ns = [&](const char *loop) {
                                auto s = samples_.find(std::string(w) + "/" + loop);
                                if (s == samples_.end())
                                        return 0.0;
                                std::vector<double> v = s->second;
                                std::sort(v.begin(), v.end());
                                return v[v.size() / 2];
                        };
                        double v = ns("vexmora");
                        printf("%-12s", w);
                        for (const char *loop : LOOPS)
                                ns(loop) > 0 ? printf(" %10.1f", ns(loop)) : printf(" %10s", "-");
                        auto ratio = [](double a, double b, int width) {
                                a > 0 && b > 0 ? printf(" %*.2f", width, a / b) : printf(" %*s", width, "-");
                        };
                        ratio(v, ns("libev"), 12);
                        ratio(ns("libevent"), v, 14);
                        ratio(ns("libuv"), v, 12);
                        printf("\n");
                        if (v > 0 && ns("libev") > 0 && v / ns("libev") > time_aim(w))
                                aims_met_ = false;
                }
                printf("\naims, vexmora's time over libev's: at most");
                for (const char *w : WORK)
                        printf(" %.2f (%s)", time_aim(w), w);
                printf(": %s\n", aims_met_ ? "met" : "missed");
        }

        bool aims_met() const { return aims_met_; }

      private:
        std::map<std::string, std::vector<double>> samples_;
        mutable bool aims_met_ = false;
};

// Vexmora's time per dispatch over libev's at most: twice on a burst, half as much again edge-triggered,
// and level ("at": within 5 %, what a pair's medians move by here) on one descriptor and deferred work.
double time_aim(const std::string &work) {
        if (work == "ready-1000")
                return 2.0;
        if (work == "ready-1000-et")
                return 1.5;
        return 1.05;
}

// Of the instructions per dispatch of a burst, at most four times libev's.
constexpr double READY_INSTRUCTIONS_AIM = 4.0;

bool instructions_met(const std::vector<callgrind_count::Cell> &cells) {
        double v = callgrind_count::cell(cells, "ready-1000", "vexmora"),
               ev = callgrind_count::cell(cells, "ready-1000", "libev");
        bool met = v > 0 && ev > 0 && v / ev <= READY_INSTRUCTIONS_AIM;
        printf("\nready-1000: %.2f times libev's instructions (aim: at most %.1f): %s\n", ev > 0 ? v / ev : 0.0,
               READY_INSTRUCTIONS_AIM, met ? "met" : "missed");
        return met;
}

// Every work on every loop once under callgrind, in the order of the summary.
void count_instructions() {
        for (const char *w : WORK)
                for (const char *loop : LOOPS) {
                        Measure m{.row = w, .column = loop};
                        BENCHMARKS.at(std::string(w) + "/" + loop)(m);
                }
}

} // namespace

int main(int argc, char **argv) {
        if (std::optional<int> status = callgrind_count::instructions_mode(argc, argv, "instructions per dispatch",
                                                                           count_instructions, instructions_met))
                return *status;
        bench::set_deadline(900);

        // Interleaved by work, so that the peers of one row meet the same machine.
        for (const char *w : WORK)
                for (const char *loop : LOOPS) {
                        std::string name = std::string(w) + "/" + loop;
                        Fn fn = BENCHMARKS.at(name);
                        benchmark::RegisterBenchmark(name.c_str(),
                                                     [fn](benchmark::State &state) {
                                                             Measure m{.state = &state};
                                                             fn(m);
                                                     })
                                ->UseManualTime()
                                ->Unit(benchmark::kMicrosecond);
                }

        SummaryReporter reporter;
        if (int r = bench::run_with_summary(argc, argv, reporter); r != EXIT_SUCCESS)
                return r;
        return bench::judged(reporter.aims_met());
}
