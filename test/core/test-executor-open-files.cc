// The descriptors a unit's process gets besides its standard streams, read from the process: the files
// of OpenFile= opened as their options say and named in LISTEN_FDNAMES, and the blocking mode
// NonBlocking= gives the passed sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "executor-machine.h"
#include "log-capture.h"
#include "socket.h"

namespace {

using vxtest::ExecutorMachine;

struct Machine : ExecutorMachine {
        Machine() : ExecutorMachine(VX_EXECUTOR_PATH) {}
};

// The first line, then the access mode, append and non-blocking bits of each "flags:" line after it.
struct Seen {
        // What the shell echoes before any descriptor is listed: its PID, the number of passed
        // descriptors and their names, as in "812 4 ro:log:tr:rw".
        std::string first;
        // One entry for each passed descriptor, in ascending order from 3, so that index 0 belongs
        // to descriptor 3.
        std::vector<int> flags;
};

// Splits the output of kShowFds. Empty output gives an empty first line and no flags, which the
// comparisons then report as a mismatch.
Seen parse(const std::string &out) {
        Seen seen;
        std::istringstream in(out);
        std::getline(in, seen.first);
        // The kernel prints the flags in octal, hence base 8. The mask drops bits the tests don't
        // compare, such as O_LARGEFILE: 0102001 becomes 02001, which is O_WRONLY | O_APPEND.
        for (std::string key, value; in >> key >> value;)
                if (key == "flags:")
                        seen.flags.push_back(static_cast<int>(strtol(value.c_str(), nullptr, 8)) &
                                             (O_ACCMODE | O_APPEND | O_NONBLOCK));
        return seen;
}

// The single quote after sh -c stays open, so that a caller can append further commands; each
// caller has to close it. With LISTEN_FDS=4 the loop covers descriptors 3 to 6. The grep reads its
// own /proc/self, which works because it inherits the shell's descriptors.
constexpr const char *kShowFds = "/bin/sh -c 'echo \"$LISTEN_PID $LISTEN_FDS $LISTEN_FDNAMES\"; "
                                 "for fd in $(seq 3 $((2 + LISTEN_FDS))); do grep ^flags: /proc/self/fdinfo/$fd; done";

// Each file opened as its options say, in order after the other descriptors; a graceful one that is
// missing is left out, any other fails the start.
TEST(ExecutorOpenFiles, FilesOpenedAsTheirOptionsSay) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                // The old contents matter: they tell appending from overwriting in one file, and
                // show in another that truncation took place.
                std::string ro = mc.scratch.file("ro", "ro\n"), app = mc.scratch.file("app", "old\n"),
                            tr = mc.scratch.file("tr", "gone\n"), rw = mc.scratch.file("rw", "");
                // An empty name, as in "::truncate", or none at all falls back to the file's own
                // name. The echo to descriptor 4 reaches the second file, the one named log.
                auto run =
                        mc.start("files.service",
                                 "OpenFile=" + ro + ":ro:read-only\nOpenFile=" + app + ":log:append\nOpenFile=" + tr +
                                         "::truncate\nOpenFile=" + rw + "\nOpenFile=" + mc.scratch.path() +
                                         "/missing:gone:graceful\nExecStart=" + kShowFds + "; echo more >&4'\n");
                ASSERT_NE(run.s, nullptr);
                ASSERT_EQ(run.s->result, SERVICE_SUCCESS) << run.err << mc.log;
                Seen seen = parse(run.out);
                // Five files are asked for but four are counted, since the missing graceful one
                // takes neither a descriptor nor a name.
                EXPECT_EQ(seen.first, std::to_string(run.s->main_exec_status.pid) + " 4 ro:log:tr:rw") << run.out;
                // Truncation leaves no trace in these bits, so the third file shows plain O_WRONLY
                // and its content is checked separately below.
                EXPECT_EQ(seen.flags, (std::vector<int>{O_RDONLY, O_WRONLY | O_APPEND, O_WRONLY, O_RDWR})) << run.out;
                EXPECT_EQ(vxtest::read_file(app), "old\nmore\n");
                EXPECT_EQ(vxtest::read_file(tr), "");
                EXPECT_LOGGED(mc.log, "Failed to open OpenFile= file '" + mc.scratch.path() + "/missing', ignoring");

                // The same missing path without graceful: the start now ends with status 202 and
                // the log gives the error instead of "ignoring".
                run = mc.start("missing.service", "OpenFile=" + mc.scratch.path() + "/missing\nExecStart=/bin/true\n");
                ASSERT_NE(run.s, nullptr);
                EXPECT_EQ(run.s->result, SERVICE_FAILURE_EXIT_CODE);
                EXPECT_EQ(run.status, 202);
                EXPECT_LOGGED(mc.log,
                              "Failed to open OpenFile= file '" + mc.scratch.path() + "/missing': No such file");
        });
}

// The manager listens without blocking; the service gets the socket in the mode NonBlocking= says.
TEST(ExecutorOpenFiles, NonBlockingSetsTheModeOfPassedSockets) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                // Both passes share one machine, so each uses unit names and a socket path of its
                // own.
                for (bool non_blocking : {true, false}) {
                        SCOPED_TRACE(non_blocking);
                        std::string name = non_blocking ? "nb-yes" : "nb-no";
                        Service *s = mc.load((name + ".service").c_str(),
                                             mc.oneshot(std::string("NonBlocking=") + (non_blocking ? "yes" : "no") +
                                                        "\nExecStart=" + kShowFds + "'\n"));
                        ASSERT_NE(s, nullptr);
                        vxtest::write_file(mc.dir + "/" + name + ".socket",
                                           "[Unit]\nDefaultDependencies=no\n[Socket]\nListenStream=/run/" + name +
                                                   ".sock\n");
                        Unit *u = nullptr;
                        mc.call([&] {
                                // A failure here doesn't leave the test, only the lambda's caller
                                // can do that; the check on u below ends it if no unit came back.
                                EXPECT_GE(manager_load_unit_prepare(mc.m, (name + ".socket").c_str(), nullptr, nullptr,
                                                                    &u),
                                          0);
                                manager_dispatch_load_queue(mc.m);
                        });
                        ASSERT_NE(u, nullptr);
                        ASSERT_EQ(mc.job(reinterpret_cast<Service *>(u), JOB_START), 0);
                        // The service is run only once the socket listens, so that there is a
                        // descriptor to pass to it.
                        mc.run_until([&] { return SOCKET(u)->state == SOCKET_LISTENING; });

                        auto run = mc.run(s);
                        ASSERT_EQ(s->result, SERVICE_SUCCESS) << run.err << mc.log;
                        Seen seen = parse(run.out);
                        // The socket unit sets no descriptor name, so its full unit name appears,
                        // such as "nb-yes.socket".
                        EXPECT_EQ(seen.first, std::to_string(s->main_exec_status.pid) + " 1 " + name + ".socket");
                        EXPECT_EQ(seen.flags, (std::vector<int>{O_RDWR | (non_blocking ? O_NONBLOCK : 0)})) << run.out;
                }
        });
}

} // namespace
