// The executor's tests: a ServiceMachine whose account databases are the test's own (users and groups
// with known numbers, looked up through NSS's "files" alone), and a one-shot run of a unit that keeps what
// its process wrote to standard output and what it and the executor wrote to standard error. Make one
// inside run_in_cgroup_sandbox(), whose mount namespace takes the files' bind mounts.
#pragma once

#include <sys/types.h>

#include <string>

#include "cgroup-sandbox.h"
#include "files.h"
#include "service-machine.h"

namespace vxtest {

// The accounts: vxa is a member of vxshared; vxother and vxextra list nobody.
constexpr uid_t kVxaUid = 61001;
constexpr gid_t kVxaGid = 61001, kVxSharedGid = 61010, kVxOtherGid = 61020, kVxExtraGid = 61030;
constexpr const char *kVxaHome = "/home/vxa", *kVxaShell = "/bin/vxshell";

struct AccountFiles {
        FakeFile passwd{"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                       "vxa:x:61001:61001::/home/vxa:/bin/vxshell\n"};
        FakeFile group{"/etc/group", "root:x:0:\n"
                                     "vxa:x:61001:\n"
                                     "vxshared:x:61010:vxa\n"
                                     "vxother:x:61020:\n"
                                     "vxextra:x:61030:\n"};
        FakeFile nsswitch{"/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n"};
        // Dynamic users take the password database's lock while they pick.
        FakeFile pwd_lock{"/etc/.pwd.lock", ""};
};

struct ExecutorMachine : ServiceMachine {
        AccountFiles accounts;
        std::string out = scratch / "out", err = scratch / "err";

        explicit ExecutorMachine(const char *executor) : ServiceMachine(executor) {}

        struct Run {
                Service *s = nullptr;
                std::string out, err; // the process's standard output; its and the executor's standard error
                int status = -1;      // the main command's exit status
        };

        // The [Service] lines of a one-shot service whose streams go to out and err, then the lines (which
        // may override the type and the streams).
        std::string oneshot(const std::string &lines) const {
                return "Type=oneshot\nStandardOutput=truncate:" + out + "\nStandardError=truncate:" + err + "\n" +
                       lines;
        }

        // Loads name as oneshot(lines) and runs it.
        Run start(const char *name, const std::string &lines) {
                Service *s = load(name, oneshot(lines));
                return s ? run(s) : Run{};
        }

        // Starts the loaded service and runs the loop until its job is done.
        Run run(Service *s) {
                write_file(out, "");
                write_file(err, "");
                Run r{.s = s};
                EXPECT_EQ(job(s, JOB_START), 0) << log;
                run_until([&] { return !s->meta.job; });
                r.out = read_file(out);
                r.err = read_file(err);
                r.status = s->main_exec_status.status;
                return r;
        }
};

} // namespace vxtest
