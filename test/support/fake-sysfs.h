// A made-up sysfs for device tests: a tmpfs over /sys inside a sandbox, device directories with their
// uevent files and subsystem links, and the device objects built on them or on an event alone.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "device-private.h"
#include "files.h"
#include "sandbox.h"
#include "vexmora/vx-device.h"

namespace vxtest {

// A device directory with its uevent file and, unless subsystem is empty, its subsystem link.
inline void make_device_dir(const std::string &syspath, const std::string &uevent, const std::string &subsystem = "") {
        std::filesystem::create_directories(syspath);
        write_file(syspath + "/uevent", uevent);
        if (!subsystem.empty())
                std::filesystem::create_symlink("/sys/class/" + subsystem, syspath + "/subsystem");
}

// A symbolic link, with the directories above it.
inline void make_link(const std::string &target, const std::string &link) {
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        std::filesystem::create_symlink(target, link);
}

// A device of a class, listed in /sys/class/<subsystem>, with attribute files holding the values given (each
// with its newline).
inline void make_class_device(const std::string &syspath, const std::string &subsystem,
                              const std::vector<std::pair<std::string, std::string>> &attrs = {}) {
        make_device_dir(syspath, "", subsystem);
        make_link(syspath, "/sys/class/" + subsystem + "/" + std::filesystem::path(syspath).filename().string());
        for (auto &[attr, value] : attrs)
                write_file(syspath + "/" + attr, value + "\n");
}

// Runs body in a sandbox with a tmpfs over /sys, which is not checked for being sysfs.
inline void with_fake_sysfs(const std::function<void()> &body, SandboxOptions opts = {},
                            Location where = Location::current()) {
        run_in_sandbox(
                opts,
                [&](Sandbox &) {
                        ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                        ASSERT_EQ(setenv("VEXMORA_DEVICE_VERIFY_SYSFS", "0", 1), 0);
                        body();
                },
                where);
}

// The device at syspath, a failure of the calling test when there is none.
inline OwnedDevice device_at(const std::string &syspath) {
        vx_device *d = nullptr;
        EXPECT_EQ(vx_device_new_from_syspath(&d, syspath.c_str()), 0) << syspath;
        return OwnedDevice{d};
}

// A sealed network device made of its event form (DEVPATH /devices/virtual/net/<sysname>, the subsystem, an
// action, a sequence number and the properties given): its properties need no sysfs, its attributes are read
// below /sys. A failure of the calling test when it cannot be made.
inline OwnedDevice net_device_from_event(const std::vector<std::string> &properties,
                                         const std::string &sysname = "eth0") {
        std::vector<std::string> all = {"DEVPATH=/devices/virtual/net/" + sysname, "SUBSYSTEM=net", "ACTION=add",
                                        "SEQNUM=1"};
        all.insert(all.end(), properties.begin(), properties.end());
        std::vector<char *> strv;
        for (auto &s : all)
                strv.push_back(s.data());
        strv.push_back(nullptr);
        vx_device *d = nullptr;
        EXPECT_EQ(device_new_from_strv(&d, strv.data()), 0);
        return OwnedDevice{d};
}

// The device manager's database record of the device identifier id, and its entry in a tag's index.
inline void write_db_record(const std::string &id, const std::string &content) {
        make_dirs("/run/hevo/data");
        write_file("/run/hevo/data/" + id, content);
}
inline void make_tag_entry(const std::string &tag, const std::string &id) {
        make_dirs("/run/hevo/tags/" + tag);
        write_file("/run/hevo/tags/" + tag + "/" + id, "");
}

// The entries of an event form (KEY=value), each with its NUL.
inline std::string event_form(std::initializer_list<std::string_view> entries) {
        std::string s;
        for (auto e : entries) {
                s += e;
                s += '\0';
        }
        return s;
}

// The sealed device of an event form, a failure of the calling test when it does not build.
inline OwnedDevice event_device(std::string form) {
        vx_device *d = nullptr;
        EXPECT_EQ(device_new_from_nulstr(&d, form.data(), form.size()), 0);
        return OwnedDevice{d};
}

// A device that never looks at the file system for its identity.
inline OwnedDevice unverified_device(const char *syspath) {
        vx_device *d = nullptr;
        EXPECT_EQ(device_new_aux(&d), 0);
        OwnedDevice device{d};
        EXPECT_EQ(device_set_syspath(d, syspath, false), 0) << syspath;
        return device;
}

} // namespace vxtest
