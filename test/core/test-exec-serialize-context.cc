// The execution-context section of the executor stream: every key read back after a write, the
// composite formats, and the lines that fail the section.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/personality.h>

#include <string>
#include <vector>

#include "exec-context.h"
#include "exec-credential.h"
#include "files.h"
#include "exec-serialize-context.h"
#include "hashmap.h"
#include "log-capture.h"
#include "ordered-set.h"
#include "process-util.h"
#include "seccomp-util.h"
#include "strv-vector.h"

namespace {

using vxtest::strv_to_vector;

// Pairs exec_context_init() with exec_context_done(), so a test that returns early from a failed
// ASSERT still releases what it put into the context. Do not copy a Context: the implicit copy
// would share its pointers, and exec_context_done() would then run twice on them.
struct Context {
        ExecContext c;
        Context() { exec_context_init(&c); }
        ~Context() { exec_context_done(&c); }
};

// The result goes to *ret and the text is returned whatever the result was.
// PlainValuesWithLineBreaksAreRefused depends on that: it searches the text that was written
// before the writer gave up.
std::string write_section(const ExecContext *c, int *ret) {
        return vxtest::written_to_stream([c](FILE *f) { return exec_context_serialize(c, f); }, ret);
}

// text is a parameter, so it stays alive until the read is over, and the temporary stream is
// destroyed only at the end of the whole return expression. The pointer from get() is therefore
// valid for the entire call.
int read_section(std::string text, ExecContext *c) {
        return exec_context_deserialize(c, vxtest::memory_stream(text).get());
}

// One non-default value per key, in writer order, as the writer spells it.
const char *const kEveryKey[] = {
        "exec-context-environment=A=1",
        "exec-context-environment-files=-/etc/x",
        "exec-context-pass-environment=TERM",
        "exec-context-unset-environment=LANG",
        "exec-context-working-directory=/srv/a\\x20b",
        "exec-context-working-directory-missing-ok=yes",
        "exec-context-working-directory-home=yes",
        "exec-context-root-directory=/r",
        "exec-context-root-image=/i.raw",
        "exec-context-root-image-options=root:ro\\:nosuid usr:noexec\\\\x",
        "exec-context-root-verity=/i.verity",
        "exec-context-root-hash-path=/i.roothash",
        "exec-context-root-hash-sig-path=/i.sig",
        "exec-context-root-hash=0123abcd",
        "exec-context-root-hash-sig=c2lnbmF0dXJl",
        "exec-context-root-ephemeral=yes",
        "exec-context-umask=0077",
        "exec-context-non-blocking=yes",
        "exec-context-private-mounts=1",
        "exec-context-mount-api-vfs=0",
        "exec-context-bind-log-sockets=1",
        "exec-context-memory-ksm=1",
        "exec-context-private-tmp=disconnected",
        "exec-context-private-devices=yes",
        "exec-context-protect-kernel-tunables=yes",
        "exec-context-protect-kernel-modules=yes",
        "exec-context-protect-kernel-logs=yes",
        "exec-context-protect-clock=yes",
        "exec-context-protect-control-groups=strict",
        "exec-context-private-network=yes",
        "exec-context-private-users=identity",
        "exec-context-private-ipc=yes",
        "exec-context-private-pids=yes",
        "exec-context-remove-ipc=yes",
        "exec-context-protect-home=tmpfs",
        "exec-context-protect-system=strict",
        "exec-context-same-pgrp=yes",
        "exec-context-ignore-sigpipe=no",
        "exec-context-memory-deny-write-execute=yes",
        "exec-context-restrict-realtime=yes",
        "exec-context-restrict-suid-sgid=yes",
        "exec-context-keyring-mode=private",
        "exec-context-protect-hostname=yes",
        "exec-context-protect-proc=invisible",
        "exec-context-proc-subset=pid",
        "exec-context-runtime-directory-preserve-mode=restart",
        "exec-context-directories-RuntimeDirectory=0700 a:no:no",
        "exec-context-directories-StateDirectory=0750 s:no:no s/in:yes:no:l1:l2",
        "exec-context-directories-CacheDirectory=0755",
        "exec-context-directories-LogsDirectory=0755 log:no:yes",
        "exec-context-directories-ConfigurationDirectory=0755",
        "exec-context-timeout-clean-usec=5000000",
        "exec-context-nice=5",
        "exec-context-oom-score-adjust=-100",
        "exec-context-coredump-filter=33",
        "exec-context-limit-NOFILE=1024:524288",
        "exec-context-limit-RTTIME=infinity",
        "exec-context-ioprio=16388",
        "exec-context-cpu-scheduling-policy=batch",
        "exec-context-cpu-scheduling-priority=0",
        "exec-context-cpu-scheduling-reset-on-fork=yes",
        "exec-context-cpu-affinity=0-1 3",
        "exec-context-numa-mask=0",
        "exec-context-numa-policy=2",
        "exec-context-cpu-affinity-from-numa=yes",
        "exec-context-timer-slack-nsec=100000",
        "exec-context-std-input=file",
        "exec-context-std-output=fd",
        "exec-context-std-error=append",
        "exec-context-stdio-as-fds=yes",
        "exec-context-std-input-file=/in",
        "exec-context-std-output-fd-name=out",
        "exec-context-std-error-file-append=/err",
        "exec-context-stdin-data=aW5wdXQ=",
        "exec-context-tty-path=/dev/tty3",
        "exec-context-tty-reset=yes",
        "exec-context-tty-vhangup=yes",
        "exec-context-tty-vt-disallocate=yes",
        "exec-context-tty-rows=24",
        "exec-context-tty-columns=80",
        "exec-context-syslog-priority=11",
        "exec-context-syslog-level-prefix=no",
        "exec-context-syslog-identifier=ident",
        "exec-context-log-level-max=4",
        "exec-context-log-ratelimit-interval-usec=1000000",
        "exec-context-log-ratelimit-burst=7",
        "exec-context-log-filter-allowed-patterns=^ok",
        "exec-context-log-filter-denied-patterns=secret",
        "exec-context-log-extra-fields=FIELD=a value",
        "exec-context-log-namespace=ns",
        "exec-context-secure-bits=3",
        "exec-context-capability-bounding-set=1024",
        "exec-context-capability-ambient-set=1024",
        "exec-context-user=nobody",
        "exec-context-group=nogroup",
        "exec-context-dynamic-user=yes",
        "exec-context-supplementary-groups=adm",
        "exec-context-set-login-environment=1",
        "exec-context-pam-name=login",
        "exec-context-read-write-paths=/rw",
        "exec-context-read-only-paths=/ro",
        "exec-context-inaccessible-paths=/no",
        "exec-context-exec-paths=/x",
        "exec-context-no-exec-paths=/nx",
        "exec-context-exec-search-path=/bin",
        "exec-context-mount-propagation-flag=262144",
        "exec-context-bind-read-only-path=-/a\\:b:/c\\ d:norbind",
        "exec-context-bind-path=/e:/f:rbind",
        "exec-context-temporary-filesystems=/t\\:x:size=1M\\:mode=700",
        "exec-context-temporary-filesystems=/u",
        "exec-context-utmp-id=tty3",
        "exec-context-utmp-mode=user",
        "exec-context-no-new-privileges=yes",
        "exec-context-selinux-context=-system_u:r",
        "exec-context-apparmor-profile=prof",
        "exec-context-smack-process-label=-lab",
        "exec-context-personality=", // the build's secondary architecture, filled in below
        "exec-context-lock-personality=yes",
        "exec-context-syscall-filter=165 1",
        "exec-context-syscall-archs=3",
        "exec-context-syscall-errno=1",
        "exec-context-syscall-allow-list=yes",
        "exec-context-syscall-log=0 -1",
        "exec-context-syscall-log-allow-list=yes",
        "exec-context-restrict-namespaces=131072",
        "exec-context-restrict-filesystems=ext4",
        "exec-context-restrict-filesystems-allow-list=yes",
        "exec-context-address-families=1",
        "exec-context-address-families-allow-list=yes",
        "exec-context-network-namespace-path=/run/netns/a",
        "exec-context-ipc-namespace-path=/run/ipcns/a",
        "exec-context-mount-image=-/img\\ a.raw /mnt/x root:ro\\:nosuid usr:noexec",
        "exec-context-extension-image=/ext:1.raw root:nosuid",
        "exec-context-extension-directories=/ed",
        "exec-context-set-credentials=pass c2VjcmV0 no",
        "exec-context-load-credentials=my\\ key /etc/creds/my\\ key yes",
        "exec-context-import-credentials=foo.* bar.",
        "exec-context-root-image-policy=root=verity:=unused+absent",
        "exec-context-mount-image-policy=usr=signed:=unused+absent",
        "exec-context-extension-image-policy=root=unprotected:=unused+absent",
};

// The other stream kinds, with the keys that only they write.
const char *const kOtherKinds[] = {
        "exec-context-std-input=fd",
        "exec-context-std-output=truncate",
        "exec-context-std-error=file",
        "exec-context-std-input-fd-name=in",
        "exec-context-std-output-file-truncate=/o",
        "exec-context-std-error-file=/e",
};

// Every line gets a line break, the last one too, but the empty line that ends a section is not
// added. {"a", "b"} gives "a\nb\n", so callers append one more "\n" when they need a complete
// section.
std::string join_lines(const std::vector<std::string> &v) {
        std::string s;
        for (const std::string &l : v)
                s += l + "\n";
        return s;
}

// A null context is a valid argument in both directions: the writer gives no bytes, not even the
// empty line that ends a section, and the reader returns 0 although the stream holds a known key.
TEST(ExecSerializeContextTest, NullContextWritesAndReadsNothing) {
        int r;
        EXPECT_EQ(write_section(nullptr, &r), "");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(read_section("exec-context-umask=0\n", nullptr), 0);
}

// Walks the key table against the text of an untouched context, so a key's "when" value and what
// the writer does with it cannot drift apart unnoticed.
TEST(ExecSerializeContextTest, DefaultContextWritesTheAlwaysRowsAndTheKillMarker) {
        Context ctx;
        int r;
        std::string text = write_section(&ctx.c, &r);
        ASSERT_EQ(r, 0);
        // The first "\n" ends the last row and the second is the empty line that closes the
        // section.
        ASSERT_TRUE(text.ends_with("\n\n"));
        // Every line belongs to a row written always, and every such row is there.
        size_t n;
        // Also sets n, which is uninitialised until this call.
        const ExecContextKey *keys = exec_context_keys(&n);
        for (size_t i = 0; i < n; i++) {
                // The line break in front ties the key to the start of a line, so the same text
                // inside a value does not count. The first line of the section has no line break
                // before it, which is why starts_with() is asked as well.
                bool present = text.find(std::string{"\n"} + keys[i].key) != std::string::npos ||
                               text.starts_with(keys[i].key);
                // Comparing two booleans catches both mistakes: a row written always that is
                // absent, and a conditional row that shows up in a default context.
                EXPECT_EQ(present, keys[i].when == EXEC_SERIALIZE_ALWAYS) << keys[i].key;
        }
        // The marker travels as an ordinary number, so the errno row is there even when no errno
        // was set. SyscallFilterOfAGroupReadsBack covers the case where a real errno takes its
        // place.
        EXPECT_NE(text.find("exec-context-syscall-errno=2147483646\n"), std::string::npos);
        size_t dirs = 0;
        // p is set to each match inside the condition, and p++ then moves one character past its
        // start; without that step find() would return the same match for ever. The loop leaves
        // before the increment when nothing more is found.
        for (size_t p = 0; (p = text.find("exec-context-directories-", p)) != std::string::npos; p++)
                dirs++;
        // Each directory type has its own line, even with no directories configured, because the
        // line also carries the mode, such as 0755.
        EXPECT_EQ(dirs, 5u);
}

// Reading the table of one value per key and writing the context again gives the same lines, and
// the table covers every key.
TEST(ExecSerializeContextTest, EveryKeyReadsBackUnchanged) {
        // A copy of the table as strings, because one entry has to be completed at run time.
        std::vector<std::string> lines{std::begin(kEveryKey), std::end(kEveryKey)};
        // The personality name differs between architectures, so its table entry stops at "=" and
        // receives the name here. This has to come before the read, and before the text comparison
        // further down, which uses the same vector.
        for (std::string &l : lines)
                if (l == "exec-context-personality=")
                        l += personality_to_string(PER_LINUX32);
        size_t n;
        const ExecContextKey *keys = exec_context_keys(&n);
        // Fails by name for a key that has no sample line. Whoever adds a key to the table behind
        // exec_context_keys() must therefore add a line to kEveryKey, or to kOtherKinds if it
        // belongs to another stream kind.
        for (size_t i = 0; i < n; i++) {
                bool covered = false;
                // A line only has to begin with the key. That lets a key that is followed by a
                // name in the stream, as in "exec-context-limit-NOFILE=", be covered by one of its
                // lines.
                for (const std::string &l : lines)
                        covered = covered || l.starts_with(keys[i].key);
                // Standard input, output and error each have one kind at a time, so a single
                // context cannot show the keys of two kinds. With std-input=file the file key is
                // written, and the descriptor name key needs the second list.
                for (const char *l : kOtherKinds)
                        covered = covered || std::string{l}.starts_with(keys[i].key);
                EXPECT_TRUE(covered) << keys[i].key;
        }

        Context ctx;
        // The added "\n" is the empty line that ends the section.
        ASSERT_EQ(read_section(join_lines(lines) + "\n", &ctx.c), 0);
        int r;
        std::string text = write_section(&ctx.c, &r);
        ASSERT_EQ(r, 0);
        // An exact comparison, so order and spelling both count. A new table line must stand where
        // the writer puts it and be spelled as the writer spells it: a umask given as "77" would
        // come back as "0077" and fail here.
        EXPECT_EQ(text, join_lines(lines) + "\n");

        // From here on the fields are checked directly, because a reader and a writer with the
        // same misunderstanding would still agree on the text. In this line the stream's \x20 has
        // to become a real space.
        EXPECT_STREQ(ctx.c.working_directory, "/srv/a b");
        ASSERT_NE(ctx.c.root_image_options, nullptr);
        // The stream has "root:ro\:nosuid": the first colon separates the partition from its
        // options, and the escaped one belongs to the options. Reading it without the escape would
        // cut the options to "ro".
        EXPECT_STREQ(ctx.c.root_image_options->options, "ro:nosuid");
        ASSERT_NE(ctx.c.root_image_options->next, nullptr);
        // The C++ literal's four backslashes are two in the stream, and those stand for one in the
        // field.
        EXPECT_STREQ(ctx.c.root_image_options->next->options, "noexec\\x");
        EXPECT_TRUE(ctx.c.working_directory_missing_ok);
        EXPECT_EQ(ctx.c.umask, 0077u);
        ASSERT_NE(ctx.c.rlimit[RLIMIT_NOFILE], nullptr);
        // "1024:524288" is the soft limit followed by the hard limit; swapped, they would still
        // read back as the same text, so both are checked here.
        EXPECT_EQ(ctx.c.rlimit[RLIMIT_NOFILE]->rlim_cur, 1024u);
        EXPECT_EQ(ctx.c.rlimit[RLIMIT_NOFILE]->rlim_max, 524288u);
        // The leading "-" in "-system_u:r" is not part of the label. It becomes
        // selinux_context_ignore, while the AppArmor profile was given without "-" and must leave
        // its own flag false.
        EXPECT_STREQ(ctx.c.selinux_context, "system_u:r");
        EXPECT_TRUE(ctx.c.selinux_context_ignore);
        EXPECT_FALSE(ctx.c.apparmor_profile_ignore);
        // Items are separated by spaces and the parts of an item by colons: path, nested,
        // read-only, then the symlinks. "s/in:yes:no:l1:l2" is thus a nested, writable item with
        // two links, and "log:no:yes" below is a read-only one.
        const ExecDirectory &state = ctx.c.directories[EXEC_DIRECTORY_STATE];
        ASSERT_EQ(state.n_items, 2u);
        EXPECT_STREQ(state.items[1].path, "s/in");
        EXPECT_TRUE(state.items[1].flags & EXEC_DIRECTORY_NESTED);
        EXPECT_EQ(strv_to_vector(state.items[1].symlinks), (std::vector<std::string>{"l1", "l2"}));
        EXPECT_TRUE(ctx.c.directories[EXEC_DIRECTORY_LOGS].items[0].flags & EXEC_DIRECTORY_READ_ONLY);
        EXPECT_EQ(ctx.c.cpu_sched_policy, SCHED_BATCH);
        // The nice level has a companion flag, and reading "exec-context-nice=5" must set it along
        // with the number.
        EXPECT_TRUE(ctx.c.nice_set);

        // A fresh context, so that nothing read from kEveryKey can stand in for a value from the
        // second list.
        Context other;
        std::string want = join_lines({std::begin(kOtherKinds), std::end(kOtherKinds)});
        ASSERT_EQ(read_section(want + "\n", &other.c), 0);
        text = write_section(&other.c, &r);
        ASSERT_EQ(r, 0);
        // Each line is only looked for, not compared as a whole text, because the writer adds the
        // rows it always writes to the six that were read.
        for (const char *l : kOtherKinds)
                EXPECT_NE(text.find(std::string{l} + "\n"), std::string::npos) << l;
}

// The expected names exist for two architectures. On any other one the preprocessor removes both
// blocks and only the check of the written row is left.
TEST(ExecSerializeContextTest, PersonalityUsesTheBuildsArchitectureNames) {
#if defined(__aarch64__)
        EXPECT_STREQ(personality_to_string(PER_LINUX), "arm64");
        EXPECT_STREQ(personality_to_string(PER_LINUX32), "arm");
#elif defined(__x86_64__)
        EXPECT_STREQ(personality_to_string(PER_LINUX), "x86-64");
        EXPECT_STREQ(personality_to_string(PER_LINUX32), "x86");
#endif
        Context ctx;
        ctx.c.personality = PER_LINUX;
        int r;
        std::string text = write_section(&ctx.c, &r);
        // The line break at the end makes this a match of the whole value. Without it a longer
        // name with the same beginning would pass, as "x86-64" does for "x86".
        EXPECT_NE(text.find(std::string{"exec-context-personality="} + personality_to_string(PER_LINUX) + "\n"),
                  std::string::npos);
}

// Uses paths made of the very characters that the composite formats use as separators and escapes.
// The comparison is made on the fields of a second context, so writer and reader must agree on the
// escaping.
TEST(ExecSerializeContextTest, PathsWithSeparatorsComeBackUnchanged) {
        Context in;
        // The struct's strings are plain char pointers, so the literals need const_cast; the test
        // itself never writes through them. The colon in the source would end that part of the
        // line if it were written as it is.
        BindMount b = {.source = const_cast<char *>("/src:with colon"),
                       .destination = const_cast<char *>("/dst\\x"),
                       .read_only = true,
                       .recursive = true,
                       .ignore_enoent = true};
        ASSERT_EQ(bind_mount_add(&in.c.bind_mounts, &in.c.n_bind_mounts, &b), 0);
        // A line for a temporary file system is path, colon, options. Unescaped, "/tmp:a\b" would
        // be split into the path "/tmp" and options that begin with "a".
        ASSERT_EQ(temporary_filesystem_add(&in.c.temporary_filesystems, &in.c.n_temporary_filesystems, "/tmp:a\\b",
                                           "mode=0700"),
                  0);
        // A space, a backslash and a tab in one path. The string is a heap copy, as is every other
        // string that this file assigns straight to a context field.
        in.c.working_directory = strdup("/srv/with space\\and\ttab");
        // "a b:c" contains both the separator between items and the one between an item's parts;
        // unescaped it would be read as two items. The link "l:1" does the same to the list of
        // links.
        ASSERT_GE(exec_directory_add(&in.c.directories[EXEC_DIRECTORY_STATE], "a b:c", "l:1", EXEC_DIRECTORY_READ_ONLY),
                  0);
        int r;
        std::string text = write_section(&in.c, &r);
        ASSERT_EQ(r, 0);
        Context out;
        ASSERT_EQ(read_section(text, &out.c), 0);
        EXPECT_STREQ(out.c.working_directory, in.c.working_directory);
        ASSERT_EQ(out.c.n_bind_mounts, 1u);
        EXPECT_STREQ(out.c.bind_mounts[0].source, "/src:with colon");
        EXPECT_STREQ(out.c.bind_mounts[0].destination, "/dst\\x");
        EXPECT_TRUE(out.c.bind_mounts[0].read_only && out.c.bind_mounts[0].recursive &&
                    out.c.bind_mounts[0].ignore_enoent);
        ASSERT_EQ(out.c.n_temporary_filesystems, 1u);
        EXPECT_STREQ(out.c.temporary_filesystems[0].path, "/tmp:a\\b");
        EXPECT_STREQ(out.c.temporary_filesystems[0].options, "mode=0700");
        const ExecDirectory &d = out.c.directories[EXEC_DIRECTORY_STATE];
        ASSERT_EQ(d.n_items, 1u);
        EXPECT_STREQ(d.items[0].path, "a b:c");
        EXPECT_EQ(strv_to_vector(d.items[0].symlinks), (std::vector<std::string>{"l:1"}));
        // An equality check instead of a test of one bit, so a nested flag that appeared on the
        // way would fail too.
        EXPECT_EQ(d.items[0].flags, EXEC_DIRECTORY_READ_ONLY);
}

// Lines that fail the section, and lines that are skipped.
TEST(ExecSerializeContextTest, ReaderRefusesAndSkips) {
        // The texts lack the empty line at the end of a section. The rows that return 0 show that
        // the end of the stream closes the section as well.
        struct Row {
                // Some rows are valid lines given twice: a second CPU affinity or second standard
                // input data is refused instead of replacing the first. A system call listed again
                // with another number, "2 1" and then "2 13", has its own error, -EEXIST. The
                // umask 010000 is one above the largest mode of four octal digits, 07777, and is a
                // range error instead of a parse error.
                const char *text;
                // The exact result of the read. Malformed lines are not all alike: a directory
                // item with one flag, "a:yes", fails the section, while an item that is only a
                // path, "lonely", does not.
                int error;
        } rows[] = {
                {"exec-context-limit-BOGUS=1\n", -EINVAL},
                {"exec-context-limit-NOFILE=\n", -EINVAL},
                {"exec-context-cpu-affinity=1\nexec-context-cpu-affinity=2\n", -EINVAL},
                {"exec-context-numa-mask=\nexec-context-numa-mask=\n", -EINVAL},
                {"exec-context-root-image-policy=root=verity\nexec-context-root-image-policy=root=verity\n", -EINVAL},
                {"exec-context-directories-Bogus=0755\n", -EINVAL},
                {"exec-context-directories-StateDirectory=0755 a:yes\n", -EINVAL},
                {"exec-context-umask=010000\n", -ERANGE},
                {"exec-context-personality=vax\n", -EINVAL},
                {"exec-context-root-image-options=bogus:ro\n", -EINVAL},
                {"exec-context-private-tmp=sometimes\n", -EINVAL},
                {"exec-context-syscall-filter=2 1\nexec-context-syscall-filter=2 13\n", -EEXIST},
                {"exec-context-syscall-filter=2\n", 0},
                {"exec-context-bind-path=\n", -EINVAL},
                {"exec-context-stdin-data=YQ==\nexec-context-stdin-data=YQ==\n", -EINVAL},
                {"exec-context-directories-StateDirectory=0755 lonely\n", 0},
                {"exec-context-unknown-key=1\n", 0},
        };
        for (const Row &row : rows) {
                // One context for each row, because several rows test repeated keys. A value left
                // by an earlier row would turn the next valid line into a repetition.
                Context ctx;
                EXPECT_EQ(read_section(row.text, &ctx.c), row.error) << row.text;
        }
}

// Bind entries the reader drops, and the one with the destination equal to the source.
TEST(ExecSerializeContextTest, BindEntriesSkippedOrCompleted) {
        // None of these lines fails the read; n tells whether an entry came out of it. An unknown
        // option or an empty destination drops the entry, while empty options after the last colon
        // are accepted. A wholly empty value is different and fails, as ReaderRefusesAndSkips
        // shows.
        struct {
                const char *line;
                size_t n;
        } rows[] = {
                {"exec-context-bind-path=/a:/b:bogus\n", 0},
                {"exec-context-bind-path=/a:\n", 0},
                {"exec-context-bind-path=/a:/b:\n", 1},
                {"exec-context-bind-path=/a\n", 1},
        };
        for (const auto &row : rows) {
                Context ctx;
                ASSERT_EQ(read_section(row.line, &ctx.c), 0) << row.line;
                ASSERT_EQ(ctx.c.n_bind_mounts, row.n) << row.line;
                // Both accepted rows name no option, and such an entry is recursive. The guard is
                // needed because a dropped entry leaves no element to look at.
                if (row.n > 0) {
                        EXPECT_TRUE(ctx.c.bind_mounts[0].recursive);
                }
        }
        // Without a colon the line gives only the source, and the reader fills in the destination
        // with the same path.
        Context same;
        ASSERT_EQ(read_section("exec-context-bind-path=/a\n", &same.c), 0);
        EXPECT_STREQ(same.c.bind_mounts[0].destination, "/a");
}

// The stream has one value per line, so a line break inside a value would start a new line that
// the reader takes for a key of its own. The writer has to refuse such a value.
TEST(ExecSerializeContextTest, PlainValuesWithLineBreaksAreRefused) {
        const struct {
                const char *name;
                // A pointer to a member of ExecContext, so that one loop can set a different field
                // for each row. Its type admits only fields declared as char *.
                char *ExecContext::*field;
        } rows[] = {
                {"root-verity", &ExecContext::root_verity},
                {"tty-path", &ExecContext::tty_path},
                {"user", &ExecContext::user},
                {"pam-name", &ExecContext::pam_name},
                {"utmp-id", &ExecContext::utmp_id},
                {"syslog-identifier", &ExecContext::syslog_identifier},
        };
        for (const auto &row : rows) {
                Context ctx;
                // Written as it is, this value would give two lines, and the second would set the
                // user to root.
                ctx.c.*row.field = strdup("a\nexec-context-user=root");
                int r;
                std::string text = write_section(&ctx.c, &r);
                EXPECT_EQ(r, -EINVAL) << row.name;
                // The error alone is not enough. Text written before the refusal is part of the
                // result too, so the value must be checked before its first byte goes out.
                EXPECT_EQ(text.find("exec-context-user=root"), std::string::npos) << row.name;
        }
}

} // namespace

namespace {

// Fills the filter from a named group instead of single calls. The stream holds numbers, as in
// "165 1", so the group must survive as the calls it stood for.
TEST(ExecSerializeContextTest, SyscallFilterOfAGroupReadsBack) {
        Context in;
        in.c.syscall_filter = hashmap_new(nullptr);
        ASSERT_EQ(seccomp_filter_set_add_by_name(in.c.syscall_filter, true, "@mount"), 0);
        in.c.syscall_errno = EPERM;
        int r;
        std::string text = write_section(&in.c, &r);
        ASSERT_EQ(r, 0);
        Context out;
        ASSERT_EQ(read_section(text, &out.c), 0) << text;
        // Sizes are compared instead of a fixed count, since the number of calls behind a group
        // depends on the architecture. An entry lost or added on the way shows up here.
        EXPECT_EQ(hashmap_size(out.c.syscall_filter), hashmap_size(in.c.syscall_filter));
        EXPECT_EQ(out.c.syscall_errno, EPERM);
}

// Image sources with ":" and a backslash, options with both, and the entries the reader skips.
TEST(ExecSerializeContextTest, ImagesComeBackUnchanged) {
        // One options list serves both kinds of image, so the two formats are tested with the same
        // partitions and the same difficult characters.
        Context in;
        MountOptions *opts = nullptr;
        ASSERT_EQ(mount_options_append(&opts, PARTITION_ROOT, "ro:nosuid"), 0);
        ASSERT_EQ(mount_options_append(&opts, PARTITION_USR, "a\\b"), 0);
        ASSERT_EQ(mount_options_append(&opts, PARTITION_HOME, ""), 0); // no options: not written
        // Ownership is taken only after the last append, since each append gets the address of the
        // raw head pointer. opts stays usable as a borrowed pointer while this object lives.
        OwnedMountOptions owned{opts};
        // The source has a colon, a backslash, a space and both kinds of quotes. Each of them
        // could split or change a word when the line is taken apart again.
        MountImage m = {.source = const_cast<char *>("/i:1\\x y's \"q\".raw"),
                        .destination = const_cast<char *>("/mnt/a b"),
                        .mount_options = opts,
                        .ignore_enoent = true,
                        .type = MOUNT_IMAGE_DISCRETE};
        ASSERT_EQ(mount_image_add(&in.c.mount_images, &in.c.n_mount_images, &m), 0);
        // Assigning a whole new struct resets the members that are not named. The destination and
        // the ignore flag of the first image therefore become null and false, which the checks on
        // ei rely on.
        m = {.source = const_cast<char *>("/e:2\\n.raw"), .mount_options = opts, .type = MOUNT_IMAGE_EXTENSION};
        ASSERT_EQ(mount_image_add(&in.c.extension_images, &in.c.n_extension_images, &m), 0);
        int r;
        std::string text = write_section(&in.c, &r);
        ASSERT_EQ(r, 0);
        Context out;
        ASSERT_EQ(read_section(text, &out.c), 0) << text;
        ASSERT_EQ(out.c.n_mount_images, 1u);
        ASSERT_EQ(out.c.n_extension_images, 1u);
        const MountImage &mi = out.c.mount_images[0], &ei = out.c.extension_images[0];
        EXPECT_STREQ(mi.source, "/i:1\\x y's \"q\".raw");
        EXPECT_STREQ(mi.destination, "/mnt/a b");
        EXPECT_TRUE(mi.ignore_enoent);
        // The type is not in the line. It follows from the key, one for mount images and another
        // for extension images.
        EXPECT_EQ(mi.type, MOUNT_IMAGE_DISCRETE);
        EXPECT_STREQ(ei.source, "/e:2\\n.raw");
        EXPECT_EQ(ei.destination, nullptr);
        EXPECT_FALSE(ei.ignore_enoent);
        EXPECT_EQ(ei.type, MOUNT_IMAGE_EXTENSION);
        for (const MountImage *i : {&mi, &ei}) {
                ASSERT_NE(i->mount_options, nullptr);
                EXPECT_EQ(i->mount_options->designator, PARTITION_ROOT);
                EXPECT_STREQ(i->mount_options->options, "ro:nosuid");
                ASSERT_NE(i->mount_options->next, nullptr);
                EXPECT_EQ(i->mount_options->next->designator, PARTITION_USR);
                EXPECT_STREQ(i->mount_options->next->options, "a\\b");
                // The list ends after two entries, which shows that the home partition with its
                // empty options did not travel.
                EXPECT_EQ(i->mount_options->next->next, nullptr);
        }

        // An image that cannot be used is skipped, but an empty value is an error. A bad partition
        // name costs only that option, and the image is still added.
        struct {
                const char *line;
                int r;
                size_t n_mount, n_extension;
        } rows[] = {
                {"exec-context-mount-image=/a.raw\n", 0, 0, 0}, // no destination
                {"exec-context-mount-image=/a.raw /m bogus:ro nosuid\n", 0, 1, 0},
                {"exec-context-mount-image=\n", -EINVAL, 0, 0},
                {"exec-context-extension-image=\n", -EINVAL, 0, 0},
                {"exec-context-extension-image=-/e.raw\n", 0, 0, 1},
        };
        for (const auto &row : rows) {
                Context ctx;
                // The counts are checked after this even when the read fails, so a refused line
                // must not leave a half-built image behind.
                EXPECT_EQ(read_section(row.line, &ctx.c), row.r) << row.line;
                EXPECT_EQ(ctx.c.n_mount_images, row.n_mount) << row.line;
                EXPECT_EQ(ctx.c.n_extension_images, row.n_extension) << row.line;
        }
        // A bare word names options of the root partition; an unknown designator is dropped.
        Context bare;
        ASSERT_EQ(read_section("exec-context-mount-image=/a.raw /m bogus:ro nosuid\n", &bare.c), 0);
        ASSERT_NE(bare.c.mount_images[0].mount_options, nullptr);
        EXPECT_EQ(bare.c.mount_images[0].mount_options->designator, PARTITION_ROOT);
        EXPECT_STREQ(bare.c.mount_images[0].mount_options->options, "nosuid");
        EXPECT_EQ(bare.c.mount_images[0].mount_options->next, nullptr);
}

// Credential ids, paths and data with separators and bytes of any value come back unchanged, and the
// secret data never reaches the log.
TEST(ExecSerializeContextTest, CredentialsComeBackUnchanged) {
        Context in;
        // The embedded NUL makes string functions useless here. sizeof counts 19 bytes: 18 written
        // in the literal and the NUL that ends it.
        static const char secret[] = "top\0secret \n value";
        void *data = malloc(sizeof secret);
        ASSERT_NE(data, nullptr);
        memcpy(data, secret, sizeof secret);
        // The buffer is handed over with this call, and the test does not free it afterwards.
        ASSERT_EQ(exec_context_put_set_credential(&in.c, "a b\\c", data, sizeof secret, true), 0);
        ASSERT_EQ(exec_context_put_load_credential(&in.c, "k 1", "/etc/my creds\\x", false), 0);
        ASSERT_EQ(exec_context_put_import_credential(&in.c, "foo.*", "bar."), 0);
        ASSERT_EQ(exec_context_put_import_credential(&in.c, "baz", nullptr), 0);
        int r;
        std::string text = write_section(&in.c, &r);
        ASSERT_EQ(r, 0);
        Context out;
        // An ASSERT inside the lambda returns from the lambda only, so the test goes on after a
        // failed read. The null checks below keep that from becoming a crash.
        std::string log = vxtest::capture_log([&] { ASSERT_EQ(read_section(text, &out.c), 0) << text; });
        // Base64 turns three bytes into four characters, so "top" is "dG9w" whatever bytes follow
        // it.
        EXPECT_EQ(log.find("dG9w"), std::string::npos) << log; // the Base64 of the data's start

        auto *sc = static_cast<ExecSetCredential *>(hashmap_get(out.c.set_credentials, "a b\\c"));
        ASSERT_NE(sc, nullptr);
        EXPECT_TRUE(sc->encrypted);
        // Must hold before memcmp(), which would otherwise read past the end of a shorter buffer.
        ASSERT_EQ(sc->size, sizeof secret);
        EXPECT_EQ(memcmp(sc->data, secret, sizeof secret), 0);
        auto *lc = static_cast<ExecLoadCredential *>(hashmap_get(out.c.load_credentials, "k 1"));
        ASSERT_NE(lc, nullptr);
        EXPECT_STREQ(lc->path, "/etc/my creds\\x");
        EXPECT_FALSE(lc->encrypted);
        std::vector<std::string> imports;
        // The set keeps the order of insertion, so the result can be compared with a fixed list.
        for (void *e : ordered_set_items(out.c.import_credentials)) {
                auto *ic = static_cast<ExecImportCredential *>(e);
                // A null rename is shown as "(none)" and an empty one would leave nothing after
                // the bar, so the comparison tells the two apart.
                imports.push_back(std::string{ic->glob} + "|" + (ic->rename ?: "(none)"));
        }
        EXPECT_EQ(imports, (std::vector<std::string>{"foo.*|bar.", "baz|(none)"}));

        // Lines that fail the section say nothing of their data either.
        struct {
                // The first rows break a set-credentials line in three ways: no yes/no word, a
                // word that is neither, and "!" in the data, which is outside the Base64 alphabet.
                // Error messages often quote the bad line, so these paths need the log check most.
                const char *line;
                int r;
        } rows[] = {
                {"exec-context-set-credentials=id c2VjcmV0\n", -EINVAL},
                {"exec-context-set-credentials=id c2VjcmV0 maybe\n", -EINVAL},
                {"exec-context-set-credentials=id !c2VjcmV0 no\n", -EINVAL},
                {"exec-context-load-credentials=id /p\n", -EINVAL},
                {"exec-context-load-credentials=id /p sometimes\n", -EINVAL},
                {"exec-context-import-credentials=\n", -EINVAL},
        };
        for (const auto &row : rows) {
                Context ctx;
                log = vxtest::capture_log([&] { EXPECT_EQ(read_section(row.line, &ctx.c), row.r) << row.line; });
                EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos) << log;
        }
}

// A second entry of one id replaces the first; an equal import entry is dropped.
TEST(ExecSerializeContextTest, CredentialTablesReplaceByIdAndDropEqualImports) {
        Context ctx;
        // The length is strlen(), without the final NUL, so the stored data is three bytes and has
        // to be compared by size.
        for (const char *v : {"one", "two"})
                ASSERT_EQ(exec_context_put_set_credential(&ctx.c, "id", strdup(v), strlen(v), false), 0);
        ASSERT_EQ(exec_context_put_load_credential(&ctx.c, "id", "/a", false), 0);
        ASSERT_EQ(exec_context_put_load_credential(&ctx.c, "id", "/b", true), 0);
        // An empty rename counts as none, so this entry and the next are equal and only one is
        // kept. The third has the rename "r" and is a different entry, which makes two in all. A
        // dropped duplicate still returns 0.
        ASSERT_EQ(exec_context_put_import_credential(&ctx.c, "g*", ""), 0);
        ASSERT_EQ(exec_context_put_import_credential(&ctx.c, "g*", nullptr), 0);
        ASSERT_EQ(exec_context_put_import_credential(&ctx.c, "g*", "r"), 0);
        EXPECT_EQ(hashmap_size(ctx.c.set_credentials), 1u);
        auto *sc = static_cast<ExecSetCredential *>(hashmap_get(ctx.c.set_credentials, "id"));
        EXPECT_EQ(std::string(static_cast<const char *>(sc->data), sc->size), "two");
        auto *lc = static_cast<ExecLoadCredential *>(hashmap_get(ctx.c.load_credentials, "id"));
        EXPECT_STREQ(lc->path, "/b");
        EXPECT_TRUE(lc->encrypted);
        EXPECT_EQ(ordered_set_size(ctx.c.import_credentials), 2u);
}

} // namespace
