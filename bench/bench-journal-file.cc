// The journal writer and a sequential reader of its files on tmpfs: entries of 8 fields (about 300
// bytes) appended per second, and entries with their payloads read back in bytes per second, next to
// rsyslogd writing the same records to a tmpfs file and an append-only writer of them into a mapped
// file, the floor no format can beat; the same entries over ten files read through the reader.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "deadline.h"
#include "journal-file.h"
#include "journal-reader.h"
#include "short-mode.h"

namespace {

// Entries appended a second, and bytes of entries and payloads read a second in file order.
constexpr double APPEND_AIM = 1e6, READ_AIM = 1e9;

constexpr vx_id128_t BOOT = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// A scratch directory on tmpfs, removed with its files.
struct ShmDir {
        std::string path = "/dev/shm/bench-journal-XXXXXX";
        ShmDir() { (void) mkdtemp(path.data()); }
        ~ShmDir() {
                std::string cmd = "rm -rf '" + path + "'";
                (void) system(cmd.c_str());
        }
};

// Eight fields of about 300 bytes together; the message and a few values change per entry, as in a
// real log, so that some payloads are new and most are found again.
struct Record {
        std::vector<std::string> fields;
        std::vector<iovec> iov;
        explicit Record(uint64_t i) {
                fields = {"MESSAGE=Accepted connection " + std::to_string(i) + " from 192.0.2." +
                                  std::to_string(i % 250) + " port " + std::to_string(40000 + i % 20000) +
                                  " on the listening socket of the service",
                          "PRIORITY=6",
                          "SYSLOG_IDENTIFIER=bench-daemon",
                          "_PID=" + std::to_string(1000 + i % 64),
                          "_UID=0",
                          "_COMM=bench-daemon",
                          "CODE_FILE=src/daemon/accept-loop.c",
                          "_HOSTNAME=bench-host.example.org"};
                for (std::string &s : fields)
                        iov.push_back({s.data(), s.size()});
        }
        size_t bytes() const {
                size_t n = 0;
                for (const std::string &s : fields)
                        n += s.size();
                return n;
        }
};

// Records made ahead in batches, outside the timed part, as a daemon finds them in its receive
// buffers: the writers are timed, not the making of strings. The journal writer and the floor take
// the same batches; the rsyslogd peer also sends records it made before its clock starts.
class RecordBatches {
      public:
        static constexpr uint64_t BATCH = 1024;

        // Reserved once: a record's iovecs point into its own strings, which must never move.
        RecordBatches() { records_.reserve(BATCH); }

        // The record numbered i, making the batch that holds it (untimed) when needed.
        const Record &next(benchmark::State &state, uint64_t i) {
                if (i % BATCH == 0) {
                        state.PauseTiming();
                        records_.clear();
                        for (uint64_t k = 0; k < BATCH; k++)
                                records_.emplace_back(i + k);
                        state.ResumeTiming();
                }
                return records_[i % BATCH];
        }

      private:
        std::vector<Record> records_;
};

OwnedJournalFile create(const std::string &path, MMapCache *cache) {
        OwnedJournalFile f;
        JournalMetrics m = {UINT64_C(3) << 30, 0, 0, 0, 0, 0};
        if (journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644, UINT64_MAX, &m, cache,
                              nullptr, f.put()) < 0)
                abort();
        return f;
}

void BM_append(benchmark::State &state) {
        ShmDir dir;
        OwnedMMapCache cache{mmap_cache_new()};
        OwnedJournalFile f = create(dir.path + "/append.journal", cache.get());
        // Watchers are told of changes once per period, as a log daemon does, not once per entry.
        OwnedEvent e;
        if (vx_event_new(e.put()) < 0 || journal_file_enable_post_change_timer(f.get(), e.get(), 250000) < 0)
                abort();
        RecordBatches batches;
        uint64_t i = 0;
        for (auto _ : state) {
                const Record &r = batches.next(state, i++);
                if (journal_file_append_entry(f.get(), nullptr, &BOOT, r.iov.data(), r.iov.size(), nullptr, nullptr,
                                              nullptr, nullptr) < 0) {
                        state.SkipWithError("append failed");
                        break;
                }
        }
        state.SetItemsProcessed(static_cast<int64_t>(i));
        f.reset();
}

// The floor: records copied one after the other, each field at an 8-byte boundary, into a mapped
// sparse file in the scratch directory.
class MappedFloor {
      public:
        explicit MappedFloor(const std::string &dir) {
                fd_ = open((dir + "/floor").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                if (fd_ < 0 || ftruncate(fd_, SIZE) < 0)
                        abort();
                p_ = static_cast<uint8_t *>(mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
                if (p_ == MAP_FAILED)
                        abort();
        }
        ~MappedFloor() {
                munmap(p_, SIZE);
                close(fd_);
        }
        MappedFloor(const MappedFloor &) = delete;
        MappedFloor &operator=(const MappedFloor &) = delete;

        void append(const Record &r) {
                for (const iovec &v : r.iov) {
                        if (at_ + v.iov_len + 8 > SIZE)
                                at_ = 0;
                        memcpy(p_ + at_, v.iov_base, v.iov_len);
                        at_ += (v.iov_len + 7) & ~size_t{7};
                }
        }

      private:
        static constexpr size_t SIZE = size_t{3} << 30;
        int fd_ = -1;
        uint8_t *p_ = nullptr;
        size_t at_ = 0;
};

void BM_mmap_floor(benchmark::State &state) {
        ShmDir dir;
        MappedFloor floor(dir.path);
        RecordBatches batches;
        uint64_t i = 0;
        for (auto _ : state)
                floor.append(batches.next(state, i++));
        state.SetItemsProcessed(static_cast<int64_t>(i));
}

uint64_t item_offset(JournalFile *f, const uint8_t *items, uint64_t i, bool entry) {
        if (journal_file_compact(f)) {
                uint32_t v;
                memcpy(&v, items + 4 * i, 4);
                return le32toh(v);
        }
        uint64_t v;
        memcpy(&v, items + (entry ? 16 : 8) * i, 8);
        return le64toh(v);
}

// A file of n of the benchmark's entries, written through cache.
void write_file(const std::string &path, MMapCache *cache, uint64_t n) {
        OwnedJournalFile w = create(path, cache);
        for (uint64_t i = 0; i < n; i++) {
                Record r(i);
                if (journal_file_append_entry(w.get(), nullptr, &BOOT, r.iov.data(), r.iov.size(), nullptr, nullptr,
                                              nullptr, nullptr) < 0)
                        abort();
        }
}

OwnedJournalFile open_read_only(const std::string &path, MMapCache *cache) {
        OwnedJournalFile f;
        if (journal_file_open(-EBADF, path.c_str(), O_RDONLY, JournalFileFlags{}, 0, UINT64_MAX, nullptr, cache,
                              nullptr, f.put()) < 0)
                abort();
        return f;
}

// Every entry of the file in the order of its chain, with every payload: the bytes of the payloads.
uint64_t walk(JournalFile *f) {
        uint64_t bytes = 0;
        uint64_t a = le64toh(f->header->entry_array_offset), left = le64toh(f->header->n_entries);
        while (a != 0 && left > 0) {
                Object *arr = nullptr;
                if (journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &arr) < 0)
                        abort();
                uint64_t n = std::min(journal_file_entry_array_n_items(f, arr), left);
                uint64_t next = le64toh(arr->entry_array.next_entry_array_offset);
                for (uint64_t k = 0; k < n; k++) {
                        // Re-fetched: reading entries may move the array's window.
                        if (journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &arr) < 0)
                                abort();
                        Object *e = nullptr;
                        if (journal_file_move_to_object(f, OBJECT_ENTRY,
                                                        item_offset(f, arr->entry_array.items, k, false), &e) < 0)
                                abort();
                        // Counted once: the entry's window stays while its payloads are read.
                        uint64_t items = journal_file_entry_n_items(f, e);
                        for (uint64_t j = 0; j < items; j++) {
                                void *d;
                                size_t l;
                                if (journal_file_data_payload(f, nullptr, item_offset(f, e->entry.items, j, true),
                                                              nullptr, 0, 0, &d, &l) < 0)
                                        abort();
                                benchmark::DoNotOptimize(d);
                                bytes += l;
                        }
                }
                left -= n;
                a = next;
        }
        return bytes;
}

void BM_read(benchmark::State &state) {
        ShmDir dir;
        OwnedMMapCache cache{mmap_cache_new()};
        std::string path = dir.path + "/read.journal";
        write_file(path, cache.get(), 200000);
        OwnedJournalFile f = open_read_only(path, cache.get());
        uint64_t bytes = 0;
        for (auto _ : state)
                bytes += walk(f.get());
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same 200,000 entries spread over ten files in turn and read through the reader, which merges
// the files by monotonic time: the cost of choosing each next entry among ten files on top of the walk.
void BM_read_reader(benchmark::State &state) {
        ShmDir dir;
        std::vector<std::string> paths;
        {
                OwnedMMapCache cache{mmap_cache_new()};
                std::vector<OwnedJournalFile> w;
                for (int k = 0; k < 10; k++) {
                        paths.push_back(dir.path + "/read-" + std::to_string(k) + ".journal");
                        w.push_back(create(paths.back(), cache.get()));
                }
                for (uint64_t i = 0; i < 200000; i++) {
                        Record r(i);
                        DualTimestamp ts = {UINT64_C(1700000000000000) + i, 1000 + i};
                        if (journal_file_append_entry(w[i % 10].get(), &ts, &BOOT, r.iov.data(), r.iov.size(), nullptr,
                                                      nullptr, nullptr, nullptr) < 0)
                                abort();
                }
        }
        std::vector<const char *> c;
        for (const std::string &p : paths)
                c.push_back(p.c_str());
        c.push_back(nullptr);
        Owned<vx_journal, vx_journal_close> j;
        if (vx_journal_open_files(j.put(), c.data(), 0) < 0)
                abort();
        uint64_t bytes = 0, entries = 0;
        for (auto _ : state) {
                if (vx_journal_seek_head(j.get()) < 0)
                        abort();
                int r;
                while ((r = vx_journal_next(j.get())) > 0) {
                        JournalFile *f = j->current_file;
                        Object *e = nullptr;
                        if (journal_file_move_to_object(f, OBJECT_ENTRY, f->current_offset, &e) < 0)
                                abort();
                        uint64_t items = journal_file_entry_n_items(f, e);
                        for (uint64_t k = 0; k < items; k++) {
                                void *d;
                                size_t l;
                                if (journal_file_data_payload(f, nullptr, item_offset(f, e->entry.items, k, true),
                                                              nullptr, 0, 0, &d, &l) < 0)
                                        abort();
                                benchmark::DoNotOptimize(d);
                                bytes += l;
                        }
                        entries++;
                }
                if (r < 0)
                        abort();
        }
        if (entries != 200000 * static_cast<uint64_t>(state.iterations()))
                abort();
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_append)->Name("append/journal")->Iterations(2000000);
BENCHMARK(BM_mmap_floor)->Name("append/mmap-floor")->Iterations(2000000);
BENCHMARK(BM_read)->Name("read/journal")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_reader)->Name("read/reader")->Unit(benchmark::kMillisecond);

// Records per second rsyslogd takes over its socket and writes to a file; 0 when it cannot run.
double rsyslog_rate() {
        std::string cmd = "'" VX_RSYSLOG_PEER "' '" VX_RSYSLOG_WORK "' 500000 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
                return 0;
        double rate = 0;
        if (fscanf(p, "entries/s %lf", &rate) != 1)
                rate = 0;
        (void) pclose(p);
        return rate;
}

class Summary : public bench::SummaryReporter {
      public:
        void print_summary() const override {
                auto rate = [&](const char *n) {
                        auto it = rates_.find(n);
                        return it == rates_.end() ? 0.0 : it->second;
                };
                double journal = rate("append/journal"), floor = rate("append/mmap-floor"), read = rate("read/journal");
                printf("\nentries/s appended: journal %.0f, mmap floor %.0f, journal/floor %.3f (aim: %.0f)\n", journal,
                       floor, floor > 0 ? journal / floor : 0.0, APPEND_AIM);
                double peer = rsyslog_rate();
                printf("entries/s appended: rsyslogd over its socket into a tmpfs file %.0f, journal/rsyslogd %.3f\n",
                       peer, peer > 0 ? journal / peer : 0.0);
                printf("sequential read of entries and payloads: %.2f GB/s (aim: %.2f)\n", read / 1e9, READ_AIM / 1e9);
                double reader = rate("read/reader");
                printf("read through the reader over ten interleaved files: %.2f GB/s, reader/walk %.3f\n",
                       reader / 1e9, read > 0 ? reader / read : 0.0);
                aims_met_ = journal >= APPEND_AIM && read >= READ_AIM;
        }

        bool aims_met() const { return aims_met_; }

      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name();
                name = name.substr(0, name.find("/iterations"));
                auto it = r.counters.find(name.rfind("read", 0) == 0 ? "bytes_per_second" : "items_per_second");
                if (it != r.counters.end())
                        rates_[name] = it->second;
        }

      private:
        std::map<std::string, double> rates_;
        mutable bool aims_met_ = false;
};

// Under callgrind: 200,000 of the benchmark's records, made before counting, appended to a new file
// with the benchmark's limits and copied by the floor, and one walk over that file.
void count_instructions() {
        constexpr uint64_t N = 200000;
        ShmDir dir;
        std::string path = dir.path + "/count.journal";
        {
                std::vector<Record> records;
                records.reserve(N);
                for (uint64_t i = 0; i < N; i++)
                        records.emplace_back(i);
                OwnedMMapCache cache{mmap_cache_new()};
                OwnedJournalFile f = create(path, cache.get());
                OwnedEvent e;
                if (vx_event_new(e.put()) < 0 || journal_file_enable_post_change_timer(f.get(), e.get(), 250000) < 0)
                        abort();
                callgrind_count::region("append", "journal", N, [&] {
                        for (const Record &r : records)
                                if (journal_file_append_entry(f.get(), nullptr, &BOOT, r.iov.data(), r.iov.size(),
                                                              nullptr, nullptr, nullptr, nullptr) < 0)
                                        abort();
                });
                MappedFloor floor(dir.path);
                callgrind_count::region("append", "mmap floor", N, [&] {
                        for (const Record &r : records)
                                floor.append(r);
                });
        }
        OwnedMMapCache cache{mmap_cache_new()};
        OwnedJournalFile f = open_read_only(path, cache.get());
        callgrind_count::region("sequential read", "journal", N, [&] { benchmark::DoNotOptimize(walk(f.get())); });
}

} // namespace

int main(int argc, char **argv) {
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions", count_instructions))
                return *status;
        bench::set_deadline(600);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
                return EXIT_FAILURE;
        Summary summary;
        benchmark::RunSpecifiedBenchmarks(&summary);
        summary.print_summary();
        benchmark::Shutdown();
        return bench::judged(summary.aims_met());
}
