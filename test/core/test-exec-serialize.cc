// The executor state stream: what the writer puts in it, what the reader takes back, and the lines
// the reader refuses or skips; the parameters' clean-up and dump.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-context.h"
#include "exec-context.h"
#include "exec-params.h"
#include "exec-runtime.h"
#include "exec-serialize-section.h"
#include "exec-serialize.h"
#include "fd-util.h"
#include "fdset.h"
#include "log-capture.h"
#include "open-file.h"
#include "strv-vector.h"
#include "strv.h"

namespace {

using vxtest::capture_log;
using vxtest::strv_to_vector;

// The records as the executor program prepares them, released as it releases them.
struct Records {
        ExecContext context;
        ExecCommand command = {};
        // Starts with no flags. Tests that need some set them later on the record.
        ExecParameters params = EXEC_PARAMETERS_INIT(static_cast<ExecFlags>(0));
        // The sockets start as -EBADF, since zero would be a valid descriptor number and the
        // clean-up could close standard input.
        ExecSharedRuntime shared = {.netns_storage_socket = {-EBADF, -EBADF}, .ipcns_storage_socket = {-EBADF, -EBADF}};
        // Refers to the member above, which must therefore be declared first. A copied Records
        // would still point at the shared part of the object it was copied from.
        ExecRuntime runtime = {.shared = &shared, .ephemeral_storage_socket = {-EBADF, -EBADF}};
        CGroupContext cgroup;

        // The context and the cgroup record get their defaults from functions, unlike the members
        // with initialisers above.
        Records() {
                exec_context_init(&context);
                cgroup_context_init(&cgroup);
        }
        // Everything the parameters point to is released here. A test that lends them stack memory
        // or string literals has to reset them first, as RoundTripCarriesEveryFieldAndDescriptor
        // does.
        ~Records() {
                exec_params_deep_clear(&params);
                // Neither clean-up closes these two.
                safe_close(params.handoff_timestamp_fd);
                // Descriptor numbers are read from the parameters after their clean-up, so that
                // clean-up has to leave both fields alone.
                safe_close(params.pidref_transport_fd);
                exec_command_done(&command);
                exec_context_done(&context);
                cgroup_context_done(&cgroup);
                // Called with the member's address because the shared part lives inside this
                // object; the runtime only points to it.
                exec_shared_runtime_done(&shared);
                exec_runtime_clear(&runtime);
        }
};

// Returns the stream from its start, wherever the position was. c is an int because EOF has to
// differ from each possible byte, and NUL bytes are kept in the string.
std::string read_all(FILE *f) {
        rewind(f);
        std::string s;
        for (int c; (c = fgetc(f)) != EOF;)
                s += static_cast<char>(c);
        return s;
}

// Writes the invocation; returns the writer's result and the text in *out.
int write_stream(const ExecContext &c, const ExecCommand &cmd, const ExecParameters &p, const ExecRuntime *rt,
                 FDSet *fds, std::string *out) {
        FILE *f = tmpfile();
        // The last argument is the cgroup context. It is null, so the streams made here end after
        // the runtime section, and read_stream() can be asked for a cgroup context or not.
        int r = exec_serialize_invocation(f, fds, &c, &cmd, &p, rt, nullptr);
        fflush(f);
        *out = read_all(f);
        // The text was collected before this point, whatever r says, so callers can also examine
        // what a failed write left behind. Closing the temporary file deletes it.
        fclose(f);
        return r;
}

int read_stream(const std::string &text, FDSet *fds, Records *rec, bool with_cgroup = true) {
        // The stream is opened for reading only, so the buffer is not written to and the
        // const_cast is harmless. The size is that of the string, without its final NUL.
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        // Without a cgroup record the reader gets null for it. Ownership of descriptors that it
        // accepts moves from the set into rec->params.
        int r = exec_deserialize_invocation(f, fds, &rec->context, &rec->command, &rec->params, &rec->runtime,
                                            with_cgroup ? &rec->cgroup : nullptr);
        fclose(f);
        return r;
}

// An unset prefix is written with an empty value instead of being left out, so each of the five
// directory types has its line even in a default record.
const std::string kPrefixLines = "exec-parameters-prefix-directories-RuntimeDirectory=\n"
                                 "exec-parameters-prefix-directories-StateDirectory=\n"
                                 "exec-parameters-prefix-directories-CacheDirectory=\n"
                                 "exec-parameters-prefix-directories-LogsDirectory=\n"
                                 "exec-parameters-prefix-directories-ConfigurationDirectory=\n";

// A stream with the given parameter lines after the always-written ones.
std::string stream_with(const std::string &params, const std::string &command = "exec-command-flags=0\n") {
        // Builds the sections in their fixed order. The first "\n" is an empty context section,
        // and the one after the command ends that section. Of the three at the end, the first ends
        // the id line, the second the parameters and the third an empty runtime section. The given
        // lines stand ahead of the valid invocation id, so a bad id among them is met first.
        return "\n" + command + "\nexec-parameters-runtime-scope=system\n" + params +
               "exec-parameters-invocation-id-string=0123456789abcdef0123456789abcdef\n\n\n";
}

// Identifies the open file behind a descriptor. Numbers cannot be compared, because the stream may
// carry the number of a duplicate.
ino_t inode_of(int fd) {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        return st.st_ino;
}

// The execution context's always-written rows of a default context.
const std::string kDefaultContextLines = "exec-context-umask=0022\n"
                                         "exec-context-private-tmp=no\n"
                                         "exec-context-protect-control-groups=no\n"
                                         "exec-context-private-users=no\n"
                                         "exec-context-private-pids=no\n"
                                         "exec-context-protect-home=no\n"
                                         "exec-context-protect-system=no\n"
                                         "exec-context-ignore-sigpipe=yes\n"
                                         "exec-context-keyring-mode=inherit\n"
                                         "exec-context-protect-proc=default\n"
                                         "exec-context-proc-subset=all\n"
                                         "exec-context-runtime-directory-preserve-mode=no\n"
                                         "exec-context-directories-RuntimeDirectory=0755\n"
                                         "exec-context-directories-StateDirectory=0755\n"
                                         "exec-context-directories-CacheDirectory=0755\n"
                                         "exec-context-directories-LogsDirectory=0755\n"
                                         "exec-context-directories-ConfigurationDirectory=0755\n"
                                         "exec-context-std-input=null\n"
                                         "exec-context-std-output=inherit\n"
                                         "exec-context-std-error=inherit\n"
                                         "exec-context-tty-rows=4294967295\n"
                                         "exec-context-tty-columns=4294967295\n"
                                         "exec-context-syslog-priority=30\n"
                                         "exec-context-syslog-level-prefix=yes\n"
                                         "exec-context-log-level-max=-1\n"
                                         "exec-context-mount-propagation-flag=0\n"
                                         "exec-context-utmp-mode=init\n"
                                         "exec-context-syscall-errno=2147483646\n";

TEST(ExecSerializeTest, DefaultRecordWritesOnlyTheAlwaysWrittenRows) {
        Records rec;
        OwnedFDSet fds{fdset_new()};
        std::string text;
        // A null runtime is allowed and leaves its section with just the empty line that ends it.
        ASSERT_EQ(write_stream(rec.context, rec.command, rec.params, nullptr, fds.get(), &text), 0);
        // Compares the complete text, so the order of the rows and the empty lines between
        // sections are fixed as well. A row that becomes always written has to be added to these
        // expected lines.
        EXPECT_EQ(text, kDefaultContextLines +
                                "\n"
                                "exec-command-flags=0\n"
                                "\n"
                                "exec-parameters-runtime-scope=system\n"
                                "exec-parameters-cgroup-id=0\n" +
                                kPrefixLines +
                                "exec-parameters-invocation-id-string=00000000000000000000000000000000\n"
                                "\n"
                                "\n");
        // The default descriptors are all negative, and a negative one neither gets a row nor puts
        // anything into the set.
        EXPECT_TRUE(fdset_isempty(fds.get()));
}

TEST(ExecSerializeTest, RoundTripCarriesEveryFieldAndDescriptor) {
        Records in;
        ExecCommand &cmd = in.command;
        // The arguments hold a space, an empty string and a backslash, each of which is lost or
        // altered if the words are not quoted properly. The null pointer ends the argument list.
        ASSERT_EQ(exec_command_set(&cmd, "/bin/echo", "a b", "", "c\\d", nullptr), 0);
        cmd.flags = static_cast<ExecCommandFlags>(5);

        // Keeps ownership of the nine originals until the end of the test; the arrays below only
        // borrow the numbers.
        std::vector<OwnedFd> files;
        // Even positions open /dev/zero and odd ones /dev/null. Neighbours thus differ in inode,
        // and a list that comes back in the wrong order is noticed.
        for (int i = 0; i < 9; i++)
                files.emplace_back(open(i % 2 ? "/dev/null" : "/dev/zero", O_RDONLY | O_CLOEXEC));
        int passed[4] = {files[0].get(), files[1].get(), files[2].get(), files[3].get()};
        // Numbers 0 to 3 are the passed descriptors, 4 to 7 the idle pipe and 8 is standard input.
        int idle[4] = {files[4].get(), files[5].get(), files[6].get(), files[7].get()};

        ExecParameters &p = in.params;
        // Writable arrays, because the environment and the names are lists of char pointers, not
        // of const ones.
        char env0[] = "A=1", env1[] = "B=two words", name0[] = "sock", name1[] = "store";
        char *env[] = {env0, env1, nullptr}, *names[] = {name0, name1, nullptr};
        char run[] = "/run", state[] = "/var/lib";
        p.runtime_scope = RUNTIME_SCOPE_USER;
        p.environment = env;
        p.fds = passed;
        // The list of descriptors has no length of its own. The three counts must add up to it: 2
        // + 1 + 1 = 4.
        p.n_socket_fds = 2;
        p.n_storage_fds = 1;
        p.n_extra_fds = 1;
        p.fd_names = names;
        p.flags = static_cast<ExecFlags>(0x6C07);
        p.selinux_context_net = true;
        p.cgroup_supported = static_cast<CGroupMask>(0x3f);
        p.cgroup_path = "/system.slice/a.service";
        p.cgroup_id = 4242;
        p.prefix[EXEC_DIRECTORY_RUNTIME] = run;
        p.prefix[EXEC_DIRECTORY_STATE] = state;
        p.received_credentials_directory = "/run/credentials/@system";
        p.shall_confirm_spawn = true;
        p.watchdog_usec = 30 * USEC_PER_SEC;
        p.idle_pipe = idle;
        p.stdin_fd = files[8].get();
        p.notify_socket = "/run/vexmora/notify";
        // Lives on the stack and is only borrowed, which is one reason why the parameters are
        // reset after the write.
        OpenFile of = {.path = const_cast<char *>("/etc/hostname"),
                       .fdname = const_cast<char *>("host"),
                       .flags = OPEN_FILE_READ_ONLY};
        p.open_files = &of;
        ASSERT_EQ(vx_id128_from_string("0123456789abcdeffedcba9876543210", &p.invocation_id), 0);

        OwnedFDSet fds{fdset_new()};
        std::string text;
        ASSERT_EQ(write_stream(in.context, cmd, p, &in.runtime, fds.get(), &text), 0);
        // The borrowed fields go back before the records are released.
        p = EXEC_PARAMETERS_INIT(static_cast<ExecFlags>(0));
        // Four passed descriptors, four of the idle pipe and one standard input. Unset ones, such
        // as standard output, add nothing.
        EXPECT_EQ(fdset_size(fds.get()), 9U);

        Records out;
        // Reads with the set that the writer filled, since the numbers in the text mean something
        // only together with it.
        ASSERT_EQ(read_stream(text, fds.get(), &out), 0) << text;
        // The reader has to take each descriptor it uses out of the set. One left behind would
        // belong to no field of the record.
        EXPECT_TRUE(fdset_isempty(fds.get()));

        EXPECT_STREQ(out.command.path, "/bin/echo");
        // The path is also the first argument, and the empty argument keeps its place.
        EXPECT_EQ(strv_to_vector(out.command.argv), (std::vector<std::string>{"/bin/echo", "a b", "", "c\\d"}));
        EXPECT_EQ(out.command.flags, 5);

        const ExecParameters &q = out.params;
        EXPECT_EQ(q.runtime_scope, RUNTIME_SCOPE_USER);
        EXPECT_EQ(strv_to_vector(q.environment), (std::vector<std::string>{"A=1", "B=two words"}));
        // Asserted because the loop below indexes the list.
        ASSERT_NE(q.fds, nullptr);
        EXPECT_EQ(q.n_socket_fds + q.n_storage_fds + q.n_extra_fds, 4U);
        EXPECT_EQ(q.n_storage_fds, 1U);
        for (int i = 0; i < 4; i++)
                EXPECT_EQ(inode_of(q.fds[i]), inode_of(files[i].get())) << i;
        ASSERT_NE(q.idle_pipe, nullptr);
        for (int i = 0; i < 4; i++)
                EXPECT_EQ(inode_of(q.idle_pipe[i]), inode_of(files[4 + i].get())) << i;
        EXPECT_EQ(inode_of(q.stdin_fd), inode_of(files[8].get()));
        // Never set on the way in, so no line was written and the default has to remain.
        EXPECT_LT(q.stdout_fd, 0);
        EXPECT_EQ(strv_to_vector(q.fd_names), (std::vector<std::string>{"sock", "store"}));
        EXPECT_EQ(q.flags, 0x6C07U);
        EXPECT_TRUE(q.selinux_context_net);
        EXPECT_EQ(q.cgroup_supported, 0x3f);
        EXPECT_STREQ(q.cgroup_path, "/system.slice/a.service");
        EXPECT_EQ(q.cgroup_id, 4242U);
        EXPECT_STREQ(q.prefix[EXEC_DIRECTORY_RUNTIME], "/run");
        EXPECT_STREQ(q.prefix[EXEC_DIRECTORY_STATE], "/var/lib");
        // The stream has an empty value for this type, and it comes back as null, not as an empty
        // string.
        EXPECT_EQ(q.prefix[EXEC_DIRECTORY_CACHE], nullptr);
        EXPECT_STREQ(q.received_credentials_directory, "/run/credentials/@system");
        EXPECT_TRUE(q.shall_confirm_spawn);
        EXPECT_EQ(q.watchdog_usec, 30 * USEC_PER_SEC);
        EXPECT_STREQ(q.notify_socket, "/run/vexmora/notify");
        ASSERT_NE(q.open_files, nullptr);
        EXPECT_STREQ(q.open_files->path, "/etc/hostname");
        EXPECT_STREQ(q.open_files->fdname, "host");
        EXPECT_EQ(q.open_files->flags, OPEN_FILE_READ_ONLY);
        // The writer was given the binary id. The reader's side is checked in its text form, 32
        // lowercase digits.
        EXPECT_STREQ(q.invocation_id_string, "0123456789abcdeffedcba9876543210");
}

// A plain value with a line break would add lines of its own choosing to what the executor reads.
TEST(ExecSerializeTest, ValuesWithLineBreaksAreRefused) {
        struct Row {
                const char *name;
                // A plain function pointer is enough, as none of the lambdas captures anything.
                void (*set)(Records &);
        };
        // Each row spoils one field of an otherwise default record, so -EINVAL can only come from
        // that field. A carriage return counts as a line break too, as the cgroup path row shows.
        const Row rows[] = {
                {"command path", [](Records &r) { r.command.path = strdup("/bin/true\nexec-command-argv=/bin/sh"); }},
                {"cgroup path", [](Records &r) { r.params.cgroup_path = strdup("/a\rexec-parameters-flags=0"); }},
                {"notify socket", [](Records &r) { r.params.notify_socket = strdup("/run/n\nexec-parameters-fds=3"); }},
                {"unit id", [](Records &r) { r.params.unit_id = strdup("a.service\nexec-parameters-flags=1"); }},
                {"runtime id", [](Records &r) { r.shared.id = strdup("x\ny"); }},
        };
        for (const Row &row : rows) {
                Records rec;
                row.set(rec);
                OwnedFDSet fds{fdset_new()};
                std::string text;
                // The runtime has to be passed here, because the last row puts its bad value into
                // the shared part behind it.
                EXPECT_EQ(write_stream(rec.context, rec.command, rec.params, &rec.runtime, fds.get(), &text), -EINVAL)
                        << row.name;
                // This text comes from the unit id row. It shows that no part of the value, and so
                // no forged flags line, was written before the refusal.
                EXPECT_EQ(text.find("exec-parameters-flags=1"), std::string::npos) << row.name;
        }
}

TEST(ExecSerializeTest, ReaderRefusesOrSkipsBadLines) {
        struct Row {
                // Used in messages, and also read by the loop: a name with "not in the set" turns
                // on an extra check of the descriptor list. Keep those words when renaming a row.
                const char *name;
                // The rows pin the rules for passed descriptors. Counts come before the list, the
                // list may appear once, and no count may change after it. A count above the limit,
                // a list that is too short and a count with no list at all are refused as well.
                std::string params;
                // A foreign descriptor is fatal in the passed list, where its position has a
                // meaning, but is only skipped for the idle pipe and standard input. A second idle
                // pipe line still fails, even if the first one yielded no descriptor.
                int result;
                // The default lets rows leave the command section out. The last row replaces it to
                // put the error there.
                const char *command = "exec-command-flags=0\n";
        };
        // "@" stands for a descriptor in the reader's set, "#" for one that is not.
        const Row rows[] = {
                {"descriptors without counts", "exec-parameters-fds=@\n", -EINVAL},
                {"a count after the list",
                 "exec-parameters-n-socket-fds=1\nexec-parameters-fds=@\nexec-parameters-n-extra-fds=1\n", -EINVAL},
                {"a count above the limit", "exec-parameters-n-extra-fds=1000000000\n", -EINVAL},
                {"a second list", "exec-parameters-n-socket-fds=1\nexec-parameters-fds=@\nexec-parameters-fds=@\n",
                 -EINVAL},
                {"socket count, list not in the set", "exec-parameters-n-socket-fds=1\nexec-parameters-fds=#\n",
                 -EINVAL},
                {"storage count, list too short", "exec-parameters-n-storage-fds=2\nexec-parameters-fds=@\n", -EINVAL},
                // Extra descriptors (OpenFile= and the like) must not vanish while the read succeeds.
                {"extra count, list not in the set", "exec-parameters-n-extra-fds=1\nexec-parameters-fds=#\n", -EINVAL},
                {"a count without any list", "exec-parameters-n-extra-fds=1\n", -EINVAL},
                {"a second idle pipe", "exec-parameters-idle-pipe=# # # #\nexec-parameters-idle-pipe=# # # #\n",
                 -EINVAL},
                {"an idle pipe not in the set is skipped", "exec-parameters-idle-pipe=# # # #\n", 0},
                {"a standard input not in the set is skipped", "exec-parameters-stdin-fd=#\n", 0},
                {"an unknown scope", "exec-parameters-runtime-scope=machine\n", -EINVAL},
                {"an unknown directory type", "exec-parameters-prefix-directories-TmpDirectory=/tmp\n", -EINVAL},
                {"a prefix line without a type", "exec-parameters-prefix-directories-\n", -EINVAL},
                {"a bad boolean", "exec-parameters-debug-invocation=maybe\n", -EINVAL},
                {"a bad open file", "exec-parameters-open-file=relative\n", -EINVAL},
                {"an empty invocation id", "exec-parameters-invocation-id-string=\n", -EINVAL},
                {"a 33-digit invocation id", "exec-parameters-invocation-id-string=0123456789abcdef0123456789abcdef0\n",
                 -EINVAL},
                {"a non-numeric command flag", "", -EINVAL, "exec-command-flags=ignore\n"},
        };
        for (const Row &row : rows) {
                // Stays open but is never itself in the set. A "#" therefore names a working
                // descriptor, and the reader has to go by the set, not by whether the number is
                // open.
                OwnedFd dev{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                OwnedFDSet fds{fdset_new()};
                // Puts a duplicate into the set and returns its number, which is what "@" becomes.
                int in_set = fdset_put_dup(fds.get(), dev.get());
                ASSERT_GE(in_set, 0);
                std::string params = row.params;
                // Ends when no mark is left; the digits put in never contain one. The digits of a
                // descriptor number replace a single character, so the string may grow.
                for (size_t at; (at = params.find('@')) != std::string::npos;)
                        params.replace(at, 1, std::to_string(in_set));
                for (size_t at; (at = params.find('#')) != std::string::npos;)
                        params.replace(at, 1, std::to_string(dev.get()));

                Records rec;
                EXPECT_EQ(read_stream(stream_with(params, row.command), fds.get(), &rec), row.result) << row.name;
                // The counts that were accepted up to the error, used as the length of the list.
                const size_t n = rec.params.n_socket_fds + rec.params.n_storage_fds + rec.params.n_extra_fds;
                if (rec.params.fds && std::string(row.name).find("not in the set") != std::string::npos) {
                        // A refused list must not keep foreign numbers, since the clean-up would
                        // then close a descriptor that belongs to someone else.
                        for (size_t i = 0; i < n; i++)
                                EXPECT_EQ(rec.params.fds[i], -EBADF) << row.name;
                }
                // The array exists even when its line was skipped, with each place marked as
                // empty. That is how a second line can be recognised.
                if (rec.params.idle_pipe) {
                        for (int i = 0; i < 4; i++)
                                EXPECT_EQ(rec.params.idle_pipe[i], -EBADF) << row.name;
                }
                // Holds for each row: the single standard input line names a descriptor outside
                // the set and must leave the field unset.
                EXPECT_LT(rec.params.stdin_fd, 0) << row.name;
        }
}

TEST(ExecSerializeTest, UnknownLinesAreWarnedAboutOnceAndSkipped) {
        Records rec;
        OwnedFDSet fds{fdset_new()};
        // Starts at 1, so the later check for 0 also proves that the captured function ran and
        // stored its result.
        int r = 1;
        std::string log = capture_log([&] {
                r = read_stream(
                        stream_with("exec-parameters-frobnicate=yes please\nexec-parameters-unit-id=a.service\n"),
                        fds.get(), &rec);
        });
        EXPECT_EQ(r, 0);
        // This line comes after the unknown one, so the value shows that reading went on.
        EXPECT_STREQ(rec.params.unit_id, "a.service");
        const std::string warning = "Failed to parse serialized line, ignoring: exec-parameters-frobnicate=yes please";
        size_t at = log.find(warning);
        ASSERT_NE(at, std::string::npos) << log;
        // The search starts one character after the first match and must find nothing, which makes
        // it exactly one warning.
        EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
}

TEST(ExecSerializeTest, PrefixesAndInvocationIds) {
        Records rec;
        OwnedFDSet fds{fdset_new()};
        std::string s = stream_with("exec-parameters-prefix-directories-StateDirectory=\n"
                                    "exec-parameters-prefix-directories-RuntimeDirectory=/run/a b\n"
                                    "exec-parameters-prefix-directories-CacheDirectory=/var/cache\n");
        // The UUID form, in upper case, is re-formatted as 32 lowercase digits.
        s.replace(s.find("0123456789abcdef0123456789abcdef"), 32, "01234567-89AB-CDEF-0123-456789ABCDEF");
        // A UUID is 36 characters: longer than the 32 the key allows.
        EXPECT_EQ(read_stream(s, fds.get(), &rec), -EINVAL);

        // A new record, because the failed read has already filled part of the first one.
        Records ok;
        ASSERT_EQ(read_stream(stream_with("exec-parameters-prefix-directories-StateDirectory=\n"
                                          "exec-parameters-prefix-directories-RuntimeDirectory=/run/a b\n"
                                          "exec-parameters-prefix-directories-CacheDirectory=/var/cache\n"),
                              fds.get(), &ok),
                  0);
        // An empty value leaves the prefix null.
        EXPECT_EQ(ok.params.prefix[EXEC_DIRECTORY_STATE], nullptr);
        // The value ends at its first space, so "/run/a b" is stored as "/run/a".
        EXPECT_STREQ(ok.params.prefix[EXEC_DIRECTORY_RUNTIME], "/run/a");
        EXPECT_STREQ(ok.params.prefix[EXEC_DIRECTORY_CACHE], "/var/cache");
        EXPECT_STREQ(ok.params.invocation_id_string, "0123456789abcdef0123456789abcdef");
}

struct ProbeRow {
        const char *key;
        // Numbers the rows in table order. It tells the two rows with the key "k-c" apart, which
        // the key cannot do.
        int id;
};

// A prefix ahead of a whole key that it covers, a key listed twice, and keys the prefix does not cover.
constexpr ProbeRow probe_rows[] = {
        {"k-zeta", 0}, {"k-a-", 1}, {"k-a-b", 2}, {"k-c", 3}, {"k-c", 4}, {"k-d-", 5}, {"k-d", 6},
};

// A line belongs to the first row that takes it, as when the rows are tried in turn, whether the row is
// found by name or by the walk.
TEST(ExecSerializeTest, LineBelongsToTheFirstRowThatTakesIt) {
        struct Case {
                const char *line;
                // The earliest matching row wins, not the longest key: "k-a-b=2" goes to row 1,
                // the prefix "k-a-", although row 2 has the whole key. "k-d=4" goes to row 6,
                // because it lacks the final "-" of the prefix in row 5.
                int id; // -1: no row
                // The suffix is what follows a prefix key, and is null for a whole key. "k-a-=3"
                // matches the prefix with nothing behind it and has an empty suffix instead. The
                // value starts after the first "=", so "k-c=x=y" gives "x=y".
                const char *suffix, *value;
        };
        const Case cases[] = {
                {"k-zeta=1", 0, nullptr, "1"},  {"k-a-b=2", 1, "b", "2"},        {"k-a-=3", 1, "", "3"},
                {"k-c=x=y", 3, nullptr, "x=y"}, {"k-d=4", 6, nullptr, "4"},      {"k-d-e=5", 5, "e", "5"},
                {"k-c", -1, nullptr, nullptr},  {"k-x=1", -1, nullptr, nullptr}, {"=1", -1, nullptr, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.line);
                const char *value = nullptr;
                // Declared inside the loop, so each case starts with a null suffix and cannot pass
                // on that of the case before.
                OwnedStr suffix;
                // The table is a template argument, which is possible because it is a constexpr
                // array with static storage.
                const ProbeRow *row = exec_serialize_match_line<probe_rows>(c.line, &value, suffix);
                if (c.id < 0) {
                        EXPECT_EQ(row, nullptr);
                        continue;
                }
                ASSERT_NE(row, nullptr);
                EXPECT_EQ(row->id, c.id);
                EXPECT_STREQ(value, c.value);
                // EXPECT_STREQ accepts null pointers and treats null and "" as different, so it
                // also checks whether the row was found as a whole key or as a prefix.
                EXPECT_STREQ(suffix.get(), c.suffix);
        }
}

TEST(ExecSerializeTest, StreamEndsAfterTheRuntimeSection) {
        OwnedFDSet fds{fdset_new()};
        // No cgroup-context section: the stream ends right after the runtime section's empty line.
        std::string s = stream_with("");
        // Asking for a cgroup context is no error when the stream ends before that section.
        for (bool with_cgroup : {true, false}) {
                Records rec;
                // Set ahead of the read, to see whether an empty runtime section resets it.
                rec.shared.id = strdup("kept");
                EXPECT_EQ(read_stream(s, fds.get(), &rec, with_cgroup), 0) << with_cgroup;
                // A lone empty runtime section leaves the runtime as it was.
                EXPECT_STREQ(rec.shared.id, "kept");
                EXPECT_EQ(rec.runtime.ephemeral_copy, nullptr);
        }

        Records rec;
        s = stream_with("");
        // The last character of the text is the empty line that ends the runtime section.
        // Inserting just before it puts the two lines inside that section; at the very end they
        // would come after it.
        s.insert(s.size() - 1, "exec-runtime-id=a.service\nexec-runtime-tmp-dir=/tmp/x\n");
        ASSERT_EQ(read_stream(s, fds.get(), &rec), 0) << s;
        EXPECT_STREQ(rec.shared.id, "a.service");
        EXPECT_STREQ(rec.shared.tmp_dir, "/tmp/x");
}

std::string dump(const ExecParameters &p, const char *prefix) {
        char *buf = nullptr;
        size_t n = 0;
        FILE *f = open_memstream(&buf, &n);
        exec_params_dump(&p, f, prefix);
        // The buffer and its size are final only after the stream is flushed or closed, so this
        // has to come before they are used. The buffer then belongs to the caller and is freed
        // below.
        fclose(f);
        std::string out(buf, n);
        free(buf);
        return out;
}

// Compares the dump byte by byte, so the spelling of each label counts. The parameters are not in
// a Records here, so no clean-up runs on the borrowed pointers.
TEST(ExecParamsTest, DumpLines) {
        ExecParameters p = EXEC_PARAMETERS_INIT(EXEC_APPLY_PERMISSIONS);
        // A null prefix adds nothing in front of the lines. An unset cgroup path shows as "(null)"
        // and other unset strings as nothing, while unset lists such as the environment or the
        // open files have no line at all.
        EXPECT_EQ(dump(p, nullptr), "RuntimeScope: system\n"
                                    "ExecFlags: 1\n"
                                    "SELinuxContextNetwork: no\n"
                                    "CgroupSupportedMask: 0\n"
                                    "CgroupPath: (null)\n"
                                    "CrededentialsDirectory: \n"
                                    "EncryptedCredentialsDirectory: \n"
                                    "ConfirmSpawn: \n"
                                    "ShallConfirmSpawn: no\n"
                                    "WatchdogUSec: 0\n"
                                    "NotifySocket: \n"
                                    "DebugInvocation: no\n"
                                    "FallbackSmackProcessLabel: \n");

        char env0[] = "A=1", env1[] = "B=2", name[] = "x", run[] = "/run", cache[] = "/var/cache", fe[] = "F=3";
        char *env[] = {env0, env1, nullptr}, *names[] = {name, nullptr}, *files_env[] = {fe, nullptr};
        p.environment = env;
        p.fd_names = names;
        p.files_env = files_env;
        p.prefix[EXEC_DIRECTORY_RUNTIME] = run;
        p.prefix[EXEC_DIRECTORY_CACHE] = cache; // after an unset entry: not shown
        p.cgroup_path = "/a.slice";
        p.received_credentials_directory = "/run/credentials/a";
        p.debug_invocation = true;
        // Defined before the entry that links to it, so the list order is the reverse of the order
        // here. A single flag is dumped by its name, as "append" is, but this combination of two
        // shows as "(null)".
        OpenFile of2 = {.path = const_cast<char *>("/b"),
                        .fdname = const_cast<char *>("b"),
                        .flags = static_cast<OpenFileFlags>(OPEN_FILE_READ_ONLY | OPEN_FILE_GRACEFUL)};
        OpenFile of1 = {.path = const_cast<char *>("/a"),
                        .fdname = const_cast<char *>("a"),
                        .flags = OPEN_FILE_APPEND,
                        .next = &of2};
        p.open_files = &of1;
        std::string d = dump(p, "\t");
        EXPECT_NE(d.find("\tCgroupPath: /a.slice\n\tCrededentialsDirectory: /run/credentials/a\n"), std::string::npos)
                << d;
        EXPECT_NE(d.find("\tDebugInvocation: yes\n"), std::string::npos) << d;
        // One search over several lines, so it also fixes their order: names, environment, prefix,
        // open files, then the environment from files.
        EXPECT_NE(d.find("\tFallbackSmackProcessLabel: \n"
                         "\tFdNames: x\n"
                         "\tEnvironment: A=1 B=2\n"
                         "\tPrefix: /run\n"
                         "\tOpenFile: /a append\n"
                         "\tOpenFile: /b (null)\n"
                         "\tFilesEnv: F=3\n"),
                  std::string::npos)
                << d;
}

TEST(ExecParamsTest, CgroupPathChoice) {
        struct Row {
                const char *name;
                // Kept as an integer because the rows combine flags with "|"; the cast back to
                // ExecFlags is made where the parameters are set up.
                unsigned flags;
                const char *delegate_subgroup;
                // 1 when a subgroup was appended to the path and 0 when the path is returned as it
                // is.
                int result;
                const char *path;
        };
        // Without EXEC_DELEGATE nothing is appended. With it, a control process goes to ".control"
        // if a subgroup is configured or EXEC_CONTROL_SUBGROUP is set, and the main process goes
        // to the configured subgroup. EXEC_CONTROL_SUBGROUP has no effect without EXEC_CONTROL.
        const Row rows[] = {
                {"no delegation", EXEC_CONTROL, "sub", 0, "/a.service"},
                {"delegation, no subgroup", EXEC_DELEGATE, nullptr, 0, "/a.service"},
                {"delegation, control without subgroup flag", EXEC_DELEGATE | EXEC_CONTROL, nullptr, 0, "/a.service"},
                {"delegation with subgroup, main", EXEC_DELEGATE, "sub", 1, "/a.service/sub"},
                {"delegation with subgroup, control", EXEC_DELEGATE | EXEC_CONTROL, "sub", 1, "/a.service/.control"},
                {"control subgroup flag", EXEC_DELEGATE | EXEC_CONTROL | EXEC_CONTROL_SUBGROUP, nullptr, 1,
                 "/a.service/.control"},
                {"control subgroup flag, main", EXEC_DELEGATE | EXEC_CONTROL_SUBGROUP, nullptr, 0, "/a.service"},
        };
        for (const Row &row : rows) {
                CGroupContext c;
                cgroup_context_init(&c);
                // strdup() needs a string, so a missing subgroup is passed on as null.
                c.delegate_subgroup = row.delegate_subgroup ? strdup(row.delegate_subgroup) : nullptr;
                ExecParameters p = EXEC_PARAMETERS_INIT(static_cast<ExecFlags>(row.flags));
                p.cgroup_path = "/a.service";
                // Starts as null, so the free() below is harmless if the call fails without
                // storing a path.
                char *path = nullptr;
                EXPECT_EQ(exec_params_get_cgroup_path(&p, &c, &path), row.result) << row.name;
                EXPECT_STREQ(path, row.path) << row.name;
                free(path);
                cgroup_context_done(&c);
        }

        ExecParameters p = EXEC_PARAMETERS_INIT(EXEC_DELEGATE);
        char *path = nullptr;
        // With delegation a cgroup context is required. The call fails and leaves the caller's
        // pointer null.
        EXPECT_EQ(exec_params_get_cgroup_path(&p, nullptr, &path), -EINVAL);
        EXPECT_EQ(path, nullptr);
}

} // namespace
