// The mount list of a unit's namespace: from sandboxing settings to the sorted, cleaned list, the entry
// helpers, and the sandboxing name tables.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "log-capture.h"
#include "namespace.h"
#include "poisoned.h"
#include "strv-vector.h"
#include "temp-dir.h"

namespace {

// Stands in for the root whenever a case names no root directory. The builder puts it in front of
// entry paths, so the masking and redundancy messages expected further down spell it out in full.
constexpr const char *kStaging = "/run/vexmora/mount-rootfs";

// The built list, released with the test.
struct List {
        // Zeroed so that the destructor has a valid, empty list to release when a build fails and
        // never fills it.
        MountList ml = {};
        ~List() { mount_list_done(&ml); }
};

// One entry as "<path> <mode>[ ro][ nosuid][ noexec][ exec][ I]", the path shown inside the root.
std::string describe(const MountEntry &e, const std::string &root) {
        // The path as rewritten, with the root still in front. Stripping it turns
        // /run/vexmora/mount-rootfs/usr into /usr and the root itself into /. Paths outside the
        // root, such as extension staging directories, stay whole, which tells the two kinds apart
        // in the expected lists.
        std::string path = mount_entry_path(&e);
        if (path == root)
                path = "/";
        else if (path.starts_with(root + "/"))
                path.erase(0, root.size());
        std::string s = path + " " + mount_mode_to_string(e.mode);
        // These are the raw fields, not the effective values from mount_entry_read_only() and its
        // siblings. A plain read-only entry therefore prints as "/usr read-only", and " ro"
        // appears only where the field itself was set.
        if (e.read_only)
                s += " ro";
        if (e.nosuid)
                s += " nosuid";
        if (e.noexec)
                s += " noexec";
        if (e.exec)
                s += " exec";
        // The ignore flag marks an entry whose path may be missing without failing the setup. A
        // leading "-" in a path setting or ignore_enoent on a bind mount sets it.
        if (e.ignore)
                s += " I";
        return s;
}

std::vector<std::string> describe(const MountList &ml, const std::string &root) {
        // List order is kept, so comparing this vector with an expected one checks the sorting as
        // well as the contents.
        std::vector<std::string> v;
        for (size_t i = 0; i < ml.n_mounts; i++)
                v.push_back(describe(ml.mounts[i], root));
        return v;
}

// Parameters with everything off, as the executor fills them for a unit without sandboxing.
NamespaceParameters plain_parameters() {
        // Fields not named here are zero: no path lists, no mounts, and all boolean protections
        // off. A test only has to set what it wants to see in the list.
        return NamespaceParameters{.runtime_scope = RUNTIME_SCOPE_SYSTEM,
                                   .protect_control_groups = PROTECT_CONTROL_GROUPS_NO,
                                   .protect_home = PROTECT_HOME_NO,
                                   .protect_system = PROTECT_SYSTEM_NO,
                                   .protect_proc = PROTECT_PROC_DEFAULT,
                                   .proc_subset = PROC_SUBSET_ALL,
                                   .private_tmp = PRIVATE_TMP_NO,
                                   .private_pids = PRIVATE_PIDS_NO};
}

// Settings held as C++ values so that the parameters can point into them.
struct Settings {
        // Path prefixes such as "-" and "+" are written inside these strings and reach the builder
        // unparsed.
        std::vector<std::string> read_write, read_only, inaccessible, exec, no_exec, empty;
        std::vector<std::pair<std::string, std::string>> binds; // source, destination
        std::vector<std::pair<std::string, std::string>> tmpfs; // path, options
        // For fields with no member here. It runs after the members are copied into the
        // parameters, so it can also replace what they set.
        std::function<void(NamespaceParameters &)> tweak;
};

// The cleaned list of the settings under root (the root directory, or the staging root when empty).
int build(const Settings &s, const std::string &root_directory, List &out) {
        // Owns the pointer arrays handed to the parameters. When this outer vector grows, the
        // inner vectors are moved and keep their buffers, so the pointers returned by earlier
        // strv() calls stay valid.
        std::vector<std::vector<char *>> held;
        auto strv = [&](const std::vector<std::string> &v) -> char ** {
                // An unset setting is passed as a null list, not as an empty array.
                if (v.empty())
                        return nullptr;
                held.push_back(vxtest::c_vector(v));
                return held.back().data();
        };
        NamespaceParameters p = plain_parameters();
        // The parameters say null for "no root directory", while the builder still gets a root to
        // prefix with, chosen in the return statement below.
        p.root_directory = root_directory.empty() ? nullptr : root_directory.c_str();
        p.read_write_paths = strv(s.read_write);
        p.read_only_paths = strv(s.read_only);
        p.inaccessible_paths = strv(s.inaccessible);
        p.exec_paths = strv(s.exec);
        p.no_exec_paths = strv(s.no_exec);
        p.empty_directories = strv(s.empty);
        std::vector<BindMount> binds;
        // Iterates by reference because the c_str() pointers must point into the settings. A
        // copied pair would die at the end of each round and leave them dangling.
        for (auto &[source, destination] : s.binds)
                binds.push_back(BindMount{.source = const_cast<char *>(source.c_str()),
                                          .destination = const_cast<char *>(destination.c_str())});
        // Taken after the loop, since push_back() may move the array while it grows.
        p.bind_mounts = binds.data();
        p.n_bind_mounts = binds.size();
        std::vector<TemporaryFileSystem> tmpfs;
        // By reference for the same reason as the bind mounts. Empty options become null, the form
        // for a file system with no options given.
        for (auto &[path, options] : s.tmpfs)
                tmpfs.push_back(TemporaryFileSystem{.path = const_cast<char *>(path.c_str()),
                                                    .options = options.empty() ? nullptr
                                                                               : const_cast<char *>(options.c_str())});
        p.temporary_filesystems = tmpfs.data();
        p.n_temporary_filesystems = tmpfs.size();
        if (s.tweak)
                s.tweak(p);
        // The pointer arrays and the two local vectors end with this call, but the strings belong
        // to the caller's settings. Those must outlive the list, because its entries can still
        // point at them.
        return namespace_build_mount_list(&p, root_directory.empty() ? kStaging : root_directory.c_str(), nullptr,
                                          &out.ml);
}

// One row of the table. The expected strings are the complete list in its final order, so an
// extra, missing or misplaced entry fails the case.
struct ListCase {
        const char *name;
        Settings settings;
        std::vector<std::string> expected;
        // Null when the case checks no message. It is compared with the captured log, so it must
        // carry the staging prefix wherever the builder prints one.
        const char *logged = nullptr; // a debug line the cleaning writes
        // Empty means the staging root. With /srv/r, "+/opt" is taken relative to the root and
        // shows up as /opt, "/srv/r/etc" already lies inside and shows up as /etc, and a bare
        // "/etc" lies outside and is dropped.
        std::string root_directory = {};
};

const std::vector<ListCase> &list_cases() {
        // The first rows fix the cleaning rules. At one path the stricter mode wins: /srv
        // read-write plus inaccessible leaves inaccessible. Anything below an inaccessible path is
        // dropped. A child with its parent's mode is redundant, as with read-only /usr/share under
        // read-only /usr. But read-only /usr/local/share stays when a read-write /usr/local lies
        // between it and /usr, since removing it would make it writable.
        static const std::vector<ListCase> cases = {
                {"StrictWithWritableVar",
                 {.read_write = {"/var"}, .tweak = [](auto &p) { p.protect_system = PROTECT_SYSTEM_STRICT; }},
                 {"/ read-only", "/dev read-write-implicit", "/home read-write-implicit I", "/proc read-write-implicit",
                  "/root read-write-implicit I", "/run/credentials inaccessible I", "/run/user read-write-implicit I",
                  "/sys read-write-implicit", "/var read-write"}},
                {"ReadOnlyUsrMergedWithProtectSystem",
                 {.read_only = {"/usr"}, .tweak = [](auto &p) { p.protect_system = PROTECT_SYSTEM_YES; }},
                 {"/boot read-only I", "/efi read-only I", "/run/credentials inaccessible I", "/usr read-only ro"},
                 "/usr (read-only) is duplicate."},
                {"UsrShareRedundantUnderUsr",
                 {.read_only = {"/usr/share"}, .tweak = [](auto &p) { p.protect_system = PROTECT_SYSTEM_FULL; }},
                 {"/boot read-only I", "/efi read-only I", "/etc read-only", "/run/credentials inaccessible I",
                  "/usr read-only"},
                 "/usr/share (read-only) is made redundant by /run/vexmora/mount-rootfs/usr (read-only)"},
                {"InaccessibleMasksBind",
                 {.inaccessible = {"/srv"}, .binds = {{"/x", "/srv/y"}}},
                 {"/run/credentials inaccessible I", "/srv inaccessible"},
                 "/run/vexmora/mount-rootfs/srv/y is masked by /run/vexmora/mount-rootfs/srv."},
                {"InaccessibleWinsOverReadWrite",
                 {.read_write = {"/srv"}, .inaccessible = {"/srv"}},
                 {"/run/credentials inaccessible I", "/srv inaccessible"},
                 "/srv (read-write) is duplicate."},
                {"WritableChildOfReadOnlyStays",
                 {.read_write = {"/usr/local"}, .read_only = {"/usr", "/usr/local/share"}},
                 {"/run/credentials inaccessible I", "/usr read-only", "/usr/local read-write",
                  "/usr/local/share read-only"}},
                {"ProtectHomeIgnorable",
                 {.tweak = [](auto &p) { p.protect_home = PROTECT_HOME_YES; }},
                 {"/home inaccessible I", "/root inaccessible I", "/run/credentials inaccessible I",
                  "/run/user inaccessible I"}},
                {"ProtectHomeTmpfsReadOnly",
                 {.tweak = [](auto &p) { p.protect_home = PROTECT_HOME_TMPFS; }},
                 {"/home tmpfs ro I", "/root tmpfs ro I", "/run/credentials inaccessible I", "/run/user tmpfs ro I"}},
                {"ProcSubsetIgnoresProcRowsOnly",
                 {.tweak =
                          [](auto &p) {
                                  // Brings in the read-only and inaccessible rows under both /proc
                                  // and /sys, as well as the fresh /proc and the bound /sys they
                                  // are applied to.
                                  p.protect_kernel_tunables = true;
                                  // A procfs limited to process directories lacks files such as
                                  // /proc/kcore, so every row below /proc must tolerate a missing
                                  // path. /proc itself and /sys/fs/cgroup stay mandatory.
                                  p.proc_subset = PROC_SUBSET_PID;
                          }},
                 {"/dev bind-dev",
                  "/proc procfs",
                  "/proc/acpi read-only I",
                  "/proc/apm read-only I",
                  "/proc/asound read-only I",
                  "/proc/bus read-only I",
                  "/proc/fs read-only I",
                  "/proc/irq read-only I",
                  "/proc/kallsyms inaccessible I",
                  "/proc/kcore inaccessible I",
                  "/proc/latency_stats read-only I",
                  "/proc/mtrr read-only I",
                  "/proc/scsi read-only I",
                  "/proc/sys read-only I",
                  "/proc/sysrq-trigger read-only I",
                  "/proc/timer_stats read-only I",
                  "/run run",
                  "/run/credentials inaccessible I",
                  "/sys bind-sysfs ro",
                  "/sys/fs/bpf read-only I",
                  "/sys/fs/cgroup read-write-implicit",
                  "/sys/fs/selinux read-write-implicit I",
                  "/sys/kernel/debug read-only I",
                  "/sys/kernel/tracing read-only I"}},
                {"KernelLogsAndHostname",
                 {.tweak =
                          [](auto &p) {
                                  p.protect_kernel_logs = true;
                                  p.protect_hostname = true;
                                  p.protect_kernel_modules = true;
                          }},
                 {"/dev/kmsg inaccessible I", "/proc/kmsg inaccessible I", "/proc/sys/kernel/domainname read-only",
                  "/proc/sys/kernel/hostname read-only", "/run/credentials inaccessible I",
                  "/usr/lib/modules inaccessible I"}},
                {"IgnoreProtectPaths",
                 {.tweak =
                          [](auto &p) {
                                  p.protect_kernel_modules = true;
                                  p.protect_hostname = true;
                                  // Makes the hostname rows ignorable. The kernel modules row was
                                  // ignorable already and does not change.
                                  p.ignore_protect_paths = true;
                          }},
                 {"/proc/sys/kernel/domainname read-only I", "/proc/sys/kernel/hostname read-only I",
                  "/run/credentials inaccessible I", "/usr/lib/modules inaccessible I"}},
                {"PrivateCgroupStrict",
                 {.tweak = [](auto &p) { p.protect_control_groups = PROTECT_CONTROL_GROUPS_STRICT; }},
                 {"/dev bind-dev", "/proc procfs", "/run run", "/run/credentials inaccessible I", "/sys bind-sysfs",
                  "/sys/fs/cgroup private-cgroup2fs ro nosuid noexec"}},
                {"ExecPathsMerged",
                 {.exec = {"/opt"}, .no_exec = {"/opt", "/srv"}},
                 {"/opt noexec exec", "/run/credentials inaccessible I", "/srv noexec"}},
                {"RootDirectoryPrefixes",
                 {.read_only = {"-+/opt", "/srv/r/etc", "/etc"}},
                 {"/etc read-only", "/opt read-only I", "/run/credentials inaccessible I"},
                 "/etc is outside of root directory.",
                 "/srv/r"},
                {"PrivateDevIpcNetwork",
                 {.tweak =
                          [](auto &p) {
                                  p.private_dev = true;
                                  // POSIX message queues belong to the IPC namespace, so this adds
                                  // a new mqueuefs below the private /dev. The parent sorts first,
                                  // otherwise mounting /dev would hide it.
                                  p.private_ipc = true;
                                  // sysfs shows the network devices of the namespace it was
                                  // mounted from, so a private network needs its own /sys.
                                  p.private_network = true;
                          }},
                 {"/dev private-dev", "/dev/mqueue mqueuefs", "/run/credentials inaccessible I", "/sys private-sysfs"}},
                {"CredentialsAndLogSockets",
                 {.tweak =
                          [](auto &p) {
                                  // With a credentials directory the usual inaccessible
                                  // /run/credentials becomes a read-only tmpfs, and only this
                                  // unit's directory is bound back on top of it.
                                  p.creds_path = "/run/credentials/a.service";
                                  // Without a log namespace this yields three separate socket
                                  // binds. The next case sets one and gets a single recursive bind
                                  // of the whole journal directory instead.
                                  p.bind_log_sockets = true;
                          }},
                 {"/run/credentials tmpfs ro", "/run/credentials/a.service bind ro I",
                  "/run/vexmora/journal/dev-log bind ro nosuid noexec I",
                  "/run/vexmora/journal/socket bind ro nosuid noexec I",
                  "/run/vexmora/journal/stdout bind ro nosuid noexec I"}},
                {"LogNamespacePropagationNotify",
                 {.tweak =
                          [](auto &p) {
                                  p.log_namespace = "foo";
                                  p.bind_log_sockets = true;
                                  // Does not appear as a destination: only incoming_dir gets a
                                  // row. The printed form leaves out sources, so this case checks
                                  // destinations, modes and flags only.
                                  p.propagate_dir = "/run/vexmora/propagate/a.service";
                                  p.incoming_dir = "/run/vexmora/incoming";
                                  p.notify_socket_path = "/run/vexmora/notify";
                                  // Its row sits at a fixed destination under /run/host, and the
                                  // trailing slash of that path survives the cleaning.
                                  p.host_os_release_stage = "/run/stage";
                          }},
                 {"/run/credentials inaccessible I", "/run/host/.os-release-stage/ bind ro I",
                  "/run/vexmora/incoming bind ro", "/run/vexmora/journal bind-recursive ro",
                  "/run/vexmora/notify bind ro"}},
                {"PrivateTmpConnectedToEmpty",
                 {.tweak =
                          [](auto &p) {
                                  p.private_tmp = PRIVATE_TMP_CONNECTED;
                                  // The shared empty directory makes the /tmp row read-only.
                                  // /var/tmp has a directory of its own and stays writable.
                                  p.tmp_dir = "/run/vexmora/empty";
                                  p.var_tmp_dir = "/var/tmp/vexmora-private-x";
                          }},
                 {"/run/credentials inaccessible I", "/tmp private-tmp ro", "/var/tmp private-tmp"}},
                {"PrivateTmpDisconnected",
                 {.tweak =
                          [](auto &p) {
                                  p.private_tmp = PRIVATE_TMP_DISCONNECTED;
                                  // The private tmpfs is mounted below this directory, outside the
                                  // staging root. Its row is therefore printed with the full path
                                  // and comes first, so that it exists before /tmp and /var/tmp
                                  // are bound from it.
                                  p.private_namespace_dir = "/run/vexmora/units/a.service";
                          }},
                 {"/run/vexmora/units/a.service/unit-private-tmp private-tmpfs", "/run/credentials inaccessible I",
                  "/tmp bind", "/var/tmp bind"}},
                {"EmptyDirectories",
                 {.empty = {"/srv/empty"}},
                 {"/run/credentials inaccessible I", "/srv/empty empty-dir ro"}},
        };
        return cases;
}

// Found by gtest through the argument's namespace. Without it a failing case would be printed as
// raw bytes.
void PrintTo(const ListCase &c, std::ostream *os) {
        *os << c.name;
}

class MountListTable : public testing::TestWithParam<ListCase> {};

TEST_P(MountListTable, Cleaned) {
        const ListCase &c = GetParam();
        List out;
        int r = 0;
        // Only the build is captured. The log is then attached to the checks below, so a failure
        // shows what the cleaning decided for each entry.
        std::string log = vxtest::capture_log([&] { r = build(c.settings, c.root_directory, out); });
        ASSERT_EQ(r, 0) << log;
        // Must follow the same rule as build(). With another root the prefix would not be stripped
        // and no row would match.
        std::string root = c.root_directory.empty() ? kStaging : c.root_directory;
        EXPECT_EQ(describe(out.ml, root), c.expected) << log;
        if (c.logged) {
                EXPECT_LOGGED(log, c.logged);
        }
}

// gtest puts this name into the test name, so case names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Settings, MountListTable, testing::ValuesIn(list_cases()),
                         [](const testing::TestParamInfo<ListCase> &i) { return std::string(i.param.name); });

// Takes the full path with the root in front, as stored in the entry. Returns null when there is
// none. The pointer is into the list's own array, so it must not be kept across a sort or a
// release.
const MountEntry *find_entry(const MountList &ml, const std::string &path) {
        for (size_t i = 0; i < ml.n_mounts; i++)
                if (mount_entry_path(&ml.mounts[i]) == path)
                        return &ml.mounts[i];
        return nullptr;
}

TEST(MountListTest, TemporaryFileSystemOptions) {
        List out;
        // The list borrows the settings' strings.
        Settings s = {.tmpfs = {{"/tmp", "ro"}, {"/srv", "mode=0700,noexec"}, {"/x", ""}}};
        ASSERT_EQ(build(s, "", out), 0);
        std::string root = kStaging;

        const MountEntry *tmp = find_entry(out.ml, root + "/tmp");
        ASSERT_TRUE(tmp);
        EXPECT_EQ(tmp->mode, MOUNT_TMPFS);
        // "ro" is taken out of the options and kept in read_only. It shows up neither as MS_RDONLY
        // in the flags nor in the option string checked below.
        EXPECT_TRUE(tmp->read_only);
        EXPECT_EQ(tmp->flags, static_cast<unsigned long>(MS_NODEV | MS_STRICTATIME));
        EXPECT_STREQ(mount_entry_options(tmp), "mode=0755,size=10%,nr_inodes=400k");
        // The unprefixed path is what the unit sees.
        EXPECT_STREQ(mount_entry_unprefixed_path(tmp), "/tmp");

        const MountEntry *srv = find_entry(out.ml, root + "/srv");
        ASSERT_TRUE(srv);
        EXPECT_FALSE(srv->read_only);
        // The option string is split: "noexec" has a mount flag and moves there, while "mode=0700"
        // has none and is appended after the defaults. tmpfs uses the last mode it reads, so 0700
        // beats the default 0755.
        EXPECT_EQ(srv->flags, static_cast<unsigned long>(MS_NODEV | MS_STRICTATIME | MS_NOEXEC));
        EXPECT_STREQ(mount_entry_options(srv), "mode=0755,size=10%,nr_inodes=400k,mode=0700");

        const MountEntry *x = find_entry(out.ml, root + "/x");
        ASSERT_TRUE(x);
        // Null options give the defaults alone, with no trailing comma.
        EXPECT_STREQ(mount_entry_options(x), "mode=0755,size=10%,nr_inodes=400k");
}

TEST(MountListTest, BindFlagsAndSources) {
        List out;
        // Uses the tweak because the binds member carries only a source and a destination.
        Settings s = {.tweak = [](NamespaceParameters &p) {
                // Static because the builder reads the array after this lambda has returned.
                static const BindMount binds[] = {
                        {.source = const_cast<char *>("/a"),
                         .destination = const_cast<char *>("/b"),
                         .read_only = true,
                         .nodev = true,
                         .recursive = true,
                         .ignore_enoent = true,
                         .idmapped = true,
                         .uid = 1000,
                         .gid = 1001},
                        {.source = const_cast<char *>("/c"), .destination = const_cast<char *>("/d")},
                };
                p.bind_mounts = binds;
                p.n_bind_mounts = 2;
        }};
        ASSERT_EQ(build(s, "", out), 0);
        std::string root = kStaging;
        const MountEntry *b = find_entry(out.ml, root + "/b");
        ASSERT_TRUE(b);
        // Recursion is expressed in the mode, not as MS_REC in the flags.
        EXPECT_EQ(b->mode, MOUNT_BIND_RECURSIVE);
        EXPECT_STREQ(mount_entry_source(b), "/a");
        EXPECT_TRUE(b->read_only && b->ignore && b->idmapped);
        // Only nodev becomes a mount flag. Read-only, ignore and idmapped stay separate fields, so
        // MS_RDONLY must not appear here.
        EXPECT_EQ(b->flags, static_cast<unsigned long>(MS_NODEV));
        EXPECT_EQ(b->idmap_uid, 1000u);
        EXPECT_EQ(b->idmap_gid, 1001u);
        const MountEntry *d = find_entry(out.ml, root + "/d");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->mode, MOUNT_BIND);
        // A bind mount with nothing set must not pick up flags or tolerance for a missing source
        // by default.
        EXPECT_EQ(d->flags, 0ul);
        EXPECT_FALSE(d->read_only || d->ignore || d->idmapped);
}

TEST(MountListTest, PrivateTmpDisconnectedSources) {
        List out;
        Settings s = {.tweak = [](NamespaceParameters &p) {
                p.private_tmp = PRIVATE_TMP_DISCONNECTED;
                p.private_namespace_dir = "/run/vexmora/units/a.service";
        }};
        ASSERT_EQ(build(s, "", out), 0);
        // Taken by position because its path lies outside the root and such staging entries sort
        // first.
        const MountEntry *tmpfs = &out.ml.mounts[0];
        EXPECT_EQ(tmpfs->mode, MOUNT_PRIVATE_TMPFS);
        // Mode 0700 keeps other users out of the tree that holds both directories, unlike the 0755
        // default of a tmpfs setting.
        EXPECT_STREQ(mount_entry_options(tmpfs), "mode=0700,size=10%,nr_inodes=400k");
        std::string root = kStaging;
        for (auto [path, source] : {std::pair{"/tmp", "tmp"}, std::pair{"/var/tmp", "var-tmp"}}) {
                const MountEntry *e = find_entry(out.ml, root + path);
                ASSERT_TRUE(e) << path;
                // The sources lie on the tmpfs that was just mounted and start out missing, so the
                // entry must ask for them to be created. 01777 is the usual mode of /tmp: writable
                // by everyone, with the sticky bit.
                EXPECT_TRUE(e->make_source_dir);
                EXPECT_EQ(e->source_dir_mode, 01777u);
                EXPECT_EQ(std::string(mount_entry_source(e)),
                          std::string("/run/vexmora/units/a.service/unit-private-tmp/") + source);
        }
}

// The message shows the path after its prefixes are removed: "-+srv" is reported as "srv". The "-"
// prefix excuses a missing path, not a relative one.
TEST(MountListTest, RefusedSettingsLeaveNoList) {
        struct Refused {
                Settings settings;
                const char *logged;
        } rows[] = {
                {{.read_only = {"usr"}}, "Path is not absolute: usr"},
                {{.inaccessible = {"-+srv"}}, "Path is not absolute: srv"},
                {{.tmpfs = {{"tmp", ""}}}, "Path is not absolute: tmp"},
        };
        for (auto &row : rows) {
                // A new list for each row. It is released even though the build failed, which
                // relies on it still being zeroed.
                List out;
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = build(row.settings, "", out); });
                EXPECT_EQ(r, -EINVAL) << row.logged;
                EXPECT_LOGGED(log, row.logged);
        }
        // The output holder of the builder itself stays as it was.
        vxtest::Poisoned<MountList> ret;
        NamespaceParameters p = plain_parameters();
        // A writable array because the path list holds char pointers, which a string literal does
        // not convert to.
        char rel[] = "rel";
        char *paths[] = {rel, nullptr};
        p.read_write_paths = paths;
        EXPECT_EQ(namespace_build_mount_list(&p, kStaging, nullptr, ret.put()), -EINVAL);
        // On failure the builder must not write to its output, not even an empty list, so that a
        // caller's holder never sees a half-built result.
        EXPECT_TRUE(ret.untouched());
}

// Image files with side files that give their verity root hash.
class ExtensionImages : public testing::Test {
      protected:
        vxtest::TempDir dir{"namespace-list"};
        // The side file shares the image's base name: a.raw goes with a.roothash. With a null hash
        // none is written. The contents are no real image, so building the list must work without
        // reading a file system from it.
        std::string image(const std::string &name, const char *root_hash) {
                std::string path = dir.file(name + ".raw", "not an image");
                if (root_hash)
                        dir.file(name + ".roothash", root_hash);
                return path;
        }
};

TEST_F(ExtensionImages, SameRootHashKeepsTheLater) {
        // 64 hex digits, which decode to the 32 bytes checked as root_hash_size below.
        const char *hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        std::string a = image("a", hash), b = image("b", hash), c = image("c", nullptr);
        // Never created. The matching image has ignore_enoent set, so it is skipped instead of
        // failing the build.
        std::string missing = dir / "missing.raw";
        MountImage images[] = {
                {.source = a.data(), .type = MOUNT_IMAGE_EXTENSION},
                {.source = missing.data(), .ignore_enoent = true, .type = MOUNT_IMAGE_EXTENSION},
                {.source = b.data(), .type = MOUNT_IMAGE_EXTENSION},
                {.source = c.data(), .type = MOUNT_IMAGE_EXTENSION},
        };
        std::string ns = dir / "ns";
        char usr[] = "/usr", opt[] = "/opt";
        // The hierarchies decide which overlays are built: one per entry, each layered from the
        // same-named directory of the staged extensions.
        char *hierarchies[] = {usr, opt, nullptr};
        NamespaceParameters p = plain_parameters();
        p.extension_images = images;
        p.n_extension_images = 4;
        p.private_namespace_dir = ns.c_str();
        List out;
        int r = 0;
        std::string log =
                vxtest::capture_log([&] { r = namespace_build_mount_list(&p, kStaging, hierarchies, &out.ml); });
        ASSERT_EQ(r, 0) << log;
        // a and b have the same root hash, so they count as the same image and the earlier one
        // goes.
        EXPECT_LOGGED(log, "Skipping duplicate extension image " + a);

        std::string root = kStaging;
        std::vector<std::string> expected = {
                ns + "/unit-extensions/2 extension-image", // b; the missing image kept its number 1
                ns + "/unit-extensions/3 extension-image", "/opt overlay I",
                "/run/credentials inaccessible I",         "/usr overlay I",
        };
        EXPECT_EQ(describe(out.ml, root), expected) << log;
        // Shows that number 2 really is b, which the printed form cannot tell because it leaves
        // out the source.
        EXPECT_STREQ(mount_entry_source(&out.ml.mounts[0]), b.c_str());
        EXPECT_EQ(out.ml.mounts[0].verity.root_hash_size, 32u);
        // c has no side file, so its hash stays empty and it is not matched against a or b.
        EXPECT_EQ(out.ml.mounts[1].verity.root_hash_size, 0u);

        // The overlays list every staged layer in the order added, the dropped duplicate's too.
        const MountEntry *overlay = find_entry(out.ml, root + "/usr");
        ASSERT_TRUE(overlay);
        EXPECT_EQ(vxtest::strv_to_vector(overlay->overlay_layers),
                  (std::vector<std::string>{ns + "/unit-extensions/0/usr", ns + "/unit-extensions/2/usr",
                                            ns + "/unit-extensions/3/usr"}));
}

TEST_F(ExtensionImages, DirectoriesAndMissingOnes) {
        std::string a = image("a", nullptr);
        vxtest::make_dir(dir / "tree");
        // "-" lets the first directory be missing. The required one has no prefix, so its absence
        // is an error further down.
        std::string tree = dir / "tree", missing = "-+" + dir / "gone", required = dir / "absent";
        MountImage images[] = {{.source = a.data(), .type = MOUNT_IMAGE_EXTENSION}};
        std::string ns = dir / "ns";
        char usr[] = "/usr";
        char *hierarchies[] = {usr, nullptr};
        // The missing directory comes first on purpose: if it used up a number, the existing tree
        // would be staged as 2 instead of 1.
        std::vector<char *> dirs = {missing.data(), tree.data(), nullptr};
        NamespaceParameters p = plain_parameters();
        p.extension_images = images;
        p.n_extension_images = 1;
        p.extension_directories = dirs.data();
        p.private_namespace_dir = ns.c_str();
        {
                List out;
                // Directories continue the numbering of the images: the image takes 0 and the tree
                // takes 1.
                ASSERT_EQ(namespace_build_mount_list(&p, kStaging, hierarchies, &out.ml), 0);
                std::vector<std::string> expected = {
                        ns + "/unit-extensions/0 extension-image",
                        // The skipped directory takes no number.
                        ns + "/unit-extensions/1 extension-directory ro",
                        "/run/credentials inaccessible I",
                        "/usr overlay I",
                };
                EXPECT_EQ(describe(out.ml, kStaging), expected);
                EXPECT_STREQ(mount_entry_source(&out.ml.mounts[1]), tree.c_str());
        }

        // Without hierarchies nothing is staged.
        {
                List out;
                // The parameters still name the image and the directories. Only the
                // /run/credentials row, present even with no sandboxing, is left.
                ASSERT_EQ(namespace_build_mount_list(&p, kStaging, nullptr, &out.ml), 0);
                EXPECT_EQ(describe(out.ml, kStaging), (std::vector<std::string>{"/run/credentials inaccessible I"}));
        }

        std::vector<char *> required_dirs = {required.data(), nullptr};
        // Replaces the earlier list. The image is still valid, so the error below comes from the
        // missing directory alone.
        p.extension_directories = required_dirs.data();
        vxtest::Poisoned<MountList> ret;
        EXPECT_EQ(namespace_build_mount_list(&p, kStaging, hierarchies, ret.put()), -ENOENT);
        EXPECT_TRUE(ret.untouched());
}

TEST(MountEntryTest, PrefixAndDebugString) {
        MountEntry e = {.path_const = "/usr", .mode = MOUNT_READ_ONLY};
        EXPECT_STREQ(mount_entry_unprefixed_path(&e), "/usr");
        // The entry takes ownership of the heap string, so it must not be freed here. The borrowed
        // /usr is kept as the unprefixed path.
        mount_entry_consume_prefix(&e, strdup("/root/usr"));
        EXPECT_TRUE(e.prefixed);
        EXPECT_STREQ(mount_entry_path(&e), "/root/usr");
        EXPECT_STREQ(mount_entry_unprefixed_path(&e), "/usr");
        // A second step (a followed symlink) remembers the owned path before it.
        mount_entry_consume_prefix(&e, strdup("/root/lib"));
        EXPECT_STREQ(mount_entry_unprefixed_path(&e), "/root/usr");

        char *s = nullptr;
        // Each call returns a new heap string that the caller frees. Under the root the prefix is
        // cut, turning /root/lib into /lib. For a root that does not match, the whole path is
        // returned.
        mount_entry_path_debug_string("/root", &e, &s);
        EXPECT_STREQ(s, "/lib");
        free(s);
        mount_entry_path_debug_string("/other", &e, &s);
        EXPECT_STREQ(s, "/root/lib");
        free(s);
        MountEntry none = {};
        char x[] = "x";
        // Starts from a non-null value to show that an entry without a path makes the helper store
        // null, not leave the variable alone.
        s = x;
        mount_entry_path_debug_string("/root", &none, &s);
        EXPECT_EQ(s, nullptr);
        // A null output must be accepted. There is nothing to check beyond not crashing.
        mount_entry_path_debug_string("/root", &e, nullptr);

        mount_entry_done(&e);
        // The owned strings are freed and reset, so releasing the entry again would find nothing
        // to free.
        EXPECT_EQ(e.path_malloc, nullptr);
        EXPECT_EQ(e.unprefixed_path_malloc, nullptr);
        EXPECT_STREQ(mount_entry_path(&e), "/usr"); // the borrowed path is left alone
}

TEST(MountEntryTest, EffectiveFlags) {
        struct Row {
                MountEntry e;
                // Expected results of the three helpers, which combine the mode with the entry's
                // fields. Inaccessible implies read-only and noexec with no field set, while a
                // bind mount gets both purely from its fields.
                bool read_only, noexec, exec;
        } rows[] = {
                {{.path_const = "/", .mode = MOUNT_INACCESSIBLE}, true, true, false},
                {{.path_const = "/", .mode = MOUNT_READ_ONLY}, true, false, false},
                {{.path_const = "/", .mode = MOUNT_PROCFS}, false, true, false},
                {{.path_const = "/", .mode = MOUNT_BIND_SYSFS}, false, true, false},
                {{.path_const = "/", .mode = MOUNT_PRIVATE_SYSFS}, false, true, false},
                {{.path_const = "/", .mode = MOUNT_EXEC}, false, false, true},
                {{.path_const = "/", .mode = MOUNT_BIND, .read_only = true, .noexec = true}, true, true, false},
                {{.path_const = "/", .mode = MOUNT_TMPFS, .exec = true}, false, false, true},
        };
        for (auto &row : rows) {
                // The rows have no names, so the mode identifies the failing one.
                EXPECT_EQ(mount_entry_read_only(&row.e), row.read_only) << mount_mode_to_string(row.e.mode);
                EXPECT_EQ(mount_entry_noexec(&row.e), row.noexec) << mount_mode_to_string(row.e.mode);
                EXPECT_EQ(mount_entry_exec(&row.e), row.exec) << mount_mode_to_string(row.e.mode);
        }
}

TEST(MountListTest, SortPutsStagingFirstAndKeepsAppliedDuplicates) {
        MountList ml = {};
        // Entries start as pending unless a state is given. The lambda returns nothing because
        // ASSERT_TRUE needs a void function.
        auto add = [&](const char *path, MountMode mode, int state = MOUNT_PENDING) {
                MountEntry *e = mount_list_extend(&ml);
                ASSERT_TRUE(e);
                // Inaccessible is the mode with value zero, so an entry whose mode is never set
                // blocks its path instead of exposing it.
                EXPECT_EQ(e->mode, MOUNT_INACCESSIBLE); // zeroed
                e->path_const = path;
                e->mode = mode;
                e->state = state;
        };
        // Added out of order on purpose. /host/z sorts before /host/x although x comes first by
        // name, because outside the root images go before directories and the private tmpfs last.
        // Inside the root, parents precede their children.
        add("/r/b", MOUNT_READ_ONLY);
        add("/host/tmp", MOUNT_PRIVATE_TMPFS);
        add("/r/a", MOUNT_BIND, MOUNT_APPLIED);
        add("/host/x", MOUNT_EXTENSION_DIRECTORY);
        add("/r/a", MOUNT_READ_ONLY);
        add("/host/z", MOUNT_EXTENSION_IMAGE);
        add("/r", MOUNT_READ_WRITE);
        sort_and_drop_unused_mounts(&ml, "/r");
        // An applied entry is no duplicate of a pending one at the same path.
        EXPECT_EQ(describe(ml, "/r"),
                  (std::vector<std::string>{"/host/z extension-image", "/host/x extension-directory",
                                            "/host/tmp private-tmpfs", "/ read-write", "/a bind", "/a read-only",
                                            "/b read-only"}));
        mount_list_done(&ml);
        // Releasing also resets the list, so the same variable can be used again, as the last call
        // does.
        EXPECT_EQ(ml.mounts, nullptr);
        EXPECT_EQ(ml.n_mounts, 0u);
        sort_and_drop_unused_mounts(&ml, "/r"); // an empty list is fine
}

// A path rewritten by a followed symlink can meet another pending entry: the sort merges them.
TEST(MountListTest, RewrittenPathMergesIntoPendingEntry) {
        MountList ml = {};
        for (auto [path, mode] : {std::pair{"/r/a", MOUNT_READ_ONLY}, std::pair{"/r/link", MOUNT_NOEXEC}}) {
                MountEntry *e = mount_list_extend(&ml);
                ASSERT_TRUE(e);
                e->path_const = path;
                e->mode = mode;
        }
        sort_and_drop_unused_mounts(&ml, "/r");
        // Sorted by path, /r/a comes first, so index 1 below is the link.
        ASSERT_EQ(ml.n_mounts, 2u);
        // Changes the path in place and leaves the list with two entries at /r/a. They are only
        // merged by the next sort, so one must follow any such rewrite.
        mount_entry_consume_prefix(&ml.mounts[1], strdup("/r/a"));
        sort_and_drop_unused_mounts(&ml, "/r");
        // Neither restriction is lost: read-only stays as the mode, and the noexec entry survives
        // as a flag on it.
        EXPECT_EQ(describe(ml, "/r"), (std::vector<std::string>{"/a read-only noexec"}));
        mount_list_done(&ml);
}

TEST(NamespaceNamesTest, Tables) {
        // Boolean words are accepted next to the table's own names. True selects the connected
        // variant, so the disconnected one must be named.
        EXPECT_EQ(private_tmp_from_string("true"), PRIVATE_TMP_CONNECTED);
        EXPECT_EQ(private_tmp_from_string("no"), PRIVATE_TMP_NO);
        EXPECT_EQ(private_tmp_from_string("disconnected"), PRIVATE_TMP_DISCONNECTED);
        EXPECT_EQ(private_users_from_string("yes"), PRIVATE_USERS_SELF);
        EXPECT_EQ(protect_system_from_string("strict"), PROTECT_SYSTEM_STRICT);
        EXPECT_EQ(protect_home_from_string("off"), PROTECT_HOME_NO);
        EXPECT_EQ(protect_control_groups_from_string("private"), PROTECT_CONTROL_GROUPS_PRIVATE);
        EXPECT_EQ(private_pids_from_string("1"), PRIVATE_PIDS_YES);
        // Exact tables take no boolean words.
        EXPECT_EQ(protect_proc_from_string("yes"), -EINVAL);
        EXPECT_EQ(proc_subset_from_string("no"), -EINVAL);
        EXPECT_EQ(namespace_type_from_string("yes"), -EINVAL);
        EXPECT_EQ(protect_proc_from_string("invisible"), PROTECT_PROC_INVISIBLE);
        // Null is refused like an unknown word and is not treated as "no".
        EXPECT_EQ(protect_system_from_string(nullptr), -EINVAL);
        EXPECT_EQ(private_tmp_from_string("sometimes"), -EINVAL);
        EXPECT_STREQ(protect_home_to_string(PROTECT_HOME_READ_ONLY), "read-only");
        // The count value lies one past the last name and must give null, not read beyond the
        // table.
        EXPECT_EQ(protect_home_to_string(_PROTECT_HOME_MAX), nullptr);

        // The names are those of the files in /proc/self/ns, hence "mnt" and not "mount".
        EXPECT_EQ(namespace_type_from_string("mnt"), NAMESPACE_MOUNT);
        EXPECT_STREQ(namespace_type_to_string(NAMESPACE_TIME), "time");
        EXPECT_EQ(namespace_type_to_string(_NAMESPACE_TYPE_MAX), nullptr);

        EXPECT_STREQ(mount_mode_to_string(MOUNT_READ_WRITE_IMPLICIT), "read-write-implicit");
        EXPECT_EQ(mount_mode_from_string("private-cgroup2fs"), MOUNT_PRIVATE_CGROUP2FS);
        EXPECT_EQ(mount_mode_to_string(_MOUNT_MODE_MAX), nullptr);
}

TEST(NamespaceNamesTest, TypeSupported) {
        // Support depends on the running kernel, so no fixed answer is expected. Each type is
        // compared with the presence of its file in /proc/self/ns, which also ties the name table
        // to the kernel's names.
        for (int t = 0; t < _NAMESPACE_TYPE_MAX; t++) {
                std::string path =
                        std::string("/proc/self/ns/") + namespace_type_to_string(static_cast<NamespaceType>(t));
                EXPECT_EQ(ns_type_supported(static_cast<NamespaceType>(t)), access(path.c_str(), F_OK) == 0) << path;
        }
        // Values on both sides of the valid range must be answered with false before any name
        // lookup, as they have no entry in the table.
        EXPECT_FALSE(ns_type_supported(_NAMESPACE_TYPE_MAX));
        EXPECT_FALSE(ns_type_supported(_NAMESPACE_TYPE_INVALID));
}

} // namespace
