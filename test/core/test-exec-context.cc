// The execution context: name tables, defaults and release, effective values against a child whose own
// values the test sets, the namespace predicates (also on the cgroup sandbox's layouts), the clean-up
// paths and the report of refused environment-file lines.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup-util.h"
#include "context-unit.h"
#include "exec-context.h"
#include "exec-runtime.h"
#include "execute.h"
#include "files.h"
#include "log-capture.h"
#include "manager.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"

namespace {

// Ties a context to a scope: set up on construction, released on destruction. Strings and lists
// stored in c must therefore come from the heap (strdup, strv_new, calloc), because the destructor
// frees them. Copying a Context would make two owners of the same pointers and free them twice.
struct Context {
        ExecContext c;
        Context() { exec_context_init(&c); }
        ~Context() { exec_context_done(&c); }
};

// For getters that hand over both the list and its strings: the contents are copied into
// std::string first, then the whole list is freed. A list that merely borrows its strings must not
// come through here, or the strings would be freed under their owner.
std::vector<std::string> take_strv(char **l) {
        std::vector<std::string> v = vxtest::strv_to_vector(l);
        strv_free(l);
        return v;
}

TEST(ExecContextTest, NameTables) {
        // The preserve mode accepts the usual boolean spellings as well as its own word "restart",
        // so both groups have to land on the right enum value.
        for (const char *t : {"yes", "true", "on", "1", "y"})
                EXPECT_EQ(exec_preserve_mode_from_string(t), EXEC_PRESERVE_YES) << t;
        for (const char *f : {"no", "false", "off", "0", "n"})
                EXPECT_EQ(exec_preserve_mode_from_string(f), EXEC_PRESERVE_NO) << f;
        EXPECT_EQ(exec_preserve_mode_from_string("restart"), EXEC_PRESERVE_RESTART);
        // An unknown word and a null pointer both come back as -EINVAL, so a caller needs no null
        // check of its own before parsing.
        EXPECT_EQ(exec_preserve_mode_from_string("sometimes"), -EINVAL);
        EXPECT_EQ(exec_preserve_mode_from_string(nullptr), -EINVAL);
        EXPECT_STREQ(exec_preserve_mode_to_string(EXEC_PRESERVE_RESTART), "restart");

        // Each word stands for one bit, at the position of its resource type: state is type 1, so
        // 1 << 1 gives 0x02. The six single bits add up to 0x3f, which is what "all" must return.
        struct Mask {
                const char *word;
                int mask;
        };
        // Matching is case-sensitive and the empty word is refused, so "Logs" and "" yield an
        // error and not an empty mask.
        for (const Mask &m : {Mask{"runtime", 0x01}, Mask{"state", 0x02}, Mask{"cache", 0x04}, Mask{"logs", 0x08},
                              Mask{"configuration", 0x10}, Mask{"fdstore", 0x20}, Mask{"all", 0x3f},
                              Mask{"Logs", -EINVAL}, Mask{"", -EINVAL}})
                EXPECT_EQ(exec_clean_mask_from_string(m.word), m.mask) << m.word;

        // A number outside the name table must give null instead of reading past the table. The
        // cast is needed to get such a number into the enum type.
        EXPECT_EQ(exec_output_to_string(static_cast<ExecOutput>(12)), nullptr);
        EXPECT_STREQ(exec_output_to_string(EXEC_OUTPUT_KMSG_AND_CONSOLE), "kmsg+console");
        EXPECT_EQ(exec_output_from_string("truncate"), EXEC_OUTPUT_FILE_TRUNCATE);
        // Compared with the plain number, so moving the enum value would fail here even if the
        // name table moved along with it.
        EXPECT_EQ(exec_input_from_string("tty-force"), 2);
        EXPECT_EQ(exec_input_from_string("TTY"), -EINVAL);
        EXPECT_STREQ(exec_utmp_mode_to_string(EXEC_UTMP_USER), "user");
        EXPECT_EQ(exec_keyring_mode_from_string("shared"), EXEC_KEYRING_SHARED);

        // One row holds the four spellings of a directory type: the setting itself, its symlink
        // and mode variants, and the short resource word. They live in separate tables that must
        // agree on the index.
        struct Dir {
                ExecDirectoryType type;
                const char *name, *symlink, *mode, *resource;
        };
        const Dir dirs[] = {
                {EXEC_DIRECTORY_RUNTIME, "RuntimeDirectory", "RuntimeDirectorySymlink", "RuntimeDirectoryMode",
                 "runtime"},
                {EXEC_DIRECTORY_STATE, "StateDirectory", "StateDirectorySymlink", "StateDirectoryMode", "state"},
                {EXEC_DIRECTORY_CACHE, "CacheDirectory", "CacheDirectorySymlink", "CacheDirectoryMode", "cache"},
                {EXEC_DIRECTORY_LOGS, "LogsDirectory", "LogsDirectorySymlink", "LogsDirectoryMode", "logs"},
                {EXEC_DIRECTORY_CONFIGURATION, "ConfigurationDirectory", "ConfigurationDirectorySymlink",
                 "ConfigurationDirectoryMode", "configuration"},
        };
        // Every table is read in both directions. A row swapped in just one table would then show
        // up as a wrong name and as a wrong type.
        for (const Dir &d : dirs) {
                SCOPED_TRACE(d.name);
                EXPECT_STREQ(exec_directory_type_to_string(d.type), d.name);
                EXPECT_EQ(exec_directory_type_from_string(d.name), d.type);
                EXPECT_STREQ(exec_directory_type_symlink_to_string(d.type), d.symlink);
                EXPECT_EQ(exec_directory_type_symlink_from_string(d.symlink), d.type);
                EXPECT_STREQ(exec_directory_type_mode_to_string(d.type), d.mode);
                EXPECT_EQ(exec_directory_type_mode_from_string(d.mode), d.type);
                EXPECT_STREQ(exec_resource_type_to_string(d.type), d.resource);
                EXPECT_EQ(exec_resource_type_from_string(d.resource), d.type);
        }
        // The MAX value is one past the last type and so has no name.
        EXPECT_EQ(exec_directory_type_to_string(_EXEC_DIRECTORY_TYPE_MAX), nullptr);
        // Setting names and resource words do not mix: "StateDirectory" is known to the directory
        // table, while the resource table knows this type as "state".
        EXPECT_EQ(exec_resource_type_from_string("StateDirectory"), -EINVAL);
}

// Pins the values a fresh context starts from. Many of them are markers for "not configured" that
// the getters tested further down rely on, so changing a default here can change which value those
// getters report.
TEST(ExecContextTest, InitDefaults) {
        Context ctx;
        const ExecContext &c = ctx.c;
        EXPECT_EQ(c.umask, 0022u);
        EXPECT_TRUE(c.ignore_sigpipe);
        EXPECT_TRUE(c.syslog_level_prefix);
        EXPECT_EQ(c.capability_bounding_set, UINT64_MAX);
        EXPECT_EQ(c.capability_ambient_set, 0u);
        EXPECT_EQ(c.syscall_errno, SECCOMP_ERROR_NUMBER_KILL);
        // In syslog's encoding a priority is facility times 8 plus level: the daemon facility (3)
        // at level info (6) gives 3 * 8 + 6 = 30.
        EXPECT_EQ(c.syslog_priority, 30);
        // The I/O priority word keeps its class from bit 13 upward and the level below it: (2 <<
        // 13) | 4 = 0x4000 + 4 = 0x4004.
        EXPECT_EQ(c.ioprio, 0x4004);
        // The word above is filled in but flagged as not configured, which lets the getter prefer
        // a priority the process already has.
        EXPECT_FALSE(c.ioprio_set);
        for (const ExecDirectory &d : c.directories) {
                EXPECT_EQ(d.mode, 0755u);
                EXPECT_EQ(d.n_items, 0u);
        }
        // In the switches among these, -1 means "not set" and must stay distinct from 0, an
        // explicit "no". EffectiveApiVfsAndLogSockets shows the two leading to different results.
        for (int t : {c.private_mounts, c.mount_apivfs, c.bind_log_sockets, c.memory_ksm, c.set_login_environment,
                      c.log_level_max, c.numa_policy.type})
                EXPECT_EQ(t, -1);
        EXPECT_EQ(c.personality, PERSONALITY_INVALID);
        // The largest value marks the slack as unset, since this field has no separate flag. The
        // getter then asks the process.
        EXPECT_EQ(c.timer_slack_nsec, UINT64_MAX);
        EXPECT_EQ(c.restrict_namespaces, ULONG_MAX);
        EXPECT_EQ(c.timeout_clean_usec, USEC_INFINITY);
        EXPECT_EQ(c.tty_rows, UINT_MAX);
        EXPECT_EQ(c.std_input, EXEC_INPUT_NULL);
        EXPECT_EQ(c.std_output, EXEC_OUTPUT_INHERIT);
        EXPECT_EQ(c.keyring_mode, EXEC_KEYRING_INHERIT);
        EXPECT_EQ(c.utmp_mode, EXEC_UTMP_INIT);
        EXPECT_EQ(c.private_tmp, PRIVATE_TMP_NO);
        EXPECT_EQ(c.protect_proc, PROTECT_PROC_DEFAULT);
        EXPECT_EQ(c.user, nullptr);
}

// Everything the context owns, allocated; the sanitizer build sees it all freed by done.
TEST(ExecContextTest, DoneFreesAll) {
        // A bare context instead of the Context holder, because this test calls done itself and
        // looks at the fields afterwards.
        ExecContext c;
        exec_context_init(&c);
        // These fields share one shape, a null-terminated list of heap strings, so a single loop
        // can fill them. Each needs its own list, because each is freed separately.
        for (char ***l : {&c.environment, &c.environment_files, &c.pass_environment, &c.unset_environment,
                          &c.supplementary_groups, &c.read_write_paths, &c.read_only_paths, &c.inaccessible_paths,
                          &c.exec_paths, &c.no_exec_paths, &c.exec_search_path, &c.extension_directories})
                *l = strv_new("A=1", "B");
        // The single-string fields. The array slots use different indexes, 1 and 2, so that
        // releasing just the first slot would leave something behind.
        for (char **s : {&c.working_directory,
                         &c.root_directory,
                         &c.root_image,
                         &c.root_hash_path,
                         &c.root_hash_sig_path,
                         &c.root_verity,
                         &c.tty_path,
                         &c.syslog_identifier,
                         &c.user,
                         &c.group,
                         &c.pam_name,
                         &c.utmp_id,
                         &c.selinux_context,
                         &c.apparmor_profile,
                         &c.smack_process_label,
                         &c.network_namespace_path,
                         &c.ipc_namespace_path,
                         &c.log_namespace,
                         &c.stdio_fdname[1],
                         &c.stdio_file[2]})
                *s = strdup("/x");
        // Buffers come with a length that done has to reset together with the pointer; a stale
        // length next to a null pointer would mislead the next reader. The sizes 4, 8 and 3 make
        // the sum checked below nonzero beforehand.
        c.root_hash = malloc(4);
        c.root_hash_size = 4;
        c.root_hash_sig = malloc(8);
        c.root_hash_sig_size = 8;
        c.stdin_data = malloc(3);
        c.stdin_data_size = 3;
        // The limits are an array of pointers, one per resource, in which null means not
        // configured. Here one slot is filled and the others stay null, so done meets both kinds.
        c.rlimit[RLIMIT_NOFILE] = static_cast<struct rlimit *>(calloc(1, sizeof(struct rlimit)));
        ASSERT_EQ(mount_options_append(&c.root_image_options, PARTITION_ROOT, "ro"), 0);
        c.bind_mounts = static_cast<BindMount *>(calloc(1, sizeof(BindMount)));
        // An element owns two strings of its own, so freeing the array alone would leak them. The
        // same holds for the temporary file systems below.
        c.bind_mounts[0] = {strdup("/a"), strdup("/b")};
        c.n_bind_mounts = 1;
        c.temporary_filesystems = static_cast<TemporaryFileSystem *>(calloc(1, sizeof(TemporaryFileSystem)));
        c.temporary_filesystems[0] = {strdup("/t"), strdup("size=1M")};
        c.n_temporary_filesystems = 1;
        // Mount images and extension images have the same layout, so the pair carries the array
        // and its counter by pointer and the loop writes through both. Each image nests a further
        // allocation, its list of mount options.
        for (auto [images, n] :
             {std::pair{&c.mount_images, &c.n_mount_images}, std::pair{&c.extension_images, &c.n_extension_images}}) {
                *images = static_cast<MountImage *>(calloc(1, sizeof(MountImage)));
                (*images)[0].source = strdup("/img.raw");
                ASSERT_EQ(mount_options_append(&(*images)[0].mount_options, PARTITION_ROOT, "noexec"), 0);
                *n = 1;
        }
        ASSERT_EQ(cpu_set_add(&c.cpu_set, 1), 0);
        ASSERT_EQ(cpu_set_add(&c.numa_policy.nodes, 0), 0);
        // A type other than -1 makes the reset visible, and the node set beside it owns memory
        // that has to go as well.
        c.numa_policy.type = 1;
        // The set keeps its own copy of the string, which is why a literal may be passed here and
        // in the next two lines.
        ASSERT_GE(set_put_strdup(&c.restrict_filesystems, "ext4"), 0);
        ASSERT_GE(set_put_strdup(&c.log_filter_allowed_patterns, "a"), 0);
        ASSERT_GE(set_put_strdup(&c.log_filter_denied_patterns, "b"), 0);
        // Null hash operations mean the keys are plain integers packed into pointers, so the map's
        // storage is all there is to free.
        ASSERT_GE(hashmap_ensure_put(&c.syscall_filter, nullptr, INT_TO_PTR(1), INT_TO_PTR(-1)), 0);
        ASSERT_GE(hashmap_ensure_put(&c.syscall_log, nullptr, INT_TO_PTR(1), nullptr), 0);
        // SCMP_ARCH_NATIVE is 0 in libseccomp. Stored as it is, it would become a null pointer,
        // hence the key is the token plus one.
        ASSERT_GE(set_ensure_put(&c.syscall_archs, nullptr, UINT_TO_PTR(SCMP_ARCH_NATIVE + 1)), 0);
        ASSERT_GE(set_ensure_put(&c.address_families, nullptr, INT_TO_PTR(AF_INET)), 0);
        // These hash operations free the keys with the map, so the strdup'ed name belongs to the
        // map once it is inserted.
        ASSERT_GE(hashmap_ensure_put(&c.set_credentials, &string_hash_ops_free, strdup("cred"), nullptr), 0);
        c.log_extra_fields = static_cast<struct iovec *>(calloc(2, sizeof(struct iovec)));
        // The length counts the three characters of "A=1" without the terminating zero. The base
        // pointer is owned by the context, just like the array around it.
        c.log_extra_fields[0] = {strdup("A=1"), 3};
        c.log_extra_fields[1] = {strdup("B=2"), 3};
        c.n_log_extra_fields = 2;
        c.root_image_policy = static_cast<ImagePolicy *>(calloc(1, sizeof(ImagePolicy)));
        c.log_level_max = 3;
        c.log_ratelimit = {USEC_PER_SEC, 10, 0, 0};
        // Differs from the default 0755, so the check after done can tell a reset from a mode that
        // was never touched.
        c.directories[EXEC_DIRECTORY_STATE].mode = 0700;
        // The 1 is the answer for a newly added item. It carries a symlink name besides its path,
        // so done has two strings to free for it.
        ASSERT_EQ(exec_directory_add(&c.directories[EXEC_DIRECTORY_STATE], "foo", "bar",
                                     static_cast<ExecDirectoryFlags>(0)),
                  1);
        c.nice = 5;
        c.nice_set = true;

        exec_context_done(&c);
        // The mode returns to its default and not to 0, so directories added to the context later
        // would get the normal 0755.
        EXPECT_EQ(c.directories[EXEC_DIRECTORY_STATE].mode, 0755u);
        EXPECT_EQ(c.directories[EXEC_DIRECTORY_STATE].n_items, 0u);
        EXPECT_EQ(c.log_level_max, -1);
        EXPECT_EQ(c.log_ratelimit.interval, 0u);
        EXPECT_EQ(c.log_ratelimit.burst, 0u);
        EXPECT_EQ(c.numa_policy.type, -1);
        // Adding the counters up keeps the check short: all of them start at 1 here, and a
        // forgotten one would leave the sum above 0.
        EXPECT_EQ(c.n_bind_mounts + c.n_mount_images + c.n_extension_images + c.n_temporary_filesystems, 0u);
        EXPECT_EQ(c.root_hash_size + c.root_hash_sig_size + c.stdin_data_size + c.n_log_extra_fields, 0u);
        EXPECT_EQ(c.user, nullptr);
        EXPECT_EQ(c.environment, nullptr);
        // Scalars stay: done is no re-initialisation.
        EXPECT_TRUE(c.nice_set);
        EXPECT_EQ(c.nice, 5);
        // This relies on the first call leaving null pointers and zero counters behind. Had it
        // kept a pointer, the second call would free the same memory again.
        exec_context_done(&c); // twice is harmless
}

// Writes a process attribute in one write call, as proc files expect a value whole. There is no
// O_CREAT, so a missing file gives false. A short write or an error also gives false, because -1
// never equals the size, and the descriptor is closed in those cases too.
bool write_proc(const char *path, const std::string &value) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
                return false;
        bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        close(fd);
        return ok;
}

// A forked child sets its own values first; the getters read them where nothing is configured.
TEST(ExecContextTest, EffectiveValuesOfTheProcess) {
        // The settings below stick to the process, and an unprivileged one cannot lower its nice
        // value again. Making them in a child keeps them away from the other tests.
        vxtest::run_in_child([] {
                // The first argument 1 selects a single process and the 0 after it means the
                // caller. The C library has no wrapper for this call. Starting from class none
                // makes the outcome independent of the priority inherited from the parent.
                ASSERT_EQ(syscall(SYS_ioprio_set, 1, 0, 0), 0) << strerror(errno); // class none
                ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 7), 0);
                // An uneven number is unlikely to match a default by accident, so reading it back
                // shows that the getter really asked the process.
                ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 123457UL, 0, 0, 0), 0);
                ASSERT_TRUE(write_proc("/proc/self/oom_score_adj", "345"));
                ASSERT_TRUE(write_proc("/proc/self/coredump_filter", "0x27"));

                Context ctx;
                ExecContext &c = ctx.c;
                // A process without an I/O class of its own is reported with the context's default
                // word, not with the 0 set above.
                EXPECT_EQ(exec_context_get_effective_ioprio(&c), 0x4004);
                EXPECT_EQ(exec_context_get_nice(&c), 7);
                EXPECT_EQ(exec_context_get_timer_slack_nsec(&c), 123457u);
                EXPECT_EQ(exec_context_get_oom_score_adjust(&c), 345);
                EXPECT_EQ(exec_context_get_coredump_filter(&c), 0x27u);
                // Policy and priority are inherited and not set by this child, so these two checks
                // expect the tests to run under the normal scheduler.
                EXPECT_EQ(exec_context_get_cpu_sched_policy(&c), SCHED_OTHER);
                EXPECT_EQ(exec_context_get_cpu_sched_priority(&c), 0);

                // An idle-class process reports its own word.
                ASSERT_EQ(syscall(SYS_ioprio_set, 1, 0, (3 << 13) | 0), 0);
                // The same context now gives a different answer, so the getter asks the process at
                // call time and keeps nothing from earlier. The idle class is a real setting, 3 <<
                // 13 = 0x6000, and is not replaced by the default as class none was.
                EXPECT_EQ(exec_context_get_effective_ioprio(&c), 3 << 13);

                // Configured values win.
                c.ioprio = (1 << 13) | 2;
                // Flags are needed where any value could be meant seriously: a nice value of 0 may
                // be configured on purpose and cannot double as "unset".
                c.ioprio_set = true;
                c.nice = -3;
                c.nice_set = true;
                // No flag accompanies the slack; any value other than UINT64_MAX counts as
                // configured.
                c.timer_slack_nsec = 50;
                c.oom_score_adjust = -100;
                c.oom_score_adjust_set = true;
                c.coredump_filter = 0x1;
                c.coredump_filter_set = true;
                // Only fields of the context change and nothing is applied to the process, so a
                // real-time policy and a negative nice value need no privileges here.
                c.cpu_sched_policy = SCHED_FIFO;
                c.cpu_sched_priority = 9;
                // One flag covers the policy and the priority together.
                c.cpu_sched_set = true;
                EXPECT_EQ(exec_context_get_effective_ioprio(&c), (1 << 13) | 2);
                EXPECT_EQ(exec_context_get_nice(&c), -3);
                EXPECT_EQ(exec_context_get_timer_slack_nsec(&c), 50u);
                EXPECT_EQ(exec_context_get_oom_score_adjust(&c), -100);
                EXPECT_EQ(exec_context_get_coredump_filter(&c), 0x1u);
                EXPECT_EQ(exec_context_get_cpu_sched_policy(&c), SCHED_FIFO);
                EXPECT_EQ(exec_context_get_cpu_sched_priority(&c), 9);
        });
}

TEST(ExecContextTest, EffectiveApiVfsAndLogSockets) {
        // The two int fields take -1 for unset, 0 for no and 1 for yes. The last two members are
        // the expected results.
        struct Case {
                const char *what;
                int mount_apivfs, bind_log_sockets;
                const char *root_directory, *root_image, *log_namespace;
                bool private_devices;
                bool apivfs, log_sockets;
        };
        // An explicit API VFS value wins; unset, it follows from a root image or a root directory
        // other than "" and "/". Log sockets are on with a log namespace, else follow their own
        // setting, else need API VFS or a real root with private devices. So root "/srv/root" with
        // mount_apivfs 0 gives no sockets, but adding private devices turns them on, while root
        // "/" with private devices does not.
        const Case cases[] = {
                {"nothing", -1, -1, nullptr, nullptr, nullptr, false, false, false},
                {"root /", -1, -1, "/", nullptr, nullptr, true, false, false},
                {"root empty", -1, -1, "", nullptr, nullptr, true, false, false},
                {"root dir", -1, -1, "/srv/root", nullptr, nullptr, false, true, true},
                {"root image", -1, -1, nullptr, "/img.raw", nullptr, false, true, true},
                {"root dir, no API VFS", 0, -1, "/srv/root", nullptr, nullptr, false, false, false},
                {"root dir, no API VFS, private devices", 0, -1, "/srv/root", nullptr, nullptr, true, false, true},
                {"API VFS alone", 1, -1, nullptr, nullptr, nullptr, false, true, true},
                {"log sockets off", 1, 0, nullptr, nullptr, nullptr, false, true, false},
                {"log sockets on", -1, 1, nullptr, nullptr, nullptr, false, false, true},
                {"log namespace wins", 0, 0, nullptr, nullptr, "ns", false, false, true},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                Context ctx;
                ctx.c.mount_apivfs = c.mount_apivfs;
                ctx.c.bind_log_sockets = c.bind_log_sockets;
                // Null is passed on by hand, since strdup must not be given a null pointer. The
                // copies are for the Context destructor to free.
                ctx.c.root_directory = c.root_directory ? strdup(c.root_directory) : nullptr;
                ctx.c.root_image = c.root_image ? strdup(c.root_image) : nullptr;
                ctx.c.log_namespace = c.log_namespace ? strdup(c.log_namespace) : nullptr;
                ctx.c.private_devices = c.private_devices;
                EXPECT_EQ(exec_context_get_effective_mount_apivfs(&ctx.c), c.apivfs);
                EXPECT_EQ(exec_context_get_effective_bind_log_sockets(&ctx.c), c.log_sockets);
        }
}

TEST(ExecContextTest, IdentityRules) {
        // set_login_environment is again -1, 0 or 1. The last two members are the results expected
        // from the two getters.
        struct Case {
                const char *user, *pam;
                bool dynamic_user;
                int set_login_environment;
                bool login_environment, maintains;
        };
        // The login environment follows its setting when that is 0 or 1; unset, it is on as soon
        // as a user, a PAM name or a dynamic user is present. Privileges count as kept when no
        // user is named or the user is "root" or "0". Hence "nobody" with 0 gives false twice, and
        // a dynamic user without a name still counts as keeping them.
        const Case cases[] = {
                {nullptr, nullptr, false, -1, false, true},  {"root", nullptr, false, -1, true, true},
                {"0", nullptr, false, -1, true, true},       {"nobody", nullptr, false, -1, true, false},
                {nullptr, "login", false, -1, true, true},   {nullptr, nullptr, true, -1, true, true},
                {"nobody", nullptr, false, 0, false, false}, {nullptr, nullptr, false, 1, true, true},
        };
        for (const Case &c : cases) {
                // A std::string cannot be built from a null pointer, so a dash stands in for a
                // missing name.
                SCOPED_TRACE(std::string(c.user ?: "-") + " " + (c.pam ?: "-") + " " + std::to_string(c.dynamic_user));
                Context ctx;
                ctx.c.user = c.user ? strdup(c.user) : nullptr;
                ctx.c.pam_name = c.pam ? strdup(c.pam) : nullptr;
                ctx.c.dynamic_user = c.dynamic_user;
                ctx.c.set_login_environment = c.set_login_environment;
                EXPECT_EQ(exec_context_get_set_login_environment(&ctx.c), c.login_environment);
                EXPECT_EQ(exec_context_maintains_privileges(&ctx.c), c.maintains);
        }
        // The getter reports the flag even though no NUMA nodes and no CPU set are configured.
        Context ctx;
        ctx.c.cpu_affinity_from_numa = true;
        EXPECT_TRUE(exec_context_get_cpu_affinity_from_numa(&ctx.c));
}

// Turns a system call name into the key used by the filter and log maps: its number plus one.
// Number 0 is a valid call (read on x86-64) and would otherwise be a null pointer as key; here it
// becomes 1. libseccomp answers an unknown name with a negative number, which fails the test.
int syscall_key(const char *name) {
        int nr = seccomp_syscall_resolve_name(name);
        EXPECT_GE(nr, 0) << name;
        return nr + 1;
}

TEST(ExecContextTest, SystemCallLists) {
        Context ctx;
        ExecContext &c = ctx.c;
        // With nothing configured the getters still return an allocated list with no entries, so
        // callers can loop over it without a null check.
        for (char **l :
             {exec_context_get_syscall_filter(&c), exec_context_get_syscall_archs(&c), exec_context_get_syscall_log(&c),
              exec_context_get_address_families(&c), exec_context_get_restrict_filesystems(&c)}) {
                ASSERT_NE(l, nullptr);
                EXPECT_EQ(l[0], nullptr);
                // Freeing strings as well is right for the file system list only because it is
                // empty here. The filled one at the end of this test needs a different release.
                strv_free(l);
        }

        struct Entry {
                const char *name;
                int value;
        };
        // The values cover the ways an action is printed: -1 means no errno of its own, then come
        // the kill marker, an errno with a name, one without, and 0. The names go in unsorted to
        // show that the getter sorts them.
        for (const Entry &e : {Entry{"write", -1}, Entry{"read", SECCOMP_ERROR_NUMBER_KILL}, Entry{"open", EPERM},
                               Entry{"close", 4000}, Entry{"mkdir", 0}})
                ASSERT_GE(hashmap_ensure_put(&c.syscall_filter, nullptr, INT_TO_PTR(syscall_key(e.name)),
                                             INT_TO_PTR(e.value)),
                          0);
        // A number without a name for this architecture is left out.
        ASSERT_GE(hashmap_ensure_put(&c.syscall_filter, nullptr, INT_TO_PTR(90000), INT_TO_PTR(-1)), 0);
        // Each entry becomes "name" or "name:action". EPERM is printed by name, 4000 has no errno
        // name and stays a number, 0 is printed as 0, and the -1 of "write" adds nothing.
        EXPECT_EQ(take_strv(exec_context_get_syscall_filter(&c)),
                  (std::vector<std::string>{"close:4000", "mkdir:0", "open:EPERM", "read:kill", "write"}));
        // The same map now reads as an allow list, in which entries carrying an action of their
        // own are left out. Only "write", stored with -1, remains.
        c.syscall_allow_list = true;
        EXPECT_EQ(take_strv(exec_context_get_syscall_filter(&c)), (std::vector<std::string>{"write"}));

        // For the log list only the keys matter, so the values are null. The key without a name
        // added below is dropped here too.
        for (const char *n : {"umask", "getpid"})
                ASSERT_GE(hashmap_ensure_put(&c.syscall_log, nullptr, INT_TO_PTR(syscall_key(n)), nullptr), 0);
        ASSERT_GE(hashmap_ensure_put(&c.syscall_log, nullptr, INT_TO_PTR(90000), nullptr), 0);
        EXPECT_EQ(take_strv(exec_context_get_syscall_log(&c)), (std::vector<std::string>{"getpid", "umask"}));

        // Architecture tokens use the full 32 bits, and the one for x86-64 is larger than an int
        // can hold, hence the unsigned type. They are stored plus one, and 12345 matches no known
        // architecture, so it does not appear in the result.
        for (uint32_t a : {uint32_t{SCMP_ARCH_X86_64}, uint32_t{SCMP_ARCH_X86}, uint32_t{12345}})
                ASSERT_GE(set_ensure_put(&c.syscall_archs, nullptr, UINT_TO_PTR(a + 1)), 0);
        EXPECT_EQ(take_strv(exec_context_get_syscall_archs(&c)), (std::vector<std::string>{"x86", "x86-64"}));

        // Address families are stored as they are, without the plus one of the maps above. 4000
        // has no AF_ name and is skipped.
        for (int af : {AF_INET6, AF_UNIX, 4000})
                ASSERT_GE(set_ensure_put(&c.address_families, nullptr, INT_TO_PTR(af)), 0);
        EXPECT_EQ(take_strv(exec_context_get_address_families(&c)), (std::vector<std::string>{"AF_INET6", "AF_UNIX"}));

        for (const char *fs : {"xfs", "ext4"})
                ASSERT_GE(set_put_strdup(&c.restrict_filesystems, fs), 0);
        // Unlike the lists above, this one holds pointers into the context's own set. It has to be
        // used before the set changes or goes away, and take_strv would free strings the context
        // frees again.
        char **l = exec_context_get_restrict_filesystems(&c);
        EXPECT_EQ(vxtest::strv_to_vector(l), (std::vector<std::string>{"ext4", "xfs"}));
        free(l); // the strings are the set's
}

// Each rule alone, in the order they are tried.
TEST(ExecContextTest, NeedsMountNamespace) {
        // Filled by position, so the field order of the structure matters. The directory is a
        // string literal behind a const_cast, which works because nothing in this test releases
        // the runtime.
        ExecSharedRuntime shared = {1, nullptr, nullptr, const_cast<char *>("/tmp/x"), nullptr, {-1, -1}, {-1, -1}};
        // Differs from the one above just by the missing directory, so the two
        // PrivateTmp=connected rows using them show that the directory decides.
        ExecSharedRuntime shared_empty = {1, nullptr, nullptr, nullptr, nullptr, {-1, -1}, {-1, -1}};
        ExecRuntime runtime = {&shared, nullptr, nullptr, {-1, -1}};
        ExecRuntime runtime_empty = {&shared_empty, nullptr, nullptr, {-1, -1}};
        // All prefixes are null here, while state_prefix below fills the one for state. The pair
        // shows whether a directory item counts when its base path is missing.
        ExecParameters no_state_prefix = {};
        ExecParameters state_prefix = {};
        state_prefix.prefix[EXEC_DIRECTORY_STATE] = const_cast<char *>("/var/lib");

        // Most rows leave params and runtime at null, which the predicate must accept. A row
        // configures its context through the function, since many fields need heap memory that has
        // to be made anew for each context.
        struct Case {
                const char *what;
                std::function<void(ExecContext &)> set;
                bool want;
                const ExecParameters *params = nullptr;
                const ExecRuntime *runtime = nullptr;
        };
        // An assertion that fails in here leaves the lambda and not the test, and it compiles only
        // because the lambda returns void.
        auto add_state = [](ExecContext &c) {
                ASSERT_EQ(exec_directory_add(&c.directories[EXEC_DIRECTORY_STATE], "foo", nullptr,
                                             static_cast<ExecDirectoryFlags>(0)),
                          1);
        };
        // Every row but the first starts from an empty context and sets just what its label names,
        // so a wrong answer points at one rule. The false rows matter as much: a shared
        // propagation flag, the clock and host name protections and a lone state item must not
        // cost a mount namespace.
        const Case cases[] = {
                {"nothing", [](ExecContext &) {}, false},
                {"RootImage", [](ExecContext &c) { c.root_image = strdup("/i.raw"); }, true},
                {"ReadOnlyPaths", [](ExecContext &c) { c.read_only_paths = strv_new("/usr"); }, true},
                {"NoExecPaths", [](ExecContext &c) { c.no_exec_paths = strv_new("/usr"); }, true},
                {"ExtensionDirectories", [](ExecContext &c) { c.extension_directories = strv_new("/e"); }, true},
                {"BindPaths",
                 [](ExecContext &c) {
                         // A zeroed element is enough, since the counter decides and the paths are
                         // not looked at. Its null strings cause no trouble on release.
                         c.bind_mounts = static_cast<BindMount *>(calloc(1, sizeof(BindMount)));
                         c.n_bind_mounts = 1;
                 },
                 true},
                {"MountFlags=shared", [](ExecContext &c) { c.mount_propagation_flag = MS_SHARED; }, false},
                {"MountFlags=slave", [](ExecContext &c) { c.mount_propagation_flag = MS_SLAVE; }, true},
                {"PrivateTmp=disconnected", [](ExecContext &c) { c.private_tmp = PRIVATE_TMP_DISCONNECTED; }, true},
                {"PrivateTmp=connected without runtime", [](ExecContext &c) { c.private_tmp = PRIVATE_TMP_CONNECTED; },
                 false},
                {"PrivateTmp=connected, runtime without directories",
                 [](ExecContext &c) { c.private_tmp = PRIVATE_TMP_CONNECTED; }, false, nullptr, &runtime_empty},
                {"PrivateTmp=connected with /tmp", [](ExecContext &c) { c.private_tmp = PRIVATE_TMP_CONNECTED; }, true,
                 nullptr, &runtime},
                {"PrivateDevices", [](ExecContext &c) { c.private_devices = true; }, true},
                {"PrivateNetwork", [](ExecContext &c) { c.private_network = true; }, true},
                {"PrivateNetwork, PrivateMounts=no",
                 [](ExecContext &c) {
                         // A private network alone asks for a mount namespace, as the row before
                         // shows; an explicit 0 in private_mounts takes that back. With the
                         // default -1 it would not.
                         c.private_network = true;
                         c.private_mounts = 0;
                 },
                 false},
                {"NetworkNamespacePath", [](ExecContext &c) { c.network_namespace_path = strdup("/run/netns/x"); },
                 true},
                {"PrivateMounts", [](ExecContext &c) { c.private_mounts = 1; }, true},
                {"ProtectSystem", [](ExecContext &c) { c.protect_system = PROTECT_SYSTEM_FULL; }, true},
                {"ProtectHome", [](ExecContext &c) { c.protect_home = PROTECT_HOME_TMPFS; }, true},
                {"ProtectKernelLogs", [](ExecContext &c) { c.protect_kernel_logs = true; }, true},
                {"ProtectClock", [](ExecContext &c) { c.protect_clock = true; }, false},
                {"ProtectHostname", [](ExecContext &c) { c.protect_hostname = true; }, false},
                {"ProtectControlGroups", [](ExecContext &c) { c.protect_control_groups = PROTECT_CONTROL_GROUPS_YES; },
                 true},
                {"ProtectProc", [](ExecContext &c) { c.protect_proc = PROTECT_PROC_INVISIBLE; }, true},
                {"ProcSubset", [](ExecContext &c) { c.proc_subset = PROC_SUBSET_PID; }, true},
                {"PrivateIPC", [](ExecContext &c) { c.private_ipc = true; }, true},
                {"PrivatePIDs", [](ExecContext &c) { c.private_pids = PRIVATE_PIDS_YES; }, true},
                {"RootDirectory with API VFS", [](ExecContext &c) { c.root_directory = strdup("/srv"); }, true},
                {"RootDirectory alone without API VFS",
                 [](ExecContext &c) {
                         // Left unset, mount_apivfs would follow the root directory and ask for
                         // the namespace by itself, as in the row before. Setting it to 0 leaves
                         // the root directory as the only thing tested.
                         c.root_directory = strdup("/srv");
                         c.mount_apivfs = 0;
                 },
                 false},
                {"RootDirectory with a state item",
                 [&](ExecContext &c) {
                         c.root_directory = strdup("/srv");
                         c.mount_apivfs = 0;
                         // With null parameters the item counts as soon as it is configured. The
                         // next two rows pass parameters, and then it counts only if the prefix
                         // for its type is present.
                         add_state(c);
                 },
                 true},
                {"RootDirectory with a state item, parameters without its prefix",
                 [&](ExecContext &c) {
                         c.root_directory = strdup("/srv");
                         c.mount_apivfs = 0;
                         add_state(c);
                 },
                 false, &no_state_prefix},
                {"RootDirectory with a state item and its prefix",
                 [&](ExecContext &c) {
                         c.root_directory = strdup("/srv");
                         c.mount_apivfs = 0;
                         add_state(c);
                 },
                 true, &state_prefix},
                {"a state item alone", add_state, false},
                {"DynamicUser with a state item",
                 [&](ExecContext &c) {
                         // A state item matters here without any root directory, because a dynamic
                         // user's state directory is a private one; see DirectoriesArePrivate.
                         c.dynamic_user = true;
                         add_state(c);
                 },
                 true},
                {"DynamicUser with a runtime item",
                 [](ExecContext &c) {
                         // The counterpart to the row above: a runtime directory is private only
                         // if it is preserved, and nothing here asks for that.
                         c.dynamic_user = true;
                         ASSERT_EQ(exec_directory_add(&c.directories[EXEC_DIRECTORY_RUNTIME], "r", nullptr,
                                                      static_cast<ExecDirectoryFlags>(0)),
                                   1);
                 },
                 false},
                {"BindLogSockets", [](ExecContext &c) { c.bind_log_sockets = 1; }, true},
                {"LogNamespace", [](ExecContext &c) { c.log_namespace = strdup("ns"); }, true},
                {"a read-only item",
                 [](ExecContext &c) {
                         // The read-only flag on a single item is enough, without a dynamic user
                         // or a root directory.
                         ASSERT_EQ(exec_directory_add(&c.directories[EXEC_DIRECTORY_LOGS], "l", nullptr,
                                                      EXEC_DIRECTORY_READ_ONLY),
                                   1);
                 },
                 true},
        };
        // A new context for each row keeps the setting of one rule from answering for the next.
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                Context ctx;
                c.set(ctx.c);
                EXPECT_EQ(exec_needs_mount_namespace(&ctx.c, c.params, c.runtime), c.want);
        }
}

// ProtectControlGroups= on the cgroup sandbox's layouts: "private" and "strict" need the full cgroup2
// tree, else they act as "no" and "yes".
TEST(ExecContextTest, ProtectControlGroupsByLayout) {
        // Holds the configured value next to the one it is expected to turn into, followed by the
        // answers of the three predicates built on it.
        struct Case {
                vxtest::Layout layout;
                ProtectControlGroups set, effective;
                bool ns, mount, read_only;
        };
        // The predicates follow the effective value, not the configured one. On the full tree
        // "private" gives a namespace and a writable mount; on the hybrid one it falls back to
        // "no" and gives neither. "strict" falls back to "yes" there: the read-only mount stays,
        // the namespace goes.
        const Case cases[] = {
                {vxtest::Layout::Full, PROTECT_CONTROL_GROUPS_STRICT, PROTECT_CONTROL_GROUPS_STRICT, true, true, true},
                {vxtest::Layout::Full, PROTECT_CONTROL_GROUPS_PRIVATE, PROTECT_CONTROL_GROUPS_PRIVATE, true, true,
                 false},
                {vxtest::Layout::Hybrid, PROTECT_CONTROL_GROUPS_STRICT, PROTECT_CONTROL_GROUPS_YES, false, true, true},
                {vxtest::Layout::Hybrid, PROTECT_CONTROL_GROUPS_PRIVATE, PROTECT_CONTROL_GROUPS_NO, false, false,
                 false},
                {vxtest::Layout::Hybrid, PROTECT_CONTROL_GROUPS_YES, PROTECT_CONTROL_GROUPS_YES, false, true, true},
                {vxtest::Layout::Hybrid, PROTECT_CONTROL_GROUPS_NO, PROTECT_CONTROL_GROUPS_NO, false, false, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(vxtest::layout_name(c.layout)) + " " + std::to_string(c.set));
                vxtest::with_layout(c.layout, [&] {
                        ASSERT_GE(cg_unified_cached(true), 0); // the layout of this sandbox, not the parent's
                        Context ctx;
                        ctx.c.protect_control_groups = c.set;
                        EXPECT_EQ(exec_get_protect_control_groups(&ctx.c), c.effective);
                        EXPECT_EQ(exec_needs_cgroup_namespace(&ctx.c), c.ns);
                        EXPECT_EQ(exec_needs_cgroup_mount(&ctx.c), c.mount);
                        EXPECT_EQ(exec_is_cgroup_mount_read_only(&ctx.c), c.read_only);
                        // Nothing else in this context asks for a mount namespace, so the answer
                        // must equal that for the cgroup mount.
                        EXPECT_EQ(exec_needs_mount_namespace(&ctx.c, nullptr, nullptr), c.mount);
                });
                // A skip raised inside with_layout leaves only the function it was raised in, so
                // the loop has to stop by itself instead of trying the remaining layouts.
                if (testing::Test::IsSkipped())
                        return;
        }
}

TEST(ExecContextTest, DirectoriesArePrivate) {
        struct Case {
                bool dynamic_user;
                ExecPreserveMode preserve;
                ExecDirectoryType type;
                bool want;
        };
        // A directory is private only for a dynamic user and never of the configuration type. The
        // runtime type has one more condition: it must be preserved, at least over restarts. So a
        // dynamic user with preservation off gets a private state directory but an ordinary
        // runtime directory.
        const Case cases[] = {
                {true, EXEC_PRESERVE_NO, EXEC_DIRECTORY_RUNTIME, false},
                {true, EXEC_PRESERVE_YES, EXEC_DIRECTORY_RUNTIME, true},
                {true, EXEC_PRESERVE_RESTART, EXEC_DIRECTORY_RUNTIME, true},
                {true, EXEC_PRESERVE_NO, EXEC_DIRECTORY_STATE, true},
                {true, EXEC_PRESERVE_NO, EXEC_DIRECTORY_LOGS, true},
                {true, EXEC_PRESERVE_YES, EXEC_DIRECTORY_CONFIGURATION, false},
                {false, EXEC_PRESERVE_YES, EXEC_DIRECTORY_CACHE, false},
        };
        for (const Case &c : cases) {
                Context ctx;
                ctx.c.dynamic_user = c.dynamic_user;
                ctx.c.runtime_directory_preserve_mode = c.preserve;
                EXPECT_EQ(exec_directory_is_private(&ctx.c, c.type), c.want)
                        << c.dynamic_user << " " << c.preserve << " " << c.type;
        }
}

// First asks which resources could be cleaned, then which paths that means. The mask depends on
// the configured items alone, while the paths also need a prefix for the type.
TEST(ExecContextTest, CleanDirectories) {
        Context ctx;
        ExecContext &c = ctx.c;
        ExecCleanMask mask;
        ASSERT_EQ(exec_context_get_clean_mask(&c, &mask), 0);
        EXPECT_EQ(mask, 0);
        ASSERT_EQ(exec_directory_add(&c.directories[EXEC_DIRECTORY_STATE], "foo", "bar",
                                     static_cast<ExecDirectoryFlags>(0)),
                  1);
        ASSERT_EQ(exec_directory_add(&c.directories[EXEC_DIRECTORY_CONFIGURATION], "conf", nullptr,
                                     static_cast<ExecDirectoryFlags>(0)),
                  1);
        // Added for its missing prefix: the cache item counts for the mask but can yield no path
        // further down.
        ASSERT_EQ(exec_directory_add(&c.directories[EXEC_DIRECTORY_CACHE], "c", nullptr,
                                     static_cast<ExecDirectoryFlags>(0)),
                  1);
        ASSERT_EQ(exec_context_get_clean_mask(&c, &mask), 0);
        // State 0x02, cache 0x04 and configuration 0x10 together make 0x16. Types without items
        // leave their bits clear.
        EXPECT_EQ(mask, EXEC_CLEAN_STATE | EXEC_CLEAN_CONFIGURATION | EXEC_CLEAN_CACHE);

        // Indexed by ExecDirectoryType, so the order runtime, state, cache, logs, configuration
        // must hold. The entries are literals that are only read, and the null one belongs to
        // cache.
        char *prefix[_EXEC_DIRECTORY_TYPE_MAX] = {const_cast<char *>("/run"), const_cast<char *>("/var/lib"), nullptr,
                                                  const_cast<char *>("/var/log"), const_cast<char *>("/etc")};
        char **l = nullptr;
        // The state item "foo" gives three paths: the directory, its counterpart below "private"
        // and the symlink "bar". Configuration has no private variant and gives one. The runtime
        // prefix adds nothing without an item, and cache is left out for lack of a prefix.
        ASSERT_EQ(exec_context_get_clean_directories(&c, prefix, EXEC_CLEAN_ALL, &l), 0);
        EXPECT_EQ(take_strv(l),
                  (std::vector<std::string>{"/var/lib/foo", "/var/lib/private/foo", "/var/lib/bar", "/etc/conf"}));
        // A requested type without items still succeeds with an empty list, not a null one.
        // Reusing l leaks nothing, since take_strv has already freed the first list.
        ASSERT_EQ(exec_context_get_clean_directories(&c, prefix, EXEC_CLEAN_LOGS, &l), 0);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(take_strv(l), std::vector<std::string>{});
}

TEST(ExecContextTest, FdNames) {
        // The name is stored for the stream at index before the lookup, where 0 is input, 1 output
        // and 2 error.
        struct Case {
                ExecInput in;
                ExecOutput out, err;
                const char *name;
                int index;
                const char *want;
        };
        // A name is returned only if that stream is set to a named descriptor; otherwise even a
        // stored name such as "in" is ignored. With no stored name the stream's own, like
        // "stdout", is the fallback. Index 3 is no standard stream and gives null although all
        // three use named descriptors.
        const Case cases[] = {
                {EXEC_INPUT_NAMED_FD, EXEC_OUTPUT_INHERIT, EXEC_OUTPUT_INHERIT, nullptr, 0, "stdin"},
                {EXEC_INPUT_NAMED_FD, EXEC_OUTPUT_INHERIT, EXEC_OUTPUT_INHERIT, "in", 0, "in"},
                {EXEC_INPUT_NULL, EXEC_OUTPUT_INHERIT, EXEC_OUTPUT_INHERIT, "in", 0, nullptr},
                {EXEC_INPUT_NULL, EXEC_OUTPUT_NAMED_FD, EXEC_OUTPUT_INHERIT, nullptr, 1, "stdout"},
                {EXEC_INPUT_NULL, EXEC_OUTPUT_JOURNAL, EXEC_OUTPUT_INHERIT, nullptr, 1, nullptr},
                {EXEC_INPUT_NULL, EXEC_OUTPUT_INHERIT, EXEC_OUTPUT_NAMED_FD, "log", 2, "log"},
                {EXEC_INPUT_NULL, EXEC_OUTPUT_INHERIT, EXEC_OUTPUT_NAMED_FD, nullptr, 2, "stderr"},
                {EXEC_INPUT_NAMED_FD, EXEC_OUTPUT_NAMED_FD, EXEC_OUTPUT_NAMED_FD, nullptr, 3, nullptr},
        };
        for (const Case &c : cases) {
                Context ctx;
                ctx.c.std_input = c.in;
                ctx.c.std_output = c.out;
                ctx.c.std_error = c.err;
                // There is no name slot beyond index 2, so the row with index 3 must not reach the
                // assignment.
                if (c.name && c.index < 3)
                        ctx.c.stdio_fdname[c.index] = strdup(c.name);
                // This comparison accepts null on either side: two nulls are equal, and null
                // differs from any string, so rows expecting no name need no branch.
                EXPECT_STREQ(exec_context_fdname(&ctx.c, c.index), c.want) << c.index << " " << (c.name ?: "-");
        }
}

// Supplies a manager to create units in. The unit type member is built before SetUp and destroyed
// after TearDown, so it outlives the manager and the units made with it.
struct InvalidEnvTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
        }
        void TearDown() override { manager_free(m); }
};

// The refused line names the variable only: environment files carry secrets.
TEST_F(InvalidEnvTest, NamesTheVariableOnly) {
        vxtest::ContextUnit *u = vxtest::make_context_unit(m, "a.service");
        ASSERT_NE(u, nullptr);
        // The result points into the unit and is no copy, so the log level written to u->exec in
        // the loop below is the unit's own setting.
        EXPECT_EQ(unit_get_exec_context(&u->meta), &u->exec);

        struct Case {
                const Unit *unit;
                int log_level_max;
                const char *want; // nullptr: nothing logged
        };
        // The prefix "a.service:" appears only when a unit is given. The last two rows fix the
        // level of the message: a maximum of LOG_ERR (3) lets it through, LOG_CRIT (2) drops it,
        // so it is logged as an error. At -1 the unit sets no limit.
        const Case cases[] = {
                {nullptr, -1, "Ignoring invalid environment assignment 'API TOKEN': /etc/app.env"},
                {&u->meta, -1, "a.service: Ignoring invalid environment assignment 'API TOKEN': /etc/app.env"},
                {&u->meta, LOG_ERR, "a.service: Ignoring invalid environment assignment 'API TOKEN': /etc/app.env"},
                {&u->meta, LOG_CRIT, nullptr},
        };
        for (const Case &c : cases) {
                u->exec.log_level_max = c.log_level_max;
                // Pairs the unit, which may be null, with the path of the file to name. The
                // callback receives it as a pointer, so it has to live until the call returns.
                InvalidEnvInfo info = {c.unit, "/etc/app.env"};
                std::string log = vxtest::capture_log([&] { invalid_env("API TOKEN=s3cr3t-value", &info); });
                // Checked in every row, also where nothing should be logged: no part of the value
                // after the equals sign may reach the log.
                EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
                if (c.want)
                        EXPECT_LOGGED(log, c.want);
                else
                        EXPECT_EQ(log.find("Ignoring"), std::string::npos) << log;
        }
        // Without an equals sign there is no value to cut off, so the whole text is taken as the
        // name and quoted in full.
        InvalidEnvInfo info = {nullptr, "/etc/app.env"};
        std::string log = vxtest::capture_log([&] { invalid_env("no-equals-sign", &info); });
        EXPECT_LOGGED(log, "Ignoring invalid environment assignment 'no-equals-sign': /etc/app.env");
}

} // namespace
