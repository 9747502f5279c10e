// Cgroup BPF programs on the real kernel: cgroup2 and the BPF file system mounted in a sandbox, what the kernel
// holds read back with bpftool.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "bpf-program.h"
#include "fd-util.h"
#include "fdset.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "set.h"

namespace {

// "return 1": lets every packet through, so attaching it changes nothing for anyone.
constexpr struct bpf_insn kAllow[] = {
        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .src_reg = 0, .off = 0, .imm = 1},
        {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
};

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. Cgroup paths
// here can contain blanks and backslashes.
std::string shell_quote(const std::string &s) {
        std::string q = "'";
        for (char c : s)
                q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa". The needle used below cannot overlap itself.
size_t count(const std::string &haystack, const std::string &needle) {
        size_t n = 0;
        for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
                n++;
        return n;
}

// The programs the kernel has attached to the cgroup, as bpftool lists them.
size_t attachments(const std::string &cgroup) {
        // Each program in the list has one "id" key, so the number of keys is the number of
        // attachments. The needle is spelled as in the compact output of -j, without a blank after
        // the colon.
        return count(vxtest::run_command("bpftool -j cgroup show " + shell_quote(cgroup)), "\"id\":");
}

// The object is found through its pin, so a test has to pin a program or map before it can look at
// it; "what" is "prog" or "map".
std::string bpftool_show(const std::string &what, const std::string &pin) {
        return vxtest::run_command("bpftool -j " + what + " show pinned " + shell_quote(pin));
}

// Builds the program in memory only. The kernel sees it at bpf_program_load_kernel() or at the
// first attach, which is why this also works unprivileged and under the bpf(2) faults of
// RecordSize. If creation fails, the failure is recorded and an empty handle returned.
OwnedBPFProgram new_allow_program(const char *name = "vx_allow") {
        OwnedBPFProgram p;
        EXPECT_EQ(bpf_program_new(BPF_PROG_TYPE_CGROUP_SKB, name, p.put()), 0);
        if (p) {
                EXPECT_EQ(bpf_program_add_instructions(p.get(), kAllow, ELEMENTSOF(kAllow)), 0);
        }
        return p;
}

// Runs body in a sandbox with cgroup2 at /tmp/cg, a scratch cgroup below it (removed afterwards with anything
// made inside) and the BPF file system at /sys/fs/bpf. Skips where that or loading a program is refused.
void with_cgroup(const std::function<void(const std::string &)> &body) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        if (system("command -v bpftool >/dev/null") != 0)
                VX_SKIP_MISSING_PEER() << "bpftool missing (Debian package bpftool)";
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/cg", 0755), 0);
                if (mount("cgroup2", "/tmp/cg", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
                        GTEST_SKIP() << "cannot mount cgroup2: " << strerror(errno);
                if (mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") < 0)
                        GTEST_SKIP() << "cannot mount the BPF file system: " << strerror(errno);
                // mkdtemp() replaces the X's in this array, so the path is copied out only after
                // the call.
                char t[] = "/tmp/cg/vexmora-test-bpf-XXXXXX";
                ASSERT_NE(mkdtemp(t), nullptr) << strerror(errno);
                std::string cg = t;
                // Mounting cgroup2 shows the existing hierarchy and not a private one, so a cgroup
                // made here would outlive the sandbox. The destructor also runs when the skip
                // below returns early.
                struct Remove {
                        std::string path;
                        // Children have to go before their parents, hence -depth. Only directories
                        // are deleted: the control files in a cgroup cannot be unlinked and vanish
                        // with it.
                        ~Remove() { (void) system(("find " + shell_quote(path) + " -depth -type d -delete").c_str()); }
                } remove{cg};

                // Tries one load up front, so that a kernel refusing BPF programs skips the test
                // and the bodies can treat a failed load as an error.
                OwnedBPFProgram probe = new_allow_program();
                if (int r = bpf_program_load_kernel(probe.get(), nullptr, 0); r < 0)
                        GTEST_SKIP() << "cannot load a BPF program: " << strerror(-r);
                body(cg);
        });
}

TEST(BpfProgram, NameLength) {
        // The kernel keeps object names in 16 bytes including the terminating NUL: 15 characters
        // pass, 16 are refused. Null and "" are both accepted but stay distinct, as the checks of
        // prog_name below show.
        struct {
                const char *name;
                int r;
        } table[] = {
                {nullptr, 0},
                {"", 0},
                {"abcdefghijklmno", 0},
                {"abcdefghijklmnop", -ENAMETOOLONG},
        };
        for (auto &t : table) {
                SCOPED_TRACE(t.name ?: "(null)");
                // A refused call must leave the output argument as it was, which untouched() can
                // tell from a null written to it.
                vxtest::Poisoned<BPFProgram *, bpf_program_free> p;
                EXPECT_EQ(bpf_program_new(BPF_PROG_TYPE_CGROUP_SKB, t.name, p.put()), t.r);
                if (t.r < 0) {
                        EXPECT_TRUE(p.untouched());
                        continue;
                }
                // A new program has no kernel descriptor yet, marked by -EBADF, and no attachment.
                EXPECT_EQ(p.get()->kernel_fd, -EBADF);
                EXPECT_EQ(p.get()->attached_path, nullptr);
                if (t.name)
                        EXPECT_STREQ(p.get()->prog_name, t.name);
                else
                        EXPECT_EQ(p.get()->prog_name, nullptr);
        }
}

TEST(BpfProgram, AttachTypeNames) {
        // The numbers are kernel attach types. Those with a null name, among them 4 and 7 in the
        // middle of the range and -1 below it, have no cgroup name.
        struct {
                int type;
                const char *name;
        } table[] = {
                {0, "ingress"},     {1, "egress"}, {2, "sock_create"}, {3, "sock_ops"},  {4, nullptr},
                {6, "device"},      {7, nullptr},  {8, "bind4"},       {11, "connect6"}, {13, "post_bind6"},
                {15, "sendmsg6"},   {16, nullptr}, {18, "sysctl"},     {20, "recvmsg6"}, {21, "getsockopt"},
                {22, "setsockopt"}, {23, nullptr}, {56, nullptr},      {57, nullptr},    {-1, nullptr},
        };
        for (auto &t : table) {
                SCOPED_TRACE(t.type);
                // EXPECT_STREQ takes two null pointers as equal, so the nameless rows are checked
                // here too; the way back exists for named types only.
                EXPECT_STREQ(bpf_cgroup_attach_type_to_string(t.type), t.name);
                if (t.name) {
                        EXPECT_EQ(bpf_cgroup_attach_type_from_string(t.name), t.type);
                }
        }
        // Only the short names are understood, not spellings derived from the kernel's constants.
        EXPECT_EQ(bpf_cgroup_attach_type_from_string("cgroup_inet_ingress"), -EINVAL);
        EXPECT_EQ(bpf_cgroup_attach_type_from_string(""), -EINVAL);
}

TEST(BpfProgram, LoadOnce) {
        with_cgroup([](const std::string &) {
                OwnedBPFProgram p = new_allow_program("abcdefghijklmno");
                char log[4096];
                ASSERT_EQ(bpf_program_load_kernel(p.get(), log, sizeof(log)), 0);
                int fd = p->kernel_fd;
                ASSERT_GE(fd, 0);
                // Once loaded, the instructions are fixed: the refused call must leave the count
                // at the two of kAllow.
                EXPECT_EQ(bpf_program_add_instructions(p.get(), kAllow, 1), -EBUSY);
                EXPECT_EQ(p->n_instructions, ELEMENTSOF(kAllow));

                // Loading again keeps the program and leaves no stale verifier log behind.
                memset(log, 'x', sizeof(log));
                EXPECT_EQ(bpf_program_load_kernel(p.get(), log, sizeof(log)), 0);
                EXPECT_EQ(p->kernel_fd, fd);
                // The buffer was filled with 'x' before the call, so this proves that all 4096
                // bytes were cleared and not just the first.
                EXPECT_EQ(std::string(log, sizeof(log)), std::string(sizeof(log), '\0'));

                // The kernel knows it by its 15-character name.
                ASSERT_EQ(bpf_program_pin(p->kernel_fd, "/sys/fs/bpf/allow"), 0);
                std::string shown = bpftool_show("prog", "/sys/fs/bpf/allow");
                EXPECT_NE(shown.find("\"name\":\"abcdefghijklmno\""), std::string::npos) << shown;
        });
}

TEST(BpfProgram, PinnedProgram) {
        with_cgroup([](const std::string &) {
                // p and q end up with separate descriptors for one kernel program, so the test
                // compares ids: these name the program itself, whichever descriptor is asked.
                OwnedBPFProgram p = new_allow_program();
                ASSERT_EQ(bpf_program_load_kernel(p.get(), nullptr, 0), 0);
                ASSERT_EQ(bpf_program_pin(p->kernel_fd, "/sys/fs/bpf/allow"), 0);
                uint32_t id = 0;
                ASSERT_EQ(bpf_program_get_id_by_fd(p->kernel_fd, &id), 0);
                EXPECT_NE(bpftool_show("prog", "/sys/fs/bpf/allow").find("\"id\":" + std::to_string(id)),
                          std::string::npos);

                OwnedBPFProgram q;
                ASSERT_EQ(bpf_program_new_from_bpffs_path("/sys/fs/bpf/allow", q.put()), 0);
                // Only a path was passed in, so the type had to be read back from the kernel.
                EXPECT_EQ(q->prog_type, static_cast<uint32_t>(BPF_PROG_TYPE_CGROUP_SKB));
                uint32_t qid = 0;
                ASSERT_EQ(bpf_program_get_id_by_fd(q->kernel_fd, &qid), 0);
                EXPECT_EQ(qid, id);
                // q already holds a program; taking in another one is refused even though it is
                // the same pin.
                EXPECT_EQ(bpf_program_load_from_bpf_fs(q.get(), "/sys/fs/bpf/allow"), -EBUSY);

                vxtest::Poisoned<BPFProgram *, bpf_program_free> r;
                EXPECT_EQ(bpf_program_new_from_bpffs_path("/sys/fs/bpf/missing", r.put()), -ENOENT);
                EXPECT_TRUE(r.untouched());
                // Not a program: the kernel's error, and no id.
                OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                vxtest::Poisoned<uint32_t> no_id;
                EXPECT_LT(bpf_program_get_id_by_fd(null.get(), no_id.put()), 0);
                EXPECT_TRUE(no_id.untouched());
        });
}

// Attaching again the way it is attached makes no second attachment; only overriding attaches again, which the
// kernel shows once the first attachment was taken away behind the program's back.
TEST(BpfProgram, AttachAgain) {
        with_cgroup([](const std::string &cg) {
                struct {
                        uint32_t flags;
                        // The number of attachments the kernel lists after the third attach call,
                        // made once the program was detached without its knowledge.
                        size_t after_external_detach;
                } table[] = {
                        {0, 0},
                        {BPF_F_ALLOW_MULTI, 0},
                        {BPF_F_ALLOW_OVERRIDE, 1},
                };
                for (auto &t : table) {
                        SCOPED_TRACE(t.flags);
                        // Each row needs a new program, because the attachment is remembered in
                        // the object.
                        OwnedBPFProgram p = new_allow_program();
                        ASSERT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_INGRESS, cg.c_str(), t.flags), 0);
                        // Repeating the call with the same type, path and flags succeeds and must
                        // leave one attachment in the kernel.
                        EXPECT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_INGRESS, cg.c_str(), t.flags), 0);
                        EXPECT_EQ(attachments(cg), 1u);

                        // Goes straight to bpf(2), so that p still believes it is attached. The
                        // zeroed record matters: the kernel refuses commands whose unused fields
                        // are set.
                        union bpf_attr attr = {};
                        attr.attach_type = BPF_CGROUP_INET_INGRESS;
                        OwnedFd dir{open(cg.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
                        attr.target_fd = dir.get();
                        // With BPF_F_ALLOW_MULTI a cgroup can hold several programs, so the one to
                        // detach has to be named along with the directory.
                        attr.attach_bpf_fd = p->kernel_fd;
                        ASSERT_EQ(syscall(__NR_bpf, BPF_PROG_DETACH, &attr, sizeof(attr)), 0);
                        ASSERT_EQ(attachments(cg), 0u);

                        // For flags 0 and BPF_F_ALLOW_MULTI the call returns 0 on what p
                        // remembers, and the count stays 0. For BPF_F_ALLOW_OVERRIDE it reaches
                        // the kernel again, and the count goes back to 1.
                        EXPECT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_INGRESS, cg.c_str(), t.flags), 0);
                        EXPECT_EQ(attachments(cg), t.after_external_detach);
                }
        });
}

TEST(BpfProgram, AttachRefused) {
        with_cgroup([](const std::string &cg) {
                std::string other = cg + "/other";
                ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
                OwnedBPFProgram p = new_allow_program();
                EXPECT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_INGRESS, cg.c_str(), 4), -EINVAL);
                // attached_path is what marks a program as attached, so neither a refused flag nor
                // a missing cgroup may leave it set: a later detach would act on an attachment
                // that was never made.
                EXPECT_EQ(p->attached_path, nullptr);
                EXPECT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_INGRESS, "/tmp/cg/missing", 0), -ENOENT);
                EXPECT_EQ(p->attached_path, nullptr);

                ASSERT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_INGRESS, cg.c_str(), BPF_F_ALLOW_MULTI),
                          0);
                // Each row differs from the existing attachment in just one of path, type and
                // flags, and each difference alone has to give -EBUSY: a program object records a
                // single attachment.
                struct {
                        const char *path;
                        int type;
                        uint32_t flags;
                } table[] = {
                        {other.c_str(), BPF_CGROUP_INET_INGRESS, BPF_F_ALLOW_MULTI},
                        {cg.c_str(), BPF_CGROUP_INET_EGRESS, BPF_F_ALLOW_MULTI},
                        {cg.c_str(), BPF_CGROUP_INET_INGRESS, 0},
                };
                for (auto &t : table) {
                        SCOPED_TRACE(std::string(t.path) + " " + std::to_string(t.type) + " " +
                                     std::to_string(t.flags));
                        EXPECT_EQ(bpf_program_cgroup_attach(p.get(), t.type, t.path, t.flags), -EBUSY);
                }
                // The same cgroup spelled differently is the same attachment.
                EXPECT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_INGRESS, (cg + "//").c_str(),
                                                    BPF_F_ALLOW_MULTI),
                          0);
                // The stored path stays without the extra slashes, and the repeated call added no
                // attachment.
                EXPECT_STREQ(p->attached_path, cg.c_str());
                EXPECT_EQ(attachments(cg), 1u);
                EXPECT_EQ(attachments(other), 0u);
        });
}

TEST(BpfProgram, Detach) {
        with_cgroup([](const std::string &cg) {
                OwnedBPFProgram p = new_allow_program();
                // -EUNATCH tells "nothing to detach" from a detach that worked, both before the
                // first attach and after a detach.
                EXPECT_EQ(bpf_program_cgroup_detach(p.get()), -EUNATCH);
                ASSERT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_EGRESS, cg.c_str(), 0), 0);
                ASSERT_EQ(attachments(cg), 1u);
                EXPECT_EQ(bpf_program_cgroup_detach(p.get()), 0);
                EXPECT_EQ(attachments(cg), 0u);
                EXPECT_EQ(p->attached_path, nullptr);
                EXPECT_EQ(bpf_program_cgroup_detach(p.get()), -EUNATCH);

                // A cgroup that is gone took its programs with it: the program counts as detached.
                std::string sub = cg + "/sub";
                ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
                ASSERT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_EGRESS, sub.c_str(), 0), 0);
                ASSERT_EQ(attachments(sub), 1u);
                // The cgroup can be removed although a program is attached: only processes and
                // child cgroups would keep it busy.
                ASSERT_EQ(rmdir(sub.c_str()), 0);
                EXPECT_EQ(bpf_program_cgroup_detach(p.get()), 0);
                EXPECT_EQ(p->attached_path, nullptr);

                // Freeing detaches.
                ASSERT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_EGRESS, cg.c_str(), 0), 0);
                ASSERT_EQ(attachments(cg), 1u);
                // The handle is emptied without an explicit detach; the kernel's list shows that
                // freeing did it.
                p.reset();
                EXPECT_EQ(attachments(cg), 0u);
        });
}

TEST(BpfProgram, Maps) {
        with_cgroup([](const std::string &) {
                // Kernel object names allow letters, digits, '_' and '.', so other characters turn
                // into '_'. A name of up to 15 characters is otherwise kept. A longer one becomes
                // its first 8 characters, '_' and 6 hex digits, 15 in all. The two
                // "I_web-frontend-" units share exactly 15 characters, so plain truncation would
                // make them one.
                struct {
                        const char *name;
                        const char *kernel_name;
                } table[] = {
                        {"a-b:c", "a_b_c"},
                        {"abcdefghijklmno", "abcdefghijklmno"},
                        // Longer names keep their start and end in a hash of the whole, so that two units
                        // alike in their first 15 characters get two names.
                        {"abcdefghijklmnopqrst", "abcdefgh_dd65ee"},
                        {"I_web-frontend-a.service", "I_web_fr_94bcd9"},
                        {"I_web-frontend-b.service", "I_web_fr_027018"},
                        {"ok.name_1", "ok.name_1"},
                };
                int i = 0;
                for (auto &t : table) {
                        SCOPED_TRACE(t.name);
                        OwnedFd fd{bpf_map_new(t.name, BPF_MAP_TYPE_ARRAY, sizeof(uint32_t), sizeof(uint64_t), 4, 0)};
                        // bpf_map_new() returns a descriptor or a negative errno, so the value
                        // held by the handle doubles as the error to print.
                        ASSERT_GE(fd.get(), 0) << strerror(-fd.get());
                        // Pins stay in place for the whole test, so each row needs a path of its
                        // own.
                        std::string pin = "/sys/fs/bpf/map" + std::to_string(i++);
                        ASSERT_EQ(bpf_program_pin(fd.get(), pin.c_str()), 0);
                        std::string shown = bpftool_show("map", pin);
                        EXPECT_NE(shown.find("\"name\":\"" + std::string(t.kernel_name) + "\""), std::string::npos)
                                << shown;
                }

                OwnedFd array{bpf_map_new("array", BPF_MAP_TYPE_ARRAY, sizeof(uint32_t), sizeof(uint64_t), 4, 0)};
                ASSERT_GE(array.get(), 0);
                // The array has 4 entries, with valid indexes 0 to 3.
                uint32_t key = 2;
                uint64_t value = 42, read = 0;
                ASSERT_EQ(bpf_map_update_element(array.get(), &key, &value), 0);
                ASSERT_EQ(bpf_map_lookup_element(array.get(), &key, &read), 0);
                EXPECT_EQ(read, 42u);
                // Writing the same key again has to replace the value; update is not limited to
                // new keys.
                value = 43;
                ASSERT_EQ(bpf_map_update_element(array.get(), &key, &value), 0);
                ASSERT_EQ(bpf_map_lookup_element(array.get(), &key, &read), 0);
                EXPECT_EQ(read, 43u);
                // The first index past the end. An array cannot grow, so the kernel answers
                // -E2BIG.
                key = 4;
                EXPECT_EQ(bpf_map_update_element(array.get(), &key, &value), -E2BIG);

                OwnedFd hash{bpf_map_new("hash", BPF_MAP_TYPE_HASH, sizeof(uint32_t), sizeof(uint64_t), 4, 0)};
                ASSERT_GE(hash.get(), 0);
                // The key is still 4. An array has all its elements from the start, whereas a hash
                // holds only what was put in, so the lookup finds nothing.
                EXPECT_EQ(bpf_map_lookup_element(hash.get(), &key, &read), -ENOENT);
                EXPECT_EQ(bpf_map_new("bad", BPF_MAP_TYPE_ARRAY, 0, 0, 0, 0), -EINVAL);
                // 2^32 + 1 entries cut down to the 32-bit field of the kernel's record would be 1,
                // and a tiny map would be created without complaint. The count has to be refused
                // before it is narrowed.
                EXPECT_EQ(bpf_map_new("wraps", BPF_MAP_TYPE_ARRAY, 4, 8, (size_t(1) << 32) + 1, 0), -EINVAL);
        });
}

// The record handed to bpf(2) has the size of the headers built against: reading past ours would read memory
// that is not the record's.
TEST(BpfProgram, RecordSize) {
        // A seccomp filter cannot be taken off again, so it is confined to a child process.
        vxtest::run_in_child([] {
                // The fault applies only if argument 2 of bpf(2), the size, equals sizeof(union
                // bpf_attr). A call passing any other size goes through to the kernel and comes
                // back with a different result, since bpf(2) does not return ENOTRECOVERABLE by
                // itself.
                ASSERT_EQ(vxtest::install_seccomp_faults(
                                  {{SYS_bpf, ENOTRECOVERABLE, 2, ~UINT64_C(0), sizeof(union bpf_attr)}}),
                          0);
                // No load succeeds here, so p never gets a kernel descriptor. That lets the later
                // calls on the same object reach bpf(2) too, where a loaded program would be
                // turned away with -EBUSY.
                OwnedBPFProgram p = new_allow_program();
                uint32_t id, key = 0;
                uint64_t value = 0;
                // Descriptor 0 and the paths need not be BPF objects: the fault comes before the
                // kernel looks at them.
                const std::function<int()> calls[] = {
                        [&] { return bpf_program_load_kernel(p.get(), nullptr, 0); },
                        [&] { return bpf_program_load_from_bpf_fs(p.get(), "/sys/fs/bpf/x"); },
                        [&] { return bpf_program_pin(0, "/sys/fs/bpf/x"); },
                        [&] { return bpf_program_get_id_by_fd(0, &id); },
                        [&] { return bpf_map_new("m", BPF_MAP_TYPE_ARRAY, 4, 8, 1, 0); },
                        [&] { return bpf_map_update_element(0, &key, &value); },
                        [&] { return bpf_map_lookup_element(0, &key, &value); },
                        [&] { return bpf_program_cgroup_attach(p.get(), 0, "/", 0); },
                };
                for (auto &call : calls)
                        EXPECT_EQ(call(), -ENOTRECOVERABLE);
        });
}

// Expects one line "key=value\n" and returns the value. The 2 stands for '=' and the newline:
// "bpf=5 egress /a\n" has 16 characters, and 16 - 3 - 2 leaves the 11 of "5 egress /a".
std::string serialized_value(const std::string &text, const std::string &key) {
        EXPECT_EQ(text.rfind(key + "=", 0), 0u) << text;
        EXPECT_FALSE(text.empty() || text.back() != '\n') << text;
        return text.substr(key.size() + 1, text.size() - key.size() - 2);
}

// Returns the text written for p; its descriptor goes into fds. A caller that passes ret judges
// the result itself, otherwise it has to be 0.
std::string serialize(FDSet *fds, BPFProgram *p, int *ret = nullptr) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        int r = bpf_program_serialize_attachment(f, fds, "bpf", p);
        // The stream sets buf and size for good only when flushed or closed, so this comes before
        // reading them. The buffer then belongs to the caller of open_memstream() and is freed
        // below.
        fclose(f);
        std::string s(buf, size);
        free(buf);
        if (ret)
                *ret = r;
        else
                EXPECT_EQ(r, 0);
        return s;
}

TEST(BpfProgram, SerializeNothing) {
        OwnedFDSet fds{fdset_new()};
        OwnedBPFProgram p = new_allow_program();
        // No program and a program that is not attached both count as success with nothing
        // written.
        EXPECT_EQ(serialize(fds.get(), nullptr), "");
        EXPECT_EQ(serialize(fds.get(), p.get()), "");
        EXPECT_TRUE(fdset_isempty(fds.get()));

        // An attach type without a name could not be read back.
        p->attached_path = strdup("/x");
        // AttachTypeNames shows that type 4 has no name. The path and an open descriptor are
        // filled in so that the type is the only ground for refusal.
        p->attached_type = 4;
        p->kernel_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int r;
        EXPECT_EQ(serialize(fds.get(), p.get(), &r), "");
        EXPECT_EQ(r, -EINVAL);
        EXPECT_TRUE(fdset_isempty(fds.get()));
        // A refused program keeps its attachment; success would have cleared attached_path and
        // passed the attachment on.
        EXPECT_STREQ(p->attached_path, "/x");
        // The path was made up, so it is taken away before p is freed, which would otherwise try
        // to detach from it.
        free(p->attached_path);
        p->attached_path = nullptr;
}

TEST(BpfProgram, DeserializeRefused) {
        OwnedFDSet fds{fdset_new()};
        // A number that is really in the set lets the rows using it get past the descriptor, so
        // they fail on the part they are about: the type, the path or its escape.
        int fd = fdset_put_dup(fds.get(), STDERR_FILENO);
        ASSERT_GE(fd, 0);
        std::string n = std::to_string(fd);
        // A negative number gives -EBADF. The last row names a well-formed number that the set
        // does not hold, as its only member is fd, and gives -ENOENT. The other rows are malformed
        // and give -EINVAL.
        struct {
                std::string value;
                int r;
        } table[] = {
                {"", -EINVAL},
                {"   ", -EINVAL},
                {"x ingress /a", -EINVAL},
                {"-1 ingress /a", -EBADF},
                {n, -EINVAL},
                {n + " bogus /a", -EINVAL},
                {n + " ingress", -EINVAL},
                {n + " ingress   ", -EINVAL},
                {n + " ingress /a\\q", -EINVAL},
                {std::to_string(fd + 1) + " ingress /a", -ENOENT},
        };
        OwnedBPFProgram old = new_allow_program();
        for (auto &t : table) {
                SCOPED_TRACE(t.value);
                // p starts at an existing program, so the check below shows that a failed call
                // neither replaces it nor sets it to null.
                BPFProgram *p = old.get();
                EXPECT_EQ(bpf_program_deserialize_attachment(t.value.c_str(), fds.get(), &p), t.r);
                EXPECT_EQ(p, old.get());
                Set *set = nullptr;
                // The set is created on demand, so a refused value must not leave an empty one
                // behind.
                EXPECT_EQ(bpf_program_deserialize_attachment_set(t.value.c_str(), fds.get(), &set), t.r);
                EXPECT_EQ(set, nullptr);
        }
        // Descriptors are taken out of the set on success only; after all these refusals it is
        // still there for its owner.
        EXPECT_TRUE(fdset_contains(fds.get(), fd));
}

TEST(BpfProgram, DeserializeSet) {
        OwnedFDSet fds{fdset_new()};
        int a = fdset_put_dup(fds.get(), STDERR_FILENO), b = fdset_put_dup(fds.get(), STDERR_FILENO);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // The first call creates the set and the second adds to it. The path is the rest of the
        // value, so its blank needs no escape, while the backslash and 't' in the second value are
        // turned into a tab.
        Set *set = nullptr;
        // Neither cgroup exists: freeing the set finds nothing to detach.
        ASSERT_EQ(bpf_program_deserialize_attachment_set((std::to_string(a) + " device /nonexistent/a").c_str(),
                                                         fds.get(), &set),
                  0);
        ASSERT_EQ(bpf_program_deserialize_attachment_set(
                          (std::to_string(b) + " sysctl /nonexistent/with blank\\ttab").c_str(), fds.get(), &set),
                  0);
        EXPECT_EQ(set_size(set), 2u);
        // Both descriptors have moved from the set into the programs, which now have to close
        // them.
        EXPECT_TRUE(fdset_isempty(fds.get()));
        bool found = false;
        // A set has no order, so the second program is recognized by its descriptor.
        for (void *v : set_items(set)) {
                auto *p = static_cast<BPFProgram *>(v);
                // Only descriptor, type and path travel in the text; the remaining fields keep
                // their empty values.
                EXPECT_EQ(p->prog_type, 0u);
                EXPECT_EQ(p->prog_name, nullptr);
                EXPECT_EQ(p->n_instructions, 0u);
                EXPECT_EQ(p->attached_flags, 0u);
                if (p->kernel_fd == b) {
                        found = true;
                        EXPECT_STREQ(p->attached_path, "/nonexistent/with blank\ttab");
                        EXPECT_EQ(p->attached_type, BPF_CGROUP_SYSCTL);
                }
        }
        EXPECT_TRUE(found);
        set_free(set);
        // Freeing the set freed its programs, and that closed their descriptors: fcntl() on a
        // closed number fails with -1.
        EXPECT_EQ(fcntl(a, F_GETFD), -1);
        EXPECT_EQ(fcntl(b, F_GETFD), -1);
}

// What the executed child needs: the serialized value, the path it should decode from it, and the
// numbers of its two pipe ends as "ready go".
constexpr char kItemEnv[] = "VX_TEST_BPF_ITEM";
constexpr char kPathEnv[] = "VX_TEST_BPF_PATH";
constexpr char kPipesEnv[] = "VX_TEST_BPF_PIPES";

// Serialized, the attachment outlives the program that made it: the next process, here an executed child,
// owns it, and only its freeing detaches it.
TEST(BpfProgram, AttachmentSurvivesExec) {
        with_cgroup([](const std::string &cg) {
                std::string path = cg + "/with blank\\and backslash";
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                OwnedBPFProgram p = new_allow_program();
                ASSERT_EQ(bpf_program_cgroup_attach(p.get(), BPF_CGROUP_INET_EGRESS, path.c_str(), 0), 0);

                OwnedFDSet fds{fdset_new()};
                // Serializing puts a duplicate of the program's descriptor into fds and its number
                // into the text.
                std::string text = serialize(fds.get(), p.get());
                std::string value = serialized_value(text, "bpf");
                ASSERT_EQ(fdset_size(fds.get()), 1u);
                // Taken out of the set so that the set no longer owns it. The text refers to it by
                // number, so it has to stay open under that number until the exec.
                int copy = fdset_steal_first(fds.get());
                // The blank is written as it is and the backslash doubled, which the reader
                // undoes.
                EXPECT_EQ(value, std::to_string(copy) + " egress " + cg + "/with blank\\\\and backslash");
                // The attachment now belongs to whoever reads the text: p forgets the path, so
                // freeing it will not detach, but it keeps its own descriptor.
                EXPECT_EQ(p->attached_path, nullptr);
                EXPECT_GE(p->kernel_fd, 0);
                // Clears close-on-exec; otherwise the number in the text would mean nothing after
                // the exec.
                ASSERT_EQ(fcntl(copy, F_SETFD, 0), 0);

                // The child reports on "ready" that it has taken over, and the parent answers on
                // "go" once it has freed its program. pipe() sets no close-on-exec flag, so the
                // ends survive the exec.
                int ready[2], go[2];
                ASSERT_EQ(pipe(ready), 0);
                ASSERT_EQ(pipe(go), 0);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        close(ready[0]);
                        close(go[1]);
                        setenv(kItemEnv, value.c_str(), 1);
                        setenv(kPathEnv, path.c_str(), 1);
                        setenv(kPipesEnv, (std::to_string(ready[1]) + " " + std::to_string(go[0])).c_str(), 1);
                        execl("/proc/self/exe", "test-bpf-program", "--gtest_filter=BpfProgramNextProcessProbe.*",
                              (char *) nullptr);
                        _exit(127);
                }
                close(copy);
                // With this end still open here, the read below would block forever if the child
                // died early. Closed, it returns 0 and the test fails with its message.
                close(ready[1]);
                close(go[0]);
                char c;
                ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child did not take the attachment";

                // Freeing the serialized program here leaves the attachment to the child.
                p.reset();
                EXPECT_EQ(attachments(path), 1u);
                // Sent only after the count above, so the child cannot detach while the parent is
                // still looking.
                ASSERT_EQ(write(go[1], "g", 1), 1);
                int status;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                // Waiting for the child first makes sure that its detach is complete.
                EXPECT_EQ(attachments(path), 0u);
                close(ready[0]);
                close(go[1]);
        });
}

// Only runs in the process executed above.
TEST(BpfProgramNextProcessProbe, TakesTheAttachment) {
        const char *item = getenv(kItemEnv);
        if (!item)
                GTEST_SKIP() << "run by BpfProgram.AttachmentSurvivesExec";
        int ready = -1, go = -1;
        ASSERT_EQ(sscanf(getenv(kPipesEnv), "%d %d", &ready, &go), 2);

        OwnedFDSet fds{fdset_new()};
        // Puts the inherited descriptor into the set, where deserializing looks it up. atoi()
        // stops at the blank, so it reads just the leading number of the value.
        ASSERT_GE(fdset_put(fds.get(), atoi(item)), 0);
        BPFProgram *p = nullptr;
        ASSERT_EQ(bpf_program_deserialize_attachment(item, fds.get(), &p), 0);
        OwnedBPFProgram owned{p};
        // The descriptor is used under the number in the text, without another duplicate.
        EXPECT_EQ(p->kernel_fd, atoi(item));
        EXPECT_STREQ(p->attached_path, getenv(kPathEnv));
        EXPECT_EQ(p->attached_type, BPF_CGROUP_INET_EGRESS);
        EXPECT_TRUE(fdset_isempty(fds.get()));

        // Only now may the parent free its program: this process owns the attachment.
        ASSERT_EQ(write(ready, "r", 1), 1);
        char c;
        // Blocks until the parent has freed its copy, so the count below shows that the attachment
        // no longer depends on it.
        ASSERT_EQ(read(go, &c, 1), 1);
        EXPECT_EQ(attachments(getenv(kPathEnv)), 1u);
        // An attachment to a cgroup does not end with the process that holds the descriptor, so
        // this release is what brings the parent's final count to 0.
        owned.reset();
}

} // namespace
