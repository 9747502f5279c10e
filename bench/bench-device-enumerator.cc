// Listing the devices of the machine's sysfs (read only) with their subsystem and node name: the
// enumerator's full scan, sorted, next to libsysfs opening every bus and class with its devices and
// reading each one's uevent attribute, with a summary per listing.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include <sysfs/libsysfs.h>

#include "bench-summary.h"
#include "vexmora/vx-device.h"

namespace {

struct Listing {
        size_t devices = 0, with_devname = 0;
};

Listing vexmora_listing() {
        Listing l;
        vx_device_enumerator *e = nullptr;
        if (vx_device_enumerator_new(&e) < 0 || vx_device_enumerator_allow_uninitialized(e) < 0)
                abort();
        for (vx_device *d = vx_device_enumerator_get_device_first(e); d; d = vx_device_enumerator_get_device_next(e)) {
                const char *subsystem, *devname;
                (void) vx_device_get_subsystem(d, &subsystem);
                l.devices++;
                if (vx_device_get_devname(d, &devname) >= 0)
                        l.with_devname++;
        }
        vx_device_enumerator_unref(e);
        return l;
}

// The uevent attribute names the node, as the kernel has it (without "/dev/").
bool has_devname(struct sysfs_attribute *uevent) {
        if (!uevent || !uevent->value)
                return false;
        const char *p = uevent->value;
        return strncmp(p, "DEVNAME=", 8) == 0 || strstr(p, "\nDEVNAME=");
}

Listing libsysfs_listing() {
        Listing l;
        if (struct dlist *buses = sysfs_open_directory_list("/sys/bus")) {
                char *name;
                dlist_for_each_data(buses, name, char) {
                        struct sysfs_bus *bus = sysfs_open_bus(name);
                        if (!bus)
                                continue;
                        if (struct dlist *devices = sysfs_get_bus_devices(bus)) {
                                struct sysfs_device *dev;
                                dlist_for_each_data(devices, dev, struct sysfs_device) {
                                        benchmark::DoNotOptimize(dev->subsystem);
                                        l.devices++;
                                        l.with_devname += has_devname(sysfs_get_device_attr(dev, "uevent"));
                                }
                        }
                        sysfs_close_bus(bus);
                }
                sysfs_close_list(buses);
        }
        if (struct dlist *classes = sysfs_open_directory_list("/sys/class")) {
                char *name;
                dlist_for_each_data(classes, name, char) {
                        struct sysfs_class *cls = sysfs_open_class(name);
                        if (!cls)
                                continue;
                        if (struct dlist *devices = sysfs_get_class_devices(cls)) {
                                struct sysfs_class_device *dev;
                                dlist_for_each_data(devices, dev, struct sysfs_class_device) {
                                        benchmark::DoNotOptimize(dev->classname);
                                        l.devices++;
                                        l.with_devname += has_devname(sysfs_get_classdev_attr(dev, "uevent"));
                                }
                        }
                        sysfs_close_class(cls);
                }
                sysfs_close_list(classes);
        }
        return l;
}

void report(benchmark::State &state, const Listing &l) {
        state.counters["devices"] = double(l.devices);
        state.counters["nodes"] = double(l.with_devname);
}

void BM_Vexmora(benchmark::State &state) {
        Listing l;
        for (auto _ : state)
                l = vexmora_listing();
        report(state, l);
}
BENCHMARK(BM_Vexmora)->Name("list/vexmora")->Unit(benchmark::kMillisecond);

void BM_Libsysfs(benchmark::State &state) {
        Listing l;
        for (auto _ : state)
                l = libsysfs_listing();
        report(state, l);
}
BENCHMARK(BM_Libsysfs)->Name("list/libsysfs")->Unit(benchmark::kMillisecond);

// Shows the runs as usual, then the time of a listing and per listed device of each.
class SummaryReporter : public bench::SummaryReporter {
      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name();
                std::string library = name.substr(name.find('/') + 1);
                double ms = r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
                auto devices = r.counters.find("devices");
                results_[library] = {ms, devices == r.counters.end() ? 0.0 : double(devices->second)};
        }

        // A ratio above 1 means libsysfs takes longer than vexmora.
        void print_summary() const override {
                auto v = results_.find("vexmora"), p = results_.find("libsysfs");
                if (v == results_.end() || p == results_.end())
                        return;
                printf("\n%-20s %12s %12s %16s\n", "", "vexmora", "libsysfs", "libsysfs/vexmora");
                printf("%-20s %12.2f %12.2f %16.2f\n", "ms per listing", v->second.ms, p->second.ms,
                       p->second.ms / v->second.ms);
                double vd = v->second.ms * 1e3 / v->second.devices, pd = p->second.ms * 1e3 / p->second.devices;
                printf("%-20s %12.2f %12.2f %16.2f\n", "us per device", vd, pd, pd / vd);
                printf("%-20s %12.0f %12.0f\n", "devices", v->second.devices, p->second.devices);
        }

      private:
        struct Result {
                double ms, devices;
        };
        std::map<std::string, Result> results_;
};

} // namespace

int main(int argc, char **argv) {
        // Both must see the same device nodes, or they would not have done the same work.
        Listing v = vexmora_listing(), p = libsysfs_listing();
        if (v.with_devname != p.with_devname) {
                fprintf(stderr, "vexmora sees %zu device nodes, libsysfs %zu\n", v.with_devname, p.with_devname);
                return EXIT_FAILURE;
        }
        SummaryReporter reporter;
        return bench::run_with_summary(argc, argv, reporter);
}
