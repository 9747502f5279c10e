// Loading unit files with the real unit types from a scratch unit directory: load states, the fragment's
// label, fatal settings in files and drop-ins, drop-in order, the dispatch of lines, and the name-table and
// specifier-expanding parsers with the configuration log they write.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/xattr.h>

#include <linux/securebits.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cgroup-context.h"
#include "exec-context.h"
#include "job.h"
#include "linear-time.h"
#include "load-fragment.h"
#include "log-listeners.h"
#include "manager.h"
#include "mount.h"
#include "namespace.h"
#include "scratch-units.h"
#include "selinux-standin.h"
#include "selinux-util.h"
#include "service.h"
#include "socket-util.h"
#include "socket.h"
#include "strv-vector.h"
#include "strv.h"
#include "time-util.h"

namespace {

using vxtest::JournalListener;
using vxtest::JournalRecord;

// Tests put files in the unit directory, call load() and inspect the unit. The log member holds
// the messages of the latest load, so text has to be checked before another unit is loaded. An
// optional callback of load() prepares the unit before its files are read.
struct LoadFragmentTest : vxtest::ScratchUnitsTest {
        LoadFragmentTest() : ScratchUnitsTest("vx-load-fragment") {}
};

TEST_F(LoadFragmentTest, LoadStates) {
        // Masked by a link to /dev/null or by an empty file: nothing parsed, no time, the alias still merged.
        link("/dev/null", "null.service");
        put("empty.service", "");
        put("quiet.service", "");
        link("quiet.service", "quiet-alias.service");
        // A drop-in does not unmask: the unit must come out masked although this file exists.
        put("empty.service.d/x.conf", "[Unit]\nDescription=drop-in of a masked unit\n");
        for (const char *name : {"null.service", "empty.service"}) {
                SCOPED_TRACE(name);
                Unit *u = load(name);
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->load_state, UNIT_MASKED);
                // Zero stands for no modification time, since an empty or null file has no content
                // to date.
                EXPECT_EQ(u->fragment_mtime, 0u);
                EXPECT_EQ(u->access_selinux_context, nullptr);
                // The path is that of the entry in the unit directory, even where that entry is a
                // link to /dev/null.
                EXPECT_STREQ(u->fragment_path, path(name).c_str());
        }
        // Asked for by an alias, the masked unit still takes the file's name and keeps the alias.
        Unit *alias = load("quiet-alias.service");
        ASSERT_NE(alias, nullptr);
        EXPECT_EQ(alias->load_state, UNIT_MASKED);
        EXPECT_STREQ(alias->id, "quiet.service");
        EXPECT_TRUE(unit_has_name(alias, "quiet-alias.service"));

        // A perpetual unit cannot be masked.
        link("/dev/null", "always.target");
        // The callback sets the flag before the load, because the loader looks at it when it
        // decides whether the unit may be masked.
        Unit *always = load("always.target", nullptr, [](Unit *u) { u->perpetual = true; });
        ASSERT_NE(always, nullptr);
        EXPECT_EQ(always->load_state, UNIT_LOADED);
        // The unit counts as loaded, but its fragment is still /dev/null, so no time is recorded.
        EXPECT_EQ(always->fragment_mtime, 0u);

        // A linked unit file is known by its link, and its time is the file's.
        put("../elsewhere/linked.service", "[Service]\nExecStart=/bin/true\n");
        // The real file lies beside the unit directory, not in it, so the unit can be found
        // through this link and in no other way.
        link(scratch / "elsewhere/linked.service", "linked.service");
        Unit *linked = load("linked.service");
        ASSERT_NE(linked, nullptr);
        EXPECT_EQ(linked->load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(linked->fragment_path, path("linked.service").c_str());
        EXPECT_NE(linked->fragment_mtime, 0u);

        // An instance with only its template on disk keeps its name.
        put("tpl@.service", "[Service]\nExecStart=/bin/true\n");
        Unit *instance = load("tpl@one.service");
        ASSERT_NE(instance, nullptr);
        EXPECT_STREQ(instance->id, "tpl@one.service");
        EXPECT_STREQ(instance->fragment_path, path("tpl@.service").c_str());

        // A fragment that cannot be opened leaves the unit not found.
        link("/nowhere/gone.service", "gone.service");
        // The link itself exists but its target does not. This is reported as an open error naming
        // the link, and the unit is not treated as masked.
        Unit *gone = load("gone.service");
        ASSERT_NE(gone, nullptr);
        EXPECT_EQ(gone->load_state, UNIT_NOT_FOUND);
        EXPECT_LOGGED(log, "Failed to open " + path("gone.service") + ": No such file or directory");
}

TEST_F(LoadFragmentTest, TransientUnitReadsOnlyItsDropIns) {
        put("t.service", "[Unit]\nDescription=from disk\n");
        put("t.service.d/x.conf", "[Unit]\nDescription=from drop-in\n");
        // The stale label is a heap copy because the unit owns the field. The load has to clear it
        // even though it reads no fragment from which a new label could come.
        Unit *u = load("t.service", nullptr, [](Unit *v) {
                v->transient = true;
                v->access_selinux_context = strdup("stale");
        });
        ASSERT_NE(u, nullptr);
        // t.service does exist on disk. The null path and the description from the drop-in show
        // that the file was passed over.
        EXPECT_EQ(u->fragment_path, nullptr);
        EXPECT_EQ(u->access_selinux_context, nullptr);
        EXPECT_STREQ(u->description, "from drop-in");
}

TEST_F(LoadFragmentTest, AccessLabelIsTheFragmentsOwn) {
        put("labelled.service", "[Service]\nExecStart=/bin/true\n");
        put("plain.service", "[Service]\nExecStart=/bin/true\n");
        const char label[] = "system_u:object_r:vx_unit_file_t:s0";
        // The length includes the terminating null byte. Writing security.* attributes takes
        // privileges and a file system that supports them, so the test is skipped where the call
        // fails.
        if (setxattr(path("labelled.service").c_str(), "security.selinux", label, strlen(label) + 1, 0) < 0)
                GTEST_SKIP() << "security.selinux cannot be set here: " << strerror(errno);

        // The retest makes the SELinux helpers ask again whether SELinux is on. Without it an
        // earlier cached answer would hide the changed flag.
        vxtest::selinux_standin().enabled = 1;
        mac_selinux_retest();
        // Both loads run while the flag is set, and the flag is reset before any ASSERT. A failure
        // further down therefore cannot leave SELinux switched on for the tests that follow.
        // plain.service is loaded last because its message is looked up in log.
        Unit *labelled = load("labelled.service");
        Unit *plain = load("plain.service");
        vxtest::selinux_standin().enabled = 0;
        mac_selinux_retest();
        ASSERT_NE(labelled, nullptr);
        ASSERT_NE(plain, nullptr);
        EXPECT_STREQ(labelled->access_selinux_context, label);
        // An unreadable label is a warning; the unit loads without one.
        EXPECT_EQ(plain->access_selinux_context, nullptr);
        EXPECT_EQ(plain->load_state, UNIT_LOADED);
        EXPECT_LOGGED(log, "Failed to read SELinux context of '" + path("plain.service") + "', ignoring: ");

        // Without SELinux no label is read.
        put("off.service", "[Service]\nExecStart=/bin/true\n");
        // An ASSERT, because without a label on the file the null result below would prove
        // nothing.
        ASSERT_EQ(setxattr(path("off.service").c_str(), "security.selinux", label, strlen(label) + 1, 0), 0);
        Unit *off = load("off.service");
        ASSERT_NE(off, nullptr);
        EXPECT_EQ(off->access_selinux_context, nullptr);
}

TEST_F(LoadFragmentTest, FatalSettingStopsTheFragmentButOnlyTheDropIn) {
        // A command path that ends in a slash names a directory and not a program, which is a
        // fatal error for ExecStart=. RemainAfterExit= stands behind it to show that parsing ends
        // there.
        put("bad.service", "[Service]\nExecStart=/bin/\nRemainAfterExit=yes\n");
        Unit *bad = load("bad.service");
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(bad->load_state, UNIT_BAD_SETTING);
        // The parser's own error code reaches the unit, where it explains the bad setting state.
        EXPECT_EQ(bad->load_error, -ENOEXEC);
        EXPECT_LOGGED(log, "Unit configuration has fatal error, unit will not be started.");
        // What was recorded before the failing line stays.
        EXPECT_STREQ(bad->fragment_path, path("bad.service").c_str());
        EXPECT_NE(bad->fragment_mtime, 0u);
        EXPECT_FALSE(SERVICE(bad)->remain_after_exit);

        put("good.service", "[Service]\nExecStart=/bin/true\n");
        // The same bad line, now in a drop-in. The description before it takes effect and the line
        // after it is lost, but the next drop-in, 20.conf, is still read.
        put("good.service.d/10.conf", "[Unit]\nDescription=before\n[Service]\nExecStart=/bin/\nRemainAfterExit=yes\n");
        put("good.service.d/20.conf", "[Unit]\nJobTimeoutSec=9\n");
        Unit *good = load("good.service");
        ASSERT_NE(good, nullptr);
        EXPECT_EQ(good->load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(good->description, "before");
        EXPECT_FALSE(SERVICE(good)->remain_after_exit);
        EXPECT_EQ(good->job_timeout, 9 * USEC_PER_SEC);
        // The fatal message belongs to a failing fragment. A drop-in that stops early leaves the
        // unit startable, so the message must not appear.
        EXPECT_EQ(log.find("Unit configuration has fatal error"), std::string::npos) << log;
}

TEST_F(LoadFragmentTest, DynamicUserMaybeIsFatalAndNoNewPrivilegesMaybeIsNot) {
        // Both settings get a value that is not a boolean. DynamicUser= treats it as fatal, while
        // NoNewPrivileges= ignores the line and the service loads.
        put("d.service", "[Service]\nExecStart=/bin/true\nDynamicUser=maybe\n");
        put("n.service", "[Service]\nExecStart=/bin/true\nNoNewPrivileges=maybe\n");
        put("i.service", "[Service]\nExecStart=/bin/true\n");
        put("i.service.d/x.conf", "[Unit]\nDescription=kept\n[Service]\nDynamicUser=maybe\n");
        EXPECT_EQ(load("d.service")->load_state, UNIT_BAD_SETTING);
        // Has to stand before the next load, which replaces the log.
        EXPECT_LOGGED(log, "Unit configuration has fatal error, unit will not be started.");
        EXPECT_EQ(load("n.service")->load_state, UNIT_LOADED);
        // In a drop-in the fatal value ends that file alone: the unit loads, and the description
        // set before the bad line is kept.
        Unit *i = load("i.service");
        EXPECT_EQ(i->load_state, UNIT_LOADED);
        EXPECT_STREQ(i->description, "kept");
}

TEST_F(LoadFragmentTest, DropInsSortByNameAcrossEveryDirectory) {
        put("a-b@.service", "[Service]\nExecStart=/bin/true\n");
        link("a-b@.service", "alias-x@.service");
        // Each sets the description: the last name applied wins.
        std::string by_parent = path("a-.service.d/10.conf"), by_template = path("a-b@.service.d/20.conf"),
                    by_instance = path("a-b@i.service.d/30.conf"), by_type = path("service.d/40.conf");
        put("a-.service.d/10.conf", "[Unit]\nDescription=parent\n");
        put("a-b@.service.d/20.conf", "[Unit]\nDescription=template\n");
        put("a-b@i.service.d/30.conf", "[Unit]\nDescription=instance\n");
        put("service.d/40.conf", "[Unit]\nDescription=type\n");
        // Neither a hidden file nor a name that does not end in ".conf" is a drop-in. Had 60.conf~
        // been read, it would have sorted last and set the description to "backup".
        put("a-b@i.service.d/.50.conf", "[Unit]\nDescription=hidden\n");
        put("a-b@i.service.d/60.conf~", "[Unit]\nDescription=backup\n");
        Unit *u = load("a-b@i.service");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(u->description, "type");
        // The recorded paths are in the order of application, which is sorted by file name and not
        // grouped by directory.
        EXPECT_EQ(vxtest::strv_to_vector(u->dropin_paths),
                  (std::vector<std::string>{by_parent, by_template, by_instance, by_type}));
}

TEST_F(LoadFragmentTest, DispatchOfLines) {
        // Every kind of line the dispatcher tells apart: known keys, an "X-" key and an "X-"
        // section that are ignored silently, an unknown key, the [Install] section, and a section
        // whose name differs from a known one in case alone.
        put("t.target", "[Unit]\n"
                        "Description=first\n"
                        "X-Key=silent\n"
                        "JobTimeoutSec=4\n"
                        "[X-Foo]\n"
                        "Anything=1\n"
                        "[Target]\n"
                        "Foo=1\n"
                        "[Install]\n"
                        "WantedBy=multi-user.target\n"
                        "[unit]\n"
                        "Description=never\n");
        Unit *u = load("t.target");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        // "first" also shows that the lower-case [unit] section was skipped together with its
        // Description= line.
        EXPECT_STREQ(u->description, "first");
        // The line follows the ignored X-Key=, so skipping a key does not end the section.
        EXPECT_EQ(u->job_timeout, 4 * USEC_PER_SEC);
        // [Install] is accepted without a message but not acted on at load time: WantedBy= must
        // not even create the unit it names.
        EXPECT_EQ(manager_get_unit(m, "multi-user.target"), nullptr);
        EXPECT_LOGGED(log, "Unknown key 'Foo' in section [Target], ignoring.");
        EXPECT_LOGGED(log, "Unknown section 'unit'. Ignoring.");
        for (const char *silent : {"X-Key", "X-Foo", "Anything", "WantedBy"})
                EXPECT_EQ(log.find(silent), std::string::npos) << silent << "\n" << log;

        // The same key reaches the parser of its section.
        put("s.service", "[Service]\nType=oneshot\nExecStart=/bin/true\n");
        put("mnt.mount", "[Mount]\nWhat=/dev/vx-none\nWhere=/mnt\nType=ext4\n");
        EXPECT_EQ(SERVICE(load("s.service"))->type, SERVICE_ONESHOT);
        Unit *mnt = load("mnt.mount");
        ASSERT_NE(mnt, nullptr);
        // The cast holds as long as the Unit part lies at the very start of a Mount.
        EXPECT_STREQ(reinterpret_cast<Mount *>(mnt)->file_spec.fstype, "ext4");
}

TEST_F(LoadFragmentTest, NameTableSettingsReachTheirContexts) {
        put("n.service", "[Service]\nExecStart=/bin/true\nRestart=always\nRestart=\nPrivateTmp=yes\n"
                         "PrivateUsers=true\nCPUWeight=idle\nIOWeight=\nSecureBits=keep-caps bogus\n");
        Unit *u = load("n.service");
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->load_state, UNIT_LOADED) << log;
        Service *s = SERVICE(u);
        EXPECT_EQ(s->restart, SERVICE_RESTART_ALWAYS);
        EXPECT_LOGGED(log, path("n.service") + ":4: Failed to parse Restart=, ignoring");
        EXPECT_EQ(s->exec_context.private_tmp, PRIVATE_TMP_CONNECTED);
        // A boolean is accepted beside the names: true means the "self" mode here, just as "yes"
        // means the connected mode for PrivateTmp=.
        EXPECT_EQ(s->exec_context.private_users, PRIVATE_USERS_SELF);
        // "idle" is stored as weight 0, which keeps it apart from the unset value UINT64_MAX that
        // the next check expects for IOWeight=.
        EXPECT_EQ(s->cgroup_context.cpu_weight, 0u);
        EXPECT_EQ(s->cgroup_context.io_weight, UINT64_MAX);
        EXPECT_EQ(s->exec_context.secure_bits, SECBIT_KEEP_CAPS);
}

// The name-table parsers: one shape, each storing what its name function makes of the value.
struct NameRow {
        // All these parsers share one signature, so the table can hold them as plain function
        // pointers.
        ConfigParserCallback parser;
        const char *key, *value;
        size_t width;      // of the target: 4 (int) or 8
        uint64_t expected; // the target afterwards; kUntouched: the starting value stays
        // A non-null text marks a row whose value is refused. The test then expects return value
        // 0, an unchanged target and this message.
        const char *warning = nullptr;
};
// A start value that no accepted row expects, so a parser that stored nothing is noticed. In
// refused rows it serves the reader alone, because the test compares the whole slot with its start
// there.
constexpr uint64_t kUntouched = 0x5a5a5a5a;

// An empty value differs from parser to parser: Restart= and PrivateUsers= refuse it, IPTOS= and
// NUMAPolicy= store -1, IOWeight= stores UINT64_MAX and MountFlags= stores 0. The -1 is cast to 32
// bits because the result is compared zero-extended. The two Timestamping rows that look alike use
// the micro sign and the Greek letter mu, and both are accepted. SocketProtocol= knows "tcp" as a
// name but does not support it, unlike "sctp", whose protocol number is 132.
const NameRow kNameRows[] = {
        {config_parse_service_restart, "Restart", "", 4, kUntouched, "Failed to parse Restart=, ignoring"},
        {config_parse_service_restart, "Restart", "on-abort", 4, SERVICE_RESTART_ON_ABORT},
        {config_parse_ip_tos, "IPTOS", "", 4, static_cast<uint32_t>(-1)},
        {config_parse_ip_tos, "IPTOS", "low-delay", 4, 16},
        {config_parse_private_tmp, "PrivateTmp", "yes", 4, PRIVATE_TMP_CONNECTED},
        {config_parse_private_tmp, "PrivateTmp", "disconnected", 4, PRIVATE_TMP_DISCONNECTED},
        {config_parse_private_users, "PrivateUsers", "true", 4, PRIVATE_USERS_SELF},
        {config_parse_private_users, "PrivateUsers", "", 4, kUntouched, "Failed to parse PrivateUsers=, ignoring"},
        {config_parse_protect_system, "ProtectSystem", "strict", 4, PROTECT_SYSTEM_STRICT},
        {config_parse_exec_preserve_mode, "RuntimeDirectoryPreserve", "restart", 4, EXEC_PRESERVE_RESTART},
        {config_parse_memory_pressure_watch, "MemoryPressureWatch", "skip", 4, CGROUP_PRESSURE_WATCH_SKIP},
        {config_parse_device_policy, "DevicePolicy", "closed", 4, CGROUP_DEVICE_POLICY_CLOSED},
        {config_parse_socket_protocol, "SocketProtocol", "tcp", 4, kUntouched,
         "Failed to parse SocketProtocol=tcp, ignoring: Protocol not supported"},
        {config_parse_socket_protocol, "SocketProtocol", "sctp", 4, 132},
        {config_parse_socket_timestamping, "Timestamping", "\u00b5s", 4, SOCKET_TIMESTAMPING_US},
        {config_parse_socket_timestamping, "Timestamping", "\u03bcs", 4, SOCKET_TIMESTAMPING_US},
        {config_parse_socket_timestamping, "Timestamping", "yes", 4, SOCKET_TIMESTAMPING_NS},
        {config_parse_socket_bind, "BindIPv6Only", "false", 4, SOCKET_ADDRESS_BOTH},
        {config_parse_cg_cpu_weight, "CPUWeight", "idle", 8, 0},
        {config_parse_cg_cpu_weight, "CPUWeight", "10001", 8, kUntouched, "Failed to parse CPUWeight=10001"},
        {config_parse_cg_weight, "IOWeight", "", 8, UINT64_MAX},
        {config_parse_blockio_weight, "BlockIOWeight", "9", 8, kUntouched, "Failed to parse BlockIOWeight=9"},
        {config_parse_exec_secure_bits, "SecureBits", "keep-caps bogus noroot", 4, SECBIT_KEEP_CAPS | SECBIT_NOROOT},
        {config_parse_exec_mount_propagation_flag, "MountFlags", "", 8, 0},
        {config_parse_exec_mount_propagation_flag, "MountFlags", "slave", 8, MS_SLAVE},
        {config_parse_numa_policy, "NUMAPolicy", "", 4, static_cast<uint32_t>(-1)},
        {config_parse_numa_policy, "NUMAPolicy", "interleave", 4, 3},
        {config_parse_status_unit_format, "StatusUnitFormat", "combined", 4, STATUS_UNIT_FORMAT_COMBINED},
        {config_parse_job_mode, "OnFailureJobMode", "restart-dependencies", 4, JOB_RESTART_DEPENDENCIES},
};

TEST(NameTableParsers, StoreTheNameOrWarnAndKeep) {
        vxtest::with_journal(
                [](JournalListener &journal) {
                        for (const NameRow &row : kNameRows) {
                                SCOPED_TRACE(std::string(row.key) + "=" + row.value);
                                // For a 4-byte target the upper half is zero, and for an 8-byte
                                // target both halves carry the pattern. The slot is large enough
                                // for either width.
                                uint64_t slot = row.width == 4 ? kUntouched : (kUntouched << 32 | kUntouched);
                                uint64_t start = slot;
                                int r = row.parser("a.service", "f.conf", 3, "Service", 1, row.key, 0, row.value, &slot,
                                                   nullptr);
                                // An int is written to the first four bytes of the slot, which is
                                // the low half on a little-endian machine.
                                uint64_t got = row.width == 4 ? static_cast<uint32_t>(slot) : slot;
                                // Drained for every row, so a message from one row cannot count
                                // for the next.
                                auto records = journal.drain();
                                if (row.warning) {
                                        EXPECT_EQ(r, 0);
                                        // The full 64 bits are compared, so a write beside the
                                        // 4-byte target would show up too.
                                        EXPECT_EQ(slot, start);
                                        EXPECT_TRUE(vxtest::config_logged(records, "f.conf", 3, row.warning, "4",
                                                                          "a.service"));
                                        continue;
                                }
                                EXPECT_EQ(r, 1);
                                EXPECT_EQ(got, row.expected);
                                // An accepted value logs nothing at the warning level or
                                // elsewhere. That includes the unknown word in SecureBits=, which
                                // is passed over silently.
                                EXPECT_TRUE(records.empty()) << records.size() << " records";
                        }
                },
                {.private_tmp = false});
}

// The specifier-expanding parsers, on a loaded unit whose name they expand.
struct SpecifierParsersTest : LoadFragmentTest {};

TEST_F(SpecifierParsersTest, LimitsListsAndFatalPaths) {
        put("a.service", "[Service]\nExecStart=/bin/true\n");
        // Loaded before the journal is set up, so messages from the load do not mix with those of
        // the parser calls.
        Unit *u = load("a.service");
        ASSERT_NE(u, nullptr);
        vxtest::with_journal(
                [&](JournalListener &journal) {
                        // The unit is passed as user data. From it the parsers take the names that
                        // specifiers such as %n expand to.
                        auto call = [&](ConfigParserCallback parser, const char *key, int ltype,
                                        const std::string &value, void *data) {
                                return parser("a.service", "f.conf", 7, "Service", 1, key, ltype, value.c_str(), data,
                                              u);
                        };
                        // Fetching the records also removes them, so each call sees what was
                        // logged since the last drain. Where earlier calls may have left messages,
                        // the test drains first. Priority "4" is a warning and "3" an error.
                        auto warned = [&](const std::string &text, const char *priority = "4") {
                                return vxtest::config_logged(journal.drain(), "f.conf", 7, text, priority, "a.service");
                        };

                        // Text up to 1 MiB after expansion.
                        char *s = nullptr;
                        // Each successful call replaces the string behind s, and the last one is
                        // freed by the test.
                        EXPECT_GE(call(config_parse_unit_string_printf, "Description", 0, "%n!", &s), 0);
                        EXPECT_STREQ(s, "a.service!");
                        std::string mib(1024 * 1024, 'x');
                        EXPECT_GE(call(config_parse_unit_string_printf, "Description", 0, mib, &s), 0);
                        EXPECT_EQ(strlen(s), mib.size());
                        // 1 MiB exactly was accepted above. One byte more is refused with a
                        // warning, and the earlier text stays in s.
                        EXPECT_EQ(call(config_parse_unit_string_printf, "Description", 0, mib + "x", &s), 0);
                        EXPECT_EQ(strlen(s), mib.size());
                        // The value is a mebibyte long, so just the beginning of the message is
                        // given.
                        EXPECT_TRUE(warned("Failed to resolve unit specifiers in 'xxx"));
                        free(s);

                        // Paths up to 4095 bytes; past that a warning, or with ltype 1 fatal.
                        std::string p;
                        // Each round adds 100 bytes, so 40 rounds give 4000. The last component
                        // adds a slash and 4095 - 4000 - 1 = 94 letters, which makes 4095.
                        // Splitting the path keeps each component below the usual limit of 255
                        // bytes for a file name.
                        while (p.size() < 4000)
                                p += "/" + std::string(99, 'p');
                        p += "/" + std::string(4095 - p.size() - 1, 'q');
                        ASSERT_EQ(p.size(), 4095u);
                        char *path = nullptr;
                        EXPECT_GE(call(config_parse_unit_path_printf, "PIDFile", 0, p, &path), 0);
                        // The null test keeps a failed call from building a string out of a null
                        // pointer, so the test reports a mismatch and does not crash.
                        EXPECT_EQ(path ? std::string(path) : "", p);
                        journal.drain();
                        EXPECT_EQ(call(config_parse_unit_path_printf, "PIDFile", 0, p + "q", &path), 0);
                        EXPECT_TRUE(warned("Failed to resolve unit specifiers in '/ppp"));
                        // The same value of 4096 bytes, but the integer argument 1 turns the
                        // warning into an error that stops the file.
                        EXPECT_EQ(call(config_parse_unit_path_printf, "RootDirectory", 1, p + "q", &path), -ENOEXEC);
                        EXPECT_TRUE(warned("Failed to resolve unit specifiers in '/ppp", "3"));
                        // Neither the tolerated nor the fatal failure may touch the path stored
                        // before.
                        EXPECT_EQ(path ? std::string(path) : "", p);
                        free(path);

                        // Word lists: the words before a bad one stay.
                        char **l = nullptr;
                        EXPECT_GE(call(config_parse_unit_strv_printf, "Key", 0, "%n b", &l), 0);
                        EXPECT_EQ(vxtest::strv_to_vector(l), (std::vector<std::string>{"a.service", "b"}));
                        // An empty value frees the list and leaves a null pointer, which is also
                        // the state in which the next call expects to begin.
                        EXPECT_GE(call(config_parse_unit_strv_printf, "Key", 0, "", &l), 0);
                        EXPECT_EQ(l, nullptr);
                        // "rel" is not absolute, so parsing stops there. "/a/%n" is already in the
                        // list, and "/c" is never reached although it is valid.
                        EXPECT_EQ(call(config_parse_unit_path_strv_printf, "Symlinks", 0, "/a/%n rel /c", &l), 0);
                        EXPECT_EQ(vxtest::strv_to_vector(l), (std::vector<std::string>{"/a/a.service"}));
                        journal.drain();
                        // The quote is never closed. "/d" has been read by then and is appended to
                        // the list from the previous call, and the rest is reported as it stands
                        // in the value.
                        EXPECT_EQ(call(config_parse_unit_path_strv_printf, "Symlinks", 0, "/d \"/e", &l), 0);
                        EXPECT_TRUE(warned("Invalid syntax, ignoring: /d \"/e"));
                        EXPECT_EQ(vxtest::strv_to_vector(l), (std::vector<std::string>{"/a/a.service", "/d"}));
                        // strv_free() returns null, so l can be used for a new list.
                        l = strv_free(l);

                        // Colon-separated paths: an empty field is an item of its own, and not a path.
                        EXPECT_EQ(call(config_parse_colon_separated_paths, "Key", 0, "/x:/y/%n", &l), 0);
                        EXPECT_EQ(vxtest::strv_to_vector(l), (std::vector<std::string>{"/x", "/y/a.service"}));
                        // The value splits into "/z", an empty field and "/w". The empty field is
                        // refused as a path and ends the parsing, so "/z" is appended and "/w" is
                        // not.
                        EXPECT_EQ(call(config_parse_colon_separated_paths, "Key", 0, "/z::/w", &l), 0);
                        EXPECT_EQ(vxtest::strv_to_vector(l), (std::vector<std::string>{"/x", "/y/a.service", "/z"}));
                        EXPECT_GE(call(config_parse_colon_separated_paths, "Key", 0, "", &l), 0);
                        EXPECT_EQ(l, nullptr);
                },
                {.private_tmp = false});
}

// Files of many lines or arguments load in linear time, and keep what the lines say: later assignments of a
// name replace the earlier one in its place, an empty one empties the list, commands stay in file order.
// (Each list used to be walked from its start for every line: seconds for these, many more under the
// sanitizers.)
TEST_F(LoadFragmentTest, LongFilesLoadInLinearTime) {
        // One single line with 100,000 arguments, to stress the splitting of a line into words.
        std::string args = "[Service]\nExecStart=/bin/true";
        for (int i = 0; i < 100000; i++)
                args += " a" + std::to_string(i);
        write("args.service", args + "\n");

        // GONE is set and then cleared by the empty line, so it must be missing from the final
        // count.
        std::string env = "[Service]\nExecStart=/bin/true\nEnvironment=GONE=1\nEnvironment=\n";
        for (int i = 0; i < 40000; i++)
                env += "Environment=V" + std::to_string(i) + "=" + std::to_string(i) + "\n";
        // Two reassignments on one line after all the others. The quotes let the second value
        // contain a blank.
        env += "Environment=V0=again \"V1=once more\"\n";
        write("env.service", env);

        std::string commands = "[Service]\nExecStart=/bin/true\n";
        // Even numbers go to ExecStartPre= and odd ones to ExecStartPost=, so the two lists grow
        // in turn and each gets 20,000 commands.
        for (int i = 0; i < 40000; i++)
                commands += std::string(i % 2 ? "ExecStartPost" : "ExecStartPre") + "=/bin/echo " + std::to_string(i) +
                            "\n";
        write("commands.service", commands);

        // The files are already written, so the time covers the three loads alone. The monotonic
        // clock is not affected by changes to the system time.
        usec_t start = now(CLOCK_MONOTONIC);
        Unit *a = load("args.service");
        Unit *e = load("env.service");
        Unit *c = load("commands.service");
        usec_t took = now(CLOCK_MONOTONIC) - start;
        ASSERT_TRUE(a && e && c);
        EXPECT_LT(took, 5 * USEC_PER_SEC);

        ExecCommand *start_cmd = SERVICE(a)->exec_command[SERVICE_EXEC_START];
        ASSERT_NE(start_cmd, nullptr);
        // The program itself is argv[0], so 100,000 arguments make 100,001 entries and "a99999" is
        // at index 100,000.
        EXPECT_EQ(strv_length(start_cmd->argv), 100001u);
        EXPECT_STREQ(start_cmd->argv[100000], "a99999");

        char **l = SERVICE(e)->exec_context.environment;
        // 40,000 and not 40,002: V0 and V1 were replaced in place at the front, not appended a
        // second time.
        ASSERT_EQ(strv_length(l), 40000u);
        EXPECT_STREQ(l[0], "V0=again");
        EXPECT_STREQ(l[1], "V1=once more");
        EXPECT_STREQ(l[39999], "V39999=39999");

        // The n-th command of a list echoes first + 2 * n: 0, 2, 4 for the commands before the
        // start and 1, 3, 5 for those after it.
        for (auto [type, first] : {std::pair{SERVICE_EXEC_START_PRE, 0}, {SERVICE_EXEC_START_POST, 1}}) {
                int n = 0;
                for (ExecCommand *x = SERVICE(c)->exec_command[type]; x; x = x->next, n++) {
                        ASSERT_STREQ(x->argv[1], std::to_string(first + 2 * n).c_str());
                        // Checks the back link too: the predecessor's next has to lead to this
                        // entry. The head has no predecessor and is compared with itself.
                        ASSERT_EQ(x->prev ? x->prev->next : x, x);
                }
                EXPECT_EQ(n, 20000);
        }
}

// Many drop-ins, each with a line of the same lists, load in linear time and in order: the later of two
// assignments of a name wins in its first place (each file used to index the whole environment again: ten
// thousand drop-ins took seconds per load).
TEST_F(LoadFragmentTest, ManyDropinsLoadInLinearTime) {
        // The files for both sizes are written up front, so that the measured callback does
        // nothing but load and check.
        for (size_t n : {1000, 10000}) {
                std::string unit = "d" + std::to_string(n) + ".service";
                write(unit, "[Service]\nExecStart=/bin/true\nEnvironment=V0=first\n");
                for (size_t i = 0; i < n; i++) {
                        char name[32];
                        // The zero padding makes the order by name equal to the order by number.
                        // Without it, 10.conf would sort before 2.conf and the checks on order
                        // would fail.
                        snprintf(name, sizeof name, "%05zu.conf", i);
                        // Drop-in i sets its own variable Vi, one of seven names for
                        // PassEnvironment=, and one command. Number 0 assigns V0 again, which the
                        // fragment has already set to "first".
                        put(unit + ".d/" + name, "[Service]\nEnvironment=V" + std::to_string(i) + "=" +
                                                         std::to_string(i) + "\nPassEnvironment=P" +
                                                         std::to_string(i % 7) + "\nExecStartPost=/bin/echo " +
                                                         std::to_string(i) + "\n");
                }
        }
        // The callback can load just the sizes prepared above, 1000 and 10000, so the loop there
        // and the base size given here have to be changed together.
        EXPECT_TRUE(vxtest::grows_linearly(
                [&](size_t n) {
                        Unit *u = load(("d" + std::to_string(n) + ".service").c_str());
                        ASSERT_NE(u, nullptr);
                        ASSERT_EQ(u->load_state, UNIT_LOADED);
                        char **env = SERVICE(u)->exec_context.environment;
                        // n drop-ins plus the fragment's own line give n variables, because V0
                        // occurs twice and takes up one place.
                        ASSERT_EQ(strv_length(env), n);
                        EXPECT_STREQ(env[0], "V0=0");
                        EXPECT_STREQ(env[n - 1], ("V" + std::to_string(n - 1) + "=" + std::to_string(n - 1)).c_str());
                        // The names repeat with i % 7, and each is kept once, in the order of its
                        // first appearance.
                        EXPECT_EQ(vxtest::strv_to_vector(SERVICE(u)->exec_context.pass_environment),
                                  (std::vector<std::string>{"P0", "P1", "P2", "P3", "P4", "P5", "P6"}));
                        size_t k = 0;
                        // The commands must echo 0, 1, 2 and so on, which is the order of the
                        // drop-ins by name.
                        for (ExecCommand *c = SERVICE(u)->exec_command[SERVICE_EXEC_START_POST]; c; c = c->next, k++)
                                ASSERT_STREQ(c->argv[1], std::to_string(k).c_str());
                        EXPECT_EQ(k, n);
                },
                1000));
}

} // namespace

int main(int argc, char **argv) {
        // Comes first, while argv is still whole: InitGoogleTest() removes the flags it recognises
        // from the arguments.
        vxtest::preload_selinux_standin(argv, VX_TEST_SELINUX_STANDIN);
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
}
