// Device access control of units: the programs built from DevicePolicy= and DeviceAllow=, attached to
// scratch cgroups on the real kernel and enforced on open(2), and the legacy controller's lines.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "bpf-cgroup.h"
#include "bpf-devices.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "fd-util.h"
#include "fdset.h"
#include "log-capture.h"
#include "manager.h"
#include "missing-peer.h"
#include "serialize.h"
#include "string-util.h"

namespace {

using vxtest::bpftool;
using vxtest::errnos_in_cgroup;
using vxtest::Layout;
using vxtest::skip_without_bpf;
using vxtest::with_layout;

// The tests run no unit processes, the children in the cgroups being forked by the test helpers,
// so the manager can do without the executor.
constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// One instruction as the kernel reads it; kToPass stands for a jump to the pass instruction.
struct Insn {
        uint8_t code, dst, src;
        int16_t off;
        int32_t imm;
        // The comparison covers all five fields, so two whole programs can be compared as vectors,
        // including their jump offsets.
        bool operator==(const Insn &o) const = default;
};
// The value fits in 16 bits and is far outside the offsets of these short programs, so it cannot
// be mistaken for a real jump. finish() replaces it once the position of the pass instruction is
// known.
constexpr int16_t kToPass = -32000;

// Prints one instruction per line with its index, so that a failed comparison can be read and
// jumps can be counted by hand.
std::string describe(const std::vector<Insn> &p) {
        std::string s;
        char buf[64];
        for (size_t i = 0; i < p.size(); i++) {
                snprintf(buf, sizeof buf, "%3zu: %02x %u %u %d %d\n", i, p[i].code, p[i].dst, p[i].src, p[i].off,
                         p[i].imm);
                s += buf;
        }
        return s;
}

// A null program gives an empty vector, so a missing program shows up as a failed comparison and
// not as a crash.
std::vector<Insn> instructions(const BPFProgram *p) {
        std::vector<Insn> v;
        for (size_t i = 0; p && i < p->n_instructions; i++) {
                const struct bpf_insn &x = p->instructions[i];
                // The register numbers are bit-fields in the kernel's structure, so the values are
                // copied into plain fields that can be compared and printed.
                v.push_back({x.code, x.dst_reg, x.src_reg, x.off, x.imm});
        }
        return v;
}

// The expected program, written out in raw encodings.
struct Expected {
        std::vector<Insn> v;
        // Splits the first context word into its low 16 bits in r2 and its high 16 bits in r3, and
        // loads the next two words into r4 and r5. The items compare these as type, access, major
        // and minor. A first word of 0x00020001 gives type 1, a block device, and access 2, a
        // read. The items change only r1, so the four values hold for the whole program.
        Expected &prologue() {
                v.insert(v.end(), {{0x61, 2, 1, 0, 0},
                                   {0x54, 2, 0, 0, 0xFFFF},
                                   {0x61, 3, 1, 0, 0},
                                   {0x74, 3, 0, 0, 16},
                                   {0x61, 4, 1, 4, 0},
                                   {0x61, 5, 1, 8, 0}});
                return *this;
        }
        // type 'b' or 'c'; major or minor -1 for any
        Expected &item(char type, int major, int minor, int perm) {
                // Counts the comparisons that follow: the type, plus major and minor where given.
                // The jump offsets are derived from it, since a failed comparison must skip the
                // rest of the item together with its final jump.
                int16_t tests = int16_t(1 + (major >= 0) + (minor >= 0));
                // An access outside the granted bits skips the item. With perm 2, a request for
                // read and write is 6, 6 & 2 is 2, and 2 differs from 6, so it does not match.
                // With perm 7 no request can fall outside, so the three instructions are left out.
                if (perm != 7)
                        v.insert(v.end(),
                                 {{0xbc, 1, 3, 0, 0}, {0x54, 1, 0, 0, perm}, {0x5d, 1, 3, int16_t(tests + 1), 0}});
                // For block 8:0 with perm 2 the count is 3. The access test at index 2 jumps by 4,
                // the type test at 3 by 3, major at 4 by 2 and minor at 5 by 1: all reach index 7,
                // the first instruction of the next item.
                v.push_back({0x55, 2, 0, tests, type == 'c' ? 2 : 1});
                if (major >= 0)
                        v.push_back({0x55, 4, 0, int16_t(tests - 1), major});
                if (minor >= 0)
                        v.push_back({0x55, 5, 0, 1, minor});
                // Reached only when no comparison jumped away. The distance to the pass
                // instruction depends on the items still to come, so the mark is put here for now.
                v.push_back({0x05, 0, 0, kToPass, 0});
                return *this;
        }
        // The numbers are taken from the node on the running machine, in the same form as the item
        // written by hand, so the expectation does not fix them.
        Expected &node(const char *path, int perm) {
                struct stat st;
                EXPECT_EQ(stat(path, &st), 0) << path;
                return item(S_ISCHR(st.st_mode) ? 'c' : 'b', int(major(st.st_rdev)), int(minor(st.st_rdev)), perm);
        }
        // The order matters, because the result is compared instruction by instruction: the nodes,
        // then 0:0 for both types, then the pts majors. The pts items accept any minor and allow
        // 6, read and write, but not creating nodes.
        Expected &static_list(const std::vector<int> &pts) {
                for (const char *n :
                     {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty", "/dev/ptmx"})
                        node(n, 7);
                item('c', 0, 0, 7).item('b', 0, 0, 7);
                for (int m : pts)
                        item('c', m, -1, 6);
                return *this;
        }
        // The normal ending is r0 = 0, a jump over the next instruction, r0 = 1 and exit, so a
        // request that matched no item is denied. With deny_all only r0 = 0 and exit remain.
        std::vector<Insn> finish(bool deny_all = false) {
                if (!deny_all)
                        v.insert(v.end(), {{0xb7, 0, 0, 0, 0}, {0x05, 0, 0, 1, 0}});
                v.insert(v.end(), {{0xb7, 0, 0, 0, deny_all ? 0 : 1}, {0x95, 0, 0, 0, 0}});
                // Offsets count from the instruction after the jump. The prologue of 6 and an item
                // of 7 put the item's last jump at index 12. The ending makes 17 instructions, so
                // the pass instruction is at 15 and the offset is 15 - 12 - 1 = 2.
                int pass = int(v.size()) - 2;
                for (int i = 0; i < int(v.size()); i++)
                        if (v[i].off == kToPass)
                                v[i].off = int16_t(pass - i - 1);
                return v;
        }
};

// /proc/devices as the tests see it: two "pts" drivers, and no block driver with major 8.
constexpr const char kProcDevices[] = "Character devices:\n  1 mem\n  5 /dev/tty\n136 pts\n137 pts\n204 ttyAMA\n\n"
                                      "Block devices:\n  7 loop\n259 blkext\n";

struct BpfDevicesTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;

        // The destructor's body runs before the members are destroyed, so the units are gone with
        // their manager while the unit type is still there.
        ~BpfDevicesTest() override { manager_free(m); }

        // A unit with a cgroup directory of its own in the sandbox.
        Unit *make_unit(const char *name, bool mkdir_cgroup = true) {
                // The manager is made with the first unit and not in the constructor, so it comes
                // up inside the sandbox, after the cgroup layout has been mounted.
                if (!m) {
                        EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kMinimal, &m), 0);
                }
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name);
                if (!u)
                        return nullptr;
                std::string path = std::string("/") + name;
                // The path is set by hand since nothing here realizes the unit. The return value 1
                // says that it was changed.
                EXPECT_EQ(unit_set_cgroup_path(&u->meta, path.c_str()), 1);
                // The legacy test passes false, because its directory lies below the devices
                // controller and it makes that itself.
                if (mkdir_cgroup) {
                        EXPECT_EQ(mkdir(("/sys/fs/cgroup" + path).c_str(), 0755), 0) << strerror(errno);
                }
                return &u->meta;
        }
};

// Every jump to the pass instruction of a finished program lands on r0 = 1; the deny path's jump lands on exit.
void expect_pass_jumps_land(const std::vector<Insn> &p) {
        for (size_t i = 0; i < p.size(); i++) {
                // Only the unconditional jumps are of interest. The conditional ones inside an
                // item are covered by the comparison with the expected program.
                if (p[i].code != 0x05)
                        continue;
                // The offset is relative to the next instruction, hence the 1. The range is
                // checked before the target is read.
                size_t target = i + p[i].off + 1;
                ASSERT_LT(target, p.size()) << i;
                // The last instruction is exit. A jump that goes straight there skips r0 = 1, so
                // the instruction before the jump must already have set r0 to 0. A program that
                // denies everything has no jumps and passes without a check.
                if (target == p.size() - 1)
                        EXPECT_EQ(p[i - 1], (Insn{0xb7, 0, 0, 0, 0})) << "deny path at " << i;
                else
                        EXPECT_EQ(p[target], (Insn{0xb7, 0, 0, 0, 1})) << "jump at " << i;
        }
}

TEST_F(BpfDevicesTest, ProgramsFromSettings) {
        skip_without_bpf();
        with_layout(Layout::Full, [&] {
                // Passing true drops the cached answer, which may come from before this layout was
                // mounted, and makes the code look again.
                ASSERT_GT(cg_unified_cached(true), 0);
                // The fake file must be in place before the first program is built, since driver
                // names such as pts are looked up there. It makes the majors the same on any
                // machine.
                vxtest::FakeFile devices("/proc/devices", kProcDevices);
                struct Row {
                        const char *name;
                        CGroupDevicePolicy policy;
                        std::vector<std::pair<const char *, const char *>> allow;
                        // Built while the table is set up, so the device nodes used in it are
                        // looked at before the first row runs.
                        std::vector<Insn> program;
                        std::vector<const char *> logged;
                };
                // With an empty list strict gives two instructions and no prologue. missing-node
                // keeps the prologue in front of the same ending, because its list did have an
                // entry, which then matched nothing. char-pts becomes two items, as both 136 and
                // 137 carry that name. /dev/block/8:0 needs no such disk: the numbers come from
                // the path.
                const Row rows[] = {
                        {"strict-nothing",
                         CGROUP_DEVICE_POLICY_STRICT,
                         {},
                         Expected().finish(true),
                         {"No devices matched by device filter."}},
                        {"closed-nothing",
                         CGROUP_DEVICE_POLICY_CLOSED,
                         {},
                         Expected().prologue().static_list({136, 137}).finish(),
                         {}},
                        {"auto-entries",
                         CGROUP_DEVICE_POLICY_AUTO,
                         {{"/dev/block/8:0", "r"}},
                         Expected().prologue().static_list({136, 137}).item('b', 8, 0, 2).finish(),
                         {}},
                        {"block-read",
                         CGROUP_DEVICE_POLICY_STRICT,
                         {{"/dev/block/8:0", "r"}},
                         Expected().prologue().item('b', 8, 0, 2).finish(),
                         {}},
                        {"block-all-access",
                         CGROUP_DEVICE_POLICY_STRICT,
                         {{"/dev/block/8:0", "rwm"}},
                         Expected().prologue().item('b', 8, 0, 7).finish(),
                         {}},
                        {"char-pts",
                         CGROUP_DEVICE_POLICY_STRICT,
                         {{"char-pts", "rw"}},
                         Expected().prologue().item('c', 136, -1, 6).item('c', 137, -1, 6).finish(),
                         {}},
                        {"block-star",
                         CGROUP_DEVICE_POLICY_STRICT,
                         {{"block-*", "rw"}},
                         Expected().prologue().item('b', -1, -1, 6).finish(),
                         {}},
                        // No block driver of major 8 in /proc/devices: the number is taken as it is.
                        {"block-8",
                         CGROUP_DEVICE_POLICY_STRICT,
                         {{"block-8", "r"}},
                         Expected().prologue().item('b', 8, -1, 2).finish(),
                         {}},
                        {"no-such-driver",
                         CGROUP_DEVICE_POLICY_STRICT,
                         {{"char-nosuchdriver", "rw"}, {"/dev/null", "rw"}},
                         Expected().prologue().node("/dev/null", 6).finish(),
                         {"Device allow list pattern \"nosuchdriver\" did not match anything."}},
                        {"missing-node",
                         CGROUP_DEVICE_POLICY_STRICT,
                         {{"/dev/does-not-exist", "rw"}},
                         Expected().prologue().finish(true),
                         {"Device '/dev/does-not-exist' does not exist, skipping.",
                          "No devices matched by device filter."}},
                        {"other-path",
                         CGROUP_DEVICE_POLICY_STRICT,
                         {{"tmpfs", "rw"}, {"/dev/null", "m"}},
                         Expected().prologue().node("/dev/null", 1).finish(),
                         {"Ignoring device 'tmpfs' while writing cgroup attribute."}},
                };
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.name);
                        // A unit and a cgroup for each row: the program of an earlier row can
                        // neither be replaced nor show up in the listing of this one.
                        std::string name = std::string(row.name) + ".service";
                        Unit *u = make_unit(name.c_str());
                        ASSERT_NE(u, nullptr);
                        CGroupContext *c = unit_get_cgroup_context(u);
                        c->device_policy = row.policy;
                        // New entries go to the head: add them in reverse to keep the row's order.
                        for (auto it = row.allow.rbegin(); it != row.allow.rend(); ++it)
                                ASSERT_GE(cgroup_context_add_device_allow(
                                                  c, it->first, cgroup_device_permissions_from_string(it->second)),
                                          0);
                        // Entries that are skipped and lists that match nothing are only logged.
                        // The call still returns 0 and installs a program, which in those cases is
                        // the stricter one.
                        std::string log = vxtest::capture_log([&] { EXPECT_EQ(cgroup_apply_devices(u), 0); });
                        for (const char *text : row.logged)
                                EXPECT_LOGGED(log, text);
                        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
                        // Even the row that allows nothing must have a program, since without one
                        // the kernel would deny nothing.
                        ASSERT_NE(crt->bpf_device_control_installed, nullptr);
                        std::vector<Insn> got = instructions(crt->bpf_device_control_installed);
                        EXPECT_EQ(got, row.program) << describe(got) << "expected\n" << describe(row.program);
                        // This second check does not rest on the expected program: it would also
                        // catch a wrong jump that the table and the code had in common.
                        expect_pass_jumps_land(got);
                        // The kernel took it: attached to the unit's cgroup under the program's name.
                        std::string shown = bpftool("cgroup show /sys/fs/cgroup/" + name);
                        EXPECT_NE(shown.find("vx_devices"), std::string::npos) << shown;
                        // The flag lets several programs be attached to one cgroup, which
                        // replacing a program without a gap depends on.
                        EXPECT_NE(shown.find("multi"), std::string::npos) << shown;
                }
        });
}

// Enforcement on open(2) from a process in the cgroup, a second realization replacing the program, and policy
// auto without entries taking it away.
TEST_F(BpfDevicesTest, OpenInTheCgroup) {
        skip_without_bpf();
        with_layout(Layout::Full, [&] {
                ASSERT_GT(cg_unified_cached(true), 0);
                Unit *u = make_unit("a.service");
                ASSERT_NE(u, nullptr);
                CGroupContext *c = unit_get_cgroup_context(u);
                // Under strict the standard nodes are not added, so /dev/zero, which closed would
                // allow, must be refused below.
                c->device_policy = CGROUP_DEVICE_POLICY_STRICT;
                ASSERT_GE(cgroup_context_add_device_allow(
                                  c, "/dev/null", CGroupDevicePermissions(CGROUP_DEVICE_READ | CGROUP_DEVICE_WRITE)),
                          0);

                // The errno of opening each node read-write from a child in the cgroup (0 for success).
                auto open_in_cgroup = [](const std::vector<const char *> &nodes) {
                        return errnos_in_cgroup("/sys/fs/cgroup/a.service/cgroup.procs", nodes, [](const char *n) {
                                // Opening read-write asks for both accesses at once, so the entry
                                // has to grant both for the open to succeed.
                                int fd = open(n, O_RDWR | O_CLOEXEC);
                                // The errno is saved before the descriptor is closed, as close
                                // could overwrite it.
                                int e = fd < 0 ? errno : 0;
                                if (fd >= 0)
                                        close(fd);
                                return e;
                        });
                };

                ASSERT_EQ(cgroup_apply_devices(u), 0);
                // The program answers with yes or no only, and the kernel turns its no into EPERM.
                EXPECT_EQ(open_in_cgroup({"/dev/null", "/dev/zero"}), (std::vector<int>{0, EPERM}));

                // Realizing again attaches the new program before the old one goes: still one, still enforced.
                BPFProgram *first = unit_get_cgroup_runtime(u)->bpf_device_control_installed;
                ASSERT_EQ(cgroup_apply_devices(u), 0);
                // The old program still exists while the new one is made, so the new one cannot
                // get the same address and comparing pointers is enough. The old pointer is only
                // compared and not read, since its program is gone by now.
                EXPECT_NE(unit_get_cgroup_runtime(u)->bpf_device_control_installed, first);
                std::string shown = bpftool("-j cgroup show /sys/fs/cgroup/a.service");
                // The first and the last place of the name are the same when it occurs once. If
                // the old program had stayed attached next to the new one, they would differ.
                EXPECT_EQ(shown.find("vx_devices"), shown.rfind("vx_devices")) << shown;
                // The nodes are asked in the opposite order this time, so the answers must follow
                // the node and not its place in the list.
                EXPECT_EQ(open_in_cgroup({"/dev/zero", "/dev/null"}), (std::vector<int>{EPERM, 0}));

                // Auto without entries: nothing attached, everything open again.
                c->device_policy = CGROUP_DEVICE_POLICY_AUTO;
                // The list holds a single entry, so freeing its head empties it. Auto with an
                // entry left would still build a program.
                cgroup_context_free_device_allow(c, c->device_allow);
                ASSERT_EQ(cgroup_apply_devices(u), 0);
                EXPECT_EQ(unit_get_cgroup_runtime(u)->bpf_device_control_installed, nullptr);
                EXPECT_EQ(bpftool("cgroup show /sys/fs/cgroup/a.service").find("vx_devices"), std::string::npos);
                // /dev/zero was refused twice above, so its opening now shows that the kernel no
                // longer enforces anything, beyond the pointer being null.
                EXPECT_EQ(open_in_cgroup({"/dev/zero"}), (std::vector<int>{0}));
        });
}

// Across a reload the attachment is handed over: freeing the old runtime leaves the program attached, and the
// unit that reads it back owns (and detaches) it.
TEST_F(BpfDevicesTest, AttachmentSurvivesSerialization) {
        skip_without_bpf();
        with_layout(Layout::Full, [&] {
                ASSERT_GT(cg_unified_cached(true), 0);
                Unit *u = make_unit("a.service");
                ASSERT_NE(u, nullptr);
                // Closed needs no entries and still gives a program, which is all that this test
                // has to hand over.
                unit_get_cgroup_context(u)->device_policy = CGROUP_DEVICE_POLICY_CLOSED;
                ASSERT_EQ(cgroup_apply_devices(u), 0);

                OwnedFDSet fds{fdset_new()};
                // The state must be written before the unit is freed: it is this step that lets
                // the attachment outlive the runtime. The descriptors go into the set, which has
                // to stay open until the state is read back.
                OwnedFile f = vxtest::serialized_cgroup_runtime(u, fds.get());
                ASSERT_TRUE(f);
                unit_free(u); // its runtime goes, the program stays attached
                std::string shown = bpftool("cgroup show /sys/fs/cgroup/a.service");
                EXPECT_NE(shown.find("vx_devices"), std::string::npos) << shown;

                // A unit of another name with its own cgroup takes over, so the a.service path
                // found in it later can only come from the serialized text.
                Unit *v = make_unit("b.service");
                ASSERT_NE(v, nullptr);
                // Without this flag the test would pass over a missing line in silence, because
                // the checks in the loop would simply not run.
                bool adopted = false;
                for (auto &[k, value] : vxtest::state_lines(f.get()))
                        if (k == "bpf-device-control-installed") {
                                // Only the end of the value, the attach type and the path, is
                                // pinned. The return value 1 of the next call says that the key
                                // was recognised.
                                EXPECT_TRUE(endswith(value.c_str(), " device /sys/fs/cgroup/a.service")) << value;
                                EXPECT_EQ(cgroup_runtime_deserialize_one(v, k.c_str(), value.c_str(), fds.get()), 1);
                                adopted = true;
                        }
                ASSERT_TRUE(adopted);
                BPFProgram *p = unit_get_cgroup_runtime(v)->bpf_device_control_installed;
                ASSERT_NE(p, nullptr);
                // The program keeps the path it was attached to and does not take that of its new
                // unit. The detach below needs it to reach the right cgroup.
                EXPECT_STREQ(p->attached_path, "/sys/fs/cgroup/a.service");
                // No serialization comes before this free, so the program is detached from
                // a.service, although the unit that goes is b.service.
                unit_free(v);
                EXPECT_EQ(bpftool("cgroup show /sys/fs/cgroup/a.service").find("vx_devices"), std::string::npos);
        });
}

// The legacy devices controller gets lines, one write each; paths of the /dev/block form are not looked up.
TEST_F(BpfDevicesTest, LegacyLines) {
        with_layout(Layout::Legacy, [&] {
                // 0 is the answer for a hierarchy that is not unified and sends the code to the
                // controller's files. No BPF is needed, so this test does not skip without it.
                ASSERT_EQ(cg_unified_cached(true), 0);
                ASSERT_EQ(mkdir("/sys/fs/cgroup/devices", 0755), 0);
                ASSERT_EQ(mkdir("/sys/fs/cgroup/devices/a.service", 0755), 0);
                // FIFOs keep each write apart, as the kernel's files do.
                OwnedFd allow, deny;
                for (auto [file, fd] : {std::pair{"devices.allow", &allow}, std::pair{"devices.deny", &deny}}) {
                        std::string p = std::string("/sys/fs/cgroup/devices/a.service/") + file;
                        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
                        // Opening for reading and writing does not wait for a peer and keeps a
                        // reader on the FIFO, so the code under test can open it for writing.
                        // Non-blocking lets a read of an empty FIFO return at once.
                        fd->reset(open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
                        ASSERT_TRUE(*fd);
                }
                // One read takes what has been written so far and empties the FIFO, so the next
                // call sees only newer lines. When there was nothing to read, n is not positive
                // and the list stays empty.
                auto drain = [](const OwnedFd &fd) {
                        std::vector<std::string> lines;
                        char buf[4096];
                        ssize_t n = read(fd.get(), buf, sizeof buf);
                        std::string s = n > 0 ? std::string(buf, size_t(n)) : "";
                        // Splits at newlines and drops empty pieces; a last line without a newline
                        // counts too. In "c 1:3 rwm\nb 8:0 r\n" the first newline is at 9, so the
                        // next line starts at 10; the second is at 17, and at becomes 18, the
                        // size, which ends the loop.
                        for (size_t at = 0; at < s.size();) {
                                size_t nl = s.find('\n', at);
                                if (nl == std::string::npos)
                                        nl = s.size();
                                if (nl > at)
                                        lines.push_back(s.substr(at, nl - at));
                                at = nl + 1;
                        }
                        return lines;
                };

                Unit *u = make_unit("a.service", false);
                ASSERT_NE(u, nullptr);
                CGroupContext *c = unit_get_cgroup_context(u);
                c->device_policy = CGROUP_DEVICE_POLICY_STRICT;
                ASSERT_GE(cgroup_context_add_device_allow(c, "/dev/block/8:0", CGROUP_DEVICE_READ), 0);
                // New entries go to the head of the list, so /dev/null, added last, is written
                // first. That is why its line comes before 8:0 in the expected output.
                ASSERT_GE(cgroup_context_add_device_allow(c, "/dev/null", _CGROUP_DEVICE_PERMISSIONS_ALL), 0);
                EXPECT_EQ(cgroup_apply_devices(u), 0);
                // The single a in devices.deny takes everything away, and the lines in
                // devices.allow then give back the listed devices.
                EXPECT_EQ(drain(deny), (std::vector<std::string>{"a"}));
                EXPECT_EQ(drain(allow), (std::vector<std::string>{"c 1:3 rwm", "b 8:0 r"}));
                EXPECT_EQ(unit_get_cgroup_runtime(u)->bpf_device_control_installed, nullptr);

                // Nothing asked: everything allowed.
                c->device_policy = CGROUP_DEVICE_POLICY_AUTO;
                // Freeing an entry takes it off the list, so the loop goes on from the new head
                // until none is left. There are two entries here.
                while (c->device_allow)
                        cgroup_context_free_device_allow(c, c->device_allow);
                EXPECT_EQ(cgroup_apply_devices(u), 0);
                // Nothing may be written to the deny file in this case. The drain above emptied
                // it, so an old line cannot be taken for a new one.
                EXPECT_EQ(drain(deny), std::vector<std::string>{});
                EXPECT_EQ(drain(allow), (std::vector<std::string>{"a"}));
        });
}

// The probe: 1 on cgroup2 as root; 0 for an unprivileged caller, remembered; a hierarchy it cannot tell is an
// error that is asked again.
TEST(BpfDevicesSupport, Probe) {
        skip_without_bpf();
        with_layout(Layout::Nothing, [&] {
                (void) cg_unified_cached(true);
                // No cgroup hierarchy is mounted yet, so the probe cannot tell which kind it has
                // and must give a negative error, not 0 for unsupported.
                std::string log = vxtest::capture_log([] { EXPECT_LT(bpf_devices_supported(), 0); });
                EXPECT_LOGGED(log, "Can't determine whether the unified hierarchy is used");
                vxtest::mount_cgroup2("/sys/fs/cgroup");
                (void) cg_unified_cached(true);
                // The same process asks again after the mount and gets 1. Had the error been
                // remembered, it would come back here.
                EXPECT_EQ(bpf_devices_supported(), 1);
        });
        with_layout(Layout::Full, [&] {
                (void) cg_unified_cached(true);
                // Only the effective user changes. The real user stays root, which is what allows
                // the switch back below.
                ASSERT_EQ(seteuid(65534), 0);
                std::string log = vxtest::capture_log([] { EXPECT_EQ(bpf_devices_supported(), 0); });
                // Root is restored before the last probe, so lack of privileges can no longer
                // explain its answer.
                ASSERT_EQ(seteuid(0), 0);
                EXPECT_LOGGED(log, "Not enough privileges, BPF device control is not supported.");
                // The caller is root on cgroup2 again, which gave 1 above, yet the answer is still
                // 0: it was kept from the first probe and not worked out anew.
                EXPECT_EQ(bpf_devices_supported(), 0);
        });
}

} // namespace
