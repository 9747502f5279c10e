// The device-manager helpers: node-name sanitizing, progress properties, vendor and model names, the
// configuration file, availability and the queue, uevent log lines, and waiting for a device that a
// stand-in device manager announces on its netlink group.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/netlink.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "device-monitor-private.h"
#include "device-private.h"
#include "fake-sysfs.h"
#include "files.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "hevo-util.h"
#include "log.h"
#include "poisoned.h"
#include "sandbox.h"
#include "time-util.h"
#include "vexmora/vx-device.h"

namespace {

using vxtest::device_at;
using vxtest::event_device;
using vxtest::event_form;
using vxtest::make_device_dir;
using vxtest::with_fake_sysfs;
using vxtest::write_db_record;

// Checks string clean-up, device properties, configuration, log lines and the waits for a device
// to be processed. Tables drive the plain helpers, with devices built either from a fake sysfs
// directory plus a database record or from the text of a uevent. The wait tests pair two
// processes: announce() forks a sender that holds its events back until group_listener_exists()
// sees the waiter's socket, then the waiter in the parent returns the device, and
// expect_announced() reaps the sender. The order matters, because an event sent before the waiter
// has subscribed would be lost.
constexpr const char *WAITED = "/sys/devices/virtual/misc/vxwait";
// Names the database record under /run/hevo/data. This device has no device number, so the name is
// built from subsystem and device name; the block device further down uses "b7:99" instead.
constexpr const char *WAITED_ID = "+misc:vxwait";

// The length limits what is read, not what is written. With a limit of 4, "  a  b  " is read as "
// a ", and the blank at the end yields no "_" because nothing follows it within the limit. Leading
// and trailing blanks vanish, and a run in the middle becomes one "_".
TEST(HevoReplaceWhitespace, Table) {
        struct {
                const char *str;
                size_t len;
                const char *out;
        } cases[] = {
                {"  a  b  ", 10, "a_b"},     {"  a  b  ", 4, "a"}, // the read limit is reached inside the blanks
                {"  a  b  ", 2, ""},                               // the leading blanks use it up
                {"a\tb\r\n c", 20, "a_b_c"}, {"abc", 2, "ab"},     {"", 5, ""}, {" \t ", 5, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string("\"") + c.str + "\" " + std::to_string(c.len));
                // One byte more than the limit, for the terminator: "abc" with 2 needs three
                // bytes. The '#' filling makes a terminator that was not written show up in the
                // comparison.
                std::string to(c.len + 1, '#');
                EXPECT_EQ(hevo_replace_whitespace(c.str, to.data(), c.len), strlen(c.out));
                EXPECT_STREQ(to.c_str(), c.out);
        }
}

// The white list adds allowed characters to the built-in set, and nullptr adds none. The result
// counts replacements: in "a b/c" both the blank and the slash go, giving 2, while a white list of
// " " leaves just the slash, giving 1. A "\x2f" escape is kept whole, but a lone backslash is
// replaced.
TEST(HevoReplaceChars, Table) {
        struct {
                const char *str, *white, *out;
                size_t replaced;
        } cases[] = {
                {"a b/c", nullptr, "a_b_c", 2},
                {"a b/c", " ", "a b_c", 1},
                {"a\tb", " ", "a b", 1},   // white space becomes a blank where blanks are allowed
                {"a\tb", "/", "a_b", 1},   // else "_"
                {"a\tb", "\t", "a\tb", 0}, // or stays when allowed itself
                {"x\\x2fy", nullptr, "x\\x2fy", 0},
                {"caf\xc3\xa9", nullptr, "caf\xc3\xa9", 0},
                {"\xff\xc3", nullptr, "__", 2}, // no valid UTF-8
                {"a\\", nullptr, "a_", 1},
                {"#+-.:=@_", nullptr, "#+-.:=@_", 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.str);
                // The helper edits in place, so it gets a copy. Comparing whole std::string
                // objects also checks that the length stayed the same, since every replaced byte
                // or character here becomes one byte.
                std::string s = c.str;
                EXPECT_EQ(hevo_replace_chars(s.data(), c.white), c.replaced);
                EXPECT_EQ(s, c.out);
        }
}

TEST(HevoUtil, ProgressProperties) {
        with_fake_sysfs([] {
                make_device_dir(WAITED, "", "misc");
                // A record without ID_PROCESSING counts as processed, a true value means work is
                // still going on, and a value that is no boolean is an error. The case without a
                // record must follow one that wrote it, as it unlinks that file.
                struct {
                        const char *record; // nullptr: none
                        int processed;
                } cases[] = {
                        {"I:1\n", 1},
                        {"E:ID_PROCESSING=1\n", 0},
                        {"E:ID_PROCESSING=0\n", 1},
                        {"E:ID_PROCESSING=maybe\n", -EINVAL},
                        {nullptr, 0},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.record ? c.record : "(no record)");
                        if (c.record)
                                write_db_record(WAITED_ID, c.record);
                        else
                                ASSERT_EQ(unlink((std::string("/run/hevo/data/") + WAITED_ID).c_str()), 0);
                        // Made after the record has been written or removed, so that the device is
                        // looked up in the state under test.
                        OwnedDevice d = device_at(WAITED);
                        EXPECT_EQ(device_is_processed(d.get()), c.processed);
                }
        });

        // Unlike the processing state, this one comes from the properties of the event itself, so
        // no database is involved.
        struct {
                const char *renaming; // nullptr: none
                int result;
        } renames[] = {{nullptr, 0}, {"ID_RENAMING=1", 1}, {"ID_RENAMING=no", 0}, {"ID_RENAMING=x", -EINVAL}};
        for (const auto &c : renames) {
                SCOPED_TRACE(c.renaming ? c.renaming : "(none)");
                // event_form() strings can be joined: an extra property is simply appended to the
                // serialized event before it is parsed.
                std::string form =
                        event_form({"ACTION=move", "DEVPATH=/devices/virtual/net/vx0", "SUBSYSTEM=net", "SEQNUM=3"});
                if (c.renaming)
                        form += event_form({c.renaming});
                OwnedDevice d = event_device(form);
                EXPECT_EQ(device_is_renaming(d.get()), c.result);
                EXPECT_TRUE(device_for_action(d.get(), VX_DEVICE_MOVE));
                EXPECT_FALSE(device_for_action(d.get(), VX_DEVICE_ADD));
                // The invalid action must not match, not even by way of an error code taken for an
                // action.
                EXPECT_FALSE(device_for_action(d.get(), _VX_DEVICE_ACTION_INVALID));
        }
}

TEST(HevoUtil, VendorAndModelNames) {
        std::string base = event_form({"ACTION=add", "DEVPATH=/devices/virtual/usb/vx0", "SUBSYSTEM=usb", "SEQNUM=3"});
        // Vendor and model are looked up independently: the database name wins where it exists,
        // otherwise the raw property is used. The second case mixes both, with a raw vendor and a
        // model from the database.
        struct {
                std::vector<std::string_view> props;
                const char *vendor, *model; // nullptr: -ENOENT
        } cases[] = {
                {{"ID_VENDOR=raw", "ID_VENDOR_FROM_DATABASE=Known Inc.", "ID_MODEL=m1"}, "Known Inc.", "m1"},
                {{"ID_VENDOR=raw", "ID_MODEL_FROM_DATABASE=Model 2", "ID_MODEL=m2"}, "raw", "Model 2"},
                {{}, nullptr, nullptr},
        };
        for (const auto &c : cases) {
                std::string form = base;
                for (auto p : c.props)
                        form += event_form({p});
                OwnedDevice d = event_device(form);
                // Poisoned outputs show whether a lookup that fails with -ENOENT leaves the
                // caller's pointer alone.
                vxtest::Poisoned<const char *> vendor, model;
                int rv = device_get_vendor_string(d.get(), vendor.put()),
                    rm = device_get_model_string(d.get(), model.put());
                EXPECT_EQ(rv, c.vendor ? 0 : -ENOENT);
                EXPECT_EQ(rm, c.model ? 0 : -ENOENT);
                // In this table vendor and model are either both present or both missing, so one
                // test covers the two.
                if (c.vendor) {
                        EXPECT_STREQ(vendor.get(), c.vendor);
                        EXPECT_STREQ(model.get(), c.model);
                } else {
                        EXPECT_TRUE(vendor.untouched());
                        EXPECT_TRUE(model.untouched());
                }
        }

        // The extra map is a fallback only: ID_SERIAL is in both places and the device's "s1"
        // beats "s2", while ID_PATH comes from the map. Without a map the same key is -ENOENT.
        OwnedDevice d = event_device(base + event_form({"ID_SERIAL=s1"}));
        Hashmap *extra = hashmap_new(&string_hash_ops);
        ASSERT_NE(extra, nullptr);
        OwnedHashmap owned{extra};
        // The map stores plain pointers to string literals; the casts satisfy its signature, and
        // nothing here may write to or free the values. A result of 1 means a new entry was added.
        ASSERT_EQ(hashmap_put(extra, "ID_SERIAL", const_cast<char *>("s2")), 1);
        ASSERT_EQ(hashmap_put(extra, "ID_PATH", const_cast<char *>("p2")), 1);
        const char *v;
        EXPECT_EQ(device_get_property_value_with_fallback(d.get(), "ID_SERIAL", extra, &v), 1);
        EXPECT_STREQ(v, "s1");
        EXPECT_EQ(device_get_property_value_with_fallback(d.get(), "ID_PATH", extra, &v), 1);
        EXPECT_STREQ(v, "p2");
        EXPECT_EQ(device_get_property_value_with_fallback(d.get(), "ID_PATH", nullptr, &v), -ENOENT);
        EXPECT_EQ(device_get_property_value_with_fallback(d.get(), "ID_NONE", extra, &v), -ENOENT);
}

TEST(HevoUtil, ConfigurationQueueAndAvailability) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // A known starting level, so that the first call shows that a missing
                // configuration file is no error and leaves the level as it was.
                log_set_max_level(LOG_INFO);
                EXPECT_EQ(hevo_parse_config(), 0);
                EXPECT_EQ(log_get_max_level(), LOG_INFO);
                vxtest::make_dirs("/run/hevo/hevo.conf.d");
                vxtest::write_file("/run/hevo/hevo.conf", "hevo_log=debug\n");
                EXPECT_EQ(hevo_parse_config(), 0);
                EXPECT_EQ(log_get_max_level(), LOG_DEBUG);
                // Drop-ins come after the main file.
                vxtest::write_file("/run/hevo/hevo.conf.d/10-quiet.conf", "hevo_log=3\n");
                EXPECT_EQ(hevo_parse_config(), 0);
                // Both files are read and the later assignment wins: "debug" from the main file is
                // overridden by 3, the numeric form of LOG_ERR.
                EXPECT_EQ(log_get_max_level(), LOG_ERR);

                EXPECT_EQ(hevo_queue_is_empty(), 1);
                // The existence of the file is what counts: even with no content it means that the
                // queue is not empty.
                vxtest::write_file("/run/hevo/queue", "");
                EXPECT_EQ(hevo_queue_is_empty(), 0);

                // A read-only /sys, as in a container: no device manager. The answer is kept until reset.
                ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", MS_RDONLY, nullptr), 0) << strerror(errno);
                // The reset has to follow the mount, otherwise an answer found earlier could still
                // be returned.
                reset_cached_hevo_availability();
                EXPECT_EQ(hevo_available(), 0);
                // A remount replaces the flags, so leaving out MS_RDONLY makes /sys writable. The
                // next call still says 0 because of the kept answer, and the reset after it brings
                // out the 1.
                ASSERT_EQ(mount(nullptr, "/sys", nullptr, MS_REMOUNT, nullptr), 0) << strerror(errno);
                EXPECT_EQ(hevo_available(), 0);
                reset_cached_hevo_availability();
                EXPECT_EQ(hevo_available(), 1);
        });
}

// The log level is process-wide state, so the changes to it stay in the child.
TEST(HevoUtil, UeventLogLine) {
        vxtest::run_in_child([] {
                std::string base = event_form(
                        {"ACTION=remove", "DEVPATH=/devices/virtual/misc/vxlog", "SUBSYSTEM=misc", "SEQNUM=1234"});
                OwnedDevice plain = event_device(base),
                            triggered =
                                    event_device(base + event_form({"SYNTH_UUID=0123456789abcdef0123456789abcdef"})),
                            untriggered = event_device(base + event_form({"SYNTH_UUID=0"}));
                // A null and an empty prefix both drop the prefix together with its blank.
                // SYNTH_UUID=0 stands for no UUID and is left out of the line, while a real one is
                // printed in the dashed form.
                struct {
                        vx_device *device;
                        const char *prefix, *line;
                } cases[] = {
                        {plain.get(), "remove", "remove (SEQNUM=1234, ACTION=remove)\n"},
                        {plain.get(), nullptr, "(SEQNUM=1234, ACTION=remove)\n"},
                        {triggered.get(), "x",
                         "x (SEQNUM=1234, ACTION=remove, UUID=01234567-89ab-cdef-0123-456789abcdef)\n"},
                        {untriggered.get(), "", "(SEQNUM=1234, ACTION=remove)\n"},
                };
                log_set_max_level(LOG_DEBUG);
                for (const auto &c : cases) {
                        // Capturing starts anew for each case, because reading the captured text
                        // also ends the capture.
                        testing::internal::CaptureStderr();
                        log_device_uevent(c.device, c.prefix);
                        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
                }
                // The line is logged at debug level: at LOG_INFO nothing at all may reach stderr.
                log_set_max_level(LOG_INFO);
                testing::internal::CaptureStderr();
                log_device_uevent(plain.get(), "remove");
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        });
}

// Whether a uevent socket of this network namespace has joined the device manager's group: then the
// waiter listens.
bool group_listener_exists() {
        // The table lists the sockets of the reader's own network namespace. A listener that was
        // already there would release the sender too early, so the wait tests depend on a
        // namespace without one.
        std::ifstream f("/proc/net/netlink");
        std::string line;
        std::getline(f, line); // the header
        while (std::getline(f, line)) {
                std::istringstream fields(line);
                std::string sk, groups;
                int protocol;
                unsigned long pid;
                // The first four columns are the socket address, the protocol, the port ID and the
                // group mask; the rest of the line is ignored.
                fields >> sk >> protocol >> pid >> groups;
                // The mask is printed in hexadecimal without a prefix, hence base 16. Bit value 2
                // is the device manager's group; the kernel's own group has bit value 1, so a
                // socket on that one alone does not count.
                if (protocol == NETLINK_KOBJECT_UEVENT && (strtoul(groups.c_str(), nullptr, 16) & 2))
                        return true;
        }
        return false;
}

// A stand-in device manager in a child process: once someone listens, it announces the events.
pid_t announce(std::vector<std::string> forms) {
        // The parent gets the PID back at once and goes on to wait. The child never returns into
        // the test body: each of its paths ends in exit_child(), with a code that tells which step
        // failed.
        pid_t pid = fork();
        if (pid != 0)
                return pid;
        vx_device_monitor *m = nullptr;
        // The sending monitor joins no group. If it did, group_listener_exists() would find the
        // sender's own socket and the events would go out before the waiter listens.
        if (device_monitor_new_full(&m, MONITOR_NETLINK_GROUP_NONE, -EBADF) < 0)
                vxtest::exit_child(2);
        // Bounds the wait at 60 seconds on a clock that does not jump, so a waiter that fails
        // early cannot leave the child spinning forever.
        usec_t deadline = now(CLOCK_MONOTONIC) + 60 * USEC_PER_SEC;
        while (!group_listener_exists()) {
                if (now(CLOCK_MONOTONIC) > deadline)
                        vxtest::exit_child(3);
                sched_yield();
        }
        // Events go out in the given order, on which the tests rely when an earlier event must be
        // passed over. A send result of 0 counts as failure too, not just a negative one.
        for (auto &form : forms) {
                vx_device *d = nullptr;
                if (device_new_from_nulstr(&d, form.data(), form.size()) < 0 || device_monitor_send(m, nullptr, d) <= 0)
                        vxtest::exit_child(4);
                vx_device_unref(d);
        }
        vxtest::exit_child(0);
}

// Call this after the wait has returned, as it blocks until the sender exits. The raw status is
// printed on failure: exit code 3, the missed deadline, shows as 768, which is 3 << 8.
void expect_announced(pid_t pid) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The path is WAITED without "/sys", as uevents give it. The extra part must already be in
// event_form() shape, because it is appended unchanged.
std::string waited_event(const char *action, const std::string &extra = "") {
        return event_form({std::string("ACTION=") + action, "DEVPATH=/devices/virtual/misc/vxwait", "SUBSYSTEM=misc",
                           "SEQNUM=5"}) +
               extra;
}

// There is neither a database record nor a sender, so the timeout is the one way out. The output
// must stay untouched, and the failure must be logged.
TEST(HevoWait, TimesOut) {
        with_fake_sysfs([] {
                make_device_dir(WAITED, "", "misc");
                OwnedDevice d = device_at(WAITED);
                vxtest::Poisoned<vx_device *> ret;
                // Taken before the call and compared after it, so the lower bound covers the whole
                // wait. The upper bound is generous on purpose: a slow machine must not fail, a
                // hang must.
                usec_t start = now(CLOCK_MONOTONIC);
                testing::internal::CaptureStderr();
                EXPECT_EQ(device_wait_for_initialization(d.get(), nullptr, 100 * USEC_PER_MSEC, ret.put()), -ETIMEDOUT);
                std::string log = testing::internal::GetCapturedStderr();
                usec_t elapsed = now(CLOCK_MONOTONIC) - start;
                EXPECT_GE(elapsed, 100 * USEC_PER_MSEC);
                EXPECT_LT(elapsed, 30 * USEC_PER_SEC);
                EXPECT_NE(log.find("Failed to wait for device to be initialized: "), std::string::npos) << log;
                EXPECT_TRUE(ret.untouched());
        });
}

TEST(HevoWait, ProcessedAlready) {
        with_fake_sysfs([] {
                make_device_dir(WAITED, "", "misc");
                write_db_record(WAITED_ID, "I:1\n");
                OwnedDevice d = device_at(WAITED);
                vx_device *ret = nullptr;
                // A timeout of 0 is enough, since the database already marks the device as
                // processed and no event is needed.
                ASSERT_EQ(device_wait_for_initialization(d.get(), nullptr, 0, &ret), 0);
                // The result is the very object passed in, yet it carries a reference of its own:
                // both d and got release one.
                OwnedDevice got{ret};
                EXPECT_EQ(ret, d.get());

                // A link that leads to a processed device: found without waiting.
                make_device_dir("/sys/devices/virtual/block/vxblk", "MAJOR=7\nMINOR=99\nDEVNAME=vxblk\n", "block");
                // Relative to /sys/dev/block, so the two steps up lead to /sys and on to the
                // device directory. This link is how the number 7:99 finds its device.
                vxtest::make_link("../../devices/virtual/block/vxblk", "/sys/dev/block/7:99");
                write_db_record("b7:99", "I:1\n");
                ASSERT_EQ(device_wait_for_devlink("/dev/block/7:99", "block", 0, &ret), 0);
                // The earlier result is owned by got, so ret could be reused for this call without
                // losing a reference.
                OwnedDevice linked{ret};
                const char *devname;
                ASSERT_EQ(vx_device_get_devname(ret, &devname), 0);
                EXPECT_STREQ(devname, "/dev/vxblk");
                EXPECT_EQ(device_wait_for_devlink(nullptr, "block", 0, &ret), -EINVAL);
                EXPECT_EQ(device_wait_for_devlink("/dev/x", nullptr, 0, &ret), -EINVAL);
        });
}

// The event of the device ends the wait; a removal of it does not.
TEST(HevoWait, TheAnnouncedEventEndsIt) {
        with_fake_sysfs([] {
                make_device_dir(WAITED, "", "misc");
                OwnedDevice d = device_at(WAITED);
                // Forking before the wait is fine because the child holds back until the waiter
                // has subscribed. The removal is sent first: if it ended the wait, the returned
                // device would lack MARK.
                pid_t pid = announce({waited_event("remove"), waited_event("add", event_form({"MARK=added"}))});
                vx_device *ret = nullptr;
                ASSERT_EQ(device_wait_for_initialization(d.get(), nullptr, 60 * USEC_PER_SEC, &ret), 0);
                OwnedDevice got{ret};
                expect_announced(pid);
                const char *mark;
                // MARK exists in the event alone, so finding it proves that the returned device
                // was built from the message and is not the d passed in.
                ASSERT_EQ(vx_device_get_property_value(ret, "MARK", &mark), 0);
                EXPECT_STREQ(mark, "added");
                EXPECT_EQ(vx_device_get_is_initialized(ret), 1);
        });
}

TEST(HevoWait, DevlinkAnnounced) {
        with_fake_sysfs([] {
                make_device_dir(WAITED, "", "misc");
                // The first event has no DEVLINKS and must be passed over; the second lists the
                // wanted link in second place, so the whole list has to be searched.
                pid_t pid = announce(
                        {waited_event("add"),
                         waited_event("change", event_form({"DEVLINKS=/dev/vx/one /dev/disk/by-id/vx-wait"}))});
                vx_device *ret = nullptr;
                // The doubled slash is deliberate: the path is compared by its components, not
                // byte by byte, with the link in the event.
                ASSERT_EQ(device_wait_for_devlink("/dev/disk//by-id/vx-wait", "misc", 60 * USEC_PER_SEC, &ret), 0);
                OwnedDevice got{ret};
                expect_announced(pid);
                DeviceAction action;
                // The action tells which of the two events ended the wait: "change" is the one
                // with the links.
                ASSERT_EQ(vx_device_get_action(ret, &action), 0);
                EXPECT_EQ(action, VX_DEVICE_CHANGE);
        });
}

} // namespace
