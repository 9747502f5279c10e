// The text dump of an execution context: the lines of a fresh context exactly, then each setting as
// the lines it adds to or changes in that dump.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/mempolicy.h>
#include <sched.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <syslog.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cap-list.h"
#include "exec-context.h"
#include "files.h"
#include "gpt.h"
#include "process-util.h"
#include "seccomp-util.h"
#include "set.h"
#include "strv.h"
#include "time-util.h"

namespace {

// Compares the text that exec_context_dump writes with expected lines, captured here through a
// stream and returned as one string. A fresh context has to give kFreshDump exactly; each entry of
// kDumpCases then changes a fresh context through its set function, and diff turns the two dumps
// into "-" and "+" lines that must equal the entry's list. Both tests dump again with a prefix, so
// a line printed without it is caught. The last test calls strv_dump directly.
std::string dump(const ExecContext &c, const char *prefix) {
        int r = 0;
        return vxtest::written_to_stream(
                [&](FILE *f) {
                        exec_context_dump(&c, f, prefix);
                        return 0;
                },
                &r);
}

// The lines b differs from a in, "-" for a line gone and "+" for a line added, in dump order.
std::vector<std::string> diff(const std::vector<std::string> &a, const std::vector<std::string> &b) {
        // lcs[i][j] holds the length of the longest common subsequence of a from i on and b from j
        // on. The extra last row and column stay 0 and stand for a used-up list, so the fill needs
        // no bounds checks.
        size_t n = a.size(), m = b.size();
        std::vector<std::vector<size_t>> lcs(n + 1, std::vector<size_t>(m + 1, 0));
        // Each cell needs its right and lower neighbours, so the fill runs backwards. Testing i
        // before the decrement ends the loop at 0 without wrapping the unsigned index into the
        // body.
        for (size_t i = n; i-- > 0;)
                for (size_t j = m; j-- > 0;)
                        lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        std::vector<std::string> out;
        size_t i = 0, j = 0;
        // The walk follows the table from the front. On a tie the line of a goes first, so a
        // changed line gives its "-" before its "+". Neighbouring changes therefore come as a
        // block: with UMask, WorkingDirectory and RootDirectory all changed, the three removals
        // precede the three additions.
        while (i < n || j < m) {
                if (i < n && j < m && a[i] == b[j]) {
                        i++, j++;
                } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
                        out.push_back("-" + a[i++]);
                } else {
                        // Reached with a used up, or where skipping a line of b keeps more lines
                        // in common. Since the loop condition holds and the branches before it
                        // cover j == m, j is below m here.
                        out.push_back("+" + b[j++]);
                }
        }
        return out;
}

// Both the text and the order of the lines count, because every expected change list is a
// difference from this string. Settings that print nothing while unset, such as Nice or TTYPath,
// are absent and show up in the cases as pure additions.
const char *const kFreshDump = "UMask: 0022\n"
                               "WorkingDirectory: /\n"
                               "RootDirectory: /\n"
                               "RootEphemeral: no\n"
                               "NonBlocking: no\n"
                               "PrivateTmp: no\n"
                               "PrivateDevices: no\n"
                               "ProtectKernelTunables: no\n"
                               "ProtectKernelModules: no\n"
                               "ProtectKernelLogs: no\n"
                               "ProtectClock: no\n"
                               "ProtectControlGroups: no\n"
                               "PrivateNetwork: no\n"
                               "PrivateUsers: no\n"
                               "PrivatePIDs: no\n"
                               "ProtectHome: no\n"
                               "ProtectSystem: no\n"
                               "MountAPIVFS: no\n"
                               "BindLogSockets: no\n"
                               "IgnoreSIGPIPE: yes\n"
                               "MemoryDenyWriteExecute: no\n"
                               "RestrictRealtime: no\n"
                               "RestrictSUIDSGID: no\n"
                               "KeyringMode: inherit\n"
                               "ProtectHostname: no\n"
                               "ProtectProc: default\n"
                               "ProcSubset: all\n"
                               "RuntimeDirectoryPreserve: no\n"
                               "RuntimeDirectoryMode: 0755\n"
                               "StateDirectoryMode: 0755\n"
                               "CacheDirectoryMode: 0755\n"
                               "LogsDirectoryMode: 0755\n"
                               "ConfigurationDirectoryMode: 0755\n"
                               "TimeoutCleanSec: infinity\n"
                               "StandardInput: null\n"
                               "StandardOutput: inherit\n"
                               "StandardError: inherit\n"
                               "DynamicUser: no\n"
                               "LockPersonality: no\n"
                               "SystemCallErrorNumber: kill\n";

// Cases store heap copies in the context and leave their release to exec_context_done in the
// destructor, which also runs when a test returns early.
struct ContextGuard {
        ExecContext c;
        ContextGuard() { exec_context_init(&c); }
        ~ContextGuard() { exec_context_done(&c); }
};

TEST(ExecContextDumpTest, FreshContextPrintsTheFixedLinesOnly) {
        ContextGuard g;
        EXPECT_EQ(dump(g.c, nullptr), kFreshDump);

        // Every line carries the prefix.
        std::string prefixed;
        for (const std::string &l : vxtest::lines_of(kFreshDump))
                prefixed += "\t> " + l + "\n";
        EXPECT_EQ(dump(g.c, "\t> "), prefixed);
}

// Filter maps key a call by its number plus one, so that call number 0 does not become a null
// pointer key. On x86-64, read is number 0 and gets key 1.
int syscall_key(const char *name) {
        return seccomp_syscall_resolve_name(name) + 1;
}

char *dup(const char *s) {
        return strdup(s);
}

// A limit is a pointer per resource, with null meaning not set, so a case has to allocate it. A
// failed ASSERT returns from this helper alone; the test notices it through HasFatalFailure.
void put_limit(ExecContext &c, int resource, rlim_t soft, rlim_t hard) {
        c.rlimit[resource] = static_cast<struct rlimit *>(malloc(sizeof(struct rlimit)));
        ASSERT_NE(c.rlimit[resource], nullptr);
        *c.rlimit[resource] = {soft, hard};
}

// Grows the array by one entry; realloc on the initial null pointer acts as malloc. The length
// leaves out the terminating NUL, so "TEAM=infra" is stored with length 10.
void put_extra_field(ExecContext &c, const char *field) {
        auto *v = static_cast<struct iovec *>(
                realloc(c.log_extra_fields, (c.n_log_extra_fields + 1) * sizeof(struct iovec)));
        // The result is checked before it replaces the field, so a failed realloc leaves the old
        // array and its count intact.
        ASSERT_NE(v, nullptr);
        c.log_extra_fields = v;
        v[c.n_log_extra_fields++] = {dup(field), strlen(field)};
}

// The native architecture's name for PER_LINUX.
std::string personality_name() {
#if defined(__x86_64__)
        // Spelling the name out on the two common architectures keeps the expectation independent
        // of personality_to_string. On others the expected name comes from that function itself.
        return "x86-64";
#elif defined(__aarch64__)
        return "arm64";
#else
        return personality_to_string(PER_LINUX);
#endif
}

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// or underscores. The changes have to be listed in the order diff emits them, not in the order set
// assigns the fields.
struct DumpCase {
        const char *name;
        std::function<void(ExecContext &)> set;
        std::vector<std::string> changes;
};

// gtest finds this overload by argument type and uses it in failure messages; without it a case
// would be shown as raw bytes.
void PrintTo(const DumpCase &c, std::ostream *os) {
        *os << c.name;
}

class ExecContextDumpSettingTest : public testing::TestWithParam<DumpCase> {};

TEST_P(ExecContextDumpSettingTest, ChangesExactlyItsLines) {
        ContextGuard g;
        GetParam().set(g.c);
        // An ASSERT that fails inside the case's lambda returns from the lambda only. This check
        // stops the test before a half-filled context is dumped and reported as a confusing
        // difference.
        if (HasFatalFailure())
                return;
        std::string plain = dump(g.c, nullptr);
        EXPECT_EQ(diff(vxtest::lines_of(kFreshDump), vxtest::lines_of(plain)), GetParam().changes);

        // Composite lines carry the prefix too.
        std::string prefixed;
        for (const std::string &l : vxtest::lines_of(plain))
                prefixed += "  | " + l + "\n";
        EXPECT_EQ(dump(g.c, "  | "), prefixed);
}

// Every entry is applied to its own fresh context, so entries do not affect one another and may
// stand in any order. An empty change list is a claim too: the setting must leave the dump as it
// was.
const DumpCase kDumpCases[] = {
        {"HomeWorkingDirectoryShowsRoot",
         [](ExecContext &c) {
                 // Three fields are touched and no line changes: a home working directory without
                 // a path still prints "/", and an empty root directory prints "/" as well and
                 // does not turn on MountAPIVFS or BindLogSockets as a real one does.
                 c.working_directory_home = true;
                 c.working_directory = nullptr;
                 c.root_directory = dup("");
         },
         {}},
        {"PathsAndMask",
         [](ExecContext &c) {
                 c.umask = 0077;
                 c.working_directory = dup("/srv");
                 c.root_directory = dup("/var/lib/machine");
         },
         // A root directory makes the API file systems and log sockets effective.
         {"-UMask: 0022", "-WorkingDirectory: /", "-RootDirectory: /", "+UMask: 0077", "+WorkingDirectory: /srv",
          "+RootDirectory: /var/lib/machine", "-MountAPIVFS: no", "-BindLogSockets: no", "+MountAPIVFS: yes",
          "+BindLogSockets: yes"}},
        {"EnumsByName",
         [](ExecContext &c) {
                 // Unlike the previous case, unchanged lines stand between these four, so each
                 // removal is followed at once by its own addition.
                 c.private_tmp = PRIVATE_TMP_CONNECTED;
                 c.protect_system = PROTECT_SYSTEM_STRICT;
                 c.keyring_mode = EXEC_KEYRING_PRIVATE;
                 c.runtime_directory_preserve_mode = EXEC_PRESERVE_RESTART;
         },
         {"-PrivateTmp: no", "+PrivateTmp: connected", "-ProtectSystem: no", "+ProtectSystem: strict",
          "-KeyringMode: inherit", "+KeyringMode: private", "-RuntimeDirectoryPreserve: no",
          "+RuntimeDirectoryPreserve: restart"}},
        {"TristatesOnlyWhenSet",
         [](ExecContext &c) {
                 // These fields have a third, unset state, which prints no line in the fresh dump.
                 // A value of 0 is therefore an explicit "no" and has to appear.
                 c.set_login_environment = 1;
                 c.memory_ksm = 0;
         },
         {"+SetLoginEnvironment: yes", "+MemoryKSM: no"}},
        {"RootImageAndVerity",
         [](ExecContext &c) {
                 // A root image switches the effective MountAPIVFS and BindLogSockets to yes just
                 // as a root directory does, though neither field is set here.
                 c.root_image = dup("/img/root.raw");
                 ASSERT_EQ(mount_options_append(&c.root_image_options, PARTITION_ROOT, "ro"), 0);
                 // Empty options for the usr partition leave no trace in the line, which ends at
                 // "root:ro".
                 ASSERT_EQ(mount_options_append(&c.root_image_options, PARTITION_USR, ""), 0);
                 // The hash is raw bytes with a separate size, printed as hex with two digits per
                 // byte: 0xde, 0xad, 0x01 gives "dead01", with the zero of the last byte kept.
                 static const uint8_t hash[] = {0xde, 0xad, 0x01};
                 c.root_hash = malloc(sizeof hash);
                 memcpy(c.root_hash, hash, sizeof hash);
                 c.root_hash_size = sizeof hash;
                 // The signature is printed as base64 of exactly root_hash_sig_size bytes. The
                 // three bytes of "abc" give "YWJj"; counting the NUL as well would change the
                 // text.
                 c.root_hash_sig = dup("abc");
                 c.root_hash_sig_size = 3;
                 c.root_verity = dup("/img/root.verity");
         },
         {"-MountAPIVFS: no", "-BindLogSockets: no", "+MountAPIVFS: yes", "+BindLogSockets: yes",
          "+RootImage: /img/root.raw", "+RootImageOptions: root:ro", "+RootHash: dead01",
          "+RootHashSignature: base64:YWJj", "+RootVerity: /img/root.verity"}},
        {"RootHashAndSignatureAsPaths",
         [](ExecContext &c) {
                 // The path forms print under the same keys as the bytes, without the "base64:"
                 // mark. No root image is set, so the MountAPIVFS and BindLogSockets lines stay as
                 // they were.
                 c.root_hash_path = dup("/img/root.roothash");
                 c.root_hash_sig_path = dup("/img/root.p7s");
         },
         {"+RootHash: /img/root.roothash", "+RootHashSignature: /img/root.p7s"}},
        {"EnvironmentOneLineEach",
         [](ExecContext &c) {
                 // Each variable gets its own line and is printed without quoting, so the space in
                 // "B=two words" appears as is. The leading "-" of an environment file is part of
                 // the stored string and is kept.
                 c.environment = strv_new("A=1", "B=two words");
                 c.environment_files = strv_new("-/etc/default/x");
                 c.pass_environment = strv_new("TERM");
                 c.unset_environment = strv_new("PATH");
         },
         {"+Environment: A=1", "+Environment: B=two words", "+EnvironmentFile: -/etc/default/x",
          "+PassEnvironment: TERM", "+UnsetEnvironment: PATH"}},
        {"DirectoryItemsAndSymlinks",
         [](ExecContext &c) {
                 // An item with a symlink gives two lines, "foo" and then "foo:bar" under the
                 // Symlink key. The state directory has no symlink and gets one line, with its
                 // read-only flag shown as "(ro)".
                 c.directories[EXEC_DIRECTORY_RUNTIME].mode = 0700;
                 ASSERT_EQ(exec_directory_add(&c.directories[EXEC_DIRECTORY_RUNTIME], "foo", "bar", {}), 1);
                 ASSERT_EQ(exec_directory_add(&c.directories[EXEC_DIRECTORY_STATE], "db", nullptr,
                                              EXEC_DIRECTORY_READ_ONLY),
                           1);
         },
         {"-RuntimeDirectoryMode: 0755", "+RuntimeDirectoryMode: 0700", "+RuntimeDirectory: foo",
          "+RuntimeDirectorySymlink: foo:bar", "+StateDirectory: db (ro)"}},
        {"CleanTimeoutAtSecondAccuracy",
         [](ExecContext &c) { c.timeout_clean_usec = 90 * USEC_PER_SEC + 1; },
         {"-TimeoutCleanSec: infinity", "+TimeoutCleanSec: 1min 30s"}},
        {"ProcessAttributes",
         [](ExecContext &c) {
                 // Zero is a legitimate value for a nice level or an OOM adjustment, so the _set
                 // flags decide whether those lines are printed. The timer slack is set here
                 // without such a flag. The coredump filter is shown in hex.
                 c.nice = -5;
                 c.nice_set = true;
                 c.oom_score_adjust = 500;
                 c.oom_score_adjust_set = true;
                 c.coredump_filter = 0x33;
                 c.coredump_filter_set = true;
                 c.timer_slack_nsec = 50000;
         },
         {"+Nice: -5", "+OOMScoreAdjust: 500", "+CoredumpFilter: 0x33", "+TimerSlackNSec: 50000"}},
        {"LimitsHardThenSoftInResourceOrder",
         [](ExecContext &c) {
                 // NOFILE is stored first but CPU is printed first, since the dump follows the
                 // resource numbers. The arguments are soft, then hard, while the lines come hard
                 // first: 1024 and 524288 give LimitNOFILE 524288 and LimitNOFILESoft 1024.
                 // RLIM_INFINITY appears as the plain 64-bit number.
                 put_limit(c, RLIMIT_NOFILE, 1024, 524288);
                 put_limit(c, RLIMIT_CPU, 10, RLIM_INFINITY);
         },
         {"+LimitCPU: 18446744073709551615", "+LimitCPUSoft: 10", "+LimitNOFILE: 524288", "+LimitNOFILESoft: 1024"}},
        {"IOAndCPUScheduling",
         [](ExecContext &c) {
                 // Linux packs the I/O class above bit 13 and the level below it: (1 << 13) | 3 is
                 // 8195, which the dump splits back into class 1, realtime, and priority 3.
                 c.ioprio = (1 << 13) | 3;
                 c.ioprio_set = true;
                 c.cpu_sched_policy = SCHED_FIFO;
                 c.cpu_sched_priority = 10;
                 c.cpu_sched_reset_on_fork = true;
                 c.cpu_sched_set = true;
         },
         {"+IOSchedulingClass: realtime", "+IOPriority: 3", "+CPUSchedulingPolicy: fifo", "+CPUSchedulingPriority: 10",
          "+CPUSchedulingResetOnFork: yes"}},
        {"ResetOnForkWithoutAPolicy",
         [](ExecContext &c) { c.cpu_sched_reset_on_fork = true; },
         {"+CPUSchedulingResetOnFork: yes"}},
        {"CPUAffinityAndPreferredNodesOfAnUnsetPolicy",
         [](ExecContext &c) {
                 // The policy type is left as exec_context_init set it; a non-empty node set is
                 // enough to print the policy, shown as preferred. The two masks are formatted
                 // differently: CPUs keep "0-3 5" with a space, nodes "0 1" become the range
                 // "0-1".
                 ASSERT_EQ(parse_cpu_set("0-3 5", &c.cpu_set), 0);
                 ASSERT_EQ(parse_cpu_set("0 1", &c.numa_policy.nodes), 0);
         },
         {"+CPUAffinity: 0-3 5", "+NUMAPolicy: preferred", "+NUMAMask: 0-1"}},
        {"LocalPolicyWithoutNodes",
         [](ExecContext &c) { c.numa_policy.type = MPOL_LOCAL; },
         {"+NUMAPolicy: local", "+NUMAMask: "}},
        {"NUMAPolicyOutOfRangeLeftOut", [](ExecContext &c) { c.numa_policy.type = 5; }, {}},
        {"StreamsToFilesAndNamedDescriptors",
         [](ExecContext &c) {
                 // Entries 0, 1 and 2 of stdio_file belong to input, output and error. No
                 // descriptor name is given for the error stream, so the dump falls back to
                 // "stderr". The key of a file line depends on the mode: append prints
                 // StandardOutputFileToAppend.
                 c.std_input = EXEC_INPUT_FILE;
                 c.stdio_file[0] = dup("/in");
                 c.std_output = EXEC_OUTPUT_FILE_APPEND;
                 c.stdio_file[1] = dup("/out");
                 c.std_error = EXEC_OUTPUT_NAMED_FD;
         },
         {"-StandardInput: null", "-StandardOutput: inherit", "-StandardError: inherit", "+StandardInput: file",
          "+StandardOutput: append", "+StandardError: fd", "+StandardErrorFileDescriptorName: stderr",
          "+StandardInputFile: /in", "+StandardOutputFileToAppend: /out"}},
        {"NamedDescriptorAndTruncatedErrorFile",
         [](ExecContext &c) {
                 // Here the descriptor name is given, so "log" is printed instead of a default,
                 // and truncating selects the key StandardErrorFileToTruncate.
                 c.std_output = EXEC_OUTPUT_NAMED_FD;
                 c.stdio_fdname[1] = dup("log");
                 c.std_error = EXEC_OUTPUT_FILE_TRUNCATE;
                 c.stdio_file[2] = dup("/err");
         },
         {"-StandardOutput: inherit", "-StandardError: inherit", "+StandardOutput: fd", "+StandardError: truncate",
          "+StandardOutputFileDescriptorName: log", "+StandardErrorFileToTruncate: /err"}},
        {"Terminal",
         [](ExecContext &c) {
                 // A terminal path brings the whole group of TTY lines, including flags that are
                 // off. tty_columns is not set and prints as 4294967295, the largest unsigned
                 // 32-bit value, while the 40 rows print as given.
                 c.tty_path = dup("/dev/tty5");
                 c.tty_vhangup = true;
                 c.tty_rows = 40;
         },
         {"+TTYPath: /dev/tty5", "+TTYReset: no", "+TTYVHangup: yes", "+TTYVTDisallocate: no", "+TTYRows: 40",
          "+TTYColumns: 4294967295"}},
        {"JournalOutputShowsTheSyslogPriority",
         [](ExecContext &c) { c.std_output = EXEC_OUTPUT_JOURNAL; },
         {"-StandardOutput: inherit", "+StandardOutput: journal", "+SyslogFacility: daemon", "+SyslogLevel: info"}},
        {"KernelLogErrorWithOwnPriority",
         [](ExecContext &c) {
                 // The syslog lines depend on where a stream goes: kernel log output on the error
                 // stream alone brings them in, as journal output does in the case before.
                 c.std_error = EXEC_OUTPUT_KMSG_AND_CONSOLE;
                 // Facility and level share one integer: LOG_LOCAL3 is 152 and LOG_WARNING is 4,
                 // so 156 is stored and the dump splits it into "local3" and "warning".
                 c.syslog_priority = LOG_LOCAL3 | LOG_WARNING;
         },
         {"-StandardError: inherit", "+StandardError: kmsg+console", "+SyslogFacility: local3",
          "+SyslogLevel: warning"}},
        {"LogSettings",
         [](ExecContext &c) {
                 c.log_level_max = LOG_NOTICE;
                 c.log_ratelimit.interval = 30 * USEC_PER_SEC;
                 c.log_ratelimit.burst = 100;
                 // Allowed and denied patterns share one line, with "~" marking the denied ones.
                 // Each set holds a single pattern, so the expected text does not depend on the
                 // iteration order of a set.
                 ASSERT_GE(set_put_strdup(&c.log_filter_allowed_patterns, "ok"), 0);
                 ASSERT_GE(set_put_strdup(&c.log_filter_denied_patterns, "noise"), 0);
                 put_extra_field(c, "TEAM=infra");
                 c.log_namespace = dup("tenant");
         },
         // A log namespace brings its sockets along.
         {"-BindLogSockets: no", "+BindLogSockets: yes", "+LogLevelMax: notice", "+LogRateLimitIntervalSec: 30s",
          "+LogRateLimitBurst: 100", "+LogFilterPatterns: ok ~noise", "+LogExtraFields: TEAM=infra",
          "+LogNamespace: tenant"}},
        {"UnnamedLogLevelMax", [](ExecContext &c) { c.log_level_max = 12; }, {"+LogLevelMax: n/a"}},
        {"IdentityAndPrivileges",
         [](ExecContext &c) {
                 c.secure_bits = 1 << 4 | 1 << 0; // keep-caps, noroot
                 // A capability's number is its bit in the mask. Bits 0 and 12 give cap_chown and
                 // cap_net_admin; bit 10 below gives cap_net_bind_service.
                 c.capability_bounding_set = UINT64_C(1) << 0 | UINT64_C(1) << 12;
                 c.capability_ambient_set = UINT64_C(1) << 10;
                 c.user = dup("www");
                 c.group = dup("web");
                 c.supplementary_groups = strv_new("audio", "video");
                 c.pam_name = dup("login");
                 c.dynamic_user = true;
         },
         {"-DynamicUser: no", "+Secure Bits: keep-caps noroot", "+CapabilityBoundingSet: cap_chown cap_net_admin",
          "+AmbientCapabilities: cap_net_bind_service", "+User: www", "+Group: web", "+DynamicUser: yes",
          "+SupplementaryGroups: audio video", "+PAMName: login"}},
        {"FileSystemViews",
         [](ExecContext &c) {
                 c.read_write_paths = strv_new("/var/a", "/var/b");
                 c.read_only_paths = strv_new("/etc");
                 c.inaccessible_paths = strv_new("-/home");
                 c.exec_paths = strv_new("/usr");
                 c.no_exec_paths = strv_new("/");
                 c.exec_search_path = strv_new("/opt/bin");
                 // Fields not named in the initializer are zero, which selects the plain form:
                 // this entry prints as BindPaths with "rbind". The next one prints as
                 // BindReadOnlyPaths, with "-" for ignore_enoent and "norbind" because recursive
                 // stays false.
                 BindMount rw = {.source = dup("/src"), .destination = dup("/dst"), .recursive = true};
                 BindMount ro = {
                         .source = dup("/a"), .destination = dup("/b"), .read_only = true, .ignore_enoent = true};
                 ASSERT_EQ(bind_mount_add(&c.bind_mounts, &c.n_bind_mounts, &rw), 0);
                 ASSERT_EQ(bind_mount_add(&c.bind_mounts, &c.n_bind_mounts, &ro), 0);
                 // Adding a mount leaves its strings with the caller, so they are freed here,
                 // before the dump reads the context's own entries.
                 for (BindMount *b : {&rw, &ro}) {
                         free(b->source);
                         free(b->destination);
                 }
                 ASSERT_EQ(temporary_filesystem_add(&c.temporary_filesystems, &c.n_temporary_filesystems, "/t1",
                                                    "size=1M"),
                           0);
                 // With empty options the line ends after the path; no trailing colon is printed.
                 ASSERT_EQ(temporary_filesystem_add(&c.temporary_filesystems, &c.n_temporary_filesystems, "/t2", ""),
                           0);
         },
         {"+ReadWritePaths: /var/a /var/b", "+ReadOnlyPaths: /etc", "+InaccessiblePaths: -/home", "+ExecPaths: /usr",
          "+NoExecPaths: /", "+ExecSearchPath: /opt/bin", "+BindPaths: /src:/dst:rbind",
          "+BindReadOnlyPaths: -/a:/b:norbind", "+TemporaryFileSystem: /t1:size=1M", "+TemporaryFileSystem: /t2"}},
        {"SecurityLabelsWithTheirIgnoreMark",
         [](ExecContext &c) {
                 // Only the SELinux label has its ignore flag set, so it alone gets the "-". The
                 // AppArmor and SMACK lines show the bare value.
                 c.utmp_id = dup("tty5");
                 c.selinux_context = dup("system_u:system_r:t");
                 c.selinux_context_ignore = true;
                 c.apparmor_profile = dup("strict");
                 c.smack_process_label = dup("_");
         },
         {"+UtmpIdentifier: tty5", "+SELinuxContext: -system_u:system_r:t", "+AppArmorProfile: strict",
          "+SmackProcessLabel: _"}},
        {"DenyListOfOneCallWithEPERM",
         [](ExecContext &c) {
                 // The map value is the errno to return and is printed after the colon.
                 // syscall_allow_list stays false, which gives the leading "~"; the next case sets
                 // it and loses the mark.
                 ASSERT_GE(hashmap_ensure_put(&c.syscall_filter, nullptr, INT_TO_PTR(syscall_key("reboot")),
                                              INT_TO_PTR(EPERM)),
                           0);
         },
         {"+SystemCallFilter: ~reboot:EPERM"}},
        {"AllowListEntriesAndErrnoForms",
         [](ExecContext &c) {
                 c.syscall_allow_list = true;
                 ASSERT_GE(hashmap_ensure_put(&c.syscall_filter, nullptr, INT_TO_PTR(syscall_key("kexec_load")),
                                              INT_TO_PTR(SECCOMP_ERROR_NUMBER_KILL)),
                           0);
         },
         {"+SystemCallFilter: kexec_load:kill"}},
        {"UnnamedCallAndUnnamedErrno",
         [](ExecContext &c) {
                 // Key 90000 stands for call number 89999, which has no name and prints as "n/a".
                 // The errno values 4000 and 4001 have no names either, but they are printed as
                 // numbers.
                 ASSERT_GE(hashmap_ensure_put(&c.syscall_filter, nullptr, INT_TO_PTR(90000), INT_TO_PTR(4000)), 0);
                 c.syscall_errno = 4001;
         },
         {"-SystemCallErrorNumber: kill", "+SystemCallFilter: ~n/a:4000", "+SystemCallErrorNumber: 4001"}},
        {"EmptyFilterMapStillPrinted",
         [](ExecContext &c) { ASSERT_NE(c.syscall_filter = hashmap_new(nullptr), nullptr); },
         {"+SystemCallFilter: ~"}},
        {"ArchitecturesNamespacesAndFileSystems",
         [](ExecContext &c) {
                 // SCMP_ARCH_NATIVE is 0, so architectures are stored plus one as well; otherwise
                 // the entry would be a null pointer.
                 ASSERT_GE(set_ensure_put(&c.syscall_archs, nullptr, UINT_TO_PTR(SCMP_ARCH_NATIVE + 1)), 0);
                 c.restrict_namespaces = CLONE_NEWNET | CLONE_NEWUTS;
                 c.restrict_filesystems_allow_list = true;
                 // tmpfs goes in before ext4 but is expected after it: the lines come in
                 // alphabetical order, independent of insertion or hashing.
                 ASSERT_GE(set_put_strdup(&c.restrict_filesystems, "tmpfs"), 0);
                 ASSERT_GE(set_put_strdup(&c.restrict_filesystems, "ext4"), 0);
                 c.network_namespace_path = dup("/run/netns/a");
         },
         {"+SystemCallArchitectures: native", "+RestrictNamespaces: net uts", "+RestrictFileSystems: ext4",
          "+RestrictFileSystems: tmpfs", "+NetworkNamespacePath: /run/netns/a"}},
        {"NoNamespaceAllowed", [](ExecContext &c) { c.restrict_namespaces = 0; }, {"+RestrictNamespaces: n/a"}},
        {"EmptyFileSystemAllowList", [](ExecContext &c) { c.restrict_filesystems_allow_list = true; }, {}},
        {"PersonalityAndErrorNumber",
         [](ExecContext &c) {
                 // PER_LINUX is 0, yet it prints a line, while the fresh context prints none. Zero
                 // is thus a set value and differs from the unset state.
                 c.personality = PER_LINUX;
                 c.lock_personality = true;
                 c.syscall_errno = EACCES;
         },
         {"-LockPersonality: no", "-SystemCallErrorNumber: kill", "+Personality: " + personality_name(),
          "+LockPersonality: yes", "+SystemCallErrorNumber: EACCES"}},
        {"ZeroErrorNumberLeftOut", [](ExecContext &c) { c.syscall_errno = 0; }, {"-SystemCallErrorNumber: kill"}},
        {"ImagesAndExtensionDirectories",
         [](ExecContext &c) {
                 MountImage m = {.source = dup("/img/a.raw"), .destination = dup("/mnt/a"), .ignore_enoent = true};
                 ASSERT_EQ(mount_options_append(&m.mount_options, PARTITION_ROOT, "ro"), 0);
                 // Null options still print the partition name, giving the trailing "usr:". The
                 // whole line reads as ignore mark, source, destination, then pairs of partition
                 // and options.
                 ASSERT_EQ(mount_options_append(&m.mount_options, PARTITION_USR, nullptr), 0);
                 MountImage e = {.source = dup("/img/ext.raw")};
                 ASSERT_EQ(mount_image_add(&c.mount_images, &c.n_mount_images, &m), 0);
                 ASSERT_EQ(mount_image_add(&c.extension_images, &c.n_extension_images, &e), 0);
                 // The context's entries do not take over these strings and option lists, so the
                 // locals are released here; the destination of the second one is null, which free
                 // accepts.
                 for (MountImage *i : {&m, &e}) {
                         free(i->source);
                         free(i->destination);
                         mount_options_free_all(i->mount_options);
                 }
                 c.extension_directories = strv_new("/ext/one", "/ext/two");
         },
         {"+MountImages: -/img/a.raw:/mnt/a:root:ro:usr:", "+ExtensionImages: /img/ext.raw",
          "+ExtensionDirectories: /ext/one /ext/two"}},
        {"OutsideSettingsNeverPrinted",
         [](ExecContext &c) {
                 // None of these fields has a line in the dump, so the expected difference is
                 // empty although every one of them is set. Printing one of them later has to move
                 // it into a case of its own.
                 c.private_ipc = true;
                 c.remove_ipc = true;
                 c.no_new_privileges = true;
                 c.ipc_namespace_path = dup("/run/ipc");
                 c.utmp_mode = EXEC_UTMP_USER;
                 c.syslog_identifier = dup("ident");
                 c.syslog_level_prefix = false;
                 c.stdin_data = dup("data");
                 c.stdin_data_size = 4;
                 ASSERT_GE(set_ensure_put(&c.address_families, nullptr, INT_TO_PTR(AF_INET)), 0);
                 ASSERT_GE(hashmap_ensure_put(&c.syscall_log, nullptr, INT_TO_PTR(syscall_key("read")), nullptr), 0);
                 // These hash operations make the map free its keys, hence a heap copy rather than
                 // a literal.
                 ASSERT_GE(hashmap_ensure_put(&c.set_credentials, &string_hash_ops_free, dup("cred"), nullptr), 0);
         },
         {}},
};

// The last argument names each test after its case instead of its index, so a failure report and a
// gtest filter show the setting.
INSTANTIATE_TEST_SUITE_P(Settings, ExecContextDumpSettingTest, testing::ValuesIn(kDumpCases),
                         [](const testing::TestParamInfo<DumpCase> &p) { return std::string(p.param.name); });

TEST(ExecContextDumpTest, StrvDumpJoinsEntriesAndSkipsEmptyVectors) {
        int r = 0;
        // An empty entry is still joined with its separators, which gives the two spaces in "a  b
        // c". Passing entries + 2 starts the vector at "b c"; the null pointer at the end
        // terminates both views.
        char *entries[] = {const_cast<char *>("a"), const_cast<char *>(""), const_cast<char *>("b c"), nullptr};
        char *none[] = {nullptr};
        std::string out = vxtest::written_to_stream(
                [&](FILE *f) {
                        strv_dump(f, "* ", "List", entries);
                        strv_dump(f, "* ", "Empty", none);
                        strv_dump(f, nullptr, "Null", nullptr);
                        strv_dump(f, nullptr, "One", entries + 2);
                        return 0;
                },
                &r);
        EXPECT_EQ(out, "* List: a  b c\nOne: b c\n");
}

} // namespace
