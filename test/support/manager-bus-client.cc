// Outside clients of a manager under test.
#include "manager-bus-client.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "temp-dir.h"
#include "time-util.h"

extern char **environ;

namespace vxtest {

std::string run_while_serving(vx_event *event, const std::string &command) {
        TempDir dir{"bus-client"};
        std::string out = dir / "out";
        std::string line = command + " >" + out + " 2>&1";
        const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
                ADD_FAILURE() << "cannot run " << command;
                return "";
        }
        int status;
        while (waitpid(pid, &status, WNOHANG) == 0)
                if (int r = vx_event_run(event, 20 * USEC_PER_MSEC); r < 0) {
                        ADD_FAILURE() << "the event loop failed: " << r;
                        break;
                }
        std::ifstream f(out);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
}

std::string manager_bus_client(const std::string &as_uid) {
        std::string script = "/usr/bin/python3 " VX_TEST_SOURCE_DIR "/test/support/manager-bus-client.py";
        if (as_uid.empty())
                return script;
        return "setpriv --reuid=" + as_uid + " --regid=" + as_uid + " --clear-groups " + script;
}

} // namespace vxtest
