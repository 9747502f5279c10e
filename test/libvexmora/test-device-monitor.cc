// The device monitor on real uevent netlink sockets in a private network namespace: the sent header,
// the kernel filter programs as the kernel holds them, what the kernel filter drops, the sender and
// message checks of receiving, the exact filter, dispatch with stop and start, and kernel uevents
// of a veth.
#include <gtest/gtest.h>

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "device-monitor-private.h"
#include "device-private.h"
#include "event-run.h"
#include "fake-sysfs.h"
#include "files.h"
#include "log.h"
#include "murmur2.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "vexmora/vx-device.h"
#include "vexmora/vx-event.h"

namespace {

using vxtest::event_device;
using vxtest::event_form;

// Limits how long the helpers here wait for a datagram; a passing run goes on as soon as one
// arrives. The tests send from one monitor, or raw bytes through its socket, then wait for the
// receiver to become readable and only then receive. That order makes a result such as -EAGAIN the
// verdict on a message that was there, not a sign of an empty socket.
constexpr int WAIT_MS = 30000; // a failure bound only

// -EBADF in place of a descriptor makes the monitor open its own socket; AdoptedSocket passes a
// real one. If that fails, the failure is recorded and the returned owner holds null.
OwnedDeviceMonitor new_monitor(MonitorNetlinkGroup group) {
        vx_device_monitor *m = nullptr;
        EXPECT_EQ(device_monitor_new_full(&m, group, -EBADF), 0);
        return OwnedDeviceMonitor{m};
}

// A timeout gives 0 and an error -1, and both count as not readable. With a timeout of 0 it asks
// without waiting, which tests use to show that nothing else is queued.
bool readable(int fd, int timeout_ms) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
}

// Waits for the next datagram and hands it to the monitor.
int receive_next(vx_device_monitor *m, OwnedDevice *ret) {
        // The wait matters for the meaning of the result: an ignored message is reported as
        // -EAGAIN, so the test must first know that there was a message to ignore.
        EXPECT_TRUE(readable(vx_device_monitor_get_fd(m), WAIT_MS)) << "nothing arrived";
        vx_device *d = nullptr;
        int r = vx_device_monitor_receive(m, &d);
        // Done on failure too. Tests use the same owner for several receives, and a refused
        // message must leave it empty and not holding the device from the call before.
        ret->reset(d);
        return r;
}

// The next datagram at m, as raw bytes.
std::string receive_raw(vx_device_monitor *m) {
        int fd = vx_device_monitor_get_fd(m);
        EXPECT_TRUE(readable(fd, WAIT_MS)) << "nothing arrived";
        // Takes up to 64 KiB; a longer datagram would be cut to that. MSG_DONTWAIT keeps the test
        // from hanging in recv when the wait above has already failed.
        std::string buf(65536, '\0');
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        EXPECT_GE(n, 0) << strerror(errno);
        buf.resize(n < 0 ? 0 : n);
        return buf;
}

// Sends bytes from fd to a port (unicast) or to groups, with the credentials given.
void send_raw(int fd, const std::string &bytes, uint32_t groups, uint32_t port = 0,
              const struct ucred *cred = nullptr) {
        // A destination is either a port with groups 0 or a group mask with port 0. The body is
        // sent as it is, with no header added, which lets tests send what device_monitor_send
        // never would.
        struct sockaddr_nl dst = {};
        dst.nl_family = AF_NETLINK;
        dst.nl_pid = port;
        dst.nl_groups = groups;
        struct iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
        // Aligned for cmsghdr because the CMSG macros treat these bytes as one.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))] = {};
        struct msghdr msg = {};
        msg.msg_name = &dst;
        msg.msg_namelen = sizeof(dst);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Without explicit credentials the kernel fills in those of the sending process. Claiming
        // another user's takes privilege, which the sandbox has to provide.
        if (cred) {
                msg.msg_control = control;
                msg.msg_controllen = sizeof(control);
                struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_CREDENTIALS;
                c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
                memcpy(CMSG_DATA(c), cred, sizeof(*cred));
        }
        // ASSERT returns from this helper only, and the calling test goes on; it would then fail
        // at its next receive.
        ASSERT_EQ(sendmsg(fd, &msg, 0), ssize_t(bytes.size())) << strerror(errno);
}

// A netlink socket is addressed by its port, which is kept in nl_pid. It need not be a process ID,
// least of all when one process holds several such sockets.
uint32_t port_of(vx_device_monitor *m) {
        union sockaddr_union a;
        EXPECT_EQ(device_monitor_get_address(m, &a), 0);
        return a.nl.nl_pid;
}

std::string sysname_of(vx_device *d) {
        const char *s = nullptr;
        return d && vx_device_get_sysname(d, &s) >= 0 ? s : "<none>";
}

// A block device as an event of the device manager.
OwnedDevice block_device(const std::string &name, const std::string &devtype, const std::string &tags = "") {
        // The device gets its sysname from the last part of DEVPATH, so name is what sysname_of
        // returns at the receiver. The tags are given in the form used by the event, with colons
        // around them, as in :seat:uaccess:.
        std::string form = event_form({"ACTION=add", "SUBSYSTEM=block", "SEQNUM=7"}) +
                           event_form({"DEVPATH=/devices/virtual/block/" + name, "DEVTYPE=" + devtype});
        if (!tags.empty())
                form += event_form({"TAGS=" + tags});
        return event_device(form);
}

OwnedDevice net_device(const std::string &name) {
        return event_device(event_form({"ACTION=add", "SUBSYSTEM=net", "SEQNUM=8", "IFINDEX=4"}) +
                            event_form({"DEVPATH=/devices/virtual/net/" + name, "INTERFACE=" + name}));
}

// Gives the four bytes as they lie in memory, for the header words that are kept in the machine's
// own order.
std::string u32_host(uint32_t v) {
        return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
}

// Swaps first where needed, so that 0xfeedcafe goes out as the bytes fe ed ca fe on any machine.
std::string u32_be(uint32_t v) {
        return u32_host(htobe32(v));
}

// A device manager's header with the given magic and properties offset, padded to size bytes.
std::string crafted_message(uint32_t magic, uint32_t offset, size_t size) {
        // The words follow the 8-byte prefix: magic at 8, header size at 12, properties offset at
        // 16 and their length at 20. From byte 24 on there is filler, which covers the hash and
        // bloom words as well. The explicit 8 is needed because the prefix includes its NUL.
        std::string m = std::string("libhevo\0", 8) + u32_be(magic) + u32_host(40) + u32_host(offset) + u32_host(0);
        m.resize(size, 'x');
        // Ends the message in a NUL, so that it passes the check for one and is judged by the
        // fault the case is about.
        m[size - 1] = '\0';
        return m;
}

// The words as received and as expected, printed in host order.
std::string signature_message(uint32_t magic) {
        char s[80];
        // On a little-endian machine the swapped words come out reversed: 0xfeedcaff is printed as
        // ffcaedfe.
        snprintf(s, sizeof(s), "Invalid message signature (%x != %x).", htobe32(magic), htobe32(0xfeedcafe));
        return s;
}

std::vector<struct sock_filter> attached_filter(int fd) {
        socklen_t n = 0;
        // SO_GET_FILTER counts in instructions, not bytes. Called with a length of 0 it copies
        // nothing and reports how many there are; 0 means that no program is attached.
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &n), 0) << strerror(errno);
        std::vector<struct sock_filter> program(n);
        if (n > 0) {
                EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, program.data(), &n), 0) << strerror(errno);
        }
        return program;
}

// Turns a program into one line of text for each instruction. sock_filter has no comparison of its
// own, and two differing texts show in the test output which instruction is off.
std::string describe(const std::vector<struct sock_filter> &program) {
        std::string s;
        for (const auto &i : program)
                s += std::to_string(i.code) + " " + std::to_string(i.jt) + " " + std::to_string(i.jf) + " " +
                     std::to_string(i.k) + "\n";
        return s;
}

// LD loads 32 bits at a fixed offset and converts them from network to host order, so k holds the
// plain value. The two jump counts after the opcode say how many instructions to skip when JEQ
// matches and when it doesn't; 0 goes on with the next one.
constexpr uint16_t LD = BPF_LD | BPF_W | BPF_ABS, JEQ = BPF_JMP | BPF_JEQ | BPF_K, AND = BPF_ALU | BPF_AND | BPF_K,
                   RET = BPF_RET | BPF_K;

// The location is a default argument and so is evaluated at the call, which lets a failure point
// to the test and not to this wrapper.
void in_sandbox(const std::function<void()> &body, vxtest::SandboxOptions opts = {},
                vxtest::Location where = vxtest::Location::current()) {
        vxtest::run_in_sandbox(
                opts, [&](vxtest::Sandbox &) { body(); }, where);
}

TEST(DeviceMonitor, SentHeaderBytes) {
        in_sandbox([] {
                OwnedDeviceMonitor sender = new_monitor(MONITOR_NETLINK_GROUP_NONE),
                                   receiver = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                OwnedDevice d = block_device("vxd0", "disk", ":seat:uaccess:");
                union sockaddr_union to;
                ASSERT_EQ(device_monitor_get_address(receiver.get(), &to), 0);
                ssize_t sent = device_monitor_send(sender.get(), &to, d.get());
                // The header takes 40 bytes, so anything sent has to be longer than that.
                ASSERT_GT(sent, 40);

                const char *nulstr;
                size_t len;
                ASSERT_EQ(device_get_properties_nulstr(d.get(), &nulstr, &len), 0);
                // The layout the kernel filter depends on: prefix at 0, magic at 8, header size at
                // 12, offset at 16, length at 20, subsystem hash at 24, device type hash at 28 and
                // the 64-bit tag bloom at 32. Size, offset and length are in host order; the
                // magic, the hashes and the bloom are big-endian, as the filter's loads expect.
                std::string golden =
                        std::string("libhevo\0\xfe\xed\xca\xfe", 12) + u32_host(40) + u32_host(40) +
                        u32_host(uint32_t(len)) +
                        // MurmurHash2 of "block" and "disk", the bloom of seat and uaccess.
                        std::string("\xf0\x03\x1d\xb7\x7b\xcb\xc5\xee\x02\x08\x20\x08\x00\x40\x10\x09", 16);
                std::string got = receive_raw(receiver.get());
                ASSERT_EQ(got.size(), size_t(sent));
                EXPECT_EQ(got.substr(0, 40), golden);
                EXPECT_EQ(got.substr(40), std::string(nulstr, len)); // without the form's final NUL
                // Counts the bits of the expected bloom, 02 08 20 08 00 40 10 09: eight are set.
                // The two tags together have to account for all of them.
                EXPECT_EQ(__builtin_popcountll(string_bloom64("seat") | string_bloom64("uaccess")), 8);

                // A device without a usable event form or subsystem is not sent.
                OwnedDevice bare = vxtest::unverified_device("/sys/devices/x");
                // Only the sign is checked: any error will do, as long as nothing is sent.
                EXPECT_LT(device_monitor_send(sender.get(), &to, bare.get()), 0);
        });
}

TEST(DeviceMonitor, KernelFilterPrograms) {
        in_sandbox([] {
                // The lengths are those of the words without a NUL, and the seed is 0. Sender and
                // filter must hash alike, or the kernel would drop events that match.
                uint32_t block = MurmurHash2("block", 5, 0), partition = MurmurHash2("partition", 9, 0);
                // Loads the magic at offset 8. If it matches, the jump skips the accept and goes
                // on to the tests that follow; if not, the message is let through whole, because
                // without the header there are no hashes to look at and the process has to decide.
                const std::vector<struct sock_filter> magic = {
                        {LD, 0, 0, 8}, {JEQ, 1, 0, 0xfeedcafe}, {RET, 0, 0, ~0u}};

                // Any device type: 8 instructions.
                OwnedDeviceMonitor any = new_monitor(MONITOR_NETLINK_GROUP_HEVO);
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(any.get(), "block", nullptr), 1);
                ASSERT_EQ(vx_device_monitor_filter_update(any.get()), 0);
                std::vector<struct sock_filter> want = magic;
                // A matching hash falls through to the accept, any other skips it and lands on the
                // drop. With the three instructions of the magic check this makes eight.
                want.insert(want.end(),
                            {{LD, 0, 0, 24}, {JEQ, 0, 1, block}, {RET, 0, 0, ~0u}, {RET, 0, 0, 0}, {RET, 0, 0, ~0u}});
                EXPECT_EQ(describe(attached_filter(vx_device_monitor_get_fd(any.get()))), describe(want));

                // With a device type: 10.
                OwnedDeviceMonitor typed = new_monitor(MONITOR_NETLINK_GROUP_HEVO);
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(typed.get(), "block", "partition"), 1);
                ASSERT_EQ(vx_device_monitor_filter_update(typed.get()), 0);
                want = magic;
                // Jumps count from the next instruction. A wrong subsystem skips three, the load,
                // the compare and the accept, and lands on the drop; a wrong device type skips
                // only the accept and lands there too.
                want.insert(want.end(), {{LD, 0, 0, 24},
                                         {JEQ, 0, 3, block},
                                         {LD, 0, 0, 28},
                                         {JEQ, 0, 1, partition},
                                         {RET, 0, 0, ~0u},
                                         {RET, 0, 0, 0},
                                         {RET, 0, 0, ~0u}});
                EXPECT_EQ(describe(attached_filter(vx_device_monitor_get_fd(typed.get()))), describe(want));

                // One tag: six instructions and a drop before the subsystems.
                ASSERT_EQ(vx_device_monitor_filter_add_match_tag(typed.get(), "seat"), 1);
                // Adding a tag that is already there returns 0 and not 1. Subsystem entries behave
                // differently: the same pair can be added again and counts each time.
                EXPECT_EQ(vx_device_monitor_filter_add_match_tag(typed.get(), "seat"), 0);
                ASSERT_EQ(vx_device_monitor_filter_update(typed.get()), 0);
                uint64_t bloom = string_bloom64("seat");
                // The filter handles 32 bits at a time, so the 64-bit bloom is tested in two
                // halves, the upper at offset 32 and the lower at 36.
                uint32_t hi = bloom >> 32, lo = uint32_t(bloom);
                std::vector<struct sock_filter> tagged = magic;
                // Masking with the tag's bits and comparing with the same bits asks for all of
                // them to be set; other tags may set more. If the upper half fails, three
                // instructions are skipped to reach the drop. If the lower half matches too, one
                // is skipped to step over the drop and go on to the subsystems.
                tagged.insert(tagged.end(), {{LD, 0, 0, 32},
                                             {AND, 0, 0, hi},
                                             {JEQ, 0, 3, hi},
                                             {LD, 0, 0, 36},
                                             {AND, 0, 0, lo},
                                             {JEQ, 1, 0, lo},
                                             {RET, 0, 0, 0}});
                // Leaves out the first three instructions of want, the magic check, which tagged
                // already starts with.
                tagged.insert(tagged.end(), want.begin() + 3, want.end());
                EXPECT_EQ(describe(attached_filter(vx_device_monitor_get_fd(typed.get()))), describe(tagged));

                // Up to date: nothing is built again; the kernel group gets no filter at all.
                EXPECT_EQ(vx_device_monitor_filter_update(typed.get()), 0);
                OwnedDeviceMonitor kernel = new_monitor(MONITOR_NETLINK_GROUP_KERNEL);
                // The match is accepted and kept for the check in the process; only the program is
                // left out, since uevents from the kernel don't carry the header it reads.
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(kernel.get(), "block", nullptr), 1);
                ASSERT_EQ(vx_device_monitor_filter_update(kernel.get()), 0);
                EXPECT_TRUE(attached_filter(vx_device_monitor_get_fd(kernel.get())).empty());

                // Removing every filter detaches the program, also when there is none.
                EXPECT_EQ(vx_device_monitor_filter_remove(typed.get()), 0);
                EXPECT_TRUE(attached_filter(vx_device_monitor_get_fd(typed.get())).empty());
                EXPECT_EQ(vx_device_monitor_filter_remove(typed.get()), 0);
        });
}

// The first tag's jump past the others has 8 bits: 43 tags fit, 44 would jump short.
TEST(DeviceMonitor, KernelFilterLimits) {
        in_sandbox([] {
                OwnedDeviceMonitor m = new_monitor(MONITOR_NETLINK_GROUP_HEVO);
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(m.get(), "block", nullptr), 1);
                for (int i = 0; i < 43; i++)
                        ASSERT_EQ(vx_device_monitor_filter_add_match_tag(m.get(), ("tag" + std::to_string(i)).c_str()),
                                  1);
                ASSERT_EQ(vx_device_monitor_filter_update(m.get()), 0);
                std::vector<struct sock_filter> program = attached_filter(vx_device_monitor_get_fd(m.get()));
                // Three for the magic, 258 for 43 tags of six each, one drop, three for the
                // subsystem, one drop and the final accept: 267 in all.
                ASSERT_EQ(program.size(), 3u + 43 * 6 + 1 + 3 + 1 + 1);
                // From index 8 the jump has to pass the 42 other tags, six instructions each, and
                // the drop: 1 + 252 = 253, and 8 + 1 + 253 = 262 is the first subsystem
                // instruction. One more tag would need 259, and a jump holds at most 255.
                EXPECT_EQ(program[3 + 5].jt, 1 + 6 * 42); // the first tag's last jump
                // The last tag's jump, at index 260, has only the drop to step over. It lands on
                // the same index 262 as the first one, as any matching tag must.
                EXPECT_EQ(program[3 + 42 * 6 + 5].jt, 1);

                ASSERT_EQ(vx_device_monitor_filter_add_match_tag(m.get(), "tag43"), 1);
                // The program has to be refused as a whole. A jump count cut to 8 bits would still
                // be valid for the kernel but would land in the middle of another tag's test.
                EXPECT_EQ(vx_device_monitor_filter_update(m.get()), -E2BIG);
                // Nothing was attached: the 43-tag program stays.
                EXPECT_EQ(attached_filter(vx_device_monitor_get_fd(m.get())).size(), program.size());

                // Subsystem entries beyond 512 instructions.
                OwnedDeviceMonitor many = new_monitor(MONITOR_NETLINK_GROUP_HEVO);
                // Identical pairs are not merged, so repeating one is enough to make the program
                // long. Each takes five instructions: two loads, two compares and an accept.
                for (int i = 0; i < 101; i++)
                        ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(many.get(), "block", "disk"), 1);
                // The magic check, 101 entries of five, the drop and the final accept.
                EXPECT_EQ(vx_device_monitor_filter_update(many.get()), 0);
                EXPECT_EQ(attached_filter(vx_device_monitor_get_fd(many.get())).size(), 510u);
                OwnedDeviceMonitor more = new_monitor(MONITOR_NETLINK_GROUP_HEVO);
                for (int i = 0; i < 102; i++)
                        ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(more.get(), "block", "disk"), 1);
                // 102 entries give 3 + 510 + 2 = 515 instructions, over the limit of 512, while
                // 101 give 510 and still fit.
                EXPECT_EQ(vx_device_monitor_filter_update(more.get()), -E2BIG);
                EXPECT_TRUE(attached_filter(vx_device_monitor_get_fd(more.get())).empty());
        });
}

// Between two monitors on the device manager's group, the kernel drops what the filter refuses
// before the receiver wakes up.
TEST(DeviceMonitor, KernelFilterDropsOnTheGroup) {
        in_sandbox([] {
                OwnedDeviceMonitor sender = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                OwnedDeviceMonitor nets = new_monitor(MONITOR_NETLINK_GROUP_HEVO),
                                   seats = new_monitor(MONITOR_NETLINK_GROUP_HEVO);
                EXPECT_NE(port_of(nets.get()), 0u);
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(nets.get(), "net", nullptr), 1);
                ASSERT_EQ(vx_device_monitor_filter_update(nets.get()), 0);
                ASSERT_EQ(vx_device_monitor_filter_add_match_tag(seats.get(), "seat"), 1);
                ASSERT_EQ(vx_device_monitor_filter_update(seats.get()), 0);

                OwnedDevice disk = block_device("vxd0", "disk"), seat = block_device("vxd1", "disk", ":seat:"),
                            lo = net_device("vxnet0");
                // The null address sends to the device manager's group, so both receivers are
                // offered all three events, in this order. The network device goes last, behind
                // two events its receiver must never see.
                for (vx_device *d : {disk.get(), seat.get(), lo.get()})
                        ASSERT_GT(device_monitor_send(sender.get(), nullptr, d), 0);

                // The first datagram each receiver sees is the one its filter keeps.
                OwnedDevice got;
                ASSERT_EQ(receive_next(nets.get(), &got), 1);
                EXPECT_EQ(sysname_of(got.get()), "vxnet0");
                // No wait is needed: all the sends were over before the first receive, so an event
                // let through by mistake would already be in the queue.
                EXPECT_FALSE(readable(vx_device_monitor_get_fd(nets.get()), 0));
                ASSERT_EQ(receive_next(seats.get(), &got), 1);
                EXPECT_EQ(sysname_of(got.get()), "vxd1");
                EXPECT_EQ(vx_device_get_is_initialized(got.get()), 1); // from the group, without a record
                EXPECT_FALSE(readable(vx_device_monitor_get_fd(seats.get()), 0));

                // A kernel uevent has no magic: the program lets it through to the exact filter.
                int raw = vx_device_monitor_get_fd(sender.get());
                // The kernel's own form: action and path in a first string, then the properties.
                // It has no prefix and no magic, so bytes 8 to 11 are just part of the path.
                std::string uevent =
                        std::string("add@/devices/virtual/net/vxnet1") + '\0' +
                        event_form({"ACTION=add", "DEVPATH=/devices/virtual/net/vxnet1", "SUBSYSTEM=net", "SEQNUM=9"});
                // Sent to the device manager's group although it has the kernel's form, so it
                // reaches both monitors and both filter programs let it pass.
                send_raw(raw, uevent, MONITOR_NETLINK_GROUP_HEVO);
                ASSERT_EQ(receive_next(nets.get(), &got), 1);
                EXPECT_EQ(sysname_of(got.get()), "vxnet1");
                // The group is not what makes a device count as initialized: a message in the
                // kernel's form stays uninitialized here, while the one with the device manager's
                // header above did not.
                EXPECT_EQ(vx_device_get_is_initialized(got.get()), 0);
                // The exact filter of the tag monitor drops it in the process.
                ASSERT_EQ(receive_next(seats.get(), &got), 0);
                EXPECT_EQ(got.get(), nullptr);
        });
}

TEST(DeviceMonitor, SenderChecks) {
        in_sandbox([] {
                // The reasons for ignoring a message are logged at debug level. Without this the
                // captured output would lack the texts that the checks look for.
                log_set_max_level(LOG_DEBUG);
                OwnedDeviceMonitor a = new_monitor(MONITOR_NETLINK_GROUP_NONE),
                                   b = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                OwnedDevice d = block_device("vxd0", "disk");
                union sockaddr_union to;
                ASSERT_EQ(device_monitor_get_address(b.get(), &to), 0);

                // Unicast only from the sender allowed.
                ASSERT_GT(device_monitor_send(a.get(), &to, d.get()), 0);
                OwnedDevice got;
                testing::internal::CaptureStderr();
                // The message is well formed and refused for its sender alone: once the sender is
                // allowed below, the same one is accepted.
                EXPECT_EQ(receive_next(b.get(), &got), -EAGAIN);
                EXPECT_NE(testing::internal::GetCapturedStderr().find("Unicast netlink message ignored."),
                          std::string::npos);
                ASSERT_EQ(device_monitor_allow_unicast_sender(b.get(), a.get()), 0);
                ASSERT_GT(device_monitor_send(a.get(), &to, d.get()), 0);
                ASSERT_EQ(receive_next(b.get(), &got), 1);
                EXPECT_EQ(sysname_of(got.get()), "vxd0");

                // The kernel's group only from the kernel.
                OwnedDeviceMonitor kernel = new_monitor(MONITOR_NETLINK_GROUP_KERNEL);
                std::string uevent =
                        std::string("add@/devices/virtual/net/vxnet1") + '\0' +
                        event_form({"ACTION=add", "DEVPATH=/devices/virtual/net/vxnet1", "SUBSYSTEM=net", "SEQNUM=9"});
                // A process with enough privilege can send to the kernel's group, so the group
                // alone proves nothing about the origin. The sender's port gives it away, and the
                // log names that port as the PID.
                send_raw(vx_device_monitor_get_fd(a.get()), uevent, MONITOR_NETLINK_GROUP_KERNEL);
                testing::internal::CaptureStderr();
                EXPECT_EQ(receive_next(kernel.get(), &got), -EAGAIN);
                EXPECT_NE(testing::internal::GetCapturedStderr().find("Multicast kernel netlink message from PID " +
                                                                      std::to_string(port_of(a.get())) + " ignored."),
                          std::string::npos);

                // Credentials of a user mapped here, other than root and ourselves, are refused. The
                // second monitor is read only in a user namespace of its own.
                OwnedDeviceMonitor group = new_monitor(MONITOR_NETLINK_GROUP_HEVO),
                                   contained = new_monitor(MONITOR_NETLINK_GROUP_HEVO);
                // The real process ID with uid 1000, which is neither root nor the user the test
                // runs as.
                struct ucred cred = {getpid(), 1000, 0};
                std::string message =
                        crafted_message(0xfeedcafe, 40, 40) +
                        event_form({"ACTION=add", "SUBSYSTEM=block", "SEQNUM=1", "DEVPATH=/devices/virtual/block/x"});
                // crafted_message puts its closing NUL at byte 39, which here is still inside the
                // header. The event form that follows brings its own.
                message[39] = 'x';
                send_raw(vx_device_monitor_get_fd(a.get()), message, MONITOR_NETLINK_GROUP_HEVO, 0, &cred);
                testing::internal::CaptureStderr();
                EXPECT_EQ(receive_next(group.get(), &got), -EAGAIN);
                EXPECT_NE(testing::internal::GetCapturedStderr().find("Sender uid=1000, message ignored."),
                          std::string::npos);

                // In a user namespace that maps only root, the same sender is outside it: accepted.
                ASSERT_TRUE(readable(vx_device_monitor_get_fd(contained.get()), WAIT_MS));
                // The change of user namespace can't be undone, so it is left to a child. What
                // fails there comes back as text, and an empty string means that all went well.
                std::string failure = vxtest::in_fork([&] {
                        FORK_CHECK(unshare(CLONE_NEWUSER) == 0);
                        int fd = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
                        FORK_CHECK(fd >= 0);
                        // Maps uid 0 inside to uid 0 outside, for a range of one. Uid 1000 has no
                        // counterpart there and shows up as the overflow user. The map has to be
                        // written in a single write.
                        FORK_CHECK(write(fd, "0 0 1", 5) == 5);
                        close(fd);
                        vx_device *dev = nullptr;
                        FORK_CHECK(vx_device_monitor_receive(contained.get(), &dev) == 1);
                        vx_device_unref(dev);
                        return std::string();
                });
                EXPECT_EQ(failure, "");
        });
}

TEST(DeviceMonitor, MalformedMessages) {
        in_sandbox([] {
                log_set_max_level(LOG_DEBUG);
                OwnedDeviceMonitor a = new_monitor(MONITOR_NETLINK_GROUP_NONE),
                                   b = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                // Lets the messages past the check of the sender, so that each is judged by its
                // content.
                ASSERT_EQ(device_monitor_allow_unicast_sender(b.get(), a.get()), 0);
                // The offset check adds 32 and has to do so in 64 bits. 4000 gives 4032, more than
                // the 100 bytes received. 0xfffffff0 gives 4294967312; cut to 32 bits that would
                // be 16, which looks like a place inside the datagram. Most faults make the
                // message ignored with -EAGAIN; a datagram that is too short, or properties that
                // don't parse, give -EINVAL.
                struct {
                        const char *what;
                        std::string bytes;
                        int result;
                        std::string message;
                } cases[] = {
                        {"offset past the end", crafted_message(0xfeedcafe, 4000, 100), -EAGAIN,
                         "Invalid offset for properties (4032 > 100)."},
                        // Checked in 32 bits the sum would wrap to 0 and the read leave the datagram.
                        {"offset that wraps in 32 bits", crafted_message(0xfeedcafe, 0xffffffe0, 100), -EAGAIN,
                         "Invalid offset for properties (4294967296 > 100)."},
                        {"offset that wraps to inside", crafted_message(0xfeedcafe, 0xfffffff0, 100), -EAGAIN,
                         "Invalid offset for properties (4294967312 > 100)."},
                        {"bad magic", crafted_message(0xfeedcaff, 40, 100), -EAGAIN, signature_message(0xfeedcaff)},
                        {"no NUL", std::string(64, 'x'), -EAGAIN, "Received message without NUL, ignoring message."},
                        {"too short", std::string("add@/x\0", 7), -EINVAL,
                         "Invalid message length (7), ignoring message."},
                        {"no devpath", std::string("nothing here") + '\0' + std::string(40, 'x'), -EAGAIN,
                         "Invalid message header."},
                        {"header alone", std::string(40, 'x') + "add@/devices/x" + '\0', -EAGAIN,
                         "Invalid message length."},
                        {"bad form", crafted_message(0xfeedcafe, 40, 100), -EINVAL,
                         "Failed to create device from received message"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        union sockaddr_union to;
                        ASSERT_EQ(device_monitor_get_address(b.get(), &to), 0);
                        // Sent to b's port with no group, as raw bytes: device_monitor_send would
                        // build a correct header around them.
                        send_raw(vx_device_monitor_get_fd(a.get()), c.bytes, 0, to.nl.nl_pid);
                        OwnedDevice got;
                        testing::internal::CaptureStderr();
                        EXPECT_EQ(receive_next(b.get(), &got), c.result);
                        std::string log = testing::internal::GetCapturedStderr();
                        // The text matters as much as the result, since several faults share
                        // -EAGAIN and a case could otherwise pass by failing at the wrong check.
                        EXPECT_NE(log.find(c.message), std::string::npos) << log;
                        EXPECT_EQ(got.get(), nullptr);
                }
        });
}

// Receive buffers come from the heap: a sender does not choose the receiver's stack use.
TEST(DeviceMonitor, LargeDatagramOnASmallStack) {
        in_sandbox([] {
                OwnedDeviceMonitor a = new_monitor(MONITOR_NETLINK_GROUP_NONE),
                                   b = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                ASSERT_EQ(device_monitor_allow_unicast_sender(b.get(), a.get()), 0);
                int size = 4 << 20;
                // The FORCE variant may go past the system's limit for send buffers, which a plain
                // SO_SNDBUF would be held to. The 4 MiB leave room for a datagram of more than 1.5
                // MiB.
                ASSERT_EQ(
                        setsockopt(vx_device_monitor_get_fd(a.get()), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)),
                        0);
                std::string big(1536 * 1024, 'v');
                OwnedDevice d = event_device(event_form({"ACTION=add", "SUBSYSTEM=block", "SEQNUM=1",
                                                         "DEVPATH=/devices/virtual/block/vxbig", "BIG=" + big}));
                union sockaddr_union to;
                ASSERT_EQ(device_monitor_get_address(b.get(), &to), 0);
                ASSERT_GT(device_monitor_send(a.get(), &to, d.get()), ssize_t(big.size()));
                ASSERT_TRUE(readable(vx_device_monitor_get_fd(b.get()), WAIT_MS));

                // Carries the arguments into the thread and the results out. It lives on this
                // stack frame, which is fine only because the thread is joined before the frame
                // ends.
                struct Job {
                        vx_device_monitor *m;
                        int r;
                        vx_device *d;
                } job = {b.get(), 0, nullptr};
                pthread_attr_t attr;
                ASSERT_EQ(pthread_attr_init(&attr), 0);
                // The value alone is 1536 KiB, six times this stack. A receiver that put the
                // datagram on its stack would crash here.
                ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
                pthread_t t;
                ASSERT_EQ(pthread_create(
                                  &t, &attr,
                                  [](void *p) -> void * {
                                          auto *j = static_cast<Job *>(p);
                                          j->r = vx_device_monitor_receive(j->m, &j->d);
                                          return nullptr;
                                  },
                                  &job),
                          0);
                ASSERT_EQ(pthread_join(t, nullptr), 0);
                pthread_attr_destroy(&attr);
                // Takes ownership before the result is checked, so the device is released even if
                // the next line ends the test.
                OwnedDevice got{job.d};
                ASSERT_EQ(job.r, 1);
                const char *value;
                ASSERT_EQ(vx_device_get_property_value(got.get(), "BIG", &value), 0);
                // The whole value has arrived; a buffer of fixed size would have cut it short.
                EXPECT_EQ(strlen(value), big.size());
        });
}

TEST(DeviceMonitor, ExactFilter) {
        vxtest::with_fake_sysfs([] {
                vxtest::make_device_dir("/sys/devices/virtual/block/vxd0", "");
                vxtest::make_device_dir("/sys/devices/virtual/block/vxd1", "");
                // The attribute is read from sysfs by the receiving side. The events name the
                // paths of these directories, so the two devices differ in ro although no event
                // mentions it.
                vxtest::write_file("/sys/devices/virtual/block/vxd0/ro", "0\n");
                vxtest::write_file("/sys/devices/virtual/block/vxd1/ro", "1\n");
                OwnedDeviceMonitor a = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                union sockaddr_union to;

                // Fed without the kernel filter (never started), so the process decides alone.
                auto fate = [&](vx_device_monitor *m, vx_device *d) {
                        // Runs for each event sent. Allowing the same sender again changes
                        // nothing, so each monitor can be used for several events.
                        EXPECT_EQ(device_monitor_allow_unicast_sender(m, a.get()), 0);
                        EXPECT_EQ(device_monitor_get_address(m, &to), 0);
                        EXPECT_GT(device_monitor_send(a.get(), &to, d), 0);
                        OwnedDevice got;
                        return receive_next(m, &got);
                };
                OwnedDevice disk = block_device("vxd0", "disk"), part = block_device("vxd1", "partition"),
                            cdrom = block_device("vxd1", "cdrom"), lo = net_device("vxnet0");

                OwnedDeviceMonitor types = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                // Entries are alternatives: disk and partition both pass, while cdrom has the
                // right subsystem but neither type.
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(types.get(), "block", "disk"), 1);
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(types.get(), "block", "partition"), 1);
                EXPECT_EQ(fate(types.get(), disk.get()), 1);
                EXPECT_EQ(fate(types.get(), part.get()), 1);
                EXPECT_EQ(fate(types.get(), cdrom.get()), 0);
                EXPECT_EQ(fate(types.get(), lo.get()), 0);

                OwnedDeviceMonitor nets = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(nets.get(), "net", nullptr), 1);
                // The same pair a second time still returns 1, unlike a repeated tag.
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(nets.get(), "net", nullptr), 1);
                EXPECT_EQ(fate(nets.get(), lo.get()), 1);
                EXPECT_EQ(fate(nets.get(), disk.get()), 0);

                OwnedDeviceMonitor attrs = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                // With true the value has to match. The file holds 0 and a newline, and the
                // comparison is with the value without the newline.
                ASSERT_EQ(vx_device_monitor_filter_add_match_sysattr(attrs.get(), "ro", "0", true), 1);
                EXPECT_EQ(fate(attrs.get(), disk.get()), 1);
                EXPECT_EQ(fate(attrs.get(), part.get()), 0);

                OwnedDeviceMonitor parents = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                OwnedDevice vxd1 = vxtest::device_at("/sys/devices/virtual/block/vxd1");
                // With false the match excludes: devices at or below vxd1 are refused. The device
                // itself counts, so part, whose path is vxd1, fails and disk passes.
                ASSERT_EQ(vx_device_monitor_filter_add_match_parent(parents.get(), vxd1.get(), false), 1);
                EXPECT_EQ(fate(parents.get(), disk.get()), 1);
                EXPECT_EQ(fate(parents.get(), part.get()), 0);

                OwnedDeviceMonitor tags = new_monitor(MONITOR_NETLINK_GROUP_NONE);
                OwnedDevice seat = block_device("vxd0", "disk", ":seat:");
                ASSERT_EQ(vx_device_monitor_filter_add_match_tag(tags.get(), "uaccess"), 1);
                ASSERT_EQ(vx_device_monitor_filter_add_match_tag(tags.get(), "seat"), 1);
                // One of the wanted tags is enough: this device has seat but not uaccess.
                EXPECT_EQ(fate(tags.get(), seat.get()), 1);
                EXPECT_EQ(fate(tags.get(), disk.get()), 0);
        });
}

struct Seen {
        std::vector<std::string> names;
};

// Notes each device the monitor dispatches, in order of arrival. The caller's Seen must outlive
// the running monitor, which keeps only a pointer to it.
int remember(vx_device_monitor *, vx_device *d, void *userdata) {
        static_cast<Seen *>(userdata)->names.push_back(sysname_of(d));
        return 0;
}

// Stopping leaves the groups: what comes meanwhile is never queued, and what was queued before is
// dropped on the next start.
TEST(DeviceMonitor, DispatchStopAndStart) {
        in_sandbox([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                OwnedDeviceMonitor sender = new_monitor(MONITOR_NETLINK_GROUP_NONE),
                                   m = new_monitor(MONITOR_NETLINK_GROUP_HEVO);
                ASSERT_EQ(vx_device_monitor_set_description(m.get(), "test-monitor"), 1);
                ASSERT_EQ(vx_device_monitor_attach_event(m.get(), e.get()), 0);
                // A monitor belongs to one event loop at a time; even the same loop can't be
                // attached twice without a detach in between.
                EXPECT_EQ(vx_device_monitor_attach_event(m.get(), e.get()), -EBUSY);
                EXPECT_EQ(vx_device_monitor_is_running(m.get()), 0);
                Seen seen;
                ASSERT_EQ(vx_device_monitor_start(m.get(), remember, &seen), 0);
                EXPECT_EQ(vx_device_monitor_is_running(m.get()), 1);
                const char *description;
                ASSERT_EQ(vx_event_source_get_description(vx_device_monitor_get_event_source(m.get()), &description),
                          0);
                EXPECT_STREQ(description, "test-monitor");

                OwnedDevice x = block_device("vxx", "disk"), y = block_device("vxy", "disk"),
                            z = block_device("vxz", "disk"), w = block_device("vxw", "disk");
                ASSERT_GT(device_monitor_send(sender.get(), nullptr, x.get()), 0);
                vxtest::run_event_until(e.get(), [&] { return seen.names.size() == 1; });

                ASSERT_GT(device_monitor_send(sender.get(), nullptr, y.get()), 0);
                // Makes sure that y is in the queue before the stop. Without the wait the test
                // might not cover a message that was received but never dispatched.
                ASSERT_TRUE(readable(vx_device_monitor_get_fd(m.get()), WAIT_MS));
                ASSERT_EQ(vx_device_monitor_stop(m.get()), 0);
                EXPECT_EQ(vx_device_monitor_is_running(m.get()), 0);
                // Nobody listens on the group now.
                EXPECT_GE(device_monitor_send(sender.get(), nullptr, z.get()), 0);
                ASSERT_EQ(vx_device_monitor_start(m.get(), remember, &seen), 0);
                ASSERT_GT(device_monitor_send(sender.get(), nullptr, w.get()), 0);
                // w comes last, so when the second name is there, y and z would have been
                // dispatched already if they had been kept.
                vxtest::run_event_until(e.get(), [&] { return seen.names.size() == 2; });
                EXPECT_EQ(seen.names, (std::vector<std::string>{"vxx", "vxw"}));

                // Detaching also ends the dispatching: the monitor was started again above and is
                // not running afterwards, without a separate stop.
                EXPECT_EQ(vx_device_monitor_detach_event(m.get()), 0);
                EXPECT_EQ(vx_device_monitor_get_event(m.get()), nullptr);
                EXPECT_EQ(vx_device_monitor_is_running(m.get()), 0);
                uint64_t timeout;
                EXPECT_EQ(vx_device_monitor_get_timeout(m.get(), &timeout), 0);
                // The largest value means no timeout, so a caller with its own poll loop only has
                // to wait for POLLIN on the descriptor.
                EXPECT_EQ(timeout, UINT64_MAX);
                EXPECT_EQ(vx_device_monitor_get_events(m.get()), POLLIN);
        });
}

// Kernel uevents reach a monitor of the kernel's group in the namespace of the interface.
TEST(DeviceMonitor, KernelUeventsOfAVeth) {
        in_sandbox([] {
                // Sysfs shows the network interfaces of the namespace it was mounted in, so it is
                // mounted again here to contain the veth.
                ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
                OwnedDeviceMonitor m = new_monitor(MONITOR_NETLINK_GROUP_KERNEL);
                ASSERT_EQ(vx_device_monitor_filter_add_match_subsystem_devtype(m.get(), "net", nullptr), 1);
                // Creates both ends at once, and the kernel sends several uevents for them. The
                // loop passes over those of vxmon1 and of other subsystems.
                vxtest::run_command("ip link add vxmon0 type veth peer name vxmon1");
                for (;;) {
                        OwnedDevice got;
                        int r = receive_next(m.get(), &got);
                        ASSERT_GE(r, 0);
                        // There is no kernel program on this group, so unrelated events do arrive
                        // and are refused in the process with 0. An error, in contrast, ends the
                        // loop through the assertion above.
                        if (r == 0 || sysname_of(got.get()) != "vxmon0")
                                continue;
                        DeviceAction action;
                        ASSERT_EQ(vx_device_get_action(got.get(), &action), 0);
                        EXPECT_EQ(action, VX_DEVICE_ADD);
                        EXPECT_EQ(vx_device_get_is_initialized(got.get()), 0);
                        break;
                }
        });
}

// Without the device manager's control socket and with a /dev that is no devtmpfs, nobody would
// send: the monitor joins no group.
TEST(DeviceMonitor, NoDeviceManagerNoGroup) {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        in_sandbox(
                [] {
                        log_set_max_level(LOG_DEBUG);
                        testing::internal::CaptureStderr();
                        OwnedDeviceMonitor m;
                        // Still succeeds: the caller gets a monitor that works but never receives
                        // anything, so it needs no special case for a system without the service.
                        ASSERT_EQ(vx_device_monitor_new(m.put()), 0);
                        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                                          "The hevo service seems not to be active, disabling the monitor."),
                                  std::string::npos);
                        union sockaddr_union a;
                        ASSERT_EQ(device_monitor_get_address(m.get(), &a), 0);
                        EXPECT_EQ(a.nl.nl_groups, 0u);

                        vxtest::make_dirs("/run/hevo");
                        // An empty regular file is enough. What counts is that the path exists,
                        // not that a socket is listening there.
                        vxtest::write_file("/run/hevo/control", "");
                        ASSERT_EQ(vx_device_monitor_new(m.put()), 0);
                        ASSERT_EQ(device_monitor_get_address(m.get(), &a), 0);
                        EXPECT_EQ(a.nl.nl_groups, uint32_t(MONITOR_NETLINK_GROUP_HEVO));
                },
                opts);
}

// A failure to inspect the network namespace is worth a debug message, never a failed monitor.
TEST(DeviceMonitor, NamespaceCheckNeverFails) {
        in_sandbox([] {
                log_set_max_level(LOG_DEBUG);
                // Makes the stat of an open descriptor fail by either system call the C library
                // may use for it. For newfstatat the flags, argument 3, must contain
                // AT_EMPTY_PATH, so that stats by path go on working.
                ASSERT_EQ(vxtest::install_seccomp_faults(
                                  {{SYS_fstat, EIO}, {SYS_newfstatat, EIO, 3, AT_EMPTY_PATH, AT_EMPTY_PATH}}),
                          0);
                testing::internal::CaptureStderr();
                OwnedDeviceMonitor m;
                EXPECT_EQ(device_monitor_new_full(m.put(), MONITOR_NETLINK_GROUP_NONE, -EBADF), 0);
                // The n/a stands where the description would be; none has been set at this point.
                EXPECT_NE(testing::internal::GetCapturedStderr().find(
                                  "vx-device-monitor(n/a): Failed to stat netns of hevo netlink socket"),
                          std::string::npos);
        });
}

TEST(DeviceMonitor, AdoptedSocket) {
        in_sandbox([] {
                int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
                ASSERT_GE(fd, 0);
                struct sockaddr_nl sa = {};
                sa.nl_family = AF_NETLINK;
                // With nl_pid left at 0, the kernel picks a free port. The monitor gets the socket
                // already bound and has to find that port out for itself.
                ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
                OwnedDeviceMonitor m;
                ASSERT_EQ(device_monitor_new_full(m.put(), MONITOR_NETLINK_GROUP_NONE, fd), 0);
                EXPECT_EQ(vx_device_monitor_get_fd(m.get()), fd);
                EXPECT_NE(port_of(m.get()), 0u);
                m.reset(); // the monitor owns it now
                // The descriptor is closed along with the monitor, so the test must not close it
                // again. The check relies on nothing being opened in between that could get the
                // same number.
                EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        });
}

} // namespace
