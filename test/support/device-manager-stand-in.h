// A stand-in for the device manager inside a sandbox with a made-up sysfs and a private /dev: block
// disks with their nodes and links, their database records and tag entries below the sandbox's
// /run/hevo, and their uevents sent on the device manager's group of the sandbox's network namespace.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device-monitor-private.h"
#include "device-private.h"
#include "fake-sysfs.h"
#include "files.h"
#include "vexmora/vx-device.h"

namespace vxtest {

struct StandInDisk {
        std::string name; // below /dev and /sys/devices/vxtest/block
        unsigned major, minor;
        std::vector<std::string> links; // below /dev, e.g. "disk/by-label/data"
        std::vector<std::string> properties = {};
        bool tagged = true; // with the current tag "vexmora"

        std::string syspath() const { return "/sys/devices/vxtest/block/" + name; }
        std::string id() const { return "b" + std::to_string(major) + ":" + std::to_string(minor); }
};

class DeviceManagerStandIn {
      public:
        // Call inside the sandbox: says the device manager runs, and opens the sender.
        DeviceManagerStandIn() {
                make_dirs("/run/hevo");
                write_file("/run/hevo/control", "");
                vx_device_monitor *m = nullptr;
                EXPECT_EQ(device_monitor_new_full(&m, MONITOR_NETLINK_GROUP_NONE, -1), 0);
                sender_.reset(m);
        }

        // The disk's sysfs directory, node, links, database record and tag entry, as the device manager
        // leaves them once it handled the disk; again for a disk that changed (links of its last state
        // that it lost are removed).
        void put(const StandInDisk &d) {
                namespace fs = std::filesystem;
                if (!fs::exists(d.syspath())) {
                        make_device_dir(d.syspath(),
                                        "MAJOR=" + std::to_string(d.major) + "\nMINOR=" + std::to_string(d.minor) +
                                                "\nDEVNAME=" + d.name + "\nDEVTYPE=disk\n",
                                        "block");
                        make_link(d.syspath(),
                                  "/sys/dev/block/" + std::to_string(d.major) + ":" + std::to_string(d.minor));
                        make_link(d.syspath(), "/sys/class/block/" + d.name);
                        EXPECT_EQ(mknod(("/dev/" + d.name).c_str(), S_IFBLK | 0600, makedev(d.major, d.minor)), 0);
                }
                std::string record;
                for (const std::string &l : d.links) {
                        std::error_code ec;
                        fs::remove("/dev/" + l, ec);
                        make_link("/dev/" + d.name, "/dev/" + l);
                        record += "S:" + l + "\n";
                }
                for (const std::string &p : d.properties)
                        record += "E:" + p + "\n";
                if (d.tagged)
                        record += "G:vexmora\nQ:vexmora\n";
                record += "V:1\n";
                write_db_record(d.id(), record);
                std::error_code ec;
                fs::remove("/run/hevo/tags/vexmora/" + d.id(), ec);
                if (d.tagged)
                        make_tag_entry("vexmora", d.id());
        }

        // The disk's uevent of action, as the device manager sends it once done with it.
        OwnedDevice event(const char *action, const StandInDisk &d, std::vector<std::string> extra = {}) {
                std::vector<std::string> v = {"ACTION=" + std::string(action),
                                              "DEVPATH=" + d.syspath().substr(4),
                                              "SUBSYSTEM=block",
                                              "DEVTYPE=disk",
                                              "DEVNAME=/dev/" + d.name,
                                              "MAJOR=" + std::to_string(d.major),
                                              "MINOR=" + std::to_string(d.minor),
                                              "SEQNUM=" + std::to_string(++seqnum_)};
                std::string links;
                for (const std::string &l : d.links)
                        links += (links.empty() ? "/dev/" : " /dev/") + l;
                if (!links.empty())
                        v.push_back("DEVLINKS=" + links);
                if (d.tagged) {
                        v.push_back("TAGS=:vexmora:");
                        v.push_back("CURRENT_TAGS=:vexmora:");
                }
                v.insert(v.end(), d.properties.begin(), d.properties.end());
                v.insert(v.end(), extra.begin(), extra.end());
                std::vector<char *> strv;
                for (std::string &e : v)
                        strv.push_back(e.data());
                strv.push_back(nullptr);
                vx_device *dev = nullptr;
                EXPECT_EQ(device_new_from_strv(&dev, strv.data()), 0);
                return OwnedDevice{dev};
        }

        // Sends the uevent on the device manager's group; > 0 when someone listens.
        ssize_t announce(const char *action, const StandInDisk &d, std::vector<std::string> extra = {}) {
                OwnedDevice dev = event(action, d, std::move(extra));
                return dev ? device_monitor_send(sender_.get(), nullptr, dev.get()) : -EINVAL;
        }

        vx_device_monitor *sender() { return sender_.get(); }

      private:
        OwnedDeviceMonitor sender_;
        unsigned seqnum_ = 0;
};

} // namespace vxtest
