// Fuzz target for the two file parsers of the device object: the kernel's uevent file and the device
// manager's database record. The first byte picks the parser; the rest is the file.
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "alloc-util.h"
#include "device-private.h"
#include "devnum-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "private-namespaces.h"
#include "string-util.h"

namespace {

constexpr const char *SYSPATH = "/sys/devices/virtual/fuzz/fuzz0";
constexpr const char *RECORD = "/run/hevo/data/c7:1"; // the device's own record

void write_all(const char *path, std::string_view content) {
        OwnedFd fd{open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        assert_se(fd);
        assert_se(write(fd.get(), content.data(), content.size()) == (ssize_t) content.size());
}

std::string read_all(const char *path) {
        OwnedStr s;
        size_t n;
        if (read_full_file(path, s.put(), &n) < 0)
                return "<missing>";
        return std::string(s.get(), n);
}

// A private mount namespace with tmpfs over /sys and /run: the device directory and the database
// are real files, and the machine's own stay untouched.
void enter_private_mounts() {
        fuzz::enter_private_namespaces(CLONE_NEWNS);
        assert_se(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        assert_se(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755") == 0);
        assert_se(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0);
        assert_se(mkdir("/sys/devices", 0755) == 0 && mkdir("/sys/devices/virtual", 0755) == 0 &&
                  mkdir("/sys/devices/virtual/fuzz", 0755) == 0 && mkdir(SYSPATH, 0755) == 0);
        assert_se(symlink("/sys/class/fuzz", "/sys/devices/virtual/fuzz/fuzz0/subsystem") == 0);
}

OwnedDevice new_device() {
        OwnedDevice d;
        assert_se(device_new_aux(d.put()) == 0);
        assert_se(device_set_syspath(d.get(), SYSPATH, false) == 0);
        return d;
}

bool has_line_end(const char *s) {
        return strpbrk(s, "\n\r");
}

// No property can hold a line end: it would forge lines of a record or of an event.
void check_properties(vx_device *d) {
        const char *value;
        for (const char *key = vx_device_get_property_first(d, &value); key;
             key = vx_device_get_property_next(d, &value))
                assert_se(!has_line_end(key) && !has_line_end(value));
}

void fuzz_uevent(std::string_view text) {
        write_all("/sys/devices/virtual/fuzz/fuzz0/uevent", text);
        OwnedDevice d = new_device();
        assert_se(device_read_uevent_file(d.get()) == 0);

        const char *s;
        if (vx_device_get_devname(d.get(), &s) >= 0)
                assert_se(!isempty(path_startswith(s, "/dev/")));
        dev_t devnum;
        if (vx_device_get_devnum(d.get(), &devnum) >= 0)
                assert_se(major(devnum) <= DEVNUM_MAJOR_MAX && minor(devnum) <= DEVNUM_MINOR_MAX);
        check_properties(d.get());
}

std::vector<std::string> sorted_lines(const std::string &s) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
                lines.push_back(s.substr(start, nl - start));
        lines.push_back(s.substr(start));
        std::sort(lines.begin(), lines.end());
        return lines;
}

// A record read and written again is stable: writing what was read back gives the same lines
// (sets may come out in another order).
void fuzz_record(std::string_view text) {
        write_all("/sys/devices/virtual/fuzz/fuzz0/uevent", "MAJOR=7\nMINOR=1\n");
        write_all("/run/fuzz-record", text);
        (void) unlink(RECORD);

        OwnedDevice first = new_device();
        assert_se(device_read_db_internal_filename(first.get(), "/run/fuzz-record") == 0);
        for (const char *tag = vx_device_get_tag_first(first.get()); tag; tag = vx_device_get_tag_next(first.get()))
                assert_se(filename_is_valid(tag));
        for (const char *link = vx_device_get_devlink_first(first.get()); link;
             link = vx_device_get_devlink_next(first.get()))
                assert_se(!isempty(path_startswith(link, "/dev/")));
        check_properties(first.get());

        assert_se(device_update_db(first.get()) == 0);
        std::string written = read_all(RECORD);
        OwnedDevice second = new_device();
        assert_se(device_read_db_internal(second.get(), false) == 0);
        assert_se(device_update_db(second.get()) == 0);
        assert_se(sorted_lines(read_all(RECORD)) == sorted_lines(written));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        enter_private_mounts();
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
        if (data[0] & 1)
                fuzz_record(text);
        else
                fuzz_uevent(text);
        return 0;
}
