// Foreign BPF programs pinned by another tool and attached to a unit's cgroup, and the probe of whether cgroup
// BPF can be used at all.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/bpf.h>

#include <string>
#include <vector>

#include "bpf-cgroup.h"
#include "bpf-foreign.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "hashmap.h"
#include "initrd-util.h"
#include "loaded-library.h"
#include "log-capture.h"
#include "manager.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::Layout;

// A BPF file system of the test's own, with one program pinned from a tiny object built here.
struct PinnedProgram {
        // Declaration order matters: bpffs and pin are built from dir, and members are destroyed
        // only after the destructor body, so the file system is detached before dir goes.
        vxtest::TempDir dir{"bpf-foreign"};
        std::string bpffs = dir / "bpf";
        std::string pin = bpffs + "/pass";

        // Builds the object, mounts a BPF file system and pins the program in it, in that order,
        // since the pin path exists only once the mount is up.
        PinnedProgram() {
                // The program returns 1, which lets the packet through, so attaching it changes no
                // traffic. The section name tells the loader the program type, which fits both
                // ingress and egress.
                std::string src = dir.file("pass.bpf.c", "__attribute__((section(\"cgroup/skb\"), used))\n"
                                                         "int pass(void *skb) { return 1; }\n"
                                                         "char _license[] __attribute__((section(\"license\"), used)) "
                                                         "= \"GPL\";\n");
                vxtest::run_command("clang -target bpf -O2 -c " + src + " -o " + dir / "pass.o");
                if (mkdir(bpffs.c_str(), 0700) < 0 || mount("bpf", bpffs.c_str(), "bpf", 0, nullptr) < 0)
                        throw std::system_error(errno, std::generic_category(), "mount bpf");
                // The pin holds a reference to the program, so it stays loaded after bpftool exits
                // and the code under test can open it by path.
                vxtest::run_command("bpftool prog load " + dir / "pass.o" + " " + pin + " 2>&1");
        }
        // A lazy unmount succeeds even while something still has a file of the mount open; a plain
        // one would fail as busy.
        ~PinnedProgram() { (void) umount2(bpffs.c_str(), MNT_DETACH); }
};

// The ids of the programs attached to the cgroup directory with the attach type.
std::vector<uint32_t> attached(const std::string &cgroup, int type) {
        // EXPECT is used in here because a fatal ASSERT works only in functions returning void.
        int fd = open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << cgroup;
        // Room for 16 ids. prog_cnt goes in as this capacity and comes back as the number
        // attached, which then sets the length of the result.
        uint32_t ids[16] = {};
        // The zeroed query flags ask for the programs attached to this very cgroup, leaving out
        // those in effect through a parent.
        union bpf_attr a = {};
        a.query.target_fd = static_cast<uint32_t>(fd);
        a.query.attach_type = static_cast<uint32_t>(type);
        a.query.prog_ids = reinterpret_cast<uintptr_t>(ids);
        a.query.prog_cnt = 16;
        EXPECT_EQ(syscall(SYS_bpf, BPF_PROG_QUERY, &a, sizeof a), 0) << strerror(errno);
        close(fd);
        return std::vector<uint32_t>(ids, ids + a.query.prog_cnt);
}

// The manager is freed in the destructor body, thus while services, a member, still exists.
struct BpfForeignTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        ~BpfForeignTest() override { manager_free(m); }

        // Hands on the manager's address, so several units of one test share it. A failure comes
        // back as null, which callers must check before using the unit.
        Unit *make_unit(const char *name) {
                vxtest::ContextUnit *cu = vxtest::add_unit_in_own_cgroup(&m, name);
                if (!cu)
                        return nullptr;
                return &cu->meta;
        }
        // Needs a unit that has a runtime, because the runtime is dereferenced without a check.
        static size_t recorded(Unit *u) { return hashmap_size(unit_get_cgroup_runtime(u)->bpf_foreign_by_key); }
};

TEST_F(BpfForeignTest, OneEntryPerProgramAndAttachType) {
        vxtest::with_layout(Layout::Full, [&] {
                ASSERT_TRUE(cgroup_bpf_supported());
                PinnedProgram p;
                Unit *u = make_unit("foreign.service");
                ASSERT_NE(u, nullptr);
                CGroupContext *c = unit_get_cgroup_context(u);
                // The same pair is added twice and accepted both times: duplicates are found at
                // install, not while the list is built.
                ASSERT_EQ(cgroup_context_add_bpf_foreign_program(c, BPF_CGROUP_INET_EGRESS, p.pin.c_str()), 0);
                ASSERT_EQ(cgroup_context_add_bpf_foreign_program(c, BPF_CGROUP_INET_EGRESS, p.pin.c_str()), 0);
                int r = 0;
                // The result leaves through r because the lambda's own output is the captured log.
                std::string log = vxtest::capture_log([&] { r = bpf_foreign_install(u); });
                EXPECT_EQ(r, 0);
                EXPECT_LOGGED(log, "bpf-foreign: Foreign BPF program already exists, ignoring");
                EXPECT_EQ(recorded(u), 1u);
                std::string cg = "/sys/fs/cgroup/foreign.service";
                EXPECT_EQ(attached(cg, BPF_CGROUP_INET_EGRESS).size(), 1u);
                EXPECT_EQ(attached(cg, BPF_CGROUP_INET_INGRESS).size(), 0u);

                // The same program for another attach type is a second entry, attached there as well; a second
                // install attaches nothing twice.
                ASSERT_EQ(cgroup_context_add_bpf_foreign_program(c, BPF_CGROUP_INET_INGRESS, p.pin.c_str()), 0);
                EXPECT_EQ(bpf_foreign_install(u), 0);
                // Three entries are listed by now, egress twice and ingress once, but they make
                // two distinct keys, so the count stays at 2 however often install runs.
                EXPECT_EQ(bpf_foreign_install(u), 0);
                EXPECT_EQ(recorded(u), 2u);
                EXPECT_EQ(attached(cg, BPF_CGROUP_INET_EGRESS).size(), 1u);
                EXPECT_EQ(attached(cg, BPF_CGROUP_INET_INGRESS).size(), 1u);
                // Equal ids show that both attachments use one kernel program reached through the
                // same pin, not two loaded copies.
                EXPECT_EQ(attached(cg, BPF_CGROUP_INET_INGRESS), attached(cg, BPF_CGROUP_INET_EGRESS));

                // Freeing the runtime with the unit detaches what it attached.
                unit_free(u);
                // These queries open the cgroup directory again, so it has to outlive the unit;
                // only the attachments may be gone.
                EXPECT_EQ(attached(cg, BPF_CGROUP_INET_EGRESS).size(), 0u);
                EXPECT_EQ(attached(cg, BPF_CGROUP_INET_INGRESS).size(), 0u);
        });
}

TEST_F(BpfForeignTest, BadEntriesSpareTheOthers) {
        vxtest::with_layout(Layout::Full, [&] {
                ASSERT_TRUE(cgroup_bpf_supported());
                PinnedProgram p;
                Unit *u = make_unit("mixed.service");
                ASSERT_NE(u, nullptr);
                CGroupContext *c = unit_get_cgroup_context(u);
                // This file exists but lies beside the BPF mount, so it tests the file system
                // check and not the lookup of the path.
                std::string outside = p.dir.file("not-a-pin", "");
                std::string missing = p.bpffs + "/missing";
                // Entries are listed newest first: the good one comes after both bad ones.
                ASSERT_EQ(cgroup_context_add_bpf_foreign_program(c, BPF_CGROUP_INET_EGRESS, p.pin.c_str()), 0);
                ASSERT_EQ(cgroup_context_add_bpf_foreign_program(c, BPF_CGROUP_INET_EGRESS, missing.c_str()), 0);
                ASSERT_EQ(cgroup_context_add_bpf_foreign_program(c, BPF_CGROUP_INET_EGRESS, outside.c_str()), 0);
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = bpf_foreign_install(u); });
                // The error of the first entry handled, the file outside the mount, outlives the
                // skipped missing one and the good one: install goes through the whole list and
                // still reports the failure.
                EXPECT_EQ(r, -EINVAL);
                EXPECT_LOGGED(log, "bpf-foreign: Path in BPF filesystem is expected.");
                EXPECT_LOGGED(log, "bpf-foreign: foreign program " + missing + " does not exist, skipping.");
                EXPECT_EQ(recorded(u), 1u);
                EXPECT_EQ(attached("/sys/fs/cgroup/mixed.service", BPF_CGROUP_INET_EGRESS).size(), 1u);

                // Without a runtime there is nothing to attach to.
                vxtest::ContextUnit *bare = vxtest::make_context_unit(m, "bare.service");
                ASSERT_NE(bare, nullptr);
                EXPECT_EQ(bpf_foreign_install(&bare->meta), 0);
        });
}

TEST(CGroupBpfSupported, NeedsFullCgroup2) {
        // Each layout runs in a process of its own, so each probes afresh.
        for (Layout l : {Layout::Hybrid, Layout::Legacy}) {
                vxtest::with_layout(l, [&] {
                        // Starts as true, so the expectation below cannot pass unless the probe
                        // really wrote false.
                        bool first = true;
                        std::string log = vxtest::capture_log([&] { first = cgroup_bpf_supported(); });
                        EXPECT_FALSE(first) << vxtest::layout_name(l);
                        EXPECT_LOGGED(log, "Not running with unified cgroup hierarchy, disabling cgroup BPF features.");
                        // The second call in the same process must give the same answer without
                        // repeating the message, so a manager that asks for each unit does not
                        // flood its log.
                        log = vxtest::capture_log([&] { first = cgroup_bpf_supported(); });
                        EXPECT_FALSE(first);
                        EXPECT_EQ(log.find("unified cgroup hierarchy"), std::string::npos) << log;
                });
        }
}

// The file the library's name resolves to, learnt by a child, so that this process never loads it.
std::string installed_path(const char *soname) {
        // The pipe carries the path from child to parent. An empty result stands for failure, for
        // instance when the library cannot be loaded.
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return "";
        pid_t pid = fork();
        if (pid == 0) {
                struct link_map *lm = nullptr;
                void *dl = dlopen(soname, RTLD_NOW);
                if (!dl || dlinfo(dl, RTLD_DI_LINKMAP, &lm) < 0)
                        vxtest::exit_child(1);
                // Symbolic links are resolved because the caller covers the file itself, whichever
                // name the loader reaches it by.
                std::string real = vxtest::real_path(lm->l_name);
                vxtest::exit_child(write(p[1], real.data(), real.size()) == static_cast<ssize_t>(real.size()) ? 0 : 1);
        }
        // The parent must drop its own write end, or the read loop would never see the end of the
        // stream.
        close(p[1]);
        std::string path;
        char buf[512];
        // Reads until the child has closed its end, so a path longer than the buffer is put
        // together from several pieces.
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
                path.append(buf, static_cast<size_t>(n));
        close(p[0]);
        (void) waitpid(pid, nullptr, 0);
        return path;
}

// With libbpf hidden, full cgroup2 is not enough; in the initrd that is only worth a debug line.
TEST(CGroupBpfSupported, NeedsLibbpf) {
        std::string lib = installed_path("libbpf.so.1");
        if (lib.empty())
                VX_SKIP_MISSING_PEER() << "libbpf.so.1 not installed";
        // The two initrd rows belong together: hidden at info level but shown at debug level means
        // that the message is lowered there, not dropped.
        const struct {
                bool initrd;
                int max_level;
                bool logged;
        } cases[] = {
                {false, LOG_INFO, true},
                {true, LOG_INFO, false},
                {true, LOG_DEBUG, true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.initrd ? "in" : "outside") + " the initrd, max level " +
                             std::to_string(c.max_level));
                vxtest::with_layout(Layout::Full, [&] {
                        // RTLD_NOLOAD gives a handle only if the library is in the process
                        // already. In that case hiding its file would change nothing and the test
                        // would prove nothing.
                        ASSERT_EQ(dlopen("libbpf.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr) << "libbpf loaded already";
                        // Has to live until the end of the lambda, so that the library's file is
                        // still covered when the probe tries to open it.
                        vxtest::FakeFile hidden(lib, "");
                        (void) in_initrd_force(c.initrd);
                        bool supported = true;
                        std::string log = vxtest::capture_log([&] {
                                log_set_max_level(c.max_level);
                                supported = cgroup_bpf_supported();
                        });
                        EXPECT_FALSE(supported);
                        // Comparing the presence of the message with the flag checks both ways: it
                        // must appear where expected and be absent elsewhere.
                        EXPECT_EQ(log.find("Failed to open libbpf, cgroup BPF features disabled: ") !=
                                          std::string::npos,
                                  c.logged)
                                << log;
                });
        }
}

} // namespace
