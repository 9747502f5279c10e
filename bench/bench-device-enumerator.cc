// Listing the devices of a fixed sysfs tree (read only) with their subsystem and node name: the
// enumerator's full scan, sorted, next to libsysfs opening every bus and class with its devices and
// reading each one's uevent attribute, with a summary per listing. The tree is made up, 1,000 devices on
// a tmpfs over /sys in a mount namespace of the program's own (as root), so that both list the same
// devices on any machine.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sysfs/libsysfs.h>

#include "bench-summary.h"
#include "deadline.h"
#include "short-mode.h"
#include "vexmora/vx-device.h"

namespace {

struct Listing {
        size_t devices = 0, with_devname = 0;
};

constexpr int BUSES = 5, CLASSES = 5, PER_SUBSYSTEM = 100;

void write_file(const std::string &path, const std::string &text) {
        std::ofstream f(path);
        f << text;
        if (!f)
                abort();
}

void link(const std::string &target, const std::string &path) {
        std::filesystem::create_symlink(target, path);
}

// Half the devices on buses, half of classes with device nodes, each with its uevent file and its
// subsystem link, the buses' and classes' directories linking to them as the kernel's do.
void make_tree() {
        namespace fs = std::filesystem;
        for (int b = 0; b < BUSES; b++) {
                std::string bus = "vbus" + std::to_string(b), root = "/sys/devices/platform/" + bus;
                fs::create_directories("/sys/bus/" + bus + "/devices");
                fs::create_directories("/sys/bus/" + bus + "/drivers");
                for (int i = 0; i < PER_SUBSYSTEM; i++) {
                        std::string name = bus + "-dev" + std::to_string(i), dir = root + "/" + name;
                        fs::create_directories(dir);
                        write_file(dir + "/uevent", "MODALIAS=vbus:" + name + "\n");
                        link("../../../../bus/" + bus, dir + "/subsystem");
                        link("../../../devices/platform/" + bus + "/" + name, "/sys/bus/" + bus + "/devices/" + name);
                }
        }
        for (int c = 0; c < CLASSES; c++) {
                std::string cls = "vclass" + std::to_string(c), root = "/sys/devices/virtual/" + cls;
                fs::create_directories("/sys/class/" + cls);
                for (int i = 0; i < PER_SUBSYSTEM; i++) {
                        std::string name = cls + "-node" + std::to_string(i), dir = root + "/" + name,
                                    dev = std::to_string(240 + c) + ":" + std::to_string(i);
                        fs::create_directories(dir);
                        write_file(dir + "/uevent", "MAJOR=" + std::to_string(240 + c) + "\nMINOR=" +
                                                            std::to_string(i) + "\nDEVNAME=" + cls + "/" + name + "\n");
                        write_file(dir + "/dev", dev + "\n");
                        link("../../../../class/" + cls, dir + "/subsystem");
                        link("../../devices/virtual/" + cls + "/" + name, "/sys/class/" + cls + "/" + name);
                }
        }
}

// The made-up tree over /sys, in a mount namespace of this process. Returns 0, or a reason on stderr and
// -1 when it cannot be made.
int setup_tree() {
        if (geteuid() != 0) {
                fprintf(stderr, "The device benchmark makes a sysfs tree in a mount namespace: it needs root\n");
                return -1;
        }
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755") < 0) {
                fprintf(stderr, "Cannot mount a tmpfs over /sys in a mount namespace: %s\n", strerror(errno));
                return -1;
        }
        // Neither side may check for sysfs itself: the tree is a tmpfs.
        if (setenv("VEXMORA_DEVICE_VERIFY_SYSFS", "0", 1) < 0 || setenv(SYSFS_PATH_ENV, "/sys", 1) < 0)
                abort();
        make_tree();
        return 0;
}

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
        bench::set_deadline(600);
        if (setup_tree() < 0)
                return bench::missing_peer();
        // Both must see every device of the tree and its node, or they would not have done the same work.
        constexpr size_t DEVICES = (BUSES + CLASSES) * PER_SUBSYSTEM, NODES = CLASSES * PER_SUBSYSTEM;
        Listing v = vexmora_listing(), p = libsysfs_listing();
        if (v.devices != DEVICES || p.devices != DEVICES || v.with_devname != NODES || p.with_devname != NODES) {
                fprintf(stderr, "Of %zu devices and %zu nodes vexmora sees %zu and %zu, libsysfs %zu and %zu\n",
                        DEVICES, NODES, v.devices, v.with_devname, p.devices, p.with_devname);
                return EXIT_FAILURE;
        }
        SummaryReporter reporter;
        return bench::run_with_summary(argc, argv, reporter);
}
