// Units' standard streams under vexmora-init as PID 1 of the guest: a getty-like unit on a virtual
// console reads a line typed into it, a service's output comes back out of the journal files of a log
// receiver with the fields of its stream and its unit's log settings, and with nobody listening the
// output goes to the kernel log. This program lays the guest's units out and drives them from the kernel log as its
// check unit.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "guest-layout.h"
#include "journal-receiver.h"
#include "journal-reader.h"
#include "logs-show.h"
#include "pid1-handover.h"

namespace {

using vxtest::KernelLog;
using vxtest::ReceivedStream;
using OwnedJournal = Owned<vx_journal, vx_journal_close>;

constexpr char kRun[] = "/run/streams-road";

std::string file_or_empty(const std::string &path) {
        return access(path.c_str(), F_OK) == 0 ? vxtest::read_file(path) : "";
}

// The screen of virtual console n as text, rows run together.
std::string screen(int n) {
        return file_or_empty("/dev/vcs" + std::to_string(n));
}

void getty_on_a_virtual_console() {
        // The prompt is on the console's screen once the unit runs on it.
        ASSERT_TRUE(vxtest::wait_until([] { return screen(5).find("road login: ") != std::string::npos; }))
                << screen(5);
        // It is the controlling terminal of the unit's session (the stat of a process in it).
        std::string st = vxtest::read_file(std::string(kRun) + "/getty.stat");
        std::vector<std::string> fields;
        for (size_t at = st.rfind(')') + 2, e; (e = st.find(' ', at)) != std::string::npos; at = e + 1)
                fields.push_back(st.substr(at, e - at));
        ASSERT_GT(fields.size(), 4u);
        EXPECT_EQ(fields[4], std::to_string(makedev(4, 5))) << st;

        // Typed on the console's keyboard queue, as a user would.
        int tty = open("/dev/tty5", O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(tty, 0) << strerror(errno);
        for (char c : std::string("alice\n"))
                EXPECT_EQ(ioctl(tty, TIOCSTI, &c), 0) << strerror(errno);
        close(tty);
        EXPECT_TRUE(vxtest::wait_until([] { return file_or_empty(std::string(kRun) + "/typed") == "hello alice\n"; }));
        // Once the unit is gone its console is given back to the kernel, or cleared where the kernel
        // still counts it in use right after the unit's last close.
        EXPECT_TRUE(vxtest::wait_until([] {
                return access("/sys/class/vc/vcs5", F_OK) < 0 || screen(5).find("road login") == std::string::npos;
        })) << screen(5);
}

struct Entry {
        std::string message, priority, identifier, unit, extra;
        bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Entry &e) {
        return o << e.message << " " << e.priority << " " << e.identifier << " " << e.unit << " " << e.extra;
}

std::vector<Entry> entries_of_unit(const std::string &journal, const char *unit) {
        std::vector<Entry> out;
        OwnedJournal j;
        const char *paths[] = {journal.c_str(), nullptr};
        EXPECT_EQ(vx_journal_open_files(j.put(), paths, 0), 0);
        if (!j)
                return out;
        EXPECT_EQ(add_matches_for_unit_full(j.get(), UnitMatchFlags(0), unit), 0);
        auto field = [&](const char *name) {
                const void *d;
                size_t l;
                if (vx_journal_get_data(j.get(), name, &d, &l) < 0)
                        return std::string();
                std::string s(static_cast<const char *>(d), l);
                return s.substr(s.find('=') + 1);
        };
        while (vx_journal_next(j.get()) > 0)
                out.push_back({field("MESSAGE"), field("PRIORITY"), field("SYSLOG_IDENTIFIER"), field("_VEXMORA_UNIT"),
                               field("ROAD")});
        return out;
}

void output_through_the_receiver(KernelLog &klog, vxtest::JournalReceiver &receiver, const std::string &journal) {
        EXPECT_NE(klog.wait_for("Finished log.service - Stream Log."), "");
        std::vector<ReceivedStream> streams = receiver.ended_streams_of("log.service");
        ASSERT_EQ(streams.size(), 1u) << "one stream for output and error";
        const ReceivedStream &s = streams[0];
        EXPECT_EQ(s.header, (std::vector<std::string>{"roadlog", "log.service", "5", "1", "0", "0", "0"}));
        EXPECT_GT(s.pid, 0);
        // What the manager published for the receiver, as the unit set it.
        EXPECT_EQ(s.level_max, "6");
        EXPECT_EQ(s.extra_fields, std::vector<std::string>{"ROAD=yes"});
        EXPECT_EQ(s.rate_interval, "5000000");
        EXPECT_EQ(s.rate_burst, "100");
        EXPECT_EQ(s.filter, std::string("\xff") + "secret");

        receiver.stop();
        // The level prefix sets a line's priority; the line above LogLevelMax= is dropped.
        EXPECT_EQ(entries_of_unit(journal, "log.service"),
                  (std::vector<Entry>{{"plain line", "5", "roadlog", "log.service", "yes"},
                                      {"an error", "3", "roadlog", "log.service", "yes"},
                                      {"to standard error", "5", "roadlog", "log.service", "yes"}}));

        // Nobody listens any more: the next service's output is in the kernel log.
        vxtest::write_file(std::string(kRun) + "/late", "");
        EXPECT_NE(klog.wait_for("a late line"), "");
}

// The scripts the services run, beside their units.
constexpr char kScripts[] = "/etc/vexmora/streams";

void lay_out(const std::string &root) {
        const std::string dir = root + "/etc/vexmora/system/", run = kRun, scripts = kScripts;
        vxtest::make_dirs(dir);
        vxtest::make_dirs(root + scripts);
        vxtest::write_file(dir + "default.target", "[Unit]\nDescription=Streams Default\n"
                                                   "Wants=log.path getty.service late.path\n");
        vxtest::write_file(root + scripts + "/log.sh", "echo plain line\necho '<3>an error'\necho '<7>too verbose'\n"
                                                       "echo to standard error >&2\n");
        // Started once the check listens for its output.
        vxtest::write_file(dir + "log.path", "[Unit]\nDefaultDependencies=no\n[Path]\nPathExists=" + run +
                                                     "/listening\nUnit=log.service\n");
        vxtest::write_file(dir + "log.service", "[Unit]\nDescription=Stream Log\nDefaultDependencies=no\n"
                                                "[Service]\nType=oneshot\nExecStart=/bin/busybox sh " +
                                                        scripts +
                                                        "/log.sh\nSyslogIdentifier=roadlog\nSyslogLevel=notice\n"
                                                        "LogLevelMax=info\nLogExtraFields=ROAD=yes\n"
                                                        "LogRateLimitIntervalSec=5s\nLogRateLimitBurst=100\n"
                                                        "LogFilterPatterns=~secret\n");
        vxtest::write_file(root + scripts + "/getty.sh", "mkdir -p " + run + "\ncat /proc/self/stat > " + run +
                                                                 "/getty.stat\nprintf 'road login: '\nread l\n"
                                                                 "echo \"hello $l\" > " +
                                                                 run + "/typed\n");
        vxtest::write_file(dir + "getty.service", "[Unit]\nDescription=Stream Getty\nDefaultDependencies=no\n"
                                                  "[Service]\nStandardInput=tty\nTTYPath=/dev/tty5\nTTYReset=yes\n"
                                                  "TTYVHangup=yes\nTTYVTDisallocate=yes\nExecStart=/bin/busybox sh " +
                                                          scripts + "/getty.sh\n");
        vxtest::write_file(dir + "late.path",
                           "[Unit]\nDefaultDependencies=no\n[Path]\nPathExists=" + run + "/late\nUnit=late.service\n");
        vxtest::write_file(dir + "late.service", "[Unit]\nDefaultDependencies=no\n[Service]\nType=oneshot\n"
                                                 "RemainAfterExit=yes\nExecStart=/bin/busybox echo a late line\n");
        vxtest::write_check_unit(root);
}

const vxtest::GuestLayout layout{lay_out};

TEST(VmStreams, GettyAndLogReceiverUnderPid1) {
        ASSERT_TRUE(vxtest::checking());
        KernelLog klog;
        ASSERT_TRUE(klog.ok()) << strerror(errno);
        const std::string run = kRun;
        vxtest::make_dirs(run);
        // Listening before the service starts; served by the check.
        vxtest::JournalReceiver receiver;
        const std::string journal = run + "/receiver.journal";
        receiver.run(journal);
        vxtest::write_file(run + "/listening", "");
        output_through_the_receiver(klog, receiver, journal);
        getty_on_a_virtual_console();
        printf("The kernel log of vexmora-init as PID 1:\n%s", vxtest::init_records("a late line").c_str());
}

} // namespace
