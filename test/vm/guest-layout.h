// For the programs of guests that the kernel starts vexmora-init in (vm-runner.py --init): the files such a guest
// boots with, which the program writes below a scratch root on the host before the boot (the runner runs it with
// "--vx-lay-out ROOT" and puts the tree into the guest), and the unit that then runs the program's tests in the
// guest, its check unit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "files.h"

namespace vxtest {

using LayOut = void (*)(const std::string &root);

// Makes lay_out what "--vx-lay-out ROOT" runs (vm-main.cc): a program defines one at namespace scope.
struct GuestLayout {
        explicit GuestLayout(LayOut lay_out);
};

// Whether the program runs as its guest's check unit (set by write_check_unit()).
bool checking();

// Whether the guest holds the host's program at path: laid out on the host, whether the runner puts it in
// (its tools, named in VX_VM_TOOLS); in the guest, whether it is there.
inline bool guest_has(const std::string &path) {
        if (const char *tools = getenv("VX_VM_TOOLS"))
                return (" " + std::string(tools) + " ").find(" " + path + " ") != std::string::npos;
        return access(path.c_str(), X_OK) == 0;
}

// The check unit below root, wanted by the default target: the program itself (with args), its output on the
// console, where the runner reads it, with the runner's environment for the guest (/vx/check.env). Its start is
// reported first; vm-main.cc reports its end unless a test did (report_and_keep_running()) and then powers the
// guest off, as does its failure. unit and service are more lines of the [Unit] and [Service] sections. With
// default dependencies it starts once basic.target is reached.
inline void write_check_unit(const std::string &root, const std::string &args = "", const std::string &unit = "",
                             const std::string &service = "") {
        const std::string dir = root + "/etc/vexmora/system/";
        make_dirs(dir + "default.target.wants");
        write_file(dir + "vx-check.service",
                   "[Unit]\nDescription=Guest Check\nWants=vx-guest.service\nAfter=vx-guest.service\n"
                   "FailureAction=poweroff-force\n" +
                           unit +
                           "\n[Service]\nEnvironmentFile=-/vx/check.env\n"
                           "Environment=VX_VM_GUEST=1 VX_VM_CHECK=1 VX_VM_REPORTER=/vx/init "
                           "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
                           "StandardOutput=tty\nStandardError=tty\nExecStartPre=/vx/init start\nExecStart=" +
                           read_link("/proc/self/exe") + (args.empty() ? "" : " " + args) + "\n" + service);
        if (symlink("../vx-check.service", (dir + "default.target.wants/vx-check.service").c_str()) < 0)
                throw errno_error("symlink vx-check.service");
}

} // namespace vxtest
