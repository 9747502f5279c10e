// Virtual machine, container, user namespace and chroot detection, on evidence trees in private mount
// namespaces and in real namespaces.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cgroup-sandbox.h"
#include "confidential-virt.h"
#include "fd-util.h"
#include "files.h"
#include "log-listeners.h"
#include "log.h"
#include "pid1-stand-in.h"
#include "sandbox.h"
#include "virt-evidence.h"
#include "virt.h"

namespace {

using vxtest::Evidence;
using vxtest::fake_sys_and_proc;
using vxtest::put_evidence;

// The SMBIOS type-0 structure: 20 bytes with the virtual-machine bit of characteristics byte 2.
std::string smbios(bool virtual_machine, size_t length = 20) {
        std::string raw(length, '\0');
        raw[1] = static_cast<char>(length);
        if (length > 19)
                raw[19] = virtual_machine ? 0x10 : 0x04;
        return raw;
}

const std::string dmi = "/sys/class/dmi/id/";
const std::string smbios_raw = "/sys/firmware/dmi/entries/0-0/raw";

TEST(DetectVm, DecisionTable) {
        struct {
                const char *what;
                Evidence evidence;
                Virtualization expected;
        } const cases[] = {
                {"nothing", {}, VIRTUALIZATION_NONE},
                {"vendor in sys_vendor",
                 {{dmi + "product_name", "Standard PC"}, {dmi + "sys_vendor", "QEMU"}},
                 VIRTUALIZATION_QEMU},
                {"first file decides",
                 {{dmi + "product_name", "KVM"}, {dmi + "sys_vendor", "VMware, Inc."}},
                 VIRTUALIZATION_KVM},
                {"prefix only", {{dmi + "bios_vendor", "innotek GmbH"}}, VIRTUALIZATION_ORACLE},
                {"no prefix match", {{dmi + "sys_vendor", "A QEMU"}}, VIRTUALIZATION_NONE},
                {"amazon, SMBIOS virtual",
                 {{dmi + "sys_vendor", "Amazon EC2"}, {smbios_raw, smbios(true)}},
                 VIRTUALIZATION_AMAZON},
                {"amazon, SMBIOS not virtual",
                 {{dmi + "sys_vendor", "Amazon EC2"}, {dmi + "product_name", "m5.large"}, {smbios_raw, smbios(false)}},
                 VIRTUALIZATION_NONE},
                {"amazon metal",
                 {{dmi + "sys_vendor", "Amazon EC2"}, {dmi + "product_name", "m5.metal\n"}},
                 VIRTUALIZATION_NONE},
                {"amazon metal with size",
                 {{dmi + "sys_vendor", "Amazon EC2"}, {dmi + "product_name", "m7g.metal-48xl"}},
                 VIRTUALIZATION_NONE},
                {"amazon not metal",
                 {{dmi + "sys_vendor", "Amazon EC2"}, {dmi + "product_name", "m5.metallic"}},
                 VIRTUALIZATION_AMAZON},
                {"amazon, SMBIOS too short",
                 {{dmi + "sys_vendor", "Amazon EC2"},
                  {dmi + "product_name", "m5.large"},
                  {smbios_raw, smbios(true, 19)}},
                 VIRTUALIZATION_AMAZON},
                {"unnamed firmware, SMBIOS virtual", {{smbios_raw, smbios(true)}}, VIRTUALIZATION_VM_OTHER},
                {"unnamed firmware, SMBIOS not virtual", {{smbios_raw, smbios(false)}}, VIRTUALIZATION_NONE},
                {"Xen decides over a KVM-looking vendor",
                 {{dmi + "sys_vendor", "KVM"},
                  {"/proc/xen", std::nullopt},
                  {"/sys/hypervisor/properties/features", "0"}},
                 VIRTUALIZATION_XEN},
                {"Xen hardware domain by feature bit",
                 {{"/proc/xen", std::nullopt}, {"/sys/hypervisor/properties/features", "00000801"}},
                 VIRTUALIZATION_NONE},
                {"Xen hardware domain by capabilities",
                 {{dmi + "sys_vendor", "QEMU"},
                  {"/proc/xen/capabilities", "feature,control_d"},
                  {"/sys/hypervisor/properties/features", "not hex"}},
                 VIRTUALIZATION_NONE},
                {"Xen guest by capabilities", {{"/proc/xen/capabilities", "feature"}}, VIRTUALIZATION_XEN},
                {"Xen without capabilities", {{"/proc/xen", std::nullopt}}, VIRTUALIZATION_XEN},
                {"Xen by DMI ends the search",
                 {{dmi + "sys_vendor", "Xen"}, {"/proc/xen/capabilities", "control_d"}},
                 VIRTUALIZATION_XEN},
                {"hypervisor type xen", {{"/sys/hypervisor/type", "xen"}}, VIRTUALIZATION_XEN},
                {"hypervisor type other", {{"/sys/hypervisor/type", "foo"}}, VIRTUALIZATION_VM_OTHER},
                {"device tree kvm",
                 {{"/proc/device-tree/hypervisor/compatible", std::string("linux,kvm\0", 10)}},
                 VIRTUALIZATION_KVM},
                {"device tree xen", {{"/proc/device-tree/hypervisor/compatible", "xen,xen-4.1"}}, VIRTUALIZATION_XEN},
                {"device tree vmware", {{"/proc/device-tree/hypervisor/compatible", "vmware"}}, VIRTUALIZATION_VMWARE},
                {"device tree other", {{"/proc/device-tree/hypervisor/compatible", "foo"}}, VIRTUALIZATION_VM_OTHER},
                {"device tree answer over hypervisor type",
                 {{"/sys/hypervisor/type", "foo"}, {"/proc/device-tree/hypervisor/compatible", "linux,kvm"}},
                 VIRTUALIZATION_KVM},
                {"fw-cfg node", {{"/proc/device-tree/fw-cfg@9020000", std::nullopt}}, VIRTUALIZATION_QEMU},
                {"hidden fw-cfg node", {{"/proc/device-tree/.fw-cfg", std::nullopt}}, VIRTUALIZATION_NONE},
                {"pseries", {{"/proc/device-tree/compatible", "qemu,pseries"}}, VIRTUALIZATION_QEMU},
                {"powervm",
                 {{"/proc/device-tree/ibm,partition-name", "x"}, {"/proc/device-tree/hmc-managed?", ""}},
                 VIRTUALIZATION_POWERVM},
                {"pseries in qemu is not powervm",
                 {{"/proc/device-tree/ibm,partition-name", "x"},
                  {"/proc/device-tree/hmc-managed?", ""},
                  {"/proc/device-tree/chosen/qemu,graphic-width", ""},
                  {"/proc/device-tree/compatible", "qemu,pseries"}},
                 VIRTUALIZATION_QEMU},
                {"UML", {{"/proc/cpuinfo", "processor\t: 0\nvendor_id\t: User Mode Linux\n"}}, VIRTUALIZATION_UML},
                {"not UML", {{"/proc/cpuinfo", "vendor_id\t: GenuineIntel\n"}}, VIRTUALIZATION_NONE},
                {"UML before a KVM vendor",
                 {{dmi + "sys_vendor", "KVM"}, {"/proc/cpuinfo", "vendor_id\t: User Mode Linux\n"}},
                 VIRTUALIZATION_UML},
        };
        for (const auto &c : cases)
                vxtest::run_in_sandbox({}, [&c](vxtest::Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(fake_sys_and_proc());
                        ASSERT_NO_FATAL_FAILURE(put_evidence(c.evidence));
                        EXPECT_STREQ(virtualization_to_string(detect_vm()), virtualization_to_string(c.expected))
                                << c.what;
                });
}

// Unreadable evidence is an error that the next call retries; a final answer stays for the thread.
TEST(DetectVm, ErrorsAreRetriedAnswersAreKeptPerThread) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(fake_sys_and_proc());
                ASSERT_NO_FATAL_FAILURE(put_evidence(dmi + "product_name", std::nullopt)); // a directory cannot be read
                EXPECT_EQ(detect_vm(), -EISDIR);

                ASSERT_EQ(rmdir((dmi + "product_name").c_str()), 0);
                vxtest::write_file(dmi + "product_name", "KVM");
                EXPECT_EQ(detect_vm(), VIRTUALIZATION_KVM);

                vxtest::write_file(dmi + "product_name", "QEMU");
                EXPECT_EQ(detect_vm(), VIRTUALIZATION_KVM);
                Virtualization other_thread = _VIRTUALIZATION_INVALID;
                std::thread([&] { other_thread = detect_vm(); }).join();
                EXPECT_EQ(other_thread, VIRTUALIZATION_QEMU);
        });
}

// The body runs as PID 1 of its sandbox, so its own $container counts.
TEST(DetectContainer, DecisionTableAsPid1) {
        struct {
                const char *what;
                const char *container; // $container; NULL: unset
                Evidence evidence;
                Virtualization expected;
        } const cases[] = {
                {"empty $container", "", {{"/.dockerenv", ""}}, VIRTUALIZATION_NONE},
                {"oci with docker's marker", "oci", {{"/.dockerenv", ""}}, VIRTUALIZATION_DOCKER},
                {"oci with both markers",
                 "oci",
                 {{"/.dockerenv", ""}, {"/run/.containerenv", ""}},
                 VIRTUALIZATION_PODMAN},
                {"oci without markers", "oci", {}, VIRTUALIZATION_CONTAINER_OTHER},
                {"our own container manager", "vexmora-podrun", {}, VIRTUALIZATION_VEXMORA_PODRUN},
                {"unknown name", "foo", {{"/.dockerenv", ""}}, VIRTUALIZATION_CONTAINER_OTHER},
                {"manager file over $container", "", {{"/run/host/container-manager", "lxc\n"}}, VIRTUALIZATION_LXC},
                {"any name of the table", nullptr, {{"/run/host/container-manager", "kvm"}}, VIRTUALIZATION_KVM},
                {"empty manager file", "docker", {{"/run/host/container-manager", ""}}, VIRTUALIZATION_DOCKER},
                {"marker without a name", nullptr, {{"/run/.containerenv", ""}}, VIRTUALIZATION_PODMAN},
                {"only the PID namespace", nullptr, {}, VIRTUALIZATION_CONTAINER_OTHER},
        };
        vxtest::SandboxOptions opts;
        opts.pivot_root = true; // for a /.dockerenv of our own
        for (const auto &c : cases)
                vxtest::run_in_sandbox(opts, [&c](vxtest::Sandbox &) {
                        ASSERT_EQ(getpid(), 1);
                        if (c.container)
                                setenv("container", c.container, 1);
                        else
                                unsetenv("container");
                        ASSERT_NO_FATAL_FAILURE(put_evidence(c.evidence));
                        EXPECT_STREQ(virtualization_to_string(detect_container()), virtualization_to_string(c.expected))
                                << c.what;
                });
}

// Any other process asks the service manager's note, then PID 1's environment.
TEST(DetectContainer, OtherProcessesAskPid1) {
        struct {
                const char *what;
                std::vector<std::string> pid1_env;
                Evidence evidence;
                Virtualization expected;
        } const cases[] = {
                {"PID 1's $container", {"container=lxc-libvirt"}, {}, VIRTUALIZATION_LXC_LIBVIRT},
                {"the service manager's note first",
                 {"container=lxc"},
                 {{"/run/vexmora/container", "docker"}},
                 VIRTUALIZATION_DOCKER},
                {"PID 1's empty $container is no answer",
                 {"container="},
                 {{"/run/.containerenv", ""}},
                 VIRTUALIZATION_PODMAN},
        };
        for (const auto &c : cases)
                vxtest::run_in_sandbox({}, [&c](vxtest::Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(put_evidence(c.evidence));
                        setenv("container", "wsl", 1); // our own environment never counts
                        vxtest::run_under_pid1({"/sbin/init", "-s"}, c.pid1_env, [&c] {
                                ASSERT_EQ(getpid(), 2);
                                EXPECT_STREQ(virtualization_to_string(detect_container()),
                                             virtualization_to_string(c.expected))
                                        << c.what;
                        });
                });
}

TEST(DetectContainer, ErrorsAreRetriedAnswersAreKept) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                setenv("container", "", 1);
                vxtest::make_dirs("/run/host/container-manager");
                EXPECT_EQ(detect_container(), -EISDIR);

                ASSERT_EQ(rmdir("/run/host/container-manager"), 0);
                vxtest::write_file("/run/host/container-manager", "docker");
                EXPECT_EQ(detect_container(), VIRTUALIZATION_DOCKER);

                vxtest::write_file("/run/host/container-manager", "lxc");
                EXPECT_EQ(detect_container(), VIRTUALIZATION_DOCKER);
        });
}

// Changes root to a new directory holding only our /proc, /sys and /run, so that marker files in the
// machine's own root (a /.dockerenv) stay out of sight.
void hide_machine_root() {
        for (const char *dir : {"/proc", "/sys", "/run"}) {
                vxtest::make_dirs(std::string("/tmp/root") + dir);
                vxtest::bind_mount(dir, std::string("/tmp/root") + dir);
        }
        ASSERT_EQ(chroot("/tmp/root"), 0) << strerror(errno);
        ASSERT_EQ(chdir("/"), 0);
}

std::vector<std::string> messages_of(vxtest::JournalListener &journal) {
        std::vector<std::string> m;
        for (auto &[priority, text] : vxtest::drain_messages(journal))
                m.push_back(text);
        return m;
}

bool contains(const std::vector<std::string> &v, const std::string &s) {
        return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(DetectContainer, CgroupNamespaceIsAContainer) {
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::JournalListener journal;
                log_set_target_and_open(LOG_TARGET_JOURNAL);
                log_set_max_level(LOG_DEBUG);
                ASSERT_NO_FATAL_FAILURE(hide_machine_root());

                EXPECT_EQ(detect_container(), VIRTUALIZATION_CONTAINER_OTHER);
                auto m = messages_of(journal);
                EXPECT_TRUE(contains(m, "Running in a cgroup namespace, assuming unknown container manager."))
                        << testing::PrintToString(m);
        });
}

TEST(DetectContainer, PidNamespaceIsAContainer) {
        vxtest::with_journal(
                [](vxtest::JournalListener &journal) {
                        unsetenv("container");
                        ASSERT_NO_FATAL_FAILURE(hide_machine_root());
                        EXPECT_EQ(detect_container(), VIRTUALIZATION_CONTAINER_OTHER);
                        auto m = messages_of(journal);
                        EXPECT_TRUE(contains(m, "Running in a pid namespace, assuming unknown container manager."))
                                << testing::PrintToString(m);
                        EXPECT_FALSE(contains(m, "Running in a cgroup namespace, assuming unknown container manager."));
                },
                {});
}

TEST(DetectVirtualization, ContainerBeforeVm) {
        for (const char *container : {"docker", ""})
                vxtest::run_in_sandbox({}, [container](vxtest::Sandbox &) {
                        ASSERT_NO_FATAL_FAILURE(fake_sys_and_proc());
                        ASSERT_NO_FATAL_FAILURE(put_evidence(dmi + "sys_vendor", "QEMU"));
                        setenv("container", container, 1);
                        EXPECT_EQ(detect_virtualization(), *container ? VIRTUALIZATION_DOCKER : VIRTUALIZATION_QEMU);
                });
}

// Runs fn in a forked child inside a new user namespace with the maps given (NULL: left unwritten)
// and, with deny, setgroups refused.
void in_user_namespace(const char *uid_map, const char *gid_map, bool deny, const std::function<void()> &fn) {
        int ready[2], go[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                char c;
                if (unshare(CLONE_NEWUSER) < 0 || write(ready[1], "x", 1) != 1 || read(go[0], &c, 1) != 1)
                        vxtest::exit_child(1);
                fn();
                vxtest::exit_child(0);
        }
        close(ready[1]);
        close(go[0]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        std::string proc = "/proc/" + std::to_string(pid) + "/";
        auto write_proc = [&](const char *name, const char *text) {
                OwnedFd fd{open((proc + name).c_str(), O_WRONLY | O_CLOEXEC)};
                ASSERT_TRUE(fd) << name << ": " << strerror(errno);
                ASSERT_EQ(write(fd.get(), text, strlen(text)), static_cast<ssize_t>(strlen(text))) << name;
        };
        if (deny) {
                ASSERT_NO_FATAL_FAILURE(write_proc("setgroups", "deny"));
        }
        if (uid_map) {
                ASSERT_NO_FATAL_FAILURE(write_proc("uid_map", uid_map));
        }
        if (gid_map) {
                ASSERT_NO_FATAL_FAILURE(write_proc("gid_map", gid_map));
        }
        ASSERT_EQ(write(go[1], "x", 1), 1);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
        close(ready[0]);
        close(go[1]);
}

TEST(RunningInUserns, MapsAndSetgroups) {
        constexpr const char *full = "0 0 4294967295";
        struct {
                const char *what;
                const char *uid_map, *gid_map;
                bool deny;
                int expected;
        } const cases[] = {
                {"full maps, setgroups allowed", full, full, false, 0},
                {"full maps, setgroups denied", full, full, true, 1},
                {"a partial uid map", "0 0 65536", full, false, 1},
                {"a partial gid map", full, "0 0 65536", false, 1},
                {"no maps yet", nullptr, nullptr, false, 1},
        };
        for (const auto &c : cases)
                vxtest::run_in_child([&c] {
                        in_user_namespace(c.uid_map, c.gid_map, c.deny,
                                          [&c] { EXPECT_EQ(running_in_userns(), c.expected) << c.what; });
                });
}

// Runs fn in a forked child, PID 2 of the sandbox, after it changed its root to a new directory of the
// scratch root, with /proc bound there when proc is set.
void in_chroot(const vxtest::Sandbox &sandbox, bool proc, const std::function<void()> &fn) {
        std::string root = sandbox.root + "/chroot";
        vxtest::make_dirs(root + "/proc");
        if (proc)
                vxtest::bind_mount("/proc", root + "/proc");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                if (chroot(root.c_str()) < 0 || chdir("/") < 0)
                        vxtest::exit_child(1);
                fn();
                vxtest::exit_child(0);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
}

TEST(RunningInChroot, EnvironmentThenRoots) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &sandbox) {
                ASSERT_EQ(getpid(), 1);
                EXPECT_EQ(running_in_chroot(), 0);
                setenv("VEXMORA_IN_CHROOT", "yes", 1);
                EXPECT_EQ(running_in_chroot(), 1);
                setenv("VEXMORA_IN_CHROOT", "maybe", 1);
                EXPECT_EQ(running_in_chroot(), 0);
                unsetenv("VEXMORA_IN_CHROOT");

                in_chroot(sandbox, true, [] {
                        EXPECT_EQ(running_in_chroot(), 1);
                        setenv("VEXMORA_IGNORE_CHROOT", "1", 1);
                        EXPECT_EQ(running_in_chroot(), 0);
                        setenv("VEXMORA_IN_CHROOT", "1", 1);
                        EXPECT_EQ(running_in_chroot(), 1);
                });
        });
}

// Without /proc there is nothing to compare: PID 1 assumes it is not chrooted, everyone else that it is.
TEST(RunningInChroot, WithoutProc) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &sandbox) {
                in_chroot(sandbox, false, [] { EXPECT_EQ(running_in_chroot(), 1); });
                ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0) << strerror(errno);
                EXPECT_EQ(running_in_chroot(), 0);
        });
}

TEST(VirtualizationNames, BothWays) {
        for (int i = 0; i < _VIRTUALIZATION_MAX; i++) {
                const char *name = virtualization_to_string(static_cast<Virtualization>(i));
                ASSERT_NE(name, nullptr) << i;
                EXPECT_EQ(virtualization_from_string(name), i) << name;
        }
        EXPECT_STREQ(virtualization_to_string(VIRTUALIZATION_VM_OTHER), "vm-other");
        EXPECT_STREQ(virtualization_to_string(VIRTUALIZATION_VEXMORA_PODRUN), "vexmora-podrun");
        EXPECT_STREQ(virtualization_to_string(VIRTUALIZATION_CONTAINER_OTHER), "container-other");
        EXPECT_EQ(virtualization_to_string(_VIRTUALIZATION_MAX), nullptr);
        EXPECT_EQ(virtualization_to_string(static_cast<Virtualization>(-1)), nullptr);
        EXPECT_EQ(virtualization_from_string("Kvm"), -EINVAL);

        for (int i = 0; i < _CONFIDENTIAL_VIRTUALIZATION_MAX; i++) {
                auto v = static_cast<ConfidentialVirtualization>(i);
                EXPECT_EQ(confidential_virtualization_from_string(confidential_virtualization_to_string(v)), v);
        }
        EXPECT_STREQ(confidential_virtualization_to_string(CONFIDENTIAL_VIRTUALIZATION_SEV_SNP), "sev-snp");
        EXPECT_EQ(confidential_virtualization_to_string(_CONFIDENTIAL_VIRTUALIZATION_MAX), nullptr);
        EXPECT_EQ(confidential_virtualization_from_string("sgx"), -EINVAL);
        EXPECT_EQ(detect_confidential_virtualization(), CONFIDENTIAL_VIRTUALIZATION_NONE);
}

} // namespace
